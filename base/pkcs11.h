// PKCS#11 (version 2) definitions for the token manager and the software token.
//
// Written from the standard's published names and values. On Windows the Win32
// conventions hold: 1-byte structure packing, 32-bit CK_ULONG, cdecl entry
// points. Elsewhere the usual Unix conventions hold (natural packing,
// unsigned long), so that the software token builds as a .so that standard
// clients load.
//
// The vendor's function list goes on after C_WaitForSlotEvent with the two PIN
// policy functions, C_SetPinPolicy and C_GetPinPolicy.
#ifndef QUENVAR_PKCS11_H
#define QUENVAR_PKCS11_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
// On Windows the entry points use cdecl. From the pack directive on, every structure in this
// header has 1-byte packing and no padding. For example, CK_INFO is 2 + 32 + 4 + 32 + 2 = 72 bytes
// with the 4-byte CK_ULONG. With natural packing and an 8-byte unsigned long, as on common 64-bit
// Unix systems, the same structure is 88 bytes: flags is aligned to offset 40 and the end is
// padded to a multiple of 8. Module and caller must use the same layout.
#define CK_CALL_SPEC __cdecl
#pragma pack(push, 1)
#else
#define CK_CALL_SPEC
#endif

#if defined(_WIN32)
// On Windows, the attribute that exports a function from the module's DLL.
#define CK_EXPORT_SPEC __declspec(dllexport)
#else
// Elsewhere, default visibility keeps a marked function visible from the .so even when the build
// hides symbols by default, so clients that load the .so can find it by name.
#define CK_EXPORT_SPEC __attribute__((visibility("default")))
#endif

#ifndef NULL_PTR
// Defined only when no earlier header has done so, so a prior definition is kept.
#define NULL_PTR 0
#endif

typedef unsigned char CK_BYTE;
typedef CK_BYTE CK_CHAR;
typedef CK_BYTE CK_UTF8CHAR;
typedef CK_BYTE CK_BBOOL;
// unsigned long is 4 bytes on Windows, both 32-bit and 64-bit, and 8 bytes on common 64-bit Unix
// systems. Every handle, flag word, count and return code below takes that width, so a module and
// its caller must be built with the same one.
typedef unsigned long CK_ULONG;
typedef long CK_LONG;
typedef CK_ULONG CK_FLAGS;

typedef CK_BYTE *CK_BYTE_PTR;
typedef CK_CHAR *CK_CHAR_PTR;
typedef CK_UTF8CHAR *CK_UTF8CHAR_PTR;
typedef CK_ULONG *CK_ULONG_PTR;
typedef void *CK_VOID_PTR;
typedef CK_VOID_PTR *CK_VOID_PTR_PTR;

#define CK_FALSE 0
#define CK_TRUE 1
// All bits set in the CK_ULONG width: 0xFFFFFFFF on Windows, sixteen F digits where unsigned long
// is 8 bytes. A token can put it in a CK_TOKEN_INFO count or size it does not know, so a reader
// tests for it before using the number.
#define CK_UNAVAILABLE_INFORMATION (~0UL)
// Zero in a token's maximum session counts means no limit, so a maximum of 0 is not read as none
// allowed.
#define CK_EFFECTIVELY_INFINITE 0UL
// Zero is never a valid session or object handle, so a handle variable set to 0 reads as unset.
#define CK_INVALID_HANDLE 0UL

// Two bytes, major then minor; version 2.40 is stored as major 2 and minor 40.
typedef struct CK_VERSION {
    CK_BYTE major;
    CK_BYTE minor;
} CK_VERSION;
typedef CK_VERSION *CK_VERSION_PTR;

// The text fields are fixed-width byte arrays, not zero-terminated strings. A reader takes at most
// the array's length, 32 here, rather than scanning for a zero byte.
typedef struct CK_INFO {
    CK_VERSION cryptokiVersion;
    CK_UTF8CHAR manufacturerID[32];
    CK_FLAGS flags;
    CK_UTF8CHAR libraryDescription[32];
    CK_VERSION libraryVersion;
} CK_INFO;
typedef CK_INFO *CK_INFO_PTR;

typedef CK_ULONG CK_NOTIFICATION;
#define CKN_SURRENDER 0UL

// The program uses a slot id directly as an index: AppState.sessions[slot] holds that slot's
// session. selectedAuthSlot passes only rows from 0 to MAX_SLOTS - 1 and gives -1 for any other.
typedef CK_ULONG CK_SLOT_ID;
typedef CK_SLOT_ID *CK_SLOT_ID_PTR;

// Filled by C_GetSlotInfo. slotDescription (64 bytes) and manufacturerID (32 bytes) are
// fixed-width, with no terminator.
typedef struct CK_SLOT_INFO {
    CK_UTF8CHAR slotDescription[64];
    CK_UTF8CHAR manufacturerID[32];
    CK_FLAGS flags;
    CK_VERSION hardwareVersion;
    CK_VERSION firmwareVersion;
} CK_SLOT_INFO;
typedef CK_SLOT_INFO *CK_SLOT_INFO_PTR;

// Bits of CK_SLOT_INFO.flags. The same values recur in other flag words with other meanings: 0x1
// is also CKF_RNG, CKF_HW and CKF_DONT_BLOCK. A bit therefore means something only in the field it
// was read from.
#define CKF_TOKEN_PRESENT 0x00000001UL
#define CKF_REMOVABLE_DEVICE 0x00000002UL
#define CKF_HW_SLOT 0x00000004UL

