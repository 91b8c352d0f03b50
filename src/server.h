#pragma once
// The server's state: its mutable state (`quarvServer`, reached through g_pserver), its
// process-wide settings (`quarvServerConst`, the global cserver), each server thread's private
// state (`quarvServerThreadVars`, reached through the thread-local serverTL), the results and
// limits every component shares, the shared reply objects and the globals. The functions
// declared here are server.cpp's: creating that state, the cached clocks, the
// per-second metrics and the hash-table types of sds keys; beside them, a few inline readers
// of the state.
//
// What goes where: a declaration lives in the header of the source that defines it
// (src/X.h for src/X.cpp). This header grows only by state fields, in their subsystem's group
// of quarvServer, and the constants naming their values. A new subsystem fills the header and
// source that already stand for it.
//
// Thread safety:
// - Fields of quarvServer are guarded by the global lock (g_lock) unless their group or their
//   type says otherwise. The cached clocks are relaxed atomics: the time thread and the server
//   threads store them, every thread reads them, and no other data is published through them.
// - cserver is filled at start-up on the main thread before any other thread exists; CONFIG
//   SET changes some fields later under the global lock. A setting CONFIG SET can change is
//   stored with a relaxed atomic store (config.h); a thread reading it without the global lock
//   loads it with loadSettingRelaxed. Fields of both structures that threads read or count
//   without the lock are atomics (std::atomic or __atomic builtins at every access).
// - serverTL points at the calling thread's entry of g_pserver->rgthreadvar (or at
//   modulethreadvar); only that thread touches its entry, except clients_pending_write, which
//   any thread may append to under lockPendingWrite.
//
// Results follow the server convention: C_OK (0) for success and C_ERR (-1) for failure.

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <vector>

#include "adlist.h"
#include "ae.h"
#include "aelocker.h"
#include "connection.h"
#include "corehooks.h"
#include "dict.h"
#include "fastlock.h"
#include "gc.h"
#include "rax.h"
#include "sds.h"
#include "zmalloc.h"

struct client;
struct quarvServer;
struct quarvObject;
class quarvDb;
struct quarvMaster;
struct user;
class AsyncWorkQueue;
class IStorage;
class IStorageFactory;
class quarvDbPersistentDataSnapshot;
class expireEntry;
struct quarvCommand;
struct clusterState;
struct slotKeyIndex;
struct lua_State;
typedef quarvObject qobj;
typedef quarvObject robj;
class qobj_sharedptr;

// ---- Results and limits ----

#define C_OK 0
#define C_ERR -1

#define CONFIG_MAX_THREADS 16
// Thread 0 runs serverCron and owns the Unix socket.
#define IDX_EVENT_LOOP_MAIN 0
#define CONFIG_BINDADDR_MAX 16
#define CONFIG_DEFAULT_DBNUM 16
#define CONFIG_DEFAULT_HZ 10
#define CONFIG_RUN_ID_SIZE 40
// The steps of a coordinated FAILOVER (failover_state).
#define NO_FAILOVER 0
#define FAILOVER_WAIT_FOR_SYNC 1  // writes paused until the target acknowledged everything
#define FAILOVER_IN_PROGRESS 2    // this server is becoming the target's replica
// Event-loop slots beyond maxclients: listeners, replication links, child pipes and the files
// the server opens itself all take descriptors beside the clients'.
#define CONFIG_FDSET_INCR 128
// A hash table filled below this percent of its slots is shrunk to give memory back; far below
// the 100% at which tables grow, so a table near one size does not grow and shrink in turn.
#define HASHTABLE_MIN_FILL 10
#define NET_IP_STR_LEN 46
#define NET_ADDR_STR_LEN (NET_IP_STR_LEN + 32)
#define NET_PEER_ID_LEN (NET_ADDR_STR_LEN + 32)
#define NET_ERR_LEN 256

#define PROTO_REPLY_CHUNK_BYTES (16 * 1024)  // the fixed buffer and the smallest reply block
#define PROTO_ASYNC_REPLY_CHUNK_BYTES 1024   // smallest cross-thread reply block
#define PROTO_SHARED_SELECT_CMDS 10
#define OBJ_SHARED_INTEGERS 10000
#define OBJ_SHARED_BULKHDR_LEN 32
#define NET_MAX_WRITES_PER_EVENT (1024 * 64)
#define LONG_STR_SIZE 21

// ---- Log levels ----

#define LL_DEBUG 0
#define LL_VERBOSE 1
#define LL_NOTICE 2
#define LL_WARNING 3
#define LL_RAW (1 << 10)  // written unchanged: no prefix, no newline
#define LOG_MAX_LEN 1024  // one message, terminator included

// ---- Client output classes ----

// Client classes for output-buffer limits; a master link uses the normal limits.
#define CLIENT_CLASS_NORMAL 0
#define CLIENT_CLASS_REPLICA 1
#define CLIENT_CLASS_PUBSUB 2
#define CLIENT_CLASS_MASTER 3
#define CLIENT_CLASS_OBUF_COUNT 3

// ---- Child processes, metrics and the MVCC clock ----

// Child process types.
#define CHILD_TYPE_NONE 0
#define CHILD_TYPE_QDB 1
#define CHILD_TYPE_AOF 2
#define CHILD_TYPE_LDB 3
#define CHILD_TYPE_MODULE 4

// Per-second metrics.
#define STATS_METRIC_SAMPLES 16
#define STATS_METRIC_COMMAND 0
#define STATS_METRIC_NET_INPUT 1
#define STATS_METRIC_NET_OUTPUT 2
#define STATS_METRIC_COUNT 3

