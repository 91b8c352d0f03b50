/*
 * Checks the server's log output, its startup configuration, a sampled metric and the MVCC stamps.
 * The log tests point the global logfile at a fresh temporary file, log through the real entry
 * points, then read the file back and compare text. All of this works on the process-wide
 * g_pserver and cserver, so the fixture saves and restores what it changes, and the stamp tests
 * put the cached clock back to real time. The two death tests log from a child process and read
 * the result in the parent.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "init.h"
#include "server.h"
#include "serverlog.h"

namespace {

class ServerLogTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The state is process-wide and may already exist from another suite, so it is created
        // only when absent.
        if (g_pserver == nullptr) createServerState();
        cserver.pid = getpid();
    }
    void SetUp() override {
        char path[] = "/tmp/tamzo-serverlog-XXXXXX";
        // mkstemp replaces the X characters in place, which is why path is a writable array. The
        // descriptor is closed because the logger is given only a path.
        const int fd = mkstemp(path);
        ASSERT_NE(fd, -1);
        close(fd);
        m_path = path;
        m_savedLogfile = g_pserver->logfile;
        // The logger borrows this pointer, so m_path must stay unmodified until TearDown has put
        // the old logfile back.
        g_pserver->logfile = const_cast<char *>(m_path.c_str());
        m_savedVerbosity = cserver.verbosity;
    }
    // Runs even when a test body stops at a failed ASSERT, so a pid or verbosity changed there
    // does not leak into later tests.
    void TearDown() override {
        g_pserver->logfile = m_savedLogfile;
        cserver.verbosity = m_savedVerbosity;
        cserver.pid = getpid();
        unlink(m_path.c_str());
    }

    std::string logText() const {
        std::ifstream in(m_path);
        std::stringstream ss;
        // Inserting an empty file sets the fail bit on ss, but str() still yields an empty string,
        // which the tests for dropped lines depend on.
        ss << in.rdbuf();
        return ss.str();
    }

    std::string m_path;
    char *m_savedLogfile = nullptr;
    int m_savedVerbosity = LL_NOTICE;
};

// Whether text has the shape of pattern: 'D' a digit, 'A' an upper-case letter, 'a' a
// lower-case one, anything else itself.
bool hasShape(const std::string &text, const std::string &pattern) {
    // Equal lengths make pattern[i] valid for each i and reject trailing text.
    if (text.size() != pattern.size()) return false;
    for (size_t i = 0; i < text.size(); i++) {
        // The ctype functions are undefined for negative values, so the character goes through
        // unsigned char.
        const unsigned char ch = text[i];
        switch (pattern[i]) {
        case 'D': if (!isdigit(ch)) return false; break;
        case 'A': if (!isupper(ch)) return false; break;
        case 'a': if (!islower(ch)) return false; break;
        default: if (ch != static_cast<unsigned char>(pattern[i])) return false; break;
        }
    }
    return true;
}

int g_formatted = 0;
int countFormatting() { return ++g_formatted; }

TEST_F(ServerLogTest, LineCarriesPidThreadRoleTimeAndMark) {
    serverLog(LL_NOTICE, "hello %d", 42);
    const std::string text = logText();
    const std::string prefix = std::to_string(getpid()) + ":" + std::to_string(gettid()) + ":M ";
    ASSERT_EQ(text.compare(0, prefix.size(), prefix), 0) << text;
    // A text such as "05 Mar 2024 10:20:30.123 * hello 42" fits. The literal part of a pattern
    // must avoid D, A and a, since those are read as classes.
    EXPECT_TRUE(hasShape(text.substr(prefix.size()), "DD Aaa DDDD DD:DD:DD.DDD * hello 42\n")) << text;
}

TEST_F(ServerLogTest, LevelsFilterAndMarkLines) {
    struct LevelCase {
        int verbosity;
        int level;
        bool written;
        char mark;
    };
    const std::vector<LevelCase> cases = {
        {LL_DEBUG, LL_DEBUG, true, '.'},       {LL_DEBUG, LL_VERBOSE, true, '-'},
        {LL_NOTICE, LL_VERBOSE, false, 0},     {LL_NOTICE, LL_WARNING, true, '#'},
        {LL_WARNING, LL_NOTICE, false, 0},     {LL_WARNING, LL_WARNING, true, '#'},
    };
    for (const LevelCase &lc : cases) {
        ASSERT_EQ(truncate(m_path.c_str(), 0), 0);
        cserver.verbosity = lc.verbosity;
        g_formatted = 0;
        // The argument has a side effect, so the counter shows whether it was evaluated. Staying
        // at 0 for a dropped line requires the level check to come before argument evaluation,
        // which an ordinary function call could not do.
        serverLog(lc.level, "value %d", countFormatting());
        const std::string text = logText();
        if (!lc.written) {
            EXPECT_EQ(text, "") << "level " << lc.level << " at verbosity " << lc.verbosity;
            EXPECT_EQ(g_formatted, 0) << "a dropped line does not format its arguments";
            continue;
        }
        // Without this guard the unsigned subtraction below would wrap on a short text. Ten is the
        // mark plus the nine characters of " value 1\n".
        ASSERT_GE(text.size(), 10u);
        EXPECT_EQ(text.substr(text.size() - 10), std::string(1, lc.mark) + " value 1\n")
            << "level " << lc.level << " at verbosity " << lc.verbosity;
    }
}

TEST_F(ServerLogTest, RawLineHasNoPrefixNorNewlineAndFiltersOnItsLowBits) {
    cserver.verbosity = LL_WARNING;
    serverLog(LL_RAW | LL_WARNING, "raw %s", "text");
    serverLog(LL_RAW | LL_NOTICE, "dropped");
    // The exact match covers three things at once: no prefix, no newline, and no trace of the
    // second message, whose level is filtered although LL_RAW is set.
    EXPECT_EQ(logText(), "raw text");
}

TEST_F(ServerLogTest, LongMessageIsCutToTheLimit) {
    const std::string big(2000, 'q');
    serverLog(LL_WARNING | LL_RAW, "%s", big.c_str());
    // One byte of LOG_MAX_LEN goes to the terminating null. The raw flag keeps a prefix out of the
    // comparison.
    EXPECT_EQ(logText(), std::string(LOG_MAX_LEN - 1, 'q'));
}

TEST_F(ServerLogTest, RoleMarksChildAndReplica) {
    cserver.pid = getpid() + 1;  // as seen from a forked child
    serverLog(LL_WARNING, "from a child");
    EXPECT_NE(logText().find(":C "), std::string::npos) << logText();

    cserver.pid = getpid();
    // Emptying the file ensures the ":S " search sees only the replica line.
    ASSERT_EQ(truncate(m_path.c_str(), 0), 0);
    serverLogSetReplica(true);
    serverLog(LL_WARNING, "replica");
    // The fixture does not restore this flag, so it is cleared before anything is checked.
    serverLogSetReplica(false);
    EXPECT_NE(logText().find(":S "), std::string::npos) << logText();
}

TEST_F(ServerLogTest, SignalHandlerLineUsesPlainFormat) {
    serverLogFromHandler(LL_WARNING, "caught");
    const std::string text = logText();
    const std::string prefix = std::to_string(getpid()) + ":signal-handler (";
    ASSERT_EQ(text.compare(0, prefix.size(), prefix), 0) << text;
    const size_t close = text.find(") caught\n");
    ASSERT_NE(close, std::string::npos) << text;
    // ") caught\n" is nine characters, so this proves the line ends there and nothing follows it.
    EXPECT_EQ(close + 9, text.size());
    const std::string secs = text.substr(prefix.size(), close - prefix.size());
    // all_of is true for an empty range, hence the separate check that there are digits at all.
    EXPECT_TRUE(!secs.empty() && std::all_of(secs.begin(), secs.end(), ::isdigit)) << text;
    cserver.verbosity = LL_WARNING;
    ASSERT_EQ(truncate(m_path.c_str(), 0), 0);
    serverLogFromHandler(LL_NOTICE, "dropped");
    EXPECT_EQ(logText(), "");
}

TEST_F(ServerLogTest, FailedAssertionIsLoggedInTheServerFormat) {
    // The statement runs in a child process, so the hooks are installed there and not in the
    // parent. The child writes to the same log path, which the parent reads afterwards. The empty
    // pattern accepts any stderr output.
    EXPECT_DEATH(
        {
            installServerCoreHooks();
            serverAssert(1 == 2);
        },
        "");
    const std::string text = logText();
    EXPECT_NE(text.find("# === ASSERTION FAILED ===\n"), std::string::npos) << text;
    EXPECT_NE(text.find("' is not true"), std::string::npos) << text;
    EXPECT_NE(text.find("'1 == 2'"), std::string::npos) << text;
}

TEST_F(ServerLogTest, PanicIsLoggedInTheServerFormat) {
    EXPECT_DEATH(
        {
            installServerCoreHooks();
            serverPanic("broken %d", 7);
        },
        "");
    EXPECT_NE(logText().find("# Guru Meditation: broken 7 #"), std::string::npos) << logText();
}

TEST(ServerStateTest, StartupDefaultsAndCachedCommands) {
    initServerConfig();
    // An ASSERT, because the checks below index up to saveparams[2].
    ASSERT_EQ(g_pserver->saveparamslen, 3);
    EXPECT_EQ(g_pserver->saveparams[0].seconds, 3600);
    EXPECT_EQ(g_pserver->saveparams[2].changes, 10000);
    EXPECT_EQ(strlen(g_pserver->runid), static_cast<size_t>(CONFIG_RUN_ID_SIZE));
    EXPECT_EQ(strspn(g_pserver->runid, "0123456789abcdef"), static_cast<size_t>(CONFIG_RUN_ID_SIZE));
    EXPECT_EQ(cserver.client_obuf_limits[CLIENT_CLASS_REPLICA].hard_limit_bytes, 256ULL * 1024 * 1024);
    EXPECT_EQ(cserver.client_obuf_limits[CLIENT_CLASS_PUBSUB].soft_limit_seconds, 60);
    EXPECT_EQ(cserver.client_obuf_limits[CLIENT_CLASS_NORMAL].hard_limit_bytes, 0u);
    ASSERT_NE(cserver.delCommand, nullptr);
    EXPECT_STREQ(cserver.delCommand->name, "del");
    ASSERT_NE(cserver.lmoveCommand, nullptr);
    EXPECT_STREQ(cserver.lmoveCommand->name, "lmove");
}

TEST(ServerStateTest, MetricSampledTwiceInOneMillisecondRecordsZero) {
    if (g_pserver == nullptr) createServerState();
    instMetric &m = g_pserver->inst_metric[STATS_METRIC_COMMAND];
    m = {};
    // Zeroing m makes the first sample land in slot 0. With no time elapsed, the recorded rate
    // must be 0 rather than the result of dividing by zero or a negative span.
    m.last_sample_time = mstime() + 1000;  // "now" is not after the last sample
    trackInstantaneousMetric(STATS_METRIC_COMMAND, 500);
    EXPECT_EQ(m.samples[0], 0);
    m.last_sample_time = mstime() - 1000;
    m.last_sample_count = 0;
    trackInstantaneousMetric(STATS_METRIC_COMMAND, 1000);
    // A rise of 1000 over about 1000 ms is 1000 per second. The tolerance absorbs a delay between
    // the two clock reads: 1010 ms would give about 990.
    EXPECT_NEAR(static_cast<double>(m.samples[1]), 1000.0, 50.0);
    // The other slots are zero, so the sum is samples[1], yet the average still divides by the
    // full window.
    EXPECT_EQ(getInstantaneousMetric(STATS_METRIC_COMMAND), m.samples[1] / STATS_METRIC_SAMPLES);
}

TEST(MvccTstampTest, SameMillisecondCountsAndALaterOneJumps) {
    if (g_pserver == nullptr) createServerState();
    const long long ms = 1'700'000'000'000LL;
    g_pserver->mvcc_tstamp = 0;
    g_pserver->mstime = ms;
    const uint64_t a = incrementMvccTstamp();
    const uint64_t b = incrementMvccTstamp();
    // The millisecond sits above MVCC_MS_SHIFT and the low bits count calls within it, so the
    // first stamp of a millisecond has a zero counter.
    EXPECT_EQ(a, static_cast<uint64_t>(ms) << MVCC_MS_SHIFT);
    EXPECT_EQ(b, a + 1);
    g_pserver->mstime = ms + 1;
    EXPECT_EQ(incrementMvccTstamp(), static_cast<uint64_t>(ms + 1) << MVCC_MS_SHIFT);
    // A clock that steps back does not move the stamp back.
    g_pserver->mstime = ms - 5;
    // With the clock at ms - 5, the stamp continues from the last one issued, (ms + 1) shifted,
    // and adds one.
    EXPECT_EQ(incrementMvccTstamp(), (static_cast<uint64_t>(ms + 1) << MVCC_MS_SHIFT) + 1);
    g_pserver->mstime = mstime();
}

TEST(MvccTstampTest, ConcurrentCallersGetUniqueIncreasingStamps) {
    if (g_pserver == nullptr) createServerState();
    g_pserver->mvcc_tstamp = 0;
    constexpr int kThreads = 8;
    constexpr int kPerThread = 50000;
    // Sized up front so that each thread fills its own inner vector without locking.
    std::vector<std::vector<uint64_t>> seen(kThreads);
    std::vector<std::thread> threads;
    std::atomic<bool> fClockStop{false};
    // A clock that moves while the callers run, as the time thread's does.
    std::thread clock([&] {
        long long ms = 1'700'000'000'000LL;
        while (!fClockStop.load()) g_pserver->mstime.store(ms++, std::memory_order_relaxed);
    });
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&seen, t] {
            seen[t].reserve(kPerThread);
            for (int i = 0; i < kPerThread; i++) seen[t].push_back(incrementMvccTstamp());
        });
    }
    for (std::thread &th : threads) th.join();
    // Stopped only after the callers finish, so the clock moves during their whole run. It is
    // joined before mstime is reset below, or it could overwrite the real time.
    fClockStop = true;
    clock.join();

    std::vector<uint64_t> all;
    for (const auto &v : seen) {
        // Sorted with no equal neighbours means strictly increasing.
        EXPECT_TRUE(std::is_sorted(v.begin(), v.end()) && std::adjacent_find(v.begin(), v.end()) == v.end())
            << "each caller sees strictly increasing stamps";
        all.insert(all.end(), v.begin(), v.end());
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "no stamp is handed out twice";
    // The current stamp must equal the largest of the 400000 handed out.
    EXPECT_EQ(getMvccTstamp(), all.back());
    g_pserver->mstime = mstime();
}

}  // namespace
