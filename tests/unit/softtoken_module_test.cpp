// The software token module where it meets the store and other processes:
// slot events, removal, faults, retry counters kept across restarts, object
// handles across re-reads, capacity and re-initialisation.
#include <cstring>
#include <future>
#include <thread>

#include "softtoken_test_support.h"
#include "module/st_module.h"
#include "store/st_store.h"

// SoftTokenModule adds two kinds of helper to the SoftTokenTest fixture: one drains queued slot
// events, and the others change the store directly under its lock, as another process would. Tests
// use them to see how the loaded module reacts.
class SoftTokenModule : public SoftTokenTest {
  protected:
    // Polls C_WaitForSlotEvent with CKF_DONT_BLOCK and collects each slot in the order returned.
    // The loop must end on CKR_NO_EVENT; any other code fails the check, so an empty queue is
    // confirmed rather than assumed.
    std::vector<CK_SLOT_ID> drainEvents() {
        std::vector<CK_SLOT_ID> slots;
        CK_SLOT_ID slot;
        CK_RV rv;
        while ((rv = p11->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr)) == CKR_OK) slots.push_back(slot);
        EXPECT_EQ(CKR_NO_EVENT, rv);
        return slots;
    }
    // What another process creating a token object does to the store.
    uint64_t foreignCreate(int slot, const std::string &label) {
        // The whole load, modify and save below runs between opening the store lock and closing it
        // at the end.
        StStoreLock lock;
        EXPECT_EQ(ST_OK, stStoreLockOpen(dir, &lock));
        EXPECT_EQ(ST_OK, stStoreLock(&lock, true));
        StTokenRecord rec;
        std::string why;
        EXPECT_EQ(ST_OK, stLoadToken(dir, slot, &rec, &why));
        StObjectRecord obj;
        // The new object takes the record's nextObject value, and the counter is advanced and
        // saved with the record. The revision is raised as well.
        obj.id = rec.nextObject++;
        rec.revision++;
        CK_ULONG cls = CKO_DATA;
        // CKA_CLASS holds the raw bytes of a CK_ULONG in host byte order, sizeof(CK_ULONG) bytes
        // long.
        obj.attrs[CKA_CLASS] = StBytes((uint8_t *)&cls, (uint8_t *)&cls + sizeof cls);
        obj.attrs[CKA_TOKEN] = StBytes(1, CK_TRUE);
        obj.attrs[CKA_LABEL] = StBytes(label.begin(), label.end());
        // The record with the advanced counter is written first, then the object under rec.epoch.
        // The generation is bumped only after both are stored.
        EXPECT_EQ(ST_OK, stSaveToken(dir, slot, rec));
        EXPECT_EQ(ST_OK, stSaveObject(dir, slot, rec.epoch, obj));
        EXPECT_EQ(ST_OK, stStoreBumpGeneration(&lock, nullptr));
        stStoreLockClose(&lock);
        return obj.id;
    }
    // Mirrors foreignCreate for removal: under the store lock it raises the revision, saves the
    // record, deletes the object and bumps the generation. nextObject is left as it was.
    void foreignDestroy(int slot, uint64_t id) {
        StStoreLock lock;
        EXPECT_EQ(ST_OK, stStoreLockOpen(dir, &lock));
        EXPECT_EQ(ST_OK, stStoreLock(&lock, true));
        StTokenRecord rec;
        std::string why;
        EXPECT_EQ(ST_OK, stLoadToken(dir, slot, &rec, &why));
        rec.revision++;
        EXPECT_EQ(ST_OK, stSaveToken(dir, slot, rec));
        EXPECT_EQ(ST_OK, stDeleteObject(dir, slot, rec.epoch, id));
        EXPECT_EQ(ST_OK, stStoreBumpGeneration(&lock, nullptr));
        stStoreLockClose(&lock);
    }
};

