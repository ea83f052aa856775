// A native module in front of SoftHSM2 that widens every session and object
// handle it hands out beyond 32 bits (as OpenSC's are on a worker thread),
// and narrows them again on the way in; a handle it never gave out reaches
// SoftHSM2 as no handle at all. The real program runs through the bridge in
// front of it (run_bridge_e2e.sh with QTM_BRIDGE_E2E_SHIM). The module behind
// it: QUENVAR_SHIM_TARGET, SoftHSM2 by default.
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include "pkcs11.h"

namespace {

// This offset is added to every handle coming out, and it equals PROBE_HANDLE_BASE. Even handle 1
// ends up above 4 GiB, as 0x7fa2d0000001.
const CK_ULONG kOffset = 0x7fa2d0000000UL;
// t is loaded once by C_GetFunctionList and then kept. Every wrapper calls through it, so none may
// run before the first successful C_GetFunctionList.
CK_FUNCTION_LIST *t = nullptr;  // the module behind
// The list handed to callers: the module's entries, with each entry that takes a handle replaced
// by a wrapper below. It is rebuilt on every C_GetFunctionList.
CK_FUNCTION_LIST list;

// CK_INVALID_HANDLE stays as it is, so "no handle" still reads as none after widening.
CK_ULONG wide(CK_ULONG h) { return h == CK_INVALID_HANDLE ? h : h + kOffset; }
// For example, 0x7fa2d0000005 becomes 5. Any value at or below kOffset, 0 included, becomes
// CK_INVALID_HANDLE.
CK_ULONG narrow(CK_ULONG h) { return h > kOffset ? h - kOffset : CK_INVALID_HANDLE; }
// The returned handle is widened only on CKR_OK and only when the caller gave a place for it.
// Failed calls leave the caller's variable as the module left it.
CK_RV widened(CK_RV rv, CK_ULONG *h) {
    if (rv == CKR_OK && h != nullptr) *h = wide(*h);
    return rv;
}

// Session handles come out widened; the slot id, flags, application pointer and callback pass
// through unchanged.
CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS f, CK_VOID_PTR a, CK_NOTIFY n, CK_SESSION_HANDLE_PTR h) {
    return widened(t->C_OpenSession(slot, f, a, n, h), h);
}
CK_RV CloseSession(CK_SESSION_HANDLE s) { return t->C_CloseSession(narrow(s)); }
CK_RV GetSessionInfo(CK_SESSION_HANDLE s, CK_SESSION_INFO_PTR i) { return t->C_GetSessionInfo(narrow(s), i); }
CK_RV GetOperationState(CK_SESSION_HANDLE s, CK_BYTE_PTR p, CK_ULONG_PTR l) { return t->C_GetOperationState(narrow(s), p, l); }
// Both key handles of a saved operation state are narrowed along with the session.
CK_RV SetOperationState(CK_SESSION_HANDLE s, CK_BYTE_PTR p, CK_ULONG l, CK_OBJECT_HANDLE e, CK_OBJECT_HANDLE a) {
    return t->C_SetOperationState(narrow(s), p, l, narrow(e), narrow(a));
}
CK_RV Login(CK_SESSION_HANDLE s, CK_USER_TYPE u, CK_UTF8CHAR_PTR p, CK_ULONG l) { return t->C_Login(narrow(s), u, p, l); }
CK_RV Logout(CK_SESSION_HANDLE s) { return t->C_Logout(narrow(s)); }
CK_RV InitPIN(CK_SESSION_HANDLE s, CK_UTF8CHAR_PTR p, CK_ULONG l) { return t->C_InitPIN(narrow(s), p, l); }
CK_RV SetPIN(CK_SESSION_HANDLE s, CK_UTF8CHAR_PTR o, CK_ULONG ol, CK_UTF8CHAR_PTR n, CK_ULONG nl) {
    return t->C_SetPIN(narrow(s), o, ol, n, nl);
}
// Objects get widened handles, just as sessions do.
CK_RV CreateObject(CK_SESSION_HANDLE s, CK_ATTRIBUTE_PTR a, CK_ULONG n, CK_OBJECT_HANDLE_PTR o) {
    return widened(t->C_CreateObject(narrow(s), a, n, o), o);
}
CK_RV CopyObject(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_PTR a, CK_ULONG n, CK_OBJECT_HANDLE_PTR o) {
    return widened(t->C_CopyObject(narrow(s), narrow(h), a, n, o), o);
}
CK_RV DestroyObject(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h) { return t->C_DestroyObject(narrow(s), narrow(h)); }
CK_RV GetObjectSize(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, CK_ULONG_PTR l) { return t->C_GetObjectSize(narrow(s), narrow(h), l); }
CK_RV GetAttributeValue(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_PTR a, CK_ULONG n) {
    return t->C_GetAttributeValue(narrow(s), narrow(h), a, n);
}
CK_RV SetAttributeValue(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_PTR a, CK_ULONG n) {
    return t->C_SetAttributeValue(narrow(s), narrow(h), a, n);
}
CK_RV FindObjectsInit(CK_SESSION_HANDLE s, CK_ATTRIBUTE_PTR a, CK_ULONG n) { return t->C_FindObjectsInit(narrow(s), a, n); }
CK_RV FindObjects(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE_PTR o, CK_ULONG max, CK_ULONG_PTR n) {
    // Only the *n entries written are widened, and only when the call succeeded and both pointers
    // are set.
    CK_RV rv = t->C_FindObjects(narrow(s), o, max, n);
    if (rv == CKR_OK && o != nullptr && n != nullptr)
        for (CK_ULONG i = 0; i < *n; ++i) o[i] = wide(o[i]);
    return rv;
}
CK_RV FindObjectsFinal(CK_SESSION_HANDLE s) { return t->C_FindObjectsFinal(narrow(s)); }

