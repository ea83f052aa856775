// The user PIN policy through the vendor's two functions (entries 69 and 70 of
// our function list). SoftHSM2 has neither, so every case here is ours only.
#include <cstring>

#include "conformance.h"

namespace {

// The four values that C_GetPinPolicy fills and C_SetPinPolicy takes, in their argument order. The
// tests use it both for the value they expect and for the value they read back.
struct Policy {
    CK_ULONG complexity, maxFailed, minLen, maxLen;
};

// Field-by-field equality, so that EXPECT_EQ can compare a whole policy at once.
bool operator==(const Policy& a, const Policy& b) {
    return a.complexity == b.complexity && a.maxFailed == b.maxFailed && a.minLen == b.minLen &&
           a.maxLen == b.maxLen;
}

// Prints a policy as {complexity, maxFailed, minLen, maxLen}, so that a failed EXPECT_EQ shows
// both sides readably.
std::ostream& operator<<(std::ostream& os, const Policy& p) {
    return os << "{" << p.complexity << ", " << p.maxFailed << ", " << p.minLen << ", " << p.maxLen
              << "}";
}

}  // namespace

class PinPolicy : public P11Test {
  protected:
    // Reads the user policy of a slot. The result starts at {0, 0, 0, 0}, so a failed call returns
    // a value that can never equal a valid policy: complexity 0 is refused by the range cases
    // below.
    Policy policy(CK_SLOT_ID slot) {
        Policy p = {0, 0, 0, 0};
        EXPECT_RV(CKR_OK, p11_->C_GetPinPolicy(slot, CKU_USER, &p.complexity, &p.maxFailed,
                                               &p.minLen, &p.maxLen));
        return p;
    }
};

TEST_F(PinPolicy, NewTokenPolicyAndArguments) {
    OURS_ONLY("vendor PIN policy functions");
    // {1, 10, 4, 16} is the policy a new token starts with. Later tests use this same literal to
    // mean "unchanged".
    EXPECT_EQ((Policy{1, 10, 4, 16}), policy(slot_));
    CK_ULONG a, b, c, d;
    // Each of the four out-pointers is null in turn, and each one alone is enough to give
    // CKR_ARGUMENTS_BAD.
    EXPECT_RV(CKR_ARGUMENTS_BAD, p11_->C_GetPinPolicy(slot_, CKU_USER, nullptr, &b, &c, &d));
    EXPECT_RV(CKR_ARGUMENTS_BAD, p11_->C_GetPinPolicy(slot_, CKU_USER, &a, nullptr, &c, &d));
    EXPECT_RV(CKR_ARGUMENTS_BAD, p11_->C_GetPinPolicy(slot_, CKU_USER, &a, &b, nullptr, &d));
    EXPECT_RV(CKR_ARGUMENTS_BAD, p11_->C_GetPinPolicy(slot_, CKU_USER, &a, &b, &c, nullptr));
    // Only CKU_USER has a policy. The SO type is refused with the same code as the undefined user
    // type 9.
    EXPECT_RV(CKR_USER_TYPE_INVALID, p11_->C_GetPinPolicy(slot_, CKU_SO, &a, &b, &c, &d));
    EXPECT_RV(CKR_USER_TYPE_INVALID, p11_->C_GetPinPolicy(slot_, 9, &a, &b, &c, &d));
}

