// InitTokenDialog ("Clear token") in the live window.
#include <windows.h>

#include <commctrl.h>

#include <string>

#include "auth_fixture.h"

namespace {

// Exactly 32 bytes are copied from the label pointer, so trailing zero bytes and a missing
// terminator both show in comparisons.
std::string receivedLabel; // the 32 label bytes of the last C_InitToken
// The overrides are plain function pointers and cannot capture state, so they log into these
// globals.
std::vector<std::string> callOrder;

// Records the label and the call, then forwards to the wrapped module so the token really is
// initialised.
CK_RV CK_CALL_SPEC captureInitToken(CK_SLOT_ID slot, CK_UTF8CHAR_PTR pin, CK_ULONG length, CK_UTF8CHAR_PTR label) {
    receivedLabel.assign((const char *)label, 32);
    callOrder.push_back("C_InitToken");
    return wrappedInner()->C_InitToken(slot, pin, length, label);
}
// Each recorder below logs its call name and forwards unchanged, so the token's behaviour is the
// same as without overrides.
CK_RV CK_CALL_SPEC recordCloseAll(CK_SLOT_ID slot) {
    callOrder.push_back("C_CloseAllSessions");
    return wrappedInner()->C_CloseAllSessions(slot);
}
CK_RV CK_CALL_SPEC recordOpen(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR app, CK_NOTIFY notify,
                              CK_SESSION_HANDLE_PTR session) {
    // The flags are appended in decimal. 6 is CKF_SERIAL_SESSION (4) plus CKF_RW_SESSION (2).
    callOrder.push_back("C_OpenSession " + std::to_string(flags));
    return wrappedInner()->C_OpenSession(slot, flags, app, notify, session);
}
CK_RV CK_CALL_SPEC recordSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info) {
    callOrder.push_back("C_GetSessionInfo");
    return wrappedInner()->C_GetSessionInfo(session, info);
}
CK_RV CK_CALL_SPEC recordTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
    callOrder.push_back("C_GetTokenInfo");
    return wrappedInner()->C_GetTokenInfo(slot, info);
}

class InitTokenTest : public AuthTest {
  protected:
    // Clears both globals and installs the five recorders. Tests call it after startToken, so the
    // log starts with the dialog's own calls.
    void recordCalls() {
        callOrder.clear();
        receivedLabel.clear();
        WrapOverrides &o = wrapOverrides();
        o.C_InitToken = captureInitToken;
        o.C_CloseAllSessions = recordCloseAll;
        o.C_OpenSession = recordOpen;
        o.C_GetSessionInfo = recordSessionInfo;
        o.C_GetTokenInfo = recordTokenInfo;
    }
};

// The text ends in "\n\r" and is compared exactly.
const wchar_t kWarning[] =
    L"Initializing token removes all objects and closes all sessions.\nDo you want to continue?\n\r";

TEST_F(InitTokenTest, NoToTheWarningSendsNothing) {
    startToken(TOKEN_USER_PIN, true);
    // The warning box is answered No.
    scriptMessageBoxAnswers({IDNO});
    DialogDriverReport report = run(201, {round({{1003, L"saffron"}})});
    // No titles means the driver never saw the dialog, so the warning comes before it opens.
    EXPECT_TRUE(report.titles.empty()) << "the dialog is never shown";
    ASSERT_EQ(recordedMessageBoxCount(), 1u);
    std::vector<Box> all = boxes();
    EXPECT_EQ(all[0].text, kWarning);
    EXPECT_EQ(all[0].caption, L"Warning");
    // MB_DEFBUTTON2 makes No the default answer.
    EXPECT_EQ(all[0].flags, (UINT)(MB_ICONWARNING | MB_YESNO | MB_DEFBUTTON2)) << "No is the default answer";
    // The box is owned by a window other than the main one.
    EXPECT_NE(all[0].owner, nullptr) << "owned by the dialog";
    EXPECT_NE(all[0].owner, mainWindow);
    EXPECT_EQ(callCount(WRAP_C_CloseAllSessions), 0);
    EXPECT_EQ(callCount(WRAP_C_InitToken), 0);
}

TEST_F(InitTokenTest, SuccessRelabelsTheRowAndReopensTheSession) {
    startToken(TOKEN_USER_LOGGED_IN, true);
    recordCalls();
    scriptMessageBoxAnswers({IDYES});
    // The round's check expects focus on field 1003 and field 1004 filled with the token's current
    // label.
    DialogDriverReport report =
        run(201, {round({{1003, L"saffron"}, {1004, L"abc"}}, IDOK,
                        expectFocusAndTexts(1003, {{1004, L"Quenvar Model-R1"}}))});
    EXPECT_EQ(report.titles, std::vector<std::wstring>{L"Clear token"});
    // "abc" padded with 29 zero bytes makes the 32-byte label: 3 + 29 = 32.
    EXPECT_EQ(receivedLabel, std::string("abc") + std::string(29, '\0'));
    // Sessions are closed before C_InitToken, then a read-write serial session is reopened and
    // read back, followed by the token information.
    std::vector<std::string> expectedOrder = {"C_CloseAllSessions", "C_InitToken", "C_OpenSession 6",
                                              "C_GetSessionInfo", "C_GetTokenInfo"};
    // The panel may ask again afterwards (a slot row change notifies the list).
    ASSERT_GE(callOrder.size(), expectedOrder.size());
    // Only the first five entries are compared, so later refreshes by the panel do not break the
    // check.
    EXPECT_EQ(std::vector<std::string>(callOrder.begin(), callOrder.begin() + expectedOrder.size()), expectedOrder);
    ASSERT_EQ(recordedMessageBoxCount(), 2u);
    // The result box is index 1, because index 0 is the warning.
    expectBox(1, L"Token initialized successfully.\r\n", L"", MB_ICONINFORMATION);
    EXPECT_EQ(cellText(AppState.slotListView, 0, 0), L"abc");
    EXPECT_EQ(slotStatus(), L"Not logged in");
    EXPECT_EQ(loginCaption(), L"Login");
    EXPECT_EQ(rowCount(AppState.tokenInfoListView), 6);
    // A fresh token: no user PIN, the SO PIN given.
    EXPECT_EQ(appSessionState(), CKS_RW_PUBLIC_SESSION);
    EXPECT_FALSE(tokenFlags() & CKF_USER_PIN_INITIALIZED);
    EXPECT_EQ(tryLogin(CKU_SO, "saffron"), CKR_OK);
}

