// The Windows face of the bridge, continued: cryptographic operations and
// keys. The byte buffers are shared (one address space); mechanisms (with
// their parameters), handles and lengths are translated.
#include "bridge_entry.h"
#include "bridge_mechanism.h"

extern "C" {

// An operation's mechanism and key: the mechanism's outputs go back to the
// caller whatever the module answered (a module may write lengths with a
// refusal).
static CK_RV operationInit(W_ULONG session, const W_MECHANISM *pMechanism,
                           CK_RV (*call)(CK_SESSION_HANDLE, CK_MECHANISM *, CK_OBJECT_HANDLE), W_ULONG key,
                           bool withKey) {
    NativeMechanism storage;
    CK_MECHANISM *mechanism;
    // The mechanism is translated before the entry is checked, so a malformed mechanism sent to a
    // function the module lacks is reported with mechanismIn's answer rather than
    // CKR_FUNCTION_NOT_SUPPORTED; on failure nothing reaches the module and mechanismBack is not
    // run.
    CK_RV rv = mechanismIn(pMechanism, session, &storage, &mechanism);
    if (rv != CKR_OK)
        return rv;
    // A null call stands for a module without this entry, the same answer the NATIVE macro gives
    // elsewhere.
    if (call == nullptr)
        return CKR_FUNCTION_NOT_SUPPORTED;
    // The key goes through nativeObjectIn, which also ties the key's mapping to this session so
    // its number stays valid while the session is open; a number never given out becomes
    // CK_INVALID_HANDLE, which the module refuses like any unknown handle.
    rv = call(nativeSession(session), mechanism, withKey ? nativeObjectIn(session, key) : CK_INVALID_HANDLE);
    mechanismBack(&storage);
    return rv;
}

// The lambda copies the arguments, and p11->name is read inside it only after ready has checked
// that the bridge is initialised and p11 is not null.
#define OPERATION_INIT(name)                                                                                 \
    W_ULONG WIN_CALL w_##name(W_ULONG hSession, W_MECHANISM *pMechanism, W_ULONG hKey) {                    \
        return ready([=] { return operationInit(hSession, pMechanism, p11->name, hKey, true); });           \
    }
OPERATION_INIT(C_EncryptInit)
OPERATION_INIT(C_DecryptInit)
OPERATION_INIT(C_SignInit)
OPERATION_INIT(C_SignRecoverInit)
OPERATION_INIT(C_VerifyInit)
OPERATION_INIT(C_VerifyRecoverInit)

static CK_RV digestInit(CK_SESSION_HANDLE session, CK_MECHANISM *mechanism, CK_OBJECT_HANDLE) {
    // C_DigestInit takes no key; this adapter gives it the three-argument shape operationInit
    // calls and drops the key.
    return p11->C_DigestInit(session, mechanism);
}

W_ULONG WIN_CALL w_C_DigestInit(W_ULONG hSession, W_MECHANISM *pMechanism) {
    return ready([=] {
        // Passing null when the module lacks C_DigestInit makes operationInit answer
        // CKR_FUNCTION_NOT_SUPPORTED; withKey false means hSession is never asked about key 0.
        return operationInit(hSession, pMechanism, p11->C_DigestInit != nullptr ? digestInit : nullptr, 0, false);
    });
}

// (session, input, input length, output, output length by address)
#define OPERATION_IN_OUT(name)                                                                               \
    W_ULONG WIN_CALL w_##name(W_ULONG hSession, CK_BYTE *pIn, W_ULONG ulInLen, CK_BYTE *pOut,               \
                              W_ULONG *pulOutLen) {                                                          \
        return ready([=] {                                                                                   \
            UlongRef length(pulOutLen);                                                                      \
            return length.back(NATIVE(name, nativeSession(hSession), pIn, ulInLen, pOut, length.ptr()));     \
        });                                                                                                  \
    }
// The caller's 32-bit output length is widened into a CK_ULONG, and back copies the module's value
// out on CKR_OK and also on CKR_BUFFER_TOO_SMALL. A size query with pOut null and a length of 0
// that the module answers with 256 therefore stores 256. A native length too large for 32 bits
// turns the answer into CKR_GENERAL_ERROR.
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
    W_ULONG WIN_CALL w_##name(W_ULONG hSession, CK_BYTE *pOut, W_ULONG *pulOutLen) {                        \
        return ready([=] {                                                                                   \
            UlongRef length(pulOutLen);                                                                      \
            return length.back(NATIVE(name, nativeSession(hSession), pOut, length.ptr()));                  \
        });                                                                                                  \
    }
