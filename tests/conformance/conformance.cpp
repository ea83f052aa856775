// The fixture every conformance test runs in, and the helpers it shares.
#include "conformance.h"

#include <cstring>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <iomanip>
#include <sstream>

#include "platform.h"

// Filled in by readSuiteConfig and read by the fixture for the module path, the module's kind, the
// control tool and the SoftHSM2 token folder.
SuiteConfig g_config;

// Fixed PINs and token label: SetUp hands them to softhsm2-util, and SetUp also uses kFactoryLabel
// to find that token among SoftHSM2's slots.
const char kSoPin[] = "saffron";
const char kUserPin[] = "135790";
const char kFactoryLabel[] = "Quenvar Model-R1";

// A module thread that never came back (a blocked call after a failed test)
// would crash once the module is unloaded; such a module stays loaded.
bool g_moduleStuck = false;

// Every field is read from the environment before any check, so g_config may be partly filled when
// false is returned with the reason in error. Kind and module are always required and the control
// tool only for our module; bridged is on only for the exact value 1.
bool readSuiteConfig(std::string* error) {
    std::string kind = getEnv("QTM_P11_KIND");
    g_config.module = getEnv("QTM_P11_MODULE");
    g_config.ctl = getEnv("QTM_P11_CTL");
    g_config.bridged = getEnv("QTM_P11_BRIDGED") == "1";
    g_config.softhsmToken = getEnv("QTM_P11_SOFTHSM_TOKEN");
    if (kind == "ours") {
        g_config.kind = KIND_OURS;
    } else if (kind == "softhsm") {
        g_config.kind = KIND_SOFTHSM;
    } else {
        *error = "QTM_P11_KIND must be \"ours\" or \"softhsm\"";
        return false;
    }
    if (g_config.module.empty()) {
        *error = "QTM_P11_MODULE must name the module to test";
        return false;
    }
    if (g_config.kind == KIND_OURS && g_config.ctl.empty()) {
        *error = "QTM_P11_CTL must name softtoken-ctl for QTM_P11_KIND=ours";
        return false;
    }
    return true;
}

// The length comes from strlen, so no terminating NUL is passed to the module.
CK_UTF8CHAR_PTR pinBytes(const char* pin) { return (CK_UTF8CHAR_PTR)pin; }
CK_ULONG pinLen(const char* pin) { return (CK_ULONG)std::strlen(pin); }

