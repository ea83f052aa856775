// Signature benchmark of a PKCS#11 module: key-pair generation time and
// signatures per second for RSA-2048 (CKM_SHA256_RSA_PKCS) and EC P-256
// (CKM_ECDSA over a SHA-256 hash), with session keys so that the store plays
// no part. The same program runs against our module and SoftHSM2, so
// bench/sign_bench.sh can print both side by side.
//
// Usage: sign_bench MODULE [SECONDS]
// The module's first slot with a token is initialised afresh (SO PIN
// "saffron", user PIN "135790"): give it a scratch store.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_module.h"
#include "pkcs11.h"


using Clock = std::chrono::steady_clock;
static double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

static CK_FUNCTION_LIST *p11;

static bool ok(CK_RV rv, const char *what) {
    if (rv == CKR_OK) return true;
    fprintf(stderr, "sign_bench: %s failed: 0x%lx\n", what, (unsigned long)rv);
    return false;
}

static bool generate(CK_SESSION_HANDLE s, bool rsa, CK_OBJECT_HANDLE *pub, CK_OBJECT_HANDLE *priv) {
    CK_ULONG bits = 2048;
    CK_BYTE p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE pubT[] = {rsa ? CK_ATTRIBUTE{CKA_MODULUS_BITS, &bits, sizeof bits} : CK_ATTRIBUTE{CKA_EC_PARAMS, p256, sizeof p256},
                           {CKA_VERIFY, &yes, 1}};
    CK_ATTRIBUTE privT[] = {{CKA_SIGN, &yes, 1}};
    CK_MECHANISM m = {rsa ? CKM_RSA_PKCS_KEY_PAIR_GEN : CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    return ok(p11->C_GenerateKeyPair(s, &m, pubT, 2, privT, 1, pub, priv), "C_GenerateKeyPair");
}

static void bench(CK_SESSION_HANDLE s, bool rsa, double seconds) {
    const char *name = rsa ? "RSA-2048" : "P-256";
    int rounds = rsa ? 3 : 10;
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    auto t = Clock::now();
    for (int i = 0; i < rounds; ++i)
        if (!generate(s, rsa, &pub, &priv)) return;
    printf("%s key pair generation: %.2f ms\n", name, secondsSince(t) * 1000 / rounds);
    CK_MECHANISM m = {rsa ? CKM_SHA256_RSA_PKCS : CKM_ECDSA, nullptr, 0};
    std::string data = rsa ? std::string("a message of some length to sign") : std::string(32, '\x5A');
    CK_BYTE sig[512];
    long n = 0;
    t = Clock::now();
    while (secondsSince(t) < seconds) {
        CK_ULONG len = sizeof sig;
        if (!ok(p11->C_SignInit(s, &m, priv), "C_SignInit") ||
            !ok(p11->C_Sign(s, (CK_BYTE_PTR)&data[0], (CK_ULONG)data.size(), sig, &len), "C_Sign"))
            return;
        ++n;
    }
    printf("%s signatures per second: %.0f\n", name, n / secondsSince(t));
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: sign_bench MODULE [SECONDS]\n");
        return 2;
    }
    double seconds = argc > 2 ? atof(argv[2]) : 3;
    p11 = loadModule(argv[1]);
    if (!p11 || !ok(p11->C_Initialize(nullptr), "C_Initialize")) return 1;
    CK_SLOT_ID slots[16];
    CK_ULONG count = 16;
    if (!ok(p11->C_GetSlotList(CK_TRUE, slots, &count), "C_GetSlotList") || count == 0) return 1;
    CK_UTF8CHAR label[32];
    memset(label, ' ', sizeof label);
    memcpy(label, "bench", 5);
    const char so[] = "saffron", user[] = "135790";
    if (!ok(p11->C_InitToken(slots[0], (CK_UTF8CHAR_PTR)so, 7, label), "C_InitToken")) return 1;
    count = 16;
    p11->C_GetSlotList(CK_TRUE, slots, &count);  // SoftHSM2 moves an initialised token to a new slot
    CK_SESSION_HANDLE s;
    if (!ok(p11->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), "C_OpenSession") ||
        !ok(p11->C_Login(s, CKU_SO, (CK_UTF8CHAR_PTR)so, 7), "C_Login SO") ||
        !ok(p11->C_InitPIN(s, (CK_UTF8CHAR_PTR)user, 6), "C_InitPIN") || !ok(p11->C_Logout(s), "C_Logout") ||
        !ok(p11->C_Login(s, CKU_USER, (CK_UTF8CHAR_PTR)user, 6), "C_Login"))
        return 1;
    // The user's login: the PIN check and the unwrapping of the token key
    // (the price of each guess at a stolen store).
    const int logins = 3;
    Clock::time_point t = Clock::now();
    for (int i = 0; i < logins; ++i)
        if (!ok(p11->C_Logout(s), "C_Logout") || !ok(p11->C_Login(s, CKU_USER, (CK_UTF8CHAR_PTR)user, 6), "C_Login"))
            return 1;
    printf("C_Login: %.2f ms\n", secondsSince(t) * 1000 / logins);
    CK_MECHANISM_INFO info;
    if (p11->C_GetMechanismInfo(slots[0], CKM_SHA256_RSA_PKCS, &info) != CKR_OK) {
        printf("the module offers no signature mechanism\n");
    } else {
        bench(s, true, seconds);
        bench(s, false, seconds);
    }
    p11->C_Finalize(nullptr);
    return 0;
}
