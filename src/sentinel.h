#pragma once
// Sentinel mode: the monitor of masters, their replicas and the other sentinels that watch
// them, run by the same program in place of a data server. This room holds the sentinel's
// state (the global record, one record per known instance, their tables and addresses), its
// start-up, its configuration lines with their rewrite and flush, its command table and the
// SENTINEL subcommands; its links to the instances (asynchronous contexts of the client
// library, bound to thread 0's event loop by the adapter here) with the periodic PING, INFO
// and hello, the reading of INFO replies and hello messages (discovery), and the subjective
// and objective down states.
//
// Events are logged, published on a channel named by their type and, at warning level,
// handed to the master's notification script. Scripts run as child processes from a bounded
// queue that the timer drives: a job that exits with 1 or is killed by a signal is retried
// with a doubling delay, one that runs too long is killed. Replica selection and the leader
// count of an election are functions of the records, for the failover.
//
// A master objectively down starts a failover: the sentinels vote per epoch for a leader,
// which promotes the best replica, points the other replicas at it (parallel-syncs at a
// time) and moves its master record to the new address; the others follow its hellos. The
// state machine runs at each timer run, and INFO replies of the replicas move it on.
//
// The durable state lives in the configuration file: every change of it is followed by a
// flush (sentinelFlushConfig), which rewrites the file and syncs it. No value accepted at run
// time can make the rewritten file unreadable: strings that could break a line are quoted.
//
// Thread safety: the configuration is read on the main thread at start-up, before any server
// thread exists. Afterwards every piece of sentinel state is touched only on server thread 0
// under the global lock: by the timer (serverCron), by the sentinel command table, whose
// commands all run on thread 0 since sentinel mode runs one server thread, and by the links'
// reply callbacks, which thread 0's loop runs as plain (not thread-safe) event handlers.
// Script children are forked there too, under the fork lock; a child calls only execve (and
// _exit(2) when it fails), so every descriptor the sentinel opens must be close-on-exec.

#include <cstdint>

#include "dict.h"
#include "sds.h"

struct client;
struct list;
struct quarvAsyncContext;
struct rewriteConfigState;

#define SENTINEL_DEFAULT_PORT 26379
#define SENTINEL_DEFAULT_DOWN_AFTER 30000
#define SENTINEL_DEFAULT_FAILOVER_TIMEOUT (60 * 3 * 1000)
#define SENTINEL_DEFAULT_PARALLEL_SYNCS 1
#define SENTINEL_DEFAULT_SLAVE_PRIORITY 100
#define SENTINEL_HELLO_CHANNEL "__sentinel__:hello"

// Kind and state bits of a record.
#define SRI_MASTER (1 << 0)
#define SRI_SLAVE (1 << 1)
#define SRI_SENTINEL (1 << 2)
#define SRI_S_DOWN (1 << 3)
#define SRI_O_DOWN (1 << 4)
#define SRI_MASTER_DOWN (1 << 5)
#define SRI_FAILOVER_IN_PROGRESS (1 << 6)
#define SRI_PROMOTED (1 << 7)
#define SRI_RECONF_SENT (1 << 8)
#define SRI_RECONF_INPROG (1 << 9)
#define SRI_RECONF_DONE (1 << 10)
#define SRI_FORCE_FAILOVER (1 << 11)
#define SRI_SCRIPT_KILL_SENT (1 << 12)

#define SENTINEL_FAILOVER_STATE_NONE 0
#define SENTINEL_FAILOVER_STATE_WAIT_START 1
#define SENTINEL_FAILOVER_STATE_SELECT_SLAVE 2
#define SENTINEL_FAILOVER_STATE_SEND_SLAVEOF_NOONE 3
#define SENTINEL_FAILOVER_STATE_WAIT_PROMOTION 4
#define SENTINEL_FAILOVER_STATE_RECONF_SLAVES 5
#define SENTINEL_FAILOVER_STATE_UPDATE_CONFIG 6

// Flags of sentinelResetMaster.
#define SENTINEL_RESET_NO_SENTINELS (1 << 0)
#define SENTINEL_GENERATE_EVENT (1 << 16)

// CKQUORUM's verdict bits.
#define SENTINEL_ISQR_NOQUORUM (1 << 0)
#define SENTINEL_ISQR_NOAUTH (1 << 1)

// The bits of sentinel.simfailure_flags (SENTINEL SIMULATE-FAILURE).
#define SENTINEL_SIMFAILURE_CRASH_AFTER_ELECTION (1 << 0)
#define SENTINEL_SIMFAILURE_CRASH_AFTER_PROMOTION (1 << 1)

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

typedef long long mstime_t;

