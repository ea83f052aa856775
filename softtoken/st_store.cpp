// Reading and writing the store files (layout in st_store.h).
#include "st_store.h"

#include <cstdio>
#include <cstring>
#include <mutex>

// Version 2 added the token key's copies and sealed private objects. Files of
// version 1 are still read (private values in the clear, no token key) and
// are written as version 2 the next time they change.
static const char kFormat[] = "2";
// Files whose format line is this older value are still accepted by loadKv and parseKeyCopy;
// stSaveRoot, stSaveToken, stSaveObject, stSaveDamageNotes and stSaveFaults only ever write
// kFormat.
static const char kFormatV1[] = "1";
// Shared text so callers can tell an integrity failure of sealed values apart from other damage
// reasons by comparing against it; stUnsealObject puts it in *reason when stAesGcmOpen reports
// ST_ERR_DAMAGED.
const char stSealFailedReason[] = "private values fail their integrity check";

// Decides how an attribute value is written to and read back from an object file. Numbers become
// "u:" lines, flags become "b:" lines, and every type not listed here is kept as raw hex bytes.
StAttrKind stAttrKind(CK_ATTRIBUTE_TYPE type) {
    switch (type) {
    case CKA_CLASS:
    case CKA_CERTIFICATE_TYPE:
    case CKA_CERTIFICATE_CATEGORY:
    case CKA_KEY_TYPE:
    case CKA_MODULUS_BITS:
    case CKA_PRIME_BITS:
    case CKA_SUBPRIME_BITS:
    case CKA_VALUE_BITS:
    case CKA_VALUE_LEN:
    case CKA_KEY_GEN_MECHANISM:
        return ST_ATTR_ULONG;
    case CKA_TOKEN:
    case CKA_PRIVATE:
    case CKA_TRUSTED:
    case CKA_SENSITIVE:
    case CKA_ENCRYPT:
    case CKA_DECRYPT:
    case CKA_WRAP:
    case CKA_UNWRAP:
    case CKA_SIGN:
    case CKA_SIGN_RECOVER:
    case CKA_VERIFY:
    case CKA_VERIFY_RECOVER:
    case CKA_DERIVE:
    case CKA_EXTRACTABLE:
    case CKA_LOCAL:
    case CKA_NEVER_EXTRACTABLE:
    case CKA_ALWAYS_SENSITIVE:
    case CKA_MODIFIABLE:
    case CKA_ALWAYS_AUTHENTICATE:
    case CKA_WRAP_WITH_TRUSTED:
        return ST_ATTR_BOOL;
    default:
        return ST_ATTR_BYTES;
    }
}

// Storage cost of one attribute against the token's capacity. Numeric attributes count as 4 bytes
// whatever sizeof(CK_ULONG) is, so the count is the same on 32- and 64-bit builds.
uint64_t stAttrBytes(CK_ATTRIBUTE_TYPE type, size_t len) {
    return stAttrKind(type) == ST_ATTR_ULONG ? 4 : (uint64_t)len;
}

// Sums stAttrBytes over every attribute, e.g. CKA_CLASS (4) plus a 5-byte CKA_LABEL gives 9. The
// result is also sealed into the additional data of private objects and checked again on
// unsealing.
uint64_t stObjectBytes(const StAttrMap &attrs) {
    uint64_t total = 0;
    for (const auto &a : attrs) total += stAttrBytes(a.first, a.second.size());
    return total;
}

