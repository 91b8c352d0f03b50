// The cluster's node table, slot bookkeeping, epochs and the nodes file's text, on a state
// built in-process (no bus, no listener).

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cluster.h"
#include "clusterbus.h"
#include "cluster_test_support.h"
#include "clusterconfig.h"
#include "db.h"
#include "init.h"
#include "server_test_support.h"
#include "slotindex.h"

namespace {

// This is a reference, not a copy: `s_now += 1500` moves the clock held by the test support, and
// the expiry tests rely on that.
long long &s_now = clusterTestNow;
std::string nameOf(char c) { return clusterTestName(c); }

// ClusterStateTest, plus the hash-slot key index and a nodes file.
class ClusterTest : public ClusterStateTest {
protected:
    void SetUp() override {
        ClusterStateTest::SetUp();
        // The index object has to exist before slotToKeyFlush() works on it in the next line.
        g_pserver->slot_keys = new slotKeyIndex();
        slotToKeyFlush(false);
        m_nodesFile = std::make_unique<ClusterNodesFile>();
        m_file = m_nodesFile->path;
    }
    void TearDown() override {
        ClusterStateTest::TearDown();  // the nodes go before the index they may point into
        // The tree is freed while the index still holds the pointer to it; after the delete there
        // would be no way to reach it.
        raxFree(g_pserver->slot_keys->slots_to_keys);
        delete g_pserver->slot_keys;
        // Nulled so that later code can't follow a pointer to the deleted index.
        g_pserver->slot_keys = nullptr;
        m_nodesFile.reset();
    }

