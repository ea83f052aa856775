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
