// The slot watcher: insertion and removal while the window runs, driven by
// softtoken-ctl in another process, and modules that cannot block.
#include <windows.h>

#include <commctrl.h>

#include "app_fixture.h"
#include "token_panel.h"
#include "ui_tables.h"

namespace {

// The bool parameter is the window's admin mode: it is passed to startApp, and the instantiation
// names the runs Admin and Normal.
class WatcherTest : public AppTest, public ::testing::WithParamInterface<bool> {
  protected:
    // The watcher is blocked in (or calling) the module.
    void waitForWatcher() {
        // Any slot event the test causes after this point reaches a watcher that has already
        // entered the module's wait.
        ASSERT_TRUE(pumpUntil([] { return callCount(WRAP_C_WaitForSlotEvent) >= 1; }));
    }
};

// With one token present, removing it empties that row, the information list and the buttons, but
// the row stays selected and the current slot stays 0.
TEST_P(WatcherTest, RemovingTheOnlyTokenEmptiesThePanel) {
    bool admin = GetParam();
    makeStore(2, {0});
    startApp(admin);
    waitForWatcher();
    ASSERT_EQ(selectedRow(AppState.slotListView), 0);
    // The wait count taken here lets the next check also require that the watcher has gone back to
    // waiting, so the removal has been handled completely.
    long waits = callCount(WRAP_C_WaitForSlotEvent);
    ctl(L"remove 0");
    ASSERT_TRUE(pumpUntilWatcherWaitsAgain(waits, [] {
        return cellText(AppState.slotListView, 0, 0).empty() && rowCount(AppState.tokenInfoListView) == 0 &&
               !IsWindowEnabled(AppState.objectListView);
    }));
    EXPECT_EQ(cellText(AppState.slotListView, 0, 1), L"");
    EXPECT_FALSE(anyTokenButtonEnabled());
    EXPECT_EQ(selectedRow(AppState.slotListView), 0) << "the row stays selected";
    EXPECT_EQ(AppState.currentSlot, 0);
    // In normal mode the admin buttons are never created, so their handles stay null.
    for (int i = 0; i < ADMIN_BUTTON_COUNT; ++i) {
        if (admin) {
            EXPECT_FALSE(IsWindowEnabled(AppState.adminButtons[i])) << i;
        } else {
            EXPECT_EQ(AppState.adminButtons[i], nullptr);
        }
    }
    EXPECT_EQ(recordedMessageBoxCount(), 0u);
}

// With tokens in slots 0, 1 and 2 and row 2 selected, removing slot 0 moves the selection to slot
// 1, not slot 2, and the buttons show slot 1's SO login.
TEST_P(WatcherTest, RemovingSlotZeroMovesToSlotOneWithItsLoginState) {
    makeStore(3, {0, 1, 2});
    startApp(GetParam());
    waitForWatcher();
    selectSlotRow(2);
    ASSERT_EQ(cellText(AppState.tokenInfoListView, 0, 1), L"2");
    // The SO logs in on slot 1, so its buttons differ from the other slots'.
    const char soPin[] = "saffron";
    // The login goes straight to the real module on slot 1's session. The length 7 is the PIN's
    // length without its terminator.
    ASSERT_EQ(realList->C_Login(AppState.sessions[1], CKU_SO, (CK_UTF8CHAR_PTR)soPin, 7), CKR_OK);

    long waits = callCount(WRAP_C_WaitForSlotEvent);
    ctl(L"remove 0");
    ASSERT_TRUE(pumpUntilWatcherWaitsAgain(waits, [] {
        // Slot 1 is selected once the Login button reads "Log out", because slot 1's session is
        // the one that is logged in.
        return selectedRow(AppState.slotListView) == 1 && rowCount(AppState.tokenInfoListView) == 6 &&
               cellText(AppState.tokenInfoListView, 0, 1) == L"1" &&
               windowText(AppState.tokenButtons[BTN_LOGIN]) == L"Log out";
    }));
    EXPECT_EQ(AppState.currentSlot, 1);
    EXPECT_EQ(cellText(AppState.slotListView, 0, 0), L"");
    EXPECT_EQ(cellText(AppState.slotListView, 0, 1), L"");
    // When the SO is logged in, import and delete are disabled and set default PIN is enabled.
    EXPECT_FALSE(IsWindowEnabled(AppState.tokenButtons[BTN_IMPORT]));
    EXPECT_FALSE(IsWindowEnabled(AppState.tokenButtons[BTN_DELETE]));
    EXPECT_TRUE(IsWindowEnabled(AppState.tokenButtons[BTN_SET_DEFAULT_PIN]));
}

// Inserting into slot 2 selects that row, opens a session for it and clears the object list.
TEST_P(WatcherTest, InsertingATokenSelectsItWithAFreshSession) {
    makeStore(3, {0});
    startApp(GetParam());
    waitForWatcher();
    HWND objects = AppState.objectListView;
    // A row inserted by hand into the object list stands for the previous token's objects, so the
    // test can see the list being cleared.
    LVITEMW stale = {};
    stale.mask = LVIF_TEXT;
    stale.pszText = const_cast<wchar_t *>(L"stale");
    SendMessageW(objects, LVM_INSERTITEMW, 0, (LPARAM)&stale);

    ctl(L"insert 2 --label Inserted --serial S-2");
    ASSERT_TRUE(pumpUntil([] {
        return selectedRow(AppState.slotListView) == 2 &&
               cellText(AppState.slotListView, 2, 1) == L"Not logged in" && IsWindowEnabled(AppState.objectListView);
    }));
    EXPECT_EQ(cellText(AppState.slotListView, 2, 0), L"Inserted");
    EXPECT_EQ(AppState.currentSlot, 2);
    ASSERT_EQ(rowCount(AppState.tokenInfoListView), 6);
    EXPECT_EQ(cellText(AppState.tokenInfoListView, 0, 1), L"2");
    EXPECT_EQ(cellText(AppState.tokenInfoListView, 2, 1), L"S-2");
    EXPECT_EQ(rowCount(objects), 0) << "the previous token's objects are cleared";
    // Two sessions are opened: one for slot 0 at start and one for the inserted token.
    EXPECT_EQ(callCount(WRAP_C_OpenSession), 2);
    CK_SESSION_INFO info = {};
    EXPECT_EQ(realList->C_GetSessionInfo(AppState.sessions[2], &info), CKR_OK);
    EXPECT_EQ(info.slotID, 2u);
    EXPECT_EQ(windowText(AppState.tokenButtons[BTN_LOGIN]), L"Login");
}

// Both the removal and the insertion are sent before any pumping. The test then waits until slot 0
// holds a handle different from the one it had first.
TEST_P(WatcherTest, ReinsertedTokenGetsANewSessionInItsSlot) {
    makeStore(2, {0});
    startApp(GetParam());
    waitForWatcher();
    CK_SESSION_HANDLE first = AppState.sessions[0];
    ctl(L"remove 0");
    ctl(L"insert 0");
    ASSERT_TRUE(pumpUntil([&] {
        return AppState.sessions[0] != first && cellText(AppState.slotListView, 0, 1) == L"Not logged in";
    }));
    CK_SESSION_INFO info = {};
    EXPECT_EQ(realList->C_GetSessionInfo(AppState.sessions[0], &info), CKR_OK);
    EXPECT_EQ(cellText(AppState.slotListView, 0, 0), L"Quenvar Model-R1");
    EXPECT_EQ(selectedRow(AppState.slotListView), 0);
    EXPECT_EQ(rowCount(AppState.tokenInfoListView), 6);
}

TEST_P(WatcherTest, FailedSessionOnInsertionIsReportedAndTheRowStillFilled) {
    makeStore(2, {0});
    startApp(GetParam());
    waitForWatcher();
    // Only the next C_OpenSession fails, and that is the one the insertion triggers. The row is
    // filled all the same.
    injectFault(WRAP_C_OpenSession, CKR_DEVICE_ERROR, 1);
    ctl(L"insert 1 --label Second");
    ASSERT_TRUE(pumpUntil([] { return cellText(AppState.slotListView, 1, 1) == L"Not logged in"; }));
    auto boxes = recordedMessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, L"Open session failed\r\n");
    EXPECT_EQ(boxes[0].caption, L"PKCS#11 error");
    EXPECT_EQ(boxes[0].flags, (UINT)(MB_OK | MB_ICONERROR));
    // The watcher reports the insertion; the window's thread handles it, box included.
    EXPECT_EQ(boxes[0].owner, mainWindow);
    // The box is shown from the window's thread, which is the test's thread, even though the
    // watcher detected the event.
    EXPECT_EQ(boxes[0].threadId, GetCurrentThreadId()) << "shown on the window's thread";
    EXPECT_EQ(cellText(AppState.slotListView, 1, 0), L"Second");
    EXPECT_EQ(selectedRow(AppState.slotListView), 1);
}

