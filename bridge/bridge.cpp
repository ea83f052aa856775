// The Windows face of the bridge: a function list with Windows conventions
// whose every entry translates the call to the native module and its answer
// back (see bridge_convert.h for the values, bridge_slots.h for slot numbers).
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "bridge_convert.h"
#include "bridge_load.h"
#include "bridge_slots.h"

static CK_FUNCTION_LIST *p11 = nullptr;  // set before the list is handed out

#define NATIVE(name, ...) (p11->name != nullptr ? p11->name(__VA_ARGS__) : CKR_FUNCTION_NOT_SUPPORTED)

// A CK_ULONG the caller passes by address: widened on the way in, narrowed
// back (a value that does not fit fails the call) on the way out.
struct UlongRef {
    CK_ULONG value = 0;
    W_ULONG *caller;
    explicit UlongRef(W_ULONG *c) : caller(c) {
        if (c != nullptr)
            value = *c;
    }
    CK_ULONG *ptr() { return caller != nullptr ? &value : nullptr; }
    // rv of the call, or CKR_GENERAL_ERROR when the answer does not fit.
    W_ULONG back(CK_RV rv) {
        if (caller != nullptr) {
            W_ULONG narrow;
            if (!narrowUlong(value, &narrow))
                return (W_ULONG)CKR_GENERAL_ERROR;
            *caller = narrow;
        }
        return rvOut(rv);
    }
};

// A handle the module hands out, in the caller's width.
static W_ULONG handleBack(CK_RV rv, CK_ULONG handle, W_ULONG *caller) {
    if (rv == CKR_OK && caller != nullptr) {
        if (handle > 0xFFFFFFFFUL)
            return (W_ULONG)CKR_GENERAL_ERROR;
        *caller = (W_ULONG)handle;
    }
    return rvOut(rv);
}

// ---------------------------------------------------------------------------
// Library, slots and tokens

