// Objects: creation, templates, defaults, token and session objects, private
// and public visibility, searching, handles and capacity.
#include <algorithm>
#include <cstring>
#include <set>

#include "conformance.h"

namespace {

// Linear scan, so callers can test whether a handle is present regardless of the order a search
// returned the handles in.
bool contains(const std::vector<CK_OBJECT_HANDLE>& list, CK_OBJECT_HANDLE h) {
    return std::find(list.begin(), list.end(), h) != list.end();
}

}  // namespace

using Objects = P11Test;

// ---------------------------------------------------------------------------
// Every kind of object the token stores, with its defaults.

class ObjectKinds : public P11Test, public ::testing::WithParamInterface<SampleKind> {};

// Creates one sample object of the given kind as the logged-in user, then reads back its class,
// the defaults the template left out, and every given attribute. Everything after the isOurs()
// check covers only our token's own defaults.
TEST_P(ObjectKinds, CreatedWithDefaults) {
    SampleKind kind = GetParam();
    setUserPin(kUserPin);
    CK_SESSION_HANDLE session = openSession(true);
    ASSERT_RV(CKR_OK, login(session, CKU_USER, kUserPin));
    Template tmpl = sampleObject(kind);
    CK_OBJECT_HANDLE object;
    ASSERT_RV(CKR_OK, create(session, tmpl, &object));
    EXPECT_NE(CK_INVALID_HANDLE, object);

    // The class is read from attrs[0], so sampleObject must put CKA_CLASS first in every template
    // it builds.
    EXPECT_EQ(*(CK_ULONG*)tmpl.attrs[0].pValue, ulongAttribute(session, object, CKA_CLASS));
    EXPECT_FALSE(boolAttribute(session, object, CKA_TOKEN));
    EXPECT_TRUE(boolAttribute(session, object, CKA_MODIFIABLE));
    CK_RV rv;
    // An unset label reads back as an empty string with CKR_OK, not as an error.
    EXPECT_EQ("", attribute(session, object, CKA_LABEL, &rv));
    EXPECT_RV(CKR_OK, rv);
    // Each given attribute must read back byte for byte. The class is skipped because it was
    // compared as a number above.
    for (const CK_ATTRIBUTE& given : tmpl.attrs) {
        if (given.type == CKA_CLASS) continue;
        // Marks CKA_VALUE of the EC private key and of every kind from SAMPLE_GENERIC_SECRET on.
        // This relies on the secret-key kinds coming after SAMPLE_GENERIC_SECRET in SampleKind.
        // The flag only adds words to a failure message.
        bool secret = given.type == CKA_VALUE &&
                      (kind == SAMPLE_EC_PRIVATE || kind >= SAMPLE_GENERIC_SECRET);
        std::string value = attribute(session, object, given.type, &rv);
        // Ours makes keys extractable and not sensitive by default, so that
        // import tools can read them back; SoftHSM2 may decide otherwise.
        if (!isOurs() && rv == CKR_ATTRIBUTE_SENSITIVE) continue;
        EXPECT_RV(CKR_OK, rv) << "attribute 0x" << std::hex << given.type;
        EXPECT_EQ(std::string((const char*)given.pValue, given.ulValueLen), value)
            << "attribute 0x" << std::hex << given.type << (secret ? " (secret value)" : "");
    }
    // Uses the same ordering rule: data objects and certificates come before SAMPLE_RSA_PUBLIC and
    // are not keys. Imported keys must show an empty CKA_ID and CKA_LOCAL false on either module.
    bool isKey = kind >= SAMPLE_RSA_PUBLIC;
    // Covers the RSA and EC private keys and every secret-key kind. On our token these default to
    // private, not sensitive and extractable. Public keys, certificates and data objects have no
    // CKA_EXTRACTABLE at all.
    bool isPrivateOrSecret = kind == SAMPLE_RSA_PRIVATE || kind == SAMPLE_EC_PRIVATE ||
                             kind >= SAMPLE_GENERIC_SECRET;
    if (isKey) {
        EXPECT_EQ("", attribute(session, object, CKA_ID, &rv));
        EXPECT_RV(CKR_OK, rv);
        EXPECT_FALSE(boolAttribute(session, object, CKA_LOCAL));
    }
    if (!isOurs()) return;
    // Our token's own defaults.
    EXPECT_EQ(isPrivateOrSecret, boolAttribute(session, object, CKA_PRIVATE));
    if (isPrivateOrSecret) {
        EXPECT_FALSE(boolAttribute(session, object, CKA_SENSITIVE));
        EXPECT_TRUE(boolAttribute(session, object, CKA_EXTRACTABLE));
    } else {
        // The returned value is discarded; only rv matters, and it must report that this object
        // type has no such attribute.
        attribute(session, object, CKA_EXTRACTABLE, &rv);
        EXPECT_RV(CKR_ATTRIBUTE_TYPE_INVALID, rv);
    }
    // Our certificates get an empty CKA_ID by default, while data objects carry no CKA_ID at all.
    if (kind == SAMPLE_CERTIFICATE) {
        EXPECT_EQ("", attribute(session, object, CKA_ID, &rv));
        EXPECT_RV(CKR_OK, rv);
    }
    if (kind == SAMPLE_DATA) {
        attribute(session, object, CKA_ID, &rv);
        EXPECT_RV(CKR_ATTRIBUTE_TYPE_INVALID, rv);
    }
}

