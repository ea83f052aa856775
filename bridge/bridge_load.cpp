#include "bridge_load.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

// From the Windows side of the process (Wine's kernel32).
extern "C" {
WIN_CALL uint32_t GetEnvironmentVariableW(const wchar_t *name, wchar_t *buffer, uint32_t size);
WIN_CALL char *wine_get_unix_file_name(const wchar_t *dosPath);
WIN_CALL void *GetProcessHeap(void);
WIN_CALL int HeapFree(void *heap, uint32_t flags, void *memory);
WIN_CALL uint32_t GetLastError(void);
WIN_CALL void SetLastError(uint32_t code);
}

static const uint32_t kEnvironmentVariableNotFound = 203;  // ERROR_ENVVAR_NOT_FOUND

static std::mutex loadLock;
static CK_FUNCTION_LIST *nativeList = nullptr;
static std::string failedPath;  // a module that could not serve is not opened again

// A variable of the program's environment, as UTF-16 (empty when unset or
// empty; *set tells the two apart).
static std::u16string windowsVariable(const char *name, bool *set = nullptr) {
    if (set != nullptr)
        *set = false;
    wchar_t wideName[128];
    size_t n = strlen(name);
    if (n >= 128)
        return std::u16string();
    for (size_t i = 0; i <= n; ++i)
        wideName[i] = (wchar_t)(unsigned char)name[i];
    std::u16string value(1024, u'\0');
    for (;;) {
        SetLastError(0);
        uint32_t got = GetEnvironmentVariableW(wideName, (wchar_t *)&value[0], (uint32_t)value.size());
        if (set != nullptr)
            *set = got != 0 || GetLastError() != kEnvironmentVariableNotFound;
        if (got == 0)
            return std::u16string();
        if (got < value.size()) {
            value.resize(got);
            return value;
        }
        value.resize(got + 1);
    }
}

static bool isWindowsPath(const std::u16string &value) {
    bool drive = value.size() >= 3 && value[1] == u':' && (value[2] == u'\\' || value[2] == u'/') &&
                 ((value[0] >= u'A' && value[0] <= u'Z') || (value[0] >= u'a' && value[0] <= u'z'));
    bool unc = value.size() >= 2 && value[0] == u'\\' && value[1] == u'\\';
    return drive || unc;
}

static std::string utf8(const std::u16string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        if (c < 0x80) {
            out += (char)c;
        } else if (c < 0x800) {
            out += (char)(0xC0 | (c >> 6));
            out += (char)(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += (char)(0xE0 | (c >> 12));
            out += (char)(0x80 | ((c >> 6) & 0x3F));
            out += (char)(0x80 | (c & 0x3F));
        } else {
            out += (char)(0xF0 | (c >> 18));
            out += (char)(0x80 | ((c >> 12) & 0x3F));
            out += (char)(0x80 | ((c >> 6) & 0x3F));
            out += (char)(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// One Windows path as the Unix path Wine maps it to.
static bool unixPath(const std::u16string &value, std::string *out) {
    char *path = wine_get_unix_file_name((const wchar_t *)value.c_str());
    if (path == nullptr)
        return false;
    *out = path;
    HeapFree(GetProcessHeap(), 0, path);
    return true;
}

// The value as the native side needs it: a Windows path, or a list of them
// separated by semicolons, as the Unix path(s) Wine maps it to (a list joined
// by colons, the native separator); anything else as it is, also a value that
// merely starts like a path.
static bool nativeValue(const std::u16string &value, std::string *out) {
    std::vector<std::u16string> parts;
    size_t start = 0;
    for (;;) {
        size_t end = value.find(u';', start);
        parts.push_back(value.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start));
        if (end == std::u16string::npos)
            break;
        start = end + 1;
    }
    for (const std::u16string &part : parts)
        if (!isWindowsPath(part)) {
            *out = utf8(value);
            return true;
        }
    out->clear();
    for (const std::u16string &part : parts) {
        std::string path;
        if (!unixPath(part, &path))
            return false;
        if (!out->empty())
            *out += ':';
        *out += path;
    }
    return true;
}

void passEnvironment() {
    std::string names = utf8(windowsVariable("QUENVAR_NATIVE_ENV"));
    size_t start = 0;
    while (start < names.size()) {
        size_t end = names.find_first_of(",; \t", start);
        if (end == std::string::npos)
            end = names.size();
        std::string name = names.substr(start, end - start);
        start = end + 1;
        if (name.empty() || name.find('=') != std::string::npos)
            continue;
        bool set;
        std::u16string value = windowsVariable(name.c_str(), &set);
        std::string converted;
        const char *now = getenv(name.c_str());
        if (!set) {
            // The program cleared it: the module must not see an old value.
            if (now != nullptr)
                unsetenv(name.c_str());
        } else if (nativeValue(value, &converted) && (now == nullptr || converted != now)) {
            setenv(name.c_str(), converted.c_str(), 1);
        }
    }
}

CK_FUNCTION_LIST *nativeModule() {
    std::lock_guard<std::mutex> hold(loadLock);
    if (nativeList != nullptr)
        return nativeList;
    std::string path;
    if (!nativeValue(windowsVariable("QUENVAR_NATIVE_MODULE"), &path) || path.empty() || path[0] != '/' ||
        path == failedPath)
        return nullptr;
    // The module stays loaded for the life of the process: a blocked call of
    // another thread may still be inside it.
    void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        failedPath = path;
        return nullptr;
    }
    CK_C_GetFunctionList getList = (CK_C_GetFunctionList)dlsym(library, "C_GetFunctionList");
    CK_FUNCTION_LIST *list = nullptr;
    if (getList == nullptr || getList(&list) != CKR_OK || list == nullptr) {
        // Nothing of it is in use yet: it is closed.
        dlclose(library);
        failedPath = path;
        return nullptr;
    }
    nativeList = list;
    return nativeList;
}
