// The bridge in front of the probe module (probe_module.cpp): handles far
// above 4 GiB, parameters and templates as the module receives them, wide
// answers, notifications, and input that must neither crash nor throw.
// Windows only: natively there is no bridge to probe.
#ifdef _WIN32
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "probe.h"
#include "probe_module.h"

namespace {

typedef unsigned long long u64;

class Probe : public testing::Test {
protected:
    // A count of 1 asks for just one slot, and a read-write session is opened on it. Every Probe
    // test starts from this state.
    void SetUp() override {
        PROBE_KIND("probe");
        CK_C_INITIALIZE_ARGS args = {};
        args.flags = CKF_OS_LOCKING_OK;
        ASSERT_EQ(CKR_OK, g_p11->C_Initialize(&args));
        CK_ULONG count = 1;
        ASSERT_EQ(CKR_OK, g_p11->C_GetSlotList(CK_TRUE, &slot_, &count));
        ASSERT_EQ(CKR_OK, g_p11->C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s_));
    }
    void TearDown() override {
        if (g_kind == "probe") g_p11->C_Finalize(nullptr);
    }
    // The module's record of what it last received (C_Encrypt: a mechanism, C_Digest: a template).
    std::vector<unsigned char> record(bool mechanism) {
        // The first call, with no buffer, only learns the record's length; the second fetches it.
        // "x" is throwaway input, since the module answers with its record of what it last
        // received.
        CK_ULONG length = 0;
        auto call = mechanism ? g_p11->C_Encrypt : g_p11->C_Digest;
        EXPECT_EQ(CKR_OK, call(s_, (CK_BYTE *)"x", 1, nullptr, &length));
        std::vector<unsigned char> out(length);
        EXPECT_EQ(CKR_OK, call(s_, (CK_BYTE *)"x", 1, out.data(), &length));
        out.resize(length);
        return out;
    }
    // Reads the index-th 8-byte word in host order. Past the end it returns 0 instead of reading
    // out of range, so a short record fails the comparisons. For example, a 72-byte record has
    // words 0 to 8, and word 9 gives 0.
    static u64 word(const std::vector<unsigned char> &r, size_t index) {
        u64 v = 0;
        if ((index + 1) * 8 <= r.size()) memcpy(&v, r.data() + index * 8, 8);
        return v;
    }
    std::vector<CK_OBJECT_HANDLE> listAll(CK_ULONG batch) {
        std::vector<CK_OBJECT_HANDLE> all;
        // An empty template matches every object.
        EXPECT_EQ(CKR_OK, g_p11->C_FindObjectsInit(s_, nullptr, 0));
        // There is room for 1100 handles, more than the module's PROBE_OBJECTS of 1000.
        std::vector<CK_OBJECT_HANDLE> room(1100);
        for (;;) {
            CK_ULONG n = 0;
            EXPECT_EQ(CKR_OK, g_p11->C_FindObjects(s_, room.data(), batch, &n));
            // The loop stops at the first empty batch. A count above the room also stops it rather
            // than copying past the vector.
            if (n == 0 || n > room.size()) break;
            all.insert(all.end(), room.begin(), room.begin() + n);
        }
        EXPECT_EQ(CKR_OK, g_p11->C_FindObjectsFinal(s_));
        return all;
    }
    CK_SLOT_ID slot_ = 0;
    CK_SESSION_HANDLE s_ = 0;
};

