// The key blob's conversion, the two templates and the order of the two
// C_CreateObject calls.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "der_builder.h"
#include "rsa_key_objects.h"

// A PRIVATEKEYBLOB whose component bytes count up from a start value per
// component, so that a reversal is visible: component k's byte i is
// (k * 16 + i) & 0xFF, stored little-endian as the platform exports it.
static Der makeBlob(uint32_t bitlen, uint32_t exponent) {
    // n is the modulus length in whole bytes and h half of it, the length of the five CRT parts:
    // bitlen 1023 gives n = 128, h = 64, and bitlen 8 gives n = 1, h = 0.
    size_t n = (bitlen + 7) / 8, h = n / 2;
    // Twelve fixed header bytes ending in the RSA2 magic; bitlen follows at offset 12 and the
    // exponent at offset 16, so the first component starts at offset 20.
    Der blob = {0x07, 0x02, 0x00, 0x00, 0x00, 0xA4, 0x00, 0x00, 'R', 'S', 'A', '2'};
    for (int i = 0; i < 4; ++i)
        blob.push_back((unsigned char)(bitlen >> (8 * i)));
    for (int i = 0; i < 4; ++i)
        blob.push_back((unsigned char)(exponent >> (8 * i)));
    // Components in blob order: modulus, prime1, prime2, exponent1, exponent2, coefficient,
    // private exponent. The blob totals 20 + 2n + 5h bytes, 20 + 512 + 640 = 1172 for 2048 bits.
    size_t lengths[7] = {n, h, h, h, h, h, n};
    for (int k = 0; k < 7; ++k)
        for (size_t i = 0; i < lengths[k]; ++i)
            blob.push_back((unsigned char)((k * 16 + i) & 0xFF));
    return blob;
}

// The component as the token must get it: big-endian, full length.
static Der expectedComponent(int k, size_t length) {
    Der out;
    // Walks i from length down to 1, so the blob's last, most significant byte comes first: k = 1
    // with length 64 gives 79 first and 16 last.
    for (size_t i = length; i > 0; --i)
        out.push_back((unsigned char)((k * 16 + i - 1) & 0xFF));
    return out;
}

static Der bytesAt(const CK_ATTRIBUTE &a) {
    return Der((unsigned char *)a.pValue, (unsigned char *)a.pValue + a.ulValueLen);
}

TEST(RsaKeyBlob, ComponentsReversedAtFullLength) {
    // The public exponent is expected in its shortest big-endian form, with the 32-bit field's
    // leading zero bytes dropped: 65537 gives three bytes and 3 gives one. A 1023-bit key still
    // rounds up to a 128-byte modulus.
    struct Case {
        uint32_t bitlen, exponent;
        size_t n, h;
        Der exponentBytes;
    } cases[] = {
        {2048, 65537, 256, 128, {0x01, 0x00, 0x01}},
        {1024, 3, 128, 64, {0x03}},
        {1023, 0x01000001, 128, 64, {0x01, 0x00, 0x00, 0x01}},
    };
    for (const Case &c : cases) {
        Der blob = makeBlob(c.bitlen, c.exponent);
        if (c.bitlen == 2048)
            EXPECT_EQ(blob.size(), 1172u);
        RsaKeyParts parts;
        ASSERT_TRUE(convertRsaKeyBlob(blob.data(), blob.size(), &parts)) << c.bitlen;
        EXPECT_EQ(parts.n, c.n);
        EXPECT_EQ(parts.h, c.h);
        EXPECT_EQ(Der(parts.modulus, parts.modulus + c.n), expectedComponent(0, c.n));
        EXPECT_EQ(Der(parts.prime1, parts.prime1 + c.h), expectedComponent(1, c.h));
        EXPECT_EQ(Der(parts.prime2, parts.prime2 + c.h), expectedComponent(2, c.h));
        EXPECT_EQ(Der(parts.exponent1, parts.exponent1 + c.h), expectedComponent(3, c.h));
        EXPECT_EQ(Der(parts.exponent2, parts.exponent2 + c.h), expectedComponent(4, c.h));
        EXPECT_EQ(Der(parts.coefficient, parts.coefficient + c.h), expectedComponent(5, c.h));
        EXPECT_EQ(Der(parts.privateExponent, parts.privateExponent + c.n), expectedComponent(6, c.n));
        // The exponent's length comes from the converter, not from the case, so an extra or a
        // missing leading zero fails the comparison.
        EXPECT_EQ(Der(parts.publicExponent, parts.publicExponent + parts.publicExponentLength), c.exponentBytes);
    }
}

