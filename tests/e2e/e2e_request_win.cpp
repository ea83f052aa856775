// Driver commands for certificate requests and self-signed certificates (being built).
// -1 from runRequestCommand: not one of these commands.
int runRequestCommand(int argc, wchar_t **argv);

int runRequestCommand(int, wchar_t **) { return -1; }
