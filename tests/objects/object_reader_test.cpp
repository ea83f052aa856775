// The listing's calls to the module, against a scripted function list that
// logs every call: the search, one handle per C_FindObjects, the attribute
// groups per class, the good/bad read rule, and the row capacity.
#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "object_reader.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A scripted object: its handle and the raw bytes of each attribute it has. An attribute type with
// no entry in the map does not exist on the object.
struct FakeObject {
    CK_OBJECT_HANDLE handle;
    std::map<CK_ATTRIBUTE_TYPE, Bytes> attributes;
};

// A failure to inject: the nth call of the named fake ("Find", "Get" or "Init") returns rv instead
// of running.
struct Fault {
    std::string call; // "Find", "Get", "Init"
    int nth;          // 1-based count of that call
    CK_RV rv;
};

// State shared by the fake module functions and the fixture. SetUp clears it before each test, and
// the read-failure cases clear it again per case.
std::vector<FakeObject> fakeObjects;
std::vector<Fault> faults;
std::vector<std::string> callLog;
std::map<std::string, int> callCounts;
// cursor is the index in fakeObjects of the next handle C_FindObjects hands out. searchActive is
// set by a successful Init and cleared by Final.
size_t cursor;
bool searchActive;

const CK_SESSION_HANDLE SESSION = 0x51;

// Counts every call under its name before looking for a fault, so nth counts calls whether or not
// they fail. For example, {"Find", 3, CKR_DEVICE_ERROR} lets the first two finds run normally and
// fails the third.
bool injected(const std::string &call, CK_RV *rv) {
    int n = ++callCounts[call];
    for (const Fault &f : faults) {
        if (f.call == call && f.nth == n) {
            *rv = f.rv;
            return true;
        }
    }
    return false;
}

// Short names used only in the call log; any type not listed is logged as "?".
std::string attributeName(CK_ATTRIBUTE_TYPE type) {
    switch (type) {
    case CKA_CLASS: return "CLASS";
    case CKA_TOKEN: return "TOKEN";
    case CKA_PRIVATE: return "PRIVATE";
    case CKA_MODIFIABLE: return "MODIFIABLE";
    case CKA_LABEL: return "LABEL";
    case CKA_ID: return "ID";
    case CKA_KEY_TYPE: return "KEY_TYPE";
    case CKA_EXTRACTABLE: return "EXTRACTABLE";
    case CKA_MODULUS_BITS: return "MODULUS_BITS";
    case CKA_EC_PARAMS: return "EC_PARAMS";
    case CKA_VALUE_LEN: return "VALUE_LEN";
    default: return "?";
    }
}

// Logs "Init" followed by NAME=bytes for each template entry, each byte written in decimal with no
// separator. A one-byte CKA_TOKEN true is logged as "Init TOKEN=1".
CK_RV CK_CALL_SPEC fakeFindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ, CK_ULONG count) {
    std::string entry = "Init";
    for (CK_ULONG i = 0; i < count; ++i) {
        entry += " " + attributeName(templ[i].type) + "=";
        for (CK_ULONG b = 0; b < templ[i].ulValueLen; ++b)
            entry += std::to_string(((unsigned char *)templ[i].pValue)[b]);
    }
    callLog.push_back(entry);
    EXPECT_EQ(session, SESSION);
    CK_RV rv;
    // An injected failure returns before the cursor is reset and before searchActive is set, so
    // the search never counts as started.
    if (injected("Init", &rv))
        return rv;
    cursor = 0;
    searchActive = true;
    return CKR_OK;
}

// Hands out up to max handles from the cursor and sets *count to the number given. A count of 0
// marks the end of the search.
CK_RV CK_CALL_SPEC fakeFindObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE_PTR handles, CK_ULONG max, CK_ULONG_PTR count) {
    callLog.push_back("Find " + std::to_string(max));
    CK_RV rv;
    if (injected("Find", &rv))
        return rv;
    EXPECT_TRUE(searchActive);
    *count = 0;
    // With max 1 and three objects, successive calls return handles 1, 2 and 3, then a count of 0.
    while (*count < max && cursor < fakeObjects.size())
        handles[(*count)++] = fakeObjects[cursor++].handle;
    return CKR_OK;
}

CK_RV CK_CALL_SPEC fakeFindObjectsFinal(CK_SESSION_HANDLE) {
    callLog.push_back("Final");
    searchActive = false;
    return CKR_OK;
}