// Names the return values listed in the table by a linear search. Any other value prints as 0x and
// at least eight zero-padded hex digits, so 0x150 gives 0x00000150.
std::string rvName(CK_RV rv) {
    static const struct {
        CK_RV rv;
        const char* name;
    } names[] = {
#define QTM_RV(name) {name, #name},
        QTM_RV(CKR_OK) QTM_RV(CKR_HOST_MEMORY) QTM_RV(CKR_SLOT_ID_INVALID) QTM_RV(CKR_GENERAL_ERROR)
        QTM_RV(CKR_FUNCTION_FAILED) QTM_RV(CKR_ARGUMENTS_BAD) QTM_RV(CKR_NO_EVENT)
        QTM_RV(CKR_CANT_LOCK) QTM_RV(CKR_ATTRIBUTE_READ_ONLY) QTM_RV(CKR_ATTRIBUTE_SENSITIVE)
        QTM_RV(CKR_ATTRIBUTE_TYPE_INVALID) QTM_RV(CKR_ATTRIBUTE_VALUE_INVALID)
        QTM_RV(CKR_DEVICE_ERROR) QTM_RV(CKR_DEVICE_MEMORY) QTM_RV(CKR_DEVICE_REMOVED)
        QTM_RV(CKR_FUNCTION_NOT_PARALLEL) QTM_RV(CKR_FUNCTION_NOT_SUPPORTED)
        QTM_RV(CKR_KEY_HANDLE_INVALID) QTM_RV(CKR_MECHANISM_INVALID)
        QTM_RV(CKR_OBJECT_HANDLE_INVALID) QTM_RV(CKR_OPERATION_ACTIVE)
        QTM_RV(CKR_OPERATION_NOT_INITIALIZED) QTM_RV(CKR_PIN_INCORRECT) QTM_RV(CKR_PIN_INVALID)
        QTM_RV(CKR_PIN_LEN_RANGE) QTM_RV(CKR_PIN_EXPIRED) QTM_RV(CKR_PIN_LOCKED)
        QTM_RV(CKR_SESSION_CLOSED) QTM_RV(CKR_SESSION_COUNT) QTM_RV(CKR_SESSION_HANDLE_INVALID)
        QTM_RV(CKR_SESSION_PARALLEL_NOT_SUPPORTED) QTM_RV(CKR_SESSION_READ_ONLY)
        QTM_RV(CKR_SESSION_EXISTS) QTM_RV(CKR_SESSION_READ_ONLY_EXISTS)
        QTM_RV(CKR_SESSION_READ_WRITE_SO_EXISTS) QTM_RV(CKR_TEMPLATE_INCOMPLETE)
        QTM_RV(CKR_TEMPLATE_INCONSISTENT) QTM_RV(CKR_TOKEN_NOT_PRESENT)
        QTM_RV(CKR_TOKEN_NOT_RECOGNIZED) QTM_RV(CKR_TOKEN_WRITE_PROTECTED)
        QTM_RV(CKR_USER_ALREADY_LOGGED_IN) QTM_RV(CKR_USER_NOT_LOGGED_IN)
        QTM_RV(CKR_USER_PIN_NOT_INITIALIZED) QTM_RV(CKR_USER_TYPE_INVALID)
        QTM_RV(CKR_USER_ANOTHER_ALREADY_LOGGED_IN) QTM_RV(CKR_USER_TOO_MANY_TYPES)
        QTM_RV(CKR_BUFFER_TOO_SMALL) QTM_RV(CKR_CRYPTOKI_NOT_INITIALIZED)
        QTM_RV(CKR_CRYPTOKI_ALREADY_INITIALIZED) QTM_RV(CKR_MUTEX_BAD)
        QTM_RV(CKR_FUNCTION_REJECTED) QTM_RV(CKR_KEY_TYPE_INCONSISTENT) QTM_RV(CKR_KEY_FUNCTION_NOT_PERMITTED)
        QTM_RV(CKR_MECHANISM_PARAM_INVALID) QTM_RV(CKR_ACTION_PROHIBITED) QTM_RV(CKR_KEY_SIZE_RANGE)
#undef QTM_RV
    };
    for (const auto& entry : names)
        if (entry.rv == rv) return entry.name;
    std::ostringstream text;
    text << "0x" << std::hex << std::setw(8) << std::setfill('0') << (unsigned long)rv;
    return text.str();
}

// Comparison and printing for the Rv wrapper, so assertion messages show names such as
// CKR_PIN_INCORRECT instead of numbers.
bool operator==(Rv a, Rv b) { return a.value == b.value; }
std::ostream& operator<<(std::ostream& os, Rv rv) { return os << rvName(rv.value); }

// Cuts the text to width, then pads it with spaces to exactly width: "abc" at width 5 becomes "abc
// ". Token labels are compared in this blank-padded 32-byte form.
std::string padded(const std::string& text, size_t width) {
    std::string result = text.substr(0, width);
    result.resize(width, ' ');
    return result;
}

// Takes exactly width bytes, NULs included, because token info fields have a fixed length and no
// terminator.
std::string field(const CK_UTF8CHAR* bytes, size_t width) {
    return std::string((const char*)bytes, width);
}

// ---------------------------------------------------------------------------
// Set-up and tear-down

