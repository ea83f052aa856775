// Token text: trimming, widening, values of the token information rows.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "token_text.h"

namespace {

// One in-place trim case: a name for the test suffix, the field's exact bytes (NULs included), and
// the expected text before the first NUL.
struct TrimCase {
    const char *name;
    std::string field; // exactly the field's bytes
    std::string expected; // bytes up to the first NUL after trimming
};

class TrimTest : public ::testing::TestWithParam<TrimCase> {};

// The trim works on a copy, so the shared parameter stays as it was. Comparing through c_str stops
// at the first NUL that the trim wrote.
TEST_P(TrimTest, TrimsBlanksSkipsNulsAndStopsAtTheFirstOtherByte) {
    const TrimCase &c = GetParam();
    std::string field = c.field;
    trimTrailingBlanks(reinterpret_cast<unsigned char *>(&field[0]), field.size());
    EXPECT_EQ(std::string(field.c_str()), c.expected);
    EXPECT_EQ(field.size(), c.field.size()) << "the field keeps its width";
}

INSTANTIATE_TEST_SUITE_P(
    Fields, TrimTest,
    ::testing::Values(TrimCase{"AllBlanks", std::string(32, ' '), ""},
                      TrimCase{"TrailingBlanks", "ABC" + std::string(13, ' '), "ABC"},
                      TrimCase{"InnerBlanksKept", "A B  " + std::string(3, ' '), "A B"},
                      TrimCase{"NulsAfterBlanks", std::string("AB  \0\0\0", 7), "AB"},
                      TrimCase{"BlanksBetweenNuls", std::string("AB \0 \0", 6), "AB"},
                      TrimCase{"NoPadding", std::string(32, 'x'), std::string(32, 'x')},
                      TrimCase{"LeadingBlanksKept", "  Q  ", "  Q"},
                      TrimCase{"TabIsNotABlank", "AB\t ", "AB\t"}),
    [](const ::testing::TestParamInfo<TrimCase> &info) { return std::string(info.param.name); });

// With no trailing blank, not a single byte is rewritten, not even a terminator.
TEST(TrimTest, FullFieldWithoutBlanksIsLeftAlone) {
    unsigned char field[16];
    memset(field, 'Z', sizeof field);
    trimTrailingBlanks(field, sizeof field);
    for (unsigned char c : field)
        EXPECT_EQ(c, 'Z');
}

// Seven bytes are allowed, but widening stops at the NUL and returns 5. Each byte keeps its
// numeric code, including 0x80 and 0xFF.
TEST(WidenTest, EachByteBecomesTheCharacterWithTheSameCode) {
    const unsigned char bytes[] = {'A', 0x7F, 0x80, 0xE9, 0xFF, 0};
    wchar_t out[8];
    EXPECT_EQ(widenBytes(bytes, 7, out), 5u);
    EXPECT_EQ(std::wstring(out), std::wstring(L"A\x7F\x80\xE9\xFF"));
}

// The output is prefilled with '#', so a missing terminator at index 32 would show. Of the 40
// available bytes, exactly 32 are widened.
TEST(WidenTest, StopsAtTheLimitAndTerminates) {
    unsigned char bytes[40];
    memset(bytes, 'k', sizeof bytes);
    wchar_t out[33];
    wmemset(out, L'#', 33);
    EXPECT_EQ(widenBytes(bytes, 32, out), 32u);
    EXPECT_EQ(out[32], L'\0');
    EXPECT_EQ(std::wstring(out), std::wstring(32, L'k'));
}

// The record is blank-filled so that the serial's padding runs straight into the next field. The
// serial is "ABC" plus 13 blanks, and it must come out as exactly 3 characters.
TEST(TokenFieldTextTest, Manufacturer32NonBlankAndSerialWithPadding) {
    CK_TOKEN_INFO info;
    memset(&info, ' ', sizeof info);
    memset(info.manufacturerID, 'M', sizeof info.manufacturerID);
    memcpy(info.serialNumber, "ABC", 3);
    wchar_t value[TOKEN_VALUE_CHARS + 1];
    tokenFieldText(info.manufacturerID, sizeof info.manufacturerID, value);
    EXPECT_EQ(std::wstring(value), std::wstring(32, L'M'));
    tokenFieldText(info.serialNumber, sizeof info.serialNumber, value);
    EXPECT_EQ(std::wstring(value), L"ABC");
    // The field that follows (flags) is not read into the value.
    EXPECT_EQ(std::wstring(value).size(), 3u);
}

// tokenFieldText trims into its output only, so the source field keeps all 16 bytes, blanks
// included.
TEST(TokenFieldTextTest, DoesNotChangeTheRecord) {
    unsigned char model[16];
    memcpy(model, "QV-R1           ", 16);
    wchar_t value[TOKEN_VALUE_CHARS + 1];
    tokenFieldText(model, sizeof model, value);
    EXPECT_EQ(std::wstring(value), L"QV-R1");
    EXPECT_EQ(memcmp(model, "QV-R1           ", 16), 0);
}

// Bytes 0xC4 and 0xB5 become the characters with those same codes, not a code-page translation.
TEST(TokenFieldTextTest, HighBytesAreWidenedWithoutCodePage) {
    unsigned char model[16];
    memset(model, ' ', sizeof model);
    model[0] = 0xC4;
    model[1] = 0xB5;
    wchar_t value[TOKEN_VALUE_CHARS + 1];
    tokenFieldText(model, sizeof model, value);
    EXPECT_EQ(std::wstring(value), std::wstring(L"\xC4\xB5"));
}

struct VersionCase {
    unsigned major, minor;
    const wchar_t *text;
};

// Both parts are printed without padding, so a minor of 10 reads "2.10" and not "2.1".
TEST(VersionTextTest, DecimalWithoutPadding) {
    const VersionCase cases[] = {
        {1, 0, L"1.0"}, {255, 255, L"255.255"}, {2, 10, L"2.10"}, {0, 5, L"0.5"}, {10, 1, L"10.1"},
    };
    for (const auto &c : cases) {
        CK_VERSION v;
        v.major = (CK_BYTE)c.major;
        v.minor = (CK_BYTE)c.minor;
        wchar_t text[8];
        versionText(v, text);
        EXPECT_EQ(std::wstring(text), c.text) << c.major << "." << c.minor;
    }
}

TEST(SlotIdTextTest, Decimal) {
    wchar_t text[24];
    slotIdText(0, text);
    EXPECT_EQ(std::wstring(text), L"0");
    slotIdText(63, text);
    EXPECT_EQ(std::wstring(text), L"63");
}

// States 0 to 2 and 5 show "Not logged in", 3 shows "Logged in" and 4 shows "SO logged in". Only
// (CK_ULONG)-1 gives empty text, while (CK_ULONG)-2 falls back to "Not logged in".
TEST(LoginStateTextTest, EveryState) {
    const struct {
        CK_ULONG state;
        const wchar_t *text;
    } cases[] = {
        {0, L"Not logged in"}, {1, L"Not logged in"}, {2, L"Not logged in"}, {3, L"Logged in"},
        {4, L"SO logged in"},  {5, L"Not logged in"}, {(CK_ULONG)-1, L""},   {(CK_ULONG)-2, L"Not logged in"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(std::wstring(loginStateText(c.state)), c.text) << c.state;
}

// An 'e' or 'E' anywhere in the model, even in its last byte, turns policy support off. An
// all-blank model keeps it.
TEST(ModelPolicyTest, TokensWhoseModelHasAnEHaveNoPolicy) {
    const struct {
        const char *model; // padded to 16 with blanks
        unsigned char supported;
    } cases[] = {
        {"QV-R1", 1}, {"QV-E2", 0}, {"qv-e2", 0}, {"", 1}, {"XXXXXXXXXXXXXXXe", 0},
    };
    for (const auto &c : cases) {
        unsigned char model[16];
        memset(model, ' ', sizeof model);
        memcpy(model, c.model, strlen(c.model));
        EXPECT_EQ(modelSupportsPolicy(model), c.supported) << c.model;
    }
    // Only the part before a NUL counts.
    unsigned char model[16];
    // The 'E' comes after a NUL, so it is not counted and the result stays 1.
    memcpy(model, "QV\0E            ", 16);
    EXPECT_EQ(modelSupportsPolicy(model), 1);
}

} // namespace
