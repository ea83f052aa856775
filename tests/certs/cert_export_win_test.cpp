// "Export certificate" and viewing in the live window: the button that follows
// the selection, the proposal from the label, the save dialog and its retry,
// the written bytes, the viewer's temporary file and its messages.
#include <windows.h>

#include <cderr.h>
#include <commdlg.h>
#include <commctrl.h>
#include <time.h>

#include <string>
#include <vector>

#include "cert_commands.h"
#include "cert_fixture.h"
#include "cert_rules.h"
#include "object_rules.h"
#include "resource_ids.h"

namespace {

// Fixture for export and viewing. Each test gets a fresh token through prepare. The looping tests
// call TearDown and SetUp themselves, so every case gets its own token and empty seam records.
class ExportTest : public CertTest {
  protected:
    // The token holds the certificate of `file` and an RSA public key; the
    // list shows both. Returns the certificate's row.
    int prepare(const std::string &file) {
        start(false);
        if (HasFatalFailure())
            return -1;
        // The key is the list's other row, so the list holds exactly two rows.
        createObject(keyObject(CKO_PUBLIC_KEY, CKK_RSA, "a key", {0x01}));
        importFile(fixturePath(file), true);
        if (HasFatalFailure())
            return -1;
        // Drops the dialogs, boxes and shell calls recorded while starting and importing, so each
        // check sees only its own command's records.
        clearSeamRecords();
        // Column 1 holds each row's type text; the certificate row is the first whose text equals
        // certificateTypeText.
        std::vector<std::wstring> types = objectColumn(1);
        for (size_t i = 0; i < types.size(); ++i)
            if (types[i] == certificateTypeText)
                return (int)i;
        ADD_FAILURE() << "no certificate row";
        return -1;
    }
    // Calls the list's notification handler directly, with a header naming the object list and the
    // code, instead of going through the message queue.
    void notify(UINT code) {
        NMHDR header = {AppState.objectListView, IDC_OBJECT_LIST, code};
        onObjectListNotify(mainWindow, &header);
    }
    // tokenButtons[6] is the button these tests treat as "Export certificate".
    bool exportEnabled() { return IsWindowEnabled(AppState.tokenButtons[6]) != FALSE; }
    std::wstring target(const wchar_t *name) { return store + L"\\" + name; }
};

TEST_F(ExportTest, ButtonFollowsTheSelectedRow) {
    int certRow = prepare("my_cert.der");
    ASSERT_GE(certRow, 0);
    // With rows 0 and 1, certRow 0 gives keyRow 1 and the reverse.
    int keyRow = 1 - certRow;
    // Each case pairs a selection and a code with the state the handler must leave. With both rows
    // selected, the button is enabled only when certRow < keyRow, so it follows the lower-numbered
    // selected row. An empty selection disables it.
    struct Case {
        std::vector<int> rows;
        UINT code;
        bool enabled;
    } cases[] = {
        {{certRow}, (UINT)NM_CLICK, true},      {{keyRow}, (UINT)NM_CLICK, false},
        {{certRow}, (UINT)LVN_ITEMCHANGED, true}, {{}, (UINT)NM_CLICK, false},
        {{certRow, keyRow}, (UINT)NM_CLICK, certRow < keyRow},
    };
    for (const Case &c : cases) {
        selectObjectRows(c.rows);
        // Because the opposite state is set first, a pass proves the handler changed the button,
        // not that it was already right.
        EnableWindow(AppState.tokenButtons[6], c.enabled ? FALSE : TRUE); // the opposite first
        notify(c.code);
        EXPECT_EQ(exportEnabled(), c.enabled) << c.rows.size() << " rows, code " << (int)c.code;
    }
}

TEST_F(ExportTest, SavedFileHoldsTheValueUnderTheLabelsName) {
    int row = prepare("my_cert.der");
    ASSERT_GE(row, 0);
    selectObjectRows({row});
    std::wstring path = target(L"exported.crt");
    // The scripted answer is taken by the next file dialog the command opens, so no real dialog
    // appears.
    scriptFileDialogAnswer(path);
    exportCertificateCommand(mainWindow);
    EXPECT_TRUE(recordedMessageBoxes().empty()) << "no confirmation";
    std::vector<RecordedFileDialog> dialogs = recordedFileDialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_TRUE(dialogs[0].save);
    EXPECT_EQ(dialogs[0].owner, mainWindow);
    // The proposal is the certificate's label, "My Cert" for my_cert.der, without an extension;
    // "crt" comes from defaultExtension.
    EXPECT_EQ(dialogs[0].proposedName, L"My Cert");
    EXPECT_EQ(dialogs[0].defaultExtension, L"crt");
    // The filter is a pair of NUL-terminated strings, so it is built with an explicit length: 25
    // characters of description, a NUL, the 5-character "*.crt" and a NUL, 32 in all. Built from
    // the literal alone, it would stop at the first NUL.
    EXPECT_EQ(dialogs[0].filter, std::wstring(L"Certificate files (*.crt)\0*.crt\0", 25 + 1 + 5 + 1));
    EXPECT_EQ(dialogs[0].flags, (DWORD)(OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST));
    // The exported file holds the certificate's value unchanged, which equals the DER fixture it
    // was imported from.
    EXPECT_EQ(readFileBytes(path), readFileBytes(fixturePath("my_cert.der")));
}

// The debug output's narrow lines (what Wine's +debugstr shows), caught as
// the exception OutputDebugStringA raises for a debugger.
std::vector<std::string> debugLines;
// OutputDebugStringA raises DBG_PRINTEXCEPTION_C with the narrow text's address in
// ExceptionInformation[1], and this handler copies that text. Returning EXCEPTION_CONTINUE_SEARCH
// lets normal handling finish the call.
LONG CALLBACK catchDebugString(EXCEPTION_POINTERS *pointers) {
    const EXCEPTION_RECORD *record = pointers->ExceptionRecord;
    if (record->ExceptionCode == DBG_PRINTEXCEPTION_C && record->NumberParameters >= 2 &&
        record->ExceptionInformation[1] != 0)
        debugLines.push_back((const char *)record->ExceptionInformation[1]);
    return EXCEPTION_CONTINUE_SEARCH;
}

// The save dialog's answer reaches the debug output as a narrow line.
TEST_F(ExportTest, SaveDialogAnswerReachesTheDebugOutput) {
    int row = prepare("my_cert.der");
    ASSERT_GE(row, 0);
    selectObjectRows({row});
    std::wstring path = target(L"logged.crt");
    scriptFileDialogAnswer(path);
    debugLines.clear();
    // First argument 1 puts the handler at the head of the chain. It is installed only around the
    // command, so no other debug output lands in debugLines.
    void *handler = AddVectoredExceptionHandler(1, catchDebugString);
    ASSERT_NE(handler, nullptr);
    exportCertificateCommand(mainWindow);
    RemoveVectoredExceptionHandler(handler);
    std::string narrowPath(path.begin(), path.end());
    // The line gives the dialog's sequence number (1 for the first), its return value, the
    // extended error in hex and the chosen file, ending in a newline.
    std::vector<std::string> expected = {"QuenvarTokenManager: save dialog 1 returned 1, error 0x0, file \"" +
                                         narrowPath + "\"\n"};
    EXPECT_EQ(debugLines, expected);
    EXPECT_EQ(readFileBytes(path), readFileBytes(fixturePath("my_cert.der")));
}

TEST_F(ExportTest, ProposalAndDialogOutcomes) {
    struct Case {
        const char *file;
        // An empty path makes that dialog return no file with the given extended error; error 0 on
        // an empty path is the user's Cancel. Only FNERR_INVALIDFILENAME leads to a second dialog,
        // proposing "Exported Certificate". A certificate without a commonName gets that name at
        // once.
        std::vector<std::pair<std::wstring, DWORD>> answers; // path (empty: fails) and extended error
        std::vector<std::wstring> proposals;
        bool written;
    } cases[] = {
        // A "/" in the label is no valid file name: one retry with the neutral name.
        {"slash.der", {{L"", FNERR_INVALIDFILENAME}, {L"retry.crt", 0}}, {L"My/Cert", L"Exported Certificate"}, true},
        {"slash.der", {{L"", FNERR_INVALIDFILENAME}, {L"", 0}}, {L"My/Cert", L"Exported Certificate"}, false},
        {"my_cert.der", {{L"", 0}}, {L"My Cert"}, false}, // cancel
        {"no_cn.der", {{L"plain.crt", 0}}, {L"Exported Certificate"}, true},
        {"utf8_umlaut.der", {{L"umlaut.crt", 0}}, {L"J\u00fcrgen"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        int row = prepare(c.file);
        ASSERT_GE(row, 0);
        selectObjectRows({row});
        std::wstring written;
        // written keeps the last non-empty answer, where the file is expected when c.written is
        // true.
        for (const auto &a : c.answers) {
            std::wstring path = a.first.empty() ? L"" : target(a.first.c_str());
            if (!path.empty())
                written = path;
            scriptFileDialogAnswer(path, a.second);
        }
        exportCertificateCommand(mainWindow);
        std::vector<RecordedFileDialog> dialogs = recordedFileDialogs();
        // The number of dialogs shows whether the retry happened: two for the slash label, one
        // otherwise.
        ASSERT_EQ(dialogs.size(), c.proposals.size());
        for (size_t i = 0; i < dialogs.size(); ++i)
            EXPECT_EQ(dialogs[i].proposedName, c.proposals[i]);
        EXPECT_TRUE(recordedMessageBoxes().empty());
        if (c.written)
            EXPECT_EQ(readFileBytes(written), readFileBytes(fixturePath(c.file)));
        // prepare starts a new token, so the previous case's token, window and records are torn
        // down first.
        TearDown();
        SetUp();
    }
}

// A save dialog that fails (an extended error other than the user's Cancel)
// ends in a message, never in silence.
TEST_F(ExportTest, AFailedSaveDialogEndsInAMessage) {
    struct Case {
        const char *name;
        // Only FNERR_INVALIDFILENAME gets the retry, so the third case opens two dialogs and the
        // others one.
        std::vector<DWORD> errors; // one failing dialog per entry
    } cases[] = {
        {"a typed path longer than the buffer", {FNERR_BUFFERTOOSMALL}},
        {"the dialog itself fails", {CDERR_DIALOGFAILURE}},
        {"the retry with the neutral name fails", {FNERR_INVALIDFILENAME, FNERR_BUFFERTOOSMALL}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int row = prepare("my_cert.der");
        ASSERT_GE(row, 0);
        selectObjectRows({row});
        for (DWORD error : c.errors)
            scriptFileDialogAnswer(L"", error);
        exportCertificateCommand(mainWindow);
        EXPECT_EQ(recordedFileDialogs().size(), c.errors.size());
        std::vector<RecordedBox> boxes = recordedMessageBoxes();
        // One message however many dialogs were opened, the retry's failure included.
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, L"Can't create the file.\r");
        EXPECT_EQ(boxes[0].caption, L"file error");
        EXPECT_EQ(boxes[0].flags, (UINT)MB_ICONERROR);
        TearDown();
        SetUp();
    }
}

TEST_F(ExportTest, FailuresShowTheirMessage) {
    int row = prepare("my_cert.der");
    ASSERT_GE(row, 0);
    selectObjectRows({row});
    // A folder that does not exist.
    scriptFileDialogAnswer(store + L"\\no such folder\\x.crt");
    // The dialog's answer is taken, but the file cannot be created in the missing folder, which
    // gives the "file error" box.
    exportCertificateCommand(mainWindow);
    // The value cannot be read (the label read is the first call).
    injectFault(WRAP_C_GetAttributeValue, CKR_DEVICE_ERROR, 2);
    scriptFileDialogAnswer(target(L"never.crt"));
    exportCertificateCommand(mainWindow);
    std::vector<RecordedBox> boxes = recordedMessageBoxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].text, L"Can't create the file.\r");
    EXPECT_EQ(boxes[0].caption, L"file error");
    EXPECT_EQ(boxes[1].text, L"Can't retrieve certificate from the token.\r");
    EXPECT_EQ(boxes[1].caption, L"General error");
    for (const RecordedBox &b : boxes) {
        EXPECT_EQ(b.flags, (UINT)MB_ICONERROR);
        EXPECT_TRUE(b.overMainWindow);
    }
    // never.crt does not exist even though its dialog was answered.
    EXPECT_EQ(GetFileAttributesW(target(L"never.crt").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(recordedFileDialogs()[1].proposedName, L"Exported Certificate") << "the label read failed too";
}

TEST_F(ExportTest, DoubleClickOpensTheTemporaryFile) {
    int row = prepare("my_cert.der");
    ASSERT_GE(row, 0);
    selectObjectRows({1 - row});
    // A double-click on the key row must open nothing.
    notify((UINT)NM_DBLCLK);
    EXPECT_TRUE(recordedShellCalls().empty()) << "a key row is not viewed";

    selectObjectRows({row});
    // The viewer's file number is seeded from the current time in seconds. The double-click is
    // bracketed by two readings, and any second in between is accepted, which covers a tick during
    // the call.
    time_t before = time(nullptr);
    notify((UINT)NM_DBLCLK);
    time_t after = time(nullptr);
    std::vector<RecordedShellCall> calls = recordedShellCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].wide);
    EXPECT_EQ(calls[0].verb, "open");
    EXPECT_EQ(calls[0].owner, nullptr);
    EXPECT_EQ(calls[0].showCommand, SW_SHOW);
    wchar_t folder[MAX_PATH + 1];
    // GetTempPathW ends the folder with a backslash, so "cert" follows it directly.
    GetTempPathW(MAX_PATH + 1, folder);
    bool named = false;
    for (time_t t = before; t <= after; ++t)
        named = named || calls[0].wideFile == std::wstring(folder) + L"cert" +
                                                   std::to_wstring(viewerFileNumber((unsigned long)t)) + L".crt";
    EXPECT_TRUE(named) << std::string(calls[0].file);
    EXPECT_EQ(readFileBytes(calls[0].wideFile), readFileBytes(fixturePath("my_cert.der")));
    EXPECT_TRUE(recordedMessageBoxes().empty());
    // The viewer leaves its temporary file behind, so the test deletes it.
    DeleteFileW(calls[0].wideFile.c_str());
}

// The length query fails with the code, or the value read fails after it.
long failingCall = 0;
CK_RV failingRv = CKR_OK;
// callCount already includes the current call. After resetCallCounts, failingCall 1 therefore hits
// the length query and 2 hits the value read; every other call reaches the real module.
CK_RV CK_CALL_SPEC failOneRead(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ,
                               CK_ULONG count) {
    if (callCount(WRAP_C_GetAttributeValue) == failingCall)
        return failingRv;
    return wrappedInner()->C_GetAttributeValue(session, object, templ, count);
}

TEST_F(ExportTest, ViewingFailuresShowTheirMessage) {
    int row = prepare("my_cert.der");
    ASSERT_GE(row, 0);
    selectObjectRows({row});
    // A failed length query shows the rv in hex digits without "0x", e.g.
    // CKR_OBJECT_HANDLE_INVALID (0x82) as "82"; CKR_GENERAL_ERROR has its own text. A failed value
    // read after a good query has its own text and caption.
    struct Case {
        long call;
        CK_RV rv;
        const wchar_t *text;
        const wchar_t *caption;
    } cases[] = {
        {1, CKR_OBJECT_HANDLE_INVALID, L"Couldn't retrieve the certificate (error: 82)", L"Show certificate error"},
        {1, CKR_GENERAL_ERROR, L"General error occured.\r\n", L"Show certificate error"},
        {1, CKR_DEVICE_REMOVED, L"Couldn't retrieve the certificate (error: 32)", L"Show certificate error"},
        {1, CKR_VENDOR_DEFINED | 1, L"Couldn't retrieve the certificate (error: 80000001)", L"Show certificate error"},
        {2, CKR_DEVICE_ERROR, L"Show certificate failed.\r\n", L"certificate error"},
    };
    for (const Case &c : cases) {
        clearSeamRecords();
        // Restarts the count per case so failingCall matches this double-click's calls only.
        resetCallCounts();
        failingCall = c.call;
        failingRv = c.rv;
        wrapOverrides().C_GetAttributeValue = failOneRead;
        notify((UINT)NM_DBLCLK);
        // Removes the override at once so later cases and teardown read through the real module.
        wrapOverrides().C_GetAttributeValue = nullptr;
        std::vector<RecordedBox> boxes = recordedMessageBoxes();
        ASSERT_EQ(boxes.size(), 1u) << c.rv;
        EXPECT_EQ(boxes[0].text, c.text);
        EXPECT_EQ(boxes[0].caption, c.caption);
        EXPECT_EQ(boxes[0].flags, (UINT)MB_ICONERROR);
        // A failed read never opens the viewer.
        EXPECT_TRUE(recordedShellCalls().empty());
    }
}

} // namespace
