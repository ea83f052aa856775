// A PIN dialog acts on the slot it was opened for, for its whole life: a token
// inserted into another slot while the dialog is up (the watcher selects its
// row) changes nothing of what the dialog's OK and Cancel reach, and a token
// removed while the dialog is up makes the next OK close it without a module
// call.
#include <windows.h>

#include <string>

#include "auth_fixture.h"
#include "token_panel.h"

namespace {

class DialogSlotTest : public AuthTest {
  protected:
    // slot N's part of `softtoken-ctl status`.
    std::string statusOf(int slot) {
        std::string out;
        EXPECT_EQ(runSoftTokenCtl(store, L"status", &out), 0) << out;
        std::string head = "slot " + std::to_string(slot) + ": ";
        size_t start = out.find(head);
        if (start == std::string::npos)
            return "(no " + head + ")";
        size_t end = out.find("\nslot ", start + 1);
        if (end == std::string::npos)
            end = out.find("\nfaults", start + 1);
        return out.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }
    static std::string line(const std::string &section, const std::string &key) {
        size_t at = section.find(key);
        if (at == std::string::npos)
            return "(no " + key + ")";
        std::string text = section.substr(at, section.find('\n', at) - at);
        if (!text.empty() && text.back() == '\r')
            text.pop_back();
        return text;
    }

    // A token arrives in slot 1 while the dialog is up; the watcher selects it.
    std::function<void(HWND)> insertIntoSlot1() {
        return [this](HWND) {
            ctl(L"insert 1");
            bool selected = pumpUntil([] {
                return selectedRow(AppState.slotListView) == 1 &&
                       cellText(AppState.slotListView, 1, 1) == L"Not logged in";
            });
            EXPECT_TRUE(selected) << "the watcher did not select the new token";
            slot1Before = statusOf(1);
        };
    }

    // The dialog's token goes while the dialog is up; the watcher disables the
    // buttons. The removal is handled once the watcher waits for the next event
    // again: its row and buttons change before its last module calls are made.
    std::function<void(HWND)> removeSlot0() {
        return [this](HWND) {
            long waits = callCount(WRAP_C_WaitForSlotEvent);
            ctl(L"remove 0");
            bool handled = pumpUntilWatcherWaitsAgain(
                waits, [] { return cellText(AppState.slotListView, 0, 0).empty() && !anyTokenButtonEnabled(); });
            EXPECT_TRUE(handled) << "the watcher did not handle the removal";
            resetCallCounts();
        };
    }

