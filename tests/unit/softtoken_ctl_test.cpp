// softtoken-ctl: refused command lines, the status report and the program itself.
#include <dirent.h>
#include <sys/wait.h>

#include <cstdio>
#include <map>

#include "softtoken_test_support.h"
#include "tools/st_ctl.h"

namespace {

// Walks the tree under dir, recursing into directories and mapping each file's path relative to
// the top, such as "slot0/token.txt", to its contents; a directory that cannot be opened adds
// nothing.
void snapshot(const std::string &dir, const std::string &prefix, std::map<std::string, std::string> *files) {
    DIR *d = opendir(dir.c_str());
    if (!d) return;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        if (e->d_type == DT_DIR) snapshot(dir + "/" + name, prefix + name + "/", files);
        else (*files)[prefix + name] = stTestReadFile(dir + "/" + name);
    }
    closedir(d);
}

}  // namespace

class SoftTokenCtl : public SoftTokenTest {};

// Malformed command lines exit with 2, and well-formed commands the store refuses exit with 1; the
// messages show the fixture's store has two slots, with a token in slot 0 and slot 1 empty.
TEST_F(SoftTokenCtl, BadCommandLinesAreRefusedAndChangeNothing) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string message;
    } cases[] = {
        {{"frobnicate"}, 2, "unknown command \"frobnicate\""},
        {{"init"}, 2, "init needs --slots N"},
        {{"init", "--slots"}, 2, "option --slots needs a value"},
        {{"init", "--slots", "0"}, 2, "bad slot count \"0\" (1 to 64)"},
        {{"init", "--slots", "65"}, 2, "bad slot count \"65\" (1 to 64)"},
        {{"init", "--slots", "2x"}, 2, "bad slot count \"2x\" (1 to 64)"},
        {{"init", "--slots", "2", "--fast"}, 2, "unknown option \"--fast\" for init"},
        {{"init", "--slots", "2", "--pin-cost", "999"}, 2, "bad PIN cost \"999\" (1000 to 5000000 rounds)"},
        {{"init", "--slots", "2", "--pin-cost"}, 2, "option --pin-cost needs a value"},
        {{"insert", "1", "--pin-cost", "5000001"}, 2, "bad PIN cost \"5000001\" (1000 to 5000000 rounds)"},
        {{"init", "--slots", "3"}, 1, "a store already exists in " + dir + " (use --force to replace it)"},
        {{"insert"}, 2, "insert needs a slot number"},
        {{"insert", "-1"}, 2, "bad slot number \"-1\""},
        {{"insert", "one"}, 2, "bad slot number \"one\""},
        {{"insert", "2"}, 1, "slot 2 is out of range (the store has 2 slots)"},
        {{"insert", "64"}, 1, "slot 64 is out of range (the store has 2 slots)"},
        {{"insert", "0"}, 1, "slot 0 already holds a token (remove it first)"},
        {{"insert", "1", "--label"}, 2, "option --label needs a value"},
        {{"insert", "1", "--label", std::string(33, 'L')}, 2, "--label is longer than 32 bytes"},
        {{"insert", "1", "--manufacturer", std::string(33, 'M')}, 2, "--manufacturer is longer than 32 bytes"},
        {{"insert", "1", "--serial", std::string(17, '1')}, 2, "--serial is longer than 16 bytes"},
        {{"insert", "1", "--model", std::string(17, 'Q')}, 2, "--model is longer than 16 bytes"},
        {{"insert", "1", "--hw-version", "1"}, 2, "bad version \"1\" for --hw-version (MAJ.MIN, 0 to 255)"},
        {{"insert", "1", "--fw-version", "1.256"}, 2, "bad version \"1.256\" for --fw-version (MAJ.MIN, 0 to 255)"},
        {{"insert", "1", "--capacity", "-5"}, 2, "bad number \"-5\" for --capacity"},
        {{"insert", "1", "--capacity", "4294967296"}, 2, "bad number \"4294967296\" for --capacity"},
        {{"insert", "1", "--so-pin", "abc"}, 2, "--so-pin must be 4 to 32 bytes"},
        {{"insert", "1", "--so-pin", std::string(33, 'p')}, 2, "--so-pin must be 4 to 32 bytes"},
        {{"insert", "1", "--blank", "--so-pin", "abcd"}, 2, "--blank and --so-pin do not go together"},
        {{"insert", "1", "--colour", "red"}, 2, "unknown option \"--colour\" for insert"},
        {{"remove"}, 2, "remove needs a slot number"},
        {{"remove", "1"}, 1, "slot 1 holds no token"},
        {{"remove", "7"}, 1, "slot 7 is out of range (the store has 2 slots)"},
        {{"remove", "0", "now"}, 2, "too many arguments for remove"},
        {{"fault"}, 2, "fault needs FUNCTION CKR_NAME [COUNT] or clear"},
        {{"fault", "C_Login"}, 2, "fault needs FUNCTION CKR_NAME [COUNT] or clear"},
        {{"fault", "C_Frob", "CKR_OK"}, 2, "unknown function \"C_Frob\""},
        {{"fault", "C_Initialize", "CKR_DEVICE_ERROR"}, 2,
         "C_Initialize takes no faults (every entry point but C_GetFunctionList, C_Initialize and C_Finalize does)"},
        {{"fault", "C_Finalize", "CKR_DEVICE_ERROR"}, 2,
         "C_Finalize takes no faults (every entry point but C_GetFunctionList, C_Initialize and C_Finalize does)"},
        {{"fault", "C_GetFunctionList", "CKR_DEVICE_ERROR"}, 2,
         "C_GetFunctionList takes no faults (every entry point but C_GetFunctionList, C_Initialize and C_Finalize "
         "does)"},
        {{"fault", "C_Login", "CKR_NOPE"}, 2, "unknown return code \"CKR_NOPE\""},
        {{"fault", "C_Login", "0x1g"}, 2, "unknown return code \"0x1g\""},
        {{"fault", "C_Login", "CKR_PIN_LOCKED", "0"}, 2, "bad count \"0\" (a number from 1)"},
        {{"fault", "C_Login", "CKR_PIN_LOCKED", "two"}, 2, "bad count \"two\" (a number from 1)"},
        {{"fault", "C_Login", "CKR_PIN_LOCKED", "1", "2"}, 2, "too many arguments for fault"},
        {{"status", "now"}, 2, "too many arguments for status"},
    };
    // Comparing whole-tree snapshots taken before and after proves that no refused command wrote,
    // created or removed any file.
    std::map<std::string, std::string> before, after;
    snapshot(dir, "", &before);
    for (const Case &c : cases) {
        std::string out, err;
        std::string shown;
        // Joins the arguments so that a failing expectation names the case it belongs to.
        for (const std::string &a : c.args) shown += a + " ";
        EXPECT_EQ(c.code, stTestCtl(dir, c.args, &out, &err)) << shown;
        // Every error is one line on stderr, with the "softtoken-ctl: " prefix, and nothing is
        // printed on stdout.
        EXPECT_EQ("softtoken-ctl: " + c.message + "\n", err) << shown;
        EXPECT_EQ("", out) << shown;
    }
    snapshot(dir, "", &after);
    EXPECT_EQ(before, after);
}

