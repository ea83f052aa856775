// The conversation between the program and QuenvarModuleHost.exe: framed
// messages on a private channel, one request per PKCS#11 call the program
// makes, one answer per request (a listing answers in several parts).
// Portable: standard library and pkcs11.h only. Both ends are built from the
// same sources for the same architecture, so the info structures travel as
// their bytes; everything else is written field by field, and every length
// and count that arrives is checked against the message and the limits below
// before it is used.
#ifndef QUENVAR_HOST_PROTOCOL_H
#define QUENVAR_HOST_PROTOCOL_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "pkcs11.h"

// A frame: u32 length of what follows, u32 call number, u32 operation (in a
// request) or part (in an answer), then the body.
enum {
    HOST_FRAME_HEADER = 12,
    HOST_MAX_FRAME = 64 * 1024 * 1024,     // a frame longer than this ends the channel
    HOST_MAX_VALUE = 4 * 1024 * 1024,      // one attribute value or data buffer
    HOST_MAX_TEMPLATE = 256,               // attributes in one template
    HOST_MAX_HANDLES = 4096,               // handles in one C_FindObjects answer
    HOST_MAX_LIST = 4096,                  // slots or mechanisms in one list
    HOST_MAX_PIN = 256,                    // a PIN or label
    HOST_LIST_BATCH_ROWS = 64              // rows per part of a listing's answer
};

// What a request asks for. The numbers are the wire's; never reuse one.
enum HostOperation {
    OP_HELLO = 1, // the host's state: module loaded, vendor entries, locking
    OP_INITIALIZE,
    OP_FINALIZE,
    OP_GET_INFO,
    OP_GET_SLOT_LIST,
    OP_GET_SLOT_INFO,
    OP_GET_TOKEN_INFO,
    OP_GET_MECHANISM_LIST,
    OP_GET_MECHANISM_INFO,
    OP_INIT_TOKEN,
    OP_INIT_PIN,
    OP_SET_PIN,
    OP_OPEN_SESSION,
    OP_CLOSE_SESSION,
    OP_CLOSE_ALL_SESSIONS,
    OP_GET_SESSION_INFO,
    OP_LOGIN,
    OP_LOGOUT,
    OP_CREATE_OBJECT,
    OP_DESTROY_OBJECT,
    OP_GET_ATTRIBUTE_VALUE,
    OP_SET_ATTRIBUTE_VALUE,
    OP_FIND_OBJECTS_INIT,
    OP_FIND_OBJECTS,
    OP_FIND_OBJECTS_FINAL,
    OP_GENERATE_KEY_PAIR,
    OP_SIGN_INIT,
    OP_SIGN,
    OP_WAIT_FOR_SLOT_EVENT,
    OP_SET_PIN_POLICY,
    OP_GET_PIN_POLICY,
    OP_LIST_OBJECTS, // the listing's whole read loop, run by the host
    OP_COUNT
};

// Parts of an answer.
enum { PART_FINAL = 0, PART_ROWS = 1 };

// The name of an operation as the call log writes it ("C_Login"), or null.
const char *hostOperationName(uint32_t operation);

// Appends to a message.
struct WireWriter {
    std::vector<unsigned char> bytes;
    void u32(uint32_t value);
    void u64(uint64_t value);
    void ulong(CK_ULONG value) { u64((uint64_t)value); }
    // A length, then the bytes (none for a null pointer; `present` is written
    // first so that a null buffer and an empty one stay apart).
    void buffer(const void *data, size_t length);
    void optionalBuffer(const void *data, size_t length);
};

// Reads a message; every read checks what is left. After the first failure
// `ok` is false and every later read answers zero.
struct WireReader {
    const unsigned char *at;
    size_t left;
    bool ok;
    WireReader(const unsigned char *data, size_t length) : at(data), left(length), ok(true) {}
    uint32_t u32();
    uint64_t u64();
    // A CK_ULONG that must fit the platform's CK_ULONG.
    CK_ULONG ulong();
    // A buffer of at most `limit` bytes: its bytes stay in the message.
    const unsigned char *buffer(size_t *length, size_t limit);
    // A count of at most `limit`.
    uint32_t count(uint32_t limit);
    bool done() const { return ok && left == 0; }
};

// A frame's header: writes it in front of a body.
void frameMessage(std::vector<unsigned char> *frame, uint32_t callNumber, uint32_t operationOrPart,
                  const std::vector<unsigned char> &body);
// Reads a header; false when the length is out of range.
bool readFrameHeader(const unsigned char header[HOST_FRAME_HEADER], uint32_t *bodyLength, uint32_t *callNumber,
                     uint32_t *operationOrPart);

// Templates going in (values given by the caller) and their reading back.
void writeTemplate(WireWriter *w, const CK_ATTRIBUTE *attributes, CK_ULONG count);
// The attributes point into the message; false on a malformed template.
bool readTemplate(WireReader *r, std::vector<CK_ATTRIBUTE> *attributes);

// The fixed-size structures, as their bytes.
template <typename T> void writeStruct(WireWriter *w, const T &value) { w->buffer(&value, sizeof value); }
template <typename T> bool readStruct(WireReader *r, T *value) {
    size_t length = 0;
    const unsigned char *bytes = r->buffer(&length, sizeof(T));
    if (!r->ok || length != sizeof(T))
        return r->ok = false;
    for (size_t i = 0; i < length; ++i)
        ((unsigned char *)value)[i] = bytes[i];
    return true;
}

#endif
