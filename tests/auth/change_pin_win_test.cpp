// ChangePinDialog, ChangeSoPinDialog and UnblockPinDialog in the live window.
#include <windows.h>

#include <string>

#include "auth_fixture.h"

namespace {

class ChangePinTest : public AuthTest {};

// Compared character for character with the box text, so these must match the program's wording
// exactly.
const wchar_t kConstraints[] = L"The entered user pincode is invalid duo to pincode constraints.\r\n";
const wchar_t kMismatch[] = L"Pincode mismatch.\r\n";

struct ChangeCase {
    const char *name;
    TokenState state;
    const wchar_t *oldPin;
    const wchar_t *newPin;
    CK_RV injected;
    const wchar_t *text;
    const wchar_t *caption;
    UINT flags;
    // True when the dialog stays open after the box, so the test adds a Cancel round to close it.
    bool stays;
    const char *pinThatWorks; // afterwards, for the role that was changed (null: not checked)
};

// Each row runs on a fresh token. For "wrong old user PIN" nothing is injected: the token itself
// refuses 9999, the error box shows, the dialog stays, and afterwards 1234 still logs the user in.
const ChangeCase kChangeCases[] = {
    {"user changes own PIN", TOKEN_USER_LOGGED_IN, L"1234", L"5678", 0,
     L"The user pincode changed successfully.\r\n", L"Successful change pin operation", MB_ICONINFORMATION, false,
     "5678"},
    {"nobody logged in changes the user PIN", TOKEN_USER_PIN, L"1234", L"5678", 0,
     L"The user pincode changed successfully.\r\n", L"Successful change pin operation", MB_ICONINFORMATION, false,
     "5678"},
    {"SO changes the SO PIN", TOKEN_SO_LOGGED_IN, L"saffron", L"newsopin", 0, L"SO pincode changed successfully.\r\n",
     L"", MB_ICONINFORMATION, false, nullptr},
    {"wrong old user PIN", TOKEN_USER_LOGGED_IN, L"9999", L"5678", 0, L"The old user pincode is wrong.\r\n",
     L"Wrong user pincode", MB_ICONERROR, true, "1234"},
    {"wrong old SO PIN", TOKEN_SO_LOGGED_IN, L"wrongso", L"newsopin", 0, L"The old SO pincode is wrong.\r\n",
     L"Wrong SO pincode", MB_ICONERROR, true, nullptr},
    {"new PIN outside the policy", TOKEN_USER_LOGGED_IN, L"1234", L"12345678901234567", 0, kConstraints,
     L"Invalid user pincode", MB_ICONERROR, true, "1234"},
    {"user PIN locked", TOKEN_USER_LOCKED, L"1234", L"5678", 0, L"The user pincode is locked.\r\n",
     L"Locked user pincode", MB_ICONERROR, false, nullptr},
    {"SO PIN locked (SO wording)", TOKEN_SO_LOGGED_IN, L"saffron", L"newsopin", CKR_PIN_LOCKED,
     L"The SO pincode is locked.\r\n", L"Locked SO pincode", MB_ICONERROR, false, nullptr},
    {"nobody logged in, module wants a login", TOKEN_USER_PIN, L"1234", L"5678", CKR_USER_TYPE_INVALID,
     L"To change user pincode, you should login to token.\r\n", L"problem in changing user pincode", MB_ICONERROR,
     true, "1234"},
    {"any other", TOKEN_USER_LOGGED_IN, L"1234", L"5678", CKR_DEVICE_ERROR, L"An error occured.\r\n",
     L"Initialize pin error", MB_ICONERROR, false, "1234"},
};

TEST_F(ChangePinTest, EveryRowInBothWordings) {
    for (const ChangeCase &c : kChangeCases) {
        SCOPED_TRACE(c.name);
        // Every row builds its own store and window; the TearDown and SetUp at the end of the loop
        // make that possible.
        startToken(c.state);
        if (HasFatalFailure())
            return;
        // Taken before the command so the test can show that the dialog neither logs anyone in nor
        // out.
        CK_ULONG stateBefore = appSessionState();
        // A zero code means the token answers on its own; otherwise C_SetPIN's answer is injected.
        if (c.injected != 0)
            injectFault(WRAP_C_SetPIN, c.injected, 1);
        // Field 1003 takes the old PIN and 1006 and 1007 the new one twice; on opening, the focus
        // must be on 1003.
        std::vector<DialogRound> rounds = {round({{1003, c.oldPin}, {1006, c.newPin}, {1007, c.newPin}}, IDOK,
                                                 expectFocusAndTexts(1003, {}))};
        if (c.stays) // fields as typed, focus where it was
            rounds.push_back(round({}, IDCANCEL,
                                   expectFocusAndTexts(1003, {{1003, c.oldPin}, {1006, c.newPin}, {1007, c.newPin}})));
        DialogDriverReport report = run(103, rounds);
        EXPECT_EQ(report.titles, std::vector<std::wstring>{L"Change pincode"});
        EXPECT_EQ(report.roundsRun, c.stays ? 2 : 1);
        // One C_SetPIN and no login or logout: the dialog works with the session in whatever state
        // it finds it.
        EXPECT_EQ(callCount(WRAP_C_SetPIN), 1);
        ASSERT_EQ(recordedMessageBoxCount(), 1u);
        expectBox(0, c.text, c.caption, c.flags);
        EXPECT_EQ(appSessionState(), stateBefore) << "the login state is left as it was";
        EXPECT_EQ(callCount(WRAP_C_Login), 0);
        EXPECT_EQ(callCount(WRAP_C_Logout), 0);
        // Skipped while the user is still logged in, since PKCS#11 refuses a second user login by
        // the same application.
        if (c.pinThatWorks != nullptr && stateBefore != CKS_RW_USER_FUNCTIONS) {
            EXPECT_EQ(tryLogin(CKU_USER, c.pinThatWorks), CKR_OK);
        }
        // Closes `own`, resets it to 0 and starts again, so the next row begins on a clean store
        // and window.
        TearDown();
        SetUp();
    }
}

struct LocalCase {
    const char *name;
    int dialogCommand;
    std::vector<std::pair<int, std::wstring>> fields;
    const wchar_t *text;
    const wchar_t *caption;
};

// The confirmation is checked before the length; neither reaches the module.
const LocalCase kLocalCases[] = {
    {"change: mismatch with a short old PIN", 103, {{1003, L"12"}, {1006, L"5678"}, {1007, L"5679"}}, kMismatch,
     L"Pincode mismatch"},
    {"change: case matters", 103, {{1003, L"1234"}, {1006, L"abcd"}, {1007, L"ABCD"}}, kMismatch,
     L"Pincode mismatch"},
    {"change: short old PIN", 103, {{1003, L"123"}, {1006, L"5678"}, {1007, L"5678"}},
     L"The entered old pincode is too short.\r\n", L"Invalid user pincode"},
    {"change SO: mismatch with a short old PIN", 203, {{1003, L"sa"}, {1006, L"newso1"}, {1007, L"newso2"}},
     kMismatch, L"Pincode mismatch"},
    {"change SO: short old PIN", 203, {{1003, L"saf"}, {1006, L"newso1"}, {1007, L"newso1"}},
     L"The entered old pincode is too short.\r\n", L"Invalid user pincode"},
    {"unblock: mismatch", 202, {{1008, L"saffron"}, {1006, L"5678"}, {1007, L"5670"}}, kMismatch,
     L"Pincode mismatch"},
    {"unblock: short user PIN", 202, {{1008, L"saffron"}, {1006, L"567"}, {1007, L"567"}},
     L"User pincode is too short.\r\n", L"Invalid user pincode"},
};

TEST_F(ChangePinTest, LocalChecksStayOpenWithFieldsAsTyped) {
    // The cases share one logged-in token because none of them reaches the module; only the
    // records and counts are cleared per case.
    startToken(TOKEN_USER_LOGGED_IN, true);
    for (const LocalCase &c : kLocalCases) {
        SCOPED_TRACE(c.name);
        clearSeamRecords();
        resetCallCounts();
        DialogDriverReport report =
            run(c.dialogCommand, {round(c.fields), round({}, IDCANCEL, expectFocusAndTexts(0, c.fields))});
        EXPECT_EQ(report.roundsRun, 2);
        ASSERT_EQ(recordedMessageBoxCount(), 1u);
        expectBox(0, c.text, c.caption, MB_ICONERROR);
        // The sum is zero only if no module call was made for any of the three functions.
        EXPECT_EQ(callCount(WRAP_C_SetPIN) + callCount(WRAP_C_InitPIN) + callCount(WRAP_C_Login), 0);
    }
    EXPECT_EQ(appSessionState(), CKS_RW_USER_FUNCTIONS) << "nobody was logged out by a local refusal";
}

class SoDialogTest : public AuthTest {};

const wchar_t kOldSoWrong[] = L"The old SO pincode is wrong.\r\n";

TEST_F(SoDialogTest, ChangeSoPinLogsTheUserOutAndTheSoOutAfterSuccess) {
    startToken(TOKEN_USER_LOGGED_IN, true);
    DialogDriverReport report =
        run(203, {round({{1003, L"saffron"}, {1006, L"newsopin"}, {1007, L"newsopin"}}, IDOK,
                        expectFocusAndTexts(1003, {}))});
    EXPECT_EQ(report.titles, std::vector<std::wstring>{L"Change SO pincode"});
    ASSERT_EQ(recordedMessageBoxCount(), 1u);
    expectBox(0, L"The SO pincode changed successfully.\r\n", L"Successful change pin", MB_ICONINFORMATION);
    // A public session means the user was logged out before the SO login and the SO logged out
    // after the success.
    EXPECT_EQ(appSessionState(), CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(loginCaption(), L"Login");
    EXPECT_EQ(slotStatus(), L"Logged in") << "the row's status text is not rewritten";
    // Through a separate session: the new SO PIN logs in and the old one is refused.
    EXPECT_EQ(tryLogin(CKU_SO, "newsopin"), CKR_OK);
    EXPECT_EQ(tryLogin(CKU_SO, "saffron"), CKR_PIN_INCORRECT);
}

struct SoCase {
    const char *name;
    int command;
    TokenState state;
    std::vector<std::pair<int, std::wstring>> fields;
    // WRAP_FUNCTION_COUNT stands for no injection; the token then answers on its own.
    WrapFunction faultAt;
    CK_RV injected;
    const wchar_t *text;
    const wchar_t *caption;
    bool stays;
    int focusAfter;         // 0: not checked
    CK_ULONG stateWhileOpen; // session state seen by the next round when it stays
};

const std::vector<std::pair<int, std::wstring>> kSoFields = {{1003, L"saffron"}, {1006, L"newsopin"},
                                                              {1007, L"newsopin"}};
const std::vector<std::pair<int, std::wstring>> kWrongSoFields = {{1003, L"wrongso1"}, {1006, L"newsopin"},
                                                                   {1007, L"newsopin"}};
// The unblock dialog takes the SO PIN in field 1008 rather than 1003.
const std::vector<std::pair<int, std::wstring>> kUnblock = {{1008, L"saffron"}, {1006, L"5678"}, {1007, L"5678"}};
const std::vector<std::pair<int, std::wstring>> kUnblockWrongSo = {{1008, L"wrongso1"}, {1006, L"5678"},
                                                                    {1007, L"5678"}};

// Rows follow the dialog's stages: the SO login first, then C_SetPIN or C_InitPIN. In "change SO:
// wrong old SO PIN at login" the user starts logged in, the failed SO login leaves the session
// public, and the dialog stays with the focus back on 1003.
const SoCase kSoCases[] = {
    // Change SO pincode: the SO login.
    {"change SO: wrong old SO PIN at login", 203, TOKEN_USER_LOGGED_IN, kWrongSoFields, WRAP_FUNCTION_COUNT, 0,
     kOldSoWrong, L"Wrong SO pincode", true, 1003, CKS_RW_PUBLIC_SESSION},
    {"change SO: SO PIN locked", 203, TOKEN_SO_LOCKED, kSoFields, WRAP_FUNCTION_COUNT, 0,
     L"The SO pincode is locked.\r\n", L"Locked SO pincode", false, 0, 0},
    {"change SO: other login error", 203, TOKEN_USER_PIN, kSoFields, WRAP_C_Login, CKR_DEVICE_ERROR,
     L"An error occured during SO login.\r\n", L"SO login failure", false, 0, 0},
    // Change SO pincode: C_SetPIN.
    {"change SO: new SO PIN too short for the module", 203, TOKEN_USER_PIN,
     {{1003, L"saffron"}, {1006, L"abc"}, {1007, L"abc"}}, WRAP_FUNCTION_COUNT, 0, kConstraints,
     L"Invalid user pincode", true, 0, CKS_RW_SO_FUNCTIONS},
    {"change SO: wrong old PIN at C_SetPIN", 203, TOKEN_USER_PIN, kSoFields, WRAP_C_SetPIN, CKR_PIN_INCORRECT,
     kOldSoWrong, L"Wrong SO pincode", true, 0, CKS_RW_SO_FUNCTIONS},
    {"change SO: locked at C_SetPIN", 203, TOKEN_USER_PIN, kSoFields, WRAP_C_SetPIN, CKR_PIN_LOCKED,
     L"The SO pincode is locked.\r\n", L"Locked SO pincode", false, 0, 0},
    {"change SO: other C_SetPIN error", 203, TOKEN_USER_PIN, kSoFields, WRAP_C_SetPIN, CKR_DEVICE_ERROR,
     L"An error occured.\r\n", L"Change pin error", false, 0, 0},
    // Unblock: the SO login (every failure stays).
    {"unblock: wrong SO PIN", 202, TOKEN_USER_LOCKED, kUnblockWrongSo, WRAP_FUNCTION_COUNT, 0,
     L"The SO old pincode is wrong.\r\n", L"Wrong SO pincode", true, 1008, CKS_RW_PUBLIC_SESSION},
    {"unblock: SO PIN locked", 202, TOKEN_SO_LOCKED, kUnblock, WRAP_FUNCTION_COUNT, 0,
     L"The SO pincode is locked.\r\n", L"Locked SO pincode", true, 0, CKS_RW_PUBLIC_SESSION},
    {"unblock: other login error", 202, TOKEN_USER_LOCKED, kUnblock, WRAP_C_Login, CKR_DEVICE_ERROR,
     L"An error occured during SO login.\r\n", L"SO login failure", true, 0, CKS_RW_PUBLIC_SESSION},
    // Unblock: C_InitPIN.
    {"unblock: new user PIN outside the policy", 202, TOKEN_USER_LOCKED,
     {{1008, L"saffron"}, {1006, L"12345678901234567"}, {1007, L"12345678901234567"}}, WRAP_FUNCTION_COUNT, 0,
     kConstraints, L"Invalid user pincode", true, 1006, CKS_RW_SO_FUNCTIONS},
    {"unblock: other C_InitPIN error", 202, TOKEN_USER_LOCKED, kUnblock, WRAP_C_InitPIN, CKR_DEVICE_ERROR,
     L"An error occured.\r\n", L"Initialize pin error", false, 0, 0},
};

// Every row; and whichever way the dialog ends (OK after a final failure, or
// Cancel after a correctable one), the SO is logged out.
TEST_F(SoDialogTest, EveryRowAndTheSoLogoutOnEveryWayOut) {
    for (const SoCase &c : kSoCases) {
        SCOPED_TRACE(c.name);
        startToken(c.state, true);
        if (HasFatalFailure())
            return;
        if (c.faultAt != WRAP_FUNCTION_COUNT)
            injectFault(c.faultAt, c.injected, 1);
        // 99 is no session state, so a row that stays but whose second round never ran fails the
        // comparison below.
        CK_ULONG seen = 99;
        std::vector<DialogRound> rounds = {round(c.fields)};
        if (c.stays)
            rounds.push_back(round({}, IDCANCEL, [&, c](HWND d) {
                seen = appSessionState();
                if (c.focusAfter != 0) {
                    EXPECT_EQ(GetFocus(), GetDlgItem(d, c.focusAfter));
                }
            }));
        DialogDriverReport report = run(c.command, rounds);
        EXPECT_EQ(report.roundsRun, c.stays ? 2 : 1);
        ASSERT_EQ(recordedMessageBoxCount(), 1u);
        // Every row in this table ends in an error box.
        expectBox(0, c.text, c.caption, MB_ICONERROR);
        if (c.stays) {
            EXPECT_EQ(seen, c.stateWhileOpen);
        }
        // Checked for every row, whether the dialog closed by OK after a final failure or by
        // Cancel after a correctable one.
        EXPECT_EQ(appSessionState(), CKS_RW_PUBLIC_SESSION) << "nobody logged in once the dialog is gone";
        EXPECT_EQ(loginCaption(), L"Login");
        TearDown();
        SetUp();
    }
}

// The module refuses "abc" once the SO is logged in; the second round fills only the new PIN
// fields, and the dialog keeps the old SO PIN.
TEST_F(SoDialogTest, ChangeSoPinSecondOkSkipsTheSoLogin) {
    startToken(TOKEN_USER_PIN, true);
    run(203, {round({{1003, L"saffron"}, {1006, L"abc"}, {1007, L"abc"}}),
              round({{1006, L"newsopin"}, {1007, L"newsopin"}})});
    // One login and two C_SetPIN calls show that the SO stayed logged in across both rounds.
    EXPECT_EQ(callCount(WRAP_C_Login), 1);
    EXPECT_EQ(callCount(WRAP_C_SetPIN), 2);
    ASSERT_EQ(recordedMessageBoxCount(), 2u);
    // Index 1: the success box follows the error box of the first round.
    expectBox(1, L"The SO pincode changed successfully.\r\n", L"Successful change pin", MB_ICONINFORMATION);
    EXPECT_EQ(appSessionState(), CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(tryLogin(CKU_SO, "newsopin"), CKR_OK);
}

TEST_F(SoDialogTest, UnblockBringsALockedUserPinBack) {
    startToken(TOKEN_USER_LOCKED, true);
    // Asserted first so the later check of the cleared flag shows a real change.
    ASSERT_TRUE(tokenFlags() & CKF_USER_PIN_LOCKED);
    // A rejected new PIN keeps the SO logged in; the second OK skips the SO login.
    DialogDriverReport report =
        run(202, {round({{1008, L"saffron"}, {1006, L"12345678901234567"}, {1007, L"12345678901234567"}}, IDOK,
                        expectFocusAndTexts(1008, {})),
                  round({{1006, L"5678"}, {1007, L"5678"}})});
    EXPECT_EQ(report.titles, std::vector<std::wstring>{L"Unblock user pincode"});
    EXPECT_EQ(report.roundsRun, 2);
    EXPECT_EQ(callCount(WRAP_C_Login), 1);
    ASSERT_EQ(recordedMessageBoxCount(), 2u);
    expectBox(1, L"User pincode initialized successfully.\r\n", L"", MB_ICONINFORMATION);
    EXPECT_EQ(appSessionState(), CKS_RW_PUBLIC_SESSION);
    EXPECT_FALSE(tokenFlags() & CKF_USER_PIN_LOCKED);
    EXPECT_EQ(tryLogin(CKU_USER, "5678"), CKR_OK);
}

TEST_F(SoDialogTest, WrongSoPinStillLogsTheUserOut) {
    startToken(TOKEN_USER_LOGGED_IN, true);
    // Even though the SO login fails, the user logged in at the start is logged out, and Cancel
    // ends the dialog.
    run(202, {round(kUnblockWrongSo), round({}, IDCANCEL)});
    EXPECT_EQ(appSessionState(), CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(loginCaption(), L"Login");
    EXPECT_TRUE(IsWindowEnabled(AppState.tokenButtons[BTN_SET_DEFAULT_PIN])) << "buttons follow the logout";
}

TEST_F(SoDialogTest, TheCloseBoxLogsTheSoOut) {
    startToken(TOKEN_USER_PIN, true);
    CK_ULONG seen = 0;
    // Button 0 presses nothing; the inspect closes the dialog through the close box with SC_CLOSE
    // instead.
    run(202, {round({{1008, L"saffron"}, {1006, L"12345678901234567"}, {1007, L"12345678901234567"}}),
              round({}, 0, [&](HWND d) {
                  seen = appSessionState();
                  PostMessageW(d, WM_SYSCOMMAND, SC_CLOSE, 0);
              })});
    // The SO was still logged in while the dialog was open, after the first round's refused PIN.
    EXPECT_EQ(seen, CKS_RW_SO_FUNCTIONS);
    EXPECT_EQ(appSessionState(), CKS_RW_PUBLIC_SESSION);
}

} // namespace