// The entry points are exported under their PKCS#11 names too (quenvar11.exports).
extern "C" {

static W_C_INITIALIZE_ARGS callerInitArgs;

static CK_RV nativeCreateMutex(CK_VOID_PTR_PTR mutex) { return callerInitArgs.CreateMutex(mutex); }
static CK_RV nativeDestroyMutex(CK_VOID_PTR mutex) { return callerInitArgs.DestroyMutex(mutex); }
static CK_RV nativeLockMutex(CK_VOID_PTR mutex) { return callerInitArgs.LockMutex(mutex); }
static CK_RV nativeUnlockMutex(CK_VOID_PTR mutex) { return callerInitArgs.UnlockMutex(mutex); }

W_ULONG WIN_CALL w_C_Initialize(void *pInitArgs) {
    passEnvironment();
    // The program calls from several threads without locking callbacks: the
    // module is asked to use the system's locking.
    CK_C_INITIALIZE_ARGS args;
    memset(&args, 0, sizeof args);
    args.flags = CKF_OS_LOCKING_OK;
    if (pInitArgs != nullptr) {
        memcpy(&callerInitArgs, pInitArgs, sizeof callerInitArgs);
        // Callbacks the caller gave reach the module through native thunks,
        // the ones it left out stay out, so that the module judges the set.
        args.CreateMutex = callerInitArgs.CreateMutex != nullptr ? nativeCreateMutex : nullptr;
        args.DestroyMutex = callerInitArgs.DestroyMutex != nullptr ? nativeDestroyMutex : nullptr;
        args.LockMutex = callerInitArgs.LockMutex != nullptr ? nativeLockMutex : nullptr;
        args.UnlockMutex = callerInitArgs.UnlockMutex != nullptr ? nativeUnlockMutex : nullptr;
        // A caller that brings all its own locks and no CKF_OS_LOCKING_OK insists
        // on them: the module uses them or answers CKR_CANT_LOCK. Otherwise the
        // system's locking is allowed, as it is for a caller without arguments.
        bool ownLocks = args.CreateMutex != nullptr && args.DestroyMutex != nullptr &&
                        args.LockMutex != nullptr && args.UnlockMutex != nullptr;
        args.flags = widenUlong(callerInitArgs.flags) | (ownLocks ? 0 : CKF_OS_LOCKING_OK);
        args.pReserved = callerInitArgs.pReserved;
    }
    return rvOut(NATIVE(C_Initialize, &args));
}

W_ULONG WIN_CALL w_C_Finalize(void *pReserved) { return rvOut(NATIVE(C_Finalize, pReserved)); }

W_ULONG WIN_CALL w_C_GetInfo(W_INFO *pInfo) {
    CK_INFO info;
    memset(&info, 0, sizeof info);
    CK_RV rv = NATIVE(C_GetInfo, pInfo != nullptr ? &info : nullptr);
    if (rv == CKR_OK && pInfo != nullptr)
        rv = infoOut(info, pInfo);
    return rvOut(rv);
}

static W_FUNCTION_LIST windowsList;

W_ULONG WIN_CALL w_C_GetFunctionList(W_FUNCTION_LIST **ppFunctionList) {
    if (ppFunctionList == nullptr)
        return (W_ULONG)CKR_ARGUMENTS_BAD;
    *ppFunctionList = &windowsList;
    return (W_ULONG)CKR_OK;
}

W_ULONG WIN_CALL w_C_GetSlotList(CK_BBOOL tokenPresent, W_ULONG *pSlotList, W_ULONG *pulCount) {
    if (pulCount == nullptr)
        return rvOut(NATIVE(C_GetSlotList, tokenPresent, nullptr, nullptr));
    // Numbers follow the module's order of all its slots, also when only the
    // slots with a token are asked for.
    CK_RV rv = refreshSlotNumbers(p11);
    if (rv != CKR_OK)
        return rvOut(rv);
    std::vector<CK_SLOT_ID> list;
    for (int attempt = 0; attempt < 8; ++attempt) {
        CK_ULONG count = 0;
        rv = NATIVE(C_GetSlotList, tokenPresent, nullptr, &count);
        if (rv != CKR_OK)
            return rvOut(rv);
        list.resize(count + 1);
        rv = NATIVE(C_GetSlotList, tokenPresent, list.data(), &count);
        if (rv == CKR_OK) {
            list.resize(count);
            break;
        }
        if (rv != CKR_BUFFER_TOO_SMALL)
            return rvOut(rv);
    }
    if (rv != CKR_OK)
        return rvOut(rv);
    W_ULONG room = *pulCount;
    *pulCount = (W_ULONG)list.size();
    if (pSlotList == nullptr)
        return (W_ULONG)CKR_OK;
    if (room < list.size())
        return (W_ULONG)CKR_BUFFER_TOO_SMALL;
    for (size_t i = 0; i < list.size(); ++i)
        pSlotList[i] = slotNumber(list[i]);
    return (W_ULONG)CKR_OK;
}

W_ULONG WIN_CALL w_C_GetSlotInfo(W_ULONG slotID, W_SLOT_INFO *pInfo) {
    CK_SLOT_INFO info;
    memset(&info, 0, sizeof info);
    CK_RV rv = NATIVE(C_GetSlotInfo, nativeSlotId(p11, slotID), pInfo != nullptr ? &info : nullptr);
    if (rv == CKR_OK && pInfo != nullptr)
        rv = slotInfoOut(info, pInfo);
    return rvOut(rv);
}

W_ULONG WIN_CALL w_C_GetTokenInfo(W_ULONG slotID, W_TOKEN_INFO *pInfo) {
    CK_TOKEN_INFO info;
    memset(&info, 0, sizeof info);
    CK_RV rv = NATIVE(C_GetTokenInfo, nativeSlotId(p11, slotID), pInfo != nullptr ? &info : nullptr);
    if (rv == CKR_OK && pInfo != nullptr)
        rv = tokenInfoOut(info, pInfo);
    return rvOut(rv);
}

W_ULONG WIN_CALL w_C_GetMechanismList(W_ULONG slotID, W_ULONG *pMechanismList, W_ULONG *pulCount) {
    UlongRef count(pulCount);
    std::vector<CK_MECHANISM_TYPE> list(pMechanismList != nullptr && pulCount != nullptr ? *pulCount + 1 : 1);
    CK_RV rv = NATIVE(C_GetMechanismList, nativeSlotId(p11, slotID),
                                          pMechanismList != nullptr ? list.data() : nullptr, count.ptr());
    if (rv == CKR_OK && pMechanismList != nullptr && pulCount != nullptr) {
        if (count.value > *pulCount)
            return (W_ULONG)CKR_GENERAL_ERROR;
        for (CK_ULONG i = 0; i < count.value; ++i)
            if (!narrowUlong(list[i], &pMechanismList[i]))
                return (W_ULONG)CKR_GENERAL_ERROR;
    }
    return count.back(rv);
}

W_ULONG WIN_CALL w_C_GetMechanismInfo(W_ULONG slotID, W_ULONG type, W_MECHANISM_INFO *pInfo) {
    CK_MECHANISM_INFO info;
    memset(&info, 0, sizeof info);
    CK_RV rv = NATIVE(C_GetMechanismInfo, nativeSlotId(p11, slotID), widenUlong(type),
                                          pInfo != nullptr ? &info : nullptr);
    if (rv == CKR_OK && pInfo != nullptr)
        rv = mechanismInfoOut(info, pInfo);
    return rvOut(rv);
}

W_ULONG WIN_CALL w_C_InitToken(W_ULONG slotID, CK_UTF8CHAR *pPin, W_ULONG ulPinLen, CK_UTF8CHAR *pLabel) {
    return rvOut(NATIVE(C_InitToken, nativeSlotId(p11, slotID), pPin, ulPinLen, pLabel));
}

W_ULONG WIN_CALL w_C_InitPIN(W_ULONG hSession, CK_UTF8CHAR *pPin, W_ULONG ulPinLen) {
    return rvOut(NATIVE(C_InitPIN, hSession, pPin, ulPinLen));
}

W_ULONG WIN_CALL w_C_SetPIN(W_ULONG hSession, CK_UTF8CHAR *pOldPin, W_ULONG ulOldLen, CK_UTF8CHAR *pNewPin,
                                   W_ULONG ulNewLen) {
    return rvOut(NATIVE(C_SetPIN, hSession, pOldPin, ulOldLen, pNewPin, ulNewLen));
}

// ---------------------------------------------------------------------------
// Sessions

// A caller's surrender callback, reached from the module through a thunk.
struct NotifyTarget {
    W_NOTIFY notify;
    void *application;
};

static CK_RV nativeNotify(CK_SESSION_HANDLE hSession, CK_NOTIFICATION event, CK_VOID_PTR application) {
    NotifyTarget *target = (NotifyTarget *)application;
    W_ULONG session, what;
    if (!narrowUlong(hSession, &session) || !narrowUlong(event, &what))
        return CKR_GENERAL_ERROR;
    return target->notify(session, what, target->application);
}

W_ULONG WIN_CALL w_C_OpenSession(W_ULONG slotID, W_ULONG flags, void *pApplication, W_NOTIFY Notify,
                                        W_ULONG *phSession) {
    CK_NOTIFY nativeCallback = nullptr;
    void *application = pApplication;
    if (Notify != nullptr) {
        // Kept for the life of the process: the module may call it at any time
        // the session is open, and sessions end without telling the bridge
        // (C_CloseAllSessions, token removal).
        NotifyTarget *target = new NotifyTarget{Notify, pApplication};
        nativeCallback = nativeNotify;
        application = target;
    }
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    CK_RV rv = NATIVE(C_OpenSession, nativeSlotId(p11, slotID), flags, application, nativeCallback,
                                     phSession != nullptr ? &session : nullptr);
    return handleBack(rv, session, phSession);
}

W_ULONG WIN_CALL w_C_CloseSession(W_ULONG hSession) { return rvOut(NATIVE(C_CloseSession, hSession)); }

W_ULONG WIN_CALL w_C_CloseAllSessions(W_ULONG slotID) {
    return rvOut(NATIVE(C_CloseAllSessions, nativeSlotId(p11, slotID)));
}

W_ULONG WIN_CALL w_C_GetSessionInfo(W_ULONG hSession, W_SESSION_INFO *pInfo) {
    CK_SESSION_INFO info;
    memset(&info, 0, sizeof info);
    CK_RV rv = NATIVE(C_GetSessionInfo, hSession, pInfo != nullptr ? &info : nullptr);
    if (rv == CKR_OK && pInfo != nullptr) {
        W_SESSION_INFO out;
        out.slotID = slotNumber(info.slotID);
        if (!narrowUlong(info.state, &out.state) || !narrowUlong(info.flags, &out.flags) ||
            !narrowUlong(info.ulDeviceError, &out.ulDeviceError))
            return (W_ULONG)CKR_GENERAL_ERROR;
        memcpy(pInfo, &out, sizeof out);
    }
    return rvOut(rv);
}

W_ULONG WIN_CALL w_C_GetOperationState(W_ULONG hSession, CK_BYTE *pOperationState,
                                              W_ULONG *pulOperationStateLen) {
    UlongRef length(pulOperationStateLen);
    return length.back(NATIVE(C_GetOperationState, hSession, pOperationState, length.ptr()));
}

W_ULONG WIN_CALL w_C_SetOperationState(W_ULONG hSession, CK_BYTE *pOperationState,
                                              W_ULONG ulOperationStateLen, W_ULONG hEncryptionKey,
                                              W_ULONG hAuthenticationKey) {
    return rvOut(NATIVE(C_SetOperationState, hSession, pOperationState, ulOperationStateLen, hEncryptionKey,
                                             hAuthenticationKey));
}

W_ULONG WIN_CALL w_C_Login(W_ULONG hSession, W_ULONG userType, CK_UTF8CHAR *pPin, W_ULONG ulPinLen) {
    return rvOut(NATIVE(C_Login, hSession, widenUlong(userType), pPin, ulPinLen));
}

W_ULONG WIN_CALL w_C_Logout(W_ULONG hSession) { return rvOut(NATIVE(C_Logout, hSession)); }

// ---------------------------------------------------------------------------
// Objects

W_ULONG WIN_CALL w_C_CreateObject(W_ULONG hSession, W_ATTRIBUTE *pTemplate, W_ULONG ulCount,
                                         W_ULONG *phObject) {
    NativeTemplate tmpl;
    CK_RV rv = templateIn(pTemplate, ulCount, &tmpl);
    if (rv != CKR_OK)
        return rvOut(rv);
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    rv = NATIVE(C_CreateObject, hSession, tmpl.data(), ulCount, phObject != nullptr ? &object : nullptr);
    return handleBack(rv, object, phObject);
}

W_ULONG WIN_CALL w_C_CopyObject(W_ULONG hSession, W_ULONG hObject, W_ATTRIBUTE *pTemplate, W_ULONG ulCount,
                                       W_ULONG *phNewObject) {
    NativeTemplate tmpl;
    CK_RV rv = templateIn(pTemplate, ulCount, &tmpl);
    if (rv != CKR_OK)
        return rvOut(rv);
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    rv = NATIVE(C_CopyObject, hSession, hObject, tmpl.data(), ulCount, phNewObject != nullptr ? &object : nullptr);
    return handleBack(rv, object, phNewObject);
}

W_ULONG WIN_CALL w_C_DestroyObject(W_ULONG hSession, W_ULONG hObject) {
    return rvOut(NATIVE(C_DestroyObject, hSession, hObject));
}

W_ULONG WIN_CALL w_C_GetObjectSize(W_ULONG hSession, W_ULONG hObject, W_ULONG *pulSize) {
    UlongRef size(pulSize);
    return size.back(NATIVE(C_GetObjectSize, hSession, hObject, size.ptr()));
}

W_ULONG WIN_CALL w_C_GetAttributeValue(W_ULONG hSession, W_ULONG hObject, W_ATTRIBUTE *pTemplate,
                                              W_ULONG ulCount) {
    NativeTemplate tmpl;
    CK_RV rv = templateForQuery(pTemplate, ulCount, &tmpl);
    if (rv != CKR_OK)
        return rvOut(rv);
    rv = NATIVE(C_GetAttributeValue, hSession, hObject, tmpl.data(), ulCount);
    // These answers fill the template (each attribute says what became of it).
    if (rv == CKR_OK || rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_ATTRIBUTE_TYPE_INVALID ||
        rv == CKR_BUFFER_TOO_SMALL) {
        if (templateBack(tmpl, pTemplate, ulCount) != CKR_OK)
            return (W_ULONG)CKR_GENERAL_ERROR;
    }
    return rvOut(rv);
}

W_ULONG WIN_CALL w_C_SetAttributeValue(W_ULONG hSession, W_ULONG hObject, W_ATTRIBUTE *pTemplate,
                                              W_ULONG ulCount) {
    NativeTemplate tmpl;
    CK_RV rv = templateIn(pTemplate, ulCount, &tmpl);
    if (rv != CKR_OK)
        return rvOut(rv);
    return rvOut(NATIVE(C_SetAttributeValue, hSession, hObject, tmpl.data(), ulCount));
}

W_ULONG WIN_CALL w_C_FindObjectsInit(W_ULONG hSession, W_ATTRIBUTE *pTemplate, W_ULONG ulCount) {
    NativeTemplate tmpl;
    CK_RV rv = templateIn(pTemplate, ulCount, &tmpl);
    if (rv != CKR_OK)
        return rvOut(rv);
    return rvOut(NATIVE(C_FindObjectsInit, hSession, tmpl.data(), ulCount));
}

W_ULONG WIN_CALL w_C_FindObjects(W_ULONG hSession, W_ULONG *phObject, W_ULONG ulMaxObjectCount,
                                        W_ULONG *pulObjectCount) {
    std::vector<CK_OBJECT_HANDLE> found(phObject != nullptr ? (size_t)ulMaxObjectCount + 1 : 1);
    UlongRef count(pulObjectCount);
    CK_RV rv = NATIVE(C_FindObjects, hSession, phObject != nullptr ? found.data() : nullptr, ulMaxObjectCount,
                                     count.ptr());
    if (rv == CKR_OK && phObject != nullptr && pulObjectCount != nullptr) {
        if (count.value > ulMaxObjectCount)
            return (W_ULONG)CKR_GENERAL_ERROR;
        for (CK_ULONG i = 0; i < count.value; ++i) {
            if (found[i] > 0xFFFFFFFFUL)
                return (W_ULONG)CKR_GENERAL_ERROR;
            phObject[i] = (W_ULONG)found[i];
        }
    }
    return count.back(rv);
}

W_ULONG WIN_CALL w_C_FindObjectsFinal(W_ULONG hSession) { return rvOut(NATIVE(C_FindObjectsFinal, hSession)); }

// ---------------------------------------------------------------------------
// Cryptographic operations: the byte buffers are shared (one address space),
// only mechanisms, handles and lengths are translated.

#define OPERATION_INIT(name)                                                                                 \
    W_ULONG WIN_CALL w_##name(W_ULONG hSession, W_MECHANISM *pMechanism, W_ULONG hKey) {              \
        NativeMechanism storage;                                                                             \
        CK_MECHANISM *mechanism;                                                                             \
        CK_RV rv = mechanismIn(pMechanism, &storage, &mechanism);                                            \
        if (rv != CKR_OK)                                                                                    \
            return rvOut(rv);                                                                                \
        return rvOut(NATIVE(name, hSession, mechanism, hKey));                                               \
    }
