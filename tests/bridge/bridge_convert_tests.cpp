// The bridge's translation between the Windows and the native forms, natively
// (under the sanitizers): values that fit and values that do not, templates
// (nested too), the length-query answers, mechanism parameters, slot numbers.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "bridge_convert.h"
#include "bridge_mechanism.h"
#include "bridge_slots.h"

// Used below as an attribute whose value is an array of mechanism numbers.
static const CK_ATTRIBUTE_TYPE kAllowedMechanisms = 0x40000600UL;
// Used below as an attribute whose value is itself an attribute array.
static const CK_ATTRIBUTE_TYPE kWrapTemplate = 0x40000211UL;

// A native value fits when it is below 2^32. The native unavailable marker, all ones, maps to the
// 32-bit all-ones value instead of being refused.
TEST(BridgeUlong, NarrowsWhatFitsAndRefusesWhatDoesNot) {
    const struct {
        CK_ULONG native;
        bool fits;
        W_ULONG windows;
    } cases[] = {
        {0, true, 0},
        {2048, true, 2048},
        {0xFFFFFFFEUL, true, 0xFFFFFFFEu},
        {CK_UNAVAILABLE_INFORMATION, true, 0xFFFFFFFFu},
        {0x100000000UL, false, 0},
        {0x7FFFFFFFFFFFFFFFUL, false, 0},
    };
    for (const auto &c : cases) {
        // Prefilled with a value that no case expects. It is checked only for the cases that fit,
        // since a refused value promises nothing about the output.
        W_ULONG out = 12345;
        EXPECT_EQ(c.fits, narrowUlong(c.native, &out)) << std::hex << c.native;
        if (c.fits) EXPECT_EQ(c.windows, out) << std::hex << c.native;
    }
    // Widening turns 32-bit all ones back into the native unavailable marker, so the marker
    // survives a round trip.
    EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, widenUlong(0xFFFFFFFFu));
    EXPECT_EQ(7UL, widenUlong(7));
}

TEST(BridgeTemplate, InputValuesOfUlongLayoutAreWidenedBytesPassAsTheyAre) {
    W_ULONG cls = (W_ULONG)CKO_PRIVATE_KEY;
    W_ULONG mechanisms[3] = {(W_ULONG)CKM_RSA_PKCS, (W_ULONG)CKM_SHA256_RSA_PKCS, 0xFFFFFFFFu};
    char label[] = "key";
    W_ULONG keyType = (W_ULONG)CKK_AES;
    W_ATTRIBUTE inner[1] = {{(W_ULONG)CKA_KEY_TYPE, &keyType, 4}};
    unsigned char eightBytes[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    W_ATTRIBUTE tmpl[5] = {
        {(W_ULONG)CKA_CLASS, &cls, 4},
        {(W_ULONG)CKA_LABEL, label, 3},
        {(W_ULONG)kAllowedMechanisms, mechanisms, sizeof mechanisms},
        {(W_ULONG)kWrapTemplate, inner, sizeof inner},
        {(W_ULONG)CKA_KEY_TYPE, eightBytes, 8},  // the wrong size for a Windows caller: left to the module
    };
    NativeTemplate native;
    ASSERT_EQ(CKR_OK, templateIn(tmpl, 5, &native));
    ASSERT_EQ(5u, native.attrs.size());
    // A 4-byte Windows class becomes a CK_ULONG-sized value.
    EXPECT_EQ(sizeof(CK_ULONG), native.attrs[0].ulValueLen);
    EXPECT_EQ(CKO_PRIVATE_KEY, *(CK_ULONG *)native.attrs[0].pValue);
    // Byte values are not copied: the native attribute points at the caller's own buffer.
    EXPECT_EQ((void *)label, native.attrs[1].pValue);
    EXPECT_EQ(3UL, native.attrs[1].ulValueLen);
    // Three 4-byte mechanisms become three CK_ULONGs, and 0xFFFFFFFF in the list becomes the
    // native unavailable marker.
    ASSERT_EQ(3 * sizeof(CK_ULONG), native.attrs[2].ulValueLen);
    CK_ULONG *wide = (CK_ULONG *)native.attrs[2].pValue;
    EXPECT_EQ(CKM_RSA_PKCS, wide[0]);
    EXPECT_EQ(CKM_SHA256_RSA_PKCS, wide[1]);
    EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, wide[2]);
    // One Windows attribute in the nested template becomes one CK_ATTRIBUTE, and its value is
    // widened in turn.
    ASSERT_EQ(sizeof(CK_ATTRIBUTE), native.attrs[3].ulValueLen);
    CK_ATTRIBUTE *nested = (CK_ATTRIBUTE *)native.attrs[3].pValue;
    EXPECT_EQ(CKA_KEY_TYPE, nested[0].type);
    EXPECT_EQ(sizeof(CK_ULONG), nested[0].ulValueLen);
    EXPECT_EQ(CKK_AES, *(CK_ULONG *)nested[0].pValue);
    // A ulong-typed attribute with 8 bytes does not match the Windows layout. It is passed through
    // untouched.
    EXPECT_EQ((void *)eightBytes, native.attrs[4].pValue);
    EXPECT_EQ(8UL, native.attrs[4].ulValueLen);
}

