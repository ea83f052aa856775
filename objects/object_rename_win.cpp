// "Rename..." (command 304): a new label for the selected object and, unless
// the user unticks it, for the token objects that share its CKA_ID (its key
// pair and certificate). The object list is listed again afterwards.
#include "object_dialogs.h"

#include <string.h>

#include <string>
#include <vector>

#include "app_state.h"
#include "object_browser.h"
#include "object_menu.h"
#include "object_rename.h"
#include "resource_ids.h"
#include "seams.h"
#include "token_panel.h"

static const wchar_t renameCaption[] = L"Rename object";

enum { RENAME_FIELD_CHARS = 256 };

struct RenameDialog {
    ObjectTarget target;
    RenameSubject subject;
    bool written; // the module was asked to change a label: the list is listed again
};


static void tell(HWND owner, const std::string &text, UINT icon) {
    std::wstring wide = widenUtf8(text);
    showMessageBox(owner, wide.c_str(), renameCaption, icon);
}

// The label as the field shows it: UTF-8 widened, or the list's fallback for
// bytes that are no UTF-8.
static std::wstring labelForField(const std::vector<unsigned char> &label) {
    if (label.empty())
        return std::wstring();
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, (const char *)label.data(), (int)label.size(),
                                nullptr, 0);
    if (n > 0)
        return widenUtf8(std::string(label.begin(), label.end()));
    std::wstring text;
    for (unsigned char byte : label)
        text += (wchar_t)byte;
    return text;
}

static void initRenameDialog(HWND dialog, RenameDialog *context) {
    std::wstring current = labelForField(context->subject.label);
    SetDlgItemTextW(dialog, IDC_RENAME_CURRENT, current.c_str());
    HWND field = GetDlgItem(dialog, IDC_RENAME_NEW);
    SendMessageW(field, EM_LIMITTEXT, RENAME_LABEL_BYTES, 0);
    SetWindowTextW(field, current.c_str());
    SendMessageW(field, EM_SETSEL, 0, -1);
    // Without an identifier no other object belongs with this one.
    bool hasId = !context->subject.id.empty();
    CheckDlgButton(dialog, IDC_RENAME_SAME_ID, hasId ? BST_CHECKED : BST_UNCHECKED);
    EnableWindow(GetDlgItem(dialog, IDC_RENAME_SAME_ID), hasId ? TRUE : FALSE);
    SetFocus(field);
}

// OK: the checks, the writes and the answer. True when the dialog closes.
static bool applyRenameDialog(HWND dialog, RenameDialog *context) {
    wchar_t typed[RENAME_FIELD_CHARS];
    GetDlgItemTextW(dialog, IDC_RENAME_NEW, typed, RENAME_FIELD_CHARS);
    char utf8[RENAME_FIELD_CHARS * 4];
    int bytes = WideCharToMultiByte(CP_UTF8, 0, typed, -1, utf8, (int)sizeof utf8, nullptr, nullptr);
    if (bytes <= 1) {
        tell(dialog, renameEmptyLabelText, MB_ICONWARNING);
        return false;
    }
    std::string label(utf8, (size_t)bytes - 1);
    if (label.size() > RENAME_LABEL_BYTES) {
        tell(dialog, renameLongLabelText, MB_ICONWARNING);
        return false;
    }
    // The token went away (or another took its place) while the dialog was
    // open: the handles mean nothing there now.
    if (!objectTargetCurrent(context->target)) {
        tell(dialog, renameTokenGoneText, MB_ICONERROR);
        return true;
    }
    bool sameId = IsDlgButtonChecked(dialog, IDC_RENAME_SAME_ID) == BST_CHECKED;
    std::vector<RenameObject> objects;
    CK_RV rv = collectRenameObjects(AppState.functionList, context->target.session, context->target.object, sameId,
                                    &objects);
    if (rv != CKR_OK) {
        tell(dialog, renameReadFailureText(rv), MB_ICONERROR);
        return true;
    }
    HCURSOR before = SetCursor(LoadCursorW(nullptr, IDC_WAIT));
    RenameOutcome outcome = renameObjects(AppState.functionList, context->target.session, objects, label);
    SetCursor(before);
    context->written = true;
    if (!outcome.renamed)
        tell(dialog, renameFailureText(objects, outcome, label), MB_ICONERROR);
    return true;
}

static INT_PTR CALLBACK renameDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    RenameDialog *context = (RenameDialog *)GetWindowLongPtrW(dialog, DWLP_USER);
    switch (message) {
    case WM_INITDIALOG:
        SetWindowLongPtrW(dialog, DWLP_USER, (LONG_PTR)lParam);
        initRenameDialog(dialog, (RenameDialog *)lParam);
        return FALSE; // the focus is on the new label
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK && context != nullptr) {
            if (applyRenameDialog(dialog, context))
                EndDialog(dialog, IDOK);
            return TRUE;
        }
        if (LOWORD(wParam) == IDCANCEL) {
            EndDialog(dialog, IDCANCEL);
            return TRUE;
        }
        return FALSE;
    default:
        return FALSE;
    }
}

void renameObjectCommand(HWND mainWindow) {
    RenameDialog context;
    if (!objectCommandAllowed(IDM_RENAME_OBJECT, &context.target))
        return;
    context.written = false;
    CK_RV rv = readRenameSubject(AppState.functionList, context.target.session, context.target.object,
                                 &context.subject);
    if (rv != CKR_OK) {
        tell(mainWindow, renameReadFailureText(rv), MB_ICONERROR);
        return;
    }
    DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_RENAME_OBJECT), mainWindow, renameDialogProc,
                    (LPARAM)&context);
    // The list shows the labels the token holds now, when it still shows
    // this token.
    SlotChoice choice = {context.target.slot, context.target.tokenChanges};
    if (!context.written || !slotChoiceShown(choice))
        return;
    clearListView(AppState.objectListView);
    startListing(context.target.slot);
}