OPERATION_INIT(C_EncryptInit)
OPERATION_INIT(C_DecryptInit)
OPERATION_INIT(C_SignInit)
OPERATION_INIT(C_SignRecoverInit)
OPERATION_INIT(C_VerifyInit)
OPERATION_INIT(C_VerifyRecoverInit)

// (session, input, input length, output, output length by address)
#define OPERATION_IN_OUT(name)                                                                               \
    W_ULONG WIN_CALL w_##name(W_ULONG hSession, CK_BYTE *pIn, W_ULONG ulInLen, CK_BYTE *pOut,         \
                                     W_ULONG *pulOutLen) {                                                   \
        UlongRef length(pulOutLen);                                                                          \
        return length.back(NATIVE(name, hSession, pIn, ulInLen, pOut, length.ptr()));                       \
    }
OPERATION_IN_OUT(C_Encrypt)
OPERATION_IN_OUT(C_EncryptUpdate)
OPERATION_IN_OUT(C_Decrypt)
OPERATION_IN_OUT(C_DecryptUpdate)
OPERATION_IN_OUT(C_Digest)
OPERATION_IN_OUT(C_Sign)
OPERATION_IN_OUT(C_SignRecover)
OPERATION_IN_OUT(C_VerifyRecover)
OPERATION_IN_OUT(C_DigestEncryptUpdate)
OPERATION_IN_OUT(C_DecryptDigestUpdate)
OPERATION_IN_OUT(C_SignEncryptUpdate)
OPERATION_IN_OUT(C_DecryptVerifyUpdate)

