// C_SetAttributeValue: which attributes change after creation and which are
// refused, the one-way flags, objects that cannot be modified, sessions and
// logins, several changes in one call, and changes that last.
#include <cctype>
#include <cstring>
#include <filesystem>

#include "conformance.h"
#include "platform.h"

class SetAttributes : public P11Test {
  protected:
    // Sets one attribute from a byte string. An empty string is passed as a null pointer with
    // length 0.
    CK_RV setBytes(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type, const std::string& value) {
        CK_ATTRIBUTE a = {type, value.empty() ? nullptr : (void*)value.data(), (CK_ULONG)value.size()};
        return p11_->C_SetAttributeValue(s, o, &a, 1);
    }
    CK_RV setLabel(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, const std::string& label) {
        return setBytes(s, o, CKA_LABEL, label);
    }
    // Reads the label and expects the read to succeed. On failure it returns whatever attribute()
    // gave back.
    std::string label(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o) {
        CK_RV rv;
        std::string value = attribute(s, o, CKA_LABEL, &rv);
        EXPECT_RV(CKR_OK, rv);
        return value;
    }
};

namespace {

// kTrue and kFalse are one-byte CK_BBOOL values. kDate is the 8 characters of a CK_DATE, year then
// month then day.
const std::string kTrue(1, '\x01');
const std::string kFalse(1, '\x00');
const std::string kDate("20270131", 8);

// The raw in-memory bytes of a CK_ULONG, sizeof(CK_ULONG) of them, as an attribute of that type
// holds them.
std::string ulongBytes(CK_ULONG v) { return std::string((const char*)&v, sizeof v); }

struct ChangeCase {
    const char* name;
    SampleKind kind;
    CK_ATTRIBUTE_TYPE extraType;  // an attribute the object is made with (0: none)
    std::string extraValue;
    CK_ATTRIBUTE_TYPE type;       // the attribute changed
    std::string value;
    bool allowed;                 // else CKR_ATTRIBUTE_READ_ONLY, and the old value stays
};
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

// The rows show the rules the module must keep. Labels, IDs, subjects, dates and usage flags can
// change. Class, types, key material, CKA_LOCAL, CKA_ALWAYS_SENSITIVE and CKA_NEVER_EXTRACTABLE
// never can. CKA_SENSITIVE may only go from false to true, and CKA_EXTRACTABLE only from true to
// false. Each one-way row sets its start value through extraType.
const ChangeCase kChangeCases[] = {
    {"DataLabel", SAMPLE_DATA, 0, "", CKA_LABEL, "renamed", true},
    {"DataClass", SAMPLE_DATA, 0, "", CKA_CLASS, ulongBytes(CKO_CERTIFICATE), false},
    {"DataToken", SAMPLE_DATA, 0, "", CKA_TOKEN, kTrue, false},
    {"DataPrivate", SAMPLE_DATA, 0, "", CKA_PRIVATE, kTrue, false},
    {"CertificateLabel", SAMPLE_CERTIFICATE, 0, "", CKA_LABEL, "my certificate", true},
    {"CertificateId", SAMPLE_CERTIFICATE, 0, "", CKA_ID, "\x0a\x0b", true},
    {"CertificateIssuer", SAMPLE_CERTIFICATE, 0, "", CKA_ISSUER, std::string("\x30\x00", 2), true},
    {"CertificateSerialNumber", SAMPLE_CERTIFICATE, 0, "", CKA_SERIAL_NUMBER, "\x02\x01\x07", true},
    {"CertificateValue", SAMPLE_CERTIFICATE, 0, "", CKA_VALUE, "\x30\x03\x02\x01\x01", false},
    {"CertificateType", SAMPLE_CERTIFICATE, 0, "", CKA_CERTIFICATE_TYPE, ulongBytes(CKC_WTLS), false},
    {"RsaPublicLabel", SAMPLE_RSA_PUBLIC, 0, "", CKA_LABEL, "pub", true},
    {"RsaPublicId", SAMPLE_RSA_PUBLIC, 0, "", CKA_ID, "\x01\x02\x03", true},
    {"RsaPublicSubject", SAMPLE_RSA_PUBLIC, 0, "", CKA_SUBJECT, std::string("\x30\x00", 2), true},
    {"RsaPublicStartDate", SAMPLE_RSA_PUBLIC, 0, "", CKA_START_DATE, kDate, true},
    {"RsaPublicEndDate", SAMPLE_RSA_PUBLIC, 0, "", CKA_END_DATE, kDate, true},
    {"RsaPublicVerify", SAMPLE_RSA_PUBLIC, 0, "", CKA_VERIFY, kFalse, true},
    {"RsaPublicEncrypt", SAMPLE_RSA_PUBLIC, 0, "", CKA_ENCRYPT, kFalse, true},
    {"RsaPublicWrap", SAMPLE_RSA_PUBLIC, 0, "", CKA_WRAP, kFalse, true},
    {"RsaPublicModulus", SAMPLE_RSA_PUBLIC, 0, "", CKA_MODULUS, sampleBytes(256, 0xC5), false},
    {"RsaPublicExponent", SAMPLE_RSA_PUBLIC, 0, "", CKA_PUBLIC_EXPONENT, "\x03", false},
    {"RsaPublicKeyType", SAMPLE_RSA_PUBLIC, 0, "", CKA_KEY_TYPE, ulongBytes(CKK_EC), false},
    {"RsaPublicLocal", SAMPLE_RSA_PUBLIC, 0, "", CKA_LOCAL, kTrue, false},
    {"RsaPrivateLabel", SAMPLE_RSA_PRIVATE, 0, "", CKA_LABEL, "priv", true},
    {"RsaPrivateId", SAMPLE_RSA_PRIVATE, 0, "", CKA_ID, "\x09", true},
    {"RsaPrivateSubject", SAMPLE_RSA_PRIVATE, 0, "", CKA_SUBJECT, std::string("\x30\x00", 2), true},
    {"RsaPrivateSign", SAMPLE_RSA_PRIVATE, 0, "", CKA_SIGN, kFalse, true},
    {"RsaPrivateDecrypt", SAMPLE_RSA_PRIVATE, 0, "", CKA_DECRYPT, kFalse, true},
    {"RsaPrivateUnwrap", SAMPLE_RSA_PRIVATE, 0, "", CKA_UNWRAP, kFalse, true},
    {"RsaPrivateDerive", SAMPLE_RSA_PRIVATE, 0, "", CKA_DERIVE, kTrue, true},
    {"RsaPrivateExponentValue", SAMPLE_RSA_PRIVATE, 0, "", CKA_PRIVATE_EXPONENT, sampleBytes(256, 0x42), false},
    {"RsaPrivateSensitiveOn", SAMPLE_RSA_PRIVATE, CKA_SENSITIVE, kFalse, CKA_SENSITIVE, kTrue, true},
    {"RsaPrivateSensitiveOff", SAMPLE_RSA_PRIVATE, CKA_SENSITIVE, kTrue, CKA_SENSITIVE, kFalse, false},
    {"RsaPrivateExtractableOff", SAMPLE_RSA_PRIVATE, CKA_EXTRACTABLE, kTrue, CKA_EXTRACTABLE, kFalse, true},
    {"RsaPrivateExtractableOn", SAMPLE_RSA_PRIVATE, CKA_EXTRACTABLE, kFalse, CKA_EXTRACTABLE, kTrue, false},
    {"RsaPrivateAlwaysSensitive", SAMPLE_RSA_PRIVATE, 0, "", CKA_ALWAYS_SENSITIVE, kTrue, false},
    {"RsaPrivateNeverExtractable", SAMPLE_RSA_PRIVATE, 0, "", CKA_NEVER_EXTRACTABLE, kTrue, false},
    {"EcPrivateValue", SAMPLE_EC_PRIVATE, 0, "", CKA_VALUE, sampleBytes(32, 0x7F), false},
    {"EcPrivateParams", SAMPLE_EC_PRIVATE, 0, "", CKA_EC_PARAMS, "\x06\x05\x2B\x81\x04\x00\x22", false},
    {"EcPrivateDerive", SAMPLE_EC_PRIVATE, 0, "", CKA_DERIVE, kTrue, true},
    {"EcPublicPoint", SAMPLE_EC_PUBLIC, 0, "", CKA_EC_POINT, "\x04\x01\x04", false},
    {"AesLabel", SAMPLE_AES, 0, "", CKA_LABEL, "aes", true},
    {"AesEncrypt", SAMPLE_AES, 0, "", CKA_ENCRYPT, kFalse, true},
    {"AesWrap", SAMPLE_AES, 0, "", CKA_WRAP, kFalse, true},
    {"AesValue", SAMPLE_AES, 0, "", CKA_VALUE, sampleBytes(16, 0x17), false},
    {"AesValueLen", SAMPLE_AES, 0, "", CKA_VALUE_LEN, ulongBytes(32), false},
    {"SecretSensitiveOn", SAMPLE_GENERIC_SECRET, CKA_SENSITIVE, kFalse, CKA_SENSITIVE, kTrue, true},
    {"SecretSensitiveOff", SAMPLE_GENERIC_SECRET, CKA_SENSITIVE, kTrue, CKA_SENSITIVE, kFalse, false},
    {"SecretExtractableOn", SAMPLE_GENERIC_SECRET, CKA_EXTRACTABLE, kFalse, CKA_EXTRACTABLE, kTrue, false},
};

// These are the two attributes that a sensitive or unextractable key would refuse to reveal.
bool isKeyMaterial(CK_ATTRIBUTE_TYPE type) {
    return type == CKA_VALUE || type == CKA_PRIVATE_EXPONENT;
}

}  // namespace

