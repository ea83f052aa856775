// POSIX side of platform.h.
#include "platform.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

void* loadLibrary(const std::string& path, std::string* error) {
    // `RTLD_NOW` resolves every symbol at load time, so an unresolved symbol fails here rather
    // than at a later call. `RTLD_LOCAL` keeps the module's symbols out of the global namespace.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    // The `dlerror()` text is copied only when the caller passed a place for it.
    if (!library && error) *error = dlerror();
    return library;
}

void* librarySymbol(void* library, const char* name) { return dlsym(library, name); }

void unloadLibrary(void* library) {
    if (library) dlclose(library);
}

std::string getEnv(const char* name) {
    const char* value = getenv(name);
    // An unset variable and an empty one both come back as an empty string.
    return value ? value : "";
}

// The last argument to `setenv` is nonzero, so an existing value is overwritten.
void setEnv(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

std::string nativePath(const std::string& path) { return path; }

std::string makeTempDir() {
    std::string base = getEnv("TMPDIR");
    if (base.empty()) base = "/tmp";
    std::string pattern = base + "/qtm-conformance-XXXXXX";
    // `mkdtemp` rewrites the trailing six X's in place, so it needs a writable NUL-terminated copy
    // of the pattern.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    // An empty string signals failure to callers.
    if (!mkdtemp(buffer.data())) return "";
    return buffer.data();
}

void removeTree(const std::string& dir) {
    std::error_code ignored;
    // The `error_code` overload reports failures instead of throwing. An empty path is skipped
    // entirely.
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
}

std::string joinPath(const std::string& dir, const std::string& name) { return dir + "/" + name; }

bool writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    return bool(out);
}

// A file that cannot be opened yields an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

int runProgram(const std::string& program, const std::string& args, const std::string& logPath) {
    // The shell parses the arguments; paths are single-quoted.
    std::string command = "'" + program + "' " + args + " >'" + logPath + "' 2>&1";
    int status = std::system(command.c_str());
    // A return of -1 from `system`, or a child that did not exit normally, such as one killed by a
    // signal, is reported as -1.
    if (status == -1 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}