// Where an instance is: the host as written, its numeric text, and a port (0: known to be
// wrong, no connection is attempted).
struct sentinelAddr {
    sds hostname;
    sds ip;
    int port;
};

// The connections to one instance, shared by the records of one sentinel seen under several
// masters. `cc` carries commands; `pc` (masters and replicas only) the hello subscription.
// A context's `data` points back at its link while the link holds it; callbacks that find
// none there belong to a closed connection and do nothing.
struct instanceLink {
    int refcount;
    int disconnected;
    int pending_commands;
    quarvAsyncContext *cc;
    quarvAsyncContext *pc;
    mstime_t cc_conn_time;
    mstime_t pc_conn_time;
    mstime_t pc_last_activity;
    mstime_t last_avail_time;
    mstime_t act_ping_time;
    mstime_t last_ping_time;
    mstime_t last_pong_time;
    mstime_t last_reconn_time;
};

// One monitored master, one of its replicas, or another sentinel watching it.
struct sentinelQuarvInstance {
    int flags;
    sds name;  // master: its name; replica: its address name; sentinel: its run id
    sds runid;
    uint64_t config_epoch;
    sentinelAddr *addr;
    instanceLink *link;
    mstime_t last_pub_time;
    mstime_t last_hello_time;
    mstime_t last_master_down_reply_time;
    mstime_t s_down_since_time;
    mstime_t o_down_since_time;
    mstime_t down_after_period;
    mstime_t info_refresh;
    dict *renamed_commands;
    int role_reported;
    mstime_t role_reported_time;
    mstime_t slave_conf_change_time;
    dict *sentinels;
    dict *slaves;
    unsigned int quorum;
    int parallel_syncs;
    sds auth_pass;
    sds auth_user;
    mstime_t master_link_down_time;
    int slave_priority;
    int replica_announced;
    mstime_t slave_reconf_sent_time;
    sentinelQuarvInstance *master;
    sds slave_master_host;
    int slave_master_port;
    int slave_master_link_status;
    unsigned long long slave_repl_offset;
    sds leader;
    uint64_t leader_epoch;
    uint64_t failover_epoch;
    int failover_state;
    mstime_t failover_state_change_time;
    mstime_t failover_start_time;
    mstime_t failover_timeout;
    mstime_t failover_delay_logged;
    sentinelQuarvInstance *promoted_slave;
    sds notification_script;
    sds client_reconfig_script;
    sds info;
};

// One queued script run, in sentinel.scripts_queue (which owns and frees it).
struct sentinelScriptJob {
    int flags;  // SENTINEL_SCRIPT_RUNNING while a child runs it
    int retry_num;  // runs started so far
    sds *argv;  // the path first, null-terminated
    // 0: due now; while running: when it started; after a failed run: when it runs again.
    mstime_t start_time;
    int pid;  // of the running child, else 0
};

#define SENTINEL_MYID_SIZE 40

// The sentinel's global record.
struct sentinelState {
    char myid[SENTINEL_MYID_SIZE + 1];  // all zero bytes: no id made yet
    uint64_t current_epoch;
    dict *masters;
    int tilt;
    int running_scripts;
    mstime_t tilt_start_time;
    mstime_t previous_time;
    list *scripts_queue;
    sds announce_ip;
    int announce_port;
    unsigned long simfailure_flags;
    int deny_scripts_reconfig;
    sds sentinel_auth_pass;
    sds sentinel_auth_user;
    int resolve_hostnames;
    int announce_hostnames;
};

extern sentinelState sentinel;

// Start-up, in the order main calls them. initSentinelConfig: the sentinel's defaults (port,
// protected mode off). initSentinel: the sentinel's own command table in place of the
// server's, and a fresh global record. sentinelLimitServerThreads: one server thread, with a
// warning when more were configured. loadSentinelConfigFromQueue: applies the queued lines,
// ending the process through the configuration's fatal report on the first bad one.
// sentinelCheckConfigFile: ends the process without a writable configuration file.
// sentinelIsRunning: the id (made and flushed when missing) and the +monitor events.
void initSentinelConfig();
void initSentinel();
void sentinelLimitServerThreads();
void loadSentinelConfigFromQueue();
void sentinelCheckConfigFile();
void sentinelIsRunning();

// A sentinel directive read from the configuration (argv without the word "sentinel"), kept
// with its line until loadSentinelConfigFromQueue.
void queueSentinelConfig(sds *argv, int argc, int linenum, sds line);
// Applies one directive (argv without the word "sentinel"); null, or the reason it is refused.
const char *sentinelHandleConfiguration(sds *argv, int argc);

