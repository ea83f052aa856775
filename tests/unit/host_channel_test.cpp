// The module layer's way to the module host, natively: the forwarding list's
// requests served by the host's request handler in front of the software
// token, the sessions the layer owns, the host's refusal of malformed
// requests, and the call log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "host_client.h"
#include "host_fd.h"
#include "host_loopback.h"
#include "host_loop.h"
#include "host_protocol.h"
#include "host_server.h"
#include "softtoken_test_support.h"

namespace {

// Shared by the loopback channel and by direct calls to serveHostRequest. SetUp resets it before
// each test so that it wraps the fresh soft token in p11.
HostModule served;
// generationNow reports this value. Raising it acts as the start of a new host, and every session
// opened under the earlier value then answers CKR_SESSION_HANDLE_INVALID.
unsigned testGeneration = 1;

void noIdle(void *) {}
unsigned generationNow(void *) { return testGeneration; }
// Reports 7 whatever its name says; the call log test looks for " thread 7 " in the log.
unsigned long threadZero(void *) { return 7; }

// Each test gets a fresh soft token from SoftTokenTest, with p11 as the direct module and f as the
// same module reached through the host channel.
class HostChannelTest : public SoftTokenTest {
  protected:
    // The order matters: the base SetUp must create p11 before served wraps it, and the channel
    // must be set before the hello. The hello must succeed before hostFunctionList is used.
    void SetUp() override {
        SoftTokenTest::SetUp();
        served = HostModule{p11, true, 0, false};
        testGeneration = 1;
        HostChannel channel = {loopbackExchange, noIdle, generationNow, threadZero, &served};
        setHostChannel(&channel);
        ASSERT_EQ(hostClientHello(), 0);
        f = hostFunctionList();
    }
    // Closes the call log before the base teardown, so a test that opened one does not leave it
    // open for the next test.
    void TearDown() override {
        closeCallLog();
        SoftTokenTest::TearDown();
    }
    // Uses EXPECT, not ASSERT, so a failed open is reported and the test goes on with handle 0.
    CK_SESSION_HANDLE openThroughHost(CK_SLOT_ID slot) {
        CK_SESSION_HANDLE s = 0;
        EXPECT_EQ(CKR_OK, f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s));
        return s;
    }
    CK_OBJECT_HANDLE createThroughHost(CK_SESSION_HANDLE s, const std::string &label) {
        CK_OBJECT_HANDLE h = createLabelledData(f, s, label);
        EXPECT_NE(h, 0u) << label;
        return h;
    }
    // Every call through f crosses the channel; calls through p11 reach the module directly, which
    // lets tests compare the two.
    CK_FUNCTION_LIST *f = nullptr;
};

