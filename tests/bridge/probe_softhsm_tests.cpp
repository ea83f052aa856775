// SoftHSM2 with parameters the bridge once passed as raw Windows bytes: the
// same cases run natively on SoftHSM2 and under Wine through the bridge,
// both held to the same known answers (AES-GCM, AES-CTR, derivation by
// encryption) and to the same wrap template.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "probe.h"

namespace {

#if defined(_WIN32)
#pragma pack(push, 1)
#endif
// Under Windows these are packed to one byte, the layout PKCS#11 callers use there, so the bridge
// receives them in the caller's form. Natively they take the layout SoftHSM2 expects, and the same
// known answers hold for both.
struct Gcm { CK_BYTE *pIv; CK_ULONG ulIvLen, ulIvBits; CK_BYTE *pAAD; CK_ULONG ulAADLen, ulTagBits; };
struct Ctr { CK_ULONG ulCounterBits; CK_BYTE cb[16]; };
struct DataString { CK_BYTE *pData; CK_ULONG ulLen; };
#if defined(_WIN32)
#pragma pack(pop)
#endif

// Each byte becomes two lowercase digits, high nibble first, so 0xa5 becomes "a5". The known
// answers are compared as such strings.
std::string hex(const std::vector<CK_BYTE> &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (CK_BYTE b : bytes) { out += digits[b >> 4]; out += digits[b & 15]; }
    return out;
}

class SoftHsm : public testing::Test {
protected:
    // Each test starts from a fresh C_Initialize, a read-write session on the first slot with a
    // token, a user login and a new AES key. Any failed assertion stops the test before its body
    // runs.
    void SetUp() override {
        PROBE_KIND("softhsm");
        CK_C_INITIALIZE_ARGS args = {};
        args.flags = CKF_OS_LOCKING_OK;
        ASSERT_EQ(CKR_OK, g_p11->C_Initialize(&args));
        CK_SLOT_ID slots[8];
        CK_ULONG count = 8;
        ASSERT_EQ(CKR_OK, g_p11->C_GetSlotList(CK_TRUE, slots, &count));
        ASSERT_GE(count, 1u);
        ASSERT_EQ(CKR_OK, g_p11->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s_));
        // The PIN comes only from QTM_BRIDGE_PROBE_PIN; without it SetUp stops here.
        const char *pin = getenv("QTM_BRIDGE_PROBE_PIN");
        ASSERT_NE(nullptr, pin);
        ASSERT_EQ(CKR_OK, g_p11->C_Login(s_, CKU_USER, (CK_UTF8CHAR *)pin, (CK_ULONG)strlen(pin)));
        // The key 00 01 .. 0f, a session object.
        CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
        CK_KEY_TYPE type = CKK_AES;
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        CK_BYTE value[16];
        for (int i = 0; i < 16; ++i) value[i] = (CK_BYTE)i;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},       {CKA_KEY_TYPE, &type, sizeof type},
                            {CKA_VALUE, value, sizeof value},     {CKA_ENCRYPT, &yes, 1},
                            {CKA_DECRYPT, &yes, 1},               {CKA_DERIVE, &yes, 1},
                            {CKA_TOKEN, &no, 1}};
        // CKA_TOKEN false keeps the key a session object, so it goes away with the C_Finalize in
        // TearDown. CKA_DERIVE lets the derivation test use it as its base key.
        ASSERT_EQ(CKR_OK, g_p11->C_CreateObject(s_, t, sizeof t / sizeof t[0], &key_));
    }
    void TearDown() override {
        // Finalizes only when g_kind is "softhsm", the kind SetUp asks for.
        if (g_kind == "softhsm") g_p11->C_Finalize(nullptr);
    }
    std::vector<CK_BYTE> encrypt(CK_MECHANISM *m, const std::string &plain) {
        EXPECT_EQ(CKR_OK, g_p11->C_EncryptInit(s_, m, key_));
        // The 64 spare bytes leave room beyond the plaintext for GCM's tag. The 24-byte kPlain
        // comes back as 40 bytes under GCM and 24 under CTR, and the vector is cut to the length
        // the module reports.
        std::vector<CK_BYTE> out(plain.size() + 64);
        CK_ULONG length = (CK_ULONG)out.size();
        EXPECT_EQ(CKR_OK, g_p11->C_Encrypt(s_, (CK_BYTE *)plain.data(), (CK_ULONG)plain.size(), out.data(), &length));
        out.resize(length);
        return out;
    }
    CK_SESSION_HANDLE s_ = 0;
    CK_OBJECT_HANDLE key_ = 0;
};

const char kPlain[] = "wide handles, any module";

TEST_F(SoftHsm, AesGcmGivesTheKnownAnswer) {
    // The AAD length is given as 7 below, so the string's terminating zero is not authenticated.
    CK_BYTE iv[12], aad[] = "quenvar";
    for (int i = 0; i < 12; ++i) iv[i] = (CK_BYTE)(0xa0 + i);
    Gcm gcm = {iv, 12, 96, aad, 7, 128};
    // The expected 80 hex digits are the 24 ciphertext bytes followed by the 16-byte tag.
    CK_MECHANISM m = {0x1087, &gcm, sizeof gcm};
    EXPECT_EQ("ddef5cde5ee15264ee14d0736a32d10e2ace4e67e76251cad0ac776554c4631b64ef3a575a6819aa",
              hex(encrypt(&m, kPlain)));
}

