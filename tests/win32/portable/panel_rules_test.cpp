// Button-state table, slot limits, slot-list comparison, command line and tables.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "command_line.h"
#include "panel_rules.h"
#include "resource_ids.h"
#include "ui_tables.h"

namespace {

// Short names, so the table rows below read like the 'E', 'D' and 'U' strings of the panel test.
const unsigned char E = BUTTON_ENABLE, D = BUTTON_DISABLE, U = BUTTON_UNCHANGED;

// Checks that loginClassOf selects the expected row for each state. (CK_ULONG)-1 falls into the
// same row as states 0 to 2, with the caption "Login".
TEST(ButtonStateTableTest, StatesZeroToFour) {
    const struct {
        CK_ULONG state;
        const wchar_t *caption;
        unsigned char actions[TOKEN_BUTTON_COUNT];
    } cases[] = {
        {0, L"Login", {E, E, E, E, D, E, U}},   {1, L"Login", {E, E, E, E, D, E, U}},
        {2, L"Login", {E, E, E, E, D, E, U}},   {3, L"Log out", {E, D, E, E, E, E, U}},
        {4, L"Log out", {E, E, E, U, D, D, D}}, {(CK_ULONG)-1, L"Login", {E, E, E, E, D, E, U}},
    };
    for (const auto &c : cases) {
        const ButtonStateRow &row = buttonStateTable[loginClassOf(c.state)];
        EXPECT_EQ(std::wstring(row.loginCaption), c.caption) << "state " << c.state;
        for (int i = 0; i < TOKEN_BUTTON_COUNT; ++i)
            EXPECT_EQ(row.actions[i], c.actions[i]) << "state " << c.state << " button " << i;
    }
}

// policyButtonEnabled returns the slot's own flag for ids 0 to 63. Ids 64 and (CK_SLOT_ID)-1 give
// false whatever the flags hold.
TEST(PolicyButtonTest, FollowsTheSlotsFlagAndIgnoresIdsOutsideTheArrays) {
    unsigned char flags[MAX_SLOTS];
    memset(flags, 0, sizeof flags);
    flags[0] = 1;
    flags[63] = 1;
    EXPECT_TRUE(policyButtonEnabled(flags, 0));
    EXPECT_FALSE(policyButtonEnabled(flags, 1));
    EXPECT_TRUE(policyButtonEnabled(flags, 63));
    EXPECT_FALSE(policyButtonEnabled(flags, 64));
    EXPECT_FALSE(policyButtonEnabled(flags, (CK_SLOT_ID)-1));
}

// slotRowCount passes counts up to 64 through unchanged and caps anything larger at 64. Only ids 0
// to 63 are usable.
TEST(SlotLimitTest, RowsAndIds) {
    EXPECT_EQ(slotRowCount(0), 0u);
    EXPECT_EQ(slotRowCount(3), 3u);
    EXPECT_EQ(slotRowCount(64), 64u);
    EXPECT_EQ(slotRowCount(65), 64u);
    EXPECT_EQ(slotRowCount(1000000), 64u);
    EXPECT_TRUE(slotIdUsable(0));
    EXPECT_TRUE(slotIdUsable(63));
    EXPECT_FALSE(slotIdUsable(64));
    EXPECT_FALSE(slotIdUsable((CK_SLOT_ID)-1));
}

// Worked trace: the known set is {0,2,5} and the new list is {5,1,2,70,63}. Slot 0 was removed,
// slots 1 and 63 are new, slots 2 and 5 are unchanged, and 70 is out of range and skipped. That
// gives 3 changes, in ascending id order.
TEST(SlotPresenceTest, ReportsInsertionsAndRemovalsOnceInOrder) {
    unsigned char known[MAX_SLOTS];
    const CK_SLOT_ID before[] = {0, 2, 5};
    slotPresenceFlags(before, 3, known);
    const CK_SLOT_ID after[] = {5, 1, 2, 70, 63};
    CK_SLOT_ID changed[MAX_SLOTS];
    int n = slotPresenceChanges(known, after, 5, changed);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(changed[0], 0u); // removed
    EXPECT_EQ(changed[1], 1u); // inserted
    EXPECT_EQ(changed[2], 63u); // inserted; 70 has no row and is ignored
    slotPresenceFlags(after, 5, known);
    EXPECT_EQ(slotPresenceChanges(known, after, 5, changed), 0) << "the same list twice is no change";
}

// A claimed count of 100000 over a 64-entry list yields at most MAX_SLOTS changes, and a null list
// yields none.
TEST(SlotPresenceTest, CountBeyondTheListCapacityIsBounded) {
    unsigned char known[MAX_SLOTS];
    memset(known, 0, sizeof known);
    CK_SLOT_ID list[MAX_SLOTS];
    for (int i = 0; i < MAX_SLOTS; ++i)
        list[i] = (CK_SLOT_ID)i;
    CK_SLOT_ID changed[MAX_SLOTS];
    EXPECT_EQ(slotPresenceChanges(known, list, 100000, changed), MAX_SLOTS);
    EXPECT_EQ(slotPresenceChanges(known, nullptr, 5, changed), 0);
}

// Any '1' character anywhere switches administrator mode on: "2018" counts, but "-x 2", the empty
// line and nullptr do not. The mode also sets the window height, 535 in admin mode and 490
// otherwise.
TEST(CommandLineTest, AnyOneSwitchesAdministratorMode) {
    const struct {
        const char *line;
        bool admin;
    } cases[] = {
        {"-x 1", true}, {"file1.txt", true}, {"1", true}, {"-admin1", true}, {"2018", true},
        {"", false},    {"admin", false},    {"-x 2", false}, {nullptr, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(isAdminCommandLine(c.line), c.admin) << (c.line ? c.line : "(null)");
    EXPECT_EQ(mainWindowHeight(true), 535);
    EXPECT_EQ(mainWindowHeight(false), 490);
}

// Every caption must be shorter than 32 bytes. The same seen array is used for both tables, so a
// command id shared between the token and admin tables also fails. The array's size assumes that
// every id is below 300.
TEST(ButtonTablesTest, CaptionsFitTheirFieldAndCommandsAreDistinct) {
    int seen[300] = {0};
    for (const auto &row : tokenButtonTable) {
        EXPECT_LT(strlen(row.caption), 32u);
        EXPECT_EQ(++seen[row.commandId], 1) << row.caption;
    }
    for (const auto &row : adminButtonTable) {
        EXPECT_LT(strlen(row.caption), 32u);
        EXPECT_EQ(++seen[row.commandId], 1) << row.caption;
    }
    EXPECT_EQ(tokenButtonTable[BTN_LOGIN].commandId, IDM_LOGIN);
    EXPECT_EQ(tokenButtonTable[BTN_EXPORT].commandId, IDM_EXPORT_CERT);
    EXPECT_EQ(adminButtonTable[2].commandId, IDM_CHANGE_SO_PIN);
}

} // namespace
