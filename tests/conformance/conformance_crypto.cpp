// Cryptographic operations: key-pair generation, signatures, encryption,
// digests and random numbers, with the rules around them (usage flags, one
// operation per kind, the two-call length convention). A module that does not
// offer a mechanism skips the cases that need it, saying so.
#include <cstring>

#include "conformance.h"

namespace {

// Curve parameters for EC keys, passed as CKA_EC_PARAMS by generate; curveBitsOf maps each of the
// three to the key size asked of C_GetMechanismInfo.
const std::string kP256 = std::string("\x06\x08\x2A\x86\x48\xCE\x3D\x03\x01\x07", 10);
const std::string kP384 = std::string("\x06\x05\x2B\x81\x04\x00\x22", 7);
const std::string kP521 = std::string("\x06\x05\x2B\x81\x04\x00\x23", 7);
// Signed as-is by the mechanisms that hash for themselves; its 35 bytes also drive the multi-part
// split in the signature test.
const std::string kMessage = "the quick brown fox signs a message";

class Crypto : public P11Test {
  protected:
    // The module offers `mech` (for the use `flag`, with keys of `bits`, where given).
    bool offers(CK_MECHANISM_TYPE mech, CK_FLAGS flag = 0, CK_ULONG bits = 0) {
        CK_MECHANISM_INFO info;
        if (p11_->C_GetMechanismInfo(slot_, mech, &info) != CKR_OK) return false;
        // Every bit of `flag` must be set, so CKF_SIGN | CKF_VERIFY needs both, and a flag of 0
        // always passes. A `bits` of 0 skips the size check; otherwise it must lie within the
        // mechanism's min and max, e.g. 2048 against a range of 1024 to 4096 passes.
        return (info.flags & flag) == flag && (!bits || (info.ulMinKeySize <= bits && bits <= info.ulMaxKeySize));
    }

    // curve empty: RSA of `bits`; else EC on that curve. privExtra/pubExtra add to the templates.
    CK_RV generate(CK_SESSION_HANDLE s, const std::string& curve, CK_ULONG bits, CK_OBJECT_HANDLE* pub,
                   CK_OBJECT_HANDLE* priv, Template privExtra = Template(), Template pubExtra = Template()) {
        // An empty curve picks RSA generation; any non-empty string is taken as EC parameters.
        CK_MECHANISM mech = {curve.empty() ? CKM_RSA_PKCS_KEY_PAIR_GEN : CKM_EC_KEY_PAIR_GEN, nullptr, 0};
        // The references alias the by-value parameters, so the extra attributes are added to the
        // callee's copies and a caller's moved-in template is not reused; `bits` only reaches the
        // RSA public template, so EC callers may pass any value.
        Template& pubT = pubExtra;
        Template& privT = privExtra;
        if (curve.empty()) pubT.ulong(CKA_MODULUS_BITS, bits);
        else pubT.bytes(CKA_EC_PARAMS, curve);
        return p11_->C_GenerateKeyPair(s, &mech, pubT.attrs.data(), (CK_ULONG)pubT.attrs.size(), privT.attrs.data(),
                                       (CK_ULONG)privT.attrs.size(), pub, priv);
    }

    // Follows the two-call length convention: a null buffer first asks for the size, then a buffer
    // of that size takes the signature.
    std::string sign(CK_SESSION_HANDLE s, CK_MECHANISM* m, CK_OBJECT_HANDLE key, const std::string& data) {
        EXPECT_RV(CKR_OK, p11_->C_SignInit(s, m, key));
        CK_ULONG len = 0;
        EXPECT_RV(CKR_OK, p11_->C_Sign(s, (CK_BYTE_PTR)data.data(), (CK_ULONG)data.size(), nullptr, &len));
        std::string sig(len, '\0');
        EXPECT_RV(CKR_OK, p11_->C_Sign(s, (CK_BYTE_PTR)data.data(), (CK_ULONG)data.size(), (CK_BYTE_PTR)&sig[0], &len));
        // The second call may report fewer bytes than the first, so the string is trimmed to what
        // was written.
        sig.resize(len);
        return sig;
    }

