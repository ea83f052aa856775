// The bridge's handle numbers, parameter structures and attribute forms for
// modules of any width, natively (under the sanitizers).
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "bridge_convert.h"
#include "bridge_handles.h"
#include "bridge_mechanism.h"

static const CK_ULONG kWide = 0x7fa2d0000000UL;  // a handle as OpenSC hands them out on a worker thread

TEST(BridgeHandles, WideHandlesGetNumbersOfTheirOwnBothWaysAndAreReleased) {
    allHandlesReleased();
    W_ULONG a = sessionOpened(kWide + 0x10, 7, nullptr);
    W_ULONG b = sessionOpened(kWide + 0x20, 8, new NotifyTarget{nullptr, nullptr, 0});
    EXPECT_NE(0u, a);
    EXPECT_NE(a, b);
    EXPECT_EQ(kWide + 0x10, nativeSession(a));
    EXPECT_EQ(kWide + 0x20, nativeSession(b));
    // A number the bridge never gave out reaches the module as no handle at all.
    EXPECT_EQ(CK_INVALID_HANDLE, nativeSession(0x1234567u));
    // The same native object is the same number in every session that learns it.
    W_ULONG o1 = objectLearned(a, kWide + 0x1000);
    EXPECT_EQ(o1, objectLearned(a, kWide + 0x1000));
    EXPECT_EQ(o1, objectLearned(b, kWide + 0x1000));
    W_ULONG o2 = objectLearned(a, kWide + 0x2000);
    EXPECT_NE(o1, o2);
    EXPECT_EQ(kWide + 0x2000, nativeObject(o2));
    EXPECT_EQ(0u, objectLearned(a, CK_INVALID_HANDLE));
    // Closing a keeps what b learned too, releases what only a learned.
    sessionClosed(a);
    EXPECT_EQ(CK_INVALID_HANDLE, nativeSession(a));
    EXPECT_EQ(kWide + 0x1000, nativeObject(o1));
    EXPECT_EQ(CK_INVALID_HANDLE, nativeObject(o2));
    // Destroyed: released at once.
    objectDestroyed(o1);
    EXPECT_EQ(CK_INVALID_HANDLE, nativeObject(o1));
    // All sessions of a slot, then everything.
    W_ULONG c = sessionOpened(kWide + 0x30, 8, nullptr);
    objectLearned(c, kWide + 0x3000);
    slotSessionsClosed(8);
    EXPECT_EQ(CK_INVALID_HANDLE, nativeSession(b));
    EXPECT_EQ(0u, liveSessionMappings());
    EXPECT_EQ(0u, liveObjectMappings());
}

TEST(BridgeHandles, ListingTheSameObjectsAgainAndAgainDoesNotGrow) {
    allHandlesReleased();
    W_ULONG s = sessionOpened(kWide, 1, nullptr);
    std::vector<W_ULONG> first;
    for (int round = 0; round < 20; ++round)
        for (CK_ULONG i = 0; i < 1000; ++i) {
            W_ULONG n = objectLearned(s, kWide + 8 * (i + 1));
            if (round == 0) first.push_back(n);
            else ASSERT_EQ(first[i], n);
        }
    EXPECT_EQ(1000u, liveObjectMappings());
    sessionClosed(s);
    EXPECT_EQ(0u, liveObjectMappings());
    // A module that reuses a native session handle (the old session ended
    // unseen) gets a fresh number, and the old one is released.
    W_ULONG again = sessionOpened(kWide, 1, nullptr);
    W_ULONG reused = sessionOpened(kWide, 1, nullptr);
    EXPECT_NE(again, reused);
    EXPECT_EQ(CK_INVALID_HANDLE, nativeSession(again));
    allHandlesReleased();
}

// A native structure read as its 8-byte words (all the fields below are).
static CK_ULONG word(const CK_MECHANISM *m, size_t index) {
    CK_ULONG v;
    memcpy(&v, (const unsigned char *)m->pParameter + index * 8, sizeof v);
    return v;
}

