// Which commands of the object list's context menu are offered: a pure rule
// over what the window and the module say at the moment the menu opens (or a
// command arrives). Portable: standard library and pkcs11.h only.
#ifndef QUENVAR_OBJECT_MENU_RULES_H
#define QUENVAR_OBJECT_MENU_RULES_H

#include "pkcs11.h"

struct ObjectMenuFacts {
    bool workerBusy;           // a listing, removal or generation is running
    bool tokenSelected;        // a slot row with a token and a session is selected
    bool loggedIn;             // the session's state is a user state
    bool keyGenerationOffered; // the module lists RSA or EC key-pair generation
    int selectedRows;          // object rows selected (of the selected token's listing)
    // The one selected row, when selectedRows is 1 and its attributes were read.
    bool rowKnown;
    CK_OBJECT_CLASS rowClass;
    bool rowPrivate;                // CKA_PRIVATE of the object
    bool rowSharesIdWithPrivateKey; // a private key on the token has the row's non-empty CKA_ID
};

// The menu's items, in menu order, with their command ids.
struct ObjectMenuItem {
    int command;
    const wchar_t *text;
};
enum { OBJECT_MENU_ITEM_COUNT = 4 };
extern const ObjectMenuItem objectMenuItems[OBJECT_MENU_ITEM_COUNT];

// True when the command (IDM_GENERATE_KEY_PAIR ... IDM_RENAME_OBJECT) may run.
// Any other id is false.
bool objectMenuCommandEnabled(const ObjectMenuFacts &facts, int command);

// True for the mechanisms that make an RSA or an EC key pair.
bool isKeyPairGenerationMechanism(CK_MECHANISM_TYPE mechanism);

#endif
