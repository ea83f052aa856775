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
// a key that belongs to no certificate of the file.
//
// A key goes with the certificate whose modulus it holds. Wine's CryptoAPI
// links every certificate of a chain to the leaf's key, and a file may link a
// key to a certificate that is not its own: such a link is moved to the
// certificate the key matches before anything else is judged, so that a CA
// certificate of another algorithm carrying the leaf's link is no "key that is
// not RSA", and a key linked to a CA certificate is not dropped with the link.
// What is left is judged by the certificate it stays with: a key that matches
// no certificate of the file is refused, as a key that is not RSA when its
// certificate is not an RSA one.
static int checkKeys(std::vector<PfxCertificate> *certificates) {
    std::vector<PfxCertificate> &all = *certificates;
    const size_t none = (size_t)-1;
    std::vector<size_t> owner(all.size(), none);
    for (size_t i = 0; i < all.size(); ++i) {
        const PfxCertificate &c = all[i];
        if (!c.hasKey)
            continue;
        CertificateFields fields;
        if (parseCertificate(c.der.data(), c.der.size(), &fields) != 0)
            return PFX_CERTIFICATE_INVALID;
        bool rsa = isRsaKeyAlgorithm(fields);
        if (c.keyError != 0)
            return rsa ? c.keyError : PFX_KEY_NOT_RSA;
        if (!rsaKeyBlobComplete(c.keyBlob.data(), c.keyBlob.size()))
            return rsa ? (int)RSA_BLOB_REFUSED : (int)PFX_KEY_NOT_RSA;
        // A key whose parts do not hang together would sign wrongly on the
        // token, or not at all: it is refused rather than written.
        if (!rsaKeyBlobHoldsTogether(c.keyBlob.data(), c.keyBlob.size()))
            return RSA_BLOB_REFUSED;
        if (blobMatchesCertificate(c.keyBlob, c.der)) {
            owner[i] = i;
            continue;
        }
        for (size_t j = 0; j < all.size() && owner[i] == none; ++j)
            if (j != i && blobMatchesCertificate(c.keyBlob, all[j].der))
                owner[i] = j;
        // A key that no certificate takes would be dropped, and the import
        // reported as a success without it.
        if (owner[i] == none)
            return rsa ? PFX_KEY_WITHOUT_CERTIFICATE : PFX_KEY_NOT_RSA;
    }
    // Each certificate ends with the key it matches (one blob; the copies that
    // other links carried are wiped) and with no other.
    std::vector<Bytes> keys(all.size());
    for (size_t i = 0; i < all.size(); ++i) {
        if (owner[i] != none && keys[owner[i]].empty())
            keys[owner[i]].swap(all[i].keyBlob);
        wipeBytes(&all[i].keyBlob);
    }
    for (size_t i = 0; i < all.size(); ++i) {
        all[i].keyBlob.swap(keys[i]);
        all[i].hasKey = !all[i].keyBlob.empty();
        all[i].keyError = 0;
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
