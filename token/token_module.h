// Loading the vendor's PKCS#11 module, and what its function list offers.
#ifndef QUENVAR_TOKEN_MODULE_H
#define QUENVAR_TOKEN_MODULE_H

#include "pkcs11.h"

// Loads "Quenvar11.dll", fetches its function list into AppState and
// initialises it. Returns 0, or the first failing step: 1 not loadable, 2 no
// C_GetFunctionList (module unloaded), 3 C_GetFunctionList failed (module
// unloaded), 4 C_Initialize failed (module stays loaded).
int loadTokenModule();

// The same steps for another file name (at most 31 characters).
int loadTokenModuleFrom(const char *fileName);

// True when the function list's entry at entryField (the 69th or 70th) can be
// called: the entry lies in readable memory and points into executable code
// of the image that holds the list's standard entries. A plain PKCS#11 v2
// module has no such entries; the memory after its list is no function.
bool vendorEntryCallable(const CK_FUNCTION_LIST *list, const void *entryField);

#endif
