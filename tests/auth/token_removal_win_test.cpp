// A token removed while a PIN dialog is open: the module's answer on the
// stale session goes through the dialog's table like any other error.
#include <windows.h>

#include "auth_fixture.h"
#include "slot_watcher.h"
#include "token_panel.h"

namespace {

class TokenRemovalTest : public AuthTest {};

struct RemovalCase {
    const char *name;
    int command;
    std::vector<std::pair<int, std::wstring>> fields;
    const wchar_t *text;
    const wchar_t *caption;
    bool stays;
};

const RemovalCase kRemovalCases[] = {
    {"login", 101, {{1003, L"1234"}}, L"An error occured.\r\n", L"Login error", false},
    {"unblock", 202, {{1008, L"saffron"}, {1006, L"5678"}, {1007, L"5678"}}, L"An error occured during SO login.\r\n",
     L"SO login failure", true},
    {"change PIN", 103, {{1003, L"1234"}, {1006, L"5678"}, {1007, L"5678"}}, L"An error occured.\r\n",
     L"Initialize pin error", false},
};

TEST_F(TokenRemovalTest, StaleSessionErrorsGoThroughTheTables) {
    for (const RemovalCase &c : kRemovalCases) {
        SCOPED_TRACE(c.name);
        startToken(TOKEN_USER_PIN, true);
        if (HasFatalFailure())
            return;
        // The removal reaches the module before the watcher has handled it
        // (the watcher is stopped first, so it never does): the dialog still
        // holds its slot, and the module answers on the dead session. A
        // removal the watcher has handled ends the dialog without a call
        // (dialog_slot_win_test.cpp).
        std::vector<DialogRound> rounds = {round(c.fields, IDOK, [this](HWND) {
            requestSlotWatcherStop();
            ctl(L"remove 0");
        })};
        if (c.stays)
            rounds.push_back(round({}, IDCANCEL));
        DialogDriverReport report = run(c.command, rounds);
        EXPECT_EQ(report.roundsRun, c.stays ? 2 : 1);
        ASSERT_EQ(recordedMessageBoxCount(), 1u);
        expectBox(0, c.text, c.caption, MB_ICONERROR);
        EXPECT_TRUE(IsWindow(mainWindow));
        TearDown();
        SetUp();
    }
}

} // namespace

namespace {

// A failed C_GetSessionInfo says nothing about who is logged in: the SO login
// step and the refresh after the user's logout leave the buttons as they were
// (here all disabled, as for a token that is gone) instead of enabling them.
TEST_F(TokenRemovalTest, FailedSessionReadLeavesTheButtonsAsTheyWere) {
    struct Case {
        const char *name;
        int command;
        std::vector<std::pair<int, std::wstring>> fields;
    } cases[] = {
        {"unblock", 202, {{1008, L"saffron"}, {1006, L"5678"}, {1007, L"5678"}}},
        {"change SO pincode", 203, {{1003, L"saffron"}, {1006, L"newsopin"}, {1007, L"newsopin"}}},
        {"PIN policy", 204, {{1007, L"5"}, {1005, L"10"}, {1003, L"4"}, {1008, L"saffron"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        startToken(TOKEN_USER_LOGGED_IN, true);
        if (HasFatalFailure())
            return;
        disableTokenButtons();
        ASSERT_FALSE(anyTokenButtonEnabled());
        injectFault(WRAP_C_GetSessionInfo, CKR_SESSION_HANDLE_INVALID);
        run(c.command, {round(c.fields), round({}, IDCANCEL)});
        EXPECT_GT(callCount(WRAP_C_GetSessionInfo), 0) << "the state was asked for";
        EXPECT_FALSE(anyTokenButtonEnabled()) << "no button enabled from a failed read";
        clearFaults();
        TearDown();
        SetUp();
    }
}

} // namespace
