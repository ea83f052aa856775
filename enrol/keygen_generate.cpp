/*
 * Makes a key pair on a token through a PKCS#11 function list and gives both keys an identifier
 * computed from the public key's values. generateKeyPairOn builds the templates, asks the token
 * for the pair, reads the public values back to compute the identifier and sets it on both keys; a
 * failure after generation destroys the pair again and keeps both codes in the outcome.
 * readKeyGenerationOffers records, for a slot, whether RSA and EC pair generation are listed and
 * what the token says of them. keyGenMessage turns an outcome's stage and codes into the sentence
 * shown to the user.
 */
#include "keygen_generate.h"

#include <stdlib.h>
#include <string.h>
#include <wchar.h>

// Caps on what is read from the token: the mechanism count allocated, and the room for a modulus,
// public exponent and EC point in bytes.
enum { KEYGEN_MECHANISMS_MAX = 4096, KEYGEN_MODULUS_MAX = 2048, KEYGEN_EXPONENT_MAX = 64, KEYGEN_POINT_MAX = 300 };

// The public values the identifier is made from, each asked for its length
// first so that a value larger than the room is refused, not cut.
static CK_RV readPublicValue(CK_FUNCTION_LIST *p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key,
                             CK_ATTRIBUTE_TYPE type, unsigned char *out, size_t capacity, size_t *length) {
    // A null pValue asks the token for the length only.
    CK_ATTRIBUTE attribute = {type, nullptr, 0};
    CK_RV rv = p11->C_GetAttributeValue(session, key, &attribute, 1);
    if (rv != CKR_OK)
        return rv;
    if (attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION || attribute.ulValueLen == 0)
        return CKR_ATTRIBUTE_TYPE_INVALID;
    if (attribute.ulValueLen > capacity)
        return CKR_BUFFER_TOO_SMALL;
    attribute.pValue = out;
    rv = p11->C_GetAttributeValue(session, key, &attribute, 1);
    if (rv != CKR_OK)
        return rv;
    // Checked again after the copy, since a token may report a different length the second time.
    if (attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION || attribute.ulValueLen == 0 ||
        attribute.ulValueLen > capacity)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    *length = attribute.ulValueLen;
    return CKR_OK;
}

static CK_RV computeId(CK_FUNCTION_LIST *p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE publicKey,
                       const KeyTypeEntry &type, unsigned char id[SHA1_DIGEST_BYTES]) {
    // Any family other than RSA is read as an EC key through its point.
    if (type.family == KEY_FAMILY_RSA) {
        unsigned char modulus[KEYGEN_MODULUS_MAX], exponent[KEYGEN_EXPONENT_MAX];
        size_t modulusLength = 0, exponentLength = 0;
        CK_RV rv = readPublicValue(p11, session, publicKey, CKA_MODULUS, modulus, sizeof modulus, &modulusLength);
        if (rv == CKR_OK)
            rv = readPublicValue(p11, session, publicKey, CKA_PUBLIC_EXPONENT, exponent, sizeof exponent,
                                 &exponentLength);
        if (rv != CKR_OK)
            return rv;
        return rsaKeyPairId(modulus, modulusLength, exponent, exponentLength, id) ? CKR_OK
                                                                                   : CKR_ATTRIBUTE_VALUE_INVALID;
    }
    unsigned char point[KEYGEN_POINT_MAX];
    size_t pointLength = 0;
    CK_RV rv = readPublicValue(p11, session, publicKey, CKA_EC_POINT, point, sizeof point, &pointLength);
    if (rv != CKR_OK)
        return rv;
    return ecKeyPairId(point, pointLength, type.pointLength, id) ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
}

// Both keys go; the first refusal is kept for the message, and the other key
// is still destroyed.
static CK_RV destroyPair(CK_FUNCTION_LIST *p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE publicKey,
                         CK_OBJECT_HANDLE privateKey) {
    // The private key is destroyed first; its code wins when both fail.
    CK_RV first = p11->C_DestroyObject(session, privateKey);
    CK_RV second = p11->C_DestroyObject(session, publicKey);
    return first != CKR_OK ? first : second;
}