TEST(ProbeLibrary, ExportsWorkWhateverCameFirst) {
    PROBE_KIND("probe");
    ASSERT_TRUE(g_exportsFirst.done);
    // A slot list before C_Initialize is refused. Initialize, list and finalize then succeed, and
    // the call after C_Finalize is refused again.
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, g_exportsFirst.slotListBeforeInit);
    EXPECT_EQ(CKR_OK, g_exportsFirst.initialize);
    EXPECT_EQ(CKR_OK, g_exportsFirst.slotList);
    EXPECT_EQ(CKR_OK, g_exportsFirst.finalize);
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, g_exportsFirst.afterFinalize);
    // Every entry of the list answers "not initialised" before C_Initialize.
    CK_INFO info;
    CK_SESSION_INFO sinfo;
    CK_ULONG count = 0;
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, g_p11->C_GetInfo(&info));
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, g_p11->C_GetSessionInfo(1, &sinfo));
    // With a null output buffer and a maximum of 0xFFFFFFFF, the "not initialised" answer is
    // expected before either is used.
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, g_p11->C_FindObjects(1, nullptr, 0xFFFFFFFFu, &count));
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, g_p11->C_Finalize(nullptr));
}

// Counts every lock callback the module might call; the next test expects it to stay 0 throughout.
static std::atomic<int> g_lockCalls(0);
// Hands out a non-null mutex value, so a library that used it would go on to call the other
// callbacks.
static CK_RV CK_CALL_SPEC countCreate(CK_VOID_PTR_PTR m) { ++g_lockCalls; *m = (void *)1; return CKR_OK; }
static CK_RV CK_CALL_SPEC countOther(CK_VOID_PTR) { ++g_lockCalls; return CKR_OK; }

TEST(ProbeLibrary, ARefusedInitializeChangesNothingAndNoWindowsLockReachesTheModule) {
    PROBE_KIND("probe");
    // The fields are in CK_C_INITIALIZE_ARGS order: create, destroy, lock and unlock mutex, then
    // the flags and the reserved pointer.
    CK_C_INITIALIZE_ARGS callbacks = {countCreate, countOther, countOther, countOther, CKF_OS_LOCKING_OK, nullptr};
    // The probe refuses any lock callbacks: this succeeds only if none were handed on.
    ASSERT_EQ(CKR_OK, g_p11->C_Initialize(&callbacks));
    CK_SESSION_HANDLE s;
    // Slot 0 is the id the caller sees. The module's own PROBE_SLOT_ID is too wide for a Windows
    // caller's 32-bit CK_ULONG to hold.
    ASSERT_EQ(CKR_OK, g_p11->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &s));
    // A second C_Initialize with other arguments is refused, and nothing changes.
    CK_C_INITIALIZE_ARGS other = {};
    EXPECT_EQ(CKR_CRYPTOKI_ALREADY_INITIALIZED, g_p11->C_Initialize(&other));
    EXPECT_EQ(CKR_CRYPTOKI_ALREADY_INITIALIZED, g_p11->C_Initialize(nullptr));
    CK_SESSION_INFO info;
    EXPECT_EQ(CKR_OK, g_p11->C_GetSessionInfo(s, &info));
    EXPECT_EQ(CKR_OK, g_p11->C_CloseSession(s));
    EXPECT_EQ(0, g_lockCalls.load());
    ASSERT_EQ(CKR_OK, g_p11->C_Finalize(nullptr));
    // A caller that insists on its own locks cannot be served; bad arguments are refused.
    callbacks.flags = 0;
    EXPECT_EQ(CKR_CANT_LOCK, g_p11->C_Initialize(&callbacks));
    // Only a create callback is given. PKCS#11 takes all four lock callbacks or none, so this is
    // CKR_ARGUMENTS_BAD.
    CK_C_INITIALIZE_ARGS partial = {countCreate, nullptr, nullptr, nullptr, CKF_OS_LOCKING_OK, nullptr};
    EXPECT_EQ(CKR_ARGUMENTS_BAD, g_p11->C_Initialize(&partial));
    CK_ULONG count = 0;
    // Neither refused call left the library initialised.
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, g_p11->C_GetSlotList(CK_FALSE, nullptr, &count));
    EXPECT_EQ(0, g_lockCalls.load());
}

