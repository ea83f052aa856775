// "Certificate request..." in the live window on the software token: requests
// and self-signed certificates signed on the token, read back with CryptoAPI
// and their signatures checked by the token; and each fault with its message,
// nothing created and nothing written.
#include <windows.h>

#include <commdlg.h>
#include <string.h>
#include <wincrypt.h>

#include <memory>

#include "enrol_commands.h"
#include "request_fixture.h"
#include "resource_ids.h"

namespace {

// The title the request dialog must carry and the caption expected on each of its message boxes
// below.
const wchar_t kCaption[] = L"Certificate request";

// Deleter for what CryptDecodeObjectEx allocates under CRYPT_DECODE_ALLOC_FLAG: that memory is
// released with LocalFree when the owning pointer goes out of scope.
struct LocalFreer {
    void operator()(void *p) const { LocalFree(p); }
};
// Owns one decoded CryptoAPI structure; an empty pointer stands for a failed decode, so callers
// test it with ASSERT_TRUE or a plain truth check.
template <typename T> using Decoded = std::unique_ptr<T, LocalFreer>;

// X509_CERT is read with its signature in the order it is sent in.
template <typename T> Decoded<T> decode(LPCSTR structType, const BYTE *der, DWORD size) {
    // With CRYPT_DECODE_ALLOC_FLAG the API allocates the whole structure itself and stores its
    // address here, so no size probe is needed; length is only filled in.
    void *out = nullptr;
    DWORD length = 0;
    // The predefined struct types are small integers cast to LPCSTR, so comparing the pointer with
    // X509_CERT matches that constant itself.
    DWORD flags = CRYPT_DECODE_ALLOC_FLAG | (structType == X509_CERT ? CRYPT_DECODE_NO_SIGNATURE_BYTE_REVERSAL_FLAG : 0);
    // On any decode error the result is empty rather than partly filled.
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, structType, der, size, flags, nullptr, &out,
                             &length))
        return Decoded<T>();
    return Decoded<T>((T *)out);
}

std::wstring nameText(const CERT_NAME_BLOB &name) {
    wchar_t text[512];
    CertNameToStrW(X509_ASN_ENCODING, (CERT_NAME_BLOB *)&name, CERT_X500_NAME_STR, text,
                   512);
    return text;
}

// The subjectAltName entries of a set of extensions, as "DNS:x" / "email:y".
std::vector<std::wstring> altNames(DWORD count, const CERT_EXTENSION *extensions) {
    // Names come out in extension order, then entry order; if several subjectAltName extensions
    // are present their entries are all appended.
    std::vector<std::wstring> names;
    for (DWORD i = 0; i < count; ++i) {
        // Only the second subjectAltName OID is read; extensions under any other OID are skipped.
        if (strcmp(extensions[i].pszObjId, szOID_SUBJECT_ALT_NAME2) != 0)
            continue;
        auto info = decode<CERT_ALT_NAME_INFO>(X509_ALTERNATE_NAME, extensions[i].Value.pbData,
                                               extensions[i].Value.cbData);
        // A failed decode leaves info empty and the inner loop does not run, so that extension
        // adds nothing.
        for (DWORD j = 0; info && j < info->cAltEntry; ++j) {
            const CERT_ALT_NAME_ENTRY &entry = info->rgAltEntry[j];
            // Entries of other kinds (IP addresses, URLs and so on) are dropped, so a test only
            // sees DNS and e-mail names.
            if (entry.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME)
                names.push_back(std::wstring(L"DNS:") + entry.pwszDNSName);
            else if (entry.dwAltNameChoice == CERT_ALT_NAME_RFC822_NAME)
                names.push_back(std::wstring(L"email:") + entry.pwszRfc822Name);
        }
    }
    return names;
}

// r||s of an ECDSA-Sig-Value, each padded to `half` bytes.
TestBytes rawEcdsa(const BYTE *der, DWORD size, size_t half) {
    // Converts the DER SEQUENCE of two INTEGERs into the fixed-width r then s that CKM_ECDSA
    // verification takes; anything not shaped like that yields an empty result, which the caller's
    // size check then rejects.
    TestBytes out;
    // Eight bytes is the shortest well-formed signature: a SEQUENCE header plus two INTEGERs of
    // one byte each.
    if (size < 8 || der[0] != 0x30)
        return out;
    // A P-521 signature's SEQUENCE is longer than 127 octets: one length octet more.
    size_t at = der[1] & 0x80 ? 2 + (der[1] & 0x7F) : 2;
    for (int i = 0; i < 2; ++i) {
        // Each value must be an INTEGER whose tag and length byte lie within the buffer.
        if (at + 2 > size || der[at] != 0x02)
            return TestBytes();
        // Only a one-byte length is read here, which covers INTEGERs of up to 127 bytes.
        size_t length = der[at + 1];
        const BYTE *value = der + at + 2;
        // DER prefixes a zero when the top bit is set, so a 33-byte r for P-256 is cut back to 32;
        // zeros are removed only while the value is longer than half.
        while (length > half && *value == 0) {
            ++value;
            --length;
        }
        // Short values are left-padded: a 31-byte r with half 32 gets one zero byte in front.
        out.insert(out.end(), half - length, 0);
        out.insert(out.end(), value, value + length);
        // Advances by the encoded length rather than the trimmed one, so stripped zeros do not
        // shift where s is read.
        at += 2 + der[at + 1];
    }
    return out;
}

