// Drives the real QuenvarTokenManager.exe from another process, as a user
// would see it: windows found by class and title, list views read across the
// process boundary, message boxes read and answered, exit codes checked.
// Each check prints "ok - NAME" or "not ok - NAME: detail"; the exit code is
// the number of failed checks.
//
//   start EXE ARGS [CWD]             start the program and wait until its window pumps messages
//   check-window normal|admin        title, height, admin group and buttons
//   expect-slot ROW LABEL STATUS     wait until the slot row shows these texts
//   expect-selected ROW              wait until this slot row is the selected one
//   expect-info CAPTION VALUE        wait until the token information shows CAPTION = VALUE
//   expect-box TEXT CAPTION          the program shows this box, owned by its main window (left open)
//   close CODE                       close the window and check the exit code
//   expect-fail EXE ARGS CODE TEXT CAPTION [CWD]
//                                    the program shows this box and no window, then exits with CODE
//   measure EXE ARGS RUNS            start-up time until the window pumps messages
// TEXT and CAPTION take \r and \n escapes. QTM_E2E_DEADLINE_MS lengthens every wait.
#include <windows.h>

#include <commctrl.h>
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace {

int selectedRow(HWND list) { return (int)SendMessageW(list, LVM_GETNEXTITEM, (WPARAM)-1, LVNI_SELECTED); }

int cmdStart(int argc, wchar_t **argv) {
    if (argc < 4)
        return 100;
    PROCESS_INFORMATION process = {};
    bool started = startProgram(argv[2], argv[3], argc > 4 ? argv[4] : L"", &process);
    report(started, "the program starts", L"CreateProcess failed");
    if (!started)
        return failedChecks;
    HWND window = nullptr;
    bool shown = waitFor([&] {
        window = mainWindowNow();
        return window != nullptr && processOf(window) == process.dwProcessId;
    });
    report(shown, "its main window appears", L"no window of class \"Window Class\"");
    if (shown)
        report(pumping(window, deadlineMs), "its message loop runs", L"the window does not answer");
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return failedChecks;
}

int cmdCheckWindow(int argc, wchar_t **argv) {
    if (argc < 3)
        return 100;
    bool admin = wcscmp(argv[2], L"admin") == 0;
    std::string mode = admin ? "admin" : "normal";
    HWND window = mainWindow();
    report(window != nullptr, mode + ": window found");
    if (window == nullptr)
        return failedChecks;
    std::wstring title = windowText(window);
    std::wstring expected =
        admin ? L"Quenvar Token Manager Admin v0.105 z950627_1" : L"Quenvar Token Manager v0.105 z950627_1";
    report(title == expected, mode + ": title", visible(title));
    RECT r;
    GetWindowRect(window, &r);
    int height = r.bottom - r.top;
    report(height == (admin ? 535 : 490), mode + ": window height", std::to_wstring(height));
    report(r.right - r.left == 682, mode + ": window width", std::to_wstring(r.right - r.left));
    HWND group = GetDlgItem(window, 160);
    report((group != nullptr) == admin, mode + ": admin tools group", group ? windowText(group) : L"none");
    if (admin && group != nullptr)
        report(windowText(group) == L"Admin tools", mode + ": admin group caption", visible(windowText(group)));
    const int adminIds[] = {201, 202, 203};
    int adminButtons = 0;
    for (int id : adminIds)
        adminButtons += GetDlgItem(window, id) != nullptr;
    report(adminButtons == (admin ? 3 : 0), mode + ": admin buttons", std::to_wstring(adminButtons));
    const int tokenIds[] = {101, 102, 103, 104, 105, 106, 107};
    int tokenButtons = 0;
    for (int id : tokenIds)
        tokenButtons += GetDlgItem(window, id) != nullptr;
    report(tokenButtons == 7, mode + ": token buttons", std::to_wstring(tokenButtons));
    return failedChecks;
}

int cmdExpectSlot(int argc, wchar_t **argv) {
    if (argc < 5)
        return 100;
    int row = _wtoi(argv[2]);
    std::wstring label = unescape(argv[3]), status = unescape(argv[4]);
    std::string name = "slot row " + std::to_string(row) + " shows " + std::string(label.begin(), label.end()) + " / " +
                       std::string(status.begin(), status.end());
    HWND window = mainWindow();
    HWND list = window ? GetDlgItem(window, 110) : nullptr;
    std::wstring seenLabel, seenStatus;
    bool ok = list != nullptr && waitFor([&] {
                  if (rowCount(list) <= row)
                      return false;
                  seenLabel = cellText(list, row, 0);
                  seenStatus = cellText(list, row, 1);
                  return seenLabel == label && seenStatus == status;
              });
    report(ok, name, L"saw " + visible(seenLabel) + L" / " + visible(seenStatus));
    return failedChecks;
}

int cmdExpectSelected(int argc, wchar_t **argv) {
    if (argc < 3)
        return 100;
    int row = _wtoi(argv[2]);
    HWND window = mainWindow();
    HWND list = window ? GetDlgItem(window, 110) : nullptr;
    int seen = -2;
    bool ok = list != nullptr && waitFor([&] { return (seen = selectedRow(list)) == row; });
    report(ok, "slot row " + std::to_string(row) + " is selected", L"selected: " + std::to_wstring(seen));
    return failedChecks;
}

int cmdExpectInfo(int argc, wchar_t **argv) {
    if (argc < 4)
        return 100;
    std::wstring caption = argv[2], value = argv[3];
    HWND window = mainWindow();
    HWND list = window ? GetDlgItem(window, 120) : nullptr;
    std::wstring seen = L"<row missing>";
    bool ok = list != nullptr && waitFor([&] {
                  for (int row = 0; row < rowCount(list); ++row)
                      if (cellText(list, row, 0) == caption)
                          return (seen = cellText(list, row, 1)) == value;
                  return false;
              });
    report(ok,
           "token information " + std::string(caption.begin(), caption.end()) + " " +
               std::string(value.begin(), value.end()),
           L"saw " + visible(seen));
    return failedChecks;
}

int cmdExpectBox(int argc, wchar_t **argv) {
    if (argc < 4)
        return 100;
    std::wstring text = unescape(argv[2]), caption = unescape(argv[3]);
    HWND window = mainWindow();
    report(window != nullptr, "window of the program found");
    if (window == nullptr)
        return failedChecks;
    HWND box = nullptr;
    bool shown = waitFor([&] { return (box = programDialogOf(processOf(window))) != nullptr; });
    report(shown, "a message box appears beside the window");
    if (!shown)
        return failedChecks;
    report(messageText(box) == text, "box text", visible(messageText(box)));
    report(windowText(box) == caption, "box caption", visible(windowText(box)));
    report(ownedByProgramWindow(box, window), "the box is owned by the main window");
    report(IsWindowEnabled(window) == FALSE, "the main window takes no command while the box is up");
    return failedChecks;
}

int cmdExpectFail(int argc, wchar_t **argv) {
    if (argc < 7)
        return 100;
    DWORD expectedCode = (DWORD)_wtoi(argv[4]);
    std::wstring text = unescape(argv[5]), caption = unescape(argv[6]);
    std::string name = "exit code " + std::to_string(expectedCode);
    PROCESS_INFORMATION process = {};
    bool started = startProgram(argv[2], argv[3], argc > 7 ? argv[7] : L"", &process);
    report(started, name + ": the program starts");
    if (!started)
        return failedChecks;
    HWND box = nullptr;
    bool boxShown = waitFor([&] { return (box = programDialogOf(process.dwProcessId)) != nullptr; });
    report(boxShown, name + ": a message box appears");
    if (boxShown) {
        std::wstring seenText = messageText(box), seenCaption = windowText(box);
        report(seenText == text, name + ": box text", visible(seenText));
        report(seenCaption == caption, name + ": box caption", visible(seenCaption));
        HWND window = mainWindowNow();
        report(window == nullptr || processOf(window) != process.dwProcessId, name + ": no main window");
        PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    }
    bool ended = WaitForSingleObject(process.hProcess, deadlineMs) == WAIT_OBJECT_0;
    DWORD code = 12345;
    if (ended)
        GetExitCodeProcess(process.hProcess, &code);
    else
        TerminateProcess(process.hProcess, 99);
    report(ended && code == expectedCode, name + ": exit code after the box", L"got " + std::to_wstring(code));
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return failedChecks;
}

int cmdMeasure(int argc, wchar_t **argv) {
    if (argc < 5)
        return 100;
    int runs = _wtoi(argv[4]);
    std::vector<double> times;
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    for (int i = 0; i < runs; ++i) {
        LARGE_INTEGER begin, end;
        QueryPerformanceCounter(&begin);
        PROCESS_INFORMATION process = {};
        if (!startProgram(argv[2], argv[3], L"", &process))
            return 1;
        // The window is looked for every millisecond until it exists; then one
        // message waits in its queue until the program's thread takes it,
        // which it first does in its message loop. Asking again and again
        // instead would load the Wine server the program is busy with.
        HWND window = nullptr;
        DWORD started = GetTickCount();
        bool found = waitFor(
            [&] {
                window = mainWindowNow();
                return window != nullptr && processOf(window) == process.dwProcessId;
            },
            deadlineMs, 1);
        DWORD_PTR answer = 0;
        DWORD spent = GetTickCount() - started;
        bool ok = found && spent < deadlineMs &&
                  SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_NORMAL, deadlineMs - spent, &answer) != 0;
        QueryPerformanceCounter(&end);
        if (!ok)
            return 1;
        times.push_back((end.QuadPart - begin.QuadPart) * 1000.0 / frequency.QuadPart);
        PostMessageW(window, WM_CLOSE, 0, 0);
        WaitForSingleObject(process.hProcess, deadlineMs);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    std::sort(times.begin(), times.end());
    printf("start-up to the message loop, %d runs: min %.1f ms, median %.1f ms, max %.1f ms\n", runs, times.front(),
           times[times.size() / 2], times.back());
    return 0;
}

} // namespace

