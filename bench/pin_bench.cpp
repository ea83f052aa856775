// PIN benchmark: what a login, a PIN change and C_InitPIN cost on the
// module's first token, at the PIN cost of the caller's store (the default
// 600,000 PBKDF2 rounds unless the store says otherwise). Each call runs on
// the caller's thread, as the program's PIN dialogs run on its main thread.
// Prints the median milliseconds of ROUNDS calls of each kind.
//
// Usage: pin_bench MODULE SO_PIN [ROUNDS]
// The token must be initialised with SO_PIN; the benchmark sets the user PIN
// and leaves both PINs as it found them (the user PIN as "1234").
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench_module.h"
#include "pkcs11.h"

using Clock = std::chrono::steady_clock;

static CK_FUNCTION_LIST *f;
static std::map<std::string, std::vector<double>> times;

// Runs and times one call; a failure ends the benchmark.
static void timed(const char *what, const std::function<CK_RV()> &call) {
    auto t = Clock::now();
    CK_RV rv = call();
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
    if (rv != CKR_OK) {
        std::fprintf(stderr, "%s failed with 0x%lX\n", what, (unsigned long)rv);
        std::exit(1);
    }
    times[what].push_back(ms);
}

static CK_RV login(CK_SESSION_HANDLE s, CK_USER_TYPE who, const std::string &pin) {
    return f->C_Login(s, who, (CK_UTF8CHAR_PTR)pin.data(), (CK_ULONG)pin.size());
}

static CK_RV setPin(CK_SESSION_HANDLE s, const std::string &from, const std::string &to) {
    return f->C_SetPIN(s, (CK_UTF8CHAR_PTR)from.data(), (CK_ULONG)from.size(), (CK_UTF8CHAR_PTR)to.data(),
                       (CK_ULONG)to.size());
}

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: pin_bench MODULE SO_PIN [ROUNDS]\n");
        return 2;
    }
    std::string so = argv[2], so2 = so + "x";
    int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    f = loadModule(argv[1]);
    if (!f || f->C_Initialize(nullptr) != CKR_OK) {
        std::fprintf(stderr, "could not load %s\n", argv[1]);
        return 1;
    }
    CK_SLOT_ID slots[64];
    CK_ULONG n = 64;
    CK_SESSION_HANDLE s = 0;
    if (f->C_GetSlotList(CK_TRUE, slots, &n) != CKR_OK || n == 0 ||
        f->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK) {
        std::fprintf(stderr, "no token\n");
        return 1;
    }
    for (int r = 0; r < rounds; ++r) {
        timed("C_Login (SO)", [&] { return login(s, CKU_SO, so); });
        timed("C_InitPIN", [&] { return f->C_InitPIN(s, (CK_UTF8CHAR_PTR) "1234", 4); });
        timed("C_SetPIN (SO)", [&] { return setPin(s, so, so2); });
        timed("C_SetPIN (SO)", [&] { return setPin(s, so2, so); });
        timed("C_Logout", [&] { return f->C_Logout(s); });
        timed("C_Login (user)", [&] { return login(s, CKU_USER, "1234"); });
        timed("C_SetPIN (user)", [&] { return setPin(s, "1234", "5678"); });
        timed("C_SetPIN (user)", [&] { return setPin(s, "5678", "1234"); });
        timed("C_Logout", [&] { return f->C_Logout(s); });
    }
    for (const char *what : {"C_Login (user)", "C_Login (SO)", "C_SetPIN (user)", "C_SetPIN (SO)", "C_InitPIN"}) {
        std::vector<double> v = times[what];
        std::sort(v.begin(), v.end());
        std::printf("%s: %.0f ms (median of %zu)\n", what, v[v.size() / 2], v.size());
    }
    f->C_Finalize(nullptr);
    return 0;
}
