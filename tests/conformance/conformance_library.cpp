// The library as a whole: initialisation, the function list, the return-code
// matrix of every supported function against the preconditions it checks, and
// the functions our token does not offer.
#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <set>

#include "conformance.h"
#include "platform.h"

namespace {

// Checks a fixed-width, unterminated info field byte by byte. Any byte below 0x20 fails, which
// catches a NUL left by a C-string copy or a field never written, while spaces and bytes from 0x80
// up pass. Example: "abc" followed by 29 spaces passes, but "abc" followed by zeros fails at index
// 3.
bool blankPadded(const CK_UTF8CHAR* bytes, size_t width) {
    for (size_t i = 0; i < width; ++i)
        if (bytes[i] < 0x20) return false;  // NUL-terminated or control bytes
    return true;
}

// Entry i of the function list (0 = C_Initialize), read bytewise because the
// Windows layout packs the pointers right after the 2-byte version.
void* listEntry(CK_FUNCTION_LIST* p11, size_t i) {
    // memcpy reads the pointer without assuming it is aligned. Example: on a 64-bit build, entry
    // 68 starts 544 bytes past C_Initialize.
    void* entry = nullptr;
    std::memcpy(&entry,
                (const char*)p11 + offsetof(CK_FUNCTION_LIST, C_Initialize) + i * sizeof(void*),
                sizeof(entry));
    return entry;
}

// Turns each function in the list macros into its name as a string literal, so each array keeps
// list order and index i names entry i.
#define QTM_NAME(name, params, args) #name,
const char* const kStandardNames[] = {CK_STANDARD_FUNCTIONS(QTM_NAME)};
const char* const kAllNames[] = {CK_ALL_FUNCTIONS(QTM_NAME)};
#undef QTM_NAME
const size_t kStandardCount = sizeof(kStandardNames) / sizeof(kStandardNames[0]);
const size_t kAllCount = sizeof(kAllNames) / sizeof(kAllNames[0]);

// Locking callbacks an application may hand to C_Initialize; the counter
// shows whether a module took them up.
std::atomic<int> g_mutexesCreated{0};
// Counts every mutex a module asks for. Each one is allocated on the heap here and is released
// only through destroyMutex.
CK_RV CK_CALL_SPEC createMutex(CK_VOID_PTR_PTR mutex) {
    g_mutexesCreated++;
    *mutex = new std::mutex;
    return CKR_OK;
}
CK_RV CK_CALL_SPEC destroyMutex(CK_VOID_PTR mutex) {
    delete (std::mutex*)mutex;
    return CKR_OK;
}
CK_RV CK_CALL_SPEC lockMutex(CK_VOID_PTR mutex) {
    ((std::mutex*)mutex)->lock();
    return CKR_OK;
}
CK_RV CK_CALL_SPEC unlockMutex(CK_VOID_PTR mutex) {
    ((std::mutex*)mutex)->unlock();
    return CKR_OK;
}

}  // namespace

// ---------------------------------------------------------------------------

using Library = P11Test;

TEST_F(Library, InfoIsBlankPaddedVersion2) {
    CK_INFO info;
    // Zeroing first means a field the module never writes holds NULs, which blankPadded rejects.
    std::memset(&info, 0, sizeof(info));
    ASSERT_RV(CKR_OK, p11_->C_GetInfo(&info));
    // Only the major version is pinned, so any minor version passes.
    EXPECT_EQ(2, info.cryptokiVersion.major);
    EXPECT_TRUE(blankPadded(info.manufacturerID, 32)) << field(info.manufacturerID, 32);
    EXPECT_TRUE(blankPadded(info.libraryDescription, 32)) << field(info.libraryDescription, 32);
    EXPECT_EQ(0u, info.flags);
    // A null output pointer must be refused rather than written through.
    EXPECT_RV(CKR_ARGUMENTS_BAD, p11_->C_GetInfo(nullptr));
}