    CK_RV verify(CK_SESSION_HANDLE s, CK_MECHANISM* m, CK_OBJECT_HANDLE key, const std::string& data,
                 const std::string& sig) {
        // An init failure is returned as it is, so callers see e.g. CKR_KEY_TYPE_INCONSISTENT
        // rather than a verify result.
        CK_RV rv = p11_->C_VerifyInit(s, m, key);
        if (rv != CKR_OK) return rv;
        return p11_->C_Verify(s, (CK_BYTE_PTR)data.data(), (CK_ULONG)data.size(), (CK_BYTE_PTR)sig.data(),
                              (CK_ULONG)sig.size());
    }
};

// One row per signature mechanism for the parameterized suite; the case name doubles as the test
// name.
struct SignCase {
    const char* name;
    CK_MECHANISM_TYPE mech;
    std::string curve;  // empty: RSA 2048
    CK_MECHANISM_TYPE pssHash;  // PSS mechanisms: the hash of their parameters
    // When non-zero, the data signed is that many bytes of 0x5A instead of kMessage, and the
    // multi-part check is skipped.
    size_t rawLen;      // mechanisms that take a hash, not the message: its length
    // Expected signature size: 256 for a 2048-bit RSA key, and for ECDSA twice the field size,
    // 2×32=64, 2×48=96 and 2×66=132 for the 521-bit curve.
    size_t sigLen;
    // Only true for PKCS #1 v1.5; PSS and ECDSA signatures differ from call to call, so repeated
    // signatures are compared only when this is set.
    bool deterministic;
};
// Lets googletest print a failing parameter by its name instead of its raw bytes.
void PrintTo(const SignCase& c, std::ostream* os) { *os << c.name; }

const SignCase kSignCases[] = {
    {"RsaPkcs", CKM_RSA_PKCS, "", 0, 51, 256, true},
    {"Sha1RsaPkcs", CKM_SHA1_RSA_PKCS, "", 0, 0, 256, true},
    {"Sha256RsaPkcs", CKM_SHA256_RSA_PKCS, "", 0, 0, 256, true},
    {"Sha384RsaPkcs", CKM_SHA384_RSA_PKCS, "", 0, 0, 256, true},
    {"Sha512RsaPkcs", CKM_SHA512_RSA_PKCS, "", 0, 0, 256, true},
    {"RsaPss", CKM_RSA_PKCS_PSS, "", CKM_SHA256, 32, 256, false},
    {"Sha1RsaPss", CKM_SHA1_RSA_PKCS_PSS, "", CKM_SHA_1, 0, 256, false},
    {"Sha256RsaPss", CKM_SHA256_RSA_PKCS_PSS, "", CKM_SHA256, 0, 256, false},
    {"Sha384RsaPss", CKM_SHA384_RSA_PKCS_PSS, "", CKM_SHA384, 0, 256, false},
    {"Sha512RsaPss", CKM_SHA512_RSA_PKCS_PSS, "", CKM_SHA512, 0, 256, false},
    {"EcdsaP256", CKM_ECDSA, kP256, 0, 32, 64, false},
    {"EcdsaSha256P256", CKM_ECDSA_SHA256, kP256, 0, 0, 64, false},
    {"EcdsaSha384P384", CKM_ECDSA_SHA384, kP384, 0, 0, 96, false},
    {"EcdsaSha512P521", CKM_ECDSA_SHA512, kP521, 0, 0, 132, false},
};

// A pssHash of 0 (the non-PSS rows) also falls to the default; the result is then unused because
// no parameters are attached.
CK_RSA_PKCS_MGF_TYPE mgfFor(CK_MECHANISM_TYPE hash) {
    switch (hash) {
    case CKM_SHA_1: return CKG_MGF1_SHA1;
    case CKM_SHA384: return CKG_MGF1_SHA384;
    case CKM_SHA512: return CKG_MGF1_SHA512;
    default: return CKG_MGF1_SHA256;
    }
}

// Anything that is neither empty, kP256 nor kP384 counts as 521 bits.
CK_ULONG curveBitsOf(const std::string& curve) {
    return curve.empty() ? 2048 : curve == kP256 ? 256 : curve == kP384 ? 384 : 521;
}

// Used as the PSS salt length and in the OAEP size limit; 0 falls to 32 like SHA-256.
CK_ULONG hashLen(CK_MECHANISM_TYPE hash) {
    switch (hash) {
    case CKM_SHA_1: return 20;
    case CKM_SHA384: return 48;
    case CKM_SHA512: return 64;
    default: return 32;
    }
}

}  // namespace

class Signatures : public Crypto, public ::testing::WithParamInterface<SignCase> {};