INSTANTIATE_TEST_SUITE_P(Modes, WatcherTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "Admin" : "Normal");
                         });

// These tests load the module themselves and start the window with startWindow, so they can
// replace C_WaitForSlotEvent before the watcher first calls it.
class NonBlockingModuleTest : public AppTest {};

// A wait that answers CKR_FUNCTION_NOT_SUPPORTED is called once. After that the watcher finds
// insertions and removals by comparing slot lists, which is why the checks allow 15 seconds.
TEST_F(NonBlockingModuleTest, UnsupportedWaitFallsBackToComparingSlotLists) {
    makeStore(3, {0});
    loadModule(false);
    injectFault(WRAP_C_WaitForSlotEvent, CKR_FUNCTION_NOT_SUPPORTED);
    ASSERT_EQ(startWindow(), 0);

    ctl(L"insert 1 --label Polled");
    ASSERT_TRUE(pumpUntil([] { return cellText(AppState.slotListView, 1, 1) == L"Not logged in"; }, 15000));
    EXPECT_EQ(cellText(AppState.slotListView, 1, 0), L"Polled");
    EXPECT_EQ(selectedRow(AppState.slotListView), 1);
    ctl(L"remove 1");
    // The watcher empties the row before it moves the selection: wait for both.
    EXPECT_TRUE(pumpUntil([] {
        return cellText(AppState.slotListView, 1, 0).empty() && selectedRow(AppState.slotListView) == 0;
    }, 15000)) << "row emptied and selection moved to the remaining token";
    EXPECT_TRUE(cellText(AppState.slotListView, 1, 0).empty());
    EXPECT_EQ(selectedRow(AppState.slotListView), 0) << "moved to the remaining token";

    long sessions = callCount(WRAP_C_OpenSession);
    long lists = callCount(WRAP_C_GetSlotList);
    DWORD start = GetTickCount();
    pumpFor(2500);
    // The elapsed milliseconds are rounded up to whole seconds: for example, 2503 ms gives
    // (2503+999)/1000 = 3, so up to 4 new C_GetSlotList calls are allowed.
    DWORD seconds = (GetTickCount() - start + 999) / 1000;
    EXPECT_EQ(callCount(WRAP_C_OpenSession), sessions) << "each change is handled once";
    EXPECT_EQ(callCount(WRAP_C_WaitForSlotEvent), 1) << "an unsupported wait is not asked again";
    EXPECT_LE(callCount(WRAP_C_GetSlotList) - lists, (long)seconds + 1) << "one comparison a second";
    // The two sessions are slot 0's at start and the polled insertion's. The removal opens none.
    EXPECT_EQ(callCount(WRAP_C_OpenSession), 2);
}

