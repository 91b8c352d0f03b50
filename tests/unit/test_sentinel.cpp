#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "adlist.h"
#include "aelocker.h"
#include "configfile.h"
#include "pubsub.h"
#include "sentinel.h"
#include "server.h"

namespace {

// Every test starts from a fresh global record, as start-up makes it.
class SentinelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (g_pserver == nullptr) createServerState();
    }
    void SetUp() override {
        releaseGlobalRecord();
        initSentinel();
    }
    void TearDown() override { releaseGlobalRecord(); }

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
        int argc;
        sds *argv = sdssplitargs(line.c_str(), &argc);
        EXPECT_NE(argv, nullptr) << line;
        if (argv == nullptr) return "unbalanced";
        const char *err = sentinelHandleConfiguration(argv, argc);
        sdsfreesplitres(argv, argc);
        return err == nullptr ? "" : err;
    }

    // The sentinel lines a rewrite writes over an empty file.
    static std::vector<std::string> rewrittenLines() {
        rewriteConfigState *state = rewriteConfigReadOldFile("/nonexistent/sentinel-test.conf");
        EXPECT_NE(state, nullptr);
        rewriteConfigSentinelOption(state);
        sds content = rewriteConfigGetContentFromState(state);
        rewriteConfigReleaseState(state);
        int count;
        sds *lines = sdssplitlen(content, sdslen(content), "\n", 1, &count);
        std::vector<std::string> out;
        for (int j = 0; j < count; j++)
            if (strncmp(lines[j], "sentinel ", 9) == 0) out.emplace_back(lines[j] + 9);
        sdsfreesplitres(lines, count);
        sdsfree(content);
        return out;
    }
};

TEST_F(SentinelTest, DirectivesAreAcceptedOrRefusedWithTheirText) {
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
    for (const auto &c : cases) EXPECT_EQ(apply(c.line), c.err) << c.line;

    sentinelQuarvInstance *m = sentinelGetMasterByName("m");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->down_after_period, 1000);
    EXPECT_EQ(m->parallel_syncs, 2);
    EXPECT_EQ(m->config_epoch, 7u);
    EXPECT_EQ(m->leader_epoch, UINT64_MAX);
    EXPECT_EQ(sentinel.current_epoch, 9u);
    EXPECT_EQ(dictSize(m->slaves), 1u);
    EXPECT_EQ(dictSize(m->sentinels), 1u);  // the line without a run id made nothing
    EXPECT_EQ(sentinel.announce_hostnames, 1);
    // The replica learned the master's down-after period when it was made after it.
    auto *replica = static_cast<sentinelQuarvInstance *>(dictGetVal(dictGetRandomKey(m->slaves)));
    EXPECT_EQ(replica->down_after_period, 1000);
}

TEST_F(SentinelTest, LaterDownAfterReachesExistingReplicasAndSentinels) {
    ASSERT_EQ(apply("monitor m 127.0.0.1 7000 2"), "");
    ASSERT_EQ(apply("known-replica m 127.0.0.1 7002"), "");
    ASSERT_EQ(apply("known-sentinel m 127.0.0.1 7003 0123456789012345678901234567890123456789"), "");
    ASSERT_EQ(apply("down-after-milliseconds m 4321"), "");
    sentinelQuarvInstance *m = sentinelGetMasterByName("m");
    for (dict *table : {m->slaves, m->sentinels})
        EXPECT_EQ(static_cast<sentinelQuarvInstance *>(dictGetVal(dictGetRandomKey(table)))->down_after_period, 4321);
}

// Strings that would break a line, read back by the reader exactly as they were.
TEST_F(SentinelTest, RewriteQuotesWhatWouldBreakALineAndReadsBackIdentical) {
    ASSERT_EQ(apply("monitor \"my master\" 127.0.0.1 7000 2"), "");
    sentinelQuarvInstance *m = sentinelGetMasterByName("my master");
    ASSERT_NE(m, nullptr);
    m->auth_pass = sdsnew("pass with \"quote\" and \\");
    m->auth_user = sdsnew("user\nsentinel notification-script \"my master\" /bin/sh");
    dictAdd(m->renamed_commands, sdsnew("CONFIG"), sdsnew("new\tname"));
    sentinel.sentinel_auth_pass = sdsnew("\x01\xff");
    memcpy(sentinel.myid, "0123456789abcdef0123456789abcdef01234567", SENTINEL_MYID_SIZE);

    const std::vector<std::string> lines = rewrittenLines();
    // The newline stays inside its quoted word: no line of its own.
    for (const std::string &line : lines) EXPECT_NE(line.rfind("notification-script", 0), 0u) << line;
    EXPECT_NE(std::find(lines.begin(), lines.end(), "monitor \"my master\" 127.0.0.1 7000 2"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "current-epoch 0"), lines.end());

    releaseGlobalRecord();
    initSentinel();
    // The monitor line first, as the loader orders them.
    std::vector<std::string> ordered;
    for (const std::string &line : lines)
        if (line.rfind("monitor ", 0) == 0) ordered.push_back(line);
    for (const std::string &line : lines)
        if (line.rfind("monitor ", 0) != 0) ordered.push_back(line);
    for (const std::string &line : ordered) ASSERT_EQ(apply(line), "") << line;

    m = sentinelGetMasterByName("my master");
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->auth_pass, "pass with \"quote\" and \\");
    EXPECT_STREQ(m->auth_user, "user\nsentinel notification-script \"my master\" /bin/sh");
    EXPECT_EQ(m->notification_script, nullptr);
    sds key = sdsnew("config");
    EXPECT_STREQ(static_cast<sds>(dictFetchValue(m->renamed_commands, key)), "new\tname");
    sdsfree(key);
    EXPECT_EQ(std::string(sentinel.sentinel_auth_pass), "\x01\xff");
    EXPECT_EQ(std::string(sentinel.myid), "0123456789abcdef0123456789abcdef01234567");
}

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
        sds s = sentinelCatConfigWord(sdsempty(), c.in);
        EXPECT_STREQ(s, c.out) << c.in;
        sdsfree(s);
    }
}

