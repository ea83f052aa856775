// The store's object files: reading, writing, sealing and opening them.
#include <cstdio>
#include <cstring>

#include "store/st_format.h"

const char stSealFailedReason[] = "private values fail their integrity check";
const char stPlainPrivateReason[] = "private values in the clear on a sealed token";

// Rebuilds the attribute map of an object file whose values are in the clear. Each attribute line
// is "attr.TYPE=K:VALUE": "b" for 0 or 1, "u" for a decimal number, "x" for hex bytes. Any other
// key, or a value that does not fit its kind, makes the whole file damage.
static int parseObject(const std::map<std::string, std::string> &kv, StObjectRecord *obj, std::string *reason) {
    obj->attrs.clear();
    for (const auto &e : kv) {
        // The format and id lines are read by the caller, and the check line is only the file's
        // checksum, so none of them is an attribute.
        if (e.first == "format" || e.first == "id" || e.first == "check") continue;
        unsigned long type = 0;
        char tail;
        // The "%lx%c" pattern takes exactly one match only when the text after "attr." is hex with
        // nothing left over. For example, "attr.0000000a" gives type 10, while "attr.a1z" also
        // fills tail and is rejected.
        if (e.first.compare(0, 5, "attr.") != 0 || sscanf(e.first.c_str() + 5, "%lx%c", &type, &tail) != 1 ||
            e.second.size() < 2 || e.second[1] != ':') {
            *reason = "unexpected line " + e.first;
            return ST_ERR_DAMAGED;
        }
        std::string val = e.second.substr(2);
        StBytes bytes;
        char kind = e.second[0];
        if (kind == 'b' && (val == "0" || val == "1")) {
            bytes.push_back(val == "1" ? CK_TRUE : CK_FALSE);
        } else if (kind == 'u') {
            uint64_t v;
            // The number must fit the 32-bit limit that all builds share, even on a platform whose
            // CK_ULONG is 64 bits wide.
            if (!stParseU64(val, &v) || v > ST_ULONG_STORE_MAX) {
                *reason = "bad number in " + e.first;
                return ST_ERR_DAMAGED;
            }
            CK_ULONG ul = (CK_ULONG)v;
            // A number is stored in memory as the platform's native CK_ULONG bytes, the same
            // layout the module hands out.
            bytes.assign((uint8_t *)&ul, (uint8_t *)&ul + sizeof ul);
        } else if (kind != 'x' || !stUnhex(val, &bytes)) {
            *reason = "bad value in " + e.first;
            return ST_ERR_DAMAGED;
        }
        obj->attrs[(CK_ATTRIBUTE_TYPE)type] = bytes;
    }
    return ST_OK;
}

// "sealed=BYTES:NONCE:DATA" beside format and id, nothing else.
static int parseSealed(const std::map<std::string, std::string> &kv, StObjectRecord *obj, std::string *reason) {
    obj->attrs.clear();
    for (const auto &e : kv)
        if (e.first != "format" && e.first != "id" && e.first != "sealed") {
            *reason = "unexpected line " + e.first;
            return ST_ERR_DAMAGED;
        }
    const std::string &v = kv.at("sealed");
    // The first and last colon split BYTES, NONCE and DATA. When they are the same colon there are
    // only two fields.
    size_t a = v.find(':'), b = v.rfind(':');
    // The nonce must have the exact length and the data must hold at least the tag. Then the open
    // call never reads past either buffer.
    if (a == std::string::npos || a == b || !stParseU64(v.substr(0, a), &obj->sealedBytes) ||
        !stUnhex(v.substr(a + 1, b - a - 1), &obj->nonce) || obj->nonce.size() != ST_NONCE_LEN ||
        !stUnhex(v.substr(b + 1), &obj->sealedData) || obj->sealedData.size() < ST_TAG_LEN) {
        *reason = "bad value in sealed";
        return ST_ERR_DAMAGED;
    }
    obj->sealed = true;
    return ST_OK;
}

