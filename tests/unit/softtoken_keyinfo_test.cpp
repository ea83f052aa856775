// The EC public-key encodings the token writes and reads, checked against
// OpenSSL's own encoding of keys it makes during the test.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

#include "platform/st_keyinfo.h"

namespace {

struct Curve {
    const char *name;
    StBytes oid;
    size_t pointLen;
};

// OpenSSL's SubjectPublicKeyInfo of a new key on the curve, and its point.
bool opensslKey(const char *curve, StBytes *spki, StBytes *point) {
    EVP_PKEY *k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve);
    if (!k) return false;
    unsigned char *der = nullptr;
    int n = i2d_PUBKEY(k, &der);
    size_t plen = 0;
    bool ok = n > 0 && EVP_PKEY_get_octet_string_param(k, "encoded-pub-key", nullptr, 0, &plen) == 1;
    if (ok) {
        spki->assign(der, der + n);
        point->assign(plen, 0);
        ok = EVP_PKEY_get_octet_string_param(k, "encoded-pub-key", point->data(), plen, &plen) == 1;
    }
    OPENSSL_free(der);
    EVP_PKEY_free(k);
    return ok;
}

}  // namespace

TEST(SoftTokenKeyInfo, SameBytesAsOpenSslAndBackForEveryCurve) {
    const Curve curves[] = {
        {"P-256", {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}, 65},
        {"P-384", {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22}, 97},
        {"P-521", {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23}, 133},
    };
    for (const Curve &c : curves) {
        SCOPED_TRACE(c.name);
        StBytes spki, point;
        ASSERT_TRUE(opensslKey(c.name, &spki, &point));
        ASSERT_EQ(c.pointLen, point.size());
        EXPECT_EQ(spki, stEcPublicKeyInfo(c.oid, point));
        EXPECT_EQ(point, stPointOfPublicKeyInfo(spki));
        // CKA_EC_POINT: the point in an OCTET STRING, read back.
        StBytes wrapped = stWrapPoint(point);
        EXPECT_EQ(point, stUnwrapPoint(wrapped));
        EXPECT_EQ(point, stUnwrapPoint(point));
    }
}

TEST(SoftTokenKeyInfo, WhatIsNotAnEcKeyInfoGivesNoPoint) {
    StBytes spki, point;
    ASSERT_TRUE(opensslKey("P-256", &spki, &point));
    StBytes cut(spki.begin(), spki.end() - 1), longer = spki, unusedBits = spki;
    longer.push_back(0);
    unusedBits[spki.size() - point.size() - 1] = 0x01;  // a BIT STRING with unused bits
    const StBytes cases[] = {{}, {0x30}, {0x30, 0x00}, cut, longer, unusedBits, point};
    for (const StBytes &c : cases) EXPECT_TRUE(stPointOfPublicKeyInfo(c).empty()) << c.size();
}
