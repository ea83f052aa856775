// The vendor module is built with 1-byte packing and a 32-bit CK_ULONG, and its
// function list continues after C_WaitForSlotEvent with the two PIN-policy
// functions. A header that drifts from that layout would make every call go to
// the wrong entry point, so the build refuses it.
#include <cstddef>
#include "pkcs11.h"

static_assert(sizeof(CK_ULONG) == 4, "CK_ULONG is 32-bit on Windows");
static_assert(sizeof(CK_BBOOL) == 1, "CK_BBOOL is one byte");
static_assert(sizeof(CK_VERSION) == 2, "CK_VERSION is two bytes");
static_assert(sizeof(CK_TOKEN_INFO) == 160, "CK_TOKEN_INFO packed layout");
static_assert(offsetof(CK_TOKEN_INFO, flags) == 96, "CK_TOKEN_INFO flags offset");
static_assert(offsetof(CK_TOKEN_INFO, hardwareVersion) == 140, "CK_TOKEN_INFO version offset");
static_assert(sizeof(CK_INFO) == 72, "CK_INFO packed layout");
static_assert(sizeof(CK_SLOT_INFO) == 104, "CK_SLOT_INFO packed layout");
static_assert(sizeof(CK_SESSION_INFO) == 16, "CK_SESSION_INFO packed layout");
static_assert(offsetof(CK_FUNCTION_LIST, C_Initialize) == 2, "list starts after the version");

#if defined(_WIN64)
static_assert(sizeof(CK_ATTRIBUTE) == 16, "CK_ATTRIBUTE packed layout");
static_assert(offsetof(CK_FUNCTION_LIST, C_WaitForSlotEvent) == 2 + 67 * 8, "68th entry");
static_assert(offsetof(CK_FUNCTION_LIST, C_SetPinPolicy) == 2 + 68 * 8, "69th entry");
static_assert(offsetof(CK_FUNCTION_LIST, C_GetPinPolicy) == 2 + 69 * 8, "70th entry");
#else
static_assert(sizeof(CK_ATTRIBUTE) == 12, "CK_ATTRIBUTE packed layout");
static_assert(sizeof(CK_MECHANISM) == 12, "CK_MECHANISM packed layout");
static_assert(offsetof(CK_FUNCTION_LIST, C_WaitForSlotEvent) == 270, "68th entry");
static_assert(offsetof(CK_FUNCTION_LIST, C_SetPinPolicy) == 274, "69th entry");
static_assert(offsetof(CK_FUNCTION_LIST, C_GetPinPolicy) == 278, "70th entry");
static_assert(sizeof(CK_FUNCTION_LIST) == 282, "70 entries after the version");
#endif
