// The store's object files: reading, writing, sealing and opening them.
#include <cstdio>
#include <cstring>

#include "store/st_format.h"

const char stSealFailedReason[] = "private values fail their integrity check";
const char stPlainPrivateReason[] = "private values in the clear on a sealed token";

static int parseObject(const std::map<std::string, std::string> &kv, StObjectRecord *obj, std::string *reason) {
    obj->attrs.clear();
    for (const auto &e : kv) {
        if (e.first == "format" || e.first == "id" || e.first == "check") continue;
        unsigned long type = 0;
        char tail;
        if (e.first.compare(0, 5, "attr.") != 0 || sscanf(e.first.c_str() + 5, "%lx%c", &type, &tail) != 1 ||
            e.second.size() < 2 || e.second[1] != ':') {
            *reason = "unexpected line " + e.first;
            return ST_ERR_DAMAGED;
        }
        std::string val = e.second.substr(2);
        std::vector<uint8_t> bytes;
        char kind = e.second[0];
        if (kind == 'b' && (val == "0" || val == "1")) {
            bytes.push_back(val == "1" ? CK_TRUE : CK_FALSE);
        } else if (kind == 'u') {
            uint64_t v;
            if (!stParseU64(val, &v) || v > ST_ULONG_STORE_MAX) {
                *reason = "bad number in " + e.first;
                return ST_ERR_DAMAGED;
            }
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

// "sealed=BYTES:NONCE:DATA" beside format and id, nothing else.
static int parseSealed(const std::map<std::string, std::string> &kv, StObjectRecord *obj, std::string *reason) {
    obj->attrs.clear();
    for (const auto &e : kv)
        if (e.first != "format" && e.first != "id" && e.first != "sealed") {
            *reason = "unexpected line " + e.first;
            return ST_ERR_DAMAGED;
        }
    const std::string &v = kv.at("sealed");
    size_t a = v.find(':'), b = v.rfind(':');
    if (a == std::string::npos || a == b || !stParseU64(v.substr(0, a), &obj->sealedBytes) ||
        !stUnhex(v.substr(a + 1, b - a - 1), &obj->nonce) || obj->nonce.size() != ST_NONCE_LEN ||
        !stUnhex(v.substr(b + 1), &obj->sealedData) || obj->sealedData.size() < ST_TAG_LEN) {
        *reason = "bad value in sealed";
        return ST_ERR_DAMAGED;
    }
    obj->sealed = true;
    return ST_OK;
}

static std::string objectAad(const StSealKey &key, uint64_t epoch, uint64_t id, uint64_t bytes) {
    std::string aad = "quenvar-object\n" + key.uid + "\n" + std::to_string(epoch) + "\n" + std::to_string(id) +
                      "\n" + std::to_string(bytes);
    if (key.keyGen) aad += "\nkey " + std::to_string(key.keyGen);
    return aad;
}

int stUnsealObject(const StSealKey &sealKey, uint64_t epoch, StObjectRecord *obj, std::string *reason) {
    if (!obj->sealed) return ST_OK;
    std::string aad = objectAad(sealKey, epoch, obj->id, obj->sealedBytes);
    std::vector<uint8_t> plain;
    int rc = stAesGcmOpen(sealKey.key, obj->nonce.data(), (const uint8_t *)aad.data(), aad.size(),
                          obj->sealedData.data(), obj->sealedData.size(), &plain);
    if (rc != ST_OK) {
        *reason = rc == ST_ERR_DAMAGED ? stSealFailedReason : "cannot be opened";
        return rc == ST_ERR_DAMAGED ? ST_ERR_DAMAGED : ST_ERR_IO;
    }
    std::string text(plain.begin(), plain.end());
    stWipe(plain.data(), plain.size());
    std::map<std::string, std::string> kv;
    StObjectRecord open = *obj;
    rc = stKvParse(text, &kv, reason) ? parseObject(kv, &open, reason) : ST_ERR_DAMAGED;
    if (rc == ST_OK && stObjectBytes(open.attrs) != obj->sealedBytes) {
        *reason = "private values do not match their size";
        rc = ST_ERR_DAMAGED;
    }
    stWipe(&text[0], text.size());
    for (auto &e : kv) stWipe(&e.second[0], e.second.size());
    if (rc != ST_OK) {
        for (auto &a : open.attrs) stWipe(a.second.data(), a.second.size());
        return ST_ERR_DAMAGED;
    }
    obj->attrs.swap(open.attrs);
    obj->sealed = false;
    return ST_OK;
}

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

int stSaveObject(const std::string &root, int slot, uint64_t epoch, const StObjectRecord &obj,
                 const StSealKey *sealKey, StObjectRecord *written) {
    std::vector<std::pair<std::string, std::string>> lines = {{"format", stFormat}, {"id", std::to_string(obj.id)}};
    std::vector<std::pair<std::string, std::string>> attrs = attrLines(obj);
    if (sealKey) {
        std::string plain = stKvFormat(attrs);
        for (auto &a : attrs) stWipe(&a.second[0], a.second.size());
        uint64_t bytes = stObjectBytes(obj.attrs);
        uint8_t nonce[ST_NONCE_LEN];
        std::vector<uint8_t> sealed;
        std::string aad = objectAad(*sealKey, epoch, obj.id, bytes);
        int rc = stRandomBytes(nonce, sizeof nonce);
        if (rc == ST_OK)
            rc = stAesGcmSeal(sealKey->key, nonce, (const uint8_t *)aad.data(), aad.size(),
                              (const uint8_t *)plain.data(), plain.size(), &sealed);
        stWipe(&plain[0], plain.size());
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
    if (written) written->fingerprint = stFingerprint(text);
    return stFsWriteAtomic(stJoinPath(stSlotDir(root, slot), stObjectFileName(epoch, obj.id)), text);
}

int stDeleteObject(const std::string &root, int slot, uint64_t epoch, uint64_t id) {
    return stFsRemove(stJoinPath(stSlotDir(root, slot), stObjectFileName(epoch, id)));
}

