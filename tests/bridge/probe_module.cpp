// The probe module: a small native PKCS#11 module behind the bridge in its
// Windows tests. It hands out session and object handles far above 4 GiB
// (from any thread), keeps the mechanism parameters and templates it
// receives, answers counters wider than 32 bits, a nested template and
// vendors' attributes, and notifies from a thread of its own.
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "pkcs11.h"
#include "probe_module.h"

namespace {

// Guards every piece of shared state below. CHECK_SESSION takes it, and so do Initialize,
// Finalize, OpenSession and CloseAllSessions; the slot, token and mechanism queries touch none of
// this state.
std::mutex lock;
bool initialized = false;
// Advanced by each newHandle call, so handles are 16 apart: the first is PROBE_HANDLE_BASE +
// 0x1000, the next PROBE_HANDLE_BASE + 0x1010.
CK_ULONG nextHandle = 0x100;
struct Session { CK_NOTIFY notify; void *application; };
// Kept in the order sessions were opened and searched linearly; the notify callback and
// application pointer are kept for SeedRandom.
std::vector<std::pair<CK_SESSION_HANDLE, Session>> sessions;
// Only handles made by CreateObject and DeriveKey; the handles FindObjects lists are never stored
// here and are accepted by their range instead.
std::set<CK_OBJECT_HANDLE> objects;
// Byte records replaced by every keepMechanism or keepTemplate call; Encrypt and Digest hand them
// back, so a caller can read exactly what arrived.
std::vector<unsigned char> lastMechanism, lastTemplate;
// A single cursor shared by all sessions, reset by FindObjectsInit.
CK_ULONG findPosition = 0;

// Increments shared state, so it must be called with the lock held, as all of its callers do.
CK_ULONG newHandle() { return PROBE_HANDLE_BASE + 16 * nextHandle++; }
// The i-th listed object, 4 GiB above the base and 8 apart: listed(0) is PROBE_HANDLE_BASE +
// 0x100000000, and listed(2) is that plus 0x10.
CK_OBJECT_HANDLE listed(CK_ULONG i) { return PROBE_HANDLE_BASE + 0x100000000ULL + 8 * i; }

void append(std::vector<unsigned char> *out, const void *data, size_t length) {
    const unsigned char *b = (const unsigned char *)data;
    out->insert(out->end(), b, b + length);
}

// Returns a pointer into the vector, which any push_back or erase can invalidate, so it must be
// used under the lock.
Session *findSession(CK_SESSION_HANDLE h) {
    for (auto &s : sessions)
        if (s.first == h) return &s.second;
    return nullptr;
}

// Declares a lock_guard named hold in the enclosing scope, so the lock is held until that scope
// ends, and it can appear only once per scope.
#define CHECK_SESSION(h)                                          \
    std::lock_guard<std::mutex> hold(lock);                       \
    if (!initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;        \
    if (findSession(h) == nullptr) return CKR_SESSION_HANDLE_INVALID;

// The mechanism as received: type, length, then the parameter's bytes.
void keepMechanism(CK_MECHANISM *m) {
    // Fields are recorded at their native widths; with a null parameter only the type and the
    // claimed length are stored.
    lastMechanism.clear();
    append(&lastMechanism, &m->mechanism, sizeof m->mechanism);
    append(&lastMechanism, &m->ulParameterLen, sizeof m->ulParameterLen);
    if (m->pParameter != nullptr) append(&lastMechanism, m->pParameter, m->ulParameterLen);
}

// The template as received: per attribute type, length, then the value's bytes.
void keepTemplate(CK_ATTRIBUTE *t, CK_ULONG n) {
    // With a null pValue only the type and the claimed length are recorded, so a query-style
    // template still shows the lengths it claimed.
    lastTemplate.clear();
    for (CK_ULONG i = 0; i < n; ++i) {
        append(&lastTemplate, &t[i].type, sizeof t[i].type);
        append(&lastTemplate, &t[i].ulValueLen, sizeof t[i].ulValueLen);
        if (t[i].pValue != nullptr) append(&lastTemplate, t[i].pValue, t[i].ulValueLen);
    }
}

// The usual two-step size query: a null buffer learns the size, and a short one gets the size plus
// CKR_BUFFER_TOO_SMALL. For example, a 20-byte record with length 16 leaves length at 20.
CK_RV handBack(const std::vector<unsigned char> &what, CK_BYTE *out, CK_ULONG *length) {
    if (out == nullptr) { *length = what.size(); return CKR_OK; }
    if (*length < what.size()) { *length = what.size(); return CKR_BUFFER_TOO_SMALL; }
    memcpy(out, what.data(), what.size());
    *length = what.size();
    return CKR_OK;
}

CK_RV Initialize(CK_VOID_PTR args) {
    std::lock_guard<std::mutex> hold(lock);
    if (initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    // The bridge must never hand Windows lock functions to a native module.
    CK_C_INITIALIZE_ARGS *a = (CK_C_INITIALIZE_ARGS *)args;
    // Only non-null args carrying CKF_OS_LOCKING_OK and no mutex functions succeed; null args are
    // refused too.
    if (a != nullptr && (a->CreateMutex != nullptr || a->LockMutex != nullptr)) return CKR_CANT_LOCK;
    if (a == nullptr || (a->flags & CKF_OS_LOCKING_OK) == 0) return CKR_CANT_LOCK;
    initialized = true;
    return CKR_OK;
}

CK_RV Finalize(CK_VOID_PTR) {
    std::lock_guard<std::mutex> hold(lock);
    if (!initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    // nextHandle, findPosition and the byte records survive, so handles given out after a new
    // C_Initialize continue from where they stopped.
    initialized = false;
    sessions.clear();
    objects.clear();
    return CKR_OK;
}

CK_RV GetInfo(CK_INFO_PTR info) {
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    // Spaces fill the fixed-width text fields, which stay blank.
    memset(info, ' ', sizeof *info);
    info->cryptokiVersion = {2, 40};
    info->flags = 0;
    return CKR_OK;
}

// Always a single slot; the token-present flag is ignored and no initialization is needed.
CK_RV GetSlotList(CK_BBOOL, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    if (count == nullptr) return CKR_ARGUMENTS_BAD;
    if (list != nullptr) {
        if (*count < 1) { *count = 1; return CKR_BUFFER_TOO_SMALL; }
        list[0] = PROBE_SLOT_ID;
    }
    *count = 1;
    return CKR_OK;
}

CK_RV GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
    if (slot != PROBE_SLOT_ID) return CKR_SLOT_ID_INVALID;
    memset(info, ' ', sizeof *info);
    memcpy(info->label, "Probe", 5);
    info->flags = CKF_TOKEN_INITIALIZED;
    // Several values do not fit in 32 bits (1 << 33, PROBE_SESSION_COUNT aside) or are the
    // standard special values, next to small ordinary ones.
    info->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
    info->ulSessionCount = PROBE_SESSION_COUNT;
    info->ulMaxRwSessionCount = 1ULL << 33;
    info->ulRwSessionCount = 1;
    info->ulMaxPinLen = 64;
    info->ulMinPinLen = 4;
    info->ulTotalPublicMemory = PROBE_TOTAL_PUBLIC_MEMORY;
    info->ulFreePublicMemory = PROBE_TOTAL_PUBLIC_MEMORY / 2;
    info->ulTotalPrivateMemory = 1024;
    info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    return CKR_OK;
}

CK_RV GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
    if (slot != PROBE_SLOT_ID) return CKR_SLOT_ID_INVALID;
    const CK_MECHANISM_TYPE mine[3] = {CKM_AES_KEY_GEN, PROBE_WIDE_MECHANISM, 0x1087};
    if (list != nullptr) {
        if (*count < 3) { *count = 3; return CKR_BUFFER_TOO_SMALL; }
        memcpy(list, mine, sizeof mine);
    }
    *count = 3;
    return CKR_OK;
}

// Every mechanism type gets the same answer.
CK_RV GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE, CK_MECHANISM_INFO_PTR info) {
    if (slot != PROBE_SLOT_ID) return CKR_SLOT_ID_INVALID;
    info->ulMinKeySize = 128;
    info->ulMaxKeySize = PROBE_MAX_KEY_SIZE;
    info->flags = CKF_ENCRYPT;
    return CKR_OK;
}

CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS, CK_VOID_PTR application, CK_NOTIFY notify, CK_SESSION_HANDLE_PTR out) {
    std::lock_guard<std::mutex> hold(lock);
    if (!initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (slot != PROBE_SLOT_ID) return CKR_SLOT_ID_INVALID;
    *out = newHandle();
    sessions.push_back({*out, Session{notify, application}});
    return CKR_OK;
}

CK_RV CloseSession(CK_SESSION_HANDLE h) {
    CHECK_SESSION(h);
    for (size_t i = 0; i < sessions.size(); ++i)
        if (sessions[i].first == h) { sessions.erase(sessions.begin() + i); break; }
    return CKR_OK;
}

CK_RV CloseAllSessions(CK_SLOT_ID slot) {
    std::lock_guard<std::mutex> hold(lock);
    if (slot != PROBE_SLOT_ID) return CKR_SLOT_ID_INVALID;
    // Unlike the other session calls, this one does not check initialization.
    sessions.clear();
    return CKR_OK;
}

CK_RV GetSessionInfo(CK_SESSION_HANDLE h, CK_SESSION_INFO_PTR info) {
    CHECK_SESSION(h);
    info->slotID = PROBE_SLOT_ID;
    info->state = CKS_RW_PUBLIC_SESSION;
    info->flags = CKF_SERIAL_SESSION | CKF_RW_SESSION;
    // A device error wider than 32 bits.
    info->ulDeviceError = 1ULL << 36;
    return CKR_OK;
}

CK_RV CreateObject(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR t, CK_ULONG n, CK_OBJECT_HANDLE_PTR out) {
    CHECK_SESSION(h);
    keepTemplate(t, n);
    *out = newHandle();
    objects.insert(*out);
    return CKR_OK;
}

CK_RV DestroyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o) {
    CHECK_SESSION(h);
    // A listed handle in the range succeeds without being removed from anything.
    if (objects.erase(o) == 0 && !(o >= listed(0) && o < listed(PROBE_OBJECTS))) return CKR_OBJECT_HANDLE_INVALID;
    return CKR_OK;
}