void P11Test::SetUp() {
    dir_ = makeTempDir();
    ASSERT_FALSE(dir_.empty()) << "cannot make a temporary folder";
    if (isOurs()) {
        store_ = joinPath(dir_, "store");
        // Set before load() at the end of SetUp, like SOFTHSM2_CONF in the other branch.
        setEnv("QUENVAR_SOFTTOKEN_DIR", store_);
        // Two slots with a token inserted only in slot 0; slot 1 stays empty and becomes
        // emptySlot_ below.
        ctlOk("init --slots 2 --pin-cost 1000");
        ctlOk("insert 0");
    } else {
        std::string tokens = joinPath(dir_, "tokens");
        std::string conf = joinPath(dir_, "softhsm2.conf");
        std::error_code error;
        ASSERT_TRUE(std::filesystem::create_directories(tokens, error)) << error.message();
        // Behind the bridge SoftHSM2 reads native paths (the bridge hands the
        // variable on as it is, see QUENVAR_NATIVE_ENV).
        std::string moduleTokens = g_config.bridged ? nativePath(tokens) : tokens;
        ASSERT_TRUE(writeFile(conf, "directories.tokendir = " + moduleTokens +
                                        "\nobjectstore.backend = file\nlog.level = ERROR\n"));
        setEnv("SOFTHSM2_CONF", g_config.bridged ? nativePath(conf) : conf);
        if (g_config.bridged) {
            ASSERT_FALSE(g_config.softhsmToken.empty()) << "QTM_P11_SOFTHSM_TOKEN names no token folder";
            std::filesystem::copy(std::filesystem::path(g_config.softhsmToken), std::filesystem::path(tokens),
                                  std::filesystem::copy_options::recursive, error);
            ASSERT_FALSE(error) << error.message();
        } else {
            std::string log = joinPath(dir_, "softhsm2-util.log");
            // Initializes the first free SoftHSM2 slot with the factory label and both PINs. The
            // tool's output goes to a log that is shown only if the tool exits non-zero.
            int code = runProgram("softhsm2-util",
                                  std::string("--init-token --free --label \"") + kFactoryLabel +
                                      "\" --so-pin " + kSoPin + " --pin " + kUserPin,
                                  log);
            ASSERT_EQ(0, code) << readFile(log);
        }
    }
    ASSERT_TRUE(load());
    ASSERT_RV(CKR_OK, initialize());

    CK_ULONG count = 0;
    ASSERT_RV(CKR_OK, p11_->C_GetSlotList(CK_FALSE, nullptr, &count));
    // The count comes first, then the list. The extra entry keeps data() non-null when the count
    // is 0, and resize then keeps only the slots actually returned.
    std::vector<CK_SLOT_ID> slots(count + 1);
    ASSERT_RV(CKR_OK, p11_->C_GetSlotList(CK_FALSE, slots.data(), &count));
    slots.resize(count);
    if (isOurs()) {
        slot_ = 0;
        emptySlot_ = 1;
    } else {
        // Picks the slot whose 32-byte blank-padded label equals the factory label; if several
        // match, the last one wins.
        bool found = false;
        for (CK_SLOT_ID slot : slots) {
            CK_TOKEN_INFO info;
            if (p11_->C_GetTokenInfo(slot, &info) == CKR_OK &&
                field(info.label, 32) == padded(kFactoryLabel, 32)) {
                slot_ = slot;
                found = true;
            }
        }
        ASSERT_TRUE(found) << "SoftHSM2 does not show the token it was given";
    }
    // Starts at 0x7FFF0000 and steps up until no listed slot has that ID, rescanning the whole
    // list after each step: with 0x7FFF0000 and 0x7FFF0001 listed it ends at 0x7FFF0002.
    invalidSlot_ = 0x7FFF0000UL;
    for (bool clash = true; clash;) {
        clash = false;
        for (CK_SLOT_ID slot : slots)
            if (slot == invalidSlot_) clash = true;
        if (clash) ++invalidSlot_;
    }
}

void P11Test::TearDown() {
    if (initialized_) finalize();
    unload();
    if (HasFailure()) {
        // On failure the folder, with its store and logs, is kept and its path printed.
        std::cout << "[ kept     ] " << dir_ << "\n";
    } else {
        removeTree(dir_);
    }
}

