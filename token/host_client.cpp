/*
 * Implements a PKCS#11 function list whose entries turn each call into a request over the
 * HostChannel given to setHostChannel and copy the answer's return value and outputs back into the
 * caller's buffers, refusing answers that claim more than the caller has room for. Callers see
 * this module's own session handles, which a locked table maps to the host's handles and stamps
 * with the channel's generation; a handle from another generation answers
 * CKR_SESSION_HANDLE_INVALID. A call on a session takes it for its thread and gives it back
 * afterwards, while a search or a signature keeps it until the call that ends the operation. When
 * openCallLog has opened a file, the forwarded entries log types and lengths, never values.
 * hostClientHello must follow setHostChannel, because setHostChannel rebuilds the list and so
 * clears the PIN policy entries that the hello sets.
 */
#include "host_client.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "ck_names.h"
#include "host_protocol.h"

namespace {

// Copied by setHostChannel. Every exchange fails with CKR_CRYPTOKI_NOT_INITIALIZED until
// channelSet is true.
HostChannel channel;
bool channelSet = false;

// ---- sessions ---------------------------------------------------------------

struct SessionEntry {
    // The host's handle, which is written into requests in place of the visible handle.
    CK_SESSION_HANDLE host;
    // The slot whose C_InitToken or C_CloseAllSessions removes this entry.
    CK_SLOT_ID slot;
    // The channel generation when the session was opened. A later generation makes the entry
    // answer invalid.
    unsigned generation;
    // The thread that took the session last. It is meaningful only while depth is above zero.
    std::thread::id owner;
    int depth;      // holds by the owner: calls in progress and one for an operation
    bool operation; // a search or a signature is under way
};

// Guards sessions and nextSession, and is the mutex sessionReleased waits with.
std::mutex tableLock;
std::condition_variable sessionReleased;
std::map<CK_SESSION_HANDLE, SessionEntry> sessions;
// Visible handles start at 1, so 0 is never given out.
CK_SESSION_HANDLE nextSession = 1;

// Without a generation callback every entry and lookup gets 0, so generations never disagree.
unsigned currentGeneration() { return channelSet && channel.generation ? channel.generation(channel.context) : 0; }

// Takes the session for this thread: waits while another thread holds it. The
// owner may take it again (a search's calls between its first and last).
CK_RV takeSession(CK_SESSION_HANDLE visible, CK_SESSION_HANDLE *host) {
    // A missing or stale entry ends the wait at once, including one removed by another thread
    // while this thread waited.
    std::unique_lock<std::mutex> lock(tableLock);
    for (;;) {
        auto it = sessions.find(visible);
        if (it == sessions.end() || it->second.generation != currentGeneration())
            return CKR_SESSION_HANDLE_INVALID;
        SessionEntry &e = it->second;
        // A free session, or one this thread already holds, is taken by adding to depth. For
        // example, a thread inside a search takes its own session again at depth 1 and gets depth
        // 2.
        if (e.depth == 0 || e.owner == std::this_thread::get_id()) {
            e.owner = std::this_thread::get_id();
            ++e.depth;
            *host = e.host;
            return CKR_OK;
        }
        // The wait is bounded at 30 ms so that channel.idle runs regularly while the session is
        // held elsewhere.
        sessionReleased.wait_for(lock, std::chrono::milliseconds(30));
        if (channelSet && channel.idle) {
            // The table lock is released while idle runs, so other threads can use the table
            // meanwhile.
            lock.unlock();
            channel.idle(channel.context);
            lock.lock();
        }
    }
}

// beginOperation/endOperation: the call starts or ends a search or signature.
void giveSession(CK_SESSION_HANDLE visible, bool beginOperation, bool endOperation) {
    std::lock_guard<std::mutex> lock(tableLock);
    auto it = sessions.find(visible);
    // A thread that does not own the session gives nothing back.
    if (it == sessions.end() || it->second.owner != std::this_thread::get_id())
        return;
    SessionEntry &e = it->second;
    // Beginning an operation adds a hold that outlasts this call. Trace for a search:
    // FindObjectsInit gives depth 1 → 2 → 1, each C_FindObjects gives 2 → 1, and FindObjectsFinal
    // gives 2 → 1 → 0, which frees the session.
    if (beginOperation && !e.operation) {
        e.operation = true;
        ++e.depth;
    }
    if (endOperation && e.operation) {
        e.operation = false;
        --e.depth;
    }
    // Depth is clamped at 0, and threads waiting in takeSession are woken once the session is
    // free.
    if (--e.depth <= 0) {
        e.depth = 0;
        sessionReleased.notify_all();
    }
}

CK_SESSION_HANDLE addSession(CK_SESSION_HANDLE host, CK_SLOT_ID slot) {
    std::lock_guard<std::mutex> lock(tableLock);
    CK_SESSION_HANDLE visible = nextSession++;
    // Handles wrap back to 1 after 0x7FFFFFFF, so they stay positive and never 0. A handle still
    // in the table is then overwritten by the new entry.
    if (nextSession == 0 || nextSession > 0x7FFFFFFF)
        nextSession = 1;
    SessionEntry e;
    e.host = host;
    e.slot = slot;
    e.generation = currentGeneration();
    e.depth = 0;
    e.operation = false;
    sessions[visible] = e;
    return visible;
}

// Waiters are woken so that they see the handle is gone and return CKR_SESSION_HANDLE_INVALID.
void removeSession(CK_SESSION_HANDLE visible) {
    std::lock_guard<std::mutex> lock(tableLock);
    sessions.erase(visible);
    sessionReleased.notify_all();
}

void removeSlotSessions(CK_SLOT_ID slot) {
    std::lock_guard<std::mutex> lock(tableLock);
    for (auto it = sessions.begin(); it != sessions.end();)
        it = it->second.slot == slot ? sessions.erase(it) : std::next(it);
    sessionReleased.notify_all();
}

// ---- the call log -----------------------------------------------------------

std::mutex logLock;
FILE *logFile = nullptr;

// A code without a name is written in hex, for example 0x80000001.
std::string typeName(const char *name, CK_ULONG value) {
    if (name != nullptr)
        return name;
    char text[24];
    snprintf(text, sizeof text, "0x%lX", (unsigned long)value);
    return text;
}

std::string rvName(CK_RV rv) { return typeName(ckReturnValueName(rv), rv); }

// Types and lengths only: values never reach the log.
std::string templateText(const CK_ATTRIBUTE *t, CK_ULONG count) {
    std::string text = "[";
    for (CK_ULONG i = 0; t != nullptr && i < count; ++i) {
        char length[24];
        if (t[i].ulValueLen == CK_UNAVAILABLE_INFORMATION)
            snprintf(length, sizeof length, "(unavailable)");
        else
            snprintf(length, sizeof length, "(%lu)", (unsigned long)t[i].ulValueLen);
        // Each entry is its type name followed by its length in brackets, with entries separated
        // by spaces.
        text += (i > 0 ? " " : "") + typeName(ckAttributeName(t[i].type), t[i].type) + length;
    }
    return text + "]";
}

std::string mechanismText(const CK_MECHANISM *m) {
    if (m == nullptr)
        return "null";
    char length[32];
    snprintf(length, sizeof length, "(parameter %lu)", (unsigned long)m->ulParameterLen);
    return typeName(ckMechanismName(m->mechanism), m->mechanism) + length;
}

struct Logged {
    const char *function;
    std::chrono::steady_clock::time_point started;
    std::string in;
};

void beginLog(Logged *l, const char *function) {
    // The clock is read only when a log file is open. endLog then checks the file again before
    // using the start time.
    l->function = function;
    if (logFile != nullptr)
        l->started = std::chrono::steady_clock::now();
}

void endLog(const Logged &l, CK_RV rv, const std::string &out) {
    if (logFile == nullptr)
        return;
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - l.started).count();
    auto now = std::chrono::system_clock::now();
    time_t seconds = std::chrono::system_clock::to_time_t(now);
    int millis = (int)(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    struct tm local;
#if defined(_WIN32)
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    // Thread numbers come from the channel and are 0 without a threadNumber callback.
    unsigned long thread = channelSet && channel.threadNumber ? channel.threadNumber(channel.context) : 0;
    std::lock_guard<std::mutex> lock(logLock);
    // A second check under the lock, because closeCallLog may have closed the file since the first
    // one.
    if (logFile == nullptr)
        return;
    fprintf(logFile, "%s.%03d thread %lu %s(%s) -> %s%s%s %.3f ms\n", stamp, millis, thread, l.function,
            l.in.c_str(), rvName(rv).c_str(), out.empty() ? "" : " ", out.c_str(), ms);
    fflush(logFile);
}

std::string numberText(const char *name, CK_ULONG value) {
    char text[64];
    snprintf(text, sizeof text, "%s=%lu", name, (unsigned long)value);
    return text;
}

// A PIN is logged only as its length, or as null.
std::string pinText(const char *name, const void *pin, CK_ULONG length) {
    if (pin == nullptr)
        return std::string(name) + "=null";
    char text[64];
    snprintf(text, sizeof text, "%s=(%lu bytes)", name, (unsigned long)length);
    return text;
}

// ---- one exchange -------------------------------------------------------------

struct Answer {
    // The final part's bytes. It starts with the return value.
    std::vector<unsigned char> body;
    // Receives every part other than PART_FINAL. It is null for calls that expect none.
    HostPart rows;
    void *rowsContext;
};

// The channel calls this for each part of the answer. The final part replaces the body, and other
// parts go to rows when it is set.
void keepPart(void *context, uint32_t part, const unsigned char *body, size_t length) {
    Answer *a = (Answer *)context;
    if (part == PART_FINAL)
        a->body.assign(body, body + length);
    else if (a->rows != nullptr)
        a->rows(a->rowsContext, part, body, length);
}

// Sends the request; the answer's reader starts after its return value.
CK_RV exchange(uint32_t operation, const WireWriter &request, Answer *answer, bool userWaits = true) {
    if (!channelSet)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    // userWaits is passed on as given. Only C_WaitForSlotEvent passes false.
    CK_RV rv = channel.exchange(channel.context, operation, request.bytes, keepPart, answer, userWaits);
    if (rv != CKR_OK)
        return rv;
    WireReader r(answer->body.data(), answer->body.size());
    // An answer too short to hold the return value counts as CKR_DEVICE_ERROR.
    CK_RV answered = r.ulong();
    return r.ok ? answered : CKR_DEVICE_ERROR;
}

// The reader of an answer after its return value.
WireReader answerReader(const Answer &a) {
    WireReader r(a.body.data(), a.body.size());
    // Skips the return value that exchange has already read.
    r.u64();
    return r;
}

// A list answer (slots, mechanisms) into the caller's buffer: never more
// entries than the caller has room for, whatever the host says.
CK_RV readListAnswer(const Answer &a, CK_RV rv, CK_ULONG *out, CK_ULONG *count, CK_ULONG room, bool query) {
    WireReader r = answerReader(a);
    // The count the caller is told, read separately from the number of entries that follow.
    CK_ULONG answeredCount = r.ulong();
    uint32_t n = r.count(HOST_MAX_LIST);
    if (!r.ok)
        return CKR_DEVICE_ERROR;
    // On success the host may not claim more entries than the caller has room for. With another
    // return value, entries past room are read and dropped: for example, room 4 with
    // CKR_BUFFER_TOO_SMALL and 6 entries stores 4 and sets *count to 6.
    if (!query && rv == CKR_OK && (n > room || answeredCount > room))
        return CKR_DEVICE_ERROR;
    for (uint32_t i = 0; i < n; ++i) {
        CK_ULONG v = r.ulong();
        if (!query && i < room)
            out[i] = v;
    }
    // Leftover or missing bytes make the whole answer invalid, even after entries have been
    // stored.
    if (!r.done())
        return CKR_DEVICE_ERROR;
    *count = answeredCount;
    return rv;
}

template <typename T> CK_RV readStructAnswer(const Answer &a, CK_RV rv, T *out) {
    WireReader r = answerReader(a);
    T value;
    // A structure that cannot be read, or bytes left over, make the answer CKR_DEVICE_ERROR. The
    // caller's structure is written only on success.
    if (!readStruct(&r, &value) || !r.done())
        return CKR_DEVICE_ERROR;
    if (rv == CKR_OK)
        *out = value;
    return rv;
}

// A call answered with one info structure.
template <typename T> CK_RV structCall(const Logged &logged, uint32_t operation, const WireWriter &w, T *out) {
    Answer a = {};
    CK_RV rv = exchange(operation, w, &a);
    // An empty body means exchange failed before any answer arrived, and its own return value is
    // kept.
    if (a.body.size() > 0)
        rv = readStructAnswer(a, rv, out);
    endLog(logged, rv, "");
    return rv;
}

CK_RV readHandleAnswer(const Answer &a, CK_RV rv, CK_ULONG *out) {
    WireReader r = answerReader(a);
    CK_ULONG value = r.ulong();
    if (!r.done())
        return CKR_DEVICE_ERROR;
    // The handle is stored only on success and only when the caller gave somewhere to put it.
    if (rv == CKR_OK && out != nullptr)
        *out = value;
    return rv;
}

void writeMechanism(WireWriter *w, const CK_MECHANISM *m) {
    w->ulong(m->mechanism);
    // A zero-length parameter is sent as absent, whatever pParameter points to.
    w->optionalBuffer(m->ulParameterLen > 0 ? m->pParameter : nullptr, m->ulParameterLen);
}

// ---- the entries ----------------------------------------------------------------

#define LOG_BEGIN(name) \
    Logged logged;      \
    beginLog(&logged, name)

CK_RV CK_CALL_SPEC hostInitialize(CK_VOID_PTR) {
    LOG_BEGIN("C_Initialize");
    WireWriter w;
    Answer a = {};
    CK_RV rv = exchange(OP_INITIALIZE, w, &a);
    endLog(logged, rv, "");
    return rv;
}

CK_RV CK_CALL_SPEC hostFinalize(CK_VOID_PTR reserved) {
    LOG_BEGIN("C_Finalize");
    // A reserved pointer that is not null is refused before the host is asked.
    if (reserved != nullptr)
        return CKR_ARGUMENTS_BAD;
    WireWriter w;
    Answer a = {};
    CK_RV rv = exchange(OP_FINALIZE, w, &a);
    endLog(logged, rv, "");
    return rv;
}

CK_RV CK_CALL_SPEC hostGetInfo(CK_INFO_PTR info) {
    LOG_BEGIN("C_GetInfo");
    if (info == nullptr)
        return CKR_ARGUMENTS_BAD;
    WireWriter w;
    return structCall(logged, OP_GET_INFO, w, info);
}

CK_RV CK_CALL_SPEC hostGetSlotList(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    LOG_BEGIN("C_GetSlotList");
    if (count == nullptr)
        return CKR_ARGUMENTS_BAD;
    // Without a list the call is a count query and room is not logged.
    logged.in = numberText("tokenPresent", present) + " " + (list ? numberText("room", *count) : "query");
    WireWriter w;
    w.u32(present ? 1 : 0);
    w.u32(list != nullptr ? 1 : 0);
    w.ulong(*count);
    Answer a = {};
    CK_RV rv = exchange(OP_GET_SLOT_LIST, w, &a);
    if (a.body.size() > 0)
        rv = readListAnswer(a, rv, list, count, list != nullptr ? *count : 0, list == nullptr);
    endLog(logged, rv, numberText("count", *count));
    return rv;
}

CK_RV CK_CALL_SPEC hostGetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
    LOG_BEGIN("C_GetSlotInfo");
    logged.in = numberText("slot", slot);
    if (info == nullptr)
        return CKR_ARGUMENTS_BAD;
    WireWriter w;
    w.ulong(slot);
    return structCall(logged, OP_GET_SLOT_INFO, w, info);
}

