// "Generate key pair..." in the live window under Wine with the software
// token: the pairs on the token with their attributes and an identifier
// computed here through CryptoAPI, the types offered from the mechanism infos,
// refusals that leave nothing, the window answering while an RSA 4096 key is
// made, and a token taken out while the dialog is open.
#include <gtest/gtest.h>
#include <windows.h>

#include <commctrl.h>
#include <wincrypt.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <stdio.h>
#include <string.h>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.h"
#include "app_state.h"
#include "enrol_commands.h"
#include "object_browser.h"
#include "object_rules.h"
#include "resource_ids.h"

namespace {

// Byte strings as read from the token and as handed to CryptoAPI.
typedef std::vector<unsigned char> Bytes;
// The user PIN that startLoggedIn sets and that each login uses. Its four characters match the
// length 4 passed with it.
const char kPin[] = "1234";

// The default label the dialog is expected to show for a type on today's local date, for example
// "EC P-256 2027-01-05".
std::wstring today(const wchar_t *type) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    wchar_t text[64];
    _snwprintf(text, 64, L"%ls %04d-%02d-%02d", type, now.wYear, now.wMonth, now.wDay);
    return text;
}

// Lower-case hex, the same form toHex gives, so that identifiers are compared as readable strings.
std::string hex(const Bytes &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// SHA-1 through CryptoAPI, apart from the program's own digest.
Bytes cryptoApiSha1(const Bytes &data) {
    // The && chain stops at the first call that fails. Whatever was acquired is released in
    // reverse order either way, and any failure returns an empty vector, which the caller's check
    // for 20 bytes catches.
    HCRYPTPROV provider = 0;
    HCRYPTHASH hash = 0;
    Bytes digest(20);
    DWORD length = 20;
    bool ok = CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT) &&
              CryptCreateHash(provider, CALG_SHA1, 0, 0, &hash) &&
              CryptHashData(hash, data.data(), (DWORD)data.size(), 0) &&
              CryptGetHashParam(hash, HP_HASHVAL, digest.data(), &length, 0);
    if (hash)
        CryptDestroyHash(hash);
    if (provider)
        CryptReleaseContext(provider, 0);
    return ok ? digest : Bytes();
}

// The RSAPublicKey DER that CryptoAPI encodes from a public-key blob.
Bytes cryptoApiRsaPublicKey(const Bytes &modulus, const Bytes &exponent) {
    // A public-key blob is a BLOBHEADER, then an RSAPUBKEY, then the modulus. bitlen comes from
    // the byte count, so 256 bytes give 2048. pubexp folds the big-endian exponent bytes into a
    // DWORD: 01 00 01 gives 0x10001.
    Bytes blob(sizeof(BLOBHEADER) + sizeof(RSAPUBKEY) + modulus.size());
    BLOBHEADER *header = (BLOBHEADER *)blob.data();
    header->bType = PUBLICKEYBLOB;
    header->bVersion = CUR_BLOB_VERSION;
    header->aiKeyAlg = CALG_RSA_KEYX;
    RSAPUBKEY *key = (RSAPUBKEY *)(blob.data() + sizeof(BLOBHEADER));
    key->magic = 0x31415352; // "RSA1"
    key->bitlen = (DWORD)modulus.size() * 8;
    key->pubexp = 0;
    for (unsigned char b : exponent)
        key->pubexp = key->pubexp << 8 | b;
    for (size_t i = 0; i < modulus.size(); ++i) // little-endian in the blob
        blob[sizeof(BLOBHEADER) + sizeof(RSAPUBKEY) + i] = modulus[modulus.size() - 1 - i];
    BYTE *der = nullptr;
    DWORD length = 0;
    // RSA_CSP_PUBLICKEYBLOB turns the blob into an RSAPublicKey in DER. With
    // CRYPT_ENCODE_ALLOC_FLAG the output is allocated by the call, so it is copied and then freed
    // with LocalFree. Failure gives an empty vector.
    if (!CryptEncodeObjectEx(X509_ASN_ENCODING, RSA_CSP_PUBLICKEYBLOB, blob.data(), CRYPT_ENCODE_ALLOC_FLAG, nullptr,
                             &der, &length))
        return Bytes();
    Bytes out(der, der + length);
    LocalFree(der);
    return out;
}

// The point inside CKA_EC_POINT's OCTET STRING, decoded by CryptoAPI.
Bytes cryptoApiOctets(const Bytes &der) {
    // The decoded CRYPT_DATA_BLOB points into the same allocation, so its bytes are copied before
    // LocalFree. Failure gives an empty vector, which the caller's size check then rejects.
    CRYPT_DATA_BLOB *blob = nullptr;
    DWORD length = 0;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_OCTET_STRING, der.data(), (DWORD)der.size(),
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &blob, &length))
        return Bytes();
    Bytes out(blob->pbData, blob->pbData + blob->cbData);
    LocalFree(blob);
    return out;
}

