/*
 * Derives the attributes of a PKCS#11 certificate object from DER certificate bytes and builds the
 * template that creates it. deriveCertificateObject parses the certificate and keeps its bytes as
 * the value. It takes the identifier from the subjectKeyIdentifier extension or a SHA-1 of the key
 * bits, re-encodes the serial number as a DER INTEGER, checks that subject and issuer decode, and
 * takes the label from the subject's first common name. buildCertificateTemplate then passes
 * pointers to that object's buffers, so the object must stay unchanged while the template is used.
 */
#include "cert_rules.h"
#include "object_template.h"

#include <stdint.h>
#include <string.h>

// Short form below 0x80; otherwise 0x80 plus the octet count, then the length big-endian. Example:
// 300 = 0x012C gives 82 01 2C.
static void appendDerLength(size_t length, Bytes *out) {
    if (length < 0x80) {
        out->push_back((unsigned char)length);
        return;
    }
    unsigned char octets[sizeof(size_t)];
    int count = 0;
    // Octets are collected least significant first, so the loop below emits them in reverse.
    for (size_t n = length; n != 0; n >>= 8)
        octets[count++] = (unsigned char)(n & 0xFF);
    out->push_back((unsigned char)(0x80 | count));
    while (count > 0)
        out->push_back(octets[--count]);
}

// Leading zero octets are stripped, then a 0x00 is prepended when the value would read as
// negative. Example: content 00 00 9F gives 02 02 00 9F. Empty content returns false with der left
// empty.
bool encodeSerialNumber(const unsigned char *content, size_t length, Bytes *der) {
    der->clear();
    if (length == 0)
        return false;
    while (length > 0 && content[0] == 0) {
        ++content;
        --length;
    }
    // An all-zero serial strips to nothing and is padded to the minimal INTEGER zero, 02 01 00.
    bool pad = length == 0 || (content[0] & 0x80) != 0;
    der->push_back(0x02);
    appendDerLength(length + (pad ? 1 : 0), der);
    if (pad)
        der->push_back(0x00);
    der->insert(der->end(), content, content + length);
    return true;
}

// With the extension present, its extnValue must hold exactly one OCTET STRING, or false is
// returned with an empty identifier. Without it, the identifier is the 20-byte SHA-1 of the key
// bits, and the result is always true.
bool keyIdentifier(const CertificateFields &fields, Bytes *identifier) {
    identifier->clear();
    if (fields.hasKeyIdentifierExtension) {
        // extnValue holds KeyIdentifier ::= OCTET STRING.
        DerElement inner;
        const DerElement &outer = fields.keyIdentifierExtension;
        // The total check rejects bytes trailing the inner OCTET STRING.
        if (!derRead(outer.content, outer.length, &inner) || inner.tag != 0x04 || inner.total != outer.length)
            return false;
        identifier->assign(inner.content, inner.content + inner.length);
        return true;
    }
    unsigned char digest[SHA1_DIGEST_LENGTH];
    sha1(fields.publicKeyBits, fields.publicKeyBitsLength, digest);
    identifier->assign(digest, digest + sizeof digest);
    return true;
}

// Calls visit(type, value) for every attribute of the name in RDN order;
// stops early when visit returns true. False when the name does not decode.
template <typename Visit> static bool walkName(const DerElement &name, Visit visit) {
    // An empty Name decodes and visits nothing. An empty SET, or a pair that is not exactly an OID
    // followed by one element, fails the whole name.
    if (name.tag != 0x30)
        return false;
    const unsigned char *p = name.content;
    size_t left = name.length;
    bool stopped = false;
    while (left > 0) {
        DerElement rdn;
        if (!derRead(p, left, &rdn) || rdn.tag != 0x31 || rdn.length == 0)
            return false;
        p += rdn.total;
        left -= rdn.total;
        const unsigned char *q = rdn.content;
        size_t inside = rdn.length;
        while (inside > 0) {
            DerElement pair, type, value;
            if (!derRead(q, inside, &pair) || pair.tag != 0x30)
                return false;
            q += pair.total;
            inside -= pair.total;
            if (!derRead(pair.content, pair.length, &type) || type.tag != 0x06 || type.length == 0 ||
                !derRead(type.content + type.length, pair.length - type.total, &value) ||
                type.total + value.total != pair.length)
                return false;
            // After visit stops, the walk still goes on, so a name whose later RDNs are malformed
            // still returns false.
            if (!stopped && visit(type, value))
                stopped = true;
        }
    }
    return true;
}

