// Algorithm identifiers, times, signature lengths and the outer SEQUENCEs.
#include "request_x509.h"

#include <stdio.h>
#include <string.h>

#include "keygen_id.h"

namespace {

// OID 1.2.840.113549.1.1.11 sha256WithRSAEncryption
const unsigned char kSha256WithRsa[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B};
// OIDs 1.2.840.10045.4.3.2/3/4 ecdsa-with-SHA256/384/512
const unsigned char kEcdsaWithSha[3][10] = {
    {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02},
    {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x03},
    {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x04},
};

void append(Bytes *out, const Bytes &more) { out->insert(out->end(), more.begin(), more.end()); }

// Days since 1970-01-01 to a civil date (the proleptic Gregorian calendar).
void civilFromDays(int64_t days, int64_t *year, unsigned *month, unsigned *day) {
    // Adding the offset and dividing by era length keeps the later steps on unsigned values; for
    // negative days, subtracting 146096 first makes the division floor instead of truncating
    // toward zero. Traced for day 0: days becomes 719468, era 4, dayOfEra 135080, yearOfEra 369, y
    // 1969, dayOfYear 306, mp 10, day 1, month 1, and the year becomes 1970 because January adds
    // one.
    days += 719468;
    int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    unsigned dayOfEra = (unsigned)(days - era * 146097);
    unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    int64_t y = (int64_t)yearOfEra + era * 400;
    unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // mp counts months from March: 0 to 9 map to months 3 to 12, and 10 and 11 map to 1 and 2,
    // which is why the year gains one for January and February.
    unsigned mp = (5 * dayOfYear + 2) / 153;
    *day = dayOfYear - (153 * mp + 2) / 5 + 1;
    *month = mp < 10 ? mp + 3 : mp - 9;
    *year = y + (*month <= 2 ? 1 : 0);
}

} // namespace

// Any value other than SHA-384 or SHA-512 counts as SHA-256.
size_t requestHashBytes(RequestHash hash) {
    return hash == REQUEST_SHA512 ? 64 : hash == REQUEST_SHA384 ? 48 : 32;
}

const KeyTypeEntry *curveOfParams(const unsigned char *params, size_t length) {
    if (params == nullptr)
        return nullptr;
    // The whole CKA_EC_PARAMS value must match an EC entry's curve OID byte for byte, so any other
    // encoding of the parameters finds nothing.
    for (const KeyTypeEntry &type : keyTypes)
        if (type.family == KEY_FAMILY_EC && type.curveOidLength == length &&
            memcmp(type.curveOid, params, length) == 0)
            return &type;
    return nullptr;
}

// A point of 2n+1 bytes holds a one-byte prefix and two n-byte coordinates: a 65-byte point gives
// 32.
size_t curveFieldBytes(const KeyTypeEntry &curve) { return (curve.pointLength - 1) / 2; }

RequestHash hashForKey(CK_KEY_TYPE keyType, const KeyTypeEntry *curve) {
    if (keyType != CKK_EC || curve == nullptr)
        return REQUEST_SHA256;
    // Curves over 384 bits get SHA-512 and those over 256 up to 384 get SHA-384; everything else,
    // including RSA and a null curve, gets SHA-256.
    if (curve->bits > 384)
        return REQUEST_SHA512;
    return curve->bits > 256 ? REQUEST_SHA384 : REQUEST_SHA256;
}

bool curvePoint(const KeyTypeEntry &curve, const unsigned char *value, size_t length, Bytes *point) {
    // Cleared first, so every refusal leaves the output empty.
    point->clear();
    const unsigned char *found = nullptr;
    size_t foundLength = 0;
    if (value == nullptr || !ecPointFromAttribute(value, length, curve.pointLength, &found, &foundLength) ||
        foundLength != curve.pointLength || found[0] != 0x04)
        return false;
    point->assign(found, found + foundLength);
    return true;
}

size_t modulusBits(const Bytes &modulus) {
    size_t first = 0;
    while (first < modulus.size() && modulus[first] == 0)
        ++first;
    if (first == modulus.size())
        return 0;
    // Example: for modulus 00 01 FF, one zero octet is skipped, the count starts at 16 bits and
    // the seven leading zeros of 0x01 are dropped, giving 9.
    size_t bits = (modulus.size() - first) * 8;
    for (unsigned char top = modulus[first]; (top & 0x80) == 0; top = (unsigned char)(top << 1))
        --bits;
    return bits;
}

bool fitSignature(CK_KEY_TYPE keyType, const KeyTypeEntry *curve, size_t modulusBytes, Bytes *signature) {
    if (keyType == CKK_EC)
        return curve != nullptr && signature->size() == 2 * curveFieldBytes(*curve);
    if (keyType != CKK_RSA || signature->empty() || modulusBytes == 0 || signature->size() > modulusBytes)
        return false;
    // Left-pads with zero octets up to the modulus length: a 255-byte answer for a 256-byte
    // modulus gains one leading zero.
    signature->insert(signature->begin(), modulusBytes - signature->size(), 0);
    return true;
}

