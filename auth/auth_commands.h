// The authentication and PIN administration commands of the main window:
// login and logout, the PIN dialogs, token initialisation, the PIN policy and
// the default user PIN. Each receives the main window.
#ifndef QUENVAR_AUTH_COMMANDS_H
#define QUENVAR_AUTH_COMMANDS_H

#include <windows.h>

void loginCommand(HWND mainWindow);             // "Login" / "Log out"
void setDefaultUserPinCommand(HWND mainWindow); // "Set default user pincode"
void changePinCommand(HWND mainWindow);         // "Change pincode"
void clearTokenCommand(HWND mainWindow);        // "Clear token"
void unblockPinCommand(HWND mainWindow);        // "Unblock user pincode"
void changeSoPinCommand(HWND mainWindow);       // "Change SO pincode"
void pinPolicyCommand(HWND mainWindow);         // "PIN policy"

#endif
