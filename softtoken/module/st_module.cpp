// The software token module: life cycle, store refresh, faults, slots and
// slot events, and the function list.
#include "module/st_module.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "module/st_pin.h"

// Made once and never destroyed: a program may end (or unload the DLL at
// process exit) with a thread still parked in C_WaitForSlotEvent, without
// C_Finalize. A static destructor would free the mutex, the condition
// variable and the maps under that thread; left alone, they outlive it.
StModuleState &stM = *new StModuleState();

// Filled in the order CK_ALL_FUNCTIONS gives, so the index STF_x holds the text of its own
// function name; findFault matches fault records against these strings.
const char *const stFunctionNames[STF_COUNT] = {
#define ST_NAME_ENTRY(name, params, args) #name,
    CK_ALL_FUNCTIONS(ST_NAME_ENTRY)
#undef ST_NAME_ENTRY
};

// A linear, exact and case-sensitive comparison. A name that is not in the table returns -1.
int stFunctionIndex(const std::string &name) {
    for (int i = 0; i < STF_COUNT; ++i)
        if (name == stFunctionNames[i]) return i;
    return -1;
}

// Fills a fixed-width PKCS#11 text field, which has no terminating NUL: it blanks all len bytes,
// then copies as much of text as fits. For example, "Ab" into 5 bytes gives "Ab   ", and a
// 40-character text into 32 bytes keeps its first 32.
void stPadCopy(CK_UTF8CHAR *dst, size_t len, const char *text) {
    memset(dst, ' ', len);
    size_t n = strlen(text);
    memcpy(dst, text, n < len ? n : len);
}

// ---- store refresh -------------------------------------------------------

CK_OBJECT_HANDLE stTokenObjectHandle(const StTokenRecord &rec, uint64_t id) {
    // The key joins the token's uid, its epoch and the object id. The same object on the same
    // token keeps its handle across every refresh, and a token given a new uid or epoch gets fresh
    // handles. Handles come from the same nextObject counter as the other objects, and entries are
    // never removed here.
    std::string key = rec.uid + "/" + std::to_string(rec.epoch) + "/" + std::to_string(id);
    auto it = stM.tokenHandles.find(key);
    if (it != stM.tokenHandles.end()) return it->second;
    CK_OBJECT_HANDLE h = stM.nextObject++;
    stM.tokenHandles[key] = h;
    return h;
}

// Sealed objects count with the size stored beside them, opened or not.
void stRecountBytes(CK_SLOT_ID slot) {
    // Token objects of this slot are counted by their attribute size unless the sealed map also
    // holds their id. Each sealed record adds its stored sealedBytes, so an opened sealed object
    // is counted once, by its stored size.
    const StSlotState &st = stM.slots[slot];
    uint64_t used = 0;
    for (const auto &o : stM.objects)
        if (o.second.slot == slot && o.second.token && !st.sealed.count(o.second.id))
            used += stObjectBytes(o.second.attrs);
    for (const auto &e : st.sealed) used += e.second.sealedBytes;
    stM.slots[slot].bytesUsed = used;
}

// Only this slot's token objects leave; session objects stay. Values of objects that stMustSeal
// marks are wiped before erase. Clearing objectsLoaded makes the next refreshSlot reload from the
// store.
static void dropTokenObjects(CK_SLOT_ID slot) {
    for (auto it = stM.objects.begin(); it != stM.objects.end();) {
        if (it->second.slot == slot && it->second.token) {
            if (stMustSeal(it->second.attrs))
                for (auto &a : it->second.attrs)
                    if (!a.second.empty()) stWipe(a.second.data(), a.second.size());
            it = stM.objects.erase(it);
        } else {
            ++it;
        }
    }
    stM.slots[slot].sealed.clear();
    stM.slots[slot].sealFailed.clear();
    stM.slots[slot].objectsLoaded = false;
    stM.slots[slot].bytesUsed = 0;
}

// The token went away: its sessions end and its login state is gone.
static void closeSlotSessions(CK_SLOT_ID slot) {
    // The handles are gathered first, so the sessions map is not iterated while stCloseSession
    // works on it.
    std::vector<CK_SESSION_HANDLE> doomed;
    for (const auto &s : stM.sessions)
        if (s.second.slot == slot) doomed.push_back(s.first);
    for (CK_SESSION_HANDLE h : doomed) stCloseSession(h);
    stLogoutSlot(slot);
}

