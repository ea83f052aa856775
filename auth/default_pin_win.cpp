// setDefaultUserPin (command 102): on a token whose user PIN was never set,
// logs in as SO with the factory SO PIN and sets the default user PIN. Both
// PINs come from the settings file, with the built-in values as defaults.
#include <string.h>

#include "app_state.h"
#include "auth_dialogs.h"
#include "auth_steps.h"
#include "seams.h"
#include "window_thread.h"

void setDefaultUserPin() {
    int slot = selectedAuthSlot();
    CK_TOKEN_INFO info;
    memset(&info, 0, sizeof info);
    if (slot < 0 || AppState.functionList->C_GetTokenInfo((CK_SLOT_ID)slot, &info) != CKR_OK) {
        showErrorBox(nullptr, kDefaultPinGeneralErrorText, kDefaultPinGeneralErrorCaption);
        return;
    }
    if (info.flags & CKF_USER_PIN_INITIALIZED) {
        showErrorBox(nullptr, kDefaultPinAlreadySetText, kDefaultPinAlreadySetCaption);
        return;
    }
    // A guess at the factory SO PIN must not spend the SO's last tries: once
    // a try has failed, the SO PIN is taken as changed.
    if (soPinHasFailures(info.flags)) {
        showErrorBox(nullptr, kDefaultPinSoChangedText, kDefaultPinSetCaption);
        return;
    }
    CK_SESSION_HANDLE session = AppState.sessions[slot];
    unsigned char soPin[PIN_BUFFER_BYTES];
    size_t soLength = factorySoPinSetting(soPin);
    CK_RV rv = AppState.functionList->C_Login(session, CKU_SO, soPin, (CK_ULONG)soLength);
    wipeSecret(soPin, sizeof soPin);
    const AuthResultRow *row = findResultRow(defaultPinLoginTable, rv);
    if (!(row->actions & RESULT_GO_ON)) {
        showResultBox(nullptr, row);
        return;
    }
    unsigned char userPin[PIN_BUFFER_BYTES];
    size_t userLength = defaultUserPinSetting(userPin);
    wchar_t success[100];
    defaultPinSuccessText(userPin, success, 100);
    rv = AppState.functionList->C_InitPIN(session, userPin, (CK_ULONG)userLength);
    wipeSecret(userPin, sizeof userPin);
    if (rv == CKR_OK)
        showProgramBox(success, kDefaultPinSuccessCaption, MB_ICONINFORMATION);
    else
        showErrorBox(nullptr, kDefaultPinSetErrorText, kDefaultPinSetCaption);
    wipeSecret(success, sizeof success);
    AppState.functionList->C_Logout(session);
}
