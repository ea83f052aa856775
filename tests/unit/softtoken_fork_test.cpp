// The software token in processes forked after C_Initialize, as pre-forking
// servers make them: a child has none of its parent's state (its first call
// is refused until its own C_Initialize, which then succeeds, and it starts
// logged out), and its store locks exclude its parent and its siblings, so
// failed logins are all counted and every new object lands.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <vector>

#include "module/st_module.h"
#include "softtoken_test_support.h"
#include "store/st_format.h"

namespace {

// Exit codes of a child: what went wrong before its own work, or that work's result.
enum {
    CHILD_FIRST_CALL_ALLOWED = 20,  // a call before C_Initialize was not refused
    CHILD_INIT_FAILED = 21,
    CHILD_NO_SESSION = 22,
    CHILD_INHERITED_LOGIN = 23,
    CHILD_PIN_INCORRECT = 30,
    CHILD_PIN_LOCKED = 31,
    CHILD_OTHER = 32,
    CHILD_CREATED = 40,
};

// The child's part: refused first, initialised, a fresh public session.
int childSession(CK_FUNCTION_LIST *m, CK_SESSION_HANDLE *h) {
    CK_SLOT_ID slots[4];
    CK_ULONG n = 4;
    if (m->C_GetSlotList(CK_FALSE, slots, &n) != CKR_CRYPTOKI_NOT_INITIALIZED) return CHILD_FIRST_CALL_ALLOWED;
    if (m->C_Initialize(nullptr) != CKR_OK) return CHILD_INIT_FAILED;
    if (m->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, h) != CKR_OK)
        return CHILD_NO_SESSION;
    CK_SESSION_INFO info;
    if (m->C_GetSessionInfo(*h, &info) != CKR_OK || info.state != CKS_RW_PUBLIC_SESSION) return CHILD_INHERITED_LOGIN;
    return 0;
}

// Forks `count` children at once, child i running fn after childSession on
// copies[i % copies.size()] of the module (by default the one linked in), and
// returns how many ended with each exit code.
std::map<int, int> forkChildren(int count, int (*fn)(CK_FUNCTION_LIST *, CK_SESSION_HANDLE, int),
                                std::vector<CK_FUNCTION_LIST *> copies = {stFunctionList()}) {
    fflush(nullptr);
    std::vector<pid_t> pids;
    for (int i = 0; i < count; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            CK_FUNCTION_LIST *m = copies[(size_t)i % copies.size()];
            CK_SESSION_HANDLE h = 0;
            int rc = childSession(m, &h);
            if (rc == 0) rc = fn(m, h, i);
            _exit(rc);
        }
        if (pid > 0) pids.push_back(pid);
    }
    std::map<int, int> results;
    for (pid_t pid : pids) {
        int status = 0;
        bool ended = stTestWaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60000);
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        results[ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1]++;
    }
    return results;
}

}  // namespace

class SoftTokenFork : public SoftTokenTest {};

// The parent logged in as the user and forks 30 children, each trying a
// wrong user PIN under the default limit of 10: exactly 10 are counted as
// incorrect, the other 20 find the PIN locked, and the store says 10.
TEST_F(SoftTokenFork, ForkedChildrenCountEveryFailedLogin) {
    setUserPin(0, "1234");
    CK_SESSION_HANDLE s = openSession(0);
    ASSERT_EQ(CKR_OK, login(s, CKU_USER, "1234"));
    std::map<int, int> results = forkChildren(30, [](CK_FUNCTION_LIST *m, CK_SESSION_HANDLE h, int) {
        CK_RV rv = m->C_Login(h, CKU_USER, (CK_UTF8CHAR_PTR) "9999", 4);
        return rv == CKR_PIN_INCORRECT ? (int)CHILD_PIN_INCORRECT : rv == CKR_PIN_LOCKED ? (int)CHILD_PIN_LOCKED : (int)CHILD_OTHER;
    });
    std::map<int, int> expected = {{CHILD_PIN_INCORRECT, 10}, {CHILD_PIN_LOCKED, 20}};
    EXPECT_EQ(expected, results);
    std::map<std::string, std::string> kv;
    std::string why;
    ASSERT_TRUE(stKvParse(stTestReadFile(dir + "/slot0/token.txt"), &kv, &why)) << why;
    EXPECT_EQ("10", kv["user_failed"]);
    EXPECT_TRUE(tokenInfo(0).flags & CKF_USER_PIN_LOCKED);
}

// 20 children forked after the parent's C_Initialize each create a token
// object, half of them through a second copy of the module the parent loaded
// and initialised too (each copy clears its own state in the child): 20 files
// land, and the parent, which made one before, sees 21.
TEST_F(SoftTokenFork, ForkedChildrenEachLandTheirObject) {
    CK_SESSION_HANDLE s = openSession(0);
    createData(s, "parent", true);
    std::string libs = stTestMakeDir("forklib");
    std::string path = libs + "/copy.so";  // a file of its own: loaded anew
    stTestWriteFile(path, stTestReadFile(QTM_SOFTTOKEN_MODULE));
    void *lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, lib) << dlerror();
    CK_C_GetFunctionList get = (CK_C_GetFunctionList)dlsym(lib, "C_GetFunctionList");
    ASSERT_NE(nullptr, get);
    CK_FUNCTION_LIST *second = nullptr;
    ASSERT_EQ(CKR_OK, get(&second));
    ASSERT_NE(stFunctionList(), second);
    ASSERT_EQ(CKR_OK, second->C_Initialize(nullptr));
    std::map<int, int> results = forkChildren(20, [](CK_FUNCTION_LIST *m, CK_SESSION_HANDLE h, int i) {
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_BBOOL yes = CK_TRUE;
        std::string label = "child" + std::to_string(i);
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &yes, 1},
                            {CKA_LABEL, (void *)label.data(), (CK_ULONG)label.size()}};
        CK_OBJECT_HANDLE o = 0;
        return m->C_CreateObject(h, t, 3, &o) == CKR_OK ? (int)CHILD_CREATED : (int)CHILD_OTHER;
    }, {stFunctionList(), second});
    second->C_Finalize(nullptr);  // left loaded: the module keeps its state for the process's life
    stTestRemoveTree(libs);
    std::map<int, int> expected = {{CHILD_CREATED, 20}};
    EXPECT_EQ(expected, results);
    std::vector<std::string> names;
    ASSERT_EQ(ST_OK, stFsList(dir + "/slot0", &names));
    size_t files = 0;
    for (const std::string &n : names)
        if (n.compare(0, 4, "obj-") == 0) ++files;
    EXPECT_EQ(21u, files);
    EXPECT_EQ(21u, findAll(s).size());
}
