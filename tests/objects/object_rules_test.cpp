// Type names, the named-curve table and the column texts of the object list.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "object_rules.h"

namespace {

// DER of a dotted object identifier, written here from the arcs so that the
// table's bytes are checked against an encoding made without them.
std::vector<unsigned char> derOid(const char *dotted) {
    // Parses the decimal arcs. strtoul stops at each dot, and the pointer skips the dot or stops
    // at the terminator.
    std::vector<unsigned long> arcs;
    for (const char *p = dotted; *p;) {
        char *end = nullptr;
        arcs.push_back(strtoul(p, &end, 10));
        p = (*end == '.') ? end + 1 : end;
    }
    std::vector<unsigned char> content;
    for (size_t i = 1; i < arcs.size(); ++i) {
        // The first two arcs share one subidentifier, arcs[0] * 40 + arcs[1], which is why the
        // loop starts at 1. For "1.2", that is 42, or 0x2A.
        unsigned long arc = (i == 1) ? arcs[0] * 40 + arcs[1] : arcs[i];
        // Base-128 groups, least significant first. Eight groups cover 56 bits.
        unsigned char groups[8];
        int n = 0;
        do {
            groups[n++] = (unsigned char)(arc & 0x7F);
            arc >>= 7;
        } while (arc != 0);
        // Emitted most significant first, with the high bit set on every group but the last. For
        // example, 840 = 6 * 128 + 72 gives 0x86 0x48.
        while (n > 0) {
            --n;
            content.push_back((unsigned char)(groups[n] | (n > 0 ? 0x80 : 0)));
        }
    }
    // Tag 0x06 followed by a one-byte length, so only contents shorter than 128 bytes are encoded
    // correctly.
    std::vector<unsigned char> der = {0x06, (unsigned char)content.size()};
    der.insert(der.end(), content.begin(), content.end());
    return der;
}

struct CurveCase {
    const char *oid;
    unsigned int bits;
};

// Must match namedCurveTable row by row. "1.2.840.10045.3.1.7" appears at rows 2 and 27, both with
// 256 bits, so either match gives the same length.
const CurveCase curveCases[NAMED_CURVE_COUNT] = {
    {"1.2.840.10045.3.1.1", 192}, {"1.3.132.0.33", 224},          {"1.2.840.10045.3.1.7", 256},
    {"1.3.132.0.34", 384},        {"1.3.132.0.35", 521},          {"1.3.36.3.3.2.8.1.1.1", 160},
    {"1.3.36.3.3.2.8.1.1.3", 192}, {"1.3.36.3.3.2.8.1.1.5", 224}, {"1.3.36.3.3.2.8.1.1.7", 256},
    {"1.3.36.3.3.2.8.1.1.9", 320}, {"1.3.36.3.3.2.8.1.1.11", 384}, {"1.3.36.3.3.2.8.1.1.13", 512},
    {"1.3.132.0.6", 112},         {"1.3.132.0.7", 112},           {"1.3.132.0.28", 128},
    {"1.3.132.0.29", 128},        {"1.3.132.0.8", 160},           {"1.3.132.0.30", 160},
    {"1.3.132.0.9", 160},         {"1.3.132.0.31", 192},          {"1.3.132.0.32", 224},
    {"1.3.132.0.10", 256},        {"1.2.840.10045.3.1.2", 192},   {"1.2.840.10045.3.1.3", 192},
    {"1.2.840.10045.3.1.4", 239}, {"1.2.840.10045.3.1.5", 239},   {"1.2.840.10045.3.1.6", 239},
    {"1.2.840.10045.3.1.7", 256}, {"2.23.43.1.4.8", 112},         {"2.23.43.1.4.9", 160},
    {"2.23.43.1.4.12", 224},
};

// Checks the encoder itself against two fixed encodings before it is used to check the table.
TEST(DerOidEncoder, MatchesTheKnownEncodings) {
    EXPECT_EQ(derOid("1.2.840.10045.3.1.7"),
              (std::vector<unsigned char>{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}));
    EXPECT_EQ(derOid("1.3.132.0.33"), (std::vector<unsigned char>{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x21}));
}

TEST(NamedCurveTable, EveryRowHoldsItsPaddedOidAndBits) {
    for (int i = 0; i < NAMED_CURVE_COUNT; ++i) {
        SCOPED_TRACE(curveCases[i].oid);
        std::vector<unsigned char> der = derOid(curveCases[i].oid);
        // Each table row holds the DER followed by zeros up to CURVE_OID_FIELD_BYTES, so the
        // expected field is built the same way.
        std::vector<unsigned char> field(CURVE_OID_FIELD_BYTES, 0);
        memcpy(field.data(), der.data(), der.size());
        EXPECT_EQ(std::vector<unsigned char>(namedCurveTable[i].oid, namedCurveTable[i].oid + CURVE_OID_FIELD_BYTES),
                  field)
            << "row " << i;
        EXPECT_EQ(namedCurveTable[i].bits, curveCases[i].bits) << "row " << i;
    }
    // The row after the last curve has a first byte of 0 and ends the table.
    EXPECT_EQ(namedCurveTable[NAMED_CURVE_COUNT].oid[0], 0);
}

TEST(CurveKeyBits, EveryCurveOidGivesItsBits) {
    for (const CurveCase &c : curveCases) {
        std::vector<unsigned char> der = derOid(c.oid);
        // The parameters sit in a zeroed buffer the size of the listing's, with only the DER's
        // length given as returned.
        unsigned char params[OBJECT_EC_PARAM_BYTES] = {};
        memcpy(params, der.data(), der.size());
        EXPECT_EQ(curveKeyBits(params, der.size(), sizeof params), (long)c.bits) << c.oid;
    }
}

struct PrefixCase {
    const char *name;
    std::vector<unsigned char> params;
    CK_ULONG length;
    long bits;
};

// curveKeyBits compares only the first `length` bytes with each row, and the first row that
// matches wins. So a zero length matches row 0, and "06 08" matches the first 8-byte OID. A length
// of 20 over the padded P-256 still matches, because the table rows are zero-padded too. No row
// begins with 0x00 or with 0x30. An unavailable length, or one longer than a row, matches nothing.
TEST(CurveKeyBits, ComparesOnlyTheReturnedLength) {
    const std::vector<unsigned char> p256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    std::vector<unsigned char> p256Padded = p256;
    p256Padded.resize(OBJECT_EC_PARAM_BYTES, 0);
    const PrefixCase cases[] = {
        {"zero length matches the first row", {0xFF}, 0, 192},
        {"two bytes of an X9.62 OID match prime192v1", {0x06, 0x08}, 2, 192},
        {"two bytes of a SEC OID match secp224r1", {0x06, 0x05}, 2, 224},
        {"a brainpool header matches brainpoolP160r1", {0x06, 0x09}, 2, 160},
        {"a WTLS prefix matches curve 8", {0x06, 0x05, 0x67}, 3, 112},
        {"P-256 without its last byte matches prime192v1", p256, 9, 192},
        {"P-256 in full", p256, 10, 256},
        {"trailing zero bytes still match the padding", p256Padded, 20, 256},
        {"bytes after the length are ignored", {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23, 0x99}, 7, 521},
        {"an unknown SEC curve", {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x63}, 7, CURVE_NO_MATCH},
        {"explicit parameters", {0x30, 0x81, 0xF7, 0x02, 0x01, 0x01}, 6, CURVE_NO_MATCH},
        {"the zeroed buffer of unread parameters", std::vector<unsigned char>(20, 0), 20, CURVE_NO_MATCH},
        {"an unavailable value", std::vector<unsigned char>(20, 0), CK_UNAVAILABLE_INFORMATION, CURVE_NO_MATCH},
        {"longer than any row", std::vector<unsigned char>(40, 0x06), 33, CURVE_NO_MATCH},
    };
    for (const PrefixCase &c : cases)
        EXPECT_EQ(curveKeyBits(c.params.data(), c.length, c.params.size()), c.bits) << c.name;
}

// A module that answers CKR_OK with more bytes than the listing's buffer holds
// has written past it or lies about the length: nothing beyond the buffer is
// compared (under AddressSanitizer a read past the heap buffer would fail).
TEST(CurveKeyBits, LengthBeyondTheBufferMatchesNothing) {
    // Every claimed length from one past the buffer up to the table field size would match the
    // padded P-256 row if the bytes were read. The result must still be CURVE_NO_MATCH.
    const unsigned char p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    for (CK_ULONG claimed = OBJECT_EC_PARAM_BYTES + 1; claimed <= CURVE_OID_FIELD_BYTES; ++claimed) {
        std::vector<unsigned char> buffer(OBJECT_EC_PARAM_BYTES, 0);
        memcpy(buffer.data(), p256, sizeof p256);
        EXPECT_EQ(curveKeyBits(buffer.data(), claimed, buffer.size()), CURVE_NO_MATCH) << claimed;
    }
}

struct TypeCase {
    CK_OBJECT_CLASS objectClass;
    CK_KEY_TYPE keyType;
    const wchar_t *text;
};

// Data objects and certificates ignore the key type. Keys get an "Unknown" name for their class
// when the key type has no entry.
TEST(ObjectTypeName, EveryRowOfTheTable) {
    const TypeCase cases[] = {
        {CKO_DATA, 0, L"Data object"},
        {CKO_DATA, CKK_AES, L"Data object"},
        {CKO_CERTIFICATE, 0, L"Digital certificate"},
        {CKO_CERTIFICATE, CKK_EC, L"Digital certificate"},
        {CKO_PUBLIC_KEY, CKK_RSA, L"RSA Public key"},
        {CKO_PUBLIC_KEY, CKK_EC, L"EC Public key"},
        {CKO_PUBLIC_KEY, CKK_DSA, L"Unknown Public key"},
        {CKO_PUBLIC_KEY, CKK_AES, L"Unknown Public key"},
        {CKO_PRIVATE_KEY, CKK_RSA, L"RSA private key"},
        {CKO_PRIVATE_KEY, CKK_EC, L"EC private key"},
        {CKO_PRIVATE_KEY, CKK_DH, L"Unknown private key"},
        {CKO_SECRET_KEY, CKK_GENERIC_SECRET, L"Generic Secret key"},
        {CKO_SECRET_KEY, CKK_DES, L"DES Secret key"},
        {CKO_SECRET_KEY, CKK_DES3, L"DES3 Secret key"},
        {CKO_SECRET_KEY, CKK_AES, L"AES Secret key"},
        {CKO_SECRET_KEY, CKK_DES2, L"Unknown Secret key"},
        {CKO_SECRET_KEY, CKK_RSA, L"Unknown Secret key"},
        {CKO_HW_FEATURE, 0, L"Unknown object type"},
        {CKO_DOMAIN_PARAMETERS, CKK_EC, L"Unknown object type"},
        {CKO_VENDOR_DEFINED, 0, L"Unknown object type"},
    };
    for (const TypeCase &c : cases)
        EXPECT_EQ(std::wstring(objectTypeName(c.objectClass, c.keyType)), c.text)
            << "class " << c.objectClass << " key type " << c.keyType;
    EXPECT_EQ(std::wstring(certificateTypeText), L"Digital certificate");
}

// A record as the module would leave it: what was read, with the lengths it
// returned. Unread groups keep their reset state.
struct RecordFixture : ::testing::Test {
    ObjectRecord record;
    // Every test starts from the reset record, with its templates pointing at its own buffers.
    void SetUp() override { resetObjectRecord(&record); }

