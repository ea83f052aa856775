// The attributes every key class has whether or not its template named them:
// a client reads them from any key, made on the token or brought to it.
#include <cstring>

#include "conformance.h"

namespace {

// Each kind sets what expectAll checks about a value. The three BOOL kinds need a one-byte CK_TRUE
// or CK_FALSE, and BOOL_FALSE and BOOL_TRUE also pin which one. ULONG_ANY checks only that the
// length is sizeof(CK_ULONG). BYTES_ANY checks only that a real length came back, so an empty
// value passes.
enum Kind { BOOL_ANY, BOOL_FALSE, BOOL_TRUE, ULONG_ANY, BYTES_ANY };
// One row of the tables below: the attribute to read, the check its value gets, and the text added
// to a failure message.
struct Expected {
    CK_ATTRIBUTE_TYPE type;
    Kind kind;
    const char* name;
};

// Common to every key.
const Expected kKey[] = {
    {CKA_ID, BYTES_ANY, "CKA_ID"},
    {CKA_LABEL, BYTES_ANY, "CKA_LABEL"},
    {CKA_START_DATE, BYTES_ANY, "CKA_START_DATE"},
    {CKA_END_DATE, BYTES_ANY, "CKA_END_DATE"},
    {CKA_DERIVE, BOOL_ANY, "CKA_DERIVE"},
    {CKA_LOCAL, BOOL_ANY, "CKA_LOCAL"},
    {CKA_KEY_GEN_MECHANISM, ULONG_ANY, "CKA_KEY_GEN_MECHANISM"},
    {CKA_MODIFIABLE, BOOL_TRUE, "CKA_MODIFIABLE"},
    {CKA_TOKEN, BOOL_ANY, "CKA_TOKEN"},
    {CKA_PRIVATE, BOOL_ANY, "CKA_PRIVATE"},
};
// Rows added on top of kKey for CKO_PUBLIC_KEY. Of these, only CKA_TRUSTED has a fixed value, and
// it must read CK_FALSE.
const Expected kPublic[] = {
    {CKA_SUBJECT, BYTES_ANY, "CKA_SUBJECT"},     {CKA_ENCRYPT, BOOL_ANY, "CKA_ENCRYPT"},
    {CKA_VERIFY, BOOL_ANY, "CKA_VERIFY"},        {CKA_VERIFY_RECOVER, BOOL_ANY, "CKA_VERIFY_RECOVER"},
    {CKA_WRAP, BOOL_ANY, "CKA_WRAP"},            {CKA_TRUSTED, BOOL_FALSE, "CKA_TRUSTED"},
};
// Rows added for CKO_PRIVATE_KEY. CKA_WRAP_WITH_TRUSTED and CKA_ALWAYS_AUTHENTICATE must read
// CK_FALSE, and the rest may take either boolean.
const Expected kPrivate[] = {
    {CKA_SUBJECT, BYTES_ANY, "CKA_SUBJECT"},
    {CKA_SENSITIVE, BOOL_ANY, "CKA_SENSITIVE"},
    {CKA_DECRYPT, BOOL_ANY, "CKA_DECRYPT"},
    {CKA_SIGN, BOOL_ANY, "CKA_SIGN"},
    {CKA_SIGN_RECOVER, BOOL_ANY, "CKA_SIGN_RECOVER"},
    {CKA_UNWRAP, BOOL_ANY, "CKA_UNWRAP"},
    {CKA_EXTRACTABLE, BOOL_ANY, "CKA_EXTRACTABLE"},
    {CKA_ALWAYS_SENSITIVE, BOOL_ANY, "CKA_ALWAYS_SENSITIVE"},
    {CKA_NEVER_EXTRACTABLE, BOOL_ANY, "CKA_NEVER_EXTRACTABLE"},
    {CKA_WRAP_WITH_TRUSTED, BOOL_FALSE, "CKA_WRAP_WITH_TRUSTED"},
    {CKA_ALWAYS_AUTHENTICATE, BOOL_FALSE, "CKA_ALWAYS_AUTHENTICATE"},
};
// Rows added for CKO_SECRET_KEY. CKA_VALUE_LEN is checked only for a CK_ULONG length, not for its
// value.
const Expected kSecret[] = {
    {CKA_SENSITIVE, BOOL_ANY, "CKA_SENSITIVE"},
    {CKA_ENCRYPT, BOOL_ANY, "CKA_ENCRYPT"},
    {CKA_DECRYPT, BOOL_ANY, "CKA_DECRYPT"},
    {CKA_SIGN, BOOL_ANY, "CKA_SIGN"},
    {CKA_VERIFY, BOOL_ANY, "CKA_VERIFY"},
    {CKA_WRAP, BOOL_ANY, "CKA_WRAP"},
    {CKA_UNWRAP, BOOL_ANY, "CKA_UNWRAP"},
    {CKA_EXTRACTABLE, BOOL_ANY, "CKA_EXTRACTABLE"},
    {CKA_ALWAYS_SENSITIVE, BOOL_ANY, "CKA_ALWAYS_SENSITIVE"},
    {CKA_NEVER_EXTRACTABLE, BOOL_ANY, "CKA_NEVER_EXTRACTABLE"},
    {CKA_WRAP_WITH_TRUSTED, BOOL_FALSE, "CKA_WRAP_WITH_TRUSTED"},
    {CKA_TRUSTED, BOOL_FALSE, "CKA_TRUSTED"},
    {CKA_VALUE_LEN, ULONG_ANY, "CKA_VALUE_LEN"},
};

// One parameter of CreatedKeyDefaults: the test-name suffix, the sample to create, and the class
// whose table expectAll adds to the common rows.
struct DefaultsCase {
    const char* name;
    SampleKind kind;  // made with C_CreateObject from the sample's bare template
    CK_OBJECT_CLASS cls;
};
// Lets gtest print a failing parameter by its name rather than as raw bytes.
void PrintTo(const DefaultsCase& c, std::ostream* os) { *os << c.name; }

const DefaultsCase kDefaultsCases[] = {
    {"RsaPublic", SAMPLE_RSA_PUBLIC, CKO_PUBLIC_KEY},     {"RsaPrivate", SAMPLE_RSA_PRIVATE, CKO_PRIVATE_KEY},
    {"EcPublic", SAMPLE_EC_PUBLIC, CKO_PUBLIC_KEY},       {"EcPrivate", SAMPLE_EC_PRIVATE, CKO_PRIVATE_KEY},
    {"GenericSecret", SAMPLE_GENERIC_SECRET, CKO_SECRET_KEY}, {"Aes", SAMPLE_AES, CKO_SECRET_KEY},
};

}  // namespace