// Filled by C_GetTokenInfo from a slot id, with no session needed. setDefaultUserPin and the login
// dialog test only its flags; showNewToken passes the whole record to showTokenInfo.
typedef struct CK_TOKEN_INFO {
    CK_UTF8CHAR label[32];
    CK_UTF8CHAR manufacturerID[32];
    CK_UTF8CHAR model[16];
    CK_CHAR serialNumber[16];
    CK_FLAGS flags;
    CK_ULONG ulMaxSessionCount;
    CK_ULONG ulSessionCount;
    CK_ULONG ulMaxRwSessionCount;
    CK_ULONG ulRwSessionCount;
    // A token can report these PIN length limits, like the counts and memory sizes around them, as
    // CK_UNAVAILABLE_INFORMATION.
    CK_ULONG ulMaxPinLen;
    CK_ULONG ulMinPinLen;
    CK_ULONG ulTotalPublicMemory;
    CK_ULONG ulFreePublicMemory;
    CK_ULONG ulTotalPrivateMemory;
    CK_ULONG ulFreePrivateMemory;
    CK_VERSION hardwareVersion;
    CK_VERSION firmwareVersion;
    // Sixteen characters with no terminator; they carry a time only when the token sets
    // CKF_CLOCK_ON_TOKEN.
    CK_CHAR utcTime[16];
} CK_TOKEN_INFO;
typedef CK_TOKEN_INFO *CK_TOKEN_INFO_PTR;

// Bits of CK_TOKEN_INFO.flags. Several can be set at once, and each is tested on its own with a
// bitwise and.
#define CKF_RNG 0x00000001UL
#define CKF_WRITE_PROTECTED 0x00000002UL
#define CKF_LOGIN_REQUIRED 0x00000004UL
// setDefaultUserPin stops with a message when this bit is set, before any login is tried.
#define CKF_USER_PIN_INITIALIZED 0x00000008UL
#define CKF_RESTORE_KEY_NOT_NEEDED 0x00000020UL
#define CKF_CLOCK_ON_TOKEN 0x00000040UL
#define CKF_PROTECTED_AUTHENTICATION_PATH 0x00000100UL
#define CKF_DUAL_CRYPTO_OPERATIONS 0x00000200UL
#define CKF_TOKEN_INITIALIZED 0x00000400UL
#define CKF_SECONDARY_AUTHENTICATION 0x00000800UL
#define CKF_USER_PIN_COUNT_LOW 0x00010000UL
// When this bit is set, the login dialog asks before a try. After the question it checks that the
// dialog's slot is still current, so the last try is spent only on the token the user agreed to.
#define CKF_USER_PIN_FINAL_TRY 0x00020000UL
#define CKF_USER_PIN_LOCKED 0x00040000UL
#define CKF_USER_PIN_TO_BE_CHANGED 0x00080000UL
// setDefaultUserPin passes the whole flag word to soPinHasFailures before a login with the factory
// SO PIN, and stops when it reports failures.
#define CKF_SO_PIN_COUNT_LOW 0x00100000UL
#define CKF_SO_PIN_FINAL_TRY 0x00200000UL
#define CKF_SO_PIN_LOCKED 0x00400000UL
#define CKF_SO_PIN_TO_BE_CHANGED 0x00800000UL

// AppState.sessions keeps one handle per slot id. reopenSession's C_OpenSession writes a new
// handle over the old one after C_CloseAllSessions.
typedef CK_ULONG CK_SESSION_HANDLE;
typedef CK_SESSION_HANDLE *CK_SESSION_HANDLE_PTR;

typedef CK_ULONG CK_USER_TYPE;
// CKU_SO is 0, so a zeroed user type means the SO. The C_Login calls in the dialogs and in
// setDefaultUserPin name CKU_SO or CKU_USER explicitly.
#define CKU_SO 0UL
#define CKU_USER 1UL
// The user type for a login that authorises one use of a key marked with CKA_ALWAYS_AUTHENTICATE.
#define CKU_CONTEXT_SPECIFIC 2UL

typedef CK_ULONG CK_STATE;
// CKS_RO_PUBLIC_SESSION is 0. readSessionState stores 0 when C_GetSessionInfo fails, so a failed
// read looks like a read-only session with nobody logged in.
#define CKS_RO_PUBLIC_SESSION 0UL
#define CKS_RO_USER_FUNCTIONS 1UL
#define CKS_RW_PUBLIC_SESSION 2UL
// soLoginStep and policySoLoginStep log out a session in this state before the SO login.
#define CKS_RW_USER_FUNCTIONS 3UL
// The SO state exists only for read-write sessions. soLogoutOnClose logs out a dialog's slot found
// in it, and the change PIN dialog picks its SO wording from it.
#define CKS_RW_SO_FUNCTIONS 4UL

// readSessionState zeroes this record before the call and takes only state from it. A failed call
// therefore leaves no stale value.
typedef struct CK_SESSION_INFO {
    CK_SLOT_ID slotID;
    CK_STATE state;
    CK_FLAGS flags;
    CK_ULONG ulDeviceError;
} CK_SESSION_INFO;
typedef CK_SESSION_INFO *CK_SESSION_INFO_PTR;

// Session flags for C_OpenSession. reopenSession passes both, 0x2 | 0x4 = 0x6, for a read-write
// session; C_OpenSession requires CKF_SERIAL_SESSION.
#define CKF_RW_SESSION 0x00000002UL
#define CKF_SERIAL_SESSION 0x00000004UL

// An object handle is valid only within the module instance that returned it. Like a session
// handle, it is never CK_INVALID_HANDLE.
typedef CK_ULONG CK_OBJECT_HANDLE;
typedef CK_OBJECT_HANDLE *CK_OBJECT_HANDLE_PTR;

