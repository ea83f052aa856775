// The certificate object's attributes derived from DER: serial number, label,
// key identifier, names, the result codes and the template.
#include <gtest/gtest.h>
#include <string.h>

#include "cert_rules.h"
#include "der_builder.h"

// Copies a raw buffer into a Der so hex() can print it.
static Der toBytes(const unsigned char *p, size_t n) { return Der(p, p + n); }

// The inputs are the empty message, a short one, a 56-byte one whose padding spills into a second
// block, exactly one 64-byte block, and 1000 bytes over many blocks.
TEST(Sha1, KnownDigests) {
    struct Case {
        std::string input;
        const char *digest;
    } cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
        {std::string(1000, 'a'), "291e9a6c66994949b57ba5e650361e98fc36b1ba"},
    };
    for (const Case &c : cases) {
        unsigned char digest[SHA1_DIGEST_LENGTH];
        sha1((const unsigned char *)c.input.data(), c.input.size(), digest);
        EXPECT_EQ(hex(toBytes(digest, sizeof digest)), c.digest) << "input of " << c.input.size() << " bytes";
    }
}

// encodeSerialNumber writes the content octets as a minimal DER INTEGER read as unsigned.
// Redundant leading zero octets go, and a 0x00 is put back when the first remaining octet has its
// top bit set. Traced: {0x80, 0x01} becomes 02 03 00 80 01, {0x00, 0x00, 0x12} becomes 02 01 12,
// and a lone 0x00 stays as zero.
TEST(SerialNumber, EncodedAsUnsignedDerInteger) {
    Der fifty(50, 0x11);
    // First octet 0x7F keeps the top bit clear, so the 50 octets need no added zero: 02, 50, then
    // the content.
    fifty[0] = 0x7F;
    // 200 content octets exceed 127, so the length takes the long form 0x81 followed by 200.
    Der twoHundred(200, 0x22);
    struct Case {
        const char *name;
        Der content;
        Der expected;
    } cases[] = {
        {"small positive", {0x01}, {0x02, 0x01, 0x01}},
        {"positive with top bit, minimal form", {0x00, 0x80}, {0x02, 0x02, 0x00, 0x80}},
        {"negative: the octets as unsigned", {0x80, 0x01}, {0x02, 0x03, 0x00, 0x80, 0x01}},
        {"needless leading zeros dropped", {0x00, 0x00, 0x12}, {0x02, 0x01, 0x12}},
        {"zero", {0x00}, {0x02, 0x01, 0x00}},
        {"long, over the old 40-byte store", fifty, concat({{0x02, 50}, fifty})},
        {"long enough for a two-octet length", twoHundred, concat({{0x02, 0x81, 200}, twoHundred})},
    };
    for (const Case &c : cases) {
        Der der;
        ASSERT_TRUE(encodeSerialNumber(c.content.data(), c.content.size(), &der)) << c.name;
        EXPECT_EQ(hex(der), hex(c.expected)) << c.name;
    }
    Der der;
    // An INTEGER cannot have zero content octets, so the call reports failure.
    EXPECT_FALSE(encodeSerialNumber(nullptr, 0, &der)) << "an INTEGER without content octets";
}

// A Name holding one RDN with one attribute of the given type, string tag and value.
static Der name1(const Der &type, unsigned char tag, const Der &value) { return seq({set({attr(type, tag, value)})}); }

