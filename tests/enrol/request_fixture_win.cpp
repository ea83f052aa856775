// The request tests' fixture: key pairs made on the software token and the
// object list brought to them.
#include "request_fixture.h"

#include <windows.h>

#include <commctrl.h>
#include <stdio.h>
#include <string.h>
#include <wincrypt.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "object_browser.h"

namespace {

// Hashes through a verify-only CryptoAPI context of type PROV_RSA_AES, which offers SHA-256 as
// well as SHA-1; any failed step leaves the result empty, the hash is destroyed only if it was
// created, and the context is released once acquired.
TestBytes hashOf(ALG_ID algorithm, const TestBytes &data) {
    HCRYPTPROV provider = 0;
    TestBytes out;
    if (!CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT))
        return out;
    HCRYPTHASH hash = 0;
    BYTE value[64];
    DWORD size = sizeof value;
    if (CryptCreateHash(provider, algorithm, 0, 0, &hash) && CryptHashData(hash, data.data(), (DWORD)data.size(), 0) &&
        CryptGetHashParam(hash, HP_HASHVAL, value, &size, 0))
        out.assign(value, value + size);
    if (hash != 0)
        CryptDestroyHash(hash);
    CryptReleaseContext(provider, 0);
    return out;
}

// RSAPublicKey's DER from the token's modulus and exponent.
TestBytes rsaPublicKeyDer(TestBytes modulus, TestBytes exponent) {
    // Drops leading zero octets but keeps at least one, so bitlen below counts only the modulus's
    // real bytes, for example 256 bytes giving 2048.
    while (modulus.size() > 1 && modulus[0] == 0)
        modulus.erase(modulus.begin());
    // Folds the big-endian exponent into a DWORD: {01 00 01} becomes 0x10001.
    DWORD e = 0;
    for (unsigned char octet : exponent)
        e = (e << 8) | octet;
    // Builds a CryptoAPI PUBLICKEYBLOB: the header and RSAPUBKEY first, then the modulus appended
    // in reverse, since the blob holds it little-endian while PKCS#11 gives it big-endian.
    TestBytes blob(sizeof(BLOBHEADER) + sizeof(RSAPUBKEY));
    BLOBHEADER *header = (BLOBHEADER *)blob.data();
    header->bType = PUBLICKEYBLOB;
    header->bVersion = CUR_BLOB_VERSION;
    header->aiKeyAlg = CALG_RSA_KEYX;
    RSAPUBKEY *rsa = (RSAPUBKEY *)(blob.data() + sizeof(BLOBHEADER));
    rsa->magic = 0x31415352;
    rsa->bitlen = (DWORD)modulus.size() * 8;
    rsa->pubexp = e;
    blob.insert(blob.end(), modulus.rbegin(), modulus.rend());
    BYTE *der = nullptr;
    DWORD length = 0;
    TestBytes out;
    // RSA_CSP_PUBLICKEYBLOB turns the blob into RSAPublicKey DER; with CRYPT_ENCODE_ALLOC_FLAG the
    // API allocates the buffer, which LocalFree releases; on failure the result stays empty.
    if (CryptEncodeObjectEx(X509_ASN_ENCODING, RSA_CSP_PUBLICKEYBLOB, blob.data(), CRYPT_ENCODE_ALLOC_FLAG, nullptr,
                            &der, &length)) {
        out.assign(der, der + length);
        LocalFree(der);
    }
    return out;
}

} // namespace

TestBytes sha1Of(const TestBytes &data) { return hashOf(CALG_SHA1, data); }
TestBytes sha256Of(const TestBytes &data) { return hashOf(CALG_SHA_256, data); }
// The caller's CALG_ value goes straight through as the ALG_ID.
TestBytes digestOf(unsigned algorithm, const TestBytes &data) { return hashOf((ALG_ID)algorithm, data); }

