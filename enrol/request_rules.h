// The rules of the "Certificate request" dialog's fields: the subject's
// attributes, the subject alternative names and the validity, checked before
// anything is signed. Portable: standard library and pkcs11.h only.
#ifndef QUENVAR_REQUEST_RULES_H
#define QUENVAR_REQUEST_RULES_H

#include <stddef.h>

#include <string>
#include <vector>

#include "pkcs11.h"

// The subject's attributes in the dialog's order.
enum SubjectField {
    SUBJECT_COMMON_NAME,
    SUBJECT_ORGANISATION,
    SUBJECT_ORGANISATIONAL_UNIT,
    SUBJECT_LOCALITY,
    SUBJECT_STATE,
    SUBJECT_COUNTRY,
    SUBJECT_EMAIL,
    SUBJECT_FIELD_COUNT
};

enum {
    // Room in the dialog for any field, its terminator included: more than
    // any attribute may hold, so that a long entry is refused, not cut.
    REQUEST_FIELD_CHARS = 300,
    REQUEST_SAN_CHARS = 4096,
    REQUEST_SAN_MAX = 32,
    REQUEST_DAYS_MAX = 36500,
    REQUEST_DAYS_DEFAULT = 365
};

// The longest value each attribute takes (the X.520 and PKIX upper bounds).
size_t subjectFieldLimit(SubjectField field);
// Its name in messages ("common name", "e-mail address", ...).
const wchar_t *subjectFieldName(SubjectField field);

enum RequestFieldError {
    FIELDS_OK = 0,
    FIELDS_COMMON_NAME_EMPTY,
    FIELDS_COUNTRY_NOT_TWO_LETTERS,
    FIELDS_EMAIL_INVALID,
    FIELDS_TOO_LONG,        // the field named by the check
    FIELDS_CONTROL_CHARACTER // a field holds a control character
};

struct FieldCheck {
    RequestFieldError error;
    SubjectField field; // the field at fault (SUBJECT_FIELD_COUNT when none)
};

// Spaces and tabs taken off both ends.
std::wstring trimField(const wchar_t *text);

// Trims every value, upper-cases the country's letters, and checks them:
// the common name is required, the country is empty or two letters A-Z, the
// e-mail address empty or of the form local@domain, every value within its
// limit and free of control characters. values[i] are changed in place.
FieldCheck checkSubjectFields(std::wstring values[SUBJECT_FIELD_COUNT]);

// Shapes of what a request names.
bool emailAddressShape(const std::wstring &text);
bool dnsNameShape(const std::wstring &text);

enum SanKind { SAN_DNS_NAME, SAN_EMAIL, SAN_IP_ADDRESS };

struct SubjectAltName {
    SanKind kind;
    std::wstring value;                 // as typed (a DNS name in its ASCII "xn--" form)
    std::vector<unsigned char> address; // SAN_IP_ADDRESS: 4 or 16 octets
};

// An IPv4 address in dotted decimal (four numbers 0-255, no leading zeros)
// or an IPv6 address in its text forms (RFC 4291 2.2, "::" and a trailing
// dotted IPv4 included): its 4 or 16 octets. False for anything else.
bool parseIpAddress(const std::wstring &text, std::vector<unsigned char> *address);

// The platform's conversion of a Unicode host name to its ASCII "xn--" form
// (IDNA); false when the name cannot be converted.
typedef bool (*HostNameToAscii)(const std::wstring &unicode, std::wstring *ascii);

// The alternative names a request or certificate carries: those given, and the
// subject's e-mail address as an rfc822Name after them when it is given and
// not already among them.
std::vector<SubjectAltName> altNamesWithSubjectEmail(const std::vector<SubjectAltName> &names,
                                                     const std::wstring &subjectEmail);

enum SanParseError { SAN_OK = 0, SAN_ITEM_INVALID, SAN_TOO_MANY };

// The names of the alternative-names box: separated by commas or line breaks,
// trimmed, empty items skipped; an item with an '@' is an e-mail address, an
// IPv4 or IPv6 address an iPAddress, any other a DNS name (an optional "DNS:",
// "email:" or "IP:" prefix says which). A DNS name with characters beyond
// ASCII is converted by toAscii (refused when it is null or fails).
// On SAN_ITEM_INVALID *badItem holds the item at fault.
SanParseError parseSubjectAltNames(const wchar_t *text, std::vector<SubjectAltName> *names, std::wstring *badItem,
                                   HostNameToAscii toAscii = nullptr);

// The validity box: a whole number of days from 1 to REQUEST_DAYS_MAX,
// spaces around it allowed. False otherwise.
bool parseValidityDays(const wchar_t *text, int *days);

// The file name the save dialog proposes: the common name with the
// characters a file name cannot hold replaced by '_', at most 64 characters,
// then ".EXTENSION" ("request" when nothing of the name is left).
std::wstring proposedFileName(const std::wstring &commonName, const wchar_t *extension);

// The name of a module's answer in messages: "CKR_DEVICE_ERROR" (ckrName).
std::string returnValueName(CK_RV rv);

#endif