CK_RV CK_CALL_SPEC hostGetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
    LOG_BEGIN("C_GetTokenInfo");
    logged.in = numberText("slot", slot);
    if (info == nullptr)
        return CKR_ARGUMENTS_BAD;
    WireWriter w;
    w.ulong(slot);
    return structCall(logged, OP_GET_TOKEN_INFO, w, info);
}

CK_RV CK_CALL_SPEC hostGetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
    LOG_BEGIN("C_GetMechanismList");
    if (count == nullptr)
        return CKR_ARGUMENTS_BAD;
    logged.in = numberText("slot", slot) + " " + (list ? numberText("room", *count) : "query");
    WireWriter w;
    w.ulong(slot);
    w.u32(list != nullptr ? 1 : 0);
    w.ulong(*count);
    Answer a = {};
    CK_RV rv = exchange(OP_GET_MECHANISM_LIST, w, &a);
    if (a.body.size() > 0)
        rv = readListAnswer(a, rv, list, count, list != nullptr ? *count : 0, list == nullptr);
    endLog(logged, rv, numberText("count", *count));
    return rv;
}

CK_RV CK_CALL_SPEC hostGetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
    LOG_BEGIN("C_GetMechanismInfo");
    logged.in = numberText("slot", slot) + " " + typeName(ckMechanismName(type), type);
    if (info == nullptr)
        return CKR_ARGUMENTS_BAD;
    WireWriter w;
    w.ulong(slot);
    w.ulong(type);
    return structCall(logged, OP_GET_MECHANISM_INFO, w, info);
}

