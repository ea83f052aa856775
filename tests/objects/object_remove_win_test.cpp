// "Delete" in the live window: the confirmation, destruction in ascending row
// order, the stop at the first refusal, the rebuilt list and the restored
// controls.
#include <windows.h>

#include <commctrl.h>

#include <algorithm>
#include <vector>

#include "object_browser.h"
#include "object_fixture.h"
#include "object_rules.h"
#include "token_panel.h"

namespace {

// Records every C_DestroyObject and refuses the n-th (0: none).
std::vector<CK_OBJECT_HANDLE> destroyed;
// Compared with the size of `destroyed` after each push, so it names the 1-based call to refuse.
// Since the size is at least 1 by then, the value 0 never matches.
int refusedCall = 0;
// Pushes the handle before deciding, so a refused handle is also recorded. A refusal returns
// CKR_FUNCTION_FAILED without reaching the module. For example, with refusedCall 2 and rows 0, 2
// and 3 selected, o0 is destroyed, o2 is recorded and refused, and o3 is never asked for.
CK_RV CK_CALL_SPEC recordDestroy(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
    destroyed.push_back(object);
    if ((int)destroyed.size() == refusedCall)
        return CKR_FUNCTION_FAILED;
    return wrappedInner()->C_DestroyObject(session, object);
}

// handles[i] is the object labelled "o" followed by i, and it sits in row i of the first listing,
// because the five are created in that order and listed before any test runs.
class RemovalTest : public ObjectBrowserTest {
  protected:
    // Five data objects "o0".."o4", listed, with the user logged in; with
    // `slots` slots, the token in slot 0.
    void listFive(int slots = 1) {
        // With slots 2, the token in slot 0 leaves slot 1 free, so a token can be inserted there
        // later.
        startWithToken(false, slots);
        ASSERT_NO_FATAL_FAILURE(loginUser());
        for (int i = 0; i < 5; ++i)
            handles.push_back(createObject(dataObject("o" + std::to_string(i))));
        display();
        ASSERT_EQ(rowCount(AppState.objectListView), 5);
        // The record, the refusal, the override, the boxes and the call counts are reset only
        // after the listing. What a test checks is then only what its own removal causes.
        destroyed.clear();
        refusedCall = 0;
        wrapOverrides().C_DestroyObject = recordDestroy;
        clearMessageBoxes();
        resetCallCounts();
    }
    std::vector<CK_OBJECT_HANDLE> handles;
};

using Labels = std::vector<std::wstring>;

// The rows are selected out of order (4, 1, 2) to show that destruction follows ascending row
// order, not selection order.
TEST_F(RemovalTest, SelectedObjectsAreDestroyedInAscendingRowOrder) {
    listFive();
    selectObjectRows({4, 1, 2});
    scriptMessageBoxAnswers({IDYES});
    remove();

    EXPECT_EQ(destroyed, (std::vector<CK_OBJECT_HANDLE>{handles[1], handles[2], handles[4]}));
    std::vector<RecordedBox> boxes = recordedMessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].owner, mainWindow);
    EXPECT_EQ(boxes[0].text, L"Do you want to remove selected objects?\n\r");
    EXPECT_EQ(boxes[0].caption, L"Remove object");
    EXPECT_EQ(boxes[0].flags, (UINT)(MB_ICONWARNING | MB_YESNO | MB_DEFBUTTON2)) << "No is the default answer";

    // Rebuilt from the token, with new row numbers.
    EXPECT_EQ(objectColumn(COL_LABEL), (Labels{L"o0", L"o3"}));
    // AppState.objectHandles is indexed by the new row numbers. The entry just past the last row
    // reads 0.
    EXPECT_EQ(AppState.objectHandles[0], handles[0]);
    EXPECT_EQ(AppState.objectHandles[1], handles[3]);
    EXPECT_EQ(AppState.objectHandles[2], 0u);
    // The single C_FindObjectsFinal is the one from listing the token again.
    EXPECT_EQ(callCount(WRAP_C_FindObjectsFinal), 1) << "no extra search close after a removal";

    // A finished removal clears workerBusy and enables the slot list, the object list and the
    // buttons again.
    EXPECT_FALSE(AppState.workerBusy);
    EXPECT_TRUE(IsWindowEnabled(AppState.slotListView));
    EXPECT_TRUE(IsWindowEnabled(AppState.objectListView));
    EXPECT_TRUE(IsWindowEnabled(AppState.tokenButtons[BTN_DELETE]));
    EXPECT_TRUE(IsWindowEnabled(AppState.tokenButtons[BTN_DISPLAY_OBJECTS]));
}

