// Fault injection of our token: softtoken-ctl makes a named function answer
// a given code, a number of times or until cleared, while the module runs.
#include "conformance.h"

namespace {

// What every fault call needs, built once by prepare and passed by reference to each call.
struct FaultArgs {
    CK_FUNCTION_LIST* p11;
    CK_SLOT_ID slot;
    CK_SESSION_HANDLE session;  // R/W, nobody logged in, user PIN set
    CK_OBJECT_HANDLE object;    // a public token object
};

// function is both the name given to ctlOk and the test name; code is the text form of faultRv;
// normalRv is the answer with no fault active; call makes one call.
struct FaultCase {
    const char* function;
    const char* code;
    CK_RV faultRv;
    CK_RV normalRv;
    CK_RV (*call)(const FaultArgs&);
};
// Lets gtest print a parameter as its function name only.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.function; }

CK_RV faultGetInfo(const FaultArgs& a) {
    CK_INFO info;
    return a.p11->C_GetInfo(&info);
}
CK_RV faultGetSlotList(const FaultArgs& a) {
    CK_ULONG n;
    return a.p11->C_GetSlotList(CK_TRUE, nullptr, &n);
}
CK_RV faultGetTokenInfo(const FaultArgs& a) {
    CK_TOKEN_INFO info;
    return a.p11->C_GetTokenInfo(a.slot, &info);
}
CK_RV faultOpenSession(const FaultArgs& a) {
    CK_SESSION_HANDLE session;
    return a.p11->C_OpenSession(a.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
}
// Logging out after a success lets the next call start logged out again; otherwise it would not
// give CKR_OK.
CK_RV faultLogin(const FaultArgs& a) {
    CK_RV rv = a.p11->C_Login(a.session, CKU_USER, pinBytes(kUserPin), pinLen(kUserPin));
    if (rv == CKR_OK) a.p11->C_Logout(a.session);
    return rv;
}
CK_RV faultCreateObject(const FaultArgs& a) {
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof(cls)}, {CKA_TOKEN, &yes, 1}};
    CK_OBJECT_HANDLE object;
    return a.p11->C_CreateObject(a.session, tmpl, 2, &object);
}
// The search is closed after a success so the next init does not find an operation already active.
CK_RV faultFindObjectsInit(const FaultArgs& a) {
    CK_RV rv = a.p11->C_FindObjectsInit(a.session, nullptr, 0);
    if (rv == CKR_OK) a.p11->C_FindObjectsFinal(a.session);
    return rv;
}
CK_RV faultGetAttributeValue(const FaultArgs& a) {
    // A null pValue asks only for the attribute's length.
    CK_ATTRIBUTE entry = {CKA_LABEL, nullptr, 0};
    return a.p11->C_GetAttributeValue(a.session, a.object, &entry, 1);
}
CK_RV faultWaitForSlotEvent(const FaultArgs& a) {
    CK_SLOT_ID slot;
    return a.p11->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr);
}
// CKR_OK is the expected normal answer for this user PIN policy query.
CK_RV faultGetPinPolicy(const FaultArgs& a) {
    CK_ULONG c, f, mn, mx;
    return a.p11->C_GetPinPolicy(a.slot, CKU_USER, &c, &f, &mn, &mx);
}