class KeyDefaults : public P11Test {
  protected:
    // Every attribute of the class is there, with a value of its type.
    void expectAll(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key, CK_OBJECT_CLASS cls) {
        // Starts from the common rows. A class other than the three tested below gets only these.
        std::vector<Expected> all(std::begin(kKey), std::end(kKey));
        if (cls == CKO_PUBLIC_KEY) all.insert(all.end(), std::begin(kPublic), std::end(kPublic));
        if (cls == CKO_PRIVATE_KEY) all.insert(all.end(), std::begin(kPrivate), std::end(kPrivate));
        if (cls == CKO_SECRET_KEY) all.insert(all.end(), std::begin(kSecret), std::end(kSecret));
        for (const Expected& e : all) {
            // Reads into a 512-byte stack buffer, so a value longer than that comes back as
            // CKR_BUFFER_TOO_SMALL and fails the return-code check for that row.
            unsigned char buffer[512];
            CK_ATTRIBUTE a = {e.type, buffer, sizeof buffer};
            CK_RV rv = p11_->C_GetAttributeValue(s, key, &a, 1);
            // A failed read is reported under the attribute's name and the row is skipped, since
            // the buffer and length then hold nothing worth checking.
            EXPECT_RV(CKR_OK, rv) << e.name;
            if (rv != CKR_OK) continue;
            switch (e.kind) {
            case BOOL_ANY:
            case BOOL_FALSE:
            case BOOL_TRUE:
                // An ASSERT inside this void helper returns from expectAll, so a wrong boolean
                // length stops the checks of every later row for this key.
                ASSERT_EQ(1u, a.ulValueLen) << e.name;
                EXPECT_TRUE(buffer[0] == CK_TRUE || buffer[0] == CK_FALSE) << e.name;
                if (e.kind == BOOL_FALSE) EXPECT_EQ(CK_FALSE, buffer[0]) << e.name;
                if (e.kind == BOOL_TRUE) EXPECT_EQ(CK_TRUE, buffer[0]) << e.name;
                break;
            case ULONG_ANY: EXPECT_EQ(sizeof(CK_ULONG), a.ulValueLen) << e.name; break;
            // Any length other than CK_UNAVAILABLE_INFORMATION passes, zero included.
            case BYTES_ANY: EXPECT_NE(CK_UNAVAILABLE_INFORMATION, a.ulValueLen) << e.name; break;
            }
        }
    }
};

class CreatedKeyDefaults : public KeyDefaults, public ::testing::WithParamInterface<DefaultsCase> {};

