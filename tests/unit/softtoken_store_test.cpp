// The software token's store: crash safety, writers in several processes,
// damaged files and a store that refuses writes.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <set>

#include "softtoken_test_support.h"
#include "module/st_module.h"
#include "store/st_store.h"

namespace {

// The child's payload for round k: every field derived from k, so a file
// mixing two rounds shows.
std::string roundLabel(uint64_t k) { return "round " + std::to_string(k); }

// Runs forever in a forked child, repeating one round under the exclusive store lock: load the
// token, bump its revision, rewrite the padded label and one object from that revision, save the
// object and then the token, bump the generation and unlock. It ends only by the parent's SIGKILL
// or by _exit with 10 to 15, which the parent reports as the exit code. Example: revision 7 gives
// object id 3 and a 3000-byte value of 0x07 bytes.
void writerLoop(const std::string &dir, int readyFd) {
    StStoreLock lock;
    if (stStoreLockOpen(dir, &lock) != ST_OK) _exit(10);
    bool told = false;
    for (uint64_t k = 1;; ++k) {
        if (stStoreLock(&lock, true) != ST_OK) _exit(11);
        StTokenRecord rec;
        std::string why;
        if (stLoadToken(dir, 0, &rec, &why) != ST_OK) _exit(12);
        rec.revision++;
        std::string label = roundLabel(rec.revision);
        // The label field is 32 bytes padded with spaces; "round " plus any 64-bit decimal number
        // stays under 32 bytes, so the memcpy fits.
        memset(rec.label, ' ', 32);
        memcpy(rec.label, label.data(), label.size());
        StObjectRecord obj;
        // Only five ids rotate, so each object file is rewritten again and again and a kill can
        // land inside a rewrite of an existing file.
        obj.id = rec.revision % 5 + 1;
        obj.attrs[CKA_LABEL] = StBytes(label.begin(), label.end());
        obj.attrs[CKA_VALUE] = StBytes(3000, (uint8_t)(rec.revision & 0xFF));
        // The object is written before token.txt, so a kill between the two leaves a newer object
        // beside the older token; expectWholeStore checks each object against its own label, so
        // that state still passes.
        if (stSaveObject(dir, 0, rec.epoch, obj) != ST_OK) _exit(13);
        if (stSaveToken(dir, 0, rec) != ST_OK) _exit(14);
        stStoreBumpGeneration(&lock, nullptr);
        stStoreUnlock(&lock);
        // Signals once, after this child has finished two whole rounds, so every kill falls after
        // some completed writes.
        if (!told && k >= 2) {
            told = true;
            if (write(readyFd, "r", 1) != 1) _exit(15);
        }
    }
}

// Checks that the store loads and every file is one round's whole content.
void expectWholeStore(const std::string &dir, uint64_t *revision) {
    // Fails the calling test, through ASSERT inside a void helper, unless root, token and objects
    // all load and each file holds a single round's consistent data.
    int slots = 0;
    std::string why;
    ASSERT_EQ(ST_OK, stLoadRoot(dir, &slots, &why)) << why;
    StTokenRecord rec;
    ASSERT_EQ(ST_OK, stLoadToken(dir, 0, &rec, &why)) << why;
    std::string label((const char *)rec.label, 32);
    // Trailing padding is stripped: for "round 7" find_last_not_of returns 6, so substr(0, 7)
    // keeps the text.
    ASSERT_EQ(roundLabel(rec.revision), label.substr(0, label.find_last_not_of(' ') + 1));
    std::vector<StObjectRecord> objects;
    std::vector<std::string> damaged;
    ASSERT_EQ(ST_OK, stLoadObjects(dir, 0, rec.epoch, &objects, &damaged, &why)) << why;
    // gtest streams damaged[0] only when the assertion fails, so the empty vector is not indexed
    // on success.
    ASSERT_TRUE(damaged.empty()) << damaged[0];
    for (const StObjectRecord &o : objects) {
        const StBytes &l = o.attrs.at(CKA_LABEL);
        // Skips the six characters of "round "; a label "round 12" gives k = 12, so the object
        // must have id 3 and 3000 bytes of 0x0C.
        uint64_t k = std::stoull(std::string(l.begin() + 6, l.end()));
        ASSERT_EQ(o.id, k % 5 + 1);
        ASSERT_EQ(StBytes(3000, (uint8_t)(k & 0xFF)), o.attrs.at(CKA_VALUE));
    }
    *revision = rec.revision;
}

// Counts names containing ".tmp" in the store root and slot0, the places where the writer leaves
// half-finished files.
int countTemporaries(const std::string &dir) {
    std::vector<std::string> names;
    int n = 0;
    for (const std::string &sub : {dir, dir + "/slot0"}) {
        stFsList(sub, &names);
        for (const std::string &name : names) n += name.find(".tmp") != std::string::npos;
    }
    return n;
}

}  // namespace

