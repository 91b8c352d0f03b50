/*
 * Checks the exact bytes that replies leave in a client's output in QSP2 and QSP3. A client
 * collects output in a fixed buffer and then in a list of blocks, and the tests read both joined
 * in sending order. Lengths not known in advance are placeholders, filled once the elements are
 * in. The cross-thread tests act as server thread 0 on a client owned by thread 1: their output
 * gathers in an async buffer, which has to be handed over and then processed by the owner before
 * it reaches the socket.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>

#include "networking.h"
#include "object.h"
#include "replies.h"
#include "server.h"
#include "server_test_support.h"

namespace {

using namespace std::string_literals;

// Tests here take the global lock themselves where they need it, and one runs without it.
class RepliesTest : public ClientTest {
protected:
    RepliesTest() : ClientTest(/*fHoldLock=*/false) {}
    static void SetUpTestSuite() { initServerForTests(nullptr, 2); }

    // The client's output in sending order; an unfilled placeholder shows as "<?>".
    static std::string output(client *c) { return clientOutput(c, "<?>"); }
};

// One reply, with the call that adds it and the bytes expected under each protocol.
struct ReplyCase {
    const char *name;
    std::function<void(client *)> add;
    std::optional<std::string> qsp2;  // nullopt: the form does not exist in QSP2
    std::string qsp3;
};

