// The listing while the token panel changes under it: rows shown while the
// worker still reads, a token inserted in another slot during a long listing,
// and the controls the worker disabled. A fake module holds the worker at a
// chosen C_FindObjects until the test lets it go, so each moment is reached
// on purpose rather than by timing.
#include <windows.h>

#include <commctrl.h>
#include <string.h>

#include <string>

#include "object_browser.h"
#include "object_fixture.h"
#include "object_rules.h"
#include "token_panel.h"
#include "ui_tables.h"

namespace {

HANDLE findGate = nullptr; // the held C_FindObjects goes on once this is set
volatile LONG findCallsSeen = 0;
LONG heldFind = 0; // the call that waits for the gate (0: none)

CK_RV CK_CALL_SPEC holdNthFind(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR handles, CK_ULONG max,
                               CK_ULONG_PTR count) {
    if (InterlockedIncrement(&findCallsSeen) == heldFind)
        WaitForSingleObject(findGate, 60000);
    return wrappedInner()->C_FindObjects(session, handles, max, count);
}

// A token slow to answer its first search step, and a signal once the worker
// asks for more than `pastLimit` search steps.
HANDLE pastLimitSeen = nullptr;
LONG pastLimit = 0;

CK_RV CK_CALL_SPEC slowFirstFind(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR handles, CK_ULONG max,
                                 CK_ULONG_PTR count) {
    LONG call = InterlockedIncrement(&findCallsSeen);
    if (call == 1)
        Sleep(60); // the token's slowness, not a wait for the test
    if (call > pastLimit)
        SetEvent(pastLimitSeen);
    return wrappedInner()->C_FindObjects(session, handles, max, count);
}

class ListingConsistencyTest : public ObjectBrowserTest {
  protected:
    void SetUp() override {
        ObjectBrowserTest::SetUp();
        findGate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        findCallsSeen = 0;
        heldFind = 0;
    }
    void TearDown() override {
        SetEvent(findGate); // never leave a worker waiting
        pumpUntil([] { return !AppState.workerBusy; }, 30000);
        CloseHandle(findGate);
        ObjectBrowserTest::TearDown();
    }

    // Fills slot 0 with n data objects labelled d0, d1, ...
    std::vector<CK_OBJECT_HANDLE> fill(int n) {
        std::vector<CK_OBJECT_HANDLE> handles;
        for (int i = 0; i < n; ++i)
            handles.push_back(createObject(dataObject("d" + std::to_string(i))));
        return handles;
    }

    // Starts "Display objects" with the worker held at its n-th C_FindObjects,
    // and waits until it is held there.
    void startHeldListing(LONG n) {
        heldFind = n;
        wrapOverrides().C_FindObjects = holdNthFind;
        SendMessageW(mainWindow, WM_COMMAND, MAKEWPARAM(IDM_DISPLAY, BN_CLICKED), 0);
        ASSERT_TRUE(pumpUntil([&] { return findCallsSeen >= n; }, 30000)) << "the worker reached the held call";
    }

    void release() {
        SetEvent(findGate);
        ASSERT_TRUE(pumpUntil([] { return !AppState.workerBusy && IsWindowEnabled(AppState.slotListView); },
                              60000))
            << "the worker ended";
    }

    // Every shown row's handle column is the handle-table entry of its row.
    void expectRowsMatchHandles() {
        int rows = rowCount(AppState.objectListView);
        for (int row = 0; row < rows; ++row)
            ASSERT_EQ(cellText(AppState.objectListView, row, COL_HANDLE),
                      std::to_wstring(AppState.objectHandles[row]))
                << "row " << row;
    }

