// Loading the token module: each failing step, and the search path.
#include <filesystem>

#include <gtest/gtest.h>

#include "app_state.h"
#include "harness.h"
#include "token_module.h"

namespace {

// One fake module per case, the value loadTokenModuleFrom must return for it, and whether the DLL,
// AppState.moduleHandle and AppState.functionList are still there after the failed load.
struct LoadCase {
    const char *file;
    int result;
    bool staysLoaded;
};

// Only the failing-init case returns 4 and keeps the module mapped with its handle and function
// list kept; the three earlier results (1 to 3) leave nothing behind.
TEST(ModuleLoadTest, EachFailingStepHasItsResult) {
    const LoadCase cases[] = {
        {"qtm_fake_missing.dll", 1, false},
        {"qtm_fake_nolist.dll", 2, false},
        {"qtm_fake_badlist.dll", 3, false},
        {"qtm_fake_badinit.dll", 4, true},
    };
    for (const LoadCase &c : cases) {
        // Reset before every case, so a handle kept by an earlier case cannot make a later case
        // look loaded.
        resetAppState();
        EXPECT_EQ(loadTokenModuleFrom(c.file), c.result) << c.file;
        // GetModuleHandleA asks the process itself whether the DLL is mapped, whatever AppState
        // says.
        EXPECT_EQ(GetModuleHandleA(c.file) != nullptr, c.staysLoaded) << c.file;
        EXPECT_EQ(AppState.moduleHandle != nullptr, c.staysLoaded) << c.file;
        EXPECT_EQ(AppState.functionList != nullptr, c.staysLoaded) << c.file;
    }
    resetAppState();
}

// First proves that the platform's default search order would find the copy in the current
// directory, then that loadTokenModuleFrom treats the same bare name as a missing file (result 1)
// and maps nothing.
TEST(ModuleLoadTest, ModuleInTheCurrentDirectoryIsNotLoaded) {
    std::wstring folder = makeStoreFolder();
    std::filesystem::copy_file(testExeDirectory() + L"\\qtm_fake_badinit.dll", folder + L"\\qtm_planted.dll");
    wchar_t previous[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, previous);
    ASSERT_TRUE(SetCurrentDirectoryW(folder.c_str()));

    // The platform's default order would find it there.
    SetDllDirectoryW(nullptr);
    HMODULE planted = LoadLibraryW(L"qtm_planted.dll");
    EXPECT_NE(planted, nullptr);
    // Freed again so the later GetModuleHandleW check sees only what loadTokenModuleFrom left
    // loaded.
    if (planted != nullptr)
        FreeLibrary(planted);

    resetAppState();
    EXPECT_EQ(loadTokenModuleFrom("qtm_planted.dll"), 1);
    EXPECT_EQ(GetModuleHandleW(L"qtm_planted.dll"), nullptr);

    // The old directory is restored before the folder is removed, because Windows cannot delete a
    // directory that is some process's current directory.
    SetCurrentDirectoryW(previous);
    removeStoreFolders();
    resetAppState();
}

} // namespace