TEST_P(Signatures, SignVerifyAndTheLengthConvention) {
    const SignCase& c = GetParam();
    // Skips when the mechanism lacks either sign or verify, or when the key size from curveBitsOf
    // is outside its range.
    if (!offers(c.mech, CKF_SIGN | CKF_VERIFY, curveBitsOf(c.curve))) GTEST_SKIP() << "the module offers no " << c.name;
    CK_SESSION_HANDLE s = userSession();
    CK_OBJECT_HANDLE pub, priv;
    ASSERT_RV(CKR_OK, generate(s, c.curve, 2048, &pub, &priv));
    // Built for every row but attached only when pssHash is set; the salt is as long as the hash,
    // e.g. 48 bytes with SHA-384.
    CK_RSA_PKCS_PSS_PARAMS pss = {c.pssHash, mgfFor(c.pssHash), hashLen(c.pssHash)};
    CK_MECHANISM m = {c.mech, c.pssHash ? &pss : nullptr, c.pssHash ? (CK_ULONG)sizeof pss : 0};
    std::string data = c.rawLen ? std::string(c.rawLen, '\x5A') : kMessage;

    std::string sig = sign(s, &m, priv, data);
    EXPECT_EQ(c.sigLen, sig.size());
    EXPECT_RV(CKR_OK, verify(s, &m, pub, data, sig));
    std::string bad = sig;
    // Flipping one bit in the middle must break verification without changing the length.
    bad[bad.size() / 2] ^= 0x01;
    EXPECT_RV(CKR_SIGNATURE_INVALID, verify(s, &m, pub, data, bad));
    std::string otherData = data;
    otherData[0] ^= 0x01;
    EXPECT_RV(CKR_SIGNATURE_INVALID, verify(s, &m, pub, otherData, sig));
    // One byte short must be rejected as a length error, not as a bad signature.
    EXPECT_RV(CKR_SIGNATURE_LEN_RANGE, verify(s, &m, pub, data, sig.substr(1)));

    // A buffer too small keeps the operation; the right one ends it.
    ASSERT_RV(CKR_OK, p11_->C_SignInit(s, &m, priv));
    // A length of 3 is too small for any row; the module must report the needed sigLen in `len`
    // and keep the operation alive, so the next call with that length succeeds and a third finds
    // it ended.
    CK_ULONG len = 3;
    std::string out(c.sigLen, '\0');
    EXPECT_RV(CKR_BUFFER_TOO_SMALL, p11_->C_Sign(s, (CK_BYTE_PTR)data.data(), (CK_ULONG)data.size(),
                                                 (CK_BYTE_PTR)&out[0], &len));
    EXPECT_EQ(c.sigLen, len);
    EXPECT_RV(CKR_OK, p11_->C_Sign(s, (CK_BYTE_PTR)data.data(), (CK_ULONG)data.size(), (CK_BYTE_PTR)&out[0], &len));
    EXPECT_RV(CKR_OPERATION_NOT_INITIALIZED,
              p11_->C_Sign(s, (CK_BYTE_PTR)data.data(), (CK_ULONG)data.size(), (CK_BYTE_PTR)&out[0], &len));
    EXPECT_RV(CKR_OK, verify(s, &m, pub, data, out));
    if (c.deterministic) EXPECT_EQ(sig, out);

    // Mechanisms that take a prepared hash are single-part only, so the update path is skipped for
    // them.
    if (c.rawLen) return;  // single-part only
    ASSERT_RV(CKR_OK, p11_->C_SignInit(s, &m, priv));
    // Ten-byte pieces: kMessage's 35 bytes go in as 10, 10, 10 and 5, since substr stops at the
    // end.
    for (size_t at = 0; at < data.size(); at += 10) {
        std::string part = data.substr(at, 10);
        ASSERT_RV(CKR_OK, p11_->C_SignUpdate(s, (CK_BYTE_PTR)part.data(), (CK_ULONG)part.size()));
    }
    // The capacity of out (sigLen) is offered; len comes back as the bytes written.
    len = (CK_ULONG)out.size();
    ASSERT_RV(CKR_OK, p11_->C_SignFinal(s, (CK_BYTE_PTR)&out[0], &len));
    out.resize(len);
    if (c.deterministic) EXPECT_EQ(sig, out);
    ASSERT_RV(CKR_OK, p11_->C_VerifyInit(s, &m, pub));
    // The split at 5 is unrelated to the 10-byte signing pieces, so verification must not depend
    // on how the data was cut.
    ASSERT_RV(CKR_OK, p11_->C_VerifyUpdate(s, (CK_BYTE_PTR)data.data(), 5));
    ASSERT_RV(CKR_OK, p11_->C_VerifyUpdate(s, (CK_BYTE_PTR)data.data() + 5, (CK_ULONG)data.size() - 5));
    EXPECT_RV(CKR_OK, p11_->C_VerifyFinal(s, (CK_BYTE_PTR)out.data(), (CK_ULONG)out.size()));
}

// The generator turns each row's name into the test name, e.g.
// Mechanisms/Signatures.SignVerifyAndTheLengthConvention/EcdsaP256.
INSTANTIATE_TEST_SUITE_P(Mechanisms, Signatures, ::testing::ValuesIn(kSignCases),
                         [](const ::testing::TestParamInfo<SignCase>& info) { return std::string(info.param.name); });

