// softtoken-ctl commands. Every argument is checked before the store is
// touched, so a bad command line never leaves a half-written store.
#include "tools/st_ctl.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "module/st_module.h"
#include "tools/st_names.h"
#include "module/st_pin.h"
#include "store/st_store.h"

// Printed on out for help and on err after "no command given". The option lists must match what
// cmdInit and cmdInsert parse.
static const char kUsage[] =
    "usage: softtoken-ctl [--dir DIR] COMMAND\n"
    "  init --slots N [--pin-cost ROUNDS] [--force]\n"
    "  insert SLOT [--label L] [--serial S] [--model M] [--manufacturer M] [--hw-version MAJ.MIN]\n"
    "              [--fw-version MAJ.MIN] [--so-pin PIN] [--capacity BYTES] [--pin-cost ROUNDS] [--blank] [--new]\n"
    "  remove SLOT\n"
    "  fault FUNCTION CKR_NAME [COUNT] | fault clear\n"
    "  status\n";

// Carries the store folder and the two buffers every command appends its output and errors to; out
// and err point at the caller's strings.
struct CtlContext {
    std::string root;
    std::string *out;
    std::string *err;
};

// Appends one prefixed line to err and hands the code back, so callers can write return fail(...)
// in one step.
static int fail(CtlContext &c, int code, const std::string &msg) {
    *c.err += "softtoken-ctl: " + msg + "\n";
    return code;
}

// Accepts plain decimal digits only, with no sign or spaces. The 19-digit cap keeps r below 10^19,
// under 2^64, so the loop cannot overflow. For example, "256" with max 255 fails, and "" fails.
static bool parseNumber(const std::string &s, unsigned long long max, unsigned long long *v) {
    if (s.empty() || s.size() > 19) return false;
    unsigned long long r = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') return false;
        r = r * 10 + (unsigned long long)(ch - '0');
    }
    if (r > max) return false;
    *v = r;
    return true;
}

// Splits at the first dot, so "2.10" gives {2, 10}. "2" fails for want of a dot, and "1.2.3" fails
// because the minor part must be digits only.
static bool parseVersion(const std::string &s, uint8_t *v) {
    size_t dot = s.find('.');
    unsigned long long major, minor;
    if (dot == std::string::npos || !parseNumber(s.substr(0, dot), 255, &major) ||
        !parseNumber(s.substr(dot + 1), 255, &minor))
        return false;
    v[0] = (uint8_t)major;
    v[1] = (uint8_t)minor;
    return true;
}

// Opens and locks the store; fails when there is none.
// A store folder that others can write (or that is not the user's) is not used.
static int refuseSharedRoot(CtlContext &c) {
    std::string why;
    // Only a DAMAGED verdict refuses; any other result passes, and a missing store is reported
    // later by stLoadRoot.
    if (stCheckRootFolder(c.root, &why) != ST_ERR_DAMAGED) return ST_CTL_OK;
    return fail(c, ST_CTL_FAILED, why + "; the store is used only in a folder of yours that nobody else can write");
}

// On success the lock is held and the caller must close it, and slots holds the store's slot
// count.
static int openStore(CtlContext &c, StStoreLock *lock, bool exclusive, int *slots, uint32_t *newTokenCost = nullptr) {
    std::string why;
    // The order is folder check, then an unlocked read that only tells a missing store apart, then
    // the lock, then the real read.
    if (int rc = refuseSharedRoot(c)) return rc;
    if (stLoadRoot(c.root, slots, &why) == ST_ERR_MISSING)
        return fail(c, ST_CTL_FAILED, "no store in " + c.root + " (run softtoken-ctl init --slots N first)");
    if (stStoreLockOpen(c.root, lock) != ST_OK || stStoreLock(lock, exclusive) != ST_OK)
        return fail(c, ST_CTL_FAILED, "cannot lock the store in " + c.root);
    // Read again under the lock: init --force may have run in between.
    if (stLoadRoot(c.root, slots, &why, newTokenCost) != ST_OK) {
        stStoreLockClose(lock);
        return fail(c, ST_CTL_FAILED, "store damaged: " + why);
    }
    return ST_CTL_OK;
}

