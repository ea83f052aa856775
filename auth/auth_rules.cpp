// The PIN dialogs' shared rules and result tables.
#include "auth_rules.h"

#include <stdint.h>
#include <string.h>

// The buffer is zero-filled first so that every byte after the text is 0. pinsMatch compares all
// 33 bytes and relies on this. The loop stops at the 32nd character (PIN_FIELD_CHARS - 1), so the
// last byte always stays 0 as a terminator. For example, L"ab\x0101cd" gives "ab" and returns 2.
size_t narrowPinText(const wchar_t *text, unsigned char out[PIN_BUFFER_BYTES]) {
    memset(out, 0, PIN_BUFFER_BYTES);
    size_t n = 0;
    // Like the C runtime's conversion in the "C" locale: a character that has
    // no single byte ends the text, it is not skipped or replaced.
    while (text != nullptr && n < PIN_FIELD_CHARS - 1 && text[n] != 0 && (unsigned long)text[n] < 256) {
        out[n] = (unsigned char)text[n];
        ++n;
    }
    return n;
}

// Counts characters up to the terminator or limit, whichever comes first. A null text counts as 0,
// so it reads as too short rather than failing.
size_t typedLength(const wchar_t *text, size_t limit) {
    size_t n = 0;
    while (text != nullptr && n < limit && text[n] != 0)
        ++n;
    return n;
}

// For example, a length of 3 is too short and a length of 4 is accepted.
bool pinTooShort(size_t length) { return length < MIN_PIN_LENGTH; }

// Compares the whole buffer, including the zero tail. This is only meaningful for buffers filled
// by narrowPinText, where the bytes after the text are all 0.
bool pinsMatch(const unsigned char a[PIN_BUFFER_BYTES], const unsigned char b[PIN_BUFFER_BYTES]) {
    return memcmp(a, b, PIN_BUFFER_BYTES) == 0;
}

// The zero of each script whose digits the runtime's wcstol reads, ascending.
static const unsigned kDigitZeros[] = {
    0x0030, // ASCII
    0x0660, // Arabic-Indic
    0x06F0, // Extended Arabic-Indic (Persian, Urdu)
    0x0966, // Devanagari
    0x09E6, // Bengali
    0x0A66, // Gurmukhi
    0x0AE6, // Gujarati
    0x0B66, // Oriya
    0x0C66, // Telugu
    0x0CE6, // Kannada
    0x0D66, // Malayalam
    0x0E50, // Thai
    0x0ED0, // Lao
    0x0F20, // Tibetan
    0x1040, // Myanmar
    0x17E0, // Khmer
    0x1810, // Mongolian
    0xFF10, // full-width
};

// Each script's ten digits occupy consecutive code points starting at its zero, and the listed
// ranges do not overlap, so at most one entry matches. For example, U+0667 gives 0x667 - 0x660 =
// 7. Every other character, including the terminator, gives -1.
int wideDigitValue(wchar_t c) {
    unsigned u = (unsigned)c;
    for (unsigned zero : kDigitZeros)
        if (u >= zero && u < zero + 10)
            return (int)(u - zero);
    return -1;
}

