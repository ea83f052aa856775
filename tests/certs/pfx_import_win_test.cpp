// PFX import through its dialog in the live window: real PFX files (legacy and
// modern protection) opened by Wine's CryptoAPI, a fake PFX source for what
// Wine cannot produce, the all-or-nothing rollback and the key containers.
#include <windows.h>

#include <string.h>
#include <wincrypt.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "cert_commands.h"
#include "cert_fixture.h"
#include "window_thread.h"
#include "cert_import.h"
#include "pfx_source.h"
#include "resource_ids.h"

namespace {

const std::wstring kPassword = L"pfx-secret";

std::string leafModulusHex() {
    std::ifstream f(fixturePath("leaf_key.txt").c_str());
    std::string n;
    f >> n;
    if (n.size() % 2)
        n = "0" + n;
    return n;
}

// The three objects of the leaf share identifier, label and subject; the keys
// hold the leaf's key.
void expectLeafKeyPair(const std::vector<TokenObject> &objects, bool extractable) {
    Blob leaf = readFileBytes(fixturePath("leaf.der"));
    const TokenObject *cert = nullptr, *pub = nullptr, *priv = nullptr;
    for (const TokenObject &o : objects) {
        if (o.objectClass() == CKO_CERTIFICATE && o.get(CKA_VALUE) == leaf)
            cert = &o;
        if (o.objectClass() == CKO_PUBLIC_KEY)
            pub = &o;
        if (o.objectClass() == CKO_PRIVATE_KEY)
            priv = &o;
    }
    ASSERT_TRUE(cert != nullptr && pub != nullptr && priv != nullptr);
    EXPECT_LT(cert->handle, pub->handle) << "certificate first, then the public key";
    EXPECT_LT(pub->handle, priv->handle) << "then the private key";
    EXPECT_EQ(cert->get(CKA_ID).size(), 20u);
    for (const TokenObject *key : {pub, priv}) {
        EXPECT_EQ(key->get(CKA_ID), cert->get(CKA_ID));
        EXPECT_EQ(key->get(CKA_LABEL), cert->get(CKA_LABEL));
        EXPECT_EQ(key->get(CKA_SUBJECT), cert->get(CKA_SUBJECT));
        EXPECT_EQ(hexOf(key->get(CKA_MODULUS)), leafModulusHex());
        EXPECT_EQ(hexOf(key->get(CKA_PUBLIC_EXPONENT)), "010001");
        EXPECT_EQ(key->get(CKA_TOKEN), Blob{1});
    }
    EXPECT_EQ(cert->get(CKA_LABEL), (Blob{'L', 'e', 'a', 'f', ' ', 'C', 'e', 'r', 't'}));
    EXPECT_EQ(pub->get(CKA_PRIVATE), Blob{0});
    EXPECT_EQ(priv->get(CKA_PRIVATE), Blob{1});
    for (CK_ATTRIBUTE_TYPE t : {CKA_ENCRYPT, CKA_VERIFY, CKA_WRAP})
        EXPECT_EQ(pub->get(t), Blob{1}) << t;
    for (CK_ATTRIBUTE_TYPE t : {CKA_DECRYPT, CKA_SIGN, CKA_UNWRAP})
        EXPECT_EQ(priv->get(t), Blob{1}) << t;
    EXPECT_EQ(priv->get(CKA_EXTRACTABLE), Blob{(unsigned char)(extractable ? 1 : 0)});
    EXPECT_EQ(priv->get(CKA_SENSITIVE), Blob{(unsigned char)(extractable ? 0 : 1)});
    // A key that may not leave the token cannot be read back.
    EXPECT_EQ(priv->has(CKA_PRIVATE_EXPONENT), extractable);
    if (extractable)
        EXPECT_EQ(priv->get(CKA_PRIVATE_EXPONENT).size(), 256u);
}

Blob certValue(const std::string &file) { return readFileBytes(fixturePath(file)); }

std::vector<Blob> certificateValues(const std::vector<TokenObject> &objects) {
    std::vector<Blob> values;
    for (const TokenObject &o : objects)
        if (o.objectClass() == CKO_CERTIFICATE)
            values.push_back(o.get(CKA_VALUE));
    return values;
}

// The key containers of the default RSA provider, by name.
std::set<std::string> keyContainers() {
    std::set<std::string> names;
    HCRYPTPROV provider = 0;
    if (!CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
        return names;
    char name[1024];
    DWORD flags = CRYPT_FIRST;
    for (;;) {
        DWORD size = sizeof name;
        if (!CryptGetProvParam(provider, PP_ENUMCONTAINERS, (BYTE *)name, &size, flags))
            break;
        names.insert(name);
        flags = 0;
    }
    CryptReleaseContext(provider, 0);
    return names;
}

class PfxTest : public CertTest {};

TEST_F(PfxTest, ChainBoxOffImportsTheKeyPairOnly) {
    for (const char *file : {"chain_legacy.pfx", "chain_modern.pfx"}) {
        SCOPED_TRACE(file);
        ASSERT_NO_FATAL_FAILURE(start(true));
        std::set<std::string> containers = keyContainers();
        DialogDriverReport report = importPfxFile(fixturePath(file), {pfxRound(kPassword)}, true);
        EXPECT_EQ(keyContainers(), containers) << "no key container left by the import";
        ASSERT_EQ(report.titles.size(), 1u);
        EXPECT_EQ(report.titles[0], L"Import pfx properties");
        EXPECT_FALSE(report.ranOut) << "the dialog closed after the import";
        EXPECT_TRUE(recordedMessageBoxes().empty());
        std::vector<TokenObject> objects = tokenObjects();
        EXPECT_EQ(objects.size(), 3u);
        EXPECT_EQ(certificateValues(objects), std::vector<Blob>{certValue("leaf.der")});
        ASSERT_NO_FATAL_FAILURE(expectLeafKeyPair(objects, false));
        EXPECT_EQ(rowCount(AppState.objectListView), 3) << "the list was reloaded";
        TearDown();
        SetUp();
    }
}

TEST_F(PfxTest, ChainBoxOnAddsTheCaCertificatesAndExtractableKey) {
    ASSERT_NO_FATAL_FAILURE(start(true));
    std::set<std::string> containers = keyContainers();
    importPfxFile(fixturePath("chain_modern.pfx"), {pfxRound(kPassword, true, true)}, true);
    EXPECT_EQ(keyContainers(), containers) << "no key container left by the import";
    EXPECT_TRUE(recordedMessageBoxes().empty());
    std::vector<TokenObject> objects = tokenObjects();
    EXPECT_EQ(objects.size(), 5u);
    std::vector<Blob> certs = certificateValues(objects);
    std::set<Blob> got(certs.begin(), certs.end());
    EXPECT_EQ(got, (std::set<Blob>{certValue("leaf.der"), certValue("int1.der"), certValue("int2.der")}));
    ASSERT_NO_FATAL_FAILURE(expectLeafKeyPair(objects, true));
}

// A wrong password leaves the dialog open; at the retry the boxes count as
// they are then, whatever they were at the first attempt: ticked, mistyped,
// unticked and retried leaves a key that cannot be extracted and no chain.
struct RetryCase {
    const char *what;
    bool firstChain, firstExtractable, chain, extractable;
    size_t certificates;
};

class PfxRetryTest : public PfxTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(PfxRetryTest, WrongPasswordThenTheRightOneWithTheBoxesAsTheyAreThen) {
    const RetryCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start(true));
    std::set<std::string> containers = keyContainers();
    DialogDriverReport report = importPfxFile(
        fixturePath("chain_legacy.pfx"),
        {pfxRound(L"not-the-password", c.firstChain, c.firstExtractable), pfxRound(kPassword, c.chain, c.extractable)},
        true);
    EXPECT_EQ(keyContainers(), containers) << "no key container left by either attempt";
    EXPECT_EQ(report.roundsRun, 2);
    std::vector<RecordedBox> boxes = recordedMessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, L"The specified pfx password is incorrect\r");
    EXPECT_EQ(boxes[0].caption, L"Wrong password");
    EXPECT_EQ(boxes[0].flags, (UINT)MB_ICONERROR);
    EXPECT_TRUE(boxes[0].overMainWindow);
    std::vector<TokenObject> objects = tokenObjects();
    EXPECT_EQ(certificateValues(objects).size(), c.certificates) << c.what;
    ASSERT_NO_FATAL_FAILURE(expectLeafKeyPair(objects, c.extractable));
    EXPECT_EQ(AppState.pfxImportChain, c.chain ? 1 : 0);
    EXPECT_EQ(AppState.pfxKeyExtractable, c.extractable ? 1 : 0);
    for (wchar_t ch : AppState.pfxPassword)
        ASSERT_EQ(ch, 0) << "the password is wiped after the attempt";
}

