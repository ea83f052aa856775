// Certificate export (command 107) and viewing (double-click on a certificate
// row), and the Export button that follows the object list's selection. Both
// take the certificate's CKA_VALUE from the token and write it unchanged.
#include "cert_commands.h"
#include "cert_import.h"

#include <cderr.h>
#include <commctrl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <wchar.h>

#include "app_state.h"
#include "panel_rules.h"
#include "object_rules.h"
#include "seams.h"
#include "window_thread.h"
#include "token_panel.h"

enum { EXPORT_BUTTON = 6, TYPE_TEXT_CHARS = 30, LABEL_READ_BYTES = 70, EXPORT_NAME_CHARS = 300 };

static int selectedObjectRow() {
    return (int)SendMessageW(AppState.objectListView, LVM_GETNEXTITEM, (WPARAM)-1, MAKELPARAM(LVNI_SELECTED, 0));
}

// True when the row's "Type" column reads "Digital certificate".
static bool rowIsCertificate(int row) {
    if (row < 0 || row >= MAX_OBJECT_ROWS)
        return false;
    wchar_t text[TYPE_TEXT_CHARS];
    memset(text, 0, sizeof text);
    LVITEMW item;
    memset(&item, 0, sizeof item);
    item.iSubItem = 1;
    item.pszText = text;
    item.cchTextMax = TYPE_TEXT_CHARS;
    SendMessageW(AppState.objectListView, LVM_GETITEMTEXTW, (WPARAM)row, (LPARAM)&item);
    return wcscmp(text, certificateTypeText) == 0;
}

static void updateExportButton() {
    EnableWindow(AppState.tokenButtons[EXPORT_BUTTON], rowIsCertificate(selectedObjectRow()) ? TRUE : FALSE);
}

// Reads CKA_VALUE into a heap buffer. 0; EXPORT_NO_MEMORY; 10 + rv.
static CertResult readValue(int slot, CK_OBJECT_HANDLE handle, unsigned char **value, CK_ULONG *length, bool *lengthRead) {
    *value = nullptr;
    *lengthRead = false;
    CK_ATTRIBUTE attribute = {CKA_VALUE, nullptr, 0};
    CK_RV rv = AppState.functionList->C_GetAttributeValue(AppState.sessions[slot], handle, &attribute, 1);
    if (rv != CKR_OK)
        return tokenErrorResult(rv);
    *lengthRead = true;
    unsigned char *buffer = (unsigned char *)calloc(attribute.ulValueLen > 0 ? attribute.ulValueLen : 1, 1);
    if (buffer == nullptr)
        return EXPORT_NO_MEMORY;
    attribute.pValue = buffer;
    rv = AppState.functionList->C_GetAttributeValue(AppState.sessions[slot], handle, &attribute, 1);
    if (rv != CKR_OK) {
        free(buffer);
        return tokenErrorResult(rv);
    }
    *value = buffer;
    *length = attribute.ulValueLen;
    return 0;
}

CertResult exportCertificate(CK_OBJECT_HANDLE handle, int slot, const wchar_t *path) {
    unsigned char *value = nullptr;
    CK_ULONG length = 0;
    bool lengthRead = false;
    CertResult code = readValue(slot, handle, &value, &length, &lengthRead);
    if (code != 0)
        return code;
    FILE *file = _wfopen(path, L"wb");
    if (file == nullptr) {
        free(value);
        return 1;
    }
    bool written = fwrite(value, 1, length, file) == length;
    bool closed = fclose(file) == 0;
    free(value);
    if (!written || !closed) {
        // A short file would pass for a certificate: remove it.
        _wremove(path);
        return 2;
    }
    return 0;
}