// Failures are recorded with ADD_FAILURE, which does not stop the test, and reported by returning
// false so that callers can ASSERT on the result.
bool P11Test::load() {
    std::string error;
    library_ = loadLibrary(g_config.module, &error);
    if (!library_) {
        ADD_FAILURE() << "cannot load " << g_config.module << ": " << error;
        return false;
    }
    CK_C_GetFunctionList getList = (CK_C_GetFunctionList)librarySymbol(library_, "C_GetFunctionList");
    if (!getList) {
        ADD_FAILURE() << g_config.module << " has no C_GetFunctionList";
        return false;
    }
    CK_RV rv = getList(&p11_);
    if (rv != CKR_OK || !p11_) {
        ADD_FAILURE() << "C_GetFunctionList answered " << rvName(rv);
        return false;
    }
    return true;
}

void P11Test::unload() {
    // While g_moduleStuck is set, a thread may still be inside the module, so the library stays
    // loaded. The pointers are cleared either way so that no call goes through them.
    if (!g_moduleStuck) unloadLibrary(library_);
    library_ = nullptr;
    p11_ = nullptr;
}

int P11Test::ctl(const std::string& args) {
    std::string log = joinPath(dir_, "ctl.log");
    // The tool's output goes to ctl.log in the test folder and is printed, with the exit code,
    // only when the tool fails.
    int code = runProgram(g_config.ctl, args, log);
    if (code != 0) std::cout << "softtoken-ctl " << args << " -> " << code << "\n" << readFile(log);
    return code;
}

void P11Test::ctlOk(const std::string& args) {
    ASSERT_EQ(0, ctl(args)) << "softtoken-ctl " << args;
}

CK_RV P11Test::initialize() {
    // There are no mutex callbacks and CKF_OS_LOCKING_OK is set, so the module may use the
    // operating system's locking. initialized_ follows only successful calls, which tells TearDown
    // whether to finalize.
    CK_C_INITIALIZE_ARGS args = {};
    args.flags = CKF_OS_LOCKING_OK;
    CK_RV rv = p11_->C_Initialize(&args);
    if (rv == CKR_OK) initialized_ = true;
    return rv;
}

CK_RV P11Test::finalize() {
    CK_RV rv = p11_->C_Finalize(nullptr);
    if (rv == CKR_OK) initialized_ = false;
    return rv;
}

void P11Test::restart() {
    ASSERT_RV(CKR_OK, finalize());
    ASSERT_RV(CKR_OK, initialize());
}

// Unlike restart, it also goes through unload and load, and it finalizes first only if still
// initialized.
void P11Test::reload() {
    if (initialized_) ASSERT_RV(CKR_OK, finalize());
    unload();
    ASSERT_TRUE(load());
    ASSERT_RV(CKR_OK, initialize());
}

// ---------------------------------------------------------------------------
// Sessions and login

CK_SESSION_HANDLE P11Test::openSession(bool readWrite, CK_SLOT_ID slot) {
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    // Every session is serial, and read-write only on request. On failure the handle stays
    // CK_INVALID_HANDLE unless the module wrote it.
    CK_FLAGS flags = CKF_SERIAL_SESSION | (readWrite ? CKF_RW_SESSION : 0);
    CK_RV rv = p11_->C_OpenSession(slot, flags, nullptr, nullptr, &session);
    EXPECT_RV(CKR_OK, rv) << "C_OpenSession";
    return session;
}

CK_RV P11Test::login(CK_SESSION_HANDLE session, CK_USER_TYPE user, const char* pin) {
    return p11_->C_Login(session, user, pinBytes(pin), pinLen(pin));
}

CK_SESSION_HANDLE P11Test::userSession() {
    // setUserPin logs the SO out and closes its session first, because the user login here would
    // be refused while the SO is logged in on the same token.
    setUserPin(kUserPin);
    CK_SESSION_HANDLE session = openSession(true);
    EXPECT_RV(CKR_OK, login(session, CKU_USER, kUserPin));
    return session;
}

