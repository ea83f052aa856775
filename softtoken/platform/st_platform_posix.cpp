// POSIX half of the platform layer (Linux build of the module, the tool and the tests).
#include "platform/st_platform.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

const char stPathSep = '/';
std::atomic<bool> stFsFailWrites{false};
std::atomic<unsigned long> stPinDerivations{0};
void (*stFsWrittenHook)(const std::string &path, const std::string *data) = nullptr;

std::string stJoinPath(const std::string &dir, const std::string &name) {
    if (dir.empty() || dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

int stFsReadFile(const std::string &path, std::string *data) {
    data->clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? ST_ERR_MISSING : ST_ERR_IO;
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            close(fd);
            return ST_ERR_IO;
        }
        if (n == 0) break;
        data->append(buf, (size_t)n);
    }
    close(fd);
    return ST_OK;
}

static int writeAll(int fd, const char *p, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return ST_ERR_IO;
        }
        p += n;
        len -= (size_t)n;
    }
    return ST_OK;
}

static std::string dirOf(const std::string &path) {
    size_t pos = path.rfind('/');
    if (pos == std::string::npos) return ".";
    if (pos == 0) return "/";
    return path.substr(0, pos);
}

static void syncDir(const std::string &dir) {
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
}

int stFsWriteAtomic(const std::string &path, const std::string &data) {
    if (stFsFailWrites.load()) return ST_ERR_IO;
    // The temporary name carries the writer's pid and random bytes, so that no
    // two writers share one (two copies of the module in one process have the
    // same pid) and nobody can plant it in advance; it is created afresh and
    // never through a link. Readers ignore ".tmp" names and writers clean
    // them up.
    uint8_t rnd[8];
    if (stRandomBytes(rnd, sizeof rnd) != ST_OK) return ST_ERR_IO;
    char suffix[64];
    snprintf(suffix, sizeof suffix, ".tmp%lu-%02x%02x%02x%02x%02x%02x%02x%02x", (unsigned long)getpid(), rnd[0],
             rnd[1], rnd[2], rnd[3], rnd[4], rnd[5], rnd[6], rnd[7]);
    std::string tmp = path + suffix;
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return ST_ERR_IO;
    if (writeAll(fd, data.data(), data.size()) != ST_OK || fsync(fd) != 0) {
        close(fd);
        unlink(tmp.c_str());
        return ST_ERR_IO;
    }
    close(fd);
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return ST_ERR_IO;
    }
    // The rename itself must reach the disk before the change is reported done.
    syncDir(dirOf(path));
    if (stFsWrittenHook) stFsWrittenHook(path, &data);
    return ST_OK;
}

int stFsRemove(const std::string &path) {
    if (stFsFailWrites.load()) return ST_ERR_IO;
    if (unlink(path.c_str()) != 0) return errno == ENOENT ? ST_OK : ST_ERR_IO;
    // Without this a destroyed object can come back after a power loss.
    syncDir(dirOf(path));
    if (stFsWrittenHook) stFsWrittenHook(path, nullptr);
    return ST_OK;
}

int stFsMkdir(const std::string &path) {
    if (stFsFailWrites.load()) return ST_ERR_IO;
    if (mkdir(path.c_str(), 0700) == 0) return ST_OK;
    if (errno == EEXIST && stFsIsDir(path)) return ST_OK;
    return ST_ERR_IO;
}

int stFsMkdirs(const std::string &path) {
    if (stFsIsDir(path)) return ST_OK;
    for (size_t pos = 1; pos < path.size(); ++pos) {
        if (path[pos] != '/') continue;
        std::string part = path.substr(0, pos);
        if (!stFsIsDir(part) && stFsMkdir(part) != ST_OK) return ST_ERR_IO;
    }
    return stFsMkdir(path);
}

int stFsRemoveDir(const std::string &path) {
    if (stFsFailWrites.load()) return ST_ERR_IO;
    if (rmdir(path.c_str()) != 0 && errno != ENOENT) return ST_ERR_IO;
    return ST_OK;
}

int stFsList(const std::string &dir, std::vector<std::string> *names) {
    names->clear();
    DIR *d = opendir(dir.c_str());
    if (!d) return errno == ENOENT ? ST_ERR_MISSING : ST_ERR_IO;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        names->push_back(e->d_name);
    }
    closedir(d);
    return ST_OK;
}

