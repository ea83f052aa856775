// The software token module: sessions, login, token and PIN initialisation,
// PIN change and the vendor's user PIN policy functions.
#include <cstring>
#include <vector>

#include "module/st_module.h"
#include "module/st_pin.h"

StSession *stFindSession(CK_SESSION_HANDLE h) {
    auto it = stM.sessions.find(h);
    return it == stM.sessions.end() ? nullptr : &it->second;
}

void stCloseSession(CK_SESSION_HANDLE h) {
    auto it = stM.sessions.find(h);
    if (it == stM.sessions.end()) return;
    CK_SLOT_ID slot = it->second.slot;
    for (StOperation &op : it->second.ops) stEndOperation(&op);
    stM.sessions.erase(it);
    for (auto o = stM.objects.begin(); o != stM.objects.end();)
        if (!o->second.token && o->second.owner == h) o = stM.objects.erase(o);
        else ++o;
    bool last = true;
    for (const auto &s : stM.sessions)
        if (s.second.slot == slot) last = false;
    if (last) stLogoutSlot(slot);
}

CK_STATE stSessionState(const StSession &s) {
    int login = stM.slots[s.slot].login;
    if (!s.rw) return login == (int)CKU_USER ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION;
    if (login == (int)CKU_USER) return CKS_RW_USER_FUNCTIONS;
    if (login == (int)CKU_SO) return CKS_RW_SO_FUNCTIONS;
    return CKS_RW_PUBLIC_SESSION;
}

// Writes a changed token record, announced first; memory follows only when
// the store took it.
static CK_RV saveToken(CK_SLOT_ID slot, const StTokenRecord &rec) {
    if (stWriteTokenRecord(slot, rec) != ST_OK) return CKR_DEVICE_ERROR;
    stM.slots[slot].rec = rec;
    return CKR_OK;
}

void (*stPinCountedHook)() = nullptr;

// Checks an offered PIN against a role's hash. The attempt is counted in the
// store before the PIN is even looked at, and the count is cleared again only
// after a match: a process killed at any point has spent its guess, and a
// store that cannot record the attempt lets no PIN in, not even the right one.
// A PIN is right only when its hash matches and the role's copy of the token
// key opens with it; *opened gets the key and the wrapping key, so that the
// caller derives nothing more from this PIN.
static CK_RV checkPin(CK_SLOT_ID slot, CK_USER_TYPE role, const uint8_t *pin, size_t len, StOpenedCopy *opened) {
    memset(opened, 0, sizeof *opened);
    StTokenRecord rec = stM.slots[slot].rec;
    uint32_t *failed = role == CKU_SO ? &rec.soFailed : &rec.userFailed;
    uint32_t limit = role == CKU_SO ? (uint32_t)ST_SO_MAX_FAILED : rec.policy.maxFailed;
    if (*failed >= limit) return CKR_PIN_LOCKED;
    size_t lo, hi;
    stPinLengthRange(rec, role, &lo, &hi);
    if (len < lo || len > hi) return CKR_PIN_LEN_RANGE;
    (*failed)++;
    CK_RV rv = saveToken(slot, rec);
    if (rv != CKR_OK) return rv;
    if (stPinCountedHook) stPinCountedHook();
    int rc = stOpenCopy(rec, role, pin, len, opened);
    if (rc == ST_ERR_IO) return CKR_DEVICE_ERROR;
    if (rc != ST_OK) return CKR_PIN_INCORRECT;
    *failed = 0;
    rv = saveToken(slot, rec);
    if (rv != CKR_OK) stWipe(opened, sizeof *opened);
    return rv;
}

CK_RV CK_CALL_SPEC stFn_C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                                      CK_SESSION_HANDLE_PTR phSession) {
    (void)pApplication;
    (void)Notify;
    StCall call;
    CK_RV rv = stEnter(&call, STF_C_OpenSession, false);
    if (rv == CKR_OK) rv = stCheckSlot(slotID, true);
    if (rv != CKR_OK) return rv;
    if (!phSession) return CKR_ARGUMENTS_BAD;
    if (!(flags & CKF_SERIAL_SESSION)) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    bool rw = (flags & CKF_RW_SESSION) != 0;
    if (!rw && stM.slots[slotID].login == (int)CKU_SO) return CKR_SESSION_READ_WRITE_SO_EXISTS;
    StSession s;
    s.slot = slotID;
    s.rw = rw;
    s.findActive = false;
    s.findPos = 0;
    CK_SESSION_HANDLE h = stM.nextSession++;
    stM.sessions[h] = s;
    *phSession = h;
    return CKR_OK;
}

