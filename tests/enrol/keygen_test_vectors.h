// Public keys made once with OpenSSL, and the identifiers OpenSSL computed for
// them: `openssl dgst -sha1` over `openssl rsa -RSAPublicKey_out -outform DER`
// (RSA) or over the uncompressed point at the end of `openssl ec -pubout
// -conv_form uncompressed -outform DER` (EC); each equals the
// subjectKeyIdentifier of `openssl req -x509 -addext subjectKeyIdentifier=hash`
// on the same key.
#ifndef QTM_KEYGEN_TEST_VECTORS_H
#define QTM_KEYGEN_TEST_VECTORS_H

#include <string>
#include <vector>

static const char kRsa1024Modulus[] =
    "D4B4313F47B6E277C0998B12F2A7747A4E0F9D1E3CEAF78C413DCC927D19F483193E2FF42F35E52C37793A5CF7B2E294C72582513602D08A"
    "2B991A31A0AC7BD0754B1BDFDDEF4EC976E4FDF38718794B57B4F8C3C877D71EEC0651E8BD5ABB50977A8B840951EA82BAA12A46FC99244A"
    "1726EAA0665C126146589CC18B75C3C5";
static const char kRsa1024Id[] = "62fbd0eaa6faf985e873cdb8f1d40bbedec1b2e3";

static const char kP256Point[] = "045f29a28448a996ff7675852d96d7a476e3ef3b3a9f4ab5304f103f53cc6b1b8bf52aba8a2639990515"
                                 "80c03a6ef633e2554c8ba6f132979071d8d7a7908a8ffe";
static const char kP256Id[] = "583b12fc71448d0d34f2eda08b6b3b95f3d178ff";

static const char kP521Point[] =
    "0401f66e90fe5e6f38875f1c1e03b819335d253e4b8440e2c442141a7d2dcafb3a239207707aef649519760e629a8c93fbcb67c57d8486f6"
    "56824a9f6ea31ca3ccdcf400c8064589eaef79cb512386d45ddf1df5c2c814207bdc1db1d6db69a88d9c9d91a43a02db578b0bddbc2a42ff"
    "c5222b322d98e67e3d960dc034cc106ea14d3288f4";
static const char kP521Id[] = "d9963289de55d0673f4221dcc541b4b3ef03868e";

inline std::vector<unsigned char> fromHex(const std::string &hex) {
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back((unsigned char)std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

inline std::string toHex(const unsigned char *data, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// The point as CKA_EC_POINT should hold it: a DER OCTET STRING.
inline std::vector<unsigned char> octetString(const std::vector<unsigned char> &point) {
    std::vector<unsigned char> out = {0x04};
    if (point.size() >= 0x80)
        out.push_back(0x81);
    out.push_back((unsigned char)point.size());
    out.insert(out.end(), point.begin(), point.end());
    return out;
}

#endif