TEST_F(SoftTokenModule, SlotEventsQueueInTheOrderTheyHappened) {
    // A fresh fixture starts with nothing queued.
    EXPECT_TRUE(drainEvents().empty());
    ASSERT_EQ(0, stTestCtl(dir, {"insert", "1"}));
    ASSERT_EQ(0, stTestCtl(dir, {"remove", "1"}));
    ASSERT_EQ(0, stTestCtl(dir, {"remove", "0"}));
    ASSERT_EQ(0, stTestCtl(dir, {"insert", "1"}));
    // Seen all at once by the next call, reported one by one in order.
    EXPECT_EQ((std::vector<CK_SLOT_ID>{0, 1, 1, 1}), drainEvents());
    // Once the queue is drained, a single later change gives exactly one event for its slot.
    ASSERT_EQ(0, stTestCtl(dir, {"remove", "1"}));
    EXPECT_EQ(std::vector<CK_SLOT_ID>{1}, drainEvents());
    ASSERT_EQ(0, stTestCtl(dir, {"insert", "0"}));
    EXPECT_EQ(std::vector<CK_SLOT_ID>{0}, drainEvents());
}

TEST_F(SoftTokenModule, ChangesBeforeInitializeAreNoEvents) {
    ASSERT_EQ(CKR_OK, p11->C_Finalize(nullptr));
    ASSERT_EQ(0, stTestCtl(dir, {"insert", "1"}));
    ASSERT_EQ(0, stTestCtl(dir, {"remove", "0"}));
    // Presence changes made while the module was finalized leave no events after C_Initialize. The
    // slot list read afterwards still reflects them: only slot 1 is present.
    ASSERT_EQ(CKR_OK, p11->C_Initialize(nullptr));
    EXPECT_TRUE(drainEvents().empty());
    // list has room for 4 slots; n goes in as that size and comes back as the number found.
    CK_SLOT_ID list[4];
    CK_ULONG n = 4;
    ASSERT_EQ(CKR_OK, p11->C_GetSlotList(CK_TRUE, list, &n));
    ASSERT_EQ(1u, n);
    EXPECT_EQ(1u, list[0]);
}

TEST_F(SoftTokenModule, BlockedWaitWakesOnInsertAndOnFinalize) {
    // Waiters run on detached threads: a failed check leaves the test at
    // once, and TearDown's C_Finalize ends a wait still blocked.
    auto startWaiter = [this]() {
        // The thread captures the function list pointer by value, so it never touches the fixture
        // object.
        CK_FUNCTION_LIST *f = p11;
        std::packaged_task<std::pair<CK_RV, CK_SLOT_ID>()> task([f]() {
            // slot starts at 99, so a call that left it untouched could not pass the check for
            // slot 1.
            CK_SLOT_ID slot = 99;
            CK_RV rv = f->C_WaitForSlotEvent(0, &slot, nullptr);
            return std::make_pair(rv, slot);
        });
        auto result = task.get_future();
        std::thread(std::move(task)).detach();
        return result;
    };
    auto first = startWaiter();
    // The waiter holds no lock: other calls go on while it blocks.
    stTestWithin("a call beside a blocked C_WaitForSlotEvent", 5000, [this]() {
        CK_SESSION_HANDLE s = openSession(0);
        createData(s, "while waiting", true);
    });
    // No result after 150 ms shows the waiter is really blocked rather than returning at once.
    EXPECT_EQ(std::future_status::timeout, first.wait_for(std::chrono::milliseconds(150)));
    auto inserted = std::chrono::steady_clock::now();
    ASSERT_EQ(0, stTestCtl(dir, {"insert", "1"}));
    ASSERT_EQ(std::future_status::ready, first.wait_for(std::chrono::seconds(5)));
    // The waiter must wake within a second of the insert, not merely before the 5-second limit.
    EXPECT_LT(std::chrono::steady_clock::now() - inserted, std::chrono::milliseconds(1000));
    auto r = first.get();
    EXPECT_EQ(CKR_OK, r.first);
    EXPECT_EQ(1u, r.second);

    auto second = startWaiter();
    EXPECT_EQ(std::future_status::timeout, second.wait_for(std::chrono::milliseconds(100)));
    // Finalizing while the second waiter blocks must release it with CKR_CRYPTOKI_NOT_INITIALIZED.
    // The following C_Initialize leaves the module initialised for the rest of the fixture.
    ASSERT_EQ(CKR_OK, p11->C_Finalize(nullptr));
    ASSERT_EQ(std::future_status::ready, second.wait_for(std::chrono::seconds(5)));
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, second.get().first);
    ASSERT_EQ(CKR_OK, p11->C_Initialize(nullptr));
}

