// The parts of a request and a certificate held to the standards: times by
// year, signature lengths by key, points by curve, the hash by curve, the
// algorithm identifiers' parameters, and the alternative names' kinds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keygen_test_vectors.h"
#include "request_rules.h"
#include "request_x509.h"

namespace {

// The entries at 3, 4 and 5 are taken as P-256, P-384 and P-521. The signature lengths below (64,
// 96 and 132 bytes) and the hash choices depend on that order.
const KeyTypeEntry &p256 = keyTypes[3], &p384 = keyTypes[4], &p521 = keyTypes[5];

// Returns the bytes from offset from to the end as a string. With from = 2 it skips the tag and
// the single short-form length byte.
std::string text(const Bytes &der, size_t from) { return std::string(der.begin() + (long)from, der.end()); }

// RFC 5280 4.1.2.5: UTCTime through 2049, GeneralizedTime from 2050.
TEST(X509Time, UtcTimeThrough2049GeneralizedFrom2050) {
    // seconds counts from the Unix epoch. Tag 0x17 (UTCTime) carries a two-digit year and 0x18
    // (GeneralizedTime) a four-digit year. The pairs sit on both sides of each boundary, one
    // second apart.
    const struct {
        int64_t seconds;
        unsigned char tag;
        const char *value;
    } cases[] = {
        {0, 0x17, "700101000000Z"},
        {-631152000, 0x17, "500101000000Z"},
        {-631152001, 0x18, "19491231235959Z"},
        {2524607999, 0x17, "491231235959Z"},
        {2524608000, 0x18, "20500101000000Z"},
        {4938841805, 0x18, "21260704123005Z"},
    };
    for (const auto &c : cases) {
        Bytes der = x509Time(c.seconds);
        ASSERT_GE(der.size(), 2u) << c.value;
        EXPECT_EQ(der[0], c.tag) << c.value;
        // The short-form length equals the content size: 13 for UTCTime and 15 for
        // GeneralizedTime.
        EXPECT_EQ(der[1], der.size() - 2) << c.value;
        EXPECT_EQ(text(der, 2), c.value);
    }
    // The validity is a SEQUENCE of notBefore then notAfter. Its length of 32 is 2 + 13 for the
    // UTCTime plus 2 + 15 for the GeneralizedTime.
    Bytes validity = x509Validity(2524607999, 2524608000);
    Bytes expected = {0x30, 32};
    Bytes a = x509Time(2524607999), b = x509Time(2524608000);
    expected.insert(expected.end(), a.begin(), a.end());
    expected.insert(expected.end(), b.begin(), b.end());
    EXPECT_EQ(validity, expected);
}

// An RSA signature shorter than the modulus is left-padded with zeros to modulusBytes, while a
// longer or empty one is refused. An EC signature must be exactly r||s for the curve (twice its
// coordinate length). A 72-byte DER form is refused, not converted.
TEST(X509Signature, LengthFitsTheKey) {
    const struct {
        const char *what;
        CK_KEY_TYPE keyType;
        const KeyTypeEntry *curve;
        size_t modulusBytes, given;
        bool fits;
        size_t after;
    } cases[] = {
        {"RSA k", CKK_RSA, nullptr, 256, 256, true, 256},
        {"RSA k-1: leading zero dropped", CKK_RSA, nullptr, 256, 255, true, 256},
        {"RSA k+1", CKK_RSA, nullptr, 256, 257, false, 0},
        {"RSA empty", CKK_RSA, nullptr, 256, 0, false, 0},
        {"P-256 r||s", CKK_EC, &p256, 0, 64, true, 64},
        {"P-256 one short", CKK_EC, &p256, 0, 63, false, 0},
        {"P-256 as DER", CKK_EC, &p256, 0, 72, false, 0},
        {"P-384 answering 64", CKK_EC, &p384, 0, 64, false, 0},
        {"P-384 r||s", CKK_EC, &p384, 0, 96, true, 96},
        {"P-521 r||s", CKK_EC, &p521, 0, 132, true, 132},
    };
    for (const auto &c : cases) {
        // The 0xA5 filler makes any padding zeros distinguishable from the token's bytes.
        Bytes signature(c.given, 0xA5);
        EXPECT_EQ(fitSignature(c.keyType, c.curve, c.modulusBytes, &signature), c.fits) << c.what;
        if (c.fits) {
            ASSERT_EQ(signature.size(), c.after) << c.what;
            // Zeros go in front; the token's bytes keep their place at the end.
            EXPECT_EQ(signature.front(), c.after == c.given ? 0xA5 : 0x00) << c.what;
            EXPECT_EQ(signature.back(), 0xA5) << c.what;
        }
    }
}

// RSA signs with SHA-256, and each curve takes the hash of its size: P-256 SHA-256, P-384 SHA-384,
// P-521 SHA-512. The RSA identifier ends with 05 00, a DER NULL parameter, while each EC
// identifier's SEQUENCE length of 0x0A covers only its OID.
TEST(X509Signature, HashAndAlgorithmFollowTheKey) {
    const unsigned char rsaNull[] = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                                     0x0D, 0x01, 0x01, 0x0B, 0x05, 0x00};
    const struct {
        CK_KEY_TYPE keyType;
        const KeyTypeEntry *curve;
        RequestHash hash;
        size_t hashBytes;
        Bytes algorithm;
    } cases[] = {
        {CKK_RSA, nullptr, REQUEST_SHA256, 32, Bytes(rsaNull, rsaNull + sizeof rsaNull)},
        {CKK_EC, &p256, REQUEST_SHA256, 32, fromHex("300a06082a8648ce3d040302")},
        {CKK_EC, &p384, REQUEST_SHA384, 48, fromHex("300a06082a8648ce3d040303")},
        {CKK_EC, &p521, REQUEST_SHA512, 64, fromHex("300a06082a8648ce3d040304")},
    };
    for (const auto &c : cases) {
        RequestHash hash = hashForKey(c.keyType, c.curve);
        EXPECT_EQ(hash, c.hash);
        EXPECT_EQ(requestHashBytes(hash), c.hashBytes);
        EXPECT_EQ(signatureAlgorithm(c.keyType, hash), c.algorithm);
    }
}

