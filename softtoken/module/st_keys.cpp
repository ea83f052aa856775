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
// Nothing stays wrapped under the factory SO PIN: an SO PIN set back to it
// takes the SO copy away in the same write, or is refused where that copy is
// all that reaches the sealed objects.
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
    if (stWriteTokenRecord(slot, rec) != ST_OK) return CKR_DEVICE_ERROR;
    st.rec = rec;
    st.objectsRevision = rec.revision;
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

int stOpenCopy(const StTokenRecord &rec, CK_USER_TYPE role, const uint8_t *pin, size_t len, StOpenedCopy *out) {
    memset(out, 0, sizeof *out);
    bool so = role == CKU_SO;
    const StPinHash &hash = so ? rec.soPin : rec.userPin;
    const StWrappedKey &copy = so ? rec.soKey : rec.userKey;
    if (!stPinVerify(hash, pin, len, &out->kek)) {
        stWipe(out, sizeof *out);
        return ST_ERR_DAMAGED;
    }
    if (!copy.set) return ST_OK;
    // A hash and a copy made together share the derivation; a copy of an
    // earlier version has its own salt and costs a second one.
    StWrapKek kek = out->kek;
    bool shared = kek.set && kek.iterations == copy.iterations && memcmp(kek.salt, copy.salt, ST_WRAP_SALT_LEN) == 0;
    int rc = shared ? ST_OK : stKekDerive(pin, len, copy.salt, copy.iterations, &kek);
    if (rc == ST_OK && stUnwrapCopy(kek, rec, so, out->key) != ST_OK) rc = ST_ERR_DAMAGED;
    if (rc == ST_OK) {
        out->kek = kek;
        out->set = true;
    } else {
        stWipe(out, sizeof *out);
    }
    stWipe(&kek, sizeof kek);
    return rc;
}

CK_RV stUnlockToken(CK_SLOT_ID slot, CK_USER_TYPE role, const uint8_t *pin, size_t len, const StOpenedCopy &opened) {
    StSlotState &st = stM.slots[slot];
    StTokenRecord rec = st.rec;
    bool so = role == CKU_SO;
    const StWrappedKey &copy = so ? rec.soKey : rec.userKey;
    if (copy.set) {
        if (!opened.set) return CKR_DEVICE_ERROR;
        memcpy(st.tokenKey, opened.key, sizeof st.tokenKey);
        st.haveKey = true;
        st.keyGen = rec.keyGen;
        // With an SO copy the SO's wrapping key is of no further use: the
        // token key itself is at hand for whatever the SO does next.
        return CKR_OK;
    }
    StWrapKek kek;
    memset(&kek, 0, sizeof kek);
    if (so) {
        // The SO's wrapping key is kept for C_InitPIN on a token that has no
        // SO copy yet, unless the PIN is the factory one: nothing is wrapped
        // under a PIN everyone knows.
        if (!stIsFactorySoPin(pin, len)) {
            if (opened.kek.set) kek = opened.kek;
            else if (stKekDerive(pin, len, nullptr, rec.pinCost, &kek) != ST_OK) return CKR_DEVICE_ERROR;
        }
        st.soKek = kek;
        st.haveKey = false;
        stWipe(&kek, sizeof kek);
        return CKR_OK;
    }
    // No user copy: the token was written before it had a key. Only such a
    // token may get one here. A token that has had a key (its generation
    // moved, or objects are sealed under it) and shows no copy has lost it
    // to damage: a new key would adopt whatever private object was put
    // beside it in the clear, and cut the sealed ones off.
    if (!stMayMakeFirstKey(slot, rec)) return CKR_DEVICE_ERROR;
    uint8_t key[ST_KEY_LEN];
    if (stRandomBytes(key, sizeof key) != ST_OK) return CKR_DEVICE_ERROR;
    rec.keyGen++;
    CK_RV rv = CKR_DEVICE_ERROR;
    if (opened.kek.set) kek = opened.kek;
    if ((kek.set || stKekDerive(pin, len, nullptr, rec.pinCost, &kek) == ST_OK) &&
        stWrapCopy(kek, key, rec, false, &rec.userKey) == ST_OK)
        rv = CKR_OK;
    stWipe(&kek, sizeof kek);
    rec.revision++;
    if (rv == CKR_OK) rv = saveRecord(slot, rec);
    if (rv == CKR_OK) {
        memcpy(st.tokenKey, key, sizeof key);
        st.haveKey = true;
        st.keyGen = rec.keyGen;
    }
    stWipe(key, sizeof key);
    return rv;
}