// The generation this change will publish; stamps the slot so that a module
// catching several changes at once reports them in the order they happened.
// Moves the store generation on before a token record is written, and dates
// the record's insert or remove with it (slot events are ordered by it).
static int announce(StStoreLock *lock, StTokenRecord *rec) {
    uint64_t gen = 0;
    int rc = stStoreBumpGeneration(lock, &gen);
    // On failure changedAt keeps its old value, and callers then skip the save.
    if (rc == ST_OK) rec->changedAt = gen;
    return rc;
}

static int slotArgument(CtlContext &c, const std::string &cmd, const std::vector<std::string> &args, size_t i,
                        int *slot) {
    unsigned long long v;
    if (i >= args.size()) return fail(c, ST_CTL_USAGE, cmd + " needs a slot number");
    // Range is checked against the store's slot count later.
    if (!parseNumber(args[i], 1000000000ULL, &v)) return fail(c, ST_CTL_USAGE, "bad slot number \"" + args[i] + "\"");
    *slot = (int)v;
    return ST_CTL_OK;
}

// --pin-cost N: PBKDF2 rounds per PIN guess, checked against the sane range.
static int pinCostOption(CtlContext &c, const std::string &value, uint32_t *cost) {
    unsigned long long v = 0;
    // parseNumber bounds the digits by ST_PIN_COST_MAX first; stPinCostValid then applies the full
    // rule, lower bound included.
    if (!parseNumber(value, ST_PIN_COST_MAX, &v) || !stPinCostValid(v))
        return fail(c, ST_CTL_USAGE, "bad PIN cost \"" + value + "\" (" + std::to_string(ST_PIN_COST_MIN) + " to " +
                                         std::to_string(ST_PIN_COST_MAX) + " rounds)");
    *cost = (uint32_t)v;
    return ST_CTL_OK;
}

// Matches "slot" plus one or two digits, e.g. "slot0" or "slot63". "slot", "slot123" and "slotA"
// do not match, so init leaves such entries alone.
static bool isSlotName(const std::string &n) {
    if (n.size() <= 4 || n.size() > 6 || n.compare(0, 4, "slot") != 0) return false;
    for (size_t i = 4; i < n.size(); ++i)
        if (n[i] < '0' || n[i] > '9') return false;
    return true;
}

