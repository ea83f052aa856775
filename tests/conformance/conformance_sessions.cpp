// Sessions and login: states, shared login, handles, and the login return
// codes (lockout and retry counters are in conformance_lockout.cpp).
#include <cstring>
#include <set>

#include "conformance.h"

using Sessions = P11Test;

TEST_F(Sessions, OpenArguments) {
    // Without CKF_SERIAL_SESSION, opening is refused as parallel, whether the flags are 0 or only
    // CKF_RW_SESSION. A null handle pointer is refused even with valid flags.
    CK_SESSION_HANDLE session;
    EXPECT_RV(CKR_SESSION_PARALLEL_NOT_SUPPORTED,
              p11_->C_OpenSession(slot_, 0, nullptr, nullptr, &session));
    EXPECT_RV(CKR_SESSION_PARALLEL_NOT_SUPPORTED,
              p11_->C_OpenSession(slot_, CKF_RW_SESSION, nullptr, nullptr, &session));
    EXPECT_RV(CKR_ARGUMENTS_BAD,
              p11_->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr));

    session = openSession(true);
    CK_SESSION_INFO info;
    // Filling the struct with 0xEE means any field that C_GetSessionInfo does not write shows up
    // as a wrong value instead of passing as zero.
    std::memset(&info, 0xEE, sizeof(info));
    ASSERT_RV(CKR_OK, p11_->C_GetSessionInfo(session, &info));
    EXPECT_EQ(slot_, info.slotID);
    // The flags must be exactly serial and read-write, with no other bits set.
    EXPECT_EQ(CKF_SERIAL_SESSION | CKF_RW_SESSION, info.flags);
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, info.state);
    EXPECT_RV(CKR_ARGUMENTS_BAD, p11_->C_GetSessionInfo(session, nullptr));
}

// The state of every session follows the one login of the token.
TEST_F(Sessions, StateByAccessAndRole) {
    // There is one login per token, and it is seen through every session of that token. This
    // includes sessions opened later, and it does not matter which session the login or logout was
    // made through.
    setUserPin(kUserPin);
    CK_SESSION_HANDLE ro = openSession(false);
    CK_SESSION_HANDLE rw = openSession(true);
    EXPECT_EQ(CKS_RO_PUBLIC_SESSION, sessionState(ro));
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, sessionState(rw));

    ASSERT_RV(CKR_OK, login(ro, CKU_USER, kUserPin));
    EXPECT_EQ(CKS_RO_USER_FUNCTIONS, sessionState(ro));
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, sessionState(rw));
    CK_SESSION_HANDLE later = openSession(false);
    EXPECT_EQ(CKS_RO_USER_FUNCTIONS, sessionState(later));

    // Logging out through rw also returns the ro session to the public state.
    ASSERT_RV(CKR_OK, p11_->C_Logout(rw));
    EXPECT_EQ(CKS_RO_PUBLIC_SESSION, sessionState(ro));
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, sessionState(rw));

    // Both read-only sessions are closed first, because an SO login is refused while any read-only
    // session exists, as ReturnCodes shows.
    ASSERT_RV(CKR_OK, p11_->C_CloseSession(ro));
    ASSERT_RV(CKR_OK, p11_->C_CloseSession(later));
    ASSERT_RV(CKR_OK, login(rw, CKU_SO, kSoPin));
    EXPECT_EQ(CKS_RW_SO_FUNCTIONS, sessionState(rw));
    CK_SESSION_HANDLE refused = CK_INVALID_HANDLE;
    // While the SO is logged in, a new read-only session is refused. A read-write session opens
    // directly in the SO state.
    EXPECT_RV(CKR_SESSION_READ_WRITE_SO_EXISTS,
              p11_->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &refused));
    CK_SESSION_HANDLE rw2 = openSession(true);
    EXPECT_EQ(CKS_RW_SO_FUNCTIONS, sessionState(rw2));
}