// (session, output, output length by address)
#define OPERATION_OUT(name)                                                                                  \
    W_ULONG WIN_CALL w_##name(W_ULONG hSession, CK_BYTE *pOut, W_ULONG *pulOutLen) {                  \
        UlongRef length(pulOutLen);                                                                          \
        return length.back(NATIVE(name, hSession, pOut, length.ptr()));                                      \
    }
OPERATION_OUT(C_EncryptFinal)
OPERATION_OUT(C_DecryptFinal)
OPERATION_OUT(C_DigestFinal)
OPERATION_OUT(C_SignFinal)

// (session, bytes, length)
#define OPERATION_IN(name)                                                                                   \
    W_ULONG WIN_CALL w_##name(W_ULONG hSession, CK_BYTE *pIn, W_ULONG ulInLen) {                      \
        return rvOut(NATIVE(name, hSession, pIn, ulInLen));                                                  \
    }
OPERATION_IN(C_DigestUpdate)
OPERATION_IN(C_SignUpdate)
OPERATION_IN(C_VerifyUpdate)
OPERATION_IN(C_VerifyFinal)
OPERATION_IN(C_SeedRandom)
OPERATION_IN(C_GenerateRandom)

W_ULONG WIN_CALL w_C_DigestInit(W_ULONG hSession, W_MECHANISM *pMechanism) {
    NativeMechanism storage;
    CK_MECHANISM *mechanism;
    CK_RV rv = mechanismIn(pMechanism, &storage, &mechanism);
    if (rv != CKR_OK)
        return rvOut(rv);
    return rvOut(NATIVE(C_DigestInit, hSession, mechanism));
}