CK_RV GetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_PTR t, CK_ULONG n) {
    CHECK_SESSION(h);
    if (objects.count(o) == 0 && !(o >= listed(0) && o < listed(PROBE_OBJECTS))) return CKR_OBJECT_HANDLE_INVALID;
    CK_RV rv = CKR_OK;
    // Each attribute defaults to a CK_ULONG of 0; the switch replaces either the number or the
    // value and length. An unknown type marks only that entry and the loop goes on, so rv keeps
    // the last error while the other entries are still filled.
    for (CK_ULONG i = 0; i < n; ++i) {
        CK_ULONG number = 0;
        const void *value = &number;
        CK_ULONG length = sizeof number;
        CK_ATTRIBUTE wrap[2];
        CK_ULONG aes = CKK_AES;
        switch (t[i].type) {
        case CKA_LABEL: value = "probe"; length = 5; break;
        case PROBE_TRUST_SERVER_AUTH: number = PROBE_TRUSTED_DELEGATOR; break;
        case PROBE_ASSERTION_TYPE: number = 2; break;
        case PROBE_BITS_PER_PIXEL: number = 24; break;
        case PROBE_WRAP_TEMPLATE: {
            length = sizeof wrap;
            // With a null pValue the break reaches the bottom of the loop, which reports the size
            // of two CK_ATTRIBUTEs.
            if (t[i].pValue == nullptr) break;
            if (t[i].ulValueLen < length) { t[i].ulValueLen = CK_UNAVAILABLE_INFORMATION; rv = CKR_BUFFER_TOO_SMALL; continue; }
            // The module fills the caller's room: types and lengths always, values where there is room.
            CK_ATTRIBUTE *in = (CK_ATTRIBUTE *)t[i].pValue;
            in[0].type = CKA_KEY_TYPE;
            in[1].type = CKA_LABEL;
            // A value is copied only where the caller's room suffices, but types and lengths
            // (sizeof(CK_ULONG) and 3) are always written, so a first pass with null values learns
            // both.
            if (in[0].pValue != nullptr && in[0].ulValueLen >= sizeof aes) memcpy(in[0].pValue, &aes, sizeof aes);
            if (in[1].pValue != nullptr && in[1].ulValueLen >= 3) memcpy(in[1].pValue, "wrp", 3);
            in[0].ulValueLen = sizeof aes;
            in[1].ulValueLen = 3;
            t[i].ulValueLen = length;
            continue;
        }
        default: t[i].ulValueLen = CK_UNAVAILABLE_INFORMATION; rv = CKR_ATTRIBUTE_TYPE_INVALID; continue;
        }
        // A short buffer, such as 4 bytes for the 5-byte label, yields CK_UNAVAILABLE_INFORMATION
        // and CKR_BUFFER_TOO_SMALL for that entry only.
        if (t[i].pValue != nullptr) {
            if (t[i].ulValueLen < length) { t[i].ulValueLen = CK_UNAVAILABLE_INFORMATION; rv = CKR_BUFFER_TOO_SMALL; continue; }
            memcpy(t[i].pValue, value, length);
        }
        t[i].ulValueLen = length;
    }
    return rv;
}