// Values of the CKA_CLASS attribute. ckObjectClassName gives the name of a known one and null for
// any other.
typedef CK_ULONG CK_OBJECT_CLASS;
typedef CK_OBJECT_CLASS *CK_OBJECT_CLASS_PTR;
#define CKO_DATA 0x00000000UL
#define CKO_CERTIFICATE 0x00000001UL
#define CKO_PUBLIC_KEY 0x00000002UL
#define CKO_PRIVATE_KEY 0x00000003UL
#define CKO_SECRET_KEY 0x00000004UL
#define CKO_HW_FEATURE 0x00000005UL
#define CKO_DOMAIN_PARAMETERS 0x00000006UL
#define CKO_MECHANISM 0x00000007UL
// The high bit marks vendor values. ckObjectClassName, like the other ck_names lookups, returns
// null for them, and each caller chooses its own fallback.
#define CKO_VENDOR_DEFINED 0x80000000UL

// Values of the CKA_KEY_TYPE attribute, named by ckKeyTypeName.
typedef CK_ULONG CK_KEY_TYPE;
#define CKK_RSA 0x00000000UL
#define CKK_DSA 0x00000001UL
#define CKK_DH 0x00000002UL
#define CKK_EC 0x00000003UL
// CKK_ECDSA is another name for CKK_EC with the same value, so a switch over key types cannot have
// both as cases.
#define CKK_ECDSA CKK_EC
#define CKK_X9_42_DH 0x00000004UL
#define CKK_KEA 0x00000005UL
#define CKK_GENERIC_SECRET 0x00000010UL
#define CKK_RC2 0x00000011UL
#define CKK_RC4 0x00000012UL
#define CKK_DES 0x00000013UL
#define CKK_DES2 0x00000014UL
#define CKK_DES3 0x00000015UL
#define CKK_CAST 0x00000016UL
#define CKK_CAST3 0x00000017UL
#define CKK_CAST128 0x00000018UL
#define CKK_RC5 0x00000019UL
#define CKK_IDEA 0x0000001AUL
#define CKK_SKIPJACK 0x0000001BUL
#define CKK_BATON 0x0000001CUL
#define CKK_JUNIPER 0x0000001DUL
#define CKK_CDMF 0x0000001EUL
#define CKK_AES 0x0000001FUL
#define CKK_BLOWFISH 0x00000020UL
#define CKK_TWOFISH 0x00000021UL
#define CKK_VENDOR_DEFINED 0x80000000UL

// Values of the CKA_CERTIFICATE_TYPE attribute of a certificate object.
typedef CK_ULONG CK_CERTIFICATE_TYPE;
#define CKC_X_509 0x00000000UL
#define CKC_X_509_ATTR_CERT 0x00000001UL
#define CKC_WTLS 0x00000002UL

// Attribute types, the type field of a CK_ATTRIBUTE, named by ckAttributeName.
typedef CK_ULONG CK_ATTRIBUTE_TYPE;
#define CKA_CLASS 0x00000000UL
#define CKA_TOKEN 0x00000001UL
#define CKA_PRIVATE 0x00000002UL
#define CKA_LABEL 0x00000003UL
#define CKA_APPLICATION 0x00000010UL
#define CKA_VALUE 0x00000011UL
#define CKA_OBJECT_ID 0x00000012UL
#define CKA_CERTIFICATE_TYPE 0x00000080UL
#define CKA_ISSUER 0x00000081UL
#define CKA_SERIAL_NUMBER 0x00000082UL
#define CKA_AC_ISSUER 0x00000083UL
#define CKA_OWNER 0x00000084UL
#define CKA_ATTR_TYPES 0x00000085UL
#define CKA_TRUSTED 0x00000086UL
#define CKA_CERTIFICATE_CATEGORY 0x00000087UL
#define CKA_CHECK_VALUE 0x00000090UL
#define CKA_KEY_TYPE 0x00000100UL
#define CKA_SUBJECT 0x00000101UL
#define CKA_ID 0x00000102UL
#define CKA_SENSITIVE 0x00000103UL
#define CKA_ENCRYPT 0x00000104UL
#define CKA_DECRYPT 0x00000105UL
#define CKA_WRAP 0x00000106UL
#define CKA_UNWRAP 0x00000107UL
#define CKA_SIGN 0x00000108UL
#define CKA_SIGN_RECOVER 0x00000109UL
#define CKA_VERIFY 0x0000010AUL
#define CKA_VERIFY_RECOVER 0x0000010BUL
#define CKA_DERIVE 0x0000010CUL
#define CKA_START_DATE 0x00000110UL
#define CKA_END_DATE 0x00000111UL
#define CKA_MODULUS 0x00000120UL
#define CKA_MODULUS_BITS 0x00000121UL
#define CKA_PUBLIC_EXPONENT 0x00000122UL
#define CKA_PRIVATE_EXPONENT 0x00000123UL
#define CKA_PRIME_1 0x00000124UL
#define CKA_PRIME_2 0x00000125UL
#define CKA_EXPONENT_1 0x00000126UL
#define CKA_EXPONENT_2 0x00000127UL
#define CKA_COEFFICIENT 0x00000128UL
#define CKA_PUBLIC_KEY_INFO 0x00000129UL
#define CKA_PRIME 0x00000130UL
#define CKA_SUBPRIME 0x00000131UL
#define CKA_BASE 0x00000132UL
#define CKA_PRIME_BITS 0x00000133UL
#define CKA_SUBPRIME_BITS 0x00000134UL
#define CKA_VALUE_BITS 0x00000160UL
#define CKA_VALUE_LEN 0x00000161UL
#define CKA_EXTRACTABLE 0x00000162UL
#define CKA_LOCAL 0x00000163UL
#define CKA_NEVER_EXTRACTABLE 0x00000164UL
#define CKA_ALWAYS_SENSITIVE 0x00000165UL
#define CKA_KEY_GEN_MECHANISM 0x00000166UL
#define CKA_MODIFIABLE 0x00000170UL
#define CKA_COPYABLE 0x00000171UL
#define CKA_DESTROYABLE 0x00000172UL
#define CKA_EC_PARAMS 0x00000180UL
// Another name for CKA_EC_PARAMS with the same value, so a switch cannot list both.
#define CKA_ECDSA_PARAMS CKA_EC_PARAMS
#define CKA_EC_POINT 0x00000181UL
#define CKA_ALWAYS_AUTHENTICATE 0x00000202UL
#define CKA_WRAP_WITH_TRUSTED 0x00000210UL
// Attribute types with the high bit set belong to vendors and have no name in the ck_names table.
#define CKA_VENDOR_DEFINED 0x80000000UL