// Aggregate initialisation fills the fields in order and leaves the rest empty; {L"Ada Lovelace"},
// for instance, sets only the common name.
struct Subject {
    std::wstring commonName, organisation, unit, locality, state, country, email, altNames;
};

// Builds one dialog round: all eight subject fields are typed, empty ones as empty text, the kind
// radio buttons are set so exactly one is checked, and OK is pressed.
DialogRound fillRound(const Subject &s, bool selfSigned = false, const std::wstring &days = L"") {
    DialogRound round;
    round.fields = {{IDC_REQUEST_COMMON_NAME, s.commonName}, {IDC_REQUEST_ORGANISATION, s.organisation},
                    {IDC_REQUEST_UNIT, s.unit},              {IDC_REQUEST_LOCALITY, s.locality},
                    {IDC_REQUEST_STATE, s.state},            {IDC_REQUEST_COUNTRY, s.country},
                    {IDC_REQUEST_EMAIL, s.email},            {IDC_REQUEST_ALT_NAMES, s.altNames}};
    // Without days the validity field is left as the dialog shows it.
    if (!days.empty())
        round.fields.push_back({IDC_REQUEST_DAYS, days});
    // Both buttons are set explicitly so the round does not depend on which kind the dialog
    // preselects.
    round.checks = {{IDC_REQUEST_KIND_REQUEST, !selfSigned}, {IDC_REQUEST_KIND_SELF_SIGNED, selfSigned}};
    round.button = IDOK;
    return round;
}

// Each test starts with a logged-in session, since the command does nothing without a login.
class CertificateRequestTest : public RequestTest {
  protected:
    // The base setup must run first; startLoggedIn relies on it.
    void SetUp() override {
        RequestTest::SetUp();
        startLoggedIn();
    }

    // Selects the object's row and runs command 302 with these rounds, the
    // save dialog answering `path` (empty: no answer scripted).
    DialogDriverReport run(CK_OBJECT_HANDLE selected, const std::vector<DialogRound> &rounds,
                           const std::wstring &path) {
        // A negative row means the object is not listed; the check is an EXPECT so the command
        // still runs and the test reports more.
        int row = rowOf(selected);
        EXPECT_GE(row, 0) << "the object is listed";
        selectRow(row);
        // An empty path scripts no save answer, for cases where no save dialog is expected.
        if (!path.empty())
            scriptFileDialogAnswer(path);
        // The driver starts before the command because the command shows its dialog modally and
        // only returns once the dialog is closed; the report carries the dialog titles seen and
        // whether the rounds ran out with the dialog still open.
        startDialogDriver(rounds);
        certificateRequestCommand(mainWindow);
        return stopDialogDriver();
    }

    // Verifies the signature on the token with the key pair's public key.
    void expectTokenVerifies(const TestKeyPair &pair, bool ec, const CRYPT_DER_BLOB &toBeSigned,
                             const CRYPT_BIT_BLOB &signature) {
        TestBytes data(toBeSigned.pbData, toBeSigned.pbData + toBeSigned.cbData);
        TestBytes signed_(signature.pbData, signature.pbData + signature.cbData);
        // For RSA the token hashes the raw info itself; CKM_ECDSA expects a digest, so for EC the
        // info is hashed here and the DER signature is converted to r||s first.
        CK_MECHANISM mechanism = {ec ? CKM_ECDSA : CKM_SHA256_RSA_PKCS, nullptr, 0};
        TestBytes input = data;
        if (ec) {
            input = sha256Of(data);
            signed_ = rawEcdsa(signature.pbData, signature.cbData, 32);
            // 64 is two 32-byte halves, the P-256 width this helper assumes.
            ASSERT_EQ(signed_.size(), 64u) << "an ECDSA-Sig-Value of two INTEGERs";
        }
        // Verification runs in the fixture's session with the pair's public key handle.
        ASSERT_EQ(realList->C_VerifyInit(session, &mechanism, pair.publicKey), CKR_OK);
        EXPECT_EQ(realList->C_Verify(session, input.data(), (CK_ULONG)input.size(), signed_.data(),
                                     (CK_ULONG)signed_.size()),
                  CKR_OK)
            << "the token verifies the signature";
    }

