// C_CopyObject: a copy with a template, from session to token and back, the
// attributes a copy may change, sessions and logins, and copies of keys that
// still work and last.
#include <cstring>

#include "conformance.h"

class Copy : public P11Test {
  protected:
    CK_RV copy(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE from, Template& tmpl, CK_OBJECT_HANDLE* to) {
        *to = CK_INVALID_HANDLE;
        // An empty template is given as an array of none (SoftHSM2 refuses a null one).
        CK_ATTRIBUTE none = {CKA_LABEL, nullptr, 0};
        CK_ATTRIBUTE* attrs = tmpl.attrs.empty() ? &none : tmpl.attrs.data();
        return p11_->C_CopyObject(s, from, attrs, (CK_ULONG)tmpl.attrs.size(), to);
    }
    std::string text(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type) {
        CK_RV rv;
        std::string value = attribute(s, o, type, &rv);
        EXPECT_RV(CKR_OK, rv) << "attribute 0x" << std::hex << type;
        return value;
    }
    bool offers(CK_MECHANISM_TYPE mech) {
        CK_MECHANISM_INFO info;
        return p11_->C_GetMechanismInfo(slot_, mech, &info) == CKR_OK;
    }
};

TEST_F(Copy, SessionObjectToTokenWithNewLabel) {
    CK_SESSION_HANDLE s = openSession(true);
    CK_OBJECT_HANDLE original = createDataOk(s, "original", false, false, "the value");
    Template tmpl;
    tmpl.boolean(CKA_TOKEN, true).bytes(CKA_LABEL, "the copy");
    CK_OBJECT_HANDLE copied;
    ASSERT_RV(CKR_OK, copy(s, original, tmpl, &copied));
    EXPECT_NE(original, copied);
    EXPECT_TRUE(boolAttribute(s, copied, CKA_TOKEN));
    EXPECT_EQ("the copy", text(s, copied, CKA_LABEL));
    EXPECT_EQ("the value", text(s, copied, CKA_VALUE));
    EXPECT_EQ(CKO_DATA, ulongAttribute(s, copied, CKA_CLASS));
    // The original is untouched.
    EXPECT_FALSE(boolAttribute(s, original, CKA_TOKEN));
    EXPECT_EQ("original", text(s, original, CKA_LABEL));

    // Back from the token to a session object, with no template at all.
    CK_OBJECT_HANDLE again;
    Template empty;
    ASSERT_RV(CKR_OK, copy(s, copied, empty, &again));
    EXPECT_TRUE(boolAttribute(s, again, CKA_TOKEN)) << "an empty template copies CKA_TOKEN as it is";
    Template toSession;
    toSession.boolean(CKA_TOKEN, false);
    ASSERT_RV(CKR_OK, copy(s, copied, toSession, &again));
    EXPECT_FALSE(boolAttribute(s, again, CKA_TOKEN));
    EXPECT_EQ("the copy", text(s, again, CKA_LABEL));

    // Only the token copies outlive the module's life.
    reload();
    s = openSession(false);
    EXPECT_EQ(2u, findByLabel(s, "the copy").size());
    EXPECT_EQ(0u, findByLabel(s, "original").size());
}

