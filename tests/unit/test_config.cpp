#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "config.h"
#include "server.h"

namespace {

// Every test starts from the defaults, as start-up does.
class ConfigTable : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (g_pserver == nullptr) createServerState();
    }
    void SetUp() override { initConfigValues(); }

    static standardConfig *row(const char *name) {
        standardConfig *c = lookupConfig(name);
        EXPECT_NE(c, nullptr) << name;
        return c;
    }
    static std::string get(const char *name) {
        sds v = configGetValueText(row(name));
        std::string s(v, sdslen(v));
        sdsfree(v);
        return s;
    }
    // The set result; err gets the reason ("" on success).
    static int set(const char *name, const std::string &value, std::string *err = nullptr, int update = 0) {
        standardConfig *c = row(name);
        sds v = sdsnewlen(value.data(), value.size());
        const char *reason = nullptr;
        int ok = c->interface.set(c->data, v, update, &reason);
        sdsfree(v);
        if (err) *err = reason ? reason : "";
        return ok;
    }
};

TEST_F(ConfigTable, HoldsEveryRowOnceInTableOrder) {
    std::set<std::string> kinds[5];
    const void *setOf[5] = {(void *)row("daemonize")->interface.set, (void *)row("aclfile")->interface.set,
                            (void *)row("requirepass")->interface.set, (void *)row("loglevel")->interface.set,
                            (void *)row("port")->interface.set};
    int total = 0;
    for (standardConfig *c = configs; c->name != nullptr; c++, total++) {
        for (int k = 0; k < 5; k++) {
            if ((void *)c->interface.set == setOf[k]) kinds[k].insert(c->name);
        }
    }
    EXPECT_EQ(total, 174);
    EXPECT_EQ(kinds[0].size(), 62u);  // bool
    EXPECT_EQ(kinds[1].size(), 29u);  // string
    EXPECT_EQ(kinds[2].size(), 2u);   // sds
    EXPECT_EQ(kinds[3].size(), 11u);  // enum
    EXPECT_EQ(kinds[4].size(), 70u);  // numeric
    EXPECT_STREQ(configs[0].name, "qdbchecksum");
    EXPECT_STREQ(configs[51].name, "active-client-balancing");
    EXPECT_STREQ(configs[52].name, "aclfile");
    EXPECT_STREQ(configs[total - 1].name, "tls-ciphersuites");
    EXPECT_EQ(configTableFindDuplicate(configs), nullptr);
}

TEST_F(ConfigTable, DuplicateCheckFindsNamesAndAliasesIgnoringCase) {
    standardConfig table[3] = {};
    table[0].name = "replica-read-only";
    table[0].alias = "slave-read-only";
    table[1].name = "port";
    EXPECT_EQ(configTableFindDuplicate(table), nullptr);
    table[1].alias = "SLAVE-read-only";
    EXPECT_STREQ(configTableFindDuplicate(table), "slave-read-only");
    table[1].alias = nullptr;
    table[1].name = "Replica-Read-Only";
    EXPECT_STREQ(configTableFindDuplicate(table), "replica-read-only");
}

// Every default lies within its row's bounds and reads back unchanged through set and get,
// which also catches a target narrower or wider than its row's type.
TEST_F(ConfigTable, EveryDefaultSurvivesSetAndGet) {
    for (standardConfig *c = configs; c->name != nullptr; c++) {
        if (!strcmp(c->name, "db-s3-object")) continue;  // its check runs an outside tool
        std::string before = get(c->name), err;
        EXPECT_EQ(set(c->name, before, &err), 1) << c->name << ": " << err;
        EXPECT_EQ(get(c->name), before) << c->name;
    }
}

