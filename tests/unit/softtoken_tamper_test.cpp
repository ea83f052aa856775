// The software token against an edited store, a writer killed between its
// writes and a power cut: a PIN cost lowered in token.txt is damage, a token
// that has had a key never makes a first one again (so nothing planted in the
// clear is adopted), the SO cannot strand the sealed objects while the user
// PIN is locked, the SO's wrapping key is kept only where it is needed, a
// change of who may log in is announced before it lands, and a key pair is
// on the token whole or not at all after a cut between any two writes.
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>

#include "module/st_module.h"
#include "softtoken_test_support.h"
#include "store/st_format.h"
#include "store/st_store.h"

namespace {

const CK_BBOOL kYes = CK_TRUE, kNo = CK_FALSE;

CK_RV setPin(CK_FUNCTION_LIST *p11, CK_SESSION_HANDLE s, const char *oldPin, const char *newPin) {
    return p11->C_SetPIN(s, (CK_UTF8CHAR_PTR)oldPin, (CK_ULONG)strlen(oldPin), (CK_UTF8CHAR_PTR)newPin,
                         (CK_ULONG)strlen(newPin));
}

CK_RV initPin(CK_FUNCTION_LIST *p11, CK_SESSION_HANDLE s, const char *pin) {
    return p11->C_InitPIN(s, (CK_UTF8CHAR_PTR)pin, (CK_ULONG)strlen(pin));
}

std::map<std::string, std::string> readKv(const std::string &path) {
    std::map<std::string, std::string> kv;
    std::string why;
    EXPECT_TRUE(stKvParse(stTestReadFile(path), &kv, &why)) << path << ": " << why;
    return kv;
}

// Rewrites a store file with fn's changes and a valid check line.
void editKv(const std::string &path, const std::function<void(std::map<std::string, std::string> *)> &fn) {
    std::map<std::string, std::string> kv = readKv(path);
    kv.erase("check");
    fn(&kv);
    std::vector<std::pair<std::string, std::string>> lines(kv.begin(), kv.end());
    stTestWriteFile(path, stKvFormat(lines));
}

bool endsWith(const std::string &s, const char *tail) {
    size_t n = strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

}  // namespace

class SoftTokenTamper : public SoftTokenTest {
  protected:
    std::string tokenPath() { return dir + "/slot0/token.txt"; }
    std::string tokenValue(const char *key) { return readKv(tokenPath())[key]; }

    std::string status() {
        std::string out;
        EXPECT_EQ(0, stTestCtl(dir, {"status"}, &out));
        return out;
    }

    // A new token in slot 0 (extra ctl options, e.g. its PIN cost) with the
    // given SO PIN, the user PIN set by the SO and, unless value is empty,
    // one private token object holding it.
    void newToken(const char *soPin, const char *userPin, const std::string &value,
                  const std::vector<std::string> &extra = {}) {
        stTestCtl(dir, {"remove", "0"});  // a damaged token cannot be removed; --new replaces it
        std::vector<std::string> args = {"insert", "0", "--new", "--so-pin", soPin};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_EQ(0, stTestCtl(dir, args));
        CK_SESSION_HANDLE s = openSession(0);
        ASSERT_EQ(CKR_OK, login(s, CKU_SO, soPin));
        ASSERT_EQ(CKR_OK, initPin(p11, s, userPin));
        ASSERT_EQ(CKR_OK, p11->C_Logout(s));
        if (!value.empty()) {
            ASSERT_EQ(CKR_OK, login(s, CKU_USER, userPin));
            createData(s, "secret", true, true, value);
        }
        ASSERT_EQ(CKR_OK, p11->C_CloseSession(s));
    }

