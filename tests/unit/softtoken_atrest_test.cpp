// Private objects at rest: sealed under the token key, the key's copies
// under the user and SO PINs, what PIN changes do to them across processes,
// damaged seals, stores written before the key existed, and status.
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <algorithm>
#include <functional>

#include "softtoken_test_support.h"
#include "module/st_module.h"
#include "module/st_pin.h"
#include "seal/st_seal.h"
#include "store/st_store.h"

namespace {

// An RSA key made by OpenSSL at test time, its parts as big-endian bytes.
struct RsaParts {
    std::string n, e, d, p, q, dp, dq, qinv;
};

std::string bnParam(EVP_PKEY *pkey, const char *name) {
    BIGNUM *bn = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, name, &bn) != 1) return std::string();
    std::string out((size_t)BN_num_bytes(bn), '\0');
    BN_bn2bin(bn, (unsigned char *)&out[0]);
    BN_free(bn);
    return out;
}

RsaParts makeRsaKey() {
    RsaParts r;
    EVP_PKEY *pkey = EVP_RSA_gen(2048);
    if (!pkey) return r;
    r.n = bnParam(pkey, OSSL_PKEY_PARAM_RSA_N);
    r.e = bnParam(pkey, OSSL_PKEY_PARAM_RSA_E);
    r.d = bnParam(pkey, OSSL_PKEY_PARAM_RSA_D);
    r.p = bnParam(pkey, OSSL_PKEY_PARAM_RSA_FACTOR1);
    r.q = bnParam(pkey, OSSL_PKEY_PARAM_RSA_FACTOR2);
    r.dp = bnParam(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT1);
    r.dq = bnParam(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT2);
    r.qinv = bnParam(pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    EVP_PKEY_free(pkey);
    return r;
}

// A step of the child: 0 when every call answered as expected, else the
// number of the first call that did not.
int steps(std::initializer_list<std::pair<CK_RV, CK_RV>> results) {
    int i = 1;
    for (const auto &r : results) {
        if (r.first != r.second) return i;
        ++i;
    }
    return 0;
}

CK_RV pinLogin(CK_FUNCTION_LIST *p11, CK_SESSION_HANDLE s, CK_USER_TYPE who, const char *pin) {
    return p11->C_Login(s, who, (CK_UTF8CHAR_PTR)pin, (CK_ULONG)strlen(pin));
}

CK_SESSION_HANDLE rwSession(CK_FUNCTION_LIST *p11, CK_SLOT_ID slot = 0) {
    CK_SESSION_HANDLE h = 0;
    p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h);
    return h;
}

// Rewrites a store file through fn on its key=value lines, with a valid
// check line, so that only what fn changed differs.
void editFile(const std::string &path, const std::function<void(std::map<std::string, std::string> *)> &fn,
              const std::vector<std::string> &order = {}) {
    std::map<std::string, std::string> kv;
    std::string why;
    ASSERT_TRUE(stKvParse(stTestReadFile(path), &kv, &why)) << path << ": " << why;
    fn(&kv);
    std::vector<std::pair<std::string, std::string>> lines;
    for (const std::string &k : order)
        if (kv.count(k)) lines.push_back({k, kv[k]});
    for (const auto &e : kv)
        if (std::find(order.begin(), order.end(), e.first) == order.end()) lines.push_back(e);
    stTestWriteFile(path, stKvFormat(lines));
}

}  // namespace

class SoftTokenAtRest : public SoftTokenTest {
  protected:
    CK_OBJECT_HANDLE createRsaPrivate(CK_SESSION_HANDLE s, const RsaParts &k, const std::string &label) {
        CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
        CK_KEY_TYPE type = CKK_RSA;
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        CK_ATTRIBUTE t[] = {
            {CKA_CLASS, &cls, sizeof cls},
            {CKA_KEY_TYPE, &type, sizeof type},
            {CKA_TOKEN, &yes, 1},
            {CKA_PRIVATE, &yes, 1},
            {CKA_SENSITIVE, &no, 1},  // read back below to prove the values survive
            {CKA_LABEL, (void *)label.data(), (CK_ULONG)label.size()},
            {CKA_MODULUS, (void *)k.n.data(), (CK_ULONG)k.n.size()},
            {CKA_PUBLIC_EXPONENT, (void *)k.e.data(), (CK_ULONG)k.e.size()},
            {CKA_PRIVATE_EXPONENT, (void *)k.d.data(), (CK_ULONG)k.d.size()},
            {CKA_PRIME_1, (void *)k.p.data(), (CK_ULONG)k.p.size()},
            {CKA_PRIME_2, (void *)k.q.data(), (CK_ULONG)k.q.size()},
            {CKA_EXPONENT_1, (void *)k.dp.data(), (CK_ULONG)k.dp.size()},
            {CKA_EXPONENT_2, (void *)k.dq.data(), (CK_ULONG)k.dq.size()},
            {CKA_COEFFICIENT, (void *)k.qinv.data(), (CK_ULONG)k.qinv.size()},
        };
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(CKR_OK, p11->C_CreateObject(s, t, sizeof t / sizeof t[0], &h));
        return h;
    }

