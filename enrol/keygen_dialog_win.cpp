// KeyPairDialog (template IDD_GENERATE_KEY_PAIR): the key types the token
// offers and the label, by default "<key type> <date>".
#include "keygen_win.h"

#include <string.h>
#include <wchar.h>

#include "resource_ids.h"
#include "seams.h"

static KeyGenDialogState *dialogState(HWND dialog) {
    return (KeyGenDialogState *)GetWindowLongPtrW(dialog, DWLP_USER);
}

static void defaultLabelOf(const KeyGenDialogState *state, int type, wchar_t *out, size_t outChars) {
    defaultKeyLabel(keyTypes[type], state->today.wYear, state->today.wMonth, state->today.wDay, out, outChars);
}

// The key type of the combo box's selected item, or -1.
static int selectedType(HWND dialog) {
    HWND combo = GetDlgItem(dialog, IDC_KEYGEN_TYPE);
    LRESULT item = SendMessageW(combo, CB_GETCURSEL, 0, 0);
    if (item == CB_ERR)
        return -1;
    LRESULT type = SendMessageW(combo, CB_GETITEMDATA, (WPARAM)item, 0);
    return type >= 0 && type < KEY_TYPE_COUNT ? (int)type : -1;
}

static void initDialog(HWND dialog, KeyGenDialogState *state) {
    SetWindowLongPtrW(dialog, DWLP_USER, (LONG_PTR)state);
    HWND combo = GetDlgItem(dialog, IDC_KEYGEN_TYPE);
    int first = -1;
    for (int i = 0; i < KEY_TYPE_COUNT; ++i) {
        if (!state->offered[i])
            continue;
        LRESULT item = SendMessageW(combo, CB_ADDSTRING, 0, (LPARAM)keyTypes[i].name);
        if (item == CB_ERR || item == CB_ERRSPACE)
            continue;
        SendMessageW(combo, CB_SETITEMDATA, (WPARAM)item, (LPARAM)i);
        if (first < 0)
            first = (int)item;
    }
    if (first >= 0)
        SendMessageW(combo, CB_SETCURSEL, (WPARAM)first, 0);
    state->chosenType = selectedType(dialog);
    SendDlgItemMessageW(dialog, IDC_KEYGEN_LABEL, EM_LIMITTEXT, KEYGEN_LABEL_CHARS - 1, 0);
    if (state->chosenType >= 0) {
        wchar_t label[KEYGEN_LABEL_CHARS];
        defaultLabelOf(state, state->chosenType, label, KEYGEN_LABEL_CHARS);
        SetDlgItemTextW(dialog, IDC_KEYGEN_LABEL, label);
    }
}

// Another type chosen: a label the user has not changed follows the type.
static void onTypeChanged(HWND dialog, KeyGenDialogState *state) {
    int type = selectedType(dialog);
    if (type < 0)
        return;
    wchar_t current[KEYGEN_LABEL_CHARS], previous[KEYGEN_LABEL_CHARS];
    GetDlgItemTextW(dialog, IDC_KEYGEN_LABEL, current, KEYGEN_LABEL_CHARS);
    previous[0] = 0;
    if (state->chosenType >= 0)
        defaultLabelOf(state, state->chosenType, previous, KEYGEN_LABEL_CHARS);
    if (current[0] == 0 || wcscmp(current, previous) == 0) {
        wchar_t label[KEYGEN_LABEL_CHARS];
        defaultLabelOf(state, type, label, KEYGEN_LABEL_CHARS);
        SetDlgItemTextW(dialog, IDC_KEYGEN_LABEL, label);
    }
    state->chosenType = type;
}

static void onOk(HWND dialog, KeyGenDialogState *state) {
    int type = selectedType(dialog);
    if (type < 0) {
        showMessageBox(dialog, L"Please choose a key type.\r\n", kKeyGenCaption, MB_ICONWARNING);
        return;
    }
    wchar_t label[KEYGEN_LABEL_CHARS];
    GetDlgItemTextW(dialog, IDC_KEYGEN_LABEL, label, KEYGEN_LABEL_CHARS);
    if (label[0] == 0) {
        showMessageBox(dialog, L"Please enter a label for the key pair.\r\n", kKeyGenCaption, MB_ICONWARNING);
        SetFocus(GetDlgItem(dialog, IDC_KEYGEN_LABEL));
        return;
    }
    state->chosenType = type;
    wcsncpy(state->label, label, KEYGEN_LABEL_CHARS - 1);
    state->label[KEYGEN_LABEL_CHARS - 1] = 0;
    EndDialog(dialog, IDOK);
}

INT_PTR CALLBACK KeyPairDialog(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG:
        initDialog(dialog, (KeyGenDialogState *)lParam);
        return TRUE;
    case WM_COMMAND: {
        KeyGenDialogState *state = dialogState(dialog);
        if (state == nullptr)
            break;
        if (LOWORD(wParam) == IDC_KEYGEN_TYPE && HIWORD(wParam) == CBN_SELCHANGE) {
            onTypeChanged(dialog, state);
            return TRUE;
        }
        if (LOWORD(wParam) == IDOK) {
            onOk(dialog, state);
            return TRUE;
        }
        if (LOWORD(wParam) == IDCANCEL) {
            EndDialog(dialog, IDCANCEL);
            return TRUE;
        }
        break;
    }
    case WM_CLOSE:
        EndDialog(dialog, IDCANCEL);
        return TRUE;
    default:
        break;
    }
    return FALSE;
}