static int cmdInit(CtlContext &c, const std::vector<std::string> &args) {
    unsigned long long slots = 0;
    bool force = false, haveSlots = false;
    uint32_t cost = ST_PIN_COST_DEFAULT;
    // Options may come in any order, and a repeated option keeps its last value.
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--pin-cost") {
            if (i + 1 >= args.size()) return fail(c, ST_CTL_USAGE, "option --pin-cost needs a value");
            int rc = pinCostOption(c, args[++i], &cost);
            if (rc) return rc;
        } else if (args[i] == "--force") {
            force = true;
        } else if (args[i] == "--slots") {
            if (i + 1 >= args.size()) return fail(c, ST_CTL_USAGE, "option --slots needs a value");
            // The slot count must be 1 to ST_MAX_SLOTS, which the message gives as 1 to 64.
            if (!parseNumber(args[++i], ST_MAX_SLOTS, &slots) || slots < 1)
                return fail(c, ST_CTL_USAGE, "bad slot count \"" + args[i] + "\" (1 to 64)");
            haveSlots = true;
        } else {
            return fail(c, ST_CTL_USAGE, "unknown option \"" + args[i] + "\" for init");
        }
    }
    if (!haveSlots) return fail(c, ST_CTL_USAGE, "init needs --slots N");
    // Every argument error has been caught above, before anything on disk changes; the folder is
    // made first so it can be checked and locked.
    if (stFsMkdirs(c.root) != ST_OK) return fail(c, ST_CTL_FAILED, "cannot create the store folder " + c.root);
    if (int rc = refuseSharedRoot(c)) return rc;
    StStoreLock lock;
    if (stStoreLockOpen(c.root, &lock) != ST_OK || stStoreLock(&lock, true) != ST_OK)
        return fail(c, ST_CTL_FAILED, "cannot lock the store in " + c.root);
    std::string text;
    // Any read result but MISSING counts as an existing store, including an unreadable store.txt.
    if (stFsReadFile(stJoinPath(c.root, "store.txt"), &text) != ST_ERR_MISSING && !force) {
        stStoreLockClose(&lock);
        return fail(c, ST_CTL_FAILED, "a store already exists in " + c.root + " (use --force to replace it)");
    }
    // Replacing: the old slot folders go, with every token and object in
    // them. Only entries named as the store names them ("slot" and a number),
    // and never through a link: a link planted there goes itself, whatever it
    // points at stays untouched.
    std::vector<std::string> names, files;
    stFsList(c.root, &names);
    // Removal results are ORed into rc and only compared with ST_OK, so one failed removal stops
    // the slot records and store.txt from being written.
    int rc = ST_OK;
    for (const std::string &n : names) {
        if (!isSlotName(n)) continue;
        std::string dir = stJoinPath(c.root, n);
        // An entry that is not a real directory, such as a link, is removed as the entry itself.
        if (!stFsIsRealDir(dir)) {
            rc |= stFsRemove(dir);
            continue;
        }
        stFsList(dir, &files);
        for (const std::string &f : files) rc |= stFsRemove(stJoinPath(dir, f));
        rc |= stFsRemoveDir(dir);
    }
    // Faults set on the replaced store are dropped with it.
    rc |= stSaveFaults(c.root, std::vector<StFault>());
    // Each slot gets factory defaults with no token and all counters at zero. The loop stops at
    // the first failed save.
    for (int slot = 0; slot < (int)slots && rc == ST_OK; ++slot) {
        StTokenRecord rec;
        stTokenFactoryDefaults(&rec);
        rec.hasToken = false;
        rec.present = false;
        rec.presenceCounter = 0;
        rec.revision = 0;
        rec.epoch = 0;
        rc = stSaveToken(c.root, slot, rec);
    }
    // store.txt last: until it lands there is no store.
    if (rc == ST_OK) rc = stSaveRoot(c.root, (int)slots, cost);
    // The generation moves after store.txt lands, so running modules notice the new store.
    if (rc == ST_OK) rc = stStoreBumpGeneration(&lock, nullptr);
    stStoreLockClose(&lock);
    if (rc != ST_OK) return fail(c, ST_CTL_FAILED, "cannot write the store in " + c.root);
    *c.out += "store created in " + c.root + " with " + std::to_string(slots) + " slots\n";
    return ST_CTL_OK;
}

// Blank-pads the fixed field, then copies text without a NUL. text must not exceed len, which
// insert's limits table and the 12-character generated serial keep.
static void setText(uint8_t *field, size_t len, const std::string &text) {
    memset(field, ' ', len);
    memcpy(field, text.data(), text.size());
}

