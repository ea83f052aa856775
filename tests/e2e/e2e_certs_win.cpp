// Driver commands for the certificate features of the real program (run by
// run_e2e.sh). The file dialogs are the real ones: the path is typed into the
// dialog's file-name box and Open or Save is pressed.
//
//   cert-import PATH            command 106, the path typed into the open dialog
//   cert-open-dialog            command 106 and wait for the open dialog (left open for a screenshot)
//   cert-choose PATH            type PATH into the open or save dialog and press its button
//   cert-expect-rows N TYPE...  wait until the object list has N rows, with these Type texts in order
//   cert-export ROW PATH        select object row ROW, command 107, PATH typed into the save dialog
//   cert-answer-box             press OK in the program's message box (owned by the main window)
//   cert-expect-types N TYPE... the object list has N rows with these Type texts in any order
//   cert-select ROW             select object row ROW (alone)
//   cert-expect-cell ROW COLUMN TEXT  the object list's cell reads TEXT
// ROW of cert-export, cert-select and cert-expect-cell is a number or a Type
// text (the first row of that type).
//   cert-view ROW               double-click object row ROW with the mouse
// Each check prints "ok - NAME" or "not ok - NAME: detail"; the exit code is
// the number of failed checks. -1 from runCertsCommand: not one of these.
#include <windows.h>

#include <commctrl.h>
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e_support.h"

int runCertsCommand(int argc, wchar_t **argv);

namespace {

// Sends a message whose parameter points to `size` bytes, copied into the
// program's process and back.
LRESULT sendRemote(HWND target, UINT message, WPARAM wParam, void *data, size_t size) {
    DWORD pid = 0;
    GetWindowThreadProcessId(target, &pid);
    HANDLE process = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid);
    if (process == nullptr)
        return 0;
    LRESULT result = 0;
    void *remote = VirtualAllocEx(process, nullptr, size, MEM_COMMIT, PAGE_READWRITE);
    SIZE_T done = 0;
    if (remote != nullptr && WriteProcessMemory(process, remote, data, size, &done)) {
        result = SendMessageW(target, message, wParam, (LPARAM)remote);
        ReadProcessMemory(process, remote, data, size, &done);
    }
    if (remote != nullptr)
        VirtualFreeEx(process, remote, 0, MEM_RELEASE);
    CloseHandle(process);
    return result;
}

void selectRow(HWND list, int row) {
    LVITEMW item = {};
    item.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    item.state = 0;
    sendRemote(list, LVM_SETITEMSTATE, (WPARAM)-1, &item, sizeof item);
    item.state = LVIS_SELECTED | LVIS_FOCUSED;
    sendRemote(list, LVM_SETITEMSTATE, (WPARAM)row, &item, sizeof item);
}

// The program's visible dialog owned by its main window.
HWND waitForDialog(HWND owner) {
    HWND found = nullptr;
    waitFor([&] {
        found = programDialogOf(processOf(owner), [&](HWND dialog) { return GetWindow(dialog, GW_OWNER) == owner; });
        return found != nullptr;
    });
    return found;
}

// The file-name box of a file dialog: the edit inside the combo box cmb13,
// or the edit edt1.
HWND fileNameBox(HWND dialog) {
    HWND combo = GetDlgItem(dialog, 0x47C);
    if (combo != nullptr) {
        HWND edit = FindWindowExW(combo, nullptr, L"Edit", nullptr);
        return edit != nullptr ? edit : combo;
    }
    return GetDlgItem(dialog, 0x480);
}

bool chooseFile(HWND owner, const std::wstring &path, const std::string &what) {
    HWND dialog = waitForDialog(owner);
    report(dialog != nullptr, what + ": the file dialog opens");
    if (dialog == nullptr)
        return false;
    HWND box = fileNameBox(dialog);
    report(box != nullptr, what + ": its file-name box");
    if (box == nullptr)
        return false;
    // With a deadline: a program that hangs fails this check instead of
    // holding the driver (and the run) for ever.
    DWORD_PTR typed = 0;
    bool answered = SendMessageTimeoutW(box, WM_SETTEXT, 0, (LPARAM)path.c_str(), SMTO_NORMAL, deadlineMs, &typed) != 0;
    report(answered, what + ": the path is typed into it", L"the dialog does not answer");
    if (!answered)
        return false;
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    bool closed = waitFor([&] { return !IsWindow(dialog) || !IsWindowVisible(dialog); });
    report(closed, what + ": the file dialog closes");
    return closed;
}

