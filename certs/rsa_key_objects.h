// RSA key objects from a key blob: the platform's PRIVATEKEYBLOB turned into a
// PKCS#11 public-key and private-key object pair. Portable: standard library
// and pkcs11.h only; the module and the session are passed in.
#ifndef QUENVAR_RSA_KEY_OBJECTS_H
#define QUENVAR_RSA_KEY_OBJECTS_H

#include <stddef.h>

#include "cert_rules.h"
#include "pkcs11.h"

// The blob's seven components after conversion: pointers into the blob, each
// in big-endian order at its full length.
struct RsaKeyParts {
    size_t n; // (bitlen + 7) / 8
    size_t h; // n / 2
    unsigned char *modulus, *prime1, *prime2, *exponent1, *exponent2, *coefficient, *privateExponent;
    unsigned char publicExponent[4]; // big-endian, without leading zeros
    size_t publicExponentLength;
};

// Offset of the modulus: BLOBHEADER (8), magic (4), bitlen (4), pubexp (4).
enum { RSA_BLOB_HEADER_BYTES = 20 };

// Locates the components and reverses each in place. False, with the blob
// untouched, when bitlen is 0 or the blob is shorter than bitlen requires.
bool convertRsaKeyBlob(unsigned char *blob, size_t size, RsaKeyParts *parts);

// True when the blob holds the whole key its bitlen announces (what
// convertRsaKeyBlob accepts), without changing it.
bool rsaKeyBlobComplete(const unsigned char *blob, size_t size);

// True when the blob's parts make one RSA key: the modulus is the product of
// the primes, each CRT exponent inverts the public exponent and is the
// private exponent reduced by its prime less one, and the coefficient inverts
// the second prime modulo the first. A reader that stops at a short part and
// leaves the rest of the blob unwritten (Wine's PFX reader does so for a part
// with a leading zero byte) gives a blob that fails here.
bool rsaKeyBlobHoldsTogether(const unsigned char *blob, size_t size);

// True when the blob's modulus (little-endian) equals the big-endian modulus
// given, leading zeros aside: the key belongs to that certificate.
bool rsaKeyBlobMatchesModulus(const unsigned char *blob, size_t size, const unsigned char *modulus, size_t length);

// What the three key objects share with their certificate.
struct KeyObjectNames {
    const unsigned char *label;
    size_t labelLength;
    const unsigned char *id;
    size_t idLength;
    const unsigned char *subject;
    size_t subjectLength;
};

enum { RSA_PUBLIC_TEMPLATE_MAX = 13, RSA_PRIVATE_TEMPLATE_MAX = 21 };

// The templates in their order; each returns its attribute count. A private
// key that may not be extracted is also sensitive, so that nobody reads its
// components from the token.
CK_ULONG buildRsaPublicTemplate(const RsaKeyParts &parts, const KeyObjectNames &names,
                                CK_ATTRIBUTE templ[RSA_PUBLIC_TEMPLATE_MAX]);
CK_ULONG buildRsaPrivateTemplate(const RsaKeyParts &parts, const KeyObjectNames &names, bool extractable,
                                 CK_ATTRIBUTE templ[RSA_PRIVATE_TEMPLATE_MAX]);

// Result codes of createRsaKeyObjects besides 0 and 10 + rv.
enum { RSA_BLOB_REFUSED = 5 };

// Converts the blob and creates the public key, then, only if that worked, the
// private key, on `session`. 0: both created; RSA_BLOB_REFUSED: the blob does
// not hold the key its bitlen announces (nothing created); 10 + rv: the first
// C_CreateObject that failed. The handles of the objects it created go to
// created[0..*createdCount).
CertResult createRsaKeyObjectsOn(CK_FUNCTION_LIST *module, CK_SESSION_HANDLE session, unsigned char *blob, size_t size,
                          bool extractable, const KeyObjectNames &names, CK_OBJECT_HANDLE created[2],
                          int *createdCount);

#endif