TEST_F(RepliesTest, EveryReplyTypeHasItsBytesInBothProtocols) {
    qobj *hello = createStringObject("hello", 5);
    qobj *num = createStringObjectFromLongLongWithOptions(1234, 1);
    // Only the framing differs between the protocols. A map of 3 is announced as 3 pairs in QSP3
    // but as 6 elements in QSP2. A QSP3 verbatim length includes the three-character format and a
    // colon, so "hello" counts 9, and the format "md" is padded with a space. The binary row needs
    // std::string literals, or its expected text would end at the zero byte.
    const std::vector<ReplyCase> cases = {
        {"status", [](client *c) { addReplyStatus(c, "OK"); }, "+OK\r\n", "+OK\r\n"},
        {"status format", [](client *c) { addReplyStatusFormat(c, "%d items", 3); }, "+3 items\r\n", "+3 items\r\n"},
        {"error", [](client *c) { addReplyError(c, "bad"); }, "-ERR bad\r\n", "-ERR bad\r\n"},
        {"error with code", [](client *c) { addReplyError(c, "-WRONGTYPE no"); }, "-WRONGTYPE no\r\n",
         "-WRONGTYPE no\r\n"},
        {"error object", [](client *c) { addReplyErrorObject(c, shared.syntaxerr); }, "-ERR syntax error\r\n",
         "-ERR syntax error\r\n"},
        {"integer 0", [](client *c) { addReplyLongLong(c, 0); }, ":0\r\n", ":0\r\n"},
        {"integer 1", [](client *c) { addReplyLongLong(c, 1); }, ":1\r\n", ":1\r\n"},
        {"integer negative", [](client *c) { addReplyLongLong(c, -42); }, ":-42\r\n", ":-42\r\n"},
        {"integer min", [](client *c) { addReplyLongLong(c, LLONG_MIN); }, ":-9223372036854775808\r\n",
         ":-9223372036854775808\r\n"},
        {"array small", [](client *c) { addReplyArrayLen(c, 3); }, "*3\r\n", "*3\r\n"},
        {"array large", [](client *c) { addReplyArrayLen(c, 40); }, "*40\r\n", "*40\r\n"},
        {"map", [](client *c) { addReplyMapLen(c, 3); }, "*6\r\n", "%3\r\n"},
        {"set", [](client *c) { addReplySetLen(c, 2); }, "*2\r\n", "~2\r\n"},
        {"attribute", [](client *c) { addReplyAttributeLen(c, 1); }, std::nullopt, "|1\r\n"},
        {"push", [](client *c) { addReplyPushLen(c, 2); }, std::nullopt, ">2\r\n"},
        {"null", [](client *c) { addReplyNull(c); }, "$-1\r\n", "_\r\n"},
        {"null array", [](client *c) { addReplyNullArray(c); }, "*-1\r\n", "_\r\n"},
        {"true", [](client *c) { addReplyBool(c, 1); }, ":1\r\n", "#t\r\n"},
        {"false", [](client *c) { addReplyBool(c, 0); }, ":0\r\n", "#f\r\n"},
        {"bulk object", [hello](client *c) { addReplyBulk(c, hello); }, "$5\r\nhello\r\n", "$5\r\nhello\r\n"},
        {"bulk integer object", [num](client *c) { addReplyBulk(c, num); }, "$4\r\n1234\r\n", "$4\r\n1234\r\n"},
        {"bulk binary", [](client *c) { addReplyBulkCBuffer(c, "a\0b", 3); }, "$3\r\na\0b\r\n"s,
         "$3\r\na\0b\r\n"s},
        {"bulk empty", [](client *c) { addReplyBulkCBuffer(c, "", 0); }, "$0\r\n\r\n", "$0\r\n\r\n"},
        {"bulk c string", [](client *c) { addReplyBulkCString(c, "hi"); }, "$2\r\nhi\r\n", "$2\r\nhi\r\n"},
        {"bulk null c string", [](client *c) { addReplyBulkCString(c, nullptr); }, "$-1\r\n", "_\r\n"},
        {"bulk sds", [](client *c) { addReplyBulkSds(c, sdsnew("abc")); }, "$3\r\nabc\r\n", "$3\r\nabc\r\n"},
        {"bulk long long", [](client *c) { addReplyBulkLongLong(c, -7); }, "$2\r\n-7\r\n", "$2\r\n-7\r\n"},
        {"double", [](client *c) { addReplyDouble(c, 3.5); }, "$3\r\n3.5\r\n", ",3.5\r\n"},
        {"double 17 digits", [](client *c) { addReplyDouble(c, 0.1); }, "$19\r\n0.10000000000000001\r\n",
         ",0.10000000000000001\r\n"},
        {"double inf", [](client *c) { addReplyDouble(c, INFINITY); }, "$3\r\ninf\r\n", ",inf\r\n"},
        {"double -inf", [](client *c) { addReplyDouble(c, -INFINITY); }, "$4\r\n-inf\r\n", ",-inf\r\n"},
        {"human long double", [](client *c) { addReplyHumanLongDouble(c, 10.0L); }, "$2\r\n10\r\n", ",10\r\n"},
        {"human long double fraction", [](client *c) { addReplyHumanLongDouble(c, 2.25L); }, "$4\r\n2.25\r\n",
         ",2.25\r\n"},
        {"big number", [](client *c) { addReplyBigNum(c, "12345678901234567890123", 23); },
         "$23\r\n12345678901234567890123\r\n", "(12345678901234567890123\r\n"},
        {"verbatim", [](client *c) { addReplyVerbatim(c, "hello", 5, "txt"); }, "$5\r\nhello\r\n",
         "=9\r\ntxt:hello\r\n"},
        {"verbatim short format", [](client *c) { addReplyVerbatim(c, "hi", 2, "md"); }, "$2\r\nhi\r\n",
         "=6\r\nmd :hi\r\n"},
        {"shared null bulk", [](client *c) { addReply(c, shared.nullbulk); }, "$-1\r\n", "$-1\r\n"},
        {"raw protocol", [](client *c) { addReplyProtoCString(c, "+RAW\r\n"); }, "+RAW\r\n", "+RAW\r\n"},
    };
    for (const ReplyCase &rc : cases) {
        for (int qsp : {2, 3}) {
            // The conditional yields a temporary optional, and binding it to a const reference
            // keeps it alive to the end of the loop body.
            const std::optional<std::string> &expected = qsp == 2 ? rc.qsp2 : std::optional<std::string>(rc.qsp3);
            if (!expected) continue;
            // A new client for each check, so that its output holds this one reply and nothing
            // else.
            client *c = fake(qsp);
            rc.add(c);
            EXPECT_EQ(output(c), *expected) << rc.name << " in QSP" << qsp;
        }
    }
    // The lambdas above hold bare pointers to these two objects and no reference of their own, so
    // the release has to wait until the loop is done.
    decrRefCount(hello);
    decrRefCount(num);
}

