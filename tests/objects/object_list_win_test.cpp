// "Display objects" in the live window against a software token filled by the
// test: the eight column texts of every kind of object, labels, the error
// messages, private objects and the not-logged-in hint, and the restored
// controls.
#include <windows.h>

#include <commctrl.h>
#include <string.h>

#include "object_browser.h"
#include "object_fixture.h"
#include "object_rules.h"

namespace {

using Row = std::vector<std::wstring>;

// Consecutive values start at first and wrap past 255 through the cast, so bytes(3, 0x10) gives 10
// 11 12.
std::vector<unsigned char> bytes(size_t n, unsigned char first) {
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = (unsigned char)(first + i);
    return v;
}

// Two uppercase digits per byte with no separator, so {0x01, 0xAB} becomes "01AB", the form of the
// ID column.
std::wstring hexOf(const std::vector<unsigned char> &v) {
    std::wstring text;
    const wchar_t *digits = L"0123456789ABCDEF";
    for (unsigned char b : v) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// The module reports this handle's class as a hardware feature: the software
// token only stores the five ordinary classes.
CK_OBJECT_HANDLE featureHandle = 0;
// The real module answers first, and only the returned class value of featureHandle is
// overwritten. The module's return code is passed on unchanged.
CK_RV CK_CALL_SPEC classAsHardwareFeature(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                          CK_ATTRIBUTE_PTR templ, CK_ULONG count) {
    CK_RV rv = wrappedInner()->C_GetAttributeValue(session, object, templ, count);
    if (object == featureHandle)
        for (CK_ULONG i = 0; i < count; ++i)
            if (templ[i].type == CKA_CLASS)
                *(CK_ULONG *)templ[i].pValue = CKO_HW_FEATURE;
    return rv;
}

TEST_F(ObjectBrowserTest, EveryKindOfObjectShowsItsColumns) {
    startWithToken();
    ASSERT_NO_FATAL_FAILURE(loginUser());
    const std::vector<unsigned char> pairId = {0x01, 0xAB};
    std::vector<unsigned char> modulus(256, 0x5A);
    modulus[0] = 0xC1; // top bit set: 2048 bits
    // One hundred bytes is the longest ID the listing shows; a 101-byte ID ends the listing with a
    // read error, as a later test shows.
    const std::vector<unsigned char> id100 = bytes(100, 0x10);

    std::vector<CK_OBJECT_HANDLE> handles;
    // Handles are recorded in creation order, and the expected table assumes the listing returns
    // objects in that order.
    auto add = [&](std::vector<Attr> attrs, std::vector<Attr> extra = {}) {
        attrs.insert(attrs.end(), extra.begin(), extra.end());
        handles.push_back(createObject(attrs));
    };
    add(dataObject("notes"));
    add({ulongAttr(CKA_CLASS, CKO_CERTIFICATE), ulongAttr(CKA_CERTIFICATE_TYPE, CKC_X_509),
         textAttr(CKA_LABEL, "Alice"), bytesAttr(CKA_ID, pairId), bytesAttr(CKA_VALUE, {0x30, 0x03, 0x02, 0x01, 0x01})});
    add(keyObject(CKO_PUBLIC_KEY, CKK_RSA, "Alice", pairId),
        {bytesAttr(CKA_MODULUS, modulus), boolAttr(CKA_MODIFIABLE, false)});
    add(keyObject(CKO_PRIVATE_KEY, CKK_RSA, "Alice", pairId),
        {bytesAttr(CKA_MODULUS, modulus), boolAttr(CKA_EXTRACTABLE, false)});
    add(keyObject(CKO_PUBLIC_KEY, CKK_EC, "p256", {0x02}), {bytesAttr(CKA_EC_PARAMS, kP256)});
    add(keyObject(CKO_PRIVATE_KEY, CKK_EC, "p521", {0x03}), {bytesAttr(CKA_EC_PARAMS, kSecp521r1)});
    add(keyObject(CKO_PUBLIC_KEY, CKK_EC, "bp512", {0x04}), {bytesAttr(CKA_EC_PARAMS, kBrainpoolP512r1)});
    // The listing does not map these parameters to a size, so the size column is "N/A".
    add(keyObject(CKO_PUBLIC_KEY, CKK_EC, "ed", {0x05}), {bytesAttr(CKA_EC_PARAMS, {0x06, 0x03, 0x2B, 0x65, 0x70})});
    add(keyObject(CKO_SECRET_KEY, CKK_AES, "aes", {0x06}), {bytesAttr(CKA_VALUE, bytes(32, 1))});
    // With an empty ID, the ID cell is empty and CKK_DES2 shows as "Unknown Secret key".
    add(keyObject(CKO_SECRET_KEY, CKK_DES2, "des2", {}), {bytesAttr(CKA_VALUE, bytes(16, 1))});
    add(keyObject(CKO_SECRET_KEY, CKK_DES, "des", {0x07}), {bytesAttr(CKA_VALUE, bytes(8, 1))});
    add(keyObject(CKO_SECRET_KEY, CKK_DES3, "des3", {0x08}), {bytesAttr(CKA_VALUE, bytes(24, 1))});
    // CKA_PRIVATE false overrides the "Yes" that the other secret keys show in the second column.
    add(keyObject(CKO_SECRET_KEY, CKK_GENERIC_SECRET, "hmac", {0x09}),
        {bytesAttr(CKA_VALUE, bytes(20, 1)), boolAttr(CKA_EXTRACTABLE, false), boolAttr(CKA_PRIVATE, false)});
    // The DSA and DH keys have no size attribute and are typed "Unknown", so their size shows
    // "N/A".
    add(keyObject(CKO_PUBLIC_KEY, CKK_DSA, "dsa", {0x0A}));
    add(keyObject(CKO_PRIVATE_KEY, CKK_DH, "dh", {0x0B}));
    add(keyObject(CKO_PUBLIC_KEY, CKK_RSA, "", id100), {bytesAttr(CKA_MODULUS, modulus)});
    add(dataObject("feature"));
    featureHandle = handles.back();
    // The override is installed after all objects exist, so it only changes the listing's reads.
    wrapOverrides().C_GetAttributeValue = classAsHardwareFeature;

    display();

    const std::vector<Row> expected = {
        {L"Data object", L"No", L"Yes", L"notes", L"N/A", L"No", L"N/A"},
        {L"Digital certificate", L"No", L"Yes", L"Alice", L"01AB", L"N/A", L"N/A"},
        {L"RSA Public key", L"No", L"No", L"Alice", L"01AB", L"N/A", L"2048"},
        {L"RSA private key", L"Yes", L"Yes", L"Alice", L"01AB", L"No", L"N/A"},
        {L"EC Public key", L"No", L"Yes", L"p256", L"02", L"N/A", L"256"},
        {L"EC private key", L"Yes", L"Yes", L"p521", L"03", L"Yes", L"521"},
        {L"EC Public key", L"No", L"Yes", L"bp512", L"04", L"N/A", L"512"},
        {L"EC Public key", L"No", L"Yes", L"ed", L"05", L"N/A", L"N/A"},
        {L"AES Secret key", L"Yes", L"Yes", L"aes", L"06", L"Yes", L"32"},
        {L"Unknown Secret key", L"Yes", L"Yes", L"des2", L"", L"Yes", L"16"},
        {L"DES Secret key", L"Yes", L"Yes", L"des", L"07", L"Yes", L"8"},
        {L"DES3 Secret key", L"Yes", L"Yes", L"des3", L"08", L"Yes", L"24"},
        {L"Generic Secret key", L"No", L"Yes", L"hmac", L"09", L"No", L"20"},
        {L"Unknown Public key", L"No", L"Yes", L"dsa", L"0A", L"N/A", L"N/A"},
        {L"Unknown private key", L"Yes", L"Yes", L"dh", L"0B", L"Yes", L"N/A"},
        {L"RSA Public key", L"No", L"Yes", L"", hexOf(id100), L"N/A", L"2048"},
        {L"Unknown object type", L"No", L"Yes", L"feature", L"N/A", L"No", L"N/A"},
    };
    std::vector<std::vector<std::wstring>> rows = objectRows();
    ASSERT_EQ(rows.size(), expected.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        // Column 0, the handle, is left out here because its value comes from the module; it is
        // checked against the creation handles below.
        Row shown(rows[i].begin() + 1, rows[i].end());
        EXPECT_EQ(shown, expected[i]) << "row " << i;
        EXPECT_EQ(rows[i][0], std::to_wstring(handles[i])) << "row " << i;
        EXPECT_EQ(AppState.objectHandles[i], handles[i]) << "row " << i;
    }
    // The entry after the last row is 0, marking the end of the handle table.
    EXPECT_EQ(AppState.objectHandles[rows.size()], 0u);
    // Nothing failed and the user is logged in, so no hint or error box appears.
    EXPECT_EQ(recordedMessageBoxCount(), 0u);
}

// Valid UTF-8 is decoded, while the invalid second label falls back to one character per byte, so
// 0xE9 becomes U+00E9. A 100-byte label fits.
TEST_F(ObjectBrowserTest, LabelsAreUtf8WithAByteFallback) {
    startWithToken();
    createObject(dataObject("Schl\xC3\xBCssel \xE2\x82\xAC"));
    createObject(dataObject("caf\xE9 \xFF"));
    createObject(dataObject(""));
    createObject(dataObject(std::string(100, 'L')));
    display();
    EXPECT_EQ(objectColumn(COL_LABEL),
              (std::vector<std::wstring>{L"Schl\u00FCssel \u20AC", L"caf\u00E9 \u00FF", L"", std::wstring(100, L'L')}));
}

// The ID goes on a private key: it has every attribute of its read group, so
// the module's one complaint is the short buffer.
TEST_F(ObjectBrowserTest, OverlongLabelOrIdEndsTheListingWithReadError) {
    // Each round ends with TearDown and SetUp, so the second round starts with a fresh store and
    // window.
    for (bool label : {true, false}) {
        SCOPED_TRACE(label ? "101-byte label" : "101-byte ID");
        startWithToken();
        ASSERT_NO_FATAL_FAILURE(loginUser());
        CK_OBJECT_HANDLE first = createObject(dataObject("first"));
        CK_OBJECT_HANDLE second = createObject(keyObject(CKO_PUBLIC_KEY, CKK_EC, "second", {0x01}));
        // 101 bytes is one more than the listing reads, so the listing stops at this object and
        // never shows "after".
        CK_OBJECT_HANDLE bad = label ? createObject(dataObject(std::string(101, 'x')))
                                     : createObject(keyObject(CKO_PRIVATE_KEY, CKK_RSA, "bad", bytes(101, 0)));
        createObject(dataObject("after"));
        display();

        EXPECT_EQ(objectColumn(COL_HANDLE), (std::vector<std::wstring>{std::to_wstring(first), std::to_wstring(second)}));
        std::vector<RecordedBox> boxes = recordedMessageBoxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, L"General error occured!\r\n");
        EXPECT_EQ(boxes[0].caption, L"Read object error");
        EXPECT_EQ(boxes[0].flags, (UINT)MB_ICONERROR);
        // The worker hands its failure to the window's thread: the box is the main window's.
        EXPECT_EQ(boxes[0].owner, mainWindow);
        EXPECT_EQ(boxes[0].threadId, GetCurrentThreadId()) << "shown on the window's thread";
        // The handle table holds the failing object's handle even though no row shows it.
        EXPECT_EQ(AppState.objectHandles[2], bad);
        // listObjects closes the search, and the worker once more.
        EXPECT_EQ(callCount(WRAP_C_FindObjectsFinal), 2);
        // The search is closed: the next listing starts and fails at the same place.
        clearMessageBoxes();
        // The first search was closed, so the second listing runs again from the start and stops
        // at the same object, leaving 2 rows.
        display();
        EXPECT_EQ(rowCount(AppState.objectListView), 2);
        TearDown();
        SetUp();
    }
}

// Only the user login reveals the private object, and the not-logged-in hint is shown at most once
// per slot selection.
TEST_F(ObjectBrowserTest, PrivateObjectsOnlyAfterLoginAndTheHintOncePerSelection) {
    startWithToken();
    ASSERT_NO_FATAL_FAILURE(loginUser());
    createObject(dataObject("public"));
    createObject(dataObject("secret", true));
    ASSERT_NO_FATAL_FAILURE(logout());

    const std::wstring hint = L"Only public objects are visible.\nTo see all token objects, please login to token.\n\r";
    display();
    EXPECT_EQ(objectColumn(COL_LABEL), std::vector<std::wstring>{L"public"});
    std::vector<RecordedBox> boxes = recordedMessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, hint);
    EXPECT_EQ(boxes[0].caption, L"User not logged in");
    EXPECT_EQ(boxes[0].flags, (UINT)MB_ICONWARNING);
    EXPECT_EQ(boxes[0].owner, mainWindow);
    EXPECT_EQ(boxes[0].threadId, GetCurrentThreadId());

