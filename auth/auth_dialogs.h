// The dialog procedures of the authentication and PIN administration dialogs
// (one per file) and the default-PIN command.
#ifndef QUENVAR_AUTH_DIALOGS_H
#define QUENVAR_AUTH_DIALOGS_H

#include <windows.h>

INT_PTR CALLBACK LoginDialog(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);       // template 113
INT_PTR CALLBACK InitTokenDialog(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);   // template 104
INT_PTR CALLBACK ChangePinDialog(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);   // template 105
INT_PTR CALLBACK ChangeSoPinDialog(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam); // template 116
INT_PTR CALLBACK UnblockPinDialog(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);  // template 106
INT_PTR CALLBACK PinPolicyDialog(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);   // template 115

// Command 102: sets the default user PIN on a token whose user PIN was never set.
void setDefaultUserPin();

#endif
