// The text form of the store's files: attribute kinds, hex, key=value lines
// with their check line, numbers, and the token key's copies.
#include <cstdio>
#include <cstring>

#include "store/st_format.h"

// Version 2 added the token key's copies and sealed private objects. Files of
// version 1 are still read (private values in the clear, no token key) and
// are written as version 2 the next time they change.
const char stFormat[] = "2";
const char stFormatV1[] = "1";

// Maps each attribute type to how its value is stored; the listed types are numbers or flags, and
// every other type, including ones this switch does not list, falls to plain bytes.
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

uint64_t stAttrBytes(CK_ATTRIBUTE_TYPE type, size_t len) {
    // A number attribute counts as 4 bytes whatever length its value holds, so an 8-byte CKA_CLASS
    // value adds 4 while a 20-byte CKA_ID adds 20.
    return stAttrKind(type) == ST_ATTR_ULONG ? 4 : (uint64_t)len;
}

uint64_t stObjectBytes(const StAttrMap &attrs) {
    uint64_t total = 0;
    for (const auto &a : attrs) total += stAttrBytes(a.first, a.second.size());
    return total;
}

bool stPinCostValid(uint64_t cost) { return cost >= ST_PIN_COST_MIN && cost <= ST_PIN_COST_MAX; }

std::string stHex(const uint8_t *data, size_t len) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Two lowercase digits per byte, high nibble first: 0x3f becomes "3f", so the result is always
    // twice len long.
    out.reserve(len * 2);
    for (size_t i = 0; i < len; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

// Returns the nibble for one hex digit of either case, or -1 so the caller can reject the pair.
static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool stUnhex(const std::string &text, StBytes *out) {
    out->clear();
    // out was cleared above, so an odd length returns false with out empty; a bad digit later
    // returns false with out holding the bytes decoded before it. Empty text yields true and no
    // bytes.
    if (text.size() % 2) return false;
    out->reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = hexDigit(text[i]), lo = hexDigit(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back((uint8_t)(hi * 16 + lo));
    }
    return true;
}

uint64_t stFnv1a(const char *p, size_t len) {
    // Starts from the FNV-1a 64 offset basis; each byte is XORed in before multiplying by the FNV
    // prime, the order that makes it the 1a variant.
    uint64_t h = 1469598103934665603ULL;
    for (size_t i = 0; i < len; ++i) {
        h ^= (uint8_t)p[i];
        h *= 1099511628211ULL;
    }
    return h;
}

std::string stKvFormat(const std::vector<std::pair<std::string, std::string>> &lines) {
    std::string text;
    // Keys and values go in as given, one per line, and the check value covers every byte above
    // it, newlines included: {format,2} gives "format=2\n" followed by "check=" and 16 hex digits.
    for (const auto &l : lines) text += l.first + "=" + l.second + "\n";
    char check[40];
    snprintf(check, sizeof check, "check=%016llx\n", (unsigned long long)stFnv1a(text.data(), text.size()));
    return text + check;
}

bool stKvParse(const std::string &text, std::map<std::string, std::string> *kv, std::string *why) {
    kv->clear();
    // rfind takes the last "check=", so an earlier value holding that text doesn't cut the content
    // short; the match must still start a line, as tested below.
    size_t checkPos = text.rfind("check=");
    if (text.empty()) {
        *why = "empty file";
        return false;
    }
    if (checkPos == std::string::npos || (checkPos > 0 && text[checkPos - 1] != '\n')) {
        *why = "no check line (truncated?)";
        return false;
    }
    char expect[40];
    snprintf(expect, sizeof expect, "check=%016llx\n", (unsigned long long)stFnv1a(text.data(), checkPos));
    // The compare runs to the end of the text, so bytes after the check line's newline, or a
    // missing final newline, fail just like a wrong value.
    if (text.compare(checkPos, std::string::npos, expect) != 0) {
        *why = "check value does not match the content";
        return false;
    }
    size_t pos = 0;
    int lineNo = 0;
    while (pos < checkPos) {
        ++lineNo;
        // checkPos follows a '\n', so every line before it ends in one and end is never npos here.
        size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        // Only the first '=' splits, so values may contain '=' or be empty; an empty key or a
        // blank line is rejected.
        size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0) {
            *why = "line " + std::to_string(lineNo) + " is not key=value";
            return false;
        }
        if (!kv->emplace(line.substr(0, eq), line.substr(eq + 1)).second) {
            *why = "line " + std::to_string(lineNo) + " repeats key " + line.substr(0, eq);
            return false;
        }
    }
    return true;
}


bool stParseU64(const std::string &s, uint64_t *v) {
    // Over 20 digits can't fit in 64 bits; signs and spaces fail the digit test below.
    if (s.empty() || s.size() > 20) return false;
    uint64_t r = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        uint64_t next = r * 10 + (uint64_t)(c - '0');
        // If r*10+d wrapped, dividing back no longer gives r: r=1844674407370955161 with digit 6
        // wraps to 0 and fails, while digit 5 gives 18446744073709551615, the largest value
        // accepted.
        if (next / 10 != r) return false;
        r = next;
    }
    *v = r;
    return true;
}

