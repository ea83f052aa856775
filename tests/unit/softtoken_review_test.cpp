// The software token against what someone with the store's files, a second
// process or a second copy of the module can do: the SO's copy of the token
// key follows its PIN, a login ends with its PIN, copies of keys never widen
// them, destroyed objects stay destroyed, the conversion flag cannot be turned
// back, the store's folders are the user's, and searches reveal no secret.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "module/st_module.h"
#include "module/st_pin.h"
#include "softtoken_test_support.h"
#include "store/st_format.h"
#include "store/st_store.h"

namespace {

const CK_BBOOL kYes = CK_TRUE, kNo = CK_FALSE;

CK_RV pinLogin(CK_FUNCTION_LIST *p11, CK_SESSION_HANDLE s, CK_USER_TYPE who, const char *pin) {
    return p11->C_Login(s, who, (CK_UTF8CHAR_PTR)pin, (CK_ULONG)strlen(pin));
}

CK_RV setPin(CK_FUNCTION_LIST *p11, CK_SESSION_HANDLE s, const char *oldPin, const char *newPin) {
    return p11->C_SetPIN(s, (CK_UTF8CHAR_PTR)oldPin, (CK_ULONG)strlen(oldPin), (CK_UTF8CHAR_PTR)newPin,
                         (CK_ULONG)strlen(newPin));
}

CK_SESSION_HANDLE rwSession(CK_FUNCTION_LIST *p11) {
    CK_SESSION_HANDLE h = 0;
    p11->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h);
    return h;
}

std::map<std::string, std::string> readKv(const std::string &path) {
    std::map<std::string, std::string> kv;
    std::string why;
    EXPECT_TRUE(stKvParse(stTestReadFile(path), &kv, &why)) << path << ": " << why;
    return kv;
}

// Rewrites a store file with fn's changes and a valid check line, as anyone
// who can write the store can.
void editKv(const std::string &path, const std::function<void(std::map<std::string, std::string> *)> &fn) {
    std::map<std::string, std::string> kv = readKv(path);
    kv.erase("check");
    fn(&kv);
    std::vector<std::pair<std::string, std::string>> lines(kv.begin(), kv.end());
    stTestWriteFile(path, stKvFormat(lines));
}

std::vector<std::string> objectFiles(const std::string &slotDir) {
    std::vector<std::string> names, out;
    stFsList(slotDir, &names);
    for (const std::string &n : names)
        if (n.compare(0, 4, "obj-") == 0) out.push_back(n);
    return out;
}

}  // namespace

class SoftTokenReview : public SoftTokenTest {
  protected:
    std::string tokenPath() { return dir + "/slot0/token.txt"; }

    std::string status() {
        std::string out;
        EXPECT_EQ(0, stTestCtl(dir, {"status"}, &out));
        return out;
    }

    // A new token in slot 0 with the given SO PIN, the user PIN set by the SO
    // and one private object holding `value`.
    void tokenWithPrivateObject(const char *soPin, const char *userPin, const std::string &value) {
        ASSERT_EQ(0, stTestCtl(dir, {"remove", "0"}));
        ASSERT_EQ(0, stTestCtl(dir, {"insert", "0", "--new", "--so-pin", soPin}));
        CK_SESSION_HANDLE s = openSession(0);
        ASSERT_EQ(CKR_OK, login(s, CKU_SO, soPin));
        ASSERT_EQ(CKR_OK, p11->C_InitPIN(s, (CK_UTF8CHAR_PTR)userPin, (CK_ULONG)strlen(userPin)));
        ASSERT_EQ(CKR_OK, p11->C_Logout(s));
        ASSERT_EQ(CKR_OK, login(s, CKU_USER, userPin));
        createData(s, "secret", true, true, value);
        ASSERT_EQ(CKR_OK, p11->C_CloseSession(s));
    }

