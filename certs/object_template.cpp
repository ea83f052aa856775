#include "object_template.h"

const CK_BBOOL kTemplateTrue = CK_TRUE;
const CK_BBOOL kTemplateFalse = CK_FALSE;

// What a zero-length value points at: some modules answer CKR_ARGUMENTS_BAD to
// a null pValue even with ulValueLen 0.
static const unsigned char kEmptyValue[1] = {0};

CK_ATTRIBUTE templateAttribute(CK_ATTRIBUTE_TYPE type, const void *value, size_t length) {
    CK_ATTRIBUTE a;
    a.type = type;
    a.pValue = const_cast<void *>(value != nullptr ? value : kEmptyValue);
    a.ulValueLen = (CK_ULONG)length;
    return a;
}
