/*
 * Loads a PKCS#11 module by path, with LoadLibraryA on Windows and dlopen elsewhere, and asks its
 * C_GetFunctionList for the list; null on any failure.
 */
#include "bench_module.h"

#ifdef _WIN32
#include <windows.h>
CK_FUNCTION_LIST *loadModule(const char *path) {
    HMODULE m = LoadLibraryA(path);
    if (!m) return nullptr;
    auto get = (CK_C_GetFunctionList)(void *)GetProcAddress(m, "C_GetFunctionList");
    CK_FUNCTION_LIST *f = nullptr;
    return get && get(&f) == CKR_OK ? f : nullptr;
}
#else
#include <dlfcn.h>
CK_FUNCTION_LIST *loadModule(const char *path) {
    // RTLD_NOW makes unresolved symbols fail the load itself.
    void *m = dlopen(path, RTLD_NOW);
    if (!m) return nullptr;
    auto get = (CK_C_GetFunctionList)dlsym(m, "C_GetFunctionList");
    CK_FUNCTION_LIST *f = nullptr;
    return get && get(&f) == CKR_OK ? f : nullptr;
}
#endif
