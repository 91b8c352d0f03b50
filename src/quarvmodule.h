/* The module header: what a shared object loaded with `loadmodule` or MODULE LOAD compiles
 * against. A module exports "QuarvModule_OnLoad" (and optionally "QuarvModule_OnUnload"), calls
 * QuarvModule_Init first in its OnLoad, and reaches the server only through the function
 * pointers below, resolved by name through the context's first field. Compiles as C11 and as
 * C++20.
 *
 * Thread safety: every API function runs under the server's global lock; the server calls a
 * module's callbacks with it held, so a module needs no locking of its own for the API. A
 * thread of the module's own may call QuarvModule_UnblockClient, QuarvModule_AbortBlock, the
 * thread-safe context functions and the replies of a thread-safe context at any time; anything
 * else only between QuarvModule_ThreadSafeContextLock and QuarvModule_ThreadSafeContextUnlock.
 *
 * Invariants: the numbers and record layouts here are part of the module interface and never
 * change; the static assertions pin them. Every API pointer is null until QuarvModule_Init
 * resolves it, and a name the server does not register stays null.
 *
 * Module calls run with no user: access rules are not checked for commands that a module runs
 * itself (QuarvModule_Call). Modules are trusted code.
 *
 * The server includes this header with QUARVMODULE_CORE defined, which keeps the constants and
 * layouts and leaves out the module-side pointers. */
#ifndef QUARVMODULE_H
#define QUARVMODULE_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>


/* Results of the API functions: 0 success, 1 failure. */
#define QUARVMODULE_OK 0
#define QUARVMODULE_ERR 1

#define QUARVMODULE_APIVER_1 1

/* QuarvModule_ReplyWithArray's length for an array whose length is set later. */
#define QUARVMODULE_POSTPONED_ARRAY_LEN -1

/* Types of call replies. */
#define QUARVMODULE_REPLY_UNKNOWN -1
#define QUARVMODULE_REPLY_STRING 0
#define QUARVMODULE_REPLY_ERROR 1
#define QUARVMODULE_REPLY_INTEGER 2
#define QUARVMODULE_REPLY_ARRAY 3
#define QUARVMODULE_REPLY_NULL 4

/* QuarvModule_SetModuleOptions bits. */
#define QUARVMODULE_OPTIONS_HANDLE_IO_ERRORS (1 << 0)
#define QUARVMODULE_OPTION_NO_IMPLICIT_SIGNAL_MODIFIED (1 << 1)

/* QuarvModule_RegisterCommandFilter flags: skip the filter while its own module is inside
 * QuarvModule_Call. */
#define QUARVMODULE_CMDFILTER_NOSELF (1 << 0)

/* Context flags (the server's view of a context; modules read them only through the API). */
#define QUARVMODULE_CTX_AUTO_MEMORY 0x01
#define QUARVMODULE_CTX_KEYS_POS_REQUEST 0x02
#define QUARVMODULE_CTX_BLOCKED_REPLY 0x04
#define QUARVMODULE_CTX_BLOCKED_TIMEOUT 0x08
#define QUARVMODULE_CTX_THREAD_SAFE 0x10
#define QUARVMODULE_CTX_BLOCKED_DISCONNECTED 0x20
#define QUARVMODULE_CTX_MODULE_COMMAND_CALL 0x40
#define QUARVMODULE_CTX_MULTI_EMITTED 0x80

/* Kinds of objects a context releases with automatic memory. */
#define QUARVMODULE_AM_KEY 0
#define QUARVMODULE_AM_STRING 1
#define QUARVMODULE_AM_REPLY 2
#define QUARVMODULE_AM_FREED 3
#define QUARVMODULE_AM_DICT 4
#define QUARVMODULE_AM_INFO 5

/* Keys: open modes, types as modules see them, list ends, and "no expiry". */
#define QUARVMODULE_READ (1 << 0)
#define QUARVMODULE_WRITE (1 << 1)
#define QUARVMODULE_OPEN_KEY_NOTOUCH (1 << 16)
#define QUARVMODULE_KEYTYPE_EMPTY 0
#define QUARVMODULE_KEYTYPE_STRING 1
#define QUARVMODULE_KEYTYPE_LIST 2
#define QUARVMODULE_KEYTYPE_HASH 3
#define QUARVMODULE_KEYTYPE_SET 4
#define QUARVMODULE_KEYTYPE_ZSET 5
#define QUARVMODULE_KEYTYPE_MODULE 6
#define QUARVMODULE_KEYTYPE_STREAM 7
#define QUARVMODULE_LIST_HEAD 0
#define QUARVMODULE_LIST_TAIL 1
#define QUARVMODULE_NO_EXPIRE -1
/* Sorted-set add flags: in XX, NX, GT, LT; out ADDED, UPDATED, NOP (nothing done). */
#define QUARVMODULE_ZADD_XX (1 << 0)
#define QUARVMODULE_ZADD_NX (1 << 1)
#define QUARVMODULE_ZADD_ADDED (1 << 2)
#define QUARVMODULE_ZADD_UPDATED (1 << 3)
#define QUARVMODULE_ZADD_NOP (1 << 4)
#define QUARVMODULE_ZADD_GT (1 << 5)
#define QUARVMODULE_ZADD_LT (1 << 6)
#define QUARVMODULE_POSITIVE_INFINITE (1.0 / 0.0)
#define QUARVMODULE_NEGATIVE_INFINITE (-1.0 / 0.0)
/* Hash flags; QUARVMODULE_HASH_DELETE as a value deletes the field. */
#define QUARVMODULE_HASH_NONE 0
#define QUARVMODULE_HASH_NX (1 << 0)
#define QUARVMODULE_HASH_XX (1 << 1)
#define QUARVMODULE_HASH_CFIELDS (1 << 2)
#define QUARVMODULE_HASH_EXISTS (1 << 3)
#define QUARVMODULE_HASH_COUNT_ALL (1 << 4)
#define QUARVMODULE_HASH_DELETE ((QuarvModuleString *)(long)1)
/* Stream flags. */
#define QUARVMODULE_STREAM_ADD_AUTOID (1 << 0)
#define QUARVMODULE_STREAM_ITERATOR_EXCLUSIVE (1 << 0)
#define QUARVMODULE_STREAM_ITERATOR_REVERSE (1 << 1)
#define QUARVMODULE_STREAM_TRIM_APPROX (1 << 0)

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque to modules except the context's first field. */
typedef struct QuarvModuleCtx QuarvModuleCtx;
typedef struct QuarvModuleCommandFilterCtx QuarvModuleCommandFilterCtx;
typedef struct QuarvModuleCommandFilter QuarvModuleCommandFilter;
typedef struct QuarvModuleInfoCtx QuarvModuleInfoCtx;
typedef struct QuarvModuleCallReply QuarvModuleCallReply;
typedef struct QuarvModuleServerInfoData QuarvModuleServerInfoData;
typedef struct QuarvModuleBlockedClient QuarvModuleBlockedClient;
typedef struct QuarvModuleKey QuarvModuleKey;
typedef struct QuarvModuleDict QuarvModuleDict;
typedef struct QuarvModuleDictIter QuarvModuleDictIter;
typedef struct QuarvModuleScanCursor QuarvModuleScanCursor;
/* A module string is the server's string object. */
typedef struct quarvObject QuarvModuleString;

typedef int (*QuarvModuleCmdFunc)(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc);
typedef void (*QuarvModuleCommandFilterFunc)(QuarvModuleCommandFilterCtx *filter);
/* A module's INFO sections; for_crash_report is non-zero when the text goes to a crash report. */
typedef void (*QuarvModuleInfoFunc)(QuarvModuleInfoCtx *ctx, int for_crash_report);
/* Frees a blocked client's private data once its unblock completes. */
typedef void (*QuarvModuleFreePrivDataFunc)(QuarvModuleCtx *ctx, void *privdata);
/* The blocked client went away before its module unblocked it. */
typedef void (*QuarvModuleDisconnectFunc)(QuarvModuleCtx *ctx, QuarvModuleBlockedClient *bc);
/* Resolves an API name: 0 and the function in *out, or 1 when no such name is registered. */
typedef int (*QuarvModuleGetApiFunc)(const char *name, void *out);
/* Called by QuarvModule_Scan for each key: the name and a read handle live until it returns. */
typedef void (*QuarvModuleScanCB)(QuarvModuleCtx *ctx, QuarvModuleString *keyname, QuarvModuleKey *key,
                                  void *privdata);
/* Called by QuarvModule_ScanKey for each element; value is null for a set member. */
typedef void (*QuarvModuleScanKeyCB)(QuarvModuleKey *key, QuarvModuleString *field, QuarvModuleString *value,
                                     void *privdata);

/* The first field of every context, the only one a module reads directly. */
typedef struct QuarvModuleCtxHead {
    QuarvModuleGetApiFunc getapifuncptr;
} QuarvModuleCtxHead;
static_assert(sizeof(QuarvModuleCtxHead) == sizeof(void *), "the context head is one pointer");
static_assert(offsetof(QuarvModuleCtxHead, getapifuncptr) == 0, "getapifuncptr opens the context");

/* A stream entry id: milliseconds, then the sequence number. */
typedef struct QuarvModuleStreamID {
    uint64_t ms;
    uint64_t seq;
} QuarvModuleStreamID;
static_assert(sizeof(QuarvModuleStreamID) == 16, "stream id size");
static_assert(offsetof(QuarvModuleStreamID, seq) == 8, "stream id seq offset");

/* A pool block's header, followed by its memory. */
typedef struct QuarvModulePoolAllocBlock {
    uint32_t size;
    uint32_t used;
    struct QuarvModulePoolAllocBlock *next;
} QuarvModulePoolAllocBlock;
static_assert(sizeof(QuarvModulePoolAllocBlock) == 16, "pool block header size");
static_assert(offsetof(QuarvModulePoolAllocBlock, used) == 4, "pool block used offset");
static_assert(offsetof(QuarvModulePoolAllocBlock, next) == 8, "pool block next offset");

#ifdef __cplusplus
}
#endif

/* Cluster messages, fork, users and other services. */
/* QuarvModule_GetClusterNodeInfo flags. */
#define QUARVMODULE_NODE_MYSELF (1 << 0)
#define QUARVMODULE_NODE_MASTER (1 << 1)
#define QUARVMODULE_NODE_SLAVE (1 << 2)
#define QUARVMODULE_NODE_PFAIL (1 << 3)
#define QUARVMODULE_NODE_FAIL (1 << 4)
#define QUARVMODULE_NODE_NOFAILOVER (1 << 5)
/* A node id is 40 bytes, not zero-terminated. */
#define QUARVMODULE_NODE_ID_LEN 40

/* QuarvModule_SetClusterFlags bits; once set they stay set. */
#define QUARVMODULE_CLUSTER_FLAG_NONE 0
#define QUARVMODULE_CLUSTER_FLAG_NO_FAILOVER (1 << 1)
#define QUARVMODULE_CLUSTER_FLAG_NO_REDIRECTION (1 << 2)

