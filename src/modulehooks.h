#pragma once
// The points where the module system joins the rooms below it: the server events modules hear
// (clients, loading, persistence, replication; every keyspace notification), the command
// filters they register, which may rewrite a command before it is looked up, and the loaded
// modules HELLO lists. Flushes and swaps reach modules as keyspace events (db.h). The module
// room fills the table with setModuleHooks() once at start-up (initServer), before any server
// thread runs; it is read without a lock after that and must not change while other threads
// run.
//
// Thread safety: a hook runs on its caller's thread with its caller's locks: the client's own
// lock for the connection and the filters (a read on the lock-free path has no global lock),
// the global lock for the rest. A server event may be fired from any thread: the module room
// takes the global lock itself.

#include <cstdint>

struct client;
struct moduleValue;
struct quarvObject;

// Server event ids and sub-events: modules subscribe to them by number, so the numbers are part
// of the module interface and never change. Records named here are module.h's.
constexpr uint64_t MODULE_EVENT_REPLICATION_ROLE_CHANGED = 0;  // sub-events below
constexpr int MODULE_SUBEVENT_REPL_ROLE_MASTER = 0;
constexpr int MODULE_SUBEVENT_REPL_ROLE_REPLICA = 1;
constexpr uint64_t MODULE_EVENT_PERSISTENCE = 1;
constexpr int MODULE_SUBEVENT_PERSISTENCE_QDB_START = 0;  // in a child or a save thread
constexpr int MODULE_SUBEVENT_PERSISTENCE_AOF_START = 1;
constexpr int MODULE_SUBEVENT_PERSISTENCE_SYNC_QDB_START = 2;
constexpr int MODULE_SUBEVENT_PERSISTENCE_ENDED = 3;
constexpr int MODULE_SUBEVENT_PERSISTENCE_FAILED = 4;
constexpr uint64_t MODULE_EVENT_FLUSHDB = 2;  // a database, or all, emptied: moduleFlushInfo
constexpr int MODULE_SUBEVENT_FLUSHDB_START = 0;
constexpr int MODULE_SUBEVENT_FLUSHDB_END = 1;
constexpr uint64_t MODULE_EVENT_LOADING = 3;
constexpr int MODULE_SUBEVENT_LOADING_QDB_START = 0;
constexpr int MODULE_SUBEVENT_LOADING_AOF_START = 1;
constexpr int MODULE_SUBEVENT_LOADING_REPL_START = 2;
constexpr int MODULE_SUBEVENT_LOADING_ENDED = 3;
constexpr int MODULE_SUBEVENT_LOADING_FAILED = 4;
constexpr int MODULE_SUBEVENT_LOADING_STORAGE_START = 6;  // storage providers attached; ended by 3
constexpr uint64_t MODULE_EVENT_CLIENT_CHANGE = 4;  // data: the client itself
constexpr int MODULE_SUBEVENT_CLIENT_CHANGE_CONNECTED = 0;
constexpr int MODULE_SUBEVENT_CLIENT_CHANGE_DISCONNECTED = 1;
constexpr uint64_t MODULE_EVENT_SHUTDOWN = 5;  // shutting down: after the final save, if any
constexpr uint64_t MODULE_EVENT_REPLICA_CHANGE = 6;
constexpr int MODULE_SUBEVENT_REPLICA_CHANGE_ONLINE = 0;
constexpr int MODULE_SUBEVENT_REPLICA_CHANGE_OFFLINE = 1;
constexpr uint64_t MODULE_EVENT_MASTER_LINK_CHANGE = 7;
constexpr int MODULE_SUBEVENT_MASTER_LINK_UP = 0;
constexpr int MODULE_SUBEVENT_MASTER_LINK_DOWN = 1;
constexpr uint64_t MODULE_EVENT_CRON_LOOP = 8;  // each server cron cycle, with the cycle's hz
constexpr uint64_t MODULE_EVENT_MODULE_CHANGE = 9;
constexpr int MODULE_SUBEVENT_MODULE_LOADED = 0;
constexpr int MODULE_SUBEVENT_MODULE_UNLOADED = 1;
constexpr uint64_t MODULE_EVENT_LOADING_PROGRESS = 10;
constexpr uint64_t MODULE_EVENT_SWAPDB = 11;  // two databases swapped: moduleSwapDbInfo
constexpr uint64_t MODULE_EVENT_REPL_BACKUP = 12;
constexpr int MODULE_SUBEVENT_REPL_BACKUP_CREATE = 0;
constexpr int MODULE_SUBEVENT_REPL_BACKUP_RESTORE = 1;
constexpr int MODULE_SUBEVENT_REPL_BACKUP_DISCARD = 2;
constexpr uint64_t MODULE_EVENT_FORK_CHILD = 13;  // a fork child was started or reaped
constexpr int MODULE_SUBEVENT_FORK_CHILD_BORN = 0;
constexpr int MODULE_SUBEVENT_FORK_CHILD_DIED = 1;

