// PIN hashing and the user PIN policy rules of the software token.
#include "module/st_pin.h"

#include <cstring>

// Derives a PIN's stored hash from the same wrapping key that guards the role's copy of the token
// key: the PIN is stretched into a kek, a single keyed round over a fixed label gives the check
// value, and the kek's salt is stored beside it. Verification derives again, compares in constant
// time and hands back the kek on a match. The remaining functions set the user PIN policy: a
// length range and character classes, for models whose name has no 'e' or 'E'.
static_assert((int)ST_SALT_LEN == (int)ST_WRAP_SALT_LEN, "a PIN's hash and its copy share one salt");

// The check value: one HMAC-SHA256 round keyed with the wrapping key, under a
// label of its own, so it says nothing about the key that can unwrap a copy.
static const char kCheckLabel[] = "quenvar-pin-check";

static int checkValue(const StWrapKek &kek, uint8_t out[ST_HASH_LEN]) {
    return stPbkdf2Sha256(kek.key, ST_KEY_LEN, (const uint8_t *)kCheckLabel, sizeof kCheckLabel - 1, 1, out,
                          ST_HASH_LEN);
}

int stPinDerive(const uint8_t *pin, size_t len, const uint8_t *salt, uint32_t iterations, StWrapKek *kek,
                StPinHash *hash) {
    // Cleared first, so any failure leaves the hash unset.
    memset(hash, 0, sizeof *hash);
    if (stKekDerive(pin, len, salt, iterations, kek) != ST_OK) return ST_ERR_IO;
    if (checkValue(*kek, hash->hash) != ST_OK) {
        // A kek with no hash to prove it is wiped, so the caller never gets key material after a
        // failure.
        stWipe(kek, sizeof *kek);
        return ST_ERR_IO;
    }
    // The stored salt is the one the kek was derived with, which is how a null salt from
    // stPinHashNew still verifies later.
    memcpy(hash->salt, kek->salt, ST_SALT_LEN);
    hash->iterations = iterations;
    hash->fromKek = true;
    hash->set = true;
    return ST_OK;
}

int stPinHashNew(const uint8_t *pin, size_t len, uint32_t iterations, StPinHash *out) {
    StWrapKek kek;
    int rc = stPinDerive(pin, len, nullptr, iterations, &kek, out);
    stWipe(&kek, sizeof kek);
    return rc;
}

bool stPinVerify(const StPinHash &stored, const uint8_t *pin, size_t len, StWrapKek *kekOut) {
    if (kekOut) memset(kekOut, 0, sizeof *kekOut);
    if (!stored.set) return false;
    uint8_t hash[ST_HASH_LEN];
    StWrapKek kek;
    memset(&kek, 0, sizeof kek);
    int rc;
    if (stored.fromKek) {
        rc = stKekDerive(pin, len, stored.salt, stored.iterations, &kek);
        if (rc == ST_OK) rc = checkValue(kek, hash);
    } else {
        rc = stPbkdf2Sha256(pin, len, stored.salt, ST_SALT_LEN, stored.iterations, hash, ST_HASH_LEN);
    }
    // Starts at 1 when derivation failed, so a failure never matches; the loop always runs all
    // ST_HASH_LEN bytes with no early exit.
    uint8_t diff = rc == ST_OK ? 0 : 1;
    for (size_t i = 0; i < ST_HASH_LEN; ++i) diff |= (uint8_t)(hash[i] ^ stored.hash[i]);
    stWipe(hash, sizeof hash);
    // Hashes without fromKek never set the kek, so for them kekOut stays zeroed even on a match.
    if (diff == 0 && kekOut && kek.set) *kekOut = kek;
    stWipe(&kek, sizeof kek);
    return diff == 0;
}

const char stFactorySoPin[] = "saffron";

bool stIsFactorySoPin(const uint8_t *pin, size_t len) {
    return len == sizeof stFactorySoPin - 1 && memcmp(pin, stFactorySoPin, len) == 0;
}

bool stModelHasPolicy(const uint8_t model[16]) {
    // Stops at a zero byte or after 16 bytes.
    for (size_t i = 0; i < 16 && model[i]; ++i)
        if (model[i] == 'e' || model[i] == 'E') return false;
    return true;
}

bool stComplexityMet(uint32_t level, const uint8_t *pin, size_t len) {
    bool lower = false, upper = false, digit = false, symbol = false;
    for (size_t i = 0; i < len; ++i) {
        uint8_t c = pin[i];
        // For example "abc12345" meets level 2 (lower and digit) but not level 3 (no upper); bytes
        // outside 0x20..0x7E count in no class.
        if (c >= 'a' && c <= 'z') lower = true;
        else if (c >= 'A' && c <= 'Z') upper = true;
        else if (c >= '0' && c <= '9') digit = true;
        else if (c >= 0x20 && c <= 0x7E) symbol = true;
    }
    switch (level) {
    case 1: return true;
    case 2: return (lower || upper) && digit;
    case 3: return lower && upper && digit;
    case 4: return lower && upper && digit && symbol;
    // A level outside 1..4 rejects every PIN.
    default: return false;
    }
}

void stPinLengthRange(const StTokenRecord &rec, CK_USER_TYPE role, size_t *minLen, size_t *maxLen) {
    if (role == CKU_USER && stModelHasPolicy(rec.model)) {
        *minLen = rec.policy.minLen;
        *maxLen = rec.policy.maxLen;
    } else {
        *minLen = 4;
        *maxLen = 32;
    }
}

CK_RV stCheckNewUserPin(const StTokenRecord &rec, const uint8_t *pin, size_t len) {
    size_t lo, hi;
    stPinLengthRange(rec, CKU_USER, &lo, &hi);
    if (len < lo || len > hi) return CKR_PIN_LEN_RANGE;
    // A complexity failure is also reported as CKR_PIN_LEN_RANGE.
    if (stModelHasPolicy(rec.model) && !stComplexityMet(rec.policy.complexity, pin, len)) return CKR_PIN_LEN_RANGE;
    return CKR_OK;
}

bool stPolicyValid(CK_ULONG complexity, CK_ULONG maxFailed, CK_ULONG minLen, CK_ULONG maxLen) {
    return complexity >= 1 && complexity <= 4 && maxFailed >= 3 && maxFailed <= 15 && minLen >= 4 &&
           minLen <= maxLen && maxLen <= 32;
}
