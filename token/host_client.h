// The one way to the module: a CK_FUNCTION_LIST whose entries turn each call
// into a request for the module host (or, in-process, for the same request
// handler in this process), and turn the answer back into the caller's
// buffers. The layer owns the sessions: the program sees handles of its own,
// calls on one session never overlap, and a search (C_FindObjectsInit to
// C_FindObjectsFinal) or a signature (C_SignInit to its C_Sign) keeps its
// session for the thread that began it until it ends. Every call can be
// written to the call log.
// Portable: standard library and pkcs11.h; the platform gives the channel.
#ifndef QUENVAR_HOST_CLIENT_H
#define QUENVAR_HOST_CLIENT_H

#include <stdint.h>

#include <vector>

#include "object_reader.h"
#include "pkcs11.h"

// Receives each part of an answer in turn (the body after the frame header).
typedef void (*HostPart)(void *context, uint32_t part, const unsigned char *body, size_t length);

struct HostChannel {
    // Sends one request and hands every part of its answer to onPart, the
    // final one last. CKR_OK once the final part was handed over; otherwise
    // the call's answer: CKR_DEVICE_ERROR when the host ended or the user
    // stopped waiting. userWaits: somebody waits for this call (every call
    // but the slot watcher's blocking wait), so a long wait is offered to be
    // stopped.
    CK_RV (*exchange)(void *context, uint32_t operation, const std::vector<unsigned char> &request, HostPart onPart,
                      void *partContext, bool userWaits);
    // Called about every 30 ms while a thread waits for a session that
    // another thread holds (the window's thread keeps its messages flowing).
    void (*idle)(void *context);
    // The host's incarnation: it changes when a new host was started. Sessions
    // of an earlier one are gone with it.
    unsigned (*generation)(void *context);
    // The calling thread's number, for the call log.
    unsigned long (*threadNumber)(void *context);
    void *context;
};

// Puts the channel in place (copied) and empties the session table.
void setHostChannel(const HostChannel *channel);

// The function list the program calls. The vendor entries are null until
// hostClientHello found them in the module.
CK_FUNCTION_LIST *hostFunctionList();

// Asks the host about its module: 0 and whether the vendor entries exist
// (they are set or cleared in the list), or the loading step that failed
// (1 to 4); -1 when the host did not answer.
int hostClientHello();

// The listing's read loop run by the host, one exchange for a batch of rows;
// the same results and sink calls as listTokenObjects on the session.
int hostListTokenObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE *handles, int capacity,
                         const ListingSink *sink);

// The call log: one line per call to `path` (appended), or none for null.
// False when the file cannot be opened.
bool openCallLog(const char *path);
void closeCallLog();

// Every session handle of an earlier host is forgotten (after a restart).
void forgetHostSessions();

#endif
