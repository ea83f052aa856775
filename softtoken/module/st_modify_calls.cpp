// The software token module: changing an object's attributes and copying an
// object (the rules of what may change are in objects/st_attr_change.cpp).
#include <cstring>

#include "module/st_module.h"
#include "objects/st_attr_change.h"

namespace {

// Values of a private object are wiped when they leave memory.
void dropValues(StAttrMap *attrs, bool priv) {
    if (priv) stWipeAttrs(attrs);
    attrs->clear();
}

// Writes a token object's new attributes: the file is replaced in one rename
// (sealed again when the object is private), old or new after a crash, and
// other processes are told beforehand to read the slot's objects again.
CK_RV rewriteTokenObject(CK_SLOT_ID slot, const StObject &obj, const StAttrMap &attrs) {
    StSlotState &st = stM.slots[slot];
    uint64_t before = stObjectBytes(obj.attrs), after = stObjectBytes(attrs);
    if (after > before && st.bytesUsed + (after - before) > st.rec.capacity) return CKR_DEVICE_MEMORY;
    StObject updated;
    updated.slot = obj.slot;
    updated.token = true;
    updated.id = obj.id;
    updated.attrs = attrs;
    // Announced before it is made, as a destruction is.
    stNoteObjectsChanged(slot);
    int rc = stWriteTokenObject(slot, updated);
    dropValues(&updated.attrs, stMustSeal(attrs));
    return rc == ST_OK ? CKR_OK : CKR_DEVICE_ERROR;
}

}  // namespace

CK_RV CK_CALL_SPEC stFn_C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                            CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    StCall call;
    StSession *s = nullptr;
    CK_RV rv = stEnterSession(&call, STF_C_SetAttributeValue, true, hSession, &s);
    if (rv != CKR_OK) return rv;
    if (!pTemplate && ulCount) return CKR_ARGUMENTS_BAD;
    StObject *obj = stVisibleObject(hObject, *s);
    if (!obj) return CKR_OBJECT_HANDLE_INVALID;
    if (obj->token && !s->rw) return CKR_SESSION_READ_ONLY;
    // A key kept sealed is written again only under the user's key.
    if (obj->token && stMustSeal(obj->attrs) && stM.slots[s->slot].login != (int)CKU_USER)
        return CKR_USER_NOT_LOGGED_IN;
    StBytes scratch;
    const StBytes *modifiable = stAttrOrDefault(obj->attrs, CKA_MODIFIABLE, &scratch);
    if (modifiable && modifiable->size() == 1 && (*modifiable)[0] == CK_FALSE) return CKR_ATTRIBUTE_READ_ONLY;

    bool priv = stMustSeal(obj->attrs);
    StAttrMap changed = obj->attrs;
    rv = stApplyAttrChanges(obj->attrs, pTemplate, ulCount, false, &changed);
    if (rv == CKR_OK && obj->token) rv = rewriteTokenObject(s->slot, *obj, changed);
    if (rv != CKR_OK) {
        dropValues(&changed, priv);
        return rv;
    }
    obj->attrs.swap(changed);
    dropValues(&changed, priv);
    if (obj->token) stRecountBytes(s->slot);
    return CKR_OK;
}

CK_RV CK_CALL_SPEC stFn_C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                                     CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject) {
    StCall call;
    StSession *s = nullptr;
    CK_RV rv = stEnterSession(&call, STF_C_CopyObject, true, hSession, &s);
    if (rv != CKR_OK) return rv;
    if ((!pTemplate && ulCount) || !phNewObject) return CKR_ARGUMENTS_BAD;
    StObject *obj = stVisibleObject(hObject, *s);
    if (!obj) return CKR_OBJECT_HANDLE_INVALID;

    std::vector<StObject> objs(1);
    StObject &copy = objs[0];
    copy.slot = s->slot;
    copy.attrs = obj->attrs;
    rv = stApplyAttrChanges(obj->attrs, pTemplate, ulCount, true, &copy.attrs);
    std::vector<CK_OBJECT_HANDLE> handles;
    // Where the copy goes, the same rules as for a new object: a R/W session
    // for the token, the user for a private one, room on the token; and a
    // private copy is sealed on its way to the store.
    if (rv == CKR_OK) rv = stAddObjects(s, hSession, &objs, &handles);
    bool priv = stMustSeal(copy.attrs) || stMustSeal(obj->attrs);
    dropValues(&copy.attrs, priv);
    if (rv != CKR_OK) return rv;
    *phNewObject = handles[0];
    return CKR_OK;
}