TEST(RsaKeyBlob, ZeroMostSignificantByteIsKept) {
    Der blob = makeBlob(1024, 65537);
    // Prime1 starts after the 20-byte header and the 128-byte modulus of a 1024-bit blob, and its
    // 64 bytes end at primeStart + 63.
    size_t primeStart = 20 + 128;
    blob[primeStart + 63] = 0x00; // little-endian: the last byte is the most significant
    RsaKeyParts parts;
    ASSERT_TRUE(convertRsaKeyBlob(blob.data(), blob.size(), &parts));
    // After reversal the zeroed byte leads prime1 and is not stripped, unlike the public
    // exponent's leading zeros.
    EXPECT_EQ(parts.prime1[0], 0x00);
    // prime1[63] is the blob's first prime byte, 1 * 16 + 0 = 16, so the component still spans all
    // 64 bytes.
    EXPECT_EQ(parts.prime1[63], 16) << "still 64 bytes long";
}

TEST(RsaKeyBlob, ShortOrZeroBitlenBlobsAreRefusedUntouched) {
    Der full = makeBlob(2048, 65537);
    // An 8-bit blob has n = 1 and h = 0; clearing byte 12, the low byte of bitlen, makes bitlen 0
    // because the other three bytes are already zero.
    Der zero = makeBlob(8, 3);
    zero[12] = 0; // bitlen 0
    Der huge = makeBlob(64, 3);
    // The data after the header is still sized for only 64 bits, so the declared length far
    // exceeds what follows.
    huge[12] = huge[13] = huge[14] = huge[15] = 0xFF; // bitlen 2^32 - 1
    struct Case {
        const char *name;
        Der blob;
    } cases[] = {
        {"one byte short", Der(full.begin(), full.end() - 1)},
        {"header only", Der(full.begin(), full.begin() + 20)},
        {"shorter than the header", Der(full.begin(), full.begin() + 12)},
        {"bitlen 0", zero},
        {"bitlen far beyond the blob", huge},
    };
    for (const Case &c : cases) {
        // Each case converts a copy, so comparing it afterwards with the original shows that a
        // refused blob was not written to.
        Der copy = c.blob;
        RsaKeyParts parts;
        EXPECT_FALSE(convertRsaKeyBlob(copy.data(), copy.size(), &parts)) << c.name;
        EXPECT_EQ(copy, c.blob) << c.name << ": left as it was";
    }
}

TEST(RsaKeyBlob, CompletenessAndModulusMatch) {
    Der blob = makeBlob(1024, 65537);
    EXPECT_TRUE(rsaKeyBlobComplete(blob.data(), blob.size()));
    EXPECT_FALSE(rsaKeyBlobComplete(blob.data(), blob.size() - 1));
    Der modulus = expectedComponent(0, 128);
    EXPECT_TRUE(rsaKeyBlobMatchesModulus(blob.data(), blob.size(), modulus.data(), modulus.size()));
    Der padded = concat({{0x00}, modulus});
    EXPECT_TRUE(rsaKeyBlobMatchesModulus(blob.data(), blob.size(), padded.data(), padded.size()))
        << "a DER INTEGER's leading zero does not matter";
    Der other = modulus;
    other[5] ^= 1;
    EXPECT_FALSE(rsaKeyBlobMatchesModulus(blob.data(), blob.size(), other.data(), other.size()));
    // The first 64 bytes of the modulus are refused: the right bytes at the wrong length do not
    // match.
    EXPECT_FALSE(rsaKeyBlobMatchesModulus(blob.data(), blob.size(), modulus.data(), 64));
    EXPECT_EQ(blob, makeBlob(1024, 65537)) << "the blob is only read";
}