// The recent peak of client buffers is kept per second over this many seconds.
#define CLIENTS_PEAK_MEM_USAGE_SLOTS 8

// The MVCC timestamp: milliseconds in the upper 44 bits, a counter in the lower 20.
#define MVCC_MS_SHIFT 20

// The LRU clock: Unix seconds modulo 2^LRU_BITS, the width of a value's access clock.
#define LRU_BITS 24
#define LRU_CLOCK_MAX ((1 << LRU_BITS) - 1)

// ---- Output-buffer limits ----

struct clientBufferLimitsConfig {
    unsigned long long hard_limit_bytes;
    unsigned long long soft_limit_bytes;
    time_t soft_limit_seconds;
};
extern const clientBufferLimitsConfig clientBufferLimitsDefaults[CLIENT_CLASS_OBUF_COUNT];

// ---- Server thread state ----

struct socketFds {
    int fd[CONFIG_BINDADDR_MAX];
    int count;
};

typedef GarbageCollectorCollection<quarvDbPersistentDataSnapshot> serverGarbageCollector;

struct quarvServerThreadVars {
    aeEventLoop *el = nullptr;
    socketFds ipfd = {};
    socketFds tlsfd = {};
    int in_eval = 0;
    int in_exec = 0;
    std::vector<client *> clients_pending_write;  // guarded by lockPendingWrite
    list *unblocked_clients = nullptr;
    list *clients_pending_asyncwrite = nullptr;  // global lock
    int cclients = 0;
    int cclientsReplica = 0;
    client *current_client = nullptr;
    long fixed_time_expire = 0;
    client *lua_client = nullptr;
    fastlock lockPendingWrite;
    char neterr[NET_ERR_LEN] = {0};
    uint64_t commandsExecuted = 0;
    serverGarbageCollector::Epoch gcEpoch;
    // The thread's read snapshot of each database, by quarvDb::idxSnapshotCache (not by number).
    const quarvDbPersistentDataSnapshot **rgdbSnapshot = nullptr;
    long long stat_total_error_replies = 0;
    // Keyspace hits and misses of reads served from a snapshot without the global lock; INFO
    // adds them to the global counts. The owning thread adds, INFO and RESETSTAT read and
    // reset from other threads: relaxed atomics.
    std::atomic<long long> stat_snapshot_keyspace_hits{0};
    std::atomic<long long> stat_snapshot_keyspace_misses{0};
    long long prev_err_count = 0;
    bool fRetrySetAofEvent = false;
    bool modulesEnabledThisAeLoop = false;
    bool disable_async_commands = false;
    std::vector<client *> vecclientsProcess;
    dictAsyncRehashCtl *rehashCtl = nullptr;
    int qdb_key_save_delay = 0;
};

struct saveparam {
    time_t seconds;
    int changes;
};

struct instMetric {
    long long last_sample_time;
    long long last_sample_count;
    long long samples[STATS_METRIC_SAMPLES];
    int idx;
};

struct mallocStats {
    size_t zmalloc_used;
    size_t process_rss;
    size_t allocator_allocated;
    size_t allocator_active;
    size_t allocator_resident;
};

// ---- OOM score classes ----

#define OOM_SCORE_ADJ_NO 0
#define OOM_SCORE_RELATIVE 1
#define OOM_SCORE_ADJ_ABSOLUTE 2

#define CONFIG_OOM_MASTER 0
#define CONFIG_OOM_REPLICA 1
#define CONFIG_OOM_BGCHILD 2
#define CONFIG_OOM_COUNT 3

// ---- Process-wide settings ----

struct quarvServerConst {
    pid_t pid = 0;
    time_t stat_starttime = 0;
    pthread_t main_thread_id = {};
    pthread_t time_thread_id = {};
    char *configfile = nullptr;
    char *executable = nullptr;
    char **exec_argv = nullptr;
    int cthreads = 1;
    bool fThreadAffinity = false;
    int threadAffinityOffset = 0;
    char *pidfile = nullptr;

    // Command rows the core propagates or compares by address. initServerConfig sets each
    // from its original name (so rename-command leaves them in place); none is null after it.
    quarvCommand *delCommand = nullptr, *multiCommand = nullptr, *lpushCommand = nullptr, *lpopCommand = nullptr,
                 *rpopCommand = nullptr, *zpopminCommand = nullptr, *zpopmaxCommand = nullptr,
                 *sremCommand = nullptr, *execCommand = nullptr, *expireCommand = nullptr,
                 *pexpireCommand = nullptr, *xclaimCommand = nullptr, *xgroupCommand = nullptr,
                 *rreplayCommand = nullptr, *rpoplpushCommand = nullptr, *hdelCommand = nullptr,
                 *zremCommand = nullptr, *lmoveCommand = nullptr, *discardCommand = nullptr,
                 *resetCommand = nullptr, *evalCommand = nullptr, *evalshaCommand = nullptr,
                 *pingCommand = nullptr, *subscribeCommand = nullptr, *unsubscribeCommand = nullptr,
                 *psubscribeCommand = nullptr, *punsubscribeCommand = nullptr, *syncCommand = nullptr,
                 *watchCommand = nullptr, *askingCommand = nullptr, *clientCommand = nullptr;

