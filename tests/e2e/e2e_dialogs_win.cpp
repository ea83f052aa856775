// Driver commands for the program's dialogs: press a main-window button, wait
// for a dialog, fill and read its fields, press its buttons, and answer the
// message boxes the program shows. Everything goes through window messages
// from this process, as a user's clicks and keys would.
//
//   click ID                          press the main window's button ID (it must be enabled)
//   click-twice ID                    post two presses of the main window's button ID at once
//   wait-dialog TITLE                 wait until the program shows a dialog with this title
//   fill TITLE ID TEXT                type TEXT into field ID of that dialog
//   select TITLE ID                   click the radio button or check box ID of that dialog
//   untick TITLE ID                   click the check box ID of that dialog until it is clear
//   expect-field TITLE ID TEXT        field ID of that dialog holds TEXT
//   expect-radio TITLE ID             radio button ID of that dialog is the checked one
//   press TITLE ID                    press button ID of that dialog
//   expect-gone TITLE                 wait until that dialog has closed
//   answer TEXT CAPTION OWNER BUTTON  wait for this message box (OWNER program: the main window or a dialog over it; main; dialog),
//                                     press BUTTON (ok, yes or no)
//   expect-button ID TEXT             the main window's button ID reads TEXT
//   expect-disabled ID                the main window's button ID is there and disabled
//   expect-no-box                     the program shows no dialog or message box now
// TEXT and CAPTION take \r and \n escapes.
#include <windows.h>

#include <stdio.h>

#include <string>

#include "e2e_support.h"

namespace {

int cmdClick(int id) {
    HWND main = mainWindow();
    HWND button = main != nullptr ? GetDlgItem(main, id) : nullptr;
    std::string name = "press main-window button " + std::to_string(id);
    bool enabled = button != nullptr && waitFor([&] { return IsWindowEnabled(button) != FALSE; });
    report(enabled, name + " (enabled)", button == nullptr ? L"no such button" : L"disabled");
    if (enabled) // posted: the program opens its modal dialog while this driver goes on
        PostMessageW(main, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), (LPARAM)button);
    return failedChecks;
}

// The same button pressed twice at once, as a double click that reaches a
// busy window: both commands are in its queue before it handles the first.
int cmdClickTwice(int id) {
    HWND main = mainWindow();
    HWND button = main != nullptr ? GetDlgItem(main, id) : nullptr;
    bool enabled = button != nullptr && waitFor([&] { return IsWindowEnabled(button) != FALSE; });
    report(enabled, "press main-window button " + std::to_string(id) + " twice (enabled)");
    if (enabled) {
        PostMessageW(main, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), (LPARAM)button);
        PostMessageW(main, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), (LPARAM)button);
    }
    return failedChecks;
}

int cmdWaitDialog(const std::wstring &title) {
    HWND dialog = waitDialog(title);
    report(dialog != nullptr, "dialog " + narrow(title) + " shown");
    return failedChecks;
}

int cmdFill(const std::wstring &title, int id, const std::wstring &text) {
    HWND dialog = waitDialog(title);
    HWND field = dialog != nullptr ? GetDlgItem(dialog, id) : nullptr;
    bool ok = field != nullptr && SendMessageW(field, WM_SETTEXT, 0, (LPARAM)text.c_str()) != FALSE;
    report(ok, "type into field " + std::to_string(id) + " of " + narrow(title));
    return failedChecks;
}

int cmdSelect(const std::wstring &title, int id) {
    HWND dialog = waitDialog(title);
    HWND button = dialog != nullptr ? GetDlgItem(dialog, id) : nullptr;
    if (button != nullptr)
        SendMessageW(button, BM_CLICK, 0, 0);
    report(button != nullptr && SendMessageW(button, BM_GETCHECK, 0, 0) == BST_CHECKED,
           "select " + std::to_string(id) + " in " + narrow(title));
    return failedChecks;
}

int cmdUntick(const std::wstring &title, int id) {
    HWND dialog = waitDialog(title);
    HWND box = dialog != nullptr ? GetDlgItem(dialog, id) : nullptr;
    if (box != nullptr && SendMessageW(box, BM_GETCHECK, 0, 0) == BST_CHECKED)
        SendMessageW(box, BM_CLICK, 0, 0);
    report(box != nullptr && SendMessageW(box, BM_GETCHECK, 0, 0) == BST_UNCHECKED,
           "untick box " + std::to_string(id) + " of " + narrow(title));
    return failedChecks;
}

int cmdExpectField(const std::wstring &title, int id, const std::wstring &expected) {
    HWND dialog = waitDialog(title);
    HWND field = dialog != nullptr ? GetDlgItem(dialog, id) : nullptr;
    std::wstring seen = field != nullptr ? windowText(field) : L"<no field>";
    report(seen == expected, "field " + std::to_string(id) + " of " + narrow(title) + " reads " + narrow(expected),
           L"saw " + visible(seen));
    return failedChecks;
}