    std::string attr(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
        CK_ATTRIBUTE a = {type, nullptr, 0};
        if (p11->C_GetAttributeValue(s, h, &a, 1) != CKR_OK) return "<none>";
        std::string v(a.ulValueLen, '\0');
        a.pValue = &v[0];
        if (p11->C_GetAttributeValue(s, h, &a, 1) != CKR_OK) return "<none>";
        return v;
    }

    // Labels of the objects the session sees, sorted.
    std::vector<std::string> labels(CK_SESSION_HANDLE s) {
        std::vector<std::string> out;
        for (CK_OBJECT_HANDLE h : findAll(s)) out.push_back(attr(s, h, CKA_LABEL));
        std::sort(out.begin(), out.end());
        return out;
    }

    // The value of the object the session sees under label.
    std::string valueOf(CK_SESSION_HANDLE s, const std::string &label) {
        for (CK_OBJECT_HANDLE h : findAll(s))
            if (attr(s, h, CKA_LABEL) == label) return attr(s, h, CKA_VALUE);
        return "<none>";
    }

    // Slot 0 gets a new token whose SO PIN is not the factory one, so that
    // its key has an SO copy.
    void newTokenWithSoPin(const char *soPin) {
        ASSERT_EQ(0, stTestCtl(dir, {"remove", "0"}));
        ASSERT_EQ(0, stTestCtl(dir, {"insert", "0", "--new", "--so-pin", soPin}));
    }

    void setUserPinWithSo(const char *soPin, const char *pin) {
        CK_SESSION_HANDLE s = openSession(0);
        ASSERT_EQ(CKR_OK, login(s, CKU_SO, soPin));
        ASSERT_EQ(CKR_OK, p11->C_InitPIN(s, (CK_UTF8CHAR_PTR)pin, (CK_ULONG)strlen(pin)));
        ASSERT_EQ(CKR_OK, p11->C_CloseSession(s));
    }

    std::string status() {
        std::string out;
        EXPECT_EQ(0, stTestCtl(dir, {"status"}, &out));
        return out;
    }

    std::string tokenLine(const char *key, int slot = 0) {
        std::map<std::string, std::string> kv;
        std::string why;
        EXPECT_TRUE(stKvParse(stTestReadFile(dir + "/slot" + std::to_string(slot) + "/token.txt"), &kv, &why));
        return kv[key];
    }
};

TEST(SoftTokenSeal, KeyCopiesOpenOnlyWithTheirPinAndBinding) {
    uint8_t key[ST_KEY_LEN], out[ST_KEY_LEN];
    ASSERT_EQ(ST_OK, stRandomBytes(key, sizeof key));
    StWrapKek kek;
    ASSERT_EQ(ST_OK, stKekDerive((const uint8_t *)"1234", 4, nullptr, 1000, &kek));
    StWrappedKey copy;
    ASSERT_EQ(ST_OK, stKeyWrap(kek, key, "token A user", &copy));
    ASSERT_EQ(ST_OK, stKeyUnwrapWithPin((const uint8_t *)"1234", 4, copy, "token A user", out));
    EXPECT_EQ(0, memcmp(key, out, sizeof key));
    EXPECT_EQ(ST_ERR_DAMAGED, stKeyUnwrapWithPin((const uint8_t *)"1235", 4, copy, "token A user", out));
    EXPECT_EQ(ST_ERR_DAMAGED, stKeyUnwrapWithPin((const uint8_t *)"1234", 4, copy, "token B user", out));
    // The PIN hash over the same salt is a different value: the stored hash unwraps nothing.
    uint8_t hash[ST_HASH_LEN];
    ASSERT_EQ(ST_OK, stPbkdf2Sha256((const uint8_t *)"1234", 4, copy.salt, ST_WRAP_SALT_LEN, copy.iterations, hash,
                                    sizeof hash));
    EXPECT_NE(0, memcmp(hash, kek.key, sizeof hash));
    StWrapKek fromHash = kek;
    memcpy(fromHash.key, hash, sizeof hash);
    EXPECT_EQ(ST_ERR_DAMAGED, stKeyUnwrap(fromHash, copy, "token A user", out));
    // Text form round trip, and one changed byte of the wrapped data.
    StWrappedKey parsed;
    ASSERT_TRUE(stWrappedKeyParse(stWrappedKeyText(copy), &parsed));
    ASSERT_EQ(ST_OK, stKeyUnwrap(kek, parsed, "token A user", out));
    parsed.data[5] ^= 1;
    EXPECT_EQ(ST_ERR_DAMAGED, stKeyUnwrap(kek, parsed, "token A user", out));
    for (const char *bad : {"", "1:00:00:00", "x:" , "0:00000000000000000000000000000000:000000000000000000000000:00"})
        EXPECT_FALSE(stWrappedKeyParse(bad, &parsed)) << bad;
}

