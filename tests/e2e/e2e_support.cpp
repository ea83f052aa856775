/*
 * Implements the helpers that the end-to-end drivers share. Every check goes through report, which
 * prints one line and counts failures in failedChecks. Every wait goes through waitFor, bounded by
 * deadlineMs; waitFor's default argument reads deadlineMs at each call, so deadlineFromEnvironment
 * takes effect for any wait that starts after it. To find the program's windows, the code first
 * locates the main window by its class and takes its process id, then enumerates that process's
 * visible top-level #32770 dialogs against a caller's filter. Text is read from the program's
 * windows through messages with a timeout. List-view cells are read through memory allocated
 * inside the program's process, because LVM_GETITEMTEXTW carries pointers that must be valid
 * there.
 */
#include "e2e_support.h"

#include <commctrl.h>
#include <stdio.h>
#include <stdlib.h>

#include <vector>

int failedChecks = 0;
DWORD deadlineMs = 30000;

// A missing, non-numeric, zero or negative value leaves the current deadline unchanged. atoi reads
// only the leading digits, so "45000ms" gives 45000.
void deadlineFromEnvironment(const char *variable) {
    const char *value = getenv(variable);
    if (value != nullptr && atoi(value) > 0)
        deadlineMs = (DWORD)atoi(value);
}

// The flush after each line lets a script that reads the pipe see every result as soon as it is
// made, rather than when the buffer fills or the driver exits.
void report(bool ok, const std::string &name, const std::wstring &detail) {
    if (ok) {
        printf("ok - %s\n", name.c_str());
    } else {
        ++failedChecks;
        printf("not ok - %s: %ls\n", name.c_str(), detail.c_str());
    }
    fflush(stdout);
}

// Only a backslash followed by r or n counts as an escape. Any other backslash, and a backslash at
// the very end, is kept. Example: backslash, r, b becomes a carriage return then b, while
// backslash, x stays two characters.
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

void announceDriverStart() {
    printf("# driver started\n");
    fflush(stdout);
}

// This is a single look by window class alone, so any top-level window of that class matches,
// whatever process it belongs to.
HWND mainWindowNow() { return FindWindowW(L"Window Class", nullptr); }

HWND mainWindow() {
    HWND window = nullptr;
    waitFor([&] { return (window = mainWindowNow()) != nullptr; });
    return window;
}

DWORD processOf(HWND window) {
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    return pid;
}

// Each FindWindowExW call resumes after the previous match. The loop therefore walks every
// top-level window of the class and returns the first one that is visible and belongs to pid.
HWND visibleWindowOfClass(DWORD pid, const wchar_t *className) {
    HWND window = nullptr;
    while ((window = FindWindowExW(nullptr, window, className, nullptr)) != nullptr)
        if (IsWindowVisible(window) && processOf(window) == pid)
            return window;
    return nullptr;
}

namespace {

// Does the reverse of unescape for output: each carriage return or line feed becomes a
// two-character escape, so a report line never breaks.
std::wstring escaped(const std::wstring &text) {
    std::wstring out;
    for (wchar_t c : text)
        out += c == L'\r' ? L"\\r" : c == L'\n' ? L"\\n" : std::wstring(1, c);
    return out;
}

} // namespace

std::wstring visible(const std::wstring &text) { return L"\"" + escaped(text) + L"\""; }

// The first call returns the size including the terminating zero (n), so out holds n-1 bytes. When
// n is 1 (empty text) or 0 (failure), out stays empty and the second call is skipped.
std::string narrow(const std::wstring &text) {
    std::wstring wide = escaped(text);
    int n = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1)
        WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, &out[0], n, nullptr, nullptr);
    return out;
}

// A window that does not answer within deadlineMs, or a failed send, gives an empty string. Longer
// text is cut at 511 characters.
std::wstring windowText(HWND window) {
    wchar_t text[512];
    text[0] = 0;
    DWORD_PTR copied = 0;
    if (SendMessageTimeoutW(window, WM_GETTEXT, 512, (LPARAM)text, SMTO_NORMAL, deadlineMs, &copied) == 0)
        return L"";
    text[511] = 0;
    return text;
}

// Tries id 0xFFFF, then 100, and returns the text of the first control that exists. The
// placeholder makes a comparison with an expected message fail instead of matching an empty
// string.
std::wstring messageText(HWND box) {
    for (int id : {0xFFFF, 100}) {
        HWND text = GetDlgItem(box, id);
        if (text != nullptr)
            return windowText(text);
    }
    return L"<no text control>";
}

// WM_NULL does nothing by itself; a reply within timeoutMs only shows that the window's thread is
// taking messages.
bool pumping(HWND window, DWORD timeoutMs) {
    DWORD_PTR result = 0;
    return SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_NORMAL, timeoutMs, &result) != 0;
}

bool startProgram(const std::wstring &exe, const std::wstring &args, const std::wstring &cwd,
                  PROCESS_INFORMATION *process) {
    // The executable is quoted so a path with spaces stays one argument. The command line is
    // copied into a writable, zero-terminated buffer because CreateProcessW takes a non-const
    // pointer to it.
    std::wstring command = L"\"" + exe + L"\"" + (args.empty() ? L"" : L" " + args);
    std::vector<wchar_t> line(command.begin(), command.end());
    line.push_back(0);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    // No handles are inherited. An empty cwd means the driver's own folder. The caller receives,
    // and must close, the handles in process.
    return CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                          cwd.empty() ? nullptr : cwd.c_str(), &startup, process) != FALSE;
}

