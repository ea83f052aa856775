// The module layer keeps its promise to the module: no two calls on one
// session at once. A scripted module in front of the software token fails
// any session call that arrives while another call on the same session is
// still running, and holds one chosen call until the test lets it go. Each
// of the program's long operations (a listing, a key pair, a removal) is held
// there while a second thing happens on another thread: the slot watcher's
// round, an Export click reading the same session, a second command.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "host_client.h"
#include "host_loopback.h"
#include "host_protocol.h"
#include "host_server.h"
#include "softtoken_test_support.h"

namespace {

enum Held { HOLD_NONE, HOLD_FIND, HOLD_GENERATE, HOLD_DESTROY };

CK_FUNCTION_LIST *inner = nullptr;
CK_FUNCTION_LIST scripted;
HostModule servedModule;

std::mutex scriptMutex;
std::condition_variable scriptChanged;
std::map<CK_SESSION_HANDLE, int> running; // calls under way per session
bool overlapSeen = false;
Held holdIn = HOLD_NONE;
bool holding = false;  // the held call is waiting to be let go
bool released = false; // the test let it go

std::mutex idleMutex;
std::set<std::thread::id> waitedForSession; // threads the layer kept waiting

// A session call enters: a second one on a session already in use is the
// overlap the module was promised never to see, and fails.
bool enter(CK_SESSION_HANDLE session) {
    std::lock_guard<std::mutex> lock(scriptMutex);
    if (running[session] > 0) {
        overlapSeen = true;
        return false;
    }
    ++running[session];
    return true;
}

void leave(CK_SESSION_HANDLE session) {
    std::lock_guard<std::mutex> lock(scriptMutex);
    --running[session];
}

void holdIfChosen(Held here) {
    std::unique_lock<std::mutex> lock(scriptMutex);
    if (here == HOLD_NONE || holdIn != here || holding || released)
        return;
    holding = true;
    scriptChanged.notify_all();
    scriptChanged.wait(lock, [] { return released; });
}

#define SCRIPTED(call, held, session, ...)                                                                        \
    do {                                                                                                           \
        if (!enter(session))                                                                                       \
            return CKR_FUNCTION_FAILED;                                                                            \
        holdIfChosen(held);                                                                                        \
        CK_RV rv = inner->call(__VA_ARGS__);                                                                       \
        leave(session);                                                                                            \
        return rv;                                                                                                 \
    } while (0)

CK_RV CK_CALL_SPEC sFindInit(CK_SESSION_HANDLE s, CK_ATTRIBUTE_PTR t, CK_ULONG n) {
    SCRIPTED(C_FindObjectsInit, HOLD_NONE, s, s, t, n);
}
CK_RV CK_CALL_SPEC sFind(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE_PTR h, CK_ULONG max, CK_ULONG_PTR n) {
    SCRIPTED(C_FindObjects, HOLD_FIND, s, s, h, max, n);
}
CK_RV CK_CALL_SPEC sFindFinal(CK_SESSION_HANDLE s) { SCRIPTED(C_FindObjectsFinal, HOLD_NONE, s, s); }
CK_RV CK_CALL_SPEC sGetAttributes(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_PTR t, CK_ULONG n) {
    SCRIPTED(C_GetAttributeValue, HOLD_NONE, s, s, o, t, n);
}
CK_RV CK_CALL_SPEC sSetAttributes(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_PTR t, CK_ULONG n) {
    SCRIPTED(C_SetAttributeValue, HOLD_NONE, s, s, o, t, n);
}
CK_RV CK_CALL_SPEC sDestroy(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o) {
    SCRIPTED(C_DestroyObject, HOLD_DESTROY, s, s, o);
}
CK_RV CK_CALL_SPEC sGenerate(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_ATTRIBUTE_PTR pt, CK_ULONG pn,
                             CK_ATTRIBUTE_PTR kt, CK_ULONG kn, CK_OBJECT_HANDLE_PTR pub, CK_OBJECT_HANDLE_PTR priv) {
    SCRIPTED(C_GenerateKeyPair, HOLD_GENERATE, s, s, m, pt, pn, kt, kn, pub, priv);
}
CK_RV CK_CALL_SPEC sCreate(CK_SESSION_HANDLE s, CK_ATTRIBUTE_PTR t, CK_ULONG n, CK_OBJECT_HANDLE_PTR h) {
    SCRIPTED(C_CreateObject, HOLD_NONE, s, s, t, n, h);
}
CK_RV CK_CALL_SPEC sLogin(CK_SESSION_HANDLE s, CK_USER_TYPE u, CK_UTF8CHAR_PTR pin, CK_ULONG n) {
    SCRIPTED(C_Login, HOLD_NONE, s, s, u, pin, n);
}
// C_GetSessionInfo passes untouched: it only reads the session's state, and
// the window reads it while a key pair is made.

void noteWaiting(void *) {
    std::lock_guard<std::mutex> lock(idleMutex);
    waitedForSession.insert(std::this_thread::get_id());
}
unsigned oneGeneration(void *) { return 1; }
unsigned long threadNumber(void *) { return 1; }

bool countRow(void *context, int, CK_OBJECT_HANDLE, const ObjectRecord *) {
    ++*(int *)context;
    return true;
}
void noFailure(void *context, int) { *(int *)context = -1000000; }

enum First { LISTING, KEY_PAIR, REMOVAL };
enum Second { SLOT_ROUND, EXPORT_CLICK, SECOND_COMMAND };

const char *firstName(First f) { return f == LISTING ? "listing" : f == KEY_PAIR ? "key pair" : "removal"; }
const char *secondName(Second s) {
    return s == SLOT_ROUND ? "slot round" : s == EXPORT_CLICK ? "Export click" : "second command";
}

class HostOverlapTest : public SoftTokenTest {
  protected:
    void SetUp() override {
        SoftTokenTest::SetUp();
        inner = p11;
        scripted = *p11;
        scripted.C_FindObjectsInit = sFindInit;
        scripted.C_FindObjects = sFind;
        scripted.C_FindObjectsFinal = sFindFinal;
        scripted.C_GetAttributeValue = sGetAttributes;
        scripted.C_SetAttributeValue = sSetAttributes;
        scripted.C_DestroyObject = sDestroy;
        scripted.C_GenerateKeyPair = sGenerate;
        scripted.C_CreateObject = sCreate;
        scripted.C_Login = sLogin;
        servedModule = HostModule{&scripted, true, 0, false};
        resetScript(HOLD_NONE);
        HostChannel channel = {loopbackExchange, noteWaiting, oneGeneration, threadNumber, &servedModule};
        setHostChannel(&channel);
        ASSERT_EQ(hostClientHello(), 0);
        f = hostFunctionList();
        setUserPin(0, "4711");
        ASSERT_EQ(CKR_OK, f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session));
        ASSERT_EQ(CKR_OK, f->C_Login(session, CKU_USER, (CK_UTF8CHAR_PTR) "4711", 4));
        for (int i = 0; i < 6; ++i)
            objects.push_back(createThroughLayer("object " + std::to_string(i)));
    }
    void TearDown() override {
        letGo();
        SoftTokenTest::TearDown();
    }