void stRaisePinCost(CK_SLOT_ID slot, CK_USER_TYPE role, const uint8_t *pin, size_t len, const StOpenedCopy &opened) {
    StSlotState &st = stM.slots[slot];
    StTokenRecord rec = st.rec;
    bool so = role == CKU_SO;
    StPinHash &hash = so ? rec.soPin : rec.userPin;
    StWrappedKey &copy = so ? rec.soKey : rec.userKey;
    bool keyAtHand = st.haveKey && st.keyGen == rec.keyGen;
    bool changed = false;
    // A hash of the older kind, too few rounds, or a copy with a derivation
    // of its own: both are made again from one new derivation.
    bool stale = hash.set && (!hash.fromKek || hash.iterations < rec.pinCost ||
                              (copy.set && (copy.iterations != hash.iterations ||
                                            memcmp(copy.salt, hash.salt, ST_WRAP_SALT_LEN) != 0)));
    uint8_t wanted = rec.converted ? ST_COPY_CONVERTED : ST_COPY_UNCONVERTED;
    if (stale && (!copy.set || keyAtHand)) {
        StWrapKek kek;
        StPinHash fresh;
        if (stPinDerive(pin, len, nullptr, rec.pinCost, &kek, &fresh) == ST_OK) {
            StWrappedKey w = copy;
            if (!copy.set || stWrapCopy(kek, st.tokenKey, rec, so, &w) == ST_OK) {
                hash = fresh;
                copy = w;
                changed = true;
                if (so && !copy.set && st.soKek.set) st.soKek = kek;
            }
        }
        stWipe(&kek, sizeof kek);
        stWipe(&fresh, sizeof fresh);
    } else if (copy.set && keyAtHand && copy.state != wanted && opened.kek.set) {
        // Made before the token's conversion: the copy now vouches for it.
        StWrappedKey w;
        if (stWrapCopy(opened.kek, st.tokenKey, rec, so, &w) == ST_OK) {
            copy = w;
            changed = true;
        }
    }
    // An SO copy an earlier version wrapped under the factory SO PIN goes, as
    // long as the key stays reachable (a user copy, or nothing sealed yet).
    if (so && copy.set && stIsFactorySoPin(pin, len) && stMayDropSoCopy(slot, rec)) {
        memset(&copy, 0, sizeof copy);
        stWipe(&st.soKek, sizeof st.soKek);
        changed = true;
    }
    // Not written: the old hash and copy stay good, and the next use tries again.
    if (changed && stWriteTokenRecord(slot, rec) == ST_OK) st.rec = rec;
    stWipe(&rec.soPin, sizeof rec.soPin);
    stWipe(&rec.userPin, sizeof rec.userPin);
}

bool stMayDropSoCopy(CK_SLOT_ID slot, const StTokenRecord &rec) {
    // A user copy counts only under a PIN that can still log in: a locked
    // user PIN opens nothing until the SO sets a new one, and that needs the
    // key from the SO's copy.
    bool userCanOpen = rec.userKey.set && rec.userPin.set && rec.userFailed < rec.policy.maxFailed;
    return userCanOpen || stM.slots[slot].sealed.empty();
}

bool stMayMakeFirstKey(CK_SLOT_ID slot, const StTokenRecord &rec) {
    return !rec.converted && rec.keyGen == 0 && stM.slots[slot].sealed.empty();
}