TEST_F(SoftTokenModule, RemovalEndsSessionsAndLoginButKeepsTokenObjects) {
    setUserPin(0, "1234");
    CK_SESSION_HANDLE rw = openSession(0), ro = openSession(0, false);
    ASSERT_EQ(CKR_OK, login(rw, CKU_USER, "1234"));
    CK_OBJECT_HANDLE kept = createData(rw, "kept", true, true);
    createData(ro, "session only", false);
    // Removing slot 0 from outside ends both sessions. Token-level calls on that slot then answer
    // CKR_TOKEN_NOT_PRESENT.
    ASSERT_EQ(0, stTestCtl(dir, {"remove", "0"}));
    CK_SESSION_INFO si;
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, p11->C_GetSessionInfo(rw, &si));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, p11->C_GetSessionInfo(ro, &si));
    CK_TOKEN_INFO ti;
    EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, p11->C_GetTokenInfo(0, &ti));
    CK_SESSION_HANDLE none;
    EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, p11->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &none));

    ASSERT_EQ(0, stTestCtl(dir, {"insert", "0"}));
    CK_SESSION_HANDLE again = openSession(0);
    // A session opened after reinsertion gets a handle above those of the ended sessions, so old
    // handles are not handed out again.
    EXPECT_GT(again, ro);
    ASSERT_EQ(CKR_OK, p11->C_GetSessionInfo(again, &si));
    // The login did not survive removal, so the new RW session starts in the public state.
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, si.state);
    EXPECT_TRUE(findAll(again).empty());  // the private object needs a login again
    ASSERT_EQ(CKR_OK, login(again, CKU_USER, "1234"));
    EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>{kept}, findAll(again));
}

TEST_F(SoftTokenModule, ObjectHandlesStayStableWhileOthersChangeTheStore) {
    CK_SESSION_HANDLE s = openSession(0);
    CK_OBJECT_HANDLE mine = createData(s, "mine", true);
    // The object is written straight to the store behind the module's back. findAll must still
    // list both, with this process's own object first.
    uint64_t foreignId = foreignCreate(0, "theirs");
    std::vector<CK_OBJECT_HANDLE> all = findAll(s);
    ASSERT_EQ(2u, all.size());
    EXPECT_EQ(mine, all[0]);
    CK_OBJECT_HANDLE theirs = all[1];
    EXPECT_EQ("mine", labelOf(s, mine));
    EXPECT_EQ("theirs", labelOf(s, theirs));

    // A search running while the other process destroys its object skips it.
    ASSERT_EQ(CKR_OK, p11->C_FindObjectsInit(s, nullptr, 0));
    // The destroy lands after C_FindObjectsInit but before C_FindObjects, so the search already
    // started must drop the object.
    foreignDestroy(0, foreignId);
    CK_OBJECT_HANDLE found[4];
    CK_ULONG n = 0;
    ASSERT_EQ(CKR_OK, p11->C_FindObjects(s, found, 4, &n));
    ASSERT_EQ(CKR_OK, p11->C_FindObjectsFinal(s));
    ASSERT_EQ(1u, n);
    EXPECT_EQ(mine, found[0]);
    char buf[8];
    CK_ATTRIBUTE a = {CKA_LABEL, buf, sizeof buf};
    // Only the result code matters here: the handle of the destroyed object is now invalid.
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, p11->C_GetAttributeValue(s, theirs, &a, 1));

    // Re-reading everything (a new C_Initialize in this process) keeps the handle.
    reinitialize();
    // reinitialize ended the old session, so a new one is opened before searching.
    s = openSession(0);
    EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>{mine}, findAll(s));
    EXPECT_EQ("mine", labelOf(s, mine));
    CK_OBJECT_HANDLE next = createData(s, "next", false);
    EXPECT_GT(next, theirs);  // never reused
}