TEST_F(Crypto, GeneratedKeysAreLocalSensitiveAndNeverExtractable) {
    if (!offers(CKM_EC_KEY_PAIR_GEN)) GTEST_SKIP() << "the module generates no key pairs";
    CK_SESSION_HANDLE s = userSession();
    CK_OBJECT_HANDLE pub, priv;
    Template privT;
    // Token keys, so they outlive the reload below; generating them sensitive and unextractable is
    // what ALWAYS_SENSITIVE and NEVER_EXTRACTABLE then report.
    privT.boolean(CKA_TOKEN, true).boolean(CKA_SENSITIVE, true).boolean(CKA_EXTRACTABLE, false);
    ASSERT_RV(CKR_OK, generate(s, "", 2048, &pub, &priv, std::move(privT)));
    for (CK_OBJECT_HANDLE key : {pub, priv}) {
        EXPECT_TRUE(boolAttribute(s, key, CKA_LOCAL));
        EXPECT_EQ(CKM_RSA_PKCS_KEY_PAIR_GEN, ulongAttribute(s, key, CKA_KEY_GEN_MECHANISM));
    }
    EXPECT_EQ(2048u, ulongAttribute(s, pub, CKA_MODULUS_BITS));
    if (isOurs()) EXPECT_EQ(2048u, ulongAttribute(s, priv, CKA_MODULUS_BITS));  // SoftHSM2 keeps it on one half
    EXPECT_TRUE(boolAttribute(s, priv, CKA_ALWAYS_SENSITIVE));
    EXPECT_TRUE(boolAttribute(s, priv, CKA_NEVER_EXTRACTABLE));
    CK_RV rv;
    attribute(s, priv, CKA_PRIME_1, &rv);
    EXPECT_RV(CKR_ATTRIBUTE_SENSITIVE, rv);
    // A 2048-bit modulus is 256 bytes.
    EXPECT_EQ(256u, attribute(s, pub, CKA_MODULUS, &rv).size());

    // An EC public key carries its point as a DER OCTET STRING: 04 41 04 X Y for P-256.
    ASSERT_RV(CKR_OK, generate(s, kP256, 0, &pub, &priv));
    std::string point = attribute(s, pub, CKA_EC_POINT, &rv);
    // 67 bytes: the two-byte OCTET STRING header (0x41 = 65) plus the 65-byte uncompressed point,
    // 0x04 then 32-byte X and 32-byte Y.
    ASSERT_EQ(67u, point.size());
    EXPECT_EQ(std::string("\x04\x41\x04", 3), point.substr(0, 3));
    EXPECT_EQ(kP256, attribute(s, priv, CKA_EC_PARAMS, &rv));
    if (isOurs()) {
        // Both halves carry the public key as a SubjectPublicKeyInfo, the point at its end.
        for (CK_OBJECT_HANDLE key : {pub, priv}) {
            std::string spki = attribute(s, key, CKA_PUBLIC_KEY_INFO, &rv);
            ASSERT_EQ(91u, spki.size());
            EXPECT_EQ(std::string("\x30\x59\x30\x13", 4), spki.substr(0, 4));
            // 91 − 26 = 65, so the SubjectPublicKeyInfo's last 65 bytes must equal the point
            // without its two-byte OCTET STRING header.
            EXPECT_EQ(point.substr(2), spki.substr(26));
        }
    }

    // The token key pair survives a reload and still signs.
    reload();
    // A reload drops sessions, logins and handles, so a new session logs in and finds the key
    // again by class and type.
    s = openSession(true);
    ASSERT_RV(CKR_OK, login(s, CKU_USER, kUserPin));
    Template find;
    find.ulong(CKA_CLASS, CKO_PRIVATE_KEY).ulong(CKA_KEY_TYPE, CKK_RSA);
    // Qualified because the local Template named find hides the member function.
    std::vector<CK_OBJECT_HANDLE> keys = Crypto::find(s, find.attrs.data(), (CK_ULONG)find.attrs.size());
    ASSERT_EQ(1u, keys.size());
    CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(256u, sign(s, &m, keys[0], kMessage).size());
}