    static const int IDM_DISPLAY = 104;
};

TEST_F(ListingConsistencyTest, FirstRowsShowWhileTheWorkerStillReads) {
    startWithToken();
    std::vector<CK_OBJECT_HANDLE> handles = fill(150);
    startHeldListing(120);
    // The worker is held before its 120th object: what it read so far is in
    // the list already, not kept back until the end.
    ASSERT_TRUE(pumpUntil([] { return rowCount(AppState.objectListView) >= 64; }, 30000));
    EXPECT_TRUE(AppState.workerBusy);
    EXPECT_LT(rowCount(AppState.objectListView), 150);
    expectRowsMatchHandles();
    EXPECT_FALSE(IsWindowEnabled(AppState.tokenButtons[BTN_DISPLAY_OBJECTS]));
    EXPECT_FALSE(IsWindowEnabled(AppState.slotListView));

    ASSERT_NO_FATAL_FAILURE(release());
    ASSERT_EQ(rowCount(AppState.objectListView), 150);
    for (int i = 0; i < 150; ++i) {
        ASSERT_EQ(AppState.objectHandles[i], handles[i]) << i;
        ASSERT_EQ(cellText(AppState.objectListView, i, COL_LABEL), L"d" + std::to_wstring(i)) << i;
    }
    expectRowsMatchHandles();
    EXPECT_EQ(callCount(WRAP_C_FindObjects), 151);
    EXPECT_EQ(callCount(WRAP_C_FindObjectsFinal), 1);
    EXPECT_TRUE(IsWindowEnabled(AppState.tokenButtons[BTN_DISPLAY_OBJECTS]));
}

// Waits, without taking any message, until the listing worker has cleared
// workerBusy or the deadline has passed; true when it did.
bool workerClearedBusyWithoutThePump(DWORD timeoutMs) {
    DWORD start = GetTickCount();
    while (AppState.workerBusy) {
        if (GetTickCount() - start >= timeoutMs)
            return false;
        Sleep(1); // polling a flag that has no event of its own
    }
    return true;
}

// The last rows leave as a batch handed over without waiting when the last
// object comes after the batch's time is up: the listing still ends only once
// they are in the list. The worker is held before its last object while the
// UI thread takes every earlier row; then the UI thread stops taking messages
// while the worker reads that object and ends the search. A listing that ends
// (and clears workerBusy) meanwhile has left its last row out of the list.
TEST_F(ListingConsistencyTest, TheLastBatchIsInTheListBeforeTheListingEnds) {
    for (int n : {64, 65}) {
        SCOPED_TRACE(n);
        ASSERT_NO_FATAL_FAILURE(startWithToken());
        std::vector<CK_OBJECT_HANDLE> handles = fill(n);
        heldFind = n;
        wrapOverrides().C_FindObjects = holdNthFind;
        SendMessageW(mainWindow, WM_COMMAND, MAKEWPARAM(IDM_DISPLAY, BN_CLICKED), 0);
        ASSERT_TRUE(pumpUntil([&] { return findCallsSeen >= n; }, 30000)) << "the worker reached its last object";
        // Held there, it hands nothing more: every batch handed so far is taken,
        // and the batch's time runs out. Whether any batch left before the hold
        // depends on how fast the first rows were read: with none (64 objects
        // read within the batch's time), the last object fills the batch, which
        // leaves as a handed batch just the same.
        pumpFor(2 * 30 + 20);
        EXPECT_LT(rowCount(AppState.objectListView), n);
        SetEvent(findGate);
        // Not pumping: a handed batch stays untaken until the listing has ended, or
        // the worker waits for it (and so does not end within the deadline).
        if (workerClearedBusyWithoutThePump(3000))
            EXPECT_EQ(rowCount(AppState.objectListView), n) << "the listing ended before its last rows were in";
        ASSERT_TRUE(pumpUntil([] { return !AppState.workerBusy && IsWindowEnabled(AppState.slotListView); }, 60000));
        EXPECT_EQ(rowCount(AppState.objectListView), n);
        expectRowsMatchHandles();
        EXPECT_EQ(cellText(AppState.objectListView, n - 1, COL_LABEL), L"d" + std::to_wstring(n - 1));
        TearDown();
        SetUp();
    }
}

// While the UI thread does not take the rows, the worker hands over one batch
// and fills the next, then waits: batches never pile up in the UI thread's
// queue. Here the first row leaves alone (the token was slow to answer, so
// the batch's time was up), the next 64 fill a batch, and the worker must not
// ask the token for a 66th object until the UI thread takes the first batch.
TEST_F(ListingConsistencyTest, AWindowThatTakesNoRowsHoldsTheWorkerAfterOneBatch) {
    startWithToken();
    std::vector<CK_OBJECT_HANDLE> handles = fill(300);
    pastLimitSeen = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    pastLimit = 65;
    wrapOverrides().C_FindObjects = slowFirstFind;
    // The worker disables the controls through this thread first; once it
    // asks the token for objects, this thread takes no message until it pumps
    // again.
    SendMessageW(mainWindow, WM_COMMAND, MAKEWPARAM(IDM_DISPLAY, BN_CLICKED), 0);
    ASSERT_TRUE(pumpUntil([] { return findCallsSeen >= 1; }, 30000));
    DWORD deadline = GetTickCount() + 30000;
    while (findCallsSeen < 65 && GetTickCount() < deadline)
        WaitForSingleObject(pastLimitSeen, 10);
    ASSERT_GE(findCallsSeen, 65) << "the worker read the first 65 objects";
    EXPECT_EQ(WaitForSingleObject(pastLimitSeen, 2000), (DWORD)WAIT_TIMEOUT)
        << "the worker went on reading while a full batch waited behind one not yet taken";
    EXPECT_EQ(rowCount(AppState.objectListView), 0);

    ASSERT_NO_FATAL_FAILURE(release());
    ASSERT_EQ(rowCount(AppState.objectListView), 300);
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(AppState.objectHandles[i], handles[i]) << i;
    expectRowsMatchHandles();
    EXPECT_EQ(cellText(AppState.objectListView, 299, COL_LABEL), L"d299");
    // Drawing was held off only while each batch went in: the list is shown,
    // and its scroll bar spans every row.
    EXPECT_TRUE(IsWindowVisible(AppState.objectListView));
    SCROLLINFO bar;
    memset(&bar, 0, sizeof bar);
    bar.cbSize = sizeof bar;
    bar.fMask = SIF_RANGE;
    ASSERT_TRUE(GetScrollInfo(AppState.objectListView, SB_VERT, &bar));
    EXPECT_EQ(bar.nMax, 299);
    CloseHandle(pastLimitSeen);
}

// A token inserted in slot 1 while slot 0 is being listed: the watcher selects
// it and empties the list. The listing must not go on adding slot 0's rows to
// slot 1's list, the buttons stay disabled until the worker ends, and Delete
// afterwards cannot destroy an object of slot 0 through slot 1's rows.
TEST_F(ListingConsistencyTest, TokenInsertedDuringAListingLeavesNoForeignRows) {
    makeStore(2, {0});
    startApp();
    ASSERT_EQ(realList->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &fillSession),
              CKR_OK);
    std::vector<CK_OBJECT_HANDLE> handles = fill(150);
    startHeldListing(100);
    ASSERT_TRUE(pumpUntil([] { return rowCount(AppState.objectListView) > 0; }, 30000));

