// The software token under attack and abuse: the PIN lockout against killed
// and failing writers, the token key shared by several processes, key values
// that never reach a file or stay in memory in the clear, attributes a caller
// may not claim, and input that must be refused without a crash.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "module/st_module.h"
#include "seal/st_seal.h"
#include "softtoken_test_support.h"
#include "store/st_store.h"

namespace {

std::string tokenValue(const std::string &dir, const char *key, int slot = 0) {
    std::map<std::string, std::string> kv;
    std::string why;
    EXPECT_TRUE(stKvParse(stTestReadFile(dir + "/slot" + std::to_string(slot) + "/token.txt"), &kv, &why)) << why;
    return kv[key];
}

// Runs fn in a child process and returns its wait status.
int inChild(const std::function<void()> &fn) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        fn();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

}  // namespace

class SoftTokenHardening : public SoftTokenTest {
  protected:
    CK_SESSION_INFO sessionInfo(CK_SESSION_HANDLE s) {
        CK_SESSION_INFO info;
        memset(&info, 0, sizeof info);
        EXPECT_EQ(CKR_OK, p11->C_GetSessionInfo(s, &info));
        return info;
    }
};

// ---- the PIN lockout ----------------------------------------------------------

TEST_F(SoftTokenHardening, RightPinDoesNotLogInWhenItsAttemptCannotBeCounted) {
    setUserPin(0, "1234");
    CK_SESSION_HANDLE s = openSession(0);
    stFsFailWrites = true;
    EXPECT_EQ(CKR_DEVICE_ERROR, login(s, CKU_USER, "1234"));
    EXPECT_EQ(CKR_DEVICE_ERROR, login(s, CKU_SO, "saffron"));
    stFsFailWrites = false;
    EXPECT_EQ((CK_STATE)CKS_RW_PUBLIC_SESSION, sessionInfo(s).state);
    EXPECT_EQ("0", tokenValue(dir, "user_failed"));
    EXPECT_EQ(CKR_OK, login(s, CKU_USER, "1234"));
}

// A process killed after its attempt was counted and before the PIN was
// checked has spent the attempt, whether its PIN was right or wrong.
TEST_F(SoftTokenHardening, LoginKilledBeforeTheCheckStillCounts) {
    setUserPin(0, "1234");
    struct Case {
        CK_USER_TYPE who;
        const char *pin;
        const char *counter;
    } cases[] = {{CKU_USER, "1234", "user_failed"}, {CKU_USER, "9999", "user_failed"}, {CKU_SO, "saffron", "so_failed"}};
    int expectUser = 0;
    for (const Case &c : cases) {
        ASSERT_EQ(CKR_OK, p11->C_Finalize(nullptr));
        int status = inChild([&c] {
            CK_FUNCTION_LIST *m = stFunctionList();
            if (m->C_Initialize(nullptr) != CKR_OK) _exit(2);
            CK_SESSION_HANDLE h = 0;
            if (m->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h) != CKR_OK) _exit(3);
            stPinCountedHook = [] { raise(SIGKILL); };
            m->C_Login(h, c.who, (CK_UTF8CHAR_PTR)c.pin, (CK_ULONG)strlen(c.pin));
            _exit(4);  // the hook did not run
        });
        ASSERT_TRUE(WIFSIGNALED(status)) << c.pin << ": status " << status;
        ASSERT_EQ(CKR_OK, p11->C_Initialize(nullptr));
        if (c.who == CKU_USER) ++expectUser;
        EXPECT_EQ(std::to_string(c.who == CKU_USER ? expectUser : 1), tokenValue(dir, c.counter)) << c.pin;
    }
    EXPECT_TRUE(tokenInfo(0).flags & CKF_USER_PIN_COUNT_LOW);
    CK_SESSION_HANDLE s = openSession(0);
    ASSERT_EQ(CKR_OK, login(s, CKU_USER, "1234"));
    EXPECT_EQ("0", tokenValue(dir, "user_failed"));
}

// ---- the token key shared by processes ----------------------------------------

// A token without an SO copy: the SO's C_InitPIN in another process makes a
// new key. This process, logged in with the old key, must not seal a new
// object under it: it is logged out, and the object is refused.
TEST_F(SoftTokenHardening, ProcessHoldingAReplacedKeyLogsOutInsteadOfSealingUnderIt) {
    setUserPin(0, "1234");
    ASSERT_EQ(0, stTestCtl(dir, {"remove", "0"}));
    ASSERT_EQ(0, stTestCtl(dir, {"insert", "0", "--so-pin", "87654321"}));
    ASSERT_EQ("-", tokenValue(dir, "so_key"));
    CK_SESSION_HANDLE s = openSession(0);
    ASSERT_EQ(CKR_OK, login(s, CKU_USER, "1234"));
    std::string genBefore = tokenValue(dir, "key_gen");

    int status = inChild([] {
        CK_FUNCTION_LIST *m = stFunctionList();
        m->C_Finalize(nullptr);
        if (m->C_Initialize(nullptr) != CKR_OK) _exit(2);
        CK_SESSION_HANDLE h = 0;
        if (m->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h) != CKR_OK) _exit(3);
        if (m->C_Login(h, CKU_SO, (CK_UTF8CHAR_PTR) "87654321", 8) != CKR_OK) _exit(4);
        if (m->C_InitPIN(h, (CK_UTF8CHAR_PTR) "5555", 4) != CKR_OK) _exit(5);
        m->C_Finalize(nullptr);
        _exit(0);
    });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_NE(genBefore, tokenValue(dir, "key_gen"));

    // This process notices at its next call.
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1},
                        {CKA_VALUE, (void *)"kept", 4}};
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, p11->C_CreateObject(s, t, 4, &h));
    EXPECT_EQ((CK_STATE)CKS_RW_PUBLIC_SESSION, sessionInfo(s).state);
    // With the new PIN the object is made, and another process reads it.
    ASSERT_EQ(CKR_OK, login(s, CKU_USER, "5555"));
    ASSERT_EQ(CKR_OK, p11->C_CreateObject(s, t, 4, &h));
    reinitialize();
    s = openSession(0);
    ASSERT_EQ(CKR_OK, login(s, CKU_USER, "5555"));
    EXPECT_EQ(1u, findAll(s).size());
    EXPECT_EQ(std::string::npos, stTestReadFile(dir + "/slot0/damaged.txt").find("obj-"));
}

