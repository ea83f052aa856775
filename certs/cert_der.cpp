/*
 * Reads a DER-encoded X.509 certificate just far enough to find its serial number, issuer,
 * subject, public key algorithm, public key bits and first subjectKeyIdentifier extension, and
 * computes SHA-1 digests. derRead decodes one tag and length and checks that the content fits; a
 * DerCursor with nextElement and nextWithTag walks a constructed element's children in order, and
 * parseCertificate uses them to step through the TBSCertificate. Each DerElement holds pointers
 * into the caller's buffer with no copy, so that buffer must outlive the fields. rsaModulus parses
 * the key bits again, and sha1 stands alone.
 */
#include "cert_der.h"

#include <string.h>

// Short form keeps the length in one byte; long form reads up to 4 big-endian octets. Example: 30
// 82 01 0A gives octets 2, length 0x010A = 266, header 4, total 270.
bool derRead(const unsigned char *data, size_t size, DerElement *element) {
    if (data == nullptr || size < 2)
        return false;
    unsigned char tag = data[0];
    // High tag numbers (low five bits all set) do not occur in the fields we read.
    if ((tag & 0x1F) == 0x1F)
        return false;
    size_t header = 2;
    size_t length = data[1];
    if (length & 0x80) {
        size_t octets = length & 0x7F;
        // 0x80 is the indefinite form, which DER forbids.
        if (octets == 0 || octets > 4 || size < 2 + octets)
            return false;
        length = 0;
        for (size_t i = 0; i < octets; ++i)
            length = (length << 8) | data[2 + i];
        header += octets;
    }
    // Comparing against size - header cannot wrap: size is at least 2 and, in long form, at least
    // 2 + octets, so header never exceeds size.
    if (length > size - header)
        return false;
    element->tag = tag;
    element->content = data + header;
    element->length = length;
    element->start = data;
    element->total = header + length;
    return true;
}

bool oidEquals(const DerElement &oid, const unsigned char *content, size_t length) {
    return oid.tag == 0x06 && oid.length == length && memcmp(oid.content, content, length) == 0;
}

// Walks the children of a constructed element one by one.
struct DerCursor {
    const unsigned char *next;
    size_t left;
};

static DerCursor cursorOver(const DerElement &parent) { return DerCursor{parent.content, parent.length}; }

// An empty remainder and bytes that fail to decode both return false; callers tell them apart by
// checking whether left reached 0.
static bool nextElement(DerCursor *cursor, DerElement *element) {
    if (cursor->left == 0 || !derRead(cursor->next, cursor->left, element))
        return false;
    cursor->next += element->total;
    cursor->left -= element->total;
    return true;
}

static bool nextWithTag(DerCursor *cursor, unsigned char tag, DerElement *element) {
    return nextElement(cursor, element) && element->tag == tag;
}

static const unsigned char kSubjectKeyIdentifierOid[] = {0x55, 0x1D, 0x0E}; // 2.5.29.14
static const unsigned char kRsaEncryptionOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};

// Extensions ::= SEQUENCE OF SEQUENCE { extnID OID, critical BOOLEAN DEFAULT FALSE, extnValue OCTET STRING }.
// Only the first subjectKeyIdentifier counts; a malformed list makes the
// certificate unreadable.
static bool readExtensions(const DerElement &explicitTag, CertificateFields *fields) {
    DerCursor outer = cursorOver(explicitTag);
    DerElement list;
    if (!nextWithTag(&outer, 0x30, &list))
        return false;
    DerCursor items = cursorOver(list);
    DerElement extension;
    while (nextElement(&items, &extension)) {
        if (extension.tag != 0x30)
            return false;
        DerCursor parts = cursorOver(extension);
        DerElement oid, value;
        if (!nextWithTag(&parts, 0x06, &oid) || !nextElement(&parts, &value))
            return false;
        // The optional critical BOOLEAN (tag 0x01) is skipped so that value ends on the OCTET
        // STRING.
        if (value.tag == 0x01 && !nextElement(&parts, &value))
            return false;
        if (value.tag != 0x04)
            return false;
        if (!fields->hasKeyIdentifierExtension &&
            oidEquals(oid, kSubjectKeyIdentifierOid, sizeof kSubjectKeyIdentifierOid)) {
            fields->hasKeyIdentifierExtension = true;
            fields->keyIdentifierExtension = value;
        }
    }
    // A loop that stopped on undecodable bytes, not at the end of the list, makes the whole list
    // unreadable.
    return items.left == 0;
}

