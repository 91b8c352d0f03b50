#pragma once
// Sentinel mode: the monitor of masters, their replicas and the other sentinels that watch
// them, run by the same program in place of a data server. Its rooms: this one, whose header
// the others' headers stand on (the state, the records, addresses and events, start-up, the
// configuration lines with their rewrite and flush, and the command table), sentinelscripts (the notification and
// reconfiguration scripts), sentinellinks (the connections to the instances and the periodic
// commands on them), sentineldiscovery (INFO replies and hello messages), sentinelfailover
// (down detection, votes, the failover and the timer that drives them) and sentinelcommands
// (SENTINEL, INFO, ROLE and PUBLISH).
//
// Events are logged, published on a channel named by their type and, at warning level,
// handed to the master's notification script.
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

#include <cstddef>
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

typedef long long mstime_t;

// The periods of the commands sent on the links, which down detection and replica selection
// read too.
#define SENTINEL_PING_PERIOD 1000  // also the least time between two connection attempts
#define SENTINEL_INFO_PERIOD 10000
#define SENTINEL_PUBLISH_PERIOD 2000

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

// Value checks shared by the directives and the commands that set the same values: a whole
// decimal number within [min, max], and a path this process may execute.
bool sentinelParseWholeNumber(const char *s, long long min, long long max, long long *out);
bool sentinelIsExecutable(const char *path);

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
// The current master address: the promoted replica's once a failover reconfigures replicas.
sentinelAddr *sentinelGetCurrentMasterAddress(sentinelQuarvInstance *master);
// Gives the master's down-after period to its replica and sentinel records.
void sentinelPropagateDownAfterPeriod(sentinelQuarvInstance *master);
// Removes the master's sentinel records with that run id; the number removed.
int removeMatchingSentinelFromMaster(sentinelQuarvInstance *master, const char *runid);
// Moves a master to host and port: its replicas stay (less one at the new address) and the
// old address becomes a replica. -1, with nothing changed, when the address cannot be made.
int sentinelResetMasterAndChangeAddress(sentinelQuarvInstance *master, const char *host, int port);

// Addresses: null with errno EINVAL or ENOENT.
// The resolved text of `host` into ip; false when it does not resolve (only numeric text is
// accepted unless resolve-hostnames is on).
bool sentinelResolve(const char *host, char *ip, size_t iplen);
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

// The votes of a leader election (runid to count), a master's renamed commands, and the
// tables of records (the key is the record's own name; removing an entry releases it).
extern dictType leaderVotesDictType, renamedCommandsDictType, instancesDictType;
