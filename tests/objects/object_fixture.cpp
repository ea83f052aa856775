/*
 * Test helpers for the object browser that build attribute templates, prepare a token, and drive
 * the live window. Attributes are typed values packed into byte vectors, and createObject turns a
 * list of them into a CK_ATTRIBUTE template for C_CreateObject. startWithToken must run first
 * because it opens fillSession, which every helper that creates objects, logs in or logs out uses.
 * display and remove send the two commands and then pump messages until the worker's last
 * observable steps have happened. The remaining helpers set list-view selection and read cell text
 * back for assertions.
 */
#include "object_fixture.h"

#include <commctrl.h>
#include <string.h>

#include "object_browser.h"

// Each login passes the PIN length as the literal 4 rather than measuring the string, so changing
// the PIN means changing those counts too.
const char kUserPin[] = "1234";
// These byte strings are stored as CKA_EC_PARAMS, and the listing test's expected key sizes depend
// on their exact bytes.
const std::vector<unsigned char> kP256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
const std::vector<unsigned char> kSecp521r1 = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23};
const std::vector<unsigned char> kBrainpoolP512r1 = {0x06, 0x09, 0x2B, 0x24, 0x03, 0x03, 0x02,
                                                     0x08, 0x01, 0x01, 0x0D};

// The CK_ULONG is copied in native width and byte order, so the value is sizeof(CK_ULONG) bytes,
// as ulong attributes expect.
Attr ulongAttr(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
    Attr a{type, std::vector<unsigned char>(sizeof value)};
    memcpy(a.value.data(), &value, sizeof value);
    return a;
}
// One byte, 1 or 0, the size of a CK_BBOOL.
Attr boolAttr(CK_ATTRIBUTE_TYPE type, bool value) { return Attr{type, {(unsigned char)(value ? 1 : 0)}}; }
Attr bytesAttr(CK_ATTRIBUTE_TYPE type, const std::vector<unsigned char> &value) { return Attr{type, value}; }
// No terminator is stored, so an empty string gives an empty value, which createObject sends as a
// null pointer with length 0.
Attr textAttr(CK_ATTRIBUTE_TYPE type, const std::string &text) {
    return Attr{type, std::vector<unsigned char>(text.begin(), text.end())};
}

std::vector<Attr> dataObject(const std::string &label, bool isPrivate) {
    return {ulongAttr(CKA_CLASS, CKO_DATA), textAttr(CKA_LABEL, label), boolAttr(CKA_PRIVATE, isPrivate)};
}

std::vector<Attr> keyObject(CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType, const std::string &label,
                            const std::vector<unsigned char> &id) {
    return {ulongAttr(CKA_CLASS, objectClass), ulongAttr(CKA_KEY_TYPE, keyType), textAttr(CKA_LABEL, label),
            bytesAttr(CKA_ID, id)};
}

// Each step returns on a fatal failure, because an ASSERT inside a called helper only leaves that
// helper and the next step would run on a broken setup.
void ObjectBrowserTest::startWithToken(bool adminMode, int slots) {
    makeStore(slots, {0});
    if (HasFatalFailure())
        return;
    startApp(adminMode);
    if (HasFatalFailure())
        return;
    // A read/write session is needed for C_InitPIN and for creating token objects.
    ASSERT_EQ(realList->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &fillSession),
              CKR_OK);
    ASSERT_EQ(realList->C_Login(fillSession, CKU_SO, (CK_UTF8CHAR_PTR) "saffron", 7), CKR_OK);
    ASSERT_EQ(realList->C_InitPIN(fillSession, (CK_UTF8CHAR_PTR)kUserPin, 4), CKR_OK);
    // Logging out leaves the token with a user PIN but not logged in, which is the state every
    // test starts from.
    ASSERT_EQ(realList->C_Logout(fillSession), CKR_OK);
}

// fillSession is reset so that loop tests calling TearDown then SetUp never close a handle left
// over from the previous round.
void ObjectBrowserTest::TearDown() {
    if (moduleLoaded && fillSession != 0)
        realList->C_CloseSession(fillSession);
    fillSession = 0;
    AppTest::TearDown();
}

CK_OBJECT_HANDLE ObjectBrowserTest::createObject(std::vector<Attr> attrs) {
    // attrs is taken by value, so adding CKA_TOKEN does not change the caller's list.
    attrs.push_back(boolAttr(CKA_TOKEN, true));
    std::vector<CK_ATTRIBUTE> templ;
    for (Attr &a : attrs)
        templ.push_back({a.type, a.value.empty() ? nullptr : a.value.data(), (CK_ULONG)a.value.size()});
    CK_OBJECT_HANDLE handle = 0;
    CK_RV rv = realList->C_CreateObject(fillSession, templ.data(), (CK_ULONG)templ.size(), &handle);
    // EXPECT rather than ASSERT lets the helper return a value; on failure the returned handle
    // stays 0.
    EXPECT_EQ(rv, CKR_OK) << "creating an object";
    return handle;
}

