// The incremental reply reader, with the default reply objects.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "hiquarv.h"
#include "read.h"
#include "reply_repr.h"

namespace {

// Feeds raw protocol bytes to the incremental reply reader and compares what comes out with a
// compact text form of the reply, or with the reader's error text. The table-driven tests go
// through parse, which takes the input as pieces, so one expectation serves whole, split and
// bytewise delivery. The other tests hold a reader themselves to look at single calls, the error
// state, the task stack and the buffer. A feed stores bytes, and a separate call takes out one
// reply, which then belongs to the test and must be freed by it; ReaderPtr frees the reader.
struct ReaderDeleter {
    void operator()(quarvReader *r) const { quarvReaderFree(r); }
};
using ReaderPtr = std::unique_ptr<quarvReader, ReaderDeleter>;

/* Feeds the pieces in order and collects every complete reply; "ERR:<msg>" on error. */
std::vector<std::string> parse(const std::vector<std::string> &pieces) {
    // A new reader for each call, since a protocol error stays with its reader and would spoil the
    // next case.
    ReaderPtr r(quarvReaderCreate());
    std::vector<std::string> out;
    for (const auto &p : pieces) {
        if (quarvReaderFeed(r.get(), p.data(), p.size()) != QUARV_OK) {
            out.push_back(std::string("ERR:") + r->errstr);
            return out;
        }
        // One piece may complete several replies and a call hands out one, so the loop runs until
        // the reader reports success with a null reply, meaning it needs more bytes.
        while (true) {
            void *reply;
            if (quarvReaderGetReply(r.get(), &reply) != QUARV_OK) {
                // Replies completed before the error stay in the result, with the error text as
                // the last entry. The text is copied here because the reader is freed on return.
                out.push_back(std::string("ERR:") + r->errstr);
                return out;
            }
            if (reply == nullptr) break;
            out.push_back(replyRepr((quarvReply *)reply));
            freeReplyObject(reply);
        }
    }
    return out;
}

// Both members are std::string so that a reply and its expected form can hold NUL bytes.
struct Case {
    std::string bytes;
    std::string want;
};

/* Every reply type of both protocol versions. */
const std::vector<Case> &allTypes() {
    // Entries with a NUL inside need an explicit length, or the literal would end there: 4 header
    // bytes, 3 of payload and 2 of line end make 9. A map's count is in pairs, so %1 takes two
    // children. In the last entry these are an empty set and 2.5, written "%[~[],,2.5]": the first
    // comma separates, the second is the prefix of a double.
    static const std::vector<Case> cases = {
        {"+OK\r\n", "+OK"},
        {"+a\rb\r\n", "+a\rb"},
        {"-ERR bad thing\r\n", "-ERR bad thing"},
        {":0\r\n", ":0"},
        {":-9223372036854775808\r\n", ":-9223372036854775808"},
        {":9223372036854775807\r\n", ":9223372036854775807"},
        {"$5\r\nhello\r\n", "$hello"},
        {std::string("$3\r\na\0b\r\n", 9), std::string("$a\0b", 4)},
        {"$0\r\n\r\n", "$"},
        {"$-1\r\n", "nil"},
        {"*-1\r\n", "nil"},
        {"*0\r\n", "*[]"},
        {"*3\r\n$3\r\nfoo\r\n:1\r\n*1\r\n+x\r\n", "*[$foo,:1,*[+x]]"},
        {"_\r\n", "nil"},
        {"_ignored\r\n", "nil"},
        {"#t\r\n", "#t"},
        {"#T\r\n", "#t"},
        {"#f\r\n", "#f"},
        {"#x\r\n", "#f"},
        {"#\r\n", "#f"},
        {",3.0\r\n", ",3.0"},
        {",inf\r\n", ",inf"},
        {",-INF\r\n", ",-INF"},
        {",1.5\r\n", ",1.5"},
        {"=8\r\ntxt:abcd\r\n", "=txt:abcd"},
        {"%1\r\n+k\r\n:1\r\n", "%[+k,:1]"},
        {"%2\r\n$1\r\na\r\n#t\r\n$1\r\nb\r\n_\r\n", "%[$a,#t,$b,nil]"},
        {"~2\r\n:1\r\n:2\r\n", "~[:1,:2]"},
        {">3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$2\r\nhi\r\n", ">[$message,$ch,$hi]"},
        {"*2\r\n>1\r\n:1\r\n%1\r\n~0\r\n,2.5\r\n", "*[>[:1],%[~[],,2.5]]"},
    };
    return cases;
}

TEST(hiquarvReader, EveryReplyTypeWhole) {
    for (const auto &c : allTypes()) EXPECT_EQ(parse({c.bytes}), std::vector<std::string>{c.want}) << c.bytes;
}

TEST(hiquarvReader, EveryReplyTypeSplitAtEveryByteBoundary) {
    for (const auto &c : allTypes()) {
        // Both pieces are non-empty: "+OK\r\n" has 5 bytes and is cut at 1 to 4. This covers cuts
        // inside a length, a payload and between '\r' and '\n'.
        for (size_t cut = 1; cut < c.bytes.size(); cut++) {
            EXPECT_EQ(parse({c.bytes.substr(0, cut), c.bytes.substr(cut)}), std::vector<std::string>{c.want})
                << c.bytes << " cut at " << cut;
        }
        std::vector<std::string> bytewise;
        // The count-and-character constructor keeps a NUL byte, which a C string would lose.
        for (char ch : c.bytes) bytewise.push_back(std::string(1, ch));
        EXPECT_EQ(parse(bytewise), std::vector<std::string>{c.want}) << c.bytes;
    }
}

TEST(hiquarvReader, NothingUntilLastByteThenExactlyOneReply) {
    std::string bytes = "*3\r\n$1\r\na\r\n$1\r\nb\r\n$1\r\nc\r\n";
    ReaderPtr r(quarvReaderCreate());
    void *reply;
    // Stops one byte short: the text has 25 bytes, so 24 feeds must each leave the reader without
    // an error and without a reply.
    for (size_t i = 0; i + 1 < bytes.size(); i++) {
        ASSERT_EQ(quarvReaderFeed(r.get(), &bytes[i], 1), QUARV_OK);
        ASSERT_EQ(quarvReaderGetReply(r.get(), &reply), QUARV_OK);
        ASSERT_EQ(reply, nullptr) << i;
    }
    ASSERT_EQ(quarvReaderFeed(r.get(), &bytes.back(), 1), QUARV_OK);
    ASSERT_EQ(quarvReaderGetReply(r.get(), &reply), QUARV_OK);
    EXPECT_EQ(replyRepr((quarvReply *)reply), "*[$a,$b,$c]");
    freeReplyObject(reply);
    // Once handed out, a reply is gone from the reader, so the next call succeeds with null.
    ASSERT_EQ(quarvReaderGetReply(r.get(), &reply), QUARV_OK);
    EXPECT_EQ(reply, nullptr);
}

TEST(hiquarvReader, TwoRepliesInOneFeedNeedTwoCalls) {
    // The parentheses around the vector keep the preprocessor from splitting the macro's argument
    // at the comma inside the braces.
    EXPECT_EQ(parse({"+a\r\n:2\r\n"}), (std::vector<std::string>{"+a", ":2"}));
}

TEST(hiquarvReader, DoubleValueAndText) {
    ReaderPtr r(quarvReaderCreate());
    quarvReaderFeed(r.get(), ",-1.25e2\r\n", 10);
    void *reply;
    ASSERT_EQ(quarvReaderGetReply(r.get(), &reply), QUARV_OK);
    quarvReply *q = (quarvReply *)reply;
    // -125 has an exact binary form, so comparing for equality is sound. The text beside it stays
    // as it was sent, exponent included.
    EXPECT_EQ(q->dval, -125.0);
    EXPECT_STREQ(q->str, "-1.25e2");
    freeReplyObject(q);
}

TEST(hiquarvReader, ProtocolErrors) {
    // Neighbouring accepted inputs are in allTypes: 9223372036854775808 is one above the largest
    // 64-bit integer, and -2 is one below the -1 that means nil. The type byte is judged as soon
    // as it arrives, so "\x01" fails with no line end. A verbatim string needs four leading bytes
    // ending in a colon, which "txt" is too short for and "txt;" lacks.
    struct { std::string bytes, msg; } cases[] = {
        {"!x\r\n", "Protocol error, got \"!\" as reply type byte"},
        {"\x01", "Protocol error, got \"\\x01\" as reply type byte"},
        {"\n", "Protocol error, got \"\\n\" as reply type byte"},
        {":12a\r\n", "Bad integer value"},
        {":-0\r\n", "Bad integer value"},
        {":007\r\n", "Bad integer value"},
        {":+5\r\n", "Bad integer value"},
        {":\r\n", "Bad integer value"},
        {":9223372036854775808\r\n", "Bad integer value"},
        {",nan\r\n", "Bad double value"},
        {",\r\n", "Bad double value"},
        {",1.5x\r\n", "Bad double value"},
        {"," + std::string(326, '1') + "\r\n", "Double value is too large"},
        {"$abc\r\n", "Bad bulk string length"},
        {"$-2\r\n", "Bulk string length out of range"},
        {"=3\r\ntxt\r\n", "Verbatim string 4 bytes of content type are missing or incorrectly encoded."},
        {"=8\r\ntxt;abcd\r\n", "Verbatim string 4 bytes of content type are missing or incorrectly encoded."},
        {"*x\r\n", "Bad multi-bulk length"},
        {"*-2\r\n", "Multi-bulk length out of range"},
        {"*4294967296\r\n", "Multi-bulk length out of range"},
        {"*2\r\n:1\r\n*1\r\n:x\r\n", "Bad integer value"}, /* error inside a partly built reply */
    };
    for (const auto &c : cases) {
        // The result must be the error alone, so a partly built reply is not handed out.
        EXPECT_EQ(parse({c.bytes}), std::vector<std::string>{"ERR:" + c.msg}) << c.bytes;
    }
}

TEST(hiquarvReader, FailedReaderRefusesEverything) {
    ReaderPtr r(quarvReaderCreate());
    // The array header is good and its child is bad, so the reader fails with an unfinished array
    // in hand.
    quarvReaderFeed(r.get(), "*1\r\n:1x\r\n", 9);
    // Starts as a non-null value, to prove that a failing call itself sets the reply to null.
    void *reply = (void *)1;
    EXPECT_EQ(quarvReaderGetReply(r.get(), &reply), QUARV_ERR);
    EXPECT_EQ(reply, nullptr);
    EXPECT_EQ(r->err, QUARV_ERR_PROTOCOL);
    // These bytes are valid on their own; they are refused because the earlier error is permanent
    // for this reader.
    EXPECT_EQ(quarvReaderFeed(r.get(), "+OK\r\n", 5), QUARV_ERR);
    EXPECT_EQ(quarvReaderGetReply(r.get(), &reply), QUARV_ERR);
}

TEST(hiquarvReader, MaxElementsLimitCanBeDisabled) {
    // Without object functions no array of 4294967296 elements has to be allocated, so the limit
    // can be tested alone. ProtocolErrors shows the same header being refused under the default
    // limit.
    ReaderPtr r(quarvReaderCreateWithFunctions(nullptr));
    r->maxelements = 0;
    quarvReaderFeed(r.get(), "*4294967296\r\n", 13);
    void *reply;
    EXPECT_EQ(quarvReaderGetReply(r.get(), &reply), QUARV_OK);
    EXPECT_EQ(reply, nullptr); /* accepted; waits for its children */
}

// With no functions the reader builds no objects and returns the reply's type number cast to a
// pointer. The integer text is not converted, so ":12a" passes here although the default reader
// rejects it. These results must not be dereferenced or passed to freeReplyObject.
TEST(hiquarvReader, WithoutFunctionsChecksFramingOnly) {
    ReaderPtr r(quarvReaderCreateWithFunctions(nullptr));
    quarvReaderFeed(r.get(), ":12a\r\n*2\r\n$1\r\nx\r\n+y\r\n", 22);
    void *reply;
    ASSERT_EQ(quarvReaderGetReply(r.get(), &reply), QUARV_OK);
    EXPECT_EQ((intptr_t)reply, QUARV_REPLY_INTEGER);
    ASSERT_EQ(quarvReaderGetReply(r.get(), &reply), QUARV_OK);
    EXPECT_EQ((intptr_t)reply, QUARV_REPLY_ARRAY);
}

TEST(hiquarvReader, StackGrowsByNineForDeepNesting) {
    std::string bytes;
    // Twenty nested arrays and the integer inside make 21 levels, each needing a task. The stack
    // grows 9, 18, 27, and 18 would be too few.
    for (int i = 0; i < 20; i++) bytes += "*1\r\n";
    bytes += ":7\r\n";
    ReaderPtr r(quarvReaderCreate());
    EXPECT_EQ(r->tasks, 9);
    quarvReaderFeed(r.get(), bytes.data(), bytes.size());
    void *reply;
    ASSERT_EQ(quarvReaderGetReply(r.get(), &reply), QUARV_OK);
    ASSERT_NE(reply, nullptr);
    // The stack keeps its grown size after the reply is complete.
    EXPECT_EQ(r->tasks, 27);
    quarvReply *q = (quarvReply *)reply;
    // Each step goes down one array, so twenty steps end at the integer.
    for (int i = 0; i < 20; i++) q = q->element[0];
    EXPECT_EQ(q->integer, 7);
    freeReplyObject(reply);
}

/* A hostile peer can send a few MB of "*1\r\n": parsing and freeing must not recurse. */
TEST(hiquarvReader, MillionDeepReplyParsesAndFreesWithoutRecursion) {
    const int depth = 1000000;
    std::string bytes;
    // Each header takes 4 bytes and the innermost reply another 4, so the text is built without
    // reallocation.
    bytes.reserve(depth * 4 + 4);
    for (int i = 0; i < depth; i++) bytes += "*1\r\n";
    bytes += "+x\r\n";
    ReaderPtr r(quarvReaderCreate());
    ASSERT_EQ(quarvReaderFeed(r.get(), bytes.data(), bytes.size()), QUARV_OK);
    void *reply;
    ASSERT_EQ(quarvReaderGetReply(r.get(), &reply), QUARV_OK);
    ASSERT_NE(reply, nullptr);
    freeReplyObject(reply);

    /* A deep reply cut short by a protocol error frees the partial tree. */
    ReaderPtr bad(quarvReaderCreate());
    // A multiple of 4 leaves 100000 whole headers, so the "!" lands where a type byte is expected
    // and fails there.
    bytes.resize(100000 * 4);
    bytes += "!";
    ASSERT_EQ(quarvReaderFeed(bad.get(), bytes.data(), bytes.size()), QUARV_OK);
    EXPECT_EQ(quarvReaderGetReply(bad.get(), &reply), QUARV_ERR);
}

TEST(hiquarvReader, LargeReplyBufferIsReleasedAfterConsumption) {
    std::string payload(20000, 'z');
    std::string bytes = "$" + std::to_string(payload.size()) + "\r\n" + payload + "\r\n";
    ReaderPtr r(quarvReaderCreate());
    quarvReaderFeed(r.get(), bytes.data(), bytes.size());
    void *reply;
    ASSERT_EQ(quarvReaderGetReply(r.get(), &reply), QUARV_OK);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(((quarvReply *)reply)->len, payload.size());
    freeReplyObject(reply);
    // Taking the reply empties the buffer but keeps its large allocation, as the free space on the
    // next line shows.
    EXPECT_EQ(r->len, 0u);
    EXPECT_GT(hi_sdsavail(r->buf), (size_t)QUARV_READER_MAX_BUF);
    // The release happens in the next feed, not when the reply is taken. The small reply must
    // still parse from the new buffer.
    quarvReaderFeed(r.get(), "+OK\r\n", 5);
    // An upper bound, not an exact size, leaves room for the spare capacity that growth adds.
    EXPECT_LE(hi_sdsalloc(r->buf), 64u);
    ASSERT_EQ(quarvReaderGetReply(r.get(), &reply), QUARV_OK);
    EXPECT_EQ(replyRepr((quarvReply *)reply), "+OK");
    freeReplyObject(reply);
}

} // namespace
