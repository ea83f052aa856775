// The bridge's probe tests: one program, built for Windows (run under wine64
// with the bridge's stub as the module) and natively (the same SoftHSM2
// cases straight on the module, the answers the bridge must give too).
//   QTM_BRIDGE_PROBE         probe | softhsm: which cases run (the others skip)
//   QTM_BRIDGE_PROBE_MODULE  the module: the stub Quenvar11.dll, or SoftHSM2 natively
//   QTM_BRIDGE_PROBE_PIN     the user PIN of SoftHSM2's token
#ifndef QUENVAR_BRIDGE_PROBE_H
#define QUENVAR_BRIDGE_PROBE_H

#include <string>

#include "pkcs11.h"

extern CK_FUNCTION_LIST *g_p11;
extern std::string g_kind;
// An exported entry point of the module.
void *probeSymbol(const char *name);

// What the first calls of the process answered, made through the exports
// before C_GetFunctionList (see probe_main.cpp).
struct ExportsFirst {
    bool done = false;
    CK_RV slotListBeforeInit = 0, initialize = 0, slotList = 0, finalize = 0, afterFinalize = 0;
};
extern ExportsFirst g_exportsFirst;

#define PROBE_KIND(kind) \
    if (g_kind != kind) GTEST_SKIP() << "for " kind " only"

#endif
