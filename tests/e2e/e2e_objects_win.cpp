// Driver commands for the object list's "Properties" and "Rename..." dialogs
// of the real program (run by tests/objects/run_object_dialogs_e2e.sh). A
// command is given the way the context menu gives it: WM_COMMAND with its id
// posted to the main window, with the row selected first.
//
//   open-properties ROW              select object row ROW, command 303, wait for "Object properties"
//   expect-property NAME VALUE       the open properties dialog shows NAME = VALUE
//   expect-property-has NAME TEXT    ... and NAME's value contains TEXT
//   expect-copied NAME VALUE         press "Copy all": the clipboard then holds the line NAME<TAB>VALUE
//                                    (for values longer than a list cell read from outside shows)
//   close-properties                 press Close and wait until the dialog is gone
//   open-rename ROW                  select object row ROW, command 304, wait for "Rename object"
//   rename ROW NEWLABEL [keep-others]
//                                    open-rename, type NEWLABEL, untick "Also rename the objects
//                                    with the same ID" with keep-others, press OK, wait until closed
// ROW is a number or a Type text of the object list (the first row of that type).
// Each check prints "ok - NAME" or "not ok - NAME: detail"; -1 from
// runObjectDialogsCommand: not one of these commands.
#include <windows.h>

#include <commctrl.h>

#include <string>

#include "e2e_support.h"

int runObjectDialogsCommand(int argc, wchar_t **argv);

namespace {

// The ids of the program's commands and of the dialogs' controls.
enum {
    OBJECT_LIST = 130,
    COMMAND_PROPERTIES = 303,
    COMMAND_RENAME = 304,
    PROPERTIES_LIST = 3101,
    PROPERTIES_COPY_ALL = 3102,
    RENAME_NEW = 3111,
    RENAME_SAME_ID = 3112
};
const wchar_t propertiesTitle[] = L"Object properties";
const wchar_t renameTitle[] = L"Rename object";

// LVM_SETITEMSTATE with its LVITEMW in the program's memory.
void setRowState(HWND list, int row, UINT state) {
    DWORD pid = 0;
    GetWindowThreadProcessId(list, &pid);
    HANDLE process = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid);
    if (process == nullptr)
        return;
    LVITEMW item = {};
    item.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    item.state = state;
    void *remote = VirtualAllocEx(process, nullptr, sizeof item, MEM_COMMIT, PAGE_READWRITE);
    SIZE_T done = 0;
    if (remote != nullptr && WriteProcessMemory(process, remote, &item, sizeof item, &done))
        SendMessageW(list, LVM_SETITEMSTATE, (WPARAM)row, (LPARAM)remote);
    if (remote != nullptr)
        VirtualFreeEx(process, remote, 0, MEM_RELEASE);
    CloseHandle(process);
}

// Selects ROW alone and posts the command; true when its dialog appeared.
bool openOnRow(const std::wstring &row, int command, const wchar_t *title) {
    std::string name = narrow(title) + " on row " + narrow(row);
    HWND main = mainWindow();
    HWND list = main != nullptr ? GetDlgItem(main, OBJECT_LIST) : nullptr;
    report(list != nullptr, name + ": the object list is there");
    if (list == nullptr)
        return false;
    int index = namedRow(list, row);
    report(index >= 0 && index < rowCount(list), name + ": the row is there");
    if (index < 0)
        return false;
    setRowState(list, -1, 0);
    setRowState(list, index, LVIS_SELECTED | LVIS_FOCUSED);
    PostMessageW(main, WM_COMMAND, MAKEWPARAM(command, 0), 0);
    bool shown = waitDialog(title) != nullptr;
    report(shown, name + ": the dialog opens");
    return shown;
}

int cmdOpenProperties(const std::wstring &row) {
    openOnRow(row, COMMAND_PROPERTIES, propertiesTitle);
    return failedChecks;
}

// The value of NAME in the properties dialog's list, or "<no row NAME>".
std::wstring propertyValue(HWND dialog, const std::wstring &name) {
    HWND list = GetDlgItem(dialog, PROPERTIES_LIST);
    for (int r = 0; list != nullptr && r < rowCount(list); ++r)
        if (cellText(list, r, 0) == name)
            return cellText(list, r, 1);
    return L"<no row " + name + L">";
}

