#pragma once
// The server-wide types: the server's mutable state (`quarvServer`, reached through
// g_pserver), its process-wide settings (`quarvServerConst`, the global cserver), each
// server thread's private state (`quarvServerThreadVars`, reached through the thread-local
// serverTL), the client record, the reply blocks, the shared reply objects and the value
// object in the least form the reply layer needs.
//
// Thread safety:
// - Fields of quarvServer are guarded by the global lock (g_lock) unless their type is
//   atomic. The cached clocks are relaxed atomics: the time thread and the server threads
//   store them, every thread reads them, and no other data is published through them.
// - cserver is filled at start-up on the main thread before any other thread exists;
//   CONFIG SET changes some fields later under the global lock. Readers take no lock.
// - serverTL points at the calling thread's entry of g_pserver->rgthreadvar (or at
//   modulethreadvar); only that thread touches its entry, except clients_pending_write,
//   which any thread may append to under lockPendingWrite.
// - A connected client belongs to the server thread `iel` for its whole life. Its lock
//   guards its buffers and parse state; it is taken after the global lock. Other threads
//   reach it only through freeClientAsync, the cross-thread reply block (replyAsync, under
//   the global lock) and client::postFunction.
//
// Results follow the server convention: C_OK (0) for success and C_ERR (-1) for failure.

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <utility>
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
class qobj_sharedptr;

#include "commands.h"

// ---- Results and limits ----

#define C_OK 0
#define C_ERR -1

#define CONFIG_MAX_THREADS 16
#define CONFIG_BINDADDR_MAX 16
#define CONFIG_DEFAULT_DBNUM 16
#define CONFIG_DEFAULT_HZ 10
#define CONFIG_RUN_ID_SIZE 40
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
#define MAX_KEYS_BUFFER 256

// ---- Log levels ----

#define LL_DEBUG 0
#define LL_VERBOSE 1
#define LL_NOTICE 2
#define LL_WARNING 3
#define LL_RAW (1 << 10)  // written unchanged: no prefix, no newline
#define LOG_MAX_LEN 1024  // one message, terminator included

// ---- Client flags (the 64-bit `flags` word) ----

#define CLIENT_SLAVE (1ULL << 0)
#define CLIENT_MASTER (1ULL << 1)
#define CLIENT_IS_MONITOR (1ULL << 2)
#define CLIENT_IN_MULTI (1ULL << 3)
#define CLIENT_BLOCKED (1ULL << 4)
#define CLIENT_WATCH_TOUCHED (1ULL << 5)
#define CLIENT_CLOSE_WHEN_SENT (1ULL << 6)
#define CLIENT_UNBLOCKED (1ULL << 7)
#define CLIENT_IS_SCRIPT (1ULL << 8)
#define CLIENT_ASKING_ONCE (1ULL << 9)
#define CLIENT_CLOSE_ASAP (1ULL << 10)
#define CLIENT_VIA_UNIX_SOCKET (1ULL << 11)
#define CLIENT_EXEC_DOOMED (1ULL << 12)
#define CLIENT_MASTER_REPLY_ALLOWED (1ULL << 13)
#define CLIENT_PROPAGATE_AOF_ALWAYS (1ULL << 14)
#define CLIENT_PROPAGATE_REPL_ALWAYS (1ULL << 15)
#define CLIENT_PRE_PSYNC_PEER (1ULL << 16)
#define CLIENT_READS_FROM_REPLICA (1ULL << 17)
#define CLIENT_PUBSUB_MODE (1ULL << 18)
#define CLIENT_NO_AOF_PROPAGATION (1ULL << 19)
#define CLIENT_NO_REPL_PROPAGATION (1ULL << 20)
#define CLIENT_PENDING_WRITE (1ULL << 21)
#define CLIENT_REPLIES_OFF (1ULL << 22)
#define CLIENT_SKIP_NEXT_REPLY (1ULL << 23)
#define CLIENT_SKIP_THIS_REPLY (1ULL << 24)
#define CLIENT_SCRIPT_DEBUG (1ULL << 25)
#define CLIENT_SCRIPT_DEBUG_SYNC (1ULL << 26)
#define CLIENT_IS_MODULE (1ULL << 27)
#define CLIENT_PROTECTED (1ULL << 28)
#define CLIENT_COMMAND_ON_HOLD (1ULL << 29)
#define CLIENT_EXECUTING_COMMAND (1ULL << 30)
#define CLIENT_TRACKING_ON (1ULL << 31)
#define CLIENT_TRACKING_REDIR_LOST (1ULL << 32)
#define CLIENT_TRACKING_BROADCAST (1ULL << 33)
#define CLIENT_TRACKING_OPT_IN (1ULL << 34)
#define CLIENT_TRACKING_OPT_OUT (1ULL << 35)
#define CLIENT_TRACKING_CACHING_ONCE (1ULL << 36)
#define CLIENT_TRACKING_NO_LOOP (1ULL << 37)
#define CLIENT_IN_TIMEOUT_TABLE (1ULL << 38)
#define CLIENT_PROTO_ERROR (1ULL << 39)
#define CLIENT_CLOSE_AFTER_CMD (1ULL << 40)
#define CLIENT_NO_BLOCKING (1ULL << 41)
#define CLIENT_REPLICA_SNAPSHOT_ONLY (1ULL << 42)
#define CLIENT_COLLECT_REPLY (1ULL << 44)

// Client classes for output-buffer limits; a master link uses the normal limits.
#define CLIENT_CLASS_NORMAL 0
#define CLIENT_CLASS_REPLICA 1
#define CLIENT_CLASS_PUBSUB 2
#define CLIENT_CLASS_MASTER 3
#define CLIENT_CLASS_OBUF_COUNT 3

// Id of the client that replays the append-only file.
#define CLIENT_ID_AOF UINT64_MAX

// Request kinds being parsed.
#define REQ_TYPE_INLINE 1
#define REQ_TYPE_MULTIBULK 2

// Block types of a blocked client.
#define BLOCKED_NONE 0
#define BLOCKED_LIST 1
#define BLOCKED_WAIT 2
#define BLOCKED_MODULE 3
#define BLOCKED_STREAM 4
#define BLOCKED_ZSET 5
#define BLOCKED_PAUSE 6
#define BLOCKED_ASYNC 7

// Replication states of a replica client (0: not a replica).
#define REPL_STATE_NONE 0
#define REPLICA_STATE_WAIT_SNAPSHOT_START 6
#define REPLICA_STATE_WAIT_SNAPSHOT_END 7
#define REPLICA_STATE_SEND_SNAPSHOT 8
#define REPLICA_STATE_ONLINE 9
#define REPLICA_STATE_FASTSYNC_TX 10
#define REPLICA_STATE_FASTSYNC_DONE 11

// Severity of an error reply, for the log line of errors sent to masters and replicas.
#define ERR_LEVEL_CRITICAL 0
#define ERR_LEVEL_ERROR 1
#define ERR_LEVEL_WARNING 2
#define ERR_LEVEL_NOTICE 3

// Child process types.
#define CHILD_TYPE_NONE 0
#define CHILD_TYPE_QDB 1
#define CHILD_TYPE_AOF 2
#define CHILD_TYPE_LDB 3
#define CHILD_TYPE_MODULE 4

// Append-only file state and fsync policy.
#define AOF_OFF 0
#define AOF_ON 1
#define AOF_FSYNC_NO 0
#define AOF_FSYNC_ALWAYS 1
#define AOF_FSYNC_EVERYSEC 2

// Where a snapshot child writes.
#define QDB_CHILD_TYPE_NONE 0
#define QDB_CHILD_TYPE_DISK 1
#define QDB_CHILD_TYPE_SOCKET 2

// Per-second metrics.
#define STATS_METRIC_SAMPLES 16
#define STATS_METRIC_COMMAND 0
#define STATS_METRIC_NET_INPUT 1
#define STATS_METRIC_NET_OUTPUT 2
#define STATS_METRIC_COUNT 3

// The MVCC timestamp: milliseconds in the upper 44 bits, a counter in the lower 20.
#define MVCC_MS_SHIFT 20

// ---- Value objects (the keyspace owns their full form) ----

#define OBJ_STRING 0
#define OBJ_LIST 1
#define OBJ_SET 2
#define OBJ_ZSET 3
#define OBJ_HASH 4
#define OBJ_MODULE 5
#define OBJ_STREAM 6
#define OBJ_CRON 7
#define OBJ_NESTEDHASH 8

#define OBJ_ENCODING_RAW 0
#define OBJ_ENCODING_INT 1
#define OBJ_ENCODING_HT 2
#define OBJ_ENCODING_ZIPLIST 5
#define OBJ_ENCODING_INTSET 6
#define OBJ_ENCODING_SKIPLIST 7
#define OBJ_ENCODING_EMBSTR 8
#define OBJ_ENCODING_QUICKLIST 9
#define OBJ_ENCODING_STREAM 10

#define LRU_BITS 24
#define LRU_CLOCK_MAX ((1 << LRU_BITS) - 1)
// The top bit of the reference count marks a key with an expiry entry; the rest counts.
#define OBJ_EXPIRE_BIT (1U << 31)
#define OBJ_REFCOUNT_MASK (~OBJ_EXPIRE_BIT)
// A pinned count: the object is shared and never freed.
#define OBJ_SHARED_REFCOUNT (OBJ_REFCOUNT_MASK)

extern size_t OBJ_ENCODING_EMBSTR_SIZE_LIMIT;

// The value object header is 16 bytes: type, encoding and clock in one word, the count,
// then the payload pointer. An embedded string keeps its sds (8-bit header) where the
// pointer would be, in the same allocation.
struct quarvObject {
    unsigned type : 4;
    unsigned encoding : 4;
    unsigned lru : LRU_BITS;
    mutable std::atomic<unsigned> refcount;
    void *m_ptr;  // read through ptr(): an embedded string has no pointer here

    void *ptr() { return encoding == OBJ_ENCODING_EMBSTR ? embeddedSds() : m_ptr; }
    const void *ptr() const { return encoding == OBJ_ENCODING_EMBSTR ? embeddedSds() : m_ptr; }
    void setptr(void *p) {
        serverAssert(encoding != OBJ_ENCODING_EMBSTR);
        m_ptr = p;
    }
    unsigned getrefcount() const { return refcount.load(std::memory_order_relaxed) & OBJ_REFCOUNT_MASK; }
    void setrefcount(unsigned n) {
        serverAssert(!FExpires());
        refcount.store(n, std::memory_order_relaxed);
    }
    bool FExpires() const { return (refcount.load(std::memory_order_relaxed) & OBJ_EXPIRE_BIT) != 0; }
    // Requires: g_expireLock. The bit shares the count's word, which other threads change.
    void SetFExpires(bool fExpires);
    void addref() const { refcount.fetch_add(1, std::memory_order_relaxed); }
    // The count before the release (expire bit masked off).
    unsigned release() const { return refcount.fetch_sub(1, std::memory_order_acq_rel) & OBJ_REFCOUNT_MASK; }