    void common(CK_OBJECT_CLASS objectClass, bool isPrivate, bool modifiable) {
        record.objectClass = objectClass;
        record.isPrivate = isPrivate;
        record.modifiable = modifiable;
    }
    void keyGroup(CK_KEY_TYPE keyType, const std::vector<unsigned char> &id, bool extractable) {
        record.keyType = keyType;
        // The ID bytes are copied in, and keyGroup[0].ulValueLen stands for the length the module
        // returned for CKA_ID.
        if (!id.empty())
            memcpy(record.id, id.data(), id.size());
        record.keyGroup[0].ulValueLen = id.size();
        record.extractable = extractable;
    }
    std::wstring text(int column, CK_OBJECT_HANDLE handle = 7) {
        char narrow[COLUMN_TEXT_CHARS];
        // Prefilled with 'x' so that only what objectColumnText writes becomes the narrow text. A
        // non-null return is fixed text, and the buffer is not used then.
        memset(narrow, 'x', sizeof narrow);
        const wchar_t *fixed = objectColumnText(&record, handle, column, narrow);
        if (fixed != nullptr)
            return fixed;
        return std::wstring(narrow, narrow + strlen(narrow));
    }
    std::vector<std::wstring> row(CK_OBJECT_HANDLE handle) {
        std::vector<std::wstring> texts;
        // The columns in the order that Row literals list them.
        for (int column : {COL_HANDLE, COL_TYPE, COL_PRIVATE, COL_MODIFIABLE, COL_ID, COL_EXTRACTABLE,
                           COL_KEY_LENGTH})
            texts.push_back(text(column, handle));
        return texts;
    }
};

using Row = std::vector<std::wstring>;

TEST_F(RecordFixture, RsaPublicKeyShowsItsModulusBits) {
    common(CKO_PUBLIC_KEY, false, true);
    keyGroup(CKK_RSA, {0x01, 0xAB}, true);
    record.modulusBits = 2048;
    // The largest 32-bit value shows in full. A public key has no extractable flag, so that column
    // reads N/A.
    EXPECT_EQ(row(4294967295UL), (Row{L"4294967295", L"RSA Public key", L"No", L"Yes", L"01AB", L"N/A", L"2048"}));
}

TEST_F(RecordFixture, RsaPrivateKeyHasNoLengthText) {
    common(CKO_PRIVATE_KEY, true, false);
    keyGroup(CKK_RSA, {0x00}, false);
    // modulusBits is set, but a private RSA key still shows N/A as its length.
    record.modulusBits = 2048;
    EXPECT_EQ(row(12), (Row{L"12", L"RSA private key", L"Yes", L"No", L"00", L"No", L"N/A"}));
}

TEST_F(RecordFixture, EcKeysTakeTheirLengthFromTheCurve) {
    common(CKO_PRIVATE_KEY, true, true);
    keyGroup(CKK_EC, {0xC0, 0xFF, 0xEE}, true);
    const unsigned char p521[] = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23};
    memcpy(record.ecParams, p521, sizeof p521);
    record.ecGroup[0].ulValueLen = sizeof p521;
    // The length comes from ecParams through the curve table: the SEC OID here is the 521-bit row.
    EXPECT_EQ(row(3), (Row{L"3", L"EC private key", L"Yes", L"Yes", L"C0FFEE", L"Yes", L"521"}));

