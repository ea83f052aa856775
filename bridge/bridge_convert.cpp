#include "bridge_convert.h"

#include <string.h>

#include <initializer_list>
#include <utility>

static const CK_ATTRIBUTE_TYPE kArrayAttribute = 0x40000000UL;
static const CK_ATTRIBUTE_TYPE kWrapTemplate = kArrayAttribute | 0x211UL;
static const CK_ATTRIBUTE_TYPE kUnwrapTemplate = kArrayAttribute | 0x212UL;
static const CK_ATTRIBUTE_TYPE kDeriveTemplate = kArrayAttribute | 0x213UL;
static const CK_ATTRIBUTE_TYPE kAllowedMechanisms = kArrayAttribute | 0x600UL;

// The attributes whose value is one CK_ULONG (or CK_FLAGS, or a type code).
static const CK_ATTRIBUTE_TYPE kUlongAttributes[] = {
    CKA_CLASS, CKA_CERTIFICATE_TYPE, CKA_CERTIFICATE_CATEGORY,
    0x88UL,  // CKA_JAVA_MIDP_SECURITY_DOMAIN
    0x8CUL,  // CKA_NAME_HASH_ALGORITHM
    CKA_KEY_TYPE, CKA_MODULUS_BITS, CKA_PRIME_BITS, CKA_SUBPRIME_BITS, CKA_VALUE_BITS, CKA_VALUE_LEN,
    CKA_KEY_GEN_MECHANISM,
    0x201UL,                                        // CKA_AUTH_PIN_FLAGS
    0x220UL, 0x221UL, 0x222UL, 0x224UL, 0x225UL,    // CKA_OTP_FORMAT, _LENGTH, _TIME_INTERVAL, requirements
    0x226UL, 0x227UL,                               // CKA_OTP_COUNTER_ and _PIN_REQUIREMENT
    0x300UL,                                        // CKA_HW_FEATURE_TYPE
    0x400UL, 0x401UL, 0x402UL, 0x403UL, 0x404UL, 0x408UL,  // CKA_PIXEL_X ... CKA_BITS_PER_PIXEL
    0x500UL,                                        // CKA_MECHANISM_TYPE
    0x601UL,                                        // CKA_PROFILE_ID
};

bool narrowUlong(CK_ULONG value, W_ULONG *out) {
    if (value == CK_UNAVAILABLE_INFORMATION) {
        *out = W_UNAVAILABLE_INFORMATION;
        return true;
    }
    if (value > 0xFFFFFFFFUL)
        return false;
    *out = (W_ULONG)value;
    return true;
}

CK_ULONG widenUlong(W_ULONG value) {
    return value == W_UNAVAILABLE_INFORMATION ? CK_UNAVAILABLE_INFORMATION : (CK_ULONG)value;
}

AttributeLayout attributeLayout(CK_ATTRIBUTE_TYPE type) {
    if (type == kWrapTemplate || type == kUnwrapTemplate || type == kDeriveTemplate)
        return LAYOUT_TEMPLATE;
    if (type == kAllowedMechanisms)
        return LAYOUT_ULONG_ARRAY;
    for (CK_ATTRIBUTE_TYPE ulongType : kUlongAttributes)
        if (type == ulongType)
            return LAYOUT_ULONG;
    return LAYOUT_BYTES;
}

