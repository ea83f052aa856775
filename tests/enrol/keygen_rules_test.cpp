// Which key types a module is offered, the default label and the generation
// templates.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "keygen_rules.h"

namespace {

// Builds an offer the module both lists and describes, with the given key-size range. The flags
// default to CKF_GENERATE_KEY_PAIR, so a plain offer(low, high) is one that can make pairs, and a
// case passes other flags only to show that they are refused.
MechanismOffer offer(CK_ULONG low, CK_ULONG high, CK_FLAGS flags = CKF_GENERATE_KEY_PAIR) {
    MechanismOffer o;
    // The memset zeroes every field that is not set below, so each case starts from the same state
    // and not from indeterminate stack contents.
    memset(&o, 0, sizeof o);
    o.listed = true;
    o.infoKnown = true;
    o.info.ulMinKeySize = low;
    o.info.ulMaxKeySize = high;
    o.info.flags = flags;
    return o;
}

// Everything zero, so listed and infoKnown are false: the module does not name the mechanism at
// all.
MechanismOffer notListed() {
    MechanismOffer o;
    memset(&o, 0, sizeof o);
    return o;
}

// Listed but not described, with infoKnown false and both sizes zero. In FromMechanismInfos such
// an RSA mechanism still offers all three RSA sizes.
MechanismOffer listedWithoutInfo() {
    MechanismOffer o = notListed();
    o.listed = true;
    return o;
}

// The offered types as one string, in the dialog's order.
std::string offeredNames(const KeyGenerationOffers &offers) {
    // offeredKeyTypes sets one bool per keyTypes entry and returns how many it set. The loop below
    // rebuilds the names in table order and counts the true entries, so a returned count that
    // disagrees with the flags fails in whichever test calls this helper.
    bool offered[KEY_TYPE_COUNT];
    int count = offeredKeyTypes(offers, offered);
    std::string names;
    int seen = 0;
    for (int i = 0; i < KEY_TYPE_COUNT; ++i)
        if (offered[i]) {
            // The separator goes only between names, so "RSA 2048" then "RSA 3072" gives "RSA
            // 2048, RSA 3072", and no offered type gives an empty string.
            names += (names.empty() ? "" : ", ") + std::string(keyTypes[i].nameUtf8);
            ++seen;
        }
    EXPECT_EQ(count, seen);
    return names;
}

// Each case pairs an RSA and an EC offer with the expected names. offer(512, 2048) keeps only RSA
// 2048, because 3072 and 4096 lie above its maximum. EC offer(384, 0) gives P-384 and P-521, so a
// zero maximum counts as no upper bound. offer(0, 0) offers every curve. CKF_SIGN without
// CKF_GENERATE_KEY_PAIR offers nothing. offer(512, 1024) offers nothing, because the smallest RSA
// size made here is 2048.
TEST(KeygenOffers, FromMechanismInfos) {
    struct Case {
        const char *module;
        MechanismOffer rsa, ec;
        const char *offered;
    } cases[] = {
        {"our token (RSA 1024-4096, EC 256-521)", offer(1024, 4096), offer(256, 521),
         "RSA 2048, RSA 3072, RSA 4096, EC P-256, EC P-384, EC P-521"},
        {"a module that limits RSA to 2048 bits", offer(512, 2048), offer(256, 384),
         "RSA 2048, EC P-256, EC P-384"},
        {"RSA 3072 exactly", offer(3072, 3072), notListed(), "RSA 3072"},
        {"RSA only, as some older tokens", offer(1024, 4096), notListed(), "RSA 2048, RSA 3072, RSA 4096"},
        {"EC without a size range", notListed(), offer(0, 0), "EC P-256, EC P-384, EC P-521"},
        {"EC from 384 with no upper bound", notListed(), offer(384, 0), "EC P-384, EC P-521"},
        {"RSA listed but not described", listedWithoutInfo(), notListed(), "RSA 2048, RSA 3072, RSA 4096"},
        {"described without the key-pair flag", offer(1024, 4096, CKF_SIGN), offer(256, 521, CKF_SIGN), ""},
        {"RSA range below every size made here", offer(512, 1024), notListed(), ""},
        {"nothing listed", notListed(), notListed(), ""},
    };
    for (const Case &c : cases) {
        // Aggregate order matters: the RSA offer comes first, then the EC offer.
        KeyGenerationOffers offers = {c.rsa, c.ec};
        EXPECT_EQ(offeredNames(offers), c.offered) << c.module;
    }
}

// The expected point lengths are those of an uncompressed point, one 0x04 byte followed by X and
// Y: 1 + 2 × 32 = 65 for P-256, 1 + 2 × 48 = 97 for P-384 and 1 + 2 × 66 = 133 for P-521. The RSA
// entries have 0.
TEST(KeygenTypes, TableOfSizesAndCurves) {
    const char *names[KEY_TYPE_COUNT] = {"RSA 2048", "RSA 3072", "RSA 4096", "EC P-256", "EC P-384", "EC P-521"};
    const CK_ULONG bits[KEY_TYPE_COUNT] = {2048, 3072, 4096, 256, 384, 521};
    const size_t points[KEY_TYPE_COUNT] = {0, 0, 0, 65, 97, 133};
    // 1.2.840.10045.3.1.7, 1.3.132.0.34, 1.3.132.0.35
    const std::vector<unsigned char> oids[KEY_TYPE_COUNT] = {
        {}, {}, {}, {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07},
        {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22}, {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23}};
    for (int i = 0; i < KEY_TYPE_COUNT; ++i) {
        const KeyTypeEntry &t = keyTypes[i];
        EXPECT_STREQ(t.nameUtf8, names[i]);
        // The wide name is compared with the ASCII name widened byte by byte, so the two forms of
        // the name must carry the same text.
        EXPECT_EQ(std::wstring(t.name), std::wstring(names[i], names[i] + strlen(names[i])));
        EXPECT_EQ(t.bits, bits[i]) << names[i];
        EXPECT_EQ(t.pointLength, points[i]) << names[i];
        std::vector<unsigned char> oid;
        // RSA entries have a null curveOid, which an empty vector stands for here. EC entries hold
        // the OID in DER, starting with tag 0x06 and a length byte, which is the form
        // CKA_EC_PARAMS takes.
        if (t.curveOid != nullptr)
            oid.assign(t.curveOid, t.curveOid + t.curveOidLength);
        EXPECT_EQ(oid, oids[i]) << names[i];
        // Entries 0 to 2 are RSA and 3 to 5 are EC, which is the order the dialog lists them in.
        EXPECT_EQ(t.family, i < 3 ? KEY_FAMILY_RSA : KEY_FAMILY_EC) << names[i];
    }
}

// The label is the type name, a space and the date with zero-padded month and day. The return
// value counts characters without the terminator: "RSA 2048" (8) + 1 + "2026-12-14" (10) = 19.
TEST(KeygenLabel, KeyTypeAndDate) {
    wchar_t out[64];
    EXPECT_EQ(defaultKeyLabel(keyTypes[0], 2026, 12, 14, out, 64), 19u);
    EXPECT_EQ(std::wstring(out), L"RSA 2048 2026-12-14");
    EXPECT_EQ(defaultKeyLabel(keyTypes[3], 2027, 1, 5, out, 64), 19u);
    EXPECT_EQ(std::wstring(out), L"EC P-256 2027-01-05");
    // No room for the whole label: nothing, not a cut one.
    EXPECT_EQ(defaultKeyLabel(keyTypes[5], 2026, 12, 14, out, 19), 0u);
    EXPECT_EQ(out[0], L'\0');
    // Month 13 is not a date, so no label is made.
    EXPECT_EQ(defaultKeyLabel(keyTypes[5], 2026, 13, 14, out, 64), 0u);
}

// The value of an attribute in a template, or null.
const CK_ATTRIBUTE *find(const CK_ATTRIBUTE *list, CK_ULONG count, CK_ATTRIBUTE_TYPE type) {
    // The whole list is scanned rather than stopping at the first match, so an attribute that
    // appears twice fails the test. When that happens, the last match is returned.
    const CK_ATTRIBUTE *found = nullptr;
    for (CK_ULONG i = 0; i < count; ++i)
        if (list[i].type == type) {
            EXPECT_EQ(found, nullptr) << "attribute 0x" << std::hex << type << " twice";
            found = &list[i];
        }
    return found;
}

// Reads a CK_BBOOL attribute. It returns false, leaving *value as it was, when the attribute is
// missing or is not exactly one CK_BBOOL long. Any non-zero byte reads as true.
bool flag(const CK_ATTRIBUTE *list, CK_ULONG count, CK_ATTRIBUTE_TYPE type, bool *value) {
    const CK_ATTRIBUTE *a = find(list, count, type);
    if (a == nullptr || a->ulValueLen != sizeof(CK_BBOOL))
        return false;
    *value = *(const CK_BBOOL *)a->pValue != CK_FALSE;
    return true;
}

// CKA_ID is absent from both templates. The window tests show it set afterwards through
// C_SetAttributeValue, once the public key it is computed from exists. The cases differ in usage:
// the RSA private key decrypts and does not derive, and the EC private key derives and does not
// decrypt.
TEST(KeygenTemplates, RsaAndEcPairs) {
    const std::string label = "RSA 2048 2026-12-14";
    struct Flag {
        CK_ATTRIBUTE_TYPE type;
        bool value;
    };
    struct Case {
        int type;
        CK_MECHANISM_TYPE mechanism;
        CK_KEY_TYPE keyType;
        std::vector<Flag> publicFlags, privateFlags;
        std::vector<CK_ATTRIBUTE_TYPE> absentPublic, absentPrivate;
    } cases[] = {
        // Every usage set, true or false: nothing left to the module's defaults.
        {0, CKM_RSA_PKCS_KEY_PAIR_GEN, CKK_RSA,
         {{CKA_TOKEN, true}, {CKA_PRIVATE, false}, {CKA_VERIFY, true}, {CKA_ENCRYPT, true}, {CKA_WRAP, false},
          {CKA_VERIFY_RECOVER, false}, {CKA_DERIVE, false}},
         {{CKA_TOKEN, true}, {CKA_PRIVATE, true}, {CKA_SENSITIVE, true}, {CKA_EXTRACTABLE, false}, {CKA_SIGN, true},
          {CKA_DECRYPT, true}, {CKA_DERIVE, false}, {CKA_UNWRAP, false}, {CKA_SIGN_RECOVER, false}},
         {CKA_EC_PARAMS, CKA_ID},
         {CKA_ID}},
        {3, CKM_EC_KEY_PAIR_GEN, CKK_EC,
         {{CKA_TOKEN, true}, {CKA_PRIVATE, false}, {CKA_VERIFY, true}, {CKA_ENCRYPT, false}, {CKA_WRAP, false},
          {CKA_VERIFY_RECOVER, false}, {CKA_DERIVE, false}},
         {{CKA_TOKEN, true}, {CKA_PRIVATE, true}, {CKA_SENSITIVE, true}, {CKA_EXTRACTABLE, false}, {CKA_SIGN, true},
          {CKA_DECRYPT, false}, {CKA_DERIVE, true}, {CKA_UNWRAP, false}, {CKA_SIGN_RECOVER, false}},
         {CKA_MODULUS_BITS, CKA_PUBLIC_EXPONENT, CKA_ID},
         {CKA_ID}},
    };
    for (const Case &c : cases) {
        const KeyTypeEntry &type = keyTypes[c.type];
        KeyPairTemplates *t = new KeyPairTemplates;
        ASSERT_TRUE(buildKeyPairTemplates(type, (const unsigned char *)label.data(), label.size(), t));
        // From here on, every failure in this iteration carries the type's name.
        SCOPED_TRACE(type.nameUtf8);
        EXPECT_EQ(t->mechanism.mechanism, c.mechanism);
        EXPECT_EQ(t->mechanism.ulParameterLen, 0u);
        struct Side {
            const CK_ATTRIBUTE *list;
            CK_ULONG count;
            CK_OBJECT_CLASS objectClass;
            const std::vector<Flag> *flags;
            const std::vector<CK_ATTRIBUTE_TYPE> *absent;
        } sides[] = {{t->publicTemplate, t->publicCount, CKO_PUBLIC_KEY, &c.publicFlags, &c.absentPublic},
                     {t->privateTemplate, t->privateCount, CKO_PRIVATE_KEY, &c.privateFlags, &c.absentPrivate}};
        // Both sides are checked the same way: the class, the key type and the exact label bytes,
        // then the flags that must be present, then the attributes that must be absent.
        for (const Side &side : sides) {
            const CK_ATTRIBUTE *cls = find(side.list, side.count, CKA_CLASS);
            ASSERT_NE(cls, nullptr);
            EXPECT_EQ(*(const CK_OBJECT_CLASS *)cls->pValue, side.objectClass);
            const CK_ATTRIBUTE *keyType = find(side.list, side.count, CKA_KEY_TYPE);
            ASSERT_NE(keyType, nullptr);
            EXPECT_EQ(*(const CK_KEY_TYPE *)keyType->pValue, c.keyType);
            const CK_ATTRIBUTE *lab = find(side.list, side.count, CKA_LABEL);
            ASSERT_NE(lab, nullptr);
            EXPECT_EQ(std::string((const char *)lab->pValue, lab->ulValueLen), label);
            for (const Flag &f : *side.flags) {
                // The value starts as the opposite of what is expected. If flag() fails without
                // writing, the EXPECT_EQ below fails too instead of passing by chance.
                bool value = !f.value;
                EXPECT_TRUE(flag(side.list, side.count, f.type, &value)) << "class " << side.objectClass << " 0x"
                                                                         << std::hex << f.type;
                EXPECT_EQ(value, f.value) << "class " << side.objectClass << " 0x" << std::hex << f.type;
            }
            for (CK_ATTRIBUTE_TYPE a : *side.absent)
                EXPECT_EQ(find(side.list, side.count, a), nullptr) << "0x" << std::hex << a;
        }
        // keyTypes[0] is RSA 2048, so the public template must ask for 2048 modulus bits and the
        // exponent 65537 as the three big-endian bytes 01 00 01.
        if (type.family == KEY_FAMILY_RSA) {
            const CK_ATTRIBUTE *bits = find(t->publicTemplate, t->publicCount, CKA_MODULUS_BITS);
            ASSERT_NE(bits, nullptr);
            EXPECT_EQ(*(const CK_ULONG *)bits->pValue, 2048u);
            const CK_ATTRIBUTE *e = find(t->publicTemplate, t->publicCount, CKA_PUBLIC_EXPONENT);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(std::vector<unsigned char>((const unsigned char *)e->pValue,
                                                 (const unsigned char *)e->pValue + e->ulValueLen),
                      (std::vector<unsigned char>{0x01, 0x00, 0x01}));
        } else {
            // CKA_EC_PARAMS must be exactly the table's OID bytes: the same length and the same
            // content.
            const CK_ATTRIBUTE *params = find(t->publicTemplate, t->publicCount, CKA_EC_PARAMS);
            ASSERT_NE(params, nullptr);
            ASSERT_EQ(params->ulValueLen, type.curveOidLength);
            EXPECT_EQ(memcmp(params->pValue, type.curveOid, type.curveOidLength), 0);
        }
        delete t;
    }
}

// A label of exactly KEYGEN_LABEL_BYTES bytes is accepted and one byte more is refused. The same
// templates object is reused after the refusal. A null pointer with length zero is still accepted.
TEST(KeygenTemplates, LabelLimits) {
    KeyPairTemplates *t = new KeyPairTemplates;
    std::string longest(KEYGEN_LABEL_BYTES, 'x');
    EXPECT_TRUE(buildKeyPairTemplates(keyTypes[4], (const unsigned char *)longest.data(), longest.size(), t));
    longest += 'x';
    EXPECT_FALSE(buildKeyPairTemplates(keyTypes[4], (const unsigned char *)longest.data(), longest.size(), t));
    // An empty label is an empty CKA_LABEL, not a missing one.
    ASSERT_TRUE(buildKeyPairTemplates(keyTypes[1], nullptr, 0, t));
    const CK_ATTRIBUTE *lab = find(t->privateTemplate, t->privateCount, CKA_LABEL);
    ASSERT_NE(lab, nullptr);
    EXPECT_EQ(lab->ulValueLen, 0u);
    delete t;
}

// Known codes are written as their standard names, CKR_OK included. A code in the vendor-defined
// range, 0x80000000 and above, is written as "vendor 0x" followed by eight hex digits.
TEST(KeygenNames, ReturnValues) {
    char out[48];
    struct Case {
        CK_RV rv;
        const char *name;
    } cases[] = {{CKR_KEY_SIZE_RANGE, "CKR_KEY_SIZE_RANGE"},
                 {CKR_DEVICE_ERROR, "CKR_DEVICE_ERROR"},
                 {CKR_CURVE_NOT_SUPPORTED, "CKR_CURVE_NOT_SUPPORTED"},
                 {CKR_ATTRIBUTE_READ_ONLY, "CKR_ATTRIBUTE_READ_ONLY"},
                 {CKR_OK, "CKR_OK"},
                 {0x80000123UL, "vendor 0x80000123"}};
    for (const Case &c : cases) {
        ckrName(c.rv, out, sizeof out);
        EXPECT_STREQ(out, c.name);
    }
}

} // namespace