TEST_F(RepliesTest, DeferredAggregatesAnnounceTheirLengthInEachProtocol) {
    // length is what the fill function is told, while elements is how many values are really
    // added: a map of length 2 needs 4 of them.
    struct DeferredCase {
        const char *name;
        std::function<void(client *, replyDeferred, long)> fill;
        long length;
        int elements;
        std::optional<std::string> qsp2Header;
        std::string qsp3Header;
    };
    const std::vector<DeferredCase> cases = {
        {"array", setDeferredArrayLen, 2, 2, "*2\r\n", "*2\r\n"},
        {"map", setDeferredMapLen, 2, 4, "*4\r\n", "%2\r\n"},
        {"set", setDeferredSetLen, 3, 3, "*3\r\n", "~3\r\n"},
        {"attribute", setDeferredAttributeLen, 1, 2, std::nullopt, "|1\r\n"},
        {"push", setDeferredPushLen, 2, 2, std::nullopt, ">2\r\n"},
        {"empty array", setDeferredArrayLen, 0, 0, "*0\r\n", "*0\r\n"},
    };
    for (const DeferredCase &dc : cases) {
        for (int qsp : {2, 3}) {
            const std::optional<std::string> header = qsp == 2 ? dc.qsp2Header : std::optional(dc.qsp3Header);
            if (!header) continue;
            client *c = fake(qsp);
            addReplyStatus(c, "before");
            // The placeholder marks the spot for the header. The elements are added after it, yet
            // the filled header must end up between the status and the elements.
            replyDeferred ph = addReplyDeferredLen(c);
            ASSERT_TRUE(ph);
            std::string body;
            for (int i = 0; i < dc.elements; i++) {
                addReplyBulkLongLong(c, i);
                // The fixed length of 1 holds because i never exceeds 3 in these cases.
                body += "$1\r\n" + std::to_string(i) + "\r\n";
            }
            dc.fill(c, ph, dc.length);
            EXPECT_EQ(output(c), "+before\r\n" + *header + body) << dc.name << " in QSP" << qsp;
        }
    }
}

TEST_F(RepliesTest, NestedDeferredLengthsFillInAnyOrder) {
    client *c = fake(2);
    replyDeferred outer = addReplyDeferredLen(c);
    // Nothing is added between the two placeholders, so a fill has to find its own one and not
    // just the nearest. The inner map of one pair becomes *2 in QSP2; the outer array counts that
    // map and the integer 7 as its two elements.
    replyDeferred inner = addReplyDeferredLen(c);
    addReplyBulkCString(c, "k");
    addReplyBulkCString(c, "v");
    setDeferredMapLen(c, inner, 1);
    addReplyLongLong(c, 7);
    setDeferredArrayLen(c, outer, 2);
    EXPECT_EQ(output(c), "*2\r\n*2\r\n$1\r\nk\r\n$1\r\nv\r\n:7\r\n");
}

