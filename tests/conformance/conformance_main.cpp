// Entry point: reads the module to test from the environment, then runs the
// GoogleTest cases.
#include <cstdio>

#include "conformance.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    std::string error;
    if (!readSuiteConfig(&error)) {
        std::fprintf(stderr, "conformance_tests: %s\n", error.c_str());
        return 2;
    }
    std::printf("module: %s (%s)\n", g_config.module.c_str(), isOurs() ? "ours" : "softhsm");
    return RUN_ALL_TESTS();
}
