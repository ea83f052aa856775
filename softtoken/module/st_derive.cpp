// The software token module: C_DeriveKey with ECDH (CKM_ECDH1_DERIVE). The
// secret is the x coordinate of the shared point; CKD_NULL keeps its last
// bytes as the key, the X9.63 functions hash it with a counter and the
// shared data. The result is a generic secret or an AES key.
#include <cstring>

#include "module/st_module.h"
#include "objects/st_attr_change.h"
#include "platform/st_keyinfo.h"

namespace {

// The longest key a hash function is asked to stretch the secret to.
const size_t kMaxDerivedLen = 512;

bool kdfHash(CK_EC_KDF_TYPE kdf, StHash *h) {
    switch (kdf) {
    case CKD_SHA1_KDF: *h = ST_SHA1; return true;
    case CKD_SHA256_KDF: *h = ST_SHA256; return true;
    case CKD_SHA384_KDF: *h = ST_SHA384; return true;
    case CKD_SHA512_KDF: *h = ST_SHA512; return true;
    default: return false;
    }
}

void wipe(StBytes *v) {
    if (!v->empty()) stWipe(v->data(), v->size());
    v->clear();
}

// X9.63: Hash(Z || counter || shared data) for counter = 1, 2, ... (32 bits,
// big-endian), joined and cut to len bytes.
bool x963(StHash h, const StBytes &z, const StBytes &shared, size_t len,
          StBytes *out) {
    out->clear();
    StBytes input, block;
    bool ok = true;
    for (uint32_t counter = 1; ok && out->size() < len; ++counter) {
        input = z;
        for (int shift = 24; shift >= 0; shift -= 8) input.push_back((uint8_t)(counter >> shift));
        input.insert(input.end(), shared.begin(), shared.end());
        ok = stDigest(h, input.data(), input.size(), &block) == ST_OK;
        if (ok) out->insert(out->end(), block.begin(), block.end());
        wipe(&input);
        wipe(&block);
    }
    if (!ok) wipe(out);
    else out->resize(len);
    return ok;
}

struct Request {
    CK_EC_KDF_TYPE kdf = CKD_NULL;
    StBytes shared;
    StBytes publicData;
};

CK_RV readParams(const CK_MECHANISM &m, Request *r) {
    if (!m.pParameter || m.ulParameterLen != sizeof(CK_ECDH1_DERIVE_PARAMS)) return CKR_MECHANISM_PARAM_INVALID;
    CK_ECDH1_DERIVE_PARAMS p;
    memcpy(&p, m.pParameter, sizeof p);
    StHash h;
    if (p.kdf != CKD_NULL && !kdfHash(p.kdf, &h)) return CKR_MECHANISM_PARAM_INVALID;
    // CKD_NULL takes no shared data.
    if (p.kdf == CKD_NULL && (p.pSharedData || p.ulSharedDataLen)) return CKR_MECHANISM_PARAM_INVALID;
    if ((!p.pSharedData && p.ulSharedDataLen) || !p.pPublicData || !p.ulPublicDataLen)
        return CKR_MECHANISM_PARAM_INVALID;
    // No point of the token's curves is near this long: a length is never trusted.
    if (p.ulPublicDataLen > 1024 || p.ulSharedDataLen > 4096) return CKR_MECHANISM_PARAM_INVALID;
    r->kdf = p.kdf;
    if (p.pSharedData) r->shared.assign(p.pSharedData, p.pSharedData + p.ulSharedDataLen);
    r->publicData.assign(p.pPublicData, p.pPublicData + p.ulPublicDataLen);
    return CKR_OK;
}

// The new key's template: a secret key of the kinds the token derives, with
// none of the values the token decides.
CK_RV takeTemplate(const CK_ATTRIBUTE *t, CK_ULONG n, StAttrMap *attrs, CK_KEY_TYPE *type, CK_ULONG *len) {
    *type = CKK_GENERIC_SECRET;
    *len = 0;
    for (CK_ULONG i = 0; i < n; ++i) {
        const CK_ATTRIBUTE &a = t[i];
        CK_RV rv = stCheckTemplateEntry(a);
        // No key of the token asks for a login of its own, derived or not.
        if (rv == CKR_OK) rv = stCheckAlwaysAuthenticate(a);
        if (rv != CKR_OK) return rv;
        CK_ULONG ul = 0;
        StBytes v = stEntryValue(a, &ul);
        if (stTokenSetsAttr(a.type)) return CKR_ATTRIBUTE_READ_ONLY;
        switch (a.type) {
        case CKA_CLASS:
            if (ul != CKO_SECRET_KEY) return CKR_TEMPLATE_INCONSISTENT;
            break;
        case CKA_KEY_TYPE:
            if (ul != CKK_GENERIC_SECRET && ul != CKK_AES) return CKR_TEMPLATE_INCONSISTENT;
            *type = ul;
            break;
        case CKA_VALUE_LEN:
            *len = ul;
            break;
        case CKA_VALUE:
            return CKR_ATTRIBUTE_READ_ONLY;
        default:
            break;
        }
        if (!attrs->emplace(a.type, v).second) return CKR_TEMPLATE_INCONSISTENT;
    }
    return CKR_OK;
}

bool aesLength(size_t n) { return n == 16 || n == 24 || n == 32; }

// The key's length: the one asked for, else the whole secret (CKD_NULL) or
// one hash (the others); an AES key needs one of AES's lengths.
CK_RV keyLength(CK_KEY_TYPE type, CK_ULONG asked, CK_EC_KDF_TYPE kdf, size_t secretLen, size_t *len) {
    StHash h = ST_SHA256;
    size_t natural = kdf == CKD_NULL ? secretLen : (kdfHash(kdf, &h), stHashLen(h));
    if (!asked && type == CKK_AES && !aesLength(natural)) return CKR_TEMPLATE_INCOMPLETE;
    *len = asked ? (size_t)asked : natural;
    if (type == CKK_AES && !aesLength(*len)) return CKR_ATTRIBUTE_VALUE_INVALID;
    // Without a function to stretch it, a key cannot be longer than the secret.
    if (kdf == CKD_NULL && *len > secretLen) return CKR_TEMPLATE_INCONSISTENT;
    if (*len > kMaxDerivedLen) return CKR_TEMPLATE_INCONSISTENT;
    return CKR_OK;
}

bool currentBool(const StAttrMap &attrs, CK_ATTRIBUTE_TYPE type) {
    StBytes scratch;
    const StBytes *v = stAttrOrDefault(attrs, type, &scratch);
    return v && v->size() == 1 && (*v)[0] != CK_FALSE;
}

}  // namespace

