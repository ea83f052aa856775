// The certificate commands of the main window: import of certificate and PFX
// files, export of a certificate, and the object list's clicks (the Export
// button's state, the viewer on a double-click).
#ifndef QUENVAR_CERT_COMMANDS_H
#define QUENVAR_CERT_COMMANDS_H

#include <windows.h>

#include <commctrl.h>

void importCertificateCommand(HWND mainWindow); // "Import Cert/PFX"
void exportCertificateCommand(HWND mainWindow); // "Export certificate"

// A notification of the object list (NM_CLICK, LVN_ITEMCHANGED, NM_DBLCLK, ...).
void onObjectListNotify(HWND mainWindow, const NMHDR *header);

#endif
