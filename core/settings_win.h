// The settings file, QuenvarTokenManager.ini beside the program, and the one
// way to find a file beside the program (the module host, the settings file).
#ifndef QUENVAR_SETTINGS_WIN_H
#define QUENVAR_SETTINGS_WIN_H

#include <windows.h>

// The folder of this program, then name, into path (MAX_PATH characters);
// false when the program's path cannot be read or the result does not fit.
bool besideProgram(const wchar_t *name, wchar_t *path);

// The value of key in [section] of the settings file into value (chars
// characters, always terminated; empty when the file, the section or the key
// is absent). Returns the value's length in characters.
DWORD readSetting(const wchar_t *section, const wchar_t *key, wchar_t *value, DWORD chars);

#endif