// ---- keys with CKA_PRIVATE false ------------------------------------------------

// Every kind of key material, made public (CKA_PRIVATE false) on the token,
// reaches its file only sealed; after a login in a new process it is back.
TEST_F(SoftTokenHardening, PublicKeyMaterialIsSealedAtRest) {
    setUserPin(0, "1234");
    CK_SESSION_HANDLE s = openSession(0);
    ASSERT_EQ(CKR_OK, login(s, CKU_USER, "1234"));
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    const std::string aes(32, '\x5c'), generic = "generic-secret-value!", ecScalar(32, '\x3b'),
                      rsaD(128, '\x6d');
    struct Case {
        const char *name;
        CK_OBJECT_CLASS cls;
        CK_KEY_TYPE type;
        CK_ATTRIBUTE_TYPE valueType;
        const std::string *value;
        bool sensitive, extractable;
    } cases[] = {
        {"aes", CKO_SECRET_KEY, CKK_AES, CKA_VALUE, &aes, true, false},
        {"generic", CKO_SECRET_KEY, CKK_GENERIC_SECRET, CKA_VALUE, &generic, false, true},
        {"ec", CKO_PRIVATE_KEY, CKK_EC, CKA_VALUE, &ecScalar, true, false},
        {"rsa", CKO_PRIVATE_KEY, CKK_RSA, CKA_PRIVATE_EXPONENT, &rsaD, false, true},
    };
    for (const Case &c : cases) {
        CK_ATTRIBUTE t[] = {
            {CKA_CLASS, (void *)&c.cls, sizeof c.cls},
            {CKA_KEY_TYPE, (void *)&c.type, sizeof c.type},
            {CKA_TOKEN, &yes, 1},
            {CKA_PRIVATE, &no, 1},
            {CKA_SENSITIVE, c.sensitive ? &yes : &no, 1},
            {CKA_EXTRACTABLE, c.extractable ? &yes : &no, 1},
            {CKA_LABEL, (void *)c.name, (CK_ULONG)strlen(c.name)},
            {c.valueType, (void *)c.value->data(), (CK_ULONG)c.value->size()},
        };
        CK_OBJECT_HANDLE h = 0;
        ASSERT_EQ(CKR_OK, p11->C_CreateObject(s, t, sizeof t / sizeof t[0], &h)) << c.name;
        EXPECT_EQ(std::vector<std::string>(), stTestFilesHolding(dir, *c.value)) << c.name;
    }
    // A generated EC key with CKA_PRIVATE false: its value read back, then looked for.
    CK_MECHANISM gen = {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    const unsigned char p256[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
    CK_ATTRIBUTE pubT[] = {{CKA_TOKEN, &yes, 1}, {CKA_EC_PARAMS, (void *)p256, sizeof p256}};
    CK_ATTRIBUTE privT[] = {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &no, 1}, {CKA_SENSITIVE, &no, 1},
                            {CKA_EXTRACTABLE, &yes, 1}};
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(CKR_OK, p11->C_GenerateKeyPair(s, &gen, pubT, 2, privT, 4, &pub, &priv));
    std::string d(64, '\0');
    CK_ATTRIBUTE v = {CKA_VALUE, &d[0], (CK_ULONG)d.size()};
    ASSERT_EQ(CKR_OK, p11->C_GetAttributeValue(s, priv, &v, 1));
    d.resize(v.ulValueLen);
    ASSERT_GE(d.size(), 24u);
    EXPECT_EQ(std::vector<std::string>(), stTestFilesHolding(dir, d));

    // Without a login the key is not there to use; with one it is whole.
    reinitialize();
    s = openSession(0);
    EXPECT_EQ(1u, findAll(s).size()) << "only the public half of the pair is listed";
    ASSERT_EQ(CKR_OK, login(s, CKU_USER, "1234"));
    EXPECT_EQ(6u, findAll(s).size());
    // Still CKA_PRIVATE false, as the caller asked.
    CK_BBOOL priv2 = CK_TRUE;
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_ATTRIBUTE find[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, (void *)"generic", 7}};
    ASSERT_EQ(CKR_OK, p11->C_FindObjectsInit(s, find, 2));
    CK_OBJECT_HANDLE found = 0;
    CK_ULONG n = 0;
    ASSERT_EQ(CKR_OK, p11->C_FindObjects(s, &found, 1, &n));
    ASSERT_EQ(CKR_OK, p11->C_FindObjectsFinal(s));
    ASSERT_EQ(1u, n);
    CK_ATTRIBUTE a[] = {{CKA_PRIVATE, &priv2, 1}, {CKA_VALUE, &d[0], (CK_ULONG)d.size()}};
    ASSERT_EQ(CKR_OK, p11->C_GetAttributeValue(s, found, a, 2));
    EXPECT_EQ(CK_FALSE, priv2);
    EXPECT_EQ(generic, d.substr(0, a[1].ulValueLen));
}

