// Attributes after an object is made: what may change, and a key's defaults.
#include "objects/st_attr_change.h"

#include <algorithm>
#include <cstring>

#include "objects/st_object_rules.h"
#include "platform/st_platform.h"

namespace {

// What may change after creation, by class (beside CKA_LABEL, which every
// object may take anew). Key material, the class, the type, where the key
// was made and its history never change.
const CK_ATTRIBUTE_TYPE kKeyChangeable[] = {CKA_ID, CKA_START_DATE, CKA_END_DATE, CKA_DERIVE};
const CK_ATTRIBUTE_TYPE kPublicChangeable[] = {CKA_SUBJECT, CKA_ENCRYPT, CKA_VERIFY, CKA_VERIFY_RECOVER, CKA_WRAP};
const CK_ATTRIBUTE_TYPE kPrivateChangeable[] = {CKA_SUBJECT, CKA_DECRYPT, CKA_SIGN, CKA_SIGN_RECOVER, CKA_UNWRAP};
const CK_ATTRIBUTE_TYPE kSecretChangeable[] = {CKA_ENCRYPT, CKA_DECRYPT, CKA_SIGN, CKA_VERIFY, CKA_WRAP, CKA_UNWRAP};
const CK_ATTRIBUTE_TYPE kCertificateChangeable[] = {CKA_ID, CKA_ISSUER, CKA_SERIAL_NUMBER};
// What a key may be used for: a copy may drop a use, never add one.
const CK_ATTRIBUTE_TYPE kUsageFlags[] = {CKA_ENCRYPT, CKA_DECRYPT,        CKA_SIGN, CKA_VERIFY, CKA_SIGN_RECOVER,
                                         CKA_VERIFY_RECOVER, CKA_WRAP, CKA_UNWRAP, CKA_DERIVE};

template <size_t N>
bool listed(const CK_ATTRIBUTE_TYPE (&list)[N], CK_ATTRIBUTE_TYPE type) {
    return std::find(list, list + N, type) != list + N;
}

bool newBool(const CK_ATTRIBUTE &a) { return a.ulValueLen == 1 && *(const CK_BBOOL *)a.pValue != CK_FALSE; }

bool currentBool(const StAttrMap &attrs, CK_ATTRIBUTE_TYPE type) {
    StBytes scratch;
    const StBytes *v = stAttrOrDefault(attrs, type, &scratch);
    return v && v->size() == 1 && (*v)[0] != CK_FALSE;
}

// The template gives the attribute the value the object has already: no change.
bool sameValue(const StAttrMap &attrs, const CK_ATTRIBUTE &a) {
    StBytes scratch;
    const StBytes *v = stAttrOrDefault(attrs, a.type, &scratch);
    return v && v->size() == a.ulValueLen && (v->empty() || memcmp(v->data(), a.pValue, v->size()) == 0);
}

bool isKeyClass(CK_ULONG cls) { return cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY || cls == CKO_SECRET_KEY; }

}  // namespace

CK_RV stCheckAttrChange(const StAttrMap &attrs, const CK_ATTRIBUTE &a, bool copy) {
    CK_ULONG cls = 0;
    stAttrUlong(attrs, CKA_CLASS, &cls);
    if (a.type == CKA_LABEL) return CKR_OK;
    if (copy) {
        // A copy may live elsewhere, but is never less protected than its original.
        if (a.type == CKA_TOKEN) return CKR_OK;
        if (a.type == CKA_PRIVATE) return newBool(a) || !currentBool(attrs, CKA_PRIVATE) ? CKR_OK : CKR_ATTRIBUTE_READ_ONLY;
        if (a.type == CKA_MODIFIABLE)
            return !newBool(a) || currentBool(attrs, CKA_MODIFIABLE) ? CKR_OK : CKR_ATTRIBUTE_READ_ONLY;
        if (sameValue(attrs, a)) return CKR_OK;
        // Nor does it do more with the key than the original may.
        if (listed(kUsageFlags, a.type) && newBool(a)) return CKR_ATTRIBUTE_READ_ONLY;
        // An original that cannot change gives a copy only what makes it safer.
        if (!currentBool(attrs, CKA_MODIFIABLE)) {
            if (a.type == CKA_SENSITIVE) return newBool(a) ? CKR_OK : CKR_ATTRIBUTE_READ_ONLY;
            if (a.type == CKA_EXTRACTABLE) return !newBool(a) ? CKR_OK : CKR_ATTRIBUTE_READ_ONLY;
            return CKR_ATTRIBUTE_READ_ONLY;
        }
    }
    if (cls == CKO_CERTIFICATE) return listed(kCertificateChangeable, a.type) ? CKR_OK : CKR_ATTRIBUTE_READ_ONLY;
    if (!isKeyClass(cls)) return CKR_ATTRIBUTE_READ_ONLY;
    if (listed(kKeyChangeable, a.type)) return CKR_OK;
    if (cls == CKO_PUBLIC_KEY) return listed(kPublicChangeable, a.type) ? CKR_OK : CKR_ATTRIBUTE_READ_ONLY;
    if (cls == CKO_PRIVATE_KEY && listed(kPrivateChangeable, a.type)) return CKR_OK;
    if (cls == CKO_SECRET_KEY && listed(kSecretChangeable, a.type)) return CKR_OK;
    // One way only: a secret once sensitive, or once kept in, stays so.
    if (a.type == CKA_SENSITIVE) return newBool(a) || !currentBool(attrs, CKA_SENSITIVE) ? CKR_OK : CKR_ATTRIBUTE_READ_ONLY;
    if (a.type == CKA_EXTRACTABLE)
        return !newBool(a) || currentBool(attrs, CKA_EXTRACTABLE) ? CKR_OK : CKR_ATTRIBUTE_READ_ONLY;
    return CKR_ATTRIBUTE_READ_ONLY;
}

