// UnblockPinDialog: logs in as SO and sets a new user PIN with C_InitPIN,
// which brings a locked user PIN back into use.
#include "app_state.h"
#include "auth_dialogs.h"
#include "auth_steps.h"

// Control ids of the new user PIN, its confirmation and the SO PIN field.
static const int kUserField = 1006;
static const int kConfirmField = 1007;
static const int kSoField = 1008;

// Checks the new user PIN against its confirmation, logs in as SO with the PIN from the SO field,
// then calls C_InitPIN on that session with the new user PIN.
static void onUnblockOk(HWND dialog) {
    int slot = slotOrEndDialog(dialog);
    if (slot < 0)
        return;
    CK_SLOT_ID id = (CK_SLOT_ID)slot;
    unsigned char userPin[PIN_BUFFER_BYTES], confirm[PIN_BUFFER_BYTES];
    size_t userLength = readPinField(dialog, kUserField, userPin);
    readPinField(dialog, kConfirmField, confirm);
    bool match = pinsMatch(userPin, confirm);
    wipeSecret(confirm, sizeof confirm);
    // The length check here applies to the new user PIN, not to the SO PIN.
    if (!match || pinTooShort(userLength)) {
        wipeSecret(userPin, sizeof userPin);
        if (!match)
            showErrorBox(dialog, kPinMismatchText, kPinMismatchCaption);
        else
            showErrorBox(dialog, kUserPinTooShortText, kInvalidUserPinCaption);
        return;
    }
    // soLoginStep logs out a logged-in user first, and skips the login when the SO is still logged
    // in from an earlier try.
    CK_RV rv = soLoginStep(dialog, id, kSoField);
    const AuthResultRow *row = findResultRow(unblockLoginTable, rv);
    if (!(row->actions & RESULT_GO_ON)) {
        wipeSecret(userPin, sizeof userPin);
        finishSoStep(dialog, id, row);
        return;
    }
    rv = AppState.functionList->C_InitPIN(AppState.sessions[slot], userPin, (CK_ULONG)userLength);
    wipeSecret(userPin, sizeof userPin);
    finishSoStep(dialog, id, findResultRow(unblockInitPinTable, rv));
}

INT_PTR CALLBACK UnblockPinDialog(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    static const int pinFields[] = {kUserField, kConfirmField, kSoField};
    // Focus starts on the SO PIN field. All three PIN fields are blanked on destroy, and an SO
    // left logged in is logged out on close.
    static const PinDialogShape shape = {kSoField, onUnblockOk, pinFields, 3, true};
    return handlePinDialogMessage(dialog, shape, message, wParam);
}