INSTANTIATE_TEST_SUITE_P(
    Boxes, PfxRetryTest,
    ::testing::Values(RetryCase{"both ticked, then both unticked", true, true, false, false, 1u},
                      RetryCase{"both unticked, then both ticked", false, false, true, true, 3u},
                      RetryCase{"chain only, then extractable only", true, false, false, true, 1u}));

TEST_F(PfxTest, PasswordsThatCannotWork) {
    struct Case {
        const char *name;
        std::wstring password;
        std::string file;
        const wchar_t *text;
        const wchar_t *caption;
        UINT flags;
        bool ownedByDialog;
    } cases[] = {
        {"empty", L"", "chain_legacy.pfx", L"Please enter valid pfx password.\r\n", L"Invalid password", MB_ICONWARNING, true},
        {"one character", L"p", "chain_legacy.pfx", L"Please enter valid pfx password.\r\n", L"Invalid password", MB_ICONWARNING, true},
        // Cut before the character above U+00FF: "ab" does not open a PFX protected by the whole text.
        {"character above U+00FF", L"ab\u4e2dcd", "wide_password.pfx", L"The specified pfx password is incorrect\r", L"Wrong password", MB_ICONERROR, false},
        // Wine's CryptoAPI cannot open a PFX with an EC key at all.
        {"a PFX with an EC key", kPassword, "ec.pfx", L"The specified pfx password is incorrect\r", L"Wrong password", MB_ICONERROR, false},
        // Nor one whose key no certificate takes (the fake source covers the refusal of such a key).
        {"the leaf's key beside CA certificates only", kPassword, "key_and_cas.pfx", L"The specified pfx password is incorrect\r", L"Wrong password", MB_ICONERROR, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start(true));
        std::set<std::string> containers = keyContainers();
        DialogRound cancel{{}, {}, IDCANCEL};
        DialogDriverReport report = importPfxFile(fixturePath(c.file), {pfxRound(c.password), cancel}, false);
        EXPECT_EQ(keyContainers(), containers) << "no key container left by the refused file";
        EXPECT_EQ(report.roundsRun, 2) << "the dialog stayed open for another attempt";
        std::vector<RecordedBox> boxes = recordedMessageBoxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, c.text);
        EXPECT_EQ(boxes[0].caption, c.caption);
        EXPECT_EQ(boxes[0].flags, c.flags);
        EXPECT_TRUE(boxes[0].overMainWindow);
        if (c.ownedByDialog)
            EXPECT_NE(boxes[0].owner, programMainWindow()) << "the dialog's own box";
        EXPECT_TRUE(tokenObjects().empty());
        TearDown();
        SetUp();
    }
}