TEST_F(Copy, TemplateRules) {
    CK_SESSION_HANDLE s = userSession();
    Template cert = sampleObject(SAMPLE_CERTIFICATE);
    cert.bytes(CKA_LABEL, "cert");
    CK_OBJECT_HANDLE original;
    ASSERT_RV(CKR_OK, create(s, cert, &original));
    CK_OBJECT_HANDLE copied;

    Template value;
    value.bytes(CKA_VALUE, "\x30\x03\x02\x01\x01");
    EXPECT_RV(CKR_ATTRIBUTE_READ_ONLY, copy(s, original, value, &copied));
    Template cls;
    cls.ulong(CKA_CLASS, CKO_DATA);
    EXPECT_RV(CKR_ATTRIBUTE_READ_ONLY, copy(s, original, cls, &copied));
    Template badBool;
    badBool.bytes(CKA_TOKEN, std::string("\x01\x01", 2));
    EXPECT_RV(CKR_ATTRIBUTE_VALUE_INVALID, copy(s, original, badBool, &copied));
    EXPECT_EQ(1u, findAll(s).size()) << "a refused copy leaves nothing behind";

    // What may change after creation may change in the copy, and a copy may
    // be made unmodifiable.
    Template allowed;
    allowed.bytes(CKA_ID, "\x42").bytes(CKA_LABEL, "copy").boolean(CKA_MODIFIABLE, false);
    ASSERT_RV(CKR_OK, copy(s, original, allowed, &copied));
    EXPECT_EQ("\x42", text(s, copied, CKA_ID));
    EXPECT_FALSE(boolAttribute(s, copied, CKA_MODIFIABLE));
    EXPECT_TRUE(boolAttribute(s, original, CKA_MODIFIABLE));

    // A copy of a private object can be public only as far as the token's
    // rules allow; a public one can become private.
    CK_OBJECT_HANDLE data = createDataOk(s, "data", false, false, "v");
    Template makePrivate;
    makePrivate.boolean(CKA_PRIVATE, true);
    ASSERT_RV(CKR_OK, copy(s, data, makePrivate, &copied));
    EXPECT_TRUE(boolAttribute(s, copied, CKA_PRIVATE));

    EXPECT_RV(CKR_OBJECT_HANDLE_INVALID, copy(s, original + 1000, allowed, &copied));
    EXPECT_RV(CKR_ARGUMENTS_BAD, p11_->C_CopyObject(s, original, nullptr, 0, nullptr));
    EXPECT_RV(CKR_ARGUMENTS_BAD, p11_->C_CopyObject(s, original, nullptr, 1, &copied));
}

TEST_F(Copy, SessionsAndLogins) {
    setUserPin(kUserPin);
    CK_SESSION_HANDLE rw = openSession(true);
    CK_SESSION_HANDLE ro = openSession(false);
    CK_OBJECT_HANDLE object = createDataOk(ro, "public", false, false, "v");
    CK_OBJECT_HANDLE copied;
    Template toToken;
    toToken.boolean(CKA_TOKEN, true);
    EXPECT_RV(CKR_SESSION_READ_ONLY, copy(ro, object, toToken, &copied));
    Template none;
    EXPECT_RV(CKR_OK, copy(ro, object, none, &copied)) << "a session copy needs no R/W session";

    // A public object copied private needs the user.
    Template makePrivate;
    makePrivate.boolean(CKA_PRIVATE, true);
    EXPECT_RV(CKR_USER_NOT_LOGGED_IN, copy(rw, object, makePrivate, &copied));
    ASSERT_RV(CKR_OK, login(rw, CKU_USER, kUserPin));
    CK_OBJECT_HANDLE privateObject = createDataOk(rw, "private", true, true, "secret");
    ASSERT_RV(CKR_OK, copy(rw, privateObject, toToken, &copied));
    ASSERT_RV(CKR_OK, p11_->C_Logout(rw));
    CK_RV rv = copy(rw, privateObject, none, &copied);
    EXPECT_TRUE(rv == CKR_OBJECT_HANDLE_INVALID || rv == CKR_USER_NOT_LOGGED_IN) << rvName(rv);
    if (isOurs()) EXPECT_RV(CKR_OBJECT_HANDLE_INVALID, rv);
}

