/*
 * Checks the replies of the OBJECT and MEMORY commands and the functions behind them: the size
 * estimate, the overhead figures and the memory doctor's text. Command tests send an argument
 * vector through a fake client and compare the raw protocol reply. To reach a given clock, counter
 * or policy they write the value's lru field or a global server setting directly, and the next
 * command sees it. The fixture puts those settings back after each test. The doctor test needs no
 * keyspace, as it hands made-up figures straight to the report function.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "clientdb.h"
#include "config.h"
#include "db.h"
#include "evict.h"
#include "networking.h"
#include "object.h"
#include "objectcommands.h"
#include "server.h"
#include "server_test_support.h"
#include "zmalloc.h"

namespace {

// Holds the fake client a test sends its commands through, and restores the three server settings
// that tests here change. These live in the global server object, so a value left behind would
// reach later tests.
class ObjectCommandTest : public KeyspaceTest {
protected:
    void SetUp() override {
        KeyspaceTest::SetUp();
        c = fake();
    }
    void TearDown() override {
        // The policy goes back to a fixed value and not a saved one. Tests rely on starting
        // without an LFU policy: the OBJECT FREQ test expects its refusal before it selects one.
        g_pserver->maxmemory_policy = MAXMEMORY_NO_EVICTION;
        g_pserver->lfu_decay_time = m_savedDecay;
        g_pserver->stream_node_max_entries = m_savedStreamEntries;
        KeyspaceTest::TearDown();
    }
    // Finds the stored value object itself, even when the key's expiry has passed, as the first
    // test shows. Because it is the object in the keyspace and no copy, writing its lru field
    // changes what the next OBJECT command reports.
    qobj *value(const std::string &key) { return objectCommandLookup(c, str(key)); }
    // Runs a command and parses its integer reply: ":197\r\n" gives 197, since stoll stops at the
    // carriage return. A reply of another type fails the expectation first, and stoll then throws
    // if no number follows the first byte.
    long long integerReply(const std::vector<std::string> &args) {
        const std::string r = run(c, args);
        EXPECT_EQ(r[0], ':') << r;
        return std::stoll(r.substr(1));
    }

    client *c = nullptr;

private:
    // Member initialisers run when the fixture object is built, before the test body can change
    // either setting.
    const int m_savedDecay = g_pserver->lfu_decay_time;
    const long long m_savedStreamEntries = g_pserver->stream_node_max_entries;
};

// OBJECT is no access: no expiry check (an expired key is still there to ask about), no
// touch of the clock, no hit or miss counted.
TEST_F(ObjectCommandTest, ObjectLooksWithoutExpiringTouchingOrCounting) {
    run(c, {"set", "k", "v"});
    db->setExpire(str("k"), nullptr, 1);  // long past
    qobj *o = value("k");
    ASSERT_NE(o, nullptr);
    // The clock is put 100 seconds back so that a touch would show. Right after SET the field
    // already holds the current second, and a touch within that second would leave it unchanged.
    o->lru = (LRU_CLOCK() - 100) & LRU_CLOCK_MAX;
    const unsigned lru = o->lru;
    const long long hits = g_pserver->stat_keyspace_hits, misses = g_pserver->stat_keyspace_misses;
    EXPECT_EQ(run(c, {"object", "encoding", "k"}), "$6\r\nembstr\r\n");
    EXPECT_EQ(run(c, {"object", "refcount", "k"}), ":1\r\n");  // the expire bit is not counted
    // A missing key gets the null of the client's protocol: "$-1" in RESP2, "_" for the client
    // made with 3.
    EXPECT_EQ(run(c, {"object", "encoding", "missing"}), "$-1\r\n");
    EXPECT_EQ(run(fake(3), {"object", "encoding", "missing"}), "_\r\n");
    EXPECT_EQ(o->lru, lru);
    // The key past its expiry is still counted, so the two commands that found it did not delete
    // it.
    EXPECT_EQ(db->size(), 1u);
    // Two commands found their key and two did not, yet neither counter moved.
    EXPECT_EQ(g_pserver->stat_keyspace_hits, hits);
    EXPECT_EQ(g_pserver->stat_keyspace_misses, misses);
}

// The idle time is the distance from the value's clock to now. A value clock ahead of now is read
// as one set before the clock wrapped, so the result never goes negative.
TEST_F(ObjectCommandTest, IdleTimeCountsSecondsAcrossTheClockWrap) {
    run(c, {"set", "k", "v"});
    qobj *o = value("k");
    // The third case sets the value one second ahead of now, which means nearly a full turn of the
    // clock has passed: now + LRU_CLOCK_MAX - (now + 1) = LRU_CLOCK_MAX - 1.
    const struct {
        int offset;  // of the value's clock from now
        long long idle;
    } cases[] = {{-100, 100}, {0, 0}, {1, LRU_CLOCK_MAX - 1}};
    for (const auto &tc : cases) {
        long long idle = -1;
        // Again when the clock ticked over between setting and reading.
        for (int attempt = 0; attempt < 3; attempt++) {
            const unsigned now = LRU_CLOCK();
            // The mask wraps the sum into the clock's range, whether the offset takes it below
            // zero or past the maximum.
            o->lru = (now + tc.offset) & LRU_CLOCK_MAX;
            idle = integerReply({"object", "idletime", "k"});
            if (LRU_CLOCK() == now) break;
        }
        EXPECT_EQ(idle, tc.idle) << tc.offset;
    }
    // Under an LFU policy the same lru field holds minutes and a counter instead of a clock, so an
    // idle time read from it would be meaningless and the command refuses.
    g_pserver->maxmemory_policy = MAXMEMORY_ALLKEYS_LFU;
    EXPECT_EQ(run(c, {"object", "idletime", "k"}),
              "-ERR An LFU maxmemory policy is selected, idle time not tracked. Please note that when switching "
              "between policies at runtime LRU and LFU data will take some time to adjust.\r\n");
}

// The counter loses one point for each lfu_decay_time minutes that have passed, stops at zero, and
// does not decay at all when the setting is 0. The command only reports the decayed figure under
// an LFU policy.
TEST_F(ObjectCommandTest, FreqIsTheDecayedLfuCounter) {
    run(c, {"set", "k", "v"});
    qobj *o = value("k");
    EXPECT_EQ(run(c, {"object", "freq", "k"}),
              "-ERR An LFU maxmemory policy is not selected, access frequency not tracked. Please note that when "
              "switching between policies at runtime LRU and LFU data will take some time to adjust.\r\n");
    g_pserver->maxmemory_policy = MAXMEMORY_VOLATILE_LFU;
    // Ten minutes at one point per two minutes take 5 off 200 and leave 195. With a decay time of
    // 0 the same ten minutes leave 200. Nine points off a counter of 4 stop at 0.
    const struct {
        unsigned long minutesAgo, counter;
        int decay;
        long long freq;
    } cases[] = {{0, 5, 1, 5}, {0, 255, 1, 255}, {3, 200, 1, 197}, {10, 200, 2, 195}, {10, 200, 0, 200}, {9, 4, 1, 0}};
    for (const auto &tc : cases) {
        g_pserver->lfu_decay_time = tc.decay;
        // The field packs the minutes above the low 8 bits, which hold the counter: minute 1000
        // with counter 200 is 1000 * 256 + 200 = 256200. The minutes are 16 bits wide, so the
        // subtraction is masked and stays right when it crosses the wrap.
        const unsigned long minutes = (LFUGetTimeInMinutes() - tc.minutesAgo) & 65535;
        o->lru = static_cast<unsigned>((minutes << 8) | tc.counter);
        EXPECT_EQ(integerReply({"object", "freq", "k"}), tc.freq) << tc.minutesAgo << " " << tc.counter;
    }
}

// A small integer such as 12 is stored as a shared object whose count is pinned at INT_MAX, so the
// figure does not say how many keys use it. The string "v" belongs to its key alone and shows 1.
TEST_F(ObjectCommandTest, RefcountShowsSharedIntegersAndLastModifiedNeedsAStamp) {
    run(c, {"set", "shared", "12"});
    run(c, {"set", "own", "v"});
    EXPECT_EQ(run(c, {"object", "refcount", "shared"}), ":2147483647\r\n");
    EXPECT_EQ(run(c, {"object", "refcount", "own"}), ":1\r\n");
    // Without active replication no value carries an MVCC stamp.
    EXPECT_EQ(run(c, {"object", "lastmodified", "own"}), ":-1\r\n");
}

TEST_F(ObjectCommandTest, SubcommandErrors) {
    // Only this opening is compared; what follows the quote is left open. A reply shorter than
    // this fails the comparison, since substr just returns what there is.
    const std::string syntax = "-ERR Unknown subcommand or wrong number of arguments for '";
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"object", "foo", "k"}, {"object", "encoding"}, {"object", "encoding", "k", "x"}, {"object", "help", "x"},
             {"memory", "foo"}, {"memory", "usage"}, {"memory", "stats", "x"}, {"memory", "doctor", "x"},
             {"memory", "purge", "x"}, {"memory", "malloc-stats", "x"}, {"memory", "help", "x"}}) {
        EXPECT_EQ(run(c, args).substr(0, syntax.size()), syntax) << args[0] << " " << args[1];
    }
    run(c, {"set", "k", "v"});
    // Options are read in pairs. A missing count, an unknown option and a negative count are
    // syntax errors, while a count that is no number has its own message. In the repeated option
    // the valid 1 does not excuse the later -2, so each occurrence is checked.
    const struct {
        std::vector<std::string> args;
        std::string reply;
    } usage[] = {
        {{"memory", "usage", "k", "samples", "-1"}, "-ERR syntax error\r\n"},
        {{"memory", "usage", "k", "samples"}, "-ERR syntax error\r\n"},
        {{"memory", "usage", "k", "count", "5"}, "-ERR syntax error\r\n"},
        {{"memory", "usage", "k", "samples", "x"}, "-ERR value is not an integer or out of range\r\n"},
        {{"memory", "usage", "k", "samples", "1", "samples", "-2"}, "-ERR syntax error\r\n"},
        {{"memory", "usage", "missing"}, "$-1\r\n"},
    };
    for (const auto &tc : usage) EXPECT_EQ(run(c, tc.args), tc.reply) << tc.args.back();
}

// MEMORY USAGE of a key comes near what deleting the key gives back, for every type and
// encoding: the estimate scales its samples to the whole value.
TEST_F(ObjectCommandTest, UsageOfEachTypeIsNearWhatTheKeyFrees) {
    using Commands = std::vector<std::vector<std::string>>;
    // Builds one command that adds n elements to the key named in head. With fScores a number goes
    // before each element, so zadd gets "0 m0 1 m1" as score and member. For hset the same number
    // is the field and the prefixed text its value.
    const auto many = [](std::vector<std::string> head, int n, const std::string &prefix, bool fScores) {
        for (int i = 0; i < n; i++) {
            if (fScores) head.push_back(std::to_string(i));
            head.push_back(prefix + std::to_string(i));
        }
        return Commands{head};
    };
    // The number of elements picks the encoding of a type: 100 sorted set members for the ziplist
    // case, 2000 for the skiplist case. Changing a count can move a case to another encoding.
    const struct {
        const char *what;
        Commands build;
    } cases[] = {
        {"raw string", {{"set", "k", std::string(5000, 'x')}}},
        {"quicklist", many({"rpush", "k"}, 5000, "element-", false)},
        {"intset", many({"sadd", "k"}, 400, "", false)},
        {"set table", many({"sadd", "k"}, 2000, "member-", false)},
        {"zset ziplist", many({"zadd", "k"}, 100, "m", true)},
        {"skiplist", many({"zadd", "k"}, 2000, "member-", true)},
        {"hash ziplist", many({"hset", "k"}, 200, "f", true)},
        {"hash table", many({"hset", "k"}, 2000, "field-", true)},
        {"stream", [] {
             Commands cmds;
             for (int i = 1; i <= 1000; i++)
                 cmds.push_back({"xadd", "k", std::to_string(i) + "-1", "field", "value-" + std::to_string(i)});
             // The group starts at 0, the beginning of the stream, and alice reads ten entries
             // without acknowledging them. The estimate therefore has to cover a group, a consumer
             // and pending entries besides the stream's own data.
             cmds.push_back({"xgroup", "create", "k", "g", "0"});
             cmds.push_back({"xreadgroup", "group", "g", "alice", "count", "10", "streams", "k", ">"});
             return cmds;
         }()},
        {"nested hash", [] {
             // Each command writes one field by its dotted path, so the 1000 fields end up in the
             // single key k, which is the one measured and deleted below.
             Commands cmds;
             for (int i = 0; i < 1000; i++) cmds.push_back({"tamzo.nhset", "k.field-" + std::to_string(i), "v"});
             return cmds;
         }()},
    };
    // Each case builds k from nothing and ends by deleting it. Without the delete the next case
    // would run its command against a value of another type.
    for (const auto &tc : cases) {
        for (const auto &cmd : tc.build) run(c, cmd);
        // For the command, SAMPLES 0 means measure every element. This differs from passing 0 to
        // objectComputeSize, which measures none of a sorted set's members.
        const long long estimate = integerReply({"memory", "usage", "k", "samples", "0"});
        const long long sampled = integerReply({"memory", "usage", "k"});
        // The delete itself, without a client's buffers moving meanwhile.
        qobj *key = str("k");
        zmalloc_flush_used_memory();
        // Read after the key object for the delete has been created, so that its allocation stays
        // out of the difference.
        const size_t before = zmalloc_used_memory_exact();
        // The value is freed before the call returns, so the second reading already shows the
        // memory given back. A failed delete would make the difference meaningless, hence the
        // assertion.
        ASSERT_TRUE(db->syncDelete(key)) << tc.what;
        const double freed = static_cast<double>(before - zmalloc_used_memory_exact());
        // The bounds are wide because the estimate is not exact: if the delete frees 100000 bytes,
        // anything between 50000 and 200000 passes.
        EXPECT_GT(estimate, freed * 0.5) << tc.what;
        EXPECT_LT(estimate, freed * 2) << tc.what;
        // Elements alike: five samples say about as much as all of them.
        EXPECT_NEAR(static_cast<double>(sampled), static_cast<double>(estimate), estimate * 0.2) << tc.what;
    }
}

// Only the first `samples` elements are measured; a list measures its first node even for 0.
TEST_F(ObjectCommandTest, SamplesBoundWhatIsMeasured) {
    // Member a has the lowest score and one byte; the other 200 members have 301 to 303 bytes
    // each. The set thus has 201 members, the count passed below to measure the whole of it.
    std::vector<std::string> zadd = {"zadd", "k", "0", "a"};
    for (int i = 1; i <= 200; i++) {
        zadd.push_back(std::to_string(i));
        zadd.push_back(std::string(300, 'x') + std::to_string(i));
    }
    run(c, zadd);
    qobj *o = value("k");
    ASSERT_EQ(o->encoding, static_cast<unsigned>(OBJ_ENCODING_SKIPLIST));
    const size_t none = objectComputeSize(o, 0), first = objectComputeSize(o, 1), all = objectComputeSize(o, 201);
    // The sampled size is scaled to the full length, so even a single sample adds the cost of 201
    // members, here of 201 short ones.
    EXPECT_LT(none, first);
    // The lowest-scored member, short, stands for all of them.
    EXPECT_LT((first - none) * 3, all - none);
    // A sample count far beyond the length measures just the members there are and must not
    // overflow on the way.
    EXPECT_EQ(objectComputeSize(o, LLONG_MAX), all);

    run(c, {"rpush", "l", "x"});
    EXPECT_GT(objectComputeSize(value("l"), 0), 56u);

    // Stream nodes: the first, of one entry (the node limit is checked when the next entry
    // comes), stands for every node but the last.
    g_pserver->stream_node_max_entries = 1;
    run(c, {"xadd", "s", "1-1", "f", "v"});
    run(c, {"xadd", "s", "2-1", "f", std::string(50, 'v')});
    // Raising the limit lets the later nodes hold many entries and grow far larger than the first.
    // One sample then takes those between the first and the last for tiny ones, which loses more
    // than 10000 bytes.
    g_pserver->stream_node_max_entries = 100;
    for (int i = 3; i <= 400; i++) run(c, {"xadd", "s", std::to_string(i) + "-1", "f", std::string(50, 'v')});
    EXPECT_GT(objectComputeSize(value("s"), LLONG_MAX), objectComputeSize(value("s"), 1) + 10000);
}

// Keys go into databases 0 and 3 only. The list has no gaps for the empty ones, so its second
// entry is database 3, and dbid, not the position in the list, tells which database an entry
// describes.
TEST_F(ObjectCommandTest, OverheadListsOnlyDatabasesWithKeys) {
    run(c, {"set", "a", "1"});
    run(c, {"select", "3"});
    run(c, {"set", "b", "1"});
    run(c, {"set", "c", "1"});
    std::unique_ptr<quarvMemOverhead> mh = getMemoryOverheadData();
    ASSERT_EQ(mh->db.size(), 2u);
    EXPECT_EQ(mh->db[0].dbid, 0u);
    EXPECT_EQ(mh->db[1].dbid, 3u);
    EXPECT_EQ(mh->total_keys, 3u);
    // Per key: its table entry and its value's header, plus the table's buckets.
    EXPECT_EQ(mh->db[1].overhead_ht_main, 2 * (24 + 16) + g_pserver->db[3]->slots() * 8);
    // Adds the parts up again to show that the total leaves none of them out and counts none
    // twice. The dataset is then whatever was allocated beyond that total.
    size_t overhead = mh->startup_allocated + mh->clients_normal + mh->clients_slaves + mh->repl_backlog +
                      mh->aof_buffer + mh->lua_caches;
    for (const auto &entry : mh->db) overhead += entry.overhead_ht_main + entry.overhead_ht_expires;
    EXPECT_EQ(mh->overhead_total, overhead);
    EXPECT_EQ(mh->dataset, mh->total_allocated - mh->overhead_total);
    // Three keys, a, b and c, share what was allocated since startup; the division drops the
    // remainder.
    EXPECT_EQ(mh->bytes_per_key, (mh->total_allocated - mh->startup_allocated) / 3);

    const size_t expires = mh->db[1].overhead_ht_expires;
    // Database 3 is still selected, so this reaches b. The figures in mh are those of its own
    // call, so a fresh set is needed to see the growth.
    run(c, {"expire", "b", "100"});
    EXPECT_GT(getMemoryOverheadData()->db[1].overhead_ht_expires, expires);
}

// The doctor's text, byte for byte, for each condition alone, none, several, and the
// thresholds themselves.
TEST(MemoryDoctorTest, ReportsEachIssueInItsPlace) {
    const std::string header = "Zub, I detected a few issues in this Tamzo instance memory implants:\n\n";
    const std::string footer = "I'm here to keep you safe, Zub. I want to help you.\n";
    const std::string empty =
        "Hi Zub, this instance is empty or is using very little memory, my issues detector can't be used in these "
        "conditions. Please, leave for your mission on Earth and fill it with some data. The new Zub and I will be "
        "back to our programming as soon as I finished rebooting.\n";
    const std::string healthy =
        "Hi Zub, I can't find any memory issue in your instance. I can only account for what occurs on this base.\n";
    const std::string peak =
        " * Peak memory: In the past this instance used more than 150% the memory that is currently using. The "
        "allocator is normally not able to release memory after a peak, so you can expect to see a big "
        "fragmentation ratio, however this is actually harmless and is only due to the memory peak, and if the "
        "Tamzo instance Resident Set Size (RSS) is currently bigger than expected, the memory will be used as soon "
        "as you fill the Tamzo instance with more data. If the memory peak was only occasional and you want to try "
        "to reclaim memory, please try the MEMORY PURGE command, otherwise the only other option is to shutdown and "
        "restart the instance.\n\n";
    constexpr size_t MiB = 1024 * 1024;
    // A base that raises no issue: the peak equals the total and each ratio is 1. At 100 MiB it is
    // also well above the size that counts as empty. Each case changes only the fields of the
    // condition it is after.
    const auto healthyFigures = [] {
        quarvMemOverhead mh;
        mh.total_allocated = mh.peak_allocated = 100 * MiB;
        mh.total_frag = mh.allocator_frag = mh.allocator_rss = mh.rss_extra = 1.0f;
        return mh;
    };
    // The peak is judged by its ratio to the total, and the limit itself is still healthy: 151 MiB
    // over 100 is reported, 150 over 100 is not.
    const struct {
        const char *what;
        // A plain function pointer is enough, as the lambdas below capture nothing.
        void (*set)(quarvMemOverhead &);
        // Buffer sizes are judged per client. With two clients, 409602 bytes give 204801 each, one
        // over 200 KiB. 409601 bytes divide down to exactly 204800 and are not reported.
        unsigned long clients, replicas, scripts;
        std::vector<std::string> paragraphs;  // each by its opening words; empty: healthy
    } cases[] = {
        {"nothing", [](quarvMemOverhead &) {}, 0, 0, 0, {}},
        {"peak", [](quarvMemOverhead &mh) { mh.peak_allocated = 151 * MiB; }, 0, 0, 0, {" * Peak memory:"}},
        {"peak at 1.5", [](quarvMemOverhead &mh) { mh.peak_allocated = 150 * MiB; }, 0, 0, 0, {}},
        {"total rss",
         [](quarvMemOverhead &mh) {
             // A high ratio is reported only when the bytes behind it are also many. One byte over
             // 10 MiB is enough; the next case has the same ratio at exactly 10 MiB and stays
             // healthy.
             mh.total_frag = 1.5f;
             mh.total_frag_bytes = 10 * MiB + 1;
         },
         0, 0, 0, {" * High total RSS:"}},
        {"total rss few bytes",
         [](quarvMemOverhead &mh) {
             mh.total_frag = 1.5f;
             mh.total_frag_bytes = 10 * MiB;
         },
         0, 0, 0, {}},
        {"allocator frag",
         [](quarvMemOverhead &mh) {
             mh.allocator_frag = 1.2f;
             mh.allocator_frag_bytes = 11 * MiB;
         },
         0, 0, 0, {" * High allocator fragmentation:"}},
        {"allocator rss",
         [](quarvMemOverhead &mh) {
             mh.allocator_rss = 1.2f;
             mh.allocator_rss_bytes = 11 * MiB;
         },
         0, 0, 0, {" * High allocator RSS overhead:"}},
        {"process rss",
         [](quarvMemOverhead &mh) {
             mh.rss_extra = 1.2f;
             mh.rss_extra_bytes = 11 * MiB;
         },
         0, 0, 0, {" * High process RSS overhead:"}},
        {"replica buffers", [](quarvMemOverhead &mh) { mh.clients_slaves = 21 * MiB; }, 0, 2, 0,
         {" * Big replica buffers:"}},
        {"client buffers", [](quarvMemOverhead &mh) { mh.clients_normal = 2 * 200 * 1024 + 2; }, 2, 0, 0,
         {" * Big client buffers:"}},
        {"client buffers at the limit", [](quarvMemOverhead &mh) { mh.clients_normal = 2 * 200 * 1024 + 1; }, 2, 0,
         0, {}},
        {"scripts", [](quarvMemOverhead &) {}, 0, 0, 1001, {" * Many scripts:"}},
        {"several in report order",
         [](quarvMemOverhead &mh) {
             // Client buffers are set before replica buffers here, yet the replica paragraph is
             // expected first: the order belongs to the report.
             mh.peak_allocated = 200 * MiB;
             mh.clients_normal = 300 * 1024;
             mh.clients_slaves = 11 * MiB;
         },
         1, 1, 1001, {" * Peak memory:", " * Big replica buffers:", " * Big client buffers:", " * Many scripts:"}},
    };
    for (const auto &tc : cases) {
        quarvMemOverhead mh = healthyFigures();
        tc.set(mh);
        sds report = memoryDoctorReport(mh, tc.clients, tc.replicas, tc.scripts);
        // The caller owns the returned sds. It is copied and freed before the checks, so an
        // assertion that ends the test early leaks nothing.
        const std::string text(report, sdslen(report));
        sdsfree(report);
        // A healthy instance gets one sentence of its own, without the header and footer checked
        // below.
        if (tc.paragraphs.empty()) {
            EXPECT_EQ(text, healthy) << tc.what;
            continue;
        }
        ASSERT_EQ(text.substr(0, header.size()), header) << tc.what;
        // Guards the size subtractions below, which are unsigned and would wrap around for a text
        // shorter than the footer.
        ASSERT_GE(text.size(), header.size() + footer.size()) << tc.what;
        EXPECT_EQ(text.substr(text.size() - footer.size()), footer) << tc.what;
        // The paragraphs between, each ending in a blank line.
        std::vector<std::string> found;
        // Each pass cuts one paragraph together with its closing blank line and goes on right
        // behind it, until only the footer is left.
        for (size_t at = header.size(); at < text.size() - footer.size();) {
            const size_t end = text.find("\n\n", at);
            ASSERT_NE(end, std::string::npos) << tc.what;
            found.push_back(text.substr(at, end + 2 - at));
            at = end + 2;
        }
        // The loop below indexes both lists by the same counter, so their lengths have to agree
        // first.
        ASSERT_EQ(found.size(), tc.paragraphs.size()) << tc.what;
        for (size_t i = 0; i < found.size(); i++)
            EXPECT_EQ(found[i].substr(0, tc.paragraphs[i].size()), tc.paragraphs[i]) << tc.what;
        if (tc.paragraphs[0] == " * Peak memory:") {
            EXPECT_EQ(found[0], peak);
        }
        // The report names the allocator and its version, so this text has to follow when the
        // build uses another one.
        const std::string allocatorNamed = "currently used allocator is \"jemalloc-5.2.1\".\n\n";
        if (tc.paragraphs[0] == " * High total RSS:") {
            EXPECT_EQ(found[0].substr(found[0].size() - allocatorNamed.size()), allocatorNamed);
        }
    }

    // Below 5 MiB the instance counts as empty and nothing else is judged; at exactly 5 MiB the
    // normal report applies.
    quarvMemOverhead mh = healthyFigures();
    for (const auto &[total, text] : {std::pair{5 * MiB - 1, empty}, {5 * MiB, healthy}}) {
        // The peak moves along with the total. Left at 100 MiB it would be twenty times the total
        // and bring in the peak paragraph.
        mh.total_allocated = mh.peak_allocated = total;
        sds report = memoryDoctorReport(mh, 0, 0, 0);
        EXPECT_EQ(std::string(report, sdslen(report)), text) << total;
        sdsfree(report);
    }
}

}  // namespace
