// Many threads in the module at once, no locking callbacks: workers create,
// find, read and destroy objects while one thread blocks in
// C_WaitForSlotEvent and the tool inserts and removes a token. Built alone as
// softtoken_tsan_tests for ThreadSanitizer, and into the ASan unit tests.
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "softtoken_test_support.h"

class SoftTokenConcurrency : public SoftTokenTest {};

TEST_F(SoftTokenConcurrency, WorkersWaiterAndToolTogether) {
    // Four workers run 25 rounds each, and the tool thread does 10 insert and remove pairs on slot
    // 1, so the waiter should see exactly 20 slot 1 events.
    const int workers = 4, rounds = 25, toolRounds = 10;
    // Events for slot 1 and events for any other slot are counted apart; only slot 1 changes, so
    // otherEvents must stay at zero.
    std::atomic<int> slot1Events{0}, otherEvents{0};
    std::atomic<CK_RV> waiterEnd{CKR_OK};
    std::thread waiter([&] {
        for (;;) {
            // Starts at 99 so that a successful return that leaves the slot unset lands in
            // otherEvents instead of being counted for slot 1.
            CK_SLOT_ID slot = 99;
            // With flags 0 the call blocks; the loop ends only on an error return, which the
            // C_Finalize near the end is expected to cause.
            CK_RV rv = p11->C_WaitForSlotEvent(0, &slot, nullptr);
            if (rv != CKR_OK) {
                waiterEnd = rv;
                return;
            }
            (slot == 1 ? slot1Events : otherEvents)++;
        }
    });

    // Worker threads report through failed instead of gtest assertions, and the mutex keeps their
    // push_back calls apart.
    std::mutex failuresMutex;
    std::vector<std::string> failures;
    auto failed = [&](const std::string &what) {
        std::lock_guard<std::mutex> g(failuresMutex);
        failures.push_back(what);
    };
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
        // w is captured by value so each worker builds its own labels; the rest are references,
        // valid because every thread is joined below.
        threads.emplace_back([&, w] {
            CK_SESSION_HANDLE s = 0;
            if (p11->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK)
                return failed("open");
            for (int i = 0; i < rounds; ++i) {
                std::string label = "w" + std::to_string(w) + "-" + std::to_string(i);
                CK_OBJECT_CLASS cls = CKO_DATA;
                // Odd rounds create token objects and even rounds session objects, so both kinds
                // are created and destroyed while other threads work.
                CK_BBOOL token = (i % 2) ? CK_TRUE : CK_FALSE;
                CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                                    {CKA_TOKEN, &token, 1},
                                    {CKA_LABEL, &label[0], (CK_ULONG)label.size()}};
                // found has room for 4 so that a duplicate match shows as n above 1 instead of
                // being cut off.
                CK_OBJECT_HANDLE h = 0, found[4];
                CK_ULONG n = 0;
                if (p11->C_CreateObject(s, t, 3, &h) != CKR_OK) return failed("create " + label);
                if (p11->C_FindObjectsInit(s, &t[2], 1) != CKR_OK || p11->C_FindObjects(s, found, 4, &n) != CKR_OK ||
                    p11->C_FindObjectsFinal(s) != CKR_OK)
                    return failed("find " + label);
                if (n != 1 || found[0] != h) return failed("found wrong objects for " + label);
                // Labels such as "w3-24" fit easily in 32 bytes; the comparison uses ulValueLen
                // because the value has no terminating zero.
                char buf[32];
                CK_ATTRIBUTE a = {CKA_LABEL, buf, sizeof buf};
                if (p11->C_GetAttributeValue(s, h, &a, 1) != CKR_OK || std::string(buf, a.ulValueLen) != label)
                    return failed("read " + label);
                CK_TOKEN_INFO ti;
                if (p11->C_GetTokenInfo(0, &ti) != CKR_OK) return failed("token info");
                // Slot 1 comes and goes under the tool: only these answers are right.
                CK_SESSION_HANDLE s1 = 0;
                // The tool may insert or remove slot 1 at any moment, so a refused open must be
                // CKR_TOKEN_NOT_PRESENT, and an opened session may already be invalid by the next
                // call.
                CK_RV rv = p11->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s1);
                if (rv == CKR_OK) {
                    CK_SESSION_INFO si;
                    rv = p11->C_GetSessionInfo(s1, &si);
                    if (rv != CKR_OK && rv != CKR_SESSION_HANDLE_INVALID) return failed("session info on slot 1");
                    rv = p11->C_CloseSession(s1);
                    if (rv != CKR_OK && rv != CKR_SESSION_HANDLE_INVALID) return failed("close on slot 1");
                } else if (rv != CKR_TOKEN_NOT_PRESENT) {
                    return failed("open on slot 1");
                }
                // Every object is destroyed, token ones included, which the empty findAll after
                // re-initialising checks.
                if (p11->C_DestroyObject(s, h) != CKR_OK) return failed("destroy " + label);
            }
            p11->C_CloseSession(s);
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < toolRounds; ++i) {
            if (stTestCtl(dir, {"insert", "1"}) != 0) return failed("tool insert");
            if (stTestCtl(dir, {"remove", "1"}) != 0) return failed("tool remove");
        }
    });
    for (std::thread &t : threads) t.join();
    // The streamed message is only evaluated when the expectation fails, so front() is never
    // called on an empty vector.
    EXPECT_TRUE(failures.empty()) << failures.front();

    // Slot events may arrive after the tool thread ends, so the count is polled with a timeout of
    // 10000 instead of read once.
    EXPECT_TRUE(stTestWaitFor([&] { return slot1Events.load() == 2 * toolRounds; }, 10000))
        << "events seen: " << slot1Events.load();
    EXPECT_EQ(0, otherEvents.load());
    // Finalizing must wake the blocked waiter with CKR_CRYPTOKI_NOT_INITIALIZED; it is joined
    // before C_Initialize so it cannot run into the new instance.
    ASSERT_EQ(CKR_OK, p11->C_Finalize(nullptr));
    waiter.join();
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, waiterEnd.load());
    ASSERT_EQ(CKR_OK, p11->C_Initialize(nullptr));
    CK_SESSION_HANDLE s = openSession(0);
    EXPECT_TRUE(findAll(s).empty());
}