int cmdImport(int argc, wchar_t **argv) {
    if (argc < 3)
        return 100;
    HWND window = mainWindow();
    report(window != nullptr, "cert-import: window found");
    if (window == nullptr)
        return failedChecks;
    PostMessageW(window, WM_COMMAND, MAKEWPARAM(106, BN_CLICKED), 0);
    chooseFile(window, argv[2], "cert-import");
    return failedChecks;
}

int cmdOpenDialog() {
    HWND window = mainWindow();
    report(window != nullptr, "cert-open-dialog: window found");
    if (window == nullptr)
        return failedChecks;
    PostMessageW(window, WM_COMMAND, MAKEWPARAM(106, BN_CLICKED), 0);
    report(waitForDialog(window) != nullptr, "cert-open-dialog: the open dialog appears");
    return failedChecks;
}

int cmdChoose(int argc, wchar_t **argv) {
    if (argc < 3)
        return 100;
    HWND window = mainWindow();
    if (window != nullptr)
        chooseFile(window, argv[2], "cert-choose");
    report(window != nullptr, "cert-choose: window found");
    return failedChecks;
}

// The object list has N rows once the listing is over, with the Type texts
// given: row by row (fewer texts than rows check the first rows), or as a set
// in any order (a module that lists its objects in no fixed order).
static int expectRowTypes(int argc, wchar_t **argv, bool anyOrder) {
    if (argc < 3)
        return 100;
    int rows = _wtoi(argv[2]);
    HWND window = mainWindow();
    HWND list = window != nullptr ? GetDlgItem(window, 130) : nullptr;
    std::vector<std::wstring> expected(argv + 3, argv + argc), seen;
    if (anyOrder)
        std::sort(expected.begin(), expected.end());
    bool ok = list != nullptr && waitFor([&] {
                  if (rowCount(list) != rows || !IsWindowEnabled(GetDlgItem(window, 110)))
                      return false;
                  seen.clear();
                  for (int r = 0; r < rows; ++r)
                      seen.push_back(cellText(list, r, 1));
                  if (anyOrder) {
                      std::sort(seen.begin(), seen.end());
                      return expected.empty() || seen == expected;
                  }
                  for (size_t i = 0; i < expected.size() && i < seen.size(); ++i)
                      if (seen[i] != expected[i])
                          return false;
                  return true;
              });
    std::wstring text;
    for (const std::wstring &type : seen)
        text += (text.empty() ? L"" : L", ") + type;
    report(ok, "the object list shows " + std::to_string(rows) + " rows of the expected types" +
                   (anyOrder ? " in any order" : ""),
           L"rows " + std::to_wstring(list ? rowCount(list) : -1) + L": " + text);
    return failedChecks;
}

int cmdExpectRows(int argc, wchar_t **argv) { return expectRowTypes(argc, argv, false); }

// The main window and its object list, reported as found (or not) by `command`.
static HWND foundObjectList(const char *command, HWND *window) {
    *window = mainWindow();
    HWND list = *window != nullptr ? GetDlgItem(*window, 130) : nullptr;
    report(list != nullptr, std::string(command) + ": object list found");
    return list;
}

// Selects the row a ROW argument names in the object list, reporting for
// `command` that the list and the row are there; the row, or -1.
static int selectNamedRow(const char *command, const wchar_t *arg, HWND *window, HWND *list) {
    *list = foundObjectList(command, window);
    if (*list == nullptr)
        return -1;
    int row = namedRow(*list, arg);
    report(row >= 0, std::string(command) + ": the row is there");
    selectRow(*list, row);
    return row;
}

int cmdExpectTypes(int argc, wchar_t **argv) { return expectRowTypes(argc, argv, true); }

