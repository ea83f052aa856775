// Retry counters and lockout of our token (SoftHSM2 never locks a PIN): the
// counters are kept in the store, survive a restart of the module, and a
// locked PIN is refused even when it is right.
#include <cstring>

#include "conformance.h"

namespace {

// The token flags a counter of `failures` out of `limit` must show.
CK_FLAGS expectedUserFlags(int failures, int limit) {
    // Maps a failure count to the flags within kUserPinFlags. Any failure sets COUNT_LOW, one
    // short of the limit adds FINAL_TRY, and reaching the limit adds LOCKED. With limit 10, 1 to 8
    // failures give COUNT_LOW, 9 adds FINAL_TRY, and 10 gives COUNT_LOW | LOCKED. With limit 1,
    // zero failures already gives FINAL_TRY alone.
    CK_FLAGS flags = 0;
    if (failures > 0) flags |= CKF_USER_PIN_COUNT_LOW;
    if (failures == limit - 1) flags |= CKF_USER_PIN_FINAL_TRY;
    if (failures >= limit) flags |= CKF_USER_PIN_LOCKED;
    return flags;
}

CK_FLAGS expectedSoFlags(int failures, int limit) {
    // The same mapping for the SO flags within kSoPinFlags.
    CK_FLAGS flags = 0;
    if (failures > 0) flags |= CKF_SO_PIN_COUNT_LOW;
    if (failures == limit - 1) flags |= CKF_SO_PIN_FINAL_TRY;
    if (failures >= limit) flags |= CKF_SO_PIN_LOCKED;
    return flags;
}

}  // namespace

using Lockout = P11Test;

TEST_F(Lockout, UserPinLocksAfterTenFailuresEvenForTheRightPin) {
    OURS_ONLY("SoftHSM2 never locks a PIN");
    setUserPin(kUserPin);
    CK_SESSION_HANDLE session = openSession(false);
    // Each wrong login is checked against the flags it must produce. The ASSERT ends the test as
    // soon as a try is not refused.
    for (int failures = 1; failures <= 10; ++failures) {
        ASSERT_RV(CKR_PIN_INCORRECT, login(session, CKU_USER, "000000")) << "try " << failures;
        EXPECT_EQ(expectedUserFlags(failures, 10), tokenFlags() & kUserPinFlags)
            << "after " << failures << " failures";
    }
    // After ten failures the right PIN is refused just as a wrong one is.
    EXPECT_RV(CKR_PIN_LOCKED, login(session, CKU_USER, kUserPin));
    EXPECT_RV(CKR_PIN_LOCKED, login(session, CKU_USER, "000000"));
    // Failed logins leave the session public and read-only.
    EXPECT_EQ(CKS_RO_PUBLIC_SESSION, sessionState(session));

    restart();
    // Read-write, because the SO's C_InitPIN below works in a read-write SO session.
    session = openSession(true);
    EXPECT_RV(CKR_PIN_LOCKED, login(session, CKU_USER, kUserPin));
    EXPECT_RV(CKR_PIN_LOCKED, p11_->C_SetPIN(session, pinBytes(kUserPin), pinLen(kUserPin),
                                             pinBytes("246802"), 6));

    // The SO sets a new user PIN: unlocked, counter back to zero.
    ASSERT_RV(CKR_OK, login(session, CKU_SO, kSoPin));
    ASSERT_RV(CKR_OK, p11_->C_InitPIN(session, pinBytes("246802"), 6));
    ASSERT_RV(CKR_OK, p11_->C_Logout(session));
    // The flags are clear right after C_InitPIN, before any user login.
    EXPECT_EQ(0u, tokenFlags() & kUserPinFlags);
    EXPECT_RV(CKR_OK, login(session, CKU_USER, "246802"));
}

TEST_F(Lockout, SuccessResetsTheUserCounter) {
    OURS_ONLY("SoftHSM2 keeps no retry counter");
    setUserPin(kUserPin);
    CK_SESSION_HANDLE session = openSession(false);
    for (int i = 0; i < 3; ++i) ASSERT_RV(CKR_PIN_INCORRECT, login(session, CKU_USER, "000000"));
    // Three failures out of ten give COUNT_LOW alone.
    EXPECT_EQ(CKF_USER_PIN_COUNT_LOW, tokenFlags() & kUserPinFlags);
    ASSERT_RV(CKR_OK, login(session, CKU_USER, kUserPin));
    EXPECT_EQ(0u, tokenFlags() & kUserPinFlags);
    ASSERT_RV(CKR_OK, p11_->C_Logout(session));
    // A full run of nine failures is possible again.
    for (int i = 0; i < 9; ++i) ASSERT_RV(CKR_PIN_INCORRECT, login(session, CKU_USER, "000000"));
    // Nine failures is one short of ten, so FINAL_TRY is set, yet the right PIN still succeeds on
    // that last try.
    EXPECT_EQ(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY, tokenFlags() & kUserPinFlags);
    EXPECT_RV(CKR_OK, login(session, CKU_USER, kUserPin));
}