// Lowercase, two digits per byte, high nibble first: {0x0a, 0xff} gives "0aff". Empty input gives
// an empty string.
std::string stHex(const uint8_t *data, size_t len) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (size_t i = 0; i < len; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

// Accepts both cases, so hand-edited uppercase hex still reads, though stHex only writes
// lowercase.
static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Inverse of stHex. Odd length or any non-hex character fails; on failure *out may still hold the
// bytes decoded so far, so callers must not use it then. Empty text succeeds with an empty vector.
bool stUnhex(const std::string &text, std::vector<uint8_t> *out) {
    out->clear();
    if (text.size() % 2) return false;
    out->reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = hexDigit(text[i]), lo = hexDigit(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back((uint8_t)(hi * 16 + lo));
    }
    return true;
}

// 64-bit hash: each byte is xored in and then multiplied, so reordered or changed bytes give a
// different value. It detects accidental damage such as truncation, not deliberate edits.
static uint64_t fnv1a(const char *p, size_t len) {
    uint64_t h = 1469598103934665603ULL;
    for (size_t i = 0; i < len; ++i) {
        h ^= (uint8_t)p[i];
        h *= 1099511628211ULL;
    }
    return h;
}

// Writes one "key=value" line per pair in the given order and appends a check line over all
// preceding text. Example: {format,2},{slots,3} gives "format=2\nslots=3\ncheck=" plus 16 hex
// digits and a newline.
std::string stKvFormat(const std::vector<std::pair<std::string, std::string>> &lines) {
    std::string text;
    for (const auto &l : lines) text += l.first + "=" + l.second + "\n";
    char check[40];
    snprintf(check, sizeof check, "check=%016llx\n", (unsigned long long)fnv1a(text.data(), text.size()));
    return text + check;
}

// Reverses stKvFormat. The check line must be the last thing in the file and match exactly, so
// trailing bytes, a cut-off file or a changed byte all fail with a reason in *why; kv never
// receives the check line itself.
bool stKvParse(const std::string &text, std::map<std::string, std::string> *kv, std::string *why) {
    kv->clear();
    // Last occurrence, since a value before it could itself contain the text "check=".
    size_t checkPos = text.rfind("check=");
    if (text.empty()) {
        *why = "empty file";
        return false;
    }
    // The check must start a line; "xcheck=..." at the end of a value line does not count.
    if (checkPos == std::string::npos || (checkPos > 0 && text[checkPos - 1] != '\n')) {
        *why = "no check line (truncated?)";
        return false;
    }
    char expect[40];
    snprintf(expect, sizeof expect, "check=%016llx\n", (unsigned long long)fnv1a(text.data(), checkPos));
    // compare to end of text: anything after the expected check line, even one extra character,
    // makes the file damaged.
    if (text.compare(checkPos, std::string::npos, expect) != 0) {
        *why = "check value does not match the content";
        return false;
    }
    size_t pos = 0;
    int lineNo = 0;
    // Every line before checkPos ends in '\n' because the check line was matched right after one,
    // so find never returns npos here.
    while (pos < checkPos) {
        ++lineNo;
        size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        size_t eq = line.find('=');
        // Splits at the first '=', so values may contain '=' or be empty, but keys may not be
        // empty.
        if (eq == std::string::npos || eq == 0) {
            *why = "line " + std::to_string(lineNo) + " is not key=value";
            return false;
        }
        // A repeated key is damage rather than last-one-wins, so a file never silently has two
        // values for one setting.
        if (!kv->emplace(line.substr(0, eq), line.substr(eq + 1)).second) {
            *why = "line " + std::to_string(lineNo) + " repeats key " + line.substr(0, eq);
            return false;
        }
    }
    return true;
}

// Plain decimal only: no sign, spaces or prefix, at most 20 characters, leading zeros allowed.
// Empty text is rejected.
static bool parseU64(const std::string &s, uint64_t *v) {
    if (s.empty() || s.size() > 20) return false;
    uint64_t r = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        uint64_t next = r * 10 + (uint64_t)(c - '0');
        // A digit that makes the value wrap past 64 bits leaves next/10 different from r, so such
        // text is rejected instead of wrapping.
        if (next / 10 != r) return false;
        r = next;
    }
    *v = r;
    return true;
}

static bool parseU32(const std::string &s, uint32_t *v) {
    uint64_t r;
    // Range check on top of parseU64, e.g. "4294967296" fails.
    if (!parseU64(s, &r) || r > 0xFFFFFFFFULL) return false;
    *v = (uint32_t)r;
    return true;
}

// Reads key into a fixed byte field, e.g. the 32 label bytes.
static bool getFixedHex(const std::map<std::string, std::string> &kv, const char *key, uint8_t *out, size_t len) {
    auto it = kv.find(key);
    std::vector<uint8_t> bytes;
    // Missing key, bad hex and wrong length all count as failure; out is only written on success.
    if (it == kv.end() || !stUnhex(it->second, &bytes) || bytes.size() != len) return false;
    memcpy(out, bytes.data(), len);
    return true;
}

// "-" marks an unset PIN; otherwise "iterations:salt:hash" with salt and hash in hex, the form
// parsePin reads back.
static std::string pinText(const StPinHash &p) {
    if (!p.set) return "-";
    return std::to_string(p.iterations) + ":" + stHex(p.salt, ST_SALT_LEN) + ":" + stHex(p.hash, ST_HASH_LEN);
}

// Clears *p first, so "-" yields set == false with zeroed salt and hash. The first and last colons
// split the text, so an extra colon lands in the salt part and fails its hex decode.
static bool parsePin(const std::string &s, StPinHash *p) {
    memset(p, 0, sizeof *p);
    if (s == "-") return true;
    size_t a = s.find(':'), b = s.rfind(':');
    if (a == std::string::npos || a == b) return false;
    std::vector<uint8_t> salt, hash;
    // Zero iterations are rejected as well as non-numbers, so a loaded PIN record always has at
    // least one iteration.
    if (!parseU32(s.substr(0, a), &p->iterations) || p->iterations == 0) return false;
    if (!stUnhex(s.substr(a + 1, b - a - 1), &salt) || salt.size() != ST_SALT_LEN) return false;
    if (!stUnhex(s.substr(b + 1), &hash) || hash.size() != ST_HASH_LEN) return false;
    memcpy(p->salt, salt.data(), ST_SALT_LEN);
    memcpy(p->hash, hash.data(), ST_HASH_LEN);
    p->set = true;
    return true;
}

// "major.minor" with each part 0..255, e.g. "1.0" gives {1, 0}; the form stSaveToken prints with
// "%u.%u".
static bool parseVersion(const std::string &s, uint8_t *v) {
    size_t dot = s.find('.');
    uint32_t major, minor;
    if (dot == std::string::npos || !parseU32(s.substr(0, dot), &major) || !parseU32(s.substr(dot + 1), &minor) ||
        major > 255 || minor > 255)
        return false;
    v[0] = (uint8_t)major;
    v[1] = (uint8_t)minor;
    return true;
}

