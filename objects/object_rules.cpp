#include "object_rules.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Rows hold the DER object identifiers of the named curves a token may report.
// prime256v1 appears twice; the first row wins, so the second never answers.
const NamedCurveRow namedCurveTable[NAMED_CURVE_COUNT + 1] = {
    {{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x01}, 192}, // prime192v1
    {{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x21}, 224},                   // secp224r1
    {{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}, 256}, // prime256v1
    {{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22}, 384},                   // secp384r1
    {{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23}, 521},                   // secp521r1
    {{0x06, 0x09, 0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x01}, 160}, // brainpoolP160r1
    {{0x06, 0x09, 0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x03}, 192}, // brainpoolP192r1
    {{0x06, 0x09, 0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x05}, 224}, // brainpoolP224r1
    {{0x06, 0x09, 0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x07}, 256}, // brainpoolP256r1
    {{0x06, 0x09, 0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x09}, 320}, // brainpoolP320r1
    {{0x06, 0x09, 0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x0B}, 384}, // brainpoolP384r1
    {{0x06, 0x09, 0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x0D}, 512}, // brainpoolP512r1
    {{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x06}, 112},                   // secp112r1
    {{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x07}, 112},                   // secp112r2
    {{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x1C}, 128},                   // secp128r1
    {{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x1D}, 128},                   // secp128r2
    {{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x08}, 160},                   // secp160r1
    {{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x1E}, 160},                   // secp160r2
    {{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x09}, 160},                   // secp160k1
    {{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x1F}, 192},                   // secp192k1
    {{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x20}, 224},                   // secp224k1
    {{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x0A}, 256},                   // secp256k1
    {{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x02}, 192}, // prime192v2
    {{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x03}, 192}, // prime192v3
    {{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x04}, 239}, // prime239v1
    {{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x05}, 239}, // prime239v2
    {{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x06}, 239}, // prime239v3
    {{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}, 256}, // prime256v1 again
    {{0x06, 0x05, 0x67, 0x2B, 0x01, 0x04, 0x08}, 112},                   // WTLS curve 8
    {{0x06, 0x05, 0x67, 0x2B, 0x01, 0x04, 0x09}, 160},                   // WTLS curve 9
    {{0x06, 0x05, 0x67, 0x2B, 0x01, 0x04, 0x0C}, 224},                   // WTLS curve 12
    {{0}, 0},
};

const wchar_t certificateTypeText[] = L"Digital certificate";

// A key type of ANY_KEY_TYPE matches every key type of its class; the first
// matching row wins, so the catch-all row of a class comes last.
static const CK_ULONG ANY_KEY_TYPE = (CK_ULONG)-1;

struct TypeNameRow {
    CK_OBJECT_CLASS objectClass;
    CK_KEY_TYPE keyType;
    const wchar_t *text;
};

static const TypeNameRow typeNameTable[] = {
    {CKO_DATA, ANY_KEY_TYPE, L"Data object"},
    {CKO_CERTIFICATE, ANY_KEY_TYPE, certificateTypeText},
    {CKO_PUBLIC_KEY, CKK_RSA, L"RSA Public key"},
    {CKO_PUBLIC_KEY, CKK_EC, L"EC Public key"},
    {CKO_PUBLIC_KEY, ANY_KEY_TYPE, L"Unknown Public key"},
    {CKO_PRIVATE_KEY, CKK_RSA, L"RSA private key"},
    {CKO_PRIVATE_KEY, CKK_EC, L"EC private key"},
    {CKO_PRIVATE_KEY, ANY_KEY_TYPE, L"Unknown private key"},
    {CKO_SECRET_KEY, CKK_GENERIC_SECRET, L"Generic Secret key"},
    {CKO_SECRET_KEY, CKK_DES, L"DES Secret key"},
    {CKO_SECRET_KEY, CKK_DES3, L"DES3 Secret key"},
    {CKO_SECRET_KEY, CKK_AES, L"AES Secret key"},
    {CKO_SECRET_KEY, ANY_KEY_TYPE, L"Unknown Secret key"},
};

const wchar_t *objectTypeName(CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType) {
    for (const TypeNameRow &row : typeNameTable) {
        if (row.objectClass == objectClass && (row.keyType == ANY_KEY_TYPE || row.keyType == keyType))
            return row.text;
    }
    return L"Unknown object type";
}

long curveKeyBits(const unsigned char *params, CK_ULONG n, CK_ULONG capacity) {
    // An unavailable value has no bytes to compare; a value longer than a row
    // cannot be any row's encoding; bytes beyond the buffer were never read.
    if (n == CK_UNAVAILABLE_INFORMATION || n > CURVE_OID_FIELD_BYTES || n > capacity)
        return CURVE_NO_MATCH;
    // The end row is the first whose leading byte is not a positive signed byte.
    for (const NamedCurveRow *row = namedCurveTable; (signed char)row->oid[0] > 0; ++row) {
        if (memcmp(row->oid, params, n) == 0)
            return (long)row->bits;
    }
    return CURVE_NO_MATCH;
}

static void pointAt(CK_ATTRIBUTE *entry, CK_ATTRIBUTE_TYPE type, void *buffer, CK_ULONG size) {
    entry->type = type;
    entry->pValue = buffer;
    entry->ulValueLen = size;
}

