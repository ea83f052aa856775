// What every driver command shares: the ok / not ok lines and their count,
// waiting with a deadline, the \r \n escapes of the arguments and finding the
// program's main window and process.
#ifndef QUENVAR_E2E_SUPPORT_H
#define QUENVAR_E2E_SUPPORT_H

#include <windows.h>

#include <functional>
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

// The first line of every driver run: the scripts tell a run that never
// started (Wine now and then fails to start a process under load) from one
// that did by it.
void announceDriverStart();

// The program's main window as it is now, or null.
HWND mainWindowNow();
// The program's main window, looked for until the deadline (or null): a check
// that needs the window does not fail on one look that found none.
HWND mainWindow();

// The process that owns a window.
DWORD processOf(HWND window);
// A visible top-level window of this class belonging to process pid, or null.
HWND visibleWindowOfClass(DWORD pid, const wchar_t *className);

// TEXT in double quotes, its \r and \n shown as escapes: for the detail of a check.
std::wstring visible(const std::wstring &text);

// TEXT in UTF-8, its \r and \n shown as escapes: for the name of a check.
std::string narrow(const std::wstring &text);

// A window's text, asked with WM_GETTEXT (which also reaches the controls of
// another process); empty when the window does not answer within the deadline.
std::wstring windowText(HWND window);

// The text of a message box: its static control (id 0xFFFF on Windows, 100 on Wine).
std::wstring messageText(HWND box);

// The window answers a message within timeoutMs: its thread runs its message loop.
bool pumping(HWND window, DWORD timeoutMs);

// Starts "EXE" ARGS in the folder CWD (empty: this one).
bool startProgram(const std::wstring &exe, const std::wstring &args, const std::wstring &cwd,
                  PROCESS_INFORMATION *process);

// The first visible dialog or message box (class #32770) of process PID that
// ACCEPT takes (any, without ACCEPT), or null.
HWND programDialogOf(DWORD pid, const std::function<bool(HWND)> &accept = nullptr);

// The text of a list-view cell of another process, read through a buffer in
// that process ("<no access>" or "<unreadable>" when that fails).
std::wstring cellText(HWND list, int row, int column);

// The number of rows of a list view (of any process).
int rowCount(HWND list);

// The row a ROW argument names in the object list: its number, or the first
// row whose Type column reads it (waited for until the deadline); -1 when
// there is none.
int namedRow(HWND list, const std::wstring &arg);

// The program's visible dialog or message box with this title, or null; and
// the same waited for until the deadline.
HWND programDialog(const std::wstring &title);
HWND waitDialog(const std::wstring &title);

// The box is owned by the program's main window, or by a window the main
// window owns (a dialog standing over it).
bool ownedByProgramWindow(HWND box, HWND mainWindow);

// The drivers' "close" command.
int cmdClose(int argc, wchar_t **argv);

// Polls a condition every `intervalMs` until it holds or the deadline passes.
template <typename F> bool waitFor(F condition, DWORD timeoutMs = deadlineMs, DWORD intervalMs = 20) {
    DWORD start = GetTickCount();
    for (;;) {
        if (condition())
            return true;
        if (GetTickCount() - start >= timeoutMs)
            return false;
        Sleep(intervalMs);
    }
}

#endif
