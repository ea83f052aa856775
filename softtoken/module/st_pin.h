// PIN hashing and the user PIN policy rules of the software token.
#ifndef QUENVAR_ST_PIN_H
#define QUENVAR_ST_PIN_H

#include "pkcs11.h"
#include "store/st_store.h"

// Salted PBKDF2-HMAC-SHA256 with a fresh random salt.
int stPinHashNew(const uint8_t *pin, size_t len, uint32_t iterations, StPinHash *out);
// Compares in constant time; false when no PIN is set.
bool stPinVerify(const StPinHash &stored, const uint8_t *pin, size_t len);
// The SO PIN a token gets when none is given: everyone knows it, so nothing
// is ever wrapped under it.
extern const char stFactorySoPin[];
bool stIsFactorySoPin(const uint8_t *pin, size_t len);
// A token whose model string holds "e" or "E" has no PIN policy.
bool stModelHasPolicy(const uint8_t model[16]);
// CKR_OK or CKR_PIN_LEN_RANGE for a new user PIN (length and complexity).
CK_RV stCheckNewUserPin(const StTokenRecord &rec, const uint8_t *pin, size_t len);
// Length range for checking an offered PIN of the given role.
void stPinLengthRange(const StTokenRecord &rec, CK_USER_TYPE role, size_t *minLen, size_t *maxLen);
bool stComplexityMet(uint32_t level, const uint8_t *pin, size_t len);
bool stPolicyValid(CK_ULONG complexity, CK_ULONG maxFailed, CK_ULONG minLen, CK_ULONG maxLen);

#endif
