#include "bridge_convert.h"

#include <string.h>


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
    0x400UL, 0x401UL, 0x402UL, 0x403UL, 0x404UL,   // CKA_PIXEL_X, _Y, CKA_RESOLUTION, CKA_CHAR_ROWS, _COLUMNS
    0x406UL,                                        // CKA_BITS_PER_PIXEL
    0x500UL,                                        // CKA_MECHANISM_TYPE
    0x601UL,                                        // CKA_PROFILE_ID
    // Vendors' attributes that hold a CK_ULONG: NSS's trust values (kept by
    // NSS and by p11-kit's trust module), p11-kit's assertion type.
    0xCE536351UL, 0xCE536352UL, 0xCE536353UL, 0xCE536354UL, 0xCE536355UL,  // CKA_TRUST_DIGITAL_SIGNATURE ...
    0xCE536356UL, 0xCE536357UL,                                            // ... CKA_TRUST_CRL_SIGN
    0xCE536358UL, 0xCE536359UL, 0xCE53635AUL, 0xCE53635BUL,                // SERVER_AUTH ... EMAIL_PROTECTION
    0xCE53635CUL, 0xCE53635DUL, 0xCE53635EUL, 0xCE53635FUL,                // IPSEC_* and TIME_STAMPING
    0xD8444701UL,                                                          // CKA_X_ASSERTION_TYPE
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

typedef CK_RV (*AttributeConverter)(const W_ATTRIBUTE &, NativeTemplate *, CK_ATTRIBUTE *, int);
static CK_RV convertTemplate(const W_ATTRIBUTE *in, W_ULONG count, NativeTemplate *out, AttributeConverter convert,
                             int depth);

// A caller's count or length is checked before anything is sized by it: a
// template or a list longer than this is refused (CKR_HOST_MEMORY) rather
// than allocated, and no product of it can wrap.
static const W_ULONG kMaxItems = 1u << 20;

