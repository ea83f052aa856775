// Steps every PIN dialog shares: reading a PIN field, the selected slot and
// its session state, message boxes from the result tables, the SO login and
// logout around an administration step, the dialog's end, and the settings
// file's default PINs.
#ifndef QUENVAR_AUTH_STEPS_H
#define QUENVAR_AUTH_STEPS_H

#include <windows.h>

#include "auth_rules.h"
#include "pkcs11.h"

// The PIN in field fieldId: its 8-bit form in pin (zero-filled, 33 bytes),
// the byte length as the result and, when typedChars is given, the number of
// characters typed (at most 32). The wide text is wiped before returning.
size_t readPinField(HWND dialog, int fieldId, unsigned char pin[PIN_BUFFER_BYTES], size_t *typedChars = nullptr);

// The selected slot row, or -1 with none selected.
int selectedAuthSlot();

// A PIN dialog acts on the slot that was selected when it opened, for its
// whole life: the slot watcher moves the selection when a token arrives, but
// never the dialog's slot. bindDialogSlot (on WM_INITDIALOG) takes the
// selected slot and its token; releaseDialogSlot (on WM_DESTROY) forgets it.
void bindDialogSlot(HWND dialog);
void releaseDialogSlot(HWND dialog);
// The dialog's slot, or -1 when none was selected at its start or when the
// token it was opened for has been removed (or replaced) since.
int dialogSlot(HWND dialog);
// True when the slot is the row the panel shows now: only then do the main
// window's buttons follow its state.
bool slotShown(CK_SLOT_ID slot);

// C_GetSessionInfo on the slot's session; state stays 0 when the call fails.
// Callers refresh the buttons only on CKR_OK: a failed read says nothing
// about who is logged in.
CK_RV readSessionState(CK_SLOT_ID slot, CK_ULONG *state);

// Shows the row's box (text, caption, owner and icon from the row's actions).
void showResultBox(HWND dialog, const AuthResultRow *row);
// Focus and emptying that the row asks for before or after its box.
void applyFocusFirst(HWND dialog, const AuthResultRow *row);
void applyFieldActions(HWND dialog, const AuthResultRow *row);

// An error box owned by the dialog.
void showErrorBox(HWND owner, const wchar_t *text, const wchar_t *caption);

// Moves the keyboard focus to a control of the dialog.
void focusField(HWND dialog, int fieldId);

// Sets the Login button's caption.
void setLoginButtonCaption(const wchar_t *caption);

// The SO login that the administration dialogs run before their operation:
// a logged-in user is logged out, the buttons follow the state now read and
// the Login button reads "Login"; with the SO still logged in from an earlier
// try of this dialog the login is skipped (CKR_OK), otherwise C_Login as SO
// with the PIN of soPinFieldId. Returns the login's result.
CK_RV soLoginStep(HWND dialog, CK_SLOT_ID slot, int soPinFieldId);
// The PIN policy dialog's order of the same steps: with the SO already logged
// in, the button refresh is skipped as well.
CK_RV policySoLoginStep(HWND dialog, CK_SLOT_ID slot, int soPinFieldId);
// Closing an SO dialog any other way (Cancel, the close box): the SO is
// logged out of the session of the dialog's slot, where it logged in.
void soLogoutOnClose(HWND dialog);

// Overwrites and empties the dialog's PIN fields, so that no typed PIN stays
// in the controls' memory after the dialog.
void wipePinFields(HWND dialog, const int *fieldIds, int count);

// Wipes a secret buffer.
void wipeSecret(void *buffer, size_t size);

// The settings file's [Defaults] values as 8-bit PINs (zero-filled, 33
// bytes): the file beside the executable, or the built-in value when the
// file, the key or its value is absent. Return the byte length.
size_t factorySoPinSetting(unsigned char pin[PIN_BUFFER_BYTES]);
size_t defaultUserPinSetting(unsigned char pin[PIN_BUFFER_BYTES]);

// The dialog's slot (see dialogSlot); with none, or with its token gone,
// the dialog ends without a module call and the result is -1.
int slotOrEndDialog(HWND dialog);

// Acts on a row of a dialog's table that needs no SO logout: the box, the
// field actions and the dialog's end unless the row keeps it open.
void finishStep(HWND dialog, const AuthResultRow *row);

// Acts on a row of an SO dialog's table: focus first, the box, the field
// actions, the SO logout and the dialog's end as the row says.
void finishSoStep(HWND dialog, CK_SLOT_ID slot, const AuthResultRow *row);

// What a PIN dialog's procedure leaves to handlePinDialogMessage.
struct PinDialogShape {
    // Focused on WM_INITDIALOG; 0 when the dialog's own procedure handles
    // WM_INITDIALOG.
    int firstField;
    // Runs on the OK button.
    void (*onOk)(HWND dialog);
    // Wiped when the dialog is destroyed.
    const int *pinFields;
    int pinFieldCount;
    // Cancel and the close box log the SO out first.
    bool soLogoutOnClose;
};

// The messages all PIN dialogs handle alike: the first focus, OK, Cancel
// (sent on as WM_CLOSE), WM_CLOSE (with the SO logout where the shape asks
// for it) and the wiping of the PIN fields on WM_DESTROY. Returns what the
// dialog procedure returns.
INT_PTR handlePinDialogMessage(HWND dialog, const PinDialogShape &shape, UINT message, WPARAM wParam);

#endif

