// The host's request handler called in the caller's own thread, as a channel
// of the module layer: the tests' stand-in for the pipes to the module host.
// Every thread of a test gets its own call, as the host gives each request a
// thread. The channel's context is the HostModule served.
#ifndef QTM_HOST_LOOPBACK_H
#define QTM_HOST_LOOPBACK_H

#include <vector>

#include "host_client.h"
#include "host_server.h"

struct LoopbackParts {
    HostPart onPart;
    void *context;
};

inline void loopbackDeliver(void *context, uint32_t part, const std::vector<unsigned char> &body) {
    LoopbackParts *parts = (LoopbackParts *)context;
    parts->onPart(parts->context, part, body.data(), body.size());
}

inline CK_RV loopbackExchange(void *served, uint32_t operation, const std::vector<unsigned char> &request,
                              HostPart onPart, void *partContext, bool) {
    LoopbackParts parts = {onPart, partContext};
    serveHostRequest((HostModule *)served, operation, request.data(), request.size(), loopbackDeliver, &parts);
    return CKR_OK;
}

#endif
