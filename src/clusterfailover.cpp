// Failure detection, replica elections, votes and the promotion of a replica that won.

#include "clusterfailover.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "clusterbus.h"
#include "clusterconfig.h"
#include "replica.h"
#include "serverlog.h"

namespace {

// Carries a failing node from first suspicion to its replacement. Silence sets PFAIL, a quorum
// turns that into FAIL, and a replica of the failed master then works through
// clusterHandleSlaveFailover. That handler is called repeatedly and keeps its place in the
// failover_auth_* fields: schedule, wait, request votes, count them, take over. Masters answer the
// requests in clusterSendFailoverAuthIfNeeded. A manual failover runs the same election, but the
// mf_* fields let it go ahead while the master is up and without the delay. Separately, a spare
// replica may move to a master that has none left.
constexpr long long kElectionFixedDelayMs = 500;
constexpr long long kElectionRandomDelayMs = 500;
constexpr long long kRankDelayMs = 1000;
// A master in FAIL for less than the node timeout plus this gives no reason to complain yet.
constexpr long long kCantFailoverQuietMs = 5000;
// An orphan waits this long for a failover or an operator before a replica moves to it.
constexpr long long kReplicaMigrationDelayMs = 5000;
constexpr time_t kCantFailoverLogPeriodSeconds = 300;

clusterState *cs() { return g_pserver->cluster; }
long long nodeTimeout() { return g_pserver->cluster_node_timeout; }
// Twice the node timeout but at least two seconds: 15000 gives 30000, and 500 gives 2000 rather
// than 1000.
long long authTimeout() { return std::max(nodeTimeout() * 2, 2000LL); }

bool nodeIsMaster(const clusterNode *n) { return n->flags & CLUSTER_NODE_MASTER; }
bool nodeIsSlave(const clusterNode *n) { return n->flags & CLUSTER_NODE_SLAVE; }
bool nodeFailed(const clusterNode *n) { return n->flags & CLUSTER_NODE_FAIL; }
bool nodeTimedOut(const clusterNode *n) { return n->flags & CLUSTER_NODE_PFAIL; }

// The election fields are changed in several steps, so the handler insists on the global lock and
// on the main event loop's thread.
void assertOnMainLoop() {
    serverAssert(GlobalLocksAcquired());
    serverAssert(serverTL == &g_pserver->rgthreadvar[IDX_EVENT_LOOP_MAIN]);
}

}  // namespace

// ---- Decisions ----

int clusterQuorum(int size) { return size / 2 + 1; }

// With size 5 the quorum is 5 / 2 + 1 = 3: two reports are enough when this node is a master,
// since its own view adds one, while a replica needs three from others.
bool clusterFailQuorumReached(int reports, bool myselfIsMaster, int size) {
    return reports + (myselfIsMaster ? 1 : 0) >= clusterQuorum(size);
}

// With a ping sent at 3000, data received at 15000, now at 20000 and a timeout of 10000, the
// smaller of 17000 and 5000 is 5000, so the node is not silent. Both times must be older than the
// timeout.
bool clusterNodeSilent(long long ping_sent, long long data_received, long long now, long long node_timeout) {
    // Zero means no ping is waiting for an answer, so there is nothing to time.
    if (ping_sent == 0) return false;
    // Any data counts as a sign of life, not only the PONG: a busy link may be slow to answer.
    return std::min(now - ping_sent, now - data_received) > node_timeout;
}

long long clusterReplicaDataAge(bool linkUp, time_t now, time_t lastinteraction, time_t down_since,
                                long long node_timeout) {
    // The times come in seconds and the result is in milliseconds. With a timeout of 15000, a link
    // down for 60 seconds gives 60000 - 15000 = 45000, while an interaction 4 seconds ago stays
    // 4000.
    long long age = (static_cast<long long>(now) - static_cast<long long>(linkUp ? lastinteraction : down_since)) * 1000;
    // The master was silent for the node timeout before it could be called failing: that
    // time is no fault of the replica's.
    if (age > node_timeout) age -= node_timeout;
    return age;
}

// A factor of 0 switches the limit off. With a timeout of 15000, a factor of 10 and a ping period
// of 10 seconds, data may be up to 160000 ms old.
bool clusterReplicaDataTooOld(long long data_age, long long node_timeout, long long validity_factor,
                              long long ping_period_seconds) {
    return validity_factor != 0 && data_age > node_timeout * validity_factor + ping_period_seconds * 1000;
}