// Commands for the program's dialogs (e2e_dialogs_win.cpp).
bool runDialogCommand(int argc, wchar_t **argv, int *result);
int runCertsCommand(int argc, wchar_t **argv); // e2e_certs_win.cpp
// The context menu's commands: e2e_objects_win.cpp, e2e_keygen_win.cpp, e2e_request_win.cpp.
int runObjectDialogsCommand(int argc, wchar_t **argv);
int runKeygenCommand(int argc, wchar_t **argv);
int runRequestCommand(int argc, wchar_t **argv);
int runKeyboardCommand(int argc, wchar_t **argv); // e2e_keyboard_win.cpp
int runHostCommand(int argc, wchar_t **argv);     // e2e_host_win.cpp
int runDpiCommand(int argc, wchar_t **argv);      // e2e_dpi_win.cpp

int wmain(int argc, wchar_t **argv) {
    announceDriverStart();
    if (argc < 2)
        return 100;
    deadlineFromEnvironment("QTM_E2E_DEADLINE_MS");
    int dialogResult = 0;
    if (runDialogCommand(argc, argv, &dialogResult))
        return dialogResult;
    std::wstring command = argv[1];
    if (command == L"start")
        return cmdStart(argc, argv);
    if (command == L"check-window")
        return cmdCheckWindow(argc, argv);
    if (command == L"expect-slot")
        return cmdExpectSlot(argc, argv);
    if (command == L"expect-selected")
        return cmdExpectSelected(argc, argv);
    if (command == L"expect-info")
        return cmdExpectInfo(argc, argv);
    if (command == L"expect-box")
        return cmdExpectBox(argc, argv);
    if (command == L"close")
        return cmdClose(argc, argv);
    if (command == L"expect-fail")
        return cmdExpectFail(argc, argv);
    if (command == L"measure")
        return cmdMeasure(argc, argv);
    int certs = runCertsCommand(argc, argv);
    if (certs >= 0)
        return certs;
    int (*const more[])(int, wchar_t **) = {runObjectDialogsCommand, runKeygenCommand, runRequestCommand,
                                                runKeyboardCommand, runHostCommand, runDpiCommand};
    for (auto run : more) {
        int result = run(argc, argv);
        if (result >= 0)
            return result;
    }
    fprintf(stderr, "unknown command\n");
    return 100;
}