    record.objectClass = CKO_PUBLIC_KEY;
    EXPECT_EQ(text(COL_KEY_LENGTH), L"521");
    EXPECT_EQ(text(COL_EXTRACTABLE), L"N/A");
}

TEST_F(RecordFixture, EcKeyWithoutAKnownCurveShowsNA) {
    common(CKO_PUBLIC_KEY, false, false);
    keyGroup(CKK_EC, {0x01}, false);
    const unsigned char unknown[] = {0x06, 0x03, 0x2B, 0x65, 0x70}; // Ed25519 is no named curve here
    memcpy(record.ecParams, unknown, sizeof unknown);
    record.ecGroup[0].ulValueLen = sizeof unknown;
    EXPECT_EQ(text(COL_KEY_LENGTH), L"N/A");

    // ID unavailable: the parameters are never read and the buffer stays zeroed.
    resetObjectRecord(&record);
    common(CKO_PUBLIC_KEY, false, false);
    record.keyType = CKK_EC;
    // With the ID unavailable, ecGroup keeps its reset length of 20 over a zeroed buffer. No table
    // row starts with 0x00, so the length is N/A.
    record.keyGroup[0].ulValueLen = CK_UNAVAILABLE_INFORMATION;
    EXPECT_EQ(text(COL_KEY_LENGTH), L"N/A");
    EXPECT_EQ(text(COL_ID), L"");
}

