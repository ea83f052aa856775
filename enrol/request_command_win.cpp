// "Certificate request..." (command 302): a PKCS#10 request, or a self-signed
// certificate stored beside its key, for the selected key pair, signed on the
// token and saved as PEM. Nothing is created on the token or written to a file
// unless every step before it succeeded; a certificate stored before its file
// failed to write is destroyed again.
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "app_state.h"
#include "cert_import.h"
#include "cert_rules.h"
#include "enrol_commands.h"
#include "request_messages.h"
#include "request_token.h"
#include "resource_ids.h"
#include "seams.h"
#include "token_panel.h"

enum { REQUEST_PATH_CHARS = 1024, REQUEST_SERIAL_BYTES = 16 };

namespace {

void showError(HWND owner, const std::wstring &text) {
    showMessageBox(owner, text.c_str(), kRequestCaption, MB_ICONERROR);
}

const wchar_t *keyResultText(RequestKeyResult result) {
    if (result == REQUEST_KEY_TYPE_UNSUPPORTED)
        return requestMessage(MSG_KEY_TYPE_UNSUPPORTED);
    if (result == REQUEST_KEY_PUBLIC_UNREADABLE)
        return requestMessage(MSG_PUBLIC_KEY_UNREADABLE);
    if (result == REQUEST_KEY_CURVE_UNSUPPORTED)
        return requestMessage(MSG_CURVE_UNSUPPORTED);
    return requestMessage(MSG_KEY_NOT_FOUND);
}

// The save dialog; false when the user cancels it.
bool askForPath(HWND owner, const RequestContent &content, wchar_t path[REQUEST_PATH_CHARS]) {
    const wchar_t *extension = content.selfSigned ? L"pem" : L"csr";
    std::wstring proposed = proposedFileName(content.subject[SUBJECT_COMMON_NAME], extension);
    memset(path, 0, REQUEST_PATH_CHARS * sizeof(wchar_t));
    wcsncpy(path, proposed.c_str(), REQUEST_PATH_CHARS - 1);
    OPENFILENAMEW dialog;
    memset(&dialog, 0, sizeof dialog);
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = owner;
    dialog.lpstrFilter = content.selfSigned
                             ? L"Certificates (*.pem;*.crt;*.cer)\0*.pem;*.crt;*.cer\0All files (*.*)\0*.*\0"
                             : L"Certificate requests (*.csr;*.pem)\0*.csr;*.pem\0All files (*.*)\0*.*\0";
    dialog.nFilterIndex = 1;
    dialog.lpstrFile = path;
    dialog.nMaxFile = REQUEST_PATH_CHARS;
    dialog.lpstrDefExt = extension;
    dialog.lpstrTitle = content.selfSigned ? L"Save the self-signed certificate" : L"Save the certificate request";
    // The file is made only after signing: the dialog does not try it out
    // first, and a place that cannot be written is reported by the program.
    dialog.Flags = OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY | OFN_NOCHANGEDIR | OFN_NOTESTFILECREATE;
    return showSaveFileDialog(&dialog) != FALSE;
}

// The message after a request or a self-signed certificate was written: the
// path it went to.
std::wstring savedFileMessage(bool selfSigned, const wchar_t *path) {
    std::wstring text = selfSigned ? L"The self-signed certificate was stored on the token and saved to:\r\n"
                                   : L"The certificate request was saved to:\r\n";
    return text + path + L"\r\n";
}

// Writes the whole text; a file left half-written is removed.
bool writeTextFile(const wchar_t *path, const std::string &text) {
    FILE *file = _wfopen(path, L"wb");
    if (file == nullptr)
        return false;
    bool ok = fwrite(text.data(), 1, text.size(), file) == text.size();
    ok = fclose(file) == 0 && ok;
    if (!ok)
        DeleteFileW(path);
    return ok;
}

// The to-be-signed part of the request or of the certificate.
bool encodeToBeSigned(const RequestContent &content, const RequestKey &key, Bytes *toBeSigned) {
    if (!content.selfSigned)
        return encodeRequestToBeSigned(content, key, toBeSigned);
    unsigned char serial[REQUEST_SERIAL_BYTES];
    if (!randomBytes(serial, sizeof serial))
        return false;
    // A positive number of full length: top bit clear, next one set.
    serial[0] = (unsigned char)((serial[0] & 0x7F) | 0x40);
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER ticks; // 100 ns since 1601
    ticks.LowPart = now.dwLowDateTime;
    ticks.HighPart = now.dwHighDateTime;
    int64_t seconds = (int64_t)(ticks.QuadPart / 10000000ULL) - 11644473600LL;
    return encodeCertificateToBeSigned(content, key, Bytes(serial, serial + sizeof serial), seconds, toBeSigned);
}

// Stores the certificate on the token with the key's CKA_ID and the common
// name as its label. CKR_OK, or what the module answered.
CK_RV storeCertificate(const ObjectTarget &target, const RequestKey &key, const RequestContent &content,
                       const Bytes &der, CK_OBJECT_HANDLE *created) {
    CertificateObject object;
    if (deriveCertificateObject(der.data(), der.size(), &object) != CERT_IMPORTED)
        return CKR_GENERAL_ERROR;
    object.hasId = !key.id.empty();
    object.id = key.id;
    const std::wstring &name = content.subject[SUBJECT_COMMON_NAME];
    char label[LABEL_STORE_BYTES];
    int length = WideCharToMultiByte(CP_UTF8, 0, name.c_str(), (int)name.size(), label, sizeof label, nullptr, nullptr);
    object.hasLabel = length > 0;
    object.label.assign(label, label + (length > 0 ? length : 0));
    CK_ATTRIBUTE templ[CERT_TEMPLATE_MAX];
    CK_ULONG count = buildCertificateTemplate(object, templ);
    return AppState.functionList->C_CreateObject(target.session, templ, count, created);
}

} // namespace

