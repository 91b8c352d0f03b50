/*
 * Runs the debug command and the digest functions against a real keyspace and checks the replies
 * byte by byte. Commands go through fake clients and come back as raw protocol text, so the
 * expected strings spell out the framing. Most digest tests follow one pattern: take a digest,
 * change the data or its layout, then compare, with forty zeros standing for an empty dataset or a
 * missing key. The server settings are process-wide, so a test that changes a limit or the log
 * path has to put it back for the tests after it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "debug.h"
#include "sha1.h"
#include "server_test_support.h"

namespace {

// Each snprintf writes two digits and a terminator that the next round overwrites. The last one
// starts at 38 and fills 38 to 40, so 41 bytes is an exact fit.
std::string hex(const unsigned char d[20]) {
    char buf[41];
    for (int j = 0; j < 20; j++) snprintf(buf + 2 * j, 3, "%02x", d[j]);
    return buf;
}

class DebugTest : public KeyspaceTest {
protected:
    // Uses EXPECT and not ASSERT because gtest's fatal checks can't be used in a function that
    // returns a value.
    std::string digest() {
        unsigned char d[20];
        EXPECT_TRUE(computeDatasetDigest(d));
        return hex(d);
    }
};

// Both buffers of a pair start as zeros and take in the same two strings, so the order is the one
// thing that can make them differ.
TEST(DigestTest, MixOrderMattersXorOrderDoesNot) {
    unsigned char a[20] = {}, b[20] = {};
    xorDigest(a, "one", 3);
    xorDigest(a, "two", 3);
    xorDigest(b, "two", 3);
    xorDigest(b, "one", 3);
    EXPECT_EQ(hex(a), hex(b));
    unsigned char c[20] = {}, d[20] = {};
    mixDigest(c, "one", 3);
    mixDigest(c, "two", 3);
    mixDigest(d, "two", 3);
    mixDigest(d, "one", 3);
    EXPECT_NE(hex(c), hex(d));
    // xor-in is the SHA-1 of the data: "abc" has a well-known one.
    unsigned char e[20] = {};
    xorDigest(e, "abc", 3);
    EXPECT_EQ(hex(e), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST_F(DebugTest, DigestOfStringsIgnoresEncodingAndOrderButNotValuesOrExpiry) {
    const std::string empty(40, '0');
    // Also proves that the fixture hands over an empty keyspace, which the later comparisons build
    // on.
    EXPECT_EQ(digest(), empty);
    client *c = fake();
    run(c, {"set", "a", "1"});
    run(c, {"set", "b", "12345"});
    const std::string first = digest();
    EXPECT_NE(first, empty);

    // The same dataset built the other way round, "12345" as a raw string.
    for (int j = 0; j < cserver.dbnum; j++) g_pserver->db[j]->clear(false, nullptr);
    run(c, {"set", "b", "1234"});
    run(c, {"append", "b", "5"});
    // Written last here but first in the original build, so a digest that depended on key order
    // would differ.
    run(c, {"set", "a", "1"});
    EXPECT_EQ(digest(), first);

    // Each undo must restore the dataset exactly, because every row is compared with the same
    // first digest. The second row adds a key with an empty value, which has to count as well.
    const struct {
        std::vector<std::string> change, undo;
    } changes[] = {
        {{"set", "a", "2"}, {"set", "a", "1"}},
        {{"set", "c", ""}, {"del", "c"}},
        {{"expire", "a", "100"}, {"persist", "a"}},
    };
    for (const auto &tc : changes) {
        run(c, tc.change);
        EXPECT_NE(digest(), first) << tc.change[0];
        run(c, tc.undo);
        EXPECT_EQ(digest(), first) << tc.undo[0];
    }
    // The last undo removed the expiry from a, so this sets a new one. Its presence changes the
    // digest, but 100 and 5000 seconds must give the same result.
    run(c, {"expire", "a", "100"});
    const std::string expiring = digest();
    run(c, {"expire", "a", "5000"});
    EXPECT_EQ(digest(), expiring);  // when it expires does not count
}

TEST_F(DebugTest, DigestValueRepliesPerKey) {
    client *c = fake();
    run(c, {"set", "k", "v"});
    const std::string reply = run(c, {"debug", "digest-value", "k", "missing"});
    EXPECT_EQ(reply.substr(0, 5), "*2\r\n+");
    EXPECT_NE(reply.find("+" + std::string(40, '0') + "\r\n"), std::string::npos) << reply;
    // A status line is 1 + 40 + 2 = 43 bytes, so the zeros must be the last of the two lines. As
    // find returns the first match, this also shows that the digest of k is not zeros.
    EXPECT_EQ(reply.find("+" + std::string(40, '0') + "\r\n"), reply.size() - 43);
    EXPECT_EQ(run(c, {"debug", "digest-value"}), "*0\r\n");
}

// The encoding limits each type's compact form depends on, put back after each test.
class DigestEncodingTest : public DebugTest {
protected:
    // The base fixture is set up first and torn down last, so the limits are read and restored
    // while it is in place.
    void SetUp() override {
        DebugTest::SetUp();
        // The list is matched to the fields of m_saved by position. Several neighbours share a
        // type, so a swapped pair would still compile and restore the wrong limits.
        m_saved = {g_pserver->list_max_ziplist_size, g_pserver->list_compress_depth,
                   g_pserver->set_max_intset_entries, g_pserver->zset_max_ziplist_entries,
                   g_pserver->hash_max_ziplist_entries, g_pserver->stream_node_max_entries};
    }
    void TearDown() override {
        g_pserver->list_max_ziplist_size = m_saved.listSize;
        g_pserver->list_compress_depth = m_saved.listDepth;
        g_pserver->set_max_intset_entries = m_saved.setEntries;
        g_pserver->zset_max_ziplist_entries = m_saved.zsetEntries;
        g_pserver->hash_max_ziplist_entries = m_saved.hashEntries;
        g_pserver->stream_node_max_entries = m_saved.streamEntries;
        DebugTest::TearDown();
    }

    // Returns the whole reply with its array header, so callers compare it with framed text. The
    // expected 47 bytes are "*1\r\n", a plus sign, 40 digits and the line end. A missing key has
    // the same length, so callers that need a real value also compare with the zeros.
    std::string valueDigest(client *c, const std::string &key) {
        const std::string reply = run(c, {"debug", "digest-value", key});
        EXPECT_EQ(reply.size(), 4u + 1 + 40 + 2) << reply;  // one status line of 40 hex digits
        return reply;
    }

private:
    struct {
        int listSize, listDepth;
        size_t setEntries, zsetEntries, hashEntries;
        long long streamEntries;
    } m_saved{};
};

// The same contents in a compact and in a full layout digest alike; one element changed
// changes the digest.
TEST_F(DigestEncodingTest, EachTypeDigestsItsContentsWhateverTheEncoding) {
    using Commands = std::vector<std::vector<std::string>>;
    // One row for each type: layout sets the limits, build creates the key k under them, and
    // change alters its contents afterwards. The layout lambdas capture nothing, which lets them
    // convert to plain function pointers.
    const struct {
        const char *type;
        void (*layout)(bool fFull);
        const char *compact, *full;  // OBJECT ENCODING of each layout
        Commands build, change;
    } cases[] = {
        {"list",
         [](bool fFull) {
             // One element per node, the inner nodes compressed.
             g_pserver->list_max_ziplist_size = fFull ? 1 : -2;
             // With one element per node the six elements make six nodes. The run of 100 c's is
             // the fifth, so it lies in an inner node and gives the compression something to work
             // on.
             g_pserver->list_compress_depth = fFull ? 1 : 0;
         },
         "quicklist", "quicklist", {{"rpush", "k", "a", "1", "bb", "-20", std::string(100, 'c'), "d"}},
         {{"lset", "k", "2", "b"}}},
        {"set", [](bool fFull) { g_pserver->set_max_intset_entries = fFull ? 0 : 512; }, "intset", "hashtable",
         {{"sadd", "k", "3", "-1", "12", "100000000000"}}, {{"srem", "k", "12"}, {"sadd", "k", "13"}}},
        {"zset", [](bool fFull) { g_pserver->zset_max_ziplist_entries = fFull ? 0 : 128; }, "ziplist", "skiplist",
         {{"zadd", "k", "1", "a", "2.5", "12", "-3", "c", "1e300", "big"}}, {{"zadd", "k", "2.25", "12"}}},
        {"hash", [](bool fFull) { g_pserver->hash_max_ziplist_entries = fFull ? 0 : 512; }, "ziplist",
         "hashtable", {{"hset", "k", "f", "1", "12", "v", "g", "-7"}}, {{"hset", "k", "12", "w"}}},
        {"stream", [](bool fFull) { g_pserver->stream_node_max_entries = fFull ? 1 : 100; }, "stream", "stream",
         {{"xadd", "k", "1-1", "a", "1", "b", "x"},
          {"xadd", "k", "1-2", "a", "2", "b", "y"},
          {"xadd", "k", "2-0", "c", "12"},
          {"xgroup", "create", "k", "g", "0"}},
         {{"xdel", "k", "1-2"}}},
    };
    client *c = fake();
    for (const auto &tc : cases) {
        std::string digests[2];
        // Compact comes first, so digests[0] is the compact layout and digests[1] the full one.
        // The key is left in its full layout for the change below.
        for (bool fFull : {false, true}) {
            tc.layout(fFull);
            // Without this the second build would add to the first, doubling the list for example,
            // and the next type would meet a key of the wrong type. The replies to the build
            // commands are not checked here, so such errors would surface later as odd digests.
            run(c, {"del", "k"});
            for (const auto &cmd : tc.build) run(c, cmd);
            const std::string enc = fFull ? tc.full : tc.compact;
            // Confirms that the limit took effect, for example "$6\r\nintset\r\n" for the compact
            // set. For list and stream both layouts have the same name, so there it confirms the
            // type alone.
            ASSERT_EQ(run(c, {"object", "encoding", "k"}), "$" + std::to_string(enc.size()) + "\r\n" + enc + "\r\n")
                << tc.type;
            digests[fFull] = valueDigest(c, "k");
        }
        EXPECT_EQ(digests[0], digests[1]) << tc.type;
        // Two missing keys would also digest alike, so equality above proves nothing unless the
        // value is there.
        EXPECT_NE(digests[1], "*1\r\n+" + std::string(40, '0') + "\r\n") << tc.type;
        // The changes are small on purpose: the set swaps 12 for 13 and keeps four members, and
        // the sorted set moves one score from 2.5 to 2.25.
        for (const auto &cmd : tc.change) run(c, cmd);
        EXPECT_NE(valueDigest(c, "k"), digests[1]) << tc.type;
    }
    // The dataset digest covers them all.
    unsigned char d[20];
    EXPECT_TRUE(computeDatasetDigest(d));
}

// A list is ordered; a stream's consumer groups are not part of its contents.
TEST_F(DigestEncodingTest, ListOrderCountsAndStreamGroupsDoNot) {
    client *c = fake();
    run(c, {"rpush", "l1", "a", "b"});
    run(c, {"rpush", "l2", "b", "a"});
    EXPECT_NE(valueDigest(c, "l1"), valueDigest(c, "l2"));
    run(c, {"xadd", "s", "1-1", "f", "v"});
    const std::string before = valueDigest(c, "s");
    run(c, {"xgroup", "create", "s", "g", "0"});
    // Delivers 1-1 to alice, so the group now has a consumer and a pending entry. Neither may show
    // in the digest.
    run(c, {"xreadgroup", "group", "g", "alice", "streams", "s", ">"});
    EXPECT_EQ(valueDigest(c, "s"), before);
}

// Builds the same tree under a and b, with the paths applied in opposite order, then alters b and
// compares it with the untouched a.
TEST_F(DigestEncodingTest, NestedHashesDigestTheirTreeWhateverTheInsertionOrder) {
    client *c = fake();
    const std::vector<std::vector<std::string>> paths = {
        {"tamzo.nhset", "a.x", "1"}, {"tamzo.nhset", "a.y.z", "2"}, {"tamzo.nhset", "a.l", "p", "q"},
        {"tamzo.nhset", "a.y.w", "3"}};
    for (const auto &cmd : paths) run(c, cmd);
    for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
        std::vector<std::string> cmd = *it;
        // The first letter of the path is the key, so "a.y.z" becomes "b.y.z". The command is a
        // copy, which leaves the paths for a as they were.
        cmd[1][0] = 'b';
        run(c, cmd);
    }
    const std::string a = valueDigest(c, "a");
    EXPECT_EQ(a, valueDigest(c, "b"));
    EXPECT_NE(a, "*1\r\n+" + std::string(40, '0') + "\r\n");

    // Covers a changed leaf, a single value turned into two, two values swapped, and a new field.
    // The new b.y.v holds 3, the same as b.y.w, so field names have to count and not just values.
    const struct {
        std::vector<std::string> change, undo;
    } changes[] = {
        {{"tamzo.nhset", "b.y.z", "9"}, {"tamzo.nhset", "b.y.z", "2"}},
        {{"tamzo.nhset", "b.x", "1", "2"}, {"tamzo.nhset", "b.x", "1"}},
        {{"tamzo.nhset", "b.l", "q", "p"}, {"tamzo.nhset", "b.l", "p", "q"}},
        {{"tamzo.nhset", "b.y.v", "3"}, {}},  // last: a field added deeper down
    };
    for (const auto &tc : changes) {
        run(c, tc.change);
        EXPECT_NE(valueDigest(c, "b"), a) << tc.change[1];
        // A row without an undo leaves b changed, so any row after it would fail its comparison
        // with a.
        if (!tc.undo.empty()) {
            run(c, tc.undo);
            EXPECT_EQ(valueDigest(c, "b"), a) << tc.undo[1];
        }
    }
    unsigned char d[20];
    // The keyspace holds nested hashes here, so the walk over the whole dataset has to accept that
    // type too.
    EXPECT_TRUE(computeDatasetDigest(d));
}

// Too few arguments, too many, and an unknown name all get the same error. For populate both ends
// are tried: none and four, where one to three are accepted.
TEST_F(DebugTest, SubcommandArgumentCounts) {
    client *c = fake();
    const std::string syntax = "-ERR Unknown subcommand or wrong number of arguments";
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"debug", "digest", "x"}, {"debug", "sleep"}, {"debug", "populate"},
             {"debug", "populate", "1", "p", "3", "4"}, {"debug", "log"}, {"debug", "nosuch"}}) {
        EXPECT_EQ(run(c, args).substr(0, syntax.size()), syntax) << args[1];
    }
    // Subcommand names match in any case.
    EXPECT_EQ(run(c, {"DEBUG", "Log", "hello"}), "+OK\r\n");
}

TEST_F(DebugTest, ProtocolTypesInBothProtocols) {
    // Expected replies for protocol 2 and 3. Types that protocol 2 lacks are flattened: the map of
    // 3 pairs becomes an array of 6 with booleans as 0 and 1, and the attribute is dropped,
    // leaving the reply after it. The verbatim length grows from 25 to 29 because protocol 3
    // counts the "txt:" prefix.
    const struct {
        const char *type;
        std::string qsp2, qsp3;
    } cases[] = {
        {"string", "$11\r\nHello World\r\n", "$11\r\nHello World\r\n"},
        {"integer", ":12345\r\n", ":12345\r\n"},
        {"null", "$-1\r\n", "_\r\n"},
        {"array", "*3\r\n:0\r\n:1\r\n:2\r\n", "*3\r\n:0\r\n:1\r\n:2\r\n"},
        {"set", "*3\r\n:0\r\n:1\r\n:2\r\n", "~3\r\n:0\r\n:1\r\n:2\r\n"},
        {"map", "*6\r\n:0\r\n:0\r\n:1\r\n:1\r\n:2\r\n:0\r\n", "%3\r\n:0\r\n#f\r\n:1\r\n#t\r\n:2\r\n#f\r\n"},
        {"TRUE", ":1\r\n", "#t\r\n"},
        {"attrib", "$39\r\nSome real reply following the attribute\r\n",
         "|1\r\n$14\r\nkey-popularity\r\n*2\r\n$7\r\nkey:123\r\n:90\r\n$39\r\nSome real reply following the "
         "attribute\r\n"},
        {"verbatim", "$25\r\nThis is a verbatim\nstring\r\n", "=29\r\ntxt:This is a verbatim\nstring\r\n"},
        {"nosuch", "-ERR Wrong protocol type name.", "-ERR Wrong protocol type name."},
    };
    for (const auto &tc : cases) {
        const std::string r2 = run(fake(2), {"debug", "protocol", tc.type});
        const std::string r3 = run(fake(3), {"debug", "protocol", tc.type});
        // Compares a prefix, so the error rows need to give just the start of the message.
        EXPECT_EQ(r2.substr(0, tc.qsp2.size()), tc.qsp2) << tc.type;
        EXPECT_EQ(r3.substr(0, tc.qsp3.size()), tc.qsp3) << tc.type;
    }
    const std::string push = run(fake(3), {"debug", "protocol", "push"});
    const std::string pushed = ">2\r\n$16\r\nserver-cpu-usage\r\n:42\r\n$40\r\nSome real reply following the push reply\r\n";
    // The push message comes ahead of the command's ordinary reply in the same output, so both are
    // compared in full. Protocol 2 has no push type and gets an error instead.
    EXPECT_EQ(push, pushed);
    EXPECT_EQ(run(fake(2), {"debug", "protocol", "push"}).substr(0, 4), "-ERR");
}

// With key:1 already there, the first populate adds key:0 and key:2 and the second adds nothing,
// so the size stays 3 and key:1 keeps its own value.
TEST_F(DebugTest, PopulateCreatesOnlyMissingKeys) {
    client *c = fake();
    run(c, {"set", "key:1", "mine"});
    EXPECT_EQ(run(c, {"debug", "populate", "3"}), "+OK\r\n");
    EXPECT_EQ(run(c, {"debug", "populate", "3"}), "+OK\r\n");
    EXPECT_EQ(run(c, {"dbsize"}), ":3\r\n");
    EXPECT_EQ(run(c, {"get", "key:0"}), "$7\r\nvalue:0\r\n");
    EXPECT_EQ(run(c, {"get", "key:1"}), "$4\r\nmine\r\n");
    EXPECT_EQ(run(c, {"debug", "populate", "2", "p", "4"}), "+OK\r\n");
    // The third argument fixes the value's size: "value:1" is cut to 4 bytes here, and "value:0"
    // is padded with three zero bytes to reach 10 below.
    EXPECT_EQ(run(c, {"get", "p:1"}), "$4\r\nvalu\r\n");
    EXPECT_EQ(run(c, {"debug", "populate", "1", "z", "10"}), "+OK\r\n");
    // The length is given because a string built from the bare literal would stop at the first
    // zero byte: 5 for the header, 10 for the value and 2 for the line end make 17.
    EXPECT_EQ(run(c, {"get", "z:0"}), std::string("$10\r\nvalue:0\0\0\0\r\n", 17));
    EXPECT_EQ(run(c, {"debug", "populate", "-1"}), "-ERR value is out of range, must be positive\r\n");
}

TEST_F(DebugTest, ErrorReplacesLineBreaks) {
    // The carriage return and the line feed each become a space, hence two spaces. Left in, they
    // would end the error line early and the rest would be read as another reply.
    EXPECT_EQ(run(fake(), {"debug", "error", "CODE bad\r\nthing"}), "-CODE bad  thing\r\n");
}

TEST_F(DebugTest, KeyInspection) {
    client *c = fake();
    run(c, {"set", "s", std::string(50, 'x')});
    run(c, {"set", "n", "42"});
    const std::string sdslen = run(c, {"debug", "sdslen", "s"});
    // rfind from position 0 can match only at the start, so this is a prefix check. The allocation
    // sizes that follow depend on the allocator and are not compared.
    EXPECT_EQ(sdslen.rfind("+key_sds_len:1, key_sds_avail:0, key_zmalloc: ", 0), 0u) << sdslen;
    EXPECT_NE(sdslen.find("val_sds_len:50, "), std::string::npos) << sdslen;
    // The value 42 is stored as an integer, so it has no string header to measure.
    EXPECT_EQ(run(c, {"debug", "sdslen", "n"}), "-ERR Not an sds encoded string.\r\n");
    EXPECT_EQ(run(c, {"debug", "sdslen", "missing"}), "-ERR no such key\r\n");
    EXPECT_EQ(run(c, {"debug", "htstats-key", "s"}),
              "-ERR The value stored at the specified key is not represented using an hash table\r\n");
    EXPECT_EQ(run(c, {"debug", "ziplist", "s"}), "-ERR Not a ziplist encoded object.\r\n");
    EXPECT_EQ(run(c, {"debug", "htstats", "99"}), "-ERR Out of range database\r\n");
    const std::string htstats = run(c, {"debug", "htstats", "0"});
    EXPECT_NE(htstats.find("[Dictionary HT]\n"), std::string::npos) << htstats;
    // Neither key was given an expiry, so the second table is empty and reports that in place of
    // statistics.
    EXPECT_NE(htstats.find("[Expires set]\nNo stats available for empty dictionaries\n"), std::string::npos)
        << htstats;
}

TEST_F(DebugTest, ObjectShowsTheHeaderTheSnapshotLengthAndTheListNodes) {
    client *c = fake();
    const struct {
        std::string value, encoding;
        int saved;  // a length byte and the text, or a type byte and a 16-bit integer
    } strings[] = {{"hello", "embstr", 6}, {"12345", "int", 3}};
    for (const auto &tc : strings) {
        run(c, {"set", "s", tc.value});
        // The address and the clock fields differ from run to run, so they are matched by shape.
        // The encoding and the length are exact, and regex_match requires the whole reply to fit.
        const std::regex shape("\\+Value at:0x[0-9a-f]+ refcount:1 encoding:" + tc.encoding +
                               " serializedlength:" + std::to_string(tc.saved) + " lru:[0-9]+ lru_seconds_idle:[0-9]+\r\n");
        const std::string r = run(c, {"debug", "object", "s"});
        EXPECT_TRUE(std::regex_match(r, shape)) << r;
    }
    const int fill = g_pserver->list_max_ziplist_size, depth = g_pserver->list_compress_depth;
    // Two elements per node turn a to e into the nodes ab, cd and e: 3 nodes, 5 / 3 = 1.67 on
    // average, and with one node left plain at each end just the middle one is compressed.
    g_pserver->list_max_ziplist_size = 2;
    g_pserver->list_compress_depth = 1;
    run(c, {"rpush", "l", "a", "b", "c", "d", "e"});
    // Put back straight after the push, as this fixture does not save the limits. The list keeps
    // those it was built with, so the reply still shows a maximum of 2.
    g_pserver->list_max_ziplist_size = fill;
    g_pserver->list_compress_depth = depth;
    const std::string r = run(c, {"debug", "object", "l"});
    const std::regex shape(".* encoding:quicklist serializedlength:[1-9][0-9]* .* ql_nodes:3 ql_avg_node:1.67 "
                           "ql_ziplist_max:2 ql_compressed:1 ql_uncompressed_size:[1-9][0-9]*\r\n");
    EXPECT_TRUE(std::regex_match(r, shape)) << r;
    run(c, {"tamzo.nhset", "n.f", "v"});
    EXPECT_NE(run(c, {"debug", "object", "n"}).find(" serializedlength:0 "), std::string::npos);
    EXPECT_EQ(run(c, {"debug", "object", "missing"}), "-ERR no such key\r\n");
}

// The assertion's client context shows the redacted vector, never the secret.
TEST_F(DebugTest, AssertionClientContextPrintsTheRedactedArguments) {
    // An array and not a pointer to a literal, because mkstemp writes the chosen name over the
    // X's.
    char path[] = "/tmp/tamzo-debug-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_NE(fd, -1);
    close(fd);
    char *savedLogfile = g_pserver->logfile;
    // The global now points into this function's stack, so it must be restored before the test
    // returns. That is why the fatal check on the file comes before this line.
    g_pserver->logfile = path;

    client *c = fake();
    ArgVector argv({"auth", "hunter2"});
    c->argv = argv.argv();
    c->argc = argv.argc();
    redactClientCommandArgument(c, 1);
    _serverAssertPrintClientInfo(c);
    // The client merely borrowed the vector, so it is detached before argv goes out of scope.
    c->argv = nullptr;
    c->argc = 0;
    freeClientOriginalArgv(c);

    g_pserver->logfile = savedLogfile;
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    // The text has already been copied into the stream, so the file can be removed before the
    // checks run.
    unlink(path);
    const std::string log = ss.str();
    EXPECT_NE(log.find("client->argv[0] = \"auth\""), std::string::npos) << log;
    EXPECT_NE(log.find("client->argv[1] = \"(redacted)\""), std::string::npos) << log;
    // The two checks above show that the arguments did reach the log, so the missing password is
    // not just the result of an empty file.
    EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
}

}  // namespace
