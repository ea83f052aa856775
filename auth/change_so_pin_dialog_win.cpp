// ChangeSoPinDialog: logs in as SO with the old SO PIN and changes the SO PIN.
#include "app_state.h"
#include "auth_dialogs.h"
#include "auth_steps.h"

static const int kOldField = 1003;
static const int kNewField = 1006;
static const int kConfirmField = 1007;

// Checks the typed PINs locally, then logs in as SO through soLoginStep, which reads the old SO
// PIN from its field again. It then calls C_SetPIN on that same session with the old and new PINs.
static void onChangeSoOk(HWND dialog) {
    int slot = slotOrEndDialog(dialog);
    if (slot < 0)
        return;
    CK_SLOT_ID id = (CK_SLOT_ID)slot;
    unsigned char oldPin[PIN_BUFFER_BYTES], newPin[PIN_BUFFER_BYTES], confirm[PIN_BUFFER_BYTES];
    size_t oldLength = readPinField(dialog, kOldField, oldPin);
    size_t newLength = readPinField(dialog, kNewField, newPin);
    readPinField(dialog, kConfirmField, confirm);
    bool match = pinsMatch(newPin, confirm);
    wipeSecret(confirm, sizeof confirm);
    // When both checks fail, the mismatch is the one reported.
    if (!match || pinTooShort(oldLength)) {
        wipeSecret(oldPin, sizeof oldPin);
        wipeSecret(newPin, sizeof newPin);
        if (!match)
            showErrorBox(dialog, kPinMismatchText, kPinMismatchCaption);
        else
            showErrorBox(dialog, kOldPinTooShortText, kInvalidUserPinCaption);
        return;
    }
    // soLoginStep first logs out a logged-in user. If the SO is still logged in from an earlier
    // try in this dialog, it returns CKR_OK without a new login.
    CK_RV rv = soLoginStep(dialog, id, kOldField);
    const AuthResultRow *row = findResultRow(changeSoPinLoginTable, rv);
    // A login row that does not go on stops here. finishSoStep shows its box, applies its field
    // actions and may log the SO out or end the dialog.
    if (!(row->actions & RESULT_GO_ON)) {
        wipeSecret(oldPin, sizeof oldPin);
        wipeSecret(newPin, sizeof newPin);
        finishSoStep(dialog, id, row);
        return;
    }
    rv = AppState.functionList->C_SetPIN(AppState.sessions[slot], oldPin, (CK_ULONG)oldLength, newPin,
                                         (CK_ULONG)newLength);
    wipeSecret(oldPin, sizeof oldPin);
    wipeSecret(newPin, sizeof newPin);
    finishSoStep(dialog, id, findResultRow(changeSoPinSetTable, rv));
}

INT_PTR CALLBACK ChangeSoPinDialog(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    static const int pinFields[] = {kOldField, kNewField, kConfirmField};
    // The last member is true, so closing the dialog logs out an SO left logged in on the dialog's
    // slot.
    static const PinDialogShape shape = {kOldField, onChangeSoOk, pinFields, 3, true};
    return handlePinDialogMessage(dialog, shape, message, wParam);
}
