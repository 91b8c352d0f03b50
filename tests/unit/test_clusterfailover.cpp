// Failure detection, election ranks and delays, and the votes of masters, on a node table
// built in-process with a clock the test moves (no bus: messages to nodes without a link go
// nowhere).

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "cluster.h"
#include "cluster_test_support.h"
#include "clusterfailover.h"
#include "replica.h"

namespace {

long long &s_now = clusterTestNow;
constexpr long long kTimeout = kClusterTestTimeout;

class ClusterFailoverTest : public ClusterStateTest {
protected:
    static clusterNode *addReplica(char c, clusterNode *master) {
        clusterNode *r = addNode(c, CLUSTER_NODE_SLAVE);
        r->slaveof = master;
        clusterNodeAddSlave(master, r);
        return r;
    }
    static void makeMyselfReplicaOf(clusterNode *master) {
        myself->flags = (myself->flags & ~CLUSTER_NODE_MASTER) | CLUSTER_NODE_SLAVE;
        myself->slaveof = master;
        clusterNodeAddSlave(master, myself);
    }
};

TEST(ClusterFailoverDecisions, TheFailQuorumIsAMajorityOfSlotServingMasters) {
    struct Case {
        int reports;
        bool master;
        int size;
        bool fail;
    } const cases[] = {
        {1, true, 3, true},  // 1 report + this master = 2 of 3
        {1, false, 3, false},  // a replica's own view does not count
        {2, false, 3, true},   {0, true, 1, true},   {2, true, 6, false},
        {3, true, 6, true},    {3, false, 6, false}, {0, false, 3, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(clusterFailQuorumReached(c.reports, c.master, c.size), c.fail)
            << c.reports << " reports, master " << c.master << ", size " << c.size;
    EXPECT_EQ(clusterQuorum(3), 2);
    EXPECT_EQ(clusterQuorum(4), 3);
}

TEST(ClusterFailoverDecisions, ANodeIsSilentOnlyWhenPingAndDataAreBothOlderThanTheTimeout) {
    struct Case {
        long long ping_sent, data_received, now;
        bool silent;
    } const cases[] = {
        {0, 0, 100000, false},  // no PING pending
        {1000, 0, 2000, false},  // PING 1000 ms old: exactly the timeout is not beyond it
        {1000, 0, 2001, true},
        {1000, 1500, 2200, false},  // data came after the PING
        {1000, 1100, 2200, true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(clusterNodeSilent(c.ping_sent, c.data_received, c.now, kTimeout), c.silent)
            << c.ping_sent << " " << c.data_received << " " << c.now;
}

TEST(ClusterFailoverDecisions, DataAgeLeavesOutTheNodeTimeoutAndHonoursTheValidityFactor) {
    // Link up, last heard 3 s ago: 3000 - 2000.
    EXPECT_EQ(clusterReplicaDataAge(true, 100, 97, 50, 2000), 1000);
    // Link down for 1 s: below the node timeout, nothing taken off.
    EXPECT_EQ(clusterReplicaDataAge(false, 100, 97, 99, 2000), 1000);
    EXPECT_EQ(clusterReplicaDataAge(false, 100, 0, 70, 2000), 28000);
    // Factor 10, timeout 1000, ping period 10 s: beyond 20000 ms is too old.
    EXPECT_FALSE(clusterReplicaDataTooOld(20000, 1000, 10, 10));
    EXPECT_TRUE(clusterReplicaDataTooOld(20001, 1000, 10, 10));
    EXPECT_FALSE(clusterReplicaDataTooOld(1LL << 40, 1000, 0, 10));  // factor 0: never
}

TEST(ClusterFailoverDecisions, TheElectionDelayGrowsBySecondsPerRank) {
    for (long long rnd : {0LL, 1LL, 499LL, 500LL, 123456789LL}) {
        const long long d0 = clusterElectionDelay(0, rnd);
        EXPECT_GE(d0, 500);
        EXPECT_LE(d0, 999);
        EXPECT_EQ(clusterElectionDelay(1, rnd), d0 + 1000);
        EXPECT_EQ(clusterElectionDelay(3, rnd), d0 + 3000);
    }
    EXPECT_EQ(clusterElectionDelay(0, 499), 999);
    EXPECT_EQ(clusterElectionDelay(0, 500), 500);
}

TEST_F(ClusterFailoverTest, TheReplicaWithTheGreatestOffsetRanksFirst) {
    clusterNode *master = addNode('a', CLUSTER_NODE_MASTER);
    clusterNode *r1 = addReplica('b', master);
    clusterNode *r2 = addReplica('c', master);
    r1->repl_offset = 100;
    r2->repl_offset = 200;
    EXPECT_EQ(clusterReplicaRank(master, r2, 200), 0);
    EXPECT_EQ(clusterReplicaRank(master, r1, 100), 1);
    // A replica that never fails over is no rival; neither is one at the same offset.
    r2->flags |= CLUSTER_NODE_NOFAILOVER;
    EXPECT_EQ(clusterReplicaRank(master, r1, 100), 0);
    r2->flags &= ~CLUSTER_NODE_NOFAILOVER;
    EXPECT_EQ(clusterReplicaRank(master, r1, 200), 0);
    EXPECT_EQ(clusterReplicaRank(nullptr, r1, 0), 0);
}

TEST_F(ClusterFailoverTest, PfailBecomesFailWithAMajorityOfValidReports) {
    clusterNode *failing = addNode('f', CLUSTER_NODE_MASTER | CLUSTER_NODE_PFAIL);
    clusterNode *other = addNode('o', CLUSTER_NODE_MASTER);
    clusterAddSlot(myself, 0);
    clusterAddSlot(failing, 1);
    clusterAddSlot(other, 2);
    g_pserver->cluster->size = 3;

    // Without a report this master alone is 1 of 3.
    markNodeAsFailingIfNeeded(failing);
    EXPECT_EQ(failing->flags & (CLUSTER_NODE_PFAIL | CLUSTER_NODE_FAIL), CLUSTER_NODE_PFAIL);
    // A report too old to count.
    clusterNodeAddFailureReport(failing, other);
    s_now += 2 * kTimeout + 1;
    markNodeAsFailingIfNeeded(failing);
    EXPECT_FALSE(failing->flags & CLUSTER_NODE_FAIL);
    // A fresh one: 1 + 1 = 2 of 3.
    clusterNodeAddFailureReport(failing, other);
    markNodeAsFailingIfNeeded(failing);
    EXPECT_EQ(failing->flags & (CLUSTER_NODE_PFAIL | CLUSTER_NODE_FAIL), CLUSTER_NODE_FAIL);
    EXPECT_EQ(failing->fail_time, s_now);
    EXPECT_TRUE(g_pserver->cluster->todo_before_sleep & CLUSTER_TODO_UPDATE_STATE);
}

TEST_F(ClusterFailoverTest, AReplicaNeedsTheReportsOfAMajorityOfMasters) {
    clusterNode *a = addNode('a', CLUSTER_NODE_MASTER);
    clusterNode *failing = addNode('f', CLUSTER_NODE_MASTER | CLUSTER_NODE_PFAIL);
    clusterNode *c = addNode('c', CLUSTER_NODE_MASTER);
    makeMyselfReplicaOf(a);
    g_pserver->cluster->size = 3;
    clusterNodeAddFailureReport(failing, a);
    markNodeAsFailingIfNeeded(failing);
    EXPECT_FALSE(failing->flags & CLUSTER_NODE_FAIL);
    clusterNodeAddFailureReport(failing, c);
    markNodeAsFailingIfNeeded(failing);
    EXPECT_TRUE(failing->flags & CLUSTER_NODE_FAIL);
    // Only a node in PFAIL is judged.
    clusterNode *fine = addNode('g', CLUSTER_NODE_MASTER);
    clusterNodeAddFailureReport(fine, a);
    clusterNodeAddFailureReport(fine, c);
    markNodeAsFailingIfNeeded(fine);
    EXPECT_FALSE(fine->flags & CLUSTER_NODE_FAIL);
}

TEST_F(ClusterFailoverTest, TheCronMarksPfailOnceForASilentNode) {
    clusterNode *n = addNode('n', CLUSTER_NODE_MASTER);
    EXPECT_FALSE(clusterMarkPfailIfSilent(n, s_now));  // no PING pending
    n->ping_sent = s_now;
    EXPECT_FALSE(clusterMarkPfailIfSilent(n, s_now + kTimeout));
    EXPECT_TRUE(clusterMarkPfailIfSilent(n, s_now + kTimeout + 1));
    EXPECT_TRUE(n->flags & CLUSTER_NODE_PFAIL);
    EXPECT_FALSE(clusterMarkPfailIfSilent(n, s_now + kTimeout + 2));  // already marked
    n->flags = (n->flags & ~CLUSTER_NODE_PFAIL) | CLUSTER_NODE_FAIL;
    EXPECT_FALSE(clusterMarkPfailIfSilent(n, s_now + kTimeout + 2));
    EXPECT_FALSE(n->flags & CLUSTER_NODE_PFAIL);
}

TEST_F(ClusterFailoverTest, FailClearsAtOnceOnlyWhenNobodyWaitsToTakeOver) {
    clusterNode *master = addNode('a', CLUSTER_NODE_MASTER | CLUSTER_NODE_FAIL);
    clusterNode *replica = addReplica('r', master);
    clusterNode *empty = addNode('e', CLUSTER_NODE_MASTER | CLUSTER_NODE_FAIL);
    replica->flags |= CLUSTER_NODE_FAIL;
    clusterAddSlot(master, 0);
    master->fail_time = replica->fail_time = empty->fail_time = s_now;

    clearNodeFailureIfNeeded(replica);
    EXPECT_FALSE(replica->flags & CLUSTER_NODE_FAIL);
    clearNodeFailureIfNeeded(empty);
    EXPECT_FALSE(empty->flags & CLUSTER_NODE_FAIL);
    // A master with slots keeps FAIL while its replica may still be elected.
    s_now += 2 * kTimeout;
    clearNodeFailureIfNeeded(master);
    ASSERT_TRUE(master->flags & CLUSTER_NODE_FAIL);
    s_now += 1;
    clearNodeFailureIfNeeded(master);
    EXPECT_FALSE(master->flags & CLUSTER_NODE_FAIL);
}

// Myself a master serving slot 0 at current epoch 5; a failed master 'a' with slots 1 and 2 at
// config epoch 3 and its replica 'r' asking.
class ClusterVoteTest : public ClusterFailoverTest {
protected:
    void SetUp() override {
        ClusterFailoverTest::SetUp();
        g_pserver->cluster->currentEpoch = 5;
        myself->configEpoch = 1;
        clusterAddSlot(myself, 0);
        m_master = addNode('a', CLUSTER_NODE_MASTER | CLUSTER_NODE_FAIL);
        m_master->configEpoch = 3;
        clusterAddSlot(m_master, 1);
        clusterAddSlot(m_master, 2);
        m_replica = addReplica('r', m_master);
    }
    // The replica's request: epoch 6, its master's slots and config epoch.
    clustermsg::Header request() const {
        clustermsg::Header h;
        h.currentEpoch = 6;
        h.configEpoch = 3;
        memcpy(h.myslots, m_master->slots, sizeof(h.myslots));
        return h;
    }
    // What a request does to the state once its epoch is in (the bus raises currentEpoch first).
    void receive(const clustermsg::Header &h) {
        if (h.currentEpoch > g_pserver->cluster->currentEpoch) g_pserver->cluster->currentEpoch = h.currentEpoch;
        clusterSendFailoverAuthIfNeeded(m_replica, h);
    }
    clusterNode *m_master = nullptr;
    clusterNode *m_replica = nullptr;
};

TEST_F(ClusterVoteTest, EachRefusalInItsOrder) {
    long long detail = 0;
    clustermsg::Header h = request();
    EXPECT_EQ(clusterVoteRefusal(m_replica, h, s_now, &detail), VoteRefusal::None);

    h.currentEpoch = 4;
    EXPECT_EQ(clusterVoteRefusal(m_replica, h, s_now, &detail), VoteRefusal::OldEpoch);
    h = request();
    g_pserver->cluster->lastVoteEpoch = 5;
    EXPECT_EQ(clusterVoteRefusal(m_replica, h, s_now, &detail), VoteRefusal::AlreadyVoted);
    g_pserver->cluster->lastVoteEpoch = 4;
    EXPECT_EQ(clusterVoteRefusal(m_master, h, s_now, &detail), VoteRefusal::RequesterIsMaster);
    clusterNode *stray = addNode('s', CLUSTER_NODE_SLAVE);
    EXPECT_EQ(clusterVoteRefusal(stray, h, s_now, &detail), VoteRefusal::UnknownMaster);

    m_master->flags &= ~CLUSTER_NODE_FAIL;
    EXPECT_EQ(clusterVoteRefusal(m_replica, h, s_now, &detail), VoteRefusal::MasterUp);
    h.mflags[0] |= CLUSTERMSG_FLAG0_FORCEACK;  // a manual failover asks though the master is up
    EXPECT_EQ(clusterVoteRefusal(m_replica, h, s_now, &detail), VoteRefusal::None);
    h = request();
    m_master->flags |= CLUSTER_NODE_FAIL;

    m_master->voted_time = s_now - 2 * kTimeout + 300;
    EXPECT_EQ(clusterVoteRefusal(m_replica, h, s_now, &detail), VoteRefusal::TooSoon);
    EXPECT_EQ(detail, 300);
    m_master->voted_time = s_now - 2 * kTimeout;
    EXPECT_EQ(clusterVoteRefusal(m_replica, h, s_now, &detail), VoteRefusal::None);

    // Slot 2 moved on to a node with a greater epoch than the requester knows.
    clusterNode *newer = addNode('n', CLUSTER_NODE_MASTER);
    newer->configEpoch = 4;
    clusterDelSlot(2);
    clusterAddSlot(newer, 2);
    EXPECT_EQ(clusterVoteRefusal(m_replica, h, s_now, &detail), VoteRefusal::SlotEpoch);
    EXPECT_EQ(detail, 2);
    newer->configEpoch = 3;  // equal is no newer
    EXPECT_EQ(clusterVoteRefusal(m_replica, h, s_now, &detail), VoteRefusal::None);
}

TEST_F(ClusterVoteTest, AMasterVotesOncePerEpochAndOncePerMasterInTwiceTheTimeout) {
    receive(request());
    EXPECT_EQ(g_pserver->cluster->lastVoteEpoch, 6u);
    EXPECT_EQ(m_master->voted_time, s_now);
    EXPECT_TRUE(g_pserver->cluster->todo_before_sleep & CLUSTER_TODO_FSYNC_CONFIG);

    // A second replica of the same master, in a newer epoch but too soon.
    clusterNode *second = addReplica('q', m_master);
    clustermsg::Header h = request();
    h.currentEpoch = 7;
    g_pserver->cluster->currentEpoch = 7;
    s_now += 2 * kTimeout - 1;
    clusterSendFailoverAuthIfNeeded(second, h);
    EXPECT_EQ(g_pserver->cluster->lastVoteEpoch, 6u);
    s_now += 1;
    clusterSendFailoverAuthIfNeeded(second, h);
    EXPECT_EQ(g_pserver->cluster->lastVoteEpoch, 7u);
    EXPECT_EQ(m_master->voted_time, s_now);
}

TEST_F(ClusterVoteTest, OnlyAMasterServingSlotsVotes) {
    clusterDelSlot(0);
    receive(request());
    EXPECT_EQ(g_pserver->cluster->lastVoteEpoch, 0u);
    EXPECT_EQ(m_master->voted_time, 0);
}

// This node a replica of 'a' (slots 1 and 2, in FAIL, at an address where nothing listens:
// the master record only), among three masters serving slots; a nodes file for the promotion.
class ClusterElectionTest : public ClusterFailoverTest {
protected:
    void SetUp() override {
        ClusterFailoverTest::SetUp();
        m_nodesFile = std::make_unique<ClusterNodesFile>();
        m_factor = g_pserver->cluster_slave_validity_factor;
        g_pserver->cluster_slave_validity_factor = 10;
        m_master = addNode('a', CLUSTER_NODE_MASTER | CLUSTER_NODE_FAIL);
        strcpy(m_master->ip, "127.0.0.1");
        m_master->port = 1;
        clusterAddSlot(m_master, 1);
        clusterAddSlot(m_master, 2);
        clusterAddSlot(addNode('b', CLUSTER_NODE_MASTER), 3);
        clusterAddSlot(addNode('c', CLUSTER_NODE_MASTER), 4);
        clusterSetMaster(m_master);
        g_pserver->cluster->size = 3;
        g_pserver->cluster->currentEpoch = 5;
        getFirstMaster()->repl_down_since = g_pserver->unixtime;  // the link just went down
    }
    void TearDown() override {
        if (quarvMaster *mi = getFirstMaster(); mi != nullptr) replicationUnsetMaster(mi);
        g_pserver->cluster_slave_validity_factor = m_factor;
        ClusterFailoverTest::TearDown();
        m_nodesFile.reset();
    }
    static int reason() { return g_pserver->cluster->cant_failover_reason; }

    clusterNode *m_master = nullptr;
    std::unique_ptr<ClusterNodesFile> m_nodesFile;
    int m_factor = 0;
};

TEST_F(ClusterElectionTest, NoElectionWhileTheMasterIsUpOrFailoverIsOffOrTheDataIsUnknown) {
    clusterState *state = g_pserver->cluster;
    m_master->flags &= ~CLUSTER_NODE_FAIL;
    clusterHandleSlaveFailover();
    EXPECT_EQ(state->failover_auth_time, 0);
    m_master->flags |= CLUSTER_NODE_FAIL;

    g_pserver->cluster_slave_no_failover = 1;
    state->cant_failover_reason = CLUSTER_CANT_FAILOVER_EXPIRED;
    clusterHandleSlaveFailover();
    g_pserver->cluster_slave_no_failover = 0;
    EXPECT_EQ(reason(), CLUSTER_CANT_FAILOVER_NONE);
    EXPECT_EQ(state->failover_auth_time, 0);

    // Disconnected for longer than 10 node timeouts plus the ping period.
    getFirstMaster()->repl_down_since = g_pserver->unixtime - 1000;
    clusterHandleSlaveFailover();
    EXPECT_EQ(reason(), CLUSTER_CANT_FAILOVER_DATA_AGE);
    EXPECT_EQ(state->failover_auth_time, 0);

    // No master record at all: nothing tells how old the data is.
    replicationUnsetMaster(getFirstMaster());
    state->cant_failover_reason = CLUSTER_CANT_FAILOVER_NONE;
    clusterHandleSlaveFailover();
    EXPECT_EQ(reason(), CLUSTER_CANT_FAILOVER_DATA_AGE);
    EXPECT_EQ(state->failover_auth_time, 0);
}

TEST_F(ClusterElectionTest, DelayThenRequestThenPromotionOnAMajority) {
    clusterState *state = g_pserver->cluster;
    clusterHandleSlaveFailover();
    const long long delay = state->failover_auth_time - s_now;
    EXPECT_GE(delay, 500);
    EXPECT_LE(delay, 999);
    EXPECT_EQ(state->failover_auth_rank, 0);

    // A better replica shows up before the request: one more second.
    addReplica('r', m_master)->repl_offset = 100;
    clusterHandleSlaveFailover();
    EXPECT_EQ(state->failover_auth_rank, 1);
    EXPECT_EQ(state->failover_auth_time - s_now, delay + 1000);
    EXPECT_EQ(reason(), CLUSTER_CANT_FAILOVER_WAITING_DELAY);
    EXPECT_EQ(state->failover_auth_sent, 0);

    s_now = state->failover_auth_time;
    clusterHandleSlaveFailover();
    EXPECT_EQ(state->failover_auth_sent, 1);
    EXPECT_EQ(state->currentEpoch, 6u);
    EXPECT_EQ(state->failover_auth_epoch, 6u);

    state->failover_auth_count = 1;  // one vote of the two needed
    clusterHandleSlaveFailover();
    EXPECT_EQ(reason(), CLUSTER_CANT_FAILOVER_WAITING_VOTES);
    EXPECT_TRUE(myself->flags & CLUSTER_NODE_SLAVE);

    state->failover_auth_count = 2;
    clusterHandleSlaveFailover();
    EXPECT_TRUE(myself->flags & CLUSTER_NODE_MASTER);
    EXPECT_EQ(myself->slaveof, nullptr);
    EXPECT_EQ(myself->configEpoch, 6u);
    EXPECT_EQ(state->slots[1], myself);
    EXPECT_EQ(state->slots[2], myself);
    EXPECT_EQ(m_master->numslots, 0);
    EXPECT_EQ(getFirstMaster(), nullptr);
}

TEST_F(ClusterElectionTest, AnUnansweredRequestExpiresAndIsRetriedLater) {
    clusterState *state = g_pserver->cluster;
    clusterHandleSlaveFailover();
    s_now = state->failover_auth_time;
    clusterHandleSlaveFailover();
    ASSERT_EQ(state->failover_auth_sent, 1);
    const long long asked = s_now;

    s_now = asked + 2001;  // the auth time-out: twice the node timeout, at least 2000 ms
    clusterHandleSlaveFailover();
    EXPECT_EQ(reason(), CLUSTER_CANT_FAILOVER_EXPIRED);
    s_now = asked + 4000;
    clusterHandleSlaveFailover();
    EXPECT_EQ(state->failover_auth_sent, 1);  // not before twice the auth time-out
    s_now = asked + 4001;
    clusterHandleSlaveFailover();
    EXPECT_EQ(state->failover_auth_sent, 0);
    EXPECT_GT(state->failover_auth_time, s_now);
}

TEST_F(ClusterFailoverTest, ForgettingTheReplicaOfAManualFailoverEndsIt) {
    clusterNode *replica = addReplica('r', myself);
    clusterNode *other = addReplica('s', myself);
    clusterState *state = g_pserver->cluster;
    state->mf_end = s_now + 5000;
    state->mf_slave = replica;
    clusterDelNode(other);
    EXPECT_EQ(state->mf_slave, replica);
    clusterDelNode(replica);
    EXPECT_EQ(state->mf_slave, nullptr);
    EXPECT_EQ(state->mf_end, 0);
}

TEST_F(ClusterFailoverTest, TheMigrationTargetIsAnOrphanServingSlotsAndTheCandidateTheSmallestName) {
    clusterNode *rich = addNode('a', CLUSTER_NODE_MASTER);
    clusterAddSlot(rich, 1);
    makeMyselfReplicaOf(rich);
    clusterNode *other = addReplica('z', rich);
    clusterNode *orphan = addNode('b', CLUSTER_NODE_MASTER | CLUSTER_NODE_MIGRATE_TO);
    clusterNode *slotless = addNode('d', CLUSTER_NODE_MASTER | CLUSTER_NODE_MIGRATE_TO);
    clusterNode *failed = addNode('f', CLUSTER_NODE_MASTER | CLUSTER_NODE_MIGRATE_TO | CLUSTER_NODE_FAIL);
    clusterNode *never = addNode('n', CLUSTER_NODE_MASTER);
    clusterAddSlot(failed, 3);
    clusterAddSlot(never, 4);
    never->flags &= ~CLUSTER_NODE_MIGRATE_TO;  // not a migration target: never an orphan

    // No orphan serves slots yet; the slotless one is orphaned all the same.
    EXPECT_EQ(clusterMigrationTarget(s_now), nullptr);
    EXPECT_EQ(slotless->orphaned_time, s_now);
    clusterAddSlot(orphan, 2);
    const long long first = s_now;
    EXPECT_EQ(clusterMigrationTarget(s_now), orphan);
    s_now += 100;
    EXPECT_EQ(clusterMigrationTarget(s_now), orphan);
    EXPECT_EQ(orphan->orphaned_time, first);  // the first time it was seen orphaned
    EXPECT_EQ(failed->orphaned_time, 0);
    EXPECT_EQ(never->orphaned_time, 0);
    // A replica in FAIL does not count; one out of FAIL makes it no orphan any more.
    clusterNode *dead = addReplica('e', orphan);
    dead->flags |= CLUSTER_NODE_FAIL;
    EXPECT_EQ(clusterMigrationTarget(s_now), orphan);
    dead->flags &= ~CLUSTER_NODE_FAIL;
    EXPECT_EQ(clusterMigrationTarget(s_now), nullptr);
    EXPECT_EQ(orphan->orphaned_time, 0);

    // The candidate: the smallest name among the replicas of the masters with the most.
    EXPECT_EQ(clusterMigrationCandidate(myself, 2), myself);  // 'm' before 'z'
    EXPECT_EQ(clusterMigrationCandidate(myself, 1), dead);  // the orphan's 'e' has as many as 1
    clusterNode *smaller = addReplica('c', rich);
    EXPECT_EQ(clusterMigrationCandidate(myself, 3), smaller);
    EXPECT_EQ(clusterMigrationCandidate(myself, 2), myself);  // rich has 3 now: nobody else counts
    (void)other;
}

TEST_F(ClusterElectionTest, AManualFailoverStartsOnceTheReplicaReachesThePausedMastersOffset) {
    clusterState *state = g_pserver->cluster;
    m_master->flags &= ~CLUSTER_NODE_FAIL;  // the master is up: only a manual failover goes on
    state->mf_end = s_now + 5000;
    clusterHandleManualFailover();  // no offset from the master yet
    EXPECT_EQ(state->mf_can_start, 0);
    EXPECT_EQ(state->todo_before_sleep & CLUSTER_TODO_HANDLE_MANUALFAILOVER, 0);

    state->mf_master_offset = clusterMyReplOffset() + 10;  // behind it: check again before sleep
    clusterHandleManualFailover();
    EXPECT_EQ(state->mf_can_start, 0);
    EXPECT_TRUE(state->todo_before_sleep & CLUSTER_TODO_HANDLE_MANUALFAILOVER);
    clusterHandleSlaveFailover();
    EXPECT_EQ(state->failover_auth_time, 0);

    state->mf_master_offset = clusterMyReplOffset();
    clusterHandleManualFailover();
    EXPECT_EQ(state->mf_can_start, 1);
    EXPECT_TRUE(state->todo_before_sleep & CLUSTER_TODO_HANDLE_FAILOVER);
    // Rank 0 and no delay: the request goes out on the next pass, with the master up.
    clusterHandleSlaveFailover();
    EXPECT_EQ(state->failover_auth_time, s_now);
    EXPECT_EQ(state->failover_auth_rank, 0);
    clusterHandleSlaveFailover();
    EXPECT_EQ(state->failover_auth_sent, 1);
}

TEST_F(ClusterElectionTest, AManualFailoverWithoutAMasterRecordStartsNoElection) {
    clusterState *state = g_pserver->cluster;
    m_master->flags &= ~CLUSTER_NODE_FAIL;
    replicationUnsetMaster(getFirstMaster());
    state->mf_end = s_now + 5000;
    state->mf_can_start = 1;  // FORCE
    clusterHandleSlaveFailover();
    EXPECT_EQ(reason(), CLUSTER_CANT_FAILOVER_DATA_AGE);
    EXPECT_EQ(state->failover_auth_time, 0);
}

TEST_F(ClusterElectionTest, AReplicaMovesToAnOrphanOnlyPastTheBarrierAndTheDelay) {
    clusterState *state = g_pserver->cluster;
    m_master->flags &= ~CLUSTER_NODE_FAIL;
    state->state = CLUSTER_OK;
    addReplica('z', m_master);
    clusterNode *orphan = clusterLookupNode(clusterTestName('b').c_str());
    ASSERT_NE(orphan, nullptr);
    strcpy(orphan->ip, "127.0.0.1");
    orphan->port = 2;
    orphan->flags |= CLUSTER_NODE_MIGRATE_TO;
    addReplica('y', clusterLookupNode(clusterTestName('c').c_str()));
    const int barrier = g_pserver->cluster_migration_barrier;

    g_pserver->cluster_migration_barrier = 2;  // two replicas are not more than two
    clusterHandleSlaveMigration(2);
    s_now += 5001;
    clusterHandleSlaveMigration(2);
    EXPECT_EQ(myself->slaveof, m_master);
    EXPECT_EQ(orphan->orphaned_time, 0);  // never looked at

    g_pserver->cluster_migration_barrier = 1;
    clusterHandleSlaveMigration(2);
    EXPECT_EQ(orphan->orphaned_time, s_now);
    s_now += 5000;  // orphaned for exactly the delay: not yet
    clusterHandleSlaveMigration(2);
    EXPECT_EQ(myself->slaveof, m_master);
    s_now += 1;
    clusterHandleSlaveMigration(2);
    g_pserver->cluster_migration_barrier = barrier;
    EXPECT_EQ(myself->slaveof, orphan);
    EXPECT_EQ(m_master->slaves.size(), 1u);
}

}  // namespace