// The second destruction (row 2) is refused, so row 3 is never attempted. Only o0 leaves the
// rebuilt list, and no error box follows the confirmation.
TEST_F(RemovalTest, RefusalOfTheSecondStopsWithoutAMessage) {
    listFive();
    refusedCall = 2;
    selectObjectRows({0, 2, 3});
    scriptMessageBoxAnswers({IDYES});
    remove();
    EXPECT_EQ(destroyed, (std::vector<CK_OBJECT_HANDLE>{handles[0], handles[2]}));
    EXPECT_EQ(objectColumn(COL_LABEL), (Labels{L"o1", L"o2", L"o3", L"o4"}));
    EXPECT_EQ(recordedMessageBoxCount(), 1u) << "only the confirmation";
    EXPECT_FALSE(AppState.workerBusy);
    EXPECT_TRUE(IsWindowEnabled(AppState.tokenButtons[BTN_DELETE]));
}

// The command is sent directly, and the test pumps for a fixed 300 ms, because answering No should
// start nothing to wait for.
TEST_F(RemovalTest, AnsweringNoChangesNothing) {
    listFive();
    selectObjectRows({1, 3});
    scriptMessageBoxAnswers({IDNO});
    deleteObjectsCommand(mainWindow);
    pumpFor(300);
    EXPECT_TRUE(destroyed.empty());
    EXPECT_EQ(recordedMessageBoxCount(), 1u);
    EXPECT_EQ(objectColumn(COL_LABEL), (Labels{L"o0", L"o1", L"o2", L"o3", L"o4"}));
    // Every token button is still enabled after No. The command leaves the controls as they were.
    for (int i : {BTN_LOGIN, BTN_CHANGE_PIN, BTN_DISPLAY_OBJECTS, BTN_DELETE, BTN_IMPORT}) {
        EXPECT_TRUE(IsWindowEnabled(AppState.tokenButtons[i])) << "button " << i;
    }
    EXPECT_TRUE(IsWindowEnabled(AppState.slotListView));
}

// No box is scripted here: with nothing selected, the command must not ask at all.
TEST_F(RemovalTest, NoSelectedObjectRowAsksNothing) {
    listFive();
    selectObjectRows({});
    deleteObjectsCommand(mainWindow);
    pumpFor(300);
    EXPECT_EQ(recordedMessageBoxCount(), 0u);
    EXPECT_TRUE(destroyed.empty());
    EXPECT_EQ(rowCount(AppState.objectListView), 5);
}

