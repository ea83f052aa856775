// The software token's store: the files that hold slots, tokens, token objects
// and injected faults, shared by the module and softtoken-ctl in any number of
// processes, native or under Wine.
//
// Layout under the root:
//   store.lock            lock file; bytes 8..28 hold the store generation
//   store.txt             format version and slot count
//   faults.txt            injected faults
//   slotN/token.txt       the token last inserted in slot N (identity, PIN
//                         hashes, the token key's wrapped copies, retry
//                         counters, policy, presence, the ids of a group
//                         of objects still being written)
//   slotN/obj-E-I.txt     token object I of the token's epoch E; a private
//                         object's values are sealed under the token key
//   slotN/damaged.txt     private object files whose values failed their
//                         integrity check when a module opened them
// Every file is "key=value" lines ending with a check line (FNV-1a 64 of the
// lines before it), numbers in decimal and binary data in hex, so one store
// serves 32- and 64-bit, native and Windows builds alike.
#ifndef QUENVAR_ST_STORE_H
#define QUENVAR_ST_STORE_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pkcs11.h"
#include "platform/st_platform.h"
#include "seal/st_seal.h"

enum { ST_MAX_SLOTS = 64, ST_SALT_LEN = 16, ST_HASH_LEN = 32, ST_SO_MAX_FAILED = 10 };

// PBKDF2-HMAC-SHA256 rounds for a PIN's hash and for the key that wraps the
// token key under it: each guess at a stolen token.txt costs an attacker
// this much. A token records its own count (tests make cheap tokens with
// softtoken-ctl --pin-cost); counts outside the range in a store file are
// damage (a huge one would hold the store lock for minutes).
enum : uint32_t { ST_PIN_COST_DEFAULT = 600000, ST_PIN_COST_MIN = 1000, ST_PIN_COST_MAX = 5000000 };
bool stPinCostValid(uint64_t cost);

struct StPinHash {
    bool set;
    // The hash is the check value of the PIN's wrapping key (stPinDerive), not
    // PBKDF2 over the PIN alone as in tokens of earlier versions.
    bool fromKek;
    uint32_t iterations;
    uint8_t salt[ST_SALT_LEN];
    uint8_t hash[ST_HASH_LEN];
};

struct StPolicy {
    uint32_t complexity;
    uint32_t maxFailed;
    uint32_t minLen;
    uint32_t maxLen;
};

struct StTokenRecord {
    bool hasToken;  // a token was ever inserted in this slot
    bool present;
    uint64_t presenceCounter;  // bumped by every insert and remove
    uint64_t changedAt;        // store generation of the last insert or remove: orders slot events
    uint64_t revision;         // bumped by every change of the token or its objects
    std::string uid;           // identifies one physical token across re-insertions
    uint8_t label[32];
    uint8_t manufacturer[32];
    uint8_t model[16];
    uint8_t serial[16];
    uint8_t hwVersion[2];
    uint8_t fwVersion[2];
    bool initialized;
    StPinHash soPin;
    StPinHash userPin;
    // The token key wrapped under the user PIN and under the SO PIN. A token
    // written before the key existed has neither: its private objects are in
    // the clear until the key is made (see stFn_C_Login).
    StWrappedKey userKey;
    StWrappedKey soKey;
    uint32_t soFailed;
    uint32_t userFailed;
    // Bumped whenever the role's PIN is set anew (not when the same PIN is
    // hashed again with more rounds): a login made with an earlier PIN ends
    // in every process, as a login under an earlier token key does.
    uint64_t soPinGen;
    uint64_t userPinGen;
    StPolicy policy;
    uint64_t capacity;
    uint64_t epoch;       // objects of other epochs are left-overs of an earlier initialisation
    uint64_t nextObject;  // id of the next token object
    // Bumped whenever the token gets a new key, and bound into the key's
    // copies and every seal made under it: a process still holding an older
    // key notices and logs out instead of sealing under a key no PIN opens.
    // 0 on tokens written before it existed (nothing bound then).
    uint64_t keyGen;
    // Every private object of the token is sealed (a new token, or an old
    // one after its conversion): from then on a private object file in the
    // clear did not come from the token and is damage.
    bool converted;
    // Rounds for new PIN hashes and copies; older ones move up to it at the
    // next use of their PIN. Never below the rounds of the PIN records the
    // token holds (stPinCostFloor): a lower count in token.txt is damage,
    // for no PIN record of the token is ever made cheaper than it was.
    uint32_t pinCost;
    // Ids of token objects written together (a key pair) whose writing has
    // not ended: until the record drops them they are not on the token, and
    // the next writer or start removes their files. "pending" in token.txt,
    // only while there are any.
    std::vector<uint64_t> pending;
};
// The most rounds any PIN hash or copy of the token was made with (0 when it
// has none): what the token's PINs cost to guess, which no new record undercuts.
uint32_t stPinCostFloor(const StTokenRecord &rec);