TEST_F(Library, FunctionListIsCompleteAndExported) {
    EXPECT_EQ(2, p11_->version.major);
    CK_FUNCTION_LIST* again = nullptr;
    ASSERT_RV(CKR_OK, p11_->C_GetFunctionList(&again));
    // C_GetFunctionList must hand back the same list pointer the fixture already holds.
    EXPECT_EQ(p11_, again);
    EXPECT_RV(CKR_ARGUMENTS_BAD, p11_->C_GetFunctionList(nullptr));

    // SoftHSM2's list ends after C_WaitForSlotEvent; ours goes on with the two
    // policy functions as entries 69 and 70. Every entry is also exported
    // under its own name (an exported function may be a thin wrapper).
    size_t count = isOurs() ? kAllCount : kStandardCount;
    // Each index is checked twice: listEntry reads the raw pointer at that position, and
    // librarySymbol looks the name up among the library's exports.
    for (size_t i = 0; i < count; ++i) {
        EXPECT_NE(nullptr, listEntry(p11_, i)) << kAllNames[i];
        EXPECT_NE(nullptr, librarySymbol(library(), kAllNames[i])) << kAllNames[i] << " not exported";
    }
    if (isOurs()) {
        // Indices are zero-based, so 68 and 69 are the 69th and 70th entries counted in the
        // comment above. Comparing them with the named members checks that the struct layout and
        // the bytewise read agree.
        EXPECT_EQ((void*)p11_->C_SetPinPolicy, listEntry(p11_, 68));
        EXPECT_EQ((void*)p11_->C_GetPinPolicy, listEntry(p11_, 69));
        // The exported policy function answers like the list's.
        CK_C_GetPinPolicy exported = (CK_C_GetPinPolicy)librarySymbol(library(), "C_GetPinPolicy");
        ASSERT_NE(nullptr, exported);
        // The outputs start at zero, so an output the function never writes reads as 0.
        CK_ULONG c = 0, f = 0, mn = 0, mx = 0;
        EXPECT_RV(CKR_OK, exported(slot_, CKU_USER, &c, &f, &mn, &mx));
        // Only the second output is pinned, to 10.
        EXPECT_EQ(10u, f);
    }
    CK_C_GetSlotList exportedList = (CK_C_GetSlotList)librarySymbol(library(), "C_GetSlotList");
    ASSERT_NE(nullptr, exportedList);
    CK_ULONG viaExport = 0, viaList = 0;
    // A null list pointer asks only for the count, and both entry paths must report the same
    // number of slots.
    EXPECT_RV(CKR_OK, exportedList(CK_FALSE, nullptr, &viaExport));
    EXPECT_RV(CKR_OK, p11_->C_GetSlotList(CK_FALSE, nullptr, &viaList));
    EXPECT_EQ(viaList, viaExport);
}

TEST_F(Library, InitializeAndFinalizeArguments) {
    // The fixture starts with the library initialised, so a second initialisation must be refused.
    EXPECT_RV(CKR_CRYPTOKI_ALREADY_INITIALIZED, initialize());
    int reserved = 0;
    // C_Finalize accepts only a null reserved pointer.
    EXPECT_RV(CKR_ARGUMENTS_BAD, p11_->C_Finalize(&reserved));
    ASSERT_RV(CKR_OK, finalize());
    // A second finalize has nothing to close and must report that the library is not initialised.
    EXPECT_RV(CKR_CRYPTOKI_NOT_INITIALIZED, finalize());

    // A raw C_Initialize and C_Finalize pair with null arguments covers the plain path without the
    // fixture helpers.
    ASSERT_RV(CKR_OK, p11_->C_Initialize(nullptr));
    ASSERT_RV(CKR_OK, p11_->C_Finalize(nullptr));

    CK_C_INITIALIZE_ARGS args = {};
    args.pReserved = &reserved;
    // A non-null pReserved is refused even when every other field is empty.
    EXPECT_RV(CKR_ARGUMENTS_BAD, p11_->C_Initialize(&args));
    // Some callbacks but not all of them.
    CK_C_INITIALIZE_ARGS partial = {};
    partial.CreateMutex = createMutex;
    partial.flags = CKF_OS_LOCKING_OK;
    // Only CreateMutex is given. The callbacks must come all together or not at all, and
    // CKF_OS_LOCKING_OK does not excuse a partial set.
    EXPECT_RV(CKR_ARGUMENTS_BAD, p11_->C_Initialize(&partial));

    // All four callbacks without CKF_OS_LOCKING_OK: the application insists
    // on its own locks, so a module either uses them or answers CKR_CANT_LOCK.
    CK_C_INITIALIZE_ARGS callbacks = {createMutex, destroyMutex, lockMutex, unlockMutex, 0, nullptr};
    // Reset so that only mutexes created by this initialisation are counted.
    g_mutexesCreated = 0;
    CK_RV rv = p11_->C_Initialize(&callbacks);
    if (rv == CKR_OK) {
        // Opening and closing a session gives a module that creates its mutexes late a chance to
        // call createMutex before the counter is read.
        CK_SESSION_HANDLE session = openSession(false);
        EXPECT_RV(CKR_OK, p11_->C_CloseSession(session));
        EXPECT_GT(g_mutexesCreated.load(), 0) << "started without using the callbacks";
        ASSERT_RV(CKR_OK, p11_->C_Finalize(nullptr));
    } else {
        EXPECT_RV(CKR_CANT_LOCK, rv);
        // A refused start must not have created any mutexes.
        EXPECT_EQ(0, g_mutexesCreated.load());
    }
    // For our module the refusing branch above is the required one.
    if (isOurs()) EXPECT_RV(CKR_CANT_LOCK, rv);
    // The same callbacks with CKF_OS_LOCKING_OK: the module's own locks serve.
    callbacks.flags = CKF_OS_LOCKING_OK;
    // With CKF_OS_LOCKING_OK every module must accept, whatever it does with the callbacks.
    ASSERT_RV(CKR_OK, p11_->C_Initialize(&callbacks));
    ASSERT_RV(CKR_OK, p11_->C_Finalize(nullptr));
    // Leaves the library initialised, as the test found it.
    ASSERT_RV(CKR_OK, initialize());
}