struct moduleHooks {
    // c was accepted and set up; it has not sent anything yet.
    void (*clientConnected)(client *c);
    // Every keyspace notification, whatever notify-keyspace-events says: type is its NOTIFY_*
    // class, event its name, dbid the key's database.
    void (*keyspaceEvent)(int type, const char *event, quarvObject *key, int dbid);
    // Runs the registered filters over c's command, before it is looked up; they may rewrite
    // c->argv.
    void (*filterCommand)(client *c);
    // Replies the loaded modules as HELLO shows them: an array of name/version maps.
    void (*addReplyLoadedModules)(client *c);
    // Whether any command filter is registered; read without a lock by the asynchronous read
    // path, which leaves every command to the locked path while one is (filters need the lock).
    bool (*hasCommandFilters)();
    // Clients blocked by a module (BLOCKED_MODULE), with the global lock and the client's lock:
    // whether the block may time out (or be lifted by CLIENT UNBLOCK): only one with a timeout
    // callback;
    int (*blockedClientMayTimeout)(client *c);
    // the block timed out: the module's timeout callback writes the reply;
    void (*blockedClientTimedOut)(client *c);
    // the block ends (served, timed out, lifted or the client freed);
    void (*blockedClientEnded)(client *c);
    // key became ready: 1 when the module served the client; its unblock is then requested.
    int (*tryServeBlockedOnKey)(client *c, quarvObject *key);
    // Whether any module subscribes to key misses; read without a lock by the asynchronous read
    // path, whose snapshot reads notify no miss: commands then take the locked path.
    bool (*hasKeyMissSubscribers)();
    // Calls the modules that listen to server event eid, nothing when none does; takes the
    // global lock itself (a thread that already holds it, or acts for its holder, keeps it).
    void (*serverEvent)(uint64_t eid, int subid, void *data);
    // A loader's progress: fires the loading-progress event at most hz times a second. is_aof
    // is 1 for the append-only file. Requires: the global lock.
    void (*loadingProgress)(int is_aof);
    // 1 when every loaded module with data types handles their read errors: only then may a
    // replica load a snapshot straight from the socket, where a cut stream is not fatal.
    int (*allDatatypesHandleErrors)();
    // COPY of a module value, with the global lock: the new value object, or null after an
    // error reply to c (the type has no copy method, or it failed).
    quarvObject *(*copyValueOrReply)(client *c, quarvObject *fromkey, quarvObject *tokey, const moduleValue *mv);
};

// The firing points of the rooms below: nothing before the module room installs its hooks (the
// configuration file, read before, may already add a master).
void moduleHooksFireServerEvent(uint64_t eid, int subid, void *data);
void moduleHooksLoadingProgress(int is_aof);
// 1 before the module room installs its hooks.
int moduleHooksAllDatatypesHandleErrors();

// Replaces the whole table; every member must be set.
void setModuleHooks(const moduleHooks &hooks);
const moduleHooks &getModuleHooks();
