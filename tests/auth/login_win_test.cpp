// LoginDialog in the live window: logout without a prompt, the last-chance
// question, the local length check and every row of the login result table.
#include <windows.h>

#include <commctrl.h>

#include <string>

#include "auth_fixture.h"

namespace {

// The PIN bytes and length the module received in the last C_Login.
std::string receivedPin;
// The length is kept separately so that an empty PIN (length 0) can be told apart.
CK_ULONG receivedLength = 0;
// Copies exactly length bytes of the PIN, then forwards to the wrapped module, which answers for
// real.
CK_RV CK_CALL_SPEC captureLogin(CK_SESSION_HANDLE session, CK_USER_TYPE who, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
    receivedPin.assign((const char *)pin, (const char *)pin + length);
    receivedLength = length;
    return wrappedInner()->C_Login(session, who, pin, length);
}

class LoginTest : public AuthTest {};

const wchar_t kWrong[] = L"The entered pincode is wrong\r\n";
const wchar_t kLenRange[] =
    L"The specified pincode is too long or too short according to pincode policy.\nPlease note that your system "
    L"keyboard language should be english (EN).\n\r";
const wchar_t kNotInitialised[] =
    L"User pincode is not initailized.\nYou should first login as SO and then initialize user pincode using Init "
    L"Pin.\r\n";

// One row of the login result table. noOwner is passed as expectBox's last argument, and
// stateAfter is the expected session state.
struct LoginCase {
    const char *name;
    TokenState state;
    const wchar_t *pin;
    CK_RV injected;       // 0: the software token answers for real
    const wchar_t *text;  // null: no box
    bool noOwner;
    bool stays;
    const wchar_t *fieldAfter; // text of 1003 after the box (when it stays)
    CK_ULONG stateAfter;
};

// Every row reaches C_Login once, so the "too long" row's range text is the module's answer. There
// the field keeps its 17 digits, while a wrong PIN empties it.
const LoginCase kLoginCases[] = {
    {"right PIN", TOKEN_USER_PIN, L"1234", 0, nullptr, false, false, nullptr, CKS_RW_USER_FUNCTIONS},
    {"wrong PIN", TOKEN_USER_PIN, L"9999", 0, kWrong, false, true, L"", CKS_RW_PUBLIC_SESSION},
    {"too long for the policy", TOKEN_USER_PIN, L"12345678901234567", 0, kLenRange, true, true,
     L"12345678901234567", CKS_RW_PUBLIC_SESSION},
    {"locked", TOKEN_USER_LOCKED, L"1234", 0, L"User pincode is locked.\r\n", false, false, nullptr,
     CKS_RW_PUBLIC_SESSION},
    {"no user PIN yet", TOKEN_FACTORY, L"1234", 0, kNotInitialised, true, true, L"1234", CKS_RW_PUBLIC_SESSION},
    {"any other", TOKEN_USER_PIN, L"1234", CKR_DEVICE_ERROR, L"An error occured.\r\n", false, false, nullptr,
     CKS_RW_PUBLIC_SESSION},
};

TEST_F(LoginTest, EveryRowOfTheResultTable) {
    for (const LoginCase &c : kLoginCases) {
        SCOPED_TRACE(c.name);
        startToken(c.state);
        if (HasFatalFailure())
            return;
        if (c.injected != 0)
            injectFault(WRAP_C_Login, c.injected, 1);
        std::vector<DialogRound> rounds = {round({{1003, c.pin}})};
        if (c.stays)
            rounds.push_back(round({}, IDCANCEL, expectFocusAndTexts(1003, {{1003, c.fieldAfter}})));
        DialogDriverReport report = run(101, rounds);
        EXPECT_EQ(report.roundsRun, c.stays ? 2 : 1);
        // One C_Login per row, including the rows that end in a box.
        EXPECT_EQ(callCount(WRAP_C_Login), 1);
        if (c.text == nullptr) {
            EXPECT_EQ(recordedMessageBoxCount(), 0u);
        } else {
            EXPECT_EQ(recordedMessageBoxCount(), 1u);
            expectBox(0, c.text, L"Login error", MB_ICONERROR, c.noOwner);
        }
        EXPECT_EQ(appSessionState(), c.stateAfter);
        bool in = c.stateAfter == CKS_RW_USER_FUNCTIONS;
        EXPECT_EQ(loginCaption(), in ? L"Log out" : L"Login");
        // After a successful login, the set-default-PIN button is disabled and the delete button
        // is enabled.
        if (in) {
            EXPECT_EQ(slotStatus(), L"Logged in");
            EXPECT_FALSE(IsWindowEnabled(AppState.tokenButtons[BTN_SET_DEFAULT_PIN]));
            EXPECT_TRUE(IsWindowEnabled(AppState.tokenButtons[BTN_DELETE]));
        }
        TearDown();
        SetUp();
    }
}

TEST_F(LoginTest, LogOutCaptionLogsOutWithoutAPrompt) {
    startToken(TOKEN_USER_LOGGED_IN);
    ASSERT_EQ(loginCaption(), L"Log out");
    DialogDriverReport report = run(101, {round({{1003, L"1234"}})});
    // Zero rounds means the handler logged out and returned without ever waiting on the dialog.
    EXPECT_EQ(report.roundsRun, 0) << "the dialog ended before it waited for input";
    EXPECT_EQ(callCount(WRAP_C_Logout), 1);
    EXPECT_EQ(callCount(WRAP_C_Login), 0);
    EXPECT_EQ(appSessionState(), CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(loginCaption(), L"Login");
    EXPECT_EQ(slotStatus(), L"Not logged in");
    EXPECT_EQ(recordedMessageBoxCount(), 0u);
}

TEST_F(LoginTest, LogOutCaptionWinsEvenWhenTheModuleRefuses) {
    startToken(TOKEN_USER_PIN);
    // The caption is forced onto a token with nobody logged in. The handler follows the caption:
    // it calls C_Logout once, resets the caption, and shows no box.
    SetWindowTextW(AppState.tokenButtons[BTN_LOGIN], L"Log out");
    run(101, {});
    EXPECT_EQ(callCount(WRAP_C_Logout), 1);
    EXPECT_EQ(loginCaption(), L"Login");
    EXPECT_EQ(recordedMessageBoxCount(), 0u);
}

TEST_F(LoginTest, ShortPinIsRefusedBeforeTheModule) {
    startToken(TOKEN_USER_PIN);
    // Three characters are refused before the module, and the field keeps "123".
    DialogDriverReport report = run(101, {round({{1003, L"123"}}),
                                          round({}, IDCANCEL, expectFocusAndTexts(1003, {{1003, L"123"}}))});
    EXPECT_EQ(report.roundsRun, 2);
    EXPECT_EQ(callCount(WRAP_C_Login), 0);
    ASSERT_EQ(recordedMessageBoxCount(), 1u);
    expectBox(0, L"The entered pincode is too short\r\n", L"Login error", MB_ICONERROR);
}

// Characters are counted as typed: four Cyrillic letters pass the length
// check and reach the module as an empty PIN.
TEST_F(LoginTest, NonLatinPinReachesTheModuleEmpty) {
    startToken(TOKEN_USER_PIN);
    wrapOverrides().C_Login = captureLogin;
    // Four letters pass the four-character minimum but convert to no bytes, so the module gets
    // length 0 and answers with the range text.
    run(101, {round({{1003, L"\u0416\u0417\u0418\u0419"}}), round({}, IDCANCEL)});
    EXPECT_EQ(callCount(WRAP_C_Login), 1);
    EXPECT_EQ(receivedLength, 0u);
    expectBox(0, kLenRange, L"Login error", MB_ICONERROR, true);
}

TEST_F(LoginTest, OnlyTheFirst32CharactersAreUsedAndLatin1IsKept) {
    startToken(TOKEN_USER_PIN);
    wrapOverrides().C_Login = captureLogin;
    // 35 characters are typed; only the first 32 reach the module.
    run(101, {round({{1003, L"0123456789abcdef0123456789ABCDEFxyz"}}), round({}, IDCANCEL)});
    EXPECT_EQ(receivedPin, "0123456789abcdef0123456789ABCDEF");
    // é (U+00E9) is kept as byte 0xE9. Conversion stops at Ж, so the following "zz" is dropped
    // too.
    run(101, {round({{1003, L"caf\u00e9\u0416zz"}}), round({}, IDCANCEL)});
    EXPECT_EQ(receivedPin, "caf\xe9");
}

TEST_F(LoginTest, FinalTryAsksAtEveryPress) {
    startToken(TOKEN_USER_FINAL_TRY);
    ASSERT_TRUE(tokenFlags() & CKF_USER_PIN_FINAL_TRY);
    // No: the dialog ends without a login attempt.
    scriptMessageBoxAnswers({IDNO});
    // Answering No ends the dialog after one round, with no login attempt.
    DialogDriverReport report = run(101, {round({{1003, L"1234"}}), round({}, IDCANCEL)});
    EXPECT_EQ(report.roundsRun, 1);
    EXPECT_EQ(callCount(WRAP_C_Login), 0);
    ASSERT_EQ(recordedMessageBoxCount(), 1u);
    EXPECT_EQ(boxes()[0].text,
              L"Note: This is your last chance to login as user.\nThis time, if the entered pincode is wrong, the user "
              L"pincode will be locked. Do you want to continue?\n\r");
    EXPECT_EQ(boxes()[0].caption, L"Warning");
    EXPECT_EQ(boxes()[0].flags, (UINT)(MB_ICONWARNING | MB_YESNO));
    EXPECT_EQ(boxes()[0].owner, dialog);

    // Yes twice: asked again at the second press; a wrong PIN answered by the
    // module (injected, so the try is not spent) keeps the dialog open.
    clearSeamRecords();
    // The injected wrong-PIN answer does not touch the token's counter, so the final try is still
    // there for the second round.
    injectFault(WRAP_C_Login, CKR_PIN_INCORRECT, 1);
    // Yes to the first warning, OK to the wrong-PIN box, Yes to the second warning.
    scriptMessageBoxAnswers({IDYES, IDOK, IDYES});
    // The second round's right PIN logs the user in, which ends the dialog.
    run(101, {round({{1003, L"9999"}}), round({{1003, L"1234"}})});
    std::vector<Box> all = boxes();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].caption, L"Warning");
    EXPECT_EQ(all[1].text, kWrong);
    EXPECT_EQ(all[2].caption, L"Warning");
    EXPECT_EQ(appSessionState(), CKS_RW_USER_FUNCTIONS);
    EXPECT_EQ(loginCaption(), L"Log out");
}