CK_RV CK_CALL_SPEC hostInitToken(CK_SLOT_ID slot, CK_UTF8CHAR_PTR pin, CK_ULONG pinLength, CK_UTF8CHAR_PTR label) {
    LOG_BEGIN("C_InitToken");
    logged.in = numberText("slot", slot) + " " + pinText("pin", pin, pinLength);
    // Lengths over HOST_MAX_PIN are refused before anything is sent.
    if (pinLength > HOST_MAX_PIN)
        return CKR_PIN_LEN_RANGE;
    WireWriter w;
    w.ulong(slot);
    w.optionalBuffer(pin, pinLength);
    // The label is sent as a fixed 32 bytes, or as absent when it is null.
    w.optionalBuffer(label, 32);
    Answer a = {};
    CK_RV rv = exchange(OP_INIT_TOKEN, w, &a);
    // The request held the PIN: it leaves no copy behind.
    memset(w.bytes.data(), 0, w.bytes.size());
    // Once the token is initialised, the slot's sessions are dropped from the table.
    if (rv == CKR_OK)
        removeSlotSessions(slot);
    endLog(logged, rv, "");
    return rv;
}

// A call on one session: the session is taken for it (and kept for an
// operation that begins), the host's handle put in, the answer read.
struct SessionCall {
    // The caller's handle, which is the one given back.
    CK_SESSION_HANDLE visible;
    CK_SESSION_HANDLE host;
    // The result of takeSession. done sets it to invalid afterwards, so the destructor never gives
    // the session back twice.
    CK_RV taken;
    // A session that cannot be taken is the call's answer, logged here.
    SessionCall(CK_SESSION_HANDLE session, const Logged &logged) : visible(session), host(0) {
        taken = takeSession(session, &host);
        if (taken != CKR_OK)
            endLog(logged, taken, "");
    }
    void done(bool beginOperation = false, bool endOperation = false) {
        if (taken == CKR_OK)
            giveSession(visible, beginOperation, endOperation);
        taken = CKR_SESSION_HANDLE_INVALID;
    }
    ~SessionCall() { done(); }
};