// Up to 200 rounds within 60 seconds: fork a writer, wait for its signal, spin for 0 to 2999
// microseconds, kill it, then require a whole store whose revision never goes back.
TEST(SoftTokenStore, WriterKilledAtRandomPointsLeavesOldOrNewState) {
    std::string dir = stTestMakeDir("kill");
    ASSERT_EQ(0, stTestCtl(dir, {"init", "--slots", "1", "--pin-cost", "1000"}));
    ASSERT_EQ(0, stTestCtl(dir, {"insert", "0"}));
    // A fixed seed makes the sequence of kill delays the same on every run.
    std::mt19937 rng(12345);
    uint64_t lastRevision = 0;
    int sawTemporaries = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int round = 0; round < 200 && std::chrono::steady_clock::now() < deadline; ++round) {
        int fds[2];
        ASSERT_EQ(0, pipe(fds));
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            writerLoop(dir, fds[1]);
        }
        close(fds[1]);
        char c;
        // Blocks until the writer has completed two rounds.
        ASSERT_EQ(1, read(fds[0], &c, 1)) << "writer did not start";
        close(fds[0]);
        // Let the writer run on for a random stretch before killing it.
        auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(rng() % 3000);
        while (std::chrono::steady_clock::now() < until) {
        }
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        // Death by signal shows the writer was still running at the kill; an _exit code would mean
        // a store call failed.
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed with exit code " << WEXITSTATUS(status);
        uint64_t revision = 0;
        ASSERT_NO_FATAL_FAILURE(expectWholeStore(dir, &revision));
        // A kill must never roll the store back to an earlier revision.
        ASSERT_GE(revision, lastRevision);
        lastRevision = revision;
        sawTemporaries += countTemporaries(dir) > 0;
    }
    // Each round adds at least two revisions before its kill, so 200 rounds give at least 400.
    EXPECT_GT(lastRevision, 200u);
    // Left-over temporary files are swept up by the next writer under the lock.
    StStoreLock lock;
    ASSERT_EQ(ST_OK, stStoreLockOpen(dir, &lock));
    // Cleanup runs only while this process holds the exclusive lock, as any writer would.
    ASSERT_EQ(ST_OK, stStoreLock(&lock, true));
    stCleanupStore(dir, 1);
    stStoreLockClose(&lock);
    EXPECT_EQ(0, countTemporaries(dir));
    // Proof that the kills landed inside writes, not only between them.
    EXPECT_GT(sawTemporaries, 0);
    stTestRemoveTree(dir);
}

namespace {

// A child process that creates `count` token objects labelled prefix-i in slot 0.
int objectWriterChild(const std::string &prefix, int count) {
    // Each child starts its own module session on slot 0 and adds count token data objects; a
    // failure returns 20 to 22, which becomes the exit code.
    CK_FUNCTION_LIST *f = stFunctionList();
    if (f->C_Initialize(nullptr) != CKR_OK) return 20;
    CK_SESSION_HANDLE s;
    if (f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK) return 21;
    for (int i = 0; i < count; ++i) {
        std::string label = prefix + "-" + std::to_string(i);
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_TOKEN, &yes, 1},
                            {CKA_LABEL, (void *)label.data(), (CK_ULONG)label.size()}};
        CK_OBJECT_HANDLE h;
        if (f->C_CreateObject(s, t, 3, &h) != CKR_OK) return 22;
    }
    f->C_Finalize(nullptr);
    return 0;
}

// Each round removes and reinserts slot 1 and sets the C_Digest fault with count i + 1, all
// through the ctl tool, returning 30 to 32 on failure.
int toolChild(const std::string &dir, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        if (stTestCtl(dir, {"remove", "1"}) != 0) return 30;
        if (stTestCtl(dir, {"insert", "1"}) != 0) return 31;
        if (stTestCtl(dir, {"fault", "C_Digest", "CKR_DEVICE_ERROR", std::to_string(i + 1)}) != 0) return 32;
    }
    return 0;
}

}  // namespace