    // Writes a private data object in the clear beside the token's objects,
    // as anyone who can write the store can; returns its file's name.
    std::string plantClearPrivateObject() {
        StTokenRecord rec;
        std::string why;
        EXPECT_EQ(ST_OK, stLoadToken(dir, 0, &rec, &why)) << why;
        StObjectRecord plant;
        plant.id = rec.nextObject;
        CK_OBJECT_CLASS cls = CKO_DATA;
        plant.attrs[CKA_CLASS].assign((const uint8_t *)&cls, (const uint8_t *)&cls + sizeof cls);
        plant.attrs[CKA_TOKEN] = StBytes(1, CK_TRUE);
        plant.attrs[CKA_PRIVATE] = StBytes(1, CK_TRUE);
        plant.attrs[CKA_LABEL] = StBytes{'p', 'l', 'a', 'n', 't'};
        plant.attrs[CKA_VALUE] = StBytes{'x'};
        EXPECT_EQ(ST_OK, stSaveObject(dir, 0, rec.epoch, plant));
        uint64_t next = rec.nextObject + 1;
        editKv(tokenPath(), [next](std::map<std::string, std::string> *kv) { (*kv)["next_object"] = std::to_string(next); });
        return stObjectFileName(rec.epoch, plant.id);
    }

    // Objects of the class the session sees.
    size_t countClass(CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls) {
        size_t n = 0;
        for (CK_OBJECT_HANDLE h : findAll(s)) {
            CK_OBJECT_CLASS c = 0;
            CK_ATTRIBUTE a = {CKA_CLASS, &c, sizeof c};
            if (p11->C_GetAttributeValue(s, h, &a, 1) == CKR_OK && c == cls) ++n;
        }
        return n;
    }
};

// ---- the PIN cost -----------------------------------------------------------------

// A token made at 2,000 rounds, its pin_cost lowered to 1,000 while idle: the
// token reads as damaged and says why, so no PIN change can make a cheaper
// record; the tool will not lower it either.
TEST_F(SoftTokenTamper, PinCostLoweredInTheFileIsDamageAndNeverUsed) {
    ASSERT_NO_FATAL_FAILURE(newToken("anise42", "4711", "", {"--pin-cost", "2000"}));
    ASSERT_EQ(0u, tokenValue("user_pin").find("k:2000:"));
    ASSERT_EQ(CKR_OK, p11->C_Finalize(nullptr));
    editKv(tokenPath(), [](std::map<std::string, std::string> *kv) { (*kv)["pin_cost"] = "1000"; });
    ASSERT_EQ(CKR_OK, p11->C_Initialize(nullptr));
    CK_SESSION_HANDLE s = 0;
    CK_RV rv = p11->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s);
    EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, rv);
    if (rv == CKR_OK) {
        EXPECT_EQ(CKR_OK, login(s, CKU_USER, "4711"));
        EXPECT_EQ(CKR_OK, setPin(p11, s, "4711", "8642"));
    }
    EXPECT_EQ(0u, tokenValue("user_pin").find("k:2000:")) << "the PIN change used the lowered cost";
    EXPECT_NE(std::string::npos, status().find("pin_cost 1000 is below the 2000 rounds")) << status();

    // Put back, the token opens again; the tool raises a cost but never lowers it.
    ASSERT_EQ(CKR_OK, p11->C_Finalize(nullptr));
    editKv(tokenPath(), [](std::map<std::string, std::string> *kv) { (*kv)["pin_cost"] = "2000"; });
    ASSERT_EQ(0, stTestCtl(dir, {"remove", "0"}));
    std::string err;
    EXPECT_NE(0, stTestCtl(dir, {"insert", "0", "--pin-cost", "1000"}, nullptr, &err));
    EXPECT_NE(std::string::npos, err.find("can only be raised")) << err;
    EXPECT_EQ(0, stTestCtl(dir, {"insert", "0", "--pin-cost", "3000"}));
    EXPECT_EQ("3000", tokenValue("pin_cost"));
    ASSERT_EQ(CKR_OK, p11->C_Initialize(nullptr));
    s = openSession(0);
    EXPECT_EQ(CKR_OK, login(s, CKU_USER, "4711"));
}

// ---- a first key only for a token that never had one --------------------------