CK_RV pinCall(uint32_t operation, const char *name, CK_SESSION_HANDLE session, const void *first,
              CK_ULONG firstLength, const void *second, CK_ULONG secondLength, bool two, CK_ULONG user = 0) {
    LOG_BEGIN(name);
    logged.in = numberText("session", session);
    if (operation == OP_LOGIN)
        logged.in += " " + numberText("user", user);
    logged.in += " " + pinText(two ? "oldPin" : "pin", first, firstLength);
    if (two)
        logged.in += " " + pinText("newPin", second, secondLength);
    // Both lengths are checked before the session is taken. A call with one PIN passes 0 for the
    // second.
    if (firstLength > HOST_MAX_PIN || secondLength > HOST_MAX_PIN)
        return CKR_PIN_LEN_RANGE;
    SessionCall call(session, logged);
    if (call.taken != CKR_OK)
        return call.taken;
    WireWriter w;
    w.ulong(call.host);
    if (operation == OP_LOGIN)
        w.ulong(user);
    w.optionalBuffer(first, firstLength);
    if (two)
        w.optionalBuffer(second, secondLength);
    Answer a = {};
    CK_RV rv = exchange(operation, w, &a);
    // The request is wiped once it has been sent, since it held the PINs.
    memset(w.bytes.data(), 0, w.bytes.size());
    endLog(logged, rv, "");
    return rv;
}

CK_RV CK_CALL_SPEC hostInitPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
    return pinCall(OP_INIT_PIN, "C_InitPIN", session, pin, length, nullptr, 0, false);
}

CK_RV CK_CALL_SPEC hostSetPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLength,
                              CK_UTF8CHAR_PTR newPin, CK_ULONG newLength) {
    return pinCall(OP_SET_PIN, "C_SetPIN", session, oldPin, oldLength, newPin, newLength, true);
}

CK_RV CK_CALL_SPEC hostLogin(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
    return pinCall(OP_LOGIN, "C_Login", session, pin, length, nullptr, 0, false, user);
}

CK_RV CK_CALL_SPEC hostOpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY,
                                   CK_SESSION_HANDLE_PTR session) {
    LOG_BEGIN("C_OpenSession");
    logged.in = numberText("slot", slot) + " " + numberText("flags", flags);
    if (session == nullptr)
        return CKR_ARGUMENTS_BAD;
    WireWriter w;
    w.ulong(slot);
    w.ulong(flags);
    Answer a = {};
    CK_RV rv = exchange(OP_OPEN_SESSION, w, &a);
    CK_SESSION_HANDLE host = 0;
    if (a.body.size() > 0)
        rv = readHandleAnswer(a, rv, &host);
    // Only a successful open adds a visible handle. It is stamped with the current generation.
    if (rv == CKR_OK)
        *session = addSession(host, slot);
    endLog(logged, rv, rv == CKR_OK ? numberText("session", *session) : "");
    return rv;
}

// Calls that name only a session.
CK_RV sessionOnly(uint32_t operation, const char *name, CK_SESSION_HANDLE session) {
    LOG_BEGIN(name);
    logged.in = numberText("session", session);
    SessionCall call(session, logged);
    if (call.taken != CKR_OK)
        return call.taken;
    WireWriter w;
    w.ulong(call.host);
    Answer a = {};
    CK_RV rv = exchange(operation, w, &a);
    // C_FindObjectsFinal ends the search whatever the host answered, which drops the search's
    // hold.
    if (operation == OP_FIND_OBJECTS_FINAL)
        call.done(false, true);
    else if (operation == OP_CLOSE_SESSION && (rv == CKR_OK || rv == CKR_SESSION_HANDLE_INVALID)) {
        // A session the host closed, or no longer knows, is given back and then removed, which
        // wakes any threads waiting for it.
        call.done();
        removeSession(session);
    }
    endLog(logged, rv, "");
    return rv;
}

CK_RV CK_CALL_SPEC hostCloseSession(CK_SESSION_HANDLE session) {
    return sessionOnly(OP_CLOSE_SESSION, "C_CloseSession", session);
}

CK_RV CK_CALL_SPEC hostLogout(CK_SESSION_HANDLE session) { return sessionOnly(OP_LOGOUT, "C_Logout", session); }

CK_RV CK_CALL_SPEC hostFindObjectsFinal(CK_SESSION_HANDLE session) {
    return sessionOnly(OP_FIND_OBJECTS_FINAL, "C_FindObjectsFinal", session);
}

CK_RV CK_CALL_SPEC hostCloseAllSessions(CK_SLOT_ID slot) {
    LOG_BEGIN("C_CloseAllSessions");
    logged.in = numberText("slot", slot);
    WireWriter w;
    w.ulong(slot);
    Answer a = {};
    CK_RV rv = exchange(OP_CLOSE_ALL_SESSIONS, w, &a);
    // Only on success are the slot's entries removed from the table.
    if (rv == CKR_OK)
        removeSlotSessions(slot);
    endLog(logged, rv, "");
    return rv;
}

// C_GetSessionInfo changes nothing on the session: it is answered while
// another thread holds it (the window reads the login state while a key pair
// is being made).
CK_RV CK_CALL_SPEC hostGetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info) {
    LOG_BEGIN("C_GetSessionInfo");
    logged.in = numberText("session", session);
    if (info == nullptr)
        return CKR_ARGUMENTS_BAD;
    CK_SESSION_HANDLE host = 0;
    {
        std::lock_guard<std::mutex> lock(tableLock);
        auto it = sessions.find(session);
        if (it == sessions.end() || it->second.generation != currentGeneration()) {
            endLog(logged, CKR_SESSION_HANDLE_INVALID, "");
            return CKR_SESSION_HANDLE_INVALID;
        }
        // The host handle is copied under the lock, and the lock is released before the exchange
        // so that the exchange does not hold up other threads.
        host = it->second.host;
    }
    WireWriter w;
    w.ulong(host);
    Answer a = {};
    CK_RV rv = exchange(OP_GET_SESSION_INFO, w, &a);
    if (a.body.size() > 0)
        rv = readStructAnswer(a, rv, info);
    endLog(logged, rv, rv == CKR_OK ? numberText("state", info->state) : "");
    return rv;
}

