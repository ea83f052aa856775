// "Rename..." in the live window on the software token: the dialog's fields,
// the key pair and certificate renamed with the chosen object (or alone), a
// refusal by the module with the labels put back (or, when that fails too,
// named), the labels refused before anything is written, a token removed
// while the dialog is open, and the object list listed again.
#include <windows.h>

#include "object_dialog_fixture.h"
#include "object_dialogs.h"
#include "object_rules.h"
#include "resource_ids.h"

namespace {

// C_SetAttributeValue calls, numbered from 1; the scripted ones answer
// without reaching the module.
int setCalls = 0;
std::map<int, CK_RV> setAnswers;
CK_RV CK_CALL_SPEC scriptedSet(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ,
                               CK_ULONG count) {
    auto answer = setAnswers.find(++setCalls);
    if (answer != setAnswers.end())
        return answer->second;
    return wrappedInner()->C_SetAttributeValue(session, object, templ, count);
}

class RenameTest : public ObjectDialogTest {
  protected:
    // An EC public key "pair" (row 0) and a certificate "pair cert" (row 1)
    // sharing ID 0A0B, a private key with it when `privateKey`, and a public
    // data object "lone" (last row). Logged in when `login`.
    void listObjects(bool login = true, bool privateKey = false) {
        startWithToken();
        ASSERT_NO_FATAL_FAILURE(loginUser());
        const std::vector<unsigned char> id = {0x0A, 0x0B};
        std::vector<Attr> pub = keyObject(CKO_PUBLIC_KEY, CKK_EC, "pair", id);
        pub.push_back(bytesAttr(CKA_EC_PARAMS, kP256));
        pubKey = createObject(pub);
        cert = createObject({ulongAttr(CKA_CLASS, CKO_CERTIFICATE), ulongAttr(CKA_CERTIFICATE_TYPE, CKC_X_509),
                             textAttr(CKA_LABEL, "pair cert"), bytesAttr(CKA_ID, id),
                             bytesAttr(CKA_VALUE, kPropsCertificate)});
        if (privateKey) {
            std::vector<Attr> priv = keyObject(CKO_PRIVATE_KEY, CKK_EC, "pair", id);
            priv.push_back(boolAttr(CKA_PRIVATE, true));
            privKey = createObject(priv);
        }
        lone = createObject(dataObject("lone"));
        if (!login) {
            ASSERT_NO_FATAL_FAILURE(logout());
        }
        display();
        clearMessageBoxes();
        resetCallCounts();
        setCalls = 0;
        setAnswers.clear();
        wrapOverrides().C_SetAttributeValue = scriptedSet;
    }

    // Opens the dialog on `row` with the handler, runs the rounds, and waits
    // for the listing that follows a write.
    DialogDriverReport rename(int row, const std::vector<DialogRound> &rounds, bool expectListing = true) {
        selectObjectRows({row});
        startDialogDriver(rounds);
        renameObjectCommand(mainWindow);
        DialogDriverReport report = stopDialogDriver();
        long before = callCount(WRAP_C_GetSessionInfo);
        if (expectListing)
            waitForListing(before);
        return report;
    }

    static DialogRound typeAndPress(const std::wstring &label, int button = IDOK, bool sameId = true) {
        DialogRound round;
        round.fields = {{IDC_RENAME_NEW, label}};
        round.checks = {{IDC_RENAME_SAME_ID, sameId}};
        round.button = button;
        return round;
    }

    void refusal(const std::map<int, CK_RV> &answers, const std::string &keyLabel, const std::wstring &text);