// A value the caller hands in, translated; a value of the wrong size for its
// layout goes on as it is, so that the module answers it as it would anyone.
static CK_RV attributeIn(const W_ATTRIBUTE &in, NativeTemplate *owner, CK_ATTRIBUTE *out) {
    out->type = widenUlong(in.type);
    out->pValue = in.pValue;
    out->ulValueLen = in.ulValueLen;
    if (in.pValue == nullptr)
        return CKR_OK;
    switch (attributeLayout(out->type)) {
    case LAYOUT_BYTES:
        return CKR_OK;
    case LAYOUT_ULONG:
    case LAYOUT_ULONG_ARRAY: {
        if (in.ulValueLen % sizeof(W_ULONG) != 0 ||
            (attributeLayout(out->type) == LAYOUT_ULONG && in.ulValueLen != sizeof(W_ULONG)))
            return CKR_OK;
        size_t n = in.ulValueLen / sizeof(W_ULONG);
        owner->values.emplace_back(n * sizeof(CK_ULONG) + 1);
        CK_ULONG *values = (CK_ULONG *)(void *)owner->values.back().data();
        const unsigned char *bytes = (const unsigned char *)in.pValue;
        for (size_t i = 0; i < n; ++i) {
            W_ULONG value;
            memcpy(&value, bytes + i * sizeof(W_ULONG), sizeof value);
            CK_ULONG wide = widenUlong(value);
            memcpy(&values[i], &wide, sizeof wide);
        }
        out->pValue = values;
        out->ulValueLen = n * sizeof(CK_ULONG);
        return CKR_OK;
    }
    case LAYOUT_TEMPLATE: {
        if (in.ulValueLen % sizeof(W_ATTRIBUTE) != 0)
            return CKR_OK;
        owner->nested.emplace_back();
        NativeTemplate &inner = owner->nested.back();
        W_ULONG n = in.ulValueLen / (W_ULONG)sizeof(W_ATTRIBUTE);
        CK_RV rv = templateIn((const W_ATTRIBUTE *)in.pValue, n, &inner);
        if (rv != CKR_OK)
            return rv;
        out->pValue = inner.data();
        out->ulValueLen = n * sizeof(CK_ATTRIBUTE);
        return CKR_OK;
    }
    }
    return CKR_OK;
}

// One attribute of a query template: CK_ULONG values get native rooms as large
// as the caller's, so that a buffer too small here is too small for the
// module too; byte values go on in the caller's own buffer.
static CK_RV attributeForQuery(const W_ATTRIBUTE &attribute, NativeTemplate *out, CK_ATTRIBUTE *native) {
    native->type = widenUlong(attribute.type);
    native->pValue = attribute.pValue;
    native->ulValueLen = attribute.ulValueLen;
    if (attribute.pValue == nullptr)
        return CKR_OK;
    switch (attributeLayout(native->type)) {
    case LAYOUT_BYTES:
        break;
    case LAYOUT_ULONG:
    case LAYOUT_ULONG_ARRAY: {
        size_t n = attribute.ulValueLen / sizeof(W_ULONG);
        out->values.emplace_back(n * sizeof(CK_ULONG) + 1);
        native->pValue = out->values.back().data();
        native->ulValueLen = n * sizeof(CK_ULONG);
        break;
    }
    case LAYOUT_TEMPLATE: {
        W_ULONG n = attribute.ulValueLen / (W_ULONG)sizeof(W_ATTRIBUTE);
        out->nested.emplace_back();
        NativeTemplate &inner = out->nested.back();
        CK_RV rv = templateForQuery((const W_ATTRIBUTE *)attribute.pValue, n, &inner);
        if (rv != CKR_OK)
            return rv;
        if (inner.attrs.empty())
            inner.attrs.resize(1);  // a real (unused) buffer for an empty room
        native->pValue = inner.attrs.data();
        native->ulValueLen = n * sizeof(CK_ATTRIBUTE);
        break;
    }
    }
    return CKR_OK;
}

// A caller's template in native form, one attribute at a time.
static CK_RV convertTemplate(const W_ATTRIBUTE *in, W_ULONG count, NativeTemplate *out,
                             CK_RV (*convert)(const W_ATTRIBUTE &, NativeTemplate *, CK_ATTRIBUTE *)) {
    out->attrs.clear();
    out->given = in != nullptr;
    if (in == nullptr)
        return CKR_OK;
    out->attrs.resize(count);
    for (W_ULONG i = 0; i < count; ++i) {
        W_ATTRIBUTE attribute;
        memcpy(&attribute, &in[i], sizeof attribute);
        CK_RV rv = convert(attribute, out, &out->attrs[i]);
        if (rv != CKR_OK)
            return rv;
    }
    return CKR_OK;
}