TEST_F(Lockout, CountersSurviveFinalizeAndReload) {
    OURS_ONLY("SoftHSM2 keeps no retry counter");
    setUserPin(kUserPin);
    // After this call the test expects a lock at the third failure, so the limit below is three.
    setPinPolicy(1, 3, 4, 16);
    CK_SESSION_HANDLE session = openSession(false);
    ASSERT_RV(CKR_PIN_INCORRECT, login(session, CKU_USER, "000000"));

    restart();
    // One failure made before restart() must still show afterwards.
    EXPECT_EQ(CKF_USER_PIN_COUNT_LOW, tokenFlags() & kUserPinFlags);
    session = openSession(false);
    ASSERT_RV(CKR_PIN_INCORRECT, login(session, CKU_USER, "000000"));
    // Two failures of three: since 2 equals 3 - 1, FINAL_TRY is set.
    EXPECT_EQ(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY, tokenFlags() & kUserPinFlags);

    reload();
    EXPECT_EQ(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY, tokenFlags() & kUserPinFlags);
    session = openSession(false);
    ASSERT_RV(CKR_PIN_INCORRECT, login(session, CKU_USER, "000000"));
    // The third failure reaches the limit, giving COUNT_LOW | LOCKED, and the right PIN is then
    // refused.
    EXPECT_EQ(expectedUserFlags(3, 3), tokenFlags() & kUserPinFlags);
    EXPECT_RV(CKR_PIN_LOCKED, login(session, CKU_USER, kUserPin));

    reload();
    session = openSession(false);
    // The lock still holds after a second reload.
    EXPECT_RV(CKR_PIN_LOCKED, login(session, CKU_USER, kUserPin));
}

TEST_F(Lockout, PinOutsideThePolicyLengthIsNotCounted) {
    OURS_ONLY("user PIN policy of our token");
    setUserPin(kUserPin);
    CK_SESSION_HANDLE session = openSession(false);
    // "123" has 3 characters and the next PIN has 17. Both are refused for their length, and the
    // counter stays at zero.
    EXPECT_RV(CKR_PIN_LEN_RANGE, login(session, CKU_USER, "123"));
    EXPECT_RV(CKR_PIN_LEN_RANGE, login(session, CKU_USER, "12345678901234567"));
    EXPECT_EQ(0u, tokenFlags() & kUserPinFlags);
    EXPECT_RV(CKR_OK, login(session, CKU_USER, kUserPin));
}

TEST_F(Lockout, SoPinLocksAfterTenFailures) {
    OURS_ONLY("SoftHSM2 never locks a PIN");
    CK_SESSION_HANDLE session = openSession(true);
    for (int failures = 1; failures <= 10; ++failures) {
        ASSERT_RV(CKR_PIN_INCORRECT, login(session, CKU_SO, "wrong-so")) << "try " << failures;
        EXPECT_EQ(expectedSoFlags(failures, 10), tokenFlags() & kSoPinFlags)
            << "after " << failures << " failures";
    }
    EXPECT_RV(CKR_PIN_LOCKED, login(session, CKU_SO, kSoPin));
    // Closed before C_InitToken, which PKCS#11 refuses while sessions are open on the token.
    ASSERT_RV(CKR_OK, p11_->C_CloseSession(session));

    restart();
    // The SO lock is read straight after restart, before any session is opened.
    EXPECT_EQ(expectedSoFlags(10, 10), tokenFlags() & kSoPinFlags);
    CK_BYTE label[32];
    std::memcpy(label, padded("Relabelled", 32).data(), 32);
    EXPECT_RV(CKR_PIN_LOCKED, p11_->C_InitToken(slot_, pinBytes(kSoPin), pinLen(kSoPin), label));
    // The refused C_InitToken must leave the label as it was.
    EXPECT_EQ(padded(kFactoryLabel, 32), field(tokenInfo().label, 32));
}

TEST_F(Lockout, OldPinOfSetPinAndSoPinOfInitTokenAreCounted) {
    OURS_ONLY("SoftHSM2 keeps no retry counter");
    setUserPin(kUserPin);
    setPinPolicy(1, 3, 4, 16);
    CK_SESSION_HANDLE session = openSession(true);
    for (int failures = 1; failures <= 3; ++failures) {
        // C_SetPIN with a wrong old PIN counts against the user counter just as a failed login
        // does.
        ASSERT_RV(CKR_PIN_INCORRECT,
                  p11_->C_SetPIN(session, pinBytes("000000"), 6, pinBytes("246802"), 6));
        EXPECT_EQ(expectedUserFlags(failures, 3), tokenFlags() & kUserPinFlags);
    }
    EXPECT_RV(CKR_PIN_LOCKED, p11_->C_SetPIN(session, pinBytes(kUserPin), pinLen(kUserPin),
                                             pinBytes("246802"), 6));
    // Closed so that the C_InitToken calls below are not refused for an open session.
    ASSERT_RV(CKR_OK, p11_->C_CloseSession(session));

    CK_BYTE label[32];
    std::memcpy(label, padded("Relabelled", 32).data(), 32);
    // A wrong SO PIN given to C_InitToken counts against the SO counter.
    EXPECT_RV(CKR_PIN_INCORRECT, p11_->C_InitToken(slot_, pinBytes("wrong-so"), 8, label));
    EXPECT_EQ(CKF_SO_PIN_COUNT_LOW, tokenFlags() & kSoPinFlags);
    // Success resets the SO counter and, by wiping the user PIN, the user one.
    ASSERT_RV(CKR_OK, p11_->C_InitToken(slot_, pinBytes(kSoPin), pinLen(kSoPin), label));
    // Checks both counters at once through the combined mask.
    EXPECT_EQ(0u, tokenFlags() & (kSoPinFlags | kUserPinFlags));
}
