// Attributes after an object is made: which ones C_SetAttributeValue and a
// C_CopyObject template may change (and the one-way flags), and the values
// a key has for the attributes its template left out.
#ifndef QUENVAR_ST_ATTR_CHANGE_H
#define QUENVAR_ST_ATTR_CHANGE_H

#include <vector>

#include "pkcs11.h"
#include "store/st_store.h"

// CKR_OK when `a` may be set on an object whose attributes are `attrs` (as
// they stand before the change), CKR_ATTRIBUTE_READ_ONLY otherwise. `a` has
// passed stCheckTemplateEntry. copy: an entry of a C_CopyObject template,
// which may also move the copy between token and session, make it private
// or make it unmodifiable.
CK_RV stCheckAttrChange(const StAttrMap &attrs, const CK_ATTRIBUTE &a, bool copy);

// Applies a template to `out` (a copy of `attrs`), checking every entry
// first: on any refusal nothing is applied and the code is returned.
CK_RV stApplyAttrChanges(const StAttrMap &attrs, const CK_ATTRIBUTE *tmpl, CK_ULONG count, bool copy, StAttrMap *out);

// The value a key has for an attribute that its template left out, as the
// standard gives it for the key's class (and as the token acts on it: a
// usage flag the key lacks is allowed where the token offers that use).
// False when the object is no key or its class has no such attribute.
bool stKeyDefault(const StAttrMap &attrs, CK_ATTRIBUTE_TYPE type, StBytes *value);

// The attribute's value as stored, else the key's default; null when the
// object has neither. *scratch holds a default.
const StBytes *stAttrOrDefault(const StAttrMap &attrs, CK_ATTRIBUTE_TYPE type,
                                            StBytes *scratch);

#endif