TEST_F(Library, FinalizeClosesEverySession) {
    CK_SESSION_HANDLE session = openSession(true);
    // A handle opened before restart() must be unknown to the restarted library.
    restart();
    CK_SESSION_INFO info;
    EXPECT_RV(CKR_SESSION_HANDLE_INVALID, p11_->C_GetSessionInfo(session, &info));
}

// ---------------------------------------------------------------------------
// Return-code matrix: each supported function against each precondition it
// must check before doing anything.

namespace {

// The order must match kPreconditionNames, which the test-name lambda indexes by this value.
enum Precondition { NOT_INITIALIZED, CLOSED_SESSION, BAD_SLOT, EMPTY_SLOT };
const char* const kPreconditionNames[] = {"NotInitialized", "ClosedSession", "BadSlot", "EmptySlot"};

// Everything a call wrapper needs. The test fills it in for each precondition, and session stays
// CK_INVALID_HANDLE in the slot cases.
struct CallArgs {
    CK_FUNCTION_LIST* p11;
    CK_SLOT_ID slot;
    CK_SESSION_HANDLE session;
};

// One matrix row: the precondition, the function name without its C_ prefix, the wrapper, the
// expected code, and whether only our module runs it.
struct MatrixCase {
    Precondition pre;
    const char* function;
    CK_RV (*call)(const CallArgs&);
    CK_RV expected;
    bool oursOnly;  // SoftHSM2 has no such function or state
};
void PrintTo(const MatrixCase& c, std::ostream* os) { *os << c.function; }

// Passed with length 6, the characters before the terminating NUL. kSo is passed with length 7,
// and C_InitToken reads a fixed 32 bytes from kLabel32, which is padded with spaces.
CK_BYTE kPin[] = "135790";
CK_BYTE kSo[] = "saffron";
CK_BYTE kLabel32[] = "Matrix label                    ";

// Each wrapper makes one call whose other arguments are well formed, so the precondition is the
// only thing wrong. Output buffers are locals that are never read.
CK_RV callGetInfo(const CallArgs& a) {
    CK_INFO info;
    return a.p11->C_GetInfo(&info);
}
CK_RV callGetSlotList(const CallArgs& a) {
    CK_ULONG n = 0;
    return a.p11->C_GetSlotList(CK_FALSE, nullptr, &n);
}
CK_RV callGetSlotInfo(const CallArgs& a) {
    CK_SLOT_INFO info;
    return a.p11->C_GetSlotInfo(a.slot, &info);
}
CK_RV callGetTokenInfo(const CallArgs& a) {
    CK_TOKEN_INFO info;
    return a.p11->C_GetTokenInfo(a.slot, &info);
}
CK_RV callGetMechanismList(const CallArgs& a) {
    CK_ULONG n = 0;
    return a.p11->C_GetMechanismList(a.slot, nullptr, &n);
}
CK_RV callInitToken(const CallArgs& a) { return a.p11->C_InitToken(a.slot, kSo, 7, kLabel32); }
CK_RV callInitPIN(const CallArgs& a) { return a.p11->C_InitPIN(a.session, kPin, 6); }
CK_RV callSetPIN(const CallArgs& a) { return a.p11->C_SetPIN(a.session, kPin, 6, kPin, 6); }
CK_RV callOpenSession(const CallArgs& a) {
    CK_SESSION_HANDLE session;
    return a.p11->C_OpenSession(a.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
}
CK_RV callCloseSession(const CallArgs& a) { return a.p11->C_CloseSession(a.session); }
CK_RV callCloseAllSessions(const CallArgs& a) { return a.p11->C_CloseAllSessions(a.slot); }
CK_RV callGetSessionInfo(const CallArgs& a) {
    CK_SESSION_INFO info;
    return a.p11->C_GetSessionInfo(a.session, &info);
}
CK_RV callLogin(const CallArgs& a) { return a.p11->C_Login(a.session, CKU_USER, kPin, 6); }
CK_RV callLogout(const CallArgs& a) { return a.p11->C_Logout(a.session); }
CK_RV callCreateObject(const CallArgs& a) {
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof(cls)}};
    CK_OBJECT_HANDLE object;
    return a.p11->C_CreateObject(a.session, tmpl, 1, &object);
}
// Handle 1 is arbitrary: every row expects the precondition to be caught before the object handle
// is looked up.
CK_RV callDestroyObject(const CallArgs& a) { return a.p11->C_DestroyObject(a.session, 1); }
CK_RV callGetAttributeValue(const CallArgs& a) {
    CK_ATTRIBUTE entry = {CKA_LABEL, nullptr, 0};
    return a.p11->C_GetAttributeValue(a.session, 1, &entry, 1);
}
// A null template of length 0 would match every object.
CK_RV callFindObjectsInit(const CallArgs& a) { return a.p11->C_FindObjectsInit(a.session, nullptr, 0); }
CK_RV callFindObjects(const CallArgs& a) {
    CK_OBJECT_HANDLE found[2];
    CK_ULONG n = 0;
    return a.p11->C_FindObjects(a.session, found, 2, &n);
}
CK_RV callFindObjectsFinal(const CallArgs& a) { return a.p11->C_FindObjectsFinal(a.session); }
CK_RV callWaitForSlotEvent(const CallArgs& a) {
    CK_SLOT_ID slot;
    // CKF_DONT_BLOCK keeps the call from waiting for a slot event.
    return a.p11->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr);
}
CK_RV callFinalize(const CallArgs& a) { return a.p11->C_Finalize(nullptr); }
CK_RV callGetPinPolicy(const CallArgs& a) {
    CK_ULONG c, f, mn, mx;
    return a.p11->C_GetPinPolicy(a.slot, CKU_USER, &c, &f, &mn, &mx);
}
CK_RV callSetPinPolicy(const CallArgs& a) {
    return a.p11->C_SetPinPolicy(a.slot, a.session, 1, 10, 4, 16);
}