// Both copies of the token key dropped and "converted" turned back, a private
// object planted in the clear: neither the user's login nor the SO's
// C_InitPIN makes a new key that would adopt it, whether the token has
// sealed objects, its key generation was reset too, or it had a key but no
// private object yet.
TEST_F(SoftTokenTamper, PlantBesideDroppedCopiesIsNeverAdopted) {
    struct Case {
        const char *what;
        bool sealedObject;
        bool resetKeyGen;  // else the token reads as damaged, and says why
    } cases[] = {{"sealed object, key generation kept", true, false},
                 {"sealed object, key generation reset", true, true},
                 {"no private object yet", false, false}};
    for (const Case &c : cases) {
        ASSERT_NO_FATAL_FAILURE(newToken("anise42", "4711", c.sealedObject ? "sealed-value" : "")) << c.what;
        ASSERT_EQ(CKR_OK, p11->C_Finalize(nullptr));
        std::string plantName = plantClearPrivateObject();
        std::string planted = stTestReadFile(dir + "/slot0/" + plantName);
        bool reset = c.resetKeyGen;
        editKv(tokenPath(), [reset](std::map<std::string, std::string> *kv) {
            (*kv)["user_key"] = "-";
            (*kv)["so_key"] = "-";
            (*kv)["converted"] = "0";
            if (reset) (*kv)["key_gen"] = "0";
        });
        ASSERT_EQ(CKR_OK, p11->C_Initialize(nullptr));
        CK_SESSION_HANDLE s = 0;
        if (p11->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) == CKR_OK) {
            EXPECT_NE(CKR_OK, login(s, CKU_USER, "4711")) << c.what;
            for (CK_OBJECT_HANDLE h : findAll(s)) EXPECT_NE("plant", labelOf(s, h)) << c.what;
            p11->C_Logout(s);
            if (login(s, CKU_SO, "anise42") == CKR_OK) EXPECT_NE(CKR_OK, initPin(p11, s, "5555")) << c.what;
            p11->C_CloseSession(s);
        }
        if (!c.resetKeyGen)
            EXPECT_NE(std::string::npos, status().find("has had a key (generation 1) but holds no user copy of it"))
                << c.what << "\n" << status();
        EXPECT_EQ("-", tokenValue("user_key")) << c.what << ": a new key was made";
        EXPECT_EQ(planted, stTestReadFile(dir + "/slot0/" + plantName)) << c.what << ": the plant was sealed";
    }
}

// ---- the SO copy while the user PIN is locked ---------------------------------

// The user PIN locked: the SO copy is all that still reaches the sealed
// objects (a new user PIN is wrapped from it), so the SO PIN may not go back
// to the factory one, which would drop it. The SO then sets a new user PIN
// and the user reads the object again.
TEST_F(SoftTokenTamper, SoPinBackToTheFactoryOneRefusedWhileTheUserPinIsLocked) {
    ASSERT_NO_FATAL_FAILURE(newToken("anise42", "4711", "kept-value"));
    CK_SESSION_HANDLE s = openSession(0);
    for (int i = 0; i < 10; ++i) ASSERT_NE(CKR_OK, login(s, CKU_USER, "9999"));
    ASSERT_TRUE(tokenInfo(0).flags & CKF_USER_PIN_LOCKED);
    ASSERT_EQ(CKR_OK, login(s, CKU_SO, "anise42"));
    EXPECT_EQ(CKR_PIN_INVALID, setPin(p11, s, "anise42", "saffron"));
    EXPECT_NE("-", tokenValue("so_key"));
    ASSERT_EQ(CKR_OK, initPin(p11, s, "5678"));
    ASSERT_EQ(CKR_OK, p11->C_Logout(s));
    ASSERT_EQ(CKR_OK, login(s, CKU_USER, "5678"));
    std::vector<CK_OBJECT_HANDLE> all = findAll(s);
    ASSERT_EQ(1u, all.size());
    char buf[32];
    CK_ATTRIBUTE v = {CKA_VALUE, buf, sizeof buf};
    ASSERT_EQ(CKR_OK, p11->C_GetAttributeValue(s, all[0], &v, 1));
    EXPECT_EQ("kept-value", std::string(buf, v.ulValueLen));
}

// ---- the SO's wrapping key --------------------------------------------------------

