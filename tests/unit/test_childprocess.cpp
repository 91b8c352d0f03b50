// The fork routine with its child bookkeeping, the child's stop signal and the reading of
// a child's exit status.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "childprocess.h"
#include "qdb.h"
#include "server.h"
#include "server_test_support.h"

namespace {

TEST(ChildStatus, StopRequestedIsNotAFailure) {
    struct {
        int statloc;
        int exitcode, bysignal;
    } cases[] = {
        {0 << 8, 0, 0},
        {1 << 8, 1, 0},
        {SERVER_CHILD_NOERROR_RETVAL << 8, 1, SIGUSR1},
        {SIGKILL, -1, SIGKILL},
    };
    for (const auto &tc : cases) {
        int exitcode = 99, bysignal = 99;
        decodeChildExitStatus(tc.statloc, &exitcode, &bysignal);
        EXPECT_EQ(exitcode, tc.exitcode) << tc.statloc;
        EXPECT_EQ(bysignal, tc.bysignal) << tc.statloc;
    }
}

class ChildProcessTest : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        char tmpl[] = "/tmp/tamzo-childprocess-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_log = m_dir + "/log";
        zfree(g_pserver->logfile);
        g_pserver->logfile = zstrdup(m_log.c_str());
    }

    void TearDown() override {
        ServerTest::TearDown();
        zfree(g_pserver->logfile);
        g_pserver->logfile = zstrdup("");
        std::string cmd = "rm -rf '" + m_dir + "'";
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << "could not remove " << m_dir;
    }

    std::string log() const {
        std::ifstream in(m_log);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // A snapshot child as a background save starts one, so that its done handler knows it.
    static pid_t forkSnapshotChild() {
        g_pserver->qdbThreadVars.fQdbThreadActive = 1;
        g_pserver->qdb_child_type = QDB_CHILD_TYPE_DISK;
        return quarvFork(CHILD_TYPE_QDB);
    }

    // Blocks until the child has ended, leaving it for checkChildrenDone to reap.
    static int waitChildEndedKeepZombie(pid_t pid) {
        siginfo_t info = {};
        while (waitid(P_PID, pid, &info, WEXITED | WNOWAIT) == -1 && errno == EINTR) {
        }
        return info.si_status;
    }

    std::string m_dir, m_log;
};

TEST_F(ChildProcessTest, ForkRecordsOneExclusiveChildAndReapsIt) {
    g_pserver->stat_total_forks = 0;
    cserver.pidfile = zstrdup((m_dir + "/tamzo.pid").c_str());
    const pid_t pid = forkSnapshotChild();
    if (pid == 0) {
        // In the child: its own kind, and the parent's pid file forgotten.
        exitFromChild(g_pserver->in_fork_child == CHILD_TYPE_QDB && cserver.pidfile == nullptr ? 0 : 3);
    }
    ASSERT_GT(pid, 0);
    EXPECT_EQ(g_pserver->child_pid, pid);
    EXPECT_EQ(g_pserver->child_type, CHILD_TYPE_QDB);
    EXPECT_EQ(g_pserver->stat_total_forks, 1);
    EXPECT_STREQ(cserver.pidfile, (m_dir + "/tamzo.pid").c_str());
    EXPECT_FALSE(dict_can_resize);

    // At most one snapshot, rewrite or module child at a time.
    EXPECT_EQ(quarvFork(CHILD_TYPE_AOF), -1);
    EXPECT_EQ(g_pserver->stat_total_forks, 1);

    EXPECT_EQ(waitChildEndedKeepZombie(pid), 0);
    checkChildrenDone();
    EXPECT_EQ(g_pserver->child_pid, -1);
    EXPECT_EQ(g_pserver->child_type, CHILD_TYPE_NONE);
    EXPECT_TRUE(dict_can_resize);
    zfree(cserver.pidfile);
    cserver.pidfile = nullptr;
}

TEST_F(ChildProcessTest, ChildToldToStopExitsWith255AndIsReaped) {
    const pid_t pid = quarvFork(CHILD_TYPE_AOF);
    if (pid == 0) {
        raise(SIGUSR1);
        _exit(3);  // not reached: the handler ends the child
    }
    ASSERT_GT(pid, 0);
    EXPECT_EQ(waitChildEndedKeepZombie(pid), SERVER_CHILD_NOERROR_RETVAL);
    checkChildrenDone();
    EXPECT_EQ(g_pserver->child_pid, -1);
    EXPECT_NE(log().find("Received SIGUSR1 in child, exiting now."), std::string::npos);
}

TEST_F(ChildProcessTest, UnknownChildIsLoggedAndLeavesTheCurrentChild) {
    const pid_t current = forkSnapshotChild();
    if (current == 0) {
        pause();  // until the test kills it
        _exit(0);
    }
    ASSERT_GT(current, 0);
    const pid_t stranger = fork();
    if (stranger == 0) _exit(0);
    ASSERT_GT(stranger, 0);
    waitChildEndedKeepZombie(stranger);
    checkChildrenDone();
    EXPECT_EQ(g_pserver->child_pid, current);
    EXPECT_NE(log().find("Warning, detected child with unmatched pid: " + std::to_string(stranger)),
              std::string::npos);

    kill(current, SIGKILL);
    waitChildEndedKeepZombie(current);
    checkChildrenDone();
    EXPECT_EQ(g_pserver->child_pid, -1);
}

}  // namespace