// call##fn turns Login into callLogin and #fn gives "Login", so every function listed needs a
// wrapper of exactly that name.
#define QTM_CASE(pre, fn, expected, ours) {pre, #fn, call##fn, expected, ours}
// Rows are grouped by precondition, and each group lists only functions that take the argument
// being spoiled. For example, every CLOSED_SESSION row takes a session handle.
const MatrixCase kMatrix[] = {
    // Before C_Initialize (and after C_Finalize) every supported function.
    QTM_CASE(NOT_INITIALIZED, GetInfo, CKR_CRYPTOKI_NOT_INITIALIZED, false),
    QTM_CASE(NOT_INITIALIZED, GetSlotList, CKR_CRYPTOKI_NOT_INITIALIZED, false),
    QTM_CASE(NOT_INITIALIZED, GetSlotInfo, CKR_CRYPTOKI_NOT_INITIALIZED, false),
    QTM_CASE(NOT_INITIALIZED, GetTokenInfo, CKR_CRYPTOKI_NOT_INITIALIZED, false),
    QTM_CASE(NOT_INITIALIZED, GetMechanismList, CKR_CRYPTOKI_NOT_INITIALIZED, false),
    QTM_CASE(NOT_INITIALIZED, InitToken, CKR_CRYPTOKI_NOT_INITIALIZED, false),
    QTM_CASE(NOT_INITIALIZED, InitPIN, CKR_CRYPTOKI_NOT_INITIALIZED, false),
    QTM_CASE(NOT_INITIALIZED, SetPIN, CKR_CRYPTOKI_NOT_INITIALIZED, false),
    QTM_CASE(NOT_INITIALIZED, OpenSession, CKR_CRYPTOKI_NOT_INITIALIZED, false),
    QTM_CASE(NOT_INITIALIZED, CloseSession, CKR_CRYPTOKI_NOT_INITIALIZED, false),
    QTM_CASE(NOT_INITIALIZED, CloseAllSessions, CKR_CRYPTOKI_NOT_INITIALIZED, false),
    QTM_CASE(NOT_INITIALIZED, GetSessionInfo, CKR_CRYPTOKI_NOT_INITIALIZED, false),
    QTM_CASE(NOT_INITIALIZED, Login, CKR_CRYPTOKI_NOT_INITIALIZED, false),
    QTM_CASE(NOT_INITIALIZED, Logout, CKR_CRYPTOKI_NOT_INITIALIZED, false),
    QTM_CASE(NOT_INITIALIZED, CreateObject, CKR_CRYPTOKI_NOT_INITIALIZED, false),
    QTM_CASE(NOT_INITIALIZED, DestroyObject, CKR_CRYPTOKI_NOT_INITIALIZED, false),
    QTM_CASE(NOT_INITIALIZED, GetAttributeValue, CKR_CRYPTOKI_NOT_INITIALIZED, false),
    QTM_CASE(NOT_INITIALIZED, FindObjectsInit, CKR_CRYPTOKI_NOT_INITIALIZED, false),
    QTM_CASE(NOT_INITIALIZED, FindObjects, CKR_CRYPTOKI_NOT_INITIALIZED, false),
    QTM_CASE(NOT_INITIALIZED, FindObjectsFinal, CKR_CRYPTOKI_NOT_INITIALIZED, false),
    QTM_CASE(NOT_INITIALIZED, Finalize, CKR_CRYPTOKI_NOT_INITIALIZED, false),
    QTM_CASE(NOT_INITIALIZED, WaitForSlotEvent, CKR_CRYPTOKI_NOT_INITIALIZED, true),
    QTM_CASE(NOT_INITIALIZED, GetPinPolicy, CKR_CRYPTOKI_NOT_INITIALIZED, true),
    QTM_CASE(NOT_INITIALIZED, SetPinPolicy, CKR_CRYPTOKI_NOT_INITIALIZED, true),
    // A session handle that was closed.
    QTM_CASE(CLOSED_SESSION, InitPIN, CKR_SESSION_HANDLE_INVALID, false),
    QTM_CASE(CLOSED_SESSION, SetPIN, CKR_SESSION_HANDLE_INVALID, false),
    QTM_CASE(CLOSED_SESSION, CloseSession, CKR_SESSION_HANDLE_INVALID, false),
    QTM_CASE(CLOSED_SESSION, GetSessionInfo, CKR_SESSION_HANDLE_INVALID, false),
    QTM_CASE(CLOSED_SESSION, Login, CKR_SESSION_HANDLE_INVALID, false),
    QTM_CASE(CLOSED_SESSION, Logout, CKR_SESSION_HANDLE_INVALID, false),
    QTM_CASE(CLOSED_SESSION, CreateObject, CKR_SESSION_HANDLE_INVALID, false),
    QTM_CASE(CLOSED_SESSION, DestroyObject, CKR_SESSION_HANDLE_INVALID, false),
    QTM_CASE(CLOSED_SESSION, GetAttributeValue, CKR_SESSION_HANDLE_INVALID, false),
    QTM_CASE(CLOSED_SESSION, FindObjectsInit, CKR_SESSION_HANDLE_INVALID, false),
    QTM_CASE(CLOSED_SESSION, FindObjects, CKR_SESSION_HANDLE_INVALID, false),
    QTM_CASE(CLOSED_SESSION, FindObjectsFinal, CKR_SESSION_HANDLE_INVALID, false),
    QTM_CASE(CLOSED_SESSION, SetPinPolicy, CKR_SESSION_HANDLE_INVALID, true),
    // A slot id that no slot has.
    QTM_CASE(BAD_SLOT, GetSlotInfo, CKR_SLOT_ID_INVALID, false),
    QTM_CASE(BAD_SLOT, GetTokenInfo, CKR_SLOT_ID_INVALID, false),
    QTM_CASE(BAD_SLOT, GetMechanismList, CKR_SLOT_ID_INVALID, false),
    QTM_CASE(BAD_SLOT, InitToken, CKR_SLOT_ID_INVALID, false),
    QTM_CASE(BAD_SLOT, OpenSession, CKR_SLOT_ID_INVALID, false),
    QTM_CASE(BAD_SLOT, CloseAllSessions, CKR_SLOT_ID_INVALID, false),
    QTM_CASE(BAD_SLOT, GetPinPolicy, CKR_SLOT_ID_INVALID, true),
    // A slot without a token (SoftHSM2 always has a token in every slot).
    QTM_CASE(EMPTY_SLOT, GetTokenInfo, CKR_TOKEN_NOT_PRESENT, true),
    QTM_CASE(EMPTY_SLOT, GetMechanismList, CKR_TOKEN_NOT_PRESENT, true),
    QTM_CASE(EMPTY_SLOT, InitToken, CKR_TOKEN_NOT_PRESENT, true),
    QTM_CASE(EMPTY_SLOT, OpenSession, CKR_TOKEN_NOT_PRESENT, true),
    QTM_CASE(EMPTY_SLOT, GetPinPolicy, CKR_TOKEN_NOT_PRESENT, true),
};
#undef QTM_CASE

}  // namespace

