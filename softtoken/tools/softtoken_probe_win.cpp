// softtoken-probe.exe: a small check that Quenvar11.dll loads and answers
// under Windows or Wine, and that CNG's PBKDF2 agrees with the native build.
//   softtoken-probe kat            PBKDF2-HMAC-SHA256("passwd", "salt", 1, 64) in hex
//   softtoken-probe slots [SO_PIN] loads the DLL, lists slots and tokens, tries the SO PIN
//   softtoken-probe wait N         waits for N slot events and prints each slot
//   softtoken-probe create N       creates N token objects in slot 0
//   softtoken-probe caps           what this system's CNG performs, as the DLL found it
//   softtoken-probe sign PIN ID MECH IN OUT     signs file IN with the private key of CKA_ID (hex) in slot 0
//   softtoken-probe verify ID MECH IN SIG       verifies with the public key of CKA_ID; exit 0 when it verifies
//   softtoken-probe decrypt PIN ID MECH IN OUT  decrypts file IN with the private key of CKA_ID
// MECH: SHA256-RSA-PKCS, SHA256-RSA-PKCS-PSS (salt 32), ECDSA-SHA256 (r || s), RSA-PKCS.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pkcs11.h"
#include "platform/st_crypto.h"
#include "platform/st_platform.h"

// Reads the whole file in 4096-byte chunks into out, replacing what it held. An empty file gives
// an empty string and true; only a failed open returns false.
static bool readAll(const char *path, std::string *out) {
    FILE *f = fopen(path, "rb");
    if (!f) return false;
    char buf[4096];
    size_t n;
    out->clear();
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
    fclose(f);
    return true;
}

// Returns true only when every byte was written and fclose succeeded, so an error reported only at
// close still counts as failure.
static bool writeAll(const char *path, const std::string &data) {
    FILE *f = fopen(path, "wb");
    if (!f) return false;
    bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    return fclose(f) == 0 && ok;
}

// Turns each pair of hex digits into one byte, e.g. "0a1B" gives 0x0a, 0x1b. An odd trailing digit
// is dropped.
static std::string fromHex(const char *hex) {
    std::string out;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) out.push_back((char)strtoul(std::string(hex + i, 2).c_str(), nullptr, 16));
    return out;
}

