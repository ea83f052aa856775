// The token panel: slot rows, token information, button states, and the start-up
// scan. Every function runs on whichever thread calls it; list views and
// buttons are changed with SendMessageW/EnableWindow, so a call from another
// thread waits until the main thread has carried the change out.
#ifndef QUENVAR_TOKEN_PANEL_H
#define QUENVAR_TOKEN_PANEL_H

#include <windows.h>

#include "pkcs11.h"

// 1 when the PIN policy button may be offered for this token: its model has a
// policy and the module has the two vendor functions.
unsigned char tokenPolicySupported(const CK_TOKEN_INFO *info);

// Column 0 of slot row `row`: the 32-byte label trimmed in place and widened,
// or the empty text when label is null.
void setSlotRowLabel(CK_UTF8CHAR *label, int row);

// Column 1 of slot row `row`: the login state text of `state`.
void setLoginStatusText(CK_ULONG state, int row);

// Appends the six caption/value rows of the token information list.
void showTokenInfo(CK_SLOT_ID slot, const CK_TOKEN_INFO *info);

// The button-state rule for the session state of the given slot. While a
// worker runs (AppState.workerBusy) it changes nothing: the controls the
// worker disabled stay disabled until the worker itself restores them.
void updateButtonStates(CK_SLOT_ID slot, CK_ULONG state);

// The same rule without that guard: how a worker restores the controls at its end.
void applyButtonStates(CK_SLOT_ID slot, CK_ULONG state);

// A worker's last step: the buttons follow the session state of the slot that
// is selected now (the watcher may have moved the selection while the worker
// ran); with no usable selection they stay disabled. Returns the result of
// the session-state read (CKR_SLOT_ID_INVALID without a selection).
CK_RV restoreButtonsAfterWorker();
// On the window's thread, before a worker starts: the buttons and the slot
// list (and the object list with objectListToo) are disabled, the wait cursor
// shown and workerBusy set; the control with the keyboard focus is noted.
void holdControlsForWorker(bool objectListToo);
// On the window's thread, when the worker is over: the lists taken are
// enabled again, the cursor and workerBusy put back, and the buttons follow
// the token selected now (restoreButtonsAfterWorker, which also gives the
// focus back). Returns restoreButtonsAfterWorker's result.
CK_RV releaseControlsAfterWorker(bool objectListToo);

// Handler of the slot list's click and item-change notifications.
void onSlotSelected();

// Start-up pass over the first `count` entries of AppState.slotList. If a
// failure box has to be shown, the panel is painted again first (see
// resumePanelPainting), so the box stands over a drawn window.
void initialScan(CK_ULONG count);

// Start-up fills the panel of a window that is already shown, but nothing of it
// reaches the screen before the message loop runs; yet a visible list view lays
// itself out and draws its scroll bars at every row, and a visible button draws
// itself whenever it is enabled or disabled. pausePanelPainting holds the lists
// and buttons back from drawing; resumePanelPainting lets them draw again and
// marks them whole for the next paint. Neither changes what a control holds,
// whether it is enabled, or any notification it sends. Resuming when not paused
// does nothing.
void pausePanelPainting();
void resumePanelPainting();

// Panel helpers shared with the slot watcher.
void disableTokenButtons();
void disableAdminButtons();
void selectSlotRow(int row);
// Empties a list view. Emptying the object list also ends any listing still
// adding rows to it (see AppState.objectListGeneration).
void clearListView(HWND listView);
int selectedSlotRow();

// The slot a command or dialog acts on: the row selected when the user gave
// the command, with the count of that slot's token changes at that moment
// (AppState.tokenChanges). slot is -1 when no usable row was selected.
struct SlotChoice {
    int slot;
    LONG tokenChanges;
};
SlotChoice chooseSelectedSlot();
// True while the chosen slot still holds the token it held when chosen (no
// removal or insertion handled since).
bool slotChoiceCurrent(const SlotChoice &choice);
// True when the chosen slot is also the row selected now, with the same token.
bool slotChoiceShown(const SlotChoice &choice);

#endif