// A slot event not yet queued, with the time it happened. A damaged store uses 0, so after the
// sort its events come before any stamped ones.
struct PendingEvent {
    uint64_t at;
    int slot;
};

// Reads the slot's token record and decides whether its objects must be read again. It turns
// presence-counter movement into slot events, ends sessions of a removed token, voids a stale
// login, and then rebuilds the slot's token objects from the store.
static void refreshSlot(int slot, bool initial, std::vector<PendingEvent> *pending) {
    StSlotState &st = stM.slots[slot];
    StTokenRecord rec;
    std::string why;
    int rc = stLoadToken(stM.root, slot, &rec, &why);
    bool damaged = rc != ST_OK;
    std::vector<StObjectRecord> loaded;
    std::vector<std::string> damagedObjects;
    // Same token means the same uid and epoch as the record already held, read without damage
    // while the slot was present.
    bool sameToken = !damaged && st.present && rec.uid == st.rec.uid && rec.epoch == st.rec.epoch;
    uint64_t objectChanges = 0;
    stStoreObjectChanges(&stM.lock, slot, &objectChanges);
    // Objects are reloaded for a different token, a never-loaded slot, a new revision, or another
    // process's object-change count. For example, a stored count of 7 against 6 held here reloads,
    // even at the same revision.
    bool needObjects = !damaged && rec.present &&
                       (!sameToken || !st.objectsLoaded || rec.revision != st.objectsRevision ||
                        objectChanges != st.objectChanges);
    if (needObjects && stLoadObjects(stM.root, slot, rec.epoch, &loaded, &damagedObjects, &why) != ST_OK)
        damaged = true;
    bool present = !damaged && rec.present;

    // Each presence change is one event. If the held counter is 3 and the record says 5, that
    // gives 2 events. A counter that went backwards yields 0, and then a changed presence still
    // counts as 1.
    uint64_t changes = 0;
    if (!damaged) {
        if (rec.presenceCounter >= st.presenceCounter) changes = rec.presenceCounter - st.presenceCounter;
        if (changes == 0 && present != st.present) changes = 1;  // store re-created under us
        st.presenceCounter = rec.presenceCounter;
    } else if (st.present) {
        changes = 1;
    }
    // A token seen before is treated as removed when it changed presence since, or is now absent
    // or damaged. Its sessions close even if it is present again.
    bool removed = st.present && (changes > 0 || !present);
    // The first refresh in C_Initialize queues nothing. At most 16 events are queued per slot per
    // refresh, however far the counter moved.
    if (!initial)
        for (uint64_t i = 0; i < changes && i < 16; ++i) pending->push_back({damaged ? 0 : rec.changedAt, slot});
    if (removed) closeSlotSessions(slot);

    st.damaged = damaged;
    st.why = damaged ? why : std::string();
    // An absent or damaged token has no objects here. The record is kept only when it was read
    // without damage.
    if (!present) {
        dropTokenObjects(slot);
        st.damagedObjects.clear();
        st.present = false;
        if (!damaged) st.rec = rec;
        return;
    }
    // Another process initialised the token, or gave it a new key: the login
    // state of ours is void, and the key we hold would seal what no PIN opens.
    // Likewise when the PIN the login was made with has been changed since.
    bool pinChanged = (st.login == (int)CKU_SO && rec.soPinGen != st.loginPinGen) ||
                      (st.login == (int)CKU_USER && rec.userPinGen != st.loginPinGen);
    // For a token that stays present, logout follows a changed identity, a changed key generation
    // while a key is held, or a changed generation of the PIN that was used to log in.
    if (!removed && st.present &&
        (rec.uid != st.rec.uid || rec.epoch != st.rec.epoch || (st.haveKey && rec.keyGen != st.keyGen) || pinChanged))
        stLogoutSlot(slot);
    st.present = true;
    st.rec = rec;
    // Without new objects, the objects and byte counts already held stay as they are.
    if (!needObjects) return;
    dropTokenObjects(slot);
    // Rebuilds the slot's objects from the loaded records under the handles stTokenObjectHandle
    // keeps stable.
    for (const StObjectRecord &o : loaded) {
        // Half of a group write that has not ended is not on the token.
        if (std::find(rec.pending.begin(), rec.pending.end(), o.id) != rec.pending.end()) continue;
        // Sealed records are set aside unopened; stOpenSealed below works from this map.
        if (o.sealed) {
            st.sealed[o.id] = o;
            continue;
        }
        // On a converted token, a private object found in plain form is listed as damaged and not
        // loaded.
        if (rec.converted && stMustSeal(o.attrs)) {
            damagedObjects.push_back("slot" + std::to_string(slot) + "/" + stObjectFileName(rec.epoch, o.id) + ": " +
                                     stPlainPrivateReason);
            continue;
        }
        StObject obj;
        obj.slot = (CK_SLOT_ID)slot;
        obj.token = true;
        obj.id = o.id;
        obj.owner = 0;
        obj.attrs = o.attrs;
        stM.objects[stTokenObjectHandle(rec, o.id)] = obj;
    }
    // The revision and change count are recorded only after a full load, so a failed load is
    // retried next time.
    st.damagedObjects = damagedObjects;
    st.objectsLoaded = true;
    st.objectsRevision = rec.revision;
    st.objectChanges = objectChanges;
    // Sealed objects are opened before the recount, which needs the sealed map filled.
    stOpenSealed(slot);
    stRecountBytes(slot);
}