// ---- lengths no caller can mean ------------------------------------------------

// Lengths far beyond anything the token holds are refused before any copy
// (under AddressSanitizer a copy would be a report, an allocation an abort).
TEST_F(SoftTokenHardening, HugeLengthsAreRefusedWithoutACrash) {
    setUserPin(0, "1234");
    CK_SESSION_HANDLE s = openSession(0);
    ASSERT_EQ(CKR_OK, login(s, CKU_USER, "1234"));
    const CK_ULONG huge[] = {~(CK_ULONG)0, (CK_ULONG)1 << (sizeof(CK_ULONG) > 4 ? 40 : 31), ST_MAX_VALUE_LEN + 1};
    char small[8] = "label";
    CK_OBJECT_CLASS cls = CKO_DATA;
    for (CK_ULONG len : huge) {
        SCOPED_TRACE(len);
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, small, len}};
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, p11->C_CreateObject(s, t, 2, &h));
        CK_MECHANISM gen = {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
        CK_ATTRIBUTE pubT[] = {{CKA_LABEL, small, len}};
        CK_OBJECT_HANDLE pub = 0, priv = 0;
        EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, p11->C_GenerateKeyPair(s, &gen, pubT, 1, pubT, 1, &pub, &priv));

        CK_MECHANISM sha = {CKM_SHA256, nullptr, 0};
        unsigned char out[64];
        CK_ULONG outLen = sizeof out;
        if (len > ST_MAX_DATA_LEN) {
            ASSERT_EQ(CKR_OK, p11->C_DigestInit(s, &sha));
            EXPECT_EQ(CKR_ARGUMENTS_BAD, p11->C_Digest(s, (CK_BYTE_PTR)small, len, out, &outLen));
            ASSERT_EQ(CKR_OK, p11->C_DigestInit(s, &sha));
            ASSERT_EQ(CKR_OK, p11->C_DigestUpdate(s, (CK_BYTE_PTR)small, 4));
            EXPECT_EQ(CKR_ARGUMENTS_BAD, p11->C_DigestUpdate(s, (CK_BYTE_PTR)small, len));
            // The refused call ended the operation.
            EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, p11->C_DigestFinal(s, out, &outLen));
        }
    }
    // An OAEP label of an impossible length.
    CK_MECHANISM rsaGen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ULONG bits = 2048;
    CK_ATTRIBUTE pubT[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}};
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(CKR_OK, p11->C_GenerateKeyPair(s, &rsaGen, pubT, 1, nullptr, 0, &pub, &priv));
    CK_RSA_PKCS_OAEP_PARAMS oaep = {CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, small, ~(CK_ULONG)0};
    CK_MECHANISM m = {CKM_RSA_PKCS_OAEP, &oaep, sizeof oaep};
    EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, p11->C_EncryptInit(s, &m, pub));
}

// PSS: the salt must fit the encoded message: sLen <= emLen - hLen - 2,
// emLen = ceil((modBits - 1) / 8). Checked when the operation starts.
TEST_F(SoftTokenHardening, PssSaltLengthMustFitTheKey) {
    setUserPin(0, "1234");
    CK_SESSION_HANDLE s = openSession(0);
    ASSERT_EQ(CKR_OK, login(s, CKU_USER, "1234"));
    struct Case {
        CK_ULONG bits, sLen;
        CK_RV rv;
    } cases[] = {
        {2048, 0, CKR_OK},
        {2048, 256 - 32 - 2, CKR_OK},
        {2048, 256 - 32 - 1, CKR_MECHANISM_PARAM_INVALID},
        {2048, ~(CK_ULONG)1, CKR_MECHANISM_PARAM_INVALID},  // once taken as -2, the library's "longest salt"
        {2049, 256 - 32 - 2, CKR_OK},                      // 257 modulus bytes, emLen still 256
        {2049, 256 - 32 - 1, CKR_MECHANISM_PARAM_INVALID},
    };
    std::map<CK_ULONG, std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE>> keys;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.bits) + " bits, sLen " + std::to_string(c.sLen));
        if (!keys.count(c.bits)) {
            CK_MECHANISM gen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
            CK_ULONG bits = c.bits;
            CK_ATTRIBUTE pubT[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}};
            CK_OBJECT_HANDLE pub = 0, priv = 0;
            ASSERT_EQ(CKR_OK, p11->C_GenerateKeyPair(s, &gen, pubT, 1, nullptr, 0, &pub, &priv));
            keys[c.bits] = {pub, priv};
        }
        CK_RSA_PKCS_PSS_PARAMS pss = {CKM_SHA256, CKG_MGF1_SHA256, c.sLen};
        CK_MECHANISM m = {CKM_SHA256_RSA_PKCS_PSS, &pss, sizeof pss};
        ASSERT_EQ(c.rv, p11->C_SignInit(s, &m, keys[c.bits].second));
        ASSERT_EQ(c.rv, p11->C_VerifyInit(s, &m, keys[c.bits].first));
        if (c.rv != CKR_OK) continue;
        unsigned char sig[512];
        CK_ULONG sigLen = sizeof sig;
        ASSERT_EQ(CKR_OK, p11->C_Sign(s, (CK_BYTE_PTR) "message", 7, sig, &sigLen));
        EXPECT_EQ(CKR_OK, p11->C_Verify(s, (CK_BYTE_PTR) "message", 7, sig, sigLen));
    }
}