// A PRIVATEKEYBLOB of the given parts, each little-endian at its length
// (modulus and private exponent n bytes, the others n / 2).
static Der blobOf(uint32_t bitlen, uint32_t exponent, const std::vector<Der> &bigEndianParts) {
    Der blob = {0x07, 0x02, 0x00, 0x00, 0x00, 0xA4, 0x00, 0x00, 'R', 'S', 'A', '2'};
    for (int i = 0; i < 4; ++i)
        blob.push_back((unsigned char)(bitlen >> (8 * i)));
    for (int i = 0; i < 4; ++i)
        blob.push_back((unsigned char)(exponent >> (8 * i)));
    // Each part is written reversed and unpadded, so callers must pass parts already at their blob
    // lengths: for bitlen 12 that is n = 2 and h = 1.
    for (const Der &part : bigEndianParts)
        blob.insert(blob.end(), part.rbegin(), part.rend());
    return blob;
}

// The textbook key p = 61, q = 53, e = 17: n = 3233, d = 2753, dP = 53,
// dQ = 49, qInv = 38; and the same key with one part changed, or with the
// parts after a short one left unwritten as Wine's PFX reader leaves them.
TEST(RsaKeyBlob, PartsThatDoNotMakeOneKeyAreFound) {
    // The modulus and private exponent take two bytes each and the five CRT parts one byte each,
    // which matches n = 2 and h = 1 for 12 bits.
    const std::vector<Der> whole = {{0x0C, 0xA1}, {61}, {53}, {53}, {49}, {38}, {0x0A, 0xC1}};
    Der blob = blobOf(12, 17, whole);
    EXPECT_TRUE(rsaKeyBlobHoldsTogether(blob.data(), blob.size()));
    EXPECT_EQ(blob, blobOf(12, 17, whole)) << "the blob is only read";
    struct Case {
        const char *name;
        size_t part;
        Der value;
    } cases[] = {
        {"the modulus", 0, {0x0C, 0xA3}},     {"the first prime", 1, {59}},
        {"the second prime", 2, {59}},        {"the first CRT exponent", 3, {52}},
        {"the second CRT exponent", 4, {48}}, {"the coefficient", 5, {39}},
        {"the private exponent", 6, {0x0A, 0xC2}}, {"the coefficient unwritten", 5, {0}},
        {"the private exponent unwritten", 6, {0, 0}},
    };
    // Each case changes one part but keeps its length, so the blob stays complete and only the
    // arithmetic between the parts can fail; a zero coefficient or private exponent stands for a
    // part left unwritten.
    for (const Case &c : cases) {
        std::vector<Der> parts = whole;
        parts[c.part] = c.value;
        Der changed = blobOf(12, 17, parts);
        EXPECT_FALSE(rsaKeyBlobHoldsTogether(changed.data(), changed.size())) << c.name;
    }
    Der otherExponent = blobOf(12, 7, whole);
    EXPECT_FALSE(rsaKeyBlobHoldsTogether(otherExponent.data(), otherExponent.size())) << "another public exponent";
    EXPECT_FALSE(rsaKeyBlobHoldsTogether(blob.data(), blob.size() - 1)) << "a blob short of its key";
}

static const Der kId = {0x11, 0x22}, kLabel = {'k', 'e', 'y'}, kSubject = {0x30, 0x00};

// With present false every pointer is null and every length 0, which makes the templates leave out
// ID, label and subject.
static KeyObjectNames names(bool present) {
    if (!present)
        return KeyObjectNames{nullptr, 0, nullptr, 0, nullptr, 0};
    return KeyObjectNames{kLabel.data(), kLabel.size(), kId.data(), kId.size(), kSubject.data(), kSubject.size()};
}

// True only for a one-byte value that is non-zero; any other length reads as false.
static bool boolValue(const CK_ATTRIBUTE &a) { return a.ulValueLen == 1 && *(CK_BBOOL *)a.pValue != 0; }
static CK_ULONG ulongValue(const CK_ATTRIBUTE &a) {
    CK_ULONG v = 0;
    EXPECT_EQ(a.ulValueLen, sizeof v);
    memcpy(&v, a.pValue, sizeof v);
    return v;
}

