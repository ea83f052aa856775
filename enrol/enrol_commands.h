// Enrolment commands of the object list's context menu: a key pair made on the
// token, and a certificate request (or a self-signed certificate) signed there.
#ifndef QUENVAR_ENROL_COMMANDS_H
#define QUENVAR_ENROL_COMMANDS_H

#include <windows.h>

// Command 301 ("Generate key pair..."), on the UI thread.
void generateKeyPairCommand(HWND mainWindow);

// Command 302 ("Certificate request..."), on the UI thread.
void certificateRequestCommand(HWND mainWindow);

#endif