OPERATION_OUT(C_EncryptFinal)
OPERATION_OUT(C_DecryptFinal)
OPERATION_OUT(C_DigestFinal)
OPERATION_OUT(C_SignFinal)

// (session, bytes, length)
#define OPERATION_IN(name)                                                                                   \
    W_ULONG WIN_CALL w_##name(W_ULONG hSession, CK_BYTE *pIn, W_ULONG ulInLen) {                            \
        return ready([=] { return NATIVE(name, nativeSession(hSession), pIn, ulInLen); });                  \
    }
OPERATION_IN(C_DigestUpdate)
OPERATION_IN(C_SignUpdate)
OPERATION_IN(C_VerifyUpdate)
OPERATION_IN(C_VerifyFinal)
OPERATION_IN(C_SeedRandom)
OPERATION_IN(C_GenerateRandom)

W_ULONG WIN_CALL w_C_DigestKey(W_ULONG hSession, W_ULONG hKey) {
    // The key is looked up through the session, so its mapping lives as long as that session.
    return ready([=] { return NATIVE(C_DigestKey, nativeSession(hSession), nativeObjectIn(hSession, hKey)); });
}

W_ULONG WIN_CALL w_C_Verify(W_ULONG hSession, CK_BYTE *pData, W_ULONG ulDataLen, CK_BYTE *pSignature,
                            W_ULONG ulSignatureLen) {
    return ready([=] {
        // Both lengths are inputs only, so nothing is written back and only the session handle is
        // translated.
        return NATIVE(C_Verify, nativeSession(hSession), pData, ulDataLen, pSignature, ulSignatureLen);
    });
}

// ---------------------------------------------------------------------------
// Keys

W_ULONG WIN_CALL w_C_GenerateKey(W_ULONG hSession, W_MECHANISM *pMechanism, W_ATTRIBUTE *pTemplate, W_ULONG ulCount,
                                 W_ULONG *phKey) {
    return ready([=]() -> CK_RV {
        NativeMechanism storage;
        CK_MECHANISM *mechanism;
        NativeTemplate tmpl;
        // The mechanism and the template are both converted before the call; either failure
        // returns at once without calling the module.
        CK_RV rv = mechanismIn(pMechanism, hSession, &storage, &mechanism);
        if (rv == CKR_OK)
            rv = templateIn(pTemplate, ulCount, &tmpl);
        if (rv != CKR_OK)
            return rv;
        // The module gets a local only when the caller gave phKey; a null phKey reaches the module
        // as null, so the module's own answer decides that case.
        CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
        // ulCount is passed unchanged as the count of converted attributes held in tmpl.
        rv = NATIVE(C_GenerateKey, nativeSession(hSession), mechanism, tmpl.data(), ulCount,
                    phKey != nullptr ? &key : nullptr);
        mechanismBack(&storage);
        // objectBack writes the caller's number only on CKR_OK, and learns the new key under this
        // session so that its mapping ends with the session.
        return objectBack(rv, hSession, key, phKey);
    });
}

W_ULONG WIN_CALL w_C_GenerateKeyPair(W_ULONG hSession, W_MECHANISM *pMechanism, W_ATTRIBUTE *pPublicKeyTemplate,
                                     W_ULONG ulPublicKeyAttributeCount, W_ATTRIBUTE *pPrivateKeyTemplate,
                                     W_ULONG ulPrivateKeyAttributeCount, W_ULONG *phPublicKey,
                                     W_ULONG *phPrivateKey) {
    return ready([=]() -> CK_RV {
        NativeMechanism storage;
        CK_MECHANISM *mechanism;
        NativeTemplate publicTemplate, privateTemplate;
        // The mechanism and both templates are converted in order; the first failure skips the
        // rest and the call.
        CK_RV rv = mechanismIn(pMechanism, hSession, &storage, &mechanism);
        if (rv == CKR_OK)
            rv = templateIn(pPublicKeyTemplate, ulPublicKeyAttributeCount, &publicTemplate);
        if (rv == CKR_OK)
            rv = templateIn(pPrivateKeyTemplate, ulPrivateKeyAttributeCount, &privateTemplate);
        if (rv != CKR_OK)
            return rv;
        CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE, privateKey = CK_INVALID_HANDLE;
        rv = NATIVE(C_GenerateKeyPair, nativeSession(hSession), mechanism, publicTemplate.data(),
                    ulPublicKeyAttributeCount, privateTemplate.data(), ulPrivateKeyAttributeCount,
                    phPublicKey != nullptr ? &publicKey : nullptr, phPrivateKey != nullptr ? &privateKey : nullptr);
        mechanismBack(&storage);
        // objectBack returns rv unchanged, so the first result can be dropped; both handles are
        // written only when the pair was made, and neither is written on failure.
        objectBack(rv, hSession, publicKey, phPublicKey);
        return objectBack(rv, hSession, privateKey, phPrivateKey);
    });
}