void resetObjectRecord(ObjectRecord *record) {
    memset(record, 0, sizeof *record);
    pointAt(&record->common[0], CKA_CLASS, &record->objectClass, sizeof record->objectClass);
    pointAt(&record->common[1], CKA_PRIVATE, &record->isPrivate, sizeof record->isPrivate);
    pointAt(&record->common[2], CKA_MODIFIABLE, &record->modifiable, sizeof record->modifiable);
    pointAt(&record->common[3], CKA_LABEL, record->label, sizeof record->label);
    pointAt(&record->keyGroup[0], CKA_ID, record->id, sizeof record->id);
    pointAt(&record->keyGroup[1], CKA_KEY_TYPE, &record->keyType, sizeof record->keyType);
    pointAt(&record->keyGroup[2], CKA_EXTRACTABLE, &record->extractable, sizeof record->extractable);
    pointAt(&record->modulusGroup[0], CKA_MODULUS_BITS, &record->modulusBits, sizeof record->modulusBits);
    pointAt(&record->ecGroup[0], CKA_EC_PARAMS, record->ecParams, sizeof record->ecParams);
    pointAt(&record->secretGroup[0], CKA_ID, record->id, sizeof record->id);
    pointAt(&record->secretGroup[1], CKA_KEY_TYPE, &record->keyType, sizeof record->keyType);
    pointAt(&record->secretGroup[2], CKA_EXTRACTABLE, &record->extractable, sizeof record->extractable);
    pointAt(&record->secretGroup[3], CKA_VALUE_LEN, &record->valueLen, sizeof record->valueLen);
}

// Returned length bounded by the buffer: a module that claims more than it
// could have written never makes us read past the buffer.
static size_t boundedLength(CK_ULONG length, size_t bufferSize) {
    if (length == CK_UNAVAILABLE_INFORMATION)
        return 0;
    return length < bufferSize ? (size_t)length : bufferSize;
}

size_t labelByteCount(const ObjectRecord *record) {
    return boundedLength(record->common[3].ulValueLen, sizeof record->label);
}

void labelFallbackText(const unsigned char *bytes, size_t count, wchar_t *out) {
    char narrow[OBJECT_LABEL_BYTES + 1];
    if (count > OBJECT_LABEL_BYTES)
        count = OBJECT_LABEL_BYTES;
    memcpy(narrow, bytes, count);
    narrow[count] = 0;
    size_t converted = mbstowcs(out, narrow, OBJECT_LABEL_BYTES);
    if (converted != (size_t)-1) {
        out[converted < (size_t)OBJECT_LABEL_BYTES ? converted : (size_t)OBJECT_LABEL_BYTES] = 0;
        return;
    }
    size_t n = 0;
    while (n < count && bytes[n] != 0) {
        out[n] = (wchar_t)bytes[n];
        ++n;
    }
    out[n] = 0;
}

static bool isKeyPairClass(CK_OBJECT_CLASS objectClass) {
    return objectClass == CKO_CERTIFICATE || objectClass == CKO_PUBLIC_KEY || objectClass == CKO_PRIVATE_KEY;
}

// The ID as upper-case hexadecimal, two digits a byte, no separators. The
// length that counts is the one the object's own read group returned.
static const wchar_t *idText(const ObjectRecord *record, char *narrow) {
    CK_ULONG length;
    if (isKeyPairClass(record->objectClass))
        length = record->keyGroup[0].ulValueLen;
    else if (record->objectClass == CKO_SECRET_KEY)
        length = record->secretGroup[0].ulValueLen;
    else
        return L"N/A"; // data objects, and classes whose ID is never read
    if (length == CK_UNAVAILABLE_INFORMATION)
        return L"";
    size_t count = boundedLength(length, sizeof record->id);
    if (count == 0)
        return L"";
    for (size_t i = 0; i < count; ++i)
        snprintf(narrow + 2 * i, 3, "%02X", (unsigned)record->id[i]);
    return nullptr;
}

static const wchar_t *decimalText(CK_ULONG value, char *narrow) {
    snprintf(narrow, COLUMN_TEXT_CHARS, "%lu", (unsigned long)value);
    return nullptr;
}

static const wchar_t *keyLengthText(const ObjectRecord *record, char *narrow) {
    CK_OBJECT_CLASS objectClass = record->objectClass;
    if (objectClass == CKO_SECRET_KEY)
        return decimalText(record->valueLen, narrow); // bytes, as the token reports it
    if (objectClass != CKO_PUBLIC_KEY && objectClass != CKO_PRIVATE_KEY)
        return L"N/A";
    if (record->keyType == CKK_RSA)
        return objectClass == CKO_PUBLIC_KEY ? decimalText(record->modulusBits, narrow) : L"N/A";
    if (record->keyType == CKK_EC) {
        long bits = curveKeyBits(record->ecParams, record->ecGroup[0].ulValueLen, sizeof record->ecParams);
        return bits == CURVE_NO_MATCH ? L"N/A" : decimalText((CK_ULONG)bits, narrow);
    }
    return L"N/A";
}

static const wchar_t *yesNo(CK_BBOOL flag) { return flag ? L"Yes" : L"No"; }

const wchar_t *objectColumnText(const ObjectRecord *record, CK_OBJECT_HANDLE handle, int column,
                                char *narrow) {
    narrow[0] = 0;
    switch (column) {
    case COL_HANDLE:
        return decimalText(handle, narrow);
    case COL_TYPE:
        return objectTypeName(record->objectClass, record->keyType);
    case COL_PRIVATE:
        return yesNo(record->isPrivate);
    case COL_MODIFIABLE:
        return yesNo(record->modifiable);
    case COL_ID:
        return idText(record, narrow);
    case COL_EXTRACTABLE:
        if (record->objectClass == CKO_CERTIFICATE || record->objectClass == CKO_PUBLIC_KEY)
            return L"N/A";
        return yesNo(record->extractable);
    case COL_KEY_LENGTH:
        return keyLengthText(record, narrow);
    default:
        return L"";
    }
}