namespace {

// The state passed through EnumWindows' LPARAM: the process to match, the filter, and the result,
// which stays null until a match.
struct DialogSearch {
    DWORD pid;
    const std::function<bool(HWND)> *accept;
    HWND found;
};

// Returning FALSE stops the enumeration at the first match. An empty accept function lets any
// visible #32770 window of the process match.
BOOL CALLBACK findDialog(HWND window, LPARAM param) {
    DialogSearch *search = (DialogSearch *)param;
    wchar_t name[16];
    if (processOf(window) == search->pid && GetClassNameW(window, name, 16) && wcscmp(name, L"#32770") == 0 &&
        IsWindowVisible(window) && (!*search->accept || (*search->accept)(window))) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

} // namespace

HWND programDialogOf(DWORD pid, const std::function<bool(HWND)> &accept) {
    DialogSearch search = {pid, &accept, nullptr};
    EnumWindows(findDialog, (LPARAM)&search);
    return search.found;
}

std::wstring cellText(HWND list, int row, int column) {
    // The LVITEMW and its text buffer must exist inside the list's process. One allocation holds
    // the item followed by 260 characters, and pszText points at that remote text area.
    HANDLE process = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, processOf(list));
    if (process == nullptr)
        return L"<no access>";
    const size_t textChars = 260;
    SIZE_T size = sizeof(LVITEMW) + textChars * sizeof(wchar_t);
    char *remote = (char *)VirtualAllocEx(process, nullptr, size, MEM_COMMIT, PAGE_READWRITE);
    std::wstring result = L"<unreadable>";
    if (remote != nullptr) {
        LVITEMW item = {};
        item.iSubItem = column;
        item.pszText = (wchar_t *)(remote + sizeof(LVITEMW));
        item.cchTextMax = (int)textChars;
        // The zeroed text area is written first, so a list that writes nothing still reads back as
        // an empty string.
        wchar_t text[textChars] = {};
        SIZE_T done = 0;
        if (WriteProcessMemory(process, remote, &item, sizeof item, &done) &&
            WriteProcessMemory(process, remote + sizeof(LVITEMW), text, sizeof text, &done)) {
            SendMessageW(list, LVM_GETITEMTEXTW, (WPARAM)row, (LPARAM)remote);
            if (ReadProcessMemory(process, remote + sizeof(LVITEMW), text, sizeof text, &done)) {
                // Forces a terminator in case the list filled all 260 characters.
                text[textChars - 1] = 0;
                result = text;
            }
        }
        VirtualFreeEx(process, remote, 0, MEM_RELEASE);
    }
    CloseHandle(process);
    return result;
}

// close EXPECTED_EXIT_CODE: closes the main window; the program must end with
// that exit code within the deadline.
int cmdClose(int argc, wchar_t **argv) {
    if (argc < 3)
        return 100;
    // _wtoi gives 0 for a non-numeric argument, so such an argument expects exit code 0.
    DWORD expected = (DWORD)_wtoi(argv[2]);
    HWND window = mainWindow();
    report(window != nullptr, "window to close found");
    if (window == nullptr)
        return failedChecks;
    // The handle is opened before WM_CLOSE is posted, so the process can still be waited on and
    // its exit code read after its window is gone.
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processOf(window));
    PostMessageW(window, WM_CLOSE, 0, 0);
    bool ended = process != nullptr && WaitForSingleObject(process, deadlineMs) == WAIT_OBJECT_0;
    report(ended, "the program ends after closing its window");
    // 12345 is what the detail shows when no exit code was read because the process did not end in
    // time.
    DWORD code = 12345;
    if (ended)
        GetExitCodeProcess(process, &code);
    report(ended && code == expected, "exit code " + std::to_string(expected) + " after closing",
           L"got " + std::to_wstring(code));
    if (process != nullptr)
        CloseHandle(process);
    return failedChecks;
}

int rowCount(HWND list) { return (int)SendMessageW(list, LVM_GETITEMCOUNT, 0, 0); }

// An argument starting with a digit is taken as a row number without checking the row count, so
// "2x" gives 2. Anything else is compared with column 1 of every row, and the rows are scanned
// again on each poll until the deadline.
int namedRow(HWND list, const std::wstring &arg) {
    if (!arg.empty() && arg[0] >= L'0' && arg[0] <= L'9')
        return _wtoi(arg.c_str());
    int found = -1;
    waitFor([&] {
        for (int r = 0; r < rowCount(list); ++r)
            if (cellText(list, r, 1) == arg) {
                found = r;
                return true;
            }
        return false;
    });
    return found;
}

// This is a single look: it returns null while the main window is absent, and the title must equal
// the whole caption.
HWND programDialog(const std::wstring &title) {
    HWND main = mainWindowNow();
    if (main == nullptr)
        return nullptr;
    return programDialogOf(processOf(main), [&](HWND dialog) { return windowText(dialog) == title; });
}

HWND waitDialog(const std::wstring &title) {
    HWND dialog = nullptr;
    waitFor([&] { return (dialog = programDialog(title)) != nullptr; });
    return dialog;
}

// Accepts the main window as the direct owner, or as the owner's owner, but no deeper.
bool ownedByProgramWindow(HWND box, HWND mainWindow) {
    HWND owner = GetWindow(box, GW_OWNER);
    return owner != nullptr && mainWindow != nullptr &&
           (owner == mainWindow || GetWindow(owner, GW_OWNER) == mainWindow);
}