// Binary mode keeps line endings as written, so PEM text is compared byte for byte.
std::string readFileText(const std::wstring &path) {
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool fileExists(const std::wstring &path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// A size query first, then the decode into a buffer of that size; CRYPT_STRING_BASE64HEADER skips
// the BEGIN and END lines, and either failing call yields an empty result.
TestBytes pemBody(const std::string &text) {
    DWORD length = 0;
    TestBytes out;
    if (!CryptStringToBinaryA(text.c_str(), (DWORD)text.size(), CRYPT_STRING_BASE64HEADER, nullptr, &length, nullptr,
                              nullptr))
        return out;
    out.resize(length);
    if (!CryptStringToBinaryA(text.c_str(), (DWORD)text.size(), CRYPT_STRING_BASE64HEADER, out.data(), &length,
                              nullptr, nullptr))
        out.clear();
    return out;
}

// Each helper's fatal failure only returns from that helper, so the test stops here too before
// touching a store or module that isn't there.
void RequestTest::startLoggedIn() {
    makeStore(1, {0});
    if (HasFatalFailure())
        return;
    startApp();
    if (HasFatalFailure())
        return;
    // The SO, with its PIN, sets the user PIN to 1234 and logs out before the user logs in, as one
    // session cannot hold both logins.
    ASSERT_EQ(realList->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
    ASSERT_EQ(realList->C_Login(session, CKU_SO, (CK_UTF8CHAR_PTR) "saffron", 7), CKR_OK);
    ASSERT_EQ(realList->C_InitPIN(session, (CK_UTF8CHAR_PTR) "1234", 4), CKR_OK);
    ASSERT_EQ(realList->C_Logout(session), CKR_OK);
    // The token's login holds for the program's session too.
    ASSERT_EQ(realList->C_Login(session, CKU_USER, (CK_UTF8CHAR_PTR) "1234", 4), CKR_OK);
}

// The dialog driver stops first; the session is closed only while the module is still loaded; the
// saved output files are deleted before the base teardown runs last.
void RequestTest::TearDown() {
    stopDialogDriver();
    if (moduleLoaded && session != 0)
        realList->C_CloseSession(session);
    session = 0;
    for (const std::wstring &path : outputs)
        DeleteFileW(path.c_str());
    outputs.clear();
    AppTest::TearDown();
}

// Asks for the length first, then fetches into a buffer of that size; an error or
// CK_UNAVAILABLE_INFORMATION gives an empty value.
TestBytes RequestTest::attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE query = {type, nullptr, 0};
    TestBytes value;
    if (realList->C_GetAttributeValue(session, object, &query, 1) != CKR_OK ||
        query.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return value;
    value.resize(query.ulValueLen);
    query.pValue = value.data();
    if (realList->C_GetAttributeValue(session, object, &query, 1) != CKR_OK)
        value.clear();
    return value;
}

// The same CKA_ID goes on both halves, so the public and private objects pair up; an ASSERT here
// only leaves this helper.
static void setId(CK_FUNCTION_LIST *p11, CK_SESSION_HANDLE session, const TestKeyPair &pair) {
    CK_ATTRIBUTE id = {CKA_ID, (void *)pair.id.data(), (CK_ULONG)pair.id.size()};
    ASSERT_EQ(p11->C_SetAttributeValue(session, pair.publicKey, &id, 1), CKR_OK);
    ASSERT_EQ(p11->C_SetAttributeValue(session, pair.privateKey, &id, 1), CKR_OK);
}

// A 2048-bit pair with exponent 65537; the counts 5 and 5 passed below must match the two template
// arrays.
TestKeyPair RequestTest::makeRsaKeyPair(const char *label) {
    TestKeyPair pair{};
    CK_MECHANISM mechanism = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ULONG bits = 2048;
    CK_BYTE exponent[] = {0x01, 0x00, 0x01};
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE publicTemplate[] = {{CKA_TOKEN, &yes, 1},
                                     {CKA_VERIFY, &yes, 1},
                                     {CKA_MODULUS_BITS, &bits, sizeof bits},
                                     {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                                     {CKA_LABEL, (void *)label, (CK_ULONG)strlen(label)}};
    CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, &yes, 1},
                                      {CKA_PRIVATE, &yes, 1},
                                      {CKA_SENSITIVE, &yes, 1},
                                      {CKA_SIGN, &yes, 1},
                                      {CKA_LABEL, (void *)label, (CK_ULONG)strlen(label)}};
    EXPECT_EQ(realList->C_GenerateKeyPair(session, &mechanism, publicTemplate, 5, privateTemplate, 5,
                                          &pair.publicKey, &pair.privateKey),
              CKR_OK);
    // The CKA_ID is SHA-1 of the RSAPublicKey DER rebuilt from the token's own modulus and
    // exponent, so it is 20 bytes.
    pair.id = sha1Of(rsaPublicKeyDer(attribute(pair.publicKey, CKA_MODULUS),
                                     attribute(pair.publicKey, CKA_PUBLIC_EXPONENT)));
    EXPECT_EQ(pair.id.size(), 20u);
    setId(realList, session, pair);
    return pair;
}

TestKeyPair RequestTest::makeEcKeyPair(const char *label, const TestBytes &curve) {
    TestKeyPair pair{};
    CK_MECHANISM mechanism = {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    // The default CKA_EC_PARAMS, used unless the caller passes a non-empty curve.
    TestBytes p256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    if (!curve.empty())
        p256 = curve;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE publicTemplate[] = {{CKA_TOKEN, &yes, 1},
                                     {CKA_VERIFY, &yes, 1},
                                     {CKA_EC_PARAMS, p256.data(), (CK_ULONG)p256.size()},
                                     {CKA_LABEL, (void *)label, (CK_ULONG)strlen(label)}};
    CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, &yes, 1},
                                      {CKA_PRIVATE, &yes, 1},
                                      {CKA_SENSITIVE, &yes, 1},
                                      {CKA_SIGN, &yes, 1},
                                      {CKA_LABEL, (void *)label, (CK_ULONG)strlen(label)}};
    EXPECT_EQ(realList->C_GenerateKeyPair(session, &mechanism, publicTemplate, 4, privateTemplate, 5,
                                          &pair.publicKey, &pair.privateKey),
              CKR_OK);
    // The point's bits: CKA_EC_POINT is its DER OCTET STRING (65 bytes for
    // P-256, 97 for P-384, 133 for P-521 with two length octets).
    TestBytes point = attribute(pair.publicKey, CKA_EC_POINT);
    // The OCTET STRING header is tag plus one length octet in short form, or 2 + n in long form:
    // P-521's 133-byte point is 04 81 85 followed by 133 bytes, a header of 3 and 136 in all,
    // while P-256's 65 bytes plus 2 make 67.
    size_t header = point.size() > 1 && (point[1] & 0x80) ? 2 + (point[1] & 0x7F) : 2;
    EXPECT_TRUE(point.size() == 67 || point.size() == 99 || point.size() == 136) << point.size();
    // A short or missing attribute leaves the id empty instead of reading past the header.
    if (point.size() > header)
        pair.id = sha1Of(TestBytes(point.begin() + (long)header, point.end()));
    setId(realList, session, pair);
    return pair;
}

// Done means at least two more C_GetSessionInfo calls than before the command, the slot list
// enabled again and no worker busy, with up to 60000 ms to get there.
void RequestTest::listObjects() {
    long before = callCount(WRAP_C_GetSessionInfo);
    displayObjectsCommand(mainWindow);
    bool done = pumpUntil(
        [&] {
            return callCount(WRAP_C_GetSessionInfo) >= before + 2 && IsWindowEnabled(AppState.slotListView) &&
                   !AppState.workerBusy;
        },
        60000);
    ASSERT_TRUE(done) << "the listing worker did not finish";
}

// Rows follow AppState.objectHandles by index; -1 when the object is not listed.
int RequestTest::rowOf(CK_OBJECT_HANDLE object) {
    for (int row = 0; row < rowCount(AppState.objectListView); ++row)
        if (AppState.objectHandles[row] == object)
            return row;
    return -1;
}

// Index -1 with state 0, from the memset, clears selection and focus on every item first, so only
// the given row ends up selected.
void RequestTest::selectRow(int row) {
    LVITEMW item;
    memset(&item, 0, sizeof item);
    item.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    SendMessageW(AppState.objectListView, LVM_SETITEMSTATE, (WPARAM)-1, (LPARAM)&item);
    item.state = LVIS_SELECTED | LVIS_FOCUSED;
    SendMessageW(AppState.objectListView, LVM_SETITEMSTATE, (WPARAM)row, (LPARAM)&item);
}

// Fetches in batches of 16 until a call returns none, and calls C_FindObjectsFinal after any
// successful Init so the session can search again.
std::vector<CK_OBJECT_HANDLE> RequestTest::objectsOfClass(CK_OBJECT_CLASS objectClass) {
    std::vector<CK_OBJECT_HANDLE> found;
    CK_ATTRIBUTE query = {CKA_CLASS, &objectClass, sizeof objectClass};
    if (realList->C_FindObjectsInit(session, &query, 1) != CKR_OK)
        return found;
    CK_OBJECT_HANDLE batch[16];
    CK_ULONG count = 0;
    while (realList->C_FindObjects(session, batch, 16, &count) == CKR_OK && count > 0)
        found.insert(found.end(), batch, batch + count);
    realList->C_FindObjectsFinal(session);
    return found;
}

// Any leftover file at the path is deleted now, and the path is recorded so TearDown removes
// whatever the test writes there.
std::wstring RequestTest::outputPath(const wchar_t *name) {
    std::wstring path = store + L"-out-" + name;
    DeleteFileW(path.c_str());
    outputs.push_back(path);
    return path;
}
