// "Properties" (command 303, also Enter on the object list): every attribute
// the module gives for the selected object, decoded, in a list whose rows can
// be copied; for an X.509 certificate its subject, issuer, serial number,
// validity and fingerprints first, read through CryptoAPI.
#include "object_dialogs.h"

#include <commctrl.h>
#include <stdio.h>
#include <string.h>
#include <wincrypt.h>

#include <string>
#include <vector>

#include "app_state.h"
#include "object_attributes.h"
#include "object_menu.h"
#include "object_rules.h"
#include "resource_ids.h"
#include "seams.h"

// Caption of the error box shown when the attributes can't be read.
static const wchar_t propertiesCaption[] = L"Object properties";

// Name column width in pixels; OBJECT_CELL_CHARS sizes each buffer that receives a cell text of
// the object list.
enum { PROPERTY_NAME_COLUMN_WIDTH = 190, OBJECT_CELL_CHARS = 260 };

// Lives on objectPropertiesCommand's stack for the whole modal dialog and reaches the dialog
// procedure through DialogBoxParamW's lParam and DWLP_USER. rows[i] is list row i, which
// copySelectedRows relies on.
struct PropertiesDialog {
    std::vector<PropertyRow> rows;
    std::wstring heading; // the object's type and label, above the list
};

std::wstring widenUtf8(const std::string &text) {
    if (text.empty())
        return std::wstring();
    // Two-call conversion: the first call gives the length in wide characters, the second converts
    // into a string of that length. An invalid count gives an empty string.
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), (int)text.size(), nullptr, 0);
    std::wstring wide((size_t)(n > 0 ? n : 0), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, text.data(), (int)text.size(), &wide[0], n);
    return wide;
}

static std::string narrowUtf8(const wchar_t *text) {
    // With -1 as the length the count includes the terminating null, so n <= 1 means empty or
    // failed. Example: L"CN=A" gives n = 5, and the resize leaves four bytes.
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1)
        return std::string();
    std::string out((size_t)n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
    out.resize((size_t)n - 1);
    return out;
}

// ---- Certificate fields ----

static std::string nameText(const CERT_NAME_BLOB *name) {
    wchar_t text[1024];
    // CertNameToStrW returns a count including the null, so n <= 1 means an empty name or failure.
    DWORD n = CertNameToStrW(X509_ASN_ENCODING, (CERT_NAME_BLOB *)name, CERT_X500_NAME_STR, text, 1024);
    return n > 1 ? narrowUtf8(text) : std::string();
}

static std::string timeText(const FILETIME *time) {
    SYSTEMTIME utc;
    // An unconvertible time gives an empty value rather than no row.
    if (!FileTimeToSystemTime(time, &utc))
        return "";
    char text[40];
    snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u UTC", utc.wYear, utc.wMonth, utc.wDay, utc.wHour,
             utc.wMinute, utc.wSecond);
    return text;
}

// Colon-separated pairs, as certificate tools print fingerprints.
static std::string fingerprint(const wchar_t *algorithm, const std::vector<unsigned char> &der) {
    // 64 bytes is enough for SHA-1 (20) and SHA-256 (32); size is updated to the hash's real
    // length.
    BYTE hash[64];
    DWORD size = sizeof hash;
    if (!CryptHashCertificate2(algorithm, 0, nullptr, der.data(), (DWORD)der.size(), hash, &size))
        return "not available";
    std::string hex = hexText(hash, size), text;
    // Example: hex "a1b2c3" becomes "a1:b2:c3".
    for (size_t i = 0; i < hex.size(); i += 2)
        text += (i == 0 ? "" : ":") + hex.substr(i, 2);
    return text;
}

// These rows carry no module attribute: their type is CK_UNAVAILABLE_INFORMATION and their state
// present.
static void addRow(std::vector<PropertyRow> *rows, const char *name, const std::string &value) {
    PropertyRow row;
    row.name = name;
    row.value = value;
    row.state = STATE_PRESENT;
    row.type = CK_UNAVAILABLE_INFORMATION;
    rows->push_back(row);
}

// The rows a user looks for first in a certificate; nothing when the value is
// no certificate CryptoAPI can read.
static std::vector<PropertyRow> certificateRows(const std::vector<unsigned char> &der) {
    std::vector<PropertyRow> rows;
    // Null when the bytes don't parse, and then no rows are added.
    PCCERT_CONTEXT certificate =
        CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(), (DWORD)der.size());
    if (certificate == nullptr)
        return rows;
    const CERT_INFO *info = certificate->pCertInfo;
    addRow(&rows, "Subject", nameText(&info->Subject));
    addRow(&rows, "Issuer", nameText(&info->Issuer));
    // CryptoAPI keeps the serial number least significant byte first.
    std::vector<unsigned char> serial(info->SerialNumber.pbData, info->SerialNumber.pbData + info->SerialNumber.cbData);
    // Example: stored bytes 34 12 are shown as 1234.
    std::vector<unsigned char> bigEndian(serial.rbegin(), serial.rend());
    addRow(&rows, "Serial number", hexText(bigEndian.data(), bigEndian.size()));
    addRow(&rows, "Valid from", timeText(&info->NotBefore));
    addRow(&rows, "Valid to", timeText(&info->NotAfter));
    addRow(&rows, "SHA-1 fingerprint", fingerprint(L"SHA1", der));
    addRow(&rows, "SHA-256 fingerprint", fingerprint(L"SHA256", der));
    // Every field has been copied into strings, so the context can be freed.
    CertFreeCertificateContext(certificate);
    return rows;
}