// Builds the associated data that ties a seal to its token, epoch, id and charged size. For uid
// "u1", epoch 2, id 7, 40 bytes and keyGen 3 it reads "quenvar-object\nu1\n2\n7\n40\nkey 3". With
// keyGen 0 the last line is left out, so seals made before key generations existed still open.
static std::string objectAad(const StSealKey &key, uint64_t epoch, uint64_t id, uint64_t bytes) {
    std::string aad = "quenvar-object\n" + key.uid + "\n" + std::to_string(epoch) + "\n" + std::to_string(id) +
                      "\n" + std::to_string(bytes);
    if (key.keyGen) aad += "\nkey " + std::to_string(key.keyGen);
    return aad;
}

// The values inside a seal: the same key=value lines with their check line
// as an object file, built and read in wiping buffers and never through a
// temporary string, so no copy of a value outlives the call.
static StText sealedText(const StAttrMap &attrs) {
    static const char digits[] = "0123456789abcdef";
    StText text;
    for (const auto &a : attrs) {
        char head[48];
        StAttrKind kind = stAttrKind(a.first);
        if (kind == ST_ATTR_BOOL && a.second.size() == 1) {
            snprintf(head, sizeof head, "attr.%08lx=b:%c\n", (unsigned long)a.first, a.second[0] ? '1' : '0');
            text += head;
        } else if (kind == ST_ATTR_ULONG && a.second.size() == sizeof(CK_ULONG)) {
            CK_ULONG ul;
            memcpy(&ul, a.second.data(), sizeof ul);
            snprintf(head, sizeof head, "attr.%08lx=u:%llu\n", (unsigned long)a.first, (unsigned long long)ul);
            text += head;
        } else {
            snprintf(head, sizeof head, "attr.%08lx=x:", (unsigned long)a.first);
            // Grows the buffer once for the head, two digits per byte and the newline, instead of
            // growing it step by step inside the loop.
            text.reserve(text.size() + strlen(head) + 2 * a.second.size() + 1);
            text += head;
            for (uint8_t b : a.second) {
                text.push_back(digits[b >> 4]);
                text.push_back(digits[b & 15]);
            }
            text.push_back('\n');
        }
    }
    char check[40];
    // The check line covers every attribute line before it. parseSealedText recomputes it over the
    // same range.
    snprintf(check, sizeof check, "check=%016llx\n", (unsigned long long)stFnv1a(text.data(), text.size()));
    return text + check;
}

