// ChangePinDialog: changes the PIN of whoever is logged in on the slot's
// session (the user PIN when nobody is); it never logs anybody in or out.
#include <string.h>

#include "app_state.h"
#include "auth_dialogs.h"
#include "auth_steps.h"

// Control ids of the old PIN, new PIN and confirmation fields. All three are listed in pinFields,
// so each is blanked when the dialog is destroyed.
static const int kOldField = 1003;
static const int kNewField = 1006;
static const int kConfirmField = 1007;

// Runs on OK. The local checks run before any module call, so a typing slip costs no PIN try: new
// and confirmation must match, then the old PIN must be long enough. The confirmation copy is
// wiped as soon as it has been compared, and the old and new copies are wiped on every way out.
static void onChangeOk(HWND dialog) {
    int slot = slotOrEndDialog(dialog);
    if (slot < 0)
        return;
    unsigned char oldPin[PIN_BUFFER_BYTES], newPin[PIN_BUFFER_BYTES], confirm[PIN_BUFFER_BYTES];
    size_t oldLength = readPinField(dialog, kOldField, oldPin);
    size_t newLength = readPinField(dialog, kNewField, newPin);
    readPinField(dialog, kConfirmField, confirm);
    bool match = pinsMatch(newPin, confirm);
    wipeSecret(confirm, sizeof confirm);
    const wchar_t *localError = nullptr;
    const wchar_t *localCaption = nullptr;
    if (!match) {
        localError = kPinMismatchText;
        localCaption = kPinMismatchCaption;
    } else if (pinTooShort(oldLength)) {
        localError = kOldPinTooShortText;
        localCaption = kInvalidUserPinCaption;
    }
    if (localError != nullptr) {
        wipeSecret(oldPin, sizeof oldPin);
        wipeSecret(newPin, sizeof newPin);
        showErrorBox(dialog, localError, localCaption);
        return;
    }
    // The state is read before C_SetPIN so the wording fits whoever is logged in. An SO session
    // gets the SO table. Any other state gets the user table, and that includes a failed read,
    // which leaves 0.
    CK_ULONG state = 0;
    readSessionState((CK_SLOT_ID)slot, &state);
    const AuthResultTable &table =
        state == CKS_RW_SO_FUNCTIONS ? changeSoWordingResultTable : changeUserPinResultTable;
    CK_RV rv = AppState.functionList->C_SetPIN(AppState.sessions[slot], oldPin, (CK_ULONG)oldLength, newPin,
                                               (CK_ULONG)newLength);
    wipeSecret(oldPin, sizeof oldPin);
    wipeSecret(newPin, sizeof newPin);
    const AuthResultRow *row = findResultRow(table, rv);
    showResultBox(dialog, row);
    // Only the box and the end-or-stay choice come from the row. The row's field actions are not
    // applied in this dialog.
    if (!(row->actions & RESULT_STAYS))
        EndDialog(dialog, 0);
}

INT_PTR CALLBACK ChangePinDialog(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    static const int pinFields[] = {kOldField, kNewField, kConfirmField};
    // The last member is false: closing the dialog logs nobody out, since this dialog never logs
    // anyone in.
    static const PinDialogShape shape = {kOldField, onChangeOk, pinFields, 3, false};
    return handlePinDialogMessage(dialog, shape, message, wParam);
}
