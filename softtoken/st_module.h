// The software token module: state shared by its entry points.
//
// One mutex (stM.mu) guards everything here. Each entry point starts with
// stEnter, which takes the mutex, takes the store lock (exclusive for calls
// that write the store), re-reads whatever changed in the store since the
// last call (the store generation tells), and applies an injected fault. The
// store lock is held until the call returns, so a call sees one consistent
// store and its writes are based on what it read.
#ifndef QUENVAR_ST_MODULE_H
#define QUENVAR_ST_MODULE_H

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pkcs11.h"
#include "st_crypto.h"
#include "st_store.h"

// Index of every entry point in the function list, in list order.
enum StFunctionIndex {
#define ST_ENUM_ENTRY(name, params, args) STF_##name,
    CK_ALL_FUNCTIONS(ST_ENUM_ENTRY)
#undef ST_ENUM_ENTRY
        STF_COUNT
};
extern const char *const stFunctionNames[STF_COUNT];
// -1 when the name is not an entry point of the list.
int stFunctionIndex(const std::string &name);

#define ST_DECLARE_ENTRY(name, params, args) CK_RV CK_CALL_SPEC stFn_##name params;
CK_ALL_FUNCTIONS(ST_DECLARE_ENTRY)
#undef ST_DECLARE_ENTRY

CK_FUNCTION_LIST *stFunctionList();

enum { ST_NOBODY = -1 };

// One cryptographic operation of a session. Data given in parts is gathered
// and worked on at the end; the key's values are copied at the start and
// wiped when the operation ends.
enum StOpKind { ST_OP_SIGN, ST_OP_VERIFY, ST_OP_ENCRYPT, ST_OP_DECRYPT, ST_OP_DIGEST, ST_OP_COUNT };
struct StOperation {
    bool active = false;
    bool parts = false;  // an Update came: only Final may end it
    CK_MECHANISM_TYPE mech = 0;
    StHash hash = ST_SHA256;
    size_t saltLen = 0;
    std::vector<uint8_t> label;
    CK_KEY_TYPE keyType = 0;
    StRsaKey rsa;
    StEcKey ec;
    std::vector<uint8_t> data;
};

struct StSession {
    CK_SLOT_ID slot;
    bool rw;
    bool findActive;
    std::vector<CK_OBJECT_HANDLE> found;
    size_t findPos;
    StOperation ops[ST_OP_COUNT];
};
void stEndOperation(StOperation *op);

struct StObject {
    CK_SLOT_ID slot = 0;
    bool token = false;
    uint64_t id = 0;              // token objects: id in the store
    CK_SESSION_HANDLE owner = 0;  // session objects: the session that created it
    StAttrMap attrs;
};

struct StSlotState {
    bool present;      // a readable token is in the slot
    bool damaged;      // token or object file unreadable; the slot shows no token
    std::string why;   // which file and why
    std::vector<std::string> damagedObjects;  // object files skipped, and why
    StTokenRecord rec;
    uint64_t presenceCounter;
    uint64_t objectsRevision;  // rec.revision the cached token objects belong to
    bool objectsLoaded;
    uint64_t bytesUsed;
    int login;  // ST_NOBODY, CKU_SO or CKU_USER: shared by all sessions of the token
};

struct StModuleState {
    std::mutex mu;
    std::condition_variable cv;
    bool initialized;
    uint64_t lifetime;  // bumped by C_Finalize, so a waiter of an earlier life gives up
    int waiters;
    std::string root;
    int slotCount;
    StStoreLock lock;
    uint64_t gen;  // store generation last seen
    StSlotState slots[ST_MAX_SLOTS];
    std::map<CK_SESSION_HANDLE, StSession> sessions;
    CK_SESSION_HANDLE nextSession;  // handles are never reused within a process
    std::map<CK_OBJECT_HANDLE, StObject> objects;
    CK_OBJECT_HANDLE nextObject;
    std::map<std::string, CK_OBJECT_HANDLE> tokenHandles;  // "uid/epoch/id" -> handle for the process's life
    std::deque<CK_SLOT_ID> events;
    std::vector<StFault> faults;
};
extern StModuleState stM;

// Holds the module mutex and the store lock for one entry point.
struct StCall {
    std::unique_lock<std::mutex> guard;
    StCall() : guard(stM.mu, std::defer_lock) {}
    ~StCall() {
        if (stM.lock.held) stStoreUnlock(&stM.lock);
    }
};

CK_RV stEnter(StCall *call, int fn, bool writes);
// stEnter for an entry point that works on a session: also finds it
// (CKR_SESSION_HANDLE_INVALID when there is none).
CK_RV stEnterSession(StCall *call, int fn, bool writes, CK_SESSION_HANDLE hSession, StSession **session);
// Re-reads the store if its generation moved (or always, when forced); the
// store lock must be held. initial: do not report slot events.
void stRefresh(bool force, bool initial);
// After a successful write: tell other processes.
void stCommit();

StSession *stFindSession(CK_SESSION_HANDLE h);
CK_RV stCheckSlot(CK_SLOT_ID slot, bool needToken);
void stCloseSession(CK_SESSION_HANDLE h);
// Object handle of a token object, stable for the process's life.
CK_OBJECT_HANDLE stTokenObjectHandle(const StTokenRecord &rec, uint64_t id);
void stRecountBytes(CK_SLOT_ID slot);
bool stObjectVisible(const StObject &obj, const StSession &s);
bool stAttrTrue(const StAttrMap &attrs, CK_ATTRIBUTE_TYPE type);
CK_STATE stSessionState(const StSession &s);

// Stores a new object (token objects through the store). Several objects
// made by one call land together or not at all.
CK_RV stAddObjects(StSession *s, CK_SESSION_HANDLE hSession, std::vector<StObject> *objs,
                   std::vector<CK_OBJECT_HANDLE> *handles);
// Checks one template entry as C_CreateObject does (sizes, numbers the store can hold).
CK_RV stCheckTemplateEntry(const CK_ATTRIBUTE &a);

void stPadCopy(CK_UTF8CHAR *dst, size_t len, const char *text);

#endif