// ---- The dialog ----

// Another program (a clipboard viewer, a tool reading what was copied) may
// hold the clipboard for a moment: the copy tries again for up to a quarter
// of a second instead of being lost at the first refusal.
static bool openClipboardPatiently(HWND owner) {
    // Ten tries 25 ms apart, blocking the dialog meanwhile; after that the copy is dropped without
    // a message.
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (OpenClipboard(owner))
            return true;
        Sleep(25);
    }
    return false;
}

static void copyToClipboard(HWND dialog, const std::string &utf8) {
    std::wstring text = widenUtf8(utf8);
    if (!openClipboardPatiently(dialog))
        return;
    // Emptying makes the dialog the clipboard's owner, as SetClipboardData needs.
    EmptyClipboard();
    // The count includes the terminating null of c_str.
    size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes);
    void *target = memory != nullptr ? GlobalLock(memory) : nullptr;
    if (target != nullptr) {
        memcpy(target, text.c_str(), bytes);
        GlobalUnlock(memory);
        // Ownership of the memory passes to the system only when SetClipboardData succeeds;
        // otherwise it is freed here.
        if (SetClipboardData(CF_UNICODETEXT, memory) == nullptr)
            GlobalFree(memory);
    } else if (memory != nullptr) {
        GlobalFree(memory);
    }
    CloseClipboard();
}

static void copySelectedRows(HWND dialog, const PropertiesDialog *context) {
    HWND list = GetDlgItem(dialog, IDC_PROPERTIES_LIST);
    std::vector<PropertyRow> chosen;
    // Walks the selected rows in list order; the index check skips any row outside context->rows.
    for (int row = (int)SendMessageW(list, LVM_GETNEXTITEM, (WPARAM)-1, LVNI_SELECTED); row >= 0;
         row = (int)SendMessageW(list, LVM_GETNEXTITEM, (WPARAM)row, LVNI_SELECTED)) {
        if ((size_t)row < context->rows.size())
            chosen.push_back(context->rows[(size_t)row]);
    }
    if (!chosen.empty())
        copyToClipboard(dialog, copyText(chosen));
}

static void fillPropertyList(HWND dialog, const PropertiesDialog *context) {
    HWND list = GetDlgItem(dialog, IDC_PROPERTIES_LIST);
    SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
    RECT client;
    GetClientRect(list, &client);
    // The value column takes the rest of the width minus a scroll bar, at least 100 pixels: a
    // 600-pixel list with a 17-pixel scroll bar gives 600 - 190 - 17 = 393.
    int valueWidth = client.right - PROPERTY_NAME_COLUMN_WIDTH - GetSystemMetrics(SM_CXVSCROLL);
    LVCOLUMNW column;
    memset(&column, 0, sizeof column);
    column.mask = LVCF_TEXT | LVCF_WIDTH;
    column.cx = PROPERTY_NAME_COLUMN_WIDTH;
    column.pszText = (LPWSTR)L"Attribute";
    SendMessageW(list, LVM_INSERTCOLUMNW, 0, (LPARAM)&column);
    column.cx = valueWidth > 100 ? valueWidth : 100;
    column.pszText = (LPWSTR)L"Value";
    SendMessageW(list, LVM_INSERTCOLUMNW, 1, (LPARAM)&column);

    // Redraw is held while the rows go in and given back after.
    SendMessageW(list, WM_SETREDRAW, FALSE, 0);
    for (size_t i = 0; i < context->rows.size(); ++i) {
        std::wstring name = widenUtf8(context->rows[i].name), value = widenUtf8(context->rows[i].value);
        LVITEMW item;
        memset(&item, 0, sizeof item);
        item.mask = LVIF_TEXT;
        item.iItem = (int)i;
        item.pszText = &name[0];
        SendMessageW(list, LVM_INSERTITEMW, 0, (LPARAM)&item);
        // The second column of the same row is set through iSubItem on the item just inserted.
        item.iSubItem = 1;
        item.pszText = &value[0];
        SendMessageW(list, LVM_SETITEMW, 0, (LPARAM)&item);
    }
    SendMessageW(list, WM_SETREDRAW, TRUE, 0);
    LVITEMW first;
    memset(&first, 0, sizeof first);
    // Only focus is set, not selection: Ctrl+C copies nothing until a row is selected.
    first.stateMask = LVIS_FOCUSED;
    first.state = LVIS_FOCUSED;
    SendMessageW(list, LVM_SETITEMSTATE, 0, (LPARAM)&first);
}

