// The round trip of one C_GetSessionInfo through the module host under Wine:
// the program's own way to the host (startTokenModule starts
// QuenvarModuleHost.exe beside this benchmark over its two pipes, the module
// layer forwards each call) with the main window started as the program
// starts it. The calls are timed from the window's thread (which waits with
// its messages flowing) and from a worker thread, as the program makes them.
//
// Usage: host_call_bench.exe [CALLS] [in-process]
// With in-process, the same calls on the module loaded in this process.
// Prints microseconds per call, medians of five rounds of CALLS calls each.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app_state.h"
#include "bench_window.h"
#include "harness.h"
#include "slot_watcher.h"

namespace {

struct Timing {
    CK_FUNCTION_LIST *functions;
    CK_SESSION_HANDLE session;
    int calls;
    double usPerCall; // the median of five rounds; negative when a call failed
};

void timeCalls(Timing *t) {
    std::vector<double> rounds;
    for (int r = 0; r < 5; ++r) {
        CK_SESSION_INFO info;
        double start = nowMs();
        for (int i = 0; i < t->calls; ++i) {
            if (t->functions->C_GetSessionInfo(t->session, &info) != CKR_OK) {
                t->usPerCall = -1;
                return;
            }
        }
        rounds.push_back((nowMs() - start) * 1000.0 / t->calls);
    }
    std::sort(rounds.begin(), rounds.end());
    t->usPerCall = rounds[rounds.size() / 2];
}

DWORD WINAPI timeOnWorker(LPVOID parameter) {
    timeCalls((Timing *)parameter);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    int calls = argc > 1 ? atoi(argv[1]) : 2000;
    bool inProcess = argc > 2 && strcmp(argv[2], "in-process") == 0;
    if (calls <= 0)
        calls = 2000;
    _putenv(inProcess ? "QTM_BENCH_HOST=0" : "QTM_BENCH_HOST=1");
    std::wstring store;
    CK_FUNCTION_LIST *real = nullptr;
    HWND window = nullptr;
    if (const char *failure = startBenchWindow(&store, &real, &window)) {
        fprintf(stderr, "host_call_bench: %s\n", failure);
        return 1;
    }
    const char *where = inProcess ? "in-process" : "through the host";
    Timing onWindow = {real, AppState.sessions[0], calls, 0};
    timeCalls(&onWindow);
    Timing onWorker = {real, AppState.sessions[0], calls, 0};
    HANDLE worker = CreateThread(nullptr, 0, timeOnWorker, &onWorker, 0, nullptr);
    if (worker != nullptr) {
        pumpUntil([&] { return WaitForSingleObject(worker, 0) == WAIT_OBJECT_0; }, 600000);
        CloseHandle(worker);
    }
    if (onWindow.usPerCall < 0 || onWorker.usPerCall < 0 || worker == nullptr) {
        fprintf(stderr, "host_call_bench: C_GetSessionInfo failed %s\n", where);
        return 1;
    }
    printf("C_GetSessionInfo under Wine %s, medians of 5 rounds of %d calls: %.1f us per call from the window's "
           "thread, %.1f us from a worker thread\n",
           where, calls, onWindow.usPerCall, onWorker.usPerCall);
    fflush(stdout);
    DestroyWindow(window);
    requestSlotWatcherStop();
    real->C_Finalize(nullptr);
    pumpUntil([] { return waitSlotWatcherStopped(0); }, 15000);
    removeStoreFolders();
    return 0;
}