// Rank 2 with rnd 1234 gives 500 + 234 + 2000 = 2734 ms. The random part stays below 500 and a
// rank step is 1000, so a better rank gets the earlier start, and the random part separates
// replicas of equal rank. The remainder of a negative rnd is negative, hence the sign change.
long long clusterElectionDelay(int rank, long long rnd) {
    const long long spread = rnd % kElectionRandomDelayMs;
    return kElectionFixedDelayMs + (spread < 0 ? -spread : spread) + rank * kRankDelayMs;
}

// The rank is the number of eligible replicas with a strictly greater offset: offsets 100, 90 and
// 90 give ranks 0, 1 and 1. Replicas flagged NOFAILOVER are not counted, so nobody waits for them.
int clusterReplicaRank(const clusterNode *master, const clusterNode *me, long long myoffset) {
    if (master == nullptr) return 0;
    return static_cast<int>(std::count_if(master->slaves.begin(), master->slaves.end(), [&](const clusterNode *s) {
        return s != me && !(s->flags & CLUSTER_NODE_NOFAILOVER) && s->repl_offset > myoffset;
    }));
}

// Besides picking a target, this keeps orphaned_time current for the whole table, so the walk goes
// on after a target is found. The clock starts when a master is first seen without working
// replicas and is cleared as soon as that no longer holds.
clusterNode *clusterMigrationTarget(long long now) {
    clusterNode *target = nullptr;
    dictIterator *di = dictGetIterator(cs()->nodes);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        clusterNode *n = static_cast<clusterNode *>(dictGetVal(de));
        const bool orphaned = nodeIsMaster(n) && !nodeFailed(n) && (n->flags & CLUSTER_NODE_MIGRATE_TO) &&
                              clusterCountNonFailingSlaves(n) == 0;
        if (!orphaned) {
            n->orphaned_time = 0;
            continue;
        }
        // The first orphan with slots wins; one without slots has nothing to serve, though its
        // clock runs as well.
        if (target == nullptr && n->numslots > 0) target = n;
        if (n->orphaned_time == 0) n->orphaned_time = now;
    }
    dictReleaseIterator(di);
    return target;
}

// Picks the replica with the smallest name among those of the masters with max_slaves working
// replicas. Nodes with the same view reach the same answer, so one replica moves and not several.
// Starting from me makes this node the answer when no smaller name turns up.
const clusterNode *clusterMigrationCandidate(const clusterNode *me, int max_slaves) {
    const clusterNode *candidate = me;
    dictIterator *di = dictGetIterator(cs()->nodes);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        const clusterNode *n = static_cast<const clusterNode *>(dictGetVal(de));
        if (!nodeIsMaster(n) || clusterCountNonFailingSlaves(n) != max_slaves) continue;
        for (const clusterNode *s : n->slaves)
            if (memcmp(s->name, candidate->name, CLUSTER_NAMELEN) < 0) candidate = s;
    }
    dictReleaseIterator(di);
    return candidate;
}

// Judges a request without changing the state; the first refusal that applies is returned. detail
// is written in two cases: the milliseconds left for TooSoon and the slot number for SlotEpoch.
VoteRefusal clusterVoteRefusal(const clusterNode *node, const clustermsg::Header &hdr, long long now, long long *detail) {
    const clusterState *state = cs();
    const clusterNode *master = node->slaveof;
    const bool force_ack = hdr.mflags[0] & CLUSTERMSG_FLAG0_FORCEACK;
    if (hdr.currentEpoch < state->currentEpoch) return VoteRefusal::OldEpoch;
    // Granting a vote sets lastVoteEpoch to the current epoch, so a second request in the same
    // epoch ends here.
    if (state->lastVoteEpoch == state->currentEpoch) return VoteRefusal::AlreadyVoted;
    if (nodeIsMaster(node)) return VoteRefusal::RequesterIsMaster;
    if (master == nullptr) return VoteRefusal::UnknownMaster;
    // The flag in the request lets a replica be elected while its master is still up.
    if (!nodeFailed(master) && !force_ack) return VoteRefusal::MasterUp;
    // Two replicas of one master elected in a row would fight over its slots: the second
    // waits until the first had time to tell everybody.
    if (now - master->voted_time < nodeTimeout() * 2) {
        *detail = nodeTimeout() * 2 - (now - master->voted_time);
        return VoteRefusal::TooSoon;
    }
    // A replica with an old view must not take slots that have moved on since.
    for (int j = 0; j < CLUSTER_SLOTS; j++) {
        if (!bitmapTestBit(hdr.myslots, j)) continue;
        const clusterNode *owner = state->slots[j];
        // An equal epoch does not refuse the vote, and neither does a slot without an owner; only
        // an owner with a newer epoch than the requester's does.
        if (owner == nullptr || owner->configEpoch <= hdr.configEpoch) continue;
        *detail = j;
        return VoteRefusal::SlotEpoch;
    }
    return VoteRefusal::None;
}