class ReturnCodes : public P11Test, public ::testing::WithParamInterface<MatrixCase> {};

TEST_P(ReturnCodes, PreconditionGivesCode) {
    const MatrixCase& c = GetParam();
    if (c.oursOnly) OURS_ONLY("SoftHSM2 has no such function or state");
    // The session starts invalid and only the two session cases replace it.
    CallArgs args = {p11_, slot_, CK_INVALID_HANDLE};
    switch (c.pre) {
    case NOT_INITIALIZED:
        // A session opened before finalize gives session-taking calls a handle that was once
        // valid, and they must still report the library as not initialised.
        args.session = openSession(true);
        ASSERT_RV(CKR_OK, finalize());
        break;
    case CLOSED_SESSION:
        args.session = openSession(true);
        ASSERT_RV(CKR_OK, p11_->C_CloseSession(args.session));
        // This second session stays open while the first is closed.
        openSession(true);  // another session stays open: the closed one must not be confused with it
        break;
    case BAD_SLOT:
        args.slot = invalidSlot_;
        break;
    case EMPTY_SLOT:
        args.slot = emptySlot_;
        break;
    }
    // The failure message names the function with its C_ prefix.
    EXPECT_RV(c.expected, c.call(args)) << "C_" << c.function;
}

INSTANTIATE_TEST_SUITE_P(Matrix, ReturnCodes, ::testing::ValuesIn(kMatrix),
                         [](const ::testing::TestParamInfo<MatrixCase>& info) {
                             // Names such as NotInitialized_GetInfo or EmptySlot_OpenSession keep
                             // each row unique, since one function appears under several
                             // preconditions.
                             return std::string(kPreconditionNames[info.param.pre]) + "_" +
                                    info.param.function;
                         });

