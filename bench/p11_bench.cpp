// Object store benchmark of the software token: creates objects on a token,
// then finds and reads them all the way the program's object lister does: one
// handle per C_FindObjects and, for a key, three C_GetAttributeValue calls
// (common attributes, the key group, the key length). Prints per-operation
// times at several token sizes so that growth is visible.
//
// Usage: p11_bench MODULE CTL STORE_DIR [MAX_OBJECTS]
// The store folder is made afresh with the control tool (native or .exe).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_module.h"
#include "pkcs11.h"

#ifdef _WIN32
#define NULL_DEVICE "NUL"
#else
#define NULL_DEVICE "/dev/null"
#endif

#ifdef _WIN32
#include <windows.h>
static void setEnv(const char *k, const char *v) { SetEnvironmentVariableA(k, v); _putenv_s(k, v); }
#else
static void setEnv(const char *k, const char *v) { setenv(k, v, 1); }
#endif

using Clock = std::chrono::steady_clock;
static double usSince(Clock::time_point t) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
}

static bool run(const std::string &cmd) {
#ifdef _WIN32
    // cmd.exe drops the outer quotes of a line that starts with one.
    return std::system(("\"" + cmd + "\"").c_str()) == 0;
#else
    return std::system(cmd.c_str()) == 0;
#endif
}

struct Listing {
    double usPerObject;
    unsigned long calls;
    unsigned long objects;
};

// The lister's pattern: one handle per C_FindObjects, then attribute reads.
static Listing listAll(CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s) {
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE find[] = {{CKA_TOKEN, &yes, 1}};
    Listing r{0, 0, 0};
    auto t = Clock::now();
    f->C_FindObjectsInit(s, find, 1);
    ++r.calls;
    for (;;) {
        CK_OBJECT_HANDLE h = 0;
        CK_ULONG n = 0;
        ++r.calls;
        if (f->C_FindObjects(s, &h, 1, &n) != CKR_OK || n == 0) break;
        CK_OBJECT_CLASS cls = 0;
        CK_BBOOL priv = 0, mod = 0, ext = 0;
        char label[100], id[100];
        CK_ULONG keyType = 0, bits = 0;
        CK_ATTRIBUTE common[] = {{CKA_CLASS, &cls, sizeof cls},
                                 {CKA_PRIVATE, &priv, 1},
                                 {CKA_MODIFIABLE, &mod, 1},
                                 {CKA_LABEL, label, sizeof label}};
        CK_ATTRIBUTE keyGroup[] = {{CKA_ID, id, sizeof id}, {CKA_KEY_TYPE, &keyType, sizeof keyType},
                                   {CKA_EXTRACTABLE, &ext, 1}};
        CK_ATTRIBUTE length[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}};
        f->C_GetAttributeValue(s, h, common, 4);
        f->C_GetAttributeValue(s, h, keyGroup, 3);
        f->C_GetAttributeValue(s, h, length, 1);
        r.calls += 3;
        ++r.objects;
    }
    f->C_FindObjectsFinal(s);
    ++r.calls;
    r.usPerObject = r.objects ? usSince(t) / r.objects : 0;
    return r;
}

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: p11_bench MODULE CTL STORE_DIR [MAX_OBJECTS]\n");
        return 2;
    }
    const std::string ctl = argv[2], store = argv[3];
    int maxObjects = argc > 4 ? std::atoi(argv[4]) : 1000;
    setEnv("QUENVAR_SOFTTOKEN_DIR", store.c_str());
    std::string q = "\"" + ctl + "\" --dir \"" + store + "\" ";
    if (!run(q + "init --force --slots 1 > " NULL_DEVICE) || !run(q + "insert 0 --new --capacity 100000000 > " NULL_DEVICE)) {
        std::fprintf(stderr, "could not make the store with %s\n", ctl.c_str());
        return 1;
    }
    CK_FUNCTION_LIST *f = loadModule(argv[1]);
    if (!f || f->C_Initialize(nullptr) != CKR_OK) {
        std::fprintf(stderr, "could not load %s\n", argv[1]);
        return 1;
    }
    CK_SESSION_HANDLE s = 0;
    f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s);

    std::printf("%8s %14s %16s %16s\n", "objects", "create us/obj", "list us/obj", "calls/obj");
    int made = 0;
    for (int target : {100, 250, 500, 1000, 2000, 5000}) {
        if (target > maxObjects) break;
        auto t = Clock::now();
        int before = made;
        for (; made < target; ++made) {
            // An RSA public key: the lister reads it with all three calls.
            CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
            CK_KEY_TYPE kt = CKK_RSA;
            CK_BBOOL yes = CK_TRUE;
            unsigned char modulus[256];
            std::memset(modulus, 0xA5, sizeof modulus);
            unsigned char exponent[3] = {1, 0, 1};
            char label[32];
            int n = std::snprintf(label, sizeof label, "bench key %d", made);
            unsigned char id[20];
            std::memset(id, made & 0xFF, sizeof id);
            CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},       {CKA_KEY_TYPE, &kt, sizeof kt},
                                   {CKA_TOKEN, &yes, 1},                {CKA_LABEL, label, (CK_ULONG)n},
                                   {CKA_ID, id, sizeof id},             {CKA_MODULUS, modulus, sizeof modulus},
                                   {CKA_PUBLIC_EXPONENT, exponent, 3}};
            CK_OBJECT_HANDLE h = 0;
            CK_RV rv = f->C_CreateObject(s, tmpl, 7, &h);
            if (rv != CKR_OK) {
                std::fprintf(stderr, "C_CreateObject failed with 0x%lX at object %d\n", (unsigned long)rv, made);
                return 1;
            }
        }
        double createUs = usSince(t) / (made - before);
        Listing l = listAll(f, s);
        std::printf("%8d %14.1f %16.1f %16.2f\n", made, createUs, l.usPerObject,
                    l.objects ? (double)l.calls / l.objects : 0.0);
        if ((int)l.objects != made) {
            std::fprintf(stderr, "listed %lu objects, expected %d\n", l.objects, made);
            return 1;
        }
    }
    f->C_Finalize(nullptr);
    return 0;
}
