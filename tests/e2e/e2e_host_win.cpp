// Driver commands for the module host's end-to-end suite (run_host_e2e.sh):
// a token filled with many objects at test time, and a command that reaches
// the window while "Display objects" is still filling the list.
//
//   fill-objects MODULE PIN COUNT LABEL
//        COUNT public data objects labelled LABEL made on the first token of
//        MODULE (a DLL name found on the search path, or a path), logged in
//        with PIN, in one session: one process instead of one pkcs11-tool per object
//   command-during-listing ID TYPE COUNT
//        press "Display objects"; as soon as the list shows some but not all
//        of its COUNT rows, a row whose Type reads TYPE among them, select
//        that row and post the command ID (107 "Export certificate", enabled
//        by a certificate row while the list fills); what the command then
//        shows is answered by the commands that follow
// Each check prints "ok - NAME" or "not ok - NAME: detail"; -1 from
// runHostCommand: not one of these commands.
#include <windows.h>

#include <commctrl.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "e2e_support.h"
#include "pkcs11.h"

int runHostCommand(int argc, wchar_t **argv);

namespace {

enum { BUTTON_DISPLAY_OBJECTS = 104, OBJECT_LIST = 130 };

int cmdFillObjects(const std::wstring &module, const std::string &pin, int count, const std::string &label) {
    std::string name = "fill-objects: " + std::to_string(count) + " data objects \"" + label + "\"";
    HMODULE library = LoadLibraryW(module.c_str());
    CK_C_GetFunctionList getList =
        library != nullptr ? (CK_C_GetFunctionList)(void *)GetProcAddress(library, "C_GetFunctionList") : nullptr;
    CK_FUNCTION_LIST *p11 = nullptr;
    if (getList == nullptr || getList(&p11) != CKR_OK || p11 == nullptr) {
        report(false, name, L"the module cannot be loaded: " + module);
        return failedChecks;
    }
    CK_RV rv = p11->C_Initialize(nullptr);
    CK_SLOT_ID slots[16];
    CK_ULONG slotCount = 16;
    if (rv == CKR_OK)
        rv = p11->C_GetSlotList(CK_TRUE, slots, &slotCount);
    if (rv == CKR_OK && slotCount == 0)
        rv = CKR_TOKEN_NOT_PRESENT;
    CK_SESSION_HANDLE session = 0;
    if (rv == CKR_OK)
        rv = p11->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
    if (rv == CKR_OK)
        rv = p11->C_Login(session, CKU_USER, (CK_UTF8CHAR *)pin.data(), (CK_ULONG)pin.size());
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    const char value[] = "data";
    CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                                 {CKA_TOKEN, &yes, sizeof yes},
                                 {CKA_PRIVATE, &no, sizeof no},
                                 {CKA_LABEL, (void *)label.data(), (CK_ULONG)label.size()},
                                 {CKA_VALUE, (void *)value, (CK_ULONG)strlen(value)}};
    int made = 0;
    DWORD started = GetTickCount();
    while (rv == CKR_OK && made < count) {
        CK_OBJECT_HANDLE object = 0;
        rv = p11->C_CreateObject(session, attributes, sizeof attributes / sizeof attributes[0], &object);
        if (rv == CKR_OK)
            ++made;
    }
    printf("# %d objects made in %lu ms\n", made, (unsigned long)(GetTickCount() - started));
    if (session != 0)
        p11->C_CloseSession(session);
    p11->C_Finalize(nullptr);
    wchar_t detail[64];
    _snwprintf(detail, 64, L"made %d, then 0x%lX", made, (unsigned long)rv);
    detail[63] = 0;
    report(rv == CKR_OK && made == count, name, detail);
    return failedChecks;
}

// The first row of the list whose Type column reads TYPE, among the first
// `shown` rows; -1 when there is none (yet).
int rowOfType(HWND list, const std::wstring &type, int shown) {
    for (int r = 0; r < shown; ++r)
        if (cellText(list, r, 1) == type)
            return r;
    return -1;
}

int cmdCommandDuringListing(int command, const std::wstring &type, int count) {
    std::string name = "command " + std::to_string(command) + " on a " + narrow(type) + " row during a listing of " +
                       std::to_string(count);
    HWND main = mainWindow();
    HWND list = main != nullptr ? GetDlgItem(main, OBJECT_LIST) : nullptr;
    HWND display = main != nullptr ? GetDlgItem(main, BUTTON_DISPLAY_OBJECTS) : nullptr;
    bool enabled = display != nullptr && waitFor([&] { return IsWindowEnabled(display) != FALSE; });
    report(list != nullptr && enabled, name + ": the list is there and \"Display objects\" enabled");
    if (list == nullptr || !enabled)
        return failedChecks;
    PostMessageW(main, WM_COMMAND, MAKEWPARAM(BUTTON_DISPLAY_OBJECTS, BN_CLICKED), (LPARAM)display);
    // Some rows but not all, the row of TYPE among them: the listing has
    // begun (the list was emptied first) and is not over. Asked every
    // millisecond: the rows come in batches a few tens of milliseconds apart.
    int seen = 0, row = -1;
    bool during = waitFor(
        [&] {
            seen = rowCount(list);
            if (seen <= 0 || seen >= count)
                return false;
            row = rowOfType(list, type, seen);
            return row >= 0;
        },
        deadlineMs, 1);
    report(during, name + ": the row was there while the list was filling", L"rows seen: " + std::to_wstring(seen));
    if (!during)
        return failedChecks;
    LVITEMW item = {};
    item.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    item.state = LVIS_SELECTED | LVIS_FOCUSED;
    // LVM_SETITEMSTATE needs its LVITEMW in the program's memory.
    HANDLE process = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, processOf(main));
    void *remote = process != nullptr ? VirtualAllocEx(process, nullptr, sizeof item, MEM_COMMIT, PAGE_READWRITE)
                                      : nullptr;
    SIZE_T done = 0;
    bool selected = remote != nullptr && WriteProcessMemory(process, remote, &item, sizeof item, &done) &&
                    SendMessageW(list, LVM_SETITEMSTATE, (WPARAM)row, (LPARAM)remote) != FALSE;
    int before = rowCount(list);
    PostMessageW(main, WM_COMMAND, MAKEWPARAM(command, BN_CLICKED), 0);
    if (remote != nullptr)
        VirtualFreeEx(process, remote, 0, MEM_RELEASE);
    if (process != nullptr)
        CloseHandle(process);
    report(selected, name + ": row " + std::to_string(row) + " selected");
    report(before < count, name + ": the command was given with " + std::to_string(before) + " of " +
                               std::to_string(count) + " rows listed");
    return failedChecks;
}

std::string utf8(const std::wstring &text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1)
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, &out[0], n, nullptr, nullptr);
    return out;
}

} // namespace

int runHostCommand(int argc, wchar_t **argv) {
    std::wstring c = argv[1];
    auto arg = [&](int i) { return i < argc ? unescape(argv[i]) : std::wstring(); };
    if (c == L"fill-objects")
        return argc < 6 ? 100 : cmdFillObjects(arg(2), utf8(arg(3)), _wtoi(argv[4]), utf8(arg(5)));
    if (c == L"command-during-listing")
        return argc < 5 ? 100 : cmdCommandDuringListing(_wtoi(argv[2]), arg(3), _wtoi(argv[4]));
    return -1;
}
