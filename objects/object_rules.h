// What the object list shows for one token object: type names, the named-curve
// table behind the EC key length, and the rules for every column text.
// Portable: standard library and pkcs11.h only, so the rules are tested natively.
#ifndef QUENVAR_OBJECT_RULES_H
#define QUENVAR_OBJECT_RULES_H

#include <stddef.h>

#include "pkcs11.h"

enum {
    OBJECT_LABEL_BYTES = 100,  // CKA_LABEL buffer
    OBJECT_ID_BYTES = 100,     // CKA_ID buffer
    OBJECT_EC_PARAM_BYTES = 20, // CKA_EC_PARAMS buffer: named-curve OIDs only
    CURVE_OID_FIELD_BYTES = 32,
    NAMED_CURVE_COUNT = 31,
    CURVE_NO_MATCH = -1,
    // The longest narrow column text: 200 hexadecimal ID digits and the terminator.
    COLUMN_TEXT_CHARS = 2 * OBJECT_ID_BYTES + 1
};

// Columns of the object list, in header order.
enum {
    COL_HANDLE = 0,
    COL_TYPE = 1,
    COL_PRIVATE = 2,
    COL_MODIFIABLE = 3,
    COL_LABEL = 4,
    COL_ID = 5,
    COL_EXTRACTABLE = 6,
    COL_KEY_LENGTH = 7
};

// One named curve: the DER encoding of its object identifier (tag, length,
// contents), zero-padded, then its key size in bits.
struct NamedCurveRow {
    unsigned char oid[CURVE_OID_FIELD_BYTES];
    unsigned int bits;
};

// The 31 curves, followed by a row whose first byte is 0 that ends the walk.
extern const NamedCurveRow namedCurveTable[NAMED_CURVE_COUNT + 1];

// The Type column for a class and, for keys, a key type (at most 19 characters).
const wchar_t *objectTypeName(CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType);

// The Type column text that marks a certificate row.
extern const wchar_t certificateTypeText[];

// Key size of the first table row whose first n bytes equal the first n bytes
// of params, or CURVE_NO_MATCH. n is the length the module returned and
// capacity the size of the buffer params points to; an unavailable length (all
// bits set), one longer than a row, or one longer than the buffer (a module
// that claims more bytes than it could have written) matches nothing.
long curveKeyBits(const unsigned char *params, CK_ULONG n, CK_ULONG capacity);

// Everything the listing reads for one object. The templates point into the
// buffers of the same record, so a record must not be copied after
// resetObjectRecord.
struct ObjectRecord {
    CK_OBJECT_CLASS objectClass;
    CK_KEY_TYPE keyType;
    CK_BBOOL isPrivate;
    CK_BBOOL modifiable;
    CK_BBOOL extractable;
    unsigned char label[OBJECT_LABEL_BYTES];
    unsigned char id[OBJECT_ID_BYTES];
    CK_ULONG modulusBits;
    unsigned char ecParams[OBJECT_EC_PARAM_BYTES];
    CK_ULONG valueLen;
    // Read groups: every object; certificates and public/private keys; the RSA
    // modulus size; the EC parameters; secret keys.
    CK_ATTRIBUTE common[4];
    CK_ATTRIBUTE keyGroup[3];
    CK_ATTRIBUTE modulusGroup[1];
    CK_ATTRIBUTE ecGroup[1];
    CK_ATTRIBUTE secretGroup[4];
};

// Zeroes the buffers and points every template entry at its buffer with the
// buffer's size as its length.
void resetObjectRecord(ObjectRecord *record);

// Bytes of the label to convert: the returned length, bounded by the buffer;
// 0 for an empty or unavailable label.
size_t labelByteCount(const ObjectRecord *record);

// Fallback when the label is no UTF-8: the label bytes through the C library's
// multibyte conversion; a byte that conversion rejects is widened as it is, so
// that a label never disappears. out holds OBJECT_LABEL_BYTES + 1 characters.
void labelFallbackText(const unsigned char *bytes, size_t count, wchar_t *out);

// The text of one column other than the label. A fixed text ("Yes", "No",
// "N/A", "") is returned as a wide constant; every other text is written to
// narrow (COLUMN_TEXT_CHARS bytes), null is returned and the caller widens it.
const wchar_t *objectColumnText(const ObjectRecord *record, CK_OBJECT_HANDLE handle, int column,
                                char *narrow);

#endif