TEST_F(ConfigTable, DefaultsOfEachKindReadBack) {
    const struct {
        const char *name, *value;
    } cases[] = {
        {"qdbchecksum", "yes"},
        {"daemonize", "no"},
        {"disable-thp", "yes"},
        {"tls-session-caching", "yes"},
        {"aclfile", ""},
        {"unixsocket", ""},
        {"syslog-ident", "quarv"},
        {"dbfilename", "dump.qdb"},
        {"appendfilename", "appendonly.aof"},
        {"proc-title-template", "{title} {listen-addr} {server-mode}"},
        {"requirepass", ""},
        {"supervised", "no"},
        {"syslog-facility", "local0"},
        {"loglevel", "notice"},
        {"maxmemory-policy", "noeviction"},
        {"appendfsync", "everysec"},
        {"storage-cache-mode", "writethrough"},
        {"acl-pubsub-default", "allchannels"},
        {"sanitize-dump-payload", "clients"},
        {"tls-auth-clients", "yes"},
        {"databases", "16"},
        {"port", "6379"},
        {"list-max-ziplist-size", "-2"},
        {"replica-quorum", "-1"},
        {"storage-flush-period", "500"},
        {"maxclients", "10000"},
        {"loading-process-events-interval-keys", "8192"},
        {"slowlog-log-slower-than", "10000"},
        {"proto-max-bulk-len", "536870912"},
        {"max-rand-count", "4611686018427387903"},
        {"maxmemory", "0"},
        {"active-defrag-ignore-bytes", "104857600"},
        {"client-query-buffer-limit", "1073741824"},
        {"repl-backlog-ttl", "3600"},
        {"auto-aof-rewrite-min-size", "67108864"},
        {"loading-process-events-interval-bytes", "2097152"},
        {"semi-ordered-set-bucket-size", "0"},
        {"tls-session-cache-size", "20480"},
    };
    for (const auto &c : cases) EXPECT_EQ(get(c.name), c.value) << c.name;
    EXPECT_EQ(g_pserver->maxmemory_policy, MAXMEMORY_NO_EVICTION);
    EXPECT_EQ(cserver.sanitize_dump_payload, SANITIZE_DUMP_CLIENTS);
    EXPECT_EQ(g_pserver->unixsocket, nullptr);
    ASSERT_NE(g_pserver->acl_filename, nullptr);
    EXPECT_STREQ(g_pserver->acl_filename, "");
}

TEST_F(ConfigTable, LookupMatchesNameOrAliasIgnoringCase) {
    EXPECT_EQ(lookupConfig("SLAVE-READ-ONLY"), lookupConfig("replica-read-only"));
    EXPECT_EQ(lookupConfig("Port"), lookupConfig("port"));
    EXPECT_EQ(lookupConfig("no-such-setting"), nullptr);
    ASSERT_EQ(set("slave-read-only", "no"), 1);
    EXPECT_EQ(g_pserver->repl_slave_ro, 0);
    EXPECT_EQ(get("replica-read-only"), "no");
}

TEST_F(ConfigTable, FlagsMarkSecretsAndStartupOnlyRows) {
    std::set<std::string> redacted;
    for (standardConfig *c = configs; c->name != nullptr; c++) {
        if (c->flags & CONFIG_FLAG_REDACT_VALUE) redacted.insert(c->name);
    }
    EXPECT_EQ(redacted, (std::set<std::string>{"masteruser", "masterauth", "requirepass", "tls-key-file-pass",
                                                "tls-client-key-file-pass"}));
    EXPECT_TRUE(row("daemonize")->flags & CONFIG_FLAG_STARTUP_ONLY);
    EXPECT_TRUE(row("databases")->flags & CONFIG_FLAG_STARTUP_ONLY);
    EXPECT_TRUE(row("appendfilename")->flags & CONFIG_FLAG_STARTUP_ONLY);
    EXPECT_FALSE(row("port")->flags & CONFIG_FLAG_STARTUP_ONLY);
    EXPECT_FALSE(row("dbfilename")->flags & CONFIG_FLAG_STARTUP_ONLY);
}

TEST_F(ConfigTable, BoolAcceptsYesNoTrueFalseOnly) {
    std::string err;
    EXPECT_EQ(set("daemonize", "TRUE"), 1);
    EXPECT_EQ(get("daemonize"), "yes");
    EXPECT_EQ(set("daemonize", "1", &err), 0);
    EXPECT_EQ(err, "argument must be 'yes' or 'no'");
    EXPECT_EQ(cserver.daemonize, 1);
    EXPECT_EQ(set("daemonize", "No"), 1);
    EXPECT_EQ(cserver.daemonize, 0);
}

