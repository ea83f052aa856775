// Reading and writing the store's root, token and fault files, and the store
// lock (layout in st_store.h; object files in st_store_objects.cpp).
#include "store/st_store.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "store/st_format.h"

// "k:" leads a hash made from the PIN's wrapping key.
static std::string pinText(const StPinHash &p) {
    // Unset is "-"; otherwise an optional "k:", then iterations, salt hex and hash hex joined by
    // colons, the shape parsePin reads.
    if (!p.set) return "-";
    return (p.fromKek ? "k:" : "") + std::to_string(p.iterations) + ":" + stHex(p.salt, ST_SALT_LEN) + ":" + stHex(p.hash, ST_HASH_LEN);
}

static bool parsePin(const std::string &whole, StPinHash *p) {
    memset(p, 0, sizeof *p);
    if (whole == "-") return true;
    bool fromKek = whole.compare(0, 2, "k:") == 0;
    std::string s = fromKek ? whole.substr(2) : whole;
    // The first and last colons bound the salt; with one colon a equals b and the text is
    // rejected, and an extra colon in the middle fails the hex decode.
    size_t a = s.find(':'), b = s.rfind(':');
    if (a == std::string::npos || a == b) return false;
    StBytes salt, hash;
    if (!stParseU32(s.substr(0, a), &p->iterations) || !stPinCostValid(p->iterations)) return false;
    if (!stUnhex(s.substr(a + 1, b - a - 1), &salt) || salt.size() != ST_SALT_LEN) return false;
    if (!stUnhex(s.substr(b + 1), &hash) || hash.size() != ST_HASH_LEN) return false;
    memcpy(p->salt, salt.data(), ST_SALT_LEN);
    memcpy(p->hash, hash.data(), ST_HASH_LEN);
    p->fromKek = fromKek;
    p->set = true;
    return true;
}

static bool parseVersion(const std::string &s, uint8_t *v) {
    // Accepts "major.minor" with each part 0..255: "1.0" gives {1,0}, and "1.2.3" fails because
    // "2.3" is not a number.
    size_t dot = s.find('.');
    uint32_t major, minor;
    if (dot == std::string::npos || !stParseU32(s.substr(0, dot), &major) || !stParseU32(s.substr(dot + 1), &minor) ||
        major > 255 || minor > 255)
        return false;
    v[0] = (uint8_t)major;
    v[1] = (uint8_t)minor;
    return true;
}

static void padField(uint8_t *field, size_t len, const char *text) {
    // Fills with spaces, then copies at most len bytes with no terminator: "QV-R1" in a 16-byte
    // field becomes 5 letters and 11 spaces, and empty text leaves all spaces.
    memset(field, ' ', len);
    memcpy(field, text, strlen(text) < len ? strlen(text) : len);
}

// Resets the token fields to an initialised token with no PINs, key copies or failure counts;
// epoch, presence, revision and pending are not touched, and stLoadToken fills those in for an
// empty slot.
void stTokenFactoryDefaults(StTokenRecord *rec) {
    rec->hasToken = true;
    rec->uid.clear();
    padField(rec->label, sizeof rec->label, "Quenvar Model-R1");
    padField(rec->manufacturer, sizeof rec->manufacturer, "Quenvar");
    padField(rec->model, sizeof rec->model, "QV-R1");
    padField(rec->serial, sizeof rec->serial, "");
    rec->hwVersion[0] = 1;
    rec->hwVersion[1] = 0;
    rec->fwVersion[0] = 1;
    rec->fwVersion[1] = 0;
    rec->initialized = true;
    memset(&rec->soPin, 0, sizeof rec->soPin);
    memset(&rec->userPin, 0, sizeof rec->userPin);
    memset(&rec->userKey, 0, sizeof rec->userKey);
    memset(&rec->soKey, 0, sizeof rec->soKey);
    rec->soFailed = 0;
    rec->userFailed = 0;
    rec->policy.complexity = 1;
    rec->policy.maxFailed = 10;
    rec->policy.minLen = 4;
    rec->policy.maxLen = 16;
    rec->capacity = 65536;
    rec->nextObject = 1;
    rec->changedAt = 0;
    rec->keyGen = 0;
    rec->soPinGen = 0;
    rec->userPinGen = 0;
    rec->converted = true;  // nothing to convert on a new token
    rec->pinCost = ST_PIN_COST_DEFAULT;
}

