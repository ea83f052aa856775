// The token panel: slot rows, token information, button states, and the start-up
// scan. Every function runs on whichever thread calls it; list views and
// buttons are changed with SendMessageW/EnableWindow, so a call from another
// thread waits until the main thread has carried the change out.
#ifndef QUENVAR_TOKEN_PANEL_H
#define QUENVAR_TOKEN_PANEL_H

#include <windows.h>

#include "pkcs11.h"

// Column 0 of slot row `row`: the 32-byte label trimmed in place and widened,
// or the empty text when label is null.
void setSlotRowLabel(CK_UTF8CHAR *label, int row);

// Column 1 of slot row `row`: the login state text of `state`.
void setLoginStatusText(CK_ULONG state, int row);

// Appends the six caption/value rows of the token information list.
void showTokenInfo(CK_SLOT_ID slot, const CK_TOKEN_INFO *info);

// The button-state rule for the session state of the given slot.
void updateButtonStates(CK_SLOT_ID slot, CK_ULONG state);

// Handler of the slot list's click and item-change notifications.
void onSlotSelected();

// Start-up pass over the first `count` entries of AppState.slotList.
void initialScan(CK_ULONG count);

// Panel helpers shared with the slot watcher.
void disableTokenButtons();
void disableAdminButtons();
void selectSlotRow(int row);
void clearListView(HWND listView);
int selectedSlotRow();

#endif