TEST_F(RepliesTest, DeferredHeaderSplitsAcrossANearlyFullBlock) {
    client *c = fake(3);
    const std::string big(20000, 'x');
    addReplyProto(c, big.data(), big.size());
    ASSERT_EQ(c->bufpos, 0) << "a single append larger than the buffer goes to a block";
    ASSERT_EQ(listLength(c->reply), 1u);
    auto *tail = static_cast<clientReplyBlock *>(listNodeValue(listLast(c->reply)));
    ASSERT_GE(tail->size, big.size());
    std::string pad;
    // The filler below is as long as the free space less 2. With under two bytes free, that
    // unsigned subtraction would wrap round to a huge length.
    if (tail->size - tail->used < 2) {  // the allocator gave no slack: start a roomy block
        pad.assign(100, 'w');
        addReplyProto(c, pad.data(), pad.size());
        // The padding may have opened a new block, so the tail is looked up again before its free
        // space is used.
        tail = static_cast<clientReplyBlock *>(listNodeValue(listLast(c->reply)));
    }
    // Leave two free bytes so the header has to be split over two blocks.
    const std::string fill(tail->size - tail->used - 2, 'y');
    addReplyProto(c, fill.data(), fill.size());
    pad += fill;
    replyDeferred ph = addReplyDeferredLen(c);
    for (int i = 0; i < 12345; i++) addReplyProto(c, "_\r\n", 3);
    // The header "*12345" and its line end take 8 bytes. Two fit in the space left at the end of
    // the block, and the other six have to go in front of the elements in the following one.
    setDeferredArrayLen(c, ph, 12345);

    std::string expected = big + pad + "*12345\r\n";
    for (int i = 0; i < 12345; i++) expected += "_\r\n";
    EXPECT_EQ(output(c), expected);
    unsigned long long sum = 0;
    listIter li;
    listRewind(c->reply, &li);
    for (listNode *ln; (ln = listNext(&li)) != nullptr;) sum += static_cast<clientReplyBlock *>(listNodeValue(ln))->size;
    // reply_bytes counts the allocated size of the blocks and not the bytes used, so splitting a
    // header over blocks must keep it equal to this sum.
    EXPECT_EQ(c->reply_bytes, sum);
}

TEST_F(RepliesTest, DeferredBulkFillsThePlaceholder) {
    client *c = fake(2);
    replyDeferred ph = addReplyDeferredLen(c);
    addReplyLongLong(c, 5);
    // A whole bulk string goes into the slot here, not just a length. The sds is handed over with
    // the call, so the test does not free it.
    setDeferredReplyBulkSds(c, ph, sdsnew("name"));
    EXPECT_EQ(output(c), "$4\r\nname\r\n:5\r\n");
}

TEST_F(RepliesTest, RepliesAfterABlockNeverGoBackToTheBuffer) {
    client *c = fake(2);
    addReplyStatus(c, "a");
    // This does not fit behind the first status and goes to a block. The buffer is sent before the
    // blocks, so putting "+b" into the room left in the buffer would move it ahead of the z bytes.
    const std::string big(PROTO_REPLY_CHUNK_BYTES, 'z');
    addReplyProto(c, big.data(), big.size());
    addReplyStatus(c, "b");
    EXPECT_EQ(std::string(c->buf, c->bufpos), "+a\r\n");
    EXPECT_EQ(output(c), "+a\r\n" + big + "+b\r\n");
}

TEST_F(RepliesTest, ErrorsAreCountedByTheirCodeWord) {
    struct ErrorCase {
        const char *text;
        const char *code;
        std::string bytes;
    };
    // Forty letters are too long to be counted as a code, so the error is counted under ERR,
    // though its bytes are sent unchanged. The same goes for a code with no space after it.
    const std::string longCode = "-" + std::string(40, 'C') + " text";
    const std::vector<ErrorCase> cases = {
        {"plain message", "ERR", "-ERR plain message\r\n"},
        {"-NOPERM no permission", "NOPERM", "-NOPERM no permission\r\n"},
        {"-ERR explicit", "ERR", "-ERR explicit\r\n"},
        {longCode.c_str(), "ERR", longCode + "\r\n"},
        {"-NOSPACE", "ERR", "-NOSPACE\r\n"},
    };
    aeAcquireLock();
    for (const ErrorCase &ec : cases) {
        client *c = fake(2);
        void *before = raxFind(g_pserver->errors, (unsigned char *)ec.code, strlen(ec.code));
        // A code that has not occurred yet has no entry and counts as 0. The reply may create the
        // entry, so the lookup is repeated afterwards instead of reusing this pointer.
        const long long countBefore = before == raxNotFound ? 0 : *static_cast<long long *>(before);
        const long long totalBefore = serverTL->stat_total_error_replies;
        addReplyError(c, ec.text);
        EXPECT_EQ(output(c), ec.bytes) << ec.text;
        void *after = raxFind(g_pserver->errors, (unsigned char *)ec.code, strlen(ec.code));
        ASSERT_NE(after, raxNotFound) << ec.text;
        EXPECT_EQ(*static_cast<long long *>(after), countBefore + 1) << ec.text;
        // Each error moves two counters: the one of its code, shared by the server, and the total
        // kept by the current thread.
        EXPECT_EQ(serverTL->stat_total_error_replies, totalBefore + 1);
    }
    aeReleaseLock();
}

