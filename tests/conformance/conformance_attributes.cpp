// C_GetAttributeValue: lengths, short buffers, missing and sensitive
// attributes, and the attributes the token derives.
#include <cstring>

#include "conformance.h"

class Attributes : public P11Test {};

TEST_F(Attributes, LengthsShortBuffersAndMissingAttributes) {
    CK_SESSION_HANDLE session = openSession(true);
    CK_OBJECT_HANDLE object = createDataOk(session, "abc", false, false, "hello");

    // A null pValue with a nonzero ulValueLen is a length query: the 77 must be overwritten with
    // 3, the byte length of "abc".
    CK_ATTRIBUTE one = {CKA_LABEL, nullptr, 77};
    ASSERT_RV(CKR_OK, p11_->C_GetAttributeValue(session, object, &one, 1));
    EXPECT_EQ(3u, one.ulValueLen);

    char small[2] = {'#', '#'};
    // Two bytes for a three-byte label: the call fails and the length becomes
    // CK_UNAVAILABLE_INFORMATION rather than the needed 3.
    one = {CKA_LABEL, small, 2};
    EXPECT_RV(CKR_BUFFER_TOO_SMALL, p11_->C_GetAttributeValue(session, object, &one, 1));
    EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, one.ulValueLen);

    char exact[3];
    // Exactly three bytes is enough, since token text attributes carry no terminating NUL.
    one = {CKA_LABEL, exact, 3};
    ASSERT_RV(CKR_OK, p11_->C_GetAttributeValue(session, object, &one, 1));
    EXPECT_EQ(3u, one.ulValueLen);
    EXPECT_EQ("abc", std::string(exact, 3));

    // A missing attribute among others: the others are still filled.
    char label[64], modulus[64], value[64];
    // Seeded with a value no class has, so that the check below shows the class was actually
    // written.
    CK_OBJECT_CLASS cls = 0xEEEE;
    // A data object has no CKA_MODULUS, so that entry alone is marked unavailable; the label,
    // value and class are still copied, and the second CKA_VALUE, with a null pointer, only
    // receives the length 5.
    CK_ATTRIBUTE mixed[] = {
        {CKA_LABEL, label, sizeof(label)},
        {CKA_MODULUS, modulus, sizeof(modulus)},
        {CKA_VALUE, value, sizeof(value)},
        {CKA_CLASS, &cls, sizeof(cls)},
        {CKA_VALUE, nullptr, 0},
    };
    EXPECT_RV(CKR_ATTRIBUTE_TYPE_INVALID, p11_->C_GetAttributeValue(session, object, mixed, 5));
    EXPECT_EQ(3u, mixed[0].ulValueLen);
    EXPECT_EQ("abc", std::string(label, 3));
    EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, mixed[1].ulValueLen);
    EXPECT_EQ(5u, mixed[2].ulValueLen);
    EXPECT_EQ("hello", std::string(value, 5));
    EXPECT_EQ(sizeof(CK_ULONG), mixed[3].ulValueLen);
    EXPECT_EQ(CKO_DATA, cls);
    EXPECT_EQ(5u, mixed[4].ulValueLen);

    // A short buffer among others.
    CK_ATTRIBUTE shortOne[] = {
        {CKA_LABEL, label, sizeof(label)},
        {CKA_VALUE, value, 4},
        {CKA_LABEL, nullptr, 0},
    };
    // "hello" needs 5 bytes but only 4 are given: that entry is marked unavailable, while the
    // first label is copied and the null-pointer label entry still gets its length 3.
    EXPECT_RV(CKR_BUFFER_TOO_SMALL, p11_->C_GetAttributeValue(session, object, shortOne, 3));
    EXPECT_EQ(3u, shortOne[0].ulValueLen);
    EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, shortOne[1].ulValueLen);
    EXPECT_EQ(3u, shortOne[2].ulValueLen);

    // Both errors at once: either code, both entries unavailable.
    CK_ATTRIBUTE both[] = {{CKA_MODULUS, modulus, 64}, {CKA_VALUE, value, 1}, {CKA_LABEL, label, 64}};
    // CKA_MODULUS is missing and CKA_VALUE gets 1 byte for 5, so two different errors happen in
    // one call; the trailing label is still answered.
    CK_RV rv = p11_->C_GetAttributeValue(session, object, both, 3);
    EXPECT_TRUE(rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_BUFFER_TOO_SMALL) << rvName(rv);
    EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, both[0].ulValueLen);
    EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, both[1].ulValueLen);
    EXPECT_EQ(3u, both[2].ulValueLen);
    // Our token reports the value that did not fit ahead of the missing one, as
    // the hardware does: a lister that accepts a missing attribute still sees
    // an oversized label or ID.
    if (isOurs()) EXPECT_RV(CKR_BUFFER_TOO_SMALL, rv);

    // A null template with a count of 1 must be rejected before any object lookup.
    EXPECT_RV(CKR_ARGUMENTS_BAD, p11_->C_GetAttributeValue(session, object, nullptr, 1));
    one = {CKA_LABEL, nullptr, 0};
    // The test expects no object to have a handle 1000 above the one just created.
    EXPECT_RV(CKR_OBJECT_HANDLE_INVALID, p11_->C_GetAttributeValue(session, object + 1000, &one, 1));
    ASSERT_RV(CKR_OK, p11_->C_DestroyObject(session, object));
    // After C_DestroyObject the same handle must be refused, not answered from a stale entry.
    EXPECT_RV(CKR_OBJECT_HANDLE_INVALID, p11_->C_GetAttributeValue(session, object, &one, 1));
}