// The label comes from the first commonName in RDN order, including one inside a multi-valued RDN,
// converted by string tag. UTF8String stays UTF-8, with a malformed sequence becoming U+FFFD: 'A'
// C3 gives 41 EF BF BD. Printable, T61 and IA5 strings are copied byte for byte. BMPString becomes
// UTF-16 LE, so 00 41 4E 2D gives 41 00 2D 4E, and UniversalString becomes 32-bit LE.
TEST(Label, FirstCommonNameByItsStringType) {
    Der cnThenCn = seq({set({attr(kOrganization, 0x0C, bytesOf("Org"))}), set({attr(kCommonName, 0x0C, bytesOf("First"))}),
                        set({attr(kCommonName, 0x0C, bytesOf("Second"))})});
    Der multiValued = seq({set({attr(kCountry, 0x13, bytesOf("DE")), attr(kCommonName, 0x13, bytesOf("InSet")),
                                attr(kCommonName, 0x13, bytesOf("Later"))})});
    Der utf8Umlaut = {'J', 0xC3, 0xBC, 'r', 'g', 'e', 'n'};
    Der chinese = {0xE4, 0xB8, 0xAD, 0xE6, 0x96, 0x87};
    Der emoji = {0xF0, 0x9F, 0x98, 0x80};
    struct Case {
        const char *name;
        Der subject;
        Der label;
    } cases[] = {
        {"UTF8String of four ASCII letters", name1(kCommonName, 0x0C, bytesOf("Test")), bytesOf("Test")},
        {"UTF8String with an umlaut", name1(kCommonName, 0x0C, utf8Umlaut), utf8Umlaut},
        {"UTF8String outside Latin-1", name1(kCommonName, 0x0C, chinese), chinese},
        {"UTF8String outside the BMP", name1(kCommonName, 0x0C, emoji), emoji},
        {"malformed UTF-8 becomes U+FFFD", name1(kCommonName, 0x0C, {'A', 0xC3}), {'A', 0xEF, 0xBF, 0xBD}},
        {"PrintableString copied byte for byte", name1(kCommonName, 0x13, bytesOf("Print Able")), bytesOf("Print Able")},
        {"T61String copied byte for byte", name1(kCommonName, 0x14, {'a', 0xE9}), {'a', 0xE9}},
        {"IA5String copied", name1(kCommonName, 0x16, bytesOf("mail@x")), bytesOf("mail@x")},
        {"BMPString as UTF-16 LE", name1(kCommonName, 0x1E, {0x00, 'A', 0x4E, 0x2D}), {'A', 0x00, 0x2D, 0x4E}},
        {"UniversalString as 32-bit LE", name1(kCommonName, 0x1C, {0, 0, 0, 'Z'}), {'Z', 0, 0, 0}},
        {"first CN in RDN order wins", cnThenCn, bytesOf("First")},
        {"first CN inside a multi-valued RDN", multiValued, bytesOf("InSet")},
    };
    for (const Case &c : cases) {
        DerElement name;
        ASSERT_TRUE(derRead(c.subject.data(), c.subject.size(), &name)) << c.name;
        Der label;
        ASSERT_TRUE(commonNameLabel(name, &label)) << c.name;
        EXPECT_EQ(hex(label), hex(c.label)) << c.name;
    }
}

TEST(Label, NoCommonNameGivesNone) {
    Der subject = seq({set({attr(kOrganization, 0x0C, bytesOf("Only Org"))})});
    DerElement name;
    ASSERT_TRUE(derRead(subject.data(), subject.size(), &name));
    Der label;
    EXPECT_FALSE(commonNameLabel(name, &label));
    // The label stays empty when no commonName is found.
    EXPECT_TRUE(label.empty());
    // seq({}) is a Name with no RDN at all.
    Der empty = seq({});
    ASSERT_TRUE(derRead(empty.data(), empty.size(), &name));
    EXPECT_FALSE(commonNameLabel(name, &label)) << "an empty name";
}

