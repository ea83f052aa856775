#include "object_template.h"

const CK_BBOOL kTemplateTrue = CK_TRUE;
const CK_BBOOL kTemplateFalse = CK_FALSE;

CK_ATTRIBUTE templateAttribute(CK_ATTRIBUTE_TYPE type, const void *value, size_t length) {
    CK_ATTRIBUTE a;
    a.type = type;
    a.pValue = const_cast<void *>(value);
    a.ulValueLen = (CK_ULONG)length;
    return a;
}