TEST_F(SoftTokenAtRest, PrivateKeyValuesNeverReachTheStoreInTheClear) {
    setUserPin(0, "4711");
    RsaParts k = makeRsaKey();
    ASSERT_EQ(256u, k.n.size());
    CK_SESSION_HANDLE s = openSession(0);
    ASSERT_EQ(CKR_OK, login(s, CKU_USER, "4711"));
    createRsaPrivate(s, k, "signing key");
    createData(s, "public note", true, false, "visible to all");
    ASSERT_EQ(CKR_OK, p11->C_Logout(s));
    ASSERT_EQ(CKR_OK, p11->C_CloseSession(s));

    for (const std::string *secret : {&k.p, &k.q, &k.d, &k.dp, &k.dq, &k.qinv})
        EXPECT_EQ(std::vector<std::string>(), stTestFilesHolding(dir, *secret));
    // The search does find what is stored in the clear.
    EXPECT_EQ(1u, stTestFilesHolding(dir, "visible to all").size());
    EXPECT_EQ(std::vector<std::string>(), stTestFilesHolding(dir, "signing key"));

    // A new process: the public object without a login, the key after one.
    reinitialize();
    s = openSession(0);
    EXPECT_EQ(std::vector<std::string>{"public note"}, labels(s));
    ASSERT_EQ(CKR_OK, login(s, CKU_USER, "4711"));
    EXPECT_EQ((std::vector<std::string>{"public note", "signing key"}), labels(s));
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE t = {CKA_CLASS, &cls, sizeof cls};
    ASSERT_EQ(CKR_OK, p11->C_FindObjectsInit(s, &t, 1));
    CK_OBJECT_HANDLE h = 0;
    CK_ULONG n = 0;
    ASSERT_EQ(CKR_OK, p11->C_FindObjects(s, &h, 1, &n));
    ASSERT_EQ(CKR_OK, p11->C_FindObjectsFinal(s));
    ASSERT_EQ(1u, n);
    EXPECT_EQ(k.p, attr(s, h, CKA_PRIME_1));
    EXPECT_EQ(k.d, attr(s, h, CKA_PRIVATE_EXPONENT));
    // Memory accounting agrees between the module and the tool.
    CK_TOKEN_INFO info = tokenInfo(0);
    std::string st = status();
    char used[64];
    snprintf(used, sizeof used, "  memory: %lu of", (unsigned long)(info.ulTotalPublicMemory - info.ulFreePublicMemory));
    EXPECT_NE(std::string::npos, st.find(used)) << st;
    EXPECT_NE(std::string::npos, st.find("  objects: 2\n")) << st;
    // Status shows no PIN, key copy or key part.
    for (const std::string &secret : {std::string("4711"), std::string("saffron"), tokenLine("user_key"),
                                      tokenLine("so_key"), stTestHexOf(k.p, false), tokenLine("user_pin")})
        if (secret != "-") EXPECT_EQ(std::string::npos, st.find(secret)) << secret;
}

