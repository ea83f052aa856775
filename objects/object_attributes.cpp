/*
 * Turns the attributes of one token object into named rows of display text. readObjectProperties
 * reads the object's class (and, for certificates, the certificate type), then walks
 * attributeTable in order. For each entry, readOne asks the module for the length and then the
 * value. attributeListed drops absent attributes the class is not expected to have.
 * decodeAttributeValue or stateText supplies the row's text. One buffer is reused for every value
 * and wiped before each reuse and at the end, and an X.509 certificate's CKA_VALUE is copied out
 * for the caller.
 */
#include "object_attributes.h"

#include <stdio.h>
#include <string.h>

#include "ck_names.h"
#include "object_rules.h"

// Shorthands for the table: which objects an attribute belongs to.
enum {
    CERT = FOR_CERTIFICATE,
    PUB = FOR_PUBLIC_KEY,
    PRIV = FOR_PRIVATE_KEY,
    SECRET = FOR_SECRET_KEY,
    KEYS = FOR_KEYS,
    ALL = FOR_EVERY_OBJECT,
    // A row marked NONE is shown only when the module reports that attribute in some state other
    // than absent.
    NONE = 0
};

// Types the program's header does not name are written as numbers here; the
// array attributes carry the CKF_ARRAY_ATTRIBUTE bit (0x40000000). Their names
// come from the base table (ckAttributeName).
const AttributeInfo attributeTable[] = {
    {CKA_CLASS, KIND_CLASS, ALL},
    {CKA_TOKEN, KIND_BOOL, ALL},
    {CKA_PRIVATE, KIND_BOOL, ALL},
    {CKA_LABEL, KIND_TEXT, ALL},
    {CKA_MODIFIABLE, KIND_BOOL, ALL},
    {CKA_COPYABLE, KIND_BOOL, NONE},
    {CKA_DESTROYABLE, KIND_BOOL, NONE},
    {CKA_KEY_TYPE, KIND_KEY_TYPE, KEYS},
    {CKA_ID, KIND_BYTES, CERT | KEYS},
    {CKA_APPLICATION, KIND_TEXT, FOR_DATA},
    {CKA_OBJECT_ID, KIND_BYTES, NONE},
    {CKA_CERTIFICATE_TYPE, KIND_CERT_TYPE, CERT},
    {CKA_CERTIFICATE_CATEGORY, KIND_CERT_CATEGORY, NONE},
    {CKA_TRUSTED, KIND_BOOL, NONE},
    {CKA_SUBJECT, KIND_BYTES, CERT | PUB | PRIV},
    {CKA_ISSUER, KIND_BYTES, NONE},
    {CKA_SERIAL_NUMBER, KIND_BYTES, NONE},
    {CKA_AC_ISSUER, KIND_BYTES, NONE},
    {CKA_OWNER, KIND_BYTES, NONE},
    {CKA_ATTR_TYPES, KIND_BYTES, NONE},
    {0x88, KIND_ULONG, NONE},
    {0x89, KIND_TEXT, NONE},
    {0x8A, KIND_BYTES, NONE},
    {0x8B, KIND_BYTES, NONE},
    {0x8C, KIND_MECHANISM, NONE},
    {CKA_CHECK_VALUE, KIND_BYTES, NONE},
    {CKA_START_DATE, KIND_DATE, NONE},
    {CKA_END_DATE, KIND_DATE, NONE},
    {CKA_SENSITIVE, KIND_BOOL, PRIV | SECRET},
    {CKA_ENCRYPT, KIND_BOOL, PUB | SECRET},
    {CKA_DECRYPT, KIND_BOOL, PRIV | SECRET},
    {CKA_WRAP, KIND_BOOL, PUB | SECRET},
    {CKA_UNWRAP, KIND_BOOL, PRIV | SECRET},
    {CKA_SIGN, KIND_BOOL, PRIV | SECRET},
    {CKA_SIGN_RECOVER, KIND_BOOL, NONE},
    {CKA_VERIFY, KIND_BOOL, PUB | SECRET},
    {CKA_VERIFY_RECOVER, KIND_BOOL, NONE},
    {CKA_DERIVE, KIND_BOOL, KEYS},
    {CKA_EXTRACTABLE, KIND_BOOL, PRIV | SECRET},
    {CKA_LOCAL, KIND_BOOL, KEYS},
    {CKA_NEVER_EXTRACTABLE, KIND_BOOL, PRIV | SECRET},
    {CKA_ALWAYS_SENSITIVE, KIND_BOOL, PRIV | SECRET},
    {CKA_ALWAYS_AUTHENTICATE, KIND_BOOL, NONE},
    {CKA_WRAP_WITH_TRUSTED, KIND_BOOL, NONE},
    {CKA_KEY_GEN_MECHANISM, KIND_MECHANISM, NONE},
    {0x40000600, KIND_MECHANISM_LIST, NONE},
    {CKA_MODULUS_BITS, KIND_BITS, NONE},
    {CKA_MODULUS, KIND_BYTES, NONE},
    {CKA_PUBLIC_EXPONENT, KIND_BYTES, NONE},
    {CKA_PRIVATE_EXPONENT, KIND_BYTES, NONE},
    {CKA_PRIME_1, KIND_BYTES, NONE},
    {CKA_PRIME_2, KIND_BYTES, NONE},
    {CKA_EXPONENT_1, KIND_BYTES, NONE},
    {CKA_EXPONENT_2, KIND_BYTES, NONE},
    {CKA_COEFFICIENT, KIND_BYTES, NONE},
    {CKA_PUBLIC_KEY_INFO, KIND_BYTES, NONE},
    {CKA_EC_PARAMS, KIND_EC_PARAMS, NONE},
    {CKA_EC_POINT, KIND_BYTES, NONE},
    {CKA_PRIME, KIND_BYTES, NONE},
    {CKA_SUBPRIME, KIND_BYTES, NONE},
    {CKA_BASE, KIND_BYTES, NONE},
    {CKA_PRIME_BITS, KIND_BITS, NONE},
    {CKA_SUBPRIME_BITS, KIND_BITS, NONE},
    {CKA_VALUE_BITS, KIND_BITS, NONE},
    {CKA_VALUE_LEN, KIND_ULONG, NONE},
    {CKA_VALUE, KIND_BYTES, FOR_DATA | CERT},
    {0x200, KIND_BOOL, NONE},
    {0x201, KIND_ULONG, NONE},
    {0x40000211, KIND_TEMPLATE, NONE},
    {0x40000212, KIND_TEMPLATE, NONE},
    {0x40000213, KIND_TEMPLATE, NONE},
    {0x220, KIND_ULONG, NONE},
    {0x221, KIND_ULONG, NONE},
    {0x222, KIND_ULONG, NONE},
    {0x223, KIND_BOOL, NONE},
    {0x224, KIND_ULONG, NONE},
    {0x225, KIND_ULONG, NONE},
    {0x226, KIND_ULONG, NONE},
    {0x227, KIND_ULONG, NONE},
    {0x22E, KIND_BYTES, NONE},
    {0x22F, KIND_TEXT, NONE},
    {0x22A, KIND_TEXT, NONE},
    {0x22B, KIND_TEXT, NONE},
    {0x22C, KIND_BYTES, NONE},
    {0x22D, KIND_TEXT, NONE},
    {0x250, KIND_BYTES, NONE},
    {0x251, KIND_BYTES, NONE},
    {0x252, KIND_BYTES, NONE},
    {0x300, KIND_HW_FEATURE, NONE},
    {0x301, KIND_BOOL, NONE},
    {0x302, KIND_BOOL, NONE},
    {0x400, KIND_ULONG, NONE},
    {0x401, KIND_ULONG, NONE},
    {0x402, KIND_ULONG, NONE},
    {0x403, KIND_ULONG, NONE},
    {0x404, KIND_ULONG, NONE},
    {0x405, KIND_BOOL, NONE},
    {0x406, KIND_ULONG, NONE},
    {0x480, KIND_TEXT, NONE},
    {0x481, KIND_TEXT, NONE},
    {0x482, KIND_TEXT, NONE},
    {0x500, KIND_MECHANISM, NONE},
    {0x501, KIND_BYTES, NONE},
    {0x502, KIND_BYTES, NONE},
    {0x503, KIND_BYTES, NONE},
};
// Number of table rows; each object gets at least one module query per row.
const size_t attributeCount = sizeof attributeTable / sizeof attributeTable[0];

