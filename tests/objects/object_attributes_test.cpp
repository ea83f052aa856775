// The properties dialog's portable part: the attribute table, every value
// decoder (table of cases), and the reading of one object one attribute at a
// time against a scripted module: sensitive, absent and unreadable values
// named, absent attributes of other kinds of object left out.
#include <gtest/gtest.h>

#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "attribute_fake.h"
#include "ck_names.h"
#include "object_attributes.h"

namespace {

using fake::Bytes;

// The base table names each kind of constant, and says null for what it does
// not know (the callers choose their own fallback form).
TEST(ConstantNames, NameKnownValuesAndNullOtherwise) {
    EXPECT_STREQ(ckAttributeName(CKA_LABEL), "CKA_LABEL");
    EXPECT_STREQ(ckAttributeName(0x40000600), "CKA_ALLOWED_MECHANISMS");
    EXPECT_STREQ(ckMechanismName(CKM_RSA_PKCS), "CKM_RSA_PKCS");
    EXPECT_STREQ(ckMechanismName(0x1045), "CKM_ECDSA_SHA384");
    EXPECT_STREQ(ckReturnValueName(CKR_PIN_INCORRECT), "CKR_PIN_INCORRECT");
    EXPECT_STREQ(ckReturnValueName(CKR_OK), "CKR_OK");
    EXPECT_STREQ(ckObjectClassName(CKO_CERTIFICATE), "CKO_CERTIFICATE");
    EXPECT_STREQ(ckKeyTypeName(CKK_RSA), "CKK_RSA");
    EXPECT_STREQ(ckKeyTypeName(CKK_EC), "CKK_EC");
    const CK_ULONG unknown[] = {0x4321, 0x80000001UL, 0xFFFFFFFFUL};
    for (CK_ULONG value : unknown) {
        EXPECT_EQ(ckAttributeName(value), nullptr) << value;
        EXPECT_EQ(ckMechanismName(value), nullptr) << value;
        EXPECT_EQ(ckReturnValueName(value), nullptr) << value;
        EXPECT_EQ(ckObjectClassName(value), nullptr) << value;
        EXPECT_EQ(ckKeyTypeName(value), nullptr) << value;
    }
    // The dialogs' wrappers keep their fallback forms.
    EXPECT_EQ(resultName(CKR_PIN_INCORRECT), "CKR_PIN_INCORRECT");
    EXPECT_EQ(mechanismName(0x80000001UL), "vendor 0x80000001");
}

TEST(AttributeTable, NamesEveryStandardTypeOnce) {
    EXPECT_GE(attributeCount, 100u);
    std::set<CK_ATTRIBUTE_TYPE> types;
    std::set<std::string> names;
    for (size_t i = 0; i < attributeCount; ++i) {
        const AttributeInfo &info = attributeTable[i];
        const char *name = ckAttributeName(info.type);
        ASSERT_NE(name, nullptr) << info.type;
        EXPECT_EQ(std::string(name).rfind("CKA_", 0), 0u) << name;
        EXPECT_TRUE(types.insert(info.type).second) << name << " twice";
        EXPECT_TRUE(names.insert(name).second) << name << " twice";
        EXPECT_EQ(findAttribute(info.type), &info);
    }
    struct Known {
        CK_ATTRIBUTE_TYPE type;
        const char *name;
        AttributeKind kind;
    } known[] = {
        {CKA_LABEL, "CKA_LABEL", KIND_TEXT},
        {CKA_KEY_GEN_MECHANISM, "CKA_KEY_GEN_MECHANISM", KIND_MECHANISM},
        {0x40000600, "CKA_ALLOWED_MECHANISMS", KIND_MECHANISM_LIST},
        {0x500, "CKA_MECHANISM_TYPE", KIND_MECHANISM},
        {CKA_MODULUS_BITS, "CKA_MODULUS_BITS", KIND_BITS},
        {CKA_EC_PARAMS, "CKA_EC_PARAMS", KIND_EC_PARAMS},
        {CKA_START_DATE, "CKA_START_DATE", KIND_DATE},
        {0x40000211, "CKA_WRAP_TEMPLATE", KIND_TEMPLATE},
        {0x8C, "CKA_NAME_HASH_ALGORITHM", KIND_MECHANISM},
        {0x503, "CKA_SUPPORTED_CMS_ATTRIBUTES", KIND_BYTES},
    };
    for (const Known &k : known) {
        const AttributeInfo *info = findAttribute(k.type);
        ASSERT_NE(info, nullptr) << k.name;
        EXPECT_STREQ(ckAttributeName(info->type), k.name);
        EXPECT_EQ(info->kind, k.kind) << k.name;
    }
    EXPECT_EQ(findAttribute(0x80000001UL), nullptr);
}

Bytes ul(CK_ULONG value) { return fake::ulong(value); }
Bytes bytes(std::initializer_list<unsigned char> list) { return Bytes(list); }
Bytes concat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(AttributeValues, DecodeEachKind) {
    struct Case {
        AttributeKind kind;
        Bytes value;
        std::string expected;
    } cases[] = {
        {KIND_BOOL, bytes({1}), "Yes"},
        {KIND_BOOL, bytes({0}), "No"},
        {KIND_BOOL, bytes({0xFF}), "Yes"},
        {KIND_BOOL, bytes({1, 0}), "0100"}, // not one byte: shown as it is
        {KIND_ULONG, ul(4096), "4096"},
        {KIND_ULONG, bytes({1, 2, 3}), "010203"},
        {KIND_BITS, ul(2048), "2048 bits"},
        {KIND_CLASS, ul(CKO_PRIVATE_KEY), "CKO_PRIVATE_KEY"},
        {KIND_CLASS, ul(0x80000005UL), "vendor 0x80000005"},
        {KIND_KEY_TYPE, ul(CKK_EC), "CKK_EC"},
        {KIND_KEY_TYPE, ul(0x99), "0x00000099"},
        {KIND_CERT_TYPE, ul(CKC_X_509), "CKC_X_509"},
        {KIND_CERT_CATEGORY, ul(2), "authority"},
        {KIND_HW_FEATURE, ul(2), "CKH_CLOCK"},
        {KIND_MECHANISM, ul(CKM_EC_KEY_PAIR_GEN), "CKM_EC_KEY_PAIR_GEN"},
        {KIND_MECHANISM, ul(CKM_RSA_PKCS_KEY_PAIR_GEN), "CKM_RSA_PKCS_KEY_PAIR_GEN"},
        {KIND_MECHANISM, ul(CK_UNAVAILABLE_INFORMATION), "unavailable"},
        {KIND_MECHANISM, ul(0x4321), "0x00004321"},
        {KIND_MECHANISM_LIST, concat(ul(CKM_ECDSA), ul(CKM_ECDSA_SHA256)), "CKM_ECDSA, CKM_ECDSA_SHA256"},
        {KIND_MECHANISM_LIST, Bytes(), "none"},
        {KIND_MECHANISM_LIST, bytes({1, 2, 3}), "010203"},
        {KIND_DATE, fake::text("20261214"), "2026-12-14"},
        {KIND_DATE, fake::text("2026121"), "32303236313231"},
        {KIND_DATE, fake::text("2026-2-4"), "323032362D322D34"},
        {KIND_DATE, Bytes(), "empty"},
        {KIND_TEXT, fake::text("signing key"), "signing key"},
        {KIND_TEXT, fake::text("Schl\xC3\xBC" "ssel \xE2\x82\xAC"), "Schl\xC3\xBC" "ssel \xE2\x82\xAC"},
        {KIND_TEXT, bytes({'a', 0xC3}), "61C3"}, // cut in the middle of a character
        {KIND_TEXT, bytes({0xC0, 0x80}), "C080"}, // overlong
        {KIND_BYTES, bytes({0x0a, 0x1b, 0xff}), "0A1BFF"},
        {KIND_EC_PARAMS, bytes({0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}),
         "prime256v1 (P-256), 256 bits (OID 1.2.840.10045.3.1.7)"},
        {KIND_EC_PARAMS, bytes({0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23}), "secp521r1 (P-521), 521 bits (OID 1.3.132.0.35)"},
        {KIND_EC_PARAMS, bytes({0x06, 0x09, 0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x0D}),
         "brainpoolP512r1, 512 bits (OID 1.3.36.3.3.2.8.1.1.13)"},
        {KIND_EC_PARAMS, bytes({0x06, 0x03, 0x2A, 0x03, 0x04}), "OID 1.2.3.4"},
        {KIND_EC_PARAMS, bytes({0x06, 0x08, 0x2A, 0x86, 0x48}), "06082A8648"}, // length byte says more
        {KIND_EC_PARAMS, bytes({0x30, 0x03, 0x02, 0x01, 0x01}), "3003020101"}, // explicit parameters
        {KIND_TEMPLATE, Bytes(2 * sizeof(CK_ATTRIBUTE), 0), "2 attributes"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(decodeAttributeValue(c.kind, c.value.data(), c.value.size()), c.expected)
            << "kind " << c.kind << ", " << c.value.size() << " bytes";
    }
}

TEST(AttributeValues, Utf8RulesAndNames) {
    struct Case {
        Bytes text;
        bool valid;
    } cases[] = {
        {fake::text("plain"), true},
        {bytes({0xE2, 0x82, 0xAC}), true},
        {bytes({0xF0, 0x9F, 0x94, 0x91}), true},
        {bytes({0xED, 0xA0, 0x80}), false}, // a surrogate
        {bytes({0xE0, 0x80, 0xAF}), false}, // overlong
        {bytes({0xF4, 0x90, 0x80, 0x80}), false}, // past U+10FFFF
        {bytes({0xE2, 0x82}), false},
        {bytes({0x80}), false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(validUtf8(c.text.data(), c.text.size()), c.valid) << decodeAttributeValue(KIND_BYTES, c.text.data(), c.text.size());
    EXPECT_EQ(resultName(CKR_ATTRIBUTE_READ_ONLY), "CKR_ATTRIBUTE_READ_ONLY");
    EXPECT_EQ(resultName(CKR_DEVICE_REMOVED), "CKR_DEVICE_REMOVED");
    EXPECT_EQ(resultName(0x123), "0x00000123");
    EXPECT_EQ(stateText(STATE_SENSITIVE, CKR_ATTRIBUTE_SENSITIVE), "sensitive");
    EXPECT_EQ(stateText(STATE_ABSENT, CKR_ATTRIBUTE_TYPE_INVALID), "not present");
    EXPECT_EQ(stateText(STATE_UNREADABLE, CKR_DEVICE_ERROR), "not readable (CKR_DEVICE_ERROR)");
}

class PropertiesReading : public ::testing::Test {
  protected:
    void SetUp() override { fake::reset(); }
    const PropertyRow *row(const std::string &name) {
        for (const PropertyRow &r : rows)
            if (r.name == name)
                return &r;
        return nullptr;
    }
    std::string value(const std::string &name) {
        const PropertyRow *r = row(name);
        return r != nullptr ? r->value : "<not listed>";
    }
    std::vector<PropertyRow> rows;
    std::vector<unsigned char> certificate;
};

TEST_F(PropertiesReading, PrivateKeyOneAttributeAtATime) {
    fake::Object &key = fake::objects[7];
    key.values[CKA_CLASS] = ul(CKO_PRIVATE_KEY);
    key.values[CKA_KEY_TYPE] = ul(CKK_RSA);
    key.values[CKA_TOKEN] = bytes({1});
    key.values[CKA_PRIVATE] = bytes({1});
    key.values[CKA_LABEL] = fake::text("my key");
    key.values[CKA_ID] = bytes({0xa1, 0xb2});
    key.values[CKA_SENSITIVE] = bytes({1});
    key.values[CKA_SIGN] = bytes({1});
    key.values[CKA_DECRYPT] = bytes({0});
    key.values[CKA_KEY_GEN_MECHANISM] = ul(CKM_RSA_PKCS_KEY_PAIR_GEN);
    key.values[0x40000600] = concat(ul(CKM_SHA256_RSA_PKCS), ul(CKM_RSA_PKCS_PSS));
    key.values[CKA_MODULUS] = bytes({0xC0, 0x01});
    key.values[CKA_PUBLIC_EXPONENT] = bytes({1, 0, 1});
    key.refusals[CKA_PRIVATE_EXPONENT] = CKR_ATTRIBUTE_SENSITIVE;
    key.refusals[CKA_PRIME_1] = CKR_ATTRIBUTE_SENSITIVE;
    key.refusals[CKA_COEFFICIENT] = CKR_DEVICE_ERROR;

    ASSERT_EQ(readObjectProperties(fake::functions(), fake::SESSION, 7, &rows, &certificate), CKR_OK);
    EXPECT_EQ(fake::maxGetCount, 1u) << "one attribute per call";
    EXPECT_TRUE(certificate.empty());
    EXPECT_EQ(value("CKA_CLASS"), "CKO_PRIVATE_KEY");
    EXPECT_EQ(value("CKA_KEY_TYPE"), "CKK_RSA");
    EXPECT_EQ(value("CKA_LABEL"), "my key");
    EXPECT_EQ(value("CKA_ID"), "A1B2");
    EXPECT_EQ(value("CKA_SENSITIVE"), "Yes");
    EXPECT_EQ(value("CKA_DECRYPT"), "No");
    EXPECT_EQ(value("CKA_KEY_GEN_MECHANISM"), "CKM_RSA_PKCS_KEY_PAIR_GEN");
    EXPECT_EQ(value("CKA_ALLOWED_MECHANISMS"), "CKM_SHA256_RSA_PKCS, CKM_RSA_PKCS_PSS");
    EXPECT_EQ(value("CKA_PUBLIC_EXPONENT"), "010001");
    EXPECT_EQ(value("CKA_PRIVATE_EXPONENT"), "sensitive");
    EXPECT_EQ(value("CKA_PRIME_1"), "sensitive");
    EXPECT_EQ(value("CKA_COEFFICIENT"), "not readable (CKR_DEVICE_ERROR)");
    // Absent: named when a private key has it by definition, left out otherwise.
    EXPECT_EQ(value("CKA_EXTRACTABLE"), "not present");
    EXPECT_EQ(value("CKA_SUBJECT"), "not present");
    EXPECT_EQ(value("CKA_APPLICATION"), "<not listed>");
    EXPECT_EQ(value("CKA_CERTIFICATE_TYPE"), "<not listed>");
    EXPECT_EQ(value("CKA_EC_PARAMS"), "<not listed>");
    EXPECT_EQ(row("CKA_PRIME_1")->state, STATE_SENSITIVE);
    // The rows follow the table's order.
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[0].name, "CKA_CLASS");
    EXPECT_EQ(rows[1].name, "CKA_TOKEN");
}

TEST_F(PropertiesReading, CertificateValueKeptOnlyForX509) {
    Bytes der = bytes({0x30, 0x03, 0x02, 0x01, 0x05});
    fake::Object &cert = fake::objects[3];
    cert.values[CKA_CLASS] = ul(CKO_CERTIFICATE);
    cert.values[CKA_CERTIFICATE_TYPE] = ul(CKC_X_509);
    cert.values[CKA_VALUE] = der;
    ASSERT_EQ(readObjectProperties(fake::functions(), fake::SESSION, 3, &rows, &certificate), CKR_OK);
    EXPECT_EQ(certificate, der);
    EXPECT_EQ(value("CKA_CERTIFICATE_TYPE"), "CKC_X_509");
    EXPECT_EQ(value("CKA_VALUE"), "3003020105");
    EXPECT_EQ(value("CKA_ID"), "not present");
    EXPECT_EQ(value("CKA_KEY_TYPE"), "<not listed>");

    fake::Object &data = fake::objects[4];
    data.values[CKA_CLASS] = ul(CKO_DATA);
    data.values[CKA_VALUE] = der;
    data.values[CKA_APPLICATION] = fake::text("app");
    rows.clear();
    ASSERT_EQ(readObjectProperties(fake::functions(), fake::SESSION, 4, &rows, &certificate), CKR_OK);
    EXPECT_TRUE(certificate.empty());
    EXPECT_EQ(value("CKA_APPLICATION"), "app");
    EXPECT_EQ(value("CKA_LABEL"), "not present");
    EXPECT_EQ(value("CKA_ID"), "<not listed>");
}

// A length the module withholds with CKR_OK counts as sensitive; a value that
// grew between the two calls is not read past its buffer.
CK_RV CK_CALL_SPEC oddLengths(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR templ, CK_ULONG) {
    if (templ[0].type == CKA_CLASS) {
        CK_ULONG dataClass = CKO_DATA;
        if (templ[0].pValue != nullptr)
            memcpy(templ[0].pValue, &dataClass, sizeof dataClass);
        templ[0].ulValueLen = sizeof dataClass;
        return CKR_OK;
    }
    if (templ[0].type == CKA_LABEL) {
        templ[0].ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return CKR_OK;
    }
    if (templ[0].type == CKA_VALUE) {
        // Claims 4 bytes, then 400 when asked for them.
        templ[0].ulValueLen = templ[0].pValue == nullptr ? 4 : 400;
        return CKR_OK;
    }
    if (templ[0].type == CKA_APPLICATION) {
        templ[0].ulValueLen = ATTRIBUTE_VALUE_MAX + 1;
        return CKR_OK;
    }
    return CKR_ATTRIBUTE_TYPE_INVALID;
}

TEST_F(PropertiesReading, WithheldAndGrowingLengths) {
    CK_FUNCTION_LIST list = *fake::functions();
    list.C_GetAttributeValue = oddLengths;
    ASSERT_EQ(readObjectProperties(&list, fake::SESSION, 1, &rows, &certificate), CKR_OK);
    EXPECT_EQ(value("CKA_LABEL"), "sensitive");
    EXPECT_EQ(value("CKA_VALUE"), "not readable (CKR_BUFFER_TOO_SMALL)");
    EXPECT_EQ(value("CKA_APPLICATION"), "not readable (CKR_BUFFER_TOO_SMALL)");
}

TEST_F(PropertiesReading, UnreadableClassListsNothing) {
    EXPECT_EQ(readObjectProperties(fake::functions(), fake::SESSION, 99, &rows, &certificate),
              CKR_OBJECT_HANDLE_INVALID);
    EXPECT_TRUE(rows.empty());
}

TEST(PropertiesCopy, NameTabValueLines) {
    std::vector<PropertyRow> rows = {{"CKA_LABEL", "key", STATE_PRESENT, CKA_LABEL},
                                     {"CKA_PRIME_1", "sensitive", STATE_SENSITIVE, CKA_PRIME_1}};
    EXPECT_EQ(copyText(rows), "CKA_LABEL\tkey\r\nCKA_PRIME_1\tsensitive\r\n");
    EXPECT_EQ(copyText({}), "");
}

} // namespace