CertResult showCertificate(int slot, int row) {
    int number = viewerFileNumber((unsigned long)(unsigned long long)time(nullptr));
    CK_OBJECT_HANDLE handle = AppState.objectHandles[row];
    // The wide forms keep a temporary folder outside the ANSI code page working.
    wchar_t folder[MAX_PATH + 1];
    DWORD folderLength = GetTempPathW(MAX_PATH + 1, folder);
    if (folderLength == 0 || folderLength > MAX_PATH)
        return 1;
    unsigned char *value = nullptr;
    CK_ULONG length = 0;
    bool lengthRead = false;
    CertResult code = readValue(slot, handle, &value, &length, &lengthRead);
    if (code == EXPORT_NO_MEMORY)
        return 3;
    if (code != 0)
        return lengthRead ? 4 : code;
    wchar_t path[MAX_PATH + 32];
    _snwprintf(path, sizeof path / sizeof path[0], L"%lscert%d.crt", folder, number);
    path[sizeof path / sizeof path[0] - 1] = 0;
    FILE *file = _wfopen(path, L"wb");
    if (file == nullptr) {
        free(value);
        return 5;
    }
    fwrite(value, 1, length, file);
    free(value);
    fclose(file);
    shellExecuteW(nullptr, L"open", path, nullptr, nullptr, SW_SHOW);
    return 0;
}

static void viewSelectedCertificate() {
    int row = selectedObjectRow();
    int slot = selectedSlotRow();
    if (slot < 0 || !slotIdUsable((CK_SLOT_ID)slot) || !rowIsCertificate(row))
        return;
    CertResult r = showCertificate(slot, row);
    if (r == 0)
        return;
    if (!isTokenErrorResult(r)) {
        showProgramBox(L"Show certificate failed.\r\n", L"certificate error", MB_ICONERROR);
    } else if (tokenErrorRv(r) == CKR_GENERAL_ERROR) {
        showProgramBox(L"General error occured.\r\n", L"Show certificate error", MB_ICONERROR);
    } else {
        // Formatted as 8-bit text, as the message always was; shown through
        // the one message-box seam.
        char text[80];
        snprintf(text, sizeof text, "Couldn't retrieve the certificate (error: %x)", (unsigned)tokenErrorRv(r));
        wchar_t wide[80];
        size_t i = 0;
        for (; text[i] != 0 && i + 1 < sizeof wide / sizeof wide[0]; ++i)
            wide[i] = (wchar_t)(unsigned char)text[i];
        wide[i] = 0;
        showProgramBox(wide, L"Show certificate error", MB_ICONERROR);
    }
}

// The proposal: the label as UTF-8 (or through the C runtime when that
// fails), else "Exported Certificate".
static void proposeName(int slot, CK_OBJECT_HANDLE handle, wchar_t *name) {
    unsigned char label[LABEL_READ_BYTES + 1];
    memset(label, 0, sizeof label);
    CK_ATTRIBUTE attribute = {CKA_LABEL, label, LABEL_READ_BYTES};
    CK_RV rv = AppState.functionList->C_GetAttributeValue(AppState.sessions[slot], handle, &attribute, 1);
    if (rv == CKR_OK && attribute.ulValueLen > 0 && attribute.ulValueLen <= LABEL_READ_BYTES) {
        int n = MultiByteToWideChar(CP_UTF8, 0, (const char *)label, (int)attribute.ulValueLen, name, 255);
        if (n <= 0) {
            size_t m = mbstowcs(name, (const char *)label, 255);
            n = m == (size_t)-1 ? 0 : (int)m;
        }
        if (n > 0) {
            name[n] = 0;
            return;
        }
    }
    wcscpy(name, L"Exported Certificate");
}

// A line for a debug-output viewer, as UTF-8 through OutputDebugStringA:
// Wine (8.0) passes only the narrow form on to its debug output
// (WINEDEBUG=+debugstr); the wide form reaches a debugger only, so a line
// sent with OutputDebugStringW never showed there.
static void debugLine(const wchar_t *text) {
    char narrow[(EXPORT_NAME_CHARS + 80) * 3];
    if (WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow, (int)sizeof narrow, nullptr, nullptr) <= 0)
        return;
    OutputDebugStringA(narrow);
}

