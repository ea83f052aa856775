// A small scripted module for the properties and rename logic: objects as
// maps of attribute values, sensitive attributes, scripted answers per call,
// and a log of every call. Portable (native tests).
#ifndef QTM_ATTRIBUTE_FAKE_H
#define QTM_ATTRIBUTE_FAKE_H

#include <map>
#include <string>
#include <vector>

#include "pkcs11.h"

namespace fake {

using Bytes = std::vector<unsigned char>;

struct Object {
    std::map<CK_ATTRIBUTE_TYPE, Bytes> values;
    std::map<CK_ATTRIBUTE_TYPE, CK_RV> refusals; // a read of this type answers this
};

// The module's objects by handle; reset() empties everything.
extern std::map<CK_OBJECT_HANDLE, Object> objects;
// C_SetAttributeValue answers: the n-th call (1-based) answers this instead of writing.
extern std::map<int, CK_RV> setAnswers;
// Every call: "Get H T COUNT", "Set H LABEL", "Find T=...", "Final".
extern std::vector<std::string> log;
extern CK_ULONG maxGetCount; // the largest template C_GetAttributeValue was given
extern bool endlessSearch;    // C_FindObjects answers the same handles on every call

const CK_SESSION_HANDLE SESSION = 0x77;

void reset();
CK_FUNCTION_LIST *functions();

Bytes ulong(CK_ULONG value);
Bytes text(const std::string &value);
std::string label(CK_OBJECT_HANDLE handle); // CKA_LABEL as text

} // namespace fake

#endif
