// The host's service loop: reads framed requests from the channel, carries
// each out on a thread of its own (a blocking C_WaitForSlotEvent never holds
// up the others) and writes the answers back, one whole frame at a time.
// Portable (standard threads); the platform gives the two ends of the channel.
#ifndef QUENVAR_HOST_LOOP_H
#define QUENVAR_HOST_LOOP_H

#include <stddef.h>

#include "host_server.h"

struct HostStreams {
    // Reads exactly length bytes; false when the channel ended.
    bool (*read)(void *context, void *buffer, size_t length);
    // Writes all of it; false when the channel ended.
    bool (*write)(void *context, const void *buffer, size_t length);
    void *context;
};

// Serves until the channel ends (0) or a frame's header is out of range (1:
// the channel cannot be trusted past it). Calls still running in the module
// are left to end on their own.
int runHostLoop(HostModule *module, const HostStreams *streams);

#endif