TEST_F(SoftTokenModule, CountedFaultsAreUsedUpInTheStore) {
    // A count of 2 makes C_GetSlotList fail twice. The C_SeedRandom fault has no count and lasts
    // until the clear below.
    ASSERT_EQ(0, stTestCtl(dir, {"fault", "C_GetSlotList", "CKR_DEVICE_ERROR", "2"}));
    ASSERT_EQ(0, stTestCtl(dir, {"fault", "C_SeedRandom", "CKR_FUNCTION_CANCELED"}));
    CK_ULONG n = 0;
    EXPECT_EQ(CKR_DEVICE_ERROR, p11->C_GetSlotList(CK_FALSE, nullptr, &n));
    std::string out;
    ASSERT_EQ(0, stTestCtl(dir, {"status"}, &out));
    // The status printed by the control tool shows the remaining count, so the module's use of a
    // fault is recorded in the store, not only in this process.
    EXPECT_NE(std::string::npos, out.find("  C_GetSlotList answers CKR_DEVICE_ERROR for 1 more call(s)\n")) << out;
    EXPECT_EQ(CKR_DEVICE_ERROR, p11->C_GetSlotList(CK_FALSE, nullptr, &n));
    EXPECT_EQ(CKR_OK, p11->C_GetSlotList(CK_FALSE, nullptr, &n));
    // With the fault used up, the call succeeds and reports the 2 slots.
    EXPECT_EQ(2u, n);
    ASSERT_EQ(0, stTestCtl(dir, {"status"}, &out));
    EXPECT_EQ(std::string::npos, out.find("C_GetSlotList")) << out;
    // Unsupported functions and the event wait take faults too; only C_Initialize,
    // C_Finalize and C_GetFunctionList never do.
    CK_SESSION_HANDLE s = openSession(0);
    CK_BYTE data[4] = {1, 2, 3, 4};
    EXPECT_EQ(CKR_FUNCTION_CANCELED, p11->C_SeedRandom(s, data, 4));
    EXPECT_EQ(CKR_FUNCTION_CANCELED, p11->C_SeedRandom(s, data, 4));
    ASSERT_EQ(0, stTestCtl(dir, {"fault", "C_WaitForSlotEvent", "CKR_DEVICE_REMOVED", "1"}));
    CK_SLOT_ID slot;
    EXPECT_EQ(CKR_DEVICE_REMOVED, p11->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr));
    // A fault counted 1 is spent on a single call; the next wait answers as it normally would.
    EXPECT_EQ(CKR_NO_EVENT, p11->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr));
    ASSERT_EQ(0, stTestCtl(dir, {"fault", "clear"}));
    // With faults cleared, C_SeedRandom gives its own answer, CKR_FUNCTION_NOT_SUPPORTED.
    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, p11->C_SeedRandom(s, data, 4));
    ASSERT_EQ(CKR_OK, p11->C_Finalize(nullptr));
    // A fault set while finalized does not override CKR_CRYPTOKI_NOT_INITIALIZED. It only takes
    // effect after C_Initialize.
    ASSERT_EQ(0, stTestCtl(dir, {"fault", "C_GetInfo", "CKR_DEVICE_ERROR"}));
    CK_INFO info;
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, p11->C_GetInfo(&info));
    ASSERT_EQ(CKR_OK, p11->C_Initialize(nullptr));
    EXPECT_EQ(CKR_DEVICE_ERROR, p11->C_GetInfo(&info));
}

TEST_F(SoftTokenModule, RetryCountersSurviveARestartAndLockEvenTheRightPin) {
    setUserPin(0, "1234");
    CK_SESSION_HANDLE s = openSession(0);
    ASSERT_EQ(CKR_OK, login(s, CKU_SO, "saffron"));
    // The last two arguments are the minimum and maximum PIN lengths, as C_GetPinPolicy later
    // reads back. Under this policy, two counted failures already set the final-try flag.
    ASSERT_EQ(CKR_OK, p11->C_SetPinPolicy(0, s, 1, 3, 4, 16));
    ASSERT_EQ(CKR_OK, p11->C_Logout(s));
    EXPECT_EQ(CKR_PIN_INCORRECT, login(s, CKU_USER, "0000"));
    // "000" is shorter than the minimum of 4, so it is refused before the PIN is checked and does
    // not use a try.
    EXPECT_EQ(CKR_PIN_LEN_RANGE, login(s, CKU_USER, "000"));  // not counted
    EXPECT_EQ(CKR_PIN_INCORRECT, login(s, CKU_USER, "0000"));
    EXPECT_EQ(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY,
              tokenInfo(0).flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED));
    // The counters are read again from the store after reinitialize, so both flags must come back
    // unchanged.
    reinitialize();
    s = openSession(0);
    EXPECT_EQ(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY,
              tokenInfo(0).flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED));
    EXPECT_EQ(CKR_PIN_INCORRECT, login(s, CKU_USER, "0000"));
    // Once the last try is spent, even the correct PIN is refused with CKR_PIN_LOCKED.
    EXPECT_EQ(CKR_PIN_LOCKED, login(s, CKU_USER, "1234"));
    EXPECT_EQ(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_LOCKED,
              tokenInfo(0).flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED));
    // The SO unblocks by setting a new user PIN.
    ASSERT_EQ(CKR_OK, login(s, CKU_SO, "saffron"));
    // C_InitPIN by the SO sets a new user PIN and clears both the low-count and locked flags.
    ASSERT_EQ(CKR_OK, p11->C_InitPIN(s, (CK_UTF8CHAR_PTR) "5678", 4));
    ASSERT_EQ(CKR_OK, p11->C_Logout(s));
    EXPECT_EQ(0u, tokenInfo(0).flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_LOCKED));
    EXPECT_EQ(CKR_OK, login(s, CKU_USER, "5678"));
}

