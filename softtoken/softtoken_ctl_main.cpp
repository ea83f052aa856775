// softtoken-ctl entry point: runs the command and prints its output.
#include <cstdio>
#include <string>
#include <vector>

#include "st_ctl.h"

int main(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string out, err;
    int rc = stCtlRun(args, &out, &err);
    fputs(out.c_str(), stdout);
    fputs(err.c_str(), stderr);
    return rc;
}
