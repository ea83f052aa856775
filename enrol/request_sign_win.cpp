// The key a request is for, read from the token, and the signature made there.
// The private key never leaves the token: only its public values are read.
#include <stdlib.h>
#include <string.h>

#include "app_state.h"
#include "request_token.h"

enum { REQUEST_ATTRIBUTE_MAX = 8192, REQUEST_MECHANISMS_MAX = 4096, REQUEST_SIGNATURE_MAX = 1024 };

namespace {

// One attribute's value; false when the module does not give it (absent,
// sensitive, empty or too large).
bool readAttribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, Bytes *value) {
    CK_FUNCTION_LIST *p11 = AppState.functionList;
    value->clear();
    CK_ATTRIBUTE attribute = {type, nullptr, 0};
    if (p11->C_GetAttributeValue(session, object, &attribute, 1) != CKR_OK ||
        attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION || attribute.ulValueLen == 0 ||
        attribute.ulValueLen > REQUEST_ATTRIBUTE_MAX)
        return false;
    value->assign(attribute.ulValueLen, 0);
    attribute.pValue = value->data();
    if (p11->C_GetAttributeValue(session, object, &attribute, 1) != CKR_OK || attribute.ulValueLen > value->size()) {
        value->clear();
        return false;
    }
    value->resize(attribute.ulValueLen);
    return true;
}

bool readUlong(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, CK_ULONG *out) {
    CK_ATTRIBUTE attribute = {type, out, sizeof *out};
    return AppState.functionList->C_GetAttributeValue(session, object, &attribute, 1) == CKR_OK &&
           attribute.ulValueLen == sizeof *out;
}

// The one object of this class with this identifier (the first, if several).
CK_OBJECT_HANDLE findById(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass, const Bytes &id) {
    CK_FUNCTION_LIST *p11 = AppState.functionList;
    CK_ATTRIBUTE query[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                            {CKA_ID, (void *)id.data(), (CK_ULONG)id.size()}};
    if (p11->C_FindObjectsInit(session, query, 2) != CKR_OK)
        return 0;
    CK_OBJECT_HANDLE found = 0;
    CK_ULONG count = 0;
    CK_RV rv = p11->C_FindObjects(session, &found, 1, &count);
    p11->C_FindObjectsFinal(session);
    return rv == CKR_OK && count == 1 ? found : 0;
}

// Listed, and able to sign (a module may list a mechanism only for other uses).
bool mechanismSigns(CK_SLOT_ID slot, CK_MECHANISM_TYPE wanted) {
    CK_FUNCTION_LIST *p11 = AppState.functionList;
    CK_ULONG count = 0;
    if (p11->C_GetMechanismList(slot, nullptr, &count) != CKR_OK || count == 0 || count > REQUEST_MECHANISMS_MAX)
        return false;
    CK_MECHANISM_TYPE *list = (CK_MECHANISM_TYPE *)calloc(count, sizeof *list);
    if (list == nullptr)
        return false;
    bool listed = false;
    // A module may answer a larger count the second time: only the entries
    // allocated are read.
    CK_ULONG allocated = count;
    if (p11->C_GetMechanismList(slot, list, &count) == CKR_OK)
        for (CK_ULONG i = 0; i < count && i < allocated && !listed; ++i)
            listed = list[i] == wanted;
    free(list);
    CK_MECHANISM_INFO info;
    memset(&info, 0, sizeof info);
    return listed && p11->C_GetMechanismInfo(slot, wanted, &info) == CKR_OK && (info.flags & CKF_SIGN) != 0;
}

// The room a signature takes: the modulus length, or twice the field size.
size_t signatureRoom(const RequestKey &key) {
    if (key.keyType == CKK_RSA)
        return (modulusBits(key.modulus) + 7) / 8;
    return key.curve != nullptr ? 2 * curveFieldBytes(*key.curve) : 0;
}

CK_RV signWith(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE type, const Bytes &input,
               size_t room, Bytes *signature) {
    CK_FUNCTION_LIST *p11 = AppState.functionList;
    signature->clear();
    if (room == 0 || room > REQUEST_SIGNATURE_MAX)
        return CKR_KEY_SIZE_RANGE;
    CK_MECHANISM mechanism = {type, nullptr, 0};
    CK_RV rv = p11->C_SignInit(session, &mechanism, key);
    if (rv != CKR_OK)
        return rv;
    // One call with the room the key gives: no size query leaves an operation
    // open on a module that ends it early.
    signature->assign(room, 0);
    CK_ULONG length = (CK_ULONG)room;
    rv = p11->C_Sign(session, (CK_BYTE_PTR)input.data(), (CK_ULONG)input.size(), signature->data(), &length);
    if (rv == CKR_BUFFER_TOO_SMALL) {
        // The only failure that leaves the operation active: it is ended with
        // a call that has the room of any signature, and the answer (longer
        // than the key allows) is refused below.
        Bytes end(REQUEST_SIGNATURE_MAX, 0);
        CK_ULONG endLength = REQUEST_SIGNATURE_MAX;
        rv = p11->C_Sign(session, (CK_BYTE_PTR)input.data(), (CK_ULONG)input.size(), end.data(), &endLength);
        if (rv == CKR_OK && endLength <= REQUEST_SIGNATURE_MAX) {
            signature->assign(end.begin(), end.begin() + (long)endLength);
            return CKR_OK;
        }
        signature->clear();
        return rv == CKR_OK ? CKR_GENERAL_ERROR : rv;
    }
    if (rv == CKR_OK && (length == 0 || length > room))
        rv = CKR_GENERAL_ERROR;
    signature->resize(rv == CKR_OK ? length : 0);
    return rv;
}

} // namespace