    // The sds's 3-byte header starts at m_ptr's offset; the text follows it.
    char *embeddedSds() const { return (char *)&m_ptr + 3; }
};
static_assert(sizeof(quarvObject) == 16, "the value object header is 16 bytes");
typedef quarvObject qobj;
typedef quarvObject robj;

inline sds szFromObj(const qobj *o) { return (sds)o->ptr(); }
inline void *ptrFromObj(const qobj *o) { return const_cast<void *>(o->ptr()); }

qobj *createObject(int type, void *ptr);
qobj *createRawStringObject(const char *ptr, size_t len);
qobj *createEmbeddedStringObject(const char *ptr, size_t len);
qobj *createStringObject(const char *ptr, size_t len);
qobj *createStringObjectFromLongLong(long long value);
qobj *createStringObjectFromLongLongWithOptions(long long value, int valueobj);
qobj *makeObjectShared(qobj *o);
qobj *makeObjectShared(const char *sz, size_t len);
void incrRefCount(const qobj *o);
void decrRefCount(const qobj *o);
qobj *getDecodedObject(qobj *o);
size_t stringObjectLen(const qobj *o);
int sdsEncodedObject(const qobj *o);

// ---- Output ----

// One chunk of a client's output: `size` bytes of room, `used` of them filled.
struct clientReplyBlock {
    size_t size, used;
    char buf[];
};
static_assert(sizeof(clientReplyBlock) == 16, "the reply block header is 16 bytes");

struct clientBufferLimitsConfig {
    unsigned long long hard_limit_bytes;
    unsigned long long soft_limit_bytes;
    time_t soft_limit_seconds;
};
extern const clientBufferLimitsConfig clientBufferLimitsDefaults[CLIENT_CLASS_OBUF_COUNT];

// Where a deferred aggregate length goes. The owner thread gets an empty node of the reply
// list; another thread (under the global lock) gets a place in replyAsync, named by an id
// that the client maps to the current offset. An empty
// placeholder means the client takes no reply: filling it does nothing.
struct replyDeferred {
    listNode *node = nullptr;
    uint64_t idAsync = 0;  // 0: not an async placeholder
    explicit operator bool() const { return node != nullptr || idAsync != 0; }
};

// ---- Requests ----

// One parsed request; complete when argc == argcMax. Move-only: destroying an entry drops
// each argument and frees the array.
struct parsed_command {
    qobj **argv = nullptr;
    int argc = 0;
    int argcMax = 0;
    long long reploff = 0;
    size_t argv_len_sum = 0;

    parsed_command() = default;
    explicit parsed_command(int maxargs);
    parsed_command(const parsed_command &) = delete;
    parsed_command &operator=(const parsed_command &) = delete;
    parsed_command(parsed_command &&o) noexcept;
    parsed_command &operator=(parsed_command &&o) noexcept;
    ~parsed_command();
    void release();
};

// Blocking state of a client: the blocking Parts fill the rest.
struct blockingState {
    long long timeout = 0;
    dict *keys = nullptr;
    qobj *target = nullptr;
    int numreplicas = 0;
    long long reploffset = 0;
};

// MULTI state: the transaction Part fills it.
struct multiState {
    int count = 0;
};

// ---- Clients ----

struct client {
    uint64_t id;
    connection *conn;
    int qsp;
    quarvDb *db;
    qobj *name;
    sds querybuf;
    size_t qb_pos;
    sds pending_querybuf;
    size_t querybuf_peak;
    int original_argc;
    qobj **original_argv;
    quarvCommand *cmd, *lastcmd;
    struct user *user;  // null: the internal superuser
    int reqtype;
    int multibulklen;
    long bulklen;
    list *reply;
    unsigned long long reply_bytes;
    size_t sentlen;
    size_t sentlenAsync;
    time_t ctime;
    long duration;
    time_t lastinteraction;
    time_t obuf_soft_limit_reached_time;
    std::atomic<uint64_t> flags;
    std::atomic<int> casyncOpsPending;
    int fPendingAsyncWrite;
    std::atomic<bool> fPendingAsyncWriteHandler;
    int authenticated;
    int replstate;
    int repl_put_online_on_ack;
    int repldbfd;
    off_t repldboff;
    off_t repldbsize;
    sds replpreamble;
    time_t repl_down_since;
    long long read_reploff;
    long long reploff;
    long long reploff_cmd;
    long long repl_ack_off;
    long long repl_ack_time;
    long long repl_last_partial_write;
    long long psync_initial_offset;
    long long repl_curr_off;
    long long repl_end_off;
    char replid[CONFIG_RUN_ID_SIZE + 1];
    int slave_listening_port;
    char *slave_addr;
    int slave_capa;
    multiState mstate;
    int btype;
    blockingState bpop;
    long long woff;
    list *watched_keys;
    dict *pubsub_channels;
    list *pubsub_patterns;
    sds peerid;
    sds sockname;
    listNode *client_list_node;
    listNode *paused_list_node;
    void (*auth_callback)(uint64_t id, void *privdata);
    void *auth_callback_privdata;
    void *auth_module;
    unsigned char uuid[16];
    uint64_t client_tracking_redirection;
    rax *client_tracking_prefixes;
    uint64_t client_cron_last_memory_usage;
    int client_cron_last_memory_type;
    int bufpos;
    char buf[PROTO_REPLY_CHUNK_BYTES];
    clientReplyBlock *replyAsync;
    // Placeholders taken in replyAsync and not yet filled, oldest first. The async output
    // is not handed to the owner while any is open, so the offsets stay valid; filling one
    // moves the later ones. Global lock.
    std::vector<std::pair<uint64_t, size_t>> vecAsyncDeferred;  // (placeholder id, offset)
    uint64_t idAsyncDeferredNext;
    uint64_t mvccCheckpoint;
    int iel;
    fastlock lock;
    int master_error;
    std::vector<parsed_command> vecqueuedcmd;
    int argc;
    qobj **argv;
    size_t argv_len_sumActive;

    size_t argv_len_sum() const;
    // Runs fn(this) on the owner thread under this client's lock (and the global lock when
    // fLock); counted in casyncOpsPending until it has run. True when posted or run.
    bool postFunction(std::function<void(client *)> fn, bool fLock = true);
    // Hands the running command to the background: the client waits blocked while mainFn
    // runs later on its own thread, under its lock and the global lock, against a snapshot
    // of its database taken now and a copy of its arguments; postFn runs after, without
    // locks. False (nothing done) when the caller must run the command synchronously: in a
    // script, in MULTI, for a blocked client, or when no snapshot is given.
    // Requires: the global lock, on the client's own thread.
    bool asyncCommand(
        std::function<void(const quarvDbPersistentDataSnapshot *, const std::vector<qobj_sharedptr> &)> &&mainFn,
        std::function<void(const quarvDbPersistentDataSnapshot *)> &&postFn = nullptr);
};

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
    const quarvDbPersistentDataSnapshot **rgdbSnapshot = nullptr;
    long long stat_total_error_replies = 0;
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

// ---- process environment: supervision modes and OOM score classes ----

#define SUPERVISED_NONE 0
#define SUPERVISED_AUTODETECT 1
#define SUPERVISED_SYSTEMD 2
#define SUPERVISED_UPSTART 3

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

    quarvCommand *delCommand = nullptr, *multiCommand = nullptr, *lpushCommand = nullptr, *lpopCommand = nullptr,
                 *rpopCommand = nullptr, *zpopminCommand = nullptr, *zpopmaxCommand = nullptr,
                 *sremCommand = nullptr, *execCommand = nullptr, *expireCommand = nullptr,
                 *pexpireCommand = nullptr, *xclaimCommand = nullptr, *xgroupCommand = nullptr,
                 *rreplayCommand = nullptr, *rpoplpushCommand = nullptr, *hdelCommand = nullptr,
                 *zremCommand = nullptr, *lmoveCommand = nullptr;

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

// request parsing and dispatch: call flags, propagation targets and extra propagated ops.
#define CMD_CALL_NONE 0
#define CMD_CALL_LOG_SLOW (1 << 0)
#define CMD_CALL_COUNT_STATS (1 << 1)
#define CMD_CALL_TO_AOF (1 << 2)
#define CMD_CALL_TO_REPLICAS (1 << 3)
#define CMD_CALL_NO_MULTI_WRAP (1 << 4)
#define CMD_CALL_ASYNC (1 << 5)
#define CMD_CALL_PROPAGATE (CMD_CALL_TO_AOF | CMD_CALL_TO_REPLICAS)
// Ordinary client commands: 31.
#define CMD_CALL_FULL (CMD_CALL_LOG_SLOW | CMD_CALL_COUNT_STATS | CMD_CALL_PROPAGATE | CMD_CALL_NO_MULTI_WRAP)

#define PROPAGATE_NONE 0
#define PROPAGATE_TO_AOF 1
#define PROPAGATE_TO_REPLICAS 2

#define CLIENT_PAUSE_OFF 0
#define CLIENT_PAUSE_WRITE 1
#define CLIENT_PAUSE_ALL 2

#define ACL_OK 0
#define ACL_DENIED_CMD 1
#define ACL_DENIED_KEY 2
#define ACL_DENIED_AUTH 3
#define ACL_DENIED_CHANNEL 4

#define EVICT_OK 0
#define EVICT_RUNNING 1
#define EVICT_FAIL 2

#define PROTO_IOBUF_LEN (1024 * 16)          // one socket read
#define PROTO_INLINE_MAX_SIZE (1024 * 64)    // an inline line or a header line
#define PROTO_MBULK_BIG_ARG (1024 * 32)      // a bulk argument read without copies
#define PROTO_MAX_MULTIBULK_LEN (1024 * 1024)
#define PROTO_UNAUTH_MAX_MULTIBULK_LEN 10
#define PROTO_UNAUTH_MAX_BULK_LEN 16384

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

struct quarvServer {
    // Clock and cron.
    int dynamic_hz = 1;
    int config_hz = CONFIG_DEFAULT_HZ;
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

    // Process.
    mode_t umask = 0;
    int in_fork_child = CHILD_TYPE_NONE;
    pid_t child_pid = -1;
    int child_type = CHILD_TYPE_NONE;
    std::atomic<int> shutdown_asap{0};
    int config_soft_shutdown = 0;
    std::atomic<bool> soft_shutdown{false};  // set from a signal handler
    int sentinel_mode = 0;
    std::atomic<int> loading{0};

