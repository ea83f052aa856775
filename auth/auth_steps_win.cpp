// The PIN dialogs' shared steps.
#include "auth_steps.h"

#include <string.h>

#include "app_state.h"
#include "seams.h"
#include "settings_win.h"
#include "window_thread.h"
#include "token_panel.h"
#include "ui_tables.h"

void wipeSecret(void *buffer, size_t size) { SecureZeroMemory(buffer, size); }

size_t readPinField(HWND dialog, int fieldId, unsigned char pin[PIN_BUFFER_BYTES], size_t *typedChars) {
    wchar_t text[PIN_FIELD_CHARS];
    memset(text, 0, sizeof text);
    GetDlgItemTextW(dialog, fieldId, text, PIN_FIELD_CHARS);
    size_t length = narrowPinText(text, pin);
    if (typedChars != nullptr)
        *typedChars = typedLength(text, PIN_FIELD_CHARS - 1);
    wipeSecret(text, sizeof text);
    return length;
}

int selectedAuthSlot() {
    int row = selectedSlotRow();
    return row >= 0 && row < MAX_SLOTS ? row : -1;
}

// The slots of the open PIN dialogs. Modal dialogs nest at most a few deep;
// a full table leaves a dialog without a slot, which then ends on OK.
struct DialogSlotEntry {
    HWND dialog;
    SlotChoice choice;
};
static DialogSlotEntry dialogSlots[8];

void bindDialogSlot(HWND dialog) {
    releaseDialogSlot(dialog);
    for (DialogSlotEntry &entry : dialogSlots) {
        if (entry.dialog == nullptr) {
            entry.dialog = dialog;
            entry.choice = chooseSelectedSlot();
            return;
        }
    }
}

void releaseDialogSlot(HWND dialog) {
    for (DialogSlotEntry &entry : dialogSlots)
        if (entry.dialog == dialog)
            entry.dialog = nullptr;
}

int dialogSlot(HWND dialog) {
    for (const DialogSlotEntry &entry : dialogSlots)
        if (entry.dialog == dialog && entry.dialog != nullptr)
            return slotChoiceCurrent(entry.choice) ? entry.choice.slot : -1;
    return -1;
}

bool slotShown(CK_SLOT_ID slot) { return selectedAuthSlot() == (int)slot; }

CK_RV readSessionState(CK_SLOT_ID slot, CK_ULONG *state) {
    CK_SESSION_INFO info;
    memset(&info, 0, sizeof info);
    CK_RV rv = AppState.functionList->C_GetSessionInfo(AppState.sessions[slot], &info);
    *state = rv == CKR_OK ? info.state : 0;
    return rv;
}

// A box without a dialog to stand over belongs to the main window.
void showErrorBox(HWND owner, const wchar_t *text, const wchar_t *caption) {
    if (owner == nullptr)
        showProgramBox(text, caption, MB_ICONERROR);
    else
        showMessageBox(owner, text, caption, MB_ICONERROR);
}

void showResultBox(HWND dialog, const AuthResultRow *row) {
    if (row->actions & RESULT_NO_BOX)
        return;
    UINT icon = (row->actions & RESULT_SUCCESS) ? MB_ICONINFORMATION : MB_ICONERROR;
    if ((row->actions & RESULT_NO_OWNER) || dialog == nullptr)
        showProgramBox(row->text, row->caption, icon);
    else
        showMessageBox(dialog, row->text, row->caption, icon);
}

void focusField(HWND dialog, int fieldId) {
    HWND field = GetDlgItem(dialog, fieldId);
    if (field != nullptr)
        SetFocus(field);
}

void applyFocusFirst(HWND dialog, const AuthResultRow *row) {
    if ((row->actions & RESULT_FOCUS_FIRST) && row->focusField != 0)
        focusField(dialog, row->focusField);
}

void applyFieldActions(HWND dialog, const AuthResultRow *row) {
    if (row->focusField == 0)
        return;
    if (row->actions & RESULT_EMPTY_FIELD)
        wipePinFields(dialog, &row->focusField, 1);
    if (row->actions & RESULT_FOCUS_AFTER)
        focusField(dialog, row->focusField);
}

void setLoginButtonCaption(const wchar_t *caption) {
    if (AppState.tokenButtons[BTN_LOGIN] != nullptr)
        SetWindowTextW(AppState.tokenButtons[BTN_LOGIN], caption);
}

static CK_RV loginAsSo(HWND dialog, CK_SLOT_ID slot, int soPinFieldId) {
    unsigned char soPin[PIN_BUFFER_BYTES];
    size_t length = readPinField(dialog, soPinFieldId, soPin);
    CK_RV rv = AppState.functionList->C_Login(AppState.sessions[slot], CKU_SO, soPin, (CK_ULONG)length);
    wipeSecret(soPin, sizeof soPin);
    return rv;
}

// The buttons follow a state read only when the read succeeded, and only
// while the slot is the one the panel shows.
static void refreshButtonsFromSession(CK_SLOT_ID slot, CK_ULONG *state) {
    if (readSessionState(slot, state) != CKR_OK || !slotShown(slot))
        return;
    updateButtonStates(slot, *state);
    setLoginButtonCaption(L"Login");
}

static void refreshAfterUserLogout(CK_SLOT_ID slot) {
    CK_ULONG state = 0;
    refreshButtonsFromSession(slot, &state);
}

