// AES-256-GCM for the software token's data at rest: the token key wrapped
// under PIN-derived keys, and the values of private objects sealed under the
// token key. st_seal_posix.cpp (OpenSSL) and st_seal_win.cpp (CNG) hold the
// cipher; st_seal.cpp the portable key handling built on it.
#ifndef QUENVAR_ST_SEAL_H
#define QUENVAR_ST_SEAL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/st_platform.h"

enum { ST_KEY_LEN = 32, ST_NONCE_LEN = 12, ST_TAG_LEN = 16, ST_WRAP_SALT_LEN = 16 };

// Encrypts pt and appends the tag: *out = ciphertext || tag.
int stAesGcmSeal(const uint8_t key[ST_KEY_LEN], const uint8_t nonce[ST_NONCE_LEN], const uint8_t *aad,
                 size_t aadLen, const uint8_t *pt, size_t ptLen, StBytes *out);
// Checks the tag and decrypts; ST_ERR_DAMAGED when the tag does not match
// (wrong key, changed bytes or different associated data). *out is wiped and
// emptied on failure.
int stAesGcmOpen(const uint8_t key[ST_KEY_LEN], const uint8_t nonce[ST_NONCE_LEN], const uint8_t *aad,
                 size_t aadLen, const uint8_t *in, size_t inLen, StBytes *out);

// One copy of the token key, wrapped under a key derived from a PIN.
enum StCopyState : uint8_t {
    ST_COPY_UNBOUND = 0,      // made by an earlier version: binds no conversion state
    ST_COPY_UNCONVERTED = 1,  // made while the token still had private objects in the clear
    ST_COPY_CONVERTED = 2,    // made on a token whose private objects are all sealed
};
struct StWrappedKey {
    bool set;
    uint8_t state;  // StCopyState; in the copy's associated data as well as in its text
    uint32_t iterations;
    uint8_t salt[ST_WRAP_SALT_LEN];
    uint8_t nonce[ST_NONCE_LEN];
    uint8_t data[ST_KEY_LEN + ST_TAG_LEN];
};

// A key derived from a PIN for wrapping, with the salt and count it came from.
struct StWrapKek {
    bool set;
    uint32_t iterations;
    uint8_t salt[ST_WRAP_SALT_LEN];
    uint8_t key[ST_KEY_LEN];
};

// Derives the wrapping key of a PIN: PBKDF2-HMAC-SHA256 over a salt that
// carries its own purpose label, so the output never equals a stored PIN
// hash even for the same salt. salt == nullptr: a fresh random salt.
int stKekDerive(const uint8_t *pin, size_t pinLen, const uint8_t *salt, uint32_t iterations, StWrapKek *out);
// Wraps key under kek with a fresh nonce; aad names the token and the role.
int stKeyWrap(const StWrapKek &kek, const uint8_t key[ST_KEY_LEN], const std::string &aad, StWrappedKey *out);
// ST_ERR_DAMAGED when the kek or the associated data do not fit the copy.
int stKeyUnwrap(const StWrapKek &kek, const StWrappedKey &wrapped, const std::string &aad,
                uint8_t key[ST_KEY_LEN]);
// Derives the kek from the PIN and the copy's salt, then unwraps.
int stKeyUnwrapWithPin(const uint8_t *pin, size_t pinLen, const StWrappedKey &wrapped, const std::string &aad,
                       uint8_t key[ST_KEY_LEN]);

#endif