// Runs the test once for each of the nine kinds and names each instance by sampleName, so a
// failure shows the kind.
INSTANTIATE_TEST_SUITE_P(Kinds, ObjectKinds,
                         ::testing::Values(SAMPLE_DATA, SAMPLE_CERTIFICATE, SAMPLE_RSA_PUBLIC,
                                           SAMPLE_RSA_PRIVATE, SAMPLE_EC_PUBLIC, SAMPLE_EC_PRIVATE,
                                           SAMPLE_GENERIC_SECRET, SAMPLE_AES, SAMPLE_DES3),
                         [](const ::testing::TestParamInfo<SampleKind>& info) {
                             return std::string(sampleName(info.param));
                         });

// ---------------------------------------------------------------------------
// Templates C_CreateObject refuses; a refused template creates nothing.

namespace {

// Describes one refused template. name labels the test instance, build fills an empty Template,
// and expected is the return value every create attempt must give.
struct BadTemplate {
    const char* name;
    void (*build)(Template& t);
    CK_RV expected;
};
// GoogleTest finds this overload by argument-dependent lookup, so a parameter prints as its case
// name instead of the raw bytes of the struct.
void PrintTo(const BadTemplate& c, std::ostream* os) { *os << c.name; }

// The cases fall into three groups. A missing class, key type or certificate type gives
// CKR_TEMPLATE_INCOMPLETE. A value whose length does not fit its type gives
// CKR_ATTRIBUTE_VALUE_INVALID: a CK_ULONG given as 1 byte, or a CK_BBOOL given as 4 or 0 bytes. An
// attribute only the token may set gives CKR_ATTRIBUTE_READ_ONLY.
const BadTemplate kBadTemplates[] = {
    {"NoClass", [](Template& t) { t.bytes(CKA_LABEL, "x").bytes(CKA_VALUE, "v"); },
     CKR_TEMPLATE_INCOMPLETE},
    {"KeyWithoutKeyType",
     [](Template& t) { t.ulong(CKA_CLASS, CKO_SECRET_KEY).bytes(CKA_VALUE, sampleBytes(16, 1)); },
     CKR_TEMPLATE_INCOMPLETE},
    {"PublicKeyWithoutKeyType",
     [](Template& t) {
         // A modulus alone does not make the key type known, so the template still counts as
         // incomplete.
         t.ulong(CKA_CLASS, CKO_PUBLIC_KEY).bytes(CKA_MODULUS, sampleBytes(128, 0xC1));
     },
     CKR_TEMPLATE_INCOMPLETE},
    {"CertificateWithoutType",
     [](Template& t) {
         // Subject and value are given, but CKA_CERTIFICATE_TYPE is absent.
         t.ulong(CKA_CLASS, CKO_CERTIFICATE).bytes(CKA_SUBJECT, "s").bytes(CKA_VALUE, "v");
     },
     CKR_TEMPLATE_INCOMPLETE},
    {"ClassOfOneByte", [](Template& t) { t.bytes(CKA_CLASS, std::string(1, '\0')); },
     CKR_ATTRIBUTE_VALUE_INVALID},
    {"TokenFlagOfFourBytes",
     [](Template& t) { t.ulong(CKA_CLASS, CKO_DATA).bytes(CKA_TOKEN, std::string("\1\0\0\0", 4)); },
     CKR_ATTRIBUTE_VALUE_INVALID},
    {"PrivateFlagOfNoBytes",
     [](Template& t) { t.ulong(CKA_CLASS, CKO_DATA).bytes(CKA_PRIVATE, ""); },
     CKR_ATTRIBUTE_VALUE_INVALID},
    {"KeyTypeOfOneByte",
     [](Template& t) {
         // CKA_KEY_TYPE is a CK_ULONG, so a one-byte value is refused for its length whatever the
         // byte holds.
         t.ulong(CKA_CLASS, CKO_SECRET_KEY)
             .bytes(CKA_KEY_TYPE, std::string(1, '\x10'))
             .bytes(CKA_VALUE, sampleBytes(16, 1));
     },
     CKR_ATTRIBUTE_VALUE_INVALID},
    // Set by the token itself, never by the creator.
    {"SecretKeyWithValueLen",
     [](Template& t) {
         // The token derives the value length from the 16-byte CKA_VALUE. Supplying CKA_VALUE_LEN
         // at all, here as a disagreeing 999, is refused as read-only.
         t.ulong(CKA_CLASS, CKO_SECRET_KEY)
             .ulong(CKA_KEY_TYPE, CKK_GENERIC_SECRET)
             .bytes(CKA_VALUE, sampleBytes(16, 1))
             .ulong(CKA_VALUE_LEN, 999);
     },
     CKR_ATTRIBUTE_READ_ONLY},
    {"RsaPublicKeyWithModulusBits",
     [](Template& t) {
         // The bit count follows from the 128-byte modulus, so the template may not state it.
         t.ulong(CKA_CLASS, CKO_PUBLIC_KEY)
             .ulong(CKA_KEY_TYPE, CKK_RSA)
             .bytes(CKA_MODULUS, sampleBytes(128, 0xC1))
             .bytes(CKA_PUBLIC_EXPONENT, std::string("\x01\x00\x01", 3))
             .ulong(CKA_MODULUS_BITS, 4096);
     },
     CKR_ATTRIBUTE_READ_ONLY},
    {"KeyClaimingLocal",
     [](Template& t) {
         // CKA_LOCAL may not be claimed by a creator, even on an otherwise complete secret key.
         t.ulong(CKA_CLASS, CKO_SECRET_KEY)
             .ulong(CKA_KEY_TYPE, CKK_GENERIC_SECRET)
             .bytes(CKA_VALUE, sampleBytes(16, 1))
             .boolean(CKA_LOCAL, true);
     },
     CKR_ATTRIBUTE_READ_ONLY},
};

}  // namespace