TEST(SoftTokenStore, ConcurrentWritersInSeveralProcessesLoseNothing) {
    std::string dir = stTestMakeDir("writers");
    // Set before the forks so that each child's module opens this store.
    setenv("QUENVAR_SOFTTOKEN_DIR", dir.c_str(), 1);
    ASSERT_EQ(0, stTestCtl(dir, {"init", "--slots", "2", "--pin-cost", "1000"}));
    ASSERT_EQ(0, stTestCtl(dir, {"insert", "0"}));
    ASSERT_EQ(0, stTestCtl(dir, {"insert", "1"}));
    const int perWriter = 40, toolRounds = 20;
    std::vector<pid_t> children;
    for (int which = 0; which < 3; ++which) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // Child 2 runs the tool; children 0 and 1 write objects labelled A-i and B-i.
        if (pid == 0)
            _exit(which == 2 ? toolChild(dir, toolRounds) : objectWriterChild(which ? "B" : "A", perWriter));
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(0, WEXITSTATUS(status));
    }
    std::string why;
    StTokenRecord rec0, rec1;
    ASSERT_EQ(ST_OK, stLoadToken(dir, 0, &rec0, &why));
    ASSERT_EQ(ST_OK, stLoadToken(dir, 1, &rec1, &why));
    std::vector<StObjectRecord> objects;
    std::vector<std::string> damaged;
    ASSERT_EQ(ST_OK, stLoadObjects(dir, 0, rec0.epoch, &objects, &damaged, &why));
    ASSERT_TRUE(damaged.empty()) << damaged[0];
    std::set<std::string> labels;
    for (const StObjectRecord &o : objects) {
        const StBytes &l = o.attrs.at(CKA_LABEL);
        labels.insert(std::string(l.begin(), l.end()));
    }
    // Two writers with 40 objects each: all 80 must survive with distinct labels, so no writer's
    // save overwrote another's.
    EXPECT_EQ((size_t)(2 * perWriter), objects.size());
    EXPECT_EQ((size_t)(2 * perWriter), labels.size());
    // Ids 1 to 80 were each handed out once, leaving 81 as the next.
    EXPECT_EQ((uint64_t)(2 * perWriter + 1), rec0.nextObject);
    // One for the initial insert plus a remove and an insert in each of 20 rounds: 1 + 40 = 41.
    EXPECT_EQ((uint64_t)(1 + 2 * toolRounds), rec1.presenceCounter);
    EXPECT_TRUE(rec1.present);
    std::vector<StFault> faults;
    ASSERT_EQ(ST_OK, stLoadFaults(dir, &faults, &why));
    ASSERT_EQ(1u, faults.size());
    // Setting the fault again replaces its record, so only the last round's count, 20, remains.
    EXPECT_EQ(toolRounds, faults[0].count);
    stTestRemoveTree(dir);
}

TEST(SoftTokenStore, CheckLineCatchesEveryKindOfDamage) {
    // stKvFormat adds the check line that stKvParse verifies; each case below damages the text
    // differently and expects the exact reason.
    std::string good = stKvFormat({{"format", "1"}, {"slots", "2"}});
    std::map<std::string, std::string> kv;
    std::string why;
    ASSERT_TRUE(stKvParse(good, &kv, &why)) << why;
    EXPECT_EQ("2", kv["slots"]);
    struct Case {
        std::string text;
        const char *why;
    } cases[] = {
        {"", "empty file"},
        {good.substr(0, good.size() - 10), "check value does not match the content"},
        {good.substr(0, good.find("check=")), "no check line (truncated?)"},
        {"format=1\nslots=3\n" + good.substr(good.find("check=")), "check value does not match the content"},
        {stKvFormat({{"format", "1"}, {"slots", "2"}, {"slots", "3"}}), "line 3 repeats key slots"},
        {stKvFormat({{"format", "1"}, {"", "x"}}), "line 2 is not key=value"},
    };
    // Every damaged text must be rejected with exactly its expected message.
    for (const Case &c : cases) {
        EXPECT_FALSE(stKvParse(c.text, &kv, &why)) << c.text;
        EXPECT_EQ(c.why, why) << c.text;
    }
}

class SoftTokenStoreModule : public SoftTokenTest {};

