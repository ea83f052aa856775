// The button commands and their handlers. Each handler lives with its feature;
// a row with no handler yet does nothing when its command arrives.
#include "main_window.h"
#include "auth_commands.h"
#include "cert_commands.h"
#include "enrol_commands.h"
#include "object_dialogs.h"
#include "object_browser.h"

#include "resource_ids.h"

void openModalDialog(HWND owner, int templateId, DLGPROC procedure) {
    DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(templateId), owner, procedure, 0);
}

const CommandTableRow commandTable[] = {
    {IDM_LOGIN, loginCommand},                     // LoginDialog, template 113
    {IDM_SET_DEFAULT_PIN, setDefaultUserPinCommand},
    {IDM_CHANGE_PIN, changePinCommand},            // ChangePinDialog, template 105
    {IDM_DISPLAY_OBJECTS, displayObjectsCommand},
    {IDM_DELETE_OBJECTS, deleteObjectsCommand},
    {IDM_IMPORT_CERT, importCertificateCommand},   // certificate and PFX import
    {IDM_EXPORT_CERT, exportCertificateCommand},   // certificate export
    {IDM_CLEAR_TOKEN, clearTokenCommand},          // InitTokenDialog, template 104
    {IDM_UNBLOCK_PIN, unblockPinCommand},          // UnblockPinDialog, template 106
    {IDM_CHANGE_SO_PIN, changeSoPinCommand},       // ChangeSoPinDialog, template 116
    {IDM_PIN_POLICY, pinPolicyCommand},            // PinPolicyDialog, template 115
    // The object list's context menu.
    {IDM_GENERATE_KEY_PAIR, generateKeyPairCommand},
    {IDM_CERT_REQUEST, certificateRequestCommand},
    {IDM_OBJECT_PROPERTIES, objectPropertiesCommand},
    {IDM_RENAME_OBJECT, renameObjectCommand},
};
const int commandTableSize = (int)(sizeof commandTable / sizeof commandTable[0]);

void dispatchCommand(HWND window, int commandId) {
    for (int i = 0; i < commandTableSize; ++i) {
        if (commandTable[i].commandId != commandId)
            continue;
        if (commandTable[i].handler != nullptr)
            commandTable[i].handler(window);
        return;
    }
}