    // What a script that reads only the store files gets with `pin`: the
    // private object's value, or "" when no copy of the token key opens.
    std::string openStoreWith(const char *pin) {
        StTokenRecord rec;
        std::string why;
        EXPECT_EQ(ST_OK, stLoadToken(dir, 0, &rec, &why)) << why;
        uint8_t key[ST_KEY_LEN];
        bool opened = false;
        for (bool so : {false, true}) {
            const StWrappedKey &copy = so ? rec.soKey : rec.userKey;
            if (!opened && copy.set &&
                stKeyUnwrapWithPin((const uint8_t *)pin, strlen(pin), copy, stCopyAad(rec, so, copy), key) == ST_OK)
                opened = true;
        }
        if (!opened) return "";
        std::vector<StObjectRecord> objects;
        std::vector<std::string> damaged;
        EXPECT_EQ(ST_OK, stLoadObjects(dir, 0, rec.epoch, &objects, &damaged, &why));
        StSealKey sk = {key, rec.uid, rec.keyGen};
        for (StObjectRecord &o : objects) {
            std::string reason;
            if (o.sealed && stUnsealObject(sk, rec.epoch, &o, &reason) == ST_OK && o.attrs.count(CKA_VALUE))
                return std::string(o.attrs[CKA_VALUE].begin(), o.attrs[CKA_VALUE].end());
        }
        return "";
    }
};

// The SO sets its PIN back to the factory one: the SO copy goes in the same
// write, so the store alone opens nothing with "saffron". Where the copy is
// all that reaches the key, the change is refused instead.
TEST_F(SoftTokenReview, SoPinBackToTheFactoryOneTakesTheSoCopyAlong) {
    ASSERT_NO_FATAL_FAILURE(tokenWithPrivateObject("sopin123", "4711", "the-private-value"));
    ASSERT_EQ("the-private-value", openStoreWith("sopin123"));  // the reader works
    CK_SESSION_HANDLE s = openSession(0);
    ASSERT_EQ(CKR_OK, login(s, CKU_SO, "sopin123"));
    ASSERT_EQ(CKR_OK, setPin(p11, s, "sopin123", "saffron"));
    EXPECT_NE(std::string::npos, status().find("token key copies: user yes, SO no\n")) << status();
    EXPECT_EQ("", openStoreWith("saffron"));
    ASSERT_EQ(CKR_OK, p11->C_Logout(s));
    ASSERT_EQ(CKR_OK, login(s, CKU_USER, "4711"));
    EXPECT_EQ(1u, findAll(s).size());
    ASSERT_EQ(CKR_OK, p11->C_CloseSession(s));

    // No user copy beside sealed objects: dropping the SO copy would lose them.
    ASSERT_NO_FATAL_FAILURE(tokenWithPrivateObject("sopin123", "4711", "kept-value"));
    ASSERT_EQ(CKR_OK, p11->C_Finalize(nullptr));
    editKv(tokenPath(), [](std::map<std::string, std::string> *kv) { (*kv)["user_key"] = "-"; });
    ASSERT_EQ(CKR_OK, p11->C_Initialize(nullptr));
    s = openSession(0);
    ASSERT_EQ(CKR_OK, login(s, CKU_SO, "sopin123"));
    EXPECT_EQ(CKR_PIN_INVALID, setPin(p11, s, "sopin123", "saffron"));
    EXPECT_EQ("kept-value", openStoreWith("sopin123"));
    EXPECT_EQ("", openStoreWith("saffron"));
    ASSERT_EQ(CKR_OK, p11->C_Logout(s));
    EXPECT_EQ(CKR_OK, login(s, CKU_SO, "sopin123"));
}

