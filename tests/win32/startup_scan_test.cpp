// Start-up: slot rows, the initial scan and the failures of start-up.
#include <windows.h>

#include <commctrl.h>

#include "app_fixture.h"
#include "startup.h"
#include "token_module.h"
#include "ui_tables.h"

namespace {

// The flags that every error box in these tests must carry.
const UINT kErrorBox = MB_OK | MB_ICONERROR;

using StartupTest = AppTest;

// With three empty slots, each row's first column holds a single blank and its second is empty. No
// session is opened and no box is shown. The later insertion proves that the slot watcher was
// started anyway.
TEST_F(StartupTest, NoTokenAtStartLeavesEverythingDisabledAndStillWatches) {
    makeStore(3, {});
    startApp();
    ASSERT_EQ(rowCount(AppState.slotListView), 3);
    for (int row = 0; row < 3; ++row) {
        EXPECT_EQ(cellText(AppState.slotListView, row, 0), L" ") << row;
        EXPECT_EQ(cellText(AppState.slotListView, row, 1), L"") << row;
    }
    EXPECT_EQ(selectedRow(AppState.slotListView), -1);
    EXPECT_EQ(rowCount(AppState.tokenInfoListView), 0);
    EXPECT_FALSE(anyTokenButtonEnabled());
    EXPECT_FALSE(IsWindowEnabled(AppState.objectListView));
    EXPECT_EQ(AppState.currentSlot, -1);
    EXPECT_EQ(callCount(WRAP_C_OpenSession), 0);
    EXPECT_EQ(recordedMessageBoxCount(), 0u);

    ctl(L"insert 1 --label Late");
    EXPECT_TRUE(pumpUntil([] { return cellText(AppState.slotListView, 1, 0) == L"Late"; }))
        << "the watcher runs even when no token was present";
}

// Slot 0 of two holds the only token, so it is read, selected and given a session. Its model has
// no 'e', so policy support is 1. A fresh session is not logged in, so the rule for states 0 to 2
// applies. Export stays off because no object is selected.
TEST_F(StartupTest, OneTokenIsReadSelectedAndShown) {
    makeStore(2, {});
    ctl(L"insert 0 --label First --serial ABC --manufacturer MMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMM "
        L"--model QV-R1 --hw-version 1.0 --fw-version 255.255");
    startApp();
    EXPECT_EQ(cellText(AppState.slotListView, 0, 0), L"First");
    EXPECT_EQ(cellText(AppState.slotListView, 0, 1), L"Not logged in");
    EXPECT_EQ(cellText(AppState.slotListView, 1, 0), L" ");
    EXPECT_EQ(cellText(AppState.slotListView, 1, 1), L"");
    EXPECT_EQ(selectedRow(AppState.slotListView), 0);
    EXPECT_EQ(AppState.currentSlot, 0);
    EXPECT_EQ(tokenInfoCaptions(), (std::vector<std::wstring>{L"Slot ID:", L"Manufacturer:", L"Serial:", L"Model:",
                                                               L"HW Version:", L"FW Version:"}));
    EXPECT_EQ(tokenInfoValues(),
              (std::vector<std::wstring>{L"0", std::wstring(32, L'M'), L"ABC", L"QV-R1", L"1.0", L"255.255"}));
    EXPECT_TRUE(IsWindowEnabled(AppState.objectListView));
    EXPECT_NE(AppState.sessions[0], 0u);
    EXPECT_EQ(AppState.policySupported[0], 1);
    // Nobody logged in on the fresh session.
    EXPECT_EQ(windowText(AppState.tokenButtons[BTN_LOGIN]), L"Login");
    EXPECT_TRUE(IsWindowEnabled(AppState.tokenButtons[BTN_DISPLAY_OBJECTS]));
    EXPECT_FALSE(IsWindowEnabled(AppState.tokenButtons[BTN_DELETE]));
    EXPECT_FALSE(IsWindowEnabled(AppState.tokenButtons[BTN_EXPORT])) << "export follows the object selection";
    EXPECT_EQ(recordedMessageBoxCount(), 0u);
}

// Tokens sit in slots 0, 1 and 3, and slot 2 stays blank. Each token gets its own session, three
// opens in all. Slot 1's model contains 'E', so it has no policy support. Only the first token's
// information fills the info list.
TEST_F(StartupTest, ThreeTokensEachGetARowAndASessionAndTheFirstIsSelected) {
    makeStore(4, {});
    ctl(L"insert 0 --label Zero");
    ctl(L"insert 1 --label One --model QV-E2");
    ctl(L"insert 3 --label Three");
    startApp();
    EXPECT_EQ(cellText(AppState.slotListView, 0, 0), L"Zero");
    EXPECT_EQ(cellText(AppState.slotListView, 1, 0), L"One");
    EXPECT_EQ(cellText(AppState.slotListView, 2, 0), L" ");
    EXPECT_EQ(cellText(AppState.slotListView, 2, 1), L"");
    EXPECT_EQ(cellText(AppState.slotListView, 3, 0), L"Three");
    for (int slot : {0, 1, 3})
        EXPECT_EQ(cellText(AppState.slotListView, slot, 1), L"Not logged in") << slot;
    EXPECT_EQ(callCount(WRAP_C_OpenSession), 3);
    EXPECT_NE(AppState.sessions[0], AppState.sessions[1]);
    EXPECT_NE(AppState.sessions[1], AppState.sessions[3]);
    EXPECT_NE(AppState.sessions[3], 0u);
    EXPECT_EQ(AppState.policySupported[0], 1);
    EXPECT_EQ(AppState.policySupported[1], 0) << "a model with an E has no PIN policy";
    EXPECT_EQ(AppState.policySupported[3], 1);
    EXPECT_EQ(selectedRow(AppState.slotListView), 0);
    ASSERT_EQ(rowCount(AppState.tokenInfoListView), 6) << "the first token's information, once";
    EXPECT_EQ(cellText(AppState.tokenInfoListView, 0, 1), L"0");
}

// Every list and button the scan fills or switches is shown when start-up is
// over (the scan holds back their drawing, never their visibility), and each
// of them waits to be drawn whole by the first paint of the message loop.
TEST_F(StartupTest, EveryControlIsShownAndWaitsForItsPaintAfterTheScan) {
    // Both modes run in one test, so TearDown and SetUp are called by hand between passes, giving
    // each mode a fresh fixture.
    for (bool admin : {false, true}) {
        SCOPED_TRACE(admin ? "admin" : "normal");
        makeStore(3, {0, 2});
        loadModule(admin);
        ASSERT_EQ(startWindow(), 0);
        std::vector<HWND> controls = {AppState.slotListView, AppState.tokenInfoListView, AppState.objectListView};
        for (HWND button : AppState.tokenButtons)
            controls.push_back(button);
        for (HWND button : AppState.adminButtons)
            if (button != nullptr)
                controls.push_back(button);
        // Expects the three lists plus the token buttons, plus every admin button slot in admin
        // mode only.
        EXPECT_EQ(controls.size(), admin ? 3u + TOKEN_BUTTON_COUNT + ADMIN_BUTTON_SLOTS : 3u + TOKEN_BUTTON_COUNT);
        for (HWND control : controls) {
            EXPECT_TRUE(IsWindowVisible(control)) << GetDlgCtrlID(control);
            // A nonzero GetUpdateRect means the control still has an invalid region that the first
            // paint will draw.
            EXPECT_TRUE(GetUpdateRect(control, nullptr, FALSE)) << GetDlgCtrlID(control) << " is not to be painted";
        }
        EXPECT_EQ(rowCount(AppState.slotListView), 3);
        EXPECT_EQ(rowCount(AppState.tokenInfoListView), 6);
        EXPECT_TRUE(IsWindowEnabled(AppState.tokenButtons[BTN_DISPLAY_OBJECTS]));
        TearDown();
        SetUp();
    }
}

// One start-up failure: a name for the test suffix, the wrapped function that fails, and the text
// its error box must show.
struct ScanFailure {
    const char *name;
    WrapFunction function;
    const wchar_t *text;
};

class ScanFailureTest : public StartupTest, public ::testing::WithParamInterface<ScanFailure> {};

// The fault hits slot 0's call only, since slot 1 is read and shown. Slot 0 stays blank and
// nothing is selected, because the first token failed.
TEST_P(ScanFailureTest, FailingFirstTokenIsReportedAndNothingIsSelected) {
    makeStore(2, {});
    ctl(L"insert 0 --label Zero");
    ctl(L"insert 1 --label One");
    loadModule(false);
    injectFault(GetParam().function, CKR_DEVICE_ERROR, 1);
    ASSERT_EQ(startWindow(), 0);
    auto boxes = recordedMessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, GetParam().text);
    EXPECT_EQ(boxes[0].caption, L"PKCS#11 error");
    EXPECT_EQ(boxes[0].flags, kErrorBox);
    EXPECT_EQ(boxes[0].owner, mainWindow) << "the window exists: the box is its own";
    EXPECT_EQ(cellText(AppState.slotListView, 0, 0), L" ") << "the failed slot keeps its blank";
    EXPECT_EQ(cellText(AppState.slotListView, 0, 1), L"");
    EXPECT_EQ(cellText(AppState.slotListView, 1, 0), L"One") << "the scan goes on with the next slot";
    EXPECT_EQ(cellText(AppState.slotListView, 1, 1), L"Not logged in");
    EXPECT_EQ(selectedRow(AppState.slotListView), -1);
    EXPECT_EQ(rowCount(AppState.tokenInfoListView), 0);
    EXPECT_FALSE(anyTokenButtonEnabled());
}

