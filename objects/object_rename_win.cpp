// "Rename..." (being built): does nothing yet.
#include "object_dialogs.h"

void renameObjectCommand(HWND) {}
