// Key-pair generation on the token: the key types this program makes, which of
// them a module offers, the default label and the two generation templates.
// Portable: standard library and pkcs11.h only.
#ifndef QUENVAR_KEYGEN_RULES_H
#define QUENVAR_KEYGEN_RULES_H

#include <stddef.h>

#include "pkcs11.h"

enum KeyFamily { KEY_FAMILY_RSA, KEY_FAMILY_EC };

// One entry of the key-type list, in the order the dialog shows them.
struct KeyTypeEntry {
    const wchar_t *name;     // "RSA 2048", "EC P-256": the dialog's text and the default label's start
    const char *nameUtf8;    // the same, for labels and tests
    KeyFamily family;
    CK_ULONG bits;           // modulus bits, or the curve's field size in bits
    const unsigned char *curveOid; // DER OBJECT IDENTIFIER (CKA_EC_PARAMS); null for RSA
    size_t curveOidLength;
    size_t pointLength;      // uncompressed EC point: 1 + 2 * field bytes; 0 for RSA
};

enum { KEY_TYPE_COUNT = 6 };
extern const KeyTypeEntry keyTypes[KEY_TYPE_COUNT];

// What a module says about the two generation mechanisms: whether
// C_GetMechanismList lists it, and C_GetMechanismInfo's answer when it gave one.
struct MechanismOffer {
    bool listed;
    bool infoKnown;
    CK_MECHANISM_INFO info;
};
struct KeyGenerationOffers {
    MechanismOffer rsa; // CKM_RSA_PKCS_KEY_PAIR_GEN
    MechanismOffer ec;  // CKM_EC_KEY_PAIR_GEN
};

// True when the module can be asked for this key type: its mechanism is
// listed, the info (when read) carries CKF_GENERATE_KEY_PAIR, and the size lies
// within ulMinKeySize..ulMaxKeySize (bits). A range of 0..0 is no range: some
// modules give none, for EC in particular.
bool keyTypeOffered(const KeyTypeEntry &type, const KeyGenerationOffers &offers);

// How many of keyTypes the module offers; offered[i] says which.
int offeredKeyTypes(const KeyGenerationOffers &offers, bool offered[KEY_TYPE_COUNT]);

// The default label: "<key type> <date>", e.g. "RSA 2048 2026-12-14". Returns
// the characters written (0 when out has no room for the whole label).
size_t defaultKeyLabel(const KeyTypeEntry &type, int year, int month, int day, wchar_t *out, size_t outChars);

// The two templates and the mechanism of a generation, built in place. The
// attributes point into the record itself: it must not be copied or moved
// after buildKeyPairTemplates.
enum { KEYGEN_TEMPLATE_MAX = 16, KEYGEN_LABEL_BYTES = 400 };
struct KeyPairTemplates {
    CK_MECHANISM mechanism;
    CK_ATTRIBUTE publicTemplate[KEYGEN_TEMPLATE_MAX];
    CK_ULONG publicCount;
    CK_ATTRIBUTE privateTemplate[KEYGEN_TEMPLATE_MAX];
    CK_ULONG privateCount;
    // What the attributes point at.
    CK_OBJECT_CLASS publicClass;
    CK_OBJECT_CLASS privateClass;
    CK_KEY_TYPE keyType;
    CK_BBOOL yes;
    CK_BBOOL no;
    CK_ULONG modulusBits;
    unsigned char publicExponent[3];
    unsigned char curve[16];
    unsigned char label[KEYGEN_LABEL_BYTES];
};

// The public key: a public token object for verifying (and encrypting, RSA);
// the private key: a private, sensitive, not extractable token object for
// signing and decrypting (RSA) or deriving (EC). Every other usage
// (encrypt, decrypt, wrap, unwrap, derive, sign- and verify-recover) is set false. Both carry the label (UTF-8,
// labelLength bytes); the identifier is set after generation, once the public
// key is known. RSA keys get the public exponent 65537. Returns false when the
// label is longer than KEYGEN_LABEL_BYTES.
bool buildKeyPairTemplates(const KeyTypeEntry &type, const unsigned char *label, size_t labelLength,
                           KeyPairTemplates *out);

// The CKR_ name of a return value ("CKR_KEY_SIZE_RANGE") from the program's
// one table of names (ck_names.h); an unknown one in hexadecimal, as the object
// dialogs write it. out holds at least 40 characters.
void ckrName(CK_RV rv, char *out, size_t outChars);

#endif