    ctl(L"insert 1 --label Arrived");
    ASSERT_TRUE(pumpUntil([] { return selectedRow(AppState.slotListView) == 1 &&
                                      cellText(AppState.slotListView, 1, 1) == L"Not logged in"; },
                          30000));
    EXPECT_EQ(rowCount(AppState.objectListView), 0) << "the new token's list starts empty";
    // The watcher's button update does not undo what the running worker disabled.
    EXPECT_FALSE(IsWindowEnabled(AppState.tokenButtons[BTN_DISPLAY_OBJECTS]));
    EXPECT_FALSE(IsWindowEnabled(AppState.tokenButtons[BTN_DELETE]));
    EXPECT_FALSE(IsWindowEnabled(AppState.tokenButtons[BTN_LOGIN]));

    ASSERT_NO_FATAL_FAILURE(release());
    EXPECT_EQ(rowCount(AppState.objectListView), 0) << "no row of slot 0 in slot 1's list";
    EXPECT_LT(callCount(WRAP_C_FindObjects), 151) << "the listing stopped early";
    EXPECT_EQ(callCount(WRAP_C_FindObjectsFinal), 1) << "and closed its search";
    // The worker restored the buttons for the token selected now.
    EXPECT_TRUE(IsWindowEnabled(AppState.tokenButtons[BTN_DISPLAY_OBJECTS]));
    EXPECT_TRUE(IsWindowEnabled(AppState.tokenButtons[BTN_LOGIN]));
    EXPECT_TRUE(IsWindowEnabled(AppState.slotListView));