// One template entry. To learn a value's size, C_GetAttributeValue is called with pValue null; it
// returns the length in ulValueLen, and the caller then supplies a buffer of that length. With
// 1-byte packing on 64-bit Windows the entry is 4 + 8 + 4 = 16 bytes.
typedef struct CK_ATTRIBUTE {
    CK_ATTRIBUTE_TYPE type;
    CK_VOID_PTR pValue;
    CK_ULONG ulValueLen;
} CK_ATTRIBUTE;
typedef CK_ATTRIBUTE *CK_ATTRIBUTE_PTR;

typedef CK_ULONG CK_MECHANISM_TYPE;
typedef CK_MECHANISM_TYPE *CK_MECHANISM_TYPE_PTR;

// pParameter points to a parameter structure such as CK_RSA_PKCS_PSS_PARAMS, and ulParameterLen is
// that structure's size. For a mechanism without parameters they are null and zero.
typedef struct CK_MECHANISM {
    CK_MECHANISM_TYPE mechanism;
    CK_VOID_PTR pParameter;
    CK_ULONG ulParameterLen;
} CK_MECHANISM;
typedef CK_MECHANISM *CK_MECHANISM_PTR;

// Filled by C_GetMechanismInfo. flags takes the mechanism bits below, and the key sizes bound what
// the mechanism accepts.
typedef struct CK_MECHANISM_INFO {
    CK_ULONG ulMinKeySize;
    CK_ULONG ulMaxKeySize;
    CK_FLAGS flags;
} CK_MECHANISM_INFO;
typedef CK_MECHANISM_INFO *CK_MECHANISM_INFO_PTR;

// Mechanisms, their flags and parameters (the ones the software token offers).
#define CKM_RSA_PKCS_KEY_PAIR_GEN 0x00000000UL
#define CKM_RSA_PKCS 0x00000001UL
#define CKM_SHA1_RSA_PKCS 0x00000006UL
#define CKM_RSA_PKCS_OAEP 0x00000009UL
#define CKM_RSA_PKCS_PSS 0x0000000DUL
#define CKM_SHA1_RSA_PKCS_PSS 0x0000000EUL
#define CKM_SHA256_RSA_PKCS 0x00000040UL
#define CKM_SHA384_RSA_PKCS 0x00000041UL
#define CKM_SHA512_RSA_PKCS 0x00000042UL
#define CKM_SHA256_RSA_PKCS_PSS 0x00000043UL
#define CKM_SHA384_RSA_PKCS_PSS 0x00000044UL
#define CKM_SHA512_RSA_PKCS_PSS 0x00000045UL
#define CKM_SHA_1 0x00000220UL
#define CKM_SHA256 0x00000250UL
#define CKM_SHA384 0x00000260UL
#define CKM_SHA512 0x00000270UL
#define CKM_GENERIC_SECRET_KEY_GEN 0x00000350UL
#define CKM_EC_KEY_PAIR_GEN 0x00001040UL
#define CKM_ECDSA 0x00001041UL
#define CKM_ECDSA_SHA1 0x00001042UL
#define CKM_ECDSA_SHA256 0x00001044UL
#define CKM_ECDSA_SHA384 0x00001045UL
#define CKM_ECDSA_SHA512 0x00001046UL
#define CKM_ECDH1_DERIVE 0x00001050UL
#define CKM_ECDH1_COFACTOR_DERIVE 0x00001051UL
#define CKM_AES_KEY_GEN 0x00001080UL

// Bits of CK_MECHANISM_INFO.flags. A mechanism that signs and verifies shows 0x800 | 0x2000 =
// 0x2800. CKF_HW shares 0x1 with other flag words' bits.
#define CKF_HW 0x00000001UL
#define CKF_ENCRYPT 0x00000100UL
#define CKF_DECRYPT 0x00000200UL
#define CKF_DIGEST 0x00000400UL
#define CKF_SIGN 0x00000800UL
#define CKF_VERIFY 0x00002000UL
#define CKF_GENERATE 0x00008000UL
#define CKF_GENERATE_KEY_PAIR 0x00010000UL
#define CKF_DERIVE 0x00080000UL
// Elliptic-curve capability bits in the same flags: prime-field curves, named curves and
// uncompressed points.
#define CKF_EC_F_P 0x00100000UL
#define CKF_EC_NAMEDCURVE 0x00800000UL
#define CKF_EC_UNCOMPRESS 0x01000000UL

// Two return values defined here with the mechanisms instead of in the CK_RV list below. Anyone
// looking for a code's value must look in both places.
#define CKR_KEY_FUNCTION_NOT_PERMITTED 0x00000068UL
#define CKR_CURVE_NOT_SUPPORTED 0x00000140UL

// The mask generation function for PSS and OAEP, matched to a hash: CKG_MGF1_SHA256 with
// CKM_SHA256, for example.
typedef CK_ULONG CK_RSA_PKCS_MGF_TYPE;
#define CKG_MGF1_SHA1 0x00000001UL
#define CKG_MGF1_SHA256 0x00000002UL
#define CKG_MGF1_SHA384 0x00000003UL
#define CKG_MGF1_SHA512 0x00000004UL
typedef CK_ULONG CK_RSA_PKCS_OAEP_SOURCE_TYPE;
#define CKZ_DATA_SPECIFIED 0x00000001UL

