#pragma once
// The sentinel's scripts: the master's notification script, handed each warning-level event,
// and its client-reconfiguration script, told of every master switch. Scripts run as child
// processes from a bounded queue that the timer drives: a job that exits with 1 or is killed
// by a signal is retried with a doubling delay, one that runs too long is killed.
//
// Thread safety: the queue is sentinel state: only thread 0 under the global lock touches it.
// A child is forked under the fork lock and calls only execve (and _exit(2) when that fails),
// so it never takes a lock another thread held at the fork.

#include "sentinel.h"

// The role of this sentinel in a failover, for the client-reconfiguration script.
#define SENTINEL_LEADER (1 << 17)
#define SENTINEL_OBSERVER (1 << 18)

// Script queue limits.
#define SENTINEL_SCRIPT_MAX_QUEUE 256
#define SENTINEL_SCRIPT_MAX_RUNNING 16
#define SENTINEL_SCRIPT_MAX_ARGS 16  // the path included
#define SENTINEL_SCRIPT_MAX_RETRY 10
#define SENTINEL_SCRIPT_RETRY_DELAY 30000
#define SENTINEL_SCRIPT_MAX_RUNTIME 60000

#define SENTINEL_SCRIPT_RUNNING 1

// One queued script run, in sentinel.scripts_queue (which owns and frees it).
struct sentinelScriptJob {
    int flags;  // SENTINEL_SCRIPT_RUNNING while a child runs it
    int retry_num;  // runs started so far
    sds *argv;  // the path first, null-terminated
    // 0: due now; while running: when it started; after a failed run: when it runs again.
    mstime_t start_time;
    int pid;  // of the running child, else 0
};

// Script queue. sentinelScheduleScriptExecution takes the path and further arguments up to a
// null (16 in all at most) and queues a job; a queue above its limit drops its oldest job
// that is not running. The timer then runs, in this order: sentinelRunPendingScripts (starts
// due jobs, at most SENTINEL_SCRIPT_MAX_RUNNING at once), sentinelCollectTerminatedScripts
// (reaps ended children without waiting, reschedules or drops their jobs) and
// sentinelKillTimedoutScripts (SIGKILL after SENTINEL_SCRIPT_MAX_RUNTIME).
// Requires: thread 0 with the global lock, as for all sentinel state.
void sentinelScheduleScriptExecution(const char *path, ...);
void sentinelRunPendingScripts();
void sentinelCollectTerminatedScripts();
void sentinelKillTimedoutScripts();
// The delay before a job that has started retry_num runs is tried again.
mstime_t sentinelScriptRetryDelay(int retry_num);
void sentinelReleaseScriptJob(sentinelScriptJob *sj);
// Queues the master's client-reconfiguration script, when it has one, with the master name,
// "leader" (role SENTINEL_LEADER) or "observer", the state and both addresses.
void sentinelCallClientReconfScript(sentinelQuarvInstance *master, int role, const char *state,
                                    const sentinelAddr *from, const sentinelAddr *to);
// The scripts queue's free method.
void releaseScriptJobFromQueue(void *sj);