    // Threads.
    quarvServerThreadVars rgthreadvar[CONFIG_MAX_THREADS];
    quarvServerThreadVars modulethreadvar;
    pthread_t rgthread[CONFIG_MAX_THREADS] = {};

    // Data.
    quarvDb **db = nullptr;
    dict *commands = nullptr;
    dict *orig_commands = nullptr;
    IStorage *metadataDb = nullptr;
    IStorageFactory *m_pstorageFactory = nullptr;
    long long storage_flush_period = 0;
    long long snapshot_slip = 0;
    std::atomic<uint64_t> mvcc_tstamp{0};

    // Clients and listeners.
    list *clients = nullptr;
    list *clients_to_close = nullptr;  // guarded by g_lockasyncfree
    list *slaves = nullptr;
    list *monitors = nullptr;
    list *paused_clients = nullptr;
    rax *clients_timeout_table = nullptr;
    rax *clients_index = nullptr;
    int client_pause_type = 0;
    long long client_pause_end_time = 0;
    std::atomic<uint64_t> next_client_id{1};
    unsigned int maxclients = 10000;
    int port = 6379;
    int tls_port = 0;
    int tcp_backlog = 511;
    char *bindaddr[CONFIG_BINDADDR_MAX] = {};
    int bindaddr_count = 0;
    char *unixsocket = nullptr;
    mode_t unixsocketperm = 0;
    int sofd = -1;
    socketFds cfd = {};

    // Statistics.
    long long stat_numcommands = 0;
    long long stat_numconnections = 0;
    size_t stat_peak_memory = 0;
    long long stat_fork_time = 0;
    double stat_fork_rate = 0;
    long long stat_total_forks = 0;
    long long stat_rejected_conn = 0;
    mallocStats cron_malloc_stats = {};
    std::atomic<long long> stat_net_input_bytes{0};
    std::atomic<long long> stat_net_output_bytes{0};
    size_t stat_clients_type_memory[CLIENT_CLASS_MASTER + 1] = {};
    std::atomic<long long> stat_total_reads_processed{0};
    std::atomic<long long> stat_total_writes_processed{0};
    long long stat_unexpected_error_replies = 0;
    long long stat_dump_payload_sanitizations = 0;
    long long stat_keyspace_hits = 0;
    long long stat_keyspace_misses = 0;
    long long stat_expiredkeys = 0;
    instMetric inst_metric[STATS_METRIC_COUNT] = {};
    rax *errors = nullptr;  // error code -> count

    // Persistence state read by the crons and shutdown.
    saveparam *saveparams = nullptr;
    int saveparamslen = 0;
    long long dirty = 0;
    time_t lastsave = 0;
    time_t lastbgsave_try = 0;
    char *qdb_filename = nullptr;
    char *qdb_s3bucketpath = nullptr;
    int child_info_pipe[2] = {-1, -1};
    int qdb_child_type = 0;
    int qdb_bgsave_scheduled = 0;
    // A background snapshot save run on a thread (use-fork off) instead of a child.
    struct {
        std::atomic<bool> fQdbThreadCancel{false};
        std::atomic<bool> fDone{false};
        int tmpfileNum = 0;  // read by the second-SIGINT handler to name the temporary file
        pthread_t qdb_child_thread = {};
        int fQdbThreadActive = 0;  // any background snapshot save, by child or by thread
    } qdbThreadVars;
    int aof_rewrite_scheduled = 0;
    int aof_fd = -1;
    long long aof_flush_postponed_start = 0;
    off_t aof_current_size = 0;
    off_t aof_rewrite_base_size = 0;
    // Progress of the mutually exclusive child, reset by each fork.
    size_t stat_current_cow_bytes = 0;
    long long stat_current_cow_updated = 0;
    size_t stat_current_save_keys_processed = 0;
    size_t stat_current_save_keys_total = 0;
    double stat_module_progress = 0;
    int failover_state = 0;  // 0: no failover in progress

    // Replication fields the client and reply layers read.
    list *masters = nullptr;
    char replid[CONFIG_RUN_ID_SIZE + 1] = {0};
    char replid2[CONFIG_RUN_ID_SIZE + 1] = {0};
    long long master_repl_offset = 0;
    long long second_replid_offset = -1;
    char *repl_backlog = nullptr;
    long long repl_backlog_size = 0;
    long long repl_backlog_config_size = 0;  // the configured size; the backlog may grow past it
    long long repl_backlog_idx = 0;
    long long repl_backlog_histlen = 0;
    fastlock repl_backlog_lock;
    time_t repl_no_slaves_since = 0;
    long long repl_batch_offStart = -1;
    long long repl_batch_idxStart = -1;
    unsigned long long maxmemory = 0;

    // Append-only fields read by the output path.
    int aof_state = 0;
    int aof_fsync = 0;

    // Cluster and scripting fields read here.
    int cluster_enabled = 0;
    int lua_always_replicate_commands = 1;

    // Logging and process control.
    char *logfile = nullptr;
    int syslog_enabled = 0;
    char *syslog_ident = nullptr;
    int syslog_facility = 0;
    int crashlog_enabled = 1;
    int use_exit_on_panic = 0;
    int watchdog_period = 0;
    int always_show_logo = 0;

    // Background work. The collector is created by the keyspace, which knows the snapshot
    // type; until then replaced bucket arrays are freed at once.
    serverGarbageCollector *garbageCollector = nullptr;
    AsyncWorkQueue *asyncworkqueue = nullptr;
    uint16_t rglockSamples[64] = {};
    uint32_t ilockRingHead = 0;

    // server threads, listeners and accept: replication state read by beforeSleep.
    list *clients_waiting_acks = nullptr;  // clients in WAIT
    int get_ack_from_slaves = 0;           // ask replicas for an ack before the next wait
    int slaveseldb = -1;                   // database last selected in the replication stream

    char runid[CONFIG_RUN_ID_SIZE + 1] = {0};
    size_t initial_memory_usage = 0;

    // request parsing and dispatch: state of the command checks and of `call`. The
    // settings among them keep their defaults until the configuration table sets them.
    quarvOpArray also_propagate;
    int propagate_in_transaction = 0;
    int replication_allowed = 1;
    int client_pause_in_transaction = 0;
    int lua_timedout = 0;
    client *lua_caller = nullptr;
    int lua_oom = 0;
    int stop_writes_on_bgsave_err = 1;
    int lastbgsave_status = C_OK;
    int aof_last_write_status = C_OK;
    int aof_bio_fsync_status = C_OK;
    int aof_last_write_errno = 0;
    int aof_bio_fsync_errno = 0;
    int repl_min_slaves_to_write = 0;
    int repl_min_slaves_max_lag = 10;
    int repl_good_slaves_count = 0;
    int repl_slave_ro = 1;
    int repl_serve_stale_data = 1;
    int fActiveReplica = 0;
    int fWriteDuringActiveLoad = 0;
    int enable_async_commands = 0;
    long long latency_monitor_threshold = 0;
    long long slowlog_log_slower_than = 10000;
    long long proto_max_bulk_len = 512LL * 1024 * 1024;

    // configuration targets: settings of the configuration table that no component read
    // before; each starts at its row's default. Global lock.
    int qdb_checksum = 1;
    int qdb_compression = 1;
    int qdb_del_sync_files = 0;
    int qdb_save_incremental_fsync = 1;
    int qdb_key_save_delay = 0;
    int key_load_delay = 0;
    int allowQdbResizeOp = 1;
    int activerehashing = 1;
    int lazyfree_lazy_eviction = 0;
    int lazyfree_lazy_expire = 0;
    int lazyfree_lazy_server_del = 0;
    int lazyfree_lazy_user_del = 0;
    int lazyfree_lazy_user_flush = 0;
    int repl_disable_tcp_nodelay = 0;
    int repl_diskless_sync = 0;
    int repl_diskless_sync_delay = 5;
    int repl_diskless_load = 0;
    int repl_slave_lazy_flush = 0;
    int repl_slave_ignore_maxmemory = 1;
    int repl_timeout = 60;
    int repl_ping_slave_period = 10;
    int repl_quorum = -1;
    time_t repl_backlog_time_limit = 60 * 60;
    int slave_priority = 100;
    int slave_announce_port = 0;
    char *slave_announce_ip = nullptr;
    int replica_announced = 1;
    int enable_multimaster = 0;
    int aof_enabled = 0;
    char *aof_filename = nullptr;
    int aof_rewrite_perc = 100;
    off_t aof_rewrite_min_size = 64 * 1024 * 1024;
    int aof_rewrite_incremental_fsync = 1;
    int aof_no_fsync_on_rewrite = 0;
    int aof_load_truncated = 1;
    int aof_use_qdb_preamble = 1;
    int cluster_require_full_coverage = 1;
    int cluster_slave_no_failover = 0;
    int cluster_slave_validity_factor = 10;
    int cluster_migration_barrier = 1;
    int cluster_allow_reads_when_down = 0;
    int cluster_allow_replica_migration = 1;
    long long cluster_node_timeout = 15000;
    char *cluster_announce_ip = nullptr;
    int cluster_announce_port = 0;
    int cluster_announce_bus_port = 0;
    int cluster_announce_tls_port = 0;
    int maxmemory_policy = 7 << 8;  // noeviction
    int maxmemory_samples = 16;
    int maxmemory_eviction_tenacity = 10;
    unsigned long long maxstorage = 0;
    int lfu_log_factor = 10;
    int lfu_decay_time = 1;
    int list_max_ziplist_size = -2;
    int list_compress_depth = 0;
    size_t hash_max_ziplist_entries = 512;
    size_t hash_max_ziplist_value = 64;
    size_t set_max_intset_entries = 512;
    size_t zset_max_ziplist_entries = 128;
    size_t zset_max_ziplist_value = 64;
    size_t hll_sparse_max_bytes = 3000;
    long long stream_node_max_entries = 100;
    size_t stream_node_max_bytes = 4096;
    size_t tracking_table_max_keys = 1000000;
    long long lua_time_limit = 5000;
    long long rand_total_threshold = LLONG_MAX / 2;
    unsigned long slowlog_max_len = 128;
    unsigned long acllog_max_len = 128;
    char *acl_filename = nullptr;
    int acl_pubsub_default = 1 << 5;  // allchannels
    sds requirepass = nullptr;
    unsigned int loading_process_events_interval_keys = 8192;
    unsigned long loading_process_events_interval_bytes = 2 * 1024 * 1024;
    int prefetch_enabled = 1;
    int memcheck_enabled = 1;
    int multithread_load_enabled = 0;
    int flash_disable_key_cache = 0;
    char *bio_cpulist = nullptr;
    char *aof_rewrite_cpulist = nullptr;
    char *bgsave_cpulist = nullptr;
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
    } tls_ctx_config;

    // process environment: OOM score, transparent huge pages and the ignored warnings.
    int oom_score_adj_base = 0;  // the score the process had at start
    int oom_score_adj_values[CONFIG_OOM_COUNT] = {0, 200, 800};
    int oom_score_adj = OOM_SCORE_ADJ_NO;
    int disable_thp = 1;
    char *ignore_warnings = nullptr;  // null reads as empty

    // INFO: state and counters the report reads, moved by their own subsystems (client
    // cron, blocking, tracking, pub/sub, expiry, eviction, defrag, persistence, loading,
    // replication). Each starts at its "nothing happened" value. Global lock unless atomic.
    size_t ClientsPeakMemInput[8] = {};  // one slot per second: unixtime % 8
    size_t ClientsPeakMemOutput[8] = {};
    unsigned int blocked_clients = 0;
    unsigned int tracking_clients = 0;
    dict *pubsub_channels = nullptr;  // channel -> subscribers; null until pub/sub exists
    dict *pubsub_patterns = nullptr;
    int active_defrag_running = 0;  // CPU percent granted, 0 when idle
    double stat_expired_stale_perc = 0;
    long long stat_expired_time_cap_reached_count = 0;
    long long stat_expire_cycle_time_used = 0;  // microseconds
    long long stat_evictedkeys = 0;
    long long stat_sync_full = 0;
    long long stat_sync_partial_ok = 0;
    long long stat_sync_partial_err = 0;
    long long stat_active_defrag_hits = 0;
    long long stat_active_defrag_misses = 0;
    long long stat_active_defrag_key_hits = 0;
    long long stat_active_defrag_key_misses = 0;
    std::atomic<long long> stat_storage_provider_read_hits{0};
    std::atomic<long long> stat_storage_provider_read_misses{0};
    size_t stat_qdb_cow_bytes = 0;
    size_t stat_aof_cow_bytes = 0;
    size_t stat_module_cow_bytes = 0;
    time_t qdb_save_time_last = -1;   // seconds the last snapshot took
    time_t qdb_save_time_start = -1;  // start of the running one
    time_t aof_rewrite_time_last = -1;
    time_t aof_rewrite_time_start = -1;
    int aof_lastbgrewrite_status = C_OK;
    sds aof_buf = nullptr;
    unsigned long aof_delayed_fsync = 0;
    time_t loading_start_time = 0;
    off_t loading_total_bytes = 0;
    off_t loading_qdb_used_mem = 0;
    off_t loading_loaded_bytes = 0;
    long long repl_backlog_off = 0;  // offset of the backlog's first byte

    // configuration loading: directives outside the table. Global lock.
    int notify_keyspace_events = 0;       // notification class bits
    char *cluster_configfile = nullptr;   // null reads as "nodes.conf"
    list *loadmodule_queue = nullptr;     // moduleLoadQueueEntry *, consumed by the module system
    rax *tls_allowlist = nullptr;         // names as keys, in byte order; null when empty
};