INSTANTIATE_TEST_SUITE_P(
    Scan, ScanFailureTest,
    ::testing::Values(ScanFailure{"TokenInfo", WRAP_C_GetTokenInfo, L"Can't retreive token's information\r\n"},
                      ScanFailure{"OpenSession", WRAP_C_OpenSession, L"Open session failed\r\n"}),
    [](const ::testing::TestParamInfo<ScanFailure> &info) { return std::string(info.param.name); });

// Fails the session open for slot 1 only. Every other slot goes through to the wrapped module.
CK_RV CK_CALL_SPEC openFailsForSlotOne(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR application, CK_NOTIFY notify,
                                        CK_SESSION_HANDLE_PTR session) {
    if (slot == 1)
        return CKR_DEVICE_ERROR;
    return wrappedInner()->C_OpenSession(slot, flags, application, notify, session);
}

// What the panel looks like when the scan reaches the token after a failed one,
// that is after the failure box was shown.
bool panelShownAtSlotTwo = false;
// Slot 2 is read after slot 1 failed, and so after the error box. The test records here whether
// the lists and the login button were already visible at that point.
CK_RV CK_CALL_SPEC tokenInfoNotingThePanel(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
    if (slot == 2)
        panelShownAtSlotTwo = IsWindowVisible(AppState.slotListView) && IsWindowVisible(AppState.tokenInfoListView) &&
                              IsWindowVisible(AppState.tokenButtons[BTN_LOGIN]);
    return wrappedInner()->C_GetTokenInfo(slot, info);
}

