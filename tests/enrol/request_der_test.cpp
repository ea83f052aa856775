// The DigestInfo that CKM_RSA_PKCS signs, the DER of an ECDSA signature from
// the token's r||s, the EC point out of CKA_EC_POINT, and PEM armour.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include "request_der.h"

namespace {

Bytes hex(const char *text) {
    Bytes out;
    for (size_t i = 0; text[i] != 0 && text[i + 1] != 0; i += 2) {
        unsigned value = 0;
        sscanf(text + i, "%2x", &value);
        out.push_back((unsigned char)value);
    }
    return out;
}

TEST(RequestDigestInfo, Sha256PrefixThenTheHash) {
    // DigestInfo ::= SEQUENCE { AlgorithmIdentifier { id-sha256, NULL }, OCTET STRING }
    EXPECT_EQ(Bytes(kSha256DigestInfoPrefix, kSha256DigestInfoPrefix + sizeof kSha256DigestInfoPrefix),
              hex("3031300d060960864801650304020105000420"));
    Bytes hash(SHA256_BYTES);
    for (size_t i = 0; i < hash.size(); ++i)
        hash[i] = (unsigned char)(0xA0 + i);
    Bytes info;
    ASSERT_TRUE(sha256DigestInfo(hash.data(), hash.size(), &info));
    ASSERT_EQ(info.size(), 51u);
    EXPECT_EQ(info[1] + 2u, info.size()) << "the outer length covers the whole";
    EXPECT_EQ(Bytes(info.end() - 32, info.end()), hash);
    EXPECT_FALSE(sha256DigestInfo(hash.data(), 20, &info));
    EXPECT_TRUE(info.empty());
}

TEST(RequestEcdsaSignature, IntegersLoseLeadingZerosAndGainOneBeforeATopBit) {
    const struct {
        const char *what;
        const char *raw;
        const char *der;
    } cases[] = {
        {"plain", "1122334455667788", "300c020411223344020455667788"},
        {"r with its top bit set", "8122334455667788", "300d02050081223344020455667788"},
        {"s with its top bit set", "11223344f5667788", "300d020411223344020500f5667788"},
        {"r with leading zeros", "0000334455667788", "300a02023344020455667788"},
        {"leading zero then a top bit", "0080334455667788", "300c020400803344020455667788"},
        {"r all zero", "0000000055667788", "3009020100020455667788"},
        {"both top bits", "ff000000ff000000", "300e020500ff000000020500ff000000"},
    };
    for (const auto &c : cases) {
        Bytes der;
        Bytes raw = hex(c.raw);
        ASSERT_TRUE(ecdsaSignatureDer(raw.data(), raw.size(), &der)) << c.what;
        EXPECT_EQ(der, hex(c.der)) << c.what;
    }
    Bytes der;
    unsigned char odd[3] = {1, 2, 3};
    EXPECT_FALSE(ecdsaSignatureDer(odd, sizeof odd, &der));
    EXPECT_FALSE(ecdsaSignatureDer(odd, 0, &der));
}

TEST(RequestEcdsaSignature, P521SignatureTakesALongLength) {
    // 66-byte r and s with their top bits set: 2 x (2 + 67) = 138 content octets.
    Bytes raw(132, 0x01);
    raw[0] = 0x81;
    raw[66] = 0xC1;
    Bytes der;
    ASSERT_TRUE(ecdsaSignatureDer(raw.data(), raw.size(), &der));
    ASSERT_EQ(der.size(), 3u + 138u);
    EXPECT_EQ(der[0], 0x30);
    EXPECT_EQ(der[1], 0x81);
    EXPECT_EQ(der[2], 138);
    EXPECT_EQ(der[3], 0x02);
    EXPECT_EQ(der[4], 67);
    EXPECT_EQ(der[5], 0x00);
    EXPECT_EQ(der[6], 0x81);
}

TEST(RequestPem, Base64VectorsAndLinesOf64) {
    const struct {
        const char *data;
        const char *base64;
    } vectors[] = {{"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"foobar", "Zm9vYmFy"}};
    for (const auto &v : vectors)
        EXPECT_EQ(pemArmour((const unsigned char *)v.data, strlen(v.data), "X"),
                  std::string("-----BEGIN X-----\n") + v.base64 + "\n-----END X-----\n");

    Bytes data(49, 0xFF);
    std::string pem = pemArmour(data.data(), 48, "CERTIFICATE REQUEST");
    EXPECT_EQ(pem, "-----BEGIN CERTIFICATE REQUEST-----\n" + std::string(64, '/') +
                       "\n-----END CERTIFICATE REQUEST-----\n");
    pem = pemArmour(data.data(), data.size(), "CERTIFICATE");
    EXPECT_EQ(pem, "-----BEGIN CERTIFICATE-----\n" + std::string(64, '/') + "\n/w==\n-----END CERTIFICATE-----\n");
}

} // namespace