CK_RV CK_CALL_SPEC stFn_C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hBaseKey,
                                    CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
    StCall call;
    StSession *s = nullptr;
    CK_RV rv = stEnterSession(&call, STF_C_DeriveKey, true, hSession, &s);
    if (rv != CKR_OK) return rv;
    if (!pMechanism || (!pTemplate && ulAttributeCount) || !phKey) return CKR_ARGUMENTS_BAD;
    if (pMechanism->mechanism != CKM_ECDH1_DERIVE || !stMechanismOffered(CKM_ECDH1_DERIVE, CKF_DERIVE))
        return CKR_MECHANISM_INVALID;
    Request req;
    rv = readParams(*pMechanism, &req);
    if (rv != CKR_OK) return rv;

    auto it = stM.objects.find(hBaseKey);
    if (it == stM.objects.end() || !stObjectVisible(it->second, *s)) return CKR_KEY_HANDLE_INVALID;
    const StObject &base = it->second;
    CK_ULONG cls = 0, keyType = 0;
    stAttrUlong(base.attrs, CKA_CLASS, &cls);
    stAttrUlong(base.attrs, CKA_KEY_TYPE, &keyType);
    if (cls != CKO_PRIVATE_KEY || keyType != CKK_EC) return CKR_KEY_TYPE_INCONSISTENT;
    if (!stAttrTrue(base.attrs, CKA_DERIVE)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    if (stM.slots[s->slot].login != (int)CKU_USER) return CKR_USER_NOT_LOGGED_IN;
    auto params = base.attrs.find(CKA_EC_PARAMS), value = base.attrs.find(CKA_VALUE);
    int bits = params == base.attrs.end() ? 0 : stCurveBits(params->second);
    if (!bits || value == base.attrs.end()) return CKR_KEY_TYPE_INCONSISTENT;
    if (!stCryptoSupportsEcdh(bits)) return CKR_KEY_SIZE_RANGE;

    StObject key;
    CK_KEY_TYPE type;
    CK_ULONG asked;
    rv = takeTemplate(pTemplate, ulAttributeCount, &key.attrs, &type, &asked);
    size_t secretLen = (size_t)(bits + 7) / 8, len = 0;
    if (rv == CKR_OK) rv = keyLength(type, asked, req.kdf, secretLen, &len);
    if (rv != CKR_OK) {
        stWipeAttrs(&key.attrs);
        return rv;
    }

    // The other party's point as it stands (04 || X || Y) or in the DER
    // OCTET STRING of a CKA_EC_POINT.
    StBytes point = req.publicData;
    if (point.size() != 1 + 2 * secretLen || point[0] != 0x04) point = stUnwrapPoint(point);
    StEcKey ec;
    ec.bits = bits;
    ec.d = value->second;
    auto pub = base.attrs.find(CKA_EC_POINT);
    if (pub != base.attrs.end()) ec.point = stUnwrapPoint(pub->second);
    // The DLL's library needs the key's public point.
    if (!stEcPrivateUsable(ec)) ec.point = stPublicPointFor(base, *s);
    StBytes z, derived;
    if (!stEcPrivateUsable(ec)) rv = CKR_KEY_TYPE_INCONSISTENT;
    if (rv == CKR_OK) {
        int rc = stEcdh(ec, point, &z);
        rv = rc == ST_OK ? CKR_OK : rc == ST_CRYPTO_INVALID ? CKR_MECHANISM_PARAM_INVALID : CKR_FUNCTION_FAILED;
    }
    StHash h;
    if (rv == CKR_OK && kdfHash(req.kdf, &h)) {
        if (!x963(h, z, req.shared, len, &derived)) rv = CKR_FUNCTION_FAILED;
    } else if (rv == CKR_OK) {
        derived.assign(z.end() - (std::ptrdiff_t)len, z.end());
    }
    wipe(&ec.d);
    wipe(&z);
    if (rv != CKR_OK) {
        stWipeAttrs(&key.attrs);
        return rv;
    }

    StAttrMap &a = key.attrs;
    a[CKA_CLASS] = stUlongValue(CKO_SECRET_KEY);
    a[CKA_KEY_TYPE] = stUlongValue(type);
    a[CKA_VALUE] = derived;
    a[CKA_VALUE_LEN] = stUlongValue((CK_ULONG)len);
    a[CKA_LOCAL] = stBoolValue(false);
    stSetDefault(&a, CKA_TOKEN, stBoolValue(false));
    stSetDefault(&a, CKA_PRIVATE, stBoolValue(true));
    stSetDefault(&a, CKA_MODIFIABLE, stBoolValue(true));
    stSetDefault(&a, CKA_LABEL, StBytes());
    stSetDefault(&a, CKA_ID, StBytes());
    stSetDefault(&a, CKA_SENSITIVE, stBoolValue(false));
    stSetDefault(&a, CKA_EXTRACTABLE, stBoolValue(true));
    // Always sensitive and never extractable only while the base key has been too.
    a[CKA_ALWAYS_SENSITIVE] =
        stBoolValue(currentBool(base.attrs, CKA_ALWAYS_SENSITIVE) && stAttrTrue(a, CKA_SENSITIVE));
    a[CKA_NEVER_EXTRACTABLE] =
        stBoolValue(currentBool(base.attrs, CKA_NEVER_EXTRACTABLE) && !stAttrTrue(a, CKA_EXTRACTABLE));
    wipe(&derived);

    std::vector<StObject> objs(1, key);
    std::vector<CK_OBJECT_HANDLE> handles;
    rv = stAddObjects(s, hSession, &objs, &handles);
    stWipeAttrs(&key.attrs);
    stWipeAttrs(&objs[0].attrs);
    if (rv != CKR_OK) return rv;
    *phKey = handles[0];
    return CKR_OK;
}
