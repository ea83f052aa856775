// Windows half of the platform layer (Quenvar11.dll and softtoken-ctl.exe).
#include "platform/st_platform.h"

#include <windows.h>
#include <bcrypt.h>
#include <sddl.h>

#include <stdio.h>

// Separator that stJoinPath inserts between parts. It also replaces any forward slashes in the
// name with this character.
const char stPathSep = '\\';
// stFsWriteAtomic, stFsRemove, stFsMkdir (and through it stFsMkdirs), stFsRemoveDir and
// stFsLockWriteCounter check this first. When it is set they return ST_ERR_IO before touching the
// disk. Reads, listing and the lock calls ignore it.
std::atomic<bool> stFsFailWrites{false};
// Called only after a change succeeds: with the new contents after an atomic write, and with data
// null after a delete. A delete that found nothing to remove does not call it.
void (*stFsWrittenHook)(const std::string &path, const std::string *data) = nullptr;
// Counts stPbkdf2Sha256 calls that use more than one iteration.
std::atomic<unsigned long> stPinDerivations{0};

// Example: dir "C:\\a" and name "b/c" give "C:\\a\\b\\c". When dir is empty or already ends in a
// separator, the name is appended as given and its slashes are left alone.
std::string stJoinPath(const std::string &dir, const std::string &name) {
    if (dir.empty() || dir.back() == '\\' || dir.back() == '/') return dir + name;
    std::string n = name;
    for (char &c : n)
        if (c == '/') c = '\\';
    return dir + "\\" + n;
}

// Works in two passes: the first call returns the size in wide characters, the second fills the
// buffer. Passing an explicit byte length means no terminator is counted. Empty input returns
// before either call.
static std::wstring widen(const std::string &s) {
    if (s.empty()) return std::wstring();
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), (int)s.size(), nullptr, 0);
    std::wstring w((size_t)n, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), (int)s.size(), &w[0], n);
    return w;
}

// A length of -1 makes the count include the terminating NUL. That is why n <= 1 means empty or
// failed, and why the final resize drops the NUL.
static std::string narrow(const wchar_t *w) {
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return std::string();
    std::string s((size_t)n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, -1, &s[0], n, nullptr, nullptr);
    s.resize((size_t)n - 1);
    return s;
}

// Files and folders of the store are the user's alone: a protected DACL that
// grants the current user full access and nobody else anything, inherited by
// what a folder holds. Made once; null (the default security) only when the
// process token cannot be read.
static SECURITY_ATTRIBUTES *ownerOnly() {
    // A function-local static, so the lambda runs once, on the first call. Every later call
    // returns the same pointer, even when that pointer is null.
    static SECURITY_ATTRIBUTES *made = [] () -> SECURITY_ATTRIBUTES * {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
        DWORD size = 0;
        // Sizing call: with no buffer it fails, but it stores the needed byte count in size.
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        // The buffer is at least one byte so that &buf[0] is valid. A size of zero then makes ok
        // false without a second call.
        std::string buf(size ? size : 1, '\0');
        wchar_t *sid = nullptr;
        bool ok = size && GetTokenInformation(token, TokenUser, &buf[0], size, &size) &&
                  ConvertSidToStringSidW(((TOKEN_USER *)&buf[0])->User.Sid, &sid);
        CloseHandle(token);
        if (!ok) return nullptr;
        std::wstring sddl = std::wstring(L"D:P(A;OICI;FA;;;") + sid + L")";
        LocalFree(sid);
        PSECURITY_DESCRIPTOR sd = nullptr;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
            return nullptr;
        SECURITY_ATTRIBUTES *sa = new SECURITY_ATTRIBUTES();
        sa->nLength = sizeof *sa;
        sa->lpSecurityDescriptor = sd;  // kept for the process's life
        sa->bInheritHandle = FALSE;
        return sa;
    }();
    return made;
}

// Another process may hold a file for a moment (a reader that is not ours,
// an indexer); sharing violations are retried for about a second.
static bool transient(DWORD err) {
    // Access denied counts as transient too, so a lasting permission error is reported only after
    // the retries run out.
    return err == ERROR_SHARING_VIOLATION || err == ERROR_ACCESS_DENIED || err == ERROR_LOCK_VIOLATION;
}