// Tokens are in all three slots, and slot 1's session fails. This gives exactly one box, and slot
// 2 must still be filled after it.
TEST_F(StartupTest, AFailureBoxStandsOverAShownPanel) {
    makeStore(3, {0, 1, 2});
    loadModule(false);
    panelShownAtSlotTwo = false;
    wrapOverrides().C_OpenSession = openFailsForSlotOne;
    wrapOverrides().C_GetTokenInfo = tokenInfoNotingThePanel;
    ASSERT_EQ(startWindow(), 0);
    ASSERT_EQ(recordedMessageBoxCount(), 1u);
    EXPECT_TRUE(panelShownAtSlotTwo) << "the panel was still held back when the box came up";
    EXPECT_EQ(cellText(AppState.slotListView, 2, 1), L"Not logged in");
    EXPECT_TRUE(IsWindowVisible(AppState.slotListView));
}

// The same slot 1 failure: slot 0 stays selected and shown in the info list, slot 1 keeps its
// blank row, and slot 2 is filled.
TEST_F(StartupTest, FailingSecondTokenKeepsTheFirstSelected) {
    makeStore(3, {0, 1, 2});
    loadModule(false);
    wrapOverrides().C_OpenSession = openFailsForSlotOne;
    ASSERT_EQ(startWindow(), 0);
    auto boxes = recordedMessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, L"Open session failed\r\n");
    EXPECT_EQ(selectedRow(AppState.slotListView), 0);
    EXPECT_EQ(cellText(AppState.slotListView, 0, 1), L"Not logged in");
    EXPECT_EQ(cellText(AppState.slotListView, 1, 0), L" ");
    EXPECT_EQ(cellText(AppState.slotListView, 1, 1), L"");
    EXPECT_EQ(cellText(AppState.slotListView, 2, 1), L"Not logged in");
    EXPECT_EQ(cellText(AppState.tokenInfoListView, 0, 1), L"0");
}