CK_RV stApplyAttrChanges(const StAttrMap &attrs, const CK_ATTRIBUTE *tmpl, CK_ULONG count, bool copy, StAttrMap *out) {
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_RV rv = stCheckTemplateEntry(tmpl[i]);
        if (rv == CKR_OK) rv = stCheckAttrChange(attrs, tmpl[i], copy);
        if (rv != CKR_OK) return rv;
    }
    for (CK_ULONG i = 0; i < count; ++i) {
        const uint8_t *p = (const uint8_t *)tmpl[i].pValue;
        StBytes &slot = (*out)[tmpl[i].type];
        if (!slot.empty()) stWipe(slot.data(), slot.size());
        slot.assign(p, p + (p ? tmpl[i].ulValueLen : 0));
    }
    return CKR_OK;
}

bool stKeyDefault(const StAttrMap &attrs, CK_ATTRIBUTE_TYPE type, StBytes *value) {
    CK_ULONG cls = 0, keyType = 0;
    if (!stAttrUlong(attrs, CKA_CLASS, &cls) || !isKeyClass(cls)) return false;
    stAttrUlong(attrs, CKA_KEY_TYPE, &keyType);
    bool rsa = keyType == CKK_RSA;
    bool pub = cls == CKO_PUBLIC_KEY, priv = cls == CKO_PRIVATE_KEY, secret = cls == CKO_SECRET_KEY;
    switch (type) {
    // Every key.
    case CKA_ID:
    case CKA_LABEL:
    case CKA_START_DATE:
    case CKA_END_DATE: value->clear(); return true;
    case CKA_TOKEN:
    case CKA_DERIVE:
    case CKA_LOCAL: *value = stBoolValue(false); return true;
    case CKA_MODIFIABLE: *value = stBoolValue(true); return true;
    case CKA_PRIVATE: *value = stBoolValue(!pub); return true;
    case CKA_KEY_GEN_MECHANISM: *value = stUlongValue(CK_UNAVAILABLE_INFORMATION); return true;
    // By class. The token signs, verifies, encrypts and decrypts with keys
    // that lack the flag, and has no mechanism for the others.
    case CKA_SUBJECT:
        if (secret) return false;
        value->clear();
        return true;
    case CKA_ENCRYPT:
        if (priv) return false;
        *value = stBoolValue(rsa || secret);
        return true;
    case CKA_DECRYPT:
        if (pub) return false;
        *value = stBoolValue(rsa || secret);
        return true;
    case CKA_VERIFY:
        if (priv) return false;
        *value = stBoolValue(true);
        return true;
    case CKA_SIGN:
        if (pub) return false;
        *value = stBoolValue(true);
        return true;
    case CKA_VERIFY_RECOVER:
    case CKA_WRAP:
        if (priv) return false;
        *value = stBoolValue(false);
        return true;
    case CKA_SIGN_RECOVER:
    case CKA_UNWRAP:
        if (pub) return false;
        *value = stBoolValue(false);
        return true;
    case CKA_TRUSTED:
        if (priv) return false;
        *value = stBoolValue(false);
        return true;
    case CKA_SENSITIVE:
    case CKA_ALWAYS_SENSITIVE:
    case CKA_NEVER_EXTRACTABLE:
    case CKA_WRAP_WITH_TRUSTED:
        if (pub) return false;
        *value = stBoolValue(false);
        return true;
    case CKA_EXTRACTABLE:
        if (pub) return false;
        *value = stBoolValue(true);
        return true;
    case CKA_ALWAYS_AUTHENTICATE:
        if (!priv) return false;
        *value = stBoolValue(false);
        return true;
    case CKA_VALUE_LEN: {
        auto it = attrs.find(CKA_VALUE);
        if (!secret || it == attrs.end()) return false;
        *value = stUlongValue((CK_ULONG)it->second.size());
        return true;
    }
    default: return false;
    }
}

const StBytes *stAttrOrDefault(const StAttrMap &attrs, CK_ATTRIBUTE_TYPE type,
                                            StBytes *scratch) {
    auto it = attrs.find(type);
    if (it != attrs.end()) return &it->second;
    return stKeyDefault(attrs, type, scratch) ? scratch : nullptr;
}