    // Reads the saved request and checks subject, names, key and signature.
    void expectRequest(const std::wstring &path, const TestKeyPair &pair, bool ec, const std::wstring &subject,
                       const std::vector<std::wstring> &names) {
        std::string text = readFileText(path);
        // rfind with position 0 only matches at the start, so this is a prefix test on the PEM
        // header.
        ASSERT_EQ(text.rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0), 0u) << text;
        TestBytes der = pemBody(text);
        ASSERT_FALSE(der.empty());
        // A request has the same signed outer shape as a certificate, so the X509_CERT decoder
        // splits it into info, algorithm and signature.
        auto outer = decode<CERT_SIGNED_CONTENT_INFO>(X509_CERT, der.data(), (DWORD)der.size());
        ASSERT_TRUE(outer) << "a signed structure";
        EXPECT_STREQ(outer->SignatureAlgorithm.pszObjId, ec ? szOID_ECDSA_SHA256 : szOID_RSA_SHA256RSA);
        // CertificationRequestInfo read piece by piece: Wine's CryptoAPI has
        // no decoder for the whole.
        auto pieces = decode<CRYPT_SEQUENCE_OF_ANY>(X509_SEQUENCE_OF_ANY, outer->ToBeSigned.pbData,
                                                    outer->ToBeSigned.cbData);
        ASSERT_TRUE(pieces) << "a PKCS#10 request";
        // A PKCS#10 CertificationRequestInfo has exactly these four elements; a count other than
        // four stops the test before indexing.
        ASSERT_EQ(pieces->cValue, 4u) << "version, subject, key, attributes";
        // The encoded INTEGER 0, i.e. request version 1.
        EXPECT_EQ(TestBytes(pieces->rgValue[0].pbData, pieces->rgValue[0].pbData + pieces->rgValue[0].cbData),
                  (TestBytes{0x02, 0x01, 0x00}));
        EXPECT_EQ(nameText(pieces->rgValue[1]), subject);
        auto keyInfo = decode<CERT_PUBLIC_KEY_INFO>(X509_PUBLIC_KEY_INFO, pieces->rgValue[2].pbData,
                                                    pieces->rgValue[2].cbData);
        ASSERT_TRUE(keyInfo);
        EXPECT_STREQ(keyInfo->Algorithm.pszObjId, ec ? szOID_ECC_PUBLIC_KEY : szOID_RSA_RSA);
        // The public key in the request is the key pair's.
        const CRYPT_BIT_BLOB &key = keyInfo->PublicKey;
        // The key pair's id is the SHA-1 of the public key bits, so equal hashes show the request
        // carries this pair's key.
        EXPECT_EQ(sha1Of(TestBytes(key.pbData, key.pbData + key.cbData)), pair.id);
        TestBytes attributes(pieces->rgValue[3].pbData, pieces->rgValue[3].pbData + pieces->rgValue[3].cbData);
        // The attributes are an implicitly tagged [0] SET; retagging the copy as a universal SET
        // (0x31) lets the PKCS_ATTRIBUTES decoder read it.
        ASSERT_EQ(attributes[0], 0xA0) << "attributes [0]";
        attributes[0] = 0x31;
        auto info = decode<CRYPT_ATTRIBUTES>(PKCS_ATTRIBUTES, attributes.data(), (DWORD)attributes.size());
        ASSERT_TRUE(info);
        std::vector<std::wstring> seen;
        // Each attribute has to be an extension request; seen keeps the names of the last one
        // only, and stays empty when there are no attributes, as the EC test expects.
        for (DWORD i = 0; i < info->cAttr; ++i) {
            ASSERT_STREQ(info->rgAttr[i].pszObjId, szOID_RSA_certExtensions);
            // Only the first value of each attribute is decoded.
            auto extensions = decode<CERT_EXTENSIONS>(X509_EXTENSIONS, info->rgAttr[i].rgValue[0].pbData,
                                                      info->rgAttr[i].rgValue[0].cbData);
            ASSERT_TRUE(extensions);
            seen = altNames(extensions->cExtension, extensions->rgExtension);
        }
        EXPECT_EQ(seen, names);
        // The signature is checked by the token last, after the structure has been shown to be
        // complete.
        expectTokenVerifies(pair, ec, outer->ToBeSigned, outer->Signature);
    }
};

// The one box after a successful save: the path the file went to, owned by
// the request dialog.
void expectSavedMessage(const std::wstring &path, bool selfSigned) {
    // Exactly one box since the records were last cleared: an error box next to the success box
    // would fail here.
    std::vector<RecordedBox> boxes = recordedMessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    // The path is framed by CRLF, so the path appears on a line of its own.
    EXPECT_EQ(boxes[0].text, (selfSigned ? L"The self-signed certificate was stored on the token and saved to:\r\n"
                                         : L"The certificate request was saved to:\r\n") +
                                 path + L"\r\n");
    EXPECT_EQ(boxes[0].caption, L"Certificate request");
    EXPECT_EQ(boxes[0].flags, (UINT)MB_ICONINFORMATION);
    // A non-null owner shows the box was raised from the request dialog, not from the main window.
    EXPECT_NE(boxes[0].owner, nullptr) << "owned by the request dialog";
}

TEST_F(CertificateRequestTest, RsaRequestIsSignedOnTheTokenAndSavedAsPem) {
    TestKeyPair pair = makeRsaKeyPair("web key");
    listObjects();
    std::wstring path = outputPath(L"rsa.csr");
    // Alternative names are split on both a comma and a line break; the entry with an at sign
    // becomes an e-mail name, the others DNS names.
    Subject s{L"  www.example.org ", L"Example Ltd", L"Web", L"Zurich", L"ZH", L"ch", L"ops@example.org",
              L"www.example.org, api.example.org\r\nops@example.org"};
    DialogDriverReport report = run(pair.privateKey, {fillRound(s)}, path);

    ASSERT_EQ(report.titles.size(), 1u);
    EXPECT_EQ(report.titles[0], kCaption);
    // ranOut false means the dialog closed after the single round instead of waiting for more.
    EXPECT_FALSE(report.ranOut) << "the dialog closed after saving";
    expectSavedMessage(path, false);
    std::vector<RecordedFileDialog> dialogs = recordedFileDialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_TRUE(dialogs[0].save);
    EXPECT_TRUE(dialogs[0].flags & OFN_OVERWRITEPROMPT) << "it asks before overwriting";
    EXPECT_EQ(dialogs[0].defaultExtension, L"csr");
    // The proposed file name is the trimmed common name plus the request extension.
    EXPECT_EQ(dialogs[0].proposedName, L"www.example.org.csr");
    EXPECT_EQ(callCount(WRAP_C_CreateObject), 0) << "a request creates nothing on the token";
    expectRequest(path, pair, false,
                  L"C=CH, S=ZH, L=Zurich, O=Example Ltd, OU=Web, CN=www.example.org, E=ops@example.org",
                  {L"DNS:www.example.org", L"DNS:api.example.org", L"email:ops@example.org"});
}

