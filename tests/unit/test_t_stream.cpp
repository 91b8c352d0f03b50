// The stream structure against its byte layout and a reference model, ID parsing and
// arithmetic at their edges, trimming, and the forms stream commands propagate.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "db.h"
#include "dispatch.h"
#include "listpack.h"
#include "networking.h"
#include "object.h"
#include "server.h"
#include "server_test_support.h"
#include "t_stream.h"

namespace {

using Args = std::vector<std::string>;

// Every element of a listpack as text (integers in decimal).
std::vector<std::string> lpElements(unsigned char *lp) {
    std::vector<std::string> out;
    for (unsigned char *p = lpFirst(lp); p != nullptr; p = lpNext(lp, p)) {
        // lpGet returns a pointer into the listpack for a string but formats an integer into buf,
        // so the text has to be copied out before the next round reuses buf.
        unsigned char buf[LP_INTBUF_SIZE];
        int64_t len;
        unsigned char *e = lpGet(p, &len, buf);
        out.emplace_back(reinterpret_cast<char *>(e), static_cast<size_t>(len));
    }
    return out;
}

// The ms-seq form in decimal, so that a failed comparison shows both halves of the ID.
std::string idText(const streamID &id) { return std::to_string(id.ms) + "-" + std::to_string(id.seq); }

// Puts the node limits back after each test: the server state outlives it.
class StreamTest : public KeyspaceTest {
protected:
    // The limits are read before a test body can change them. The stream made here is never put in
    // the keyspace, so these tests work on the structure itself and not through commands.
    void SetUp() override {
        KeyspaceTest::SetUp();
        m_maxEntries = g_pserver->stream_node_max_entries;
        m_maxBytes = g_pserver->stream_node_max_bytes;
        s = streamNew();
    }
    // Frees whatever stream s points at by then, which is why a test that wants a second stream
    // frees the first and stores the new one in s.
    void TearDown() override {
        freeStream(s);
        g_pserver->stream_node_max_entries = m_maxEntries;
        g_pserver->stream_node_max_bytes = m_maxBytes;
        KeyspaceTest::TearDown();
    }

    // Appends an entry of field/value pairs under id; returns streamAppendItem's result.
    int append(streamID id, const Args &fieldsAndValues) {
        std::vector<qobj *> argv;
        for (const std::string &w : fieldsAndValues) argv.push_back(str(w));
        // Half the words is the number of pairs, so an odd list would lose its last word. The null
        // argument is where the ID used would be reported; the caller already knows it here.
        return streamAppendItem(s, argv.data(), static_cast<int64_t>(argv.size() / 2), nullptr, &id);
    }

    // The nodes in key order: master ID and elements.
    std::vector<std::pair<std::string, std::vector<std::string>>> nodes() {
        // The keys are encoded IDs whose byte order is also their numeric order, so walking the
        // radix tree from its first key ("^") gives the nodes oldest first.
        std::vector<std::pair<std::string, std::vector<std::string>>> out;
        raxIterator ri;
        raxStart(&ri, s->rax);
        raxSeek(&ri, "^", nullptr, 0);
        while (raxNext(&ri)) {
            streamID master;
            streamDecodeID(ri.key, &master);
            out.emplace_back(idText(master), lpElements(static_cast<unsigned char *>(ri.data)));
        }
        raxStop(&ri);
        return out;
    }

    // The live IDs of [start, end] in iteration order.
    std::vector<std::string> range(const streamID *start, const streamID *end, int rev) {
        // A null bound leaves that side open, and a nonzero rev walks from the end back to the
        // start.
        std::vector<std::string> out;
        streamIterator si;
        streamIteratorStart(&si, s, start, end, rev);
        streamID id;
        int64_t numfields;
        while (streamIteratorGetID(&si, &id, &numfields)) {
            // The pairs are read and dropped so that the walk passes through the fields of each
            // entry as well; only the IDs are compared by the callers.
            for (int64_t i = 0; i < numfields; i++) {
                unsigned char *f, *v;
                int64_t fl, vl;
                streamIteratorGetField(&si, &f, &v, &fl, &vl);
            }
            out.push_back(idText(id));
        }
        streamIteratorStop(&si);
        return out;
    }