TEST_F(SoftTokenModule, CapacityRefusesAnObjectThatDoesNotFitAndChangesNothing) {
    // Slot 1 is inserted with 40 bytes of public memory.
    ASSERT_EQ(0, stTestCtl(dir, {"insert", "1", "--capacity", "40"}));
    CK_SESSION_HANDLE s = openSession(1);
    CK_TOKEN_INFO ti = tokenInfo(1);
    EXPECT_EQ(40u, ti.ulTotalPublicMemory);
    EXPECT_EQ(40u, ti.ulFreePublicMemory);
    createData(s, "0123456789", true, false, "abcdefghij");  // 27 bytes with class and flags
    // 40 minus the 27 bytes of the first object leaves 13 free.
    EXPECT_EQ(13u, tokenInfo(1).ulFreePublicMemory);
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    std::string big(10, 'x');
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &yes, 1}, {CKA_VALUE, &big[0], 10}};
    CK_OBJECT_HANDLE h = 0;
    // The create is refused with CKR_DEVICE_MEMORY. Free memory, the object count and the stored
    // nextObject of 2 then show nothing was written or reserved.
    EXPECT_EQ(CKR_DEVICE_MEMORY, p11->C_CreateObject(s, t, 3, &h));
    EXPECT_EQ(13u, tokenInfo(1).ulFreePublicMemory);
    EXPECT_EQ(1u, findAll(s).size());
    StTokenRecord rec;
    std::string why;
    ASSERT_EQ(ST_OK, stLoadToken(dir, 1, &rec, &why));
    EXPECT_EQ(2u, rec.nextObject);
    // A 100-byte session object leaves free token memory at 13.
    createData(s, "session objects do not count", false, false, std::string(100, 'y'));
    EXPECT_EQ(13u, tokenInfo(1).ulFreePublicMemory);
}

TEST_F(SoftTokenModule, InitTokenWipesObjectsAndUserPinButKeepsThePolicy) {
    setUserPin(0, "1234");
    CK_SESSION_HANDLE s = openSession(0);
    createData(s, "public", true);
    ASSERT_EQ(CKR_OK, login(s, CKU_SO, "saffron"));
    ASSERT_EQ(CKR_OK, p11->C_SetPinPolicy(0, s, 2, 5, 6, 12));
    ASSERT_EQ(CKR_OK, p11->C_Logout(s));
    // A failed SO login is counted, which is why CKF_SO_PIN_COUNT_LOW is expected below.
    EXPECT_EQ(CKR_PIN_INCORRECT, login(s, CKU_SO, "wrong"));
    CK_UTF8CHAR label[32];
    memset(label, ' ', 32);
    // A 7-byte label is copied in; the rest of the 32 bytes stay spaces.
    memcpy(label, "Fresh\xc3\xa9", 7);
    // C_InitToken is refused while any session on the slot is open.
    EXPECT_EQ(CKR_SESSION_EXISTS, p11->C_InitToken(0, (CK_UTF8CHAR_PTR) "saffron", 7, label));
    ASSERT_EQ(CKR_OK, p11->C_CloseSession(s));
    EXPECT_EQ(CKR_PIN_INCORRECT, p11->C_InitToken(0, (CK_UTF8CHAR_PTR) "saffrom", 7, label));
    EXPECT_EQ(CKF_SO_PIN_COUNT_LOW, tokenInfo(0).flags & CKF_SO_PIN_COUNT_LOW);
    ASSERT_EQ(CKR_OK, p11->C_InitToken(0, (CK_UTF8CHAR_PTR) "saffron", 7, label));

    CK_TOKEN_INFO ti = tokenInfo(0);
    EXPECT_EQ(0, memcmp(label, ti.label, 32));
    // Re-initialisation drops the user PIN and resets the SO failure count.
    EXPECT_EQ(0u, ti.flags & (CKF_USER_PIN_INITIALIZED | CKF_SO_PIN_COUNT_LOW));
    EXPECT_EQ(CKF_TOKEN_INITIALIZED, ti.flags & CKF_TOKEN_INITIALIZED);
    EXPECT_EQ(6u, ti.ulMinPinLen);
    EXPECT_EQ(12u, ti.ulMaxPinLen);
    s = openSession(0);
    EXPECT_TRUE(findAll(s).empty());
    EXPECT_EQ(CKR_USER_PIN_NOT_INITIALIZED, login(s, CKU_USER, "1234"));
    std::vector<std::string> names;
    // Only token.txt is left in the slot directory; every object entry is gone.
    ASSERT_EQ(ST_OK, stFsList(dir + "/slot0", &names));
    EXPECT_EQ(std::vector<std::string>{"token.txt"}, names);
    CK_ULONG c, m, lo, hi;
    ASSERT_EQ(CKR_OK, p11->C_GetPinPolicy(0, CKU_USER, &c, &m, &lo, &hi));
    // The PIN policy set before C_InitToken survives it unchanged.
    EXPECT_EQ((std::vector<CK_ULONG>{2, 5, 6, 12}), (std::vector<CK_ULONG>{c, m, lo, hi}));
}

