// Fixture for the certificate features in the live window: fixture files made
// at test time (QTM_CERT_FIXTURES names their folder), the token's objects
// read back through the test's own session, and the waits for the refresh.
#ifndef QTM_CERT_FIXTURE_H
#define QTM_CERT_FIXTURE_H

#include <map>
#include <string>
#include <vector>

#include "object_fixture.h"

typedef std::vector<unsigned char> Blob;

// One token object with the attributes the import writes (absent ones missing).
struct TokenObject {
    CK_OBJECT_HANDLE handle;
    std::map<CK_ATTRIBUTE_TYPE, Blob> attrs;
    bool has(CK_ATTRIBUTE_TYPE type) const { return attrs.count(type) != 0; }
    Blob get(CK_ATTRIBUTE_TYPE type) const;
    CK_ULONG objectClass() const;
};

std::wstring fixturePath(const std::string &name);
Blob readFileBytes(const std::wstring &path);
std::string hexOf(const Blob &bytes);
Blob fromHex(const std::string &text);

class CertTest : public ObjectBrowserTest {
  protected:
    void TearDown() override;
    // A token with a user PIN, the window on it; logged in when asked.
    void start(bool loggedIn);
    // Every object of the token, in handle order.
    std::vector<TokenObject> tokenObjects();
    std::vector<TokenObject> objectsOfClass(CK_OBJECT_CLASS cls);
    // Command 106 with the file chosen in the (recorded) open dialog; waits
    // for the listing when the command starts one.
    void importFile(const std::wstring &path, bool expectRefresh);
    // Command 106 for a PFX, its dialog driven through the given rounds.
    DialogDriverReport importPfxFile(const std::wstring &path, const std::vector<DialogRound> &rounds,
                                     bool expectRefresh);
    // Waits until a listing started after `before` C_GetSessionInfo calls ended.
    void waitForListing(long before);
    std::vector<std::wstring> boxTexts();
};

// A dialog round of the PFX dialog: password, the two boxes, then OK.
DialogRound pfxRound(const std::wstring &password, bool chain = false, bool extractable = false);

#endif
