// "Generate key pair..." (being built): does nothing yet.
#include "enrol_commands.h"

void generateKeyPairCommand(HWND) {}
