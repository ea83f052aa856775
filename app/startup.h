// The process from entry to exit on the main thread.
#ifndef QUENVAR_STARTUP_H
#define QUENVAR_STARTUP_H

#include <windows.h>

// Exit codes besides the final WM_QUIT's 0.
enum {
    EXIT_MODULE_NOT_LOADED = 1,
    EXIT_SLOTS_NOT_COUNTED = 2,
    // No main window could be created: with nothing to close, the message loop
    // would wait forever, so the process ends instead.
    EXIT_NO_WINDOW = 3
};

// The whole program: start-up, then the message loop. Returns the exit code.
int quenvarMain(HINSTANCE instance, const char *commandLine, int showCommand);

// Start-up steps up to the running slot watcher. Returns 0 with the shown main
// window in *window, or an exit code.
int startUp(HINSTANCE instance, const char *commandLine, int showCommand, HWND *window);

// Common controls and the "Window Class" registration (steps 1 and 2).
void prepareWindowing(HINSTANCE instance);

// Steps after a successful module load: count and list the slots, create and
// show the window, one row per slot, the initial scan, the slot watcher.
// AppState.adminMode must be decided already.
int startWithModule(HINSTANCE instance, int showCommand, HWND *window);

// GetMessageW/TranslateMessage/DispatchMessageW until WM_QUIT; its wParam.
int runMessageLoop();

#endif
