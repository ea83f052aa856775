// C_DeriveKey with CKM_ECDH1_DERIVE: both parties reach the same secret, the
// key types and lengths asked for, the key derivation functions and their
// shared data, the attribute rules of a derived key, and what is refused.
#include <cstring>

#include "conformance.h"

namespace {

const std::string kP256("\x06\x08\x2A\x86\x48\xCE\x3D\x03\x01\x07", 10);
const std::string kP384("\x06\x05\x2B\x81\x04\x00\x22", 7);

}  // namespace

class Derive : public P11Test {
  protected:
    struct Pair {
        CK_OBJECT_HANDLE pub = CK_INVALID_HANDLE, priv = CK_INVALID_HANDLE;
        std::string point;  // uncompressed, without the OCTET STRING around it
    };

    bool offers(CK_MECHANISM_TYPE mech, CK_ULONG bits) {
        CK_MECHANISM_INFO info;
        if (p11_->C_GetMechanismInfo(slot_, mech, &info) != CKR_OK) return false;
        return info.ulMinKeySize <= bits && bits <= info.ulMaxKeySize;
    }
    bool offersEcdh(CK_ULONG bits = 256) {
        CK_MECHANISM_INFO info;
        return offers(CKM_EC_KEY_PAIR_GEN, bits) && offers(CKM_ECDH1_DERIVE, bits) &&
               p11_->C_GetMechanismInfo(slot_, CKM_ECDH1_DERIVE, &info) == CKR_OK && (info.flags & CKF_DERIVE);
    }