int stFsReadFile(const std::string &path, std::string *data) {
    data->clear();
    std::wstring wp = widen(path);
    HANDLE h = INVALID_HANDLE_VALUE;
    // Makes at most 200 attempts, 5 ms apart. A missing file or folder returns ST_ERR_MISSING at
    // once, and any other non-transient error returns ST_ERR_IO.
    for (int attempt = 0; attempt < 200; ++attempt) {
        // Sharing read, write and delete means this handle does not itself block other openers of
        // the file.
        h = CreateFileW(wp.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) break;
        DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return ST_ERR_MISSING;
        if (!transient(err)) return ST_ERR_IO;
        Sleep(5);
    }
    // Reached only when all 200 attempts met transient errors.
    if (h == INVALID_HANDLE_VALUE) return ST_ERR_IO;
    char buf[8192];
    // Reads to the end in 8 KiB chunks, and a zero-byte read marks the end. On a read error, data
    // keeps whatever was already appended.
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
            CloseHandle(h);
            return ST_ERR_IO;
        }
        if (n == 0) break;
        data->append(buf, n);
    }
    CloseHandle(h);
    return ST_OK;
}

int stFsWriteAtomic(const std::string &path, const std::string &data) {
    // Checked before anything is created, so no temporary file is left behind.
    if (stFsFailWrites.load()) return ST_ERR_IO;
    // A name nobody can guess or plant, created afresh (never an existing
    // file or link), owner-only.
    uint8_t rnd[8];
    if (stRandomBytes(rnd, sizeof rnd) != ST_OK) return ST_ERR_IO;
    char suffix[64];
    // Example: process 1234 gets ".tmp1234-" followed by 16 hex digits from the random bytes. The
    // temporary file sits beside the target, so the rename stays within one folder.
    snprintf(suffix, sizeof suffix, ".tmp%lu-%02x%02x%02x%02x%02x%02x%02x%02x", (unsigned long)GetCurrentProcessId(),
             rnd[0], rnd[1], rnd[2], rnd[3], rnd[4], rnd[5], rnd[6], rnd[7]);
    std::wstring wtmp = widen(path + suffix);
    std::wstring wpath = widen(path);
    // CREATE_NEW fails if the name already exists. Share mode 0 keeps every other opener out while
    // the data is written.
    HANDLE h = CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, ownerOnly(), CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return ST_ERR_IO;
    const char *p = data.data();
    size_t left = data.size();
    bool ok = true;
    // WriteFile may write less than asked, so the loop advances by n until nothing is left or a
    // call fails.
    while (left > 0 && ok) {
        DWORD n = 0;
        ok = WriteFile(h, p, (DWORD)left, &n, nullptr) != 0;
        p += n;
        left -= n;
    }
    // Flushed before the rename, so the target name only moves to a file whose bytes have already
    // been handed to the disk.
    if (ok) ok = FlushFileBuffers(h) != 0;
    CloseHandle(h);
    if (ok) {
        ok = false;
        for (int attempt = 0; attempt < 200 && !ok; ++attempt) {
            // Replaces the target in one step, and write-through makes the move reach the disk
            // before the call returns. Transient errors, such as another process holding the
            // target, are retried up to 200 times, 5 ms apart.
            ok = MoveFileExW(wtmp.c_str(), wpath.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
            if (!ok && !transient(GetLastError())) break;
            if (!ok) Sleep(5);
        }
    }
    // On any failure the temporary file is deleted and the target keeps its old contents.
    if (!ok) {
        DeleteFileW(wtmp.c_str());
        return ST_ERR_IO;
    }
    if (stFsWrittenHook) stFsWrittenHook(path, &data);
    return ST_OK;
}

int stFsRemove(const std::string &path) {
    if (stFsFailWrites.load()) return ST_ERR_IO;
    std::wstring wp = widen(path);
    // Retries the same way as the reader. A file or folder that is already missing counts as
    // removed, and the hook is not called in that case.
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (DeleteFileW(wp.c_str())) {
            if (stFsWrittenHook) stFsWrittenHook(path, nullptr);
            return ST_OK;
        }
        DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return ST_OK;
        if (!transient(err)) return ST_ERR_IO;
        Sleep(5);
    }
    return ST_ERR_IO;
}

int stFsMkdir(const std::string &path) {
    if (stFsFailWrites.load()) return ST_ERR_IO;
    // A new folder gets the owner-only access list. An existing name is accepted only if it is a
    // directory, so a file of that name gives ST_ERR_IO.
    if (CreateDirectoryW(widen(path).c_str(), ownerOnly())) return ST_OK;
    if (GetLastError() == ERROR_ALREADY_EXISTS && stFsIsDir(path)) return ST_OK;
    return ST_ERR_IO;
}

int stFsMkdirs(const std::string &path) {
    if (stFsIsDir(path)) return ST_OK;
    // Creates each missing ancestor from left to right at every separator; starting at 1 skips a
    // leading separator. Example: "C:\\a\\b" skips "C:", makes "C:\\a" if absent, and then
    // stFsMkdir makes the full path.
    for (size_t pos = 1; pos < path.size(); ++pos) {
        if (path[pos] != '\\' && path[pos] != '/') continue;
        std::string part = path.substr(0, pos);
        if (part.size() == 2 && part[1] == ':') continue;  // drive letter
        if (!stFsIsDir(part) && stFsMkdir(part) != ST_OK) return ST_ERR_IO;
    }
    return stFsMkdir(path);
}

