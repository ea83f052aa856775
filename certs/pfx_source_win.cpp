// The PFX source over the CryptoAPI: PFXImportCertStore, the certificates in
// the store's order, and each private key exported as a PRIVATEKEYBLOB.
//
// The keys are imported without being stored (PKCS12_NO_PERSIST_KEY): each
// certificate then carries its key in memory (CERT_KEY_CONTEXT_PROP_ID), which
// is exported from there and gone with the store. On Windows no key container
// is made, so none has to be found and deleted afterwards, and no other
// program's container can be taken for one of ours. Wine (8.0) takes the
// flag too, but still puts the key into the user's default container (see
// rememberProviderContainer). Where the system refuses the flag as unknown,
// the keys are imported into containers as before. Either way the reader
// deletes exactly the containers that its certificates' keys live in and that
// were not there before the import: never one that existed already, never one
// that another program created meanwhile. (A key that no certificate names,
// stored by such a system, is then left in its container: nothing tells it
// from another program's.)
//
// Wine's CryptoAPI differs from Windows here: it records key spec 3 (so the
// key is asked for as AT_KEYEXCHANGE, then AT_SIGNATURE), links every
// certificate of a chain to the leaf's key, and drops a self-signed root.
// importPfx therefore counts a certificate as having a key only when the
// exported key's modulus is the certificate's own. A key in a CNG key storage
// provider is exported through NCryptExportKey as the same blob.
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

typedef SECURITY_STATUS(WINAPI *OpenStorageProviderFn)(NCRYPT_PROV_HANDLE *, LPCWSTR, DWORD);
typedef SECURITY_STATUS(WINAPI *OpenKeyFn)(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE *, LPCWSTR, DWORD, DWORD);
typedef SECURITY_STATUS(WINAPI *DeleteKeyFn)(NCRYPT_KEY_HANDLE, DWORD);
typedef SECURITY_STATUS(WINAPI *FreeObjectFn)(NCRYPT_HANDLE);
typedef SECURITY_STATUS(WINAPI *ExportKeyFn)(NCRYPT_KEY_HANDLE, NCRYPT_KEY_HANDLE, LPCWSTR, NCryptBufferDesc *, PBYTE,
                                             DWORD, DWORD *, DWORD);
typedef SECURITY_STATUS(WINAPI *EnumKeysFn)(NCRYPT_PROV_HANDLE, LPCWSTR, NCryptKeyName **, PVOID *, DWORD);
typedef SECURITY_STATUS(WINAPI *FreeBufferFn)(PVOID);

template <typename F> static F ncryptEntry(HMODULE module, const char *name) {
    return reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(module, name)));
}

// The entries of ncrypt.dll the reader uses. The DLL is loaded only when a CNG
// key is met, so that start-up does not pay for it.
struct CngEntries {
    HMODULE module;
    OpenStorageProviderFn openProvider;
    OpenKeyFn openKey;
    DeleteKeyFn deleteKey;
    FreeObjectFn freeObject;
    ExportKeyFn exportKey;
    EnumKeysFn enumKeys;
    FreeBufferFn freeBuffer;
};