// Process A holds an SO login made with X on a token without an SO copy;
// process B changes the SO PIN from X to Y. A's login ends there (its
// C_InitPIN would otherwise wrap a new SO copy under X), and afterwards
// only Y logs in.
TEST_F(SoftTokenReview, SoPinChangedByAnotherProcessEndsTheLoginMadeWithTheOldOne) {
    CK_SESSION_HANDLE s = openSession(0);
    ASSERT_EQ(CKR_OK, login(s, CKU_SO, "saffron"));
    ASSERT_EQ(CKR_OK, setPin(p11, s, "saffron", "anise42"));
    ASSERT_EQ(CKR_OK, p11->C_Logout(s));
    ASSERT_EQ(CKR_OK, login(s, CKU_SO, "anise42"));
    EXPECT_EQ(0, stTestInOtherProcess([](CK_FUNCTION_LIST *q) {
        CK_SESSION_HANDLE o = rwSession(q);
        if (pinLogin(q, o, CKU_SO, "anise42") != CKR_OK) return 1;
        return setPin(q, o, "anise42", "cumin99") == CKR_OK ? 0 : 2;
    }));
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, p11->C_InitPIN(s, (CK_UTF8CHAR_PTR) "4711", 4));
    CK_SESSION_INFO info;
    ASSERT_EQ(CKR_OK, p11->C_GetSessionInfo(s, &info));
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, info.state);
    ASSERT_EQ(CKR_OK, p11->C_CloseSession(s));

    reinitialize();
    s = openSession(0);
    EXPECT_EQ(CKR_PIN_INCORRECT, login(s, CKU_SO, "anise42"));
    ASSERT_EQ(CKR_OK, login(s, CKU_SO, "cumin99"));
    ASSERT_EQ(CKR_OK, p11->C_InitPIN(s, (CK_UTF8CHAR_PTR) "4711", 4));
    ASSERT_EQ(CKR_OK, p11->C_Logout(s));
    EXPECT_EQ(CKR_PIN_INCORRECT, login(s, CKU_SO, "anise42"));
    EXPECT_EQ(CKR_OK, login(s, CKU_SO, "cumin99"));
}

// A PIN is right only when its hash and its copy of the token key agree: a
// record whose SO hash is of one PIN and whose SO copy opens with another
// lets neither in.
TEST_F(SoftTokenReview, PinIsRightOnlyWhenItsHashAndItsCopyAgree) {
    ASSERT_NO_FATAL_FAILURE(tokenWithPrivateObject("anise42", "4711", "v"));
    ASSERT_EQ(CKR_OK, p11->C_Finalize(nullptr));
    // The SO hash of "cumin99" beside the SO copy under "anise42".
    StPinHash other;
    ASSERT_EQ(ST_OK, stPinHashNew((const uint8_t *)"cumin99", 7, 1000, &other));
    std::string text = "k:1000:" + stHex(other.salt, ST_SALT_LEN) + ":" + stHex(other.hash, ST_HASH_LEN);
    editKv(tokenPath(), [&text](std::map<std::string, std::string> *kv) { (*kv)["so_pin"] = text; });
    ASSERT_EQ(CKR_OK, p11->C_Initialize(nullptr));
    CK_SESSION_HANDLE s = openSession(0);
    EXPECT_EQ(CKR_PIN_INCORRECT, login(s, CKU_SO, "anise42"));
    EXPECT_EQ(CKR_PIN_INCORRECT, login(s, CKU_SO, "cumin99"));
    CK_SESSION_INFO info;
    ASSERT_EQ(CKR_OK, p11->C_GetSessionInfo(s, &info));
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, info.state);
}

// Counted derivations of a PIN (PBKDF2 runs of the token's cost) per call:
// a login, C_InitPIN and a PIN change derive once per PIN they are given.
TEST_F(SoftTokenReview, EachPinCallDerivesOncePerPin) {
    ASSERT_NO_FATAL_FAILURE(tokenWithPrivateObject("anise42", "4711", "v"));
    reinitialize();
    CK_SESSION_HANDLE s = openSession(0);
    struct Step {
        const char *what;
        std::function<CK_RV()> call;
        unsigned long derivations;
    } steps[] = {
        {"SO login", [&] { return login(s, CKU_SO, "anise42"); }, 1},
        {"C_InitPIN", [&] { return p11->C_InitPIN(s, (CK_UTF8CHAR_PTR) "2468", 4); }, 1},
        {"SO C_SetPIN", [&] { return setPin(p11, s, "anise42", "cumin99"); }, 2},
        {"SO logout", [&] { return p11->C_Logout(s); }, 0},
        {"user login", [&] { return login(s, CKU_USER, "2468"); }, 1},
        {"user C_SetPIN", [&] { return setPin(p11, s, "2468", "1357"); }, 2},
        {"user logout", [&] { return p11->C_Logout(s); }, 0},
        {"C_SetPIN logged out", [&] { return setPin(p11, s, "1357", "9753"); }, 2},
        {"wrong PIN", [&] { return login(s, CKU_USER, "0000") == CKR_PIN_INCORRECT ? CKR_OK : CKR_GENERAL_ERROR; }, 1},
    };
    for (const Step &st : steps) {
        unsigned long before = stPinDerivations.load();
        EXPECT_EQ(CKR_OK, st.call()) << st.what;
        EXPECT_EQ(st.derivations, stPinDerivations.load() - before) << st.what;
    }
    EXPECT_EQ(CKR_OK, login(s, CKU_USER, "9753"));
    EXPECT_EQ(1u, findAll(s).size());
}