// A UTF8String whose UTF-8 does not fit the 200-byte store (with its
// terminator) falls back to one byte per character up to U+00FF.
TEST(Label, LongUtf8StringFallsBackWithinTheStore) {
    Der e9 = {0xC3, 0xA9}; // U+00E9
    Der longLatin;
    // 150 copies of C3 A9 make 300 bytes of UTF-8, too long for the store, so the fallback writes
    // each character as the single byte E9.
    for (int i = 0; i < 150; ++i)
        longLatin.insert(longLatin.end(), e9.begin(), e9.end()); // 300 bytes of UTF-8, 150 characters
    Der longWithChinese = concat({bytesOf(std::string(120, 'x')), {0xE4, 0xB8, 0xAD}, bytesOf(std::string(100, 'y'))});
    // UTF-8 of up to 199 bytes is copied as is. From 200 bytes the fallback writes one byte per
    // character and stops at 200, so 250 'b' become 200. It also stops before the first character
    // above U+00FF: 120 'x', then a CJK character, give just the 120 'x'.
    struct Case {
        const char *name;
        Der value;
        Der label;
    } cases[] = {
        {"199 bytes still fit", bytesOf(std::string(199, 'a')), bytesOf(std::string(199, 'a'))},
        {"200 bytes leave no room for the terminator", bytesOf(std::string(200, 'a')), bytesOf(std::string(200, 'a'))},
        {"250 ASCII characters stop at 200 bytes", bytesOf(std::string(250, 'b')), bytesOf(std::string(200, 'b'))},
        {"Latin-1 characters become single bytes", longLatin, Der(150, 0xE9)},
        {"stops before the first character above U+00FF", longWithChinese, bytesOf(std::string(120, 'x'))},
    };
    for (const Case &c : cases) {
        Der subject = name1(kCommonName, 0x0C, c.value);
        DerElement name;
        ASSERT_TRUE(derRead(subject.data(), subject.size(), &name)) << c.name;
        Der label;
        ASSERT_TRUE(commonNameLabel(name, &label)) << c.name;
        EXPECT_EQ(hex(label), hex(c.label)) << c.name;
    }
}

// Key bits: a SEQUENCE of two INTEGERs, the first with a zero octet before C1. Its SHA-1 is the
// fallback key identifier.
static const Der kRsaKeyBits = seq({tlv(0x02, {0x00, 0xC1, 0x02, 0x03}), tlv(0x02, {0x01, 0x00, 0x01})});

// The identifier is the subjectKeyIdentifier's OCTET STRING content at any length, found even
// after other extensions. Without that extension it is the SHA-1 of the key bits. An extension
// value that is not a lone OCTET STRING gives no identifier and no fallback.
TEST(KeyIdentifier, FromTheExtensionOrTheKeyBits) {
    Der ski20(20, 0x5A), ski32(32, 0xA5);
    unsigned char digest[SHA1_DIGEST_LENGTH];
    sha1(kRsaKeyBits.data(), kRsaKeyBits.size(), digest);
    Der keySha1 = toBytes(digest, sizeof digest);
    // A critical extension placed before the subjectKeyIdentifier, so the search must step past
    // it.
    Der basicConstraints = extension({0x55, 0x1D, 0x13}, seq({}), true);
    struct Case {
        const char *name;
        std::vector<Der> extensions;
        bool hasId;
        Der id;
    } cases[] = {
        {"20-byte subjectKeyIdentifier", {extension(kSubjectKeyIdentifier, tlv(0x04, ski20))}, true, ski20},
        {"32-byte subjectKeyIdentifier taken whole", {extension(kSubjectKeyIdentifier, tlv(0x04, ski32))}, true, ski32},
        {"after another, critical extension", {basicConstraints, extension(kSubjectKeyIdentifier, tlv(0x04, ski20))}, true, ski20},
        {"no extensions: SHA-1 of the key bits", {}, true, keySha1},
        {"other extensions only: SHA-1 of the key bits", {basicConstraints}, true, keySha1},
        {"extension that does not decode: no identifier", {extension(kSubjectKeyIdentifier, {0x02, 0x01, 0x05})}, false, {}},
        {"extension with trailing bytes: no identifier", {extension(kSubjectKeyIdentifier, {0x04, 0x01, 0x05, 0x00})}, false, {}},
    };
    for (const Case &c : cases) {
        CertSpec spec;
        spec.keyBits = kRsaKeyBits;
        spec.extensions = c.extensions;
        Der cert = buildCertificate(spec);
        CertificateObject object;
        // Every case still imports; only hasId and id differ.
        ASSERT_EQ(deriveCertificateObject(cert.data(), cert.size(), &object), CERT_IMPORTED) << c.name;
        EXPECT_EQ(object.hasId, c.hasId) << c.name;
        EXPECT_EQ(hex(object.id), hex(c.id)) << c.name;
    }
}

