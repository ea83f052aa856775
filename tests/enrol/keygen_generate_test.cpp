// The generation sequence against a scripted module: the identifier set on both
// keys, and every refusal leaving nothing behind, with the message the user
// reads. Also the offers read from the mechanism list and infos.
#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "keygen_generate.h"
#include "keygen_test_vectors.h"

namespace {

typedef std::vector<unsigned char> Bytes;

// One scripted module at a time.
struct Script {
    // The fakes reach the current test's script through a global pointer, because the module
    // functions take no context of their own. With the defaults, every call succeeds.
    CK_RV generateRv = CKR_OK;
    CK_RV readRv = CKR_OK;            // C_GetAttributeValue on the public key
    CK_OBJECT_HANDLE setRefusedOn = 0; // C_SetAttributeValue refused on this key
    CK_RV setRv = CKR_OK;
    CK_RV destroyRv = CKR_OK;
    Bytes ecPoint;                     // CKA_EC_POINT the module gives
    std::vector<CK_MECHANISM_TYPE> mechanisms;
    CK_ULONG grownCount = 0;           // when set: the filling call answers CKR_OK with this count
    // Mechanism infos by type; any type absent from this map answers CKR_MECHANISM_INVALID.
    std::map<CK_MECHANISM_TYPE, CK_MECHANISM_INFO> infos;
    // What happened.
    std::map<CK_OBJECT_HANDLE, std::map<CK_ATTRIBUTE_TYPE, Bytes>> objects;
    // Handles in the order C_DestroyObject removed them; a refused removal adds nothing.
    std::vector<CK_OBJECT_HANDLE> destroyed;
    // A starting value that the first C_GenerateKeyPair call overwrites with that call's
    // mechanism.
    CK_MECHANISM_TYPE mechanism = 0xFFFF;
    // Counted even when generateRv refuses the call, so a test can check that generation was never
    // asked for.
    long generateCalls = 0;
};
// Set in SetUp and cleared in TearDown. The fakes dereference it without a check, so they must
// only run inside a test.
Script *script = nullptr;

// The fixed handles the fake generator returns; objects and destroyed are keyed by them.
const CK_OBJECT_HANDLE kPublic = 11, kPrivate = 12;

// Stores each template's attributes as the new keys' attributes, then adds the public values a
// token would produce: a fixed modulus and exponent for the RSA mechanism, or the script's ecPoint
// for any other mechanism. A refused call stores nothing and sets no handles.
CK_RV CK_CALL_SPEC fakeGenerate(CK_SESSION_HANDLE, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR pub, CK_ULONG pubCount,
                                CK_ATTRIBUTE_PTR priv, CK_ULONG privCount, CK_OBJECT_HANDLE_PTR hPub,
                                CK_OBJECT_HANDLE_PTR hPriv) {
    ++script->generateCalls;
    script->mechanism = mechanism->mechanism;
    if (script->generateRv != CKR_OK)
        return script->generateRv;
    auto take = [](CK_ATTRIBUTE_PTR list, CK_ULONG count, std::map<CK_ATTRIBUTE_TYPE, Bytes> *into) {
        for (CK_ULONG i = 0; i < count; ++i)
            (*into)[list[i].type] = Bytes((unsigned char *)list[i].pValue,
                                          (unsigned char *)list[i].pValue + list[i].ulValueLen);
    };
    take(pub, pubCount, &script->objects[kPublic]);
    take(priv, privCount, &script->objects[kPrivate]);
    if (mechanism->mechanism == CKM_RSA_PKCS_KEY_PAIR_GEN) {
        script->objects[kPublic][CKA_MODULUS] = fromHex(kRsa1024Modulus);
        script->objects[kPublic][CKA_PUBLIC_EXPONENT] = {0x01, 0x00, 0x01};
    } else {
        script->objects[kPublic][CKA_EC_POINT] = script->ecPoint;
    }
    *hPub = kPublic;
    *hPriv = kPrivate;
    return CKR_OK;
}

// Follows the two-call convention for each attribute. A null pValue receives the size. A short
// buffer receives CK_UNAVAILABLE_INFORMATION and CKR_BUFFER_TOO_SMALL. An absent type receives
// CKR_ATTRIBUTE_TYPE_INVALID. The remaining attributes are still filled, and the last failure
// decides rv.
CK_RV CK_CALL_SPEC fakeGetAttributes(CK_SESSION_HANDLE, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR list,
                                     CK_ULONG count) {
    if (script->readRv != CKR_OK)
        return script->readRv;
    auto found = script->objects.find(object);
    if (found == script->objects.end())
        return CKR_OBJECT_HANDLE_INVALID;
    CK_RV rv = CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i) {
        auto value = found->second.find(list[i].type);
        if (value == found->second.end()) {
            list[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_ATTRIBUTE_TYPE_INVALID;
        } else if (list[i].pValue == nullptr) {
            list[i].ulValueLen = value->second.size();
        } else if (list[i].ulValueLen < value->second.size()) {
            list[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_BUFFER_TOO_SMALL;
        } else {
            memcpy(list[i].pValue, value->second.data(), value->second.size());
            list[i].ulValueLen = value->second.size();
        }
    }
    return rv;
}

// A refusal on one handle stores nothing on that key, while the other handle still takes its
// attributes. This lets a case refuse the identifier on exactly one key of the pair.
CK_RV CK_CALL_SPEC fakeSetAttributes(CK_SESSION_HANDLE, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR list,
                                     CK_ULONG count) {
    if (object == script->setRefusedOn)
        return script->setRv;
    for (CK_ULONG i = 0; i < count; ++i)
        script->objects[object][list[i].type] =
            Bytes((unsigned char *)list[i].pValue, (unsigned char *)list[i].pValue + list[i].ulValueLen);
    return CKR_OK;
}

// A refused removal leaves the object in place, so the write-protected case expects an empty
// destroyed list and keys left behind.
CK_RV CK_CALL_SPEC fakeDestroy(CK_SESSION_HANDLE, CK_OBJECT_HANDLE object) {
    if (script->destroyRv != CKR_OK)
        return script->destroyRv;
    script->destroyed.push_back(object);
    script->objects.erase(object);
    return CKR_OK;
}

// A null list receives the count. A list with less room than the count receives
// CKR_BUFFER_TOO_SMALL, and nothing is written.
CK_RV CK_CALL_SPEC fakeMechanismList(CK_SLOT_ID, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
    CK_ULONG n = (CK_ULONG)script->mechanisms.size();
    if (list != nullptr) {
        if (*count < n)
            return CKR_BUFFER_TOO_SMALL;
        for (CK_ULONG i = 0; i < n; ++i)
            list[i] = script->mechanisms[i];
        if (script->grownCount != 0) {
            // It writes only the room it was given, then claims more.
            *count = script->grownCount;
            return CKR_OK;
        }
    }
    *count = n;
    return CKR_OK;
}

CK_RV CK_CALL_SPEC fakeMechanismInfo(CK_SLOT_ID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
    auto found = script->infos.find(type);
    if (found == script->infos.end())
        return CKR_MECHANISM_INVALID;
    *info = found->second;
    return CKR_OK;
}

class KeygenGenerate : public ::testing::Test {
  protected:
    // Every entry not set here stays null, so a call through any other entry would crash the test.
    void SetUp() override {
        memset(&list, 0, sizeof list);
        list.C_GenerateKeyPair = fakeGenerate;
        list.C_GetAttributeValue = fakeGetAttributes;
        list.C_SetAttributeValue = fakeSetAttributes;
        list.C_DestroyObject = fakeDestroy;
        list.C_GetMechanismList = fakeMechanismList;
        list.C_GetMechanismInfo = fakeMechanismInfo;
        script = &current;
        // This default point is the wrapped form. Cases that reset current with Script() set
        // ecPoint themselves.
        current.ecPoint = octetString(fromHex(kP256Point));
    }
    void TearDown() override { script = nullptr; }

    // Passes the label's bytes without a terminator, together with the keyTypes entry at that
    // index.
    KeyGenOutcome generate(int type, const std::string &label = "pair") {
        KeyGenOutcome outcome;
        generateKeyPairOn(&list, 1, keyTypes[type], (const unsigned char *)label.data(), label.size(), &outcome);
        return outcome;
    }
    // Renders the outcome's message into a 400-character buffer and returns it as a string.
    std::wstring message(const KeyGenOutcome &outcome) {
        wchar_t text[400];
        keyGenMessage(outcome, text, 400);
        return text;
    }

    CK_FUNCTION_LIST list;
    Script current;
};

// Key type 0 must generate with the RSA mechanism and type 3 with the EC one. For the EC type, the
// raw and the wrapped point must give the same identifier. The identifier and the unchanged label
// must both appear on each key, and nothing may be destroyed.
TEST_F(KeygenGenerate, IdentifierOnBothKeysMatchesOpenSsl) {
    struct Case {
        int type;
        CK_MECHANISM_TYPE mechanism;
        Bytes ecPoint;
        const char *id;
    } cases[] = {
        {0, CKM_RSA_PKCS_KEY_PAIR_GEN, {}, kRsa1024Id},
        {3, CKM_EC_KEY_PAIR_GEN, octetString(fromHex(kP256Point)), kP256Id},
        // A module that keeps the point raw.
        {3, CKM_EC_KEY_PAIR_GEN, fromHex(kP256Point), kP256Id},
    };
    for (const Case &c : cases) {
        // Resetting the whole script drops the objects, calls and destroyed handles left by the
        // previous case.
        current = Script();
        current.ecPoint = c.ecPoint;
        KeyGenOutcome outcome = generate(c.type, "RSA 2048 2026-12-14");
        SCOPED_TRACE(keyTypes[c.type].nameUtf8);
        EXPECT_EQ(outcome.stage, KEYGEN_DONE);
        EXPECT_EQ(current.mechanism, c.mechanism);
        EXPECT_EQ(outcome.publicKey, kPublic);
        EXPECT_EQ(outcome.privateKey, kPrivate);
        EXPECT_EQ(toHex(outcome.id, sizeof outcome.id), c.id);
        for (CK_OBJECT_HANDLE key : {kPublic, kPrivate}) {
            const Bytes &id = current.objects[key][CKA_ID];
            EXPECT_EQ(toHex(id.data(), id.size()), c.id) << "key " << key;
            const Bytes &label = current.objects[key][CKA_LABEL];
            EXPECT_EQ(std::string(label.begin(), label.end()), "RSA 2048 2026-12-14");
        }
        EXPECT_TRUE(current.destroyed.empty());
    }
}

// Each case refuses one step. destroyed is 2 when the pair was made and then taken back, and 0
// when generation itself failed or when removal was refused.
TEST_F(KeygenGenerate, RefusalsLeaveNothingAndNameTheAnswer) {
    struct Case {
        const char *name;
        CK_RV generateRv, readRv, setRv;
        CK_OBJECT_HANDLE setRefusedOn;
        CK_RV destroyRv;
        Bytes ecPoint;
        KeyGenStage stage;
        size_t destroyed;
        const wchar_t *message;
    } cases[] = {
        {"size refused", CKR_KEY_SIZE_RANGE, CKR_OK, CKR_OK, 0, CKR_OK, {}, KEYGEN_REFUSED, 0,
         L"The token refused to generate the key pair (CKR_KEY_SIZE_RANGE).\r\n"},
        {"device error", CKR_DEVICE_ERROR, CKR_OK, CKR_OK, 0, CKR_OK, {}, KEYGEN_REFUSED, 0,
         L"The token refused to generate the key pair (CKR_DEVICE_ERROR).\r\n"},
        {"public key unreadable", CKR_OK, CKR_FUNCTION_FAILED, CKR_OK, 0, CKR_OK, {}, KEYGEN_PUBLIC_UNREADABLE, 2,
         L"The token did not give the new public key back (CKR_FUNCTION_FAILED). The key pair was removed "
         L"again.\r\n"},
        {"identifier refused on the public key", CKR_OK, CKR_OK, CKR_ATTRIBUTE_READ_ONLY, kPublic, CKR_OK, {},
         KEYGEN_ID_REFUSED, 2,
         L"The token refused to set the key pair's identifier (CKR_ATTRIBUTE_READ_ONLY). The key pair was removed "
         L"again.\r\n"},
        {"identifier refused on the private key", CKR_OK, CKR_OK, CKR_DEVICE_MEMORY, kPrivate, CKR_OK, {},
         KEYGEN_ID_REFUSED, 2,
         L"The token refused to set the key pair's identifier (CKR_DEVICE_MEMORY). The key pair was removed "
         L"again.\r\n"},
        {"removal refused too", CKR_OK, CKR_OK, CKR_DEVICE_ERROR, kPrivate, CKR_TOKEN_WRITE_PROTECTED, {},
         KEYGEN_ID_REFUSED, 0,
         L"The token refused to set the key pair's identifier (CKR_DEVICE_ERROR), and it refused to remove the key "
         L"pair again (CKR_TOKEN_WRITE_PROTECTED). Delete both keys of the pair by hand.\r\n"},
    };
    for (const Case &c : cases) {
        current = Script();
        current.generateRv = c.generateRv;
        current.readRv = c.readRv;
        current.setRv = c.setRv;
        current.setRefusedOn = c.setRefusedOn;
        current.destroyRv = c.destroyRv;
        KeyGenOutcome outcome = generate(0);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome.stage, c.stage);
        EXPECT_EQ(current.destroyed.size(), c.destroyed);
        // Only a successful removal must leave no objects; when removal is refused, both keys stay
        // behind.
        if (c.destroyRv == CKR_OK) {
            EXPECT_TRUE(current.objects.empty()) << "objects left on the token";
        }
        EXPECT_EQ(message(outcome), c.message);
    }
}

// Reading these bytes as the public point fails with CKR_ATTRIBUTE_VALUE_INVALID after the pair
// exists. Both keys are then removed, the private key first.
TEST_F(KeygenGenerate, EcPointThatIsNoPointDestroysThePair) {
    current.ecPoint = {0x04, 0x03, 0x02, 0x01, 0x02};
    KeyGenOutcome outcome = generate(3);
    EXPECT_EQ(outcome.stage, KEYGEN_PUBLIC_UNREADABLE);
    EXPECT_EQ(outcome.rv, (CK_RV)CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(current.destroyed, (std::vector<CK_OBJECT_HANDLE>{kPrivate, kPublic}));
    EXPECT_TRUE(current.objects.empty());
}

// A label one byte over KEYGEN_LABEL_BYTES is refused before the module is asked to generate
// anything.
TEST_F(KeygenGenerate, TooLongLabelAsksNothingOfTheModule) {
    KeyGenOutcome outcome = generate(0, std::string(KEYGEN_LABEL_BYTES + 1, 'x'));
    EXPECT_EQ(outcome.stage, KEYGEN_TEMPLATE_REFUSED);
    EXPECT_EQ(current.generateCalls, 0);
}

// CKM_RSA_PKCS is listed but is not a generation mechanism. With both generation mechanisms listed
// under these ranges, exactly types 0, 3 and 4 are offered.
TEST_F(KeygenGenerate, OffersReadFromTheModule) {
    CK_MECHANISM_INFO rsa = {1024, 2048, CKF_GENERATE_KEY_PAIR};
    CK_MECHANISM_INFO ec = {256, 384, CKF_GENERATE_KEY_PAIR | CKF_EC_NAMEDCURVE};
    current.mechanisms = {CKM_RSA_PKCS, CKM_EC_KEY_PAIR_GEN, CKM_RSA_PKCS_KEY_PAIR_GEN};
    current.infos[CKM_RSA_PKCS_KEY_PAIR_GEN] = rsa;
    current.infos[CKM_EC_KEY_PAIR_GEN] = ec;
    KeyGenerationOffers offers;
    readKeyGenerationOffers(&list, 0, &offers);
    bool offered[KEY_TYPE_COUNT];
    EXPECT_EQ(offeredKeyTypes(offers, offered), 3);
    EXPECT_TRUE(offered[0] && offered[3] && offered[4]);
    EXPECT_FALSE(offered[1] || offered[2] || offered[5]);

    // Listed without an info: taken at its word. Not listed: never offered,
    // whatever its info says.
    current.mechanisms = {CKM_RSA_PKCS_KEY_PAIR_GEN};
    current.infos.clear();
    current.infos[CKM_EC_KEY_PAIR_GEN] = ec;
    // RSA's info is now absent, so RSA counts as listed with an unknown range, and types 0 to 2
    // are offered. EC's info alone does not make EC listed.
    readKeyGenerationOffers(&list, 0, &offers);
    EXPECT_TRUE(offers.rsa.listed);
    EXPECT_FALSE(offers.rsa.infoKnown);
    EXPECT_FALSE(offers.ec.listed);
    EXPECT_EQ(offeredKeyTypes(offers, offered), 3);
    EXPECT_TRUE(offered[0] && offered[1] && offered[2]);
}

// A module answering 3 entries, then CKR_OK with 84: only the 3 allocated are
// read (ASan reports the read past them).
TEST_F(KeygenGenerate, MechanismListThatGrowsIsReadOnlyToItsRoom) {
    // The filling call writes three entries and then claims 84. RSA must still be found among the
    // three, and EC must not be found.
    current.mechanisms = {CKM_RSA_PKCS, CKM_SHA256, CKM_RSA_PKCS_KEY_PAIR_GEN};
    current.grownCount = 84;
    current.infos[CKM_RSA_PKCS_KEY_PAIR_GEN] = {1024, 4096, CKF_GENERATE_KEY_PAIR};
    KeyGenerationOffers offers;
    readKeyGenerationOffers(&list, 0, &offers);
    EXPECT_TRUE(offers.rsa.listed);
    EXPECT_FALSE(offers.ec.listed);
}

} // namespace