// When the wait fails at once with CKR_GENERAL_ERROR, the watcher retries it at most about once a
// second, and the inserted token is still handled only once.
TEST_F(NonBlockingModuleTest, ImmediateErrorsNeitherSpinNorRepeatAToken) {
    makeStore(2, {0});
    loadModule(false);
    injectFault(WRAP_C_WaitForSlotEvent, CKR_GENERAL_ERROR);
    ASSERT_EQ(startWindow(), 0);
    ctl(L"insert 1 --label Seen");
    ASSERT_TRUE(pumpUntil([] { return cellText(AppState.slotListView, 1, 1) == L"Not logged in"; }, 15000));
    long waits = callCount(WRAP_C_WaitForSlotEvent);
    DWORD start = GetTickCount();
    pumpFor(2500);
    DWORD seconds = (GetTickCount() - start + 999) / 1000;
    EXPECT_LE(callCount(WRAP_C_WaitForSlotEvent) - waits, (long)seconds + 1) << "at most one wait a second";
    EXPECT_EQ(callCount(WRAP_C_OpenSession), 2) << "the token was handled once";
    EXPECT_EQ(recordedMessageBoxCount(), 0u);
}

// A module whose wait blocks is called once and never polled. During two seconds there is no
// C_GetSlotList or C_GetTokenInfo call.
TEST_F(NonBlockingModuleTest, BlockingModuleIsNeverPolled) {
    makeStore(2, {0});
    startApp();
    ASSERT_TRUE(pumpUntil([] { return callCount(WRAP_C_WaitForSlotEvent) >= 1; }));
    long lists = callCount(WRAP_C_GetSlotList);
    long infos = callCount(WRAP_C_GetTokenInfo);
    pumpFor(2000);
    EXPECT_EQ(callCount(WRAP_C_GetSlotList), lists);
    EXPECT_EQ(callCount(WRAP_C_GetTokenInfo), infos);
    EXPECT_EQ(callCount(WRAP_C_WaitForSlotEvent), 1);
}