std::string stSlotDir(const std::string &root, int slot) { return stJoinPath(root, "slot" + std::to_string(slot)); }

std::string stObjectFileName(uint64_t epoch, uint64_t id) {
    // Inverse of stParseObjectName: epoch 3 and id 17 give "obj-3-17.txt".
    return "obj-" + std::to_string(epoch) + "-" + std::to_string(id) + ".txt";
}

int stCheckRootFolder(const std::string &root, std::string *why) {
    std::string what;
    int rc = stFsCheckPrivateDir(root, true, &what);
    // Only damage gets a message; other codes pass through for the caller to judge.
    if (rc == ST_ERR_DAMAGED) *why = "the store folder " + root + " " + what;
    return rc;
}

int stLoadRoot(const std::string &root, int *slotCount, std::string *why, uint32_t *newTokenCost) {
    int folder = stCheckRootFolder(root, why);
    // Any other non-OK folder result still goes on to read store.txt, which reports its own
    // failure.
    if (folder == ST_ERR_DAMAGED || folder == ST_ERR_MISSING) return folder;
    std::map<std::string, std::string> kv;
    int rc = stLoadKv(stJoinPath(root, "store.txt"), "store.txt", &kv, why);
    if (rc != ST_OK) return rc;
    uint32_t n = 0;
    // A missing slots line reads as "" through operator[] and fails the parse like a bad value.
    if (!stParseU32(kv["slots"], &n) || n < 1 || n > ST_MAX_SLOTS) {
        *why = "store.txt: bad slot count";
        return ST_ERR_DAMAGED;
    }
    // pin_cost is optional: without it the default cost is reported, and an out-of-range value is
    // damage rather than clamped.
    uint32_t cost = ST_PIN_COST_DEFAULT;
    if (kv.count("pin_cost") && (!stParseU32(kv["pin_cost"], &cost) || !stPinCostValid(cost))) {
        *why = "store.txt: bad PIN cost";
        return ST_ERR_DAMAGED;
    }
    *slotCount = (int)n;
    if (newTokenCost) *newTokenCost = cost;
    return ST_OK;
}

int stSaveRoot(const std::string &root, int slotCount, uint32_t newTokenCost) {
    return stFsWriteAtomic(stJoinPath(root, "store.txt"),
                           stKvFormat({{"format", stFormat},
                                       {"slots", std::to_string(slotCount)},
                                       {"pin_cost", std::to_string(newTokenCost)}}));
}

// A version 1 file has no copies; a version 2 file must name both.
static bool parseKeyCopy(std::map<std::string, std::string> &kv, const char *key, StWrappedKey *w) {
    memset(w, 0, sizeof *w);
    // For version 1 the key must be absent and the copy stays zeroed and unset; for version 2 it
    // must be present, where "-" still parses as unset.
    if (kv["format"] == stFormatV1) return !kv.count(key);
    return kv.count(key) && stWrappedKeyParse(kv[key], w);
}

std::string stTokenKeyAad(const StTokenRecord &rec, bool so) {
    // Ties a copy to this token's uid, epoch and role: uid "abc", epoch 3, SO and key generation 2
    // give "quenvar-token-key\nabc\n3\nso\nkey 2"; generation 0 adds no key line.
    std::string aad = std::string("quenvar-token-key\n") + rec.uid + "\n" + std::to_string(rec.epoch) +
                      (so ? "\nso" : "\nuser");
    if (rec.keyGen) aad += "\nkey " + std::to_string(rec.keyGen);
    return aad;
}

std::string stCopyAad(const StTokenRecord &rec, bool so, const StWrappedKey &copy) {
    std::string aad = stTokenKeyAad(rec, so);
    // The copy's state joins the AAD, so a copy whose state prefix is changed in the file is
    // unwrapped with a different AAD than it was made with; an unbound copy adds nothing.
    if (copy.state == ST_COPY_CONVERTED) aad += "\nconverted";
    else if (copy.state == ST_COPY_UNCONVERTED) aad += "\nunconverted";
    return aad;
}