RequestKeyResult readRequestKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE selected, RequestKey *key) {
    *key = RequestKey();
    CK_ULONG objectClass = 0;
    if (!readUlong(session, selected, CKA_CLASS, &objectClass))
        return REQUEST_KEY_NOT_FOUND;
    if (objectClass == CKO_PRIVATE_KEY) {
        key->privateKey = selected;
        readAttribute(session, selected, CKA_ID, &key->id);
    } else {
        if (!readAttribute(session, selected, CKA_ID, &key->id))
            return REQUEST_KEY_NOT_FOUND;
        key->privateKey = findById(session, CKO_PRIVATE_KEY, key->id);
        if (key->privateKey == 0)
            return REQUEST_KEY_NOT_FOUND;
    }
    readAttribute(session, key->privateKey, CKA_LABEL, &key->label);
    if (!readUlong(session, key->privateKey, CKA_KEY_TYPE, &key->keyType))
        return REQUEST_KEY_NOT_FOUND;
    if (key->keyType != CKK_RSA && key->keyType != CKK_EC)
        return REQUEST_KEY_TYPE_UNSUPPORTED;

    CK_OBJECT_HANDLE publicKey = key->id.empty() ? 0 : findById(session, CKO_PUBLIC_KEY, key->id);
    if (key->keyType == CKK_RSA) {
        bool read = publicKey != 0 && readAttribute(session, publicKey, CKA_MODULUS, &key->modulus) &&
                    readAttribute(session, publicKey, CKA_PUBLIC_EXPONENT, &key->exponent);
        // Without a public key object the private key's own public values do.
        if (!read)
            read = readAttribute(session, key->privateKey, CKA_MODULUS, &key->modulus) &&
                   readAttribute(session, key->privateKey, CKA_PUBLIC_EXPONENT, &key->exponent);
        return read ? REQUEST_KEY_OK : REQUEST_KEY_PUBLIC_UNREADABLE;
    }
    Bytes pointValue;
    if (publicKey == 0 || !readAttribute(session, publicKey, CKA_EC_PARAMS, &key->ecParams))
        return REQUEST_KEY_PUBLIC_UNREADABLE;
    key->curve = curveOfParams(key->ecParams.data(), key->ecParams.size());
    if (key->curve == nullptr)
        return REQUEST_KEY_CURVE_UNSUPPORTED;
    if (!readAttribute(session, publicKey, CKA_EC_POINT, &pointValue) ||
        !curvePoint(*key->curve, pointValue.data(), pointValue.size(), &key->ecPoint))
        return REQUEST_KEY_PUBLIC_UNREADABLE;
    return REQUEST_KEY_OK;
}

RequestSignResult signOnToken(CK_SLOT_ID slot, CK_SESSION_HANDLE session, const RequestKey &key, const Bytes &data,
                              Bytes *signature, CK_MECHANISM_TYPE *mechanism, CK_RV *rv) {
    signature->clear();
    *rv = CKR_OK;
    *mechanism = 0;
    size_t room = signatureRoom(key);
    Bytes rawSignature;
    if (key.keyType == CKK_RSA && mechanismSigns(slot, CKM_SHA256_RSA_PKCS)) {
        *mechanism = CKM_SHA256_RSA_PKCS;
        *rv = signWith(session, key.privateKey, CKM_SHA256_RSA_PKCS, data, room, &rawSignature);
    } else {
        CK_MECHANISM_TYPE raw = key.keyType == CKK_RSA ? CKM_RSA_PKCS : CKM_ECDSA;
        if (!mechanismSigns(slot, raw))
            return REQUEST_SIGN_NO_MECHANISM;
        RequestHash hash = hashForKey(key.keyType, key.curve);
        Bytes digest, input;
        if (!requestDigest(hash, data.data(), data.size(), &digest))
            return REQUEST_SIGN_HASH_FAILED;
        if (key.keyType == CKK_RSA)
            rsaDigestInfo(hash, digest.data(), digest.size(), &input);
        else
            input = digest;
        *mechanism = raw;
        *rv = signWith(session, key.privateKey, raw, input, room, &rawSignature);
    }
    if (*rv != CKR_OK)
        return REQUEST_SIGN_REFUSED;
    // RSA: a module that drops the leading zero octets gets them back; EC:
    // r||s is exactly twice the field size (a DER answer or another curve's
    // length would be split wrongly).
    if (!fitSignature(key.keyType, key.curve, room, &rawSignature))
        return REQUEST_SIGN_WRONG_LENGTH;
    if (checkSignature(key, data, rawSignature) == SIGNATURE_INVALID)
        return REQUEST_SIGN_NOT_VERIFIED;
    if (key.keyType == CKK_RSA) {
        signature->swap(rawSignature);
    } else if (!encodeEcdsaSignature(rawSignature, signature)) {
        *rv = CKR_GENERAL_ERROR;
        return REQUEST_SIGN_REFUSED;
    }
    return REQUEST_SIGN_OK;
}
