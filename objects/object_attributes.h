// What the "Object properties" dialog shows: the name of every standard
// attribute type, how each value is decoded into text, and which attributes
// belong to each kind of object (those are named "not present" when the
// module lacks them; any other absent attribute is left out). Reading asks the
// module one attribute at a time: a module refuses a whole template when one
// type in it is unknown, and one refusal must not hide the others.
// Portable: standard library and pkcs11.h only. Texts are UTF-8.
#ifndef QUENVAR_OBJECT_ATTRIBUTES_H
#define QUENVAR_OBJECT_ATTRIBUTES_H

#include <stddef.h>

#include <string>
#include <vector>

#include "pkcs11.h"

// How a value is turned into text.
enum AttributeKind {
    KIND_BOOL,           // CK_BBOOL: "Yes" / "No"
    KIND_ULONG,          // CK_ULONG in decimal
    KIND_BITS,           // a key size: "2048 bits"
    KIND_CLASS,          // CKO_*
    KIND_KEY_TYPE,       // CKK_*
    KIND_CERT_TYPE,      // CKC_*
    KIND_CERT_CATEGORY,  // CK_CERTIFICATE_CATEGORY
    KIND_HW_FEATURE,     // CKH_*
    KIND_MECHANISM,      // one CKM_*
    KIND_MECHANISM_LIST, // an array of CKM_*
    KIND_DATE,           // CK_DATE
    KIND_TEXT,           // UTF-8 text (hexadecimal when it is not UTF-8)
    KIND_BYTES,          // hexadecimal
    KIND_EC_PARAMS,      // named curve: name, size and object identifier
    KIND_TEMPLATE        // an array of attributes
};

// The kinds of object an attribute belongs to (ATTRIBUTE_FOR_* bits).
enum {
    FOR_DATA = 1 << 0,
    FOR_CERTIFICATE = 1 << 1,
    FOR_PUBLIC_KEY = 1 << 2,
    FOR_PRIVATE_KEY = 1 << 3,
    FOR_SECRET_KEY = 1 << 4,
    FOR_OTHER = 1 << 5, // hardware features, domain parameters, mechanisms, vendor classes
    FOR_KEYS = FOR_PUBLIC_KEY | FOR_PRIVATE_KEY | FOR_SECRET_KEY,
    FOR_EVERY_OBJECT = FOR_DATA | FOR_CERTIFICATE | FOR_KEYS | FOR_OTHER
};

// Its name is ckAttributeName(type).
struct AttributeInfo {
    CK_ATTRIBUTE_TYPE type;
    AttributeKind kind;
    unsigned belongsTo; // FOR_* bits: shown as "not present" when absent
};

// Every attribute type of the standard's version 2.40, in the order the
// dialog lists them.
extern const AttributeInfo attributeTable[];
extern const size_t attributeCount;

// The row of a type, or null for a type the table does not know.
const AttributeInfo *findAttribute(CK_ATTRIBUTE_TYPE type);

// The FOR_* bit of an object class.
unsigned classBit(CK_OBJECT_CLASS objectClass);

// Names of constants from the base table (ck_names.h); a value it does not
// know is written in hexadecimal ("0x00001234"), a vendor value as "vendor 0x80000001".
std::string objectClassName(CK_ULONG value);
std::string keyTypeName(CK_ULONG value);
std::string mechanismName(CK_ULONG value);
std::string resultName(CK_RV rv);

// Upper-case hexadecimal without separators.
std::string hexText(const unsigned char *bytes, size_t count);

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool validUtf8(const unsigned char *bytes, size_t count);

// The named curve of a DER object identifier: its name, or null.
const char *curveName(const unsigned char *oid, size_t count);

// Text of one value of the given kind. A value whose length does not fit its
// kind (a boolean of 3 bytes) is shown in hexadecimal, never read past its end.
std::string decodeAttributeValue(AttributeKind kind, const unsigned char *value, size_t length);

// What one attribute read gave.
enum AttributeState {
    STATE_PRESENT,    // value read
    STATE_SENSITIVE,  // CKR_ATTRIBUTE_SENSITIVE, or a length the module withholds
    STATE_ABSENT,     // CKR_ATTRIBUTE_TYPE_INVALID: the object has no such attribute
    STATE_UNREADABLE  // any other answer
};

struct PropertyRow {
    std::string name;
    std::string value;
    AttributeState state;
    CK_ATTRIBUTE_TYPE type;
};

// The value a dialog shows for a row that has none: "sensitive",
// "not present", "not readable (CKR_...)".
std::string stateText(AttributeState state, CK_RV rv);

// Whether an attribute in this state is listed for an object of this class:
// every value the module gives, every sensitive one and every one it cannot
// read; an absent one only when it belongs to the object's kind.
bool attributeListed(const AttributeInfo &info, AttributeState state, CK_OBJECT_CLASS objectClass);

enum { ATTRIBUTE_VALUE_MAX = 65536 }; // a longer value is named by its length only

// Reads every attribute of the table from the object, one call per type (its
// length first, then its value), and appends the listed rows. The raw value of
// CKA_VALUE is kept in *certificateValue when the object is an X.509
// certificate (the dialog derives subject, fingerprints and validity from it).
// Returns CKR_OK, or the module's answer for CKA_CLASS when not even the class
// could be read (nothing is appended then).
CK_RV readObjectProperties(CK_FUNCTION_LIST *functions, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                           std::vector<PropertyRow> *rows, std::vector<unsigned char> *certificateValue);

// "NAME<TAB>VALUE\r\n" for each row, as the clipboard receives them.
std::string copyText(const std::vector<PropertyRow> &rows);

#endif
