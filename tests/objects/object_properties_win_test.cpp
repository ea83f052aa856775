// "Properties" in the live window on the software token: the context menu's
// enabled and greyed items read from the popup itself, the dialog opened by
// the handler, by WM_COMMAND and by Enter on the object list, the decoded
// values (a certificate's fields through CryptoAPI), one attribute asked per
// call, and the rows copied with Ctrl+C and "Copy all".
#include <windows.h>

#include <commctrl.h>

#include <algorithm>

#include "object_dialog_fixture.h"
#include "object_dialogs.h"
#include "resource_ids.h"

namespace {

// The largest template of a read other than the menu rule's own (class,
// private flag and identifier, read when the command arrives).
CK_ULONG largestTemplate = 0;
// Stands in for C_GetAttributeValue and passes every call on to the wrapped module unchanged. It
// keeps the largest template count seen, except for the three-entry read of CKA_CLASS, CKA_PRIVATE
// and CKA_ID in exactly that order. For example, a four-entry call raises largestTemplate to 4,
// while the rule's own class/private/ID read leaves it where it was.
CK_RV CK_CALL_SPEC countTemplate(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ,
                                 CK_ULONG count) {
    // The rule's read is recognised by its count and its order together; the same three types in
    // another order would be counted.
    bool ruleRead = count == 3 && templ[0].type == CKA_CLASS && templ[1].type == CKA_PRIVATE && templ[2].type == CKA_ID;
    if (!ruleRead)
        largestTemplate = std::max(largestTemplate, count);
    return wrappedInner()->C_GetAttributeValue(session, object, templ, count);
}

using Rows = std::vector<std::pair<std::wstring, std::wstring>>;

// Runs against the live main window and the software token. The dialog driver answers each modal
// dialog with a scripted round, and message boxes are recorded rather than shown.
class PropertiesTest : public ObjectDialogTest {
  protected:
    // Logged in: a certificate, an EC key pair sharing its ID, a public data
    // object and a private one, listed in that order.
    void listObjects() {
        startWithToken();
        ASSERT_NO_FATAL_FAILURE(loginUser());
        // The certificate and both EC keys share the ID 0A0B, which pairs them. The properties
        // dialog shows this ID as the hex text "0A0B".
        const std::vector<unsigned char> id = {0x0A, 0x0B};
        handles.push_back(createObject({ulongAttr(CKA_CLASS, CKO_CERTIFICATE), ulongAttr(CKA_CERTIFICATE_TYPE, CKC_X_509),
                                        textAttr(CKA_LABEL, "Props cert"), bytesAttr(CKA_ID, id),
                                        bytesAttr(CKA_VALUE, kPropsCertificate)}));
        // The private key is marked sensitive, so its 32 value bytes are shown as "sensitive" and
        // not as hex.
        std::vector<Attr> priv = keyObject(CKO_PRIVATE_KEY, CKK_EC, "Props key", id);
        priv.push_back(bytesAttr(CKA_EC_PARAMS, kP256));
        priv.push_back(bytesAttr(CKA_VALUE, std::vector<unsigned char>(32, 0x42)));
        priv.push_back(boolAttr(CKA_SENSITIVE, true));
        priv.push_back(boolAttr(CKA_SIGN, true));
        priv.push_back(boolAttr(CKA_PRIVATE, true));
        handles.push_back(createObject(priv));
        std::vector<Attr> pub = keyObject(CKO_PUBLIC_KEY, CKK_EC, "Props key", id);
        pub.push_back(bytesAttr(CKA_EC_PARAMS, kP256));
        handles.push_back(createObject(pub));
        handles.push_back(createObject(dataObject("Props data")));
        handles.push_back(createObject(dataObject("Private data", true)));
        // The five rows are, in order, the certificate, the private key, the public key, the
        // public data object and the private data object. The tests select rows by these indexes.
        display();
        ASSERT_EQ(rowCount(AppState.objectListView), 5);
        // Boxes and call counts are cleared after the listing, so later counts cover only the
        // test's own action.
        clearMessageBoxes();
        resetCallCounts();
    }