TEST_F(InitTokenTest, LabelIsCutAt32AndAFullLabelHasNoTerminator) {
    startToken(TOKEN_USER_PIN, true);
    recordCalls();
    scriptMessageBoxAnswers({IDYES});
    // 36 characters; the first 32 are the 26 letters plus "012345".
    std::wstring longLabel = L"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    run(201, {round({{1003, L"saffron"}, {1004, longLabel}})});
    EXPECT_EQ(receivedLabel, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");
    EXPECT_EQ(cellText(AppState.slotListView, 0, 0), L"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");
    // An empty label field gives 32 zero bytes.
    clearSeamRecords();
    scriptMessageBoxAnswers({IDYES});
    run(201, {round({{1003, L"saffron"}, {1004, L""}})});
    EXPECT_EQ(receivedLabel, std::string(32, '\0'));
}

// One failure row. stays means the dialog remains open after the box, so a Cancel round is added.
struct InitCase {
    const char *name;
    TokenState state;
    const wchar_t *soPin;
    CK_RV injected;
    const wchar_t *text;
    const wchar_t *caption;
    bool stays;
};

// The two wrong-PIN rows keep the dialog open. The locked and other-error rows close it. The
// Cyrillic PIN gets the same text as an ordinary wrong PIN.
const InitCase kInitCases[] = {
    {"wrong SO PIN", TOKEN_USER_PIN, L"wrongpin", 0, L"The entered SO pincode is wrong.\r\n", L"Wrong pincode", true},
    {"SO PIN the module cannot take", TOKEN_USER_PIN, L"\u0416\u0417\u0418\u0419", 0,
     L"The entered SO pincode is wrong.\r\n", L"Wrong pincode", true},
    {"SO PIN locked", TOKEN_SO_LOCKED, L"saffron", 0, L"The SO pincode is locked.\r\n", L"Locked pincode", false},
    {"any other", TOKEN_USER_PIN, L"saffron", CKR_DEVICE_ERROR, L"An error occured.\r\n", L"Error", false},
};

TEST_F(InitTokenTest, FailuresStillReopenTheSession) {
    for (const InitCase &c : kInitCases) {
        SCOPED_TRACE(c.name);
        // TOKEN_USER_PIN rows start with the user logged in, so the public state checked below
        // shows that closing the sessions logged the user out.
        startToken(c.state == TOKEN_USER_PIN ? TOKEN_USER_LOGGED_IN : c.state, true);
        if (HasFatalFailure())
            return;
        if (c.injected != 0)
            injectFault(WRAP_C_InitToken, c.injected, 1);
        scriptMessageBoxAnswers({IDYES});
        std::vector<DialogRound> rounds = {round({{1003, c.soPin}, {1004, L"new"}})};
        if (c.stays)
            rounds.push_back(round({}, IDCANCEL, expectFocusAndTexts(1003, {{1003, L""}, {1004, L"new"}})));
        DialogDriverReport report = run(201, rounds);
        EXPECT_EQ(report.roundsRun, c.stays ? 2 : 1);
        // Even on failure, there is one close and one reopen.
        EXPECT_EQ(callCount(WRAP_C_CloseAllSessions), 1);
        EXPECT_EQ(callCount(WRAP_C_OpenSession), 1);
        ASSERT_EQ(recordedMessageBoxCount(), 2u);
        expectBox(1, c.text, c.caption, MB_ICONERROR);
        // A logged-in user was logged out by closing the sessions; the label stays.
        EXPECT_EQ(appSessionState(), CKS_RW_PUBLIC_SESSION);
        EXPECT_EQ(slotStatus(), L"Not logged in");
        // The row keeps the token's starting label, because the failed init did not relabel it.
        EXPECT_EQ(cellText(AppState.slotListView, 0, 0), L"Quenvar Model-R1");
        TearDown();
        SetUp();
    }
}

TEST_F(InitTokenTest, ShortSoPinIsRefusedLocally) {
    startToken(TOKEN_USER_PIN, true);
    scriptMessageBoxAnswers({IDYES});
    DialogDriverReport report =
        run(201, {round({{1003, L"abc"}}), round({}, IDCANCEL, expectFocusAndTexts(1003, {{1003, L"abc"}}))});
    EXPECT_EQ(report.roundsRun, 2);
    EXPECT_EQ(callCount(WRAP_C_CloseAllSessions), 0);
    ASSERT_EQ(recordedMessageBoxCount(), 2u);
    expectBox(1, L"The entered SO pincode is too short.\r\n", L"Wrong pincode", MB_ICONERROR);
    // Four characters go to the module.
    clearSeamRecords();
    scriptMessageBoxAnswers({IDYES});
    run(201, {round({{1003, L"abcd"}}), round({}, IDCANCEL)});
    // "abcd" has four characters and reaches C_InitToken, so four is the shortest SO PIN accepted
    // locally.
    EXPECT_EQ(callCount(WRAP_C_InitToken), 1);
}

} // namespace
