// The PFX source over the CryptoAPI: PFXImportCertStore, the certificates in
// the store's order, and each private key exported as a PRIVATEKEYBLOB. Every
// key container the import created is deleted before returning.
//
// Wine's CryptoAPI differs from Windows here: it records key spec 3 (so the
// key is asked for as AT_KEYEXCHANGE, then AT_SIGNATURE), links every
// certificate of a chain to the leaf's key, and drops a self-signed root.
// importPfx therefore counts a certificate as having a key only when the
// exported key's modulus is the certificate's own.
//
// The containers deleted afterwards: every one a certificate's key record
// names (CryptoAPI providers through CRYPT_DELETEKEYSET, CNG key storage
// providers through NCryptDeleteKey), and every container of the default RSA
// provider that appeared during the import, which also catches a key bag no
// certificate names and a certificate whose key record could not be read.
#include "pfx_source.h"

#include <windows.h>

#include <string.h>
#include <wchar.h>
#include <wincrypt.h>
#include <ncrypt.h>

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

// The container names of the default provider of PROV_RSA_FULL, where the
// PFX import puts the keys of a legacy file.
static std::vector<std::wstring> defaultProviderContainers() {
    std::vector<std::wstring> names;
    HCRYPTPROV provider = 0;
    if (!CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT | CRYPT_SILENT))
        return names;
    char name[1024];
    DWORD flags = CRYPT_FIRST;
    for (;;) {
        DWORD size = sizeof name;
        if (!CryptGetProvParam(provider, PP_ENUMCONTAINERS, (BYTE *)name, &size, flags))
            break;
        name[sizeof name - 1] = 0;
        wchar_t wide[1024];
        if (MultiByteToWideChar(CP_ACP, 0, name, -1, wide, 1024) > 0)
            names.push_back(wide);
        flags = 0;
    }
    CryptReleaseContext(provider, 0);
    return names;
}

// The containers of the default RSA provider that were not there before.
static void rememberNewContainers(const std::vector<std::wstring> &before, std::vector<KeyContainer> *containers) {
    for (const std::wstring &name : defaultProviderContainers()) {
        bool known = false;
        for (const std::wstring &old : before)
            known = known || old == name;
        if (known)
            continue;
        CRYPT_KEY_PROV_INFO info;
        memset(&info, 0, sizeof info);
        info.pwszContainerName = const_cast<wchar_t *>(name.c_str());
        info.dwProvType = PROV_RSA_FULL;
        rememberContainer(&info, containers);
    }
}

typedef SECURITY_STATUS(WINAPI *OpenStorageProviderFn)(NCRYPT_PROV_HANDLE *, LPCWSTR, DWORD);
typedef SECURITY_STATUS(WINAPI *OpenKeyFn)(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE *, LPCWSTR, DWORD, DWORD);
typedef SECURITY_STATUS(WINAPI *DeleteKeyFn)(NCRYPT_KEY_HANDLE, DWORD);
typedef SECURITY_STATUS(WINAPI *FreeObjectFn)(NCRYPT_HANDLE);

template <typename F> static F ncryptEntry(HMODULE module, const char *name) {
    return reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(module, name)));
}

// A key the import put into a CNG key storage provider (a record with
// provider type 0): CryptAcquireContext cannot reach it, NCryptDeleteKey can.
// ncrypt.dll is loaded only here, so that start-up does not pay for it.
static void deleteCngKey(const KeyContainer &c) {
    HMODULE ncrypt = LoadLibraryExW(L"ncrypt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (ncrypt == nullptr)
        return;
    OpenStorageProviderFn openProvider = ncryptEntry<OpenStorageProviderFn>(ncrypt, "NCryptOpenStorageProvider");
    OpenKeyFn openKey = ncryptEntry<OpenKeyFn>(ncrypt, "NCryptOpenKey");
    DeleteKeyFn deleteKey = ncryptEntry<DeleteKeyFn>(ncrypt, "NCryptDeleteKey");
    FreeObjectFn freeObject = ncryptEntry<FreeObjectFn>(ncrypt, "NCryptFreeObject");
    NCRYPT_PROV_HANDLE provider = 0;
    if (openProvider != nullptr && openKey != nullptr && deleteKey != nullptr && freeObject != nullptr &&
        openProvider(&provider, c.provider.empty() ? MS_KEY_STORAGE_PROVIDER : c.provider.c_str(), 0) == 0) {
        NCRYPT_KEY_HANDLE key = 0;
        DWORD flags = (c.flags & CRYPT_MACHINE_KEYSET) ? NCRYPT_MACHINE_KEY_FLAG : 0;
        if (openKey(provider, &key, c.name.c_str(), 0, flags | NCRYPT_SILENT_FLAG) == 0) {
            // A deleted key's handle is freed by the deletion.
            if (deleteKey(key, 0) != 0)
                freeObject(key);
        }
        freeObject(provider);
    }
    FreeLibrary(ncrypt);
}

static void deleteContainers(const std::vector<KeyContainer> &containers) {
    for (const KeyContainer &c : containers) {
        if (c.providerType == 0) {
            deleteCngKey(c);
            continue;
        }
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
    std::vector<std::wstring> containersBefore = defaultProviderContainers();
    HCERTSTORE store = PFXImportCertStore(&pfx, password, CRYPT_EXPORTABLE);
    std::vector<KeyContainer> containers;
    if (store == nullptr) {
        // A failed import can still have stored a key before it gave up.
        rememberNewContainers(containersBefore, &containers);
        deleteContainers(containers);
        return 4;
    }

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
            // A key in a CNG key storage provider (type 0) is not exported
            // through the CryptoAPI: the import refuses it as unreadable.
            entry.keyError = info->dwProvType == 0 ? 7 : exportPrivateKey(info, &entry.keyBlob);
            LocalFree(info);
        }
        certificates->push_back(PfxCertificate());
        PfxCertificate &stored = certificates->back();
        stored.der.swap(entry.der);
        stored.hasKey = entry.hasKey;
        stored.keyError = entry.keyError;
        stored.keyBlob.swap(entry.keyBlob); // moved, not copied: one copy of the key to wipe
    }
    CertCloseStore(store, 0);
    rememberNewContainers(containersBefore, &containers);
    deleteContainers(containers);
    return 0;
}