CK_RV CK_CALL_SPEC hostCreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR t, CK_ULONG count,
                                    CK_OBJECT_HANDLE_PTR object) {
    LOG_BEGIN("C_CreateObject");
    logged.in = numberText("session", session) + " " + templateText(t, count);
    if (object == nullptr || (t == nullptr && count > 0))
        return CKR_ARGUMENTS_BAD;
    // A template longer than HOST_MAX_TEMPLATE is refused before the session is taken.
    if (count > HOST_MAX_TEMPLATE)
        return CKR_TEMPLATE_INCONSISTENT;
    SessionCall call(session, logged);
    if (call.taken != CKR_OK)
        return call.taken;
    WireWriter w;
    w.ulong(call.host);
    writeTemplate(&w, t, count);
    Answer a = {};
    CK_RV rv = exchange(OP_CREATE_OBJECT, w, &a);
    // Key values travel in the request: none stays in memory.
    memset(w.bytes.data(), 0, w.bytes.size());
    if (a.body.size() > 0)
        rv = readHandleAnswer(a, rv, object);
    endLog(logged, rv, rv == CKR_OK ? numberText("object", *object) : "");
    return rv;
}

CK_RV CK_CALL_SPEC hostDestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
    LOG_BEGIN("C_DestroyObject");
    logged.in = numberText("session", session) + " " + numberText("object", object);
    SessionCall call(session, logged);
    if (call.taken != CKR_OK)
        return call.taken;
    WireWriter w;
    w.ulong(call.host);
    w.ulong(object);
    Answer a = {};
    CK_RV rv = exchange(OP_DESTROY_OBJECT, w, &a);
    endLog(logged, rv, "");
    return rv;
}

CK_RV CK_CALL_SPEC hostGetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR t,
                                         CK_ULONG count) {
    LOG_BEGIN("C_GetAttributeValue");
    logged.in = numberText("session", session) + " " + numberText("object", object) + " " + templateText(t, count);
    if (t == nullptr && count > 0)
        return CKR_ARGUMENTS_BAD;
    if (count > HOST_MAX_TEMPLATE)
        return CKR_ARGUMENTS_BAD;
    SessionCall call(session, logged);
    if (call.taken != CKR_OK)
        return call.taken;
    WireWriter w;
    w.ulong(call.host);
    w.ulong(object);
    w.u32((uint32_t)count);
    for (CK_ULONG i = 0; i < count; ++i) {
        w.ulong(t[i].type);
        w.u32(t[i].pValue != nullptr ? 1 : 0);
        // A buffer larger than one value can be is offered as the largest.
        w.ulong(t[i].ulValueLen > HOST_MAX_VALUE ? (CK_ULONG)HOST_MAX_VALUE : t[i].ulValueLen);
    }
    Answer a = {};
    CK_RV rv = exchange(OP_GET_ATTRIBUTE_VALUE, w, &a);
    if (a.body.size() > 0) {
        WireReader r = answerReader(a);
        uint32_t n = r.count(HOST_MAX_TEMPLATE);
        // The answer must carry exactly one entry per template entry.
        if (!r.ok || n != count) {
            rv = CKR_DEVICE_ERROR;
        } else {
            for (CK_ULONG i = 0; r.ok && i < count; ++i) {
                // The length the caller is given. It may be CK_UNAVAILABLE_INFORMATION, or a size
                // with no bytes following.
                CK_ULONG length = r.ulong();
                size_t bytes = 0;
                const unsigned char *value = r.buffer(&bytes, HOST_MAX_VALUE);
                if (!r.ok)
                    break;
                // Bytes only for a value that fits the caller's buffer whole;
                // a host that claims otherwise is not believed.
                if (bytes > 0 && (t[i].pValue == nullptr || bytes != length || length > t[i].ulValueLen)) {
                    r.ok = false;
                    break;
                }
                if (bytes > 0)
                    memcpy(t[i].pValue, value, bytes);
                t[i].ulValueLen = length;
            }
            if (!r.done())
                rv = CKR_DEVICE_ERROR;
        }
        // The answer is wiped once it has been read, since it may hold attribute values.
        memset(a.body.data(), 0, a.body.size());
    }
    // These return values still fill the template's lengths, so the output template is logged with
    // them.
    endLog(logged, rv, rv == CKR_OK || rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_BUFFER_TOO_SMALL ||
                               rv == CKR_ATTRIBUTE_SENSITIVE
                           ? "out " + templateText(t, count)
                           : "");
    return rv;
}

CK_RV templateCall(uint32_t operation, const char *name, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                   CK_ATTRIBUTE_PTR t, CK_ULONG count) {
    LOG_BEGIN(name);
    logged.in = numberText("session", session);
    if (operation == OP_SET_ATTRIBUTE_VALUE)
        logged.in += " " + numberText("object", object);
    logged.in += " " + templateText(t, count);
    if (t == nullptr && count > 0)
        return CKR_ARGUMENTS_BAD;
    if (count > HOST_MAX_TEMPLATE)
        return CKR_TEMPLATE_INCONSISTENT;
    SessionCall call(session, logged);
    if (call.taken != CKR_OK)
        return call.taken;
    WireWriter w;
    w.ulong(call.host);
    if (operation == OP_SET_ATTRIBUTE_VALUE)
        w.ulong(object);
    writeTemplate(&w, t, count);
    Answer a = {};
    CK_RV rv = exchange(operation, w, &a);
    memset(w.bytes.data(), 0, w.bytes.size());
    // A search keeps the session for this thread until C_FindObjectsFinal.
    call.done(operation == OP_FIND_OBJECTS_INIT && rv == CKR_OK, false);
    endLog(logged, rv, "");
    return rv;
}

CK_RV CK_CALL_SPEC hostSetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR t,
                                         CK_ULONG count) {
    return templateCall(OP_SET_ATTRIBUTE_VALUE, "C_SetAttributeValue", session, object, t, count);
}

CK_RV CK_CALL_SPEC hostFindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR t, CK_ULONG count) {
    return templateCall(OP_FIND_OBJECTS_INIT, "C_FindObjectsInit", session, 0, t, count);
}