bool nameDecodes(const DerElement &name) {
    return walkName(name, [](const DerElement &, const DerElement &) { return false; });
}

// UTF-8 to code points the way the platform's converter reads it: a malformed
// sequence becomes U+FFFD. Returns the number of UTF-16 code units written.
static void utf8ToUtf16(const unsigned char *s, size_t n, std::vector<unsigned int> *units) {
    // The lead byte sets the number of continuation bytes and the smallest code point allowed.
    // Overlong forms, surrogates, values above U+10FFFF and truncated sequences each become one
    // U+FFFD. Example: C0 80 decodes to 0, below 0x80, so it gives U+FFFD and skips two bytes.
    size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        unsigned int cp = 0xFFFD;
        size_t need = 0;
        unsigned int min = 0;
        if (c < 0x80) {
            cp = c;
        } else if ((c & 0xE0) == 0xC0) {
            need = 1;
            cp = c & 0x1F;
            min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            need = 2;
            cp = c & 0x0F;
            min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            need = 3;
            cp = c & 0x07;
            min = 0x10000;
        } else {
            units->push_back(0xFFFD);
            ++i;
            continue;
        }
        size_t j = 1;
        for (; j <= need; ++j) {
            // A missing or non-continuation byte ends the sequence without consuming that byte.
            // Example: E2 82 41 gives U+FFFD, and 41 is then read as 'A'.
            if (i + j >= n || (s[i + j] & 0xC0) != 0x80)
                break;
            cp = (cp << 6) | (s[i + j] & 0x3F);
        }
        if (j <= need || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            units->push_back(0xFFFD);
            i += j;
            continue;
        }
        i += need + 1;
        // Example: U+1F600 becomes the pair D83D DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            units->push_back(0xD800 | (cp >> 10));
            units->push_back(0xDC00 | (cp & 0x3FF));
        } else {
            units->push_back(cp);
        }
    }
}

