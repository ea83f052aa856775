// Driver commands for "Generate key pair..." in the real program (run by
// tests/enrol/run_enrol_e2e.sh). The command is given the way the context menu
// gives it: WM_COMMAND 301 posted to the main window.
//
//   keygen-open                        command 301; wait for the "Generate key pair" dialog (left open)
//   keygen-expect-types TYPE,TYPE,...  the dialog offers exactly these key types, in this order
//   keygen-choose TYPE LABEL           pick TYPE in the open dialog and type LABEL ("-": keep the default)
//   keygen-expect-label TEXT           the dialog's label field reads TEXT ("today:TYPE": TYPE and today's date)
//   generate TYPE LABEL [probe]        open, choose, OK, then wait until the generation is over and the
//                                      object list shows two rows labelled LABEL; with probe, the main
//                                      window is asked every few ms while the generation runs: it must
//                                      answer throughout (no answer taking a quarter of the generation's
//                                      time, which a generation that held the UI thread would); the
//                                      longest answer is printed beside the 50 ms goal and the idle
//                                      window's longest answer (the machine's noise floor), measured the
//                                      same way just before; with probe too, the progress window over
//                                      the main one reads "The token is making the key pair: N s", its
//                                      seconds count up and its bar moves while the main window stays
//                                      enabled, and it is gone when the pair is listed
//   generate-refused TYPE LABEL TEXT   open, choose, OK; the program's box (owned by the main window) reads TEXT
//                                      (caption "Generate key pair"); OK pressed; no row labelled LABEL
//   keygen-wait-idle                   wait until the program's controls are given back after a worker
//   keygen-expect-rows LABEL N         the object list has N rows labelled LABEL
//   menu-items EXPECTED                open the object list's context menu from the keyboard (WM_CONTEXTMENU,
//                                      lParam -1), print its items with their state, check them against
//                                      EXPECTED ("Text=on|off;..."), close it. Where the items cannot be
//                                      read from this process (Wine), the first one is chosen with Down
//                                      and Enter instead: on, it opens the dialog (cancelled); off, nothing
// TEXT takes \r and \n escapes. Each check prints "ok - NAME" or "not ok - NAME: detail".
#include <windows.h>

#include <commctrl.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "e2e_support.h"

// -1 from runKeygenCommand: not one of these commands.
int runKeygenCommand(int argc, wchar_t **argv);

namespace {

const wchar_t kCaption[] = L"Generate key pair";
const int kCommand = 301, kTypeCombo = 3000, kLabelField = 3001, kSlotList = 110, kObjectList = 130,
          kLabelColumn = 4;

HWND keygenDialog() { return programDialog(kCaption); }

HWND waitKeygenDialog() {
    HWND dialog = nullptr;
    waitFor([&] { return (dialog = keygenDialog()) != nullptr; });
    return dialog;
}

std::wstring todayLabel(const std::wstring &type) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    wchar_t text[80];
    _snwprintf(text, 80, L"%ls %04d-%02d-%02d", type.c_str(), now.wYear, now.wMonth, now.wDay);
    text[79] = 0;
    return text;
}

// The combo box's item texts (its messages carry strings across processes).
std::vector<std::wstring> offeredTypes(HWND dialog) {
    std::vector<std::wstring> types;
    HWND combo = GetDlgItem(dialog, kTypeCombo);
    int count = (int)SendMessageW(combo, CB_GETCOUNT, 0, 0);
    for (int i = 0; i < count; ++i) {
        wchar_t text[64] = {0};
        if (SendMessageW(combo, CB_GETLBTEXTLEN, (WPARAM)i, 0) < 63)
            SendMessageW(combo, CB_GETLBTEXT, (WPARAM)i, (LPARAM)text);
        types.push_back(text);
    }
    return types;
}

std::wstring joined(const std::vector<std::wstring> &items, const wchar_t *separator) {
    std::wstring text;
    for (const std::wstring &item : items)
        text += (text.empty() ? L"" : separator) + item;
    return text;
}

