// Platform services of the software token: files, the store lock, PBKDF2 and
// random bytes. st_platform_posix.cpp and st_platform_win.cpp implement them;
// everything above platform/ is portable.
#ifndef QUENVAR_ST_PLATFORM_H
#define QUENVAR_ST_PLATFORM_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Result codes of the store and platform layers.
enum {
    ST_OK = 0,
    ST_ERR_IO = 1,       // the file system refused (read-only store, disk full, ...)
    ST_ERR_MISSING = 2,  // the file does not exist
    ST_ERR_DAMAGED = 3,  // the file exists but its content is not valid
    ST_ERR_EXISTS = 4,   // something that must not exist yet does
};

extern const char stPathSep;

std::string stJoinPath(const std::string &dir, const std::string &name);

// Whole-file read; ST_ERR_MISSING when the file does not exist.
int stFsReadFile(const std::string &path, std::string *data);
// Writes a temporary file beside path, flushes it to disk and renames it over
// path, so a reader sees the old or the new content and never a torn one.
// mode 0600 natively.
int stFsWriteAtomic(const std::string &path, const std::string &data);
// Removes a file; a file that is already gone is fine.
int stFsRemove(const std::string &path);
// Creates a directory (owner-only natively); an existing one is fine.
int stFsMkdir(const std::string &path);
int stFsMkdirs(const std::string &path);
int stFsRemoveDir(const std::string &path);
// Names (not paths) of the entries of a directory, without "." and "..".
int stFsList(const std::string &dir, std::vector<std::string> *names);
bool stFsIsDir(const std::string &path);
// A directory itself, not a link to one (lstat natively).
bool stFsIsRealDir(const std::string &path);
// The store's folders hold its secrets' wrapped forms and decide what the
// token believes: each must be the user's alone. ST_OK, ST_ERR_MISSING, or
// ST_ERR_DAMAGED with *why ("is writable by other users", "is not owned by
// the current user", "is a symbolic link", "is not a folder"). followLink:
// the store root may be reached through a link, a slot folder never.
// Natively only; on Windows the store makes its folders owner-only.
int stFsCheckPrivateDir(const std::string &path, bool followLink, std::string *why);

// The store lock: a byte-range lock on the lock file in the store root
// (fcntl natively, LockFileEx on Windows, which Wine maps to fcntl, so both
// kinds of process exclude each other). The same file carries the store's
// generation counter outside the locked byte, read and written only while the
// lock is held.
struct StFileLock {
    intptr_t handle;  // fd natively, HANDLE on Windows; -1 when closed
};
int stFsLockOpen(const std::string &path, StFileLock *lock);
void stFsLockClose(StFileLock *lock);
int stFsLock(StFileLock *lock, bool exclusive);
void stFsUnlock(StFileLock *lock);
// A counter is 20 decimal digits and a newline at `offset` (the generation
// at 8); one never written reads as 0.
int stFsLockReadCounter(StFileLock *lock, uint64_t *value, uint64_t offset = 8);
int stFsLockWriteCounter(StFileLock *lock, uint64_t value, uint64_t offset = 8);

// Handlers run around fork() in the forking thread (pthread_atfork natively;
// nothing on Windows, which has no fork).
void stAtFork(void (*prepare)(), void (*parent)(), void (*child)());

std::string stGetEnv(const char *name);
std::string stDefaultStoreRoot();
unsigned long stProcessId();
void stSleepMs(unsigned ms);

// Crypto: random bytes and PBKDF2-HMAC-SHA256 (OpenSSL natively, CNG on Windows).
// Random bytes come in chunks of ST_RANDOM_CHUNK, so any length is filled whole.
enum { ST_RANDOM_CHUNK = 1 << 20 };
int stRandomBytes(uint8_t *out, size_t len);
int stPbkdf2Sha256(const uint8_t *pin, size_t pinLen, const uint8_t *salt, size_t saltLen,
                   uint32_t iterations, uint8_t *out, size_t outLen);
// Wipes a buffer in a way the compiler cannot drop.
void stWipe(void *data, size_t len);

// An allocator that wipes what it gives back: every byte string of the
// software token (attribute values, key parts, their text forms) lives in
// memory that holds nothing once freed, whichever copy or temporary it was.
template <class T> struct StWipeAlloc {
    typedef T value_type;
    StWipeAlloc() noexcept {}
    template <class U> StWipeAlloc(const StWipeAlloc<U> &) noexcept {}
    T *allocate(size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T *p, size_t n) noexcept {
        stWipe(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
};
template <class T, class U> bool operator==(const StWipeAlloc<T> &, const StWipeAlloc<U> &) { return true; }
template <class T, class U> bool operator!=(const StWipeAlloc<T> &, const StWipeAlloc<U> &) { return false; }
typedef std::vector<uint8_t, StWipeAlloc<uint8_t>> StBytes;
// Text that may hold a secret (the hex form of a key value).
typedef std::basic_string<char, std::char_traits<char>, StWipeAlloc<char>> StText;

// Test seam: when set, every write, rename and removal in the store fails as
// on a read-only medium.
extern std::atomic<bool> stFsFailWrites;
// Test seam: called once a write (data set) or a removal (data null) of a
// store file has reached the disk, before its writer goes on; a test records
// the store's writes with it, or ends its process there.
extern void (*stFsWrittenHook)(const std::string &path, const std::string *data);
// Test seam: PBKDF2 runs of more than one round so far (the derivations of
// PINs, whose count a PIN call's cost is).
extern std::atomic<unsigned long> stPinDerivations;

#endif
