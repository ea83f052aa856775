// "Properties" (being built): does nothing yet.
#include "object_dialogs.h"

void objectPropertiesCommand(HWND) {}