// The public key's row is selected, yet the request carries the same pair's key and verifies with
// it, so the command finds the private key that belongs to that public key.
TEST_F(CertificateRequestTest, EcRequestFromThePublicKeysRowUsesItsPrivateKey) {
    TestKeyPair pair = makeEcKeyPair("ec key");
    listObjects();
    std::wstring path = outputPath(L"ec.csr");
    DialogDriverReport report = run(pair.publicKey, {fillRound({L"Ada Lovelace"})}, path);
    EXPECT_FALSE(report.ranOut);
    expectSavedMessage(path, false);
    // Without alternative names the request has no extension attribute, so no names are expected.
    expectRequest(path, pair, true, L"CN=Ada Lovelace", {});
}

// The module lists every mechanism but CKM_SHA256_RSA_PKCS, and signs with
// CKM_RSA_PKCS. The software token's Windows build has no raw PKCS#1 signing
// (Wine's CNG lacks it), so the wrapper takes the signing call: it keeps the
// input and answers a marked signature, which must then be the request's.
namespace fallback {
// The overrides below capture nothing, so the state they share with the test lives in these
// globals and is reset at the start of the test.
CK_MECHANISM_TYPE initialised;
TestBytes input;
TestBytes toBeSigned; // the request's info, the same on every run for the same key and fields
}

TEST_F(CertificateRequestTest, WithoutSha256RsaTheModuleSignsTheDigestInfo) {
    TestKeyPair pair = makeRsaKeyPair("fallback");
    listObjects();
    fallback::initialised = 0;
    fallback::input.clear();
    // A request's info has no time and no randomness in it: a first request made
    // with CKM_SHA256_RSA_PKCS gives the info the fallback signs.
    std::wstring first = outputPath(L"first.csr");
    // First run against the unmodified module; its info is what the overridden signing later signs
    // instead.
    run(pair.privateKey, {fillRound({L"fallback.example.org"})}, first);
    TestBytes firstDer = pemBody(readFileText(first));
    auto firstOuter = decode<CERT_SIGNED_CONTENT_INFO>(X509_CERT, firstDer.data(), (DWORD)firstDer.size());
    ASSERT_TRUE(firstOuter);
    // Copied out because firstOuter is freed when the test ends, while the override reads this
    // copy during the second run.
    fallback::toBeSigned.assign(firstOuter->ToBeSigned.pbData,
                                firstOuter->ToBeSigned.pbData + firstOuter->ToBeSigned.cbData);
    // Clears the first run's records so the later message check sees only the second run's box.
    clearSeamRecords();
    // Asks the inner module for up to 256 mechanisms, removes CKM_SHA256_RSA_PKCS and answers by
    // the two-call rule: a null list only reports the count, a list too small for the count is
    // refused.
    wrapOverrides().C_GetMechanismList = [](CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) -> CK_RV {
        CK_MECHANISM_TYPE all[256];
        CK_ULONG n = 256;
        CK_RV rv = wrappedInner()->C_GetMechanismList(slot, all, &n);
        if (rv != CKR_OK)
            return rv;
        CK_ULONG kept = 0;
        for (CK_ULONG i = 0; i < n; ++i)
            if (all[i] != CKM_SHA256_RSA_PKCS)
                all[kept++] = all[i];
        if (list != nullptr) {
            if (*count < kept)
                return CKR_BUFFER_TOO_SMALL;
            memcpy(list, all, kept * sizeof *all);
        }
        *count = kept;
        return CKR_OK;
    };
    // Adds CKF_SIGN for CKM_RSA_PKCS so the command sees that mechanism as able to sign once the
    // hashing one is gone from the list.
    wrapOverrides().C_GetMechanismInfo = [](CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
        CK_RV rv = wrappedInner()->C_GetMechanismInfo(slot, type, info);
        if (rv == CKR_OK && type == CKM_RSA_PKCS)
            info->flags |= CKF_SIGN;
        return rv;
    };
    // The signature must verify before the request is written, and the software
    // token under Wine signs no bare DigestInfo: it signs the same info with
    // CKM_SHA256_RSA_PKCS, which gives the same PKCS#1 v1.5 signature.
    wrapOverrides().C_SignInit = [](CK_SESSION_HANDLE session, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key) -> CK_RV {
        // Records the mechanism the command asked for, then starts the inner token with the
        // hashing mechanism instead.
        fallback::initialised = m->mechanism;
        CK_MECHANISM hashing = {CKM_SHA256_RSA_PKCS, nullptr, 0};
        return wrappedInner()->C_SignInit(session, &hashing, key);
    };
    wrapOverrides().C_Sign = [](CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR signature,
                                CK_ULONG_PTR signatureLength) -> CK_RV {
        // Keeps what the command handed over, but has the token sign the first run's info; hashing
        // and padding that info gives the same PKCS#1 v1.5 signature as signing its DigestInfo
        // directly.
        fallback::input.assign(data, data + length);
        return wrappedInner()->C_Sign(session, fallback::toBeSigned.data(), (CK_ULONG)fallback::toBeSigned.size(),
                                      signature, signatureLength);
    };
    std::wstring path = outputPath(L"fallback.csr");
    run(pair.privateKey, {fillRound({L"fallback.example.org"})}, path);
    // No error box: only the one that names the file.
    expectSavedMessage(path, false);
    // Shows the command fell back to the raw mechanism when the hashing one was not listed.
    EXPECT_EQ(fallback::initialised, CKM_RSA_PKCS);

    TestBytes der = pemBody(readFileText(path));
    auto outer = decode<CERT_SIGNED_CONTENT_INFO>(X509_CERT, der.data(), (DWORD)der.size());
    ASSERT_TRUE(outer);
    EXPECT_STREQ(outer->SignatureAlgorithm.pszObjId, szOID_RSA_SHA256RSA);
    // The token signed DigestInfo { sha256, SHA-256 of the request's info }.
    TestBytes expected = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                          0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    TestBytes hash = sha256Of(TestBytes(outer->ToBeSigned.pbData, outer->ToBeSigned.pbData + outer->ToBeSigned.cbData));
    expected.insert(expected.end(), hash.begin(), hash.end());
    EXPECT_EQ(fallback::input, expected);
    // PKCS#1 v1.5 signatures are deterministic and the info is the same, so both runs write
    // byte-for-byte the same request.
    EXPECT_EQ(der, firstDer);
    expectTokenVerifies(pair, false, outer->ToBeSigned, outer->Signature);
}