TEST_F(RepliesTest, ErrorsWithoutTheGlobalLockAreStillCounted) {
    client *c = fake(2);
    void *before = raxFind(g_pserver->errors, (unsigned char *)"LOCKLESS", 8);
    // The code must be new to the server, since the last check expects a count of exactly 1.
    ASSERT_EQ(before, raxNotFound);
    addReplyError(c, "-LOCKLESS counted");
    // If the reply took the global lock to reach the shared counters, it must have given it back
    // by now.
    EXPECT_FALSE(aeThreadOwnsLock());
    void *after = raxFind(g_pserver->errors, (unsigned char *)"LOCKLESS", 8);
    ASSERT_NE(after, raxNotFound);
    EXPECT_EQ(*static_cast<long long *>(after), 1);
}

TEST_F(RepliesTest, FormattedErrorsTurnLineBreaksIntoSpaces) {
    aeAcquireLock();
    // Each CR or LF becomes one space, so the pair in the first case leaves two, and breaks at
    // either end are trimmed. A line break let through from an argument would end the error early
    // and make the "+OK" behind it look like a separate reply.
    const std::vector<std::pair<std::function<void(client *)>, std::string>> cases = {
        {[](client *c) { addReplyErrorFormat(c, "unknown command '%s'", "GET\r\n+OK"); },
         "-ERR unknown command 'GET  +OK'\r\n"},
        {[](client *c) { addReplyErrorFormat(c, "\r\nedges trimmed\n"); }, "-ERR edges trimmed\r\n"},
        {[](client *c) { addReplyErrorFormat(c, "-WRONGTYPE a\rb"); }, "-WRONGTYPE a b\r\n"},
    };
    for (const auto &[add, bytes] : cases) {
        client *c = fake(3);
        add(c);
        EXPECT_EQ(output(c), bytes);
    }
    aeReleaseLock();
}

TEST_F(RepliesTest, HelpListsTheLinesAndTheHelpEntry) {
    client *c = fake(2);
    const char *help[] = {"FREQ <key>", nullptr};
    // The heading shows the command name in upper case, taken from the client's arguments, so the
    // client needs an argument vector during the call.
    withArgs(c, {"object"}, [&] { addReplyHelp(c, help); });
    // The four elements are the heading, the one line passed in and the two HELP lines that the
    // function appends itself. The nullptr ends the list and is not counted.
    EXPECT_EQ(output(c),
              "*4\r\n+OBJECT <subcommand> [<arg> [value] [opt] ...]. Subcommands are:\r\n+FREQ <key>\r\n+HELP\r\n"
              "+    Prints this help.\r\n");
}

TEST_F(RepliesTest, OutputMovesFromATemporaryClientInOrder) {
    client *src = fake(3);
    client *dst = fake(3);
    addReplyStatus(dst, "first");
    addReplyStatus(src, "buffered");
    // Twice the chunk size forces a block, so src holds output in its buffer and in its list. Both
    // parts have to arrive behind what dst already had, the buffer first.
    const std::string big(PROTO_REPLY_CHUNK_BYTES * 2, 'm');
    addReplyProto(src, big.data(), big.size());
    AddReplyFromClient(dst, src);
    EXPECT_EQ(output(dst), "+first\r\n+buffered\r\n" + big);
    // The output is moved, not copied: anything left in src could be sent a second time.
    EXPECT_EQ(src->bufpos, 0);
    EXPECT_EQ(src->reply_bytes, 0u);
    EXPECT_EQ(listLength(src->reply), 0u);

    client *copy = fake(3);
    // Unlike the move above, this leaves the source as it was, so both clients can be compared
    // afterwards.
    copyClientOutputBuffer(copy, dst);
    EXPECT_EQ(output(copy), output(dst));
    EXPECT_EQ(copy->reply_bytes, dst->reply_bytes);
}