// Skips all work when the store's generation matches the one last seen, unless forced. If the
// generation cannot be read, nothing is refreshed.
void stRefresh(bool force, bool initial) {
    uint64_t gen = 0;
    if (stStoreGeneration(&stM.lock, &gen) != ST_OK) return;
    if (!force && gen == stM.gen) return;
    stM.gen = gen;
    std::string why;
    // Faults are reloaded on each refresh; an unreadable fault file means no faults.
    if (stLoadFaults(stM.root, &stM.faults, &why) != ST_OK) stM.faults.clear();
    std::vector<PendingEvent> pending;
    for (int slot = 0; slot < stM.slotCount; ++slot) refreshSlot(slot, initial, &pending);
    // Stable, so events stamped with the same time keep slot order.
    std::stable_sort(pending.begin(), pending.end(),
                     [](const PendingEvent &a, const PendingEvent &b) { return a.at < b.at; });
    for (const PendingEvent &e : pending) stM.events.push_back((CK_SLOT_ID)e.slot);
    // Another thread's call may be the one that notices: wake the waiter now.
    if (!pending.empty()) stM.cv.notify_all();
}

// Bumps the store's generation and keeps the new value, so this process does not refresh again for
// its own write, while others see a new generation. On failure stM.gen is left as it was.
void stCommit() {
    uint64_t gen = 0;
    if (stStoreBumpGeneration(&stM.lock, &gen) == ST_OK) stM.gen = gen;
}

// The generation is bumped before the record is saved.
int stWriteTokenRecord(CK_SLOT_ID slot, const StTokenRecord &rec) {
    stCommit();
    return stSaveToken(stM.root, (int)slot, rec);
}

// When set, it is called after each object-change notice.
void (*stObjectNoticeHook)() = nullptr;

// Raises the slot's shared object-change count and takes it as already seen, so this process does
// not reload for its own change, while every other process does.
void stNoteObjectsChanged(CK_SLOT_ID slot) {
    uint64_t changes = 0;
    if (stStoreBumpObjectChanges(&stM.lock, (int)slot, &changes) == ST_OK) stM.slots[slot].objectChanges = changes;
    stCommit();
    if (stObjectNoticeHook) stObjectNoticeHook();
}

// ---- entry -----------------------------------------------------------------

static StFault *findFault(int fn) {
    // The first fault whose function name matches; further entries for the same name are not
    // returned.
    for (StFault &f : stM.faults)
        if (f.function == stFunctionNames[fn]) return &f;
    return nullptr;
}

