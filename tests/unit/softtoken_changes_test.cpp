// Token objects destroyed or changed in place by one process, seen by
// another that has them read already: the removal is synced without
// rewriting token.txt, a change replaces the object's file in one rename, and
// the slot's count in the lock file tells the other process to read again.
#include <cstring>

#include "softtoken_test_support.h"
#include "module/st_module.h"
#include "store/st_store.h"

namespace {

CK_OBJECT_HANDLE findLabel(CK_FUNCTION_LIST *p11, CK_SESSION_HANDLE s, const std::string &label) {
    CK_ATTRIBUTE t = {CKA_LABEL, (void *)label.data(), (CK_ULONG)label.size()};
    CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
    CK_ULONG n = 0;
    if (p11->C_FindObjectsInit(s, &t, 1) != CKR_OK) return CK_INVALID_HANDLE;
    p11->C_FindObjects(s, &h, 1, &n);
    p11->C_FindObjectsFinal(s);
    return n ? h : CK_INVALID_HANDLE;
}

}  // namespace

class SoftTokenChanges : public SoftTokenTest {};

TEST_F(SoftTokenChanges, AnotherProcessSeesDestroyedAndRelabelledObjects) {
    CK_SESSION_HANDLE s = openSession(0);
    CK_OBJECT_HANDLE doomed = createData(s, "doomed", true);
    CK_OBJECT_HANDLE renamed = createData(s, "before", true);
    CK_OBJECT_HANDLE kept = createData(s, "kept", true);
    ASSERT_EQ(3u, findAll(s).size());
    std::string tokenFile = dir + "/slot0/token.txt";
    std::string tokenBefore = stTestReadFile(tokenFile);

    // The other process destroys one object; token.txt stays as it was.
    ASSERT_EQ(0, stTestInOtherProcess([](CK_FUNCTION_LIST *p) {
        CK_SESSION_HANDLE h = 0;
        if (p->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h) != CKR_OK) return 1;
        CK_OBJECT_HANDLE o = findLabel(p, h, "doomed");
        if (o == CK_INVALID_HANDLE) return 2;
        return p->C_DestroyObject(h, o) == CKR_OK ? 0 : 3;
    }));
    EXPECT_EQ(tokenBefore, stTestReadFile(tokenFile)) << "a removal rewrites no token record";
    EXPECT_EQ((std::vector<CK_OBJECT_HANDLE>{renamed, kept}), findAll(s));
    EXPECT_EQ("<unreadable>", labelOf(s, doomed));

    // And relabels another: this process reads the new label, same handle.
    ASSERT_EQ(0, stTestInOtherProcess([](CK_FUNCTION_LIST *p) {
        CK_SESSION_HANDLE h = 0;
        if (p->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h) != CKR_OK) return 1;
        CK_OBJECT_HANDLE o = findLabel(p, h, "before");
        if (o == CK_INVALID_HANDLE) return 2;
        CK_ATTRIBUTE a = {CKA_LABEL, (void *)"after", 5};
        return p->C_SetAttributeValue(h, o, &a, 1) == CKR_OK ? 0 : 3;
    }));
    EXPECT_EQ("after", labelOf(s, renamed));
    EXPECT_EQ("kept", labelOf(s, kept));

    // This process's own changes reach the other one the same way.
    ASSERT_EQ(CKR_OK, p11->C_DestroyObject(s, kept));
    ASSERT_EQ(0, stTestInOtherProcess([](CK_FUNCTION_LIST *p) {
        CK_SESSION_HANDLE h = 0;
        if (p->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h) != CKR_OK) return 1;
        if (findLabel(p, h, "kept") != CK_INVALID_HANDLE) return 2;
        return findLabel(p, h, "after") != CK_INVALID_HANDLE ? 0 : 3;
    }));

    // A new start reads the same.
    reinitialize();
    s = openSession(0);
    EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>{renamed}, findAll(s));
    EXPECT_EQ("after", labelOf(s, renamed));
}

// A change refused by a failing disk leaves the object as it was, in memory
// and in the store.
TEST_F(SoftTokenChanges, FailedWriteChangesNothing) {
    CK_SESSION_HANDLE s = openSession(0);
    CK_OBJECT_HANDLE o = createData(s, "steady", true);
    stFsFailWrites.store(true);
    CK_ATTRIBUTE a = {CKA_LABEL, (void *)"moved", 5};
    EXPECT_EQ(CKR_DEVICE_ERROR, p11->C_SetAttributeValue(s, o, &a, 1));
    EXPECT_EQ(CKR_DEVICE_ERROR, p11->C_DestroyObject(s, o));
    stFsFailWrites.store(false);
    EXPECT_EQ("steady", labelOf(s, o));
    reinitialize();
    s = openSession(0);
    ASSERT_EQ(1u, findAll(s).size());
    EXPECT_EQ("steady", labelOf(s, findAll(s)[0]));
}