TEST_F(Sessions, ClosedHandlesStayInvalidAndAreNotReused) {
    std::set<CK_SESSION_HANDLE> seen;
    // The loop alternates read-write and read-only sessions. Only the module marked as ours must
    // never hand out the same handle twice across the 20 opens.
    for (int i = 0; i < 20; ++i) {
        CK_SESSION_HANDLE session = openSession(i % 2 == 0);
        EXPECT_NE(CK_INVALID_HANDLE, session);
        if (isOurs()) EXPECT_TRUE(seen.insert(session).second) << "handle reused: " << session;
        ASSERT_RV(CKR_OK, p11_->C_CloseSession(session));
        CK_SESSION_INFO info;
        EXPECT_RV(CKR_SESSION_HANDLE_INVALID, p11_->C_GetSessionInfo(session, &info));
        // A second close of the same handle is refused like any unknown handle.
        EXPECT_RV(CKR_SESSION_HANDLE_INVALID, p11_->C_CloseSession(session));
    }
}

TEST_F(Sessions, ClosingTheLastSessionLogsOut) {
    setUserPin(kUserPin);
    CK_SESSION_HANDLE a = openSession(false);
    CK_SESSION_HANDLE b = openSession(false);
    ASSERT_RV(CKR_OK, login(a, CKU_USER, kUserPin));
    ASSERT_RV(CKR_OK, p11_->C_CloseSession(a));
    // Closing a only ends the login when it is the last session of the token. Here b remains, so
    // the user is still logged in.
    EXPECT_EQ(CKS_RO_USER_FUNCTIONS, sessionState(b)) << "one session left: still logged in";
    ASSERT_RV(CKR_OK, p11_->C_CloseSession(b));
    CK_SESSION_HANDLE c = openSession(false);
    // Once both sessions are closed, the login is gone. A session opened afterwards starts in the
    // public state.
    EXPECT_EQ(CKS_RO_PUBLIC_SESSION, sessionState(c));
}

TEST_F(Sessions, CloseAllSessionsLogsOut) {
    setUserPin(kUserPin);
    CK_SESSION_HANDLE a = openSession(true);
    CK_SESSION_HANDLE b = openSession(false);
    ASSERT_RV(CKR_OK, login(a, CKU_USER, kUserPin));
    // Closes every session of the slot, the logged-in one and the other. The login ends with them.
    ASSERT_RV(CKR_OK, p11_->C_CloseAllSessions(slot_));
    CK_SESSION_INFO info;
    EXPECT_RV(CKR_SESSION_HANDLE_INVALID, p11_->C_GetSessionInfo(a, &info));
    EXPECT_RV(CKR_SESSION_HANDLE_INVALID, p11_->C_GetSessionInfo(b, &info));
    CK_SESSION_HANDLE c = openSession(true);
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, sessionState(c));
    // SoftHSM2 answers C_Logout with CKR_OK when nobody is logged in.
    if (isOurs()) EXPECT_RV(CKR_USER_NOT_LOGGED_IN, p11_->C_Logout(c));
}

TEST_F(Sessions, SessionsOfTwoTokensAreSeparate) {
    OURS_ONLY("a second token inserted by softtoken-ctl");
    ctlOk("insert 1");
    setUserPin(kUserPin);
    // Sessions are opened on the tokens in slot 0 and slot 1. Each token keeps its own login: a
    // user login on one leaves the other public, and the other can then take an SO login.
    CK_SESSION_HANDLE first = openSession(true, slot_);
    CK_SESSION_HANDLE second = openSession(true, 1);
    ASSERT_RV(CKR_OK, login(first, CKU_USER, kUserPin));
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, sessionState(second));
    ASSERT_RV(CKR_OK, login(second, CKU_SO, kSoPin));
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, sessionState(first));
    // Closing all sessions of slot 1 ends only that token's sessions. The user login through slot
    // 0 stays.
    ASSERT_RV(CKR_OK, p11_->C_CloseAllSessions(1));
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, sessionState(first));
    CK_SESSION_INFO info;
    EXPECT_RV(CKR_SESSION_HANDLE_INVALID, p11_->C_GetSessionInfo(second, &info));
}