TEST_F(SoftTokenAtRest, WrongPinOpensNothing) {
    setUserPin(0, "4711");
    CK_SESSION_HANDLE s = openSession(0);
    ASSERT_EQ(CKR_OK, login(s, CKU_USER, "4711"));
    createData(s, "secret", true, true, "kept under the key");
    ASSERT_EQ(CKR_OK, p11->C_CloseSession(s));
    reinitialize();
    s = openSession(0);
    EXPECT_EQ(CKR_PIN_INCORRECT, login(s, CKU_USER, "4712"));
    EXPECT_EQ(std::vector<std::string>(), labels(s));
    CK_SESSION_INFO si;
    ASSERT_EQ(CKR_OK, p11->C_GetSessionInfo(s, &si));
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, si.state);
    // The SO's PIN unwraps the SO copy only: no private object opens for it.
    ASSERT_EQ(CKR_OK, login(s, CKU_SO, "saffron"));
    EXPECT_EQ(std::vector<std::string>(), labels(s));
    StWrappedKey userCopy;
    ASSERT_TRUE(stWrappedKeyParse(tokenLine("user_key"), &userCopy));
    uint8_t key[ST_KEY_LEN];
    StTokenRecord rec;
    std::string why;
    ASSERT_EQ(ST_OK, stLoadToken(dir, 0, &rec, &why));
    EXPECT_EQ(ST_ERR_DAMAGED,
              stKeyUnwrapWithPin((const uint8_t *)"saffron", 7, userCopy, stCopyAad(rec, false, userCopy), key));
    EXPECT_EQ(ST_OK, stKeyUnwrapWithPin((const uint8_t *)"4711", 4, userCopy, stCopyAad(rec, false, userCopy), key));
}

// Another program changes PINs while this one is logged in: the login made
// with the old PIN ends, the new PINs reach every object, the old ones nothing.
TEST_F(SoftTokenAtRest, PinChangesKeepAccessAcrossProcessesInitTokenDropsIt) {
    ASSERT_NO_FATAL_FAILURE(newTokenWithSoPin("anise42"));
    setUserPinWithSo("anise42", "4711");
    CK_SESSION_HANDLE s = openSession(0);
    ASSERT_EQ(CKR_OK, login(s, CKU_USER, "4711"));
    createData(s, "first", true, true, "one");

    // C_SetPIN without a login, given the old user PIN.
    EXPECT_EQ(0, stTestInOtherProcess([](CK_FUNCTION_LIST *q) {
        CK_SESSION_HANDLE o = rwSession(q);
        return steps({{CKR_OK, q->C_SetPIN(o, (CK_UTF8CHAR_PTR) "4711", 4, (CK_UTF8CHAR_PTR) "2468", 4)}});
    }));
    CK_SESSION_INFO info;
    ASSERT_EQ(CKR_OK, p11->C_GetSessionInfo(s, &info));
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, info.state);
    EXPECT_EQ(std::vector<std::string>(), labels(s));
    ASSERT_EQ(CKR_OK, login(s, CKU_USER, "2468"));
    createData(s, "second", true, true, "two");
    EXPECT_EQ((std::vector<std::string>{"first", "second"}), labels(s));

    // The SO sets a new user PIN, then changes its own PIN.
    EXPECT_EQ(0, stTestInOtherProcess([](CK_FUNCTION_LIST *q) {
        CK_SESSION_HANDLE o = rwSession(q);
        return steps({{CKR_OK, pinLogin(q, o, CKU_SO, "anise42")},
                      {CKR_OK, q->C_InitPIN(o, (CK_UTF8CHAR_PTR) "1357", 4)},
                      {CKR_OK, q->C_SetPIN(o, (CK_UTF8CHAR_PTR) "anise42", 7, (CK_UTF8CHAR_PTR) "cumin99", 7)}});
    }));
    EXPECT_EQ(std::vector<std::string>(), labels(s));
    ASSERT_EQ(CKR_OK, login(s, CKU_USER, "1357"));
    createData(s, "third", true, true, "three");
    EXPECT_EQ((std::vector<std::string>{"first", "second", "third"}), labels(s));

    // The user changes the PIN while logged in; the SO's new PIN still carries the SO copy.
    EXPECT_EQ(0, stTestInOtherProcess([](CK_FUNCTION_LIST *q) {
        CK_SESSION_HANDLE o = rwSession(q);
        CK_RV found = q->C_FindObjectsInit(o, nullptr, 0);
        return steps({{CKR_OK, found},
                      {CKR_OK, q->C_FindObjectsFinal(o)},
                      {CKR_PIN_INCORRECT, pinLogin(q, o, CKU_USER, "2468")},
                      {CKR_OK, pinLogin(q, o, CKU_USER, "1357")},
                      {CKR_OK, q->C_SetPIN(o, (CK_UTF8CHAR_PTR) "1357", 4, (CK_UTF8CHAR_PTR) "9753", 4)},
                      {CKR_OK, q->C_Logout(o)},
                      {CKR_OK, pinLogin(q, o, CKU_SO, "cumin99")},
                      {CKR_OK, q->C_InitPIN(o, (CK_UTF8CHAR_PTR) "8642", 4)}});
    }));
    ASSERT_EQ(CKR_OK, p11->C_CloseSession(s));
    reinitialize();
    s = openSession(0);
    for (const char *old : {"4711", "2468", "1357", "9753"}) EXPECT_EQ(CKR_PIN_INCORRECT, login(s, CKU_USER, old)) << old;
    ASSERT_EQ(CKR_OK, login(s, CKU_USER, "8642"));
    EXPECT_EQ((std::vector<std::string>{"first", "second", "third"}), labels(s));
    EXPECT_EQ("three", valueOf(s, "third"));
    EXPECT_EQ("one", valueOf(s, "first"));

    // C_InitToken elsewhere: this login ends, the old objects and key go.
    EXPECT_EQ(0, stTestInOtherProcess([](CK_FUNCTION_LIST *q) {
        uint8_t label[32];
        memset(label, ' ', sizeof label);
        return steps({{CKR_OK, q->C_InitToken(0, (CK_UTF8CHAR_PTR) "cumin99", 7, label)}});
    }));
    EXPECT_EQ(std::vector<std::string>(), labels(s));
    CK_SESSION_INFO si;
    ASSERT_EQ(CKR_OK, p11->C_GetSessionInfo(s, &si));
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, si.state);
    EXPECT_EQ(CKR_USER_PIN_NOT_INITIALIZED, login(s, CKU_USER, "8642"));
    EXPECT_EQ("-", tokenLine("user_key"));
    ASSERT_EQ(CKR_OK, p11->C_CloseSession(s));
    setUserPinWithSo("cumin99", "1111");
    s = openSession(0);
    ASSERT_EQ(CKR_OK, login(s, CKU_USER, "1111"));
    EXPECT_EQ(std::vector<std::string>(), labels(s));
    createData(s, "after", true, true, "new key");
    reinitialize();
    s = openSession(0);
    ASSERT_EQ(CKR_OK, login(s, CKU_USER, "1111"));
    EXPECT_EQ(std::vector<std::string>{"after"}, labels(s));
}

