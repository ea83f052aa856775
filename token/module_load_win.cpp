// Finding and loading a PKCS#11 module file: shared by the program (in-process)
// and the module host, so that both load the module by the same rules.
#include "module_load.h"

#include <string.h>

// Room for the longest environment variable the platform allows.
static wchar_t pathVariable[32768];

static bool isAbsoluteFolder(const wchar_t *folder) {
    bool drive = ((folder[0] >= L'A' && folder[0] <= L'Z') || (folder[0] >= L'a' && folder[0] <= L'z')) &&
                 folder[1] == L':' && (folder[2] == L'\\' || folder[2] == L'/');
    bool unc = folder[0] == L'\\' && folder[1] == L'\\';
    return drive || unc;
}

// Puts folder\name into out when that file exists.
static bool fileInFolder(const wchar_t *folder, size_t folderLength, const wchar_t *name, wchar_t *out) {
    size_t nameLength = wcslen(name);
    while (folderLength > 0 && (folder[folderLength - 1] == L'\\' || folder[folderLength - 1] == L'/'))
        --folderLength;
    if (folderLength == 0 || folderLength + 1 + nameLength >= MAX_PATH)
        return false;
    memcpy(out, folder, folderLength * sizeof(wchar_t));
    out[folderLength] = L'\\';
    memcpy(out + folderLength + 1, name, (nameLength + 1) * sizeof(wchar_t));
    DWORD attributes = GetFileAttributesW(out);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The platform's default search order without the current directory: the
// application folder, the system folders, then the absolute folders of PATH.
// A Quenvar11.dll planted in the current directory (next to a document the
// user opened, say) would otherwise run in this process with access to the
// tokens; a relative PATH entry would bring that directory back, so those are
// skipped too.
bool findModuleFile(const wchar_t *name, wchar_t *out) {
    wchar_t folder[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, folder, MAX_PATH);
    if (n > 0 && n < MAX_PATH) {
        while (n > 0 && folder[n - 1] != L'\\' && folder[n - 1] != L'/')
            --n;
        if (fileInFolder(folder, n, name, out))
            return true;
    }
    n = GetSystemDirectoryW(folder, MAX_PATH);
    if (n > 0 && n < MAX_PATH && fileInFolder(folder, n, name, out))
        return true;
    n = GetWindowsDirectoryW(folder, MAX_PATH);
    if (n > 0 && n < MAX_PATH && fileInFolder(folder, n, name, out))
        return true;

    n = GetEnvironmentVariableW(L"PATH", pathVariable, sizeof pathVariable / sizeof pathVariable[0]);
    if (n == 0 || n >= sizeof pathVariable / sizeof pathVariable[0])
        return false;
    wchar_t *entry = pathVariable;
    while (*entry != 0) {
        wchar_t *end = wcschr(entry, L';');
        size_t length = end != nullptr ? (size_t)(end - entry) : wcslen(entry);
        wchar_t *start = entry;
        if (length >= 2 && start[0] == L'"' && start[length - 1] == L'"') {
            ++start;
            length -= 2;
        }
        if (length > 0 && isAbsoluteFolder(start) && fileInFolder(start, length, name, out))
            return true;
        if (end == nullptr)
            break;
        entry = end + 1;
    }
    return false;
}

int loadModuleLibrary(const char *fileName, HMODULE *moduleOut, CK_FUNCTION_LIST **listOut) {
    wchar_t name[32];
    int n = 0;
    for (; n < 31 && fileName[n] != 0; ++n)
        name[n] = (wchar_t)(unsigned char)fileName[n];
    name[n] = 0;
    *moduleOut = nullptr;
    *listOut = nullptr;

    // Also drop the current directory for whatever the module itself loads.
    SetDllDirectoryW(L"");
    wchar_t path[MAX_PATH];
    if (!findModuleFile(name, path))
        return 1;
    HMODULE module = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr)
        return 1;

    CK_C_GetFunctionList getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(
        reinterpret_cast<void *>(GetProcAddress(module, "C_GetFunctionList")));
    if (getFunctionList == nullptr) {
        FreeLibrary(module);
        return 2;
    }
    CK_FUNCTION_LIST *list = nullptr;
    if (getFunctionList(&list) != CKR_OK || list == nullptr) {
        FreeLibrary(module);
        return 3;
    }
    *moduleOut = module;
    *listOut = list;
    return 0;
}

// Whether a vendor entry after the standard list can be called: asked by the
// token panel (the PIN policy button) and the PIN policy dialog.
static bool readable(DWORD protect) {
    if (protect & (PAGE_GUARD | PAGE_NOACCESS))
        return false;
    return (protect & (PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                       PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY)) != 0;
}

static bool executable(DWORD protect) {
    if (protect & (PAGE_GUARD | PAGE_NOACCESS))
        return false;
    return (protect & (PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY)) != 0;
}

static bool rangeReadable(const void *address, size_t size) {
    const char *ends[2] = {(const char *)address, (const char *)address + size - 1};
    for (const char *p : ends) {
        MEMORY_BASIC_INFORMATION info;
        if (VirtualQuery(p, &info, sizeof info) != sizeof info || info.State != MEM_COMMIT || !readable(info.Protect))
            return false;
    }
    return true;
}

// The image (allocation base of MEM_IMAGE memory) whose executable code holds
// address, or null.
static void *codeImageOf(const void *address) {
    MEMORY_BASIC_INFORMATION info;
    if (address == nullptr || VirtualQuery(address, &info, sizeof info) != sizeof info)
        return nullptr;
    if (info.State != MEM_COMMIT || info.Type != MEM_IMAGE || !executable(info.Protect))
        return nullptr;
    return info.AllocationBase;
}

bool vendorEntryCallable(const CK_FUNCTION_LIST *list, const void *entryField) {
    if (list == nullptr || !rangeReadable(entryField, sizeof(void (*)())))
        return false;
    const void *target = nullptr;
    memcpy(&target, entryField, sizeof target);
    void *vendorImage = codeImageOf(target);
    const void *initialize = nullptr;
    memcpy(&initialize, &list->C_Initialize, sizeof initialize);
    void *moduleImage = codeImageOf(initialize);
    return vendorImage != nullptr && vendorImage == moduleImage;
}
