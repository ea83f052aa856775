// importPfx: a PFX file's certificates and RSA key pairs become token objects,
// all or nothing. Before anything is created every private key is checked (RSA,
// exported whole); objects created before a later failure are destroyed again,
// newest first, so that the token never keeps a certificate without its key.
#include "cert_import.h"

#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "app_state.h"
#include "pfx_source.h"
#include "rsa_key_objects.h"

void wipeBytes(Bytes *bytes) {
    if (!bytes->empty())
        SecureZeroMemory(bytes->data(), bytes->size());
    bytes->clear();
}

CertResult createRsaKeyObjects(unsigned char *blob, size_t blobSize, int slotRow, bool extractable, const Bytes &label,
                        const Bytes &id, const Bytes &subject, CK_OBJECT_HANDLE created[2], int *createdCount) {
    KeyObjectNames names = {label.data(), label.size(), id.data(), id.size(), subject.data(), subject.size()};
    return createRsaKeyObjectsOn(AppState.functionList, AppState.sessions[slotRow], blob, blobSize, extractable,
                                 names, created, createdCount);
}

static void wipeKeys(std::vector<PfxCertificate> *certificates) {
    for (PfxCertificate &c : *certificates)
        wipeBytes(&c.keyBlob);
}

// True when the blob holds the key of the RSA certificate.
static bool blobMatchesCertificate(const Bytes &blob, const Bytes &der) {
    CertificateFields fields;
    const unsigned char *modulus = nullptr;
    size_t modulusLength = 0;
    return parseCertificate(der.data(), der.size(), &fields) == 0 && isRsaKeyAlgorithm(fields) &&
           rsaModulus(fields, &modulus, &modulusLength) &&
           rsaKeyBlobMatchesModulus(blob.data(), blob.size(), modulus, modulusLength);
}

// What the import would refuse before creating anything: a key that is not
// RSA, one that could not be exported, a blob that does not hold its key, or
// a key that belongs to no certificate of the file. A certificate counts as
// having a key only when the key is its own: Wine's CryptoAPI links every
// certificate of a chain to the leaf's key, and those links are dropped here.
static int checkKeys(std::vector<PfxCertificate> *certificates) {
    for (const PfxCertificate &c : *certificates) {
        if (!c.hasKey)
            continue;
        CertificateFields fields;
        if (parseCertificate(c.der.data(), c.der.size(), &fields) != 0)
            return PFX_CERTIFICATE_INVALID;
        if (!isRsaKeyAlgorithm(fields))
            return PFX_KEY_NOT_RSA;
    }
    for (const PfxCertificate &c : *certificates) {
        if (!c.hasKey)
            continue;
        if (c.keyError != 0)
            return c.keyError;
        if (!rsaKeyBlobComplete(c.keyBlob.data(), c.keyBlob.size()))
            return RSA_BLOB_REFUSED;
    }
    for (const PfxCertificate &c : *certificates) {
        if (!c.hasKey)
            continue;
        bool taken = false;
        for (const PfxCertificate &other : *certificates)
            taken = taken || blobMatchesCertificate(c.keyBlob, other.der);
        // A key that no certificate takes would be dropped, and the import
        // reported as a success without it.
        if (!taken)
            return PFX_KEY_WITHOUT_CERTIFICATE;
    }
    for (PfxCertificate &c : *certificates) {
        if (c.hasKey && !blobMatchesCertificate(c.keyBlob, c.der)) {
            wipeBytes(&c.keyBlob);
            c.hasKey = false;
        }
    }
    return 0;
}

static void rollBack(int slotRow, const std::vector<CK_OBJECT_HANDLE> &created) {
    for (size_t i = created.size(); i > 0; --i)
        AppState.functionList->C_DestroyObject(AppState.sessions[slotRow], created[i - 1]);
}

static CertResult createObjects(int slotRow, std::vector<PfxCertificate> *certificates,
                         std::vector<CK_OBJECT_HANDLE> *created) {
    for (PfxCertificate &c : *certificates) {
        if (!c.hasKey && !AppState.pfxImportChain)
            continue;
        Bytes id, label, subject;
        CK_OBJECT_HANDLE handle = 0;
        CertificateOutputs outputs = {&id, &label, &subject, &handle};
        CertResult code = importCertificate(slotRow, nullptr, c.der.data(), c.der.size(), &outputs);
        if (code != CERT_IMPORTED)
            return isTokenErrorResult(code) ? code : (CertResult)PFX_CERTIFICATE_INVALID;
        created->push_back(handle);
        if (!c.hasKey)
            continue;
        CK_OBJECT_HANDLE keys[2] = {0, 0};
        int keyCount = 0;
        code = createRsaKeyObjects(c.keyBlob.data(), c.keyBlob.size(), slotRow, AppState.pfxKeyExtractable != 0,
                                   label, id, subject, keys, &keyCount);
        wipeBytes(&c.keyBlob);
        for (int k = 0; k < keyCount; ++k)
            created->push_back(keys[k]);
        if (code != 0)
            return code;
    }
    return 0;
}

CertResult importPfx(int slotRow, const char *password, bool *objectsTouched) {
    *objectsTouched = false;
    if (wcsnlen(AppState.pfxPath, PFX_PATH_CHARS) < 4)
        return 1;
    unsigned char *data = nullptr;
    size_t size = 0;
    int code = readWholeFile(AppState.pfxPath, &data, &size);
    if (code != 0)
        return code == CERT_FILE_UNREADABLE ? 2 : 3;

    // The 8-bit password widened one to one, terminator included.
    wchar_t widePassword[PFX_PASSWORD_CHARS];
    memset(widePassword, 0, sizeof widePassword);
    for (int i = 0; i < PFX_PASSWORD_CHARS - 1 && password[i] != 0; ++i)
        widePassword[i] = (wchar_t)(unsigned char)password[i];
    std::vector<PfxCertificate> certificates;
    code = currentPfxReader()(data, size, widePassword, &certificates);
    SecureZeroMemory(widePassword, sizeof widePassword);
    free(data);
    if (code != 0) {
        wipeKeys(&certificates);
        return code;
    }

    CertResult result = checkKeys(&certificates);
    if (result == 0) {
        std::vector<CK_OBJECT_HANDLE> created;
        result = createObjects(slotRow, &certificates, &created);
        *objectsTouched = !created.empty();
        if (result != 0)
            rollBack(slotRow, created);
    }
    wipeKeys(&certificates);
    return result;
}