// The bit count starts at the highest set bit, so leading zero bytes, such as a 257-byte form with
// a zero in front, do not count. A leading 0x7F removes one bit, and an all-zero value gives 0.
TEST(X509Key, ModulusBitsCountFromTheTopBit) {
    EXPECT_EQ(modulusBits(Bytes(256, 0xFF)), 2048u);
    Bytes m2047(256, 0xFF);
    m2047[0] = 0x7F;
    EXPECT_EQ(modulusBits(m2047), 2047u);
    Bytes padded(257, 0xFF);
    padded[0] = 0x00;
    EXPECT_EQ(modulusBits(padded), 2048u);
    EXPECT_EQ(modulusBits(Bytes(3, 0)), 0u);
}

// CKA_EC_PARAMS names the curve; the point is read with that curve's length.
TEST(X509Key, PointsAreReadByTheirCurve) {
    // The curve is found by matching the DER parameter bytes against the table entries. An OID not
    // in the table, or explicit parameters that are not an OID at all, give nullptr.
    EXPECT_EQ(curveOfParams(p256.curveOid, p256.curveOidLength), &p256);
    EXPECT_EQ(curveOfParams(p521.curveOid, p521.curveOidLength), &p521);
    const Bytes secp256k1 = fromHex("06052b8104000a");
    EXPECT_EQ(curveOfParams(secp256k1.data(), secp256k1.size()), nullptr);
    const Bytes explicitParams = fromHex("3003020101");
    EXPECT_EQ(curveOfParams(explicitParams.data(), explicitParams.size()), nullptr);

    // An uncompressed point is 0x04 followed by both coordinates: 65 bytes for P-256.
    Bytes raw256(65, 0x11);
    raw256[0] = 0x04;
    // A raw point that starts like an OCTET STRING of 63 bytes around a point.
    Bytes raw3f = raw256;
    // This makes the 65 bytes parse as a complete OCTET STRING of 63 bytes that starts like a
    // compressed point. 63 is not the P-256 point length, so the whole value must be taken as the
    // raw point.
    raw3f[1] = 0x3F;
    raw3f[2] = 0x02;
    Bytes raw384(97, 0x22);
    raw384[0] = 0x04;
    Bytes compressed(33, 0x33);
    compressed[0] = 0x02;
    const struct {
        const char *what;
        const KeyTypeEntry *curve;
        Bytes value;
        bool read;
        Bytes point;
    } cases[] = {
        {"P-256 wrapped", &p256, octetString(raw256), true, raw256},
        {"P-256 raw", &p256, raw256, true, raw256},
        {"P-256 raw, second byte 0x3F", &p256, raw3f, true, raw3f},
        {"P-384 wrapped", &p384, octetString(raw384), true, raw384},
        {"65 bytes under P-384", &p384, octetString(raw256), false, {}},
        {"97 bytes under P-256", &p256, raw384, false, {}},
        {"compressed", &p256, octetString(compressed), false, {}},
        {"empty", &p256, {}, false, {}},
    };
    // point starts empty, and the failing cases expect it to stay empty.
    for (const auto &c : cases) {
        Bytes point;
        EXPECT_EQ(curvePoint(*c.curve, c.value.data(), c.value.size(), &point), c.read) << c.what;
        EXPECT_EQ(point, c.point) << c.what;
    }
}