CK_RV FindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR t, CK_ULONG n) {
    CHECK_SESSION(h);
    keepTemplate(t, n);
    findPosition = 0;
    return CKR_OK;
}

CK_RV FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE_PTR out, CK_ULONG max, CK_ULONG_PTR count) {
    CHECK_SESSION(h);
    CK_ULONG n = 0;
    while (n < max && findPosition < PROBE_OBJECTS) out[n++] = listed(findPosition++);
    *count = n;
    return CKR_OK;
}

CK_RV FindObjectsFinal(CK_SESSION_HANDLE h) {
    CHECK_SESSION(h);
    return CKR_OK;
}

CK_RV EncryptInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key) {
    CHECK_SESSION(h);
    if (m == nullptr) return CKR_ARGUMENTS_BAD;
    keepMechanism(m);
    // The key handle follows the mechanism record, so Encrypt returns both.
    append(&lastMechanism, &key, sizeof key);
    // A GCM IV the module makes: its bits are written back into the parameter.
    if (m->mechanism == 0x1087 && m->ulParameterLen == sizeof(CK_ULONG) * 6) {
        CK_ULONG *fields = (CK_ULONG *)m->pParameter;
        if (fields[1] == 0) fields[2] = PROBE_GENERATED_IV_BITS;
    }
    return CKR_OK;
}

