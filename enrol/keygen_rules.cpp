/*
 * Holds the six key types the program can generate and checks them against what a module reports
 * for its two generation mechanisms. It also formats a default label and fills a KeyPairTemplates
 * record with the mechanism and both attribute templates, each attribute pointing at a value
 * stored in that same record. ckrName turns a module's return value into text for messages.
 * offeredKeyTypes runs keyTypeOffered over the table, and buildKeyPairTemplates reads one table
 * entry to set curve, size and usages.
 */
#include "keygen_rules.h"

#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "ck_names.h"

// The named curves, DER-encoded as CKA_EC_PARAMS carries them.
static const unsigned char kP256Oid[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
static const unsigned char kP384Oid[] = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22};
static const unsigned char kP521Oid[] = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23};

// Each entry's fields are name, UTF-8 name, family, bits, curve OID, its length and point length.
// For EC the point length is 1 + 2 × field bytes, for example 1 + 2 × 32 = 65 for P-256.
const KeyTypeEntry keyTypes[KEY_TYPE_COUNT] = {
    {L"RSA 2048", "RSA 2048", KEY_FAMILY_RSA, 2048, nullptr, 0, 0},
    {L"RSA 3072", "RSA 3072", KEY_FAMILY_RSA, 3072, nullptr, 0, 0},
    {L"RSA 4096", "RSA 4096", KEY_FAMILY_RSA, 4096, nullptr, 0, 0},
    {L"EC P-256", "EC P-256", KEY_FAMILY_EC, 256, kP256Oid, sizeof kP256Oid, 65},
    {L"EC P-384", "EC P-384", KEY_FAMILY_EC, 384, kP384Oid, sizeof kP384Oid, 97},
    {L"EC P-521", "EC P-521", KEY_FAMILY_EC, 521, kP521Oid, sizeof kP521Oid, 133},
};

bool keyTypeOffered(const KeyTypeEntry &type, const KeyGenerationOffers &offers) {
    // All three RSA sizes share one mechanism, and so do the three curves, so one unsupported
    // mechanism hides a whole family.
    const MechanismOffer &offer = type.family == KEY_FAMILY_RSA ? offers.rsa : offers.ec;
    if (!offer.listed)
        return false;
    // A module that lists the mechanism but does not describe it is taken at
    // its word; its answer to the generation itself then tells the user.
    if (!offer.infoKnown)
        return true;
    if ((offer.info.flags & CKF_GENERATE_KEY_PAIR) == 0)
        return false;
    // With a range of 1024..4096 all three RSA sizes pass. With 2048 and a maximum of 0, every
    // size from 2048 up passes.
    CK_ULONG low = offer.info.ulMinKeySize, high = offer.info.ulMaxKeySize;
    if (low == 0 && high == 0)
        return true;
    // A maximum of 0 with a minimum given sets no upper bound.
    return type.bits >= low && (high == 0 || type.bits <= high);
}

int offeredKeyTypes(const KeyGenerationOffers &offers, bool offered[KEY_TYPE_COUNT]) {
    int count = 0;
    for (int i = 0; i < KEY_TYPE_COUNT; ++i) {
        offered[i] = keyTypeOffered(keyTypes[i], offers);
        count += offered[i] ? 1 : 0;
    }
    return count;
}

size_t defaultKeyLabel(const KeyTypeEntry &type, int year, int month, int day, wchar_t *out, size_t outChars) {
    if (out == nullptr || outChars == 0)
        return 0;
    out[0] = 0;
    // The day is checked only against 1..31, not against the month.
    if (year < 0 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31)
        return 0;
    // "RSA 2048" plus a date needs 19 characters, so outChars must be at least 20. A truncated
    // result fails the check below and leaves an empty string.
    int n = swprintf(out, outChars, L"%ls %04d-%02d-%02d", type.name, year, month, day);
    if (n < 0 || (size_t)n >= outChars) {
        out[0] = 0;
        return 0;
    }
    return (size_t)n;
}

// Nothing here checks KEYGEN_TEMPLATE_MAX. The public template gets 12 entries for RSA or 11 for
// EC, and the private one gets 11.
static void add(CK_ATTRIBUTE *list, CK_ULONG *count, CK_ATTRIBUTE_TYPE type, void *value, CK_ULONG length) {
    list[*count].type = type;
    list[*count].pValue = value;
    list[*count].ulValueLen = length;
    ++*count;
}

