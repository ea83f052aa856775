// Loading the vendor's PKCS#11 module, and what its function list offers.
#ifndef QUENVAR_TOKEN_MODULE_H
#define QUENVAR_TOKEN_MODULE_H

#include "module_load.h"
#include "pkcs11.h"

// Loads "Quenvar11.dll", fetches its function list into AppState and
// initialises it. Returns 0, or the first failing step: 1 not loadable, 2 no
// C_GetFunctionList (module unloaded), 3 C_GetFunctionList failed (module
// unloaded), 4 C_Initialize failed (module stays loaded).
int loadTokenModule();

// The same steps for another file name (at most 31 characters).
int loadTokenModuleFrom(const char *fileName);

// Finds, loads and initialises the module the way the program is set to:
// in the module host (the default) or in this process ([Module] InProcess=1
// in the settings file, or QUENVAR_MODULE_IN_PROCESS=1). 0, or as
// loadTokenModule.
int startTokenModule();

// At the end of the program (or of the user's session), after the workers
// ended: stops the slot watcher, finalises the module (C_Finalize) and lets
// the module host end. Later calls do nothing.
void stopTokenModule();

struct ListingSink;
// The listing's read loop: run by the module host in one exchange per batch
// of rows when the module runs there, otherwise here, call by call.
int moduleListTokenObjects(CK_FUNCTION_LIST *functions, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE *handles,
                           int capacity, const ListingSink *sink);

#endif