CK_RV stRewrapForNewPin(CK_SLOT_ID slot, CK_USER_TYPE role, const StOpenedCopy &old, const StWrapKek &kek,
                        const uint8_t *newPin, size_t newLen, StTokenRecord *rec) {
    StSlotState &st = stM.slots[slot];
    bool so = role == CKU_SO;
    bool factory = so && stIsFactorySoPin(newPin, newLen);
    StWrappedKey *copy = so ? &rec->soKey : &rec->userKey;
    uint8_t key[ST_KEY_LEN];
    if (copy->set && factory) {
        // Nothing stays wrapped under a PIN everyone knows: the SO copy goes
        // in the same write, or the change is refused where the key would
        // then be out of every PIN's reach.
        if (!stMayDropSoCopy(slot, *rec)) return CKR_PIN_INVALID;
        memset(copy, 0, sizeof *copy);
        stWipe(&st.soKek, sizeof st.soKek);
        return CKR_OK;
    }
    if (copy->set) {
        if (!old.set) return CKR_DEVICE_ERROR;
        memcpy(key, old.key, sizeof key);
    } else if (so) {
        // No SO copy to carry over; the SO's wrapping key follows the new PIN
        // (none for the factory PIN).
        if (st.login == (int)CKU_SO) {
            if (factory) stWipe(&st.soKek, sizeof st.soKek);
            else st.soKek = kek;
        }
        return CKR_OK;
    } else if (st.haveKey) {
        memcpy(key, st.tokenKey, sizeof key);
    } else {
        // A token written before it had a key: the user's PIN change makes it.
        if (!stMayMakeFirstKey(slot, *rec)) return CKR_DEVICE_ERROR;
        if (stRandomBytes(key, sizeof key) != ST_OK) return CKR_DEVICE_ERROR;
        rec->keyGen++;
    }
    CK_RV rv = stWrapCopy(kek, key, *rec, so, copy) == ST_OK ? CKR_OK : CKR_DEVICE_ERROR;
    // The SO now has a copy: no wrapping key is kept for it.
    if (rv == CKR_OK && so) stWipe(&st.soKek, sizeof st.soKek);
    if (rv == CKR_OK && !so && !st.haveKey && st.login != (int)CKU_SO) {
        // Kept only until the call ends: the private objects still in the
        // clear are sealed under it right after the record lands.
        memcpy(st.tokenKey, key, sizeof key);
        st.haveKey = true;
        st.keyGen = rec->keyGen;
    }
    stWipe(key, sizeof key);
    return rv;
}

CK_RV stRewrapForInitPin(CK_SLOT_ID slot, const StWrapKek &kek, StTokenRecord *rec) {
    StSlotState &st = stM.slots[slot];
    uint8_t key[ST_KEY_LEN];
    if (st.haveKey) {
        memcpy(key, st.tokenKey, sizeof key);
    } else {
        // No SO copy. A new key loses nothing only while no sealed object
        // needs the old one. It gets an SO copy only under an SO PIN that is
        // not the factory one. An unconverted token makes its first key
        // here only if it never had one (stMayMakeFirstKey): what it holds
        // in the clear would be sealed under the new key.
        if (!st.sealed.empty()) return CKR_FUNCTION_FAILED;
        if (!rec->converted && !stMayMakeFirstKey(slot, *rec)) return CKR_FUNCTION_FAILED;
        if (stRandomBytes(key, sizeof key) != ST_OK) return CKR_DEVICE_ERROR;
        rec->keyGen++;
        memset(&rec->soKey, 0, sizeof rec->soKey);
        if (st.soKek.set && stWrapCopy(st.soKek, key, *rec, true, &rec->soKey) != ST_OK) {
            stWipe(key, sizeof key);
            return CKR_DEVICE_ERROR;
        }
        memcpy(st.tokenKey, key, sizeof key);
        st.haveKey = true;
        st.keyGen = rec->keyGen;
    }
    CK_RV rv = stWrapCopy(kek, key, *rec, false, &rec->userKey) == ST_OK ? CKR_OK : CKR_DEVICE_ERROR;
    stWipe(key, sizeof key);
    return rv;
}

CK_RV stNewTokenKey(const StWrapKek *soKek, StTokenRecord *rec, uint8_t key[ST_KEY_LEN]) {
    if (stRandomBytes(key, ST_KEY_LEN) != ST_OK) return CKR_DEVICE_ERROR;
    rec->keyGen++;
    memset(&rec->userKey, 0, sizeof rec->userKey);
    memset(&rec->soKey, 0, sizeof rec->soKey);
    // Under the factory SO PIN the key is made at C_InitPIN, with the user copy only.
    if (!soKek) return CKR_OK;
    return stWrapCopy(*soKek, key, *rec, true, &rec->soKey) == ST_OK ? CKR_OK : CKR_DEVICE_ERROR;
}
