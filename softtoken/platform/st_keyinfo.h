// Encodings of EC public keys (DER): the point (04 || X || Y) inside the
// OCTET STRING of CKA_EC_POINT, and the SubjectPublicKeyInfo of
// CKA_PUBLIC_KEY_INFO.
#ifndef QUENVAR_ST_KEYINFO_H
#define QUENVAR_ST_KEYINFO_H

#include <cstddef>
#include <cstdint>
#include <vector>

// The point inside a CKA_EC_POINT value; a bare point comes back as it is.
std::vector<uint8_t> stUnwrapPoint(const std::vector<uint8_t> &v);
std::vector<uint8_t> stWrapPoint(const std::vector<uint8_t> &point);
// curveOid: the DER OID of the named curve, as in CKA_EC_PARAMS.
std::vector<uint8_t> stEcPublicKeyInfo(const std::vector<uint8_t> &curveOid, const std::vector<uint8_t> &point);
// The point of an EC SubjectPublicKeyInfo; empty when `spki` is not one.
std::vector<uint8_t> stPointOfPublicKeyInfo(const std::vector<uint8_t> &spki);

#endif
