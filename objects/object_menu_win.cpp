// The object list's context menu and the facts its rule is decided on.
#include "object_menu.h"

#include <commctrl.h>
#include <stdlib.h>
#include <string.h>

#include "app_state.h"
#include "object_browser.h"
#include "panel_rules.h"
#include "resource_ids.h"
#include "token_panel.h"

// MENU_ID_BYTES sizes the buffer for the selected row's CKA_ID. MENU_MECHANISMS_MAX caps the
// mechanism count accepted from the module: a larger answer is treated as offering no key-pair
// mechanism, and no array is allocated for it.
enum { MENU_ID_BYTES = 256, MENU_MECHANISMS_MAX = 4096 };

// Two-call use of C_GetMechanismList: first with a null list to learn the count, then with an
// array of that size. Any failure, a zero count, a count above 4096 or a failed allocation gives
// false, which greys "Generate key pair".
static bool moduleOffersKeyPairs(CK_SLOT_ID slot) {
    CK_FUNCTION_LIST *p11 = AppState.functionList;
    CK_ULONG count = 0;
    if (p11->C_GetMechanismList(slot, nullptr, &count) != CKR_OK || count == 0 || count > MENU_MECHANISMS_MAX)
        return false;
    CK_MECHANISM_TYPE *list = (CK_MECHANISM_TYPE *)calloc(count, sizeof *list);
    if (list == nullptr)
        return false;
    bool offered = false;
    // A module may answer a larger count the second time: only the entries
    // allocated are read.
    CK_ULONG allocated = count;
    // If the second call fails, offered stays false; the loop stops at the first RSA or EC
    // key-pair mechanism.
    if (p11->C_GetMechanismList(slot, list, &count) == CKR_OK)
        for (CK_ULONG i = 0; i < count && i < allocated && !offered; ++i)
            offered = isKeyPairGenerationMechanism(list[i]);
    free(list);
    return offered;
}

// Whether a private key on the token carries this identifier.
static bool privateKeyWithId(CK_SESSION_HANDLE session, const unsigned char *id, CK_ULONG idLength) {
    // Only existence matters: the search asks for at most one private key whose CKA_ID equals the
    // row's bytes.
    CK_FUNCTION_LIST *p11 = AppState.functionList;
    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE query[] = {{CKA_CLASS, &keyClass, sizeof keyClass}, {CKA_ID, (void *)id, idLength}};
    if (p11->C_FindObjectsInit(session, query, 2) != CKR_OK)
        return false;
    CK_OBJECT_HANDLE found = 0;
    CK_ULONG count = 0;
    CK_RV rv = p11->C_FindObjects(session, &found, 1, &count);
    // The search is closed whatever C_FindObjects returned, because a session holds only one
    // active search and later listings or lookups on it would otherwise be refused.
    p11->C_FindObjectsFinal(session);
    return rv == CKR_OK && count == 1;
}

// Fills the row facts only when exactly one object row is selected. An index beyond
// objectRowCapacity resets selectedRows to 0, greying Properties and Rename. Row and object go
// into target before any attribute is read, so Properties, which needs only selectedRows == 1,
// stays enabled even when the read below fails.
static void readSelectedRow(ObjectMenuFacts *facts, ObjectTarget *target) {
    HWND list = AppState.objectListView;
    facts->selectedRows = (int)SendMessageW(list, LVM_GETSELECTEDCOUNT, 0, 0);
    if (facts->selectedRows != 1)
        return;
    int row = (int)SendMessageW(list, LVM_GETNEXTITEM, (WPARAM)-1, LVNI_SELECTED);
    if (row < 0 || row >= objectRowCapacity()) {
        facts->selectedRows = 0;
        return;
    }
    target->row = row;
    target->object = AppState.objectHandles[row];

    CK_OBJECT_CLASS objectClass = 0;
    CK_BBOOL isPrivate = CK_FALSE;
    unsigned char id[MENU_ID_BYTES];
    CK_ATTRIBUTE attributes[] = {
        {CKA_CLASS, &objectClass, sizeof objectClass},
        {CKA_PRIVATE, &isPrivate, sizeof isPrivate},
        {CKA_ID, id, sizeof id},
    };
    // One call reads class, CKA_PRIVATE and CKA_ID, the identifier into a 256-byte buffer.
    CK_RV rv = AppState.functionList->C_GetAttributeValue(target->session, target->object, attributes, 3);
    // A missing or too long identifier still leaves class and flag readable.
    if (rv != CKR_OK && rv != CKR_ATTRIBUTE_TYPE_INVALID && rv != CKR_BUFFER_TOO_SMALL &&
        rv != CKR_ATTRIBUTE_SENSITIVE)
        return;
    // A length other than the exact size, as CK_UNAVAILABLE_INFORMATION for an unreadable
    // attribute, leaves rowKnown false, which greys Rename and Certificate request.
    if (attributes[0].ulValueLen != sizeof objectClass || attributes[1].ulValueLen != sizeof isPrivate)
        return;
    facts->rowKnown = true;
    facts->rowClass = objectClass;
    facts->rowPrivate = isPrivate != CK_FALSE;
    CK_ULONG idLength = attributes[2].ulValueLen;
    // The pairing lookup runs only when logged in, since Certificate request needs that anyway,
    // and only for a public key or certificate with a 1 to 256 byte identifier. A private-key row
    // needs no lookup. Example: a certificate with a 20-byte CKA_ID looks for a private key
    // carrying those same 20 bytes.
    if (facts->loggedIn && idLength != CK_UNAVAILABLE_INFORMATION && idLength > 0 && idLength <= sizeof id &&
        (objectClass == CKO_PUBLIC_KEY || objectClass == CKO_CERTIFICATE))
        facts->rowSharesIdWithPrivateKey = privateKeyWithId(target->session, id, idLength);
}

