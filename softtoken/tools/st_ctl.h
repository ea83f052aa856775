// softtoken-ctl: creates the store, inserts and removes tokens, injects
// faults and prints the store's state. The command itself lives here so that
// tests can run it in-process; softtoken_ctl_main.cpp only prints.
#ifndef QUENVAR_ST_CTL_H
#define QUENVAR_ST_CTL_H

#include <string>
#include <vector>

enum { ST_CTL_OK = 0, ST_CTL_FAILED = 1, ST_CTL_USAGE = 2 };

// args without the program name. Returns the exit code; out and err get the
// text for standard output and standard error.
int stCtlRun(const std::vector<std::string> &args, std::string *out, std::string *err);

#endif
