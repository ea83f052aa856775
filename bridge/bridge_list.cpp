// The function list the Windows caller gets, and C_GetFunctionList. Only the
// entries' addresses are needed here, so they are declared without their
// parameters (they are defined in bridge.cpp and bridge_crypto.cpp).
#include <string.h>

#include "bridge_types.h"

extern CK_FUNCTION_LIST *p11;
void noteWineThread();
CK_FUNCTION_LIST *loadedModule();

#define W_DECLARE(name, params, args) extern "C" void w_##name();
CK_STANDARD_FUNCTIONS(W_DECLARE)
#undef W_DECLARE

static W_FUNCTION_LIST windowsList;

static void fillWindowsList() {
    static void *const entries[W_STANDARD_FUNCTIONS] = {
#define W_ENTRY(name, params, args) (void *)w_##name,
        CK_STANDARD_FUNCTIONS(W_ENTRY)
#undef W_ENTRY
    };
    windowsList.version = p11->version;
    memcpy(windowsList.entries, entries, sizeof entries);
    // No vendor functions: the entries where they would be stay null.
    windowsList.entries[W_STANDARD_FUNCTIONS] = nullptr;
    windowsList.entries[W_STANDARD_FUNCTIONS + 1] = nullptr;
}

extern "C" W_ULONG WIN_CALL C_GetFunctionList(W_FUNCTION_LIST **ppFunctionList) {
    noteWineThread();
    if (ppFunctionList == nullptr)
        return (W_ULONG)CKR_ARGUMENTS_BAD;
    if (loadedModule() == nullptr)
        return (W_ULONG)CKR_GENERAL_ERROR;
    fillWindowsList();
    *ppFunctionList = &windowsList;
    return (W_ULONG)CKR_OK;
}
