// The token panel's rules as data: the button-state table, the slot limits and
// the comparison of slot lists that the watcher uses when the module cannot
// block in C_WaitForSlotEvent. Portable: standard library and pkcs11.h only.
#ifndef QUENVAR_PANEL_RULES_H
#define QUENVAR_PANEL_RULES_H

#include "panel_types.h"
#include "pkcs11.h"
#include "ui_tables.h"

struct ButtonStateRow {
    const wchar_t *loginCaption; // caption of the Login button
    unsigned char actions[TOKEN_BUTTON_COUNT];
};

// Indexed by LoginClass.
extern const ButtonStateRow buttonStateTable[3];

// CKS_RW_USER_FUNCTIONS is the user, CKS_RW_SO_FUNCTIONS the SO, anything else nobody.
LoginClass loginClassOf(CK_ULONG state);

// The fourth admin button (PIN policy) is enabled only for a token with a policy.
// Slot ids outside the arrays count as tokens without one.
bool policyButtonEnabled(const unsigned char *policySupported, CK_SLOT_ID slot);

// True when the slot id can index the per-slot arrays and name a slot row.
bool slotIdUsable(CK_SLOT_ID slot);
// A token that was initialised (a module may show one that never was: it
// takes no session until it is).
bool tokenInitialized(const CK_TOKEN_INFO *info);

// Number of slot rows for a module that reports slotCount slots.
CK_ULONG slotRowCount(CK_ULONG slotCount);

// Slots whose presence in list (the first count entries; ids of 64 or more are
// ignored) differs from knownPresent (one flag per slot id), ascending.
// Writes at most MAX_SLOTS ids to changed and returns how many.
int slotPresenceChanges(const unsigned char *knownPresent, const CK_SLOT_ID *list, CK_ULONG count,
                        CK_SLOT_ID *changed);

// Sets present[s] for every usable id s among the first count entries of list
// and clears the other flags.
void slotPresenceFlags(const CK_SLOT_ID *list, CK_ULONG count, unsigned char *present);

#endif
