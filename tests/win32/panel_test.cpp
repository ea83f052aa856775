// The token panel in the live window: the button-state rule in both modes, and
// selection changes.
#include <windows.h>

#include <commctrl.h>

#include "app_fixture.h"
#include "token_panel.h"
#include "ui_tables.h"

namespace {

// One row of the button rule: a PKCS#11 session state, the caption the login button must show, and
// one letter per token button.
struct ButtonCase {
    CK_ULONG state;
    const wchar_t *caption;
    // 'E' enabled, 'D' disabled, 'U' unchanged, for the seven token buttons
    const char *expected;
};

// States 0 to 2 share one row. State 3 disables the second button and enables the fifth. State 4
// leaves the fourth button as it was and disables the last three.
const ButtonCase kButtonCases[] = {
    {0, L"Login", "EEEEDEU"},   {1, L"Login", "EEEEDEU"},   {2, L"Login", "EEEEDEU"},
    {3, L"Log out", "EDEEEEU"}, {4, L"Log out", "EEEUDDD"},
};

// The parameter is the mode: false runs the window in normal mode, true in administrator mode.
class ButtonStateTest : public AppTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ButtonStateTest, TableForStatesZeroToFour) {
    bool admin = GetParam();
    makeStore(1, {});
    startApp(admin);
    for (const ButtonCase &c : kButtonCases) {
        // Each case runs twice, once with every token button disabled beforehand and once with
        // every one enabled, so that a 'U' button can be told apart from 'E' and 'D'.
        for (BOOL before : {FALSE, TRUE}) {
            for (HWND button : AppState.tokenButtons)
                EnableWindow(button, before);
            // Admin buttons are disabled first, so the later check can only pass if
            // updateButtonStates enabled them again.
            for (int i = 0; i < ADMIN_BUTTON_COUNT; ++i)
                if (AppState.adminButtons[i] != nullptr)
                    EnableWindow(AppState.adminButtons[i], FALSE);
            updateButtonStates(0, c.state);
            for (int i = 0; i < TOKEN_BUTTON_COUNT; ++i) {
                // For example, 'U' expects enabled only in the pass where the button was enabled
                // beforehand, while 'E' expects enabled in both passes.
                bool expected = c.expected[i] == 'E' || (c.expected[i] == 'U' && before);
                EXPECT_EQ(IsWindowEnabled(AppState.tokenButtons[i]) != FALSE, expected)
                    << "state " << c.state << ", button " << i << ", enabled before " << before;
            }
            EXPECT_EQ(windowText(AppState.tokenButtons[BTN_LOGIN]), c.caption) << "state " << c.state;
            for (int i = 0; i < ADMIN_BUTTON_COUNT; ++i) {
                // In normal mode the admin button slots hold nullptr, since those buttons are
                // never created.
                if (admin) {
                    EXPECT_TRUE(IsWindowEnabled(AppState.adminButtons[i])) << "state " << c.state << " admin " << i;
                } else {
                    EXPECT_EQ(AppState.adminButtons[i], nullptr);
                }
            }
        }
    }
}

// Thread body for the cross-thread test. State 3 (CKS_RW_USER_FUNCTIONS) is the row whose login
// caption is "Log out".
DWORD WINAPI updateFromAnotherThread(LPVOID) {
    updateButtonStates(0, CKS_RW_USER_FUNCTIONS);
    return 0;
}

TEST_P(ButtonStateTest, RuleWorksFromAnotherThread) {
    makeStore(1, {0});
    startApp(GetParam());
    HANDLE thread = CreateThread(nullptr, 0, updateFromAnotherThread, nullptr, 0, nullptr);
    // Changing the text or enabled state of a window owned by another thread goes through messages
    // that the owning thread must handle. The test therefore pumps messages until the thread ends,
    // instead of blocking on the handle.
    ASSERT_TRUE(pumpUntil([&] { return WaitForSingleObject(thread, 0) == WAIT_OBJECT_0; }));
    CloseHandle(thread);
    EXPECT_EQ(windowText(AppState.tokenButtons[BTN_LOGIN]), L"Log out");
    EXPECT_FALSE(IsWindowEnabled(AppState.tokenButtons[BTN_SET_DEFAULT_PIN]));
    EXPECT_TRUE(IsWindowEnabled(AppState.tokenButtons[BTN_DELETE]));
}

// The test sets up a state in which every effect of clearing the selection is visible: admin
// buttons turned on, an object row present and the warning flag cleared.
TEST_P(ButtonStateTest, ClearingTheSelectionDisablesThePanel) {
    bool admin = GetParam();
    makeStore(2, {0});
    startApp(admin);
    updateButtonStates(0, 0); // admin buttons on
    LVITEMW row = {};
    row.mask = LVIF_TEXT;
    row.pszText = const_cast<wchar_t *>(L"object");
    SendMessageW(AppState.objectListView, LVM_INSERTITEMW, 0, (LPARAM)&row);
    AppState.publicWarningPending = 0;

    LVITEMW none = {};
    none.stateMask = LVIS_SELECTED;
    // Item index -1 applies the state to every row, and a zero state under LVIS_SELECTED clears
    // the selection of every row.
    SendMessageW(AppState.slotListView, LVM_SETITEMSTATE, (WPARAM)-1, (LPARAM)&none);

    EXPECT_EQ(AppState.currentSlot, -1);
    // Clearing the selection sets publicWarningPending back to 1, which is why the test set it to
    // 0 beforehand.
    EXPECT_EQ(AppState.publicWarningPending, 1);
    EXPECT_EQ(rowCount(AppState.objectListView), 0);
    EXPECT_EQ(rowCount(AppState.tokenInfoListView), 0);
    EXPECT_FALSE(IsWindowEnabled(AppState.objectListView));
    for (HWND button : AppState.tokenButtons)
        EXPECT_FALSE(IsWindowEnabled(button));
    for (int i = 0; i < ADMIN_BUTTON_SLOTS; ++i) {
        if (admin) {
            EXPECT_FALSE(IsWindowEnabled(AppState.adminButtons[i])) << i;
        }
    }
}