// An EC private key made elsewhere (as an imported one) carries no public
// point. Natively it signs as it stands; the DLL's library needs the point
// and takes it from the public key of the same CKA_ID, and without one the
// key is refused with a clear error rather than failing at C_Sign.
TEST_F(Crypto, EcPrivateKeyMadeElsewhereAndItsPublicPoint) {
    if (!offers(CKM_ECDSA, CKF_SIGN, 256)) GTEST_SKIP() << "the module offers no ECDSA on P-256";
    CK_SESSION_HANDLE s = userSession();
    CK_OBJECT_HANDLE genPub, genPriv, priv, pub;
    Template open;
    // Non-sensitive and extractable so CKA_VALUE can be read and re-imported as a separate object.
    open.boolean(CKA_SENSITIVE, false).boolean(CKA_EXTRACTABLE, true);
    ASSERT_RV(CKR_OK, generate(s, kP256, 0, &genPub, &genPriv, std::move(open)));
    CK_RV rv;
    std::string value = attribute(s, genPriv, CKA_VALUE, &rv);
    ASSERT_RV(CKR_OK, rv);
    std::string point = attribute(s, genPub, CKA_EC_POINT, &rv);
    Template privT, pubT;
    privT.ulong(CKA_CLASS, CKO_PRIVATE_KEY).ulong(CKA_KEY_TYPE, CKK_EC).bytes(CKA_EC_PARAMS, kP256);
    privT.bytes(CKA_VALUE, value).bytes(CKA_ID, "elsewhere").boolean(CKA_PRIVATE, true).boolean(CKA_SIGN, true);
    pubT.ulong(CKA_CLASS, CKO_PUBLIC_KEY).ulong(CKA_KEY_TYPE, CKK_EC).bytes(CKA_EC_PARAMS, kP256);
    pubT.bytes(CKA_EC_POINT, point).bytes(CKA_ID, "elsewhere").boolean(CKA_VERIFY, true);
    // Both imported objects share CKA_ID "elsewhere", which is how a matching public key is found;
    // the private one carries no point.
    ASSERT_RV(CKR_OK, create(s, privT, &priv));
    ASSERT_RV(CKR_OK, create(s, pubT, &pub));

    CK_MECHANISM m = {CKM_ECDSA, nullptr, 0};
    std::string hash(32, '\x42');
    std::string sig = sign(s, &m, priv, hash);
    // The imported scalar is the generated one, so the generated public key verifies its
    // signature.
    EXPECT_RV(CKR_OK, verify(s, &m, genPub, hash, sig));

    // With its public partner gone, the private key has no point to borrow.
    ASSERT_RV(CKR_OK, p11_->C_DestroyObject(s, pub));
#ifdef _WIN32
    // Our Windows DLL (not our native module behind the bridge).
    if (isOurs() && !g_config.bridged) {
        // The DLL build refuses at C_SignInit, so the test ends there.
        EXPECT_RV(CKR_KEY_TYPE_INCONSISTENT, p11_->C_SignInit(s, &m, priv));
        return;
    }
#endif
    EXPECT_RV(CKR_OK, verify(s, &m, genPub, hash, sign(s, &m, priv, hash)));
}

TEST_F(Crypto, KeyGenerationTemplates) {
    if (!offers(CKM_RSA_PKCS_KEY_PAIR_GEN)) GTEST_SKIP() << "the module generates no key pairs";
    CK_SESSION_HANDLE s = userSession();
    CK_OBJECT_HANDLE pub, priv;
    CK_MECHANISM rsa = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    // One unused element, so the zero-count templates are passed as non-null pointers.
    CK_ATTRIBUTE none[1];
    // An RSA pair asked with no modulus size must be refused as incomplete.
    EXPECT_RV(CKR_TEMPLATE_INCOMPLETE, p11_->C_GenerateKeyPair(s, &rsa, none, 0, none, 0, &pub, &priv));
    CK_MECHANISM sha = {CKM_SHA256, nullptr, 0};
    EXPECT_RV(CKR_MECHANISM_INVALID, p11_->C_GenerateKeyPair(s, &sha, none, 0, none, 0, &pub, &priv));
    Template wrongClass;
    wrongClass.ulong(CKA_CLASS, CKO_SECRET_KEY);
    CK_RV rv = generate(s, "", 2048, &pub, &priv, std::move(wrongClass));
    EXPECT_TRUE(rv == CKR_TEMPLATE_INCONSISTENT || rv == CKR_ATTRIBUTE_VALUE_INVALID) << rvName(rv);
    // The stricter checks below hold for this project's module only.
    if (!isOurs()) return;  // SoftHSM2 makes 512-bit keys and answers an unknown curve with CKR_GENERAL_ERROR
    EXPECT_RV(CKR_TEMPLATE_INCONSISTENT, rv);
    EXPECT_RV(CKR_KEY_SIZE_RANGE, generate(s, "", 512, &pub, &priv));
    // Ed25519's OID: a curve, but not one this token has.
    EXPECT_RV(CKR_CURVE_NOT_SUPPORTED, generate(s, std::string("\x06\x03\x2B\x65\x70", 5), 0, &pub, &priv));
    // Each refused generation must leave no object behind.
    EXPECT_TRUE(findAll(s).empty());
}