/* QuarvModule_GetContextFlags bits. */
#define QUARVMODULE_CTX_FLAGS_LUA (1 << 0)
#define QUARVMODULE_CTX_FLAGS_MULTI (1 << 1)
#define QUARVMODULE_CTX_FLAGS_MASTER (1 << 2)
#define QUARVMODULE_CTX_FLAGS_SLAVE (1 << 3)
#define QUARVMODULE_CTX_FLAGS_READONLY (1 << 4)
#define QUARVMODULE_CTX_FLAGS_CLUSTER (1 << 5)
#define QUARVMODULE_CTX_FLAGS_AOF (1 << 6)
#define QUARVMODULE_CTX_FLAGS_QDB (1 << 7)
#define QUARVMODULE_CTX_FLAGS_MAXMEMORY (1 << 8)
#define QUARVMODULE_CTX_FLAGS_EVICT (1 << 9)
#define QUARVMODULE_CTX_FLAGS_OOM (1 << 10)
#define QUARVMODULE_CTX_FLAGS_OOM_WARNING (1 << 11)
#define QUARVMODULE_CTX_FLAGS_REPLICATED (1 << 12)
#define QUARVMODULE_CTX_FLAGS_LOADING (1 << 13)
#define QUARVMODULE_CTX_FLAGS_REPLICA_IS_STALE (1 << 14)
#define QUARVMODULE_CTX_FLAGS_REPLICA_IS_CONNECTING (1 << 15)
#define QUARVMODULE_CTX_FLAGS_REPLICA_IS_TRANSFERRING (1 << 16)
#define QUARVMODULE_CTX_FLAGS_REPLICA_IS_ONLINE (1 << 17)
#define QUARVMODULE_CTX_FLAGS_ACTIVE_CHILD (1 << 18)
#define QUARVMODULE_CTX_FLAGS_MULTI_DIRTY (1 << 19)
#define QUARVMODULE_CTX_FLAGS_IS_CHILD (1 << 20)
#define QUARVMODULE_CTX_FLAGS_DENY_BLOCKING (1 << 21)
#define QUARVMODULE_CTX_FLAGS_ALL ((1 << 22) - 1)

/* Client information: QuarvModuleClientInfo's flags. */
#define QUARVMODULE_CLIENTINFO_VERSION 1

/* Timers, server events and keyspace notifications. */

/* Keyspace notification classes, for QuarvModule_SubscribeToKeyspaceEvents and
 * QuarvModule_NotifyKeyspaceEvent. */
#define QUARVMODULE_NOTIFY_GENERIC (1 << 2)
#define QUARVMODULE_NOTIFY_STRING (1 << 3)
#define QUARVMODULE_NOTIFY_LIST (1 << 4)
#define QUARVMODULE_NOTIFY_SET (1 << 5)
#define QUARVMODULE_NOTIFY_HASH (1 << 6)
#define QUARVMODULE_NOTIFY_ZSET (1 << 7)
#define QUARVMODULE_NOTIFY_EXPIRED (1 << 8)
#define QUARVMODULE_NOTIFY_EVICTED (1 << 9)
#define QUARVMODULE_NOTIFY_STREAM (1 << 10)
#define QUARVMODULE_NOTIFY_KEY_MISS (1 << 11)
#define QUARVMODULE_NOTIFY_LOADED (1 << 12)
#define QUARVMODULE_NOTIFY_MODULE (1 << 13)

/* Server event ids. */
#define QUARVMODULE_EVENT_REPLICATION_ROLE_CHANGED 0
#define QUARVMODULE_EVENT_PERSISTENCE 1
#define QUARVMODULE_EVENT_FLUSHDB 2
#define QUARVMODULE_EVENT_LOADING 3
#define QUARVMODULE_EVENT_CLIENT_CHANGE 4
#define QUARVMODULE_EVENT_SHUTDOWN 5
#define QUARVMODULE_EVENT_REPLICA_CHANGE 6
#define QUARVMODULE_EVENT_MASTER_LINK_CHANGE 7
#define QUARVMODULE_EVENT_CRON_LOOP 8
#define QUARVMODULE_EVENT_MODULE_CHANGE 9
#define QUARVMODULE_EVENT_LOADING_PROGRESS 10
#define QUARVMODULE_EVENT_SWAPDB 11
#define QUARVMODULE_EVENT_REPL_BACKUP 12
#define QUARVMODULE_EVENT_FORK_CHILD 13
#define QUARVMODULE_EVENT_COUNT 14

/* Sub-events, per event. */
#define QUARVMODULE_SUBEVENT_REPLROLECHANGED_NOW_MASTER 0
#define QUARVMODULE_SUBEVENT_REPLROLECHANGED_NOW_REPLICA 1
#define QUARVMODULE_SUBEVENT_PERSISTENCE_QDB_START 0
#define QUARVMODULE_SUBEVENT_PERSISTENCE_AOF_START 1
#define QUARVMODULE_SUBEVENT_PERSISTENCE_SYNC_QDB_START 2
#define QUARVMODULE_SUBEVENT_PERSISTENCE_ENDED 3
#define QUARVMODULE_SUBEVENT_PERSISTENCE_FAILED 4
#define QUARVMODULE_SUBEVENT_FLUSHDB_START 0
#define QUARVMODULE_SUBEVENT_FLUSHDB_END 1
#define QUARVMODULE_SUBEVENT_LOADING_QDB_START 0
#define QUARVMODULE_SUBEVENT_LOADING_AOF_START 1
#define QUARVMODULE_SUBEVENT_LOADING_REPL_START 2
#define QUARVMODULE_SUBEVENT_LOADING_ENDED 3
#define QUARVMODULE_SUBEVENT_LOADING_FAILED 4
#define QUARVMODULE_SUBEVENT_LOADING_STORAGE_START 6
#define QUARVMODULE_SUBEVENT_CLIENT_CHANGE_CONNECTED 0
#define QUARVMODULE_SUBEVENT_CLIENT_CHANGE_DISCONNECTED 1
#define QUARVMODULE_SUBEVENT_REPLICA_CHANGE_ONLINE 0
#define QUARVMODULE_SUBEVENT_REPLICA_CHANGE_OFFLINE 1
#define QUARVMODULE_SUBEVENT_MASTER_LINK_UP 0
#define QUARVMODULE_SUBEVENT_MASTER_LINK_DOWN 1
#define QUARVMODULE_SUBEVENT_MODULE_LOADED 0
#define QUARVMODULE_SUBEVENT_MODULE_UNLOADED 1
#define QUARVMODULE_SUBEVENT_LOADING_PROGRESS_QDB 0
#define QUARVMODULE_SUBEVENT_LOADING_PROGRESS_AOF 1
#define QUARVMODULE_SUBEVENT_REPL_BACKUP_CREATE 0
#define QUARVMODULE_SUBEVENT_REPL_BACKUP_RESTORE 1
#define QUARVMODULE_SUBEVENT_REPL_BACKUP_DISCARD 2
#define QUARVMODULE_SUBEVENT_FORK_CHILD_BORN 0
#define QUARVMODULE_SUBEVENT_FORK_CHILD_DIED 1

/* QuarvModuleClientInfo flags. */
#define QUARVMODULE_CLIENTINFO_FLAG_SSL (1 << 0)
#define QUARVMODULE_CLIENTINFO_FLAG_PUBSUB (1 << 1)
#define QUARVMODULE_CLIENTINFO_FLAG_BLOCKED (1 << 2)
#define QUARVMODULE_CLIENTINFO_FLAG_TRACKING (1 << 3)
#define QUARVMODULE_CLIENTINFO_FLAG_UNIXSOCKET (1 << 4)
#define QUARVMODULE_CLIENTINFO_FLAG_MULTI (1 << 5)

/* Every data record starts with its version; each one here is version 1. */
#define QUARVMODULE_EVENT_DATA_VERSION 1

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QuarvModuleUser QuarvModuleUser;
/* sender_id is the sending node's 40-byte id, not zero-terminated. */
typedef void (*QuarvModuleClusterMessageReceiver)(QuarvModuleCtx *ctx, const char *sender_id, uint8_t type,
                                                  const unsigned char *payload, uint32_t len);
/* bysignal is the signal that ended the child, else 0. */
typedef void (*QuarvModuleForkDoneHandler)(int exitcode, int bysignal, void *user_data);
/* Called once when the client's authentication by the module ends (re-authentication,
 * revocation, or the client closing). */
typedef void (*QuarvModuleUserChangedFunc)(uint64_t client_id, void *privdata);

typedef uint64_t QuarvModuleTimerID;

/* A server event as a module names it when it subscribes: dataver is the version of the data
 * record the module expects. */
typedef struct QuarvModuleEvent {
    uint64_t id;
    uint64_t dataver;
} QuarvModuleEvent;

typedef struct QuarvModuleReplicationInfo {
    uint64_t version;
    int master; /* 1 when no master is configured */
    char *masterhost;
    int masterport;
    char *replid1;
    char *replid2;
    uint64_t repl1_offset;
    uint64_t repl2_offset;
} QuarvModuleReplicationInfo;
static_assert(offsetof(QuarvModuleReplicationInfo, masterhost) == 16, "replication info layout");
static_assert(sizeof(QuarvModuleReplicationInfo) == 64, "replication info size");

/* Set version to QUARVMODULE_CLIENTINFO_VERSION before asking. */
typedef struct QuarvModuleClientInfo {
    uint64_t version;
    uint64_t flags; /* QUARVMODULE_CLIENTINFO_FLAG_* */
    uint64_t id;
    char addr[46];
    uint16_t port;
    uint16_t db;
} QuarvModuleClientInfo;
static_assert(sizeof(QuarvModuleClientInfo) == 80, "client info size");
static_assert(offsetof(QuarvModuleClientInfo, addr) == 24, "client info addr offset");
static_assert(offsetof(QuarvModuleClientInfo, port) == 70, "client info port offset");
static_assert(offsetof(QuarvModuleClientInfo, db) == 72, "client info db offset");

typedef struct QuarvModuleFlushInfo {
    uint64_t version;
    int32_t sync; /* 1 when the data is freed at once, 0 on the lazy-free thread */
    int32_t dbnum; /* -1 for every database */
} QuarvModuleFlushInfo;
static_assert(sizeof(QuarvModuleFlushInfo) == 16, "flush info size");

typedef struct QuarvModuleCronLoopInfo {
    uint64_t version;
    int32_t hz;
} QuarvModuleCronLoopInfo;
static_assert(offsetof(QuarvModuleCronLoopInfo, hz) == 8, "cron info layout");

typedef struct QuarvModuleModuleChange {
    uint64_t version;
    const char *module_name;
    int32_t module_version;
} QuarvModuleModuleChange;
static_assert(offsetof(QuarvModuleModuleChange, module_version) == 16, "module change layout");

typedef struct QuarvModuleLoadingProgressInfo {
    uint64_t version;
    int32_t hz;
    int32_t progress; /* bytes loaded x 1024 / total bytes, -1 when the total is unknown */
} QuarvModuleLoadingProgressInfo;
static_assert(sizeof(QuarvModuleLoadingProgressInfo) == 16, "loading progress size");

typedef struct QuarvModuleSwapDbInfo {
    uint64_t version;
    int32_t dbnum_first;
    int32_t dbnum_second;
} QuarvModuleSwapDbInfo;
static_assert(sizeof(QuarvModuleSwapDbInfo) == 16, "swap info size");

typedef void (*QuarvModuleTimerProc)(QuarvModuleCtx *ctx, void *data);
typedef void (*QuarvModuleEventCallback)(QuarvModuleCtx *ctx, QuarvModuleEvent eid, uint64_t subevent, void *data);
typedef int (*QuarvModuleNotificationFunc)(QuarvModuleCtx *ctx, int type, const char *event, QuarvModuleString *key);

#ifdef __cplusplus
}
#endif

/* Data types: the method-table version this server understands, and the moments of aux_save
 * (bits of aux_save_triggers): before and after the keyspace. */
#define QUARVMODULE_TYPE_METHOD_VERSION 3
#define QUARVMODULE_AUX_BEFORE_QDB (1 << 0)
#define QUARVMODULE_AUX_AFTER_QDB (1 << 1)

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QuarvModuleType QuarvModuleType;
typedef struct QuarvModuleIO QuarvModuleIO;
typedef struct QuarvModuleDigest QuarvModuleDigest;
typedef struct QuarvModuleDefragCtx QuarvModuleDefragCtx;

