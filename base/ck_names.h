// The names of PKCS#11 constants ("CKA_LABEL", "CKM_RSA_PKCS",
// "CKR_PIN_INCORRECT", "CKO_CERTIFICATE", "CKK_RSA"), one table for every
// part of the program that shows them: the object dialogs, enrolment's
// messages and the call log. Portable: standard library and pkcs11.h only.
#ifndef QUENVAR_CK_NAMES_H
#define QUENVAR_CK_NAMES_H

#include "pkcs11.h"

// Each returns the constant's name, or null for a value the table does not
// know (vendor values among them); callers choose their own fallback form.
const char *ckAttributeName(CK_ATTRIBUTE_TYPE type);
const char *ckMechanismName(CK_MECHANISM_TYPE type);
const char *ckReturnValueName(CK_RV rv);
const char *ckObjectClassName(CK_OBJECT_CLASS c);
const char *ckKeyTypeName(CK_KEY_TYPE k);

#endif