// Slot 0's token is taken out while the scan opens slot 1's session, after the
// scan read slot 0: the watcher, started afterwards, still handles its removal
// (row emptied, slot 1's token selected and shown, its buttons enabled).
bool removeAtSlotOne = false;
// A copy of the fixture's store path, because the plain callback below cannot reach the fixture.
std::wstring removingStore;
// Opens the session first, then removes slot 0's token once, during slot 1's open. The flag is
// cleared so that no later open removes it again.
CK_RV CK_CALL_SPEC openRemovesSlotZero(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR application, CK_NOTIFY notify,
                                       CK_SESSION_HANDLE_PTR session) {
    CK_RV rv = wrappedInner()->C_OpenSession(slot, flags, application, notify, session);
    if (slot == 1 && removeAtSlotOne) {
        removeAtSlotOne = false;
        std::string out;
        EXPECT_EQ(runSoftTokenCtl(removingStore, L"remove 0", &out), 0) << out;
    }
    return rv;
}

// The watcher must empty row 0 completely (an empty string, not the single blank of a never-filled
// row), move the selection to slot 1 and show its slot ID.
TEST_F(StartupTest, TokenRemovedDuringTheScanIsRemovedByTheWatcher) {
    makeStore(2, {0, 1});
    loadModule(false);
    removeAtSlotOne = true;
    removingStore = store;
    wrapOverrides().C_OpenSession = openRemovesSlotZero;
    ASSERT_EQ(startWindow(), 0);
    EXPECT_FALSE(removeAtSlotOne) << "the scan opened no session for slot 1";
    bool handled = pumpUntil([] {
        return cellText(AppState.slotListView, 0, 0).empty() && selectedRow(AppState.slotListView) == 1 &&
               cellText(AppState.tokenInfoListView, 0, 1) == L"1" &&
               IsWindowEnabled(AppState.tokenButtons[BTN_LOGIN]);
    });
    // Row 0's text is narrowed character by character, only for the failure message.
    std::wstring row0 = cellText(AppState.slotListView, 0, 0);
    EXPECT_TRUE(handled) << "slot 0's removal was never handled; row 0 reads \"" << std::string(row0.begin(), row0.end())
                         << "\", selected row " << selectedRow(AppState.slotListView);
    EXPECT_EQ(cellText(AppState.slotListView, 0, 1), L"");
    EXPECT_EQ(AppState.currentSlot, 1);
    EXPECT_EQ(recordedMessageBoxCount(), 0u);
}