TEST_F(HostChannelTest, AnswersTravelWholeAndTheTwoCallRuleHolds) {
    CK_ULONG count = 0;
    ASSERT_EQ(CKR_OK, f->C_GetSlotList(CK_FALSE, nullptr, &count));
    EXPECT_EQ(count, 2u);
    // Both entries are preset to 9 so that the later checks prove the forwarded call wrote them.
    CK_SLOT_ID slots[2] = {9, 9};
    CK_ULONG small = 1;
    // Room for one slot against two present: the two-call rule gives CKR_BUFFER_TOO_SMALL and
    // still reports the needed count of 2 in small.
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, f->C_GetSlotList(CK_FALSE, slots, &small));
    EXPECT_EQ(small, 2u);
    ASSERT_EQ(CKR_OK, f->C_GetSlotList(CK_FALSE, slots, &count));
    EXPECT_EQ(slots[0], 0u);
    EXPECT_EQ(slots[1], 1u);

    CK_TOKEN_INFO direct, forwarded;
    ASSERT_EQ(CKR_OK, p11->C_GetTokenInfo(0, &direct));
    ASSERT_EQ(CKR_OK, f->C_GetTokenInfo(0, &forwarded));
    // Compares the whole structure byte for byte, so every field the host carries must arrive
    // unchanged.
    EXPECT_EQ(0, memcmp(&direct, &forwarded, sizeof direct));
    EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, f->C_GetTokenInfo(1, &forwarded));

    CK_SESSION_HANDLE s = openThroughHost(0);
    ASSERT_EQ(CKR_OK, f->C_Login(s, CKU_SO, (CK_UTF8CHAR_PTR) "saffron", 7));
    ASSERT_EQ(CKR_OK, f->C_InitPIN(s, (CK_UTF8CHAR_PTR) "4711", 4));
    ASSERT_EQ(CKR_OK, f->C_Logout(s));
    EXPECT_EQ(CKR_PIN_INCORRECT, f->C_Login(s, CKU_USER, (CK_UTF8CHAR_PTR) "0000", 4));
    ASSERT_EQ(CKR_OK, f->C_Login(s, CKU_USER, (CK_UTF8CHAR_PTR) "4711", 4));
    CK_SESSION_INFO info;
    ASSERT_EQ(CKR_OK, f->C_GetSessionInfo(s, &info));
    EXPECT_EQ(info.state, (CK_STATE)CKS_RW_USER_FUNCTIONS);

    CK_OBJECT_HANDLE h = createThroughHost(s, "first label");
    CK_ATTRIBUTE label = {CKA_LABEL, nullptr, 0};
    ASSERT_EQ(CKR_OK, f->C_GetAttributeValue(s, h, &label, 1));
    // "first label" is 11 bytes. A null pValue asks only for the length.
    EXPECT_EQ(label.ulValueLen, 11u);
    char tiny[4];
    label.pValue = tiny;
    label.ulValueLen = sizeof tiny;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, f->C_GetAttributeValue(s, h, &label, 1));
    // When the label does not fit in 4 bytes, its length becomes CK_UNAVAILABLE_INFORMATION
    // instead of 11.
    EXPECT_EQ(label.ulValueLen, CK_UNAVAILABLE_INFORMATION);
    char room[32];
    CK_ATTRIBUTE two[] = {{CKA_LABEL, room, sizeof room}, {CKA_MODULUS, nullptr, 0}};
    // With a mixed template, the label is still copied into room, while the attribute the data
    // object lacks is marked unavailable and sets the overall return value.
    EXPECT_EQ(CKR_ATTRIBUTE_TYPE_INVALID, f->C_GetAttributeValue(s, h, two, 2));
    EXPECT_EQ(std::string(room, two[0].ulValueLen), "first label");
    EXPECT_EQ(two[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);

    CK_ATTRIBUTE rename = {CKA_LABEL, (void *)"second", 6};
    ASSERT_EQ(CKR_OK, f->C_SetAttributeValue(s, h, &rename, 1));
    EXPECT_EQ(labelOf(s, h), "second") << "the change reached the module";

    ASSERT_EQ(CKR_OK, f->C_DestroyObject(s, h));
    ASSERT_EQ(CKR_OK, f->C_CloseSession(s));
    // After CloseSession the handle is dead for every call, including Logout.
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, f->C_GetSessionInfo(s, &info));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, f->C_Logout(s));
}

// Collects what a listing hands to its sink callbacks, in the order they arrive.
struct Rows {
    std::vector<std::string> labels;
    std::vector<int> failures;
};

// Copies labelByteCount bytes, not a terminated string. It returns true for every row.
bool keepRow(void *context, int, CK_OBJECT_HANDLE, const ObjectRecord *record) {
    ((Rows *)context)->labels.push_back(std::string((const char *)record->label, labelByteCount(record)));
    return true;
}

void keepFailure(void *context, int failure) { ((Rows *)context)->failures.push_back(failure); }

