// What every entry point of the bridge shares: the native module, the
// bridge's own record of initialisation, the guard that keeps exceptions and
// calls before C_Initialize out of the module, and the CK_ULONG a caller
// passes by address. Used by bridge.cpp and bridge_crypto.cpp.
#ifndef QUENVAR_BRIDGE_ENTRY_H
#define QUENVAR_BRIDGE_ENTRY_H

#include <string.h>

#include <atomic>
#include <new>

#include "bridge_convert.h"
#include "bridge_handles.h"

// The native module's list (null until it is loaded).
extern CK_FUNCTION_LIST *p11;
// The native list, loaded on the first call that needs it, whichever it is
// (null when there is no module that can serve).
CK_FUNCTION_LIST *loadedModule();
// True between a C_Initialize the module accepted and the C_Finalize that ends it.
extern std::atomic<bool> bridgeInitialized;
// Notes the calling thread as one Wine made (Windows code may run on it)
// while any session has a caller's callback; a module's own threads are
// never noted. Threads are told apart by their kernel id: the bridge keeps
// no thread-local variables (under Wine's loader they land on other memory).
void noteWineThread();
bool onWineThread();

#define NATIVE(name, ...) (p11->name != nullptr ? p11->name(__VA_ARGS__) : CKR_FUNCTION_NOT_SUPPORTED)

// Runs an entry point's body: nothing thrown leaves it (an allocation that
// fails is CKR_HOST_MEMORY), and the answer is in the caller's width.
template <typename Body>
W_ULONG guarded(Body body) {
    noteWineThread();
    try {
        return rvOut(body());
    } catch (const std::bad_alloc &) {
        return (W_ULONG)CKR_HOST_MEMORY;
    } catch (...) {
        return (W_ULONG)CKR_GENERAL_ERROR;
    }
}

// The same for every entry that needs an initialised module: before
// C_Initialize, or after C_Finalize, the answer is CKR_CRYPTOKI_NOT_INITIALIZED
// whatever the caller called first.
template <typename Body>
W_ULONG ready(Body body) {
    return guarded([&]() -> CK_RV {
        if (!bridgeInitialized.load(std::memory_order_acquire) || p11 == nullptr)
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        return body();
    });
}

// Loads and stores of the caller's CK_ULONGs, which may sit unaligned in a
// packed structure.
inline W_ULONG loadUlong(const W_ULONG *at) {
    W_ULONG v;
    memcpy(&v, at, sizeof v);
    return v;
}
inline void storeUlong(W_ULONG *at, W_ULONG v) { memcpy(at, &v, sizeof v); }

// A CK_ULONG the caller passes by address: widened on the way in, narrowed
// back on the way out.
struct UlongRef {
    CK_ULONG value = 0;
    W_ULONG *caller;
    explicit UlongRef(W_ULONG *c) : caller(c) {
        if (c != nullptr)
            value = widenUlong(loadUlong(c));
    }
    CK_ULONG *ptr() { return caller != nullptr ? &value : nullptr; }
    // rv of the call; a length that does not fit fails it (CKR_GENERAL_ERROR),
    // or with unavailable set becomes CK_UNAVAILABLE_INFORMATION.
    CK_RV back(CK_RV rv, bool unavailable = false) {
        if (caller != nullptr && (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL)) {
            W_ULONG narrow;
            if (!narrowUlong(value, &narrow)) {
                if (!unavailable)
                    return CKR_GENERAL_ERROR;
                narrow = W_UNAVAILABLE_INFORMATION;
            }
            storeUlong(caller, narrow);
        }
        return rv;
    }
};

// A handle the module hands out for a session, as the caller's number.
inline CK_RV objectBack(CK_RV rv, W_ULONG session, CK_OBJECT_HANDLE handle, W_ULONG *caller) {
    if (rv == CKR_OK && caller != nullptr)
        storeUlong(caller, objectLearned(session, handle));
    return rv;
}

#endif