// What a module does with a query: a value for each attribute it has room for.
static void answer(NativeTemplate &q, CK_ATTRIBUTE_TYPE type, const void *value, CK_ULONG length) {
    // Follows the C_GetAttributeValue rules. A null pValue receives the length, a buffer that is
    // too short receives the unavailable marker, and otherwise the value is copied.
    for (CK_ATTRIBUTE &a : q.attrs) {
        if (a.type != type) continue;
        if (a.pValue == nullptr) {
            a.ulValueLen = length;
        } else if (a.ulValueLen < length) {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        } else {
            memcpy(a.pValue, value, length);
            a.ulValueLen = length;
        }
    }
}

// A zero-length template keeps a non-null address, while a null template stays null, so the module
// sees the same difference the caller made.
TEST(BridgeTemplate, AnEmptyTemplateStaysAnAddressANullOneStaysNull) {
    W_ATTRIBUTE empty[1] = {};
    NativeTemplate given, none;
    ASSERT_EQ(CKR_OK, templateIn(empty, 0, &given));
    ASSERT_EQ(CKR_OK, templateIn(nullptr, 0, &none));
    EXPECT_NE(nullptr, given.data());
    EXPECT_EQ(nullptr, none.data());
}

// Native answers of 8, 16 and 10 bytes come back as the Windows sizes 4, 8 and 10. A sensitive
// attribute's unavailable marker comes back as 0xFFFFFFFF.
TEST(BridgeTemplate, LengthQueriesAnswerInTheCallersSizes) {
    W_ATTRIBUTE tmpl[4] = {
        {(W_ULONG)CKA_CLASS, nullptr, 0},
        {(W_ULONG)kAllowedMechanisms, nullptr, 0},
        {(W_ULONG)CKA_VALUE, nullptr, 0},
        {(W_ULONG)CKA_PRIVATE_EXPONENT, nullptr, 0},
    };
    NativeTemplate q;
    ASSERT_EQ(CKR_OK, templateForQuery(tmpl, 4, &q));
    CK_ULONG cls = CKO_CERTIFICATE;
    CK_ULONG mechanisms[2] = {CKM_ECDSA, CKM_ECDSA_SHA256};
    answer(q, CKA_CLASS, &cls, sizeof cls);
    answer(q, kAllowedMechanisms, mechanisms, sizeof mechanisms);
    answer(q, CKA_VALUE, "0123456789", 10);
    // Set directly to stand for a module that refuses to reveal the value.
    q.attrs[3].ulValueLen = CK_UNAVAILABLE_INFORMATION;  // sensitive
    ASSERT_EQ(CKR_OK, templateBack(q, tmpl, 4));
    EXPECT_EQ(4u, tmpl[0].ulValueLen);
    EXPECT_EQ(8u, tmpl[1].ulValueLen);
    EXPECT_EQ(10u, tmpl[2].ulValueLen);
    EXPECT_EQ(0xFFFFFFFFu, tmpl[3].ulValueLen);
}

