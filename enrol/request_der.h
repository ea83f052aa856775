// The few bytes of a request that come from no platform encoder: the SHA-256
// DigestInfo that CKM_RSA_PKCS signs, an ECDSA signature's DER form from the
// token's r||s, and the PEM armour of the saved file (the EC point is read by
// its curve in request_x509). Portable: standard library only.
#ifndef QUENVAR_REQUEST_DER_H
#define QUENVAR_REQUEST_DER_H

#include <stddef.h>

#include <string>
#include <vector>

typedef std::vector<unsigned char> Bytes;

enum { SHA256_BYTES = 32 };

// The DER prefix of DigestInfo { sha256, NULL } before the 32 hash bytes.
extern const unsigned char kSha256DigestInfoPrefix[19];

// The DigestInfo of a SHA-256 hash: prefix then hash (51 bytes). False when
// the hash is not 32 bytes long.
bool sha256DigestInfo(const unsigned char *hash, size_t hashLength, Bytes *digestInfo);

// A DER length in its short or long form.
void appendDerLength(Bytes *out, size_t length);

// ECDSA-Sig-Value ::= SEQUENCE { r INTEGER, s INTEGER } from the token's
// signature, r and s of equal length one after the other: each integer
// without its leading zero octets, with one zero octet before a set top bit.
// False for an empty or odd-length signature.
bool ecdsaSignatureDer(const unsigned char *raw, size_t rawLength, Bytes *der);

// "-----BEGIN LABEL-----", Base64 in lines of 64 characters, "-----END LABEL-----",
// each line ending in "\n".
std::string pemArmour(const unsigned char *der, size_t length, const char *label);

#endif
