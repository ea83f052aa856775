// Object listing benchmark: "Display objects" through the program's own code
// (command handler, listing worker, list-view rows) in-process with the
// software token, on tokens of several sizes. Prints per listing: rows, time
// per object, module calls per object against the listing's fixed call
// pattern, and the longest stretch the UI thread did not answer a message
// (a probe thread sends WM_NULL to the main window about every millisecond
// and times the round trip).
//
// Usage: listing_bench.exe [OBJECTS ...]   (default 260 1000)
// With LISTING_BENCH_NO_PAINT set, the object list is kept from repainting
// during the listing, which separates the cost of painting from the rest.
// Quenvar11.dll and softtoken-ctl.exe must sit beside the executable.
// With LISTING_BENCH_PIN set, the token in slot 0 is listed as it is (filled
// beforehand, e.g. SoftHSM2 behind the Wine bridge as Quenvar11.dll) after a
// user login with that PIN; OBJECTS is then only the number of runs' labels.
#include <windows.h>

#include <commctrl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "app_state.h"
#include "bench_window.h"
#include "harness.h"
#include "object_browser.h"
#include "object_reader.h"
#include "slot_watcher.h"
#include "startup.h"
#include "token_module.h"

namespace {

struct Attr {
    CK_ATTRIBUTE_TYPE type;
    std::vector<unsigned char> value;
};
Attr ulongAttr(CK_ATTRIBUTE_TYPE type, CK_ULONG v) {
    Attr a{type, std::vector<unsigned char>(sizeof v)};
    memcpy(a.value.data(), &v, sizeof v);
    return a;
}
Attr boolAttr(CK_ATTRIBUTE_TYPE type, bool v) { return Attr{type, {(unsigned char)(v ? 1 : 0)}}; }
Attr bytesAttr(CK_ATTRIBUTE_TYPE type, std::vector<unsigned char> v) { return Attr{type, v}; }

// The token's mix, in creation order, with the C_GetAttributeValue calls the
// listing makes for each: data 1; certificate, RSA and EC keys 3 (common,
// key group, modulus bits or curve); secret key 2.
const int kMixSize = 8;
const int kReadsPerKind[kMixSize] = {1, 3, 3, 3, 3, 3, 2, 1};

std::vector<Attr> mixObject(int index) {
    std::vector<unsigned char> id = {(unsigned char)(index >> 8), (unsigned char)index};
    std::vector<unsigned char> modulus(256, 0x5A);
    modulus[0] = 0xC1;
    const std::vector<unsigned char> p256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    std::string label = "object " + std::to_string(index);
    std::vector<Attr> a = {boolAttr(CKA_TOKEN, true),
                           bytesAttr(CKA_LABEL, std::vector<unsigned char>(label.begin(), label.end()))};
    switch (index % kMixSize) {
    case 0:
        a.push_back(ulongAttr(CKA_CLASS, CKO_DATA));
        break;
    case 1:
        a.push_back(ulongAttr(CKA_CLASS, CKO_CERTIFICATE));
        a.push_back(ulongAttr(CKA_CERTIFICATE_TYPE, CKC_X_509));
        a.push_back(bytesAttr(CKA_ID, id));
        a.push_back(bytesAttr(CKA_VALUE, std::vector<unsigned char>(600, 0x30)));
        break;
    case 2:
    case 3:
        a.push_back(ulongAttr(CKA_CLASS, index % kMixSize == 2 ? CKO_PUBLIC_KEY : CKO_PRIVATE_KEY));
        a.push_back(ulongAttr(CKA_KEY_TYPE, CKK_RSA));
        a.push_back(bytesAttr(CKA_ID, id));
        a.push_back(bytesAttr(CKA_MODULUS, modulus));
        break;
    case 4:
    case 5:
        a.push_back(ulongAttr(CKA_CLASS, index % kMixSize == 4 ? CKO_PUBLIC_KEY : CKO_PRIVATE_KEY));
        a.push_back(ulongAttr(CKA_KEY_TYPE, CKK_EC));
        a.push_back(bytesAttr(CKA_ID, id));
        a.push_back(bytesAttr(CKA_EC_PARAMS, p256));
        break;
    case 6:
        a.push_back(ulongAttr(CKA_CLASS, CKO_SECRET_KEY));
        a.push_back(ulongAttr(CKA_KEY_TYPE, CKK_AES));
        a.push_back(bytesAttr(CKA_ID, id));
        a.push_back(bytesAttr(CKA_VALUE, std::vector<unsigned char>(32, 7)));
        break;
    default:
        a.push_back(ulongAttr(CKA_CLASS, CKO_DATA));
        a.push_back(boolAttr(CKA_PRIVATE, true));
        break;
    }
    return a;
}

std::atomic<bool> probing(false);
std::atomic<long> probeCount(0);
double probeWorstMs = 0;
HWND probeTarget = nullptr;

// With a list to watch, the probe asks it for its row count (answered by the
// UI thread like any message): when the first rows showed after
// listingStartMs, and how often the count changed while the worker ran.
HWND probeRowsList = nullptr;
double listingStartMs = 0;
double firstRowsMs = -1;
int growthSteps = 0;

DWORD WINAPI probeThread(LPVOID) {
    int lastSeen = 0;
    while (probing.load()) {
        double t0 = nowMs();
        DWORD_PTR result = 0;
        if (probeRowsList != nullptr) {
            SendMessageTimeoutW(probeRowsList, LVM_GETITEMCOUNT, 0, 0, SMTO_NORMAL, 60000, &result);
            int shown = (int)result;
            if (shown > 0 && firstRowsMs < 0)
                firstRowsMs = nowMs() - listingStartMs;
            if (shown != lastSeen && AppState.workerBusy)
                ++growthSteps;
            lastSeen = shown;
        } else {
            SendMessageTimeoutW(probeTarget, WM_NULL, 0, 0, SMTO_NORMAL, 60000, &result);
        }
        double rtt = nowMs() - t0;
        if (rtt > probeWorstMs)
            probeWorstMs = rtt;
        ++probeCount;
        Sleep(1); // pacing of the probe only; nothing waits on it
    }
    return 0;
}

// Longest unanswered stretch of the UI thread while it only pumps for ms:
// the noise floor of the machine and of Wine's message passing.
double idleWorstMs(HWND window, DWORD ms) {
    probeWorstMs = 0;
    probeCount = 0;
    probeTarget = window;
    probing = true;
    HANDLE probe = CreateThread(nullptr, 0, probeThread, nullptr, 0, nullptr);
    pumpFor(ms);
    probing = false;
    pumpUntil([&] { return WaitForSingleObject(probe, 0) == WAIT_OBJECT_0; }, 60000);
    CloseHandle(probe);
    return probeWorstMs;
}

bool ignoreRow(void *, int, CK_OBJECT_HANDLE, const ObjectRecord *) { return true; }
void ignoreFailure(void *, int) {}

int fail(const char *what) {
    fprintf(stderr, "listing_bench: %s\n", what);
    return 1;
}

int benchOne(int objects) {
    std::wstring store;
    CK_FUNCTION_LIST *real = nullptr;
    HWND window = nullptr;
    if (const char *failure = startBenchWindow(&store, &real, &window))
        return fail(failure);

    CK_SESSION_HANDLE fill;
    real->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &fill);
    // A token filled beforehand (another module, behind the Wine bridge): its
    // user PIN is given, its objects are what is listed.
    const char *givenPin = getenv("LISTING_BENCH_PIN");
    if (givenPin != nullptr) {
        if (real->C_Login(fill, CKU_USER, (CK_UTF8CHAR_PTR)givenPin, (CK_ULONG)strlen(givenPin)) != CKR_OK)
            return fail("user login with LISTING_BENCH_PIN failed");
        CK_OBJECT_HANDLE h;
        CK_ULONG n = 0;
        objects = 0;
        real->C_FindObjectsInit(fill, nullptr, 0);
        while (real->C_FindObjects(fill, &h, 1, &n) == CKR_OK && n == 1)
            ++objects;
        real->C_FindObjectsFinal(fill);
        printf("token filled beforehand: %d objects\n", objects);
    } else {
        real->C_Login(fill, CKU_SO, (CK_UTF8CHAR_PTR) "saffron", 7);
        real->C_InitPIN(fill, (CK_UTF8CHAR_PTR) "1234", 4);
        real->C_Logout(fill);
        if (real->C_Login(fill, CKU_USER, (CK_UTF8CHAR_PTR) "1234", 4) != CKR_OK)
            return fail("user login failed");
    }
    double fillStart = nowMs();
    for (int i = 0; givenPin == nullptr && i < objects; ++i) {
        std::vector<Attr> attrs = mixObject(i);
        std::vector<CK_ATTRIBUTE> templ;
        for (Attr &a : attrs)
            templ.push_back({a.type, a.value.data(), (CK_ULONG)a.value.size()});
        CK_OBJECT_HANDLE h;
        if (real->C_CreateObject(fill, templ.data(), (CK_ULONG)templ.size(), &h) != CKR_OK)
            return fail("C_CreateObject failed");
    }
    printf("token of %d objects filled in %.0f ms\n", objects, nowMs() - fillStart);