TEST(BridgeTemplate, ValuesComeBackNarrowedAndABufferTooSmallStaysTooSmall) {
    W_ULONG cls = 99, bits = 99, small = 99;
    W_ULONG mechanisms[2] = {0, 0};
    char value[16] = {};
    W_ATTRIBUTE tmpl[5] = {
        {(W_ULONG)CKA_CLASS, &cls, 4},
        {(W_ULONG)CKA_MODULUS_BITS, &bits, 4},
        {(W_ULONG)kAllowedMechanisms, mechanisms, 8},
        {(W_ULONG)CKA_VALUE, value, sizeof value},
        {(W_ULONG)CKA_VALUE_LEN, &small, 3},  // no room for a CK_ULONG
    };
    NativeTemplate q;
    ASSERT_EQ(CKR_OK, templateForQuery(tmpl, 5, &q));
    // Byte values are read straight into the caller's buffer, so no copy back is needed.
    EXPECT_EQ((void *)value, q.attrs[3].pValue);  // byte values go to the caller's buffer
    CK_ULONG c = CKO_PUBLIC_KEY, b = 3072, len = 32;
    CK_ULONG mechs[2] = {CKM_RSA_PKCS_OAEP, CKM_RSA_PKCS_PSS};
    answer(q, CKA_CLASS, &c, sizeof c);
    answer(q, CKA_MODULUS_BITS, &b, sizeof b);
    answer(q, kAllowedMechanisms, mechs, sizeof mechs);
    answer(q, CKA_VALUE, "abc", 3);
    // The caller gave 3 bytes where 4 are needed. The result must be the unavailable marker with
    // the caller's 99 left untouched.
    answer(q, CKA_VALUE_LEN, &len, sizeof len);
    ASSERT_EQ(CKR_OK, templateBack(q, tmpl, 5));
    EXPECT_EQ((W_ULONG)CKO_PUBLIC_KEY, cls);
    EXPECT_EQ(3072u, bits);
    EXPECT_EQ((W_ULONG)CKM_RSA_PKCS_OAEP, mechanisms[0]);
    EXPECT_EQ((W_ULONG)CKM_RSA_PKCS_PSS, mechanisms[1]);
    EXPECT_EQ(3u, tmpl[3].ulValueLen);
    EXPECT_EQ(0, memcmp(value, "abc", 3));
    EXPECT_EQ(0xFFFFFFFFu, tmpl[4].ulValueLen);
    EXPECT_EQ(99u, small);
}

// 0x100000001 cut to 32 bits would read as 1. The call must fail instead of storing that low half.
TEST(BridgeTemplate, AValueBeyond32BitsIsAnErrorNeverCutShort) {
    W_ULONG length = 5;
    W_ATTRIBUTE tmpl[1] = {{(W_ULONG)CKA_VALUE_LEN, &length, 4}};
    NativeTemplate q;
    ASSERT_EQ(CKR_OK, templateForQuery(tmpl, 1, &q));
    CK_ULONG huge = 0x100000001UL;
    answer(q, CKA_VALUE_LEN, &huge, sizeof huge);
    EXPECT_EQ(CKR_GENERAL_ERROR, templateBack(q, tmpl, 1));
    EXPECT_NE(1u, length);  // not the low half
}

TEST(BridgeTemplate, NestedTemplatesComeBackWithTheirValues) {
    W_ULONG keyType = 0;
    W_ATTRIBUTE inner[1] = {{(W_ULONG)CKA_KEY_TYPE, &keyType, 4}};
    W_ATTRIBUTE tmpl[1] = {{(W_ULONG)kWrapTemplate, inner, sizeof inner}};
    NativeTemplate q;
    ASSERT_EQ(CKR_OK, templateForQuery(tmpl, 1, &q));
    ASSERT_EQ(sizeof(CK_ATTRIBUTE), q.attrs[0].ulValueLen);
    CK_ATTRIBUTE *nested = (CK_ATTRIBUTE *)q.attrs[0].pValue;
    ASSERT_EQ(sizeof(CK_ULONG), nested[0].ulValueLen);
    *(CK_ULONG *)nested[0].pValue = CKK_EC;
    ASSERT_EQ(CKR_OK, templateBack(q, tmpl, 1));
    // The nested length returns in Windows units, so one attribute measures sizeof(W_ATTRIBUTE).
    EXPECT_EQ(sizeof(W_ATTRIBUTE), tmpl[0].ulValueLen);
    EXPECT_EQ(4u, inner[0].ulValueLen);
    EXPECT_EQ((W_ULONG)CKK_EC, keyType);
}