W_ULONG WIN_CALL w_C_WrapKey(W_ULONG hSession, W_MECHANISM *pMechanism, W_ULONG hWrappingKey, W_ULONG hKey,
                             CK_BYTE *pWrappedKey, W_ULONG *pulWrappedKeyLen) {
    return ready([=]() -> CK_RV {
        NativeMechanism storage;
        CK_MECHANISM *mechanism;
        // A mechanism that cannot be converted returns before either key is looked up.
        CK_RV rv = mechanismIn(pMechanism, hSession, &storage, &mechanism);
        if (rv != CKR_OK)
            return rv;
        UlongRef length(pulWrappedKeyLen);
        // The wrapped-key length works as in the in/out operations: a size query with pWrappedKey
        // null gets the needed length back. Both keys are mapped through this session.
        rv = length.back(NATIVE(C_WrapKey, nativeSession(hSession), mechanism, nativeObjectIn(hSession, hWrappingKey),
                                nativeObjectIn(hSession, hKey), pWrappedKey, length.ptr()));
        // mechanismBack runs after the length is settled, so both the length and the mechanism's
        // outputs reach the caller.
        mechanismBack(&storage);
        return rv;
    });
}

W_ULONG WIN_CALL w_C_UnwrapKey(W_ULONG hSession, W_MECHANISM *pMechanism, W_ULONG hUnwrappingKey,
                               CK_BYTE *pWrappedKey, W_ULONG ulWrappedKeyLen, W_ATTRIBUTE *pTemplate,
                               W_ULONG ulAttributeCount, W_ULONG *phKey) {
    return ready([=]() -> CK_RV {
        NativeMechanism storage;
        CK_MECHANISM *mechanism;
        NativeTemplate tmpl;
        CK_RV rv = mechanismIn(pMechanism, hSession, &storage, &mechanism);
        if (rv == CKR_OK)
            rv = templateIn(pTemplate, ulAttributeCount, &tmpl);
        if (rv != CKR_OK)
            return rv;
        CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
        // The wrapped bytes are passed as they are; only the mechanism, the unwrapping key and the
        // template are translated.
        rv = NATIVE(C_UnwrapKey, nativeSession(hSession), mechanism, nativeObjectIn(hSession, hUnwrappingKey),
                    pWrappedKey, ulWrappedKeyLen, tmpl.data(), ulAttributeCount, phKey != nullptr ? &key : nullptr);
        mechanismBack(&storage);
        // The unwrapped key's number is written only on CKR_OK and is learned under this session.
        return objectBack(rv, hSession, key, phKey);
    });
}

W_ULONG WIN_CALL w_C_DeriveKey(W_ULONG hSession, W_MECHANISM *pMechanism, W_ULONG hBaseKey, W_ATTRIBUTE *pTemplate,
                               W_ULONG ulAttributeCount, W_ULONG *phKey) {
    return ready([=]() -> CK_RV {
        NativeMechanism storage;
        CK_MECHANISM *mechanism;
        NativeTemplate tmpl;
        CK_RV rv = mechanismIn(pMechanism, hSession, &storage, &mechanism);
        if (rv == CKR_OK)
            rv = templateIn(pTemplate, ulAttributeCount, &tmpl);
        if (rv != CKR_OK)
            return rv;
        CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
        // The base key is mapped through this session like the other keys.
        rv = NATIVE(C_DeriveKey, nativeSession(hSession), mechanism, nativeObjectIn(hSession, hBaseKey), tmpl.data(),
                    ulAttributeCount, phKey != nullptr ? &key : nullptr);
        // Key material (SSL/TLS/WTLS) written into the parameter: its handles too.
        mechanismBack(&storage);
        // As with the other key functions, a derived key's number reaches the caller only on
        // CKR_OK.
        return objectBack(rv, hSession, key, phKey);
    });
}

// ---------------------------------------------------------------------------
// Parallel functions

W_ULONG WIN_CALL w_C_GetFunctionStatus(W_ULONG hSession) {
    // Only the session handle needs translating; the module's answer is passed through.
    return ready([=] { return NATIVE(C_GetFunctionStatus, nativeSession(hSession)); });
}

W_ULONG WIN_CALL w_C_CancelFunction(W_ULONG hSession) {
    // Answers CKR_FUNCTION_NOT_SUPPORTED through NATIVE when the module has no such entry.
    return ready([=] { return NATIVE(C_CancelFunction, nativeSession(hSession)); });
}

}  // extern "C"
