/*
 * Checks the append-only file from the rendering of one command to the bytes on disk. render()
 * covers the text form alone; the file fixtures point the shared server state at a temporary file,
 * feed() commands into aof_buf and call flushAppendOnlyFile() to move them out, then compare
 * buffer, file, size and status. Time is simulated by moving stored timestamps back, not by
 * sleeping. Derived fixtures add a file-size limit or a background fsync that hangs, and undo that
 * before the base fixture closes the file.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "aof.h"
#include "bio.h"
#include "commands.h"
#include "server.h"
#include "server_test_support.h"

namespace {

using Command = std::vector<std::string>;

std::string render(const Command &words) {
    ArgVector argv(words);
    quarvCommand *cmd = lookupCommandByCStringIn(g_pserver->commands, words[0].c_str());
    EXPECT_NE(cmd, nullptr) << words[0];
    // The call takes over the sds it is given and may move it, so the returned pointer alone is
    // valid afterwards and is the one to free.
    sds buf = catCommandForAofAndActiveReplication(sdsempty(), cmd, argv.argv(), argv.argc());
    // The explicit length keeps any zero bytes that an argument holds.
    std::string out(buf, sdslen(buf));
    sdsfree(buf);
    return out;
}

// A word of an expected form that stands for a time: "+N" is N ms after the rendering.
struct FormCase {
    Command command;
    Command logged;
};

// Relative times become absolute milliseconds, so a later replay does not start the countdown
// afresh: "expire k 100" is logged as the rendering time plus 100000. Times in seconds are
// multiplied by 1000. SET is rewritten only when it carries PX, and then loses its NX; commands
// that need no change keep their spelling, down to the lower-case name.
const FormCase kForms[] = {
    {{"expire", "k", "100"}, {"PEXPIREAT", "k", "+100000"}},
    {{"pexpire", "k", "100"}, {"PEXPIREAT", "k", "+100"}},
    {{"expireat", "k", "1700000000"}, {"PEXPIREAT", "k", "1700000000000"}},
    {{"pexpireat", "k", "1700000000123"}, {"pexpireat", "k", "1700000000123"}},
    {{"set", "k", "v", "px", "1500"}, {"SET", "k", "v", "PXAT", "+1500"}},
    {{"set", "k", "v", "PX", "10", "nx"}, {"SET", "k", "v", "PXAT", "+10"}},
    {{"set", "k", "v", "nx"}, {"set", "k", "v", "nx"}},
    {{"set", "k", "v"}, {"set", "k", "v"}},
    {{"expiremember", "h", "f", "5"}, {"PEXPIREMEMBERAT", "h", "f", "+5000"}},
    {{"expiremember", "h", "f", "5", "S"}, {"PEXPIREMEMBERAT", "h", "f", "+5000"}},
    {{"expiremember", "h", "f", "5", "ms"}, {"PEXPIREMEMBERAT", "h", "f", "+5"}},
    {{"expirememberat", "h", "f", "1700000000"}, {"PEXPIREMEMBERAT", "h", "f", "1700000000000"}},
    {{"pexpirememberat", "h", "f", "1700000000123"}, {"PEXPIREMEMBERAT", "h", "f", "1700000000123"}},
    {{"lpush", "l", "a", ""}, {"lpush", "l", "a", ""}},
};

class AofFormTest : public ClientTest {};

TEST_F(AofFormTest, RelativeExpiriesAreLoggedAsAbsoluteTimes) {
    for (const FormCase &fc : kForms) {
        // The rendering reads the clock somewhere between these two samples, so a "+N" word must
        // lie in [before + N, after + N]. With before 5000, after 5002 and "+100", anything from
        // 5100 to 5102 passes.
        const long long before = mstime();
        const std::string text = render(fc.command);
        const long long after = mstime();
        const std::vector<Command> got = parseMultibulk(text);
        ASSERT_EQ(got.size(), 1u) << text;
        ASSERT_EQ(got[0].size(), fc.logged.size()) << text;
        for (size_t j = 0; j < got[0].size(); j++) {
            const std::string &want = fc.logged[j];
            // An empty expected word is fine here: index 0 of an empty std::string yields the
            // terminator, so it falls to the plain comparison.
            if (want[0] == '+') {
                const long long when = std::stoll(got[0][j]);
                const long long delta = std::stoll(want.substr(1));
                EXPECT_GE(when, before + delta) << text;
                EXPECT_LE(when, after + delta) << text;
            } else {
                EXPECT_EQ(got[0][j], want) << text;
            }
        }
    }
}

TEST_F(AofFormTest, IntegerEncodedArgumentsAreWrittenAsTheirDigits) {
    ArgVector argv({"lpush", "l", "x"});
    // The "x" is a placeholder. Its replacement may be held as a number and not as text, so the
    // writer has to produce the digits and count them: "-42" has length 3.
    argv.replace(2, createStringObjectFromLongLong(-42));
    sds buf = catAppendOnlyGenericCommand(sdsempty(), argv.argc(), argv.argv());
    EXPECT_EQ(std::string(buf, sdslen(buf)), "*3\r\n$5\r\nlpush\r\n$1\r\nl\r\n$3\r\n-42\r\n");
    sdsfree(buf);
}

using AofFormDeathTest = AofFormTest;

TEST_F(AofFormDeathTest, AnUnparsableMemberExpiryIsAPanic) {
    // The threadsafe style runs the test binary afresh for the child instead of just forking, so
    // threads already running in this process do no harm.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(render({"expiremember", "h", "f", "soon"}), "propogating invalid EXPIREMEMBER command");
    EXPECT_DEATH(render({"expirememberat", "h", "f", "x"}), "propogating invalid EXPIREMEMBERAT command");
    EXPECT_DEATH(render({"pexpirememberat", "h", "f", "x"}), "propogating invalid PEXPIREMEMBERAT command");
}

// The file state the tests set up, put back afterwards: the shared server state outlives
// each test.
class AofFileTest : public ClientTest {
protected:
    // Every field a flush reads or changes gets a known value, as an earlier test in the same
    // process may have left others. Size and fsync offset are 0 to match the new, empty file.
    void SetUp() override {
        ClientTest::SetUp();
        char path[] = "/tmp/tamzo-aof-XXXXXX";
        m_fd = mkstemp(path);
        ASSERT_NE(m_fd, -1);
        m_path = path;
        // Appending, as the server opens it.
        ASSERT_NE(fcntl(m_fd, F_SETFL, O_APPEND), -1);
        g_pserver->aof_fd = m_fd;
        setAofState(AOF_ON);
        g_pserver->aof_fsync = AOF_FSYNC_EVERYSEC;
        // -1 matches no database, so the first command fed is preceded by a SELECT, even for
        // database 0.
        g_pserver->aof_selected_db = -1;
        g_pserver->aof_current_size = 0;
        g_pserver->aof_fsync_offset = 0;
        g_pserver->aof_last_write_status = C_OK;
        g_pserver->aof_last_write_errno = 0;
        g_pserver->aof_flush_postponed_start = 0;
        g_pserver->aof_delayed_fsync = 0;
        sdsclear(g_pserver->aof_buf);
    }
    void TearDown() override {
        // Unwritten commands are dropped first and the descriptor is detached before it is closed,
        // so the shared state does not keep a number that may be reused.
        sdsclear(g_pserver->aof_buf);
        setAofState(AOF_OFF);
        g_pserver->aof_fd = -1;
        g_pserver->aof_last_write_status = C_OK;
        g_pserver->aof_selected_db = -1;
        close(m_fd);
        unlink(m_path.c_str());
        ClientTest::TearDown();
    }

    // Reads through the path with a stream of its own, so it shows what was really written and
    // nothing still waiting in aof_buf.
    std::string fileText() const {
        std::ifstream in(m_path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    void feed(int dbid, const Command &words) {
        ArgVector argv(words);
        feedAppendOnlyFile(lookupCommandByCStringIn(g_pserver->commands, words[0].c_str()), dbid, argv.argv(),
                           argv.argc());
    }

    int m_fd = -1;
    std::string m_path;
};

TEST_F(AofFileTest, SelectIsLoggedOncePerDatabaseChange) {
    feed(0, {"set", "a", "1"});
    feed(3, {"set", "b", "2"});
    feed(3, {"del", "b"});
    feed(0, {"del", "a"});
    // The second command for database 3 gets no SELECT; going back to database 0 gets one again,
    // since only the last selected database is remembered.
    const std::vector<Command> want = {{"SELECT", "0"}, {"set", "a", "1"}, {"SELECT", "3"}, {"set", "b", "2"},
                                       {"del", "b"},    {"SELECT", "0"},   {"del", "a"}};
    EXPECT_EQ(parseMultibulk(std::string(g_pserver->aof_buf, sdslen(g_pserver->aof_buf))), want);
    flushAppendOnlyFile(0);
    EXPECT_EQ(parseMultibulk(fileText()), want);
    EXPECT_EQ(sdslen(g_pserver->aof_buf), 0u);
    EXPECT_EQ(g_pserver->aof_current_size, static_cast<off_t>(fileText().size()));
}

TEST_F(AofFileTest, AlwaysSyncsEveryFlushAndEverysecOncePerSecond) {
    // The flush compares the server's cached clock with aof_last_fsync, so setting the latter one
    // second back makes a sync due without any waiting.
    const time_t now = g_pserver->unixtime.load();
    g_pserver->aof_fsync = AOF_FSYNC_ALWAYS;
    g_pserver->aof_last_fsync = now - 1;
    feed(0, {"set", "a", "1"});
    flushAppendOnlyFile(0);
    EXPECT_GT(g_pserver->aof_current_size, 0);
    EXPECT_EQ(g_pserver->aof_fsync_offset, g_pserver->aof_current_size);
    EXPECT_EQ(g_pserver->aof_last_fsync, now);

    g_pserver->aof_fsync = AOF_FSYNC_EVERYSEC;
    g_pserver->aof_last_fsync = now - 1;
    feed(0, {"set", "b", "2"});
    flushAppendOnlyFile(0);
    // The offset stays here through the next two flushes: first because the second is not over,
    // then because the policy is not to sync.
    const off_t synced = g_pserver->aof_current_size;
    EXPECT_EQ(g_pserver->aof_fsync_offset, synced);
    EXPECT_EQ(g_pserver->aof_last_fsync, now);
    // Within the same second the data is written but its sync waits.
    feed(0, {"set", "c", "3"});
    flushAppendOnlyFile(0);
    EXPECT_GT(g_pserver->aof_current_size, synced);
    EXPECT_EQ(g_pserver->aof_fsync_offset, synced);

    g_pserver->aof_fsync = AOF_FSYNC_NO;
    // A sync would be due by the clock, so an unchanged offset shows that the policy alone holds
    // it back.
    g_pserver->aof_last_fsync = now - 1;
    feed(0, {"set", "d", "4"});
    flushAppendOnlyFile(0);
    EXPECT_EQ(g_pserver->aof_fsync_offset, synced);
}

TEST_F(AofFileTest, NothingIsBufferedWhileWaitingForTheFirstRewrite) {
    // In this state commands are dropped and not buffered, not even the SELECT.
    setAofState(AOF_WAIT_REWRITE);
    feed(0, {"set", "a", "1"});
    EXPECT_EQ(sdslen(g_pserver->aof_buf), 0u);
}

// A write cut short by the file-size limit, as by a full disk: SIGXFSZ is ignored so that
// write() returns the short count.
class AofShortWriteTest : public AofFileTest {
protected:
    void SetUp() override {
        AofFileTest::SetUp();
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &m_saved), 0);
        m_savedHandler = signal(SIGXFSZ, SIG_IGN);
    }
    // The limit and the handler affect the whole process, so they go back before the base fixture
    // cleans up.
    void TearDown() override {
        setrlimit(RLIMIT_FSIZE, &m_saved);
        signal(SIGXFSZ, m_savedHandler);
        AofFileTest::TearDown();
    }
    void limitFileSize(rlim_t bytes) {
        // Only the soft limit is lowered. The hard limit stays as saved, which lets an
        // unprivileged process raise the soft one again for the retry.
        rlimit lim = m_saved;
        lim.rlim_cur = bytes;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    }

    rlimit m_saved{};
    sighandler_t m_savedHandler = nullptr;
};

TEST_F(AofShortWriteTest, AShortWriteIsTakenBackAndRetriedWhole) {
    feed(0, {"set", "a", "1"});
    flushAppendOnlyFile(0);
    const std::string first = fileText();
    ASSERT_FALSE(first.empty());

    feed(0, {"set", "big", std::string(8192, 'x')});
    const std::string pending(g_pserver->aof_buf, sdslen(g_pserver->aof_buf));
    // Leaves room for 100 bytes of a command of more than 8192, so write() returns a short count.
    // The flush has to truncate the file back to its old size, or the retry would append a whole
    // command after a torn one.
    limitFileSize(first.size() + 100);
    flushAppendOnlyFile(0);
    EXPECT_EQ(fileText(), first);  // no half command left behind
    EXPECT_EQ(g_pserver->aof_current_size, static_cast<off_t>(first.size()));
    EXPECT_EQ(g_pserver->aof_last_write_status, C_ERR);
    // A short count sets no errno, so the flush reports one itself. The process carries on because
    // the policy is everysec; under always, a failed write ends it.
    EXPECT_EQ(g_pserver->aof_last_write_errno, ENOSPC);
    // The buffer is still whole, so the next flush can write it from its start.
    EXPECT_EQ(std::string(g_pserver->aof_buf, sdslen(g_pserver->aof_buf)), pending);

    limitFileSize(m_saved.rlim_cur);
    flushAppendOnlyFile(0);
    EXPECT_EQ(g_pserver->aof_last_write_status, C_OK);
    EXPECT_EQ(fileText(), first + pending);
    EXPECT_EQ(g_pserver->aof_current_size, static_cast<off_t>((first + pending).size()));
}

TEST_F(AofFileTest, APartWrittenToWhatCannotBeTruncatedIsKeptAndTheRestRetried) {
    // A pipe cannot be truncated, so the part already written has to count as written. O_NONBLOCK
    // makes a write to a full pipe return short instead of hanging the test.
    int pipefd[2];
    ASSERT_EQ(pipe2(pipefd, O_NONBLOCK), 0);
    // The kernel may round the size up and returns the real one; the test works with that number
    // and writes twice as much to force the short count.
    const int capacity = fcntl(pipefd[1], F_SETPIPE_SZ, 4096);
    ASSERT_GT(capacity, 0);
    g_pserver->aof_fd = pipefd[1];
    feed(0, {"set", "big", std::string(capacity * 2, 'x')});
    const std::string pending(g_pserver->aof_buf, sdslen(g_pserver->aof_buf));

    flushAppendOnlyFile(0);
    EXPECT_EQ(g_pserver->aof_last_write_status, C_ERR);
    EXPECT_EQ(g_pserver->aof_current_size, capacity);
    // Exactly the written bytes have left the buffer, so the next flush goes on in mid-command:
    // written part and rest together give the pending text, with no byte lost or doubled.
    EXPECT_EQ(std::string(g_pserver->aof_buf, sdslen(g_pserver->aof_buf)), pending.substr(capacity));

    std::string drained(capacity, '\0');
    ASSERT_EQ(read(pipefd[0], drained.data(), capacity), capacity);
    EXPECT_EQ(drained, pending.substr(0, capacity));
    // Put back before the pipe is closed, so the server state does not refer to a closed
    // descriptor.
    g_pserver->aof_fd = m_fd;
    close(pipefd[0]);
    close(pipefd[1]);
}

using AofFileDeathTest = AofFileTest;

TEST_F(AofFileDeathTest, AFailedWriteUnderAlwaysEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    g_pserver->aof_fsync = AOF_FSYNC_ALWAYS;
    feed(0, {"set", "a", "1"});
    // Makes write() fail. Under the always policy the data should be on disk before a client is
    // answered, so the flush exits with status 1 instead of retrying later.
    g_pserver->aof_fd = -1;
    EXPECT_EXIT(flushAppendOnlyFile(0), testing::ExitedWithCode(1), "");
    g_pserver->aof_fd = m_fd;
}

// A background fsync that does not finish until released.
std::atomic<bool> s_fReleaseFsync{false};
// Runs on the background thread while the test thread sets the flag, hence the atomic. It returns
// 0, as a successful fsync() does.
int slowFsync(int) {
    while (!s_fReleaseFsync.load()) usleep(1000);
    return 0;
}

class AofPostponeTest : public AofFileTest {
protected:
    // The background threads outlive a single test, so they are started once for the suite.
    static void SetUpTestSuite() {
        AofFileTest::SetUpTestSuite();
        bioInit();
    }
    void SetUp() override {
        AofFileTest::SetUp();
        // The slow function must be in place and the flag cleared before the job is queued. The
        // previous test left the flag true, with which the job would end at once and nothing would
        // be pending.
        m_savedFsync = bioSetFsyncFunction(slowFsync);
        s_fReleaseFsync = false;
        bioCreateFsyncJob(m_fd);
        ASSERT_TRUE(aofFsyncInProgress());
    }
    void TearDown() override {
        // Release comes first, since the loop below waits until no fsync job is left and would
        // otherwise not end. Only then may the function be restored and the file closed, as the
        // job still uses both.
        s_fReleaseFsync = true;
        while (bioWaitStepOfType(BIO_AOF_FSYNC) != 0) {
        }
        bioSetFsyncFunction(m_savedFsync);
        AofFileTest::TearDown();
    }
    bio_fsync_fn *m_savedFsync = nullptr;
};

TEST_F(AofPostponeTest, APendingFsyncHoldsTheWriteBackForTwoSeconds) {
    feed(0, {"set", "a", "1"});
    flushAppendOnlyFile(0);
    EXPECT_EQ(fileText(), "");
    const time_t now = g_pserver->unixtime.load();
    EXPECT_EQ(g_pserver->aof_flush_postponed_start, now);

    // Moving the start back stands in for waiting. At 0 and 1 seconds the flush holds back, as a
    // write() could block behind the running fsync; at 2 seconds it writes anyway, counts one
    // delayed fsync and clears the start time.
    g_pserver->aof_flush_postponed_start = now - 1;
    flushAppendOnlyFile(0);
    EXPECT_EQ(fileText(), "");

    g_pserver->aof_flush_postponed_start = now - 2;
    flushAppendOnlyFile(0);
    EXPECT_EQ(parseMultibulk(fileText()), (std::vector<Command>{{"SELECT", "0"}, {"set", "a", "1"}}));
    EXPECT_EQ(g_pserver->aof_delayed_fsync, 1u);
    EXPECT_EQ(g_pserver->aof_flush_postponed_start, 0);
}

TEST_F(AofPostponeTest, AForcedFlushWritesAtOnce) {
    feed(0, {"set", "a", "1"});
    // The argument 1 forces the write in spite of the pending fsync, and such a write is not
    // counted as delayed.
    flushAppendOnlyFile(1);
    EXPECT_EQ(parseMultibulk(fileText()), (std::vector<Command>{{"SELECT", "0"}, {"set", "a", "1"}}));
    EXPECT_EQ(g_pserver->aof_delayed_fsync, 0u);
}

}  // namespace