#pragma pack(push, 1)
struct WGcm { void *pIv; W_ULONG ulIvLen, ulIvBits; void *pAAD; W_ULONG ulAADLen, ulTagBits; };
struct WCtr { W_ULONG ulCounterBits; unsigned char cb[16]; };
struct WString { void *pData; W_ULONG ulLen; };
struct WCbcData { unsigned char iv[16]; void *pData; W_ULONG length; };
struct WPbkd2 { W_ULONG saltSource; void *pSalt; W_ULONG saltLen, iterations, prf; void *pPrf; W_ULONG prfLen; void *pPassword; W_ULONG *ulPasswordLen; };
struct WPbkd2b { W_ULONG saltSource; void *pSalt; W_ULONG saltLen, iterations, prf; void *pPrf; W_ULONG prfLen; void *pPassword; W_ULONG ulPasswordLen; };
struct WKeyMatOut { W_ULONG hClientMac, hServerMac, hClientKey, hServerKey; void *pIVClient, *pIVServer; };
struct WKeyMat { W_ULONG macBits, keyBits, ivBits; CK_BBOOL isExport; void *pClient; W_ULONG clientLen; void *pServer; W_ULONG serverLen; WKeyMatOut *out; };
struct WRsaAes { W_ULONG aesBits; W_RSA_PKCS_OAEP_PARAMS *oaep; };
struct WEddsa { CK_BBOOL phFlag; W_ULONG ulContextDataLen; void *pContextData; };
#pragma pack(pop)

TEST(BridgeMechanism, EveryFieldOfTheCommonStructuresArrivesInNativeForm) {
    unsigned char iv[12], aad[5], data[16], salt[8], password[6];
    WGcm gcm = {iv, 12, 96, aad, 5, 128};
    WCtr ctr = {32, {1, 2, 3}};
    WString string = {data, 16};
    WCbcData cbc = {{9, 9, 9}, data, 16};
    W_ULONG passwordLength = 6;
    WPbkd2 pbkd2 = {1, salt, 8, 1000, 5, nullptr, 0, password, &passwordLength};
    WPbkd2b pbkd2b = {1, salt, 8, 1000, 5, nullptr, 0, password, 6};
    WEddsa eddsa = {CK_TRUE, 8, data};
    const struct {
        W_ULONG mechanism;
        void *parameter;
        W_ULONG length;
        std::vector<CK_ULONG> words;  // the native fields, 8 bytes each (0 for pointers checked apart)
    } cases[] = {
        {0x1087, &gcm, sizeof gcm, {(CK_ULONG)iv, 12, 96, (CK_ULONG)aad, 5, 128}},
        {0x1104, &string, sizeof string, {(CK_ULONG)data, 16}},   // AES_ECB_ENCRYPT_DATA
        {0x362, &string, sizeof string, {(CK_ULONG)data, 16}},    // CONCATENATE_BASE_AND_DATA
        {0x252, &passwordLength, 4, {6}},                         // SHA256_HMAC_GENERAL
        {0x3B0, &pbkd2b, sizeof pbkd2b, {1, (CK_ULONG)salt, 8, 1000, 5, 0, 0, (CK_ULONG)password, 6}},
        {0x1057, &eddsa, sizeof eddsa, {1, 8, (CK_ULONG)data}},  // the flag's byte, then padding
    };
    for (const auto &c : cases) {
        W_MECHANISM m = {c.mechanism, c.parameter, c.length};
        NativeMechanism storage;
        CK_MECHANISM *native;
        ASSERT_EQ(CKR_OK, mechanismIn(&m, 0, &storage, &native)) << std::hex << c.mechanism;
        ASSERT_EQ(c.words.size() * 8, native->ulParameterLen) << std::hex << c.mechanism;
        for (size_t i = 0; i < c.words.size(); ++i) EXPECT_EQ(c.words[i], word(native, i)) << c.mechanism << " " << i;
    }
    // Byte arrays keep their place: the counter block after an 8-byte CK_ULONG.
    W_MECHANISM m = {0x1086, &ctr, sizeof ctr};
    NativeMechanism storage;
    CK_MECHANISM *native;
    ASSERT_EQ(CKR_OK, mechanismIn(&m, 0, &storage, &native));
    ASSERT_EQ(24u, native->ulParameterLen);
    EXPECT_EQ(32u, word(native, 0));
    EXPECT_EQ(0, memcmp((unsigned char *)native->pParameter + 8, ctr.cb, 16));
    W_MECHANISM c = {0x1105, &cbc, sizeof cbc};
    ASSERT_EQ(CKR_OK, mechanismIn(&c, 0, &storage, &native));
    ASSERT_EQ(32u, native->ulParameterLen);
    EXPECT_EQ(0, memcmp(native->pParameter, cbc.iv, 16));
    EXPECT_EQ((CK_ULONG)data, word(native, 2));
    EXPECT_EQ(16u, word(native, 3));
    // The first PBKDF2 form points to its password length: the module's answer comes back.
    W_MECHANISM p = {0x3B0, &pbkd2, sizeof pbkd2};
    NativeMechanism pStorage;
    ASSERT_EQ(CKR_OK, mechanismIn(&p, 0, &pStorage, &native));
    CK_ULONG *length = (CK_ULONG *)word(native, 8);
    ASSERT_NE(nullptr, length);
    EXPECT_EQ(6u, *length);
    *length = 4;
    mechanismBack(&pStorage);
    EXPECT_EQ(4u, passwordLength);
}