// Answers as a module does: a missing attribute or a short buffer sets that
// entry's length to "unavailable" and the others are still filled.
CK_RV CK_CALL_SPEC fakeGetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_PTR templ,
                                         CK_ULONG count) {
    // Logs "Get <handle>:" followed by the name of each requested type, in template order.
    std::string entry = "Get " + std::to_string(handle) + ":";
    for (CK_ULONG i = 0; i < count; ++i)
        entry += " " + attributeName(templ[i].type);
    callLog.push_back(entry);
    CK_RV rv;
    if (injected("Get", &rv))
        return rv;
    // Looks the object up by handle. An unknown handle returns CKR_OBJECT_HANDLE_INVALID and
    // leaves every template entry untouched.
    const FakeObject *object = nullptr;
    for (const FakeObject &o : fakeObjects)
        if (o.handle == handle)
            object = &o;
    // An injected fault, like an unknown handle, returns before any entry's length is set.
    if (object == nullptr)
        return CKR_OBJECT_HANDLE_INVALID;
    rv = CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i) {
        auto found = object->attributes.find(templ[i].type);
        if (found == object->attributes.end()) {
            templ[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_ATTRIBUTE_TYPE_INVALID;
        } else if (found->second.size() > templ[i].ulValueLen) {
            templ[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_BUFFER_TOO_SMALL;
        } else {
            // An empty value copies nothing and reports a length of 0, which is how des2's present
            // but empty CKA_ID is answered.
            if (!found->second.empty())
                memcpy(templ[i].pValue, found->second.data(), found->second.size());
            templ[i].ulValueLen = found->second.size();
        }
    }
    return rv;
}

// Attribute encodings for the fakes: CK_ULONG in native size and byte order, a one-byte boolean,
// and label text without a terminating zero.
Bytes ulong(CK_ULONG value) {
    Bytes b(sizeof value);
    memcpy(b.data(), &value, sizeof value);
    return b;
}
Bytes flag(bool value) { return Bytes{(unsigned char)(value ? 1 : 0)}; }
Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// The curve parameters stored as CKA_EC_PARAMS on the EC key fakes; the listing shows a key length
// of 256 for keys that carry them.
const Bytes P256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

// Builds an object with the common group's attributes: class, private false, modifiable true and
// the label. It has no CKA_TOKEN and no CKA_ID.
FakeObject object(CK_OBJECT_HANDLE handle, CK_OBJECT_CLASS objectClass, const std::string &label) {
    FakeObject o{handle, {}};
    o.attributes[CKA_CLASS] = ulong(objectClass);
    o.attributes[CKA_PRIVATE] = flag(false);
    o.attributes[CKA_MODIFIABLE] = flag(true);
    o.attributes[CKA_LABEL] = text(label);
    return o;
}

// Adds the key-pair group's attributes (key type, ID, extractable true) to a common object
// labelled "key".
FakeObject key(CK_OBJECT_HANDLE handle, CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType, const Bytes &id) {
    FakeObject o = object(handle, objectClass, "key");
    o.attributes[CKA_KEY_TYPE] = ulong(keyType);
    o.attributes[CKA_ID] = id;
    o.attributes[CKA_EXTRACTABLE] = flag(true);
    return o;
}

// What the sink received for one row: its index, its handle, the label bytes and the key-length
// column text.
struct ShownRow {
    int row;
    CK_OBJECT_HANDLE handle;
    std::string label;
    std::wstring keyLength;
};

// Drives listTokenObjects with a function list that holds only the four fakes, and records what
// the sink is given.
struct ListingFixture : ::testing::Test {
    CK_FUNCTION_LIST functions;
    std::vector<ShownRow> rows;
    std::vector<int> failures;
    CK_OBJECT_HANDLE handles[16];
    // The sink returns false for this row, which asks the listing to stop.
    int refuseRow; // the sink refuses this row (-1: none)

    // Every other function pointer is zeroed. The handle table is filled with 0xEE bytes, so
    // entries that the listing never writes keep a recognisable pattern.
    void SetUp() override {
        memset(&functions, 0, sizeof functions);
        functions.C_FindObjectsInit = fakeFindObjectsInit;
        functions.C_FindObjects = fakeFindObjects;
        functions.C_FindObjectsFinal = fakeFindObjectsFinal;
        functions.C_GetAttributeValue = fakeGetAttributeValue;
        fakeObjects.clear();
        faults.clear();
        callLog.clear();
        callCounts.clear();
        searchActive = false;
        refuseRow = -1;
        memset(handles, 0xEE, sizeof handles);
    }

    // Checks that the listing stored the row's handle before showing the row. The row is recorded
    // even when it is then refused, because the return value is computed last.
    static bool showRow(void *context, int row, CK_OBJECT_HANDLE handle, const ObjectRecord *record) {
        auto *self = (ListingFixture *)context;
        // The handle must be in the table before the row appears.
        EXPECT_EQ(self->handles[row], handle);
        char narrow[COLUMN_TEXT_CHARS];
        // The key-length column comes either as fixed wide text or as narrow text written into the
        // buffer; the narrow bytes are widened one by one.
        const wchar_t *fixed = objectColumnText(record, handle, COL_KEY_LENGTH, narrow);
        std::wstring length = fixed ? std::wstring(fixed) : std::wstring(narrow, narrow + strlen(narrow));
        self->rows.push_back({row, handle,
                              std::string((const char *)record->label, labelByteCount(record)), length});
        callLog.push_back("Row " + std::to_string(row));
        return row != self->refuseRow;
    }
    static void showFailure(void *context, int failure) {
        ((ListingFixture *)context)->failures.push_back(failure);
        callLog.push_back(failure == FAILURE_FIND ? "Message find" : "Message read");
    }

    // The capacity defaults to the 16 entries of handles; a larger value would let the listing
    // write past the table.
    int list(int capacity = 16) {
        ListingSink sink = {this, showRow, showFailure};
        return listTokenObjects(&functions, SESSION, handles, capacity, &sink);
    }
};

using Log = std::vector<std::string>;

// Each class gets its own read groups. Data and hardware-feature objects get only the common
// group. Certificates and keys also get the ID/key-type/extractable group, followed by
// MODULUS_BITS for the certificate and the RSA key, or EC_PARAMS for the EC private key. Secret
// keys add VALUE_LEN to their second read instead. Every read follows a Find with max 1.
TEST_F(ListingFixture, ReadsEachClassInItsGroupsOneHandlePerFind) {
    FakeObject data = object(1, CKO_DATA, "notes");
    FakeObject cert = object(2, CKO_CERTIFICATE, "certificate");
    cert.attributes[CKA_ID] = {0x01};
    FakeObject rsaPublic = key(3, CKO_PUBLIC_KEY, CKK_RSA, {0x01});
    rsaPublic.attributes[CKA_MODULUS_BITS] = ulong(2048);
    FakeObject ecPrivate = key(4, CKO_PRIVATE_KEY, CKK_EC, {0x02});
    ecPrivate.attributes[CKA_EC_PARAMS] = P256;
    FakeObject aes = key(5, CKO_SECRET_KEY, CKK_AES, {0x03});
    aes.attributes[CKA_VALUE_LEN] = ulong(32);
    // Without CKA_ID, this EC key's second read answers CKR_ATTRIBUTE_TYPE_INVALID. The log shows
    // no EC_PARAMS read for it, and its length column reads N/A.
    FakeObject ecNoId = key(6, CKO_PUBLIC_KEY, CKK_EC, {});
    ecNoId.attributes.erase(CKA_ID);
    ecNoId.attributes[CKA_EC_PARAMS] = P256;
    FakeObject feature = object(7, CKO_HW_FEATURE, "");
    // The DES2 key has an empty ID and no CKA_VALUE_LEN; its length column reads "0", not N/A.
    FakeObject des2 = key(8, CKO_SECRET_KEY, CKK_DES2, {});
    fakeObjects = {data, cert, rsaPublic, ecPrivate, aes, ecNoId, feature, des2};

    EXPECT_EQ(list(), LISTING_DONE);

    const std::string common = ": CLASS PRIVATE MODIFIABLE LABEL";
    const std::string pair = ": ID KEY_TYPE EXTRACTABLE";
    // The run ends with a Find that returns no handle, followed by Final.
    EXPECT_EQ(callLog, (Log{
                           "Init TOKEN=1",
                           "Find 1", "Get 1" + common, "Row 0",
                           "Find 1", "Get 2" + common, "Get 2" + pair, "Get 2: MODULUS_BITS", "Row 1",
                           "Find 1", "Get 3" + common, "Get 3" + pair, "Get 3: MODULUS_BITS", "Row 2",
                           "Find 1", "Get 4" + common, "Get 4" + pair, "Get 4: EC_PARAMS", "Row 3",
                           "Find 1", "Get 5" + common, "Get 5: ID KEY_TYPE EXTRACTABLE VALUE_LEN", "Row 4",
                           "Find 1", "Get 6" + common, "Get 6" + pair, "Row 5",
                           "Find 1", "Get 7" + common, "Row 6",
                           "Find 1", "Get 8" + common, "Get 8: ID KEY_TYPE EXTRACTABLE VALUE_LEN", "Row 7",
                           "Find 1", "Final",
                       }));
    ASSERT_EQ(rows.size(), 8u);
    // The lengths come from MODULUS_BITS 2048, the P-256 parameters (256) and VALUE_LEN 32; the
    // other rows show N/A, except des2's "0".
    const wchar_t *lengths[] = {L"N/A", L"N/A", L"2048", L"256", L"32", L"N/A", L"N/A", L"0"};
    const char *labels[] = {"notes", "certificate", "key", "key", "key", "key", "", "key"};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(rows[i].row, i);
        EXPECT_EQ(rows[i].handle, (CK_OBJECT_HANDLE)(i + 1));
        EXPECT_EQ(rows[i].keyLength, lengths[i]) << "row " << i;
        EXPECT_EQ(rows[i].label, labels[i]) << "row " << i;
        EXPECT_EQ(handles[i], (CK_OBJECT_HANDLE)(i + 1));
    }
    // Table entries past the last row, up to the capacity, are set to 0.
    for (int i = 8; i < 16; ++i)
        EXPECT_EQ(handles[i], 0u) << "entry " << i;
    EXPECT_TRUE(failures.empty());
}

