/*
 * Checks the INFO report from the bottom up: the helpers that format byte counts and clean names,
 * then whole sections, then the command's reply. The section tests set counters directly on the
 * shared g_pserver, build the text with info(), and take it apart with headers() and field(). That
 * server outlives a single test, so the tests that touch the command rows, the error table or the
 * loading flag put them back to zero. Two tests go through a fake client instead, to cover CONFIG
 * RESETSTAT and the reply framing of INFO.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "crc64.h"
#include "commands.h"
#include "config.h"
#include "dispatch.h"
#include "info.h"
#include "networking.h"
#include "object.h"
#include "replies.h"
#include "server.h"
#include "server_test_support.h"
#include "util.h"

namespace {

TEST(BytesToHuman, PicksTheLargestFittingUnitAndFallsBackToBytes) {
    // The unit is chosen before rounding, and P is the last one. 1536 / 1024 gives 1.50K, while
    // 1ULL << 60 is past the P range and is printed as a plain byte count.
    struct Case {
        unsigned long long n;
        const char *text;
    } cases[] = {
        {0, "0B"},
        {1023, "1023B"},
        {1024, "1.00K"},
        {1536, "1.50K"},
        {(1ULL << 20) - 1, "1024.00K"},  // rounding of the two decimals, not a unit change
        {1ULL << 20, "1.00M"},
        {5ULL << 30, "5.00G"},
        {3ULL << 40, "3.00T"},
        {1ULL << 50, "1.00P"},
        {(1ULL << 60) - 1, "1024.00P"},
        {1ULL << 60, "1152921504606846976B"},
        {ULLONG_MAX, "18446744073709551615B"},
    };
    for (const Case &c : cases) {
        char buf[64];
        bytesToHuman(buf, c.n, sizeof(buf));
        EXPECT_STREQ(buf, c.text) << c.n;
    }
}

TEST(BytesToHuman, NeverWritesPastTheBuffer) {
    char buf[8];
    memset(buf, 'x', sizeof(buf));
    // A size of 5 leaves room for four characters and the terminator in buf[0] to buf[4], so
    // buf[5] is the first byte that must keep its 'x'.
    bytesToHuman(buf, 123456789ULL * 1024 * 1024, 5);
    EXPECT_STREQ(buf, "117.");  // 117.74T cut to what fits
    EXPECT_EQ(buf[5], 'x');
}

// The helper has two outcomes: the input pointer itself with tmp set to null when nothing needs
// replacing, or a new copy returned both as the result and through tmp.
TEST(GetSafeInfoString, ReplacesOnlyTheCharactersThatBreakALine) {
    struct Case {
        std::string in;
        size_t len;
        // A null here marks the case whose result contains a zero byte; a C string comparison
        // would stop there, so that case is compared by length.
        const char *out;
    } cases[] = {
        {"get", 3, "get"},
        {"a:b#c\r\nd", 8, "a_b_c__d"},
        {"ab:cd", 3, "ab_"},  // only the first len bytes count; the copy ends there
        {std::string("n\0:", 3), 3, nullptr},
    };
    for (const Case &c : cases) {
        // Starting from a non-null junk pointer shows that the call itself clears tmp when no copy
        // is made.
        char *tmp = reinterpret_cast<char *>(1);
        const char *safe = getSafeInfoString(c.in.data(), c.len, &tmp);
        // Only the first len bytes decide: "ab:cd" with length 3 still counts as changed because
        // its colon is the third byte.
        const bool fChanged = c.in.substr(0, c.len).find_first_of(std::string("#:\r\n")) != std::string::npos;
        if (!fChanged) {
            EXPECT_EQ(safe, c.in.data()) << c.in;
            EXPECT_EQ(tmp, nullptr);
            continue;
        }
        ASSERT_NE(tmp, nullptr) << c.in;
        EXPECT_EQ(safe, tmp);
        if (c.out != nullptr) {
            EXPECT_STREQ(safe, c.out);
        } else {
            EXPECT_EQ(std::string(safe, c.len), std::string("n\0_", 3));
        }
        // The copy belongs to the caller and comes from the zmalloc family, so it is released with
        // zfree.
        zfree(tmp);
    }
}

// Gives the test rows a valid procedure; the tests change the rows' counters and do not run it.
void noopCommand(client *c) { addReply(c, shared.ok); }

// One row gets only a rejected count, one has a name with characters that would break a field
// line, and one keeps zero counts so that its absence can be checked.
quarvCommand testRows[] = {
    {"test.info.rejected", noopCommand, 1, "fast", 0, nullptr, 0, 0, 0},
    {"test:info#odd", noopCommand, 1, "fast", 0, nullptr, 0, 0, 0},
    {"test.info.unused", noopCommand, 1, "fast", 0, nullptr, 0, 0, 0},
};

// The order is the report's order and is compared as such. The selector test removes Commandstats
// by its index, 8, so a header inserted before it means changing that index too.
const std::vector<std::string> kAllHeaders = {
    "# Server",       "# Clients",     "# Memory",  "# Persistence", "# Stats",    "# Replication", "# CPU",
    "# Modules",      "# Commandstats", "# Errorstats", "# Cluster",  "# Keyspace", "# Tamzo",
};

class InfoTest : public ClientTest {
protected:
    static void SetUpTestSuite() {
        // The CRC table is set up only while there is no server yet; a suite that runs later in
        // the same process finds g_pserver set and skips it.
        if (g_pserver == nullptr) crc64_init();
        initServerForTests([] {
            populateCommandTableRows(testRows, sizeof(testRows) / sizeof(testRows[0]), g_pserver->commands,
                                     g_pserver->orig_commands);
        });
    }

    // Copies the report by its sds length and frees the original, so callers have nothing to
    // release.
    static std::string info(const char *section) {
        sds s = genQuarvInfoString(section);
        std::string text(s, sdslen(s));
        sdsfree(s);
        return text;
    }

    // The "# ..." lines in order; fails when a line is neither a header, a field nor the
    // empty line that separates sections.
    static std::vector<std::string> headers(const std::string &text) {
        std::vector<std::string> out;
        size_t pos = 0;
        while (pos < text.size()) {
            const size_t eol = text.find("\r\n", pos);
            EXPECT_NE(eol, std::string::npos) << "unterminated line at " << pos;
            // EXPECT_NE does not stop the function. Without this break, npos + 2 would wrap round
            // to 1 and the scan would start again near the beginning.
            if (eol == std::string::npos) break;
            const std::string line = text.substr(pos, eol - pos);
            if (line.rfind("# ", 0) == 0) {
                out.push_back(line);
                // Looks back four bytes: the end of the previous field line plus the empty line.
                // The first header has nothing before it, hence the test for 0.
                EXPECT_TRUE(pos == 0 || text.compare(pos - 4, 4, "\r\n\r\n") == 0) << "no empty line before " << line;
            } else if (!line.empty()) {
                EXPECT_NE(line.find(':'), std::string::npos) << "not a field: " << line;
            }
            pos = eol + 2;
        }
        return out;
    }

    // Returns the value of one field. Searching for the line break together with the name keeps a
    // name from matching in the middle of a line, and the line break put before the text lets the
    // first line match as well.
    static std::string field(const std::string &text, const std::string &name) {
        const std::string key = "\r\n" + name + ":";
        const size_t at = ("\r\n" + text).find(key);
        if (at == std::string::npos) return "<absent>";
        // The position was found in a string two bytes longer than text, hence the - 2. For
        // "a:1\r\n" and name "a", at is 0 and the key has 4 bytes, so the value starts at index 2.
        const size_t start = at + key.size() - 2;
        return text.substr(start, text.find("\r\n", start) - start);
    }
};

TEST_F(InfoTest, SelectorsChooseSectionsInReportOrder) {
    std::vector<std::string> defaults = kAllHeaders;
    defaults.erase(defaults.begin() + 8);  // Commandstats is only for all and everything
    struct Case {
        const char *selector;
        std::vector<std::string> expected;
    } cases[] = {
        {nullptr, defaults},
        {"default", defaults},
        {"DeFault", defaults},
        {"all", kAllHeaders},
        {"everything", kAllHeaders},
        {"CPU", {"# CPU"}},
        {"commandstats", {"# Commandstats"}},
        {"tamzo", {"# Tamzo"}},
        {"nosuchsection", {}},
        {"", {}},
    };
    for (const Case &c : cases) {
        const std::string text = info(c.selector);
        // A null selector cannot be streamed as a C string, so the message uses a substitute.
        EXPECT_EQ(headers(text), c.expected) << (c.selector ? c.selector : "(null)");
        // An unknown or empty selector must give no text whatsoever; comparing headers alone would
        // let stray blank lines through.
        if (c.expected.empty()) {
            EXPECT_EQ(text, "") << c.selector;
        }
    }
}

TEST_F(InfoTest, SingleSectionStartsWithItsHeaderAndHoldsItsFields) {
    const std::string cpu = info("cpu");
    // rfind with position 0 tests only the start of the text, so nothing may come before the
    // header.
    ASSERT_EQ(cpu.rfind("# CPU\r\nused_cpu_sys:", 0), 0u) << cpu;
    EXPECT_NE(field(cpu, "used_cpu_user_main_thread"), "<absent>");
    EXPECT_EQ(field(cpu, "server_threads"), std::to_string(cserver.cthreads));
    // A field of the Memory section must not show up when only CPU was asked for.
    EXPECT_EQ(field(cpu, "used_memory"), "<absent>");
}

TEST_F(InfoTest, CommandstatsListsRowsWithAnyCountUnderASafeName) {
    quarvCommand *rejected = lookupCommandByCStringIn(g_pserver->commands, "test.info.rejected");
    quarvCommand *odd = lookupCommandByCStringIn(g_pserver->commands, "test:info#odd");
    ASSERT_NE(rejected, nullptr);
    ASSERT_NE(odd, nullptr);
    // calls stays 0 here, so this row proves that a rejected call alone is enough to be listed,
    // and that the average is printed as 0.00 when there is nothing to divide by.
    rejected->rejected_calls = 2;
    odd->calls = 4;
    odd->microseconds = 10;
    odd->failed_calls = 1;

    const std::string text = info("commandstats");
    EXPECT_EQ(field(text, "cmdstat_test.info.rejected"),
              "calls=0,usec=0,usec_per_call=0.00,rejected_calls=2,failed_calls=0");
    // The row is looked up by its real name but reported with ':' and '#' replaced by '_'. The
    // average is 10 / 4 = 2.50.
    EXPECT_EQ(field(text, "cmdstat_test_info_odd"), "calls=4,usec=10,usec_per_call=2.50,rejected_calls=0,failed_calls=1");
    EXPECT_EQ(field(text, "cmdstat_test.info.unused"), "<absent>");
    // The rows stay in the server's command table after this test, so their counts go back to
    // zero.
    rejected->rejected_calls = 0;
    odd->calls = 0;
    odd->microseconds = 0;
    odd->failed_calls = 0;
}

TEST_F(InfoTest, ErrorstatsAreSortedAndSafe) {
    // Earlier tests may have caused error replies, and the whole section is compared below, so the
    // table must start empty.
    resetErrorTableStats();
    // The codes are added in an order that is not alphabetical, and ERR twice, so the expected
    // text shows both the sorting and the counting.
    incrementErrorCount("WRONGTYPE", 9);
    incrementErrorCount("ERR", 3);
    incrementErrorCount("ERR", 3);
    incrementErrorCount("BAD:CODE", 8);
    EXPECT_EQ(info("errorstats"),
              "# Errorstats\r\n"
              "errorstat_BAD_CODE:count=1\r\n"
              "errorstat_ERR:count=2\r\n"
              "errorstat_WRONGTYPE:count=1\r\n");
    resetErrorTableStats();
}

TEST_F(InfoTest, ReadingUsedMemoryRaisesThePeak) {
    // With the stored peak at 0, the value seen afterwards must have been set while the section
    // was being built.
    g_pserver->stat_peak_memory = 0;
    g_pserver->cron_malloc_stats = {};
    const std::string text = info("memory");
    EXPECT_GT(g_pserver->stat_peak_memory, 0u);
    EXPECT_EQ(field(text, "used_memory_peak"), std::to_string(g_pserver->stat_peak_memory));
    // Nothing from the cron yet: ratios are 0, not nan.
    EXPECT_EQ(field(text, "mem_fragmentation_ratio"), "0.00");
    EXPECT_EQ(field(text, "allocator_frag_ratio"), "0.00");
}

TEST_F(InfoTest, LoadingFieldsShowProgressAndEstimate) {
    struct Case {
        // When total is 0 the progress is measured against used_mem: 400 of 1000 gives 40.00. With
        // both at 0 the percentage stays at 0.00 instead of dividing by zero.
        off_t total, used_mem, loaded;
        long elapsed;
        const char *perc, *eta;
    } cases[] = {
        {1000, 0, 250, 10, "25.00", "29"},     // 750 left at 250 bytes per 10 s
        {0, 1000, 1000, 10, "99.99", "0"},     // the file's own estimate is never reached
        {0, 1000, 400, 0, "40.00", "1"},       // within the first second
        {0, 0, 400, 5, "0.00", "0"},
    };
    const long now = g_pserver->unixtime.load();
    for (const Case &c : cases) {
        g_pserver->loading = 1;
        g_pserver->loading_total_bytes = c.total;
        g_pserver->loading_qdb_used_mem = c.used_mem;
        g_pserver->loading_loaded_bytes = c.loaded;
        // The start is set back from the server's own stored time, so the elapsed seconds are
        // exactly those of the case.
        g_pserver->loading_start_time = now - c.elapsed;
        const std::string text = info("persistence");
        // Cleared before the checks, since the text is already taken and the flag must not stay
        // set for later tests.
        g_pserver->loading = 0;
        EXPECT_EQ(field(text, "loading"), "1");
        EXPECT_EQ(field(text, "loading_loaded_perc"), c.perc) << c.total << "/" << c.used_mem;
        EXPECT_EQ(field(text, "loading_eta_seconds"), c.eta) << c.total << "/" << c.used_mem;
    }
    // Once loading is off, the detail fields disappear instead of showing old values.
    EXPECT_EQ(field(info("persistence"), "loading_start_time"), "<absent>");
}

TEST_F(InfoTest, ResetstatZeroesEveryCounterOfTheStatsSection) {
    // Every counter INFO stats shows, moved away from zero.
    g_pserver->stat_numconnections = 7;
    g_pserver->stat_numcommands = 7;
    g_pserver->stat_net_input_bytes = 7;
    g_pserver->stat_net_output_bytes = 7;
    g_pserver->stat_rejected_conn = 7;
    g_pserver->stat_sync_full = 7;
    g_pserver->stat_sync_partial_ok = 7;
    g_pserver->stat_sync_partial_err = 7;
    g_pserver->stat_expiredkeys = 7;
    g_pserver->stat_expired_stale_perc = 0.5;
    g_pserver->stat_expired_time_cap_reached_count = 7;
    g_pserver->stat_expire_cycle_time_used = 7000;
    g_pserver->stat_evictedkeys = 7;
    g_pserver->stat_keyspace_hits = 7;
    g_pserver->stat_keyspace_misses = 7;
    g_pserver->stat_fork_time = 7;
    g_pserver->stat_total_forks = 7;
    g_pserver->stat_active_defrag_hits = 7;
    g_pserver->stat_active_defrag_misses = 7;
    g_pserver->stat_active_defrag_key_hits = 7;
    g_pserver->stat_active_defrag_key_misses = 7;
    g_pserver->stat_unexpected_error_replies = 7;
    // Error replies are counted per server thread, so each thread's slot is filled.
    for (int iel = 0; iel < cserver.cthreads; iel++) g_pserver->rgthreadvar[iel].stat_total_error_replies = 7;
    g_pserver->stat_dump_payload_sanitizations = 7;
    g_pserver->stat_total_reads_processed = 7;
    g_pserver->stat_total_writes_processed = 7;
    g_pserver->stat_storage_provider_read_hits = 7;
    g_pserver->stat_storage_provider_read_misses = 7;
    // Fills the whole sample array, so the derived rate does not depend on which slots are read.
    for (int i = 0; i < STATS_METRIC_SAMPLES; i++) g_pserver->inst_metric[STATS_METRIC_COMMAND].samples[i] = 7;
    const std::string before = info("stats");
    // Proves that the values set above reach the report; otherwise the zeros found after the reset
    // would show nothing.
    ASSERT_EQ(field(before, "keyspace_misses"), "7");

    client *cl = fake();
    withArgs(cl, {"config", "resetstat"}, [&] { configCommand(cl); });
    EXPECT_EQ(clientOutput(cl), "+OK\r\n");

    // Walking the section itself keeps a counter added to it later from being forgotten here.
    // The lock-contention figures are gauges of the lock's state, not counts since the reset.
    const std::string text = info("stats");
    ASSERT_EQ(headers(text), std::vector<std::string>{"# Stats"});
    size_t pos = text.find("\r\n") + 2;
    while (pos < text.size()) {
        const size_t eol = text.find("\r\n", pos);
        const std::string line = text.substr(pos, eol - pos);
        // Moved on before the skips below, so that continue cannot loop on the same line.
        pos = eol + 2;
        if (line.empty()) continue;
        const std::string name = line.substr(0, line.find(':'));
        const std::string value = line.substr(line.find(':') + 1);
        if (name == "instantaneous_lock_contention" || name == "avg_lock_contention") continue;
        // Accepts zero in either format, "0" or "0.00", by allowing no character other than '0'
        // and '.'.
        EXPECT_TRUE(value.find_first_not_of("0.") == std::string::npos) << line;
    }
}

TEST_F(InfoTest, CommandRepliesVerbatimTextAndRefusesTwoSelectors) {
    struct Case {
        int qsp;
        std::vector<std::string> args;
        // Despite its name this is the complete reply, compared for equality. The section is 11 +
        // 19 bytes including line ends, plus nothing else under protocol 2, hence $30; the
        // verbatim form counts its "txt:" too, hence =34.
        std::string prefix;
    } cases[] = {
        {2, {"info", "cluster"}, "$30\r\n# Cluster\r\ncluster_enabled:0\r\n\r\n"},
        {3, {"info", "cluster"}, "=34\r\ntxt:# Cluster\r\ncluster_enabled:0\r\n\r\n"},
        {2, {"info", "cpu", "memory"}, "-ERR syntax error\r\n"},
    };
    for (const Case &c : cases) {
        // A fresh client for each case keeps the replies from running together.
        client *cl = fake(c.qsp);
        withArgs(cl, c.args, [&] { infoCommand(cl); });
        EXPECT_EQ(clientOutput(cl), c.prefix);
    }
}

}  // namespace