CK_RV CK_CALL_SPEC stFn_C_CloseSession(CK_SESSION_HANDLE hSession) {
    StCall call;
    CK_RV rv = stEnter(&call, STF_C_CloseSession, false);
    if (rv != CKR_OK) return rv;
    if (!stFindSession(hSession)) return CKR_SESSION_HANDLE_INVALID;
    stCloseSession(hSession);
    return CKR_OK;
}

CK_RV CK_CALL_SPEC stFn_C_CloseAllSessions(CK_SLOT_ID slotID) {
    StCall call;
    CK_RV rv = stEnter(&call, STF_C_CloseAllSessions, false);
    if (rv == CKR_OK) rv = stCheckSlot(slotID, true);
    if (rv != CKR_OK) return rv;
    std::vector<CK_SESSION_HANDLE> doomed;
    for (const auto &s : stM.sessions)
        if (s.second.slot == slotID) doomed.push_back(s.first);
    for (CK_SESSION_HANDLE h : doomed) stCloseSession(h);
    stLogoutSlot(slotID);
    return CKR_OK;
}

CK_RV CK_CALL_SPEC stFn_C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
    StCall call;
    StSession *s = nullptr;
    CK_RV rv = stEnterSession(&call, STF_C_GetSessionInfo, false, hSession, &s);
    if (rv != CKR_OK) return rv;
    if (!pInfo) return CKR_ARGUMENTS_BAD;
    memset(pInfo, 0, sizeof *pInfo);
    pInfo->slotID = s->slot;
    pInfo->state = stSessionState(*s);
    pInfo->flags = CKF_SERIAL_SESSION | (s->rw ? CKF_RW_SESSION : 0);
    return CKR_OK;
}

CK_RV CK_CALL_SPEC stFn_C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                                CK_ULONG ulPinLen) {
    StCall call;
    StSession *s = nullptr;
    CK_RV rv = stEnterSession(&call, STF_C_Login, true, hSession, &s);
    if (rv != CKR_OK) return rv;
    if (userType == CKU_CONTEXT_SPECIFIC) return CKR_OPERATION_NOT_INITIALIZED;
    if (userType != CKU_SO && userType != CKU_USER) return CKR_USER_TYPE_INVALID;
    if (!pPin && ulPinLen) return CKR_ARGUMENTS_BAD;
    StSlotState &st = stM.slots[s->slot];
    if (st.login == (int)userType) return CKR_USER_ALREADY_LOGGED_IN;
    if (st.login != ST_NOBODY) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    if (userType == CKU_SO)
        for (const auto &o : stM.sessions)
            if (o.second.slot == s->slot && !o.second.rw) return CKR_SESSION_READ_ONLY_EXISTS;
    if (userType == CKU_USER && !st.rec.userPin.set) return CKR_USER_PIN_NOT_INITIALIZED;
    // A blank token has no SO PIN yet: nothing can match.
    if (userType == CKU_SO && !st.rec.soPin.set) return CKR_PIN_INCORRECT;
    StOpenedCopy opened;
    memset(&opened, 0, sizeof opened);
    rv = checkPin(s->slot, userType, pPin, ulPinLen, &opened);
    if (rv == CKR_OK) rv = stUnlockToken(s->slot, userType, pPin, ulPinLen, opened);
    if (rv != CKR_OK) {
        stWipe(&opened, sizeof opened);
        stLogoutSlot(s->slot);
        return rv;
    }
    st.login = (int)userType;
    // The login lasts only as long as the PIN it was made with.
    st.loginPinGen = userType == CKU_SO ? st.rec.soPinGen : st.rec.userPinGen;
    // Sealed first: a conversion finished here is stamped on the copy below.
    if (userType == CKU_USER) stSealPlainObjects(s->slot);
    stRaisePinCost(s->slot, userType, pPin, ulPinLen, opened);
    stWipe(&opened, sizeof opened);
    if (userType == CKU_USER) stOpenSealed(s->slot);
    return CKR_OK;
}

CK_RV CK_CALL_SPEC stFn_C_Logout(CK_SESSION_HANDLE hSession) {
    StCall call;
    StSession *s = nullptr;
    CK_RV rv = stEnterSession(&call, STF_C_Logout, false, hSession, &s);
    if (rv != CKR_OK) return rv;
    StSlotState &st = stM.slots[s->slot];
    if (st.login == ST_NOBODY) return CKR_USER_NOT_LOGGED_IN;
    stLogoutSlot(s->slot);
    return CKR_OK;
}