// The guard is taken first and stays locked on every return, including errors, for the rest of the
// call. The store lock is taken shared or exclusive as writes says, and the state is refreshed
// before the fault check.
CK_RV stEnter(StCall *call, int fn, bool writes) {
    call->guard.lock();
    if (!stM.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (stStoreLock(&stM.lock, writes) != ST_OK) return CKR_DEVICE_ERROR;
    stRefresh(false, false);
    if (writes) stFlushDamageNotes();
    StFault *f = findFault(fn);
    if (!f) return CKR_OK;
    // A negative count marks a fault that never runs out: it is answered without touching the
    // store.
    if (f->count < 0) return f->rv;
    // A counted fault is used up in the store, so every process sees the count drop.
    if (!writes) {
        stStoreUnlock(&stM.lock);
        if (stStoreLock(&stM.lock, true) != ST_OK) return CKR_DEVICE_ERROR;
        stRefresh(false, false);
        f = findFault(fn);
        if (!f) return CKR_OK;
        if (f->count < 0) return f->rv;
    }
    // Each matching entry loses one, and one reaching zero is removed. The new list is adopted and
    // announced only when saved; otherwise the fault still answers, with its count unchanged.
    CK_RV rv = f->rv;
    std::vector<StFault> left = stM.faults;
    for (size_t i = 0; i < left.size(); ++i)
        if (left[i].function == f->function && --left[i].count == 0) left.erase(left.begin() + (long)i);
    if (stSaveFaults(stM.root, left) == ST_OK) {
        stM.faults = left;
        stCommit();
    }
    return rv;
}

// Session lookup comes only after the entry checks, so an uninitialised module or a fault wins
// over a bad handle.
CK_RV stEnterSession(StCall *call, int fn, bool writes, CK_SESSION_HANDLE hSession, StSession **session) {
    CK_RV rv = stEnter(call, fn, writes);
    if (rv != CKR_OK) return rv;
    *session = stFindSession(hSession);
    return *session ? CKR_OK : CKR_SESSION_HANDLE_INVALID;
}

// Still runs entry and fault checks, so an injected fault or a missing C_Initialize shows before
// not-supported.
static CK_RV unsupported(int fn) {
    StCall call;
    CK_RV rv = stEnter(&call, fn, false);
    return rv != CKR_OK ? rv : CKR_FUNCTION_NOT_SUPPORTED;
}

// Slot ids run from 0 to slotCount - 1. needToken adds the presence check.
CK_RV stCheckSlot(CK_SLOT_ID slot, bool needToken) {
    if (slot >= (CK_SLOT_ID)stM.slotCount) return CKR_SLOT_ID_INVALID;
    if (needToken && !stM.slots[slot].present) return CKR_TOKEN_NOT_PRESENT;
    return CKR_OK;
}

// ---- life cycle ------------------------------------------------------------

CK_RV CK_CALL_SPEC stFn_C_Initialize(CK_VOID_PTR pInitArgs) {
    // Holds the module mutex directly for the whole setup.
    std::unique_lock<std::mutex> guard(stM.mu);
    if (stM.initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    stForkHandlersOnce();
    // The four mutex callbacks must be given all together or not at all.
    if (pInitArgs) {
        CK_C_INITIALIZE_ARGS *a = (CK_C_INITIALIZE_ARGS *)pInitArgs;
        if (a->pReserved) return CKR_ARGUMENTS_BAD;
        bool any = a->CreateMutex || a->DestroyMutex || a->LockMutex || a->UnlockMutex;
        bool all = a->CreateMutex && a->DestroyMutex && a->LockMutex && a->UnlockMutex;
        if (any && !all) return CKR_ARGUMENTS_BAD;
        // The caller's callbacks and no CKF_OS_LOCKING_OK: the caller insists
        // on its own locks, which the module's threads and condition
        // variables cannot be built on.
        if (all && !(a->flags & CKF_OS_LOCKING_OK)) return CKR_CANT_LOCK;
    }
    // Handle counters start at 1, so the zero handle, CK_INVALID_HANDLE, is never handed out.
    if (stM.nextSession == 0) stM.nextSession = 1;
    if (stM.nextObject == 0) stM.nextObject = 1;
    // An environment variable overrides the default store root.
    std::string root = stGetEnv("QUENVAR_SOFTTOKEN_DIR");
    stM.root = root.empty() ? stDefaultStoreRoot() : root;
    int slots = 0;
    std::string why;
    // No store, no module: and no lock file left in a folder that is not a
    // store, or in one that others can write.
    if (stCheckRootFolder(stM.root, &why) != ST_OK) return CKR_DEVICE_ERROR;
    // A missing root fails before the lock file is opened. The root is read again under the
    // exclusive lock, and that reading is the one used.
    if (stLoadRoot(stM.root, &slots, &why) == ST_ERR_MISSING) return CKR_DEVICE_ERROR;
    if (stStoreLockOpen(stM.root, &stM.lock) != ST_OK) return CKR_DEVICE_ERROR;
    if (stStoreLock(&stM.lock, true) != ST_OK || stLoadRoot(stM.root, &slots, &why) != ST_OK) {
        stStoreLockClose(&stM.lock);
        return CKR_DEVICE_ERROR;
    }
    // A group write rolled back here is announced, so that processes still
    // running read the slot again.
    if (stCleanupStore(stM.root, slots)) stCommit();
    stM.slotCount = slots;
    // All ST_MAX_SLOTS slots are reset, not only slotCount, with keys wiped, so nothing remains
    // from an earlier initialisation.
    for (int i = 0; i < ST_MAX_SLOTS; ++i) {
        StSlotState &st = stM.slots[i];
        st.present = false;
        st.damaged = false;
        st.why.clear();
        st.presenceCounter = 0;
        st.objectsRevision = 0;
        st.objectChanges = 0;
        st.objectsLoaded = false;
        st.bytesUsed = 0;
        st.login = ST_NOBODY;
        st.haveKey = false;
        stWipe(st.tokenKey, sizeof st.tokenKey);
        stWipe(&st.soKek, sizeof st.soKek);
        st.sealed.clear();
        st.sealFailed.clear();
        st.pendingNotes.clear();
    }
    stM.events.clear();
    stM.faults.clear();
    // Forced and initial: everything is loaded and no slot events are queued for what is found at
    // start.
    stRefresh(true, true);
    stStoreUnlock(&stM.lock);
    stM.initialized = true;
    return CKR_OK;
}

// Raising lifetime makes any C_WaitForSlotEvent still looping from before return not-initialised,
// even after a later C_Initialize.
void stClearModuleState() {
    stM.initialized = false;
    stM.lifetime++;
    for (auto &s : stM.sessions)
        for (StOperation &op : s.second.ops) stEndOperation(&op);
    stM.sessions.clear();
    stM.events.clear();
    // Wipes every key and opened private object this process holds.
    for (int i = 0; i < ST_MAX_SLOTS; ++i) stLogoutSlot((CK_SLOT_ID)i);
    stM.objects.clear();
}

// Finalize waits at most 2 s for waiters; after that it returns even if some are still blocked.
CK_RV CK_CALL_SPEC stFn_C_Finalize(CK_VOID_PTR pReserved) {
    std::unique_lock<std::mutex> guard(stM.mu);
    if (!stM.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (pReserved) return CKR_ARGUMENTS_BAD;
    stClearModuleState();
    stStoreLockClose(&stM.lock);
    // Wake blocked C_WaitForSlotEvent calls and let them leave before the
    // caller may unload the module.
    stM.cv.notify_all();
    stM.cv.wait_for(guard, std::chrono::seconds(2), [] { return stM.waiters == 0; });
    return CKR_OK;
}

// Fixed data: interface version 2.20 and library version 1.0.
CK_RV CK_CALL_SPEC stFn_C_GetInfo(CK_INFO_PTR pInfo) {
    StCall call;
    CK_RV rv = stEnter(&call, STF_C_GetInfo, false);
    if (rv != CKR_OK) return rv;
    if (!pInfo) return CKR_ARGUMENTS_BAD;
    memset(pInfo, 0, sizeof *pInfo);
    pInfo->cryptokiVersion.major = 2;
    pInfo->cryptokiVersion.minor = 20;
    stPadCopy(pInfo->manufacturerID, sizeof pInfo->manufacturerID, "Quenvar");
    stPadCopy(pInfo->libraryDescription, sizeof pInfo->libraryDescription, "Quenvar Software Token");
    pInfo->libraryVersion.major = 1;
    pInfo->libraryVersion.minor = 0;
    return CKR_OK;
}

// No stEnter here, so the list can be fetched before C_Initialize, and no fault or lock applies.
CK_RV CK_CALL_SPEC stFn_C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
    if (!ppFunctionList) return CKR_ARGUMENTS_BAD;
    *ppFunctionList = stFunctionList();
    return CKR_OK;
}

// ---- slots -----------------------------------------------------------------

CK_RV CK_CALL_SPEC stFn_C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
    // The usual two-call form: a null list returns only the count; a short buffer returns the
    // needed count with CKR_BUFFER_TOO_SMALL.
    StCall call;
    CK_RV rv = stEnter(&call, STF_C_GetSlotList, false);
    if (rv != CKR_OK) return rv;
    if (!pulCount) return CKR_ARGUMENTS_BAD;
    std::vector<CK_SLOT_ID> ids;
    for (int i = 0; i < stM.slotCount; ++i)
        if (!tokenPresent || stM.slots[i].present) ids.push_back((CK_SLOT_ID)i);
    if (!pSlotList) {
        *pulCount = (CK_ULONG)ids.size();
        return CKR_OK;
    }
    if (*pulCount < ids.size()) {
        *pulCount = (CK_ULONG)ids.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    for (size_t i = 0; i < ids.size(); ++i) pSlotList[i] = ids[i];
    *pulCount = (CK_ULONG)ids.size();
    return CKR_OK;
}

// A valid slot with no token is still described; only its CKF_TOKEN_PRESENT flag is clear.
CK_RV CK_CALL_SPEC stFn_C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
    StCall call;
    CK_RV rv = stEnter(&call, STF_C_GetSlotInfo, false);
    if (rv == CKR_OK) rv = stCheckSlot(slotID, false);
    if (rv != CKR_OK) return rv;
    if (!pInfo) return CKR_ARGUMENTS_BAD;
    memset(pInfo, 0, sizeof *pInfo);
    char desc[64];
    snprintf(desc, sizeof desc, "Quenvar Software Token Reader %lu", (unsigned long)slotID);
    stPadCopy(pInfo->slotDescription, sizeof pInfo->slotDescription, desc);
    stPadCopy(pInfo->manufacturerID, sizeof pInfo->manufacturerID, "Quenvar");
    pInfo->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (stM.slots[slotID].present ? CKF_TOKEN_PRESENT : 0);
    pInfo->hardwareVersion.major = 1;
    pInfo->firmwareVersion.major = 1;
    return CKR_OK;
}

// A locked PIN has had failed tries since its last success, so it keeps the
// count-low flag beside the locked one.
static CK_FLAGS pinFlags(uint32_t failed, uint32_t limit, CK_FLAGS low, CK_FLAGS final, CK_FLAGS locked) {
    // For example, with limit 3: failed 2 gives count-low and final-try, failed 3 gives count-low
    // and locked, and failed 0 gives nothing. With limit 1 and failed 0, final-try alone is set.
    if (failed >= limit) return low | locked;
    CK_FLAGS f = failed > 0 ? low : 0;
    if (limit - failed == 1) f |= final;
    return f;
}

// Text fields are copied at their fixed widths from the record, which already holds them padded.
CK_RV CK_CALL_SPEC stFn_C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
    StCall call;
    CK_RV rv = stEnter(&call, STF_C_GetTokenInfo, false);
    if (rv == CKR_OK) rv = stCheckSlot(slotID, true);
    if (rv != CKR_OK) return rv;
    if (!pInfo) return CKR_ARGUMENTS_BAD;
    const StSlotState &st = stM.slots[slotID];
    const StTokenRecord &r = st.rec;
    memset(pInfo, 0, sizeof *pInfo);
    memcpy(pInfo->label, r.label, 32);
    memcpy(pInfo->manufacturerID, r.manufacturer, 32);
    memcpy(pInfo->model, r.model, 16);
    memcpy(pInfo->serialNumber, r.serial, 16);
    // C_GenerateRandom draws from the system's generator.
    CK_FLAGS flags = CKF_LOGIN_REQUIRED | CKF_RNG;
    if (r.initialized) flags |= CKF_TOKEN_INITIALIZED;
    if (r.userPin.set) {
        flags |= CKF_USER_PIN_INITIALIZED;
        flags |= pinFlags(r.userFailed, r.policy.maxFailed, CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_FINAL_TRY,
                          CKF_USER_PIN_LOCKED);
    }
    if (r.soPin.set)
        flags |= pinFlags(r.soFailed, ST_SO_MAX_FAILED, CKF_SO_PIN_COUNT_LOW, CKF_SO_PIN_FINAL_TRY, CKF_SO_PIN_LOCKED);
    pInfo->flags = flags;
    pInfo->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
    pInfo->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
    // Counted over this process's sessions only.
    for (const auto &s : stM.sessions) {
        if (s.second.slot != slotID) continue;
        pInfo->ulSessionCount++;
        if (s.second.rw) pInfo->ulRwSessionCount++;
    }
    size_t lo, hi;
    stPinLengthRange(r, CKU_USER, &lo, &hi);
    pInfo->ulMinPinLen = (CK_ULONG)lo;
    pInfo->ulMaxPinLen = (CK_ULONG)hi;
    pInfo->ulTotalPublicMemory = (CK_ULONG)r.capacity;
    // Free memory is clamped at zero when the bytes used exceed capacity.
    pInfo->ulFreePublicMemory = (CK_ULONG)(r.capacity > st.bytesUsed ? r.capacity - st.bytesUsed : 0);
    pInfo->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    pInfo->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    pInfo->hardwareVersion.major = r.hwVersion[0];
    pInfo->hardwareVersion.minor = r.hwVersion[1];
    pInfo->firmwareVersion.major = r.fwVersion[0];
    pInfo->firmwareVersion.minor = r.fwVersion[1];
    // All blanks: no clock value is reported.
    memset(pInfo->utcTime, ' ', sizeof pInfo->utcTime);
    return CKR_OK;
}