/* qdb_load returns null when it cannot load; aux_load returns 0, or 1 for failure. */
typedef void *(*QuarvModuleTypeLoadFunc)(QuarvModuleIO *io, int encver);
typedef void (*QuarvModuleTypeSaveFunc)(QuarvModuleIO *io, void *value);
typedef int (*QuarvModuleTypeAuxLoadFunc)(QuarvModuleIO *io, int encver, int when);
typedef void (*QuarvModuleTypeAuxSaveFunc)(QuarvModuleIO *io, int when);
typedef void (*QuarvModuleTypeRewriteFunc)(QuarvModuleIO *io, QuarvModuleString *key, void *value);
typedef size_t (*QuarvModuleTypeMemUsageFunc)(const void *value);
typedef void (*QuarvModuleTypeDigestFunc)(QuarvModuleDigest *digest, void *value);
typedef void (*QuarvModuleTypeFreeFunc)(void *value);
typedef size_t (*QuarvModuleTypeFreeEffortFunc)(QuarvModuleString *key, const void *value);
typedef void (*QuarvModuleTypeUnlinkFunc)(QuarvModuleString *key, const void *value);
typedef void *(*QuarvModuleTypeCopyFunc)(QuarvModuleString *fromkey, QuarvModuleString *tokey, const void *value);
/* Non-zero while work remains (only when the context has a cursor). */
typedef int (*QuarvModuleTypeDefragFunc)(QuarvModuleDefragCtx *ctx, QuarvModuleString *key, void **value);
typedef void (*QuarvModuleDefragFunc)(QuarvModuleDefragCtx *ctx);

/* The methods of a data type; those of versions above `version` are not read. */
typedef struct QuarvModuleTypeMethods {
    uint64_t version;
    QuarvModuleTypeLoadFunc qdb_load;
    QuarvModuleTypeSaveFunc qdb_save;
    QuarvModuleTypeRewriteFunc aof_rewrite;
    QuarvModuleTypeMemUsageFunc mem_usage;
    QuarvModuleTypeDigestFunc digest;
    QuarvModuleTypeFreeFunc free;
    /* version 2 */
    QuarvModuleTypeAuxLoadFunc aux_load;
    QuarvModuleTypeAuxSaveFunc aux_save;
    int aux_save_triggers;
    /* version 3 */
    QuarvModuleTypeFreeEffortFunc free_effort;
    QuarvModuleTypeUnlinkFunc unlink;
    QuarvModuleTypeCopyFunc copy;
    QuarvModuleTypeDefragFunc defrag;
} QuarvModuleTypeMethods;

#ifdef __cplusplus
}
#endif

#ifndef QUARVMODULE_CORE

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__) || defined(__clang__)
#define QM_UNUSED __attribute__((unused))
#else
#define QM_UNUSED
#endif

/* Loading, memory and shared APIs. */
QM_UNUSED static void *(*QuarvModule_Alloc)(size_t bytes) = NULL;
QM_UNUSED static void *(*QuarvModule_Calloc)(size_t nmemb, size_t size) = NULL;
QM_UNUSED static void *(*QuarvModule_Realloc)(void *ptr, size_t bytes) = NULL;
QM_UNUSED static void (*QuarvModule_Free)(void *ptr) = NULL;
QM_UNUSED static char *(*QuarvModule_Strdup)(const char *str) = NULL;
QM_UNUSED static void (*QuarvModule_SetModuleAttribs)(QuarvModuleCtx *ctx, const char *name, int ver,
                                                      int apiver) = NULL;
QM_UNUSED static int (*QuarvModule_IsModuleNameBusy)(const char *name) = NULL;
QM_UNUSED static void (*QuarvModule_AutoMemory)(QuarvModuleCtx *ctx) = NULL;
QM_UNUSED static void *(*QuarvModule_PoolAlloc)(QuarvModuleCtx *ctx, size_t bytes) = NULL;
QM_UNUSED static void (*QuarvModule_SetModuleOptions)(QuarvModuleCtx *ctx, int options) = NULL;
QM_UNUSED static size_t (*QuarvModule_MallocSize)(void *ptr) = NULL;
QM_UNUSED static int (*QuarvModule_ExportSharedAPI)(QuarvModuleCtx *ctx, const char *apiname, void *func) = NULL;
QM_UNUSED static void *(*QuarvModule_GetSharedAPI)(QuarvModuleCtx *ctx, const char *apiname) = NULL;

/* Commands, key positions, filters and propagation. */
/* QuarvModule_CreateCommand adds a command named name (any case) that runs cmdfunc with any
 * number of arguments. strflags is null, empty, or words separated by single blanks, in any
 * case:
 *   write          may change the keyspace        readonly       only reads
 *   deny-oom       refused while over maxmemory   admin          an administrative command
 *   pubsub         a publish/subscribe command    deny-script    refused inside scripts
 *   random         its result is not repeatable   allow-loading  runs while data loads
 *   allow-stale    runs on a replica with stale data
 *   no-monitor     not shown to MONITOR           no-slowlog     kept out of the slow log
 *   fast           runs in constant time          no-auth        runs before authentication
 *   may-replicate  may propagate, though not a write
 *   getkeys-api    the command reports its key positions itself: called with
 *                  QuarvModule_IsKeysPositionRequest true, it calls QuarvModule_KeyAtPos for
 *                  each key and returns without running
 *   no-cluster     the command cannot be created in cluster mode
 *   async          may run without the global lock on a snapshot of the data
 * Key positions, counted in the argument vector where the command name is 0: firstkey is the
 * first key (0: the command takes no keys), lastkey the last one (negative counts from the end:
 * -1 the last argument), keystep the distance from one key to the next (1 every argument from
 * firstkey to lastkey, 2 every other one, as in a key-value list). Cluster routing, access rules
 * and COMMAND GETKEYS use them. Fails for an unknown or empty word and for "no-cluster" in
 * cluster mode (the log names the word and the command), and for a name already taken. */
QM_UNUSED static int (*QuarvModule_CreateCommand)(QuarvModuleCtx *ctx, const char *name, QuarvModuleCmdFunc cmdfunc,
                                                 const char *strflags, int firstkey, int lastkey,
                                                 int keystep) = NULL;
QM_UNUSED static int (*QuarvModule_IsKeysPositionRequest)(QuarvModuleCtx *ctx) = NULL;
QM_UNUSED static void (*QuarvModule_KeyAtPos)(QuarvModuleCtx *ctx, int pos) = NULL;
QM_UNUSED static int *(*QuarvModule_GetCommandKeys)(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc,
                                                   int *num_keys) = NULL;
QM_UNUSED static const char *(*QuarvModule_GetCurrentCommandName)(QuarvModuleCtx *ctx) = NULL;
/* fmt: "c" C string, "s" module string, "b" bytes and length, "l" long long, "v" an array of
 * module strings and its length; "A" keeps the command from the append-only file, "R" from
 * the replicas. */
QM_UNUSED static int (*QuarvModule_Replicate)(QuarvModuleCtx *ctx, const char *cmdname, const char *fmt, ...) = NULL;
QM_UNUSED static int (*QuarvModule_ReplicateVerbatim)(QuarvModuleCtx *ctx) = NULL;
QM_UNUSED static QuarvModuleCommandFilter *(*QuarvModule_RegisterCommandFilter)(
    QuarvModuleCtx *ctx, QuarvModuleCommandFilterFunc callback, int flags) = NULL;
QM_UNUSED static int (*QuarvModule_UnregisterCommandFilter)(QuarvModuleCtx *ctx,
                                                           QuarvModuleCommandFilter *filter) = NULL;
QM_UNUSED static int (*QuarvModule_CommandFilterArgsCount)(QuarvModuleCommandFilterCtx *fctx) = NULL;
QM_UNUSED static const QuarvModuleString *(*QuarvModule_CommandFilterArgGet)(QuarvModuleCommandFilterCtx *fctx,
                                                                            int pos) = NULL;
QM_UNUSED static int (*QuarvModule_CommandFilterArgInsert)(QuarvModuleCommandFilterCtx *fctx, int pos,
                                                          QuarvModuleString *arg) = NULL;
QM_UNUSED static int (*QuarvModule_CommandFilterArgReplace)(QuarvModuleCommandFilterCtx *fctx, int pos,
                                                           QuarvModuleString *arg) = NULL;
QM_UNUSED static int (*QuarvModule_CommandFilterArgDelete)(QuarvModuleCommandFilterCtx *fctx, int pos) = NULL;

/* Strings and replies. */
QM_UNUSED static QuarvModuleString *(*QuarvModule_CreateString)(QuarvModuleCtx *ctx, const char *ptr,
                                                               size_t len) = NULL;
QM_UNUSED static QuarvModuleString *(*QuarvModule_CreateStringPrintf)(QuarvModuleCtx *ctx, const char *fmt,
                                                                     ...) = NULL;
QM_UNUSED static QuarvModuleString *(*QuarvModule_CreateStringFromLongLong)(QuarvModuleCtx *ctx,
                                                                           long long ll) = NULL;
QM_UNUSED static QuarvModuleString *(*QuarvModule_CreateStringFromDouble)(QuarvModuleCtx *ctx, double d) = NULL;
/* humanfriendly non-zero: plain decimal text without exponent or trailing zeros. */
QM_UNUSED static QuarvModuleString *(*QuarvModule_CreateStringFromLongDouble)(QuarvModuleCtx *ctx, long double ld,
                                                                             int humanfriendly) = NULL;
QM_UNUSED static QuarvModuleString *(*QuarvModule_CreateStringFromString)(QuarvModuleCtx *ctx,
                                                                         const QuarvModuleString *str) = NULL;
QM_UNUSED static QuarvModuleString *(*QuarvModule_CreateStringFromStreamID)(QuarvModuleCtx *ctx,
                                                                           const QuarvModuleStreamID *id) = NULL;
QM_UNUSED static void (*QuarvModule_FreeString)(QuarvModuleCtx *ctx, QuarvModuleString *str) = NULL;
QM_UNUSED static const char *(*QuarvModule_StringPtrLen)(const QuarvModuleString *str, size_t *len) = NULL;
QM_UNUSED static void (*QuarvModule_RetainString)(QuarvModuleCtx *ctx, QuarvModuleString *str) = NULL;
QM_UNUSED static QuarvModuleString *(*QuarvModule_HoldString)(QuarvModuleCtx *ctx, QuarvModuleString *str) = NULL;
QM_UNUSED static int (*QuarvModule_StringCompare)(const QuarvModuleString *a, const QuarvModuleString *b) = NULL;
QM_UNUSED static int (*QuarvModule_StringToLongLong)(const QuarvModuleString *str, long long *ll) = NULL;
QM_UNUSED static int (*QuarvModule_StringToDouble)(const QuarvModuleString *str, double *d) = NULL;
QM_UNUSED static int (*QuarvModule_StringToLongDouble)(const QuarvModuleString *str, long double *ld) = NULL;
QM_UNUSED static int (*QuarvModule_StringToStreamID)(const QuarvModuleString *str, QuarvModuleStreamID *id) = NULL;
/* Only for a string with no other holder (one not retained twice nor held). */
QM_UNUSED static int (*QuarvModule_StringAppendBuffer)(QuarvModuleCtx *ctx, QuarvModuleString *str, const char *buf,
                                                      size_t len) = NULL;