CK_RV templateIn(const W_ATTRIBUTE *in, W_ULONG count, NativeTemplate *out) {
    return convertTemplate(in, count, out, attributeIn);
}

CK_RV templateForQuery(const W_ATTRIBUTE *in, W_ULONG count, NativeTemplate *out) {
    return convertTemplate(in, count, out, attributeForQuery);
}

// The nested template of the query at the given value, if there is one.
static const NativeTemplate *nestedAt(const NativeTemplate &answer, const void *value) {
    for (const NativeTemplate &inner : answer.nested)
        if (!inner.attrs.empty() && inner.attrs.data() == value)
            return &inner;
    return nullptr;
}

CK_RV templateBack(const NativeTemplate &answer, W_ATTRIBUTE *out, W_ULONG count) {
    if (out == nullptr || answer.attrs.size() < count)
        return CKR_OK;
    CK_RV result = CKR_OK;
    for (W_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE &native = answer.attrs[i];
        W_ATTRIBUTE caller;
        memcpy(&caller, &out[i], sizeof caller);
        if (native.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
            caller.ulValueLen = W_UNAVAILABLE_INFORMATION;
            memcpy(&out[i], &caller, sizeof caller);
            continue;
        }
        AttributeLayout layout = attributeLayout(native.type);
        if (layout == LAYOUT_BYTES || (native.pValue == caller.pValue && caller.pValue != nullptr)) {
            // The module wrote into the caller's own buffer (a byte value, or a
            // value of the wrong size that went on as it was).
            W_ULONG length;
            if (!narrowUlong(native.ulValueLen, &length) || length == W_UNAVAILABLE_INFORMATION) {
                result = CKR_GENERAL_ERROR;
                continue;
            }
            caller.ulValueLen = length;
        } else if (layout == LAYOUT_ULONG || layout == LAYOUT_ULONG_ARRAY) {
            if (native.ulValueLen % sizeof(CK_ULONG) != 0) {
                result = CKR_GENERAL_ERROR;
                continue;
            }
            size_t n = native.ulValueLen / sizeof(CK_ULONG);
            if (n > 0xFFFFFFFFUL / sizeof(W_ULONG)) {
                result = CKR_GENERAL_ERROR;
                continue;
            }
            if (caller.pValue != nullptr) {
                if (n * sizeof(W_ULONG) > caller.ulValueLen) {
                    result = CKR_GENERAL_ERROR;
                    continue;
                }
                const unsigned char *from = (const unsigned char *)native.pValue;
                unsigned char *to = (unsigned char *)caller.pValue;
                for (size_t k = 0; k < n; ++k) {
                    CK_ULONG wide;
                    memcpy(&wide, from + k * sizeof(CK_ULONG), sizeof wide);
                    W_ULONG narrow;
                    if (!narrowUlong(wide, &narrow)) {
                        result = CKR_GENERAL_ERROR;
                        narrow = W_UNAVAILABLE_INFORMATION;
                    }
                    memcpy(to + k * sizeof(W_ULONG), &narrow, sizeof narrow);
                }
            }
            caller.ulValueLen = (W_ULONG)(n * sizeof(W_ULONG));
        } else {
            if (native.ulValueLen % sizeof(CK_ATTRIBUTE) != 0) {
                result = CKR_GENERAL_ERROR;
                continue;
            }
            size_t n = native.ulValueLen / sizeof(CK_ATTRIBUTE);
            if (n > 0xFFFFFFFFUL / sizeof(W_ATTRIBUTE)) {
                result = CKR_GENERAL_ERROR;
                continue;
            }
            if (caller.pValue != nullptr) {
                const NativeTemplate *inner = nestedAt(answer, native.pValue);
                if (inner == nullptr || n * sizeof(W_ATTRIBUTE) > caller.ulValueLen) {
                    result = CKR_GENERAL_ERROR;
                    continue;
                }
                CK_RV rv = templateBack(*inner, (W_ATTRIBUTE *)caller.pValue, (W_ULONG)n);
                if (rv != CKR_OK)
                    result = rv;
            }
            caller.ulValueLen = (W_ULONG)(n * sizeof(W_ATTRIBUTE));
        }
        memcpy(&out[i], &caller, sizeof caller);
    }
    return result;
}

