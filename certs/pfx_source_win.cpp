// The PFX source over the CryptoAPI: PFXImportCertStore, the certificates in
// the store's order, and each private key exported as a PRIVATEKEYBLOB. Every
// key container the import created is deleted before returning.
//
// Wine's CryptoAPI differs from Windows here: it records key spec 3 (so the
// key is asked for as AT_KEYEXCHANGE, then AT_SIGNATURE), links every
// certificate of a chain to the leaf's key, and drops a self-signed root. A
// certificate therefore counts as having a key only when the exported key's
// modulus is the certificate's own.
#include "pfx_source.h"

#include <windows.h>

#include <string.h>
#include <wchar.h>
#include <wincrypt.h>

#include <string>

#include "cert_der.h"
#include "cert_import.h"
#include "rsa_key_objects.h"

static PfxReader activeReader = nullptr;

void setPfxReader(PfxReader reader) { activeReader = reader; }
PfxReader currentPfxReader() { return activeReader != nullptr ? activeReader : readPfxWithCryptoApi; }

struct KeyContainer {
    std::wstring name;
    std::wstring provider;
    DWORD providerType;
    DWORD flags;
};

static void rememberContainer(const CRYPT_KEY_PROV_INFO *info, std::vector<KeyContainer> *containers) {
    if (info->pwszContainerName == nullptr)
        return;
    KeyContainer c;
    c.name = info->pwszContainerName;
    c.provider = info->pwszProvName != nullptr ? info->pwszProvName : L"";
    c.providerType = info->dwProvType;
    c.flags = info->dwFlags & CRYPT_MACHINE_KEYSET;
    for (const KeyContainer &known : *containers)
        if (known.name == c.name && known.provider == c.provider && known.providerType == c.providerType)
            return;
    containers->push_back(c);
}

// The record's flags also carry certificate-property flags
// (CERT_SET_KEY_CONTEXT_PROP_ID and the like) that CryptAcquireContext refuses
// on Windows; only the key-set location and the silent flag are passed on.
static DWORD acquireFlags(DWORD recordFlags) { return recordFlags & (CRYPT_MACHINE_KEYSET | CRYPT_SILENT); }

static void deleteContainers(const std::vector<KeyContainer> &containers) {
    for (const KeyContainer &c : containers) {
        HCRYPTPROV provider = 0;
        // With CRYPT_DELETEKEYSET the call deletes the container; no handle comes back.
        CryptAcquireContextW(&provider, c.name.c_str(), c.provider.empty() ? nullptr : c.provider.c_str(),
                             c.providerType, CRYPT_DELETEKEYSET | acquireFlags(c.flags));
    }
}

// Exports the key named by the record. 0, or 5 (no export), 6 (no key), 7 (no container).
static int exportPrivateKey(const CRYPT_KEY_PROV_INFO *info, Bytes *blob) {
    HCRYPTPROV provider = 0;
    if (!CryptAcquireContextW(&provider, info->pwszContainerName, info->pwszProvName, info->dwProvType,
                              acquireFlags(info->dwFlags)))
        return 7;
    HCRYPTKEY key = 0;
    DWORD specs[3] = {info->dwKeySpec, AT_KEYEXCHANGE, AT_SIGNATURE};
    for (DWORD spec : specs)
        if (key == 0 && !CryptGetUserKey(provider, spec, &key))
            key = 0;
    int code = 0;
    if (key == 0) {
        code = 6;
    } else {
        DWORD size = 0;
        if (!CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, nullptr, &size) || size == 0) {
            code = 5;
        } else {
            // Sized once, never grown: no copy of the key is left in freed memory.
            blob->assign(size, 0);
            if (!CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, blob->data(), &size)) {
                wipeBytes(blob);
                code = 5;
            } else if (size < blob->size()) {
                SecureZeroMemory(blob->data() + size, blob->size() - size);
                blob->resize(size);
            }
        }
        CryptDestroyKey(key);
    }
    CryptReleaseContext(provider, 0);
    return code;
}

int readPfxWithCryptoApi(const unsigned char *bytes, size_t size, const wchar_t *password,
                         std::vector<PfxCertificate> *certificates) {
    certificates->clear();
    CRYPT_DATA_BLOB pfx;
    pfx.cbData = (DWORD)size;
    pfx.pbData = const_cast<BYTE *>(bytes);
    if (size == 0 || !PFXIsPFXBlob(&pfx))
        return 3;
    HCERTSTORE store = PFXImportCertStore(&pfx, password, CRYPT_EXPORTABLE);
    if (store == nullptr)
        return 4;

    std::vector<KeyContainer> containers;
    PCCERT_CONTEXT context = nullptr;
    while ((context = CertEnumCertificatesInStore(store, context)) != nullptr) {
        PfxCertificate entry;
        entry.der.assign(context->pbCertEncoded, context->pbCertEncoded + context->cbCertEncoded);
        entry.hasKey = false;
        entry.keyError = 0;
        DWORD infoSize = 0;
        if (CertGetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &infoSize) &&
            infoSize > 0) {
            CRYPT_KEY_PROV_INFO *info = (CRYPT_KEY_PROV_INFO *)LocalAlloc(LPTR, infoSize);
            if (info == nullptr || !CertGetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, info,
                                                                      &infoSize)) {
                // A key record that cannot be read: the certificate is passed over.
                if (info != nullptr)
                    LocalFree(info);
                continue;
            }
            rememberContainer(info, &containers);
            entry.hasKey = true;
            entry.keyError = exportPrivateKey(info, &entry.keyBlob);
            LocalFree(info);
            CertificateFields fields;
            const unsigned char *modulus = nullptr;
            size_t modulusLength = 0;
            if (entry.keyError == 0 && parseCertificate(entry.der.data(), entry.der.size(), &fields) == 0 &&
                isRsaKeyAlgorithm(fields) && rsaModulus(fields, &modulus, &modulusLength) &&
                !rsaKeyBlobMatchesModulus(entry.keyBlob.data(), entry.keyBlob.size(), modulus, modulusLength)) {
                // Another certificate's key (Wine links the whole chain to the leaf's).
                wipeBytes(&entry.keyBlob);
                entry.hasKey = false;
            }
        }
        certificates->push_back(PfxCertificate());
        PfxCertificate &stored = certificates->back();
        stored.der.swap(entry.der);
        stored.hasKey = entry.hasKey;
        stored.keyError = entry.keyError;
        stored.keyBlob.swap(entry.keyBlob); // moved, not copied: one copy of the key to wipe
    }
    CertCloseStore(store, 0);
    deleteContainers(containers);
    return 0;
}
