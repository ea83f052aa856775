// The native module behind the bridge, and what the bridge takes from the
// Windows side of the process for it.
#ifndef QUENVAR_BRIDGE_LOAD_H
#define QUENVAR_BRIDGE_LOAD_H

#include "bridge_types.h"

// The native function list of the module named by QUENVAR_NATIVE_MODULE
// (loaded on the first call; null when there is none, it cannot be loaded, or
// it has no C_GetFunctionList or that fails: such a library is closed again
// and that path is not tried again).
CK_FUNCTION_LIST *nativeModule();

// The variables named in QUENVAR_NATIVE_ENV (separated by commas, semicolons
// or blanks), copied from the program's environment into the one the native
// module reads: a Windows path (or a list of them separated by semicolons)
// turned into its Unix path(s), a variable the program removed removed too,
// a value already there not written again. Called only while the module is
// not initialised (nothing of it reads the environment then). The native
// module otherwise sees the environment the process was started with.
void passEnvironment();

#endif