// Fills the field with spaces and copies at most len bytes of text with no terminating NUL, so ""
// gives an all-blank field and longer text is cut.
static void padField(uint8_t *field, size_t len, const char *text) {
    memset(field, ' ', len);
    memcpy(field, text, strlen(text) < len ? strlen(text) : len);
}

// Sets identity, PINs, key copies, counters and policy to their starting values. It does not touch
// present, presenceCounter, revision or epoch; callers such as stLoadToken set those themselves.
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
    // No PINs and no token-key copies: set stays false, so pinText writes "-" for both.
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
}

// Slot n's files live in "slot<n>" under the root, e.g. "slot0".
std::string stSlotDir(const std::string &root, int slot) { return stJoinPath(root, "slot" + std::to_string(slot)); }

// Epoch 3, id 17 gives "obj-3-17.txt"; parseObjectName turns it back into the two numbers.
std::string stObjectFileName(uint64_t epoch, uint64_t id) {
    return "obj-" + std::to_string(epoch) + "-" + std::to_string(id) + ".txt";
}

// Loads a key=value file; *why gets "<name>: <reason>".
static int loadKv(const std::string &path, const std::string &name, std::map<std::string, std::string> *kv,
                  std::string *why) {
    // Result codes: ST_ERR_MISSING when absent, the read's own code on other read errors,
    // ST_ERR_DAMAGED for a failed check or a format other than "1" or "2".
    std::string text;
    int rc = stFsReadFile(path, &text);
    if (rc == ST_ERR_MISSING) {
        *why = name + ": missing";
        return rc;
    }
    if (rc != ST_OK) {
        *why = name + ": cannot be read";
        return rc;
    }
    std::string reason;
    // The reason from stKvParse is prefixed with the shown name, e.g. "store.txt: empty file".
    if (!stKvParse(text, kv, &reason)) {
        *why = name + ": " + reason;
        return ST_ERR_DAMAGED;
    }
    auto f = kv->find("format");
    if (f == kv->end() || (f->second != kFormat && f->second != kFormatV1)) {
        *why = name + ": unknown format version";
        return ST_ERR_DAMAGED;
    }
    return ST_OK;
}

// Reads the slot count from store.txt; it must be 1..ST_MAX_SLOTS. A missing "slots" key reads as
// empty text and fails the same way as a bad number.
int stLoadRoot(const std::string &root, int *slotCount, std::string *why) {
    std::map<std::string, std::string> kv;
    int rc = loadKv(stJoinPath(root, "store.txt"), "store.txt", &kv, why);
    if (rc != ST_OK) return rc;
    uint32_t n = 0;
    if (!parseU32(kv["slots"], &n) || n < 1 || n > ST_MAX_SLOTS) {
        *why = "store.txt: bad slot count";
        return ST_ERR_DAMAGED;
    }
    *slotCount = (int)n;
    return ST_OK;
}

// Rewrites store.txt whole through stFsWriteAtomic, always in the current format.
int stSaveRoot(const std::string &root, int slotCount) {
    return stFsWriteAtomic(stJoinPath(root, "store.txt"),
                           stKvFormat({{"format", kFormat}, {"slots", std::to_string(slotCount)}}));
}

// A version 1 file has no copies; a version 2 file must name both.
static bool parseKeyCopy(std::map<std::string, std::string> &kv, const char *key, StWrappedKey *w) {
    memset(w, 0, sizeof *w);
    // kv is taken by non-const reference because operator[] is used, which inserts an empty value
    // for absent keys. A version 1 file with a copy present counts as bad.
    if (kv["format"] == kFormatV1) return !kv.count(key);
    return kv.count(key) && stWrappedKeyParse(kv[key], w);
}

// Additional data for a wrapped token key: a fixed prefix, the token uid, its epoch and the role,
// so the user copy cannot stand in for the SO copy or for another token's or epoch's copy.
std::string stTokenKeyAad(const StTokenRecord &rec, bool so) {
    return std::string("quenvar-token-key\n") + rec.uid + "\n" + std::to_string(rec.epoch) + (so ? "\nso" : "\nuser");
}