// A token that fails after the first objects: everything created is destroyed
// again, newest first, and the list shows the token as it is.
CK_RV CK_CALL_SPEC failThirdCreate(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ, CK_ULONG count,
                                   CK_OBJECT_HANDLE_PTR handle) {
    if (callCount(WRAP_C_CreateObject) == 3)
        return CKR_DEVICE_MEMORY;
    return wrappedInner()->C_CreateObject(session, templ, count, handle);
}

TEST_F(PfxTest, FailureAfterTheFirstObjectsIsRolledBack) {
    ASSERT_NO_FATAL_FAILURE(start(true));
    resetCallCounts();
    wrapOverrides().C_CreateObject = failThirdCreate;
    std::set<std::string> containersBefore = keyContainers();
    DialogDriverReport report = importPfxFile(fixturePath("chain_legacy.pfx"), {pfxRound(kPassword, true)}, true);
    wrapOverrides().C_CreateObject = nullptr;
    EXPECT_FALSE(report.ranOut);
    std::vector<RecordedBox> boxes = recordedMessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, L"Device memory is insufficient for importing pfx.\r");
    EXPECT_EQ(boxes[0].caption, L"Insufficient device memory");
    EXPECT_EQ(callCount(WRAP_C_DestroyObject), 2);
    EXPECT_TRUE(tokenObjects().empty()) << "nothing of the PFX stays on the token";
    EXPECT_EQ(rowCount(AppState.objectListView), 0);
    EXPECT_EQ(keyContainers(), containersBefore) << "the key container was deleted on the failure path too";
}