TEST_F(SoftHsm, AesCtrGivesTheKnownAnswer) {
    Ctr ctr;
    ctr.ulCounterBits = 128;
    for (int i = 0; i < 16; ++i) ctr.cb[i] = (CK_BYTE)(0xf0 + i);
    // All 128 bits of the counter block, f0 to ff, count. CTR adds no tag, so 24 plaintext bytes
    // give 48 hex digits.
    CK_MECHANISM m = {0x1086, &ctr, sizeof ctr};
    EXPECT_EQ("11cea38d143a5026f33dbb741f36ccc3cba1ba6fd3eb50c8", hex(encrypt(&m, kPlain)));
}

TEST_F(SoftHsm, DerivationByEncryptionGivesTheKnownKey) {
    CK_BYTE data[16];
    for (int i = 0; i < 16; ++i) data[i] = (CK_BYTE)(0x30 + i);
    DataString string = {data, 16};
    CK_MECHANISM m = {0x1104, &string, sizeof string};  // AES_ECB_ENCRYPT_DATA
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE type = CKK_GENERIC_SECRET;
    CK_ULONG length = 16;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    // The derived key is neither sensitive nor unextractable, so CKA_VALUE can be read back below.
    // CKA_VALUE_LEN of 16 fixes its size.
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type},
                        {CKA_VALUE_LEN, &length, sizeof length}, {CKA_SENSITIVE, &no, 1},
                        {CKA_EXTRACTABLE, &yes, 1}, {CKA_TOKEN, &no, 1}};
    CK_OBJECT_HANDLE derived = 0;
    ASSERT_EQ(CKR_OK, g_p11->C_DeriveKey(s_, &m, key_, t, sizeof t / sizeof t[0], &derived));
    std::vector<CK_BYTE> value(16);
    CK_ATTRIBUTE v = {CKA_VALUE, value.data(), 16};
    ASSERT_EQ(CKR_OK, g_p11->C_GetAttributeValue(s_, derived, &v, 1));
    EXPECT_EQ("03f2c3bdca826bf082d7cfb035cdb8c1", hex(value));
}

TEST_F(SoftHsm, TheWrapTemplateComesBackWithItsTypes) {
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE type = CKK_AES, innerType = CKK_AES;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_BYTE value[16] = {1};
    CK_ATTRIBUTE inner[2] = {{CKA_KEY_TYPE, &innerType, sizeof innerType}, {CKA_EXTRACTABLE, &yes, 1}};
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type},
                        {CKA_VALUE, value, sizeof value}, {CKA_WRAP, &yes, 1},
                        {CKA_TOKEN, &no, 1}, {0x40000211UL, inner, sizeof inner}};
    CK_OBJECT_HANDLE wrapping = 0;
    ASSERT_EQ(CKR_OK, g_p11->C_CreateObject(s_, t, sizeof t / sizeof t[0], &wrapping));
    // The first call, with no buffer, asks only for the total length. The second, with two empty
    // attributes, gets each inner type and length, and the third, with buffers set, gets the
    // values.
    CK_ATTRIBUTE query = {0x40000211UL, nullptr, 0};
    ASSERT_EQ(CKR_OK, g_p11->C_GetAttributeValue(s_, wrapping, &query, 1));
    ASSERT_EQ(sizeof inner, query.ulValueLen);
    CK_ATTRIBUTE back[2] = {{0, nullptr, 0}, {0, nullptr, 0}};
    query.pValue = back;
    ASSERT_EQ(CKR_OK, g_p11->C_GetAttributeValue(s_, wrapping, &query, 1));
    // In whatever order the module keeps them: a key type of a CK_ULONG and a CK_BBOOL.
    CK_ATTRIBUTE *keyType = back[0].type == CKA_KEY_TYPE ? &back[0] : &back[1];
    CK_ATTRIBUTE *extractable = back[0].type == CKA_KEY_TYPE ? &back[1] : &back[0];
    EXPECT_EQ(CKA_KEY_TYPE, keyType->type);
    // The key type comes back in the caller's own CK_ULONG size, and the flag as one byte.
    EXPECT_EQ(sizeof(CK_ULONG), keyType->ulValueLen);
    EXPECT_EQ(CKA_EXTRACTABLE, extractable->type);
    EXPECT_EQ(1u, extractable->ulValueLen);
    CK_KEY_TYPE gotType = 0;
    CK_BBOOL gotFlag = 0;
    keyType->pValue = &gotType;
    extractable->pValue = &gotFlag;
    ASSERT_EQ(CKR_OK, g_p11->C_GetAttributeValue(s_, wrapping, &query, 1));
    EXPECT_EQ(CKK_AES, gotType);
    EXPECT_EQ(CK_TRUE, gotFlag);
}

}  // namespace
