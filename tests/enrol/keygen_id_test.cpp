// The identifier of a generated pair: SHA-1 against the published vectors and
// boundary lengths, the RSAPublicKey encoding, and the EC point in either form,
// compared with what OpenSSL computed for the same keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keygen_id.h"
#include "keygen_test_vectors.h"

namespace {

std::string sha1Hex(const std::string &text) {
    unsigned char digest[SHA1_DIGEST_BYTES];
    sha1((const unsigned char *)text.data(), text.size(), digest);
    return toHex(digest, sizeof digest);
}

TEST(KeygenSha1, KnownVectorsAndBlockBoundaries) {
    struct Case {
        std::string input;
        const char *digest;
    } cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        // 55 bytes end in one block, 56 need a second for the length, 64 and
        // 119 cross whole blocks.
        {std::string(55, 'x'), "cef734ba81a024479e09eb5a75b6ddae62e6abf1"},
        {std::string(56, 'x'), "901305367c259952f4e7af8323f480d59f81335b"},
        {std::string(64, 'x'), "bb2fa3ee7afb9f54c6dfb5d021f14b1ffe40c163"},
        {std::string(119, 'x'), "4300320394f7ee239bcdce7d3b8bcee173a0cd5c"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(sha1Hex(c.input), c.digest) << "input of " << c.input.size() << " bytes";
}

TEST(KeygenId, RsaMatchesOpenSsl) {
    std::vector<unsigned char> modulus = fromHex(kRsa1024Modulus), exponent = {0x01, 0x00, 0x01};
    // Modules give the values with or without leading zero bytes; the
    // identifier is the same.
    std::vector<unsigned char> paddedModulus = modulus, paddedExponent = {0x00, 0x01, 0x00, 0x01};
    paddedModulus.insert(paddedModulus.begin(), 0x00);
    struct Case {
        const char *name;
        const std::vector<unsigned char> *modulus, *exponent;
    } cases[] = {{"as made", &modulus, &exponent},
                 {"modulus with a zero byte before", &paddedModulus, &exponent},
                 {"exponent in four bytes", &modulus, &paddedExponent}};
    for (const Case &c : cases) {
        unsigned char id[SHA1_DIGEST_BYTES];
        ASSERT_TRUE(rsaKeyPairId(c.modulus->data(), c.modulus->size(), c.exponent->data(), c.exponent->size(), id))
            << c.name;
        EXPECT_EQ(toHex(id, sizeof id), kRsa1024Id) << c.name;
    }
}

TEST(KeygenId, RsaPublicKeyEncoding) {
    // The modulus' top bit is set: its INTEGER gets a zero byte, and 129
    // content bytes take the two-byte long form of the length.
    std::vector<unsigned char> modulus = fromHex(kRsa1024Modulus), exponent = {0x01, 0x00, 0x01};
    unsigned char der[200];
    size_t n = encodeRsaPublicKey(modulus.data(), modulus.size(), exponent.data(), exponent.size(), der, sizeof der);
    ASSERT_EQ(n, 140u);
    EXPECT_EQ(toHex(der, 7), "30818902818100");
    EXPECT_EQ(toHex(der + 135, 5), "0203010001");
    EXPECT_EQ(encodeRsaPublicKey(modulus.data(), modulus.size(), exponent.data(), exponent.size(), der, 139), 0u)
        << "one byte short of room";
    EXPECT_EQ(encodeRsaPublicKey(modulus.data(), 0, exponent.data(), exponent.size(), der, sizeof der), 0u);
    // A small positive value without its top bit stays as it is.
    unsigned char one[] = {0x00, 0x00, 0x05}, three[] = {0x03};
    n = encodeRsaPublicKey(one, sizeof one, three, sizeof three, der, sizeof der);
    EXPECT_EQ(toHex(der, n), "3006020105020103");
}

TEST(KeygenId, EcPointInEitherFormMatchesOpenSsl) {
    std::vector<unsigned char> p256 = fromHex(kP256Point), p521 = fromHex(kP521Point);
    struct Case {
        const char *name;
        std::vector<unsigned char> value;
        size_t pointLength;
        const char *id;
    } cases[] = {
        {"P-256 in its OCTET STRING", octetString(p256), 65, kP256Id},
        {"P-256 raw", p256, 65, kP256Id},
        {"P-256 curve not known", octetString(p256), 0, kP256Id},
        {"P-521 in its OCTET STRING (long form length)", octetString(p521), 133, kP521Id},
        {"P-521 raw", p521, 133, kP521Id},
    };
    for (const Case &c : cases) {
        unsigned char id[SHA1_DIGEST_BYTES];
        ASSERT_TRUE(ecKeyPairId(c.value.data(), c.value.size(), c.pointLength, id)) << c.name;
        EXPECT_EQ(toHex(id, sizeof id), c.id) << c.name;
    }
}

TEST(KeygenId, EcValuesThatAreNoPointAreRefused) {
    std::vector<unsigned char> p256 = fromHex(kP256Point);
    std::vector<unsigned char> wrapped = octetString(p256);
    std::vector<unsigned char> truncated(wrapped.begin(), wrapped.end() - 1);
    std::vector<unsigned char> compressed = {0x04, 0x21, 0x02};
    compressed.insert(compressed.end(), p256.begin() + 1, p256.begin() + 33);
    std::vector<unsigned char> longerLength = {0x04, 0x82, 0x00, 0x41};
    longerLength.insert(longerLength.end(), p256.begin(), p256.end());
    struct Case {
        const char *name;
        std::vector<unsigned char> value;
        size_t pointLength;
    } cases[] = {
        {"empty", {}, 65},
        {"one byte short", truncated, 65},
        {"compressed point", compressed, 33},
        {"P-256 point where P-384 is expected", wrapped, 97},
        {"trailing byte", [&] {
             std::vector<unsigned char> v = wrapped;
             v.push_back(0);
             return v;
         }(),
         65},
    };
    for (const Case &c : cases) {
        unsigned char id[SHA1_DIGEST_BYTES];
        const unsigned char *point = nullptr;
        size_t length = 99;
        bool found = ecPointFromAttribute(c.value.data(), c.value.size(), c.pointLength, &point, &length);
        bool idMade = ecKeyPairId(c.value.data(), c.value.size(), c.pointLength, id);
        EXPECT_FALSE(found) << c.name;
        EXPECT_FALSE(idMade) << c.name;
        EXPECT_EQ(point, nullptr) << c.name;
    }
    // A length in more bytes than it needs still covers the value exactly:
    // the point inside is the same one.
    const unsigned char *point = nullptr;
    size_t length = 0;
    ASSERT_TRUE(ecPointFromAttribute(longerLength.data(), longerLength.size(), 65, &point, &length));
    EXPECT_EQ(toHex(point, length), kP256Point);
}

} // namespace

namespace {

// What a module answers is outside input: every truncation of good values and
// a run of random ones are read without reading outside them (the sanitizers
// watch), and a point found always lies inside the value.
TEST(KeygenId, OutsideValuesAreReadWithinTheirBounds) {
    std::vector<std::vector<unsigned char>> seeds = {octetString(fromHex(kP256Point)),
                                                     octetString(fromHex(kP521Point)), fromHex(kP256Point)};
    unsigned state = 12345;
    for (int i = 0; i < 2000; ++i) {
        std::vector<unsigned char> value((size_t)(i % 140));
        for (unsigned char &b : value) {
            state = state * 1103515245u + 12345u;
            b = (unsigned char)(state >> 16);
        }
        if (i % 3 == 0 && !value.empty())
            value[0] = 0x04;
        seeds.push_back(value);
    }
    for (const std::vector<unsigned char> &seed : seeds) {
        for (size_t length = 0; length <= seed.size(); ++length) {
            // A copy of exactly that length, so that a read past it is caught.
            std::vector<unsigned char> value(seed.begin(), seed.begin() + length);
            for (size_t pointLength : {(size_t)0, (size_t)65, (size_t)133}) {
                const unsigned char *point = nullptr;
                size_t found = 0;
                if (ecPointFromAttribute(value.data(), value.size(), pointLength, &point, &found)) {
                    ASSERT_GE(point, value.data());
                    ASSERT_LE(point + found, value.data() + value.size());
                    ASSERT_EQ(point[0], 0x04);
                }
            }
            unsigned char id[SHA1_DIGEST_BYTES], der[64];
            rsaKeyPairId(value.data(), value.size(), value.data(), value.size(), id);
            size_t n = encodeRsaPublicKey(value.data(), value.size(), value.data(), value.size(), der, sizeof der);
            ASSERT_LE(n, sizeof der);
        }
    }
}

} // namespace
