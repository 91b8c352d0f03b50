// Start-up's reading of the command line, the cron's period and rate rules, the shutdown
// preparation and the shutdown signals.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "release.h"
#include "aof.h"
#include "crc64.h"
#include "cron.h"
#include "procenv.h"
#include "process.h"
#include "qdb.h"
#include "server.h"
#include "server_test_support.h"

namespace {

// ---- Command line to configuration text ----

struct OptionsCase {
    // Also becomes part of the test's name, so it must be unique in the list and hold no blanks or
    // dashes.
    const char *name;
    std::vector<const char *> argv;  // argv[0] included
    // Index of the first argument to read as an option: 1 when the options follow the program name
    // at once, 2 when a configuration file comes between.
    int jStart;
    const char *expected;
    // 1 when a lone dash asks for configuration on standard input.
    int fStdin;
};

// Printed by its name: the default dump holds pointers, which would change the test's
// listed name from build to build.
void PrintTo(const OptionsCase &tc, std::ostream *os) { *os << tc.name; }

class StartupOptions : public ::testing::TestWithParam<OptionsCase> {};

// A word with two leading dashes starts a new line under its bare name, and the arguments after it
// are added in quotes, each followed by a blank. A lone dash means standard input only as the
// first or the last argument; between others it is a value, and so is a word with a single dash,
// such as -8888.
TEST_P(StartupOptions, BuildsTheLinesAndTheStdinFlag) {
    const OptionsCase &tc = GetParam();
    std::vector<char *> argv;
    for (const char *a : tc.argv) argv.push_back(const_cast<char *>(a));
    int fStdin = 0;
    sds options = buildStartupOptions(static_cast<int>(argv.size()), argv.data(), tc.jStart, &fStdin);
    EXPECT_EQ(std::string(options), tc.expected);
    EXPECT_EQ(fStdin, tc.fStdin);
    // The returned string belongs to the caller.
    sdsfree(options);
}

// The function at the end names each instance after its case, so a failure shows which argument
// list was at fault instead of an index.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartupOptions,
    ::testing::Values(
        OptionsCase{"OneOption", {"tamzo-server", "--port", "7777"}, 1, "port \"7777\" ", 0},
        OptionsCase{"LoneDashFirstThenOption", {"tamzo-server", "-", "--port", "7777"}, 1, "port \"7777\" ", 1},
        OptionsCase{"FileOptionsAndFinalDash",
                    {"tamzo-server", "/etc/t.conf", "--port", "1", "--loglevel", "verbose", "-"},
                    2,
                    "port \"1\" \nloglevel \"verbose\" ",
                    1},
        OptionsCase{"DashInTheMiddleIsAValue",
                    {"tamzo-server", "--port", "1", "-", "--bind", "a"},
                    1,
                    "port \"1\" \"-\" \nbind \"a\" ",
                    0},
        OptionsCase{"SeveralValuesAndSingleDashWord",
                    {"tamzo-server", "--replicaof", "127.0.0.1", "-8888"},
                    1,
                    "replicaof \"127.0.0.1\" \"-8888\" ",
                    0},
        OptionsCase{"EmptyValueStaysAnArgument", {"tamzo-server", "--save", ""}, 1, "save \"\" ", 0},
        OptionsCase{"NoOptionsAfterTheFile", {"tamzo-server", "/etc/t.conf"}, 2, "", 0}),
    [](const ::testing::TestParamInfo<OptionsCase> &info) { return info.param.name; });

// Whatever bytes a value holds, splitting the line gives it back unchanged.
TEST(StartupOptionsText, ValuesSurviveTheLineSplitting) {
    // Each value holds something that would break a plainly quoted line: a blank, a quote, a
    // backslash, a newline that would end the line, a tab, or bytes outside printable ASCII. They
    // all go to one option, so damage to one also shifts those after it.
    const char *values[] = {"two words", "quote\"inside", "back\\slash", "new\nline", "tab\there", "\x01\xff"};
    std::vector<char *> argv = {const_cast<char *>("tamzo-server"), const_cast<char *>("--name")};
    for (const char *v : values) argv.push_back(const_cast<char *>(v));
    int fStdin = 0;
    sds options = buildStartupOptions(static_cast<int>(argv.size()), argv.data(), 1, &fStdin);
    int argc = 0;
    sds *split = sdssplitargs(options, &argc);
    // sdssplitargs returns null when quotes do not balance, so this must be settled before split
    // is read.
    ASSERT_NE(split, nullptr);
    // The option name plus six values makes 7. A blank that escaped its quotes would raise the
    // count.
    ASSERT_EQ(argc, 1 + static_cast<int>(std::size(values)));
    EXPECT_STREQ(split[0], "name");
    for (size_t j = 0; j < std::size(values); j++) EXPECT_EQ(std::string(split[j + 1]), values[j]);
    sdsfreesplitres(split, argc);
    sdsfree(options);
}