// ---------------------------------------------------------------------------
// Everything our token does not offer answers CKR_FUNCTION_NOT_SUPPORTED: a
// table over the whole function list minus what it implements.

namespace {

// Each name here is left out of the NotSupported suite. It must match the string kListCalls holds
// exactly, or that function gets tested as unsupported.
const char* const kImplemented[] = {
    "C_Initialize", "C_Finalize", "C_GetInfo", "C_GetFunctionList", "C_GetSlotList",
    "C_GetSlotInfo", "C_GetTokenInfo", "C_GetMechanismList", "C_InitToken", "C_InitPIN",
    "C_SetPIN", "C_OpenSession", "C_CloseSession", "C_CloseAllSessions", "C_GetSessionInfo",
    "C_Login", "C_Logout", "C_CreateObject", "C_DestroyObject", "C_GetAttributeValue",
    "C_FindObjectsInit", "C_FindObjects", "C_FindObjectsFinal", "C_WaitForSlotEvent",
    "C_SetPinPolicy", "C_GetPinPolicy", "C_GetMechanismInfo", "C_SignInit", "C_Sign", "C_SignUpdate",
    "C_SignFinal", "C_VerifyInit", "C_Verify", "C_VerifyUpdate", "C_VerifyFinal", "C_EncryptInit", "C_Encrypt",
    "C_DecryptInit", "C_Decrypt", "C_DigestInit", "C_Digest", "C_DigestUpdate", "C_DigestFinal",
    "C_GenerateKeyPair", "C_GenerateRandom", "C_SetAttributeValue", "C_CopyObject", "C_DeriveKey",
};

// Calls fn with `first` as its first argument and every other argument zero
// or NULL: enough for a function that answers without looking at them.
template <typename First, typename... Rest>
CK_RV callWithFirst(CK_RV(CK_CALL_SPEC* fn)(First, Rest...), CK_ULONG first) {
    // Rest()... value-initialises each remaining parameter, giving 0 for integers and handles and
    // nullptr for pointers. first is cast to whatever type the first parameter has.
    return fn((First)first, Rest()...);
}

// Pairs a list member's name with a call of one uniform shape, so functions of different
// signatures fit in one table.
struct ListCall {
    const char* name;
    CK_RV (*call)(CK_FUNCTION_LIST*, CK_ULONG);
};
void PrintTo(const ListCall& c, std::ostream* os) { *os << c.name; }

#define QTM_CALL(name, params, args) \
    {#name, [](CK_FUNCTION_LIST* p, CK_ULONG first) { return callWithFirst(p->name, first); }},
const ListCall kListCalls[] = {CK_ALL_FUNCTIONS(QTM_CALL)};
#undef QTM_CALL

// Filters the full list against kImplemented through a set lookup. It runs once, when gtest builds
// the parameter list for the suite.
std::vector<ListCall> unimplementedCalls() {
    std::set<std::string> implemented(std::begin(kImplemented), std::end(kImplemented));
    std::vector<ListCall> calls;
    for (const ListCall& call : kListCalls)
        if (!implemented.count(call.name)) calls.push_back(call);
    return calls;
}

}  // namespace

class NotSupported : public P11Test, public ::testing::WithParamInterface<ListCall> {};

TEST_P(NotSupported, AnswersFunctionNotSupported) {
    OURS_ONLY("SoftHSM2 implements the cryptographic functions");
    CK_SESSION_HANDLE session = openSession(true);
    bool takesSlot = std::string(GetParam().name) == "C_GetMechanismInfo";
    // The open session's handle goes in as each function's first argument, and every other
    // argument is zero or null.
    EXPECT_RV(CKR_FUNCTION_NOT_SUPPORTED, GetParam().call(p11_, takesSlot ? slot_ : session))
        << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(FunctionList, NotSupported, ::testing::ValuesIn(unimplementedCalls()),
                         [](const ::testing::TestParamInfo<ListCall>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(Library, MechanismListArguments) {
    // A null count pointer must be refused.
    EXPECT_RV(CKR_ARGUMENTS_BAD, p11_->C_GetMechanismList(slot_, nullptr, nullptr));
    CK_ULONG count = 0;
    ASSERT_RV(CKR_OK, p11_->C_GetMechanismList(slot_, nullptr, &count));
    // With no mechanisms there is no buffer size too small to test.
    if (count == 0) return;
    CK_MECHANISM_TYPE one;
    CK_ULONG small = 1;
    // A one-entry buffer is too small only when there are at least two mechanisms. The module must
    // then write the full count back into small.
    if (count > 1) {
        EXPECT_RV(CKR_BUFFER_TOO_SMALL, p11_->C_GetMechanismList(slot_, &one, &small));
        EXPECT_EQ(count, small);
    }
}