// Slot 1 gets two objects; then the first object's file is edited so that its check fails, and
// slot 0's token.txt is replaced by text without a check line.
TEST_F(SoftTokenStoreModule, DamagedTokenFileHidesTheTokenDamagedObjectFileOnlyItself) {
    ASSERT_EQ(0, stTestCtl(dir, {"insert", "1"}));
    reinitialize();
    CK_SESSION_HANDLE s = openSession(1);
    createData(s, "kept", true);
    CK_OBJECT_HANDLE other = createData(s, "other", true);
    ASSERT_EQ(CKR_OK, p11->C_CloseSession(s));
    // Epoch 1, id 1: the file status names as slot1/obj-1-1.txt.
    std::string objPath = dir + "/slot1/" + stObjectFileName(1, 1);
    std::string text = stTestReadFile(objPath);
    ASSERT_NE(std::string::npos, text.find("attr.00000003=x:6b657074"));
    text.replace(text.find("6b657074"), 8, "6b657075");  // "kept" -> "keps"
    stTestWriteFile(objPath, text);
    stTestWriteFile(dir + "/slot0/token.txt", "format=1\npresent=1\n");
    reinitialize();

    CK_TOKEN_INFO info;
    // A damaged token reads as absent, and the slot list with tokens present shows only slot 1.
    EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, p11->C_GetTokenInfo(0, &info));
    CK_SLOT_ID list[4];
    CK_ULONG n = 4;
    ASSERT_EQ(CKR_OK, p11->C_GetSlotList(CK_TRUE, list, &n));
    ASSERT_EQ(1u, n);
    EXPECT_EQ(1u, list[0]);
    s = openSession(1);
    // Only the damaged object is skipped; the other object on the same token stays visible.
    EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>{other}, findAll(s));
    std::string out;
    ASSERT_EQ(0, stTestCtl(dir, {"status"}, &out));
    EXPECT_NE(std::string::npos, out.find("slot 0: damaged: slot0/token.txt: no check line (truncated?)\n")) << out;
    EXPECT_NE(std::string::npos, out.find("slot 1: present\n")) << out;
    EXPECT_NE(std::string::npos, out.find("  objects: 1\n  damaged object (skipped): slot1/obj-1-1.txt: check "
                                          "value does not match the content\n"))
        << out;
    std::string err;
    // The tool refuses to remove a damaged slot and exits with 1, giving the reason.
    EXPECT_EQ(1, stTestCtl(dir, {"remove", "0"}, nullptr, &err));
    EXPECT_EQ("softtoken-ctl: slot 0 is damaged: slot0/token.txt: no check line (truncated?)\n", err);
}

// Natively CK_ULONG has 64 bits; the store keeps 32 so that the Windows
// builds read it too. Such a value is refused when the object is made, so it
// never reaches the files.
TEST_F(SoftTokenStoreModule, NumberTheStoreCannotHoldIsRefusedAtCreation) {
    // Where CK_ULONG has 32 bits every value fits, so there is nothing to refuse.
    if (sizeof(CK_ULONG) <= 4) GTEST_SKIP() << "every CK_ULONG fits the store here";
    CK_SESSION_HANDLE s = openSession(0);
    CK_OBJECT_HANDLE kept = createData(s, "kept", true);
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE kt = CKK_GENERIC_SECRET;
    CK_BBOOL yes = CK_TRUE;
    uint8_t value[16] = {1};
    // CK_UNAVAILABLE_INFORMATION (all bits set) and 2^32 both exceed 32 bits, so each creation
    // must fail.
    for (CK_ULONG mech : {(CK_ULONG)CK_UNAVAILABLE_INFORMATION, (CK_ULONG)0x100000000ULL}) {
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_KEY_TYPE, &kt, sizeof kt},
                            {CKA_TOKEN, &yes, 1},
                            {CKA_VALUE, value, sizeof value},
                            {CKA_PRIME_BITS, &mech, sizeof mech}};
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, p11->C_CreateObject(s, t, 5, &h)) << mech;
    }
    // 0xFFFFFFFF is the largest value that fits, so it is accepted; the template is private, so a
    // user login comes first.
    CK_ULONG largest = 0xFFFFFFFFUL;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_KEY_TYPE, &kt, sizeof kt},
                        {CKA_TOKEN, &yes, 1},
                        {CKA_PRIVATE, &yes, 1},
                        {CKA_VALUE, value, sizeof value},
                        {CKA_PRIME_BITS, &largest, sizeof largest}};
    setUserPin(0, "1234");
    ASSERT_EQ(CKR_OK, login(s, CKU_USER, "1234"));
    CK_OBJECT_HANDLE fits = 0;
    ASSERT_EQ(CKR_OK, p11->C_CreateObject(s, t, 6, &fits));
    // After reloading from the files only kept and fits exist, so the refused attempts left
    // nothing behind.
    reinitialize();
    s = openSession(0);
    ASSERT_EQ(CKR_OK, login(s, CKU_USER, "1234"));
    std::vector<CK_OBJECT_HANDLE> all = findAll(s);
    EXPECT_EQ(2u, all.size());
    EXPECT_NE(all.end(), std::find(all.begin(), all.end(), kept));
}

