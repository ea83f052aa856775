// The few things the suite needs from the operating system, natively and on
// Windows: load a module, set environment variables, make and remove a
// temporary folder, and run a tool with its output kept in a file.
#ifndef QTM_CONFORMANCE_PLATFORM_H
#define QTM_CONFORMANCE_PLATFORM_H

#include <string>

#include "pkcs11.h"

void* loadLibrary(const std::string& path, std::string* error);
void* librarySymbol(void* library, const char* name);
void unloadLibrary(void* library);

std::string getEnv(const char* name);
void setEnv(const char* name, const std::string& value);

// A new empty folder under the system's temporary folder (Windows form under
// Wine, so that it can be handed to the module and the tool as it is).
std::string makeTempDir();
void removeTree(const std::string& dir);
std::string joinPath(const std::string& dir, const std::string& name);
bool writeFile(const std::string& path, const std::string& text);
std::string readFile(const std::string& path);

// Runs `program` with `args` (a command line whose words are separated by
// spaces; double quotes group a word), output and errors into `logPath`.
// Returns the exit code, or -1 when the program could not be started.
int runProgram(const std::string& program, const std::string& args, const std::string& logPath);
// The path as a native module sees it: under Wine, the Unix path a Windows
// path maps to (for a native module behind the Wine bridge); natively, as is.
std::string nativePath(const std::string& path);

#endif
