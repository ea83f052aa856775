// C_InitToken, C_InitPIN and C_SetPIN.
#include <cstring>

#include "conformance.h"

namespace {

// Fixed 32-byte label buffer, the length C_InitToken reads through its label pointer.
struct Label32 {
    CK_UTF8CHAR bytes[32];
};

// Copies the first 32 bytes of padded(text, 32), so padded must return at least 32 bytes.
Label32 label32(const std::string& text) {
    Label32 label;
    std::memcpy(label.bytes, padded(text, 32).data(), 32);
    return label;
}

}  // namespace

using InitToken = P11Test;

// C_InitToken is refused with a session open, with a wrong SO PIN, and with a null label. None of
// these refusals changes the label, which stays the factory one.
TEST_F(InitToken, RefusedWhileASessionIsOpen) {
    CK_SESSION_HANDLE session = openSession(false);
    Label32 label = label32("Busy");
    EXPECT_RV(CKR_SESSION_EXISTS,
              p11_->C_InitToken(slot_, pinBytes(kSoPin), pinLen(kSoPin), label.bytes));
    ASSERT_RV(CKR_OK, p11_->C_CloseSession(session));
    EXPECT_RV(CKR_PIN_INCORRECT, p11_->C_InitToken(slot_, pinBytes("wrong-so"), 8, label.bytes));
    EXPECT_RV(CKR_ARGUMENTS_BAD, p11_->C_InitToken(slot_, pinBytes(kSoPin), pinLen(kSoPin), nullptr));
    EXPECT_EQ(padded(kFactoryLabel, 32), field(tokenInfo().label, 32));
}

// Creates a public and a private token object, closes the session, then reinitialises the token
// with the SO PIN.
TEST_F(InitToken, WipesObjectsAndUserPinAndStoresTheLabelBytes) {
    setUserPin(kUserPin);
    CK_SESSION_HANDLE session = openSession(true);
    ASSERT_RV(CKR_OK, login(session, CKU_USER, kUserPin));
    createDataOk(session, "public token object", true, false, "v1");
    createDataOk(session, "private token object", true, true, "v2");
    ASSERT_RV(CKR_OK, p11_->C_CloseSession(session));

    // The 32 label bytes are kept as given, including UTF-8 and inner blanks.
    Label32 label;
    // Fills the label with blanks, copies the 29 text bytes to the start and puts '!' in the last
    // byte. Blanks inside the label and bytes above 0x7F must therefore come back untrimmed.
    const char text[] = "Conformance \xC3\xA9tiquette  x y z ";  // 29 bytes
    std::memset(label.bytes, ' ', 32);
    std::memcpy(label.bytes, text, sizeof(text) - 1);
    label.bytes[31] = '!';
    ASSERT_RV(CKR_OK, p11_->C_InitToken(slot_, pinBytes(kSoPin), pinLen(kSoPin), label.bytes));

    CK_TOKEN_INFO info = tokenInfo();
    EXPECT_EQ(std::string((const char*)label.bytes, 32), field(info.label, 32));
    // Initialising sets CKF_TOKEN_INITIALIZED and clears CKF_USER_PIN_INITIALIZED, so user login
    // fails until the SO sets a PIN.
    EXPECT_TRUE(info.flags & CKF_TOKEN_INITIALIZED);
    EXPECT_EQ(0u, info.flags & CKF_USER_PIN_INITIALIZED);
    session = openSession(true);
    EXPECT_TRUE(findAll(session).empty());
    EXPECT_RV(CKR_USER_PIN_NOT_INITIALIZED, login(session, CKU_USER, kUserPin));
    // The SO PIN given is the SO PIN from now on.
    EXPECT_RV(CKR_OK, login(session, CKU_SO, kSoPin));
    // The SO sets a user PIN again. Logged in as that user the search is still empty, so private
    // objects were wiped, not just hidden.
    EXPECT_RV(CKR_OK, p11_->C_InitPIN(session, pinBytes(kUserPin), pinLen(kUserPin)));
    ASSERT_RV(CKR_OK, p11_->C_Logout(session));
    ASSERT_RV(CKR_OK, login(session, CKU_USER, kUserPin));
    EXPECT_TRUE(findAll(session).empty()) << "private objects must be gone too";
}