    char *default_masteruser = nullptr;
    char *default_masterauth = nullptr;
    int verbosity = LL_NOTICE;
    int maxidletime = 0;
    int tcpkeepalive = 0;
    int active_expire_enabled = 1;
    int active_expire_effort = 1;
    int jemalloc_bg_thread = 1;
    size_t client_max_querybuf_len = 1024 * 1024 * 1024;
    int dbnum = CONFIG_DEFAULT_DBNUM;
    int supervised = 0;
    int supervised_mode = 0;
    int daemonize = 0;
    int sanitize_dump_payload = 0;
    int skip_checksum_validation = 0;
    int set_proc_title = 1;
    char *proc_title_template = nullptr;
    clientBufferLimitsConfig client_obuf_limits[CLIENT_CLASS_OBUF_COUNT] = {};
    unsigned long long system_memory_size = 0;
    unsigned char uuid[16] = {0};
    int enable_motd = 0;
    int delete_on_evict = 0;
    int thread_min_client_threshold = 0;
    int multimaster_no_forward = 0;
    int storage_memory_model = 0;
    char *storage_conf = nullptr;
    int fForkBgSave = 0;
    int time_thread_priority = 0;
    long long repl_backlog_disk_size = 0;
    int force_backlog_disk = 0;

    // server threads, listeners and accept: settings until the configuration table sets them.
    int fActiveClientBalancing = 1;      // active-client-balancing
    int replicaWeightingFactor = 2;      // replica-weighting-factor
    int protected_mode = 1;              // protected-mode
    int tls_auth_clients = 1;            // tls-auth-clients
    char *server_cpulist = nullptr;      // server-cpulist

    // configuration targets: process-wide settings of the configuration table.
    int active_defrag_enabled = 0;
    int active_defrag_cycle_min = 1;
    int active_defrag_cycle_max = 25;
    int active_defrag_threshold_lower = 10;
    int active_defrag_threshold_upper = 100;
    unsigned long active_defrag_max_scan_fields = 1000;
    size_t active_defrag_ignore_bytes = 100 * 1024 * 1024;
};

// ---- Settings other components read ----
// A setting CONFIG SET can change is stored with a relaxed atomic store; a thread without the
// global lock reads it with loadSettingRelaxed. Relaxed is enough: a setting publishes no other
// data.

// Reads an integer setting on a thread that does not hold the global lock.
template <typename T> inline T loadSettingRelaxed(T &setting) {
    return std::atomic_ref<T>(setting).load(std::memory_order_relaxed);
}

// Values of the enumerated settings that other components test.
#define REPL_DISKLESS_LOAD_DISABLED 0
#define REPL_DISKLESS_LOAD_WHEN_DB_EMPTY 1
#define REPL_DISKLESS_LOAD_SWAPDB 2

// appendfsync (aof_fsync), and the append-only file's state (aof_state).
#define AOF_FSYNC_NO 0
#define AOF_FSYNC_ALWAYS 1
#define AOF_FSYNC_EVERYSEC 2
#define AOF_OFF 0
#define AOF_ON 1
#define AOF_WAIT_REWRITE 2  // switched on, waiting for the first rewrite to finish

// Keyspace-notification classes (notify_keyspace_events); notify.h publishes them.
#define NOTIFY_KEYSPACE (1 << 0)
#define NOTIFY_KEYEVENT (1 << 1)
#define NOTIFY_GENERIC (1 << 2)
#define NOTIFY_STRING (1 << 3)
#define NOTIFY_LIST (1 << 4)
#define NOTIFY_SET (1 << 5)
#define NOTIFY_HASH (1 << 6)
#define NOTIFY_ZSET (1 << 7)
#define NOTIFY_EXPIRED (1 << 8)
#define NOTIFY_EVICTED (1 << 9)
#define NOTIFY_STREAM (1 << 10)
#define NOTIFY_KEY_MISS (1 << 11)
#define NOTIFY_LOADED (1 << 12)
#define NOTIFY_MODULE (1 << 13)  // no built-in event uses it; module events may

// Every class a letter names: g$lshzxetd.
#define NOTIFY_ALL                                                                                              \
    (NOTIFY_GENERIC | NOTIFY_STRING | NOTIFY_LIST | NOTIFY_SET | NOTIFY_HASH | NOTIFY_ZSET | NOTIFY_EXPIRED | \
     NOTIFY_EVICTED | NOTIFY_STREAM | NOTIFY_MODULE)

// maxmemory-policy: bit 0 LRU, bit 1 LFU, bit 2 all keys, bits 8 and up the policy number.
#define MAXMEMORY_FLAG_LRU (1 << 0)
#define MAXMEMORY_FLAG_LFU (1 << 1)
#define MAXMEMORY_FLAG_ALLKEYS (1 << 2)
#define MAXMEMORY_VOLATILE_LRU ((0 << 8) | MAXMEMORY_FLAG_LRU)
#define MAXMEMORY_VOLATILE_LFU ((1 << 8) | MAXMEMORY_FLAG_LFU)
#define MAXMEMORY_VOLATILE_TTL (2 << 8)
#define MAXMEMORY_VOLATILE_RANDOM (3 << 8)
#define MAXMEMORY_ALLKEYS_LRU ((4 << 8) | MAXMEMORY_FLAG_LRU | MAXMEMORY_FLAG_ALLKEYS)
#define MAXMEMORY_ALLKEYS_LFU ((5 << 8) | MAXMEMORY_FLAG_LFU | MAXMEMORY_FLAG_ALLKEYS)
#define MAXMEMORY_ALLKEYS_RANDOM ((6 << 8) | MAXMEMORY_FLAG_ALLKEYS)
#define MAXMEMORY_NO_EVICTION (7 << 8)

#define STORAGE_WRITEBACK 0
#define STORAGE_WRITETHROUGH 1

#define SANITIZE_DUMP_NO 0
#define SANITIZE_DUMP_YES 1
#define SANITIZE_DUMP_CLIENTS 2

#define TLS_CLIENT_AUTH_NO 0
#define TLS_CLIENT_AUTH_YES 1
#define TLS_CLIENT_AUTH_OPTIONAL 2