// sign, verify or decrypt with a key of the first slot, found by CKA_ID.
static int keyCommand(CK_FUNCTION_LIST *f, int argc, char **argv) {
    std::string cmd = argv[1];
    bool usePin = cmd != "verify";
    // Argument layout: sign and decrypt take the PIN at argv[2] and the ID at argv[3], while
    // verify has no PIN and takes the ID at argv[2]. So "sign PIN ID MECH IN OUT" needs argc of at
    // least 7 (at 3 plus 4), and verify needs 6.
    int at = usePin ? 3 : 2;
    // Exit codes 10 to 17 each mark the step that stopped the command, so a script can tell a
    // usage error from a missing key or a failed operation.
    if (argc < at + 4) return 10;
    const char *pin = usePin ? argv[2] : nullptr;
    std::string id = fromHex(argv[at]), mechName = argv[at + 1], in, second;
    // Verify reads a second file, the signature, from argv[at + 3]; sign and decrypt use that
    // argument as the output path instead.
    if (!readAll(argv[at + 2], &in) || (cmd == "verify" && !readAll(argv[at + 3], &second))) {
        printf("cannot read the input\n");
        return 11;
    }
    // PSS parameters are a SHA-256 hash, MGF1 with SHA-256 and a 32-byte salt. Only the PSS
    // mechanism points at them.
    CK_RSA_PKCS_PSS_PARAMS pss = {CKM_SHA256, CKG_MGF1_SHA256, 32};
    CK_MECHANISM m = {0, nullptr, 0};
    if (mechName == "SHA256-RSA-PKCS") m.mechanism = CKM_SHA256_RSA_PKCS;
    else if (mechName == "SHA256-RSA-PKCS-PSS") m = {CKM_SHA256_RSA_PKCS_PSS, &pss, sizeof pss};
    else if (mechName == "ECDSA-SHA256") m.mechanism = CKM_ECDSA_SHA256;
    else if (mechName == "RSA-PKCS") m.mechanism = CKM_RSA_PKCS;
    else return 12;
    CK_SLOT_ID slots[8];
    CK_ULONG n = 8;
    CK_SESSION_HANDLE s;
    // CK_TRUE lists only slots holding a token, at most 8, and the first of them is used. That is
    // not slot 0 when earlier slots are empty.
    if (f->C_GetSlotList(CK_TRUE, slots, &n) != CKR_OK || n == 0 ||
        f->C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK)
        return 13;
    // Verify skips the login and looks for a public key in the unauthenticated session.
    CK_RV rv = pin ? f->C_Login(s, CKU_USER, (CK_UTF8CHAR_PTR)pin, (CK_ULONG)strlen(pin)) : CKR_OK;
    if (rv != CKR_OK) {
        printf("C_Login: 0x%lx\n", (unsigned long)rv);
        return 14;
    }
    CK_OBJECT_CLASS cls = usePin ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, &id[0], (CK_ULONG)id.size()}};
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG found = 0;
    // The template matches class and CKA_ID; asking for at most one object, exactly one must come
    // back.
    if (f->C_FindObjectsInit(s, t, 2) != CKR_OK || f->C_FindObjects(s, &key, 1, &found) != CKR_OK || found != 1) {
        printf("no such key\n");
        return 15;
    }
    f->C_FindObjectsFinal(s);
    // Sign and decrypt write into a 1024-byte buffer. len goes in as its size and comes back as
    // the result's length, which resize then keeps.
    std::string out(1024, '\0');
    CK_ULONG len = (CK_ULONG)out.size();
    if (cmd == "sign") {
        rv = f->C_SignInit(s, &m, key);
        if (rv == CKR_OK) rv = f->C_Sign(s, (CK_BYTE_PTR)&in[0], (CK_ULONG)in.size(), (CK_BYTE_PTR)&out[0], &len);
    } else if (cmd == "decrypt") {
        rv = f->C_DecryptInit(s, &m, key);
        if (rv == CKR_OK) rv = f->C_Decrypt(s, (CK_BYTE_PTR)&in[0], (CK_ULONG)in.size(), (CK_BYTE_PTR)&out[0], &len);
    } else {
        rv = f->C_VerifyInit(s, &m, key);
        if (rv == CKR_OK)
            rv = f->C_Verify(s, (CK_BYTE_PTR)&in[0], (CK_ULONG)in.size(), (CK_BYTE_PTR)&second[0], (CK_ULONG)second.size());
        // Verify prints its code and exits 0 only on CKR_OK, so a signature that does not verify
        // exits 16.
        printf("%s: 0x%lx\n", cmd.c_str(), (unsigned long)rv);
        return rv == CKR_OK ? 0 : 16;
    }
    printf("%s: 0x%lx\n", cmd.c_str(), (unsigned long)rv);
    if (rv != CKR_OK) return 16;
    out.resize(len);
    return writeAll(argv[at + 3], out) ? 0 : 17;
}

