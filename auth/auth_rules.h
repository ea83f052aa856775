// The rules the PIN dialogs share, as plain logic and data: narrowing a typed
// PIN to its 8-bit form, the minimum length, the confirmation, reading a
// number field, showing a policy value, and the tables that map a module
// result to a message and to what the dialog does next.
// Portable: standard library and pkcs11.h only.
#ifndef QUENVAR_AUTH_RULES_H
#define QUENVAR_AUTH_RULES_H

#include <stddef.h>

#include "pkcs11.h"

enum {
    PIN_FIELD_CHARS = 33,   // a PIN field is read with room for 32 characters and the terminator
    PIN_BUFFER_BYTES = 33,  // the 8-bit form, always zero-filled and terminated
    MIN_PIN_LENGTH = 4,
    TOKEN_LABEL_BYTES = 32, // the label handed to C_InitToken
    POLICY_FIELD_CHARS = 10, // a policy number field: 9 characters and the terminator
    LOGIN_CAPTION_CHARS = 20 // the Login button's caption as the login dialog reads it
};

// The 8-bit form of typed text: characters below 256 become the byte of the
// same value; the first character of 256 or above ends the conversion, as
// does the 33rd character. out (PIN_BUFFER_BYTES) is zero-filled first.
// Returns the number of bytes before the first zero byte.
size_t narrowPinText(const wchar_t *text, unsigned char out[PIN_BUFFER_BYTES]);

// Number of characters of text, at most limit.
size_t typedLength(const wchar_t *text, size_t limit);

// Fewer than four characters or bytes.
bool pinTooShort(size_t length);

// Byte-for-byte comparison of two 8-bit forms (case-sensitive).
bool pinsMatch(const unsigned char a[PIN_BUFFER_BYTES], const unsigned char b[PIN_BUFFER_BYTES]);

// The number in a policy field, read as the Windows C runtime's wcstol reads
// it in base 10: leading white space skipped (every blank iswspace accepts),
// an optional sign, decimal digits up to the first other character, where a
// digit is one of ASCII or of the other scripts the runtime counts (Arabic-
// Indic, Extended Arabic-Indic as on a Persian layout, Devanagari and the
// other Indic scripts, Thai, Lao, Tibetan, Myanmar, Khmer, Mongolian,
// full-width); 0 without digits. Only the first nine characters count (the
// field is read with room for ten).
long wideTextToLong(const wchar_t *text);

// The value of a decimal digit of any script wideTextToLong reads, or -1.
int wideDigitValue(wchar_t c);
// True for a blank that wideTextToLong skips.
bool wideBlank(wchar_t c);

// A policy value as signed decimal: 2^31 and above show negative.
// out must hold 12 characters.
void policyValueText(CK_ULONG value, wchar_t out[12]);

// Complexity level from the four radio states (1 to 4); the last checked one
// wins, 0 when none is checked.
CK_ULONG complexityFromRadios(const bool checked[4]);

// Radio index (0 to 3) for a complexity level, or -1 when none is to be checked.
int radioForComplexity(CK_ULONG complexity);

// True when the token's flags say the SO PIN has failed tries behind it (count
// low, final try or locked): a guessed factory SO PIN must not be tried then.
bool soPinHasFailures(CK_FLAGS tokenFlags);

// ---- Result tables ----

// What follows a module result. The flags combine.
enum ResultAction {
    RESULT_CLOSES = 0,
    RESULT_STAYS = 1u << 0,
    RESULT_NO_BOX = 1u << 1,      // no message at all
    RESULT_SUCCESS = 1u << 2,     // MB_ICONINFORMATION instead of MB_ICONERROR
    RESULT_NO_OWNER = 1u << 3,    // the box has no owner window
    RESULT_EMPTY_FIELD = 1u << 4, // focusField is emptied after the box
    RESULT_FOCUS_FIRST = 1u << 5, // focus to focusField before the box
    RESULT_FOCUS_AFTER = 1u << 6, // focus to focusField after the box
    RESULT_SO_LOGOUT = 1u << 7,   // C_Logout before the dialog closes
    RESULT_GO_ON = 1u << 8        // the step succeeded: carry on with the next one
};