// A value the caller hands in, translated; a value of the wrong size for its
// layout goes on as it is, so that the module answers it as it would anyone.
// A template nested in a nested template is not a form the standard has: it
// goes on as bytes.
static CK_RV attributeIn(const W_ATTRIBUTE &in, NativeTemplate *owner, CK_ATTRIBUTE *out, int depth) {
    out->type = widenUlong(in.type);
    out->pValue = in.pValue;
    out->ulValueLen = in.ulValueLen;
    if (in.pValue == nullptr)
        return CKR_OK;
    AttributeLayout layout = attributeLayout(out->type);
    if (layout == LAYOUT_TEMPLATE && depth > 0)
        layout = LAYOUT_BYTES;
    switch (layout) {
    case LAYOUT_BYTES:
        return CKR_OK;
    case LAYOUT_ULONG:
    case LAYOUT_ULONG_ARRAY: {
        if (in.ulValueLen % sizeof(W_ULONG) != 0 || (layout == LAYOUT_ULONG && in.ulValueLen != sizeof(W_ULONG)))
            return CKR_OK;
        size_t n = in.ulValueLen / sizeof(W_ULONG);
        if (n > kMaxItems)
            return CKR_HOST_MEMORY;
        owner->values.emplace_back(n * sizeof(CK_ULONG) + 1);
        unsigned char *values = owner->values.back().data();
        const unsigned char *bytes = (const unsigned char *)in.pValue;
        for (size_t i = 0; i < n; ++i) {
            W_ULONG value;
            memcpy(&value, bytes + i * sizeof(W_ULONG), sizeof value);
            CK_ULONG wide = widenUlong(value);
            memcpy(values + i * sizeof(CK_ULONG), &wide, sizeof wide);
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
        CK_RV rv = convertTemplate((const W_ATTRIBUTE *)in.pValue, n, &inner, attributeIn, depth + 1);
        if (rv != CKR_OK)
            return rv;
        out->pValue = inner.data();
        out->ulValueLen = n * sizeof(CK_ATTRIBUTE);
        return CKR_OK;
    }
    }
    return CKR_OK;
}

// One attribute of a query template. At the top, CK_ULONG values get native
// rooms as large as the caller's, so that a buffer too small here is too small
// for the module too, and byte values go on in the caller's own buffer. In a
// nested template the module says which attribute it puts where: every value
// gets a room of its own, twice the caller's size (room for the native form of
// any CK_ULONG value that fits the caller's), and comes back by the type the
// module wrote.
static CK_RV attributeForQuery(const W_ATTRIBUTE &attribute, NativeTemplate *out, CK_ATTRIBUTE *native, int depth) {
    native->type = widenUlong(attribute.type);
    native->pValue = attribute.pValue;
    native->ulValueLen = attribute.ulValueLen;
    if (attribute.pValue == nullptr)
        return CKR_OK;
    if (depth > 0) {
        if (attribute.ulValueLen > kMaxItems * sizeof(CK_ULONG))
            return CKR_HOST_MEMORY;
        out->values.emplace_back((size_t)attribute.ulValueLen * 2 + 1);
        native->pValue = out->values.back().data();
        native->ulValueLen = (CK_ULONG)attribute.ulValueLen * 2;
        return CKR_OK;
    }
    switch (attributeLayout(native->type)) {
    case LAYOUT_BYTES:
        break;
    case LAYOUT_ULONG:
    case LAYOUT_ULONG_ARRAY: {
        size_t n = attribute.ulValueLen / sizeof(W_ULONG);
        // No list of mechanisms comes near this; a larger claim gets this room.
        if (n > kMaxItems)
            n = kMaxItems;
        out->values.emplace_back(n * sizeof(CK_ULONG) + 1);
        native->pValue = out->values.back().data();
        native->ulValueLen = n * sizeof(CK_ULONG);
        break;
    }
    case LAYOUT_TEMPLATE: {
        W_ULONG n = attribute.ulValueLen / (W_ULONG)sizeof(W_ATTRIBUTE);
        out->nested.emplace_back();
        NativeTemplate &inner = out->nested.back();
        CK_RV rv = convertTemplate((const W_ATTRIBUTE *)attribute.pValue, n, &inner, attributeForQuery, depth + 1);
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
static CK_RV convertTemplate(const W_ATTRIBUTE *in, W_ULONG count, NativeTemplate *out, AttributeConverter convert,
                             int depth) {
    out->attrs.clear();
    out->given = in != nullptr;
    if (in == nullptr)
        return CKR_OK;
    if (count > kMaxItems)
        return CKR_HOST_MEMORY;
    out->attrs.resize(count);
    for (W_ULONG i = 0; i < count; ++i) {
        W_ATTRIBUTE attribute;
        memcpy(&attribute, &in[i], sizeof attribute);
        CK_RV rv = convert(attribute, out, &out->attrs[i], depth);
        if (rv != CKR_OK)
            return rv;
    }
    return CKR_OK;
}

CK_RV templateIn(const W_ATTRIBUTE *in, W_ULONG count, NativeTemplate *out) {
    return convertTemplate(in, count, out, attributeIn, 0);
}

CK_RV templateForQuery(const W_ATTRIBUTE *in, W_ULONG count, NativeTemplate *out) {
    return convertTemplate(in, count, out, attributeForQuery, 0);
}

// The nested template of the query at the given value, if there is one.
static const NativeTemplate *nestedAt(const NativeTemplate &answer, const void *value) {
    for (const NativeTemplate &inner : answer.nested)
        if (!inner.attrs.empty() && inner.attrs.data() == value)
            return &inner;
    return nullptr;
}

// CK_ULONG values (count of them in the native answer) into the caller's buffer.
static bool ulongsBack(const CK_ATTRIBUTE &native, W_ATTRIBUTE *caller) {
    if (native.ulValueLen % sizeof(CK_ULONG) != 0)
        return false;
    size_t n = native.ulValueLen / sizeof(CK_ULONG);
    if (n > kMaxItems)
        return false;
    if (caller->pValue != nullptr) {
        if (n * sizeof(W_ULONG) > caller->ulValueLen)
            return false;
        const unsigned char *from = (const unsigned char *)native.pValue;
        unsigned char *to = (unsigned char *)caller->pValue;
        for (size_t k = 0; k < n; ++k) {
            CK_ULONG wide;
            memcpy(&wide, from + k * sizeof(CK_ULONG), sizeof wide);
            W_ULONG narrow;
            if (!narrowUlong(wide, &narrow))
                return false;
            memcpy(to + k * sizeof(W_ULONG), &narrow, sizeof narrow);
        }
    }
    caller->ulValueLen = (W_ULONG)(n * sizeof(W_ULONG));
    return true;
}

// One attribute of a nested answer: its room was the bridge's own.
static CK_RV nestedAttributeBack(const CK_ATTRIBUTE &native, W_ATTRIBUTE *caller) {
    W_ULONG type;
    if (!narrowUlong(native.type, &type))
        return CKR_GENERAL_ERROR;
    caller->type = type;
    AttributeLayout layout = attributeLayout(native.type);
    if (native.pValue == nullptr || layout == LAYOUT_TEMPLATE) {
        // A length query: the native length in the caller's form.
        if (layout == LAYOUT_ULONG || layout == LAYOUT_ULONG_ARRAY) {
            if (native.ulValueLen % sizeof(CK_ULONG) != 0)
                return CKR_GENERAL_ERROR;
            caller->ulValueLen = (W_ULONG)(native.ulValueLen / sizeof(CK_ULONG) * sizeof(W_ULONG));
            return CKR_OK;
        }
        W_ULONG length;
        if (!narrowUlong(native.ulValueLen, &length))
            return CKR_GENERAL_ERROR;
        caller->ulValueLen = length;
        return CKR_OK;
    }
    if (layout == LAYOUT_ULONG || layout == LAYOUT_ULONG_ARRAY)
        return ulongsBack(native, caller) ? CKR_OK : CKR_GENERAL_ERROR;
    if (native.ulValueLen > caller->ulValueLen) {
        caller->ulValueLen = W_UNAVAILABLE_INFORMATION;
        return CKR_BUFFER_TOO_SMALL;
    }
    memcpy(caller->pValue, native.pValue, native.ulValueLen);
    caller->ulValueLen = (W_ULONG)native.ulValueLen;
    return CKR_OK;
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
            if (!ulongsBack(native, &caller)) {
                result = CKR_GENERAL_ERROR;
                continue;
            }
        } else {
            if (native.ulValueLen % sizeof(CK_ATTRIBUTE) != 0) {
                result = CKR_GENERAL_ERROR;
                continue;
            }
            size_t n = native.ulValueLen / sizeof(CK_ATTRIBUTE);
            if (n > kMaxItems) {
                result = CKR_GENERAL_ERROR;
                continue;
            }
            if (caller.pValue != nullptr) {
                const NativeTemplate *inner = nestedAt(answer, native.pValue);
                if (inner == nullptr || n * sizeof(W_ATTRIBUTE) > caller.ulValueLen || inner->attrs.size() < n) {
                    result = CKR_GENERAL_ERROR;
                    continue;
                }
                W_ATTRIBUTE *to = (W_ATTRIBUTE *)caller.pValue;
                for (size_t k = 0; k < n; ++k) {
                    W_ATTRIBUTE entry;
                    memcpy(&entry, &to[k], sizeof entry);
                    CK_RV rv = nestedAttributeBack(inner->attrs[k], &entry);
                    memcpy(&to[k], &entry, sizeof entry);
                    if (rv != CKR_OK && result == CKR_OK)
                        result = rv;
                }
            }
            caller.ulValueLen = (W_ULONG)(n * sizeof(W_ATTRIBUTE));
        }
        memcpy(&out[i], &caller, sizeof caller);
    }
    return result;
}

// Information never fails for a value wider than the caller's: flags keep
// the bits a Windows caller can hold (the standard's all fit), a limit or a
// size the caller compares becomes the largest value it can hold short of
// "unavailable", anything else becomes CK_UNAVAILABLE_INFORMATION.
static W_ULONG flagsOut(CK_FLAGS flags) { return (W_ULONG)(flags & 0xFFFFFFFFUL); }
static W_ULONG limitOut(CK_ULONG value) {
    W_ULONG narrow;
    return narrowUlong(value, &narrow) ? narrow : W_UNAVAILABLE_INFORMATION - 1;
}
static W_ULONG countOut(CK_ULONG value) {
    W_ULONG narrow;
    return narrowUlong(value, &narrow) ? narrow : W_UNAVAILABLE_INFORMATION;
}

CK_RV infoOut(const CK_INFO &in, W_INFO *out) {
    W_INFO info;
    info.cryptokiVersion = in.cryptokiVersion;
    memcpy(info.manufacturerID, in.manufacturerID, sizeof info.manufacturerID);
    memcpy(info.libraryDescription, in.libraryDescription, sizeof info.libraryDescription);
    info.libraryVersion = in.libraryVersion;
    info.flags = flagsOut(in.flags);
    memcpy(out, &info, sizeof info);
    return CKR_OK;
}

CK_RV slotInfoOut(const CK_SLOT_INFO &in, W_SLOT_INFO *out) {
    W_SLOT_INFO info;
    memcpy(info.slotDescription, in.slotDescription, sizeof info.slotDescription);
    memcpy(info.manufacturerID, in.manufacturerID, sizeof info.manufacturerID);
    info.hardwareVersion = in.hardwareVersion;
    info.firmwareVersion = in.firmwareVersion;
    info.flags = flagsOut(in.flags);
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
    info.flags = flagsOut(in.flags);
    info.ulMaxSessionCount = limitOut(in.ulMaxSessionCount);
    info.ulSessionCount = countOut(in.ulSessionCount);
    info.ulMaxRwSessionCount = limitOut(in.ulMaxRwSessionCount);
    info.ulRwSessionCount = countOut(in.ulRwSessionCount);
    info.ulMaxPinLen = limitOut(in.ulMaxPinLen);
    info.ulMinPinLen = limitOut(in.ulMinPinLen);
    info.ulTotalPublicMemory = limitOut(in.ulTotalPublicMemory);
    info.ulFreePublicMemory = limitOut(in.ulFreePublicMemory);
    info.ulTotalPrivateMemory = limitOut(in.ulTotalPrivateMemory);
    info.ulFreePrivateMemory = limitOut(in.ulFreePrivateMemory);
    memcpy(out, &info, sizeof info);
    return CKR_OK;
}

CK_RV mechanismInfoOut(const CK_MECHANISM_INFO &in, W_MECHANISM_INFO *out) {
    W_MECHANISM_INFO info;
    info.ulMinKeySize = limitOut(in.ulMinKeySize);
    info.ulMaxKeySize = limitOut(in.ulMaxKeySize);
    info.flags = flagsOut(in.flags);
    memcpy(out, &info, sizeof info);
    return CKR_OK;
}

W_ULONG rvOut(CK_RV rv) {
    W_ULONG narrow;
    if (!narrowUlong(rv, &narrow) || narrow == W_UNAVAILABLE_INFORMATION)
        return (W_ULONG)CKR_GENERAL_ERROR;
    return narrow;
}
