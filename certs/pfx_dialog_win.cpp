// PfxImportDialog (template 112): the PFX password and the two options, then
// importPfx and its messages. The password is wiped from every copy after
// each attempt.
#include "cert_import.h"

#include <commctrl.h>
#include <string.h>
#include <wchar.h>

#include "app_state.h"
#include "object_browser.h"
#include "resource_ids.h"
#include "seams.h"
#include "window_thread.h"
#include "token_panel.h"

static void pfxError(const wchar_t *text, const wchar_t *caption) {
    showProgramBox(text, caption, MB_ICONERROR);
}

// The message for an importPfx code; false when the dialog stays open.
static bool reportPfxResult(CertResult code) {
    switch (code) {
    case 1:
    case 2:
        pfxError(L"An internal error occured. Can't open PFX file.\r", L"PFX error");
        return true;
    case 3:
        pfxError(L"The pfx file is invalid.\r", L"PFX error");
        return true;
    case 4:
        pfxError(L"The specified pfx password is incorrect\r", L"Wrong password");
        return false;
    case 5:
    case 6:
    case 7:
        pfxError(L"Can't read the private key of the pfx file.\r", L"PFX error");
        return true;
    case PFX_KEY_NOT_RSA:
        pfxError(L"The pfx file holds a key that is not an RSA key. Only RSA keys can be imported.\r", L"PFX error");
        return true;
    default:
        break;
    }
    if (isTokenErrorResult(code)) {
        if (tokenErrorRv(code) == CKR_DEVICE_MEMORY)
            pfxError(L"Device memory is insufficient for importing pfx.\r", L"Insufficient device memory");
        else
            pfxError(L"General error occured.\r", L"General error");
        return true;
    }
    // A certificate of the PFX that could not become an object.
    pfxError(L"The pfx file holds an invalid certificate.\r", L"PFX error");
    return true;
}

// The password field is emptied as the dialog ends, whichever way it ends:
// overwritten in place first (the edit control keeps its text in one buffer
// that a text of the same length reuses), then cleared.
static void wipePasswordField(HWND dialog) {
    HWND field = GetDlgItem(dialog, IDC_PFX_PASSWORD);
    if (field == nullptr)
        return;
    int length = GetWindowTextLengthW(field);
    if (length > 0) {
        wchar_t blanks[PFX_PASSWORD_CHARS * 4];
        int n = length < (int)(sizeof blanks / sizeof blanks[0]) - 1 ? length
                                                                     : (int)(sizeof blanks / sizeof blanks[0]) - 1;
        for (int i = 0; i < n; ++i)
            blanks[i] = L'*';
        blanks[n] = 0;
        SetWindowTextW(field, blanks);
    }
    SetWindowTextW(field, L"");
}

static void endPfxDialog(HWND dialog) {
    wipePasswordField(dialog);
    SecureZeroMemory(AppState.pfxPassword, sizeof AppState.pfxPassword);
    EndDialog(dialog, 0);
}

// The slot chosen when the import button was clicked (see PfxImportDialog).
static const SlotChoice *dialogChoice(HWND dialog) {
    return (const SlotChoice *)GetWindowLongPtrW(dialog, DWLP_USER);
}

static void onOk(HWND dialog) {
    const SlotChoice *choice = dialogChoice(dialog);
    int slot = choice != nullptr ? choice->slot : -1;
    SetCursor(LoadCursorW(nullptr, IDC_WAIT));
    GetDlgItemTextW(dialog, IDC_PFX_PASSWORD, AppState.pfxPassword, PFX_PASSWORD_CHARS);
    if (wcsnlen(AppState.pfxPassword, PFX_PASSWORD_CHARS) < 2) {
        SecureZeroMemory(AppState.pfxPassword, sizeof AppState.pfxPassword);
        SetCursor(LoadCursorW(nullptr, IDC_ARROW));
        showMessageBox(dialog, L"Please enter valid pfx password.\r\n", L"Invalid password", MB_ICONWARNING);
        return;
    }
    // The flags follow the boxes at every attempt: a box unticked after a
    // failed attempt must not leave the key extractable or the chain imported.
    AppState.pfxImportChain = IsDlgButtonChecked(dialog, IDC_PFX_CHAIN) == BST_CHECKED ? 1 : 0;
    AppState.pfxKeyExtractable = IsDlgButtonChecked(dialog, IDC_PFX_EXTRACTABLE) == BST_CHECKED ? 1 : 0;

    // The 8-bit form: each character up to U+00FF as its byte, ending before
    // the first character above it.
    char password[PFX_PASSWORD_CHARS];
    memset(password, 0, sizeof password);
    for (int i = 0; i < PFX_PASSWORD_CHARS - 1 && AppState.pfxPassword[i] != 0; ++i) {
        if (AppState.pfxPassword[i] > 0xFF)
            break;
        password[i] = (char)(unsigned char)AppState.pfxPassword[i];
    }
    SecureZeroMemory(AppState.pfxPassword, sizeof AppState.pfxPassword);

    // No token chosen, or the chosen one was removed while the dialog was up:
    // the dialog closes without touching the slot, with the box the import
    // command gives when its token went away.
    if (choice == nullptr || !slotChoiceCurrent(*choice)) {
        SecureZeroMemory(password, sizeof password);
        SetCursor(LoadCursorW(nullptr, IDC_ARROW));
        pfxError(L"General error occured.\n\r", L"General error");
        endPfxDialog(dialog);
        return;
    }
    bool objectsTouched = false;
    CertResult code = importPfx(slot, password, &objectsTouched);
    SecureZeroMemory(password, sizeof password);
    SetCursor(LoadCursorW(nullptr, IDC_ARROW));

    if (code == 0) {
        // The list is reloaded only while it shows the token imported onto.
        if (!slotChoiceShown(*choice)) {
            endPfxDialog(dialog);
            return;
        }
        SendMessageW(AppState.objectListView, LVM_DELETEALLITEMS, 0, 0);
        if (startListing(slot))
            endPfxDialog(dialog);
        return;
    }
    bool close = reportPfxResult(code);
    // Objects were created and destroyed again: show the token as it is now.
    if (objectsTouched && slotChoiceShown(*choice))
        refreshObjectList(slot);
    if (close)
        endPfxDialog(dialog);
}

INT_PTR CALLBACK PfxImportDialog(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG:
        // lParam: the SlotChoice of the import command, alive while the dialog is.
        SetWindowLongPtrW(dialog, DWLP_USER, (LONG_PTR)lParam);
        SetFocus(GetDlgItem(dialog, IDC_PFX_PASSWORD));
        return FALSE; // the focus stays on the password field
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK) {
            onOk(dialog);
            return TRUE;
        }
        if (LOWORD(wParam) == IDCANCEL) {
            SendMessageW(dialog, WM_CLOSE, 0, 0);
            return TRUE;
        }
        break;
    case WM_CLOSE:
        endPfxDialog(dialog);
        return TRUE;
    case WM_DESTROY:
        // Any other end (the owner destroyed, the process ending) too.
        wipePasswordField(dialog);
        return FALSE;
    default:
        break;
    }
    return FALSE;
}