// The tests read the token through realList with their own session, apart from the window, and
// drive the window through its command dispatch and the dialog driver.
class KeygenWinTest : public AppTest {
  protected:
    // One token, its user PIN set, the window on it and the user logged in
    // (the login is the application's, so the window's session has it too).
    void startLoggedIn() {
        // An ASSERT inside a helper returns only from that helper, so each step checks
        // HasFatalFailure and stops, and each test checks it again after calling here.
        makeStore(1, {0});
        if (HasFatalFailure())
            return;
        startApp();
        if (HasFatalFailure())
            return;
        // The SO login exists only to set the user PIN with C_InitPIN. After logging out, the user
        // logs in on the same session.
        ASSERT_EQ(realList->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &own), CKR_OK);
        ASSERT_EQ(realList->C_Login(own, CKU_SO, (CK_UTF8CHAR_PTR) "saffron", 7), CKR_OK);
        ASSERT_EQ(realList->C_InitPIN(own, (CK_UTF8CHAR_PTR)kPin, 4), CKR_OK);
        ASSERT_EQ(realList->C_Logout(own), CKR_OK);
        ASSERT_EQ(realList->C_Login(own, CKU_USER, (CK_UTF8CHAR_PTR)kPin, 4), CKR_OK);
    }
    // The order matters. The dialog driver stops first. Then release is set, so that a generation
    // held by holdTheNextGeneration can finish. The session is closed only while the module is
    // still loaded. The events are closed only after AppTest::TearDown, so an override still
    // running meanwhile has valid handles.
    void TearDown() override {
        stopDialogDriver();
        if (release != nullptr)
            SetEvent(release); // never leave a generation waiting
        if (moduleLoaded && own != 0)
            realList->C_CloseSession(own);
        own = 0;
        AppTest::TearDown();
        for (HANDLE *event : {&started, &release}) {
            if (*event != nullptr)
                CloseHandle(*event);
            *event = nullptr;
        }
    }

    // The command through the window's dispatch, the dialog answered by
    // `rounds`, and the wait for the worker (if one started) to end.
    DialogDriverReport runCommand(const std::vector<DialogRound> &rounds, DWORD timeoutMs = 120000) {
        // SendMessageW runs the command on this thread while the driver answers the dialog. The
        // wait ends when no worker is busy and the slot list is enabled again, meaning the
        // controls have been given back. RSA 4096 passes a longer timeout.
        startDialogDriver(rounds);
        SendMessageW(mainWindow, WM_COMMAND, MAKEWPARAM(IDM_GENERATE_KEY_PAIR, 0), 0);
        bool done = pumpUntil([] { return !AppState.workerBusy && IsWindowEnabled(AppState.slotListView); },
                              timeoutMs);
        EXPECT_TRUE(done) << "the generation did not end";
        return stopDialogDriver();
    }

    // The token's next C_GenerateKeyPair signals `started` and waits for
    // `release` before it makes the pair (the events are closed by TearDown).
    static HANDLE started, release;
    // Both events are manual-reset and start unsignalled. Once set they stay set, so started can
    // be polled with a zero timeout and a set release frees every later wait. The override waits
    // at most 60 s and then generates anyway.
    void holdTheNextGeneration() {
        started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        wrapOverrides().C_GenerateKeyPair = [](CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_ATTRIBUTE_PTR pub,
                                               CK_ULONG pubCount, CK_ATTRIBUTE_PTR priv, CK_ULONG privCount,
                                               CK_OBJECT_HANDLE_PTR hPub, CK_OBJECT_HANDLE_PTR hPriv) -> CK_RV {
            SetEvent(started);
            WaitForSingleObject(release, 60000);
            return wrappedInner()->C_GenerateKeyPair(s, m, pub, pubCount, priv, privCount, hPub, hPriv);
        };
    }
    // One round: choose the type by its text, set the label, press OK.
    static DialogRound choose(const std::wstring &type, const std::wstring &label,
                              std::vector<std::wstring> *offered = nullptr, std::wstring *defaultLabel = nullptr) {
        // The lambda copies type and the two pointers, so the vectors and strings they point at
        // must outlive the round. CB_SETCURSEL does not notify the dialog, so CBN_SELCHANGE is
        // sent by hand to make the dialog react to the new type. The default label is read right
        // after that change, inside this inspect step.
        DialogRound round;
        round.inspect = [=](HWND dialog) {
            HWND combo = GetDlgItem(dialog, IDC_KEYGEN_TYPE);
            if (offered != nullptr) {
                offered->clear();
                int count = (int)SendMessageW(combo, CB_GETCOUNT, 0, 0);
                for (int i = 0; i < count; ++i) {
                    wchar_t text[64];
                    SendMessageW(combo, CB_GETLBTEXT, (WPARAM)i, (LPARAM)text);
                    offered->push_back(text);
                }
            }
            LRESULT item = SendMessageW(combo, CB_FINDSTRINGEXACT, (WPARAM)-1, (LPARAM)type.c_str());
            SendMessageW(combo, CB_SETCURSEL, (WPARAM)item, 0);
            SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDC_KEYGEN_TYPE, CBN_SELCHANGE), (LPARAM)combo);
            if (defaultLabel != nullptr) {
                wchar_t text[200];
                GetDlgItemTextW(dialog, IDC_KEYGEN_LABEL, text, 200);
                *defaultLabel = text;
            }
        };
        // With an empty label no field is typed and the dialog keeps its default label.
        // EmptyLabelKeepsTheDialogOpen sets the field itself to type an empty one.
        if (!label.empty())
            round.fields = {{IDC_KEYGEN_LABEL, label}};
        round.button = IDOK;
        return round;
    }

    // The token's objects with this label, by class.
    std::vector<CK_OBJECT_HANDLE> objectsLabelled(const std::string &label, CK_OBJECT_CLASS objectClass) {
        // Objects are fetched 16 handles at a time until a call returns none. C_FindObjectsFinal
        // follows every successful init, so the session's search is closed for the next call. A
        // failed init gives an empty list.
        CK_ATTRIBUTE query[] = {{CKA_LABEL, (void *)label.data(), (CK_ULONG)label.size()},
                                {CKA_CLASS, &objectClass, sizeof objectClass}};
        std::vector<CK_OBJECT_HANDLE> found;
        if (realList->C_FindObjectsInit(own, query, 2) != CKR_OK)
            return found;
        CK_OBJECT_HANDLE handles[16];
        CK_ULONG count = 0;
        while (realList->C_FindObjects(own, handles, 16, &count) == CKR_OK && count > 0)
            found.insert(found.end(), handles, handles + count);
        realList->C_FindObjectsFinal(own);
        return found;
    }
    // Both halves of a pair carry the label, so a whole pair counts 2 and none counts 0.
    size_t objectsWithLabel(const std::string &label) {
        return objectsLabelled(label, CKO_PUBLIC_KEY).size() + objectsLabelled(label, CKO_PRIVATE_KEY).size();
    }

    // Two calls: the first gets the length and the second the value. CK_UNAVAILABLE_INFORMATION,
    // as for a sensitive attribute, gives an empty result. The vector is cut to the length the
    // second call returns.
    Bytes attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
        CK_ATTRIBUTE a = {type, nullptr, 0};
        if (realList->C_GetAttributeValue(own, object, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
            return Bytes();
        Bytes value(a.ulValueLen);
        a.pValue = value.data();
        if (realList->C_GetAttributeValue(own, object, &a, 1) != CKR_OK)
            return Bytes();
        value.resize(a.ulValueLen);
        return value;
    }
    // A CK_BBOOL is one byte, so a missing or differently sized value reads as false.
    bool flag(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
        Bytes v = attribute(object, type);
        return v.size() == 1 && v[0] != 0;
    }

    // The label column of every row in the object list, as the window shows it.
    std::vector<std::wstring> labelColumn() {
        std::vector<std::wstring> labels;
        for (int row = 0; row < rowCount(AppState.objectListView); ++row)
            labels.push_back(cellText(AppState.objectListView, row, COL_LABEL));
        return labels;
    }

    // Computes the expected offer independently of the program, from what slot 0 reports for each
    // mechanism, in the dialog's order. A type is kept only when its size lies between the
    // reported minimum and maximum, both included.
    std::vector<std::wstring> typesWithinModuleRanges() {
        struct Type {
            const wchar_t *name;
            CK_MECHANISM_TYPE mechanism;
            CK_ULONG bits;
        } types[] = {{L"RSA 2048", CKM_RSA_PKCS_KEY_PAIR_GEN, 2048}, {L"RSA 3072", CKM_RSA_PKCS_KEY_PAIR_GEN, 3072},
                     {L"RSA 4096", CKM_RSA_PKCS_KEY_PAIR_GEN, 4096}, {L"EC P-256", CKM_EC_KEY_PAIR_GEN, 256},
                     {L"EC P-384", CKM_EC_KEY_PAIR_GEN, 384},        {L"EC P-521", CKM_EC_KEY_PAIR_GEN, 521}};
        std::vector<std::wstring> names;
        for (const Type &t : types) {
            CK_MECHANISM_INFO info;
            if (realList->C_GetMechanismInfo(0, t.mechanism, &info) == CKR_OK && t.bits >= info.ulMinKeySize &&
                t.bits <= info.ulMaxKeySize)
                names.push_back(t.name);
        }
        return names;
    }

    // The test's own session, or 0 when none is open. TearDown closes it.
    CK_SESSION_HANDLE own = 0;
};