TEST_F(RepliesTest, SharedNullsExistOnlyForRealProtocolVersions) {
    // These tables are indexed by protocol version, and versions 0 and 1 do not exist, so their
    // slots stay null.
    EXPECT_EQ(shared.null[0], nullptr);
    EXPECT_EQ(shared.null[1], nullptr);
    EXPECT_EQ(shared.nullarray[1], nullptr);
    EXPECT_EQ(std::string(szFromObj(shared.nullbulk)), "$-1\r\n") << "a null, never an empty string";
    EXPECT_EQ(std::string(szFromObj(shared.emptymap[3])), "%0\r\n");
    decrRefCount(shared.emptymap[3]);  // pinned: no release can free it
    EXPECT_EQ(std::string(szFromObj(shared.emptymap[3])), "%0\r\n");
    EXPECT_EQ(std::string(szFromObj(shared.select[7])), "*2\r\n$6\r\nSELECT\r\n$1\r\n7\r\n");
}

TEST_F(RepliesTest, ObjectKeyedTablesTreatIntegerAndTextFormsAlike) {
    dict *d = dictCreate(&objectKeyPointerValueDictType, nullptr);
    qobj *asInt = createStringObjectFromLongLongWithOptions(42, 1);
    qobj *asText = createStringObject("42", 2);
    ASSERT_EQ(asInt->encoding, static_cast<unsigned>(OBJ_ENCODING_INT));
    // A hash table finds a key only when hash and comparison agree. Both are checked alone first,
    // so a failed lookup below can be traced to its cause.
    EXPECT_EQ(dictEncObjHash(asInt), dictEncObjHash(asText));
    EXPECT_TRUE(dictEncObjKeyCompare(nullptr, asInt, asText));
    ASSERT_EQ(dictAdd(d, asInt, nullptr), DICT_OK);
    EXPECT_NE(dictFind(d, asText), nullptr);
    dictRelease(d);  // drops asInt
    // The text form served only for the lookup and never entered the table, so the test still owns
    // it.
    decrRefCount(asText);
}

// A client owned by server thread 1 with its peer socket; the test switches identities.
TEST_F(RepliesTest, NumberRepliesCarryTheirExactErrorTexts) {
    aeAcquireLock();
    client *c = fake(2);
    // Each parser gets input it must refuse. A nullptr message selects the built-in text, and a
    // message passed in replaces it, as in the last case. 2147483648 is one above the largest int,
    // and the positive parser gives "x" the same text as -1.
    struct Case {
        std::function<int(qobj *)> parse;
        const char *in;
        const char *reply;
    } cases[] = {
        {[&](qobj *o) { long v; return getRangeLongFromObjectOrReply(c, o, 0, 10, &v, nullptr); }, "11",
         "-ERR value is out of range, value must between 0 and 10\r\n"},
        {[&](qobj *o) { long v; return getRangeLongFromObjectOrReply(c, o, 0, 10, &v, nullptr); }, "x",
         "-ERR value is not an integer or out of range\r\n"},
        {[&](qobj *o) { long v; return getPositiveLongFromObjectOrReply(c, o, &v, nullptr); }, "-1",
         "-ERR value is out of range, must be positive\r\n"},
        {[&](qobj *o) { long v; return getPositiveLongFromObjectOrReply(c, o, &v, nullptr); }, "x",
         "-ERR value is out of range, must be positive\r\n"},
        {[&](qobj *o) { int v; return getIntFromObjectOrReply(c, o, &v, nullptr); }, "2147483648",
         "-ERR value is out of range, value must between -2147483648 and 2147483647\r\n"},
        {[&](qobj *o) { double v; return getDoubleFromObjectOrReply(c, o, &v, nullptr); }, "1.5x",
         "-ERR value is not a valid float\r\n"},
        {[&](qobj *o) { long long v; return getLongLongFromObjectOrReply(c, o, &v, "-WRONG mine"); }, "x",
         "-WRONG mine\r\n"},
    };
    for (const Case &k : cases) {
        // One client collects the replies of all cases, so only what follows this length belongs
        // to the current one.
        const size_t before = output(c).size();
        qobj *o = createRawStringObject(k.in, strlen(k.in));
        EXPECT_EQ(k.parse(o), C_ERR) << k.in;
        EXPECT_EQ(output(c).substr(before), k.reply) << k.in;
        decrRefCount(o);
    }
    aeReleaseLock();
}