// The reported version text: the build's, unless version-override replaced it.
extern const char *TAMZO_SET_VERSION;
// The save points, for the defaults and the configuration loader.
void appendServerSaveParams(time_t seconds, int changes);
void resetServerSaveParams();
// fn(name, length) for each name of tls-allowlist, in byte order.
void forEachAllowlistName(const std::function<void(const char *, size_t)> &fn);

// ---- Extra propagated commands ----

// A module named by a loadmodule line, loaded by the module system after start-up.
struct moduleLoadQueueEntry {
    sds path;
    struct quarvObject **argv;  // one reference each
    int argc;
};

// One extra command queued by alsoPropagate; argv holds one reference per argument.
struct quarvOp {
    qobj **argv;
    int argc, dbid, target;
    quarvCommand *cmd;
};

struct quarvOpArray {
    quarvOp *ops = nullptr;
    int numops = 0;
};

// ---- The server's mutable state ----

// Fields that a configuration row targets start at zero here: initConfigValues writes each
// row's default at start-up, so the table is the one place a default is stated.
struct quarvServer {
    // Clock and cron. The clocks are atomics: the time thread and every server thread store them.
    int dynamic_hz = 0;
    int config_hz = 0;
    std::atomic<int> hz{CONFIG_DEFAULT_HZ};
    int cronloops = 0;
    std::atomic<unsigned> lruclock{0};
    std::atomic<long> unixtime{0};
    std::atomic<long long> mstime{0};
    std::atomic<long long> ustime{0};
    long timezone = 0;
    std::atomic<int> daylight_active{0};
    long long blocked_last_cron = 0;
    int blocking_op_nesting = 0;
    long long events_processed_while_blocked = 0;

    // Process and child processes. Global lock; the flags a signal handler sets are atomics.
    mode_t umask = 0;
    int in_fork_child = CHILD_TYPE_NONE;
    pid_t child_pid = -1;
    int child_type = CHILD_TYPE_NONE;
    std::atomic<int> shutdown_asap{0};
    int config_soft_shutdown = 0;
    std::atomic<bool> soft_shutdown{false};  // set from a signal handler
    int sentinel_mode = 0;
    std::atomic<int> loading{0};
    long long stat_fork_time = 0;
    double stat_fork_rate = 0;
    long long stat_total_forks = 0;
    int child_info_pipe[2] = {-1, -1};
    // Progress of the mutually exclusive child, reset by each fork.
    size_t stat_current_cow_bytes = 0;
    long long stat_current_cow_updated = 0;
    size_t stat_current_save_keys_processed = 0;
    size_t stat_current_save_keys_total = 0;
    double stat_module_progress = 0;
    char runid[CONFIG_RUN_ID_SIZE + 1] = {0};
    size_t initial_memory_usage = 0;
    size_t stat_module_cow_bytes = 0;

    // Threads. Each entry of rgthreadvar belongs to its thread (see quarvServerThreadVars).
    quarvServerThreadVars rgthreadvar[CONFIG_MAX_THREADS];
    quarvServerThreadVars modulethreadvar;
    pthread_t rgthread[CONFIG_MAX_THREADS] = {};

    // Keyspace and storage provider. Global lock; mvcc_tstamp is atomic.
    quarvDb **db = nullptr;
    IStorage *metadataDb = nullptr;
    IStorageFactory *m_pstorageFactory = nullptr;
    long long storage_flush_period = 0;
    long long snapshot_slip = 0;
    std::atomic<uint64_t> mvcc_tstamp{0};
    long long stat_keyspace_hits = 0;
    long long stat_keyspace_misses = 0;
    long long stat_expiredkeys = 0;
    int key_load_delay = 0;
    int activerehashing = 0;
    unsigned long long maxstorage = 0;
    long long rand_total_threshold = 0;
    int prefetch_enabled = 0;
    int memcheck_enabled = 0;
    int multithread_load_enabled = 0;
    int flash_disable_key_cache = 0;
    double stat_expired_stale_perc = 0;
    long long stat_expired_time_cap_reached_count = 0;
    long long stat_expire_cycle_time_used = 0;  // microseconds
    std::atomic<long long> stat_storage_provider_read_hits{0};
    std::atomic<long long> stat_storage_provider_read_misses{0};

    // Commands and dispatch. Global lock. The two command tables are also read without it (the
    // asynchronous read path), so a table once published is never changed: a change publishes a
    // new table and hands the old one to the garbage collector.
    std::atomic<dict *> commands{nullptr};
    std::atomic<dict *> orig_commands{nullptr};
    std::atomic<long long> stat_numcommands{0};  // relaxed: commands run without the lock count too
    long long stat_unexpected_error_replies = 0;
    instMetric inst_metric[STATS_METRIC_COUNT] = {};
    rax *errors = nullptr;  // error code -> count
    quarvOpArray also_propagate;
    int propagate_in_transaction = 0;
    int replication_allowed = 1;
    int client_pause_in_transaction = 0;
    int fWriteDuringActiveLoad = 0;
    int enable_async_commands = 0;
    long long latency_monitor_threshold = 0;
    long long slowlog_log_slower_than = 0;
    unsigned long slowlog_max_len = 0;
    list *slowlog = nullptr;           // slowlogEntry *, newest first
    long long slowlog_entry_id = 0;    // the id of the next entry; never reset
    dict *latency_events = nullptr;    // event name -> latencyTimeSeries *