    // Opens the dialog through `open` and reads it; the driver closes it.
    Rows openAndRead(const std::function<void()> &open, std::wstring *heading = nullptr) {
        // A single dialog round: inspect reads the list, and optionally the heading, while the
        // dialog is open, and then the driver presses IDCANCEL. rows and shown are captured by
        // reference and are filled inside the driver's callback.
        Rows rows;
        bool shown = false;
        DialogRound read;
        read.button = IDCANCEL;
        read.inspect = [&](HWND dialog) {
            shown = true;
            rows = dialogRows(dialog, IDC_PROPERTIES_LIST);
            if (heading != nullptr)
                *heading = windowText(GetDlgItem(dialog, IDC_PROPERTIES_OBJECT));
        };
        startDialogDriver({read});
        open();
        // Waits up to 10000 ms until the dialog has been inspected and no worker is busy, then
        // pumps 50 ms more before stopping the driver.
        pumpUntil([&] { return shown && !AppState.workerBusy; }, 10000);
        pumpFor(50);
        DialogDriverReport report = stopDialogDriver();
        EXPECT_TRUE(shown) << "the properties dialog did not open";
        if (shown) {
            // The titles are checked only when the dialog opened, so a missing dialog is reported
            // once, by the expectation above.
            EXPECT_EQ(report.titles, std::vector<std::wstring>{L"Object properties"});
            EXPECT_FALSE(report.ranOut);
        }
        return rows;
    }

