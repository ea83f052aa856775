// The harness itself: the dialog driver, the wrapping list and the pump must
// fail where they should, or every test built on them proves nothing.
#include <gtest/gtest.h>

#include "harness.h"
#include "seams.h"

namespace {

// These are the ids of the probe dialog resource that openProbe loads, and of its controls.
const int kProbeDialog = 900;
const int kProbeEdit = 1001;
const int kProbeCheck = 1002;
const int kProbeNested = 1003;

// This holds the nested dialog's result, or -1 until that dialog has ended.
int nestedResult = -1;

// On OK with text other than "good", the probe shows a box and stays open. On OK with "good", it
// ends with 2 when the check box is ticked and 1 otherwise. Cancel ends it with 0. The nested
// button opens a second probe owned by this one.
INT_PTR CALLBACK probeDialog(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    if (message == WM_INITDIALOG)
        return TRUE;
    if (message != WM_COMMAND)
        return FALSE;
    switch (LOWORD(wParam)) {
    case IDOK: {
        wchar_t text[32];
        GetDlgItemTextW(dialog, kProbeEdit, text, 32);
        if (wcscmp(text, L"good") != 0) {
            showMessageBox(dialog, L"Not good\r\n", L"Probe", MB_OK | MB_ICONERROR);
            return TRUE; // stays open
        }
        EndDialog(dialog, IsDlgButtonChecked(dialog, kProbeCheck) == BST_CHECKED ? 2 : 1);
        return TRUE;
    }
    case IDCANCEL:
        EndDialog(dialog, 0);
        return TRUE;
    case kProbeNested:
        nestedResult = (int)DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kProbeDialog), dialog,
                                            probeDialog, 0);
        return TRUE;
    }
    return FALSE;
}

INT_PTR openProbe() {
    return DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kProbeDialog), nullptr, probeDialog, 0);
}

class DialogDriverTest : public ::testing::Test {
  protected:
    // Records are cleared so each test counts only its own message boxes.
    void SetUp() override { clearSeamRecords(); }
    // The driver is stopped even when an assertion ended the test early.
    void TearDown() override { stopDialogDriver(); }
};

// Round one enters "bad", so a box is shown and the dialog stays open. Round two enters "good"
// with the box ticked, so the dialog ends with 2. One title is recorded because the same dialog
// served both rounds.
TEST_F(DialogDriverTest, SeveralRoundsWhileTheDialogStaysOpen) {
    startDialogDriver({{{{kProbeEdit, L"bad"}}, {}, IDOK}, {{{kProbeEdit, L"good"}}, {{kProbeCheck, true}}, IDOK}});
    EXPECT_EQ(openProbe(), 2);
    DialogDriverReport report = stopDialogDriver();
    EXPECT_EQ(report.roundsRun, 2);
    EXPECT_FALSE(report.ranOut);
    ASSERT_EQ(report.titles.size(), 1u);
    EXPECT_EQ(report.titles[0], L"Driver probe");
    auto boxes = recordedMessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, L"Not good\r\n");
    EXPECT_NE(boxes[0].owner, nullptr) << "owned by the dialog";
}

// After its only round leaves the dialog open, the driver cancels it, so the result is 0 and
// ranOut is set.
TEST_F(DialogDriverTest, DialogLeftOpenAfterTheLastRoundIsCancelledAndReported) {
    startDialogDriver({{{{kProbeEdit, L"bad"}}, {}, IDOK}});
    EXPECT_EQ(openProbe(), 0);
    DialogDriverReport report = stopDialogDriver();
    EXPECT_TRUE(report.ranOut);
    EXPECT_EQ(report.roundsRun, 1);
}

// Round one opens the inner probe, round two ends it with 1, and round three ends the outer probe
// with 2. This gives two titles, one per dialog.
TEST_F(DialogDriverTest, DialogOpenedByADialogTakesTheNextRounds) {
    nestedResult = -1;
    startDialogDriver({{{}, {}, kProbeNested},
                       {{{kProbeEdit, L"good"}}, {}, IDOK},
                       {{{kProbeEdit, L"good"}}, {{kProbeCheck, true}}, IDOK}});
    EXPECT_EQ(openProbe(), 2);
    EXPECT_EQ(nestedResult, 1);
    DialogDriverReport report = stopDialogDriver();
    EXPECT_EQ(report.titles.size(), 2u);
    EXPECT_EQ(report.roundsRun, 3);
    EXPECT_FALSE(report.ranOut);
}

CK_RV CK_CALL_SPEC innerGetInfo(CK_INFO_PTR info) {
    info->cryptokiVersion.major = 2;
    return CKR_OK;
}
CK_RV CK_CALL_SPEC overrideFinalize(CK_VOID_PTR) { return CKR_CANT_LOCK; }

TEST(WrapListTest, CountsInjectsAndOverrides) {
    // The list is static because the wrapper keeps a pointer to it after the test ends.
    static CK_FUNCTION_LIST inner = {};
    inner.C_GetInfo = innerGetInfo;
    CK_FUNCTION_LIST *list = wrapFunctionList(&inner);
    CK_INFO info = {};
    injectFault(WRAP_C_GetInfo, CKR_DEVICE_ERROR, 2);
    EXPECT_EQ(list->C_GetInfo(&info), CKR_DEVICE_ERROR);
    EXPECT_EQ(list->C_GetInfo(&info), CKR_DEVICE_ERROR);
    EXPECT_EQ(list->C_GetInfo(&info), CKR_OK) << "the fault was for two calls";
    EXPECT_EQ(info.cryptokiVersion.major, 2);
    // All three calls are counted, the two faulted ones included.
    EXPECT_EQ(callCount(WRAP_C_GetInfo), 3);
    EXPECT_EQ(list->C_Finalize(nullptr), CKR_FUNCTION_NOT_SUPPORTED) << "missing in the inner list";
    wrapOverrides().C_Finalize = overrideFinalize;
    EXPECT_EQ(list->C_Finalize(nullptr), CKR_CANT_LOCK);
    // Called without a count, the fault is expected to hold for all three calls that follow, until
    // clearFaults.
    injectFault(WRAP_C_GetPinPolicy, CKR_ARGUMENTS_BAD);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(list->C_GetPinPolicy(0, CKU_USER, nullptr, nullptr, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    clearFaults();
    EXPECT_EQ(list->C_GetPinPolicy(0, CKU_USER, nullptr, nullptr, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    // Four calls are counted: three faulted and one that reached no function.
    EXPECT_EQ(callCount(WRAP_C_GetPinPolicy), 4);
}

TEST(PumpTest, EndsAtTheDeadlineWhenTheConditionNeverHolds) {
    DWORD start = GetTickCount();
    EXPECT_FALSE(pumpUntil([] { return false; }, 200));
    // 190 rather than 200 leaves room for the coarse resolution of GetTickCount.
    EXPECT_GE(GetTickCount() - start, 190u);
}

bool delivered = false;

LRESULT CALLBACK recordAppMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_APP)
        delivered = true;
    return DefWindowProcW(window, message, wParam, lParam);
}

TEST(PumpTest, DispatchesMessagesThatMakeTheConditionTrue) {
    delivered = false;
    // A message-only window is used, with its window procedure replaced so that WM_APP can be
    // seen.
    HWND window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 1, 1, HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    SetWindowLongPtrW(window, GWLP_WNDPROC, (LONG_PTR)recordAppMessage);
    PostMessageW(window, WM_APP, 0, 0);
    // delivered becomes true only if pumpUntil dispatches the posted message.
    EXPECT_TRUE(pumpUntil([] { return delivered; }, 5000));
    DestroyWindow(window);
}

} // namespace