// Returns 0 on success and 1 on any failure; the memset makes hasKeyIdentifierExtension start
// false, though a failure may leave earlier fields filled in.
int parseCertificate(const unsigned char *der, size_t size, CertificateFields *fields) {
    memset(fields, 0, sizeof *fields);
    DerElement certificate, tbs, element;
    if (!derRead(der, size, &certificate) || certificate.tag != 0x30)
        return 1;
    DerCursor top = cursorOver(certificate);
    if (!nextWithTag(&top, 0x30, &tbs))
        return 1;
    DerCursor cursor = cursorOver(tbs);
    if (!nextElement(&cursor, &element))
        return 1;
    // The explicit [0] version is optional, so when it is present the next element must be the
    // serial INTEGER.
    if (element.tag == 0xA0 && !nextElement(&cursor, &element)) // version
        return 1;
    if (element.tag != 0x02)
        return 1;
    fields->serialNumber = element;
    DerElement signature, validity, keyInfo;
    // signature and validity must be present and in this order, but they are not kept.
    if (!nextWithTag(&cursor, 0x30, &signature) || !nextWithTag(&cursor, 0x30, &fields->issuer) ||
        !nextWithTag(&cursor, 0x30, &validity) || !nextWithTag(&cursor, 0x30, &fields->subject) ||
        !nextWithTag(&cursor, 0x30, &keyInfo))
        return 1;
    DerCursor keyParts = cursorOver(keyInfo);
    DerElement algorithm, bits;
    if (!nextWithTag(&keyParts, 0x30, &algorithm) || !nextWithTag(&keyParts, 0x03, &bits) || bits.length < 1)
        return 1;
    DerCursor algorithmParts = cursorOver(algorithm);
    if (!nextWithTag(&algorithmParts, 0x06, &fields->keyAlgorithm))
        return 1;
    // The first content byte of the BIT STRING counts unused bits and is skipped; bits.length >= 1
    // keeps the subtraction from wrapping.
    fields->publicKeyBits = bits.content + 1;
    fields->publicKeyBitsLength = bits.length - 1;
    // issuerUniqueID [1], subjectUniqueID [2], extensions [3].
    while (nextElement(&cursor, &element)) {
        if (element.tag == 0xA3 && !readExtensions(element, fields))
            return 1;
    }
    // Leftover bytes that did not decode make the certificate unreadable.
    return cursor.left == 0 ? 0 : 1;
}

bool isRsaKeyAlgorithm(const CertificateFields &fields) {
    return oidEquals(fields.keyAlgorithm, kRsaEncryptionOid, sizeof kRsaEncryptionOid);
}

bool rsaModulus(const CertificateFields &fields, const unsigned char **modulus, size_t *length) {
    DerElement key, integer;
    if (!derRead(fields.publicKeyBits, fields.publicKeyBitsLength, &key) || key.tag != 0x30)
        return false;
    DerCursor parts = cursorOver(key);
    if (!nextWithTag(&parts, 0x02, &integer) || integer.length == 0)
        return false;
    const unsigned char *p = integer.content;
    size_t n = integer.length;
    // Leading zero bytes, such as the sign byte in 00 C3 ... (257 bytes), are stripped, leaving
    // 256; an all-zero INTEGER yields length 0 and still returns true.
    while (n > 0 && *p == 0) {
        ++p;
        --n;
    }
    *modulus = p;
    *length = n;
    return true;
}

// ---- SHA-1 (FIPS 180-4) ----

static uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Sixteen big-endian words expand to 80, which are then mixed in four rounds of 20, each round
// with its own function and constant.
static void sha1Block(uint32_t state[5], const unsigned char block[64]) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i)
        w[i] = (uint32_t)block[4 * i] << 24 | (uint32_t)block[4 * i + 1] << 16 | (uint32_t)block[4 * i + 2] << 8 |
               (uint32_t)block[4 * i + 3];
    for (int i = 16; i < 80; ++i)
        w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int i = 0; i < 80; ++i) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        uint32_t t = rotl(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

void sha1(const unsigned char *data, size_t size, unsigned char digest[SHA1_DIGEST_LENGTH]) {
    uint32_t state[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    size_t whole = size / 64 * 64;
    for (size_t i = 0; i < whole; i += 64)
        sha1Block(state, data + i);
    unsigned char tail[128];
    memset(tail, 0, sizeof tail);
    size_t rest = size - whole;
    if (rest > 0)
        memcpy(tail, data + whole, rest);
    tail[rest] = 0x80;
    // The 0x80 byte and the 8-byte length need 9 bytes after the data: rest 55 fits one block (55
    // + 9 = 64), while rest 56 spills into a second block.
    size_t tailLength = rest + 9 <= 64 ? 64 : 128;
    // The bit count is written big-endian into the last 8 bytes of the padded tail.
    uint64_t bits = (uint64_t)size * 8;
    for (int i = 0; i < 8; ++i)
        tail[tailLength - 1 - i] = (unsigned char)(bits >> (8 * i));
    sha1Block(state, tail);
    if (tailLength == 128)
        sha1Block(state, tail + 64);
    for (int i = 0; i < 5; ++i) {
        digest[4 * i] = (unsigned char)(state[i] >> 24);
        digest[4 * i + 1] = (unsigned char)(state[i] >> 16);
        digest[4 * i + 2] = (unsigned char)(state[i] >> 8);
        digest[4 * i + 3] = (unsigned char)state[i];
    }
}