// Parameterised over the entries of kBadTemplates.
class BadTemplates : public P11Test, public ::testing::WithParamInterface<BadTemplate> {};

// The value-size cases run only on our module. Each template is tried as given, then again with
// CKA_TOKEN true. Finally the session must hold no object.
TEST_P(BadTemplates, RefusedAndNothingCreated) {
    if (GetParam().expected == CKR_ATTRIBUTE_VALUE_INVALID)
        OURS_ONLY("SoftHSM2 does not check the size of every attribute");
    setUserPin(kUserPin);
    CK_SESSION_HANDLE session = openSession(true);
    ASSERT_RV(CKR_OK, login(session, CKU_USER, kUserPin));
    Template tmpl;
    GetParam().build(tmpl);
    CK_OBJECT_HANDLE object;
    EXPECT_RV(GetParam().expected, create(session, tmpl, &object));
    // Appends CKA_TOKEN true so the token-object path is exercised too. For the value-size cases
    // this second attempt is not made.
    tmpl.boolean(CKA_TOKEN, true);  // the same as a token object
    if (GetParam().expected != CKR_ATTRIBUTE_VALUE_INVALID) {
        EXPECT_RV(GetParam().expected, create(session, tmpl, &object));
    }
    // SoftHSM2 refuses a read-only attribute only after it made the object,
    // and leaves that object behind.
    if (isOurs() || GetParam().expected != CKR_ATTRIBUTE_READ_ONLY) EXPECT_TRUE(findAll(session).empty());
}