static std::string trim(const unsigned char *p, size_t n) {
    std::string s((const char *)p, n);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

int main(int argc, char **argv) {
    // kat and caps call the linked crypto code directly and never load the DLL.
    if (argc >= 2 && strcmp(argv[1], "kat") == 0) {
        uint8_t out[64];
        // One PBKDF2 round over password "passwd" and salt "salt" with 64 output bytes, printed as
        // 128 hex digits.
        if (stPbkdf2Sha256((const uint8_t *)"passwd", 6, (const uint8_t *)"salt", 4, 1, out, 64) != ST_OK) return 1;
        for (uint8_t b : out) printf("%02x", b);
        printf("\n");
        return 0;
    }
    if (argc >= 2 && strcmp(argv[1], "caps") == 0) {
        // The name tables are indexed by enum value, so their entries must follow the ST_SCHEME_*
        // and hash enum order starting from zero.
        static const char *const schemes[] = {"pkcs1-raw", "pkcs1", "pss", "pkcs1-encrypt", "oaep"};
        static const char *const hashes[] = {"sha1", "sha256", "sha384", "sha512"};
        for (int sc = ST_SCHEME_PKCS1_RAW; sc <= ST_SCHEME_OAEP; ++sc)
            for (int h = ST_SHA1; h <= ST_SHA512; ++h)
                printf("%s %s: %s\n", schemes[sc], hashes[h], stCryptoSupports((StScheme)sc, (StHash)h) ? "yes" : "no");
        for (int bits : {256, 384, 521}) printf("ecdsa P-%d: %s\n", bits, stCryptoSupportsCurve(bits) ? "yes" : "no");
        for (int bits : {256, 384, 521}) printf("ecdh P-%d: %s\n", bits, stCryptoSupportsEcdh(bits) ? "yes" : "no");
        return 0;
    }
    HMODULE lib = LoadLibraryW(L"Quenvar11.dll");
    if (!lib) {
        printf("LoadLibrary failed: %lu\n", GetLastError());
        return 1;
    }
    CK_C_GetFunctionList get = (CK_C_GetFunctionList)GetProcAddress(lib, "C_GetFunctionList");
    CK_FUNCTION_LIST *f = nullptr;
    if (!get || get(&f) != CKR_OK) return 2;
    // Prints the type sizes the probe was built with and the function list version, to compare
    // against the DLL.
    printf("sizeof(CK_ULONG)=%u sizeof(CK_TOKEN_INFO)=%u list version %u.%u\n", (unsigned)sizeof(CK_ULONG),
           (unsigned)sizeof(CK_TOKEN_INFO), f->version.major, f->version.minor);
    CK_RV rv = f->C_Initialize(nullptr);
    printf("C_Initialize: 0x%lx\n", (unsigned long)rv);
    if (rv != CKR_OK) return 3;
    if (argc >= 3 && strcmp(argv[1], "wait") == 0) {
        for (int i = 0; i < atoi(argv[2]); ++i) {
            // 99 is preset so a call that leaves slot untouched shows in the output.
            CK_SLOT_ID slot = 99;
            // Flags 0 make each call block until a slot event arrives.
            rv = f->C_WaitForSlotEvent(0, &slot, nullptr);
            printf("event: 0x%lx slot %lu\n", (unsigned long)rv, (unsigned long)slot);
            // Flushing after each event lets a reader on a pipe see events as they happen.
            fflush(stdout);
        }
        return 0;
    }
    if (argc >= 2 && (strcmp(argv[1], "sign") == 0 || strcmp(argv[1], "verify") == 0 || strcmp(argv[1], "decrypt") == 0)) {
        int rc = keyCommand(f, argc, argv);
        f->C_Finalize(nullptr);
        return rc;
    }
    if (argc >= 3 && strcmp(argv[1], "create") == 0) {
        CK_SESSION_HANDLE s;
        // Opens a read-write session on slot 0 directly, without listing slots. Labels run wine-0
        // to wine-(N-1), and CKA_TOKEN true makes each object a token object.
        if (f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK) return 4;
        for (int i = 0; i < atoi(argv[2]); ++i) {
            CK_OBJECT_CLASS cls = CKO_DATA;
            CK_BBOOL yes = CK_TRUE;
            char label[32];
            snprintf(label, sizeof label, "wine-%d", i);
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
    // CK_FALSE lists every slot, with or without a token, up to 64.
    rv = f->C_GetSlotList(CK_FALSE, slots, &n);
    printf("C_GetSlotList: 0x%lx, %lu slots\n", (unsigned long)rv, (unsigned long)n);
    for (CK_ULONG i = 0; i < n; ++i) {
        CK_TOKEN_INFO ti;
        rv = f->C_GetTokenInfo(slots[i], &ti);
        if (rv != CKR_OK) {
            printf("slot %lu: 0x%lx\n", (unsigned long)slots[i], (unsigned long)rv);
            continue;
        }
        // Token text fields are fixed-width and blank-padded without a NUL, so trim copies the
        // full width and cuts trailing blanks.
        printf("slot %lu: label '%s' model '%s' serial '%s' flags 0x%lx\n", (unsigned long)slots[i],
               trim(ti.label, 32).c_str(), trim(ti.model, 16).c_str(), trim(ti.serialNumber, 16).c_str(),
               (unsigned long)ti.flags);
        // With an SO PIN argument, each slot gets a read-write session and an SO login attempt.
        // The session is closed right after, so every slot starts with its own.
        if (argc >= 3) {
            CK_SESSION_HANDLE s;
            f->C_OpenSession(slots[i], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s);
            rv = f->C_Login(s, CKU_SO, (CK_UTF8CHAR_PTR)argv[2], (CK_ULONG)strlen(argv[2]));
            printf("  SO login: 0x%lx\n", (unsigned long)rv);
            f->C_CloseSession(s);
        }
    }
    CK_ULONG c, m, lo, hi;
    // Prints the call's return code and the four values it fills for slot 0's user PIN.
    rv = f->C_GetPinPolicy(0, CKU_USER, &c, &m, &lo, &hi);
    printf("C_GetPinPolicy(0): 0x%lx %lu %lu %lu %lu\n", (unsigned long)rv, (unsigned long)c, (unsigned long)m,
           (unsigned long)lo, (unsigned long)hi);
    f->C_Finalize(nullptr);
    return 0;
}