    // Clients and listeners. Global lock; clients_to_close under g_lockasyncfree.
    list *clients = nullptr;
    list *clients_to_close = nullptr;  // guarded by g_lockasyncfree
    list *monitors = nullptr;
    // listLength(monitors), stored under the global lock after each change, for threads that
    // decide without the lock whether a command may skip the monitor feed.
    std::atomic<unsigned long> monitorCount{0};
    list *paused_clients = nullptr;
    rax *clients_timeout_table = nullptr;
    rax *clients_index = nullptr;
    int client_pause_type = 0;
    long long client_pause_end_time = 0;
    // Each party's own pause, of which the two fields above are the sum (clientpause.h).
    int client_pause_type_by[3] = {};
    long long client_pause_end_by[3] = {};
    std::atomic<uint64_t> next_client_id{1};
    unsigned int maxclients = 0;
    int port = 0;
    int tls_port = 0;
    int tcp_backlog = 0;
    char *bindaddr[CONFIG_BINDADDR_MAX] = {};
    int bindaddr_count = 0;
    char *unixsocket = nullptr;
    mode_t unixsocketperm = 0;
    int sofd = -1;
    socketFds cfd = {};
    long long stat_numconnections = 0;
    long long stat_rejected_conn = 0;
    std::atomic<long long> stat_net_input_bytes{0};
    std::atomic<long long> stat_net_output_bytes{0};
    size_t stat_clients_type_memory[CLIENT_CLASS_MASTER + 1] = {};
    std::atomic<long long> stat_total_reads_processed{0};
    std::atomic<long long> stat_total_writes_processed{0};
    long long proto_max_bulk_len = 0;
    size_t tracking_table_max_keys = 0;
    unsigned int loading_process_events_interval_keys = 0;
    unsigned long loading_process_events_interval_bytes = 0;
    // The largest client buffers clientsCron saw, one slot per second (unixtime % slots).
    size_t ClientsPeakMemInput[CLIENTS_PEAK_MEM_USAGE_SLOTS] = {};
    size_t ClientsPeakMemOutput[CLIENTS_PEAK_MEM_USAGE_SLOTS] = {};
    unsigned int blocked_clients = 0;
    unsigned int blocked_clients_by_type[8] = {};  // by block type (blocked.h)
    list *ready_keys = nullptr;                    // readyList entries to serve (blocked.h)
    unsigned int tracking_clients = 0;
    dict *pubsub_channels = nullptr;  // channel -> subscribers (pubsub.h)
    dict *pubsub_patterns = nullptr;  // pattern -> subscribers (pubsub.h)
    int notify_keyspace_events = 0;       // notification class bits

    // Memory, eviction and defragmentation. Global lock.
    size_t stat_peak_memory = 0;
    mallocStats cron_malloc_stats = {};
    long long stat_dump_payload_sanitizations = 0;
    unsigned long long maxmemory = 0;
    int lazyfree_lazy_eviction = 0;
    int lazyfree_lazy_expire = 0;
    int lazyfree_lazy_server_del = 0;
    int lazyfree_lazy_user_del = 0;
    int lazyfree_lazy_user_flush = 0;
    int maxmemory_policy = 0;  // noeviction
    int maxmemory_samples = 0;
    int maxmemory_eviction_tenacity = 0;
    int lfu_log_factor = 0;
    int lfu_decay_time = 0;
    int active_defrag_running = 0;  // CPU percent granted, 0 when idle
    long long stat_evictedkeys = 0;
    long long stat_active_defrag_hits = 0;
    long long stat_active_defrag_misses = 0;
    long long stat_active_defrag_key_hits = 0;
    long long stat_active_defrag_key_misses = 0;
    long long stat_active_defrag_scanned = 0;  // keys and collection elements visited

    // Data-type encodings. Global lock.
    int list_max_ziplist_size = 0;
    int list_compress_depth = 0;
    size_t hash_max_ziplist_entries = 0;
    size_t hash_max_ziplist_value = 0;
    size_t set_max_intset_entries = 0;
    size_t zset_max_ziplist_entries = 0;
    size_t zset_max_ziplist_value = 0;
    size_t hll_sparse_max_bytes = 0;
    long long stream_node_max_entries = 0;
    size_t stream_node_max_bytes = 0;

    // SORT's comparison parameters, set for the length of one sort: qsort's comparator takes
    // no context. Global lock.
    int sort_desc = 0;
    int sort_alpha = 0;
    int sort_bypattern = 0;
    int sort_store = 0;

    // Snapshot files. Global lock; qdbThreadVars as its fields say.
    saveparam *saveparams = nullptr;
    int saveparamslen = 0;
    long long dirty = 0;
    long long dirty_before_bgsave = 0;  // dirty when the running background save began
    time_t lastsave = 0;
    time_t lastbgsave_try = 0;
    char *qdb_filename = nullptr;
    char *qdb_s3bucketpath = nullptr;
    int qdb_child_type = 0;
    int qdb_bgsave_scheduled = 0;
    // A background snapshot save run on a thread (use-fork off) instead of a child.
    struct {
        std::atomic<bool> fQdbThreadCancel{false};
        std::atomic<bool> fDone{false};
        int tmpfileNum = 0;  // read by the second-SIGINT handler to name the temporary file
        pthread_t qdb_child_thread = {};
        int fQdbThreadActive = 0;  // any background snapshot save, by child or by thread
        // A cancel is joining the thread with the global lock let go: nobody else may join it.
        bool fJoining = false;
    } qdbThreadVars;
    // The snapshot streamed to replicas' sockets: the writer fills the data pipe, thread 0
    // relays it to the connections of the transfer (a slot empties when its replica drops).
    // Global lock; qdb_pipe_numconns_writing also moves on the replicas' threads under it.
    int qdb_pipe_read = -1;          // read end of the data pipe, non-blocking
    int qdb_child_exit_pipe = -1;    // closing it (or a byte) lets the writer end
    connection **qdb_pipe_conns = nullptr;
    int qdb_pipe_numconns = 0;
    int qdb_pipe_numconns_writing = 0;
    char *qdb_pipe_buff = nullptr;   // the relay's buffer, 16384 bytes
    int qdb_pipe_bufflen = 0;
    int stop_writes_on_bgsave_err = 0;
    int lastbgsave_status = C_OK;
    int qdb_checksum = 0;
    int qdb_compression = 0;
    int qdb_del_sync_files = 0;
    int qdb_save_incremental_fsync = 0;
    int qdb_key_save_delay = 0;
    int allowQdbResizeOp = 0;
    char *bgsave_cpulist = nullptr;
    size_t stat_qdb_cow_bytes = 0;
    time_t qdb_save_time_last = -1;   // seconds the last snapshot took
    time_t qdb_save_time_start = -1;  // start of the running one
    long long qdb_save_latency = 0;   // ms: the start of a background save, then its length
    time_t loading_start_time = 0;
    off_t loading_total_bytes = 0;
    off_t loading_qdb_used_mem = 0;
    off_t loading_loaded_bytes = 0;

