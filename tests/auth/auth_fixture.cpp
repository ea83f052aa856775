/*
 * Builds the AuthTest fixture's token and the helpers its tests share. startToken makes the store
 * and token through ctl, starts the program, then uses the test's own session `own` to bring the
 * token into the requested TokenState, repaints the panel from the program's session and clears
 * the recorded calls and boxes. run sends a main-window command while the dialog driver answers
 * its dialogs round by round. round wraps a test's inspect so that `dialog` holds the last dialog
 * seen, which expectBox then checks box ownership against. appSessionState, tokenFlags and
 * tryLogin query the module directly through realList.
 */
#include "auth_fixture.h"

#include <commctrl.h>
#include <string.h>

#include "token_panel.h"

const char kUserPin[] = "1234";
const char kFactorySo[] = "saffron";

// For a temporary such as bytes("9999") the pointer stays valid for the whole enclosing call,
// since the string lives to the end of the full expression.
static CK_UTF8CHAR_PTR bytes(const std::string &text) { return (CK_UTF8CHAR_PTR)text.data(); }

void AuthTest::startToken(TokenState state, bool adminMode, const std::string &model, int slots) {
    ctl(L"init --slots " + std::to_wstring(slots) + L" --pin-cost 1000");
    std::wstring insert = L"insert 0";
    if (!model.empty())
        insert += L" --model " + std::wstring(model.begin(), model.end());
    ctl(insert);
    // A fatal assertion inside ctl returns only from ctl, so the caller has to check before going
    // on.
    if (HasFatalFailure())
        return;
    startApp(adminMode);
    if (HasFatalFailure())
        return;
    // The test's own session stays open for the whole test and is closed in TearDown.
    ASSERT_EQ(realList->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &own), CKR_OK);
    // Every state except these three has a user PIN, which the SO sets with the factory PIN
    // ("saffron", 7 bytes) and then logs out.
    if (state != TOKEN_FACTORY && state != TOKEN_SO_COUNT_LOW && state != TOKEN_SO_LOCKED) {
        ASSERT_EQ(realList->C_Login(own, CKU_SO, bytes(kFactorySo), 7), CKR_OK);
        // Only the two states that count failed user logins set a policy, and they set it before
        // the PIN.
        if (state == TOKEN_USER_FINAL_TRY || state == TOKEN_USER_LOCKED) {
            ASSERT_EQ(realList->C_SetPinPolicy(0, own, 1, 3, 4, 16), CKR_OK);
        }
        ASSERT_EQ(realList->C_InitPIN(own, bytes(kUserPin), 4), CKR_OK);
        ASSERT_EQ(realList->C_Logout(own), CKR_OK);
    }
    switch (state) {
    case TOKEN_USER_LOGGED_IN:
        ASSERT_EQ(realList->C_Login(own, CKU_USER, bytes(kUserPin), 4), CKR_OK);
        break;
    case TOKEN_SO_LOGGED_IN:
        ASSERT_EQ(realList->C_Login(own, CKU_SO, bytes(kFactorySo), 7), CKR_OK);
        break;
    case TOKEN_USER_FINAL_TRY:
    case TOKEN_USER_LOCKED:
        // Two wrong PINs give the final-try state and three give the locked one; each attempt, the
        // locking one included, must answer CKR_PIN_INCORRECT.
        for (int i = 0; i < (state == TOKEN_USER_FINAL_TRY ? 2 : 3); ++i)
            ASSERT_EQ(realList->C_Login(own, CKU_USER, bytes("9999"), 4), CKR_PIN_INCORRECT);
        break;
    case TOKEN_SO_LOCKED:
        // Ten wrong SO logins, each of which must still answer CKR_PIN_INCORRECT.
        for (int i = 0; i < 10; ++i)
            ASSERT_EQ(realList->C_Login(own, CKU_SO, bytes("wrong-so"), 8), CKR_PIN_INCORRECT);
        break;
    case TOKEN_SO_COUNT_LOW:
        ASSERT_EQ(realList->C_Login(own, CKU_SO, bytes("wrong-so"), 8), CKR_PIN_INCORRECT);
        break;
    default:
        break;
    }
    // The panel as the program would show it for the state now reached.
    CK_SESSION_INFO info = {};
    // The program's own session of slot 0 is read here, not `own`, because the panel was not told
    // of the logins made through the test's session.
    if (realList->C_GetSessionInfo(AppState.sessions[0], &info) == CKR_OK) {
        updateButtonStates(0, info.state);
        setLoginStatusText(info.state, 0);
    }
    // Cleared so that a test counts only the calls and boxes its own command causes.
    clearSeamRecords();
    resetCallCounts();
}

static std::wstring settingsPath() { return testExeDirectory() + L"\\QuenvarTokenManager.ini"; }