// Linear search in table order. It returns the first row of that type, or nullptr for a type the
// table does not hold.
const AttributeInfo *findAttribute(CK_ATTRIBUTE_TYPE type) {
    for (size_t i = 0; i < attributeCount; ++i)
        if (attributeTable[i].type == type)
            return &attributeTable[i];
    return nullptr;
}

// Gives the single FOR_ bit that attributeListed tests against a row's belongsTo. Any class not
// named here maps to FOR_OTHER.
unsigned classBit(CK_OBJECT_CLASS objectClass) {
    switch (objectClass) {
    case CKO_DATA:
        return FOR_DATA;
    case CKO_CERTIFICATE:
        return FOR_CERTIFICATE;
    case CKO_PUBLIC_KEY:
        return FOR_PUBLIC_KEY;
    case CKO_PRIVATE_KEY:
        return FOR_PRIVATE_KEY;
    case CKO_SECRET_KEY:
        return FOR_SECRET_KEY;
    default:
        return FOR_OTHER;
    }
}

struct ConstantName {
    CK_ULONG value;
    const char *name;
};

// At least eight upper-case hex digits after 0x: 0x1234 becomes "0x00001234". A wider CK_ULONG
// value gets as many digits as it needs.
static std::string hexNumber(CK_ULONG value) {
    char text[24];
    snprintf(text, sizeof text, "0x%08lX", (unsigned long)value);
    return text;
}