// The blanks of iswspace in the Windows runtime: the Unicode white space
// except U+0085 (a control character there).
static const unsigned kBlanks[] = {0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x00A0, 0x1680,
                                   0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                   0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

// This is a linear scan of kBlanks. U+0085 is not listed, so a leading U+0085 stops wideTextToLong
// before any digit and the result is 0.
bool wideBlank(wchar_t c) {
    for (unsigned blank : kBlanks)
        if ((unsigned)c == blank)
            return true;
    return false;
}

// A null text reads as 0, the same as a field with no digits.
long wideTextToLong(const wchar_t *text) {
    if (text == nullptr)
        return 0;
    size_t i = 0;
    // The nine-character limit counts leading blanks and the sign as well. For example, three
    // blanks followed by "123456789" leave room for only six digits, giving 123456.
    const size_t limit = POLICY_FIELD_CHARS - 1;
    while (i < limit && wideBlank(text[i]))
        ++i;
    bool negative = false;
    // Only one sign is read. For "--5", the second '-' is not a digit, so the result is 0.
    if (i < limit && (text[i] == L'+' || text[i] == L'-')) {
        negative = text[i] == L'-';
        ++i;
    }
    // Nine characters hold at most nine digits: no overflow of a 32-bit long.
    long value = 0;
    // Each character is checked on its own, so digits of different scripts may be mixed. An ASCII
    // '1' followed by an Extended Arabic-Indic two reads as 12. The terminator ends the loop
    // because its digit value is -1.
    while (i < limit && wideDigitValue(text[i]) >= 0) {
        value = value * 10 + (long)wideDigitValue(text[i]);
        ++i;
    }
    return negative ? -value : value;
}

void policyValueText(CK_ULONG value, wchar_t out[12]) {
    // The module's values are 32-bit; the dialog shows them as signed numbers.
    int64_t shown = (int32_t)(uint32_t)value;
    wchar_t digits[12];
    size_t n = 0;
    // The magnitude is taken in 64 bits so that negating -2147483648 cannot overflow. That value's
    // 10 digits plus the sign and terminator fill the 12 characters of out exactly.
    uint64_t magnitude = shown < 0 ? (uint64_t)(-shown) : (uint64_t)shown;
    // A do-while loop is used so that a value of 0 still writes one digit, "0".
    do {
        digits[n++] = (wchar_t)(L'0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    // Digits are collected least significant first and then copied back in reverse. For example,
    // 305 is collected as '5','0','3' and written as "305".
    size_t pos = 0;
    if (shown < 0)
        out[pos++] = L'-';
    while (n > 0)
        out[pos++] = digits[--n];
    out[pos] = 0;
}

// Later indices overwrite earlier ones. For example, {true, false, true, false} gives 3, and four
// unchecked radios give 0.
CK_ULONG complexityFromRadios(const bool checked[4]) {
    CK_ULONG level = 0;
    for (int i = 0; i < 4; ++i)
        if (checked[i])
            level = (CK_ULONG)(i + 1);
    return level;
}

// This is the inverse of complexityFromRadios for levels 1 to 4. A level of 0, or 5 and above,
// checks no radio.
int radioForComplexity(CK_ULONG complexity) {
    return complexity >= 1 && complexity <= 4 ? (int)complexity - 1 : -1;
}

bool soPinHasFailures(CK_FLAGS tokenFlags) {
    return (tokenFlags & (CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED)) != 0;
}

// The table must have at least one row. The loop stops before the last row, so that row's
// AUTH_ANY_OTHER_RESULT code is never compared and the row catches every code not listed above it.
// The first row with a matching code wins, so a repeated code in a later row is never reached.
const AuthResultRow *findResultRow(const AuthResultTable &table, CK_RV rv) {
    for (size_t i = 0; i + 1 < table.count; ++i)
        if (table.rows[i].result == rv)
            return &table.rows[i];
    return &table.rows[table.count - 1];
}

// ---- Texts ----

const wchar_t kPinMismatchText[] = L"Pincode mismatch.\r\n";
const wchar_t kPinMismatchCaption[] = L"Pincode mismatch";
const wchar_t kLoginTooShortText[] = L"The entered pincode is too short\r\n";
const wchar_t kLoginErrorCaption[] = L"Login error";
const wchar_t kLastChanceText[] =
    L"Note: This is your last chance to login as user.\nThis time, if the entered pincode is wrong, the user "
    L"pincode will be locked. Do you want to continue?\n\r";
const wchar_t kWarningCaption[] = L"Warning";
const wchar_t kInitWarningText[] =
    L"Initializing token removes all objects and closes all sessions.\nDo you want to continue?\n\r";
const wchar_t kSoPinTooShortText[] = L"The entered SO pincode is too short.\r\n";
const wchar_t kWrongPincodeCaption[] = L"Wrong pincode";
const wchar_t kInitSuccessText[] = L"Token initialized successfully.\r\n";
const wchar_t kDefaultTokenLabel[] = L"Quenvar Model-R1";
const wchar_t kOldPinTooShortText[] = L"The entered old pincode is too short.\r\n";
const wchar_t kInvalidUserPinCaption[] = L"Invalid user pincode";
const wchar_t kUserPinTooShortText[] = L"User pincode is too short.\r\n";
const wchar_t kGetPolicyErrorText[] =
    L"Error in getting pincode policy. This function is not supported in this token\n\r";
const wchar_t kGetPolicyErrorCaption[] = L"Can't get pincode policy";
const wchar_t kDefaultPinGeneralErrorText[] = L"General error occured.\r\n";
const wchar_t kDefaultPinGeneralErrorCaption[] = L"Set default pincode error";
const wchar_t kDefaultPinAlreadySetText[] = L"User pin has been already set.\r\n";
const wchar_t kDefaultPinAlreadySetCaption[] = L"Error in setting default pin";
const wchar_t kDefaultPinSoChangedText[] = L"SO pincode is chagnged. Can't set pin.\r\n";
const wchar_t kDefaultPinSetErrorText[] = L"General error occured. Can't set pin.\r\n";
const wchar_t kDefaultPinSetCaption[] = L"Error in set pin";
const wchar_t kDefaultPinSuccessPrefix[] = L"User pincode is set to ";
const wchar_t kDefaultPinSuccessCaption[] = L"Successful set pin";

const char kBuiltInFactorySoPin[] = "saffron";
const char kBuiltInDefaultUserPin[] = "7391";

// These texts are shared by several tables in this file and are not declared in the header.
static const wchar_t kAnError[] = L"An error occured.\r\n";
static const wchar_t kSoLockedText[] = L"The SO pincode is locked.\r\n";
static const wchar_t kLockedSoCaption[] = L"Locked SO pincode";
static const wchar_t kWrongSoCaption[] = L"Wrong SO pincode";
static const wchar_t kOldSoWrongText[] = L"The old SO pincode is wrong.\r\n";
static const wchar_t kConstraintsText[] = L"The entered user pincode is invalid duo to pincode constraints.\r\n";
static const wchar_t kSoLoginErrorText[] = L"An error occured during SO login.\r\n";
static const wchar_t kSoLoginFailureCaption[] = L"SO login failure";
static const wchar_t kNotLoggedInText[] = L"To change user pincode, you should login to token.\r\n";
static const wchar_t kNotLoggedInCaption[] = L"problem in changing user pincode";
static const wchar_t kPolicyCaption[] = L"Can't set pincode policy";

// The row count comes from sizeof, so rows must name the array itself and not a pointer to it.
#define AUTH_TABLE(name, rows) const AuthResultTable name = {rows, sizeof rows / sizeof rows[0]}

// Because RESULT_CLOSES is 0, any row without RESULT_STAYS ends the dialog. The CKR_OK row shows
// nothing and lets the dialog carry on.
static const AuthResultRow loginRows[] = {
    {CKR_OK, nullptr, nullptr, RESULT_NO_BOX | RESULT_GO_ON, 0},
    {CKR_PIN_INCORRECT, L"The entered pincode is wrong\r\n", kLoginErrorCaption,
     RESULT_STAYS | RESULT_EMPTY_FIELD | RESULT_FOCUS_AFTER, 1003},
    {CKR_PIN_LEN_RANGE,
     L"The specified pincode is too long or too short according to pincode policy.\nPlease note that your system "
     L"keyboard language should be english (EN).\n\r",
     kLoginErrorCaption, RESULT_STAYS | RESULT_NO_OWNER | RESULT_FOCUS_AFTER, 1003},
    {CKR_PIN_LOCKED, L"User pincode is locked.\r\n", kLoginErrorCaption, RESULT_CLOSES, 0},
    {CKR_USER_PIN_NOT_INITIALIZED,
     L"User pincode is not initailized.\nYou should first login as SO and then initialize user pincode using Init "
     L"Pin.\r\n",
     kLoginErrorCaption, RESULT_STAYS | RESULT_NO_OWNER | RESULT_FOCUS_AFTER, 1003},
    {AUTH_ANY_OTHER_RESULT, kAnError, kLoginErrorCaption, RESULT_CLOSES, 0},
};
AUTH_TABLE(loginResultTable, loginRows);

static const AuthResultRow initTokenRows[] = {
    {CKR_OK, nullptr, nullptr, RESULT_NO_BOX | RESULT_GO_ON, 0},
    {CKR_PIN_INCORRECT, L"The entered SO pincode is wrong.\r\n", kWrongPincodeCaption,
     RESULT_STAYS | RESULT_EMPTY_FIELD | RESULT_FOCUS_AFTER, 1003},
    {CKR_PIN_LEN_RANGE, L"The entered SO pincode is wrong.\r\n", kWrongPincodeCaption,
     RESULT_STAYS | RESULT_EMPTY_FIELD | RESULT_FOCUS_AFTER, 1003},
    {CKR_PIN_LOCKED, kSoLockedText, L"Locked pincode", RESULT_CLOSES, 0},
    {AUTH_ANY_OTHER_RESULT, kAnError, L"Error", RESULT_CLOSES, 0},
};
AUTH_TABLE(initTokenResultTable, initTokenRows);

static const AuthResultRow changeUserRows[] = {
    {CKR_OK, L"The user pincode changed successfully.\r\n", L"Successful change pin operation", RESULT_SUCCESS, 0},
    {CKR_PIN_INCORRECT, L"The old user pincode is wrong.\r\n", L"Wrong user pincode", RESULT_STAYS, 0},
    {CKR_PIN_LEN_RANGE, kConstraintsText, kInvalidUserPinCaption, RESULT_STAYS, 0},
    {CKR_PIN_LOCKED, L"The user pincode is locked.\r\n", L"Locked user pincode", RESULT_CLOSES, 0},
    {CKR_USER_TYPE_INVALID, kNotLoggedInText, kNotLoggedInCaption, RESULT_STAYS, 0},
    {AUTH_ANY_OTHER_RESULT, kAnError, L"Initialize pin error", RESULT_CLOSES, 0},
};
AUTH_TABLE(changeUserPinResultTable, changeUserRows);

static const AuthResultRow changeSoWordingRows[] = {
    {CKR_OK, L"SO pincode changed successfully.\r\n", L"", RESULT_SUCCESS, 0},
    {CKR_PIN_INCORRECT, kOldSoWrongText, kWrongSoCaption, RESULT_STAYS, 0},
    {CKR_PIN_LEN_RANGE, kConstraintsText, kInvalidUserPinCaption, RESULT_STAYS, 0},
    {CKR_PIN_LOCKED, kSoLockedText, kLockedSoCaption, RESULT_CLOSES, 0},
    {CKR_USER_TYPE_INVALID, kNotLoggedInText, kNotLoggedInCaption, RESULT_STAYS, 0},
    {AUTH_ANY_OTHER_RESULT, kAnError, L"Initialize pin error", RESULT_CLOSES, 0},
};
AUTH_TABLE(changeSoWordingResultTable, changeSoWordingRows);

static const AuthResultRow changeSoLoginRows[] = {
    {CKR_OK, nullptr, nullptr, RESULT_NO_BOX | RESULT_GO_ON, 0},
    {CKR_PIN_INCORRECT, kOldSoWrongText, kWrongSoCaption, RESULT_STAYS | RESULT_FOCUS_FIRST, 1003},
    {CKR_PIN_LEN_RANGE, kOldSoWrongText, kWrongSoCaption, RESULT_STAYS | RESULT_FOCUS_FIRST, 1003},
    {CKR_PIN_LOCKED, kSoLockedText, kLockedSoCaption, RESULT_CLOSES, 0},
    {AUTH_ANY_OTHER_RESULT, kSoLoginErrorText, kSoLoginFailureCaption, RESULT_CLOSES, 0},
};
AUTH_TABLE(changeSoPinLoginTable, changeSoLoginRows);

static const AuthResultRow changeSoSetRows[] = {
    {CKR_OK, L"The SO pincode changed successfully.\r\n", L"Successful change pin",
     RESULT_SUCCESS | RESULT_SO_LOGOUT, 0},
    {CKR_PIN_INCORRECT, kOldSoWrongText, kWrongSoCaption, RESULT_STAYS, 0},
    {CKR_PIN_LEN_RANGE, kConstraintsText, kInvalidUserPinCaption, RESULT_STAYS, 0},
    {CKR_PIN_LOCKED, kSoLockedText, kLockedSoCaption, RESULT_SO_LOGOUT, 0},
    {AUTH_ANY_OTHER_RESULT, kAnError, L"Change pin error", RESULT_SO_LOGOUT, 0},
};
AUTH_TABLE(changeSoPinSetTable, changeSoSetRows);

// Unlike the other SO login tables, the locked and "any other" rows here keep the dialog open.
static const AuthResultRow unblockLoginRows[] = {
    {CKR_OK, nullptr, nullptr, RESULT_NO_BOX | RESULT_GO_ON, 0},
    {CKR_PIN_INCORRECT, L"The SO old pincode is wrong.\r\n", kWrongSoCaption, RESULT_STAYS | RESULT_FOCUS_AFTER,
     1008},
    {CKR_PIN_LEN_RANGE, L"The SO old pincode is wrong.\r\n", kWrongSoCaption, RESULT_STAYS | RESULT_FOCUS_AFTER,
     1008},
    {CKR_PIN_LOCKED, kSoLockedText, kLockedSoCaption, RESULT_STAYS, 0},
    {AUTH_ANY_OTHER_RESULT, kSoLoginErrorText, kSoLoginFailureCaption, RESULT_STAYS, 0},
};
AUTH_TABLE(unblockLoginTable, unblockLoginRows);

// This table has no CKR_PIN_INCORRECT or CKR_PIN_LOCKED row, so those codes take the last row: an
// error box, then the SO logout.
static const AuthResultRow unblockInitRows[] = {
    {CKR_OK, L"User pincode initialized successfully.\r\n", L"", RESULT_SUCCESS | RESULT_SO_LOGOUT, 0},
    {CKR_PIN_LEN_RANGE, kConstraintsText, kInvalidUserPinCaption, RESULT_STAYS | RESULT_FOCUS_AFTER, 1006},
    {AUTH_ANY_OTHER_RESULT, kAnError, L"Initialize pin error", RESULT_SO_LOGOUT, 0},
};
AUTH_TABLE(unblockInitPinTable, unblockInitRows);

static const AuthResultRow policyLoginRows[] = {
    {CKR_OK, nullptr, nullptr, RESULT_NO_BOX | RESULT_GO_ON, 0},
    {CKR_PIN_INCORRECT, L"The SO pincode is wrong.\r\n", kWrongSoCaption, RESULT_STAYS | RESULT_FOCUS_FIRST, 1008},
    {CKR_PIN_LEN_RANGE, L"The SO pincode is wrong.\r\n", kWrongSoCaption, RESULT_STAYS | RESULT_FOCUS_FIRST, 1008},
    {CKR_PIN_LOCKED, kSoLockedText, kLockedSoCaption, RESULT_CLOSES, 0},
    {AUTH_ANY_OTHER_RESULT, kSoLoginErrorText, kSoLoginFailureCaption, RESULT_CLOSES, 0},
};
AUTH_TABLE(policyLoginTable, policyLoginRows);

// Only out-of-range arguments keep the dialog open for another try. Success and every other result
// log the SO out.
static const AuthResultRow policySetRows[] = {
    {CKR_OK, L"User pincode policy stored successfully.\r\n", L"Successful pincode policy operation",
     RESULT_SUCCESS | RESULT_SO_LOGOUT, 0},
    {CKR_ARGUMENTS_BAD,
     L"Setting pincode policy failed duo to out of range argument.\nPlease check the entered numbers and try "
     L"again.\r",
     kPolicyCaption, RESULT_STAYS | RESULT_FOCUS_AFTER, 1007},
    {AUTH_ANY_OTHER_RESULT, L"An error occured in setting pincode policy.\r", kPolicyCaption, RESULT_SO_LOGOUT, 0},
};
AUTH_TABLE(policySetTable, policySetRows);

// Every row here has RESULT_NO_OWNER because setDefaultUserPin runs without a dialog. None has
// RESULT_STAYS.
static const AuthResultRow defaultPinLoginRows[] = {
    {CKR_OK, nullptr, nullptr, RESULT_NO_BOX | RESULT_GO_ON, 0},
    {CKR_PIN_INCORRECT, kDefaultPinSoChangedText, kDefaultPinSetCaption, RESULT_NO_OWNER, 0},
    {CKR_USER_ANOTHER_ALREADY_LOGGED_IN, L"User is logged in. Can't set pin.\r\n", kDefaultPinSetCaption,
     RESULT_NO_OWNER, 0},
    {AUTH_ANY_OTHER_RESULT, kDefaultPinSetErrorText, kDefaultPinSetCaption, RESULT_NO_OWNER, 0},
};
AUTH_TABLE(defaultPinLoginTable, defaultPinLoginRows);

// With outChars == 0 nothing is written, not even the terminator. The 23-character prefix is
// copied first, then the PIN bytes widened one for one, so bytes 128 to 255 become U+0080 to
// U+00FF. For example, outChars = 25 leaves room for only one PIN byte before the terminator.
void defaultPinSuccessText(const unsigned char *pin, wchar_t *out, size_t outChars) {
    if (outChars == 0)
        return;
    size_t n = 0;
    for (const wchar_t *p = kDefaultPinSuccessPrefix; *p != 0 && n + 1 < outChars; ++p)
        out[n++] = *p;
    for (size_t i = 0; pin != nullptr && pin[i] != 0 && n + 1 < outChars; ++i)
        out[n++] = (wchar_t)pin[i];
    out[n] = 0;
}
