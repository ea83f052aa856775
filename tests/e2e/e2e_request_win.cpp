// Driver commands for certificate requests and self-signed certificates
// (command 302, the "Certificate request" dialog). The fields are filled and
// the dialog's buttons pressed with the general commands (fill, select, press,
// answer); these open the dialog and answer its save dialog.
//
//   request-open             post command 302 to the main window (the selected row's key)
//                            and wait for the "Certificate request" dialog
//   request-save PATH [replace]  type PATH into the save dialog the request dialog opened,
//                            press Save (with replace: answer Yes to the question whether
//                            the file that is there should be replaced), and wait until it has closed
//   request-saved PATH request|self  the box that names the file written, owned by the
//                            dialog, reads PATH exactly (no escapes); press OK
//   request-expect-closed    the "Certificate request" dialog is gone
// Each check prints "ok - NAME" or "not ok - NAME: detail"; the exit code is
// the number of failed checks. -1 from runRequestCommand: not one of these.
#include <windows.h>

#include <string>

#include "e2e_support.h"

int runRequestCommand(int argc, wchar_t **argv);

namespace {

const wchar_t kTitle[] = L"Certificate request";

HWND requestDialog() { return programDialog(kTitle); }

int cmdOpen() {
    HWND main = mainWindow();
    report(main != nullptr, "request-open: window found");
    if (main == nullptr)
        return failedChecks;
    PostMessageW(main, WM_COMMAND, MAKEWPARAM(302, 0), 0);
    HWND dialog = nullptr;
    report(waitFor([&] { return (dialog = requestDialog()) != nullptr; }), "request-open: the dialog appears");
    return failedChecks;
}

// The file-name box of a file dialog: the edit inside combo box cmb13, or edt1.
HWND fileNameBox(HWND dialog) {
    HWND combo = GetDlgItem(dialog, 0x47C);
    if (combo != nullptr) {
        HWND edit = FindWindowExW(combo, nullptr, L"Edit", nullptr);
        return edit != nullptr ? edit : combo;
    }
    return GetDlgItem(dialog, 0x480);
}

int cmdSave(const std::wstring &path, bool replace) {
    HWND owner = nullptr;
    bool found = waitFor([&] { return (owner = requestDialog()) != nullptr; });
    report(found, "request-save: the request dialog is open");
    if (!found)
        return failedChecks;
    HWND save = nullptr;
    bool shown = waitFor([&] {
        save = programDialogOf(processOf(owner), [&](HWND dialog) { return GetWindow(dialog, GW_OWNER) == owner; });
        return save != nullptr;
    });
    report(shown, "request-save: the save dialog opens over it");
    if (!shown)
        return failedChecks;
    HWND box = fileNameBox(save);
    DWORD_PTR typed = 0;
    bool answered = box != nullptr &&
                    SendMessageTimeoutW(box, WM_SETTEXT, 0, (LPARAM)path.c_str(), SMTO_NORMAL, deadlineMs, &typed);
    report(answered, "request-save: the path is typed into it");
    if (!answered)
        return failedChecks;
    PostMessageW(save, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    if (replace) {
        // The save dialog asks before it lets a file be overwritten.
        HWND question = nullptr;
        bool asked = waitFor([&] {
            question = programDialogOf(processOf(owner), [&](HWND box) { return GetWindow(box, GW_OWNER) == save; });
            return question != nullptr;
        });
        report(asked, "request-save: the save dialog asks before replacing the file");
        if (asked)
            PostMessageW(question, WM_COMMAND, MAKEWPARAM(IDYES, BN_CLICKED), (LPARAM)GetDlgItem(question, IDYES));
    }
    report(waitFor([&] { return !IsWindow(save) || !IsWindowVisible(save); }), "request-save: the save dialog closes");
    return failedChecks;
}

int cmdSaved(const std::wstring &path, bool selfSigned) {
    std::wstring expected = (selfSigned ? L"The self-signed certificate was stored on the token and saved to:\r\n"
                                        : L"The certificate request was saved to:\r\n") +
                            path + L"\r\n";
    HWND main = mainWindow();
    DWORD pid = main != nullptr ? processOf(main) : 0;
    HWND box = nullptr;
    bool shown = main != nullptr && waitFor([&] {
        box = programDialogOf(pid, [&](HWND dialog) { return messageText(dialog) == expected; });
        return box != nullptr;
    });
    report(shown, "the box names the file written: " + narrow(path));
    if (!shown)
        return failedChecks;
    HWND owner = GetWindow(box, GW_OWNER);
    report(owner != nullptr && owner != main && windowText(owner) == kTitle, "the box is owned by the request dialog");
    report(windowText(box) == kTitle, "the box's caption", visible(windowText(box)));
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), (LPARAM)GetDlgItem(box, IDOK));
    report(waitFor([&] { return !IsWindow(box); }), "the box closes");
    return failedChecks;
}

int cmdExpectClosed() {
    report(waitFor([] { return requestDialog() == nullptr; }), "the certificate request dialog has closed");
    return failedChecks;
}

} // namespace

int runRequestCommand(int argc, wchar_t **argv) {
    std::wstring command = argv[1];
    if (command == L"request-open")
        return cmdOpen();
    if (command == L"request-save")
        // A path as it stands: a "\r" or "\n" in it begins a folder name, not an escape.
        return argc < 3 ? 100 : cmdSave(argv[2], argc > 3 && std::wstring(argv[3]) == L"replace");
    if (command == L"request-saved")
        return argc < 4 ? 100 : cmdSaved(argv[2], std::wstring(argv[3]) == L"self");
    if (command == L"request-expect-closed")
        return cmdExpectClosed();
    return -1;
}
