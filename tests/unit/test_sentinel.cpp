/*
 * Checks the Sentinel code by calling its functions directly on records built in memory:
 * configuration lines in and out, discovery from INFO and hello texts, event scripts, votes,
 * replica choice and the steps of a failover. The fixtures build on one another: the base one
 * remakes the global `sentinel` record, and those derived from it add the lock, a scratch
 * configuration file, or a listening socket with replica helpers. A typical test makes its records
 * with apply() or createSentinelQuarvInstance(), sets fields by hand to the moment it wants, calls
 * one step, then reads the fields or the script queue. Since the global record is shared, pointers
 * into it end with reset().
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "acl.h"
#include "adlist.h"
#include "aelocker.h"
#include "configfile.h"
#include "pubsub.h"
#include "sentinel.h"
#include "sentineldiscovery.h"
#include "sentinelfailover.h"
#include "sentinelscripts.h"
#include "server.h"
#include "server_test_support.h"

// clang-format off
// The client library last: its quarvCommand function hides the server's command struct.
#include "async.h"
// clang-format on

namespace {

// Every test starts from a fresh global record, as start-up makes it, on thread 0 under the
// global lock (events publish to the server's subscribers).
class SentinelTest : public ServerTest {
protected:
    // reset() is virtual, so a derived fixture's version runs from here as well: the election
    // fixture gets its fixed id without calling anything itself.
    void SetUp() override {
        ServerTest::SetUp();
        reset();
    }
    // Mirrors SetUp: the record is released first, while what ServerTest set up still stands.
    void TearDown() override {
        releaseGlobalRecord();
        ServerTest::TearDown();
    }
    // A fresh global record within a test, for each row of a table.
    virtual void reset() {
        // Releasing first lets a table call this for each row without piling up masters or queued
        // jobs from the row before.
        releaseGlobalRecord();
        initSentinel();
    }

    // Works on a record that was never filled as well as on a full one: the two containers are
    // checked for null, and sdsfree accepts null. The final assignment clears the pointers, so a
    // second call, such as TearDown after a test that already released the record, frees nothing
    // twice.
    static void releaseGlobalRecord() {
        if (sentinel.masters != nullptr) dictRelease(sentinel.masters);
        if (sentinel.scripts_queue != nullptr) listRelease(sentinel.scripts_queue);
        sdsfree(sentinel.announce_ip);
        sdsfree(sentinel.sentinel_auth_pass);
        sdsfree(sentinel.sentinel_auth_user);
        sentinel = sentinelState{};
    }

    // One configuration line (without "sentinel"), split as the reader splits it; "" when
    // accepted, else the refusal.
    static std::string apply(const std::string &line) {
        // Sets argc as well as the words. A null result means the quotes do not balance;
        // "unbalanced" then goes back to the caller, which differs from both "" and the refusal
        // texts in the tables.
        int argc;
        sds *argv = sdssplitargs(line.c_str(), &argc);
        EXPECT_NE(argv, nullptr) << line;
        if (argv == nullptr) return "unbalanced";
        // The words are freed before the text is turned into a std::string, so a refusal must not
        // point into argv.
        const char *err = sentinelHandleConfiguration(argv, argc);
        sdsfreesplitres(argv, argc);
        return err == nullptr ? "" : err;
    }

    // The sentinel lines a rewrite writes over an empty file.
    static std::vector<std::string> rewrittenLines() {
        // With no old file to merge with, what comes out is written from the current records
        // alone.
        rewriteConfigState *state = rewriteConfigReadOldFile("/nonexistent/sentinel-test.conf");
        EXPECT_NE(state, nullptr);
        // Adds the sentinel lines to the rewrite state; the next call turns that state into one
        // text, which has to happen before the state is released.
        rewriteConfigSentinelOption(state);
        sds content = rewriteConfigGetContentFromState(state);
        rewriteConfigReleaseState(state);
        int count;
        sds *lines = sdssplitlen(content, sdslen(content), "\n", 1, &count);
        std::vector<std::string> out;
        // "sentinel " is nine characters long, and cutting it off leaves the form apply() takes,
        // so a line can be fed straight back.
        for (int j = 0; j < count; j++)
            if (strncmp(lines[j], "sentinel ", 9) == 0) out.emplace_back(lines[j] + 9);
        sdsfreesplitres(lines, count);
        sdsfree(content);
        return out;
    }
};

TEST_F(SentinelTest, DirectivesAreAcceptedOrRefusedWithTheirText) {
    // Made before the table, since the rows that name m need a master to act on and the first row
    // needs a duplicate to hit.
    ASSERT_EQ(apply("monitor m 127.0.0.1 7000 2"), "");
    const struct {
        const char *line;
        const char *err;  // "" when accepted
    } cases[] = {
        {"monitor m 127.0.0.1 7001 2", "Duplicate master name."},
        {"monitor n 127.0.0.1 7001 0", "Quorum must be 1 or greater."},
        {"monitor n 127.0.0.1 7001 two", "Quorum must be 1 or greater."},
        {"monitor n 127.0.0.1 7x 2", "Invalid port number."},
        {"monitor n 127.0.0.1 -1 2", "Invalid port number."},
        {"monitor n some.host.invalid 7001 2", "Can't resolve instance hostname."},
        {"monitor n 127.0.0.1 7001", "Unrecognized sentinel configuration statement."},
        {"down-after-milliseconds m 1000", ""},
        {"down-after-milliseconds m 0", "negative or zero time parameter."},
        {"failover-timeout m -5", "negative or zero time parameter."},
        {"failover-timeout m 5000ms", "negative or zero time parameter."},
        {"parallel-syncs m 2", ""},
        {"parallel-syncs m 0", "Unrecognized sentinel configuration statement."},
        {"parallel-syncs nope 2", "No such master with specified name."},
        {"notification-script m /no/such/script", "Notification script seems non existing or non executable."},
        {"client-reconfig-script m /no/such/script",
         "Client reconfiguration script seems non existing or non executable."},
        {"auth-pass m secret", ""},
        {"config-epoch m 7", ""},
        {"config-epoch m x7", "Unrecognized sentinel configuration statement."},
        {"leader-epoch m 18446744073709551615", ""},
        {"known-replica m 127.0.0.1 7002", ""},
        {"known-slave m 127.0.0.1 7002", "Duplicate hostname and port for replica."},
        {"known-sentinel m 127.0.0.1 7003", ""},
        {"known-sentinel m 127.0.0.1 7003 0123456789012345678901234567890123456789", ""},
        {"known-sentinel m 127.0.0.1 7004 0123456789012345678901234567890123456789", "Duplicate runid for sentinel."},
        {"rename-command m config cfg", ""},
        {"rename-command m CONFIG other", "Same command renamed multiple times with rename-command."},
        {"current-epoch 9", ""},
        {"current-epoch -1", "Unrecognized sentinel configuration statement."},
        {"myid 0123456789012345678901234567890123456789", ""},
        {"myid 012345678901234567890123456789012345678", "Malformed Sentinel id in myid option."},
        {"announce-port 65535", ""},
        {"announce-port 65536", "Invalid port number."},
        {"deny-scripts-reconfig perhaps", "Please specify yes or no for the deny-scripts-reconfig options."},
        {"resolve-hostnames 1", "Please specify yes or no for the resolve-hostnames option."},
        {"announce-hostnames TRUE", ""},
        {"no-such-directive x", "Unrecognized sentinel configuration statement."},
    };
    // EXPECT and not ASSERT, so that one wrong row does not hide the results of the rows after it.
    for (const auto &c : cases) EXPECT_EQ(apply(c.line), c.err) << c.line;

    // What is read from here on also shows that a refused line leaves the accepted value alone:
    // the period is still 1000 after the row with 0, the parallel syncs still 2, and the
    // configuration epoch still 7 after "x7".
    sentinelQuarvInstance *m = sentinelGetMasterByName("m");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->down_after_period, 1000);
    EXPECT_EQ(m->parallel_syncs, 2);
    EXPECT_EQ(m->config_epoch, 7u);
    // The row gave 18446744073709551615, which is 2^64 - 1, so the number has to be read as a full
    // unsigned 64-bit value.
    EXPECT_EQ(m->leader_epoch, UINT64_MAX);
    EXPECT_EQ(sentinel.current_epoch, 9u);
    EXPECT_EQ(dictSize(m->slaves), 1u);
    EXPECT_EQ(dictSize(m->sentinels), 1u);  // the line without a run id made nothing
    // The row said "TRUE": the yes or no words are accepted in upper case too, while the "1" given
    // to resolve-hostnames was refused.
    EXPECT_EQ(sentinel.announce_hostnames, 1);
    // The replica learned the master's down-after period when it was made after it.
    auto *replica = static_cast<sentinelQuarvInstance *>(dictGetVal(dictGetRandomKey(m->slaves)));
    EXPECT_EQ(replica->down_after_period, 1000);
}

// The reverse order of the check above: the replica and the sentinel exist first and the period
// changes afterwards, so the directive has to carry the new value to both tables itself.
TEST_F(SentinelTest, LaterDownAfterReachesExistingReplicasAndSentinels) {
    ASSERT_EQ(apply("monitor m 127.0.0.1 7000 2"), "");
    ASSERT_EQ(apply("known-replica m 127.0.0.1 7002"), "");
    ASSERT_EQ(apply("known-sentinel m 127.0.0.1 7003 0123456789012345678901234567890123456789"), "");
    ASSERT_EQ(apply("down-after-milliseconds m 4321"), "");
    sentinelQuarvInstance *m = sentinelGetMasterByName("m");
    // Each table holds one record here, so picking a random key is bound to give that one.
    for (dict *table : {m->slaves, m->sentinels})
        EXPECT_EQ(static_cast<sentinelQuarvInstance *>(dictGetVal(dictGetRandomKey(table)))->down_after_period, 4321);
}

// Strings that would break a line, read back by the reader exactly as they were.
TEST_F(SentinelTest, RewriteQuotesWhatWouldBreakALineAndReadsBackIdentical) {
    ASSERT_EQ(apply("monitor \"my master\" 127.0.0.1 7000 2"), "");
    sentinelQuarvInstance *m = sentinelGetMasterByName("my master");
    ASSERT_NE(m, nullptr);
    // Set on the record directly and not through a directive, so that writing is what gets tested
    // first and the parser only on the way back.
    m->auth_pass = sdsnew("pass with \"quote\" and \\");
    // After the newline comes the text of a whole directive. Written unquoted, it would be read
    // back as a line of its own and would try to set a script.
    m->auth_user = sdsnew("user\nsentinel notification-script \"my master\" /bin/sh");
    dictAdd(m->renamed_commands, sdsnew("CONFIG"), sdsnew("new\tname"));
    // Two bytes outside printable text, which have to come back as the same two bytes and not as
    // their escaped spelling.
    sentinel.sentinel_auth_pass = sdsnew("\x01\xff");
    // Copies exactly SENTINEL_MYID_SIZE characters and no terminator; a known id lets the last
    // check compare the whole of it.
    memcpy(sentinel.myid, "0123456789abcdef0123456789abcdef01234567", SENTINEL_MYID_SIZE);

    const std::vector<std::string> lines = rewrittenLines();
    // The newline stays inside its quoted word: no line of its own.
    for (const std::string &line : lines) EXPECT_NE(line.rfind("notification-script", 0), 0u) << line;
    // Quotes appear around the name, which holds a space, and not around the address, port or
    // quorum, which need none.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "monitor \"my master\" 127.0.0.1 7000 2"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "current-epoch 0"), lines.end());

    // The old records go completely, so whatever is found below came from the written lines. From
    // here until it is looked up again, m points to released memory.
    releaseGlobalRecord();
    initSentinel();
    // The monitor line first, as the loader orders them.
    std::vector<std::string> ordered;
    // Two passes over the same lines: directives that name a master are refused while no such
    // master exists, so the monitor line has to be applied before them, wherever the rewrite put
    // it.
    for (const std::string &line : lines)
        if (line.rfind("monitor ", 0) == 0) ordered.push_back(line);
    for (const std::string &line : lines)
        if (line.rfind("monitor ", 0) != 0) ordered.push_back(line);
    for (const std::string &line : ordered) ASSERT_EQ(apply(line), "") << line;

    m = sentinelGetMasterByName("my master");
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->auth_pass, "pass with \"quote\" and \\");
    EXPECT_STREQ(m->auth_user, "user\nsentinel notification-script \"my master\" /bin/sh");
    // Still null, so the directive text inside the user name was read as part of the name and
    // never carried out.
    EXPECT_EQ(m->notification_script, nullptr);
    // Stored as "CONFIG" and looked up as "config": command names in this table are found whatever
    // their case.
    sds key = sdsnew("config");
    EXPECT_STREQ(static_cast<sds>(dictFetchValue(m->renamed_commands, key)), "new\tname");
    sdsfree(key);
    EXPECT_EQ(std::string(sentinel.sentinel_auth_pass), "\x01\xff");
    EXPECT_EQ(std::string(sentinel.myid), "0123456789abcdef0123456789abcdef01234567");
}

// An empty word becomes a pair of quotes, since otherwise it would vanish when the line is split
// and shift the words after it. An apostrophe asks for quotes because the splitter treats it as
// one. The two bytes of an accented letter are written as \xc3\xa9, which keeps the file in plain
// ASCII.
TEST_F(SentinelTest, ConfigWordsArePlainUnlessTheyNeedQuoting) {
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"plain-value_1.2", "plain-value_1.2"},
        {"", "\"\""},
        {"a b", "\"a b\""},
        {"it's", "\"it's\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"caf\xc3\xa9", "\"caf\\xc3\\xa9\""},
    };
    for (const auto &c : cases) {
        // The word is appended to the string passed in and the result may lie elsewhere in memory,
        // so the returned pointer is the one to read and free.
        sds s = sentinelCatConfigWord(sdsempty(), c.in);
        EXPECT_STREQ(s, c.out) << c.in;
        sdsfree(s);
    }
}

// The voters are the known sentinels plus this one, and the usable ones are those not marked down.
// With 3 others and 2 of them down, 2 of 4 voters are usable: that meets a quorum of 1 but not the
// majority of 3, so only NOAUTH is set. With quorum 4 and 1 of 3 down, 3 usable voters are a
// majority but miss the quorum, so only NOQUORUM is set.
TEST_F(SentinelTest, QuorumAndMajorityCountUsableSentinels) {
    const struct {
        int quorum;
        int sentinels;  // other sentinels known
        int down;       // of which subjectively down
        // Zero when a failover can be agreed and authorised, else one bit for each condition that
        // is not met; both can be set together, as when 1 of 3 voters is left with quorum 2.
        int verdict;
        // Includes this sentinel itself, which is why it is 1 when no others are known.
        int usable;
    } cases[] = {
        {1, 0, 0, 0, 1},
        {2, 0, 0, SENTINEL_ISQR_NOQUORUM, 1},
        {2, 2, 0, 0, 3},
        {2, 2, 1, 0, 2},
        {2, 2, 2, SENTINEL_ISQR_NOQUORUM | SENTINEL_ISQR_NOAUTH, 1},
        {1, 3, 2, SENTINEL_ISQR_NOAUTH, 2},  // 2 of 4 voters is no majority
        {4, 3, 1, SENTINEL_ISQR_NOQUORUM, 3},
    };
    // Never set back between rows, so no two of the sentinels made here share an address.
    int port = 8000;
    for (const auto &c : cases) {
        reset();
        const std::string monitor = "monitor m 127.0.0.1 7000 " + std::to_string(c.quorum);
        ASSERT_EQ(apply(monitor), "");
        sentinelQuarvInstance *m = sentinelGetMasterByName("m");
        for (int j = 0; j < c.sentinels; j++) {
            char runid[SENTINEL_MYID_SIZE + 1];
            // The index padded with zeros to forty digits: a well-formed run id that differs for
            // each sentinel of a row.
            snprintf(runid, sizeof(runid), "%040d", j);
            sentinelQuarvInstance *s =
                createSentinelQuarvInstance(runid, SRI_SENTINEL, "127.0.0.1", port++, m->quorum, m);
            ASSERT_NE(s, nullptr);
            // Even ones are marked subjectively down and odd ones objectively down, so a row with
            // two down has one of each and shows that either flag makes a sentinel unusable.
            if (j < c.down) s->flags |= (j % 2 == 0) ? SRI_S_DOWN : SRI_O_DOWN;
        }
        // Starts at a value no row expects, so an output left unwritten would show.
        int usable = -1;
        EXPECT_EQ(sentinelIsQuorumReachable(m, &usable), c.verdict) << c.quorum << " " << c.sentinels << " " << c.down;
        EXPECT_EQ(usable, c.usable);
    }
}

// Both masters get a replica at the same address and a sentinel with the same run id, which is
// allowed because each master keeps its own tables. Clearing one master's tables must then leave
// the other's entries in place.
TEST_F(SentinelTest, ResetForgetsReplicasAndSentinelsOfMatchingMastersOnly) {
    ASSERT_EQ(apply("monitor alpha 127.0.0.1 7000 1"), "");
    ASSERT_EQ(apply("monitor beta 127.0.0.1 7100 1"), "");
    for (const char *name : {"alpha", "beta"}) {
        ASSERT_EQ(apply(std::string("known-replica ") + name + " 127.0.0.1 7201"), "");
        ASSERT_EQ(apply(std::string("known-sentinel ") + name + " 127.0.0.1 7301 " + std::string(40, 'b')), "");
    }
    sentinelGetMasterByName("alpha")->flags |= SRI_S_DOWN;
    // The result is the number of masters that matched: "al*" fits alpha but not beta.
    EXPECT_EQ(sentinelResetMastersByPattern("al*", 0), 1);
    sentinelQuarvInstance *alpha = sentinelGetMasterByName("alpha");
    sentinelQuarvInstance *beta = sentinelGetMasterByName("beta");
    EXPECT_EQ(dictSize(alpha->slaves) + dictSize(alpha->sentinels), 0u);
    // An exact comparison: the down flag set above is gone and nothing but the master type
    // remains.
    EXPECT_EQ(alpha->flags, SRI_MASTER);
    // One replica plus one sentinel, both untouched.
    EXPECT_EQ(dictSize(beta->slaves) + dictSize(beta->sentinels), 2u);
}

// The queued jobs' arguments, oldest first.
std::vector<std::vector<std::string>> queuedScripts() {
    // Copies the words out of the queue, so the result stays good after the queue changes or is
    // emptied. The first word of each job is the script's path.
    std::vector<std::vector<std::string>> out;
    listIter li;
    listRewind(sentinel.scripts_queue, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        const auto *sj = static_cast<sentinelScriptJob *>(listNodeValue(ln));
        std::vector<std::string> argv;
        // A job does not store its number of words; the list ends at the first null pointer.
        for (int j = 0; sj->argv[j] != nullptr; j++) argv.emplace_back(sj->argv[j]);
        out.push_back(argv);
    }
    return out;
}

// Discovery publishes events, under the global lock. Its flushes find no configuration file
// here and only log that.
class SentinelDiscoveryTest : public SentinelTest {
protected:
    void SetUp() override {
        SentinelTest::SetUp();
        // Taken after the base set-up and given back after the base tear-down, so that the global
        // record is also released while the lock is held.
        aeAcquireLock();
        // The server's channel tables, as start-up makes them.
        if (g_pserver->pubsub_channels == nullptr) {
            g_pserver->pubsub_channels = dictCreate(&pubsubChannelsDictType, nullptr);
            g_pserver->pubsub_patterns = dictCreate(&pubsubPatternsDictType, nullptr);
        }
        // A fatal failure in SetUp makes the framework skip the test body, so no test runs with
        // master_ still null.
        ASSERT_EQ(apply("monitor m 127.0.0.1 7000 2"), "");
        master_ = sentinelGetMasterByName("m");
    }
    void TearDown() override {
        // Releases the records before the lock goes, the opposite order of SetUp.
        SentinelTest::TearDown();
        aeReleaseLock();
    }

    // Sorted, because the order in which a table is walked depends on its hashing. Replicas are
    // named "address:port" and sentinels by their run id.
    static std::vector<std::string> names(dict *table) {
        std::vector<std::string> out;
        dictIterator *di = dictGetIterator(table);
        dictEntry *de;
        while ((de = dictNext(di)) != nullptr) out.emplace_back(static_cast<sentinelQuarvInstance *>(dictGetVal(de))->name);
        dictReleaseIterator(di);
        std::sort(out.begin(), out.end());
        return out;
    }

    static sentinelQuarvInstance *first(dict *table) {
        // The one record when the table holds just one. With more it may be any of them, so a
        // caller must not depend on which.
        return dictSize(table) == 0 ? nullptr : static_cast<sentinelQuarvInstance *>(dictGetVal(dictGetRandomKey(table)));
    }

    static std::string hello(const std::string &runid, const std::string &port = "7200",
                             const std::string &epoch = "0", const std::string &master_host = "127.0.0.1",
                             const std::string &master_port = "7000", const std::string &config_epoch = "0",
                             const std::string &master = "m") {
        // Eight fields joined by commas: this sentinel's address, port, run id and current epoch,
        // then the master's name, host, port and configuration epoch. The name is the fifth field
        // but the last parameter. The defaults agree with the master made in SetUp, so a test
        // names only what it wants to differ.
        return "127.0.0.1," + port + "," + runid + "," + epoch + "," + master + "," + master_host + "," + master_port +
               "," + config_epoch;
    }

    static void process(const std::string &text) {
        // The length goes with the text, since the message is taken as a buffer of that many
        // bytes.
        sentinelProcessHelloMessage(text.data(), static_cast<int>(text.size()));
    }

    sentinelQuarvInstance *master_ = nullptr;
};

// Two different well-formed ids of forty hexadecimal digits, from which tests also cut ill-formed
// ones.
const std::string kRunA = "0123456789abcdef0123456789abcdef01234567";
const std::string kRunB = "89abcdef0123456789abcdef0123456789abcdef";

// Of the lines that begin with "slave", two add a replica: slave0 in the key=value form and slave1
// in the plain comma form. slave2 repeats the address of slave0, slave3 fits neither form, and
// "slaves:7" has no number after "slave".
TEST_F(SentinelDiscoveryTest, ReplicasComeFromBothLineFormsOnceEach) {
    sentinelRefreshInstanceInfo(master_,
                                "# Replication\r\nrole:master\r\nconnected_slaves:3\r\n"
                                "slave0:ip=127.0.0.1,port=7001,state=online,offset=10,lag=0\r\n"
                                "slave1:127.0.0.1,7002,online\r\n"
                                "slave2:ip=127.0.0.1,port=7001,state=online,offset=10,lag=0\r\n"
                                "slave3:neither form\r\n"
                                "slaves:7\r\n");
    EXPECT_EQ(names(master_->slaves), (std::vector<std::string>{"127.0.0.1:7001", "127.0.0.1:7002"}));
    EXPECT_EQ(master_->role_reported, SRI_MASTER);
    EXPECT_NE(master_->info_refresh, 0);
    ASSERT_NE(master_->info, nullptr);
    // A replica's INFO adds no replica under it.
    sentinelQuarvInstance *replica = first(master_->slaves);
    sentinelRefreshInstanceInfo(replica, "role:slave\r\nslave0:ip=127.0.0.1,port=7009,state=online\r\n");
    EXPECT_EQ(dictSize(master_->slaves), 2u);
}

TEST_F(SentinelDiscoveryTest, ALongListOfNewReplicasIsTakenInBoundedStepsAcrossReplies) {
    // One more than two full steps, and in the middle a line that repeats the first replica.
    const int total = 2 * SENTINEL_MAX_NEW_REPLICAS_PER_INFO + 1;
    std::string info = "# Replication\r\nrole:master\r\n";
    for (int j = 0; j < total; j++) {
        // Splits the index over the last two parts of the address, keeping each in range: 251
        // gives 127.0.1.1. The addresses are all different, so each line means a new replica,
        // apart from the repeat added in the middle.
        info += "slave" + std::to_string(j) + ":ip=127.0." + std::to_string(j / 250) + "." + std::to_string(j % 250) +
                ",port=7001,state=online,offset=10,lag=0\r\n";
        if (j == total / 2) info += "slave" + std::to_string(j) + "b:ip=127.0.0.0,port=7001,state=online\r\n";
    }
    // With a limit of N new replicas for one reply and 2N + 1 in the list, the table grows to N,
    // then 2N, then 2N + 1. The repeated line must not use up a place, or a step would fall short.
    const size_t steps[] = {SENTINEL_MAX_NEW_REPLICAS_PER_INFO, 2 * SENTINEL_MAX_NEW_REPLICAS_PER_INFO,
                            static_cast<size_t>(total)};
    for (size_t j = 0; j < 3; j++) {
        // True means that new replicas were left over for another reply. The third call takes the
        // last one and answers false.
        const bool more = sentinelRefreshInstanceInfo(master_, info.c_str());
        EXPECT_EQ(dictSize(master_->slaves), steps[j]) << "reply " << j;
        EXPECT_EQ(more, j < 2) << "reply " << j;
        // The rest of the reply is read whole at every step.
        EXPECT_EQ(master_->role_reported, SRI_MASTER);
    }
    // With every replica already known there is nothing to take and nothing left over, so a
    // repeated reply ends in the same table.
    EXPECT_FALSE(sentinelRefreshInstanceInfo(master_, info.c_str()));
    EXPECT_EQ(dictSize(master_->slaves), static_cast<size_t>(total));
}

TEST_F(SentinelDiscoveryTest, ReplicaFieldsAreReadAfterTheRoleLineOnly) {
    ASSERT_EQ(apply("known-replica m 127.0.0.1 7001"), "");
    sentinelQuarvInstance *r = first(master_->slaves);
    // Before the role line, replica fields belong to no replica.
    sentinelRefreshInstanceInfo(r, "slave_priority:5\r\nrole:slave\r\nmaster_host:127.0.0.1\r\nmaster_port:7000\r\n"
                                   "master_link_status:up\r\nslave_repl_offset:18446744073709551615\r\n"
                                   "replica_announced:0\r\nmaster_link_down_since_seconds:3\r\n");
    EXPECT_EQ(r->role_reported, SRI_SLAVE);
    EXPECT_EQ(r->slave_priority, SENTINEL_DEFAULT_SLAVE_PRIORITY);
    EXPECT_STREQ(r->slave_master_host, "127.0.0.1");
    EXPECT_EQ(r->slave_master_port, 7000);
    // 0 stands for a link that is up and 1 for one that is down, as the second reply below shows.
    EXPECT_EQ(r->slave_master_link_status, 0);
    // The largest unsigned 64-bit number, so an offset must not pass through a signed type.
    EXPECT_EQ(r->slave_repl_offset, UINT64_MAX);
    EXPECT_EQ(r->replica_announced, 0);
    // The line gives 3 seconds and the field holds milliseconds.
    EXPECT_EQ(r->master_link_down_time, 3000);
    // Each reply starts over: no down-since line, no down time.
    sentinelRefreshInstanceInfo(r, "role:slave\r\nslave_priority:5\r\nmaster_link_status:down\r\n");
    EXPECT_EQ(r->master_link_down_time, 0);
    // The same line that was ignored in the first reply now counts, because it follows the role
    // line.
    EXPECT_EQ(r->slave_priority, 5);
    EXPECT_EQ(r->slave_master_link_status, 1);
}

// The rows act on the same record in turn, so each starts from the role the one before it left.
// After "active-replica" the role is 0, and the reply without a role line gives 0 again, which is
// no change; the last row goes from 0 back to master, which is one.
TEST_F(SentinelDiscoveryTest, RoleChangesAndActiveReplicasReadAsNoRole) {
    const struct {
        const char *info;
        int role;
    } cases[] = {
        {"role:slave\r\n", SRI_SLAVE},
        {"role:master\r\n", SRI_MASTER},
        {"role:active-replica\r\n", 0},
        {"run_id:x\r\n", 0},
        {"role:master\r\n", SRI_MASTER},
    };
    for (const auto &c : cases) {
        // Cleared so that any value found after the call must have been written by it, without
        // having to compare clock readings.
        master_->role_reported_time = 0;
        const int before = master_->role_reported;
        sentinelRefreshInstanceInfo(master_, c.info);
        EXPECT_EQ(master_->role_reported, c.role) << c.info;
        // The time moves with a change of role only.
        EXPECT_EQ(master_->role_reported_time != 0, before != c.role) << c.info;
    }
}

TEST_F(SentinelDiscoveryTest, RunIdIsTakenFirstAndReplacedWhenItChanges) {
    // The joined string is a temporary that lives until the end of the full expression, so its
    // pointer holds for the length of the call but could not be kept for later.
    sentinelRefreshInstanceInfo(master_, ("run_id:" + kRunA + "\r\nrole:master\r\n").c_str());
    ASSERT_NE(master_->runid, nullptr);
    EXPECT_EQ(std::string(master_->runid), kRunA);
    sentinelRefreshInstanceInfo(master_, ("run_id:" + kRunB + "\r\n").c_str());
    EXPECT_EQ(std::string(master_->runid), kRunB);
    // A line too short for an id changes nothing.
    sentinelRefreshInstanceInfo(master_, "run_id:abc\r\n");
    EXPECT_EQ(std::string(master_->runid), kRunB);
}

TEST_F(SentinelDiscoveryTest, HellosOutOfFormMakeNoRecord) {
    // The first two ids still have forty characters, so what refuses them is the character and not
    // the length. Most rows differ from a good hello in one field only, which ties a failure to
    // that field.
    const std::string bad[] = {
        hello("x" + kRunA.substr(1)),               // not hexadecimal
        hello(kRunA.substr(1) + "\n"),              // a newline in it
        hello(kRunA + "0"),                         // too long
        hello(kRunA, "65536"),                      // port out of range
        hello(kRunA, "-1"),                         // no port
        hello(kRunA, "7200", "1e3"),                // epoch not a number
        hello(kRunA, "7200", "0", "127.0.0.1", "x"),  // master port not a number
        hello(kRunA, "7200", "0", "127.0.0.1", "7000", "-5"),
        hello(kRunA) + ",9",                        // nine fields
        hello(kRunA, "7200", "0", "127.0.0.1", "7000", "0", "other"),  // a master not watched
    };
    for (const std::string &text : bad) {
        process(text);
        EXPECT_EQ(dictSize(master_->sentinels), 0u) << text;
        EXPECT_EQ(sentinel.current_epoch, 0u) << text;
    }
    // The same builder with nothing spoilt makes the record and its epoch 4 is adopted, so the
    // refusals above are due to the spoilt fields.
    process(hello(kRunA, "7200", "4"));
    EXPECT_EQ(names(master_->sentinels), std::vector<std::string>{kRunA});
    EXPECT_EQ(sentinel.current_epoch, 4u);
}

TEST_F(SentinelDiscoveryTest, NewerConfigurationEpochIsTakenOnlyWithItsAddress) {
    ASSERT_EQ(apply("known-replica m 127.0.0.1 7001"), "");
    // An address that does not resolve: no move and no epoch.
    process(hello(kRunA, "7200", "0", "no.such.host.invalid", "7001", "3"));
    // Had epoch 3 been kept here without its address, the next hello, which carries 2, would be
    // ignored as older.
    EXPECT_EQ(master_->config_epoch, 0u);
    EXPECT_EQ(master_->addr->port, 7000);
    // The same address: the epoch only.
    process(hello(kRunA, "7200", "0", "127.0.0.1", "7000", "2"));
    EXPECT_EQ(master_->config_epoch, 2u);
    EXPECT_EQ(names(master_->slaves), std::vector<std::string>{"127.0.0.1:7001"});
    EXPECT_TRUE(queuedScripts().empty());
    // A new address: the master moves there, the replica at it goes and the old master is one;
    // the client-reconfiguration script hears of it as an observer.
    master_->client_reconfig_script = sdsnew("/bin/reconf");
    process(hello(kRunA, "7200", "0", "127.0.0.1", "7001", "3"));
    // The address being left comes first and the new one after it: 7000, then 7001.
    EXPECT_EQ(queuedScripts(), (std::vector<std::vector<std::string>>{
                                   {"/bin/reconf", "m", "observer", "start", "127.0.0.1", "7000", "127.0.0.1", "7001"}}));
    EXPECT_EQ(master_->config_epoch, 3u);
    EXPECT_EQ(master_->addr->port, 7001);
    // Port 7001 is the master now and can no longer be its own replica, while 7000, the address
    // just left, has taken its place in the table.
    EXPECT_EQ(names(master_->slaves), std::vector<std::string>{"127.0.0.1:7000"});
    EXPECT_EQ(names(master_->sentinels), std::vector<std::string>{kRunA});  // sentinels stay
    // An older one is ignored, address or not.
    process(hello(kRunA, "7200", "0", "127.0.0.1", "7005", "1"));
    EXPECT_EQ(master_->addr->port, 7001);
}

// Follows one sentinel that watches two masters. It has a record under each, but both share one
// link, so a change learned through one master has to reach the record under the other.
TEST_F(SentinelDiscoveryTest, SentinelsMoveWithTheirIdAndLoseAnAddressTakenByAnother) {
    ASSERT_EQ(apply("monitor n 127.0.0.1 7100 2"), "");
    sentinelQuarvInstance *other = sentinelGetMasterByName("n");
    process(hello(kRunA, "7200"));
    // The name, host and port must all be those of master n, which listens at 7100; the run id and
    // the sentinel's port are the same as in the hello before.
    process(hello(kRunA, "7200", "0", "127.0.0.1", "7100", "0", "n"));
    sentinelQuarvInstance *a = first(master_->sentinels);
    sentinelQuarvInstance *an = first(other->sentinels);
    ASSERT_TRUE(a != nullptr && an != nullptr);
    // One link for the one sentinel under both masters.
    EXPECT_EQ(a->link, an->link);
    // Counts the records that hold the link, here one under each master.
    EXPECT_EQ(a->link->refcount, 2);

    // The same id at a new address: moved, under the other master too.
    process(hello(kRunA, "7300"));
    // Looked up again, as the move may have put another record in place of the one found before.
    a = first(master_->sentinels);
    EXPECT_EQ(dictSize(master_->sentinels), 1u);
    EXPECT_EQ(a->addr->port, 7300);
    EXPECT_EQ(first(other->sentinels)->addr->port, 7300);

    // Another id at that address: the old record's port becomes 0, everywhere.
    process(hello(kRunB, "7300"));
    EXPECT_EQ(names(master_->sentinels), (std::vector<std::string>{kRunA, kRunB}));
    sds key = sdsnew(kRunA.c_str());
    EXPECT_EQ(static_cast<sentinelQuarvInstance *>(dictFetchValue(master_->sentinels, key))->addr->port, 0);
    EXPECT_EQ(static_cast<sentinelQuarvInstance *>(dictFetchValue(other->sentinels, key))->addr->port, 0);
    sdsfree(key);

    // Removing one master leaves the other's record its link.
    sds moved = sdsnew(kRunA.c_str());
    // Kept aside before the master is deleted, so that the surviving record can be shown to hold
    // the very same link and not a new one.
    instanceLink *shared = static_cast<sentinelQuarvInstance *>(dictFetchValue(master_->sentinels, moved))->link;
    EXPECT_EQ(shared->refcount, 2);
    dictDelete(sentinel.masters, other->name);
    EXPECT_EQ(static_cast<sentinelQuarvInstance *>(dictFetchValue(master_->sentinels, moved))->link, shared);
    // One holder is left, so the link must not have been freed along with the deleted master's
    // record.
    EXPECT_EQ(shared->refcount, 1);
    sdsfree(moved);
}

// The delay is 30 seconds doubled once for each run after the first: run 3 gives 30000 x 4 =
// 120000 ms, and run 9 gives 30000 x 256 = 7680000 ms, a little over two hours.
TEST_F(SentinelTest, ScriptRetryDelayDoublesFromThirtySeconds) {
    const struct {
        int retry_num;
        mstime_t delay;
    } cases[] = {{1, 30000}, {2, 60000}, {3, 120000}, {9, 30000LL << 8}};
    for (const auto &c : cases) EXPECT_EQ(sentinelScriptRetryDelay(c.retry_num), c.delay) << c.retry_num;
}

// Warning events reach the master's notification script with their text, the record
// described in place of "%@"; other levels and events without a record do not.
TEST_F(SentinelTest, WarningEventsQueueTheNotificationScriptWithTheirText) {
    ASSERT_EQ(apply("monitor m 127.0.0.1 7000 2"), "");
    ASSERT_EQ(apply("known-replica m 127.0.0.1 7002"), "");
    ASSERT_EQ(apply("known-sentinel m ::1 7003 " + std::string(40, 'c')), "");
    sentinelQuarvInstance *m = sentinelGetMasterByName("m");
    m->notification_script = sdsnew("/bin/notify");
    auto *replica = static_cast<sentinelQuarvInstance *>(dictGetVal(dictGetRandomKey(m->slaves)));
    auto *peer = static_cast<sentinelQuarvInstance *>(dictGetVal(dictGetRandomKey(m->sentinels)));

    // The record's description takes the place of "%@", and the rest is formatted as usual with
    // the remaining arguments, which gives "#quorum 2/2".
    sentinelEvent(LL_WARNING, "+odown", m, "%@ #quorum %d/%d", 2, 2);
    // A replica or sentinel has its master's script called, and its description ends with "@" and
    // the master's name and address, so a script can tell which group is meant.
    sentinelEvent(LL_WARNING, "+sdown", replica, "%@");
    sentinelEvent(LL_WARNING, "+x", peer, "%@ after");
    sentinelEvent(LL_WARNING, "+plain", m, "no mark %d", 5);
    sentinelEvent(LL_NOTICE, "+slave", replica, "%@");
    sentinelEvent(LL_WARNING, "+tilt", nullptr, "#tilt mode entered");
    // Longer than an event's text may be: the script gets the first 1023 characters and the rest
    // is cut off.
    const std::string long_text(2000, 'x');
    sentinelEvent(LL_WARNING, "+long", m, "%s", long_text.c_str());

    const std::vector<std::vector<std::string>> expected = {
        {"/bin/notify", "+odown", "master m 127.0.0.1 7000 #quorum 2/2"},
        {"/bin/notify", "+sdown", "slave 127.0.0.1:7002 127.0.0.1 7002 @ m 127.0.0.1 7000"},
        {"/bin/notify", "+x", "sentinel " + std::string(40, 'c') + " ::1 7003 @ m 127.0.0.1 7000 after"},
        {"/bin/notify", "+plain", "no mark 5"},
        {"/bin/notify", "+long", std::string(1023, 'x')},
    };
    // Compares the whole queue, so it also shows that the notice event and the event without a
    // record queued nothing.
    EXPECT_EQ(queuedScripts(), expected);
}

TEST_F(SentinelTest, ScriptQueueDropsItsOldestWaitingJobWhenFull) {
    sentinelScheduleScriptExecution("/bin/first", "a", nullptr);
    // Marked as running by hand, with no process behind it, because the queue must not drop a job
    // that is under way.
    static_cast<sentinelScriptJob *>(listNodeValue(listFirst(sentinel.scripts_queue)))->flags |=
        SENTINEL_SCRIPT_RUNNING;
    // With the running job that makes one more than the limit, so exactly one job has to go. The
    // oldest is running, which leaves "0" as the oldest that may be dropped.
    for (int j = 0; j < SENTINEL_SCRIPT_MAX_QUEUE; j++)
        sentinelScheduleScriptExecution("/bin/next", std::to_string(j).c_str(), nullptr);
    const auto queued = queuedScripts();
    ASSERT_EQ(queued.size(), static_cast<size_t>(SENTINEL_SCRIPT_MAX_QUEUE));
    EXPECT_EQ(queued[0], (std::vector<std::string>{"/bin/first", "a"}));  // running: kept
    EXPECT_EQ(queued[1], (std::vector<std::string>{"/bin/next", "1"}));  // job "0" made room
    // Arguments past sixteen are not taken.
    listEmpty(sentinel.scripts_queue);
    // The path counts as one of the sixteen: "/p" and "1" to "15" fill the list, and "16" and "17"
    // are left out. The closing nullptr marks the end of the variable arguments.
    sentinelScheduleScriptExecution("/p", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14",
                                    "15", "16", "17", nullptr);
    ASSERT_EQ(queuedScripts().at(0).size(), static_cast<size_t>(SENTINEL_SCRIPT_MAX_ARGS));
    EXPECT_EQ(queuedScripts()[0].back(), "15");
}

// How a reaped child leaves its job: status 1 and signals retry until ten runs, any other
// failure is final, and success ends the job quietly.
TEST_F(SentinelTest, AnEndedScriptIsRescheduledOrDroppedByHowItEnded) {
    const struct {
        int exitcode;  // -1: killed by SIGKILL
        // The number of the run that is just ending, so 9 leaves room for one more and 10 is the
        // last.
        int retry_num;
        bool rescheduled;
    } cases[] = {{0, 1, false}, {1, 1, true}, {1, 9, true}, {1, 10, false}, {2, 1, false}, {-1, 3, true}};
    for (const auto &c : cases) {
        reset();
        // A real child process, since the collector learns how a script ended from the system. The
        // child does nothing but end in the way the row asks for.
        const pid_t pid = fork();
        ASSERT_NE(pid, -1);
        if (pid == 0) {
            // SIGKILL cannot be caught or blocked, so the exit below is not reached in this case.
            if (c.exitcode == -1) kill(getpid(), SIGKILL);
            // _exit and not exit: the child is a copy of the test program and must not run its
            // exit handlers or flush its buffered output a second time.
            _exit(c.exitcode);
        }
        // This path is never started. The job is only a record, to which the child forked above is
        // attached by hand as if the job had launched it.
        sentinelScheduleScriptExecution("/bin/job", nullptr);
        auto *sj = static_cast<sentinelScriptJob *>(listNodeValue(listFirst(sentinel.scripts_queue)));
        sj->flags = SENTINEL_SCRIPT_RUNNING;
        sj->retry_num = c.retry_num;
        sj->pid = pid;
        sj->start_time = mstime();
        // The collector lowers this count when it reaps the child, which is what the loop below
        // waits for.
        sentinel.running_scripts = 1;
        // Ten seconds at most, so a child that is never reaped fails the row instead of hanging
        // the run.
        const mstime_t deadline = mstime() + 10000;
        while (sentinel.running_scripts != 0 && mstime() < deadline) {
            sentinelCollectTerminatedScripts();
            usleep(1000);
        }
        ASSERT_EQ(sentinel.running_scripts, 0) << c.exitcode << " " << c.retry_num;
        ASSERT_EQ(listLength(sentinel.scripts_queue), c.rescheduled ? 1u : 0u) << c.exitcode << " " << c.retry_num;
        // A dropped job has left the queue, so sj must not be read past this point for such a row.
        if (!c.rescheduled) continue;
        EXPECT_EQ(sj->flags, 0);
        EXPECT_EQ(sj->pid, 0);
        // For a waiting job start_time is the moment of its next run. Some time has passed since
        // it was set, so the remainder is at most the full delay; after run 3 it must be more than
        // 119000 and at most 120000 ms.
        const mstime_t delay = sj->start_time - mstime();
        EXPECT_GT(delay, sentinelScriptRetryDelay(c.retry_num) - 1000) << c.exitcode << " " << c.retry_num;
        EXPECT_LE(delay, sentinelScriptRetryDelay(c.retry_num)) << c.exitcode << " " << c.retry_num;
    }
}

TEST_F(SentinelTest, ClientReconfigScriptGetsRoleStateAndBothAddresses) {
    ASSERT_EQ(apply("monitor m 127.0.0.1 7000 2"), "");
    sentinelQuarvInstance *m = sentinelGetMasterByName("m");
    sentinelAddr *to = createSentinelAddr("::1", 7005);
    sentinelCallClientReconfScript(m, SENTINEL_LEADER, "start", m->addr, to);  // no script: nothing
    m->client_reconfig_script = sdsnew("/bin/reconf");
    sentinelCallClientReconfScript(m, SENTINEL_LEADER, "start", m->addr, to);
    sentinelCallClientReconfScript(m, SENTINEL_OBSERVER, "start", m->addr, to);
    // Released before the queue is read, so the jobs must hold copies of the address and port and
    // not pointers into this record.
    releaseSentinelAddr(to);
    const std::vector<std::vector<std::string>> expected = {
        {"/bin/reconf", "m", "leader", "start", "127.0.0.1", "7000", "::1", "7005"},
        {"/bin/reconf", "m", "observer", "start", "127.0.0.1", "7000", "::1", "7005"},
    };
    EXPECT_EQ(queuedScripts(), expected);
}

// A replica fit for promotion unless a field says otherwise.
sentinelQuarvInstance *fitReplica(sentinelQuarvInstance *master, int port, int priority, unsigned long long offset,
                                  const char *runid) {
    // The record belongs to the master's table from here on; the returned pointer is only for
    // setting fields and comparing, and ends with the next reset().
    sentinelQuarvInstance *r =
        createSentinelQuarvInstance(nullptr, SRI_SLAVE, "127.0.0.1", port, master->quorum, master);
    const mstime_t now = mstime();
    // Marked as connected although no connection is opened, because a disconnected replica is
    // passed over in the selection.
    r->link->disconnected = 0;
    // The last ping reply and the last INFO are both as fresh as they can be, so a test that wants
    // an old one only has to subtract from the field.
    r->link->last_avail_time = now;
    r->info_refresh = now;
    r->slave_priority = priority;
    r->slave_repl_offset = offset;
    // Without an id the field is left as it was made, which is how a replica that has not yet
    // reported one looks.
    if (runid != nullptr) r->runid = sdsnew(runid);
    return r;
}

TEST_F(SentinelTest, ReplicaSelectionOrdersByPriorityThenOffsetThenRunId) {
    struct replica {
        int priority;
        unsigned long long offset;
        const char *runid;
    };
    // A lower priority number is better, so 10 beats 100 in spite of its smaller offset. The
    // offset 1 << 63 would be negative as a signed number and lose to 5. Compared byte by byte "B"
    // would come before "a", so index 1 shows that case is ignored.
    const struct {
        std::vector<replica> replicas;
        int chosen;  // index, -1 for none
    } cases[] = {
        {{{100, 500, "b"}, {10, 100, "c"}}, 1},  // priority before offset
        {{{100, 100, "a"}, {100, 500, "b"}}, 1},  // then the larger offset
        {{{100, 1ULL << 63, "b"}, {100, 5, "a"}}, 0},  // compared unsigned
        {{{100, 500, "B"}, {100, 500, "a"}}, 1},  // then run ids, ignoring case
        {{{100, 500, nullptr}, {100, 500, "z"}}, 1},  // a known run id first
        {{{0, 900, "a"}, {100, 1, "b"}}, 1},  // priority 0: never
        {{{0, 900, "a"}}, -1},
    };
    for (const auto &c : cases) {
        reset();
        ASSERT_EQ(apply("monitor m 127.0.0.1 7000 2"), "");
        sentinelQuarvInstance *m = sentinelGetMasterByName("m");
        // Keeps the replicas in the order they were made, so that `chosen` can index them; the
        // table's own order is not fixed.
        std::vector<sentinelQuarvInstance *> made;
        for (size_t j = 0; j < c.replicas.size(); j++)
            made.push_back(fitReplica(m, 7100 + static_cast<int>(j), c.replicas[j].priority, c.replicas[j].offset,
                                      c.replicas[j].runid));
        // The row number is worked out from the address of the element, as these rows carry no
        // description.
        EXPECT_EQ(sentinelSelectSlave(m), c.chosen < 0 ? nullptr : made[c.chosen]) << "case " << (&c - cases);
    }
}

TEST_F(SentinelTest, ReplicaSelectionLeavesOutUnfitReplicas) {
    const struct {
        const char *why;
        // Makes one thing wrong with a replica that is otherwise fit, so a row fails for its own
        // reason. The lambdas capture nothing and therefore convert to plain function pointers.
        void (*spoil)(sentinelQuarvInstance *master, sentinelQuarvInstance *r);
        bool fit;
    } cases[] = {
        {"fit", [](sentinelQuarvInstance *, sentinelQuarvInstance *) {}, true},
        {"subjectively down", [](sentinelQuarvInstance *, sentinelQuarvInstance *r) { r->flags |= SRI_S_DOWN; }, false},
        {"objectively down", [](sentinelQuarvInstance *, sentinelQuarvInstance *r) { r->flags |= SRI_O_DOWN; }, false},
        {"disconnected", [](sentinelQuarvInstance *, sentinelQuarvInstance *r) { r->link->disconnected = 1; }, false},
        {"no ping reply for 6 s",
         [](sentinelQuarvInstance *, sentinelQuarvInstance *r) { r->link->last_avail_time -= 6000; }, false},
        {"INFO 20 s old", [](sentinelQuarvInstance *, sentinelQuarvInstance *r) { r->info_refresh -= 20000; }, true},
        {"INFO 31 s old", [](sentinelQuarvInstance *, sentinelQuarvInstance *r) { r->info_refresh -= 31000; }, false},
        {"INFO 6 s old, master down",
         [](sentinelQuarvInstance *m, sentinelQuarvInstance *r) {
             m->flags |= SRI_S_DOWN;
             // Down as of this moment. With the master down an INFO only 6 s old is already too
             // old, while with the master up one of 20 s still passes.
             m->s_down_since_time = mstime();
             r->info_refresh -= 6000;
         },
         false},
        {"link down 10 x down-after",
         [](sentinelQuarvInstance *m, sentinelQuarvInstance *r) {
             // Exactly at the limit, which still counts as fit; the next row is one second over
             // it.
             r->master_link_down_time = m->down_after_period * 10;
         },
         true},
        {"link down longer",
         [](sentinelQuarvInstance *m, sentinelQuarvInstance *r) {
             r->master_link_down_time = m->down_after_period * 10 + 1000;
         },
         false},
        {"link down longer, less than the master has been down",
         [](sentinelQuarvInstance *m, sentinelQuarvInstance *r) {
             m->flags |= SRI_S_DOWN;
             // The time the master has been down is added to what is allowed. The link is 1000 ms
             // over ten periods and the master has been down for 2000 ms, so the replica is fit
             // again.
             m->s_down_since_time = mstime() - 2000;
             r->master_link_down_time = m->down_after_period * 10 + 1000;
         },
         true},
    };
    for (const auto &c : cases) {
        reset();
        ASSERT_EQ(apply("monitor m 127.0.0.1 7000 2"), "");
        sentinelQuarvInstance *m = sentinelGetMasterByName("m");
        sentinelQuarvInstance *r = fitReplica(m, 7100, 100, 1, "a");
        // Runs after fitReplica(), so that its change is not overwritten by the good values.
        c.spoil(m, r);
        EXPECT_EQ(sentinelSelectSlave(m), c.fit ? r : nullptr) << c.why;
    }
}

// Elections write the configuration (votes and epochs are durable): into a scratch file.
class SentinelElectionTest : public SentinelTest {
protected:
    // The rewrite writes the ACL users too.
    static void SetUpTestSuite() {
        SentinelTest::SetUpTestSuite();
        aeAcquireLock();
        ACLInit();
        aeReleaseLock();
    }
    void SetUp() override {
        char path[] = "/tmp/sentinel-election-XXXXXX";
        // Creates the file and puts its real name into `path` in place of the X characters, so the
        // name may only be copied after this call. The open descriptor is not needed, as the
        // rewrite goes by name.
        const int fd = mkstemp(path);
        ASSERT_NE(fd, -1);
        close(fd);
        configPath = path;
        savedConfigFile = cserver.configfile;
        // Points into configPath's own buffer, so that string must not change while the server
        // holds this pointer.
        cserver.configfile = const_cast<char *>(configPath.c_str());
        g_pserver->sentinel_mode = 1;  // for the rewrite's sentinel lines
        // The base comes last here, so that the records are made with the scratch path and the
        // sentinel mode already in place.
        SentinelTest::SetUp();
    }
    void TearDown() override {
        // The records go first, then the mode and the old path are put back, so nothing refers to
        // the scratch file any more when it is deleted.
        SentinelTest::TearDown();
        g_pserver->sentinel_mode = 0;
        cserver.configfile = savedConfigFile;
        unlink(configPath.c_str());
    }
    void reset() override {
        SentinelTest::reset();
        // A known id for this sentinel, forty times 'f', so the tables can tell a vote for itself
        // from the others. It is set again at each reset, since making the record anew would lose
        // it.
        memcpy(sentinel.myid, std::string(40, 'f').c_str(), SENTINEL_MYID_SIZE);
    }
    std::string configPath;
    char *savedConfigFile = nullptr;
};

// To lead, a run id needs both the majority of the voters and the quorum. This sentinel's own vote
// is part of the count: if not yet given, it goes to whoever leads, or to itself when nobody has a
// vote. One other vote for A thus becomes 2 of 3, which is enough with quorum 1 but not with
// quorum 3. A vote already given stays: with one each for A and B, a vote held for B makes it 2 to
// 1.
TEST_F(SentinelElectionTest, LeaderNeedsMajorityAndQuorumAndCountsOnlyThisEpoch) {
    struct vote {
        const char *runid;  // null: no vote
        uint64_t epoch;
    };
    const struct {
        const char *what;
        int quorum;
        std::vector<vote> others;
        const char *held;  // this sentinel's vote already given in epoch 5, or null
        const char *leader;  // "" for none
        const char *myvote;  // where this sentinel's vote is after the count
    } cases[] = {
        {"all for A", 2, {{"a", 5}, {"a", 5}}, nullptr, "a", "a"},
        {"one other for A, 2 of 3", 1, {{"a", 5}, {nullptr, 0}}, nullptr, "a", "a"},
        {"quorum 3 of 3 voters asks for 3", 3, {{"a", 5}, {nullptr, 0}}, nullptr, "", "a"},
        {"older votes do not count", 2, {{"a", 4}, {"a", 4}}, nullptr, "", "f"},
        {"nobody voted: myself, 1 of 3", 1, {{nullptr, 0}, {nullptr, 0}}, nullptr, "", "f"},
        {"alone, quorum 1: myself", 1, {}, nullptr, "f", "f"},
        {"a vote held for B this epoch counts for B", 2, {{"a", 5}, {"b", 5}}, "b", "b", "b"},
        {"a vote held for B does not beat two for A", 2, {{"a", 5}, {"a", 5}}, "b", "a", "b"},
        {"1-1 tie of five voters: no majority", 2, {{"a", 5}, {"b", 5}, {nullptr, 0}, {nullptr, 0}}, nullptr, "", "?"},
    };
    // The tables name a run id by one letter, which is repeated here to the full forty characters.
    auto expand = [](const char *letter) { return std::string(40, letter[0]); };
    for (const auto &c : cases) {
        reset();
        ASSERT_EQ(apply("monitor m 127.0.0.1 7000 " + std::to_string(c.quorum)), "");
        sentinelQuarvInstance *m = sentinelGetMasterByName("m");
        m->flags |= SRI_O_DOWN;
        // The same epoch that is counted below, so only votes stamped with 5 are current.
        sentinel.current_epoch = 5;
        if (c.held != nullptr) {
            m->leader = sdsnew(expand(c.held).c_str());
            m->leader_epoch = 5;
        }
        int port = 7300;
        for (const vote &v : c.others) {
            // The four digits of the port followed by 36 zeros make forty characters, and the port
            // makes them different.
            const std::string id = std::to_string(port) + std::string(36, '0');
            sentinelQuarvInstance *s = createSentinelQuarvInstance(id.c_str(), SRI_SENTINEL, "127.0.0.1", port++, 0, m);
            if (v.runid != nullptr) {
                // On another sentinel's record these two fields are the vote it reported and the
                // epoch it voted in; on the master's record they are this sentinel's own vote.
                s->leader = sdsnew(expand(v.runid).c_str());
                s->leader_epoch = v.epoch;
            }
        }
        // Gives back a string of the caller's own, or null when nobody won, so it is freed here.
        sds leader = sentinelGetLeader(m, 5);
        EXPECT_EQ(leader != nullptr ? std::string(leader) : "", c.leader[0] ? expand(c.leader) : "") << c.what;
        sdsfree(leader);
        // In a tie this sentinel may join either side depending on the order of the vote table, so
        // the last row does not say which.
        if (c.myvote[0] != '?') {
            EXPECT_EQ(std::string(m->leader), expand(c.myvote)) << c.what;
        }
        // Holds for every row, with or without a winner: the vote this sentinel holds after the
        // count belongs to epoch 5.
        EXPECT_EQ(m->leader_epoch, 5u) << c.what;
    }
}

// Equal counts: the run id met first keeps the lead, this sentinel joins it and it wins.
TEST_F(SentinelElectionTest, ATieGoesToTheRunIdThisSentinelJoins) {
    // Two other sentinels vote for different ids, one each. Whichever this sentinel joins gets 2
    // of 3, which meets both the majority and the quorum of 2, so there must be a winner.
    ASSERT_EQ(apply("monitor m 127.0.0.1 7000 2"), "");
    sentinelQuarvInstance *m = sentinelGetMasterByName("m");
    m->flags |= SRI_O_DOWN;
    sentinel.current_epoch = 3;
    const std::string ids[] = {std::string(40, 'a'), std::string(40, 'b')};
    int port = 7300;
    for (const std::string &id : ids) {
        sentinelQuarvInstance *s = createSentinelQuarvInstance(id.c_str(), SRI_SENTINEL, "127.0.0.1", port++, 0, m);
        s->leader = sdsnew(id.c_str());
        s->leader_epoch = 3;
    }
    // The first met is the first of a vote table holding the same run ids, filled in the
    // same order.
    dict *table = dictCreate(&leaderVotesDictType, nullptr);
    dictIterator *di = dictGetIterator(m->sentinels);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr)
        sentinelLeaderIncr(table, static_cast<sentinelQuarvInstance *>(dictGetVal(de))->leader);
    dictReleaseIterator(di);
    di = dictGetIterator(table);
    const std::string first = static_cast<sds>(dictGetKey(dictNext(di)));
    dictReleaseIterator(di);
    dictRelease(table);

    sds leader = sentinelGetLeader(m, 3);
    ASSERT_NE(leader, nullptr);
    EXPECT_EQ(std::string(leader), first);
    // The winner is also the id this sentinel has recorded as its own vote.
    EXPECT_STREQ(m->leader, leader);
    sdsfree(leader);
}

TEST_F(SentinelElectionTest, OneVotePerEpochAndANewerEpochIsAdopted) {
    ASSERT_EQ(apply("monitor m 127.0.0.1 7000 2"), "");
    sentinelQuarvInstance *m = sentinelGetMasterByName("m");
    sentinel.current_epoch = 3;
    const std::string A(40, 'a'), B(40, 'b');
    uint64_t epoch = 0;
    // Epoch 4 is newer than the current 3, so it is adopted and the vote is free to give. The
    // answer is a copy to be freed, and `epoch` is set to the epoch of the vote held.
    sds vote = sentinelVoteLeader(m, 4, A.c_str(), &epoch);
    EXPECT_EQ(std::string(vote), A);
    EXPECT_EQ(epoch, 4u);
    EXPECT_EQ(sentinel.current_epoch, 4u);
    EXPECT_GT(m->failover_start_time, 0);  // voted for another: no own failover for a while
    sdsfree(vote);
    vote = sentinelVoteLeader(m, 4, B.c_str(), &epoch);  // the second candidate gets the first's name
    EXPECT_EQ(std::string(vote), A);
    sdsfree(vote);
    vote = sentinelVoteLeader(m, 3, B.c_str(), &epoch);  // an older epoch changes nothing
    EXPECT_EQ(std::string(vote), A);
    // The request was for epoch 3, but the answer carries the epoch of the vote that stands, which
    // tells the asker that it is behind.
    EXPECT_EQ(epoch, 4u);
    sdsfree(vote);
    // The vote is durable: it is in the file.
    FILE *fp = fopen(configPath.c_str(), "r");
    ASSERT_NE(fp, nullptr);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0) text.append(buf, n);
    fclose(fp);
    EXPECT_NE(text.find("sentinel leader-epoch m 4"), std::string::npos) << text;
    EXPECT_NE(text.find("sentinel current-epoch 4"), std::string::npos) << text;
}

// The failover's steps on records made by hand, under the global lock. Replicas that are sent
// commands get a command connection to a socket the test listens on: what is queued stays in
// the connection's buffer, where the test reads it.
class SentinelFailoverTest : public SentinelElectionTest {
protected:
    void SetUp() override {
        SentinelElectionTest::SetUp();
        aeAcquireLock();
        if (g_pserver->pubsub_channels == nullptr) {
            g_pserver->pubsub_channels = dictCreate(&pubsubChannelsDictType, nullptr);
            g_pserver->pubsub_patterns = dictCreate(&pubsubPatternsDictType, nullptr);
        }
        // Nothing accepts on this socket. The kernel completes connections to a listening socket
        // by itself, up to the backlog, which is all the replicas' connections need.
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_NE(listener_, -1);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        // The port is left at 0, so the system picks a free one and runs side by side do not
        // collide; getsockname() then tells which one it was.
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
        ASSERT_EQ(listen(listener_, 64), 0);
        socklen_t len = sizeof(sa);
        ASSERT_EQ(getsockname(listener_, reinterpret_cast<sockaddr *>(&sa), &len), 0);
        listenPort_ = ntohs(sa.sin_port);
        ASSERT_EQ(apply("monitor m 127.0.0.1 7000 2"), "");
        // The time limits in the tests below are chosen around this value: 4000 ms is within it,
        // 5001 ms is past it, and a new start has to wait twice as long.
        ASSERT_EQ(apply("failover-timeout m 5000"), "");
        master_ = sentinelGetMasterByName("m");
    }
    void TearDown() override {
        SentinelElectionTest::TearDown();
        aeReleaseLock();
        // Closed after the records, and with them the connections to it, have been released; -1
        // means that SetUp never got as far as opening it.
        if (listener_ != -1) close(listener_);
    }

    // A replica fit for promotion that can be sent commands.
    sentinelQuarvInstance *connectedReplica(int port, unsigned long long offset = 1) {
        sentinelQuarvInstance *r = fitReplica(master_, port, 100, offset, nullptr);
        // The record says `port`, but the connection goes to the listening socket. Events and
        // commands still speak of `port`, so several replicas can share the one listener.
        r->link->cc = quarvAsyncConnect("127.0.0.1", listenPort_);
        EXPECT_NE(r->link->cc, nullptr);
        return r;
    }
    static std::string queued(const sentinelQuarvInstance *r) {
        // Built with the stored length, so a zero byte in the buffer would not cut it short. A
        // replica without a connection reads as having been sent nothing.
        return r->link->cc != nullptr ? std::string(r->link->cc->c.obuf, sdslen(r->link->cc->c.obuf)) : "";
    }
    static bool sentSlaveOf(const sentinelQuarvInstance *r, int port) {
        return queued(r).find("SLAVEOF\r\n$9\r\n127.0.0.1\r\n$4\r\n" + std::to_string(port)) != std::string::npos;
    }

    // The master in "reconf_slaves" with `promoted` promoted.
    void promote(sentinelQuarvInstance *promoted) {
        master_->flags |= SRI_FAILOVER_IN_PROGRESS | SRI_S_DOWN | SRI_O_DOWN;
        // The flag on the replica and the pointer on the master say the same thing and are set
        // together, as the code under test may go by either.
        promoted->flags |= SRI_PROMOTED;
        master_->promoted_slave = promoted;
        master_->failover_state = SENTINEL_FAILOVER_STATE_RECONF_SLAVES;
        // The failover's time limit is measured from here; a test that wants it to have run out
        // moves this value back.
        master_->failover_state_change_time = mstime();
    }

    // What a replica's INFO says when it follows `port`.
    static void reportsReplicaOf(sentinelQuarvInstance *r, int port, bool link_up) {
        // The role line comes before the others because a replica's fields are only read after it.
        const std::string info = "# Replication\r\nrole:slave\r\nmaster_host:127.0.0.1\r\nmaster_port:" +
                                 std::to_string(port) + "\r\nmaster_link_status:" + (link_up ? "up" : "down") + "\r\n";
        sentinelRefreshInstanceInfo(r, info.c_str());
    }

    int listener_ = -1;
    int listenPort_ = 0;
    sentinelQuarvInstance *master_ = nullptr;
};

TEST_F(SentinelFailoverTest, ParallelSyncsQueueReplicasAndATimedOutOneFreesItsPlaceAtOnce) {
    // One replica at a time may be resynchronising, so the next has to wait until the one before
    // it is done.
    master_->parallel_syncs = 1;
    sentinelQuarvInstance *p = connectedReplica(7100);
    std::vector<sentinelQuarvInstance *> others = {connectedReplica(7101), connectedReplica(7102),
                                                   connectedReplica(7103)};
    promote(p);
    // Lists the replicas that have been sent the command and have not moved on; a replica that is
    // done no longer carries this flag, so the list shows who holds the place now.
    auto sent = [&] {
        std::vector<sentinelQuarvInstance *> out;
        for (auto *r : others)
            if (r->flags & SRI_RECONF_SENT) out.push_back(r);
        return out;
    };
    sentinelFailoverStateMachine(master_);
    // A second run with nothing changed must not send a second command, since the only place is
    // taken.
    sentinelFailoverStateMachine(master_);
    ASSERT_EQ(sent().size(), 1u);
    sentinelQuarvInstance *first = sent()[0];
    EXPECT_TRUE(sentSlaveOf(first, 7100)) << queued(first);
    EXPECT_TRUE(queued(first).find("MULTI") != std::string::npos && queued(first).find("EXEC") != std::string::npos);

    // The first follows the promoted replica and is done: the next goes out.
    reportsReplicaOf(first, 7100, true);
    // A report that names the new master with its link up takes the replica from sent to done in a
    // single step.
    EXPECT_TRUE(first->flags & SRI_RECONF_DONE);
    sentinelFailoverStateMachine(master_);
    ASSERT_EQ(sent().size(), 1u);
    sentinelQuarvInstance *second = sent()[0];
    EXPECT_NE(second, first);

    // The second never answers: ten seconds on it counts as done and the last goes out in the
    // same run.
    second->slave_reconf_sent_time -= 10001;
    sentinelFailoverStateMachine(master_);
    EXPECT_TRUE(second->flags & SRI_RECONF_DONE);
    ASSERT_EQ(sent().size(), 1u);
    sentinelQuarvInstance *third = sent()[0];
    EXPECT_TRUE(third != first && third != second);
    // Two are done, but the third has only just been sent its command, so the state must not move
    // on yet.
    EXPECT_EQ(master_->failover_state, SENTINEL_FAILOVER_STATE_RECONF_SLAVES);

    reportsReplicaOf(third, 7100, true);
    sentinelFailoverStateMachine(master_);
    EXPECT_EQ(master_->failover_state, SENTINEL_FAILOVER_STATE_UPDATE_CONFIG);
    EXPECT_EQ(queued(p).find("SLAVEOF"), std::string::npos);  // the promoted one is left alone
}

TEST_F(SentinelFailoverTest, ReconfigurationProgressFollowsTheReplicasInfo) {
    const struct {
        const char *what;
        int reported_port;
        bool link_up;
        int flag_after;
    } cases[] = {
        {"following the promoted replica, link up", 7100, true, SRI_RECONF_DONE},
        {"following the promoted replica, link down", 7100, false, SRI_RECONF_INPROG},
        {"still following another master", 7000, true, SRI_RECONF_SENT},
    };
    for (const auto &c : cases) {
        reset();
        ASSERT_EQ(apply("monitor m 127.0.0.1 7000 2"), "");
        master_ = sentinelGetMasterByName("m");
        // Without connections this time: the replica's own reports drive these flags and no
        // command is sent.
        sentinelQuarvInstance *p = fitReplica(master_, 7100, 100, 1, nullptr);
        sentinelQuarvInstance *r = fitReplica(master_, 7101, 100, 1, nullptr);
        promote(p);
        r->flags |= SRI_RECONF_SENT;
        reportsReplicaOf(r, c.reported_port, c.link_up);
        // The mask keeps the three progress flags, and the comparison asks for exactly one: moving
        // on has to clear the earlier flag as well as set the new one.
        EXPECT_EQ(r->flags & (SRI_RECONF_SENT | SRI_RECONF_INPROG | SRI_RECONF_DONE), c.flag_after) << c.what;
    }
}

TEST_F(SentinelFailoverTest, ThePromotedReplicaReportingTheMasterRoleMovesTheFailoverOn) {
    master_->client_reconfig_script = sdsnew("/bin/reconf");
    sentinelQuarvInstance *p = fitReplica(master_, 7100, 100, 1, nullptr);
    sentinelQuarvInstance *other = fitReplica(master_, 7101, 100, 1, nullptr);
    promote(p);
    // promote() leaves the master one state further on, so it is set back to where the report of
    // the new role is awaited.
    master_->failover_state = SENTINEL_FAILOVER_STATE_WAIT_PROMOTION;
    // The epoch this failover was won in; it becomes the configuration epoch once the promotion is
    // confirmed.
    master_->failover_epoch = 7;
    const mstime_t now = mstime();
    master_->last_pub_time = now;
    p->last_pub_time = now;

    sentinelRefreshInstanceInfo(other, "# Replication\r\nrole:master\r\n");  // not the promoted one
    EXPECT_EQ(master_->failover_state, SENTINEL_FAILOVER_STATE_WAIT_PROMOTION);

    sentinelRefreshInstanceInfo(p, "# Replication\r\nrole:master\r\n");
    EXPECT_EQ(master_->failover_state, SENTINEL_FAILOVER_STATE_RECONF_SLAVES);
    EXPECT_EQ(master_->config_epoch, 7u);
    // Hellos go out at the next run, with the new epoch.
    EXPECT_LE(master_->last_pub_time, now - 2001);
    EXPECT_LE(p->last_pub_time, now - 2001);
    const std::vector<std::vector<std::string>> expected = {
        {"/bin/reconf", "m", "leader", "start", "127.0.0.1", "7000", "127.0.0.1", "7100"}};
    EXPECT_EQ(queuedScripts(), expected);

    // Once past that state, another report changes nothing.
    master_->config_epoch = 8;
    // Going to replica and back makes the second report a fresh change to the master role. If the
    // step ran again it would copy the failover epoch and turn the 8 back into 7.
    sentinelRefreshInstanceInfo(p, "# Replication\r\nrole:slave\r\n");
    sentinelRefreshInstanceInfo(p, "# Replication\r\nrole:master\r\n");
    EXPECT_EQ(master_->config_epoch, 8u);
}

TEST_F(SentinelFailoverTest, APromotionThatDoesNotComeInTimeIsAborted) {
    const struct {
        int state;
        bool disconnected;
        mstime_t elapsed;
        bool aborted;
    } cases[] = {
        {SENTINEL_FAILOVER_STATE_SEND_SLAVEOF_NOONE, true, 4000, false},
        {SENTINEL_FAILOVER_STATE_SEND_SLAVEOF_NOONE, true, 5001, true},
        {SENTINEL_FAILOVER_STATE_WAIT_PROMOTION, false, 4000, false},
        {SENTINEL_FAILOVER_STATE_WAIT_PROMOTION, false, 5001, true},
    };
    for (const auto &c : cases) {
        reset();
        ASSERT_EQ(apply("monitor m 127.0.0.1 7000 2"), "");
        ASSERT_EQ(apply("failover-timeout m 5000"), "");
        master_ = sentinelGetMasterByName("m");
        sentinelQuarvInstance *p = fitReplica(master_, 7100, 100, 1, nullptr);
        // In the first two rows the command cannot be sent without a connection, so the state
        // waits; in the last two it has been sent and the new role does not show up.
        p->link->disconnected = c.disconnected;
        promote(p);
        // Set after promote(), which writes both the state and its time for a different moment of
        // the failover.
        master_->failover_state = c.state;
        master_->failover_state_change_time = mstime() - c.elapsed;
        // An odd value that is easy to recognise. The next attempt is timed from the last start,
        // so an abort that cleared it would allow a new failover at once.
        master_->failover_start_time = 1234;
        sentinelFailoverStateMachine(master_);
        const std::string what = std::to_string(c.state) + " after " + std::to_string(c.elapsed);
        EXPECT_EQ(master_->failover_state, c.aborted ? SENTINEL_FAILOVER_STATE_NONE : c.state) << what;
        EXPECT_EQ((master_->flags & SRI_FAILOVER_IN_PROGRESS) != 0, !c.aborted) << what;
        EXPECT_EQ((p->flags & SRI_PROMOTED) != 0, !c.aborted) << what;
        EXPECT_EQ(master_->promoted_slave, c.aborted ? nullptr : p) << what;
        EXPECT_EQ(master_->failover_start_time, 1234) << what;  // the retry still waits
    }
}

TEST_F(SentinelFailoverTest, AFailoverThatOutlivesItsTimeoutEndsAndSwitchesAnyway) {
    master_->parallel_syncs = 1;
    sentinelQuarvInstance *p = connectedReplica(7100);
    sentinelQuarvInstance *a = connectedReplica(7101);
    sentinelQuarvInstance *b = connectedReplica(7102);
    promote(p);
    sentinelFailoverStateMachine(master_);
    // Which of the two is served first depends on the order of the table, so the test finds out
    // instead of assuming.
    sentinelQuarvInstance *waiting = (a->flags & SRI_RECONF_SENT) ? b : a;
    EXPECT_FALSE(waiting->flags & SRI_RECONF_SENT);

    // Takes the failover just past its limit of 5000 ms while one replica has been sent its
    // command and the other has not.
    master_->failover_state_change_time -= 5001;
    sentinelFailoverStateMachine(master_);
    EXPECT_EQ(master_->failover_state, SENTINEL_FAILOVER_STATE_UPDATE_CONFIG);
    // The one never reached is sent its command as a last effort.
    EXPECT_TRUE(waiting->flags & SRI_RECONF_SENT);
    EXPECT_TRUE(sentSlaveOf(waiting, 7100)) << queued(waiting);

    // 0 means that the address was changed; the failed case is shown in the next test.
    ASSERT_EQ(sentinelFailoverSwitchToPromotedSlave(master_), 0);
    EXPECT_EQ(master_->addr->port, 7100);
    EXPECT_EQ(master_->failover_state, SENTINEL_FAILOVER_STATE_NONE);
    EXPECT_FALSE(master_->flags & SRI_FAILOVER_IN_PROGRESS);
    std::vector<int> ports;
    dictIterator *di = dictGetIterator(master_->slaves);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) ports.push_back(static_cast<sentinelQuarvInstance *>(dictGetVal(de))->addr->port);
    dictReleaseIterator(di);
    std::sort(ports.begin(), ports.end());
    EXPECT_EQ(ports, (std::vector<int>{7000, 7101, 7102}));  // the old master joins the replicas
}

// A move that fails leaves everything as it was, announced nowhere, for the next run to retry.
TEST_F(SentinelFailoverTest, TheSwitchIsAnnouncedOnceAndOnlyWhenTheMoveSucceeds) {
    master_->notification_script = sdsnew("/bin/notify");
    sentinelQuarvInstance *p = fitReplica(master_, 7100, 100, 1, nullptr);
    promote(p);
    master_->failover_state = SENTINEL_FAILOVER_STATE_UPDATE_CONFIG;
    auto switches = [] {
        int n = 0;
        // Adds 1 for each job with that event name. The length is checked first, because a job may
        // hold no more than the script's path.
        for (const auto &job : queuedScripts()) n += job.size() > 1 && job[1] == "+switch-master";
        return n;
    };
    // The promoted replica's host no longer resolves (resolve-hostnames is off).
    sds resolvable = p->addr->hostname;
    p->addr->hostname = sdsnew("replica.example");
    EXPECT_EQ(sentinelFailoverSwitchToPromotedSlave(master_), -1);
    EXPECT_EQ(master_->addr->port, 7000);
    // The state has not moved on, so the next run comes back to this same step.
    EXPECT_EQ(master_->failover_state, SENTINEL_FAILOVER_STATE_UPDATE_CONFIG);
    EXPECT_EQ(switches(), 0);

    sdsfree(p->addr->hostname);
    p->addr->hostname = resolvable;
    // p is not read after this call: the replica at the master's new address leaves the table when
    // the move succeeds.
    EXPECT_EQ(sentinelFailoverSwitchToPromotedSlave(master_), 0);
    EXPECT_EQ(master_->addr->port, 7100);
    EXPECT_EQ(switches(), 1);
    // The master's name, then the old address and the new one; this event has no record
    // description in front.
    const std::vector<std::string> expected = {"/bin/notify", "+switch-master", "m 127.0.0.1 7000 127.0.0.1 7100"};
    for (const auto &job : queuedScripts()) {
        if (job.size() > 1 && job[1] == "+switch-master") {
            EXPECT_EQ(job, expected);
        }
    }
}

// After a move the new master is reached at once, and what the other sentinels said of the
// old address no longer counts: a missed first PING must not fail the new master over.
TEST_F(SentinelFailoverTest, AMovedMasterIsReconnectedAtOnceAndForgetsTheOldDownAnswers) {
    // The other sentinel's record outlives the move, so its earlier answer that the master is down
    // has to be cleared from it.
    sentinelQuarvInstance *s =
        createSentinelQuarvInstance(std::string(40, 'a').c_str(), SRI_SENTINEL, "127.0.0.1", 7300, 0, master_);
    ASSERT_NE(s, nullptr);
    s->flags |= SRI_MASTER_DOWN;
    master_->flags |= SRI_S_DOWN | SRI_O_DOWN;
    // A recent attempt to connect would hold back the next one; the 0 expected below makes it due
    // immediately.
    master_->link->last_reconn_time = mstime();
    ASSERT_EQ(sentinelResetMasterAndChangeAddress(master_, "127.0.0.1", 7001), 0);
    EXPECT_EQ(master_->addr->port, 7001);
    EXPECT_EQ(master_->link->last_reconn_time, 0);
    EXPECT_EQ(s->flags & SRI_MASTER_DOWN, 0);
    // Compares all flags, so both down marks must be gone and nothing new may have appeared.
    EXPECT_EQ(master_->flags, static_cast<int>(SRI_MASTER));
}

TEST_F(SentinelFailoverTest, AFailoverStartsOnlyTwiceTheTimeoutAfterTheLastStart) {
    master_->flags |= SRI_O_DOWN;
    sentinel.current_epoch = 4;
    // Twice the timeout of 5000 ms is 10000 ms: a start 9000 ms ago is still too recent, and the
    // 10001 ms used further down is enough.
    const mstime_t last = mstime() - 9000;
    master_->failover_start_time = last;
    EXPECT_EQ(sentinelStartFailoverIfNeeded(master_), 0);
    // Remembers which start the delay was logged for, so that the message need not be repeated at
    // each run.
    EXPECT_EQ(master_->failover_delay_logged, last);
    EXPECT_FALSE(master_->flags & SRI_FAILOVER_IN_PROGRESS);

    master_->failover_start_time = mstime() - 10001;
    EXPECT_EQ(sentinelStartFailoverIfNeeded(master_), 1);
    EXPECT_TRUE(master_->flags & SRI_FAILOVER_IN_PROGRESS);
    EXPECT_EQ(master_->failover_state, SENTINEL_FAILOVER_STATE_WAIT_START);
    // A new start takes a new epoch: the current one goes from 4 to 5 and the failover is stamped
    // with it.
    EXPECT_EQ(master_->failover_epoch, 5u);
    EXPECT_EQ(sentinel.current_epoch, 5u);
    // The start time was written anew; the 10 ms leave room for the time that passes between the
    // call and this check.
    EXPECT_GE(master_->failover_start_time, mstime() - 10);
    EXPECT_EQ(sentinelStartFailoverIfNeeded(master_), 0);  // one at a time
}

TEST_F(SentinelFailoverTest, WithoutTheVotesTheStartWaitsThenAbortsUnlessForced) {
    // The wait for the election ends at the failover timeout or at ten seconds, whichever is
    // shorter: with a timeout of 60000 ms, 9000 ms still waits and 10001 ms gives up.
    const struct {
        const char *what;
        mstime_t timeout;
        mstime_t elapsed;
        bool forced;
        int state_after;
    } cases[] = {
        {"within the failover-timeout", 5000, 4000, false, SENTINEL_FAILOVER_STATE_WAIT_START},
        {"past the failover-timeout", 5000, 5001, false, SENTINEL_FAILOVER_STATE_NONE},
        {"the election never waits more than ten seconds", 60000, 10001, false, SENTINEL_FAILOVER_STATE_NONE},
        {"within ten seconds of a long timeout", 60000, 9000, false, SENTINEL_FAILOVER_STATE_WAIT_START},
        {"forced: no election", 5000, 0, true, SENTINEL_FAILOVER_STATE_SELECT_SLAVE},
    };
    for (const auto &c : cases) {
        reset();
        ASSERT_EQ(apply("monitor m 127.0.0.1 7000 2"), "");
        master_ = sentinelGetMasterByName("m");
        master_->failover_timeout = c.timeout;
        // Two other sentinels that voted for nobody: this one's own vote is 1 of 3.
        for (int port : {7300, 7301}) {
            const std::string id = std::to_string(port) + std::string(36, '0');
            createSentinelQuarvInstance(id.c_str(), SRI_SENTINEL, "127.0.0.1", port, 0, master_);
        }
        // Sets the state, the epoch and the start time, so the start can only be moved back after
        // this call.
        sentinelStartFailover(master_);
        // A forced failover moves on to choosing a replica without a winner, even though this
        // sentinel has just 1 vote of the 2 it would need.
        if (c.forced) master_->flags |= SRI_FORCE_FAILOVER;
        master_->failover_start_time = mstime() - c.elapsed;
        sentinelFailoverStateMachine(master_);
        EXPECT_EQ(master_->failover_state, c.state_after) << c.what;
    }
}

}  // namespace
