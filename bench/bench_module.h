// What the PKCS#11 benchmarks share: loading a module and getting its
// function list.
#ifndef QUENVAR_BENCH_MODULE_H
#define QUENVAR_BENCH_MODULE_H

#include "pkcs11.h"

// The module at path loaded and its function list; null when it cannot be
// loaded or gives no list.
CK_FUNCTION_LIST *loadModule(const char *path);

#endif