// ---------------------------------------------------------------------------

using Login = P11Test;

TEST_F(Login, ReturnCodes) {
    setUserPin(kUserPin);
    CK_SESSION_HANDLE ro = openSession(false);
    CK_SESSION_HANDLE rw = openSession(true);
    // SoftHSM2 answers C_Logout with CKR_OK when nobody is logged in.
    if (isOurs()) EXPECT_RV(CKR_USER_NOT_LOGGED_IN, p11_->C_Logout(rw));
    // 7 matches none of the user types that the code tests.
    EXPECT_RV(CKR_USER_TYPE_INVALID, p11_->C_Login(rw, 7, pinBytes(kUserPin), pinLen(kUserPin)));
    // A null PIN with a nonzero length is an argument error, not a wrong PIN.
    EXPECT_RV(CKR_ARGUMENTS_BAD, p11_->C_Login(rw, CKU_USER, nullptr, 6));
    EXPECT_RV(CKR_PIN_INCORRECT, login(rw, CKU_USER, "000000"));
    // The SO cannot log in while the read-only session ro is open, even with the right PIN.
    EXPECT_RV(CKR_SESSION_READ_ONLY_EXISTS, login(rw, CKU_SO, kSoPin));

    ASSERT_RV(CKR_OK, login(ro, CKU_USER, kUserPin));
    // A second login of the same user through another session is refused. The login is per token,
    // not per session.
    EXPECT_RV(CKR_USER_ALREADY_LOGGED_IN, login(rw, CKU_USER, kUserPin));
    ASSERT_RV(CKR_OK, p11_->C_CloseSession(ro));  // the user stays logged in through rw
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, sessionState(rw));
    // With the user logged in, an SO login is refused as another user.
    EXPECT_RV(CKR_USER_ANOTHER_ALREADY_LOGGED_IN, login(rw, CKU_SO, kSoPin));
    ASSERT_RV(CKR_OK, p11_->C_Logout(rw));
    if (isOurs()) EXPECT_RV(CKR_USER_NOT_LOGGED_IN, p11_->C_Logout(rw));

    // A wrong SO PIN is reported as incorrect, like a wrong user PIN.
    EXPECT_RV(CKR_PIN_INCORRECT, login(rw, CKU_SO, "wrong-so"));
    ASSERT_RV(CKR_OK, login(rw, CKU_SO, kSoPin));
    EXPECT_RV(CKR_USER_ALREADY_LOGGED_IN, login(rw, CKU_SO, kSoPin));
    // The reverse also holds: with the SO logged in, a user login is refused as another user.
    EXPECT_RV(CKR_USER_ANOTHER_ALREADY_LOGGED_IN, login(rw, CKU_USER, kUserPin));
    ASSERT_RV(CKR_OK, p11_->C_Logout(rw));
}

TEST_F(Login, UserPinNotInitializedAfterInitToken) {
    CK_BYTE label[32];
    // The label is copied as exactly 32 bytes from the value padded to 32.
    std::memcpy(label, padded("No user PIN", 32).data(), 32);
    ASSERT_RV(CKR_OK, p11_->C_InitToken(slot_, pinBytes(kSoPin), pinLen(kSoPin), label));
    CK_SESSION_HANDLE session = openSession(false);
    // Initializing the token again removed the user PIN that the fixture had set. Logging in as
    // the user reports that no PIN is set, and the token flag for an initialized user PIN is
    // cleared.
    EXPECT_RV(CKR_USER_PIN_NOT_INITIALIZED, login(session, CKU_USER, kUserPin));
    EXPECT_EQ(0u, tokenFlags() & CKF_USER_PIN_INITIALIZED);
}
