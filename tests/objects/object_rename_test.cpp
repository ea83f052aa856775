// The rename's portable part against a scripted module: which objects take
// the new label, the order of the writes, the way back after a refusal, and
// the exact texts the user reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "attribute_fake.h"
#include "object_rename.h"

namespace {

using fake::Bytes;

// Handles 10 to 14 are fixed, so logs and results can name them. `objects` is the output each
// collection call overwrites.
class Rename : public ::testing::Test {
  protected:
    // A key pair and its certificate sharing ID 0A0B, a data object with the
    // same bytes as CKA_ID but not a token object, and an unrelated key.
    void SetUp() override {
        fake::reset();
        add(10, CKO_PRIVATE_KEY, CKK_RSA, "pair", {0x0a, 0x0b});
        add(11, CKO_PUBLIC_KEY, CKK_RSA, "pair", {0x0a, 0x0b});
        add(12, CKO_CERTIFICATE, 0, "pair cert", {0x0a, 0x0b});
        add(13, CKO_PUBLIC_KEY, CKK_EC, "other", {0x0c});
        // Object 14 shares the ID but is not a token object. The search template asks for
        // CKA_TOKEN true, so 14 never joins the pair.
        add(14, CKO_PUBLIC_KEY, CKK_EC, "session copy", {0x0a, 0x0b}, false);
    }
    // Writes straight into fake::objects[handle]. An existing handle is overwritten attribute by
    // attribute.
    void add(CK_OBJECT_HANDLE handle, CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType, const std::string &label,
             const Bytes &id, bool token = true) {
        fake::Object &o = fake::objects[handle];
        o.values[CKA_CLASS] = fake::ulong(objectClass);
        // Certificates get no CKA_KEY_TYPE value at all.
        if (objectClass != CKO_CERTIFICATE)
            o.values[CKA_KEY_TYPE] = fake::ulong(keyType);
        o.values[CKA_LABEL] = fake::text(label);
        o.values[CKA_ID] = id;
        // CKA_TOKEN is stored as a single byte, 1 or 0.
        o.values[CKA_TOKEN] = Bytes{(unsigned char)(token ? 1 : 0)};
    }
    // Handles in the order collectRenameObjects put them in `objects`.
    std::vector<CK_OBJECT_HANDLE> handles() const {
        std::vector<CK_OBJECT_HANDLE> out;
        for (const RenameObject &o : objects)
            out.push_back(o.handle);
        return out;
    }
    // rfind with position 0 only matches at the start, so this keeps the log entries that begin
    // with "Set ", in call order.
    std::vector<std::string> sets() const {
        std::vector<std::string> out;
        for (const std::string &entry : fake::log)
            if (entry.rfind("Set ", 0) == 0)
                out.push_back(entry);
        return out;
    }
    std::vector<RenameObject> objects;
};

// A module whose search never ends (the same handles on every call): the
// collection stops, closes the search and names each object once.
TEST_F(Rename, SearchThatNeverEndsIsBounded) {
    // The search returns the same handles on every call, so the collection must stop on repeats
    // rather than on an empty answer.
    fake::endlessSearch = true;
    ASSERT_EQ(collectRenameObjects(fake::functions(), fake::SESSION, 11, true, &objects), CKR_OK);
    // The chosen object comes first, then the others sharing its ID in search order. The repeats
    // add nothing.
    EXPECT_EQ(handles(), (std::vector<CK_OBJECT_HANDLE>{11, 10, 12}));
    EXPECT_EQ(std::count(fake::log.begin(), fake::log.end(), "Final"), 1);
}

TEST_F(Rename, ObjectsSharingTheIdFollowTheChosenOne) {
    ASSERT_EQ(collectRenameObjects(fake::functions(), fake::SESSION, 11, true, &objects), CKR_OK);
    EXPECT_EQ(handles(), (std::vector<CK_OBJECT_HANDLE>{11, 10, 12}));
    EXPECT_EQ(objects[0].objectClass, (CK_ULONG)CKO_PUBLIC_KEY);
    EXPECT_EQ(objects[2].oldLabel, fake::text("pair cert"));
    // Token objects with that identifier; the search is closed.
    EXPECT_NE(std::find(fake::log.begin(), fake::log.end(), "Find 1=1 258=10,11"), fake::log.end());
    EXPECT_EQ(std::count(fake::log.begin(), fake::log.end(), "Final"), 1);

    // With the last argument false, only the chosen object is collected, even though others share
    // its ID.
    ASSERT_EQ(collectRenameObjects(fake::functions(), fake::SESSION, 11, false, &objects), CKR_OK);
    EXPECT_EQ(handles(), (std::vector<CK_OBJECT_HANDLE>{11}));
    // Clearing 13's ID leaves an empty value, and the collection must not search for objects with
    // an empty ID.
    fake::objects[13].values[CKA_ID].clear();
    ASSERT_EQ(collectRenameObjects(fake::functions(), fake::SESSION, 13, true, &objects), CKR_OK);
    EXPECT_EQ(handles(), (std::vector<CK_OBJECT_HANDLE>{13})) << "an empty ID pairs with nothing";
    // A handle the module does not know gives the module's error, CKR_OBJECT_HANDLE_INVALID.
    EXPECT_EQ(collectRenameObjects(fake::functions(), fake::SESSION, 99, true, &objects), CKR_OBJECT_HANDLE_INVALID);

    RenameSubject subject;
    ASSERT_EQ(readRenameSubject(fake::functions(), fake::SESSION, 12, &subject), CKR_OK);
    EXPECT_EQ(subject.label, fake::text("pair cert"));
    EXPECT_EQ(subject.id, (Bytes{0x0a, 0x0b}));
}

TEST_F(Rename, EveryObjectTakesTheNewLabel) {
    ASSERT_EQ(collectRenameObjects(fake::functions(), fake::SESSION, 10, true, &objects), CKR_OK);
    // The new label holds a multibyte UTF-8 character, so it is written as bytes and compared as
    // bytes.
    RenameOutcome outcome = renameObjects(fake::functions(), fake::SESSION, objects, "Renamed \xE2\x82\xAC");
    EXPECT_TRUE(outcome.renamed);
    for (CK_OBJECT_HANDLE h : {10, 11, 12})
        EXPECT_EQ(fake::label(h), "Renamed \xE2\x82\xAC") << h;
    // 13 has another ID, and 14 is a session object with the same ID. Neither is touched.
    EXPECT_EQ(fake::label(13), "other");
    EXPECT_EQ(fake::label(14), "session copy");
    // After a full rename there is nothing to report, so the failure text is empty.
    EXPECT_EQ(renameFailureText(objects, outcome, "x"), "");
}

// Which write is refused, which restores fail, and the text the user reads.
TEST_F(Rename, RefusalPutsTheOldLabelsBackAndSaysSo) {
    // answers maps a C_SetAttributeValue call number to the code returned for it. writes is the
    // expected sequence of "Set" log entries, refused ones included.
    struct Case {
        const char *name;
        std::map<int, CK_RV> answers; // C_SetAttributeValue call number -> answer
        std::vector<std::string> writes;
        std::vector<std::string> labels; // of 10, 11, 12 afterwards
        std::string text;
    } cases[] = {
        {"the first refuses",
         {{1, CKR_ATTRIBUTE_READ_ONLY}},
         {"Set 10 new"},
         {"pair", "pair", "pair cert"},
         "The RSA private key \"pair\" could not be renamed: the module answered CKR_ATTRIBUTE_READ_ONLY.\r\n"
         "Nothing was renamed.\r\n"},
        {"the third refuses",
         {{3, CKR_ATTRIBUTE_READ_ONLY}},
         {"Set 10 new", "Set 11 new", "Set 12 new", "Set 11 pair", "Set 10 pair"},
         {"pair", "pair", "pair cert"},
         "The Digital certificate \"pair cert\" could not be renamed: the module answered "
         "CKR_ATTRIBUTE_READ_ONLY.\r\n"
         "The objects renamed before it have their old labels again. Nothing was renamed.\r\n"},
        {"the third refuses and one label cannot be put back",
         {{3, CKR_TOKEN_WRITE_PROTECTED}, {5, CKR_DEVICE_REMOVED}},
         {"Set 10 new", "Set 11 new", "Set 12 new", "Set 11 pair", "Set 10 pair"},
         {"new", "pair", "pair cert"},
         "The Digital certificate \"pair cert\" could not be renamed: the module answered "
         "CKR_TOKEN_WRITE_PROTECTED.\r\n"
         "Putting the old labels back failed: these objects keep the new label \"new\":\r\n"
         "RSA private key \"pair\" (CKR_DEVICE_REMOVED)\r\n"},
        {"the third refuses and no label can be put back",
         {{3, CKR_DEVICE_ERROR}, {4, CKR_DEVICE_ERROR}, {5, 0x1234}},
         {"Set 10 new", "Set 11 new", "Set 12 new", "Set 11 pair", "Set 10 pair"},
         {"new", "new", "pair cert"},
         "The Digital certificate \"pair cert\" could not be renamed: the module answered CKR_DEVICE_ERROR.\r\n"
         "Putting the old labels back failed: these objects keep the new label \"new\":\r\n"
         "RSA private key \"pair\" (0x00001234)\r\n"
         "RSA Public key \"pair\" (CKR_DEVICE_ERROR)\r\n"},
    };
    // SetUp runs first in each case to rebuild the five objects. The scripted answers are set
    // after it, for that case only. The writes trace as follows: 10, 11 and 12 take "new" (calls 1
    // to 3), and after a refusal at call 3 the old labels go back in reverse order, 11 then 10
    // (calls 4 and 5). A failed restore leaves that object on "new". The failure text lists such
    // objects in collection order, and shows a code without a name as 0x followed by eight hex
    // digits.
    for (const Case &c : cases) {
        SetUp();
        fake::setAnswers = c.answers;
        ASSERT_EQ(collectRenameObjects(fake::functions(), fake::SESSION, 10, true, &objects), CKR_OK);
        RenameOutcome outcome = renameObjects(fake::functions(), fake::SESSION, objects, "new");
        EXPECT_FALSE(outcome.renamed) << c.name;
        EXPECT_EQ(sets(), c.writes) << c.name;
        EXPECT_EQ((std::vector<std::string>{fake::label(10), fake::label(11), fake::label(12)}), c.labels) << c.name;
        EXPECT_EQ(renameFailureText(objects, outcome, "new"), c.text) << c.name;
    }
}

// Object 13 alone, its class and key type giving "EC Public key".
TEST_F(Rename, NamesInMessages) {
    ASSERT_EQ(collectRenameObjects(fake::functions(), fake::SESSION, 13, false, &objects), CKR_OK);
    EXPECT_EQ(renameObjectName(objects[0]), "EC Public key \"other\"");
    // These label bytes are not valid UTF-8, so the name shows them as hex digits.
    objects[0].oldLabel = Bytes{0xFF, 0x41};
    EXPECT_EQ(renameObjectName(objects[0]), "EC Public key \"FF41\"");
    EXPECT_EQ(renameReadFailureText(CKR_OBJECT_HANDLE_INVALID),
              "The object to rename could not be read: the module answered CKR_OBJECT_HANDLE_INVALID.\r\n");
    EXPECT_STREQ(renameEmptyLabelText, "Type the new label. An object cannot be renamed to an empty label.\r\n");
    EXPECT_STREQ(renameLongLabelText, "The new label is too long: a label holds at most 100 bytes of UTF-8.\r\n");
    EXPECT_STREQ(renameTokenGoneText,
                 "The token was removed or changed while the dialog was open. Nothing was renamed.\r\n");
}

} // namespace
