// Windows side of platform.h (also what runs under Wine).
#include "platform.h"

#include <windows.h>

#include <iostream>

#include <filesystem>
#include <fstream>
#include <sstream>

// The string is converted in two passes: the first call measures the UTF-16 length and the second
// fills a buffer of exactly that size. Empty input returns early because a zero-length conversion
// would fail and return 0.
static std::wstring widen(const std::string& text) {
    if (text.empty()) return std::wstring();
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), (int)text.size(), nullptr, 0);
    std::wstring wide(n, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), (int)text.size(), &wide[0], n);
    return wide;
}

// Same two-pass pattern as `widen`, from UTF-16 back to UTF-8.
static std::string narrow(const std::wstring& wide) {
    if (wide.empty()) return std::string();
    int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), (int)wide.size(), nullptr, 0, nullptr, nullptr);
    std::string text(n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), (int)wide.size(), &text[0], n, nullptr, nullptr);
    return text;
}

void* loadLibrary(const std::string& path, std::string* error) {
    HMODULE library = LoadLibraryW(widen(path).c_str());
    // Only the numeric `GetLastError` code goes into the message.
    if (!library && error) *error = "LoadLibraryW failed with error " + std::to_string(GetLastError());
    return (void*)library;
}

void* librarySymbol(void* library, const char* name) {
    return (void*)GetProcAddress((HMODULE)library, name);
}

void unloadLibrary(void* library) {
    if (library) FreeLibrary((HMODULE)library);
}

std::string getEnv(const char* name) {
    wchar_t buffer[4096];
    // A return of 0 means unset or empty. A return of 4096 or more means the value did not fit,
    // and that case is also treated as unset.
    DWORD n = GetEnvironmentVariableW(widen(name).c_str(), buffer, 4096);
    if (n == 0 || n >= 4096) return "";
    return narrow(std::wstring(buffer, n));
}

void setEnv(const char* name, const std::string& value) {
    // Both the process block (what a module reading GetEnvironmentVariableW or
    // a child process sees) and this runtime's copy.
    SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str());
    // `_wputenv_s` updates the C runtime's own environment copy, which `getenv` in this process
    // reads.
    _wputenv_s(widen(name).c_str(), widen(value).c_str());
}

std::string nativePath(const std::string& path) {
    // Wine's own kernel32 export; absent on Windows, where nothing is native.
    typedef char*(CDECL * ToUnix)(const wchar_t*);
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    // The function is looked up by name at run time, so the same binary runs both on Windows,
    // where the lookup yields null and the path is returned unchanged, and under Wine.
    ToUnix toUnix = kernel ? (ToUnix)(void*)GetProcAddress(kernel, "wine_get_unix_file_name") : nullptr;
    if (!toUnix) return path;
    char* unixPath = toUnix(widen(path).c_str());
    if (!unixPath) return path;
    std::string result = unixPath;
    // The returned string is allocated on the process heap, so it is copied first and then
    // released with `HeapFree`.
    HeapFree(GetProcessHeap(), 0, unixPath);
    return result;
}

std::string makeTempDir() {
    static unsigned counter = 0;
    wchar_t base[MAX_PATH + 1];
    // `GetTempPathW` returns a path ending in a backslash, which is why the folder name is
    // appended without a separator. A result above `MAX_PATH` means the buffer was too small.
    DWORD n = GetTempPathW(MAX_PATH + 1, base);
    if (n == 0 || n > MAX_PATH) return "";
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The name combines the process ID, the tick count and a static counter, so repeated calls
        // in the same millisecond still differ. `CreateDirectoryW` fails on an existing name, and
        // up to 100 names are tried.
        std::wstring dir = std::wstring(base) + L"qtm-conformance-" +
                           std::to_wstring(GetCurrentProcessId()) + L"-" +
                           std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(++counter);
        if (CreateDirectoryW(dir.c_str(), nullptr)) return narrow(dir);
    }
    return "";
}

void removeTree(const std::string& dir) {
    std::error_code ignored;
    // The path is widened so that non-ASCII paths reach the wide-character filesystem API intact.
    if (!dir.empty()) std::filesystem::remove_all(std::filesystem::path(widen(dir)), ignored);
}

std::string joinPath(const std::string& dir, const std::string& name) { return dir + "\\" + name; }

bool writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(std::filesystem::path(widen(path)), std::ios::binary);
    out << text;
    return bool(out);
}

std::string readFile(const std::string& path) {
    std::ifstream in(std::filesystem::path(widen(path)), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

int runProgram(const std::string& program, const std::string& args, const std::string& logPath) {
    // The log handle is created inheritable, and `CreateProcessW` is called with `bInheritHandles`
    // `TRUE`, so the child can write its output and errors into it.
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
    HANDLE log = CreateFileW(widen(logPath).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (log == INVALID_HANDLE_VALUE) {
        std::cout << "cannot create " << logPath << ": error " << GetLastError() << "\n";
        return -1;
    }
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = log;
    startup.hStdError = log;
    // The program path is quoted so spaces in it survive, while `args` is appended as given.
    // `CreateProcessW` may modify the command-line buffer, hence the mutable `&commandLine[0]`.
    std::wstring commandLine = L"\"" + widen(program) + L"\" " + widen(args);
    PROCESS_INFORMATION process = {};
    // Wine under load now and then refuses a process start once; a second try
    // tells a passing hiccup from a tool that cannot start.
    BOOL started = FALSE;
    DWORD startError = 0;
    for (int attempt = 0; attempt < 3 && !started; ++attempt) {
        started = CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                 &startup, &process);
        // Only the error of the last failed attempt is kept for the message.
        if (!started) startError = GetLastError();
    }
    // The parent closes its copy of the log handle once the start has been tried; on success the
    // child keeps its own inherited copy.
    CloseHandle(log);
    if (!started) {
        std::cout << "cannot start " << program << ": error " << startError << "\n";
        return -1;
    }
    // A tool that hangs for a minute is a failure of its own; do not wait forever.
    DWORD waited = WaitForSingleObject(process.hProcess, 60000);
    // `code` stays at -1 unless the process finished within the wait.
    DWORD code = (DWORD)-1;
    if (waited == WAIT_OBJECT_0) GetExitCodeProcess(process.hProcess, &code);
    else TerminateProcess(process.hProcess, 255);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return waited == WAIT_OBJECT_0 ? (int)code : -1;
}
