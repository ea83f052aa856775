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
#include "objects/st_object_rules.h"
#include "platform/st_crypto.h"
#include "store/st_store.h"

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
    StBytes label;
    CK_KEY_TYPE keyType = 0;
    bool privateKey = false;  // works with a private key or a private object: ends at logout
    StRsaKey rsa;
    StEcKey ec;
    StBytes data;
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
    uint64_t objectChanges;    // and the lock file's count of changes in place
    bool objectsLoaded;
    uint64_t bytesUsed;
    int login;  // ST_NOBODY, CKU_SO or CKU_USER: shared by all sessions of the token
    // The token key, in memory only while a role that unwrapped it is logged
    // in; the SO's wrapping key only while the SO is logged in to a token
    // with no SO copy (to give it one at C_InitPIN), never beside a copy.
    bool haveKey;
    uint8_t tokenKey[ST_KEY_LEN];
    uint64_t keyGen;  // rec.keyGen of the key held
    uint64_t loginPinGen;  // the logged-in role's PIN generation when it logged in
    StWrapKek soKek;
    // Sealed private objects of the loaded epoch as stored, by id; opened
    // into stM.objects while the user is logged in.
    std::map<uint64_t, StObjectRecord> sealed;
    std::map<uint64_t, bool> sealFailed;             // ids whose seal did not open
    std::map<std::string, std::string> pendingNotes;  // damaged.txt entries not yet written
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
    bool forkHandlers;  // stForkHandlersOnce ran
};
extern StModuleState &stM;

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
// Writes the slot's token record, announced before its rename: the record
// says who may log in (PINs, copies, counters) and which objects exist, and a
// writer killed between its rename and a later announcement would leave
// other processes working from, and writing back, the record it replaced.
// Readers take the store lock before they look at the generation, and the
// writer holds it exclusively from the announcement through the rename, so
// nobody sees the new generation with the old record. ST_OK or ST_ERR_IO.
int stWriteTokenRecord(CK_SLOT_ID slot, const StTokenRecord &rec);
// Before a token object of the slot is destroyed or rewritten in place: tell
// other processes to read the slot's objects again (and commit).
void stNoteObjectsChanged(CK_SLOT_ID slot);

// Registers the module's fork handlers once per process (st_fork.cpp): a
// child starts uninitialised, with nothing of its parent's state.
void stForkHandlersOnce();

StSession *stFindSession(CK_SESSION_HANDLE h);
CK_RV stCheckSlot(CK_SLOT_ID slot, bool needToken);
void stCloseSession(CK_SESSION_HANDLE h);
// Object handle of a token object, stable for the process's life.
CK_OBJECT_HANDLE stTokenObjectHandle(const StTokenRecord &rec, uint64_t id);
void stRecountBytes(CK_SLOT_ID slot);
bool stObjectVisible(const StObject &obj, const StSession &s);
// The object behind handle h if the session may see it, else null.
StObject *stVisibleObject(CK_OBJECT_HANDLE h, const StSession &s);
CK_STATE stSessionState(const StSession &s);

// Stores a new object (token objects through the store). Several objects
// made by one call land together or not at all.
CK_RV stAddObjects(StSession *s, CK_SESSION_HANDLE hSession, std::vector<StObject> *objs,
                   std::vector<CK_OBJECT_HANDLE> *handles);

void stPadCopy(CK_UTF8CHAR *dst, size_t len, const char *text);

// Test seam: called once a login attempt has been counted in the store and
// before the PIN is checked (a test ends its process here).
extern void (*stPinCountedHook)();
// Test seam: called when a destruction or an in-place change of a token
// object has been announced and not yet made (a test ends its process here).
extern void (*stObjectNoticeHook)();

// ---- mechanisms and keys (st_crypt_ops.cpp) ----
// Size of the named curve of a CKA_EC_PARAMS value; 0 for one the token lacks.
int stCurveBits(const StBytes &params);
// The public point of an EC private key, from itself or the public key of its CKA_ID.
StBytes stPublicPointFor(const StObject &key, const StSession &s);
// The mechanism is in the list, for the use `flag`.
bool stMechanismOffered(CK_MECHANISM_TYPE type, CK_FLAGS flag);