// Attribute values are kept in the platform's own layout (CK_ULONG, CK_BBOOL)
// in memory and converted to neutral text in the files.
typedef std::map<CK_ATTRIBUTE_TYPE, StBytes> StAttrMap;

struct StObjectRecord {
    uint64_t id;
    StAttrMap attrs;  // empty while sealed
    // A private object's values as stored: sealed under the token key, with
    // the byte count the token charges for them (also bound into the seal).
    bool sealed = false;
    uint64_t sealedBytes = 0;
    StBytes nonce;
    StBytes sealedData;
    std::string fingerprint;  // of the whole file, to recognise it in damaged.txt
};

// What a sealed object is bound to: the token (uid) and the object's place
// (epoch and id), so a file copied to another object or token fails to open.
struct StSealKey {
    const uint8_t *key;  // ST_KEY_LEN bytes
    std::string uid;
    uint64_t keyGen;
};

struct StFault {
    std::string function;
    CK_RV rv;
    long count;  // calls left; -1 until cleared
};

enum StAttrKind { ST_ATTR_BYTES, ST_ATTR_BOOL, ST_ATTR_ULONG };
// Largest number the files hold: one store serves 32- and 64-bit builds.
const uint64_t ST_ULONG_STORE_MAX = 0xFFFFFFFFULL;
StAttrKind stAttrKind(CK_ATTRIBUTE_TYPE type);
// Bytes an attribute takes on the token: CK_ULONG values count 4 bytes on
// every platform, so used and free memory agree between builds.
uint64_t stAttrBytes(CK_ATTRIBUTE_TYPE type, size_t len);
uint64_t stObjectBytes(const StAttrMap &attrs);

std::string stHex(const uint8_t *data, size_t len);
// A copy of the token key in token.txt: "ITER:SALT:NONCE:DATA" in hex, or "-" when not set.
std::string stWrappedKeyText(const StWrappedKey &w);
bool stWrappedKeyParse(const std::string &text, StWrappedKey *w);
bool stUnhex(const std::string &text, StBytes *out);

// key=value text with the check line; parse fails on any malformed line.
std::string stKvFormat(const std::vector<std::pair<std::string, std::string>> &lines);
bool stKvParse(const std::string &text, std::map<std::string, std::string> *kv, std::string *why);

void stTokenFactoryDefaults(StTokenRecord *rec);

std::string stSlotDir(const std::string &root, int slot);
std::string stObjectFileName(uint64_t epoch, uint64_t id);

// The store root must be the user's alone (stFsCheckPrivateDir): ST_OK,
// ST_ERR_MISSING, or ST_ERR_DAMAGED with *why naming the folder and the fault.
// stLoadRoot checks it, and stLoadToken a slot's folder likewise.
int stCheckRootFolder(const std::string &root, std::string *why);
// Each load reports why a file is damaged in *why ("slot1/token.txt: ...").
// *newTokenCost: the PIN cost that new tokens of the store get.
int stLoadRoot(const std::string &root, int *slotCount, std::string *why, uint32_t *newTokenCost = nullptr);
int stSaveRoot(const std::string &root, int slotCount, uint32_t newTokenCost = ST_PIN_COST_DEFAULT);
int stLoadToken(const std::string &root, int slot, StTokenRecord *rec, std::string *why);
int stSaveToken(const std::string &root, int slot, const StTokenRecord &rec);
// A damaged object file hides only that object: it is left out of *objects
// and named in *damaged ("slot1/obj-1-4.txt: <reason>"). Only a folder that
// cannot be listed fails the whole load.
int stLoadObjects(const std::string &root, int slot, uint64_t epoch, std::vector<StObjectRecord> *objects,
                  std::vector<std::string> *damaged, std::string *why);
