// DigestInfo, ECDSA signature and EC point forms, and PEM armour.
#include "request_der.h"

#include <string.h>

// SEQUENCE { SEQUENCE { OID 2.16.840.1.101.3.4.2.1, NULL }, OCTET STRING (32) }
const unsigned char kSha256DigestInfoPrefix[19] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                                   0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

bool sha256DigestInfo(const unsigned char *hash, size_t hashLength, Bytes *digestInfo) {
    // Cleared first, so a false return leaves the output empty rather than holding bytes from an
    // earlier call.
    digestInfo->clear();
    if (hash == nullptr || hashLength != SHA256_BYTES)
        return false;
    digestInfo->assign(kSha256DigestInfoPrefix, kSha256DigestInfoPrefix + sizeof kSha256DigestInfoPrefix);
    digestInfo->insert(digestInfo->end(), hash, hash + hashLength);
    return true;
}

// Values below 128 take one octet. Larger ones take 0x80 ORed with the count of length octets,
// then those octets most significant first. For example, 300 (0x012C) becomes 0x82 0x01 0x2C.
void appendDerLength(Bytes *out, size_t length) {
    if (length < 0x80) {
        out->push_back((unsigned char)length);
        return;
    }
    unsigned char octets[sizeof(size_t)];
    int count = 0;
    // Collects the octets least significant first; the loop below sends them out in reverse.
    for (size_t rest = length; rest != 0; rest >>= 8)
        octets[count++] = (unsigned char)(rest & 0xFF);
    out->push_back((unsigned char)(0x80 | count));
    while (count > 0)
        out->push_back(octets[--count]);
}

namespace {

void appendUnsignedInteger(Bytes *out, const unsigned char *number, size_t length) {
    // Keeps at least one octet, so an all-zero number still encodes as a single 0x00. The caller
    // must pass a length of at least 1, since number[0] is read.
    while (length > 1 && number[0] == 0) {
        ++number;
        --length;
    }
    // A set top bit would read as negative, so a zero octet goes in front. For example, 00 00 85
    // becomes 02 02 00 85.
    bool pad = (number[0] & 0x80) != 0;
    out->push_back(0x02);
    appendDerLength(out, length + (pad ? 1 : 0));
    if (pad)
        out->push_back(0x00);
    out->insert(out->end(), number, number + length);
}

} // namespace

bool ecdsaSignatureDer(const unsigned char *raw, size_t rawLength, Bytes *der) {
    der->clear();
    // The even length is what lets the two halves be r and s of equal size.
    if (raw == nullptr || rawLength == 0 || rawLength % 2 != 0)
        return false;
    size_t half = rawLength / 2;
    // The body is built apart from the output because the SEQUENCE's length must come before it.
    Bytes body;
    appendUnsignedInteger(&body, raw, half);
    appendUnsignedInteger(&body, raw + half, half);
    der->push_back(0x30);
    appendDerLength(der, body.size());
    der->insert(der->end(), body.begin(), body.end());
    return true;
}

std::string pemArmour(const unsigned char *der, size_t length, const char *label) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string base64;
    base64.reserve((length + 2) / 3 * 4);
    // Each group of up to three bytes gives four characters; a byte missing at the end turns its
    // character into '='. For example, two bytes give three characters and one '='.
    for (size_t i = 0; i < length; i += 3) {
        unsigned long group = (unsigned long)der[i] << 16;
        if (i + 1 < length)
            group |= (unsigned long)der[i + 1] << 8;
        if (i + 2 < length)
            group |= der[i + 2];
        base64 += kAlphabet[(group >> 18) & 0x3F];
        base64 += kAlphabet[(group >> 12) & 0x3F];
        base64 += i + 1 < length ? kAlphabet[(group >> 6) & 0x3F] : '=';
        base64 += i + 2 < length ? kAlphabet[group & 0x3F] : '=';
    }
    std::string text = std::string("-----BEGIN ") + label + "-----\n";
    // The last line may be shorter than 64 characters; empty input gives only the BEGIN and END
    // lines.
    for (size_t i = 0; i < base64.size(); i += 64)
        text += base64.substr(i, 64) + "\n";
    text += std::string("-----END ") + label + "-----\n";
    return text;
}