TEST_F(RecordFixture, OtherPublicAndPrivateKeyTypesShowNA) {
    common(CKO_PUBLIC_KEY, false, false);
    keyGroup(CKK_DSA, {0x01}, false);
    record.modulusBits = 1024;
    EXPECT_EQ(text(COL_TYPE), L"Unknown Public key");
    EXPECT_EQ(text(COL_KEY_LENGTH), L"N/A");
}

// A secret key takes its ID length from secretGroup[0]. keyGroup[0] keeps its reset length of 100
// and would give 200 digits if it were used.
TEST_F(RecordFixture, SecretKeyShowsValueLengthInBytesAndItsOwnIdLength) {
    common(CKO_SECRET_KEY, true, true);
    record.keyType = CKK_AES;
    record.extractable = CK_FALSE;
    record.valueLen = 32;
    record.id[0] = 0x5A;
    record.secretGroup[0].ulValueLen = 1;
    // The key-pair group was not read for a secret key; its length must not count.
    EXPECT_EQ(row(9), (Row{L"9", L"AES Secret key", L"Yes", L"Yes", L"5A", L"No", L"32"}));
    record.secretGroup[0].ulValueLen = CK_UNAVAILABLE_INFORMATION;
    EXPECT_EQ(text(COL_ID), L"");
    // An unnamed secret key type still takes its length from valueLen, so 0 shows as "0".
    record.keyType = CKK_DES2;
    record.valueLen = 0;
    EXPECT_EQ(text(COL_TYPE), L"Unknown Secret key");
    EXPECT_EQ(text(COL_KEY_LENGTH), L"0");
}

