// Placeholders until the dialogs land: each command does nothing yet.
#include "auth_commands.h"

void loginCommand(HWND) {}
void setDefaultUserPinCommand(HWND) {}
void changePinCommand(HWND) {}
void clearTokenCommand(HWND) {}
void unblockPinCommand(HWND) {}
void changeSoPinCommand(HWND) {}
void pinPolicyCommand(HWND) {}