// hashAlg is a CKM_ digest, mgf a CKG_ value and sLen the salt length in bytes. PSS with SHA-256
// and a 32-byte salt uses CKM_SHA256, CKG_MGF1_SHA256 and 32.
typedef struct CK_RSA_PKCS_PSS_PARAMS {
    CK_MECHANISM_TYPE hashAlg;
    CK_RSA_PKCS_MGF_TYPE mgf;
    CK_ULONG sLen;
} CK_RSA_PKCS_PSS_PARAMS;

// With source CKZ_DATA_SPECIFIED, pSourceData and ulSourceDataLen give the OAEP label; a null
// pointer and a length of 0 mean an empty label.
typedef struct CK_RSA_PKCS_OAEP_PARAMS {
    CK_MECHANISM_TYPE hashAlg;
    CK_RSA_PKCS_MGF_TYPE mgf;
    CK_RSA_PKCS_OAEP_SOURCE_TYPE source;
    CK_VOID_PTR pSourceData;
    CK_ULONG ulSourceDataLen;
} CK_RSA_PKCS_OAEP_PARAMS;

// ECDH key derivation: the other party's public value and what is done to
// the shared secret (CKD_NULL: nothing; the others: an X9.63 KDF over it and
// the shared data).
typedef CK_ULONG CK_EC_KDF_TYPE;
#define CKD_NULL 0x00000001UL
#define CKD_SHA1_KDF 0x00000002UL
#define CKD_SHA224_KDF 0x00000005UL
#define CKD_SHA256_KDF 0x00000006UL
#define CKD_SHA384_KDF 0x00000007UL
#define CKD_SHA512_KDF 0x00000008UL

// pPublicData holds the other party's EC point. With CKD_NULL there is no shared data, so
// pSharedData is null and ulSharedDataLen 0.
typedef struct CK_ECDH1_DERIVE_PARAMS {
    CK_EC_KDF_TYPE kdf;
    CK_ULONG ulSharedDataLen;
    CK_BYTE_PTR pSharedData;
    CK_ULONG ulPublicDataLen;
    CK_BYTE_PTR pPublicData;
} CK_ECDH1_DERIVE_PARAMS;

// Every entry point returns one of these. ckReturnValueName gives the name of a known value.
typedef CK_ULONG CK_RV;
// CKR_OK is 0, so a test such as rv != CKR_OK catches every failure.
#define CKR_OK 0x00000000UL
#define CKR_CANCEL 0x00000001UL
#define CKR_HOST_MEMORY 0x00000002UL
#define CKR_SLOT_ID_INVALID 0x00000003UL
#define CKR_GENERAL_ERROR 0x00000005UL
#define CKR_FUNCTION_FAILED 0x00000006UL
#define CKR_ARGUMENTS_BAD 0x00000007UL
#define CKR_NO_EVENT 0x00000008UL
#define CKR_NEED_TO_CREATE_THREADS 0x00000009UL
#define CKR_CANT_LOCK 0x0000000AUL
#define CKR_ACTION_PROHIBITED 0x0000001BUL
#define CKR_ATTRIBUTE_READ_ONLY 0x00000010UL
#define CKR_ATTRIBUTE_SENSITIVE 0x00000011UL
#define CKR_ATTRIBUTE_TYPE_INVALID 0x00000012UL
#define CKR_ATTRIBUTE_VALUE_INVALID 0x00000013UL
#define CKR_DATA_INVALID 0x00000020UL
#define CKR_DATA_LEN_RANGE 0x00000021UL
#define CKR_DEVICE_ERROR 0x00000030UL
#define CKR_DEVICE_MEMORY 0x00000031UL
#define CKR_DEVICE_REMOVED 0x00000032UL
#define CKR_ENCRYPTED_DATA_INVALID 0x00000040UL
#define CKR_ENCRYPTED_DATA_LEN_RANGE 0x00000041UL
#define CKR_FUNCTION_CANCELED 0x00000050UL
#define CKR_FUNCTION_NOT_PARALLEL 0x00000051UL
// The PIN policy dialog starts from this value when a module's list lacks the vendor entries. A
// missing entry and a module that reports the function as unsupported therefore give the same rv.
#define CKR_FUNCTION_NOT_SUPPORTED 0x00000054UL
#define CKR_KEY_HANDLE_INVALID 0x00000060UL
#define CKR_KEY_SIZE_RANGE 0x00000062UL
#define CKR_KEY_TYPE_INCONSISTENT 0x00000063UL
#define CKR_MECHANISM_INVALID 0x00000070UL
#define CKR_MECHANISM_PARAM_INVALID 0x00000071UL
#define CKR_OBJECT_HANDLE_INVALID 0x00000082UL
#define CKR_OPERATION_ACTIVE 0x00000090UL
#define CKR_OPERATION_NOT_INITIALIZED 0x00000091UL
// The PIN results: wrong PIN, a PIN the token's rules refuse, a length out of range, an expired
// PIN, and a PIN locked after too many failures.
#define CKR_PIN_INCORRECT 0x000000A0UL
#define CKR_PIN_INVALID 0x000000A1UL
#define CKR_PIN_LEN_RANGE 0x000000A2UL
#define CKR_PIN_EXPIRED 0x000000A3UL
#define CKR_PIN_LOCKED 0x000000A4UL
#define CKR_SESSION_CLOSED 0x000000B0UL
#define CKR_SESSION_COUNT 0x000000B1UL
#define CKR_SESSION_HANDLE_INVALID 0x000000B3UL
#define CKR_SESSION_PARALLEL_NOT_SUPPORTED 0x000000B4UL
#define CKR_SESSION_READ_ONLY 0x000000B5UL
#define CKR_SESSION_EXISTS 0x000000B6UL
#define CKR_SESSION_READ_ONLY_EXISTS 0x000000B7UL
// A session cannot be opened read-only while an SO read-write session exists on the token.
#define CKR_SESSION_READ_WRITE_SO_EXISTS 0x000000B8UL
#define CKR_SIGNATURE_INVALID 0x000000C0UL
#define CKR_SIGNATURE_LEN_RANGE 0x000000C1UL
#define CKR_TEMPLATE_INCOMPLETE 0x000000D0UL
#define CKR_TEMPLATE_INCONSISTENT 0x000000D1UL
#define CKR_TOKEN_NOT_PRESENT 0x000000E0UL
#define CKR_TOKEN_NOT_RECOGNIZED 0x000000E1UL
#define CKR_TOKEN_WRITE_PROTECTED 0x000000E2UL
#define CKR_UNWRAPPING_KEY_HANDLE_INVALID 0x000000F0UL
#define CKR_UNWRAPPING_KEY_SIZE_RANGE 0x000000F1UL
#define CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT 0x000000F2UL
// C_Login returns this for a second login of the same user type. soLoginStep returns CKR_OK
// without calling C_Login when the session is already in the SO state.
#define CKR_USER_ALREADY_LOGGED_IN 0x00000100UL
#define CKR_USER_NOT_LOGGED_IN 0x00000101UL
#define CKR_USER_PIN_NOT_INITIALIZED 0x00000102UL
#define CKR_USER_TYPE_INVALID 0x00000103UL
// A login while the other user type is logged in; the SO steps log a user out first to avoid it.
#define CKR_USER_ANOTHER_ALREADY_LOGGED_IN 0x00000104UL
#define CKR_USER_TOO_MANY_TYPES 0x00000105UL
#define CKR_WRAPPED_KEY_INVALID 0x00000110UL
#define CKR_WRAPPED_KEY_LEN_RANGE 0x00000112UL
#define CKR_WRAPPING_KEY_HANDLE_INVALID 0x00000113UL
#define CKR_WRAPPING_KEY_SIZE_RANGE 0x00000114UL
#define CKR_WRAPPING_KEY_TYPE_INCONSISTENT 0x00000115UL
#define CKR_RANDOM_SEED_NOT_SUPPORTED 0x00000120UL
#define CKR_RANDOM_NO_RNG 0x00000121UL
#define CKR_DOMAIN_PARAMS_INVALID 0x00000130UL
#define CKR_BUFFER_TOO_SMALL 0x00000150UL
#define CKR_SAVED_STATE_INVALID 0x00000160UL
#define CKR_INFORMATION_SENSITIVE 0x00000170UL
#define CKR_STATE_UNSAVEABLE 0x00000180UL
#define CKR_CRYPTOKI_NOT_INITIALIZED 0x00000190UL
#define CKR_CRYPTOKI_ALREADY_INITIALIZED 0x00000191UL
#define CKR_MUTEX_BAD 0x000001A0UL
#define CKR_MUTEX_NOT_LOCKED 0x000001A1UL
#define CKR_FUNCTION_REJECTED 0x00000200UL
// Return values with the high bit set belong to vendors, and ckReturnValueName returns null for
// them.
#define CKR_VENDOR_DEFINED 0x80000000UL

