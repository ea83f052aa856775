// The attributes of a certificate object, derived from the certificate's DER:
// key identifier, serial number, label, subject and issuer, and the template
// that creates the object. Portable: standard library and pkcs11.h only.
#ifndef QUENVAR_CERT_RULES_H
#define QUENVAR_CERT_RULES_H

#include <stddef.h>

#include <vector>

#include "cert_der.h"
#include "pkcs11.h"

typedef std::vector<unsigned char> Bytes;

// Result codes of importCertificate that the derivation can give.
enum {
    CERT_IMPORTED = 0,
    CERT_NO_SOURCE = 1,
    CERT_FILE_UNREADABLE = 2,
    CERT_IS_PFX = 4,
    CERT_INVALID = 5,
    CERT_SUBJECT_UNDECODABLE = 6,
    CERT_SUBJECT_UNENCODABLE = 8,
    CERT_ISSUER_UNDECODABLE = 9,
    CERT_ISSUER_UNENCODABLE = 10,
    CERT_TOKEN_ERROR_BASE = 10 // 10 + the CKR_* value of C_CreateObject
};

// A result of the import, export and viewing routines: one of the small codes,
// or CERT_TOKEN_ERROR_BASE + rv for a module call that failed. Wider than any
// rv, so that every rv (the vendor-defined range from 0x80000000 included)
// keeps its own value and never reads as one of the small codes. Where
// CK_ULONG is 32 bits (every Windows build) a 64-bit integer is wider; where it
// is 64 bits (the native build and its tests) only a 128-bit one is.
#if defined(_WIN32) || !defined(__SIZEOF_INT128__)
typedef long long CertResult;
#else
__extension__ typedef __int128 CertResult;
#endif
static_assert(sizeof(CertResult) > sizeof(CK_ULONG), "a CertResult holds 10 + any rv");
inline CertResult tokenErrorResult(CK_RV rv) { return CERT_TOKEN_ERROR_BASE + (CertResult)(unsigned long long)rv; }
// True for a result that tokenErrorResult made (rv != CKR_OK).
inline bool isTokenErrorResult(CertResult result) { return result > CERT_TOKEN_ERROR_BASE; }
inline CK_RV tokenErrorRv(CertResult result) { return (CK_RV)(result - CERT_TOKEN_ERROR_BASE); }

// The label's UTF-8 store: a UTF8String common name converts into 200 bytes
// with its terminator, and the fallback fills at most 200 bytes.
enum { LABEL_STORE_BYTES = 200 };

// The DER INTEGER of the serial number taken as an unsigned number: the
// content octets without leading zeros, one zero octet before a set top bit.
// False when the INTEGER has no content octets.
bool encodeSerialNumber(const unsigned char *content, size_t length, Bytes *der);

// The key identifier: the subjectKeyIdentifier's octets, or the SHA-1 of the
// public-key bits when there is no such extension. False (no CKA_ID) when the
// extension is present but does not decode.
bool keyIdentifier(const CertificateFields &fields, Bytes *identifier);

// True when the element is a Name: SEQUENCE OF SET OF SEQUENCE { OID, value }.
bool nameDecodes(const DerElement &name);

// The label from the first commonName in RDN order. False when the name has
// no commonName. The UTF8String rule: the text as UTF-16 converted to UTF-8
// when that fits the store with its terminator, otherwise each character up
// to U+00FF as one byte, stopping before the first character above it or at
// the store's end. A BMPString gives its UTF-16 code units least significant
// byte first, a UniversalString its 32-bit characters likewise; every other
// string type its octets.
bool commonNameLabel(const DerElement &name, Bytes *label);

// Everything a certificate object is made of.
struct CertificateObject {
    Bytes value;
    bool hasId;
    Bytes id;
    Bytes serialNumber;
    bool hasLabel;
    Bytes label;
    Bytes subject;
    Bytes issuer;
};

// Derives the object from the certificate bytes: 0, or CERT_INVALID (not a
// certificate, or a serial number that cannot be encoded),
// CERT_SUBJECT_UNDECODABLE or CERT_ISSUER_UNDECODABLE.
int deriveCertificateObject(const unsigned char *der, size_t size, CertificateObject *object);

enum { CERT_TEMPLATE_MAX = 11 };
// The certificate template in its order; returns the attribute count. The
// attributes point into `object` and into constants.
CK_ULONG buildCertificateTemplate(const CertificateObject &object, CK_ATTRIBUTE templ[CERT_TEMPLATE_MAX]);

// The number in the viewer's file name "cert<n>.crt": the first draw of the
// classic linear congruential generator seeded with the current second
// (state * 214013 + 2531011, bits 16 to 30), 0 to 32767.
int viewerFileNumber(unsigned long seconds);

#endif