TEST(CertificateObject, DerivedFieldsAndFailureCodes) {
    CertSpec spec;
    spec.serialContent = {0x00, 0x9F, 0x01};
    // The subject's commonName follows a country RDN, so the label search must pass it.
    spec.subject = seq({set({attr(kCountry, 0x13, bytesOf("DE"))}), set({attr(kCommonName, 0x0C, bytesOf("Leaf"))})});
    spec.issuer = seq({set({attr(kCommonName, 0x13, bytesOf("Issuer CA"))})});
    spec.withVersion = false; // a v1 certificate has no version field
    // Two bytes after the certificate do not stop the import and stay in object.value.
    Der cert = concat({buildCertificate(spec), {0x00, 0x00}}); // trailing bytes stay in the value
    CertificateObject object;
    ASSERT_EQ(deriveCertificateObject(cert.data(), cert.size(), &object), CERT_IMPORTED);
    EXPECT_EQ(object.value, cert);
    // 9F has its top bit set, so the leading zero is kept: 02 03 00 9F 01.
    EXPECT_EQ(hex(object.serialNumber), "0203009f01");
    EXPECT_TRUE(object.hasLabel);
    EXPECT_EQ(object.label, bytesOf("Leaf"));
    EXPECT_EQ(object.subject, spec.subject);
    EXPECT_EQ(object.issuer, spec.issuer);

    // An RDN built as a SEQUENCE (0x30) where a SET belongs, so the Name does not decode.
    Der badName = seq({tlv(0x30, {0x06, 0x03, 0x55, 0x04, 0x03})}); // an RDN that is no SET
    // Each spec changes one field of the defaults. A serial without content makes the certificate
    // invalid, while an undecodable subject or issuer gets a code of its own.
    struct Case {
        const char *name;
        CertSpec spec;
        int code;
    } failures[] = {
        {"serial without content", [] { CertSpec s; s.serialContent = {}; return s; }(), CERT_INVALID},
        {"subject that does not decode", [&] { CertSpec s; s.subject = badName; return s; }(), CERT_SUBJECT_UNDECODABLE},
        {"issuer that does not decode", [&] { CertSpec s; s.issuer = badName; return s; }(), CERT_ISSUER_UNDECODABLE},
    };
    for (const Case &c : failures) {
        Der bad = buildCertificate(c.spec);
        EXPECT_EQ(deriveCertificateObject(bad.data(), bad.size(), &object), c.code) << c.name;
    }
    // Input that is no certificate at all, including an empty SEQUENCE or a cut-off one, gives
    // CERT_INVALID.
    struct Raw {
        const char *name;
        Der bytes;
    } notCertificates[] = {
        {"empty", {}},
        {"text", bytesOf("hello, world")},
        {"a sequence cut short", Der(cert.begin(), cert.begin() + cert.size() / 2)},
        {"an empty sequence", {0x30, 0x00}},
    };
    for (const Raw &r : notCertificates)
        EXPECT_EQ(deriveCertificateObject(r.bytes.data(), r.bytes.size(), &object), CERT_INVALID) << r.name;
}

// A subject of over 7000 bytes and an issuer of over 9000 are copied whole, and the commonName
// after the large attribute still becomes the label.
TEST(CertificateObject, NamesOverTheOld6000ByteStoreAreTakenWhole) {
    CertSpec spec;
    spec.subject = seq({set({attr(kOrganization, 0x0C, bytesOf(std::string(7000, 'o')))}),
                        set({attr(kCommonName, 0x0C, bytesOf("Big"))})});
    spec.issuer = seq({set({attr(kOrganization, 0x0C, bytesOf(std::string(9000, 'i')))})});
    Der cert = buildCertificate(spec);
    CertificateObject object;
    ASSERT_EQ(deriveCertificateObject(cert.data(), cert.size(), &object), CERT_IMPORTED);
    EXPECT_EQ(object.subject, spec.subject);
    EXPECT_EQ(object.issuer, spec.issuer);
    EXPECT_EQ(object.label, bytesOf("Big"));
    EXPECT_FALSE(object.hasLabel && object.label.empty());
}