// Each sample key is brought in with C_CreateObject. Besides the class table, it must carry the
// values of a key that was not generated on the token.
TEST_P(CreatedKeyDefaults, EveryAttributeOfTheClass) {
    const DefaultsCase& c = GetParam();
    CK_SESSION_HANDLE s = userSession();
    Template tmpl = sampleObject(c.kind);
    CK_OBJECT_HANDLE key;
    ASSERT_RV(CKR_OK, create(s, tmpl, &key));
    expectAll(s, key, c.cls);
    // A key brought to the token was not made there and was outside it in the clear.
    EXPECT_FALSE(boolAttribute(s, key, CKA_LOCAL));
    EXPECT_FALSE(boolAttribute(s, key, CKA_DERIVE));
    // Together with expectAll's length check, CKA_KEY_GEN_MECHANISM must be present and must hold
    // CK_UNAVAILABLE_INFORMATION, because no mechanism made this key.
    EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, ulongAttribute(s, key, CKA_KEY_GEN_MECHANISM));
    // CKA_ALWAYS_SENSITIVE and CKA_NEVER_EXTRACTABLE appear only in the private and secret tables,
    // so public keys skip these checks.
    if (c.cls != CKO_PUBLIC_KEY) {
        EXPECT_FALSE(boolAttribute(s, key, CKA_ALWAYS_SENSITIVE));
        EXPECT_FALSE(boolAttribute(s, key, CKA_NEVER_EXTRACTABLE));
    }
}

// Each case runs as Keys/CreatedKeyDefaults.EveryAttributeOfTheClass/<name>, for example
// .../RsaPublic. The names must stay unique and usable in a test name.
INSTANTIATE_TEST_SUITE_P(Keys, CreatedKeyDefaults, ::testing::ValuesIn(kDefaultsCases),
                         [](const ::testing::TestParamInfo<DefaultsCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(KeyDefaults, GeneratedKeyPairs) {
    CK_SESSION_HANDLE s = userSession();
    CK_MECHANISM_INFO info;
    const std::string p256("\x06\x08\x2A\x86\x48\xCE\x3D\x03\x01\x07", 10);
    // A mechanism the slot does not report through C_GetMechanismInfo is skipped, so a token
    // offering neither one runs no checks here.
    for (CK_MECHANISM_TYPE mech : {CKM_EC_KEY_PAIR_GEN, CKM_RSA_PKCS_KEY_PAIR_GEN}) {
        if (p11_->C_GetMechanismInfo(slot_, mech, &info) != CKR_OK) continue;
        Template pubT, privT;
        // EC generation takes its curve from CKA_EC_PARAMS and RSA takes its size from
        // CKA_MODULUS_BITS. The private template stays empty, so every private attribute takes its
        // default.
        if (mech == CKM_EC_KEY_PAIR_GEN) pubT.bytes(CKA_EC_PARAMS, p256);
        else pubT.ulong(CKA_MODULUS_BITS, 2048);
        CK_MECHANISM m = {mech, nullptr, 0};
        CK_OBJECT_HANDLE pub, priv;
        ASSERT_RV(CKR_OK, p11_->C_GenerateKeyPair(s, &m, pubT.attrs.data(), (CK_ULONG)pubT.attrs.size(),
                                                  privT.attrs.data(), (CK_ULONG)privT.attrs.size(), &pub, &priv));
        // Labels each failure below with EC or RSA, since both passes run the same checks.
        SCOPED_TRACE(mech == CKM_EC_KEY_PAIR_GEN ? "EC" : "RSA");
        expectAll(s, pub, CKO_PUBLIC_KEY);
        expectAll(s, priv, CKO_PRIVATE_KEY);
        // Only the private key is checked for CKA_LOCAL being true and for recording the mechanism
        // that generated it.
        EXPECT_TRUE(boolAttribute(s, priv, CKA_LOCAL));
        EXPECT_EQ(mech, ulongAttribute(s, priv, CKA_KEY_GEN_MECHANISM));
    }
}

TEST_F(KeyDefaults, TokenOffersItsRandomNumbers) {
    // A token whose C_GenerateRandom answers must also advertise CKF_RNG in its token flags.
    EXPECT_TRUE(tokenFlags() & CKF_RNG) << "C_GenerateRandom works, so the token says so";
    CK_SESSION_HANDLE s = openSession(false);
    CK_BYTE bytes[16] = {0};
    // Only the return code is checked. The random bytes are not inspected.
    EXPECT_RV(CKR_OK, p11_->C_GenerateRandom(s, bytes, sizeof bytes));
}
