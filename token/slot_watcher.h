// slotWatcher: the thread that keeps the token panel in step with token
// insertion and removal for the life of the process.
#ifndef QUENVAR_SLOT_WATCHER_H
#define QUENVAR_SLOT_WATCHER_H

#include <windows.h>

#include "pkcs11.h"

// Thread procedure; the parameter is not used. Blocks in C_WaitForSlotEvent and
// handles each event. A module that cannot block (C_WaitForSlotEvent answers
// CKR_FUNCTION_NOT_SUPPORTED, or fails at once) is watched by comparing
// C_GetSlotList once a second instead; a wait that fails after blocking is
// retried after a pause that doubles up to a second.
DWORD WINAPI slotWatcher(LPVOID unused);

// Starts slotWatcher with CreateThread (default security and stack, at once),
// with the occupied slots of the start-up scan's list as those it knows: a
// fresh list read by the watcher would miss a token taken out after the scan
// read it and before the watcher started (its removal event would be taken for
// a slot already empty).
void startSlotWatcher(const CK_SLOT_ID *occupied, CK_ULONG count);

// The program never stops the watcher: it ends with the process. A test that
// runs several windows in one process stops each test's watcher before the
// next starts: request the stop, wake the module's blocked wait (C_Finalize),
// then wait for the thread to end.
void requestSlotWatcherStop();
bool waitSlotWatcherStopped(DWORD timeoutMs);

#endif