// What a module answers for the signature is checked against the key before
// anything is stored or written: its length, then the signature itself.
namespace lying {
// kind selects how the next signature is distorted; the cases set it before each run.
int kind;
// Cleared at the start of each case so a stashed answer is never served to the next one.
TestBytes pending; // an answer refused for its room, given on the next call (the operation is still active)
}

TEST_F(CertificateRequestTest, SignaturesThatDoNotFitTheKeyAreRefused) {
    struct Case {
        const char *what;
        bool ec;
        int kind; // 0: as the token signs; 1: a byte more; 2: one bit changed; 3: EC as DER; 4: EC half
        bool selfSigned;
        const wchar_t *message; // null: accepted
    } cases[] = {
        {"RSA, one byte longer than the modulus", false, 1, true,
         L"The token's signature does not have the length this key gives. Nothing was created.\r\n"},
        {"RSA, one bit changed", false, 2, true,
         L"The token's signature does not verify with the public key. Nothing was created.\r\n"},
        {"P-256, DER instead of r||s", true, 3, false,
         L"The token's signature does not have the length this key gives. Nothing was created.\r\n"},
        {"P-256, a P-384-sized answer cut to 48 bytes", true, 4, true,
         L"The token's signature does not have the length this key gives. Nothing was created.\r\n"},
        {"P-256, one bit changed", true, 2, true,
         L"The token's signature does not verify with the public key. Nothing was created.\r\n"},
    };
    TestKeyPair rsa = makeRsaKeyPair("lying rsa"), ec = makeEcKeyPair("lying ec");
    listObjects();
    // Signs for real, then distorts the answer by kind; an answer too big for the caller's buffer
    // is stashed and its size reported, and the next call returns the stash instead of signing
    // again.
    wrapOverrides().C_Sign = [](CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR signature,
                                CK_ULONG_PTR signatureLength) -> CK_RV {
        CK_ULONG room = *signatureLength;
        TestBytes answer;
        if (!lying::pending.empty()) {
            answer.swap(lying::pending);
        } else {
            unsigned char real[1024];
            CK_ULONG realLength = sizeof real;
            CK_RV rv = wrappedInner()->C_Sign(session, data, length, real, &realLength);
            if (rv != CKR_OK)
                return rv;
            answer.assign(real, real + realLength);
            // Kind 1 adds a byte and kind 3 prepends four, so the length no longer fits the key;
            // kind 2 flips the lowest bit of the middle byte, keeping the length but failing
            // verification; kind 4 cuts the answer to 48 bytes.
            if (lying::kind == 1)
                answer.push_back(0x01);
            else if (lying::kind == 2)
                answer[answer.size() / 2] ^= 0x01;
            else if (lying::kind == 3)
                answer.insert(answer.begin(), {0x30, 0x44, 0x02, 0x20}); // the start of a DER ECDSA-Sig-Value
            else if (lying::kind == 4)
                answer.resize(48);
        }
        // The stash plus CKR_BUFFER_TOO_SMALL lets a longer-than-expected answer still reach the
        // command on the retry, so the length check itself is exercised rather than the buffer
        // size.
        if (answer.size() > room) {
            lying::pending = answer;
            *signatureLength = (CK_ULONG)answer.size();
            return CKR_BUFFER_TOO_SMALL;
        }
        memcpy(signature, answer.data(), answer.size());
        *signatureLength = (CK_ULONG)answer.size();
        return CKR_OK;
    };
    for (const Case &c : cases) {
        clearSeamRecords();
        lying::kind = c.kind;
        lying::pending.clear();
        std::wstring path = outputPath(L"lying.pem");
        // Days of 10 are passed in every case; the cases cover both requests and self-signed
        // certificates.
        run((c.ec ? ec : rsa).privateKey, {fillRound({L"lying"}, c.selfSigned, L"10")}, path);
        std::vector<RecordedBox> boxes = recordedMessageBoxes();
        ASSERT_EQ(boxes.size(), 1u) << c.what;
        EXPECT_EQ(boxes[0].text, c.message) << c.what;
        // Every refusal leaves no file and no certificate object behind, whatever the kind.
        EXPECT_FALSE(fileExists(path)) << c.what;
        EXPECT_TRUE(objectsOfClass(CKO_CERTIFICATE).empty()) << c.what;
    }
}