// Parses slot<n>/token.txt into *rec; the first bad field stops the checks and is named in *why.
// *rec is only written on success, and an empty slot comes back as factory defaults with hasToken
// false.
int stLoadToken(const std::string &root, int slot, StTokenRecord *rec, std::string *why) {
    std::string name = "slot" + std::to_string(slot) + "/token.txt";
    std::map<std::string, std::string> kv;
    int rc = loadKv(stJoinPath(stSlotDir(root, slot), "token.txt"), name, &kv, why);
    if (rc != ST_OK) return rc;
    StTokenRecord r;
    memset(r.label, 0, sizeof r.label);
    // Anything but "1", including an absent key, reads as false.
    r.hasToken = kv["token"] == "1";
    r.present = kv["present"] == "1";
    const char *bad = nullptr;
    r.changedAt = 0;
    // changed_at may be absent (then 0), while presence and revision are required.
    if (kv.count("changed_at") && !parseU64(kv["changed_at"], &r.changedAt)) bad = "changed_at";
    else if (!parseU64(kv["presence"], &r.presenceCounter)) bad = "presence";
    else if (!parseU64(kv["revision"], &r.revision)) bad = "revision";
    else if (r.present && !r.hasToken) bad = "present";
    if (!bad && r.hasToken) {
        std::string pol = kv["policy"];
        unsigned c, m, lo, hi;
        char tail;
        r.uid = kv["uid"];
        // An empty uid is damage; token-key and object additional data both embed the uid.
        if (r.uid.empty()) bad = "uid";
        else if (!getFixedHex(kv, "label", r.label, 32)) bad = "label";
        else if (!getFixedHex(kv, "manufacturer", r.manufacturer, 32)) bad = "manufacturer";
        else if (!getFixedHex(kv, "model", r.model, 16)) bad = "model";
        else if (!getFixedHex(kv, "serial", r.serial, 16)) bad = "serial";
        else if (!parseVersion(kv["hw_version"], r.hwVersion)) bad = "hw_version";
        else if (!parseVersion(kv["fw_version"], r.fwVersion)) bad = "fw_version";
        else if (kv["initialized"] != "0" && kv["initialized"] != "1") bad = "initialized";
        else if (!parsePin(kv["so_pin"], &r.soPin)) bad = "so_pin";
        else if (!parsePin(kv["user_pin"], &r.userPin)) bad = "user_pin";
        else if (!parseKeyCopy(kv, "user_key", &r.userKey)) bad = "user_key";
        else if (!parseKeyCopy(kv, "so_key", &r.soKey)) bad = "so_key";
        else if (!parseU32(kv["so_failed"], &r.soFailed)) bad = "so_failed";
        else if (!parseU32(kv["user_failed"], &r.userFailed)) bad = "user_failed";
        else if (sscanf(pol.c_str(), "%u,%u,%u,%u%c", &c, &m, &lo, &hi, &tail) != 4) bad = "policy";
        else if (!parseU64(kv["capacity"], &r.capacity)) bad = "capacity";
        else if (!parseU64(kv["epoch"], &r.epoch)) bad = "epoch";
        else if (!parseU64(kv["next_object"], &r.nextObject)) bad = "next_object";
        // The policy values are only copied once every field has parsed, because c, m, lo and hi
        // stay unset when an earlier check failed.
        if (!bad) {
            r.initialized = kv["initialized"] == "1";
            r.policy.complexity = c;
            r.policy.maxFailed = m;
            r.policy.minLen = lo;
            r.policy.maxLen = hi;
        }
    }
    // e.g. "slot1/token.txt: bad value for so_pin".
    if (bad) {
        *why = name + ": bad value for " + bad;
        return ST_ERR_DAMAGED;
    }
    // For a slot without a token only presence, change time, revision and epoch are kept; every
    // other field comes from stTokenFactoryDefaults so no stale values survive.
    if (!r.hasToken) {
        StTokenRecord empty;
        stTokenFactoryDefaults(&empty);
        empty.hasToken = false;
        empty.present = false;
        empty.presenceCounter = r.presenceCounter;
        empty.changedAt = r.changedAt;
        empty.revision = r.revision;
        // Here epoch is optional: a missing or unparsable value leaves 0 rather than failing the
        // load.
        uint64_t epoch = 0;
        parseU64(kv["epoch"], &epoch);
        empty.epoch = epoch;
        r = empty;
    }
    *rec = r;
    return ST_OK;
}

// Always writes the current format, including both key copies, so a version 1 token file becomes
// version 2 on its first save. Token-specific lines are only written when hasToken is set,
// matching what stLoadToken requires.
int stSaveToken(const std::string &root, int slot, const StTokenRecord &r) {
    std::vector<std::pair<std::string, std::string>> lines = {
        {"format", kFormat},
        {"token", r.hasToken ? "1" : "0"},
        {"present", r.present ? "1" : "0"},
        {"presence", std::to_string(r.presenceCounter)},
        {"changed_at", std::to_string(r.changedAt)},
        {"revision", std::to_string(r.revision)},
        {"epoch", std::to_string(r.epoch)},
    };
    if (r.hasToken) {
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
        };
        lines.insert(lines.end(), more.begin(), more.end());
    }
    std::string dir = stSlotDir(root, slot);
    // The slot folder may not exist yet for a slot that has never been written.
    if (stFsMkdir(dir) != ST_OK) return ST_ERR_IO;
    return stFsWriteAtomic(stJoinPath(dir, "token.txt"), stKvFormat(lines));
}