W_ULONG WIN_CALL w_C_DigestKey(W_ULONG hSession, W_ULONG hKey) { return rvOut(NATIVE(C_DigestKey, hSession, hKey)); }

W_ULONG WIN_CALL w_C_Verify(W_ULONG hSession, CK_BYTE *pData, W_ULONG ulDataLen, CK_BYTE *pSignature,
                                   W_ULONG ulSignatureLen) {
    return rvOut(NATIVE(C_Verify, hSession, pData, ulDataLen, pSignature, ulSignatureLen));
}

// ---------------------------------------------------------------------------
// Keys

// The mechanism and the template of a call that makes one key, in native form.
static CK_RV mechanismAndTemplateIn(const W_MECHANISM *pMechanism, NativeMechanism *storage, CK_MECHANISM **mechanism,
                                    const W_ATTRIBUTE *pTemplate, W_ULONG count, NativeTemplate *tmpl) {
    CK_RV rv = mechanismIn(pMechanism, storage, mechanism);
    return rv == CKR_OK ? templateIn(pTemplate, count, tmpl) : rv;
}

W_ULONG WIN_CALL w_C_GenerateKey(W_ULONG hSession, W_MECHANISM *pMechanism, W_ATTRIBUTE *pTemplate,
                                        W_ULONG ulCount, W_ULONG *phKey) {
    NativeMechanism storage;
    CK_MECHANISM *mechanism;
    NativeTemplate tmpl;
    CK_RV rv = mechanismAndTemplateIn(pMechanism, &storage, &mechanism, pTemplate, ulCount, &tmpl);
    if (rv != CKR_OK)
        return rvOut(rv);
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    rv = NATIVE(C_GenerateKey, hSession, mechanism, tmpl.data(), ulCount, phKey != nullptr ? &key : nullptr);
    return handleBack(rv, key, phKey);
}

