// The software token module: the token key. Each token has a random 256-bit
// key; token.txt keeps it wrapped under the user PIN and under the SO PIN,
// and every private token object is sealed under it (st_seal.h). The key is
// in memory only while a role that unwrapped it is logged in.
//
// Tokens written before the key existed have no copies and their private
// objects in the clear. Nothing may be lost converting them, and the key can
// only be wrapped under a PIN that is known at that moment:
// - the user's first login makes the key and the user copy, then seals the
//   private objects (token.txt with the copy is written first, so a crash
//   in between leaves objects in the clear, sealed again at the next login);
// - such a token has no SO copy: the SO PIN is not known then, and the SO's
//   own login cannot unwrap anything. Its SO copy is made when the SO sets
//   the user PIN (C_InitPIN) while no sealed object depends on the key, or
//   at the next C_InitToken. While sealed objects exist and there is no SO
//   copy, C_InitPIN is refused (CKR_FUNCTION_FAILED): a new user PIN could
//   not reach the key, so it would cut the user off from those objects.
#include <cstring>

#include "module/st_module.h"
#include "module/st_pin.h"

static void wipeObjectValues(StAttrMap *attrs) {
    for (auto &a : *attrs)
        if (!a.second.empty()) stWipe(a.second.data(), a.second.size());
}

void stLogoutSlot(CK_SLOT_ID slot) {
    StSlotState &st = stM.slots[slot];
    // What only a login allowed ends with it: private session objects are
    // destroyed and operations with private keys stop.
    if (st.login == (int)CKU_USER) {
        for (auto it = stM.objects.begin(); it != stM.objects.end();) {
            if (it->second.slot == slot && !it->second.token && stAttrTrue(it->second.attrs, CKA_PRIVATE)) {
                wipeObjectValues(&it->second.attrs);
                it = stM.objects.erase(it);
            } else {
                ++it;
            }
        }
        for (auto &s : stM.sessions)
            if (s.second.slot == slot)
                for (StOperation &op : s.second.ops)
                    if (op.active && op.privateKey) stEndOperation(&op);
    }
    st.login = ST_NOBODY;
    st.haveKey = false;
    stWipe(st.tokenKey, sizeof st.tokenKey);
    stWipe(&st.soKek, sizeof st.soKek);
    for (auto it = stM.objects.begin(); it != stM.objects.end();) {
        if (it->second.slot == slot && it->second.token && st.sealed.count(it->second.id)) {
            wipeObjectValues(&it->second.attrs);
            it = stM.objects.erase(it);
        } else {
            ++it;
        }
    }
}

static StSealKey sealKeyOf(const StSlotState &st) {
    StSealKey k;
    k.key = st.tokenKey;
    k.uid = st.rec.uid;
    k.keyGen = st.keyGen;
    return k;
}

static void noteDamage(CK_SLOT_ID slot, const std::string &name, const std::string &fingerprint) {
    StSlotState &st = stM.slots[slot];
    st.pendingNotes[name] = fingerprint;
    if (stM.lock.held && stM.lock.exclusive) stFlushDamageNotes();
}

void stOpenSealed(CK_SLOT_ID slot) {
    StSlotState &st = stM.slots[slot];
    if (!st.haveKey || st.login != (int)CKU_USER) return;
    StSealKey key = sealKeyOf(st);
    for (const auto &e : st.sealed) {
        CK_OBJECT_HANDLE h = stTokenObjectHandle(st.rec, e.first);
        if (stM.objects.count(h) || st.sealFailed.count(e.first)) continue;
        StObjectRecord rec = e.second;
        std::string reason;
        if (stUnsealObject(key, st.rec.epoch, &rec, &reason) != ST_OK) {
            // Hides only this object; the store remembers it for status.
            std::string name = stObjectFileName(st.rec.epoch, e.first);
            st.sealFailed[e.first] = true;
            st.damagedObjects.push_back("slot" + std::to_string(slot) + "/" + name + ": " + reason);
            noteDamage(slot, name, e.second.fingerprint);
            continue;
        }
        StObject obj;
        obj.slot = slot;
        obj.token = true;
        obj.id = e.first;
        obj.owner = 0;
        obj.attrs.swap(rec.attrs);
        stM.objects[h] = obj;
    }
}