    stream *s = nullptr;

private:
    long long m_maxEntries = 0;
    size_t m_maxBytes = 0;
};

// Checks the raw elements as well as what the iterator makes of them. The first entry gives the
// node its key and master fields; IDs are then stored as differences from 1-1, so 2-0 becomes 1
// and -1.
TEST_F(StreamTest, NodeHoldsMasterEntryThenFlagsDeltasAndElementCounts) {
    ASSERT_EQ(append({1, 1}, {"a", "x", "b", "y"}), 0);
    ASSERT_EQ(append({1, 2}, {"a", "x", "b", "y"}), 0);
    // A later millisecond: the sequence difference goes negative.
    ASSERT_EQ(append({2, 0}, {"a", "x", "c", "z"}), 0);

    // With F = 2, an entry that shares the master's fields has its flags, two ID differences and
    // two values before the count: 2 + 3 = 5. The entry with other fields also stores a field
    // count and both names: 2 * 2 + 4 = 8.
    const std::vector<std::string> expected = {
        "3", "0", "2", "a", "b", "0",                   // count, deleted, master fields, terminator
        "2", "0", "0", "x", "y", "5",                   // same fields: values only, lp-count F + 3
        "2", "0", "1", "x", "y", "5",                   //
        "0", "1", "-1", "2", "a", "x", "c", "z", "8",   // other fields: 2F + 4 elements before
    };
    const auto n = nodes();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].first, "1-1");
    EXPECT_EQ(n[0].second, expected);
    EXPECT_EQ(s->length, 3u);
    EXPECT_EQ(idText(s->last_id), "2-0");
    // Both directions have to rebuild full IDs from the stored differences, including the negative
    // one.
    EXPECT_EQ(range(nullptr, nullptr, 0), (std::vector<std::string>{"1-1", "1-2", "2-0"}));
    EXPECT_EQ(range(nullptr, nullptr, 1), (std::vector<std::string>{"2-0", "1-2", "1-1"}));
}

TEST_F(StreamTest, NodeClosesAtEntryLimitOrByteLimit) {
    // Five entries at two per node give 1-0 and 2-0, then 3-0 and 4-0, then 5-0 alone. A node's
    // key is the ID of the entry that opened it.
    g_pserver->stream_node_max_entries = 2;
    for (uint64_t i = 1; i <= 5; i++) ASSERT_EQ(append({i, 0}, {"f", "v"}), 0);
    auto n = nodes();
    ASSERT_EQ(n.size(), 3u);
    EXPECT_EQ(n[0].first, "1-0");
    EXPECT_EQ(n[1].first, "3-0");  // the third entry opens the second node
    EXPECT_EQ(n[2].first, "5-0");

    // The limits apply while appending, so each new setting is tried on a fresh stream. TearDown
    // frees the one left in s.
    freeStream(s);
    s = streamNew();
    g_pserver->stream_node_max_entries = 0;  // only the byte limit
    for (uint64_t i = 1; i <= 300; i++) ASSERT_EQ(append({i, 0}, {"f", "v"}), 0);
    EXPECT_EQ(nodes().size(), 1u);

    freeStream(s);
    s = streamNew();
    // The entry limit is still 0 here, so only bytes can close a node.
    g_pserver->stream_node_max_bytes = 64;
    for (uint64_t i = 1; i <= 30; i++) ASSERT_EQ(append({i, 0}, {"field", "value"}), 0);
    n = nodes();
    EXPECT_GT(n.size(), 3u);
    for (const auto &node : n) {
        // A node starts with five elements (count, deleted, field count, one name, terminator) and
        // each entry adds five more: flags, two differences, the value and the count. Fewer than
        // 30 elements therefore means at most four entries.
        EXPECT_LT(node.second.size(), 30u) << "a node past the byte limit took more entries";
    }
    // Walking back over all the nodes must still find each of the 30 entries, so no entry is lost
    // where one node ends and the next begins.
    EXPECT_EQ(range(nullptr, nullptr, 1).size(), 30u);
}

TEST_F(StreamTest, AppendRefusesIdsNotAboveTheTopAndWrapsAutomaticIdsAtTheEdge) {
    ASSERT_EQ(append({5, 5}, {"f", "v"}), 0);
    // Cleared first, so that the EDOM seen below was set by this call and is not left over from an
    // earlier one.
    errno = 0;
    EXPECT_EQ(append({5, 5}, {"f", "v"}), -1);
    EXPECT_EQ(errno, EDOM);
    EXPECT_EQ(append({5, 4}, {"f", "v"}), -1);
    // A refused append leaves the stream's length as it was.
    EXPECT_EQ(s->length, 1u);

    // An automatic ID after a last ID ahead of the clock increments it, carrying into ms.
    s->last_id = {UINT64_MAX - 1, UINT64_MAX};
    // A null ID in the last argument of streamAppendItem asks for an automatic one, and added
    // receives the ID chosen. Setting last_id by hand above puts the stream ahead of any real
    // clock.
    qobj *argv[2] = {str("f"), str("v")};
    streamID added;
    ASSERT_EQ(streamAppendItem(s, argv, 1, &added, nullptr), 0);
    // The sequence was already at its greatest value, so it restarts at 0 and the milliseconds go
    // up by one, to 2^64 - 1.
    EXPECT_EQ(idText(added), "18446744073709551615-0");
    // Both halves are at their greatest value, so there is no higher ID to give and the append has
    // to fail instead of wrapping to 0-0.
    s->last_id = {UINT64_MAX, UINT64_MAX};
    errno = 0;
    EXPECT_EQ(streamAppendItem(s, argv, 1, &added, nullptr), -1);
    EXPECT_EQ(errno, EDOM);
}