bool buildKeyPairTemplates(const KeyTypeEntry &type, const unsigned char *label, size_t labelLength,
                           KeyPairTemplates *out) {
    // Zeroing also starts publicCount and privateCount at 0 for add.
    memset(out, 0, sizeof *out);
    if (labelLength > sizeof out->label || (labelLength > 0 && label == nullptr))
        return false;
    // The curve buffer holds 16 bytes; the longest OID in the table is 10.
    if (type.family == KEY_FAMILY_EC && (type.curveOid == nullptr || type.curveOidLength > sizeof out->curve))
        return false;
    bool rsa = type.family == KEY_FAMILY_RSA;
    out->publicClass = CKO_PUBLIC_KEY;
    out->privateClass = CKO_PRIVATE_KEY;
    out->keyType = rsa ? CKK_RSA : CKK_EC;
    out->yes = CK_TRUE;
    out->no = CK_FALSE;
    if (labelLength > 0)
        memcpy(out->label, label, labelLength);
    out->mechanism.mechanism = rsa ? CKM_RSA_PKCS_KEY_PAIR_GEN : CKM_EC_KEY_PAIR_GEN;
    out->mechanism.pParameter = nullptr;
    out->mechanism.ulParameterLen = 0;

    CK_ATTRIBUTE *pub = out->publicTemplate;
    CK_ULONG *np = &out->publicCount;
    add(pub, np, CKA_CLASS, &out->publicClass, sizeof out->publicClass);
    add(pub, np, CKA_KEY_TYPE, &out->keyType, sizeof out->keyType);
    add(pub, np, CKA_TOKEN, &out->yes, sizeof out->yes);
    add(pub, np, CKA_PRIVATE, &out->no, sizeof out->no);
    // Every usage is set, true or false: a module defaults the ones left out
    // as it likes (SoftHSM2 turns encryption and wrapping on for EC keys).
    add(pub, np, CKA_VERIFY, &out->yes, sizeof out->yes);
    // sizeof out->yes serves for both values because yes and no are the same CK_BBOOL type.
    add(pub, np, CKA_ENCRYPT, rsa ? &out->yes : &out->no, sizeof out->yes);
    add(pub, np, CKA_WRAP, &out->no, sizeof out->no);
    add(pub, np, CKA_VERIFY_RECOVER, &out->no, sizeof out->no);
    add(pub, np, CKA_DERIVE, &out->no, sizeof out->no);
    // An empty label is still added, with length 0, pointing at the zeroed buffer.
    add(pub, np, CKA_LABEL, out->label, (CK_ULONG)labelLength);
    if (rsa) {
        out->modulusBits = type.bits;
        // The bytes 01 00 01 are the big-endian exponent 65537.
        out->publicExponent[0] = 0x01;
        out->publicExponent[1] = 0x00;
        out->publicExponent[2] = 0x01;
        add(pub, np, CKA_MODULUS_BITS, &out->modulusBits, sizeof out->modulusBits);
        add(pub, np, CKA_PUBLIC_EXPONENT, out->publicExponent, sizeof out->publicExponent);
    } else {
        memcpy(out->curve, type.curveOid, type.curveOidLength);
        add(pub, np, CKA_EC_PARAMS, out->curve, (CK_ULONG)type.curveOidLength);
    }

    CK_ATTRIBUTE *priv = out->privateTemplate;
    CK_ULONG *nq = &out->privateCount;
    add(priv, nq, CKA_CLASS, &out->privateClass, sizeof out->privateClass);
    add(priv, nq, CKA_KEY_TYPE, &out->keyType, sizeof out->keyType);
    add(priv, nq, CKA_TOKEN, &out->yes, sizeof out->yes);
    add(priv, nq, CKA_PRIVATE, &out->yes, sizeof out->yes);
    add(priv, nq, CKA_SENSITIVE, &out->yes, sizeof out->yes);
    add(priv, nq, CKA_EXTRACTABLE, &out->no, sizeof out->no);
    // Least privilege: RSA signs and decrypts, EC signs and derives; nothing
    // else is left to the module's defaults.
    add(priv, nq, CKA_SIGN, &out->yes, sizeof out->yes);
    add(priv, nq, CKA_DECRYPT, rsa ? &out->yes : &out->no, sizeof out->yes);
    add(priv, nq, CKA_DERIVE, rsa ? &out->no : &out->yes, sizeof out->yes);
    add(priv, nq, CKA_UNWRAP, &out->no, sizeof out->no);
    add(priv, nq, CKA_SIGN_RECOVER, &out->no, sizeof out->no);
    add(priv, nq, CKA_LABEL, out->label, (CK_ULONG)labelLength);
    return true;
}

void ckrName(CK_RV rv, char *out, size_t outChars) {
    if (out == nullptr || outChars == 0)
        return;
    const char *name = ckReturnValueName(rv);
    // Values from 0x80000000 up to 0xFFFFFFFF are marked vendor, for example "vendor 0x80000001".
    // Anything above that, possible with a 64-bit CK_RV, is printed in bare hexadecimal.
    if (name != nullptr)
        snprintf(out, outChars, "%s", name);
    else if (rv >= 0x80000000UL && rv <= 0xFFFFFFFFUL)
        snprintf(out, outChars, "vendor 0x%08lX", (unsigned long)rv);
    else
        snprintf(out, outChars, "0x%08lX", (unsigned long)rv);
}
