// Certificate import: command 106 ("Import Cert/PFX") and importCertificate.
// The CryptoAPI recognises PEM, certificates and PFX files; the attributes
// come from the portable rules of cert_rules.cpp.
#include "cert_commands.h"
#include "cert_import.h"

#include <commctrl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <wincrypt.h>

#include "app_state.h"
#include "object_browser.h"
#include "seams.h"
#include "window_thread.h"
#include "token_panel.h"

int readWholeFile(const wchar_t *path, unsigned char **data, size_t *size) {
    *data = nullptr;
    *size = 0;
    FILE *file = _wfopen(path, L"rb");
    if (file == nullptr)
        return CERT_FILE_UNREADABLE;
    if (_fseeki64(file, 0, SEEK_END) != 0) {
        fclose(file);
        return CERT_FILE_UNREADABLE;
    }
    long long length = _ftelli64(file);
    // A huge file is refused before anything is read: nothing a user imports
    // comes near this size.
    if (length < 0 || length > CERT_FILE_LIMIT) {
        fclose(file);
        return length < 0 ? CERT_FILE_UNREADABLE : CERT_INVALID;
    }
    unsigned char *buffer = (unsigned char *)malloc(length > 0 ? (size_t)length : 1);
    if (buffer == nullptr) {
        fclose(file);
        return CERT_INVALID;
    }
    bool ok = _fseeki64(file, 0, SEEK_SET) == 0 && fread(buffer, 1, (size_t)length, file) == (size_t)length;
    fclose(file);
    if (!ok) {
        free(buffer);
        return CERT_FILE_UNREADABLE;
    }
    *data = buffer;
    *size = (size_t)length;
    return 0;
}

// The PEM route: the bytes widened one to one up to the first zero byte (the
// rest counts as zero), then the first armoured Base64 block.
static bool decodePem(const unsigned char *data, size_t size, Bytes *decoded) {
    if (size == 0 || size > CERT_FILE_LIMIT)
        return false;
    wchar_t *text = (wchar_t *)calloc(size + 1, sizeof(wchar_t));
    if (text == nullptr)
        return false;
    for (size_t i = 0; i < size && data[i] != 0; ++i)
        text[i] = (wchar_t)data[i];
    DWORD length = 0;
    bool ok = CryptStringToBinaryW(text, (DWORD)size, CRYPT_STRING_BASE64HEADER, nullptr, &length, nullptr,
                                   nullptr) != FALSE;
    if (ok) {
        decoded->assign(length, 0);
        ok = CryptStringToBinaryW(text, (DWORD)size, CRYPT_STRING_BASE64HEADER, decoded->data(), &length, nullptr,
                                  nullptr) != FALSE;
        decoded->resize(ok ? length : 0);
    }
    free(text);
    return ok;
}

static bool platformAcceptsCertificate(const unsigned char *der, size_t size) {
    if (size == 0 || size > CERT_FILE_LIMIT)
        return false;
    PCCERT_CONTEXT context = CertCreateCertificateContext(X509_ASN_ENCODING, der, (DWORD)size);
    if (context == nullptr)
        return false;
    CertFreeCertificateContext(context);
    return true;
}

int certificateBytesFromFile(const wchar_t *path, Bytes *der) {
    der->clear();
    if (path == nullptr || wcslen(path) < 3)
        return CERT_NO_SOURCE;
    unsigned char *data = nullptr;
    size_t size = 0;
    int code = readWholeFile(path, &data, &size);
    if (code != 0)
        return code;
    Bytes decoded;
    if (decodePem(data, size, &decoded)) {
        if (platformAcceptsCertificate(decoded.data(), decoded.size()))
            der->swap(decoded);
    } else if (platformAcceptsCertificate(data, size)) {
        der->assign(data, data + size);
    }
    if (der->empty()) {
        CRYPT_DATA_BLOB blob;
        blob.cbData = (DWORD)size;
        blob.pbData = data;
        code = size > 0 && PFXIsPFXBlob(&blob) ? CERT_IS_PFX : CERT_INVALID;
    }
    free(data);
    return code;
}

CertResult importCertificate(int slotRow, const wchar_t *path, const unsigned char *der, size_t derSize,
                      const CertificateOutputs *outputs) {
    Bytes fromFile;
    bool parsedSource = path == nullptr;
    if (path != nullptr) {
        int code = certificateBytesFromFile(path, &fromFile);
        if (code != 0)
            return code;
        der = fromFile.data();
        derSize = fromFile.size();
    } else if (der == nullptr || derSize == 0) {
        return CERT_NO_SOURCE;
    }
    CertificateObject object;
    int derived = deriveCertificateObject(der, derSize, &object);
    if (derived != CERT_IMPORTED)
        return derived;
    if (outputs != nullptr) {
        if (parsedSource && outputs->id != nullptr)
            *outputs->id = object.hasId ? object.id : Bytes();
        if (parsedSource && outputs->label != nullptr)
            *outputs->label = object.hasLabel ? object.label : Bytes();
        if (outputs->subject != nullptr)
            *outputs->subject = object.subject;
    }
    CK_ATTRIBUTE templ[CERT_TEMPLATE_MAX];
    CK_ULONG count = buildCertificateTemplate(object, templ);
    CK_OBJECT_HANDLE handle = 0;
    CK_RV rv = AppState.functionList->C_CreateObject(AppState.sessions[slotRow], templ, count, &handle);
    if (rv != CKR_OK)
        return tokenErrorResult(rv);
    if (outputs != nullptr && outputs->handle != nullptr)
        *outputs->handle = handle;
    return CERT_IMPORTED;
}