TEST_F(RecordFixture, CertificateShowsNAForExtractableAndKeyLength) {
    common(CKO_CERTIFICATE, false, true);
    keyGroup(0, {0x01, 0x02}, true);
    // Certificates show N/A for the length whatever the modulus group holds.
    record.modulusGroup[0].ulValueLen = CK_UNAVAILABLE_INFORMATION;
    EXPECT_EQ(row(1), (Row{L"1", L"Digital certificate", L"No", L"Yes", L"0102", L"N/A", L"N/A"}));
}

TEST_F(RecordFixture, DataObjectShowsNAAndNotExtractable) {
    common(CKO_DATA, true, false);
    // Whatever is in the buffers, a data object never shows an ID.
    record.id[0] = 0x11;
    record.keyGroup[0].ulValueLen = 1;
    EXPECT_EQ(row(0), (Row{L"0", L"Data object", L"Yes", L"No", L"N/A", L"No", L"N/A"}));
}

TEST_F(RecordFixture, UnknownClassShowsNAForIdAndKeyLength) {
    common(CKO_HW_FEATURE, false, false);
    EXPECT_EQ(row(5), (Row{L"5", L"Unknown object type", L"No", L"No", L"N/A", L"No", L"N/A"}));
}

// The ID shows as two uppercase hex digits per byte.
TEST_F(RecordFixture, IdTextLengths) {
    common(CKO_PUBLIC_KEY, false, false);
    keyGroup(CKK_RSA, {}, false);
    EXPECT_EQ(text(COL_ID), L"") << "empty ID";

    std::vector<unsigned char> full(OBJECT_ID_BYTES);
    std::wstring expected;
    const wchar_t *digits = L"0123456789ABCDEF";
    for (size_t i = 0; i < full.size(); ++i) {
        // Filler values, truncated to a byte, so the bytes differ from one another.
        full[i] = (unsigned char)(i * 37 + 11);
        expected += digits[full[i] >> 4];
        expected += digits[full[i] & 15];
    }
    keyGroup(CKK_RSA, full, false);
    EXPECT_EQ(text(COL_ID), expected);
    EXPECT_EQ(expected.size(), 200u);

    // A module claiming more than the buffer holds still gives 200 digits.
    record.keyGroup[0].ulValueLen = 150;
    EXPECT_EQ(text(COL_ID), expected);
}