static int cmdInsert(CtlContext &c, const std::vector<std::string> &args) {
    int slot;
    int rc = slotArgument(c, "insert", args, 1, &slot);
    if (rc) return rc;
    std::map<std::string, std::string> opt;
    bool blank = false, fresh = false;
    // valued and limits run in parallel: 32, 16, 16 and 32 match the label, serial, model and
    // manufacturer fields, and 0 means no length check here.
    static const char *const valued[] = {"--label",      "--serial", "--model",    "--manufacturer", "--hw-version",
                                         "--fw-version", "--so-pin", "--capacity", "--pin-cost"};
    static const size_t limits[] = {32, 16, 16, 32, 0, 0, 0, 0, 0};
    for (size_t i = 2; i < args.size(); ++i) {
        if (args[i] == "--blank") {
            blank = true;
            continue;
        }
        if (args[i] == "--new") {
            fresh = true;
            continue;
        }
        size_t k = 0;
        while (k < 9 && args[i] != valued[k]) ++k;
        if (k == 9) return fail(c, ST_CTL_USAGE, "unknown option \"" + args[i] + "\" for insert");
        if (i + 1 >= args.size()) return fail(c, ST_CTL_USAGE, "option " + args[i] + " needs a value");
        const std::string &v = args[++i];
        if (limits[k] && v.size() > limits[k])
            return fail(c, ST_CTL_USAGE, args[i - 1] + " is longer than " + std::to_string(limits[k]) + " bytes");
        // A repeated option overwrites the earlier value.
        opt[valued[k]] = v;
    }
    uint8_t hw[2], fw[2];
    unsigned long long capacity = 0;
    if (opt.count("--hw-version") && !parseVersion(opt["--hw-version"], hw))
        return fail(c, ST_CTL_USAGE, "bad version \"" + opt["--hw-version"] + "\" for --hw-version (MAJ.MIN, 0 to 255)");
    if (opt.count("--fw-version") && !parseVersion(opt["--fw-version"], fw))
        return fail(c, ST_CTL_USAGE, "bad version \"" + opt["--fw-version"] + "\" for --fw-version (MAJ.MIN, 0 to 255)");
    if (opt.count("--capacity") && !parseNumber(opt["--capacity"], 0xFFFFFFFFULL, &capacity))
        return fail(c, ST_CTL_USAGE, "bad number \"" + opt["--capacity"] + "\" for --capacity");
    // None of the checks up to here touch the store, so a rejected option leaves it unchanged.
    if (opt.count("--so-pin") && (opt["--so-pin"].size() < 4 || opt["--so-pin"].size() > 32))
        return fail(c, ST_CTL_USAGE, "--so-pin must be 4 to 32 bytes");
    if (blank && opt.count("--so-pin")) return fail(c, ST_CTL_USAGE, "--blank and --so-pin do not go together");
    uint32_t cost = 0;
    if (opt.count("--pin-cost")) {
        rc = pinCostOption(c, opt["--pin-cost"], &cost);
        if (rc) return rc;
    }

    StStoreLock lock;
    int slots;
    // Used only for a new token given no --pin-cost; openStore fills it from the store.
    uint32_t storeCost = ST_PIN_COST_DEFAULT;
    rc = openStore(c, &lock, true, &slots, &storeCost);
    if (rc) return rc;
    // The slot can be range-checked only now, against the slot count read under the lock.
    if (slot >= slots) {
        stStoreLockClose(&lock);
        return fail(c, ST_CTL_FAILED, "slot " + std::to_string(slot) + " is out of range (the store has " +
                                          std::to_string(slots) + " slots)");
    }
    StTokenRecord rec;
    std::string why;
    // A slot that fails to load is refused unless --new or --blank asks for a fresh token.
    int lr = stLoadToken(c.root, slot, &rec, &why);
    if (lr != ST_OK && !fresh && !blank) {
        stStoreLockClose(&lock);
        return fail(c, ST_CTL_FAILED, "slot " + std::to_string(slot) + " is damaged: " + why + " (insert --new replaces it)");
    }
    if (lr != ST_OK) {
        // A damaged slot replaced by a new token: counters continue past any plausible old value.
        stTokenFactoryDefaults(&rec);
        rec.present = false;
        rec.presenceCounter = 1000000;
        rec.revision = 1000000;
        rec.epoch = 1000000;
    }
    if (rec.present) {
        stStoreLockClose(&lock);
        return fail(c, ST_CTL_FAILED, "slot " + std::to_string(slot) + " already holds a token (remove it first)");
    }
    // Reusing a kept token keeps its PINs, key copies and objects; a new token starts again from
    // factory defaults.
    bool makeNew = fresh || blank || !rec.hasToken;
    // A token's PIN records are never made cheaper than they are: the module
    // reads a cost below them as damage.
    if (!makeNew && cost && cost < stPinCostFloor(rec)) {
        stStoreLockClose(&lock);
        return fail(c, ST_CTL_FAILED, "the token's PINs were made with " + std::to_string(stPinCostFloor(rec)) +
                                          " rounds: its PIN cost can only be raised");
    }
    if (makeNew) {
        // Object file names and loads take the epoch, so moving it on by one keeps the old token's
        // objects from being read as the new one's. Presence and revision carry over, so they only
        // grow.
        uint64_t epoch = rec.epoch + 1, presence = rec.presenceCounter, revision = rec.revision;
        stTokenFactoryDefaults(&rec);
        rec.epoch = epoch;
        rec.presenceCounter = presence;
        rec.revision = revision;
        // --pin-cost wins; otherwise the store's cost read by openStore is used.
        rec.pinCost = cost ? cost : storeCost;
        uint8_t uid[8];
        stRandomBytes(uid, sizeof uid);
        rec.uid = stHex(uid, sizeof uid);
        char serial[17];
        // The serial is "QV" plus the first five uid bytes in hex, 12 characters; e.g. bytes 01 AB
        // 02 CD 03 give "QV01AB02CD03". A --serial option overrides it below.
        snprintf(serial, sizeof serial, "QV%02X%02X%02X%02X%02X", uid[0], uid[1], uid[2], uid[3], uid[4]);
        setText(rec.serial, 16, serial);
        // A blank token is uninitialized and gets no SO PIN record.
        if (blank) {
            rec.initialized = false;
        } else {
            std::string pin = opt.count("--so-pin") ? opt["--so-pin"] : std::string(stFactorySoPin);
            // The new token's key with its SO copy; the user copy comes with
            // the user PIN. Under the factory SO PIN, which everyone knows,
            // there is no SO copy: the key is made with the user PIN.
            uint8_t key[ST_KEY_LEN];
            StWrapKek kek;
            memset(key, 0, sizeof key);
            // Derives the KEK and the SO PIN record from the PIN at the new token's cost.
            int hr = stPinDerive((const uint8_t *)pin.data(), pin.size(), nullptr, rec.pinCost, &kek, &rec.soPin);
            // Under the factory SO PIN no random key or SO copy is made, and keyGen is left as the
            // defaults set it.
            if (hr == ST_OK && !stIsFactorySoPin((const uint8_t *)pin.data(), pin.size())) {
                rec.keyGen = 1;
                hr = stRandomBytes(key, sizeof key);
                if (hr == ST_OK) hr = stWrapCopy(kek, key, rec, true, &rec.soKey);
            }
            // The key, the KEK and the PIN copy are wiped whether hashing succeeded or not.
            stWipe(key, sizeof key);
            stWipe(&kek, sizeof kek);
            stWipe(&pin[0], pin.size());
            if (hr != ST_OK) {
                stStoreLockClose(&lock);
                return fail(c, ST_CTL_FAILED, "cannot hash the SO PIN");
            }
        }
    } else if (opt.count("--so-pin")) {
        // A new SO PIN without the old one cannot carry the SO copy of the
        // token key over: the copy goes, the user's copy and objects stay.
        std::string &pin = opt["--so-pin"];
        // Hashed at the token's current cost, before any --pin-cost is applied below.
        stPinHashNew((const uint8_t *)pin.data(), pin.size(), rec.pinCost, &rec.soPin);
        memset(&rec.soKey, 0, sizeof rec.soKey);
        // The new SO PIN starts with no failed logins, and soPinGen moves on.
        rec.soFailed = 0;
        rec.soPinGen++;
    }
    // The map holds its own copy of the SO PIN, wiped here once both branches are done with it.
    if (opt.count("--so-pin")) stWipe(&opt["--so-pin"][0], opt["--so-pin"].size());
    if (opt.count("--label")) setText(rec.label, 32, opt["--label"]);
    if (opt.count("--serial")) setText(rec.serial, 16, opt["--serial"]);
    if (opt.count("--model")) setText(rec.model, 16, opt["--model"]);
    if (opt.count("--manufacturer")) setText(rec.manufacturer, 32, opt["--manufacturer"]);
    if (opt.count("--hw-version")) memcpy(rec.hwVersion, hw, 2);
    if (opt.count("--fw-version")) memcpy(rec.fwVersion, fw, 2);
    if (opt.count("--capacity")) rec.capacity = capacity;
    if (cost) rec.pinCost = cost;  // existing hashes and copies follow at their PIN's next use
    // Both counters grow on every insert and remove, so a reader can tell the slot changed.
    rec.hasToken = true;
    rec.present = true;
    rec.presenceCounter++;
    rec.revision++;
    // Announced before the rename, as the module does: the record says who
    // may log in, and a tool killed after its rename must not leave other
    // processes writing back the record it replaced.
    rc = announce(&lock, &rec);
    if (rc == ST_OK) rc = stSaveToken(c.root, slot, rec);
    // When stCleanupStore returns nonzero after a new token, the generation moves a second time.
    if (rc == ST_OK && makeNew && stCleanupStore(c.root, slots)) rc = stStoreBumpGeneration(&lock, nullptr);
    // The lock is released on every path from here, success or failure.
    stStoreLockClose(&lock);
    if (rc != ST_OK) return fail(c, ST_CTL_FAILED, "cannot write the store in " + c.root);
    *c.out += "slot " + std::to_string(slot) + ": " + (makeNew ? "new token inserted\n" : "token inserted\n");
    return ST_CTL_OK;
}

