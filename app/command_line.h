// Administrator mode from the 8-bit command-line argument text.
#ifndef QUENVAR_COMMAND_LINE_H
#define QUENVAR_COMMAND_LINE_H

// A plain substring test: any "1" anywhere switches administrator mode on, so
// "-x 1", "file1.txt" and "2018" all do. A null text counts as empty.
bool isAdminCommandLine(const char *commandLine);

// Main window height: taller in administrator mode for the "Admin tools" group.
int mainWindowHeight(bool adminMode);

#endif