// Each instance is named after the name field of its case.
INSTANTIATE_TEST_SUITE_P(Templates, BadTemplates, ::testing::ValuesIn(kBadTemplates),
                         [](const ::testing::TestParamInfo<BadTemplate>& info) {
                             return std::string(info.param.name);
                         });

// A null template with a count of 1, and a null handle pointer, are each refused with
// CKR_ARGUMENTS_BAD, and nothing is created. The count of 2 assumes the sample data template holds
// at least two attributes.
TEST_F(Objects, CreateArguments) {
    CK_SESSION_HANDLE session = openSession(true);
    Template tmpl = sampleObject(SAMPLE_DATA);
    CK_OBJECT_HANDLE object;
    EXPECT_RV(CKR_ARGUMENTS_BAD, p11_->C_CreateObject(session, nullptr, 1, &object));
    EXPECT_RV(CKR_ARGUMENTS_BAD, p11_->C_CreateObject(session, tmpl.attrs.data(), 2, nullptr));
    EXPECT_TRUE(findAll(session).empty());
}

// Stores a 101-byte label and a 101-byte CKA_ID on a token object, reloads the module, and finds
// the object by ID in a read-only session. This shows both values are stored and matched at full
// length.
TEST_F(Objects, LongLabelAndIdRoundTrip) {
    CK_SESSION_HANDLE session = openSession(true);
    std::string label = sampleBytes(101, 'L');
    std::string id = sampleBytes(101, 0x00);
    Template tmpl = sampleObject(SAMPLE_CERTIFICATE);
    tmpl.boolean(CKA_TOKEN, true).bytes(CKA_LABEL, label).bytes(CKA_ID, id);
    CK_OBJECT_HANDLE object;
    ASSERT_RV(CKR_OK, create(session, tmpl, &object));
    reload();
    session = openSession(false);
    Template byId;
    byId.bytes(CKA_ID, id);
    // find takes a raw attribute pointer and a count; here the count is 1, the CKA_ID entry only.
    std::vector<CK_OBJECT_HANDLE> found = find(session, byId.attrs.data(), 1);
    ASSERT_EQ(1u, found.size());
    CK_RV rv;
    EXPECT_EQ(label, attribute(session, found[0], CKA_LABEL, &rv));
    EXPECT_EQ(id, attribute(session, found[0], CKA_ID, &rv));
}

// ---------------------------------------------------------------------------
// Searching

