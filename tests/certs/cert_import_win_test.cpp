// "Import Cert/PFX" with certificate files in the live window, the real
// CryptoAPI and the software token: the open dialog, DER and PEM, the objects
// against an independent reading, files that are no certificate, token errors.
#include <windows.h>

#include <commctrl.h>
#include <string.h>

#include <fstream>
#include <sstream>

#include "cert_commands.h"
#include "cert_fixture.h"

namespace {

// One certificate, imported once from DER and once from PEM, must give two objects whose read
// attributes are all equal, with the DER bytes as value.
TEST_F(CertTest, DerAndPemGiveIdenticalObjects) {
    ASSERT_NO_FATAL_FAILURE(start(false));
    ASSERT_NO_FATAL_FAILURE(importFile(fixturePath("leaf.der"), true));
    ASSERT_NO_FATAL_FAILURE(importFile(fixturePath("leaf.pem"), true));
    EXPECT_TRUE(recordedMessageBoxes().empty());

    std::vector<RecordedFileDialog> dialogs = recordedFileDialogs();
    ASSERT_EQ(dialogs.size(), 2u);
    // An open dialog, not a save dialog, owned by the main window.
    EXPECT_FALSE(dialogs[0].save);
    EXPECT_EQ(dialogs[0].owner, mainWindow);
    // The original filter first, then the program's own .pem certificates and every file.
    static const wchar_t kFilter[] = L"Certficate & PFX files (*.crt;*.der;*.cer;*.crt;*.der;*.pfx;*.p12)\0"
                                     L"*.crt;*.der;*.cer;*.crt;*.der;*.pfx;*.p12;*.pfx;*.p12\0"
                                     L"Certificates (*.pem;*.crt;*.cer;*.der)\0*.pem;*.crt;*.cer;*.der\0"
                                     L"All files (*.*)\0*.*\0";
    // Subtracting 1 drops only the literal's implicit terminator, so the expected string keeps the
    // explicit final NUL that closes the filter list.
    EXPECT_EQ(dialogs[0].filter, std::wstring(kFilter, sizeof kFilter / sizeof kFilter[0] - 1));
    EXPECT_EQ(dialogs[0].proposedName, L"");
    EXPECT_EQ(dialogs[0].flags, 0x1800u);

    std::vector<TokenObject> certs = objectsOfClass(CKO_CERTIFICATE);
    ASSERT_EQ(certs.size(), 2u);
    // Map equality compares every attribute tokenObjects read, values included.
    EXPECT_EQ(certs[0].attrs, certs[1].attrs) << "the PEM file gives the same object as the DER file";
    EXPECT_EQ(certs[0].get(CKA_VALUE), readFileBytes(fixturePath("leaf.der")));
    EXPECT_EQ(certs[0].get(CKA_TOKEN), Blob{1});
    EXPECT_EQ(certs[0].get(CKA_PRIVATE), Blob{0});
    EXPECT_EQ(certs[0].get(CKA_MODIFIABLE), Blob{1});
    EXPECT_EQ(rowCount(AppState.objectListView), 2) << "the list was reloaded after each import";
}

// Every attribute the import writes, against what Python's cryptography reads
// from the same files (expected.txt, written with the fixtures).
TEST_F(CertTest, ObjectsMatchAnIndependentReading) {
    ASSERT_NO_FATAL_FAILURE(start(false));
    // Each line has six whitespace-separated fields: the file, then hex of ID, serial, label,
    // subject and issuer. "-" means no ID or no label, and lines with fewer fields are skipped.
    std::ifstream expected(fixturePath("expected.txt").c_str());
    ASSERT_TRUE(expected.good()) << "no expected.txt beside the fixtures";
    std::string line;
    int checked = 0;
    while (std::getline(expected, line)) {
        std::istringstream fields(line);
        std::string file, id, serial, label, subject, issuer;
        if (!(fields >> file >> id >> serial >> label >> subject >> issuer))
            continue;
        SCOPED_TRACE(file);
        std::vector<TokenObject> before = objectsOfClass(CKO_CERTIFICATE);
        ASSERT_NO_FATAL_FAILURE(importFile(fixturePath(file), true));
        std::vector<TokenObject> after = objectsOfClass(CKO_CERTIFICATE);
        // The import must add exactly one certificate; tokenObjects sorts by handle, so it is
        // taken as the last one.
        ASSERT_EQ(after.size(), before.size() + 1);
        const TokenObject &made = after.back();
        EXPECT_EQ(made.get(CKA_VALUE), readFileBytes(fixturePath(file)));
        // hexOf of an absent attribute is "", which is what "-" maps to.
        EXPECT_EQ(hexOf(made.get(CKA_ID)), id == "-" ? "" : id);
        EXPECT_EQ(hexOf(made.get(CKA_SERIAL_NUMBER)), serial);
        EXPECT_EQ(hexOf(made.get(CKA_LABEL)), label == "-" ? "" : label);
        EXPECT_EQ(hexOf(made.get(CKA_SUBJECT)), subject);
        EXPECT_EQ(hexOf(made.get(CKA_ISSUER)), issuer);
        ++checked;
    }
    // At least 15 imports must have been checked, so a short or empty expected.txt fails the test.
    EXPECT_GE(checked, 15);
    EXPECT_TRUE(recordedMessageBoxes().empty());
}

TEST_F(CertTest, FilesThatHoldNoCertificateAreRefused) {
    ASSERT_NO_FATAL_FAILURE(start(false));
    // A file over the size limit, made sparse so that it costs no disk.
    std::wstring huge = store + L"\\huge.der";
    HANDLE h = CreateFileW(huge.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    LARGE_INTEGER size;
    size.QuadPart = 65LL * 1024 * 1024;
    ASSERT_TRUE(SetFilePointerEx(h, size, nullptr, FILE_BEGIN) && SetEndOfFile(h));
    CloseHandle(h);

    // A UTF-16 PEM, an empty file, plain text, a key blob and the 65 MiB file must each give the
    // same "not a valid certificate" box.
    const std::wstring files[] = {fixturePath("leaf_utf16.pem"), fixturePath("empty.crt"), fixturePath("text.crt"),
                                  fixturePath("leaf_key.blob"), huge};
    for (const std::wstring &file : files) {
        clearMessageBoxes();
        ASSERT_NO_FATAL_FAILURE(importFile(file, false));
        std::vector<RecordedBox> boxes = recordedMessageBoxes();
        ASSERT_EQ(boxes.size(), 1u) << std::string(file.begin(), file.end());
        EXPECT_EQ(boxes[0].text, L"This is not a valid certificate or pfx file.\n\r");
        EXPECT_EQ(boxes[0].caption, L"Invalid file");
        EXPECT_EQ(boxes[0].flags, (UINT)MB_ICONERROR);
        EXPECT_TRUE(boxes[0].overMainWindow);
    }
    // No file among them leaves an object on the token.
    EXPECT_TRUE(tokenObjects().empty());
    DeleteFileW(huge.c_str());
}

TEST_F(CertTest, FileThatCannotBeOpenedIsReported) {
    ASSERT_NO_FATAL_FAILURE(start(false));
    std::wstring copy = store + L"\\locked.der";
    ASSERT_TRUE(CopyFileW(fixturePath("leaf.der").c_str(), copy.c_str(), FALSE));
    // Share mode 0 keeps any other open of the copy from succeeding until CloseHandle, so the
    // import's open fails and is reported.
    HANDLE lock = CreateFileW(copy.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(lock, INVALID_HANDLE_VALUE);
    ASSERT_NO_FATAL_FAILURE(importFile(copy, false));
    CloseHandle(lock);
    std::vector<RecordedBox> boxes = recordedMessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, L"Can't open the file.\n\r");
    EXPECT_EQ(boxes[0].caption, L"Invalid file");
    EXPECT_EQ(boxes[0].flags, (UINT)MB_ICONERROR);
    EXPECT_TRUE(tokenObjects().empty());
}

TEST_F(CertTest, TokenErrorsShowTheirMessageAndNoRefresh) {
    ASSERT_NO_FATAL_FAILURE(start(false));
    struct Case {
        CK_RV rv;
        const wchar_t *text;
        const wchar_t *caption;
    } cases[] = {
        {CKR_DEVICE_MEMORY, L"Insuffiecient device memory to store certificate.\n\r", L"Device memory"},
        {CKR_ARGUMENTS_BAD, L"Out of range argument supplied.\n\r", L"Certificate error"},
        {CKR_USER_NOT_LOGGED_IN, L"General error occured.\n\r", L"General error"},
        {CKR_GENERAL_ERROR, L"General error occured.\n\r", L"General error"},
        // Values past INT_MAX - 10 keep their own value: a token error, not "not a certificate".
        {CKR_VENDOR_DEFINED | 1, L"General error occured.\n\r", L"General error"},
        {0x7FFFFFF6UL, L"General error occured.\n\r", L"General error"},
    };
    for (const Case &c : cases) {
        clearMessageBoxes();
        // Only the next CreateObject call fails, with the case's rv.
        injectFault(WRAP_C_CreateObject, c.rv, 1);
        long listings = callCount(WRAP_C_FindObjectsInit);
        ASSERT_NO_FATAL_FAILURE(importFile(fixturePath("leaf.der"), false));
        std::vector<RecordedBox> boxes = recordedMessageBoxes();
        ASSERT_EQ(boxes.size(), 1u) << c.rv;
        EXPECT_EQ(boxes[0].text, c.text);
        EXPECT_EQ(boxes[0].caption, c.caption);
        EXPECT_EQ(boxes[0].flags, (UINT)MB_ICONERROR);
        // Gives a listing, if one had started, 200 ms to show up in the C_FindObjectsInit count.
        pumpFor(200);
        EXPECT_EQ(callCount(WRAP_C_FindObjectsInit), listings) << "no listing after a failure";
    }
    EXPECT_TRUE(tokenObjects().empty());
}

TEST_F(CertTest, PfxWithoutLoginWarnsAndOpensNoDialog) {
    ASSERT_NO_FATAL_FAILURE(start(false));
    // Without a login, the PFX branch stops at the warning: the driver sees no dialog title and no
    // object is made.
    DialogDriverReport report = importPfxFile(fixturePath("chain_legacy.pfx"), {pfxRound(L"pfx-secret")}, false);
    EXPECT_TRUE(report.titles.empty());
    std::vector<RecordedBox> boxes = recordedMessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, L"To import pfx you must login first.\n\r");
    EXPECT_EQ(boxes[0].caption, L"Login required");
    EXPECT_EQ(boxes[0].flags, (UINT)MB_ICONWARNING);
    EXPECT_TRUE(boxes[0].overMainWindow);
    EXPECT_TRUE(tokenObjects().empty());
}

TEST_F(CertTest, WithoutASelectedSlotNothingHappens) {
    ASSERT_NO_FATAL_FAILURE(start(false));
    // With no slot selected, the import command opens no dialog and shows no message.
    reselectSlot(-1);
    clearSeamRecords();
    importCertificateCommand(mainWindow);
    EXPECT_TRUE(recordedFileDialogs().empty());
    EXPECT_TRUE(recordedMessageBoxes().empty());
}

} // namespace