// ---- Shared reply objects ----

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
extern sharedObjectsStruct shared;
extern fastlock g_lockasyncfree;  // guards clients_to_close

extern dictType dbDictType, dbTombstoneDictType, dbSnapshotDictType, dbExpiresDictType, setDictType, zsetDictType,
    setAccumulatorDictType, sdsReplyDictType, leaderVotesDictType, hashDictType, metadataDictType,
    nestedHashDictType, clusterNodesDictType, migrateCacheDictType, commandTableDictType, modulesDictType,
    clusterNodesBlackListDictType, replScriptCacheDictType, optionSetDictType, renamedCommandsDictType,
    optionToLineDictType, shaScriptObjectDictType, keylistDictType, objectKeyPointerValueDictType,
    objectKeyHeapPointerValueDictType;

// ---- Server state (server.cpp) ----

// Creates g_pserver when it does not exist yet; initServerConfig calls it.
void createServerState();
void initServerConfig();
// Requires: the main thread, before any server thread runs, with the global lock held.
void initServer();
void initServerThread(quarvServerThreadVars *vars, int fMain);
void updateCachedTime();
long long ustime();
long long mstime();
// Moves the MVCC timestamp forward and returns the new value; any thread, any lock.
uint64_t incrementMvccTstamp();
uint64_t getMvccTstamp();
void trackInstantaneousMetric(int metric, long long current_reading);
long long getInstantaneousMetric(int metric);
void resetServerStats();
void incrementErrorCount(const char *fullerr, size_t namelen);
int hasActiveChildProcess();
int allPersistenceDisabled();
const char *strChildType(int type);
void createSharedObjects();
unsigned int getLRUClock();

uint64_t dictSdsHash(const void *key);
uint64_t dictSdsCaseHash(const void *key);
int dictSdsKeyCompare(void *privdata, const void *key1, const void *key2);
int dictSdsKeyCaseCompare(void *privdata, const void *key1, const void *key2);
void dictSdsDestructor(void *privdata, void *val);
void dictObjectDestructor(void *privdata, void *val);
uint64_t dictObjHash(const void *key);
int dictObjKeyCompare(void *privdata, const void *key1, const void *key2);
uint64_t dictEncObjHash(const void *key);
int dictEncObjKeyCompare(void *privdata, const void *key1, const void *key2);
int dictExpandAllowed(size_t moreMem, double usedRatio);
int htNeedsResize(dict *d);
void zfree_noconst(void *p);

// Points the core's assertion, panic, stack-trace and bucket-release hooks at the server.
void installServerCoreHooks();

// ---- Logging (server.cpp) ----

// The message is formatted only when the line will be written.
#define serverLog(level, ...)                                                      \
    do {                                                                           \
        if (((level) & 0xff) < cserver.verbosity) break;                           \
        _serverLog(level, __VA_ARGS__);                                            \
    } while (0)
