// Propagation: what reaches the append-only file by which path, and the replication batch:
// when it opens, where it starts, what nesting, suspending, resetting and discarding leave
// behind.

#include "propagate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server.h"
#include "server_test_support.h"

namespace {

// The append-only file's buffer, read back as commands; what a test switches on is put back,
// as the server state outlives each test.
class PropagationTest : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        restartLog(AOF_OFF);
    }
    void TearDown() override {
        restartLog(AOF_OFF);
        g_pserver->replication_allowed = 1;
        ServerTest::TearDown();
    }

    static void restartLog(int aofState) {
        setAofState(aofState);
        sdsclear(g_pserver->aof_buf);
        g_pserver->aof_selected_db = -1;
    }
    using Commands = std::vector<std::vector<std::string>>;
    static Commands logged() { return parseMultibulk(std::string(g_pserver->aof_buf, sdslen(g_pserver->aof_buf))); }
};

// propagate() checks, then ends in feedPropagationTargets, which a member's expiry calls
// directly: the file takes what targets it while it is on.
TEST_F(PropagationTest, TheFileTakesWhatTargetsItWhileItIsOn) {
    using Send = void (*)(quarvCommand *, int, qobj **, int, int);
    struct Case {
        const char *what;
        Send send;
        int aofState;
        int targets;
        int replicationAllowed;
        bool fLogged;
    };
    const Case cases[] = {
        {"to the file", propagate, AOF_ON, PROPAGATE_TO_AOF, 1, true},
        {"to both", propagate, AOF_ON, PROPAGATE_TO_AOF | PROPAGATE_TO_REPLICAS, 1, true},
        {"to the replicas alone", propagate, AOF_ON, PROPAGATE_TO_REPLICAS, 1, false},
        {"with the file off", propagate, AOF_OFF, PROPAGATE_TO_AOF, 1, false},
        {"while replication is held back", propagate, AOF_ON, PROPAGATE_TO_AOF, 0, false},
        {"fed past the checks", feedPropagationTargets, AOF_ON, PROPAGATE_TO_AOF, 0, true},
        {"fed to the replicas alone", feedPropagationTargets, AOF_ON, PROPAGATE_TO_REPLICAS, 1, false},
        {"fed with the file off", feedPropagationTargets, AOF_OFF, PROPAGATE_TO_AOF, 1, false},
    };
    ArgVector argv({"del", "k"});
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.what);
        restartLog(cs.aofState);
        g_pserver->replication_allowed = cs.replicationAllowed;
        cs.send(cserver.delCommand, 2, argv.argv(), argv.argc(), cs.targets);
        const Commands want = cs.fLogged ? Commands{{"SELECT", "2"}, {"del", "k"}} : Commands{};
        EXPECT_EQ(logged(), want);
        EXPECT_FALSE(replicationBatchIsOpen()) << "the batch opened for the replicas is closed again";
    }
}

class ReplicationBatchTest : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        m_offset = g_pserver->master_repl_offset;
        m_idx = g_pserver->repl_backlog_idx;
        ASSERT_FALSE(replicationBatchIsOpen());
    }
    void TearDown() override {
        replicationBatchDiscard();
        g_pserver->master_repl_offset = m_offset;
        g_pserver->repl_backlog_idx = m_idx;
        ServerTest::TearDown();
    }

    // Stands for bytes fed to the backlog: the batch's start must not follow them.
    static void advanceBacklog(long long offset, long long idx) {
        g_pserver->master_repl_offset = offset;
        g_pserver->repl_backlog_idx = idx;
    }
    static void expectStart(long long offset, long long idx) {
        EXPECT_EQ(g_pserver->repl_batch_offStart, offset);
        EXPECT_EQ(g_pserver->repl_batch_idxStart, idx);
    }

private:
    long long m_offset = 0;
    long long m_idx = 0;
};

