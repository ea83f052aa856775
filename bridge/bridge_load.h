// The native module behind the bridge, and what the bridge takes from the
// Windows side of the process for it.
#ifndef QUENVAR_BRIDGE_LOAD_H
#define QUENVAR_BRIDGE_LOAD_H

#include "bridge_types.h"

// The native function list of the module named by QUENVAR_NATIVE_MODULE
// (loaded on the first call; null when there is none, it cannot be loaded, or
// it has no C_GetFunctionList or that fails).
CK_FUNCTION_LIST *nativeModule();

// The variables named in QUENVAR_NATIVE_ENV (separated by commas, semicolons
// or blanks), copied from the program's environment into the one the native
// module reads, a Windows path turned into its Unix path. The native module
// otherwise sees the environment the process was started with.
void passEnvironment();

#endif