CK_TOKEN_INFO P11Test::tokenInfo(CK_SLOT_ID slot) {
    CK_TOKEN_INFO info;
    std::memset(&info, 0, sizeof(info));
    EXPECT_RV(CKR_OK, p11_->C_GetTokenInfo(slot, &info)) << "C_GetTokenInfo";
    return info;
}

CK_STATE P11Test::sessionState(CK_SESSION_HANDLE session) {
    CK_SESSION_INFO info;
    std::memset(&info, 0, sizeof(info));
    EXPECT_RV(CKR_OK, p11_->C_GetSessionInfo(session, &info)) << "C_GetSessionInfo";
    return info.state;
}

void P11Test::setUserPin(const char* pin) {
    CK_SESSION_HANDLE session = openSession(true);
    ASSERT_RV(CKR_OK, login(session, CKU_SO, kSoPin));
    ASSERT_RV(CKR_OK, p11_->C_InitPIN(session, pinBytes(pin), pinLen(pin)));
    // Login is per token: another open session would keep the SO logged in.
    ASSERT_RV(CKR_OK, p11_->C_Logout(session));
    ASSERT_RV(CKR_OK, p11_->C_CloseSession(session));
}

void P11Test::setPinPolicy(CK_ULONG complexity, CK_ULONG maxFailed, CK_ULONG minLen,
                           CK_ULONG maxLen) {
    // The same SO login, logout and close pattern as setUserPin, wrapped around the module's
    // C_SetPinPolicy on slot_.
    CK_SESSION_HANDLE session = openSession(true);
    ASSERT_RV(CKR_OK, login(session, CKU_SO, kSoPin));
    ASSERT_RV(CKR_OK, p11_->C_SetPinPolicy(slot_, session, complexity, maxFailed, minLen, maxLen));
    ASSERT_RV(CKR_OK, p11_->C_Logout(session));
    ASSERT_RV(CKR_OK, p11_->C_CloseSession(session));
}

// ---------------------------------------------------------------------------
// Objects

CK_RV P11Test::createData(CK_SESSION_HANDLE session, const std::string& label, bool token,
                          bool priv, const std::string& value, CK_OBJECT_HANDLE* object) {
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL isToken = token ? CK_TRUE : CK_FALSE;
    CK_BBOOL isPrivate = priv ? CK_TRUE : CK_FALSE;
    CK_ATTRIBUTE tmpl[] = {
        {CKA_CLASS, &cls, sizeof(cls)},
        {CKA_TOKEN, &isToken, 1},
        {CKA_PRIVATE, &isPrivate, 1},
        {CKA_LABEL, (void*)label.data(), (CK_ULONG)label.size()},
        {CKA_VALUE, (void*)value.data(), (CK_ULONG)value.size()},
    };
    *object = CK_INVALID_HANDLE;
    return p11_->C_CreateObject(session, tmpl, 5, object);
}

CK_OBJECT_HANDLE P11Test::createDataOk(CK_SESSION_HANDLE session, const std::string& label,
                                       bool token, bool priv, const std::string& value) {
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    EXPECT_RV(CKR_OK, createData(session, label, token, priv, value, &object)) << label;
    return object;
}

std::vector<CK_OBJECT_HANDLE> P11Test::find(CK_SESSION_HANDLE session, CK_ATTRIBUTE* tmpl,
                                            CK_ULONG count) {
    std::vector<CK_OBJECT_HANDLE> found;
    CK_RV rv = p11_->C_FindObjectsInit(session, tmpl, count);
    EXPECT_RV(CKR_OK, rv) << "C_FindObjectsInit";
    if (rv != CKR_OK) return found;
    for (;;) {
        // Batches of three make any find of more than three objects take several C_FindObjects
        // calls; the loop ends on an empty batch or on an error.
        CK_OBJECT_HANDLE batch[3];
        CK_ULONG n = 0;
        rv = p11_->C_FindObjects(session, batch, 3, &n);
        EXPECT_RV(CKR_OK, rv) << "C_FindObjects";
        if (rv != CKR_OK || n == 0) break;
        found.insert(found.end(), batch, batch + n);
    }
    // Reached after any C_FindObjects outcome once Init has succeeded, so the find is always
    // closed.
    EXPECT_RV(CKR_OK, p11_->C_FindObjectsFinal(session));
    return found;
}