int cmdExpectRadio(const std::wstring &title, int id) {
    HWND dialog = waitDialog(title);
    HWND button = dialog != nullptr ? GetDlgItem(dialog, id) : nullptr;
    report(button != nullptr && SendMessageW(button, BM_GETCHECK, 0, 0) == BST_CHECKED,
           "radio " + std::to_string(id) + " of " + narrow(title) + " checked");
    return failedChecks;
}

int cmdPress(const std::wstring &title, int id) {
    HWND dialog = waitDialog(title);
    HWND button = dialog != nullptr ? GetDlgItem(dialog, id) : nullptr;
    report(button != nullptr, "press " + std::to_string(id) + " in " + narrow(title));
    if (button != nullptr)
        PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), (LPARAM)button);
    return failedChecks;
}

int cmdExpectGone(const std::wstring &title) {
    report(waitFor([&] { return programDialog(title) == nullptr; }), "dialog " + narrow(title) + " closed");
    return failedChecks;
}

int cmdAnswer(const std::wstring &text, const std::wstring &caption, const std::wstring &owner,
              const std::wstring &answer) {
    std::string name = "box " + narrow(caption);
    HWND box = nullptr;
    bool shown = waitFor([&] {
        box = programDialog(caption);
        return box != nullptr && messageText(box) == text;
    });
    if (!shown && box == nullptr) {
        report(false, name + " appears");
        return failedChecks;
    }
    report(shown, name + " text " + narrow(text), L"saw " + visible(box != nullptr ? messageText(box) : L""));
    HWND boxOwner = GetWindow(box, GW_OWNER);
    if (owner == L"program")
        report(ownedByProgramWindow(box, mainWindowNow()), name + " is owned by the main window or a dialog over it");
    else if (owner == L"main")
        report(boxOwner != nullptr && boxOwner == mainWindowNow(), name + " is owned by the main window");
    else
        report(boxOwner != nullptr && boxOwner != mainWindowNow(), name + " is owned by the dialog");
    int id = answer == L"yes" ? IDYES : answer == L"no" ? IDNO : IDOK;
    HWND button = GetDlgItem(box, id);
    report(button != nullptr, name + " has the button " + narrow(answer));
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), (LPARAM)button);
    waitFor([&] { return !IsWindow(box); });
    return failedChecks;
}

int cmdExpectButton(int id, const std::wstring &expected) {
    HWND main = mainWindow();
    HWND button = main != nullptr ? GetDlgItem(main, id) : nullptr;
    std::wstring seen;
    bool ok = button != nullptr && waitFor([&] { return (seen = windowText(button)) == expected; });
    report(ok, "main-window button " + std::to_string(id) + " reads " + narrow(expected), L"saw " + visible(seen));
    return failedChecks;
}

int cmdExpectDisabled(int id) {
    HWND main = mainWindow();
    HWND button = main != nullptr ? GetDlgItem(main, id) : nullptr;
    report(button != nullptr && IsWindowEnabled(button) == FALSE, "main-window button " + std::to_string(id) + " is disabled",
           button == nullptr ? L"no such button" : L"enabled");
    return failedChecks;
}

int cmdExpectNoBox() {
    HWND main = mainWindow();
    HWND box = main != nullptr ? programDialogOf(processOf(main)) : nullptr;
    report(main != nullptr && box == nullptr, "the program shows no dialog or message box",
           box != nullptr ? L"shows " + visible(windowText(box)) + L": " + visible(messageText(box)) : L"no window");
    return failedChecks;
}

} // namespace

// The hook of the driver's wmain: true when argv names one of these commands.
bool runDialogCommand(int argc, wchar_t **argv, int *result) {
    if (argc < 2)
        return false;
    std::wstring c = argv[1];
    auto arg = [&](int i) { return i < argc ? unescape(argv[i]) : std::wstring(); };
    auto number = [&](int i) { return i < argc ? _wtoi(argv[i]) : 0; };
    if (c == L"click")
        *result = cmdClick(number(2));
    else if (c == L"click-twice")
        *result = cmdClickTwice(number(2));
    else if (c == L"wait-dialog")
        *result = cmdWaitDialog(arg(2));
    else if (c == L"fill")
        *result = cmdFill(arg(2), number(3), arg(4));
    else if (c == L"select")
        *result = cmdSelect(arg(2), number(3));
    else if (c == L"untick")
        *result = cmdUntick(arg(2), number(3));
    else if (c == L"expect-field")
        *result = cmdExpectField(arg(2), number(3), arg(4));
    else if (c == L"expect-radio")
        *result = cmdExpectRadio(arg(2), number(3));
    else if (c == L"press")
        *result = cmdPress(arg(2), number(3));
    else if (c == L"expect-gone")
        *result = cmdExpectGone(arg(2));
    else if (c == L"answer")
        *result = cmdAnswer(arg(2), arg(3), arg(4), arg(5));
    else if (c == L"expect-button")
        *result = cmdExpectButton(number(2), arg(3));
    else if (c == L"expect-disabled")
        *result = cmdExpectDisabled(number(2));
    else if (c == L"expect-no-box")
        *result = cmdExpectNoBox();
    else
        return false;
    return true;
}
