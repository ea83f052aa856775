// The main window: its class procedure, the in-place serial-number edit box and
// the command table.
#ifndef QUENVAR_MAIN_WINDOW_H
#define QUENVAR_MAIN_WINDOW_H

#include <windows.h>

LRESULT CALLBACK mainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK cellEditProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// The message loop of the main window: Tab and Shift+Tab move through its
// controls, F5 lists the objects and Enter presses the focused button. Returns
// the wParam of WM_QUIT.
int runKeyboardMessageLoop(HWND window);

// Builds every control of the main window (WM_CREATE). Returns 0.
LRESULT createMainControls(HWND window);

// Runs the command with this id; ids without a handler do nothing.
void dispatchCommand(HWND window, int commandId);

// Opens a dialog template of the executable as a modal dialog owned by the main
// window; the result is not used.
void openModalDialog(HWND owner, int templateId, DLGPROC procedure);

// A command handler receives the main window.
typedef void (*CommandHandler)(HWND mainWindow);
struct CommandTableRow {
    int commandId;
    CommandHandler handler; // null: not handled yet
};
extern const CommandTableRow commandTable[];
extern const int commandTableSize;

#endif
