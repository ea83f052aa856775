// Translation between the Windows and the native forms of the PKCS#11 values
// that cross a call: CK_ULONG values (32 bits on Windows, 64 natively),
// structures, attribute templates (nested ones too) and mechanism parameters.
// Portable: no Wine, no module; the entry points in bridge.cpp use it.
#ifndef QUENVAR_BRIDGE_CONVERT_H
#define QUENVAR_BRIDGE_CONVERT_H

#include <list>
#include <vector>

#include "bridge_types.h"

// A native value that does not fit in 32 bits is an error, never cut short;
// CK_UNAVAILABLE_INFORMATION is kept (all ones on both sides).
bool narrowUlong(CK_ULONG value, W_ULONG *out);
CK_ULONG widenUlong(W_ULONG value);

// How an attribute's value is laid out, which decides its translation.
enum AttributeLayout { LAYOUT_BYTES, LAYOUT_ULONG, LAYOUT_ULONG_ARRAY, LAYOUT_TEMPLATE };
AttributeLayout attributeLayout(CK_ATTRIBUTE_TYPE type);

// A native attribute template with the storage its translated values need.
struct NativeTemplate {
    std::vector<CK_ATTRIBUTE> attrs;
    std::list<std::vector<unsigned char>> values;
    std::list<NativeTemplate> nested;
    // A caller's empty template (count 0) stays an address, not a null one:
    // modules answer the two differently.
    bool given = false;
    CK_ATTRIBUTE none;
    CK_ATTRIBUTE *data() { return !attrs.empty() ? attrs.data() : given ? &none : nullptr; }
};

// A template the caller hands in (create, find, set, generate, unwrap, derive).
CK_RV templateIn(const W_ATTRIBUTE *in, W_ULONG count, NativeTemplate *out);
// A template to be filled (C_GetAttributeValue): buffers of the native sizes
// for translated values, the caller's own buffers for byte values.
CK_RV templateForQuery(const W_ATTRIBUTE *in, W_ULONG count, NativeTemplate *out);
// The answer of the native module copied back into the caller's template:
// lengths, and the translated values where the caller gave a buffer.
CK_RV templateBack(const NativeTemplate &answer, W_ATTRIBUTE *out, W_ULONG count);

// Information in the caller's width: never refused (see bridge_convert.cpp).
CK_RV infoOut(const CK_INFO &in, W_INFO *out);
CK_RV slotInfoOut(const CK_SLOT_INFO &in, W_SLOT_INFO *out);
CK_RV tokenInfoOut(const CK_TOKEN_INFO &in, W_TOKEN_INFO *out);
CK_RV mechanismInfoOut(const CK_MECHANISM_INFO &in, W_MECHANISM_INFO *out);
// A return value of the module in the caller's width.
W_ULONG rvOut(CK_RV rv);

#endif
