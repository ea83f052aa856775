// PinPolicyDialog: shows the token's user PIN policy and stores a new one as
// SO, through the module's two vendor functions.
#include <string.h>

#include "app_state.h"
#include "auth_dialogs.h"
#include "auth_steps.h"
#include "seams.h"
#include "token_module.h"

// Control ids: three number fields, the SO PIN field, and four radio buttons. A radio's index in
// kRadioIds is the index that radioForComplexity returns and complexityFromRadios reads.
static const int kMaxFailedField = 1003;
static const int kMaxLengthField = 1005;
static const int kMinLengthField = 1007;
static const int kSoField = 1008;
static const int kRadioIds[4] = {1013, 1014, 1015, 1016};

// Both vendor entries must pass vendorEntryCallable before either is called. It judges from the
// list and the address of the member.
static bool policyEntriesCallable() {
    const CK_FUNCTION_LIST *list = AppState.functionList;
    return vendorEntryCallable(list, &list->C_GetPinPolicy) && vendorEntryCallable(list, &list->C_SetPinPolicy);
}

// Formats value with policyValueText into a 12-character buffer and puts the text in the field.
static void setNumberField(HWND dialog, int fieldId, CK_ULONG value) {
    wchar_t text[12];
    policyValueText(value, text);
    SetDlgItemTextW(dialog, fieldId, text);
}

// The long from wideTextToLong is cast to CK_ULONG, so a negative entry such as -1 becomes the
// largest CK_ULONG value.
static CK_ULONG readNumberField(HWND dialog, int fieldId) {
    wchar_t text[POLICY_FIELD_CHARS];
    memset(text, 0, sizeof text);
    GetDlgItemTextW(dialog, fieldId, text, POLICY_FIELD_CHARS);
    return (CK_ULONG)wideTextToLong(text);
}

// Returns false when the dialog has been ended.
static bool showPolicy(HWND dialog) {
    // Without a bound slot the dialog has already been ended, and nothing is shown.
    int slot = slotOrEndDialog(dialog);
    if (slot < 0)
        return false;
    CK_ULONG complexity = 0, maxFailed = 0, minLength = 0, maxLength = 0;
    // A module without the vendor entries cannot answer; reading past its
    // function list would call whatever lies there.
    CK_RV rv = CKR_FUNCTION_NOT_SUPPORTED;
    if (policyEntriesCallable())
        rv = AppState.functionList->C_GetPinPolicy((CK_SLOT_ID)slot, CKU_USER, &complexity, &maxFailed, &minLength,
                                                   &maxLength);
    // Any failure, a missing vendor entry included, shows an error and ends the dialog before any
    // field is filled.
    if (rv != CKR_OK) {
        showErrorBox(dialog, kGetPolicyErrorText, kGetPolicyErrorCaption);
        EndDialog(dialog, 0);
        return false;
    }
    setNumberField(dialog, kMaxLengthField, maxLength);
    setNumberField(dialog, kMinLengthField, minLength);
    setNumberField(dialog, kMaxFailedField, maxFailed);
    // A negative index means the complexity matches none of the four radios, and then none is
    // checked.
    int radio = radioForComplexity(complexity);
    if (radio >= 0)
        SendDlgItemMessageW(dialog, kRadioIds[radio], BM_SETCHECK, BST_CHECKED, 0);
    focusField(dialog, kMinLengthField);
    return true;
}

// Logs in as SO first. policySoLoginStep logs out a logged-in user, and returns CKR_OK at once if
// the SO is already logged in. It then reads the fields and radios and stores them with
// C_SetPinPolicy on the slot's session.
static void onPolicyOk(HWND dialog) {
    int slot = slotOrEndDialog(dialog);
    if (slot < 0)
        return;
    CK_SLOT_ID id = (CK_SLOT_ID)slot;
    CK_RV rv = policySoLoginStep(dialog, id, kSoField);
    const AuthResultRow *row = findResultRow(policyLoginTable, rv);
    if (!(row->actions & RESULT_GO_ON)) {
        finishSoStep(dialog, id, row);
        return;
    }
    // The fields are read only once the login step has gone on. The vendor call takes complexity,
    // max failed logins, min length and max length, in that order.
    CK_ULONG maxLength = readNumberField(dialog, kMaxLengthField);
    CK_ULONG minLength = readNumberField(dialog, kMinLengthField);
    CK_ULONG maxFailed = readNumberField(dialog, kMaxFailedField);
    bool checked[4];
    for (int i = 0; i < 4; ++i)
        checked[i] = IsDlgButtonChecked(dialog, kRadioIds[i]) == BST_CHECKED;
    CK_ULONG complexity = complexityFromRadios(checked);
    // Checked again before the set call. Without the entries, CKR_FUNCTION_NOT_SUPPORTED is looked
    // up in policySetTable.
    rv = CKR_FUNCTION_NOT_SUPPORTED;
    if (policyEntriesCallable())
        rv = AppState.functionList->C_SetPinPolicy(id, AppState.sessions[slot], complexity, maxFailed, minLength,
                                                   maxLength);
    row = findResultRow(policySetTable, rv);
    if (row->actions & RESULT_SUCCESS) {
        // The success box follows the dialog's end.
        AppState.functionList->C_Logout(AppState.sessions[slot]);
        // EndDialog only marks the dialog to end once this handler returns, so the box shown next
        // can still use it as owner.
        EndDialog(dialog, 0);
        showResultBox(dialog, row);
        return;
    }
    // For any other result of the set call, finishSoStep decides from the row whether the SO is
    // logged out and whether the dialog stays.
    finishSoStep(dialog, id, row);
}

INT_PTR CALLBACK PinPolicyDialog(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    static const int pinFields[] = {kSoField};
    static const PinDialogShape shape = {0, onPolicyOk, pinFields, 1, true};
    if (message == WM_INITDIALOG) {
        // The slot is bound before showPolicy, which needs dialogSlot. showPolicy may end the
        // dialog, and its result is not needed here.
        bindDialogSlot(dialog);
        showPolicy(dialog);
        return FALSE;
    }
    return handlePinDialogMessage(dialog, shape, message, wParam);
}