// A plain TEST has no fixture store, so it makes its own directory and removes it at the end.
TEST(SoftTokenCtlNoStore, CommandsWithoutAStoreAndWithoutACommand) {
    std::string dir = stTestMakeDir("nostore");
    std::string out, err;
    // The "none" subdirectory does not exist, so status finds no store and exits with 1.
    EXPECT_EQ(1, stTestCtl(dir + "/none", {"status"}, &out, &err));
    EXPECT_EQ("softtoken-ctl: no store in " + dir + "/none (run softtoken-ctl init --slots N first)\n", err);
    err.clear();
    // stCtlRun is called directly so that --dir can be the last argument, with no value after it.
    EXPECT_EQ(2, stCtlRun({"--dir"}, &out, &err));
    EXPECT_EQ("softtoken-ctl: option --dir needs a value\n", err);
    err.clear();
    EXPECT_EQ(2, stTestCtl(dir, {}, &out, &err));
    // find returning 0 means the text starts the error output; the rest of the usage text is not
    // checked.
    EXPECT_EQ(0u, err.find("softtoken-ctl: no command given\nusage: softtoken-ctl [--dir DIR] COMMAND\n")) << err;
    stTestRemoveTree(dir);
}

TEST_F(SoftTokenCtl, StatusReportsEverySlotAndTheFaults) {
    // --force replaces the fixture's two-slot store with a three-slot one; 1000 is the lowest PIN
    // cost the refusal cases accept.
    ASSERT_EQ(0, stTestCtl(dir, {"init", "--slots", "3", "--force", "--pin-cost", "1000"}));
    ASSERT_EQ(0, stTestCtl(dir, {"insert", "0", "--serial", "S-0", "--capacity", "1000"}));
    // --blank leaves the token uninitialized, which status reports as "initialized: no" with no
    // PIN policy.
    ASSERT_EQ(0, stTestCtl(dir, {"insert", "1", "--label", "Second", "--serial", "S-1", "--model", "QV-E2",
                                 "--manufacturer", "Maker", "--hw-version", "2.1", "--fw-version", "3.14", "--blank"}));
    // The removed token is kept on disk, and status lists it as not present but kept for
    // re-insertion.
    ASSERT_EQ(0, stTestCtl(dir, {"remove", "1"}));
    std::string out;
    // A raw hex code is accepted, and with no count the fault stays, so both opens below return
    // it.
    ASSERT_EQ(0, stTestCtl(dir, {"fault", "C_OpenSession", "0x80000001"}, &out));
    EXPECT_EQ("fault set: C_OpenSession answers 0x80000001 until cleared\n", out);
    reinitialize();
    CK_SESSION_HANDLE s = 0;
    EXPECT_EQ(0x80000001UL, p11->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &s));
    EXPECT_EQ(0x80000001UL, p11->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &s));
    // Replaces the standing fault with CKR_OK for one call; the status below lists no
    // C_OpenSession fault, so that entry is gone once the call is used.
    ASSERT_EQ(0, stTestCtl(dir, {"fault", "C_OpenSession", "CKR_OK", "1"}));
    s = openSession(0);
    createData(s, "0123456789", true, false, "abcdefghij");
    // The wrong SO PIN shows in the status as "SO 1 of 10" failed logins.
    EXPECT_EQ(CKR_PIN_INCORRECT, login(s, CKU_SO, "wrong!"));
    // One of the two faulted calls is used by the next login, whatever PIN it carries, leaving "1
    // more call(s)" in the status.
    ASSERT_EQ(0, stTestCtl(dir, {"fault", "C_Login", "CKR_PIN_LOCKED", "2"}, &out));
    EXPECT_EQ("fault set: C_Login answers CKR_PIN_LOCKED for 2 call(s)\n", out);
    EXPECT_EQ(CKR_PIN_LOCKED, login(s, CKU_SO, "saffron"));

    // Slot 0 shows the values insert fills in for fields it was not given, and slot 2, never
    // inserted, shows only "empty".
    ASSERT_EQ(0, stTestCtl(dir, {"status"}, &out));
    EXPECT_EQ("store: " + dir +
                  "\n"
                  "slots: 3\n"
                  "slot 0: present\n"
                  "  label: Quenvar Model-R1\n"
                  "  serial: S-0\n"
                  "  model: QV-R1\n"
                  "  manufacturer: Quenvar\n"
                  "  versions: hardware 1.0, firmware 1.0\n"
                  "  initialized: yes\n"
                  "  user PIN set: no\n"
                  "  token key copies: user no, SO no\n"
                  "  failed logins: user 0 of 10, SO 1 of 10\n"
                  "  PIN cost: 1000 rounds\n"
                  "  policy: complexity 1, max failed logins 10, PIN length 4 to 16\n"
                  "  memory: 27 of 1000 bytes used\n"
                  "  objects: 1\n"
                  "slot 1: not present (token kept for re-insertion)\n"
                  "  label: Second\n"
                  "  serial: S-1\n"
                  "  model: QV-E2\n"
                  "  manufacturer: Maker\n"
                  "  versions: hardware 2.1, firmware 3.14\n"
                  "  initialized: no\n"
                  "  user PIN set: no\n"
                  "  token key copies: user no, SO no\n"
                  "  failed logins: user 0 of 10, SO 0 of 10\n"
                  "  PIN cost: 1000 rounds\n"
                  "  policy: none (model without PIN policy)\n"
                  "  memory: 0 of 65536 bytes used\n"
                  "  objects: 0\n"
                  "slot 2: empty\n"
                  "faults:\n"
                  "  C_Login answers CKR_PIN_LOCKED for 1 more call(s)\n",
              out);
    // clear drops every fault, after which status reports "faults: none".
    ASSERT_EQ(0, stTestCtl(dir, {"fault", "clear"}, &out));
    EXPECT_EQ("faults cleared\n", out);
    ASSERT_EQ(0, stTestCtl(dir, {"status"}, &out));
    EXPECT_NE(std::string::npos, out.find("\nfaults: none\n"));
}

