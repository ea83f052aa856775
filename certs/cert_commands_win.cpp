// Placeholders until the certificate features land: nothing happens yet.
#include "cert_commands.h"

void importCertificateCommand(HWND) {}
void exportCertificateCommand(HWND) {}
void onObjectListNotify(HWND, const NMHDR *) {}