std::vector<CK_OBJECT_HANDLE> P11Test::findByLabel(CK_SESSION_HANDLE session,
                                                   const std::string& label) {
    CK_ATTRIBUTE tmpl[] = {{CKA_LABEL, (void*)label.data(), (CK_ULONG)label.size()}};
    return find(session, tmpl, 1);
}

std::string P11Test::attribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                               CK_ATTRIBUTE_TYPE type, CK_RV* rv) {
    // Two calls: the first, with a null pointer, asks only for the length, and the second fills a
    // buffer of that size. An error or CK_UNAVAILABLE_INFORMATION gives an empty string with the
    // code in rv, and a zero length skips the second call.
    CK_ATTRIBUTE entry = {type, nullptr, 0};
    *rv = p11_->C_GetAttributeValue(session, object, &entry, 1);
    if (*rv != CKR_OK || entry.ulValueLen == CK_UNAVAILABLE_INFORMATION) return std::string();
    std::string value(entry.ulValueLen, '\0');
    entry.pValue = value.empty() ? nullptr : &value[0];
    if (value.empty()) return value;
    *rv = p11_->C_GetAttributeValue(session, object, &entry, 1);
    // The second call may report fewer bytes, or unavailable, so the string is cut to what was
    // written.
    value.resize(entry.ulValueLen == CK_UNAVAILABLE_INFORMATION ? 0 : entry.ulValueLen);
    return value;
}

CK_ULONG P11Test::ulongAttribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                 CK_ATTRIBUTE_TYPE type) {
    // Preset to CK_UNAVAILABLE_INFORMATION so that a value the module never wrote shows up as
    // that.
    CK_ULONG value = CK_UNAVAILABLE_INFORMATION;
    CK_ATTRIBUTE entry = {type, &value, sizeof(value)};
    EXPECT_RV(CKR_OK, p11_->C_GetAttributeValue(session, object, &entry, 1)) << "attribute 0x"
                                                                            << std::hex << type;
    EXPECT_EQ(sizeof(CK_ULONG), entry.ulValueLen);
    return value;
}

bool P11Test::boolAttribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                            CK_ATTRIBUTE_TYPE type) {
    // 0xEE is neither CK_TRUE nor CK_FALSE, so a value the module never wrote fails the check
    // below.
    CK_BBOOL value = 0xEE;
    CK_ATTRIBUTE entry = {type, &value, 1};
    EXPECT_RV(CKR_OK, p11_->C_GetAttributeValue(session, object, &entry, 1)) << "attribute 0x"
                                                                            << std::hex << type;
    EXPECT_EQ(1u, entry.ulValueLen);
    EXPECT_TRUE(value == CK_TRUE || value == CK_FALSE) << "not a boolean: " << int(value);
    return value == CK_TRUE;
}

// ---------------------------------------------------------------------------
// Templates

Template& Template::bytes(CK_ATTRIBUTE_TYPE type, const std::string& value) {
    // The value is copied into storage and the attribute points at that copy; an empty value gets
    // a null pointer and length 0.
    storage.push_back(value);
    std::string& kept = storage.back();
    attrs.push_back({type, kept.empty() ? nullptr : &kept[0], (CK_ULONG)kept.size()});
    return *this;
}

Template& Template::boolean(CK_ATTRIBUTE_TYPE type, bool value) {
    return bytes(type, std::string(1, value ? '\x01' : '\x00'));
}