TEST_F(SentinelTest, QuorumAndMajorityCountUsableSentinels) {
    const struct {
        int quorum;
        int sentinels;  // other sentinels known
        int down;       // of which subjectively down
        int verdict;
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
    int port = 8000;
    for (const auto &c : cases) {
        SetUp();
        const std::string monitor = "monitor m 127.0.0.1 7000 " + std::to_string(c.quorum);
        ASSERT_EQ(apply(monitor), "");
        sentinelQuarvInstance *m = sentinelGetMasterByName("m");
        for (int j = 0; j < c.sentinels; j++) {
            char runid[SENTINEL_MYID_SIZE + 1];
            snprintf(runid, sizeof(runid), "%040d", j);
            sentinelQuarvInstance *s =
                createSentinelQuarvInstance(runid, SRI_SENTINEL, "127.0.0.1", port++, m->quorum, m);
            ASSERT_NE(s, nullptr);
            if (j < c.down) s->flags |= (j % 2 == 0) ? SRI_S_DOWN : SRI_O_DOWN;
        }
        int usable = -1;
        EXPECT_EQ(sentinelIsQuorumReachable(m, &usable), c.verdict) << c.quorum << " " << c.sentinels << " " << c.down;
        EXPECT_EQ(usable, c.usable);
    }
}

TEST_F(SentinelTest, ResetForgetsReplicasAndSentinelsOfMatchingMastersOnly) {
    ASSERT_EQ(apply("monitor alpha 127.0.0.1 7000 1"), "");
    ASSERT_EQ(apply("monitor beta 127.0.0.1 7100 1"), "");
    for (const char *name : {"alpha", "beta"}) {
        ASSERT_EQ(apply(std::string("known-replica ") + name + " 127.0.0.1 7201"), "");
        ASSERT_EQ(apply(std::string("known-sentinel ") + name + " 127.0.0.1 7301 " + std::string(40, 'b')), "");
    }
    sentinelGetMasterByName("alpha")->flags |= SRI_S_DOWN;
    EXPECT_EQ(sentinelResetMastersByPattern("al*", 0), 1);
    sentinelQuarvInstance *alpha = sentinelGetMasterByName("alpha");
    sentinelQuarvInstance *beta = sentinelGetMasterByName("beta");
    EXPECT_EQ(dictSize(alpha->slaves) + dictSize(alpha->sentinels), 0u);
    EXPECT_EQ(alpha->flags, SRI_MASTER);
    EXPECT_EQ(dictSize(beta->slaves) + dictSize(beta->sentinels), 2u);
}


// Discovery publishes events, under the global lock. Its flushes find no configuration file
// here and only log that.
class SentinelDiscoveryTest : public SentinelTest {
protected:
    void SetUp() override {
        SentinelTest::SetUp();
        aeAcquireLock();
        // The server's channel tables, as start-up makes them.
        if (g_pserver->pubsub_channels == nullptr) {
            g_pserver->pubsub_channels = dictCreate(&pubsubChannelsDictType, nullptr);
            g_pserver->pubsub_patterns = dictCreate(&pubsubPatternsDictType, nullptr);
        }
        ASSERT_EQ(apply("monitor m 127.0.0.1 7000 2"), "");
        master_ = sentinelGetMasterByName("m");
    }
    void TearDown() override {
        SentinelTest::TearDown();
        aeReleaseLock();
    }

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
        return dictSize(table) == 0 ? nullptr : static_cast<sentinelQuarvInstance *>(dictGetVal(dictGetRandomKey(table)));
    }

    static std::string hello(const std::string &runid, const std::string &port = "7200",
                             const std::string &epoch = "0", const std::string &master_host = "127.0.0.1",
                             const std::string &master_port = "7000", const std::string &config_epoch = "0",
                             const std::string &master = "m") {
        return "127.0.0.1," + port + "," + runid + "," + epoch + "," + master + "," + master_host + "," + master_port +
               "," + config_epoch;
    }

    static void process(const std::string &text) {
        sentinelProcessHelloMessage(text.data(), static_cast<int>(text.size()));
    }

    sentinelQuarvInstance *master_ = nullptr;
};