// What a Java key store does with a key pair it made: the session pair copied
// to token objects with a new CKA_ID and label. The copies sign, and last.
TEST_F(Copy, KeyPairToTokenStillSigns) {
    CK_MECHANISM ecdsa = {CKM_ECDSA, nullptr, 0};
    if (!offers(CKM_EC_KEY_PAIR_GEN) || !offers(CKM_ECDSA)) GTEST_SKIP() << "the module makes no EC keys";
    CK_SESSION_HANDLE s = userSession();
    const std::string p256("\x06\x08\x2A\x86\x48\xCE\x3D\x03\x01\x07", 10);
    Template pubT, privT;
    pubT.bytes(CKA_EC_PARAMS, p256).boolean(CKA_TOKEN, false);
    privT.boolean(CKA_TOKEN, false).boolean(CKA_SIGN, true).boolean(CKA_SENSITIVE, true);
    CK_MECHANISM gen = {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE pub, priv;
    ASSERT_RV(CKR_OK, p11_->C_GenerateKeyPair(s, &gen, pubT.attrs.data(), (CK_ULONG)pubT.attrs.size(),
                                              privT.attrs.data(), (CK_ULONG)privT.attrs.size(), &pub, &priv));
    Template toToken;
    toToken.boolean(CKA_TOKEN, true).bytes(CKA_ID, "\x71\x72").bytes(CKA_LABEL, "java key");
    CK_OBJECT_HANDLE pubCopy, privCopy;
    ASSERT_RV(CKR_OK, copy(s, pub, toToken, &pubCopy));
    ASSERT_RV(CKR_OK, copy(s, priv, toToken, &privCopy));
    EXPECT_TRUE(boolAttribute(s, privCopy, CKA_PRIVATE));
    EXPECT_TRUE(boolAttribute(s, privCopy, CKA_SENSITIVE));
    EXPECT_TRUE(boolAttribute(s, privCopy, CKA_LOCAL)) << "a copy keeps where the key was made";
    EXPECT_EQ(CKM_EC_KEY_PAIR_GEN, ulongAttribute(s, privCopy, CKA_KEY_GEN_MECHANISM));
    CK_RV rv;
    attribute(s, privCopy, CKA_VALUE, &rv);
    EXPECT_RV(CKR_ATTRIBUTE_SENSITIVE, rv);
    EXPECT_EQ(text(s, pub, CKA_EC_POINT), text(s, pubCopy, CKA_EC_POINT));

    reload();
    s = openSession(false);
    ASSERT_RV(CKR_OK, login(s, CKU_USER, kUserPin));
    std::string id("\x71\x72", 2);
    CK_OBJECT_CLASS privClass = CKO_PRIVATE_KEY, pubClass = CKO_PUBLIC_KEY;
    CK_ATTRIBUTE findPriv[] = {{CKA_ID, &id[0], 2}, {CKA_CLASS, &privClass, sizeof privClass}};
    CK_ATTRIBUTE findPub[] = {{CKA_ID, &id[0], 2}, {CKA_CLASS, &pubClass, sizeof pubClass}};
    std::vector<CK_OBJECT_HANDLE> privs = find(s, findPriv, 2), pubs = find(s, findPub, 2);
    ASSERT_EQ(1u, privs.size());
    ASSERT_EQ(1u, pubs.size());
    EXPECT_EQ("java key", text(s, privs[0], CKA_LABEL));
    const std::string message(32, '\x5A');  // a SHA-256 hash's size
    ASSERT_RV(CKR_OK, p11_->C_SignInit(s, &ecdsa, privs[0]));
    CK_BYTE sig[256];
    CK_ULONG sigLen = sizeof sig;
    ASSERT_RV(CKR_OK, p11_->C_Sign(s, (CK_BYTE_PTR)message.data(), (CK_ULONG)message.size(), sig, &sigLen));
    ASSERT_RV(CKR_OK, p11_->C_VerifyInit(s, &ecdsa, pubs[0]));
    EXPECT_RV(CKR_OK, p11_->C_Verify(s, (CK_BYTE_PTR)message.data(), (CK_ULONG)message.size(), sig, sigLen));
}

// A copy of a secret key keeps its value; a sensitive original gives a
// sensitive copy, which cannot be made readable in the template.
TEST_F(Copy, SecretKeyCopies) {
    CK_SESSION_HANDLE s = userSession();
    Template secret = sampleObject(SAMPLE_GENERIC_SECRET);
    secret.boolean(CKA_SENSITIVE, false).boolean(CKA_EXTRACTABLE, true).bytes(CKA_LABEL, "secret");
    CK_OBJECT_HANDLE key, copied;
    ASSERT_RV(CKR_OK, create(s, secret, &key));
    Template toToken;
    toToken.boolean(CKA_TOKEN, true).boolean(CKA_SENSITIVE, true);
    ASSERT_RV(CKR_OK, copy(s, key, toToken, &copied));
    EXPECT_TRUE(boolAttribute(s, copied, CKA_PRIVATE));
    EXPECT_TRUE(boolAttribute(s, copied, CKA_SENSITIVE));
    CK_RV rv;
    attribute(s, copied, CKA_VALUE, &rv);
    EXPECT_RV(CKR_ATTRIBUTE_SENSITIVE, rv);
    EXPECT_EQ(24u, ulongAttribute(s, copied, CKA_VALUE_LEN));

    CK_OBJECT_HANDLE copy2;
    Template backOff;
    backOff.boolean(CKA_SENSITIVE, false);
    EXPECT_RV(CKR_ATTRIBUTE_READ_ONLY, copy(s, copied, backOff, &copy2));
    Template readable;
    readable.bytes(CKA_LABEL, "readable copy");
    ASSERT_RV(CKR_OK, copy(s, key, readable, &copy2));
    EXPECT_EQ(sampleBytes(24, 0x24), text(s, copy2, CKA_VALUE));

    reload();
    s = openSession(false);
    ASSERT_RV(CKR_OK, login(s, CKU_USER, kUserPin));
    std::vector<CK_OBJECT_HANDLE> found = findByLabel(s, "secret");
    ASSERT_EQ(1u, found.size()) << "the token copy, not the session original";
    EXPECT_TRUE(boolAttribute(s, found[0], CKA_TOKEN));
    EXPECT_EQ(24u, ulongAttribute(s, found[0], CKA_VALUE_LEN));
}

// An unmodifiable EC key that neither signs nor derives: the flags cannot be
// set on it, and a copy cannot add them either (SoftHSM2 refuses the same).
TEST_F(Copy, CopyOfAnUnmodifiableKeyCannotWidenIt) {
    if (!offers(CKM_EC_KEY_PAIR_GEN)) GTEST_SKIP() << "the module makes no EC keys";
    CK_SESSION_HANDLE s = userSession();
    const std::string p256("\x06\x08\x2A\x86\x48\xCE\x3D\x03\x01\x07", 10);
    Template pubT, privT;
    pubT.bytes(CKA_EC_PARAMS, p256);
    privT.boolean(CKA_SIGN, false).boolean(CKA_DERIVE, false).boolean(CKA_MODIFIABLE, false);
    CK_MECHANISM gen = {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE pub, priv;
    ASSERT_RV(CKR_OK, p11_->C_GenerateKeyPair(s, &gen, pubT.attrs.data(), (CK_ULONG)pubT.attrs.size(),
                                              privT.attrs.data(), (CK_ULONG)privT.attrs.size(), &pub, &priv));
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE derive = {CKA_DERIVE, &yes, 1};
    // SoftHSM2 answers CKR_ACTION_PROHIBITED for an unmodifiable object.
    CK_RV rv = p11_->C_SetAttributeValue(s, priv, &derive, 1);
    EXPECT_TRUE(rv == CKR_ATTRIBUTE_READ_ONLY || rv == CKR_ACTION_PROHIBITED) << rvName(rv);
    if (isOurs()) EXPECT_RV(CKR_ATTRIBUTE_READ_ONLY, rv);
    Template wider;
    wider.boolean(CKA_DERIVE, true).boolean(CKA_SIGN, true);
    CK_OBJECT_HANDLE copied;
    EXPECT_RV(CKR_ATTRIBUTE_READ_ONLY, copy(s, priv, wider, &copied));
    EXPECT_FALSE(boolAttribute(s, priv, CKA_SIGN));
    EXPECT_FALSE(boolAttribute(s, priv, CKA_DERIVE));
}