TEST(BridgeMechanism, OutputsComeBackHandlesIncluded) {
    allHandlesReleased();
    W_ULONG session = sessionOpened(kWide, 1, nullptr);
    W_ULONG base = objectLearned(session, kWide + 0x500);
    // CONCATENATE_BASE_AND_KEY: a handle, the native one arrives.
    W_MECHANISM concat = {0x360, &base, 4};
    NativeMechanism storage;
    CK_MECHANISM *native;
    ASSERT_EQ(CKR_OK, mechanismIn(&concat, session, &storage, &native));
    EXPECT_EQ(kWide + 0x500, word(native, 0));
    // TLS key material: the module writes four handles into the structure it points to.
    unsigned char client[32], server[32], ivc[16], ivs[16];
    WKeyMatOut out = {0, 0, 0, 0, ivc, ivs};
    WKeyMat mat = {160, 128, 128, CK_FALSE, client, 32, server, 32, &out};
    W_MECHANISM tls = {0x376, &mat, sizeof mat};
    NativeMechanism tStorage;
    ASSERT_EQ(CKR_OK, mechanismIn(&tls, session, &tStorage, &native));
    ASSERT_EQ(72u, native->ulParameterLen);  // 3 CK_ULONGs, a padded CK_BBOOL, 4 words of random data, a pointer
    unsigned char *nativeOut = (unsigned char *)word(native, 8);
    ASSERT_NE(nullptr, nativeOut);
    CK_ULONG handles[4] = {kWide + 1, kWide + 2, kWide + 3, kWide + 4};
    memcpy(nativeOut, handles, sizeof handles);
    mechanismBack(&tStorage);
    EXPECT_EQ(kWide + 1, nativeObject(out.hClientMac));
    EXPECT_EQ(kWide + 4, nativeObject(out.hServerKey));
    EXPECT_EQ((void *)ivc, out.pIVClient);
    // GCM: the module's IV bits (a generated IV) come back; unchanged fields are not written.
    unsigned char iv[12];
    WGcm gcm = {iv, 12, 0, nullptr, 0, 128};
    W_MECHANISM g = {0x1087, &gcm, sizeof gcm};
    NativeMechanism gStorage;
    ASSERT_EQ(CKR_OK, mechanismIn(&g, session, &gStorage, &native));
    CK_ULONG bits = 96;
    memcpy((unsigned char *)native->pParameter + 16, &bits, sizeof bits);
    mechanismBack(&gStorage);
    EXPECT_EQ(96u, gcm.ulIvBits);
    EXPECT_EQ(128u, gcm.ulTagBits);
    // RSA AES key wrap points to OAEP parameters: both translated.
    W_RSA_PKCS_OAEP_PARAMS oaep = {(W_ULONG)CKM_SHA256, (W_ULONG)CKG_MGF1_SHA256, 0, nullptr, 0};
    WRsaAes rsaAes = {256, &oaep};
    W_MECHANISM r = {0x1054, &rsaAes, sizeof rsaAes};
    NativeMechanism rStorage;
    ASSERT_EQ(CKR_OK, mechanismIn(&r, session, &rStorage, &native));
    CK_RSA_PKCS_OAEP_PARAMS *inner = (CK_RSA_PKCS_OAEP_PARAMS *)word(native, 1);
    EXPECT_EQ(CKM_SHA256, inner->hashAlg);
    EXPECT_EQ(CKG_MGF1_SHA256, inner->mgf);
    allHandlesReleased();
}