// An empty token still opens and closes a search, and all 16 entries of the table are zeroed.
TEST_F(ListingFixture, EmptyTokenListsNothingAndClearsTheTable) {
    EXPECT_EQ(list(), LISTING_DONE);
    EXPECT_EQ(callLog, (Log{"Init TOKEN=1", "Find 1", "Final"}));
    EXPECT_TRUE(rows.empty());
    EXPECT_TRUE(failures.empty());
    for (CK_OBJECT_HANDLE h : handles)
        EXPECT_EQ(h, 0u);
}

// With a capacity of 3 and five objects, exactly three Finds are made and the search is still
// closed with Final.
TEST_F(ListingFixture, StopsCleanlyAtTheRowCapacity) {
    for (CK_OBJECT_HANDLE h = 1; h <= 5; ++h)
        fakeObjects.push_back(object(h, CKO_DATA, "d"));
    EXPECT_EQ(list(3), LISTING_DONE);
    EXPECT_EQ(rows.size(), 3u);
    EXPECT_EQ(callLog.back(), "Final");
    EXPECT_EQ(callCounts["Find"], 3);
    EXPECT_EQ(handles[2], 3u);
    // The mask cuts the 0xEE pattern down to the width of CK_OBJECT_HANDLE, so the comparison
    // holds on both 32-bit and 64-bit handles.
    EXPECT_EQ(handles[3], 0xEEEEEEEEEEEEEEEEULL & (CK_OBJECT_HANDLE)-1) << "beyond the capacity is untouched";
    EXPECT_FALSE(searchActive);
}