// Holds a client that belongs to thread 1, with m_peer as the other end of its connection. Setup
// ends as thread 0, so replies added by a test count as coming from a foreign thread until it
// switches.
class CrossThreadRepliesTest : public RepliesTest {
protected:
    void SetUp() override {
        RepliesTest::SetUp();
        // The client is created under the identity of thread 1 and with the global lock held, so
        // that thread 1 becomes its owner.
        becomeThread(1);
        aeAcquireLock();
        m_c = createConnectedClient(1, &m_peer);
        aeReleaseLock();
        becomeThread(0);
        ASSERT_NE(m_c, nullptr);
    }
    void TearDown() override {
        // The client is freed by its owner under the global lock, and the peer socket is closed
        // after that.
        becomeThread(1);
        aeAcquireLock();
        freeClient(m_c);
        aeReleaseLock();
        close(m_peer);
        RepliesTest::TearDown();
    }

    // Runs what thread 0 handed to thread 1 and returns what reached the peer.
    std::string deliver() {
        becomeThread(1);
        // Handles the events that are ready and returns at once, so a test with nothing handed
        // over gets an empty result and does not hang.
        aeProcessEvents(serverTL->el, AE_FILE_EVENTS | AE_DONT_WAIT);
        becomeThread(0);
        return readAvailable(m_peer);
    }

    client *m_c = nullptr;
    int m_peer = -1;
};

TEST_F(CrossThreadRepliesTest, EmptyDeferredArrayFromAnotherThreadIsDelivered) {
    aeAcquireLock();
    replyDeferred ph = addReplyDeferredLen(m_c);
    ASSERT_TRUE(ph);
    EXPECT_EQ(m_c->fPendingAsyncWrite, 1) << "the placeholder alone registers the client for hand-over";
    setDeferredArrayLen(m_c, ph, 0);
    ASSERT_NE(m_c->replyAsync, nullptr);
    // An empty array still has a header, so filling with 0 must leave its four bytes in the async
    // buffer.
    EXPECT_EQ(std::string(m_c->replyAsync->buf, m_c->replyAsync->used), "*0\r\n");
    // Hands the async buffer over to the owner. The bytes reach the peer only when deliver() runs
    // the event loop of thread 1.
    ProcessPendingAsyncWrites();
    EXPECT_EQ(m_c->replyAsync, nullptr);
    aeReleaseLock();
    EXPECT_EQ(deliver(), "*0\r\n");
}