    // Repeating the listing on the same selection gives no new box, and one row rather than two
    // shows that rows are not appended.
    display();
    EXPECT_EQ(recordedMessageBoxCount(), 1u) << "no second hint for the same selection";
    EXPECT_EQ(rowCount(AppState.objectListView), 1) << "the list is emptied before each listing";

    reselectSlot(0);
    display();
    EXPECT_EQ(recordedMessageBoxCount(), 2u) << "selecting the slot again re-arms the hint";

    // An SO login still lists only public objects and still gets the hint.
    ASSERT_NO_FATAL_FAILURE(loginSo());
    reselectSlot(0);
    display();
    boxes = recordedMessageBoxes();
    ASSERT_EQ(boxes.size(), 3u) << "an SO session gets the hint too";
    EXPECT_EQ(boxes[2].caption, L"User not logged in");
    EXPECT_EQ(objectColumn(COL_LABEL), std::vector<std::wstring>{L"public"});
    ASSERT_NO_FATAL_FAILURE(logout());

    ASSERT_NO_FATAL_FAILURE(loginUser());
    reselectSlot(0);
    display();
    EXPECT_EQ(recordedMessageBoxCount(), 3u) << "no hint for the user";
    EXPECT_EQ(objectColumn(COL_LABEL), (std::vector<std::wstring>{L"public", L"secret"}));
}