// The events are static so that the override lambdas, which capture nothing, can reach them. Each
// test that holds a generation creates them anew.
HANDLE KeygenWinTest::started = nullptr;
HANDLE KeygenWinTest::release = nullptr;

// The identifier must equal the SHA-1 that CryptoAPI computes over the RSAPublicKey DER (RSA) or
// over the uncompressed point (EC), on both keys. Both keys must carry every usage flag listed
// below. The private value must stay unreadable, and the list must show the new rows.
TEST_F(KeygenWinTest, RsaAndEcPairsOnTheToken) {
    startLoggedIn();
    ASSERT_FALSE(HasFatalFailure());
    struct Case {
        const wchar_t *type;
        const char *label;
        CK_KEY_TYPE keyType;
    } cases[] = {{L"RSA 2048", "rsa pair", CKK_RSA}, {L"EC P-256", "ec pair", CKK_EC}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::wstring> offered;
        std::wstring defaultLabel;
        std::wstring wideLabel(c.label, c.label + strlen(c.label));
        DialogDriverReport report = runCommand({choose(c.type, wideLabel, &offered, &defaultLabel)});
        ASSERT_EQ(report.titles, std::vector<std::wstring>{L"Generate key pair"});
        // Every type whose size lies within what the module says of its two
        // mechanisms, read here apart from the program.
        EXPECT_EQ(offered, typesWithinModuleRanges());
        EXPECT_EQ(defaultLabel, today(c.type)) << "the label follows the chosen type";
        EXPECT_TRUE(recordedMessageBoxes().empty());

        std::vector<CK_OBJECT_HANDLE> pub = objectsLabelled(c.label, CKO_PUBLIC_KEY);
        std::vector<CK_OBJECT_HANDLE> priv = objectsLabelled(c.label, CKO_PRIVATE_KEY);
        ASSERT_EQ(pub.size(), 1u);
        ASSERT_EQ(priv.size(), 1u);
        Bytes expectedId;
        if (c.keyType == CKK_RSA) {
            Bytes der = cryptoApiRsaPublicKey(attribute(pub[0], CKA_MODULUS), attribute(pub[0], CKA_PUBLIC_EXPONENT));
            ASSERT_FALSE(der.empty());
            // 256 bytes of modulus is RSA 2048.
            EXPECT_EQ(attribute(pub[0], CKA_MODULUS).size(), 256u);
            EXPECT_EQ(hex(attribute(pub[0], CKA_PUBLIC_EXPONENT)), "010001");
            expectedId = cryptoApiSha1(der);
        } else {
            Bytes point = cryptoApiOctets(attribute(pub[0], CKA_EC_POINT));
            // 65 bytes is an uncompressed P-256 point.
            ASSERT_EQ(point.size(), 65u);
            expectedId = cryptoApiSha1(point);
        }
        ASSERT_EQ(expectedId.size(), 20u);
        EXPECT_EQ(hex(attribute(pub[0], CKA_ID)), hex(expectedId));
        EXPECT_EQ(hex(attribute(priv[0], CKA_ID)), hex(expectedId));

        Bytes keyType = attribute(priv[0], CKA_KEY_TYPE);
        ASSERT_EQ(keyType.size(), sizeof(CK_KEY_TYPE));
        EXPECT_EQ(*(CK_KEY_TYPE *)keyType.data(), c.keyType);
        bool rsa = c.keyType == CKK_RSA;
        struct Flag {
            CK_OBJECT_HANDLE object;
            CK_ATTRIBUTE_TYPE type;
            bool value;
            const char *name;
        } flags[] = {
            {priv[0], CKA_TOKEN, true, "private token"},
            {priv[0], CKA_PRIVATE, true, "private private"},
            {priv[0], CKA_SENSITIVE, true, "private sensitive"},
            {priv[0], CKA_EXTRACTABLE, false, "private extractable"},
            {priv[0], CKA_NEVER_EXTRACTABLE, true, "private never extractable"},
            {priv[0], CKA_SIGN, true, "private sign"},
            {priv[0], rsa ? CKA_DECRYPT : CKA_DERIVE, true, "private decrypt/derive"},
            {pub[0], CKA_TOKEN, true, "public token"},
            {pub[0], CKA_PRIVATE, false, "public private"},
            {pub[0], CKA_VERIFY, true, "public verify"},
        };
        for (const Flag &f : flags)
            EXPECT_EQ(flag(f.object, f.type), f.value) << f.name;
        if (rsa) {
            EXPECT_TRUE(flag(pub[0], CKA_ENCRYPT)) << "public encrypt";
        }
        // The key never leaves the token.
        CK_ATTRIBUTE value = {rsa ? CKA_PRIVATE_EXPONENT : CKA_VALUE, nullptr, 0};
        // The private template makes the key sensitive, so reading its secret part has to fail
        // with exactly this code.
        EXPECT_EQ(realList->C_GetAttributeValue(own, priv[0], &value, 1), (CK_RV)CKR_ATTRIBUTE_SENSITIVE);

        // The list was emptied and listed again: the new rows are in it, and
        // the controls are back.
        std::vector<std::wstring> labels = labelColumn();
        // Two rows carry the label, one for the public key and one for the private key. The seam
        // records are cleared so that the next case sees only its own message boxes and call
        // counts.
        EXPECT_EQ(std::count(labels.begin(), labels.end(), wideLabel), 2) << "rows of the new pair";
        EXPECT_TRUE(anyTokenButtonEnabled());
        EXPECT_TRUE(IsWindowEnabled(AppState.objectListView));
        clearSeamRecords();
    }
}

