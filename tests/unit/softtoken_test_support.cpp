// Shared helpers of the software token's unit tests.
#include "softtoken_test_support.h"

#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <fstream>
#include <sstream>
#include <thread>

#include "module/st_module.h"
#include "store/st_store.h"
#include "tools/st_ctl.h"

// mkdtemp replaces the trailing six X characters in place, so it needs a writable, NUL-terminated
// copy of the template. On failure the result is an empty string, which SetUp asserts against.
std::string stTestMakeDir(const char *tag) {
    std::string templ = std::string("/tmp/qst-") + tag + "-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) return std::string();
    return std::string(buf.data());
}

void stTestRemoveTree(const std::string &dir) {
    // Refuses any path not under "/tmp/", including "/tmp/" itself (5 characters) and the empty
    // string a failed stTestMakeDir returns, so a TearDown after a failed SetUp removes nothing.
    if (dir.size() < 6 || dir.compare(0, 5, "/tmp/") != 0) return;
    DIR *d = opendir(dir.c_str());
    if (d) {
        while (struct dirent *e = readdir(d)) {
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
            std::string p = dir + "/" + e->d_name;
            struct stat st;
            // lstat rather than stat, so a symlink to a directory is unlinked instead of followed;
            // subfolders are emptied depth-first before the final rmdir.
            if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) stTestRemoveTree(p);
            else unlink(p.c_str());
        }
        closedir(d);
    }
    // rmdir succeeds only once the folder is empty, and its error is ignored.
    rmdir(dir.c_str());
}

std::string stTestReadFile(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    // A file that cannot be opened yields no characters, so the result is an empty string rather
    // than an error.
    ss << f.rdbuf();
    return ss.str();
}

void stTestWriteFile(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

int stTestCtl(const std::string &dir, const std::vector<std::string> &args, std::string *out, std::string *err) {
    // "--dir dir" goes first so every command acts on this test's store. The output is captured
    // into locals, so null out or err pointers are allowed.
    std::vector<std::string> full = {"--dir", dir};
    full.insert(full.end(), args.begin(), args.end());
    std::string o, e;
    int rc = stCtlRun(full, &o, &e);
    if (out) *out = o;
    if (err) *err = e;
    return rc;
}

void stTestWithin(const char *what, int timeoutMs, const std::function<void()> &fn) {
    // The promise is shared with the detached thread, which may still be finishing after set_value
    // while this function returns.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([fn, done] {
        fn();
        done->set_value();
    }).detach();
    if (finished.wait_for(std::chrono::milliseconds(timeoutMs)) == std::future_status::ready) return;
    ADD_FAILURE() << what << ": no return within " << timeoutMs << " ms";
    fprintf(stderr, "%s did not return: the module is stuck, the tests stop here\n", what);
    fflush(stderr);
    // stderr is flushed by hand because _Exit skips stdio flushing, atexit handlers and static
    // destructors, any of which could touch the stuck module.
    std::_Exit(1);
}