struct SentinelCase {
    std::vector<const char *> argv;
    int expected;
};

TEST(SentinelMode, ChosenByProgramNameOrOption) {
    // The name counts without its directory, and the option counts at any place after argument 0,
    // but only as the exact word: --sentinels does not match.
    const SentinelCase cases[] = {
        {{"/usr/bin/tamzo-sentinel"}, 1},
        {{"tamzo-server", "/etc/s.conf", "--sentinel"}, 1},
        {{"tamzo-server", "--sentinel"}, 1},
        {{"tamzo-server", "--port", "1"}, 0},
        {{"tamzo-server", "--sentinels"}, 0},
        // Argument 0 is the program, never the option.
        {{"--sentinel"}, 0},
    };
    for (const SentinelCase &tc : cases) {
        std::vector<char *> argv;
        for (const char *a : tc.argv) argv.push_back(const_cast<char *>(a));
        EXPECT_EQ(checkForSentinelMode(static_cast<int>(argv.size()), argv.data()), tc.expected) << tc.argv.back();
    }
}

// ---- Version ----

TEST(Version, ParsesUpToThreeDecimalParts) {
    // Parts left out are -1, so 7 gives 7, -1, -1. Malformed text makes all three parts -1, even
    // after good ones: 1.2.x does not give 1, 2, -1. A sign is not a digit, so -1.2.3 is malformed
    // too.
    struct {
        const char *text;
        long long major, minor, build;
    } cases[] = {
        {"255.255.255", 255, 255, 255}, {"6.2.1", 6, 2, 1}, {"7", 7, -1, -1},      {"1.2", 1, 2, -1},
        {"1..2", -1, -1, -1},           {"a.1.2", -1, -1, -1}, {"1.2.x", -1, -1, -1}, {"-1.2.3", -1, -1, -1},
    };
    for (const auto &tc : cases) {
        const SymVer v = parseVersion(tc.text);
        EXPECT_EQ(v.major, tc.major) << tc.text;
        EXPECT_EQ(v.minor, tc.minor) << tc.text;
        EXPECT_EQ(v.build, tc.build) << tc.text;
    }
}

TEST(Version, ComparesWithTheBuildsOwn) {
    const SymVer own = parseVersion(QUARV_VERSION);
    // The rows below step up and down from the build number, so the program's own version must
    // have all three parts; an absent one would read as -1.
    ASSERT_GE(own.build, 0);
    // The parts count from left to right: a lower major is older even with a higher minor and
    // build. 0.0.0 is expected to compare as equal.
    struct {
        SymVer v;
        VersionCompareResult expected;
    } cases[] = {
        {own, VersionCompareResult::EqualVersion},
        {{0, 0, 0}, VersionCompareResult::EqualVersion},
        {{own.major, own.minor, own.build - 1}, VersionCompareResult::OlderVersion},
        {{own.major - 1, own.minor + 1, own.build + 1}, VersionCompareResult::OlderVersion},
        {{own.major + 1, 0, 0}, VersionCompareResult::NewerVersion},
        {{own.major, own.minor, own.build + 1}, VersionCompareResult::NewerVersion},
    };
    for (const auto &tc : cases)
        EXPECT_EQ(compareVersion(&tc.v), tc.expected) << tc.v.major << "." << tc.v.minor << "." << tc.v.build;
}

// ---- Cron rules ----

TEST(CronPeriod, RunsEveryNthRunOfTheInterval) {
    // With hz runs a second, one interval is 1000 / hz ms, and a period is due when the loop
    // counter is a multiple of the period divided by the interval. At hz 500 the interval is 2 ms,
    // so 100 ms means every 50th run: loop 50 is due and 49 is not. A period no longer than one
    // interval is due at every run.
    struct {
        long long ms;
        int hz, cronloops;
        bool due;
    } cases[] = {
        {100, 10, 7, true},      // one interval: every run
        {1000, 10, 10, true},    {1000, 10, 11, false},
        {100, 500, 50, true},    {100, 500, 49, false},  // hz 500: every 50th run
        {1000, 1, 7, true},      // hz 1: anything up to a second runs every time
        {5000, 1, 5, true},      {5000, 1, 4, false},
        {10, 10, 3, true},       // shorter than one interval
    };
    for (const auto &tc : cases)
        EXPECT_EQ(cronPeriodDue(tc.ms, tc.hz, tc.cronloops), tc.due)
            << tc.ms << "ms hz=" << tc.hz << " loops=" << tc.cronloops;
}