// Wine's CryptoAPI leaves a key container per imported key unless it is
// deleted; the import deletes every one it caused.
TEST_F(PfxTest, KeyContainersAreGoneAfterwards) {
    ASSERT_NO_FATAL_FAILURE(start(true));
    std::set<std::string> before = keyContainers();
    // The check can fail: opening the PFX alone leaves a container behind.
    Blob pfx = readFileBytes(fixturePath("chain_legacy.pfx"));
    CRYPT_DATA_BLOB blob = {(DWORD)pfx.size(), pfx.data()};
    HCERTSTORE store = PFXImportCertStore(&blob, kPassword.c_str(), CRYPT_EXPORTABLE);
    ASSERT_NE(store, nullptr);
    std::set<std::string> leftByHand = keyContainers();
    EXPECT_GT(leftByHand.size(), before.size());
    for (const std::string &name : leftByHand)
        if (!before.count(name)) {
            HCRYPTPROV p;
            CryptAcquireContextA(&p, name.c_str(), nullptr, PROV_RSA_FULL, CRYPT_DELETEKEYSET);
        }
    CertCloseStore(store, 0);
    ASSERT_EQ(keyContainers(), before);

    importPfxFile(fixturePath("chain_legacy.pfx"), {pfxRound(kPassword, true)}, true);
    EXPECT_EQ(tokenObjects().size(), 5u);
    EXPECT_EQ(keyContainers(), before);
}

// The password field's text as the dialog is destroyed: a CBT hook of this
// thread reads it at that moment.
std::vector<std::wstring> passwordsAtDestruction;
HHOOK destructionHook = nullptr;
LRESULT CALLBACK readPasswordAtDestruction(int code, WPARAM wParam, LPARAM lParam) {
    HWND field = code == HCBT_DESTROYWND ? GetDlgItem((HWND)wParam, IDC_PFX_PASSWORD) : nullptr;
    if (field != nullptr) {
        wchar_t text[256] = {0};
        GetWindowTextW(field, text, 256);
        passwordsAtDestruction.push_back(text);
    }
    return CallNextHookEx(destructionHook, code, wParam, lParam);
}

