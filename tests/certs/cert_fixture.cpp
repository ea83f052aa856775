/*
 * Helpers shared by the certificate tests. The token-side readers talk to the module directly
 * through realList and fillSession, without the window, and return every object with a fixed set
 * of attributes in handle order; objectsOfClass filters that list. importFile and importPfxFile
 * script the open dialog's answer and run the import command. When a refresh is expected, they
 * wait until three things hold: one more C_GetSessionInfo call than counted before, the slot list
 * enabled again, and the worker idle. The file and hex helpers give the tests bytes to compare.
 */
#include "cert_fixture.h"

#include <algorithm>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cert_commands.h"
#include "pfx_source.h"
#include "resource_ids.h"
#include "token_panel.h"

Blob TokenObject::get(CK_ATTRIBUTE_TYPE type) const {
    auto it = attrs.find(type);
    // A missing attribute reads as an empty blob, the same as one stored with length 0; has()
    // tells the two apart.
    return it == attrs.end() ? Blob() : it->second;
}

CK_ULONG TokenObject::objectClass() const {
    Blob v = get(CKA_CLASS);
    // (CK_ULONG)-1 stays when CKA_CLASS is absent or not exactly one CK_ULONG wide, so such an
    // object matches no class in objectsOfClass.
    CK_ULONG c = (CK_ULONG)-1;
    if (v.size() == sizeof c)
        memcpy(&c, v.data(), sizeof c);
    return c;
}

std::wstring fixturePath(const std::string &name) {
    const char *folder = getenv("QTM_CERT_FIXTURES");
    // Falls back to the current folder when QTM_CERT_FIXTURES is unset; the path is widened one
    // char per wchar_t.
    std::string path = std::string(folder != nullptr ? folder : ".") + "\\" + name;
    return std::wstring(path.begin(), path.end());
}

Blob readFileBytes(const std::wstring &path) {
    Blob data;
    FILE *f = _wfopen(path.c_str(), L"rb");
    // A file that cannot be opened gives an empty blob, so it compares equal to an empty file.
    if (f == nullptr)
        return data;
    unsigned char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
        data.insert(data.end(), buffer, buffer + n);
    fclose(f);
    return data;
}

