// Driver commands for the object list's context menu, properties and rename dialogs (being built).
// -1 from runObjectDialogsCommand: not one of these commands.
int runObjectDialogsCommand(int argc, wchar_t **argv);

int runObjectDialogsCommand(int, wchar_t **) { return -1; }
