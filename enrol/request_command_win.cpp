// "Certificate request..." (being built): does nothing yet.
#include "enrol_commands.h"

void certificateRequestCommand(HWND) {}