// Kept in memory only while the SO is logged in to a token without an SO
// copy (to give it one at C_InitPIN); beside a copy never.
TEST_F(SoftTokenTamper, SoWrappingKeyHeldOnlyWhereThereIsNoSoCopy) {
    ASSERT_NO_FATAL_FAILURE(newToken("anise42", "4711", ""));
    CK_SESSION_HANDLE s = openSession(0);
    ASSERT_EQ(CKR_OK, login(s, CKU_SO, "anise42"));
    EXPECT_FALSE(stM.slots[0].soKek.set) << "after the SO's login with a copy";
    ASSERT_EQ(CKR_OK, setPin(p11, s, "anise42", "fennel77"));
    EXPECT_FALSE(stM.slots[0].soKek.set) << "after the SO's PIN change";
    ASSERT_EQ(CKR_OK, p11->C_CloseSession(s));

    // The SO copy dropped by a new SO PIN given without the old one.
    ASSERT_EQ(0, stTestCtl(dir, {"remove", "0"}));
    ASSERT_EQ(0, stTestCtl(dir, {"insert", "0", "--so-pin", "87654321"}));
    ASSERT_EQ("-", tokenValue("so_key"));
    s = openSession(0);
    ASSERT_EQ(CKR_OK, login(s, CKU_SO, "87654321"));
    EXPECT_TRUE(stM.slots[0].soKek.set) << "needed for the SO copy C_InitPIN makes";
    ASSERT_EQ(CKR_OK, initPin(p11, s, "5555"));
    EXPECT_NE("-", tokenValue("so_key"));
    EXPECT_FALSE(stM.slots[0].soKek.set) << "after C_InitPIN gave the token its SO copy";
}

// ---- a change of who may log in, announced before it lands ----------------------

// Another process's C_InitPIN is killed right after token.txt took the new
// user PIN. This process, logged in with the old one and up to date with the
// store until that C_InitPIN began, then writes token.txt for a new object:
// its login has ended, the new PIN stays, the old one is gone.
TEST_F(SoftTokenTamper, KillAfterTheRenameLeavesNoStaleLoginBehind) {
    setUserPin(0, "1234");
    CK_SESSION_HANDLE s = openSession(0);
    ASSERT_EQ(CKR_OK, login(s, CKU_USER, "1234"));
    int ready[2], go[2];
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(go));
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        CK_FUNCTION_LIST *q = stFunctionList();
        CK_SESSION_HANDLE o = 0;
        char c = 0;
        close(ready[0]);
        close(go[1]);
        q->C_Finalize(nullptr);  // whatever the parent's module held is not ours
        if (q->C_Initialize(nullptr) != CKR_OK) _exit(1);
        if (q->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &o) != CKR_OK) _exit(2);
        if (q->C_Login(o, CKU_SO, (CK_UTF8CHAR_PTR) "saffron", 7) != CKR_OK) _exit(3);
        // The other process reads the store as it now is before we go on.
        if (write(ready[1], "r", 1) != 1 || read(go[0], &c, 1) != 1) _exit(4);
        stFsWrittenHook = [](const std::string &path, const std::string *) {
            if (endsWith(path, "/token.txt")) _exit(7);
        };
        initPin(q, o, "5555");
        _exit(5);  // the hook did not run
    }
    ASSERT_GT(pid, 0);
    close(ready[1]);
    close(go[0]);
    char c = 0;
    bool childReady = read(ready[0], &c, 1) == 1;
    CK_SESSION_INFO info;
    EXPECT_EQ(CKR_OK, p11->C_GetSessionInfo(s, &info));
    EXPECT_EQ((CK_STATE)CKS_RW_USER_FUNCTIONS, info.state);
    if (childReady) EXPECT_EQ(1, write(go[1], "g", 1));
    close(go[1]);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    close(ready[0]);
    ASSERT_TRUE(childReady && WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;

    createData(s, "after", true, false);
    ASSERT_EQ(CKR_OK, p11->C_GetSessionInfo(s, &info));
    EXPECT_EQ((CK_STATE)CKS_RW_PUBLIC_SESSION, info.state) << "the login made with the old PIN goes on";
    EXPECT_EQ(CKR_PIN_INCORRECT, login(s, CKU_USER, "1234"));
    EXPECT_EQ(CKR_OK, login(s, CKU_USER, "5555"));
}

// ---- key pairs across a power cut -------------------------------------------------