// The first override lowers only the maxima, so the offer shrinks to RSA 2048 and 3072 and EC
// P-256 and P-384. Cancelling must leave C_GenerateKeyPair uncalled. The second override makes
// both ranges 1024 to 1024, which fits no size made here (RSA starts at 2048 and EC ends at 521),
// so a message box replaces the dialog.
TEST_F(KeygenWinTest, OnlyTypesWithinTheModulesRangeAreOffered) {
    startLoggedIn();
    ASSERT_FALSE(HasFatalFailure());
    // The module says RSA from 1024 to 3072 bits and EC from 256 to 384.
    wrapOverrides().C_GetMechanismInfo = [](CK_SLOT_ID slot, CK_MECHANISM_TYPE type,
                                            CK_MECHANISM_INFO_PTR info) -> CK_RV {
        CK_RV rv = wrappedInner()->C_GetMechanismInfo(slot, type, info);
        if (rv == CKR_OK && type == CKM_RSA_PKCS_KEY_PAIR_GEN)
            info->ulMaxKeySize = 3072;
        if (rv == CKR_OK && type == CKM_EC_KEY_PAIR_GEN)
            info->ulMaxKeySize = 384;
        return rv;
    };
    std::vector<std::wstring> offered;
    DialogRound look = choose(L"RSA 2048", L"", &offered);
    look.button = IDCANCEL;
    DialogDriverReport report = runCommand({look});
    EXPECT_EQ(report.titles.size(), 1u);
    EXPECT_EQ(offered, (std::vector<std::wstring>{L"RSA 2048", L"RSA 3072", L"EC P-256", L"EC P-384"}));
    EXPECT_EQ(callCount(WRAP_C_GenerateKeyPair), 0) << "cancelled";

    // Nothing within the range: the user is told, and no dialog opens.
    wrapOverrides().C_GetMechanismInfo = [](CK_SLOT_ID slot, CK_MECHANISM_TYPE type,
                                            CK_MECHANISM_INFO_PTR info) -> CK_RV {
        CK_RV rv = wrappedInner()->C_GetMechanismInfo(slot, type, info);
        info->ulMinKeySize = 1024;
        info->ulMaxKeySize = 1024;
        return rv;
    };
    report = runCommand({});
    EXPECT_TRUE(report.titles.empty());
    std::vector<RecordedBox> boxes = recordedMessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, L"The token offers no key type that this program can generate.\r\n");
    EXPECT_EQ(boxes[0].caption, L"Generate key pair");
}

