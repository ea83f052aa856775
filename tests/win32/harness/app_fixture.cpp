/*
 * Each test starts from cleared seam records, a forgotten quit code, reset AppState and a new
 * store folder. makeStore fills that store through softtoken-ctl; loadModule points the module at
 * it and swaps AppState.functionList for the wrapping list while keeping the real one; startWindow
 * then creates the main window. TearDown undoes this in reverse order: workers, window, window
 * thread, then the slot watcher. The watcher gets its stop request before C_Finalize on the real
 * list so that its blocked wait returns. The static readers query list views and buttons through
 * window messages.
 */
#include "app_fixture.h"

#include <commctrl.h>

#include <cstdio>

#include "slot_watcher.h"
#include "startup.h"
#include "token_module.h"
#include "window_thread.h"

void AppTest::SetUp() {
    clearSeamRecords();
    forgetQuit();
    resetAppState();
    store = makeStoreFolder();
}

void AppTest::TearDown() {
    // A worker a test left running ends first, as when the window closes.
    waitForWorkers(mainWindow);
    // The test may already have destroyed the window.
    if (mainWindow != nullptr && IsWindow(mainWindow))
        DestroyWindow(mainWindow);
    mainWindow = nullptr;
    endWindowThread();
    if (moduleLoaded) {
        requestSlotWatcherStop();
        // Goes to the real list, so no injected fault or override set by the test can intercept
        // it.
        realList->C_Finalize(nullptr);
        bool stopped = false;
        // Polls the watcher with a zero wait while dispatching messages, for up to 15 s.
        pumpUntil([&] { return stopped = waitSlotWatcherStopped(0); }, 15000);
        EXPECT_TRUE(stopped) << "the slot watcher did not end";
        moduleLoaded = false;
    }
    UnregisterClassW(L"Window Class", GetModuleHandleW(nullptr));
    // A zero timeout dispatches only what is queued now, including any WM_QUIT, whose code
    // forgetQuit then clears.
    pumpUntil([] { return false; }, 0);
    forgetQuit();
    clearFaults();
    resetAppState();
    removeStoreFolders();
}

void AppTest::ctl(const std::wstring &arguments) {
    std::string output;
    int code = runSoftTokenCtl(store, arguments, &output);
    char hex[16];
    // "0x%08X" needs 11 characters with its NUL, so 16 fits; exit code -1 prints as 0xFFFFFFFF.
    snprintf(hex, sizeof hex, "0x%08X", (unsigned)code);
    // Each wchar_t is narrowed to a char, which keeps ASCII arguments readable.
    ASSERT_EQ(code, 0) << "softtoken-ctl " << std::string(arguments.begin(), arguments.end()) << " ended with " << hex
                       << ": " << output;
}

void AppTest::makeStore(int slots, const std::vector<int> &tokens) {
    ctl(L"init --pin-cost 1000 --slots " + std::to_wstring(slots));
    for (int slot : tokens)
        ctl(L"insert " + std::to_wstring(slot));
}

void AppTest::loadModule(bool adminMode) {
    AppState.adminMode = adminMode ? 1 : 0;
    prepareWindowing(GetModuleHandleW(nullptr));
    setStoreEnvironment(store);
    int loaded = loadTokenModule();
    ASSERT_EQ(loaded, 0) << "Quenvar11.dll did not load";
    moduleLoaded = true;
    realList = AppState.functionList;
    // realList is kept for TearDown; installing the wrapped list resets counts, faults and
    // overrides.
    AppState.functionList = wrapFunctionList(realList);
}

int AppTest::startWindow() { return startWithModule(GetModuleHandleW(nullptr), SW_SHOW, &mainWindow); }

void AppTest::startApp(bool adminMode) {
    loadModule(adminMode);
    // An ASSERT failing inside loadModule only returns from loadModule, so the fatal failure is
    // checked here.
    if (HasFatalFailure())
        return;
    ASSERT_EQ(startWindow(), 0);
    ASSERT_NE(mainWindow, nullptr);
}

std::wstring AppTest::cellText(HWND listView, int row, int column) {
    wchar_t text[260];
    // Starts empty, so a failed message yields an empty string.
    text[0] = 0;
    LVITEMW item = {};
    item.iSubItem = column;
    item.pszText = text;
    item.cchTextMax = 260;
    SendMessageW(listView, LVM_GETITEMTEXTW, (WPARAM)row, (LPARAM)&item);
    return text;
}

int AppTest::rowCount(HWND listView) { return (int)SendMessageW(listView, LVM_GETITEMCOUNT, 0, 0); }

int AppTest::selectedRow(HWND listView) {
    // A start index of -1 searches from the first row; the result is -1 when no row is selected.
    return (int)SendMessageW(listView, LVM_GETNEXTITEM, (WPARAM)-1, LVNI_SELECTED);
}

std::wstring AppTest::windowText(HWND window) {
    wchar_t text[260];
    GetWindowTextW(window, text, 260);
    return text;
}

std::vector<std::wstring> AppTest::tokenInfoValues() const {
    std::vector<std::wstring> values;
    for (int row = 0; row < rowCount(AppState.tokenInfoListView); ++row)
        values.push_back(cellText(AppState.tokenInfoListView, row, 1));
    return values;
}

std::vector<std::wstring> AppTest::tokenInfoCaptions() const {
    std::vector<std::wstring> captions;
    for (int row = 0; row < rowCount(AppState.tokenInfoListView); ++row)
        captions.push_back(cellText(AppState.tokenInfoListView, row, 0));
    return captions;
}

bool AppTest::anyTokenButtonEnabled() {
    for (HWND button : AppState.tokenButtons)
        if (IsWindowEnabled(button))
            return true;
    return false;
}

bool AppTest::pumpUntilWatcherWaitsAgain(long waitsBefore, const std::function<bool()> &done, DWORD timeoutMs) {
    // The count must strictly exceed waitsBefore, meaning the watcher has entered a new wait since
    // the snapshot.
    return pumpUntil([&] { return callCount(WRAP_C_WaitForSlotEvent) > waitsBefore && done(); }, timeoutMs);
}