// An EC key made unmodifiable, without CKA_SIGN and CKA_DERIVE: its copies
// may be moved to the token, made private, sensitive, unextractable or
// unmodifiable, and relabelled; nothing else, and no use is ever added (a
// modifiable key's copy may drop a use, not gain one).
TEST_F(SoftTokenReview, CopyOfAKeyNeverWidensIt) {
    setUserPin(0, "1234");
    CK_SESSION_HANDLE s = openSession(0);
    ASSERT_EQ(CKR_OK, login(s, CKU_USER, "1234"));
    CK_MECHANISM gen = {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    const unsigned char p256[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
    CK_ATTRIBUTE pubT[] = {{CKA_EC_PARAMS, (void *)p256, sizeof p256}};
    CK_OBJECT_HANDLE keys[2], pub = 0;
    for (int modifiable = 0; modifiable < 2; ++modifiable) {
        CK_ATTRIBUTE privT[] = {{CKA_SIGN, (void *)&kYes, 1},
                                {CKA_DERIVE, (void *)&kNo, 1},
                                {CKA_MODIFIABLE, modifiable ? (void *)&kYes : (void *)&kNo, 1}};
        ASSERT_EQ(CKR_OK, p11->C_GenerateKeyPair(s, &gen, pubT, 1, privT, 3, &pub, &keys[modifiable]));
    }
    CK_ATTRIBUTE derive = {CKA_DERIVE, (void *)&kYes, 1};
    EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, p11->C_SetAttributeValue(s, keys[0], &derive, 1));

    const char label[] = "copy";
    const char id[] = "\x01\x02";
    struct Case {
        const char *what;
        int modifiable;
        std::vector<CK_ATTRIBUTE> tmpl;
        CK_RV rv;
    } cases[] = {
        {"derive and sign", 0, {{CKA_DERIVE, (void *)&kYes, 1}, {CKA_SIGN, (void *)&kYes, 1}}, CKR_ATTRIBUTE_READ_ONLY},
        {"derive", 0, {{CKA_DERIVE, (void *)&kYes, 1}}, CKR_ATTRIBUTE_READ_ONLY},
        {"sign dropped", 0, {{CKA_SIGN, (void *)&kNo, 1}}, CKR_ATTRIBUTE_READ_ONLY},
        {"id", 0, {{CKA_ID, (void *)id, 2}}, CKR_ATTRIBUTE_READ_ONLY},
        {"safer", 0,
         {{CKA_TOKEN, (void *)&kYes, 1},
          {CKA_PRIVATE, (void *)&kYes, 1},
          {CKA_SENSITIVE, (void *)&kYes, 1},
          {CKA_EXTRACTABLE, (void *)&kNo, 1},
          {CKA_MODIFIABLE, (void *)&kNo, 1},
          {CKA_LABEL, (void *)label, 4}},
         CKR_OK},
        {"same uses", 0, {{CKA_SIGN, (void *)&kYes, 1}, {CKA_DERIVE, (void *)&kNo, 1}}, CKR_OK},
        {"modifiable: derive", 1, {{CKA_DERIVE, (void *)&kYes, 1}}, CKR_ATTRIBUTE_READ_ONLY},
        {"modifiable: sign dropped, id", 1, {{CKA_SIGN, (void *)&kNo, 1}, {CKA_ID, (void *)id, 2}}, CKR_OK},
    };
    for (Case &c : cases) {
        CK_OBJECT_HANDLE copy = 0;
        EXPECT_EQ(c.rv, p11->C_CopyObject(s, keys[c.modifiable], c.tmpl.data(), (CK_ULONG)c.tmpl.size(), &copy))
            << c.what;
        if (c.rv != CKR_OK) continue;
        CK_BBOOL der = CK_TRUE;
        CK_ATTRIBUTE uses = {CKA_DERIVE, &der, 1};
        EXPECT_EQ(CKR_OK, p11->C_GetAttributeValue(s, copy, &uses, 1)) << c.what;
        EXPECT_EQ(CK_FALSE, der) << c.what;
    }
}

// A destruction or an in-place change is announced before it is made. A
// writer killed in between leaves the object as it was; another running
// process's next change then works on what the store holds: it neither
// brings back a removed file nor undoes a change it missed.
TEST_F(SoftTokenReview, WriterKilledMidChangeLosesNothingForOthers) {
    struct Case {
        const char *what;
        bool destroy;  // else the writer relabels the object
    } cases[] = {{"destroy", true}, {"relabel", false}};
    std::string slotDir = dir + "/slot0";
    // The label of the one object file on disk, "" when there is none.
    auto labelOnDisk = [this]() -> std::string {
        StTokenRecord rec;
        std::string why;
        std::vector<StObjectRecord> objects;
        std::vector<std::string> damaged;
        if (stLoadToken(dir, 0, &rec, &why) != ST_OK || stLoadObjects(dir, 0, rec.epoch, &objects, &damaged, &why) != ST_OK ||
            objects.size() != 1)
            return "";
        const StBytes &l = objects[0].attrs[CKA_LABEL];
        return std::string(l.begin(), l.end());
    };
    for (const Case &c : cases) {
        CK_SESSION_HANDLE s = openSession(0);
        for (CK_OBJECT_HANDLE old : findAll(s)) p11->C_DestroyObject(s, old);
        // A certificate: its label and its CKA_ID may change.
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE type = CKC_X_509;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                            {CKA_TOKEN, (void *)&kYes, 1},
                            {CKA_LABEL, (void *)"original", 8}};
        CK_OBJECT_HANDLE h = 0;
        ASSERT_EQ(CKR_OK, p11->C_CreateObject(s, t, 4, &h)) << c.what;
        ASSERT_EQ(1u, findAll(s).size()) << c.what;  // this process holds the object
        // 0 only when the hook ended the child between the notice and the change.
        bool destroy = c.destroy;
        EXPECT_EQ(0, stTestInOtherProcess([destroy](CK_FUNCTION_LIST *q) {
            stObjectNoticeHook = [] { _exit(0); };
            CK_SESSION_HANDLE o = rwSession(q);
            CK_OBJECT_HANDLE found[4];
            CK_ULONG n = 0;
            q->C_FindObjectsInit(o, nullptr, 0);
            q->C_FindObjects(o, found, 4, &n);
            q->C_FindObjectsFinal(o);
            if (n != 1) return 1;
            CK_ATTRIBUTE a = {CKA_LABEL, (void *)"child", 5};
            if (destroy) q->C_DestroyObject(o, found[0]);
            else q->C_SetAttributeValue(o, found[0], &a, 1);
            return 2;
        })) << c.what;
        std::string left = labelOnDisk();
        const char id[] = "\x07";
        CK_ATTRIBUTE a = {CKA_ID, (void *)id, 1};
        CK_RV rv = p11->C_SetAttributeValue(s, h, &a, 1);
        EXPECT_EQ(left.empty() ? CKR_OBJECT_HANDLE_INVALID : CKR_OK, rv) << c.what;
        EXPECT_EQ(left, labelOnDisk()) << c.what << ": this process's change undid what the store held";
        ASSERT_EQ(CKR_OK, p11->C_CloseSession(s));
    }
}

