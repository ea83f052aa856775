/*
 * Hand-encodes DER for tests. tlv writes a tag, a length and the content; seq, set, attr and
 * extension nest tlv calls into larger structures. buildCertificate assembles a whole certificate
 * from a CertSpec, filling in default issuer and subject names and fixed validity times. hex
 * renders bytes as lowercase hex pairs.
 */
#include "der_builder.h"

#include <stdio.h>

Der tlv(unsigned char tag, const Der &content) {
    Der out{tag};
    size_t n = content.size();
    // Short lengths take one octet. From 0x80 up, the first octet is 0x80 plus the count of length
    // octets that follow; for example, 300 content bytes give 82 01 2C.
    if (n < 0x80) {
        out.push_back((unsigned char)n);
    } else {
        Der len;
        // Each pass takes the lowest byte and inserts it at the front, so the length octets end up
        // big-endian.
        for (size_t m = n; m != 0; m >>= 8)
            len.insert(len.begin(), (unsigned char)(m & 0xFF));
        out.push_back((unsigned char)(0x80 | len.size()));
        out.insert(out.end(), len.begin(), len.end());
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Der concat(std::initializer_list<Der> parts) {
    Der out;
    for (const Der &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Der seq(std::initializer_list<Der> parts) { return tlv(0x30, concat(parts)); }
Der set(std::initializer_list<Der> parts) { return tlv(0x31, concat(parts)); }
Der bytesOf(const std::string &text) { return Der(text.begin(), text.end()); }

Der attr(const Der &oidContent, unsigned char stringTag, const Der &value) {
    return seq({tlv(0x06, oidContent), tlv(stringTag, value)});
}

const Der kCommonName = {0x55, 0x04, 0x03};
const Der kOrganization = {0x55, 0x04, 0x0A};
const Der kCountry = {0x55, 0x04, 0x06};
const Der kSubjectKeyIdentifier = {0x55, 0x1D, 0x0E};

Der extension(const Der &oidContent, const Der &value, bool critical) {
    if (critical)
        return seq({tlv(0x06, oidContent), tlv(0x01, {0xFF}), tlv(0x04, value)});
    return seq({tlv(0x06, oidContent), tlv(0x04, value)});
}

Der buildCertificate(const CertSpec &spec) {
    Der sha256WithRsa = seq({tlv(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B}), tlv(0x05, {})});
    Der issuer = spec.issuer.empty() ? seq({set({attr(kCommonName, 0x0C, bytesOf("Test CA"))})}) : spec.issuer;
    Der subject = spec.subject.empty() ? seq({set({attr(kCommonName, 0x0C, bytesOf("Test"))})}) : spec.subject;
    Der validity = seq({tlv(0x17, bytesOf("250101000000Z")), tlv(0x17, bytesOf("350101000000Z"))});
    // The leading 0x00 is the BIT STRING's unused-bits octet, which CertSpec.keyBits leaves out.
    Der bits{0x00};
    bits.insert(bits.end(), spec.keyBits.begin(), spec.keyBits.end());
    Der keyInfo = seq({seq({tlv(0x06, spec.keyAlgorithmOid), tlv(0x05, {})}), tlv(0x03, bits)});
    Der tbsContent;
    // This wraps INTEGER 2 in [0]; when withVersion is false the field is omitted.
    if (spec.withVersion)
        tbsContent = tlv(0xA0, tlv(0x02, {0x02}));
    tbsContent = concat({tbsContent, tlv(0x02, spec.serialContent), sha256WithRsa, issuer, validity, subject, keyInfo});
    // The [3] extensions wrapper is added only when at least one extension is given.
    if (!spec.extensions.empty()) {
        Der list;
        for (const Der &e : spec.extensions)
            list.insert(list.end(), e.begin(), e.end());
        tbsContent = concat({tbsContent, tlv(0xA3, tlv(0x30, list))});
    }
    // The same algorithm sequence is repeated outside the signed part, followed by a fixed
    // three-byte BIT STRING as the signature.
    return seq({tlv(0x30, tbsContent), sha256WithRsa, tlv(0x03, {0x00, 0xAB, 0xCD})});
}

std::string hex(const Der &bytes) {
    std::string out;
    char two[3];
    for (unsigned char b : bytes) {
        // A buffer of three holds two digits plus snprintf's terminating NUL.
        snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}
