// Fixture for tests that run the main window in this process with the software
// token. The module is loaded once per process; each test finalises it and
// initialises it again on its own fresh store, so nothing of one test's tokens
// reaches the next. AppState is reset per test, and each test's slot watcher is
// stopped (stop request, then C_Finalize to end its blocked wait) before the
// next one starts.
#ifndef QTM_APP_FIXTURE_H
#define QTM_APP_FIXTURE_H

#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "app_state.h"
#include "harness.h"

class AppTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // softtoken-ctl on this test's store; fails the test on a non-zero exit.
    void ctl(const std::wstring &arguments);
    // A store with `slots` slots and factory-state tokens in `tokens`.
    void makeStore(int slots, const std::vector<int> &tokens);

    // Loads the module on the store and installs the wrapping list (fault
    // injection and call counts) without creating the window.
    void loadModule(bool adminMode);
    // Window, rows, initial scan and watcher. Returns startWithModule's code.
    int startWindow();
    // Both of the above.
    void startApp(bool adminMode = false);

    // Reading the window back.
    static std::wstring cellText(HWND listView, int row, int column);
    static int rowCount(HWND listView);
    static int selectedRow(HWND listView);
    static std::wstring windowText(HWND window);
    std::vector<std::wstring> tokenInfoValues() const; // column 1 of the six rows
    std::vector<std::wstring> tokenInfoCaptions() const;
    static bool anyTokenButtonEnabled();

    // Pumps until `done` holds and the slot watcher has entered
    // C_WaitForSlotEvent more often than `waitsBefore` (its call count taken
    // before the change): its handling of the change is over then. The watcher
    // changes the panel in steps, and the slot list's own notifications can
    // show a part of the end state before the rest.
    static bool pumpUntilWatcherWaitsAgain(long waitsBefore, const std::function<bool()> &done,
                                           DWORD timeoutMs = 10000);

    std::wstring store;
    HWND mainWindow = nullptr;
    CK_FUNCTION_LIST *realList = nullptr;
    bool moduleLoaded = false;
};

#endif