TEST_F(CertificateRequestTest, SelfSignedCertificateIsStoredBesideItsKeyAndSaved) {
    TestKeyPair pair = makeRsaKeyPair("self key");
    listObjects();
    // Taken before the run to check later that exactly one row is added.
    int rowsBefore = rowCount(AppState.objectListView);
    std::wstring path = outputPath(L"self.pem");
    // Only the common name, country and one alternative name are set; the empty fields must not
    // appear in the subject.
    Subject s{L"Self Signed", L"", L"", L"", L"", L"DE", L"", L"self.example.org"};
    DialogDriverReport report = run(pair.privateKey, {fillRound(s, true, L"30")}, path);
    EXPECT_FALSE(report.ranOut);
    expectSavedMessage(path, true);
    std::vector<RecordedFileDialog> dialogs = recordedFileDialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].defaultExtension, L"pem");
    EXPECT_TRUE(dialogs[0].flags & OFN_OVERWRITEPROMPT);

    std::vector<CK_OBJECT_HANDLE> certificates = objectsOfClass(CKO_CERTIFICATE);
    ASSERT_EQ(certificates.size(), 1u);
    // The stored certificate shares the key's CKA_ID and takes the common name as its label.
    EXPECT_EQ(attribute(certificates[0], CKA_ID), pair.id);
    std::string label = "Self Signed";
    EXPECT_EQ(attribute(certificates[0], CKA_LABEL), TestBytes(label.begin(), label.end()));
    std::string text = readFileText(path);
    ASSERT_EQ(text.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
    TestBytes der = pemBody(text);
    // The stored value and the saved file are the same DER bytes.
    EXPECT_EQ(attribute(certificates[0], CKA_VALUE), der) << "the file holds the stored certificate";

    PCCERT_CONTEXT context = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), (DWORD)der.size());
    ASSERT_NE(context, nullptr);
    CERT_INFO *info = context->pCertInfo;
    EXPECT_EQ(nameText(info->Subject), L"C=DE, CN=Self Signed");
    // Issuer equal to subject marks the certificate as self-issued.
    EXPECT_TRUE(CertCompareCertificateName(X509_ASN_ENCODING, &info->Subject, &info->Issuer));
    // FILETIME counts 100-nanosecond units, so the differences below are divided by 10,000,000 to
    // give seconds.
    ULARGE_INTEGER from, to;
    from.LowPart = info->NotBefore.dwLowDateTime;
    from.HighPart = info->NotBefore.dwHighDateTime;
    to.LowPart = info->NotAfter.dwLowDateTime;
    to.HighPart = info->NotAfter.dwHighDateTime;
    // Valid from five minutes before the signing (clocks differ) for 30 days from it.
    EXPECT_EQ((to.QuadPart - from.QuadPart) / 10000000ULL, 30ULL * 86400ULL + 300ULL);
    FILETIME nowTime;
    GetSystemTimeAsFileTime(&nowTime);
    ULARGE_INTEGER now;
    now.LowPart = nowTime.dwLowDateTime;
    now.HighPart = nowTime.dwHighDateTime;
    // notBefore lies 300 seconds before signing, so at least 299 whole seconds have passed since
    // it; the one-second margin absorbs rounding.
    EXPECT_GE((now.QuadPart - from.QuadPart) / 10000000ULL, 299ULL);
    // The serial number is 16 bytes long.
    EXPECT_EQ(info->SerialNumber.cbData, 16u);
    EXPECT_EQ(altNames(info->cExtension, info->rgExtension), std::vector<std::wstring>{L"DNS:self.example.org"});
    // The subject key identifier extension carries the key pair's id.
    PCERT_EXTENSION ski = CertFindExtension(szOID_SUBJECT_KEY_IDENTIFIER, info->cExtension, info->rgExtension);
    ASSERT_NE(ski, nullptr);
    auto id = decode<CRYPT_DATA_BLOB>(X509_OCTET_STRING, ski->Value.pbData, ski->Value.cbData);
    ASSERT_TRUE(id);
    EXPECT_EQ(TestBytes(id->pbData, id->pbData + id->cbData), pair.id);
    PCERT_EXTENSION constraints = CertFindExtension(szOID_BASIC_CONSTRAINTS2, info->cExtension, info->rgExtension);
    ASSERT_NE(constraints, nullptr);
    // The basic constraints extension must be present and marked critical.
    EXPECT_TRUE(constraints->fCritical);
    // The certificate is passed as both subject and issuer, so the check uses its own public key.
    EXPECT_TRUE(CryptVerifyCertificateSignatureEx(0, X509_ASN_ENCODING, CRYPT_VERIFY_CERT_SIGN_SUBJECT_CERT,
                                                  (void *)context, CRYPT_VERIFY_CERT_SIGN_ISSUER_CERT,
                                                  (void *)context, 0, nullptr))
        << "the certificate verifies with its own key";
    // Freed only when every assertion above passed; a failed ASSERT returns before this line.
    CertFreeCertificateContext(context);

    // The list is taken again and shows the certificate.
    EXPECT_TRUE(pumpUntil([&] { return rowCount(AppState.objectListView) == rowsBefore + 1 && !AppState.workerBusy; },
                          30000));
    EXPECT_GE(rowOf(certificates[0]), 0);
}