// A failed Init shows no row and no message and calls no Final, yet the first table entry is still
// zeroed.
TEST_F(ListingFixture, SearchThatCannotStartShowsNothing) {
    fakeObjects.push_back(object(1, CKO_DATA, "d"));
    faults.push_back({"Init", 1, CKR_OPERATION_ACTIVE});
    EXPECT_EQ(list(), LISTING_NOT_STARTED);
    EXPECT_EQ(callLog, (Log{"Init TOKEN=1"}));
    EXPECT_TRUE(failures.empty());
    EXPECT_EQ(handles[0], 0u);
}

// The third Find fails after two rows have been shown. The result is LISTING_NOT_STARTED, like a
// failed Init, but here the find message is shown and the search is closed.
TEST_F(ListingFixture, FindFailureKeepsEarlierRowsThenClosesTheSearch) {
    for (CK_OBJECT_HANDLE h = 1; h <= 4; ++h)
        fakeObjects.push_back(object(h, CKO_DATA, "d"));
    faults.push_back({"Find", 3, CKR_DEVICE_ERROR});
    EXPECT_EQ(list(), LISTING_NOT_STARTED);
    EXPECT_EQ(rows.size(), 2u);
    EXPECT_EQ(failures, std::vector<int>{FAILURE_FIND});
    EXPECT_EQ((Log{callLog.end() - 3, callLog.end()}), (Log{"Find 1", "Message find", "Final"}));
}