// The values of attributes 1 to 13, alike in both templates but for the
// class and CKA_PRIVATE: token, modifiable, the names, RSA, the three usage
// flags on, the modulus and the public exponent.
static void expectTemplateHead(const CK_ATTRIBUTE *t, CK_OBJECT_CLASS objectClass, bool isPrivate) {
    EXPECT_EQ(ulongValue(t[0]), objectClass);
    EXPECT_TRUE(boolValue(t[1]));
    EXPECT_EQ(boolValue(t[2]), isPrivate);
    EXPECT_TRUE(boolValue(t[3]));
    EXPECT_EQ(bytesAt(t[4]), kId);
    EXPECT_EQ(bytesAt(t[5]), kLabel);
    EXPECT_EQ(bytesAt(t[6]), kSubject);
    EXPECT_EQ(ulongValue(t[7]), CKK_RSA);
    for (int i = 8; i <= 10; ++i)
        EXPECT_TRUE(boolValue(t[i])) << "attribute " << i + 1;
    // The modulus check assumes a 2048-bit blob, as both template tests use, with component 0 at
    // 256 bytes.
    EXPECT_EQ(bytesAt(t[11]), expectedComponent(0, 256));
    EXPECT_EQ(bytesAt(t[12]), (Der{0x01, 0x00, 0x01}));
}

TEST(RsaKeyTemplates, PublicKeyAttributeByAttribute) {
    Der blob = makeBlob(2048, 65537);
    RsaKeyParts parts;
    ASSERT_TRUE(convertRsaKeyBlob(blob.data(), blob.size(), &parts));
    CK_ATTRIBUTE t[RSA_PUBLIC_TEMPLATE_MAX];
    ASSERT_EQ(buildRsaPublicTemplate(parts, names(true), t), 13u);
    CK_ATTRIBUTE_TYPE order[] = {CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_MODIFIABLE, CKA_ID, CKA_LABEL, CKA_SUBJECT,
                                 CKA_KEY_TYPE, CKA_ENCRYPT, CKA_VERIFY, CKA_WRAP, CKA_MODULUS, CKA_PUBLIC_EXPONENT};
    for (int i = 0; i < 13; ++i)
        EXPECT_EQ(t[i].type, order[i]) << "attribute " << i + 1;
    expectTemplateHead(t, CKO_PUBLIC_KEY, false);

    // Without names the count drops by three to 10, and none of ID, label or subject may remain
    // among those 10 entries.
    ASSERT_EQ(buildRsaPublicTemplate(parts, names(false), t), 10u);
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(t[i].type != CKA_ID && t[i].type != CKA_LABEL && t[i].type != CKA_SUBJECT) << i;
}

TEST(RsaKeyTemplates, PrivateKeyAttributeByAttribute) {
    Der blob = makeBlob(2048, 65537);
    RsaKeyParts parts;
    ASSERT_TRUE(convertRsaKeyBlob(blob.data(), blob.size(), &parts));
    CK_ATTRIBUTE t[RSA_PRIVATE_TEMPLATE_MAX];
    // false requests a key that is not extractable; with names given the template has 21
    // attributes.
    ASSERT_EQ(buildRsaPrivateTemplate(parts, names(true), false, t), 21u);
    CK_ATTRIBUTE_TYPE order[] = {CKA_CLASS,       CKA_TOKEN,        CKA_PRIVATE,         CKA_MODIFIABLE,
                                 CKA_ID,          CKA_LABEL,        CKA_SUBJECT,         CKA_KEY_TYPE,
                                 CKA_DECRYPT,     CKA_SIGN,         CKA_UNWRAP,          CKA_MODULUS,
                                 CKA_PUBLIC_EXPONENT, CKA_PRIME_1,  CKA_PRIME_2,         CKA_EXPONENT_1,
                                 CKA_EXPONENT_2,  CKA_PRIVATE_EXPONENT, CKA_COEFFICIENT, CKA_EXTRACTABLE,
                                 CKA_SENSITIVE};
    for (int i = 0; i < 21; ++i)
        EXPECT_EQ(t[i].type, order[i]) << "attribute " << i + 1;
    expectTemplateHead(t, CKO_PRIVATE_KEY, true);
    EXPECT_EQ(bytesAt(t[13]), expectedComponent(1, 128));
    EXPECT_EQ(bytesAt(t[14]), expectedComponent(2, 128));
    EXPECT_EQ(bytesAt(t[15]), expectedComponent(3, 128));
    EXPECT_EQ(bytesAt(t[16]), expectedComponent(4, 128));
    // The private exponent comes before the coefficient in the template, the reverse of their
    // order in the blob, so indexes 17 and 18 hold components 6 and 5.
    EXPECT_EQ(bytesAt(t[17]), expectedComponent(6, 256));
    EXPECT_EQ(bytesAt(t[18]), expectedComponent(5, 128));
    // Not extractable: the key is sensitive as well, so nobody reads it back.
    EXPECT_FALSE(boolValue(t[19]));
    EXPECT_TRUE(boolValue(t[20]));

    // Without names every later index shifts down by three: 21 becomes 18, and CKA_EXTRACTABLE
    // moves from index 19 to 16.
    ASSERT_EQ(buildRsaPrivateTemplate(parts, names(false), true, t), 18u);
    EXPECT_EQ(t[16].type, CKA_EXTRACTABLE);
    EXPECT_TRUE(boolValue(t[16]));
    EXPECT_EQ(t[17].type, CKA_SENSITIVE);
    EXPECT_FALSE(boolValue(t[17])) << "an extractable key is not sensitive";
}