    CK_OBJECT_HANDLE pubKey = 0, cert = 0, privKey = 0, lone = 0;
};

TEST_F(RenameTest, TheKeyPairAndItsCertificateTakeTheNewLabel) {
    listObjects(true, true);
    std::wstring current, proposed;
    bool checked = false, enabled = false;
    DialogRound round = typeAndPress(L"Renamed \u20AC");
    round.checks.clear(); // the box as the dialog sets it
    round.inspect = [&](HWND dialog) {
        current = windowText(GetDlgItem(dialog, IDC_RENAME_CURRENT));
        proposed = windowText(GetDlgItem(dialog, IDC_RENAME_NEW));
        checked = IsDlgButtonChecked(dialog, IDC_RENAME_SAME_ID) == BST_CHECKED;
        enabled = IsWindowEnabled(GetDlgItem(dialog, IDC_RENAME_SAME_ID)) != FALSE;
    };
    DialogDriverReport report = rename(1, {round});
    EXPECT_EQ(report.titles, std::vector<std::wstring>{L"Rename object"});
    EXPECT_EQ(current, L"pair cert");
    EXPECT_EQ(proposed, L"pair cert");
    EXPECT_TRUE(checked);
    EXPECT_TRUE(enabled);
    EXPECT_EQ(labelOf(cert), "Renamed \xE2\x82\xAC");
    EXPECT_EQ(labelOf(pubKey), "Renamed \xE2\x82\xAC");
    EXPECT_EQ(labelOf(privKey), "Renamed \xE2\x82\xAC");
    EXPECT_EQ(labelOf(lone), "lone");
    EXPECT_EQ(setCalls, 3);
    EXPECT_EQ(recordedMessageBoxCount(), 0u);
    // Listed again: the list shows the new labels.
    EXPECT_EQ(objectColumn(COL_LABEL), (std::vector<std::wstring>{L"Renamed \u20AC", L"Renamed \u20AC",
                                                                  L"Renamed \u20AC", L"lone"}));
}

TEST_F(RenameTest, UntickedOnlyTheChosenObject) {
    listObjects();
    rename(0, {typeAndPress(L"only the key", IDOK, false)});
    EXPECT_EQ(labelOf(pubKey), "only the key");
    EXPECT_EQ(labelOf(cert), "pair cert");
    EXPECT_EQ(setCalls, 1);
}

TEST_F(RenameTest, ALonePublicObjectWhileLoggedOut) {
    listObjects(false);
    bool enabled = true;
    DialogRound round = typeAndPress(L"still public");
    round.checks.clear();
    round.inspect = [&](HWND dialog) { enabled = IsWindowEnabled(GetDlgItem(dialog, IDC_RENAME_SAME_ID)) != FALSE; };
    rename(2, {round});
    EXPECT_FALSE(enabled) << "a data object without ID has no objects to follow it";
    EXPECT_EQ(labelOf(lone), "still public");
    EXPECT_EQ(recordedMessageBoxCount(), 0u);
    EXPECT_EQ(objectColumn(COL_LABEL).back(), L"still public");
}

// The second object refuses; the first gets its old label back, or keeps the
// new one when the module refuses that too, and the message says which.
void RenameTest::refusal(const std::map<int, CK_RV> &answers, const std::string &keyLabel, const std::wstring &text) {
    listObjects();
    setAnswers = answers;
    DialogDriverReport report = rename(0, {typeAndPress(L"New")});
    EXPECT_EQ(report.roundsRun, 1);
    EXPECT_FALSE(report.ranOut) << "the dialog closes after the message";
    std::vector<RecordedBox> boxes = recordedMessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, text);
    EXPECT_EQ(boxes[0].caption, L"Rename object");
    EXPECT_EQ(boxes[0].flags, (UINT)MB_ICONERROR);
    EXPECT_NE(boxes[0].owner, nullptr);
    EXPECT_NE(boxes[0].owner, mainWindow) << "the dialog owns the message";
    EXPECT_EQ(labelOf(pubKey), keyLabel);
    EXPECT_EQ(labelOf(cert), "pair cert");
    EXPECT_EQ(objectColumn(COL_LABEL)[0], std::wstring(keyLabel.begin(), keyLabel.end())) << "listed again";
}