static int cmdRemove(CtlContext &c, const std::vector<std::string> &args) {
    int slot;
    int rc = slotArgument(c, "remove", args, 1, &slot);
    if (rc) return rc;
    // remove takes exactly one slot number.
    if (args.size() > 2) return fail(c, ST_CTL_USAGE, "too many arguments for remove");
    StStoreLock lock;
    int slots;
    rc = openStore(c, &lock, true, &slots);
    if (rc) return rc;
    StTokenRecord rec;
    std::string why;
    std::string msg;
    // The first failing check wins: range, then a damaged record, then no present token.
    if (slot >= slots)
        msg = "slot " + std::to_string(slot) + " is out of range (the store has " + std::to_string(slots) + " slots)";
    else if (stLoadToken(c.root, slot, &rec, &why) != ST_OK)
        msg = "slot " + std::to_string(slot) + " is damaged: " + why;
    else if (!rec.present)
        msg = "slot " + std::to_string(slot) + " holds no token";
    if (!msg.empty()) {
        stStoreLockClose(&lock);
        return fail(c, ST_CTL_FAILED, msg);
    }
    // hasToken stays true, so the token with its PINs and objects can be inserted again; status
    // shows it as not present.
    rec.present = false;
    rec.presenceCounter++;
    rec.revision++;
    rc = announce(&lock, &rec);
    if (rc == ST_OK) rc = stSaveToken(c.root, slot, rec);
    stStoreLockClose(&lock);
    if (rc != ST_OK) return fail(c, ST_CTL_FAILED, "cannot write the store in " + c.root);
    *c.out += "slot " + std::to_string(slot) + ": token removed\n";
    return ST_CTL_OK;
}

