// Slot events and token removal of our token (SoftHSM2 has no removable
// tokens and no blocking slot events). Tokens are inserted and removed by
// softtoken-ctl, another process, through the store.
#include <cstring>

#include "conformance.h"

namespace {

// Each waiting helper below gets this as its limit; a missed change then fails its assertion after
// at most five seconds instead of hanging the run.
const int kDeadlineMs = 5000;  // a change must be seen within about 100 ms

}  // namespace

using SlotEvents = P11Test;

// Slot events start out empty, and bad arguments to the non-blocking call are refused.
TEST_F(SlotEvents, NothingPendingAtStart) {
    OURS_ONLY("SoftHSM2 has no slot events");
    // The token was inserted before C_Initialize: not an event.
    CK_SLOT_ID slot = 0xEEEE;
    EXPECT_RV(CKR_NO_EVENT, p11_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr));
    // A null slot pointer is refused even with CKF_DONT_BLOCK.
    EXPECT_RV(CKR_ARGUMENTS_BAD, p11_->C_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr));
    int reserved = 0;
    // The third argument must be null; any non-null pointer, here to a zero int, is refused.
    EXPECT_RV(CKR_ARGUMENTS_BAD, p11_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, &reserved));
}

// ctlOk returns after the insertion, so the event is already pending when the non-blocking call
// runs; it is reported once, then the queue is empty.
TEST_F(SlotEvents, ChangeSeenAtTheNextCall) {
    OURS_ONLY("SoftHSM2 has no slot events");
    ctlOk("insert 1");
    // The sentinel means the later EXPECT_EQ proves the call actually wrote the slot.
    CK_SLOT_ID slot = 0xEEEE;
    ASSERT_RV(CKR_OK, p11_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr));
    EXPECT_EQ(1u, slot);
    EXPECT_RV(CKR_NO_EVENT, p11_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr));
}

// A removal and reinsertion of slot 0 stay two events rather than merging into one, and they keep
// the order in which ctlOk issued them.
TEST_F(SlotEvents, EventsQueueInOrder) {
    OURS_ONLY("SoftHSM2 has no slot events");
    ctlOk("remove 0");
    ctlOk("insert 0");
    ctlOk("insert 1");
    CK_SLOT_ID expected[] = {0, 0, 1};
    for (CK_SLOT_ID want : expected) {
        SlotEvent event;
        // Each event gets kDeadlineMs, so one not yet seen when the loop reaches it is waited for.
        ASSERT_TRUE(waitForEvent(kDeadlineMs, &event));
        EXPECT_RV(CKR_OK, event.rv);
        EXPECT_EQ(want, event.slot);
    }
    CK_SLOT_ID slot;
    EXPECT_RV(CKR_NO_EVENT, p11_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr));
}

// Flags 0 makes this a blocking wait on its own waiter; the insertion comes only after
// eventWaitStarted confirms the wait is running.
TEST_F(SlotEvents, BlockedWaitReturnsTheInsertedSlot) {
    OURS_ONLY("SoftHSM2 has no blocking slot events");
    EventWaiter* waiter = startEventWait(p11_, 0);
    ASSERT_TRUE(eventWaitStarted(waiter, kDeadlineMs));
    ctlOk("insert 1");
    SlotEvent event;
    ASSERT_TRUE(awaitEvent(waiter, kDeadlineMs, &event)) << "after the insertion";
    EXPECT_RV(CKR_OK, event.rv);
    EXPECT_EQ(1u, event.slot);

    // And a removal, while blocked again.
    waiter = startEventWait(p11_, 0);
    ASSERT_TRUE(eventWaitStarted(waiter, kDeadlineMs));
    ctlOk("remove 0");
    ASSERT_TRUE(awaitEvent(waiter, kDeadlineMs, &event)) << "after the removal";
    EXPECT_RV(CKR_OK, event.rv);
    EXPECT_EQ(0u, event.slot);
}

// C_Finalize must release a blocked wait with CKR_CRYPTOKI_NOT_INITIALIZED.
TEST_F(SlotEvents, FinalizeEndsABlockedWait) {
    OURS_ONLY("SoftHSM2 has no blocking slot events");
    EventWaiter* waiter = startEventWait(p11_, 0);
    ASSERT_TRUE(eventWaitStarted(waiter, kDeadlineMs));
    // Whether the thread is already blocked or about to call, the answer
    // after C_Finalize is the same.
    ASSERT_RV(CKR_OK, finalize());
    SlotEvent event;
    // If the waiter does not finish within the deadline, it is abandoned before the test fails.
    if (!finishEventWait(waiter, kDeadlineMs, &event)) {
        abandonEventWait(waiter);
        FAIL() << "C_Finalize did not end the blocked C_WaitForSlotEvent";
    }
    EXPECT_RV(CKR_CRYPTOKI_NOT_INITIALIZED, event.rv);
    // The module starts again normally afterwards.
    ASSERT_RV(CKR_OK, initialize());
    CK_SLOT_ID slot;
    EXPECT_RV(CKR_NO_EVENT, p11_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr));
}

