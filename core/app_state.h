// AppState: the one process-wide record of the program. Static storage, shared
// by the main thread, the slot watcher and the workers without a lock.
#ifndef QUENVAR_APP_STATE_H
#define QUENVAR_APP_STATE_H

#include <windows.h>

#include "panel_types.h"
#include "pkcs11.h"
#include "ui_tables.h"

enum {
    // Room for every object a token can hold: the table is static, so the UI
    // thread never reads memory that the listing worker moves.
    MAX_OBJECT_ROWS = 65536,
    PFX_PASSWORD_CHARS = 100,
    // The open-file dialog's buffer: every path it can return fits.
    PFX_PATH_CHARS = 300,
    // The three admin buttons and the fourth, PIN policy, that the
    // button-state rule enables per token.
    ADMIN_BUTTON_SLOTS = ADMIN_BUTTON_COUNT + 1
};

struct AppStateRecord {
    CK_FUNCTION_LIST *functionList;
    HMODULE moduleHandle;
    CK_ULONG slotCount;
    CK_SLOT_ID slotList[MAX_SLOTS];
    long currentSlot; // -1 after a selection was cleared
    CK_SESSION_HANDLE sessions[MAX_SLOTS];
    unsigned char policySupported[MAX_SLOTS];
    unsigned char adminMode;
    unsigned char workerBusy;
    unsigned char publicWarningPending;
    HWND slotListView;
    HWND tokenInfoListView;
    HWND objectListView;
    HWND tokenButtons[TOKEN_BUTTON_COUNT];
    HWND adminButtons[ADMIN_BUTTON_SLOTS]; // null outside administrator mode
    WNDPROC cellEditPrevProc;
    CK_OBJECT_HANDLE objectHandles[MAX_OBJECT_ROWS];
    wchar_t pfxPath[PFX_PATH_CHARS];
    wchar_t pfxPassword[PFX_PASSWORD_CHARS];
    unsigned char pfxImportChain;
    unsigned char pfxKeyExtractable;
    // Counts every emptying of objectListView. A listing inserts its rows only
    // while the count is the one it started with and its slot is still the
    // current one, so a row never stands for another token's object.
    volatile LONG objectListGeneration;
    // The slot whose objects the rows of objectListView show (-1: none yet).
    long objectListSlot;
    // Counts, per slot, the insertions and removals the slot watcher handled.
    // A dialog or command keeps the count of its slot from when the user
    // acted; a different count now means the token it was meant for is gone.
    volatile LONG tokenChanges[MAX_SLOTS];
};

extern AppStateRecord AppState;

// Puts every field back to its start value: zero, except currentSlot and objectListSlot (-1),
// publicWarningPending (set) and slot 0's policySupported entry (1).
void resetAppState();

#endif