static bool isPssMechanism(CK_MECHANISM_TYPE type) {
    return type == CKM_RSA_PKCS_PSS || type == CKM_SHA1_RSA_PKCS_PSS || type == CKM_SHA256_RSA_PKCS_PSS ||
           type == CKM_SHA384_RSA_PKCS_PSS || type == CKM_SHA512_RSA_PKCS_PSS ||
           type == 0x47UL;  // CKM_SHA224_RSA_PKCS_PSS
}

CK_RV mechanismIn(const W_MECHANISM *in, NativeMechanism *storage, CK_MECHANISM **out) {
    if (in == nullptr) {
        *out = nullptr;
        return CKR_OK;
    }
    W_MECHANISM caller;
    memcpy(&caller, in, sizeof caller);
    CK_MECHANISM &native = storage->mechanism;
    native.mechanism = widenUlong(caller.mechanism);
    native.pParameter = caller.pParameter;
    native.ulParameterLen = caller.ulParameterLen;
    *out = &native;
    if (caller.pParameter == nullptr)
        return CKR_OK;
    if (isPssMechanism(native.mechanism) && caller.ulParameterLen == sizeof(W_RSA_PKCS_PSS_PARAMS)) {
        W_RSA_PKCS_PSS_PARAMS p;
        memcpy(&p, caller.pParameter, sizeof p);
        storage->params.pss.hashAlg = widenUlong(p.hashAlg);
        storage->params.pss.mgf = widenUlong(p.mgf);
        storage->params.pss.sLen = p.sLen;
        native.pParameter = &storage->params.pss;
        native.ulParameterLen = sizeof(CK_RSA_PKCS_PSS_PARAMS);
    } else if (native.mechanism == CKM_RSA_PKCS_OAEP && caller.ulParameterLen == sizeof(W_RSA_PKCS_OAEP_PARAMS)) {
        W_RSA_PKCS_OAEP_PARAMS p;
        memcpy(&p, caller.pParameter, sizeof p);
        storage->params.oaep.hashAlg = widenUlong(p.hashAlg);
        storage->params.oaep.mgf = widenUlong(p.mgf);
        storage->params.oaep.source = widenUlong(p.source);
        storage->params.oaep.pSourceData = p.pSourceData;
        storage->params.oaep.ulSourceDataLen = p.ulSourceDataLen;
        native.pParameter = &storage->params.oaep;
        native.ulParameterLen = sizeof(CK_RSA_PKCS_OAEP_PARAMS);
    } else if ((native.mechanism == CKM_ECDH1_DERIVE || native.mechanism == CKM_ECDH1_COFACTOR_DERIVE) &&
               caller.ulParameterLen == sizeof(W_ECDH1_DERIVE_PARAMS)) {
        W_ECDH1_DERIVE_PARAMS p;
        memcpy(&p, caller.pParameter, sizeof p);
        storage->params.ecdh.kdf = widenUlong(p.kdf);
        storage->params.ecdh.ulSharedDataLen = p.ulSharedDataLen;
        storage->params.ecdh.pSharedData = p.pSharedData;
        storage->params.ecdh.ulPublicDataLen = p.ulPublicDataLen;
        storage->params.ecdh.pPublicData = p.pPublicData;
        native.pParameter = &storage->params.ecdh;
        native.ulParameterLen = sizeof(CK_ECDH1_DERIVE_PARAMS);
    }
    return CKR_OK;
}