TEST_F(ObjectBrowserTest, EmptyTokenRestoresButtonsAndWorkerState) {
    for (bool admin : {false, true}) {
        SCOPED_TRACE(admin ? "administrator mode" : "normal mode");
        startWithToken(admin);
        ASSERT_NO_FATAL_FAILURE(loginUser());
        // Export is turned off beforehand, so the check below shows that the listing leaves it off
        // when no certificate row exists.
        EnableWindow(AppState.tokenButtons[BTN_EXPORT], FALSE);
        display();
        EXPECT_EQ(rowCount(AppState.objectListView), 0);
        EXPECT_EQ(recordedMessageBoxCount(), 0u);
        EXPECT_FALSE(AppState.workerBusy);
        EXPECT_TRUE(IsWindowEnabled(AppState.slotListView));
        EXPECT_TRUE(IsWindowEnabled(AppState.objectListView));
        // The user's button row: everything but "Set default user pincode" and
        // "Export certificate", which waits for a certificate row.
        const bool enabled[TOKEN_BUTTON_COUNT] = {true, false, true, true, true, true, false};
        for (int i = 0; i < TOKEN_BUTTON_COUNT; ++i)
            EXPECT_EQ(IsWindowEnabled(AppState.tokenButtons[i]) != FALSE, enabled[i]) << "button " << i;
        for (int i = 0; admin && i < ADMIN_BUTTON_COUNT; ++i)
            EXPECT_TRUE(IsWindowEnabled(AppState.adminButtons[i])) << "admin button " << i;
        // An empty token needs one C_FindObjects, which returns nothing and ends the search.
        EXPECT_EQ(callCount(WRAP_C_FindObjects), 1);
        EXPECT_EQ(callCount(WRAP_C_FindObjectsFinal), 1);
        TearDown();
        SetUp();
    }
}

