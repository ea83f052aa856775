// Shared helpers of the software token's unit tests: a private store per
// test, the tool run in-process, and the module's function list.
#ifndef QUENVAR_SOFTTOKEN_TEST_SUPPORT_H
#define QUENVAR_SOFTTOKEN_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "pkcs11.h"

// A fresh empty folder under /tmp; removed again by stTestRemoveTree.
std::string stTestMakeDir(const char *tag);
void stTestRemoveTree(const std::string &dir);
std::string stTestReadFile(const std::string &path);
void stTestWriteFile(const std::string &path, const std::string &text);

// Runs softtoken-ctl in-process against dir; returns the exit code.
int stTestCtl(const std::string &dir, const std::vector<std::string> &args, std::string *out = nullptr,
              std::string *err = nullptr);

// Runs fn on its own thread and waits for it up to timeoutMs. A call that
// does not return means the module is stuck holding its lock, so every later
// test would hang: the test fails with `what` and the program ends at once.
void stTestWithin(const char *what, int timeoutMs, const std::function<void()> &fn);

// Polls cond until it holds or the deadline passes.
bool stTestWaitFor(const std::function<bool()> &cond, int timeoutMs);

// bytes in hex, lower or upper case.
std::string stTestHexOf(const std::string &bytes, bool upper);
// The files under dir that hold `secret` raw or in hex of either case.
std::vector<std::string> stTestFilesHolding(const std::string &dir, const std::string &secret);
// Runs fn in a child process with its own module state (a second program
// using the store); returns fn's result, or -1 when the child died.
int stTestInOtherProcess(const std::function<int(CK_FUNCTION_LIST *)> &fn);

// Fixture: a store with `slots` slots and a factory-fresh token in slot 0,
// QUENVAR_SOFTTOKEN_DIR pointing at it, and the module initialised.
class SoftTokenTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    virtual int slotCount() const { return 2; }
    CK_SESSION_HANDLE openSession(CK_SLOT_ID slot, bool rw = true);
    // SO logs in with the factory PIN, sets the user PIN, logs out.
    void setUserPin(CK_SLOT_ID slot, const char *pin);
    CK_RV login(CK_SESSION_HANDLE s, CK_USER_TYPE who, const char *pin);
    CK_OBJECT_HANDLE createData(CK_SESSION_HANDLE s, const std::string &label, bool token, bool priv = false,
                                const std::string &value = "v");
    std::vector<CK_OBJECT_HANDLE> findAll(CK_SESSION_HANDLE s);
    // The object's CKA_LABEL, or "<unreadable>" when it cannot be read.
    std::string labelOf(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h);
    CK_TOKEN_INFO tokenInfo(CK_SLOT_ID slot);
    // Finalises and initialises again, as a new process would.
    void reinitialize();

    std::string dir;
    CK_FUNCTION_LIST *p11 = nullptr;
};

#endif