TEST_F(StreamTest, IdIncrementAndDecrementCarryAndFailOnlyAtTheEnds) {
    // The field out is the ID left behind even when ret is -1: a failed step still writes the
    // wrapped value, so callers must look at the return code and not at the ID.
    struct Case {
        streamID in;
        bool fIncr;
        const char *out;
        int ret;
    };
    const Case cases[] = {
        {{0, UINT64_MAX}, true, "1-0", 0},
        {{7, 3}, true, "7-4", 0},
        {{UINT64_MAX, UINT64_MAX}, true, "0-0", -1},
        {{1, 0}, false, "0-18446744073709551615", 0},
        {{7, 3}, false, "7-2", 0},
        {{0, 0}, false, "18446744073709551615-18446744073709551615", -1},
    };
    for (const Case &k : cases) {
        streamID id = k.in;
        // Both functions change the ID in place, so they work on a copy and k.in stays available
        // for the failure message.
        const int ret = k.fIncr ? streamIncrID(&id) : streamDecrID(&id);
        EXPECT_EQ(ret, k.ret) << idText(k.in);
        EXPECT_EQ(idText(id), k.out) << idText(k.in);
    }
}

TEST_F(StreamTest, IdParsingByStrictnessAndMissingSequence) {
    // missing_seq fills in the sequence when the text holds milliseconds alone, so the same "5"
    // can serve as the low end (5-0) or the high end (5-18446744073709551615) of a range. A
    // nonzero strict refuses "-" and "+".
    struct Case {
        std::string text;
        uint64_t missing_seq;
        int strict;
        const char *out;  // null: invalid
    };
    // The numeric edges: 18446744073709551615 is 2^64 - 1 and is accepted, one more is refused.
    // Nineteen ones are below 2^64 and parse, while 128 of them are refused.
    const Case cases[] = {
        {"5", 0, 0, "5-0"},
        {"5", UINT64_MAX, 0, "5-18446744073709551615"},
        {"5-3", UINT64_MAX, 1, "5-3"},
        {"-", 0, 0, "0-0"},
        {"+", 0, 0, "18446744073709551615-18446744073709551615"},
        {"-", 0, 1, nullptr},
        {"+", 0, 1, nullptr},
        {"1-2-3", 0, 0, nullptr},
        {"18446744073709551615-18446744073709551615", 0, 1, "18446744073709551615-18446744073709551615"},
        {"18446744073709551616", 0, 0, nullptr},
        {"-1", 0, 0, nullptr},
        {"1-", 0, 0, nullptr},
        {"abc", 0, 0, nullptr},
        {std::string(127, '1').substr(0, 19), 0, 0, "1111111111111111111-0"},
        {std::string(128, '1'), 0, 0, nullptr},
    };
    for (const Case &k : cases) {
        // Starts from a value no case expects, so an ID that the parser failed to write cannot
        // pass for a parsed 0-0.
        streamID id = {42, 42};
        // A new client for each case, so that its output holds the error of this case alone.
        client *c = fake();
        const int ret = streamGenericParseIDOrReply(c, str(k.text), &id, k.missing_seq, k.strict);
        if (k.out == nullptr) {
            EXPECT_EQ(ret, -1) << k.text;
            EXPECT_EQ(clientOutput(c), "-ERR Invalid stream ID specified as stream command argument\r\n") << k.text;
        } else {
            EXPECT_EQ(ret, 0) << k.text;
            EXPECT_EQ(idText(id), k.out) << k.text;
        }
    }

    // A leading "(" makes an exclusive bound and the rest strict.
    struct Interval {
        const char *text;
        int ret;
        int exclude;
        const char *out;
    };
    // "(-" and "(+" fail because the text after the parenthesis is parsed strictly, while a plain
    // "-" is still the lowest ID. A parenthesis with nothing after it is no ID at all.
    const Interval intervals[] = {
        {"(5-0", 0, 1, "5-0"}, {"5-0", 0, 0, "5-0"}, {"(-", -1, 0, nullptr}, {"(+", -1, 0, nullptr}, {"(", -1, 0, nullptr},
        {"-", 0, 0, "0-0"},
    };
    for (const Interval &k : intervals) {
        streamID id;
        // Neither 0 nor 1, so the parser has to set the flag in both the inclusive and the
        // exclusive case.
        int exclude = 7;
        // A null client is passed, so only the return value reports a failure. The ID and the flag
        // are looked at only when parsing succeeded.
        EXPECT_EQ(streamParseIntervalIDOrReply(nullptr, str(k.text), &id, &exclude, 0), k.ret) << k.text;
        if (k.ret == 0) {
            EXPECT_EQ(exclude, k.exclude) << k.text;
            EXPECT_EQ(idText(id), k.out) << k.text;
        }
    }
}