void generateKeyPairOn(CK_FUNCTION_LIST *p11, CK_SESSION_HANDLE session, const KeyTypeEntry &type,
                       const unsigned char *label, size_t labelLength, KeyGenOutcome *outcome) {
    // Zeroing leaves cleanupRv at CKR_OK and both handles at 0 in every outcome that does not set
    // them.
    memset(outcome, 0, sizeof *outcome);
    // The templates (over a kilobyte) come from the heap, not the worker's stack.
    KeyPairTemplates *templates = (KeyPairTemplates *)malloc(sizeof(KeyPairTemplates));
    // free accepts a null pointer, so the failed allocation and the refused build share one path.
    if (templates == nullptr || !buildKeyPairTemplates(type, label, labelLength, templates)) {
        free(templates);
        outcome->stage = KEYGEN_TEMPLATE_REFUSED;
        outcome->rv = CKR_ARGUMENTS_BAD;
        return;
    }
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    CK_RV rv = p11->C_GenerateKeyPair(session, &templates->mechanism, templates->publicTemplate,
                                      templates->publicCount, templates->privateTemplate, templates->privateCount,
                                      &publicKey, &privateKey);
    // The templates are needed only by the generation call, so they are freed before the slower
    // identifier work.
    free(templates);
    if (rv != CKR_OK) {
        outcome->stage = KEYGEN_REFUSED;
        outcome->rv = rv;
        return;
    }

    unsigned char id[SHA1_DIGEST_BYTES];
    rv = computeId(p11, session, publicKey, type, id);
    if (rv != CKR_OK) {
        outcome->stage = KEYGEN_PUBLIC_UNREADABLE;
        outcome->rv = rv;
        outcome->cleanupRv = destroyPair(p11, session, publicKey, privateKey);
        return;
    }
    // The same identifier on both keys ties the pair together. The public key is set first; a
    // refusal on either key destroys both.
    CK_ATTRIBUTE idAttribute = {CKA_ID, id, sizeof id};
    rv = p11->C_SetAttributeValue(session, publicKey, &idAttribute, 1);
    if (rv == CKR_OK)
        rv = p11->C_SetAttributeValue(session, privateKey, &idAttribute, 1);
    if (rv != CKR_OK) {
        outcome->stage = KEYGEN_ID_REFUSED;
        outcome->rv = rv;
        outcome->cleanupRv = destroyPair(p11, session, publicKey, privateKey);
        return;
    }
    outcome->stage = KEYGEN_DONE;
    outcome->rv = CKR_OK;
    outcome->publicKey = publicKey;
    outcome->privateKey = privateKey;
    memcpy(outcome->id, id, sizeof id);
}

static void readOffer(CK_FUNCTION_LIST *p11, CK_SLOT_ID slot, CK_MECHANISM_TYPE mechanism, MechanismOffer *offer) {
    offer->listed = true;
    // A failed query leaves the mechanism listed but with infoKnown false.
    offer->infoKnown = p11->C_GetMechanismInfo(slot, mechanism, &offer->info) == CKR_OK;
}

void readKeyGenerationOffers(CK_FUNCTION_LIST *p11, CK_SLOT_ID slot, KeyGenerationOffers *offers) {
    memset(offers, 0, sizeof *offers);
    CK_ULONG count = 0;
    // A failed query, no mechanisms or more than the cap leave offers zeroed: nothing listed.
    if (p11->C_GetMechanismList(slot, nullptr, &count) != CKR_OK || count == 0 || count > KEYGEN_MECHANISMS_MAX)
        return;
    CK_MECHANISM_TYPE *list = (CK_MECHANISM_TYPE *)calloc(count, sizeof *list);
    if (list == nullptr)
        return;
    // A module may answer a larger count the second time: only the entries
    // allocated are read.
    CK_ULONG allocated = count;
    if (p11->C_GetMechanismList(slot, list, &count) == CKR_OK) {
        // Only the first entry of each mechanism is read; later duplicates are skipped.
        for (CK_ULONG i = 0; i < count && i < allocated; ++i) {
            if (list[i] == CKM_RSA_PKCS_KEY_PAIR_GEN && !offers->rsa.listed)
                readOffer(p11, slot, CKM_RSA_PKCS_KEY_PAIR_GEN, &offers->rsa);
            else if (list[i] == CKM_EC_KEY_PAIR_GEN && !offers->ec.listed)
                readOffer(p11, slot, CKM_EC_KEY_PAIR_GEN, &offers->ec);
        }
    }
    free(list);
}

// The name widened one to one (it is ASCII).
static void wideCkrName(CK_RV rv, wchar_t *out, size_t outChars) {
    char name[48];
    ckrName(rv, name, sizeof name);
    size_t i = 0;
    // Copies at most outChars - 1 characters, so a long name is cut and always terminated.
    for (; i + 1 < outChars && name[i] != 0; ++i)
        out[i] = (wchar_t)(unsigned char)name[i];
    out[i] = 0;
}

void keyGenMessage(const KeyGenOutcome &outcome, wchar_t *out, size_t outChars) {
    if (out == nullptr || outChars == 0)
        return;
    wchar_t name[48], cleanup[48];
    wideCkrName(outcome.rv, name, 48);
    wideCkrName(outcome.cleanupRv, cleanup, 48);
    switch (outcome.stage) {
    case KEYGEN_DONE:
        swprintf(out, outChars, L"The key pair was generated.\r\n");
        return;
    case KEYGEN_TEMPLATE_REFUSED:
        swprintf(out, outChars, L"The label is too long for the key pair.\r\n");
        return;
    case KEYGEN_REFUSED:
        swprintf(out, outChars, L"The token refused to generate the key pair (%ls).\r\n", name);
        return;
    case KEYGEN_PUBLIC_UNREADABLE:
    case KEYGEN_ID_REFUSED: {
        const wchar_t *what = outcome.stage == KEYGEN_ID_REFUSED
                                  ? L"The token refused to set the key pair's identifier"
                                  : L"The token did not give the new public key back";
        // The message says whether the cleanup worked, so the user knows if keys without an
        // identifier remain on the token.
        if (outcome.cleanupRv == CKR_OK)
            swprintf(out, outChars, L"%ls (%ls). The key pair was removed again.\r\n", what, name);
        else
            swprintf(out, outChars,
                     L"%ls (%ls), and it refused to remove the key pair again (%ls). Delete both keys of the "
                     L"pair by hand.\r\n",
                     what, name, cleanup);
        return;
    }
    }
    // A stage outside those handled above yields an empty message.
    out[0] = 0;
}
