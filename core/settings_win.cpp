// The settings file beside the program. Absent or unreadable, it reads as
// empty: every caller then keeps the value the program always had.
#include "settings_win.h"

#include <string.h>
#include <wchar.h>

bool besideProgram(const wchar_t *name, wchar_t *path) {
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return false;
    wchar_t *cut = wcsrchr(path, L'\\');
    if (cut == nullptr || (size_t)(cut + 1 - path) + wcslen(name) >= MAX_PATH)
        return false;
    wcscpy(cut + 1, name);
    return true;
}

DWORD readSetting(const wchar_t *section, const wchar_t *key, wchar_t *value, DWORD chars) {
    if (chars == 0)
        return 0;
    value[0] = 0;
    wchar_t path[MAX_PATH];
    if (!besideProgram(L"QuenvarTokenManager.ini", path))
        return 0;
    return GetPrivateProfileStringW(section, key, L"", value, chars, path);
}