TEST_F(HostChannelTest, TheListingComesInBatchesWithEveryRowAndHandle) {
    CK_SESSION_HANDLE s = openThroughHost(0);
    // Twice the batch size plus 5 spans three batches, the last one partial, so the joins between
    // batches are tested.
    const int objects = HOST_LIST_BATCH_ROWS * 2 + 5;
    std::vector<CK_OBJECT_HANDLE> created;
    for (int i = 0; i < objects; ++i)
        created.push_back(createThroughHost(s, "object " + std::to_string(i)));
    Rows rows;
    ListingSink sink = {&rows, keepRow, keepFailure};
    // Every entry is preset to 99 so that the check below proves the entries after the last row
    // were set to 0.
    std::vector<CK_OBJECT_HANDLE> handles(1000, 99);
    EXPECT_EQ(LISTING_DONE, hostListTokenObjects(s, handles.data(), (int)handles.size(), &sink));
    ASSERT_EQ(rows.labels.size(), (size_t)objects);
    EXPECT_TRUE(rows.failures.empty());
    for (int i = 0; i < objects; ++i) {
        EXPECT_EQ(rows.labels[i], "object " + std::to_string(i));
        EXPECT_EQ(handles[i], created[i]);
    }
    EXPECT_EQ(handles[objects], 0u) << "the rest of the table is emptied";

    // Room for fewer rows than the token holds: the listing stops cleanly there.
    Rows few;
    ListingSink fewSink = {&few, keepRow, keepFailure};
    // The handle table holds only 10 entries, so exactly 10 rows arrive and the listing still ends
    // with LISTING_DONE.
    EXPECT_EQ(LISTING_DONE, hostListTokenObjects(s, handles.data(), 10, &fewSink));
    EXPECT_EQ(few.labels.size(), 10u);
    // The search ended with it: another one starts.
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE onToken = {CKA_TOKEN, &yes, sizeof yes};
    // A new search can start on the same session only because the listing ended its own search.
    EXPECT_EQ(CKR_OK, f->C_FindObjectsInit(s, &onToken, 1));
    EXPECT_EQ(CKR_OK, f->C_FindObjectsFinal(s));
}

TEST_F(HostChannelTest, ASearchKeepsItsSessionUntilItEnds) {
    CK_SESSION_HANDLE s = openThroughHost(0);
    for (int i = 0; i < 5; ++i)
        createThroughHost(s, "row " + std::to_string(i));
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE onToken = {CKA_TOKEN, &yes, sizeof yes};
    ASSERT_EQ(CKR_OK, f->C_FindObjectsInit(s, &onToken, 1));

    std::atomic<bool> otherStarted{false}, otherDone{false};
    // Starts as an error code so that the check at the end fails unless the other thread's Init
    // actually returned CKR_OK.
    std::atomic<CK_RV> otherInit{CKR_GENERAL_ERROR};
    std::thread other([&] {
        otherStarted = true;
        // A second search on the same session, from another thread: it waits
        // for the first instead of breaking it.
        otherInit = f->C_FindObjectsInit(s, &onToken, 1);
        CK_OBJECT_HANDLE h[16];
        CK_ULONG n = 0;
        f->C_FindObjects(s, h, 16, &n);
        f->C_FindObjectsFinal(s);
        otherDone = true;
    });
    // Waits only until the thread has started, not until it has called Init. The checks in the
    // loop then rely on that Init waiting for the first search to end.
    ASSERT_TRUE(stTestWaitFor([&] { return otherStarted.load(); }, 5000));
    // The first search reads every object, one at a time, while the other waits.
    int found = 0;
    for (;;) {
        CK_OBJECT_HANDLE h = 0;
        CK_ULONG n = 0;
        // Reads one handle per call, so the other thread gets many chances to break in. After each
        // call it must still be unfinished.
        ASSERT_EQ(CKR_OK, f->C_FindObjects(s, &h, 1, &n));
        EXPECT_FALSE(otherDone.load());
        if (n == 0)
            break;
        ++found;
    }
    EXPECT_EQ(found, 5);
    EXPECT_EQ(CKR_OK, f->C_FindObjectsFinal(s));
    ASSERT_TRUE(stTestWaitFor([&] { return otherDone.load(); }, 5000));
    other.join();
    EXPECT_EQ(otherInit.load(), (CK_RV)CKR_OK);
}

TEST_F(HostChannelTest, SessionsOfAnEarlierHostAreGone) {
    CK_SESSION_HANDLE s = openThroughHost(0);
    CK_SESSION_INFO info;
    ASSERT_EQ(CKR_OK, f->C_GetSessionInfo(s, &info));
    ++testGeneration; // a new host was started
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, f->C_GetSessionInfo(s, &info));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, f->C_Logout(s));
    CK_SESSION_HANDLE fresh = openThroughHost(0);
    // Handle values are not reused across host generations, so a stale handle can never reach a
    // new session by chance.
    EXPECT_NE(fresh, s) << "a handle is never given twice";
    EXPECT_EQ(CKR_OK, f->C_GetSessionInfo(fresh, &info));
}

