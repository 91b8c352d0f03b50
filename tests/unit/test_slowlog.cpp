/*
 * Tests how commands enter the slow log and how SLOWLOG reports them. Most tests push entries
 * directly with a made-up duration, so no result depends on real timing; the last ones also run
 * commands through fake clients, which may themselves be logged while the threshold is not
 * negative. New entries go to the head of a global list, and the threshold and maximum length are
 * global too, so the fixture saves both settings and empties the list around each test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "blocked.h"
#include "server_test_support.h"
#include "slowlog.h"

namespace {

class SlowlogTest : public ClientTest {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        m_savedThreshold = g_pserver->slowlog_log_slower_than;
        m_savedMaxLen = g_pserver->slowlog_max_len;
        // A duration equal to the threshold counts as slow, so 0 logs even the smallest durations
        // used below.
        g_pserver->slowlog_log_slower_than = 0;
        g_pserver->slowlog_max_len = 128;
        listEmpty(g_pserver->slowlog);
    }
    void TearDown() override {
        listEmpty(g_pserver->slowlog);
        g_pserver->slowlog_log_slower_than = m_savedThreshold;
        g_pserver->slowlog_max_len = m_savedMaxLen;
        ClientTest::TearDown();
    }

    void push(client *c, const std::vector<std::string> &args, long long duration) {
        // These arguments go out of scope when push returns, so whatever a test reads from the
        // entry afterwards must be held by the entry itself.
        ArgVector argv(args);
        slowlogPushEntryIfNeeded(c, argv.argv(), argv.argc(), duration);
    }
    // Reads the head node without checking for one, so the log must not be empty.
    static slowlogEntry *newest() { return static_cast<slowlogEntry *>(listNodeValue(listFirst(g_pserver->slowlog))); }
    static std::vector<std::string> loggedArgs(const slowlogEntry *se) {
        std::vector<std::string> out;
        for (int j = 0; j < se->argc; j++) out.push_back(objectText(se->argv[j]));
        return out;
    }

private:
    long long m_savedThreshold = 0;
    unsigned long m_savedMaxLen = 0;
};

TEST_F(SlowlogTest, ThresholdDecidesWhatIsLogged) {
    client *c = fake();
    g_pserver->slowlog_log_slower_than = 1000;
    push(c, {"get", "fast"}, 999);
    EXPECT_EQ(listLength(g_pserver->slowlog), 0u);
    push(c, {"get", "exact"}, 1000);
    // Stops the test if nothing was logged, since newest() needs an entry to read.
    ASSERT_EQ(listLength(g_pserver->slowlog), 1u);
    EXPECT_EQ(newest()->duration, 1000);
    EXPECT_EQ(loggedArgs(newest()), (std::vector<std::string>{"get", "exact"}));
}

TEST_F(SlowlogTest, ManyArgumentsKeepThirtyOneAndSayHowManyMore) {
    std::vector<std::string> args;
    for (int j = 0; j < 40; j++) args.push_back("a" + std::to_string(j));
    push(fake(), args, 5);
    const std::vector<std::string> logged = loggedArgs(newest());
    // The entry holds 32 arguments at most. With 40 given, the first 31 are kept and the last
    // place goes to the note, which counts 40 - 31 = 9.
    ASSERT_EQ(logged.size(), 32u);
    EXPECT_EQ(logged[30], "a30");
    EXPECT_EQ(logged[31], "... (9 more arguments)");
}

// At exactly 32 no note is needed, so the last place holds the real argument "a31".
TEST_F(SlowlogTest, ExactlyThirtyTwoArgumentsAreAllKept) {
    std::vector<std::string> args;
    for (int j = 0; j < 32; j++) args.push_back("a" + std::to_string(j));
    push(fake(), args, 5);
    EXPECT_EQ(loggedArgs(newest()), args);
}

TEST_F(SlowlogTest, LongArgumentIsCutAtOneHundredTwentyEightBytes) {
    push(fake(), {"set", "k", std::string(200, 'x'), std::string(128, 'y')}, 5);
    const std::vector<std::string> logged = loggedArgs(newest());
    // Of the 200 bytes, 128 are kept and the note counts the other 72. The 128-byte argument next
    // to it sits right on the limit and stays whole.
    EXPECT_EQ(logged[2], std::string(128, 'x') + "... (72 more bytes)");
    EXPECT_EQ(logged[3], std::string(128, 'y'));
}

TEST_F(SlowlogTest, EntryOwnsCopiesNotTheCallersObjects) {
    ArgVector argv({"set", "k", "v"});
    slowlogPushEntryIfNeeded(fake(), argv.argv(), argv.argc(), 5);
    // Compares pointers, not text: equal addresses would mean the entry shares the caller's
    // objects.
    for (int j = 0; j < 3; j++) EXPECT_NE(newest()->argv[j], argv.argv()[j]);
    // A shared object never changes, so it is referenced rather than copied.
    argv.replace(2, shared.integers[7]);
    incrRefCount(shared.integers[7]);
    slowlogPushEntryIfNeeded(fake(), argv.argv(), argv.argc(), 5);
    EXPECT_EQ(newest()->argv[2], shared.integers[7]);
}

TEST_F(SlowlogTest, NegativeThresholdNeitherAddsNorTrims) {
    client *c = fake();
    for (int j = 0; j < 3; j++) push(c, {"ping"}, 1);
    // Three entries are now over the limit. The push under a negative threshold must leave them
    // all, which shows that trimming is skipped together with adding.
    g_pserver->slowlog_max_len = 1;
    g_pserver->slowlog_log_slower_than = -1;
    push(c, {"ping"}, 1000000);
    EXPECT_EQ(listLength(g_pserver->slowlog), 3u);
    // A lowered maximum takes effect at the next entry added.
    g_pserver->slowlog_log_slower_than = 0;
    push(c, {"echo", "last"}, 1);
    // Adding "echo" makes four entries and trims them to the new limit of 1, dropping the oldest,
    // so the new entry is the one left.
    ASSERT_EQ(listLength(g_pserver->slowlog), 1u);
    EXPECT_EQ(loggedArgs(newest())[0], "echo");
}

TEST_F(SlowlogTest, ResetKeepsTheIdsGoing) {
    client *c = fake();
    push(c, {"ping"}, 1);
    const long long first = newest()->id;
    g_pserver->slowlog_log_slower_than = -1;  // the SLOWLOG calls are not logged
    EXPECT_EQ(run(c, {"slowlog", "reset"}), "+OK\r\n");
    EXPECT_EQ(run(c, {"slowlog", "len"}), ":0\r\n");
    g_pserver->slowlog_log_slower_than = 0;
    push(c, {"ping"}, 1);
    // The reset empties the list but not the id counter. The SLOWLOG calls used up no id because
    // the negative threshold kept them out of the log.
    EXPECT_EQ(newest()->id, first + 1);
}

TEST_F(SlowlogTest, GetCountLimitsNewestFirst) {
    client *c = fake();
    for (const char *word : {"one", "two", "three"}) push(c, {"echo", word}, 1);
    g_pserver->slowlog_log_slower_than = -1;  // the SLOWLOG calls below are not logged
    const struct {
        std::vector<std::string> args;
        std::string head;  // the reply up to the first entry's arguments
    } cases[] = {
        {{"slowlog", "get", "0"}, "*0\r\n"},
        {{"slowlog", "get", "1"}, "*1\r\n*6\r\n"},
        {{"slowlog", "get", "-1"}, "*3\r\n*6\r\n"},
        {{"slowlog", "get", "100"}, "*3\r\n*6\r\n"},
        {{"slowlog", "get"}, "*3\r\n*6\r\n"},
        {{"slowlog", "get", "x"}, "-ERR value is not an integer or out of range\r\n"},
        {{"slowlog", "nope"}, "-ERR Unknown subcommand or wrong number of arguments for 'nope'"},
        {{"slowlog", "len", "extra"}, "-ERR Unknown subcommand"},
    };
    // Only as many bytes as the expected head are compared, because ids, times and other details
    // of an entry follow it. A count of -1 returns all three entries, and 100 is cut to the three
    // that exist.
    for (const auto &tc : cases) EXPECT_EQ(run(c, tc.args).substr(0, tc.head.size()), tc.head) << tc.args.back();
    const std::string one = run(c, {"slowlog", "get", "1"});
    EXPECT_NE(one.find("$5\r\nthree\r\n"), std::string::npos) << one;
    EXPECT_EQ(one.find("$3\r\ntwo\r\n"), std::string::npos) << one;
}

TEST_F(SlowlogTest, ServedBlockedCommandIsLoggedOnceAsReceived) {
    client *waiter = fake(), *writer = fake();
    // The empty reply shows that the client is waiting: "q" has no elements, and a timeout of 0
    // means no time limit.
    EXPECT_EQ(run(waiter, {"blpop", "q", "0"}), "");
    ASSERT_TRUE(waiter->flags & CLIENT_BLOCKED);
    // Drops whatever was logged up to the moment of blocking, so the list below shows only what
    // serving the client adds.
    listEmpty(g_pserver->slowlog);
    run(writer, {"rpush", "q", "v"});
    EXPECT_FALSE(waiter->flags & CLIENT_BLOCKED);
    std::vector<std::vector<std::string>> logged;
    listIter li;
    listRewind(g_pserver->slowlog, &li);
    for (listNode *ln; (ln = listNext(&li)) != nullptr;)
        logged.push_back(loggedArgs(static_cast<slowlogEntry *>(listNodeValue(ln))));
    // Sorting leaves the order of the two entries out of the check. A second "blpop" entry, or one
    // with rewritten arguments, would still make the comparison fail.
    std::sort(logged.begin(), logged.end());
    const std::vector<std::vector<std::string>> want = {{"blpop", "q", "0"}, {"rpush", "q", "v"}};
    EXPECT_EQ(logged, want);
    processUnblockedClients(0);  // a client still queued for reprocessing could not be freed
}

}  // namespace