// Four threads open 25 sessions each at the same time. The set then shows whether all 100 handles
// are distinct and none is zero.
TEST_F(Probe, SessionsOpenedOnManyThreadsGetDistinctHandlesThatWork) {
    std::vector<std::vector<CK_SESSION_HANDLE>> opened(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                CK_SESSION_HANDLE h = 0;
                if (g_p11->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &h) == CKR_OK) opened[t].push_back(h);
            }
        });
    for (auto &t : threads) t.join();
    std::set<CK_SESSION_HANDLE> all;
    for (auto &v : opened) {
        EXPECT_EQ(25u, v.size());
        all.insert(v.begin(), v.end());
    }
    EXPECT_EQ(100u, all.size());
    EXPECT_EQ(0u, all.count(0));
    for (CK_SESSION_HANDLE h : all) {
        CK_SESSION_INFO info;
        ASSERT_EQ(CKR_OK, g_p11->C_GetSessionInfo(h, &info));
        EXPECT_EQ(slot_, info.slotID);
        EXPECT_EQ(0xFFFFFFFFu, info.ulDeviceError);  // the module's is wider than 32 bits
    }
    CK_SESSION_HANDLE first = *all.begin();
    EXPECT_EQ(CKR_OK, g_p11->C_CloseSession(first));
    CK_SESSION_INFO info;
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, g_p11->C_GetSessionInfo(first, &info));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, g_p11->C_GetSessionInfo(0x7FFFFFF0u, &info));  // invented
    // C_CloseAllSessions also ends the fixture's s_ and the largest of the opened handles.
    EXPECT_EQ(CKR_OK, g_p11->C_CloseAllSessions(slot_));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, g_p11->C_GetSessionInfo(*all.rbegin(), &info));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, g_p11->C_GetSessionInfo(s_, &info));
}

TEST_F(Probe, ListingAgainGivesTheSameHandlesAndDestroyedOnesAreGone) {
    // A maximum of 0xFFFFFFFF sizes nothing: the listing comes in batches.
    std::vector<CK_OBJECT_HANDLE> first = listAll(0xFFFFFFFFu);
    ASSERT_EQ((size_t)PROBE_OBJECTS, first.size());
    std::set<CK_OBJECT_HANDLE> distinct(first.begin(), first.end());
    EXPECT_EQ(first.size(), distinct.size());
    // Batches of 7 take 143 calls for 1000 objects: 142 full batches and one of 6. Each round must
    // give the same handles in the same order.
    for (int round = 0; round < 5; ++round) ASSERT_EQ(first, listAll(7));
    char label[8];
    CK_ATTRIBUTE a = {CKA_LABEL, label, sizeof label};
    ASSERT_EQ(CKR_OK, g_p11->C_GetAttributeValue(s_, first[500], &a, 1));
    // The module's label "probe" is 5 bytes, within the 8-byte buffer.
    EXPECT_EQ(5u, a.ulValueLen);
    ASSERT_EQ(CKR_OK, g_p11->C_DestroyObject(s_, first[500]));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, g_p11->C_DestroyObject(s_, first[500]));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, g_p11->C_GetAttributeValue(s_, 0x6FFFFFFFu, &a, 1));  // invented
    // The handle of the 10th object reaches the module as its own wide one.
    CK_MECHANISM m = {CKM_AES_KEY_GEN, nullptr, 0};
    ASSERT_EQ(CKR_OK, g_p11->C_EncryptInit(s_, &m, first[10]));
    std::vector<unsigned char> r = record(true);
    // The record holds the mechanism in word 0, the parameter length (0 here) in word 1 and the
    // key in word 2. The module's handle for object i is PROBE_HANDLE_BASE + 2^32 + 8·i, so object
    // 10 is the base + 0x100000050.
    EXPECT_EQ(PROBE_HANDLE_BASE + 0x100000000ULL + 8 * 10, word(r, 2));
}