CK_RV CK_CALL_SPEC hostFindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR found, CK_ULONG max,
                                   CK_ULONG_PTR count) {
    LOG_BEGIN("C_FindObjects");
    logged.in = numberText("session", session) + " " + numberText("max", max);
    if (found == nullptr || count == nullptr || max == 0)
        return CKR_ARGUMENTS_BAD;
    SessionCall call(session, logged);
    if (call.taken != CKR_OK)
        return call.taken;
    WireWriter w;
    w.ulong(call.host);
    // At most HOST_MAX_HANDLES handles are asked for, and the answer must not hold more than max.
    w.ulong(max > HOST_MAX_HANDLES ? (CK_ULONG)HOST_MAX_HANDLES : max);
    Answer a = {};
    CK_RV rv = exchange(OP_FIND_OBJECTS, w, &a);
    if (a.body.size() > 0) {
        WireReader r = answerReader(a);
        uint32_t n = r.count(HOST_MAX_HANDLES);
        if (!r.ok || n > max) {
            rv = CKR_DEVICE_ERROR;
        } else {
            for (uint32_t i = 0; i < n; ++i)
                found[i] = r.ulong();
            // *count is set only when the whole answer has been read and the call succeeded.
            // Handles already stored in found stay there.
            if (!r.done())
                rv = CKR_DEVICE_ERROR;
            else if (rv == CKR_OK)
                *count = n;
        }
    }
    endLog(logged, rv, rv == CKR_OK ? numberText("count", *count) : "");
    return rv;
}

CK_RV CK_CALL_SPEC hostGenerateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                                       CK_ATTRIBUTE_PTR publicTemplate, CK_ULONG publicCount,
                                       CK_ATTRIBUTE_PTR privateTemplate, CK_ULONG privateCount,
                                       CK_OBJECT_HANDLE_PTR publicKey, CK_OBJECT_HANDLE_PTR privateKey) {
    LOG_BEGIN("C_GenerateKeyPair");
    logged.in = numberText("session", session) + " " + mechanismText(mechanism) + " public " +
                templateText(publicTemplate, publicCount) + " private " + templateText(privateTemplate, privateCount);
    if (mechanism == nullptr || publicKey == nullptr || privateKey == nullptr ||
        (publicTemplate == nullptr && publicCount > 0) || (privateTemplate == nullptr && privateCount > 0))
        return CKR_ARGUMENTS_BAD;
    if (publicCount > HOST_MAX_TEMPLATE || privateCount > HOST_MAX_TEMPLATE)
        return CKR_TEMPLATE_INCONSISTENT;
    SessionCall call(session, logged);
    if (call.taken != CKR_OK)
        return call.taken;
    WireWriter w;
    w.ulong(call.host);
    writeMechanism(&w, mechanism);
    writeTemplate(&w, publicTemplate, publicCount);
    writeTemplate(&w, privateTemplate, privateCount);
    Answer a = {};
    CK_RV rv = exchange(OP_GENERATE_KEY_PAIR, w, &a);
    if (a.body.size() > 0) {
        WireReader r = answerReader(a);
        // Both handles are read before any is stored, so a short answer stores neither.
        CK_OBJECT_HANDLE pub = r.ulong(), priv = r.ulong();
        if (!r.done())
            rv = CKR_DEVICE_ERROR;
        else if (rv == CKR_OK) {
            *publicKey = pub;
            *privateKey = priv;
        }
    }
    endLog(logged, rv, rv == CKR_OK ? numberText("public", *publicKey) + " " + numberText("private", *privateKey) : "");
    return rv;
}

CK_RV CK_CALL_SPEC hostSignInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    LOG_BEGIN("C_SignInit");
    logged.in = numberText("session", session) + " " + mechanismText(mechanism) + " " + numberText("key", key);
    if (mechanism == nullptr)
        return CKR_ARGUMENTS_BAD;
    SessionCall call(session, logged);
    if (call.taken != CKR_OK)
        return call.taken;
    WireWriter w;
    w.ulong(call.host);
    writeMechanism(&w, mechanism);
    w.ulong(key);
    Answer a = {};
    CK_RV rv = exchange(OP_SIGN_INIT, w, &a);
    // The signature keeps the session for this thread until its C_Sign ends it.
    call.done(rv == CKR_OK, false);
    endLog(logged, rv, "");
    return rv;
}

CK_RV CK_CALL_SPEC hostSign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLength, CK_BYTE_PTR signature,
                            CK_ULONG_PTR signatureLength) {
    LOG_BEGIN("C_Sign");
    logged.in = numberText("session", session) + " " + numberText("data", dataLength);
    if (signatureLength == nullptr || (data == nullptr && dataLength > 0))
        return CKR_ARGUMENTS_BAD;
    if (dataLength > HOST_MAX_VALUE)
        return CKR_DATA_LEN_RANGE;
    SessionCall call(session, logged);
    if (call.taken != CKR_OK)
        return call.taken;
    WireWriter w;
    w.ulong(call.host);
    w.buffer(data, dataLength);
    w.u32(signature != nullptr ? 1 : 0);
    // Both the request and the check on the answer's length use the room clamped to
    // HOST_MAX_VALUE.
    CK_ULONG room = *signatureLength > HOST_MAX_VALUE ? (CK_ULONG)HOST_MAX_VALUE : *signatureLength;
    w.ulong(room);
    Answer a = {};
    CK_RV rv = exchange(OP_SIGN, w, &a);
    if (a.body.size() > 0) {
        WireReader r = answerReader(a);
        CK_ULONG length = r.ulong();
        size_t bytes = 0;
        const unsigned char *value = r.buffer(&bytes, HOST_MAX_VALUE);
        // A signature is accepted only when the caller gave a buffer, the bytes match the stated
        // length, and the length fits the room.
        if (!r.done() || (bytes > 0 && (signature == nullptr || bytes != length || length > room))) {
            rv = CKR_DEVICE_ERROR;
        } else {
            if (bytes > 0)
                memcpy(signature, value, bytes);
            if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL)
                *signatureLength = length;
        }
    }
    // A length query or a buffer too small leaves the signature under way.
    bool goesOn = rv == CKR_BUFFER_TOO_SMALL || (rv == CKR_OK && signature == nullptr);
    call.done(false, !goesOn);
    endLog(logged, rv, numberText("signature", *signatureLength));
    return rv;
}