CK_RV Encrypt(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR out, CK_ULONG_PTR length) {
    CHECK_SESSION(h);
    // The input is ignored: the answer is the last mechanism record, with the size query handled
    // by handBack.
    return handBack(lastMechanism, out, length);
}

CK_RV Digest(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR out, CK_ULONG_PTR length) {
    CHECK_SESSION(h);
    return handBack(lastTemplate, out, length);
}

CK_RV DeriveKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE base, CK_ATTRIBUTE_PTR t, CK_ULONG n,
                CK_OBJECT_HANDLE_PTR out) {
    CHECK_SESSION(h);
    keepMechanism(m);
    append(&lastMechanism, &base, sizeof base);
    keepTemplate(t, n);
    // TLS key and MAC derivation: four keys, written into the key material.
    if (m->mechanism == 0x376) {
        CK_ULONG *fields = (CK_ULONG *)m->pParameter;
        CK_OBJECT_HANDLE *material = (CK_OBJECT_HANDLE *)fields[8];
        for (int i = 0; i < 4; ++i) { material[i] = newHandle(); objects.insert(material[i]); }
    }
    // out may be null, and then no further key is made.
    if (out != nullptr) { *out = newHandle(); objects.insert(*out); }
    return CKR_OK;
}

// A notification on the calling thread, then one from a thread of the module's own.
CK_RV SeedRandom(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG) {
    // The session is copied under the lock, and the lock is released before notifying, so a
    // callback that calls back into the module does not block on the non-recursive mutex.
    Session session;
    {
        CHECK_SESSION(h);
        session = *findSession(h);
    }
    if (session.notify == nullptr) return CKR_OK;
    CK_RV here = session.notify(h, CKN_SURRENDER, session.application);
    CK_RV there = CKR_GENERAL_ERROR;
    // The second notification comes from a new thread, joined before returning; both notifications
    // must answer CKR_OK.
    std::thread own([&] { there = session.notify(h, CKN_SURRENDER, session.application); });
    own.join();
    return here == CKR_OK && there == CKR_OK ? CKR_OK : CKR_FUNCTION_FAILED;
}

// Zero-initialized at namespace scope, so every entry C_GetFunctionList does not assign stays
// null.
CK_FUNCTION_LIST list;

}  // namespace

// Fills the table on every call and needs no prior initialization.
extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR out) {
    if (out == nullptr) return CKR_ARGUMENTS_BAD;
    list.version = {2, 40};
    list.C_Initialize = Initialize;
    list.C_Finalize = Finalize;
    list.C_GetInfo = GetInfo;
    list.C_GetFunctionList = C_GetFunctionList;
    list.C_GetSlotList = GetSlotList;
    list.C_GetTokenInfo = GetTokenInfo;
    list.C_GetMechanismList = GetMechanismList;
    list.C_GetMechanismInfo = GetMechanismInfo;
    list.C_OpenSession = OpenSession;
    list.C_CloseSession = CloseSession;
    list.C_CloseAllSessions = CloseAllSessions;
    list.C_GetSessionInfo = GetSessionInfo;
    list.C_CreateObject = CreateObject;
    list.C_DestroyObject = DestroyObject;
    list.C_GetAttributeValue = GetAttributeValue;
    list.C_FindObjectsInit = FindObjectsInit;
    list.C_FindObjects = FindObjects;
    list.C_FindObjectsFinal = FindObjectsFinal;
    list.C_EncryptInit = EncryptInit;
    list.C_Encrypt = Encrypt;
    list.C_Digest = Digest;
    list.C_DeriveKey = DeriveKey;
    list.C_SeedRandom = SeedRandom;
    *out = &list;
    return CKR_OK;
}