TEST(BridgeMechanism, UnknownParametersAreRefusedPlainBytesPass) {
    unsigned char bytes[16] = {};
    const struct {
        W_ULONG mechanism;
        W_ULONG length;
        CK_RV rv;
    } cases[] = {
        {0x1082, 16, CKR_OK},                       // AES_CBC: an IV
        {0x2109, 8, CKR_OK},                        // AES_KEY_WRAP: an IV
        {0x80001234u, 16, CKR_MECHANISM_PARAM_INVALID},  // a vendor's mechanism
        {0x1081, 16, CKR_MECHANISM_PARAM_INVALID},  // AES_ECB takes none: nothing to vouch for
        {0x1087, 16, CKR_MECHANISM_PARAM_INVALID},  // GCM of a size it never has
    };
    for (const auto &c : cases) {
        W_MECHANISM m = {c.mechanism, bytes, c.length};
        NativeMechanism storage;
        CK_MECHANISM *native;
        EXPECT_EQ(c.rv, mechanismIn(&m, 0, &storage, &native)) << std::hex << c.mechanism;
        if (c.rv == CKR_OK) EXPECT_EQ((void *)bytes, native->pParameter);
    }
    W_MECHANISM none = {0x80001234u, nullptr, 0};  // no parameter: the module judges it
    NativeMechanism storage;
    CK_MECHANISM *native;
    EXPECT_EQ(CKR_OK, mechanismIn(&none, 0, &storage, &native));
}

TEST(BridgeAttributes, TheTableHasTheStandardNumbersAndTheVendorsUlongs) {
    const struct {
        CK_ATTRIBUTE_TYPE type;
        AttributeLayout layout;
    } cases[] = {
        {0x406, LAYOUT_ULONG},         // CKA_BITS_PER_PIXEL
        {0x405, LAYOUT_BYTES},         // CKA_COLOR (a CK_BBOOL)
        {0x408, LAYOUT_BYTES},
        {0xCE536358UL, LAYOUT_ULONG},  // CKA_TRUST_SERVER_AUTH
        {0xCE536351UL, LAYOUT_ULONG},  // CKA_TRUST_DIGITAL_SIGNATURE
        {0xCE536360UL, LAYOUT_BYTES},  // CKA_TRUST_STEP_UP_APPROVED (a CK_BBOOL)
        {0xD8444701UL, LAYOUT_ULONG},  // CKA_X_ASSERTION_TYPE
        {0x40000211UL, LAYOUT_TEMPLATE},
    };
    for (const auto &c : cases) EXPECT_EQ(c.layout, attributeLayout(c.type)) << std::hex << c.type;
}