// A name, or the number when there is none: a vendor value as
// "vendor 0x80000001", any other as "0x00001234".
static std::string nameOrNumber(const char *name, CK_ULONG value) {
    if (name != nullptr)
        return name;
    // Values from 0x80000000 up are the vendor range. A value above 0xFFFFFFFF, possible only with
    // a 64-bit CK_ULONG, is printed as a plain number.
    if (value >= 0x80000000UL && value <= 0xFFFFFFFFUL)
        return "vendor " + hexNumber(value);
    return hexNumber(value);
}

// The dialog's own small tables (certificate types and categories, hardware
// features); the standard's constants are named by the base table.
static std::string constantName(const ConstantName *table, size_t count, CK_ULONG value) {
    // Returns the name of the first entry with that value. An unlisted value goes through
    // nameOrNumber with no name, so it may come out as a vendor number.
    for (size_t i = 0; i < count; ++i)
        if (table[i].value == value)
            return table[i].name;
    return nameOrNumber(nullptr, value);
}

// Expands to the array and its element count, which works only on a real array, not a pointer.
#define NAMES(table) table, sizeof table / sizeof table[0]

static const ConstantName certTypeNames[] = {
    {CKC_X_509, "CKC_X_509"},
    {CKC_X_509_ATTR_CERT, "CKC_X_509_ATTR_CERT"},
    {CKC_WTLS, "CKC_WTLS"},
};

static const ConstantName certCategoryNames[] = {
    {0, "unspecified"},
    {1, "token user"},
    {2, "authority"},
    {3, "other entity"},
};

static const ConstantName hwFeatureNames[] = {
    {1, "CKH_MONOTONIC_COUNTER"},
    {2, "CKH_CLOCK"},
    {3, "CKH_USER_INTERFACE"},
};