// Turning "converted" back in token.txt (its check line recomputed) beside a
// private object planted in the clear reads as damage: the token is not
// shown, and nothing of the plant is adopted or sealed.
TEST_F(SoftTokenReview, ConvertedFlagTurnedBackReadsAsDamage) {
    ASSERT_NO_FATAL_FAILURE(tokenWithPrivateObject("anise42", "4711", "v"));
    ASSERT_EQ(CKR_OK, p11->C_Finalize(nullptr));
    StTokenRecord rec;
    std::string why;
    ASSERT_EQ(ST_OK, stLoadToken(dir, 0, &rec, &why));
    ASSERT_TRUE(rec.converted);
    StObjectRecord plant;
    plant.id = rec.nextObject;
    CK_OBJECT_CLASS cls = CKO_DATA;
    plant.attrs[CKA_CLASS].assign((const uint8_t *)&cls, (const uint8_t *)&cls + sizeof cls);
    plant.attrs[CKA_TOKEN] = StBytes(1, CK_TRUE);
    plant.attrs[CKA_PRIVATE] = StBytes(1, CK_TRUE);
    plant.attrs[CKA_LABEL] = StBytes{'p', 'l', 'a', 'n', 't'};
    plant.attrs[CKA_VALUE] = StBytes{'x'};
    ASSERT_EQ(ST_OK, stSaveObject(dir, 0, rec.epoch, plant));
    std::string planted = stTestReadFile(dir + "/slot0/" + stObjectFileName(rec.epoch, plant.id));
    editKv(tokenPath(), [&rec](std::map<std::string, std::string> *kv) {
        (*kv)["converted"] = "0";
        (*kv)["next_object"] = std::to_string(rec.nextObject + 1);
    });
    ASSERT_EQ(CKR_OK, p11->C_Initialize(nullptr));
    CK_SLOT_INFO si;
    ASSERT_EQ(CKR_OK, p11->C_GetSlotInfo(0, &si));
    EXPECT_EQ(0u, si.flags & CKF_TOKEN_PRESENT);
    CK_SESSION_HANDLE s = 0;
    EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, p11->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s));
    EXPECT_NE(std::string::npos, status().find("slot0/token.txt: bad value for converted")) << status();
    EXPECT_EQ(planted, stTestReadFile(dir + "/slot0/" + stObjectFileName(rec.epoch, plant.id)));
}