    // Append-only file. Global lock.
    int aof_rewrite_scheduled = 0;
    int aof_fd = -1;
    long long aof_flush_postponed_start = 0;
    off_t aof_current_size = 0;
    off_t aof_rewrite_base_size = 0;
    int aof_state = 0;
    int aof_fsync = 0;
    int aof_last_write_status = C_OK;
    int aof_bio_fsync_status = C_OK;
    int aof_last_write_errno = 0;
    int aof_bio_fsync_errno = 0;
    int aof_enabled = 0;
    char *aof_filename = nullptr;
    int aof_rewrite_perc = 0;
    off_t aof_rewrite_min_size = 0;
    int aof_rewrite_incremental_fsync = 0;
    int aof_no_fsync_on_rewrite = 0;
    int aof_load_truncated = 0;
    int aof_use_qdb_preamble = 0;
    char *aof_rewrite_cpulist = nullptr;
    size_t stat_aof_cow_bytes = 0;
    time_t aof_rewrite_time_last = -1;
    time_t aof_rewrite_time_start = -1;
    int aof_lastbgrewrite_status = C_OK;
    sds aof_buf = nullptr;
    unsigned long aof_delayed_fsync = 0;
    int aof_selected_db = -1;          // database last selected in the file
    off_t aof_fsync_offset = 0;        // aof_current_size at the last requested sync
    time_t aof_last_fsync = 0;
    int aof_flush_sleep = 0;           // DEBUG: microseconds before each write
    // The rewrite: its buffer of commands not yet sent to the child and the pipes to it.
    list *aof_rewrite_buf_blocks = nullptr;
    int aof_pipe_write_data_to_child = -1;
    int aof_pipe_read_data_from_parent = -1;
    int aof_pipe_write_ack_to_parent = -1;
    int aof_pipe_read_ack_from_child = -1;
    int aof_pipe_write_ack_to_child = -1;
    int aof_pipe_read_ack_from_parent = -1;
    aeEventLoop *el_alf_pip_read_ack_from_child = nullptr;
    int aof_stop_sending_diff = 0;
    sds aof_child_diff = nullptr;      // in the rewrite child only
    int aof_rewrite_pending = 0;

    // Replication. Global lock; the backlog also under repl_backlog_lock.
    list *slaves = nullptr;
    int failover_state = 0;  // NO_FAILOVER, FAILOVER_WAIT_FOR_SYNC or FAILOVER_IN_PROGRESS
    long long failover_end_time = 0;  // absolute deadline in ms; 0 when none was given
    bool force_failover = false;  // at the deadline, fail over even to a target not in sync
    char *target_replica_host = nullptr;  // the chosen target; null until one is chosen
    int target_replica_port = 0;
    list *masters = nullptr;
    char replid[CONFIG_RUN_ID_SIZE + 1] = {0};
    char replid2[CONFIG_RUN_ID_SIZE + 1] = {0};
    long long master_repl_offset = 0;
    long long second_replid_offset = -1;
    char *repl_backlog = nullptr;       // the memory buffer or repl_backlog_disk
    char *repl_backlog_disk = nullptr;  // the disk mapping, made once and kept for the process
    long long repl_backlog_size = 0;
    long long repl_backlog_config_size = 0;  // the configured size; the backlog may grow past it
    long long repl_backlog_idx = 0;
    long long repl_backlog_histlen = 0;
    fastlock repl_backlog_lock;
    time_t repl_no_slaves_since = 0;
    // The open replication batch's start: propagate.h's batch functions and replication's
    // flush alone touch it.
    long long repl_batch_offStart = -1;
    long long repl_batch_idxStart = -1;
    list *clients_waiting_acks = nullptr;  // clients in WAIT
    int get_ack_from_slaves = 0;           // ask replicas for an ack before the next wait
    // The digests of scripts the replicas and the append-only file have had by body: a set, and
    // the same digests newest first, so the oldest goes when the cache is full.
    dict *repl_scriptcache_dict = nullptr;
    list *repl_scriptcache_fifo = nullptr;
    unsigned int repl_scriptcache_size = 0;
    int slaveseldb = -1;                   // database last selected in the replication stream
    int repl_min_slaves_to_write = 0;
    int repl_min_slaves_max_lag = 0;
    int repl_good_slaves_count = 0;
    int repl_slave_ro = 0;
    int repl_serve_stale_data = 0;
    int fActiveReplica = 0;
    int repl_disable_tcp_nodelay = 0;
    int repl_diskless_sync = 0;
    int repl_diskless_sync_delay = 0;
    int repl_diskless_load = 0;
    int repl_slave_lazy_flush = 0;
    int repl_slave_ignore_maxmemory = 0;
    int repl_timeout = 0;
    int repl_ping_slave_period = 0;
    int repl_quorum = 0;
    time_t repl_backlog_time_limit = 0;
    int slave_priority = 0;
    int slave_announce_port = 0;
    char *slave_announce_ip = nullptr;
    int replica_announced = 0;
    int enable_multimaster = 0;
    long long stat_sync_full = 0;
    long long stat_sync_partial_ok = 0;
    long long stat_sync_partial_err = 0;
    long long repl_backlog_off = 0;  // offset of the backlog's first byte
    // The byte after offset o sits at index (o - repl_backlog_start) mod repl_backlog_size.
    long long repl_backlog_start = 0;
    // Lowest repl_curr_off of the replicas taking the stream at the last check; -1: none.
    // Atomic: the writers and the cron read it outside the batch.
    std::atomic<long long> repl_lowest_off{-1};