TEST_F(CrossThreadRepliesTest, PlaceholdersFromAnotherThreadFillInAnyOrder) {
    m_c->qsp = 2;
    aeAcquireLock();
    replyDeferred a = addReplyDeferredLen(m_c);
    addReplyBulkCString(m_c, "x");
    replyDeferred b = addReplyDeferredLen(m_c);
    // Taken right after b, so both stand at the same offset and b, the earlier one, has to come
    // out first. Filling a inserts four bytes ahead of them, and their offsets must move along.
    replyDeferred inner = addReplyDeferredLen(m_c);
    addReplyBulkCString(m_c, "y");
    setDeferredArrayLen(m_c, a, 2);       // the earliest first
    setDeferredArrayLen(m_c, b, 1);       // then the one enclosing `inner` at the same offset
    setDeferredMapLen(m_c, inner, 1);     // a map, doubled for QSP2
    // The map's value arrives after its header has been filled: y is the key and z the value,
    // which makes up the two elements announced.
    addReplyBulkCString(m_c, "z");
    ProcessPendingAsyncWrites();
    aeReleaseLock();
    EXPECT_EQ(deliver(), "*2\r\n$1\r\nx\r\n*1\r\n*2\r\n$1\r\ny\r\n$1\r\nz\r\n");
}

TEST_F(CrossThreadRepliesTest, AsyncOutputIsNotHandedOverWithAPlaceholderOpen) {
    // The death test runs its statement in a child process, so neither the held lock nor the open
    // placeholder remains here. The text must appear in the child's error output.
    EXPECT_DEATH(
        {
            aeAcquireLock();
            addReplyDeferredLen(m_c);
            ProcessPendingAsyncWrites();
        },
        "vecAsyncDeferred");
}

TEST_F(CrossThreadRepliesTest, ClientWithRepliesOffGetsNoHeaderFromAnotherThread) {
    m_c->flags |= CLIENT_REPLIES_OFF;
    aeAcquireLock();
    // With replies off the placeholder comes back empty. Filling an empty one must do nothing, so
    // that a command can run the same steps without asking whether replies are on.
    replyDeferred ph = addReplyDeferredLen(m_c);
    EXPECT_FALSE(ph);
    setDeferredArrayLen(m_c, ph, 3);
    addReplyStatus(m_c, "dropped");
    EXPECT_EQ(m_c->replyAsync, nullptr);
    EXPECT_EQ(m_c->fPendingAsyncWrite, 0);
    aeReleaseLock();
    m_c->flags &= ~CLIENT_REPLIES_OFF;
}

TEST_F(CrossThreadRepliesTest, OwnerThreadPlaceholderOfClientWithRepliesOffIsEmpty) {
    m_c->flags |= CLIENT_REPLIES_OFF;
    becomeThread(1);
    // The owner writes to the client's own buffer and list under the client's lock, without the
    // global one. This covers that path, where replyAsync plays no part.
    m_c->lock.lock();
    replyDeferred ph = addReplyDeferredLen(m_c);
    EXPECT_FALSE(ph);
    setDeferredArrayLen(m_c, ph, 3);
    addReplyLongLong(m_c, 9);
    EXPECT_EQ(m_c->bufpos, 0);
    EXPECT_EQ(listLength(m_c->reply), 0u);
    m_c->lock.unlock();
    m_c->flags &= ~CLIENT_REPLIES_OFF;
}

TEST_F(CrossThreadRepliesTest, AsyncOutputJoinsTheListWhenTheOwnerHasBlocks) {
    becomeThread(1);
    m_c->lock.lock();
    // Larger than a chunk, so the owner's output goes straight to a block and leaves the fixed
    // buffer empty.
    const std::string big(PROTO_REPLY_CHUNK_BYTES + 100, 'o');
    addReplyProto(m_c, big.data(), big.size());
    m_c->lock.unlock();
    becomeThread(0);
    aeAcquireLock();
    addReplyStatus(m_c, "from zero");
    ProcessPendingAsyncWrites();
    aeReleaseLock();
    // The async bytes must follow the owner's block as a second node. Copied into the empty
    // buffer, they would be sent ahead of the o bytes.
    ASSERT_EQ(listLength(m_c->reply), 2u);
    auto *last = static_cast<clientReplyBlock *>(listNodeValue(listLast(m_c->reply)));
    EXPECT_EQ(std::string(last->buf, last->used), "+from zero\r\n");
    EXPECT_EQ(deliver(), big + "+from zero\r\n");
}

}  // namespace
