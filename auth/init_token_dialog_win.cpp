// InitTokenDialog ("Clear token"): re-initialises the token of the selected
// slot with the SO PIN and a new label, then re-opens the slot's session.
#include <string.h>

#include "app_state.h"
#include "auth_dialogs.h"
#include "auth_steps.h"
#include "seams.h"
#include "token_panel.h"

static const int kSoPinField = 1003;
static const int kLabelField = 1004;

static void reopenSession(CK_SLOT_ID slot) {
    AppState.functionList->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                         &AppState.sessions[slot]);
    CK_ULONG state = 0; // a failed lookup reads as nobody logged in in the row
    CK_RV rv = readSessionState(slot, &state);
    setLoginStatusText(state, (int)slot);
    // The buttons are the shown token's, and a failed lookup says nothing of it.
    if (rv == CKR_OK && slotShown(slot))
        updateButtonStates(slot, state);
}

static void showNewToken(CK_SLOT_ID slot, unsigned char label[PIN_BUFFER_BYTES]) {
    setSlotRowLabel(label, (int)slot);
    if (!slotShown(slot))
        return; // the information list shows another token now
    clearListView(AppState.tokenInfoListView);
    CK_TOKEN_INFO info;
    memset(&info, 0, sizeof info);
    if (AppState.functionList->C_GetTokenInfo(slot, &info) == CKR_OK)
        showTokenInfo(slot, &info);
}

static void onInitOk(HWND dialog) {
    int slot = slotOrEndDialog(dialog);
    if (slot < 0)
        return;
    unsigned char soPin[PIN_BUFFER_BYTES];
    size_t typed = 0;
    size_t length = readPinField(dialog, kSoPinField, soPin, &typed);
    // The label is read like a PIN; the module gets its bytes followed by
    // zero bytes up to 32 (not blank-padded).
    unsigned char label[PIN_BUFFER_BYTES];
    readPinField(dialog, kLabelField, label);
    if (pinTooShort(typed)) {
        wipeSecret(soPin, sizeof soPin);
        showErrorBox(dialog, kSoPinTooShortText, kWrongPincodeCaption);
        focusField(dialog, kSoPinField);
        return;
    }
    CK_SLOT_ID id = (CK_SLOT_ID)slot;
    AppState.functionList->C_CloseAllSessions(id);
    CK_RV rv = AppState.functionList->C_InitToken(id, soPin, (CK_ULONG)length, label);
    wipeSecret(soPin, sizeof soPin);
    // Whatever the result, the slot needs a session again.
    reopenSession(id);
    const AuthResultRow *row = findResultRow(initTokenResultTable, rv);
    if (row->actions & RESULT_GO_ON) {
        showNewToken(id, label);
        EndDialog(dialog, 0);
        showMessageBox(dialog, kInitSuccessText, L"", MB_ICONINFORMATION);
        return;
    }
    finishStep(dialog, row);
}

INT_PTR CALLBACK InitTokenDialog(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    static const int pinFields[] = {kSoPinField};
    static const PinDialogShape shape = {0, onInitOk, pinFields, 1, false};
    if (message == WM_INITDIALOG) {
        bindDialogSlot(dialog);
        if (showMessageBox(dialog, kInitWarningText, kWarningCaption, MB_ICONWARNING | MB_YESNO | MB_DEFBUTTON2) == IDNO) {
            EndDialog(dialog, 0);
            return FALSE;
        }
        focusField(dialog, kSoPinField);
        SetDlgItemTextW(dialog, kLabelField, kDefaultTokenLabel);
        return FALSE;
    }
    return handlePinDialogMessage(dialog, shape, message, wParam);
}