// ---- Failure detection ----

void markNodeAsFailingIfNeeded(clusterNode *node) {
    // Reports from others are not enough: this node must have found the target silent itself
    // before it calls it failing.
    if (!nodeTimedOut(node) || nodeFailed(node)) return;
    if (!clusterFailQuorumReached(clusterNodeFailureReportsCount(node), nodeIsMaster(myself), cs()->size)) return;
    serverLog(LL_NOTICE, "Marking node %.40s as failing (quorum reached).", node->name);
    // FAIL replaces PFAIL, so the two are not set together here.
    node->flags &= ~CLUSTER_NODE_PFAIL;
    node->flags |= CLUSTER_NODE_FAIL;
    // Starts the period in which clearNodeFailureIfNeeded keeps a master with slots in FAIL.
    node->fail_time = clusterClock();
    // Everybody takes the verdict at once, even nodes that do not see the failure themselves.
    clusterSendFail(node->name);
    clusterDoBeforeSleep(CLUSTER_TODO_UPDATE_STATE | CLUSTER_TODO_SAVE_CONFIG);
}

void clearNodeFailureIfNeeded(clusterNode *node) {
    serverAssert(nodeFailed(node));
    const long long now = clusterClock();
    // Nobody takes over from a replica or a master without slots: it may go back at once.
    if (nodeIsSlave(node) || node->numslots == 0) {
        serverLog(LL_NOTICE, "Clear FAIL state for node %.40s: %s is reachable again.", node->name,
                  nodeIsSlave(node) ? "replica" : "master without slots");
        node->flags &= ~CLUSTER_NODE_FAIL;
        clusterDoBeforeSleep(CLUSTER_TODO_UPDATE_STATE | CLUSTER_TODO_SAVE_CONFIG);
        return;
    }
    // A master with slots keeps FAIL while a replica may still take over; when none did in
    // that time, serving its slots again beats leaving them down.
    if (now - node->fail_time > nodeTimeout() * 2) {
        serverLog(LL_NOTICE,
                  "Clear FAIL state for node %.40s: is reachable again and nobody is serving its slots after some "
                  "time.",
                  node->name);
        node->flags &= ~CLUSTER_NODE_FAIL;
        clusterDoBeforeSleep(CLUSTER_TODO_UPDATE_STATE | CLUSTER_TODO_SAVE_CONFIG);
    }
}

// True just when the flag is newly set, so a caller can react to the change and not to a silence
// that goes on.
bool clusterMarkPfailIfSilent(clusterNode *node, long long now) {
    if (!clusterNodeSilent(node->ping_sent, node->data_received, now, nodeTimeout())) return false;
    if (node->flags & (CLUSTER_NODE_PFAIL | CLUSTER_NODE_FAIL)) return false;
    serverLog(LL_DEBUG, "*** NODE %.40s possibly failing", node->name);
    node->flags |= CLUSTER_NODE_PFAIL;
    return true;
}

// ---- Elections and votes ----

long long clusterMyReplOffset() {
    // A replica's offset is how far it has processed its master's stream. After the link is lost
    // the cached master still holds it; without that fallback a replica would rank as if it had no
    // data exactly when its master has died.
    if (!nodeIsSlave(myself)) return g_pserver->master_repl_offset;
    long long offset = 0;
    if (quarvMaster *mi = getFirstMaster(); mi != nullptr) {
        if (mi->masterhost != nullptr && mi->master != nullptr)
            offset = mi->master->repl.reploff;
        else if (mi->cached_master != nullptr)
            offset = mi->cached_master->repl.reploff;
    }
    // A negative offset is reported as 0.
    return std::max(offset, 0LL);
}

int clusterGetSlaveRank() {
    serverAssert(nodeIsSlave(myself));
    return clusterReplicaRank(myself->slaveof, myself, clusterMyReplOffset());
}

