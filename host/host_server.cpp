/*
 * Decodes one request body, calls the matching function of a loaded PKCS#11 module and encodes the
 * answer for the reply callback. serveHostRequest first decides whether the module may be called
 * at all and runs OP_INITIALIZE itself. Every other operation goes to serve, which reads its
 * arguments with the Call's reader and writes the return value and outputs with its writer. On a
 * bad read, serve throws away what it wrote and answers CKR_ARGUMENTS_BAD. The oneLock flag set at
 * initialization brings the shared oneModuleLock into use. Listings stream PART_ROWS parts from
 * inside serve, and every request ends with one PART_FINAL.
 */
#include "host_server.h"

#include <string.h>

#include <mutex>

#include "host_protocol.h"
#include "object_reader.h"

namespace {

// Calls into a module that cannot lock for itself.
std::mutex oneModuleLock;

// Everything one request needs, made fresh for each request: the module, its function table, a
// reader over the body and a writer for the final answer.
struct Call {
    const HostModule *module;
    CK_FUNCTION_LIST *f;
    WireReader r;
    WireWriter w;
    Call(const HostModule *m, const unsigned char *body, size_t length)
        : module(m), f(m->functions), r(body, length) {}
};

// A PIN or label: null stays null.
struct Bytes {
    const unsigned char *data = nullptr;
    size_t length = 0;
};

// Reads a u32 presence flag. A flag of 1 is followed by a buffer of at most limit bytes, and a
// flag of 0 by a u64 that is read and dropped so the reader sits on the next field. A flag above 1
// fails the reader and leaves data null, and an absent value is passed on as a null pointer with
// length 0.
Bytes readOptional(WireReader *r, size_t limit) {
    Bytes b;
    uint32_t present = r->u32();
    if (present > 1) {
        r->ok = false;
        return b;
    }
    if (present == 1) {
        b.data = r->buffer(&b.length, limit);
        // An empty PIN is a pointer to no bytes, not a null pointer.
        static const unsigned char empty[1] = {0};
        if (b.data == nullptr && r->ok)
            b.data = empty;
    } else {
        r->u64();
    }
    return b;
}

// A zero-length parameter, absent or empty, reaches the module as a null pointer, so
// readOptional's one-byte placeholder never gets there. The function returns the reader's state,
// so a bad flag or an oversized parameter ends in the caller's break.
bool readMechanism(WireReader *r, CK_MECHANISM *mechanism) {
    mechanism->mechanism = r->ulong();
    Bytes parameter = readOptional(r, HOST_MAX_VALUE);
    mechanism->pParameter = parameter.length > 0 ? (void *)parameter.data : nullptr;
    mechanism->ulParameterLen = (CK_ULONG)parameter.length;
    return r->ok;
}

// Room for a list the caller asked for: none for a length query.
bool readListRoom(WireReader *r, std::vector<CK_ULONG> *room, bool *query, CK_ULONG *count) {
    // Both words are read before either is checked. An asked count above HOST_MAX_LIST is cut down
    // to that limit rather than refused. A hasBuffer of 0 marks a length query, for which the
    // module gets a null buffer.
    uint32_t hasBuffer = r->u32();
    uint64_t asked = r->u64();
    if (hasBuffer > 1)
        return r->ok = false;
    *query = hasBuffer == 0;
    *count = asked > HOST_MAX_LIST ? (CK_ULONG)HOST_MAX_LIST : (CK_ULONG)asked;
    // The spare entry keeps data() a real pointer even when asked is 0, and it keeps room.size() -
    // 1 in writeList from wrapping. Asked 5 gives count 5 and six zeroed entries.
    room->assign(*count + 1, 0);
    return r->ok;
}

// Sends the return value, the count the module reported, then a u32 number of entries followed by
// the entries. Entries go out only for CKR_OK on a real buffer, and never more than the room made.
// Asked 5 (room 6) with a module reporting 10 sends count 10 and 5 entries. A length query or an
// error sends the count alone.
void writeList(WireWriter *w, CK_RV rv, bool query, CK_ULONG count, const std::vector<CK_ULONG> &room) {
    w->ulong(rv);
    w->ulong(count);
    CK_ULONG n = (rv == CKR_OK && !query) ? count : 0;
    if (n > room.size() - 1)
        n = room.size() - 1;
    w->u32((uint32_t)n);
    for (CK_ULONG i = 0; i < n; ++i)
        w->ulong(room[i]);
}

// The listing's rows travel in parts of HOST_LIST_BATCH_ROWS.
struct ListingParts {
    HostReply reply;
    void *context;
    // Encoded rows not yet sent; pending counts them so each part can be prefixed with its row
    // count.
    WireWriter rows;
    uint32_t pending;
    CK_OBJECT_HANDLE *handles;
    int failure;
};

// Sends the waiting rows as one PART_ROWS part: a u32 row count, then the rows' bytes. It then
// empties the buffer. With nothing waiting it sends nothing, so the flush after a listing never
// adds an empty part.
void sendRows(ListingParts *parts) {
    if (parts->pending == 0)
        return;
    WireWriter part;
    part.u32(parts->pending);
    part.bytes.insert(part.bytes.end(), parts->rows.bytes.begin(), parts->rows.bytes.end());
    parts->reply(parts->context, PART_ROWS, part.bytes);
    parts->rows.bytes.clear();
    parts->pending = 0;
}

// Writes the module's ulValueLen as reported, then a buffer. A CK_UNAVAILABLE_INFORMATION length
// goes out as that marker with no bytes, so a withheld value is encoded differently from an empty
// one.
void writeRecordEntry(WireWriter *w, const CK_ATTRIBUTE &a) {
    w->ulong(a.ulValueLen);
    size_t length = a.ulValueLen == CK_UNAVAILABLE_INFORMATION ? 0 : (size_t)a.ulValueLen;
    w->buffer(a.pValue, length);
}

// Encodes the handle, then every common, key-group and secret-group attribute, with only the first
// modulus-group and ec-group entries between them. That order is fixed. A part is sent once
// HOST_LIST_BATCH_ROWS rows are waiting. The row index is unused, and the function returns true
// for every row.
bool queueRow(void *context, int row, CK_OBJECT_HANDLE handle, const ObjectRecord *record) {
    ListingParts *parts = (ListingParts *)context;
    (void)row;
    parts->rows.ulong(handle);
    for (const CK_ATTRIBUTE &a : record->common)
        writeRecordEntry(&parts->rows, a);
    for (const CK_ATTRIBUTE &a : record->keyGroup)
        writeRecordEntry(&parts->rows, a);
    writeRecordEntry(&parts->rows, record->modulusGroup[0]);
    writeRecordEntry(&parts->rows, record->ecGroup[0]);
    for (const CK_ATTRIBUTE &a : record->secretGroup)
        writeRecordEntry(&parts->rows, a);
    if (++parts->pending == HOST_LIST_BATCH_ROWS)
        sendRows(parts);
    return true;
}

void noteFailure(void *context, int failure) { ((ListingParts *)context)->failure = failure; }

// A capacity of 0, a failed count read (limit 65536) or leftover bytes answers CKR_ARGUMENTS_BAD,
// and the module is not called. Rows go out as parts while listTokenObjects runs, and the tail is
// flushed here because serveHostRequest sends PART_FINAL right after serve returns. The final
// answer is CKR_OK, the listing's result and the last recorded failure.
void listObjects(Call *c, HostReply reply, void *context) {
    CK_SESSION_HANDLE session = c->r.ulong();
    uint32_t capacity = c->r.count(65536);
    if (!c->r.done() || capacity == 0) {
        c->w.ulong(CKR_ARGUMENTS_BAD);
        return;
    }
    std::vector<CK_OBJECT_HANDLE> handles(capacity);
    ListingParts parts;
    parts.reply = reply;
    parts.context = context;
    parts.pending = 0;
    parts.handles = handles.data();
    parts.failure = 0;
    ListingSink sink = {&parts, queueRow, noteFailure};
    int result = listTokenObjects(c->f, session, handles.data(), (int)capacity, &sink);
    sendRows(&parts);
    c->w.ulong(CKR_OK);
    c->w.u32((uint32_t)result);
    c->w.u32((uint32_t)parts.failure);
}

// Gives each entry that asks for a buffer a zeroed buffer one byte longer than asked, so length 0
// still has a non-null pointer. The module is called once with all entries. The answer sends each
// entry's resulting length, plus its bytes only where the value fit whole.
void getAttributeValue(Call *c) {
    CK_SESSION_HANDLE session = c->r.ulong();
    CK_OBJECT_HANDLE object = c->r.ulong();
    uint32_t n = c->r.count(HOST_MAX_TEMPLATE);
    std::vector<CK_ATTRIBUTE> attributes(n);
    std::vector<std::vector<unsigned char>> values(n);
    size_t total = 0;
    for (uint32_t i = 0; c->r.ok && i < n; ++i) {
        attributes[i].type = c->r.ulong();
        uint32_t hasBuffer = c->r.u32();
        uint64_t length = c->r.u64();
        // Each length is capped at HOST_MAX_VALUE. The sum of all asked lengths, with or without a
        // buffer, is capped at HOST_MAX_FRAME / 2. A flag above 1 also stops the loop.
        if (hasBuffer > 1 || length > HOST_MAX_VALUE || (total += (size_t)length) > HOST_MAX_FRAME / 2) {
            c->r.ok = false;
            break;
        }
        values[i].assign(hasBuffer ? (size_t)length + 1 : 0, 0);
        attributes[i].pValue = hasBuffer ? values[i].data() : nullptr;
        attributes[i].ulValueLen = (CK_ULONG)length;
    }
    // A stop in the loop, any other failed read or leftover bytes answers CKR_ARGUMENTS_BAD before
    // the module is reached.
    if (!c->r.done()) {
        c->w.ulong(CKR_ARGUMENTS_BAD);
        return;
    }
    // The module overwrites ulValueLen, so the asked sizes are saved for the check below. Asked 4
    // and reported 16 sends length 16 with no bytes.
    std::vector<CK_ULONG> given(n);
    for (uint32_t i = 0; i < n; ++i)
        given[i] = attributes[i].ulValueLen;
    CK_RV rv = c->f->C_GetAttributeValue(session, object, n > 0 ? attributes.data() : nullptr, n);
    c->w.ulong(rv);
    c->w.u32(n);
    for (uint32_t i = 0; i < n; ++i) {
        CK_ULONG length = attributes[i].ulValueLen;
        c->w.ulong(length);
        // Bytes only where the module had room for the whole value.
        bool filled = attributes[i].pValue != nullptr && length != CK_UNAVAILABLE_INFORMATION && length <= given[i];
        c->w.buffer(attributes[i].pValue, filled ? (size_t)length : 0);
    }
}

// Each case reads its arguments, requires the body to be used up, calls one module function and
// writes its return value, then any outputs. A case that returns has answered. A case that breaks
// falls to the tail. An unknown operation gets CKR_FUNCTION_NOT_SUPPORTED.
void serve(Call *c, uint32_t operation, HostReply reply, void *context) {
    WireReader &r = c->r;
    WireWriter &w = c->w;
    CK_FUNCTION_LIST *f = c->f;
    switch (operation) {
    // Answered from the HostModule alone, so it works before initialization and after a load
    // failure.
    case OP_HELLO:
        if (!r.done())
            break;
        w.ulong(CKR_OK);
        w.u32(c->module->loadFailure);
        w.u32(c->module->policyEntries ? 1 : 0);
        w.u32(c->module->oneLock ? 1 : 0);
        return;
    case OP_FINALIZE:
        if (!r.done())
            break;
        w.ulong(f->C_Finalize(nullptr));
        return;
    case OP_GET_INFO: {
        if (!r.done())
            break;
        // Zeroed so that the structure written after a failing call carries zeros.
        CK_INFO info;
        memset(&info, 0, sizeof info);
        w.ulong(f->C_GetInfo(&info));
        writeStruct(&w, info);
        return;
    }
    case OP_GET_SLOT_LIST: {
        // The tokenPresent flag comes before the list room and is checked only once the whole body
        // has read.
        uint32_t present = r.u32();
        std::vector<CK_ULONG> room;
        bool query = false;
        CK_ULONG count = 0;
        if (!readListRoom(&r, &room, &query, &count) || !r.done() || present > 1)
            break;
        // Sized count + 1 like room. All entries are copied, including ones the module left zero,
        // and writeList decides how many are sent.
        std::vector<CK_SLOT_ID> slots(room.size());
        CK_RV rv = f->C_GetSlotList((CK_BBOOL)present, query ? nullptr : slots.data(), &count);
        for (size_t i = 0; i < slots.size(); ++i)
            room[i] = slots[i];
        writeList(&w, rv, query, count, room);
        return;
    }
    case OP_GET_SLOT_INFO: {
        CK_SLOT_ID slot = r.ulong();
        if (!r.done())
            break;
        CK_SLOT_INFO info;
        memset(&info, 0, sizeof info);
        w.ulong(f->C_GetSlotInfo(slot, &info));
        writeStruct(&w, info);
        return;
    }
    case OP_GET_TOKEN_INFO: {
        CK_SLOT_ID slot = r.ulong();
        if (!r.done())
            break;
        CK_TOKEN_INFO info;
        memset(&info, 0, sizeof info);
        w.ulong(f->C_GetTokenInfo(slot, &info));
        writeStruct(&w, info);
        return;
    }
    case OP_GET_MECHANISM_LIST: {
        CK_SLOT_ID slot = r.ulong();
        std::vector<CK_ULONG> room;
        bool query = false;
        CK_ULONG count = 0;
        if (!readListRoom(&r, &room, &query, &count) || !r.done())
            break;
        std::vector<CK_MECHANISM_TYPE> types(room.size());
        CK_RV rv = f->C_GetMechanismList(slot, query ? nullptr : types.data(), &count);
        for (size_t i = 0; i < types.size(); ++i)
            room[i] = types[i];
        writeList(&w, rv, query, count, room);
        return;
    }
    case OP_GET_MECHANISM_INFO: {
        CK_SLOT_ID slot = r.ulong();
        CK_MECHANISM_TYPE type = r.ulong();
        if (!r.done())
            break;
        CK_MECHANISM_INFO info;
        memset(&info, 0, sizeof info);
        w.ulong(f->C_GetMechanismInfo(slot, type, &info));
        writeStruct(&w, info);
        return;
    }
    // A given label must be exactly 32 bytes: readOptional refuses more, and this check refuses
    // fewer. An absent PIN reaches C_InitToken as null with length 0.
    case OP_INIT_TOKEN: {
        CK_SLOT_ID slot = r.ulong();
        Bytes pin = readOptional(&r, HOST_MAX_PIN);
        Bytes label = readOptional(&r, 32);
        if (!r.done() || (label.data != nullptr && label.length != 32))
            break;
        w.ulong(f->C_InitToken(slot, (CK_UTF8CHAR_PTR)pin.data, (CK_ULONG)pin.length, (CK_UTF8CHAR_PTR)label.data));
        return;
    }
    case OP_INIT_PIN: {
        CK_SESSION_HANDLE session = r.ulong();
        Bytes pin = readOptional(&r, HOST_MAX_PIN);
        if (!r.done())
            break;
        w.ulong(f->C_InitPIN(session, (CK_UTF8CHAR_PTR)pin.data, (CK_ULONG)pin.length));
        return;
    }
    case OP_SET_PIN: {
        CK_SESSION_HANDLE session = r.ulong();
        Bytes oldPin = readOptional(&r, HOST_MAX_PIN);
        Bytes newPin = readOptional(&r, HOST_MAX_PIN);
        if (!r.done())
            break;
        w.ulong(f->C_SetPIN(session, (CK_UTF8CHAR_PTR)oldPin.data, (CK_ULONG)oldPin.length,
                            (CK_UTF8CHAR_PTR)newPin.data, (CK_ULONG)newPin.length));
        return;
    }
    // No application pointer or callback is passed. The handle is written whatever the result.
    case OP_OPEN_SESSION: {
        CK_SLOT_ID slot = r.ulong();
        CK_FLAGS flags = r.ulong();
        if (!r.done())
            break;
        CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
        w.ulong(f->C_OpenSession(slot, flags, nullptr, nullptr, &session));
        w.ulong(session);
        return;
    }
    case OP_CLOSE_SESSION:
    case OP_LOGOUT:
    case OP_FIND_OBJECTS_FINAL: {
        CK_SESSION_HANDLE session = r.ulong();
        if (!r.done())
            break;
        w.ulong(operation == OP_CLOSE_SESSION ? f->C_CloseSession(session)
                : operation == OP_LOGOUT      ? f->C_Logout(session)
                                              : f->C_FindObjectsFinal(session));
        return;
    }
    case OP_CLOSE_ALL_SESSIONS: {
        CK_SLOT_ID slot = r.ulong();
        if (!r.done())
            break;
        w.ulong(f->C_CloseAllSessions(slot));
        return;
    }
    case OP_GET_SESSION_INFO: {
        CK_SESSION_HANDLE session = r.ulong();
        if (!r.done())
            break;
        CK_SESSION_INFO info;
        memset(&info, 0, sizeof info);
        w.ulong(f->C_GetSessionInfo(session, &info));
        writeStruct(&w, info);
        return;
    }
    case OP_LOGIN: {
        CK_SESSION_HANDLE session = r.ulong();
        CK_USER_TYPE user = r.ulong();
        Bytes pin = readOptional(&r, HOST_MAX_PIN);
        if (!r.done())
            break;
        w.ulong(f->C_Login(session, user, (CK_UTF8CHAR_PTR)pin.data, (CK_ULONG)pin.length));
        return;
    }
    case OP_CREATE_OBJECT: {
        CK_SESSION_HANDLE session = r.ulong();
        std::vector<CK_ATTRIBUTE> attributes;
        if (!readTemplate(&r, &attributes) || !r.done())
            break;
        CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
        w.ulong(f->C_CreateObject(session, attributes.empty() ? nullptr : attributes.data(),
                                  (CK_ULONG)attributes.size(), &object));
        w.ulong(object);
        return;
    }
    case OP_DESTROY_OBJECT: {
        CK_SESSION_HANDLE session = r.ulong();
        CK_OBJECT_HANDLE object = r.ulong();
        if (!r.done())
            break;
        w.ulong(f->C_DestroyObject(session, object));
        return;
    }
    case OP_GET_ATTRIBUTE_VALUE:
        getAttributeValue(c);
        return;
    case OP_SET_ATTRIBUTE_VALUE:
    case OP_FIND_OBJECTS_INIT: {
        CK_SESSION_HANDLE session = r.ulong();
        CK_OBJECT_HANDLE object = operation == OP_SET_ATTRIBUTE_VALUE ? r.ulong() : 0;
        std::vector<CK_ATTRIBUTE> attributes;
        if (!readTemplate(&r, &attributes) || !r.done())
            break;
        CK_ATTRIBUTE *t = attributes.empty() ? nullptr : attributes.data();
        CK_ULONG n = (CK_ULONG)attributes.size();
        w.ulong(operation == OP_SET_ATTRIBUTE_VALUE ? f->C_SetAttributeValue(session, object, t, n)
                                                    : f->C_FindObjectsInit(session, t, n));
        return;
    }
    case OP_FIND_OBJECTS: {
        CK_SESSION_HANDLE session = r.ulong();
        uint64_t max = r.u64();
        // A maximum of 0 is refused. Larger maximums are cut to HOST_MAX_HANDLES, so one call
        // returns at most that many handles, and on any error the count sent is 0.
        if (!r.done() || max == 0)
            break;
        CK_ULONG room = max > HOST_MAX_HANDLES ? (CK_ULONG)HOST_MAX_HANDLES : (CK_ULONG)max;
        std::vector<CK_OBJECT_HANDLE> found(room);
        CK_ULONG count = 0;
        CK_RV rv = f->C_FindObjects(session, found.data(), room, &count);
        // A module that answers more than it was given room for is believed
        // no further than the room.
        if (count > room)
            count = room;
        w.ulong(rv);
        w.u32(rv == CKR_OK ? (uint32_t)count : 0);
        for (CK_ULONG i = 0; rv == CKR_OK && i < count; ++i)
            w.ulong(found[i]);
        return;
    }
    // The mechanism, the public template and the private template are read in that order. Both
    // handles are written even when generation fails.
    case OP_GENERATE_KEY_PAIR: {
        CK_SESSION_HANDLE session = r.ulong();
        CK_MECHANISM mechanism;
        std::vector<CK_ATTRIBUTE> publicTemplate, privateTemplate;
        if (!readMechanism(&r, &mechanism) || !readTemplate(&r, &publicTemplate) ||
            !readTemplate(&r, &privateTemplate) || !r.done())
            break;
        CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE, privateKey = CK_INVALID_HANDLE;
        w.ulong(f->C_GenerateKeyPair(session, &mechanism, publicTemplate.empty() ? nullptr : publicTemplate.data(),
                                     (CK_ULONG)publicTemplate.size(),
                                     privateTemplate.empty() ? nullptr : privateTemplate.data(),
                                     (CK_ULONG)privateTemplate.size(), &publicKey, &privateKey));
        w.ulong(publicKey);
        w.ulong(privateKey);
        return;
    }
    case OP_SIGN_INIT: {
        CK_SESSION_HANDLE session = r.ulong();
        CK_MECHANISM mechanism;
        // A bad mechanism breaks before the key handle is read.
        if (!readMechanism(&r, &mechanism))
            break;
        CK_OBJECT_HANDLE key = r.ulong();
        if (!r.done())
            break;
        w.ulong(f->C_SignInit(session, &mechanism, key));
        return;
    }
    // The data to sign comes first, then a buffer flag and the caller's room. A flag of 0 is a
    // length query: the module gets a null buffer. The signature buffer gets one extra byte so
    // data() is non-null for room 0.
    case OP_SIGN: {
        CK_SESSION_HANDLE session = r.ulong();
        size_t dataLength = 0;
        const unsigned char *data = r.buffer(&dataLength, HOST_MAX_VALUE);
        uint32_t hasBuffer = r.u32();
        uint64_t room = r.u64();
        if (!r.done() || hasBuffer > 1 || room > HOST_MAX_VALUE)
            break;
        std::vector<unsigned char> signature((size_t)room + 1);
        CK_ULONG length = (CK_ULONG)room;
        CK_RV rv = f->C_Sign(session, (CK_BYTE_PTR)data, (CK_ULONG)dataLength, hasBuffer ? signature.data() : nullptr,
                             &length);
        w.ulong(rv);
        w.ulong(length);
        // Bytes are sent only for CKR_OK into a real buffer with a length that fits. Room 64 with
        // a reported 72 sends 72 and no bytes.
        bool filled = hasBuffer && rv == CKR_OK && length <= room;
        w.buffer(signature.data(), filled ? (size_t)length : 0);
        return;
    }
    case OP_WAIT_FOR_SLOT_EVENT: {
        CK_FLAGS flags = r.ulong();
        if (!r.done())
            break;
        CK_SLOT_ID slot = 0;
        w.ulong(f->C_WaitForSlotEvent(flags, &slot, nullptr));
        w.ulong(slot);
        return;
    }
    case OP_SET_PIN_POLICY: {
        CK_SLOT_ID slot = r.ulong();
        CK_SESSION_HANDLE session = r.ulong();
        CK_ULONG values[4];
        for (CK_ULONG &v : values)
            v = r.ulong();
        if (!r.done())
            break;
        // Without the policy functions, the request is still read in full and answered
        // CKR_FUNCTION_NOT_SUPPORTED.
        w.ulong(c->module->policyEntries
                    ? f->C_SetPinPolicy(slot, session, values[0], values[1], values[2], values[3])
                    : CKR_FUNCTION_NOT_SUPPORTED);
        return;
    }
    case OP_GET_PIN_POLICY: {
        CK_SLOT_ID slot = r.ulong();
        CK_USER_TYPE user = r.ulong();
        if (!r.done())
            break;
        CK_ULONG values[4] = {0, 0, 0, 0};
        w.ulong(c->module->policyEntries ? f->C_GetPinPolicy(slot, user, &values[0], &values[1], &values[2], &values[3])
                                         : CKR_FUNCTION_NOT_SUPPORTED);
        for (CK_ULONG v : values)
            w.ulong(v);
        return;
    }
    case OP_LIST_OBJECTS:
        listObjects(c, reply, context);
        return;
    default:
        w.ulong(CKR_FUNCTION_NOT_SUPPORTED);
        return;
    }
    // A request that did not read cleanly.
    w.bytes.clear();
    // Clearing makes the answer to a malformed request this code alone.
    w.ulong(CKR_ARGUMENTS_BAD);
}

} // namespace

