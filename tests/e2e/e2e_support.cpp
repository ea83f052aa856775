#include "e2e_support.h"

#include <stdio.h>
#include <stdlib.h>

int failedChecks = 0;
DWORD deadlineMs = 30000;

void deadlineFromEnvironment(const char *variable) {
    const char *value = getenv(variable);
    if (value != nullptr && atoi(value) > 0)
        deadlineMs = (DWORD)atoi(value);
}

void report(bool ok, const std::string &name, const std::wstring &detail) {
    if (ok) {
        printf("ok - %s\n", name.c_str());
    } else {
        ++failedChecks;
        printf("not ok - %s: %ls\n", name.c_str(), detail.c_str());
    }
    fflush(stdout);
}

std::wstring unescape(const std::wstring &text) {
    std::wstring out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == L'\\' && i + 1 < text.size() && (text[i + 1] == L'r' || text[i + 1] == L'n')) {
            out += text[i + 1] == L'r' ? L'\r' : L'\n';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

HWND mainWindow() { return FindWindowW(L"Window Class", nullptr); }

DWORD processOf(HWND window) {
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    return pid;
}

// close EXPECTED_EXIT_CODE: closes the main window; the program must end with
// that exit code within the deadline.
int cmdClose(int argc, wchar_t **argv) {
    if (argc < 3)
        return 100;
    DWORD expected = (DWORD)_wtoi(argv[2]);
    HWND window = mainWindow();
    report(window != nullptr, "window to close found");
    if (window == nullptr)
        return failedChecks;
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processOf(window));
    PostMessageW(window, WM_CLOSE, 0, 0);
    bool ended = process != nullptr && WaitForSingleObject(process, deadlineMs) == WAIT_OBJECT_0;
    report(ended, "the program ends after closing its window");
    DWORD code = 12345;
    if (ended)
        GetExitCodeProcess(process, &code);
    report(ended && code == expected, "exit code " + std::to_string(expected) + " after closing",
           L"got " + std::to_wstring(code));
    if (process != nullptr)
        CloseHandle(process);
    return failedChecks;
}
