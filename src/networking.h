#pragma once
// Clients and the client protocol: the client record and its flags, creating, linking and
// freeing clients, request parsing (inline and multibulk), the reply API that builds QSP2/QSP3
// replies, and the send path with its output-buffer limits.
//
// Thread safety:
// - A connected client belongs to the server thread `iel` for its whole life. Its lock guards
//   its buffers and parse state; it is taken after the global lock.
// - Other threads reach a client only through freeClientAsync, the cross-thread reply block
//   (replyAsync, under the global lock) and client::postFunction.
// - The reply functions run on the client's own thread with its lock held, or on another thread
//   under the global lock (they then write to replyAsync).
// - Request parsing runs on the client's own thread with its lock held, without the global lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "blocked.h"
#include "multi.h"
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

// Severity of an error reply, for the log line of errors sent to masters and replicas.
#define ERR_LEVEL_CRITICAL 0
#define ERR_LEVEL_ERROR 1
#define ERR_LEVEL_WARNING 2
#define ERR_LEVEL_NOTICE 3

// One chunk of a client's output: `size` bytes of room, `used` of them filled.
struct clientReplyBlock {
    size_t size, used;
    char buf[];
};
static_assert(sizeof(clientReplyBlock) == 16, "the reply block header is 16 bytes");

// Where a deferred aggregate length goes. The owner thread gets an empty node of the reply
// list; another thread (under the global lock) gets a place in replyAsync, named by an id
// that the client maps to the current offset. An empty
// placeholder means the client takes no reply: filling it does nothing.
struct replyDeferred {
    listNode *node = nullptr;
    uint64_t idAsync = 0;  // 0: not an async placeholder
    explicit operator bool() const { return node != nullptr || idAsync != 0; }
};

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
    // The MVCC stamp of the newest state of the database this client has seen: set after
    // each of its commands run under the global lock and by LFENCE, raised by its snapshot
    // reads. Snapshot reads never serve it an older value (db.h). Its own thread only.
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

#define CLIENT_PAUSE_OFF 0
#define CLIENT_PAUSE_WRITE 1
#define CLIENT_PAUSE_ALL 2

#define PROTO_IOBUF_LEN (1024 * 16)          // one socket read
#define PROTO_INLINE_MAX_SIZE (1024 * 64)    // an inline line or a header line
#define PROTO_MBULK_BIG_ARG (1024 * 32)      // a bulk argument read without copies
// What a header reserves before its data arrives: argument slots, and room for a big
// argument. Both then double as the data comes, up to what the header declared.
#define PROTO_ARGV_FIRST_SLOTS 1024
#define PROTO_MBULK_FIRST_ROOM (1024 * 64)
#define PROTO_MAX_MULTIBULK_LEN (1024 * 1024)
#define PROTO_UNAUTH_MAX_MULTIBULK_LEN 10
#define PROTO_UNAUTH_MAX_BULK_LEN 16384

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
void freeClientArgv(client *c);
void readQueryFromClient(connection *conn);
int listMatchObjects(void *a, void *b);
size_t getStringObjectLen(qobj *o);
size_t sdsZmallocSize(sds s);
sds escapeString(sds s);

// Requests. Each function below runs on the client's own thread with the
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
// Warms the keys of the complete commands queued on this thread's clients for
// processClients, all in one batch (KeyWarmBatch): run just before the thread takes the
// global lock, so that the lookups under it find their memory cached. Only while
// prefetch-enabled is on, and this thread holds no global lock (under it the lookup is as
// near as it gets) but an epoch, which the unlocked reads need. Returns the keys warmed.
size_t warmQueuedCommands();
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

// The running command's arguments as owning references, the name first.
std::vector<qobj_sharedptr> clientArgs(client *c);

// Brings an asynchronous command back, as a function posted to the client's thread under the
// global lock: runs fnLocked with the client's lock and the global lock and unblocks the
// client, then fnUnlocked and the end of the snapshot without either; returns holding the
// global lock.
void finishAsyncCommand(client *c, quarvDb *db, const quarvDbPersistentDataSnapshot *snapshot,
                        const std::function<void()> &fnLocked, const std::function<void()> &fnUnlocked);

// Runs func with the global lock and the client locks this thread holds released, and takes
// them back afterwards, also when func throws. Requires: the global lock, held once.
void executeWithoutGlobalLock(std::function<void()> func);

// Serves this thread's clients for a moment during a long operation (a load, a busy script):
// a few passes of the event loop without the global lock, the sleep hooks doing only client
// work, then the while-blocked cron. Throws ShutdownException when the loop was told to stop.
// Requires: the global lock, held once, on thread iel, inside a blocking operation
// (blockingOperationStarts).
void processEventsWhileBlocked(int iel);

extern dictType objectKeyHeapPointerValueDictType;
