// The Windows face of the bridge: a function list with Windows conventions
// whose every entry translates the call to the native module and its answer
// back (bridge_convert.h for the values, bridge_handles.h for session and
// object handles, bridge_slots.h for slot numbers). This file: the library,
// slots, tokens, sessions and objects; bridge_crypto.cpp: the operations and
// keys.
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>
#include <unordered_set>
#include <vector>

#include "bridge_entry.h"
#include "bridge_load.h"
#include "bridge_slots.h"

CK_FUNCTION_LIST *p11 = nullptr;
std::atomic<bool> bridgeInitialized(false);

// The threads seen calling in, while a caller's callback may be called.
static std::atomic<bool> callbacksGiven(false);
static std::mutex threadsLock;
static std::unordered_set<long> wineThreads;

void noteWineThread() {
    if (!callbacksGiven.load(std::memory_order_relaxed))
        return;
    long id = syscall(SYS_gettid);
    std::lock_guard<std::mutex> hold(threadsLock);
    wineThreads.insert(id);
}

bool onWineThread() {
    long id = syscall(SYS_gettid);
    std::lock_guard<std::mutex> hold(threadsLock);
    return wineThreads.count(id) != 0;
}

static std::mutex initLock;  // C_Initialize and C_Finalize, one at a time

CK_FUNCTION_LIST *loadedModule() {
    CK_FUNCTION_LIST *native = nativeModule();
    if (native != nullptr)
        p11 = native;
    return native;
}

// A native list the module asked to be counted in (the slot and mechanism
// lists): its length first, then the list, again while it grows meanwhile.
template <typename Ask>
static CK_RV nativeList(std::vector<CK_ULONG> *list, Ask ask) {
    CK_RV rv = CKR_GENERAL_ERROR;
    for (int attempt = 0; attempt < 8; ++attempt) {
        CK_ULONG count = 0;
        rv = ask(nullptr, &count);
        if (rv != CKR_OK)
            return rv;
        if (count > (1UL << 20))
            return CKR_GENERAL_ERROR;  // no module has a million slots or mechanisms
        list->resize((size_t)count + 1);
        rv = ask(list->data(), &count);
        if (rv == CKR_OK) {
            list->resize(count);
            return CKR_OK;
        }
        if (rv != CKR_BUFFER_TOO_SMALL)
            return rv;
    }
    return rv;
}

// A list in the caller's width, with the usual length-query answers.
static CK_RV listOut(const std::vector<W_ULONG> &list, W_ULONG *out, W_ULONG *count) {
    W_ULONG room = loadUlong(count);
    storeUlong(count, (W_ULONG)list.size());
    if (out == nullptr)
        return CKR_OK;
    if (room < list.size())
        return CKR_BUFFER_TOO_SMALL;
    if (!list.empty())
        memcpy(out, list.data(), list.size() * sizeof(W_ULONG));
    return CKR_OK;
}

// ---------------------------------------------------------------------------
// Library, slots and tokens