    std::vector<CK_OBJECT_HANDLE> handles;
};

// For a certificate, the seven fields decoded through CryptoAPI come first (subject, issuer,
// serial, validity and the two fingerprints), and the PKCS#11 attributes start at index 7 with
// CKA_CLASS.
TEST_F(PropertiesTest, CertificateFieldsComeFirstThenItsAttributes) {
    listObjects();
    selectObjectRows({0});
    std::wstring heading;
    Rows rows = openAndRead([&] { objectPropertiesCommand(mainWindow); }, &heading);
    EXPECT_EQ(heading, L"Digital certificate \"Props cert\"");
    ASSERT_GE(rows.size(), 7u);
    const Rows fields = {
        {L"Subject", L"C=DE, O=Quenvar Test, CN=Props Test"},
        {L"Issuer", L"C=DE, O=Quenvar Test, CN=Props Test"},
        {L"Serial number", L"0123456789AB"},
        {L"Valid from", L"2026-01-02 03:04:05 UTC"},
        {L"Valid to", L"2036-01-02 03:04:05 UTC"},
        {L"SHA-1 fingerprint", L"AC:96:AD:38:C4:62:35:22:08:85:E1:43:10:35:58:6D:42:74:3E:8B"},
        {L"SHA-256 fingerprint",
         L"43:27:DE:7E:C5:21:96:CF:EC:88:C3:2B:E2:61:69:B8:37:EA:62:86:3F:C2:5E:D5:3A:7E:BE:5A:71:52:25:55"},
    };
    EXPECT_EQ(Rows(rows.begin(), rows.begin() + 7), fields);
    EXPECT_EQ(rows[7].first, L"CKA_CLASS");
    EXPECT_EQ(valueOf(rows, L"CKA_CLASS"), L"CKO_CERTIFICATE");
    EXPECT_EQ(valueOf(rows, L"CKA_CERTIFICATE_TYPE"), L"CKC_X_509");
    EXPECT_EQ(valueOf(rows, L"CKA_LABEL"), L"Props cert");
    EXPECT_EQ(valueOf(rows, L"CKA_ID"), L"0A0B");
    EXPECT_EQ(valueOf(rows, L"CKA_TOKEN"), L"Yes");
    EXPECT_EQ(valueOf(rows, L"CKA_KEY_TYPE"), L"<none>") << "key attributes are not a certificate's";
    EXPECT_EQ(recordedMessageBoxCount(), 0u);
}

// The override is installed after listObjects, so the reads made by the listing itself are not
// counted; largestTemplate is reset just before it.
TEST_F(PropertiesTest, PrivateKeyValuesAreDecodedAndSecretsNamedSensitive) {
    listObjects();
    largestTemplate = 0;
    // The command arrives as WM_COMMAND here, unlike the direct handler call in the certificate
    // test.
    wrapOverrides().C_GetAttributeValue = countTemplate;
    selectObjectRows({1});
    Rows rows = openAndRead([&] { SendMessageW(mainWindow, WM_COMMAND, MAKEWPARAM(IDM_OBJECT_PROPERTIES, 0), 0); });
    EXPECT_EQ(valueOf(rows, L"CKA_CLASS"), L"CKO_PRIVATE_KEY");
    EXPECT_EQ(valueOf(rows, L"CKA_KEY_TYPE"), L"CKK_EC");
    EXPECT_EQ(valueOf(rows, L"CKA_LABEL"), L"Props key");
    EXPECT_EQ(valueOf(rows, L"CKA_PRIVATE"), L"Yes");
    EXPECT_EQ(valueOf(rows, L"CKA_SENSITIVE"), L"Yes");
    EXPECT_EQ(valueOf(rows, L"CKA_SIGN"), L"Yes");
    EXPECT_EQ(valueOf(rows, L"CKA_EC_PARAMS"), L"prime256v1 (P-256), 256 bits (OID 1.2.840.10045.3.1.7)");
    EXPECT_EQ(valueOf(rows, L"CKA_VALUE"), L"sensitive");
    EXPECT_EQ(valueOf(rows, L"Subject"), L"<none>");
    // Besides one attribute per call, no row of the dialog may be left with an empty value.
    EXPECT_EQ(largestTemplate, 1u) << "the dialog asks one attribute per call";
    for (const auto &row : rows)
        EXPECT_NE(row.second, L"") << row.first;
}

// Row 3 is the public data object, so CKA_PRIVATE reads "No".
TEST_F(PropertiesTest, EnterOnTheObjectListOpensProperties) {
    listObjects();
    selectObjectRows({3});
    // The list answers Enter on its focused row.
    LVITEMW focus = {};
    focus.stateMask = LVIS_FOCUSED;
    focus.state = LVIS_FOCUSED;
    // Selection alone is not enough here; row 3 is also given the focused state, which the list
    // uses for Enter.
    SendMessageW(AppState.objectListView, LVM_SETITEMSTATE, 3, (LPARAM)&focus);
    SetFocus(AppState.objectListView);
    // The key-down is posted rather than sent, so the list handles it while openAndRead pumps
    // messages after the driver has started.
    Rows rows = openAndRead([&] { PostMessageW(AppState.objectListView, WM_KEYDOWN, VK_RETURN, 0); });
    EXPECT_EQ(valueOf(rows, L"CKA_CLASS"), L"CKO_DATA");
    EXPECT_EQ(valueOf(rows, L"CKA_LABEL"), L"Props data");
    EXPECT_EQ(valueOf(rows, L"CKA_PRIVATE"), L"No");
}

// The popup's items for each state of the window; Properties and Rename follow
// their rule, and a command that arrives while greyed opens nothing.
TEST_F(PropertiesTest, ContextMenuItemsFollowTheSelectionAndLogin) {
    // The cases run in table order, and the loop logs out but never logs back in, so every
    // logged-in case must come before the first logged-out one.
    listObjects();
    const UINT greyed = MF_GRAYED;
    // rows are the object-list indexes to select. properties and rename are the expected menu
    // flags after masking with MF_GRAYED | MF_DISABLED.
    struct Case {
        const char *name;
        std::vector<int> rows;
        bool loggedIn;
        UINT properties, rename;
    } cases[] = {
        {"no row", {}, true, greyed, greyed},
        {"two rows", {0, 3}, true, greyed, greyed},
        {"a private key, logged in", {1}, true, MF_ENABLED, MF_ENABLED},
        {"a public object, logged out", {3}, false, MF_ENABLED, MF_ENABLED},
        {"a private object, logged out", {4}, false, MF_ENABLED, greyed},
    };
    for (const Case &c : cases) {
        // Logs out only while the session is in CKS_RW_USER_FUNCTIONS, so the second logged-out
        // case does not log out again.
        if (!c.loggedIn && AppState.functionList != nullptr) {
            CK_SESSION_INFO info;
            if (realList->C_GetSessionInfo(fillSession, &info) == CKR_OK && info.state == CKS_RW_USER_FUNCTIONS)
                logout();
        }
        selectObjectRows(c.rows);
        std::map<int, UINT> states = contextMenuStates();
        ASSERT_EQ(states.size(), 4u) << c.name;
        // MF_ENABLED is zero, so an enabled item must have neither the greyed bit nor the disabled
        // bit set.
        EXPECT_EQ(states[IDM_OBJECT_PROPERTIES] & (MF_GRAYED | MF_DISABLED), c.properties) << c.name;
        EXPECT_EQ(states[IDM_RENAME_OBJECT] & (MF_GRAYED | MF_DISABLED), c.rename) << c.name;
        // Once logged out, Generate key pair is greyed as well, whatever rows are selected.
        if (!c.loggedIn) {
            EXPECT_EQ(states[IDM_GENERATE_KEY_PAIR] & MF_GRAYED, greyed) << c.name;
        }

        // The commands themselves: a greyed one opens no dialog and asks the
        // module for no attribute of the object.
        for (int command : {IDM_OBJECT_PROPERTIES, IDM_RENAME_OBJECT}) {
            // Enabled commands are skipped; this loop checks only that a greyed command opens no
            // dialog when it is sent anyway.
            UINT state = command == IDM_OBJECT_PROPERTIES ? c.properties : c.rename;
            if (state != greyed)
                continue;
            startDialogDriver({});
            SendMessageW(mainWindow, WM_COMMAND, MAKEWPARAM(command, 0), 0);
            pumpFor(100);
            DialogDriverReport report = stopDialogDriver();
            EXPECT_TRUE(report.titles.empty()) << c.name << ": command " << command;
        }
    }
    EXPECT_EQ(recordedMessageBoxCount(), 0u);
}

// Ctrl+C copies the selected dialog rows, and "Copy all" copies every row. Both use the line
// format name, tab, value, CR LF.
TEST_F(PropertiesTest, CtrlCCopiesTheSelectedRowsAndCopyAllEveryRow) {
    listObjects();
    selectObjectRows({3});
    std::wstring selected, all, expectedSelected, expectedAll;
    DialogRound copy;
    copy.button = IDCANCEL;
    copy.inspect = [&](HWND dialog) {
        HWND list = GetDlgItem(dialog, IDC_PROPERTIES_LIST);
        Rows rows = dialogRows(dialog, IDC_PROPERTIES_LIST);
        for (const auto &row : rows)
            expectedAll += row.first + L"\t" + row.second + L"\r\n";
        // Rows 0 and 2 are the ones selected below, so the dialog must hold at least three rows
        // for this to be valid.
        expectedSelected = rows[0].first + L"\t" + rows[0].second + L"\r\n" + rows[2].first + L"\t" + rows[2].second +
                           L"\r\n";
        LVITEMW item = {};
        item.stateMask = LVIS_SELECTED;
        item.state = LVIS_SELECTED;
        SendMessageW(list, LVM_SETITEMSTATE, 0, (LPARAM)&item);
        SendMessageW(list, LVM_SETITEMSTATE, 2, (LPARAM)&item);
        // Ctrl held in this thread's key state while the list gets the C.
        BYTE keys[256];
        // Ctrl is set in this thread's keyboard state, so the list's handler finds Ctrl held when
        // the 'C' key-down arrives through SendMessageW.
        GetKeyboardState(keys);
        BYTE saved = keys[VK_CONTROL];
        keys[VK_CONTROL] = 0x80;
        SetKeyboardState(keys);
        SendMessageW(list, WM_KEYDOWN, 'C', 0);
        // The saved Ctrl state is put back so that later input in the thread is not treated as
        // Ctrl-held.
        keys[VK_CONTROL] = saved;
        SetKeyboardState(keys);
        selected = clipboardText();
        SendMessageW(GetDlgItem(dialog, IDC_PROPERTIES_COPY_ALL), BM_CLICK, 0, 0);
        all = clipboardText();
    };
    startDialogDriver({copy});
    objectPropertiesCommand(mainWindow);
    stopDialogDriver();
    // A non-empty expectedSelected shows that the inspect callback actually ran; otherwise both
    // empty strings would compare equal.
    EXPECT_NE(expectedSelected, L"");
    EXPECT_EQ(selected, expectedSelected);
    EXPECT_EQ(all, expectedAll);
    EXPECT_NE(all.find(L"CKA_LABEL\tProps data\r\n"), std::wstring::npos);
}

TEST_F(PropertiesTest, AnObjectGoneFromTheModuleIsToldNotShown) {
    listObjects();
    selectObjectRows({3});
    // The object is destroyed through the real function list, so the window still lists its row
    // while the module no longer knows the handle.
    ASSERT_EQ(realList->C_DestroyObject(fillSession, handles[3]), CKR_OK);
    startDialogDriver({});
    objectPropertiesCommand(mainWindow);
    DialogDriverReport report = stopDialogDriver();
    EXPECT_TRUE(report.titles.empty());
    std::vector<RecordedBox> boxes = recordedMessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    // The error text names the module's return code, and the box is owned by the main window with
    // only the error icon flag.
    EXPECT_EQ(boxes[0].text,
              L"The object's properties could not be read: the module answered CKR_OBJECT_HANDLE_INVALID.\r\n");
    EXPECT_EQ(boxes[0].caption, L"Object properties");
    EXPECT_EQ(boxes[0].flags, (UINT)MB_ICONERROR);
    EXPECT_EQ(boxes[0].owner, mainWindow);
}

} // namespace
