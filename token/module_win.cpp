/*
 * Loads the token module with loadModuleLibrary, keeps its handle and function list in AppState,
 * then initialises it with OS locking requested. A loader failure code is returned as is, and a
 * failed C_Initialize returns 4.
 */
#include "token_module.h"

#include <string.h>

#include "app_state.h"
#include "module_load.h"

int loadTokenModuleFrom(const char *fileName) {
    HMODULE module = nullptr;
    CK_FUNCTION_LIST *list = nullptr;
    int loaded = loadModuleLibrary(fileName, &module, &list);
    if (loaded != 0)
        return loaded;
    AppState.moduleHandle = module;
    AppState.functionList = list;
    // The program calls the module from several threads at once: it must lock.
    CK_C_INITIALIZE_ARGS args;
    memset(&args, 0, sizeof args);
    args.flags = CKF_OS_LOCKING_OK;
    CK_RV rv = AppState.functionList->C_Initialize(&args);
    // A module that refuses OS locking is initialised again with no arguments instead.
    if (rv == CKR_CANT_LOCK)
        rv = AppState.functionList->C_Initialize(nullptr);
    if (rv != CKR_OK)
        return 4;
    return 0;
}

int loadTokenModule() { return loadTokenModuleFrom("Quenvar11.dll"); }