QM_UNUSED static int (*QuarvModule_WrongArity)(QuarvModuleCtx *ctx) = NULL;
QM_UNUSED static int (*QuarvModule_ReplyWithLongLong)(QuarvModuleCtx *ctx, long long ll) = NULL;
QM_UNUSED static int (*QuarvModule_ReplyWithError)(QuarvModuleCtx *ctx, const char *err) = NULL;
QM_UNUSED static int (*QuarvModule_ReplyWithSimpleString)(QuarvModuleCtx *ctx, const char *msg) = NULL;
QM_UNUSED static int (*QuarvModule_ReplyWithArray)(QuarvModuleCtx *ctx, long len) = NULL;
QM_UNUSED static int (*QuarvModule_ReplySetArrayLength)(QuarvModuleCtx *ctx, long len) = NULL;
QM_UNUSED static int (*QuarvModule_ReplyWithNullArray)(QuarvModuleCtx *ctx) = NULL;
QM_UNUSED static int (*QuarvModule_ReplyWithEmptyArray)(QuarvModuleCtx *ctx) = NULL;
QM_UNUSED static int (*QuarvModule_ReplyWithEmptyString)(QuarvModuleCtx *ctx) = NULL;
QM_UNUSED static int (*QuarvModule_ReplyWithVerbatimString)(QuarvModuleCtx *ctx, const char *buf, size_t len) = NULL;
QM_UNUSED static int (*QuarvModule_ReplyWithDouble)(QuarvModuleCtx *ctx, double d) = NULL;
QM_UNUSED static int (*QuarvModule_ReplyWithLongDouble)(QuarvModuleCtx *ctx, long double ld) = NULL;
QM_UNUSED static int (*QuarvModule_ReplyWithString)(QuarvModuleCtx *ctx, QuarvModuleString *str) = NULL;
QM_UNUSED static int (*QuarvModule_ReplyWithStringBuffer)(QuarvModuleCtx *ctx, const char *buf, size_t len) = NULL;
QM_UNUSED static int (*QuarvModule_ReplyWithCString)(QuarvModuleCtx *ctx, const char *buf) = NULL;
QM_UNUSED static int (*QuarvModule_ReplyWithNull)(QuarvModuleCtx *ctx) = NULL;

/* The call API. fmt: "c" C string, "s" module string, "b" bytes and length, "l" long long, "v" an
 * array of module strings and its length; "!" propagates what the command writes, "A" then
 * keeps it from the append-only file, "R" from the replicas. Null with errno set when the call
 * cannot run: EBADF a bad format, ENOENT no such command, EINVAL wrong arity, and in cluster
 * mode EPERM the keys are served elsewhere, ENETDOWN the cluster is down, EROFS it is down but
 * readable. No access rules apply to these calls: a module command open to a restricted user
 * can run any command on its behalf. */
QM_UNUSED static QuarvModuleCallReply *(*QuarvModule_Call)(QuarvModuleCtx *ctx, const char *cmdname, const char *fmt,
                                                          ...) = NULL;
QM_UNUSED static const char *(*QuarvModule_CallReplyProto)(QuarvModuleCallReply *reply, size_t *len) = NULL;
/* Frees a reply with its elements; an element is part of its array and is never freed alone. */
QM_UNUSED static void (*QuarvModule_FreeCallReply)(QuarvModuleCallReply *reply) = NULL;
QM_UNUSED static long long (*QuarvModule_CallReplyInteger)(QuarvModuleCallReply *reply) = NULL;
QM_UNUSED static int (*QuarvModule_CallReplyType)(QuarvModuleCallReply *reply) = NULL;
QM_UNUSED static size_t (*QuarvModule_CallReplyLength)(QuarvModuleCallReply *reply) = NULL;
QM_UNUSED static QuarvModuleCallReply *(*QuarvModule_CallReplyArrayElement)(QuarvModuleCallReply *reply,
                                                                           size_t idx) = NULL;
QM_UNUSED static const char *(*QuarvModule_CallReplyStringPtr)(QuarvModuleCallReply *reply, size_t *len) = NULL;
QM_UNUSED static QuarvModuleString *(*QuarvModule_CreateStringFromCallReply)(QuarvModuleCallReply *reply) = NULL;
QM_UNUSED static int (*QuarvModule_ReplyWithCallReply)(QuarvModuleCtx *ctx, QuarvModuleCallReply *reply) = NULL;

/* INFO sections and server information. Fields added outside an accepted section are dropped
 * (result 1). */
QM_UNUSED static int (*QuarvModule_RegisterInfoFunc)(QuarvModuleCtx *ctx, QuarvModuleInfoFunc cb) = NULL;
QM_UNUSED static int (*QuarvModule_InfoAddSection)(QuarvModuleInfoCtx *ctx, const char *name) = NULL;
QM_UNUSED static int (*QuarvModule_InfoBeginDictField)(QuarvModuleInfoCtx *ctx, const char *name) = NULL;
QM_UNUSED static int (*QuarvModule_InfoEndDictField)(QuarvModuleInfoCtx *ctx) = NULL;
QM_UNUSED static int (*QuarvModule_InfoAddFieldString)(QuarvModuleInfoCtx *ctx, const char *field,
                                                      QuarvModuleString *value) = NULL;
QM_UNUSED static int (*QuarvModule_InfoAddFieldCString)(QuarvModuleInfoCtx *ctx, const char *field,
                                                       const char *value) = NULL;
QM_UNUSED static int (*QuarvModule_InfoAddFieldDouble)(QuarvModuleInfoCtx *ctx, const char *field, double value) = NULL;
QM_UNUSED static int (*QuarvModule_InfoAddFieldLongLong)(QuarvModuleInfoCtx *ctx, const char *field,
                                                        long long value) = NULL;
QM_UNUSED static int (*QuarvModule_InfoAddFieldULongLong)(QuarvModuleInfoCtx *ctx, const char *field,
                                                         unsigned long long value) = NULL;
QM_UNUSED static QuarvModuleServerInfoData *(*QuarvModule_GetServerInfo)(QuarvModuleCtx *ctx,
                                                                        const char *section) = NULL;
QM_UNUSED static void (*QuarvModule_FreeServerInfo)(QuarvModuleCtx *ctx, QuarvModuleServerInfoData *data) = NULL;
QM_UNUSED static QuarvModuleString *(*QuarvModule_ServerInfoGetField)(QuarvModuleCtx *ctx,
                                                                     QuarvModuleServerInfoData *data,
                                                                     const char *field) = NULL;
QM_UNUSED static const char *(*QuarvModule_ServerInfoGetFieldC)(QuarvModuleServerInfoData *data,
                                                               const char *field) = NULL;
QM_UNUSED static long long (*QuarvModule_ServerInfoGetFieldSigned)(QuarvModuleServerInfoData *data, const char *field,
                                                                  int *out_err) = NULL;
QM_UNUSED static unsigned long long (*QuarvModule_ServerInfoGetFieldUnsigned)(QuarvModuleServerInfoData *data,
                                                                             const char *field,
                                                                             int *out_err) = NULL;
QM_UNUSED static double (*QuarvModule_ServerInfoGetFieldDouble)(QuarvModuleServerInfoData *data, const char *field,
                                                               int *out_err) = NULL;

/* Cluster messages, fork, users and other services. */
QM_UNUSED static void (*QuarvModule_RegisterClusterMessageReceiver)(QuarvModuleCtx *ctx, uint8_t type,
                                                                   QuarvModuleClusterMessageReceiver callback) = NULL;
/* target_id null: every other node. These two need a context of a module: a thread-safe context
 * made without a blocked client (QuarvModule_GetDetachedThreadSafeContext gives one that has a
 * module) neither registers nor sends. */
QM_UNUSED static int (*QuarvModule_SendClusterMessage)(QuarvModuleCtx *ctx, const char *target_id, uint8_t type,
                                                      const char *msg, uint32_t len) = NULL;
/* ip: room for 46 bytes; master_id: room for 40. Any out argument may be null. */
QM_UNUSED static int (*QuarvModule_GetClusterNodeInfo)(QuarvModuleCtx *ctx, const char *id, char *ip, char *master_id,
                                                      int *port, int *flags) = NULL;
QM_UNUSED static char **(*QuarvModule_GetClusterNodesList)(QuarvModuleCtx *ctx, size_t *numnodes) = NULL;
QM_UNUSED static void (*QuarvModule_FreeClusterNodesList)(char **ids) = NULL;
QM_UNUSED static const char *(*QuarvModule_GetMyClusterID)(void) = NULL;
QM_UNUSED static size_t (*QuarvModule_GetClusterSize)(void) = NULL;
QM_UNUSED static void (*QuarvModule_SetClusterFlags)(QuarvModuleCtx *ctx, uint64_t flags) = NULL;
/* 0 in the child, the child's pid in the parent, -1 when it cannot fork (another child runs, or
 * a thread of the module's own calls it without holding QuarvModule_ThreadSafeContextLock). */
QM_UNUSED static int (*QuarvModule_Fork)(QuarvModuleForkDoneHandler cb, void *user_data) = NULL;
QM_UNUSED static void (*QuarvModule_SendChildHeartbeat)(double progress) = NULL;
QM_UNUSED static void (*QuarvModule_ExitFromChild)(int retcode) = NULL;
QM_UNUSED static int (*QuarvModule_KillForkChild)(int child_pid) = NULL;
QM_UNUSED static QuarvModuleUser *(*QuarvModule_CreateModuleUser)(const char *name) = NULL;
/* 0, or -1 with errno set (unlike the other results here). */
QM_UNUSED static int (*QuarvModule_SetModuleUserACL)(QuarvModuleUser *user, const char *acl) = NULL;
QM_UNUSED static int (*QuarvModule_FreeModuleUser)(QuarvModuleUser *user) = NULL;
QM_UNUSED static int (*QuarvModule_AuthenticateClientWithUser)(QuarvModuleCtx *ctx, QuarvModuleUser *user,
                                                              QuarvModuleUserChangedFunc callback, void *privdata,
                                                              uint64_t *client_id) = NULL;
QM_UNUSED static int (*QuarvModule_AuthenticateClientWithACLUser)(QuarvModuleCtx *ctx, const char *name, size_t len,
                                                                 QuarvModuleUserChangedFunc callback, void *privdata,
                                                                 uint64_t *client_id) = NULL;
/* The client running the current command is closed after its reply. */
QM_UNUSED static int (*QuarvModule_DeauthenticateAndCloseClient)(QuarvModuleCtx *ctx, uint64_t client_id) = NULL;
QM_UNUSED static unsigned long long (*QuarvModule_GetClientId)(QuarvModuleCtx *ctx) = NULL;
QM_UNUSED static int (*QuarvModule_GetClientInfoById)(void *ci, uint64_t id) = NULL;
QM_UNUSED static QuarvModuleString *(*QuarvModule_GetClientUserNameById)(QuarvModuleCtx *ctx, uint64_t id) = NULL;
/* The client's TLS peer certificate as PEM text, or null. */
QM_UNUSED static QuarvModuleString *(*QuarvModule_GetClientCertificate)(QuarvModuleCtx *ctx,
                                                                       uint64_t client_id) = NULL;
QM_UNUSED static int (*QuarvModule_PublishMessage)(QuarvModuleCtx *ctx, QuarvModuleString *channel,
                                                  QuarvModuleString *message) = NULL;
QM_UNUSED static int (*QuarvModule_GetContextFlags)(QuarvModuleCtx *ctx) = NULL;
QM_UNUSED static int (*QuarvModule_GetContextFlagsAll)(void) = NULL;
QM_UNUSED static int (*QuarvModule_AvoidReplicaTraffic)(void) = NULL;
QM_UNUSED static float (*QuarvModule_GetUsedMemoryRatio)(void) = NULL;
QM_UNUSED static void (*QuarvModule_GetRandomBytes)(unsigned char *dst, size_t len) = NULL;
QM_UNUSED static void (*QuarvModule_GetRandomHexChars)(char *dst, size_t len) = NULL;
QM_UNUSED static long long (*QuarvModule_Milliseconds)(void) = NULL;
QM_UNUSED static int (*QuarvModule_GetServerVersion)(void) = NULL;
/* levelstr: "debug", "verbose", "notice" or "warning" (case ignored); any other word is verbose. */
QM_UNUSED static void (*QuarvModule_Log)(QuarvModuleCtx *ctx, const char *levelstr, const char *fmt, ...) = NULL;
QM_UNUSED static void (*QuarvModule__Assert)(const char *estr, const char *file, int line) = NULL;
QM_UNUSED static void (*QuarvModule_LatencyAddSample)(const char *event, long long latency) = NULL;
/* Reports the failed expression and ends the server. */
#define QuarvModule_Assert(_e) ((_e) ? (void)0 : QuarvModule__Assert(#_e, __FILE__, __LINE__))
/* Blocked clients, thread-safe contexts and the GIL. A blocked client is answered by its reply
 * callback once a thread unblocks it, or by its timeout callback; a block without timeout
 * callback never times out. Every handle needs exactly one QuarvModule_UnblockClient or
 * QuarvModule_AbortBlock (a block on keys that is served, times out or loses its client needs
 * none). Inside MULTI or a script the block is refused with an error reply, and the handle
 * still needs its unblock. timeout_ms 0: no timeout. */