TEST_F(Objects, FindMatchesExactBytes) {
    // Creates four objects: session data "alpha", token data "alphabet", session data "Alpha", and
    // a certificate labelled "alpha".
    CK_SESSION_HANDLE session = openSession(true);
    CK_OBJECT_HANDLE alpha = createDataOk(session, "alpha", false, false, "1");
    CK_OBJECT_HANDLE alphabet = createDataOk(session, "alphabet", true, false, "2");
    CK_OBJECT_HANDLE upper = createDataOk(session, "Alpha", false, false, "3");
    Template cert = sampleObject(SAMPLE_CERTIFICATE);
    cert.bytes(CKA_LABEL, "alpha");
    CK_OBJECT_HANDLE certificate;
    ASSERT_RV(CKR_OK, create(session, cert, &certificate));

    // Label matching is exact and case-sensitive. "alpha" finds the data object and the
    // certificate but not "alphabet" or "Alpha". A prefix finds nothing, and an empty label finds
    // nothing because every object has a non-empty one.
    EXPECT_EQ(2u, findByLabel(session, "alpha").size());
    EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>{alphabet}, findByLabel(session, "alphabet"));
    EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>{upper}, findByLabel(session, "Alpha"));
    EXPECT_TRUE(findByLabel(session, "alph").empty());
    EXPECT_TRUE(findByLabel(session, "").empty());

    // Every template attribute must match, so adding CKA_CLASS narrows the two "alpha" objects to
    // the data one.
    Template dataAlpha;
    dataAlpha.ulong(CKA_CLASS, CKO_DATA).bytes(CKA_LABEL, "alpha");
    EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>{alpha}, find(session, dataAlpha.attrs.data(), 2));
    Template onToken;
    // Only "alphabet" was created with the token flag. The sample certificate defaults to
    // CKA_TOKEN false, as the defaults test checks.
    onToken.boolean(CKA_TOKEN, true);
    EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>{alphabet}, find(session, onToken.attrs.data(), 1));
    // An attribute no candidate carries excludes the object rather than being ignored, so the
    // search returns nothing.
    Template missing;
    missing.bytes(CKA_MODULUS, "x");  // no data object has it
    missing.ulong(CKA_CLASS, CKO_DATA);
    EXPECT_TRUE(find(session, missing.attrs.data(), 2).empty());

    // An empty template returns all four objects, with no handle repeated.
    std::vector<CK_OBJECT_HANDLE> all = findAll(session);
    std::set<CK_OBJECT_HANDLE> unique(all.begin(), all.end());
    EXPECT_EQ(4u, all.size());
    EXPECT_EQ(4u, unique.size());
    EXPECT_TRUE(contains(all, certificate));
}

// Checks the per-session state of a find operation. C_FindObjects and C_FindObjectsFinal need a
// prior C_FindObjectsInit, a second Init is refused while one is active, and each session keeps
// its own search.
TEST_F(Objects, FindOperationState) {
    CK_SESSION_HANDLE session = openSession(true);
    CK_SESSION_HANDLE other = openSession(false);
    for (int i = 0; i < 5; ++i) createDataOk(session, "item", false, false, std::to_string(i));
    CK_OBJECT_HANDLE found[8];
    CK_ULONG n = 99;
    EXPECT_RV(CKR_OPERATION_NOT_INITIALIZED, p11_->C_FindObjects(session, found, 8, &n));
    EXPECT_RV(CKR_OPERATION_NOT_INITIALIZED, p11_->C_FindObjectsFinal(session));

    ASSERT_RV(CKR_OK, p11_->C_FindObjectsInit(session, nullptr, 0));
    EXPECT_RV(CKR_OPERATION_ACTIVE, p11_->C_FindObjectsInit(session, nullptr, 0));
    // A search in another session is independent.
    ASSERT_RV(CKR_OK, p11_->C_FindObjectsInit(other, nullptr, 0));
    // A null output buffer or a null count pointer is refused without ending the search; the loop
    // below continues the same operation.
    EXPECT_RV(CKR_ARGUMENTS_BAD, p11_->C_FindObjects(session, nullptr, 8, &n));
    EXPECT_RV(CKR_ARGUMENTS_BAD, p11_->C_FindObjects(session, found, 8, nullptr));
    std::set<CK_OBJECT_HANDLE> seen;
    // Taking one handle per call, five calls return the five objects with no repeats. The next
    // call returns CKR_OK with 0 handles, which marks the end.
    for (int i = 0; i < 5; ++i) {
        ASSERT_RV(CKR_OK, p11_->C_FindObjects(session, found, 1, &n));
        ASSERT_EQ(1u, n);
        EXPECT_TRUE(seen.insert(found[0]).second);
    }
    ASSERT_RV(CKR_OK, p11_->C_FindObjects(session, found, 8, &n));
    EXPECT_EQ(0u, n);
    // These calls did not advance the other session's search, which still returns all five at once
    // in its 8-entry buffer.
    ASSERT_RV(CKR_OK, p11_->C_FindObjects(other, found, 8, &n));
    EXPECT_EQ(5u, n);
    // After C_FindObjectsFinal the operation is gone, so C_FindObjects reports it is not
    // initialised again. The other session's search is closed separately.
    ASSERT_RV(CKR_OK, p11_->C_FindObjectsFinal(session));
    EXPECT_RV(CKR_OPERATION_NOT_INITIALIZED, p11_->C_FindObjects(session, found, 8, &n));
    ASSERT_RV(CKR_OK, p11_->C_FindObjectsFinal(other));
}