TEST_F(Attributes, EmptyValueHasLengthZero) {
    CK_SESSION_HANDLE session = openSession(true);
    // An empty label is stored as a zero-length value, so the length query below replaces 77 with
    // 0.
    CK_OBJECT_HANDLE object = createDataOk(session, "", false, false, "v");
    CK_ATTRIBUTE entry = {CKA_LABEL, nullptr, 77};
    ASSERT_RV(CKR_OK, p11_->C_GetAttributeValue(session, object, &entry, 1));
    EXPECT_EQ(0u, entry.ulValueLen);
}

// ---------------------------------------------------------------------------
// Sensitive attributes: a table of key, flags and attribute.

namespace {

// One table row: the sample key to create, the CKA_SENSITIVE and CKA_EXTRACTABLE values put into
// its template, the attribute read back, and whether that read must succeed.
struct SensitiveCase {
    const char* name;
    SampleKind kind;
    bool sensitive;
    bool extractable;
    CK_ATTRIBUTE_TYPE attribute;
    bool readable;
};
// Used by googletest when it prints a parameter, so failures show the row name instead of raw
// struct bytes.
void PrintTo(const SensitiveCase& c, std::ostream* os) { *os << c.name; }

// Keys that are sensitive, or not extractable, must hide their secret parts, while the modulus,
// public exponent and EC parameters stay readable; a key with neither flag returns everything.
const SensitiveCase kSensitiveCases[] = {
    {"RsaSensitive_PrivateExponent", SAMPLE_RSA_PRIVATE, true, true, CKA_PRIVATE_EXPONENT, false},
    {"RsaSensitive_Prime1", SAMPLE_RSA_PRIVATE, true, true, CKA_PRIME_1, false},
    {"RsaSensitive_Prime2", SAMPLE_RSA_PRIVATE, true, true, CKA_PRIME_2, false},
    {"RsaSensitive_Exponent1", SAMPLE_RSA_PRIVATE, true, true, CKA_EXPONENT_1, false},
    {"RsaSensitive_Exponent2", SAMPLE_RSA_PRIVATE, true, true, CKA_EXPONENT_2, false},
    {"RsaSensitive_Coefficient", SAMPLE_RSA_PRIVATE, true, true, CKA_COEFFICIENT, false},
    {"RsaSensitive_ModulusReadable", SAMPLE_RSA_PRIVATE, true, true, CKA_MODULUS, true},
    {"RsaSensitive_PublicExponentReadable", SAMPLE_RSA_PRIVATE, true, true, CKA_PUBLIC_EXPONENT, true},
    {"RsaNotExtractable_PrivateExponent", SAMPLE_RSA_PRIVATE, false, false, CKA_PRIVATE_EXPONENT, false},
    {"RsaNotExtractable_Prime1", SAMPLE_RSA_PRIVATE, false, false, CKA_PRIME_1, false},
    {"RsaOpen_PrivateExponent", SAMPLE_RSA_PRIVATE, false, true, CKA_PRIVATE_EXPONENT, true},
    {"RsaOpen_Coefficient", SAMPLE_RSA_PRIVATE, false, true, CKA_COEFFICIENT, true},
    {"EcSensitive_Value", SAMPLE_EC_PRIVATE, true, true, CKA_VALUE, false},
    {"EcSensitive_ParamsReadable", SAMPLE_EC_PRIVATE, true, true, CKA_EC_PARAMS, true},
    {"EcOpen_Value", SAMPLE_EC_PRIVATE, false, true, CKA_VALUE, true},
    {"SecretSensitive_Value", SAMPLE_GENERIC_SECRET, true, true, CKA_VALUE, false},
    {"SecretNotExtractable_Value", SAMPLE_AES, false, false, CKA_VALUE, false},
    {"SecretOpen_Value", SAMPLE_DES3, false, true, CKA_VALUE, true},
};

}  // namespace

