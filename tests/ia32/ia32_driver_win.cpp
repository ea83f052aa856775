// Drives the shipped 32-bit QuenvarTokenManager.exe from a native x86_64
// process while the program itself runs emulated. Only what crosses the
// process boundary through the window server is used: row and column counts,
// selection, enabled states, window texts, clicks. List-view cell texts would
// need the program's memory, which the emulator keeps at other addresses; the
// i686 test suites check those inside the emulated process.
// Each check prints "ok - NAME" or "not ok - NAME: detail"; the exit code is
// the number of failed checks.
//
//   start EXE ARGS                   start the program and wait until its window pumps messages
//   rows LIST COUNT                  wait until list view LIST (control id) has COUNT rows
//   selected LIST ROW                wait until ROW is the selected row of LIST
//   columns LIST WIDTH...            LIST has exactly these columns, with these widths
//   enabled ID 0|1                   wait until control ID has this enabled state
//   click ID                         press button ID as a user would
//   close CODE                       close the window and check the exit code
//   create-objects DLL SLOT LABEL... public data objects on the token, through the module DLL
// Reporting, waiting and finding the program, its texts and message boxes come
// from the end-to-end driver (e2e_support); its "answer" command reads and
// answers the program's message boxes. The deadline of every wait is
// QTM_IA32_DEADLINE_MS (default 180000): the emulated program is slow.
#include <windows.h>

#include <commctrl.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "e2e_support.h"
#include "pkcs11.h"

