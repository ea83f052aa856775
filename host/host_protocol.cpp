/*
 * Encodes and decodes the host channel's messages. WireWriter appends little-endian u32 and u64
 * values and length-prefixed buffers. WireReader reads them back, checking each read against the
 * bytes left, and once one read fails ok stays false. frameMessage and readFrameHeader wrap a body
 * in its 12-byte header, and writeTemplate and readTemplate carry attribute templates on the same
 * primitives.
 */
#include "host_protocol.h"

#include <string.h>

// Indexed by HostOperation value: slot 0 is null because OP_HELLO is 1, and the entries must stay
// in the enum's order.
static const char *const operationNames[OP_COUNT] = {
    nullptr,
    "Hello",
    "C_Initialize",
    "C_Finalize",
    "C_GetInfo",
    "C_GetSlotList",
    "C_GetSlotInfo",
    "C_GetTokenInfo",
    "C_GetMechanismList",
    "C_GetMechanismInfo",
    "C_InitToken",
    "C_InitPIN",
    "C_SetPIN",
    "C_OpenSession",
    "C_CloseSession",
    "C_CloseAllSessions",
    "C_GetSessionInfo",
    "C_Login",
    "C_Logout",
    "C_CreateObject",
    "C_DestroyObject",
    "C_GetAttributeValue",
    "C_SetAttributeValue",
    "C_FindObjectsInit",
    "C_FindObjects",
    "C_FindObjectsFinal",
    "C_GenerateKeyPair",
    "C_SignInit",
    "C_Sign",
    "C_WaitForSlotEvent",
    "C_SetPinPolicy",
    "C_GetPinPolicy",
    "ListObjects",
};

const char *hostOperationName(uint32_t operation) {
    return operation < OP_COUNT ? operationNames[operation] : nullptr;
}

void WireWriter::u32(uint32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes.push_back((unsigned char)(value >> (8 * i)));
}

void WireWriter::u64(uint64_t value) {
    for (int i = 0; i < 8; ++i)
        bytes.push_back((unsigned char)(value >> (8 * i)));
}

void WireWriter::buffer(const void *data, size_t length) {
    u32((uint32_t)length);
    if (length > 0 && data != nullptr)
        bytes.insert(bytes.end(), (const unsigned char *)data, (const unsigned char *)data + length);
}

void WireWriter::optionalBuffer(const void *data, size_t length) {
    // A present flag comes first; a null buffer then sends only its length as a u64, so the length
    // still reaches the other end without any bytes.
    u32(data != nullptr ? 1 : 0);
    if (data != nullptr)
        buffer(data, length);
    else
        u64((uint64_t)length);
}

uint32_t WireReader::u32() {
    if (!ok || left < 4) {
        ok = false;
        return 0;
    }
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value |= (uint32_t)at[i] << (8 * i);
    at += 4;
    left -= 4;
    return value;
}

uint64_t WireReader::u64() {
    if (!ok || left < 8) {
        ok = false;
        return 0;
    }
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i)
        value |= (uint64_t)at[i] << (8 * i);
    at += 8;
    left -= 8;
    return value;
}

CK_ULONG WireReader::ulong() {
    uint64_t value = u64();
    // Round-trips the value through CK_ULONG: where CK_ULONG is 32 bits, any value above
    // 0xFFFFFFFF fails the reader.
    if ((uint64_t)(CK_ULONG)value != value) {
        ok = false;
        return 0;
    }
    return (CK_ULONG)value;
}

const unsigned char *WireReader::buffer(size_t *length, size_t limit) {
    uint32_t n = u32();
    *length = 0;
    // Checking n against left as well as limit keeps the returned pointer and length inside the
    // message.
    if (!ok || n > limit || n > left) {
        ok = false;
        return nullptr;
    }
    const unsigned char *start = at;
    at += n;
    left -= n;
    *length = n;
    return start;
}

uint32_t WireReader::count(uint32_t limit) {
    uint32_t n = u32();
    if (!ok || n > limit) {
        ok = false;
        return 0;
    }
    return n;
}

void frameMessage(std::vector<unsigned char> *frame, uint32_t callNumber, uint32_t operationOrPart,
                  const std::vector<unsigned char> &body) {
    WireWriter header;
    // The length covers the call number and operation as well as the body: a 5-byte body gives 13
    // and a 17-byte frame.
    header.u32((uint32_t)(body.size() + 8));
    header.u32(callNumber);
    header.u32(operationOrPart);
    frame->swap(header.bytes);
    frame->insert(frame->end(), body.begin(), body.end());
}

bool readFrameHeader(const unsigned char header[HOST_FRAME_HEADER], uint32_t *bodyLength, uint32_t *callNumber,
                     uint32_t *operationOrPart) {
    WireReader r(header, HOST_FRAME_HEADER);
    uint32_t length = r.u32();
    *callNumber = r.u32();
    *operationOrPart = r.u32();
    // The reader cannot fail on 12 bytes, so only the length needs checking; below 8 there is no
    // room for the call number and operation.
    if (length < 8 || length > HOST_MAX_FRAME)
        return false;
    *bodyLength = length - 8;
    return true;
}

void writeTemplate(WireWriter *w, const CK_ATTRIBUTE *attributes, CK_ULONG count) {
    w->u32((uint32_t)count);
    for (CK_ULONG i = 0; i < count; ++i) {
        w->ulong(attributes[i].type);
        // A null pValue is sent with length 0, so the receiver sees a null value rather than the
        // caller's length.
        w->buffer(attributes[i].pValue, attributes[i].pValue != nullptr ? attributes[i].ulValueLen : 0);
    }
}

bool readTemplate(WireReader *r, std::vector<CK_ATTRIBUTE> *attributes) {
    uint32_t n = r->count(HOST_MAX_TEMPLATE);
    attributes->clear();
    // Stops at the first failed read and keeps the attributes read so far; the result is then
    // false.
    for (uint32_t i = 0; r->ok && i < n; ++i) {
        CK_ATTRIBUTE a;
        a.type = r->ulong();
        size_t length = 0;
        const unsigned char *value = r->buffer(&length, HOST_MAX_VALUE);
        // The module reads the value only; the bytes stay in the message.
        a.pValue = length > 0 ? (void *)value : nullptr;
        a.ulValueLen = (CK_ULONG)length;
        attributes->push_back(a);
    }
    return r->ok;
}