TEST_F(HostChannelTest, TheCallLogNamesCallsButNeverAPin) {
    // The log is written under the test folder that dir names.
    std::string path = dir + "/calls.log";
    ASSERT_TRUE(openCallLog(path.c_str()));
    CK_SESSION_HANDLE s = openThroughHost(0);
    ASSERT_EQ(CKR_OK, f->C_Login(s, CKU_SO, (CK_UTF8CHAR_PTR) "saffron", 7));
    ASSERT_EQ(CKR_OK, f->C_InitPIN(s, (CK_UTF8CHAR_PTR) "93721846", 8));
    f->C_Logout(s);
    EXPECT_EQ(CKR_PIN_INCORRECT, f->C_Login(s, CKU_USER, (CK_UTF8CHAR_PTR) "55501234", 8));
    ASSERT_EQ(CKR_OK, f->C_Login(s, CKU_USER, (CK_UTF8CHAR_PTR) "93721846", 8));
    createThroughHost(s, "logged object");
    Rows rows;
    ListingSink sink = {&rows, keepRow, keepFailure};
    CK_OBJECT_HANDLE handles[16];
    hostListTokenObjects(s, handles, 16, &sink);
    closeCallLog();

    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::string log = text.str();
    // Neither the SO PIN, the user PIN nor the wrong PIN may appear in the log.
    for (const char *pin : {"saffron", "93721846", "55501234"})
        EXPECT_EQ(log.find(pin), std::string::npos) << pin;
    EXPECT_EQ(log.find("value"), std::string::npos) << "no attribute value";
    std::string session = "session=" + std::to_string(s);
    // CKU_SO is 0 in PKCS#11, so this is the SO login. Its PIN "saffron" is logged only as a count
    // of 7 bytes.
    EXPECT_NE(log.find("C_Login(" + session + " user=0 pin=(7 bytes)) -> CKR_OK"), std::string::npos) << log;
    EXPECT_NE(log.find("-> CKR_PIN_INCORRECT"), std::string::npos);
    // Attributes are logged as name and length: "logged object" gives CKA_LABEL(13), with no value
    // bytes.
    EXPECT_NE(log.find("C_CreateObject(" + session + " [CKA_CLASS(8) CKA_TOKEN(1) CKA_LABEL(13) CKA_VALUE(5)])"),
              std::string::npos);
    EXPECT_NE(log.find("ListObjects(" + session + " capacity=16) -> CKR_OK rows=1"), std::string::npos);
    EXPECT_NE(log.find(" thread 7 "), std::string::npos);
}

// ---- the host's side refuses what does not read cleanly -------------------------

struct Final {
    // Holds the return value from the last final part and a count of final parts, so a test can
    // require exactly one answer per request.
    CK_RV rv = 0;
    int finals = 0;
};

// Ignores any part that is not final. The final body begins with the return value, read as a
// ulong.
void keepFinal(void *context, uint32_t part, const std::vector<unsigned char> &body) {
    Final *f = (Final *)context;
    if (part != PART_FINAL)
        return;
    WireReader r(body.data(), body.size());
    f->rv = r.ulong();
    ++f->finals;
}

