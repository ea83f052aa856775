// The real platform calls behind the seams of seams.h; the test build replaces
// this file.
#include "seams.h"

#include <shellapi.h>

// Returns the platform's answer unchanged, such as IDOK or IDCANCEL, or zero when the box could
// not be shown.
int showMessageBox(HWND owner, const wchar_t *text, const wchar_t *caption, UINT flags) {
    return MessageBoxW(owner, text, caption, flags);
}

BOOL showOpenFileDialog(OPENFILENAMEW *dialog) { return GetOpenFileNameW(dialog); }

BOOL showSaveFileDialog(OPENFILENAMEW *dialog) { return GetSaveFileNameW(dialog); }

// Reads the extended error of the last open or save dialog; zero means the user cancelled rather
// than the dialog failing.
DWORD fileDialogError() { return CommDlgExtendedError(); }

// ShellExecute reports success as a value greater than 32 and smaller values are error codes; the
// value is passed back unchanged.
HINSTANCE shellExecuteA(HWND owner, const char *verb, const char *file, const char *parameters,
                        const char *directory, int showCommand) {
    return ShellExecuteA(owner, verb, file, parameters, directory, showCommand);
}

HINSTANCE shellExecuteW(HWND owner, const wchar_t *verb, const wchar_t *file, const wchar_t *parameters,
                        const wchar_t *directory, int showCommand) {
    return ShellExecuteW(owner, verb, file, parameters, directory, showCommand);
}
