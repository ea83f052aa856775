// The identifier (CKA_ID) of a key pair made on the token: the SHA-1 of the
// public key's subjectPublicKey bits, the identifier certificate import gives a
// certificate without a subjectKeyIdentifier and the one common CAs put in that
// extension, so an issued certificate lands beside its key. Portable.
#ifndef QUENVAR_KEYGEN_ID_H
#define QUENVAR_KEYGEN_ID_H

#include <stddef.h>

#include "cert_der.h"

// The identifier is as long as a SHA-1 digest (computed by the certificate
// rules' sha1, the one certificate import uses).
enum { SHA1_DIGEST_BYTES = SHA1_DIGEST_LENGTH };

// The DER RSAPublicKey SEQUENCE { modulus INTEGER, publicExponent INTEGER }
// from the unsigned big-endian values (leading zero bytes allowed). Returns the
// bytes written, or 0 when out is too small or a value is empty.
size_t encodeRsaPublicKey(const unsigned char *modulus, size_t modulusLength, const unsigned char *exponent,
                          size_t exponentLength, unsigned char *out, size_t outCapacity);

// The uncompressed point inside CKA_EC_POINT: the DER OCTET STRING the value
// should be, or the raw point some modules give. pointLength is the curve's
// uncompressed length (65, 97, 133), or 0 when not known. Returns false when
// the value is neither; *point then is null.
bool ecPointFromAttribute(const unsigned char *value, size_t valueLength, size_t pointLength,
                          const unsigned char **point, size_t *length);

// The identifiers themselves: SHA-1 over the RSAPublicKey DER, or over the
// uncompressed point. False when the values cannot form a public key.
bool rsaKeyPairId(const unsigned char *modulus, size_t modulusLength, const unsigned char *exponent,
                  size_t exponentLength, unsigned char id[SHA1_DIGEST_BYTES]);
bool ecKeyPairId(const unsigned char *ecPoint, size_t ecPointLength, size_t pointLength,
                 unsigned char id[SHA1_DIGEST_BYTES]);

#endif