// Repeats one reason at most once in 300 seconds, while a changed reason gets past that limit at
// once.
void clusterLogCantFailover(int reason) {
    static time_t s_lastlogTime = 0;
    clusterState *state = cs();
    if (reason == state->cant_failover_reason && time(nullptr) - s_lastlogTime < kCantFailoverLogPeriodSeconds)
        return;
    // Stored before the quiet check, so the reason is on record even when nothing is logged.
    state->cant_failover_reason = reason;
    // Right after the master failed, waiting is the normal course: not worth a warning.
    const clusterNode *master = myself->slaveof;
    if (master != nullptr && nodeFailed(master) && clusterClock() - master->fail_time < nodeTimeout() + kCantFailoverQuietMs)
        return;
    const char *msg;
    switch (reason) {
    case CLUSTER_CANT_FAILOVER_DATA_AGE:
        msg = "Disconnected from master for longer than allowed. Please check the 'cluster-replica-validity-factor' "
              "configuration option.";
        break;
    case CLUSTER_CANT_FAILOVER_WAITING_DELAY: msg = "Waiting the delay before I can start a new failover."; break;
    case CLUSTER_CANT_FAILOVER_EXPIRED: msg = "Failover attempt expired."; break;
    case CLUSTER_CANT_FAILOVER_WAITING_VOTES: msg = "Waiting for votes, but majority still not reached."; break;
    default: msg = "Unknown reason code."; break;
    }
    // Set only when a line is written; a message held back after a fresh failure does not use up
    // the period.
    s_lastlogTime = time(nullptr);
    serverLog(LL_WARNING, "Currently unable to failover: %s", msg);
}

// Takes the election one step further per call and returns; the next call resumes from the stored
// times and counters. Any return before the vote count leaves the node a replica.
void clusterHandleSlaveFailover() {
    assertOnMainLoop();
    clusterState *state = cs();
    const long long now = clusterClock();
    // Negative while the scheduled start lies ahead, so neither of the age tests below applies
    // during the delay.
    const long long auth_age = now - state->failover_auth_time;
    const bool manual_failover = state->mf_end != 0 && state->mf_can_start;
    const long long auth_timeout = authTimeout();
    // With a node timeout of 15000, votes count for 30000 ms after the start and a new attempt is
    // set up after 60000; in between the attempt stands as expired.
    const long long auth_retry_time = auth_timeout * 2;
    state->todo_before_sleep &= ~CLUSTER_TODO_HANDLE_FAILOVER;

    clusterNode *master = myself->slaveof;
    // Being told not to fail over blocks the automatic case but not a manual one. A master without
    // slots leaves nothing to take over.
    if (nodeIsMaster(myself) || master == nullptr || (!nodeFailed(master) && !manual_failover) ||
        (g_pserver->cluster_slave_no_failover && !manual_failover) || master->numslots == 0) {
        state->cant_failover_reason = CLUSTER_CANT_FAILOVER_NONE;
        return;
    }

    // Without a master record there is no knowing how old the data is: no election on it.
    quarvMaster *mi = getFirstMaster();
    if (mi == nullptr) {
        clusterLogCantFailover(CLUSTER_CANT_FAILOVER_DATA_AGE);
        return;
    }
    // linkUp also establishes that mi->master is not null, which the age computation relies on.
    const bool linkUp = mi->repl_state == REPL_STATE_CONNECTED && mi->master != nullptr;
    const long long data_age = clusterReplicaDataAge(linkUp, g_pserver->unixtime.load(),
                                                     linkUp ? mi->master->lastinteraction : 0, mi->repl_down_since,
                                                     nodeTimeout());
    if (clusterReplicaDataTooOld(data_age, nodeTimeout(), g_pserver->cluster_slave_validity_factor,
                                 g_pserver->repl_ping_slave_period) &&
        !manual_failover) {
        clusterLogCantFailover(CLUSTER_CANT_FAILOVER_DATA_AGE);
        return;
    }

    // True for a first attempt, when no recent start is stored, and for one whose retry time has
    // passed. The old votes are dropped before the new start is set.
    if (auth_age > auth_retry_time) {
        state->failover_auth_count = 0;
        state->failover_auth_sent = 0;
        if (manual_failover) {
            // A manual failover starts now with rank 0, and the request before sleep brings the
            // handler back without waiting for the next cron run.
            state->failover_auth_time = now;
            state->failover_auth_rank = 0;
            clusterDoBeforeSleep(CLUSTER_TODO_HANDLE_FAILOVER);
        } else {
            state->failover_auth_rank = clusterGetSlaveRank();
            state->failover_auth_time = now + clusterElectionDelay(state->failover_auth_rank, random());
        }
        serverLog(LL_WARNING, "Start of election delayed for %lld milliseconds (rank #%d, offset %lld).",
                  state->failover_auth_time - now, state->failover_auth_rank, clusterMyReplOffset());
        // The other replicas learn our offset, so that each can rank itself.
        clusterBroadcastPong(CLUSTER_BROADCAST_LOCAL_SLAVES);
        return;
    }

    // A replica that learned of better ones since it ranked itself waits longer.
    if (!state->failover_auth_sent && state->mf_end == 0) {
        const int newrank = clusterGetSlaveRank();
        if (newrank > state->failover_auth_rank) {
            const long long added = (newrank - state->failover_auth_rank) * kRankDelayMs;
            state->failover_auth_time += added;
            state->failover_auth_rank = newrank;
            serverLog(LL_WARNING, "Replica rank updated to #%d, added %lld milliseconds of delay.", newrank, added);
        }
    }

    if (now < state->failover_auth_time) {
        clusterLogCantFailover(CLUSTER_CANT_FAILOVER_WAITING_DELAY);
        return;
    }
    if (auth_age > auth_timeout) {
        clusterLogCantFailover(CLUSTER_CANT_FAILOVER_EXPIRED);
        return;
    }

    if (!state->failover_auth_sent) {
        // The election gets an epoch of its own, since a master grants one vote per epoch.
        state->currentEpoch++;
        state->failover_auth_epoch = state->currentEpoch;
        serverLog(LL_WARNING, "Starting a failover election for epoch %llu.",
                  static_cast<unsigned long long>(state->currentEpoch));
        clusterRequestFailoverAuth();
        state->failover_auth_sent = 1;
        // The raised epoch goes to disk with a sync, so that a restart does not fall back to the
        // earlier one.
        clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG | CLUSTER_TODO_UPDATE_STATE | CLUSTER_TODO_FSYNC_CONFIG);
        return;
    }

    if (state->failover_auth_count >= clusterQuorum(state->size)) {
        serverLog(LL_WARNING, "Failover election won: I'm the new master.");
        // Uses the epoch the votes were given for, as currentEpoch may have risen since the
        // request.
        if (myself->configEpoch < state->failover_auth_epoch) {
            myself->configEpoch = state->failover_auth_epoch;
            serverLog(LL_WARNING, "configEpoch set to %llu after successful failover",
                      static_cast<unsigned long long>(myself->configEpoch));
        }
        clusterFailoverReplaceYourMaster();
    } else {
        clusterLogCantFailover(CLUSTER_CANT_FAILOVER_WAITING_VOTES);
    }
}