// "obj-E-I.txt" -> E and I; anything else (temporary files included) is not an object file.
static bool parseObjectName(const std::string &name, uint64_t *epoch, uint64_t *id) {
    // Requires the "obj-" prefix and ".txt" suffix, so names such as "obj-3-17.txt.tmp" are not
    // treated as objects.
    if (name.size() < 10 || name.compare(0, 4, "obj-") != 0 || name.compare(name.size() - 4, 4, ".txt") != 0)
        return false;
    // The middle between prefix and suffix, e.g. "3-17"; the first dash separates epoch from id.
    std::string mid = name.substr(4, name.size() - 8);
    size_t dash = mid.find('-');
    return dash != std::string::npos && parseU64(mid.substr(0, dash), epoch) && parseU64(mid.substr(dash + 1), id);
}

// Fills obj->attrs from "attr.<hex type>=<kind>:<value>" lines. Any other key except format, id
// and check is damage, so unknown content is reported rather than dropped.
static int parseObject(const std::map<std::string, std::string> &kv, StObjectRecord *obj, std::string *reason) {
    obj->attrs.clear();
    for (const auto &e : kv) {
        if (e.first == "format" || e.first == "id" || e.first == "check") continue;
        unsigned long type = 0;
        char tail;
        // sscanf must convert the type and find no trailing character, so "attr.10zz" is rejected;
        // the value must start with one kind letter and a colon.
        if (e.first.compare(0, 5, "attr.") != 0 || sscanf(e.first.c_str() + 5, "%lx%c", &type, &tail) != 1 ||
            e.second.size() < 2 || e.second[1] != ':') {
            *reason = "unexpected line " + e.first;
            return ST_ERR_DAMAGED;
        }
        std::string val = e.second.substr(2);
        std::vector<uint8_t> bytes;
        char kind = e.second[0];
        // 'b' accepts only "0" or "1"; any other flag text falls through to the final branch and
        // is reported as a bad value.
        if (kind == 'b' && (val == "0" || val == "1")) {
            bytes.push_back(val == "1" ? CK_TRUE : CK_FALSE);
        } else if (kind == 'u') {
            uint64_t v;
            if (!parseU64(val, &v) || v > ST_ULONG_STORE_MAX) {
                *reason = "bad number in " + e.first;
                return ST_ERR_DAMAGED;
            }
            // Numbers are stored as native CK_ULONG bytes, the same layout attrLines reads back
            // with memcpy.
            CK_ULONG ul = (CK_ULONG)v;
            bytes.assign((uint8_t *)&ul, (uint8_t *)&ul + sizeof ul);
        } else if (kind != 'x' || !stUnhex(val, &bytes)) {
            *reason = "bad value in " + e.first;
            return ST_ERR_DAMAGED;
        }
        obj->attrs[(CK_ATTRIBUTE_TYPE)type] = bytes;
    }
    return ST_OK;
}

// Same hash as the check line, over the whole file text; stSaveObject computes it on the text it
// writes and stLoadObjects on the text it reads, so an unchanged file gives equal values.
static std::string fingerprint(const std::string &text) {
    char buf[20];
    snprintf(buf, sizeof buf, "%016llx", (unsigned long long)fnv1a(text.data(), text.size()));
    return buf;
}

// "sealed=BYTES:NONCE:DATA" beside format and id, nothing else.
static int parseSealed(const std::map<std::string, std::string> &kv, StObjectRecord *obj, std::string *reason) {
    // Attributes stay empty until stUnsealObject opens the data; only the byte count, nonce and
    // ciphertext are filled here.
    obj->attrs.clear();
    for (const auto &e : kv)
        if (e.first != "format" && e.first != "id" && e.first != "sealed") {
            *reason = "unexpected line " + e.first;
            return ST_ERR_DAMAGED;
        }
    // Callers only come here when the sealed key exists, so at does not throw.
    const std::string &v = kv.at("sealed");
    // Nonce length must be exact and the data must be at least as long as the tag, so the open
    // step never reads past either buffer.
    size_t a = v.find(':'), b = v.rfind(':');
    if (a == std::string::npos || a == b || !parseU64(v.substr(0, a), &obj->sealedBytes) ||
        !stUnhex(v.substr(a + 1, b - a - 1), &obj->nonce) || obj->nonce.size() != ST_NONCE_LEN ||
        !stUnhex(v.substr(b + 1), &obj->sealedData) || obj->sealedData.size() < ST_TAG_LEN) {
        *reason = "bad value in sealed";
        return ST_ERR_DAMAGED;
    }
    obj->sealed = true;
    return ST_OK;
}

// Binds the sealed data to the token uid, epoch, object id and attribute byte count, so a file
// moved to another id, token or epoch, or with a changed size, fails to open.
static std::string objectAad(const std::string &uid, uint64_t epoch, uint64_t id, uint64_t bytes) {
    return "quenvar-object\n" + uid + "\n" + std::to_string(epoch) + "\n" + std::to_string(id) + "\n" +
           std::to_string(bytes);
}