TEST_F(SoftTokenStoreModule, WriteRefusedByTheStoreChangesNothing) {
    setUserPin(0, "1234");
    CK_SESSION_HANDLE s = openSession(0);
    CK_OBJECT_HANDLE kept = createData(s, "kept", true);
    std::string before = stTestReadFile(dir + "/slot0/token.txt");
    CK_TOKEN_INFO infoBefore = tokenInfo(0);
    // From here every store write fails.
    stFsFailWrites = true;

    // A wrong PIN needs a write to count the failure; since that write fails, the login returns
    // CKR_DEVICE_ERROR rather than a PIN error.
    EXPECT_EQ(CKR_DEVICE_ERROR, login(s, CKU_USER, "9999"));
    EXPECT_EQ(0u, tokenInfo(0).flags & CKF_USER_PIN_COUNT_LOW);  // the failure was not counted
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &yes, 1}};
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(CKR_DEVICE_ERROR, p11->C_CreateObject(s, t, 2, &h));
    EXPECT_EQ(CKR_DEVICE_ERROR, p11->C_DestroyObject(s, kept));
    std::string err;
    EXPECT_EQ(1, stTestCtl(dir, {"remove", "0"}, nullptr, &err));
    EXPECT_EQ("softtoken-ctl: cannot write the store in " + dir + "\n", err);

    // The objects, token flags, free memory and token.txt all match their state before the failed
    // writes.
    EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>{kept}, findAll(s));
    CK_TOKEN_INFO info = tokenInfo(0);
    EXPECT_EQ(infoBefore.flags, info.flags);
    EXPECT_EQ(infoBefore.ulFreePublicMemory, info.ulFreePublicMemory);
    EXPECT_EQ(before, stTestReadFile(dir + "/slot0/token.txt"));
    ASSERT_EQ(CKR_OK, p11->C_CloseSession(s));
    EXPECT_EQ(CKR_DEVICE_ERROR, p11->C_InitToken(0, (CK_UTF8CHAR_PTR) "saffron", 7,
                                                 (CK_UTF8CHAR_PTR) "wiped                           "));
    // Once writes work again, the object and the PIN are as they were.
    stFsFailWrites = false;
    s = openSession(0);
    EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>{kept}, findAll(s));
    EXPECT_EQ(CKR_OK, login(s, CKU_USER, "1234"));
}

TEST_F(SoftTokenStoreModule, ReadOnlyFolderRefusesWritesForAnOrdinaryUser) {
    // Root ignores the folder mode, so the failing-write case is covered by stFsFailWrites
    // instead.
    if (geteuid() == 0) GTEST_SKIP() << "root writes through a read-only folder; covered by the write seam";
    CK_SESSION_HANDLE s = openSession(0);
    // 0500 removes write permission on slot0, so saving a token object fails.
    ASSERT_EQ(0, chmod((dir + "/slot0").c_str(), 0500));
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &yes, 1}};
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(CKR_DEVICE_ERROR, p11->C_CreateObject(s, t, 2, &h));
    EXPECT_TRUE(findAll(s).empty());
    // Write permission is restored so the fixture can remove the folder afterwards.
    chmod((dir + "/slot0").c_str(), 0700);
}

// Each store file and folder must have no group or other permission bits; a 0600 file gives 0600 &
// 077 = 0.
TEST_F(SoftTokenStoreModule, FilesAreOwnerOnly) {
    CK_SESSION_HANDLE s = openSession(0);
    createData(s, "x", true);
    for (const char *name : {"store.txt", "store.lock", "faults.txt", "slot0", "slot0/token.txt", "slot0/obj-1-1.txt"}) {
        struct stat st;
        ASSERT_EQ(0, stat((dir + "/" + name).c_str(), &st)) << name;
        EXPECT_EQ(0u, st.st_mode & 077) << name;
    }
}
