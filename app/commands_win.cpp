// The button commands and their handlers. Each handler lives with its feature;
// a row with no handler yet does nothing when its command arrives.
#include "main_window.h"
#include "object_browser.h"

#include "resource_ids.h"

void openModalDialog(HWND owner, int templateId, DLGPROC procedure) {
    DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(templateId), owner, procedure, 0);
}

const CommandTableRow commandTable[] = {
    {IDM_LOGIN, nullptr},           // LoginDialog, template 113
    {IDM_SET_DEFAULT_PIN, nullptr}, // setDefaultUserPin
    {IDM_CHANGE_PIN, nullptr},      // ChangePinDialog, template 105
    {IDM_DISPLAY_OBJECTS, displayObjectsCommand},
    {IDM_DELETE_OBJECTS, deleteObjectsCommand},
    {IDM_IMPORT_CERT, nullptr},     // certificate and PFX import
    {IDM_EXPORT_CERT, nullptr},     // certificate export
    {IDM_CLEAR_TOKEN, nullptr},     // InitTokenDialog, template 104
    {IDM_UNBLOCK_PIN, nullptr},     // UnblockPinDialog, template 106
    {IDM_CHANGE_SO_PIN, nullptr},   // ChangeSoPinDialog, template 116
    {IDM_PIN_POLICY, nullptr},      // PinPolicyDialog, template 115 (no control sends it)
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