void clusterHandleManualFailover() {
    clusterState *state = cs();
    // Nothing to do when no manual failover is running, when it has already been cleared to start,
    // or while the master's offset is still unknown (-1).
    if (state->mf_end == 0 || state->mf_can_start || state->mf_master_offset == -1) return;
    // Equal offsets mean this replica has processed the stream up to the point the master named,
    // so taking over loses none of it.
    if (state->mf_master_offset == clusterMyReplOffset()) {
        state->mf_can_start = 1;
        serverLog(LL_WARNING, "All master replication stream processed, manual failover can start.");
        clusterDoBeforeSleep(CLUSTER_TODO_HANDLE_FAILOVER);
    } else {
        // Not there yet: look again before the next sleep rather than at the next cron run.
        clusterDoBeforeSleep(CLUSTER_TODO_HANDLE_MANUALFAILOVER);
    }
}

void clusterHandleSlaveMigration(int max_slaves) {
    clusterState *state = cs();
    serverAssert(nodeIsSlave(myself));
    clusterNode *mymaster = myself->slaveof;
    if (state->state != CLUSTER_OK || mymaster == nullptr) return;

    // This node counts itself when it is healthy. With a barrier of 1 there must be two working
    // replicas, so that one stays behind with the present master.
    const int okslaves = static_cast<int>(std::count_if(mymaster->slaves.begin(), mymaster->slaves.end(),
                                                        [](const clusterNode *s) { return !nodeTimedOut(s) && !nodeFailed(s); }));
    if (okslaves <= g_pserver->cluster_migration_barrier) return;

    const long long now = clusterClock();
    clusterNode *target = clusterMigrationTarget(now);
    const clusterNode *candidate = clusterMigrationCandidate(myself, max_slaves);
    // orphaned_time is set to now on the first sighting, so a move needs a later call more than
    // 5000 ms after it. A failover or a new replica in that time clears the clock.
    if (target != nullptr && candidate == myself && now - target->orphaned_time > kReplicaMigrationDelayMs &&
        !(g_pserver->cluster_module_flags & CLUSTER_MODULE_FLAG_NO_FAILOVER)) {
        serverLog(LL_WARNING, "Migrating to orphaned master %.40s", target->name);
        clusterSetMaster(target);
        clusterDoBeforeSleep(CLUSTER_TODO_UPDATE_STATE | CLUSTER_TODO_SAVE_CONFIG);
    }
}