// Every write and removal of a key pair's generation is recorded; the store
// as it was before, with the first k of them applied, is each state a power
// cut can leave (each write is flushed and renamed, and its folder flushed,
// before the next begins). Opened by the module, every state shows the pair
// whole or not at all, the last one whole; a new pair then adds exactly one.
TEST_F(SoftTokenTamper, KeyPairIsWholeOrAbsentAfterACutBetweenAnyWrites) {
    namespace fs = std::filesystem;
    setUserPin(0, "1234");
    CK_SESSION_HANDLE s = openSession(0);
    ASSERT_EQ(CKR_OK, login(s, CKU_USER, "1234"));
    std::string base = stTestMakeDir("cut-base");
    fs::copy(dir, base, fs::copy_options::recursive | fs::copy_options::overwrite_existing);

    struct Write {
        std::string path;  // below the store root
        bool removal;
        std::string data;
    };
    static std::vector<Write> *recorded;
    static std::string root;
    std::vector<Write> writes;
    recorded = &writes;
    root = dir;
    stFsWrittenHook = [](const std::string &path, const std::string *data) {
        recorded->push_back({path.substr(root.size()), data == nullptr, data ? *data : std::string()});
    };
    CK_MECHANISM gen = {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    const unsigned char p256[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
    CK_ATTRIBUTE pubT[] = {{CKA_TOKEN, (void *)&kYes, 1}, {CKA_EC_PARAMS, (void *)p256, sizeof p256}};
    CK_ATTRIBUTE privT[] = {{CKA_TOKEN, (void *)&kYes, 1}, {CKA_PRIVATE, (void *)&kYes, 1},
                            {CKA_SENSITIVE, (void *)&kYes, 1}, {CKA_EXTRACTABLE, (void *)&kNo, 1}};
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    CK_RV rv = p11->C_GenerateKeyPair(s, &gen, pubT, 2, privT, 4, &pub, &priv);
    stFsWrittenHook = nullptr;
    ASSERT_EQ(CKR_OK, rv);
    ASSERT_GE(writes.size(), 3u);  // the ids, and one file per key at least
    ASSERT_EQ(CKR_OK, p11->C_Finalize(nullptr));

    for (size_t k = 0; k <= writes.size(); ++k) {
        std::string state = stTestMakeDir("cut");
        fs::copy(base, state, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        for (size_t i = 0; i < k; ++i) {
            if (writes[i].removal) fs::remove(state + writes[i].path);
            else stTestWriteFile(state + writes[i].path, writes[i].data);
        }
        setenv("QUENVAR_SOFTTOKEN_DIR", state.c_str(), 1);
        ASSERT_EQ(CKR_OK, p11->C_Initialize(nullptr)) << "cut after write " << k;
        CK_SESSION_HANDLE t = openSession(0);
        ASSERT_EQ(CKR_OK, login(t, CKU_USER, "1234")) << "cut after write " << k;
        size_t pubs = countClass(t, CKO_PUBLIC_KEY), privs = countClass(t, CKO_PRIVATE_KEY);
        EXPECT_EQ(pubs, privs) << "cut after write " << k << " of " << writes.size() << " leaves half a pair";
        EXPECT_EQ(k == writes.size() ? 1u : pubs, pubs) << "cut after write " << k;
        EXPECT_LE(pubs, 1u) << "cut after write " << k;
        // Trying again gives exactly one more pair.
        ASSERT_EQ(CKR_OK, p11->C_GenerateKeyPair(t, &gen, pubT, 2, privT, 4, &pub, &priv)) << k;
        EXPECT_EQ(pubs + 1, countClass(t, CKO_PUBLIC_KEY)) << "cut after write " << k;
        EXPECT_EQ(pubs + 1, countClass(t, CKO_PRIVATE_KEY)) << "cut after write " << k;
        ASSERT_EQ(CKR_OK, p11->C_Finalize(nullptr));
        stTestRemoveTree(state);
    }
    stTestRemoveTree(base);
    setenv("QUENVAR_SOFTTOKEN_DIR", dir.c_str(), 1);
    ASSERT_EQ(CKR_OK, p11->C_Initialize(nullptr));
}