W_ULONG WIN_CALL w_C_GenerateKeyPair(W_ULONG hSession, W_MECHANISM *pMechanism, W_ATTRIBUTE *pPublicKeyTemplate,
                                            W_ULONG ulPublicKeyAttributeCount, W_ATTRIBUTE *pPrivateKeyTemplate,
                                            W_ULONG ulPrivateKeyAttributeCount, W_ULONG *phPublicKey,
                                            W_ULONG *phPrivateKey) {
    NativeMechanism storage;
    CK_MECHANISM *mechanism;
    NativeTemplate publicTemplate, privateTemplate;
    CK_RV rv = mechanismIn(pMechanism, &storage, &mechanism);
    if (rv == CKR_OK)
        rv = templateIn(pPublicKeyTemplate, ulPublicKeyAttributeCount, &publicTemplate);
    if (rv == CKR_OK)
        rv = templateIn(pPrivateKeyTemplate, ulPrivateKeyAttributeCount, &privateTemplate);
    if (rv != CKR_OK)
        return rvOut(rv);
    CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE, privateKey = CK_INVALID_HANDLE;
    rv = NATIVE(C_GenerateKeyPair, hSession, mechanism, publicTemplate.data(), ulPublicKeyAttributeCount,
                                   privateTemplate.data(), ulPrivateKeyAttributeCount,
                                   phPublicKey != nullptr ? &publicKey : nullptr,
                                   phPrivateKey != nullptr ? &privateKey : nullptr);
    W_ULONG result = handleBack(rv, publicKey, phPublicKey);
    if (result != CKR_OK)
        return result;
    return handleBack(rv, privateKey, phPrivateKey);
}