    static void resetScript(Held held) {
        std::lock_guard<std::mutex> lock(scriptMutex);
        running.clear();
        overlapSeen = false;
        holdIn = held;
        holding = released = false;
        std::lock_guard<std::mutex> idle(idleMutex);
        waitedForSession.clear();
    }
    static bool heldNow() {
        std::lock_guard<std::mutex> lock(scriptMutex);
        return holding;
    }
    static void letGo() {
        std::lock_guard<std::mutex> lock(scriptMutex);
        released = true;
        scriptChanged.notify_all();
    }
    static bool keptWaiting(std::thread::id id) {
        std::lock_guard<std::mutex> lock(idleMutex);
        return waitedForSession.count(id) != 0;
    }

    CK_OBJECT_HANDLE createThroughLayer(const std::string &label) {
        CK_OBJECT_HANDLE h = createLabelledData(f, session, label);
        EXPECT_NE(h, 0u) << label;
        return h;
    }

    // The first operation, as the program's worker runs it. True when every
    // step succeeded.
    bool runFirst(First first) {
        if (first == LISTING) {
            int rows = 0;
            ListingSink sink = {&rows, countRow, noFailure};
            CK_OBJECT_HANDLE handles[64];
            return hostListTokenObjects(session, handles, 64, &sink) == LISTING_DONE && rows >= 5;
        }
        if (first == REMOVAL)
            return f->C_DestroyObject(session, objects[0]) == CKR_OK;
        // A key pair: the keys, then the identifier both of them carry.
        CK_MECHANISM gen = {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
        const unsigned char p256[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE pubT[] = {{CKA_TOKEN, &yes, 1}, {CKA_EC_PARAMS, (void *)p256, sizeof p256}};
        CK_ATTRIBUTE privT[] = {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}};
        CK_OBJECT_HANDLE pub = 0, priv = 0;
        if (f->C_GenerateKeyPair(session, &gen, pubT, 2, privT, 2, &pub, &priv) != CKR_OK)
            return false;
        CK_ATTRIBUTE id = {CKA_ID, (void *)"\x01\x02", 2};
        return f->C_SetAttributeValue(session, pub, &id, 1) == CKR_OK &&
               f->C_SetAttributeValue(session, priv, &id, 1) == CKR_OK;
    }

    bool runSecond(Second second) {
        if (second == SLOT_ROUND) {
            // What the watcher does on an event: the slot, its token, the session's state.
            CK_SLOT_ID slot = 99;
            CK_RV wait = f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr);
            CK_TOKEN_INFO token;
            CK_SESSION_INFO state;
            return (wait == CKR_NO_EVENT || wait == CKR_OK) && f->C_GetTokenInfo(0, &token) == CKR_OK &&
                   f->C_GetSessionInfo(session, &state) == CKR_OK;
        }
        if (second == EXPORT_CLICK) {
            char value[16];
            CK_ATTRIBUTE read = {CKA_VALUE, value, sizeof value};
            return f->C_GetAttributeValue(session, objects[5], &read, 1) == CKR_OK && read.ulValueLen == 5;
        }
        int rows = 0;
        ListingSink sink = {&rows, countRow, noFailure};
        CK_OBJECT_HANDLE handles[64];
        return hostListTokenObjects(session, handles, 64, &sink) == LISTING_DONE && rows >= 5;
    }