// The entry points are exported under their PKCS#11 names too (quenvar11.exports).
extern "C" {

W_ULONG WIN_CALL w_C_Initialize(void *pInitArgs) {
    return guarded([=]() -> CK_RV {
        CK_C_INITIALIZE_ARGS args;
        memset(&args, 0, sizeof args);
        if (pInitArgs != nullptr) {
            W_C_INITIALIZE_ARGS caller;
            memcpy(&caller, pInitArgs, sizeof caller);
            if (caller.pReserved != nullptr)
                return CKR_ARGUMENTS_BAD;
            int given = (caller.CreateMutex != nullptr) + (caller.DestroyMutex != nullptr) +
                        (caller.LockMutex != nullptr) + (caller.UnlockMutex != nullptr);
            if (given != 0 && given != 4)
                return CKR_ARGUMENTS_BAD;
            // The caller's lock functions are Windows code, and a native module
            // may lock on threads of its own: they are never handed on. A
            // caller that allows the system's locking gets the module's native
            // locks (in the same process, they serve the caller as well); one
            // that insists on its own cannot be served.
            if (given == 4 && (caller.flags & CKF_OS_LOCKING_OK) == 0)
                return CKR_CANT_LOCK;
            args.flags = widenUlong(caller.flags);
        }
        args.flags |= CKF_OS_LOCKING_OK;
        std::lock_guard<std::mutex> hold(initLock);
        CK_FUNCTION_LIST *native = loadedModule();
        if (native == nullptr)
            return CKR_GENERAL_ERROR;
        // Nothing is changed for a call the bridge or the module refuses.
        if (bridgeInitialized.load())
            return CKR_CRYPTOKI_ALREADY_INITIALIZED;
        // The module is not running: its environment can be written now.
        passEnvironment();
        CK_RV rv = native->C_Initialize(&args);
        if (rv == CKR_OK)
            bridgeInitialized.store(true, std::memory_order_release);
        return rv;
    });
}

W_ULONG WIN_CALL w_C_Finalize(void *pReserved) {
    return ready([=]() -> CK_RV {
        std::lock_guard<std::mutex> hold(initLock);
        if (!bridgeInitialized.load())
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        CK_RV rv = NATIVE(C_Finalize, pReserved);
        if (rv == CKR_OK) {
            bridgeInitialized.store(false, std::memory_order_release);
            allHandlesReleased();
        }
        return rv;
    });
}

W_ULONG WIN_CALL w_C_GetInfo(W_INFO *pInfo) {
    return ready([=]() -> CK_RV {
        CK_INFO info;
        memset(&info, 0, sizeof info);
        CK_RV rv = NATIVE(C_GetInfo, pInfo != nullptr ? &info : nullptr);
        return rv == CKR_OK && pInfo != nullptr ? infoOut(info, pInfo) : rv;
    });
}


W_ULONG WIN_CALL C_GetFunctionList(W_FUNCTION_LIST **ppFunctionList);  // bridge_list.cpp

// The list's own entry answers as the exported one.
W_ULONG WIN_CALL w_C_GetFunctionList(W_FUNCTION_LIST **ppFunctionList) { return C_GetFunctionList(ppFunctionList); }

W_ULONG WIN_CALL w_C_GetSlotList(CK_BBOOL tokenPresent, W_ULONG *pSlotList, W_ULONG *pulCount) {
    return ready([=]() -> CK_RV {
        if (pulCount == nullptr)
            return NATIVE(C_GetSlotList, tokenPresent, nullptr, nullptr);
        // Numbers follow the module's order of all its slots, also when only
        // the slots with a token are asked for.
        CK_RV rv = refreshSlotNumbers(p11);
        if (rv != CKR_OK)
            return rv;
        std::vector<CK_SLOT_ID> native;
        rv = nativeList(&native, [&](CK_SLOT_ID *list, CK_ULONG *count) {
            return NATIVE(C_GetSlotList, tokenPresent, list, count);
        });
        if (rv != CKR_OK)
            return rv;
        std::vector<W_ULONG> numbers(native.size());
        for (size_t i = 0; i < native.size(); ++i)
            numbers[i] = slotNumber(native[i]);
        return listOut(numbers, pSlotList, pulCount);
    });
}

W_ULONG WIN_CALL w_C_GetSlotInfo(W_ULONG slotID, W_SLOT_INFO *pInfo) {
    return ready([=]() -> CK_RV {
        CK_SLOT_INFO info;
        memset(&info, 0, sizeof info);
        CK_RV rv = NATIVE(C_GetSlotInfo, nativeSlotId(p11, slotID), pInfo != nullptr ? &info : nullptr);
        return rv == CKR_OK && pInfo != nullptr ? slotInfoOut(info, pInfo) : rv;
    });
}

W_ULONG WIN_CALL w_C_GetTokenInfo(W_ULONG slotID, W_TOKEN_INFO *pInfo) {
    return ready([=]() -> CK_RV {
        CK_TOKEN_INFO info;
        memset(&info, 0, sizeof info);
        CK_RV rv = NATIVE(C_GetTokenInfo, nativeSlotId(p11, slotID), pInfo != nullptr ? &info : nullptr);
        return rv == CKR_OK && pInfo != nullptr ? tokenInfoOut(info, pInfo) : rv;
    });
}

W_ULONG WIN_CALL w_C_GetMechanismList(W_ULONG slotID, W_ULONG *pMechanismList, W_ULONG *pulCount) {
    return ready([=]() -> CK_RV {
        CK_SLOT_ID slot = nativeSlotId(p11, slotID);
        if (pulCount == nullptr)
            return NATIVE(C_GetMechanismList, slot, nullptr, nullptr);
        std::vector<CK_MECHANISM_TYPE> native;
        CK_RV rv = nativeList(&native, [&](CK_MECHANISM_TYPE *list, CK_ULONG *count) {
            return NATIVE(C_GetMechanismList, slot, list, count);
        });
        if (rv != CKR_OK)
            return rv;
        // A mechanism number beyond the caller's width is one it cannot ask for.
        std::vector<W_ULONG> numbers;
        numbers.reserve(native.size());
        for (CK_MECHANISM_TYPE type : native) {
            W_ULONG narrow;
            if (narrowUlong(type, &narrow) && narrow != W_UNAVAILABLE_INFORMATION)
                numbers.push_back(narrow);
        }
        return listOut(numbers, pMechanismList, pulCount);
    });
}

W_ULONG WIN_CALL w_C_GetMechanismInfo(W_ULONG slotID, W_ULONG type, W_MECHANISM_INFO *pInfo) {
    return ready([=]() -> CK_RV {
        CK_MECHANISM_INFO info;
        memset(&info, 0, sizeof info);
        CK_RV rv = NATIVE(C_GetMechanismInfo, nativeSlotId(p11, slotID), widenUlong(type),
                          pInfo != nullptr ? &info : nullptr);
        return rv == CKR_OK && pInfo != nullptr ? mechanismInfoOut(info, pInfo) : rv;
    });
}

W_ULONG WIN_CALL w_C_InitToken(W_ULONG slotID, CK_UTF8CHAR *pPin, W_ULONG ulPinLen, CK_UTF8CHAR *pLabel) {
    return ready([=] { return NATIVE(C_InitToken, nativeSlotId(p11, slotID), pPin, ulPinLen, pLabel); });
}

W_ULONG WIN_CALL w_C_InitPIN(W_ULONG hSession, CK_UTF8CHAR *pPin, W_ULONG ulPinLen) {
    return ready([=] { return NATIVE(C_InitPIN, nativeSession(hSession), pPin, ulPinLen); });
}

W_ULONG WIN_CALL w_C_SetPIN(W_ULONG hSession, CK_UTF8CHAR *pOldPin, W_ULONG ulOldLen, CK_UTF8CHAR *pNewPin,
                            W_ULONG ulNewLen) {
    return ready([=] { return NATIVE(C_SetPIN, nativeSession(hSession), pOldPin, ulOldLen, pNewPin, ulNewLen); });
}

// ---------------------------------------------------------------------------
// Sessions

// The module's notification, to the caller's callback: only on a thread Wine
// made (a module that notifies from a thread of its own is told "go on", and
// the caller, which cannot be reached there, is not called).
static CK_RV nativeNotify(CK_SESSION_HANDLE, CK_NOTIFICATION event, CK_VOID_PTR application) {
    NotifyTarget *target = (NotifyTarget *)application;
    W_ULONG what;
    if (target == nullptr || !onWineThread() || !narrowUlong(event, &what))
        return CKR_OK;
    return widenUlong(target->notify(target->session, what, target->application));
}

W_ULONG WIN_CALL w_C_OpenSession(W_ULONG slotID, W_ULONG flags, void *pApplication, W_NOTIFY Notify,
                                 W_ULONG *phSession) {
    return ready([=]() -> CK_RV {
        CK_NOTIFY nativeCallback = nullptr;
        void *application = pApplication;
        NotifyTarget *target = nullptr;
        if (Notify != nullptr) {
            // From now on the threads that call in are noted (this one too).
            callbacksGiven.store(true);
            noteWineThread();
            // Owned by the session's mapping, released with it.
            target = new NotifyTarget{Notify, pApplication, 0};
            nativeCallback = nativeNotify;
            application = target;
        }
        CK_SLOT_ID slot = nativeSlotId(p11, slotID);
        CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
        CK_RV rv = NATIVE(C_OpenSession, slot, widenUlong(flags), application, nativeCallback,
                          phSession != nullptr ? &session : nullptr);
        if (rv != CKR_OK || phSession == nullptr) {
            delete target;
            return rv;
        }
        W_ULONG number = sessionOpened(session, slot, target);
        if (target != nullptr)
            target->session = number;
        storeUlong(phSession, number);
        return rv;
    });
}

// Answers after which the module holds the session no longer.
static bool sessionGone(CK_RV rv) {
    return rv == CKR_OK || rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_SESSION_CLOSED ||
           rv == CKR_DEVICE_REMOVED || rv == CKR_TOKEN_NOT_PRESENT;
}

W_ULONG WIN_CALL w_C_CloseSession(W_ULONG hSession) {
    return ready([=]() -> CK_RV {
        CK_SESSION_HANDLE native = nativeSession(hSession);
        CK_RV rv = NATIVE(C_CloseSession, native);
        if (native != CK_INVALID_HANDLE && sessionGone(rv))
            sessionClosed(hSession);
        return rv;
    });
}

W_ULONG WIN_CALL w_C_CloseAllSessions(W_ULONG slotID) {
    return ready([=]() -> CK_RV {
        CK_SLOT_ID slot = nativeSlotId(p11, slotID);
        CK_RV rv = NATIVE(C_CloseAllSessions, slot);
        if (rv == CKR_OK || rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_DEVICE_REMOVED)
            slotSessionsClosed(slot);
        return rv;
    });
}

W_ULONG WIN_CALL w_C_GetSessionInfo(W_ULONG hSession, W_SESSION_INFO *pInfo) {
    return ready([=]() -> CK_RV {
        CK_SESSION_INFO info;
        memset(&info, 0, sizeof info);
        CK_RV rv = NATIVE(C_GetSessionInfo, nativeSession(hSession), pInfo != nullptr ? &info : nullptr);
        if (rv != CKR_OK || pInfo == nullptr)
            return rv;
        W_SESSION_INFO out;
        out.slotID = slotNumber(info.slotID);
        out.flags = (W_ULONG)(info.flags & 0xFFFFFFFFUL);
        if (!narrowUlong(info.state, &out.state))
            return CKR_GENERAL_ERROR;  // no state the caller could understand
        if (!narrowUlong(info.ulDeviceError, &out.ulDeviceError))
            out.ulDeviceError = W_UNAVAILABLE_INFORMATION;
        memcpy(pInfo, &out, sizeof out);
        return rv;
    });
}

W_ULONG WIN_CALL w_C_GetOperationState(W_ULONG hSession, CK_BYTE *pOperationState, W_ULONG *pulOperationStateLen) {
    return ready([=] {
        UlongRef length(pulOperationStateLen);
        return length.back(NATIVE(C_GetOperationState, nativeSession(hSession), pOperationState, length.ptr()));
    });
}

W_ULONG WIN_CALL w_C_SetOperationState(W_ULONG hSession, CK_BYTE *pOperationState, W_ULONG ulOperationStateLen,
                                       W_ULONG hEncryptionKey, W_ULONG hAuthenticationKey) {
    return ready([=] {
        return NATIVE(C_SetOperationState, nativeSession(hSession), pOperationState, ulOperationStateLen,
                      nativeObjectIn(hSession, hEncryptionKey), nativeObjectIn(hSession, hAuthenticationKey));
    });
}

W_ULONG WIN_CALL w_C_Login(W_ULONG hSession, W_ULONG userType, CK_UTF8CHAR *pPin, W_ULONG ulPinLen) {
    return ready([=] { return NATIVE(C_Login, nativeSession(hSession), widenUlong(userType), pPin, ulPinLen); });
}

W_ULONG WIN_CALL w_C_Logout(W_ULONG hSession) {
    return ready([=] { return NATIVE(C_Logout, nativeSession(hSession)); });
}

// ---------------------------------------------------------------------------
// Objects

W_ULONG WIN_CALL w_C_CreateObject(W_ULONG hSession, W_ATTRIBUTE *pTemplate, W_ULONG ulCount, W_ULONG *phObject) {
    return ready([=]() -> CK_RV {
        NativeTemplate tmpl;
        CK_RV rv = templateIn(pTemplate, ulCount, &tmpl);
        if (rv != CKR_OK)
            return rv;
        CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
        rv = NATIVE(C_CreateObject, nativeSession(hSession), tmpl.data(), ulCount,
                    phObject != nullptr ? &object : nullptr);
        return objectBack(rv, hSession, object, phObject);
    });
}

W_ULONG WIN_CALL w_C_CopyObject(W_ULONG hSession, W_ULONG hObject, W_ATTRIBUTE *pTemplate, W_ULONG ulCount,
                                W_ULONG *phNewObject) {
    return ready([=]() -> CK_RV {
        NativeTemplate tmpl;
        CK_RV rv = templateIn(pTemplate, ulCount, &tmpl);
        if (rv != CKR_OK)
            return rv;
        CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
        rv = NATIVE(C_CopyObject, nativeSession(hSession), nativeObjectIn(hSession, hObject), tmpl.data(), ulCount,
                    phNewObject != nullptr ? &object : nullptr);
        return objectBack(rv, hSession, object, phNewObject);
    });
}

W_ULONG WIN_CALL w_C_DestroyObject(W_ULONG hSession, W_ULONG hObject) {
    return ready([=]() -> CK_RV {
        CK_RV rv = NATIVE(C_DestroyObject, nativeSession(hSession), nativeObject(hObject));
        if (rv == CKR_OK)
            objectDestroyed(hObject);
        return rv;
    });
}

W_ULONG WIN_CALL w_C_GetObjectSize(W_ULONG hSession, W_ULONG hObject, W_ULONG *pulSize) {
    return ready([=] {
        UlongRef size(pulSize);
        return size.back(NATIVE(C_GetObjectSize, nativeSession(hSession), nativeObjectIn(hSession, hObject),
                                size.ptr()),
                         true);
    });
}

W_ULONG WIN_CALL w_C_GetAttributeValue(W_ULONG hSession, W_ULONG hObject, W_ATTRIBUTE *pTemplate, W_ULONG ulCount) {
    return ready([=]() -> CK_RV {
        NativeTemplate tmpl;
        CK_RV rv = templateForQuery(pTemplate, ulCount, &tmpl);
        if (rv != CKR_OK)
            return rv;
        rv = NATIVE(C_GetAttributeValue, nativeSession(hSession), nativeObjectIn(hSession, hObject), tmpl.data(),
                    ulCount);
        // These answers fill the template (each attribute says what became of it).
        if (rv == CKR_OK || rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_ATTRIBUTE_TYPE_INVALID ||
            rv == CKR_BUFFER_TOO_SMALL) {
            CK_RV back = templateBack(tmpl, pTemplate, ulCount);
            if (back == CKR_BUFFER_TOO_SMALL && rv == CKR_OK)
                return back;
            if (back != CKR_OK && back != CKR_BUFFER_TOO_SMALL)
                return CKR_GENERAL_ERROR;
        }
        return rv;
    });
}

W_ULONG WIN_CALL w_C_SetAttributeValue(W_ULONG hSession, W_ULONG hObject, W_ATTRIBUTE *pTemplate, W_ULONG ulCount) {
    return ready([=]() -> CK_RV {
        NativeTemplate tmpl;
        CK_RV rv = templateIn(pTemplate, ulCount, &tmpl);
        if (rv != CKR_OK)
            return rv;
        return NATIVE(C_SetAttributeValue, nativeSession(hSession), nativeObjectIn(hSession, hObject), tmpl.data(),
                      ulCount);
    });
}

W_ULONG WIN_CALL w_C_FindObjectsInit(W_ULONG hSession, W_ATTRIBUTE *pTemplate, W_ULONG ulCount) {
    return ready([=]() -> CK_RV {
        NativeTemplate tmpl;
        CK_RV rv = templateIn(pTemplate, ulCount, &tmpl);
        if (rv != CKR_OK)
            return rv;
        return NATIVE(C_FindObjectsInit, nativeSession(hSession), tmpl.data(), ulCount);
    });
}

// At most this many handles are asked of the module at once: a caller's
// maximum sizes nothing (a module may always return fewer than asked for).
static const W_ULONG kFindBatch = 4096;

W_ULONG WIN_CALL w_C_FindObjects(W_ULONG hSession, W_ULONG *phObject, W_ULONG ulMaxObjectCount,
                                 W_ULONG *pulObjectCount) {
    return ready([=]() -> CK_RV {
        W_ULONG asked = ulMaxObjectCount < kFindBatch ? ulMaxObjectCount : kFindBatch;
        CK_OBJECT_HANDLE found[kFindBatch + 1];
        CK_ULONG count = 0;
        CK_RV rv = NATIVE(C_FindObjects, nativeSession(hSession), phObject != nullptr ? found : nullptr, asked,
                          pulObjectCount != nullptr ? &count : nullptr);
        if (rv != CKR_OK || phObject == nullptr || pulObjectCount == nullptr)
            return rv;
        if (count > asked)
            return CKR_GENERAL_ERROR;  // the module wrote past what it was given
        for (CK_ULONG i = 0; i < count; ++i)
            storeUlong(&phObject[i], objectLearned(hSession, found[i]));
        storeUlong(pulObjectCount, (W_ULONG)count);
        return rv;
    });
}

W_ULONG WIN_CALL w_C_FindObjectsFinal(W_ULONG hSession) {
    return ready([=] { return NATIVE(C_FindObjectsFinal, nativeSession(hSession)); });
}

// ---------------------------------------------------------------------------
// Slot events

W_ULONG WIN_CALL w_C_WaitForSlotEvent(W_ULONG flags, W_ULONG *pSlot, void *pReserved) {
    return ready([=]() -> CK_RV {
        CK_SLOT_ID slot = 0;
        CK_RV rv = NATIVE(C_WaitForSlotEvent, widenUlong(flags), pSlot != nullptr ? &slot : nullptr, pReserved);
        if (rv == CKR_OK && pSlot != nullptr)
            storeUlong(pSlot, slotNumber(slot));
        return rv;
    });
}

}  // extern "C"
