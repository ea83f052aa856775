// Drives modal dialogs through two per-thread hooks. The CBT hook sees each
// dialog become active and posts a step (a thread message); the GETMESSAGE hook
// takes the step out of the dialog's own modal loop and runs one round. The
// button press itself is posted, so that whatever it opens runs in the modal
// loop rather than inside the hook (hooks do not run re-entrantly), and the
// next step is queued behind it: a round never starts before the last press
// has been handled.
#include <map>

#include "harness.h"

namespace {
const UINT kDriverStep = WM_APP + 0x3A1;

struct DriverState {
    HHOOK cbtHook = nullptr;
    HHOOK messageHook = nullptr;
    std::vector<DialogRound> rounds;
    size_t next = 0;
    std::map<HWND, bool> stepPending;
    DialogDriverReport report{};
};
thread_local DriverState *driver = nullptr;

bool isDialog(HWND window) {
    wchar_t className[16];
    return GetClassNameW(window, className, 16) > 0 && wcscmp(className, L"#32770") == 0;
}

void postStep(HWND dialog) {
    bool &pending = driver->stepPending[dialog];
    if (pending)
        return;
    pending = true;
    PostThreadMessageW(GetCurrentThreadId(), kDriverStep, (WPARAM)dialog, 0);
}

void runStep(HWND dialog) {
    driver->stepPending[dialog] = false;
    // Closed already, or covered by a dialog it opened (that one is driven
    // first; this one gets a step again when it is active once more).
    if (!IsWindow(dialog) || !IsWindowEnabled(dialog))
        return;
    if (driver->next >= driver->rounds.size()) {
        driver->report.ranOut = true;
        PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        return;
    }
    const DialogRound &round = driver->rounds[driver->next++];
    ++driver->report.roundsRun;
    if (round.inspect)
        round.inspect(dialog);
    for (const auto &field : round.fields)
        SetDlgItemTextW(dialog, field.first, field.second.c_str());
    for (const auto &check : round.checks)
        CheckDlgButton(dialog, check.first, check.second ? BST_CHECKED : BST_UNCHECKED);
    HWND button = GetDlgItem(dialog, round.button);
    if (button != nullptr && !IsWindowEnabled(button)) {
        driver->report.disabledPresses.push_back(round.button);
    } else {
        PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(round.button, BN_CLICKED), (LPARAM)button);
    }
    postStep(dialog);
}

LRESULT CALLBACK cbtProc(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HCBT_ACTIVATE && driver != nullptr) {
        HWND window = (HWND)wParam;
        if (isDialog(window)) {
            if (driver->stepPending.find(window) == driver->stepPending.end()) {
                wchar_t title[256];
                GetWindowTextW(window, title, 256);
                driver->report.titles.push_back(title);
            }
            postStep(window);
        }
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

LRESULT CALLBACK messageProc(int code, WPARAM wParam, LPARAM lParam) {
    MSG *message = (MSG *)lParam;
    if (code == HC_ACTION && wParam == PM_REMOVE && driver != nullptr && message->hwnd == nullptr &&
        message->message == kDriverStep) {
        HWND dialog = (HWND)message->wParam;
        message->message = WM_NULL;
        runStep(dialog);
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}
} // namespace

void startDialogDriver(const std::vector<DialogRound> &rounds) {
    if (driver != nullptr)
        stopDialogDriver();
    driver = new DriverState();
    driver->rounds = rounds;
    DWORD thread = GetCurrentThreadId();
    driver->cbtHook = SetWindowsHookExW(WH_CBT, cbtProc, nullptr, thread);
    driver->messageHook = SetWindowsHookExW(WH_GETMESSAGE, messageProc, nullptr, thread);
}

DialogDriverReport stopDialogDriver() {
    DialogDriverReport report{};
    if (driver == nullptr)
        return report;
    UnhookWindowsHookEx(driver->cbtHook);
    UnhookWindowsHookEx(driver->messageHook);
    report = driver->report;
    delete driver;
    driver = nullptr;
    // Steps still queued would otherwise reach a later message loop.
    MSG message;
    while (PeekMessageW(&message, (HWND)-1, kDriverStep, kDriverStep, PM_REMOVE)) {
    }
    return report;
}