int stWrapCopy(const StWrapKek &kek, const uint8_t key[ST_KEY_LEN], const StTokenRecord &rec, bool so,
               StWrappedKey *out) {
    StWrappedKey w;
    // stCopyAad reads only the state, so a zeroed temporary carrying the new state is enough to
    // build the AAD before the copy exists.
    memset(&w, 0, sizeof w);
    w.state = rec.converted ? ST_COPY_CONVERTED : ST_COPY_UNCONVERTED;
    int rc = stKeyWrap(kek, key, stCopyAad(rec, so, w), out);
    // Set after the wrap, so the stored state is the one the AAD named, whatever stKeyWrap wrote
    // into out.
    out->state = w.state;
    return rc;
}

int stUnwrapCopy(const StWrapKek &kek, const StTokenRecord &rec, bool so, uint8_t key[ST_KEY_LEN]) {
    // The AAD is rebuilt from the stored copy's own state and the record's uid, epoch and key
    // generation, so it matches what stWrapCopy used only while those are unchanged.
    const StWrappedKey &copy = so ? rec.soKey : rec.userKey;
    return stKeyUnwrap(kek, copy, stCopyAad(rec, so, copy), key);
}

uint32_t stPinCostFloor(const StTokenRecord &rec) {
    // Highest iteration count among set PIN hashes and set key copies, or 0 when none is set: an
    // SO hash of 100000 and a user copy of 200000 give 200000.
    uint32_t floor = 0;
    const StPinHash *hashes[2] = {&rec.soPin, &rec.userPin};
    for (const StPinHash *h : hashes)
        if (h->set && h->iterations > floor) floor = h->iterations;
    const StWrappedKey *copies[2] = {&rec.soKey, &rec.userKey};
    for (const StWrappedKey *c : copies)
        if (c->set && c->iterations > floor) floor = c->iterations;
    return floor;
}

// "ID,ID,...": the ids of an unfinished group write.
static bool parsePending(const std::string &text, std::vector<uint64_t> *ids) {
    ids->clear();
    size_t pos = 0;
    // Up to 16 ids pass; a 17th ends the loop and returns false. Empty text or an empty part, as
    // in "1,,2" or "1,2,", fails the number parse.
    while (pos <= text.size() && ids->size() < 16) {
        size_t comma = text.find(',', pos);
        std::string part = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        uint64_t id;
        if (!stParseU64(part, &id)) return false;
        ids->push_back(id);
        if (comma == std::string::npos) return true;
        pos = comma + 1;
    }
    return false;
}