CK_RV CK_CALL_SPEC hostWaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR reserved) {
    LOG_BEGIN("C_WaitForSlotEvent");
    logged.in = numberText("flags", flags);
    if (slot == nullptr || reserved != nullptr)
        return CKR_ARGUMENTS_BAD;
    WireWriter w;
    w.ulong(flags);
    Answer a = {};
    // Nobody waits for this call: it may block for the life of the program.
    CK_RV rv = exchange(OP_WAIT_FOR_SLOT_EVENT, w, &a, false);
    if (a.body.size() > 0)
        rv = readHandleAnswer(a, rv, slot);
    endLog(logged, rv, rv == CKR_OK ? numberText("slot", *slot) : "");
    return rv;
}

CK_RV CK_CALL_SPEC hostSetPinPolicy(CK_SLOT_ID slot, CK_SESSION_HANDLE session, CK_ULONG complexity,
                                    CK_ULONG maxFailed, CK_ULONG minLength, CK_ULONG maxLength) {
    LOG_BEGIN("C_SetPinPolicy");
    logged.in = numberText("slot", slot) + " " + numberText("session", session) + " " +
                numberText("complexity", complexity) + " " + numberText("maxFailedLogins", maxFailed) + " " +
                numberText("minPinLen", minLength) + " " + numberText("maxPinLen", maxLength);
    SessionCall call(session, logged);
    if (call.taken != CKR_OK)
        return call.taken;
    WireWriter w;
    // The slot is sent ahead of the host session handle.
    w.ulong(slot);
    w.ulong(call.host);
    w.ulong(complexity);
    w.ulong(maxFailed);
    w.ulong(minLength);
    w.ulong(maxLength);
    Answer a = {};
    CK_RV rv = exchange(OP_SET_PIN_POLICY, w, &a);
    endLog(logged, rv, "");
    return rv;
}

CK_RV CK_CALL_SPEC hostGetPinPolicy(CK_SLOT_ID slot, CK_USER_TYPE user, CK_ULONG_PTR complexity,
                                    CK_ULONG_PTR maxFailed, CK_ULONG_PTR minLength, CK_ULONG_PTR maxLength) {
    LOG_BEGIN("C_GetPinPolicy");
    logged.in = numberText("slot", slot) + " " + numberText("user", user);
    WireWriter w;
    w.ulong(slot);
    w.ulong(user);
    Answer a = {};
    CK_RV rv = exchange(OP_GET_PIN_POLICY, w, &a);
    if (a.body.size() > 0) {
        WireReader r = answerReader(a);
        CK_ULONG values[4];
        for (CK_ULONG &v : values)
            v = r.ulong();
        if (!r.done())
            rv = CKR_DEVICE_ERROR;
        else if (rv == CKR_OK) {
            // Only outputs the caller asked for, given as non-null pointers, are written.
            CK_ULONG_PTR out[4] = {complexity, maxFailed, minLength, maxLength};
            for (int i = 0; i < 4; ++i)
                if (out[i] != nullptr)
                    *out[i] = values[i];
        }
    }
    endLog(logged, rv, "");
    return rv;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
// Defines an entry that returns CKR_FUNCTION_NOT_SUPPORTED for every function that
// CK_ALL_FUNCTIONS names.
#define UNSUPPORTED_ENTRY(name, params, args) \
    CK_RV CK_CALL_SPEC unsupported_##name params { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_ALL_FUNCTIONS(UNSUPPORTED_ENTRY)
#undef UNSUPPORTED_ENTRY
#pragma GCC diagnostic pop

CK_FUNCTION_LIST forwardingList;

void fillList() {
    forwardingList.version.major = 2;
    forwardingList.version.minor = 40;
// Every member first gets its stub, and the assignments after it replace the entries that are
// forwarded.
#define UNSUPPORTED_MEMBER(name, params, args) forwardingList.name = unsupported_##name;
    CK_ALL_FUNCTIONS(UNSUPPORTED_MEMBER)
#undef UNSUPPORTED_MEMBER
    forwardingList.C_Initialize = hostInitialize;
    forwardingList.C_Finalize = hostFinalize;
    forwardingList.C_GetInfo = hostGetInfo;
    forwardingList.C_GetSlotList = hostGetSlotList;
    forwardingList.C_GetSlotInfo = hostGetSlotInfo;
    forwardingList.C_GetTokenInfo = hostGetTokenInfo;
    forwardingList.C_GetMechanismList = hostGetMechanismList;
    forwardingList.C_GetMechanismInfo = hostGetMechanismInfo;
    forwardingList.C_InitToken = hostInitToken;
    forwardingList.C_InitPIN = hostInitPIN;
    forwardingList.C_SetPIN = hostSetPIN;
    forwardingList.C_OpenSession = hostOpenSession;
    forwardingList.C_CloseSession = hostCloseSession;
    forwardingList.C_CloseAllSessions = hostCloseAllSessions;
    forwardingList.C_GetSessionInfo = hostGetSessionInfo;
    forwardingList.C_Login = hostLogin;
    forwardingList.C_Logout = hostLogout;
    forwardingList.C_CreateObject = hostCreateObject;
    forwardingList.C_DestroyObject = hostDestroyObject;
    forwardingList.C_GetAttributeValue = hostGetAttributeValue;
    forwardingList.C_SetAttributeValue = hostSetAttributeValue;
    forwardingList.C_FindObjectsInit = hostFindObjectsInit;
    forwardingList.C_FindObjects = hostFindObjects;
    forwardingList.C_FindObjectsFinal = hostFindObjectsFinal;
    forwardingList.C_GenerateKeyPair = hostGenerateKeyPair;
    forwardingList.C_SignInit = hostSignInit;
    forwardingList.C_Sign = hostSign;
    forwardingList.C_WaitForSlotEvent = hostWaitForSlotEvent;
    // Left null until hostClientHello learns that the host supports PIN policy. Each call to
    // fillList clears them again.
    forwardingList.C_SetPinPolicy = nullptr;
    forwardingList.C_GetPinPolicy = nullptr;
}

// ---- the listing ------------------------------------------------------------------

struct ListingRows {
    // The caller's array, filled in listing order up to capacity.
    CK_OBJECT_HANDLE *handles;
    int capacity;
    int next;
    // Its showRow is called once per row received, until it returns false.
    const ListingSink *sink;
    // Set when showRow returns false. Later rows are still read but are neither stored nor shown.
    bool stopped;
    // Set when a batch cannot be read whole. After that, later batches are ignored.
    bool malformed;
};

bool readRecordEntry(WireReader *r, CK_ATTRIBUTE *a) {
    CK_ULONG length = r->ulong();
    size_t bytes = 0;
    const unsigned char *value = r->buffer(&bytes, HOST_MAX_VALUE);
    // A value larger than the record's buffer, or whose bytes differ from its stated length, fails
    // the reader. `return r->ok = false` marks the reader failed and returns false in one step.
    if (!r->ok || bytes > a->ulValueLen || (bytes > 0 && bytes != length))
        return r->ok = false;
    if (bytes > 0)
        memcpy(a->pValue, value, bytes);
    // The stated length is kept even when no bytes came, so absent or unavailable values keep
    // their length.
    a->ulValueLen = length;
    return true;
}

void listingPart(void *context, uint32_t part, const unsigned char *body, size_t length) {
    ListingRows *rows = (ListingRows *)context;
    if (part != PART_ROWS || rows->malformed)
        return;
    WireReader r(body, length);
    uint32_t n = r.count(HOST_LIST_BATCH_ROWS);
    for (uint32_t i = 0; r.ok && i < n; ++i) {
        CK_OBJECT_HANDLE handle = r.ulong();
        ObjectRecord record;
        resetObjectRecord(&record);
        for (CK_ATTRIBUTE &a : record.common)
            readRecordEntry(&r, &a);
        for (CK_ATTRIBUTE &a : record.keyGroup)
            readRecordEntry(&r, &a);
        readRecordEntry(&r, &record.modulusGroup[0]);
        readRecordEntry(&r, &record.ecGroup[0]);
        for (CK_ATTRIBUTE &a : record.secretGroup)
            readRecordEntry(&r, &a);
        // A bad row, or one past capacity, ends the batch. Whatever is left unread is then judged
        // by the check after the loop.
        if (!r.ok || rows->next >= rows->capacity)
            break;
        if (rows->stopped)
            continue;
        rows->handles[rows->next] = handle;
        if (!rows->sink->showRow(rows->sink->context, rows->next, handle, &record))
            rows->stopped = true;
        ++rows->next;
    }
    // A batch that has not been read to its end marks the whole listing as malformed.
    if (!r.done())
        rows->malformed = true;
}

} // namespace