// (session, mechanism, key)
#define INIT(name) \
    CK_RV name(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k) { return t->C_##name(narrow(s), m, narrow(k)); }
// Each expands to a wrapper that narrows the session and the key and passes the mechanism through
// as it is.
INIT(EncryptInit) INIT(DecryptInit) INIT(SignInit) INIT(SignRecoverInit) INIT(VerifyInit) INIT(VerifyRecoverInit)
CK_RV DigestInit(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m) { return t->C_DigestInit(narrow(s), m); }
CK_RV DigestKey(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE k) { return t->C_DigestKey(narrow(s), narrow(k)); }
// (session, in, in length, out, out length)
#define IN_OUT(name) \
    CK_RV name(CK_SESSION_HANDLE s, CK_BYTE_PTR i, CK_ULONG il, CK_BYTE_PTR o, CK_ULONG_PTR ol) { return t->C_##name(narrow(s), i, il, o, ol); }
// These take no handle but the session, so only the session is narrowed; buffers and lengths pass
// through as they are.
IN_OUT(Encrypt) IN_OUT(EncryptUpdate) IN_OUT(Decrypt) IN_OUT(DecryptUpdate) IN_OUT(Digest) IN_OUT(Sign)
IN_OUT(SignRecover) IN_OUT(VerifyRecover) IN_OUT(DigestEncryptUpdate) IN_OUT(DecryptDigestUpdate)
IN_OUT(SignEncryptUpdate) IN_OUT(DecryptVerifyUpdate)
#define OUT(name) \
    CK_RV name(CK_SESSION_HANDLE s, CK_BYTE_PTR o, CK_ULONG_PTR ol) { return t->C_##name(narrow(s), o, ol); }
OUT(EncryptFinal) OUT(DecryptFinal) OUT(DigestFinal) OUT(SignFinal)
#define IN(name) \
    CK_RV name(CK_SESSION_HANDLE s, CK_BYTE_PTR i, CK_ULONG il) { return t->C_##name(narrow(s), i, il); }
IN(DigestUpdate) IN(SignUpdate) IN(VerifyUpdate) IN(VerifyFinal) IN(SeedRandom) IN(GenerateRandom)
CK_RV Verify(CK_SESSION_HANDLE s, CK_BYTE_PTR d, CK_ULONG dl, CK_BYTE_PTR g, CK_ULONG gl) { return t->C_Verify(narrow(s), d, dl, g, gl); }
CK_RV GenerateKey(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_ATTRIBUTE_PTR a, CK_ULONG n, CK_OBJECT_HANDLE_PTR k) {
    return widened(t->C_GenerateKey(narrow(s), m, a, n, k), k);
}
CK_RV GenerateKeyPair(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_ATTRIBUTE_PTR pa, CK_ULONG pn, CK_ATTRIBUTE_PTR qa,
                      CK_ULONG qn, CK_OBJECT_HANDLE_PTR pub, CK_OBJECT_HANDLE_PTR priv) {
    // Both outputs share one return value. Success widens both, and a failure leaves both as the
    // module wrote them.
    CK_RV rv = t->C_GenerateKeyPair(narrow(s), m, pa, pn, qa, qn, pub, priv);
    widened(rv, pub);
    return widened(rv, priv);
}
// Both the wrapping key and the wrapped key are narrowed; the output bytes are passed through
// unchanged.
CK_RV WrapKey(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE w, CK_OBJECT_HANDLE k, CK_BYTE_PTR o, CK_ULONG_PTR ol) {
    return t->C_WrapKey(narrow(s), m, narrow(w), narrow(k), o, ol);
}
CK_RV UnwrapKey(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE u, CK_BYTE_PTR w, CK_ULONG wl, CK_ATTRIBUTE_PTR a,
                CK_ULONG n, CK_OBJECT_HANDLE_PTR k) {
    return widened(t->C_UnwrapKey(narrow(s), m, narrow(u), w, wl, a, n, k), k);
}
CK_RV DeriveKey(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE b, CK_ATTRIBUTE_PTR a, CK_ULONG n, CK_OBJECT_HANDLE_PTR k) {
    return widened(t->C_DeriveKey(narrow(s), m, narrow(b), a, n, k), k);
}
CK_RV GetFunctionStatus(CK_SESSION_HANDLE s) { return t->C_GetFunctionStatus(narrow(s)); }
CK_RV CancelFunction(CK_SESSION_HANDLE s) { return t->C_CancelFunction(narrow(s)); }

}  // namespace

extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR out) {
    if (out == nullptr) return CKR_ARGUMENTS_BAD;
    // Only the first call loads the target library and keeps its list in t; later calls reuse it.
    if (t == nullptr) {
        const char *path = getenv("QUENVAR_SHIM_TARGET");
        // QUENVAR_SHIM_TARGET is used if it is set and not empty, otherwise the SoftHSM2 path.
        // RTLD_LOCAL keeps the target's symbols, its own C_GetFunctionList among them, out of
        // global lookup.
        void *lib = dlopen(path != nullptr && *path != 0 ? path : "/usr/lib/softhsm/libsofthsm2.so", RTLD_NOW | RTLD_LOCAL);
        CK_C_GetFunctionList get = lib != nullptr ? (CK_C_GetFunctionList)dlsym(lib, "C_GetFunctionList") : nullptr;
        // A missing library or entry point leaves t null, so the next call tries again.
        if (get == nullptr || get(&t) != CKR_OK) return CKR_GENERAL_ERROR;
    }
    // Everything without a handle goes straight to the module behind.
    // (only the standard entries: the module's list ends there)
    memset(&list, 0, sizeof list);
    memcpy(&list, t, sizeof(CK_VERSION) + 68 * sizeof(void *));
    // This entry points back at the shim, so asking this list for a function list gives the shim's
    // list again, not the target's.
    list.C_GetFunctionList = C_GetFunctionList;
// Each entry that takes a session or object handle is replaced. Calls without one, such as
// C_Initialize or C_GetSlotList, stay as copied from the module.
#define SET(name) list.C_##name = name;
    SET(OpenSession) SET(CloseSession) SET(GetSessionInfo) SET(GetOperationState) SET(SetOperationState)
    SET(Login) SET(Logout) SET(InitPIN) SET(SetPIN) SET(CreateObject) SET(CopyObject) SET(DestroyObject)
    SET(GetObjectSize) SET(GetAttributeValue) SET(SetAttributeValue) SET(FindObjectsInit) SET(FindObjects)
    SET(FindObjectsFinal) SET(EncryptInit) SET(DecryptInit) SET(SignInit) SET(SignRecoverInit) SET(VerifyInit)
    SET(VerifyRecoverInit) SET(DigestInit) SET(DigestKey) SET(Encrypt) SET(EncryptUpdate) SET(Decrypt)
    SET(DecryptUpdate) SET(Digest) SET(Sign) SET(SignRecover) SET(VerifyRecover) SET(DigestEncryptUpdate)
    SET(DecryptDigestUpdate) SET(SignEncryptUpdate) SET(DecryptVerifyUpdate) SET(EncryptFinal) SET(DecryptFinal)
    SET(DigestFinal) SET(SignFinal) SET(DigestUpdate) SET(SignUpdate) SET(VerifyUpdate) SET(VerifyFinal)
    SET(SeedRandom) SET(GenerateRandom) SET(Verify) SET(GenerateKey) SET(GenerateKeyPair) SET(WrapKey)
    SET(UnwrapKey) SET(DeriveKey) SET(GetFunctionStatus) SET(CancelFunction)
#undef SET
    *out = &list;
    // Every caller gets a pointer to the same static list, which each later call rebuilds in
    // place.
    return CKR_OK;
}