// Each refusal code has to appear by name in one error box. Nothing with the label may remain on
// the token, and the controls must be given back.
TEST_F(KeygenWinTest, RefusedGenerationLeavesNothingAndSaysWhy) {
    startLoggedIn();
    ASSERT_FALSE(HasFatalFailure());
    struct Case {
        CK_RV rv;
        const wchar_t *text;
    } cases[] = {
        {CKR_KEY_SIZE_RANGE, L"The token refused to generate the key pair (CKR_KEY_SIZE_RANGE).\r\n"},
        {CKR_DEVICE_ERROR, L"The token refused to generate the key pair (CKR_DEVICE_ERROR).\r\n"},
        {CKR_DEVICE_MEMORY, L"The token refused to generate the key pair (CKR_DEVICE_MEMORY).\r\n"},
    };
    for (const Case &c : cases) {
        clearSeamRecords();
        injectFault(WRAP_C_GenerateKeyPair, c.rv, 1);
        runCommand({choose(L"RSA 2048", L"refused")});
        std::vector<RecordedBox> boxes = recordedMessageBoxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, c.text);
        EXPECT_EQ(boxes[0].caption, L"Generate key pair");
        EXPECT_EQ(boxes[0].flags & MB_ICONMASK, (UINT)MB_ICONERROR);
        EXPECT_EQ(objectsWithLabel("refused"), 0u);
        EXPECT_TRUE(anyTokenButtonEnabled()) << "the controls are given back";
    }
}

// The override counts C_SetAttributeValue calls and refuses the one whose index equals
// refuseAfter: 0 refuses the public key's identifier, and 1 lets that through and refuses the
// private key's. In both cases exactly two C_DestroyObject calls must follow and no key with the
// label may remain.
TEST_F(KeygenWinTest, RefusedIdentifierDestroysBothKeys) {
    startLoggedIn();
    ASSERT_FALSE(HasFatalFailure());
    struct Case {
        const wchar_t *type;
        long setCallsBeforeRefusal; // the public key's identifier is set first
        CK_RV rv;
        const wchar_t *text;
    } cases[] = {
        {L"RSA 2048", 0, CKR_ATTRIBUTE_READ_ONLY,
         L"The token refused to set the key pair's identifier (CKR_ATTRIBUTE_READ_ONLY). The key pair was removed "
         L"again.\r\n"},
        {L"EC P-256", 1, CKR_DEVICE_ERROR,
         L"The token refused to set the key pair's identifier (CKR_DEVICE_ERROR). The key pair was removed "
         L"again.\r\n"},
    };
    // Static so the captureless override can reach them. setCalls is atomic because the worker
    // increments it while this thread resets it between cases.
    static long refuseAfter;
    static CK_RV refusal;
    static std::atomic<long> setCalls;
    for (const Case &c : cases) {
        clearSeamRecords();
        refuseAfter = c.setCallsBeforeRefusal;
        refusal = c.rv;
        setCalls = 0;
        wrapOverrides().C_SetAttributeValue = [](CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_PTR t,
                                                 CK_ULONG n) -> CK_RV {
            if (setCalls++ == refuseAfter)
                return refusal;
            return wrappedInner()->C_SetAttributeValue(s, o, t, n);
        };
        long destroysBefore = callCount(WRAP_C_DestroyObject);
        runCommand({choose(c.type, L"half made")});
        std::vector<RecordedBox> boxes = recordedMessageBoxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, c.text);
        EXPECT_EQ(boxes[0].caption, L"Generate key pair");
        EXPECT_EQ(callCount(WRAP_C_DestroyObject) - destroysBefore, 2);
        EXPECT_EQ(objectsWithLabel("half made"), 0u) << "nothing half made stays";
        std::vector<std::wstring> labels = labelColumn();
        EXPECT_EQ(std::count(labels.begin(), labels.end(), L"half made"), 0);
    }
}