// A request longer than one chunk of the random source is filled to its end.
TEST_F(SoftTokenHardening, GenerateRandomFillsEveryChunk) {
    CK_SESSION_HANDLE s = openSession(0);
    size_t len = 2 * ST_RANDOM_CHUNK + 96;
    std::vector<unsigned char> buf(len, 0);
    ASSERT_EQ(CKR_OK, p11->C_GenerateRandom(s, buf.data(), (CK_ULONG)len));
    for (size_t at : {(size_t)0, (size_t)ST_RANDOM_CHUNK, 2 * (size_t)ST_RANDOM_CHUNK, len - 64}) {
        size_t zeros = 0;
        for (size_t i = at; i < at + 64; ++i) zeros += buf[i] == 0;
        EXPECT_LT(zeros, 16u) << "bytes at " << at << " were left unfilled";
    }
}

// ---- attributes only the token sets ---------------------------------------------

TEST_F(SoftTokenHardening, ImportedKeysCannotClaimTheTokenMadeThem) {
    setUserPin(0, "1234");
    CK_SESSION_HANDLE s = openSession(0);
    ASSERT_EQ(CKR_OK, login(s, CKU_USER, "1234"));
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE type = CKK_AES;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_ULONG mech = CKM_EC_KEY_PAIR_GEN;
    const std::string value(16, '\x11');
    struct Case {
        CK_ATTRIBUTE extra;
        CK_RV rv;
    } cases[] = {
        {{CKA_ALWAYS_SENSITIVE, &yes, 1}, CKR_ATTRIBUTE_READ_ONLY},
        {{CKA_ALWAYS_SENSITIVE, &no, 1}, CKR_ATTRIBUTE_READ_ONLY},
        {{CKA_NEVER_EXTRACTABLE, &yes, 1}, CKR_ATTRIBUTE_READ_ONLY},
        {{CKA_KEY_GEN_MECHANISM, &mech, sizeof mech}, CKR_ATTRIBUTE_READ_ONLY},
        {{CKA_LOCAL, &yes, 1}, CKR_ATTRIBUTE_READ_ONLY},
        {{CKA_ALWAYS_AUTHENTICATE, &yes, 1}, CKR_ATTRIBUTE_VALUE_INVALID},
        {{CKA_ALWAYS_AUTHENTICATE, &no, 1}, CKR_OK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.extra.type);
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_KEY_TYPE, &type, sizeof type},
                            {CKA_SENSITIVE, &yes, 1},
                            {CKA_EXTRACTABLE, &no, 1},
                            {CKA_VALUE, (void *)value.data(), (CK_ULONG)value.size()},
                            c.extra};
        CK_OBJECT_HANDLE h = 0;
        ASSERT_EQ(c.rv, p11->C_CreateObject(s, t, 6, &h));
        if (c.rv != CKR_OK) continue;
        // Sensitive and not extractable as asked, but never "always".
        CK_BBOOL always = CK_TRUE, never = CK_TRUE;
        CK_ATTRIBUTE q[] = {{CKA_ALWAYS_SENSITIVE, &always, 1}, {CKA_NEVER_EXTRACTABLE, &never, 1}};
        ASSERT_EQ(CKR_OK, p11->C_GetAttributeValue(s, h, q, 2));
        EXPECT_EQ(CK_FALSE, always);
        EXPECT_EQ(CK_FALSE, never);
    }
    // A generated key that would need a login per use is refused too.
    CK_MECHANISM gen = {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    const unsigned char p256[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
    CK_ATTRIBUTE pubT[] = {{CKA_EC_PARAMS, (void *)p256, sizeof p256}};
    CK_ATTRIBUTE privT[] = {{CKA_ALWAYS_AUTHENTICATE, &yes, 1}};
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, p11->C_GenerateKeyPair(s, &gen, pubT, 1, privT, 1, &pub, &priv));
    // No key needs it, so a context-specific login has nothing to apply to.
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, login(s, CKU_CONTEXT_SPECIFIC, "1234"));
}

// ---- logout ------------------------------------------------------------------------

