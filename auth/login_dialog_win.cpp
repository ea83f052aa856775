// LoginDialog: logs the user in, or, when the Login button reads "Log out",
// logs out at once without showing a prompt.
#include <string.h>

#include "app_state.h"
#include "auth_dialogs.h"
#include "auth_steps.h"
#include "seams.h"
#include "token_panel.h"
#include "ui_tables.h"

static const int kPinField = 1003;

static bool loginButtonReadsLogOut() {
    wchar_t caption[LOGIN_CAPTION_CHARS];
    memset(caption, 0, sizeof caption);
    if (AppState.tokenButtons[BTN_LOGIN] != nullptr)
        GetWindowTextW(AppState.tokenButtons[BTN_LOGIN], caption, LOGIN_CAPTION_CHARS);
    unsigned char narrow[PIN_BUFFER_BYTES];
    narrowPinText(caption, narrow);
    return strcmp((const char *)narrow, "Log out") == 0;
}

static void refreshLoginState(CK_SLOT_ID slot) {
    CK_ULONG state = 0;
    if (readSessionState(slot, &state) == CKR_OK) {
        if (slotShown(slot))
            updateButtonStates(slot, state);
        setLoginStatusText(state, (int)slot);
    }
}

static void logoutAndClose(HWND dialog) {
    int slot = dialogSlot(dialog);
    if (slot >= 0) {
        AppState.functionList->C_Logout(AppState.sessions[slot]);
        if (slotShown((CK_SLOT_ID)slot))
            setLoginButtonCaption(L"Login");
        refreshLoginState((CK_SLOT_ID)slot);
    }
    EndDialog(dialog, 0);
}

static void onLoginOk(HWND dialog) {
    int slot = slotOrEndDialog(dialog);
    if (slot < 0)
        return;
    CK_TOKEN_INFO info;
    memset(&info, 0, sizeof info);
    if (AppState.functionList->C_GetTokenInfo((CK_SLOT_ID)slot, &info) == CKR_OK &&
        (info.flags & CKF_USER_PIN_FINAL_TRY) != 0) {
        if (showMessageBox(dialog, kLastChanceText, kWarningCaption, MB_ICONWARNING | MB_YESNO) == IDNO) {
            EndDialog(dialog, 0);
            return;
        }
        // The box let the token go while it was up: the last try is not
        // spent on whatever token is in the slot now.
        if (slotOrEndDialog(dialog) < 0)
            return;
    }
    unsigned char pin[PIN_BUFFER_BYTES];
    size_t typed = 0;
    size_t length = readPinField(dialog, kPinField, pin, &typed);
    // Characters as typed are counted: a PIN typed in another script passes
    // here and reaches the module shortened.
    if (pinTooShort(typed)) {
        wipeSecret(pin, sizeof pin);
        showErrorBox(dialog, kLoginTooShortText, kLoginErrorCaption);
        focusField(dialog, kPinField);
        return;
    }
    CK_RV rv = AppState.functionList->C_Login(AppState.sessions[slot], CKU_USER, pin, (CK_ULONG)length);
    wipeSecret(pin, sizeof pin);
    const AuthResultRow *row = findResultRow(loginResultTable, rv);
    if (row->actions & RESULT_GO_ON) {
        if (slotShown((CK_SLOT_ID)slot))
            setLoginButtonCaption(L"Log out");
        refreshLoginState((CK_SLOT_ID)slot);
        EndDialog(dialog, 0);
        return;
    }
    finishStep(dialog, row);
}

INT_PTR CALLBACK LoginDialog(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    static const int pinFields[] = {kPinField};
    static const PinDialogShape shape = {0, onLoginOk, pinFields, 1, false};
    if (message == WM_INITDIALOG) {
        bindDialogSlot(dialog);
        bool logOut = loginButtonReadsLogOut();
        focusField(dialog, kPinField);
        if (logOut)
            logoutAndClose(dialog);
        return FALSE;
    }
    return handlePinDialogMessage(dialog, shape, message, wParam);
}