Bytes signatureAlgorithm(CK_KEY_TYPE keyType, RequestHash hash) {
    Bytes content;
    if (keyType == CKK_RSA) {
        // RFC 4055: the parameters of sha256WithRSAEncryption are NULL, present.
        content.assign(kSha256WithRsa, kSha256WithRsa + sizeof kSha256WithRsa);
        content.push_back(0x05);
        content.push_back(0x00);
    } else {
        // RFC 5758: ECDSA's parameters are absent.
        const unsigned char *oid = kEcdsaWithSha[hash];
        content.assign(oid, oid + sizeof kEcdsaWithSha[0]);
    }
    return derElement(0x30, content);
}

bool rsaDigestInfo(RequestHash hash, const unsigned char *digest, size_t length, Bytes *digestInfo) {
    // Only SHA-256 signs with RSA keys here.
    return hash == REQUEST_SHA256 && sha256DigestInfo(digest, length, digestInfo);
}

Bytes derElement(unsigned char tag, const Bytes &content) {
    Bytes out;
    out.reserve(content.size() + 6);
    out.push_back(tag);
    appendDerLength(&out, content.size());
    append(&out, content);
    return out;
}

Bytes x509Time(int64_t seconds) {
    // Floors rather than truncates, so a time before 1970 lands on the previous day with a
    // positive remainder: -1 second gives day -1 and rest 86399, that is 23:59:59 on 1969-12-31.
    int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
    int64_t rest = seconds - days * 86400;
    int64_t year = 0;
    unsigned month = 0, day = 0;
    civilFromDays(days, &year, &month, &day);
    unsigned hour = (unsigned)(rest / 3600), minute = (unsigned)(rest / 60 % 60), second = (unsigned)(rest % 60);
    char text[32];
    // Years 1950 to 2049 take two-digit UTCTime with tag 0x17, so 2049 prints as 49; from 2050,
    // and before 1950, four-digit GeneralizedTime with tag 0x18 is used.
    bool utc = year >= 1950 && year <= 2049;
    if (utc)
        snprintf(text, sizeof text, "%02u%02u%02u%02u%02u%02uZ", (unsigned)(year % 100), month, day, hour, minute,
                 second);
    else
        snprintf(text, sizeof text, "%04u%02u%02u%02u%02u%02uZ", (unsigned)year, month, day, hour, minute, second);
    return derElement(utc ? 0x17 : 0x18, Bytes(text, text + strlen(text)));
}

Bytes x509Validity(int64_t notBefore, int64_t notAfter) {
    Bytes content = x509Time(notBefore);
    append(&content, x509Time(notAfter));
    return derElement(0x30, content);
}

Bytes certificateToBeSigned(const Bytes &serial, const Bytes &algorithm, const Bytes &issuer,
                            const Bytes &validity, const Bytes &subject, const Bytes &publicKeyInfo,
                            const Bytes &extensions) {
    static const unsigned char kVersion3[] = {0xA0, 0x03, 0x02, 0x01, 0x02};
    Bytes content(kVersion3, kVersion3 + sizeof kVersion3);
    // The serial as a positive INTEGER: no leading zero octets but one before a set top bit.
    size_t first = 0;
    // Always keeps the last octet: 00 00 80 strips to 80, which then gains a 00 because its top
    // bit is set; an empty serial becomes a single 00.
    while (first + 1 < serial.size() && serial[first] == 0)
        ++first;
    Bytes number(serial.begin() + (long)first, serial.end());
    if (number.empty() || (number[0] & 0x80) != 0)
        number.insert(number.begin(), 0);
    append(&content, derElement(0x02, number));
    append(&content, algorithm);
    append(&content, issuer);
    append(&content, validity);
    append(&content, subject);
    append(&content, publicKeyInfo);
    // An empty extensions value leaves out the [3] element entirely rather than writing an empty
    // one.
    if (!extensions.empty())
        append(&content, derElement(0xA3, extensions));
    return derElement(0x30, content);
}

Bytes signedWrapper(const Bytes &toBeSigned, const Bytes &algorithm, const Bytes &signature) {
    // The BIT STRING's first octet counts unused bits, and the signature is a whole number of
    // octets.
    Bytes bits(1, 0); // no unused bits
    append(&bits, signature);
    // toBeSigned goes in unchanged as the first element; it is not re-encoded.
    Bytes content = toBeSigned;
    append(&content, algorithm);
    append(&content, derElement(0x03, bits));
    return derElement(0x30, content);
}
