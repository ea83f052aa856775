/*
 * A millisecond clock, and a setup that makes a one-token store, loads the module behind a
 * call-counting wrapper and starts the main window, for the Wine benchmarks.
 */
#include "bench_window.h"

#include <stdlib.h>

#include "app_state.h"
#include "harness.h"
#include "slot_watcher.h"
#include "startup.h"
#include "token_module.h"

double nowMs() {
    // The frequency is queried once; e.g. at 10,000,000 ticks per second, 25,000,000 ticks become
    // 2500 ms.
    static LARGE_INTEGER frequency = {};
    if (frequency.QuadPart == 0)
        QueryPerformanceFrequency(&frequency);
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return (double)t.QuadPart * 1000.0 / (double)frequency.QuadPart;
}

const char *startBenchWindow(std::wstring *store, CK_FUNCTION_LIST **real, HWND *window) {
    *store = makeStoreFolder();
    if (runSoftTokenCtl(*store, L"init --slots 1") != 0 ||
        runSoftTokenCtl(*store, L"insert 0 --capacity 100000000") != 0)
        return "softtoken-ctl could not make the store";
    resetAppState();
    prepareWindowing(GetModuleHandleW(nullptr));
    setStoreEnvironment(*store);
    // QTM_BENCH_HOST=1: the module in the module host beside the benchmark,
    // as the program runs it; otherwise in this process.
    const char *host = getenv("QTM_BENCH_HOST");
    // Null deletes QUENVAR_MODULE_IN_PROCESS, and only a leading '1' in QTM_BENCH_HOST chooses
    // that.
    SetEnvironmentVariableW(L"QUENVAR_MODULE_IN_PROCESS", host != nullptr && host[0] == '1' ? nullptr : L"1");
    if (startTokenModule() != 0)
        return "Quenvar11.dll did not load";
    *real = AppState.functionList;
    // Swapped before the window starts, so that its calls go through the counter.
    AppState.functionList = wrapFunctionList(*real);
    *window = nullptr;
    if (startWithModule(GetModuleHandleW(nullptr), SW_SHOW, window) != 0)
        return "the window did not start";
    return nullptr;
}
