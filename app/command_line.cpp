/*
 * Decides administrator mode from the command-line text and sizes the main window to match.
 */
#include "command_line.h"

#include <string.h>

bool isAdminCommandLine(const char *commandLine) {
    return commandLine != nullptr && strchr(commandLine, '1') != nullptr;
}

int mainWindowHeight(bool adminMode) { return adminMode ? 535 : 490; }
