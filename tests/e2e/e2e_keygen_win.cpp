// Driver commands for key-pair generation (being built).
// -1 from runKeygenCommand: not one of these commands.
int runKeygenCommand(int argc, wchar_t **argv);

int runKeygenCommand(int, wchar_t **) { return -1; }