    // Cluster. Global lock.
    int cluster_enabled = 0;
    clusterState *cluster = nullptr;  // created by clusterInit in cluster mode
    slotKeyIndex *slot_keys = nullptr;  // the hash-slot key index (slotindex.h): cluster mode only
    int cluster_require_full_coverage = 0;
    int cluster_slave_no_failover = 0;
    int cluster_slave_validity_factor = 0;
    int cluster_migration_barrier = 0;
    int cluster_allow_reads_when_down = 0;
    int cluster_allow_replica_migration = 0;
    int cluster_module_flags = 0;  // CLUSTER_MODULE_FLAG_*, set by modules and never cleared
    long long cluster_node_timeout = 0;
    char *cluster_announce_ip = nullptr;
    int cluster_announce_port = 0;
    int cluster_announce_bus_port = 0;
    int cluster_announce_tls_port = 0;
    char *cluster_configfile = nullptr;   // null reads as "nodes.conf"
    int cluster_config_file_lock_fd = -1;  // the nodes file, locked for the life of the process
    dict *migrate_cached_sockets = nullptr;  // MIGRATE's connections by "host:port" (clustermigrate.h)

    // Scripting. Global lock: a busy script lets it go only inside processEventsWhileBlocked,
    // and whoever takes it meanwhile (SCRIPT KILL, the busy refusals) reads and sets these under
    // it. lua_timedout is atomic: dispatch also reads it for reads served off the lock.
    lua_State *lua = nullptr;               // the one interpreter
    dict *lua_scripts = nullptr;            // digest (sds) -> body (string object)
    unsigned long long lua_scripts_mem = 0; // digests' allocations and bodies' strings
    int lua_always_replicate_commands = 0;
    std::atomic<int> lua_timedout{0};
    client *lua_caller = nullptr;
    const char *lua_cur_script = nullptr;   // the running script's digest
    int lua_oom = 0;
    long long lua_time_limit = 0;
    long long lua_time_start = 0;           // monotonic microseconds
    long long lua_time_snapshot = 0;        // wall-clock milliseconds: the script's "now"
    int lua_write_dirty = 0;
    int lua_random_dirty = 0;
    int lua_replicate_commands = 0;
    int lua_multi_emitted = 0;
    int lua_repl = 0;                       // PROPAGATE_* targets of the script's effects
    int lua_kill = 0;                       // SCRIPT KILL asked the busy script to end

    // Access control. Global lock.
    unsigned long acllog_max_len = 0;
    char *acl_filename = nullptr;
    int acl_pubsub_default = 0;  // allchannels
    sds requirepass = nullptr;

    // TLS. Global lock.
    int tls_cluster = 0;
    int tls_replication = 0;
    int tls_rotation = 0;
    // What the TLS contexts are built from; texts are owned, null when unset.
    struct tlsContextConfig {
        char *cert_file = nullptr;
        char *key_file = nullptr;
        char *key_file_pass = nullptr;
        char *client_cert_file = nullptr;
        char *client_key_file = nullptr;
        char *client_key_file_pass = nullptr;
        char *dh_params_file = nullptr;
        char *ca_cert_file = nullptr;
        char *ca_cert_dir = nullptr;
        char *protocols = nullptr;
        char *ciphers = nullptr;
        char *ciphersuites = nullptr;
        int prefer_server_ciphers = 0;
        int session_caching = 1;
        int session_cache_size = 20 * 1024;
        int session_cache_timeout = 300;
        // Modification times (seconds) of the files the contexts were last built from, for
        // rotation; those of unset paths are never compared.
        time_t cert_file_last_modified = 0;
        time_t key_file_last_modified = 0;
        time_t client_cert_file_last_modified = 0;
        time_t client_key_file_last_modified = 0;
        time_t ca_cert_file_last_modified = 0;
        time_t ca_cert_dir_last_modified = 0;
    } tls_ctx_config;
    rax *tls_allowlist = nullptr;         // names as keys, in byte order; null when empty

    // Modules. Global lock.
    list *loadmodule_queue = nullptr;     // moduleLoadQueueEntry *, consumed by the module system

    // Logging. Global lock.
    char *logfile = nullptr;
    int syslog_enabled = 0;
    char *syslog_ident = nullptr;
    int syslog_facility = 0;
    int crashlog_enabled = 0;
    int use_exit_on_panic = 0;
    int watchdog_period = 0;
    int always_show_logo = 0;

    // Background work. The collector is created by the keyspace, which knows the snapshot type;
    // until then replaced bucket arrays are freed at once. The lock-contention samples are
    // written by work-queue threads and read by INFO: relaxed atomics, each sample stands alone.
    serverGarbageCollector *garbageCollector = nullptr;
    AsyncWorkQueue *asyncworkqueue = nullptr;
    std::atomic<uint16_t> rglockSamples[64] = {};
    std::atomic<uint32_t> ilockRingHead{0};  // the next slot, modulo 64
    char *bio_cpulist = nullptr;