// init --force empties only the store's own slot folders, and never through
// a link: what a planted link points at keeps its files.
TEST_F(SoftTokenReview, InitForceBesideAPlantedLinkKeepsWhatItPointsAt) {
    std::string victim = stTestMakeDir("victim");
    stTestWriteFile(victim + "/keep.txt", "mine");
    ASSERT_EQ(0, symlink(victim.c_str(), (dir + "/slot-old").c_str()));
    ASSERT_EQ(0, symlink(victim.c_str(), (dir + "/slot5").c_str()));
    ASSERT_EQ(CKR_OK, p11->C_Finalize(nullptr));
    std::string err;
    EXPECT_EQ(0, stTestCtl(dir, {"init", "--slots", "2", "--pin-cost", "1000", "--force"}, nullptr, &err)) << err;
    EXPECT_EQ("mine", stTestReadFile(victim + "/keep.txt"));
    struct stat st;
    EXPECT_EQ(0, lstat((dir + "/slot-old").c_str(), &st));  // not the store's: left alone
    EXPECT_NE(0, lstat((dir + "/slot5").c_str(), &st));     // the store's name: the link itself went
    unlink((dir + "/slot-old").c_str());
    ASSERT_EQ(CKR_OK, p11->C_Initialize(nullptr));
    stTestRemoveTree(victim);
}