bool refreshObjectList(int slotRow) {
    HWND listener = FindWindowW(nullptr, L"CLASS");
    if (listener != nullptr)
        SendMessageW(listener, 0x01CA, 0, 0);
    SendMessageW(AppState.objectListView, LVM_DELETEALLITEMS, 0, 0);
    return startListing(slotRow);
}

static void showImportError(const wchar_t *text, const wchar_t *caption) {
    showProgramBox(text, caption, MB_ICONERROR);
}

static void openPfxDialog(HWND mainWindow, const SlotChoice &choice, const wchar_t *path) {
    int slot = choice.slot;
    CK_SESSION_INFO info;
    memset(&info, 0, sizeof info);
    CK_RV rv = AppState.functionList->C_GetSessionInfo(AppState.sessions[slot], &info);
    if (rv != CKR_OK || info.state != CKS_RW_USER_FUNCTIONS) {
        showProgramBox(L"To import pfx you must login first.\n\r", L"Login required", MB_ICONWARNING);
        return;
    }
    wcsncpy(AppState.pfxPath, path, PFX_PATH_CHARS - 1);
    AppState.pfxPath[PFX_PATH_CHARS - 1] = 0;
    SecureZeroMemory(AppState.pfxPassword, sizeof AppState.pfxPassword);
    AppState.pfxImportChain = 0;
    AppState.pfxKeyExtractable = 0;
    // The dialog imports onto the slot chosen at the button's click.
    DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(112), mainWindow, PfxImportDialog,
                    (LPARAM)&choice);
}

void importCertificateCommand(HWND mainWindow) {
    // Without a selected slot there is no token to import onto. The import
    // goes to the token selected now, at the click, whatever the slot
    // watcher selects while the file dialog is up.
    SlotChoice choice = chooseSelectedSlot();
    int slot = choice.slot;
    if (slot < 0)
        return;
    wchar_t path[PFX_PATH_CHARS];
    memset(path, 0, sizeof path);
    OPENFILENAMEW dialog;
    memset(&dialog, 0, sizeof dialog);
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = mainWindow;
    dialog.lpstrFilter = L"Certficate & PFX files (*.crt;*.der;*.cer;*.crt;*.der;*.pfx;*.p12)\0"
                         L"*.crt;*.der;*.cer;*.crt;*.der;*.pfx;*.p12;*.pfx;*.p12\0"
                         // The program saves its own certificates as .pem: they
                         // can be picked without typing a name.
                         L"Certificates (*.pem;*.crt;*.cer;*.der)\0*.pem;*.crt;*.cer;*.der\0"
                         L"All files (*.*)\0*.*\0";
    dialog.nFilterIndex = 1;
    dialog.lpstrFile = path;
    dialog.nMaxFile = PFX_PATH_CHARS;
    dialog.Flags = OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST;
    if (!showOpenFileDialog(&dialog))
        return;

    if (!slotChoiceCurrent(choice)) {
        // The token was taken out while the file dialog was up: nothing is
        // created on whatever token the slot holds now. The box is the one a
        // removed token's failed creation gives.
        showImportError(L"General error occured.\n\r", L"General error");
        return;
    }
    CertResult code = importCertificate(slot, path, nullptr, 0, nullptr);
    if (code == CERT_IMPORTED || code == CERT_NO_SOURCE) {
        // The list shows another token when the watcher moved the selection.
        if (slotChoiceShown(choice))
            refreshObjectList(slot);
    } else if (code == CERT_IS_PFX) {
        openPfxDialog(mainWindow, choice, path);
    } else if (code == CERT_FILE_UNREADABLE) {
        showImportError(L"Can't open the file.\n\r", L"Invalid file");
    } else if (!isTokenErrorResult(code)) {
        // Not a certificate, or one whose fields do not decode: nothing was
        // created, and the user is told so rather than shown a silent refresh.
        showImportError(L"This is not a valid certificate or pfx file.\n\r", L"Invalid file");
    } else if (tokenErrorRv(code) == CKR_DEVICE_MEMORY) {
        showImportError(L"Insuffiecient device memory to store certificate.\n\r", L"Device memory");
    } else if (tokenErrorRv(code) == CKR_ARGUMENTS_BAD) {
        showImportError(L"Out of range argument supplied.\n\r", L"Certificate error");
    } else {
        showImportError(L"General error occured.\n\r", L"General error");
    }
}