TEST_F(StreamTest, ExactTrimmingMarksInsideOneNodeAndRemovesWholeNodes) {
    for (uint64_t i = 1; i <= 3; i++) ASSERT_EQ(append({i, 0}, {"f", "v"}), 0);
    // The last argument is 0 for an exact trim. All three entries share one node, so the two
    // oldest can only be marked as deleted while the node stays for 3-0.
    EXPECT_EQ(streamTrimByLength(s, 1, 0), 2);
    auto n = nodes();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].second[0], "1");  // count
    EXPECT_EQ(n[0].second[1], "2");  // deleted
    // Index 5 follows the five header elements: count, deleted, field count 1, the name f and the
    // terminator. The flags are 2 for the master's fields plus 1 for deleted.
    EXPECT_EQ(n[0].second[5], "3");  // first entry's flags: same fields and deleted
    EXPECT_EQ(s->length, 1u);
    EXPECT_EQ(range(nullptr, nullptr, 0), (std::vector<std::string>{"3-0"}));

    g_pserver->stream_node_max_entries = 2;
    for (uint64_t i = 4; i <= 9; i++) ASSERT_EQ(append({i, 0}, {"f", "v"}), 0);
    // One live entry was left and six were added, so seven are removed. The two marked earlier are
    // not counted again.
    EXPECT_EQ(streamTrimByLength(s, 0, 0), 7);
    EXPECT_TRUE(nodes().empty());
    EXPECT_EQ(s->length, 0u);
    EXPECT_EQ(idText(s->last_id), "9-0");  // trimming never moves the last ID back
}

TEST_F(StreamTest, ApproximateTrimmingRemovesOnlyWholeNodesWithinTheLimit) {
    g_pserver->stream_node_max_entries = 10;
    for (uint64_t i = 1; i <= 35; i++) ASSERT_EQ(append({i, 0}, {"f", "v"}), 0);
    // Nodes of 10, 10, 10, 5: MAXLEN ~ 12 keeps a node that would leave fewer than 12.
    EXPECT_EQ(streamTrimByLength(s, 12, 1), 20);
    // Two nodes of 10 go and leave 15. Dropping the third as well would leave 5, below the 12
    // asked for.
    EXPECT_EQ(s->length, 15u);
    EXPECT_EQ(range(nullptr, nullptr, 0).front(), "21-0");

    streamAddTrimArgs args;
    args.trim_strategy = TRIM_STRATEGY_MINID;
    // By ID now: entries below 33-0 are up for removal. The stream holds 21-0 to 30-0 in one node
    // and 31-0 to 35-0 in the next.
    args.minid = {33, 0};
    args.approx_trim = 1;
    args.limit = 5;  // less than a node: nothing may go
    EXPECT_EQ(streamTrim(s, &args), 0);
    // A limit of 0 means no limit, so the node ending at 30-0 goes. The next one also holds 33-0
    // and later entries, so an approximate trim must keep it whole.
    args.limit = 0;
    EXPECT_EQ(streamTrim(s, &args), 10);
    EXPECT_EQ(range(nullptr, nullptr, 0).front(), "31-0");

    args.approx_trim = 0;  // exact: inside the node as well
    // Only 31-0 and 32-0 are still below the minimum; both lie in a node that stays.
    EXPECT_EQ(streamTrim(s, &args), 2);
    EXPECT_EQ(range(nullptr, nullptr, 0).front(), "33-0");
}

TEST_F(StreamTest, ApproximateLimitSaturatesForHugeNodeEntryLimits) {
    g_pserver->stream_node_max_entries = 100;
    // The limit is 100 times the entries allowed in a node.
    EXPECT_EQ(streamApproxTrimLimit(), 10000);
    // 100 times this wraps to 4 in 64 bits: a limit that would stop every trim.
    g_pserver->stream_node_max_entries = 1106804644422573097LL;
    // The product is too large for a signed 64-bit integer, so the greatest value stands in for it
    // and the limit no longer gets in the way.
    EXPECT_EQ(streamApproxTrimLimit(), LLONG_MAX);
    g_pserver->stream_node_max_bytes = 64;  // nodes close by bytes
    for (uint64_t i = 1; i <= 40; i++) ASSERT_EQ(append({i, 0}, {"field", "value"}), 0);
    // The small byte limit spreads 40 entries over many short nodes. A limit of 4 would end the
    // trim long before 30 entries were gone.
    EXPECT_GT(streamTrimByLength(s, 1, 1), 30);
}

TEST_F(StreamTest, DeletingTheLastLiveEntryOfANodeRemovesTheNode) {
    // Puts 1-0 and 2-0 in the first node and 3-0 alone in the second.
    g_pserver->stream_node_max_entries = 2;
    for (uint64_t i = 1; i <= 3; i++) ASSERT_EQ(append({i, 0}, {"f", "v"}), 0);
    const streamID two = {2, 0}, three = {3, 0}, missing = {9, 0};
    EXPECT_EQ(streamDeleteItem(s, &two), 1);
    // The return value counts what was removed, so an entry already marked as deleted and an ID
    // that was never there both give 0.
    EXPECT_EQ(streamDeleteItem(s, &two), 0);
    EXPECT_EQ(streamDeleteItem(s, &missing), 0);
    auto n = nodes();
    ASSERT_EQ(n.size(), 2u);
    // The first node still has 1-0 live and 2-0 marked, one in each counter.
    EXPECT_EQ(n[0].second[0], "1");
    EXPECT_EQ(n[0].second[1], "1");
    // Here the live count of the node would drop to 0, so the whole node leaves the tree and no
    // empty node remains.
    EXPECT_EQ(streamDeleteItem(s, &three), 1);
    EXPECT_EQ(nodes().size(), 1u);
    EXPECT_EQ(s->length, 1u);
}