// A result code that stands for "any other" in the last row of a table.
#define AUTH_ANY_OTHER_RESULT (~(CK_RV)0)

struct AuthResultRow {
    CK_RV result;
    const wchar_t *text;
    const wchar_t *caption;
    unsigned actions;
    int focusField; // control id used by the focus and empty actions, 0 for none
};

struct AuthResultTable {
    const AuthResultRow *rows;
    size_t count; // the last row is the AUTH_ANY_OTHER_RESULT row
};

// The row for rv: the first row with that code, or the last ("any other") row.
const AuthResultRow *findResultRow(const AuthResultTable &table, CK_RV rv);

extern const AuthResultTable loginResultTable;          // C_Login as user, LoginDialog
extern const AuthResultTable initTokenResultTable;      // C_InitToken, InitTokenDialog
extern const AuthResultTable changeUserPinResultTable;  // C_SetPIN, ChangePinDialog, user wording
extern const AuthResultTable changeSoWordingResultTable; // C_SetPIN, ChangePinDialog, SO wording
extern const AuthResultTable changeSoPinLoginTable;     // SO C_Login, ChangeSoPinDialog
extern const AuthResultTable changeSoPinSetTable;       // C_SetPIN, ChangeSoPinDialog
extern const AuthResultTable unblockLoginTable;         // SO C_Login, UnblockPinDialog
extern const AuthResultTable unblockInitPinTable;       // C_InitPIN, UnblockPinDialog
extern const AuthResultTable policyLoginTable;          // SO C_Login, PinPolicyDialog
extern const AuthResultTable policySetTable;            // C_SetPinPolicy, PinPolicyDialog
extern const AuthResultTable defaultPinLoginTable;      // SO C_Login, setDefaultUserPin

// Fixed texts of the dialogs (outside the tables).
extern const wchar_t kPinMismatchText[];
extern const wchar_t kPinMismatchCaption[];
extern const wchar_t kLoginTooShortText[];
extern const wchar_t kLoginErrorCaption[];
extern const wchar_t kLastChanceText[];
extern const wchar_t kWarningCaption[];
extern const wchar_t kInitWarningText[];
extern const wchar_t kSoPinTooShortText[];
extern const wchar_t kWrongPincodeCaption[];
extern const wchar_t kInitSuccessText[];
extern const wchar_t kDefaultTokenLabel[];
extern const wchar_t kOldPinTooShortText[];
extern const wchar_t kInvalidUserPinCaption[];
extern const wchar_t kUserPinTooShortText[];
extern const wchar_t kGetPolicyErrorText[];
extern const wchar_t kGetPolicyErrorCaption[];
extern const wchar_t kDefaultPinGeneralErrorText[];
extern const wchar_t kDefaultPinGeneralErrorCaption[];
extern const wchar_t kDefaultPinAlreadySetText[];
extern const wchar_t kDefaultPinAlreadySetCaption[];
extern const wchar_t kDefaultPinSoChangedText[];
extern const wchar_t kDefaultPinSetErrorText[];
extern const wchar_t kDefaultPinSetCaption[];
extern const wchar_t kDefaultPinSuccessPrefix[];
extern const wchar_t kDefaultPinSuccessCaption[];

// Built-in values of the settings file's [Defaults] keys.
extern const char kBuiltInFactorySoPin[];
extern const char kBuiltInDefaultUserPin[];

// "User pincode is set to " followed by the PIN widened byte for byte, cut to
// fit out (outChars characters with the terminator).
void defaultPinSuccessText(const unsigned char *pin, wchar_t *out, size_t outChars);

#endif
