// A module that stands in front of another and hangs or crashes on demand:
// loaded as Quenvar11.dll, it forwards every call to the module file named by
// QTM_FAULT_INNER, except that C_FindObjects hangs for good while the file
// named by QTM_FAULT_FILE starts with "hang", and crashes while it starts with
// "crash". The tests write and remove that file while the program runs.
#include <windows.h>

#include <string.h>

#include "pkcs11.h"

static CK_FUNCTION_LIST inner;
static CK_FUNCTION_LIST outer;

static char faultNow() {
    wchar_t path[MAX_PATH];
    DWORD n = GetEnvironmentVariableW(L"QTM_FAULT_FILE", path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return 0;
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 0;
    char first = 0;
    DWORD got = 0;
    ReadFile(file, &first, 1, &got, nullptr);
    CloseHandle(file);
    return got == 1 ? first : 0;
}

static CK_RV CK_CALL_SPEC faultFindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR found, CK_ULONG max,
                                           CK_ULONG_PTR count) {
    char fault = faultNow();
    if (fault == 'h')
        Sleep(INFINITE);
    if (fault == 'c')
        *(volatile int *)nullptr = 1;
    return inner.C_FindObjects(session, found, max, count);
}

extern "C" __declspec(dllexport) CK_RV CK_CALL_SPEC C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    if (list == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (outer.C_Initialize == nullptr) {
        wchar_t path[MAX_PATH];
        DWORD n = GetEnvironmentVariableW(L"QTM_FAULT_INNER", path, MAX_PATH);
        HMODULE module = n > 0 && n < MAX_PATH ? LoadLibraryW(path) : nullptr;
        CK_C_GetFunctionList get = module != nullptr ? reinterpret_cast<CK_C_GetFunctionList>(reinterpret_cast<void *>(
                                                           GetProcAddress(module, "C_GetFunctionList")))
                                                     : nullptr;
        CK_FUNCTION_LIST *innerList = nullptr;
        if (get == nullptr || get(&innerList) != CKR_OK || innerList == nullptr)
            return CKR_GENERAL_ERROR;
        memcpy(&inner, innerList, sizeof inner);
        memcpy(&outer, innerList, sizeof outer);
        // Not the vendor's module: no PIN policy entries of its own image.
        outer.C_SetPinPolicy = nullptr;
        outer.C_GetPinPolicy = nullptr;
        outer.C_FindObjects = faultFindObjects;
    }
    *list = &outer;
    return CKR_OK;
}
