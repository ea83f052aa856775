// The parts of a request and of a self-signed certificate that are held to
// the standards here rather than left to a platform encoder: the signature
// algorithm (sha256WithRSAEncryption with its NULL parameters, ECDSA with the
// hash that follows the curve and no parameters), the validity (UTCTime
// through 2049, GeneralizedTime from 2050), the signature's length checked
// against the key, the EC point read by its curve, and the outer SEQUENCEs.
// Portable: standard library and pkcs11.h only.
#ifndef QUENVAR_REQUEST_X509_H
#define QUENVAR_REQUEST_X509_H

#include <stddef.h>
#include <stdint.h>

#include "keygen_rules.h"
#include "pkcs11.h"
#include "request_der.h"

enum RequestHash { REQUEST_SHA256, REQUEST_SHA384, REQUEST_SHA512 };

// 32, 48 or 64.
size_t requestHashBytes(RequestHash hash);

// The key type entry (EC P-256, P-384, P-521) whose named curve CKA_EC_PARAMS
// holds, or null for anything else (explicit parameters, unknown curves).
const KeyTypeEntry *curveOfParams(const unsigned char *params, size_t length);

// The curve's field size in bytes (32, 48, 66).
size_t curveFieldBytes(const KeyTypeEntry &curve);

// The hash a key signs with: SHA-256 for RSA, SHA-384 for P-384, SHA-512 for
// P-521. curve is null for RSA.
RequestHash hashForKey(CK_KEY_TYPE keyType, const KeyTypeEntry *curve);

// The uncompressed point of CKA_EC_POINT read with the length the curve
// gives (the reader the key identifier uses). False for a value that is no
// uncompressed point of that curve.
bool curvePoint(const KeyTypeEntry &curve, const unsigned char *value, size_t length, Bytes *point);

// The size of a modulus in bits, counted from its top set bit.
size_t modulusBits(const Bytes &modulus);

// The token's signature fitted to the key. RSA: exactly the modulus length
// (modulusBytes), a shorter one gets its leading zero octets back, an empty or
// a longer one is refused. EC: r||s of exactly twice the curve's field size,
// anything else refused (a DER answer, another curve's length). False when
// refused.
bool fitSignature(CK_KEY_TYPE keyType, const KeyTypeEntry *curve, size_t modulusBytes, Bytes *signature);

// The DER AlgorithmIdentifier of the signature: sha256WithRSAEncryption with
// NULL parameters, or ecdsa-with-SHA256/384/512 with none.
Bytes signatureAlgorithm(CK_KEY_TYPE keyType, RequestHash hash);

// A DigestInfo for CKM_RSA_PKCS of the hash (SHA-256 for RSA keys).
bool rsaDigestInfo(RequestHash hash, const unsigned char *digest, size_t length, Bytes *digestInfo);

// One DER element: tag, length, content.
Bytes derElement(unsigned char tag, const Bytes &content);

// A time as X.509 writes it: UTCTime "YYMMDDHHMMSSZ" for the years 1950 to
// 2049, GeneralizedTime "YYYYMMDDHHMMSSZ" otherwise. Seconds since 1970 UTC.
Bytes x509Time(int64_t seconds);

// Validity ::= SEQUENCE { notBefore Time, notAfter Time }
Bytes x509Validity(int64_t notBefore, int64_t notAfter);

// How long before the moment of signing a new certificate becomes valid:
// clocks differ between the signer and those who check.
enum { REQUEST_NOT_BEFORE_SLACK_SECONDS = 300 };

// The TBSCertificate of a version 3 certificate from its pieces, each already
// DER: serial (big-endian, positive), the signature algorithm, issuer and
// subject names, the validity, the SubjectPublicKeyInfo, and the Extensions
// SEQUENCE (empty for none; it travels in [3]).
Bytes certificateToBeSigned(const Bytes &serial, const Bytes &algorithm, const Bytes &issuer,
                            const Bytes &validity, const Bytes &subject, const Bytes &publicKeyInfo,
                            const Bytes &extensions);

// The signed wrapper of a certificate or of a request:
// SEQUENCE { toBeSigned, algorithm, BIT STRING signature }. The signature is
// the RSA signature or the ECDSA-Sig-Value DER.
Bytes signedWrapper(const Bytes &toBeSigned, const Bytes &algorithm, const Bytes &signature);

#endif
