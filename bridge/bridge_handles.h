// Session and object handles as the Windows program sees them: 32-bit numbers
// the bridge gives out for whatever the native module hands out (a module may
// use memory addresses, far above 4 GiB). The same native handle keeps the
// same number while its mapping lives; an object's mapping lives while a
// session that learned it is open (and ends with C_DestroyObject), so that a
// program listing the same objects again and again does not make it grow.
#ifndef QUENVAR_BRIDGE_HANDLES_H
#define QUENVAR_BRIDGE_HANDLES_H

#include <stddef.h>

#include "bridge_types.h"

// A caller's surrender callback, reached from the module through a thunk; it
// belongs to its session and ends with it.
struct NotifyTarget {
    W_NOTIFY notify;
    void *application;
    W_ULONG session;  // the caller's number of the session, once it has one
};

// The native session of a number; CK_INVALID_HANDLE for a number the bridge
// never gave out (the module then refuses it as it refuses any unknown one).
CK_SESSION_HANDLE nativeSession(W_ULONG session);
// A number for a session the module just opened on that native slot; the
// target (may be null) is owned by the session from now on.
W_ULONG sessionOpened(CK_SESSION_HANDLE native, CK_SLOT_ID slot, NotifyTarget *target);
// The session is gone: its number and its objects' mappings are released.
void sessionClosed(W_ULONG session);
// All sessions of a native slot are gone.
void slotSessionsClosed(CK_SLOT_ID slot);
// Everything is released (C_Finalize).
void allHandlesReleased();

// The native object of a number; CK_INVALID_HANDLE for an unknown number.
CK_OBJECT_HANDLE nativeObject(W_ULONG object);
// The same, used through a session: the object's mapping then also lives
// while that session is open.
CK_OBJECT_HANDLE nativeObjectIn(W_ULONG session, W_ULONG object);
// The number of a native object learned through a session (the same number
// as before while the object's mapping lives). 0 for CK_INVALID_HANDLE.
W_ULONG objectLearned(W_ULONG session, CK_OBJECT_HANDLE native);
// The object was destroyed: its number is released.
void objectDestroyed(W_ULONG object);

// How many mappings live now (for tests and the benchmark's check).
size_t liveSessionMappings();
size_t liveObjectMappings();

#endif