// A root or slot folder that others can write, or a slot folder that is a
// link, is refused: the tool says why, the module does not use it.
TEST_F(SoftTokenReview, FoldersOthersCanWriteAreRefused) {
    ASSERT_EQ(CKR_OK, p11->C_Finalize(nullptr));
    struct Case {
        const char *what;
        std::function<void()> make, undo;
        std::string ctlError;   // exact, "" when the tool works
        bool slotDamaged;
    } cases[] = {
        {"root 0777", [&] { chmod(dir.c_str(), 0777); }, [&] { chmod(dir.c_str(), 0700); },
         "softtoken-ctl: the store folder " + dir +
             " is writable by other users; the store is used only in a folder of yours that nobody else can write\n",
         false},
        {"root 0770", [&] { chmod(dir.c_str(), 0770); }, [&] { chmod(dir.c_str(), 0700); },
         "softtoken-ctl: the store folder " + dir +
             " is writable by other users; the store is used only in a folder of yours that nobody else can write\n",
         false},
        {"slot 0777", [&] { chmod((dir + "/slot0").c_str(), 0777); }, [&] { chmod((dir + "/slot0").c_str(), 0700); },
         "", true},
        {"slot a link",
         [&] {
             rename((dir + "/slot0").c_str(), (dir + "/real0").c_str());
             symlink((dir + "/real0").c_str(), (dir + "/slot0").c_str());
         },
         [&] {
             unlink((dir + "/slot0").c_str());
             rename((dir + "/real0").c_str(), (dir + "/slot0").c_str());
         },
         "", true},
    };
    for (Case &c : cases) {
        c.make();
        std::string out, err;
        int rc = stTestCtl(dir, {"status"}, &out, &err);
        EXPECT_EQ(c.ctlError, err) << c.what;
        EXPECT_EQ(!c.ctlError.empty(), rc != 0) << c.what;
        CK_RV init = p11->C_Initialize(nullptr);
        if (c.slotDamaged) {
            ASSERT_EQ(CKR_OK, init) << c.what;
            CK_SLOT_INFO si;
            ASSERT_EQ(CKR_OK, p11->C_GetSlotInfo(0, &si));
            EXPECT_EQ(0u, si.flags & CKF_TOKEN_PRESENT) << c.what;
            EXPECT_NE(std::string::npos, out.find("slot0: the folder is")) << c.what << ": " << out;
        } else {
            EXPECT_EQ(CKR_DEVICE_ERROR, init) << c.what;
        }
        if (init == CKR_OK) p11->C_Finalize(nullptr);
        c.undo();
    }
    ASSERT_EQ(CKR_OK, p11->C_Initialize(nullptr));
}

// A temporary file is created afresh under a name nobody can plant: a link
// at the name an earlier version used (the writer's pid) is not followed.
TEST(SoftTokenStoreFiles, TemporaryFileNeverFollowsAPlantedLink) {
    std::string d = stTestMakeDir("tmpfile");
    std::string outside = stTestMakeDir("outside");
    stTestWriteFile(outside + "/target", "untouched");
    std::string path = d + "/token.txt";
    ASSERT_EQ(0, symlink((outside + "/target").c_str(), (path + ".tmp" + std::to_string(getpid())).c_str()));
    ASSERT_EQ(ST_OK, stFsWriteAtomic(path, "new content"));
    EXPECT_EQ("new content", stTestReadFile(path));
    EXPECT_EQ("untouched", stTestReadFile(outside + "/target"));
    stTestRemoveTree(d);
    stTestRemoveTree(outside);
}

// Key values the caller may not read are never matched by a search: a
// template naming a sensitive key's CKA_VALUE finds nothing, even the right
// value, while a readable key's value still matches.
TEST_F(SoftTokenReview, SearchNeverMatchesAValueTheCallerCannotRead) {
    setUserPin(0, "1234");
    CK_SESSION_HANDLE s = openSession(0);
    ASSERT_EQ(CKR_OK, login(s, CKU_USER, "1234"));
    const std::string secret = "0123456789abcdef0123456789abcdef";
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE type = CKK_GENERIC_SECRET;
    struct Case {
        const char *label;
        CK_BBOOL sensitive, extractable;
        size_t found;
    } cases[] = {{"sensitive", CK_TRUE, CK_TRUE, 0}, {"unextractable", CK_FALSE, CK_FALSE, 0}, {"readable", CK_FALSE, CK_TRUE, 1}};
    for (const Case &c : cases) {
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_KEY_TYPE, &type, sizeof type},
                            {CKA_SENSITIVE, (void *)&c.sensitive, 1},
                            {CKA_EXTRACTABLE, (void *)&c.extractable, 1},
                            {CKA_LABEL, (void *)c.label, (CK_ULONG)strlen(c.label)},
                            {CKA_VALUE, (void *)secret.data(), (CK_ULONG)secret.size()}};
        CK_OBJECT_HANDLE h = 0;
        ASSERT_EQ(CKR_OK, p11->C_CreateObject(s, t, 6, &h)) << c.label;
        CK_ATTRIBUTE q[] = {{CKA_LABEL, (void *)c.label, (CK_ULONG)strlen(c.label)},
                            {CKA_VALUE, (void *)secret.data(), (CK_ULONG)secret.size()}};
        ASSERT_EQ(CKR_OK, p11->C_FindObjectsInit(s, q, 2));
        CK_OBJECT_HANDLE found[4];
        CK_ULONG n = 0;
        ASSERT_EQ(CKR_OK, p11->C_FindObjects(s, found, 4, &n));
        ASSERT_EQ(CKR_OK, p11->C_FindObjectsFinal(s));
        EXPECT_EQ(c.found, n) << c.label;
        ASSERT_EQ(CKR_OK, p11->C_FindObjectsInit(s, q, 1));  // by label alone, every one is found
        ASSERT_EQ(CKR_OK, p11->C_FindObjects(s, found, 4, &n));
        ASSERT_EQ(CKR_OK, p11->C_FindObjectsFinal(s));
        EXPECT_EQ(1u, n) << c.label;
    }
}