// The logout destroys private session objects and stops operations that use a
// private key; public session objects and other operations stay.
TEST_F(SoftTokenHardening, LogoutDestroysPrivateSessionObjectsAndEndsPrivateKeyOperations) {
    setUserPin(0, "1234");
    CK_SESSION_HANDLE s = openSession(0), other = openSession(0);
    ASSERT_EQ(CKR_OK, login(s, CKU_USER, "1234"));
    CK_OBJECT_HANDLE privData = createData(s, "private session", false, true);
    CK_OBJECT_HANDLE pubData = createData(s, "public session", false, false);
    CK_MECHANISM gen = {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    const unsigned char p256[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
    CK_ATTRIBUTE pubT[] = {{CKA_EC_PARAMS, (void *)p256, sizeof p256}};
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(CKR_OK, p11->C_GenerateKeyPair(s, &gen, pubT, 1, nullptr, 0, &pub, &priv));
    CK_MECHANISM ecdsa = {CKM_ECDSA, nullptr, 0}, sha = {CKM_SHA256, nullptr, 0};
    ASSERT_EQ(CKR_OK, p11->C_SignInit(other, &ecdsa, priv));
    ASSERT_EQ(CKR_OK, p11->C_VerifyInit(other, &ecdsa, pub));
    ASSERT_EQ(CKR_OK, p11->C_DigestInit(s, &sha));

    ASSERT_EQ(CKR_OK, p11->C_Logout(s));
    ASSERT_EQ(CKR_OK, login(s, CKU_USER, "1234"));
    char buf[64];
    CK_ATTRIBUTE label = {CKA_LABEL, buf, sizeof buf};
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, p11->C_GetAttributeValue(s, privData, &label, 1));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, p11->C_GetAttributeValue(s, priv, &label, 1));
    EXPECT_EQ(CKR_OK, p11->C_GetAttributeValue(s, pubData, &label, 1));
    unsigned char hash[32] = {1}, sig[128];
    CK_ULONG sigLen = sizeof sig;
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, p11->C_Sign(other, hash, 32, sig, &sigLen));
    EXPECT_EQ(CKR_SIGNATURE_LEN_RANGE, p11->C_Verify(other, hash, 32, sig, 1));  // still active
    CK_ULONG digestLen = sizeof sig;
    EXPECT_EQ(CKR_OK, p11->C_Digest(s, hash, 32, sig, &digestLen));
}

// ---- a planted object -------------------------------------------------------------

// Once every private object of a token is sealed, a private object file in the
// clear did not come from the token: it is damage, not adopted and re-sealed.
TEST_F(SoftTokenHardening, PlantedUnsealedPrivateObjectIsDamage) {
    setUserPin(0, "1234");
    CK_SESSION_HANDLE s = openSession(0);
    ASSERT_EQ(CKR_OK, login(s, CKU_USER, "1234"));
    createData(s, "genuine", true, true);
    ASSERT_EQ("1", tokenValue(dir, "converted"));
    ASSERT_EQ(CKR_OK, p11->C_Finalize(nullptr));

    StTokenRecord rec;
    std::string why;
    ASSERT_EQ(ST_OK, stLoadToken(dir, 0, &rec, &why));
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_BBOOL yes = CK_TRUE;
    for (uint64_t id : {90, 91}) {
        StObjectRecord planted;
        planted.id = id;
        planted.attrs[CKA_CLASS].assign((uint8_t *)&cls, (uint8_t *)&cls + sizeof cls);
        planted.attrs[CKA_PRIVATE].assign(&yes, &yes + 1);
        planted.attrs[CKA_LABEL] = {'p', 'l', 'a', 'n', 't', 'e', 'd'};
        if (id == 91) planted.attrs.erase(CKA_PRIVATE);  // a key is private whatever CKA_PRIVATE says
        ASSERT_EQ(ST_OK, stSaveObject(dir, 0, rec.epoch, planted));
    }
    std::string file90 = dir + "/slot0/" + stObjectFileName(rec.epoch, 90);
    std::string before = stTestReadFile(file90);

    ASSERT_EQ(CKR_OK, p11->C_Initialize(nullptr));
    s = openSession(0);
    ASSERT_EQ(CKR_OK, login(s, CKU_USER, "1234"));
    EXPECT_EQ(1u, findAll(s).size());
    EXPECT_EQ(before, stTestReadFile(file90));  // left as found, not sealed as genuine
    std::string out;
    ASSERT_EQ(0, stTestCtl(dir, {"status"}, &out));
    for (uint64_t id : {90, 91})
        EXPECT_NE(std::string::npos, out.find("  damaged object (skipped): slot0/" + stObjectFileName(rec.epoch, id) +
                                              ": private values in the clear on a sealed token\n"))
            << out;
}

// ---- the factory SO PIN --------------------------------------------------------------