CK_RV CK_CALL_SPEC stFn_C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                                    CK_UTF8CHAR_PTR pLabel) {
    StCall call;
    CK_RV rv = stEnter(&call, STF_C_InitToken, true);
    if (rv == CKR_OK) rv = stCheckSlot(slotID, true);
    if (rv != CKR_OK) return rv;
    if ((!pPin && ulPinLen) || !pLabel) return CKR_ARGUMENTS_BAD;
    for (const auto &s : stM.sessions)
        if (s.second.slot == slotID) return CKR_SESSION_EXISTS;
    if (ulPinLen < 4 || ulPinLen > 32) return CKR_PIN_LEN_RANGE;
    StSlotState &st = stM.slots[slotID];
    StTokenRecord rec = st.rec;
    // One derivation of the SO PIN: the check of the PIN the token has, or
    // the new hash of a blank token; its wrapping key takes the new SO copy.
    StOpenedCopy opened;
    if (rec.initialized && rec.soPin.set) {
        rv = checkPin(slotID, CKU_SO, pPin, ulPinLen, &opened);
        if (rv != CKR_OK) return rv;
        rec = st.rec;
        if (!opened.kek.set && stKekDerive(pPin, ulPinLen, nullptr, rec.pinCost, &opened.kek) != ST_OK)
            rv = CKR_DEVICE_ERROR;
    } else {
        memset(&opened, 0, sizeof opened);
        if (stPinDerive(pPin, ulPinLen, nullptr, rec.pinCost, &opened.kek, &rec.soPin) != ST_OK)
            rv = CKR_DEVICE_ERROR;
        rec.soPinGen++;
    }
    if (rv != CKR_OK) {
        stWipe(&opened, sizeof opened);
        return rv;
    }
    // A new epoch orphans every object of the old one in a single rename of
    // token.txt; the orphans are swept up below and by later writers.
    rec.epoch++;
    rec.revision++;
    rec.nextObject = 1;
    rec.pending.clear();  // went with the old epoch
    rec.initialized = true;
    rec.converted = true;
    memset(&rec.userPin, 0, sizeof rec.userPin);
    rec.userFailed = 0;
    rec.soFailed = 0;
    memcpy(rec.label, pLabel, 32);
    // A new token key: whatever the old one sealed goes with the old epoch.
    uint8_t key[ST_KEY_LEN];
    rv = stNewTokenKey(stIsFactorySoPin(pPin, ulPinLen) ? nullptr : &opened.kek, &rec, key);
    stWipe(key, sizeof key);
    stWipe(&opened, sizeof opened);
    if (rv == CKR_OK) rv = saveToken(slotID, rec);
    stWipe(&rec.soPin, sizeof rec.soPin);
    if (rv != CKR_OK) return rv;
    if (stCleanupStore(stM.root, stM.slotCount)) stCommit();
    stLogoutSlot(slotID);
    st.sealed.clear();
    st.sealFailed.clear();
    st.damagedObjects.clear();
    for (auto it = stM.objects.begin(); it != stM.objects.end();)
        if (it->second.slot == slotID && it->second.token) it = stM.objects.erase(it);
        else ++it;
    st.objectsLoaded = true;
    st.objectsRevision = rec.revision;
    st.bytesUsed = 0;
    return CKR_OK;
}

CK_RV CK_CALL_SPEC stFn_C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
    StCall call;
    StSession *s = nullptr;
    CK_RV rv = stEnterSession(&call, STF_C_InitPIN, true, hSession, &s);
    if (rv != CKR_OK) return rv;
    if (!pPin && ulPinLen) return CKR_ARGUMENTS_BAD;
    if (!s->rw) return CKR_SESSION_READ_ONLY;
    StSlotState &st = stM.slots[s->slot];
    if (st.login != (int)CKU_SO) return CKR_USER_NOT_LOGGED_IN;
    StTokenRecord rec = st.rec;
    rv = stCheckNewUserPin(rec, pPin, ulPinLen);
    if (rv != CKR_OK) return rv;
    StWrapKek kek;
    if (stPinDerive(pPin, ulPinLen, nullptr, rec.pinCost, &kek, &rec.userPin) != ST_OK) return CKR_DEVICE_ERROR;
    rec.userFailed = 0;
    rec.userPinGen++;
    rv = stRewrapForInitPin(s->slot, kek, &rec);
    stWipe(&kek, sizeof kek);
    if (rv == CKR_OK) rv = saveToken(s->slot, rec);
    // The token now has its SO copy: the SO's wrapping key is done with.
    if (rv == CKR_OK && rec.soKey.set) stWipe(&st.soKek, sizeof st.soKek);
    if (rv == CKR_OK) stSealPlainObjects(s->slot);
    return rv;
}