    int capacity = objectRowCapacity();
    int listed = objects < capacity ? objects : capacity;
    long expectedReads = 0;
    for (int i = 0; i < listed; ++i)
        expectedReads += kReadsPerKind[i % kMixSize];
    // Init, one C_FindObjects per row plus the one that finds nothing (none
    // when the table is full first), the reads, one Final.
    long expectedFinds = listed + (listed < capacity ? 1 : 0);

    // The same module calls without the window: what the token itself costs.
    {
        static CK_OBJECT_HANDLE scratch[65536];
        ListingSink sink = {nullptr, ignoreRow, ignoreFailure};
        double t0 = nowMs();
        listTokenObjects(real, AppState.sessions[0], scratch, listed, &sink);
        double ms = nowMs() - t0;
        printf("objects %d: module calls alone (no window) %.1f ms, %.1f us/object\n", objects, ms,
               ms * 1000.0 / listed);
    }
    printf("objects %d: idle UI thread, longest unanswered stretch over 2 s: %.2f ms\n", objects,
           idleWorstMs(window, 2000));

    for (int run = 1; run <= 3; ++run) {
        resetCallCounts();
        probeWorstMs = 0;
        probeCount = 0;
        probeTarget = window;
        // The previous run's rows go first, so that the probe sees this run's.
        SendMessageW(AppState.objectListView, LVM_DELETEALLITEMS, 0, 0);
        probeRowsList = AppState.objectListView;
        firstRowsMs = -1;
        growthSteps = 0;
        listingStartMs = nowMs();
        probing = true;
        HANDLE probe = CreateThread(nullptr, 0, probeThread, nullptr, 0, nullptr);
        if (getenv("LISTING_BENCH_NO_PAINT"))
            SendMessageW(AppState.objectListView, WM_SETREDRAW, FALSE, 0);
        double t0 = nowMs();
        listingStartMs = t0;
        displayObjectsCommand(window);
        double handlerMs = nowMs() - t0;
        bool done = pumpUntil(
            [] {
                return callCount(WRAP_C_GetSessionInfo) >= 2 && IsWindowEnabled(AppState.slotListView) &&
                       !AppState.workerBusy;
            },
            600000);
        double totalMs = nowMs() - t0;
        probing = false;
        pumpUntil([&] { return WaitForSingleObject(probe, 0) == WAIT_OBJECT_0; }, 60000);
        CloseHandle(probe);
        probeRowsList = nullptr;
        if (!done)
            return fail("the listing did not finish");

        int rows = (int)SendMessageW(AppState.objectListView, LVM_GETITEMCOUNT, 0, 0);
        long inits = callCount(WRAP_C_FindObjectsInit), finds = callCount(WRAP_C_FindObjects);
        long reads = callCount(WRAP_C_GetAttributeValue), finals = callCount(WRAP_C_FindObjectsFinal);
        long calls = inits + finds + reads + finals;
        // A token filled beforehand holds other kinds: only the row count and
        // the one Init and Final are known.
        bool pattern = rows == listed && inits == 1 && finds == expectedFinds && finals == 1 &&
                       (givenPin != nullptr || reads == expectedReads);
        printf("objects %d run %d: rows %d, %.1f ms total, %.1f us/object; calls: Init %ld, FindObjects %ld, "
               "GetAttributeValue %ld (%.3f/object), Final %ld = %.3f module calls/object, pattern %s "
               "(expected Find %ld, Get %ld); UI thread: handler %.2f ms, longest unanswered stretch "
               "%.2f ms over %ld probes; first rows after %.1f ms, %d growth steps while the worker ran\n",
               objects, run, rows, totalMs, rows > 0 ? totalMs * 1000.0 / rows : 0.0, inits, finds, reads,
               rows > 0 ? (double)reads / rows : 0.0, finals, rows > 0 ? (double)calls / rows : 0.0,
               pattern ? "OK" : "MISMATCH", expectedFinds, expectedReads, handlerMs, probeWorstMs,
               probeCount.load(), firstRowsMs, growthSteps);
        fflush(stdout);
    }

    DestroyWindow(window);
    real->C_CloseSession(fill);
    requestSlotWatcherStop();
    real->C_Finalize(nullptr);
    pumpUntil([] { return waitSlotWatcherStopped(0); }, 15000);
    UnregisterClassW(L"Window Class", GetModuleHandleW(nullptr));
    pumpFor(0);
    removeStoreFolders();
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i)
        sizes.push_back(atoi(argv[i]));
    if (sizes.empty())
        sizes = {260, 1000};
    printf("object row capacity %d\n", objectRowCapacity());
    for (int n : sizes)
        if (benchOne(n) != 0)
            return 1;
    return 0;
}