// (st_module.cpp) Ends every session and operation, logs every slot out (wiping keys and
// opened private objects) and marks the module uninitialised; the caller holds
// stM.mu. C_Finalize, and a forked child that must not go on with its parent's state.
void stClearModuleState();

// ---- the token key (st_keys.cpp) ----
// Ends the login of a slot: wipes the token key and the SO's wrapping key
// and drops the opened private token objects (their sealed form stays).
void stLogoutSlot(CK_SLOT_ID slot);
// Opens the slot's sealed objects that are not open yet (user logged in).
void stOpenSealed(CK_SLOT_ID slot);
// An offered PIN proven against a role's record: its hash matched, and the
// role's copy of the token key, if it has one, opened (a PIN is right only
// when both agree). kek: the wrapping key the proof derived (unset for a hash
// of an earlier version with no copy); key: the token key (set).
struct StOpenedCopy {
    bool set;
    StWrapKek kek;
    uint8_t key[ST_KEY_LEN];
};
// ST_OK with *out filled, ST_ERR_DAMAGED when the PIN is not right, ST_ERR_IO.
int stOpenCopy(const StTokenRecord &rec, CK_USER_TYPE role, const uint8_t *pin, size_t len, StOpenedCopy *out);
// After a correct PIN: takes the token key from the opened copy. A token
// without copies gets its key at the user's login.
CK_RV stUnlockToken(CK_SLOT_ID slot, CK_USER_TYPE role, const uint8_t *pin, size_t len, const StOpenedCopy &opened);
// After a correct PIN: a hash or copy of the role of an earlier kind, or made
// with fewer rounds than the token's PIN cost, is made again with the PIN at
// hand; a copy made before the token's conversion is stamped anew; an SO copy
// under the factory SO PIN is dropped.
void stRaisePinCost(CK_SLOT_ID slot, CK_USER_TYPE role, const uint8_t *pin, size_t len, const StOpenedCopy &opened);
// The SO copy may go only while the key stays reachable: a user copy, or
// nothing sealed yet.
bool stMayDropSoCopy(CK_SLOT_ID slot, const StTokenRecord &rec);
// A first token key may be made with the user's PIN only for a token written
// before keys existed: not converted, never given a key, nothing sealed.
bool stMayMakeFirstKey(CK_SLOT_ID slot, const StTokenRecord &rec);
// The token key for a new PIN of `role` (from the old PIN's opened copy or
// memory), wrapped under the new PIN's kek into *rec. An SO PIN set to the
// factory one drops the SO copy, or is refused (CKR_PIN_INVALID) when the
// copy may not go.
CK_RV stRewrapForNewPin(CK_SLOT_ID slot, CK_USER_TYPE role, const StOpenedCopy &old, const StWrapKek &kek,
                        const uint8_t *newPin, size_t newLen, StTokenRecord *rec);
// C_InitPIN: the user copy under the new PIN's kek (and, for a token without
// copies, the key itself and the SO copy).
CK_RV stRewrapForInitPin(CK_SLOT_ID slot, const StWrapKek &kek, StTokenRecord *rec);
// C_InitToken: a new token key with its SO copy under soKek, no user copy
// (no copy at all without soKek, under the factory SO PIN: the key is made
// again at C_InitPIN).
CK_RV stNewTokenKey(const StWrapKek *soKek, StTokenRecord *rec, uint8_t key[ST_KEY_LEN]);
// Writes the private objects of the slot that are still in the clear sealed.
void stSealPlainObjects(CK_SLOT_ID slot);
// Writes damaged.txt entries found while only a shared lock was held.
void stFlushDamageNotes();
// Writes token objects (sealed where private) and remembers their sealed form.
int stWriteTokenObject(CK_SLOT_ID slot, const StObject &obj);

#endif
