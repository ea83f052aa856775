// The texts the "Certificate request" dialog shows, each ending in "\r\n",
// all under the caption kRequestCaption. Portable, so that the tests read the
// same texts the program shows.
#ifndef QUENVAR_REQUEST_MESSAGES_H
#define QUENVAR_REQUEST_MESSAGES_H

#include <string>

#include "pkcs11.h"
#include "request_rules.h"

extern const wchar_t kRequestCaption[];

enum RequestMessage {
    MSG_KEY_NOT_FOUND,
    MSG_KEY_TYPE_UNSUPPORTED,
    MSG_PUBLIC_KEY_UNREADABLE,
    MSG_TOKEN_REMOVED,
    MSG_DAYS_INVALID,
    MSG_SAN_TOO_MANY,
    MSG_NO_MECHANISM,
    MSG_ENCODING_FAILED,
    MSG_HASH_FAILED,
    MSG_SIGNATURE_WRONG_LENGTH,
    MSG_SIGNATURE_NOT_VERIFIED,
    MSG_CURVE_UNSUPPORTED,
    MSG_COUNT
};

// A fixed text.
const wchar_t *requestMessage(RequestMessage message);
// The text for a field that fails its rule.
std::wstring fieldCheckMessage(const FieldCheck &check);
// "This subject alternative name is neither a DNS name nor an e-mail address: ITEM\r\n"
std::wstring altNameMessage(const std::wstring &item);
// "The token refused to sign: CKR_...\r\n"
std::wstring signRefusedMessage(CK_RV rv);
// "The token refused to store the certificate: CKR_...\r\n"
std::wstring storeRefusedMessage(CK_RV rv);
// "The file cannot be written:\r\nPATH\r\n"
std::wstring fileUnwritableMessage(const std::wstring &path);

#endif
