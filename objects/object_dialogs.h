// The object list's own dialogs, reached from its context menu: every
// attribute of one object, and a new label for it (and for the objects that
// share its CKA_ID).
#ifndef QUENVAR_OBJECT_DIALOGS_H
#define QUENVAR_OBJECT_DIALOGS_H

#include <windows.h>

#include <string>

// Command 303 ("Properties", also Enter on the object list), on the UI thread.
void objectPropertiesCommand(HWND mainWindow);

// Command 304 ("Rename..."), on the UI thread.
void renameObjectCommand(HWND mainWindow);

// UTF-8 text (labels, decoded values) as the dialogs show it.
std::wstring widenUtf8(const std::string &text);

#endif