    std::string slot1Before;
};

using Fields = std::vector<std::pair<int, std::wstring>>;

struct SlotCase {
    const char *name;
    int command;
    TokenState state;
    Fields correctable; // a first OK that fails and keeps the dialog open
    Fields second;      // the second OK's fields
    bool secondCloses;  // the second OK ends the dialog on slot 0
    bool soWhileOpen;   // the SO is logged in on slot 0 after the first OK
    const char *slot0Failures; // slot 0's counters after the second OK
};

const Fields kUnblockLongPin = {{1008, L"saffron"}, {1006, L"12345678901234567"}, {1007, L"12345678901234567"}};

const SlotCase kCases[] = {
    {"login", 101, TOKEN_USER_PIN, {{1003, L"9999"}}, {{1003, L"9998"}}, false, false,
     "failed logins: user 2 of 10, SO 0 of 10"},
    {"change pincode", 103, TOKEN_USER_PIN, {{1003, L"9999"}, {1006, L"5678"}, {1007, L"5678"}},
     {{1003, L"9998"}, {1006, L"5678"}, {1007, L"5678"}}, false, false, "failed logins: user 2 of 10, SO 0 of 10"},
    // The SO is logged in on slot 0; the second OK's wrong old SO PIN reaches C_SetPIN there.
    {"change SO pincode", 203, TOKEN_USER_PIN, {{1003, L"saffron"}, {1006, L"abc"}, {1007, L"abc"}},
     {{1003, L"wrongso1"}, {1006, L"newsopin"}, {1007, L"newsopin"}}, false, true,
     "failed logins: user 0 of 10, SO 1 of 10"},
    // The SO is logged in on slot 0; the second OK sets slot 0's user PIN.
    {"unblock", 202, TOKEN_USER_LOCKED, kUnblockLongPin, {{1008, L"wrongso1"}, {1006, L"5678"}, {1007, L"5678"}},
     true, true, "failed logins: user 0 of 3, SO 0 of 10"},
    // The SO is logged in on slot 0; the second OK stores the policy there.
    {"PIN policy", 204, TOKEN_USER_PIN, {{1007, L"5"}, {1005, L"40"}, {1003, L"3"}, {1008, L"saffron"}},
     {{1005, L"20"}, {1008, L"wrongso1"}}, true, true, "failed logins: user 0 of 3, SO 0 of 10"},
    {"clear token", 201, TOKEN_USER_PIN, {{1003, L"wrongso1"}}, {{1003, L"wrongso2"}}, false, false,
     "failed logins: user 0 of 10, SO 2 of 10"},
};

// Cancel after a token came into slot 1: slot 0's SO is logged out, slot 1 is
// not touched.
TEST_F(DialogSlotTest, CancelAfterAnInsertionEndsTheDialogsOwnSlot) {
    for (const SlotCase &c : kCases) {
        SCOPED_TRACE(c.name);
        startToken(c.state, true, "", 2);
        if (HasFatalFailure())
            return;
        CK_ULONG seen = 99;
        DialogDriverReport report = run(c.command, {round(c.correctable), round({}, IDCANCEL, [&](HWND d) {
                                                        seen = appSessionState();
                                                        insertIntoSlot1()(d);
                                                    })});
        EXPECT_EQ(report.roundsRun, 2);
        EXPECT_EQ(seen, c.soWhileOpen ? CKS_RW_SO_FUNCTIONS : CKS_RW_PUBLIC_SESSION);
        EXPECT_NE(appSessionState(), (CK_ULONG)CKS_RW_SO_FUNCTIONS) << "slot 0 left logged in as SO";
        EXPECT_EQ(statusOf(1), slot1Before) << "slot 1 was touched";
        EXPECT_EQ(line(statusOf(1), "failed logins"), "failed logins: user 0 of 10, SO 0 of 10");
        TearDown();
        SetUp();
    }
}

// OK after a token came into slot 1: the PIN typed for slot 0 goes to slot 0
// (its counters move or its state changes), never to slot 1.
TEST_F(DialogSlotTest, OkAfterAnInsertionActsOnTheDialogsOwnSlot) {
    for (const SlotCase &c : kCases) {
        SCOPED_TRACE(c.name);
        startToken(c.state, true, "", 2);
        if (HasFatalFailure())
            return;
        std::vector<DialogRound> rounds = {round(c.correctable), round(c.second, IDOK, insertIntoSlot1())};
        if (!c.secondCloses)
            rounds.push_back(round({}, IDCANCEL));
        DialogDriverReport report = run(c.command, rounds);
        EXPECT_EQ(report.roundsRun, c.secondCloses ? 2 : 3);
        EXPECT_EQ(statusOf(1), slot1Before) << "slot 1 was touched";
        EXPECT_EQ(line(statusOf(0), "failed logins"), c.slot0Failures);
        EXPECT_NE(appSessionState(), (CK_ULONG)CKS_RW_SO_FUNCTIONS) << "slot 0 left logged in as SO";
        EXPECT_EQ(selectedRow(AppState.slotListView), 1) << "the selection stays on the new token";
        TearDown();
        SetUp();
    }
    // What the closing OKs did on slot 0.
    startToken(TOKEN_USER_LOCKED, true, "", 2);
    run(202, {round(kUnblockLongPin), round({{1006, L"5678"}, {1007, L"5678"}}, IDOK, insertIntoSlot1())});
    EXPECT_EQ(tryLogin(CKU_USER, "5678"), CKR_OK) << "the new user PIN is slot 0's";
    EXPECT_NE(statusOf(1).find("user PIN set: no"), std::string::npos);
}

// The dialog's token removed after a correctable failure: the next OK closes
// the dialog without a module call, and the buttons stay disabled.
TEST_F(DialogSlotTest, OkAfterTheTokenWasRemovedClosesWithoutAModuleCall) {
    for (const SlotCase &c : kCases) {
        SCOPED_TRACE(c.name);
        startToken(c.state, true, "", 2);
        if (HasFatalFailure())
            return;
        size_t boxesBefore = 0;
        DialogDriverReport report =
            run(c.command, {round(c.correctable), round(c.second, IDOK, [&](HWND d) {
                                removeSlot0()(d);
                                boxesBefore = recordedMessageBoxCount();
                            })});
        EXPECT_EQ(report.roundsRun, 2);
        EXPECT_FALSE(report.ranOut) << "the OK closed the dialog";
        long calls = 0;
        for (int f = 0; f < WRAP_FUNCTION_COUNT; ++f)
            if (f != WRAP_C_WaitForSlotEvent)
                calls += callCount((WrapFunction)f);
        EXPECT_EQ(calls, 0) << "no module call after the removal";
        EXPECT_EQ(recordedMessageBoxCount(), boxesBefore) << "no box after the removal";
        EXPECT_FALSE(anyTokenButtonEnabled());
        TearDown();
        SetUp();
    }
}

// The SO's logout after a result box goes to the session the SO logged in on:
// a token taken out and put back while the box is up (the watcher opens a new
// session for it) gets no logout on its new session.
TEST_F(DialogSlotTest, SoLogoutAfterTheBoxSkipsATokenReplacedMeanwhile) {
    struct Case {
        const char *name;
        int command;
        TokenState state;
        Fields fields;
        const wchar_t *box;
    } cases[] = {
        {"unblock", 202, TOKEN_USER_LOCKED, {{1008, L"saffron"}, {1006, L"5678"}, {1007, L"5678"}},
         L"User pincode initialized successfully.\r\n"},
        {"change SO pincode", 203, TOKEN_USER_PIN, {{1003, L"saffron"}, {1006, L"newsopin"}, {1007, L"newsopin"}},
         nullptr},
        {"PIN policy", 204, TOKEN_USER_PIN, {{1007, L"5"}, {1005, L"20"}, {1003, L"3"}, {1008, L"saffron"}}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        startToken(c.state, true, "", 2);
        if (HasFatalFailure())
            return;
        CK_SESSION_HANDLE before = AppState.sessions[0];
        long logoutsAfter = -1;
        whileNextMessageBoxIsUp([&] {
            long waits = callCount(WRAP_C_WaitForSlotEvent);
            ctl(L"remove 0");
            EXPECT_TRUE(pumpUntilWatcherWaitsAgain(waits, [] { return !anyTokenButtonEnabled(); }));
            waits = callCount(WRAP_C_WaitForSlotEvent);
            ctl(L"insert 0");
            EXPECT_TRUE(pumpUntilWatcherWaitsAgain(
                waits, [] { return cellText(AppState.slotListView, 0, 1) == L"Not logged in"; }));
            resetCallCounts();
            logoutsAfter = 0;
        });
        // (The driver, pumping inside the box, may count the dialog as still open.)
        run(c.command, {round(c.fields)});
        ASSERT_EQ(logoutsAfter, 0) << "no box came";
        std::vector<Box> shown = boxes();
        ASSERT_EQ(shown.size(), 1u);
        if (c.box != nullptr)
            EXPECT_EQ(shown[0].text, c.box);
        EXPECT_NE(AppState.sessions[0], before) << "the watcher opened a new session";
        EXPECT_EQ(callCount(WRAP_C_Logout), 0) << "a logout reached the new token's session";
        TearDown();
        SetUp();
    }
}

} // namespace