// If the slots cannot be counted, start-up ends with EXIT_SLOTS_NOT_COUNTED before any window
// exists. Its box therefore has no owner.
TEST_F(StartupTest, CountingTheSlotsFailsWithExitCodeTwoAndNoWindow) {
    makeStore(2, {0});
    loadModule(false);
    injectFault(WRAP_C_GetSlotList, CKR_DEVICE_ERROR, 1);
    EXPECT_EQ(startWindow(), EXIT_SLOTS_NOT_COUNTED);
    EXPECT_EQ(mainWindow, nullptr);
    EXPECT_EQ(FindWindowW(L"Window Class", nullptr), nullptr);
    auto boxes = recordedMessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, L"Error in commmunicating with quenvar slots\r\n");
    EXPECT_EQ(boxes[0].caption, L"PKCS#11 loading Failed");
    EXPECT_EQ(boxes[0].flags, kErrorBox);
    EXPECT_EQ(boxes[0].owner, nullptr);
}

// A module whose slot ids and counts go beyond what the window can hold.
CK_RV CK_CALL_SPEC manySlots(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    // A query over all slots reports 70, more than the 64 rows. The token query follows the
    // PKCS#11 two-call pattern: a null list gets the count, and a list that is too small gets
    // CKR_BUFFER_TOO_SMALL with the count needed.
    if (!tokenPresent) {
        *count = 70;
        return CKR_OK;
    }
    if (list == nullptr || *count < 2) {
        *count = 2;
        return list == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
    }
    list[0] = 66; // no row, no array entry
    list[1] = 1;
    *count = 2;
    return CKR_OK;
}

// The highest slot id passed to C_GetTokenInfo, so the test can show that ids beyond the rows are
// never read.
CK_ULONG highestSlotRead = 0;
CK_RV CK_CALL_SPEC recordTokenInfoSlot(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
    if (slot > highestSlotRead)
        highestSlotRead = slot;
    return wrappedInner()->C_GetTokenInfo(slot, info);
}

// 70 slots give 64 rows. Slot 66 is skipped without being read, and slot 1's token still fills its
// row.
TEST_F(StartupTest, AtMostSixtyFourRowsAndSlotIdsBeyondAreIgnored) {
    makeStore(2, {});
    ctl(L"insert 1 --label One");
    loadModule(false);
    wrapOverrides().C_GetSlotList = manySlots;
    highestSlotRead = 0;
    wrapOverrides().C_GetTokenInfo = recordTokenInfoSlot;
    ASSERT_EQ(startWindow(), 0);
    EXPECT_EQ(rowCount(AppState.slotListView), 64);
    EXPECT_EQ(highestSlotRead, 1u) << "slot 66 is never read";
    EXPECT_EQ(cellText(AppState.slotListView, 1, 0), L"One");
    EXPECT_EQ(selectedRow(AppState.slotListView), -1) << "the first entry (66) was skipped, so no token is selected";
}

CK_RV CK_CALL_SPEC noSlots(CK_BBOOL, CK_SLOT_ID_PTR, CK_ULONG_PTR count) {
    *count = 0;
    return CKR_OK;
}

// With zero slots the window still appears, and the watcher still calls C_WaitForSlotEvent.
TEST_F(StartupTest, ModuleWithoutSlotsStillShowsTheWindowAndWatches) {
    makeStore(1, {});
    loadModule(false);
    wrapOverrides().C_GetSlotList = noSlots;
    ASSERT_EQ(startWindow(), 0);
    EXPECT_TRUE(IsWindowVisible(mainWindow));
    EXPECT_EQ(rowCount(AppState.slotListView), 0);
    EXPECT_TRUE(pumpUntil([] { return callCount(WRAP_C_WaitForSlotEvent) >= 1; }));
}