TEST_F(Probe, WideCountersBecomeWhatTheCallerCanHold) {
    CK_TOKEN_INFO info;
    ASSERT_EQ(CKR_OK, g_p11->C_GetTokenInfo(slot_, &info));
    EXPECT_EQ(0, memcmp(info.label, "Probe", 5));
    // An 8 GiB total (PROBE_TOTAL_PUBLIC_MEMORY) cannot fit 32 bits. It comes back as 0xFFFFFFFE,
    // one below 0xFFFFFFFF, which PKCS#11 reserves as CK_UNAVAILABLE_INFORMATION.
    EXPECT_EQ(0xFFFFFFFEu, info.ulTotalPublicMemory);
    EXPECT_EQ(0xFFFFFFFEu, info.ulFreePublicMemory);
    EXPECT_EQ(0xFFFFFFFFu, info.ulSessionCount);
    EXPECT_EQ(0xFFFFFFFEu, info.ulMaxRwSessionCount);
    EXPECT_EQ(1024u, info.ulTotalPrivateMemory);
    EXPECT_EQ(0xFFFFFFFFu, info.ulFreePrivateMemory);
    CK_MECHANISM_INFO mech;
    ASSERT_EQ(CKR_OK, g_p11->C_GetMechanismInfo(slot_, 0x1087, &mech));
    EXPECT_EQ(128u, mech.ulMinKeySize);
    EXPECT_EQ(0xFFFFFFFEu, mech.ulMaxKeySize);
    // A mechanism number beyond 32 bits is left out of the list; a count of
    // 0xFFFFFFFF claims room, it is not added to.
    CK_MECHANISM_TYPE list[8];
    CK_ULONG count = 0xFFFFFFFFu;
    ASSERT_EQ(CKR_OK, g_p11->C_GetMechanismList(slot_, list, &count));
    // Only the two mechanisms that fit 32 bits are listed; PROBE_WIDE_MECHANISM, 0x100001087, is
    // not among them.
    ASSERT_EQ(2u, count);
    EXPECT_EQ(CKM_AES_KEY_GEN, list[0]);
    EXPECT_EQ(0x1087u, list[1]);
}

#pragma pack(push, 1)
// This is the caller's Windows form: packed to one byte, with 32-bit CK_ULONGs. The module
// receives the same parameter with every field 8 bytes wide.
struct Gcm { void *pIv; CK_ULONG ulIvLen, ulIvBits; void *pAAD; CK_ULONG ulAADLen, ulTagBits; };
struct Ctr { CK_ULONG ulCounterBits; unsigned char cb[16]; };
struct DataString { void *pData; CK_ULONG ulLen; };
// The module writes these handles back in the caller's CK_ULONG size.
struct KeyMatOut { CK_ULONG hClientMac, hServerMac, hClientKey, hServerKey; void *pIVClient, *pIVServer; };
struct KeyMat { CK_ULONG macBits, keyBits, ivBits; CK_BBOOL isExport; void *pClient; CK_ULONG clientLen; void *pServer; CK_ULONG serverLen; KeyMatOut *out; };
#pragma pack(pop)