int stFsRemoveDir(const std::string &path) {
    if (stFsFailWrites.load()) return ST_ERR_IO;
    // Removes only an empty folder. A missing folder counts as removed.
    if (RemoveDirectoryW(widen(path).c_str())) return ST_OK;
    DWORD err = GetLastError();
    return (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) ? ST_OK : ST_ERR_IO;
}

int stFsList(const std::string &dir, std::vector<std::string> *names) {
    names->clear();
    WIN32_FIND_DATAW fd;
    // The pattern "dir\\*" matches every entry. ERROR_FILE_NOT_FOUND means nothing matched and
    // gives an empty list, while ERROR_PATH_NOT_FOUND means the folder itself is missing.
    HANDLE h = FindFirstFileW(widen(stJoinPath(dir, "*")).c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND) return ST_OK;
        return err == ERROR_PATH_NOT_FOUND ? ST_ERR_MISSING : ST_ERR_IO;
    }
    do {
        std::string n = narrow(fd.cFileName);
        // Subfolders are listed too, in the order the system returns them. Only "." and ".." are
        // dropped.
        if (n != "." && n != "..") names->push_back(n);
    } while (FindNextFileW(h, &fd));
    FindClose(h);
    return ST_OK;
}

bool stFsIsDir(const std::string &path) {
    DWORD a = GetFileAttributesW(widen(path).c_str());
    // Also true for a link or junction that points to a folder, because reparse points are not
    // checked. stFsIsRealDir is the variant that excludes them.
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool stFsIsRealDir(const std::string &path) {
    DWORD a = GetFileAttributesW(widen(path).c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Windows folders get their owner-only access list when the store makes them;
// an existing folder's list is left to the user.
int stFsCheckPrivateDir(const std::string &path, bool followLink, std::string *why) {
    (void)path;
    (void)followLink;
    (void)why;
    return ST_OK;
}

int stFsLockOpen(const std::string &path, StFileLock *lock) {
    // Marked closed first, so after a failed open stFsLock refuses the handle and stFsLockClose
    // does nothing.
    lock->handle = -1;
    std::wstring wp = widen(path);
    DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    // OPEN_ALWAYS creates the lock file with the owner-only access list when it is absent. If
    // read-write access is refused, the code falls back to opening an existing file read-only.
    // Locking still works on that handle, but counter writes through it fail.
    HANDLE h = CreateFileW(wp.c_str(), GENERIC_READ | GENERIC_WRITE, share, ownerOnly(), OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        h = CreateFileW(wp.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        return (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) ? ST_ERR_MISSING : ST_ERR_IO;
    }
    lock->handle = (intptr_t)h;
    return ST_OK;
}

void stFsLockClose(StFileLock *lock) {
    // Resets the field, so a second close does nothing.
    if (lock->handle != -1) CloseHandle((HANDLE)lock->handle);
    lock->handle = -1;
}

// Polls with LOCKFILE_FAIL_IMMEDIATELY: a blocking LockFileEx under Wine does
// not wake when a native process (softtoken-ctl) releases its fcntl lock.
int stFsLock(StFileLock *lock, bool exclusive) {
    if (lock->handle == -1) return ST_ERR_IO;
    // Every holder locks the same single byte at offset 0, either shared or exclusive.
    DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    // Never gives up on contention. It retries every 1 ms for the first 20 tries and every 5 ms
    // after that, until the lock is granted or a different error occurs.
    for (unsigned attempt = 0;; ++attempt) {
        OVERLAPPED ov;
        ZeroMemory(&ov, sizeof ov);
        if (LockFileEx((HANDLE)lock->handle, flags, 0, 1, 0, &ov)) return ST_OK;
        DWORD err = GetLastError();
        if (err != ERROR_LOCK_VIOLATION && err != ERROR_IO_PENDING && err != ERROR_SHARING_VIOLATION)
            return ST_ERR_IO;
        Sleep(attempt < 20 ? 1 : 5);
    }
}

void stFsUnlock(StFileLock *lock) {
    if (lock->handle == -1) return;
    OVERLAPPED ov;
    ZeroMemory(&ov, sizeof ov);
    // Releases the one byte at offset 0 that stFsLock took. The result is not checked.
    UnlockFileEx((HANDLE)lock->handle, 0, 1, 0, &ov);
}

// Reads up to 20 decimal digits; the 21st byte of the buffer stays zero to terminate the string
// for strtoull. A short or empty read, such as on a freshly created file, parses as 0.
int stFsLockReadCounter(StFileLock *lock, uint64_t *value, uint64_t offset) {
    char buf[21];
    ZeroMemory(buf, sizeof buf);
    OVERLAPPED ov;
    ZeroMemory(&ov, sizeof ov);
    // OffsetHigh stays zero, so offset must be below 4 GiB.
    ov.Offset = (DWORD)offset;
    DWORD n = 0;
    // A read at or past the end of the file is not an error here and yields 0.
    if (!ReadFile((HANDLE)lock->handle, buf, 20, &n, &ov) && GetLastError() != ERROR_HANDLE_EOF) return ST_ERR_IO;
    *value = strtoull(buf, nullptr, 10);
    return ST_OK;
}

int stFsLockWriteCounter(StFileLock *lock, uint64_t value, uint64_t offset) {
    if (stFsFailWrites.load()) return ST_ERR_IO;
    char buf[32];
    // Fixed width: 20 zero-padded digits plus a newline, 21 bytes in all. Each rewrite therefore
    // covers the previous value exactly; for example, 42 becomes "00000000000000000042\n". The
    // largest uint64_t has 20 digits, so every value fits.
    snprintf(buf, sizeof buf, "%020llu\n", (unsigned long long)value);
    OVERLAPPED ov;
    ZeroMemory(&ov, sizeof ov);
    ov.Offset = (DWORD)offset;
    DWORD n = 0;
    // A short write counts as a failure.
    if (!WriteFile((HANDLE)lock->handle, buf, 21, &n, &ov) || n != 21) return ST_ERR_IO;
    return ST_OK;
}

// No fork on Windows: nothing to prepare for.
void stAtFork(void (*)(), void (*)(), void (*)()) {}

std::string stGetEnv(const char *name) {
    std::wstring wn = widen(name);
    // The sizing call returns the length including the NUL, and 0 means the variable is unset.
    // narrow reads only up to the first NUL.
    DWORD n = GetEnvironmentVariableW(wn.c_str(), nullptr, 0);
    if (n == 0) return std::string();
    std::wstring buf((size_t)n, L'\0');
    GetEnvironmentVariableW(wn.c_str(), &buf[0], n);
    return narrow(buf.c_str());
}

std::string stDefaultStoreRoot() {
    // Falls back from LOCALAPPDATA to APPDATA, then to the current directory.
    std::string base = stGetEnv("LOCALAPPDATA");
    if (base.empty()) base = stGetEnv("APPDATA");
    if (base.empty()) base = ".";
    return stJoinPath(base, "Quenvar\\SoftToken");
}

unsigned long stProcessId() { return (unsigned long)GetCurrentProcessId(); }

void stSleepMs(unsigned ms) { Sleep(ms); }

// In chunks: CNG takes a ULONG, and a longer request must not be cut short.
int stRandomBytes(uint8_t *out, size_t len) {
    while (len > 0) {
        // Requests at most ST_RANDOM_CHUNK bytes per call and advances until len reaches zero. If
        // a call fails partway, the bytes already filled stay in out.
        size_t n = len < ST_RANDOM_CHUNK ? len : (size_t)ST_RANDOM_CHUNK;
        // A null algorithm handle with the system-preferred flag uses the system's default
        // generator. Any nonzero status counts as failure.
        if (BCryptGenRandom(nullptr, out, (ULONG)n, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) return ST_ERR_IO;
        out += n;
        len -= n;
    }
    return ST_OK;
}

int stPbkdf2Sha256(const uint8_t *pin, size_t pinLen, const uint8_t *salt, size_t saltLen,
                   uint32_t iterations, uint8_t *out, size_t outLen) {
    // Single-iteration calls, such as the probe's known-answer check, are not counted.
    if (iterations > 1) stPinDerivations++;
    BCRYPT_ALG_HANDLE alg = nullptr;
    if (BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG) != 0)
        return ST_ERR_IO;
    // With an empty PIN, CNG is given a valid one-byte address with length 0 instead of the
    // caller's pin pointer, which may be null.
    static UCHAR empty = 0;
    NTSTATUS st = BCryptDeriveKeyPBKDF2(alg, pinLen ? (PUCHAR)pin : &empty, (ULONG)pinLen, (PUCHAR)salt,
                                        (ULONG)saltLen, iterations, out, (ULONG)outLen, 0);
    BCryptCloseAlgorithmProvider(alg, 0);
    return st == 0 ? ST_OK : ST_ERR_IO;
}

// SecureZeroMemory is a wipe the compiler does not drop, even when the buffer is never read again.
void stWipe(void *data, size_t len) { SecureZeroMemory(data, len); }