// OP_HELLO is served in any module state, and OP_INITIALIZE needs only a function table. Every
// other operation needs a table and a loadFailure of 0, or it gets CKR_CRYPTOKI_NOT_INITIALIZED.
// Initialization asks for operating-system locking first. Only on CKR_CANT_LOCK does it retry with
// no arguments and, on success, mark the module oneLock. Every path sends exactly one PART_FINAL
// with the writer's bytes.
void serveHostRequest(const HostModule *module, uint32_t operation, const unsigned char *body, size_t length,
                      HostReply reply, void *context) {
    Call call(module, body, length);
    bool needsModule = operation != OP_HELLO && operation != OP_INITIALIZE;
    if (needsModule && (module->functions == nullptr || module->loadFailure != 0)) {
        call.w.ulong(CKR_CRYPTOKI_NOT_INITIALIZED);
    } else if (operation == OP_INITIALIZE) {
        if (module->functions == nullptr || !call.r.done()) {
            call.w.ulong(module->functions == nullptr ? CKR_GENERAL_ERROR : CKR_ARGUMENTS_BAD);
        } else {
            // The host's own threads call the module at once: it must lock.
            CK_C_INITIALIZE_ARGS args;
            memset(&args, 0, sizeof args);
            args.flags = CKF_OS_LOCKING_OK;
            CK_RV rv = module->functions->C_Initialize(&args);
            if (rv == CKR_CANT_LOCK) {
                rv = module->functions->C_Initialize(nullptr);
                // Sets the flag on the caller's HostModule through a cast, which reroutes every
                // later request. A failed retry leaves the flag unchanged.
                if (rv == CKR_OK)
                    ((HostModule *)module)->oneLock = true;
            }
            call.w.ulong(rv);
        }
    } else if (module->oneLock && operation != OP_WAIT_FOR_SLOT_EVENT) {
        // The lock spans all of serve, including the PART_ROWS parts sent during a listing. The
        // PART_FINAL is sent after the lock is released.
        std::lock_guard<std::mutex> hold(oneModuleLock);
        serve(&call, operation, reply, context);
    } else if (module->oneLock) {
        // A module that cannot lock is never left blocked inside a wait while
        // others call it: the layer watches its slots by polling instead.
        call.w.ulong(CKR_FUNCTION_NOT_SUPPORTED);
    } else {
        serve(&call, operation, reply, context);
    }
    reply(context, PART_FINAL, call.w.bytes);
}