int stLoadToken(const std::string &root, int slot, StTokenRecord *rec, std::string *why) {
    std::string name = "slot" + std::to_string(slot) + "/token.txt";
    std::string what;
    // A slot folder found damaged stops the load before token.txt is read; a missing folder is
    // left for stLoadKv to report as a missing file.
    if (stFsCheckPrivateDir(stSlotDir(root, slot), false, &what) == ST_ERR_DAMAGED) {
        *why = "slot" + std::to_string(slot) + ": the folder " + what;
        return ST_ERR_DAMAGED;
    }
    std::map<std::string, std::string> kv;
    int rc = stLoadKv(stJoinPath(stSlotDir(root, slot), "token.txt"), name, &kv, why);
    if (rc != ST_OK) return rc;
    StTokenRecord r;
    memset(r.label, 0, sizeof r.label);
    r.keyGen = 0;
    r.soPinGen = 0;
    r.userPinGen = 0;
    r.pinCost = ST_PIN_COST_DEFAULT;  // a token from before the count was recorded moves up
    // A version 1 file is never converted, whatever its converted line says.
    r.converted = kv["format"] != stFormatV1 && kv["converted"] == "1";
    r.hasToken = kv["token"] == "1";
    r.present = kv["present"] == "1";
    const char *bad = nullptr;
    r.changedAt = 0;
    // Each test runs only if those before it passed, so bad names the first failing field; absent
    // lines read as "" and fail, except the optional ones guarded by count.
    if (kv.count("changed_at") && !stParseU64(kv["changed_at"], &r.changedAt)) bad = "changed_at";
    else if (!stParseU64(kv["presence"], &r.presenceCounter)) bad = "presence";
    else if (!stParseU64(kv["revision"], &r.revision)) bad = "revision";
    else if (r.present && !r.hasToken) bad = "present";
    if (!bad && r.hasToken) {
        std::string pol = kv["policy"];
        // Filled by the policy sscanf below and copied into r only once no field is bad.
        unsigned c, m, lo, hi;
        // Catches text after the fourth number: sscanf then returns 5, so only exactly four
        // comma-joined numbers pass.
        char tail;
        r.uid = kv["uid"];
        // Copies are parsed before the converted test, which needs their states, and pin_cost
        // before the floor test; both later tests return their own messages instead of setting
        // bad.
        if (r.uid.empty()) bad = "uid";
        else if (!stGetFixedHex(kv, "label", r.label, 32)) bad = "label";
        else if (!stGetFixedHex(kv, "manufacturer", r.manufacturer, 32)) bad = "manufacturer";
        else if (!stGetFixedHex(kv, "model", r.model, 16)) bad = "model";
        else if (!stGetFixedHex(kv, "serial", r.serial, 16)) bad = "serial";
        else if (!parseVersion(kv["hw_version"], r.hwVersion)) bad = "hw_version";
        else if (!parseVersion(kv["fw_version"], r.fwVersion)) bad = "fw_version";
        else if (kv["initialized"] != "0" && kv["initialized"] != "1") bad = "initialized";
        else if (!parsePin(kv["so_pin"], &r.soPin)) bad = "so_pin";
        else if (!parsePin(kv["user_pin"], &r.userPin)) bad = "user_pin";
        else if (!parseKeyCopy(kv, "user_key", &r.userKey)) bad = "user_key";
        else if (!parseKeyCopy(kv, "so_key", &r.soKey)) bad = "so_key";
        else if (!stParseU32(kv["so_failed"], &r.soFailed)) bad = "so_failed";
        else if (!stParseU32(kv["user_failed"], &r.userFailed)) bad = "user_failed";
        else if (sscanf(pol.c_str(), "%u,%u,%u,%u%c", &c, &m, &lo, &hi, &tail) != 4) bad = "policy";
        else if (!stParseU64(kv["capacity"], &r.capacity)) bad = "capacity";
        else if (!stParseU64(kv["epoch"], &r.epoch)) bad = "epoch";
        else if (!stParseU64(kv["next_object"], &r.nextObject)) bad = "next_object";
        else if (kv.count("key_gen") && !stParseU64(kv["key_gen"], &r.keyGen)) bad = "key_gen";
        else if (kv.count("so_pin_gen") && !stParseU64(kv["so_pin_gen"], &r.soPinGen)) bad = "so_pin_gen";
        else if (kv.count("user_pin_gen") && !stParseU64(kv["user_pin_gen"], &r.userPinGen)) bad = "user_pin_gen";
        // A copy made on a converted token authenticates that state: the
        // flag turned back beside it is not the token's doing.
        else if (!r.converted && (r.userKey.state == ST_COPY_CONVERTED || r.soKey.state == ST_COPY_CONVERTED))
            bad = "converted";
        else if (kv.count("pin_cost") && (!stParseU32(kv["pin_cost"], &r.pinCost) || !stPinCostValid(r.pinCost)))
            bad = "pin_cost";
        else if (kv.count("pending") && !parsePending(kv["pending"], &r.pending))
            bad = "pending";
        // An unconverted token gets its key with the user copy, in one write;
        // one that has had a key and holds no user copy lost it to an edit,
        // and its next login must not make a key of its own (which would
        // seal whatever was put beside it in the clear).
        else if (!r.converted && r.keyGen > 0 && !r.userKey.set) {
            *why = name + ": the token has had a key (generation " + std::to_string(r.keyGen) +
                   ") but holds no user copy of it";
            return ST_ERR_DAMAGED;
        }
        // The token never lowers its own cost: a count under what its PINs
        // were made with was written by someone else, to make the next PIN
        // cheaper to guess. A token of the version before, with no count,
        // moves up to the default and never down.
        else if (kv.count("pin_cost") && r.pinCost < stPinCostFloor(r)) {
            *why = name + ": pin_cost " + std::to_string(r.pinCost) + " is below the " +
                   std::to_string(stPinCostFloor(r)) + " rounds the token's PINs were made with";
            return ST_ERR_DAMAGED;
        }
        // Reached only with pin_cost absent or not below the floor, so this raises only a token
        // with no recorded count: a default cost under PINs made with more rounds becomes that
        // round count.
        if (!bad && r.pinCost < stPinCostFloor(r)) r.pinCost = stPinCostFloor(r);
        if (!bad) {
            r.initialized = kv["initialized"] == "1";
            r.policy.complexity = c;
            r.policy.maxFailed = m;
            r.policy.minLen = lo;
            r.policy.maxLen = hi;
        }
    }
    if (bad) {
        *why = name + ": bad value for " + bad;
        return ST_ERR_DAMAGED;
    }
    // An empty slot keeps only its presence, change time, revision and epoch; everything else
    // takes factory values with hasToken and present off.
    if (!r.hasToken) {
        StTokenRecord empty;
        stTokenFactoryDefaults(&empty);
        empty.hasToken = false;
        empty.present = false;
        empty.presenceCounter = r.presenceCounter;
        empty.changedAt = r.changedAt;
        empty.revision = r.revision;
        uint64_t epoch = 0;
        // The result is ignored: a missing or unreadable epoch leaves 0 for an empty slot.
        stParseU64(kv["epoch"], &epoch);
        empty.epoch = epoch;
        r = empty;
    }
    *rec = r;
    return ST_OK;
}