std::string hexOf(const Blob &bytes) {
    std::string out;
    char two[3];
    for (unsigned char b : bytes) {
        // Two lowercase hex digits per byte, e.g. {0x0A, 0xFF} gives "0aff".
        snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

Blob fromHex(const std::string &text) {
    Blob out;
    // Takes two characters per byte; an odd trailing character is dropped.
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back((unsigned char)strtoul(text.substr(i, 2).c_str(), nullptr, 16));
    return out;
}

DialogRound pfxRound(const std::wstring &password, bool chain, bool extractable) {
    DialogRound round;
    round.fields = {{IDC_PFX_PASSWORD, password}};
    round.checks = {{IDC_PFX_CHAIN, chain}, {IDC_PFX_EXTRACTABLE, extractable}};
    round.button = IDOK;
    return round;
}

void CertTest::TearDown() {
    setPfxReader(nullptr);
    // The PFX reader is reset before the base teardown so that a reader installed by one test does
    // not carry over into the next.
    ObjectBrowserTest::TearDown();
}

void CertTest::start(bool loggedIn) {
    startWithToken();
    if (HasFatalFailure())
        return;
    if (loggedIn) {
        // The PIN length is passed as 4. updateButtonStates then puts the buttons into the
        // read-write user state at once, without waiting for the window's own refresh.
        ASSERT_EQ(realList->C_Login(AppState.sessions[0], CKU_USER, (CK_UTF8CHAR_PTR)kUserPin, 4), CKR_OK);
        updateButtonStates(0, CKS_RW_USER_FUNCTIONS);
    }
}

std::vector<TokenObject> CertTest::tokenObjects() {
    static const CK_ATTRIBUTE_TYPE kTypes[] = {
        CKA_CLASS,   CKA_TOKEN,      CKA_PRIVATE,     CKA_MODIFIABLE,  CKA_CERTIFICATE_TYPE, CKA_VALUE,
        CKA_ID,      CKA_LABEL,      CKA_SUBJECT,     CKA_ISSUER,      CKA_SERIAL_NUMBER,    CKA_KEY_TYPE,
        CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_SENSITIVE, CKA_EXTRACTABLE, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
        CKA_ENCRYPT, CKA_VERIFY,     CKA_WRAP,        CKA_DECRYPT,     CKA_SIGN,             CKA_UNWRAP};
    std::vector<TokenObject> objects;
    EXPECT_EQ(realList->C_FindObjectsInit(fillSession, nullptr, 0), CKR_OK);
    CK_OBJECT_HANDLE handles[64];
    CK_ULONG count = 0;
    std::vector<CK_OBJECT_HANDLE> all;
    // Collects handles in batches of 64 until a call returns none.
    while (realList->C_FindObjects(fillSession, handles, 64, &count) == CKR_OK && count > 0)
        all.insert(all.end(), handles, handles + count);
    realList->C_FindObjectsFinal(fillSession);
    // Sorting by handle gives a stable order, so callers can take the highest handle as the last
    // element.
    std::sort(all.begin(), all.end());
    for (CK_OBJECT_HANDLE h : all) {
        TokenObject object;
        object.handle = h;
        for (CK_ATTRIBUTE_TYPE type : kTypes) {
            CK_ATTRIBUTE a = {type, nullptr, 0};
            // Two-call pattern: the first call, with a null pValue, returns only the length; a
            // failed call or a length of (CK_ULONG)-1 leaves the attribute out of attrs.
            if (realList->C_GetAttributeValue(fillSession, h, &a, 1) != CKR_OK ||
                a.ulValueLen == (CK_ULONG)-1)
                continue;
            Blob value(a.ulValueLen);
            // For a length of 0 the second call again passes a null pointer, succeeds, and stores
            // an empty blob, so the attribute still counts as present.
            a.pValue = value.empty() ? nullptr : value.data();
            if (realList->C_GetAttributeValue(fillSession, h, &a, 1) == CKR_OK)
                object.attrs[type] = value;
        }
        objects.push_back(object);
    }
    return objects;
}

std::vector<TokenObject> CertTest::objectsOfClass(CK_OBJECT_CLASS cls) {
    std::vector<TokenObject> out;
    for (const TokenObject &o : tokenObjects())
        if (o.objectClass() == cls)
            out.push_back(o);
    return out;
}

void CertTest::waitForListing(long before) {
    bool done = pumpUntil(
        [&] {
            // The count must pass the value taken before the command, so an older listing's calls
            // cannot end the wait.
            return callCount(WRAP_C_GetSessionInfo) >= before + 1 && IsWindowEnabled(AppState.slotListView) &&
                   !AppState.workerBusy;
        },
        60000);
    ASSERT_TRUE(done) << "the listing after the import did not finish";
}

void CertTest::importFile(const std::wstring &path, bool expectRefresh) {
    scriptFileDialogAnswer(path);
    // Counted before the command, so the C_GetSessionInfo call of the listing that the import
    // starts is what lets waitForListing return.
    long before = callCount(WRAP_C_GetSessionInfo);
    importCertificateCommand(mainWindow);
    if (expectRefresh)
        ASSERT_NO_FATAL_FAILURE(waitForListing(before));
}

DialogDriverReport CertTest::importPfxFile(const std::wstring &path, const std::vector<DialogRound> &rounds,
                                           bool expectRefresh) {
    scriptFileDialogAnswer(path);
    startDialogDriver(rounds);
    // The PFX branch asks for the session state first.
    long before = callCount(WRAP_C_GetSessionInfo) + 1;
    importCertificateCommand(mainWindow);
    DialogDriverReport report = stopDialogDriver();
    if (expectRefresh)
        waitForListing(before);
    return report;
}

std::vector<std::wstring> CertTest::boxTexts() {
    std::vector<std::wstring> texts;
    for (const RecordedBox &b : recordedMessageBoxes())
        texts.push_back(b.text);
    return texts;
}