TEST_F(HostChannelTest, MalformedRequestsAreRefusedAndReachNoModule) {
    struct Case {
        const char *what;
        uint32_t operation;
        std::vector<unsigned char> body;
    };
    // Builds 64-bit words. A lastBytes of 0 or more cuts the last word to that many bytes, so
    // words({0}, 4) is half of an 8-byte slot number; -1 keeps it whole.
    auto words = [](std::initializer_list<uint64_t> values, int lastBytes = -1) {
        WireWriter w;
        for (uint64_t v : values)
            w.u64(v);
        if (lastBytes >= 0)
            w.bytes.resize(w.bytes.size() - 8 + lastBytes);
        return w.bytes;
    };
    // A session, then a template count of 1000000.
    WireWriter hugeCount;
    hugeCount.u64(1);
    hugeCount.u32(1000000);
    WireWriter lengthPastEnd;
    lengthPastEnd.u64(1);
    lengthPastEnd.u64(CKU_USER);
    lengthPastEnd.u32(1);
    lengthPastEnd.u32(200); // a PIN of 200 bytes, none of which follow
    // A session and a handle, then an attribute count one above HOST_MAX_TEMPLATE.
    WireWriter attributesPastLimit;
    attributesPastLimit.u64(1);
    attributesPastLimit.u64(1);
    attributesPastLimit.u32(HOST_MAX_TEMPLATE + 1);
    // One CKA_VALUE attribute asking for room one byte above HOST_MAX_VALUE.
    WireWriter valuePastLimit;
    valuePastLimit.u64(1);
    valuePastLimit.u64(1);
    valuePastLimit.u32(1);
    valuePastLimit.u64(CKA_VALUE);
    valuePastLimit.u32(1);
    valuePastLimit.u64((uint64_t)HOST_MAX_VALUE + 1);
    const Case cases[] = {
        {"empty token info request", OP_GET_TOKEN_INFO, {}},
        {"half a slot number", OP_GET_TOKEN_INFO, words({0}, 4)},
        {"bytes left over", OP_GET_SESSION_INFO, words({1, 2})},
        {"template count above the limit", OP_CREATE_OBJECT, hugeCount.bytes},
        {"PIN length past the message", OP_LOGIN, lengthPastEnd.bytes},
        {"attribute count above the limit", OP_GET_ATTRIBUTE_VALUE, attributesPastLimit.bytes},
        {"attribute room above the limit", OP_GET_ATTRIBUTE_VALUE, valuePastLimit.bytes},
        {"no handles asked for", OP_FIND_OBJECTS, words({1, 0})},
        {"listing of no rows", OP_LIST_OBJECTS, words({1}, -1)},
    };
    // Each malformed body must get exactly one final answer, and that answer must be
    // CKR_ARGUMENTS_BAD.
    for (const Case &c : cases) {
        Final answer;
        serveHostRequest(&served, c.operation, c.body.data(), c.body.size(), keepFinal, &answer);
        EXPECT_EQ(answer.finals, 1) << c.what;
        EXPECT_EQ(answer.rv, (CK_RV)CKR_ARGUMENTS_BAD) << c.what;
    }
    Final unknown;
    serveHostRequest(&served, 999, nullptr, 0, keepFinal, &unknown);
    // An operation number the host does not know is answered as unsupported, not as bad arguments.
    EXPECT_EQ(unknown.rv, (CK_RV)CKR_FUNCTION_NOT_SUPPORTED);
}

// ---- the layer believes no answer past the caller's buffers ----------------------

std::vector<unsigned char> lyingAnswer;

// Ignores the request entirely and replies with lyingAnswer as a single final part, so each step
// below scripts the next answer.
CK_RV liar(void *, uint32_t, const std::vector<unsigned char> &, HostPart onPart, void *partContext, bool) {
    onPart(partContext, PART_FINAL, lyingAnswer.data(), lyingAnswer.size());
    return CKR_OK;
}

TEST_F(HostChannelTest, AnAnswerLargerThanTheCallersBufferIsRefused) {
    CK_SESSION_HANDLE s = openThroughHost(0);
    HostChannel channel = {liar, noIdle, generationNow, threadZero, nullptr};
    setHostChannel(&channel);
    // setHostChannel forgets the sessions: open one against the liar.
    WireWriter opened;
    opened.ulong(CKR_OK);
    opened.ulong(5);
    lyingAnswer = opened.bytes;
    ASSERT_EQ(CKR_OK, f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &s));

    WireWriter handles; // four handles for room for two
    handles.ulong(CKR_OK);
    handles.u32(4);
    for (int i = 0; i < 4; ++i)
        handles.ulong(100 + i);
    lyingAnswer = handles.bytes;
    CK_OBJECT_HANDLE found[3] = {0, 0, 77};
    CK_ULONG n = 0;
    // Four handles were sent for room for two, so the whole answer is refused as CKR_DEVICE_ERROR.
    // found[2] is a sentinel that must stay untouched.
    EXPECT_EQ(CKR_DEVICE_ERROR, f->C_FindObjects(s, found, 2, &n));
    EXPECT_EQ(found[2], 77u) << "nothing written past the room";

    WireWriter value; // eight bytes for a buffer of four
    value.ulong(CKR_OK);
    value.u32(1);
    value.ulong(8);
    value.buffer("12345678", 8);
    lyingAnswer = value.bytes;
    char room[5] = {0, 0, 0, 0, 'x'};
    CK_ATTRIBUTE a = {CKA_LABEL, room, 4};
    // An 8-byte value for a 4-byte buffer is refused, and the sentinel after the buffer keeps its
    // 'x'.
    EXPECT_EQ(CKR_DEVICE_ERROR, f->C_GetAttributeValue(s, 1, &a, 1));
    EXPECT_EQ(room[4], 'x');

    WireWriter slots; // more slots than asked for
    slots.ulong(CKR_OK);
    slots.ulong(3);
    slots.u32(3);
    for (int i = 0; i < 3; ++i)
        slots.ulong(i);
    lyingAnswer = slots.bytes;
    CK_SLOT_ID list[3] = {0, 0, 55};
    CK_ULONG count = 2;
    // Three slot IDs were sent against a caller count of 2, so the call is refused and list[2]
    // keeps 55.
    EXPECT_EQ(CKR_DEVICE_ERROR, f->C_GetSlotList(CK_FALSE, list, &count));
    EXPECT_EQ(list[2], 55u);

    // Three bytes are too few to hold even the return value.
    lyingAnswer = {1, 2, 3}; // not even a return value
    CK_TOKEN_INFO info;
    EXPECT_EQ(CKR_DEVICE_ERROR, f->C_GetTokenInfo(0, &info));
}

