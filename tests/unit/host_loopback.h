// The host's request handler called in the caller's own thread, as a channel
// of the module layer: the tests' stand-in for the pipes to the module host.
// Every thread of a test gets its own call, as the host gives each request a
// thread. The channel's context is the HostModule served.
#ifndef QTM_HOST_LOOPBACK_H
#define QTM_HOST_LOOPBACK_H

#include <string>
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

// A token data object labelled `label` with the value "value", made through
// `functions`; 0 when the module refused it.
inline CK_OBJECT_HANDLE createLabelledData(CK_FUNCTION_LIST *functions, CK_SESSION_HANDLE session,
                                           const std::string &label) {
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_TOKEN, &yes, sizeof yes},
                        {CKA_LABEL, (void *)label.data(), (CK_ULONG)label.size()},
                        {CKA_VALUE, (void *)"value", 5}};
    CK_OBJECT_HANDLE h = 0;
    return functions->C_CreateObject(session, t, 4, &h) == CKR_OK ? h : 0;
}

#endif
