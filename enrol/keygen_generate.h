// The generation itself, over any module's function list: the pair made with
// the templates of keygen_rules, the public key read back, the identifier
// computed and set on both keys. Nothing is left half-made: when the
// identifier cannot be had or set, both keys are destroyed again. Portable, so
// that every path runs natively against a scripted module too.
#ifndef QUENVAR_KEYGEN_GENERATE_H
#define QUENVAR_KEYGEN_GENERATE_H

#include <stddef.h>

#include "keygen_id.h"
#include "keygen_rules.h"
#include "pkcs11.h"

enum KeyGenStage {
    KEYGEN_DONE = 0,
    KEYGEN_TEMPLATE_REFUSED,  // the label does not fit the template (nothing asked of the module)
    KEYGEN_REFUSED,           // C_GenerateKeyPair failed: nothing exists
    KEYGEN_PUBLIC_UNREADABLE, // the public key could not be read back: both destroyed
    KEYGEN_ID_REFUSED,        // C_SetAttributeValue refused the identifier: both destroyed
};

struct KeyGenOutcome {
    KeyGenStage stage;
    CK_RV rv;          // the module's answer at that stage
    CK_RV cleanupRv;   // CKR_OK, or the first refusal of the destruction afterwards
    CK_OBJECT_HANDLE publicKey;  // valid when stage is KEYGEN_DONE
    CK_OBJECT_HANDLE privateKey;
    unsigned char id[SHA1_DIGEST_BYTES];
};

// Generates a pair of this type with this label (UTF-8) on the session.
void generateKeyPairOn(CK_FUNCTION_LIST *p11, CK_SESSION_HANDLE session, const KeyTypeEntry &type,
                       const unsigned char *label, size_t labelLength, KeyGenOutcome *outcome);

// Reads what keyTypeOffered needs from the module for this slot.
void readKeyGenerationOffers(CK_FUNCTION_LIST *p11, CK_SLOT_ID slot, KeyGenerationOffers *offers);

// The message for an outcome that is not KEYGEN_DONE, ending in "\r\n", with the
// module's answer named ("... (CKR_KEY_SIZE_RANGE).\r\n").
void keyGenMessage(const KeyGenOutcome &outcome, wchar_t *out, size_t outChars);

#endif