// ---- the service loop over a real pipe ----------------------------------------------

bool readFd(void *context, void *buffer, size_t length) { return readWholeFd(((int *)context)[0], buffer, length); }

// readFd and writeFd share an int[2] context: entry 0 is the end requests are read from, entry 1
// the end answers are written to.
bool writeFd(void *context, const void *buffer, size_t length) {
    return writeWholeFd(((int *)context)[1], buffer, length);
}

TEST_F(HostChannelTest, TheLoopAnswersAndEndsOnAFrameItCannotTrust) {
    int requests[2], answers[2];
    ASSERT_EQ(0, pipe(requests));
    ASSERT_EQ(0, pipe(answers));
    int ends[2] = {requests[0], answers[1]};
    HostStreams streams = {readFd, writeFd, ends};
    std::atomic<int> result{-1};
    std::thread loop([&] { result = runHostLoop(&served, &streams); });

    WireWriter body;
    body.ulong(0);
    std::vector<unsigned char> frame;
    // The loop must echo the call number 42 in its answer header.
    frameMessage(&frame, 42, OP_GET_TOKEN_INFO, body.bytes);
    ASSERT_EQ((ssize_t)frame.size(), write(requests[1], frame.data(), frame.size()));
    unsigned char header[HOST_FRAME_HEADER];
    ASSERT_EQ((ssize_t)sizeof header, read(answers[0], header, sizeof header));
    uint32_t length = 0, call = 0, part = 0;
    ASSERT_TRUE(readFrameHeader(header, &length, &call, &part));
    EXPECT_EQ(call, 42u);
    EXPECT_EQ(part, (uint32_t)PART_FINAL);
    std::vector<unsigned char> answer(length);
    size_t got = 0;
    // A pipe read may return fewer bytes than asked for, so the body is read in a loop until all
    // of length has arrived.
    while (got < length) {
        ssize_t n = read(answers[0], answer.data() + got, length - got);
        ASSERT_GT(n, 0);
        got += (size_t)n;
    }
    WireReader r(answer.data(), answer.size());
    EXPECT_EQ(r.ulong(), (CK_ULONG)CKR_OK);

    // Only a header is sent. Its length is over HOST_MAX_FRAME, so the loop must stop on the
    // header alone, without waiting for a body that never comes.
    WireWriter huge; // a frame longer than any the host takes
    huge.u32(HOST_MAX_FRAME + 9);
    huge.u32(43);
    huge.u32(OP_GET_INFO);
    ASSERT_EQ((ssize_t)huge.bytes.size(), write(requests[1], huge.bytes.data(), huge.bytes.size()));
    loop.join();
    // The loop ends with result 1 after a frame it cannot trust. It is joined before the pipes are
    // closed, so it never reads from a closed descriptor.
    EXPECT_EQ(result.load(), 1);
    for (int fd : {requests[0], requests[1], answers[0], answers[1]})
        close(fd);
}

} // namespace
