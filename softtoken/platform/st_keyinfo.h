// Encodings of EC public keys (DER): the point (04 || X || Y) inside the
// OCTET STRING of CKA_EC_POINT, and the SubjectPublicKeyInfo of
// CKA_PUBLIC_KEY_INFO.
#ifndef QUENVAR_ST_KEYINFO_H
#define QUENVAR_ST_KEYINFO_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/st_platform.h"

// The point inside a CKA_EC_POINT value; a bare point comes back as it is.
StBytes stUnwrapPoint(const StBytes &v);
StBytes stWrapPoint(const StBytes &point);
// curveOid: the DER OID of the named curve, as in CKA_EC_PARAMS.
StBytes stEcPublicKeyInfo(const StBytes &curveOid, const StBytes &point);
// The point of an EC SubjectPublicKeyInfo; empty when `spki` is not one.
StBytes stPointOfPublicKeyInfo(const StBytes &spki);

#endif