static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads the sealed values without the shared key=value parser, so the text never passes through a
// temporary string. It first checks the last "check=" line against an FNV-1a hash of everything
// before it. Only then does it walk the lines.
static int parseSealedText(const StText &text, StAttrMap *attrs, std::string *reason) {
    attrs->clear();
    size_t checkPos = text.rfind("check=");
    char expect[40];
    // A "check=" found in the middle of a line is not the check line. If there is no check line,
    // the text is treated as cut short.
    if (checkPos == StText::npos || (checkPos > 0 && text[checkPos - 1] != '\n')) {
        *reason = "no check line (truncated?)";
        return ST_ERR_DAMAGED;
    }
    snprintf(expect, sizeof expect, "check=%016llx\n", (unsigned long long)stFnv1a(text.data(), checkPos));
    if (text.compare(checkPos, StText::npos, expect) != 0) {
        *reason = "check value does not match the content";
        return ST_ERR_DAMAGED;
    }
    for (size_t pos = 0; pos < checkPos;) {
        size_t end = text.find('\n', pos);
        unsigned long type = 0;
        size_t i = pos;
        bool ok = text.compare(pos, 5, "attr.") == 0;
        // The type may have at most 8 hex digits. The ninth digit fails the i - pos - 5 < 8 test.
        for (i = pos + 5; ok && i < end && text[i] != '='; ++i) {
            int d = hexValue(text[i]);
            ok = d >= 0 && i - pos - 5 < 8;
            type = type * 16 + (unsigned long)(d < 0 ? 0 : d);
        }
        // At least one type digit, then "=", a kind letter and ":". A line shorter than that ends
        // the parse.
        ok = ok && i > pos + 5 && i + 3 <= end && text[i] == '=' && text[i + 2] == ':';
        if (!ok) {
            *reason = "unexpected line in the sealed values";
            return ST_ERR_DAMAGED;
        }
        char kind = text[i + 1];
        size_t v = i + 3, n = end - v;
        StBytes bytes;
        if (kind == 'b' && n == 1 && (text[v] == '0' || text[v] == '1')) {
            bytes.push_back(text[v] == '1' ? CK_TRUE : CK_FALSE);
        } else if (kind == 'u' && n > 0 && n <= 10) {
            uint64_t u = 0;
            for (size_t k = v; k < end && ok; ++k) {
                ok = text[k] >= '0' && text[k] <= '9';
                u = u * 10 + (uint64_t)(text[k] - '0');
            }
            if (!ok || u > ST_ULONG_STORE_MAX) {
                *reason = "bad number in the sealed values";
                return ST_ERR_DAMAGED;
            }
            CK_ULONG ul = (CK_ULONG)u;
            bytes.assign((uint8_t *)&ul, (uint8_t *)&ul + sizeof ul);
        } else if (kind == 'x' && n % 2 == 0) {
            bytes.reserve(n / 2);
            for (size_t k = v; k < end && ok; k += 2) {
                int hi = hexValue(text[k]), lo = hexValue(text[k + 1]);
                ok = hi >= 0 && lo >= 0;
                bytes.push_back((uint8_t)(hi * 16 + lo));
            }
            if (!ok) {
                *reason = "bad value in the sealed values";
                return ST_ERR_DAMAGED;
            }
        } else {
            *reason = "bad value in the sealed values";
            return ST_ERR_DAMAGED;
        }
        // emplace returns false when the type is already in the map, so a repeated attribute
        // counts as damage.
        if (!attrs->emplace((CK_ATTRIBUTE_TYPE)type, std::move(bytes)).second) {
            *reason = "repeated attribute in the sealed values";
            return ST_ERR_DAMAGED;
        }
        pos = end + 1;
    }
    return ST_OK;
}

// Opens a sealed record using the same associated data it was sealed with. A copied, moved or
// re-sized file therefore fails the integrity check. A record that is not sealed is returned
// unchanged.
int stUnsealObject(const StSealKey &sealKey, uint64_t epoch, StObjectRecord *obj, std::string *reason) {
    if (!obj->sealed) return ST_OK;
    std::string aad = objectAad(sealKey, epoch, obj->id, obj->sealedBytes);
    StBytes plain;
    int rc = stAesGcmOpen(sealKey.key, obj->nonce.data(), (const uint8_t *)aad.data(), aad.size(),
                          obj->sealedData.data(), obj->sealedData.size(), &plain);
    if (rc != ST_OK) {
        *reason = rc == ST_ERR_DAMAGED ? stSealFailedReason : "cannot be opened";
        // Only a failed tag means damage. Any other failure of the open call is reported as an I/O
        // error.
        return rc == ST_ERR_DAMAGED ? ST_ERR_DAMAGED : ST_ERR_IO;
    }
    StText text(plain.begin(), plain.end());
    // The values are parsed into a copy, so *obj stays sealed and whole when parsing fails.
    StObjectRecord open = *obj;
    rc = parseSealedText(text, &open.attrs, reason);
    // The recomputed size must equal the size bound into the seal. Otherwise the token's
    // used-memory count would drift.
    if (rc == ST_OK && stObjectBytes(open.attrs) != obj->sealedBytes) {
        *reason = "private values do not match their size";
        rc = ST_ERR_DAMAGED;
    }
    if (rc != ST_OK) return ST_ERR_DAMAGED;
    // The nonce and sealed data stay in the record, but the record now counts as open.
    obj->attrs.swap(open.attrs);
    obj->sealed = false;
    return ST_OK;
}