    Pair generate(CK_SESSION_HANDLE s, const std::string& curve, bool derive = true) {
        Template pubT, privT;
        pubT.bytes(CKA_EC_PARAMS, curve);
        privT.boolean(CKA_DERIVE, derive).boolean(CKA_SENSITIVE, true).boolean(CKA_EXTRACTABLE, false);
        CK_MECHANISM gen = {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
        Pair pair;
        EXPECT_RV(CKR_OK, p11_->C_GenerateKeyPair(s, &gen, pubT.attrs.data(), (CK_ULONG)pubT.attrs.size(),
                                                  privT.attrs.data(), (CK_ULONG)privT.attrs.size(), &pair.pub,
                                                  &pair.priv));
        CK_RV rv;
        std::string wrapped = attribute(s, pair.pub, CKA_EC_POINT, &rv);
        // 04 len 04 X Y (81 len for P-521)
        size_t skip = (wrapped.size() > 1 && (unsigned char)wrapped[1] == 0x81) ? 3 : 2;
        if (wrapped.size() > skip) pair.point = wrapped.substr(skip);
        return pair;
    }

    // Derives from `base` with the other party's point; the secret's bytes
    // in *value when the derived key can be read.
    CK_RV derive(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE base, const std::string& point, Template& tmpl,
                 CK_OBJECT_HANDLE* key, CK_EC_KDF_TYPE kdf = CKD_NULL, const std::string& shared = "") {
        CK_ECDH1_DERIVE_PARAMS params = {kdf, (CK_ULONG)shared.size(),
                                         shared.empty() ? nullptr : (CK_BYTE_PTR)shared.data(),
                                         (CK_ULONG)point.size(), (CK_BYTE_PTR)point.data()};
        CK_MECHANISM m = {CKM_ECDH1_DERIVE, &params, sizeof params};
        if (key) *key = CK_INVALID_HANDLE;
        return p11_->C_DeriveKey(s, &m, base, tmpl.attrs.data(), (CK_ULONG)tmpl.attrs.size(), key);
    }

    static Template secretTemplate(CK_KEY_TYPE type, CK_ULONG len, bool readable, bool token = false) {
        Template t;
        t.ulong(CKA_CLASS, CKO_SECRET_KEY).ulong(CKA_KEY_TYPE, type).boolean(CKA_TOKEN, token);
        if (len) t.ulong(CKA_VALUE_LEN, len);
        t.boolean(CKA_SENSITIVE, !readable).boolean(CKA_EXTRACTABLE, readable);
        return t;
    }

    std::string value(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key) {
        CK_RV rv;
        std::string v = attribute(s, key, CKA_VALUE, &rv);
        EXPECT_RV(CKR_OK, rv);
        return v;
    }
};

TEST_F(Derive, BothPartiesReachTheSameSecret) {
    if (!offersEcdh()) GTEST_SKIP() << "the module offers no ECDH on P-256";
    CK_SESSION_HANDLE s = userSession();
    Pair a = generate(s, kP256), b = generate(s, kP256);
    ASSERT_EQ(65u, a.point.size());
    Template tmpl = secretTemplate(CKK_GENERIC_SECRET, 0, true);
    CK_OBJECT_HANDLE ab, ba;
    ASSERT_RV(CKR_OK, derive(s, a.priv, b.point, tmpl, &ab));
    ASSERT_RV(CKR_OK, derive(s, b.priv, a.point, tmpl, &ba));
    std::string secret = value(s, ab);
    EXPECT_EQ(32u, secret.size()) << "the x coordinate of the shared point";
    EXPECT_EQ(secret, value(s, ba));
    if (isOurs()) EXPECT_EQ(32u, ulongAttribute(s, ab, CKA_VALUE_LEN));  // SoftHSM2 answers 0
    EXPECT_EQ(CKK_GENERIC_SECRET, ulongAttribute(s, ab, CKA_KEY_TYPE));
    EXPECT_EQ(CKO_SECRET_KEY, ulongAttribute(s, ab, CKA_CLASS));
    EXPECT_FALSE(boolAttribute(s, ab, CKA_LOCAL));

    // A third party reaches another secret.
    Pair c = generate(s, kP256);
    CK_OBJECT_HANDLE ac;
    ASSERT_RV(CKR_OK, derive(s, a.priv, c.point, tmpl, &ac));
    EXPECT_NE(secret, value(s, ac));

    // The public value may also come as the DER OCTET STRING of CKA_EC_POINT.
    CK_RV rv;
    std::string wrapped = attribute(s, b.pub, CKA_EC_POINT, &rv);
    CK_OBJECT_HANDLE fromDer;
    ASSERT_RV(CKR_OK, derive(s, a.priv, wrapped, tmpl, &fromDer));
    EXPECT_EQ(secret, value(s, fromDer));

    // A shorter key keeps the secret's last bytes; an AES key of 16 bytes.
    Template shortT = secretTemplate(CKK_GENERIC_SECRET, 20, true);
    CK_OBJECT_HANDLE shortKey;
    ASSERT_RV(CKR_OK, derive(s, a.priv, b.point, shortT, &shortKey));
    EXPECT_EQ(secret.substr(12), value(s, shortKey));
    Template aesT = secretTemplate(CKK_AES, 16, true);
    CK_OBJECT_HANDLE aes;
    ASSERT_RV(CKR_OK, derive(s, b.priv, a.point, aesT, &aes));
    EXPECT_EQ(secret.substr(16), value(s, aes));
    EXPECT_EQ(CKK_AES, ulongAttribute(s, aes, CKA_KEY_TYPE));
    EXPECT_EQ(16u, ulongAttribute(s, aes, CKA_VALUE_LEN));
}

TEST_F(Derive, LargerCurve) {
    if (!offersEcdh(384)) GTEST_SKIP() << "the module offers no ECDH on P-384";
    CK_SESSION_HANDLE s = userSession();
    Pair a = generate(s, kP384), b = generate(s, kP384);
    Template tmpl = secretTemplate(CKK_GENERIC_SECRET, 0, true);
    CK_OBJECT_HANDLE ab, ba;
    ASSERT_RV(CKR_OK, derive(s, a.priv, b.point, tmpl, &ab));
    ASSERT_RV(CKR_OK, derive(s, b.priv, a.point, tmpl, &ba));
    EXPECT_EQ(48u, value(s, ab).size());
    EXPECT_EQ(value(s, ab), value(s, ba));
}

// The attribute rules of a derived key: it is always sensitive and never
// extractable only when the base key was and the new key is.
TEST_F(Derive, SensitivityFollowsTheBaseKey) {
    if (!offersEcdh()) GTEST_SKIP() << "the module offers no ECDH on P-256";
    CK_SESSION_HANDLE s = userSession();
    Pair a = generate(s, kP256), b = generate(s, kP256);
    ASSERT_TRUE(boolAttribute(s, a.priv, CKA_ALWAYS_SENSITIVE));
    ASSERT_TRUE(boolAttribute(s, a.priv, CKA_NEVER_EXTRACTABLE));

    Template locked = secretTemplate(CKK_GENERIC_SECRET, 0, false);
    CK_OBJECT_HANDLE key;
    ASSERT_RV(CKR_OK, derive(s, a.priv, b.point, locked, &key));
    EXPECT_TRUE(boolAttribute(s, key, CKA_SENSITIVE));
    EXPECT_TRUE(boolAttribute(s, key, CKA_ALWAYS_SENSITIVE));
    EXPECT_TRUE(boolAttribute(s, key, CKA_NEVER_EXTRACTABLE));
    CK_RV rv;
    attribute(s, key, CKA_VALUE, &rv);
    EXPECT_RV(CKR_ATTRIBUTE_SENSITIVE, rv);

    Template open = secretTemplate(CKK_GENERIC_SECRET, 0, true);
    ASSERT_RV(CKR_OK, derive(s, a.priv, b.point, open, &key));
    EXPECT_FALSE(boolAttribute(s, key, CKA_ALWAYS_SENSITIVE));
    EXPECT_FALSE(boolAttribute(s, key, CKA_NEVER_EXTRACTABLE));
}

TEST_F(Derive, Refusals) {
    if (!offersEcdh()) GTEST_SKIP() << "the module offers no ECDH on P-256";
    CK_SESSION_HANDLE s = userSession();
    Pair a = generate(s, kP256), b = generate(s, kP256);
    Template tmpl = secretTemplate(CKK_GENERIC_SECRET, 0, true);
    CK_OBJECT_HANDLE key;

    // A base key without CKA_DERIVE.
    Pair noDerive = generate(s, kP256, false);
    EXPECT_RV(CKR_KEY_FUNCTION_NOT_PERMITTED, derive(s, noDerive.priv, b.point, tmpl, &key));
    // A public key is no base key (SoftHSM2 finds it has no CKA_DERIVE first).
    CK_RV rv = derive(s, a.pub, b.point, tmpl, &key);
    EXPECT_TRUE(rv == CKR_KEY_TYPE_INCONSISTENT || rv == CKR_KEY_FUNCTION_NOT_PERMITTED) << rvName(rv);
    if (isOurs()) EXPECT_RV(CKR_KEY_TYPE_INCONSISTENT, rv);
    // No such key (SoftHSM2 answers as for any object).
    rv = derive(s, a.priv + 1000, b.point, tmpl, &key);
    EXPECT_TRUE(rv == CKR_KEY_HANDLE_INVALID || rv == CKR_OBJECT_HANDLE_INVALID) << rvName(rv);
    if (isOurs()) EXPECT_RV(CKR_KEY_HANDLE_INVALID, rv);
    // CKD_NULL takes no shared data.
    EXPECT_RV(CKR_MECHANISM_PARAM_INVALID, derive(s, a.priv, b.point, tmpl, &key, CKD_NULL, "shared"));
    // Parameters of the wrong size, or none.
    CK_MECHANISM bare = {CKM_ECDH1_DERIVE, nullptr, 0};
    EXPECT_RV(CKR_MECHANISM_PARAM_INVALID,
              p11_->C_DeriveKey(s, &bare, a.priv, tmpl.attrs.data(), (CK_ULONG)tmpl.attrs.size(), &key));
    // A point that is not on the curve.
    std::string offCurve = b.point;
    offCurve[40] = (char)(offCurve[40] ^ 0x01);
    EXPECT_NE(Rv{CKR_OK}, Rv{derive(s, a.priv, offCurve, tmpl, &key)});
    // A key longer than the secret, without a function to stretch it.
    Template tooLong = secretTemplate(CKK_GENERIC_SECRET, 33, true);
    EXPECT_NE(Rv{CKR_OK}, Rv{derive(s, a.priv, b.point, tooLong, &key)});
    // An AES key of a length AES has not.
    Template badAes = secretTemplate(CKK_AES, 20, true);
    EXPECT_NE(Rv{CKR_OK}, Rv{derive(s, a.priv, b.point, badAes, &key)});
    // A key asking for a login of its own, which no key of our token has
    // (refused at creation and generation alike).
    if (isOurs()) {
        Template always = secretTemplate(CKK_GENERIC_SECRET, 0, true);
        always.boolean(CKA_ALWAYS_AUTHENTICATE, true);
        EXPECT_RV(CKR_ATTRIBUTE_VALUE_INVALID, derive(s, a.priv, b.point, always, &key));
    }
    // Nothing was made by the refused calls.
    CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
    CK_ATTRIBUTE bySecret = {CKA_CLASS, &secretClass, sizeof secretClass};
    EXPECT_EQ(0u, find(s, &bySecret, 1).size());
    EXPECT_RV(CKR_ARGUMENTS_BAD, derive(s, a.priv, b.point, tmpl, nullptr));
}

// A derived key kept on the token is there after a reload.
TEST_F(Derive, TokenKeyLasts) {
    if (!offersEcdh()) GTEST_SKIP() << "the module offers no ECDH on P-256";
    CK_SESSION_HANDLE s = userSession();
    Pair a = generate(s, kP256), b = generate(s, kP256);
    Template tmpl = secretTemplate(CKK_AES, 32, false, true);
    tmpl.bytes(CKA_LABEL, "agreed");
    CK_OBJECT_HANDLE key;
    ASSERT_RV(CKR_OK, derive(s, a.priv, b.point, tmpl, &key));
    EXPECT_TRUE(boolAttribute(s, key, CKA_PRIVATE)) << "a secret key is private unless asked otherwise";
    reload();
    s = openSession(false);
    ASSERT_RV(CKR_OK, login(s, CKU_USER, kUserPin));
    std::vector<CK_OBJECT_HANDLE> found = findByLabel(s, "agreed");
    ASSERT_EQ(1u, found.size());
    EXPECT_EQ(32u, ulongAttribute(s, found[0], CKA_VALUE_LEN));
    EXPECT_EQ(CKK_AES, ulongAttribute(s, found[0], CKA_KEY_TYPE));
}

// The X9.63 key derivation functions: the key is the hash of the secret, a
// counter and the shared data, checked here against the module's own digest.
TEST_F(Derive, KeyDerivationFunctionWithSharedData) {
    if (!offersEcdh()) GTEST_SKIP() << "the module offers no ECDH on P-256";
    CK_SESSION_HANDLE s = userSession();
    Pair a = generate(s, kP256), b = generate(s, kP256);
    Template raw = secretTemplate(CKK_GENERIC_SECRET, 0, true);
    CK_OBJECT_HANDLE rawKey;
    ASSERT_RV(CKR_OK, derive(s, a.priv, b.point, raw, &rawKey));
    std::string z = value(s, rawKey);
    Template t = secretTemplate(CKK_GENERIC_SECRET, 40, true);
    CK_OBJECT_HANDLE ab, ba;
    CK_RV rv = derive(s, a.priv, b.point, t, &ab, CKD_SHA256_KDF, "shared info");
    if (rv == CKR_MECHANISM_PARAM_INVALID && !isOurs()) GTEST_SKIP() << "SoftHSM2 has no key derivation function";
    ASSERT_RV(CKR_OK, rv);
    ASSERT_RV(CKR_OK, derive(s, b.priv, a.point, t, &ba, CKD_SHA256_KDF, "shared info"));
    std::string k = value(s, ab);
    ASSERT_EQ(40u, k.size());
    EXPECT_EQ(k, value(s, ba));

    std::string expected;
    for (unsigned counter = 1; expected.size() < 40; ++counter) {
        std::string input = z + std::string("\0\0\0", 3) + (char)counter + "shared info";
        CK_MECHANISM sha = {CKM_SHA256, nullptr, 0};
        ASSERT_RV(CKR_OK, p11_->C_DigestInit(s, &sha));
        CK_BYTE out[32];
        CK_ULONG outLen = sizeof out;
        ASSERT_RV(CKR_OK, p11_->C_Digest(s, (CK_BYTE_PTR)input.data(), (CK_ULONG)input.size(), out, &outLen));
        expected.append((const char*)out, outLen);
    }
    EXPECT_EQ(expected.substr(0, 40), k);

    // Another shared value, another key.
    CK_OBJECT_HANDLE other;
    ASSERT_RV(CKR_OK, derive(s, a.priv, b.point, t, &other, CKD_SHA256_KDF, "other info"));
    EXPECT_NE(k, value(s, other));
}
