// The "Certificate request" dialog: the subject's fields, the alternative
// names, request or self-signed certificate and its validity. OK checks the
// fields (the dialog stays open on a fault, the field at fault focused) and
// hands the checked content on; what follows is in request_command_win.cpp.
#include <stdio.h>
#include <string.h>

#include "request_messages.h"
#include "request_token.h"
#include "resource_ids.h"
#include "seams.h"

namespace {

const int kFieldControls[SUBJECT_FIELD_COUNT] = {
    IDC_REQUEST_COMMON_NAME, IDC_REQUEST_ORGANISATION, IDC_REQUEST_UNIT, IDC_REQUEST_LOCALITY,
    IDC_REQUEST_STATE,       IDC_REQUEST_COUNTRY,      IDC_REQUEST_EMAIL,
};

std::wstring controlText(HWND dialog, int id, int capacity) {
    std::wstring text((size_t)capacity, L'\0');
    int length = GetDlgItemTextW(dialog, id, &text[0], capacity);
    text.resize(length > 0 ? (size_t)length : 0);
    return text;
}

void showFault(HWND dialog, const std::wstring &text, int focus) {
    showMessageBox(dialog, text.c_str(), kRequestCaption, MB_ICONERROR);
    HWND control = GetDlgItem(dialog, focus);
    if (control != nullptr) {
        SetFocus(control);
        SendMessageW(control, EM_SETSEL, 0, -1);
    }
}

// Which key signs: its label, the key type and, for RSA, its size.
void describeKey(HWND dialog, const RequestKey &key) {
    std::wstring label;
    if (!key.label.empty()) {
        wchar_t wide[256];
        int n = MultiByteToWideChar(CP_UTF8, 0, (const char *)key.label.data(), (int)key.label.size(), wide, 255);
        label.assign(wide, n > 0 ? (size_t)n : 0);
    }
    wchar_t kind[48];
    if (key.keyType == CKK_RSA) {
        // Counted from the top set bit: a 2047-bit modulus is shown as such.
        swprintf(kind, 48, L"RSA %u bits", (unsigned)modulusBits(key.modulus));
    } else {
        swprintf(kind, 48, L"EC");
    }
    std::wstring text = label.empty() ? std::wstring(kind) : label + L" (" + kind + L")";
    SetDlgItemTextW(dialog, IDC_REQUEST_KEY, text.c_str());
}

void showValidity(HWND dialog) {
    BOOL selfSigned = IsDlgButtonChecked(dialog, IDC_REQUEST_KIND_SELF_SIGNED) == BST_CHECKED;
    EnableWindow(GetDlgItem(dialog, IDC_REQUEST_DAYS), selfSigned);
    EnableWindow(GetDlgItem(dialog, IDC_REQUEST_DAYS_LABEL), selfSigned);
}

void initDialog(HWND dialog, RequestDialogState *state) {
    SetWindowLongPtrW(dialog, DWLP_USER, (LONG_PTR)state);
    describeKey(dialog, state->key);
    for (int i = 0; i < SUBJECT_FIELD_COUNT; ++i)
        SendDlgItemMessageW(dialog, kFieldControls[i], EM_LIMITTEXT, REQUEST_FIELD_CHARS - 1, 0);
    SendDlgItemMessageW(dialog, IDC_REQUEST_ALT_NAMES, EM_LIMITTEXT, REQUEST_SAN_CHARS - 1, 0);
    SendDlgItemMessageW(dialog, IDC_REQUEST_DAYS, EM_LIMITTEXT, 6, 0);
    SetDlgItemInt(dialog, IDC_REQUEST_DAYS, REQUEST_DAYS_DEFAULT, FALSE);
    CheckRadioButton(dialog, IDC_REQUEST_KIND_REQUEST, IDC_REQUEST_KIND_SELF_SIGNED, IDC_REQUEST_KIND_REQUEST);
    showValidity(dialog);
    SetFocus(GetDlgItem(dialog, IDC_REQUEST_COMMON_NAME));
}

// A Unicode host name in its "xn--" form, by the platform's IDNA conversion.
bool hostNameToAscii(const std::wstring &unicode, std::wstring *ascii) {
    wchar_t out[256];
    int length = IdnToAscii(0, unicode.c_str(), (int)unicode.size(), out, 255);
    if (length <= 0)
        return false;
    ascii->assign(out, (size_t)length);
    return true;
}

// Reads and checks the fields; false (after telling the user) on a fault.
bool readContent(HWND dialog, RequestContent *content) {
    for (int i = 0; i < SUBJECT_FIELD_COUNT; ++i)
        content->subject[i] = controlText(dialog, kFieldControls[i], REQUEST_FIELD_CHARS);
    FieldCheck check = checkSubjectFields(content->subject);
    if (check.error != FIELDS_OK) {
        showFault(dialog, fieldCheckMessage(check), kFieldControls[check.field]);
        return false;
    }
    std::wstring names = controlText(dialog, IDC_REQUEST_ALT_NAMES, REQUEST_SAN_CHARS), bad;
    SanParseError parsed = parseSubjectAltNames(names.c_str(), &content->altNames, &bad, hostNameToAscii);
    if (parsed != SAN_OK) {
        showFault(dialog, parsed == SAN_TOO_MANY ? requestMessage(MSG_SAN_TOO_MANY) : altNameMessage(bad),
                  IDC_REQUEST_ALT_NAMES);
        return false;
    }
    content->selfSigned = IsDlgButtonChecked(dialog, IDC_REQUEST_KIND_SELF_SIGNED) == BST_CHECKED;
    content->days = REQUEST_DAYS_DEFAULT;
    if (content->selfSigned) {
        std::wstring days = controlText(dialog, IDC_REQUEST_DAYS, 16);
        if (!parseValidityDays(days.c_str(), &content->days)) {
            showFault(dialog, requestMessage(MSG_DAYS_INVALID), IDC_REQUEST_DAYS);
            return false;
        }
    }
    return true;
}

} // namespace

INT_PTR CALLBACK CertificateRequestDialog(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG:
        initDialog(dialog, (RequestDialogState *)lParam);
        return FALSE; // the focus is set
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDC_REQUEST_KIND_REQUEST:
        case IDC_REQUEST_KIND_SELF_SIGNED:
            showValidity(dialog);
            return TRUE;
        case IDOK: {
            RequestDialogState *state = (RequestDialogState *)GetWindowLongPtrW(dialog, DWLP_USER);
            RequestContent content;
            if (state != nullptr && readContent(dialog, &content) && completeCertificateRequest(dialog, state, content))
                EndDialog(dialog, IDOK);
            return TRUE;
        }
        case IDCANCEL:
            EndDialog(dialog, IDCANCEL);
            return TRUE;
        }
        break;
    }
    return FALSE;
}
