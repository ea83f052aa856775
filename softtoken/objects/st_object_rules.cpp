// Rules of the token's objects, on their attribute maps alone: what a
// template may say, the defaults the token fills in, which values are secret.
#include "objects/st_object_rules.h"

#include <cstring>

#include "platform/st_platform.h"

bool stAttrTrue(const StAttrMap &attrs, CK_ATTRIBUTE_TYPE type) {
    auto it = attrs.find(type);
    return it != attrs.end() && it->second.size() == 1 && it->second[0] != CK_FALSE;
}

bool stAttrUlong(const StAttrMap &attrs, CK_ATTRIBUTE_TYPE type, CK_ULONG *value) {
    auto it = attrs.find(type);
    if (it == attrs.end() || it->second.size() != sizeof(CK_ULONG)) return false;
    memcpy(value, it->second.data(), sizeof(CK_ULONG));
    return true;
}

StBytes stBoolValue(bool v) { return StBytes(1, v ? CK_TRUE : CK_FALSE); }

StBytes stUlongValue(CK_ULONG v) {
    return StBytes((const uint8_t *)&v, (const uint8_t *)&v + sizeof v);
}

// Bit length of a big-endian unsigned value.
static CK_ULONG bitLength(const StBytes &v) {
    size_t i = 0;
    while (i < v.size() && v[i] == 0) ++i;
    if (i == v.size()) return 0;
    CK_ULONG bits = (CK_ULONG)(v.size() - i - 1) * 8;
    for (uint8_t b = v[i]; b; b >>= 1) ++bits;
    return bits;
}

StBytes stEntryValue(const CK_ATTRIBUTE &a, CK_ULONG *number) {
    const uint8_t *p = (const uint8_t *)a.pValue;
    StBytes v(p, p + (p ? a.ulValueLen : 0));
    *number = 0;
    if (v.size() == sizeof *number) memcpy(number, v.data(), sizeof *number);
    return v;
}

CK_RV stCheckTemplateEntry(const CK_ATTRIBUTE &a) {
    if (!a.pValue && a.ulValueLen) return CKR_ATTRIBUTE_VALUE_INVALID;
    if (a.ulValueLen > ST_MAX_VALUE_LEN) return CKR_ATTRIBUTE_VALUE_INVALID;
    StAttrKind kind = stAttrKind(a.type);
    if (kind == ST_ATTR_BOOL && a.ulValueLen != 1) return CKR_ATTRIBUTE_VALUE_INVALID;
    if (kind == ST_ATTR_ULONG && a.ulValueLen != sizeof(CK_ULONG)) return CKR_ATTRIBUTE_VALUE_INVALID;
    // A number the store cannot hold would make the object unreadable after
    // the next reload (64-bit CK_ULONG natively).
    if (kind == ST_ATTR_ULONG) {
        CK_ULONG v;
        memcpy(&v, a.pValue, sizeof v);
        if ((uint64_t)v > ST_ULONG_STORE_MAX) return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    return CKR_OK;
}

// The token has no login per operation: a key that would need one is
// refused rather than made and then used without it.
CK_RV stCheckAlwaysAuthenticate(const CK_ATTRIBUTE &a) {
    if (a.type != CKA_ALWAYS_AUTHENTICATE) return CKR_OK;
    return *(const CK_BBOOL *)a.pValue == CK_FALSE ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
}

bool stTokenSetsAttr(CK_ATTRIBUTE_TYPE type) {
    return type == CKA_LOCAL || type == CKA_KEY_GEN_MECHANISM || type == CKA_ALWAYS_SENSITIVE ||
           type == CKA_NEVER_EXTRACTABLE;
}

// Checks a creation template and completes it with the token's defaults.
CK_RV stBuildObject(const CK_ATTRIBUTE *tmpl, CK_ULONG count, StAttrMap *attrs) {
    attrs->clear();
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE &a = tmpl[i];
        CK_RV rv = stCheckTemplateEntry(a);
        if (rv != CKR_OK) return rv;
        // The token sets these itself: whether it made the key, how, whether
        // the key was always sensitive and never extractable (an imported key
        // cannot claim it never left the token), and the sizes it reads from
        // the key's values.
        if (stTokenSetsAttr(a.type) || a.type == CKA_VALUE_LEN || a.type == CKA_MODULUS_BITS)
            return CKR_ATTRIBUTE_READ_ONLY;
        rv = stCheckAlwaysAuthenticate(a);
        if (rv != CKR_OK) return rv;
        const uint8_t *p = (const uint8_t *)a.pValue;
        if (!attrs->emplace(a.type, StBytes(p, p + a.ulValueLen)).second)
            return CKR_TEMPLATE_INCONSISTENT;
    }
    CK_ULONG cls;
    if (!stAttrUlong(*attrs, CKA_CLASS, &cls)) return CKR_TEMPLATE_INCOMPLETE;
    bool key = cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY || cls == CKO_SECRET_KEY;
    if (!key && cls != CKO_DATA && cls != CKO_CERTIFICATE) return CKR_ATTRIBUTE_VALUE_INVALID;
    CK_ULONG keyType = 0, certType;
    if (key && !stAttrUlong(*attrs, CKA_KEY_TYPE, &keyType)) return CKR_TEMPLATE_INCOMPLETE;
    if (cls == CKO_CERTIFICATE && !stAttrUlong(*attrs, CKA_CERTIFICATE_TYPE, &certType)) return CKR_TEMPLATE_INCOMPLETE;

    stSetDefault(attrs, CKA_TOKEN, stBoolValue(false));
    stSetDefault(attrs, CKA_PRIVATE, stBoolValue(cls == CKO_PRIVATE_KEY || cls == CKO_SECRET_KEY));
    stSetDefault(attrs, CKA_MODIFIABLE, stBoolValue(true));
    stSetDefault(attrs, CKA_LABEL, StBytes());
    if (key || cls == CKO_CERTIFICATE) stSetDefault(attrs, CKA_ID, StBytes());
    if (key) stSetDefault(attrs, CKA_LOCAL, stBoolValue(false));
    if (cls == CKO_PRIVATE_KEY || cls == CKO_SECRET_KEY) {
        stSetDefault(attrs, CKA_SENSITIVE, stBoolValue(false));
        stSetDefault(attrs, CKA_EXTRACTABLE, stBoolValue(true));
        // The key came from outside.
        (*attrs)[CKA_ALWAYS_SENSITIVE] = stBoolValue(false);
        (*attrs)[CKA_NEVER_EXTRACTABLE] = stBoolValue(false);
    }
    if ((cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY) && keyType == CKK_RSA) {
        auto mod = attrs->find(CKA_MODULUS);
        if (mod != attrs->end()) stSetDefault(attrs, CKA_MODULUS_BITS, stUlongValue(bitLength(mod->second)));
    }
    if (cls == CKO_SECRET_KEY) {
        auto val = attrs->find(CKA_VALUE);
        if (val != attrs->end()) stSetDefault(attrs, CKA_VALUE_LEN, stUlongValue((CK_ULONG)val->second.size()));
    }
    return CKR_OK;
}