// The expected encoding is built by hand. First comes the [0] version element a0 03 02 01 02, then
// the serial INTEGER 02 03 00 80 01, where a zero byte precedes 0x80 to keep the number positive.
// Next come algorithm, issuer, validity, subject and key, with the extensions under the [3] tag
// 0xA3, all in one SEQUENCE.
TEST(X509Wrapper, CertificatePiecesInTheirPlaces) {
    Bytes algorithm = signatureAlgorithm(CKK_RSA, REQUEST_SHA256);
    Bytes name = fromHex("300f310d300b06035504030c0474657374");
    Bytes validity = x509Validity(0, 2524608000);
    Bytes key = fromHex("3003020101");
    Bytes extensions = fromHex("3003020102");
    Bytes tbs = certificateToBeSigned({0x80, 0x01}, algorithm, name, validity, name, key, extensions);
    Bytes expected = fromHex("a003020102" "0203008001");
    for (const Bytes *piece : {&algorithm, &name, &validity, &name, &key})
        expected.insert(expected.end(), piece->begin(), piece->end());
    Bytes tagged = derElement(0xA3, extensions);
    expected.insert(expected.end(), tagged.begin(), tagged.end());
    EXPECT_EQ(tbs, derElement(0x30, expected));

    // The signed form is a SEQUENCE of the to-be-signed part, the algorithm and a BIT STRING whose
    // first byte is a zero count of unused bits, followed by the signature.
    Bytes signature(256, 0x5A);
    Bytes wrapped = signedWrapper(tbs, algorithm, signature);
    Bytes bits(1, 0);
    bits.insert(bits.end(), signature.begin(), signature.end());
    Bytes content = tbs;
    content.insert(content.end(), algorithm.begin(), algorithm.end());
    Bytes bitString = derElement(0x03, bits);
    content.insert(content.end(), bitString.begin(), bitString.end());
    EXPECT_EQ(wrapped, derElement(0x30, content));
    // The content is over 255 bytes, so the length takes the two-octet long form.
    EXPECT_EQ(wrapped[1], 0x82); // two length octets for a 2048-bit signature
}