// Appends, deletions and trims at random against a sorted set of live IDs; every range in
// both directions must match it.
TEST_F(StreamTest, RangesMatchAReferenceModelUnderRandomChanges) {
    // A fixed seed gives the same sequence of changes in each run, so a failing round can be
    // repeated.
    std::mt19937_64 rng(12345);
    // Short nodes make deletions, trims and ranges cross node borders often.
    g_pserver->stream_node_max_entries = 5;
    std::map<std::string, streamID> live;  // keyed by the 16-byte form: ID order
    // streamEncodeID writes the most significant byte first, and std::string compares its bytes as
    // unsigned, so the map's order is the numeric order of the IDs.
    auto keyOf = [](const streamID &id) {
        unsigned char buf[16];
        streamEncodeID(buf, &id);
        return std::string(reinterpret_cast<char *>(buf), 16);
    };
    streamID next = {1, 0};
    for (int round = 0; round < 600; round++) {
        // Values 0 to 5 append, 6 to 8 delete, and 9 trims. A deletion drawn while nothing is live
        // falls through to the trim as well.
        const int op = static_cast<int>(rng() % 10);
        if (op < 6) {
            // Fields that sometimes match the master's and sometimes not.
            const Args fv = rng() % 2 ? Args{"a", "1"} : Args{"a", "1", "b", std::to_string(rng() % 100)};
            ASSERT_EQ(append(next, fv), 0);
            live[keyOf(next)] = next;
            // The sequence grows by 0 to 2, half the time the milliseconds by 1 to 3, and
            // streamIncrID adds one more. The next ID is thus above the last even when both random
            // steps are 0.
            next.seq += rng() % 3;
            if (rng() % 2) next.ms += 1 + rng() % 3;
            streamIncrID(&next);
        } else if (op < 9 && !live.empty()) {
            auto it = live.begin();
            std::advance(it, rng() % live.size());
            // The stream is changed first because the ID passed in lives in the map node that is
            // erased right after.
            ASSERT_EQ(streamDeleteItem(s, &it->second), 1);
            live.erase(it);
        } else {
            // Keeps none, a quarter, a half or three quarters of the entries, rounded down: with
            // 10 live and a draw of 3, maxlen is 7 and 3 must go. It never exceeds the live count,
            // so the number removed is exactly the difference.
            const long long maxlen = static_cast<long long>(live.size() * (rng() % 4) / 4);
            const int64_t removed = streamTrimByLength(s, maxlen, 0);
            ASSERT_EQ(removed, static_cast<int64_t>(live.size()) - maxlen);
            while (static_cast<long long>(live.size()) > maxlen) live.erase(live.begin());
        }
        ASSERT_EQ(s->length, live.size());

        std::vector<std::string> all;
        for (const auto &kv : live) all.push_back(idText(kv.second));
        ASSERT_EQ(range(nullptr, nullptr, 0), all);
        std::vector<std::string> rev(all.rbegin(), all.rend());
        ASSERT_EQ(range(nullptr, nullptr, 1), rev);

        // The low bound may lie before the first entry or after the last. With equal milliseconds
        // the high bound can fall below the low one, and then the expected range is empty.
        const streamID lo = {rng() % (next.ms + 1), rng() % 4};
        const streamID hi = {lo.ms + rng() % 6, rng() % 4};
        std::vector<std::string> expected;
        for (const auto &kv : live)
            if (streamCompareID(&kv.second, &lo) >= 0 && streamCompareID(&kv.second, &hi) <= 0)
                expected.push_back(idText(kv.second));
        ASSERT_EQ(range(&lo, &hi, 0), expected) << idText(lo) << " " << idText(hi);
        std::reverse(expected.begin(), expected.end());
        ASSERT_EQ(range(&lo, &hi, 1), expected) << idText(lo) << " " << idText(hi);

        // The edge IDs and every node's own check agree with what was built.
        if (!live.empty()) {
            // After deletions this may be lower than last_id, since it is the greatest ID still
            // live. An empty stream has none, hence the condition.
            streamID maxid;
            streamLastValidID(s, &maxid);
            ASSERT_EQ(idText(maxid), all.back());
        }
        raxIterator ri;
        raxStart(&ri, s->rax);
        raxSeek(&ri, "^", nullptr, 0);
        while (raxNext(&ri)) {
            auto *lp = static_cast<unsigned char *>(ri.data);
            ASSERT_TRUE(streamValidateListpackIntegrity(lp, lpBytes(lp), 1));
            // The first element is the live count, and a node that reaches 0 should have been
            // removed by the deletion or the trim.
            ASSERT_NE(lpElements(lp)[0], "0") << "a node was left without live entries";
        }
        raxStop(&ri);
    }
}