void setHostChannel(const HostChannel *c) {
    // The channel is copied, so the caller's structure need not outlive the call.
    channel = *c;
    channelSet = true;
    fillList();
    std::lock_guard<std::mutex> lock(tableLock);
    // Handles from an earlier channel mean nothing to the new one, so the table is emptied.
    sessions.clear();
}

CK_FUNCTION_LIST *hostFunctionList() {
    // Built the first time it is asked for, when no channel has set it up yet.
    if (forwardingList.C_Initialize == nullptr)
        fillList();
    return &forwardingList;
}

int hostClientHello() {
    WireWriter w;
    Answer a = {};
    CK_RV rv = exchange(OP_HELLO, w, &a);
    if (rv != CKR_OK)
        return -1;
    WireReader r = answerReader(a);
    // The hello answer holds three numbers. The third is read only to check that the answer has no
    // more.
    uint32_t failure = r.u32();
    uint32_t policy = r.u32();
    r.u32();
    if (!r.done())
        return -1;
    // The PIN policy entries exist only when the host reports support for policy.
    forwardingList.C_SetPinPolicy = policy ? hostSetPinPolicy : nullptr;
    forwardingList.C_GetPinPolicy = policy ? hostGetPinPolicy : nullptr;
    return (int)failure;
}

int hostListTokenObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE *handles, int capacity,
                         const ListingSink *sink) {
    Logged logged;
    beginLog(&logged, "ListObjects");
    logged.in = numberText("session", session) + " " + numberText("capacity", (CK_ULONG)capacity);
    // All of capacity is zeroed first, so entries after the rows received stay 0.
    memset(handles, 0, (size_t)capacity * sizeof handles[0]);
    SessionCall call(session, logged);
    if (call.taken != CKR_OK)
        return LISTING_NOT_STARTED;
    WireWriter w;
    w.ulong(call.host);
    w.u32((uint32_t)capacity);
    ListingRows rows = {handles, capacity, 0, sink, false, false};
    Answer a = {};
    a.rows = listingPart;
    a.rowsContext = &rows;
    CK_RV rv = exchange(OP_LIST_OBJECTS, w, &a);
    int result = LISTING_NOT_STARTED;
    int failure = 0;
    if (rv == CKR_OK) {
        WireReader r = answerReader(a);
        result = (int)r.u32();
        failure = (int)r.u32();
        // A result out of range, an unknown failure, or malformed rows turn the answer into
        // LISTING_NOT_STARTED with FAILURE_FIND.
        if (!r.done() || rows.malformed || result < LISTING_DONE || result > LISTING_STOPPED ||
            (failure != 0 && failure != FAILURE_FIND && failure != FAILURE_READ))
            result = LISTING_NOT_STARTED, failure = FAILURE_FIND;
    } else {
        // The host ended, or the user stopped waiting: the search is gone
        // with it, and the rows read so far stay.
        failure = rows.next > 0 ? FAILURE_READ : FAILURE_FIND;
        // For example, a host that ends after three rows gives FAILURE_READ and
        // LISTING_READ_FAILED. With no row read, the answer is LISTING_NOT_STARTED.
        result = rows.next > 0 ? LISTING_READ_FAILED : LISTING_NOT_STARTED;
    }
    // A sink that stopped the listing gets LISTING_STOPPED only when nothing failed. A failure
    // after a stop is not shown to it.
    if (rows.stopped && failure == 0)
        result = LISTING_STOPPED;
    if (failure != 0 && !rows.stopped)
        sink->showFailure(sink->context, failure);
    endLog(logged, rv, numberText("rows", (CK_ULONG)rows.next));
    return result;
}

bool openCallLog(const char *path) {
    std::lock_guard<std::mutex> lock(logLock);
    if (logFile != nullptr)
        fclose(logFile);
    // The file is opened for appending. A null path only closes the current one.
    logFile = path != nullptr ? fopen(path, "a") : nullptr;
    // False only when a path was given and could not be opened.
    return path == nullptr || logFile != nullptr;
}

void closeCallLog() { openCallLog(nullptr); }

// Waking the waiters makes each of them find its entry gone and return CKR_SESSION_HANDLE_INVALID.
void forgetHostSessions() {
    std::lock_guard<std::mutex> lock(tableLock);
    sessions.clear();
    sessionReleased.notify_all();
}