int cmdOpen() {
    HWND main = mainWindow();
    report(main != nullptr, "main window found");
    if (main == nullptr)
        return failedChecks;
    // Posted: the program runs its modal dialog while the driver goes on.
    PostMessageW(main, WM_COMMAND, MAKEWPARAM(kCommand, 0), 0);
    report(waitKeygenDialog() != nullptr, "the \"Generate key pair\" dialog opens");
    return failedChecks;
}

int cmdExpectTypes(const std::wstring &expected) {
    HWND dialog = waitKeygenDialog();
    std::wstring seen = dialog != nullptr ? joined(offeredTypes(dialog), L",") : L"<no dialog>";
    report(seen == expected, "the dialog offers " + narrow(expected), L"saw " + visible(seen));
    return failedChecks;
}

bool choose(HWND dialog, const std::wstring &type, const std::wstring &label) {
    HWND combo = GetDlgItem(dialog, kTypeCombo);
    LRESULT item = SendMessageW(combo, CB_FINDSTRINGEXACT, (WPARAM)-1, (LPARAM)type.c_str());
    report(item != CB_ERR, "the dialog offers " + narrow(type),
           L"offered: " + visible(joined(offeredTypes(dialog), L",")));
    if (item == CB_ERR)
        return false;
    SendMessageW(combo, CB_SETCURSEL, (WPARAM)item, 0);
    // What a user's pick sends: the dialog follows it with the default label.
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(kTypeCombo, CBN_SELCHANGE), (LPARAM)combo);
    if (label != L"-")
        SendMessageW(GetDlgItem(dialog, kLabelField), WM_SETTEXT, 0, (LPARAM)label.c_str());
    return true;
}

int cmdChoose(const std::wstring &type, const std::wstring &label) {
    HWND dialog = waitKeygenDialog();
    report(dialog != nullptr, "the \"Generate key pair\" dialog is open");
    if (dialog != nullptr)
        choose(dialog, type, label);
    return failedChecks;
}

int cmdExpectLabel(const std::wstring &expected) {
    std::wstring want = expected.compare(0, 6, L"today:") == 0 ? todayLabel(expected.substr(6)) : expected;
    HWND dialog = waitKeygenDialog();
    std::wstring seen = dialog != nullptr ? windowText(GetDlgItem(dialog, kLabelField)) : L"<no dialog>";
    report(seen == want, "the label field reads " + narrow(want), L"saw " + visible(seen));
    return failedChecks;
}

int rowsLabelled(HWND list, const std::wstring &label) {
    int count = (int)SendMessageW(list, LVM_GETITEMCOUNT, 0, 0), found = 0;
    for (int row = 0; row < count; ++row)
        found += cellText(list, row, kLabelColumn) == label ? 1 : 0;
    return found;
}

// The program gives its controls back when a worker ends: the slot list
// comes back last but one, and the Display objects button with it.
bool idle(HWND main) {
    HWND slots = GetDlgItem(main, kSlotList), display = GetDlgItem(main, 104);
    return slots != nullptr && IsWindowEnabled(slots) && display != nullptr && IsWindowEnabled(display);
}

// Opens the dialog, chooses, presses OK and waits for the dialog to close.
bool submit(const std::wstring &type, const std::wstring &label) {
    if (cmdOpen() != 0)
        return false;
    HWND dialog = waitKeygenDialog();
    if (dialog == nullptr || !choose(dialog, type, label))
        return false;
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), (LPARAM)GetDlgItem(dialog, IDOK));
    bool closed = waitFor([&] { return !IsWindow(dialog); });
    report(closed, "the dialog closes on OK");
    return closed;
}

// One answer of the window to a message sent from here, in milliseconds.
DWORD answerMs(HWND window) {
    LARGE_INTEGER frequency, before, after;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&before);
    DWORD_PTR result = 0;
    SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_NORMAL, 5000, &result);
    QueryPerformanceCounter(&after);
    return (DWORD)((after.QuadPart - before.QuadPart) * 1000 / frequency.QuadPart);
}