TEST_F(StreamTest, DeepValidationRefusesBadElementCountsAndTrailingElements) {
    ASSERT_EQ(append({1, 1}, {"a", "x"}), 0);
    // A field other than the master's, so this entry also stores its own field count and name.
    ASSERT_EQ(append({1, 2}, {"b", "y"}), 0);
    raxIterator ri;
    raxStart(&ri, s->rax);
    raxSeek(&ri, "^", nullptr, 0);
    ASSERT_TRUE(raxNext(&ri));
    auto *lp = static_cast<unsigned char *>(ri.data);
    // The listpack belongs to the tree and not to the iterator, so lp can still be used as long as
    // the stream is not changed.
    raxStop(&ri);
    const size_t size = lpBytes(lp);
    EXPECT_TRUE(streamValidateListpackIntegrity(lp, size, 1));

    // Damage is done to copies, so the node in the stream stays valid for the last check and for
    // TearDown.
    auto copy = [&]() {
        auto *c = static_cast<unsigned char *>(zmalloc(size));
        memcpy(c, lp, size);
        return c;
    };
    // The last lp-count says 7 where the entry has 2F + 4 = 6 elements before it.
    unsigned char *bad = copy();
    unsigned char *last = lpLast(bad);
    // Replacing an element may move the listpack, so the returned pointer takes the place of the
    // old one.
    bad = lpReplaceInteger(bad, &last, 7);
    EXPECT_FALSE(streamValidateListpackIntegrity(bad, lpBytes(bad), 1));
    EXPECT_TRUE(streamValidateListpackIntegrity(bad, lpBytes(bad), 0));  // the header is sound
    lpFree(bad);

    // One more element after the last entry: it cannot be the start of a complete entry.
    unsigned char *trailing = lpAppendInteger(copy(), 1);
    EXPECT_FALSE(streamValidateListpackIntegrity(trailing, lpBytes(trailing), 1));
    lpFree(trailing);

    // The size in the listpack's own header no longer matches the size given, which even the
    // shallow check notices.
    EXPECT_FALSE(streamValidateListpackIntegrity(lp, size - 1, 0));
}

// ---- Pending entries ----

class StreamPendingTest : public KeyspaceTest {
protected:
    void SetUp() override {
        KeyspaceTest::SetUp();
        c = fake();
    }
    client *c = nullptr;
};

// Payloads may carry any 64-bit delivery or seen time: the idle time of one far in the past
// is the greatest there is, never a wrapped-round figure.
TEST_F(StreamPendingTest, IdleTimesSinceTheEarliestTimeSaturate) {
    run(c, {"XADD", "k", "1-1", "f", "v"});
    // The group starts at 0, so the read below delivers 1-1 to alice and leaves it pending.
    run(c, {"XGROUP", "CREATE", "k", "g", "0"});
    run(c, {"XREADGROUP", "GROUP", "g", "alice", "STREAMS", "k", ">"});
    auto *st = static_cast<stream *>(ptrFromObj(lookupKeyRead(db, str("k"))));
    streamCG *cg = streamLookupCG(st, szFromObj(str("g")));
    ASSERT_NE(cg, nullptr);
    raxIterator ri;
    raxStart(&ri, cg->pel);
    raxSeek(&ri, "^", nullptr, 0);
    ASSERT_TRUE(raxNext(&ri));
    // The record belongs to the group's pending list, so it can be edited in place after the
    // iterator is stopped.
    auto *nack = static_cast<streamNACK *>(ri.data);
    raxStop(&ri);
    // Subtracting the lowest 64-bit value from the current time does not fit in a signed integer,
    // so the idle time has to stop at LLONG_MAX.
    nack->delivery_time = LLONG_MIN;
    nack->consumer->seen_time = LLONG_MIN;

    const std::string greatest = ":" + std::to_string(LLONG_MAX) + "\r\n";
    // XPENDING takes its idle time from the entry's delivery time, XINFO CONSUMERS from the
    // consumer's seen time, so each of the two values set above has its own check.
    EXPECT_NE(run(c, {"XPENDING", "k", "g", "-", "+", "10"}).find(greatest), std::string::npos);
    EXPECT_NE(run(c, {"XINFO", "CONSUMERS", "k", "g"}).find(greatest), std::string::npos);
    // Idle for longer than any bound: claimed.
    EXPECT_NE(run(c, {"XAUTOCLAIM", "k", "g", "bob", "3600000", "0", "JUSTID"}).find("1-1"), std::string::npos);
    // A claim keeps the same record and changes its owner, which is why the old pointer shows bob.
    EXPECT_EQ(nack->consumer->name, std::string("bob"));
}

// ---- Propagated forms ----

class StreamPropagationTest : public KeyspaceTest {
protected:
    void SetUp() override {
        KeyspaceTest::SetUp();
        c = fake();
    }

