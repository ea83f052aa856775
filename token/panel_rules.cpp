/*
 * Portable panel rules: a button-state table indexed by LoginClass, the mapping from session state
 * into it, MAX_SLOTS bounds checks, and the slot-presence comparison the polling watcher makes
 * each round.
 */
#include "panel_rules.h"

#include <string.h>

// Columns: Login, Set default user pincode, Change pincode, Display objects,
// Delete, Import Cert/PFX, Export certificate. Export certificate otherwise
// follows the object-list selection, so only the SO row touches it.
const ButtonStateRow buttonStateTable[3] = {
    {L"Login",
     {BUTTON_ENABLE, BUTTON_ENABLE, BUTTON_ENABLE, BUTTON_ENABLE, BUTTON_DISABLE, BUTTON_ENABLE,
      BUTTON_UNCHANGED}},
    {L"Log out",
     {BUTTON_ENABLE, BUTTON_DISABLE, BUTTON_ENABLE, BUTTON_ENABLE, BUTTON_ENABLE, BUTTON_ENABLE,
      BUTTON_UNCHANGED}},
    {L"Log out",
     {BUTTON_ENABLE, BUTTON_ENABLE, BUTTON_ENABLE, BUTTON_UNCHANGED, BUTTON_DISABLE, BUTTON_DISABLE,
      BUTTON_DISABLE}},
};

LoginClass loginClassOf(CK_ULONG state) {
    if (state == CKS_RW_USER_FUNCTIONS)
        return LOGIN_USER;
    if (state == CKS_RW_SO_FUNCTIONS)
        return LOGIN_SO;
    // Read-only and public sessions also land here, so they get the nobody row.
    return LOGIN_NOBODY;
}

bool policyButtonEnabled(const unsigned char *policySupported, CK_SLOT_ID slot) {
    return slotIdUsable(slot) && policySupported[slot] != 0;
}

bool slotIdUsable(CK_SLOT_ID slot) { return slot < MAX_SLOTS; }

bool tokenInitialized(const CK_TOKEN_INFO *info) { return (info->flags & CKF_TOKEN_INITIALIZED) != 0; }

CK_ULONG slotRowCount(CK_ULONG slotCount) { return slotCount < MAX_SLOTS ? slotCount : (CK_ULONG)MAX_SLOTS; }

void slotPresenceFlags(const CK_SLOT_ID *list, CK_ULONG count, unsigned char *present) {
    memset(present, 0, MAX_SLOTS);
    if (list == nullptr)
        return;
    // Reads at most MAX_SLOTS entries and skips ids of MAX_SLOTS or more, so present is never
    // overrun.
    for (CK_ULONG i = 0; i < count && i < MAX_SLOTS; ++i)
        if (slotIdUsable(list[i]))
            present[list[i]] = 1;
}

int slotPresenceChanges(const unsigned char *knownPresent, const CK_SLOT_ID *list, CK_ULONG count,
                        CK_SLOT_ID *changed) {
    unsigned char now[MAX_SLOTS];
    slotPresenceFlags(list, count, now);
    int n = 0;
    // Example: slot 2 is known and the list is {5}, so changed becomes {2, 5} and n is 2; there is
    // one entry per slot, so never more than MAX_SLOTS.
    for (int s = 0; s < MAX_SLOTS; ++s)
        if ((knownPresent[s] != 0) != (now[s] != 0))
            changed[n++] = (CK_SLOT_ID)s;
    return n;
}