// Starts from all-false facts and an empty target, so each early return greys every command, as
// each one needs tokenSelected. Target is filled only after the session info is read; the recorded
// tokenChanges lets objectTargetCurrent notice a token swapped in later.
void readObjectMenuFacts(ObjectMenuFacts *facts, ObjectTarget *target) {
    memset(facts, 0, sizeof *facts);
    target->slot = -1;
    target->tokenChanges = 0;
    target->session = 0;
    target->row = -1;
    target->object = 0;
    facts->workerBusy = AppState.workerBusy != 0;
    if (AppState.functionList == nullptr)
        return;
    SlotChoice choice = chooseSelectedSlot();
    if (choice.slot < 0 || !slotIdUsable((CK_SLOT_ID)choice.slot))
        return;
    CK_SESSION_INFO info;
    CK_SESSION_HANDLE session = AppState.sessions[choice.slot];
    if (AppState.functionList->C_GetSessionInfo(session, &info) != CKR_OK)
        return;
    target->slot = choice.slot;
    target->tokenChanges = choice.tokenChanges;
    target->session = session;
    facts->tokenSelected = true;
    facts->loggedIn = info.state == CKS_RW_USER_FUNCTIONS || info.state == CKS_RO_USER_FUNCTIONS;
    // Mechanisms are asked for only when logged in, since generation needs login anyway.
    facts->keyGenerationOffered = facts->loggedIn && moduleOffersKeyPairs((CK_SLOT_ID)choice.slot);
    // The rows stand for the objects of the token they were listed from; on
    // another token's selection they stand for nothing.
    if (AppState.objectListSlot == choice.slot)
        readSelectedRow(facts, target);
}

// The facts are read again when the command arrives rather than taken from when the menu opened,
// so a command from an old menu or from a key is judged on the present state.
bool objectCommandAllowed(int command, ObjectTarget *target) {
    ObjectMenuFacts facts;
    readObjectMenuFacts(&facts, target);
    return objectMenuCommandEnabled(facts, command);
}

// slotChoiceCurrent compares the tokenChanges counter recorded then; the session handle must also
// still be the slot's.
bool objectTargetCurrent(const ObjectTarget &target) {
    if (target.slot < 0)
        return false;
    SlotChoice choice = {target.slot, target.tokenChanges};
    return slotChoiceCurrent(choice) && AppState.sessions[target.slot] == target.session;
}

// Items follow objectMenuItems' order with a separator before index 2: Generate key pair,
// Certificate request, separator, Properties, Rename. The caller owns the returned menu and
// destroys it.
HMENU buildObjectContextMenu(const ObjectMenuFacts &facts) {
    HMENU menu = CreatePopupMenu();
    if (menu == nullptr)
        return nullptr;
    for (int i = 0; i < OBJECT_MENU_ITEM_COUNT; ++i) {
        UINT flags = MF_STRING | (objectMenuCommandEnabled(facts, objectMenuItems[i].command) ? MF_ENABLED : MF_GRAYED);
        // The rename and properties items stand apart from the enrolment ones.
        if (i == 2)
            AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        AppendMenuW(menu, flags, (UINT_PTR)objectMenuItems[i].command, objectMenuItems[i].text);
    }
    return menu;
}

// Where a menu opened from the keyboard appears: below the selected row's
// label, or at the list's top-left corner.
static POINT keyboardMenuPoint(HWND list) {
    // Client coordinates of the list, used when no row is selected or its rectangle can't be had.
    POINT point = {4, 4};
    // A row both selected and focused is preferred; otherwise the first selected one.
    int row = (int)SendMessageW(list, LVM_GETNEXTITEM, (WPARAM)-1, LVNI_SELECTED | LVNI_FOCUSED);
    if (row < 0)
        row = (int)SendMessageW(list, LVM_GETNEXTITEM, (WPARAM)-1, LVNI_SELECTED);
    RECT rect;
    // LVM_GETITEMRECT takes the wanted part of the item from rect.left before filling the
    // rectangle.
    rect.left = LVIR_LABEL;
    if (row >= 0 && SendMessageW(list, LVM_GETITEMRECT, (WPARAM)row, (LPARAM)&rect)) {
        point.x = rect.left + 4;
        point.y = rect.bottom;
    }
    ClientToScreen(list, &point);
    return point;
}

// Returns true for every WM_CONTEXTMENU from the object list, even when the menu can't be created,
// so the caller treats it as handled.
bool showObjectContextMenu(HWND mainWindow, HWND fromWindow, LPARAM position) {
    HWND list = AppState.objectListView;
    if (list == nullptr || fromWindow != list)
        return false;
    ObjectMenuFacts facts;
    ObjectTarget target;
    readObjectMenuFacts(&facts, &target);
    HMENU menu = buildObjectContextMenu(facts);
    if (menu == nullptr)
        return true;
    POINT point;
    if (position == -1) {
        point = keyboardMenuPoint(list);
    } else {
        // The short casts keep negative screen coordinates on monitors left of or above the
        // primary: x = -100 arrives as 0xFF9C, which LOWORD alone would make 65436.
        point.x = (short)LOWORD(position);
        point.y = (short)HIWORD(position);
    }
    // The chosen item arrives as WM_COMMAND at the main window, through the
    // same dispatch as the buttons.
    TrackPopupMenu(menu, TPM_LEFTALIGN | TPM_TOPALIGN | TPM_RIGHTBUTTON, point.x, point.y, 0, mainWindow, nullptr);
    // Without TPM_RETURNCMD the choice has already gone to mainWindow as WM_COMMAND, so the menu
    // can be destroyed here.
    DestroyMenu(menu);
    return true;
}
