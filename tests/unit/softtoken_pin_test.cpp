// PIN hashing and the user PIN policy rules of the software token.
#include <dirent.h>

#include <cstring>

#include "softtoken_test_support.h"
#include "module/st_pin.h"
#include "store/st_store.h"

// Each case asks for 64 bytes, twice the 32-byte SHA-256 output, so the derivation has to join two
// blocks. The expected strings are lowercase, so stHex must produce lowercase hex.
TEST(SoftTokenPin, Pbkdf2MatchesPublishedVectors) {
    // PBKDF2-HMAC-SHA256 vectors of RFC 7914, section 11.
    struct Case {
        const char *password, *salt;
        uint32_t iterations;
        const char *hex;
    } cases[] = {
        {"passwd", "salt", 1,
         "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef317c71b845b1e"
         "30bd509112041d3a19783"},
        {"Password", "NaCl", 80000,
         "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56a1d425a1225833549adb841b51c9b3176a272bdebba1"
         "d078478f62b397f33c8d"},
    };
    for (const Case &c : cases) {
        uint8_t out[64];
        ASSERT_EQ(ST_OK, stPbkdf2Sha256((const uint8_t *)c.password, strlen(c.password), (const uint8_t *)c.salt,
                                        strlen(c.salt), c.iterations, out, sizeof out));
        EXPECT_EQ(c.hex, stHex(out, sizeof out)) << c.password;
    }
}

// Two hashes of the same PIN at the same cost must differ in both salt and hash. This shows the
// salt is drawn afresh on each call and not derived from the PIN.
TEST(SoftTokenPin, EachHashHasItsOwnSaltAndVerifiesOnlyItsPin) {
    StPinHash a, b;
    ASSERT_EQ(ST_OK, stPinHashNew((const uint8_t *)"123456", 6, 1000, &a));
    ASSERT_EQ(ST_OK, stPinHashNew((const uint8_t *)"123456", 6, 1000, &b));
    EXPECT_NE(0, memcmp(a.salt, b.salt, ST_SALT_LEN));
    EXPECT_NE(0, memcmp(a.hash, b.hash, ST_HASH_LEN));
    EXPECT_EQ(1000u, a.iterations);
    EXPECT_TRUE(stPinVerify(a, (const uint8_t *)"123456", 6));
    EXPECT_TRUE(stPinVerify(b, (const uint8_t *)"123456", 6));
    EXPECT_FALSE(stPinVerify(a, (const uint8_t *)"123457", 6));
    // A correct prefix ("12345" of "123456") is rejected, so the length of the PIN takes part in
    // verification.
    EXPECT_FALSE(stPinVerify(a, (const uint8_t *)"12345", 5));
    StPinHash none;
    memset(&none, 0, sizeof none);
    EXPECT_FALSE(stPinVerify(none, (const uint8_t *)"", 0));
}

// Levels build on each other. Level 1 accepts any PIN. Level 2 needs a letter and a digit. Level 3
// needs upper and lower case plus a digit. Level 4 also needs a printable ASCII character that is
// neither letter nor digit: a space counts, but DEL and the UTF-8 bytes of "é" do not.
TEST(SoftTokenPin, ComplexityLevels) {
    struct Case {
        const char *pin;
        bool level[4];
    } cases[] = {
        {"1234", {true, false, false, false}},
        {"abcd", {true, false, false, false}},
        {"abc1", {true, true, false, false}},
        {"ABC1", {true, true, false, false}},
        {"aBc1", {true, true, true, false}},
        {"aBc1!", {true, true, true, true}},
        {"aBc1 ", {true, true, true, true}},
        {"aBc1\x7f", {true, true, true, false}},  // DEL is not printable
        {"aBc1\xc3\xa9", {true, true, true, false}},
    };
    for (const Case &c : cases)
        for (uint32_t level = 1; level <= 4; ++level)
            EXPECT_EQ(c.level[level - 1], stComplexityMet(level, (const uint8_t *)c.pin, strlen(c.pin)))
                << c.pin << " level " << level;
}