CK_RV CK_CALL_SPEC stFn_C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                                 CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
    StCall call;
    StSession *s = nullptr;
    CK_RV rv = stEnterSession(&call, STF_C_SetPIN, true, hSession, &s);
    if (rv != CKR_OK) return rv;
    if ((!pOldPin && ulOldLen) || (!pNewPin && ulNewLen)) return CKR_ARGUMENTS_BAD;
    if (!s->rw) return CKR_SESSION_READ_ONLY;
    StSlotState &st = stM.slots[s->slot];
    CK_USER_TYPE role = st.login == (int)CKU_SO ? CKU_SO : CKU_USER;
    if (role == CKU_USER && !st.rec.userPin.set) return CKR_USER_PIN_NOT_INITIALIZED;
    if (role == CKU_USER) rv = stCheckNewUserPin(st.rec, pNewPin, ulNewLen);
    else if (ulNewLen < 4 || ulNewLen > 32) rv = CKR_PIN_LEN_RANGE;
    if (rv != CKR_OK) return rv;
    // Two derivations in all: the old PIN's proof opens the copy, and the
    // new PIN's one gives both its hash and the key its copy is wrapped under.
    StOpenedCopy opened;
    rv = checkPin(s->slot, role, pOldPin, ulOldLen, &opened);
    if (rv != CKR_OK) return rv;
    StTokenRecord rec = st.rec;
    StPinHash *target = role == CKU_SO ? &rec.soPin : &rec.userPin;
    StWrapKek kek;
    if (stPinDerive(pNewPin, ulNewLen, nullptr, rec.pinCost, &kek, target) != ST_OK) {
        stWipe(&opened, sizeof opened);
        return CKR_DEVICE_ERROR;
    }
    uint64_t *pinGen = role == CKU_SO ? &rec.soPinGen : &rec.userPinGen;
    ++*pinGen;
    bool hadKey = st.haveKey;
    rv = stRewrapForNewPin(s->slot, role, opened, kek, pNewPin, ulNewLen, &rec);
    stWipe(&opened, sizeof opened);
    stWipe(&kek, sizeof kek);
    if (rv == CKR_OK) rv = saveToken(s->slot, rec);
    // This process's own login goes on under the new PIN.
    if (rv == CKR_OK && st.login == (int)role) st.loginPinGen = *pinGen;
    if (rv == CKR_OK) stSealPlainObjects(s->slot);
    // A key made here for a token that had none stays only for a logged-in user.
    if (!hadKey && st.login != (int)CKU_USER) {
        st.haveKey = false;
        stWipe(st.tokenKey, sizeof st.tokenKey);
    }
    return rv;
}

CK_RV CK_CALL_SPEC stFn_C_SetPinPolicy(CK_SLOT_ID slotID, CK_SESSION_HANDLE hSession, CK_ULONG complexity,
                                       CK_ULONG maxFailedLogins, CK_ULONG minPinLen, CK_ULONG maxPinLen) {
    StCall call;
    CK_RV rv = stEnter(&call, STF_C_SetPinPolicy, true);
    if (rv == CKR_OK) rv = stCheckSlot(slotID, true);
    if (rv != CKR_OK) return rv;
    StSession *s = stFindSession(hSession);
    if (!s || s->slot != slotID) return CKR_SESSION_HANDLE_INVALID;
    StSlotState &st = stM.slots[slotID];
    if (!stModelHasPolicy(st.rec.model)) return CKR_FUNCTION_NOT_SUPPORTED;
    if (st.login != (int)CKU_SO) return CKR_USER_NOT_LOGGED_IN;
    if (!stPolicyValid(complexity, maxFailedLogins, minPinLen, maxPinLen)) return CKR_ARGUMENTS_BAD;
    StTokenRecord rec = st.rec;
    rec.policy.complexity = (uint32_t)complexity;
    rec.policy.maxFailed = (uint32_t)maxFailedLogins;
    rec.policy.minLen = (uint32_t)minPinLen;
    rec.policy.maxLen = (uint32_t)maxPinLen;
    return saveToken(slotID, rec);
}

CK_RV CK_CALL_SPEC stFn_C_GetPinPolicy(CK_SLOT_ID slotID, CK_USER_TYPE userType, CK_ULONG_PTR pComplexity,
                                       CK_ULONG_PTR pMaxFailedLogins, CK_ULONG_PTR pMinPinLen,
                                       CK_ULONG_PTR pMaxPinLen) {
    StCall call;
    CK_RV rv = stEnter(&call, STF_C_GetPinPolicy, false);
    if (rv != CKR_OK) return rv;
    if (!pComplexity || !pMaxFailedLogins || !pMinPinLen || !pMaxPinLen) return CKR_ARGUMENTS_BAD;
    rv = stCheckSlot(slotID, true);
    if (rv != CKR_OK) return rv;
    const StTokenRecord &rec = stM.slots[slotID].rec;
    if (!stModelHasPolicy(rec.model)) return CKR_FUNCTION_NOT_SUPPORTED;
    if (userType != CKU_USER) return CKR_USER_TYPE_INVALID;
    *pComplexity = rec.policy.complexity;
    *pMaxFailedLogins = rec.policy.maxFailed;
    *pMinPinLen = rec.policy.minLen;
    *pMaxPinLen = rec.policy.maxLen;
    return CKR_OK;
}
