// The software token module: creating, destroying, finding and reading objects
// (the rules on their attributes are in objects/).
#include <algorithm>
#include <cstring>

#include "module/st_module.h"
#include "objects/st_attr_change.h"

bool stObjectVisible(const StObject &obj, const StSession &s) {
    if (obj.slot != s.slot) return false;
    return !stAttrTrue(obj.attrs, CKA_PRIVATE) || stM.slots[s.slot].login == (int)CKU_USER;
}

StObject *stVisibleObject(CK_OBJECT_HANDLE h, const StSession &s) {
    auto it = stM.objects.find(h);
    if (it == stM.objects.end() || !stObjectVisible(it->second, s)) return nullptr;
    return &it->second;
}

CK_RV CK_CALL_SPEC stFn_C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                                       CK_OBJECT_HANDLE_PTR phObject) {
    StCall call;
    StSession *s = nullptr;
    CK_RV rv = stEnterSession(&call, STF_C_CreateObject, true, hSession, &s);
    if (rv != CKR_OK) return rv;
    if ((!pTemplate && ulCount) || !phObject) return CKR_ARGUMENTS_BAD;
    StObject obj;
    rv = stBuildObject(pTemplate, ulCount, &obj.attrs);
    if (rv != CKR_OK) return rv;
    obj.slot = s->slot;
    std::vector<StObject> objs(1, obj);
    std::vector<CK_OBJECT_HANDLE> handles;
    rv = stAddObjects(s, hSession, &objs, &handles);
    if (rv == CKR_OK) *phObject = handles[0];
    return rv;
}

CK_RV stAddObjects(StSession *s, CK_SESSION_HANDLE hSession, std::vector<StObject> *objs,
                   std::vector<CK_OBJECT_HANDLE> *handles) {
    StSlotState &st = stM.slots[s->slot];
    uint64_t bytes = 0;
    bool anyToken = false;
    for (StObject &obj : *objs) {
        obj.slot = s->slot;
        obj.token = stAttrTrue(obj.attrs, CKA_TOKEN);
        obj.owner = obj.token ? 0 : hSession;
        obj.id = 0;
        if (obj.token && !s->rw) return CKR_SESSION_READ_ONLY;
        // A token key is sealed even when public, so it needs the user's key too.
        bool needsKey = stAttrTrue(obj.attrs, CKA_PRIVATE) || (obj.token && stMustSeal(obj.attrs));
        if (needsKey && st.login != (int)CKU_USER) return CKR_USER_NOT_LOGGED_IN;
        if (obj.token) bytes += stObjectBytes(obj.attrs);
        anyToken = anyToken || obj.token;
    }
    handles->clear();
    if (anyToken) {
        if (st.bytesUsed + bytes > st.rec.capacity) return CKR_DEVICE_MEMORY;
        // The ids are taken in token.txt first: a writer killed before the
        // object files land leaves only unused ids behind. Objects that
        // belong together (a key pair) are named pending in that same write
        // and become the token's only when a second write drops the name: a
        // power cut between their files leaves the group out, and the next
        // writer or start removes what landed. A group a killed writer left
        // pending goes first (nobody else writes while we hold the lock).
        StTokenRecord rec = st.rec;
        if (!rec.pending.empty() && stRollBackPending(stM.root, (int)s->slot, &rec) != ST_OK) return CKR_DEVICE_ERROR;
        std::vector<uint64_t> group;
        for (StObject &obj : *objs)
            if (obj.token) {
                obj.id = rec.nextObject++;
                group.push_back(obj.id);
            }
        if (group.size() > 1) rec.pending = group;
        rec.revision++;
        if (stWriteTokenRecord(s->slot, rec) != ST_OK) return CKR_DEVICE_ERROR;
        st.rec = rec;
        st.objectsRevision = rec.revision;
        int rc = ST_OK;
        size_t saved = 0;
        for (; saved < objs->size() && rc == ST_OK; ++saved) {
            const StObject &obj = (*objs)[saved];
            if (!obj.token) continue;
            rc = stWriteTokenObject(s->slot, obj);
        }
        if (rc == ST_OK && !rec.pending.empty()) {
            rec.pending.clear();
            rec.revision++;
            if (stWriteTokenRecord(s->slot, rec) == ST_OK) {
                st.rec = rec;
                st.objectsRevision = rec.revision;
            } else {
                rc = ST_ERR_IO;
            }
        }
        if (rc != ST_OK)  // none of them, then
            for (size_t i = 0; i < saved; ++i)
                if ((*objs)[i].token) {
                    stDeleteObject(stM.root, (int)s->slot, rec.epoch, (*objs)[i].id);
                    st.sealed.erase((*objs)[i].id);
                }
        stCommit();
        if (rc != ST_OK) return CKR_DEVICE_ERROR;
        st.bytesUsed += bytes;
    }
    for (const StObject &obj : *objs) {
        CK_OBJECT_HANDLE h = obj.token ? stTokenObjectHandle(st.rec, obj.id) : stM.nextObject++;
        stM.objects[h] = obj;
        handles->push_back(h);
    }
    return CKR_OK;
}

