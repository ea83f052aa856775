#include "object_menu_rules.h"

#include "resource_ids.h"

const ObjectMenuItem objectMenuItems[OBJECT_MENU_ITEM_COUNT] = {
    {IDM_GENERATE_KEY_PAIR, L"Generate key pair..."},
    {IDM_CERT_REQUEST, L"Certificate request..."},
    {IDM_OBJECT_PROPERTIES, L"Properties"},
    {IDM_RENAME_OBJECT, L"Rename..."},
};

bool isKeyPairGenerationMechanism(CK_MECHANISM_TYPE mechanism) {
    return mechanism == CKM_RSA_PKCS_KEY_PAIR_GEN || mechanism == CKM_EC_KEY_PAIR_GEN;
}

// A request needs a private key: the row itself, or the one its public key or
// certificate is paired with through CKA_ID.
static bool rowLeadsToPrivateKey(const ObjectMenuFacts &facts) {
    if (!facts.rowKnown)
        return false;
    if (facts.rowClass == CKO_PRIVATE_KEY)
        return true;
    return (facts.rowClass == CKO_PUBLIC_KEY || facts.rowClass == CKO_CERTIFICATE) && facts.rowSharesIdWithPrivateKey;
}

bool objectMenuCommandEnabled(const ObjectMenuFacts &facts, int command) {
    // While a worker runs the buttons are held, and so is the menu.
    if (facts.workerBusy || !facts.tokenSelected)
        return false;
    switch (command) {
    case IDM_GENERATE_KEY_PAIR:
        return facts.loggedIn && facts.keyGenerationOffered;
    case IDM_CERT_REQUEST:
        return facts.loggedIn && facts.selectedRows == 1 && rowLeadsToPrivateKey(facts);
    case IDM_OBJECT_PROPERTIES:
        return facts.selectedRows == 1;
    case IDM_RENAME_OBJECT:
        return facts.selectedRows == 1 && facts.rowKnown && (facts.loggedIn || !facts.rowPrivate);
    default:
        return false;
    }
}
