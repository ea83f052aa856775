// Shared fixture of the conformance suite: it loads a PKCS#11 module from a
// path, gives every test a fresh token store, and wraps the calls that most
// tests repeat. The same suite runs against our module (natively and as the
// Windows DLL under Wine) and against SoftHSM2, so that the suite itself is
// proven on a module nobody here wrote.
//
// Configuration (environment):
//   QTM_P11_MODULE  path of the module
//   QTM_P11_KIND    "ours" or "softhsm"
//   QTM_P11_CTL     for "ours": path of softtoken-ctl (native or .exe)
//   QTM_P11_BRIDGED "1" under Wine when the module is the bridge in front of
//                   a native module: that module reads native paths, and a
//                   native tool cannot be waited for from Windows, so
//   QTM_P11_SOFTHSM_TOKEN names a SoftHSM2 token folder made beforehand by
//                   softhsm2-util (the same SO PIN, user PIN and label), which
//                   each test copies instead of running the tool
#ifndef QTM_CONFORMANCE_H
#define QTM_CONFORMANCE_H

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "pkcs11.h"

enum ModuleKind { KIND_OURS, KIND_SOFTHSM };

struct SuiteConfig {
    ModuleKind kind;
    std::string module;
    std::string ctl;
    bool bridged = false;
    std::string softhsmToken;
};

// Filled by main() from the environment before any test runs.
extern SuiteConfig g_config;
bool readSuiteConfig(std::string* error);
inline bool isOurs() { return g_config.kind == KIND_OURS; }

// A case that only our token has by design (PIN lockout, blocking slot
// events, vendor functions, fault injection, capacity, insertion/removal,
// factory state) is skipped on SoftHSM2 with the reason.
#define OURS_ONLY(reason)                                             \
    do {                                                              \
        if (!isOurs()) GTEST_SKIP() << "ours only: " << (reason);     \
    } while (0)

extern const char kSoPin[];       // SO PIN of a new token ("saffron")
extern const char kUserPin[];     // user PIN the tests set
extern const char kFactoryLabel[];

CK_UTF8CHAR_PTR pinBytes(const char* pin);
CK_ULONG pinLen(const char* pin);

// Text of a CKR code ("CKR_PIN_LOCKED"), for readable failures.
std::string rvName(CK_RV rv);
struct Rv {
    CK_RV value;
};
bool operator==(Rv a, Rv b);
inline bool operator!=(Rv a, Rv b) { return !(a == b); }
std::ostream& operator<<(std::ostream& os, Rv rv);
// EXPECT_RV(CKR_OK, call) prints both codes by name when they differ.
#define EXPECT_RV(expected, call) EXPECT_EQ(Rv{(expected)}, Rv{(call)})
#define ASSERT_RV(expected, call) ASSERT_EQ(Rv{(expected)}, Rv{(call)})

// A fixed-width token text field: `text` blank-padded to `width`.
std::string padded(const std::string& text, size_t width);
std::string field(const CK_UTF8CHAR* bytes, size_t width);

// An attribute template that owns its values.
struct Template {
    Template() = default;
    Template(const Template&) = delete;  // attrs point into storage
    Template(Template&&) = default;      // list nodes keep their addresses
    std::vector<CK_ATTRIBUTE> attrs;
    std::list<std::string> storage;
    Template& bytes(CK_ATTRIBUTE_TYPE type, const std::string& value);
    Template& boolean(CK_ATTRIBUTE_TYPE type, bool value);
    Template& ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG value);
};

// C_WaitForSlotEvent run on its own thread so that a module that never
// returns fails the test instead of hanging it. Returns false when the call
// did not return within `deadlineMs`; the module is then finalized to end it.
struct SlotEvent {
    CK_RV rv;
    CK_SLOT_ID slot;
};
struct EventWaiter;  // a running wait (conformance.cpp)
EventWaiter* startEventWait(CK_FUNCTION_LIST* p11, CK_FLAGS flags);
bool eventWaitStarted(EventWaiter* waiter, int deadlineMs);  // the thread is about to call
// True (and the thread joined) when the call returned within deadlineMs.
bool finishEventWait(EventWaiter* waiter, int deadlineMs, SlotEvent* result);
// For a call that never returns: the thread and the module are left behind.
void abandonEventWait(EventWaiter* waiter);