void _serverLog(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void serverLogRaw(int level, const char *msg);
// Signal-safe: plain writes only, no formatting functions, no system log.
void serverLogFromHandler(int level, const char *msg);

// ---- Clients (networking.cpp) ----

// Requires: a connected client is created on the thread iel, which then owns it.
client *createClient(connection *conn, int iel);
// Requires: the global lock.
void linkClient(client *c);
void unlinkClient(client *c);
bool freeClient(client *c);
// Any thread; takes only the client's lock and g_lockasyncfree.
void freeClientAsync(client *c);
int freeClientsInAsyncFreeQueue(int iel);
void protectClient(client *c);
void unprotectClient(client *c);
client *lookupClientByID(uint64_t id);
int getClientType(client *c);
int getClientTypeByName(const char *name);
const char *getClientTypeName(int cclass);
bool FCorrectThread(client *c);
int authRequired(client *c);
bool anyOtherSlaveWaitQdb(client *except);
char *getClientPeerId(client *c);
char *getClientSockname(client *c);
void genClientAddrString(client *c, char *addr, size_t addr_len, int local);
sds catClientInfoString(sds s, client *c);
void freeClientArgv(client *c);
void readQueryFromClient(connection *conn);
int listMatchObjects(void *a, void *b);
size_t getStringObjectLen(qobj *o);
size_t sdsZmallocSize(sds s);
sds escapeString(sds s);

// ---- Replies (networking.cpp) ----

int prepareClientToWrite(client *c);
void addReply(client *c, qobj *obj);
void addReplySds(client *c, sds s);
void addReplyProto(client *c, const char *s, size_t len);
void addReplyProtoCString(client *c, const char *s);
void addReplyStatus(client *c, const char *status);
void addReplyStatusLength(client *c, const char *s, size_t len);
void addReplyStatusFormat(client *c, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void addReplyError(client *c, const char *err);
void addReplyErrorLength(client *c, const char *s, size_t len);
void addReplyErrorSds(client *c, sds err);
void addReplyErrorObject(client *c, qobj *err, int severity = ERR_LEVEL_CRITICAL);
// Turns CR and LF in the formatted text into spaces: the form for text that carries
// client input.
void addReplyErrorFormat(client *c, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void afterErrorReply(client *c, const char *s, size_t len, int severity);
void addReplyLongLong(client *c, long long ll);
void addReplyLongLongWithPrefix(client *c, long long ll, char prefix);
void addReplyAggregateLen(client *c, long length, int prefix);
void addReplyArrayLen(client *c, long length);
void addReplyMapLen(client *c, long length);
void addReplySetLen(client *c, long length);
void addReplyAttributeLen(client *c, long length);
void addReplyPushLen(client *c, long length);
void addReplyNull(client *c);
void addReplyNullArray(client *c);
void addReplyBool(client *c, int b);
void addReplyBulk(client *c, qobj *obj);
void addReplyBulkLen(client *c, qobj *obj);
void addReplyBulkCBuffer(client *c, const void *p, size_t len);
void addReplyBulkCString(client *c, const char *s);
void addReplyBulkSds(client *c, sds s);
void addReplyBulkLongLong(client *c, long long ll);
void addReplyDouble(client *c, double d);
void addReplyHumanLongDouble(client *c, long double d);
void addReplyBigNum(client *c, const char *num, size_t len);
void addReplyVerbatim(client *c, const char *s, size_t len, const char *ext);
void addReplyHelp(client *c, const char **help);
void addReplySubcommandSyntaxError(client *c);
replyDeferred addReplyDeferredLen(client *c);
void setDeferredAggregateLen(client *c, replyDeferred node, long length, char prefix);
void setDeferredArrayLen(client *c, replyDeferred node, long length);
void setDeferredMapLen(client *c, replyDeferred node, long length);
void setDeferredSetLen(client *c, replyDeferred node, long length);
void setDeferredAttributeLen(client *c, replyDeferred node, long length);
void setDeferredPushLen(client *c, replyDeferred node, long length);
void setDeferredReplyBulkSds(client *c, replyDeferred node, sds s);
void AddReplyFromClient(client *dst, client *src);
void copyClientOutputBuffer(client *dst, client *src);

// ---- Sending (networking.cpp) ----

int clientHasPendingReplies(client *c);
void clientInstallWriteHandler(client *c);
void clientInstallAsyncWriteHandler(client *c);
int handleClientsWithPendingWrites(int iel, int aof_state);
int writeToClient(client *c, int handler_installed);
void sendReplyToClient(connection *conn);
void ProcessPendingAsyncWrites();
unsigned long getClientOutputBufferMemoryUsage(client *c);
unsigned long getClientReplicationBacklogSharedUsage(client *c);
int checkClientOutputBufferLimits(client *c);
bool closeClientOnOutputBufferLimitReached(client *c, int async);
void flushSlavesOutputBuffers();

// ---- Neighbouring services (stubs until their subsystems land) ----

// replication.cpp
void changeReplicationId();
void clearReplicationId2();
long long getReplIndexFromOffset(long long offset);
const char *replicationGetSlaveName(client *c);
bool FActiveMaster(client *c);
quarvMaster *MasterInfoFromClient(client *c);
void replicationCacheMaster(quarvMaster *mi, client *c);
void replicationHandleMasterDisconnection(quarvMaster *mi);
void refreshGoodSlavesCount();
void showLatestBacklog();
void flushReplBacklogToClients();
// evict.cpp
size_t freeMemoryGetNotCountedMemory();
void evictionPoolAlloc();
// db.cpp
void dictGCAsyncFree(dictAsyncRehashCtl *ctl);
// scripting.cpp
void scriptingInit(int setup);
// cluster.cpp
void clusterInit();
// qdb.cpp
void killQDBChild(bool fSynchronous);
// acl.cpp
extern user *DefaultUser;
bool ACLUserIsNoPassAndEnabled(const user *u);

// ---- request parsing and dispatch ----

// networking.cpp: requests. Each function below runs on the client's own thread with the
// client's lock held, unless it says otherwise.
bool FClientReady(client *c);
bool FAsyncCommand(parsed_command &cmd);
// Parse one request from qb_pos. 0: a request was completed, or an empty one consumed;
// -1: more bytes are needed, or a protocol error (the client is already marked).
// *pfQueued says whether the completed request is the last entry of vecqueuedcmd: an empty
// inline line, "*0" and "*-1" complete without one.
int processInlineBuffer(client *c, bool *pfQueued);
int processMultibulkBuffer(client *c, bool *pfQueued);
void parseClientCommandBuffer(client *c);
void setProtocolError(const char *errstr, client *c);
void processInputBuffer(client *c, bool fParse, int callFlags);
// Requires: the global lock; runs the clients this thread queued while reading.
void processClients();
int processCommandAndResetClient(client *c, int flags);
int processPendingCommandsAndResetClient(client *c, int flags);
void commandProcessed(client *c, int flags);
void resetClient(client *c);
void retainOriginalCommandVector(client *c);
void redactClientCommandArgument(client *c, int argc);
void replaceClientCommandVector(client *c, int argc, qobj **argv);
void rewriteClientCommandVector(client *c, int argc, ...);
void rewriteClientCommandArgument(client *c, int i, qobj *newval);
void freeClientOriginalArgv(client *c);

// server.cpp: checks, execution and propagation.
int processCommand(client *c, int callFlags);
void rejectCommand(client *c, qobj *reply, int severity = ERR_LEVEL_CRITICAL);
void rejectCommandFormat(client *c, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int writeCommandsDeniedByDiskError();
void call(client *c, int flags);
void propagate(quarvCommand *cmd, int dbid, qobj **argv, int argc, int targets);
void alsoPropagate(quarvCommand *cmd, int dbid, qobj **argv, int argc, int targets);
void forceCommandPropagation(client *c, int flags);
void preventCommandPropagation(client *c);
void preventCommandAOF(client *c);
void preventCommandReplication(client *c);
void quarvOpArrayInit(quarvOpArray *oa);
int quarvOpArrayAppend(quarvOpArray *oa, quarvCommand *cmd, int dbid, qobj **argv, int argc, int target);
void quarvOpArrayFree(quarvOpArray *oa);
void slowlogPushCurrentCommand(client *c, quarvCommand *cmd, long long duration);
void resetErrorTableStats();
void addReplyCommand(client *c, quarvCommand *cmd);

// Neighbouring services the dispatch path calls (stubs until their subsystems land).
struct getKeysResult {
    int keysbuf[MAX_KEYS_BUFFER];
    int *keys;
    int numkeys;
    int size;
};
#define GETKEYS_RESULT_INIT {{0}, nullptr, 0, MAX_KEYS_BUFFER}
// db.cpp
int getKeysFromCommand(quarvCommand *cmd, qobj **argv, int argc, getKeysResult *result);
void getKeysFreeResult(getKeysResult *result);
// acl.cpp
int ACLCheckAllPerm(client *c, int *idxptr);
void addACLLogEntry(client *c, int reason, int argpos, sds username);
// cluster.cpp
bool clusterRedirectIfNeeded(client *c);
// evict.cpp
int performEvictions(bool fPreSnapshot);
// replication.cpp
void replicationFeedMonitors(client *c, list *monitors, int dictid, qobj **argv, int argc);
void replicationFeedSlavesCore(list *slaves, int dictid, qobj **argv, int argc);
bool FBrokenLinkToMaster(int *pconnected = nullptr);
bool FInReplicaReplay();
void replicationFeedSlavesFromMasterStream(char *buf, size_t buflen);
// aof.cpp
void feedAppendOnlyFile(quarvCommand *cmd, int dictid, qobj **argv, int argc);
// multi.cpp
void queueMultiCommand(client *c);
void execCommandAbort(client *c, sds error);
// blocked.cpp
void blockClient(client *c, int btype);
// Requires: the client's lock and the global lock.
void unblockClient(client *c);
void handleClientsBlockedOnKeys();
// networking.cpp
bool areClientsPaused();
// module.cpp
void moduleCallCommandFilters(client *c);
// slowlog.cpp
void slowlogPushEntryIfNeeded(client *c, qobj **argv, int argc, long long duration);
// latency.cpp
void latencyAddSample(const char *event, long long latency);
// tracking.cpp
void trackingRememberKeys(client *c);


// ---- server threads, listeners and accept ----

struct AsyncWorkQueueHooks;

#define IDX_EVENT_LOOP_MAIN 0
#ifndef ACTIVE_EXPIRE_CYCLE_FAST
#define ACTIVE_EXPIRE_CYCLE_SLOW 0
#define ACTIVE_EXPIRE_CYCLE_FAST 1
#endif
#ifndef STORAGE_WRITETHROUGH
#define STORAGE_WRITETHROUGH 1  // storage-cache-mode write-through
#endif

// Thrown out of a server thread's loop once shutdown has been prepared.
struct ShutdownException {};

// Connections chosen for a thread and not yet its clients (listen.cpp).
extern std::atomic<int> rgacceptsInFlight[CONFIG_MAX_THREADS];
// The testmode directive: thread 0 hands every connection to another thread.
extern bool g_fTestMode;
// Set while a thread busy loading or running a long script serves events from inside
// that work; its sleep hooks then do only the client work (serverthreads.cpp).
extern thread_local int ProcessingEventsWhileBlocked;

// serverthreads.cpp. The hooks are installed thread-safe: they take the global lock
// themselves, step by step.
void *workerThreadMain(void *parg);  // parg: the thread index
void *timeThreadMain(void *parg);
void beforeSleep(aeEventLoop *eventLoop);
void afterSleep(aeEventLoop *eventLoop);
void wakeTimeThread();
// The index of the server thread whose loop is el; asserts there is one.
int ielFromEventLoop(const aeEventLoop *el);
// Runs fn inside a replication batch, opening (and then flushing) one unless one is open.
// Requires: the global lock.
void withReplicationBatch(const std::function<void()> &fn);
AsyncWorkQueueHooks serverAsyncWorkQueueHooks();

// listen.cpp. A thread opens, closes and watches only its own listeners, on its own loop.
int listenToPort(int port, socketFds *sfd, int fReusePort, int fFirstListen);
void closeSocketListeners(socketFds *sfd);
int createSocketAcceptHandler(socketFds *sfd, aeFileProc *accept_handler);
// Requires: serverTL is thread iel's. Exits the process when it cannot listen.
void initNetworkingThread(int iel, int fReusePort);
// Thread 0's listeners and the Unix socket, at start-up.
void initNetworking(int fReusePort);
int changeBindAddr(sds *addrlist, int addrlist_len, bool fFirstCall);
int changeListenPort(int port, socketFds *sfd, aeFileProc *accept_handler, bool fFirstCall);
void closeListeningSockets(int unlink_unix_socket);
int chooseBestThreadForAccept();
void acceptTcpHandler(aeEventLoop *el, int fd, void *privdata, int mask);
void acceptTLSHandler(aeEventLoop *el, int fd, void *privdata, int mask);
void acceptUnixHandler(aeEventLoop *el, int fd, void *privdata, int mask);

// Neighbouring services of the threads and listeners (stubs until their subsystems land).
// snapshot.cpp: the calling thread's epoch pair in the server's collectors (kept beside
// the snapshot class, which the collectors must see whole), and the per-database services.
serverGarbageCollector::Epoch gcStartEpoch();
void gcEndEpoch(serverGarbageCollector::Epoch &epoch, bool fNoFree);  // resets epoch
bool gcHasGarbage();
void trackChangesAllDbs();
uint64_t snapshotMvccCheckpoint(const quarvDbPersistentDataSnapshot *snapshot);
void dbEndSnapshot(int idb, const quarvDbPersistentDataSnapshot *snapshot);
bool dbProcessChanges(int idb);
void dbCommitChanges(int idb);
// tls.cpp
void tlsInitThread();
void tlsCleanupThread();
int tlsProcessPendingData();
bool tlsHasPendingData();
connection *connCreateAcceptedTLS(int fd, int require_auth);
// module.cpp
int moduleCount();
void moduleAcquireGIL(int fServerThread, int fExclusive);
void moduleReleaseGIL(int fServerThread, int fExclusive);
void moduleHandleBlockedClients(int iel);
void moduleFireClientConnectedEvent(client *c);
// cluster.cpp
void clusterBeforeSleep();
unsigned long clusterNodeCount();
// expire.cpp
void activeExpireCycleCore(int type);
// The cycle inside one replication batch, as the cron and beforeSleep run it.
void activeExpireCycle(int type);
void activeExpireCycleExpireFullKey(quarvDb *db, const char *key);
// Deletes what is due of one expire entry (the key, or its due members); 1 when the key went.
int activeExpireCycleExpire(quarvDb *db, expireEntry &e, long long now, unsigned long &tried);
// Keys a writable replica's own clients gave a time to live, deleted by expireSlaveKeys.
void rememberSlaveKeyWithExpire(quarvDb *db, qobj *key);
size_t getSlaveKeyWithExpireCount();
void flushSlaveKeysWithExpireList();
// 1 when an expiry at `when` deletes the key at once rather than setting a time.
int checkAlreadyExpired(long long when);
#define UNIT_SECONDS 0
#define UNIT_MILLISECONDS 1
// -1 for an unknown unit word.
int parseUnitString(const char *sz);
// basetime + n (seconds or milliseconds); false when the time does not fit in 64 bits.
bool expireTimeFromArg(long long basetime, long long n, int unit, long long *pwhen);
// replication.cpp
void processClientsWaitingReplicas();
void updateFailoverStatus();
// blocked.cpp
void handleBlockedClientsTimeout();
void processUnblockedClients(int iel);
// tracking.cpp
void trackingBroadcastInvalidationMessages();
// aof.cpp
void flushAppendOnlyFile(int force);
// Stubs in serverthreads.cpp until they move beside their neighbours: the pause check
// (networking.cpp) and the process title (server.cpp).
int checkClientPauseTimeoutAndReturnIfPaused();
int quarvSetProcTitle(const char *title);


// ---- process environment (procenv.cpp) ----
// Supervisor detection, detaching, the pid file, the process title, the open-files limit,
// the OOM-killer score and the start-up warnings about kernel settings. Everything here
// runs on the main thread, at start-up or under the global lock (CONFIG SET); a failure is
// logged and the server goes on, except an open-files limit too low to serve anyone.

#define CONFIG_DEFAULT_PID_FILE "/var/run/tamzo.pid"
#define CONFIG_DEFAULT_PROC_TITLE_TEMPLATE "{title} {listen-addr} {server-mode}"
// Descriptors kept beyond maxclients for listeners, files and the storage provider.
#define CONFIG_MIN_RESERVED_FDS 32

#define PROC_SOMAXCONN_PATH "/proc/sys/net/core/somaxconn"
#define PROC_OVERCOMMIT_PATH "/proc/sys/vm/overcommit_memory"
#define SYS_THP_ENABLED_PATH "/sys/kernel/mm/transparent_hugepage/enabled"

// 1 when a supervisor was signalled that the server is ready; mode is a SUPERVISED_* value.
int quarvIsSupervised(int mode);
int quarvSupervisedUpstart();
int quarvCommunicateSystemd(const char *text);
// The parent exits; the caller continues as the detached child.
void daemonize();
void createPidFile();
// Unlinks the configured pid file; the callers decide when and log it.
void removePidFile();
// Requires: the main thread. A null title shows argument 0 of the saved arguments.
// -1 when the template does not expand.
int quarvSetProcTitle(const char *title);
// 1 when the template expands, with an empty title, to more than spaces.
int validateProcTitleTemplate(const char *tmpl);
// class -1 is this process's role; C_OK or C_ERR.
int setOOMScoreAdj(int process_class);
// May lower maxclients; exits with status 1 when fewer than 33 descriptors are allowed.
void adjustOpenFilesLimit();
// The kernel files are parameters so that tests can hand in stand-ins.
void checkTcpBacklogSettings(const char *somaxconnPath = PROC_SOMAXCONN_PATH);
// The value in the file, or -1 when it cannot be read.
int linuxOvercommitMemoryValue(const char *path = PROC_OVERCOMMIT_PATH);
void linuxMemoryWarnings(const char *overcommitPath = PROC_OVERCOMMIT_PATH,
                         const char *thpPath = SYS_THP_ENABLED_PATH);
int checkIgnoreWarning(const char *warning);
void quarvAsciiArt();
void quarvSetCpuAffinity(const char *cpulist);
// message-of-the-day fetch; null when switched off or nothing could be had.
sds fetchMOTD(int cache, int enable_motd);

// ---- Process: start-up, cron, fork, shutdown ----
// main turns the command line into configuration and builds the server on the main thread
// under the global lock; the crons run on the server threads' loops under the global lock;
// quarvFork and checkChildrenDone run under the global lock on a server thread; signal
// handlers only set flags, write the signal-safe log and, for the immediate exits, end the
// process.

// Flags of prepareForShutdown.
#define SHUTDOWN_NOFLAGS 0
#define SHUTDOWN_SAVE 1
#define SHUTDOWN_NOSAVE 2
// C_OK when the server may end now; C_ERR when something refused and it keeps serving.
// Requires: the global lock. Posts a stop to every loop; the caller then throws
// ShutdownException.
int prepareForShutdown(int flags);

// Flags of restartServer.
#define RESTART_SERVER_NONE 0
#define RESTART_SERVER_GRACEFULLY 1
#define RESTART_SERVER_CONFIG_REWRITE 2
// -1 when the restart cannot start; otherwise the program is replaced and nothing returns.
int restartServer(int flags, long long delay_ms);

#ifndef AOF_WAIT_REWRITE
#define AOF_WAIT_REWRITE 2  // the append-only file is being written for the first time
#endif
// A child told to stop with SIGUSR1 exits with this code.
#define SERVER_CHILD_NOERROR_RETVAL 255

// Start-up. The build's version as numbers; -1 in every part when it does not parse.
struct SymVer {
    long long major, minor, build;
};
enum class VersionCompareResult { EqualVersion = 0, OlderVersion = 1, NewerVersion = 2 };
SymVer parseVersion(const char *version);
// Compares with the build's own version; all zeros compares equal to anything.
VersionCompareResult compareVersion(const SymVer *pver);
int checkForSentinelMode(int argc, char **argv);
// The configuration lines of argv[jStart..]: "--name" starts a line, other words are
// appended quoted. A lone "-" at index 1 or at the end sets *pfStdin instead.
sds buildStartupOptions(int argc, char **argv, int jStart, int *pfStdin);
void validateConfiguration();
// Reads the process's starting score into oom_score_adj_base; C_ERR when unreadable.
int readOOMScoreAdj(const char *path = "/proc/self/oom_score_adj");
void loadDataFromDisk();
void InitServerLast();
bool iAmMaster();
bool expireOwnKeys();
int hasActiveChildProcessOrBGSave();
int isMutuallyExclusiveChildType(int type);
void blockingOperationStarts();
void blockingOperationEnds();

// Crons. A step of `ms` milliseconds runs when ms <= 1000/hz or every ms/(1000/hz) runs.
bool cronPeriodDue(long long ms, int hz, int cronloops);
// The rate the cron uses: config_hz, doubled while clients/hz > 200 (at most 500).
int computeDynamicHz(int config_hz, unsigned long clients, bool fDynamic);
int serverCron(aeEventLoop *eventLoop, long long id, void *clientData);
int serverCronLite(aeEventLoop *eventLoop, long long id, void *clientData);
// Requires: the global lock.
void databasesCron(bool fMainThread);
// Requires: the global lock; iel is the calling server thread.
void clientsCron(int iel);
void cronUpdateMemoryStats();
void flushStorageWeak();
void whileBlockedCron();
void getExpansiveClientsInfo(size_t *in_usage, size_t *out_usage);
int hash_spin_worker();

// Fork and child processes. purpose is a CHILD_TYPE_*; 0 in the child, the child's pid in
// the parent, -1 on failure or while a mutually exclusive child exists.
// Requires: the global lock, on a server thread or the main thread.
int quarvFork(int purpose);
void checkChildrenDone();
// A wait status as the done handlers take it: exit code (-1 when killed) and signal; the
// code of a child told to stop counts as SIGUSR1 with code 1.
void decodeChildExitStatus(int statloc, int *pexitcode, int *pbysignal);
void resetChildState();
void sendChildInfo(int info_type, size_t keys, const char *pname);
void sendChildCowInfo(int info_type, const char *pname);
[[noreturn]] void exitFromChild(int retcode);
void updateDictResizePolicy();
void closeChildUnusedResourceAfterFork();

// Signals.
void setupSignalHandlers();
void removeSignalHandlers();
void setupChildSignalHandlers();

// Neighbouring services of the start-up, the crons, fork and shutdown (stubs until their
// subsystems land).
struct qdbSaveInfo;
// qdb.cpp
int qdbLoad(qdbSaveInfo *rsi, int rdbflags);
int qdbSave(const char *filename, qdbSaveInfo *rsi);
int qdbSaveBackground(qdbSaveInfo *rsi);
void backgroundSaveDoneHandler(int exitcode, bool fCancelled);
void qdbRemoveTempFile(int tmpfileNum, int fromSignal);
void openChildInfoPipe();
void closeChildInfoPipe();
void receiveChildInfo();
void sendChildInfoGeneric(int info_type, size_t keys, double progress, const char *pname);
// aof.cpp
int loadAppendOnlyFile(char *filename);
int rewriteAppendOnlyFileBackground();
void backgroundRewriteDoneHandler(int exitcode, int bysignal);
void killAppendOnlyChild();
// module.cpp
void moduleInitModulesSystem();
void moduleInitModulesSystemLast();
void moduleLoadFromQueue();
void moduleFireServerEvent(uint64_t eid, int subid, void *data);
void ModuleForkDoneHandler(int exitcode, int bysignal);
int TerminateModuleForkChild(int child_pid, int wait);
// replication.cpp
void updateMasterAuth();
void replicationCron();
void replicationStartPendingFork();
void saveMasterStatusToStorage(bool fShutdown);
// cluster.cpp
void clusterCron();
void migrateCloseTimedoutSockets();
int verifyClusterConfigWithData();
// blocked.cpp: the idle and blocking timeouts; 1 when the client was freed.
int clientsCronHandleTimeout(client *c, long long now_ms);
// scripting.cpp
void ldbKillForkedSessions();
int ldbPendingChildren();
int ldbRemoveChild(pid_t pid);
// acl.cpp
void ACLInit();
void ACLLoadUsersAtStartup();
// tls.cpp
void tlsInit();
void tlsReload();
// The keyspace's per-database services of the cron and of start-up.
void expireSlaveKeys();
void activeDefragCycle();
void bioInit();
void dbStorageProviderInitializeAll();
void dbStorageProviderDeleteAll();
long long dbKeyCount(int idb);
long long dbVolatileKeyCount(int idb);
long long dbKeyTableSlots(int idb);
bool dbKeyTableRehashing(int idb);  // the key or the tombstone table
dict *dbKeyTable(int idb);          // null when the database has none yet
void dbTryResize(int idb);
int dbIncrementallyRehash(int idb);  // rehash steps done in about a millisecond
void trackingLimitUsedSlots();

// ---- INFO ----

// The INFO text of one section, "default", "all" or "everything"; null means "default".
// Requires: the global lock.
sds genQuarvInfoString(const char *section);
// n as "%lluB" below 1 KiB and from 2^60 on; otherwise two decimals and K, M, G, T or P.
void bytesToHuman(char *buf, unsigned long long n, size_t size);
// s itself when it holds none of '#', ':', CR or LF (which would break an INFO line);
// otherwise a copy with each of them turned into '_', also left in *tmp for zfree.
const char *getSafeInfoString(const char *s, size_t len, char **tmp);

// ---- Keyspace ----
// The value objects in full, the numbered databases, key lookup, add, overwrite and delete,
// and the expiry of keys and members.
//
// Thread safety:
// - Every function below requires the global lock unless it says otherwise.
// - The expire sets, and the expire bit of stored values, are touched only under
//   g_expireLock (taken after the global lock, held briefly); keyIsExpired and getExpire
//   take only that lock, so threads reading a snapshot without the global lock may call them.
// - Values found through a lookup belong to the database: a caller that keeps one past the
//   command takes its own reference.
//
// Invariants:
// - A stored value carries the expire bit exactly while its key has an entry in the
//   database's expire set.
// - With active replication on, no shared object is stored as a value: it would carry one
//   MVCC stamp for every key holding it.

#include <memory>

#include "expire.h"
#include "semiorderedset.h"

extern fastlock g_expireLock;

// Reference counts with a meaning of their own.
#define OBJ_STATIC_REFCOUNT (OBJ_SHARED_REFCOUNT - 1)
#define OBJ_FIRST_SPECIAL_REFCOUNT OBJ_STATIC_REFCOUNT
// Flags of compareStringObjectsWithFlags.
#define OBJ_COMPARE_BINARY (1 << 0)
#define OBJ_COMPARE_COLL (1 << 1)
// The invalid MVCC stamp of an object never written under active replication.
#define OBJ_MVCC_INVALID (~0ULL)
#define LFU_INIT_VAL 5

// Keyspace-notification classes.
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

// Lookup flags.
#define LOOKUP_NONE 0
#define LOOKUP_NOTOUCH (1 << 0)
#define LOOKUP_NONOTIFY (1 << 1)
#define LOOKUP_UPDATEMVCC (1 << 2)

// ---- Value objects (object.cpp) ----

// The MVCC stamp allocated directly in front of every heap object while active
// replication is on.
struct quarvObjectExtended {
    uint64_t mvcc_tstamp;
};

// A string object on the stack (or inside another structure), borrowing its text. Its
// header lies in front of it as on the heap, and its count is the static one: it must
// never be retained or released.
struct quarvObjectStack : public quarvObjectExtended, public quarvObject {
    quarvObjectStack();
};
void initStaticStringObject(quarvObjectStack &o, const char *sz);

// Whether heap objects carry the MVCC header: active replication, read at start-up only.
bool FObjectsCarryMvcc();
void *allocPtrFromObj(const qobj *o);
qobj *objFromAllocPtr(void *pv);
uint64_t mvccFromObj(const qobj *o);
void setMvccTstamp(qobj *o, uint64_t mvcc);

// A read-only handle; changes no count.
class qobj_roptr {
    const qobj *m_o = nullptr;

public:
    qobj_roptr() = default;
    qobj_roptr(const qobj *o) : m_o(o) {}
    const qobj *operator->() const { return m_o; }
    const qobj &operator*() const { return *m_o; }
    operator const qobj *() const { return m_o; }
    const qobj *get() const { return m_o; }
    explicit operator bool() const { return m_o != nullptr; }
};
// The mutable object behind a read-only handle, for the few changes a reader may make
// (reference counts, the access clock).
inline qobj *unsafe_qobjcast(qobj_roptr o) { return const_cast<qobj *>(o.get()); }

// An owning handle: holds one reference.
class qobj_sharedptr {
    qobj *m_o = nullptr;

public:
    qobj_sharedptr() = default;
    explicit qobj_sharedptr(qobj *o) : m_o(o) {
        if (m_o != nullptr) incrRefCount(m_o);
    }
    qobj_sharedptr(const qobj_sharedptr &other) : qobj_sharedptr(other.m_o) {}
    qobj_sharedptr(qobj_sharedptr &&other) noexcept : m_o(other.m_o) { other.m_o = nullptr; }
    qobj_sharedptr &operator=(qobj_sharedptr other) noexcept {
        std::swap(m_o, other.m_o);
        return *this;
    }
    ~qobj_sharedptr() {
        if (m_o != nullptr) decrRefCount(m_o);
    }
    qobj *get() const { return m_o; }
    qobj *operator->() const { return m_o; }
    qobj &operator*() const { return *m_o; }
    operator qobj *() const { return m_o; }
    explicit operator bool() const { return m_o != nullptr; }
};

struct moduleType;
struct moduleValue {
    moduleType *type;
    void *value;
};

qobj *tryCreateRawStringObject(const char *ptr, size_t len);
qobj *tryCreateStringObject(const char *ptr, size_t len);
qobj *createStringObjectFromLongLongForValue(long long value);
qobj *createStringObjectFromLongDouble(long double value, int humanfriendly);
qobj *createQuicklistObject();
qobj *createZiplistObject();
qobj *createSetObject();
qobj *createIntsetObject();
qobj *createHashObject();
qobj *createZsetObject();
qobj *createZsetZiplistObject();
qobj *createModuleObject(moduleType *mt, void *value);
qobj *createStreamObject();
qobj *dupStringObject(const qobj *o);
void decrRefCountVoid(const void *o);
int compareStringObjectsWithFlags(const qobj *a, const qobj *b, int flags);
int compareStringObjects(const qobj *a, const qobj *b);
int collateStringObjects(const qobj *a, const qobj *b);
int equalStringObjects(const qobj *a, const qobj *b);
int isSdsRepresentableAsLongLong(const char *s, long long *llval);
int isObjectRepresentableAsLongLong(const qobj *o, long long *llval);
qobj *tryObjectEncoding(qobj *o);
void trimStringObjectIfNeeded(qobj *o);
// 1 (after replying WRONGTYPE) when o is not null and not of the type.
int checkType(client *c, const qobj *o, int type);
const char *strEncoding(int encoding);
const char *getObjectTypeName(const qobj *o);
// Requires: callers with a client-supplied frequency check 0..255 first.
int objectSetLRUOrLFU(qobj *val, long long lfu_freq, long long lru_idle, long long lru_clock, int lru_multiplier);
// Whether the maxmemory policy keeps values out of the shared integers.
bool FSharedIntegersForbiddenForValues();
void updateLFU(qobj *val);
// The LFU clock: minutes in the high 16 bits of lru, a logarithmic counter in the low 8.
unsigned long LFUGetTimeInMinutes();
unsigned long LFUDecrAndReturn(const qobj *o);
uint8_t LFULogIncr(uint8_t counter);

// ---- Numbers from value objects (object.cpp) ----

int getLongLongFromObject(const qobj *o, long long *target);
int getUnsignedLongLongFromObject(const qobj *o, uint64_t *target);
int getDoubleFromObject(const qobj *o, double *target);
int getLongDoubleFromObject(const qobj *o, long double *target);
int getLongLongFromObjectOrReply(client *c, qobj *o, long long *target, const char *msg);
int getLongFromObjectOrReply(client *c, qobj *o, long *target, const char *msg);
int getRangeLongFromObjectOrReply(client *c, qobj *o, long min, long max, long *target, const char *msg);
int getPositiveLongFromObjectOrReply(client *c, qobj *o, long *target, const char *msg);
int getIntFromObjectOrReply(client *c, qobj *o, int *target, const char *msg);
int getUnsignedLongLongFromObjectOrReply(client *c, qobj *o, uint64_t *target, const char *msg);
int getDoubleFromObjectOrReply(client *c, qobj *o, double *target, const char *msg);
int getLongDoubleFromObjectOrReply(client *c, qobj *o, long double *target, const char *msg);

// ---- Databases (db.cpp) ----

// Bucket vectors move their entries with memmove: an entry holds only plain pointers.
typedef semiorderedset<expireEntry, sdsview, true> expireset;

class StorageCache;

// The keyspace of one level: the live table of keys to values, the tombstones of keys the
// snapshot below still holds, and the expire set. A key is visible at a level when it is in
// m_pdict, or when it has no tombstone there and is visible in m_pdbSnapshot (storage
// providers are not built).
//
// Snapshots: createSnapshot moves the tables into a new read-only level and gives the
// database empty ones, so a database sits on a chain of snapshots, newest first. While a
// snapshot has users its m_pdict has rehashing paused exactly once and its tombstones are
// final, so any thread holding a use reads it without a lock. Entries and levels dropped
// while readers may still see them go to the epoch garbage collector.
class quarvDbPersistentData {
    friend class quarvDbPersistentDataSnapshot;

public:
    quarvDbPersistentData();
    virtual ~quarvDbPersistentData();
    quarvDbPersistentData(const quarvDbPersistentData &) = delete;
    quarvDbPersistentData &operator=(const quarvDbPersistentData &) = delete;

    void initialize();

    // Visible keys.
    size_t size(bool fCachedOnly = false) const;
    size_t expireSize() const { return m_setexpire->size(); }
    size_t slots() const { return dictSlots(m_pdict); }
    bool FRehashing() const { return dictIsRehashing(m_pdict) || dictIsRehashing(m_pdictTombstone); }
    dict *dictUnsafeKeyOnly() { return m_pdict; }
    // Requires: g_expireLock.
    expireset *setexpireUnsafe() { return m_setexpire; }
    const expireset *setexpire() const { return m_setexpire; }

    // The live entry of a key, its value brought into the live table; empty when absent.
    dict_iter find(const char *key);
    dict_iter find(const qobj *key) { return find(szFromObj(key)); }
    void ensure(const char *key);
    void ensure(const char *key, dictEntry **pde);
    // Takes ownership of key (an sds) on success only; false when the key exists, with
    // *piterExisting naming it.
    bool insert(char *key, qobj *o, bool fAssumeNew = false, dict_iter *piterExisting = nullptr);
    // Replaces the value of an entry; the old value is not released here.
    void updateValue(dict_iter itr, qobj *val);
    // A random visible key, its value made present; empty only when the level is empty.
    dict_iter random();
    // fn(key, value) for every visible key; false when fn stopped the walk.
    bool iterate(std::function<bool(const char *, qobj *)> fn);
    bool syncDelete(const qobj *key);
    // Large values would go to the lazy-free thread; today a synchronous delete.
    bool asyncDelete(const qobj *key);
    void clear(void (*callback)(void *));
    void tryResize();
    int incrementallyRehash();
    void prepOverwriteForSnapshot(char *key);
    bool keycacheIsEnabled() const { return false; }
    void disableKeyCache() {}

    // Change tracking for the storage provider.
    void trackkey(const char *key, bool fUpdate);
    void trackChanges(bool fBulk, size_t sizeHint = 0);
    bool processChanges(bool fSnapshot);
    void commitChanges(const quarvDbPersistentDataSnapshot **psnapshotFree = nullptr);

    // MVCC snapshots (snapshot.cpp). A snapshot whose checkpoint is at least mvccCheckpoint,
    // new or reused, with one more use; null only when fOptional and memory or nesting
    // forbids it. Each use is given back once with endSnapshot or endSnapshotAsync.
    // Requires: the global lock, and this level is live (no users).
    const quarvDbPersistentDataSnapshot *createSnapshot(uint64_t mvccCheckpoint, bool fOptional);
    // Drops one use; the last use of the level right below merges this level's changes
    // into it. Requires: the global lock.
    void endSnapshot(const quarvDbPersistentDataSnapshot *psnapshot);
    // For threads without the global lock: takes it itself and returns without it. A very
    // large change set has its tombstoned entries freed outside the lock first.
    void endSnapshotAsync(const quarvDbPersistentDataSnapshot *psnapshot);
    // Throws away every change made since psnapshot, the only use of the level right below.
    // Requires: the global lock.
    void restoreSnapshot(const quarvDbPersistentDataSnapshot *psnapshot);
    // Ends every snapshot nested under psnapshot, deepest first. Requires: the global lock.
    void recursiveFreeSnapshots(const quarvDbPersistentDataSnapshot *psnapshot);

    // Expiry of the keys of this level.
    void setExpire(const qobj *key, const qobj *subkey, long long when);
    void setExpire(expireEntry &&e);
    // 1 when the key had an expiry. Requires: itr names the key's live entry.
    int removeExpire(const qobj *key, dict_iter itr);
    bool removeSubkeyExpire(const qobj *key, const qobj *subkey);
    void resortExpire(expireEntry &e);
    // Takes a key's whole expiry out (for RENAME and MOVE): erases its entry and clears the
    // value's bit together under g_expireLock. Null when the key has no expiry.
    std::unique_ptr<expireEntry> takeExpire(const qobj *key);

protected:
    uint64_t m_mvccCheckpoint = 0;
    dict *m_pdict = nullptr;
    dict *m_pdictTombstone = nullptr;
    std::atomic<int> m_fTrackingChanges{0};
    std::atomic<int> m_fAllChanged{0};
    dict *m_dictChanged = nullptr;
    size_t m_cnewKeysPending = 0;
    std::shared_ptr<StorageCache> m_spstorage;
    expireset *m_setexpire = nullptr;
    const quarvDbPersistentDataSnapshot *m_pdbSnapshot = nullptr;
    std::unique_ptr<const quarvDbPersistentDataSnapshot> m_spdbSnapshotHOLDER;
    const quarvDbPersistentDataSnapshot *m_pdbSnapshotASYNC = nullptr;
    const quarvDbPersistentDataSnapshot *m_pdbSnapshotStorageFlush = nullptr;
    dict *m_dictChangedStorageFlush = nullptr;
    mutable std::atomic<int> m_refCount{0};
};

// A read-only level: the lookups that are safe without the global lock.
class quarvDbPersistentDataSnapshot : public quarvDbPersistentData {
public:
    // Any thread that holds a use of this level.
    dict_iter find_cached_threadsafe(const char *key) const;
    bool iterate_threadsafe(std::function<bool(const char *, qobj_roptr)> fn, bool fKeyOnly = false,
                            bool fCacheOnly = false) const;
    bool iterate_threadsafe_core(std::function<bool(const char *, qobj_roptr)> &fn, bool fKeyOnly, bool fCacheOnly,
                                 bool fFirst) const;
    // Appends new string objects of keys at the head of `keys`; type filters by type name.
    unsigned long scan_threadsafe(unsigned long iterator, long count, sds type, list *keys) const;
    dict_iter random_cache_threadsafe(bool fPrimaryOnly = false) const;
    int snapshot_depth() const;
    bool FStale() const;
    uint64_t mvccCheckpoint() const { return m_mvccCheckpoint; }
    bool FWillFreeChildDebug() const { return m_spdbSnapshotHOLDER != nullptr; }
    // Drops one use of a snapshot no longer on any database's chain; the last one hands it
    // and the levels it holds to the garbage collector. Requires: the global lock.
    static void gcDisposeSnapshot(const quarvDbPersistentDataSnapshot *psnapshot);
    // Frees, without the global lock, the entries of the level below that this snapshot's
    // tombstones hide, when nobody but this chain uses that level. True when done; false
    // leaves everything as it was. Background threads only.
    bool freeTombstoneObjects(int depth);

    // Requires: g_expireLock (taken here too; it is recursive). Null when the key has none.
    expireEntry *getExpire(const char *key);
    const expireEntry *getExpire(const char *key) const;
};

// One numbered database.
class quarvDb : public quarvDbPersistentDataSnapshot {
public:
    quarvDb() = default;
    ~quarvDb() override;

    void initialize(int id);
    // Number of keys before; resets the expire cycle's position.
    long long clear(bool fAsync, void (*callback)(void *));
    bool FKeyExpires(const char *key);
    void storageProviderInitialize();
    void storageProviderDelete();

    expireset::setiter expireitr{nullptr, 0, 0};
    dict *blocking_keys = nullptr;
    dict *ready_keys = nullptr;
    dict *watched_keys = nullptr;
    int id = 0;
    long long last_expire_set = 0;
    double avg_ttl = 0;
    list *defrag_later = nullptr;
    uint64_t mvccLastSnapshot = 0;
};

// The private copy of a snapshot's value that a live level takes before changing it:
// type-dispatched, with the expire bit, access clock and MVCC stamp of the original.
qobj *dupValueForCopyUp(const qobj *o);

// networking.cpp: the running command's arguments as owning references, the name first.
std::vector<qobj_sharedptr> clientArgs(client *c);
// Brings an asynchronous command back, as a function posted to the client's thread under the
// global lock: unblocks the client and runs fnLocked with its lock and the global lock, then
// fnUnlocked and the end of the snapshot without either; returns holding the global lock.
void finishAsyncCommand(client *c, quarvDb *db, const quarvDbPersistentDataSnapshot *snapshot,
                        const std::function<void()> &fnLocked, const std::function<void()> &fnUnlocked);
// Runs func with the global lock and the client locks this thread holds released, and takes
// them back afterwards, also when func throws. Requires: the global lock, held once.
void executeWithoutGlobalLock(std::function<void()> func);

// Creates the cserver.dbnum databases of g_pserver->db; initServer calls it once.
void initDatabases();
int selectDb(client *c, int id);
int dbnumFromDb(quarvDb *db);
long long dbTotalServerKeyCount();

// Lookups. The read lookup without a database runs under the global lock only.
qobj *lookupKeyReadWithFlags(quarvDb *db, qobj *key, int flags);
qobj *lookupKeyRead(quarvDb *db, qobj *key);
qobj *lookupKeyReadOrReply(client *c, qobj *key, qobj *reply);
qobj *lookupKeyWriteWithFlags(quarvDb *db, qobj *key, int flags);
qobj *lookupKeyWrite(quarvDb *db, qobj *key);
qobj *lookupKeyWriteOrReply(client *c, qobj *key, qobj *reply);
// For commands that may run without the global lock: reads the thread's snapshot when it is
// new enough, else takes the lock through locker.
qobj_roptr lookupKeyRead(quarvDb *db, qobj *key, uint64_t mvccCheckpoint, AeLocker &locker);
qobj_roptr lookupKeyReadOrReply(client *c, qobj *key, qobj *reply, AeLocker &locker);
void SentReplyOnKeyMiss(client *c, qobj *reply);
qobj *objectCommandLookup(client *c, qobj *key);
qobj *objectCommandLookupOrReply(client *c, qobj *key, qobj *reply);

// Add, overwrite and delete. dbAdd, dbAddCore, dbOverwrite and dbMerge take over the
// caller's reference to val; setKey and genericSetKey take one of their own.
bool dbAddCore(quarvDb *db, sds key, qobj *val, bool fUpdateMvcc, bool fAssumeNew = false,
               dict_iter *piterExisting = nullptr);
void dbAdd(quarvDb *db, qobj *key, qobj *val);
void dbOverwrite(quarvDb *db, qobj *key, qobj *val, bool fRemoveExpire = false,
                 dict_iter *pitrExisting = nullptr);
void dbOverwriteCore(quarvDb *db, dict_iter itr, sds key, qobj *val, bool fUpdateMvcc, bool fRemoveExpire);
bool dbMerge(quarvDb *db, sds key, qobj *val, bool fReplace);
void genericSetKey(client *c, quarvDb *db, qobj *key, qobj *val, int keepttl, int signal);
void setKey(client *c, quarvDb *db, qobj *key, qobj *val);
int dbExists(quarvDb *db, qobj *key);
qobj *dbRandomKey(quarvDb *db);
int dbSyncDelete(quarvDb *db, qobj *key);
int dbAsyncDelete(quarvDb *db, qobj *key);
int dbDelete(quarvDb *db, qobj *key);
// Lazily when fLazy and no storage provider backs the databases; 1 when the key existed.
int dbGenericDelete(quarvDb *db, qobj *key, bool fLazy);
qobj *dbUnshareStringValue(quarvDb *db, qobj *key, qobj *o);
void updateExpire(quarvDb *db, sds key, qobj *valOld, qobj *valNew);
// multi.cpp
void signalModifiedKey(client *c, quarvDb *db, qobj *key);
// notify.cpp
void notifyKeyspaceEvent(int type, const char *event, qobj *key, int dbid);
// Notification classes as letters and back; -1 for a text with an unknown letter.
int keyspaceEventsStringToFlags(const char *classes);
sds keyspaceEventsFlagsToString(int flags);

// ---- Expiries (db.cpp) ----

void setExpire(client *c, quarvDb *db, qobj *key, qobj *subkey, long long when);
void setExpire(client *c, quarvDb *db, qobj *key, expireEntry &&entry);
int removeExpire(quarvDb *db, qobj *key);
// Any thread; takes only g_expireLock. Null when the key has no expiry; the entry is valid
// only while g_expireLock is held.
expireEntry *getExpire(quarvDb *db, qobj *key);
// The key's own expiry in ms, -1 when it has none (member expiries do not count).
long long getExpireTime(quarvDb *db, qobj *key);
int keyIsExpired(const quarvDbPersistentDataSnapshot *db, qobj *key);
int expireIfNeeded(quarvDb *db, qobj *key);
void deleteExpiredKeyAndPropagate(quarvDb *db, qobj *key);
// DEL (or UNLINK when lazy) always reaches the append-only file; with active replication
// on the replicas are skipped, since each active replica expires its own keys.
void propagateExpire(quarvDb *db, qobj *key, int lazy);
void propagateSubkeyExpire(quarvDb *db, int type, qobj *key, qobj *subkey);