// Asks the window for an answer every few milliseconds while `active` holds,
// from another thread; keeps the longest wait and the number of answers.
struct WindowProbe {
    // stop ends the loop. longestMs and answers are written by the probe thread and read after
    // finish.
    std::atomic<bool> stop{false};
    std::atomic<DWORD> longestMs{0};
    std::atomic<long> answers{0};
    std::thread thread;

    // WM_NULL does nothing, so each round trip measures how long the UI thread took to reach the
    // message. The 5 s timeout bounds the wait on a window that does not answer. Milliseconds come
    // from counter ticks × 1000 / frequency.
    void start(HWND window, std::function<bool()> active) {
        thread = std::thread([this, window, active] {
            LARGE_INTEGER frequency;
            QueryPerformanceFrequency(&frequency);
            while (!stop) {
                if (active()) {
                    LARGE_INTEGER before, after;
                    QueryPerformanceCounter(&before);
                    DWORD_PTR result = 0;
                    SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_NORMAL, 5000, &result);
                    QueryPerformanceCounter(&after);
                    DWORD ms = (DWORD)((after.QuadPart - before.QuadPart) * 1000 / frequency.QuadPart);
                    // Only answers given while the condition still holds count.
                    if (active()) {
                        ++answers;
                        if (ms > longestMs)
                            longestMs = ms;
                    }
                }
                Sleep(2);
            }
        });
    }
    // Must be called before the probe is destroyed, because destroying a joinable std::thread
    // calls std::terminate.
    void finish() {
        stop = true;
        thread.join();
    }
};

// The window answers while an RSA 4096 key is made. A generation that held the
// UI thread, or a module call from it that waited for the generation, shows as
// one wait of (most of) the whole generation: no wait may take a quarter of
// it. The longest wait is printed beside the 50 ms goal and beside the idle
// window's longest wait (the noise floor of a machine shared with other work);
// the goal itself is a speed figure, not a pass mark of this test.
TEST_F(KeygenWinTest, WindowAnswersDuringRsa4096Generation) {
    // The probe over the idle window, pumped for 2 s, gives the noise floor. The busy probe counts
    // only answers given while the override's generating flag is set. With an 8000 ms generation,
    // the longest wait must stay below 2000 ms. A 512-byte modulus is 4096 bits.
    startLoggedIn();
    ASSERT_FALSE(HasFatalFailure());
    // Static so the captureless override and probe lambdas can reach them, and reset at the start
    // of the test.
    static std::atomic<bool> generating;
    static std::atomic<DWORD> generationMs;
    generating = false;
    generationMs = 0;
    wrapOverrides().C_GenerateKeyPair = [](CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_ATTRIBUTE_PTR pub,
                                           CK_ULONG pubCount, CK_ATTRIBUTE_PTR priv, CK_ULONG privCount,
                                           CK_OBJECT_HANDLE_PTR hPub, CK_OBJECT_HANDLE_PTR hPriv) -> CK_RV {
        DWORD start = GetTickCount();
        generating = true;
        CK_RV rv = wrappedInner()->C_GenerateKeyPair(s, m, pub, pubCount, priv, privCount, hPub, hPriv);
        generating = false;
        // Unsigned subtraction of tick counts gives the right length even if the counter wraps.
        generationMs = GetTickCount() - start;
        return rv;
    };
    WindowProbe idle;
    idle.start(mainWindow, [] { return true; });
    pumpFor(2000);
    idle.finish();

    WindowProbe busy;
    busy.start(mainWindow, [] { return generating.load(); });
    runCommand({choose(L"RSA 4096", L"big pair")}, 300000);
    busy.finish();
    DWORD longest = busy.longestMs.load();
    printf("[ INFO     ] generation %lu ms; idle window: %ld answers, longest %lu ms; during the generation: %ld "
           "answers, longest %lu ms (%s the 50 ms goal)\n",
           (unsigned long)generationMs.load(), idle.answers.load(), (unsigned long)idle.longestMs.load(),
           busy.answers.load(), (unsigned long)longest, longest <= 50 ? "within" : "over");
    EXPECT_GT(busy.answers.load(), 5) << "the generation ended before the window could be probed";
    EXPECT_LT(longest * 4, generationMs.load()) << "one message waited " << longest << " ms of a generation of "
                                                << generationMs.load() << " ms";
    std::vector<CK_OBJECT_HANDLE> pub = objectsLabelled("big pair", CKO_PUBLIC_KEY);
    ASSERT_EQ(pub.size(), 1u);
    EXPECT_EQ(attribute(pub[0], CKA_MODULUS).size(), 512u);
}

