// The module's exported entry points: each C_* forwards to the function list,
// so pkcs11-tool, p11tool and LoadLibrary/GetProcAddress callers reach the same
// code as callers of C_GetFunctionList.
#include "module/st_module.h"

#define ST_EXPORT_ENTRY(name, params, args) \
    extern "C" CK_EXPORT_SPEC CK_RV CK_CALL_SPEC name params { return stFunctionList()->name args; }
CK_ALL_FUNCTIONS(ST_EXPORT_ENTRY)
#undef ST_EXPORT_ENTRY