TEST(CronRate, DynamicHzDoublesWithManyClients) {
    // The rate doubles for as long as a run would have to serve more than 200 clients. With
    // 100000000 clients it goes from 10 by doubling to 320, and the next step, 640, is cut to 500.
    struct {
        int config_hz;
        unsigned long clients;
        bool fDynamic;
        int expected;
    } cases[] = {
        {10, 2500, true, 20},      // 2500/10 = 250 > 200; 2500/20 = 125
        {10, 2000, true, 10},      // exactly 200 per run is not too many
        {10, 2500, false, 10},     // dynamic-hz off
        {10, 100000000, true, 500},  // capped
        {100, 0, true, 100},
    };
    for (const auto &tc : cases)
        EXPECT_EQ(computeDynamicHz(tc.config_hz, tc.clients, tc.fDynamic), tc.expected)
            << tc.config_hz << " " << tc.clients << " " << tc.fDynamic;
}

// ---- Server state: shutdown and signals ----

std::string readFile(const std::string &path) {
    // A file that does not exist gives an empty text, so log() can be searched before anything was
    // logged.
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Adds a private directory and log file to ServerTest, and clears the shutdown flags after each
// test.
class ProcessTest : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        char tmpl[] = "/tmp/tamzo-process-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_log = m_dir + "/log";
        // The server owns this string on the heap, so the old one is freed and the new one is a
        // copy from the same allocator, independent of m_log.
        zfree(g_pserver->logfile);
        g_pserver->logfile = zstrdup(m_log.c_str());
    }

    void TearDown() override {
        ServerTest::TearDown();
        // A shutdown request left pending would carry over to the next test, where a SIGINT would
        // then end the whole test program.
        g_pserver->shutdown_asap = 0;
        g_pserver->soft_shutdown = false;
        g_pserver->config_soft_shutdown = 0;
        // The path is replaced before the directory is removed, so later messages are not sent to
        // a deleted place.
        zfree(g_pserver->logfile);
        g_pserver->logfile = zstrdup("");
        std::string cmd = "rm -rf '" + m_dir + "'";
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << "could not remove " << m_dir;
    }

    std::string log() const { return readFile(m_log); }

    std::string m_dir, m_log;
};

struct SaveCase {
    const char *name;
    // False sets the number of save points to 0 for the call; true keeps those the server state
    // came with.
    bool fSavePoints;
    int flags;
    bool fLoading;
    bool fSentinel;
    bool fBlocked;  // a directory stands where the snapshot goes, so the save fails
    // What prepareForShutdown returns. C_ERR means it refused and the server is to go on running.
    int result;
    // Whether a regular file dump.qdb exists afterwards.
    bool fSaved;
};

// Printed by its name: the default dump holds a pointer, which would change the test's
// listed name from build to build.
void PrintTo(const SaveCase &tc, std::ostream *os) { *os << tc.name; }

class ShutdownSave : public ProcessTest, public ::testing::WithParamInterface<SaveCase> {
protected:
    // Hides the base class's static function of the same name, so it has to call that one itself.
    // The CRC-64 set-up is done here, before the first case can write a snapshot.
    static void SetUpTestSuite() {
        ProcessTest::SetUpTestSuite();
        crc64InitOnce();
    }
};