// CKF_DONT_BLOCK is a flag for C_WaitForSlotEvent, and the other two belong in
// CK_C_INITIALIZE_ARGS.flags. All three reuse the low bits of other flag words.
#define CKF_DONT_BLOCK 0x00000001UL
#define CKF_LIBRARY_CANT_CREATE_OS_THREADS 0x00000001UL
#define CKF_OS_LOCKING_OK 0x00000002UL

// A callback the module may call with a session's events. reopenSession passes null both for it
// and for pApplication, so no callback is registered.
typedef CK_RV(CK_CALL_SPEC *CK_NOTIFY)(CK_SESSION_HANDLE hSession, CK_NOTIFICATION event,
                                      CK_VOID_PTR pApplication);
// An application gives these four in CK_C_INITIALIZE_ARGS so that the module locks with the
// application's mutexes. Either all four are given or none.
typedef CK_RV(CK_CALL_SPEC *CK_CREATEMUTEX)(CK_VOID_PTR_PTR ppMutex);
typedef CK_RV(CK_CALL_SPEC *CK_DESTROYMUTEX)(CK_VOID_PTR pMutex);
typedef CK_RV(CK_CALL_SPEC *CK_LOCKMUTEX)(CK_VOID_PTR pMutex);
typedef CK_RV(CK_CALL_SPEC *CK_UNLOCKMUTEX)(CK_VOID_PTR pMutex);

// Passed to C_Initialize through its CK_VOID_PTR argument; pReserved must be null.
typedef struct CK_C_INITIALIZE_ARGS {
    CK_CREATEMUTEX CreateMutex;
    CK_DESTROYMUTEX DestroyMutex;
    CK_LOCKMUTEX LockMutex;
    CK_UNLOCKMUTEX UnlockMutex;
    CK_FLAGS flags;
    CK_VOID_PTR pReserved;
} CK_C_INITIALIZE_ARGS;
typedef CK_C_INITIALIZE_ARGS *CK_C_INITIALIZE_ARGS_PTR;

// Declared ahead of the lists, so that C_GetFunctionList's CK_FUNCTION_LIST_PTR_PTR parameter can
// be named before the structure's members exist.
struct CK_FUNCTION_LIST;
typedef struct CK_FUNCTION_LIST CK_FUNCTION_LIST;
typedef CK_FUNCTION_LIST *CK_FUNCTION_LIST_PTR;
typedef CK_FUNCTION_LIST_PTR *CK_FUNCTION_LIST_PTR_PTR;