CK_RV soLoginStep(HWND dialog, CK_SLOT_ID slot, int soPinFieldId) {
    CK_ULONG state = 0;
    readSessionState(slot, &state);
    // A user and the SO cannot be logged in at the same time.
    if (state == CKS_RW_USER_FUNCTIONS)
        AppState.functionList->C_Logout(AppState.sessions[slot]);
    CK_ULONG now = 0;
    refreshButtonsFromSession(slot, &now);
    if (now == CKS_RW_SO_FUNCTIONS)
        return CKR_OK; // still logged in after a correctable failure in this dialog
    return loginAsSo(dialog, slot, soPinFieldId);
}

CK_RV policySoLoginStep(HWND dialog, CK_SLOT_ID slot, int soPinFieldId) {
    CK_ULONG state = 0;
    readSessionState(slot, &state);
    if (state == CKS_RW_USER_FUNCTIONS)
        AppState.functionList->C_Logout(AppState.sessions[slot]);
    if (state == CKS_RW_SO_FUNCTIONS)
        return CKR_OK;
    refreshAfterUserLogout(slot);
    return loginAsSo(dialog, slot, soPinFieldId);
}

void soLogoutOnClose(HWND dialog) {
    // A removed token took its session, and the SO's login, with it.
    int slot = dialogSlot(dialog);
    if (slot < 0)
        return;
    CK_ULONG state = 0;
    readSessionState((CK_SLOT_ID)slot, &state);
    if (state == CKS_RW_SO_FUNCTIONS)
        AppState.functionList->C_Logout(AppState.sessions[slot]);
}

void wipePinFields(HWND dialog, const int *fieldIds, int count) {
    for (int i = 0; i < count; ++i) {
        HWND field = GetDlgItem(dialog, fieldIds[i]);
        if (field == nullptr)
            continue;
        // Overwrite in place first: the edit control keeps its text in one
        // buffer that a same-length text reuses.
        int length = GetWindowTextLengthW(field);
        if (length > 0) {
            wchar_t blanks[PIN_FIELD_CHARS * 8];
            int n = length < (int)(sizeof blanks / sizeof blanks[0]) - 1 ? length
                                                                         : (int)(sizeof blanks / sizeof blanks[0]) - 1;
            for (int j = 0; j < n; ++j)
                blanks[j] = L'*';
            blanks[n] = 0;
            SetWindowTextW(field, blanks);
        }
        SetWindowTextW(field, L"");
    }
}

static size_t readDefaultsSetting(const wchar_t *key, const char *builtIn, unsigned char pin[PIN_BUFFER_BYTES]) {
    wchar_t value[PIN_FIELD_CHARS];
    memset(value, 0, sizeof value);
    readSetting(L"Defaults", key, value, PIN_FIELD_CHARS);
    size_t length = narrowPinText(value, pin);
    wipeSecret(value, sizeof value);
    if (length == 0) {
        // Absent file, key or value: the value the program always had.
        memset(pin, 0, PIN_BUFFER_BYTES);
        length = strlen(builtIn);
        memcpy(pin, builtIn, length);
    }
    return length;
}

size_t factorySoPinSetting(unsigned char pin[PIN_BUFFER_BYTES]) {
    return readDefaultsSetting(L"FactorySoPin", kBuiltInFactorySoPin, pin);
}

size_t defaultUserPinSetting(unsigned char pin[PIN_BUFFER_BYTES]) {
    return readDefaultsSetting(L"DefaultUserPin", kBuiltInDefaultUserPin, pin);
}

void finishSoStep(HWND dialog, CK_SLOT_ID slot, const AuthResultRow *row) {
    // The session the SO logged in on, kept before the box: a token replaced
    // while the box is up has another session by the time it is answered, and
    // the logout is then skipped (the SO's login went with the old token).
    CK_SESSION_HANDLE session = AppState.sessions[slot];
    applyFocusFirst(dialog, row);
    showResultBox(dialog, row);
    applyFieldActions(dialog, row);
    if ((row->actions & RESULT_SO_LOGOUT) && dialogSlot(dialog) == (int)slot)
        AppState.functionList->C_Logout(session);
    if (!(row->actions & RESULT_STAYS))
        EndDialog(dialog, 0);
}

int slotOrEndDialog(HWND dialog) {
    int slot = dialogSlot(dialog);
    if (slot < 0)
        EndDialog(dialog, 0);
    return slot;
}

void finishStep(HWND dialog, const AuthResultRow *row) {
    showResultBox(dialog, row);
    applyFieldActions(dialog, row);
    if (!(row->actions & RESULT_STAYS))
        EndDialog(dialog, 0);
}

INT_PTR handlePinDialogMessage(HWND dialog, const PinDialogShape &shape, UINT message, WPARAM wParam) {
    switch (message) {
    case WM_INITDIALOG:
        bindDialogSlot(dialog);
        if (shape.firstField != 0)
            focusField(dialog, shape.firstField);
        return FALSE;
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK) {
            shape.onOk(dialog);
            return TRUE;
        }
        if (LOWORD(wParam) == IDCANCEL) {
            SendMessageW(dialog, WM_CLOSE, 0, 0);
            return TRUE;
        }
        return FALSE;
    case WM_CLOSE:
        if (shape.soLogoutOnClose)
            soLogoutOnClose(dialog);
        EndDialog(dialog, 0);
        return TRUE;
    case WM_DESTROY:
        wipePinFields(dialog, shape.pinFields, shape.pinFieldCount);
        releaseDialogSlot(dialog);
        return FALSE;
    }
    return FALSE;
}
