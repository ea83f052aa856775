// The software token's cryptography: hashes, RSA and ECDSA signatures, RSA
// encryption and key-pair generation. The arithmetic comes from OpenSSL's
// libcrypto natively (st_crypto_posix.cpp) and from Windows CNG in the DLL
// (st_crypto_win.cpp); the mechanism rules around it are portable
// (module/st_crypt_ops.cpp).
//
// Numbers are big-endian unsigned byte strings, as in the key's attributes.
#ifndef QUENVAR_ST_CRYPTO_H
#define QUENVAR_ST_CRYPTO_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/st_platform.h"

// Result codes beside ST_OK (st_platform.h).
enum {
    ST_CRYPTO_INVALID = 20,      // a signature that does not verify, a ciphertext that does not decrypt
    ST_CRYPTO_FAILED = 21,       // the key's values are unusable or the library refused
    ST_CRYPTO_UNSUPPORTED = 22,  // a key-generation parameter the library does not take (size, exponent)
};

enum StHash { ST_SHA1, ST_SHA256, ST_SHA384, ST_SHA512 };
size_t stHashLen(StHash h);

struct StRsaKey {
    StBytes n, e;                 // always
    StBytes d, p, q, dp, dq, qi;  // private keys; p..qi may be missing
};

struct StEcKey {
    int bits;                    // 256, 384 or 521 (NIST P curves)
    StBytes point;  // public: 04 || X || Y, coordinates of the curve's size
    StBytes d;      // private: the scalar
};

// False where this build has no cryptography.
bool stCryptoAvailable();

// What the library under this build carries out. OpenSSL does all of it; the
// DLL finds out once per process what the system's CNG performs (Wine's lacks
// some schemes and curves), so that the mechanism list names only what works.
enum StScheme {
    ST_SCHEME_PKCS1_RAW,      // block type 1 over data as given (CKM_RSA_PKCS signatures)
    ST_SCHEME_PKCS1,          // block type 1 over a hash in a DigestInfo
    ST_SCHEME_PSS,            // PSS with MGF1 of the same hash
    ST_SCHEME_PKCS1_ENCRYPT,  // block type 2
    ST_SCHEME_OAEP,           // OAEP with MGF1 of the same hash
};
bool stCryptoSupports(StScheme scheme, StHash h);  // h: ignored by the schemes that take no hash
// ECDSA signing, verifying and key generation on the NIST P curve of `bits`.
bool stCryptoSupportsCurve(int bits);
// False when the library cannot use the private key with the values given:
// CNG needs an RSA key's primes and an EC key's public point; OpenSSL does
// without them.
bool stRsaPrivateUsable(const StRsaKey &key);
bool stEcPrivateUsable(const StEcKey &key);

int stDigest(StHash h, const uint8_t *data, size_t len, StBytes *out);

// PKCS#1 v1.5 block type 1. hashed: `in` is a hash of that kind, put in a
// DigestInfo; otherwise (hashed null, CKM_RSA_PKCS) `in` is signed as it stands.
int stRsaSignPkcs1(const StRsaKey &key, const StHash *hashed, const uint8_t *in, size_t len,
                   StBytes *sig);
int stRsaVerifyPkcs1(const StRsaKey &key, const StHash *hashed, const uint8_t *in, size_t len, const uint8_t *sig,
                     size_t sigLen);
// PSS over a hash of h's size, MGF1 with the same hash.
int stRsaSignPss(const StRsaKey &key, StHash h, const uint8_t *hash, size_t saltLen, StBytes *sig);
int stRsaVerifyPss(const StRsaKey &key, StHash h, const uint8_t *hash, size_t saltLen, const uint8_t *sig,
                   size_t sigLen);
// oaep false: PKCS#1 v1.5 block type 2; true: OAEP with h for hash and MGF1 and the given label.
int stRsaEncrypt(const StRsaKey &key, bool oaep, StHash h, const StBytes &label, const uint8_t *in,
                 size_t len, StBytes *out);
int stRsaDecrypt(const StRsaKey &key, bool oaep, StHash h, const StBytes &label, const uint8_t *in,
                 size_t len, StBytes *out);
// ECDSA over `hash` as given; the signature is r || s, each of the curve's size.
int stEcdsaSign(const StEcKey &key, const uint8_t *hash, size_t len, StBytes *sig);
int stEcdsaVerify(const StEcKey &key, const uint8_t *hash, size_t len, const uint8_t *sig, size_t sigLen);

// ECDH on the NIST P curve of key.bits (the DLL: where the system's CNG has
// it): the x coordinate of d times the peer's point (04 || X || Y), of the
// curve's size. ST_CRYPTO_INVALID when the peer's point is not on the curve.
bool stCryptoSupportsEcdh(int bits);
int stEcdh(const StEcKey &key, const StBytes &peerPoint, StBytes *secret);

int stRsaGenerate(unsigned bits, const StBytes &publicExponent, StRsaKey *key);
int stEcGenerate(int bits, StEcKey *key);

#endif