// What the save dialog answered, for a look with a debug-output viewer
// (Wine: WINEDEBUG=+debugstr): an export that ends without a file is then
// told apart from one whose dialog lost the name.
static void logSaveDialog(int attempt, BOOL result, DWORD error, const wchar_t *file) {
    wchar_t text[EXPORT_NAME_CHARS + 80];
    _snwprintf(text, sizeof text / sizeof text[0], L"QuenvarTokenManager: save dialog %d returned %d, error 0x%lx, file \"%ls\"\n",
               attempt, (int)result, (unsigned long)error, file);
    text[sizeof text / sizeof text[0] - 1] = 0;
    debugLine(text);
}

static void showFileError() { showProgramBox(L"Can't create the file.\r", L"file error", MB_ICONERROR); }

// The save dialog, once more with the neutral name when the proposal is no
// valid file name. 1: a path was chosen; 0: the user cancelled; -1: the
// dialog failed (its extended error is not 0).
static int askExportPath(OPENFILENAMEW *dialog, wchar_t *file) {
    BOOL chosen = showSaveFileDialog(dialog);
    DWORD error = chosen ? 0 : fileDialogError();
    logSaveDialog(1, chosen, error, file);
    if (!chosen && error == FNERR_INVALIDFILENAME) {
        // A label that is no valid file name (a "/" in it): one more try
        // with the neutral name.
        memset(file, 0, EXPORT_NAME_CHARS * sizeof(wchar_t));
        wcscpy(file, L"Exported Certificate");
        chosen = showSaveFileDialog(dialog);
        error = chosen ? 0 : fileDialogError();
        logSaveDialog(2, chosen, error, file);
    }
    if (chosen)
        return file[0] != 0 ? 1 : -1;
    return error == 0 ? 0 : -1;
}

void exportCertificateCommand(HWND mainWindow) {
    int row = selectedObjectRow();
    // The export reads from the token selected when the command was given.
    SlotChoice choice = chooseSelectedSlot();
    int slot = choice.slot;
    if (slot < 0 || !rowIsCertificate(row))
        return;
    CK_OBJECT_HANDLE handle = AppState.objectHandles[row];
    if (handle == 0) {
        showProgramBox(L"Can't retrieve certificate from the token.\r", L"General error", MB_ICONERROR);
        return;
    }
    wchar_t file[EXPORT_NAME_CHARS];
    memset(file, 0, sizeof file);
    proposeName(slot, handle, file);

    OPENFILENAMEW dialog;
    memset(&dialog, 0, sizeof dialog);
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = mainWindow;
    dialog.lpstrFilter = L"Certificate files (*.crt)\0*.crt\0";
    dialog.nFilterIndex = 1;
    dialog.lpstrFile = file;
    dialog.nMaxFile = 256;
    dialog.lpstrDefExt = L"crt";
    dialog.Flags = OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST;
    // A dialog closed on OK ends in a file or in a message, never in silence:
    // only the user's Cancel (no extended error) ends the command quietly.
    int chosen = askExportPath(&dialog, file);
    if (chosen == 0)
        return;
    if (chosen < 0) {
        showFileError();
        return;
    }
    if (!slotChoiceCurrent(choice)) {
        // The token went while the dialog was up: nothing of another token is written.
        showProgramBox(L"Can't retrieve certificate from the token.\r", L"General error", MB_ICONERROR);
        return;
    }
    CertResult r = exportCertificate(handle, slot, file);
    if (r == 0)
        return;
    if (!isTokenErrorResult(r) && r != EXPORT_NO_MEMORY)
        showFileError();
    else
        showProgramBox(L"Can't retrieve certificate from the token.\r", L"General error", MB_ICONERROR);
}

void onObjectListNotify(HWND, const NMHDR *header) {
    if (header == nullptr)
        return;
    if (header->code == (UINT)NM_CLICK || header->code == (UINT)LVN_ITEMCHANGED)
        updateExportButton();
    else if (header->code == (UINT)NM_DBLCLK)
        viewSelectedCertificate();
}