// A label given as its bytes followed by zero bytes (not blank-padded) is
// taken as it is: the token reports the same 32 bytes.
TEST_F(InitToken, LabelWithZeroBytesAfterIt) {
    Label32 label;
    std::memset(label.bytes, 0, 32);
    std::memcpy(label.bytes, "abc", 3);
    ASSERT_RV(CKR_OK, p11_->C_InitToken(slot_, pinBytes(kSoPin), pinLen(kSoPin), label.bytes));
    // The token reports "abc" followed by 29 zero bytes, not a blank-padded label.
    EXPECT_EQ(std::string("abc") + std::string(29, '\0'), field(tokenInfo().label, 32));
}

// Sets complexity 2, 5 failed attempts and PIN length 6 to 12, then makes one wrong user login so
// a reset counter shows in kUserPinFlags. After C_InitToken none of those flags is set, and
// C_GetPinPolicy returns the four values in the same order.
TEST_F(InitToken, KeepsThePinPolicyAndResetsTheUserCounter) {
    OURS_ONLY("PIN policy and retry counters of our token");
    setUserPin(kUserPin);
    setPinPolicy(2, 5, 6, 12);
    CK_SESSION_HANDLE session = openSession(false);
    ASSERT_RV(CKR_PIN_INCORRECT, login(session, CKU_USER, "000000"));
    ASSERT_RV(CKR_OK, p11_->C_CloseSession(session));
    Label32 label = label32("Policy kept");
    ASSERT_RV(CKR_OK, p11_->C_InitToken(slot_, pinBytes(kSoPin), pinLen(kSoPin), label.bytes));
    EXPECT_EQ(0u, tokenFlags() & kUserPinFlags);
    CK_ULONG complexity = 0, failed = 0, minLen = 0, maxLen = 0;
    ASSERT_RV(CKR_OK, p11_->C_GetPinPolicy(slot_, CKU_USER, &complexity, &failed, &minLen, &maxLen));
    EXPECT_EQ(2u, complexity);
    EXPECT_EQ(5u, failed);
    EXPECT_EQ(6u, minLen);
    EXPECT_EQ(12u, maxLen);
}

TEST_F(InitToken, BlankTokenTakesTheGivenSoPin) {
    OURS_ONLY("blank tokens inserted by softtoken-ctl");
    // The control command inserts an uninitialised token in slot 1.
    ctlOk("insert 1 --blank");
    EXPECT_EQ(0u, tokenInfo(1).flags & CKF_TOKEN_INITIALIZED);
    Label32 label = label32("Fresh");
    // SO PINs are 4 to 32 bytes.
    EXPECT_RV(CKR_PIN_LEN_RANGE, p11_->C_InitToken(1, pinBytes("abc"), 3, label.bytes));
    EXPECT_RV(CKR_PIN_LEN_RANGE,
              p11_->C_InitToken(1, pinBytes("123456789012345678901234567890123"), 33, label.bytes));
    EXPECT_EQ(0u, tokenInfo(1).flags & CKF_TOKEN_INITIALIZED);
    // An 8-byte PIN initialises the token and replaces kSoPin for it; the label reads back
    // blank-padded to 32.
    ASSERT_RV(CKR_OK, p11_->C_InitToken(1, pinBytes("fresh-so"), 8, label.bytes));
    CK_TOKEN_INFO info = tokenInfo(1);
    EXPECT_TRUE(info.flags & CKF_TOKEN_INITIALIZED);
    EXPECT_EQ(padded("Fresh", 32), field(info.label, 32));
    CK_SESSION_HANDLE session = openSession(true, 1);
    EXPECT_RV(CKR_PIN_INCORRECT, login(session, CKU_SO, kSoPin));
    EXPECT_RV(CKR_OK, login(session, CKU_SO, "fresh-so"));
}

