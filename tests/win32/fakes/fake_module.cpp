// Broken stand-ins for the token module, one per way loading can fail.
// FAKE_KIND 1: no C_GetFunctionList export; 2: C_GetFunctionList fails;
// 3: C_Initialize fails.
#include <string.h>

#include "pkcs11.h"

#if FAKE_KIND == 1
extern "C" __declspec(dllexport) CK_RV C_GetFunctionLst(CK_FUNCTION_LIST_PTR_PTR) { return CKR_OK; }
#else
static CK_RV CK_CALL_SPEC failingInitialize(CK_VOID_PTR) { return CKR_DEVICE_ERROR; }

static CK_FUNCTION_LIST list;

extern "C" __declspec(dllexport) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR out) {
#if FAKE_KIND == 2
    (void)out;
    return CKR_GENERAL_ERROR;
#else
    memset(&list, 0, sizeof list);
    list.version.major = 2;
    list.version.minor = 20;
    list.C_Initialize = failingInitialize;
    *out = &list;
    return CKR_OK;
#endif
}
#endif
