#pragma once
// The client record: one connection's (or an internal caller's) state, from its query buffer
// and parsed requests through its transaction and blocking state to its output buffers, with
// its flag bits, its type and its peer address.
//
// Thread safety:
// - A connected client belongs to the server thread `iel` for its whole life; a client with
//   no connection (scripts, modules, the append-only file's replay) belongs to whichever
//   thread holds the global lock. FCorrectThread says whether the caller is the owner.
// - `lock` guards the buffers and the parse state; it is taken after the global lock.
// - `flags` is atomic: any thread may read it, and other threads set bits with atomic ORs
//   (CLIENT_WATCH_TOUCHED, CLIENT_CLOSE_ASAP).
// - Other threads reach a client only under the global lock (which guards what the
//   keyspace, transactions, blocking and replication keep in it), through `replyAsync`, or
//   by posting a function to the owner (postFunction).

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <utility>
#include <vector>

#include "list.h"
#include "object.h"
#include "server.h"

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

// Id of the client that replays the append-only file.
#define CLIENT_ID_AOF UINT64_MAX

// Request kinds being parsed.
#define REQ_TYPE_INLINE 1
#define REQ_TYPE_MULTIBULK 2

// One chunk of a client's output: `size` bytes of room, `used` of them filled.
struct clientReplyBlock {
    size_t size, used;
    char buf[];
};
static_assert(sizeof(clientReplyBlock) == 16, "the reply block header is 16 bytes");

// Argument slots a multibulk header reserves before its arguments arrive; the array then
// doubles as they come, up to what the header declared.
#define PROTO_ARGV_FIRST_SLOTS 1024

// One parsed request; complete when argc == argcMax, the count its header declared. The
// array holds argvCap slots and grows as the arguments arrive, doubling up to argcMax, so
// that a header alone reserves little. Move-only: destroying an entry drops each argument
// and frees the array.
struct parsed_command {
    qobj **argv = nullptr;
    int argc = 0;
    int argcMax = 0;
    int argvCap = 0;
    long long reploff = 0;
    size_t argv_len_sum = 0;
    // In cluster mode, the slot every key hashes to (-1: not noted, no keys, or keys in several
    // slots) and the built-in row the keys were read by, noted by the key warm-up before the
    // global lock so that routing under it skips reading the keys again.
    quarvCommand *slotCmd = nullptr;
    int slot = -1;

    parsed_command() = default;
    explicit parsed_command(int maxargs);
    // Requires: argc < argcMax. Takes the caller's reference to arg.
    void append(qobj *arg);
    parsed_command(const parsed_command &) = delete;
    parsed_command &operator=(const parsed_command &) = delete;
    parsed_command(parsed_command &&o) noexcept;
    parsed_command &operator=(parsed_command &&o) noexcept;
    ~parsed_command();
    void release();
};

// One queued command of a transaction: its arguments (one reference each, in an array of
// exactly argc) and the command table row it was looked up as.
struct multiCmd {
    qobj **argv;
    int argc;
    quarvCommand *cmd;
};

// A client's transaction: the commands queued since MULTI (multi.h).
struct multiState {
    multiCmd *commands = nullptr;
    int count = 0;
    // OR of the queued commands' flags, and of their complements: a bit clear in
    // cmd_inv_flags is set in every queued command.
    uint64_t cmd_flags = 0;
    uint64_t cmd_inv_flags = 0;
};

// Where a blocked list pop takes its element and where a move puts it.
struct blockingListPos {
    int wherefrom = LIST_HEAD;
    int whereto = LIST_HEAD;
};

// What a blocked client waits for (blocked.h).
struct blockingState {
    long long timeout = 0;          // absolute Unix time in milliseconds; 0: none
    dict *keys = nullptr;           // key -> bkinfo*
    qobj *target = nullptr;         // destination of a move (reference held)
    blockingListPos listpos;
    long xread_count = 0;
    qobj *xread_group = nullptr;    // references held
    qobj *xread_consumer = nullptr;
    int xread_group_noack = 0;
    int numreplicas = 0;            // WAIT
    long long reploffset = 0;
    void *module_blocked_handle = nullptr;
};

// Replication states of a replica's client (replstate; REPL_STATE_NONE: not a replica).
#define REPL_STATE_NONE 0
#define REPLICA_STATE_WAIT_SNAPSHOT_START 6
#define REPLICA_STATE_WAIT_SNAPSHOT_END 7
#define REPLICA_STATE_SEND_SNAPSHOT 8
#define REPLICA_STATE_ONLINE 9
#define REPLICA_STATE_FASTSYNC_TX 10
#define REPLICA_STATE_FASTSYNC_DONE 11

// A replica's or the master's link, as the client that carries it sees it: the global lock,
// except the stream offsets its owner moves as it reads (read_reploff) and as it sends from
// the backlog (repl_curr_off), under the client's lock.
struct clientReplicationState {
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
    int master_error;
};

struct client {
    // Fixed when the client is created; any thread may read them. conn is cleared only when
    // the client is unlinked, under the global lock.
    uint64_t id;
    int iel;
    connection *conn;
    time_t ctime;
    unsigned char uuid[16];

    // Atomics, read and changed by any thread.
    std::atomic<uint64_t> flags;
    std::atomic<int> casyncOpsPending;
    std::atomic<bool> fPendingAsyncWriteHandler;

