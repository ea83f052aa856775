// The "Certificate request" dialog's texts.
#include "request_messages.h"

const wchar_t kRequestCaption[] = L"Certificate request";

namespace {
// Indexed by RequestMessage, so the texts must stay in the enum's order, with MSG_COUNT giving the
// size.
const wchar_t *const kMessages[MSG_COUNT] = {
    L"No private key on the token belongs to the selected object.\r\n",
    L"Only RSA and EC keys can sign a certificate request.\r\n",
    L"The public key of this key pair cannot be read from the token.\r\n",
    L"The token was removed while the dialog was open. Nothing was created.\r\n",
    L"The validity must be a whole number of days from 1 to 36500.\r\n",
    L"At most 32 subject alternative names can be given.\r\n",
    L"The token offers no mechanism to sign with this key using SHA-256.\r\n",
    L"The request could not be encoded.\r\n",
    L"The SHA-256 hash could not be computed.\r\n",
    L"The token's signature does not have the length this key gives. Nothing was created.\r\n",
    L"The token's signature does not verify with the public key. Nothing was created.\r\n",
    L"The key's curve is not one of P-256, P-384 and P-521.\r\n",
};

// Each char becomes one wchar_t of the same value, which reads correctly only for ASCII text.
std::wstring widen(const std::string &text) { return std::wstring(text.begin(), text.end()); }
} // namespace

const wchar_t *requestMessage(RequestMessage message) {
    // A value outside the enum gets a bare line break instead of a read past the table.
    return message >= 0 && message < MSG_COUNT ? kMessages[message] : L"\r\n";
}

// FIELDS_OK gives an empty string, since there is nothing to show. The length and
// control-character texts name the field through check.field, and the length text also shows that
// field's limit.
std::wstring fieldCheckMessage(const FieldCheck &check) {
    switch (check.error) {
    case FIELDS_OK:
        return std::wstring();
    case FIELDS_COMMON_NAME_EMPTY:
        return L"The common name is required.\r\n";
    case FIELDS_COUNTRY_NOT_TWO_LETTERS:
        return L"The country must be two letters from A to Z, such as DE.\r\n";
    case FIELDS_EMAIL_INVALID:
        return L"The e-mail address must have the form name@domain.\r\n";
    case FIELDS_TOO_LONG:
        return std::wstring(L"The ") + subjectFieldName(check.field) + L" is longer than " +
               std::to_wstring(subjectFieldLimit(check.field)) + L" characters.\r\n";
    case FIELDS_CONTROL_CHARACTER:
        return std::wstring(L"The ") + subjectFieldName(check.field) + L" holds a control character.\r\n";
    }
    // Reached only for an error value that none of the cases above names.
    return L"\r\n";
}

std::wstring altNameMessage(const std::wstring &item) {
    return L"This subject alternative name is neither a DNS name nor an e-mail address: " + item + L"\r\n";
}

// The return value is shown by its name from returnValueName, widened for the dialog's wide text.
std::wstring signRefusedMessage(CK_RV rv) { return L"The token refused to sign: " + widen(returnValueName(rv)) + L".\r\n"; }

std::wstring storeRefusedMessage(CK_RV rv) {
    return L"The token refused to store the certificate: " + widen(returnValueName(rv)) + L".\r\n";
}

std::wstring fileUnwritableMessage(const std::wstring &path) {
    return L"The file cannot be written:\r\n" + path + L"\r\n";
}