    // Delete with nothing listed destroys nothing on either token.
    size_t boxes = recordedMessageBoxCount();
    deleteObjectsCommand(mainWindow);
    EXPECT_EQ(recordedMessageBoxCount(), boxes) << "no question without rows";
    EXPECT_EQ(callCount(WRAP_C_DestroyObject), 0);

    // Slot 1's own listing shows its (empty) token, then slot 0's again shows all of its rows.
    display();
    EXPECT_EQ(rowCount(AppState.objectListView), 0);
    reselectSlot(0);
    wrapOverrides().C_FindObjects = nullptr;
    display();
    ASSERT_EQ(rowCount(AppState.objectListView), 150);
    expectRowsMatchHandles();
    EXPECT_EQ(AppState.objectHandles[149], handles[149]);
}

// The token taken out while its objects are listed: the rows go with it, the
// listing's next search step fails and says so, and the buttons stay disabled
// since no token is left to act on.
TEST_F(ListingConsistencyTest, TokenRemovedDuringAListingLeavesAnEmptyPanel) {
    startWithToken();
    fill(150);
    startHeldListing(100);
    ASSERT_TRUE(pumpUntil([] { return rowCount(AppState.objectListView) > 0; }, 30000));
    size_t boxes = recordedMessageBoxCount();

    ctl(L"remove 0");
    ASSERT_TRUE(pumpUntil([] { return cellText(AppState.slotListView, 0, 0).empty() &&
                                      rowCount(AppState.objectListView) == 0; },
                          30000));
    ASSERT_NO_FATAL_FAILURE(release());
    EXPECT_EQ(rowCount(AppState.objectListView), 0);
    std::vector<RecordedBox> shown = recordedMessageBoxes();
    ASSERT_EQ(shown.size(), boxes + 1);
    EXPECT_EQ(shown.back().text, L"General error occured!\r\n");
    EXPECT_EQ(shown.back().caption, L"Find object error");
    EXPECT_FALSE(anyTokenButtonEnabled());
    EXPECT_FALSE(AppState.workerBusy);
    EXPECT_TRUE(IsWindowEnabled(AppState.slotListView));
}

// Rows listed from slot 0, then a token arrives in slot 1 and is selected:
// the selection change empties the list, so a Delete that follows cannot
// reach slot 0's objects through rows that are gone, and once slot 0 is
// selected again its own rows delete its own objects.
TEST_F(ListingConsistencyTest, DeleteUsesTheTokenItsRowsCameFrom) {
    makeStore(2, {0});
    startApp();
    ASSERT_EQ(realList->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &fillSession),
              CKR_OK);
    std::vector<CK_OBJECT_HANDLE> handles = fill(3);
    display();
    ASSERT_EQ(rowCount(AppState.objectListView), 3);
    EXPECT_EQ(AppState.objectListSlot, 0);

    ctl(L"insert 1 --label Arrived");
    ASSERT_TRUE(pumpUntil([] { return selectedRow(AppState.slotListView) == 1 &&
                                      cellText(AppState.slotListView, 1, 1) == L"Not logged in"; },
                          30000));
    EXPECT_EQ(rowCount(AppState.objectListView), 0);
    deleteObjectsCommand(mainWindow);
    EXPECT_EQ(callCount(WRAP_C_DestroyObject), 0);

    reselectSlot(0);
    display();
    selectObjectRows({1});
    scriptMessageBoxAnswers({IDYES});
    remove();
    EXPECT_EQ(callCount(WRAP_C_DestroyObject), 1);
    EXPECT_EQ(objectColumn(COL_LABEL), (std::vector<std::wstring>{L"d0", L"d2"}));
    EXPECT_EQ(AppState.objectHandles[1], handles[2]);
}

} // namespace
