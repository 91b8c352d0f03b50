#pragma once
// The sentinel's down detection and failover: the subjective and objective down states, the
// questions to the other sentinels and the votes, replica selection and leader election, the
// failover state machine, and the timer that drives all of it with the links and the scripts.
//
// A master objectively down starts a failover: the sentinels vote per epoch for a leader,
// which promotes the best replica, points the other replicas at it (parallel-syncs at a
// time) and moves its master record to the new address; the others follow its hellos. The
// state machine runs at each timer run, and INFO replies of the replicas move it on.
//
// Thread safety: as for all sentinel state (sentinel.h), only thread 0 under the global lock
// calls in here.

#include "sentinel.h"

// Grants this sentinel's vote for `master` in `req_epoch` to `req_runid` unless it voted in
// that epoch already; the run id it holds its vote for (a new sds, or null) and, in
// *leader_epoch, that vote's epoch.
sds sentinelVoteLeader(sentinelQuarvInstance *master, uint64_t req_epoch, const char *req_runid,
                       uint64_t *leader_epoch);

// Failover choices, from the records alone. sentinelSelectSlave: the replica to promote, or
// null when none is fit (down, disconnected, stale, priority 0, or too long cut from its
// master); among the fit, lower priority, then larger replication offset, then the run id
// (a known one first, then in ascending order ignoring case).
sentinelQuarvInstance *sentinelSelectSlave(sentinelQuarvInstance *master);
// The run id elected for `epoch` (a new sds), or null: the most voted run id among the other
// sentinels' votes of the current epoch and this sentinel's own (given to that run id, or to
// itself when nobody is voted for), winning only with a majority of all voters and at least
// the quorum. A tie keeps the first run id met in the vote table.
sds sentinelGetLeader(sentinelQuarvInstance *master, uint64_t epoch);
// Adds one vote for runid to the table (leaderVotesDictType, which keeps the string without
// copying it: it must outlive the table) and returns its count.
uint64_t sentinelLeaderIncr(dict *counters, sds runid);

// The failover, driven by the timer; all of it requires thread 0 with the global lock.
// sentinelStartFailoverIfNeeded: starts one for a master objectively down without one
// running, unless the last start is less than twice the failover-timeout ago (then logs, once
// per start, when the next may come); 1 when started. sentinelStartFailover: a new epoch and
// the state "wait_start". sentinelFailoverStateMachine: one step of the master's failover,
// if any. sentinelAbortFailover: back to no failover, only up to "wait_promotion"; the start
// time stays, so a retry waits. sentinelFailoverSwitchToPromotedSlave: moves the master record
// to the promoted replica's address (to its own when none) and announces +switch-master; -1,
// with nothing changed or announced, when the address cannot be made.
int sentinelStartFailoverIfNeeded(sentinelQuarvInstance *master);
void sentinelStartFailover(sentinelQuarvInstance *master);
void sentinelFailoverStateMachine(sentinelQuarvInstance *master);
void sentinelAbortFailover(sentinelQuarvInstance *master);
int sentinelFailoverSwitchToPromotedSlave(sentinelQuarvInstance *master);
// Makes the next timer run publish hellos to the master, its replicas and its sentinels; -1
// for a record that is not a master.
int sentinelForceHelloUpdateForMaster(sentinelQuarvInstance *master);
// SENTINEL SIMULATE-FAILURE's crash: logs and ends the process with status 99.
[[noreturn]] void sentinelSimFailureCrash();

// Called from the promoted replica's INFO reporting the master role: the failover moves on to
// reconfiguring the replicas.
void sentinelPromotionDone(sentinelQuarvInstance *promoted);
// Called from a replica's INFO while it is being pointed at the promoted replica.
void sentinelReconfProgress(sentinelQuarvInstance *slave);

// The sentinel's periodic work, from serverCron.
void sentinelTimer();