TEST_F(Probe, MechanismParametersArriveInNativeFormAndOutputsComeBack) {
    unsigned char iv[12], aad[7];
    Gcm gcm = {iv, 12, 96, aad, 7, 128};
    CK_MECHANISM m = {0x1087, &gcm, sizeof gcm};
    // The key handle is 0, and the record still ends with it as word 8.
    ASSERT_EQ(CKR_OK, g_p11->C_EncryptInit(s_, &m, 0));
    std::vector<unsigned char> r = record(true);
    ASSERT_EQ(8u * 9, r.size());  // type, length, six fields, key
    EXPECT_EQ(0x1087u, word(r, 0));
    // Length 48 is the native parameter of six 8-byte fields, not the caller's packed size.
    EXPECT_EQ(48u, word(r, 1));
    EXPECT_EQ((u64)(uintptr_t)iv, word(r, 2));
    EXPECT_EQ(12u, word(r, 3));  // the field the module once read as 0x600000000c
    EXPECT_EQ(96u, word(r, 4));
    EXPECT_EQ((u64)(uintptr_t)aad, word(r, 5));
    EXPECT_EQ(7u, word(r, 6));
    EXPECT_EQ(128u, word(r, 7));
    // An IV the module generates: its bits come back into the caller's structure.
    Gcm generated = {iv, 0, 0, nullptr, 0, 128};
    CK_MECHANISM g = {0x1087, &generated, sizeof generated};
    ASSERT_EQ(CKR_OK, g_p11->C_EncryptInit(s_, &g, 0));
    EXPECT_EQ((CK_ULONG)PROBE_GENERATED_IV_BITS, generated.ulIvBits);
    EXPECT_EQ(128u, generated.ulTagBits);
    Ctr ctr = {128, {0xf0, 0xf1}};
    CK_MECHANISM c = {0x1086, &ctr, sizeof ctr};
    ASSERT_EQ(CKR_OK, g_p11->C_EncryptInit(s_, &c, 0));
    r = record(true);
    // The record has 16 bytes of type and length, 24 of native Ctr (an 8-byte counter width and 16
    // counter bytes) and 8 of key, 48 bytes in all. The counter block starts at byte 24.
    ASSERT_EQ(8u * 2 + 24 + 8, r.size());
    EXPECT_EQ(128u, word(r, 2));
    EXPECT_EQ(0, memcmp(r.data() + 24, ctr.cb, 16));
    // Derivation: a data string, a base key handle in the parameter, key material written back.
    std::vector<CK_OBJECT_HANDLE> objects = listAll(100);
    ASSERT_EQ((size_t)PROBE_OBJECTS, objects.size());
    unsigned char data[16];
    DataString string = {data, 16};
    CK_MECHANISM e = {0x1104, &string, sizeof string};
    CK_OBJECT_HANDLE derived = 0;
    ASSERT_EQ(CKR_OK, g_p11->C_DeriveKey(s_, &e, objects[1], nullptr, 0, &derived));
    r = record(true);
    // Word 2 is the data pointer, word 3 its length and word 4 the base key. objects[1] reaches
    // the module as the base + 2^32 + 8.
    EXPECT_EQ((u64)(uintptr_t)data, word(r, 2));
    EXPECT_EQ(16u, word(r, 3));
    EXPECT_EQ(PROBE_HANDLE_BASE + 0x100000000ULL + 8, word(r, 4));
    EXPECT_NE(0u, derived);
    CK_OBJECT_HANDLE other = objects[3];
    // This parameter is itself an object handle. The module gets a native 8-byte handle:
    // objects[3] as the base + 2^32 + 24.
    CK_MECHANISM k = {0x360, &other, sizeof other};
    ASSERT_EQ(CKR_OK, g_p11->C_DeriveKey(s_, &k, objects[1], nullptr, 0, &derived));
    r = record(true);
    EXPECT_EQ(8u, word(r, 1));
    EXPECT_EQ(PROBE_HANDLE_BASE + 0x100000000ULL + 24, word(r, 2));
    unsigned char client[32], server[32];
    KeyMatOut out = {0, 0, 0, 0, nullptr, nullptr};
    // 160 MAC bits, 128 key bits and no IV. The key material comes back through &out, so the
    // key-handle argument is null.
    KeyMat mat = {160, 128, 0, CK_FALSE, client, 32, server, 32, &out};
    CK_MECHANISM t = {0x376, &mat, sizeof mat};
    ASSERT_EQ(CKR_OK, g_p11->C_DeriveKey(s_, &t, objects[1], nullptr, 0, nullptr));
    // Four distinct, nonzero handles that each answer C_GetAttributeValue show that each was
    // mapped to a caller handle.
    std::set<CK_ULONG> keys = {out.hClientMac, out.hServerMac, out.hClientKey, out.hServerKey};
    EXPECT_EQ(4u, keys.size());
    EXPECT_EQ(0u, keys.count(0));
    char label[8];
    CK_ATTRIBUTE a = {CKA_LABEL, label, sizeof label};
    for (CK_ULONG key : keys) EXPECT_EQ(CKR_OK, g_p11->C_GetAttributeValue(s_, key, &a, 1));
    // A mechanism the bridge does not know, with a parameter: refused, the module never sees it.
    CK_MECHANISM vendor = {0x80000123u, data, 16};
    EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, g_p11->C_EncryptInit(s_, &vendor, 0));
    // The record still holds the previous derivation, 0x376, which shows the refused call never
    // reached the module.
    EXPECT_EQ(0x376u, word(record(true), 0));
}