TEST_F(LoginTest, NoSlotSelectedClosesWithoutAModuleCall) {
    startToken(TOKEN_USER_PIN);
    LVITEMW none = {};
    none.stateMask = LVIS_SELECTED;
    // Index -1 with a zero LVIS_SELECTED state deselects every row.
    SendMessageW(AppState.slotListView, LVM_SETITEMSTATE, (WPARAM)-1, (LPARAM)&none);
    resetCallCounts();
    DialogDriverReport report = run(101, {round({{1003, L"1234"}}), round({}, IDCANCEL)});
    EXPECT_EQ(report.roundsRun, 1);
    EXPECT_EQ(callCount(WRAP_C_Login), 0);
    EXPECT_EQ(callCount(WRAP_C_GetTokenInfo), 0);
    EXPECT_EQ(recordedMessageBoxCount(), 0u);
}

TEST_F(LoginTest, CancelAndTheCloseBoxEndTheDialog) {
    startToken(TOKEN_USER_PIN);
    DialogDriverReport report = run(101, {round({{1003, L"1234"}}, IDCANCEL)});
    EXPECT_EQ(report.roundsRun, 1);
    EXPECT_FALSE(report.ranOut);
    EXPECT_EQ(callCount(WRAP_C_Login), 0);
    // The close box: WM_CLOSE through the system menu command.
    DialogRound close = round({}, 0, [](HWND d) { PostMessageW(d, WM_SYSCOMMAND, SC_CLOSE, 0); });
    // The driver is started by hand with a fallback Cancel round. One round run shows the close
    // box alone ended the dialog.
    startDialogDriver({close, round({}, IDCANCEL)});
    SendMessageW(mainWindow, WM_COMMAND, MAKEWPARAM(101, BN_CLICKED), 0);
    report = stopDialogDriver();
    EXPECT_EQ(report.roundsRun, 1);
    EXPECT_EQ(callCount(WRAP_C_Login), 0);
    EXPECT_EQ(appSessionState(), CKS_RW_PUBLIC_SESSION);
}

} // namespace
