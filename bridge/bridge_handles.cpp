#include "bridge_handles.h"

#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

struct SessionRecord {
    CK_SESSION_HANDLE native;
    CK_SLOT_ID slot;
    NotifyTarget *notify;
    std::unordered_set<W_ULONG> objects;  // the numbers this session learned
};

struct ObjectRecord {
    CK_OBJECT_HANDLE native;
    std::vector<W_ULONG> sessions;  // the open sessions that learned it (usually one)
};

std::mutex lock;
std::unordered_map<W_ULONG, SessionRecord> sessions;
std::unordered_map<CK_SESSION_HANDLE, W_ULONG> sessionNumbers;
std::unordered_map<W_ULONG, ObjectRecord> objects;
std::unordered_map<CK_OBJECT_HANDLE, W_ULONG> objectNumbers;
W_ULONG lastSession = 0, lastObject = 0;

// A number no live mapping has: never 0 (CK_INVALID_HANDLE) nor all ones
// (what a caller may take for "no information"). A native handle that fits
// is its own number when that is free, so that a module whose handles are
// small (and stay the same across C_Finalize, as ours do) shows the caller
// the same handles as before; any other gets the next free number.
template <typename Map>
W_ULONG nextNumber(W_ULONG *last, const Map &live, CK_ULONG native) {
    if (native != 0 && native < W_UNAVAILABLE_INFORMATION && live.find((W_ULONG)native) == live.end())
        return (W_ULONG)native;
    for (;;) {
        ++*last;
        if (*last == 0 || *last == W_UNAVAILABLE_INFORMATION)
            continue;
        if (live.find(*last) == live.end())
            return *last;
    }
}

void forgetObjectLocked(W_ULONG object) {
    auto found = objects.find(object);
    if (found == objects.end())
        return;
    for (W_ULONG session : found->second.sessions) {
        auto s = sessions.find(session);
        if (s != sessions.end())
            s->second.objects.erase(object);
    }
    objectNumbers.erase(found->second.native);
    objects.erase(found);
}

void closeLocked(W_ULONG session) {
    auto found = sessions.find(session);
    if (found == sessions.end())
        return;
    for (W_ULONG object : found->second.objects) {
        auto o = objects.find(object);
        if (o == objects.end())
            continue;
        std::vector<W_ULONG> &owners = o->second.sessions;
        for (size_t i = 0; i < owners.size(); ++i)
            if (owners[i] == session) {
                owners[i] = owners.back();
                owners.pop_back();
                break;
            }
        if (owners.empty()) {
            objectNumbers.erase(o->second.native);
            objects.erase(o);
        }
    }
    delete found->second.notify;
    sessionNumbers.erase(found->second.native);
    sessions.erase(found);
}

}  // namespace

CK_SESSION_HANDLE nativeSession(W_ULONG session) {
    std::lock_guard<std::mutex> hold(lock);
    auto found = sessions.find(session);
    return found != sessions.end() ? found->second.native : CK_INVALID_HANDLE;
}

W_ULONG sessionOpened(CK_SESSION_HANDLE native, CK_SLOT_ID slot, NotifyTarget *target) {
    std::lock_guard<std::mutex> hold(lock);
    // A native handle still mapped belongs to a session that ended without the
    // bridge seeing it (token removal): the module has reused it.
    auto stale = sessionNumbers.find(native);
    if (stale != sessionNumbers.end())
        closeLocked(stale->second);
    W_ULONG number = nextNumber(&lastSession, sessions, native);
    SessionRecord &record = sessions[number];
    record.native = native;
    record.slot = slot;
    record.notify = target;
    sessionNumbers[native] = number;
    return number;
}

void sessionClosed(W_ULONG session) {
    std::lock_guard<std::mutex> hold(lock);
    closeLocked(session);
}

void slotSessionsClosed(CK_SLOT_ID slot) {
    std::lock_guard<std::mutex> hold(lock);
    std::vector<W_ULONG> closing;
    for (const auto &entry : sessions)
        if (entry.second.slot == slot)
            closing.push_back(entry.first);
    for (W_ULONG session : closing)
        closeLocked(session);
}

void allHandlesReleased() {
    std::lock_guard<std::mutex> hold(lock);
    for (auto &entry : sessions)
        delete entry.second.notify;
    sessions.clear();
    sessionNumbers.clear();
    objects.clear();
    objectNumbers.clear();
}

CK_OBJECT_HANDLE nativeObject(W_ULONG object) {
    std::lock_guard<std::mutex> hold(lock);
    auto found = objects.find(object);
    return found != objects.end() ? found->second.native : CK_INVALID_HANDLE;
}

CK_OBJECT_HANDLE nativeObjectIn(W_ULONG session, W_ULONG object) {
    std::lock_guard<std::mutex> hold(lock);
    auto found = objects.find(object);
    if (found == objects.end())
        return CK_INVALID_HANDLE;
    auto s = sessions.find(session);
    if (s != sessions.end() && s->second.objects.insert(object).second)
        found->second.sessions.push_back(session);
    return found->second.native;
}

W_ULONG objectLearned(W_ULONG session, CK_OBJECT_HANDLE native) {
    if (native == CK_INVALID_HANDLE)
        return 0;
    std::lock_guard<std::mutex> hold(lock);
    W_ULONG number;
    auto known = objectNumbers.find(native);
    if (known != objectNumbers.end()) {
        number = known->second;
    } else {
        number = nextNumber(&lastObject, objects, native);
        objects[number].native = native;
        objectNumbers[native] = number;
    }
    auto s = sessions.find(session);
    if (s != sessions.end() && s->second.objects.insert(number).second)
        objects[number].sessions.push_back(session);
    // An object learned outside any known session (the caller's session ended
    // meanwhile) keeps its mapping until C_DestroyObject or C_Finalize.
    return number;
}

void objectDestroyed(W_ULONG object) {
    std::lock_guard<std::mutex> hold(lock);
    forgetObjectLocked(object);
}

size_t liveSessionMappings() {
    std::lock_guard<std::mutex> hold(lock);
    return sessions.size();
}

size_t liveObjectMappings() {
    std::lock_guard<std::mutex> hold(lock);
    return objects.size();
}