// PSS, OAEP and ECDH parameters are rebuilt in native layout with native lengths. Other
// parameters, such as the 16-byte IV, keep their bytes and length.
TEST(BridgeMechanism, ParameterStructuresAreTranslatedOthersPassAsTheyAre) {
    W_RSA_PKCS_PSS_PARAMS pss = {(W_ULONG)CKM_SHA256, (W_ULONG)CKG_MGF1_SHA256, 32};
    unsigned char label[4] = {1, 2, 3, 4};
    W_RSA_PKCS_OAEP_PARAMS oaep = {(W_ULONG)CKM_SHA_1, (W_ULONG)CKG_MGF1_SHA1, (W_ULONG)CKZ_DATA_SPECIFIED, label, 4};
    unsigned char point[65] = {4};
    W_ECDH1_DERIVE_PARAMS ecdh = {(W_ULONG)CKD_NULL, 0, nullptr, 65, point};
    unsigned char iv[16] = {};
    const struct {
        W_MECHANISM mechanism;
        CK_RV rv;
        CK_ULONG nativeLength;
    } cases[] = {
        {{(W_ULONG)CKM_SHA256_RSA_PKCS_PSS, &pss, sizeof pss}, CKR_OK, sizeof(CK_RSA_PKCS_PSS_PARAMS)},
        {{(W_ULONG)CKM_RSA_PKCS_OAEP, &oaep, sizeof oaep}, CKR_OK, sizeof(CK_RSA_PKCS_OAEP_PARAMS)},
        {{(W_ULONG)CKM_ECDH1_DERIVE, &ecdh, sizeof ecdh}, CKR_OK, sizeof(CK_ECDH1_DERIVE_PARAMS)},
        {{0x1082u /* AES-CBC */, iv, sizeof iv}, CKR_OK, sizeof iv},
        // A size no form of the structure has: refused, never passed on as bytes.
        {{(W_ULONG)CKM_RSA_PKCS_PSS, &pss, 5}, CKR_MECHANISM_PARAM_INVALID, 5},
    };
    for (const auto &c : cases) {
        NativeMechanism storage;
        CK_MECHANISM *native = nullptr;
        ASSERT_EQ(c.rv, mechanismIn(&c.mechanism, 0, &storage, &native)) << std::hex << c.mechanism.mechanism;
        if (c.rv != CKR_OK) continue;
        ASSERT_NE(nullptr, native);
        EXPECT_EQ((CK_ULONG)c.mechanism.mechanism, native->mechanism);
        EXPECT_EQ(c.nativeLength, native->ulParameterLen) << std::hex << c.mechanism.mechanism;
    }
    // The OAEP and ECDH pointer fields still point at the caller's label and public point.
    NativeMechanism storage;
    CK_MECHANISM *native = nullptr;
    W_MECHANISM m = {(W_ULONG)CKM_RSA_PKCS_OAEP, &oaep, sizeof oaep};
    ASSERT_EQ(CKR_OK, mechanismIn(&m, 0, &storage, &native));
    CK_RSA_PKCS_OAEP_PARAMS *p = (CK_RSA_PKCS_OAEP_PARAMS *)native->pParameter;
    EXPECT_EQ(CKM_SHA_1, p->hashAlg);
    EXPECT_EQ(CKZ_DATA_SPECIFIED, p->source);
    EXPECT_EQ((void *)label, p->pSourceData);
    EXPECT_EQ(4UL, p->ulSourceDataLen);
    W_MECHANISM e = {(W_ULONG)CKM_ECDH1_DERIVE, &ecdh, sizeof ecdh};
    ASSERT_EQ(CKR_OK, mechanismIn(&e, 0, &storage, &native));
    CK_ECDH1_DERIVE_PARAMS *d = (CK_ECDH1_DERIVE_PARAMS *)native->pParameter;
    EXPECT_EQ(CKD_NULL, d->kdf);
    EXPECT_EQ(65UL, d->ulPublicDataLen);
    EXPECT_EQ(point, d->pPublicData);
    // A null mechanism gives a null native mechanism and success.
    ASSERT_EQ(CKR_OK, mechanismIn(nullptr, 0, &storage, &native));
    EXPECT_EQ(nullptr, native);
}