// X(name, parameter list, argument names): the 68 standard entry points in the
// standard's order. Used to declare the list, the pointer types and the
// prototypes, and by the software token and the test wrapper to fill it.
#define CK_STANDARD_FUNCTIONS(X)                                                                     \
    X(C_Initialize, (CK_VOID_PTR pInitArgs), (pInitArgs))                                           \
    X(C_Finalize, (CK_VOID_PTR pReserved), (pReserved))                                             \
    X(C_GetInfo, (CK_INFO_PTR pInfo), (pInfo))                                                      \
    X(C_GetFunctionList, (CK_FUNCTION_LIST_PTR_PTR ppFunctionList), (ppFunctionList))               \
    X(C_GetSlotList, (CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount),      \
      (tokenPresent, pSlotList, pulCount))                                                          \
    X(C_GetSlotInfo, (CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo), (slotID, pInfo))                  \
    X(C_GetTokenInfo, (CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo), (slotID, pInfo))                \
    X(C_GetMechanismList, (CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,                 \
                           CK_ULONG_PTR pulCount),                                                  \
      (slotID, pMechanismList, pulCount))                                                           \
    X(C_GetMechanismInfo, (CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo), \
      (slotID, type, pInfo))                                                                        \
    X(C_InitToken, (CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,                     \
                    CK_UTF8CHAR_PTR pLabel),                                                        \
      (slotID, pPin, ulPinLen, pLabel))                                                             \
    X(C_InitPIN, (CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen),             \
      (hSession, pPin, ulPinLen))                                                                   \
    X(C_SetPIN, (CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,            \
                 CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen),                                       \
      (hSession, pOldPin, ulOldLen, pNewPin, ulNewLen))                                             \
    X(C_OpenSession, (CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify, \
                      CK_SESSION_HANDLE_PTR phSession),                                             \
      (slotID, flags, pApplication, Notify, phSession))                                             \
    X(C_CloseSession, (CK_SESSION_HANDLE hSession), (hSession))                                     \
    X(C_CloseAllSessions, (CK_SLOT_ID slotID), (slotID))                                            \
    X(C_GetSessionInfo, (CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo), (hSession, pInfo)) \
    X(C_GetOperationState, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,                \
                            CK_ULONG_PTR pulOperationStateLen),                                     \
      (hSession, pOperationState, pulOperationStateLen))                                            \
    X(C_SetOperationState, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,                \
                            CK_ULONG ulOperationStateLen, CK_OBJECT_HANDLE hEncryptionKey,          \
                            CK_OBJECT_HANDLE hAuthenticationKey),                                   \
      (hSession, pOperationState, ulOperationStateLen, hEncryptionKey, hAuthenticationKey))         \
    X(C_Login, (CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,            \
                CK_ULONG ulPinLen),                                                                 \
      (hSession, userType, pPin, ulPinLen))                                                         \
    X(C_Logout, (CK_SESSION_HANDLE hSession), (hSession))                                           \
    X(C_CreateObject, (CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,    \
                       CK_OBJECT_HANDLE_PTR phObject),                                              \
      (hSession, pTemplate, ulCount, phObject))                                                     \
    X(C_CopyObject, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,                          \
                     CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject), \
      (hSession, hObject, pTemplate, ulCount, phNewObject))                                         \
    X(C_DestroyObject, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject), (hSession, hObject)) \
    X(C_GetObjectSize, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize), \
      (hSession, hObject, pulSize))                                                                 \
    X(C_GetAttributeValue, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,                   \
                            CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount),                          \
      (hSession, hObject, pTemplate, ulCount))                                                      \
    X(C_SetAttributeValue, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,                   \
                            CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount),                          \
      (hSession, hObject, pTemplate, ulCount))                                                      \
    X(C_FindObjectsInit, (CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount), \
      (hSession, pTemplate, ulCount))                                                               \
    X(C_FindObjects, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,                    \
                      CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount),                      \
      (hSession, phObject, ulMaxObjectCount, pulObjectCount))                                       \
    X(C_FindObjectsFinal, (CK_SESSION_HANDLE hSession), (hSession))                                 \
    X(C_EncryptInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey), \
      (hSession, pMechanism, hKey))                                                                 \
    X(C_Encrypt, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,                \
                  CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen),                    \
      (hSession, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen))                            \
    X(C_EncryptUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,          \
                        CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen),              \
      (hSession, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen))                            \
    X(C_EncryptFinal, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,                  \
                       CK_ULONG_PTR pulLastEncryptedPartLen),                                       \
      (hSession, pLastEncryptedPart, pulLastEncryptedPartLen))                                      \
    X(C_DecryptInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey), \
      (hSession, pMechanism, hKey))                                                                 \
    X(C_Decrypt, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen, \
                  CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen),                                      \
      (hSession, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen))                            \
    X(C_DecryptUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,                     \
                        CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen),   \
      (hSession, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen))                            \
    X(C_DecryptFinal, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen), \
      (hSession, pLastPart, pulLastPartLen))                                                        \
    X(C_DigestInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism), (hSession, pMechanism)) \
    X(C_Digest, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,                 \
                 CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen),                                   \
      (hSession, pData, ulDataLen, pDigest, pulDigestLen))                                          \
    X(C_DigestUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen),          \
      (hSession, pPart, ulPartLen))                                                                 \
    X(C_DigestKey, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey), (hSession, hKey))           \
    X(C_DigestFinal, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen),  \
      (hSession, pDigest, pulDigestLen))                                                            \
    X(C_SignInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey), \
      (hSession, pMechanism, hKey))                                                                 \
    X(C_Sign, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,                   \
               CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen),                               \
      (hSession, pData, ulDataLen, pSignature, pulSignatureLen))                                    \
    X(C_SignUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen),            \
      (hSession, pPart, ulPartLen))                                                                 \
    X(C_SignFinal, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen), \
      (hSession, pSignature, pulSignatureLen))                                                      \
    X(C_SignRecoverInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,                  \
                          CK_OBJECT_HANDLE hKey),                                                   \
      (hSession, pMechanism, hKey))                                                                 \
    X(C_SignRecover, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,            \
                      CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen),                        \
      (hSession, pData, ulDataLen, pSignature, pulSignatureLen))                                    \
    X(C_VerifyInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey), \
      (hSession, pMechanism, hKey))                                                                 \
    X(C_Verify, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,                 \
                 CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen),                                  \
      (hSession, pData, ulDataLen, pSignature, ulSignatureLen))                                     \
    X(C_VerifyUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen),          \
      (hSession, pPart, ulPartLen))                                                                 \
    X(C_VerifyFinal, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen), \
      (hSession, pSignature, ulSignatureLen))                                                       \
    X(C_VerifyRecoverInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,                \
                            CK_OBJECT_HANDLE hKey),                                                 \
      (hSession, pMechanism, hKey))                                                                 \
    X(C_VerifyRecover, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen, \
                        CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen),                                \
      (hSession, pSignature, ulSignatureLen, pData, pulDataLen))                                    \
    X(C_DigestEncryptUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,    \
                              CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen),        \
      (hSession, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen))                            \
    X(C_DecryptDigestUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,               \
                              CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen), \
      (hSession, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen))                            \
    X(C_SignEncryptUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,      \
                            CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen),          \
      (hSession, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen))                            \
    X(C_DecryptVerifyUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,               \
                              CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen), \
      (hSession, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen))                            \
    X(C_GenerateKey, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,                      \
                      CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey),    \
      (hSession, pMechanism, pTemplate, ulCount, phKey))                                            \
    X(C_GenerateKeyPair, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,                  \
                          CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,  \
                          CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount, \
                          CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey),     \
      (hSession, pMechanism, pPublicKeyTemplate, ulPublicKeyAttributeCount, pPrivateKeyTemplate,    \
       ulPrivateKeyAttributeCount, phPublicKey, phPrivateKey))                                      \
    X(C_WrapKey, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,                          \
                  CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey,    \
                  CK_ULONG_PTR pulWrappedKeyLen),                                                   \
      (hSession, pMechanism, hWrappingKey, hKey, pWrappedKey, pulWrappedKeyLen))                    \
    X(C_UnwrapKey, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,                        \
                    CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, \
                    CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey), \
      (hSession, pMechanism, hUnwrappingKey, pWrappedKey, ulWrappedKeyLen, pTemplate,              \
       ulAttributeCount, phKey))                                                                    \
    X(C_DeriveKey, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,                        \
                    CK_OBJECT_HANDLE hBaseKey, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, \
                    CK_OBJECT_HANDLE_PTR phKey),                                                    \
      (hSession, pMechanism, hBaseKey, pTemplate, ulAttributeCount, phKey))                         \
    X(C_SeedRandom, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen),            \
      (hSession, pSeed, ulSeedLen))                                                                 \
    X(C_GenerateRandom, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData, CK_ULONG ulRandomLen), \
      (hSession, RandomData, ulRandomLen))                                                          \
    X(C_GetFunctionStatus, (CK_SESSION_HANDLE hSession), (hSession))                                \
    X(C_CancelFunction, (CK_SESSION_HANDLE hSession), (hSession))                                   \
    X(C_WaitForSlotEvent, (CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved),            \
      (flags, pSlot, pReserved))

