// The PIN dialogs' portable rules: narrowing, lengths, confirmation, number
// fields, policy values and the result tables.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "auth_rules.h"

namespace {

std::string narrowed(const wchar_t *text, size_t *length = nullptr) {
    unsigned char out[PIN_BUFFER_BYTES];
    memset(out, 0xCC, sizeof out);
    size_t n = narrowPinText(text, out);
    if (length != nullptr)
        *length = n;
    for (size_t i = n; i < PIN_BUFFER_BYTES; ++i)
        EXPECT_EQ(out[i], 0) << "byte " << i << " of " << std::string((const char *)out, n);
    return std::string((const char *)out, n);
}

TEST(NarrowPinText, Cases) {
    struct Case {
        const wchar_t *text;
        std::string expected;
    };
    const Case cases[] = {
        {L"", ""},
        {L"1234", "1234"},
        {L"Pa ss", "Pa ss"},                                     // nothing trimmed
        {L"caf\u00e9\u00ff", std::string("caf\xe9\xff")},      // below 256: the byte of the same value
        {L"ab\u0416cd", "ab"},                                  // stops at the first character of 256 or above
        {L"\u0416\u0417\u0418\u0419", ""},                      // typed in another script: empty
        {L"0123456789abcdef0123456789ABCDEFxyz", "0123456789abcdef0123456789ABCDEF"}, // the 32-character cut
    };
    for (const Case &c : cases) {
        size_t length = 0;
        EXPECT_EQ(narrowed(c.text, &length), c.expected);
        EXPECT_EQ(length, c.expected.size());
    }
}

TEST(PinLength, TypedCharactersAndMinimum) {
    EXPECT_EQ(typedLength(L"\u0416\u0417\u0418\u0419", 32), 4u); // counted as typed
    EXPECT_EQ(typedLength(L"", 32), 0u);
    EXPECT_EQ(typedLength(L"0123456789abcdef0123456789ABCDEFxyz", 32), 32u);
    EXPECT_TRUE(pinTooShort(0));
    EXPECT_TRUE(pinTooShort(3));
    EXPECT_FALSE(pinTooShort(4));
    EXPECT_FALSE(pinTooShort(32));
}

TEST(PinsMatch, ByteForByteAndCaseSensitive) {
    unsigned char a[PIN_BUFFER_BYTES], b[PIN_BUFFER_BYTES];
    narrowPinText(L"Secret1", a);
    narrowPinText(L"Secret1", b);
    EXPECT_TRUE(pinsMatch(a, b));
    narrowPinText(L"secret1", b);
    EXPECT_FALSE(pinsMatch(a, b));
    narrowPinText(L"Secret", b);
    EXPECT_FALSE(pinsMatch(a, b));
    // Two texts that narrow to the same bytes match.
    narrowPinText(L"Secret1\u0416x", b);
    EXPECT_TRUE(pinsMatch(a, b));
}

TEST(WideTextToLong, Cases) {
    struct Case {
        const wchar_t *text;
        long expected;
    };
    const Case cases[] = {
        {L"12", 12},         {L"12abc", 12},      {L"", 0},          {L"abc", 0},
        {L"  7", 7},         {L"\t-5", -5},       {L"+8", 8},         {L"-", 0},
        {L"1234567891", 123456789}, // only nine characters are read
        {L"   12345678", 123456},   // blanks count among the nine
        {L"- 5", 0},
        // The digits and blanks of other scripts and layouts.
        {L"\u06F1\u06F2", 12},      // Extended Arabic-Indic, as a Persian layout types them
        {L"\uFF17", 7},              // full-width
        {L"\u0661\u0660", 10},      // Arabic-Indic
        {L"\u0969\u0030", 30},      // Devanagari then ASCII
        {L"\u3000\u00A0-\u0E53", -3}, // ideographic and no-break spaces, then a Thai digit
        {L"\u06EF", 0},              // just below a script's zero
        {L"\u0BE7", 0},              // Tamil digits are not among them
    };
    for (const Case &c : cases)
        EXPECT_EQ(wideTextToLong(c.text), c.expected) << std::wstring(c.text).size();
}

TEST(PolicyValueText, SignedDecimal) {
    struct Case {
        CK_ULONG value;
        const wchar_t *expected;
    };
    const Case cases[] = {
        {0, L"0"}, {12, L"12"}, {0x7FFFFFFFUL, L"2147483647"}, {0x80000000UL, L"-2147483648"}, {0xFFFFFFFFUL, L"-1"},
    };
    for (const Case &c : cases) {
        wchar_t out[12];
        policyValueText(c.value, out);
        EXPECT_EQ(std::wstring(out), c.expected) << c.value;
    }
}

TEST(Complexity, RadiosBothWays) {
    const bool none[4] = {false, false, false, false};
    const bool third[4] = {false, false, true, false};
    const bool firstAndLast[4] = {true, false, false, true};
    EXPECT_EQ(complexityFromRadios(none), 0u);
    EXPECT_EQ(complexityFromRadios(third), 3u);
    EXPECT_EQ(complexityFromRadios(firstAndLast), 4u); // the last checked one wins
    EXPECT_EQ(radioForComplexity(1), 0);
    EXPECT_EQ(radioForComplexity(4), 3);
    EXPECT_EQ(radioForComplexity(0), -1);
    EXPECT_EQ(radioForComplexity(5), -1);
}

TEST(SoPinFailures, AnyOfTheThreeFlags) {
    EXPECT_FALSE(soPinHasFailures(0));
    EXPECT_FALSE(soPinHasFailures(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED));
    EXPECT_TRUE(soPinHasFailures(CKF_SO_PIN_COUNT_LOW));
    EXPECT_TRUE(soPinHasFailures(CKF_SO_PIN_FINAL_TRY));
    EXPECT_TRUE(soPinHasFailures(CKF_SO_PIN_LOCKED));
}

TEST(DefaultPinSuccessText, PrefixAndPin) {
    wchar_t out[100];
    defaultPinSuccessText((const unsigned char *)"7391", out, 100);
    EXPECT_EQ(std::wstring(out), L"User pincode is set to 7391");
    wchar_t small[10];
    defaultPinSuccessText((const unsigned char *)"7391", small, 10);
    EXPECT_EQ(std::wstring(small), L"User pinc"); // cut, still terminated
}

// Every table ends in its "any other" row, and no code appears twice.
TEST(ResultTables, Shape) {
    const AuthResultTable *tables[] = {&loginResultTable,       &initTokenResultTable,  &changeUserPinResultTable,
                                       &changeSoWordingResultTable, &changeSoPinLoginTable, &changeSoPinSetTable,
                                       &unblockLoginTable,      &unblockInitPinTable,   &policyLoginTable,
                                       &policySetTable,         &defaultPinLoginTable};
    for (const AuthResultTable *table : tables) {
        ASSERT_GE(table->count, 2u);
        EXPECT_EQ(table->rows[table->count - 1].result, AUTH_ANY_OTHER_RESULT);
        for (size_t i = 0; i < table->count; ++i)
            for (size_t j = i + 1; j < table->count; ++j)
                EXPECT_NE(table->rows[i].result, table->rows[j].result);
    }
    EXPECT_EQ(findResultRow(loginResultTable, CKR_DEVICE_REMOVED)->text, std::wstring(L"An error occured.\r\n"));
    EXPECT_EQ(findResultRow(loginResultTable, CKR_PIN_LOCKED)->actions & RESULT_STAYS, 0u);
}

} // namespace