// A function list whose C_CreateObject records the class of every template
// and answers from a script.
static std::vector<CK_OBJECT_CLASS> createdClasses;
static std::vector<CK_RV> createAnswers;

// Reads the class from the first attribute, so it relies on CKA_CLASS leading every template.
static CK_RV fakeCreateObject(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR templ, CK_ULONG, CK_OBJECT_HANDLE_PTR handle) {
    CK_OBJECT_CLASS cls;
    memcpy(&cls, templ[0].pValue, sizeof cls);
    createdClasses.push_back(cls);
    // Answers are used from the front; once the script runs out, every call returns CKR_OK.
    CK_RV rv = createAnswers.empty() ? CKR_OK : createAnswers.front();
    if (!createAnswers.empty())
        createAnswers.erase(createAnswers.begin());
    *handle = 100 + createdClasses.size();
    return rv;
}

TEST(CreateRsaKeyObjects, PublicThenPrivateAndStopsAtTheFirstFailure) {
    CK_FUNCTION_LIST list;
    // Every other function pointer is left null; only C_CreateObject is filled in.
    memset(&list, 0, sizeof list);
    list.C_CreateObject = fakeCreateObject;
    // code is 0 on success and otherwise 10 plus the refused call's CK_RV (CKR_DEVICE_MEMORY is
    // 0x31, CKR_GENERAL_ERROR is 5). created is the number of objects made.
    struct Case {
        const char *name;
        std::vector<CK_RV> answers;
        int code;
        std::vector<CK_OBJECT_CLASS> classes;
        int created;
    } cases[] = {
        {"both created", {}, 0, {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}, 2},
        {"public key refused: no private key attempted", {CKR_DEVICE_MEMORY}, 10 + 0x31, {CKO_PUBLIC_KEY}, 0},
        {"private key refused", {CKR_OK, CKR_GENERAL_ERROR}, 10 + 5, {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}, 1},
    };
    for (const Case &c : cases) {
        createdClasses.clear();
        createAnswers = c.answers;
        Der blob = makeBlob(1024, 65537);
        CK_OBJECT_HANDLE created[2] = {0, 0};
        int count = -1;
        EXPECT_EQ(createRsaKeyObjectsOn(&list, 1, blob.data(), blob.size(), false, names(true), created, &count), c.code)
            << c.name;
        EXPECT_EQ(createdClasses, c.classes) << c.name;
        EXPECT_EQ(count, c.created) << c.name;
        // Only a created public key has a handle to check, and it is 101 from the first fake call.
        if (count >= 1)
            EXPECT_EQ(created[0], 101u) << c.name;
    }
    createdClasses.clear();
    Der shortBlob = makeBlob(1024, 65537);
    // Without its last byte the blob is incomplete, so it must be refused before any
    // C_CreateObject call, with count set to 0.
    shortBlob.pop_back();
    CK_OBJECT_HANDLE created[2];
    int count = -1;
    EXPECT_EQ(createRsaKeyObjectsOn(&list, 1, shortBlob.data(), shortBlob.size(), false, names(true), created, &count),
              RSA_BLOB_REFUSED);
    EXPECT_TRUE(createdClasses.empty()) << "nothing created for a short blob";
    EXPECT_EQ(count, 0);
}