// True when ncrypt.dll is loaded with every entry; the caller then unloads it.
static bool loadCng(CngEntries *cng) {
    cng->module = LoadLibraryExW(L"ncrypt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (cng->module == nullptr)
        return false;
    cng->openProvider = ncryptEntry<OpenStorageProviderFn>(cng->module, "NCryptOpenStorageProvider");
    cng->openKey = ncryptEntry<OpenKeyFn>(cng->module, "NCryptOpenKey");
    cng->deleteKey = ncryptEntry<DeleteKeyFn>(cng->module, "NCryptDeleteKey");
    cng->freeObject = ncryptEntry<FreeObjectFn>(cng->module, "NCryptFreeObject");
    cng->exportKey = ncryptEntry<ExportKeyFn>(cng->module, "NCryptExportKey");
    cng->enumKeys = ncryptEntry<EnumKeysFn>(cng->module, "NCryptEnumKeys");
    cng->freeBuffer = ncryptEntry<FreeBufferFn>(cng->module, "NCryptFreeBuffer");
    if (cng->openProvider != nullptr && cng->openKey != nullptr && cng->deleteKey != nullptr &&
        cng->freeObject != nullptr && cng->exportKey != nullptr && cng->enumKeys != nullptr &&
        cng->freeBuffer != nullptr)
        return true;
    FreeLibrary(cng->module);
    return false;
}

// Opens a key of a CNG key storage provider (the default one when none is
// named) as a key record names it; true with both handles to free.
static bool openCngKey(const CngEntries &cng, const wchar_t *providerName, const wchar_t *keyName, DWORD recordFlags,
                       NCRYPT_PROV_HANDLE *provider, NCRYPT_KEY_HANDLE *key) {
    if (keyName == nullptr ||
        cng.openProvider(provider, providerName != nullptr ? providerName : MS_KEY_STORAGE_PROVIDER, 0) != 0)
        return false;
    DWORD flags = (recordFlags & CRYPT_MACHINE_KEYSET) ? NCRYPT_MACHINE_KEY_FLAG : 0;
    if (cng.openKey(*provider, key, keyName, 0, flags | NCRYPT_SILENT_FLAG) == 0)
        return true;
    cng.freeObject(*provider);
    return false;
}

// A key the import put into a CNG key storage provider (a record with
// provider type 0): CryptAcquireContext cannot reach it, NCryptDeleteKey can.
static void deleteCngKey(const KeyContainer &c) {
    CngEntries cng;
    if (!loadCng(&cng))
        return;
    NCRYPT_PROV_HANDLE provider = 0;
    NCRYPT_KEY_HANDLE key = 0;
    if (openCngKey(cng, c.provider.empty() ? nullptr : c.provider.c_str(), c.name.c_str(), c.flags, &provider, &key)) {
        // A deleted key's handle is freed by the deletion.
        if (cng.deleteKey(key, 0) != 0)
            cng.freeObject(key);
        cng.freeObject(provider);
    }
    FreeLibrary(cng.module);
}

// The keys of the default CNG key storage provider, by name (user keys).
static std::vector<std::wstring> cngKeyNames() {
    std::vector<std::wstring> names;
    CngEntries cng;
    if (!loadCng(&cng))
        return names;
    NCRYPT_PROV_HANDLE provider = 0;
    if (cng.openProvider(&provider, MS_KEY_STORAGE_PROVIDER, 0) == 0) {
        void *state = nullptr;
        NCryptKeyName *key = nullptr;
        while (cng.enumKeys(provider, nullptr, &key, &state, NCRYPT_SILENT_FLAG) == 0 && key != nullptr) {
            if (key->pszName != nullptr)
                names.push_back(key->pszName);
            cng.freeBuffer(key);
            key = nullptr;
        }
        if (state != nullptr)
            cng.freeBuffer(state);
        cng.freeObject(provider);
    }
    FreeLibrary(cng.module);
    return names;
}

// What existed before the import: the containers of the RSA key store (the
// Microsoft RSA providers share one store) and the CNG user keys.
struct KeysBefore {
    std::vector<std::wstring> containers;
    std::vector<std::wstring> cngKeys;
};

static bool listed(const std::vector<std::wstring> &names, const std::wstring &name) {
    for (const std::wstring &known : names)
        if (known == name)
            return true;
    return false;
}

// Deletes the containers the import's records name, except those that were
// there before it: only what the import itself created goes.
static void deleteContainers(const std::vector<KeyContainer> &containers, const KeysBefore &before) {
    for (const KeyContainer &c : containers) {
        if (c.providerType == 0) {
            if (!listed(before.cngKeys, c.name))
                deleteCngKey(c);
            continue;
        }
        if (listed(before.containers, c.name))
            continue;
        HCRYPTPROV provider = 0;
        // With CRYPT_DELETEKEYSET the call deletes the container; no handle comes back.
        CryptAcquireContextW(&provider, c.name.c_str(), c.provider.empty() ? nullptr : c.provider.c_str(),
                             c.providerType, CRYPT_DELETEKEYSET | acquireFlags(c.flags));
    }
}

// Exports the key of a provider handle as a PRIVATEKEYBLOB: 0, 5 (no
// export) or 6 (no key). The key the certificate names first, then the
// exchange key and the signature key.
static int exportProviderKey(HCRYPTPROV provider, DWORD keySpec, Bytes *blob) {
    HCRYPTKEY key = 0;
    DWORD kinds[3] = {keySpec, AT_KEYEXCHANGE, AT_SIGNATURE};
    for (DWORD kind : kinds)
        if (key == 0 && !CryptGetUserKey(provider, kind, &key))
            key = 0;
    if (key == 0)
        return 6;
    int code = 0;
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
    return code;
}

// Exports a CNG key as the same blob (LEGACY_RSAPRIVATE_BLOB is the
// CryptoAPI's PRIVATEKEYBLOB): 0 or 5. A key whose export policy does not
// allow a plaintext export is refused here.
static int exportCngKey(NCRYPT_KEY_HANDLE key, Bytes *blob) {
    CngEntries cng;
    if (!loadCng(&cng))
        return 5;
    int code = 5;
    DWORD size = 0;
    if (cng.exportKey(key, 0, L"CAPIPRIVATEBLOB", nullptr, nullptr, 0, &size, 0) == 0 && size > 0) {
        blob->assign(size, 0);
        if (cng.exportKey(key, 0, L"CAPIPRIVATEBLOB", nullptr, blob->data(), size, &size, 0) != 0) {
            wipeBytes(blob);
        } else {
            code = 0;
            if (size < blob->size()) {
                SecureZeroMemory(blob->data() + size, blob->size() - size);
                blob->resize(size);
            }
        }
    }
    FreeLibrary(cng.module);
    return code;
}

// Exports the key named by a key record (a stored key). 0, or 5 (no export),
// 6 (no key), 7 (no container).
static int exportStoredKey(const CRYPT_KEY_PROV_INFO *info, Bytes *blob) {
    if (info->dwProvType == 0) {
        // A CNG key storage provider's key.
        CngEntries cng;
        if (!loadCng(&cng))
            return 7;
        int code = 7;
        NCRYPT_PROV_HANDLE provider = 0;
        NCRYPT_KEY_HANDLE key = 0;
        if (openCngKey(cng, info->pwszProvName, info->pwszContainerName, info->dwFlags, &provider, &key)) {
            code = exportCngKey(key, blob);
            cng.freeObject(key);
            cng.freeObject(provider);
        }
        FreeLibrary(cng.module);
        return code;
    }
    HCRYPTPROV provider = 0;
    if (!CryptAcquireContextW(&provider, info->pwszContainerName, info->pwszProvName, info->dwProvType,
                              acquireFlags(info->dwFlags)))
        return 7;
    int code = exportProviderKey(provider, info->dwKeySpec, blob);
    CryptReleaseContext(provider, 0);
    return code;
}

// The container behind a provider handle. Windows keeps a key imported
// without persisting in a provider of its own, whose container is in no
// store; Wine (8.0) imports it into the user's default container all the
// same, creating that container when there is none. Remembered, the container
// is deleted afterwards when the import created it.
static void rememberProviderContainer(HCRYPTPROV provider, std::vector<KeyContainer> *containers) {
    char name[1024], providerName[256];
    DWORD type = 0;
    DWORD size = sizeof name;
    if (!CryptGetProvParam(provider, PP_CONTAINER, (BYTE *)name, &size, 0))
        return;
    name[sizeof name - 1] = 0;
    size = sizeof providerName;
    if (!CryptGetProvParam(provider, PP_NAME, (BYTE *)providerName, &size, 0))
        providerName[0] = 0;
    providerName[sizeof providerName - 1] = 0;
    size = sizeof type;
    if (!CryptGetProvParam(provider, PP_PROVTYPE, (BYTE *)&type, &size, 0) || type == 0)
        return;
    wchar_t wideName[1024], wideProvider[256];
    if (MultiByteToWideChar(CP_ACP, 0, name, -1, wideName, 1024) <= 0)
        return;
    if (MultiByteToWideChar(CP_ACP, 0, providerName, -1, wideProvider, 256) <= 0)
        wideProvider[0] = 0;
    CRYPT_KEY_PROV_INFO info;
    memset(&info, 0, sizeof info);
    info.pwszContainerName = wideName;
    info.pwszProvName = wideProvider[0] != 0 ? wideProvider : nullptr;
    info.dwProvType = type;
    rememberContainer(&info, containers);
}

// The certificate's key, kept in memory by an import without persisting, or
// named by a key record. Returns false when the certificate has neither.
static bool exportCertificateKey(PCCERT_CONTEXT context, std::vector<KeyContainer> *containers, int *keyError,
                                 Bytes *blob) {
    CERT_KEY_CONTEXT keyContext;
    memset(&keyContext, 0, sizeof keyContext);
    DWORD size = sizeof keyContext;
    if (CertGetCertificateContextProperty(context, CERT_KEY_CONTEXT_PROP_ID, &keyContext, &size)) {
        // The handle belongs to the certificate context; it is released with it.
        if (keyContext.dwKeySpec == CERT_NCRYPT_KEY_SPEC) {
            *keyError = exportCngKey(keyContext.hNCryptKey, blob);
        } else {
            rememberProviderContainer(keyContext.hCryptProv, containers);
            *keyError = exportProviderKey(keyContext.hCryptProv, keyContext.dwKeySpec, blob);
        }
        return true;
    }
    DWORD infoSize = 0;
    if (!CertGetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &infoSize) || infoSize == 0)
        return false;
    CRYPT_KEY_PROV_INFO *info = (CRYPT_KEY_PROV_INFO *)LocalAlloc(LPTR, infoSize);
    if (info == nullptr || !CertGetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, info, &infoSize)) {
        // A key record that cannot be read: a key that cannot be had.
        if (info != nullptr)
            LocalFree(info);
        *keyError = 7;
        return true;
    }
    rememberContainer(info, containers);
    *keyError = exportStoredKey(info, blob);
    LocalFree(info);
    return true;
}