// Runs the built program through the shell, to check that its real output and exit status match
// what the command returns.
TEST_F(SoftTokenCtl, TheProgramPrintsAndExitsLikeTheCommand) {
    // 2>&1 sends stderr into the pipe, so the error message is read together with stdout.
    std::string cmd = std::string(QTM_SOFTTOKEN_CTL) + " --dir " + dir + " remove 1 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(nullptr, p);
    char buf[256] = {0};
    size_t n = fread(buf, 1, sizeof buf - 1, p);
    // pclose returns a wait status, which is unpacked with WIFEXITED and WEXITSTATUS.
    int status = pclose(p);
    EXPECT_EQ("softtoken-ctl: slot 1 holds no token\n", std::string(buf, n));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(1, WEXITSTATUS(status));
    // The store directory comes from the environment instead of --dir; only stdout is read, and
    // pclose giving 0 means exit status 0.
    cmd = "QUENVAR_SOFTTOKEN_DIR=" + dir + " " + QTM_SOFTTOKEN_CTL + " insert 1";
    p = popen(cmd.c_str(), "r");
    n = fread(buf, 1, sizeof buf - 1, p);
    EXPECT_EQ(0, pclose(p));
    EXPECT_EQ("slot 1: new token inserted\n", std::string(buf, n));
}