// Opens a sealed record in place. Unsealed records pass unchanged. A failed open is ST_ERR_DAMAGED
// for an integrity failure and ST_ERR_IO otherwise; a parse or size mismatch inside is always
// ST_ERR_DAMAGED.
int stUnsealObject(const StSealKey &sealKey, uint64_t epoch, StObjectRecord *obj, std::string *reason) {
    if (!obj->sealed) return ST_OK;
    std::string aad = objectAad(sealKey.uid, epoch, obj->id, obj->sealedBytes);
    std::vector<uint8_t> plain;
    int rc = stAesGcmOpen(sealKey.key, obj->nonce.data(), (const uint8_t *)aad.data(), aad.size(),
                          obj->sealedData.data(), obj->sealedData.size(), &plain);
    if (rc != ST_OK) {
        *reason = rc == ST_ERR_DAMAGED ? stSealFailedReason : "cannot be opened";
        return rc == ST_ERR_DAMAGED ? ST_ERR_DAMAGED : ST_ERR_IO;
    }
    // The plaintext is itself a check-lined key=value text, so its own check is verified again by
    // stKvParse.
    std::string text(plain.begin(), plain.end());
    stWipe(plain.data(), plain.size());
    std::map<std::string, std::string> kv;
    StObjectRecord open = *obj;
    // Parses into a copy so obj keeps its sealed form if anything below fails.
    rc = stKvParse(text, &kv, reason) ? parseObject(kv, &open, reason) : ST_ERR_DAMAGED;
    // The byte count from the file line is inside the additional data; comparing it to the decoded
    // attributes ties that number to the content as well.
    if (rc == ST_OK && stObjectBytes(open.attrs) != obj->sealedBytes) {
        *reason = "private values do not match their size";
        rc = ST_ERR_DAMAGED;
    }
    // Every plaintext copy (text, parsed values, and on failure the partial attributes) is wiped
    // before returning.
    stWipe(&text[0], text.size());
    for (auto &e : kv) stWipe(&e.second[0], e.second.size());
    if (rc != ST_OK) {
        for (auto &a : open.attrs) stWipe(a.second.data(), a.second.size());
        return ST_ERR_DAMAGED;
    }
    // Only now does obj receive the attributes and lose its sealed flag, so a failed unseal leaves
    // it as it was.
    obj->attrs.swap(open.attrs);
    obj->sealed = false;
    return ST_OK;
}

// Reads every object file of the given epoch from the slot folder. Unreadable or malformed files
// go to *damaged with a reason and are skipped; only a failed folder listing fails the call.
int stLoadObjects(const std::string &root, int slot, uint64_t epoch, std::vector<StObjectRecord> *objects,
                  std::vector<std::string> *damaged, std::string *why) {
    objects->clear();
    damaged->clear();
    std::string dir = stSlotDir(root, slot);
    std::vector<std::string> names;
    int rc = stFsList(dir, &names);
    if (rc != ST_OK) {
        *why = "slot" + std::to_string(slot) + ": folder cannot be listed";
        return rc;
    }
    // Keyed by id, so the result comes back sorted by id whatever order the folder listing used.
    std::map<uint64_t, StObjectRecord> byId;
    for (const std::string &name : names) {
        uint64_t e, id;
        // Files of older epochs are skipped here; stCleanupStore removes them.
        if (!parseObjectName(name, &e, &id) || e != epoch) continue;
        std::string shown = "slot" + std::to_string(slot) + "/" + name;
        std::map<std::string, std::string> kv;
        std::string fileWhy;
        rc = loadKv(stJoinPath(dir, name), shown, &kv, &fileWhy);
        if (rc == ST_ERR_MISSING) continue;  // destroyed between listing and reading
        if (rc != ST_OK) {
            damaged->push_back(fileWhy);
            continue;
        }
        StObjectRecord obj;
        obj.id = id;
        std::string reason;
        std::string text;
        // The file is read a second time for the fingerprint; if that read fails the fingerprint
        // stays at its default.
        if (stFsReadFile(stJoinPath(dir, name), &text) == ST_OK) obj.fingerprint = fingerprint(text);
        // A record with a "sealed" line must be in the sealed form only; without it, plain
        // attribute lines are expected.
        if (kv.count("sealed") ? parseSealed(kv, &obj, &reason) != ST_OK : parseObject(kv, &obj, &reason) != ST_OK) {
            damaged->push_back(shown + ": " + reason);
            continue;
        }
        byId[id] = obj;
    }
    for (auto &e : byId) objects->push_back(e.second);
    return ST_OK;
}

// One line per attribute in map order. A flag or number whose byte length is not the expected one
// is written as hex, so it still reads back byte for byte.
static std::vector<std::pair<std::string, std::string>> attrLines(const StObjectRecord &obj) {
    std::vector<std::pair<std::string, std::string>> lines;
    for (const auto &a : obj.attrs) {
        char key[32];
        // e.g. type 0x100 becomes "attr.00000100", the form parseObject reads with "%lx".
        snprintf(key, sizeof key, "attr.%08lx", (unsigned long)a.first);
        std::string val;
        StAttrKind kind = stAttrKind(a.first);
        if (kind == ST_ATTR_BOOL && a.second.size() == 1) {
            val = a.second[0] ? "b:1" : "b:0";
        } else if (kind == ST_ATTR_ULONG && a.second.size() == sizeof(CK_ULONG)) {
            CK_ULONG ul;
            memcpy(&ul, a.second.data(), sizeof ul);
            val = "u:" + std::to_string((unsigned long long)ul);
        } else {
            val = "x:" + stHex(a.second.data(), a.second.size());
        }
        lines.push_back({key, val});
    }
    return lines;
}