// The vendor's two user PIN policy functions, after C_WaitForSlotEvent.
#define CK_VENDOR_FUNCTIONS(X)                                                                      \
    X(C_SetPinPolicy, (CK_SLOT_ID slotID, CK_SESSION_HANDLE hSession, CK_ULONG complexity,          \
                       CK_ULONG maxFailedLogins, CK_ULONG minPinLen, CK_ULONG maxPinLen),           \
      (slotID, hSession, complexity, maxFailedLogins, minPinLen, maxPinLen))                        \
    X(C_GetPinPolicy, (CK_SLOT_ID slotID, CK_USER_TYPE userType, CK_ULONG_PTR pComplexity,          \
                       CK_ULONG_PTR pMaxFailedLogins, CK_ULONG_PTR pMinPinLen,                      \
                       CK_ULONG_PTR pMaxPinLen),                                                    \
      (slotID, userType, pComplexity, pMaxFailedLogins, pMinPinLen, pMaxPinLen))

// The vendor entries come after the standard ones, so the standard members keep their positions. A
// module whose list ends at C_WaitForSlotEvent has no storage for the last two, and the policy
// dialog checks vendorEntryCallable before calling either.
#define CK_ALL_FUNCTIONS(X) CK_STANDARD_FUNCTIONS(X) CK_VENDOR_FUNCTIONS(X)

// For each entry, defines a pointer type named CK_ followed by the function's name, for example
// CK_C_Login, with that parameter list and the CK_CALL_SPEC convention. The argument list is not
// used here.
#define CK_DECLARE_POINTER_TYPE(name, params, args) typedef CK_RV(CK_CALL_SPEC *CK_##name) params;
CK_ALL_FUNCTIONS(CK_DECLARE_POINTER_TYPE)
#undef CK_DECLARE_POINTER_TYPE

struct CK_FUNCTION_LIST {
    // The version comes first. On Windows, 1-byte packing puts the first function pointer right
    // after its two bytes, at offset 2.
    CK_VERSION version;
// One member per list entry, named as the function and in list order. Inserting or reordering an
// entry moves every later member, and calls through a module's list would then reach the wrong
// function.
#define CK_DECLARE_MEMBER(name, params, args) CK_##name name;
    CK_ALL_FUNCTIONS(CK_DECLARE_MEMBER)
#undef CK_DECLARE_MEMBER
};

#if defined(_WIN32)
#pragma pack(pop)
#endif

#ifdef __cplusplus
}
#endif

#endif