TEST_F(Crypto, OperationRules) {
    if (!offers(CKM_SHA256_RSA_PKCS) || !offers(CKM_ECDSA)) GTEST_SKIP() << "the module does not sign";
    CK_SESSION_HANDLE s = userSession();
    CK_OBJECT_HANDLE pub, priv, ecPub, ecPriv, noSign, noSignPub;
    ASSERT_RV(CKR_OK, generate(s, "", 2048, &pub, &priv));
    ASSERT_RV(CKR_OK, generate(s, kP256, 0, &ecPub, &ecPriv));
    Template forbid;
    forbid.boolean(CKA_SIGN, false);
    ASSERT_RV(CKR_OK, generate(s, kP256, 0, &noSignPub, &noSign, std::move(forbid)));
    CK_MECHANISM rsa = {CKM_SHA256_RSA_PKCS, nullptr, 0}, ec = {CKM_ECDSA, nullptr, 0};
    // The vendor value is one C_GetMechanismInfo also rejects in MechanismListAndInfoAgree.
    CK_MECHANISM unknown = {0x80001234UL, nullptr, 0}, digest = {CKM_SHA256, nullptr, 0};

    // noSign was generated with CKA_SIGN false, so the usage flag refuses it before any signing.
    EXPECT_RV(CKR_KEY_FUNCTION_NOT_PERMITTED, p11_->C_SignInit(s, &ec, noSign));
    // SoftHSM2 starts a mechanism with a key of the other type and fails only when signing.
    if (isOurs()) {
        EXPECT_RV(CKR_KEY_TYPE_INCONSISTENT, p11_->C_SignInit(s, &ec, priv));
        EXPECT_RV(CKR_KEY_TYPE_INCONSISTENT, p11_->C_SignInit(s, &rsa, ecPriv));
    }
    EXPECT_RV(CKR_MECHANISM_INVALID, p11_->C_SignInit(s, &unknown, priv));
    // A digest mechanism is valid for digesting but not as a signature mechanism.
    EXPECT_RV(CKR_MECHANISM_INVALID, p11_->C_SignInit(s, &digest, priv));
    CK_BYTE buf[512];
    CK_ULONG len = sizeof buf;
    // Nothing has been started, so both a sign and a verify final must report no operation.
    EXPECT_RV(CKR_OPERATION_NOT_INITIALIZED, p11_->C_Sign(s, buf, 4, buf, &len));
    EXPECT_RV(CKR_OPERATION_NOT_INITIALIZED, p11_->C_VerifyFinal(s, buf, 64));
    ASSERT_RV(CKR_OK, p11_->C_SignInit(s, &rsa, priv));
    // A second signature while one is pending is refused; the RSA signature stays active.
    EXPECT_RV(CKR_OPERATION_ACTIVE, p11_->C_SignInit(s, &ec, ecPriv));
    // A verification is another kind: ours runs it beside the signature
    // (SoftHSM2 has one operation per session).
    if (isOurs()) EXPECT_RV(CKR_OK, p11_->C_VerifyInit(s, &ec, ecPub));
    // Completes the pending RSA signature; len is 512, enough for the 256-byte result.
    EXPECT_RV(CKR_OK, p11_->C_Sign(s, buf, 4, buf, &len));

    // PSS parameters must match the mechanism.
    CK_RSA_PKCS_PSS_PARAMS pss = {CKM_SHA384, CKG_MGF1_SHA384, 48};
    CK_MECHANISM pssMech = {CKM_SHA256_RSA_PKCS_PSS, &pss, sizeof pss};
    // SoftHSM2 answers CKR_ARGUMENTS_BAD.
    CK_RV paramsBad = isOurs() ? CKR_MECHANISM_PARAM_INVALID : CKR_ARGUMENTS_BAD;
    if (offers(CKM_SHA256_RSA_PKCS_PSS)) EXPECT_RV(paramsBad, p11_->C_SignInit(s, &pssMech, priv));
    // Missing parameters are refused the same way, with the same code.
    pssMech.pParameter = nullptr;
    pssMech.ulParameterLen = 0;
    if (offers(CKM_SHA256_RSA_PKCS_PSS)) EXPECT_RV(paramsBad, p11_->C_SignInit(s, &pssMech, priv));

    // The private key is the user's: after a logout it is out of reach.
    ASSERT_RV(CKR_OK, p11_->C_Logout(s));
    // Any of the three codes passes, because modules differ in whether the handle disappears or
    // the login is checked.
    CK_RV rv = p11_->C_SignInit(s, &rsa, priv);
    EXPECT_TRUE(rv == CKR_KEY_HANDLE_INVALID || rv == CKR_OBJECT_HANDLE_INVALID || rv == CKR_USER_NOT_LOGGED_IN)
        << rvName(rv);
    if (isOurs()) EXPECT_RV(CKR_KEY_HANDLE_INVALID, rv);
}