// Known codes print by name and others as eight hex digits, e.g. 0x80000001.
static std::string rvText(CK_RV rv) {
    const char *name = stRvName(rv);
    if (name) return name;
    char buf[24];
    snprintf(buf, sizeof buf, "0x%08lx", (unsigned long)rv);
    return buf;
}

static int cmdFault(CtlContext &c, const std::vector<std::string> &args) {
    // Only the exact form "fault clear" clears; with anything after it, "clear" is read as a
    // function name.
    bool clear = args.size() == 2 && args[1] == "clear";
    StFault fault;
    // A count of -1 means the fault answers until cleared.
    fault.count = -1;
    if (!clear) {
        if (args.size() < 3) return fail(c, ST_CTL_USAGE, "fault needs FUNCTION CKR_NAME [COUNT] or clear");
        if (args.size() > 4) return fail(c, ST_CTL_USAGE, "too many arguments for fault");
        fault.function = args[1];
        int fn = stFunctionIndex(fault.function);
        if (fn < 0) return fail(c, ST_CTL_USAGE, "unknown function \"" + args[1] + "\"");
        if (fn == STF_C_GetFunctionList || fn == STF_C_Initialize || fn == STF_C_Finalize)
            return fail(c, ST_CTL_USAGE,
                        args[1] + " takes no faults (every entry point but C_GetFunctionList, C_Initialize and "
                                  "C_Finalize does)");
        if (!stRvFromName(args[2], &fault.rv)) return fail(c, ST_CTL_USAGE, "unknown return code \"" + args[2] + "\"");
        unsigned long long count;
        if (args.size() == 4) {
            // COUNT must be 1 to 1,000,000,000, and a given count limits the fault to that many
            // calls.
            if (!parseNumber(args[3], 1000000000ULL, &count) || count == 0)
                return fail(c, ST_CTL_USAGE, "bad count \"" + args[3] + "\" (a number from 1)");
            fault.count = (long)count;
        }
    }
    StStoreLock lock;
    int slots;
    int rc = openStore(c, &lock, true, &slots);
    if (rc) return rc;
    std::vector<StFault> faults;
    std::string why;
    stLoadFaults(c.root, &faults, &why);  // a damaged list is replaced
    if (clear) {
        faults.clear();
    } else {
        // There is one fault per function. An earlier entry for the same function is dropped, i--
        // keeps the index on the element that moved into its place, and the new fault goes last.
        for (size_t i = 0; i < faults.size(); ++i)
            if (faults[i].function == fault.function) faults.erase(faults.begin() + (long)i--);
        faults.push_back(fault);
    }
    rc = stSaveFaults(c.root, faults);
    // The generation moves so running modules pick up the changed list.
    if (rc == ST_OK) rc = stStoreBumpGeneration(&lock, nullptr);
    stStoreLockClose(&lock);
    if (rc != ST_OK) return fail(c, ST_CTL_FAILED, "cannot write the store in " + c.root);
    if (clear) *c.out += "faults cleared\n";
    else
        *c.out += "fault set: " + fault.function + " answers " + rvText(fault.rv) +
                  (fault.count < 0 ? std::string(" until cleared\n")
                                   : " for " + std::to_string(fault.count) + " call(s)\n");
    return ST_CTL_OK;
}

