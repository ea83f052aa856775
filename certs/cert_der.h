// Reading the parts of an X.509 certificate that the import derives its
// attributes from: a small DER walker and SHA-1. Portable: standard library
// only, so that it is unit-tested and fuzzed natively.
#ifndef QUENVAR_CERT_DER_H
#define QUENVAR_CERT_DER_H

#include <stddef.h>
#include <stdint.h>

// One DER element: tag, where its content starts and how long it is, and the
// whole element (tag and length octets included).
struct DerElement {
    unsigned char tag;
    const unsigned char *content;
    size_t length;
    const unsigned char *start;
    size_t total;
};

// Reads the element at the start of [data, data + size): one-octet tags only,
// definite lengths of at most four octets, content wholly inside the input.
bool derRead(const unsigned char *data, size_t size, DerElement *element);

// The fields of a certificate the import uses. Every pointer points into the
// certificate bytes given to parseCertificate.
struct CertificateFields {
    DerElement serialNumber;   // the INTEGER
    DerElement issuer;         // the Name, whole
    DerElement subject;        // the Name, whole
    DerElement keyAlgorithm;   // the OID of subjectPublicKeyInfo's algorithm
    const unsigned char *publicKeyBits; // BIT STRING value without its unused-bits octet
    size_t publicKeyBitsLength;
    bool hasKeyIdentifierExtension;     // a subjectKeyIdentifier extension is present
    DerElement keyIdentifierExtension;  // its extnValue OCTET STRING
};

// 0: parsed; 1: the bytes do not begin with an X.509 certificate whose
// structure up to the extensions is sound. Bytes after the certificate are
// ignored (the object keeps them in its value, as the file had them).
int parseCertificate(const unsigned char *der, size_t size, CertificateFields *fields);

// True when the OID element's content equals the given DER content octets.
bool oidEquals(const DerElement &oid, const unsigned char *content, size_t length);

// rsaEncryption, 1.2.840.113549.1.1.1.
bool isRsaKeyAlgorithm(const CertificateFields &fields);

// Modulus of an RSA subjectPublicKey (RSAPublicKey's first INTEGER, without
// leading zero octets). False when the key bits are not an RSAPublicKey.
bool rsaModulus(const CertificateFields &fields, const unsigned char **modulus, size_t *length);

enum { SHA1_DIGEST_LENGTH = 20 };
void sha1(const unsigned char *data, size_t size, unsigned char digest[SHA1_DIGEST_LENGTH]);

#endif
