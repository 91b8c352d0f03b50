/*
 * Checks configuration from the static rows up to the CONFIG command. The fixtures build on one
 * another: ConfigTable sets and reads single rows, ConfigLoad parses text and files, ConfigRewrite
 * writes settings back to a file, and ConfigCommand sends requests through a client. The settings
 * live in global server state, so SetUp puts defaults back before a test; a change that SetUp does
 * not cover, such as a renamed command or a created user, has to be undone by the test itself. A
 * bad configuration ends the process, so those cases run in a child and compare its whole error
 * output.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <vector>
#include <sstream>
#include <string>

#include "acl.h"
#include "commands.h"
#include "config.h"
#include "configfile.h"
#include "release.h"
#include "dispatch.h"
#include "init.h"
#include "networking.h"
#include "notify.h"
#include "object.h"
#include "procenv.h"
#include "server.h"
#include "server_test_support.h"

// The loader's save-point list (config.cpp).
void appendServerSaveParams(time_t seconds, int changes);
void resetServerSaveParams();

namespace {

// Every test starts from the defaults, as start-up does.
class ConfigTable : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Several suites derive from this fixture and share one process, so the state is created
        // by the first and kept by the others.
        if (g_pserver == nullptr) createServerState();
    }
    // Lets a test leave table rows changed. Settings that have no row are not covered here, which
    // is why ConfigLoad resets more.
    void SetUp() override { initConfigValues(); }

    // Uses EXPECT because gtest's ASSERT needs a function returning void. An unknown name is
    // reported and null is still returned, so callers should pass names that exist.
    static const standardConfig *row(const char *name) {
        const standardConfig *c = lookupConfig(name);
        EXPECT_NE(c, nullptr) << name;
        return c;
    }
    // The returned sds belongs to the caller, hence the free. Copying by length keeps zero bytes
    // inside a value, which the requirepass test depends on.
    static std::string get(const char *name) {
        sds v = configGetValueText(row(name));
        std::string s(v, sdslen(v));
        sdsfree(v);
        return s;
    }
    // The set result; err gets the reason ("" on success).
    static int set(const char *name, const std::string &value, std::string *err = nullptr, int update = 0) {
        const standardConfig *c = row(name);
        // Built from pointer and length, so a value with a zero byte reaches the setter whole.
        sds v = sdsnewlen(value.data(), value.size());
        const char *reason = nullptr;
        // An update of 0 stores the value without running the row's apply callback; 1 runs it as
        // well. The reason pointer stays null unless the setter refuses.
        int ok = c->interface.set(c->data, v, update, &reason);
        sdsfree(v);
        if (err) *err = reason ? reason : "";
        return ok;
    }
};

TEST_F(ConfigTable, HoldsEveryRowOnceInTableOrder) {
    std::set<std::string> kinds[5];
    // A row's kind is told by the address of its set function, so one known row of each kind
    // supplies the address to compare with. The order here fixes the meaning of the five sets
    // below.
    const void *setOf[5] = {(void *)row("daemonize")->interface.set, (void *)row("aclfile")->interface.set,
                            (void *)row("requirepass")->interface.set, (void *)row("loglevel")->interface.set,
                            (void *)row("port")->interface.set};
    int total = 0;
    // The table ends at the row whose name is null, and `total` counts the rows before it.
    for (const standardConfig *c = configs; c->name != nullptr; c++, total++) {
        for (int k = 0; k < 5; k++) {
            if ((void *)c->interface.set == setOf[k]) kinds[k].insert(c->name);
        }
    }
    // The five sets below add up to this total, 62 + 29 + 2 + 11 + 70 = 174, so no row uses a
    // sixth kind of setter. A new row changes the total and one of the five.
    EXPECT_EQ(total, 174);
    EXPECT_EQ(kinds[0].size(), 62u);  // bool
    EXPECT_EQ(kinds[1].size(), 29u);  // string
    EXPECT_EQ(kinds[2].size(), 2u);   // sds
    EXPECT_EQ(kinds[3].size(), 11u);  // enum
    EXPECT_EQ(kinds[4].size(), 70u);  // numeric
    // Fixed positions at the start, around the first text row and at the end, so that a moved row
    // is noticed.
    EXPECT_STREQ(configs[0].name, "qdbchecksum");
    EXPECT_STREQ(configs[51].name, "active-client-balancing");
    EXPECT_STREQ(configs[52].name, "aclfile");
    EXPECT_STREQ(configs[total - 1].name, "tls-ciphersuites");
    EXPECT_EQ(configTableFindDuplicate(configs), nullptr);
}

TEST_F(ConfigTable, DuplicateCheckFindsNamesAndAliasesIgnoringCase) {
    // Zero-initialised, so the third entry has a null name and ends the table.
    standardConfig table[3] = {};
    table[0].name = "replica-read-only";
    table[0].alias = "slave-read-only";
    table[1].name = "port";
    EXPECT_EQ(configTableFindDuplicate(table), nullptr);
    // Two aliases now collide apart from case. The answer is in the spelling of the earlier row.
    table[1].alias = "SLAVE-read-only";
    EXPECT_STREQ(configTableFindDuplicate(table), "slave-read-only");
    // The alias is cleared first, so that the collision tested next is between the names alone.
    table[1].alias = nullptr;
    table[1].name = "Replica-Read-Only";
    EXPECT_STREQ(configTableFindDuplicate(table), "replica-read-only");
}

// Every default lies within its row's bounds and reads back unchanged through set and get,
// which also catches a target narrower or wider than its row's type.
TEST_F(ConfigTable, EveryDefaultSurvivesSetAndGet) {
    for (const standardConfig *c = configs; c->name != nullptr; c++) {
        if (!strcmp(c->name, "db-s3-object")) continue;  // its check runs an outside tool
        std::string before = get(c->name), err;
        EXPECT_EQ(set(c->name, before, &err), 1) << c->name << ": " << err;
        EXPECT_EQ(get(c->name), before) << c->name;
    }
}

// The sample configuration of the repository names every row: a line giving the row's
// default (in any form the row takes, such as 64mb), or, for a row whose default is none, the
// row commented out with an example value.
TEST_F(ConfigTable, SampleFileGivesEveryRowItsDefault) {
    // The path comes from a macro, and the stream is tested first because an unreadable file would
    // otherwise look like a sample that lacks all rows.
    std::ifstream in(TAMZO_SAMPLE_CONFIG);
    ASSERT_TRUE(in) << TAMZO_SAMPLE_CONFIG;
    std::map<std::string, std::string> given;  // the last value a line gives
    std::set<std::string> commentedOut;
    std::string line;
    while (std::getline(in, line)) {
        bool comment = line.rfind("#", 0) == 0;
        // Takes off "# " or a lone "#", so "# port 1" and "#port 1" both become "port 1" and are
        // split like a live line.
        std::string body = comment ? line.substr(line.rfind("# ", 0) == 0 ? 2 : 1) : line;
        int argc = 0;
        // Gives null when quotes do not balance. That is tolerated in a comment, but a live line
        // like that fails the test.
        sds *argv = sdssplitargs(body.c_str(), &argc);
        if (argv == nullptr) {
            EXPECT_TRUE(comment) << line;  // prose may hold a lone quote
            continue;
        }
        if (argc > 0) {
            std::string name(argv[0]);
            if (comment) {
                // Records the first word of any comment, prose included. The check below thus asks
                // whether some comment line starts with the row's name.
                commentedOut.insert(name);
            } else if (argc == 2) {
                // Table rows take a single value, so live lines with another word count are left
                // out here. Assignment makes the last of several lines win.
                given[name] = std::string(argv[1], sdslen(argv[1]));
            }
        }
        sdsfreesplitres(argv, argc);
    }
    for (const standardConfig *c = configs; c->name != nullptr; c++) {
        // Read before the sample's value is set, so it is still the default from SetUp.
        std::string dflt = get(c->name), err;
        auto it = given.find(c->name);
        if (it == given.end()) {
            // A row without a live line has to appear commented out, and that is acceptable just
            // for a default that reads as empty text.
            EXPECT_TRUE(commentedOut.count(c->name)) << c->name << " is missing from the sample";
            EXPECT_EQ(dflt, "") << c->name << " has a default, which the sample must give";
            continue;
        }
        // The sample may use another form than the default's text, such as 64mb for 67108864, so
        // its value goes through the setter and the results are compared.
        EXPECT_EQ(set(c->name, it->second, &err), 1) << c->name << ": " << err;
        EXPECT_EQ(get(c->name), dflt) << c->name << " " << it->second << " is not the default";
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
    // Memory rows read back as a plain number of bytes: 104857600 is 100 times 1048576. Units are
    // accepted on input and used when a file is rewritten, but not here.
    for (const auto &c : cases) EXPECT_EQ(get(c.name), c.value) << c.name;
    EXPECT_EQ(g_pserver->maxmemory_policy, MAXMEMORY_NO_EVICTION);
    EXPECT_EQ(cserver.sanitize_dump_payload, SANITIZE_DUMP_CLIENTS);
    // unixsocket and aclfile both read back as empty text above, yet the first is stored as null
    // and the second as an empty string. Code that tests the pointer sees the difference.
    EXPECT_EQ(g_pserver->unixsocket, nullptr);
    ASSERT_NE(g_pserver->acl_filename, nullptr);
    EXPECT_STREQ(g_pserver->acl_filename, "");
}

TEST_F(ConfigTable, LookupMatchesNameOrAliasIgnoringCase) {
    // Both spellings give the same row, so a value set through the alias is read back through the
    // name.
    EXPECT_EQ(lookupConfig("SLAVE-READ-ONLY"), lookupConfig("replica-read-only"));
    EXPECT_EQ(lookupConfig("Port"), lookupConfig("port"));
    EXPECT_EQ(lookupConfig("no-such-setting"), nullptr);
    ASSERT_EQ(set("slave-read-only", "no"), 1);
    EXPECT_EQ(g_pserver->repl_slave_ro, 0);
    EXPECT_EQ(get("replica-read-only"), "no");
}

TEST_F(ConfigTable, FlagsMarkSecretsAndStartupOnlyRows) {
    std::set<std::string> redacted;
    for (const standardConfig *c = configs; c->name != nullptr; c++) {
        if (c->flags & CONFIG_FLAG_REDACT_VALUE) redacted.insert(c->name);
    }
    // Comparing whole sets catches a secret that lost its flag as well as an ordinary row that
    // gained it.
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
    // "1" is refused although that is the number stored for yes, and the refusal leaves the
    // earlier value in place.
    EXPECT_EQ(set("daemonize", "1", &err), 0);
    EXPECT_EQ(err, "argument must be 'yes' or 'no'");
    EXPECT_EQ(cserver.daemonize, 1);
    EXPECT_EQ(set("daemonize", "No"), 1);
    EXPECT_EQ(cserver.daemonize, 0);
}

TEST_F(ConfigTable, NumericParsesAndChecksBounds) {
    // A value is first parsed and then checked against the bounds, and the reason tells which step
    // refused it. 9223372036854775808 is one more than the largest signed 64-bit number, so it
    // already fails in parsing, while 65536 for port parses and fails the bounds.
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
        // Defaults again for each case, so that `before` does not depend on the cases that ran
        // earlier.
        initConfigValues();
        std::string before = get(c.name), err;
        EXPECT_EQ(set(c.name, c.value, &err), c.ok) << c.name << " " << c.value;
        if (c.ok) {
            EXPECT_EQ(get(c.name), c.result) << c.name;
        } else {
            EXPECT_EQ(err, c.result) << c.name << " " << c.value;
            // A refused value must leave the target as it was.
            EXPECT_EQ(get(c.name), before) << c.name;
        }
    }
}

TEST_F(ConfigTable, MemoryRowsTakeUnits) {
    // Units with a "b" are powers of 1024 and those without are powers of 1000: 1kb is 1024 and 1k
    // is 1000. The bounds apply to the converted number, so 1m, or 1000000, falls below the
    // minimum of 1048576, and 5gb, or 5368709120, lies above 4294967295.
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
        // The result column holds the read-back value for an accepted case and the reason for a
        // refused one.
        EXPECT_EQ(c.ok ? get(c.name) : err, c.result) << c.name << " " << c.value;
    }
    ASSERT_EQ(set("maxmemory", "1gb"), 1);
    EXPECT_EQ(g_pserver->maxmemory, 1073741824ULL);
}

TEST_F(ConfigTable, MemoryValuesAreWrittenInTheLargestExactUnit) {
    // A unit is used when it divides the number without remainder. 1073741824 + 1024 is no
    // multiple of a megabyte, so it becomes 1048577kb; 1000 has no fitting unit and stays bare,
    // and 0 is written without one.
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
    // The reason lists the names in table order, so reordering the table changes this text.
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
    // Stored directly, since no policy name leads to 3. Both ways of turning the policy into text
    // must then answer "unknown" and not a null pointer.
    g_pserver->maxmemory_policy = 3;
    EXPECT_STREQ(evictPolicyToString(), "unknown");
    EXPECT_EQ(get("maxmemory-policy"), "unknown");
}

TEST_F(ConfigTable, EnumTablesHaveTheirValues) {
    // The numbers are pinned because other code compares and stores them; a reordered or
    // renumbered enum shows up here.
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
        // An "x" in front makes a word that no table holds. The answer is INT_MIN, since 0 is a
        // real value of several names and could not mark a miss.
        EXPECT_EQ(configEnumGetValue(c.table, std::string(c.name).insert(0, "x").c_str()), INT_MIN) << c.name;
    }
    // One value may have two names, and the first in the table is given. The plain lookup answers
    // null for an unknown value; the OrUnknown form replaces that with text.
    EXPECT_STREQ(configEnumGetName(oom_score_adj_enum, 1), "yes");
    EXPECT_EQ(configEnumGetName(oom_score_adj_enum, 7), nullptr);
    EXPECT_STREQ(configEnumGetNameOrUnknown(oom_score_adj_enum, 7), "unknown");
}

TEST_F(ConfigTable, YesNoAndTrueFalseWords) {
    // yesnotoi takes all four words, truefalsetoi just the last two, both ignoring case. Anything
    // else gives -1, "1" and the longer "yess" included.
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
    // An empty value turns into a null pointer for unixsocket, while ignore-warnings below keeps
    // an empty string. The choice belongs to the row.
    ASSERT_EQ(set("unixsocket", ""), 1);
    EXPECT_EQ(g_pserver->unixsocket, nullptr);
    EXPECT_EQ(get("unixsocket"), "");
    ASSERT_EQ(set("ignore-warnings", ""), 1);
    ASSERT_NE(g_pserver->ignore_warnings, nullptr);
    EXPECT_STREQ(g_pserver->ignore_warnings, "");

    // Each of these rows has a check of its own that runs before the value is stored, so the old
    // value survives. The file name rows refuse a slash, and dbfilename is tried with a backslash
    // too; the template row refuses unknown variables and a text of blanks.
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
    // The length is given explicitly, because a std::string made from the bare literal would end
    // at the zero byte.
    ASSERT_EQ(set("requirepass", std::string("a\0b", 3)), 1);
    ASSERT_NE(g_pserver->requirepass, nullptr);
    EXPECT_EQ(std::string(g_pserver->requirepass, sdslen(g_pserver->requirepass)), std::string("a\0b", 3));
    EXPECT_EQ(get("requirepass"), std::string("a\0b", 3));
    // Setting no password leaves a null pointer, so a null requirepass stands for none.
    ASSERT_EQ(set("requirepass", ""), 1);
    EXPECT_EQ(g_pserver->requirepass, nullptr);
}

// A row of the given kind over a test target whose apply callback refuses every change.
int g_boolTarget, g_enumTarget, g_applyCalls;
long long g_numTarget;
char *g_strTarget;
sds g_sdsTarget;
// Gives a reason and returns 0, which the setter takes as a refusal. The count lets the test see
// whether the callback ran at all. The two functions below do the same for the other argument
// types.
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
    // Copies of real rows: the interface functions stay those of each kind, while the data is
    // redirected to the test targets, so neither the table nor the server state changes.
    standardConfig b = *row("daemonize"), e = *row("loglevel"), n = *row("lua-time-limit"), s = *row("aclfile"),
                   d = *row("requirepass");
    // Positional fields: a function giving the target's address, the default, no validity check,
    // and the apply callback. The lambdas capture nothing, so they convert to plain function
    // pointers.
    b.data.yesno = {[]() { return &g_boolTarget; }, 0, nullptr, refuseInt};
    e.data.enumd = {[]() { return &g_enumTarget; }, loglevel_enum, LL_NOTICE, nullptr, refuseInt};
    // Just the target and the callback are replaced. Number type and bounds remain those of
    // lua-time-limit, so g_numTarget must be as wide as that row's type.
    n.data.numeric.config = []() -> void * { return &g_numTarget; };
    n.data.numeric.update_fn = refuseNum;
    s.data.string = {[]() { return &g_strTarget; }, "old", nullptr, refuseStr, 0};
    d.data.sds = {[]() { return &g_sdsTarget; }, "old", nullptr, refuseStr, 0};
    const struct {
        standardConfig *c;
        const char *value;
    } cases[] = {{&b, "yes"}, {&e, "debug"}, {&n, "77"}, {&s, "new"}, {&d, "new"}};
    for (const auto &c : cases) {
        // Puts the default into the target, which is the value that must come back after the
        // refusal.
        c.c->interface.init(c.c->data);
        sds before = c.c->interface.getText(c.c->data);
        sds v = sdsnew(c.value);
        const char *err = nullptr;
        g_applyCalls = 0;
        // With an update of 1 the new value is stored, the callback refuses it, and the setter has
        // to put the previous value back, for text rows including its memory.
        EXPECT_EQ(c.c->interface.set(c.c->data, v, 1, &err), 0) << c.value;
        EXPECT_STREQ(err, "refused");
        EXPECT_EQ(g_applyCalls, 1);
        sds after = c.c->interface.getText(c.c->data);
        EXPECT_STREQ(after, before) << c.value;
        sdsfree(after);
        // Without the apply step the value is stored and the callback never runs.
        EXPECT_EQ(c.c->interface.set(c.c->data, v, 0, &err), 1) << c.value;
        // Still 1 from the call before, so the callback was not run again.
        EXPECT_EQ(g_applyCalls, 1);
        after = c.c->interface.getText(c.c->data);
        EXPECT_STREQ(after, c.value);
        sdsfree(after);
        sdsfree(before);
        sdsfree(v);
    }
    // The targets own the texts stored last. The plain string goes back through zfree and the sds
    // through sdsfree, and clearing the pointers keeps a repeated run from meeting freed memory.
    zfree(g_strTarget);
    g_strTarget = nullptr;
    sdsfree(g_sdsTarget);
    g_sdsTarget = nullptr;
}

TEST_F(ConfigTable, EnumReasonIsCutToTheSharedBuffer) {
    // Static, because the enum entries keep pointers into these strings. The array never grows, so
    // the pointers taken in the loop stay valid.
    static std::string names[40];
    // One entry more than there are names: the zeroed last one ends the table.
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
    // Forty names of at least 25 characters exceed a thousand, so the list cannot fit; 255
    // characters and the closing zero fill 256 bytes.
    EXPECT_EQ(strlen(err), 255u);
    // rfind with position 0 matches at the start or not at all, so this is a prefix test.
    EXPECT_EQ(std::string(err).rfind("argument must be one of the following: a-rather-long-enum-name-0, ", 0), 0u);
}

// A stand-in for the aws tool, first on PATH: it records its arguments and accepts only
// s3://ok-bucket paths.
class S3Check : public ConfigTable {
protected:
    void SetUp() override {
        ConfigTable::SetUp();
        // A writable array, since mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/tamzo-s3-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        std::ofstream script(dir + "/aws");
        script << "#!/bin/sh\necho \"$# $*\" > " << dir << "/args\n"
               << "case \"$3\" in s3://ok-bucket*) exit 0;; esac\nexit 1\n";
        // Closed before it is run: the text has to be on disk, and a file still open for writing
        // cannot be executed.
        script.close();
        chmod((dir + "/aws").c_str(), 0755);
        const char *path = getenv("PATH");
        // Copied now, because the pointer from getenv may not outlive the setenv below.
        oldPath = path ? path : "";
        setenv("PATH", (dir + ":" + oldPath).c_str(), 1);
    }
    void TearDown() override {
        // PATH belongs to the whole process, so later tests need the old value back. The files go
        // before rmdir, which removes empty directories alone; an unlink of a file that a test
        // already removed simply fails.
        setenv("PATH", oldPath.c_str(), 1);
        unlink((dir + "/aws").c_str());
        unlink((dir + "/args").c_str());
        rmdir(dir.c_str());
    }
    // Empty when the script did not run, since a stream on a missing file yields nothing. The
    // tests use this to show that no process was started.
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
    // A count of 3 shows that the path arrived as a single argument.
    EXPECT_EQ(args(), "3 s3 ls s3://ok-bucket/dump\n");
    EXPECT_STREQ(g_pserver->qdb_s3bucketpath, "s3://ok-bucket/dump");
    EXPECT_EQ(set("db-s3-object", "s3://other-bucket", &err), 0);
    EXPECT_EQ(err, "could not access s3 bucket");
    // The script refused the second bucket, so the first path must still be in place.
    EXPECT_STREQ(g_pserver->qdb_s3bucketpath, "s3://ok-bucket/dump");
}

TEST_F(S3Check, RefusesAPathThatTheToolWouldReadAsAnOption) {
    std::string err;
    EXPECT_EQ(set("db-s3-object", "--endpoint-url=s3://ok-bucket", &err), 0);
    EXPECT_EQ(err, "s3 bucket path can't begin with '-'");
    EXPECT_EQ(args(), "");  // the tool never ran
}

TEST_F(S3Check, RefusesWhatIsNotAnS3UrlWithoutRunningTheTool) {
    // No scheme at all, a local path, a scheme in capitals and one slash missing: the prefix is
    // compared exactly, case included.
    for (const char *value : {"ok-bucket/dump", "/tmp/dump", "S3://ok-bucket/dump", "s3:/ok-bucket/dump"}) {
        std::string err;
        EXPECT_EQ(set("db-s3-object", value, &err), 0) << value;
        EXPECT_EQ(err, "s3 bucket path must begin with s3://") << value;
    }
    EXPECT_EQ(args(), "");
}

TEST_F(S3Check, AnEmptyPathMeansNoneAndRunsNoTool) {
    ASSERT_EQ(set("db-s3-object", "s3://ok-bucket/dump"), 1);
    // Drops the record of the first call, so that an empty args() below speaks for the second one.
    unlink((dir + "/args").c_str());
    EXPECT_EQ(set("db-s3-object", ""), 1);
    EXPECT_EQ(g_pserver->qdb_s3bucketpath, nullptr);
    EXPECT_EQ(args(), "");
}

TEST_F(S3Check, FailsWhenTheToolIsMissing) {
    // PATH is cut down to the test directory, so an aws tool installed on the machine cannot be
    // found in place of the removed script.
    setenv("PATH", dir.c_str(), 1);
    unlink((dir + "/aws").c_str());
    std::string err;
    EXPECT_EQ(set("db-s3-object", "s3://ok-bucket", &err), 0);
    EXPECT_EQ(err, "could not access s3 bucket");
}

// ---- Loading ----

// The fatal report exactly as standard error shows it.
std::string report(int line, const std::string &shown, const std::string &reason) {
    // `shown` is the offending line as the report quotes it, which for secrets is the redacted
    // form. The text begins and ends with a newline and is compared as a whole, so anything else
    // on standard error fails a test.
    return std::string("\n*** FATAL CONFIG FILE ERROR (Tamzo ") + QUARV_VERSION + ") ***\n" +
           "Reading the configuration file, at line " + std::to_string(line) + "\n>>> '" + shown + "'\n" + reason +
           "\n";
}

// A private directory for files, removed with everything in it.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/tamzo-conf-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf " + path_).c_str()); }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    const std::string &path() const { return path_; }
    // The temporary stream is closed at the end of its statement, so the text is written before
    // chmod. chmod sets the mode exactly, whatever the process umask is.
    static void write(const std::string &path, const std::string &text, mode_t mode = 0644) {
        std::ofstream(path, std::ios::binary) << text;
        chmod(path.c_str(), mode);
    }
    // Gives an empty string for a missing file as well as for an empty one.
    static std::string read(const std::string &path) {
        std::ifstream f(path, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

private:
    std::string path_;
};

// Loads from the defaults that start-up has before the configuration is read.
class ConfigLoad : public ConfigTable {
protected:
    static void SetUpTestSuite() {
        ConfigTable::SetUpTestSuite();
        // An empty command table means that start-up defaults have not been set yet. A later suite
        // finds it filled and skips this, so the table is populated once per process.
        if (dictSize(g_pserver->commands) == 0) initServerConfig();
        ACLInit();  // user lines and their rewrite need the users table
    }
    void SetUp() override {
        ConfigTable::SetUp();
        // Save points, bind addresses, buffer limits and the settings below are restored by hand
        // after the table rows. The three points added here are the ones the tests expect as
        // defaults, read as "3600 1 300 100 60 10000".
        resetServerSaveParams();
        appendServerSaveParams(3600, 1);
        appendServerSaveParams(300, 100);
        appendServerSaveParams(60, 10000);
        // The array owns its strings, so they are freed before the count drops to 0 and makes them
        // unreachable.
        for (int j = 0; j < g_pserver->bindaddr_count; j++) zfree(g_pserver->bindaddr[j]);
        g_pserver->bindaddr_count = 0;
        for (int j = 0; j < CLIENT_CLASS_OBUF_COUNT; j++) cserver.client_obuf_limits[j] = clientBufferLimitsDefaults[j];
        memcpy(g_pserver->oom_score_adj_values, kOomDefaults, sizeof(kOomDefaults));
        g_pserver->notify_keyspace_events = 0;
        g_pserver->fActiveReplica = 0;
        g_pserver->unixsocketperm = 0;
        cserver.cthreads = 1;
        cserver.fThreadAffinity = false;
        cserver.threadAffinityOffset = 0;
        // A second tls-allowlist line is refused, so a list left over from an earlier test must
        // go, and null has to mark it as not set.
        if (g_pserver->tls_allowlist) raxFree(g_pserver->tls_allowlist);
        g_pserver->tls_allowlist = nullptr;
    }
    // The loader takes a writable, zero-terminated buffer, so the text is copied and the closing
    // zero added by hand.
    static void load(const std::string &text) {
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back('\0');
        loadServerConfigFromString(buf.data());
    }
    // Save points as "seconds changes" pairs joined by blanks, in stored order, so one string
    // comparison covers both count and order.
    static std::string saveText() {
        std::string s;
        for (int j = 0; j < g_pserver->saveparamslen; j++)
            s += (j ? " " : "") + std::to_string(g_pserver->saveparams[j].seconds) + " " +
                 std::to_string(g_pserver->saveparams[j].changes);
        return s;
    }
    // In the order that oom-score-adj-values lists them. SetUp and the test of refused values both
    // copy the whole array.
    static constexpr int kOomDefaults[CONFIG_OOM_COUNT] = {0, 200, 800};
};

TEST_F(ConfigLoad, TableRowsAndSpecialDirectivesTakeTheirValues) {
    // One text mixes the forms a line may take: a comment, a blank line, surrounding blanks with a
    // carriage return, an alias in capitals, a memory unit, a quoted value, and a "#" that does
    // not start the line and thus belongs to the value.
    load("# a comment\n"
         "   \t\n"
         "  port 7777  \r\n"
         "SLAVE-READ-ONLY no\n"
         "maxmemory 1gb\n"
         "requirepass \"with space\"\n"
         "ignore-warnings #not-a-comment\n"
         "bind 127.0.0.1 ::1\n"
         "unixsocketperm 700\n"
         "client-output-buffer-limit replica 1mb junk 30\n"
         "notify-keyspace-events KEA\n"
         "io-threads 4\n"
         "server-thread-affinity 3\n"
         "oom-score-adj-values 10 20 30\n"
         "tls-allowlist zed alpha alpha\n"
         "list-max-ziplist-entries 9\n"
         "storage-provider flash /mnt/x\n");
    EXPECT_EQ(g_pserver->port, 7777);
    EXPECT_EQ(g_pserver->repl_slave_ro, 0);
    EXPECT_EQ(g_pserver->maxmemory, 1024ULL * 1024 * 1024);
    EXPECT_EQ(std::string(g_pserver->requirepass), "with space");
    EXPECT_STREQ(g_pserver->ignore_warnings, "#not-a-comment");
    ASSERT_EQ(g_pserver->bindaddr_count, 2);
    EXPECT_STREQ(g_pserver->bindaddr[1], "::1");
    // The digits are read as octal, so "700" becomes 0700.
    EXPECT_EQ(g_pserver->unixsocketperm, 0700u);
    // A limit that does not parse counts as no limit.
    EXPECT_EQ(cserver.client_obuf_limits[CLIENT_CLASS_REPLICA].hard_limit_bytes, 1024u * 1024);
    EXPECT_EQ(cserver.client_obuf_limits[CLIENT_CLASS_REPLICA].soft_limit_bytes, 0u);
    EXPECT_EQ(cserver.client_obuf_limits[CLIENT_CLASS_REPLICA].soft_limit_seconds, 30);
    // Turned back into text, the classes come in a fixed order, so "KEA" returns as "AKE".
    sds classes = keyspaceEventsFlagsToString(g_pserver->notify_keyspace_events);
    EXPECT_STREQ(classes, "AKE");
    sdsfree(classes);
    EXPECT_EQ(cserver.cthreads, 4);
    // A number switches affinity on and counts from 1, so 3 is stored as an offset of 2.
    EXPECT_TRUE(cserver.fThreadAffinity);
    EXPECT_EQ(cserver.threadAffinityOffset, 2);
    EXPECT_EQ(g_pserver->oom_score_adj_values[2], 30);
    ASSERT_NE(g_pserver->tls_allowlist, nullptr);
    // Three names were given, but alpha twice, and the tree holds a key once.
    EXPECT_EQ(raxSize(g_pserver->tls_allowlist), 2u);
    EXPECT_STREQ(g_sdsProvider, "flash");
    EXPECT_STREQ(g_sdsArgs, "/mnt/x");
}

TEST_F(ConfigLoad, SaveLinesReplaceTheDefaultPointsOnce) {
    load("port 6000\n");
    // Without a save line the default points stay.
    EXPECT_EQ(saveText(), "3600 1 300 100 60 10000");
    // The first save line drops the defaults and the second one adds to it, so both new points
    // remain.
    load("save 900 1\nsave 300 10\n");
    EXPECT_EQ(saveText(), "900 1 300 10");
    load("save \"\"\n");
    EXPECT_EQ(saveText(), "");
    // Each text starts over: its first save line drops what an earlier text set.
    load("save 900 1\n");
    load("save 60 5\n");
    EXPECT_EQ(saveText(), "60 5");
}

TEST_F(ConfigLoad, LaterLinesOverrideEarlierOnes) {
    // 0 is not refused but raised to 1, as 1000 below is lowered to 500. active-replica also turns
    // replica-read-only off, so the order of the two lines matters.
    load("hz 0\nactive-replica yes\n");
    EXPECT_EQ(g_pserver->config_hz, 1);
    EXPECT_EQ(g_pserver->repl_slave_ro, 0);
    load("hz 1000\nactive-replica yes\nreplica-read-only yes\n");
    EXPECT_EQ(g_pserver->config_hz, 500);
    EXPECT_EQ(g_pserver->fActiveReplica, 1);
    // The explicit line comes after active-replica and therefore wins.
    EXPECT_EQ(g_pserver->repl_slave_ro, 1);
}

TEST_F(ConfigLoad, RenameCommandMovesOrRemovesACommand) {
    quarvCommand *config = lookupCommandByCStringIn(g_pserver->commands, "config");
    ASSERT_NE(config, nullptr);
    // Moves the same row to a new key, so the pointer fetched above must come back under the new
    // name.
    load("rename-command config my-config\n");
    EXPECT_EQ(lookupCommandByCStringIn(g_pserver->commands, "config"), nullptr);
    EXPECT_EQ(lookupCommandByCStringIn(g_pserver->commands, "MY-CONFIG"), config);
    // The directive looks up the current name, so the second rename starts from my-config. An
    // empty target removes the command.
    load("rename-command my-config \"\"\n");
    EXPECT_EQ(lookupCommandByCStringIn(g_pserver->commands, "my-config"), nullptr);
    // The dictionary takes over this key, so it is not freed here.
    sds name = sdsnew("config");
    dictAdd(g_pserver->commands, name, config);  // put the table back for later tests
}

TEST_F(ConfigLoad, FileStandardInputAndOptionsAreJoinedInOrder) {
    TempDir dir;
    // The last line has no newline on purpose, which matters once options are appended to the
    // text.
    TempDir::write(dir.file("main.conf"), "port 7001\ninclude " + dir.file("inc.conf") + "\ntimeout 5");
    TempDir::write(dir.file("inc.conf"), "port 7002\ntcp-keepalive 9\n");
    std::string path = dir.file("main.conf"), options = "port 7003";
    // data() is used because the loader takes a writable char pointer.
    loadServerConfig(path.data(), 0, nullptr);
    EXPECT_EQ(g_pserver->port, 7002);  // the include is read where it stands
    EXPECT_EQ(cserver.tcpkeepalive, 9);
    EXPECT_EQ(cserver.maxidletime, 5);
    // The options start on a line of their own even when the file lacks a final newline.
    loadServerConfig(path.data(), 0, options.data());
    // Options come last and so override the file. Without a line break in between, the text would
    // read "timeout 5port 7003" and both settings would be lost.
    EXPECT_EQ(g_pserver->port, 7003);
}

TEST_F(ConfigLoad, BadLinesEndTheProcessWithTheReport) {
    std::string bind17 = "bind";
    for (int j = 0; j < 17; j++) bind17 += " 127.0.0." + std::to_string(j + 1);
    const struct {
        std::string text;
        int line;
        std::string shown, reason;
    } cases[] = {
        {"port 1\nport 2 3\n", 2, "port 2 3", "wrong number of arguments"},
        {"maxclients -1\n", 1, "maxclients -1", "argument must be between 1 and 4294967295 inclusive"},
        {"nosuch 1\n", 1, "nosuch 1", "Bad directive or wrong number of arguments"},
        {"dir\n", 1, "dir", "Bad directive or wrong number of arguments"},
        {"ignore-warnings \"open\n", 1, "ignore-warnings \"open", "Unbalanced quotes in configuration line"},
        {bind17 + "\n", 1, bind17, "Too many bind addresses specified"},
        {"server-threads 17\n", 1, "server-threads 17", "Invalid number of threads specified"},
        {"io-threads 0\n", 1, "io-threads 0", "Invalid number of threads specified"},
        {"save 0 1\n", 1, "save 0 1", "Invalid save parameters"},
        {"unixsocketperm 1000\n", 1, "unixsocketperm 1000", "Invalid socket file permissions"},
        {"replicaof host 70000\n", 1, "replicaof host 70000", "Invalid master port"},
        {"replicaof 127.0.0.1 63x9\n", 1, "replicaof 127.0.0.1 63x9", "Invalid master port"},
        {"rename-command nosuch x\n", 1, "rename-command nosuch x", "No such command in rename-command"},
        {"rename-command config get\n", 1, "rename-command config get", "Target command name already exists"},
        {"client-output-buffer-limit master 1 1 1\n", 1, "client-output-buffer-limit master 1 1 1",
         "Unrecognized client limit class: the user specified an invalid one, or 'master' which has no buffer "
         "limits."},
        {"client-output-buffer-limit normal 1 1 -1\n", 1, "client-output-buffer-limit normal 1 1 -1",
         "Negative number of seconds in soft limit is invalid"},
        {"client-output-buffer-limit pubsub 0 0 3gb\n", 1, "client-output-buffer-limit pubsub 0 0 3gb",
         "Invalid number of seconds in soft limit"},
        {"client-output-buffer-limit pubsub 0 0 99999999999999999999\n", 1,
         "client-output-buffer-limit pubsub 0 0 99999999999999999999", "Invalid number of seconds in soft limit"},
        {"oom-score-adj-values 0 2001 0\n", 1, "oom-score-adj-values 0 2001 0",
         "Invalid oom-score-adj-values, elements must be between -2000 and 2000."},
        {"notify-keyspace-events Kq\n", 1, "notify-keyspace-events Kq",
         "Invalid event class character. Use 'g$lshzxeA'."},
        {"sentinel monitor m 127.0.0.1 1 1\n", 1, "sentinel monitor m 127.0.0.1 1 1",
         "sentinel directive while not in sentinel mode"},
        {"tls-allowlist\n", 1, "tls-allowlist", "must supply at least one element in the allow list"},
        {"tls-allowlist a\ntls-allowlist b\n", 2, "tls-allowlist b", "tls-allowlist may only be set once"},
        {"server-thread-affinity 0\n", 1, "server-thread-affinity 0",
         "Unknown argument: server-thread-affinity expects either true or false"},
        {"active-replica maybe\n", 1, "active-replica maybe", "argument must be 'yes' or 'no'"},
        {"scratch-file-path /tmp\n", 1, "scratch-file-path /tmp", "Tamzo not compliled with scratch-file support."},
        {"logfile /nonexistent-dir/x.log\n", 1, "logfile /nonexistent-dir/x.log",
         "Can't open the log file: No such file or directory"},
        // Secrets never reach the report.
        {"requirepass \"s3cret\n", 1, "requirepass (redacted)", "Unbalanced quotes in configuration line"},
        {"masterauth s3cret extra\n", 1, "masterauth (redacted)", "wrong number of arguments"},
        {"tls-key-file-pass a b\n", 1, "tls-key-file-pass (redacted)", "wrong number of arguments"},
        {"user alice on <hunter2\n", 1, "user (redacted)",
         "Error in user declaration '(redacted)': The password you are trying to remove from the user does not "
         "exist"},
        {"user alice on #ABCDEF\n", 1, "user (redacted)",
         "Error in user declaration '(redacted)': The password hash must be exactly 64 characters and contain "
         "only lowercase hexadecimal characters"},
        {"user alice on ~a allkeys ~b\n", 1, "user (redacted)",
         "Error in user declaration '~b': Adding a pattern after the * pattern (or the 'allkeys' flag) is not "
         "valid and does not have any effect. Try 'resetkeys' to start with an empty list of patterns"},
        {"User\n", 1, "User", "Bad directive or wrong number of arguments"},
    };
    for (const auto &c : cases) {
        // load() runs in a child, so the settings it changes before it fails do not reach the next
        // case. Eq compares the complete error output, where a plain string would be taken as a
        // pattern to search for.
        EXPECT_EXIT(load(c.text), ::testing::ExitedWithCode(1), ::testing::Eq(report(c.line, c.shown, c.reason)))
            << c.text;
    }
}

TEST_F(ConfigLoad, SelfIncludingFileStopsAtTheNestingLimit) {
    TempDir dir;
    std::string path = dir.file("loop.conf");
    // The file includes itself as its second line, so loading would go on without end if the depth
    // were not limited.
    TempDir::write(path, "port 7000\ninclude " + path + "\n");
    EXPECT_EXIT(loadServerConfig(path.data(), 0, nullptr), ::testing::ExitedWithCode(1),
                ::testing::Eq(report(2, "include " + path, "include files nest more than 16 deep")));
}

TEST_F(ConfigLoad, SixteenNestedIncludesLoad) {
    TempDir dir;
    // c0 to c16 are 17 files joined by 16 includes, exactly the depth allowed. One file more would
    // meet the limit of the test above.
    for (int j = 0; j <= 16; j++) {
        std::string next = j < 16 ? "include " + dir.file("c" + std::to_string(j + 1)) + "\n" : "timeout 42\n";
        TempDir::write(dir.file("c" + std::to_string(j)), next);
    }
    std::string top = dir.file("c0");
    loadServerConfig(top.data(), 0, nullptr);
    // The value stands in the deepest file alone, so it proves that the whole chain was read.
    EXPECT_EQ(cserver.maxidletime, 42);
}

TEST_F(ConfigLoad, MissingFileEndsTheProcess) {
    std::string path = "/nonexistent-dir/tamzo.conf";
    // The empty pattern matches any output, so this checks the exit status alone.
    EXPECT_EXIT(loadServerConfig(path.data(), 0, nullptr), ::testing::ExitedWithCode(1), "");
}

TEST_F(ConfigLoad, OomValuesCheckRangeAndKeepOldOnes) {
    const struct {
        std::vector<std::string> words;
        bool ok;
    } cases[] = {{{"-2000", "0", "2000"}, true}, {{"1", "2", "3x"}, false}, {{"", "0", "0"}, false},
                 {{"-2001", "0", "0"}, false}};
    for (const auto &c : cases) {
        // Back to the defaults, so that a refused case can be seen to have left them alone.
        memcpy(g_pserver->oom_score_adj_values, kOomDefaults, sizeof(kOomDefaults));
        sds args[3];
        for (int j = 0; j < 3; j++) args[j] = sdsnew(c.words[j].c_str());
        const char *err = nullptr;
        EXPECT_EQ(updateOOMScoreAdjValues(args, &err, 0), c.ok ? C_OK : C_ERR) << c.words[2];
        // Values are stored all together or not at all: in "1 2 3x" the first word is fine, yet
        // the first value stays 0 because the third one fails.
        EXPECT_EQ(g_pserver->oom_score_adj_values[0], c.ok ? -2000 : 0);
        for (sds a : args) sdsfree(a);
    }
}

TEST_F(ConfigLoad, KeyspaceClassesRoundTrip) {
    const struct {
        const char *in;
        int flags;
        const char *out;
    } cases[] = {{"", 0, ""},           {"g$", 12, "g$"},   {"AKE", 10239, "AKE"},
                 {"Em", 2050, "Em"},    {"lzd", 8336, "lzd"}, {"x?", -1, nullptr}};
    for (const auto &c : cases) {
        // One unknown character spoils the whole text: "x?" gives -1 although x is a known class.
        EXPECT_EQ(keyspaceEventsStringToFlags(c.in), c.flags) << c.in;
        // A refused text has no flags to turn back into characters.
        if (c.out == nullptr) continue;
        sds s = keyspaceEventsFlagsToString(c.flags);
        EXPECT_STREQ(s, c.out);
        sdsfree(s);
    }
}

TEST_F(ConfigLoad, QueuedModulesKeepTheirArguments) {
    load("loadmodule /x/mod.so a \"b c\"\n");
    ASSERT_NE(g_pserver->loadmodule_queue, nullptr);
    // Takes the last entry, since the queue may hold modules from earlier lines.
    auto *entry = static_cast<moduleLoadQueueEntry *>(listNodeValue(listLast(g_pserver->loadmodule_queue)));
    EXPECT_STREQ(entry->path, "/x/mod.so");
    // The path is kept apart and not counted, and the quoted "b c" is a single argument.
    ASSERT_EQ(entry->argc, 2);
    EXPECT_STREQ(szFromObj(entry->argv[1]), "b c");
}

// ---- Rewrite ----

class ConfigRewrite : public ConfigLoad {
protected:
    // Writes the old file, rewrites it from the current settings and returns the new text. An
    // empty `old` together with oldExists false leaves the file missing, which is the case of a
    // first rewrite.
    std::string rewrite(const std::string &old, int force_all = 0) {
        if (!old.empty() || oldExists) TempDir::write(path(), old);
        std::string p = path();
        // The error number is attached because C_ERR alone does not tell which file operation
        // failed.
        EXPECT_EQ(rewriteConfig(p.data(), force_all), C_OK) << strerror(errno);
        return TempDir::read(p);
    }
    std::string path() const { return dir.file("tamzo.conf"); }
    // Keeps empty lines as empty strings, so the tests can check where blank lines remain.
    static std::vector<std::string> linesOf(const std::string &text) {
        std::vector<std::string> lines;
        std::stringstream ss(text);
        std::string line;
        while (std::getline(ss, line)) lines.push_back(line);
        return lines;
    }
    // The rewritten file has a dir line with the current directory, which depends on where the
    // tests are run.
    static std::string cwd() {
        char buf[1024];
        return getcwd(buf, sizeof(buf));
    }
    TempDir dir;
    // Set to false by a test that wants no file before the rewrite.
    bool oldExists = true;
};

TEST_F(ConfigRewrite, NewFileHoldsTheMarkerAndTheChangedSettings) {
    oldExists = false;
    const mode_t savedUmask = g_pserver->umask;
    // With this umask the new file ends up as 0640: read and write for the owner, read for the
    // group, nothing for others.
    g_pserver->umask = 027;
    load("maxmemory 1gb\nport 6380\nsave 900 1\nclient-output-buffer-limit pubsub 64mb 16mb 90\n");
    std::string out = rewrite("");
    // Restored before the checks, so that a failing ASSERT cannot leave the changed umask behind.
    g_pserver->umask = savedUmask;
    // The marker comes before the settings that had no line in the file. They follow a fixed order
    // and not the order of loading: port stands before maxmemory although it was loaded after it.
    // Settings at their default are left out, such as the buffer limits of the replica class.
    std::string expect = "# Generated by CONFIG REWRITE\n"
                         "port 6380\n"
                         "maxmemory 1gb\n"
                         "save 900 1\n"
                         "user default on nopass ~* &* +@all\n"
                         "dir \"" + cwd() + "\"\n"
                         "client-output-buffer-limit pubsub 64mb 16mb 90\n";
    EXPECT_EQ(out, expect);
    struct stat st;
    ASSERT_EQ(stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(ConfigRewrite, OldLinesAreUpdatedInPlaceAndTheRestKept) {
    load("port 6380\nreplica-read-only no\nsave 60 1\n");
    std::string old = "# header comment\n"
                      "slave-read-only yes\n"
                      "port 1\n"
                      "\n\n\n"
                      "rename-command flushall \"\"\n"
                      "port 2\n"
                      "unixsocket /tmp/x.sock\n"
                      "ignore-warnings \"unbalanced\n"
                      "timeout 0\n";
    std::vector<std::string> lines = linesOf(rewrite(old));
    // Each known line is replaced where it stands: the alias becomes the current name, and the
    // first port line takes the value. The second port line and the unset unixsocket are dropped,
    // and runs of blank lines shrink to one. The unbalanced line is kept as a comment, timeout
    // stays although it equals its default, and settings without an old line follow the marker.
    std::vector<std::string> expect = {"# header comment",
                                       "replica-read-only no",
                                       "port 6380",
                                       "",
                                       "rename-command flushall \"\"",
                                       "",
                                       "# ??? ignore-warnings \"unbalanced",
                                       "timeout 0",
                                       "# Generated by CONFIG REWRITE",
                                       "save 60 1",
                                       "user default on nopass ~* &* +@all",
                                       "dir \"" + cwd() + "\""};
    EXPECT_EQ(lines, expect);
}

TEST_F(ConfigRewrite, SecondRewriteLeavesTheFileUnchanged) {
    load("maxclients 500\nnotify-keyspace-events Ex\nbind 127.0.0.1\ntls-allowlist b a\nrequirepass pw\n");
    // port is at its default by now, but its line exists and is thus updated rather than removed.
    std::string first = rewrite("port 7000\n");
    // The class letters are written in their fixed order, so "Ex" becomes "xE".
    EXPECT_NE(first.find("notify-keyspace-events \"xE\"\n"), std::string::npos);
    // Names come out of the tree sorted, each followed by a blank, which explains the one before
    // the newline.
    EXPECT_NE(first.find("tls-allowlist a b \n"), std::string::npos);
    EXPECT_NE(first.find("requirepass \"pw\"\n"), std::string::npos);
    // Reading its own output must change nothing: no second marker, no repeated lines, no further
    // reordering.
    EXPECT_EQ(rewrite(first), first);
}

TEST_F(ConfigRewrite, KeepsTheModeOfTheReplacedFile) {
    // A mode stricter than a new file would get, so that a rewrite which creates a fresh file
    // shows up. The file holds a password, and others must not gain access through the
    // replacement.
    TempDir::write(path(), "port 7000\nrequirepass secret\n", 0600);
    load("requirepass secret\n");
    std::string p = path();
    ASSERT_EQ(rewriteConfig(p.data(), 0), C_OK);
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConfigRewrite, LongLinesAreKeptWhole) {
    // The second argument is the length of the name.
    user *alice = ACLCreateUser("alice", 5);
    ASSERT_NE(alice, nullptr);
    // 700 patterns such as "~key:699", with a blank after each, come to more than 6000 characters,
    // longer than a fixed line buffer of usual size.
    for (int j = 0; j < 700; j++) ACLSetUser(alice, ("~key:" + std::to_string(j)).c_str(), -1);
    sds line = ACLDescribeUserLine(alice);
    const std::string rules(line, sdslen(line));
    sdsfree(line);
    const std::string module = "loadmodule /m.so " + std::string(3000, 'x');
    std::vector<std::string> lines = linesOf(rewrite("user alice on\n" + module + "\n"));
    // Taken out of the table and freed before the checks, because an ASSERT that fails would
    // return and leave the user for later tests. raxRemove drops the entry alone, so the user is
    // freed separately.
    raxRemove(Users, (unsigned char *)"alice", 5, nullptr);
    ACLFreeUser(alice);
    ASSERT_GT(rules.size(), 5000u);
    ASSERT_GE(lines.size(), 2u);
    // The old line "user alice on" is replaced in its place by the full description.
    EXPECT_EQ(lines[0], rules);
    EXPECT_EQ(lines[1], module);
}

// User lines describe the live users: a deleted user's line goes, a new one's comes.
TEST_F(ConfigRewrite, UserLinesComeFromTheLiveUsers) {
    user *carol = ACLCreateUser("carol", 5);
    ASSERT_NE(carol, nullptr);
    ASSERT_EQ(ACLSetUser(carol, "on", -1), C_OK);
    ASSERT_EQ(ACLSetUser(carol, ">pw", -1), C_OK);
    // bob appears in the file but is no live user, and carol is the reverse.
    std::vector<std::string> lines = linesOf(rewrite("port 7000\nuser bob on nopass\n"));
    raxRemove(Users, (unsigned char *)"carol", 5, nullptr);
    ACLFreeUser(carol);
    std::vector<std::string> users;
    for (const std::string &l : lines)
        if (l.rfind("user ", 0) == 0) users.push_back(l);
    // carol's password is written as "#" and a hexadecimal digest, not as the text that was set.
    EXPECT_EQ(users, (std::vector<std::string>{
                         "user carol on #30c952fab122c3f9759f02a6d95c3758b246b4fee239957b2d4fee46e26170c4 &* -@all",
                         "user default on nopass ~* &* +@all"}));
}

TEST_F(ConfigRewrite, ForceAllWritesDefaultsToo) {
    std::string out = rewrite("", 1);
    // The newline in front ties the match to the start of a line, so a longer name that ends in
    // "port" cannot satisfy it.
    EXPECT_NE(out.find("\nport 6379\n"), std::string::npos);
    EXPECT_NE(out.find("\nappendfsync everysec\n"), std::string::npos);
    EXPECT_NE(out.find("\nclient-output-buffer-limit replica 256mb 64mb 60\n"), std::string::npos);
    EXPECT_NE(out.find("\noom-score-adj-values 0 200 800\n"), std::string::npos);
    // Unset texts never get a line.
    EXPECT_EQ(out.find("unixsocket "), std::string::npos);
    // The file loads back.
    TempDir::write(path(), out);
    std::string p = path();
    // A line that the loader refuses would end the process, so getting past this call is the main
    // check here.
    loadServerConfig(p.data(), 0, nullptr);
    EXPECT_EQ(g_pserver->port, 6379);
}

TEST_F(ConfigRewrite, FailureLeavesTheOldFileAndNoTemporaryFile) {
    std::string p = dir.file("missing-dir/tamzo.conf");
    // Cleared first, so that the ENOENT below comes from the rewrite and not from an earlier call.
    errno = 0;
    EXPECT_EQ(rewriteConfig(p.data(), 0), C_ERR);
    EXPECT_EQ(errno, ENOENT);

    // The rename over a directory fails after the temporary file was written.
    std::string target = dir.file("conf.d");
    // A plain file cannot be renamed over a directory, which makes the last step fail while the
    // steps before it succeed.
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    TempDir::write(target + "/keep", "x");
    sds content = sdsnew("port 1\n");
    EXPECT_EQ(rewriteConfigOverwriteFile(target.c_str(), content), C_ERR);
    sdsfree(content);
    EXPECT_EQ(TempDir::read(target + "/keep"), "x");
    std::vector<std::string> entries;
    DIR *d = opendir(dir.path().c_str());
    ASSERT_NE(d, nullptr);
    while (dirent *e = readdir(d)) {
        // Skips the entries for the directory itself and its parent.
        if (e->d_name[0] != '.') entries.push_back(e->d_name);
    }
    closedir(d);
    // The directory is the one entry left, so the temporary file was removed after the failed
    // rename.
    EXPECT_EQ(entries, std::vector<std::string>{"conf.d"});
}

// ---- CONFIG on a client ----

class ConfigCommand : public ConfigLoad {
protected:
    static void SetUpTestSuite() {
        ConfigLoad::SetUpTestSuite();
        initServerForTests();
    }
    void SetUp() override {
        ConfigLoad::SetUp();
        // Commands are run as server thread 0 with the global lock held. The lock is taken last,
        // and TearDown releases it last.
        becomeThread(0);
        aeAcquireLock();
    }
    void TearDown() override {
        // The clients are freed while the lock is still held. The loading flag is cleared here, so
        // that a test which set it does not affect the next one.
        fakes.freeAll();
        g_pserver->loading = 0;
        aeReleaseLock();
    }
    // The argument selects the protocol version, 2 or 3. The client stays with `fakes`, which
    // frees it in TearDown.
    client *fake(int qsp) { return fakes.make(qsp); }
    FakeClients fakes;
};

TEST_F(ConfigCommand, GetAnswersPairsInAnArrayOrAMapByProtocol) {
    // Each string follows its byte length, 16 for "maxmemory-policy". The pairs are the same in
    // both protocols; just the header differs.
    const std::string pairs =
        "$16\r\nmaxmemory-policy\r\n$10\r\nnoeviction\r\n$17\r\nmaxmemory-samples\r\n$2\r\n16\r\n";
    // The pattern is a glob that ignores case. An array header counts elements, so two pairs give
    // *4, while a map header counts pairs and gives %2.
    EXPECT_EQ(run(fake(2), {"CONFIG", "GET", "maxmemory-[ps]*"}), "*4\r\n" + pairs);
    EXPECT_EQ(run(fake(3), {"config", "get", "MAXMEMORY-[PS]*"}), "%2\r\n" + pairs);
    EXPECT_EQ(run(fake(3), {"CONFIG", "GET", "nosuch"}), "%0\r\n");
}

TEST_F(ConfigCommand, OnlyGetIsServedWhileLoading) {
    g_pserver->loading = 1;
    client *c = fake(2);
    // The subcommands get the same arguments, and even HELP receives the loading error, so the
    // loading check comes before a look at what follows the subcommand.
    for (const char *sub : {"SET", "RESETSTAT", "REWRITE", "HELP"})
        EXPECT_EQ(run(c, {"CONFIG", sub, "hz", "20"}), "-ERR Only CONFIG GET is allowed during loading\r\n") << sub;
    // Still the default, so the refused SET did not store its 20.
    EXPECT_EQ(get("hz"), "10");
    EXPECT_EQ(run(c, {"CONFIG", "GET", "hz"}), "*2\r\n$2\r\nhz\r\n$2\r\n10\r\n");
}

}  // namespace