TEST(BridgeInfo, TokenInfoKeepsUnavailableAndNeverRefusesAWideCounter) {
    CK_TOKEN_INFO info;
    // Spaces fill the text fields, so only the label's first 13 bytes carry text.
    memset(&info, ' ', sizeof info);
    memcpy(info.label, "SoftHSM token", 13);
    info.flags = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED;
    info.ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
    info.ulSessionCount = CK_UNAVAILABLE_INFORMATION;
    info.ulMaxRwSessionCount = 0;
    info.ulRwSessionCount = 1;
    info.ulMaxPinLen = 255;
    info.ulMinPinLen = 4;
    info.ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
    info.ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
    info.ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info.ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    W_TOKEN_INFO out;
    ASSERT_EQ(CKR_OK, tokenInfoOut(info, &out));
    EXPECT_EQ(0, memcmp(out.label, info.label, 32));
    EXPECT_EQ((W_ULONG)info.flags, out.flags);
    EXPECT_EQ(0xFFFFFFFFu, out.ulSessionCount);
    EXPECT_EQ(255u, out.ulMaxPinLen);
    EXPECT_EQ(0xFFFFFFFFu, out.ulFreePrivateMemory);
    // 8 GiB does not fit: the largest size short of "unavailable", and a
    // session count beyond 32 bits is unavailable.
    info.ulTotalPublicMemory = 1UL << 33;
    info.ulRwSessionCount = 1UL << 40;
    // A flag bit above 32 bits is dropped, leaving the two low flags.
    info.flags |= 1UL << 40;
    ASSERT_EQ(CKR_OK, tokenInfoOut(info, &out));
    EXPECT_EQ(0xFFFFFFFEu, out.ulTotalPublicMemory);
    EXPECT_EQ(0xFFFFFFFFu, out.ulRwSessionCount);
    EXPECT_EQ((W_ULONG)(CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED), out.flags);
    // A maximum key size of 2^40 is capped at 0xFFFFFFFE, just short of the unavailable marker.
    CK_MECHANISM_INFO mech = {256, 1UL << 40, CKF_ENCRYPT};
    W_MECHANISM_INFO wmech;
    ASSERT_EQ(CKR_OK, mechanismInfoOut(mech, &wmech));
    EXPECT_EQ(256u, wmech.ulMinKeySize);
    EXPECT_EQ(0xFFFFFFFEu, wmech.ulMaxKeySize);
    EXPECT_EQ((W_ULONG)CKF_ENCRYPT, wmech.flags);
    // A return value beyond 32 bits becomes CKR_GENERAL_ERROR, while a value that fits passes
    // unchanged.
    EXPECT_EQ((W_ULONG)CKR_GENERAL_ERROR, rvOut(0x100000000UL));
    EXPECT_EQ((W_ULONG)CKR_PIN_INCORRECT, rvOut(CKR_PIN_INCORRECT));
}

// A native module that only lists slots, with ids as SoftHSM2 gives them.
static std::vector<CK_SLOT_ID> fakeSlots;
// Answers the two-call protocol. A null list gets the count, a short buffer gets the count plus
// CKR_BUFFER_TOO_SMALL, and otherwise the ids are copied.
static CK_RV fakeGetSlotList(CK_BBOOL, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    if (list != nullptr) {
        if (*count < fakeSlots.size()) {
            *count = fakeSlots.size();
            return CKR_BUFFER_TOO_SMALL;
        }
        for (size_t i = 0; i < fakeSlots.size(); ++i) list[i] = fakeSlots[i];
    }
    *count = fakeSlots.size();
    return CKR_OK;
}

// Numbers follow the order in which ids were first seen and survive a refresh that reorders them.
// New ids, here 0x0BADF00D and 2, take numbers 3 and 4.
TEST(BridgeSlots, NativeSlotsAreNumberedInOrderAndKeepTheirNumbers) {
    CK_FUNCTION_LIST list;
    memset(&list, 0, sizeof list);
    list.C_GetSlotList = fakeGetSlotList;
    fakeSlots = {0x5A3C1E77UL, 0x1234UL, 1};
    ASSERT_EQ(CKR_OK, refreshSlotNumbers(&list));
    EXPECT_EQ(0x5A3C1E77UL, nativeSlotId(&list, 0));
    EXPECT_EQ(0x1234UL, nativeSlotId(&list, 1));
    EXPECT_EQ(1UL, nativeSlotId(&list, 2));
    // The empty slot becomes a token with a new id, and a new empty slot appears.
    fakeSlots = {0x1234UL, 0x5A3C1E77UL, 0x0BADF00DUL, 2};
    ASSERT_EQ(CKR_OK, refreshSlotNumbers(&list));
    EXPECT_EQ(0u, slotNumber(0x5A3C1E77UL));
    EXPECT_EQ(1u, slotNumber(0x1234UL));
    EXPECT_EQ(2u, slotNumber(1));
    EXPECT_EQ(3u, slotNumber(0x0BADF00DUL));
    EXPECT_EQ(4u, slotNumber(2));
    // A number no slot has reaches the module as an id no slot has.
    CK_SLOT_ID none = nativeSlotId(&list, 0x7FFF0000u);
    for (CK_SLOT_ID id : fakeSlots) EXPECT_NE(id, none);
    // An id first seen in an answer (a slot event) gets the next number.
    EXPECT_EQ(5u, slotNumber(0x77UL));
    EXPECT_EQ(0x77UL, nativeSlotId(&list, 5));
}