// Under policy {3, 10, 6, 8}, "QV-R1" takes 6 to 8 bytes at level 3. A complexity miss is also
// reported as CKR_PIN_LEN_RANGE: "abcdef1" is 7 bytes but has no capital. The other models accept
// 4 and 32 bytes and refuse 3 and 33.
TEST(SoftTokenPin, NewUserPinFollowsThePolicyUnlessTheModelHasNone) {
    StTokenRecord rec;
    stTokenFactoryDefaults(&rec);
    rec.policy = {3, 10, 6, 8};
    struct Case {
        const char *model, *pin;
        CK_RV rv;
    } cases[] = {
        {"QV-R1", "aBcde1", CKR_OK},           {"QV-R1", "aBcd1", CKR_PIN_LEN_RANGE},
        {"QV-R1", "aBcdefg12", CKR_PIN_LEN_RANGE}, {"QV-R1", "abcdef1", CKR_PIN_LEN_RANGE},
        {"QV-E1", "abcd", CKR_OK},             {"QV-E1", "abc", CKR_PIN_LEN_RANGE},
        {"Qe", "32bytes-32bytes-32bytes-32bytes!", CKR_OK},
        {"Qe", "33bytes-33bytes-33bytes-33bytes!!", CKR_PIN_LEN_RANGE},
    };
    for (const Case &c : cases) {
        // The model field is 16 space-padded bytes. Refilling it with spaces on each case stops a
        // longer earlier name such as "QV-R1" from leaving characters behind a shorter "Qe".
        memset(rec.model, ' ', 16);
        memcpy(rec.model, c.model, strlen(c.model));
        EXPECT_EQ(c.rv, stCheckNewUserPin(rec, (const uint8_t *)c.pin, strlen(c.pin))) << c.model << " " << c.pin;
    }
}

// Judging by the accepted and refused cases, the first argument must be 1 to 4 and the second 3 to
// 15. The third must be at least 4, and the fourth at most 32 and not below the third.
TEST(SoftTokenPin, PolicyRanges) {
    EXPECT_TRUE(stPolicyValid(1, 3, 4, 4));
    EXPECT_TRUE(stPolicyValid(4, 15, 32, 32));
    EXPECT_FALSE(stPolicyValid(0, 10, 4, 16));
    EXPECT_FALSE(stPolicyValid(5, 10, 4, 16));
    EXPECT_FALSE(stPolicyValid(1, 2, 4, 16));
    EXPECT_FALSE(stPolicyValid(1, 16, 4, 16));
    EXPECT_FALSE(stPolicyValid(1, 10, 3, 16));
    EXPECT_FALSE(stPolicyValid(1, 10, 9, 8));
    EXPECT_FALSE(stPolicyValid(1, 10, 4, 33));
}

class SoftTokenPinStore : public SoftTokenTest {};

// The function recurses into subfolders and appends each file's contents. A failed opendir makes
// ASSERT return only from this call, so the caller goes on with whatever was collected.
static void collectFiles(const std::string &dir, std::vector<std::string> *contents) {
    DIR *d = opendir(dir.c_str());
    ASSERT_NE(nullptr, d);
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        if (e->d_type == DT_DIR) collectFiles(dir + "/" + name, contents);
        else contents->push_back(stTestReadFile(dir + "/" + name));
    }
    closedir(d);
}

TEST_F(SoftTokenPinStore, NoPinAppearsInTheStoreInAnyForm) {
    const char *soPin = "Sx7-so-secret", *userPin = "Ux9-usersecret", *newUser = "Nw5-newsecret";
    ASSERT_EQ(0, stTestCtl(dir, {"insert", "1", "--so-pin", soPin}));
    reinitialize();
    // The user PIN set here is replaced below by the SO's C_InitPIN and then changed by the user.
    // The store has therefore been written under three PINs.
    setUserPin(0, userPin);
    CK_SESSION_HANDLE s = openSession(1);
    ASSERT_EQ(CKR_OK, login(s, CKU_SO, soPin));
    ASSERT_EQ(CKR_OK, p11->C_InitPIN(s, (CK_UTF8CHAR_PTR)userPin, (CK_ULONG)strlen(userPin)));
    ASSERT_EQ(CKR_OK, p11->C_Logout(s));
    ASSERT_EQ(CKR_OK, login(s, CKU_USER, userPin));
    ASSERT_EQ(CKR_OK, p11->C_SetPIN(s, (CK_UTF8CHAR_PTR)userPin, (CK_ULONG)strlen(userPin), (CK_UTF8CHAR_PTR)newUser,
                                    (CK_ULONG)strlen(newUser)));
    std::vector<std::string> files;
    collectFiles(dir, &files);
    ASSERT_EQ(5u, files.size());  // lock, store, faults and two token files
    // "saffron" is the factory SO PIN. Each PIN is searched for in every file as raw text and as
    // lowercase and uppercase hex, so a PIN stored hex-encoded in either case is caught too.
    for (const char *pin : {soPin, userPin, newUser, "saffron"}) {
        std::string hex = stHex((const uint8_t *)pin, strlen(pin));
        std::string upper = hex;
        for (char &c : upper) c = (char)toupper(c);
        for (const std::string &f : files) {
            EXPECT_EQ(std::string::npos, f.find(pin)) << pin;
            EXPECT_EQ(std::string::npos, f.find(hex)) << pin;
            EXPECT_EQ(std::string::npos, f.find(upper)) << pin;
        }
    }
}
