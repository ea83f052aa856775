// Object removal benchmark: makes token objects on the module's first token
// and destroys them one C_DestroyObject at a time, the way the program's
// Delete removes a selection. Prints milliseconds per call for creating and
// for destroying, and what removing 100 objects takes.
//
// Usage: destroy_bench MODULE [COUNT]
// The module's store or configuration comes from the environment (a scratch
// store made by the caller). Public data objects need no login.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_module.h"
#include "pkcs11.h"


using Clock = std::chrono::steady_clock;
static double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: destroy_bench MODULE [COUNT]\n");
        return 2;
    }
    int count = argc > 2 ? std::atoi(argv[2]) : 100;
    CK_FUNCTION_LIST *f = loadModule(argv[1]);
    if (!f || f->C_Initialize(nullptr) != CKR_OK) {
        std::fprintf(stderr, "could not load %s\n", argv[1]);
        return 1;
    }
    CK_SLOT_ID slots[64];
    CK_ULONG n = 64;
    if (f->C_GetSlotList(CK_TRUE, slots, &n) != CKR_OK || n == 0) {
        std::fprintf(stderr, "no token\n");
        return 1;
    }
    CK_SESSION_HANDLE s = 0;
    if (f->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK) {
        std::fprintf(stderr, "no session\n");
        return 1;
    }
    std::vector<CK_OBJECT_HANDLE> handles;
    auto t = Clock::now();
    for (int i = 0; i < count; ++i) {
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        char label[32];
        int len = std::snprintf(label, sizeof label, "bench object %d", i);
        unsigned char value[64];
        std::memset(value, i & 0xFF, sizeof value);
        CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                               {CKA_TOKEN, &yes, 1},
                               {CKA_PRIVATE, &no, 1},
                               {CKA_LABEL, label, (CK_ULONG)len},
                               {CKA_VALUE, value, sizeof value}};
        CK_OBJECT_HANDLE h = 0;
        CK_RV rv = f->C_CreateObject(s, tmpl, 5, &h);
        if (rv != CKR_OK) {
            std::fprintf(stderr, "C_CreateObject failed with 0x%lX\n", (unsigned long)rv);
            return 1;
        }
        handles.push_back(h);
    }
    double createMs = msSince(t) / count;
    t = Clock::now();
    for (CK_OBJECT_HANDLE h : handles) {
        CK_RV rv = f->C_DestroyObject(s, h);
        if (rv != CKR_OK) {
            std::fprintf(stderr, "C_DestroyObject failed with 0x%lX\n", (unsigned long)rv);
            return 1;
        }
    }
    double destroyMs = msSince(t) / count;
    std::printf("create: %.2f ms per object\n", createMs);
    std::printf("destroy: %.2f ms per object\n", destroyMs);
    std::printf("destroy 100: %.0f ms\n", destroyMs * 100);
    f->C_Finalize(nullptr);
    return 0;
}
