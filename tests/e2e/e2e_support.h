// What every driver command shares: the ok / not ok lines and their count,
// waiting with a deadline, the \r \n escapes of the arguments and finding the
// program's main window and process.
#ifndef QUENVAR_E2E_SUPPORT_H
#define QUENVAR_E2E_SUPPORT_H

#include <windows.h>

#include <string>

// How long a command waits for the program: 30 s, or what the environment
// variable given to deadlineFromEnvironment says (the emulated 32-bit program
// is much slower).
extern DWORD deadlineMs;

// Sets deadlineMs from this environment variable when it holds a positive number.
void deadlineFromEnvironment(const char *variable);

// The checks that failed so far: the driver's exit code.
extern int failedChecks;

// Prints "ok - NAME" or "not ok - NAME: DETAIL"; a failure is counted.
void report(bool ok, const std::string &name, const std::wstring &detail = L"");

// A command argument with its \r and \n escapes turned into the characters.
std::wstring unescape(const std::wstring &text);

// The program's main window, or null.
HWND mainWindow();

// The process that owns a window.
DWORD processOf(HWND window);

// The drivers' "close" command.
int cmdClose(int argc, wchar_t **argv);

// Polls a condition every 20 ms until it holds or the deadline passes.
template <typename F> bool waitFor(F condition, DWORD timeoutMs = deadlineMs) {
    DWORD start = GetTickCount();
    for (;;) {
        if (condition())
            return true;
        if (GetTickCount() - start >= timeoutMs)
            return false;
        Sleep(20);
    }
}

#endif