// The progress window of the program's process shown while a pair is made.
HWND progressWindow(DWORD pid) { return visibleWindowOfClass(pid, L"QuenvarKeyGenProgress"); }

// What the probe saw of the progress window.
struct ProgressSeen {
    bool shown = false, textsRight = true, mainEnabled = true;
    int firstSeconds = -1, lastSeconds = -1;
    int firstPosition = -1, positions = 0; // how many times the bar stood elsewhere than first seen
    std::wstring wrongText;
};

void lookAtProgress(HWND main, ProgressSeen *seen) {
    HWND window = progressWindow(processOf(main));
    if (window == nullptr)
        return;
    seen->shown = true;
    seen->mainEnabled = seen->mainEnabled && IsWindowEnabled(main);
    std::wstring text = windowText(GetDlgItem(window, 3010));
    static const std::wstring prefix = L"The token is making the key pair: ";
    unsigned long seconds = text.compare(0, prefix.size(), prefix) == 0
                                ? wcstoul(text.c_str() + prefix.size(), nullptr, 10)
                                : 0;
    bool right = text == prefix + std::to_wstring(seconds) + L" s";
    if (!right) {
        seen->textsRight = false;
        seen->wrongText = text;
        return;
    }
    if (seen->firstSeconds < 0)
        seen->firstSeconds = (int)seconds;
    seen->lastSeconds = (int)seconds;
    int position = (int)SendMessageW(GetDlgItem(window, 3011), PBM_GETPOS, 0, 0);
    if (seen->firstPosition < 0)
        seen->firstPosition = position;
    else if (position != seen->firstPosition)
        ++seen->positions;
}

int cmdGenerate(const std::wstring &type, const std::wstring &label, bool probe) {
    std::string name = "generate " + narrow(type) + " \"" + narrow(label) + "\"";
    DWORD idleLongest = 0;
    if (probe) {
        HWND main = mainWindow();
        DWORD start = GetTickCount();
        while (main != nullptr && GetTickCount() - start < 2000) {
            DWORD ms = answerMs(main);
            idleLongest = ms > idleLongest ? ms : idleLongest;
            Sleep(10);
        }
    }
    if (!submit(type, label))
        return failedChecks;
    HWND main = mainWindow();
    HWND list = GetDlgItem(main, kObjectList);
    // A generation may take minutes on a slow machine: the wait is long.
    DWORD limit = deadlineMs * 10;
    DWORD longest = 0, started = GetTickCount();
    int probes = 0;
    ProgressSeen progress;
    bool done = waitFor(
        [&] {
            if (probe && !idle(main)) {
                lookAtProgress(main, &progress);
                DWORD ms = answerMs(main);
                ++probes;
                if (ms > longest)
                    longest = ms;
            }
            return idle(main) && rowsLabelled(list, label) == 2;
        },
        limit, probe ? 10 : 50);
    report(done, name + ": two rows with the label once the generation is over",
           L"rows with the label: " + std::to_wstring(rowsLabelled(list, label)));
    if (probe) {
        DWORD took = GetTickCount() - started;
        printf("# RSA generation took %lu ms; idle window: longest answer %lu ms; during the generation %d answers, "
               "the longest after %lu ms (%s the 50 ms goal)\n",
               (unsigned long)took, (unsigned long)idleLongest, probes, (unsigned long)longest,
               longest <= 50 ? "within" : "over");
        report(probes > 5, name + ": the window was asked while the key was made",
               L"only " + std::to_wstring(probes) + L" answers");
        report(longest * 4 < took, name + ": the window answered throughout the generation",
               L"one answer took " + std::to_wstring(longest) + L" ms of " + std::to_wstring(took) + L" ms");
        report(progress.shown, name + ": a progress window is shown while the token works");
        report(progress.textsRight, name + ": it reads \"The token is making the key pair: N s\"",
               L"saw " + visible(progress.wrongText));
        report(progress.positions > 0, name + ": its bar moves");
        // The seconds are checked when the generation lasted long enough to count.
        if (took > 2500)
            report(progress.lastSeconds > progress.firstSeconds, name + ": its seconds count up",
                   std::to_wstring(progress.firstSeconds) + L" to " + std::to_wstring(progress.lastSeconds));
        report(progress.mainEnabled, name + ": the main window stays enabled beside it");
        report(progressWindow(processOf(main)) == nullptr, name + ": it is gone once the pair is listed");
    }
    return failedChecks;
}