W_ULONG WIN_CALL w_C_WrapKey(W_ULONG hSession, W_MECHANISM *pMechanism, W_ULONG hWrappingKey, W_ULONG hKey,
                                    CK_BYTE *pWrappedKey, W_ULONG *pulWrappedKeyLen) {
    NativeMechanism storage;
    CK_MECHANISM *mechanism;
    CK_RV rv = mechanismIn(pMechanism, &storage, &mechanism);
    if (rv != CKR_OK)
        return rvOut(rv);
    UlongRef length(pulWrappedKeyLen);
    return length.back(NATIVE(C_WrapKey, hSession, mechanism, hWrappingKey, hKey, pWrappedKey, length.ptr()));
}

W_ULONG WIN_CALL w_C_UnwrapKey(W_ULONG hSession, W_MECHANISM *pMechanism, W_ULONG hUnwrappingKey,
                                      CK_BYTE *pWrappedKey, W_ULONG ulWrappedKeyLen, W_ATTRIBUTE *pTemplate,
                                      W_ULONG ulAttributeCount, W_ULONG *phKey) {
    NativeMechanism storage;
    CK_MECHANISM *mechanism;
    NativeTemplate tmpl;
    CK_RV rv = mechanismAndTemplateIn(pMechanism, &storage, &mechanism, pTemplate, ulAttributeCount, &tmpl);
    if (rv != CKR_OK)
        return rvOut(rv);
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    rv = NATIVE(C_UnwrapKey, hSession, mechanism, hUnwrappingKey, pWrappedKey, ulWrappedKeyLen, tmpl.data(),
                             ulAttributeCount, phKey != nullptr ? &key : nullptr);
    return handleBack(rv, key, phKey);
}