// Nothing is wrapped under the SO PIN everyone knows: the key gets its SO
// copy only once the SO has a PIN of its own.
TEST_F(SoftTokenHardening, NoSoCopyUnderTheFactorySoPin) {
    auto copies = [this] {
        std::string out;
        EXPECT_EQ(0, stTestCtl(dir, {"status"}, &out));
        size_t at = out.find("  token key copies: ");
        return at == std::string::npos ? out : out.substr(at, out.find('\n', at) - at);
    };
    EXPECT_EQ("  token key copies: user no, SO no", copies());
    setUserPin(0, "1234");  // the SO logs in with the factory PIN
    EXPECT_EQ("  token key copies: user yes, SO no", copies());
    EXPECT_EQ("-", tokenValue(dir, "so_key"));

    CK_SESSION_HANDLE s = openSession(0);
    ASSERT_EQ(CKR_OK, login(s, CKU_SO, "saffron"));
    ASSERT_EQ(CKR_OK, p11->C_SetPIN(s, (CK_UTF8CHAR_PTR) "saffron", 7, (CK_UTF8CHAR_PTR) "anise42", 7));
    // Both PINs known, no sealed object yet: the key is made again with both copies.
    ASSERT_EQ(CKR_OK, p11->C_InitPIN(s, (CK_UTF8CHAR_PTR) "5678", 4));
    EXPECT_EQ("  token key copies: user yes, SO yes", copies());
    ASSERT_EQ(CKR_OK, p11->C_Logout(s));
    ASSERT_EQ(CKR_OK, login(s, CKU_USER, "5678"));
    createData(s, "kept", true, true, "secret");
    ASSERT_EQ(CKR_OK, p11->C_Logout(s));
    // With the SO copy the SO resets the user PIN and nothing is lost.
    ASSERT_EQ(CKR_OK, login(s, CKU_SO, "anise42"));
    ASSERT_EQ(CKR_OK, p11->C_InitPIN(s, (CK_UTF8CHAR_PTR) "9012", 4));
    ASSERT_EQ(CKR_OK, p11->C_Logout(s));
    ASSERT_EQ(CKR_OK, login(s, CKU_USER, "9012"));
    EXPECT_EQ(1u, findAll(s).size());

    // C_InitToken under the factory PIN leaves no copy either.
    ASSERT_EQ(CKR_OK, p11->C_CloseSession(s));
    ASSERT_EQ(0, stTestCtl(dir, {"remove", "0"}));
    ASSERT_EQ(0, stTestCtl(dir, {"insert", "0", "--new"}));
    unsigned char label[32];
    memset(label, ' ', sizeof label);
    ASSERT_EQ(CKR_OK, p11->C_InitToken(0, (CK_UTF8CHAR_PTR) "saffron", 7, label));
    EXPECT_EQ("  token key copies: user no, SO no", copies());
    ASSERT_EQ(CKR_OK, p11->C_InitToken(0, (CK_UTF8CHAR_PTR) "saffron", 7, label));
    EXPECT_EQ("-", tokenValue(dir, "so_key"));
}

// ---- the price of a PIN guess -------------------------------------------------------

// A token made without --pin-cost costs 600,000 PBKDF2 rounds per guess, for
// the PIN's hash and for the key that wraps its copy of the token key alike.
// A token from before the count was recorded moves up at its PIN's next use.
// (The one test that pays the default; every other test makes cheap tokens.)
TEST_F(SoftTokenHardening, PinGuessesCostTheDefaultAndOldTokensMoveUp) {
    std::string d = stTestMakeDir("cost");
    ASSERT_EQ(0, stTestCtl(d, {"init", "--slots", "1"}));
    ASSERT_EQ(0, stTestCtl(d, {"insert", "0"}));
    EXPECT_EQ("600000", tokenValue(d, "pin_cost"));
    // An old token: counts of 10,000 for every PIN record (a cost lowered
    // below its records is damage) and, further down, no recorded cost.
    ASSERT_EQ(0, stTestCtl(d, {"remove", "0"}));
    ASSERT_EQ(0, stTestCtl(d, {"insert", "0", "--new", "--pin-cost", "10000"}));
    EXPECT_EQ(0u, tokenValue(d, "so_pin").find("k:10000:"));
    std::string path = d + "/slot0/token.txt";
    std::map<std::string, std::string> kv;
    std::string why;
    std::vector<std::pair<std::string, std::string>> lines;
    ASSERT_EQ(CKR_OK, p11->C_Finalize(nullptr));
    setenv("QUENVAR_SOFTTOKEN_DIR", d.c_str(), 1);
    ASSERT_EQ(CKR_OK, p11->C_Initialize(nullptr));
    setUserPin(0, "1234");  // made at the recorded 10,000
    EXPECT_EQ(0u, tokenValue(d, "user_pin").find("k:10000:"));
    EXPECT_EQ(0u, tokenValue(d, "user_key").find("c:10000:"));

    // The recorded count goes (as in a store of the version before), the PIN is used.
    ASSERT_EQ(CKR_OK, p11->C_Finalize(nullptr));
    ASSERT_TRUE(stKvParse(stTestReadFile(path), &kv, &why));
    kv.erase("pin_cost");
    kv.erase("check");
    lines.assign(kv.begin(), kv.end());
    stTestWriteFile(path, stKvFormat(lines));
    ASSERT_EQ(CKR_OK, p11->C_Initialize(nullptr));
    CK_SESSION_HANDLE s = openSession(0);
    ASSERT_EQ(CKR_OK, login(s, CKU_USER, "1234"));
    EXPECT_EQ("600000", tokenValue(d, "pin_cost"));
    EXPECT_EQ(0u, tokenValue(d, "user_pin").find("k:600000:"));
    EXPECT_EQ(0u, tokenValue(d, "user_key").find("c:600000:"));
    createData(s, "after", true, true, "v");
    reinitialize();
    s = openSession(0);
    ASSERT_EQ(CKR_OK, login(s, CKU_USER, "1234"));
    EXPECT_EQ(1u, findAll(s).size());
    ASSERT_EQ(CKR_OK, p11->C_Finalize(nullptr));
    setenv("QUENVAR_SOFTTOKEN_DIR", dir.c_str(), 1);
    ASSERT_EQ(CKR_OK, p11->C_Initialize(nullptr));
    stTestRemoveTree(d);
}