class ChangeAttribute : public SetAttributes, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ChangeAttribute, AllowedOrReadOnly) {
    const ChangeCase& c = GetParam();
    CK_SESSION_HANDLE s = userSession();
    Template tmpl = sampleObject(c.kind);
    // Key material stays readable, so that a refused change can be seen not to have happened.
    if (isKeyMaterial(c.type) && (c.kind != SAMPLE_DATA && c.kind != SAMPLE_CERTIFICATE))
        tmpl.boolean(CKA_SENSITIVE, false).boolean(CKA_EXTRACTABLE, true);
    // The extra attribute is added after the sample's own, so a one-way flag starts at a known
    // value.
    if (c.extraType) tmpl.bytes(c.extraType, c.extraValue);
    CK_OBJECT_HANDLE object;
    ASSERT_RV(CKR_OK, create(s, tmpl, &object));
    CK_RV rv;
    // hadIt records whether the attribute could be read before the change. An absent or unreadable
    // attribute leaves it false.
    std::string before = attribute(s, object, c.type, &rv);
    bool hadIt = rv == CKR_OK;

    CK_RV set = setBytes(s, object, c.type, c.value);
    std::string after = attribute(s, object, c.type, &rv);
    if (c.allowed) {
        EXPECT_RV(CKR_OK, set);
        EXPECT_RV(CKR_OK, rv);
        EXPECT_EQ(c.value, after);
    } else {
        EXPECT_RV(CKR_ATTRIBUTE_READ_ONLY, set);
        // If the attribute was readable before, its old value must still be there. Otherwise it
        // must still not read back as CKR_OK.
        if (hadIt) EXPECT_EQ(before, after) << "a refused change leaves the old value";
        else EXPECT_NE(Rv{CKR_OK}, Rv{rv}) << "a refused attribute is not added";
    }
}

