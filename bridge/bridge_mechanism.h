// Mechanisms and their parameter structures between the Windows form (1-byte
// packing, 32-bit CK_ULONG and handles) and the native one. Every parameter
// structure of the standard's mechanisms (up to 2.40) is described by its
// fields; parameters that are plain bytes (IVs, nonces, encoded values) pass
// as they are; a parameter the bridge cannot vouch for is refused. After the
// call, what the module wrote into a structure (lengths, generated IV bits,
// key handles of SSL/TLS/WTLS key material) goes back to the caller.
#ifndef QUENVAR_BRIDGE_MECHANISM_H
#define QUENVAR_BRIDGE_MECHANISM_H

#include <list>
#include <vector>

#include "bridge_types.h"

// A parameter structure in native form, with what the call's end needs.
struct ParamRoom {
    const char *fields;              // the layout (see bridge_mechanism.cpp)
    const char *nested;              // the layout an 'S' field points to
    unsigned char *caller;           // the caller's structure
    std::vector<unsigned char> in;   // the caller's bytes as they came
    std::vector<unsigned char> out;  // the native structure
};
// A CK_ULONG the structure points to (a length the module writes).
struct UlongRoom {
    unsigned char *caller;
    W_ULONG given;
    CK_ULONG value;
};

struct NativeMechanism {
    CK_MECHANISM mechanism;
    W_ULONG session = 0;  // the session handles written by the module join
    std::list<ParamRoom> params;
    std::list<UlongRoom> ulongs;
    std::list<NativeMechanism> inner;  // mechanisms a parameter points to
};

// How the bridge knows a mechanism's parameter.
enum ParameterKind { PARAM_UNKNOWN, PARAM_BYTES, PARAM_STRUCTURE };
ParameterKind parameterKind(CK_MECHANISM_TYPE type);

// Null stays null (*out then points nowhere and the module judges the call).
// CKR_MECHANISM_PARAM_INVALID for a parameter the bridge does not know or of
// a size no form of it has.
CK_RV mechanismIn(const W_MECHANISM *in, W_ULONG session, NativeMechanism *storage, CK_MECHANISM **out);
// After the call: the fields the module changed, back in the caller's form.
void mechanismBack(NativeMechanism *storage);

#endif