bool stMustSeal(const StAttrMap &attrs) {
    CK_ULONG cls = 0;
    return stAttrTrue(attrs, CKA_PRIVATE) ||
           (stAttrUlong(attrs, CKA_CLASS, &cls) && (cls == CKO_PRIVATE_KEY || cls == CKO_SECRET_KEY));
}

bool stAttrSensitive(const StAttrMap &attrs, CK_ATTRIBUTE_TYPE type) {
    CK_ULONG cls;
    if (!stAttrUlong(attrs, CKA_CLASS, &cls)) return false;
    bool secretPart = false;
    if (cls == CKO_PRIVATE_KEY)
        secretPart = type == CKA_PRIVATE_EXPONENT || type == CKA_PRIME_1 || type == CKA_PRIME_2 ||
                     type == CKA_EXPONENT_1 || type == CKA_EXPONENT_2 || type == CKA_COEFFICIENT ||
                     type == CKA_VALUE;
    else if (cls == CKO_SECRET_KEY)
        secretPart = type == CKA_VALUE;
    if (!secretPart) return false;
    auto ext = attrs.find(CKA_EXTRACTABLE);
    bool extractable = ext == attrs.end() || (ext->second.size() == 1 && ext->second[0] != CK_FALSE);
    return stAttrTrue(attrs, CKA_SENSITIVE) || !extractable;
}

// The caller's half of a generated key's template: checked, and refused
// where it names what the token decides (class, type, the key's values).
CK_RV stTakeKeyTemplate(const CK_ATTRIBUTE *t, CK_ULONG n, CK_OBJECT_CLASS cls, CK_KEY_TYPE type, StAttrMap *attrs,
                   bool publicHalf) {
    for (CK_ULONG i = 0; i < n; ++i) {
        const CK_ATTRIBUTE &a = t[i];
        CK_RV rv = stCheckTemplateEntry(a);
        if (rv == CKR_OK) rv = stCheckAlwaysAuthenticate(a);
        if (rv != CKR_OK) return rv;
        CK_ULONG ul = 0;
        StBytes v = stEntryValue(a, &ul);
        if (stTokenSetsAttr(a.type)) return CKR_ATTRIBUTE_READ_ONLY;
        switch (a.type) {
        case CKA_CLASS:
            if (ul != cls) return CKR_TEMPLATE_INCONSISTENT;
            break;
        case CKA_KEY_TYPE:
            if (ul != type) return CKR_TEMPLATE_INCONSISTENT;
            break;
        case CKA_MODULUS_BITS:
        case CKA_PUBLIC_EXPONENT:
        case CKA_EC_PARAMS:
            if (!publicHalf) return CKR_ATTRIBUTE_READ_ONLY;
            break;
        case CKA_MODULUS:
        case CKA_PRIVATE_EXPONENT:
        case CKA_PRIME_1:
        case CKA_PRIME_2:
        case CKA_EXPONENT_1:
        case CKA_EXPONENT_2:
        case CKA_COEFFICIENT:
        case CKA_EC_POINT:
        case CKA_VALUE:
        case CKA_VALUE_LEN:
            return CKR_ATTRIBUTE_READ_ONLY;
        default:
            break;
        }
        if (!attrs->emplace(a.type, v).second) return CKR_TEMPLATE_INCONSISTENT;
    }
    return CKR_OK;
}

void stSetDefault(StAttrMap *attrs, CK_ATTRIBUTE_TYPE type, const StBytes &v) {
    if (attrs->find(type) == attrs->end()) (*attrs)[type] = v;
}

void stWipeAttrs(StAttrMap *attrs) {
    for (auto &a : *attrs) stWipe(a.second.data(), a.second.size());
}