TEST_F(ConfigTable, NumericParsesAndChecksBounds) {
    const struct {
        const char *name, *value;
        int ok;
        const char *result;  // the read-back value, or the reason
    } cases[] = {
        {"port", "65535", 1, "65535"},
        {"port", "65536", 0, "argument must be between 0 and 65535 inclusive"},
        {"port", "-1", 0, "argument must be between 0 and 65535 inclusive"},
        {"port", "12x", 0, "argument couldn't be parsed into an integer"},
        {"port", "", 0, "argument couldn't be parsed into an integer"},
        {"list-max-ziplist-size", "-2147483648", 1, "-2147483648"},
        {"list-max-ziplist-size", "2147483648", 0, "argument must be between -2147483648 and 2147483647 inclusive"},
        // Unsigned rows compare the number as unsigned.
        {"maxclients", "-1", 0, "argument must be between 1 and 4294967295 inclusive"},
        {"maxclients", "4294967295", 1, "4294967295"},
        {"maxclients", "0", 0, "argument must be between 1 and 4294967295 inclusive"},
        // The bound stops a value that the 32-bit target could not hold.
        {"loading-process-events-interval-keys", "4294967295", 1, "4294967295"},
        {"loading-process-events-interval-keys", "4294967296", 0,
         "argument must be between 0 and 4294967295 inclusive"},
        {"slowlog-log-slower-than", "-1", 1, "-1"},
        {"slowlog-log-slower-than", "-2", 0, "argument must be between -1 and 9223372036854775807 inclusive"},
        {"max-snapshot-slip", "5001", 0, "argument must be between 0 and 5000 inclusive"},
        {"semi-ordered-set-bucket-size", "1025", 0, "argument must be between 0 and 1024 inclusive"},
        {"slowlog-max-len", "9223372036854775808", 0, "argument couldn't be parsed into an integer"},
    };
    for (const auto &c : cases) {
        initConfigValues();
        std::string before = get(c.name), err;
        EXPECT_EQ(set(c.name, c.value, &err), c.ok) << c.name << " " << c.value;
        if (c.ok) {
            EXPECT_EQ(get(c.name), c.result) << c.name;
        } else {
            EXPECT_EQ(err, c.result) << c.name << " " << c.value;
            EXPECT_EQ(get(c.name), before) << c.name;
        }
    }
}

TEST_F(ConfigTable, MemoryRowsTakeUnits) {
    const struct {
        const char *name, *value;
        int ok;
        const char *result;
    } cases[] = {
        {"maxmemory", "1gb", 1, "1073741824"},
        {"maxmemory", "1g", 1, "1000000000"},
        {"maxmemory", "3MB", 1, "3145728"},
        {"maxmemory", "100", 1, "100"},
        {"maxmemory", "-1", 0, "argument must be a memory value"},
        {"maxmemory", "1zb", 0, "argument must be a memory value"},
        {"hash-max-ziplist-value", "1kb", 1, "1024"},
        {"hash-max-ziplist-value", "1k", 1, "1000"},
        {"proto-max-bulk-len", "1mb", 1, "1048576"},
        {"proto-max-bulk-len", "1m", 0, "argument must be between 1048576 and 9223372036854775807 inclusive"},
        {"loading-process-events-interval-keys", "4kb", 1, "4096"},
        {"loading-process-events-interval-keys", "5gb", 0, "argument must be between 0 and 4294967295 inclusive"},
    };
    for (const auto &c : cases) {
        initConfigValues();
        std::string err;
        EXPECT_EQ(set(c.name, c.value, &err), c.ok) << c.name << " " << c.value;
        EXPECT_EQ(c.ok ? get(c.name) : err, c.result) << c.name << " " << c.value;
    }
    ASSERT_EQ(set("maxmemory", "1gb"), 1);
    EXPECT_EQ(g_pserver->maxmemory, 1073741824ULL);
}

TEST_F(ConfigTable, MemoryValuesAreWrittenInTheLargestExactUnit) {
    const struct {
        long long bytes;
        const char *text;
    } cases[] = {{1073741824LL, "1gb"}, {3LL * 1048576, "3mb"}, {2048, "2kb"},
                 {1073741824LL + 1024, "1048577kb"}, {1000, "1000"}, {0, "0"}};
    for (const auto &c : cases) {
        char buf[64];
        rewriteConfigFormatMemory(buf, sizeof(buf), c.bytes);
        EXPECT_STREQ(buf, c.text) << c.bytes;
    }
}