// PFXImportCertStore's answer to a flag it does not know.
static bool flagRefused(DWORD error) {
    return error == (DWORD)NTE_BAD_FLAGS || error == (DWORD)E_INVALIDARG || error == ERROR_INVALID_PARAMETER;
}

int readPfxWithCryptoApi(const unsigned char *bytes, size_t size, const wchar_t *password,
                         std::vector<PfxCertificate> *certificates) {
    certificates->clear();
    CRYPT_DATA_BLOB pfx;
    pfx.cbData = (DWORD)size;
    pfx.pbData = const_cast<BYTE *>(bytes);
    if (size == 0 || !PFXIsPFXBlob(&pfx))
        return 3;
    KeysBefore before;
    before.containers = defaultProviderContainers();
    before.cngKeys = cngKeyNames();
    HCERTSTORE store = PFXImportCertStore(&pfx, password, CRYPT_EXPORTABLE | PKCS12_NO_PERSIST_KEY);
    if (store == nullptr && flagRefused(GetLastError()))
        store = PFXImportCertStore(&pfx, password, CRYPT_EXPORTABLE);
    if (store == nullptr)
        return 4;

    std::vector<KeyContainer> containers;
    PCCERT_CONTEXT context = nullptr;
    while ((context = CertEnumCertificatesInStore(store, context)) != nullptr) {
        certificates->push_back(PfxCertificate());
        PfxCertificate &entry = certificates->back();
        entry.der.assign(context->pbCertEncoded, context->pbCertEncoded + context->cbCertEncoded);
        entry.keyError = 0;
        // Exported straight into the entry: one copy of the key to wipe.
        entry.hasKey = exportCertificateKey(context, &containers, &entry.keyError, &entry.keyBlob);
    }
    CertCloseStore(store, 0);
    deleteContainers(containers, before);
    return 0;
}