namespace {

HWND control(int id) {
    HWND window = mainWindow();
    return window ? GetDlgItem(window, id) : nullptr;
}

// A question to one of the program's windows. A hung program answers
// `unanswered`: the check then fails at its deadline instead of the driver
// (and the whole run) waiting for ever.
LRESULT ask(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT unanswered) {
    DWORD_PTR result = 0;
    if (SendMessageTimeoutW(window, message, wParam, lParam, SMTO_NORMAL, 5000, &result) == 0)
        return unanswered;
    return (LRESULT)result;
}

// Asked with a deadline: the emulated program may not answer (-1 then).
int answeredRowCount(HWND list) { return (int)ask(list, LVM_GETITEMCOUNT, 0, 0, -1); }

int cmdStart(int argc, wchar_t **argv) {
    if (argc < 4)
        return 100;
    PROCESS_INFORMATION process = {};
    // Wine's CreateProcess returns once the new process has initialised, which
    // is most of the start-up time under emulation: the clock starts before it.
    DWORD begin = GetTickCount();
    bool started = startProgram(argv[2], argv[3], L"", &process);
    report(started, "the program starts", L"CreateProcess failed");
    if (!started)
        return failedChecks;
    HWND window = nullptr;
    bool shown = waitFor([&] {
        window = mainWindowNow();
        return window != nullptr && processOf(window) == process.dwProcessId && pumping(window, 5000);
    });
    report(shown, "its main window appears and pumps messages", L"no answering window of class \"Window Class\"");
    if (shown)
        printf("# window %.1f s after the start\n", (GetTickCount() - begin) / 1000.0);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return failedChecks;
}

int cmdRows(int argc, wchar_t **argv) {
    if (argc < 4)
        return 100;
    int id = _wtoi(argv[2]), expected = _wtoi(argv[3]);
    HWND list = control(id);
    int seen = -1;
    bool ok = list != nullptr && waitFor([&] { return (seen = answeredRowCount(list)) == expected; });
    report(ok, "list " + std::to_string(id) + " has " + std::to_string(expected) + " rows",
           L"rows: " + std::to_wstring(seen));
    return failedChecks;
}

int cmdSelected(int argc, wchar_t **argv) {
    if (argc < 4)
        return 100;
    int id = _wtoi(argv[2]), row = _wtoi(argv[3]);
    HWND list = control(id);
    int seen = -2;
    bool ok = list != nullptr &&
              waitFor([&] { return (seen = (int)ask(list, LVM_GETNEXTITEM, (WPARAM)-1, LVNI_SELECTED, -2)) == row; });
    report(ok, "row " + std::to_string(row) + " of list " + std::to_string(id) + " is selected",
           L"selected: " + std::to_wstring(seen));
    return failedChecks;
}

int cmdColumns(int argc, wchar_t **argv) {
    if (argc < 3)
        return 100;
    int id = _wtoi(argv[2]);
    HWND list = control(id);
    report(list != nullptr, "list " + std::to_string(id) + " found");
    if (list == nullptr)
        return failedChecks;
    HWND header = (HWND)ask(list, LVM_GETHEADER, 0, 0, 0);
    int count = header ? (int)ask(header, HDM_GETITEMCOUNT, 0, 0, -1) : -1;
    int expected = argc - 3;
    report(count == expected, "list " + std::to_string(id) + " has " + std::to_string(expected) + " columns",
           L"columns: " + std::to_wstring(count));
    std::wstring widths;
    bool same = count == expected;
    for (int column = 0; column < count; ++column) {
        int width = (int)ask(list, LVM_GETCOLUMNWIDTH, (WPARAM)column, 0, -1);
        widths += (column ? L" " : L"") + std::to_wstring(width);
        same = same && width == _wtoi(argv[3 + column]);
    }
    report(same, "list " + std::to_string(id) + " column widths", widths);
    return failedChecks;
}

int cmdEnabled(int argc, wchar_t **argv) {
    if (argc < 4)
        return 100;
    int id = _wtoi(argv[2]);
    bool expected = _wtoi(argv[3]) != 0;
    HWND item = control(id);
    bool ok = item != nullptr && waitFor([&] { return (IsWindowEnabled(item) != FALSE) == expected; });
    report(ok, "control " + std::to_string(id) + (expected ? " enabled" : " disabled"));
    return failedChecks;
}

int cmdClick(int argc, wchar_t **argv) {
    if (argc < 3)
        return 100;
    int id = _wtoi(argv[2]);
    HWND button = control(id);
    bool usable = button != nullptr && IsWindowEnabled(button) && IsWindowVisible(button);
    report(usable, "button " + std::to_string(id) + " can be pressed");
    // Posted: the command may open a modal box, which a sent click would wait for.
    if (usable)
        PostMessageW(button, BM_CLICK, 0, 0);
    return failedChecks;
}

// Fills the token through the x86_64 build of the module: the store on disk is
// the same one the program's 32-bit module reads.
int cmdCreateObjects(int argc, wchar_t **argv) {
    if (argc < 5)
        return 100;
    CK_SLOT_ID slot = (CK_SLOT_ID)_wtoi(argv[3]);
    HMODULE module = LoadLibraryW(argv[2]);
    CK_C_GetFunctionList getList =
        module ? (CK_C_GetFunctionList)(void *)GetProcAddress(module, "C_GetFunctionList") : nullptr;
    CK_FUNCTION_LIST *f = nullptr;
    bool loaded = getList != nullptr && getList(&f) == CKR_OK && f != nullptr && f->C_Initialize(nullptr) == CKR_OK;
    report(loaded, "module for filling the token loads");
    if (!loaded)
        return failedChecks;
    CK_SESSION_HANDLE session = 0;
    CK_RV rv = f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
    report(rv == CKR_OK, "session on slot " + std::to_string(slot), L"rv " + std::to_wstring(rv));
    for (int i = 4; rv == CKR_OK && i < argc; ++i) {
        std::string label = narrow(argv[i]);
        CK_OBJECT_CLASS objectClass = CKO_DATA;
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        CK_ATTRIBUTE attrs[] = {
            {CKA_CLASS, &objectClass, sizeof objectClass},
            {CKA_TOKEN, &yes, sizeof yes},
            {CKA_PRIVATE, &no, sizeof no},
            {CKA_LABEL, &label[0], (CK_ULONG)label.size()},
        };
        CK_OBJECT_HANDLE handle = 0;
        CK_RV created = f->C_CreateObject(session, attrs, sizeof attrs / sizeof attrs[0], &handle);
        report(created == CKR_OK, "data object " + label + " created", L"rv " + std::to_wstring(created));
    }
    f->C_Finalize(nullptr);
    return failedChecks;
}

} // namespace

int wmain(int argc, wchar_t **argv) {
    announceDriverStart();
    if (argc < 2)
        return 100;
    deadlineMs = 180000;
    deadlineFromEnvironment("QTM_IA32_DEADLINE_MS");
    std::wstring command = argv[1];
    if (command == L"start")
        return cmdStart(argc, argv);
    if (command == L"rows")
        return cmdRows(argc, argv);
    if (command == L"selected")
        return cmdSelected(argc, argv);
    if (command == L"columns")
        return cmdColumns(argc, argv);
    if (command == L"enabled")
        return cmdEnabled(argc, argv);
    if (command == L"click")
        return cmdClick(argc, argv);
    if (command == L"close")
        return cmdClose(argc, argv);
    if (command == L"create-objects")
        return cmdCreateObjects(argc, argv);
    fprintf(stderr, "unknown command\n");
    return 100;
}