// Two copies of the module loaded into one process (a program and a plug-in
// of it may each bring one) exclude each other on the store as two processes
// do: four threads, two per copy, write token objects at once and every
// write lands.
TEST(SoftTokenTwoCopies, TwoCopiesInOneProcessLoseNoWrite) {
    std::string store = stTestMakeDir("copies"), libs = stTestMakeDir("libs");
    ASSERT_EQ(0, stTestCtl(store, {"init", "--slots", "1", "--pin-cost", "1000"}));
    ASSERT_EQ(0, stTestCtl(store, {"insert", "0"}));
    setenv("QUENVAR_SOFTTOKEN_DIR", store.c_str(), 1);
    std::string image = stTestReadFile(QTM_SOFTTOKEN_MODULE);
    ASSERT_FALSE(image.empty());
    CK_FUNCTION_LIST *copies[2] = {nullptr, nullptr};
    void *handles[2] = {nullptr, nullptr};
    for (int i = 0; i < 2; ++i) {
        std::string path = libs + "/copy" + std::to_string(i) + ".so";  // a file of its own: loaded anew
        stTestWriteFile(path, image);
        handles[i] = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, handles[i]) << dlerror();
        CK_C_GetFunctionList get = (CK_C_GetFunctionList)dlsym(handles[i], "C_GetFunctionList");
        ASSERT_NE(nullptr, get);
        ASSERT_EQ(CKR_OK, get(&copies[i]));
        ASSERT_EQ(CKR_OK, copies[i]->C_Initialize(nullptr));
    }
    ASSERT_NE(copies[0], copies[1]);
    const int kPerThread = 20;
    std::vector<CK_RV> failures[4];
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            CK_FUNCTION_LIST *q = copies[t % 2];
            CK_SESSION_HANDLE s = 0;
            CK_RV rv = q->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s);
            if (rv != CKR_OK) failures[t].push_back(rv);
            for (int i = 0; i < kPerThread && rv == CKR_OK; ++i) {
                CK_OBJECT_CLASS cls = CKO_DATA;
                std::string label = "t" + std::to_string(t) + "-" + std::to_string(i);
                CK_ATTRIBUTE a[] = {{CKA_CLASS, &cls, sizeof cls},
                                    {CKA_TOKEN, (void *)&kYes, 1},
                                    {CKA_LABEL, (void *)label.data(), (CK_ULONG)label.size()}};
                CK_OBJECT_HANDLE h = 0;
                CK_RV r = q->C_CreateObject(s, a, 3, &h);
                if (r != CKR_OK) failures[t].push_back(r);
            }
        });
    for (std::thread &t : threads) t.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(std::vector<CK_RV>(), failures[t]) << "thread " << t;
    for (int i = 0; i < 2; ++i) {
        CK_SESSION_HANDLE s = 0;
        ASSERT_EQ(CKR_OK, copies[i]->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &s));
        ASSERT_EQ(CKR_OK, copies[i]->C_FindObjectsInit(s, nullptr, 0));
        CK_OBJECT_HANDLE found[128];
        CK_ULONG n = 0;
        ASSERT_EQ(CKR_OK, copies[i]->C_FindObjects(s, found, 128, &n));
        EXPECT_EQ(4u * kPerThread, n) << "copy " << i;
        copies[i]->C_FindObjectsFinal(s);
    }
    EXPECT_EQ(4u * kPerThread, objectFiles(store + "/slot0").size());
    for (int i = 0; i < 2; ++i) {
        copies[i]->C_Finalize(nullptr);
        // Left loaded: the module keeps its state for the life of the process.
    }
    stTestRemoveTree(store);
    stTestRemoveTree(libs);
}