// Starts a search over four token objects, takes one handle, then destroys another object through
// a second session. The rest of the search must skip the destroyed object and still return the
// other two.
TEST_F(Objects, ObjectDestroyedDuringASearchIsSkipped) {
    OURS_ONLY("SoftHSM2 returns the objects found at C_FindObjectsInit");
    CK_SESSION_HANDLE session = openSession(true);
    CK_SESSION_HANDLE other = openSession(true);
    std::vector<CK_OBJECT_HANDLE> made;
    for (int i = 0; i < 4; ++i) made.push_back(createDataOk(session, "item", true, false, "v"));
    ASSERT_RV(CKR_OK, p11_->C_FindObjectsInit(session, nullptr, 0));
    CK_OBJECT_HANDLE found[8];
    CK_ULONG n = 0;
    ASSERT_RV(CKR_OK, p11_->C_FindObjects(session, found, 1, &n));
    ASSERT_EQ(1u, n);
    // rest holds the three handles not yet returned; rest[0] is the one destroyed.
    std::vector<CK_OBJECT_HANDLE> rest(made);
    rest.erase(std::find(rest.begin(), rest.end(), found[0]));
    ASSERT_RV(CKR_OK, p11_->C_DestroyObject(other, rest[0]));
    ASSERT_RV(CKR_OK, p11_->C_FindObjects(session, found, 8, &n));
    std::vector<CK_OBJECT_HANDLE> later(found, found + n);
    EXPECT_FALSE(contains(later, rest[0])) << "a destroyed object was returned";
    EXPECT_TRUE(contains(later, rest[1]));
    EXPECT_TRUE(contains(later, rest[2]));
    ASSERT_RV(CKR_OK, p11_->C_FindObjectsFinal(session));
}

// ---------------------------------------------------------------------------
// Token and session objects, read-only sessions

TEST_F(Objects, SessionObjectsEndWithTheirSession) {
    // A session object made in one session is visible from another session. Closing the session
    // that made it destroys the object, and its handle becomes invalid everywhere.
    CK_SESSION_HANDLE first = openSession(false);
    CK_SESSION_HANDLE second = openSession(false);
    CK_OBJECT_HANDLE object = createDataOk(first, "session object", false, false, "v");
    EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>{object}, findByLabel(second, "session object"));
    ASSERT_RV(CKR_OK, p11_->C_CloseSession(first));
    EXPECT_TRUE(findByLabel(second, "session object").empty());
    CK_RV rv;
    attribute(second, object, CKA_LABEL, &rv);
    EXPECT_RV(CKR_OBJECT_HANDLE_INVALID, rv);
}

// A token object must survive closing every session and restart(), and then reload(), with its
// value and CKA_TOKEN intact. Each check uses a fresh read-only session.
TEST_F(Objects, TokenObjectsStayOnTheToken) {
    CK_SESSION_HANDLE session = openSession(true);
    createDataOk(session, "kept", true, false, "kept value");
    ASSERT_RV(CKR_OK, p11_->C_CloseAllSessions(slot_));
    restart();
    session = openSession(false);
    ASSERT_EQ(1u, findByLabel(session, "kept").size());
    reload();
    session = openSession(false);
    std::vector<CK_OBJECT_HANDLE> found = findByLabel(session, "kept");
    ASSERT_EQ(1u, found.size());
    CK_RV rv;
    EXPECT_EQ("kept value", attribute(session, found[0], CKA_VALUE, &rv));
    EXPECT_TRUE(boolAttribute(session, found[0], CKA_TOKEN));
}