TEST_F(Probe, VendorUlongAttributesAndNestedTemplatesKeepTheirForm) {
    CK_ULONG trust = PROBE_TRUSTED_DELEGATOR, assertion = 2, bits = 24;
    CK_ATTRIBUTE in[4] = {
        {PROBE_TRUST_SERVER_AUTH, &trust, sizeof trust},
        {PROBE_ASSERTION_TYPE, &assertion, sizeof assertion},
        {PROBE_BITS_PER_PIXEL, &bits, sizeof bits},
        {CKA_LABEL, (void *)"abc", 3},
    };
    CK_OBJECT_HANDLE o = 0;
    ASSERT_EQ(CKR_OK, g_p11->C_CreateObject(s_, in, 4, &o));
    // C_Digest returns the template of the last C_CreateObject.
    std::vector<unsigned char> r = record(false);
    // type, length 8, value: three CK_ULONGs in native form, then the label's bytes.
    ASSERT_EQ(3u * 24 + 16 + 3, r.size());
    // Attribute i takes words 3i to 3i+2. So the assertion type's length and value are words 4 and
    // 5, and the bits-per-pixel type is word 6 with its value in word 8; 3×24 + 16 + 3 gives 91
    // bytes.
    EXPECT_EQ(PROBE_TRUST_SERVER_AUTH, word(r, 0));
    EXPECT_EQ(8u, word(r, 1));
    EXPECT_EQ((u64)PROBE_TRUSTED_DELEGATOR, word(r, 2));
    EXPECT_EQ(8u, word(r, 4));
    EXPECT_EQ(2u, word(r, 5));
    EXPECT_EQ(PROBE_BITS_PER_PIXEL, word(r, 6));
    EXPECT_EQ(24u, word(r, 8));
    // Back in the caller's form.
    CK_ULONG t = 0, x = 0, b = 0;
    // The lengths are 4, the caller's CK_ULONG size. The module's 8-byte values are narrowed into
    // them, and 4 is reported back.
    CK_ATTRIBUTE out[3] = {{PROBE_TRUST_SERVER_AUTH, &t, 4}, {PROBE_ASSERTION_TYPE, &x, 4}, {PROBE_BITS_PER_PIXEL, &b, 4}};
    ASSERT_EQ(CKR_OK, g_p11->C_GetAttributeValue(s_, o, out, 3));
    EXPECT_EQ((CK_ULONG)PROBE_TRUSTED_DELEGATOR, t);
    EXPECT_EQ(2u, x);
    EXPECT_EQ(24u, b);
    for (auto &a : out) EXPECT_EQ(4u, a.ulValueLen);
    // The wrap template: its types and lengths first, then its values.
    CK_ATTRIBUTE inner[2] = {{0, nullptr, 0}, {0, nullptr, 0}};
    CK_ATTRIBUTE wrap = {PROBE_WRAP_TEMPLATE, inner, sizeof inner};
    ASSERT_EQ(CKR_OK, g_p11->C_GetAttributeValue(s_, o, &wrap, 1));
    EXPECT_EQ(sizeof inner, wrap.ulValueLen);
    EXPECT_EQ(CKA_KEY_TYPE, inner[0].type);
    // The inner key type's length is the caller's 4, not the module's 8.
    EXPECT_EQ(4u, inner[0].ulValueLen);
    EXPECT_EQ(CKA_LABEL, inner[1].type);
    EXPECT_EQ(3u, inner[1].ulValueLen);
    CK_ULONG keyType = 0;
    char label[3];
    inner[0].pValue = &keyType;
    inner[1].pValue = label;
    ASSERT_EQ(CKR_OK, g_p11->C_GetAttributeValue(s_, o, &wrap, 1));
    EXPECT_EQ(CKK_AES, keyType);
    EXPECT_EQ(0, memcmp(label, "wrp", 3));
}

