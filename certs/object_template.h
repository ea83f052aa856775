// Pieces of the templates handed to C_CreateObject. An attribute points at
// its value, so every value must outlive the template.
#ifndef QUENVAR_OBJECT_TEMPLATE_H
#define QUENVAR_OBJECT_TEMPLATE_H

#include <stddef.h>

#include "pkcs11.h"

extern const CK_BBOOL kTemplateTrue;
extern const CK_BBOOL kTemplateFalse;

// An attribute of the template; a null value (length 0) becomes a valid
// pointer to nothing, never a null pValue.
CK_ATTRIBUTE templateAttribute(CK_ATTRIBUTE_TYPE type, const void *value, size_t length);

#endif
