// softtoken-ctl entry point: runs the command and prints its output.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/st_ctl.h"
#include "platform/st_platform.h"

int main(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string out, err;
    int rc = stCtlRun(args, &out, &err);
    // An SO PIN may be among the arguments: wipe every copy.
    for (std::string &a : args)
        if (!a.empty()) stWipe(&a[0], a.size());
    for (int i = 1; i < argc; ++i) stWipe(argv[i], strlen(argv[i]));
    fputs(out.c_str(), stdout);
    fputs(err.c_str(), stderr);
    return rc;
}