// A private object file changed on disk, or put in another object's or
// token's place, does not open: it alone is hidden and named as damaged.
TEST_F(SoftTokenAtRest, TamperedAndSwappedPrivateObjectsHideOnlyThemselves) {
    ASSERT_EQ(0, stTestCtl(dir, {"insert", "1"}));
    reinitialize();
    setUserPin(0, "4711");
    setUserPin(1, "4711");
    for (CK_SLOT_ID slot : {0, 1}) {
        CK_SESSION_HANDLE s = openSession(slot);
        ASSERT_EQ(CKR_OK, login(s, CKU_USER, "4711"));
        for (const char *label : {"p1", "p2", "p3", "p4", "p5"}) createData(s, label, true, true, std::string("v-") + label);
        createData(s, "open", true, false, "public");
        ASSERT_EQ(CKR_OK, p11->C_CloseSession(s));
    }
    std::string slot0 = dir + "/slot0/", slot1 = dir + "/slot1/";
    // p1: one bit of the sealed values flipped (check line made good again).
    editFile(slot0 + stObjectFileName(1, 1), [](std::map<std::string, std::string> *kv) {
        std::string &v = (*kv)["sealed"];
        v[v.size() - 40] = v[v.size() - 40] == '0' ? '1' : '0';
    }, {"format", "id", "sealed"});
    // p2 and p3 change places; p4 comes from the same place on the other token.
    std::string p2 = stTestReadFile(slot0 + stObjectFileName(1, 2));
    stTestWriteFile(slot0 + stObjectFileName(1, 2), stTestReadFile(slot0 + stObjectFileName(1, 3)));
    stTestWriteFile(slot0 + stObjectFileName(1, 3), p2);
    stTestWriteFile(slot0 + stObjectFileName(1, 4), stTestReadFile(slot1 + stObjectFileName(1, 4)));
    // p5: the size stored beside the seal changed.
    editFile(slot0 + stObjectFileName(1, 5), [](std::map<std::string, std::string> *kv) {
        std::string &v = (*kv)["sealed"];
        v = "1" + v;
    }, {"format", "id", "sealed"});
    reinitialize();

    CK_SESSION_HANDLE s = openSession(0);
    EXPECT_EQ(std::vector<std::string>{"open"}, labels(s));
    ASSERT_EQ(CKR_OK, login(s, CKU_USER, "4711"));
    EXPECT_EQ(std::vector<std::string>{"open"}, labels(s));
    EXPECT_EQ("public", valueOf(s, "open"));
    CK_SESSION_HANDLE s1 = openSession(1);
    ASSERT_EQ(CKR_OK, login(s1, CKU_USER, "4711"));
    EXPECT_EQ((std::vector<std::string>{"open", "p1", "p2", "p3", "p4", "p5"}), labels(s1));
    // The token keeps working: a new private object and a fresh process.
    createData(s, "p6", true, true, "v-p6");
    EXPECT_EQ((std::vector<std::string>{"open", "p6"}), labels(s));

    std::string st = status();
    for (int id : {1, 2, 3, 4, 5})
        EXPECT_NE(std::string::npos, st.find("  damaged object (skipped): slot0/" + stObjectFileName(1, (uint64_t)id) +
                                             ": private values fail their integrity check\n"))
            << id << "\n" << st;
    EXPECT_NE(std::string::npos, st.find("  objects: 2\n")) << st;
    EXPECT_NE(std::string::npos, st.find("  objects: 6\n")) << st;
    EXPECT_EQ(std::string::npos, st.find("slot1/obj")) << st;

    // The file put back as it was opens again and leaves the report.
    p2 = stTestReadFile(slot0 + stObjectFileName(1, 3));
    stTestWriteFile(slot0 + stObjectFileName(1, 3), stTestReadFile(slot0 + stObjectFileName(1, 2)));
    stTestWriteFile(slot0 + stObjectFileName(1, 2), p2);
    reinitialize();
    s = openSession(0);
    ASSERT_EQ(CKR_OK, login(s, CKU_USER, "4711"));
    EXPECT_EQ((std::vector<std::string>{"open", "p2", "p3", "p6"}), labels(s));
    EXPECT_EQ("v-p3", valueOf(s, "p3"));
    st = status();
    EXPECT_EQ(std::string::npos, st.find("slot0/obj-1-2.txt")) << st;
    EXPECT_NE(std::string::npos, st.find("slot0/obj-1-1.txt")) << st;
}