void stFlushDamageNotes() {
    for (int slot = 0; slot < stM.slotCount; ++slot) {
        StSlotState &st = stM.slots[slot];
        if (st.pendingNotes.empty()) continue;
        std::map<std::string, std::string> notes;
        stLoadDamageNotes(stM.root, slot, &notes);
        // Entries of files that are gone (destroyed, swept with an old epoch) go too.
        std::vector<std::string> names;
        stFsList(stSlotDir(stM.root, slot), &names);
        std::map<std::string, std::string> kept;
        for (const auto &n : notes)
            for (const std::string &f : names)
                if (f == n.first) kept.insert(n);
        for (const auto &n : st.pendingNotes) kept[n.first] = n.second;
        if (stSaveDamageNotes(stM.root, slot, kept) == ST_OK) st.pendingNotes.clear();
    }
}

int stWriteTokenObject(CK_SLOT_ID slot, const StObject &obj) {
    StSlotState &st = stM.slots[slot];
    StObjectRecord file;
    file.id = obj.id;
    file.attrs = obj.attrs;
    StSealKey key = sealKeyOf(st);
    bool priv = stMustSeal(obj.attrs);
    // A private object or key is never written in the clear, nor under a key
    // the token no longer has.
    if (priv && (!st.haveKey || st.keyGen != st.rec.keyGen)) return ST_ERR_IO;
    StObjectRecord written;
    int rc = stSaveObject(stM.root, (int)slot, st.rec.epoch, file, priv ? &key : nullptr, &written);
    wipeObjectValues(&file.attrs);
    if (rc == ST_OK && priv) st.sealed[obj.id] = written;
    return rc;
}

// Saves rec as the slot's token record and tells other processes, which
// reload the objects when the revision moved.
static CK_RV saveRecord(CK_SLOT_ID slot, const StTokenRecord &rec) {
    StSlotState &st = stM.slots[slot];
    if (stSaveToken(stM.root, (int)slot, rec) != ST_OK) return CKR_DEVICE_ERROR;
    st.rec = rec;
    st.objectsRevision = rec.revision;
    stCommit();
    return CKR_OK;
}

void stSealPlainObjects(CK_SLOT_ID slot) {
    StSlotState &st = stM.slots[slot];
    if (!st.haveKey) return;
    bool any = false, all = true;
    for (const auto &o : stM.objects) {
        const StObject &obj = o.second;
        if (obj.slot != slot || !obj.token || st.sealed.count(obj.id) || !stMustSeal(obj.attrs))
            continue;
        if (stWriteTokenObject(slot, obj) == ST_OK) any = true;
        else all = false;
    }
    // The conversion is complete once nothing private is left in the clear.
    if (!any && (!all || st.rec.converted)) return;
    StTokenRecord rec = st.rec;
    rec.revision++;
    if (all) rec.converted = true;
    saveRecord(slot, rec);
}

static CK_RV wrapCopy(const uint8_t *pin, size_t len, const StTokenRecord &rec, bool so, const uint8_t *key,
                      StWrappedKey *out, StWrapKek *kekOut = nullptr) {
    StWrapKek kek;
    if (stKekDerive(pin, len, nullptr, rec.pinCost, &kek) != ST_OK) return CKR_DEVICE_ERROR;
    int rc = stKeyWrap(kek, key, stTokenKeyAad(rec, so), out);
    if (kekOut) *kekOut = kek;
    stWipe(&kek, sizeof kek);
    return rc == ST_OK ? CKR_OK : CKR_DEVICE_ERROR;
}

int stOpenCopy(const StTokenRecord &rec, CK_USER_TYPE role, const uint8_t *pin, size_t len, StOpenedCopy *out) {
    memset(out, 0, sizeof *out);
    bool so = role == CKU_SO;
    const StWrappedKey &copy = so ? rec.soKey : rec.userKey;
    if (!copy.set) return ST_ERR_MISSING;
    if (stKekDerive(pin, len, copy.salt, copy.iterations, &out->kek) != ST_OK) return ST_ERR_IO;
    int rc = stKeyUnwrap(out->kek, copy, stTokenKeyAad(rec, so), out->key);
    if (rc != ST_OK) {
        stWipe(out, sizeof *out);
        return ST_ERR_DAMAGED;
    }
    out->set = true;
    return ST_OK;
}

