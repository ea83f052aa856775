// Software-token stores for the tests: one fresh folder per test, filled with
// softtoken-ctl.exe (run as a child process and waited for).
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdlib.h>

#include "harness.h"

namespace {
std::vector<std::wstring> folders;
int folderCounter = 0;
const DWORD kToolDeadlineMs = 60000;
} // namespace

std::wstring testExeDirectory() {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring text(path, n);
    size_t slash = text.find_last_of(L"\\/");
    return slash == std::wstring::npos ? L"." : text.substr(0, slash);
}

std::wstring makeStoreFolder() {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    std::wstring folder = std::wstring(temp) + L"qtm-win32-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                          std::to_wstring(++folderCounter);
    std::error_code error;
    std::filesystem::remove_all(folder, error);
    std::filesystem::create_directories(folder, error);
    folders.push_back(folder);
    return folder;
}

void removeStoreFolders() {
    for (const auto &folder : folders) {
        std::error_code error;
        std::filesystem::remove_all(folder, error);
    }
    folders.clear();
}

int runSoftTokenCtl(const std::wstring &store, const std::wstring &arguments, std::string *output) {
    std::wstring tool = testExeDirectory() + L"\\softtoken-ctl.exe";
    // A file of its own per run: under Wine the last run's handle can outlive
    // its process for a moment, and a shared name would then hand back that
    // run's output.
    static LONG runNumber = 0;
    std::wstring outFile = store + L".ctl-output-" + std::to_wstring(InterlockedIncrement(&runNumber)) + L".txt";
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE out = CreateFileW(outFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOW startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = out;
    startup.hStdError = out;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION process;
    std::wstring command = L"\"" + tool + L"\" --dir \"" + store + L"\" " + arguments;
    std::vector<wchar_t> line(command.begin(), command.end());
    line.push_back(0);
    // Wine under load now and then refuses a process start once; a second try
    // tells a passing hiccup from a tool that cannot start.
    BOOL started = FALSE;
    DWORD startError = 0;
    for (int attempt = 0; attempt < 3 && !started; ++attempt) {
        started = CreateProcessW(tool.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                 nullptr, &startup, &process);
        if (!started)
            startError = GetLastError();
    }
    CloseHandle(out);
    std::string why;
    DWORD code = (DWORD)-1;
    if (!started) {
        why = "cannot start softtoken-ctl.exe: error " + std::to_string(startError) + "\n";
    } else {
        if (WaitForSingleObject(process.hProcess, kToolDeadlineMs) == WAIT_OBJECT_0) {
            GetExitCodeProcess(process.hProcess, &code);
        } else {
            TerminateProcess(process.hProcess, 99);
            why = "softtoken-ctl.exe did not end within " + std::to_string(kToolDeadlineMs / 1000) + " s\n";
        }
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    if (output != nullptr) {
        std::ifstream in(std::filesystem::path(outFile), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        *output = text.str() + why;
    }
    DeleteFileW(outFile.c_str());
    return (int)code;
}

void setStoreEnvironment(const std::wstring &store) {
    // _wputenv_s updates the C runtime's copy as well as the process
    // environment, whichever of the two the module reads.
    _wputenv_s(L"QUENVAR_SOFTTOKEN_DIR", store.c_str());
}
