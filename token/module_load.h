// Finding and loading a PKCS#11 module file, the same way in the program and
// in the module host.
#ifndef QUENVAR_MODULE_LOAD_H
#define QUENVAR_MODULE_LOAD_H

#include <windows.h>

#include "pkcs11.h"

// Puts folder\name of the first folder that holds the file into out (MAX_PATH
// characters): the application folder, the system folder, the Windows folder,
// then the absolute folders of PATH; never the current directory.
bool findModuleFile(const wchar_t *name, wchar_t *out);

// Loads the module file (at most 31 characters of name) and fetches its
// function list. 0, or the failing step: 1 not loadable, 2 no
// C_GetFunctionList, 3 C_GetFunctionList failed (the module is unloaded again
// after 2 and 3).
int loadModuleLibrary(const char *fileName, HMODULE *module, CK_FUNCTION_LIST **list);

// True when the function list's entry at entryField (the 69th or 70th) can be
// called: the entry lies in readable memory and points into executable code
// of the image that holds the list's standard entries.
bool vendorEntryCallable(const CK_FUNCTION_LIST *list, const void *entryField);

#endif