bool completeCertificateRequest(HWND dialog, RequestDialogState *state, const RequestContent &content) {
    const ObjectTarget &target = state->target;
    if (!objectTargetCurrent(target)) {
        showError(dialog, requestMessage(MSG_TOKEN_REMOVED));
        return true;
    }
    wchar_t path[REQUEST_PATH_CHARS];
    if (!askForPath(dialog, content, path))
        return false;
    // The token may have gone while the save dialog was up.
    if (!objectTargetCurrent(target)) {
        showError(dialog, requestMessage(MSG_TOKEN_REMOVED));
        return true;
    }

    HCURSOR previous = SetCursor(LoadCursorW(nullptr, IDC_WAIT));
    Bytes toBeSigned, signature, der;
    CK_MECHANISM_TYPE mechanism = 0;
    CK_RV rv = CKR_OK;
    RequestSignResult signedResult = REQUEST_SIGN_OK;
    bool encoded = encodeToBeSigned(content, state->key, &toBeSigned);
    if (encoded) {
        signedResult = signOnToken((CK_SLOT_ID)target.slot, target.session, state->key, toBeSigned, &signature,
                                   &mechanism, &rv);
        if (signedResult == REQUEST_SIGN_OK)
            encoded = encodeSignedContent(toBeSigned, state->key, signature, &der);
    }
    SetCursor(previous);
    if (!encoded) {
        showError(dialog, requestMessage(MSG_ENCODING_FAILED));
        return false;
    }
    if (signedResult == REQUEST_SIGN_NO_MECHANISM) {
        showError(dialog, requestMessage(MSG_NO_MECHANISM));
        return false;
    }
    if (signedResult == REQUEST_SIGN_HASH_FAILED) {
        showError(dialog, requestMessage(MSG_HASH_FAILED));
        return false;
    }
    if (signedResult == REQUEST_SIGN_WRONG_LENGTH || signedResult == REQUEST_SIGN_NOT_VERIFIED) {
        showError(dialog, requestMessage(signedResult == REQUEST_SIGN_WRONG_LENGTH ? MSG_SIGNATURE_WRONG_LENGTH
                                                                                     : MSG_SIGNATURE_NOT_VERIFIED));
        return false;
    }
    if (signedResult != REQUEST_SIGN_OK) {
        showError(dialog, signRefusedMessage(rv));
        return false;
    }

    CK_OBJECT_HANDLE created = 0;
    if (content.selfSigned) {
        rv = storeCertificate(target, state->key, content, der, &created);
        if (rv != CKR_OK) {
            showError(dialog, storeRefusedMessage(rv));
            return false;
        }
    }
    std::string pem = pemArmour(der.data(), der.size(), content.selfSigned ? "CERTIFICATE" : "CERTIFICATE REQUEST");
    if (!writeTextFile(path, pem)) {
        // The certificate and its file go together: without the file the
        // object is taken back.
        if (created != 0)
            AppState.functionList->C_DestroyObject(target.session, created);
        showError(dialog, fileUnwritableMessage(path));
        return false;
    }
    if (content.selfSigned) {
        SlotChoice choice = {target.slot, target.tokenChanges};
        if (slotChoiceShown(choice))
            refreshObjectList(target.slot);
    }
    // The user learns where the file went (the save dialog may have added
    // an extension or followed a folder link).
    std::wstring saved = savedFileMessage(content.selfSigned, path);
    showMessageBox(dialog, saved.c_str(), kRequestCaption, MB_ICONINFORMATION);
    return true;
}

void certificateRequestCommand(HWND mainWindow) {
    ObjectTarget target;
    if (!objectCommandAllowed(IDM_CERT_REQUEST, &target))
        return;
    RequestDialogState state;
    state.target = target;
    RequestKeyResult result = readRequestKey(target.session, target.object, &state.key);
    if (result != REQUEST_KEY_OK) {
        showError(mainWindow, keyResultText(result));
        return;
    }
    DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_CERT_REQUEST), mainWindow,
                    CertificateRequestDialog, (LPARAM)&state);
}