CK_RV stUnlockToken(CK_SLOT_ID slot, CK_USER_TYPE role, const uint8_t *pin, size_t len, const StOpenedCopy *opened) {
    StSlotState &st = stM.slots[slot];
    StTokenRecord rec = st.rec;
    bool so = role == CKU_SO;
    const StWrappedKey &copy = so ? rec.soKey : rec.userKey;
    uint8_t key[ST_KEY_LEN];
    CK_RV rv = CKR_OK;
    if (so) {
        // The SO's wrapping key is kept for C_InitPIN on a token that has no
        // SO copy yet, unless the PIN is the factory one: nothing is wrapped
        // under a PIN everyone knows.
        StWrapKek kek;
        memset(&kek, 0, sizeof kek);
        if (!copy.set && stIsFactorySoPin(pin, len)) {
            st.soKek = kek;
            st.haveKey = false;
            return CKR_OK;
        }
        if (copy.set && opened && opened->set) {
            kek = opened->kek;
            memcpy(key, opened->key, sizeof key);
        } else {
            if (stKekDerive(pin, len, copy.set ? copy.salt : nullptr, copy.set ? copy.iterations : rec.pinCost,
                            &kek) != ST_OK)
                return CKR_DEVICE_ERROR;
            if (copy.set && stKeyUnwrap(kek, copy, stTokenKeyAad(rec, true), key) != ST_OK) rv = CKR_DEVICE_ERROR;
        }
        if (rv == CKR_OK) {
            st.soKek = kek;
            st.haveKey = copy.set;
            st.keyGen = rec.keyGen;
            if (copy.set) memcpy(st.tokenKey, key, sizeof key);
        }
        stWipe(&kek, sizeof kek);
        stWipe(key, sizeof key);
        return rv;
    }
    if (copy.set && opened && opened->set) {
        memcpy(key, opened->key, sizeof key);
    } else if (copy.set) {
        // The PIN matched its hash, so a copy that does not open is damaged.
        if (stKeyUnwrapWithPin(pin, len, copy, stTokenKeyAad(rec, false), key) != ST_OK) return CKR_DEVICE_ERROR;
    } else {
        // No user copy: the token was written before it had a key.
        if (stRandomBytes(key, sizeof key) != ST_OK) return CKR_DEVICE_ERROR;
        rec.keyGen++;
        rv = wrapCopy(pin, len, rec, false, key, &rec.userKey);
        rec.revision++;
        if (rv == CKR_OK) rv = saveRecord(slot, rec);
        if (rv != CKR_OK) {
            stWipe(key, sizeof key);
            return rv;
        }
    }
    memcpy(st.tokenKey, key, sizeof key);
    stWipe(key, sizeof key);
    st.haveKey = true;
    st.keyGen = rec.keyGen;
    return CKR_OK;
}

void stRaisePinCost(CK_SLOT_ID slot, CK_USER_TYPE role, const uint8_t *pin, size_t len) {
    StSlotState &st = stM.slots[slot];
    StTokenRecord rec = st.rec;
    bool so = role == CKU_SO;
    StPinHash &hash = so ? rec.soPin : rec.userPin;
    StWrappedKey &copy = so ? rec.soKey : rec.userKey;
    bool changed = false;
    if (hash.set && hash.iterations < rec.pinCost && stPinHashNew(pin, len, rec.pinCost, &hash) == ST_OK) changed = true;
    if (copy.set && copy.iterations < rec.pinCost && st.haveKey && st.keyGen == rec.keyGen) {
        StWrappedKey fresh;
        StWrapKek kek;
        if (wrapCopy(pin, len, rec, so, st.tokenKey, &fresh, &kek) == CKR_OK) {
            copy = fresh;
            changed = true;
            if (so) st.soKek = kek;
        }
        stWipe(&kek, sizeof kek);
    }
    // An SO copy an earlier version wrapped under the factory SO PIN goes, as
    // long as the key stays reachable (a user copy, or nothing sealed yet).
    if (so && copy.set && stIsFactorySoPin(pin, len) && (rec.userKey.set || st.sealed.empty())) {
        memset(&copy, 0, sizeof copy);
        stWipe(&st.soKek, sizeof st.soKek);
        changed = true;
    }
    if (so && !copy.set && st.soKek.set && st.soKek.iterations < rec.pinCost) {
        StWrapKek kek;
        if (stKekDerive(pin, len, nullptr, rec.pinCost, &kek) == ST_OK) st.soKek = kek;
        stWipe(&kek, sizeof kek);
    }
    // Not written: the old hash and copy stay good, and the next use tries again.
    if (changed && stSaveToken(stM.root, (int)slot, rec) == ST_OK) {
        st.rec = rec;
        stCommit();
    }
    stWipe(&rec.soPin, sizeof rec.soPin);
    stWipe(&rec.userPin, sizeof rec.userPin);
}

