// Builds DER for the tests: certificates with the serial number, names, key
// and extensions a case needs (the signature is never checked by the import).
#ifndef QTM_DER_BUILDER_H
#define QTM_DER_BUILDER_H

#include <initializer_list>
#include <string>
#include <vector>

typedef std::vector<unsigned char> Der;

Der tlv(unsigned char tag, const Der &content);
Der seq(std::initializer_list<Der> parts);
Der set(std::initializer_list<Der> parts);
Der bytesOf(const std::string &text);
Der concat(std::initializer_list<Der> parts);

// AttributeTypeAndValue with the OID's content octets and a string value.
Der attr(const Der &oidContent, unsigned char stringTag, const Der &value);
extern const Der kCommonName, kOrganization, kCountry;

struct CertSpec {
    Der serialContent = {0x01};
    Der issuer;  // a whole Name; empty: CN=Test CA
    Der subject; // a whole Name; empty: CN=Test
    Der keyBits = {0x30, 0x03, 0x02, 0x01, 0x05}; // subjectPublicKey value (without unused-bits octet)
    Der keyAlgorithmOid = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
    std::vector<Der> extensions; // each a whole Extension
    bool withVersion = true;
};
Der buildCertificate(const CertSpec &spec);
// Extension { extnID, extnValue } with an optional critical flag.
Der extension(const Der &oidContent, const Der &value, bool critical = false);
extern const Der kSubjectKeyIdentifier;

std::string hex(const Der &bytes);

#endif
