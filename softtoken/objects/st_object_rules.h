// Rules of the token's objects, on their attribute maps alone: what a
// template may say, the defaults the token fills in, which values are secret.
// Nothing here knows sessions, logins or the store's files.
#ifndef QUENVAR_ST_OBJECT_RULES_H
#define QUENVAR_ST_OBJECT_RULES_H

#include <vector>

#include "pkcs11.h"
#include "store/st_store.h"

bool stAttrTrue(const StAttrMap &attrs, CK_ATTRIBUTE_TYPE type);
bool stAttrUlong(const StAttrMap &attrs, CK_ATTRIBUTE_TYPE type, CK_ULONG *value);
StBytes stBoolValue(bool v);
StBytes stUlongValue(CK_ULONG v);
// Sets type to value unless the map has it already.
void stSetDefault(StAttrMap *attrs, CK_ATTRIBUTE_TYPE type, const StBytes &v);
void stWipeAttrs(StAttrMap *attrs);

// The longest attribute value an object takes, and the most data one
// operation gathers: longer lengths are refused before anything is copied.
enum : unsigned long { ST_MAX_VALUE_LEN = 1UL << 22, ST_MAX_DATA_LEN = 1UL << 26 };

// A checked template entry's value, and the number it holds when it is one
// CK_ULONG long (else 0).
StBytes stEntryValue(const CK_ATTRIBUTE &a, CK_ULONG *number);
// Checks one template entry as C_CreateObject does (sizes, numbers the store can hold).
CK_RV stCheckTemplateEntry(const CK_ATTRIBUTE &a);
// CKA_ALWAYS_AUTHENTICATE true is refused (CKR_ATTRIBUTE_VALUE_INVALID): the
// token has no context-specific login. Call after stCheckTemplateEntry.
CK_RV stCheckAlwaysAuthenticate(const CK_ATTRIBUTE &a);
// The attributes the token alone sets on a key: whether it made the key,
// how, and whether the key was always sensitive and never extractable. A
// template that names one is refused (CKR_ATTRIBUTE_READ_ONLY).
bool stTokenSetsAttr(CK_ATTRIBUTE_TYPE type);
// Checks a creation template and completes it with the token's defaults.
CK_RV stBuildObject(const CK_ATTRIBUTE *tmpl, CK_ULONG count, StAttrMap *attrs);
// The caller's half of a generated key's template: checked, and refused
// where it names what the token decides (class, type, the key's values).
CK_RV stTakeKeyTemplate(const CK_ATTRIBUTE *t, CK_ULONG n, CK_OBJECT_CLASS cls, CK_KEY_TYPE type, StAttrMap *attrs,
                        bool publicHalf);
// Whether a token object is sealed in the store: private objects, and every
// private or secret key whatever its CKA_PRIVATE says (its values would
// otherwise sit in a file in the clear).
bool stMustSeal(const StAttrMap &attrs);
// A key value that C_GetAttributeValue must not reveal.
bool stAttrSensitive(const StAttrMap &attrs, CK_ATTRIBUTE_TYPE type);

#endif