int stSaveToken(const std::string &root, int slot, const StTokenRecord &r) {
    // These seven lines are written for every slot, with or without a token, matching what
    // stLoadToken reads before it checks hasToken.
    std::vector<std::pair<std::string, std::string>> lines = {
        {"format", stFormat},
        {"token", r.hasToken ? "1" : "0"},
        {"present", r.present ? "1" : "0"},
        {"presence", std::to_string(r.presenceCounter)},
        {"changed_at", std::to_string(r.changedAt)},
        {"revision", std::to_string(r.revision)},
        {"epoch", std::to_string(r.epoch)},
    };
    if (r.hasToken) {
        // Versions and policy are printed in the "major.minor" and comma-joined shapes that
        // parseVersion and the policy sscanf read back.
        char ver[2][16];
        snprintf(ver[0], sizeof ver[0], "%u.%u", r.hwVersion[0], r.hwVersion[1]);
        snprintf(ver[1], sizeof ver[1], "%u.%u", r.fwVersion[0], r.fwVersion[1]);
        char pol[64];
        snprintf(pol, sizeof pol, "%u,%u,%u,%u", r.policy.complexity, r.policy.maxFailed, r.policy.minLen,
                 r.policy.maxLen);
        std::vector<std::pair<std::string, std::string>> more = {
            {"uid", r.uid},
            {"label", stHex(r.label, 32)},
            {"manufacturer", stHex(r.manufacturer, 32)},
            {"model", stHex(r.model, 16)},
            {"serial", stHex(r.serial, 16)},
            {"hw_version", ver[0]},
            {"fw_version", ver[1]},
            {"initialized", r.initialized ? "1" : "0"},
            {"so_pin", pinText(r.soPin)},
            {"user_pin", pinText(r.userPin)},
            {"user_key", stWrappedKeyText(r.userKey)},
            {"so_key", stWrappedKeyText(r.soKey)},
            {"so_failed", std::to_string(r.soFailed)},
            {"user_failed", std::to_string(r.userFailed)},
            {"policy", pol},
            {"capacity", std::to_string(r.capacity)},
            {"next_object", std::to_string(r.nextObject)},
            {"key_gen", std::to_string(r.keyGen)},
            {"so_pin_gen", std::to_string(r.soPinGen)},
            {"user_pin_gen", std::to_string(r.userPinGen)},
            {"converted", r.converted ? "1" : "0"},
            {"pin_cost", std::to_string(r.pinCost)},
        };
        // Every optional field is always written with the current format, so a file loaded as
        // version 1 is saved as version 2 with its copies, generations, converted flag and cost.
        lines.insert(lines.end(), more.begin(), more.end());
        // With no pending ids the line is left out, and the loader then leaves the list empty.
        if (!r.pending.empty()) {
            std::string ids;
            for (uint64_t id : r.pending) ids += (ids.empty() ? "" : ",") + std::to_string(id);
            lines.push_back({"pending", ids});
        }
    }
    std::string dir = stSlotDir(root, slot);
    std::string what;
    // The slot folder is created if needed and must pass the private-folder check; either failure
    // returns ST_ERR_IO without writing token.txt.
    if (stFsMkdir(dir) != ST_OK || stFsCheckPrivateDir(dir, false, &what) != ST_OK) return ST_ERR_IO;
    return stFsWriteAtomic(stJoinPath(dir, "token.txt"), stKvFormat(lines));
}


