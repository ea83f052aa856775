// The token key's copies: derivation of the wrapping keys from PINs, wrapping
// and unwrapping (their text form in token.txt is the store's).
#include "seal/st_seal.h"

#include <cstdio>
#include <cstring>

#include "platform/st_platform.h"

// The wrapping key's PBKDF2 salt is this label followed by the copy's own
// random salt: a different input from any PIN hash (whose salt is the 16
// random bytes alone), so the stored hash never unwraps a copy.
static const char kKekLabel[] = "quenvar-token-key-wrap";

int stKekDerive(const uint8_t *pin, size_t pinLen, const uint8_t *salt, uint32_t iterations, StWrapKek *out) {
    memset(out, 0, sizeof *out);
    if (salt) memcpy(out->salt, salt, ST_WRAP_SALT_LEN);
    else if (stRandomBytes(out->salt, ST_WRAP_SALT_LEN) != ST_OK) return ST_ERR_IO;
    out->iterations = iterations;
    uint8_t fullSalt[sizeof kKekLabel + ST_WRAP_SALT_LEN];
    memcpy(fullSalt, kKekLabel, sizeof kKekLabel);  // with its NUL as separator
    memcpy(fullSalt + sizeof kKekLabel, out->salt, ST_WRAP_SALT_LEN);
    if (stPbkdf2Sha256(pin, pinLen, fullSalt, sizeof fullSalt, iterations, out->key, ST_KEY_LEN) != ST_OK) {
        stWipe(out, sizeof *out);
        return ST_ERR_IO;
    }
    out->set = true;
    return ST_OK;
}

int stKeyWrap(const StWrapKek &kek, const uint8_t key[ST_KEY_LEN], const std::string &aad, StWrappedKey *out) {
    memset(out, 0, sizeof *out);
    if (!kek.set || stRandomBytes(out->nonce, ST_NONCE_LEN) != ST_OK) return ST_ERR_IO;
    StBytes sealed;
    if (stAesGcmSeal(kek.key, out->nonce, (const uint8_t *)aad.data(), aad.size(), key, ST_KEY_LEN, &sealed) !=
            ST_OK ||
        sealed.size() != sizeof out->data)
        return ST_ERR_IO;
    memcpy(out->data, sealed.data(), sizeof out->data);
    memcpy(out->salt, kek.salt, ST_WRAP_SALT_LEN);
    out->iterations = kek.iterations;
    out->set = true;
    return ST_OK;
}

int stKeyUnwrap(const StWrapKek &kek, const StWrappedKey &wrapped, const std::string &aad, uint8_t key[ST_KEY_LEN]) {
    if (!wrapped.set || !kek.set) return ST_ERR_DAMAGED;
    StBytes plain;
    int rc = stAesGcmOpen(kek.key, wrapped.nonce, (const uint8_t *)aad.data(), aad.size(), wrapped.data,
                          sizeof wrapped.data, &plain);
    if (rc != ST_OK) return rc;
    if (plain.size() != ST_KEY_LEN) rc = ST_ERR_DAMAGED;
    else memcpy(key, plain.data(), ST_KEY_LEN);
    stWipe(plain.data(), plain.size());
    return rc;
}

int stKeyUnwrapWithPin(const uint8_t *pin, size_t pinLen, const StWrappedKey &wrapped, const std::string &aad,
                       uint8_t key[ST_KEY_LEN]) {
    if (!wrapped.set) return ST_ERR_DAMAGED;
    StWrapKek kek;
    if (stKekDerive(pin, pinLen, wrapped.salt, wrapped.iterations, &kek) != ST_OK) return ST_ERR_IO;
    int rc = stKeyUnwrap(kek, wrapped, aad, key);
    stWipe(&kek, sizeof kek);
    return rc;
}