TEST_F(Crypto, EncryptAndDecrypt) {
    if (!offers(CKM_RSA_PKCS, CKF_ENCRYPT) && !offers(CKM_RSA_PKCS_OAEP, CKF_ENCRYPT))
        GTEST_SKIP() << "the module does not encrypt";
    CK_SESSION_HANDLE s = userSession();
    CK_OBJECT_HANDLE pub, priv;
    ASSERT_RV(CKR_OK, generate(s, "", 2048, &pub, &priv));
    std::string label = "a label";
    CK_RSA_PKCS_OAEP_PARAMS oaep = {CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, &label[0], (CK_ULONG)label.size()};
    // SoftHSM2 knows OAEP with SHA-1 and no label only.
    if (!isOurs()) oaep = {CKM_SHA_1, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0};
    CK_MECHANISM mechs[] = {{CKM_RSA_PKCS, nullptr, 0}, {CKM_RSA_PKCS_OAEP, &oaep, sizeof oaep}};
    // Largest plaintexts for a 256-byte key: 256 − 11 = 245 for PKCS #1 v1.5, and 256 − 2×32 − 2 =
    // 190 with SHA-256 OAEP (214 with SHA-1).
    const size_t limits[] = {256 - 11, 256 - 2 * hashLen(oaep.hashAlg) - 2};
    for (int i = 0; i < 2; ++i) {
        CK_MECHANISM* m = &mechs[i];
        // A mechanism the list does not offer for both directions is skipped instead of failing.
        if (!offers(m->mechanism, CKF_ENCRYPT | CKF_DECRYPT)) continue;  // said by the mechanism list
        std::string plain = "secret " + std::to_string(i);
        ASSERT_RV(CKR_OK, p11_->C_EncryptInit(s, m, pub));
        CK_ULONG len = 0;
        ASSERT_RV(CKR_OK, p11_->C_Encrypt(s, (CK_BYTE_PTR)plain.data(), (CK_ULONG)plain.size(), nullptr, &len));
        // The ciphertext is always as long as the modulus, 256 bytes.
        EXPECT_EQ(256u, len);
        std::string cipher(len, '\0');
        ASSERT_RV(CKR_OK, p11_->C_Encrypt(s, (CK_BYTE_PTR)plain.data(), (CK_ULONG)plain.size(),
                                          (CK_BYTE_PTR)&cipher[0], &len));
        ASSERT_RV(CKR_OK, p11_->C_DecryptInit(s, m, priv));
        // 256 bytes of room; len comes back as the plaintext's real length, so only that prefix is
        // compared.
        std::string back(256, '\0');
        len = (CK_ULONG)back.size();
        ASSERT_RV(CKR_OK, p11_->C_Decrypt(s, (CK_BYTE_PTR)cipher.data(), (CK_ULONG)cipher.size(),
                                          (CK_BYTE_PTR)&back[0], &len));
        EXPECT_EQ(plain, back.substr(0, len));

        // One byte over the limit must be refused.
        std::string tooLong(limits[i] + 1, 'x');
        ASSERT_RV(CKR_OK, p11_->C_EncryptInit(s, m, pub));
        len = (CK_ULONG)cipher.size();
        CK_RV rv = p11_->C_Encrypt(s, (CK_BYTE_PTR)tooLong.data(), (CK_ULONG)tooLong.size(), (CK_BYTE_PTR)&cipher[0],
                                   &len);
        EXPECT_NE(Rv{CKR_OK}, Rv{rv});
        if (isOurs()) EXPECT_RV(CKR_DATA_LEN_RANGE, rv);
        // Flipping a bit inside the ciphertext makes the padding check fail on decryption.
        cipher[100] ^= 0x40;
        ASSERT_RV(CKR_OK, p11_->C_DecryptInit(s, m, priv));
        len = (CK_ULONG)back.size();
        rv = p11_->C_Decrypt(s, (CK_BYTE_PTR)cipher.data(), (CK_ULONG)cipher.size(), (CK_BYTE_PTR)&back[0], &len);
        EXPECT_NE(Rv{CKR_OK}, Rv{rv});
        if (isOurs()) EXPECT_RV(CKR_ENCRYPTED_DATA_INVALID, rv);
    }
    // Decryption needs a private key, encryption a public one.
    CK_MECHANISM* any = offers(CKM_RSA_PKCS, CKF_DECRYPT) ? &mechs[0] : &mechs[1];
    EXPECT_RV(CKR_KEY_FUNCTION_NOT_PERMITTED, p11_->C_DecryptInit(s, any, pub));
}

