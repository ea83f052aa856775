// The host's side of a request: read it, call the module, answer. Portable, so
// that the whole round (the module layer's encoding, this decoding, the
// module's answer and its way back) is tested natively against the software
// token, and so that malformed requests are fuzzed.
#ifndef QUENVAR_HOST_SERVER_H
#define QUENVAR_HOST_SERVER_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "pkcs11.h"

struct HostModule {
    CK_FUNCTION_LIST *functions;
    bool policyEntries;   // the vendor's two functions can be called
    unsigned loadFailure; // 0, or the loading step that failed (1 to 4, as loadTokenModule)
    bool oneLock;         // the module cannot lock for itself: every call is made under one lock
};

// Receives the answer: zero or more PART_ROWS parts, then one PART_FINAL.
typedef void (*HostReply)(void *context, uint32_t part, const std::vector<unsigned char> &body);

// Carries out one request. A request that does not read cleanly (a length past
// its end, a count above the limits, bytes left over) is answered with
// CKR_ARGUMENTS_BAD and reaches no module.
void serveHostRequest(const HostModule *module, uint32_t operation, const unsigned char *body, size_t length,
                      HostReply reply, void *context);

#endif