TEST_F(RenameTest, ARefusalPutsTheRenamedOnesBack) {
    refusal({{2, CKR_ATTRIBUTE_READ_ONLY}}, "pair",
            L"The Digital certificate \"pair cert\" could not be renamed: the module answered "
            L"CKR_ATTRIBUTE_READ_ONLY.\r\n"
            L"The objects renamed before it have their old labels again. Nothing was renamed.\r\n");
}

TEST_F(RenameTest, ALabelThatCannotBePutBackIsNamed) {
    refusal({{2, CKR_ATTRIBUTE_READ_ONLY}, {3, CKR_DEVICE_ERROR}}, "New",
            L"The Digital certificate \"pair cert\" could not be renamed: the module answered "
            L"CKR_ATTRIBUTE_READ_ONLY.\r\n"
            L"Putting the old labels back failed: these objects keep the new label \"New\":\r\n"
            L"EC Public key \"pair\" (CKR_DEVICE_ERROR)\r\n");
}

TEST_F(RenameTest, TheChosenObjectRefusing) {
    refusal({{1, CKR_TOKEN_WRITE_PROTECTED}}, "pair",
            L"The EC Public key \"pair\" could not be renamed: the module answered CKR_TOKEN_WRITE_PROTECTED.\r\n"
            L"Nothing was renamed.\r\n");
}

TEST_F(RenameTest, EmptyAndTooLongLabelsAreRefusedBeforeAnyWrite) {
    listObjects();
    std::wstring tooLong(34, L'\u20AC'); // 102 bytes of UTF-8
    DialogDriverReport report =
        rename(0, {typeAndPress(L""), typeAndPress(tooLong), typeAndPress(L"fine", IDCANCEL)}, false);
    EXPECT_EQ(report.roundsRun, 3);
    EXPECT_EQ(setCalls, 0);
    std::vector<RecordedBox> boxes = recordedMessageBoxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].text, L"Type the new label. An object cannot be renamed to an empty label.\r\n");
    EXPECT_EQ(boxes[1].text, L"The new label is too long: a label holds at most 100 bytes of UTF-8.\r\n");
    for (const RecordedBox &box : boxes) {
        EXPECT_EQ(box.caption, L"Rename object");
        EXPECT_EQ(box.flags, (UINT)MB_ICONWARNING);
    }
    EXPECT_EQ(labelOf(pubKey), "pair");
    // 100 bytes exactly are taken.
    rename(0, {typeAndPress(std::wstring(100, L'x'), IDOK, false)});
    EXPECT_EQ(labelOf(pubKey), std::string(100, 'x'));
}

TEST_F(RenameTest, ATokenRemovedWhileTheDialogIsOpenIsToldAndNothingWritten) {
    listObjects();
    LONG changes = AppState.tokenChanges[0];
    long waits = 0;
    DialogRound removeToken;
    removeToken.button = 0; // nothing pressed: the next round follows
    removeToken.inspect = [&](HWND) {
        waits = callCount(WRAP_C_WaitForSlotEvent);
        ctl(L"remove 0");
        pumpUntilWatcherWaitsAgain(waits, [&] { return AppState.tokenChanges[0] != changes; }, 20000);
    };
    DialogDriverReport report = rename(0, {removeToken, typeAndPress(L"too late")}, false);
    EXPECT_NE(AppState.tokenChanges[0], changes) << "the watcher saw the removal";
    EXPECT_EQ(report.roundsRun, 2);
    EXPECT_FALSE(report.ranOut);
    EXPECT_EQ(setCalls, 0);
    std::vector<RecordedBox> boxes = recordedMessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, L"The token was removed or changed while the dialog was open. Nothing was renamed.\r\n");
    EXPECT_EQ(boxes[0].caption, L"Rename object");
    EXPECT_EQ(boxes[0].flags, (UINT)MB_ICONERROR);
}

} // namespace