int cmdGenerateRefused(const std::wstring &type, const std::wstring &label, const std::wstring &text) {
    std::string name = "refused " + narrow(type);
    if (!submit(type, label))
        return failedChecks;
    HWND main = mainWindow();
    HWND box = nullptr;
    bool shown = waitFor([&] {
        box = programDialogOf(processOf(main), [](HWND dialog) { return windowText(dialog) == kCaption; });
        return box != nullptr;
    });
    std::wstring seen = box != nullptr ? messageText(box) : L"";
    report(shown && seen == text, name + ": the box reads " + narrow(text), L"saw " + visible(seen));
    if (box != nullptr) {
        report(ownedByProgramWindow(box, main), name + ": the box is owned by the main window");
        PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), (LPARAM)GetDlgItem(box, IDOK));
        waitFor([&] { return !IsWindow(box); });
    }
    HWND list = GetDlgItem(main, kObjectList);
    bool over = waitFor([&] { return idle(main); });
    report(over, name + ": the controls are given back");
    report(rowsLabelled(list, label) == 0, name + ": no row with the label");
    return failedChecks;
}

int cmdWaitIdle() {
    HWND main = mainWindow();
    report(main != nullptr && waitFor([&] { return idle(main); }), "the program's controls are given back");
    return failedChecks;
}

int cmdExpectRows(const std::wstring &label, int expected) {
    HWND main = mainWindow();
    HWND list = main != nullptr ? GetDlgItem(main, kObjectList) : nullptr;
    int seen = -1;
    bool ok = list != nullptr && waitFor([&] { return (seen = rowsLabelled(list, label)) == expected; });
    report(ok, std::to_string(expected) + " rows labelled " + narrow(label), L"saw " + std::to_wstring(seen));
    return failedChecks;
}

// EnumThreadWindows' callback: keeps the first visible popup menu window.
BOOL CALLBACK keepMenuWindow(HWND window, LPARAM parameter) {
    wchar_t name[16];
    if (IsWindowVisible(window) && GetClassNameW(window, name, 16) > 0 && wcscmp(name, L"#32768") == 0) {
        *(HWND *)parameter = window;
        return FALSE;
    }
    return TRUE;
}

// The popup menu window (class #32768) of the program's thread, or null.
HWND programMenu(DWORD thread) {
    HWND found = nullptr;
    EnumThreadWindows(thread, keepMenuWindow, (LPARAM)&found);
    if (found != nullptr)
        return found;
    // Wine may own the popup by the desktop's thread: any visible menu window
    // of the program's process.
    HWND window = nullptr;
    while ((window = FindWindowExW(nullptr, window, L"#32768", nullptr)) != nullptr)
        if (IsWindowVisible(window)) {
            DWORD pid = 0;
            GetWindowThreadProcessId(window, &pid);
            if (pid == processOf(mainWindowNow()))
                return window;
        }
    return nullptr;
}

