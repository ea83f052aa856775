/*
 * Converts a little-endian RSA private-key blob in place into big-endian components and builds
 * PKCS#11 public- and private-key templates from them. blobSizes derives the modulus length n and
 * half length h from the bitlen at offset 12, and every entry point calls it first.
 * convertRsaKeyBlob fills RsaKeyParts with pointers into the blob, so the blob must outlive any
 * template built from it. rsaKeyBlobHoldsTogether checks the RSA relations on a converted copy
 * using a small unsigned big-number arithmetic. createRsaKeyObjectsOn converts the caller's blob
 * and creates the public object before the private one.
 */
#include "rsa_key_objects.h"
#include "object_template.h"

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <vector>

static void reverseBytes(unsigned char *p, size_t length) {
    // Swaps outer pairs until the indices meet; a length of 0 or 1 leaves the bytes as they are.
    for (size_t i = 0, j = length; i + 1 < j; ++i, --j) {
        unsigned char t = p[i];
        p[i] = p[j - 1];
        p[j - 1] = t;
    }
}

static uint32_t readLittle32(const unsigned char *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static bool blobSizes(const unsigned char *blob, size_t size, size_t *n, size_t *h) {
    if (blob == nullptr || size < RSA_BLOB_HEADER_BYTES)
        return false;
    uint64_t bitlen = readLittle32(blob + 12);
    uint64_t bytes = (bitlen + 7) / 8;
    uint64_t half = bytes / 2;
    // The layout is the header, then modulus and private exponent at n bytes each, then five parts
    // at h bytes each. For bitlen 2048 that is n 256, h 128, and 20 + 512 + 640 = 1172 bytes
    // needed. The 64-bit sum cannot wrap.
    if (bitlen == 0 || (uint64_t)RSA_BLOB_HEADER_BYTES + 2 * bytes + 5 * half > size)
        return false;
    *n = (size_t)bytes;
    *h = (size_t)half;
    return true;
}

bool rsaKeyBlobComplete(const unsigned char *blob, size_t size) {
    size_t n, h;
    return blobSizes(blob, size, &n, &h);
}

bool rsaKeyBlobMatchesModulus(const unsigned char *blob, size_t size, const unsigned char *modulus, size_t length) {
    size_t n, h;
    if (!blobSizes(blob, size, &n, &h))
        return false;
    const unsigned char *little = blob + RSA_BLOB_HEADER_BYTES;
    size_t significant = n;
    // The most significant bytes of a little-endian number are last, so zeros are stripped from
    // the end here. The given modulus is stripped from the front, so a DER-style leading 0x00
    // still matches.
    while (significant > 0 && little[significant - 1] == 0)
        --significant;
    while (length > 0 && modulus[0] == 0) {
        ++modulus;
        --length;
    }
    if (significant != length)
        return false;
    for (size_t i = 0; i < length; ++i)
        if (little[length - 1 - i] != modulus[i])
            return false;
    return true;
}

bool convertRsaKeyBlob(unsigned char *blob, size_t size, RsaKeyParts *parts) {
    // Zeroed first so that a refused blob leaves no stale pointers in parts.
    memset(parts, 0, sizeof *parts);
    size_t n, h;
    if (!blobSizes(blob, size, &n, &h))
        return false;
    // Read before the parts are reversed, though the header lies outside every reversed range
    // anyway.
    uint32_t exponent = readLittle32(blob + 16);
    parts->n = n;
    parts->h = h;
    unsigned char *p = blob + RSA_BLOB_HEADER_BYTES;
    parts->modulus = p;
    parts->prime1 = p + n;
    parts->prime2 = p + n + h;
    parts->exponent1 = p + n + 2 * h;
    parts->exponent2 = p + n + 3 * h;
    parts->coefficient = p + n + 4 * h;
    // This part ends at header + 2n + 5h, exactly the size blobSizes demanded.
    parts->privateExponent = p + n + 5 * h;
    reverseBytes(parts->modulus, parts->n);
    reverseBytes(parts->prime1, parts->h);
    reverseBytes(parts->prime2, parts->h);
    reverseBytes(parts->exponent1, parts->h);
    reverseBytes(parts->exponent2, parts->h);
    reverseBytes(parts->coefficient, parts->h);
    reverseBytes(parts->privateExponent, parts->n);
    unsigned char be[4] = {(unsigned char)(exponent >> 24), (unsigned char)(exponent >> 16),
                           (unsigned char)(exponent >> 8), (unsigned char)exponent};
    size_t skip = 0;
    // At least one byte is always kept. For 65537, be is {00,01,00,01}, skip becomes 1, and the
    // length is 3.
    while (skip < 3 && be[skip] == 0)
        ++skip;
    parts->publicExponentLength = 4 - skip;
    memcpy(parts->publicExponent, be + skip, parts->publicExponentLength);
    return true;
}

// Unsigned numbers of any size for the key check below: 32-bit limbs, the
// least significant first, no leading zero limbs.
namespace {
typedef std::vector<uint32_t> Number;

void trim(Number *a) {
    while (!a->empty() && a->back() == 0)
        a->pop_back();
}

Number fromBigEndian(const unsigned char *p, size_t length) {
    // Each limb takes four bytes, with the last byte lowest. Five bytes give two limbs, and p[4]
    // lands in bits 0–7 of limb 0.
    Number a((length + 3) / 4, 0);
    for (size_t i = 0; i < length; ++i)
        a[i / 4] |= (uint32_t)p[length - 1 - i] << (8 * (i % 4));
    trim(&a);
    return a;
}

int compare(const Number &a, const Number &b) {
    // Relies on both numbers being trimmed, so a longer limb count means a larger value.
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    for (size_t i = a.size(); i > 0; --i)
        if (a[i - 1] != b[i - 1])
            return a[i - 1] < b[i - 1] ? -1 : 1;
    return 0;
}

// a -= b, with a >= b.
void subtract(Number *a, const Number &b) {
    uint64_t borrow = 0;
    for (size_t i = 0; i < a->size(); ++i) {
        uint64_t sub = (i < b.size() ? b[i] : 0) + borrow;
        uint64_t cur = (*a)[i];
        borrow = cur < sub ? 1 : 0;
        (*a)[i] = (uint32_t)(cur + (borrow << 32) - sub);
    }
    trim(a);
}

Number multiply(const Number &a, const Number &b) {
    Number r(a.size() + b.size(), 0);
    for (size_t i = 0; i < a.size(); ++i) {
        uint64_t carry = 0;
        for (size_t j = 0; j < b.size(); ++j) {
            // At most (2^32−1)^2 + 2(2^32−1) = 2^64−1, so t never overflows.
            uint64_t t = (uint64_t)a[i] * b[j] + r[i + j] + carry;
            r[i + j] = (uint32_t)t;
            carry = t >> 32;
        }
        // Row i has written only up to r[i + b.size() − 1], so this slot is free to be assigned.
        r[i + b.size()] = (uint32_t)carry;
    }
    trim(&r);
    return r;
}

// a mod m, m not zero: one bit at a time, enough for a key's few checks.
Number remainder(const Number &a, const Number &m) {
    Number r;
    // Shift-and-subtract long division. Each step shifts r left one bit and brings in the next bit
    // of a. Because r < m beforehand, the result is below 2m, so one subtraction restores r < m.
    for (size_t bit = a.size() * 32; bit > 0; --bit) {
        uint32_t carry = (a[(bit - 1) / 32] >> ((bit - 1) % 32)) & 1;
        for (size_t i = 0; i < r.size(); ++i) {
            uint32_t next = r[i] >> 31;
            r[i] = r[i] << 1 | carry;
            carry = next;
        }
        // A bit shifted out of the top limb becomes a new limb.
        if (carry)
            r.push_back(carry);
        if (compare(r, m) >= 0)
            subtract(&r, m);
    }
    return r;
}

bool isOne(const Number &a) {
    return a.size() == 1 && a[0] == 1;
}
} // namespace

bool rsaKeyBlobHoldsTogether(const unsigned char *blob, size_t size) {
    size_t bytes, half;
    if (!blobSizes(blob, size, &bytes, &half))
        return false;
    // Works on a copy because the conversion reverses bytes in place. The caller's blob stays
    // unchanged.
    std::vector<unsigned char> copy(blob, blob + size);
    RsaKeyParts parts;
    if (!convertRsaKeyBlob(copy.data(), copy.size(), &parts))
        return false;
    Number n = fromBigEndian(parts.modulus, parts.n), p = fromBigEndian(parts.prime1, parts.h),
           q = fromBigEndian(parts.prime2, parts.h), dp = fromBigEndian(parts.exponent1, parts.h),
           dq = fromBigEndian(parts.exponent2, parts.h), qinv = fromBigEndian(parts.coefficient, parts.h),
           d = fromBigEndian(parts.privateExponent, parts.n),
           e = fromBigEndian(parts.publicExponent, parts.publicExponentLength);
    // The converted key bytes are wiped as soon as the numbers hold them.
    std::fill(copy.begin(), copy.end(), 0);
    const Number one(1, 1);
    // An empty e means a zero exponent. Requiring p and q above one also keeps p−1 and q−1 nonzero
    // for remainder.
    if (compare(p, one) <= 0 || compare(q, one) <= 0 || e.empty() || compare(multiply(p, q), n) != 0)
        return false;
    Number p1 = p, q1 = q;
    subtract(&p1, one);
    subtract(&q1, one);
    // Checks e·dp ≡ 1 (mod p−1), d mod (p−1) = dp, the same for q, and q·qinv ≡ 1 (mod p).
    // Example: p 61, e 17, d 2753 gives dp 53, and 17·53 = 901 = 15·60 + 1.
    bool whole = isOne(remainder(multiply(e, dp), p1)) && isOne(remainder(multiply(e, dq), q1)) &&
                 compare(remainder(d, p1), dp) == 0 && compare(remainder(d, q1), dq) == 0 &&
                 isOne(remainder(multiply(q, qinv), p));
    // n and e are public and are not wiped.
    for (Number *secret : {&p, &q, &dp, &dq, &qinv, &d, &p1, &q1})
        std::fill(secret->begin(), secret->end(), 0);
    return whole;
}

// These are static so that template pointers to them stay valid after the builders return.
static const CK_OBJECT_CLASS kPublicKeyClass = CKO_PUBLIC_KEY;
static const CK_OBJECT_CLASS kPrivateKeyClass = CKO_PRIVATE_KEY;
static const CK_KEY_TYPE kRsa = CKK_RSA;

// Attributes 1 to 8 of both templates.
static CK_ULONG commonHead(const CK_OBJECT_CLASS *objectClass, const CK_BBOOL *isPrivate,
                           const KeyObjectNames &names, CK_ATTRIBUTE *templ) {
    CK_ULONG n = 0;
    // At most eight entries. ID, label and subject are omitted when their length is zero.
    templ[n++] = templateAttribute(CKA_CLASS, objectClass, sizeof *objectClass);
    templ[n++] = templateAttribute(CKA_TOKEN, &kTemplateTrue, 1);
    templ[n++] = templateAttribute(CKA_PRIVATE, isPrivate, 1);
    templ[n++] = templateAttribute(CKA_MODIFIABLE, &kTemplateTrue, 1);
    if (names.idLength > 0)
        templ[n++] = templateAttribute(CKA_ID, names.id, names.idLength);
    if (names.labelLength > 0)
        templ[n++] = templateAttribute(CKA_LABEL, names.label, names.labelLength);
    if (names.subjectLength > 0)
        templ[n++] = templateAttribute(CKA_SUBJECT, names.subject, names.subjectLength);
    templ[n++] = templateAttribute(CKA_KEY_TYPE, &kRsa, sizeof kRsa);
    return n;
}

CK_ULONG buildRsaPublicTemplate(const RsaKeyParts &parts, const KeyObjectNames &names,
                                CK_ATTRIBUTE templ[RSA_PUBLIC_TEMPLATE_MAX]) {
    // The public object is marked not private.
    CK_ULONG n = commonHead(&kPublicKeyClass, &kTemplateFalse, names, templ);
    templ[n++] = templateAttribute(CKA_ENCRYPT, &kTemplateTrue, 1);
    templ[n++] = templateAttribute(CKA_VERIFY, &kTemplateTrue, 1);
    templ[n++] = templateAttribute(CKA_WRAP, &kTemplateTrue, 1);
    templ[n++] = templateAttribute(CKA_MODULUS, parts.modulus, parts.n);
    templ[n++] = templateAttribute(CKA_PUBLIC_EXPONENT, parts.publicExponent, parts.publicExponentLength);
    return n;
}

CK_ULONG buildRsaPrivateTemplate(const RsaKeyParts &parts, const KeyObjectNames &names, bool extractable,
                                 CK_ATTRIBUTE templ[RSA_PRIVATE_TEMPLATE_MAX]) {
    CK_ULONG n = commonHead(&kPrivateKeyClass, &kTemplateTrue, names, templ);
    templ[n++] = templateAttribute(CKA_DECRYPT, &kTemplateTrue, 1);
    templ[n++] = templateAttribute(CKA_SIGN, &kTemplateTrue, 1);
    templ[n++] = templateAttribute(CKA_UNWRAP, &kTemplateTrue, 1);
    templ[n++] = templateAttribute(CKA_MODULUS, parts.modulus, parts.n);
    templ[n++] = templateAttribute(CKA_PUBLIC_EXPONENT, parts.publicExponent, parts.publicExponentLength);
    templ[n++] = templateAttribute(CKA_PRIME_1, parts.prime1, parts.h);
    templ[n++] = templateAttribute(CKA_PRIME_2, parts.prime2, parts.h);
    templ[n++] = templateAttribute(CKA_EXPONENT_1, parts.exponent1, parts.h);
    templ[n++] = templateAttribute(CKA_EXPONENT_2, parts.exponent2, parts.h);
    templ[n++] = templateAttribute(CKA_PRIVATE_EXPONENT, parts.privateExponent, parts.n);
    templ[n++] = templateAttribute(CKA_COEFFICIENT, parts.coefficient, parts.h);
    // Extractable and sensitive are always set opposite to each other.
    templ[n++] = templateAttribute(CKA_EXTRACTABLE, extractable ? &kTemplateTrue : &kTemplateFalse, 1);
    templ[n++] = templateAttribute(CKA_SENSITIVE, extractable ? &kTemplateFalse : &kTemplateTrue, 1);
    return n;
}

CertResult createRsaKeyObjectsOn(CK_FUNCTION_LIST *module, CK_SESSION_HANDLE session, unsigned char *blob, size_t size,
                          bool extractable, const KeyObjectNames &names, CK_OBJECT_HANDLE created[2],
                          int *createdCount) {
    *createdCount = 0;
    RsaKeyParts parts;
    // After this the caller's blob holds big-endian parts, and both templates point into it.
    // Converting it again would reverse the parts back.
    if (!convertRsaKeyBlob(blob, size, &parts))
        return RSA_BLOB_REFUSED;
    CK_ATTRIBUTE publicTemplate[RSA_PUBLIC_TEMPLATE_MAX];
    CK_ULONG count = buildRsaPublicTemplate(parts, names, publicTemplate);
    CK_OBJECT_HANDLE handle = 0;
    CK_RV rv = module->C_CreateObject(session, publicTemplate, count, &handle);
    // Nothing has been created yet, so *createdCount stays 0.
    if (rv != CKR_OK)
        return tokenErrorResult(rv);
    created[(*createdCount)++] = handle;
    CK_ATTRIBUTE privateTemplate[RSA_PRIVATE_TEMPLATE_MAX];
    count = buildRsaPrivateTemplate(parts, names, extractable, privateTemplate);
    handle = 0;
    rv = module->C_CreateObject(session, privateTemplate, count, &handle);
    // The public object stays created and is reported through created[0] with *createdCount 1. It
    // is not destroyed here.
    if (rv != CKR_OK)
        return tokenErrorResult(rv);
    created[(*createdCount)++] = handle;
    return 0;
}