TEST_F(SoftTokenModule, WithoutAStoreInitializeFailsAndNothingElseAnswers) {
    ASSERT_EQ(CKR_OK, p11->C_Finalize(nullptr));
    std::string empty = stTestMakeDir("empty");
    // The environment variable points the module at an empty directory. Initialisation fails there
    // with CKR_DEVICE_ERROR and must create nothing in it.
    setenv("QUENVAR_SOFTTOKEN_DIR", empty.c_str(), 1);
    EXPECT_EQ(CKR_DEVICE_ERROR, p11->C_Initialize(nullptr));
    CK_ULONG n = 0;
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, p11->C_GetSlotList(CK_FALSE, nullptr, &n));
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, p11->C_Finalize(nullptr));
    std::vector<std::string> names;
    ASSERT_EQ(ST_OK, stFsList(empty, &names));
    EXPECT_TRUE(names.empty());
    // A path that does not exist fails the same way.
    setenv("QUENVAR_SOFTTOKEN_DIR", (empty + "/missing/deeper").c_str(), 1);
    EXPECT_EQ(CKR_DEVICE_ERROR, p11->C_Initialize(nullptr));
    // The fixture's directory is restored so the final C_Initialize, and the rest of the fixture,
    // see the real store.
    setenv("QUENVAR_SOFTTOKEN_DIR", dir.c_str(), 1);
    stTestRemoveTree(empty);
    ASSERT_EQ(CKR_OK, p11->C_Initialize(nullptr));
}

TEST_F(SoftTokenModule, BlankTokenTakesTheSoPinOfInitToken) {
    ASSERT_EQ(0, stTestCtl(dir, {"insert", "1", "--blank"}));
    CK_TOKEN_INFO ti = tokenInfo(1);
    EXPECT_EQ(0u, ti.flags & CKF_TOKEN_INITIALIZED);
    CK_UTF8CHAR label[32];
    memset(label, ' ', 32);
    // On a blank token, C_InitToken sets the SO PIN, so a 3-byte PIN is checked against the length
    // range and refused.
    EXPECT_EQ(CKR_PIN_LEN_RANGE, p11->C_InitToken(1, (CK_UTF8CHAR_PTR) "abc", 3, label));
    ASSERT_EQ(CKR_OK, p11->C_InitToken(1, (CK_UTF8CHAR_PTR) "new-so-pin", 10, label));
    EXPECT_EQ(CKF_TOKEN_INITIALIZED, tokenInfo(1).flags & CKF_TOKEN_INITIALIZED);
    CK_SESSION_HANDLE s = openSession(1);
    // The SO PIN the other tests use is not valid here; only the one given to C_InitToken is.
    EXPECT_EQ(CKR_PIN_INCORRECT, login(s, CKU_SO, "saffron"));
    EXPECT_EQ(CKR_OK, login(s, CKU_SO, "new-so-pin"));
}