// The window side refuses a row when the list was emptied under the listing:
// the search is closed at once, no further object is read, nothing is reported.
TEST_F(ListingFixture, RefusedRowEndsTheListingQuietly) {
    for (CK_OBJECT_HANDLE h = 1; h <= 5; ++h)
        fakeObjects.push_back(object(h, CKO_DATA, "d"));
    refuseRow = 1;
    EXPECT_EQ(list(), LISTING_STOPPED);
    EXPECT_EQ(rows.size(), 2u);
    EXPECT_TRUE(failures.empty());
    EXPECT_EQ((Log{callLog.end() - 2, callLog.end()}), (Log{"Row 1", "Final"}));
    EXPECT_EQ(callCounts["Find"], 2);
    EXPECT_FALSE(searchActive);
}

struct ReadFailureCase {
    const char *name;
    CK_ATTRIBUTE_TYPE attribute;
    Bytes value;
    std::string failingCall;
};

// Each case gives the third object a value longer than the buffer the listing offers for that
// attribute, so the fake answers CKR_BUFFER_TOO_SMALL in the read named by failingCall.
TEST_F(ListingFixture, ReadFailureEndsTheListingAfterEarlierRows) {
    const ReadFailureCase cases[] = {
        {"101-byte label", CKA_LABEL, Bytes(101, 'L'), "Get 3: CLASS PRIVATE MODIFIABLE LABEL"},
        {"101-byte ID", CKA_ID, Bytes(101, 0x11), "Get 3: ID KEY_TYPE EXTRACTABLE"},
        {"explicit EC parameters", CKA_EC_PARAMS, Bytes(21, 0x30), "Get 3: EC_PARAMS"},
    };
    for (const ReadFailureCase &c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp is run again for each case to reset the globals; rows and failures are fixture
        // members that SetUp does not clear, so they are cleared here.
        SetUp();
        rows.clear();
        failures.clear();
        FakeObject bad = key(3, CKO_PUBLIC_KEY, CKK_EC, {0x01});
        bad.attributes[c.attribute] = c.value;
        fakeObjects = {object(1, CKO_DATA, "a"), object(2, CKO_DATA, "b"), bad, object(4, CKO_DATA, "c")};
        EXPECT_EQ(list(), LISTING_READ_FAILED);
        EXPECT_EQ(rows.size(), 2u);
        EXPECT_EQ(failures, std::vector<int>{FAILURE_READ});
        EXPECT_EQ((Log{callLog.end() - 3, callLog.end()}), (Log{c.failingCall, "Message read", "Final"}));
        // The failing object's handle was stored before its attributes were read.
        EXPECT_EQ(handles[2], 3u);
    }
}

// Checks the rule directly and through the listing. A good answer gives one row and LISTING_DONE;
// any other answer gives no row and LISTING_READ_FAILED.
TEST_F(ListingFixture, OnlyOkAndTypeInvalidCountAsGoodReads) {
    struct {
        CK_RV rv;
        bool good;
    } cases[] = {{CKR_OK, true},
                 {CKR_ATTRIBUTE_TYPE_INVALID, true},
                 {CKR_ATTRIBUTE_SENSITIVE, false},
                 {CKR_BUFFER_TOO_SMALL, false},
                 {CKR_DEVICE_ERROR, false},
                 {CKR_SESSION_HANDLE_INVALID, false}};
    for (auto &c : cases) {
        EXPECT_EQ(attributeReadGood(c.rv), c.good) << c.rv;
        SetUp();
        rows.clear();
        failures.clear();
        FakeObject rsa = key(1, CKO_PUBLIC_KEY, CKK_RSA, {0x01});
        rsa.attributes[CKA_MODULUS_BITS] = ulong(1024);
        fakeObjects = {rsa};
        // The last of the three reads of an RSA public key answers with rv.
        faults.push_back({"Get", 3, c.rv});
        EXPECT_EQ(list(), c.good ? LISTING_DONE : LISTING_READ_FAILED) << c.rv;
        EXPECT_EQ(rows.size(), c.good ? 1u : 0u) << c.rv;
    }
}

} // namespace
