// The software token's cryptography in the DLL. Until the CNG (BCrypt*)
// half is built, the DLL offers no mechanism: the mechanism list is empty
// and every operation answers CKR_MECHANISM_INVALID, so nothing half-done
// is reachable. Random numbers come from the platform layer (CNG).
#include "st_crypto.h"

#include "st_platform.h"

bool stCryptoAvailable() { return false; }

size_t stHashLen(StHash h) {
    switch (h) {
    case ST_SHA1: return 20;
    case ST_SHA256: return 32;
    case ST_SHA384: return 48;
    default: return 64;
    }
}

int stDigest(StHash, const uint8_t *, size_t, std::vector<uint8_t> *) { return ST_CRYPTO_FAILED; }
int stRsaSignPkcs1(const StRsaKey &, const StHash *, const uint8_t *, size_t, std::vector<uint8_t> *) {
    return ST_CRYPTO_FAILED;
}
int stRsaVerifyPkcs1(const StRsaKey &, const StHash *, const uint8_t *, size_t, const uint8_t *, size_t) {
    return ST_CRYPTO_FAILED;
}
int stRsaSignPss(const StRsaKey &, StHash, const uint8_t *, size_t, std::vector<uint8_t> *) { return ST_CRYPTO_FAILED; }
int stRsaVerifyPss(const StRsaKey &, StHash, const uint8_t *, size_t, const uint8_t *, size_t) {
    return ST_CRYPTO_FAILED;
}
int stRsaEncrypt(const StRsaKey &, bool, StHash, const std::vector<uint8_t> &, const uint8_t *, size_t,
                 std::vector<uint8_t> *) {
    return ST_CRYPTO_FAILED;
}
int stRsaDecrypt(const StRsaKey &, bool, StHash, const std::vector<uint8_t> &, const uint8_t *, size_t,
                 std::vector<uint8_t> *) {
    return ST_CRYPTO_FAILED;
}
int stEcdsaSign(const StEcKey &, const uint8_t *, size_t, std::vector<uint8_t> *) { return ST_CRYPTO_FAILED; }
int stEcdsaVerify(const StEcKey &, const uint8_t *, size_t, const uint8_t *, size_t) { return ST_CRYPTO_FAILED; }
int stRsaGenerate(unsigned, const std::vector<uint8_t> &, StRsaKey *) { return ST_CRYPTO_FAILED; }
int stEcGenerate(int, StEcKey *) { return ST_CRYPTO_FAILED; }
