// Sample objects for the object and attribute tests.
#include "conformance.h"

// Builds n deterministic bytes. Byte i is the low byte of 0x5A ^ (i * 7), and then byte 0 is
// replaced by first. For example, n = 3 with first 0xC3 gives C3 5D 54. Equal arguments always
// give equal bytes. That is why the RSA public and private samples share one modulus, and why a
// test can rebuild the private exponent to search for it. n = 0 gives an empty string and does not
// touch bytes[0].
std::string sampleBytes(size_t n, unsigned char first) {
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; ++i) bytes[i] = (char)(0x5A ^ (i * 7));
    if (n) bytes[0] = (char)first;
    return bytes;
}

// The name is looked up by the kind's numeric value, so entry i names the kind whose value is i.
const char* sampleName(SampleKind kind) {
    static const char* const names[] = {"Data",      "Certificate",   "RsaPublicKey",
                                        "RsaPrivateKey", "EcPublicKey", "EcPrivateKey",
                                        "GenericSecret", "AesKey",    "Des3Key"};
    return names[kind];
}

Template sampleObject(SampleKind kind) {
    // prime256v1 and an uncompressed point in an OCTET STRING.
    static const std::string ecParams("\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07", 10);
    // 67 bytes: a 3-byte prefix followed by 64 sample bytes that start with 0x11.
    static const std::string ecPoint = std::string("\x04\x41\x04", 3) + sampleBytes(64, 0x11);
    static const std::string subject("\x30\x11\x31\x0f\x30\x0d\x06\x03\x55\x04\x03\x0c\x06Sample",
                                     19);
    // Each case adds CKA_CLASS first, then the key or certificate type, then the values that class
    // needs. A kind that matches no case returns an empty template.
    Template t;
    switch (kind) {
    case SAMPLE_DATA:
        t.ulong(CKA_CLASS, CKO_DATA).bytes(CKA_VALUE, "sample data");
        break;
    case SAMPLE_CERTIFICATE:
        t.ulong(CKA_CLASS, CKO_CERTIFICATE)
            .ulong(CKA_CERTIFICATE_TYPE, CKC_X_509)
            .bytes(CKA_SUBJECT, subject)
            .bytes(CKA_VALUE, std::string("\x30\x82\x01\x00", 4) + sampleBytes(256, 0x30));
        break;
    case SAMPLE_RSA_PUBLIC:
        t.ulong(CKA_CLASS, CKO_PUBLIC_KEY)
            .ulong(CKA_KEY_TYPE, CKK_RSA)
            .bytes(CKA_MODULUS, sampleBytes(256, 0xC3))
            .bytes(CKA_PUBLIC_EXPONENT, std::string("\x01\x00\x01", 3));
        break;
    case SAMPLE_RSA_PRIVATE:
        t.ulong(CKA_CLASS, CKO_PRIVATE_KEY)
            .ulong(CKA_KEY_TYPE, CKK_RSA)
            .bytes(CKA_MODULUS, sampleBytes(256, 0xC3))
            .bytes(CKA_PUBLIC_EXPONENT, std::string("\x01\x00\x01", 3))
            .bytes(CKA_PRIVATE_EXPONENT, sampleBytes(256, 0x41))
            .bytes(CKA_PRIME_1, sampleBytes(128, 0xE1))
            .bytes(CKA_PRIME_2, sampleBytes(128, 0xD2))
            .bytes(CKA_EXPONENT_1, sampleBytes(128, 0x61))
            .bytes(CKA_EXPONENT_2, sampleBytes(128, 0x52))
            .bytes(CKA_COEFFICIENT, sampleBytes(128, 0x33));
        break;
    case SAMPLE_EC_PUBLIC:
        t.ulong(CKA_CLASS, CKO_PUBLIC_KEY)
            .ulong(CKA_KEY_TYPE, CKK_EC)
            .bytes(CKA_EC_PARAMS, ecParams)
            .bytes(CKA_EC_POINT, ecPoint);
        break;
    case SAMPLE_EC_PRIVATE:
        t.ulong(CKA_CLASS, CKO_PRIVATE_KEY)
            .ulong(CKA_KEY_TYPE, CKK_EC)
            .bytes(CKA_EC_PARAMS, ecParams)
            .bytes(CKA_VALUE, sampleBytes(32, 0x7E));
        break;
    case SAMPLE_GENERIC_SECRET:
        t.ulong(CKA_CLASS, CKO_SECRET_KEY)
            .ulong(CKA_KEY_TYPE, CKK_GENERIC_SECRET)
            .bytes(CKA_VALUE, sampleBytes(24, 0x24));
        break;
    case SAMPLE_AES:
        t.ulong(CKA_CLASS, CKO_SECRET_KEY).ulong(CKA_KEY_TYPE, CKK_AES).bytes(CKA_VALUE, sampleBytes(16, 0x16));
        break;
    case SAMPLE_DES3:
        t.ulong(CKA_CLASS, CKO_SECRET_KEY).ulong(CKA_KEY_TYPE, CKK_DES3).bytes(CKA_VALUE, sampleBytes(24, 0x3D));
        break;
    }
    return t;
}