// The command line decides the mode: a "1" anywhere means administrator mode.
struct ModeCase {
    // Passed unchanged to startUp.
    const char *commandLine;
    // The value AppState.adminMode must hold afterwards.
    unsigned char adminMode;
    const wchar_t *title;
    // The expected outer window height, matching mainWindowHeight for that mode.
    LONG height;
};
// "-x 1" contains a '1' and selects administrator mode, with the Admin title and a height of 535.
// "admin" has none, so it gives the plain title and 490.
const ModeCase kModeCases[] = {
    {"-x 1", 1, L"Quenvar Token Manager Admin v0.105 z950627_1", 535},
    {"admin", 0, L"Quenvar Token Manager v0.105 z950627_1", 490},
};

// Makes gtest print a failing case as its quoted command line instead of raw bytes.
void PrintTo(const ModeCase &c, std::ostream *os) { *os << '"' << c.commandLine << '"'; }

class ModeTest : public AppTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ModeTest, CommandLineDecidesTheMode) {
    const ModeCase &c = GetParam();
    makeStore(1, {0});
    setStoreEnvironment(store);
    // Here startUp loads the module itself, so afterwards the fixture records that the module is
    // loaded, along with its function list, as loadModule would.
    ASSERT_EQ(startUp(GetModuleHandleW(nullptr), c.commandLine, SW_SHOW, &mainWindow), 0);
    moduleLoaded = true;
    realList = AppState.functionList;
    EXPECT_EQ(AppState.adminMode, c.adminMode);
    EXPECT_EQ(windowText(mainWindow), c.title);
    RECT r;
    GetWindowRect(mainWindow, &r);
    EXPECT_EQ(r.bottom - r.top, c.height);
}

INSTANTIATE_TEST_SUITE_P(CommandLines, ModeTest, ::testing::ValuesIn(kModeCases));

// A class with the same name is registered first, so the window-class registration inside
// prepareWindowing fails and must report it in a box.
TEST_F(StartupTest, ClassAlreadyTakenIsReported) {
    WNDCLASSEXW other = {};
    other.cbSize = sizeof other;
    other.lpfnWndProc = DefWindowProcW;
    other.hInstance = GetModuleHandleW(nullptr);
    other.lpszClassName = L"Window Class";
    ASSERT_NE(RegisterClassExW(&other), 0);
    prepareWindowing(GetModuleHandleW(nullptr));
    auto boxes = recordedMessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, L"Window class creation failed\r\n");
    EXPECT_EQ(boxes[0].caption, L"Window Class Failed");
    EXPECT_EQ(boxes[0].flags, kErrorBox);
}

// With the class unregistered, window creation fails. Start-up returns EXIT_NO_WINDOW without
// opening any session.
TEST_F(StartupTest, NoWindowEndsStartUpWithAnExitCodeInsteadOfWaiting) {
    makeStore(1, {0});
    loadModule(false);
    UnregisterClassW(L"Window Class", GetModuleHandleW(nullptr));
    EXPECT_EQ(startWindow(), EXIT_NO_WINDOW);
    auto boxes = recordedMessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, L"Window creation failed\r\n");
    EXPECT_EQ(boxes[0].caption, L"Window Creation Failed");
    EXPECT_EQ(boxes[0].flags, kErrorBox);
    EXPECT_EQ(callCount(WRAP_C_OpenSession), 0) << "no scan without a window";
}

// WM_CLOSE is posted before the loop runs, so the loop handles it, destroys the window and returns
// 0.
TEST_F(StartupTest, ClosingTheWindowEndsTheMessageLoopWithZero) {
    makeStore(1, {0});
    startApp();
    PostMessageW(mainWindow, WM_CLOSE, 0, 0);
    EXPECT_EQ(runMessageLoop(), 0);
    EXPECT_FALSE(IsWindow(mainWindow));
}

} // namespace
