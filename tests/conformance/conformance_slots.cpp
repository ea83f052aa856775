// Slots and token information.
#include <algorithm>
#include <cstring>

#include "conformance.h"

using Slots = P11Test;

// The assertions that follow require at least one slot and at least one slot with a token. With
// `isOurs()` the module must report exactly two slots, only one of which holds a token.
TEST_F(Slots, SlotListCountsAndShortBuffer) {
    CK_ULONG all = 0;
    ASSERT_RV(CKR_OK, p11_->C_GetSlotList(CK_FALSE, nullptr, &all));
    CK_ULONG present = 0;
    ASSERT_RV(CKR_OK, p11_->C_GetSlotList(CK_TRUE, nullptr, &present));
    ASSERT_GE(all, 1u);
    ASSERT_GE(present, 1u);
    if (isOurs()) {
        EXPECT_EQ(2u, all);
        EXPECT_EQ(1u, present);
    }

    // The buffer is sized from the first count query, so a module whose slot count changed between
    // the two calls would fail the `EXPECT_EQ` on `n` rather than overflow.
    std::vector<CK_SLOT_ID> slots(all, 0xEEEE);
    CK_ULONG n = all;
    ASSERT_RV(CKR_OK, p11_->C_GetSlotList(CK_FALSE, slots.data(), &n));
    EXPECT_EQ(all, n);
    EXPECT_NE(slots.end(), std::find(slots.begin(), slots.end(), slot_));

    std::vector<CK_SLOT_ID> withToken(present, 0xEEEE);
    n = present;
    ASSERT_RV(CKR_OK, p11_->C_GetSlotList(CK_TRUE, withToken.data(), &n));
    EXPECT_EQ(present, n);
    EXPECT_NE(withToken.end(), std::find(withToken.begin(), withToken.end(), slot_));
    // For this module the only slot with a token has ID 0, and it must also be the fixture's
    // `slot_`, because the `find` above already required it.
    if (isOurs()) EXPECT_EQ(std::vector<CK_SLOT_ID>{0}, withToken);

    // A buffer one short: CKR_BUFFER_TOO_SMALL and the needed count.
    std::vector<CK_SLOT_ID> shortList(all);
    // Because `all` was asserted to be at least 1, this cannot wrap. For example, with two slots
    // `n` becomes 1 and the call must both fail and write back 2.
    n = all - 1;
    EXPECT_RV(CKR_BUFFER_TOO_SMALL,
              p11_->C_GetSlotList(CK_FALSE, all > 1 ? shortList.data() : slots.data(), &n));
    EXPECT_EQ(all, n);
    // A null count pointer is rejected even though a null list pointer alone is the valid size
    // query.
    EXPECT_RV(CKR_ARGUMENTS_BAD, p11_->C_GetSlotList(CK_FALSE, nullptr, nullptr));
}

TEST_F(Slots, SlotInfoFlags) {
    CK_SLOT_INFO info;
    std::memset(&info, 0, sizeof(info));
    ASSERT_RV(CKR_OK, p11_->C_GetSlotInfo(slot_, &info));
    EXPECT_TRUE(info.flags & CKF_TOKEN_PRESENT);
    EXPECT_RV(CKR_ARGUMENTS_BAD, p11_->C_GetSlotInfo(slot_, nullptr));
    // The exact flag sets are checked only for this module. The slot without a token,
    // `emptySlot_`, keeps the removable and hardware flags but lacks `CKF_TOKEN_PRESENT`.
    if (!isOurs()) return;
    EXPECT_EQ(CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT, info.flags);
    ASSERT_RV(CKR_OK, p11_->C_GetSlotInfo(emptySlot_, &info));
    EXPECT_EQ(CKF_REMOVABLE_DEVICE | CKF_HW_SLOT, info.flags);
}

TEST_F(Slots, TokenInfoFollowsUserPinAndSessions) {
    CK_TOKEN_INFO info = tokenInfo();
    // `CK_TOKEN_INFO` text fields are fixed-width and blank-padded rather than NUL-terminated, so
    // the expected label is padded to the same 32 bytes.
    EXPECT_EQ(padded(kFactoryLabel, 32), field(info.label, 32));
    EXPECT_TRUE(info.flags & CKF_TOKEN_INITIALIZED);
    EXPECT_TRUE(info.flags & CKF_LOGIN_REQUIRED);
    EXPECT_RV(CKR_ARGUMENTS_BAD, p11_->C_GetTokenInfo(slot_, nullptr));

    setUserPin(kUserPin);
    EXPECT_TRUE(tokenFlags() & CKF_USER_PIN_INITIALIZED);
    // After the user PIN is set, every flag in the masks `kUserPinFlags` and `kSoPinFlags` must be
    // clear.
    EXPECT_EQ(0u, tokenFlags() & (kUserPinFlags | kSoPinFlags));
}