// The required attributes of one object of each kind the token stores (key
// material of the right sizes, not real keys: nothing here computes with it).
enum SampleKind {
    SAMPLE_DATA,
    SAMPLE_CERTIFICATE,
    SAMPLE_RSA_PUBLIC,
    SAMPLE_RSA_PRIVATE,
    SAMPLE_EC_PUBLIC,
    SAMPLE_EC_PRIVATE,
    SAMPLE_GENERIC_SECRET,
    SAMPLE_AES,
    SAMPLE_DES3,
};
const char* sampleName(SampleKind kind);
Template sampleObject(SampleKind kind);
// n bytes, the first one `first`, the others a fixed pattern.
std::string sampleBytes(size_t n, unsigned char first);

class P11Test : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // softtoken-ctl with the test's store; returns the exit code (output kept
    // and shown when the command fails).
    int ctl(const std::string& args);
    // The same, failing the test when the tool does not exit with 0.
    void ctlOk(const std::string& args);

    // A blocking C_WaitForSlotEvent that must return within deadlineMs.
    bool waitForEvent(int deadlineMs, SlotEvent* result);
    // The end of a wait started with startEventWait, within deadlineMs; if it
    // does not come, the test fails and C_Finalize ends the wait.
    bool awaitEvent(EventWaiter* waiter, int deadlineMs, SlotEvent* result);

    CK_RV initialize();  // C_Initialize with CKF_OS_LOCKING_OK
    CK_RV finalize();
    void restart();      // C_Finalize then C_Initialize, both must succeed
    // Unload and load the module again (a new "process" view of the store).
    void reload();

    CK_SESSION_HANDLE openSession(bool readWrite, CK_SLOT_ID slot);
    CK_SESSION_HANDLE openSession(bool readWrite) { return openSession(readWrite, slot_); }
    CK_RV login(CK_SESSION_HANDLE session, CK_USER_TYPE user, const char* pin);
    // A logged-in R/W user session, kUserPin set first (private keys are
    // private by default).
    CK_SESSION_HANDLE userSession();
    CK_TOKEN_INFO tokenInfo(CK_SLOT_ID slot);
    CK_TOKEN_INFO tokenInfo() { return tokenInfo(slot_); }
    CK_FLAGS tokenFlags() { return tokenInfo().flags; }
    CK_STATE sessionState(CK_SESSION_HANDLE session);
    // Sets the user PIN through an SO session (C_InitPIN) and closes it.
    void setUserPin(const char* pin);
    // Ours: sets the user PIN policy through an SO session and closes it.
    void setPinPolicy(CK_ULONG complexity, CK_ULONG maxFailed, CK_ULONG minLen, CK_ULONG maxLen);

    // Objects.
    CK_RV createData(CK_SESSION_HANDLE session, const std::string& label, bool token, bool priv,
                     const std::string& value, CK_OBJECT_HANDLE* object);
    CK_OBJECT_HANDLE createDataOk(CK_SESSION_HANDLE session, const std::string& label, bool token,
                                  bool priv, const std::string& value);
    CK_RV create(CK_SESSION_HANDLE session, Template& tmpl, CK_OBJECT_HANDLE* object);
    std::vector<CK_OBJECT_HANDLE> find(CK_SESSION_HANDLE session, CK_ATTRIBUTE* tmpl,
                                       CK_ULONG count);
    std::vector<CK_OBJECT_HANDLE> findByLabel(CK_SESSION_HANDLE session, const std::string& label);
    std::vector<CK_OBJECT_HANDLE> findAll(CK_SESSION_HANDLE session) { return find(session, nullptr, 0); }
    // One attribute's bytes; the return code of C_GetAttributeValue in *rv.
    std::string attribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                          CK_ATTRIBUTE_TYPE type, CK_RV* rv);
    CK_ULONG ulongAttribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                            CK_ATTRIBUTE_TYPE type);
    bool boolAttribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type);

    void* library() const { return library_; }

    CK_FUNCTION_LIST* p11_ = nullptr;
    CK_SLOT_ID slot_ = 0;         // the slot of the test's token
    CK_SLOT_ID emptySlot_ = 1;    // ours: the second slot, without a token
    CK_SLOT_ID invalidSlot_ = 0;  // an id no slot has
    std::string dir_;             // the test's temporary folder
    std::string store_;           // ours: QUENVAR_SOFTTOKEN_DIR

  private:
    bool load();
    void unload();
    bool initialized_ = false;
    void* library_ = nullptr;
};

// A PIN locked out for the user or the SO is still answered with
// CKR_PIN_LOCKED for the right PIN; these flags show the counter state.
const CK_FLAGS kUserPinFlags = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
const CK_FLAGS kSoPinFlags = CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED;

#endif