TEST_F(ObjectBrowserTest, ThreeHundredObjectsAreAllListed) {
    startWithToken();
    std::vector<CK_OBJECT_HANDLE> handles;
    for (int i = 0; i < 300; ++i)
        handles.push_back(createObject(dataObject("d" + std::to_string(i))));
    display();
    ASSERT_EQ(rowCount(AppState.objectListView), 300);
    EXPECT_EQ(cellText(AppState.objectListView, 299, COL_LABEL), L"d299");
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(AppState.objectHandles[i], handles[i]) << "entry " << i;
    EXPECT_EQ(AppState.objectHandles[300], 0u);
    // There is one C_FindObjects per object plus the final empty one, so 300 objects take 301
    // calls, each with one C_GetAttributeValue per object.
    EXPECT_EQ(callCount(WRAP_C_FindObjects), 301);
    EXPECT_EQ(callCount(WRAP_C_GetAttributeValue), 300);
    EXPECT_GE(objectRowCapacity(), 65536);
}

// Fails the n-th C_FindObjects of a listing.
int findCalls = 0;
// The test resets findCalls before installing the override, because the counter is global and
// outlives each listing.
int failingFind = 0;
CK_RV CK_CALL_SPEC failNthFind(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR handles, CK_ULONG max,
                               CK_ULONG_PTR count) {
    // With failingFind at 3, calls 1 and 2 return d0 and d1 and call 3 fails without reaching the
    // module, so only those two rows remain.
    if (++findCalls == failingFind)
        return CKR_DEVICE_ERROR;
    return wrappedInner()->C_FindObjects(session, handles, max, count);
}

