// The context menu's rule: which of the four commands a situation offers.
#include <gtest/gtest.h>

#include "object_menu_rules.h"
#include "resource_ids.h"

namespace {

// Builds the base facts that most cases start from: a token selected, logged in, key-pair
// generation offered, and exactly one row whose attributes were read. rowPrivate is set only for
// CKO_PRIVATE_KEY, so any other class counts as a public object. Every field not set here stays
// zero from the `= {}` initializer, which means no shared ID and no busy worker.
ObjectMenuFacts loggedInWithRow(CK_OBJECT_CLASS rowClass) {
    ObjectMenuFacts facts = {};
    facts.tokenSelected = true;
    facts.loggedIn = true;
    facts.keyGenerationOffered = true;
    facts.selectedRows = 1;
    facts.rowKnown = true;
    facts.rowClass = rowClass;
    facts.rowPrivate = rowClass == CKO_PRIVATE_KEY;
    return facts;
}

// One expected enabled state per command, in the order generate, request, properties, rename;
// Delete is not listed because every case expects it off.
struct Case {
    const char *name;
    ObjectMenuFacts facts;
    bool generate, request, properties, rename;
};

// Each situation is the private-key, lone-certificate or empty-list base with one or two facts
// changed, so a row of the table differs from its base only by that change. For example,
// privateLoggedOut and publicCertLoggedOut both keep Properties, and only the private one loses
// Rename.
TEST(ObjectMenuRules, EachSituationOffersItsCommands) {
    ObjectMenuFacts privateKey = loggedInWithRow(CKO_PRIVATE_KEY);
    ObjectMenuFacts pairedCert = loggedInWithRow(CKO_CERTIFICATE);
    pairedCert.rowSharesIdWithPrivateKey = true;
    ObjectMenuFacts loneCert = loggedInWithRow(CKO_CERTIFICATE);
    ObjectMenuFacts pairedPublic = loggedInWithRow(CKO_PUBLIC_KEY);
    pairedPublic.rowSharesIdWithPrivateKey = true;
    ObjectMenuFacts dataWithSharedId = loggedInWithRow(CKO_DATA);
    dataWithSharedId.rowSharesIdWithPrivateKey = true;
    // The logged-out cases are copied from rows that were built logged in, so only the login fact
    // separates them from their logged-in twins.
    ObjectMenuFacts publicCertLoggedOut = loneCert;
    publicCertLoggedOut.loggedIn = false;
    ObjectMenuFacts privateLoggedOut = privateKey;
    privateLoggedOut.loggedIn = false;
    ObjectMenuFacts emptyList = loggedInWithRow(CKO_DATA);
    emptyList.selectedRows = 0;
    emptyList.rowKnown = false;
    ObjectMenuFacts twoRows = privateKey;
    twoRows.selectedRows = 2;
    // No row and no key-pair generation from the module: every one of the four commands is off,
    // including Generate, which the empty list alone still offers.
    ObjectMenuFacts noGeneration = emptyList;
    noGeneration.keyGenerationOffered = false;
    ObjectMenuFacts busy = privateKey;
    busy.workerBusy = true;
    ObjectMenuFacts noToken = privateKey;
    noToken.tokenSelected = false;
    // A private key whose row could not be read keeps Generate and Properties but loses
    // Certificate request and Rename, even though the row's class is still CKO_PRIVATE_KEY.
    ObjectMenuFacts unreadableRow = privateKey;
    unreadableRow.rowKnown = false;

    const Case cases[] = {
        {"private key", privateKey, true, true, true, true},
        {"certificate paired with a private key", pairedCert, true, true, true, true},
        {"certificate without a key", loneCert, true, false, true, true},
        {"public key paired with a private key", pairedPublic, true, true, true, true},
        {"data object sharing an identifier", dataWithSharedId, true, false, true, true},
        {"public certificate, logged out", publicCertLoggedOut, false, false, true, true},
        {"private object, logged out", privateLoggedOut, false, false, true, false},
        {"empty list", emptyList, true, false, false, false},
        {"two rows", twoRows, true, false, false, false},
        {"module without key-pair generation", noGeneration, false, false, false, false},
        {"a worker running", busy, false, false, false, false},
        {"no token selected", noToken, false, false, false, false},
        {"row whose attributes could not be read", unreadableRow, true, false, true, false},
    };
    // SCOPED_TRACE attaches the case name to any failing expectation inside this iteration.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(objectMenuCommandEnabled(c.facts, IDM_GENERATE_KEY_PAIR), c.generate);
        EXPECT_EQ(objectMenuCommandEnabled(c.facts, IDM_CERT_REQUEST), c.request);
        EXPECT_EQ(objectMenuCommandEnabled(c.facts, IDM_OBJECT_PROPERTIES), c.properties);
        EXPECT_EQ(objectMenuCommandEnabled(c.facts, IDM_RENAME_OBJECT), c.rename);
        // No situation in the table enables IDM_DELETE_OBJECTS.
        EXPECT_FALSE(objectMenuCommandEnabled(c.facts, IDM_DELETE_OBJECTS));
    }
}

TEST(ObjectMenuRules, ItemsCarryTheirCommandsAndTexts) {
    // The two arrays follow the order of objectMenuItems, and the loop reads
    // OBJECT_MENU_ITEM_COUNT entries of each, so they must hold at least that many items.
    const int commands[] = {IDM_GENERATE_KEY_PAIR, IDM_CERT_REQUEST, IDM_OBJECT_PROPERTIES, IDM_RENAME_OBJECT};
    const wchar_t *texts[] = {L"Generate key pair...", L"Certificate request...", L"Properties", L"Rename..."};
    for (int i = 0; i < OBJECT_MENU_ITEM_COUNT; ++i) {
        EXPECT_EQ(objectMenuItems[i].command, commands[i]);
        EXPECT_STREQ(objectMenuItems[i].text, texts[i]);
    }
}

// Only the pair-generation mechanisms count; CKM_RSA_PKCS and CKM_ECDSA belong to the same
// algorithm families but do not make generation available.
TEST(ObjectMenuRules, OnlyRsaAndEcPairGenerationCount) {
    EXPECT_TRUE(isKeyPairGenerationMechanism(CKM_RSA_PKCS_KEY_PAIR_GEN));
    EXPECT_TRUE(isKeyPairGenerationMechanism(CKM_EC_KEY_PAIR_GEN));
    EXPECT_FALSE(isKeyPairGenerationMechanism(CKM_RSA_PKCS));
    EXPECT_FALSE(isKeyPairGenerationMechanism(CKM_ECDSA));
}

} // namespace
