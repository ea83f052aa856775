// The Windows side of the bridge: the PKCS#11 types as a Windows program sees
// them (1-byte packing, 32-bit CK_ULONG, the Microsoft calling convention),
// written from the names and values of base/pkcs11.h. The native side is that
// header itself, compiled with the Unix conventions.
#ifndef QUENVAR_BRIDGE_TYPES_H
#define QUENVAR_BRIDGE_TYPES_H

#include <stdint.h>

#if defined(_WIN32)
#error "the bridge sees the native PKCS#11 conventions: build it with _WIN32 undefined"
#endif

#include "pkcs11.h"

#if defined(__x86_64__)
#define WIN_CALL __attribute__((ms_abi))
#else
#define WIN_CALL
#endif

typedef uint32_t W_ULONG;
static const W_ULONG W_UNAVAILABLE_INFORMATION = 0xFFFFFFFFu;

#pragma pack(push, 1)
typedef struct W_INFO {
    CK_VERSION cryptokiVersion;
    CK_UTF8CHAR manufacturerID[32];
    W_ULONG flags;
    CK_UTF8CHAR libraryDescription[32];
    CK_VERSION libraryVersion;
} W_INFO;

typedef struct W_SLOT_INFO {
    CK_UTF8CHAR slotDescription[64];
    CK_UTF8CHAR manufacturerID[32];
    W_ULONG flags;
    CK_VERSION hardwareVersion;
    CK_VERSION firmwareVersion;
} W_SLOT_INFO;

typedef struct W_TOKEN_INFO {
    CK_UTF8CHAR label[32];
    CK_UTF8CHAR manufacturerID[32];
    CK_UTF8CHAR model[16];
    CK_CHAR serialNumber[16];
    W_ULONG flags;
    W_ULONG ulMaxSessionCount;
    W_ULONG ulSessionCount;
    W_ULONG ulMaxRwSessionCount;
    W_ULONG ulRwSessionCount;
    W_ULONG ulMaxPinLen;
    W_ULONG ulMinPinLen;
    W_ULONG ulTotalPublicMemory;
    W_ULONG ulFreePublicMemory;
    W_ULONG ulTotalPrivateMemory;
    W_ULONG ulFreePrivateMemory;
    CK_VERSION hardwareVersion;
    CK_VERSION firmwareVersion;
    CK_CHAR utcTime[16];
} W_TOKEN_INFO;

typedef struct W_SESSION_INFO {
    W_ULONG slotID;
    W_ULONG state;
    W_ULONG flags;
    W_ULONG ulDeviceError;
} W_SESSION_INFO;

typedef struct W_ATTRIBUTE {
    W_ULONG type;
    void *pValue;
    W_ULONG ulValueLen;
} W_ATTRIBUTE;

typedef struct W_MECHANISM {
    W_ULONG mechanism;
    void *pParameter;
    W_ULONG ulParameterLen;
} W_MECHANISM;

typedef struct W_MECHANISM_INFO {
    W_ULONG ulMinKeySize;
    W_ULONG ulMaxKeySize;
    W_ULONG flags;
} W_MECHANISM_INFO;

typedef struct W_RSA_PKCS_PSS_PARAMS {
    W_ULONG hashAlg;
    W_ULONG mgf;
    W_ULONG sLen;
} W_RSA_PKCS_PSS_PARAMS;

typedef struct W_RSA_PKCS_OAEP_PARAMS {
    W_ULONG hashAlg;
    W_ULONG mgf;
    W_ULONG source;
    void *pSourceData;
    W_ULONG ulSourceDataLen;
} W_RSA_PKCS_OAEP_PARAMS;

typedef struct W_ECDH1_DERIVE_PARAMS {
    W_ULONG kdf;
    W_ULONG ulSharedDataLen;
    CK_BYTE *pSharedData;
    W_ULONG ulPublicDataLen;
    CK_BYTE *pPublicData;
} W_ECDH1_DERIVE_PARAMS;

typedef W_ULONG(WIN_CALL *W_CREATEMUTEX)(void **ppMutex);
typedef W_ULONG(WIN_CALL *W_MUTEXOP)(void *pMutex);
typedef W_ULONG(WIN_CALL *W_NOTIFY)(W_ULONG hSession, W_ULONG event, void *pApplication);

typedef struct W_C_INITIALIZE_ARGS {
    W_CREATEMUTEX CreateMutex;
    W_MUTEXOP DestroyMutex;
    W_MUTEXOP LockMutex;
    W_MUTEXOP UnlockMutex;
    W_ULONG flags;
    void *pReserved;
} W_C_INITIALIZE_ARGS;

// The 68 standard entries, then the two null entries where a vendor's list
// would go on (a Windows caller looks past the 68th entry for them).
enum { W_STANDARD_FUNCTIONS = 68, W_VENDOR_SLOTS = 2 };
typedef struct W_FUNCTION_LIST {
    CK_VERSION version;
    void *entries[W_STANDARD_FUNCTIONS + W_VENDOR_SLOTS];
} W_FUNCTION_LIST;
#pragma pack(pop)

static_assert(sizeof(W_ATTRIBUTE) == 16, "Windows CK_ATTRIBUTE is 16 bytes on x64");
static_assert(sizeof(W_TOKEN_INFO) == 160, "Windows CK_TOKEN_INFO");
static_assert(sizeof(W_INFO) == 72, "Windows CK_INFO");
static_assert(sizeof(W_SLOT_INFO) == 104, "Windows CK_SLOT_INFO");
static_assert(sizeof(W_C_INITIALIZE_ARGS) == 44, "Windows CK_C_INITIALIZE_ARGS on x64");

#endif
