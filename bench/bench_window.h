// What the in-process benchmarks under Wine share: a clock, and the
// program's main window started over a fresh software-token store.
#ifndef QUENVAR_BENCH_WINDOW_H
#define QUENVAR_BENCH_WINDOW_H

#include <windows.h>

#include <string>

#include "pkcs11.h"

double nowMs();

// A store with one token of 100 MB capacity in slot 0, the module loaded
// with every call counted (AppState.functionList is the counting list, *real
// the module's own) and the main window started. Null, or what went wrong.
const char *startBenchWindow(std::wstring *store, CK_FUNCTION_LIST **real, HWND *window);

#endif