class SensitiveAttributes : public Attributes,
                            public ::testing::WithParamInterface<SensitiveCase> {};

TEST_P(SensitiveAttributes, ReadOrRefused) {
    const SensitiveCase& c = GetParam();
    CK_SESSION_HANDLE session = userSession();
    Template tmpl = sampleObject(c.kind);
    tmpl.boolean(CKA_SENSITIVE, c.sensitive).boolean(CKA_EXTRACTABLE, c.extractable);
    tmpl.bytes(CKA_LABEL, "key");
    std::string expected;
    // The expected bytes come from the template itself, so a readable attribute must come back
    // exactly as it was supplied at creation.
    for (const CK_ATTRIBUTE& a : tmpl.attrs)
        if (a.type == c.attribute) expected.assign((const char*)a.pValue, a.ulValueLen);
    CK_OBJECT_HANDLE key;
    ASSERT_RV(CKR_OK, create(session, tmpl, &key));

    // Zero-filled, so that a refused read can be checked to have copied nothing into the buffer.
    std::string buffer(512, '\0');
    char label[16];
    CK_ATTRIBUTE entries[] = {
        {CKA_LABEL, label, sizeof(label)},
        {c.attribute, &buffer[0], (CK_ULONG)buffer.size()},
    };
    CK_RV rv = p11_->C_GetAttributeValue(session, key, entries, 2);
    // The label entry is checked before the branch because it must be filled whether or not the
    // second entry is refused.
    EXPECT_EQ(3u, entries[0].ulValueLen) << "the other entry is filled either way";
    EXPECT_EQ("key", std::string(label, 3));
    if (c.readable) {
        EXPECT_RV(CKR_OK, rv);
        ASSERT_EQ(expected.size(), entries[1].ulValueLen);
        EXPECT_EQ(expected, buffer.substr(0, expected.size()));
    } else {
        EXPECT_RV(CKR_ATTRIBUTE_SENSITIVE, rv);
        EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, entries[1].ulValueLen);
        EXPECT_EQ(std::string(512, '\0'), buffer) << "nothing of the secret is copied";
        // Asking only for the length is refused too.
        CK_ATTRIBUTE length = {c.attribute, nullptr, 0};
        EXPECT_RV(CKR_ATTRIBUTE_SENSITIVE, p11_->C_GetAttributeValue(session, key, &length, 1));
        EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, length.ulValueLen);
    }
}