void clusterFailoverReplaceYourMaster() {
    // Fetched before the role changes, because the slots are still to be read from the old master
    // afterwards.
    clusterNode *oldmaster = myself->slaveof;
    if (nodeIsMaster(myself) || oldmaster == nullptr) return;

    clusterSetNodeAsMaster(myself);
    if (quarvMaster *mi = getFirstMaster(); mi != nullptr) replicationUnsetMaster(mi);

    // Walks the old master's own bits, so slots that belong to other nodes are left alone; each
    // slot is released before it is claimed.
    for (int j = 0; j < CLUSTER_SLOTS; j++) {
        if (!clusterNodeGetSlotBit(oldmaster, j)) continue;
        clusterDelSlot(j);
        clusterAddSlot(myself, j);
    }

    // Runs after the slots have moved, so that the cluster state is judged by the new ownership.
    clusterUpdateState();
    // Written and synced before the broadcast: a crash right after the announcement must not bring
    // this node back as a replica.
    clusterSaveConfigOrDie(1);
    // The new owner of the slots, with its new epoch, is known everywhere at once.
    clusterBroadcastPong(CLUSTER_BROADCAST_ALL);
    // Ends a manual failover, if one led here, now that the takeover is complete.
    resetManualFailover();
}

// Answers a replica's request for a vote. A refusal is logged here and not sent, so the requester
// simply counts one vote fewer.
void clusterSendFailoverAuthIfNeeded(clusterNode *node, const clustermsg::Header &hdr) {
    clusterState *state = cs();
    // Only masters that serve slots have a say.
    if (nodeIsSlave(myself) || myself->numslots == 0) return;

    const long long now = clusterClock();
    long long detail = 0;
    const unsigned long long req_epoch = hdr.currentEpoch;
    const unsigned long long cur_epoch = state->currentEpoch;
    switch (clusterVoteRefusal(node, hdr, now, &detail)) {
    case VoteRefusal::OldEpoch:
        serverLog(LL_WARNING, "Failover auth denied to %.40s: reqEpoch (%llu) < curEpoch(%llu)", node->name, req_epoch,
                  cur_epoch);
        return;
    case VoteRefusal::AlreadyVoted:
        serverLog(LL_WARNING, "Failover auth denied to %.40s: already voted for epoch %llu", node->name, cur_epoch);
        return;
    case VoteRefusal::RequesterIsMaster:
        serverLog(LL_WARNING, "Failover auth denied to %.40s: it is a master node", node->name);
        return;
    case VoteRefusal::UnknownMaster:
        serverLog(LL_WARNING, "Failover auth denied to %.40s: I don't know its master", node->name);
        return;
    case VoteRefusal::MasterUp:
        serverLog(LL_WARNING, "Failover auth denied to %.40s: its master is up", node->name);
        return;
    case VoteRefusal::TooSoon:
        serverLog(LL_WARNING, "Failover auth denied to %.40s: can't vote about this master before %lld milliseconds",
                  node->name, detail);
        return;
    case VoteRefusal::SlotEpoch: {
        // SlotEpoch is returned only for a slot with an owner, so reading state->slots[slot] in
        // the message is sound.
        const int slot = static_cast<int>(detail);
        serverLog(LL_WARNING, "Failover auth denied to %.40s: slot %d epoch (%llu) > reqEpoch (%llu)", node->name,
                  slot, static_cast<unsigned long long>(state->slots[slot]->configEpoch),
                  static_cast<unsigned long long>(hdr.configEpoch));
        return;
    }
    case VoteRefusal::None: break;
    }

    // Recorded before the vote goes out; this is what refuses the next request in the same epoch.
    state->lastVoteEpoch = state->currentEpoch;
    // slaveof is set here because UnknownMaster was ruled out. The time starts the pause of two
    // node timeouts for other replicas of this master.
    node->slaveof->voted_time = now;
    // The vote must outlast a restart, or this node could vote a second time in the same epoch.
    clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG | CLUSTER_TODO_FSYNC_CONFIG);
    clusterSendFailoverAuth(node);
    serverLog(LL_WARNING, "Failover auth granted to %.40s for epoch %llu", node->name, cur_epoch);
}
