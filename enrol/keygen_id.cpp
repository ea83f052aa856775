/*
 * Builds the public-key bytes that a key pair's identifier is hashed from. For RSA,
 * encodeRsaPublicKey writes the DER RSAPublicKey from the modulus and exponent, and rsaKeyPairId
 * hashes that encoding. For EC, ecPointFromAttribute takes the uncompressed point out of the
 * CKA_EC_POINT value, whether wrapped in an OCTET STRING or given bare, and ecKeyPairId hashes the
 * point alone. putHeader, lengthBytes and integerShape are the DER helpers the RSA encoder uses to
 * size its output before it writes anything.
 */
#include "keygen_id.h"

#include <string.h>

#include "cert_der.h"

// ---- SHA-1 ----

static size_t lengthBytes(size_t length) {
    // Counts the length octets of a DER header: one in short form, otherwise one count byte plus
    // one byte for each significant byte. 300 gives three, written 0x82 0x01 0x2C.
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
    // n excludes the count byte itself; for 300 the loop writes 0x01 then 0x2C and the header is
    // four bytes.
    size_t n = lengthBytes(length) - 1;
    out[1] = (unsigned char)(0x80 | n);
    for (size_t i = 0; i < n; ++i)
        out[2 + i] = (unsigned char)(length >> (8 * (n - 1 - i)));
    return 2 + n;
}

// An unsigned value as INTEGER content: leading zeros dropped, one put back
// when the top bit is set (the value is not negative).
static void integerShape(const unsigned char **value, size_t *length, bool *pad) {
    // At least one byte is always kept, so an all-zero value stays a single zero byte.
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
    // A 2048-bit modulus of 256 bytes with the top bit set needs 257 content bytes and the header
    // 02 82 01 01. Exponent 01 00 01 needs no pad and gets 02 03. The body is then 266 bytes and
    // the total 270.
    size_t nContent = modulusLength + (padN ? 1 : 0), eContent = exponentLength + (padE ? 1 : 0);
    size_t body = 1 + lengthBytes(nContent) + nContent + 1 + lengthBytes(eContent) + eContent;
    size_t total = 1 + lengthBytes(body) + body;
    // The full size is known before any byte is written, so a short buffer is left untouched.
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
    // An uncompressed point is 0x04 followed by two coordinates of equal length, so its length is
    // odd and at least 3, for example 65 for P-256.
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
        // For P-256 the DER form is 04 41 followed by the 65-byte point, so the content is 65 and
        // covers the remaining bytes exactly.
        unsigned char first = value[at++];
        if (first < 0x80) {
            content = first;
        } else {
            size_t n = first & 0x7F;
            // Only one- or two-byte long lengths are read, so the content length stays at most
            // 65535 and the sum at + content cannot overflow.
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
    sha1(der, length, id);
    return true;
}

bool ecKeyPairId(const unsigned char *ecPoint, size_t ecPointLength, size_t pointLength,
                 unsigned char id[SHA1_DIGEST_BYTES]) {
    const unsigned char *point = nullptr;
    size_t length = 0;
    if (!ecPointFromAttribute(ecPoint, ecPointLength, pointLength, &point, &length))
        return false;
    // Only the point is hashed, without its OCTET STRING header.
    sha1(point, length, id);
    return true;
}