// The base table's lookup supplies the name, and nameOrNumber formats the number when that lookup
// gives null.
std::string objectClassName(CK_ULONG value) { return nameOrNumber(ckObjectClassName(value), value); }
std::string keyTypeName(CK_ULONG value) { return nameOrNumber(ckKeyTypeName(value), value); }
std::string mechanismName(CK_ULONG value) { return nameOrNumber(ckMechanismName(value), value); }
std::string resultName(CK_RV rv) { return nameOrNumber(ckReturnValueName(rv), rv); }

// Two upper-case digits per byte, with no separators: bytes 0x0A 0xFF give "0AFF". A count of 0
// gives an empty string.
std::string hexText(const unsigned char *bytes, size_t count) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(count * 2);
    for (size_t i = 0; i < count; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// Reads one character at a time. A byte below 0x80 stands alone. A lead byte in C2..DF, E0..EF or
// F0..F4 takes one, two or three continuation bytes. Any other lead fails at once, including a
// stray continuation byte, C0 or C1.
bool validUtf8(const unsigned char *bytes, size_t count) {
    size_t i = 0;
    while (i < count) {
        unsigned char lead = bytes[i];
        size_t extra;
        unsigned long code;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1, code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2, code = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3, code = lead & 0x07;
        } else {
            return false;
        }
        // Fails when too few bytes follow the lead: E2 82 at the end has count - i = 2, which is
        // not more than extra 2.
        if (count - i <= extra)
            return false;
        for (size_t k = 1; k <= extra; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (bytes[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are no UTF-8.
        if ((extra == 2 && code < 0x800) || (extra == 3 && code < 0x10000) || code > 0x10FFFF ||
            (code >= 0xD800 && code <= 0xDFFF))
            return false;
        // E0 80 80 decodes to 0 and is refused above as overlong. A valid sequence moves on past
        // its lead and all its continuation bytes.
        i += extra + 1;
    }
    return true;
}

// Names of the rows of the curve table, in its order (the table itself keeps
// only the encodings and sizes the object list needs).
static const char *const curveNames[NAMED_CURVE_COUNT] = {
    "prime192v1",      "secp224r1",       "prime256v1 (P-256)", "secp384r1 (P-384)", "secp521r1 (P-521)",
    "brainpoolP160r1", "brainpoolP192r1", "brainpoolP224r1",    "brainpoolP256r1",   "brainpoolP320r1",
    "brainpoolP384r1", "brainpoolP512r1", "secp112r1",          "secp112r2",         "secp128r1",
    "secp128r2",       "secp160r1",       "secp160r2",          "secp160k1",         "secp192k1",
    "secp224k1",       "secp256k1",       "prime192v2",         "prime192v3",        "prime239v1",
    "prime239v2",      "prime239v3",      "prime256v1 (P-256)", "wap-wsg-idm-ecid-wtls8",
    "wap-wsg-idm-ecid-wtls9", "wap-wsg-idm-ecid-wtls12",
};

// A row's oid starts with a tag and a length byte, so its full size is that length plus 2. A row
// is compared only when that size fits the row's field and equals count. The name at the first
// matching index is returned, or nullptr if none matches.
const char *curveName(const unsigned char *oid, size_t count) {
    for (int i = 0; i < NAMED_CURVE_COUNT; ++i) {
        const unsigned char *row = namedCurveTable[i].oid;
        size_t rowLength = (size_t)row[1] + 2;
        if (rowLength <= CURVE_OID_FIELD_BYTES && rowLength == count && memcmp(row, oid, count) == 0)
            return curveNames[i];
    }
    return nullptr;
}

// The dotted form of a DER object identifier (tag 06, short length), or
// empty when the bytes are no such encoding.
static std::string dottedOid(const unsigned char *der, size_t length) {
    // Needs tag 06, a short-form length that matches the whole input, and at least one content
    // byte. Each arc gathers 7 bits per byte while the high bit is set: 0x86 0x48 gives (6 << 7) |
    // 0x48 = 840. The first arc holds two numbers: below 40 it prints 0.x, below 80 1.x, otherwise
    // 2.(arc - 80). So a first byte 0x2A (42) prints "1.2".
    if (length < 3 || der[0] != 0x06 || der[1] >= 0x80 || (size_t)der[1] + 2 != length)
        return "";
    std::string text;
    unsigned long long arc = 0;
    bool first = true;
    for (size_t i = 2; i < length; ++i) {
        // Refuses an arc that would lose bits on the next 7-bit shift, giving an empty result
        // instead of a wrong number.
        if (arc > (~0ULL >> 7))
            return "";
        arc = (arc << 7) | (der[i] & 0x7F);
        if (der[i] & 0x80) {
            // A last byte with its high bit set leaves the arc unfinished.
            if (i + 1 == length)
                return "";
            continue;
        }
        char part[48];
        if (first) {
            unsigned long long top = arc < 40 ? 0 : arc < 80 ? 1 : 2;
            snprintf(part, sizeof part, "%llu.%llu", top, arc - top * 40);
            first = false;
        } else {
            snprintf(part, sizeof part, ".%llu", arc);
        }
        text += part;
        arc = 0;
    }
    return text;
}

// Accepts exactly sizeof(CK_ULONG) bytes and copies them in host byte order. Any other length is
// refused, and callers then fall back to hex.
static bool readUlong(const unsigned char *value, size_t length, CK_ULONG *out) {
    if (length != sizeof(CK_ULONG))
        return false;
    memcpy(out, value, sizeof *out);
    return true;
}

// Bytes that are not a plain OID encoding are shown in hex. A known curve shows its name, the bit
// count from curveKeyBits and the OID. An unknown OID shows only its dotted form.
static std::string ecParamsText(const unsigned char *value, size_t length) {
    const char *name = curveName(value, length);
    std::string oid = dottedOid(value, length);
    if (oid.empty())
        return hexText(value, length);
    long bits = curveKeyBits(value, (CK_ULONG)length, (CK_ULONG)length);
    if (name == nullptr)
        return "OID " + oid;
    return std::string(name) + ", " + std::to_string(bits) + " bits (OID " + oid + ")";
}

// Eight ASCII digits in YYYYMMDD order are shown as YYYY-MM-DD. Any other length or a non-digit
// byte falls back to hex. The digits are not checked as a real calendar date.
static std::string dateText(const unsigned char *value, size_t length) {
    if (length != 8)
        return hexText(value, length);
    for (size_t i = 0; i < 8; ++i)
        if (value[i] < '0' || value[i] > '9')
            return hexText(value, length);
    std::string digits((const char *)value, 8);
    return digits.substr(0, 4) + "-" + digits.substr(4, 2) + "-" + digits.substr(6, 2);
}

// A zero length is described in words before the kind is looked at. Every other kind checks the
// length it needs and breaks to the hex fallback on a mismatch: a 4-byte KIND_BOOL or an 8-byte
// value with a 4-byte CK_ULONG shows as hex.
std::string decodeAttributeValue(AttributeKind kind, const unsigned char *value, size_t length) {
    if (length == 0)
        return kind == KIND_MECHANISM_LIST ? "none" : "empty";
    CK_ULONG number = 0;
    switch (kind) {
    case KIND_BOOL:
        if (length != sizeof(CK_BBOOL))
            break;
        return value[0] != CK_FALSE ? "Yes" : "No";
    case KIND_ULONG:
        if (!readUlong(value, length, &number))
            break;
        return std::to_string((unsigned long)number);
    case KIND_BITS:
        if (!readUlong(value, length, &number))
            break;
        return std::to_string((unsigned long)number) + " bits";
    case KIND_CLASS:
        if (!readUlong(value, length, &number))
            break;
        return objectClassName(number);
    case KIND_KEY_TYPE:
        if (!readUlong(value, length, &number))
            break;
        return keyTypeName(number);
    case KIND_CERT_TYPE:
        if (!readUlong(value, length, &number))
            break;
        return constantName(NAMES(certTypeNames), number);
    case KIND_CERT_CATEGORY:
        if (!readUlong(value, length, &number))
            break;
        return constantName(NAMES(certCategoryNames), number);
    case KIND_HW_FEATURE:
        if (!readUlong(value, length, &number))
            break;
        return constantName(NAMES(hwFeatureNames), number);
    case KIND_MECHANISM:
        if (!readUlong(value, length, &number))
            break;
        // "Unavailable" marks a key made without a known mechanism.
        if (number == CK_UNAVAILABLE_INFORMATION)
            return "unavailable";
        return mechanismName(number);
    case KIND_MECHANISM_LIST: {
        // Only a whole number of CK_ULONG entries is named, joined by commas. A remainder sends
        // the whole value to hex.
        if (length % sizeof(CK_ULONG) != 0)
            break;
        std::string text;
        for (size_t i = 0; i < length; i += sizeof(CK_ULONG)) {
            // The return is ignored because every slice has exactly the size readUlong needs.
            readUlong(value + i, sizeof(CK_ULONG), &number);
            text += (i == 0 ? "" : ", ") + mechanismName(number);
        }
        return text;
    }
    case KIND_DATE:
        return dateText(value, length);
    case KIND_TEXT:
        if (!validUtf8(value, length))
            break;
        return std::string((const char *)value, length);
    case KIND_EC_PARAMS:
        return ecParamsText(value, length);
    case KIND_TEMPLATE:
        // Only the entry count is shown; the pointers inside the entries are not followed.
        if (length % sizeof(CK_ATTRIBUTE) != 0)
            break;
        return std::to_string(length / sizeof(CK_ATTRIBUTE)) + " attributes";
    case KIND_BYTES:
        break;
    }
    return hexText(value, length);
}

// STATE_PRESENT and any other state not listed give an empty string. Only an unreadable attribute
// shows the module's return code.
std::string stateText(AttributeState state, CK_RV rv) {
    switch (state) {
    case STATE_SENSITIVE:
        return "sensitive";
    case STATE_ABSENT:
        return "not present";
    case STATE_UNREADABLE:
        return "not readable (" + resultName(rv) + ")";
    default:
        return "";
    }
}

// Any state but absent is always listed. An absent attribute is listed only when its row names the
// object's class: CKA_SENSITIVE, marked for private and secret keys, shows as not present on a
// private key and is hidden on a certificate.
bool attributeListed(const AttributeInfo &info, AttributeState state, CK_OBJECT_CLASS objectClass) {
    if (state != STATE_ABSENT)
        return true;
    return (info.belongsTo & classBit(objectClass)) != 0;
}

// One attribute: its length first, then its value into a buffer of that size.
static AttributeState readOne(CK_FUNCTION_LIST *p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                              CK_ATTRIBUTE_TYPE type, std::vector<unsigned char> *value, CK_RV *answer) {
    // The buffer may hold the last value read; it is wiped before it is reused.
    if (!value->empty())
        memset(value->data(), 0, value->size());
    // A first call with a null buffer asks only for the length.
    CK_ATTRIBUTE query = {type, nullptr, 0};
    CK_RV rv = p11->C_GetAttributeValue(session, object, &query, 1);
    *answer = rv;
    // Sensitive and invalid-type answers get their own states. Any other error makes the attribute
    // unreadable, with its code kept in answer.
    if (rv == CKR_ATTRIBUTE_SENSITIVE)
        return STATE_SENSITIVE;
    if (rv == CKR_ATTRIBUTE_TYPE_INVALID)
        return STATE_ABSENT;
    if (rv != CKR_OK)
        return STATE_UNREADABLE;
    // Some modules answer CKR_OK and withhold the length of a secret value.
    if (query.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return STATE_SENSITIVE;
    // A length above ATTRIBUTE_VALUE_MAX is not allocated; the buffer is emptied and
    // CKR_BUFFER_TOO_SMALL is reported.
    if (query.ulValueLen > ATTRIBUTE_VALUE_MAX) {
        value->assign(0, 0);
        *answer = CKR_BUFFER_TOO_SMALL;
        return STATE_UNREADABLE;
    }
    value->assign(query.ulValueLen, 0);
    // A zero-length value needs no second call. It counts as present with an empty buffer, which
    // decodes to "empty".
    query.pValue = value->empty() ? nullptr : value->data();
    if (!value->empty()) {
        // The size handed to the module, kept so the length it reports back can be checked against
        // it.
        CK_ULONG size = query.ulValueLen;
        rv = p11->C_GetAttributeValue(session, object, &query, 1);
        *answer = rv;
        if (rv == CKR_ATTRIBUTE_SENSITIVE)
            return STATE_SENSITIVE;
        if (rv != CKR_OK)
            return STATE_UNREADABLE;
        // A value that grew since its length was given is not read past its buffer.
        if (query.ulValueLen > size) {
            *answer = CKR_BUFFER_TOO_SMALL;
            return STATE_UNREADABLE;
        }
        // Shrinks the buffer when the second answer is shorter than the first.
        value->resize(query.ulValueLen);
    }
    return STATE_PRESENT;
}

// If the class cannot be read, its code is returned and rows and certificateValue are untouched.
// Otherwise rows are appended, never cleared, one per listed table entry in table order. The
// result is CKR_OK even when single attributes could not be read.
CK_RV readObjectProperties(CK_FUNCTION_LIST *functions, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                           std::vector<PropertyRow> *rows, std::vector<unsigned char> *certificateValue) {
    CK_OBJECT_CLASS objectClass = 0;
    CK_ULONG certificateType = CK_UNAVAILABLE_INFORMATION;
    CK_ATTRIBUTE classQuery = {CKA_CLASS, &objectClass, sizeof objectClass};
    CK_RV rv = functions->C_GetAttributeValue(session, object, &classQuery, 1);
    if (rv != CKR_OK)
        return rv;
    // The certificate type is read only for certificates. If that read fails, the type stays
    // CK_UNAVAILABLE_INFORMATION and no value is copied out.
    if (objectClass == CKO_CERTIFICATE) {
        CK_ATTRIBUTE typeQuery = {CKA_CERTIFICATE_TYPE, &certificateType, sizeof certificateType};
        if (functions->C_GetAttributeValue(session, object, &typeQuery, 1) != CKR_OK)
            certificateType = CK_UNAVAILABLE_INFORMATION;
    }
    certificateValue->clear();
    // One buffer serves every attribute, and readOne wipes it before each reuse.
    std::vector<unsigned char> value;
    for (size_t i = 0; i < attributeCount; ++i) {
        const AttributeInfo &info = attributeTable[i];
        CK_RV answer = CKR_OK;
        AttributeState state = readOne(functions, session, object, info.type, &value, &answer);
        if (!attributeListed(info, state, objectClass))
            continue;
        PropertyRow row;
        row.name = ckAttributeName(info.type);
        row.type = info.type;
        row.state = state;
        if (state == STATE_PRESENT) {
            row.value = decodeAttributeValue(info.kind, value.data(), value.size());
            // Only an X.509 certificate's CKA_VALUE is handed to the caller. Other classes and
            // certificate types leave certificateValue empty.
            if (info.type == CKA_VALUE && objectClass == CKO_CERTIFICATE && certificateType == CKC_X_509)
                *certificateValue = value;
        } else {
            row.value = stateText(state, answer);
        }
        rows->push_back(row);
    }
    // A secret value read by a module that still gave it is wiped with the buffer.
    if (!value.empty())
        memset(value.data(), 0, value.size());
    return CKR_OK;
}

// One line per row: name and value separated by a tab and ended by CR LF. No rows give an empty
// string.
std::string copyText(const std::vector<PropertyRow> &rows) {
    std::string text;
    for (const PropertyRow &row : rows)
        text += row.name + "\t" + row.value + "\r\n";
    return text;
}
