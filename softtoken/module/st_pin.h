// PIN hashing and the user PIN policy rules of the software token.
#ifndef QUENVAR_ST_PIN_H
#define QUENVAR_ST_PIN_H

#include "pkcs11.h"
#include "store/st_store.h"

#include "seal/st_seal.h"

// One derivation per PIN: the key that wraps the role's copy of the token
// key (stKekDerive) and the PIN's stored check value, computed from that key,
// come from the same PBKDF2 run. A login, a PIN change and C_InitPIN each
// derive once per PIN, and the hash and the copy made together can never
// disagree. salt == nullptr: a fresh random salt.
int stPinDerive(const uint8_t *pin, size_t len, const uint8_t *salt, uint32_t iterations, StWrapKek *kek,
                StPinHash *hash);
// A new hash of the PIN with a fresh salt (its wrapping key is wiped).
int stPinHashNew(const uint8_t *pin, size_t len, uint32_t iterations, StPinHash *out);
// Compares in constant time; false when no PIN is set. With kekOut, a hash
// made by stPinDerive hands out the wrapping key it was checked with (unset
// for a hash of the older kind, which is PBKDF2 over the PIN alone).
bool stPinVerify(const StPinHash &stored, const uint8_t *pin, size_t len, StWrapKek *kekOut = nullptr);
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
