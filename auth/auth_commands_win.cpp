// The main window's authentication commands: each opens its modal dialog with
// the main window as owner (the result is not used), except the default PIN,
// which runs directly.
#include "auth_commands.h"

#include "auth_dialogs.h"
#include "resource_ids.h"

static void openAuthDialog(HWND mainWindow, int templateId, DLGPROC procedure) {
    DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(templateId), mainWindow, procedure, 0);
}

void loginCommand(HWND mainWindow) { openAuthDialog(mainWindow, IDD_LOGIN, LoginDialog); }
void setDefaultUserPinCommand(HWND) { setDefaultUserPin(); }
void changePinCommand(HWND mainWindow) { openAuthDialog(mainWindow, IDD_CHANGE_PIN, ChangePinDialog); }
void clearTokenCommand(HWND mainWindow) { openAuthDialog(mainWindow, IDD_INIT_TOKEN, InitTokenDialog); }
void unblockPinCommand(HWND mainWindow) { openAuthDialog(mainWindow, IDD_UNBLOCK_PIN, UnblockPinDialog); }
void changeSoPinCommand(HWND mainWindow) { openAuthDialog(mainWindow, IDD_CHANGE_SO_PIN, ChangeSoPinDialog); }
void pinPolicyCommand(HWND mainWindow) { openAuthDialog(mainWindow, IDD_PIN_POLICY, PinPolicyDialog); }