// Unlike the blank padding setText writes, this also strips trailing NULs.
static std::string trimmed(const uint8_t *field, size_t len) {
    std::string s((const char *)field, len);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
}

static int cmdStatus(CtlContext &c, const std::vector<std::string> &args) {
    // status takes no arguments.
    if (args.size() > 1) return fail(c, ST_CTL_USAGE, "too many arguments for status");
    StStoreLock lock;
    int slots;
    // status takes the lock shared, since it only reads.
    int rc = openStore(c, &lock, false, &slots);
    if (rc) return rc;
    std::string &o = *c.out;
    o += "store: " + c.root + "\n";
    o += "slots: " + std::to_string(slots) + "\n";
    for (int slot = 0; slot < slots; ++slot) {
        std::string head = "slot " + std::to_string(slot) + ": ";
        StTokenRecord rec;
        std::string why;
        std::vector<StObjectRecord> objects;
        std::vector<std::string> damagedObjects;
        // Objects are loaded only for a slot with a token. A failure in either read prints the
        // slot as damaged and skips its details.
        if (stLoadToken(c.root, slot, &rec, &why) != ST_OK ||
            (rec.hasToken && stLoadObjects(c.root, slot, rec.epoch, &objects, &damagedObjects, &why) != ST_OK)) {
            o += head + "damaged: " + why + "\n";
            continue;
        }
        if (!rec.hasToken) {
            o += head + "empty\n";
            continue;
        }
        o += head + (rec.present ? "present\n" : "not present (token kept for re-insertion)\n");
        // Private objects are sealed: their size is stored beside them, and
        // a module that found one damaged noted it in damaged.txt.
        std::map<std::string, std::string> notes;
        stLoadDamageNotes(c.root, slot, &notes);
        uint64_t used = 0;
        size_t count = 0;
        for (const StObjectRecord &obj : objects) {
            // An unfinished group write is not on the token (the next start removes it).
            if (std::find(rec.pending.begin(), rec.pending.end(), obj.id) != rec.pending.end()) continue;
            std::string name = stObjectFileName(rec.epoch, obj.id);
            auto note = notes.find(name);
            // A sealed object counts as damaged only while the note names its current fingerprint;
            // an object with a different fingerprint is no longer covered by the note.
            if (obj.sealed && note != notes.end() && note->second == obj.fingerprint) {
                damagedObjects.push_back("slot" + std::to_string(slot) + "/" + name + ": " + stSealFailedReason);
                continue;
            }
            // After conversion, an unsealed object whose attributes call for sealing is listed as
            // damaged and not counted.
            if (!obj.sealed && rec.converted && stMustSeal(obj.attrs)) {
                damagedObjects.push_back("slot" + std::to_string(slot) + "/" + name + ": " + stPlainPrivateReason);
                continue;
            }
            // Sealed objects count their stored sealed size and others the size of their
            // attributes. Damaged and pending objects count toward neither the used bytes nor the
            // object count.
            used += obj.sealed ? obj.sealedBytes : stObjectBytes(obj.attrs);
            ++count;
        }
        char line[160];
        o += "  label: " + trimmed(rec.label, 32) + "\n";
        o += "  serial: " + trimmed(rec.serial, 16) + "\n";
        o += "  model: " + trimmed(rec.model, 16) + "\n";
        o += "  manufacturer: " + trimmed(rec.manufacturer, 32) + "\n";
        snprintf(line, sizeof line, "  versions: hardware %u.%u, firmware %u.%u\n", rec.hwVersion[0], rec.hwVersion[1],
                 rec.fwVersion[0], rec.fwVersion[1]);
        o += line;
        o += std::string("  initialized: ") + (rec.initialized ? "yes" : "no") + "\n";
        o += std::string("  user PIN set: ") + (rec.userPin.set ? "yes" : "no") + "\n";
        // Whether the copies exist, never their bytes: a token without an SO
        // copy cannot have its user PIN reset without losing private objects.
        o += std::string("  token key copies: user ") + (rec.userKey.set ? "yes" : "no") + ", SO " +
             (rec.soKey.set ? "yes" : "no") + "\n";
        snprintf(line, sizeof line, "  failed logins: user %u of %u, SO %u of %u\n", rec.userFailed,
                 rec.policy.maxFailed, rec.soFailed, (unsigned)ST_SO_MAX_FAILED);
        o += line;
        snprintf(line, sizeof line, "  PIN cost: %u rounds\n", (unsigned)rec.pinCost);
        o += line;
        // Only models with a PIN policy print its values.
        if (stModelHasPolicy(rec.model))
            snprintf(line, sizeof line, "  policy: complexity %u, max failed logins %u, PIN length %u to %u\n",
                     rec.policy.complexity, rec.policy.maxFailed, rec.policy.minLen, rec.policy.maxLen);
        else
            snprintf(line, sizeof line, "  policy: none (model without PIN policy)\n");
        o += line;
        snprintf(line, sizeof line, "  memory: %llu of %llu bytes used\n", (unsigned long long)used,
                 (unsigned long long)rec.capacity);
        o += line;
        o += "  objects: " + std::to_string(count) + "\n";
        for (const std::string &d : damagedObjects) o += "  damaged object (skipped): " + d + "\n";
    }
    std::vector<StFault> faults;
    std::string why;
    // A damaged fault list is reported, but status still succeeds.
    if (stLoadFaults(c.root, &faults, &why) != ST_OK) o += "faults: damaged: " + why + "\n";
    else if (faults.empty()) o += "faults: none\n";
    else {
        o += "faults:\n";
        for (const StFault &f : faults)
            o += "  " + f.function + " answers " + rvText(f.rv) +
                 (f.count < 0 ? std::string(" until cleared\n") : " for " + std::to_string(f.count) + " more call(s)\n");
    }
    stStoreLockClose(&lock);
    return ST_CTL_OK;
}