QM_UNUSED static QuarvModuleBlockedClient *(*QuarvModule_BlockClient)(QuarvModuleCtx *ctx,
                                                                     QuarvModuleCmdFunc reply_callback,
                                                                     QuarvModuleCmdFunc timeout_callback,
                                                                     QuarvModuleFreePrivDataFunc free_privdata,
                                                                     long long timeout_ms) = NULL;
/* The reply callback runs for each key signalled ready; returning QUARVMODULE_OK serves it. */
QM_UNUSED static QuarvModuleBlockedClient *(*QuarvModule_BlockClientOnKeys)(
    QuarvModuleCtx *ctx, QuarvModuleCmdFunc reply_callback, QuarvModuleCmdFunc timeout_callback,
    QuarvModuleFreePrivDataFunc free_privdata, long long timeout_ms, QuarvModuleString **keys, int numkeys,
    void *privdata) = NULL;
/* Any thread. For a block on keys the timeout callback writes the reply at once (1 without one). */
QM_UNUSED static int (*QuarvModule_UnblockClient)(QuarvModuleBlockedClient *bc, void *privdata) = NULL;
QM_UNUSED static int (*QuarvModule_AbortBlock)(QuarvModuleBlockedClient *bc) = NULL;
QM_UNUSED static void (*QuarvModule_SetDisconnectCallback)(QuarvModuleBlockedClient *bc,
                                                          QuarvModuleDisconnectFunc callback) = NULL;
QM_UNUSED static void (*QuarvModule_SignalKeyAsReady)(QuarvModuleCtx *ctx, QuarvModuleString *key) = NULL;
QM_UNUSED static int (*QuarvModule_IsBlockedReplyRequest)(QuarvModuleCtx *ctx) = NULL;
QM_UNUSED static int (*QuarvModule_IsBlockedTimeoutRequest)(QuarvModuleCtx *ctx) = NULL;
/* In the free callback: the client went away before the unblock completed. */
QM_UNUSED static int (*QuarvModule_BlockedClientDisconnected)(QuarvModuleCtx *ctx) = NULL;
QM_UNUSED static void *(*QuarvModule_GetBlockedClientPrivateData)(QuarvModuleCtx *ctx) = NULL;
QM_UNUSED static QuarvModuleString *(*QuarvModule_GetBlockedClientReadyKey)(QuarvModuleCtx *ctx) = NULL;
QM_UNUSED static QuarvModuleBlockedClient *(*QuarvModule_GetBlockedClientHandle)(QuarvModuleCtx *ctx) = NULL;
QM_UNUSED static int (*QuarvModule_BlockedClientMeasureTimeStart)(QuarvModuleBlockedClient *bc) = NULL;
/* 1 when no interval was started; an end without a new start counts again from the old one. */
QM_UNUSED static int (*QuarvModule_BlockedClientMeasureTimeEnd)(QuarvModuleBlockedClient *bc) = NULL;
/* Replies of a context made for a handle reach the blocked client when its unblock completes. */
QM_UNUSED static QuarvModuleCtx *(*QuarvModule_GetThreadSafeContext)(QuarvModuleBlockedClient *bc) = NULL;
QM_UNUSED static QuarvModuleCtx *(*QuarvModule_GetDetachedThreadSafeContext)(QuarvModuleCtx *ctx) = NULL;
QM_UNUSED static void (*QuarvModule_FreeThreadSafeContext)(QuarvModuleCtx *ctx) = NULL;
/* Returns once no server thread runs; they stay parked until the unlock. */
QM_UNUSED static void (*QuarvModule_ThreadSafeContextLock)(QuarvModuleCtx *ctx) = NULL;
/* 1 with errno 1 when the lock is busy. */
QM_UNUSED static int (*QuarvModule_ThreadSafeContextTryLock)(QuarvModuleCtx *ctx) = NULL;
QM_UNUSED static void (*QuarvModule_ThreadSafeContextUnlock)(QuarvModuleCtx *ctx) = NULL;

/* Timers, server events and keyspace notifications. Timers are one-shot and run on server
 * thread 0; a period of 0 runs at the next timer pass. Server-event callbacks get the record of
 * the event's id (see the QuarvModule*Info types) or null. A keyspace subscriber is not called
 * for the notifications raised while its own callback runs. */
QM_UNUSED static QuarvModuleTimerID (*QuarvModule_CreateTimer)(QuarvModuleCtx *ctx, long long period,
                                                              QuarvModuleTimerProc callback, void *data) = NULL;
QM_UNUSED static int (*QuarvModule_StopTimer)(QuarvModuleCtx *ctx, QuarvModuleTimerID id, void **data) = NULL;
QM_UNUSED static int (*QuarvModule_GetTimerInfo)(QuarvModuleCtx *ctx, QuarvModuleTimerID id, uint64_t *remaining,
                                                void **data) = NULL;
/* A null callback stops listening; subscribing again replaces the callback. */
QM_UNUSED static int (*QuarvModule_SubscribeToServerEvent)(QuarvModuleCtx *ctx, QuarvModuleEvent event,
                                                          QuarvModuleEventCallback callback) = NULL;
QM_UNUSED static int (*QuarvModule_IsSubEventSupported)(QuarvModuleEvent event, int64_t subevent) = NULL;
QM_UNUSED static int (*QuarvModule_SubscribeToKeyspaceEvents)(QuarvModuleCtx *ctx, int types,
                                                             QuarvModuleNotificationFunc callback) = NULL;
QM_UNUSED static int (*QuarvModule_NotifyKeyspaceEvent)(QuarvModuleCtx *ctx, int type, const char *event,
                                                       QuarvModuleString *key) = NULL;
QM_UNUSED static int (*QuarvModule_GetNotifyKeyspaceEvents)(void) = NULL;
QM_UNUSED static int (*QuarvModule_GetKeyspaceNotificationFlagsAll)(void) = NULL;

/* The events to subscribe to, each with the data version this header describes. */
QM_UNUSED static const QuarvModuleEvent QuarvModuleEvent_ReplicationRoleChanged = {QUARVMODULE_EVENT_REPLICATION_ROLE_CHANGED, 1};
QM_UNUSED static const QuarvModuleEvent QuarvModuleEvent_Persistence = {QUARVMODULE_EVENT_PERSISTENCE, 1};
QM_UNUSED static const QuarvModuleEvent QuarvModuleEvent_FlushDB = {QUARVMODULE_EVENT_FLUSHDB, 1};
QM_UNUSED static const QuarvModuleEvent QuarvModuleEvent_Loading = {QUARVMODULE_EVENT_LOADING, 1};
QM_UNUSED static const QuarvModuleEvent QuarvModuleEvent_ClientChange = {QUARVMODULE_EVENT_CLIENT_CHANGE, 1};
QM_UNUSED static const QuarvModuleEvent QuarvModuleEvent_Shutdown = {QUARVMODULE_EVENT_SHUTDOWN, 1};
QM_UNUSED static const QuarvModuleEvent QuarvModuleEvent_ReplicaChange = {QUARVMODULE_EVENT_REPLICA_CHANGE, 1};
QM_UNUSED static const QuarvModuleEvent QuarvModuleEvent_MasterLinkChange = {QUARVMODULE_EVENT_MASTER_LINK_CHANGE, 1};
QM_UNUSED static const QuarvModuleEvent QuarvModuleEvent_CronLoop = {QUARVMODULE_EVENT_CRON_LOOP, 1};
QM_UNUSED static const QuarvModuleEvent QuarvModuleEvent_ModuleChange = {QUARVMODULE_EVENT_MODULE_CHANGE, 1};
QM_UNUSED static const QuarvModuleEvent QuarvModuleEvent_LoadingProgress = {QUARVMODULE_EVENT_LOADING_PROGRESS, 1};
QM_UNUSED static const QuarvModuleEvent QuarvModuleEvent_SwapDB = {QUARVMODULE_EVENT_SWAPDB, 1};
QM_UNUSED static const QuarvModuleEvent QuarvModuleEvent_ReplBackup = {QUARVMODULE_EVENT_REPL_BACKUP, 1};
QM_UNUSED static const QuarvModuleEvent QuarvModuleEvent_ForkChild = {QUARVMODULE_EVENT_FORK_CHILD, 1};
/* Keys: open handles, generic operations, strings and lists. Every changing operation needs a
 * handle opened with QUARVMODULE_WRITE and answers QUARVMODULE_ERR (or null) without it or on a
 * value of another type. A handle opened for writing signals its key as modified when closed,
 * unless the module set QUARVMODULE_OPTION_NO_IMPLICIT_SIGNAL_MODIFIED. */
QM_UNUSED static int (*QuarvModule_GetSelectedDb)(QuarvModuleCtx *ctx) = NULL;
QM_UNUSED static int (*QuarvModule_SelectDb)(QuarvModuleCtx *ctx, int newid) = NULL;
/* Null for a missing key opened for reading; for writing, a handle of type EMPTY. */
QM_UNUSED static QuarvModuleKey *(*QuarvModule_OpenKey)(QuarvModuleCtx *ctx, QuarvModuleString *keyname,
                                                        int mode) = NULL;
QM_UNUSED static void (*QuarvModule_CloseKey)(QuarvModuleKey *key) = NULL;
QM_UNUSED static int (*QuarvModule_KeyType)(QuarvModuleKey *key) = NULL;
QM_UNUSED static size_t (*QuarvModule_ValueLength)(QuarvModuleKey *key) = NULL;
QM_UNUSED static int (*QuarvModule_DeleteKey)(QuarvModuleKey *key) = NULL;
QM_UNUSED static int (*QuarvModule_UnlinkKey)(QuarvModuleKey *key) = NULL;
/* Milliseconds left, or QUARVMODULE_NO_EXPIRE. */
QM_UNUSED static long long (*QuarvModule_GetExpire)(QuarvModuleKey *key) = NULL;
/* expire: milliseconds from now, or QUARVMODULE_NO_EXPIRE to persist the key. */
QM_UNUSED static int (*QuarvModule_SetExpire)(QuarvModuleKey *key, long long expire) = NULL;
QM_UNUSED static int (*QuarvModule_ResetDataset)(int restart_aof, int async) = NULL;
QM_UNUSED static unsigned long long (*QuarvModule_DbSize)(QuarvModuleCtx *ctx) = NULL;
QM_UNUSED static QuarvModuleString *(*QuarvModule_RandomKey)(QuarvModuleCtx *ctx) = NULL;
QM_UNUSED static int (*QuarvModule_SignalModifiedKey)(QuarvModuleCtx *ctx, QuarvModuleString *keyname) = NULL;
QM_UNUSED static const QuarvModuleString *(*QuarvModule_GetKeyNameFromModuleKey)(QuarvModuleKey *key) = NULL;
QM_UNUSED static int (*QuarvModule_StringSet)(QuarvModuleKey *key, QuarvModuleString *str) = NULL;
/* The string's bytes; with QUARVMODULE_WRITE they may be changed in place, within *len. An empty
 * key gives a constant empty text for reading and null for writing. */