// Every field narrowed; any that does not fit fails the whole answer.
static bool narrowAll(std::initializer_list<std::pair<CK_ULONG, W_ULONG *>> fields) {
    bool fits = true;
    for (const auto &field : fields)
        if (!narrowUlong(field.first, field.second))
            fits = false;
    return fits;
}

CK_RV infoOut(const CK_INFO &in, W_INFO *out) {
    W_INFO info;
    info.cryptokiVersion = in.cryptokiVersion;
    memcpy(info.manufacturerID, in.manufacturerID, sizeof info.manufacturerID);
    memcpy(info.libraryDescription, in.libraryDescription, sizeof info.libraryDescription);
    info.libraryVersion = in.libraryVersion;
    if (!narrowAll({{in.flags, &info.flags}}))
        return CKR_GENERAL_ERROR;
    memcpy(out, &info, sizeof info);
    return CKR_OK;
}

CK_RV slotInfoOut(const CK_SLOT_INFO &in, W_SLOT_INFO *out) {
    W_SLOT_INFO info;
    memcpy(info.slotDescription, in.slotDescription, sizeof info.slotDescription);
    memcpy(info.manufacturerID, in.manufacturerID, sizeof info.manufacturerID);
    info.hardwareVersion = in.hardwareVersion;
    info.firmwareVersion = in.firmwareVersion;
    if (!narrowAll({{in.flags, &info.flags}}))
        return CKR_GENERAL_ERROR;
    memcpy(out, &info, sizeof info);
    return CKR_OK;
}

CK_RV tokenInfoOut(const CK_TOKEN_INFO &in, W_TOKEN_INFO *out) {
    W_TOKEN_INFO info;
    memcpy(info.label, in.label, sizeof info.label);
    memcpy(info.manufacturerID, in.manufacturerID, sizeof info.manufacturerID);
    memcpy(info.model, in.model, sizeof info.model);
    memcpy(info.serialNumber, in.serialNumber, sizeof info.serialNumber);
    memcpy(info.utcTime, in.utcTime, sizeof info.utcTime);
    info.hardwareVersion = in.hardwareVersion;
    info.firmwareVersion = in.firmwareVersion;
    if (!narrowAll({{in.flags, &info.flags},
                    {in.ulMaxSessionCount, &info.ulMaxSessionCount},
                    {in.ulSessionCount, &info.ulSessionCount},
                    {in.ulMaxRwSessionCount, &info.ulMaxRwSessionCount},
                    {in.ulRwSessionCount, &info.ulRwSessionCount},
                    {in.ulMaxPinLen, &info.ulMaxPinLen},
                    {in.ulMinPinLen, &info.ulMinPinLen},
                    {in.ulTotalPublicMemory, &info.ulTotalPublicMemory},
                    {in.ulFreePublicMemory, &info.ulFreePublicMemory},
                    {in.ulTotalPrivateMemory, &info.ulTotalPrivateMemory},
                    {in.ulFreePrivateMemory, &info.ulFreePrivateMemory}}))
        return CKR_GENERAL_ERROR;
    memcpy(out, &info, sizeof info);
    return CKR_OK;
}

CK_RV mechanismInfoOut(const CK_MECHANISM_INFO &in, W_MECHANISM_INFO *out) {
    W_MECHANISM_INFO info;
    if (!narrowAll({{in.ulMinKeySize, &info.ulMinKeySize},
                    {in.ulMaxKeySize, &info.ulMaxKeySize},
                    {in.flags, &info.flags}}))
        return CKR_GENERAL_ERROR;
    memcpy(out, &info, sizeof info);
    return CKR_OK;
}

W_ULONG rvOut(CK_RV rv) {
    W_ULONG narrow;
    if (!narrowUlong(rv, &narrow) || narrow == W_UNAVAILABLE_INFORMATION)
        return (W_ULONG)CKR_GENERAL_ERROR;
    return narrow;
}
