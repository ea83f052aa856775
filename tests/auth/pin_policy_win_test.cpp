// PinPolicyDialog and its admin button in the live window.
#include <windows.h>

#include <string.h>
#include <wchar.h>

#include <string>

#include "auth_fixture.h"
#include "auth_rules.h"
#include "token_panel.h"

namespace {

// Holds the four values the dialog passed to C_SetPinPolicy, in the order the call takes them.
struct SentPolicy {
    CK_ULONG complexity, maxFailed, minLen, maxLen;
};
// Global because captureSetPolicy is a plain function pointer with no context to write into. Each
// case resets it to 99s, so a dialog that never called the module leaves 99 behind.
SentPolicy sent;
// Records the arguments and then forwards them to the wrapped module. The module's own verdict
// still reaches the dialog, so a refusal keeps the dialog open as it would without the capture.
CK_RV CK_CALL_SPEC captureSetPolicy(CK_SLOT_ID slot, CK_SESSION_HANDLE session, CK_ULONG complexity,
                                    CK_ULONG maxFailed, CK_ULONG minLen, CK_ULONG maxLen) {
    sent = {complexity, maxFailed, minLen, maxLen};
    return wrappedInner()->C_SetPinPolicy(slot, session, complexity, maxFailed, minLen, maxLen);
}
// Hands back a value a signed field shows negative.
CK_RV CK_CALL_SPEC hugePolicy(CK_SLOT_ID, CK_USER_TYPE, CK_ULONG_PTR complexity, CK_ULONG_PTR maxFailed,
                              CK_ULONG_PTR minLen, CK_ULONG_PTR maxLen) {
    *complexity = 7;
    *maxFailed = 0xFFFFFFFFUL;
    *minLen = 0x80000000UL;
    *maxLen = 12;
    // Complexity 7 matches none of the four radios. The maximum-failed value reads as -1 and the
    // minimum length as -2147483648 when taken as signed 32-bit numbers.
    return CKR_OK;
}

class PinPolicyTest : public AuthTest {
  protected:
    // Reads the user policy of slot 0 from the module list. EXPECT rather than ASSERT lets a
    // failed read return zeros and the test go on to report the mismatching fields.
    SentPolicy readPolicy() {
        SentPolicy p = {};
        EXPECT_EQ(realList->C_GetPinPolicy(0, CKU_USER, &p.complexity, &p.maxFailed, &p.minLen, &p.maxLen), CKR_OK);
        return p;
    }
    // Logs in as SO on the fixture's own session, stores the policy and logs out. The call counts
    // are then reset, so later counts cover only what the dialog does. The ASSERTs return early
    // from this void helper on the first failure.
    void storePolicy(CK_ULONG complexity, CK_ULONG maxFailed, CK_ULONG minLen, CK_ULONG maxLen) {
        ASSERT_EQ(realList->C_Login(own, CKU_SO, (CK_UTF8CHAR_PTR) "saffron", 7), CKR_OK);
        ASSERT_EQ(realList->C_SetPinPolicy(0, own, complexity, maxFailed, minLen, maxLen), CKR_OK);
        ASSERT_EQ(realList->C_Logout(own), CKR_OK);
        resetCallCounts();
    }
    static bool radio(HWND d, int id) { return IsDlgButtonChecked(d, id) == BST_CHECKED; }
};

// The four complexity radios. Per the tests, complexity 2 checks 1014 and complexity 3 checks
// 1015.
const int kRadios[] = {1013, 1014, 1015, 1016};

TEST_F(PinPolicyTest, ShowsThePolicyOfTheToken) {
    startToken(TOKEN_USER_PIN, true);
    storePolicy(3, 5, 6, 12);
    // Command 204 opens the policy dialog. The only round presses Cancel after the check has
    // looked at the controls.
    DialogDriverReport report = run(204, {round({}, IDCANCEL, [](HWND d) {
        // Field 1003 shows the maximum failed attempts, 1007 the minimum length, 1005 the maximum
        // length and 1008 the SO PIN. Focus starts on the minimum length.
        expectFocusAndTexts(1007, {{1003, L"5"}, {1007, L"6"}, {1005, L"12"}, {1008, L""}})(d);
        for (int id : kRadios)
            EXPECT_EQ(radio(d, id), id == 1015) << id;
    })});
    EXPECT_EQ(report.titles, std::vector<std::wstring>{L"Set user pincode policy"});
    EXPECT_EQ(report.roundsRun, 1);
    // Showing the policy needs no login, so Cancel has nothing to undo.
    EXPECT_EQ(callCount(WRAP_C_Login), 0);
    EXPECT_EQ(callCount(WRAP_C_Logout), 0) << "nobody to log out on Cancel";
}

TEST_F(PinPolicyTest, ValuesOfTwoToTheThirtyFirstShowNegativeAndAnUnknownLevelChecksNoRadio) {
    startToken(TOKEN_USER_PIN, true);
    wrapOverrides().C_GetPinPolicy = hugePolicy;
    run(204, {round({}, IDCANCEL, [](HWND d) {
        expectFocusAndTexts(0, {{1003, L"-1"}, {1007, L"-2147483648"}, {1005, L"12"}})(d);
        for (int id : kRadios)
            EXPECT_FALSE(radio(d, id)) << id;
    })});
}

TEST_F(PinPolicyTest, StoresANewPolicyAsSo) {
    startToken(TOKEN_USER_LOGGED_IN, true);
    // Unchecking 1013 and checking 1014 selects complexity 2. The fields give minimum 5, maximum
    // 10 and maximum failed 4, as read back below.
    run(204, {round({{1007, L"5"}, {1005, L"10"}, {1003, L"4"}, {1008, L"saffron"}}, IDOK, nullptr,
                    {{1013, false}, {1014, true}})});
    ASSERT_EQ(recordedMessageBoxCount(), 1u);
    expectBox(0, L"User pincode policy stored successfully.\r\n", L"Successful pincode policy operation",
              MB_ICONINFORMATION);
    SentPolicy p = readPolicy();
    EXPECT_EQ(p.complexity, 2u);
    EXPECT_EQ(p.maxFailed, 4u);
    EXPECT_EQ(p.minLen, 5u);
    EXPECT_EQ(p.maxLen, 10u);
    // Both the user who was logged in and the SO the dialog logged in are logged out, leaving a
    // public read-write session.
    EXPECT_EQ(appSessionState(), CKS_RW_PUBLIC_SESSION) << "user logged out, SO logged out after";
    EXPECT_EQ(loginCaption(), L"Login");
    // Read back by the dialog.
    run(204, {round({}, IDCANCEL, [](HWND d) {
        expectFocusAndTexts(1007, {{1003, L"4"}, {1007, L"5"}, {1005, L"10"}})(d);
        EXPECT_TRUE(radio(d, 1014));
    })});
}

struct NumberCase {
    const wchar_t *text;
    CK_ULONG expected;
};

TEST_F(PinPolicyTest, NumberFieldsAndRadiosAsSent) {
    startToken(TOKEN_USER_PIN, true);
    // Worked cases: "12abc" stops at the first non-digit, giving 12. Ten digits are cut to the
    // field's nine characters, giving 123456789. "-1" reads as -1 and arrives as the 32-bit
    // 0xFFFFFFFF. Digits from other scripts count as the runtime's wcstol counts them.
    const NumberCase cases[] = {
        {L"12abc", 12}, {L"", 0}, {L"abc", 0}, {L"  7", 7}, {L"1234567891", 123456789}, {L"-1", 0xFFFFFFFFUL},
        {L"\u06F1\u06F2", 12}, {L"\uFF17", 7},
    };
    for (const NumberCase &c : cases) {
        clearSeamRecords();
        wrapOverrides().C_SetPinPolicy = captureSetPolicy;
        sent = {99, 99, 99, 99};
        // No radio checked: complexity 0; the module refuses and the dialog stays.
        run(204, {round({{1007, c.text}, {1005, L"16"}, {1003, L"10"}, {1008, L"saffron"}}, IDOK, nullptr,
                        {{1013, false}}),
                  round({}, IDCANCEL)});
        // The text's length is streamed to tell the cases apart in a failure message.
        EXPECT_EQ(sent.minLen, c.expected) << std::wstring(c.text).size();
        EXPECT_EQ(sent.complexity, 0u);
        EXPECT_EQ(sent.maxLen, 16u);
        EXPECT_EQ(sent.maxFailed, 10u);
    }
}

// The first round uses the dialog's default button with maximum 40, which the module refuses as
// out of range. The SO stays logged in, so the second OK with maximum 20 stores the policy without
// a new login.
TEST_F(PinPolicyTest, OutOfRangeKeepsTheSoForASecondTry) {
    startToken(TOKEN_USER_PIN, true);
    CK_ULONG seen = 0;
    DialogDriverReport report =
        run(204, {round({{1007, L"5"}, {1005, L"40"}, {1008, L"saffron"}}),
                  round({{1005, L"20"}}, IDOK, [&](HWND d) {
                      // Taken inside the round, while the dialog is still open after the refusal,
                      // to see that the SO session survived it.
                      seen = appSessionState();
                      EXPECT_EQ(GetFocus(), GetDlgItem(d, 1007));
                  })});
    EXPECT_EQ(report.roundsRun, 2);
    EXPECT_EQ(seen, CKS_RW_SO_FUNCTIONS);
    EXPECT_EQ(callCount(WRAP_C_Login), 1) << "the second OK skips the SO login";
    ASSERT_EQ(recordedMessageBoxCount(), 2u);
    expectBox(0,
              L"Setting pincode policy failed duo to out of range argument.\nPlease check the entered numbers and try "
              L"again.\r",
              L"Can't set pincode policy", MB_ICONERROR);
    EXPECT_EQ(boxes()[1].caption, L"Successful pincode policy operation");
    EXPECT_EQ(readPolicy().maxLen, 20u);
    EXPECT_EQ(appSessionState(), CKS_RW_PUBLIC_SESSION);

    // Cancel after the refusal logs the SO out.
    clearSeamRecords();
    // The refused first round leaves the SO logged in, and Cancel must log it out again.
    run(204, {round({{1005, L"40"}, {1008, L"saffron"}}), round({}, IDCANCEL)});
    EXPECT_EQ(appSessionState(), CKS_RW_PUBLIC_SESSION);
}

// faultAt set to WRAP_FUNCTION_COUNT means no fault is injected. stays means the dialog remains
// open for another try, so a Cancel round is added.
struct PolicyCase {
    const char *name;
    TokenState state;
    const wchar_t *soPin;
    WrapFunction faultAt;
    CK_RV injected;
    const wchar_t *text;
    const wchar_t *caption;
    bool stays;
};

const PolicyCase kPolicyCases[] = {
    {"wrong SO PIN", TOKEN_USER_PIN, L"wrongso1", WRAP_FUNCTION_COUNT, 0, L"The SO pincode is wrong.\r\n",
     L"Wrong SO pincode", true},
    {"SO PIN the module cannot take", TOKEN_USER_PIN, L"\u0416\u0417\u0418\u0419", WRAP_FUNCTION_COUNT, 0,
     L"The SO pincode is wrong.\r\n", L"Wrong SO pincode", true},
    {"SO PIN locked", TOKEN_SO_LOCKED, L"saffron", WRAP_FUNCTION_COUNT, 0, L"The SO pincode is locked.\r\n",
     L"Locked SO pincode", false},
    {"other login error", TOKEN_USER_PIN, L"saffron", WRAP_C_Login, CKR_DEVICE_ERROR,
     L"An error occured during SO login.\r\n", L"SO login failure", false},
    {"other store error", TOKEN_USER_PIN, L"saffron", WRAP_C_SetPinPolicy, CKR_DEVICE_ERROR,
     L"An error occured in setting pincode policy.\r", L"Can't set pincode policy", false},
};

// Each row restarts the fixture with TearDown and SetUp, so the token state, faults and message
// boxes of one row do not leak into the next.
TEST_F(PinPolicyTest, EveryOtherRow) {
    for (const PolicyCase &c : kPolicyCases) {
        SCOPED_TRACE(c.name);
        startToken(c.state, true);
        if (HasFatalFailure())
            return;
        if (c.faultAt != WRAP_FUNCTION_COUNT)
            injectFault(c.faultAt, c.injected, 1);
        // Only the SO PIN is typed. The policy fields keep the values the dialog read, and the
        // default button submits them.
        std::vector<DialogRound> rounds = {round({{1008, c.soPin}})};
        if (c.stays)
            rounds.push_back(round({}, IDCANCEL, expectFocusAndTexts(1008, {})));
        DialogDriverReport report = run(204, rounds);
        EXPECT_EQ(report.roundsRun, c.stays ? 2 : 1);
        ASSERT_EQ(recordedMessageBoxCount(), 1u);
        expectBox(0, c.text, c.caption, MB_ICONERROR);
        EXPECT_EQ(appSessionState(), CKS_RW_PUBLIC_SESSION);
        TearDown();
        SetUp();
    }
}

// Compared character for character, including the "\n\r" ending.
const wchar_t kNoPolicy[] = L"Error in getting pincode policy. This function is not supported in this token\n\r";

TEST_F(PinPolicyTest, TokenWithoutAPolicyGetsTheErrorAndADisabledButton) {
    // A token of this model has no policy. The button after the admin buttons, which is command
    // 204, starts disabled, while the first admin button stays enabled.
    startToken(TOKEN_USER_PIN, true, "Model-e");
    EXPECT_FALSE(IsWindowEnabled(AppState.adminButtons[ADMIN_BUTTON_COUNT]));
    EXPECT_TRUE(IsWindowEnabled(AppState.adminButtons[0]));
    DialogDriverReport report = run(204, {round({}, IDCANCEL)});
    // The dialog fails its policy read and closes before it is shown, so no title is recorded. The
    // error box still has an owner window.
    EXPECT_TRUE(report.titles.empty()) << "the dialog closes before it is shown";
    EXPECT_EQ(callCount(WRAP_C_GetPinPolicy), 1);
    ASSERT_EQ(recordedMessageBoxCount(), 1u);
    EXPECT_EQ(boxes()[0].text, kNoPolicy);
    EXPECT_EQ(boxes()[0].caption, L"Can't get pincode policy");
    EXPECT_EQ(boxes()[0].flags, (UINT)MB_ICONERROR);
    EXPECT_NE(boxes()[0].owner, nullptr);
}

TEST_F(PinPolicyTest, PolicyButtonFollowsTheTokenAndOnlyExistsForAdministrators) {
    startToken(TOKEN_USER_PIN, true);
    HWND button = AppState.adminButtons[ADMIN_BUTTON_COUNT];
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(GetDlgCtrlID(button), 204);
    EXPECT_TRUE(IsWindowEnabled(button));
    // Clearing the flag for slot 0 and refreshing the buttons disables the policy button without a
    // new token.
    AppState.policySupported[0] = 0;
    updateButtonStates(0, CKS_RW_PUBLIC_SESSION);
    EXPECT_FALSE(IsWindowEnabled(button));
    TearDown();
    SetUp();
    // A start without administrator rights creates no policy button at all.
    startToken(TOKEN_USER_PIN, false);
    EXPECT_EQ(AppState.adminButtons[ADMIN_BUTTON_COUNT], nullptr);
}

// A module without the vendor entries: whatever lies after its function list
// is not called.
TEST_F(PinPolicyTest, EntriesOutsideTheModulesCodeAreNotCalled) {
    // Three targets are tried in turn: a static data array, a real system function outside the
    // module, and null. Each must be rejected with the no-policy message before the wrapper is
    // called.
    startToken(TOKEN_USER_PIN, true);
    static unsigned char notCode[64];
    CK_FUNCTION_LIST *list = AppState.functionList;
    void *targets[] = {notCode, (void *)GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetTickCount"), nullptr};
    for (void *target : targets) {
        clearSeamRecords();
        CK_C_GetPinPolicy saved = list->C_GetPinPolicy;
        // memcpy stores a data pointer into a function-pointer field without a cast between the
        // two kinds of pointer.
        memcpy(&list->C_GetPinPolicy, &target, sizeof target);
        run(204, {round({}, IDCANCEL)});
        // The entry is restored before the ASSERT, so a failing case does not leave the list
        // broken for later code.
        list->C_GetPinPolicy = saved;
        ASSERT_EQ(recordedMessageBoxCount(), 1u);
        EXPECT_EQ(boxes()[0].text, kNoPolicy);
        EXPECT_EQ(callCount(WRAP_C_GetPinPolicy), 0);
    }
    // The same for the storing entry: refused before the module is asked.
    CK_C_SetPinPolicy saved = list->C_SetPinPolicy;
    void *target = notCode;
    clearSeamRecords();
    // The entry is swapped inside the round, after the dialog has already read the policy through
    // the real entry. Only the storing path meets the bad pointer.
    startDialogDriver({round({{1008, L"saffron"}}, IDOK, [&](HWND) { memcpy(&list->C_SetPinPolicy, &target, sizeof target); })});
    // The click is sent by hand while the driver answers the dialog that the click opens.
    // stopDialogDriver then ends the driver.
    SendMessageW(mainWindow, WM_COMMAND, MAKEWPARAM(204, BN_CLICKED), 0);
    stopDialogDriver();
    list->C_SetPinPolicy = saved;
    EXPECT_EQ(callCount(WRAP_C_SetPinPolicy), 0);
    ASSERT_EQ(recordedMessageBoxCount(), 1u);
    EXPECT_EQ(boxes()[0].text, L"An error occured in setting pincode policy.\r");
    EXPECT_EQ(appSessionState(), CKS_RW_PUBLIC_SESSION);
}

// The policy fields are read as the runtime's wcstol reads a field's nine
// characters: every digit and blank of the table is checked against it here,
// under the runtime the program runs with.
TEST(PolicyNumbers, SameAsTheRuntimesWcstol) {
    // Covers a leading sign, leading blanks with trailing junk, a plus sign, ten digits and digits
    // from other scripts.
    std::vector<std::wstring> texts = {L"12", L"  -7x", L"+8", L"1234567891", L"\u06F1\u06F2", L"\uFF17"};
    // For each value, the characters one below it, at it, one above, nine above and ten above are
    // tried. This probes both ends of each run of ten. For 0x0030 that gives '/', '0', '1', '9'
    // and ':'.
    static const unsigned zeros[] = {0x0030, 0x0660, 0x06F0, 0x0966, 0x09E6, 0x0A66, 0x0AE6, 0x0B66, 0x0BE6,
                                     0x0C66, 0x0CE6, 0x0D66, 0x0DE6, 0x0E50, 0x0ED0, 0x0F20, 0x1040, 0x1090,
                                     0x17E0, 0x1810, 0x1946, 0xA620, 0xFF10};
    for (unsigned zero : zeros)
        for (unsigned c : {zero - 1, zero, zero + 1, zero + 9, zero + 10})
            texts.push_back(std::wstring(1, (wchar_t)c) + L"4");
    // Each blank is placed before "5", to check whether it is skipped as leading space.
    static const unsigned blanks[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1F, 0x20, 0x85, 0xA0, 0x1680, 0x180E,
                                      0x2000, 0x2005, 0x200A, 0x200B, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000, 0xFEFF};
    for (unsigned blank : blanks)
        texts.push_back(std::wstring(1, (wchar_t)blank) + L"5");
    for (const std::wstring &text : texts) {
        // The field is zero-filled and wcsncpy copies at most one character less than its size.
        // The terminator therefore survives, and longer texts are cut just as the dialog's field
        // cuts them.
        wchar_t field[POLICY_FIELD_CHARS] = {};
        wcsncpy(field, text.c_str(), POLICY_FIELD_CHARS - 1);
        EXPECT_EQ(wideTextToLong(field), wcstol(field, nullptr, 10))
            << "U+" << std::hex << (unsigned)text[0] << " (" << text.size() << " characters)";
    }
}

} // namespace