// Each row's name becomes the test name suffix, so names must be unique and valid googletest
// identifiers.
INSTANTIATE_TEST_SUITE_P(Keys, SensitiveAttributes, ::testing::ValuesIn(kSensitiveCases),
                         [](const ::testing::TestParamInfo<SensitiveCase>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// Derived attributes

namespace {

// A modulus of `bytes` bytes whose leading byte is `first`, and the bit length the token must
// report for it.
struct ModulusCase {
    const char* name;
    size_t bytes;
    unsigned char first;
    CK_ULONG bits;
};
void PrintTo(const ModulusCase& c, std::ostream* os) { *os << c.name; }

// The bit count is the byte count times 8, less the leading zero bits of the first byte: 256 bytes
// starting with 0xC3 give 2048; 129 bytes starting with 0x01 give 128*8+1 = 1025; 128 bytes
// starting with 0x80 give 1024; 128 bytes starting with 0x7F give 127*8+7 = 1023.
const ModulusCase kModulusCases[] = {
    {"Bits2048", 256, 0xC3, 2048},
    {"Bits1025", 129, 0x01, 1025},
    {"Bits1024", 128, 0x80, 1024},
    {"Bits1023", 128, 0x7F, 1023},
};

}  // namespace

class ModulusBits : public Attributes, public ::testing::WithParamInterface<ModulusCase> {};

TEST_P(ModulusBits, DerivedFromTheModulus) {
    const ModulusCase& c = GetParam();
    CK_SESSION_HANDLE session = userSession();
    Template pub;
    // CKA_MODULUS_BITS is not in the template, so the value read back must be derived by the token
    // from the modulus bytes.
    pub.ulong(CKA_CLASS, CKO_PUBLIC_KEY)
        .ulong(CKA_KEY_TYPE, CKK_RSA)
        .bytes(CKA_MODULUS, sampleBytes(c.bytes, c.first))
        .bytes(CKA_PUBLIC_EXPONENT, std::string("\x01\x00\x01", 3));
    CK_OBJECT_HANDLE key;
    ASSERT_RV(CKR_OK, create(session, pub, &key));
    EXPECT_EQ(c.bits, ulongAttribute(session, key, CKA_MODULUS_BITS));

    if (!isOurs()) return;  // SoftHSM2 keeps no CKA_MODULUS_BITS for private keys
    // The private key reuses the same modulus, so the same bit count is expected; its private
    // exponent is only filler of the same length.
    Template priv;
    priv.ulong(CKA_CLASS, CKO_PRIVATE_KEY)
        .ulong(CKA_KEY_TYPE, CKK_RSA)
        .bytes(CKA_MODULUS, sampleBytes(c.bytes, c.first))
        .bytes(CKA_PRIVATE_EXPONENT, sampleBytes(c.bytes, 0x21));
    // `key` is reused; the public key made above stays in the store, and only its handle is
    // dropped.
    ASSERT_RV(CKR_OK, create(session, priv, &key));
    EXPECT_EQ(c.bits, ulongAttribute(session, key, CKA_MODULUS_BITS));
}

INSTANTIATE_TEST_SUITE_P(Moduli, ModulusBits, ::testing::ValuesIn(kModulusCases),
                         [](const ::testing::TestParamInfo<ModulusCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(Attributes, SecretKeyValueLenDerived) {
    // A logged-in user session is needed because keys are private by default.
    CK_SESSION_HANDLE session = userSession();
    // CKA_VALUE_LEN is never supplied; for each length the token must derive it from the number of
    // CKA_VALUE bytes, for example 40 bytes giving 40.
    for (size_t length : {16u, 24u, 40u}) {
        Template secret;
        secret.ulong(CKA_CLASS, CKO_SECRET_KEY)
            .ulong(CKA_KEY_TYPE, CKK_GENERIC_SECRET)
            .bytes(CKA_VALUE, sampleBytes(length, 0x42));
        CK_OBJECT_HANDLE key;
        ASSERT_RV(CKR_OK, create(session, secret, &key));
        EXPECT_EQ(length, ulongAttribute(session, key, CKA_VALUE_LEN)) << length << " bytes";
    }
}