namespace {

// Turns a store written by this version into one of the version before the
// token key: token.txt without copies, every object in the clear, format 1.
void writeAsFormatOne(const std::string &dir, int slot, const std::vector<StObjectRecord> &plainObjects) {
    std::string slotDir = dir + "/slot" + std::to_string(slot) + "/";
    std::vector<std::string> names;
    stFsList(slotDir, &names);
    for (const std::string &n : names)
        if (n.compare(0, 4, "obj-") == 0) stFsRemove(slotDir + n);
    for (const StObjectRecord &o : plainObjects) ASSERT_EQ(ST_OK, stSaveObject(dir, slot, 1, o));
    stFsList(slotDir, &names);
    for (const std::string &n : names)
        editFile(slotDir + n, [](std::map<std::string, std::string> *kv) {
            (*kv)["format"] = "1";
            kv->erase("user_key");
            kv->erase("so_key");
            kv->erase("key_gen");
            kv->erase("converted");
        }, {"format"});
}

StObjectRecord plainData(uint64_t id, const std::string &label, bool priv, const std::string &value) {
    StObjectRecord o;
    o.id = id;
    CK_ULONG cls = CKO_DATA;
    o.attrs[CKA_CLASS] = StBytes((uint8_t *)&cls, (uint8_t *)&cls + sizeof cls);
    o.attrs[CKA_TOKEN] = {CK_TRUE};
    o.attrs[CKA_PRIVATE] = {(uint8_t)(priv ? CK_TRUE : CK_FALSE)};
    o.attrs[CKA_MODIFIABLE] = {CK_TRUE};
    o.attrs[CKA_LABEL] = StBytes(label.begin(), label.end());
    o.attrs[CKA_VALUE] = StBytes(value.begin(), value.end());
    return o;
}

}  // namespace