// The EC self-signed case is checked by the token rather than CryptoAPI, with rawEcdsa converting
// the DER signature.
TEST_F(CertificateRequestTest, EcSelfSignedCertificateVerifiesOnTheToken) {
    TestKeyPair pair = makeEcKeyPair("ec self");
    listObjects();
    std::wstring path = outputPath(L"ecself.pem");
    run(pair.privateKey, {fillRound({L"EC Self"}, true, L"365")}, path);
    expectSavedMessage(path, true);
    std::vector<CK_OBJECT_HANDLE> certificates = objectsOfClass(CKO_CERTIFICATE);
    ASSERT_EQ(certificates.size(), 1u);
    EXPECT_EQ(attribute(certificates[0], CKA_ID), pair.id);
    TestBytes der = pemBody(readFileText(path));
    auto outer = decode<CERT_SIGNED_CONTENT_INFO>(X509_CERT, der.data(), (DWORD)der.size());
    ASSERT_TRUE(outer);
    expectTokenVerifies(pair, true, outer->ToBeSigned, outer->Signature);
}

// ---- Faults: each with its message, nothing created, nothing written ----

struct FaultCase {
    const char *what;
    Subject subject;
    bool selfSigned;
    std::wstring days;
    const wchar_t *message;
    // Every case below sets this false: field checks fail before the save dialog is shown.
    bool fileDialogShown;
};

TEST_F(CertificateRequestTest, FieldFaultsKeepTheDialogOpenAndWriteNothing) {
    TestKeyPair pair = makeRsaKeyPair("faults");
    listObjects();
    // A common name of spaces counts as empty, which suggests trimming comes before the check;
    // zero days is outside the range 1 to 36500.
    const FaultCase cases[] = {
        {"empty common name", {L"   ", L"Org"}, false, L"", L"The common name is required.\r\n", false},
        {"country of three letters", {L"x", L"", L"", L"", L"", L"DEU"}, false, L"",
         L"The country must be two letters from A to Z, such as DE.\r\n", false},
        {"country with a digit", {L"x", L"", L"", L"", L"", L"D1"}, false, L"",
         L"The country must be two letters from A to Z, such as DE.\r\n", false},
        {"e-mail without a domain", {L"x", L"", L"", L"", L"", L"", L"ada@"}, false, L"",
         L"The e-mail address must have the form name@domain.\r\n", false},
        {"alternative name", {L"x", L"", L"", L"", L"", L"", L"", L"ok.example.org, bad name"}, false, L"",
         L"This subject alternative name is neither a DNS name nor an e-mail address: bad name\r\n", false},
        {"validity of zero days", {L"x"}, true, L"0",
         L"The validity must be a whole number of days from 1 to 36500.\r\n", false},
    };
    for (const FaultCase &c : cases) {
        clearSeamRecords();
        std::wstring path = outputPath(L"fault.csr");
        DialogDriverReport report = run(pair.privateKey, {fillRound(c.subject, c.selfSigned, c.days)}, path);
        // ranOut true means the dialog stayed open after the error box and the driver had no round
        // left for it.
        EXPECT_TRUE(report.ranOut) << c.what << ": the dialog stayed open";
        std::vector<RecordedBox> boxes = recordedMessageBoxes();
        ASSERT_EQ(boxes.size(), 1u) << c.what;
        EXPECT_EQ(boxes[0].text, c.message) << c.what;
        EXPECT_EQ(boxes[0].caption, kCaption) << c.what;
        EXPECT_EQ(recordedFileDialogs().size(), c.fileDialogShown ? 1u : 0u) << c.what;
        EXPECT_FALSE(fileExists(path)) << c.what;
    }
    // Across all cases no signing was ever started, so each check came before the token was used.
    EXPECT_EQ(callCount(WRAP_C_SignInit), 0);
    EXPECT_TRUE(objectsOfClass(CKO_CERTIFICATE).empty());
}