// The ASSERT only leaves this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
void ObjectBrowserTest::loginUser() {
    ASSERT_EQ(realList->C_Login(fillSession, CKU_USER, (CK_UTF8CHAR_PTR)kUserPin, 4), CKR_OK);
}

void ObjectBrowserTest::loginSo() {
    ASSERT_EQ(realList->C_Login(fillSession, CKU_SO, (CK_UTF8CHAR_PTR) "saffron", 7), CKR_OK);
}

void ObjectBrowserTest::logout() { ASSERT_EQ(realList->C_Logout(fillSession), CKR_OK); }

// Both workers call C_GetSessionInfo once, near their end; the listing
// worker enables the slot list after it, the removal worker clears
// workerBusy after it.
void ObjectBrowserTest::display(bool viaWindow) {
    // If before is 5, the handler's own call makes 6, and the wait needs 7 or more plus an enabled
    // slot list and a clear workerBusy, since the count alone is reached before the worker's last
    // step.
    long before = callCount(WRAP_C_GetSessionInfo);
    if (viaWindow)
        SendMessageW(mainWindow, WM_COMMAND, MAKEWPARAM(104, BN_CLICKED), 0);
    else
        displayObjectsCommand(mainWindow);
    // The handler runs on this thread and asks for the session state first.
    ASSERT_GE(callCount(WRAP_C_GetSessionInfo), before + 1) << "command 104 reached no handler";
    bool done = pumpUntil(
        [&] {
            return callCount(WRAP_C_GetSessionInfo) >= before + 2 && IsWindowEnabled(AppState.slotListView) &&
                   !AppState.workerBusy;
        },
        60000);
    ASSERT_TRUE(done) << "the listing worker did not finish";
}

void ObjectBrowserTest::remove(bool viaWindow) {
    // The handler asks for confirmation instead of the session state, so here only the worker's
    // single call is waited for.
    long before = callCount(WRAP_C_GetSessionInfo);
    size_t boxes = recordedMessageBoxCount();
    if (viaWindow)
        SendMessageW(mainWindow, WM_COMMAND, MAKEWPARAM(105, BN_CLICKED), 0);
    else
        deleteObjectsCommand(mainWindow);
    // The handler runs on this thread and asks for confirmation first.
    ASSERT_EQ(recordedMessageBoxCount(), boxes + 1) << "command 105 reached no handler";
    bool done = pumpUntil([&] { return callCount(WRAP_C_GetSessionInfo) >= before + 1 && !AppState.workerBusy; },
                          60000);
    ASSERT_TRUE(done) << "the removal worker did not finish";
}

void ObjectBrowserTest::selectObjectRows(const std::vector<int> &rows) {
    // Index -1 applies the state change to every item, so all rows are deselected first and the
    // result is exactly the given rows.
    LVITEMW item;
    memset(&item, 0, sizeof item);
    item.stateMask = LVIS_SELECTED;
    item.state = 0;
    SendMessageW(AppState.objectListView, LVM_SETITEMSTATE, (WPARAM)-1, (LPARAM)&item);
    item.state = LVIS_SELECTED;
    for (int row : rows)
        SendMessageW(AppState.objectListView, LVM_SETITEMSTATE, (WPARAM)row, (LPARAM)&item);
}

// Clearing selection and focus first means that selecting the same row again still counts as a
// selection change, which the window treats as a new selection. A negative row leaves no slot
// selected.
void ObjectBrowserTest::reselectSlot(int row) {
    LVITEMW item;
    memset(&item, 0, sizeof item);
    item.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    SendMessageW(AppState.slotListView, LVM_SETITEMSTATE, (WPARAM)-1, (LPARAM)&item);
    if (row < 0)
        return;
    item.state = LVIS_SELECTED | LVIS_FOCUSED;
    SendMessageW(AppState.slotListView, LVM_SETITEMSTATE, (WPARAM)row, (LPARAM)&item);
}

// Cell 0 of each row is the handle column, as the listing tests compare it with the handles.
std::vector<std::vector<std::wstring>> ObjectBrowserTest::objectRows() const {
    std::vector<std::vector<std::wstring>> rows;
    for (int row = 0; row < rowCount(AppState.objectListView); ++row) {
        std::vector<std::wstring> cells;
        for (int column = 0; column < OBJECT_COLUMN_COUNT; ++column)
            cells.push_back(cellText(AppState.objectListView, row, column));
        rows.push_back(cells);
    }
    return rows;
}

std::vector<std::wstring> ObjectBrowserTest::objectColumn(int column) const {
    std::vector<std::wstring> cells;
    for (int row = 0; row < rowCount(AppState.objectListView); ++row)
        cells.push_back(cellText(AppState.objectListView, row, column));
    return cells;
}