// ---------------------------------------------------------------------------

using Removal = P11Test;

// Two sessions, one R/W and logged in as user, plus a public token object, a private token object
// and a session object, all created before the token is pulled.
TEST_F(Removal, ClosesSessionsAndLogsOut) {
    OURS_ONLY("SoftHSM2 has no removable tokens");
    setUserPin(kUserPin);
    CK_SESSION_HANDLE session = openSession(true);
    CK_SESSION_HANDLE other = openSession(false);
    ASSERT_RV(CKR_OK, login(session, CKU_USER, kUserPin));
    createDataOk(session, "public", true, false, "v");
    createDataOk(session, "private", true, true, "v");
    CK_OBJECT_HANDLE sessionObject = createDataOk(session, "session", false, false, "v");

    // Removal invalidates every session of the slot, not just the logged-in one, while the slot
    // itself stays listed without CKF_TOKEN_PRESENT.
    ctlOk("remove 0");
    CK_SESSION_INFO info;
    EXPECT_RV(CKR_SESSION_HANDLE_INVALID, p11_->C_GetSessionInfo(session, &info));
    EXPECT_RV(CKR_SESSION_HANDLE_INVALID, p11_->C_GetSessionInfo(other, &info));
    EXPECT_RV(CKR_SESSION_HANDLE_INVALID, p11_->C_FindObjectsInit(other, nullptr, 0));
    CK_TOKEN_INFO tokenInfo;
    EXPECT_RV(CKR_TOKEN_NOT_PRESENT, p11_->C_GetTokenInfo(0, &tokenInfo));
    CK_SLOT_INFO slotInfo;
    ASSERT_RV(CKR_OK, p11_->C_GetSlotInfo(0, &slotInfo));
    EXPECT_EQ(0u, slotInfo.flags & CKF_TOKEN_PRESENT);
    // Starting at 99, the count must be written to show that no slot has a token.
    CK_ULONG present = 99;
    ASSERT_RV(CKR_OK, p11_->C_GetSlotList(CK_TRUE, nullptr, &present));
    EXPECT_EQ(0u, present);
    CK_SESSION_HANDLE refused;
    EXPECT_RV(CKR_TOKEN_NOT_PRESENT,
              p11_->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &refused));

    // Back in: logged out, the token objects are still there, the session
    // object is gone, the old handles stay invalid.
    ctlOk("insert 0");
    // Reinsertion does not revive old session handles.
    EXPECT_RV(CKR_SESSION_HANDLE_INVALID, p11_->C_GetSessionInfo(session, &info));
    CK_SESSION_HANDLE again = openSession(false);
    // A read-only public state shows the earlier login did not survive the removal.
    EXPECT_EQ(CKS_RO_PUBLIC_SESSION, sessionState(again));
    EXPECT_EQ(1u, findByLabel(again, "public").size());
    EXPECT_TRUE(findByLabel(again, "session").empty());
    CK_RV rv;
    attribute(again, sessionObject, CKA_LABEL, &rv);
    EXPECT_RV(CKR_OBJECT_HANDLE_INVALID, rv);
    ASSERT_RV(CKR_OK, login(again, CKU_USER, kUserPin));
    EXPECT_EQ(1u, findByLabel(again, "private").size());
}

// The --new insertion makes a fresh token with the given label and serial; neither the old
// identity nor its objects carry over.
TEST_F(Removal, NewTokenInTheSlotIsAnotherToken) {
    OURS_ONLY("SoftHSM2 has no removable tokens");
    CK_SESSION_HANDLE session = openSession(true);
    createDataOk(session, "on the old token", true, false, "v");
    ctlOk("remove 0");
    ctlOk("insert 0 --new --label \"Replacement\" --serial 77770001");
    CK_TOKEN_INFO info = tokenInfo();
    // CK_TOKEN_INFO pads the label to 32 bytes and the serial to 16 with blanks, hence the padded
    // comparisons.
    EXPECT_EQ(padded("Replacement", 32), field(info.label, 32));
    EXPECT_EQ(padded("77770001", 16), field(info.serialNumber, 16));
    session = openSession(false);
    EXPECT_TRUE(findAll(session).empty());
}