// A token whose store is of the version before the token key: user PIN 4711,
// and these objects as that version wrote them (private values in the clear).
// The module is finalized; the test initializes it again.
class SoftTokenOldStore : public SoftTokenAtRest {
  protected:
    void writeOldStore(const std::vector<StObjectRecord> &objects) {
        setUserPin(0, "4711");
        CK_SESSION_HANDLE s = openSession(0);
        ASSERT_EQ(CKR_OK, login(s, CKU_USER, "4711"));
        for (size_t i = 0; i < objects.size(); ++i)  // takes their ids in token.txt
            createData(s, "placeholder", true, false, "x");
        ASSERT_EQ(CKR_OK, p11->C_Finalize(nullptr));
        writeAsFormatOne(dir, 0, objects);
    }
};

// A store of the version before the token key: read as it is, converted
// when its PINs allow, and nothing in it lost on the way.
TEST_F(SoftTokenOldStore, StoreWithoutTokenKeyIsReadAndConverted) {
    ASSERT_NO_FATAL_FAILURE(writeOldStore({plainData(1, "old secret", true, "clear before"),
                                           plainData(2, "old note", false, "n"),
                                           plainData(3, "old secret 2", true, "also clear")}));
    ASSERT_EQ("1", tokenLine("format"));
    ASSERT_EQ(1u, stTestFilesHolding(dir, "clear before").size());
    ASSERT_EQ(CKR_OK, p11->C_Initialize(nullptr));

    // Read as it is: public objects without a login, status as before.
    std::string st = status();
    EXPECT_NE(std::string::npos, st.find("  user PIN set: yes\n  token key copies: user no, SO no\n")) << st;
    EXPECT_NE(std::string::npos, st.find("  objects: 3\n")) << st;
    CK_SESSION_HANDLE s = openSession(0);
    EXPECT_EQ(std::vector<std::string>{"old note"}, labels(s));
    // The SO's login has no copy to open and converts nothing (it writes
    // token.txt only to count the attempt).
    ASSERT_EQ(CKR_OK, login(s, CKU_SO, "saffron"));
    ASSERT_EQ(CKR_OK, p11->C_Logout(s));
    EXPECT_EQ(std::string::npos, tokenLine("user_key").find(':'));
    EXPECT_EQ(1u, stTestFilesHolding(dir, "clear before").size());

    // The user's login makes the key and seals the private objects.
    ASSERT_EQ(CKR_OK, login(s, CKU_USER, "4711"));
    EXPECT_EQ((std::vector<std::string>{"old note", "old secret", "old secret 2"}), labels(s));
    EXPECT_EQ("2", tokenLine("format"));
    EXPECT_NE("-", tokenLine("user_key"));
    EXPECT_EQ("-", tokenLine("so_key"));
    EXPECT_NE(std::string::npos, status().find("  token key copies: user yes, SO no\n"));
    EXPECT_EQ(std::vector<std::string>(), stTestFilesHolding(dir, "clear before"));
    EXPECT_EQ(std::vector<std::string>(), stTestFilesHolding(dir, "also clear"));
    ASSERT_EQ(CKR_OK, p11->C_CloseSession(s));
    reinitialize();
    s = openSession(0);
    ASSERT_EQ(CKR_OK, login(s, CKU_USER, "4711"));
    EXPECT_EQ("clear before", valueOf(s, "old secret"));
    ASSERT_EQ(CKR_OK, p11->C_Logout(s));

    // No SO copy: a new user PIN could not reach the sealed objects, so the
    // SO cannot set one; the user's PIN and objects stay as they were.
    ASSERT_EQ(CKR_OK, login(s, CKU_SO, "saffron"));
    EXPECT_EQ(CKR_FUNCTION_FAILED, p11->C_InitPIN(s, (CK_UTF8CHAR_PTR) "9999", 4));
    ASSERT_EQ(CKR_OK, p11->C_Logout(s));
    ASSERT_EQ(CKR_OK, login(s, CKU_USER, "4711"));
    EXPECT_EQ("also clear", valueOf(s, "old secret 2"));
}