TEST_F(ReplicationBatchTest, OpensAtTheBacklogEndAndClosesBothMarks) {
    advanceBacklog(1000, 40);
    EXPECT_TRUE(replicationBatchOpen());
    EXPECT_TRUE(replicationBatchIsOpen());
    expectStart(1000, 40);

    advanceBacklog(1200, 240);
    EXPECT_FALSE(replicationBatchOpen()) << "an open batch is not opened again";
    expectStart(1000, 40);

    replicationBatchClose();
    EXPECT_FALSE(replicationBatchIsOpen());
    expectStart(-1, -1);
}

// Commands run inside the batch of their pass: only the outermost one flushes.
TEST_F(ReplicationBatchTest, NestedBatchIsClosedByTheOuterOneOnly) {
    advanceBacklog(10, 10);
    bool fOpenInside = false, fOpenAfterInner = false;
    withReplicationBatch([&] {
        advanceBacklog(20, 20);
        withReplicationBatch([&] { fOpenInside = replicationBatchIsOpen(); });
        fOpenAfterInner = replicationBatchIsOpen();
        expectStart(10, 10);
    });
    EXPECT_TRUE(fOpenInside);
    EXPECT_TRUE(fOpenAfterInner);
    EXPECT_FALSE(replicationBatchIsOpen());
}

// While the lock is away other threads feed and flush their own batches; the resumed batch
// starts where they left the backlog, or their bytes would be flushed twice.
TEST_F(ReplicationBatchTest, SuspendClosesAndResumeReopensAtTheNewEnd) {
    advanceBacklog(500, 5);
    ASSERT_TRUE(replicationBatchOpen());
    const bool fWasOpen = replicationBatchSuspend();
    EXPECT_TRUE(fWasOpen);
    EXPECT_FALSE(replicationBatchIsOpen());
    expectStart(-1, -1);

    advanceBacklog(900, 45);
    replicationBatchResume(fWasOpen);
    EXPECT_TRUE(replicationBatchIsOpen());
    expectStart(900, 45);
}

TEST_F(ReplicationBatchTest, SuspendWithoutABatchResumesNone) {
    const bool fWasOpen = replicationBatchSuspend();
    EXPECT_FALSE(fWasOpen);
    replicationBatchResume(fWasOpen);
    EXPECT_FALSE(replicationBatchIsOpen());
    expectStart(-1, -1);
}

TEST_F(ReplicationBatchTest, ResetAndDiscardCloseAnOpenBatchAndAreHarmlessWithoutOne) {
    for (void (*end)() : {replicationBatchReset, replicationBatchDiscard}) {
        ASSERT_TRUE(replicationBatchOpen());
        end();
        EXPECT_FALSE(replicationBatchIsOpen());
        expectStart(-1, -1);
        end();
        EXPECT_FALSE(replicationBatchIsOpen());
        expectStart(-1, -1);
        EXPECT_TRUE(replicationBatchOpen()) << "a new pass opens a batch again";
        replicationBatchClose();
    }
}

// The batch must not be left open while the lock is away: replicas would wait for it, and
// a thread that takes the lock meanwhile would find another thread's batch open.
TEST_F(ReplicationBatchTest, WorkWithoutTheGlobalLockSuspendsTheBatch) {
    advanceBacklog(100, 1);
    ASSERT_TRUE(replicationBatchOpen());
    bool fOpenWithoutLock = true;
    executeWithoutGlobalLock([&] {
        fOpenWithoutLock = replicationBatchIsOpen();
        advanceBacklog(300, 3);
    });
    EXPECT_FALSE(fOpenWithoutLock);
    EXPECT_TRUE(replicationBatchIsOpen());
    expectStart(300, 3);
}

using ReplicationBatchDeathTest = ReplicationBatchTest;

TEST_F(ReplicationBatchDeathTest, ClosingWithoutAnOpenBatchIsABug) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(replicationBatchClose(), "replicationBatchIsOpen");
}

}  // namespace