TEST_P(ShutdownSave, SavesWhenAskedOrByTheSavePointsAndRefusesWhenTheSaveFails) {
    const SaveCase &tc = GetParam();
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // The snapshot is looked for under the relative name dump.qdb, so the test works inside its
    // own directory and goes back to the saved one before TearDown removes it.
    ASSERT_EQ(chdir(m_dir.c_str()), 0);
    if (tc.fBlocked) {
        // A directory in the way makes the save fail for root as well, since a file cannot be
        // renamed over a directory.
        ASSERT_EQ(mkdir("dump.qdb", 0700), 0);
    }
    const int savedLen = g_pserver->saveparamslen;
    if (!tc.fSavePoints) g_pserver->saveparamslen = 0;
    g_pserver->loading = tc.fLoading;
    g_pserver->sentinel_mode = tc.fSentinel;

    EXPECT_EQ(prepareForShutdown(tc.flags), tc.result);

    // The settings are put back before the checks, so a check that fails and leaves the test does
    // not pass them on to the next case.
    g_pserver->saveparamslen = savedLen;
    g_pserver->loading = 0;
    g_pserver->sentinel_mode = 0;
    struct stat st;
    // stat also finds the directory of the blocked case, and S_ISREG tells it from a real
    // snapshot. This has to run before the change of directory below, as the name is relative.
    const bool fFile = stat("dump.qdb", &st) == 0 && S_ISREG(st.st_mode);
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(fFile, tc.fSaved);
    const std::string text = log();
    // The message is logged before the save is tried, so the blocked case logs it too, although no
    // snapshot results.
    EXPECT_EQ(text.find("Saving the final QDB snapshot") != std::string::npos, tc.fSaved || tc.fBlocked) << text;
    if (tc.result == C_OK) {
        EXPECT_NE(text.find(tc.fSentinel ? "Sentinel is now ready to exit, bye bye..."
                                         : "Tamzo is now ready to exit, bye bye..."),
                  std::string::npos);
    } else {
        EXPECT_NE(text.find("Error trying to save the DB, can't exit."), std::string::npos) << text;
        EXPECT_EQ(text.find("ready to exit"), std::string::npos) << text;
    }
}

// The flags outrank the save points: SHUTDOWN_NOSAVE prevents a save they would cause, and
// SHUTDOWN_SAVE makes one without them. Loading and sentinel mode outrank even SHUTDOWN_SAVE. A
// failed save turns the whole shutdown into a refusal, so data is not dropped silently.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShutdownSave,
    ::testing::Values(SaveCase{"SavePointsSave", true, SHUTDOWN_NOFLAGS, false, false, false, C_OK, true},
                      SaveCase{"Nosave", true, SHUTDOWN_NOSAVE, false, false, false, C_OK, false},
                      SaveCase{"SaveWithoutSavePoints", false, SHUTDOWN_SAVE, false, false, false, C_OK, true},
                      SaveCase{"NothingWithoutSavePoints", false, SHUTDOWN_NOFLAGS, false, false, false, C_OK, false},
                      SaveCase{"SaveIgnoredWhileLoading", true, SHUTDOWN_SAVE, true, false, false, C_OK, false},
                      SaveCase{"SaveIgnoredInSentinelMode", true, SHUTDOWN_SAVE, false, true, false, C_OK, false},
                      SaveCase{"AFailedSaveRefuses", true, SHUTDOWN_NOFLAGS, false, false, true, C_ERR, false}),
    [](const ::testing::TestParamInfo<SaveCase> &info) { return info.param.name; });

TEST_F(ProcessTest, ShutdownRemovesThePidFileAndStopsTheLoops) {
    const std::string pidfile = m_dir + "/tamzo.pid";
    cserver.pidfile = zstrdup(pidfile.c_str());
    createPidFile();
    ASSERT_EQ(access(pidfile.c_str(), F_OK), 0);
    aeEventLoop *el = g_pserver->rgthreadvar[0].el;
    // Cleared first, so that the 1 found afterwards can only come from the shutdown.
    el->stop = 0;

    EXPECT_EQ(prepareForShutdown(SHUTDOWN_NOSAVE), C_OK);
    EXPECT_NE(access(pidfile.c_str(), F_OK), 0);
    EXPECT_EQ(el->stop, 1);  // posted to the calling thread's own loop: done at once
    const std::string text = log();
    EXPECT_LT(text.find("User requested shutdown..."), text.find("Removing the pid file."));
    // Put back so that the shared loop is not left stopped for later tests.
    el->stop = 0;
    zfree(cserver.pidfile);
    cserver.pidfile = nullptr;
}

TEST_F(ProcessTest, ShutdownRefusedWhileTheFirstAofIsWritten) {
    const std::string pidfile = m_dir + "/tamzo.pid";
    cserver.pidfile = zstrdup(pidfile.c_str());
    createPidFile();
    // These two fields together describe a server whose first append-only file is still being
    // written by a child. No child is really started, so both are reset right after the call.
    g_pserver->aof_state = AOF_WAIT_REWRITE;
    g_pserver->child_type = CHILD_TYPE_AOF;

    // Even SHUTDOWN_NOSAVE is refused here, as that flag is about the snapshot and not about the
    // append-only file.
    EXPECT_EQ(prepareForShutdown(SHUTDOWN_NOSAVE), C_ERR);

    g_pserver->aof_state = AOF_OFF;
    g_pserver->child_type = CHILD_TYPE_NONE;
    EXPECT_NE(log().find("Writing initial AOF, can't exit."), std::string::npos);
    EXPECT_EQ(access(pidfile.c_str(), F_OK), 0);  // nothing was torn down
    // The refused shutdown left the pid file in place, so the test removes it.
    unlink(pidfile.c_str());
    zfree(cserver.pidfile);
    cserver.pidfile = nullptr;
}