int cmdExport(int argc, wchar_t **argv) {
    if (argc < 4)
        return 100;
    HWND window = nullptr, list = nullptr;
    selectNamedRow("cert-export", argv[2], &window, &list);
    if (list == nullptr)
        return failedChecks;
    HWND button = GetDlgItem(window, 107);
    bool enabled = waitFor([&] { return IsWindowEnabled(button) != FALSE; });
    report(enabled, "cert-export: a certificate row enables \"Export certificate\"");
    PostMessageW(window, WM_COMMAND, MAKEWPARAM(107, BN_CLICKED), 0);
    chooseFile(window, argv[3], "cert-export");
    return failedChecks;
}

int cmdSelect(int argc, wchar_t **argv) {
    if (argc < 3)
        return 100;
    HWND window = nullptr, list = nullptr;
    int row = selectNamedRow("cert-select", argv[2], &window, &list);
    if (list == nullptr)
        return failedChecks;
    bool selected = waitFor([&] { return SendMessageW(list, LVM_GETSELECTEDCOUNT, 0, 0) == 1; });
    report(selected, "cert-select: row " + std::to_string(row) + " selected");
    return failedChecks;
}

int cmdExpectCell(int argc, wchar_t **argv) {
    if (argc < 5)
        return 100;
    HWND window = nullptr;
    HWND list = foundObjectList("cert-expect-cell", &window);
    if (list == nullptr)
        return failedChecks;
    int row = namedRow(list, argv[2]), column = _wtoi(argv[3]);
    std::wstring expected = unescape(argv[4]), seen;
    bool ok = waitFor([&] { return (seen = cellText(list, row, column)) == expected; });
    report(ok, "object row " + std::to_string(row) + " column " + std::to_string(column) + " reads " + narrow(expected),
           L"saw " + visible(seen));
    return failedChecks;
}

int cmdView(int argc, wchar_t **argv) {
    if (argc < 3)
        return 100;
    HWND window = nullptr;
    HWND list = foundObjectList("cert-view", &window);
    if (list == nullptr)
        return failedChecks;
    // A real double-click with the mouse on the row's label.
    int row = _wtoi(argv[2]);
    RECT r = {};
    r.left = LVIR_LABEL;
    bool placed = sendRemote(list, LVM_GETITEMRECT, (WPARAM)row, &r, sizeof r) != 0;
    report(placed, "cert-view: the row is on screen");
    if (!placed)
        return failedChecks;
    POINT p = {r.left + 5, (r.top + r.bottom) / 2};
    ClientToScreen(list, &p);
    SetForegroundWindow(window);
    SetCursorPos(p.x, p.y);
    INPUT clicks[4] = {};
    for (int i = 0; i < 4; ++i) {
        clicks[i].type = INPUT_MOUSE;
        clicks[i].mi.dwFlags = i % 2 == 0 ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_LEFTUP;
    }
    SendInput(4, clicks, sizeof(INPUT));
    report(true, "cert-view: the row was double-clicked");
    return failedChecks;
}

int cmdAnswerBox() {
    HWND window = mainWindow();
    HWND box = nullptr;
    bool found = window != nullptr && waitFor([&] {
                     box = programDialogOf(processOf(window),
                                           [&](HWND dialog) { return GetWindow(dialog, GW_OWNER) == window; });
                     return box != nullptr;
                 });
    report(found, "cert-answer-box: the message box is there");
    if (found) {
        PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        report(waitFor([&] { return !IsWindow(box); }), "cert-answer-box: OK closes it");
    }
    return failedChecks;
}

} // namespace

int runCertsCommand(int argc, wchar_t **argv) {
    std::wstring command = argv[1];
    if (command == L"cert-import")
        return cmdImport(argc, argv);
    if (command == L"cert-open-dialog")
        return cmdOpenDialog();
    if (command == L"cert-choose")
        return cmdChoose(argc, argv);
    if (command == L"cert-expect-rows")
        return cmdExpectRows(argc, argv);
    if (command == L"cert-export")
        return cmdExport(argc, argv);
    if (command == L"cert-answer-box")
        return cmdAnswerBox();
    if (command == L"cert-view")
        return cmdView(argc, argv);
    if (command == L"cert-expect-types")
        return cmdExpectTypes(argc, argv);
    if (command == L"cert-select")
        return cmdSelect(argc, argv);
    if (command == L"cert-expect-cell")
        return cmdExpectCell(argc, argv);
    return -1;
}