// Blocks without holding any lock: the mutex is released while waiting on the
// condition variable, the store lock between polls. The store is polled every
// 50 ms for presence changes made by other processes.
CK_RV CK_CALL_SPEC stFn_C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved) {
    // Entered as a reader. In each pass it refreshes if the store lock was let go, takes a queued
    // event, or sleeps.
    StCall call;
    CK_RV rv = stEnter(&call, STF_C_WaitForSlotEvent, false);
    if (rv != CKR_OK) return rv;
    if (!pSlot || pReserved) return CKR_ARGUMENTS_BAD;
    // A Finalize during the wait changes lifetime, and the wait then ends with not-initialised.
    uint64_t life = stM.lifetime;
    stM.waiters++;
    for (;;) {
        if (!stM.initialized || stM.lifetime != life) {
            rv = CKR_CRYPTOKI_NOT_INITIALIZED;
            break;
        }
        // After the first pass the store lock has been released, so it is retaken before each
        // refresh.
        if (!stM.lock.held) {
            if (stStoreLock(&stM.lock, false) != ST_OK) {
                rv = CKR_DEVICE_ERROR;
                break;
            }
            stRefresh(false, false);
        }
        if (!stM.events.empty()) {
            *pSlot = stM.events.front();
            stM.events.pop_front();
            rv = CKR_OK;
            break;
        }
        if (flags & CKF_DONT_BLOCK) {
            rv = CKR_NO_EVENT;
            break;
        }
        // The store lock is let go first, and wait_for releases the guard while asleep, so other
        // calls and processes proceed.
        stStoreUnlock(&stM.lock);
        stM.cv.wait_for(call.guard, std::chrono::milliseconds(50));
    }
    // The waiter count drops and Finalize is woken, since it may be waiting for this count to
    // reach zero.
    if (stM.lock.held) stStoreUnlock(&stM.lock);
    stM.waiters--;
    stM.cv.notify_all();
    return rv;
}