// Each case makes one module function fail with a chosen code; the message has to name that code.
TEST_F(CertificateRequestTest, TokenFaultsNameTheModulesAnswerAndLeaveNothing) {
    TestKeyPair pair = makeRsaKeyPair("token faults");
    listObjects();
    struct TokenFault {
        const char *what;
        WrapFunction function;
        CK_RV rv;
        bool selfSigned;
        const wchar_t *message;
    } cases[] = {
        {"signing refused", WRAP_C_SignInit, CKR_DEVICE_ERROR, false,
         L"The token refused to sign: CKR_DEVICE_ERROR.\r\n"},
        {"signing refused (self-signed)", WRAP_C_SignInit, CKR_KEY_FUNCTION_NOT_PERMITTED, true,
         L"The token refused to sign: CKR_KEY_FUNCTION_NOT_PERMITTED.\r\n"},
        {"storing refused", WRAP_C_CreateObject, CKR_DEVICE_MEMORY, true,
         L"The token refused to store the certificate: CKR_DEVICE_MEMORY.\r\n"},
    };
    for (const TokenFault &c : cases) {
        clearSeamRecords();
        // clearFaults follows the run directly, so an injected fault never reaches the next case.
        injectFault(c.function, c.rv, 1);
        std::wstring path = outputPath(L"token-fault.pem");
        DialogDriverReport report = run(pair.privateKey, {fillRound({L"faulty"}, c.selfSigned, L"10")}, path);
        clearFaults();
        EXPECT_TRUE(report.ranOut) << c.what;
        std::vector<RecordedBox> boxes = recordedMessageBoxes();
        ASSERT_EQ(boxes.size(), 1u) << c.what;
        EXPECT_EQ(boxes[0].text, c.message) << c.what;
        EXPECT_EQ(boxes[0].caption, kCaption) << c.what;
        EXPECT_FALSE(fileExists(path)) << c.what;
        EXPECT_TRUE(objectsOfClass(CKO_CERTIFICATE).empty()) << c.what;
    }
}

// A save path inside a folder that does not exist makes writing fail after signing succeeded.
TEST_F(CertificateRequestTest, AFileThatCannotBeWrittenTakesTheCertificateBack) {
    TestKeyPair pair = makeEcKeyPair("unwritable");
    listObjects();
    std::wstring path = store + L"-no-such-folder\\cert.pem";
    for (bool selfSigned : {false, true}) {
        clearSeamRecords();
        DialogDriverReport report = run(pair.privateKey, {fillRound({L"unwritable"}, selfSigned, L"5")}, path);
        EXPECT_TRUE(report.ranOut);
        std::vector<RecordedBox> boxes = recordedMessageBoxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, L"The file cannot be written:\r\n" + path + L"\r\n");
        EXPECT_EQ(boxes[0].caption, kCaption);
        EXPECT_FALSE(fileExists(path));
        EXPECT_TRUE(objectsOfClass(CKO_CERTIFICATE).empty()) << "self-signed " << selfSigned;
    }
    // Only the self-signed pass stores anything; after the write fails it is destroyed again, so
    // both counts are 1.
    EXPECT_EQ(callCount(WRAP_C_CreateObject), 1) << "the self-signed one was stored, then destroyed";
    EXPECT_EQ(callCount(WRAP_C_DestroyObject), 1);
}

// The removal happens while the dialog is shown, before OK is pressed.
TEST_F(CertificateRequestTest, ATokenRemovedWhileTheDialogIsOpenGetsNothing) {
    TestKeyPair pair = makeRsaKeyPair("removed");
    listObjects();
    std::wstring path = outputPath(L"removed.csr");
    DialogRound round = fillRound({L"removed"});
    // Waits, with a limit of 20000, until the slot watcher has counted a change for slot 0, so the
    // dialog has seen the removal before the round goes on.
    round.inspect = [&](HWND) {
        LONG before = AppState.tokenChanges[0];
        ctl(L"remove 0");
        // The slot watcher handles the removal on this thread's messages.
        pumpUntil([&] { return AppState.tokenChanges[0] != before; }, 20000);
    };
    DialogDriverReport report = run(pair.privateKey, {round}, path);
    EXPECT_FALSE(report.ranOut) << "the dialog closes: its token is gone";
    std::vector<RecordedBox> boxes = recordedMessageBoxes();
    // Other boxes may come first; only the last one is the dialog's own message.
    ASSERT_GE(boxes.size(), 1u);
    EXPECT_EQ(boxes.back().text, L"The token was removed while the dialog was open. Nothing was created.\r\n");
    EXPECT_EQ(boxes.back().caption, kCaption);
    EXPECT_TRUE(recordedFileDialogs().empty());
    EXPECT_FALSE(fileExists(path));
    // No signing was started for a token that is gone.
    EXPECT_EQ(callCount(WRAP_C_SignInit), 0);
}

TEST_F(CertificateRequestTest, NothingHappensWhileTheCommandIsNotEnabled) {
    TestKeyPair pair = makeRsaKeyPair("logged out");
    listObjects();
    ASSERT_EQ(realList->C_Logout(session), CKR_OK);
    // The empty path scripts no save answer, since no dialog may open at all.
    DialogDriverReport report = run(pair.privateKey, {fillRound({L"x"})}, L"");
    EXPECT_TRUE(report.titles.empty()) << "no dialog without a login";
    EXPECT_EQ(recordedMessageBoxCount(), 0u);
    // A data object's row enables nothing either.
    ASSERT_EQ(realList->C_Login(session, CKU_USER, (CK_UTF8CHAR_PTR) "1234", 4), CKR_OK);
    // With no row selected there is no key, so even with a login the command shows nothing.
    selectRow(-1);
    startDialogDriver({fillRound({L"x"})});
    certificateRequestCommand(mainWindow);
    EXPECT_TRUE(stopDialogDriver().titles.empty()) << "no dialog without a selected key";
}

} // namespace