// Counts outside the sane range make token.txt damaged, not a minutes-long
// derivation under the store lock or a PIN that can never match.
TEST_F(SoftTokenHardening, PinCountsOutsideTheRangeAreDamage) {
    setUserPin(0, "1234");
    ASSERT_EQ(CKR_OK, p11->C_Finalize(nullptr));
    std::string path = dir + "/slot0/token.txt";
    std::string good = stTestReadFile(path);
    struct Case {
        const char *key;
        std::string value;
    } cases[] = {
        {"pin_cost", "999999999"},
        {"pin_cost", "999"},
        {"user_pin", "999999999" + tokenValue(dir, "user_pin").substr(4)},
        {"user_pin", "2147483648" + tokenValue(dir, "user_pin").substr(4)},
        {"user_key", "999999999" + tokenValue(dir, "user_key").substr(4)},
        {"so_pin", "0" + tokenValue(dir, "so_pin").substr(4)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value.substr(0, 12));
        std::map<std::string, std::string> kv;
        std::string why;
        ASSERT_TRUE(stKvParse(good, &kv, &why));
        kv[c.key] = c.value;
        kv.erase("check");
        stTestWriteFile(path, stKvFormat(std::vector<std::pair<std::string, std::string>>(kv.begin(), kv.end())));
        StTokenRecord rec;
        EXPECT_EQ(ST_ERR_DAMAGED, stLoadToken(dir, 0, &rec, &why));
        EXPECT_EQ("slot0/token.txt: bad value for " + std::string(c.key), why);
    }
    stTestWriteFile(path, good);
    ASSERT_EQ(CKR_OK, p11->C_Initialize(nullptr));
}

// ---- key values left in memory ---------------------------------------------------

namespace {

const uint8_t kMask = 0xA5;

// How often each of `needles` (every byte XORed with kMask, so that the test
// itself holds no plain copy) occurs in this process's heap and anonymous
// mappings, read through /proc/self/mem so that freed memory is seen too.
std::vector<size_t> countInMemory(const std::vector<std::vector<uint8_t>> &needles) {
    std::vector<size_t> hits(needles.size(), 0);
    FILE *maps = fopen("/proc/self/maps", "r");
    int mem = open("/proc/self/mem", O_RDONLY);
    if (!maps || mem < 0) {
        ADD_FAILURE() << "cannot read this process's memory";
        if (maps) fclose(maps);
        return hits;
    }
    char line[512];
    std::vector<uint8_t> buf(1 << 20);
    const size_t overlap = 128;
    while (fgets(line, sizeof line, maps)) {
        unsigned long lo, hi;
        char perms[8] = {0}, path[256] = {0};
        if (sscanf(line, "%lx-%lx %7s %*s %*s %*s %255s", &lo, &hi, perms, path) < 3) continue;
        bool anon = path[0] == 0 || strcmp(path, "[heap]") == 0;
        if (perms[0] != 'r' || perms[1] != 'w' || !anon || hi - lo > (1UL << 28)) continue;
        for (unsigned long at = lo; at < hi;) {
            size_t want = std::min((unsigned long)buf.size(), hi - at);
            ssize_t got = pread(mem, buf.data(), want, (off_t)at);
            if (got <= 0) break;
            for (size_t n = 0; n < needles.size(); ++n) {
                const std::vector<uint8_t> &m = needles[n];
                uint8_t first = m[0] ^ kMask;
                for (const uint8_t *p = buf.data(), *end = buf.data() + got;
                     (p = (const uint8_t *)memchr(p, first, (size_t)(end - p))) != nullptr; ++p) {
                    if ((size_t)(end - p) < m.size()) break;
                    size_t j = 1;
                    while (j < m.size() && p[j] == (uint8_t)(m[j] ^ kMask)) ++j;
                    if (j == m.size()) ++hits[n];
                }
            }
            // Chunks overlap so a copy across a boundary is seen (and may count twice).
            at += (size_t)got == want && at + got < hi ? (size_t)got - overlap : (size_t)got;
        }
    }
    fclose(maps);
    close(mem);
    return hits;
}

std::vector<uint8_t> maskedHex(const std::vector<uint8_t> &maskedBytes, bool upper) {
    const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::vector<uint8_t> out;
    for (uint8_t m : maskedBytes) {
        uint8_t b = m ^ kMask;
        out.push_back((uint8_t)(digits[b >> 4] ^ kMask));
        out.push_back((uint8_t)(digits[b & 15] ^ kMask));
    }
    return out;
}

}  // namespace