    // Group g of stream k in database idb: its position, then each pending entry with its
    // owner (and, after the first, its delivery time and count, which a test sets).
    std::string groupState(int idb) {
        qobj *o = lookupKeyRead(g_pserver->db[idb], str("k"));
        if (o == nullptr) return "no key";
        streamCG *cg = streamLookupCG(static_cast<stream *>(ptrFromObj(o)), szFromObj(str("g")));
        if (cg == nullptr) return "no group";
        std::string out = "last " + idText(cg->last_id);
        raxIterator ri;
        raxStart(&ri, cg->pel);
        raxSeek(&ri, "^", nullptr, 0);
        // Only the first entry's time and count are printed, because the others carry the clock
        // time of their delivery and would differ from run to run.
        bool fFirst = true;
        while (raxNext(&ri)) {
            const auto *nack = static_cast<const streamNACK *>(ri.data);
            streamID id;
            streamDecodeID(ri.key, &id);
            out += "; " + idText(id) + " " + (nack->consumer != nullptr ? nack->consumer->name : "-");
            if (fFirst)
                out += " " + std::to_string(nack->delivery_time) + " " + std::to_string(nack->delivery_count);
            fFirst = false;
            // A pending entry is listed under both the group and its consumer, and both lists must
            // hold the very same record. An equal copy would go stale when the other one changed.
            const bool fOwned = nack->consumer != nullptr &&
                                raxFind(nack->consumer->pel, ri.key, ri.key_len) == static_cast<const void *>(nack);
            if (!fOwned) out += " (not in its owner's list)";
        }
        raxStop(&ri);
        return out;
    }
    client *c = nullptr;
};

TEST_F(StreamPropagationTest, XaddPropagatesTheIdMadeAndAnExactTrim) {
    PropagationRecorder rec;
    EXPECT_EQ(run(c, {"XADD", "k", "5", "f", "v"}), "$3\r\n5-0\r\n");
    EXPECT_EQ(rec.ops(), (std::vector<Args>{{"XADD", "k", "5-0", "f", "v"}}));

    // IDs 5-0 to 1004-0 make 1000 entries.
    for (int i = 6; i <= 1004; i++) run(c, {"XADD", "k", std::to_string(i), "f", "v"});
    rec.clear();
    // 1000 entries in nodes of 100: the new entry opens an eleventh node, nine whole nodes go.
    run(c, {"XADD", "k", "MAXLEN", "~", "10", "2000", "f", "v"});
    // Nine nodes of 100 leave 1001 - 900 = 101; a tenth would leave only 1. The length actually
    // reached is sent with "=", so a replica ends up with the same entries even if its nodes are
    // split differently.
    EXPECT_EQ(rec.ops(), (std::vector<Args>{{"XADD", "k", "MAXLEN", "=", "101", "2000-0", "f", "v"}}));
    EXPECT_EQ(run(c, {"XLEN", "k"}), ":101\r\n");

    rec.clear();
    // A limit below a node's size removes nothing, yet the threshold is made exact.
    run(c, {"XADD", "k", "MINID", "~", "1999", "LIMIT", "50", "*", "f", "v"});
    // The first entry left is 905-0, because the nine nodes removed held 5-0 to 904-0. That
    // becomes the exact minimum.
    ASSERT_EQ(rec.ops().size(), 1u);
    const Args &op = rec.ops()[0];
    ASSERT_EQ(op.size(), 10u);
    EXPECT_EQ(Args(op.begin(), op.begin() + 7), (Args{"XADD", "k", "MINID", "=", "905-0", "LIMIT", "50"}));
    // The automatic ID depends on the clock, so the test can only check that the star was
    // replaced.
    EXPECT_NE(op[7], "*");
}

TEST_F(StreamPropagationTest, GroupReadsPropagateClaimsOrTheGroupPosition) {
    run(c, {"XADD", "k", "1-1", "f", "v"});
    run(c, {"XADD", "k", "1-2", "f", "v"});
    run(c, {"XGROUP", "CREATE", "k", "g", "0"});
    PropagationRecorder rec;
    run(c, {"XREADGROUP", "GROUP", "g", "alice", "COUNT", "1", "STREAMS", "k", ">"});
    ASSERT_EQ(rec.ops().size(), 1u);
    Args op = rec.ops()[0];
    ASSERT_EQ(op.size(), 14u);
    // The delivery time comes from the clock, so it is blanked before the comparison.
    op[7] = "<time>";
    // FORCE makes the receiver create the pending entry although it never served the read, and
    // LASTID moves its group position along.
    EXPECT_EQ(op, (Args{"XCLAIM", "k", "g", "alice", "0", "1-1", "TIME", "<time>", "RETRYCOUNT", "1", "FORCE",
                        "JUSTID", "LASTID", "1-1"}));

    rec.clear();
    run(c, {"XREADGROUP", "GROUP", "g", "bob", "NOACK", "STREAMS", "k", ">"});
    // With NOACK there is no pending entry to claim, so only the new consumer and the new group
    // position are sent.
    EXPECT_EQ(rec.ops(), (std::vector<Args>{{"XGROUP", "CREATECONSUMER", "k", "g", "bob"},
                                            {"XGROUP", "SETID", "k", "g", "1-2"}}));
    // The count of 1 is alice's entry from the first read.
    EXPECT_EQ(run(c, {"XPENDING", "k", "g"}).substr(0, 8), "*4\r\n:1\r\n");  // NOACK left no entry pending

    rec.clear();
    run(c, {"XCLAIM", "k", "g", "carol", "0", "1-1", "JUSTID"});
    ASSERT_EQ(rec.ops().size(), 1u);
    EXPECT_EQ(rec.ops()[0][3], "carol");
    // In the propagated XCLAIM, word 3 is the consumer and word 9 the value of RETRYCOUNT.
    EXPECT_EQ(rec.ops()[0][9], "1");  // JUSTID keeps the delivery count

    rec.clear();
    run(c, {"XCLAIM", "k", "g", "carol", "0", "9-9", "LASTID", "5-0"});  // nothing claimed
    // 9-9 is not pending, but LASTID still moved the group on, and without this command a replica
    // would miss it.
    EXPECT_EQ(rec.ops(), (std::vector<Args>{{"XGROUP", "SETID", "k", "g", "5-0"}}));

    rec.clear();
    run(c, {"XAUTOCLAIM", "k", "g", "dave", "0", "0"});
    ASSERT_EQ(rec.ops().size(), 1u);
    EXPECT_EQ(rec.ops()[0][0], "XCLAIM");
    EXPECT_EQ(rec.ops()[0][3], "dave");
    // Without JUSTID a claim counts as a delivery, so the count goes from 1 to 2.
    EXPECT_EQ(rec.ops()[0][9], "2");
}