    // Input and parsing: the client's own lock, which its owner holds without the global
    // lock while it reads and parses.
    fastlock lock;
    sds querybuf;
    size_t qb_pos;
    sds pending_querybuf;
    size_t querybuf_peak;
    int reqtype;
    int multibulklen;
    long bulklen;
    // A deque: commands run from the front, and a vector moved every later one up each time.
    std::deque<parsed_command> vecqueuedcmd;
    time_t lastinteraction;

    // The owner's output, under the client's lock: buf first, then the reply list.
    int bufpos;
    char buf[PROTO_REPLY_CHUNK_BYTES];
    list *reply;
    unsigned long long reply_bytes;
    size_t sentlen;
    size_t sentlenAsync;
    time_t obuf_soft_limit_reached_time;

    // Output written by other threads, under the global lock; the owner takes it over.
    clientReplyBlock *replyAsync;
    int fPendingAsyncWrite;
    // Placeholders taken in replyAsync and not yet filled, oldest first. The async output
    // is not handed to the owner while any is open, so the offsets stay valid; filling one
    // moves the later ones.
    std::vector<std::pair<uint64_t, size_t>> vecAsyncDeferred;  // (placeholder id, offset)
    uint64_t idAsyncDeferredNext;

    // The running command and the session it runs in: the global lock.
    int argc;
    qobj **argv;
    size_t argv_len_sumActive;
    // The slot noted for argv before the lock (parsed_command); valid while argv and cmd match.
    struct {
        quarvCommand *cmd = nullptr;
        qobj **argv = nullptr;
        int argc = 0;
        int slot = -1;
    } slotHint;
    int original_argc;
    qobj **original_argv;
    quarvCommand *cmd, *lastcmd;
    long duration;
    long long woff;
    quarvDb *db;
    int qsp;
    qobj *name;
    struct user *user;  // null: the internal superuser
    int authenticated;
    void (*auth_callback)(uint64_t id, void *privdata);
    void *auth_callback_privdata;
    void *auth_module;
    sds peerid;  // both filled on first use
    sds sockname;

    // What the server's registries keep in the client: the global lock.
    listNode *client_list_node;
    listNode *paused_list_node;
    multiState mstate;
    list *watched_keys;
    int btype;
    blockingState bpop;
    dict *pubsub_channels;
    list *pubsub_patterns;
    uint64_t client_tracking_redirection;
    rax *client_tracking_prefixes;
    uint64_t client_cron_last_memory_usage;
    int client_cron_last_memory_type;

    // A replica's or the master's link (see clientReplicationState for its locks).
    clientReplicationState repl;

    // The owner thread only.
    // The MVCC stamp of the newest state of the database this client has seen: set after
    // each of its commands run under the global lock and by LFENCE, raised by its snapshot
    // reads. Snapshot reads never serve it an older value (db.h).
    uint64_t mvccCheckpoint;

    size_t argv_len_sum() const;
    // Runs fn(this) on the owner thread under this client's lock (and the global lock when
    // fLock); counted in casyncOpsPending until it has run. True when posted or run.
    bool postFunction(std::function<void(client *)> fn, bool fLock = true);
    // Defined in networking.cpp, as it blocks the client.
    // Hands the running command to the background: the client waits blocked while mainFn runs
    // later on its own thread, under its lock and the global lock, against a snapshot
    // of its database taken now and a copy of its arguments; postFn runs after, without
    // locks. False (nothing done) when the caller must run the command synchronously: in a
    // script, in MULTI, for a blocked client, or when no snapshot is given.
    // Requires: the global lock, on the client's own thread.
    bool asyncCommand(
        std::function<void(const quarvDbPersistentDataSnapshot *, const std::vector<qobj_sharedptr> &)> &&mainFn,
        std::function<void(const quarvDbPersistentDataSnapshot *)> &&postFn = nullptr);
};

// Any thread: whether the caller is the client's owner (always, for a client without a
// connection), and so may write its own buffers rather than replyAsync.
bool FCorrectThread(client *c);

// Whether c is running a command, and one that only reads (CMD_READONLY).
bool FClientCommandReadOnly(const client *c);
// Whether c is the link from a master (CLIENT_MASTER).
bool FClientFromMaster(const client *c);

// The client's type for output-buffer limits and CLIENT LIST (CLIENT_CLASS_*), and its
// names in either direction; -1 and null for a name or type that does not exist.
int getClientType(client *c);
int getClientTypeByName(const char *name);
const char *getClientTypeName(int cclass);

// The client's peer and local addresses as "ip:port" (the socket path for a Unix socket),
// computed on first use and kept in the record. The callers hold the global lock.
char *getClientPeerId(client *c);
char *getClientSockname(client *c);
void genClientAddrString(client *c, char *addr, size_t addr_len, int local);

// What the running command asks of its own propagation, which call() reads when it returns
// (the flags go back to the caller's after it).
// Propagates the command to targets (PROPAGATE_*, propagate.h) even when it changed nothing;
// only a command that may replicate may ask.
void forceCommandPropagation(client *c, int flags);
// Propagates the command nowhere, or not to the append-only file, or not to the replicas.
void preventCommandPropagation(client *c);
void preventCommandAOF(client *c);
void preventCommandReplication(client *c);

// Closing a client is networking's work: it unlinks the client from every registry. The send
// path, which knows clients only through this header, closes them through these two.
// networking.cpp defines them constant-initialised (freeClient, freeClientAsync), so they
// are set before any code runs and never change.
extern bool (*const pfnFreeClient)(client *c);
extern void (*const pfnFreeClientAsync)(client *c);