CK_RV stRewrapForNewPin(CK_SLOT_ID slot, CK_USER_TYPE role, const uint8_t *oldPin, size_t oldLen,
                        const uint8_t *newPin, size_t newLen, StTokenRecord *rec) {
    StSlotState &st = stM.slots[slot];
    bool so = role == CKU_SO;
    StWrappedKey *copy = so ? &rec->soKey : &rec->userKey;
    uint8_t key[ST_KEY_LEN];
    if (copy->set) {
        if (stKeyUnwrapWithPin(oldPin, oldLen, *copy, stTokenKeyAad(*rec, so), key) != ST_OK)
            return CKR_DEVICE_ERROR;
    } else if (so) {
        // No SO copy to carry over; the SO's wrapping key follows the new PIN
        // (none for the factory PIN).
        StWrapKek kek;
        memset(&kek, 0, sizeof kek);
        if (!stIsFactorySoPin(newPin, newLen) &&
            stKekDerive(newPin, newLen, nullptr, rec->pinCost, &kek) != ST_OK)
            return CKR_DEVICE_ERROR;
        if (st.login == (int)CKU_SO) st.soKek = kek;
        stWipe(&kek, sizeof kek);
        return CKR_OK;
    } else if (st.haveKey) {
        memcpy(key, st.tokenKey, sizeof key);
    } else {
        // A token written before it had a key: the user's PIN change makes it.
        if (stRandomBytes(key, sizeof key) != ST_OK) return CKR_DEVICE_ERROR;
        rec->keyGen++;
    }
    StWrapKek kek;
    CK_RV rv = CKR_DEVICE_ERROR;
    if (stKekDerive(newPin, newLen, nullptr, rec->pinCost, &kek) == ST_OK &&
        stKeyWrap(kek, key, stTokenKeyAad(*rec, so), copy) == ST_OK)
        rv = CKR_OK;
    if (rv == CKR_OK && so && st.login == (int)CKU_SO) st.soKek = kek;
    if (rv == CKR_OK && !so && !st.haveKey && st.login != (int)CKU_SO) {
        // Kept only until the call ends: the private objects still in the
        // clear are sealed under it right after the record lands.
        memcpy(st.tokenKey, key, sizeof key);
        st.haveKey = true;
        st.keyGen = rec->keyGen;
    }
    stWipe(&kek, sizeof kek);
    stWipe(key, sizeof key);
    return rv;
}

CK_RV stRewrapForInitPin(CK_SLOT_ID slot, const uint8_t *pin, size_t len, StTokenRecord *rec) {
    StSlotState &st = stM.slots[slot];
    uint8_t key[ST_KEY_LEN];
    if (st.haveKey) {
        memcpy(key, st.tokenKey, sizeof key);
    } else {
        // No SO copy. A new key loses nothing only while no sealed object
        // needs the old one. It gets an SO copy only under an SO PIN that is
        // not the factory one.
        if (!st.sealed.empty()) return CKR_FUNCTION_FAILED;
        if (stRandomBytes(key, sizeof key) != ST_OK) return CKR_DEVICE_ERROR;
        rec->keyGen++;
        memset(&rec->soKey, 0, sizeof rec->soKey);
        if (st.soKek.set && stKeyWrap(st.soKek, key, stTokenKeyAad(*rec, true), &rec->soKey) != ST_OK) {
            stWipe(key, sizeof key);
            return CKR_DEVICE_ERROR;
        }
        memcpy(st.tokenKey, key, sizeof key);
        st.haveKey = true;
        st.keyGen = rec->keyGen;
    }
    CK_RV rv = wrapCopy(pin, len, *rec, false, key, &rec->userKey);
    stWipe(key, sizeof key);
    return rv;
}

CK_RV stNewTokenKey(const uint8_t *soPin, size_t len, StTokenRecord *rec, uint8_t key[ST_KEY_LEN]) {
    if (stRandomBytes(key, ST_KEY_LEN) != ST_OK) return CKR_DEVICE_ERROR;
    rec->keyGen++;
    memset(&rec->userKey, 0, sizeof rec->userKey);
    memset(&rec->soKey, 0, sizeof rec->soKey);
    // Under the factory SO PIN the key is made at C_InitPIN, with the user copy only.
    if (stIsFactorySoPin(soPin, len)) return CKR_OK;
    return wrapCopy(soPin, len, *rec, true, key, &rec->soKey);
}
