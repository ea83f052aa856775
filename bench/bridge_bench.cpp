// The bridge's own cost per call: the same PKCS#11 calls made natively on a
// module and, built for Windows and run under wine64, through the Wine bridge
// in front of that module. The difference per call is what the bridge adds.
//
// Usage: bridge_bench MODULE PIN [FILL] [ROUNDS]
// MODULE: a native module (natively) or the bridge's Quenvar11.dll stub (under
// Wine, with WINEDLLPATH and QUENVAR_NATIVE_MODULE set). The first token with a
// user PIN is used; FILL token objects (public data objects and certificates,
// half each) are made first. Prints, for the token's objects listed the
// lister's way (C_FindObjects one handle at a time, one C_GetAttributeValue
// of class, label, ID and value length per object), the time per object and
// per call, and for ROUNDS repetitions of C_GetSessionInfo and of a
// C_GetAttributeValue of CKA_CLASS the time per call.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_module.h"
#include "pkcs11.h"

using Clock = std::chrono::steady_clock;
static double usSince(Clock::time_point t) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
}

static int fail(const char *what, CK_RV rv) {
    std::fprintf(stderr, "bridge_bench: %s failed: 0x%lx\n", what, (unsigned long)rv);
    return 1;
}

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bridge_bench MODULE PIN [FILL] [ROUNDS]\n");
        return 2;
    }
    const char *pin = argv[2];
    int fill = argc > 3 ? std::atoi(argv[3]) : 0;
    int rounds = argc > 4 ? std::atoi(argv[4]) : 20000;
    CK_FUNCTION_LIST *p11 = loadModule(argv[1]);
    if (p11 == nullptr)
        return fail("loading the module", 0);
    CK_C_INITIALIZE_ARGS init = {};
    init.flags = CKF_OS_LOCKING_OK;
    CK_RV rv = p11->C_Initialize(&init);
    if (rv != CKR_OK)
        return fail("C_Initialize", rv);
    CK_SLOT_ID slots[64];
    CK_ULONG count = 64;
    if ((rv = p11->C_GetSlotList(CK_TRUE, slots, &count)) != CKR_OK)
        return fail("C_GetSlotList", rv);
    CK_SLOT_ID slot = 0;
    bool found = false;
    for (CK_ULONG i = 0; i < count && !found; ++i) {
        CK_TOKEN_INFO info;
        if (p11->C_GetTokenInfo(slots[i], &info) == CKR_OK && (info.flags & CKF_USER_PIN_INITIALIZED)) {
            slot = slots[i];
            found = true;
        }
    }
    if (!found)
        return fail("finding a token with a user PIN", 0);
    CK_SESSION_HANDLE session;
    if ((rv = p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session)) != CKR_OK)
        return fail("C_OpenSession", rv);
    if ((rv = p11->C_Login(session, CKU_USER, (CK_UTF8CHAR_PTR)pin, (CK_ULONG)std::strlen(pin))) != CKR_OK)
        return fail("C_Login", rv);

    auto start = Clock::now();
    for (int i = 0; i < fill; ++i) {
        std::string label = "object " + std::to_string(i);
        std::string value(600, '\x30');
        std::string subject = "\x30\x0f\x31\x0d\x30\x0b\x06\x03\x55\x04\x03\x0c\x04name";
        CK_OBJECT_CLASS cls = i % 2 == 0 ? CKO_DATA : CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE type = CKC_X_509;
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        unsigned char id[2] = {(unsigned char)(i >> 8), (unsigned char)i};
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_TOKEN, &yes, 1},
                            {CKA_PRIVATE, &no, 1},
                            {CKA_LABEL, (void *)label.data(), (CK_ULONG)label.size()},
                            {CKA_VALUE, (void *)value.data(), (CK_ULONG)value.size()},
                            {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                            {CKA_SUBJECT, (void *)subject.data(), (CK_ULONG)subject.size()},
                            {CKA_ID, id, 2}};
        CK_OBJECT_HANDLE object;
        if ((rv = p11->C_CreateObject(session, t, cls == CKO_DATA ? 5 : 8, &object)) != CKR_OK)
            return fail("C_CreateObject", rv);
    }
    if (fill > 0)
        std::printf("%d objects made in %.0f ms\n", fill, usSince(start) / 1000.0);

    for (int run = 1; run <= 3; ++run) {
        long calls = 0, objects = 0;
        start = Clock::now();
        if ((rv = p11->C_FindObjectsInit(session, nullptr, 0)) != CKR_OK)
            return fail("C_FindObjectsInit", rv);
        ++calls;
        for (;;) {
            CK_OBJECT_HANDLE object;
            CK_ULONG n = 0;
            ++calls;
            if ((rv = p11->C_FindObjects(session, &object, 1, &n)) != CKR_OK)
                return fail("C_FindObjects", rv);
            if (n == 0)
                break;
            CK_OBJECT_CLASS cls = 0;
            CK_ULONG valueLen = 0;
            unsigned char label[64], id[64];
            CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                                {CKA_LABEL, label, sizeof label},
                                {CKA_ID, id, sizeof id},
                                {CKA_VALUE, nullptr, 0}};
            ++calls;
            p11->C_GetAttributeValue(session, object, t, 4);
            valueLen = t[3].ulValueLen;
            (void)valueLen;
            ++objects;
        }
        p11->C_FindObjectsFinal(session);
        ++calls;
        double us = usSince(start);
        std::printf("listing run %d: %ld objects in %.1f ms, %.1f us/object, %ld calls, %.2f us/call\n", run, objects,
                    us / 1000.0, objects ? us / objects : 0.0, calls, us / calls);
    }

    CK_SESSION_INFO info;
    start = Clock::now();
    for (int i = 0; i < rounds; ++i)
        p11->C_GetSessionInfo(session, &info);
    std::printf("C_GetSessionInfo: %.3f us/call over %d calls\n", usSince(start) / rounds, rounds);
    CK_OBJECT_HANDLE first = CK_INVALID_HANDLE;
    CK_ULONG n = 0;
    p11->C_FindObjectsInit(session, nullptr, 0);
    p11->C_FindObjects(session, &first, 1, &n);
    p11->C_FindObjectsFinal(session);
    if (n == 1) {
        CK_OBJECT_CLASS cls;
        CK_ATTRIBUTE t = {CKA_CLASS, &cls, sizeof cls};
        start = Clock::now();
        for (int i = 0; i < rounds; ++i)
            p11->C_GetAttributeValue(session, first, &t, 1);
        std::printf("C_GetAttributeValue(CKA_CLASS): %.3f us/call over %d calls\n", usSince(start) / rounds, rounds);
    }
    p11->C_Logout(session);
    p11->C_CloseSession(session);
    p11->C_Finalize(nullptr);
    return 0;
}
