#include "keygen_id.h"

#include <stdint.h>
#include <string.h>

// ---- SHA-1 ----

static uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

static void sha1Block(uint32_t h[5], const unsigned char *block) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i)
        w[i] = (uint32_t)block[4 * i] << 24 | (uint32_t)block[4 * i + 1] << 16 | (uint32_t)block[4 * i + 2] << 8 |
               (uint32_t)block[4 * i + 3];
    for (int i = 16; i < 80; ++i)
        w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999u;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1u;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDCu;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6u;
        }
        uint32_t t = rotl(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

void sha1Digest(const unsigned char *data, size_t length, unsigned char digest[SHA1_DIGEST_BYTES]) {
    uint32_t h[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
    size_t whole = length - length % 64;
    for (size_t i = 0; i < whole; i += 64)
        sha1Block(h, data + i);
    // The tail, the 0x80 marker and the bit length fill one or two blocks.
    unsigned char tail[128];
    memset(tail, 0, sizeof tail);
    size_t rest = length - whole;
    if (rest > 0)
        memcpy(tail, data + whole, rest);
    tail[rest] = 0x80;
    size_t tailLength = rest + 1 + 8 <= 64 ? 64 : 128;
    uint64_t bits = (uint64_t)length * 8;
    for (int i = 0; i < 8; ++i)
        tail[tailLength - 1 - i] = (unsigned char)(bits >> (8 * i));
    for (size_t i = 0; i < tailLength; i += 64)
        sha1Block(h, tail + i);
    for (int i = 0; i < 5; ++i) {
        digest[4 * i] = (unsigned char)(h[i] >> 24);
        digest[4 * i + 1] = (unsigned char)(h[i] >> 16);
        digest[4 * i + 2] = (unsigned char)(h[i] >> 8);
        digest[4 * i + 3] = (unsigned char)h[i];
    }
}

// ---- DER ----

static size_t lengthBytes(size_t length) {
    if (length < 0x80)
        return 1;
    size_t n = 1;
    for (size_t v = length; v > 0; v >>= 8)
        ++n;
    return n;
}

static size_t putHeader(unsigned char tag, size_t length, unsigned char *out) {
    out[0] = tag;
    if (length < 0x80) {
        out[1] = (unsigned char)length;
        return 2;
    }
    size_t n = lengthBytes(length) - 1;
    out[1] = (unsigned char)(0x80 | n);
    for (size_t i = 0; i < n; ++i)
        out[2 + i] = (unsigned char)(length >> (8 * (n - 1 - i)));
    return 2 + n;
}

// An unsigned value as INTEGER content: leading zeros dropped, one put back
// when the top bit is set (the value is not negative).
static void integerShape(const unsigned char **value, size_t *length, bool *pad) {
    while (*length > 1 && (*value)[0] == 0) {
        ++*value;
        --*length;
    }
    *pad = ((*value)[0] & 0x80) != 0;
}

size_t encodeRsaPublicKey(const unsigned char *modulus, size_t modulusLength, const unsigned char *exponent,
                          size_t exponentLength, unsigned char *out, size_t outCapacity) {
    if (modulus == nullptr || exponent == nullptr || modulusLength == 0 || exponentLength == 0)
        return 0;
    bool padN, padE;
    integerShape(&modulus, &modulusLength, &padN);
    integerShape(&exponent, &exponentLength, &padE);
    size_t nContent = modulusLength + (padN ? 1 : 0), eContent = exponentLength + (padE ? 1 : 0);
    size_t body = 1 + lengthBytes(nContent) + nContent + 1 + lengthBytes(eContent) + eContent;
    size_t total = 1 + lengthBytes(body) + body;
    if (out == nullptr || total > outCapacity)
        return 0;
    size_t at = putHeader(0x30, body, out);
    at += putHeader(0x02, nContent, out + at);
    if (padN)
        out[at++] = 0;
    memcpy(out + at, modulus, modulusLength);
    at += modulusLength;
    at += putHeader(0x02, eContent, out + at);
    if (padE)
        out[at++] = 0;
    memcpy(out + at, exponent, exponentLength);
    at += exponentLength;
    return at;
}

static bool plausiblePoint(const unsigned char *point, size_t length, size_t pointLength) {
    if (length < 3 || point[0] != 0x04 || length % 2 == 0)
        return false;
    return pointLength == 0 || length == pointLength;
}

bool ecPointFromAttribute(const unsigned char *value, size_t valueLength, size_t pointLength,
                          const unsigned char **point, size_t *length) {
    *point = nullptr;
    *length = 0;
    if (value == nullptr || valueLength < 2)
        return false;
    // The OCTET STRING: its length read in either form, and it must cover the
    // value exactly.
    if (value[0] == 0x04) {
        size_t at = 1, content = 0;
        unsigned char first = value[at++];
        if (first < 0x80) {
            content = first;
        } else {
            size_t n = first & 0x7F;
            if (n >= 1 && n <= 2 && at + n <= valueLength) {
                for (size_t i = 0; i < n; ++i)
                    content = content << 8 | value[at++];
            } else {
                content = (size_t)-1;
            }
        }
        if (content != (size_t)-1 && at + content == valueLength &&
            plausiblePoint(value + at, content, pointLength)) {
            *point = value + at;
            *length = content;
            return true;
        }
    }
    // A raw point, as some modules hold it.
    if (plausiblePoint(value, valueLength, pointLength)) {
        *point = value;
        *length = valueLength;
        return true;
    }
    return false;
}

bool rsaKeyPairId(const unsigned char *modulus, size_t modulusLength, const unsigned char *exponent,
                  size_t exponentLength, unsigned char id[SHA1_DIGEST_BYTES]) {
    // Room for a 16384-bit modulus and a long exponent.
    unsigned char der[2048 + 64 + 32];
    size_t length = encodeRsaPublicKey(modulus, modulusLength, exponent, exponentLength, der, sizeof der);
    if (length == 0)
        return false;
    sha1Digest(der, length, id);
    return true;
}

bool ecKeyPairId(const unsigned char *ecPoint, size_t ecPointLength, size_t pointLength,
                 unsigned char id[SHA1_DIGEST_BYTES]) {
    const unsigned char *point = nullptr;
    size_t length = 0;
    if (!ecPointFromAttribute(ecPoint, ecPointLength, pointLength, &point, &length))
        return false;
    sha1Digest(point, length, id);
    return true;
}