TEST_F(PinPolicy, SetNeedsTheSoOnASessionOfThatSlot) {
    OURS_ONLY("vendor PIN policy functions");
    // A second token in slot 1 starts with the factory policy. It serves as the bystander whose
    // policy must not move.
    ctlOk("insert 1");
    setUserPin(kUserPin);
    CK_SESSION_HANDLE session = openSession(true);
    // Both a public session and a user login are answered with CKR_USER_NOT_LOGGED_IN. Only an SO
    // login counts for C_SetPinPolicy.
    EXPECT_RV(CKR_USER_NOT_LOGGED_IN, p11_->C_SetPinPolicy(slot_, session, 2, 5, 6, 12));
    ASSERT_RV(CKR_OK, login(session, CKU_USER, kUserPin));
    EXPECT_RV(CKR_USER_NOT_LOGGED_IN, p11_->C_SetPinPolicy(slot_, session, 2, 5, 6, 12));
    ASSERT_RV(CKR_OK, p11_->C_Logout(session));
    ASSERT_RV(CKR_OK, login(session, CKU_SO, kSoPin));
    // The session belongs to slot 0, not to the token in slot 1.
    EXPECT_RV(CKR_SESSION_HANDLE_INVALID, p11_->C_SetPinPolicy(1, session, 2, 5, 6, 12));
    // The refused call on slot 1 left that token's policy at the factory values.
    EXPECT_EQ((Policy{1, 10, 4, 16}), policy(1));

    ASSERT_RV(CKR_OK, p11_->C_SetPinPolicy(slot_, session, 2, 5, 6, 12));
    EXPECT_EQ((Policy{2, 5, 6, 12}), policy(slot_));
    // The token info reports the policy's length bounds, 6 and 12, as its minimum and maximum PIN
    // lengths.
    CK_TOKEN_INFO info = tokenInfo();
    EXPECT_EQ(6u, info.ulMinPinLen);
    EXPECT_EQ(12u, info.ulMaxPinLen);
    // After the reload, slot 0 still has the new policy, so it was stored and not only held in
    // memory. Slot 1 keeps the factory values, so the change stayed with its own token.
    reload();
    EXPECT_EQ((Policy{2, 5, 6, 12}), policy(slot_));
    EXPECT_EQ((Policy{1, 10, 4, 16}), policy(1));
}

TEST_F(PinPolicy, FailedLoginLimitApplies) {
    OURS_ONLY("vendor PIN policy functions");
    setUserPin(kUserPin);
    // maxFailed is 4 here. After 3 wrong PINs one try remains, which is what the final-try flag
    // reports.
    setPinPolicy(1, 4, 4, 16);
    CK_SESSION_HANDLE session = openSession(false);
    for (int i = 0; i < 3; ++i) ASSERT_RV(CKR_PIN_INCORRECT, login(session, CKU_USER, "000000"));
    EXPECT_TRUE(tokenFlags() & CKF_USER_PIN_FINAL_TRY);
    // This is the 4th wrong PIN. It is still reported as incorrect, but it uses up the limit, so
    // the correct PIN that follows is refused as locked.
    ASSERT_RV(CKR_PIN_INCORRECT, login(session, CKU_USER, "000000"));
    EXPECT_RV(CKR_PIN_LOCKED, login(session, CKU_USER, kUserPin));
}

// ---------------------------------------------------------------------------
// Range checks of C_SetPinPolicy.

namespace {

// One call to C_SetPinPolicy with the code it must return.
struct RangeCase {
    const char* name;
    Policy values;
    CK_RV expected;
};
// gtest prints a parameter with PrintTo, so a failure shows the case name instead of the struct's
// raw bytes.
void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

// Each refused row steps one past a limit, and the two accepted rows sit on the limits. The limits
// are complexity 1 to 4, maxFailed 3 to 15, minLen at least 4 and maxLen at most 32, with minLen
// no greater than maxLen. Equal bounds such as 4..4 and 32..32 are allowed.
const RangeCase kRangeCases[] = {
    {"Complexity0", {0, 10, 4, 16}, CKR_ARGUMENTS_BAD},
    {"Complexity5", {5, 10, 4, 16}, CKR_ARGUMENTS_BAD},
    {"FailedLogins2", {1, 2, 4, 16}, CKR_ARGUMENTS_BAD},
    {"FailedLogins16", {1, 16, 4, 16}, CKR_ARGUMENTS_BAD},
    {"MinLength3", {1, 10, 3, 16}, CKR_ARGUMENTS_BAD},
    {"MaxLength33", {1, 10, 4, 33}, CKR_ARGUMENTS_BAD},
    {"MinAboveMax", {1, 10, 9, 8}, CKR_ARGUMENTS_BAD},
    {"LowestValues", {1, 3, 4, 4}, CKR_OK},
    {"HighestValues", {4, 15, 32, 32}, CKR_OK},
};

}  // namespace

