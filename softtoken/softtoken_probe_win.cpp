// softtoken-probe.exe: a small check that Quenvar11.dll loads and answers
// under Windows or Wine, and that CNG's PBKDF2 agrees with the native build.
//   softtoken-probe kat            PBKDF2-HMAC-SHA256("passwd", "salt", 1, 64) in hex
//   softtoken-probe slots [SO_PIN] loads the DLL, lists slots and tokens, tries the SO PIN
//   softtoken-probe wait N         waits for N slot events and prints each slot
//   softtoken-probe create N       creates N token objects in slot 0
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pkcs11.h"
#include "st_platform.h"

// Token info fields are fixed-width and blank-padded, with no NUL. The function copies exactly n
// bytes and strips trailing spaces.
static std::string trim(const unsigned char *p, size_t n) {
    std::string s((const char *)p, n);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

int main(int argc, char **argv) {
    // Does not load the DLL; it calls the probe's own linked stPbkdf2Sha256. One iteration with a
    // 64-byte output is printed as 128 hex digits, for comparison with the same computation in the
    // native build.
    if (argc >= 2 && strcmp(argv[1], "kat") == 0) {
        uint8_t out[64];
        if (stPbkdf2Sha256((const uint8_t *)"passwd", 6, (const uint8_t *)"salt", 4, 1, out, 64) != ST_OK) return 1;
        for (uint8_t b : out) printf("%02x", b);
        printf("\n");
        return 0;
    }
    HMODULE lib = LoadLibraryW(L"Quenvar11.dll");
    if (!lib) {
        printf("LoadLibrary failed: %lu\n", GetLastError());
        return 1;
    }
    CK_C_GetFunctionList get = (CK_C_GetFunctionList)GetProcAddress(lib, "C_GetFunctionList");
    CK_FUNCTION_LIST *f = nullptr;
    // Exit codes: 1 for a failed DLL load or kat, 2 for no function list, 3 for C_Initialize, 4
    // for opening the session, 5 for object creation.
    if (!get || get(&f) != CKR_OK) return 2;
    // Prints the sizes of CK_ULONG and CK_TOKEN_INFO and the list version, so the structure layout
    // can be compared with the native build's.
    printf("sizeof(CK_ULONG)=%u sizeof(CK_TOKEN_INFO)=%u list version %u.%u\n", (unsigned)sizeof(CK_ULONG),
           (unsigned)sizeof(CK_TOKEN_INFO), f->version.major, f->version.minor);
    CK_RV rv = f->C_Initialize(nullptr);
    printf("C_Initialize: 0x%lx\n", (unsigned long)rv);
    if (rv != CKR_OK) return 3;
    if (argc >= 3 && strcmp(argv[1], "wait") == 0) {
        // Flags 0 makes each call block until an event arrives. The slot is preset to 99 to show
        // when it was not written. A non-numeric count makes atoi return 0, so no waits happen.
        for (int i = 0; i < atoi(argv[2]); ++i) {
            CK_SLOT_ID slot = 99;
            rv = f->C_WaitForSlotEvent(0, &slot, nullptr);
            printf("event: 0x%lx slot %lu\n", (unsigned long)rv, (unsigned long)slot);
            fflush(stdout);
        }
        return 0;
    }
    if (argc >= 3 && strcmp(argv[1], "create") == 0) {
        CK_SESSION_HANDLE s;
        // Always uses slot 0 with a read-write session.
        if (f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK) return 4;
        for (int i = 0; i < atoi(argv[2]); ++i) {
            CK_OBJECT_CLASS cls = CKO_DATA;
            CK_BBOOL yes = CK_TRUE;
            char label[32];
            snprintf(label, sizeof label, "wine-%d", i);
            // CKA_TOKEN true makes each object persistent; the labels run "wine-0", "wine-1" and
            // so on.
            CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &yes, 1}, {CKA_LABEL, label, (CK_ULONG)strlen(label)}};
            CK_OBJECT_HANDLE h;
            rv = f->C_CreateObject(s, t, 3, &h);
            if (rv != CKR_OK) {
                printf("create %d: 0x%lx\n", i, (unsigned long)rv);
                return 5;
            }
        }
        printf("created %s\n", argv[2]);
        return 0;
    }
    CK_SLOT_ID slots[64];
    CK_ULONG n = 64;
    // CK_FALSE lists every slot, whether or not a token is present, up to the 64 entries of the
    // array.
    rv = f->C_GetSlotList(CK_FALSE, slots, &n);
    printf("C_GetSlotList: 0x%lx, %lu slots\n", (unsigned long)rv, (unsigned long)n);
    for (CK_ULONG i = 0; i < n; ++i) {
        CK_TOKEN_INFO ti;
        rv = f->C_GetTokenInfo(slots[i], &ti);
        if (rv != CKR_OK) {
            printf("slot %lu: 0x%lx\n", (unsigned long)slots[i], (unsigned long)rv);
            continue;
        }
        printf("slot %lu: label '%s' model '%s' serial '%s' flags 0x%lx\n", (unsigned long)slots[i],
               trim(ti.label, 32).c_str(), trim(ti.model, 16).c_str(), trim(ti.serialNumber, 16).c_str(),
               (unsigned long)ti.flags);
        // With an extra argument, each listed slot gets a session and an SO login using that
        // argument as the PIN. The login's return code is printed.
        if (argc >= 3) {
            CK_SESSION_HANDLE s;
            f->C_OpenSession(slots[i], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s);
            rv = f->C_Login(s, CKU_SO, (CK_UTF8CHAR_PTR)argv[2], (CK_ULONG)strlen(argv[2]));
            printf("  SO login: 0x%lx\n", (unsigned long)rv);
            f->C_CloseSession(s);
        }
    }
    CK_ULONG c, m, lo, hi;
    // Queried for slot 0 and the user PIN, and the status and four values are printed as returned.
    rv = f->C_GetPinPolicy(0, CKU_USER, &c, &m, &lo, &hi);
    printf("C_GetPinPolicy(0): 0x%lx %lu %lu %lu %lu\n", (unsigned long)rv, (unsigned long)c, (unsigned long)m,
           (unsigned long)lo, (unsigned long)hi);
    f->C_Finalize(nullptr);
    return 0;
}