    std::unique_ptr<ClusterNodesFile> m_nodesFile;
    std::string m_file;
};

// Ownership is kept twice, as the owner pointer in cluster->slots and as a bit plus the numslots
// count in the node, so the test checks both sides after adding and deleting. Slot 16383 is the
// upper edge: bit 7 of byte 2047 in the bitmap.
TEST_F(ClusterTest, SlotOwnershipAndTheNodeBitmapMoveTogether) {
    clusterNode *other = addNode('o', CLUSTER_NODE_MASTER);
    EXPECT_EQ(clusterAddSlot(myself, 5), C_OK);
    // A slot with an owner is refused, even to another master; it has to be released with
    // clusterDelSlot() first.
    EXPECT_EQ(clusterAddSlot(other, 5), C_ERR);  // busy
    EXPECT_EQ(clusterAddSlot(myself, 16383), C_OK);
    EXPECT_EQ(myself->numslots, 2);
    EXPECT_TRUE(clusterNodeGetSlotBit(myself, 16383));
    EXPECT_EQ(g_pserver->cluster->slots[5], myself);
    EXPECT_EQ(clusterDelSlot(5), C_OK);
    EXPECT_EQ(clusterDelSlot(5), C_ERR);
    EXPECT_EQ(myself->numslots, 1);
    EXPECT_FALSE(clusterNodeGetSlotBit(myself, 5));
    clusterAddSlot(other, 1);
    clusterAddSlot(other, 2);
    EXPECT_EQ(clusterDelNodeSlots(other), 2);
    EXPECT_EQ(g_pserver->cluster->slots[1], nullptr);
}

// The flag can be set from two directions: a master gains its first replica, or a master gains its
// first slot while some master already has replicas. Losing its one replica clears it again.
TEST_F(ClusterTest, MigrationTargetFlagNeedsReplicasInTheCluster) {
    clusterNode *a = addNode('a', CLUSTER_NODE_MASTER);
    clusterAddSlot(a, 1);
    EXPECT_FALSE(a->flags & CLUSTER_NODE_MIGRATE_TO);  // no master has replicas
    clusterNode *r = addNode('r', CLUSTER_NODE_SLAVE);
    // The link up to the master and the master's list of replicas are separate records, so the
    // test fills in both.
    r->slaveof = a;
    EXPECT_EQ(clusterNodeAddSlave(a, r), C_OK);
    EXPECT_EQ(clusterNodeAddSlave(a, r), C_ERR);
    EXPECT_TRUE(a->flags & CLUSTER_NODE_MIGRATE_TO);
    clusterNode *b = addNode('b', CLUSTER_NODE_MASTER);
    clusterAddSlot(b, 2);
    EXPECT_TRUE(b->flags & CLUSTER_NODE_MIGRATE_TO);  // its first slot, in a cluster with replicas
    EXPECT_EQ(clusterNodeRemoveSlave(a, r), C_OK);
    EXPECT_FALSE(a->flags & CLUSTER_NODE_MIGRATE_TO);
    EXPECT_EQ(clusterNodeRemoveSlave(a, r), C_ERR);
}

// Builds one reference of each kind to `gone` (a slot, a migration, an import, a replica's master
// link, a failure report) and expects a single clusterDelNode() to clear them, since any left
// behind would point at a freed node.
TEST_F(ClusterTest, DeletingANodeUndoesEveryReferenceToIt) {
    clusterNode *gone = addNode('g', CLUSTER_NODE_MASTER);
    clusterNode *other = addNode('o', CLUSTER_NODE_MASTER);
    clusterNode *replica = addNode('r', CLUSTER_NODE_SLAVE);
    replica->slaveof = gone;
    clusterNodeAddSlave(gone, replica);
    clusterAddSlot(gone, 7);
    g_pserver->cluster->migrating_slots_to[3] = gone;
    g_pserver->cluster->importing_slots_from[4] = gone;
    // The first argument is the node reported on and the second is the reporter. The report
    // therefore sits on `other`, and deleting `gone` must withdraw it from there.
    clusterNodeAddFailureReport(other, gone);
    // A node whose flags disagree with its master link (as a nodes file may say) still
    // leaves its master's list.
    clusterNode *odd = addNode('d', CLUSTER_NODE_MASTER);
    odd->slaveof = other;
    clusterNodeAddSlave(other, odd);
    clusterDelNode(odd);
    EXPECT_TRUE(other->slaves.empty());
    clusterDelNode(gone);
    EXPECT_EQ(clusterLookupNode(nameOf('g').c_str()), nullptr);
    EXPECT_EQ(g_pserver->cluster->slots[7], nullptr);
    EXPECT_EQ(g_pserver->cluster->migrating_slots_to[3], nullptr);
    EXPECT_EQ(g_pserver->cluster->importing_slots_from[4], nullptr);
    EXPECT_EQ(replica->slaveof, nullptr);
    EXPECT_EQ(clusterNodeFailureReportsCount(other), 0);
}

// With a 1000 ms node timeout a report lives for 2000 ms. The add call returns 1 for a new
// reporter and 0 when it renews the time of an existing one.
TEST_F(ClusterTest, FailureReportsExpireAfterTwiceTheNodeTimeout) {
    clusterNode *failing = addNode('f', CLUSTER_NODE_MASTER);
    clusterNode *a = addNode('a', CLUSTER_NODE_MASTER);
    clusterNode *b = addNode('b', CLUSTER_NODE_MASTER);
    EXPECT_EQ(clusterNodeAddFailureReport(failing, a), 1);
    s_now += 1500;
    EXPECT_EQ(clusterNodeAddFailureReport(failing, b), 1);
    // The renewal gives the report of `a` the same time as that of `b`, 1500 ms after the start,
    // so both expire together below.
    EXPECT_EQ(clusterNodeAddFailureReport(failing, a), 0);  // refreshed, not added
    EXPECT_EQ(clusterNodeFailureReportsCount(failing), 2);
    s_now += 2001;  // both are now older than 2 x 1000 ms
    EXPECT_EQ(clusterNodeFailureReportsCount(failing), 0);
    clusterNodeAddFailureReport(failing, a);
    // The report of `b` has expired, so there is nothing to delete and the result is 0.
    EXPECT_EQ(clusterNodeDelFailureReport(failing, b), 0);
    EXPECT_EQ(clusterNodeDelFailureReport(failing, a), 1);
    EXPECT_EQ(clusterNodeFailureReportsCount(failing), 0);
}

// Two masters with the same config epoch are told apart by name, so that exactly one of them
// moves. Here myself goes from 5 to 6 by raising currentEpoch and taking the new value.
TEST_F(ClusterTest, OnlyTheSmallerNameMovesOnAnEpochCollision) {
    g_pserver->cluster->currentEpoch = 5;
    myself->configEpoch = 5;
    clusterNode *bigger = addNode('z', CLUSTER_NODE_MASTER);
    bigger->configEpoch = 5;
    clusterHandleConfigEpochCollision(bigger);
    EXPECT_EQ(myself->configEpoch, 6u);  // "m..." < "z...": this node moves
    EXPECT_EQ(g_pserver->cluster->currentEpoch, 6u);

    clusterNode *smaller = addNode('a', CLUSTER_NODE_MASTER);
    // Set to the epoch myself has just taken, so this is a real collision; "a..." sorts before
    // "m...", so myself must stay at 6.
    smaller->configEpoch = 6;
    clusterHandleConfigEpochCollision(smaller);
    EXPECT_EQ(myself->configEpoch, 6u);  // the other one moves
    // Different epochs, or a replica, are no collision.
    bigger->configEpoch = 7;
    clusterHandleConfigEpochCollision(bigger);
    clusterNode *replica = addNode('y', CLUSTER_NODE_SLAVE);
    replica->configEpoch = 6;
    clusterHandleConfigEpochCollision(replica);
    EXPECT_EQ(myself->configEpoch, 6u);
}

TEST_F(ClusterTest, BumpWithoutConsensusOnlyWhenNotAlreadyTheGreatest) {
    EXPECT_EQ(clusterBumpConfigEpochWithoutConsensus(), C_OK);  // epoch 0 always bumps
    EXPECT_EQ(myself->configEpoch, 1u);
    // Refused because myself now has epoch 1, which is not zero and is the greatest in the table.
    EXPECT_EQ(clusterBumpConfigEpochWithoutConsensus(), C_ERR);
    clusterNode *other = addNode('o', CLUSTER_NODE_MASTER);
    // Written straight into the node, so currentEpoch stays at 1. The next bump is allowed because
    // 9 is greater than 1, yet it gives 1 + 1 = 2.
    other->configEpoch = 9;
    EXPECT_EQ(clusterGetMaxEpoch(), 9u);
    EXPECT_EQ(clusterBumpConfigEpochWithoutConsensus(), C_OK);
    EXPECT_EQ(myself->configEpoch, 2u);  // currentEpoch + 1, not the greatest + 1
}

// The sender claims slots 10 and 11 from an owner at epoch 3. A claim at epoch 3 changes nothing,
// and one at epoch 4 takes slot 10 but not slot 11, which is marked as being imported.
TEST_F(ClusterTest, AnnouncedSlotsMoveOnlyOnAGreaterEpoch) {
    clusterNode *owner = addNode('o', CLUSTER_NODE_MASTER);
    clusterNode *sender = addNode('s', CLUSTER_NODE_MASTER);
    owner->configEpoch = 3;
    clusterAddSlot(owner, 10);
    clusterAddSlot(owner, 11);
    // One bit per slot, the same layout as a node's own bitmap: 16384 / 8 = 2048 bytes, zeroed so
    // that nothing is claimed by accident.
    unsigned char claimed[CLUSTER_SLOTS / 8] = {};
    bitmapSetBit(claimed, 10);
    bitmapSetBit(claimed, 11);
    g_pserver->cluster->importing_slots_from[11] = owner;
    clusterUpdateSlotsConfigWith(sender, 3, claimed);
    EXPECT_EQ(g_pserver->cluster->slots[10], owner);  // equal epoch: kept
    clusterUpdateSlotsConfigWith(sender, 4, claimed);
    EXPECT_EQ(g_pserver->cluster->slots[10], sender);
    EXPECT_EQ(g_pserver->cluster->slots[11], owner);  // being imported here: left alone
}

// A master that keeps other slots stays a master and drops exactly the keys of the slot it lost.
TEST_F(ClusterTest, LosingASlotToAGreaterEpochDeletesExactlyItsKeys) {
    // Has to be set before the dbAdd() calls below, or the keys would not be found by slot later.
    g_pserver->cluster_enabled = 1;  // the keyspace indexes keys by slot
    const auto slotOf = [](const char *key) {
        return static_cast<int>(keyHashSlot(key, static_cast<int>(strlen(key))));
    };
    // Only the text between the braces is hashed, so "{a}1" and "{a}2" fall in the slot of "{a}",
    // and "{b}1" in that of "{b}".
    const int lost = slotOf("{a}"), kept = slotOf("{b}");
    ASSERT_NE(lost, kept);
    // The test needs three different slots; if these two were equal, adding lost + 1 below would
    // be refused as busy.
    ASSERT_NE(lost + 1, kept);
    clusterAddSlot(myself, lost);
    clusterAddSlot(myself, kept);
    clusterAddSlot(myself, lost + 1);
    // Lower than the epoch 2 of the claim below, so the claim wins.
    myself->configEpoch = 1;
    for (const char *key : {"{a}1", "{a}2", "{b}1"}) {
        qobj *k = createStringObject(key, strlen(key));
        dbAdd(g_pserver->db[0], k, createStringObject("v", 1));
        // Releases the test's own reference to the key object; the value was passed on without
        // keeping one.
        decrRefCount(k);
    }
    clusterNode *sender = addNode('s', CLUSTER_NODE_MASTER);
    unsigned char claimed[CLUSTER_SLOTS / 8] = {};
    bitmapSetBit(claimed, lost);
    clusterUpdateSlotsConfigWith(sender, 2, claimed);
    EXPECT_EQ(g_pserver->cluster->slots[lost], sender);
    EXPECT_TRUE(myself->flags & CLUSTER_NODE_MASTER);
    EXPECT_EQ(countKeysInSlot(lost), 0u);
    EXPECT_EQ(countKeysInSlot(kept), 1u);
    // Three keys went in and the two of the lost slot are gone, which leaves "{b}1".
    EXPECT_EQ(g_pserver->db[0]->size(), 1u);
    // The database is emptied while cluster mode is still on, so the last key goes while the slot
    // index is in use and before TearDown frees that index.
    emptyDb(-1, EMPTYDB_NO_FLAGS, nullptr);
    g_pserver->cluster_enabled = 0;
}

// Myself owns one slot, so the claim at epoch 1 against its own 0 takes numslots to zero. With
// replica migration allowed, it then turns into a replica of the node that took the slot.
TEST_F(ClusterTest, AMasterThatLosesItsLastSlotFollowsTheNewOwner) {
    const int saved = g_pserver->cluster_allow_replica_migration;
    g_pserver->cluster_allow_replica_migration = 1;
    clusterNode *sender = addNode('s', CLUSTER_NODE_MASTER);
    strcpy(sender->ip, "127.0.0.1");
    sender->port = 1;  // nothing listens: the master record only
    clusterAddSlot(myself, 10);
    unsigned char claimed[CLUSTER_SLOTS / 8] = {};
    bitmapSetBit(claimed, 10);
    clusterUpdateSlotsConfigWith(sender, 1, claimed);
    EXPECT_TRUE(myself->flags & CLUSTER_NODE_SLAVE);
    EXPECT_EQ(myself->slaveof, sender);
    EXPECT_EQ(listLength(g_pserver->masters), 1u);
    // The reset also drops the other nodes from the table, leaving myself alone, so `sender` must
    // not be used after this call.
    clusterReset(0);  // back to a master without the record
    EXPECT_TRUE(myself->flags & CLUSTER_NODE_MASTER);
    EXPECT_EQ(listLength(g_pserver->masters), 0u);
    EXPECT_EQ(dictSize(g_pserver->cluster->nodes), 1u);
    g_pserver->cluster_allow_replica_migration = saved;
}

// clusterStartHandshake() returns 1 when it adds a node to the table and 0 with errno set when it
// refuses: EINVAL for a bad address or port, EAGAIN for a handshake already under way.
TEST_F(ClusterTest, HandshakeNeedsAnAddressAndPortsAndStartsOnce) {
    errno = 0;
    EXPECT_EQ(clusterStartHandshake("::1", 0, 10000), 0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(clusterStartHandshake("not-an-address", 7000, 17000), 0);
    EXPECT_EQ(errno, EINVAL);
    // The address is stored in its canonical form, "::1". That is why the next call with that
    // spelling is recognised as a repeat.
    EXPECT_EQ(clusterStartHandshake("0:0::1", 7000, 17000), 1);
    EXPECT_EQ(clusterStartHandshake("::1", 7000, 17000), 0);  // the same address, canonical
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_TRUE(clusterHandshakeInProgress("::1", 7000, 17000));
    // Myself and the one node in handshake; the refused calls added nothing.
    EXPECT_EQ(dictSize(g_pserver->cluster->nodes), 2u);
}

TEST_F(ClusterTest, ForgottenNodesStayBlacklistedForAMinute) {
    clusterNode *n = addNode('f', CLUSTER_NODE_MASTER);
    const time_t saved = g_pserver->unixtime;
    clusterBlacklistAddNode(n);
    EXPECT_TRUE(clusterBlacklistExists(nameOf('f').c_str()));
    // The blacklist goes by the server's clock in seconds, not by s_now, so this is the value to
    // move; 61 is just past the minute.
    g_pserver->unixtime = saved + 61;
    EXPECT_FALSE(clusterBlacklistExists(nameOf('f').c_str()));
    g_pserver->unixtime = saved;
}

// Takes the state through its causes in turn: the start-up delay, an uncovered slot, then the loss
// of the majority. The steps build on each other, as slots and clock carry over from one to the
// next.
TEST_F(ClusterTest, TheStateWaitsForQuorumAndCoverage) {
    const int coverage = g_pserver->cluster_require_full_coverage;
    g_pserver->cluster_require_full_coverage = 1;
    for (int j = 0; j < CLUSTER_SLOTS; j++) clusterAddSlot(myself, j);
    clusterUpdateState();  // the first call starts the settling delay of a master
    s_now += 10000;
    clusterUpdateState();
    EXPECT_EQ(g_pserver->cluster->state, CLUSTER_OK);
    EXPECT_EQ(g_pserver->cluster->size, 1);
    clusterDelSlot(0);
    clusterUpdateState();
    EXPECT_EQ(g_pserver->cluster->state, CLUSTER_FAIL);
    g_pserver->cluster_require_full_coverage = 0;
    // Recovery is immediate although the clock has not moved: the rejoin delay follows a spell in
    // the minority, and a missing slot is not one.
    clusterUpdateState();
    EXPECT_EQ(g_pserver->cluster->state, CLUSTER_OK);
    // Two of three masters unreachable: a minority, and back to ok only after the rejoin delay.
    clusterNode *a = addNode('a', CLUSTER_NODE_MASTER | CLUSTER_NODE_PFAIL);
    clusterNode *b = addNode('b', CLUSTER_NODE_MASTER | CLUSTER_NODE_FAIL);
    // Slot 0 is free since it was deleted above, while slot 1 still belongs to myself and has to
    // be released before `b` can have it.
    clusterAddSlot(a, 0);
    clusterDelSlot(1);
    clusterAddSlot(b, 1);
    // Three masters serve slots, so the quorum is 3 / 2 + 1 = 2, and myself alone is 1. The state
    // fails although full coverage is no longer required.
    clusterUpdateState();
    EXPECT_EQ(g_pserver->cluster->state, CLUSTER_FAIL);
    // Now two of three are reachable, which is a majority again, but 400 ms is short of the 1000
    // ms delay; 400 + 700 = 1100 ms is past it.
    a->flags &= ~CLUSTER_NODE_PFAIL;
    s_now += 400;
    clusterUpdateState();
    EXPECT_EQ(g_pserver->cluster->state, CLUSTER_FAIL);  // rejoin delay: 1000 ms here
    s_now += 700;
    clusterUpdateState();
    EXPECT_EQ(g_pserver->cluster->state, CLUSTER_OK);
    g_pserver->cluster_require_full_coverage = coverage;
}

TEST_F(ClusterTest, NodesFileTextRoundTrips) {
    clusterNode *other = addNode('o', CLUSTER_NODE_MASTER);
    strcpy(other->ip, "10.0.0.2");
    other->port = 7001;
    // Not 7001 + 10000 = 17001, so reading back 17002 proves that the bus port came from the file
    // and was not derived.
    other->cport = 17002;
    other->configEpoch = 4;
    clusterNode *replica = addNode('r', CLUSTER_NODE_SLAVE | CLUSTER_NODE_NOFAILOVER);
    strcpy(replica->ip, "::1");
    replica->port = 7002;
    replica->cport = 17003;
    replica->slaveof = other;
    clusterNodeAddSlave(other, replica);
    addNode('h', CLUSTER_NODE_HANDSHAKE);  // never written
    myself->configEpoch = 3;
    // Chosen to give a range, 0-2, and two single slots, 9 and 16383, the last one there is.
    for (int j : {0, 1, 2, 9, 16383}) clusterAddSlot(myself, j);
    for (int j = 100; j < 200; j++) clusterAddSlot(other, j);
    // Slot 9 is owned by myself and leaving, slot 300 is not owned and arriving; they are written
    // as "[9->-" and "[300-<-", each followed by the other node's name.
    g_pserver->cluster->migrating_slots_to[9] = other;
    g_pserver->cluster->importing_slots_from[300] = other;
    g_pserver->cluster->currentEpoch = 4;
    g_pserver->cluster->lastVoteEpoch = 2;

    sds before = clusterGenNodeDescription(myself, false);
    EXPECT_EQ(std::string(before), nameOf('m') + " :0@0 myself,master - 0 0 3 connected 0-2 9 16383 [9->-" +
                                       nameOf('o') + "] [300-<-" + nameOf('o') + "]");
    sds rline = clusterGenNodeDescription(replica, false);
    // The epoch shown is 4, that of its master, since the replica was given none of its own.
    EXPECT_EQ(std::string(rline),
              nameOf('r') + " ::1:7002@17003 slave,nofailover " + nameOf('o') + " 0 0 4 disconnected");
    sdsfree(rline);
    ASSERT_EQ(clusterSaveConfig(1), 0);

    // Read back into a fresh state.
    clusterState *saved = g_pserver->cluster;
    g_pserver->cluster = createClusterState();
    // Cleared so that the node has to be found again through the "myself" flag in the file.
    myself = nullptr;
    FILE *fp = fopen(m_file.c_str(), "r");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(clusterParseConfig(fp), NodesFileLoad::Loaded);
    fclose(fp);
    // The nodes 'm', 'o' and 'r'; the one in handshake was left out of the file.
    EXPECT_EQ(dictSize(g_pserver->cluster->nodes), 3u);
    EXPECT_EQ(g_pserver->cluster->currentEpoch, 4u);
    EXPECT_EQ(g_pserver->cluster->lastVoteEpoch, 2u);
    sds after = clusterGenNodeDescription(myself, false);
    EXPECT_EQ(std::string(after), std::string(before));
    clusterNode *otherBack = clusterLookupNode(nameOf('o').c_str());
    ASSERT_NE(otherBack, nullptr);
    EXPECT_EQ(otherBack->numslots, 100);
    EXPECT_EQ(otherBack->cport, 17002);
    clusterNode *replicaBack = clusterLookupNode(nameOf('r').c_str());
    ASSERT_NE(replicaBack, nullptr);
    EXPECT_EQ(replicaBack->slaveof, otherBack);
    EXPECT_EQ(std::string(replicaBack->ip), "::1");
    EXPECT_TRUE(replicaBack->flags & CLUSTER_NODE_NOFAILOVER);
    sdsfree(before);
    sdsfree(after);
    // The state that was read is freed while it is still the current one; then both globals go
    // back, as `myself` pointed into the freed table.
    freeClusterState(g_pserver->cluster);
    g_pserver->cluster = saved;
    myself = saved->myself;
}

// The verdict on one file's text, read into a fresh table.
NodesFileLoad parseText(const std::string &text) {
    clusterState *saved = g_pserver->cluster;
    clusterNode *savedMyself = myself;
    g_pserver->cluster = createClusterState();
    myself = nullptr;
    // The stream reads directly from the string's memory, so `text` has to outlive it; opened with
    // "r" it does not write, which makes the const_cast harmless.
    FILE *fp = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    const NodesFileLoad verdict = clusterParseConfig(fp);
    fclose(fp);
    freeClusterState(g_pserver->cluster);
    g_pserver->cluster = saved;
    myself = savedMyself;
    return verdict;
}

// Every file the node writes reads back as it was written; text it could not write back so
// is a damaged file, refused at start-up rather than loaded and rewritten as something else.
TEST_F(ClusterTest, NodesFileFieldsMustReadAsTheyWouldBeWritten) {
    const std::string name = nameOf('m');
    const std::string flags = " myself,master - 0 0 1 connected\n";
    // Without "@" the bus port is the port plus 10000, so 55535 gives 65535, the highest port, and
    // 55536 goes one beyond. The quoted names drop one character and gain a space, a newline or a
    // zero byte, so their length is right and the character alone makes them corrupt.
    const struct {
        std::string line;
        NodesFileLoad verdict;
    } cases[] = {
        {name + " 10.0.0.1:7000@17000" + flags, NodesFileLoad::Loaded},
        {name + " 10.0.0.1:7000" + flags, NodesFileLoad::Loaded},  // the bus port is then 10000 above
        {name + " 10.0.0.1:65535@0" + flags, NodesFileLoad::Loaded},
        {name + " 10.0.0.1:55535" + flags, NodesFileLoad::Loaded},
        {name + " 10.0.0.1:55536" + flags, NodesFileLoad::Corrupt},  // its bus port would be no port
        {name + " 10.0.0.1:2147483647" + flags, NodesFileLoad::Corrupt},
        {name + " 10.0.0.1:65536@17000" + flags, NodesFileLoad::Corrupt},
        {name + " 10.0.0.1:7000@70000" + flags, NodesFileLoad::Corrupt},
        {name + " 10.0.0.1:-1@17000" + flags, NodesFileLoad::Corrupt},
        {name + " 10.0.0.1:x@17000" + flags, NodesFileLoad::Corrupt},
        {name + " 10.0.0.1:@17000" + flags, NodesFileLoad::Corrupt},
        {"\"" + name.substr(1) + " \" 10.0.0.1:7000@17000" + flags, NodesFileLoad::Corrupt},
        {"\"" + name.substr(1) + "\\n\" 10.0.0.1:7000@17000" + flags, NodesFileLoad::Corrupt},
        {"\"" + name.substr(1) + "\\x00\" 10.0.0.1:7000@17000" + flags, NodesFileLoad::Corrupt},
        {name + " \"10.0.0.1\\n:7000@17000\"" + flags, NodesFileLoad::Corrupt},
        {name + " 10.0.0.1:7000@17000 myself,master,handshake - 0 0 1 connected\n", NodesFileLoad::Corrupt},
    };
    for (const auto &c : cases) EXPECT_EQ(parseText(c.line), c.verdict) << c.line;
}

TEST_F(ClusterTest, AnUnknownFlagIsItsOwnVerdict) {
    // The caller panics on it, as on no corrupt file; the reader itself only reports it.
    EXPECT_EQ(parseText(nameOf('m') + " 10.0.0.1:7000@17000 myself,bogus - 0 0 1 connected\n"),
              NodesFileLoad::UnknownFlag);
}

TEST_F(ClusterTest, ShorterSaveLeavesOnlyTheNewText) {
    // Taking every second slot leaves no two neighbours to join into a range, so 8192 single
    // numbers are written and the first file is far longer than the second.
    for (int j = 0; j < CLUSTER_SLOTS; j += 2) clusterAddSlot(myself, j);
    ASSERT_EQ(clusterSaveConfig(0), 0);
    for (int j = 0; j < CLUSTER_SLOTS; j += 2) clusterDelSlot(j);
    ASSERT_EQ(clusterSaveConfig(0), 0);
    FILE *fp = fopen(m_file.c_str(), "r");
    ASSERT_NE(fp, nullptr);
    // Larger than the expected two lines, so any remains of the first save would show up in the
    // comparison.
    std::string text(4096, '\0');
    text.resize(fread(text.data(), 1, text.size(), fp));
    fclose(fp);
    EXPECT_EQ(text, nameOf('m') + " :0@0 myself,master - 0 0 0 connected\nvars currentEpoch 0 lastVoteEpoch 0\n");
}

// Each function is run on a thread marked as not the main one, and must stop at its own check. The
// null arguments are fine for that, because the check has to come before any use of them.
TEST_F(ClusterTest, TheTimerAndTheBusHandlersRefuseToRunOffTheMainLoop) {
    char path[] = "/tmp/tamzo-clusterloop-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_NE(fd, -1);
    close(fd);
    char *savedLogfile = g_pserver->logfile;
    // The log setting points into the local array, so it has to be put back before the test
    // returns.
    g_pserver->logfile = path;
    const std::vector<std::pair<const char *, std::function<void()>>> cases = {
        {"clusterCron", [] { clusterCron(); }},
        {"clusterWriteHandler", [] { clusterWriteHandler(nullptr); }},
        {"clusterLinkConnectHandler", [] { clusterLinkConnectHandler(nullptr); }},
        {"clusterAcceptHandler", [] { clusterAcceptHandler(nullptr, -1, nullptr, AE_READABLE); }},
    };
    for (const auto &[name, run] : cases) {
        // Emptied before each case, so that the text found below can't be the report of the
        // previous one.
        ASSERT_EQ(truncate(path, 0), 0);
        // The statement runs in a child process: the changed settings and the thread mark end with
        // it, and the log file is what carries the report back. That is why the pattern for stderr
        // is empty and the file is read instead.
        EXPECT_DEATH(
            {
                installServerCoreHooks();  // the assertion's report goes to the log
                // Only the assertion's lines are read: no crash report, no memory test.
                g_pserver->crashlog_enabled = 0;
                g_pserver->memcheck_enabled = 0;
                becomeThread(1);
                run();
            },
            "")
            << name;
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        // Stopped by the check, not by whatever a wrong thread would have touched.
        EXPECT_NE(text.str().find("'onMainLoop()' is not true"), std::string::npos) << name << "\n" << text.str();
    }
    g_pserver->logfile = savedLogfile;
    unlink(path);
}

}  // namespace