// Whichever way the dialog ends, its password field is empty when it goes;
// and a token removed while the dialog is up ends the next OK with the box
// the import command gives for a token that went away, nothing created.
TEST_F(PfxTest, PasswordFieldIsWipedOnEveryWayOut) {
    DialogRound cancel{{}, {}, IDCANCEL};
    DialogRound typedThenCancelled{{{IDC_PFX_PASSWORD, kPassword}}, {}, IDCANCEL};
    struct Case {
        const char *name;
        std::vector<DialogRound> rounds;
        bool tokenRemoved;
        std::vector<std::wstring> boxes;
        size_t objects;
    } cases[] = {
        {"imported", {pfxRound(kPassword)}, false, {}, 3},
        {"a wrong password, then Cancel", {pfxRound(L"not-the-password"), cancel}, false,
         {L"The specified pfx password is incorrect\r"}, 0},
        {"typed, then Cancel", {typedThenCancelled}, false, {}, 0},
        {"the token removed while the dialog was up", {}, true, {L"General error occured.\n\r"}, 0},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start(true));
        if (c.tokenRemoved) {
            DialogRound removeThenOk = pfxRound(kPassword);
            removeThenOk.inspect = [this](HWND) {
                long waits = callCount(WRAP_C_WaitForSlotEvent);
                ctl(L"remove 0");
                EXPECT_TRUE(pumpUntilWatcherWaitsAgain(waits, [] { return !anyTokenButtonEnabled(); }))
                    << "the watcher did not handle the removal";
                resetCallCounts();
            };
            c.rounds = {removeThenOk};
        }
        passwordsAtDestruction.clear();
        destructionHook = SetWindowsHookExW(WH_CBT, readPasswordAtDestruction, nullptr, GetCurrentThreadId());
        ASSERT_NE(destructionHook, nullptr);
        DialogDriverReport report = importPfxFile(fixturePath("chain_legacy.pfx"), c.rounds, c.objects > 0);
        UnhookWindowsHookEx(destructionHook);
        EXPECT_FALSE(report.ranOut);
        EXPECT_EQ(passwordsAtDestruction, std::vector<std::wstring>{L""});
        EXPECT_EQ(boxTexts(), c.boxes);
        if (c.tokenRemoved) {
            std::vector<RecordedBox> boxes = recordedMessageBoxes();
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0].caption, L"General error");
            EXPECT_EQ(boxes[0].flags, (UINT)MB_ICONERROR);
            EXPECT_TRUE(boxes[0].overMainWindow);
            EXPECT_EQ(callCount(WRAP_C_CreateObject), 0) << "nothing created on the slot";
        } else {
            EXPECT_EQ(tokenObjects().size(), c.objects);
        }
        TearDown();
        SetUp();
    }
}

// The public half of a container's exchange key; empty when there is none.
Blob containerPublicKey(const wchar_t *name) {
    HCRYPTPROV provider = 0;
    Blob blob;
    if (!CryptAcquireContextW(&provider, name, nullptr, PROV_RSA_FULL, 0))
        return blob;
    HCRYPTKEY key = 0;
    DWORD size = 0;
    if (CryptGetUserKey(provider, AT_KEYEXCHANGE, &key) && CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &size)) {
        blob.resize(size);
        if (!CryptExportKey(key, 0, PUBLICKEYBLOB, 0, blob.data(), &size))
            blob.clear();
    }
    if (key != 0)
        CryptDestroyKey(key);
    CryptReleaseContext(provider, 0);
    return blob;
}

Blob makeContainerWithKey(const wchar_t *name) {
    HCRYPTPROV provider = 0;
    if (!CryptAcquireContextW(&provider, name, nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET) &&
        !CryptAcquireContextW(&provider, name, nullptr, PROV_RSA_FULL, 0))
        return Blob();
    HCRYPTKEY key = 0;
    if (CryptGenKey(provider, AT_KEYEXCHANGE, (1024u << 16), &key))
        CryptDestroyKey(key);
    CryptReleaseContext(provider, 0);
    return containerPublicKey(name);
}

void deleteContainer(const wchar_t *name) {
    HCRYPTPROV provider = 0;
    CryptAcquireContextW(&provider, name, nullptr, PROV_RSA_FULL, CRYPT_DELETEKEYSET);
}

// The import deletes no key container that was there before it: the user's
// default container (where Wine stores the PFX's key even when asked not to)
// and a named one are still there, the named one with its key, and nothing of
// the import stays behind. (Wine's import itself replaces the default
// container's key; that is not checked here.)
TEST_F(PfxTest, ContainersThatExistedBeforeKeepTheirKeys) {
    ASSERT_NO_FATAL_FAILURE(start(true));
    const wchar_t *named = L"another program's key";
    Blob defaultKey = makeContainerWithKey(nullptr);
    Blob namedKey = makeContainerWithKey(named);
    ASSERT_FALSE(defaultKey.empty());
    ASSERT_FALSE(namedKey.empty());
    std::set<std::string> containers = keyContainers();
    importPfxFile(fixturePath("chain_legacy.pfx"), {pfxRound(kPassword, true)}, true);
    EXPECT_TRUE(recordedMessageBoxes().empty());
    EXPECT_EQ(tokenObjects().size(), 5u);
    EXPECT_FALSE(containerPublicKey(nullptr).empty()) << "the default container was deleted";
    EXPECT_EQ(containerPublicKey(named), namedKey);
    EXPECT_EQ(keyContainers(), containers);
    deleteContainer(nullptr);
    deleteContainer(named);
}