// An old token whose SO sets the user PIN before the user logs in: the SO
// knows both PINs at that moment, so the key gets both copies (once the SO
// PIN is no longer the factory one).
TEST_F(SoftTokenOldStore, OldTokenConvertedBySoGetsBothCopies) {
    ASSERT_NO_FATAL_FAILURE(writeOldStore({plainData(1, "old secret", true, "clear before")}));
    ASSERT_EQ(CKR_OK, p11->C_Initialize(nullptr));
    CK_SESSION_HANDLE s = openSession(0);
    ASSERT_EQ(CKR_OK, login(s, CKU_SO, "saffron"));
    ASSERT_EQ(CKR_OK, p11->C_SetPIN(s, (CK_UTF8CHAR_PTR) "saffron", 7, (CK_UTF8CHAR_PTR) "anise42", 7));
    ASSERT_EQ(CKR_OK, p11->C_InitPIN(s, (CK_UTF8CHAR_PTR) "1357", 4));
    EXPECT_NE("-", tokenLine("user_key"));
    EXPECT_NE("-", tokenLine("so_key"));
    EXPECT_EQ(std::vector<std::string>(), stTestFilesHolding(dir, "clear before"));
    // With the SO copy, a later C_InitPIN keeps the objects.
    ASSERT_EQ(CKR_OK, p11->C_InitPIN(s, (CK_UTF8CHAR_PTR) "2468", 4));
    ASSERT_EQ(CKR_OK, p11->C_CloseSession(s));
    reinitialize();
    s = openSession(0);
    ASSERT_EQ(CKR_OK, login(s, CKU_USER, "2468"));
    EXPECT_EQ("clear before", valueOf(s, "old secret"));
}

// A seal found damaged during a call that only reads the store is noted for
// status at this process's next writing call.
TEST_F(SoftTokenAtRest, DamageFoundWhileReadingIsNotedAtTheNextWrite) {
    setUserPin(0, "4711");
    CK_SESSION_HANDLE s = openSession(0);
    ASSERT_EQ(CKR_OK, login(s, CKU_USER, "4711"));
    createData(s, "mine", true, true, "v-mine");
    EXPECT_EQ(0, stTestInOtherProcess([](CK_FUNCTION_LIST *q) {
        CK_SESSION_HANDLE o = rwSession(q);
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1},
                            {CKA_LABEL, (void *)"theirs", 6}};
        CK_OBJECT_HANDLE h = 0;
        return steps({{CKR_OK, pinLogin(q, o, CKU_USER, "4711")}, {CKR_OK, q->C_CreateObject(o, t, 4, &h)}});
    }));
    editFile(dir + "/slot0/" + stObjectFileName(1, 2), [](std::map<std::string, std::string> *kv) {
        std::string &v = (*kv)["sealed"];
        v.back() = v.back() == '0' ? '1' : '0';
    }, {"format", "id", "sealed"});
    EXPECT_EQ(std::vector<std::string>{"mine"}, labels(s));
    const char line[] = "  damaged object (skipped): slot0/obj-1-2.txt: private values fail their integrity check\n";
    EXPECT_EQ(std::string::npos, status().find(line));
    createData(s, "later", true, false, "x");
    EXPECT_NE(std::string::npos, status().find(line)) << status();
}

// The token key lives only as long as a login.
TEST_F(SoftTokenAtRest, TokenKeyIsWipedWhenTheLoginEnds) {
    ASSERT_NO_FATAL_FAILURE(newTokenWithSoPin("anise42"));
    setUserPinWithSo("anise42", "4711");
    const StSlotState &st = stM.slots[0];
    auto wiped = [&st] {
        for (uint8_t b : st.tokenKey)
            if (b) return false;
        return !st.haveKey && !st.soKek.set;
    };
    CK_SESSION_HANDLE s = openSession(0);
    ASSERT_EQ(CKR_OK, login(s, CKU_USER, "4711"));
    createData(s, "secret", true, true, "v");
    EXPECT_FALSE(wiped());
    ASSERT_EQ(CKR_OK, p11->C_Logout(s));
    EXPECT_TRUE(wiped());
    ASSERT_EQ(CKR_OK, login(s, CKU_SO, "anise42"));
    EXPECT_FALSE(wiped());
    ASSERT_EQ(CKR_OK, p11->C_CloseSession(s));  // the last session
    EXPECT_TRUE(wiped());
    s = openSession(0);
    ASSERT_EQ(CKR_OK, login(s, CKU_USER, "4711"));
    EXPECT_EQ(std::vector<std::string>{"secret"}, labels(s));
    ASSERT_EQ(CKR_OK, p11->C_Finalize(nullptr));
    EXPECT_TRUE(wiped());
    for (const auto &o : stM.objects) EXPECT_FALSE(stAttrTrue(o.second.attrs, CKA_PRIVATE));
    ASSERT_EQ(CKR_OK, p11->C_Initialize(nullptr));
}
