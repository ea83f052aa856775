// The program's few calls that would stop an automated run: message boxes, the
// open and save file dialogs and the shell. Each goes through one function with
// the platform's own arguments, so that the test build can link a recording
// double in place of seams_win.cpp.
#ifndef QUENVAR_SEAMS_H
#define QUENVAR_SEAMS_H

#include <windows.h>

#include <commdlg.h>

int showMessageBox(HWND owner, const wchar_t *text, const wchar_t *caption, UINT flags);
BOOL showOpenFileDialog(OPENFILENAMEW *dialog);
BOOL showSaveFileDialog(OPENFILENAMEW *dialog);
DWORD fileDialogError();
HINSTANCE shellExecuteA(HWND owner, const char *verb, const char *file, const char *parameters,
                        const char *directory, int showCommand);
// The wide form, for paths outside the ANSI code page (the certificate viewer's temporary file).
HINSTANCE shellExecuteW(HWND owner, const wchar_t *verb, const wchar_t *file, const wchar_t *parameters,
                        const wchar_t *directory, int showCommand);

#endif