INSTANTIATE_TEST_SUITE_P(Objects, ChangeAttribute, ::testing::ValuesIn(kChangeCases),
                         [](const ::testing::TestParamInfo<ChangeCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(SetAttributes, SeveralAtOnceAllOrNothing) {
    CK_SESSION_HANDLE s = userSession();
    // A token object: SoftHSM2 undoes a failed change only there.
    Template tmpl = sampleObject(SAMPLE_RSA_PUBLIC);
    // The key is created as a token object, and with a known label and ID, so the later checks can
    // tell old values from new ones.
    tmpl.bytes(CKA_LABEL, "old").bytes(CKA_ID, "\x01").boolean(CKA_TOKEN, true);
    CK_OBJECT_HANDLE key;
    ASSERT_RV(CKR_OK, create(s, tmpl, &key));

    Template change;
    change.bytes(CKA_LABEL, "new").bytes(CKA_ID, "\x02\x02").bytes(CKA_SUBJECT, std::string("\x30\x00", 2));
    // Three changeable attributes set in one call all take effect together.
    ASSERT_RV(CKR_OK, p11_->C_SetAttributeValue(s, key, change.attrs.data(), (CK_ULONG)change.attrs.size()));
    CK_RV rv;
    EXPECT_EQ("new", label(s, key));
    EXPECT_EQ("\x02\x02", attribute(s, key, CKA_ID, &rv));
    EXPECT_EQ(std::string("\x30\x00", 2), attribute(s, key, CKA_SUBJECT, &rv));

    // One refused entry: none of the others takes effect.
    Template mixed;
    // CKA_MODULUS is read-only and sits between two allowed entries. The whole call is refused,
    // and neither the label before it nor the ID after it changes.
    mixed.bytes(CKA_LABEL, "never").bytes(CKA_MODULUS, sampleBytes(256, 0xC9)).bytes(CKA_ID, "\x03");
    EXPECT_RV(CKR_ATTRIBUTE_READ_ONLY,
              p11_->C_SetAttributeValue(s, key, mixed.attrs.data(), (CK_ULONG)mixed.attrs.size()));
    EXPECT_EQ("new", label(s, key));
    EXPECT_EQ("\x02\x02", attribute(s, key, CKA_ID, &rv));

    // A boolean of the wrong size is an invalid value, and changes nothing either.
    Template badBool;
    // CKA_VERIFY is given two bytes instead of the one a CK_BBOOL takes.
    badBool.bytes(CKA_LABEL, "never").bytes(CKA_VERIFY, std::string("\x01\x01", 2));
    EXPECT_RV(CKR_ATTRIBUTE_VALUE_INVALID,
              p11_->C_SetAttributeValue(s, key, badBool.attrs.data(), (CK_ULONG)badBool.attrs.size()));
    EXPECT_EQ("new", label(s, key));

    // The new CKA_ID finds the key; the old one no longer does.
    std::string newId("\x02\x02", 2), oldId("\x01", 1);
    CK_ATTRIBUTE byId = {CKA_ID, &newId[0], (CK_ULONG)newId.size()};
    // A search on the new ID returns exactly this key, and a search on the old ID returns nothing.
    // Object searches see the changed value.
    EXPECT_EQ(1u, find(s, &byId, 1).size());
    byId = {CKA_ID, &oldId[0], (CK_ULONG)oldId.size()};
    EXPECT_EQ(0u, find(s, &byId, 1).size());
}

TEST_F(SetAttributes, ArgumentsAndHandles) {
    CK_SESSION_HANDLE s = openSession(true);
    CK_OBJECT_HANDLE object = createDataOk(s, "data", false, false, "v");
    // A null template with a count of 1 is an argument error.
    EXPECT_RV(CKR_ARGUMENTS_BAD, p11_->C_SetAttributeValue(s, object, nullptr, 1));
    CK_ATTRIBUTE noValue = {CKA_LABEL, nullptr, 4};
    // A null value pointer with a nonzero length is an invalid value, not an argument error.
    EXPECT_RV(CKR_ATTRIBUTE_VALUE_INVALID, p11_->C_SetAttributeValue(s, object, &noValue, 1));
    // Offsetting a handle by 1000 is meant to give a handle that belongs to no object or session.
    EXPECT_RV(CKR_OBJECT_HANDLE_INVALID, setLabel(s, object + 1000, "x"));
    EXPECT_RV(CKR_SESSION_HANDLE_INVALID, setLabel(s + 1000, object, "x"));
    // An empty label is a value like any other.
    EXPECT_RV(CKR_OK, setLabel(s, object, ""));
    EXPECT_EQ("", label(s, object));
    ASSERT_RV(CKR_OK, p11_->C_DestroyObject(s, object));
    // A destroyed object's handle is refused like any unknown handle.
    EXPECT_RV(CKR_OBJECT_HANDLE_INVALID, setLabel(s, object, "x"));
}

TEST_F(SetAttributes, UnmodifiableObjectRefusesEveryChange) {
    CK_SESSION_HANDLE s = userSession();
    Template tmpl = sampleObject(SAMPLE_RSA_PUBLIC);
    // CKA_MODIFIABLE false is set at creation, which is the only time it can be given.
    tmpl.bytes(CKA_LABEL, "fixed").boolean(CKA_MODIFIABLE, false).boolean(CKA_TOKEN, true);
    CK_OBJECT_HANDLE key;
    ASSERT_RV(CKR_OK, create(s, tmpl, &key));
    EXPECT_FALSE(boolAttribute(s, key, CKA_MODIFIABLE));
    CK_RV rv = setLabel(s, key, "changed");
    // Version 2.40 of the standard gave this its own code; ours keeps the 2.20 one.
    if (isOurs()) EXPECT_RV(CKR_ATTRIBUTE_READ_ONLY, rv);
    else EXPECT_TRUE(rv == CKR_ATTRIBUTE_READ_ONLY || rv == CKR_ACTION_PROHIBITED) << rvName(rv);
    EXPECT_EQ("fixed", label(s, key));
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE modifiable = {CKA_MODIFIABLE, &yes, 1};
    // CKA_MODIFIABLE cannot be turned back on; the attribute read that follows still shows false.
    // Any error code is accepted here.
    EXPECT_NE(Rv{CKR_OK}, Rv{p11_->C_SetAttributeValue(s, key, &modifiable, 1)});
    EXPECT_FALSE(boolAttribute(s, key, CKA_MODIFIABLE));
    // It can still be destroyed.
    EXPECT_RV(CKR_OK, p11_->C_DestroyObject(s, key));
}

TEST_F(SetAttributes, ReadOnlySessionsAndLogins) {
    setUserPin(kUserPin);
    CK_SESSION_HANDLE rw = openSession(true);
    CK_SESSION_HANDLE ro = openSession(false);
    CK_OBJECT_HANDLE tokenObject = createDataOk(rw, "public token", true, false, "v");
    // The session object is created through the read-only session. Public session objects need
    // only a session, not a read-write one.
    CK_OBJECT_HANDLE sessionObject = createDataOk(ro, "public session", false, false, "v");

    // A token object cannot be changed through a read-only session; a session object can.
    EXPECT_RV(CKR_SESSION_READ_ONLY, setLabel(ro, tokenObject, "changed"));
    EXPECT_EQ("public token", label(ro, tokenObject));
    EXPECT_RV(CKR_OK, setLabel(ro, sessionObject, "changed"));
    EXPECT_EQ("changed", label(ro, sessionObject));

    // A private object is out of reach without the user's login.
    ASSERT_RV(CKR_OK, login(rw, CKU_USER, kUserPin));
    CK_OBJECT_HANDLE privateObject = createDataOk(rw, "private token", true, true, "secret");
    EXPECT_RV(CKR_OK, setLabel(rw, privateObject, "renamed while logged in"));
    ASSERT_RV(CKR_OK, p11_->C_Logout(rw));
    // After logout, the private object is no longer reachable through its handle. Either refusal
    // code is accepted, and the module marked as ours must give the handle error.
    CK_RV rv = setLabel(rw, privateObject, "renamed without login");
    EXPECT_TRUE(rv == CKR_OBJECT_HANDLE_INVALID || rv == CKR_USER_NOT_LOGGED_IN) << rvName(rv);
    if (isOurs()) EXPECT_RV(CKR_OBJECT_HANDLE_INVALID, rv);  // as C_GetAttributeValue answers
    // SoftHSM2 gives private objects new handles at each login: found again by label.
    ASSERT_RV(CKR_OK, login(rw, CKU_USER, kUserPin));
    // The search finds the rename made while logged in. The second search shows that the attempt
    // made after logout did not happen.
    EXPECT_EQ(1u, findByLabel(rw, "renamed while logged in").size());
    EXPECT_EQ(0u, findByLabel(rw, "renamed without login").size());
}

// The change is on the token: a new load of the module reads it, and a
// private key's values stay sealed in the store after the label moved.
TEST_F(SetAttributes, ChangesLastAndSecretsStaySealed) {
    CK_SESSION_HANDLE s = userSession();
    Template pub = sampleObject(SAMPLE_RSA_PUBLIC);
    pub.boolean(CKA_TOKEN, true).bytes(CKA_LABEL, "before").bytes(CKA_ID, "\x01");
    Template priv = sampleObject(SAMPLE_RSA_PRIVATE);
    priv.boolean(CKA_TOKEN, true).bytes(CKA_LABEL, "before").bytes(CKA_ID, "\x01");
    CK_OBJECT_HANDLE pubKey, privKey;
    ASSERT_RV(CKR_OK, create(s, pub, &pubKey));
    ASSERT_RV(CKR_OK, create(s, priv, &privKey));
    Template change;
    change.bytes(CKA_LABEL, "after").bytes(CKA_ID, "\x02\x03").bytes(CKA_SUBJECT, std::string("\x30\x00", 2));
    // The same three changes are applied to both the public key and the private key.
    for (CK_OBJECT_HANDLE key : {pubKey, privKey})
        ASSERT_RV(CKR_OK, p11_->C_SetAttributeValue(s, key, change.attrs.data(), (CK_ULONG)change.attrs.size()));

    // The module is loaded again, so the searches below read the objects back from the store, not
    // from memory.
    reload();
    s = openSession(false);
    ASSERT_RV(CKR_OK, login(s, CKU_USER, kUserPin));
    std::vector<CK_OBJECT_HANDLE> found = findByLabel(s, "after");
    // Both keys are found under the new label and none under the old one. Each key also carries
    // the new ID and subject.
    ASSERT_EQ(2u, found.size());
    EXPECT_EQ(0u, findByLabel(s, "before").size());
    CK_RV rv;
    for (CK_OBJECT_HANDLE key : found) {
        EXPECT_EQ("\x02\x03", attribute(s, key, CKA_ID, &rv));
        EXPECT_EQ(std::string("\x30\x00", 2), attribute(s, key, CKA_SUBJECT, &rv));
    }

    // The store layout is only known for the module marked as ours, so the file scan runs only
    // there.
    if (!isOurs()) return;
    // No store file holds the private exponent in the clear (the files keep binary values as hex).
    std::string secret = sampleBytes(256, 0x41).substr(0, 24);
    std::string hex;
    // Each byte becomes two lower-case hex digits. For example, 0x41 becomes "41" and 0x5D becomes
    // "5d". Each file's text is lowered too, so digits stored in either case match.
    for (unsigned char ch : secret) {
        static const char digits[] = "0123456789abcdef";
        hex += digits[ch >> 4];
        hex += digits[ch & 15];
    }
    int files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(store_)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        std::string text = readFile(entry.path().string());
        for (char& ch : text) ch = (char)std::tolower((unsigned char)ch);
        EXPECT_EQ(std::string::npos, text.find(hex)) << entry.path().string() << " holds the private exponent";
    }
    // At least three regular files must have been scanned. An empty or wrong store path would
    // otherwise pass with no checks at all.
    EXPECT_GT(files, 2);
}