Template& Template::ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
    // The raw bytes of the value, in host byte order and at the host's CK_ULONG size.
    return bytes(type, std::string((const char*)&value, sizeof(value)));
}

CK_RV P11Test::create(CK_SESSION_HANDLE session, Template& tmpl, CK_OBJECT_HANDLE* object) {
    *object = CK_INVALID_HANDLE;
    return p11_->C_CreateObject(session, tmpl.attrs.data(), (CK_ULONG)tmpl.attrs.size(), object);
}

// ---------------------------------------------------------------------------
// Slot event waits on a thread of their own

struct EventWaiter {
    std::mutex mutex;
    std::condition_variable changed;
    // The wait thread writes started and done under mutex and announces each on changed; result
    // means something only once done is set.
    bool started = false;
    bool done = false;
    SlotEvent result = {CKR_GENERAL_ERROR, 0};
    std::thread thread;
};

EventWaiter* startEventWait(CK_FUNCTION_LIST* p11, CK_FLAGS flags) {
    // Shared with the thread, which may outlive a failed test (then leaked).
    auto* waiter = new EventWaiter;
    // started is set just before C_WaitForSlotEvent is called, so a true eventWaitStarted means
    // the thread is about to wait, not that it is already blocked in the module.
    waiter->thread = std::thread([waiter, p11, flags] {
        {
            std::lock_guard<std::mutex> lock(waiter->mutex);
            waiter->started = true;
        }
        waiter->changed.notify_all();
        // A marker value, so that a slot the module never wrote can be told apart in the result.
        CK_SLOT_ID slot = 0xEEEE;
        CK_RV rv = p11->C_WaitForSlotEvent(flags, &slot, nullptr);
        {
            std::lock_guard<std::mutex> lock(waiter->mutex);
            waiter->result = {rv, slot};
            waiter->done = true;
        }
        waiter->changed.notify_all();
    });
    return waiter;
}

bool eventWaitStarted(EventWaiter* waiter, int deadlineMs) {
    std::unique_lock<std::mutex> lock(waiter->mutex);
    return waiter->changed.wait_for(lock, std::chrono::milliseconds(deadlineMs),
                                    [waiter] { return waiter->started; });
}

bool finishEventWait(EventWaiter* waiter, int deadlineMs, SlotEvent* result) {
    bool done;
    {
        std::unique_lock<std::mutex> lock(waiter->mutex);
        // The result is copied under the lock. The thread is joined and the waiter freed only
        // after done was seen, so the pointer must not be used after a true return.
        done = waiter->changed.wait_for(lock, std::chrono::milliseconds(deadlineMs),
                                        [waiter] { return waiter->done; });
        if (done) *result = waiter->result;
    }
    if (!done) return false;
    waiter->thread.join();
    delete waiter;
    return true;
}

void abandonEventWait(EventWaiter* waiter) {
    // The thread is still inside the module: leave both behind.
    g_moduleStuck = true;
    // Detaching leaves the waiter object unfreed, because the thread may still write to it.
    waiter->thread.detach();
}

bool P11Test::waitForEvent(int deadlineMs, SlotEvent* result) {
    // Flags 0 request a blocking wait, without CKF_DONT_BLOCK.
    return awaitEvent(startEventWait(p11_, 0), deadlineMs, result);
}

bool P11Test::awaitEvent(EventWaiter* waiter, int deadlineMs, SlotEvent* result) {
    if (finishEventWait(waiter, deadlineMs, result)) return true;
    ADD_FAILURE() << "C_WaitForSlotEvent did not return within " << deadlineMs << " ms";
    // If finalize succeeds, initialized_ is cleared and TearDown does not finalize again.
    finalize();  // ends the wait in a working module
    SlotEvent ignored;
    // After finalize the thread gets 5000 ms more; if it still has not returned, it is abandoned
    // and the module stays loaded.
    if (!finishEventWait(waiter, 5000, &ignored)) abandonEventWait(waiter);
    return false;
}