    // Process environment: OOM score, transparent huge pages and ignored warnings. Global lock.
    int oom_score_adj_base = 0;  // the score the process had at start
    int oom_score_adj_values[CONFIG_OOM_COUNT] = {0, 200, 800};
    int oom_score_adj = 0;
    int disable_thp = 0;
    char *ignore_warnings = nullptr;  // null reads as empty
};

// ---- Shared reply objects ----
// Created once at start-up by createSharedObjects (object.h), never changed after.

struct sharedObjectsStruct {
    qobj *crlf, *ok, *emptybulk, *czero, *cone, *emptyarray, *pong, *queued, *emptyscan, *space, *colon, *plus,
        *nullbulk, *wrongtypeerr, *err, *nokeyerr, *syntaxerr, *sameobjecterr, *outofrangeerr, *noscripterr,
        *loadingerr, *slowscripterr, *masterdownerr, *bgsaveerr, *roslaveerr, *noautherr, *oomerr, *execaborterr,
        *noreplicaserr, *busykeyerr;
    // Indexed by protocol version; entries 0 and 1 are null.
    qobj *null[4], *nullarray[4], *emptymap[4], *emptyset[4];
    qobj *select[PROTO_SHARED_SELECT_CMDS];
    qobj *messagebulk, *pmessagebulk, *subscribebulk, *unsubscribebulk, *psubscribebulk, *punsubscribebulk;
    qobj *del, *unlink, *rpop, *lpop, *lpush, *rpoplpush, *lmove, *blmove, *zpopmin, *zpopmax, *multi, *exec, *hset,
        *srem, *xgroup, *xclaim, *script, *replconf, *pexpireat, *pexpire, *persist, *set, *eval, *time, *hdel, *zrem,
        *mvccrestore, *pexpirememberat;
    qobj *left, *right, *pxat, *px, *retrycount, *force, *justid, *lastid, *default_username, *ping, *replping,
        *setid, *keepttl, *load, *createconsumer, *getack, *special_asterick, *special_equals, *redacted;
    qobj *integers[OBJ_SHARED_INTEGERS];
    qobj *mbulkhdr[OBJ_SHARED_BULKHDR_LEN];
    qobj *bulkhdr[OBJ_SHARED_BULKHDR_LEN];
    sds minstring, maxstring;
};

// ---- Globals ----

extern quarvServer *g_pserver;
extern quarvServerConst cserver;

// Local-exec: the server's code is linked into the executable, and the initial-exec form
// is rewritten by the linker in a way that breaks the sanitizer's null check of the
// variable's address.
extern thread_local quarvServerThreadVars *serverTL __attribute__((tls_model("local-exec")));
// Set while a thread busy loading or running a long script serves events from inside
// that work; its sleep hooks then do only the client work.
extern thread_local int ProcessingEventsWhileBlocked;
extern sharedObjectsStruct shared;
extern fastlock g_lockasyncfree;  // guards clients_to_close

// The hash-table types of sds keys that several rooms share; a type one room alone uses
// lives in that room, and a type of object keys or values in the value room (object.h).
extern dictType setDictType, zsetDictType, sdsReplyDictType, hashDictType, commandTableDictType;

// ---- Accessors of the state ----

// aof_state is written under the global lock with relaxed atomic stores (setAofState), so
// that the reply path, which runs without the lock, may read it with aofStateRelaxed; a
// reader acting on the previous state for a moment is no different from a read just before
// the change.
inline int aofStateRelaxed() { return __atomic_load_n(&g_pserver->aof_state, __ATOMIC_RELAXED); }
inline void setAofState(int state) { __atomic_store_n(&g_pserver->aof_state, state, __ATOMIC_RELAXED); }

// ---- State, clocks and metrics ----

// Creates g_pserver when it does not exist yet; initServerConfig calls it.
void createServerState();
// Refreshes the cached clock (ustime, mstime, unixtime) and, once a second, daylight_active.
void updateCachedTime();
// Refreshes the cached clock alone. It takes no lock, so a fork may cut it anywhere.
void updateCachedClock();
long long ustime();
long long mstime();
// Whether a step of the cron run every `ms` milliseconds is due on run number cronloops at hz
// runs a second: on every run when ms <= 1000/hz, else on every ms/(1000/hz)-th.
bool cronPeriodDue(long long ms, int hz, int cronloops);

// Moves the MVCC timestamp forward and returns the new value; any thread, any lock.
uint64_t incrementMvccTstamp();
uint64_t getMvccTstamp();
void trackInstantaneousMetric(int metric, long long current_reading);
long long getInstantaneousMetric(int metric);
// Zeroes the counters INFO's stats section shows (CONFIG RESETSTAT and start-up).
// Requires: the global lock.
void resetServerStats();
void incrementErrorCount(const char *fullerr, size_t namelen);
int hasActiveChildProcess();
int allPersistenceDisabled();
const char *strChildType(int type);
unsigned int getLRUClock();

// ---- Hash-table types ----

uint64_t dictSdsHash(const void *key);
uint64_t dictSdsCaseHash(const void *key);
int dictSdsKeyCompare(void *privdata, const void *key1, const void *key2);
int dictSdsKeyCaseCompare(void *privdata, const void *key1, const void *key2);
void dictSdsDestructor(void *privdata, void *val);
void dictListDestructor(void *privdata, void *val);
int htNeedsResize(dict *d);
void zfree_noconst(void *p);