// While the token works, a window over the main one shows a moving bar and
// the seconds gone, without taking the activation or disabling the main
// window; it goes when the token has answered. The module here holds the
// generation until the test has seen the count reach one second.
TEST_F(KeygenWinTest, ProgressWindowCountsWhileTheTokenWorks) {
    // The held generation keeps the token busy for as long as the test needs. The progress window
    // is found by its class. The bar has to move and the seconds count has to reach 1 before
    // release lets the pair be made; after that the window must be gone and the pair present.
    startLoggedIn();
    ASSERT_FALSE(HasFatalFailure());
    holdTheNextGeneration();
    startDialogDriver({choose(L"EC P-256", L"slow pair")});
    SendMessageW(mainWindow, WM_COMMAND, MAKEWPARAM(IDM_GENERATE_KEY_PAIR, 0), 0);
    ASSERT_TRUE(pumpUntil([] { return WaitForSingleObject(started, 0) == WAIT_OBJECT_0; }, 30000));
    HWND progress = FindWindowExW(nullptr, nullptr, L"QuenvarKeyGenProgress", nullptr);
    ASSERT_NE(progress, nullptr);
    EXPECT_TRUE(IsWindowVisible(progress));
    EXPECT_EQ(GetWindow(progress, GW_OWNER), mainWindow);
    EXPECT_EQ(windowText(progress), L"Generate key pair");
    EXPECT_NE(GetActiveWindow(), progress) << "it does not take the activation";
    EXPECT_TRUE(IsWindowEnabled(mainWindow)) << "the main window is not held by it";
    HWND text = GetDlgItem(progress, IDC_KEYGEN_PROGRESS_TEXT), bar = GetDlgItem(progress, IDC_KEYGEN_PROGRESS_BAR);
    ASSERT_NE(text, nullptr);
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(windowText(text), L"The token is making the key pair: 0 s");
    LRESULT first = SendMessageW(bar, PBM_GETPOS, 0, 0);
    EXPECT_TRUE(pumpUntil([&] { return SendMessageW(bar, PBM_GETPOS, 0, 0) != first; }, 5000)) << "the bar moves";
    EXPECT_TRUE(pumpUntil([&] { return windowText(text) == L"The token is making the key pair: 1 s"; }, 5000))
        << windowText(text).c_str();
    EXPECT_TRUE(IsWindow(progress)) << "still there while the token works";
    SetEvent(release);
    EXPECT_TRUE(pumpUntil([] { return !AppState.workerBusy && IsWindowEnabled(AppState.slotListView); }, 60000));
    stopDialogDriver();
    EXPECT_FALSE(IsWindow(progress)) << "gone once the token has answered";
    EXPECT_EQ(objectsLabelled("slow pair", CKO_PUBLIC_KEY).size(), 1u);
}

// What the window shows while it waits to close, seen from another thread
// (the window's own thread is inside its close handler); then the token is
// let go.
struct CloseSeen {
    // note is true when the waiting note is owned by the main window. mainStill is true when the
    // main window still exists. mainHeld is true when it is disabled.
    HWND main = nullptr;
    HANDLE release = nullptr;
    bool note = false, mainStill = false, mainHeld = false;
};

// Polls for up to 30 s for a visible standard dialog (class #32770) with the program's title.
// release is not yet signalled, so each wait on it is a 20 ms pause. Only after recording what it
// saw does this thread set release, so the close cannot finish before the note has been looked at.
DWORD WINAPI watchTheClose(LPVOID context) {
    CloseSeen *s = (CloseSeen *)context;
    DWORD start = GetTickCount();
    HWND note = nullptr;
    while (GetTickCount() - start < 30000) {
        note = FindWindowExW(nullptr, nullptr, L"#32770", L"Quenvar Token Manager");
        if (note != nullptr && IsWindowVisible(note))
            break;
        WaitForSingleObject(s->release, 20); // the note signals nothing: look again shortly
    }
    s->note = note != nullptr && GetWindow(note, GW_OWNER) == s->main;
    s->mainStill = IsWindow(s->main) != FALSE;
    s->mainHeld = s->mainStill && !IsWindowEnabled(s->main);
    SetEvent(s->release);
    return 0;
}

