// One-process smoke run of the built Quenvar11.dll: loads it the way the program
// does, walks the calls the program makes, and checks that a store made by the
// native softtoken-ctl is read here (the formats and PIN hashes agree).
// Prints one line per check and "smoke: N passed, M failed".
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "pkcs11.h"

static int passed = 0, failed = 0;

static void check(bool ok, const char *name, unsigned long rv = 0) {
    if (ok) {
        ++passed;
        std::printf("ok - %s\n", name);
    } else {
        ++failed;
        std::printf("not ok - %s (rv 0x%lX)\n", name, rv);
    }
}

int wmain(int argc, wchar_t **argv) {
    const wchar_t *path = argc > 1 ? argv[1] : L"Quenvar11.dll";
    HMODULE module = LoadLibraryW(path);
    check(module != NULL, "module loads");
    if (!module) {
        std::printf("smoke: %d passed, %d failed\n", passed, failed);
        return 1;
    }
    CK_C_GetFunctionList getList = (CK_C_GetFunctionList)(void *)GetProcAddress(module, "C_GetFunctionList");
    check(getList != NULL, "C_GetFunctionList exported");
    CK_FUNCTION_LIST *f = NULL;
    CK_RV rv = getList ? getList(&f) : CKR_GENERAL_ERROR;
    check(rv == CKR_OK && f != NULL, "function list", rv);
    if (!f) {
        std::printf("smoke: %d passed, %d failed\n", passed, failed);
        return 1;
    }
    check(f->version.major == 2, "list version 2.x");
    rv = f->C_Initialize(NULL);
    check(rv == CKR_OK, "C_Initialize", rv);
    // Called through the 68th entry: only a slot-event wait answers this way.
    CK_SLOT_ID eventSlot = 0;
    rv = f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &eventSlot, NULL);
    check(rv == CKR_NO_EVENT, "68th entry: nothing pending without blocking", rv);
    CK_ULONG count = 0;
    rv = f->C_GetSlotList(CK_FALSE, NULL, &count);
    check(rv == CKR_OK && count == 2, "two slots counted", rv);
    CK_SLOT_ID slots[64];
    count = 64;
    rv = f->C_GetSlotList(CK_TRUE, slots, &count);
    check(rv == CKR_OK && count == 1 && slots[0] == 0, "token present in slot 0 only", rv);

    CK_TOKEN_INFO info;
    std::memset(&info, 0, sizeof info);
    rv = f->C_GetTokenInfo(0, &info);
    check(rv == CKR_OK && std::memcmp(info.label, "Quenvar Model-R1                ", 32) == 0,
          "factory label, blank padded", rv);
    check((info.flags & CKF_TOKEN_INITIALIZED) && !(info.flags & CKF_USER_PIN_INITIALIZED), "factory flags");

    CK_ULONG complexity = 0, fails = 0, minLen = 0, maxLen = 0;
    rv = f->C_GetPinPolicy(0, CKU_USER, &complexity, &fails, &minLen, &maxLen);
    check(rv == CKR_OK && complexity == 1 && fails == 10 && minLen == 4 && maxLen == 16, "70th entry: the factory PIN policy", rv);

    CK_SESSION_HANDLE session = 0;
    rv = f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, NULL, NULL, &session);
    check(rv == CKR_OK, "read/write session", rv);
    rv = f->C_Login(session, CKU_SO, (CK_UTF8CHAR_PTR) "saffron", 7);
    check(rv == CKR_OK, "SO login with the PIN set by the native tool", rv);
    rv = f->C_SetPinPolicy(0, session, 2, 5, 6, 12);
    check(rv == CKR_OK, "SO stores a policy", rv);
    rv = f->C_InitPIN(session, (CK_UTF8CHAR_PTR) "abc123", 6);
    check(rv == CKR_OK, "SO sets the user PIN", rv);
    CK_SESSION_INFO si;
    rv = f->C_GetSessionInfo(session, &si);
    check(rv == CKR_OK && si.state == CKS_RW_SO_FUNCTIONS, "session state 4 for the SO", rv);
    f->C_Logout(session);
    rv = f->C_Login(session, CKU_USER, (CK_UTF8CHAR_PTR) "abc123", 6);
    check(rv == CKR_OK, "user login", rv);

    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    char label[] = "smoke object";
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &yes, 1}, {CKA_LABEL, label, 12}};
    CK_OBJECT_HANDLE object = 0;
    rv = f->C_CreateObject(session, tmpl, 3, &object);
    check(rv == CKR_OK && object != 0, "token data object created", rv);
    CK_ATTRIBUTE find[] = {{CKA_TOKEN, &yes, 1}};
    rv = f->C_FindObjectsInit(session, find, 1);
    CK_OBJECT_HANDLE found = 0;
    CK_ULONG n = 0;
    if (rv == CKR_OK) rv = f->C_FindObjects(session, &found, 1, &n);
    f->C_FindObjectsFinal(session);
    check(rv == CKR_OK && n == 1 && found == object, "found one handle per call", rv);
    char readBack[100] = {0};
    CK_ATTRIBUTE read[] = {{CKA_LABEL, readBack, sizeof readBack}, {CKA_ID, NULL, 0}};
    rv = f->C_GetAttributeValue(session, object, read, 2);
    check(rv == CKR_ATTRIBUTE_TYPE_INVALID && read[0].ulValueLen == 12 && std::memcmp(readBack, label, 12) == 0 &&
              read[1].ulValueLen == CK_UNAVAILABLE_INFORMATION,
          "label read back, missing ID reported as -1", rv);
    rv = f->C_DestroyObject(session, object);
    check(rv == CKR_OK, "object destroyed", rv);
    rv = f->C_Finalize(NULL);
    check(rv == CKR_OK, "C_Finalize", rv);
    std::printf("smoke: %d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
