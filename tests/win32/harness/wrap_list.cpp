// The wrapping function list, generated from the header's list of entry points.
#include <atomic>
#include <mutex>
#include <string.h>

#include "harness.h"

namespace {
// There is only one list. Each call to wrapFunctionList refills it and points it at the new inner
// list, so every holder of the returned pointer sees the change.
CK_FUNCTION_LIST wrapper;
CK_FUNCTION_LIST *inner = nullptr;
WrapOverrides overrides;
// Call counts are atomic and are updated without taking the fault mutex.
std::atomic<long> calls[WRAP_FUNCTION_COUNT];
std::mutex faultMutex;
CK_RV faultCode[WRAP_FUNCTION_COUNT];
long faultTimes[WRAP_FUNCTION_COUNT]; // 0 none, < 0 until cleared

// A positive count falls by one per use. With times 2, two calls get the fault and the third goes
// through. A count of -1 never falls.
bool takeFault(WrapFunction function, CK_RV *rv) {
    std::lock_guard<std::mutex> lock(faultMutex);
    if (faultTimes[function] == 0)
        return false;
    *rv = faultCode[function];
    if (faultTimes[function] > 0)
        --faultTimes[function];
    return true;
}

// A call is counted before anything else, so faulted and overridden calls count too. An injected
// fault comes first, then an override, then the inner list. If neither an override nor an inner
// function exists, the call gets CKR_FUNCTION_NOT_SUPPORTED.
#define QTM_WRAP_DEFINE(name, params, args)                                                                  \
    CK_RV CK_CALL_SPEC wrap_##name params {                                                                 \
        ++calls[WRAP_##name];                                                                               \
        CK_RV injected;                                                                                     \
        if (takeFault(WRAP_##name, &injected))                                                              \
            return injected;                                                                                \
        if (overrides.name != nullptr)                                                                      \
            return overrides.name args;                                                                     \
        if (inner == nullptr || inner->name == nullptr)                                                     \
            return CKR_FUNCTION_NOT_SUPPORTED;                                                              \
        return inner->name args;                                                                            \
    }
CK_ALL_FUNCTIONS(QTM_WRAP_DEFINE)
#undef QTM_WRAP_DEFINE
} // namespace

// All overrides, faults and counts are reset, so each wrap starts clean. Version 2.20 is what the
// wrapper reports.
CK_FUNCTION_LIST *wrapFunctionList(CK_FUNCTION_LIST *innerList) {
    inner = innerList;
    memset(&overrides, 0, sizeof overrides);
    clearFaults();
    resetCallCounts();
    wrapper.version.major = 2;
    wrapper.version.minor = 20;
#define QTM_WRAP_FILL(name, params, args) wrapper.name = wrap_##name;
    CK_ALL_FUNCTIONS(QTM_WRAP_FILL)
#undef QTM_WRAP_FILL
    return &wrapper;
}

CK_FUNCTION_LIST *wrappedInner() { return inner; }

WrapOverrides &wrapOverrides() { return overrides; }

void injectFault(WrapFunction function, CK_RV rv, long times) {
    std::lock_guard<std::mutex> lock(faultMutex);
    faultCode[function] = rv;
    // Any negative count is stored as -1, meaning the fault holds until clearFaults is called;
    // zero means no fault.
    faultTimes[function] = times < 0 ? -1 : times;
}

void clearFaults() {
    std::lock_guard<std::mutex> lock(faultMutex);
    for (int i = 0; i < WRAP_FUNCTION_COUNT; ++i)
        faultTimes[i] = 0;
}

long callCount(WrapFunction function) { return calls[function].load(); }

// Counts are reset by plain atomic stores, so a call racing with the reset may still be counted.
void resetCallCounts() {
    for (int i = 0; i < WRAP_FUNCTION_COUNT; ++i)
        calls[i] = 0;
}