// ---- entry points this token does not offer --------------------------------

// ST_IS_IMPLEMENTED(name) is 1 for the entry points defined in st_module.cpp,
// st_session.cpp, st_object_calls.cpp, st_modify_calls.cpp, st_derive.cpp and
// st_crypt_ops.cpp, 0 for the rest, which answer
// CKR_FUNCTION_NOT_SUPPORTED (after the initialisation and fault checks).
#define ST_PROBE ~, 1
// ST_IMPL_name defined as ST_PROBE expands to "~, 1", so ST_SECOND picks 1. An undefined name
// stays a single argument, and ST_SECOND picks the 0 added after it.
#define ST_SECOND(a, b, ...) b
#define ST_CHECK_(...) ST_SECOND(__VA_ARGS__, 0, 0)
#define ST_CHECK(x) ST_CHECK_(x)
#define ST_CAT_(a, b) a##b
#define ST_CAT(a, b) ST_CAT_(a, b)
#define ST_IS_IMPLEMENTED(name) ST_CHECK(ST_CAT(ST_IMPL_, name))
#define ST_IMPL_C_Initialize ST_PROBE
#define ST_IMPL_C_Finalize ST_PROBE
#define ST_IMPL_C_GetInfo ST_PROBE
#define ST_IMPL_C_GetFunctionList ST_PROBE
#define ST_IMPL_C_GetSlotList ST_PROBE
#define ST_IMPL_C_GetSlotInfo ST_PROBE
#define ST_IMPL_C_GetTokenInfo ST_PROBE
#define ST_IMPL_C_GetMechanismList ST_PROBE
#define ST_IMPL_C_GetMechanismInfo ST_PROBE
#define ST_IMPL_C_SignInit ST_PROBE
#define ST_IMPL_C_Sign ST_PROBE
#define ST_IMPL_C_SignUpdate ST_PROBE
#define ST_IMPL_C_SignFinal ST_PROBE
#define ST_IMPL_C_VerifyInit ST_PROBE
#define ST_IMPL_C_Verify ST_PROBE
#define ST_IMPL_C_VerifyUpdate ST_PROBE
#define ST_IMPL_C_VerifyFinal ST_PROBE
#define ST_IMPL_C_EncryptInit ST_PROBE
#define ST_IMPL_C_Encrypt ST_PROBE
#define ST_IMPL_C_DecryptInit ST_PROBE
#define ST_IMPL_C_Decrypt ST_PROBE
#define ST_IMPL_C_DigestInit ST_PROBE
#define ST_IMPL_C_Digest ST_PROBE
#define ST_IMPL_C_DigestUpdate ST_PROBE
#define ST_IMPL_C_DigestFinal ST_PROBE
#define ST_IMPL_C_GenerateKeyPair ST_PROBE
#define ST_IMPL_C_GenerateRandom ST_PROBE
#define ST_IMPL_C_SetAttributeValue ST_PROBE
#define ST_IMPL_C_CopyObject ST_PROBE
#define ST_IMPL_C_DeriveKey ST_PROBE
#define ST_IMPL_C_InitToken ST_PROBE
#define ST_IMPL_C_InitPIN ST_PROBE
#define ST_IMPL_C_SetPIN ST_PROBE
#define ST_IMPL_C_OpenSession ST_PROBE
#define ST_IMPL_C_CloseSession ST_PROBE
#define ST_IMPL_C_CloseAllSessions ST_PROBE
#define ST_IMPL_C_GetSessionInfo ST_PROBE
#define ST_IMPL_C_Login ST_PROBE
#define ST_IMPL_C_Logout ST_PROBE
#define ST_IMPL_C_CreateObject ST_PROBE
#define ST_IMPL_C_DestroyObject ST_PROBE
#define ST_IMPL_C_GetAttributeValue ST_PROBE
#define ST_IMPL_C_FindObjectsInit ST_PROBE
#define ST_IMPL_C_FindObjects ST_PROBE
#define ST_IMPL_C_FindObjectsFinal ST_PROBE
#define ST_IMPL_C_WaitForSlotEvent ST_PROBE
#define ST_IMPL_C_SetPinPolicy ST_PROBE
#define ST_IMPL_C_GetPinPolicy ST_PROBE