// Closing the window while the token makes a key pair: the window says it
// waits and stays until the worker has given both keys their identifier; no
// half-made pair (keys without CKA_ID) is left.
TEST_F(KeygenWinTest, ClosingTheWindowDuringAGenerationWaitsForThePairToBeWhole) {
    // The dialog driver is stopped once the generation has started, since the dialog is already
    // closed. WM_CLOSE is posted rather than sent, so the pump here delivers it and keeps running
    // while the close handler waits.
    startLoggedIn();
    ASSERT_FALSE(HasFatalFailure());
    holdTheNextGeneration();
    startDialogDriver({choose(L"EC P-256", L"closing pair")});
    SendMessageW(mainWindow, WM_COMMAND, MAKEWPARAM(IDM_GENERATE_KEY_PAIR, 0), 0);
    ASSERT_TRUE(pumpUntil([] { return WaitForSingleObject(started, 0) == WAIT_OBJECT_0; }, 30000));
    stopDialogDriver();

    CloseSeen seen;
    seen.main = mainWindow;
    seen.release = release;
    HANDLE watcher = CreateThread(nullptr, 0, watchTheClose, &seen, 0, nullptr);
    ASSERT_NE(watcher, nullptr);
    PostMessageW(mainWindow, WM_CLOSE, 0, 0);
    // A copy of the handle to test against, since the window it names is destroyed during the
    // wait.
    HWND main = mainWindow;
    EXPECT_TRUE(pumpUntil([&] { return !IsWindow(main); }, 60000)) << "the window closes once the pair is made";
    WaitForSingleObject(watcher, 30000);
    CloseHandle(watcher);
    EXPECT_TRUE(seen.note) << "a window owned by the main window says what the program waits for";
    EXPECT_TRUE(seen.mainStill) << "the window stays while the token works";
    EXPECT_TRUE(seen.mainHeld) << "and takes no command meanwhile";
    std::vector<CK_OBJECT_HANDLE> pub = objectsLabelled("closing pair", CKO_PUBLIC_KEY);
    std::vector<CK_OBJECT_HANDLE> priv = objectsLabelled("closing pair", CKO_PRIVATE_KEY);
    ASSERT_EQ(pub.size(), 1u);
    ASSERT_EQ(priv.size(), 1u);
    Bytes id = attribute(pub[0], CKA_ID);
    EXPECT_FALSE(id.empty()) << "the public key has its identifier";
    EXPECT_EQ(hex(attribute(priv[0], CKA_ID)), hex(id)) << "and the private key the same one";
}

// The round first chooses as usual, then removes token 0 and pumps until tokenChanges[0] moves, so
// the removal has been counted before OK is pressed. No generation may follow, and the last box
// must say why.
TEST_F(KeygenWinTest, TokenRemovedWhileTheDialogIsOpen) {
    startLoggedIn();
    ASSERT_FALSE(HasFatalFailure());
    DialogRound round = choose(L"EC P-256", L"gone");
    std::function<void(HWND)> choosing = round.inspect;
    // Captured by reference in the round's lambda, which runs inside runCommand while this local
    // still exists.
    LONG changesBefore = AppState.tokenChanges[0];
    round.inspect = [&](HWND dialog) {
        choosing(dialog);
        ctl(L"remove 0");
        pumpUntil([&] { return AppState.tokenChanges[0] != changesBefore; }, 15000);
    };
    runCommand({round});
    EXPECT_NE(AppState.tokenChanges[0], changesBefore) << "the watcher did not see the removal";
    EXPECT_EQ(callCount(WRAP_C_GenerateKeyPair), 0);
    std::vector<RecordedBox> boxes = recordedMessageBoxes();
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes.back().text,
              L"The token was removed or changed while the dialog was open. No key pair was generated.\r\n");
    EXPECT_EQ(boxes.back().caption, L"Generate key pair");
}

// The first round types an empty label and presses OK. The dialog answers with one box and stays
// open, so the second round runs in the same dialog and makes the pair.
TEST_F(KeygenWinTest, EmptyLabelKeepsTheDialogOpen) {
    startLoggedIn();
    ASSERT_FALSE(HasFatalFailure());
    DialogRound empty = choose(L"EC P-256", L"");
    empty.fields = {{IDC_KEYGEN_LABEL, L""}};
    DialogDriverReport report = runCommand({empty, choose(L"EC P-256", L"second try")});
    EXPECT_EQ(report.roundsRun, 2);
    std::vector<RecordedBox> boxes = recordedMessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, L"Please enter a label for the key pair.\r\n");
    EXPECT_EQ(boxes[0].caption, L"Generate key pair");
    EXPECT_EQ(objectsWithLabel("second try"), 2u);
}

TEST_F(KeygenWinTest, CommandDoesNothingWhileNotEnabled) {
    startLoggedIn();
    ASSERT_FALSE(HasFatalFailure());
    // Logging out on this session also logs out the window's session, so the command must open
    // nothing.
    ASSERT_EQ(realList->C_Logout(own), CKR_OK);
    DialogDriverReport report = runCommand({choose(L"RSA 2048", L"never")});
    EXPECT_TRUE(report.titles.empty()) << "no dialog while logged out";
    EXPECT_TRUE(recordedMessageBoxes().empty());
    EXPECT_EQ(callCount(WRAP_C_GenerateKeyPair), 0);
    // Nor while another worker holds the controls.
    ASSERT_EQ(realList->C_Login(own, CKU_USER, (CK_UTF8CHAR_PTR)kPin, 4), CKR_OK);
    // Setting workerBusy by hand stands for another worker holding the controls. The command is
    // called directly instead of through dispatch, and the flag is cleared again before the checks
    // so that teardown sees no busy worker.
    AppState.workerBusy = 1;
    startDialogDriver({choose(L"RSA 2048", L"never")});
    generateKeyPairCommand(mainWindow);
    report = stopDialogDriver();
    AppState.workerBusy = 0;
    EXPECT_TRUE(report.titles.empty()) << "no dialog while a worker runs";
}

} // namespace
