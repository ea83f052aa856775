// Loads the module, makes the first calls of the process through its
// exports (before anything asked for the function list), then runs the cases.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "probe.h"

// g_p11 stays null until main has made the export calls below and C_GetFunctionList has answered,
// and RUN_ALL_TESTS only starts after that, so every case can rely on it being set.
CK_FUNCTION_LIST *g_p11 = nullptr;
std::string g_kind;
ExportsFirst g_exportsFirst;
// The handle from LoadLibraryA or dlopen in main; probeSymbol looks every export up in it, on
// either platform.
static void *g_library = nullptr;

void *probeSymbol(const char *name) {
#ifdef _WIN32
    return (void *)GetProcAddress((HMODULE)g_library, name);
#else
    return dlsym(g_library, name);
#endif
}

// Copies the pointer's bytes into the function pointer type F rather than casting, because
// standard C++ has no plain cast from void * to a function pointer; a missing export comes back as
// a null F.
template <typename F>
static F symbol(const char *name) {
    F f;
    void *p = probeSymbol(name);
    memcpy(&f, &p, sizeof f);
    return f;
}

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    const char *kind = getenv("QTM_BRIDGE_PROBE");
    const char *module = getenv("QTM_BRIDGE_PROBE_MODULE");
    // Exit code 2 marks a setup failure before any case ran, so it stays distinct from a failing
    // test run.
    if (kind == nullptr || module == nullptr) {
        fprintf(stderr, "QTM_BRIDGE_PROBE and QTM_BRIDGE_PROBE_MODULE must be set\n");
        return 2;
    }
    g_kind = kind;
#ifdef _WIN32
    g_library = (void *)LoadLibraryA(module);
#else
    g_library = dlopen(module, RTLD_NOW | RTLD_LOCAL);
#endif
    if (g_library == nullptr) {
        fprintf(stderr, "cannot load %s\n", module);
        return 2;
    }
    auto initialize = symbol<CK_C_Initialize>("C_Initialize");
    auto finalize = symbol<CK_C_Finalize>("C_Finalize");
    auto slotList = symbol<CK_C_GetSlotList>("C_GetSlotList");
    // (QTM_BRIDGE_PROBE_LIST_FIRST=1 leaves these calls out, for a module
    // whose exports cannot be called first: the other cases still run.)
    const char *listFirst = getenv("QTM_BRIDGE_PROBE_LIST_FIRST");
    // The calls are left out only when the variable is exactly "1"; any other value, such as "0"
    // or "yes", still makes them.
    bool exportsFirst = listFirst == nullptr || strcmp(listFirst, "1") != 0;
    // All three exports are needed for the sequence; if one is missing, g_exportsFirst.done stays
    // false and nothing is recorded.
    if (exportsFirst && initialize != nullptr && finalize != nullptr && slotList != nullptr) {
        CK_ULONG count = 0;
        // Each return code is only recorded here, for the cases to judge. The module ends
        // finalized, so the cases meet a module that is not initialized.
        g_exportsFirst.slotListBeforeInit = slotList(CK_FALSE, nullptr, &count);
        g_exportsFirst.initialize = initialize(nullptr);
        g_exportsFirst.slotList = slotList(CK_FALSE, nullptr, &count);
        g_exportsFirst.finalize = finalize(nullptr);
        g_exportsFirst.afterFinalize = slotList(CK_FALSE, nullptr, &count);
        g_exportsFirst.done = true;
    }
    auto getList = symbol<CK_C_GetFunctionList>("C_GetFunctionList");
    if (getList == nullptr || getList(&g_p11) != CKR_OK) {
        fprintf(stderr, "no function list from %s\n", module);
        return 2;
    }
    return RUN_ALL_TESTS();
}