TEST_F(Slots, SessionCounts) {
    OURS_ONLY("SoftHSM2 does not count sessions in the token information");
    CK_TOKEN_INFO info = tokenInfo();
    EXPECT_EQ(0u, info.ulSessionCount);
    EXPECT_EQ(0u, info.ulRwSessionCount);
    // One read-only and two read-write sessions give 3 in total and 2 read-write. Closing one
    // read-write session leaves 2 and 1.
    openSession(false);
    openSession(true);
    CK_SESSION_HANDLE third = openSession(true);
    info = tokenInfo();
    EXPECT_EQ(3u, info.ulSessionCount);
    EXPECT_EQ(2u, info.ulRwSessionCount);
    ASSERT_RV(CKR_OK, p11_->C_CloseSession(third));
    info = tokenInfo();
    EXPECT_EQ(2u, info.ulSessionCount);
    EXPECT_EQ(1u, info.ulRwSessionCount);
    // Closing all sessions of the slot must bring the total back to 0.
    ASSERT_RV(CKR_OK, p11_->C_CloseAllSessions(slot_));
    EXPECT_EQ(0u, tokenInfo().ulSessionCount);
}

TEST_F(Slots, FactoryState) {
    OURS_ONLY("factory state of a new Quenvar token");
    CK_TOKEN_INFO info = tokenInfo();
    EXPECT_EQ(padded("Quenvar Model-R1", 32), field(info.label, 32));
    EXPECT_EQ(padded("QV-R1", 16), field(info.model, 16));
    EXPECT_NE(padded("", 32), field(info.manufacturerID, 32));
    EXPECT_NE(padded("", 16), field(info.serialNumber, 16));
    // `CKF_RNG` and `CKF_CLOCK_ON_TOKEN` are masked out, so their presence or absence does not
    // affect the check, while every other flag must match exactly.
    EXPECT_EQ(CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED,
              info.flags & ~(CKF_RNG | CKF_CLOCK_ON_TOKEN));
    EXPECT_EQ(4u, info.ulMinPinLen);
    EXPECT_EQ(16u, info.ulMaxPinLen);
    EXPECT_EQ(65536u, info.ulTotalPublicMemory);
    EXPECT_EQ(65536u, info.ulFreePublicMemory);
    // Private memory is not reported as a number; both of its fields must carry
    // `CK_UNAVAILABLE_INFORMATION`.
    EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, info.ulTotalPrivateMemory);
    EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, info.ulFreePrivateMemory);

    // No user PIN yet; the SO PIN is the factory one.
    CK_SESSION_HANDLE session = openSession(true);
    // With no user PIN set, a user login fails with `CKR_USER_PIN_NOT_INITIALIZED`, while the SO
    // login with `kSoPin` succeeds.
    EXPECT_RV(CKR_USER_PIN_NOT_INITIALIZED, login(session, CKU_USER, kUserPin));
    EXPECT_RV(CKR_OK, login(session, CKU_SO, kSoPin));
}

TEST_F(Slots, InsertedIdentity) {
    OURS_ONLY("tokens inserted by softtoken-ctl");
    // The tool command inserts a token into slot 1. Each option must come back in the token info:
    // "3.7" gives hardware major 3 and minor 7, and a capacity of 4096 gives both total and free
    // public memory of 4096.
    ctlOk("insert 1 --label \"Second token\" --serial 0042ABCD --model QV-R7 "
          "--manufacturer \"Quenvar Test Works\" --hw-version 3.7 --fw-version 12.5 --capacity 4096");
    CK_TOKEN_INFO info = tokenInfo(1);
    EXPECT_EQ(padded("Second token", 32), field(info.label, 32));
    EXPECT_EQ(padded("0042ABCD", 16), field(info.serialNumber, 16));
    EXPECT_EQ(padded("QV-R7", 16), field(info.model, 16));
    EXPECT_EQ(padded("Quenvar Test Works", 32), field(info.manufacturerID, 32));
    EXPECT_EQ(3, info.hardwareVersion.major);
    EXPECT_EQ(7, info.hardwareVersion.minor);
    EXPECT_EQ(12, info.firmwareVersion.major);
    EXPECT_EQ(5, info.firmwareVersion.minor);
    EXPECT_EQ(4096u, info.ulTotalPublicMemory);
    EXPECT_EQ(4096u, info.ulFreePublicMemory);

    CK_SLOT_INFO slotInfo;
    ASSERT_RV(CKR_OK, p11_->C_GetSlotInfo(1, &slotInfo));
    EXPECT_TRUE(slotInfo.flags & CKF_TOKEN_PRESENT);
    CK_ULONG present = 0;
    ASSERT_RV(CKR_OK, p11_->C_GetSlotList(CK_TRUE, nullptr, &present));
    // Slot 0 and the new slot 1 now both hold tokens.
    EXPECT_EQ(2u, present);

    // A blank token is present but not initialised.
    ctlOk("remove 1");
    // The old token is removed first, then a blank one is inserted into the same slot, and
    // `CKF_TOKEN_INITIALIZED` must then be clear.
    ctlOk("insert 1 --new --blank");
    EXPECT_EQ(0u, tokenInfo(1).flags & CKF_TOKEN_INITIALIZED);
}