bool stParseU32(const std::string &s, uint32_t *v) {
    uint64_t r;
    if (!stParseU64(s, &r) || r > 0xFFFFFFFFULL) return false;
    *v = (uint32_t)r;
    return true;
}

// Reads key into a fixed byte field, e.g. the 32 label bytes.
bool stGetFixedHex(const std::map<std::string, std::string> &kv, const char *key, uint8_t *out, size_t len) {
    auto it = kv.find(key);
    StBytes bytes;
    // A missing key, bad hex or a length other than len all fail without touching out.
    if (it == kv.end() || !stUnhex(it->second, &bytes) || bytes.size() != len) return false;
    memcpy(out, bytes.data(), len);
    return true;
}

// Loads a key=value file; *why gets "<name>: <reason>".
int stLoadKv(const std::string &path, const std::string &name, std::map<std::string, std::string> *kv,
                  std::string *why) {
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
    if (!stKvParse(text, kv, &reason)) {
        *why = name + ": " + reason;
        return ST_ERR_DAMAGED;
    }
    auto f = kv->find("format");
    // Both the current and the first format versions load; any other value, or no format line, is
    // damage.
    if (f == kv->end() || (f->second != stFormat && f->second != stFormatV1)) {
        *why = name + ": unknown format version";
        return ST_ERR_DAMAGED;
    }
    return ST_OK;
}

// "obj-E-I.txt" -> E and I; anything else (temporary files included) is not an object file.
bool stParseObjectName(const std::string &name, uint64_t *epoch, uint64_t *id) {
    // "obj-" and ".txt" take 8 characters, leaving the middle for both numbers: "obj-3-17.txt"
    // gives epoch 3 and id 17, while "obj-3-17.txt.tmp" fails the suffix test.
    if (name.size() < 10 || name.compare(0, 4, "obj-") != 0 || name.compare(name.size() - 4, 4, ".txt") != 0)
        return false;
    std::string mid = name.substr(4, name.size() - 8);
    size_t dash = mid.find('-');
    // The first dash splits, so any second dash lands in the id and fails its digit parse.
    return dash != std::string::npos && stParseU64(mid.substr(0, dash), epoch) && stParseU64(mid.substr(dash + 1), id);
}

std::string stFingerprint(const std::string &text) {
    char buf[20];
    snprintf(buf, sizeof buf, "%016llx", (unsigned long long)stFnv1a(text.data(), text.size()));
    return buf;
}


// A copy's conversion state leads its text: "u:" or "c:"; none for a copy of an earlier version.
std::string stWrappedKeyText(const StWrappedKey &w) {
    // An absent copy is written as "-"; otherwise iterations, salt, nonce and data follow as
    // colon-separated fields.
    if (!w.set) return "-";
    const char *state = w.state == ST_COPY_CONVERTED ? "c:" : w.state == ST_COPY_UNCONVERTED ? "u:" : "";
    return state + std::to_string(w.iterations) + ":" + stHex(w.salt, sizeof w.salt) + ":" + stHex(w.nonce, sizeof w.nonce) +
           ":" + stHex(w.data, sizeof w.data);
}

bool stWrappedKeyParse(const std::string &whole, StWrappedKey *w) {
    // Zeroed first, so every failure below leaves an unset copy; "-" itself is a valid unset copy.
    memset(w, 0, sizeof *w);
    if (whole == "-") return true;
    uint8_t state = ST_COPY_UNBOUND;
    if (whole.compare(0, 2, "c:") == 0) state = ST_COPY_CONVERTED;
    else if (whole.compare(0, 2, "u:") == 0) state = ST_COPY_UNCONVERTED;
    // Without a known prefix the state stays ST_COPY_UNBOUND and the whole text is read as the
    // fields.
    std::string text = state == ST_COPY_UNBOUND ? whole : whole.substr(2);
    std::string parts[4];
    size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        size_t colon = text.find(':', pos);
        // The first three fields must each end at a colon and the last must contain none, so
        // exactly four fields pass.
        if ((i < 3) != (colon != std::string::npos)) return false;
        parts[i] = text.substr(pos, i < 3 ? colon - pos : std::string::npos);
        pos = colon + 1;
    }
    // %lu alone would take a sign, leading spaces or trailing text; the first-digit test and the
    // %c tail (sscanf returning 1) rule these out, and 9 digits at most keeps the value within 32
    // bits before the range check.
    unsigned long iterations = 0;
    char tail;
    if (parts[0].empty() || parts[0].size() > 9 || sscanf(parts[0].c_str(), "%lu%c", &iterations, &tail) != 1 ||
        parts[0][0] < '0' || parts[0][0] > '9' || !stPinCostValid(iterations))
        return false;
    // Each hex field must decode to exactly the fixed size of its member.
    StBytes salt, nonce, data;
    if (!stUnhex(parts[1], &salt) || salt.size() != sizeof w->salt || !stUnhex(parts[2], &nonce) ||
        nonce.size() != sizeof w->nonce || !stUnhex(parts[3], &data) || data.size() != sizeof w->data)
        return false;
    w->iterations = (uint32_t)iterations;
    memcpy(w->salt, salt.data(), sizeof w->salt);
    memcpy(w->nonce, nonce.data(), sizeof w->nonce);
    memcpy(w->data, data.data(), sizeof w->data);
    w->state = state;
    w->set = true;
    return true;
}