// ---------------------------------------------------------------------------

using InitPin = P11Test;

// C_InitPIN needs the SO. It is refused as CKR_USER_NOT_LOGGED_IN with nobody logged in and with
// the user logged in. As SO a null PIN is refused, then the new PIN replaces kUserPin.
TEST_F(InitPin, OnlyTheSoOnAReadWriteSession) {
    setUserPin(kUserPin);
    CK_SESSION_HANDLE session = openSession(true);
    EXPECT_RV(CKR_USER_NOT_LOGGED_IN, p11_->C_InitPIN(session, pinBytes("246802"), 6));
    ASSERT_RV(CKR_OK, login(session, CKU_USER, kUserPin));
    EXPECT_RV(CKR_USER_NOT_LOGGED_IN, p11_->C_InitPIN(session, pinBytes("246802"), 6));
    ASSERT_RV(CKR_OK, p11_->C_Logout(session));
    ASSERT_RV(CKR_OK, login(session, CKU_SO, kSoPin));
    EXPECT_RV(CKR_ARGUMENTS_BAD, p11_->C_InitPIN(session, nullptr, 6));
    ASSERT_RV(CKR_OK, p11_->C_InitPIN(session, pinBytes("246802"), 6));
    ASSERT_RV(CKR_OK, p11_->C_Logout(session));
    EXPECT_RV(CKR_PIN_INCORRECT, login(session, CKU_USER, kUserPin));
    EXPECT_RV(CKR_OK, login(session, CKU_USER, "246802"));
}

TEST_F(InitPin, SetsTheFirstUserPin) {
    OURS_ONLY("factory state of a new Quenvar token");
    // A new token starts without a user PIN; setUserPin sets the flag, and the PIN then logs in.
    EXPECT_EQ(0u, tokenFlags() & CKF_USER_PIN_INITIALIZED);
    setUserPin(kUserPin);
    EXPECT_TRUE(tokenFlags() & CKF_USER_PIN_INITIALIZED);
    CK_SESSION_HANDLE session = openSession(false);
    EXPECT_RV(CKR_OK, login(session, CKU_USER, kUserPin));
}

// ---------------------------------------------------------------------------

using SetPin = P11Test;

// C_SetPIN needs a read-write session, and the login state decides whose PIN changes.
TEST_F(SetPin, ChangesThePinOfTheRoleInSession) {
    setUserPin(kUserPin);
    CK_SESSION_HANDLE ro = openSession(false);
    EXPECT_RV(CKR_SESSION_READ_ONLY,
              p11_->C_SetPIN(ro, pinBytes(kUserPin), pinLen(kUserPin), pinBytes("246802"), 6));
    ASSERT_RV(CKR_OK, p11_->C_CloseSession(ro));

    // Nobody logged in: the user PIN, old PIN checked.
    CK_SESSION_HANDLE rw = openSession(true);
    // With nobody logged in the user PIN changes. A wrong or null old PIN is refused first.
    EXPECT_RV(CKR_PIN_INCORRECT, p11_->C_SetPIN(rw, pinBytes("000000"), 6, pinBytes("246802"), 6));
    EXPECT_RV(CKR_ARGUMENTS_BAD, p11_->C_SetPIN(rw, nullptr, 6, pinBytes("246802"), 6));
    ASSERT_RV(CKR_OK,
              p11_->C_SetPIN(rw, pinBytes(kUserPin), pinLen(kUserPin), pinBytes("246802"), 6));
    EXPECT_RV(CKR_PIN_INCORRECT, login(rw, CKU_USER, kUserPin));
    ASSERT_RV(CKR_OK, login(rw, CKU_USER, "246802"));

    // The user logged in: the user PIN.
    ASSERT_RV(CKR_OK, p11_->C_SetPIN(rw, pinBytes("246802"), 6, pinBytes("975310"), 6));
    ASSERT_RV(CKR_OK, p11_->C_Logout(rw));
    EXPECT_RV(CKR_PIN_INCORRECT, login(rw, CKU_USER, "246802"));
    ASSERT_RV(CKR_OK, login(rw, CKU_USER, "975310"));
    ASSERT_RV(CKR_OK, p11_->C_Logout(rw));

    // The SO logged in: the SO PIN; the user PIN stays.
    ASSERT_RV(CKR_OK, login(rw, CKU_SO, kSoPin));
    // With the SO logged in the SO PIN changes, and the user PIN 975310 still works afterwards.
    ASSERT_RV(CKR_OK, p11_->C_SetPIN(rw, pinBytes(kSoPin), pinLen(kSoPin), pinBytes("rosemary"), 8));
    ASSERT_RV(CKR_OK, p11_->C_Logout(rw));
    EXPECT_RV(CKR_PIN_INCORRECT, login(rw, CKU_SO, kSoPin));
    ASSERT_RV(CKR_OK, login(rw, CKU_SO, "rosemary"));
    ASSERT_RV(CKR_OK, p11_->C_Logout(rw));
    EXPECT_RV(CKR_OK, login(rw, CKU_USER, "975310"));
}