bool stFsIsDir(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool stFsIsRealDir(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int stFsCheckPrivateDir(const std::string &path, bool followLink, std::string *why) {
    struct stat st;
    if ((followLink ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0)
        return errno == ENOENT ? ST_ERR_MISSING : ST_ERR_IO;
    if (S_ISLNK(st.st_mode)) *why = "is a symbolic link";
    else if (!S_ISDIR(st.st_mode)) *why = "is not a folder";
    else if (st.st_uid != geteuid()) *why = "is not owned by the current user";
    else if (st.st_mode & (S_IWGRP | S_IWOTH)) *why = "is writable by other users";
    else return ST_OK;
    return ST_ERR_DAMAGED;
}

int stFsLockOpen(const std::string &path, StFileLock *lock) {
    lock->handle = -1;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        // A read-only store can still be read under a shared lock.
        fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return errno == ENOENT ? ST_ERR_MISSING : ST_ERR_IO;
    }
    lock->handle = fd;
    return ST_OK;
}

void stFsLockClose(StFileLock *lock) {
    if (lock->handle >= 0) close((int)lock->handle);
    lock->handle = -1;
}

// Open-file-description locks belong to the open file, not to the process:
// two copies of the module loaded into one process (each with its own open
// of store.lock) exclude each other as two processes do. Classic fcntl locks
// are the fallback where the kernel lacks them.
// A forked child shares its parent's open files, and an open file's lock
// with them: two holders of one description never conflict. So nobody locks
// through a descriptor it inherited: the module's fork handler closes the
// child's copy (closing it leaves the parent's lock alone, the description
// stays open in the parent), and the child opens store.lock afresh at its
// C_Initialize. Parent, child and other processes then each lock through an
// open of their own and exclude each other; classic locks, being the
// process's, are never inherited at all.
#ifdef F_OFD_SETLKW
static const bool kHaveOfd = true;
#else
static const bool kHaveOfd = false;
#define F_OFD_SETLK F_SETLK
#define F_OFD_SETLKW F_SETLKW
#endif

static int setLock(int fd, short type, bool wait) {
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    static std::atomic<bool> ofd{kHaveOfd};
    for (;;) {
        int cmd = ofd.load() ? (wait ? F_OFD_SETLKW : F_OFD_SETLK) : (wait ? F_SETLKW : F_SETLK);
        if (fcntl(fd, cmd, &fl) == 0) return ST_OK;
        if (errno == EINVAL && ofd.load()) {
            ofd.store(false);  // an older kernel
            continue;
        }
        if (errno != EINTR) return ST_ERR_IO;
    }
}

int stFsLock(StFileLock *lock, bool exclusive) {
    if (lock->handle < 0) return ST_ERR_IO;
    return setLock((int)lock->handle, exclusive ? F_WRLCK : F_RDLCK, true);
}

void stFsUnlock(StFileLock *lock) {
    if (lock->handle >= 0) setLock((int)lock->handle, F_UNLCK, false);
}

// The counter is 20 decimal digits at offset 8, away from the locked byte.
int stFsLockReadCounter(StFileLock *lock, uint64_t *value, uint64_t offset) {
    char buf[21];
    memset(buf, 0, sizeof buf);
    ssize_t n = pread((int)lock->handle, buf, 20, (off_t)offset);
    if (n < 0) return ST_ERR_IO;
    *value = strtoull(buf, nullptr, 10);
    return ST_OK;
}

int stFsLockWriteCounter(StFileLock *lock, uint64_t value, uint64_t offset) {
    if (stFsFailWrites.load()) return ST_ERR_IO;
    char buf[32];
    snprintf(buf, sizeof buf, "%020llu\n", (unsigned long long)value);
    if (pwrite((int)lock->handle, buf, 21, (off_t)offset) != 21) return ST_ERR_IO;
    return ST_OK;
}

std::string stGetEnv(const char *name) {
    const char *v = getenv(name);
    return v ? std::string(v) : std::string();
}

std::string stDefaultStoreRoot() {
    std::string xdg = stGetEnv("XDG_DATA_HOME");
    if (!xdg.empty()) return stJoinPath(xdg, "quenvar-softtoken");
    std::string home = stGetEnv("HOME");
    if (home.empty()) home = ".";
    return stJoinPath(home, ".local/share/quenvar-softtoken");
}

void stAtFork(void (*prepare)(), void (*parent)(), void (*child)()) { pthread_atfork(prepare, parent, child); }

unsigned long stProcessId() { return (unsigned long)getpid(); }

void stSleepMs(unsigned ms) {
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (long)(ms % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// In chunks: the library takes an int, and a longer request must not be cut short.
int stRandomBytes(uint8_t *out, size_t len) {
    while (len > 0) {
        size_t n = len < ST_RANDOM_CHUNK ? len : (size_t)ST_RANDOM_CHUNK;
        if (RAND_bytes(out, (int)n) != 1) return ST_ERR_IO;
        out += n;
        len -= n;
    }
    return ST_OK;
}

int stPbkdf2Sha256(const uint8_t *pin, size_t pinLen, const uint8_t *salt, size_t saltLen,
                   uint32_t iterations, uint8_t *out, size_t outLen) {
    if (iterations > 1) stPinDerivations++;
    static const char empty = 0;
    int ok = PKCS5_PBKDF2_HMAC(pinLen ? (const char *)pin : &empty, (int)pinLen, salt, (int)saltLen,
                               (int)iterations, EVP_sha256(), (int)outLen, out);
    return ok == 1 ? ST_OK : ST_ERR_IO;
}

void stWipe(void *data, size_t len) {
    volatile unsigned char *p = (volatile unsigned char *)data;
    while (len--) *p++ = 0;
}