// The sentinel's lines of a configuration rewrite.
void rewriteConfigSentinelOption(rewriteConfigState *state);
// Rewrites the configuration file and syncs it; a failure is logged and the sentinel goes on.
void sentinelFlushConfig();
// Appends `s` to `out` as a word the configuration reader gives back unchanged: as it is
// when it holds no blank, quote, backslash or byte outside printable ASCII, else quoted.
sds sentinelCatConfigWord(sds out, const char *s);

// Records. createSentinelQuarvInstance returns null with errno EINVAL (bad port), ENOENT
// (host not resolved) or EBUSY (name taken); `master` is required for replicas and sentinels.
sentinelQuarvInstance *createSentinelQuarvInstance(const char *name, int flags, const char *hostname, int port,
                                                   unsigned int quorum, sentinelQuarvInstance *master);
void releaseSentinelQuarvInstance(sentinelQuarvInstance *ri);
sentinelQuarvInstance *sentinelGetMasterByName(const char *name);
void sentinelResetMaster(sentinelQuarvInstance *ri, int flags);
int sentinelResetMastersByPattern(const char *pattern, int flags);
// The reason text of a failed creation, from errno.
const char *sentinelCreateInstanceError(int flags);
// Flag 1 (no quorum) and flag 2 (no majority); *usable gets the usable sentinels, this one
// included.
int sentinelIsQuorumReachable(sentinelQuarvInstance *master, int *usable);
// The replica of `master` at host and port, or null.
sentinelQuarvInstance *sentinelQuarvInstanceLookupSlave(sentinelQuarvInstance *master, const char *host, int port);
// The first record of `instances` with that run id and/or address (null host or run id:
// not compared; one of them is required), or null.
sentinelQuarvInstance *getSentinelQuarvInstanceByAddrAndRunID(dict *instances, const char *host, int port,
                                                              const char *runid);
// Removes the master's sentinel records with that run id; the number removed.
int removeMatchingSentinelFromMaster(sentinelQuarvInstance *master, const char *runid);
// Moves a master to host and port: its replicas stay (less one at the new address) and the
// old address becomes a replica. -1, with nothing changed, when the address cannot be made.
int sentinelResetMasterAndChangeAddress(sentinelQuarvInstance *master, const char *host, int port);

// Reads an INFO reply into the record and reacts to it (new replicas, role changes, run id
// changes, replicas pointed back at their master).
void sentinelRefreshInstanceInfo(sentinelQuarvInstance *ri, const char *info);
// Applies one hello message, from a subscription or from PUBLISH: discovery of sentinels,
// the current epoch and newer master configurations. Malformed messages are ignored.
void sentinelProcessHelloMessage(const char *hello, int hello_len);
// Grants this sentinel's vote for `master` in `req_epoch` to `req_runid` unless it voted in
// that epoch already; the run id it holds its vote for (a new sds, or null) and, in
// *leader_epoch, that vote's epoch.
sds sentinelVoteLeader(sentinelQuarvInstance *master, uint64_t req_epoch, const char *req_runid,
                       uint64_t *leader_epoch);

// Addresses: null with errno EINVAL or ENOENT.
sentinelAddr *createSentinelAddr(const char *hostname, int port);
sentinelAddr *dupSentinelAddr(const sentinelAddr *src);
void releaseSentinelAddr(sentinelAddr *sa);
int sentinelAddrIsEqual(const sentinelAddr *a, const sentinelAddr *b);
// 1 when `host` resolves to the address's ip text.
int sentinelAddrEqualsHostname(const sentinelAddr *a, const char *host);
// The text shown for an address: its host as given with announce-hostnames, else its ip.
const char *announceSentinelAddr(const sentinelAddr *a);
// "host:port", or "[host]:port" when the text holds a colon.
sds announceSentinelAddrAndPort(const sentinelAddr *a);

// Logs an event, publishes it on the channel named by its type (unless at debug level) and,
// at warning level, queues the master's notification script with the type and text. A
// format starting with "%@" gets the record's description in its place; the text is cut at
// 1023 bytes.
// (No printf format check: "%@" is not a printf conversion.)
void sentinelEvent(int level, const char *type, sentinelQuarvInstance *ri, const char *fmt, ...);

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

// The sentinel's periodic work, from serverCron.
void sentinelTimer();

// The handlers of the sentinel command table.
void sentinelCommand(client *c);
void sentinelInfoCommand(client *c);
void sentinelRoleCommand(client *c);
void sentinelPublishCommand(client *c);

// The votes of a leader election (runid to count), a master's renamed commands, and the
// tables of records (the key is the record's own name; removing an entry releases it).
extern dictType leaderVotesDictType, renamedCommandsDictType, instancesDictType;