// A changed user PIN is stored, so after reload only the new PIN logs in.
TEST_F(SetPin, ChangedPinsSurviveReload) {
    setUserPin(kUserPin);
    CK_SESSION_HANDLE rw = openSession(true);
    ASSERT_RV(CKR_OK,
              p11_->C_SetPIN(rw, pinBytes(kUserPin), pinLen(kUserPin), pinBytes("246802"), 6));
    reload();
    rw = openSession(true);
    EXPECT_RV(CKR_PIN_INCORRECT, login(rw, CKU_USER, kUserPin));
    EXPECT_RV(CKR_OK, login(rw, CKU_USER, "246802"));
}

TEST_F(SetPin, WithoutAUserPin) {
    OURS_ONLY("factory state of a new Quenvar token");
    CK_SESSION_HANDLE rw = openSession(true);
    // With no user PIN set, C_SetPIN outside a login reports CKR_USER_PIN_NOT_INITIALIZED.
    EXPECT_RV(CKR_USER_PIN_NOT_INITIALIZED,
              p11_->C_SetPIN(rw, pinBytes(kUserPin), pinLen(kUserPin), pinBytes("246802"), 6));
}

TEST_F(SetPin, SoPinLengthFourToThirtyTwo) {
    OURS_ONLY("SO PIN length limits of our token");
    CK_SESSION_HANDLE rw = openSession(true);
    ASSERT_RV(CKR_OK, login(rw, CKU_SO, kSoPin));
    // The old PIN length is passed as 7, so kSoPin must be exactly 7 bytes. New PINs of 3 and 33
    // bytes are refused.
    EXPECT_RV(CKR_PIN_LEN_RANGE, p11_->C_SetPIN(rw, pinBytes(kSoPin), 7, pinBytes("abc"), 3));
    const char* longPin = "123456789012345678901234567890123";
    EXPECT_RV(CKR_PIN_LEN_RANGE, p11_->C_SetPIN(rw, pinBytes(kSoPin), 7, pinBytes(longPin), 33));
    // The first 32 bytes of the 33-character string are accepted, and those same 32 bytes then log
    // in with C_Login.
    ASSERT_RV(CKR_OK, p11_->C_SetPIN(rw, pinBytes(kSoPin), 7, pinBytes(longPin), 32));
    ASSERT_RV(CKR_OK, p11_->C_Logout(rw));
    EXPECT_RV(CKR_OK, p11_->C_Login(rw, CKU_SO, pinBytes(longPin), 32));
}