int cmdExpectProperty(const std::wstring &name, const std::wstring &expected, bool part) {
    HWND dialog = waitDialog(propertiesTitle);
    std::wstring seen = dialog != nullptr ? propertyValue(dialog, name) : L"<no dialog>";
    bool ok = part ? seen.find(expected) != std::wstring::npos : seen == expected;
    report(ok, "property " + narrow(name) + (part ? " has " : " reads ") + narrow(expected), L"saw " + visible(seen));
    return failedChecks;
}

std::wstring clipboardText() {
    std::wstring text;
    if (!OpenClipboard(nullptr))
        return text;
    HANDLE data = GetClipboardData(CF_UNICODETEXT);
    const wchar_t *chars = data != nullptr ? (const wchar_t *)GlobalLock(data) : nullptr;
    if (chars != nullptr) {
        text = chars;
        GlobalUnlock(data);
    }
    CloseClipboard();
    return text;
}

int cmdExpectCopied(const std::wstring &name, const std::wstring &value) {
    HWND dialog = waitDialog(propertiesTitle);
    report(dialog != nullptr, "expect-copied: the properties dialog is open");
    if (dialog == nullptr)
        return failedChecks;
    // Emptied first, so that only the program's copy can pass.
    if (OpenClipboard(nullptr)) {
        EmptyClipboard();
        CloseClipboard();
    }
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(PROPERTIES_COPY_ALL, BN_CLICKED),
                 (LPARAM)GetDlgItem(dialog, PROPERTIES_COPY_ALL));
    std::wstring line = name + L"\t" + value + L"\r\n", seen;
    bool ok = waitFor([&] {
        seen = clipboardText();
        return seen.find(line) != std::wstring::npos;
    });
    report(ok, "Copy all puts " + narrow(name) + " = " + narrow(value.substr(0, 40)) + "... on the clipboard",
           L"the clipboard holds " + std::to_wstring(seen.size()) + L" characters");
    return failedChecks;
}

int cmdCloseProperties() {
    HWND dialog = waitDialog(propertiesTitle);
    report(dialog != nullptr, "close-properties: the dialog is open");
    if (dialog != nullptr)
        PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), (LPARAM)GetDlgItem(dialog, IDCANCEL));
    report(waitFor([&] { return programDialog(propertiesTitle) == nullptr; }), "close-properties: the dialog closes");
    return failedChecks;
}

int cmdOpenRename(const std::wstring &row) {
    openOnRow(row, COMMAND_RENAME, renameTitle);
    return failedChecks;
}

int cmdRename(const std::wstring &row, const std::wstring &label, bool keepOthers) {
    if (!openOnRow(row, COMMAND_RENAME, renameTitle))
        return failedChecks;
    HWND dialog = waitDialog(renameTitle);
    HWND field = dialog != nullptr ? GetDlgItem(dialog, RENAME_NEW) : nullptr;
    HWND box = dialog != nullptr ? GetDlgItem(dialog, RENAME_SAME_ID) : nullptr;
    report(field != nullptr && SendMessageW(field, WM_SETTEXT, 0, (LPARAM)label.c_str()) != FALSE,
           "rename: type " + narrow(label));
    if (keepOthers && box != nullptr)
        SendMessageW(box, BM_SETCHECK, BST_UNCHECKED, 0);
    if (dialog != nullptr)
        PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), (LPARAM)GetDlgItem(dialog, IDOK));
    report(waitFor([&] { return programDialog(renameTitle) == nullptr; }), "rename: the dialog closes");
    return failedChecks;
}

} // namespace

int runObjectDialogsCommand(int argc, wchar_t **argv) {
    if (argc < 2)
        return -1;
    std::wstring c = argv[1];
    auto arg = [&](int i) { return i < argc ? unescape(argv[i]) : std::wstring(); };
    if (c == L"open-properties")
        return argc < 3 ? 100 : cmdOpenProperties(arg(2));
    if (c == L"expect-property")
        return argc < 4 ? 100 : cmdExpectProperty(arg(2), arg(3), false);
    if (c == L"expect-property-has")
        return argc < 4 ? 100 : cmdExpectProperty(arg(2), arg(3), true);
    if (c == L"expect-copied")
        return argc < 4 ? 100 : cmdExpectCopied(arg(2), arg(3));
    if (c == L"close-properties")
        return cmdCloseProperties();
    if (c == L"open-rename")
        return argc < 3 ? 100 : cmdOpenRename(arg(2));
    if (c == L"rename")
        return argc < 4 ? 100 : cmdRename(arg(2), arg(3), arg(4) == L"keep-others");
    return -1;
}