// Puts the window in the state the command leaves it in while a worker runs: list emptied, token
// buttons and slot list disabled. It then runs the worker itself on a removal built as
// newObjectRemoval(0, 0).
TEST_F(RemovalTest, WorkerWithoutASelectedRowStillRestoresEverything) {
    listFive();
    selectObjectRows({});
    SendMessageW(AppState.objectListView, LVM_DELETEALLITEMS, 0, 0);
    disableTokenButtons();
    EnableWindow(AppState.slotListView, FALSE);
    ObjectRemoval *nothing = newObjectRemoval(0, 0);
    ASSERT_NE(nothing, nullptr);
    // The worker runs on its own thread, as it would under the command, while this thread keeps
    // handling window messages.
    HANDLE thread = CreateThread(nullptr, 0, removeObjectsWorker, nothing, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    // Polls the thread handle with a zero timeout from inside pumpUntil, so the window keeps
    // processing messages while the worker runs, for up to 60 seconds.
    ASSERT_TRUE(pumpUntil([&] { return WaitForSingleObject(thread, 0) == WAIT_OBJECT_0; }, 60000));
    // Starts at 99 so that a failed GetExitCodeThread cannot pass as exit code 0.
    DWORD code = 99;
    GetExitCodeThread(thread, &code);
    CloseHandle(thread);
    EXPECT_EQ(code, 0u);
    EXPECT_TRUE(destroyed.empty());
    // With nothing to destroy, the worker still lists the token again (all five labels back) and
    // re-enables the controls.
    EXPECT_EQ(objectColumn(COL_LABEL), (Labels{L"o0", L"o1", L"o2", L"o3", L"o4"}));
    EXPECT_FALSE(AppState.workerBusy);
    EXPECT_TRUE(IsWindowEnabled(AppState.slotListView));
    EXPECT_TRUE(IsWindowEnabled(AppState.objectListView));
    EXPECT_TRUE(IsWindowEnabled(AppState.tokenButtons[BTN_DELETE]));
    EXPECT_TRUE(IsWindowEnabled(AppState.tokenButtons[BTN_LOGIN]));
}

// The same one-row removal as elsewhere, started through remove(true). One handle is destroyed and
// four rows remain.
TEST_F(RemovalTest, DeleteButtonRunsTheRemoval) {
    listFive();
    selectObjectRows({0});
    scriptMessageBoxAnswers({IDYES});
    remove(true);
    EXPECT_EQ(destroyed, std::vector<CK_OBJECT_HANDLE>{handles[0]});
    EXPECT_EQ(rowCount(AppState.objectListView), 4);
}

// The handles are the rows selected when the user gave the command: a token
// inserted into another slot while the box is up (the watcher selects it and
// empties the object list) does not change what is destroyed, on the token the
// rows came from. A token removed and put back meanwhile has other objects
// under those handles: nothing is destroyed, and the user is told.
TEST_F(RemovalTest, TheRowsChosenBeforeTheBoxAreTheOnesDestroyed) {
    // whileUp holds the commands sent while the confirmation is open. replaced marks the case
    // where slot 0's token leaves and comes back, so the old handles point at other objects.
    struct Case {
        const char *name;
        const wchar_t *whileUp; // softtoken-ctl commands run while the box is up
        bool replaced;
    } cases[] = {
        {"a token inserted into slot 1", L"insert 1", false},
        {"slot 0's token removed and put back", L"remove 0", true},
    };
    // Each case builds a fresh fixture with listFive(2), and the loop tears it down and sets it up
    // again at the end.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(listFive(2));
        selectObjectRows({1, 3});
        scriptMessageBoxAnswers({IDYES});
        // Runs while the confirmation box is showing, after the rows were read for the command and
        // before the answer takes effect.
        whileNextMessageBoxIsUp([&] {
            // Snapshot of the watcher's wait count, so pumpUntilWatcherWaitsAgain knows when the
            // watcher has handled the event and is waiting again.
            long waits = callCount(WRAP_C_WaitForSlotEvent);
            ctl(c.whileUp);
            if (!c.replaced) {
                EXPECT_TRUE(pumpUntilWatcherWaitsAgain(waits, [] { return selectedRow(AppState.slotListView) == 1; }))
                    << "the watcher did not select the new token";
                EXPECT_EQ(rowCount(AppState.objectListView), 0) << "the list was emptied under the box";
                return;
            }
            // After the removal the watcher disables every token button. Only then is the token
            // put back, and the test waits until slot 0's second column reads "Not logged in".
            EXPECT_TRUE(pumpUntilWatcherWaitsAgain(waits, [] { return !anyTokenButtonEnabled(); }));
            waits = callCount(WRAP_C_WaitForSlotEvent);
            ctl(L"insert 0");
            EXPECT_TRUE(pumpUntilWatcherWaitsAgain(
                waits, [] { return cellText(AppState.slotListView, 0, 1) == L"Not logged in"; }));
        });
        deleteObjectsCommand(mainWindow);
        // With the token replaced, the worker destroys nothing and shows a second box, so the test
        // waits for two boxes and an idle worker.
        if (c.replaced) {
            ASSERT_TRUE(pumpUntil([] { return recordedMessageBoxCount() >= 2 && !AppState.workerBusy; }, 30000))
                << "no message after the confirmation";
            EXPECT_TRUE(destroyed.empty());
            std::vector<RecordedBox> boxes = recordedMessageBoxes();
            ASSERT_EQ(boxes.size(), 2u);
            EXPECT_EQ(boxes[1].text, L"General error occured.\n\r");
            EXPECT_EQ(boxes[1].caption, L"General error");
            EXPECT_EQ(boxes[1].flags, (UINT)MB_ICONERROR);
            EXPECT_EQ(boxes[1].owner, mainWindow);
        } else {
            // The watcher's own calls count too: the worker is waited for by its destructions.
            ASSERT_TRUE(pumpUntil([&] { return callCount(WRAP_C_DestroyObject) >= 2 && !AppState.workerBusy; }, 60000))
                << "the removal worker did not finish";
            EXPECT_EQ(destroyed, (std::vector<CK_OBJECT_HANDLE>{handles[1], handles[3]}));
            EXPECT_EQ(recordedMessageBoxCount(), 1u) << "only the confirmation";
            // The token keeps the other three objects.
            CK_OBJECT_HANDLE found[8];
            CK_ULONG count = 0;
            // An empty template matches every object. The search goes straight through realList on
            // fillSession, not through the window's calls.
            ASSERT_EQ(realList->C_FindObjectsInit(fillSession, nullptr, 0), CKR_OK);
            ASSERT_EQ(realList->C_FindObjects(fillSession, found, 8, &count), CKR_OK);
            realList->C_FindObjectsFinal(fillSession);
            std::vector<CK_OBJECT_HANDLE> left(found, found + count);
            // Sorted because no search order is assumed. The expected vector is in creation order,
            // so this relies on handles growing as objects are created.
            std::sort(left.begin(), left.end());
            EXPECT_EQ(left, (std::vector<CK_OBJECT_HANDLE>{handles[0], handles[2], handles[4]}));
        }
        // Resets the fixture between cases. The framework's own TearDown then closes the state of
        // the last case's SetUp.
        TearDown();
        SetUp();
    }
}

} // namespace
