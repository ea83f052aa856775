// Fixture for the "Certificate request" command in the live window: a logged-in
// software token holding key pairs made with C_GenerateKeyPair (CKA_ID = SHA-1
// of the public key's bits), listed and selected as a user would.
#ifndef QTM_REQUEST_FIXTURE_H
#define QTM_REQUEST_FIXTURE_H

#include <string>
#include <vector>

#include "app_fixture.h"

typedef std::vector<unsigned char> TestBytes;

struct TestKeyPair {
    CK_OBJECT_HANDLE publicKey;
    CK_OBJECT_HANDLE privateKey;
    TestBytes id;
};

class RequestTest : public AppTest {
  protected:
    // One slot, a token with user PIN 1234, the window on it, the user logged in.
    void startLoggedIn();
    void TearDown() override;

    TestKeyPair makeRsaKeyPair(const char *label);
    // An EC pair on the curve of this CKA_EC_PARAMS (P-256 when none is given).
    TestKeyPair makeEcKeyPair(const char *label, const TestBytes &curve = TestBytes());

    // Command 104 and the wait for its worker; then the row of this object.
    void listObjects();
    int rowOf(CK_OBJECT_HANDLE object);
    void selectRow(int row);

    // The objects of a class on the token (through the test's own session).
    std::vector<CK_OBJECT_HANDLE> objectsOfClass(CK_OBJECT_CLASS objectClass);
    TestBytes attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type);

    // A fresh path in the test's store folder (no file there yet).
    std::wstring outputPath(const wchar_t *name);

    CK_SESSION_HANDLE session = 0;
    std::vector<std::wstring> outputs;
};

// The file's bytes (empty when it cannot be read).
std::string readFileText(const std::wstring &path);
bool fileExists(const std::wstring &path);
// The DER inside the first PEM block of the text.
TestBytes pemBody(const std::string &text);
TestBytes sha1Of(const TestBytes &data);
TestBytes sha256Of(const TestBytes &data);
TestBytes digestOf(unsigned algorithm, const TestBytes &data); // a CALG_ value

#endif