// A read-only session may neither create nor destroy token objects, and a refused create leaves
// nothing behind. It may still create and destroy session objects.
TEST_F(Objects, ReadOnlySessionWritesNoTokenObject) {
    CK_SESSION_HANDLE rw = openSession(true);
    CK_SESSION_HANDLE ro = openSession(false);
    CK_OBJECT_HANDLE object;
    EXPECT_RV(CKR_SESSION_READ_ONLY, createData(ro, "refused", true, false, "v", &object));
    EXPECT_TRUE(findByLabel(rw, "refused").empty());
    CK_OBJECT_HANDLE onToken = createDataOk(rw, "on token", true, false, "v");
    EXPECT_RV(CKR_SESSION_READ_ONLY, p11_->C_DestroyObject(ro, onToken));
    EXPECT_EQ(1u, findByLabel(ro, "on token").size());

    CK_OBJECT_HANDLE inSession = createDataOk(ro, "in session", false, false, "v");
    EXPECT_RV(CKR_OK, p11_->C_DestroyObject(ro, inSession));
    EXPECT_RV(CKR_OK, p11_->C_DestroyObject(rw, onToken));
    // A second destroy of the same handle reports CKR_OBJECT_HANDLE_INVALID, after which no object
    // remains.
    EXPECT_RV(CKR_OBJECT_HANDLE_INVALID, p11_->C_DestroyObject(rw, onToken));
    EXPECT_TRUE(findAll(rw).empty());
}

// With no login, private objects are refused whether the token flag is set or not. After login,
// both a private and a public object are created and both are found.
TEST_F(Objects, PrivateObjectsNeedTheUser) {
    setUserPin(kUserPin);
    CK_SESSION_HANDLE session = openSession(true);
    CK_OBJECT_HANDLE object;
    EXPECT_RV(CKR_USER_NOT_LOGGED_IN, createData(session, "secret", true, true, "v", &object));
    EXPECT_RV(CKR_USER_NOT_LOGGED_IN, createData(session, "secret", false, true, "v", &object));
    Template key = sampleObject(SAMPLE_AES);  // private by default
    EXPECT_RV(CKR_USER_NOT_LOGGED_IN, create(session, key, &object));

    ASSERT_RV(CKR_OK, login(session, CKU_USER, kUserPin));
    CK_OBJECT_HANDLE privateObject = createDataOk(session, "secret", true, true, "hidden");
    CK_OBJECT_HANDLE publicObject = createDataOk(session, "open", true, false, "shown");
    EXPECT_EQ(2u, findAll(session).size());
    ASSERT_RV(CKR_OK, p11_->C_Logout(session));

    // After C_Logout only the public object is visible. The private handle yields an empty value
    // and an error code and cannot be destroyed; our token must say CKR_OBJECT_HANDLE_INVALID, the
    // other any non-OK code.
    EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>{publicObject}, findAll(session));
    EXPECT_TRUE(findByLabel(session, "secret").empty());
    CK_RV rv;
    EXPECT_EQ("", attribute(session, privateObject, CKA_VALUE, &rv));
    if (isOurs()) {
        EXPECT_RV(CKR_OBJECT_HANDLE_INVALID, rv);
        EXPECT_RV(CKR_OBJECT_HANDLE_INVALID, p11_->C_DestroyObject(session, privateObject));
    } else {
        EXPECT_NE(Rv{CKR_OK}, Rv{rv});
        EXPECT_NE(Rv{CKR_OK}, Rv{p11_->C_DestroyObject(session, privateObject)});
    }

    // Another module instance, not logged in, does not see it either.
    reload();
    // A freshly loaded module with no login sees only the public object. After login it finds the
    // private one with its value and destroys it.
    session = openSession(true);
    EXPECT_EQ(1u, findAll(session).size());
    ASSERT_RV(CKR_OK, login(session, CKU_USER, kUserPin));
    std::vector<CK_OBJECT_HANDLE> found = findByLabel(session, "secret");
    ASSERT_EQ(1u, found.size());
    EXPECT_EQ("hidden", attribute(session, found[0], CKA_VALUE, &rv));
    EXPECT_RV(CKR_OK, p11_->C_DestroyObject(session, found[0]));
}

// ---------------------------------------------------------------------------
// Handles