// Reuses the policy() reader of PinPolicy and adds the RangeCase parameter.
class PinPolicyRange : public PinPolicy, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(PinPolicyRange, SetPinPolicyChecksRanges) {
    OURS_ONLY("vendor PIN policy functions");
    const RangeCase& c = GetParam();
    // Setting a policy needs an SO login on a read-write session of the same slot, as the test
    // above shows.
    CK_SESSION_HANDLE session = openSession(true);
    ASSERT_RV(CKR_OK, login(session, CKU_SO, kSoPin));
    const Policy& v = c.values;
    EXPECT_RV(c.expected,
              p11_->C_SetPinPolicy(slot_, session, v.complexity, v.maxFailed, v.minLen, v.maxLen));
    // A refused policy changes nothing.
    Policy factory = {1, 10, 4, 16};
    // The read-back must be the new policy when the call succeeded, and the factory policy
    // otherwise. A refused call that applied some of its values would fail here.
    EXPECT_EQ(c.expected == CKR_OK ? v : factory, policy(slot_));
}

// Each instance is named after its case. gtest requires these names to be unique and to contain
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Values, PinPolicyRange, ::testing::ValuesIn(kRangeCases),
                         [](const ::testing::TestParamInfo<RangeCase>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// A new user PIN against the policy, through C_InitPIN and C_SetPIN.

namespace {

// One policy, one candidate PIN, and whether that policy lets it become the user PIN.
struct PinCase {
    const char* name;
    Policy policy;
    const char* pin;
    bool accepted;
};
void PrintTo(const PinCase& c, std::ostream* os) { *os << c.name; }

// The rows show the rules the policy applies to a PIN. Lengths are inclusive: with 4..16, a 3-byte
// PIN is refused, 4 and 16 bytes are accepted and 17 are refused. Complexity 1 accepts any
// characters. Complexity 2 needs a letter of either case and a digit. Complexity 3 needs an
// upper-case letter, a lower-case letter and a digit. Complexity 4 adds a symbol, and a space
// counts as one. A symbol never stands in for the missing digit.
const PinCase kPinCases[] = {
    {"C1_OnlyLetters", {1, 10, 4, 16}, "aaaa", true},
    {"C1_OnlyDigits", {1, 10, 4, 16}, "1111", true},
    {"C1_TooShort", {1, 10, 4, 16}, "abc", false},
    {"C1_TooLong", {1, 10, 4, 16}, "abcdefghijklmnopq", false},
    {"C1_LongestAllowed", {1, 10, 4, 16}, "abcdefghijklmnop", true},
    {"Len6to8_Five", {1, 10, 6, 8}, "12345", false},
    {"Len6to8_Nine", {1, 10, 6, 8}, "123456789", false},
    {"Len6to8_Eight", {1, 10, 6, 8}, "12345678", true},
    {"C2_LettersOnly", {2, 10, 4, 16}, "abcdef", false},
    {"C2_DigitsOnly", {2, 10, 4, 16}, "123456", false},
    {"C2_LowerAndDigit", {2, 10, 4, 16}, "abc123", true},
    {"C2_UpperAndDigit", {2, 10, 4, 16}, "ABC123", true},
    {"C3_NoUpper", {3, 10, 4, 16}, "abc123", false},
    {"C3_NoLower", {3, 10, 4, 16}, "ABC123", false},
    {"C3_NoDigit", {3, 10, 4, 16}, "Abcdef", false},
    {"C3_AllThree", {3, 10, 4, 16}, "Abc123", true},
    {"C4_NoSymbol", {4, 10, 4, 16}, "Abc123", false},
    {"C4_Symbol", {4, 10, 4, 16}, "Abc12!", true},
    {"C4_SpaceIsASymbol", {4, 10, 4, 16}, "Abc 12", true},
    {"C4_SymbolNoDigit", {4, 10, 4, 16}, "Abcd!?", false},
};

}  // namespace

class PinPolicyPins : public PinPolicy, public ::testing::WithParamInterface<PinCase> {};

TEST_P(PinPolicyPins, InitPinAndSetPinEnforceThePolicy) {
    OURS_ONLY("vendor PIN policy functions");
    const PinCase& c = GetParam();
    setUserPin("Start12!");  // meets every policy of the table
    setPinPolicy(c.policy.complexity, c.policy.maxFailed, c.policy.minLen, c.policy.maxLen);
    // Complexity refusals and length refusals both give CKR_PIN_LEN_RANGE, so one expected code
    // serves every row.
    CK_RV expected = c.accepted ? CKR_OK : CKR_PIN_LEN_RANGE;

    CK_SESSION_HANDLE session = openSession(true);
    ASSERT_RV(CKR_OK, login(session, CKU_SO, kSoPin));
    // C_InitPIN run by the SO must apply the same policy as a user's own C_SetPIN.
    EXPECT_RV(expected, p11_->C_InitPIN(session, pinBytes(c.pin), pinLen(c.pin))) << "C_InitPIN";
    ASSERT_RV(CKR_OK, p11_->C_Logout(session));
    // The PIN in force is the case's PIN if C_InitPIN accepted it, and the start PIN otherwise.
    // The login that follows proves which one it is.
    const char* current = c.accepted ? c.pin : "Start12!";
    EXPECT_RV(CKR_OK, login(session, CKU_USER, current)) << "the PIN in force is " << current;
    ASSERT_RV(CKR_OK, p11_->C_Logout(session));

    // C_SetPIN from the valid starting PIN to the case's PIN.
    setUserPin("Start12!");
    // 8 is the length of "Start12!".
    EXPECT_RV(expected, p11_->C_SetPIN(session, pinBytes("Start12!"), 8, pinBytes(c.pin),
                                       pinLen(c.pin)))
        << "C_SetPIN";
    // The same PIN in force as after C_InitPIN is expected here, since both calls accept or refuse
    // the same case.
    EXPECT_RV(CKR_OK, login(session, CKU_USER, current));
    EXPECT_EQ(0u, tokenFlags() & kUserPinFlags) << "a refused new PIN is not a failed login";
}

INSTANTIATE_TEST_SUITE_P(Pins, PinPolicyPins, ::testing::ValuesIn(kPinCases),
                         [](const ::testing::TestParamInfo<PinCase>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------

TEST_F(PinPolicy, ModelWithAnEHasNoPolicy) {
    OURS_ONLY("vendor PIN policy functions");
    // This token is created new in slot 1 with the given model. For it, both policy functions
    // answer CKR_FUNCTION_NOT_SUPPORTED, even with the SO logged in.
    ctlOk("insert 1 --model QV-E2 --new");
    CK_ULONG a, b, c, d;
    EXPECT_RV(CKR_FUNCTION_NOT_SUPPORTED, p11_->C_GetPinPolicy(1, CKU_USER, &a, &b, &c, &d));
    CK_SESSION_HANDLE session = openSession(true, 1);
    ASSERT_RV(CKR_OK, login(session, CKU_SO, kSoPin));
    EXPECT_RV(CKR_FUNCTION_NOT_SUPPORTED, p11_->C_SetPinPolicy(1, session, 1, 10, 4, 16));

    // Only the 4 to 32 bytes every PIN has.
    EXPECT_RV(CKR_PIN_LEN_RANGE, p11_->C_InitPIN(session, pinBytes("abc"), 3));
    const char* pin33 = "abcdefghijklmnopqrstuvwxyzabcdefg";
    EXPECT_RV(CKR_PIN_LEN_RANGE, p11_->C_InitPIN(session, pinBytes(pin33), 33));
    EXPECT_RV(CKR_OK, p11_->C_InitPIN(session, pinBytes("aaaa"), 4));
    // Passing 32 as the length sets the first 32 bytes of the 33-character string. Logging in with
    // those same 32 bytes then succeeds.
    ASSERT_RV(CKR_OK, p11_->C_InitPIN(session, pinBytes(pin33), 32));
    ASSERT_RV(CKR_OK, p11_->C_Logout(session));
    EXPECT_RV(CKR_OK, p11_->C_Login(session, CKU_USER, pinBytes(pin33), 32));

    // The lower-case model name counts too; the R1 token keeps its policy.
    ctlOk("remove 1");
    // The model is given in lower case this time, and the result is the same. Slot 0's token still
    // answers C_GetPinPolicy.
    ctlOk("insert 1 --model qv-e3 --new");
    EXPECT_RV(CKR_FUNCTION_NOT_SUPPORTED, p11_->C_GetPinPolicy(1, CKU_USER, &a, &b, &c, &d));
    EXPECT_RV(CKR_OK, p11_->C_GetPinPolicy(slot_, CKU_USER, &a, &b, &c, &d));
}