TEST_F(StreamPropagationTest, ClaimedNackReplaysToTheSameState) {
    run(c, {"XADD", "k", "1-1", "f", "v"});
    run(c, {"XADD", "k", "1-2", "f", "v"});
    run(c, {"XGROUP", "CREATE", "k", "g", "0"});
    PropagationRecorder rec;
    run(c, {"XREADGROUP", "GROUP", "g", "alice", "STREAMS", "k", ">"});
    run(c, {"XCLAIM", "k", "g", "bob", "0", "1-1", "RETRYCOUNT", "7", "TIME", "1234"});
    // A copy, because the recorder is still active while these commands are replayed below.
    const std::vector<Args> ops = rec.ops();
    const std::string before = groupState(0);
    // Bob took over 1-1 with the time and count given; 1-2 stays with alice.
    EXPECT_EQ(before, "last 1-2; 1-1 bob 1234 7; 1-2 alice");

    // A second database replays what was propagated.
    client *replica = fake();
    run(replica, {"SELECT", "1"});
    // The setup ran before the recorder existed, so it is repeated by hand. Only the read and the
    // claim are replayed.
    run(replica, {"XADD", "k", "1-1", "f", "v"});
    run(replica, {"XADD", "k", "1-2", "f", "v"});
    run(replica, {"XGROUP", "CREATE", "k", "g", "0"});
    for (const Args &op : ops) run(replica, op);
    EXPECT_EQ(groupState(1), before);
}
// A write under a live snapshot works on a private copy: the snapshot keeps the stream, its
// groups and pending entries as they were, and the copy is deep.
TEST_F(StreamPropagationTest, WritesUnderASnapshotLeaveTheSnapshotsStreamAlone) {
    run(c, {"XADD", "k", "1-1", "f", "v"});
    run(c, {"XADD", "k", "1-2", "f", "v"});
    run(c, {"XGROUP", "CREATE", "k", "g", "0"});
    run(c, {"XREADGROUP", "GROUP", "g", "alice", "STREAMS", "k", ">"});
    const quarvDbPersistentDataSnapshot *snapshot = db->createSnapshot(getMvccTstamp(), false);
    ASSERT_NE(snapshot, nullptr);

    // Three writes touch different parts: the pending list, the entries and the consumers. Each
    // would show in the snapshot if the copy shared that part.
    EXPECT_EQ(run(c, {"XACK", "k", "g", "1-1"}), ":1\r\n");
    EXPECT_EQ(run(c, {"XADD", "k", "2-0", "f", "v"}), "$3\r\n2-0\r\n");
    EXPECT_EQ(run(c, {"XGROUP", "DELCONSUMER", "k", "g", "alice"}), ":1\r\n");

    sds k = sdsnew("k");
    const auto *o = static_cast<const qobj *>(snapshot->find_cached_threadsafe(k).val());
    sdsfree(k);
    ASSERT_NE(o, nullptr);
    // The cast is only there because streamLookupCG takes a stream that is not const; nothing is
    // changed through it.
    auto *old = static_cast<stream *>(const_cast<void *>(o->ptr()));
    EXPECT_EQ(old->length, 2u);
    streamCG *cg = streamLookupCG(old, szFromObj(str("g")));
    ASSERT_NE(cg, nullptr);
    EXPECT_EQ(raxSize(cg->pel), 2u);
    EXPECT_EQ(raxSize(cg->consumers), 1u);
    // In the live database the acknowledgement removed 1-1, and deleting alice removed 1-2 with
    // her. The group position stays.
    EXPECT_EQ(groupState(0), "last 1-2");
    // The pointers taken from the snapshot must not be used after this.
    db->endSnapshot(snapshot);
    EXPECT_EQ(run(c, {"XLEN", "k"}), ":3\r\n");
}

}  // namespace