// True only for a one-byte CKA_PRIVATE that is not CK_FALSE; an absent or wrongly sized value
// counts as not private.
static bool isPrivate(const StAttrMap &attrs) {
    auto it = attrs.find(CKA_PRIVATE);
    return it != attrs.end() && it->second.size() == 1 && it->second[0] != CK_FALSE;
}

// Writes one object file for obj.id in the given epoch. When a seal key is given and the object is
// private, all attribute lines are sealed into one "sealed" line; otherwise they are written in
// the clear. *written, if given, receives the record as stLoadObjects would read it back.
int stSaveObject(const std::string &root, int slot, uint64_t epoch, const StObjectRecord &obj,
                 const StSealKey *sealKey, StObjectRecord *written) {
    std::vector<std::pair<std::string, std::string>> lines = {{"format", kFormat}, {"id", std::to_string(obj.id)}};
    std::vector<std::pair<std::string, std::string>> attrs = attrLines(obj);
    // Public objects, and all objects when no seal key is passed, stay readable without the token
    // key.
    if (sealKey && isPrivate(obj.attrs)) {
        std::string plain = stKvFormat(attrs);
        // The plaintext is first built as a check-lined text so stUnsealObject can verify it after
        // opening.
        for (auto &a : attrs) stWipe(&a.second[0], a.second.size());
        uint64_t bytes = stObjectBytes(obj.attrs);
        uint8_t nonce[ST_NONCE_LEN];
        std::vector<uint8_t> sealed;
        // Uses the same additional data layout as stUnsealObject.
        std::string aad = objectAad(sealKey->uid, epoch, obj.id, bytes);
        // A fresh random nonce for every write, so rewriting the same object never reuses one.
        int rc = stRandomBytes(nonce, sizeof nonce);
        if (rc == ST_OK)
            rc = stAesGcmSeal(sealKey->key, nonce, (const uint8_t *)aad.data(), aad.size(),
                              (const uint8_t *)plain.data(), plain.size(), &sealed);
        stWipe(&plain[0], plain.size());
        // Nothing is written when random bytes or sealing fail; the plaintext was already wiped.
        if (rc != ST_OK) return ST_ERR_IO;
        lines.push_back({"sealed", std::to_string(bytes) + ":" + stHex(nonce, sizeof nonce) + ":" +
                                       stHex(sealed.data(), sealed.size())});
        if (written) {
            written->id = obj.id;
            written->attrs.clear();
            written->sealed = true;
            written->sealedBytes = bytes;
            written->nonce.assign(nonce, nonce + sizeof nonce);
            written->sealedData = sealed;
        }
    } else {
        lines.insert(lines.end(), attrs.begin(), attrs.end());
        if (written) *written = obj;
    }
    std::string text = stKvFormat(lines);
    // Computed on the exact text written, matching the fingerprint stLoadObjects takes from the
    // file.
    if (written) written->fingerprint = fingerprint(text);
    return stFsWriteAtomic(stJoinPath(stSlotDir(root, slot), stObjectFileName(epoch, obj.id)), text);
}

// Reads "file.<name>=<note>" lines of slot<n>/damaged.txt into *notes, keyed by name. Lines
// without the "file." prefix are ignored.
int stLoadDamageNotes(const std::string &root, int slot, std::map<std::string, std::string> *notes) {
    std::map<std::string, std::string> kv;
    std::string why;
    notes->clear();
    int rc = loadKv(stJoinPath(stSlotDir(root, slot), "damaged.txt"), "damaged.txt", &kv, &why);
    // No damaged.txt simply means no notes; other failures pass their code on.
    if (rc != ST_OK) return rc == ST_ERR_MISSING ? ST_OK : rc;
    for (const auto &e : kv)
        if (e.first.compare(0, 5, "file.") == 0) (*notes)[e.first.substr(5)] = e.second;
    return ST_OK;
}

int stSaveDamageNotes(const std::string &root, int slot, const std::map<std::string, std::string> &notes) {
    std::string path = stJoinPath(stSlotDir(root, slot), "damaged.txt");
    // An empty note set removes the file instead of writing one with no notes.
    if (notes.empty()) return stFsRemove(path);
    std::vector<std::pair<std::string, std::string>> lines = {{"format", kFormat}};
    for (const auto &n : notes) lines.push_back({"file." + n.first, n.second});
    return stFsWriteAtomic(path, stKvFormat(lines));
}

// Removes the object's file; the result is whatever stFsRemove returns.
int stDeleteObject(const std::string &root, int slot, uint64_t epoch, uint64_t id) {
    return stFsRemove(stJoinPath(stSlotDir(root, slot), stObjectFileName(epoch, id)));
}