// ---- A fake PFX source, for what Wine's CryptoAPI cannot produce ----

std::vector<PfxCertificate> fakeCertificates;
int fakeReader(const unsigned char *, size_t, const wchar_t *, std::vector<PfxCertificate> *out) {
    *out = fakeCertificates;
    return 0;
}

PfxCertificate fakeEntry(const std::string &file, bool hasKey, const Blob &blob = Blob()) {
    PfxCertificate c;
    c.der = certValue(file);
    c.hasKey = hasKey;
    c.keyError = 0;
    c.keyBlob = blob;
    return c;
}

TEST_F(PfxTest, RefusedKeysLeaveNothingOnTheToken) {
    Blob leafBlob = readFileBytes(fixturePath("leaf_key.blob"));
    ASSERT_EQ(leafBlob.size(), 1172u);
    PfxCertificate unexported = fakeEntry("leaf.der", true);
    unexported.keyError = 6;
    PfxCertificate ecKey = fakeEntry("ec_leaf.der", true);
    ecKey.keyError = 7;
    Blob unwrittenTail = leafBlob;
    std::fill(unwrittenTail.begin() + 20 + 256 + 3 * 128, unwrittenTail.end(), 0);
    struct Case {
        const char *name;
        std::vector<PfxCertificate> certificates;
        const wchar_t *text;
    } cases[] = {
        // An EC key has no PRIVATEKEYBLOB: the source reports it as unexported.
        {"an EC key after an RSA pair", {fakeEntry("leaf.der", true, leafBlob), ecKey},
         L"The pfx file holds a key that is not an RSA key. Only RSA keys can be imported.\r"},
        {"an EC certificate's link to a key that matches no certificate", {fakeEntry("ec_leaf.der", true, leafBlob)},
         L"The pfx file holds a key that is not an RSA key. Only RSA keys can be imported.\r"},
        {"a blob shorter than its bitlen",
         {fakeEntry("int1.der", false), fakeEntry("leaf.der", true, Blob(leafBlob.begin(), leafBlob.end() - 1))},
         L"Can't read the private key of the pfx file.\r"},
        {"a key that could not be had", {unexported}, L"Can't read the private key of the pfx file.\r"},
        // As Wine's PFX reader leaves a key whose second CRT exponent is a byte short.
        {"a key whose parts after the first CRT exponent were never written",
         {fakeEntry("leaf.der", true, unwrittenTail)}, L"Can't read the private key of the pfx file.\r"},
        // The leaf's key linked to a CA certificate, and no leaf: no certificate takes the key.
        {"a key that matches no certificate", {fakeEntry("int2.der", false), fakeEntry("int1.der", true, leafBlob)},
         L"Can't read the private key of the pfx file.\r"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start(true));
        fakeCertificates = c.certificates;
        setPfxReader(fakeReader);
        resetCallCounts();
        DialogDriverReport report = importPfxFile(fixturePath("chain_legacy.pfx"), {pfxRound(kPassword, true)}, false);
        EXPECT_FALSE(report.ranOut);
        std::vector<RecordedBox> boxes = recordedMessageBoxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, c.text);
        EXPECT_EQ(boxes[0].caption, L"PFX error");
        EXPECT_EQ(boxes[0].flags, (UINT)MB_ICONERROR);
        EXPECT_EQ(callCount(WRAP_C_CreateObject), 0) << "refused before anything was created";
        EXPECT_TRUE(tokenObjects().empty());
        TearDown();
        SetUp();
    }
}