CK_RV CK_CALL_SPEC stFn_C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
    StCall call;
    StSession *s = nullptr;
    CK_RV rv = stEnterSession(&call, STF_C_DestroyObject, true, hSession, &s);
    if (rv != CKR_OK) return rv;
    StObject *obj = stVisibleObject(hObject, *s);
    if (!obj) return CKR_OBJECT_HANDLE_INVALID;
    if (!obj->token) {
        stM.objects.erase(hObject);
        return CKR_OK;
    }
    if (!s->rw) return CKR_SESSION_READ_ONLY;
    StSlotState &st = stM.slots[s->slot];
    // The file's removal, synced to disk, is the whole change: other processes
    // learn of it from the slot's count in the lock file, so token.txt is not
    // rewritten (one disk sync per object instead of three). The count moves
    // first: a writer killed in between costs the others a needless reload,
    // never a removal they miss (and would undo with their next write).
    stNoteObjectsChanged(s->slot);
    if (stDeleteObject(stM.root, (int)s->slot, st.rec.epoch, obj->id) != ST_OK) return CKR_DEVICE_ERROR;
    st.sealed.erase(obj->id);
    stM.objects.erase(hObject);
    stRecountBytes(s->slot);
    return CKR_OK;
}

CK_RV CK_CALL_SPEC stFn_C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                            CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    StCall call;
    StSession *s = nullptr;
    CK_RV rv = stEnterSession(&call, STF_C_GetAttributeValue, false, hSession, &s);
    if (rv != CKR_OK) return rv;
    if (!pTemplate && ulCount) return CKR_ARGUMENTS_BAD;
    StObject *obj = stVisibleObject(hObject, *s);
    if (!obj) return CKR_OBJECT_HANDLE_INVALID;
    // Every entry is answered. Of several problems the gravest is reported, as
    // a hardware token does: a value that did not fit outranks a sensitive one,
    // which outranks an attribute the object lacks.
    int gravity = 0;
    auto note = [&rv, &gravity](CK_RV problem, int g) {
        if (g > gravity) {
            gravity = g;
            rv = problem;
        }
    };
    // A key answers for the attributes of its class that its template left out.
    StBytes scratch;
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        CK_ATTRIBUTE &a = pTemplate[i];
        const StBytes *value = stAttrOrDefault(obj->attrs, a.type, &scratch);
        if (!value) {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            note(CKR_ATTRIBUTE_TYPE_INVALID, 1);
        } else if (stAttrSensitive(obj->attrs, a.type)) {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            note(CKR_ATTRIBUTE_SENSITIVE, 2);
        } else if (!a.pValue) {
            a.ulValueLen = (CK_ULONG)value->size();
        } else if (a.ulValueLen < value->size()) {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            note(CKR_BUFFER_TOO_SMALL, 3);
        } else {
            if (!value->empty()) memcpy(a.pValue, value->data(), value->size());
            a.ulValueLen = (CK_ULONG)value->size();
        }
    }
    return rv;
}

CK_RV CK_CALL_SPEC stFn_C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    StCall call;
    StSession *s = nullptr;
    CK_RV rv = stEnterSession(&call, STF_C_FindObjectsInit, false, hSession, &s);
    if (rv != CKR_OK) return rv;
    if (!pTemplate && ulCount) return CKR_ARGUMENTS_BAD;
    for (CK_ULONG i = 0; i < ulCount; ++i)
        if (!pTemplate[i].pValue && pTemplate[i].ulValueLen) return CKR_ARGUMENTS_BAD;
    if (s->findActive) return CKR_OPERATION_ACTIVE;
    s->found.clear();
    for (const auto &o : stM.objects) {
        if (!stObjectVisible(o.second, *s)) continue;
        bool match = true;
        StBytes scratch;
        for (CK_ULONG i = 0; i < ulCount && match; ++i) {
            // A value the caller may not read is never compared: a search
            // would otherwise confirm a guessed secret one try at a time.
            if (stAttrSensitive(o.second.attrs, pTemplate[i].type)) {
                match = false;
                break;
            }
            const StBytes *v = stAttrOrDefault(o.second.attrs, pTemplate[i].type, &scratch);
            match = v && v->size() == pTemplate[i].ulValueLen &&
                    (v->empty() || memcmp(v->data(), pTemplate[i].pValue, v->size()) == 0);
        }
        if (match) s->found.push_back(o.first);
    }
    s->findActive = true;
    s->findPos = 0;
    return CKR_OK;
}

CK_RV CK_CALL_SPEC stFn_C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                                      CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount) {
    StCall call;
    StSession *s = nullptr;
    CK_RV rv = stEnterSession(&call, STF_C_FindObjects, false, hSession, &s);
    if (rv != CKR_OK) return rv;
    if ((!phObject && ulMaxObjectCount) || !pulObjectCount) return CKR_ARGUMENTS_BAD;
    if (!s->findActive) return CKR_OPERATION_NOT_INITIALIZED;
    CK_ULONG n = 0;
    // Objects destroyed (or hidden by a logout) since the search began are skipped.
    while (n < ulMaxObjectCount && s->findPos < s->found.size()) {
        CK_OBJECT_HANDLE h = s->found[s->findPos++];
        if (stVisibleObject(h, *s)) phObject[n++] = h;
    }
    *pulObjectCount = n;
    return CKR_OK;
}

CK_RV CK_CALL_SPEC stFn_C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
    StCall call;
    StSession *s = nullptr;
    CK_RV rv = stEnterSession(&call, STF_C_FindObjectsFinal, false, hSession, &s);
    if (rv != CKR_OK) return rv;
    if (!s->findActive) return CKR_OPERATION_NOT_INITIALIZED;
    s->findActive = false;
    s->found.clear();
    return CKR_OK;
}