int stLoadDamageNotes(const std::string &root, int slot, std::map<std::string, std::string> *notes) {
    std::map<std::string, std::string> kv;
    std::string why;
    notes->clear();
    int rc = stLoadKv(stJoinPath(stSlotDir(root, slot), "damaged.txt"), "damaged.txt", &kv, &why);
    // A missing damaged.txt means no notes and succeeds; other load errors are returned as they
    // are.
    if (rc != ST_OK) return rc == ST_ERR_MISSING ? ST_OK : rc;
    for (const auto &e : kv)
        if (e.first.compare(0, 5, "file.") == 0) (*notes)[e.first.substr(5)] = e.second;
    return ST_OK;
}

int stSaveDamageNotes(const std::string &root, int slot, const std::map<std::string, std::string> &notes) {
    std::string path = stJoinPath(stSlotDir(root, slot), "damaged.txt");
    // No notes removes the file rather than writing one holding only a format line.
    if (notes.empty()) return stFsRemove(path);
    std::vector<std::pair<std::string, std::string>> lines = {{"format", stFormat}};
    for (const auto &n : notes) lines.push_back({"file." + n.first, n.second});
    return stFsWriteAtomic(path, stKvFormat(lines));
}

int stLoadFaults(const std::string &root, std::vector<StFault> *faults, std::string *why) {
    faults->clear();
    std::map<std::string, std::string> kv;
    int rc = stLoadKv(stJoinPath(root, "faults.txt"), "faults.txt", &kv, why);
    if (rc == ST_ERR_MISSING) return ST_OK;
    if (rc != ST_OK) return rc;
    for (const auto &e : kv) {
        if (e.first == "format") continue;
        unsigned long rv;
        long count;
        char tail;
        // Each line besides format must be "fault.NAME" holding a hex return value and a count
        // with nothing after, e.g. "fault.C_Sign=0x00000005 3"; a count of 0 or below -1 is
        // damage, and faults read before it stay in the vector.
        if (e.first.compare(0, 6, "fault.") != 0 ||
            sscanf(e.second.c_str(), "%lx %ld%c", &rv, &count, &tail) != 2 || count == 0 || count < -1) {
            *why = "faults.txt: bad line " + e.first;
            return ST_ERR_DAMAGED;
        }
        faults->push_back({e.first.substr(6), (CK_RV)rv, count});
    }
    return ST_OK;
}

int stSaveFaults(const std::string &root, const std::vector<StFault> &faults) {
    std::vector<std::pair<std::string, std::string>> lines = {{"format", stFormat}};
    for (const StFault &f : faults) {
        char val[48];
        snprintf(val, sizeof val, "0x%08lx %ld", (unsigned long)f.rv, f.count);
        lines.push_back({"fault." + f.function, val});
    }
    return stFsWriteAtomic(stJoinPath(root, "faults.txt"), stKvFormat(lines));
}

// Matches ".tmp" anywhere in a name, not only at its end.
static bool isTemporary(const std::string &name) { return name.find(".tmp") != std::string::npos; }

int stRollBackPending(const std::string &root, int slot, StTokenRecord *rec) {
    // Stops at the first deletion that fails, leaving pending and revision as they were, so the
    // roll-back can run again.
    for (uint64_t id : rec->pending)
        if (stDeleteObject(root, slot, rec->epoch, id) != ST_OK) return ST_ERR_IO;
    rec->pending.clear();
    // The revision moves on because the record changed; saving the record is left to the caller.
    rec->revision++;
    return ST_OK;
}