// C_WaitForSlotEvent normally answers CKR_NO_EVENT here because nothing is pending.
const FaultCase kFaultCases[] = {
    {"C_GetInfo", "CKR_GENERAL_ERROR", CKR_GENERAL_ERROR, CKR_OK, faultGetInfo},
    {"C_GetSlotList", "CKR_FUNCTION_FAILED", CKR_FUNCTION_FAILED, CKR_OK, faultGetSlotList},
    {"C_GetTokenInfo", "CKR_DEVICE_REMOVED", CKR_DEVICE_REMOVED, CKR_OK, faultGetTokenInfo},
    {"C_OpenSession", "CKR_DEVICE_ERROR", CKR_DEVICE_ERROR, CKR_OK, faultOpenSession},
    {"C_Login", "CKR_PIN_EXPIRED", CKR_PIN_EXPIRED, CKR_OK, faultLogin},
    {"C_CreateObject", "CKR_DEVICE_MEMORY", CKR_DEVICE_MEMORY, CKR_OK, faultCreateObject},
    {"C_FindObjectsInit", "CKR_DEVICE_ERROR", CKR_DEVICE_ERROR, CKR_OK, faultFindObjectsInit},
    {"C_GetAttributeValue", "CKR_FUNCTION_FAILED", CKR_FUNCTION_FAILED, CKR_OK,
     faultGetAttributeValue},
    {"C_WaitForSlotEvent", "CKR_DEVICE_ERROR", CKR_DEVICE_ERROR, CKR_NO_EVENT,
     faultWaitForSlotEvent},
    {"C_GetPinPolicy", "CKR_GENERAL_ERROR", CKR_GENERAL_ERROR, CKR_OK, faultGetPinPolicy},
};

}  // namespace

class Faults : public P11Test {
  protected:
    // Sets the user PIN, opens a R/W session without logging in and creates one public token data
    // object for the attribute case.
    FaultArgs prepare() {
        setUserPin(kUserPin);
        FaultArgs args = {p11_, slot_, openSession(true), CK_INVALID_HANDLE};
        args.object = createDataOk(args.session, "target", true, false, "v");
        return args;
    }
};

class CountedFaults : public Faults, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(CountedFaults, AnswerTheCodeThenWorkAgain) {
    OURS_ONLY("fault injection of our token");
    const FaultCase& c = GetParam();
    FaultArgs args = prepare();
    ASSERT_RV(c.normalRv, c.call(args)) << "before the fault";
    // With C_Login, for example, this sends "fault C_Login CKR_PIN_EXPIRED 2": two faulted
    // answers, then normal again.
    ctlOk(std::string("fault ") + c.function + " " + c.code + " 2");
    EXPECT_RV(c.faultRv, c.call(args)) << "first faulted call";
    EXPECT_RV(c.faultRv, c.call(args)) << "second faulted call";
    // The third call shows that the count of 2 is used up.
    EXPECT_RV(c.normalRv, c.call(args)) << "the count is used up";
    EXPECT_RV(c.normalRv, c.call(args));
}

// Test names come from the function names.
INSTANTIATE_TEST_SUITE_P(Functions, CountedFaults, ::testing::ValuesIn(kFaultCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                             return std::string(info.param.function);
                         });

TEST_F(Faults, WithoutACountUntilCleared) {
    OURS_ONLY("fault injection of our token");
    FaultArgs args = prepare();
    ctlOk("fault C_OpenSession CKR_DEVICE_ERROR");
    // With no count the fault stays active on every call until "fault clear".
    for (int i = 0; i < 4; ++i) EXPECT_RV(CKR_DEVICE_ERROR, faultOpenSession(args)) << i;
    // Other functions are untouched.
    EXPECT_RV(CKR_OK, faultGetTokenInfo(args));
    EXPECT_RV(CKR_OK, faultLogin(args));
    ctlOk("fault clear");
    EXPECT_RV(CKR_OK, faultOpenSession(args));
}

TEST_F(Faults, AFaultedCallChangesNothing) {
    OURS_ONLY("fault injection of our token");
    FaultArgs args = prepare();
    ctlOk("fault C_CreateObject CKR_DEVICE_MEMORY 1");
    EXPECT_RV(CKR_DEVICE_MEMORY, faultCreateObject(args));
    // The one object found is "target" from prepare, so the faulted create left nothing behind.
    EXPECT_EQ(1u, findAll(args.session).size());
    ctlOk("fault C_Login CKR_DEVICE_ERROR 1");
    EXPECT_RV(CKR_DEVICE_ERROR, login(args.session, CKU_USER, "000000"));
    // Even with a PIN that is presumably wrong, the faulted login must leave none of kUserPinFlags
    // set in the token flags.
    EXPECT_EQ(0u, tokenFlags() & kUserPinFlags) << "a faulted login is not a failed try";
    // The session stays public, so the faulted login logged nobody in.
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, sessionState(args.session));
}