static INT_PTR CALLBACK propertiesDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    // Null until WM_INITDIALOG stores it; messages before that see null, hence the checks below.
    PropertiesDialog *context = (PropertiesDialog *)GetWindowLongPtrW(dialog, DWLP_USER);
    switch (message) {
    case WM_INITDIALOG:
        SetWindowLongPtrW(dialog, DWLP_USER, (LONG_PTR)lParam);
        context = (PropertiesDialog *)lParam;
        SetDlgItemTextW(dialog, IDC_PROPERTIES_OBJECT, context->heading.c_str());
        fillPropertyList(dialog, context);
        SetFocus(GetDlgItem(dialog, IDC_PROPERTIES_LIST));
        return FALSE; // the focus is on the list
    case WM_COMMAND:
        if (LOWORD(wParam) == IDCANCEL || LOWORD(wParam) == IDOK) {
            // OK and Cancel both close with IDCANCEL: the dialog changes nothing.
            EndDialog(dialog, IDCANCEL);
            return TRUE;
        }
        if (LOWORD(wParam) == IDC_PROPERTIES_COPY_ALL && context != nullptr) {
            copyToClipboard(dialog, copyText(context->rows));
            return TRUE;
        }
        return FALSE;
    case WM_NOTIFY: {
        const NMHDR *header = (const NMHDR *)lParam;
        if (context == nullptr || header->idFrom != IDC_PROPERTIES_LIST || header->code != LVN_KEYDOWN)
            return FALSE;
        const NMLVKEYDOWN *key = (const NMLVKEYDOWN *)lParam;
        // GetKeyState is negative while the key is down, so this passes only with Ctrl held.
        if (GetKeyState(VK_CONTROL) >= 0)
            return FALSE;
        if (key->wVKey == 'C' || key->wVKey == VK_INSERT) {
            copySelectedRows(dialog, context);
            return TRUE;
        }
        if (key->wVKey == 'A') {
            LVITEMW all;
            memset(&all, 0, sizeof all);
            all.stateMask = LVIS_SELECTED;
            all.state = LVIS_SELECTED;
            // Index -1 selects every row of the list.
            SendMessageW(header->hwndFrom, LVM_SETITEMSTATE, (WPARAM)-1, (LPARAM)&all);
            return TRUE;
        }
        return FALSE;
    }
    default:
        return FALSE;
    }
}

// "RSA private key "label"" above the list: the object list's own texts of the row.
static std::wstring headingOf(int row) {
    // Texts longer than 259 characters are cut to the buffer. Example: type Certificate and label
    // web give Certificate "web".
    wchar_t type[OBJECT_CELL_CHARS] = L"", label[OBJECT_CELL_CHARS] = L"";
    LVITEMW item;
    memset(&item, 0, sizeof item);
    item.iSubItem = COL_TYPE;
    item.pszText = type;
    item.cchTextMax = OBJECT_CELL_CHARS;
    SendMessageW(AppState.objectListView, LVM_GETITEMTEXTW, (WPARAM)row, (LPARAM)&item);
    item.iSubItem = COL_LABEL;
    item.pszText = label;
    SendMessageW(AppState.objectListView, LVM_GETITEMTEXTW, (WPARAM)row, (LPARAM)&item);
    return std::wstring(type) + L" \"" + label + L"\"";
}

void objectPropertiesCommand(HWND mainWindow) {
    ObjectTarget target;
    // The rule is checked again here, so a command arriving while Properties would be greyed does
    // nothing.
    if (!objectCommandAllowed(IDM_OBJECT_PROPERTIES, &target))
        return;
    PropertiesDialog context;
    std::vector<unsigned char> certificate;
    HCURSOR before = SetCursor(LoadCursorW(nullptr, IDC_WAIT));
    // The read runs on the window thread, which waits meanwhile; the wait cursor shows it.
    CK_RV rv = readObjectProperties(AppState.functionList, target.session, target.object, &context.rows, &certificate);
    SetCursor(before);
    if (rv != CKR_OK) {
        std::wstring text = widenUtf8("The object's properties could not be read: the module answered " + resultName(rv) +
                                  ".\r\n");
        showMessageBox(mainWindow, text.c_str(), propertiesCaption, MB_ICONERROR);
        return;
    }
    // Certificate bytes put the certificate's fields before the attribute rows; unparsable bytes
    // add nothing.
    if (!certificate.empty()) {
        std::vector<PropertyRow> fields = certificateRows(certificate);
        context.rows.insert(context.rows.begin(), fields.begin(), fields.end());
    }
    // The heading comes from the row chosen when the command was checked.
    context.heading = headingOf(target.row);
    DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_OBJECT_PROPERTIES), mainWindow,
                    propertiesDialogProc, (LPARAM)&context);
}