bool stTestWaitFor(const std::function<bool()> &cond, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // cond is checked at least once even with a zero timeout, then every 2 ms. With timeoutMs 10
    // that is about five polls before false.
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void SoftTokenTest::SetUp() {
    dir = stTestMakeDir("unit");
    ASSERT_FALSE(dir.empty());
    // The module must see this folder before C_Initialize below, so the variable is set first and
    // overwrites any earlier value.
    setenv("QUENVAR_SOFTTOKEN_DIR", dir.c_str(), 1);
    // Cheap PIN derivations: the default cost is proven by a test of its own.
    ASSERT_EQ(0, stTestCtl(dir, {"init", "--slots", std::to_string(slotCount()), "--pin-cost", "1000"}));
    // Slot 0 gets a factory-fresh token; other slots stay empty.
    ASSERT_EQ(0, stTestCtl(dir, {"insert", "0"}));
    p11 = stFunctionList();
    // A failed ASSERT above ends SetUp early, leaving p11 null, which TearDown checks.
    ASSERT_EQ(CKR_OK, p11->C_Initialize(nullptr));
}

void SoftTokenTest::TearDown() {
    if (p11) p11->C_Finalize(nullptr);
    // Resets stFsFailWrites so a value a test set does not carry into the next test.
    stFsFailWrites = false;
    // Runs after C_Finalize, so the module is no longer using the store's files.
    stTestRemoveTree(dir);
}

void SoftTokenTest::reinitialize() {
    ASSERT_EQ(CKR_OK, p11->C_Finalize(nullptr));
    ASSERT_EQ(CKR_OK, p11->C_Initialize(nullptr));
}

CK_SESSION_HANDLE SoftTokenTest::openSession(CK_SLOT_ID slot, bool rw) {
    CK_SESSION_HANDLE h = 0;
    // PKCS#11 requires CKF_SERIAL_SESSION on every C_OpenSession. A failure is only an EXPECT, so
    // the caller gets handle 0.
    CK_FLAGS flags = CKF_SERIAL_SESSION | (rw ? CKF_RW_SESSION : 0);
    EXPECT_EQ(CKR_OK, p11->C_OpenSession(slot, flags, nullptr, nullptr, &h));
    return h;
}

CK_RV SoftTokenTest::login(CK_SESSION_HANDLE s, CK_USER_TYPE who, const char *pin) {
    // The PIN length comes from strlen, so pin must be NUL-terminated with no embedded NUL.
    return p11->C_Login(s, who, (CK_UTF8CHAR_PTR)pin, (CK_ULONG)strlen(pin));
}

void SoftTokenTest::setUserPin(CK_SLOT_ID slot, const char *pin) {
    CK_SESSION_HANDLE s = openSession(slot);
    // "saffron" is the SO PIN a fresh token accepts.
    ASSERT_EQ(CKR_OK, login(s, CKU_SO, "saffron"));
    ASSERT_EQ(CKR_OK, p11->C_InitPIN(s, (CK_UTF8CHAR_PTR)pin, (CK_ULONG)strlen(pin)));
    ASSERT_EQ(CKR_OK, p11->C_Logout(s));
    ASSERT_EQ(CKR_OK, p11->C_CloseSession(s));
}

CK_OBJECT_HANDLE SoftTokenTest::createData(CK_SESSION_HANDLE s, const std::string &label, bool token, bool priv,
                                           const std::string &value) {
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL tok = token ? CK_TRUE : CK_FALSE, pr = priv ? CK_TRUE : CK_FALSE;
    CK_ATTRIBUTE t[] = {
        {CKA_CLASS, &cls, sizeof cls},
        {CKA_TOKEN, &tok, 1},
        {CKA_PRIVATE, &pr, 1},
        {CKA_LABEL, (void *)label.data(), (CK_ULONG)label.size()},
        {CKA_VALUE, (void *)value.data(), (CK_ULONG)value.size()},
    };
    CK_OBJECT_HANDLE h = 0;
    // The count 5 must match the template's length. Label and value point into the caller's
    // strings, which only need to live for this call.
    EXPECT_EQ(CKR_OK, p11->C_CreateObject(s, t, 5, &h));
    return h;
}

std::vector<CK_OBJECT_HANDLE> SoftTokenTest::findAll(CK_SESSION_HANDLE s) {
    std::vector<CK_OBJECT_HANDLE> all;
    // A null template with count 0 matches every object the session can see.
    EXPECT_EQ(CKR_OK, p11->C_FindObjectsInit(s, nullptr, 0));
    CK_OBJECT_HANDLE buf[16];
    CK_ULONG n = 0;
    // A module that fails or never runs dry ends the loop instead of hanging it.
    for (int round = 0; round < 10000; ++round) {
        n = 0;
        CK_RV rv = p11->C_FindObjects(s, buf, 16, &n);
        EXPECT_EQ(CKR_OK, rv);
        // Results arrive in batches of 16; the cap of 10000 rounds allows up to 160000 handles.
        if (rv != CKR_OK || n == 0) break;
        all.insert(all.end(), buf, buf + n);
        if (round == 9999) ADD_FAILURE() << "C_FindObjects never ran dry";
    }
    // Called even after a failure, so the session is not left with an active search.
    EXPECT_EQ(CKR_OK, p11->C_FindObjectsFinal(s));
    return all;
}

std::string SoftTokenTest::labelOf(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h) {
    char buf[64];
    CK_ATTRIBUTE a = {CKA_LABEL, buf, sizeof buf};
    // A label longer than 64 bytes fails with a buffer-too-small code and reads as "<unreadable>";
    // on success ulValueLen holds the label's length.
    if (p11->C_GetAttributeValue(s, h, &a, 1) != CKR_OK) return "<unreadable>";
    return std::string(buf, a.ulValueLen);
}

CK_TOKEN_INFO SoftTokenTest::tokenInfo(CK_SLOT_ID slot) {
    CK_TOKEN_INFO info;
    // Zeroed so a failed call returns zeros rather than stack contents.
    memset(&info, 0, sizeof info);
    EXPECT_EQ(CKR_OK, p11->C_GetTokenInfo(slot, &info));
    return info;
}

std::string stTestHexOf(const std::string &bytes, bool upper) {
    std::string h = stHex((const uint8_t *)bytes.data(), bytes.size());
    if (upper)
        for (char &c : h) c = (char)toupper((unsigned char)c);
    return h;
}

// Every file under dir, with its path.
static void allFiles(const std::string &dir, std::vector<std::pair<std::string, std::string>> *files) {
    std::vector<std::string> names;
    // A folder that cannot be listed is skipped silently.
    if (stFsList(dir, &names) != ST_OK) return;
    for (const std::string &n : names) {
        std::string path = dir + "/" + n;
        if (stFsIsDir(path)) allFiles(path, files);
        else files->push_back({path, stTestReadFile(path)});
    }
}

// The files of the store that hold `secret` raw or in hex of either case.
std::vector<std::string> stTestFilesHolding(const std::string &dir, const std::string &secret) {
    std::vector<std::pair<std::string, std::string>> files;
    allFiles(dir, &files);
    std::vector<std::string> hits;
    for (const auto &f : files)
        if (f.second.find(secret) != std::string::npos || f.second.find(stTestHexOf(secret, false)) != std::string::npos ||
            f.second.find(stTestHexOf(secret, true)) != std::string::npos)
            hits.push_back(f.first);
    return hits;
}

// Runs fn in a child process with its own module state (a second program
// using the store); returns fn's result, or -1 when the child died.
int stTestInOtherProcess(const std::function<int(CK_FUNCTION_LIST *)> &fn) {
    pid_t pid = fork();
    if (pid == 0) {
        CK_FUNCTION_LIST *p11 = stFunctionList();
        // After fork the child holds a copy of the parent's initialised module, so it finalises
        // before initialising its own.
        p11->C_Finalize(nullptr);  // what the parent's module held is not ours
        // Exit code 100 means C_Initialize failed in the child.
        if (p11->C_Initialize(nullptr) != CKR_OK) _exit(100);
        int rc = fn(p11);
        p11->C_Finalize(nullptr);
        // Only the low 8 bits of fn's result survive the exit status, so a return of -1 from fn
        // reads as 255 here.
        _exit(rc);
    }
    int status = 0;
    // -1 when fork fails, waitpid fails, or the child ended without a normal exit (for example, by
    // a signal).
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