// Lists the slot's folder and reads each object file of the given epoch. Files of other epochs are
// left for stCleanupStore. Files that fail to load or parse go to *damaged, and the remaining
// records are returned sorted by id.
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
    // The map keyed by id sorts the objects by id for the caller.
    std::map<uint64_t, StObjectRecord> byId;
    for (const std::string &name : names) {
        uint64_t e, id;
        if (!stParseObjectName(name, &e, &id) || e != epoch) continue;
        std::string shown = "slot" + std::to_string(slot) + "/" + name;
        std::map<std::string, std::string> kv;
        std::string fileWhy;
        rc = stLoadKv(stJoinPath(dir, name), shown, &kv, &fileWhy);
        if (rc == ST_ERR_MISSING) continue;  // destroyed between listing and reading
        if (rc != ST_OK) {
            damaged->push_back(fileWhy);
            continue;
        }
        StObjectRecord obj;
        obj.id = id;
        std::string reason;
        std::string text;
        // The fingerprint comes from a second read of the raw file. If that read fails, the
        // fingerprint stays empty.
        if (stFsReadFile(stJoinPath(dir, name), &text) == ST_OK) obj.fingerprint = stFingerprint(text);
        if (kv.count("sealed") ? parseSealed(kv, &obj, &reason) != ST_OK : parseObject(kv, &obj, &reason) != ST_OK) {
            damaged->push_back(shown + ": " + reason);
            continue;
        }
        byId[id] = obj;
    }
    for (auto &e : byId) objects->push_back(e.second);
    return ST_OK;
}

// Writes each value in the most readable form its size allows. A bool or number whose byte count
// is wrong for its type falls back to hex, so it still reads back byte for byte.
static std::vector<std::pair<std::string, std::string>> attrLines(const StObjectRecord &obj) {
    std::vector<std::pair<std::string, std::string>> lines;
    for (const auto &a : obj.attrs) {
        char key[32];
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

// Writes one object file with an atomic replace. With a seal key, every attribute goes into one
// AES-GCM seal. The seal carries its charged size and uses a new random nonce each time.
int stSaveObject(const std::string &root, int slot, uint64_t epoch, const StObjectRecord &obj,
                 const StSealKey *sealKey, StObjectRecord *written) {
    std::vector<std::pair<std::string, std::string>> lines = {{"format", stFormat}, {"id", std::to_string(obj.id)}};
    if (sealKey) {
        StText plain = sealedText(obj.attrs);
        uint64_t bytes = stObjectBytes(obj.attrs);
        uint8_t nonce[ST_NONCE_LEN];
        StBytes sealed;
        std::string aad = objectAad(*sealKey, epoch, obj.id, bytes);
        int rc = stRandomBytes(nonce, sizeof nonce);
        if (rc == ST_OK)
            rc = stAesGcmSeal(sealKey->key, nonce, (const uint8_t *)aad.data(), aad.size(),
                              (const uint8_t *)plain.data(), plain.size(), &sealed);
        // When the nonce or the seal fails, nothing is written and *written is left untouched.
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
        std::vector<std::pair<std::string, std::string>> attrs = attrLines(obj);
        lines.insert(lines.end(), attrs.begin(), attrs.end());
        if (written) *written = obj;
    }
    std::string text = stKvFormat(lines);
    // The fingerprint is taken over the exact text written, so it equals what stLoadObjects
    // computes from the file.
    if (written) written->fingerprint = stFingerprint(text);
    return stFsWriteAtomic(stJoinPath(stSlotDir(root, slot), stObjectFileName(epoch, obj.id)), text);
}

int stDeleteObject(const std::string &root, int slot, uint64_t epoch, uint64_t id) {
    return stFsRemove(stJoinPath(stSlotDir(root, slot), stObjectFileName(epoch, id)));
}