TEST_F(ProcessTest, ShutdownSignalsOnlyScheduleTheShutdown) {
    struct {
        int sig;
        int softConfig;
        const char *line;
    } cases[] = {
        {SIGTERM, 0, "Received SIGTERM scheduling shutdown..."},
        {SIGINT, 0, "Received SIGINT scheduling shutdown..."},
        {SIGTERM, 1, "Received SIGTERM scheduling shutdown..."},
    };
    for (const auto &tc : cases) {
        // Both flags must be clear before each signal, because a SIGINT that finds one of them set
        // ends the process.
        g_pserver->shutdown_asap = 0;
        g_pserver->soft_shutdown = false;
        g_pserver->config_soft_shutdown = tc.softConfig;
        // raise returns only after the handler has run in this thread, so the flags can be read
        // straight away.
        raise(tc.sig);
        // With the soft setting on, the request goes to soft_shutdown and shutdown_asap stays 0;
        // otherwise it is the other way round.
        EXPECT_EQ(g_pserver->shutdown_asap.load(), tc.softConfig ? 0 : 1) << tc.line;
        EXPECT_EQ(g_pserver->soft_shutdown.load(), tc.softConfig != 0) << tc.line;
        EXPECT_NE(log().find(tc.line), std::string::npos);
    }
    // A second SIGTERM only schedules again: the process goes on.
    g_pserver->config_soft_shutdown = 0;
    g_pserver->shutdown_asap = 1;
    raise(SIGTERM);
    EXPECT_EQ(g_pserver->shutdown_asap.load(), 1);
}

using ProcessDeathTest = ProcessTest;

// A SIGINT that arrives while a shutdown is pending, hard or soft, exits with 1 and first deletes
// the temporary snapshot with the current number. The file numbered 6 must survive, which shows
// that only the current one is deleted.
TEST_F(ProcessDeathTest, SecondSigintRemovesTheTemporarySnapshotAndExits1) {
    g_pserver->qdbThreadVars.tmpfileNum = 7;
    // The name uses cserver.pid, not getpid(): the process that EXPECT_EXIT forks has a pid of its
    // own but inherits this copy, so both sides mean the same file.
    const std::string temp = m_dir + "/temp-" + std::to_string(cserver.pid) + "-7.qdb";
    const std::string other = m_dir + "/temp-" + std::to_string(cserver.pid) + "-6.qdb";
    for (const std::string &path : {temp, other}) {
        FILE *fp = fopen(path.c_str(), "w");
        ASSERT_NE(fp, nullptr);
        fclose(fp);
    }
    // The files are made once, before the loop. The first round deletes number 7, so the second
    // also shows that its absence does not prevent the exit.
    for (bool fSoft : {false, true}) {
        // Codes 5 and 6 stand for a failed chdir and for a handler that returned, so neither can
        // pass for the expected 1.
        EXPECT_EXIT(
            {
                if (chdir(m_dir.c_str()) != 0) _exit(5);
                if (fSoft)
                    g_pserver->soft_shutdown = true;
                else
                    g_pserver->shutdown_asap = 1;
                raise(SIGINT);
                _exit(6);
            },
            ::testing::ExitedWithCode(1), "");
    }
    EXPECT_NE(access(temp.c_str(), F_OK), 0);
    EXPECT_EQ(access(other.c_str(), F_OK), 0);
    EXPECT_NE(log().find("You insist... exiting now."), std::string::npos);
}

TEST_F(ProcessDeathTest, ShutdownSignalWhileLoadingExitsAtOnceWithSuccess) {
    // While data is loading, the first signal already ends the process, and with 0 instead of 1.
    // The loading flag is set only in the forked process, so it needs no reset here.
    EXPECT_EXIT(
        {
            g_pserver->loading = 1;
            raise(SIGTERM);
            _exit(6);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_NE(log().find("Received shutdown signal during loading, exiting now."), std::string::npos);
}

}  // namespace