TEST_F(Objects, HandlesAreStableAndNeverReused) {
    OURS_ONLY("handle rules of our token");
    CK_SESSION_HANDLE session = openSession(true);
    CK_OBJECT_HANDLE kept = createDataOk(session, "kept", true, false, "v");
    std::set<CK_OBJECT_HANDLE> seen = {kept};
    // Ten objects, alternately token and session, are created and destroyed. Each new handle must
    // differ from every handle seen before, including kept's, so a freed handle is never handed
    // out again.
    for (int i = 0; i < 10; ++i) {
        CK_OBJECT_HANDLE object = createDataOk(session, "temp", i % 2 == 0, false, "v");
        EXPECT_TRUE(seen.insert(object).second) << "handle reused: " << object;
        ASSERT_RV(CKR_OK, p11_->C_DestroyObject(session, object));
    }
    // The store changes under the module (another token inserted): the
    // module reads it again and the object keeps its handle.
    ctlOk("insert 1");
    // The control command changes the store behind the module. kept must keep its handle after the
    // module rereads the store, and again after restart().
    EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>{kept}, findByLabel(session, "kept"));
    restart();
    session = openSession(false);
    EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>{kept}, findByLabel(session, "kept"));

    // A handle of the token in slot 0 means nothing through a session of slot 1.
    CK_SESSION_HANDLE other = openSession(false, 1);
    // The slot 1 token holds no objects, and the slot 0 handle is invalid through its session.
    CK_RV rv;
    attribute(other, kept, CKA_LABEL, &rv);
    EXPECT_RV(CKR_OBJECT_HANDLE_INVALID, rv);
    EXPECT_TRUE(findAll(other).empty());
}

// ---------------------------------------------------------------------------
// Capacity

TEST_F(Objects, CapacityRefusesWhatDoesNotFit) {
    // The control command inserts a slot 1 token with 600 units of public memory, all free at
    // first.
    OURS_ONLY("token capacity set by softtoken-ctl");
    ctlOk("insert 1 --capacity 600");
    CK_SESSION_HANDLE session = openSession(true, 1);
    CK_TOKEN_INFO info = tokenInfo(1);
    EXPECT_EQ(600u, info.ulTotalPublicMemory);
    EXPECT_EQ(600u, info.ulFreePublicMemory);

    // Worked example: a 300-byte value costs at least 300 plus whatever else the token counts for
    // the object. Free memory is therefore at most 300 and must stay above 0.
    CK_OBJECT_HANDLE first = createDataOk(session, "first", true, false, std::string(300, 'a'));
    info = tokenInfo(1);
    CK_ULONG freeAfterFirst = info.ulFreePublicMemory;
    EXPECT_LE(freeAfterFirst, 600u - 300u);
    EXPECT_GT(freeAfterFirst, 0u);

    // A second one of the same size does not fit: refused, nothing changes.
    CK_OBJECT_HANDLE second;
    // A second 300-byte object needs more than what is left, so it is refused with
    // CKR_DEVICE_MEMORY. Free memory and the object list stay unchanged, also after reload.
    EXPECT_RV(CKR_DEVICE_MEMORY,
              createData(session, "second", true, false, std::string(300, 'b'), &second));
    EXPECT_EQ(freeAfterFirst, tokenInfo(1).ulFreePublicMemory);
    EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>{first}, findAll(session));
    reload();
    session = openSession(true, 1);
    EXPECT_EQ(1u, findAll(session).size());
    EXPECT_EQ(freeAfterFirst, tokenInfo(1).ulFreePublicMemory);

    // Session objects take no token memory.
    createDataOk(session, "session", false, false, std::string(2000, 'c'));
    // A 2000-byte session object, larger than the whole capacity, leaves free memory unchanged.
    EXPECT_EQ(freeAfterFirst, tokenInfo(1).ulFreePublicMemory);

    // Destroying frees the space.
    std::vector<CK_OBJECT_HANDLE> found = findByLabel(session, "first");
    ASSERT_EQ(1u, found.size());
    ASSERT_RV(CKR_OK, p11_->C_DestroyObject(session, found[0]));
    // Destroying the first object returns free memory to exactly 600, so the second object now
    // fits.
    EXPECT_EQ(600u, tokenInfo(1).ulFreePublicMemory);
    EXPECT_RV(CKR_OK, createData(session, "second", true, false, std::string(300, 'b'), &second));
}