QM_UNUSED static char *(*QuarvModule_StringDMA)(QuarvModuleKey *key, size_t *len, int mode) = NULL;
QM_UNUSED static int (*QuarvModule_StringTruncate)(QuarvModuleKey *key, size_t newlen) = NULL;
QM_UNUSED static int (*QuarvModule_ListPush)(QuarvModuleKey *key, int where, QuarvModuleString *ele) = NULL;
QM_UNUSED static QuarvModuleString *(*QuarvModule_ListPop)(QuarvModuleKey *key, int where) = NULL;
QM_UNUSED static int (*QuarvModule_GetLRU)(QuarvModuleKey *key, long long *lru_idle) = NULL;
QM_UNUSED static int (*QuarvModule_SetLRU)(QuarvModuleKey *key, long long lru_idle) = NULL;
QM_UNUSED static int (*QuarvModule_GetLFU)(QuarvModuleKey *key, long long *lfu_freq) = NULL;
/* Frequencies above 255 are stored as 255. */
QM_UNUSED static int (*QuarvModule_SetLFU)(QuarvModuleKey *key, long long lfu_freq) = NULL;

/* Dictionaries: ordered by key bytes; the values are the module's and are never freed. Seek
 * operators "^" "$" "=" ">" ">=" "<" "<="; compare operators "==" ">" ">=" "<" "<=". */
QM_UNUSED static QuarvModuleDict *(*QuarvModule_CreateDict)(QuarvModuleCtx *ctx) = NULL;
QM_UNUSED static void (*QuarvModule_FreeDict)(QuarvModuleCtx *ctx, QuarvModuleDict *d) = NULL;
QM_UNUSED static uint64_t (*QuarvModule_DictSize)(QuarvModuleDict *d) = NULL;
QM_UNUSED static int (*QuarvModule_DictSetC)(QuarvModuleDict *d, void *key, size_t keylen, void *ptr) = NULL;
QM_UNUSED static int (*QuarvModule_DictReplaceC)(QuarvModuleDict *d, void *key, size_t keylen, void *ptr) = NULL;
QM_UNUSED static int (*QuarvModule_DictSet)(QuarvModuleDict *d, QuarvModuleString *key, void *ptr) = NULL;
QM_UNUSED static int (*QuarvModule_DictReplace)(QuarvModuleDict *d, QuarvModuleString *key, void *ptr) = NULL;
QM_UNUSED static void *(*QuarvModule_DictGetC)(QuarvModuleDict *d, void *key, size_t keylen, int *nokey) = NULL;
QM_UNUSED static void *(*QuarvModule_DictGet)(QuarvModuleDict *d, QuarvModuleString *key, int *nokey) = NULL;
QM_UNUSED static int (*QuarvModule_DictDelC)(QuarvModuleDict *d, void *key, size_t keylen, void *oldval) = NULL;
QM_UNUSED static int (*QuarvModule_DictDel)(QuarvModuleDict *d, QuarvModuleString *key, void *oldval) = NULL;
QM_UNUSED static QuarvModuleDictIter *(*QuarvModule_DictIteratorStartC)(QuarvModuleDict *d, const char *op,
                                                                       void *key, size_t keylen) = NULL;
QM_UNUSED static QuarvModuleDictIter *(*QuarvModule_DictIteratorStart)(QuarvModuleDict *d, const char *op,
                                                                      QuarvModuleString *key) = NULL;
QM_UNUSED static void (*QuarvModule_DictIteratorStop)(QuarvModuleDictIter *di) = NULL;
QM_UNUSED static int (*QuarvModule_DictIteratorReseekC)(QuarvModuleDictIter *di, const char *op, void *key,
                                                       size_t keylen) = NULL;
QM_UNUSED static int (*QuarvModule_DictIteratorReseek)(QuarvModuleDictIter *di, const char *op,
                                                      QuarvModuleString *key) = NULL;
/* Null at the end with errno 0, or with ENOMEM when memory ran out. */
QM_UNUSED static void *(*QuarvModule_DictNextC)(QuarvModuleDictIter *di, size_t *keylen, void **dataptr) = NULL;
QM_UNUSED static void *(*QuarvModule_DictPrevC)(QuarvModuleDictIter *di, size_t *keylen, void **dataptr) = NULL;
QM_UNUSED static QuarvModuleString *(*QuarvModule_DictNext)(QuarvModuleCtx *ctx, QuarvModuleDictIter *di,
                                                            void **dataptr) = NULL;
QM_UNUSED static QuarvModuleString *(*QuarvModule_DictPrev)(QuarvModuleCtx *ctx, QuarvModuleDictIter *di,
                                                            void **dataptr) = NULL;
/* 0 when the current key stands in that relation to the given key. */
QM_UNUSED static int (*QuarvModule_DictCompareC)(QuarvModuleDictIter *di, const char *op, void *key,
                                                size_t keylen) = NULL;
QM_UNUSED static int (*QuarvModule_DictCompare)(QuarvModuleDictIter *di, const char *op,
                                               QuarvModuleString *key) = NULL;

/* Scans: 1 while more remains, 0 when done (errno 0), or 0 with errno ENOENT on a finished
 * cursor and EINVAL on a key that cannot be scanned. Keys may be reported more than once; the
 * callback must not delete keys. */
QM_UNUSED static QuarvModuleScanCursor *(*QuarvModule_ScanCursorCreate)(void) = NULL;
QM_UNUSED static void (*QuarvModule_ScanCursorRestart)(QuarvModuleScanCursor *cursor) = NULL;
QM_UNUSED static void (*QuarvModule_ScanCursorDestroy)(QuarvModuleScanCursor *cursor) = NULL;
QM_UNUSED static int (*QuarvModule_Scan)(QuarvModuleCtx *ctx, QuarvModuleScanCursor *cursor, QuarvModuleScanCB fn,
                                        void *privdata) = NULL;
QM_UNUSED static int (*QuarvModule_ScanKey)(QuarvModuleKey *key, QuarvModuleScanCursor *cursor,
                                           QuarvModuleScanKeyCB fn, void *privdata) = NULL;

/* Key API: sorted sets, hashes and streams. Adds, increments and removals need a write
 * handle; an add that leaves a new key empty (XX) deletes it again. */
QM_UNUSED static int (*QuarvModule_ZsetAdd)(QuarvModuleKey *key, double score, QuarvModuleString *ele,
                                            int *flagsptr) = NULL;
QM_UNUSED static int (*QuarvModule_ZsetIncrby)(QuarvModuleKey *key, double score, QuarvModuleString *ele, int *flagsptr,
                                               double *newscore) = NULL;
QM_UNUSED static int (*QuarvModule_ZsetScore)(QuarvModuleKey *key, QuarvModuleString *ele, double *score) = NULL;
QM_UNUSED static int (*QuarvModule_ZsetRem)(QuarvModuleKey *key, QuarvModuleString *ele, int *deleted) = NULL;
QM_UNUSED static void (*QuarvModule_ZsetRangeStop)(QuarvModuleKey *key) = NULL;
QM_UNUSED static int (*QuarvModule_ZsetFirstInScoreRange)(QuarvModuleKey *key, double min, double max, int minex,
                                                          int maxex) = NULL;
QM_UNUSED static int (*QuarvModule_ZsetLastInScoreRange)(QuarvModuleKey *key, double min, double max, int minex,
                                                         int maxex) = NULL;
/* min and max in the range syntax of ZRANGEBYLEX ("[a", "(a", "-", "+"). */
QM_UNUSED static int (*QuarvModule_ZsetFirstInLexRange)(QuarvModuleKey *key, QuarvModuleString *min,
                                                        QuarvModuleString *max) = NULL;
QM_UNUSED static int (*QuarvModule_ZsetLastInLexRange)(QuarvModuleKey *key, QuarvModuleString *min,
                                                       QuarvModuleString *max) = NULL;
QM_UNUSED static QuarvModuleString *(*QuarvModule_ZsetRangeCurrentElement)(QuarvModuleKey *key, double *score) = NULL;
QM_UNUSED static int (*QuarvModule_ZsetRangeNext)(QuarvModuleKey *key) = NULL;
QM_UNUSED static int (*QuarvModule_ZsetRangePrev)(QuarvModuleKey *key) = NULL;
QM_UNUSED static int (*QuarvModule_ZsetRangeEndReached)(QuarvModuleKey *key) = NULL;
/* Field/value pairs closed by a null field. The count is the number of fields updated or
 * deleted; fields newly inserted count only with QUARVMODULE_HASH_COUNT_ALL. A count of 0 also
 * sets errno to ENOENT, so a call that only inserts new fields returns 0 and ENOENT without
 * having failed: pass QUARVMODULE_HASH_COUNT_ALL to tell. With QUARVMODULE_HASH_CFIELDS the
 * fields are C texts, copied: the hash never keeps the module's memory. */
QM_UNUSED static int (*QuarvModule_HashSet)(QuarvModuleKey *key, int flags, ...) = NULL;
/* Field/out pairs closed by a null field: out is a QuarvModuleString ** (null when missing),
 * or an int * with QUARVMODULE_HASH_EXISTS. */
QM_UNUSED static int (*QuarvModule_HashGet)(QuarvModuleKey *key, int flags, ...) = NULL;
/* Stream calls set errno on every failure: EINVAL bad arguments, ENOTSUP empty key or another
 * type, EBADF no write access or wrong iterator state, ENOENT nothing there, EDOM id out of
 * range, EFBIG no id left. argv holds numfields field/value pairs. */
QM_UNUSED static int (*QuarvModule_StreamAdd)(QuarvModuleKey *key, int flags, QuarvModuleStreamID *id,
                                              QuarvModuleString **argv, long numfields) = NULL;
QM_UNUSED static int (*QuarvModule_StreamDelete)(QuarvModuleKey *key, QuarvModuleStreamID *id) = NULL;
QM_UNUSED static int (*QuarvModule_StreamIteratorStart)(QuarvModuleKey *key, int flags, QuarvModuleStreamID *startid,
                                                        QuarvModuleStreamID *endid) = NULL;
QM_UNUSED static int (*QuarvModule_StreamIteratorStop)(QuarvModuleKey *key) = NULL;
QM_UNUSED static int (*QuarvModule_StreamIteratorNextID)(QuarvModuleKey *key, QuarvModuleStreamID *id,
                                                         long *numfields) = NULL;
QM_UNUSED static int (*QuarvModule_StreamIteratorNextField)(QuarvModuleKey *key, QuarvModuleString **field_ptr,
                                                            QuarvModuleString **value_ptr) = NULL;
QM_UNUSED static int (*QuarvModule_StreamIteratorDelete)(QuarvModuleKey *key) = NULL;
/* The number of entries deleted, or -1 with errno. */
QM_UNUSED static long long (*QuarvModule_StreamTrimByLength)(QuarvModuleKey *key, int flags, long long length) = NULL;
QM_UNUSED static long long (*QuarvModule_StreamTrimByID)(QuarvModuleKey *key, int flags,
                                                         QuarvModuleStreamID *id) = NULL;

#define QM_RESOLVE_API(getapi, name) (void)getapi("QuarvModule_" #name, (void *)&QuarvModule_##name)

/* Data types, value I/O, digests and defragmentation. A type name is 9 characters of
 * A-Z a-z 0-9 - _, the encoding version 0 to 1023. */
QM_UNUSED static QuarvModuleType *(*QuarvModule_CreateDataType)(QuarvModuleCtx *ctx, const char *name, int encver,
                                                                void *typemethods) = NULL;