TEST_F(ConfigTable, EnumMatchesNamesIgnoringCase) {
    std::string err;
    EXPECT_EQ(set("appendfsync", "ALWAYS"), 1);
    EXPECT_EQ(get("appendfsync"), "always");
    EXPECT_EQ(set("appendfsync", "sometimes", &err), 0);
    EXPECT_EQ(err, "argument must be one of the following: everysec, always, no");
    EXPECT_EQ(get("appendfsync"), "always");
    EXPECT_EQ(set("storage-cache-mode", "debug", &err), 0);
    EXPECT_EQ(err, "argument must be one of the following: writeback, writethrough");
    // relative shares its value with the older yes, which comes first.
    EXPECT_EQ(set("oom-score-adj", "relative"), 1);
    EXPECT_EQ(g_pserver->oom_score_adj, 1);
    EXPECT_EQ(get("oom-score-adj"), "yes");
    EXPECT_EQ(set("maxmemory-policy", "allkeys-lfu"), 1);
    EXPECT_EQ(g_pserver->maxmemory_policy, 1286);
    EXPECT_STREQ(evictPolicyToString(), "allkeys-lfu");
    g_pserver->maxmemory_policy = 3;
    EXPECT_STREQ(evictPolicyToString(), "unknown");
    EXPECT_EQ(get("maxmemory-policy"), "unknown");
}