// A private EC scalar, made, sealed, opened again, copied into a session
// object and destroyed: after the logout and C_Finalize no copy of it, raw or
// in hex, is left anywhere in the heap.
TEST_F(SoftTokenHardening, NoKeyValueStaysInMemoryAfterLogoutAndFinalize) {
    setUserPin(0, "1234");
    std::vector<uint8_t> masked(32);
    uint8_t value[32];
    ASSERT_EQ(CKR_OK, p11->C_GenerateRandom(openSession(0), value, sizeof value));
    value[0] = 0x7e;  // never a run of zeros
    for (size_t i = 0; i < 32; ++i) masked[i] = value[i] ^ kMask;

    CK_SESSION_HANDLE s = openSession(0);
    ASSERT_EQ(CKR_OK, login(s, CKU_USER, "1234"));
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_KEY_TYPE type = CKK_EC;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    const unsigned char p256[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
    for (CK_BBOOL token : {yes, no}) {
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},         {CKA_KEY_TYPE, &type, sizeof type},
                            {CKA_TOKEN, &token, 1},                 {CKA_PRIVATE, &yes, 1},
                            {CKA_SENSITIVE, &no, 1},                {CKA_EC_PARAMS, (void *)p256, sizeof p256},
                            {CKA_VALUE, value, sizeof value}};
        CK_OBJECT_HANDLE h = 0;
        ASSERT_EQ(CKR_OK, p11->C_CreateObject(s, t, 7, &h));
        // A read-back copy goes through the caller's buffer only.
        uint8_t back[32];
        CK_ATTRIBUTE v = {CKA_VALUE, back, sizeof back};
        ASSERT_EQ(CKR_OK, p11->C_GetAttributeValue(s, h, &v, 1));
        EXPECT_EQ(0, memcmp(back, value, 32));
        stWipe(back, sizeof back);
        if (token == no) ASSERT_EQ(CKR_OK, p11->C_DestroyObject(s, h));
    }
    stWipe(value, sizeof value);
    ASSERT_EQ(CKR_OK, p11->C_Logout(s));
    ASSERT_EQ(CKR_OK, login(s, CKU_USER, "1234"));  // opened from its seal again
    EXPECT_EQ(1u, findAll(s).size());
    ASSERT_EQ(CKR_OK, p11->C_Logout(s));
    ASSERT_EQ(CKR_OK, p11->C_Finalize(nullptr));

    std::vector<size_t> hits = countInMemory({masked, maskedHex(masked, false), maskedHex(masked, true)});
    EXPECT_EQ(0u, hits[0]) << "raw copies";
    EXPECT_EQ(0u, hits[1]) << "hex copies";
    EXPECT_EQ(0u, hits[2]) << "HEX copies";
    ASSERT_EQ(CKR_OK, p11->C_Initialize(nullptr));
}

// ---- ending the process ------------------------------------------------------------

// A program that never calls C_Finalize ends while its slot watcher is parked
// in C_WaitForSlotEvent: start, list, close, twenty times, each ending with
// code 0 within its deadline (no crash, no hang in a static destructor).
TEST_F(SoftTokenHardening, ProcessEndsCleanlyWithAThreadParkedInWaitForSlotEvent) {
    ASSERT_EQ(CKR_OK, p11->C_Finalize(nullptr));
    for (int round = 0; round < 20; ++round) {
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            CK_FUNCTION_LIST *m = stFunctionList();
            if (m->C_Initialize(nullptr) != CKR_OK) _exit(2);
            std::atomic<bool> parked{false};
            std::thread([m, &parked] {
                CK_SLOT_ID slot;
                parked = true;
                m->C_WaitForSlotEvent(0, &slot, nullptr);
            }).detach();
            CK_ULONG n = 0;
            if (m->C_GetSlotList(CK_FALSE, nullptr, &n) != CKR_OK || n != 2) _exit(3);
            while (!parked) std::this_thread::yield();
            exit(0);  // static destructors run, the watcher still waits
        }
        int status = 0;
        bool ended = stTestWaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 10000);
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        ASSERT_TRUE(ended) << "round " << round << ": the process did not end";
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << ": status " << status;
    }
    ASSERT_EQ(CKR_OK, p11->C_Initialize(nullptr));
}

// A token from an earlier version whose key has an SO copy under the factory
// SO PIN: the copy goes at the SO's next login; the user keeps everything.
TEST_F(SoftTokenHardening, SoCopyUnderTheFactoryPinIsDroppedAtTheSoLogin) {
    setUserPin(0, "1234");
    CK_SESSION_HANDLE s = openSession(0);
    ASSERT_EQ(CKR_OK, login(s, CKU_USER, "1234"));
    createData(s, "kept", true, true, "secret");
    // What the earlier version wrote: the key wrapped under "saffron".
    StTokenRecord rec = stM.slots[0].rec;
    StWrapKek kek;
    ASSERT_EQ(ST_OK, stKekDerive((const uint8_t *)"saffron", 7, nullptr, rec.pinCost, &kek));
    ASSERT_EQ(ST_OK, stKeyWrap(kek, stM.slots[0].tokenKey, stTokenKeyAad(rec, true), &rec.soKey));
    ASSERT_EQ(CKR_OK, p11->C_Finalize(nullptr));
    ASSERT_EQ(ST_OK, stSaveToken(dir, 0, rec));
    ASSERT_EQ(CKR_OK, p11->C_Initialize(nullptr));
    ASSERT_NE("-", tokenValue(dir, "so_key"));

    s = openSession(0);
    ASSERT_EQ(CKR_OK, login(s, CKU_SO, "saffron"));
    EXPECT_EQ("-", tokenValue(dir, "so_key"));
    ASSERT_EQ(CKR_OK, p11->C_Logout(s));
    ASSERT_EQ(CKR_OK, login(s, CKU_USER, "1234"));
    EXPECT_EQ(1u, findAll(s).size());
}