TEST(BridgeAttributes, ANestedQueryComesBackWithTheTypesTheModuleWrote) {
    // The caller asks for the wrap template's types with null values, then its values.
    W_ATTRIBUTE inner[2] = {{0, nullptr, 0}, {0, nullptr, 0}};
    W_ATTRIBUTE tmpl[1] = {{0x40000211u, inner, sizeof inner}};
    NativeTemplate q;
    ASSERT_EQ(CKR_OK, templateForQuery(tmpl, 1, &q));
    CK_ATTRIBUTE *nested = (CK_ATTRIBUTE *)q.attrs[0].pValue;
    nested[0].type = CKA_KEY_TYPE;
    nested[0].ulValueLen = sizeof(CK_ULONG);
    nested[1].type = CKA_LABEL;
    nested[1].ulValueLen = 3;
    ASSERT_EQ(CKR_OK, templateBack(q, tmpl, 1));
    EXPECT_EQ((W_ULONG)CKA_KEY_TYPE, inner[0].type);
    EXPECT_EQ(4u, inner[0].ulValueLen);
    EXPECT_EQ((W_ULONG)CKA_LABEL, inner[1].type);
    EXPECT_EQ(3u, inner[1].ulValueLen);
    // With values: the module writes them by its own types.
    W_ULONG keyType = 0;
    char label[3];
    inner[0].pValue = &keyType;
    inner[1].pValue = label;
    NativeTemplate v;
    ASSERT_EQ(CKR_OK, templateForQuery(tmpl, 1, &v));
    nested = (CK_ATTRIBUTE *)v.attrs[0].pValue;
    CK_ULONG aes = CKK_AES;
    ASSERT_GE(nested[0].ulValueLen, sizeof aes);
    memcpy(nested[0].pValue, &aes, sizeof aes);
    nested[0].ulValueLen = sizeof aes;
    memcpy(nested[1].pValue, "wrp", 3);
    nested[1].ulValueLen = 3;
    ASSERT_EQ(CKR_OK, templateBack(v, tmpl, 1));
    EXPECT_EQ((W_ULONG)CKK_AES, keyType);
    EXPECT_EQ(0, memcmp(label, "wrp", 3));
}

TEST(BridgeAttributes, ClaimedCountsBeyondWhatCanBeHeldAreRefusedNotAllocated) {
    W_ATTRIBUTE one = {(W_ULONG)CKA_LABEL, nullptr, 0};
    NativeTemplate t;
    EXPECT_EQ(CKR_HOST_MEMORY, templateIn(&one, 0xFFFFFFFFu, &t));
    EXPECT_EQ(CKR_HOST_MEMORY, templateForQuery(&one, 0xFFFFFFFFu, &t));
    W_ULONG mechanisms[1] = {0};
    W_ATTRIBUTE allowed = {0x40000600u, mechanisms, 0xFFFFFFFCu};
    EXPECT_EQ(CKR_HOST_MEMORY, templateIn(&allowed, 1, &t));
    // A query's room for a list is bounded, not sized by the claim.
    NativeTemplate q;
    EXPECT_EQ(CKR_OK, templateForQuery(&allowed, 1, &q));
    EXPECT_LE(q.attrs[0].ulValueLen, (CK_ULONG)(1u << 20) * sizeof(CK_ULONG));
}

TEST(BridgeHandles, ASmallNativeHandleKeepsItsOwnNumberWhileFree) {
    allHandlesReleased();
    // A wide handle takes the next free number; a small one its own, unless taken.
    W_ULONG wide = sessionOpened(kWide, 1, nullptr);
    W_ULONG small = sessionOpened(0x42, 1, nullptr);
    EXPECT_EQ(0x42u, small);
    W_ULONG clash = sessionOpened(wide, 1, nullptr);  // a native handle equal to the wide one's number
    EXPECT_NE(wide, clash);
    EXPECT_EQ((CK_ULONG)wide, nativeSession(clash));
    EXPECT_EQ(kWide, nativeSession(wide));
    // After C_Finalize the same small handles come back as the same numbers.
    W_ULONG object = objectLearned(small, 12);
    EXPECT_EQ(12u, object);
    allHandlesReleased();
    W_ULONG again = sessionOpened(0x42, 1, nullptr);
    EXPECT_EQ(small, again);
    EXPECT_EQ(object, objectLearned(again, 12));
    allHandlesReleased();
}