int cmdMenuItems(const std::wstring &expected) {
    HWND main = mainWindow();
    HWND list = main != nullptr ? GetDlgItem(main, kObjectList) : nullptr;
    report(list != nullptr, "object list found");
    if (list == nullptr)
        return failedChecks;
    DWORD thread = GetWindowThreadProcessId(main, nullptr);
    PostMessageW(main, WM_CONTEXTMENU, (WPARAM)list, (LPARAM)-1);
    HWND popup = nullptr;
    bool open = waitFor([&] { return (popup = programMenu(thread)) != nullptr; });
    report(open, "the context menu opens");
    if (!open)
        return failedChecks;
    HMENU menu = (HMENU)SendMessageW(popup, MN_GETHMENU, 0, 0);
    std::vector<std::wstring> items;
    int count = menu != nullptr ? GetMenuItemCount(menu) : -1;
    for (int i = 0; i < count; ++i) {
        wchar_t text[80] = {0};
        MENUITEMINFOW info = {};
        info.cbSize = sizeof info;
        info.fMask = MIIM_STATE | MIIM_FTYPE | MIIM_STRING;
        info.dwTypeData = text;
        info.cch = 79;
        if (!GetMenuItemInfoW(menu, (UINT)i, TRUE, &info) || (info.fType & MFT_SEPARATOR))
            continue;
        items.push_back(std::wstring(text) + ((info.fState & MFS_GRAYED) ? L"=off" : L"=on"));
    }
    if (count > 0) {
        std::wstring seen = joined(items, L";");
        printf("# menu: %s\n", narrow(seen).c_str());
        report(seen == expected, "the menu reads " + narrow(expected), L"saw " + visible(seen));
        // Closed as Escape closes it: nothing is chosen.
        PostMessageW(popup, WM_KEYDOWN, VK_ESCAPE, 0);
    } else {
        // Wine keeps a menu's items in the process that made it: another
        // process cannot read them. The first item (Generate key pair...) is
        // then chosen from the keyboard as a user would: Down, Enter. An
        // enabled item closes the menu and opens the dialog; a greyed one
        // leaves the menu open and opens nothing.
        std::wstring first = expected.substr(0, expected.find(L';'));
        bool wantOn = first.size() > 3 && first.compare(first.size() - 3, 3, L"=on") == 0;
        printf("# menu: its items cannot be read from another process here; the first is chosen from the keyboard\n");
        PostMessageW(popup, WM_KEYDOWN, VK_DOWN, 0);
        PostMessageW(popup, WM_KEYDOWN, VK_RETURN, 0);
        HWND dialog = nullptr;
        bool opened = waitFor([&] { return (dialog = keygenDialog()) != nullptr; }, wantOn ? deadlineMs : 1500);
        report(opened == wantOn, "menu item " + narrow(first) + ": chosen from the keyboard, " +
                                     (wantOn ? "it opens the dialog" : "it opens nothing"),
               opened ? L"the dialog opened" : L"no dialog");
        if (opened) {
            PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), (LPARAM)GetDlgItem(dialog, IDCANCEL));
            waitFor([&] { return !IsWindow(dialog); });
        } else if (programMenu(thread) != nullptr) {
            PostMessageW(popup, WM_KEYDOWN, VK_ESCAPE, 0);
        }
    }
    if (!waitFor([&] { return programMenu(thread) == nullptr; }, 2000))
        PostMessageW(main, WM_CANCELMODE, 0, 0);
    report(waitFor([&] { return programMenu(thread) == nullptr; }), "the context menu closes");
    return failedChecks;
}

} // namespace

int runKeygenCommand(int argc, wchar_t **argv) {
    if (argc < 2)
        return -1;
    std::wstring c = argv[1];
    auto arg = [&](int i) { return i < argc ? unescape(argv[i]) : std::wstring(); };
    if (c == L"keygen-open")
        return cmdOpen();
    if (c == L"keygen-expect-types")
        return cmdExpectTypes(arg(2));
    if (c == L"keygen-choose")
        return cmdChoose(arg(2), arg(3));
    if (c == L"keygen-expect-label")
        return cmdExpectLabel(arg(2));
    if (c == L"generate")
        return cmdGenerate(arg(2), arg(3), arg(4) == L"probe");
    if (c == L"generate-refused")
        return cmdGenerateRefused(arg(2), arg(3), arg(4));
    if (c == L"keygen-wait-idle")
        return cmdWaitIdle();
    if (c == L"keygen-expect-rows")
        return cmdExpectRows(arg(2), argc > 3 ? _wtoi(argv[3]) : 0);
    if (c == L"menu-items")
        return cmdMenuItems(arg(2));
    return -1;
}