    CK_FUNCTION_LIST *f = nullptr;
    CK_SESSION_HANDLE session = 0;
    std::vector<CK_OBJECT_HANDLE> objects;
};

TEST_F(HostOverlapTest, NoTwoCallsMeetOnOneSessionWhateverRunsBesideALongOperation) {
    const Held holdFor[] = {HOLD_FIND, HOLD_GENERATE, HOLD_DESTROY};
    for (First first : {LISTING, KEY_PAIR, REMOVAL}) {
        for (Second second : {SLOT_ROUND, EXPORT_CLICK, SECOND_COMMAND}) {
            SCOPED_TRACE(std::string(firstName(first)) + " held while a " + secondName(second) + " comes");
            resetScript(holdFor[first]);
            std::atomic<bool> firstGood{false}, secondGood{false}, secondDone{false};
            std::thread a([&] { firstGood = runFirst(first); });
            ASSERT_TRUE(stTestWaitFor(heldNow, 10000)) << "the first operation reached its held call";
            std::thread b([&] {
                secondGood = runSecond(second);
                secondDone = true;
            });
            std::thread::id bId = b.get_id();
            if (second == SLOT_ROUND) {
                // Slot-level calls and the state read need no session of their own.
                EXPECT_TRUE(stTestWaitFor([&] { return secondDone.load(); }, 10000))
                    << "the watcher's round ends while the operation is held";
            } else {
                EXPECT_TRUE(stTestWaitFor([&] { return keptWaiting(bId) || secondDone.load(); }, 10000));
                EXPECT_FALSE(secondDone.load()) << "the second use of the session waits for the first";
            }
            letGo();
            a.join();
            b.join();
            EXPECT_TRUE(firstGood.load());
            EXPECT_TRUE(secondGood.load());
            EXPECT_FALSE(overlapSeen) << "the module saw two calls on one session at once";
            if (first == REMOVAL) // put the removed object back for the next round
                objects[0] = createThroughLayer("object 0");
        }
    }
}

// The scripted module does catch what the layer prevents: the same two uses
// made on the module directly meet inside it.
TEST_F(HostOverlapTest, WithoutTheLayerTheScriptedModuleSeesTheOverlap) {
    CK_SESSION_HANDLE direct = 0;
    ASSERT_EQ(CKR_OK, inner->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &direct));
    resetScript(HOLD_FIND);
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE onToken = {CKA_TOKEN, &yes, sizeof yes};
    ASSERT_EQ(CKR_OK, scripted.C_FindObjectsInit(direct, &onToken, 1));
    std::thread a([&] {
        CK_OBJECT_HANDLE h[8];
        CK_ULONG n = 0;
        scripted.C_FindObjects(direct, h, 8, &n);
    });
    ASSERT_TRUE(stTestWaitFor(heldNow, 10000));
    char value[16];
    CK_ATTRIBUTE read = {CKA_VALUE, value, sizeof value};
    EXPECT_EQ(CKR_FUNCTION_FAILED, scripted.C_GetAttributeValue(direct, 1, &read, 1));
    letGo();
    a.join();
    EXPECT_TRUE(overlapSeen);
    scripted.C_FindObjectsFinal(direct);
    inner->C_CloseSession(direct);
}

} // namespace