void writeSettingsFile(const std::string &text) {
    // Removed first so that empty text leaves no file, and a file from an earlier test never
    // lingers.
    DeleteFileW(settingsPath().c_str());
    if (text.empty())
        return;
    HANDLE file = CreateFileW(settingsPath().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(file, text.data(), (DWORD)text.size(), &written, nullptr);
    CloseHandle(file);
    // Checked after CloseHandle so that a failed assertion does not leave the handle open.
    ASSERT_EQ(written, text.size());
}

DialogRound AuthTest::round(const std::vector<std::pair<int, std::wstring>> &fields, int button,
                            std::function<void(HWND)> inspect, const std::vector<std::pair<int, bool>> &checks) {
    DialogRound r;
    r.fields = fields;
    r.checks = checks;
    r.button = button;
    // Copies inspect and sets `dialog` before running it, so after run() `dialog` is the dialog of
    // the last round.
    r.inspect = [this, inspect](HWND d) {
        dialog = d;
        if (inspect)
            inspect(d);
    };
    return r;
}

void AuthTest::expectBox(size_t index, const std::wstring &text, const std::wstring &caption, UINT flags,
                         bool noOwner) {
    std::vector<Box> all = boxes();
    // Stops before indexing past the end when fewer boxes were recorded.
    ASSERT_GT(all.size(), index) << "box " << index << " missing; expected " << std::string(text.begin(), text.end());
    EXPECT_EQ(all[index].text, text);
    EXPECT_EQ(all[index].caption, caption);
    EXPECT_EQ(all[index].flags, flags);
    if (noOwner) {
        // Not the dialog's own box: the main window's, or, while a dialog
        // holds the main window disabled, that dialog's, so that nothing
        // behind the box can be used while it is up.
        EXPECT_TRUE(all[index].owner == mainWindow || (all[index].owner != nullptr && all[index].owner == dialog))
            << "owned by the main window or the dialog that stands over it";
    } else
        EXPECT_EQ(all[index].owner, dialog) << "owned by the dialog";
}

void AuthTest::TearDown() {
    stopDialogDriver();
    DeleteFileW(settingsPath().c_str());
    // The session is closed only while the module is still loaded; resetting `own` lets a test
    // call TearDown and then SetUp again without closing it twice.
    if (moduleLoaded && own != 0)
        realList->C_CloseSession(own);
    own = 0;
    AppTest::TearDown();
}

DialogDriverReport AuthTest::run(int command, const std::vector<DialogRound> &rounds) {
    startDialogDriver(rounds);
    // SendMessageW runs the command synchronously on this thread; the driver answers every dialog
    // that opens meanwhile, and its report is collected once the command returns.
    SendMessageW(mainWindow, WM_COMMAND, MAKEWPARAM(command, BN_CLICKED), 0);
    return stopDialogDriver();
}

std::vector<Box> AuthTest::boxes() const {
    std::vector<Box> out;
    for (const RecordedBox &b : recordedMessageBoxes())
        out.push_back({b.owner, b.text, b.caption, b.flags});
    return out;
}

CK_ULONG AuthTest::appSessionState() const {
    CK_SESSION_INFO info = {};
    if (realList->C_GetSessionInfo(AppState.sessions[0], &info) != CKR_OK)
        return (CK_ULONG)-1;
    return info.state;
}

CK_FLAGS AuthTest::tokenFlags() const {
    CK_TOKEN_INFO info = {};
    // EXPECT rather than ASSERT because the method returns a value; on failure the flags read as
    // 0.
    EXPECT_EQ(realList->C_GetTokenInfo(0, &info), CKR_OK);
    return info.flags;
}

CK_RV AuthTest::tryLogin(CK_USER_TYPE who, const std::string &pin) {
    CK_SESSION_HANDLE session = 0;
    // A separate session, so that the logout and close below leave `own` and the program's session
    // untouched.
    CK_RV rv = realList->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
    if (rv != CKR_OK)
        return rv;
    rv = realList->C_Login(session, who, bytes(pin), (CK_ULONG)pin.size());
    if (rv == CKR_OK)
        realList->C_Logout(session);
    realList->C_CloseSession(session);
    return rv;
}

std::wstring AuthTest::loginCaption() const { return windowText(AppState.tokenButtons[BTN_LOGIN]); }

std::wstring AuthTest::slotStatus() const { return cellText(AppState.slotListView, 0, 1); }

std::function<void(HWND)> expectFocusAndTexts(int focusId, const std::vector<std::pair<int, std::wstring>> &texts) {
    return [focusId, texts](HWND dialog) {
        // A focusId of 0 skips the focus check.
        if (focusId != 0) {
            EXPECT_EQ(GetFocus(), GetDlgItem(dialog, focusId)) << "focus on " << focusId;
        }
        for (const auto &t : texts) {
            // The buffer holds 63 characters plus the terminator, so a longer field text is
            // compared cut short.
            wchar_t text[64] = {};
            GetDlgItemTextW(dialog, t.first, text, 64);
            EXPECT_EQ(std::wstring(text), t.second) << "field " << t.first;
        }
    };
}