TEST(LabelBytes, ReturnedLengthBoundedAndUnavailableEmpty) {
    ObjectRecord record;
    resetObjectRecord(&record);
    struct {
        CK_ULONG returned;
        size_t count;
    } cases[] = {{0, 0}, {CK_UNAVAILABLE_INFORMATION, 0}, {1, 1}, {100, 100}, {101, 100}};
    for (auto &c : cases) {
        // common[3] is the CKA_LABEL entry.
        record.common[3].ulValueLen = c.returned;
        EXPECT_EQ(labelByteCount(&record), c.count) << c.returned;
    }
}

TEST(LabelBytes, FallbackWidensTheBytes) {
    // One more than the label bytes, for the terminator.
    wchar_t out[OBJECT_LABEL_BYTES + 1];
    const unsigned char ascii[] = {'K', 'e', 'y', ' ', '1'};
    labelFallbackText(ascii, sizeof ascii, out);
    EXPECT_EQ(std::wstring(out), L"Key 1");

    // Not UTF-8, and the "C" locale may refuse the high bytes too: they still show.
    const unsigned char latin[] = {'c', 0xE9, 'l', 0xFF};
    // Each byte widens to the code point of the same value, so 0xE9 becomes U+00E9. No locale
    // conversion is involved.
    labelFallbackText(latin, sizeof latin, out);
    EXPECT_EQ(std::wstring(out), L"c\u00E9l\u00FF");

    std::vector<unsigned char> full(OBJECT_LABEL_BYTES, 'z');
    labelFallbackText(full.data(), full.size(), out);
    EXPECT_EQ(std::wstring(out), std::wstring(OBJECT_LABEL_BYTES, L'z'));
}

TEST(ResetObjectRecord, TemplatesPointAtTheirBuffersWithFullSizes) {
    ObjectRecord record;
    // Filled with 0xA5 first, so any field the reset leaves alone would show that value.
    memset(&record, 0xA5, sizeof record);
    resetObjectRecord(&record);
    EXPECT_EQ(record.objectClass, 0u);
    EXPECT_EQ(record.keyType, 0u);
    EXPECT_EQ(record.isPrivate, 0);
    EXPECT_EQ(record.label[99], 0);
    EXPECT_EQ(record.ecParams[19], 0);
    struct {
        const CK_ATTRIBUTE *entry;
        CK_ATTRIBUTE_TYPE type;
        const void *buffer;
        CK_ULONG size;
    } cases[] = {
        {&record.common[0], CKA_CLASS, &record.objectClass, sizeof(CK_ULONG)},
        {&record.common[1], CKA_PRIVATE, &record.isPrivate, 1},
        {&record.common[2], CKA_MODIFIABLE, &record.modifiable, 1},
        {&record.common[3], CKA_LABEL, record.label, 100},
        {&record.keyGroup[0], CKA_ID, record.id, 100},
        {&record.keyGroup[1], CKA_KEY_TYPE, &record.keyType, sizeof(CK_ULONG)},
        {&record.keyGroup[2], CKA_EXTRACTABLE, &record.extractable, 1},
        {&record.modulusGroup[0], CKA_MODULUS_BITS, &record.modulusBits, sizeof(CK_ULONG)},
        {&record.ecGroup[0], CKA_EC_PARAMS, record.ecParams, 20},
        {&record.secretGroup[0], CKA_ID, record.id, 100},
        {&record.secretGroup[1], CKA_KEY_TYPE, &record.keyType, sizeof(CK_ULONG)},
        {&record.secretGroup[2], CKA_EXTRACTABLE, &record.extractable, 1},
        {&record.secretGroup[3], CKA_VALUE_LEN, &record.valueLen, sizeof(CK_ULONG)},
    };
    // Each template entry points at its field with the field's full size. The secret group shares
    // the id, keyType and extractable buffers with the key-pair group.
    for (auto &c : cases) {
        EXPECT_EQ(c.entry->type, c.type);
        EXPECT_EQ(c.entry->pValue, c.buffer) << "attribute " << c.type;
        EXPECT_EQ(c.entry->ulValueLen, c.size) << "attribute " << c.type;
    }
}

} // namespace