static void appendUtf8(unsigned int cp, Bytes *out) {
    if (cp < 0x80) {
        out->push_back((unsigned char)cp);
    } else if (cp < 0x800) {
        out->push_back((unsigned char)(0xC0 | (cp >> 6)));
        out->push_back((unsigned char)(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out->push_back((unsigned char)(0xE0 | (cp >> 12)));
        out->push_back((unsigned char)(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back((unsigned char)(0x80 | (cp & 0x3F)));
    } else {
        out->push_back((unsigned char)(0xF0 | (cp >> 18)));
        out->push_back((unsigned char)(0x80 | ((cp >> 12) & 0x3F)));
        out->push_back((unsigned char)(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back((unsigned char)(0x80 | (cp & 0x3F)));
    }
}

// The bytes are decoded, cut at the first NUL and re-encoded. Surrogate pairs are joined back into
// one four-byte UTF-8 character.
static void utf8StringLabel(const DerElement &value, Bytes *label) {
    std::vector<unsigned int> units;
    utf8ToUtf16(value.content, value.length, &units);
    // The text is handed on as a terminated wide string: it ends at a NUL.
    for (size_t i = 0; i < units.size(); ++i) {
        if (units[i] == 0) {
            units.resize(i);
            break;
        }
    }
    Bytes utf8;
    for (size_t i = 0; i < units.size(); ++i) {
        unsigned int u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size()) {
            appendUtf8(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00), &utf8);
            ++i;
        } else {
            appendUtf8(u, &utf8);
        }
    }
    // The UTF-8 form is kept when it and a terminating zero fit LABEL_STORE_BYTES.
    if (utf8.size() + 1 <= LABEL_STORE_BYTES) {
        *label = utf8;
        return;
    }
    // The conversion does not fit: each character up to U+00FF becomes one
    // byte, up to the first character above it or the end of the store.
    label->clear();
    for (size_t i = 0; i < units.size() && label->size() < LABEL_STORE_BYTES; ++i) {
        if (units[i] > 0xFF)
            break;
        label->push_back((unsigned char)units[i]);
    }
}

// Only the first common name counts, because visit returns true once one is found. The result is
// true only when the name decodes and a common name exists, even if the resulting label is empty.
bool commonNameLabel(const DerElement &name, Bytes *label) {
    static const unsigned char kCommonNameOid[] = {0x55, 0x04, 0x03}; // 2.5.4.3
    label->clear();
    bool found = false;
    bool decodes = walkName(name, [&](const DerElement &type, const DerElement &value) {
        if (!oidEquals(type, kCommonNameOid, sizeof kCommonNameOid))
            return false;
        found = true;
        if (value.tag == 0x0C) {
            utf8StringLabel(value, label);
        } else if (value.tag == 0x1E) {
            // BMPString: big-endian UCS-2 on the wire, delivered as UTF-16 LE.
            for (size_t i = 0; i + 1 < value.length; i += 2) {
                label->push_back(value.content[i + 1]);
                label->push_back(value.content[i]);
            }
        } else if (value.tag == 0x1C) {
            // UniversalString: 32-bit characters, delivered least significant byte first.
            for (size_t i = 0; i + 3 < value.length; i += 4)
                for (int k = 3; k >= 0; --k)
                    label->push_back(value.content[i + k]);
        } else {
            // Other string types are stored as their raw content bytes.
            label->assign(value.content, value.content + value.length);
        }
        return true;
    });
    return decodes && found;
}

// Parse and serial failures give CERT_INVALID. The subject is checked before the issuer, so a
// certificate with both names bad reports the subject. On failure the object is left partly
// filled.
int deriveCertificateObject(const unsigned char *der, size_t size, CertificateObject *object) {
    CertificateFields fields;
    if (parseCertificate(der, size, &fields) != 0)
        return CERT_INVALID;
    object->value.assign(der, der + size);
    // hasId is false only for a malformed extension, and then no CKA_ID is added.
    object->hasId = keyIdentifier(fields, &object->id);
    if (!encodeSerialNumber(fields.serialNumber.content, fields.serialNumber.length, &object->serialNumber))
        return CERT_INVALID;
    if (!nameDecodes(fields.subject))
        return CERT_SUBJECT_UNDECODABLE;
    object->hasLabel = commonNameLabel(fields.subject, &object->label);
    // The names are stored as the certificate encodes them (the canonical DER
    // a re-encoding would give for a DER certificate).
    object->subject.assign(fields.subject.start, fields.subject.start + fields.subject.total);
    if (!nameDecodes(fields.issuer))
        return CERT_ISSUER_UNDECODABLE;
    object->issuer.assign(fields.issuer.start, fields.issuer.start + fields.issuer.total);
    return CERT_IMPORTED;
}

static const CK_OBJECT_CLASS kCertificateClass = CKO_CERTIFICATE;
static const CK_CERTIFICATE_TYPE kX509 = CKC_X_509;

static CK_ATTRIBUTE bytesAttribute(CK_ATTRIBUTE_TYPE type, const Bytes &value) {
    return templateAttribute(type, value.data(), value.size());
}

// Five fixed attributes, then the value, the optional ID, the serial, the optional label, subject
// and issuer: at most 11 entries, or 9 without ID and label.
CK_ULONG buildCertificateTemplate(const CertificateObject &object, CK_ATTRIBUTE templ[CERT_TEMPLATE_MAX]) {
    CK_ULONG n = 0;
    templ[n++] = templateAttribute(CKA_CLASS, &kCertificateClass, sizeof kCertificateClass);
    templ[n++] = templateAttribute(CKA_TOKEN, &kTemplateTrue, 1);
    templ[n++] = templateAttribute(CKA_PRIVATE, &kTemplateFalse, 1);
    templ[n++] = templateAttribute(CKA_MODIFIABLE, &kTemplateTrue, 1);
    templ[n++] = templateAttribute(CKA_CERTIFICATE_TYPE, &kX509, sizeof kX509);
    templ[n++] = bytesAttribute(CKA_VALUE, object.value);
    if (object.hasId)
        templ[n++] = bytesAttribute(CKA_ID, object.id);
    templ[n++] = bytesAttribute(CKA_SERIAL_NUMBER, object.serialNumber);
    if (object.hasLabel)
        templ[n++] = bytesAttribute(CKA_LABEL, object.label);
    templ[n++] = bytesAttribute(CKA_SUBJECT, object.subject);
    templ[n++] = bytesAttribute(CKA_ISSUER, object.issuer);
    return n;
}

// One linear congruential step on the low 32 bits of the seconds, keeping bits 16 to 30, so the
// result is 0 to 32767. Example: seconds 0 gives state 2531011 = 0x269EC3, and the result is 0x26
// = 38.
int viewerFileNumber(unsigned long seconds) {
    uint32_t state = (uint32_t)seconds;
    state = state * 214013u + 2531011u;
    return (int)((state >> 16) & 0x7FFF);
}