// InterlockedExchange returns the previous value, so only the first call reports slot 64. Later
// calls go to the wrapped module's own wait.
CK_RV CK_CALL_SPEC eventForSlot64Once(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR reserved) {
    static LONG given = 0;
    if (InterlockedExchange(&given, 1) == 0) {
        *slot = 64;
        return CKR_OK;
    }
    return wrappedInner()->C_WaitForSlotEvent(flags, slot, reserved);
}

// Slot 64 has no row, so the event reads no token information and leaves the selection alone. The
// insertion afterwards shows that the watcher keeps running.
TEST_F(NonBlockingModuleTest, EventForASlotBeyondTheRowsIsIgnored) {
    makeStore(2, {0});
    loadModule(false);
    wrapOverrides().C_WaitForSlotEvent = eventForSlot64Once;
    ASSERT_EQ(startWindow(), 0);
    long infos = callCount(WRAP_C_GetTokenInfo);
    ASSERT_TRUE(pumpUntil([] { return callCount(WRAP_C_WaitForSlotEvent) >= 2; }));
    EXPECT_EQ(callCount(WRAP_C_GetTokenInfo), infos) << "slot 64 is not read";
    EXPECT_EQ(selectedRow(AppState.slotListView), 0);
    ctl(L"insert 1 --label After");
    EXPECT_TRUE(pumpUntil([] { return cellText(AppState.slotListView, 1, 0) == L"After"; }));
}

// Fails at once (so the watcher compares slot lists once a second) until the
// test asks for one more report: then the module reports slot 1, which the
// comparison already handled, and from then on blocks like a normal module.
volatile LONG reportSlotOneAgain = 0;
// Reset at the start of the test that uses it, since these globals live for the whole test
// process.
volatile LONG reportedSlotOne = 0;
// The first reported call returns slot 1 without blocking. Every later call blocks in the wrapped
// module.
CK_RV CK_CALL_SPEC pollThenReportSlotOne(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR reserved) {
    if (reportSlotOneAgain == 0)
        return CKR_GENERAL_ERROR;
    if (InterlockedExchange(&reportedSlotOne, 1) == 0) {
        *slot = 1;
        return CKR_OK;
    }
    return wrappedInner()->C_WaitForSlotEvent(flags, slot, reserved);
}

// Slot 1 is already handled by a comparison when the module reports it again, and the report must
// not open a second session or change the row.
TEST_F(NonBlockingModuleTest, InsertionAlreadySeenByAComparisonIsNotHandledAgain) {
    makeStore(2, {0});
    loadModule(false);
    reportSlotOneAgain = 0;
    reportedSlotOne = 0;
    wrapOverrides().C_WaitForSlotEvent = pollThenReportSlotOne;
    ASSERT_EQ(startWindow(), 0);
    ctl(L"insert 1 --label Twice");
    ASSERT_TRUE(pumpUntil([] { return cellText(AppState.slotListView, 1, 1) == L"Not logged in"; }, 15000));
    long sessions = callCount(WRAP_C_OpenSession);
    CK_SESSION_HANDLE opened = AppState.sessions[1];

    long waits = callCount(WRAP_C_WaitForSlotEvent);
    // From here the module reports slot 1 once and then blocks.
    InterlockedExchange(&reportSlotOneAgain, 1);
    // The report, then the next (blocking) wait: the report has been handled.
    ASSERT_TRUE(pumpUntil([&] { return reportedSlotOne != 0 && callCount(WRAP_C_WaitForSlotEvent) >= waits + 2; },
                          15000));
    EXPECT_EQ(callCount(WRAP_C_OpenSession), sessions) << "no second session for the same token";
    EXPECT_EQ(AppState.sessions[1], opened);
    EXPECT_EQ(cellText(AppState.slotListView, 1, 0), L"Twice");
    EXPECT_EQ(cellText(AppState.slotListView, 1, 1), L"Not logged in");
    CK_SESSION_INFO info;
    EXPECT_EQ(realList->C_GetSessionInfo(AppState.sessions[1], &info), CKR_OK);
    EXPECT_EQ(recordedMessageBoxCount(), 0u);
}

} // namespace
