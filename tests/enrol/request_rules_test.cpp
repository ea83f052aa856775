// The "Certificate request" dialog's field rules, alternative names, validity
// and texts.
#include <gtest/gtest.h>

#include "request_messages.h"
#include "request_rules.h"

namespace {

struct FieldCase {
    const char *what;
    std::vector<std::wstring> values; // CN, O, OU, L, ST, C, e-mail
    RequestFieldError error;
    SubjectField field;
};

// Pads the given values with empty strings up to SUBJECT_FIELD_COUNT, in the order CN, O, OU, L,
// ST, C, e-mail, and runs checkSubjectFields on them. checkSubjectFields writes its cleaned values
// back into the array, so a caller that passes out sees them; without out, a local array takes
// them and they are dropped.
FieldCheck check(std::vector<std::wstring> values, std::wstring out[SUBJECT_FIELD_COUNT] = nullptr) {
    std::wstring local[SUBJECT_FIELD_COUNT];
    // When given, out must hold SUBJECT_FIELD_COUNT strings, because every slot is written.
    std::wstring *fields = out != nullptr ? out : local;
    for (int i = 0; i < SUBJECT_FIELD_COUNT; ++i)
        fields[i] = i < (int)values.size() ? values[i] : L"";
    return checkSubjectFields(fields);
}

// Each case breaks at most one rule, so the blamed field is unambiguous. The cases pin the limits:
// a common name of 64 characters passes and 65 fails, the unit also fails at 65, the locality
// passes at 128, and the state fails at 129. A whitespace-only common name counts as empty.
TEST(RequestFields, EachRuleAndTheFieldItBlames) {
    const std::wstring long64(64, L'a'), long65(65, L'a'), long128(128, L'b'), long129(129, L'b');
    // A field of SUBJECT_FIELD_COUNT, one past the last real field, stands for "no field blamed"
    // and goes with FIELDS_OK. The country must be two ASCII letters: a digit or an accented
    // letter fails, but lower case passes.
    const FieldCase cases[] = {
        {"common name alone", {L"host.example"}, FIELDS_OK, SUBJECT_FIELD_COUNT},
        {"every field", {L"Ada", L"Org", L"Unit", L"Town", L"State", L"DE", L"ada@example.org"}, FIELDS_OK,
         SUBJECT_FIELD_COUNT},
        {"empty common name", {L"", L"Org"}, FIELDS_COMMON_NAME_EMPTY, SUBJECT_COMMON_NAME},
        {"blank common name", {L"  \t "}, FIELDS_COMMON_NAME_EMPTY, SUBJECT_COMMON_NAME},
        {"country of one letter", {L"a", L"", L"", L"", L"", L"D"}, FIELDS_COUNTRY_NOT_TWO_LETTERS, SUBJECT_COUNTRY},
        {"country of three letters", {L"a", L"", L"", L"", L"", L"DEU"}, FIELDS_COUNTRY_NOT_TWO_LETTERS,
         SUBJECT_COUNTRY},
        {"country with a digit", {L"a", L"", L"", L"", L"", L"D1"}, FIELDS_COUNTRY_NOT_TWO_LETTERS, SUBJECT_COUNTRY},
        {"country with an accent", {L"a", L"", L"", L"", L"", L"\u00c4E"}, FIELDS_COUNTRY_NOT_TWO_LETTERS,
         SUBJECT_COUNTRY},
        {"country in lower case", {L"a", L"", L"", L"", L"", L"de"}, FIELDS_OK, SUBJECT_FIELD_COUNT},
        {"common name at its limit", {long64}, FIELDS_OK, SUBJECT_FIELD_COUNT},
        {"common name over its limit", {long65}, FIELDS_TOO_LONG, SUBJECT_COMMON_NAME},
        {"unit over its limit", {L"a", L"", long65}, FIELDS_TOO_LONG, SUBJECT_ORGANISATIONAL_UNIT},
        {"locality at its limit", {L"a", L"", L"", long128}, FIELDS_OK, SUBJECT_FIELD_COUNT},
        {"state over its limit", {L"a", L"", L"", L"", long129}, FIELDS_TOO_LONG, SUBJECT_STATE},
        {"e-mail without @", {L"a", L"", L"", L"", L"", L"", L"ada.example.org"}, FIELDS_EMAIL_INVALID,
         SUBJECT_EMAIL},
        {"e-mail without a dot in the domain", {L"a", L"", L"", L"", L"", L"", L"ada@localhost"},
         FIELDS_EMAIL_INVALID, SUBJECT_EMAIL},
        {"control character", {L"a", L"Org\x01"}, FIELDS_CONTROL_CHARACTER, SUBJECT_ORGANISATION},
    };
    // Every expectation streams c.what, so a failure names its row of the table.
    for (const FieldCase &c : cases) {
        FieldCheck result = check(c.values);
        EXPECT_EQ(result.error, c.error) << c.what;
        EXPECT_EQ(result.field, c.field) << c.what;
    }
}

// Leading and trailing spaces and tabs are cut from each value, and the country is upper-cased, so
// " de " comes back as "DE".
TEST(RequestFields, ValuesComeBackTrimmedWithTheCountryUpperCase) {
    std::wstring fields[SUBJECT_FIELD_COUNT];
    // ASSERT rather than EXPECT, so the field comparisons below never run on a rejected set.
    ASSERT_EQ(check({L"  Ada Lovelace ", L"\tOrg", L"", L"", L"", L" de "}, fields).error, FIELDS_OK);
    EXPECT_EQ(fields[SUBJECT_COMMON_NAME], L"Ada Lovelace");
    EXPECT_EQ(fields[SUBJECT_ORGANISATION], L"Org");
    EXPECT_EQ(fields[SUBJECT_COUNTRY], L"DE");
}

// The same text goes to both shape checks, and no case passes both. A wildcard is allowed only as
// the whole leftmost label with at least two labels after it, so "*.org" and "a*.example.org"
// fail. A label may not start or end with a hyphen, and an underscore, a trailing dot or a
// non-ASCII letter fails the check.
TEST(RequestFields, EmailAndDnsShapes) {
    const struct {
        const wchar_t *text;
        bool email;
        bool dns;
    } cases[] = {
        {L"ada@example.org", true, false},
        {L"first.last+tag@mail.example.co.uk", true, false},
        {L"@example.org", false, false},
        {L"ada@", false, false},
        {L"a@b@example.org", false, false},
        {L"ada lovelace@example.org", false, false},
        {L".ada@example.org", false, false},
        {L"ada@-example.org", false, false},
        {L"ada@example..org", false, false},
        {L"www.example.org", false, true},
        {L"localhost", false, true},
        {L"*.example.org", false, true},
        {L"*.org", false, false},
        {L"a*.example.org", false, false},
        {L"-bad.example.org", false, false},
        {L"bad-.example.org", false, false},
        {L"exa_mple.org", false, false},
        {L"example.org.", false, false},
        {L"\u00e9xample.org", false, false},
    };
    for (const auto &c : cases) {
        // The wide text is narrowed character by character only to label the failure message.
        EXPECT_EQ(emailAddressShape(c.text), c.email) << std::string(c.text, c.text + wcslen(c.text));
        EXPECT_EQ(dnsNameShape(c.text), c.dns) << std::string(c.text, c.text + wcslen(c.text));
    }
    // 63 characters is the largest label accepted; 64 fails.
    EXPECT_TRUE(dnsNameShape(std::wstring(63, L'a') + L".org"));
    EXPECT_FALSE(dnsNameShape(std::wstring(64, L'a') + L".org"));
}

// Commas and line breaks (CRLF or LF) separate items, blank items are skipped, and spaces around
// items and after the "DNS:" and "email:" prefixes are trimmed. Items without a prefix take their
// kind from their shape, and names keep the order of the input.
TEST(RequestAltNames, CommasAndLinesSeparateNamesOfBothKinds) {
    std::vector<SubjectAltName> names;
    std::wstring bad;
    ASSERT_EQ(parseSubjectAltNames(L" www.example.org, ada@example.org\r\n\r\nDNS: api.example.org ,\n"
                                   L"email:ops@example.org,,*.example.net",
                                   &names, &bad),
              SAN_OK);
    ASSERT_EQ(names.size(), 5u);
    EXPECT_EQ(names[0].kind, SAN_DNS_NAME);
    EXPECT_EQ(names[0].value, L"www.example.org");
    EXPECT_EQ(names[1].kind, SAN_EMAIL);
    EXPECT_EQ(names[1].value, L"ada@example.org");
    EXPECT_EQ(names[2].kind, SAN_DNS_NAME);
    EXPECT_EQ(names[2].value, L"api.example.org");
    EXPECT_EQ(names[3].kind, SAN_EMAIL);
    EXPECT_EQ(names[3].value, L"ops@example.org");
    EXPECT_EQ(names[4].value, L"*.example.net");

    // The same vector is reused; an empty input must clear the five names left from above.
    EXPECT_EQ(parseSubjectAltNames(L"", &names, &bad), SAN_OK);
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(parseSubjectAltNames(L" , \r\n ", &names, &bad), SAN_OK);
    EXPECT_TRUE(names.empty());
}

// One bad item rejects the whole list, and names is left empty rather than holding the items
// before it. bad receives the offending item trimmed, with any prefix it carried.
TEST(RequestAltNames, AFaultyItemIsNamedAndNothingIsKept) {
    std::vector<SubjectAltName> names;
    std::wstring bad;
    EXPECT_EQ(parseSubjectAltNames(L"www.example.org, not a name, ada@example.org", &names, &bad), SAN_ITEM_INVALID);
    EXPECT_EQ(bad, L"not a name");
    EXPECT_TRUE(names.empty());
    // A prefix forces the kind, so an e-mail shape under "DNS:" is refused rather than
    // reclassified.
    EXPECT_EQ(parseSubjectAltNames(L"DNS:ada@example.org", &names, &bad), SAN_ITEM_INVALID);
    EXPECT_EQ(bad, L"DNS:ada@example.org");
    EXPECT_EQ(parseSubjectAltNames(L"email:www.example.org", &names, &bad), SAN_ITEM_INVALID);

    std::wstring many;
    // Each of the REQUEST_SAN_MAX names ends in a newline, and the trailing separator adds no
    // empty item.
    for (int i = 0; i < REQUEST_SAN_MAX; ++i)
        many += L"h" + std::to_wstring(i) + L".example.org\n";
    EXPECT_EQ(parseSubjectAltNames(many.c_str(), &names, &bad), SAN_OK);
    EXPECT_EQ(names.size(), (size_t)REQUEST_SAN_MAX);
    // One name past REQUEST_SAN_MAX gives SAN_TOO_MANY and again leaves names empty.
    many += L"one-more.example.org";
    EXPECT_EQ(parseSubjectAltNames(many.c_str(), &names, &bad), SAN_TOO_MANY);
    EXPECT_TRUE(names.empty());
}

// Accepted values are whole numbers of days from 1 to 36500 (100 years of 365 days), with
// surrounding spaces allowed. Signs, fractions, trailing letters and values past the upper bound
// are refused.
TEST(RequestValidity, WholeDaysFromOneToHundredYears) {
    const struct {
        const wchar_t *text;
        bool ok;
        int days;
    } cases[] = {
        {L"365", true, 365}, {L" 1 ", true, 1},   {L"36500", true, 36500}, {L"36501", false, 0},
        {L"0", false, 0},    {L"", false, 0},     {L"-5", false, 0},       {L"12a", false, 0},
        {L"1.5", false, 0},  {L"9999999", false, 0},
    };
    for (const auto &c : cases) {
        // days is compared only on success, so what a refused text leaves in it is not pinned.
        int days = -1;
        EXPECT_EQ(parseValidityDays(c.text, &days), c.ok) << std::string(c.text, c.text + wcslen(c.text));
        if (c.ok)
            EXPECT_EQ(days, c.days);
    }
}

TEST(RequestTexts, FileNamesAnswerNamesAndMessages) {
    EXPECT_EQ(proposedFileName(L"www.example.org", L"csr"), L"www.example.org.csr");
    EXPECT_EQ(proposedFileName(L"a/b:c*d?\"<>|\\e", L"pem"), L"a_b_c_d______e.pem");
    // Trailing dots and spaces are dropped from the stem before the extension is added.
    EXPECT_EQ(proposedFileName(L"trailing. ", L"csr"), L"trailing.csr");
    EXPECT_EQ(proposedFileName(L"", L"csr"), L"request.csr");
    // The stem is cut to 64 characters, and only then is the extension added.
    EXPECT_EQ(proposedFileName(std::wstring(80, L'x'), L"csr"), std::wstring(64, L'x') + L".csr");

    EXPECT_EQ(returnValueName(CKR_DEVICE_ERROR), "CKR_DEVICE_ERROR");
    EXPECT_EQ(returnValueName(CKR_KEY_FUNCTION_NOT_PERMITTED), "CKR_KEY_FUNCTION_NOT_PERMITTED");
    // A code without a known name is shown as "vendor 0x" followed by eight hex digits.
    EXPECT_EQ(returnValueName(0x80000001UL), "vendor 0x80000001");

    EXPECT_EQ(signRefusedMessage(CKR_DEVICE_ERROR), L"The token refused to sign: CKR_DEVICE_ERROR.\r\n");
    EXPECT_EQ(fieldCheckMessage({FIELDS_COMMON_NAME_EMPTY, SUBJECT_COMMON_NAME}), L"The common name is required.\r\n");
    // The message carries the limit of the field it blames: 128 for the locality.
    EXPECT_EQ(fieldCheckMessage({FIELDS_TOO_LONG, SUBJECT_LOCALITY}),
              L"The locality is longer than 128 characters.\r\n");
    // Every message id below MSG_COUNT must give some text followed by CRLF, hence the minimum of
    // three characters.
    for (int m = 0; m < MSG_COUNT; ++m) {
        std::wstring text = requestMessage((RequestMessage)m);
        ASSERT_GE(text.size(), 3u);
        EXPECT_EQ(text.substr(text.size() - 2), L"\r\n") << m;
    }
}

} // namespace