// Reads "fault.<function>=<hex result> <count>" lines from faults.txt. A missing file means no
// faults. The count must be -1 or positive, and trailing text after the count is rejected.
int stLoadFaults(const std::string &root, std::vector<StFault> *faults, std::string *why) {
    faults->clear();
    std::map<std::string, std::string> kv;
    int rc = loadKv(stJoinPath(root, "faults.txt"), "faults.txt", &kv, why);
    if (rc == ST_ERR_MISSING) return ST_OK;
    if (rc != ST_OK) return rc;
    for (const auto &e : kv) {
        if (e.first == "format") continue;
        unsigned long rv;
        long count;
        char tail;
        // "%lx" also accepts a leading 0x, the form stSaveFaults writes.
        if (e.first.compare(0, 6, "fault.") != 0 ||
            sscanf(e.second.c_str(), "%lx %ld%c", &rv, &count, &tail) != 2 || count == 0 || count < -1) {
            *why = "faults.txt: bad line " + e.first;
            return ST_ERR_DAMAGED;
        }
        // The function name is the key without its "fault." prefix.
        faults->push_back({e.first.substr(6), (CK_RV)rv, count});
    }
    return ST_OK;
}

int stSaveFaults(const std::string &root, const std::vector<StFault> &faults) {
    std::vector<std::pair<std::string, std::string>> lines = {{"format", kFormat}};
    for (const StFault &f : faults) {
        char val[48];
        // Result in hex with 0x and eight digits, then the count, e.g. "0x00000030 2".
        snprintf(val, sizeof val, "0x%08lx %ld", (unsigned long)f.rv, f.count);
        lines.push_back({"fault." + f.function, val});
    }
    return stFsWriteAtomic(stJoinPath(root, "faults.txt"), stKvFormat(lines));
}

// Any name containing ".tmp" counts, wherever it appears.
static bool isTemporary(const std::string &name) { return name.find(".tmp") != std::string::npos; }

// Removes temporary files in the root and in each slot folder, and object files of other epochs
// than the slot's token record. A slot whose token file cannot be read keeps all its object files,
// since the current epoch is unknown.
void stCleanupStore(const std::string &root, int slotCount) {
    std::vector<std::string> names;
    if (stFsList(root, &names) == ST_OK)
        for (const std::string &n : names)
            if (isTemporary(n)) stFsRemove(stJoinPath(root, n));
    for (int slot = 0; slot < slotCount; ++slot) {
        std::string dir = stSlotDir(root, slot);
        StTokenRecord rec;
        std::string why;
        // The token must be read before listing so the current epoch is known when deciding which
        // files are stale.
        bool haveEpoch = stLoadToken(root, slot, &rec, &why) == ST_OK;
        if (stFsList(dir, &names) != ST_OK) continue;
        for (const std::string &n : names) {
            uint64_t e, id;
            if (isTemporary(n) || (haveEpoch && parseObjectName(n, &e, &id) && e != rec.epoch))
                stFsRemove(stJoinPath(dir, n));
        }
    }
}

// One store user at a time per process: fcntl locks belong to the process, so
// they alone would not keep two threads apart.
static std::mutex &storeMutex() {
    // Function-local static, so the mutex exists before first use regardless of static
    // initialization order.
    static std::mutex m;
    return m;
}

// Starts with held and exclusive cleared so stStoreUnlock and stStoreLockClose act correctly on a
// lock never taken.
int stStoreLockOpen(const std::string &root, StStoreLock *lock) {
    lock->held = false;
    lock->exclusive = false;
    return stFsLockOpen(stJoinPath(root, "store.lock"), &lock->file);
}

// Releases a still-held lock first so the process mutex does not stay locked after the file is
// closed.
void stStoreLockClose(StStoreLock *lock) {
    if (lock->held) stStoreUnlock(lock);
    stFsLockClose(&lock->file);
}

// Takes the process mutex before the file lock and keeps both on success; stStoreUnlock releases
// them in reverse order. The mutex stays locked after return until stStoreUnlock.
int stStoreLock(StStoreLock *lock, bool exclusive) {
    storeMutex().lock();
    // On failure the mutex is released again so a failed attempt does not block other threads.
    if (stFsLock(&lock->file, exclusive) != ST_OK) {
        storeMutex().unlock();
        return ST_ERR_IO;
    }
    lock->held = true;
    lock->exclusive = exclusive;
    return ST_OK;
}

void stStoreUnlock(StStoreLock *lock) {
    // Checking held makes a second unlock harmless, e.g. from StCall's destructor after an
    // explicit unlock.
    if (!lock->held) return;
    stFsUnlock(&lock->file);
    lock->held = false;
    storeMutex().unlock();
}

// The generation counter lives in the lock file, read through the same handle that holds the lock.
int stStoreGeneration(StStoreLock *lock, uint64_t *gen) { return stFsLockReadCounter(&lock->file, gen); }

// Reads the counter and writes it back plus one as two separate steps; a refresh elsewhere
// re-reads the store when the value it sees differs from the one it last saw.
int stStoreBumpGeneration(StStoreLock *lock, uint64_t *newGen) {
    uint64_t gen = 0;
    if (stFsLockReadCounter(&lock->file, &gen) != ST_OK) return ST_ERR_IO;
    if (stFsLockWriteCounter(&lock->file, gen + 1) != ST_OK) return ST_ERR_IO;
    if (newGen) *newGen = gen + 1;
    return ST_OK;
}