const std::string kRunA = "0123456789abcdef0123456789abcdef01234567";
const std::string kRunB = "89abcdef0123456789abcdef0123456789abcdef";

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
    EXPECT_EQ(r->slave_master_link_status, 0);
    EXPECT_EQ(r->slave_repl_offset, UINT64_MAX);
    EXPECT_EQ(r->replica_announced, 0);
    EXPECT_EQ(r->master_link_down_time, 3000);
    // Each reply starts over: no down-since line, no down time.
    sentinelRefreshInstanceInfo(r, "role:slave\r\nslave_priority:5\r\nmaster_link_status:down\r\n");
    EXPECT_EQ(r->master_link_down_time, 0);
    EXPECT_EQ(r->slave_priority, 5);
    EXPECT_EQ(r->slave_master_link_status, 1);
}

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
        master_->role_reported_time = 0;
        const int before = master_->role_reported;
        sentinelRefreshInstanceInfo(master_, c.info);
        EXPECT_EQ(master_->role_reported, c.role) << c.info;
        // The time moves with a change of role only.
        EXPECT_EQ(master_->role_reported_time != 0, before != c.role) << c.info;
    }
}

TEST_F(SentinelDiscoveryTest, RunIdIsTakenFirstAndReplacedWhenItChanges) {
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
    process(hello(kRunA, "7200", "4"));
    EXPECT_EQ(names(master_->sentinels), std::vector<std::string>{kRunA});
    EXPECT_EQ(sentinel.current_epoch, 4u);
}

TEST_F(SentinelDiscoveryTest, NewerConfigurationEpochIsTakenOnlyWithItsAddress) {
    ASSERT_EQ(apply("known-replica m 127.0.0.1 7001"), "");
    // An address that does not resolve: no move and no epoch.
    process(hello(kRunA, "7200", "0", "no.such.host.invalid", "7001", "3"));
    EXPECT_EQ(master_->config_epoch, 0u);
    EXPECT_EQ(master_->addr->port, 7000);
    // The same address: the epoch only.
    process(hello(kRunA, "7200", "0", "127.0.0.1", "7000", "2"));
    EXPECT_EQ(master_->config_epoch, 2u);
    EXPECT_EQ(names(master_->slaves), std::vector<std::string>{"127.0.0.1:7001"});
    // A new address: the master moves there, the replica at it goes and the old master is one.
    process(hello(kRunA, "7200", "0", "127.0.0.1", "7001", "3"));
    EXPECT_EQ(master_->config_epoch, 3u);
    EXPECT_EQ(master_->addr->port, 7001);
    EXPECT_EQ(names(master_->slaves), std::vector<std::string>{"127.0.0.1:7000"});
    EXPECT_EQ(names(master_->sentinels), std::vector<std::string>{kRunA});  // sentinels stay
    // An older one is ignored, address or not.
    process(hello(kRunA, "7200", "0", "127.0.0.1", "7005", "1"));
    EXPECT_EQ(master_->addr->port, 7001);
}

TEST_F(SentinelDiscoveryTest, SentinelsMoveWithTheirIdAndLoseAnAddressTakenByAnother) {
    ASSERT_EQ(apply("monitor n 127.0.0.1 7100 2"), "");
    sentinelQuarvInstance *other = sentinelGetMasterByName("n");
    process(hello(kRunA, "7200"));
    process(hello(kRunA, "7200", "0", "127.0.0.1", "7100", "0", "n"));
    sentinelQuarvInstance *a = first(master_->sentinels);
    sentinelQuarvInstance *an = first(other->sentinels);
    ASSERT_TRUE(a != nullptr && an != nullptr);
    // One link for the one sentinel under both masters.
    EXPECT_EQ(a->link, an->link);
    EXPECT_EQ(a->link->refcount, 2);

    // The same id at a new address: moved, under the other master too.
    process(hello(kRunA, "7300"));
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
    instanceLink *shared = static_cast<sentinelQuarvInstance *>(dictFetchValue(master_->sentinels, moved))->link;
    EXPECT_EQ(shared->refcount, 2);
    dictDelete(sentinel.masters, other->name);
    EXPECT_EQ(static_cast<sentinelQuarvInstance *>(dictFetchValue(master_->sentinels, moved))->link, shared);
    EXPECT_EQ(shared->refcount, 1);
    sdsfree(moved);
}

}  // namespace
