// KeyPairDialog (template IDD_GENERATE_KEY_PAIR): the key types the token
// offers and the label, by default "<key type> <date>"; and the progress
// window shown while the token makes the pair.
#include "keygen_win.h"

#include <commctrl.h>
#include <stdio.h>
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

// ---- The progress window while the token works ----
// A key pair can take a minute on a real token. A small window over the main
// one shows a moving bar and the seconds gone; it is not modal and never
// takes the activation, so the main window stays as usable as before. It has
// no close button: the generation cannot be stopped, and the worker ends the
// window when the token has answered.

static const wchar_t kProgressClass[] = L"QuenvarKeyGenProgress";
enum {
    KEYGEN_PROGRESS_END = WM_APP + 40,
    KEYGEN_PROGRESS_TIMER = 1,
    KEYGEN_PROGRESS_TICK_MS = 100
};

static void showElapsed(HWND window) {
    DWORD started = (DWORD)GetWindowLongPtrW(window, GWLP_USERDATA);
    wchar_t text[80];
    swprintf(text, sizeof text / sizeof text[0], L"The token is making the key pair: %lu s",
             (unsigned long)((GetTickCount() - started) / 1000));
    SetDlgItemTextW(window, IDC_KEYGEN_PROGRESS_TEXT, text);
}

static LRESULT CALLBACK keyGenProgressProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_CREATE: {
        HFONT font = (HFONT)GetStockObject(DEFAULT_GUI_FONT);
        HWND text = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE | SS_NOPREFIX, 12, 10, 276, 16, window,
                                    (HMENU)(INT_PTR)IDC_KEYGEN_PROGRESS_TEXT, GetModuleHandleW(nullptr), nullptr);
        HWND bar = CreateWindowExW(0, PROGRESS_CLASSW, L"", WS_CHILD | WS_VISIBLE, 12, 32, 276, 16, window,
                                   (HMENU)(INT_PTR)IDC_KEYGEN_PROGRESS_BAR, GetModuleHandleW(nullptr), nullptr);
        SendMessageW(text, WM_SETFONT, (WPARAM)font, FALSE);
        // The bar moves by itself and starts over at its end: the token gives
        // no measure of how far it has come.
        SendMessageW(bar, PBM_SETRANGE32, 0, 100);
        SendMessageW(bar, PBM_SETSTEP, 4, 0);
        SetWindowLongPtrW(window, GWLP_USERDATA, (LONG_PTR)GetTickCount());
        showElapsed(window);
        SetTimer(window, KEYGEN_PROGRESS_TIMER, KEYGEN_PROGRESS_TICK_MS, nullptr);
        return 0;
    }
    case WM_TIMER:
        if (wParam == KEYGEN_PROGRESS_TIMER) {
            SendDlgItemMessageW(window, IDC_KEYGEN_PROGRESS_BAR, PBM_STEPIT, 0, 0);
            showElapsed(window);
            return 0;
        }
        break;
    case WM_CLOSE: // Alt+F4: the generation goes on, and so does its window
        return 0;
    case KEYGEN_PROGRESS_END:
        DestroyWindow(window);
        return 0;
    case WM_DESTROY:
        KillTimer(window, KEYGEN_PROGRESS_TIMER);
        return 0;
    default:
        break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

HWND showKeyGenProgress(HWND owner) {
    static ATOM registered = 0;
    if (registered == 0) {
        WNDCLASSEXW windowClass;
        memset(&windowClass, 0, sizeof windowClass);
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = keyGenProgressProc;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        windowClass.hbrBackground = (HBRUSH)(INT_PTR)(COLOR_BTNFACE + 1);
        windowClass.lpszClassName = kProgressClass;
        registered = RegisterClassExW(&windowClass);
        if (registered == 0)
            return nullptr;
    }
    RECT frame = {0, 0, 300, 58};
    const DWORD style = WS_POPUP | WS_CAPTION | WS_BORDER;
    AdjustWindowRectEx(&frame, style, FALSE, WS_EX_DLGMODALFRAME);
    int width = frame.right - frame.left, height = frame.bottom - frame.top;
    RECT ownerFrame = {0, 0, 0, 0};
    if (owner != nullptr)
        GetWindowRect(owner, &ownerFrame);
    int x = ownerFrame.left + (ownerFrame.right - ownerFrame.left - width) / 2;
    int y = ownerFrame.top + (ownerFrame.bottom - ownerFrame.top - height) / 2;
    HWND window = CreateWindowExW(WS_EX_DLGMODALFRAME, kProgressClass, kKeyGenCaption, style, x, y, width, height,
                                  owner, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (window != nullptr)
        ShowWindow(window, SW_SHOWNOACTIVATE);
    return window;
}

void endKeyGenProgress(HWND progress) {
    if (progress != nullptr)
        SendMessageW(progress, KEYGEN_PROGRESS_END, 0, 0);
}