// An empty commonName and a zero-length key identifier: their attributes have
// length 0 and still a valid pointer.
TEST(CertificateTemplate, ZeroLengthValuesHaveAValidPointer) {
    CertSpec spec;
    spec.subject = name1(kCommonName, 0x0C, Der());
    spec.extensions = {extension(kSubjectKeyIdentifier, {0x04, 0x00})};
    Der cert = buildCertificate(spec);
    CertificateObject object;
    ASSERT_EQ(deriveCertificateObject(cert.data(), cert.size(), &object), CERT_IMPORTED);
    ASSERT_TRUE(object.hasLabel);
    EXPECT_TRUE(object.label.empty());
    CK_ATTRIBUTE templ[CERT_TEMPLATE_MAX];
    // templ has room for CERT_TEMPLATE_MAX entries; n is how many were filled.
    CK_ULONG n = buildCertificateTemplate(object, templ);
    int zeroLength = 0;
    for (CK_ULONG i = 0; i < n; ++i) {
        EXPECT_NE(templ[i].pValue, nullptr) << "attribute " << templ[i].type;
        if (templ[i].ulValueLen == 0)
            ++zeroLength;
    }
    const CK_ATTRIBUTE *label = nullptr, *id = nullptr;
    for (CK_ULONG i = 0; i < n; ++i) {
        if (templ[i].type == CKA_LABEL)
            label = &templ[i];
        if (templ[i].type == CKA_ID)
            id = &templ[i];
    }
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->ulValueLen, 0u);
    ASSERT_TRUE(object.hasId);
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(id->ulValueLen, 0u);
    // Exactly two zero-length entries: the empty label and the empty identifier.
    EXPECT_EQ(zeroLength, 2);
}

// With both optional attributes there are 11 entries in a fixed order. Without ID and label, the
// same order minus those two gives 9.
TEST(CertificateTemplate, AttributesInTheirOrder) {
    CertificateObject object;
    object.value = {1, 2, 3};
    object.hasId = true;
    object.id = {9, 9};
    object.serialNumber = {0x02, 0x01, 0x07};
    object.hasLabel = true;
    object.label = bytesOf("Lbl");
    object.subject = {0x30, 0x00};
    object.issuer = {0x30, 0x01, 0x00};
    CK_ATTRIBUTE templ[CERT_TEMPLATE_MAX];
    ASSERT_EQ(buildCertificateTemplate(object, templ), 11u);
    // Copies the CK_ULONG out with memcpy instead of reading through a cast pointer.
    auto ulongAt = [&](int i) { CK_ULONG v; memcpy(&v, templ[i].pValue, sizeof v); return v; };
    auto bytesAt = [&](int i) { return Der((unsigned char *)templ[i].pValue, (unsigned char *)templ[i].pValue + templ[i].ulValueLen); };
    CK_ATTRIBUTE_TYPE order[] = {CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_MODIFIABLE, CKA_CERTIFICATE_TYPE, CKA_VALUE,
                                 CKA_ID, CKA_SERIAL_NUMBER, CKA_LABEL, CKA_SUBJECT, CKA_ISSUER};
    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(templ[i].type, order[i]) << "attribute " << i + 1;
    EXPECT_EQ(templ[0].ulValueLen, sizeof(CK_ULONG));
    EXPECT_EQ(ulongAt(0), CKO_CERTIFICATE);
    // CKA_TOKEN and CKA_MODIFIABLE are true and CKA_PRIVATE is false, each one byte long.
    EXPECT_EQ(bytesAt(1), Der{1});
    EXPECT_EQ(bytesAt(2), Der{0});
    EXPECT_EQ(bytesAt(3), Der{1});
    EXPECT_EQ(ulongAt(4), CKC_X_509);
    EXPECT_EQ(bytesAt(5), object.value);
    EXPECT_EQ(bytesAt(6), object.id);
    EXPECT_EQ(bytesAt(7), object.serialNumber);
    EXPECT_EQ(bytesAt(8), object.label);
    EXPECT_EQ(bytesAt(9), object.subject);
    EXPECT_EQ(bytesAt(10), object.issuer);

    object.hasId = false;
    object.hasLabel = false;
    ASSERT_EQ(buildCertificateTemplate(object, templ), 9u);
    CK_ATTRIBUTE_TYPE shortOrder[] = {CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_MODIFIABLE, CKA_CERTIFICATE_TYPE,
                                      CKA_VALUE, CKA_SERIAL_NUMBER, CKA_SUBJECT, CKA_ISSUER};
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(templ[i].type, shortOrder[i]) << "attribute " << i + 1 << " without CKA_ID and CKA_LABEL";
}