TEST_F(Crypto, DigestsKnownAnswers) {
    struct {
        CK_MECHANISM_TYPE mech;
        const char* hexOfAbc;
    } cases[] = {
        {CKM_SHA_1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {CKM_SHA256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {CKM_SHA384,
         "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        {CKM_SHA512,
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
         "454d4423643ce80e2a9ac94fa54ca49f"},
    };
    CK_SESSION_HANDLE s = openSession(false);
    for (const auto& c : cases) {
        // GTEST_SKIP ends the whole test, so digests after a missing one are not checked either.
        if (!offers(c.mech)) GTEST_SKIP() << "the module offers no digest " << c.mech;
        CK_MECHANISM m = {c.mech, nullptr, 0};
        CK_BYTE out[64];
        CK_ULONG len = sizeof out;
        ASSERT_RV(CKR_OK, p11_->C_DigestInit(s, &m));
        // A second init while a digest is pending is refused and leaves the first one running.
        EXPECT_RV(CKR_OPERATION_ACTIVE, p11_->C_DigestInit(s, &m));
        // 64 bytes of room fit the longest digest here, SHA-512.
        ASSERT_RV(CKR_OK, p11_->C_Digest(s, (CK_BYTE_PTR) "abc", 3, out, &len));
        std::string hex;
        char two[3];
        for (CK_ULONG i = 0; i < len; ++i) {
            snprintf(two, sizeof two, "%02x", out[i]);
            hex += two;
        }
        EXPECT_EQ(c.hexOfAbc, hex);
        ASSERT_RV(CKR_OK, p11_->C_DigestInit(s, &m));
        ASSERT_RV(CKR_OK, p11_->C_DigestUpdate(s, (CK_BYTE_PTR) "a", 1));
        ASSERT_RV(CKR_OK, p11_->C_DigestUpdate(s, (CK_BYTE_PTR) "bc", 2));
        CK_BYTE again[64];
        // A one-byte buffer gets CKR_BUFFER_TOO_SMALL with the needed length; the digest stays
        // active so the next call, with that length, finishes it.
        CK_ULONG againLen = 1;
        EXPECT_RV(CKR_BUFFER_TOO_SMALL, p11_->C_DigestFinal(s, again, &againLen));
        EXPECT_EQ(len, againLen);
        ASSERT_RV(CKR_OK, p11_->C_DigestFinal(s, again, &againLen));
        // Two updates, "a" then "bc", must give the same digest as the single call.
        EXPECT_EQ(0, memcmp(out, again, len));
    }
}

TEST_F(Crypto, MechanismListAndInfoAgree) {
    CK_ULONG n = 0;
    ASSERT_RV(CKR_OK, p11_->C_GetMechanismList(slot_, nullptr, &n));
    // One spare slot; the second call sets n to the real count, which trims the list.
    std::vector<CK_MECHANISM_TYPE> list(n + 1);
    ASSERT_RV(CKR_OK, p11_->C_GetMechanismList(slot_, list.data(), &n));
    list.resize(n);
    for (CK_MECHANISM_TYPE m : list) {
        CK_MECHANISM_INFO info;
        EXPECT_RV(CKR_OK, p11_->C_GetMechanismInfo(slot_, m, &info)) << m;
        // Every listed mechanism must report at least one capability flag.
        EXPECT_NE(0u, info.flags) << m;
    }
    CK_MECHANISM_INFO info;
    EXPECT_RV(CKR_MECHANISM_INVALID, p11_->C_GetMechanismInfo(slot_, 0x80001234UL, &info));
    if (!offers(CKM_RSA_PKCS_KEY_PAIR_GEN)) return;
    ASSERT_RV(CKR_OK, p11_->C_GetMechanismInfo(slot_, CKM_RSA_PKCS_KEY_PAIR_GEN, &info));
    EXPECT_TRUE(info.flags & CKF_GENERATE_KEY_PAIR);
    // The advertised range must include 1024 to 4096 bits.
    EXPECT_LE(info.ulMinKeySize, 1024u);
    EXPECT_GE(info.ulMaxKeySize, 4096u);
    if (!isOurs()) return;
    // Ours: exactly the mechanisms it can carry out. Natively (OpenSSL) all
    // 22; the DLL leaves out what the system's CNG does not perform (Wine's
    // lacks some), which the cases above then skip.
#ifdef _WIN32
    EXPECT_LE(list.size(), 22u);
    if (!offers(CKM_ECDSA_SHA256)) return;
    ASSERT_RV(CKR_OK, p11_->C_GetMechanismInfo(slot_, CKM_ECDSA_SHA256, &info));
    EXPECT_EQ(256u, info.ulMinKeySize);
    EXPECT_TRUE(info.ulMaxKeySize == 256 || info.ulMaxKeySize == 384 || info.ulMaxKeySize == 521) << info.ulMaxKeySize;
#else
    EXPECT_EQ(22u, list.size());
    ASSERT_RV(CKR_OK, p11_->C_GetMechanismInfo(slot_, CKM_ECDSA_SHA256, &info));
    EXPECT_EQ(256u, info.ulMinKeySize);
    EXPECT_EQ(521u, info.ulMaxKeySize);
#endif
    // info here is always that of CKM_ECDSA_SHA256, since the Windows branch returns early when it
    // is not offered.
    EXPECT_EQ(CKF_SIGN | CKF_VERIFY | CKF_EC_F_P | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS, info.flags);
}

TEST_F(Crypto, RandomBytes) {
    CK_SESSION_HANDLE s = openSession(false);
    // Zeroed first, so two calls that wrote nothing would leave equal buffers and fail the
    // inequality check.
    CK_BYTE a[32] = {0}, b[32] = {0};
    ASSERT_RV(CKR_OK, p11_->C_GenerateRandom(s, a, sizeof a));
    ASSERT_RV(CKR_OK, p11_->C_GenerateRandom(s, b, sizeof b));
    EXPECT_NE(0, memcmp(a, b, sizeof a));
    // A null output buffer with a non-zero length must be refused.
    EXPECT_RV(CKR_ARGUMENTS_BAD, p11_->C_GenerateRandom(s, nullptr, 4));
}