bool stCleanupStore(const std::string &root, int slotCount) {
    bool rewritten = false;
    std::vector<std::string> names;
    // Temporary files at the root go whether or not any slot loads; removal results are not
    // checked.
    if (stFsList(root, &names) == ST_OK)
        for (const std::string &n : names)
            if (isTemporary(n)) stFsRemove(stJoinPath(root, n));
    for (int slot = 0; slot < slotCount; ++slot) {
        std::string dir = stSlotDir(root, slot);
        StTokenRecord rec;
        std::string why;
        if (stFsCheckPrivateDir(dir, false, &why) != ST_OK) continue;  // nothing removed through a planted link
        // Without a loadable token the epoch is unknown, so only temporary files are removed from
        // that slot.
        bool haveEpoch = stLoadToken(root, slot, &rec, &why) == ST_OK;
        // A group write that did not end: its objects go, all of them
        // (their files first, then the record that names them).
        if (haveEpoch && !rec.pending.empty() && stRollBackPending(root, slot, &rec) == ST_OK &&
            stSaveToken(root, slot, rec) == ST_OK)
            rewritten = true;
        // The folder is listed after any roll-back, so deleted pending objects don't appear.
        if (stFsList(dir, &names) != ST_OK) continue;
        for (const std::string &n : names) {
            uint64_t e, id;
            // Object files of another epoch are removed; current-epoch objects and names that are
            // neither temporary nor object files stay.
            if (isTemporary(n) || (haveEpoch && stParseObjectName(n, &e, &id) && e != rec.epoch))
                stFsRemove(stJoinPath(dir, n));
        }
    }
    // True only when a pending roll-back was both done and saved.
    return rewritten;
}

// One store user at a time per process: fcntl locks belong to the process, so
// they alone would not keep two threads apart.
// Never destroyed, like the module's state: a thread may still use it while
// the process ends.
static std::mutex &storeMutex() {
    static std::mutex *m = new std::mutex();
    return *m;
}

// Holding the store mutex across fork means no other thread is inside a store operation at that
// moment; stStoreForkDone releases it.
void stStoreForkPrepare() { storeMutex().lock(); }

void stStoreForkDone() { storeMutex().unlock(); }

int stStoreLockOpen(const std::string &root, StStoreLock *lock) {
    // Cleared before opening, so a failed open leaves a lock that stStoreLockClose won't try to
    // unlock.
    lock->held = false;
    lock->exclusive = false;
    return stFsLockOpen(stJoinPath(root, "store.lock"), &lock->file);
}

void stStoreLockClose(StStoreLock *lock) {
    if (lock->held) stStoreUnlock(lock);
    stFsLockClose(&lock->file);
}

int stStoreLock(StStoreLock *lock, bool exclusive) {
    // The mutex is taken first and stays held until stStoreUnlock, so the same thread must not
    // lock again before unlocking.
    storeMutex().lock();
    if (stFsLock(&lock->file, exclusive) != ST_OK) {
        // A failed file lock gives the mutex back so other threads aren't blocked.
        storeMutex().unlock();
        return ST_ERR_IO;
    }
    lock->held = true;
    lock->exclusive = exclusive;
    return ST_OK;
}

void stStoreUnlock(StStoreLock *lock) {
    if (!lock->held) return;
    stFsUnlock(&lock->file);
    lock->held = false;
    storeMutex().unlock();
}

int stStoreGeneration(StStoreLock *lock, uint64_t *gen) { return stFsLockReadCounter(&lock->file, gen); }

int stStoreBumpGeneration(StStoreLock *lock, uint64_t *newGen) {
    uint64_t gen = 0;
    // Reads the generation and writes it back plus one; either step failing returns ST_ERR_IO, and
    // newGen may be null.
    if (stFsLockReadCounter(&lock->file, &gen) != ST_OK) return ST_ERR_IO;
    if (stFsLockWriteCounter(&lock->file, gen + 1) != ST_OK) return ST_ERR_IO;
    if (newGen) *newGen = gen + 1;
    return ST_OK;
}

// After the generation (bytes 8..28): one 21-byte counter per slot from byte 32.
static uint64_t objectChangesOffset(int slot) { return 32 + 21 * (uint64_t)slot; }

int stStoreObjectChanges(StStoreLock *lock, int slot, uint64_t *value) {
    // Slot 0's counter starts at byte 32 and slot 2's at 74.
    return stFsLockReadCounter(&lock->file, value, objectChangesOffset(slot));
}

int stStoreBumpObjectChanges(StStoreLock *lock, int slot, uint64_t *newValue) {
    uint64_t value = 0;
    // Same read-and-add-one as the generation, at the slot's own offset.
    if (stFsLockReadCounter(&lock->file, &value, objectChangesOffset(slot)) != ST_OK) return ST_ERR_IO;
    if (stFsLockWriteCounter(&lock->file, value + 1, objectChangesOffset(slot)) != ST_OK) return ST_ERR_IO;
    if (newValue) *newValue = value + 1;
    return ST_OK;
}