static int run(std::vector<std::string> &args, std::string *out, std::string *err) {
    CtlContext c;
    c.out = out;
    c.err = err;
    // --dir is recognised only as the first argument and is removed, so args[0] is the command.
    // Without it, QUENVAR_SOFTTOKEN_DIR is used, then the default root.
    if (!args.empty() && args[0] == "--dir") {
        if (args.size() < 2) return fail(c, ST_CTL_USAGE, "option --dir needs a value");
        c.root = args[1];
        args.erase(args.begin(), args.begin() + 2);
    } else {
        c.root = stGetEnv("QUENVAR_SOFTTOKEN_DIR");
        if (c.root.empty()) c.root = stDefaultStoreRoot();
    }
    if (args.empty()) {
        fail(c, ST_CTL_USAGE, "no command given");
        *err += kUsage;
        return ST_CTL_USAGE;
    }
    const std::string &cmd = args[0];
    if (cmd == "--help" || cmd == "help") {
        *out += kUsage;
        return ST_CTL_OK;
    }
    // Each handler gets args with the command at index 0, so its options start at 1.
    if (cmd == "init") return cmdInit(c, args);
    if (cmd == "insert") return cmdInsert(c, args);
    if (cmd == "remove") return cmdRemove(c, args);
    if (cmd == "fault") return cmdFault(c, args);
    if (cmd == "status") return cmdStatus(c, args);
    return fail(c, ST_CTL_USAGE, "unknown command \"" + cmd + "\"");
}

int stCtlRun(const std::vector<std::string> &argsIn, std::string *out, std::string *err) {
    // Works on a copy so the arguments can be wiped without changing the caller's vector. Every
    // argument is wiped, not just PINs.
    std::vector<std::string> args = argsIn;
    int rc = run(args, out, err);
    // The copy may hold an SO PIN.
    for (std::string &a : args)
        if (!a.empty()) stWipe(&a[0], a.size());
    return rc;
}