TEST_F(Probe, ClaimedCountsNeverCrashOrThrow) {
    CK_ATTRIBUTE one = {CKA_LABEL, nullptr, 0};
    // A count of 0xFFFFFFFF with only one real attribute behind it is expected to be refused with
    // CKR_HOST_MEMORY and not to crash.
    EXPECT_EQ(CKR_HOST_MEMORY, g_p11->C_FindObjectsInit(s_, &one, 0xFFFFFFFFu));
    EXPECT_EQ(CKR_HOST_MEMORY, g_p11->C_GetAttributeValue(s_, 1, &one, 0xFFFFFFFFu));
    EXPECT_EQ(CKR_HOST_MEMORY, g_p11->C_CreateObject(s_, &one, 0xFFFFFFFFu, nullptr));
    CK_MECHANISM_TYPE list[4];
    CK_ULONG count = 1;
    // A count of 1 is too small for two mechanisms, so the count is set to the 2 needed.
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, g_p11->C_GetMechanismList(slot_, list, &count));
    EXPECT_EQ(2u, count);
    std::vector<CK_OBJECT_HANDLE> all = listAll(0xFFFFFFFFu);
    EXPECT_EQ((size_t)PROBE_OBJECTS, all.size());
    // Still serving.
    CK_SESSION_INFO info;
    EXPECT_EQ(CKR_OK, g_p11->C_GetSessionInfo(s_, &info));
}

static std::atomic<int> g_notified(0);
static std::atomic<DWORD> g_notifiedOn(0);
// Records how often and on which thread it ran. It returns CKR_OK only when the application
// pointer arrives as 0x51, so a pointer lost on the way shows up as CKR_GENERAL_ERROR.
static CK_RV CK_CALL_SPEC onNotify(CK_SESSION_HANDLE, CK_NOTIFICATION, CK_VOID_PTR application) {
    ++g_notified;
    g_notifiedOn = GetCurrentThreadId();
    return application == (void *)0x51 ? CKR_OK : CKR_GENERAL_ERROR;
}

TEST_F(Probe, NotificationsReachTheCallerOnlyOnItsOwnThreads) {
    CK_SESSION_HANDLE s;
    ASSERT_EQ(CKR_OK, g_p11->C_OpenSession(slot_, CKF_SERIAL_SESSION, (void *)0x51, onNotify, &s));
    g_notified = 0;
    // Per probe_module.h, the module sends two notifications here, one on this thread and one from
    // its own thread. Only one may reach onNotify, and on this thread.
    ASSERT_EQ(CKR_OK, g_p11->C_SeedRandom(s, (CK_BYTE *)"x", 1));
    EXPECT_EQ(1, g_notified.load());  // the module's own thread was answered by the bridge
    EXPECT_EQ(GetCurrentThreadId(), g_notifiedOn.load());
    // Sessions with callbacks opened and closed again and again: each callback's record goes with its session.
    for (int i = 0; i < 200; ++i) {
        CK_SESSION_HANDLE h;
        ASSERT_EQ(CKR_OK, g_p11->C_OpenSession(slot_, CKF_SERIAL_SESSION, (void *)0x51, onNotify, &h));
        ASSERT_EQ(CKR_OK, g_p11->C_CloseSession(h));
    }
    CK_SESSION_HANDLE refused = 0;
    // 0x7777 is not a slot the caller was given, so the open is refused.
    EXPECT_EQ(CKR_SLOT_ID_INVALID, g_p11->C_OpenSession(0x7777, CKF_SERIAL_SESSION, (void *)0x51, onNotify, &refused));
}

}  // namespace
#endif
