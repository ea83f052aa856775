// Concurrency smoke test: several threads use the module at once, each with
// its own session; for our token the control tool inserts and removes a
// second token meanwhile and a thread waits for those events.
#include <atomic>
#include <thread>

#include "conformance.h"

using Concurrency = P11Test;

namespace {

const int kThreads = 4;
const int kRounds = 25;

struct WorkerResult {
    int failures = 0;
    std::string first;  // the first failure, for the message
};

void fail(WorkerResult* result, const std::string& what, CK_RV rv) {
    if (result->failures++ == 0) result->first = what + ": " + rvName(rv);
}

// Creates, finds, reads and destroys objects in its own session; every
// `keepEvery`-th round leaves a token object behind.
void worker(CK_FUNCTION_LIST* p11, CK_SLOT_ID slot, int id, WorkerResult* result) {
    CK_SESSION_HANDLE session;
    CK_RV rv = p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
    if (rv != CKR_OK) return fail(result, "C_OpenSession", rv);
    for (int round = 0; round < kRounds; ++round) {
        std::string label = "worker " + std::to_string(id) + " round " + std::to_string(round);
        // SoftHSM2's file store now and then fails token-object creations made
        // from several threads at once (CKR_GENERAL_ERROR); there the workers
        // make session objects only.
        bool keep = isOurs() && round % 5 == 0;
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_BBOOL token = keep ? CK_TRUE : CK_FALSE;
        CK_BBOOL isPrivate = CK_FALSE;  // SoftHSM2 makes data objects private by default
        CK_ATTRIBUTE tmpl[] = {
            {CKA_CLASS, &cls, sizeof(cls)},
            {CKA_TOKEN, &token, 1},
            {CKA_LABEL, &label[0], (CK_ULONG)label.size()},
            {CKA_VALUE, &label[0], (CK_ULONG)label.size()},
            {CKA_PRIVATE, &isPrivate, 1},
        };
        CK_OBJECT_HANDLE object;
        rv = p11->C_CreateObject(session, tmpl, 5, &object);
        if (rv != CKR_OK) {
            fail(result, "C_CreateObject", rv);
            continue;
        }
        rv = p11->C_FindObjectsInit(session, &tmpl[2], 1);
        if (rv != CKR_OK) {
            fail(result, "C_FindObjectsInit", rv);
            continue;
        }
        CK_OBJECT_HANDLE found[4];
        CK_ULONG n = 0;
        rv = p11->C_FindObjects(session, found, 4, &n);
        if (rv != CKR_OK || n != 1 || found[0] != object) fail(result, "C_FindObjects " + label, rv);
        p11->C_FindObjectsFinal(session);
        std::string value(label.size(), '\0');
        CK_ATTRIBUTE read = {CKA_VALUE, &value[0], (CK_ULONG)value.size()};
        rv = p11->C_GetAttributeValue(session, object, &read, 1);
        if (rv != CKR_OK || value != label) fail(result, "C_GetAttributeValue " + label, rv);
        if (!keep) {
            rv = p11->C_DestroyObject(session, object);
            if (rv != CKR_OK) fail(result, "C_DestroyObject", rv);
        }
    }
    rv = p11->C_CloseSession(session);
    if (rv != CKR_OK) fail(result, "C_CloseSession", rv);
}

}  // namespace

TEST_F(Concurrency, ThreadsWorkOnObjectsAtOnce) {
    std::atomic<bool> stop(false);
    std::atomic<int> infoFailures(0);
    std::thread reader([&] {
        while (!stop) {
            CK_TOKEN_INFO info;
            CK_ULONG n;
            if (p11_->C_GetTokenInfo(slot_, &info) != CKR_OK) ++infoFailures;
            if (p11_->C_GetSlotList(CK_FALSE, nullptr, &n) != CKR_OK) ++infoFailures;
        }
    });
    // Ours: a waiter collects the events of the insertions and removals the
    // tool makes while the workers run.
    EventWaiter* waiter = isOurs() ? startEventWait(p11_, 0) : nullptr;

    std::vector<WorkerResult> results(kThreads);
    std::vector<std::thread> workers;
    for (int i = 0; i < kThreads; ++i)
        workers.emplace_back(worker, p11_, slot_, i, &results[i]);
    if (isOurs()) {
        ctlOk("insert 1");
        SlotEvent event;
        ASSERT_TRUE(awaitEvent(waiter, 5000, &event));
        EXPECT_RV(CKR_OK, event.rv);
        EXPECT_EQ(1u, event.slot);
        waiter = startEventWait(p11_, 0);
        ctlOk("remove 1");
        ASSERT_TRUE(awaitEvent(waiter, 5000, &event));
        EXPECT_RV(CKR_OK, event.rv);
        EXPECT_EQ(1u, event.slot);
    }
    for (std::thread& t : workers) t.join();
    stop = true;
    reader.join();

    for (int i = 0; i < kThreads; ++i)
        EXPECT_EQ(0, results[i].failures) << "worker " << i << ": " << results[i].first;
    EXPECT_EQ(0, infoFailures.load());

    // The token objects left behind are all there, for this module instance
    // and for a new one reading the store.
    const size_t kept = isOurs() ? kThreads * ((kRounds + 4) / 5) : 0;
    CK_SESSION_HANDLE session = openSession(false);
    EXPECT_EQ(kept, findAll(session).size());
    reload();
    session = openSession(false);
    EXPECT_EQ(kept, findAll(session).size());
}
