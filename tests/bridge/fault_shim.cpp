// A native module in front of another (QTM_FAULT_INNER, SoftHSM2 when unset)
// that hangs, ends the process or crashes in C_FindObjects on demand: while
// the file named by QTM_FAULT_FILE starts with "hang" the call never returns,
// with "exit" the module calls exit, with "crash" it writes through a null
// pointer. Behind the Wine bridge it runs inside the module host, which it
// takes down with it; the window must live on. (Under Wine a fault in native
// code can leave the process hanging rather than ending it: the window then
// offers to stop waiting, as for a hang.)
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "pkcs11.h"

namespace {

CK_FUNCTION_LIST *inner = nullptr;
CK_FUNCTION_LIST outer;

char faultNow() {
    const char *path = getenv("QTM_FAULT_FILE");
    if (path == nullptr || *path == 0)
        return 0;
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return 0;
    char first = 0;
    ssize_t got = read(fd, &first, 1);
    close(fd);
    return got == 1 ? first : 0;
}

CK_RV findObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR found, CK_ULONG max, CK_ULONG_PTR count) {
    char fault = faultNow();
    if (fault == 'h')
        for (;;)
            pause();
    if (fault == 'e')
        exit(70);
    if (fault == 'c')
        *(volatile int *)nullptr = 1;
    return inner->C_FindObjects(session, found, max, count);
}

} // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    if (list == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (inner == nullptr) {
        const char *path = getenv("QTM_FAULT_INNER");
        void *module = dlopen(path != nullptr && *path != 0 ? path : "/usr/lib/softhsm/libsofthsm2.so",
                              RTLD_NOW | RTLD_LOCAL);
        CK_C_GetFunctionList get = module != nullptr ? (CK_C_GetFunctionList)dlsym(module, "C_GetFunctionList") : nullptr;
        if (get == nullptr || get(&inner) != CKR_OK || inner == nullptr)
            return CKR_GENERAL_ERROR;
        // Only the standard's entries: the module behind has no vendor ones.
        memset(&outer, 0, sizeof outer);
        memcpy(&outer, inner, sizeof(CK_VERSION) + 68 * sizeof(void *));
        outer.C_GetFunctionList = C_GetFunctionList;
        outer.C_FindObjects = findObjects;
    }
    *list = &outer;
    return CKR_OK;
}
