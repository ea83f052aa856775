// setDefaultUserPin (command 102) in the live window, with and without the
// settings file.
#include <windows.h>

#include <commctrl.h>

#include <string>

#include "auth_fixture.h"

namespace {

// DefaultPinTest adds nothing to AuthTest; it only gathers the tests below under one fixture name.
class DefaultPinTest : public AuthTest {};

// Expected text shared by the three rows of kDefaultCases where the SO side cannot be used: a
// changed SO PIN, an SO counter with a failed try behind it, and a locked SO PIN. It is compared
// exactly, so it must stay as the app writes it.
const wchar_t kSoChanged[] = L"SO pincode is chagnged. Can't set pin.\r\n";

TEST_F(DefaultPinTest, FactoryTokenGetsTheDefaultPinAndTheUserLogsInWithIt) {
    startToken(TOKEN_FACTORY);
    std::wstring captionBefore = loginCaption(), statusBefore = slotStatus();
    // SendMessageW runs the command handler synchronously, so every box it shows has been recorded
    // by the time the assertions below run.
    SendMessageW(mainWindow, WM_COMMAND, MAKEWPARAM(102, BN_CLICKED), 0);
    ASSERT_EQ(recordedMessageBoxCount(), 1u);
    expectBox(0, L"User pincode is set to 7391", L"Successful set pin", MB_ICONINFORMATION, true);
    // A single C_Logout brings the session back to the public state, so the caption and status
    // saved above must be unchanged.
    EXPECT_EQ(callCount(WRAP_C_Logout), 1);
    EXPECT_EQ(appSessionState(), CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(loginCaption(), captionBefore);
    EXPECT_EQ(slotStatus(), statusBefore);
    EXPECT_TRUE(tokenFlags() & CKF_USER_PIN_INITIALIZED);

    // Clearing the records drops the success box, so the zero count below covers only the login.
    clearSeamRecords();
    // One round types 7391 into field 1003. No box and the user-functions state show that the PIN
    // set by command 102 is the one the token now takes.
    run(101, {round({{1003, L"7391"}})});
    EXPECT_EQ(recordedMessageBoxCount(), 0u);
    EXPECT_EQ(appSessionState(), CKS_RW_USER_FUNCTIONS);
    EXPECT_EQ(loginCaption(), L"Log out");
}

// One failure row. faultAt equal to WRAP_FUNCTION_COUNT means no fault is injected, and loginCalls
// and logoutCalls are the expected C_Login and C_Logout counts.
struct DefaultCase {
    const char *name;
    TokenState state;
    const char *soPin; // the token's SO PIN when made (null: the factory one)
    WrapFunction faultAt;
    CK_RV injected;
    const wchar_t *text;
    const wchar_t *caption;
    long loginCalls;
    long logoutCalls;
};

// Example: in "C_InitPIN fails" the login succeeds (1 call), so one logout follows (1). In "token
// information unreadable" nothing is logged in (0, 0), and the box uses its own caption.
const DefaultCase kDefaultCases[] = {
    {"user PIN already set", TOKEN_USER_PIN, nullptr, WRAP_FUNCTION_COUNT, 0, L"User pin has been already set.\r\n",
     L"Error in setting default pin", 0, 0},
    {"SO PIN changed", TOKEN_FACTORY, "otherso1", WRAP_FUNCTION_COUNT, 0, kSoChanged, L"Error in set pin", 1, 0},
    {"SO PIN with a failed try behind it", TOKEN_SO_COUNT_LOW, nullptr, WRAP_FUNCTION_COUNT, 0, kSoChanged,
     L"Error in set pin", 0, 0},
    {"SO PIN locked", TOKEN_SO_LOCKED, nullptr, WRAP_FUNCTION_COUNT, 0, kSoChanged, L"Error in set pin", 0, 0},
    {"a user logged in", TOKEN_FACTORY, nullptr, WRAP_C_Login, CKR_USER_ANOTHER_ALREADY_LOGGED_IN,
     L"User is logged in. Can't set pin.\r\n", L"Error in set pin", 1, 0},
    {"other login error", TOKEN_FACTORY, nullptr, WRAP_C_Login, CKR_DEVICE_ERROR,
     L"General error occured. Can't set pin.\r\n", L"Error in set pin", 1, 0},
    {"token information unreadable", TOKEN_FACTORY, nullptr, WRAP_C_GetTokenInfo, CKR_DEVICE_REMOVED,
     L"General error occured.\r\n", L"Set default pincode error", 0, 0},
    {"C_InitPIN fails", TOKEN_FACTORY, nullptr, WRAP_C_InitPIN, CKR_DEVICE_ERROR,
     L"General error occured. Can't set pin.\r\n", L"Error in set pin", 1, 1},
};

TEST_F(DefaultPinTest, EveryFailureBoxBelongsToTheMainWindow) {
    for (const DefaultCase &c : kDefaultCases) {
        SCOPED_TRACE(c.name);
        // Rows with their own SO PIN build the token through ctl and start the app directly. The
        // call counts are then reset, so startup calls do not reach the expected counts.
        if (c.soPin != nullptr) {
            ctl(L"init --slots 1 --pin-cost 1000");
            std::string so = c.soPin;
            ctl(L"insert 0 --so-pin " + std::wstring(so.begin(), so.end()));
            startApp(false);
            clearSeamRecords();
            resetCallCounts();
        } else {
            startToken(c.state);
        }
        // If startup failed fatally, the whole test returns, skipping the remaining rows.
        if (HasFatalFailure())
            return;
        // The chosen function fails once with the injected code.
        if (c.faultAt != WRAP_FUNCTION_COUNT)
            injectFault(c.faultAt, c.injected, 1);
        SendMessageW(mainWindow, WM_COMMAND, MAKEWPARAM(102, BN_CLICKED), 0);
        ASSERT_EQ(recordedMessageBoxCount(), 1u);
        expectBox(0, c.text, c.caption, MB_ICONERROR, true);
        EXPECT_EQ(callCount(WRAP_C_Login), c.loginCalls);
        EXPECT_EQ(callCount(WRAP_C_Logout), c.logoutCalls);
        // All rows run inside one TEST_F, so the fixture is reset by hand before the next row.
        TearDown();
        SetUp();
    }
}

TEST_F(DefaultPinTest, NoSlotSelectedShowsTheGeneralError) {
    startToken(TOKEN_FACTORY);
    LVITEMW none = {};
    none.stateMask = LVIS_SELECTED;
    // Index -1 applies the item state to every row. With stateMask LVIS_SELECTED and a zero state,
    // every row is deselected.
    SendMessageW(AppState.slotListView, LVM_SETITEMSTATE, (WPARAM)-1, (LPARAM)&none);
    // Resetting here makes the zero C_GetTokenInfo count below mean the handler stopped before
    // reading the token.
    clearSeamRecords();
    resetCallCounts();
    SendMessageW(mainWindow, WM_COMMAND, MAKEWPARAM(102, BN_CLICKED), 0);
    ASSERT_EQ(recordedMessageBoxCount(), 1u);
    expectBox(0, L"General error occured.\r\n", L"Set default pincode error", MB_ICONERROR, true);
    EXPECT_EQ(callCount(WRAP_C_GetTokenInfo), 0);
}

// One settings-file row. tokenSoPin is the SO PIN the token is made with, and userPin is the PIN
// expected to log in afterwards.
struct SettingsCase {
    const char *name;
    std::string file;       // empty: no file
    const char *tokenSoPin; // the token's SO PIN
    const wchar_t *success;
    const char *userPin;
};

// Rows whose file gives no FactorySoPin make the token with "saffron", which must be the SO PIN
// the app falls back to. Rows with no usable DefaultUserPin (other section, empty value) expect
// the built-in 7391.
const SettingsCase kSettingsCases[] = {
    {"both keys", "[Defaults]\r\nFactorySoPin=site-so-pin\r\nDefaultUserPin=2468\r\n", "site-so-pin",
     L"User pincode is set to 2468", "2468"},
    {"user PIN key missing", "[Defaults]\r\nFactorySoPin=site-so-pin\r\n", "site-so-pin",
     L"User pincode is set to 7391", "7391"},
    {"SO PIN key missing", "[Defaults]\r\nDefaultUserPin=24680\r\n", "saffron", L"User pincode is set to 24680",
     "24680"},
    {"other section only", "[Other]\r\nDefaultUserPin=1111\r\n", "saffron", L"User pincode is set to 7391", "7391"},
    {"empty value", "[Defaults]\r\nDefaultUserPin=\r\n", "saffron", L"User pincode is set to 7391", "7391"},
};

TEST_F(DefaultPinTest, SettingsFileReplacesTheBuiltInPins) {
    for (const SettingsCase &c : kSettingsCases) {
        SCOPED_TRACE(c.name);
        // The file is written before the token and the app are started.
        writeSettingsFile(c.file);
        ctl(L"init --slots 1 --pin-cost 1000");
        std::string so = c.tokenSoPin;
        ctl(L"insert 0 --so-pin " + std::wstring(so.begin(), so.end()));
        startApp(false);
        if (HasFatalFailure())
            return;
        clearSeamRecords();
        SendMessageW(mainWindow, WM_COMMAND, MAKEWPARAM(102, BN_CLICKED), 0);
        ASSERT_EQ(recordedMessageBoxCount(), 1u);
        expectBox(0, c.success, L"Successful set pin", MB_ICONINFORMATION, true);
        // tryLogin checks the PIN on the token itself, not only the text of the box.
        EXPECT_EQ(tryLogin(CKU_USER, c.userPin), CKR_OK);
        TearDown();
        SetUp();
    }
}

} // namespace
