// The software token module across fork(): a child never goes on with its
// parent's module state.
//
// What a child inherits (sessions, logins, the token key, the open store.lock)
// is its parent's. So the child starts uninitialised: its calls answer
// CKR_CRYPTOKI_NOT_INITIALIZED until its own C_Initialize, which then succeeds
// and opens store.lock afresh. Its store locks then exclude the parent's, and
// other processes' (st_platform_posix.cpp says why a descriptor shared with
// the parent would not), and its failed logins and new objects are counted
// and written from what the store holds, not from its parent's copy.
//
// The forking thread holds the module mutex and then the process's store
// mutex (the order every call takes them in) across the fork: no other
// thread is halfway through a call whose state the child would copy, and in
// the child both are held by the one thread there is, which lets them go.
// Two copies of the module in one process each register their own handlers.
#include <new>

#include "module/st_module.h"

static void forkPrepare() {
    stM.mu.lock();
    stStoreForkPrepare();
}

static void forkParent() {
    stStoreForkDone();
    stM.mu.unlock();
}

static void forkChild() {
    stStoreForkDone();
    if (stM.initialized) {
        // Wipes the child's copy of every key and opened private object.
        stClearModuleState();
        // No call is under way (we hold the mutex), so the lock is not held;
        // closing our copy of the descriptor leaves the parent's lock alone.
        stM.lock.held = false;
        stStoreLockClose(&stM.lock);
    }
    // A thread parked in C_WaitForSlotEvent at the fork does not exist here,
    // yet the condition variable still counts it as a waiter: the child gets
    // a fresh one (the old one is left as it is, like the rest of the state
    // that is never destroyed).
    new (&stM.cv) std::condition_variable();
    stM.waiters = 0;
    stM.mu.unlock();
}

void stForkHandlersOnce() {
    if (stM.forkHandlers) return;
    stM.forkHandlers = true;
    stAtFork(forkPrepare, forkParent, forkChild);
}