TEST_F(ConfigTable, EnumTablesHaveTheirValues) {
    const struct {
        const configEnum *table;
        const char *name;
        int val;
    } cases[] = {
        {maxmemory_policy_enum, "volatile-lru", 1},       {maxmemory_policy_enum, "volatile-lfu", 258},
        {maxmemory_policy_enum, "volatile-random", 768},  {maxmemory_policy_enum, "volatile-ttl", 512},
        {maxmemory_policy_enum, "allkeys-lru", 1029},     {maxmemory_policy_enum, "allkeys-random", 1540},
        {maxmemory_policy_enum, "noeviction", 1792},      {syslog_facility_enum, "user", 8},
        {syslog_facility_enum, "local0", 128},            {syslog_facility_enum, "local7", 184},
        {supervised_mode_enum, "upstart", 3},             {supervised_mode_enum, "auto", 1},
        {repl_diskless_load_enum, "on-empty-db", 1},      {repl_diskless_load_enum, "swapdb", 2},
        {loglevel_enum, "warning", 3},                    {acl_pubsub_default_enum, "allchannels", 32},
        {acl_pubsub_default_enum, "resetchannels", 0},    {sanitize_dump_payload_enum, "clients", 2},
        {tls_auth_clients_enum, "optional", 2},           {oom_score_adj_enum, "absolute", 2},
        {storage_memory_model_enum, "writeback", 0},      {aof_fsync_enum, "no", 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(configEnumGetValue(c.table, c.name), c.val) << c.name;
        EXPECT_EQ(configEnumGetValue(c.table, std::string(c.name).insert(0, "x").c_str()), INT_MIN) << c.name;
    }
    EXPECT_STREQ(configEnumGetName(oom_score_adj_enum, 1), "yes");
    EXPECT_EQ(configEnumGetName(oom_score_adj_enum, 7), nullptr);
    EXPECT_STREQ(configEnumGetNameOrUnknown(oom_score_adj_enum, 7), "unknown");
}

TEST_F(ConfigTable, YesNoAndTrueFalseWords) {
    const struct {
        const char *word;
        int yesno, truefalse;
    } cases[] = {{"yes", 1, -1}, {"YES", 1, -1}, {"true", 1, 1}, {"True", 1, 1}, {"no", 0, -1},
                 {"false", 0, 0}, {"1", -1, -1}, {"", -1, -1},   {"yess", -1, -1}};
    for (const auto &c : cases) {
        EXPECT_EQ(yesnotoi(c.word), c.yesno) << c.word;
        EXPECT_EQ(truefalsetoi(c.word), c.truefalse) << c.word;
    }
}

TEST_F(ConfigTable, StringRowsKeepOrDropEmptyValues) {
    std::string err;
    ASSERT_EQ(set("unixsocket", "/tmp/s.sock"), 1);
    EXPECT_STREQ(g_pserver->unixsocket, "/tmp/s.sock");
    ASSERT_EQ(set("unixsocket", ""), 1);
    EXPECT_EQ(g_pserver->unixsocket, nullptr);
    EXPECT_EQ(get("unixsocket"), "");
    ASSERT_EQ(set("ignore-warnings", ""), 1);
    ASSERT_NE(g_pserver->ignore_warnings, nullptr);
    EXPECT_STREQ(g_pserver->ignore_warnings, "");

    const struct {
        const char *name, *value, *reason;
    } refused[] = {
        {"dbfilename", "dir/dump.qdb", "dbfilename can't be a path, just a filename"},
        {"dbfilename", "dir\\dump.qdb", "dbfilename can't be a path, just a filename"},
        {"appendfilename", "dir/a.aof", "appendfilename can't be a path, just a filename"},
        {"proc-title-template", "{title} {no-such-variable}", "template format is invalid or contains unknown variables"},
        {"proc-title-template", "   ", "template format is invalid or contains unknown variables"},
    };
    for (const auto &c : refused) {
        std::string before = get(c.name);
        EXPECT_EQ(set(c.name, c.value, &err), 0) << c.value;
        EXPECT_EQ(err, c.reason) << c.value;
        EXPECT_EQ(get(c.name), before);
    }
    EXPECT_EQ(set("dbfilename", "other.qdb"), 1);
    EXPECT_STREQ(g_pserver->qdb_filename, "other.qdb");
}

TEST_F(ConfigTable, SdsRowsAreBinarySafe) {
    ASSERT_EQ(set("requirepass", std::string("a\0b", 3)), 1);
    ASSERT_NE(g_pserver->requirepass, nullptr);
    EXPECT_EQ(std::string(g_pserver->requirepass, sdslen(g_pserver->requirepass)), std::string("a\0b", 3));
    EXPECT_EQ(get("requirepass"), std::string("a\0b", 3));
    ASSERT_EQ(set("requirepass", ""), 1);
    EXPECT_EQ(g_pserver->requirepass, nullptr);
}

// A row of the given kind over a test target whose apply callback refuses every change.
int g_boolTarget, g_enumTarget, g_applyCalls;
long long g_numTarget;
char *g_strTarget;
sds g_sdsTarget;
int refuseInt(int, int, const char **err) {
    g_applyCalls++;
    *err = "refused";
    return 0;
}
int refuseNum(long long, long long, const char **err) {
    g_applyCalls++;
    *err = "refused";
    return 0;
}
int refuseStr(char *, char *, const char **err) {
    g_applyCalls++;
    *err = "refused";
    return 0;
}

TEST_F(ConfigTable, FailedApplyRestoresThePreviousValue) {
    standardConfig b = *row("daemonize"), e = *row("loglevel"), n = *row("lua-time-limit"), s = *row("aclfile"),
                   d = *row("requirepass");
    b.data.yesno = {[]() { return &g_boolTarget; }, 0, nullptr, refuseInt};
    e.data.enumd = {[]() { return &g_enumTarget; }, loglevel_enum, LL_NOTICE, nullptr, refuseInt};
    n.data.numeric.config = []() -> void * { return &g_numTarget; };
    n.data.numeric.update_fn = refuseNum;
    s.data.string = {[]() { return &g_strTarget; }, "old", nullptr, refuseStr, 0};
    d.data.sds = {[]() { return &g_sdsTarget; }, "old", nullptr, refuseStr, 0};
    const struct {
        standardConfig *c;
        const char *value;
    } cases[] = {{&b, "yes"}, {&e, "debug"}, {&n, "77"}, {&s, "new"}, {&d, "new"}};
    for (const auto &c : cases) {
        c.c->interface.init(c.c->data);
        sds before = c.c->interface.getText(c.c->data);
        sds v = sdsnew(c.value);
        const char *err = nullptr;
        g_applyCalls = 0;
        EXPECT_EQ(c.c->interface.set(c.c->data, v, 1, &err), 0) << c.value;
        EXPECT_STREQ(err, "refused");
        EXPECT_EQ(g_applyCalls, 1);
        sds after = c.c->interface.getText(c.c->data);
        EXPECT_STREQ(after, before) << c.value;
        sdsfree(after);
        // Without the apply step the value is stored and the callback never runs.
        EXPECT_EQ(c.c->interface.set(c.c->data, v, 0, &err), 1) << c.value;
        EXPECT_EQ(g_applyCalls, 1);
        after = c.c->interface.getText(c.c->data);
        EXPECT_STREQ(after, c.value);
        sdsfree(after);
        sdsfree(before);
        sdsfree(v);
    }
    zfree(g_strTarget);
    g_strTarget = nullptr;
    sdsfree(g_sdsTarget);
    g_sdsTarget = nullptr;
}

TEST_F(ConfigTable, EnumReasonIsCutToTheSharedBuffer) {
    static std::string names[40];
    static configEnum table[41] = {};
    for (int i = 0; i < 40; i++) {
        names[i] = "a-rather-long-enum-name-" + std::to_string(i);
        table[i].name = names[i].c_str();
    }
    standardConfig e = *row("loglevel");
    e.data.enumd = {[]() { return &g_enumTarget; }, table, 0, nullptr, nullptr};
    sds v = sdsnew("none-of-them");
    const char *err = nullptr;
    EXPECT_EQ(e.interface.set(e.data, v, 0, &err), 0);
    sdsfree(v);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(strlen(err), 255u);
    EXPECT_EQ(std::string(err).rfind("argument must be one of the following: a-rather-long-enum-name-0, ", 0), 0u);
}

// A stand-in for the aws tool, first on PATH: it records its arguments and accepts only
// s3://ok-bucket paths.
class S3Check : public ConfigTable {
protected:
    void SetUp() override {
        ConfigTable::SetUp();
        char tmpl[] = "/tmp/tamzo-s3-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        std::ofstream script(dir + "/aws");
        script << "#!/bin/sh\necho \"$# $*\" > " << dir << "/args\n"
               << "case \"$3\" in s3://ok-bucket*) exit 0;; esac\nexit 1\n";
        script.close();
        chmod((dir + "/aws").c_str(), 0755);
        const char *path = getenv("PATH");
        oldPath = path ? path : "";
        setenv("PATH", (dir + ":" + oldPath).c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", oldPath.c_str(), 1);
        unlink((dir + "/aws").c_str());
        unlink((dir + "/args").c_str());
        rmdir(dir.c_str());
    }
    std::string args() {
        std::ifstream f(dir + "/args");
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    std::string dir, oldPath;
};

TEST_F(S3Check, RunsAwsWithThePathAndFollowsItsStatus) {
    std::string err;
    EXPECT_EQ(set("db-s3-object", "s3://ok-bucket/dump"), 1);
    EXPECT_EQ(args(), "3 s3 ls s3://ok-bucket/dump\n");
    EXPECT_STREQ(g_pserver->qdb_s3bucketpath, "s3://ok-bucket/dump");
    EXPECT_EQ(set("db-s3-object", "s3://other-bucket", &err), 0);
    EXPECT_EQ(err, "could not access s3 bucket");
    EXPECT_STREQ(g_pserver->qdb_s3bucketpath, "s3://ok-bucket/dump");
}

TEST_F(S3Check, RefusesAPathThatTheToolWouldReadAsAnOption) {
    std::string err;
    EXPECT_EQ(set("db-s3-object", "--endpoint-url=s3://ok-bucket", &err), 0);
    EXPECT_EQ(err, "s3 bucket path can't begin with '-'");
    EXPECT_EQ(args(), "");  // the tool never ran
}

TEST_F(S3Check, FailsWhenTheToolIsMissing) {
    setenv("PATH", dir.c_str(), 1);
    unlink((dir + "/aws").c_str());
    std::string err;
    EXPECT_EQ(set("db-s3-object", "s3://ok-bucket", &err), 0);
    EXPECT_EQ(err, "could not access s3 bucket");
}

}  // namespace