// With sealKey, the object is written sealed under it with a fresh nonce;
// without, in the clear (which objects need a seal is the caller's rule).
// *written (if given) gets the record as stored: its sealed form when sealed.
int stSaveObject(const std::string &root, int slot, uint64_t epoch, const StObjectRecord &obj,
                 const StSealKey *sealKey = nullptr, StObjectRecord *written = nullptr);
// Opens a sealed record in place; ST_ERR_DAMAGED (with *reason) when its
// values fail the integrity check or do not parse.
int stUnsealObject(const StSealKey &sealKey, uint64_t epoch, StObjectRecord *obj, std::string *reason);
// Associated data of a wrapped token key: the token and the role.
std::string stTokenKeyAad(const StTokenRecord &rec, bool so);
// What a copy of the token key authenticates: stTokenKeyAad, and for copies
// made by this version also the conversion state the copy was made in
// (st_seal.h), so that a token.txt whose "converted" was turned back reads
// as damage.
std::string stCopyAad(const StTokenRecord &rec, bool so, const StWrappedKey &copy);
// Wraps the token key under kek as the role's copy, stamped with the token's
// conversion state.
int stWrapCopy(const StWrapKek &kek, const uint8_t key[ST_KEY_LEN], const StTokenRecord &rec, bool so,
               StWrappedKey *out);
// Unwraps the role's copy in rec with kek.
int stUnwrapCopy(const StWrapKek &kek, const StTokenRecord &rec, bool so, uint8_t key[ST_KEY_LEN]);
// damaged.txt: object file name -> fingerprint of the content that failed.
int stLoadDamageNotes(const std::string &root, int slot, std::map<std::string, std::string> *notes);
int stSaveDamageNotes(const std::string &root, int slot, const std::map<std::string, std::string> &notes);
extern const char stSealFailedReason[];
extern const char stPlainPrivateReason[];
int stDeleteObject(const std::string &root, int slot, uint64_t epoch, uint64_t id);
int stLoadFaults(const std::string &root, std::vector<StFault> *faults, std::string *why);
int stSaveFaults(const std::string &root, const std::vector<StFault> &faults);
// Removes temporary files left by killed writers, objects of old epochs and
// the objects of an unfinished group write (StTokenRecord::pending). Call
// with the exclusive lock held; true when a token.txt was rewritten (the
// caller announces it).
bool stCleanupStore(const std::string &root, int slotCount);
// Removes the files of the record's pending objects and drops them from
// *rec (not saved here). Exclusive lock only.
int stRollBackPending(const std::string &root, int slot, StTokenRecord *rec);

// The store lock: the in-process mutex plus the lock file, so threads of one
// process (the module and an in-process tool in tests) exclude each other as
// well as other processes do.
struct StStoreLock {
    StFileLock file;
    bool held;
    bool exclusive;
};
// Around fork(): the forking thread holds the process's store mutex, so no
// other thread is inside the store while the child is made; both processes
// let it go again.
void stStoreForkPrepare();
void stStoreForkDone();
int stStoreLockOpen(const std::string &root, StStoreLock *lock);
void stStoreLockClose(StStoreLock *lock);
int stStoreLock(StStoreLock *lock, bool exclusive);
void stStoreUnlock(StStoreLock *lock);
int stStoreGeneration(StStoreLock *lock, uint64_t *gen);
// Tells every process that the store changed; exclusive lock only.
int stStoreBumpGeneration(StStoreLock *lock, uint64_t *newGen);
// Per slot, a count of changes to its token objects that token.txt does not
// record (an object destroyed or rewritten in place), kept beside the
// generation in the lock file: a process that sees it move reads the slot's
// objects again. A notice only, never synced: after a crash every process
// starts by reading everything. Exclusive lock only for the bump.
int stStoreObjectChanges(StStoreLock *lock, int slot, uint64_t *value);
int stStoreBumpObjectChanges(StStoreLock *lock, int slot, uint64_t *newValue);

#endif