TEST_F(ObjectBrowserTest, FindFailureShowsFindErrorAndKeepsEarlierRows) {
    startWithToken();
    ASSERT_NO_FATAL_FAILURE(loginUser());
    for (int i = 0; i < 4; ++i)
        createObject(dataObject("d" + std::to_string(i)));
    findCalls = 0;
    failingFind = 3;
    wrapOverrides().C_FindObjects = failNthFind;
    display();
    EXPECT_EQ(objectColumn(COL_LABEL), (std::vector<std::wstring>{L"d0", L"d1"}));
    std::vector<RecordedBox> boxes = recordedMessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, L"General error occured!\r\n");
    EXPECT_EQ(boxes[0].caption, L"Find object error");
    EXPECT_EQ(boxes[0].flags, (UINT)MB_ICONERROR);
    EXPECT_EQ(boxes[0].owner, mainWindow);
    EXPECT_EQ(boxes[0].threadId, GetCurrentThreadId());
    // Two finals: one after the failed step, and one more from the worker.
    EXPECT_EQ(callCount(WRAP_C_FindObjectsFinal), 2);
    EXPECT_TRUE(IsWindowEnabled(AppState.tokenButtons[BTN_DISPLAY_OBJECTS]));
}

TEST_F(ObjectBrowserTest, SearchThatCannotStartListsNothingSilentlyAndIsClosed) {
    startWithToken();
    ASSERT_NO_FATAL_FAILURE(loginUser());
    createObject(dataObject("d"));
    // A search left open on the session: C_FindObjectsInit answers
    // "operation active"; the worker's extra C_FindObjectsFinal ends it.
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE templ = {CKA_TOKEN, &yes, 1};
    // The search is opened on the window's own session, so the listing's C_FindObjectsInit finds
    // an operation already active.
    ASSERT_EQ(realList->C_FindObjectsInit(AppState.sessions[0], &templ, 1), CKR_OK);
    display();
    EXPECT_EQ(rowCount(AppState.objectListView), 0);
    EXPECT_EQ(recordedMessageBoxCount(), 0u);
    EXPECT_EQ(callCount(WRAP_C_FindObjects), 0);
    EXPECT_EQ(callCount(WRAP_C_FindObjectsFinal), 1);
    display();
    EXPECT_EQ(objectColumn(COL_LABEL), std::vector<std::wstring>{L"d"});

    // A device error from C_FindObjectsInit is handled the same way, with no rows and no box.
    injectFault(WRAP_C_FindObjectsInit, CKR_DEVICE_ERROR, 1);
    display();
    EXPECT_EQ(rowCount(AppState.objectListView), 0);
    EXPECT_EQ(recordedMessageBoxCount(), 0u);
}

TEST_F(ObjectBrowserTest, NothingHappensWithoutASelectedSlot) {
    startWithToken();
    ASSERT_NO_FATAL_FAILURE(loginUser());
    createObject(dataObject("d"));
    display();
    ASSERT_EQ(rowCount(AppState.objectListView), 1);
    reselectSlot(-1);
    // A hand-made row stands in the list, so any listing or deletion would visibly change it.
    SendMessageW(AppState.objectListView, LVM_DELETEALLITEMS, 0, 0);
    LVITEMW item = {};
    item.mask = LVIF_TEXT;
    item.pszText = (LPWSTR)L"kept";
    SendMessageW(AppState.objectListView, LVM_INSERTITEMW, 0, (LPARAM)&item);
    // The counters are reset so that only calls made by the two commands below are counted.
    resetCallCounts();
    displayObjectsCommand(mainWindow);
    selectObjectRows({0});
    deleteObjectsCommand(mainWindow);
    // The pump gives any worker that might have started time to act before the checks.
    pumpFor(300);
    EXPECT_EQ(objectColumn(COL_HANDLE), std::vector<std::wstring>{L"kept"});
    EXPECT_EQ(recordedMessageBoxCount(), 0u);
    EXPECT_EQ(callCount(WRAP_C_GetSessionInfo), 0);
    EXPECT_EQ(callCount(WRAP_C_FindObjectsInit), 0);
    EXPECT_FALSE(AppState.workerBusy);
}

TEST_F(ObjectBrowserTest, DisplayObjectsButtonRunsTheListing) {
    startWithToken();
    createObject(dataObject("via the button"));
    display(true);
    EXPECT_EQ(objectColumn(COL_LABEL), std::vector<std::wstring>{L"via the button"});
}

} // namespace