QM_UNUSED static int (*QuarvModule_GetTypeMethodVersion)(void) = NULL;
QM_UNUSED static int (*QuarvModule_ModuleTypeSetValue)(QuarvModuleKey *key, QuarvModuleType *mt, void *value) = NULL;
/* The old pointer is not freed: it goes to old_value when given. */
QM_UNUSED static int (*QuarvModule_ModuleTypeReplaceValue)(QuarvModuleKey *key, QuarvModuleType *mt, void *new_value,
                                                           void **old_value) = NULL;
QM_UNUSED static QuarvModuleType *(*QuarvModule_ModuleTypeGetType)(QuarvModuleKey *key) = NULL;
QM_UNUSED static void *(*QuarvModule_ModuleTypeGetValue)(QuarvModuleKey *key) = NULL;
QM_UNUSED static int (*QuarvModule_IsIOError)(QuarvModuleIO *io) = NULL;
QM_UNUSED static void (*QuarvModule_SaveUnsigned)(QuarvModuleIO *io, uint64_t value) = NULL;
QM_UNUSED static uint64_t (*QuarvModule_LoadUnsigned)(QuarvModuleIO *io) = NULL;
QM_UNUSED static void (*QuarvModule_SaveSigned)(QuarvModuleIO *io, int64_t value) = NULL;
QM_UNUSED static int64_t (*QuarvModule_LoadSigned)(QuarvModuleIO *io) = NULL;
QM_UNUSED static void (*QuarvModule_SaveString)(QuarvModuleIO *io, QuarvModuleString *s) = NULL;
QM_UNUSED static void (*QuarvModule_SaveStringBuffer)(QuarvModuleIO *io, const char *str, size_t len) = NULL;
QM_UNUSED static QuarvModuleString *(*QuarvModule_LoadString)(QuarvModuleIO *io) = NULL;
/* The buffer is the module's, freed with QuarvModule_Free. */
QM_UNUSED static char *(*QuarvModule_LoadStringBuffer)(QuarvModuleIO *io, size_t *lenptr) = NULL;
QM_UNUSED static void (*QuarvModule_SaveDouble)(QuarvModuleIO *io, double value) = NULL;
QM_UNUSED static double (*QuarvModule_LoadDouble)(QuarvModuleIO *io) = NULL;
QM_UNUSED static void (*QuarvModule_SaveFloat)(QuarvModuleIO *io, float value) = NULL;
QM_UNUSED static float (*QuarvModule_LoadFloat)(QuarvModuleIO *io) = NULL;
QM_UNUSED static void (*QuarvModule_SaveLongDouble)(QuarvModuleIO *io, long double value) = NULL;
QM_UNUSED static long double (*QuarvModule_LoadLongDouble)(QuarvModuleIO *io) = NULL;
QM_UNUSED static QuarvModuleString *(*QuarvModule_SaveDataTypeToString)(QuarvModuleCtx *ctx, void *data,
                                                                        const QuarvModuleType *mt) = NULL;
QM_UNUSED static void *(*QuarvModule_LoadDataTypeFromString)(const QuarvModuleString *str,
                                                             const QuarvModuleType *mt) = NULL;
QM_UNUSED static void (*QuarvModule_EmitAOF)(QuarvModuleIO *io, const char *cmdname, const char *fmt, ...) = NULL;
QM_UNUSED static void (*QuarvModule_LogIOError)(QuarvModuleIO *io, const char *levelstr, const char *fmt, ...) = NULL;
QM_UNUSED static QuarvModuleCtx *(*QuarvModule_GetContextFromIO)(QuarvModuleIO *io) = NULL;
QM_UNUSED static const QuarvModuleString *(*QuarvModule_GetKeyNameFromIO)(QuarvModuleIO *io) = NULL;
QM_UNUSED static void (*QuarvModule_DigestAddStringBuffer)(QuarvModuleDigest *md, const char *ele, size_t len) = NULL;
QM_UNUSED static void (*QuarvModule_DigestAddLongLong)(QuarvModuleDigest *md, long long ll) = NULL;
QM_UNUSED static void (*QuarvModule_DigestEndSequence)(QuarvModuleDigest *md) = NULL;
QM_UNUSED static int (*QuarvModule_RegisterDefragFunc)(QuarvModuleCtx *ctx, QuarvModuleDefragFunc cb) = NULL;
QM_UNUSED static void *(*QuarvModule_DefragAlloc)(QuarvModuleDefragCtx *ctx, void *ptr) = NULL;
QM_UNUSED static QuarvModuleString *(*QuarvModule_DefragQuarvModuleString)(QuarvModuleDefragCtx *ctx,
                                                                           QuarvModuleString *str) = NULL;
QM_UNUSED static int (*QuarvModule_DefragShouldStop)(QuarvModuleDefragCtx *ctx) = NULL;
/* 1 when the value is defragmented at once, without a cursor. */
QM_UNUSED static int (*QuarvModule_DefragCursorSet)(QuarvModuleDefragCtx *ctx, unsigned long cursor) = NULL;
QM_UNUSED static int (*QuarvModule_DefragCursorGet)(QuarvModuleDefragCtx *ctx, unsigned long *cursor) = NULL;

/* Resolves every pointer above and registers the module. Names the server does not register
 * stay null. Returns QUARVMODULE_ERR when the context does not resolve the first name. */