TEST(CertificateFields, RsaAlgorithmAndModulus) {
    CertSpec spec;
    spec.keyBits = kRsaKeyBits;
    Der cert = buildCertificate(spec);
    CertificateFields fields;
    // parseCertificate returns 0 on success.
    ASSERT_EQ(parseCertificate(cert.data(), cert.size(), &fields), 0);
    EXPECT_TRUE(isRsaKeyAlgorithm(fields));
    const unsigned char *modulus;
    size_t length;
    ASSERT_TRUE(rsaModulus(fields, &modulus, &length));
    // rsaModulus gives the first INTEGER of the key bits without its zero octet, pointing into the
    // parsed data with its length.
    EXPECT_EQ(hex(toBytes(modulus, length)), "c10203") << "without its leading zero";

    spec.keyAlgorithmOid = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01}; // id-ecPublicKey
    spec.keyBits = {0x04, 0x01, 0x02};
    cert = buildCertificate(spec);
    ASSERT_EQ(parseCertificate(cert.data(), cert.size(), &fields), 0);
    EXPECT_FALSE(isRsaKeyAlgorithm(fields));
    // A key under another algorithm is not RSA and yields no modulus.
    EXPECT_FALSE(rsaModulus(fields, &modulus, &length));
}

TEST(ViewerFileNumber, FirstDrawOfTheClassicGenerator) {
    // The C runtime's rand() after srand(seed) gives the same first numbers.
    struct Case {
        unsigned long seconds;
        int number;
    } cases[] = {{0, 38}, {1, 41}, {1700000000, 28462}, {0xFFFFFFFFul, 35}};
    // Seeds 0 and 1, a large value and the largest 32-bit seed. Each result must lie in 0..32767,
    // the range checked here.
    for (const Case &c : cases) {
        EXPECT_EQ(viewerFileNumber(c.seconds), c.number) << c.seconds;
        EXPECT_GE(viewerFileNumber(c.seconds), 0);
        EXPECT_LE(viewerFileNumber(c.seconds), 32767);
    }
}

// A failed module call's result keeps its rv whatever the rv's width: none
// reads as one of the small codes, nor as success, and the rv comes back whole.
TEST(CertResultCodes, EveryRvKeepsItsOwnValue) {
    // Codes around the 32-bit sign boundary, at the top of CK_RV's range and a few just below it.
    const CK_RV rvs[] = {CKR_GENERAL_ERROR, CKR_DEVICE_MEMORY, (CK_RV)0x7FFFFFFFUL, (CK_RV)0x80000000UL,
                         (CK_RV)0xFFFFFFFFUL, (CK_RV)~(CK_RV)0, (CK_RV)~(CK_RV)0 - 9, (CK_RV)~(CK_RV)0 - 10,
                         (CK_RV)~(CK_RV)0 - 12};
    for (CK_RV rv : rvs) {
        // tokenErrorResult wraps an rv so that isTokenErrorResult recognizes it and tokenErrorRv
        // returns the same rv.
        CertResult result = tokenErrorResult(rv);
        EXPECT_TRUE(isTokenErrorResult(result)) << std::hex << (unsigned long long)rv;
        EXPECT_EQ((unsigned long long)rv, (unsigned long long)tokenErrorRv(result)) << std::hex
                                                                                    << (unsigned long long)rv;
        // Every wrapped rv compares above CERT_ISSUER_UNENCODABLE, so it never falls among the
        // small result codes.
        EXPECT_GT(result, (CertResult)CERT_ISSUER_UNENCODABLE) << std::hex << (unsigned long long)rv;
    }
    // CERT_ISSUER_UNENCODABLE itself, 0 and -2 are not token errors.
    EXPECT_FALSE(isTokenErrorResult((CertResult)CERT_ISSUER_UNENCODABLE));
    EXPECT_FALSE(isTokenErrorResult((CertResult)0));
    EXPECT_FALSE(isTokenErrorResult((CertResult)-2));
}
