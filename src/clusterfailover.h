#pragma once
// Failure detection and automatic failover in cluster mode: the PFAIL a node sets on a peer
// that leaves its PING unanswered, the FAIL verdict once a majority of the masters that serve
// slots agree (and its undo), the election by which a replica of a failed master takes over
// its slots, and the votes masters give to such replicas. The decisions that need no bus are
// separate functions taking the time and the counts as arguments, so that they can be checked
// in-process.
//
// Thread safety: everything requires the global lock and runs on thread 0 (the cron, the
// deferred before-sleep work and the processing of bus messages all run there).
//
// Invariants:
// - A node is never in PFAIL and FAIL at once: FAIL replaces PFAIL.
// - A master votes at most once per current epoch (lastVoteEpoch) and at most once per twice
//   the node timeout for replicas of one master (that master's voted_time).

#include <ctime>

#include "cluster.h"
#include "clustermsg.h"

// Why a replica cannot fail over now (cant_failover_reason).
#define CLUSTER_CANT_FAILOVER_NONE 0
#define CLUSTER_CANT_FAILOVER_DATA_AGE 1
#define CLUSTER_CANT_FAILOVER_WAITING_DELAY 2
#define CLUSTER_CANT_FAILOVER_EXPIRED 3
#define CLUSTER_CANT_FAILOVER_WAITING_VOTES 4

// ---- Decisions ----

// The majority of size masters serving slots.
int clusterQuorum(int size);
// Whether `reports` valid failure reports from other masters, with this node's own view when
// it is a master, make a FAIL verdict among size masters.
bool clusterFailQuorumReached(int reports, bool myselfIsMaster, int size);
// Whether a node whose PING went out at ping_sent and from which data last came at
// data_received is silent beyond the node timeout at now.
bool clusterNodeSilent(long long ping_sent, long long data_received, long long now, long long node_timeout);
// The replica's view of how old its data is, in ms: the time since the master link last
// carried something (linkUp) or since it went down, less the node timeout once beyond it.
long long clusterReplicaDataAge(bool linkUp, time_t now, time_t lastinteraction, time_t down_since,
                                long long node_timeout);
// Whether data of that age is too old for an automatic failover (a factor of 0 never is).
bool clusterReplicaDataTooOld(long long data_age, long long node_timeout, long long validity_factor,
                              long long ping_period_seconds);
// The wait before a replica of the given rank asks for votes; rnd is any random number.
long long clusterElectionDelay(int rank, long long rnd);
// How many of master's replicas other than me (without "nofailover") announced an offset
// beyond myoffset: 0 is the most up-to-date replica.
int clusterReplicaRank(const clusterNode *master, const clusterNode *me, long long myoffset);

// Replica migration's choice over the node table at now. The target is the first orphaned
// master that serves slots (a master not in FAIL, a migration target, without a replica out of
// FAIL); every orphan's orphaned_time is set when it was 0, every other node's cleared. The
// candidate is the replica with the smallest name among me and the replicas of the masters
// with max_slaves replicas out of FAIL: the one that moves, so that replicas do not all go.
clusterNode *clusterMigrationTarget(long long now);
const clusterNode *clusterMigrationCandidate(const clusterNode *me, int max_slaves);

// Reasons a master refuses its vote, in the order they are checked.
enum class VoteRefusal { None, OldEpoch, AlreadyVoted, RequesterIsMaster, UnknownMaster, MasterUp, TooSoon, SlotEpoch };
// The verdict on node's request carrying hdr's epochs, slots and flags at now. On TooSoon
// *detail is the time left in ms; on SlotEpoch, the slot whose owner has a greater epoch.
VoteRefusal clusterVoteRefusal(const clusterNode *node, const clustermsg::Header &hdr, long long now, long long *detail);

// ---- Failure detection ----

// The FAIL verdict on a node in PFAIL once the quorum of reports is reached: broadcast FAIL.
void markNodeAsFailingIfNeeded(clusterNode *node);
// A node in FAIL that answers again: FAIL goes at once for a replica or a master without
// slots, and for a master with slots only when nobody took them over for twice the node
// timeout. Requires: node is in FAIL.
void clearNodeFailureIfNeeded(clusterNode *node);
// The cron's check of one node with a PING pending: PFAIL when it is silent beyond the node
// timeout. True when PFAIL was set.
bool clusterMarkPfailIfSilent(clusterNode *node, long long now);

// ---- Elections and votes ----

// This replica's processed replication offset, as its messages announce it.
long long clusterMyReplOffset();
int clusterGetSlaveRank();
void clusterLogCantFailover(int reason);
// The replica's election: called by the cron and by the deferred work (an acknowledgement
// arrived); it delays, asks for votes, counts them and promotes this node when it won.
void clusterHandleSlaveFailover();
// The replica's manual failover: once the paused master's offset is known and this replica
// has processed the stream up to it, the election may start.
void clusterHandleManualFailover();
// Moves this replica to an orphaned master when its own master keeps more than the migration
// barrier of replicas and this node is the chosen one. Requires: this node is a replica.
void clusterHandleSlaveMigration(int max_slaves);
// This replica takes its master's slots and becomes a master with them.
void clusterFailoverReplaceYourMaster();
// A master's answer to node's auth request (hdr is the request's header).
void clusterSendFailoverAuthIfNeeded(clusterNode *node, const clustermsg::Header &hdr);