QM_UNUSED static int QuarvModule_Init(QuarvModuleCtx *ctx, const char *name, int ver, int apiver) {
    QuarvModuleGetApiFunc getapi = ((QuarvModuleCtxHead *)(void *)ctx)->getapifuncptr;
    if (getapi("QuarvModule_SetModuleAttribs", (void *)&QuarvModule_SetModuleAttribs) != QUARVMODULE_OK)
        return QUARVMODULE_ERR;
    QM_RESOLVE_API(getapi, Alloc);
    QM_RESOLVE_API(getapi, Calloc);
    QM_RESOLVE_API(getapi, Realloc);
    QM_RESOLVE_API(getapi, Free);
    QM_RESOLVE_API(getapi, Strdup);
    QM_RESOLVE_API(getapi, IsModuleNameBusy);
    QM_RESOLVE_API(getapi, AutoMemory);
    QM_RESOLVE_API(getapi, PoolAlloc);
    QM_RESOLVE_API(getapi, SetModuleOptions);
    QM_RESOLVE_API(getapi, MallocSize);
    QM_RESOLVE_API(getapi, ExportSharedAPI);
    QM_RESOLVE_API(getapi, GetSharedAPI);
    QM_RESOLVE_API(getapi, CreateCommand);
    QM_RESOLVE_API(getapi, IsKeysPositionRequest);
    QM_RESOLVE_API(getapi, KeyAtPos);
    QM_RESOLVE_API(getapi, GetCommandKeys);
    QM_RESOLVE_API(getapi, GetCurrentCommandName);
    QM_RESOLVE_API(getapi, Replicate);
    QM_RESOLVE_API(getapi, ReplicateVerbatim);
    QM_RESOLVE_API(getapi, RegisterCommandFilter);
    QM_RESOLVE_API(getapi, UnregisterCommandFilter);
    QM_RESOLVE_API(getapi, CommandFilterArgsCount);
    QM_RESOLVE_API(getapi, CommandFilterArgGet);
    QM_RESOLVE_API(getapi, CommandFilterArgInsert);
    QM_RESOLVE_API(getapi, CommandFilterArgReplace);
    QM_RESOLVE_API(getapi, CommandFilterArgDelete);
    QM_RESOLVE_API(getapi, CreateString);
    QM_RESOLVE_API(getapi, CreateStringFromLongLong);
    QM_RESOLVE_API(getapi, FreeString);
    QM_RESOLVE_API(getapi, StringPtrLen);
    QM_RESOLVE_API(getapi, RetainString);
    QM_RESOLVE_API(getapi, StringToLongLong);
    QM_RESOLVE_API(getapi, WrongArity);
    QM_RESOLVE_API(getapi, ReplyWithLongLong);
    QM_RESOLVE_API(getapi, ReplyWithError);
    QM_RESOLVE_API(getapi, ReplyWithSimpleString);
    QM_RESOLVE_API(getapi, ReplyWithArray);
    QM_RESOLVE_API(getapi, ReplySetArrayLength);
    QM_RESOLVE_API(getapi, ReplyWithString);
    QM_RESOLVE_API(getapi, ReplyWithStringBuffer);
    QM_RESOLVE_API(getapi, ReplyWithCString);
    QM_RESOLVE_API(getapi, ReplyWithNull);
    QM_RESOLVE_API(getapi, CreateStringPrintf);
    QM_RESOLVE_API(getapi, CreateStringFromDouble);
    QM_RESOLVE_API(getapi, CreateStringFromLongDouble);
    QM_RESOLVE_API(getapi, CreateStringFromString);
    QM_RESOLVE_API(getapi, CreateStringFromStreamID);
    QM_RESOLVE_API(getapi, HoldString);
    QM_RESOLVE_API(getapi, StringCompare);
    QM_RESOLVE_API(getapi, StringToDouble);
    QM_RESOLVE_API(getapi, StringToLongDouble);
    QM_RESOLVE_API(getapi, StringToStreamID);
    QM_RESOLVE_API(getapi, StringAppendBuffer);
    QM_RESOLVE_API(getapi, ReplyWithNullArray);
    QM_RESOLVE_API(getapi, ReplyWithEmptyArray);
    QM_RESOLVE_API(getapi, ReplyWithEmptyString);
    QM_RESOLVE_API(getapi, ReplyWithVerbatimString);
    QM_RESOLVE_API(getapi, ReplyWithDouble);
    QM_RESOLVE_API(getapi, ReplyWithLongDouble);
    QM_RESOLVE_API(getapi, Call);
    QM_RESOLVE_API(getapi, CallReplyProto);
    QM_RESOLVE_API(getapi, FreeCallReply);
    QM_RESOLVE_API(getapi, CallReplyInteger);
    QM_RESOLVE_API(getapi, CallReplyType);
    QM_RESOLVE_API(getapi, CallReplyLength);
    QM_RESOLVE_API(getapi, CallReplyArrayElement);
    QM_RESOLVE_API(getapi, CallReplyStringPtr);
    QM_RESOLVE_API(getapi, CreateStringFromCallReply);
    QM_RESOLVE_API(getapi, ReplyWithCallReply);
    QM_RESOLVE_API(getapi, RegisterInfoFunc);
    QM_RESOLVE_API(getapi, InfoAddSection);
    QM_RESOLVE_API(getapi, InfoBeginDictField);
    QM_RESOLVE_API(getapi, InfoEndDictField);
    QM_RESOLVE_API(getapi, InfoAddFieldString);
    QM_RESOLVE_API(getapi, InfoAddFieldCString);
    QM_RESOLVE_API(getapi, InfoAddFieldDouble);
    QM_RESOLVE_API(getapi, InfoAddFieldLongLong);
    QM_RESOLVE_API(getapi, InfoAddFieldULongLong);
    QM_RESOLVE_API(getapi, GetServerInfo);
    QM_RESOLVE_API(getapi, FreeServerInfo);
    QM_RESOLVE_API(getapi, ServerInfoGetField);
    QM_RESOLVE_API(getapi, ServerInfoGetFieldC);
    QM_RESOLVE_API(getapi, ServerInfoGetFieldSigned);
    QM_RESOLVE_API(getapi, ServerInfoGetFieldUnsigned);
    QM_RESOLVE_API(getapi, ServerInfoGetFieldDouble);
    /* Cluster messages, fork, users and other services. */
    QM_RESOLVE_API(getapi, RegisterClusterMessageReceiver);
    QM_RESOLVE_API(getapi, SendClusterMessage);
    QM_RESOLVE_API(getapi, GetClusterNodeInfo);
    QM_RESOLVE_API(getapi, GetClusterNodesList);
    QM_RESOLVE_API(getapi, FreeClusterNodesList);
    QM_RESOLVE_API(getapi, GetMyClusterID);
    QM_RESOLVE_API(getapi, GetClusterSize);
    QM_RESOLVE_API(getapi, SetClusterFlags);
    QM_RESOLVE_API(getapi, Fork);
    QM_RESOLVE_API(getapi, SendChildHeartbeat);
    QM_RESOLVE_API(getapi, ExitFromChild);
    QM_RESOLVE_API(getapi, KillForkChild);
    QM_RESOLVE_API(getapi, CreateModuleUser);
    QM_RESOLVE_API(getapi, SetModuleUserACL);
    QM_RESOLVE_API(getapi, FreeModuleUser);
    QM_RESOLVE_API(getapi, AuthenticateClientWithUser);
    QM_RESOLVE_API(getapi, AuthenticateClientWithACLUser);
    QM_RESOLVE_API(getapi, DeauthenticateAndCloseClient);
    QM_RESOLVE_API(getapi, GetClientId);
    QM_RESOLVE_API(getapi, GetClientInfoById);
    QM_RESOLVE_API(getapi, GetClientUserNameById);
    QM_RESOLVE_API(getapi, GetClientCertificate);
    QM_RESOLVE_API(getapi, PublishMessage);
    QM_RESOLVE_API(getapi, GetContextFlags);
    QM_RESOLVE_API(getapi, GetContextFlagsAll);
    QM_RESOLVE_API(getapi, AvoidReplicaTraffic);
    QM_RESOLVE_API(getapi, GetUsedMemoryRatio);
    QM_RESOLVE_API(getapi, GetRandomBytes);
    QM_RESOLVE_API(getapi, GetRandomHexChars);
    QM_RESOLVE_API(getapi, Milliseconds);
    QM_RESOLVE_API(getapi, GetServerVersion);
    QM_RESOLVE_API(getapi, Log);
    QM_RESOLVE_API(getapi, _Assert);
    QM_RESOLVE_API(getapi, LatencyAddSample);
    /* Blocked clients, thread-safe contexts and the GIL. */
    QM_RESOLVE_API(getapi, BlockClient);
    QM_RESOLVE_API(getapi, BlockClientOnKeys);
    QM_RESOLVE_API(getapi, UnblockClient);
    QM_RESOLVE_API(getapi, AbortBlock);
    QM_RESOLVE_API(getapi, SetDisconnectCallback);
    QM_RESOLVE_API(getapi, SignalKeyAsReady);
    QM_RESOLVE_API(getapi, IsBlockedReplyRequest);
    QM_RESOLVE_API(getapi, IsBlockedTimeoutRequest);
    QM_RESOLVE_API(getapi, BlockedClientDisconnected);
    QM_RESOLVE_API(getapi, GetBlockedClientPrivateData);
    QM_RESOLVE_API(getapi, GetBlockedClientReadyKey);
    QM_RESOLVE_API(getapi, GetBlockedClientHandle);
    QM_RESOLVE_API(getapi, BlockedClientMeasureTimeStart);
    QM_RESOLVE_API(getapi, BlockedClientMeasureTimeEnd);
    QM_RESOLVE_API(getapi, GetThreadSafeContext);
    QM_RESOLVE_API(getapi, GetDetachedThreadSafeContext);
    QM_RESOLVE_API(getapi, FreeThreadSafeContext);
    QM_RESOLVE_API(getapi, ThreadSafeContextLock);
    QM_RESOLVE_API(getapi, ThreadSafeContextTryLock);
    QM_RESOLVE_API(getapi, ThreadSafeContextUnlock);
    /* Timers, server events and keyspace notifications. */
    QM_RESOLVE_API(getapi, CreateTimer);
    QM_RESOLVE_API(getapi, StopTimer);
    QM_RESOLVE_API(getapi, GetTimerInfo);
    QM_RESOLVE_API(getapi, SubscribeToServerEvent);
    QM_RESOLVE_API(getapi, IsSubEventSupported);
    QM_RESOLVE_API(getapi, SubscribeToKeyspaceEvents);
    QM_RESOLVE_API(getapi, NotifyKeyspaceEvent);
    QM_RESOLVE_API(getapi, GetNotifyKeyspaceEvents);
    QM_RESOLVE_API(getapi, GetKeyspaceNotificationFlagsAll);
    /* Keys, dictionaries and scans. */
    QM_RESOLVE_API(getapi, GetSelectedDb);
    QM_RESOLVE_API(getapi, SelectDb);
    QM_RESOLVE_API(getapi, OpenKey);
    QM_RESOLVE_API(getapi, CloseKey);
    QM_RESOLVE_API(getapi, KeyType);
    QM_RESOLVE_API(getapi, ValueLength);
    QM_RESOLVE_API(getapi, DeleteKey);
    QM_RESOLVE_API(getapi, UnlinkKey);
    QM_RESOLVE_API(getapi, GetExpire);
    QM_RESOLVE_API(getapi, SetExpire);
    QM_RESOLVE_API(getapi, ResetDataset);
    QM_RESOLVE_API(getapi, DbSize);
    QM_RESOLVE_API(getapi, RandomKey);
    QM_RESOLVE_API(getapi, SignalModifiedKey);
    QM_RESOLVE_API(getapi, GetKeyNameFromModuleKey);
    QM_RESOLVE_API(getapi, StringSet);
    QM_RESOLVE_API(getapi, StringDMA);
    QM_RESOLVE_API(getapi, StringTruncate);
    QM_RESOLVE_API(getapi, ListPush);
    QM_RESOLVE_API(getapi, ListPop);
    QM_RESOLVE_API(getapi, GetLRU);
    QM_RESOLVE_API(getapi, SetLRU);
    QM_RESOLVE_API(getapi, GetLFU);
    QM_RESOLVE_API(getapi, SetLFU);
    QM_RESOLVE_API(getapi, CreateDict);
    QM_RESOLVE_API(getapi, FreeDict);
    QM_RESOLVE_API(getapi, DictSize);
    QM_RESOLVE_API(getapi, DictSetC);
    QM_RESOLVE_API(getapi, DictReplaceC);
    QM_RESOLVE_API(getapi, DictSet);
    QM_RESOLVE_API(getapi, DictReplace);
    QM_RESOLVE_API(getapi, DictGetC);
    QM_RESOLVE_API(getapi, DictGet);
    QM_RESOLVE_API(getapi, DictDelC);
    QM_RESOLVE_API(getapi, DictDel);
    QM_RESOLVE_API(getapi, DictIteratorStartC);
    QM_RESOLVE_API(getapi, DictIteratorStart);
    QM_RESOLVE_API(getapi, DictIteratorStop);
    QM_RESOLVE_API(getapi, DictIteratorReseekC);
    QM_RESOLVE_API(getapi, DictIteratorReseek);
    QM_RESOLVE_API(getapi, DictNextC);
    QM_RESOLVE_API(getapi, DictPrevC);
    QM_RESOLVE_API(getapi, DictNext);
    QM_RESOLVE_API(getapi, DictPrev);
    QM_RESOLVE_API(getapi, DictCompareC);
    QM_RESOLVE_API(getapi, DictCompare);
    QM_RESOLVE_API(getapi, ScanCursorCreate);
    QM_RESOLVE_API(getapi, ScanCursorRestart);
    QM_RESOLVE_API(getapi, ScanCursorDestroy);
    QM_RESOLVE_API(getapi, Scan);
    QM_RESOLVE_API(getapi, ScanKey);
    QM_RESOLVE_API(getapi, ZsetAdd);
    QM_RESOLVE_API(getapi, ZsetIncrby);
    QM_RESOLVE_API(getapi, ZsetScore);
    QM_RESOLVE_API(getapi, ZsetRem);
    QM_RESOLVE_API(getapi, ZsetRangeStop);
    QM_RESOLVE_API(getapi, ZsetFirstInScoreRange);
    QM_RESOLVE_API(getapi, ZsetLastInScoreRange);
    QM_RESOLVE_API(getapi, ZsetFirstInLexRange);
    QM_RESOLVE_API(getapi, ZsetLastInLexRange);
    QM_RESOLVE_API(getapi, ZsetRangeCurrentElement);
    QM_RESOLVE_API(getapi, ZsetRangeNext);
    QM_RESOLVE_API(getapi, ZsetRangePrev);
    QM_RESOLVE_API(getapi, ZsetRangeEndReached);
    QM_RESOLVE_API(getapi, HashSet);
    QM_RESOLVE_API(getapi, HashGet);
    QM_RESOLVE_API(getapi, StreamAdd);
    QM_RESOLVE_API(getapi, StreamDelete);
    QM_RESOLVE_API(getapi, StreamIteratorStart);
    QM_RESOLVE_API(getapi, StreamIteratorStop);
    QM_RESOLVE_API(getapi, StreamIteratorNextID);
    QM_RESOLVE_API(getapi, StreamIteratorNextField);
    QM_RESOLVE_API(getapi, StreamIteratorDelete);
    QM_RESOLVE_API(getapi, StreamTrimByLength);
    QM_RESOLVE_API(getapi, StreamTrimByID);
    /* Data types, value I/O, digests and defragmentation. */
    QM_RESOLVE_API(getapi, CreateDataType);
    QM_RESOLVE_API(getapi, GetTypeMethodVersion);
    QM_RESOLVE_API(getapi, ModuleTypeSetValue);
    QM_RESOLVE_API(getapi, ModuleTypeReplaceValue);
    QM_RESOLVE_API(getapi, ModuleTypeGetType);
    QM_RESOLVE_API(getapi, ModuleTypeGetValue);
    QM_RESOLVE_API(getapi, IsIOError);
    QM_RESOLVE_API(getapi, SaveUnsigned);
    QM_RESOLVE_API(getapi, LoadUnsigned);
    QM_RESOLVE_API(getapi, SaveSigned);
    QM_RESOLVE_API(getapi, LoadSigned);
    QM_RESOLVE_API(getapi, SaveString);
    QM_RESOLVE_API(getapi, SaveStringBuffer);
    QM_RESOLVE_API(getapi, LoadString);
    QM_RESOLVE_API(getapi, LoadStringBuffer);
    QM_RESOLVE_API(getapi, SaveDouble);
    QM_RESOLVE_API(getapi, LoadDouble);
    QM_RESOLVE_API(getapi, SaveFloat);
    QM_RESOLVE_API(getapi, LoadFloat);
    QM_RESOLVE_API(getapi, SaveLongDouble);
    QM_RESOLVE_API(getapi, LoadLongDouble);
    QM_RESOLVE_API(getapi, SaveDataTypeToString);
    QM_RESOLVE_API(getapi, LoadDataTypeFromString);
    QM_RESOLVE_API(getapi, EmitAOF);
    QM_RESOLVE_API(getapi, LogIOError);
    QM_RESOLVE_API(getapi, GetContextFromIO);
    QM_RESOLVE_API(getapi, GetKeyNameFromIO);
    QM_RESOLVE_API(getapi, DigestAddStringBuffer);
    QM_RESOLVE_API(getapi, DigestAddLongLong);
    QM_RESOLVE_API(getapi, DigestEndSequence);
    QM_RESOLVE_API(getapi, RegisterDefragFunc);
    QM_RESOLVE_API(getapi, DefragAlloc);
    QM_RESOLVE_API(getapi, DefragQuarvModuleString);
    QM_RESOLVE_API(getapi, DefragShouldStop);
    QM_RESOLVE_API(getapi, DefragCursorSet);
    QM_RESOLVE_API(getapi, DefragCursorGet);
    if (name != NULL) QuarvModule_SetModuleAttribs(ctx, name, ver, apiver);
    return QUARVMODULE_OK;
}

#ifdef __cplusplus
}
#endif

#endif /* QUARVMODULE_CORE */

#endif /* QUARVMODULE_H */