// Only slot 0 holds a token in this store. Selecting row 1 keeps that row selected and sets
// currentSlot to 1, but leaves the info list empty and the panel disabled. Going back to row 0
// fills the info list and enables the panel again.
TEST_P(ButtonStateTest, SelectingAnEmptySlotDisablesThePanelAndKeepsTheRow) {
    makeStore(2, {0});
    startApp(GetParam());
    selectSlotRow(1);
    EXPECT_EQ(AppState.currentSlot, 1);
    EXPECT_EQ(selectedRow(AppState.slotListView), 1);
    EXPECT_EQ(rowCount(AppState.tokenInfoListView), 0);
    EXPECT_FALSE(IsWindowEnabled(AppState.tokenButtons[BTN_LOGIN]));
    EXPECT_FALSE(IsWindowEnabled(AppState.objectListView));
    selectSlotRow(0);
    EXPECT_EQ(cellText(AppState.tokenInfoListView, 0, 1), L"0");
    EXPECT_TRUE(IsWindowEnabled(AppState.tokenButtons[BTN_LOGIN]));
    EXPECT_TRUE(IsWindowEnabled(AppState.objectListView));
}

// Calls the selection handler again without changing the selection. The object row must stay, and
// the info list must end with 6 rows, not 12.
TEST_P(ButtonStateTest, SelectingTheSameSlotKeepsItsObjects) {
    makeStore(2, {0});
    startApp(GetParam());
    LVITEMW row = {};
    row.mask = LVIF_TEXT;
    row.pszText = const_cast<wchar_t *>(L"object");
    SendMessageW(AppState.objectListView, LVM_INSERTITEMW, 0, (LPARAM)&row);
    onSlotSelected(); // a click on the selected row
    EXPECT_EQ(rowCount(AppState.objectListView), 1);
    EXPECT_EQ(rowCount(AppState.tokenInfoListView), 6) << "cleared and shown again, not appended";
}

INSTANTIATE_TEST_SUITE_P(Modes, ButtonStateTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             // Gives the two instantiations the suffixes Normal and Admin instead
                             // of index numbers.
                             return std::string(info.param ? "Admin" : "Normal");
                         });

// Token text as the module hands it over: blank and NUL padding, full fields,
// bytes above 0x7F.
CK_RV CK_CALL_SPEC oddTokenText(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
    // The real token info is read first, and a failure is returned as is, before any field is
    // touched.
    CK_RV rv = wrappedInner()->C_GetTokenInfo(slot, info);
    if (rv != CKR_OK)
        return rv;
    memset(info->label, ' ', 32);
    // Nine bytes are copied: five text bytes (one of them above 0x7F), two blanks and two NULs.
    // The other 23 label bytes stay blank, so the shown label is the five text bytes.
    memcpy(info->label, "Lab\xE9l  \0\0", 9);
    // The manufacturer fills all 32 bytes with no padding, so all 32 characters must appear.
    memset(info->manufacturerID, 'M', 32);
    memset(info->serialNumber, ' ', 16);
    memcpy(info->serialNumber, "ABC", 3);
    memset(info->model, ' ', 16);
    memcpy(info->model, "\xC4\xFF", 2);
    // The versions 255.255 and 1.0 test the highest byte values and a zero minor, both shown in
    // plain decimal.
    info->hardwareVersion.major = 255;
    info->hardwareVersion.minor = 255;
    info->firmwareVersion.major = 1;
    info->firmwareVersion.minor = 0;
    return rv;
}

TEST_F(AppTest, TokenTextIsTrimmedAndWidenedByteForByte) {
    makeStore(1, {0});
    loadModule(false);
    wrapOverrides().C_GetTokenInfo = oddTokenText;
    ASSERT_EQ(startWindow(), 0);
    // Each byte becomes the wide character with the same code, so the high bytes come through with
    // no code-page conversion.
    EXPECT_EQ(cellText(AppState.slotListView, 0, 0), std::wstring(L"Lab\xE9l"));
    EXPECT_EQ(tokenInfoValues(), (std::vector<std::wstring>{L"0", std::wstring(32, L'M'), L"ABC",
                                                             std::wstring(L"\xC4\xFF"), L"255.255", L"1.0"}));
}

CK_RV CK_CALL_SPEC blankLabel(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
    CK_RV rv = wrappedInner()->C_GetTokenInfo(slot, info);
    // An all-blank label trims to an empty string. The login-state column must still be filled.
    memset(info->label, ' ', 32);
    return rv;
}

TEST_F(AppTest, LabelOfBlanksShowsEmpty) {
    makeStore(1, {0});
    loadModule(false);
    wrapOverrides().C_GetTokenInfo = blankLabel;
    ASSERT_EQ(startWindow(), 0);
    EXPECT_EQ(cellText(AppState.slotListView, 0, 0), L"");
    EXPECT_EQ(cellText(AppState.slotListView, 0, 1), L"Not logged in");
}

} // namespace