// A key linked to a certificate that is not its own goes with the certificate
// whose modulus it holds: never dropped with the link, and a CA certificate of
// another algorithm carrying the leaf's link (as Wine links every certificate
// of a chain) is imported as the certificate it is.
TEST_F(PfxTest, KeyGoesWithTheCertificateItMatches) {
    Blob leafBlob = readFileBytes(fixturePath("leaf_key.blob"));
    struct Case {
        const char *name;
        std::vector<PfxCertificate> certificates;
        bool chain;
        std::vector<Blob> imported;
    } cases[] = {
        {"the leaf's key linked to a CA only, chain box off",
         {fakeEntry("leaf.der", false), fakeEntry("int1.der", true, leafBlob)}, false, {certValue("leaf.der")}},
        {"the leaf's key linked to a CA only, chain box on",
         {fakeEntry("leaf.der", false), fakeEntry("int1.der", true, leafBlob)}, true,
         {certValue("leaf.der"), certValue("int1.der")}},
        {"an EC CA linked to the leaf's key, chain box on",
         {fakeEntry("leaf.der", true, leafBlob), fakeEntry("ec_leaf.der", true, leafBlob)}, true,
         {certValue("leaf.der"), certValue("ec_leaf.der")}},
        {"every certificate linked to the leaf's key, chain box off",
         {fakeEntry("int2.der", true, leafBlob), fakeEntry("ec_leaf.der", true, leafBlob),
          fakeEntry("leaf.der", true, leafBlob)},
         false, {certValue("leaf.der")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start(true));
        fakeCertificates = c.certificates;
        setPfxReader(fakeReader);
        DialogDriverReport report = importPfxFile(fixturePath("chain_legacy.pfx"), {pfxRound(kPassword, c.chain)}, true);
        EXPECT_FALSE(report.ranOut);
        EXPECT_TRUE(recordedMessageBoxes().empty());
        std::vector<TokenObject> objects = tokenObjects();
        EXPECT_EQ(certificateValues(objects), c.imported);
        EXPECT_EQ(objects.size(), c.imported.size() + 2) << "one key pair, the leaf's";
        ASSERT_NO_FATAL_FAILURE(expectLeafKeyPair(objects, false));
        TearDown();
        SetUp();
    }
}

// A real file: an RSA leaf and its key under an EC CA certificate. Wine links
// the EC certificate to the leaf's key; the import takes the EC certificate
// as a CA certificate and the key as the leaf's.
TEST_F(PfxTest, RsaLeafUnderAnEcCa) {
    ASSERT_NO_FATAL_FAILURE(start(true));
    std::set<std::string> containers = keyContainers();
    DialogDriverReport report = importPfxFile(fixturePath("rsa_under_ec_ca.pfx"), {pfxRound(kPassword, true)}, true);
    EXPECT_FALSE(report.ranOut);
    EXPECT_TRUE(recordedMessageBoxes().empty());
    EXPECT_EQ(keyContainers(), containers) << "no key container left by the import";
    std::vector<TokenObject> objects = tokenObjects();
    std::vector<Blob> certs = certificateValues(objects);
    EXPECT_EQ(std::set<Blob>(certs.begin(), certs.end()),
              (std::set<Blob>{certValue("ec_issued_leaf.der"), certValue("ec_ca.der")}));
    ASSERT_EQ(objects.size(), 4u);
    Blob leafId;
    for (const TokenObject &o : objects)
        if (o.objectClass() == CKO_CERTIFICATE && o.get(CKA_VALUE) == certValue("ec_issued_leaf.der"))
            leafId = o.get(CKA_ID);
    ASSERT_EQ(leafId.size(), 20u);
    for (CK_OBJECT_CLASS cls : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
        std::vector<TokenObject> keys = objectsOfClass(cls);
        ASSERT_EQ(keys.size(), 1u);
        EXPECT_EQ(keys[0].get(CKA_ID), leafId) << "the key pair is the leaf's";
    }
}

// A PFX without any certificate: nothing to import, closed as a success and
// the list reloaded. Wine's CryptoAPI opens no PFX without a certificate and
// key pair (it reports a wrong password), so the source is the fake one.
TEST_F(PfxTest, PfxWithoutACertificate) {
    ASSERT_NO_FATAL_FAILURE(start(true));
    fakeCertificates.clear();
    setPfxReader(fakeReader);
    DialogDriverReport report = importPfxFile(fixturePath("key_only.pfx"), {pfxRound(kPassword, true)}, true);
    EXPECT_FALSE(report.ranOut) << "closed as a success";
    EXPECT_TRUE(recordedMessageBoxes().empty());
    EXPECT_TRUE(tokenObjects().empty());
}

// The chain in the source's order, as Windows delivers it (Wine links every
// certificate of a chain to the leaf's key, so its order is not the point here).
TEST_F(PfxTest, FakeSourceChainInStoreOrder) {
    Blob leafBlob = readFileBytes(fixturePath("leaf_key.blob"));
    struct Case {
        bool chain;
        std::vector<Blob> certificates;
    } cases[] = {
        {false, {certValue("leaf.der")}},
        {true, {certValue("int2.der"), certValue("leaf.der"), certValue("int1.der")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.chain ? "chain box on" : "chain box off");
        ASSERT_NO_FATAL_FAILURE(start(true));
        fakeCertificates = {fakeEntry("int2.der", false), fakeEntry("leaf.der", true, leafBlob),
                            fakeEntry("int1.der", false)};
        setPfxReader(fakeReader);
        importPfxFile(fixturePath("chain_legacy.pfx"), {pfxRound(kPassword, c.chain)}, true);
        EXPECT_TRUE(recordedMessageBoxes().empty());
        std::vector<TokenObject> objects = tokenObjects();
        EXPECT_EQ(certificateValues(objects), c.certificates);
        ASSERT_NO_FATAL_FAILURE(expectLeafKeyPair(objects, false));
        TearDown();
        SetUp();
    }
}

// A token error on the certificate's creation: the table's token-error
// branch with the rv's own value, for vendor-defined values too.
TEST_F(PfxTest, TokenErrorsOfTheCreationKeepTheirValue) {
    Blob leafBlob = readFileBytes(fixturePath("leaf_key.blob"));
    struct Case {
        CK_RV rv;
        const wchar_t *text;
        const wchar_t *caption;
    } cases[] = {
        {CKR_DEVICE_MEMORY, L"Device memory is insufficient for importing pfx.\r", L"Insufficient device memory"},
        {CKR_GENERAL_ERROR, L"General error occured.\r", L"General error"},
        {CKR_VENDOR_DEFINED | 1, L"General error occured.\r", L"General error"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rv);
        ASSERT_NO_FATAL_FAILURE(start(true));
        fakeCertificates = {fakeEntry("leaf.der", true, leafBlob)};
        setPfxReader(fakeReader);
        injectFault(WRAP_C_CreateObject, c.rv, 1);
        // Nothing was created, so nothing is listed again.
        importPfxFile(fixturePath("chain_legacy.pfx"), {pfxRound(kPassword, false)}, false);
        std::vector<RecordedBox> boxes = recordedMessageBoxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, c.text);
        EXPECT_EQ(boxes[0].caption, c.caption);
        EXPECT_TRUE(tokenObjects().empty());
        TearDown();
        SetUp();
    }
}

// A certificate the token refuses inside the PFX: its own message, and the
// objects made before it are gone.
TEST_F(PfxTest, InvalidCertificateInsideThePfx) {
    ASSERT_NO_FATAL_FAILURE(start(true));
    Blob leafBlob = readFileBytes(fixturePath("leaf_key.blob"));
    PfxCertificate broken = fakeEntry("int1.der", false);
    broken.der[broken.der.size() / 2] ^= 0xFF; // no longer decodes
    broken.der.resize(broken.der.size() / 2 + 1);
    fakeCertificates = {fakeEntry("leaf.der", true, leafBlob), broken};
    setPfxReader(fakeReader);
    importPfxFile(fixturePath("chain_legacy.pfx"), {pfxRound(kPassword, true)}, true);
    std::vector<RecordedBox> boxes = recordedMessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, L"The pfx file holds an invalid certificate.\r");
    EXPECT_EQ(boxes[0].caption, L"PFX error");
    EXPECT_TRUE(tokenObjects().empty());
}

} // namespace