// Converts only one known Unicode name and fails on everything else, so the conversion path is
// tested without a real converter.
bool fakeIdna(const std::wstring &unicode, std::wstring *ascii) {
    if (unicode != L"b\u00fccher.example")
        return false;
    *ascii = L"xn--bcher-kva.example";
    return true;
}

// Addresses are recognized with or without the "IP:" prefix. address holds the 4 or 16 bytes in
// network order, and an IPv4-mapped IPv6 address stays 16 bytes. A Unicode host name is stored as
// the converter's ASCII form, and DNS names have no address bytes.
TEST(AltNames, AddressesAndUnicodeNamesTakeTheirKinds) {
    const struct {
        const wchar_t *item;
        SanKind kind;
        const wchar_t *value;
        Bytes address;
    } cases[] = {
        {L"192.168.1.10", SAN_IP_ADDRESS, L"192.168.1.10", {192, 168, 1, 10}},
        {L"IP: 10.0.0.1", SAN_IP_ADDRESS, L"10.0.0.1", {10, 0, 0, 1}},
        {L"::1", SAN_IP_ADDRESS, L"::1", fromHex("00000000000000000000000000000001")},
        {L"2001:db8::8a2e:370:7334", SAN_IP_ADDRESS, L"2001:db8::8a2e:370:7334",
         fromHex("20010db80000000000008a2e03707334")},
        {L"::ffff:192.0.2.1", SAN_IP_ADDRESS, L"::ffff:192.0.2.1", fromHex("00000000000000000000ffffc0000201")},
        {L"b\u00fccher.example", SAN_DNS_NAME, L"xn--bcher-kva.example", {}},
        {L"www.example.com", SAN_DNS_NAME, L"www.example.com", {}},
    };
    for (const auto &c : cases) {
        std::vector<SubjectAltName> names;
        std::wstring bad;
        ASSERT_EQ(parseSubjectAltNames(c.item, &names, &bad, fakeIdna), SAN_OK) << c.item;
        ASSERT_EQ(names.size(), 1u);
        EXPECT_EQ(names[0].kind, c.kind) << c.item;
        EXPECT_EQ(names[0].value, c.value);
        EXPECT_EQ(names[0].address, c.address) << c.item;
    }
    // These are refused: an octet over 255, three parts, a leading zero, two "::", a group of five
    // hex digits, and a Unicode name with no converter.
    const wchar_t *refused[] = {L"IP:256.1.1.1", L"IP:1.2.3", L"IP:01.2.3.4", L"1::2::3", L"IP:12345::1",
                                L"b\u00fccher.example"};
    for (const wchar_t *item : refused) {
        std::vector<SubjectAltName> names;
        std::wstring bad;
        // The last one without a converter: a Unicode name is refused as before.
        EXPECT_EQ(parseSubjectAltNames(item, &names, &bad, item == refused[5] ? nullptr : fakeIdna), SAN_ITEM_INVALID)
            << item;
    }
}

// The subject's e-mail is appended as the last SAN_EMAIL unless the list already holds it. An
// empty e-mail adds nothing, and an empty list still gains it.
TEST(AltNames, SubjectEmailJoinsTheNamesOnce) {
    std::vector<SubjectAltName> given(1);
    given[0].kind = SAN_DNS_NAME;
    given[0].value = L"www.example.com";
    std::vector<SubjectAltName> all = altNamesWithSubjectEmail(given, L"ops@example.com");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].kind, SAN_EMAIL);
    EXPECT_EQ(all[1].value, L"ops@example.com");
    EXPECT_EQ(altNamesWithSubjectEmail(all, L"ops@example.com").size(), 2u);
    EXPECT_EQ(altNamesWithSubjectEmail(given, L"").size(), 1u);
    EXPECT_EQ(altNamesWithSubjectEmail({}, L"ops@example.com").size(), 1u);
}

} // namespace