W_ULONG WIN_CALL w_C_DeriveKey(W_ULONG hSession, W_MECHANISM *pMechanism, W_ULONG hBaseKey,
                                      W_ATTRIBUTE *pTemplate, W_ULONG ulAttributeCount, W_ULONG *phKey) {
    NativeMechanism storage;
    CK_MECHANISM *mechanism;
    NativeTemplate tmpl;
    CK_RV rv = mechanismAndTemplateIn(pMechanism, &storage, &mechanism, pTemplate, ulAttributeCount, &tmpl);
    if (rv != CKR_OK)
        return rvOut(rv);
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    rv = NATIVE(C_DeriveKey, hSession, mechanism, hBaseKey, tmpl.data(), ulAttributeCount,
                             phKey != nullptr ? &key : nullptr);
    return handleBack(rv, key, phKey);
}

// ---------------------------------------------------------------------------
// Parallel functions and slot events

W_ULONG WIN_CALL w_C_GetFunctionStatus(W_ULONG hSession) { return rvOut(NATIVE(C_GetFunctionStatus, hSession)); }
W_ULONG WIN_CALL w_C_CancelFunction(W_ULONG hSession) { return rvOut(NATIVE(C_CancelFunction, hSession)); }

W_ULONG WIN_CALL w_C_WaitForSlotEvent(W_ULONG flags, W_ULONG *pSlot, void *pReserved) {
    CK_SLOT_ID slot = 0;
    CK_RV rv = NATIVE(C_WaitForSlotEvent, flags, pSlot != nullptr ? &slot : nullptr, pReserved);
    if (rv == CKR_OK && pSlot != nullptr)
        *pSlot = slotNumber(slot);
    return rvOut(rv);
}

}  // extern "C"

// ---------------------------------------------------------------------------
// The list

static void fillWindowsList() {
    static void *const entries[W_STANDARD_FUNCTIONS] = {
#define W_ENTRY(name, params, args) (void *)w_##name,
        CK_STANDARD_FUNCTIONS(W_ENTRY)
#undef W_ENTRY
    };
    windowsList.version = p11->version;
    memcpy(windowsList.entries, entries, sizeof entries);
    // No vendor functions: the entries where they would be stay null.
    windowsList.entries[W_STANDARD_FUNCTIONS] = nullptr;
    windowsList.entries[W_STANDARD_FUNCTIONS + 1] = nullptr;
}

extern "C" W_ULONG WIN_CALL C_GetFunctionList(W_FUNCTION_LIST **ppFunctionList) {
    if (ppFunctionList == nullptr)
        return (W_ULONG)CKR_ARGUMENTS_BAD;
    CK_FUNCTION_LIST *native = nativeModule();
    if (native == nullptr)
        return (W_ULONG)CKR_GENERAL_ERROR;
    p11 = native;
    fillWindowsList();
    *ppFunctionList = &windowsList;
    return (W_ULONG)CKR_OK;
}