// An entry point with no definition of its own gets a stub from ST_IF_0; an implemented one
// expands to nothing.
#define ST_IF_0(...) __VA_ARGS__
#define ST_IF_1(...)
#define ST_UNSUPPORTED_ENTRY(name, params, args) \
    ST_CAT(ST_IF_, ST_IS_IMPLEMENTED(name))(CK_RV CK_CALL_SPEC stFn_##name params { return unsupported(STF_##name); })

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
// One stub for every name CK_ALL_FUNCTIONS lists that is not marked implemented above.
CK_ALL_FUNCTIONS(ST_UNSUPPORTED_ENTRY)
#pragma GCC diagnostic pop

// Every entry point is reached through a guard: no C++ exception ever leaves
// the module into a caller that cannot catch it. The lengths a caller gives
// are checked before anything is copied, so this is the last line only.
#define ST_GUARD_ENTRY(name, params, args)                  \
    static CK_RV CK_CALL_SPEC stGuard_##name params {       \
        try {                                               \
            return stFn_##name args;                        \
        } catch (const std::bad_alloc &) {                  \
            return CKR_HOST_MEMORY;                         \
        } catch (...) {                                     \
            return CKR_GENERAL_ERROR;                       \
        }                                                   \
    }
CK_ALL_FUNCTIONS(ST_GUARD_ENTRY)
#undef ST_GUARD_ENTRY

CK_FUNCTION_LIST *stFunctionList() {
    // After the {2, 20} version, the guards follow in CK_ALL_FUNCTIONS order, which must be the
    // field order of CK_FUNCTION_LIST. A single static list serves every caller.
    static CK_FUNCTION_LIST list = {
        {2, 20},
#define ST_LIST_ENTRY(name, params, args) stGuard_##name,
        CK_ALL_FUNCTIONS(ST_LIST_ENTRY)
#undef ST_LIST_ENTRY
    };
    return &list;
}
