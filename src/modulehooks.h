#pragma once
// The points where the module system joins the rooms below it: the server events modules hear
// (a client connected, every keyspace notification), the command filters they register, which
// may rewrite a command before it is looked up, and the loaded modules HELLO lists. Flushes
// and swaps reach modules as keyspace events (db.h). The module room fills the table with
// setModuleHooks() once at start-up (initServer), before any server thread runs; it is read
// without a lock after that and must not change while other threads run.
//
// Thread safety: a hook runs on its caller's thread with its caller's locks: the client's own
// lock for the connection and the filters (a read on the lock-free path has no global lock),
// the global lock for the rest.

struct client;
struct quarvObject;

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
};

// Replaces the whole table; every member must be set.
void setModuleHooks(const moduleHooks &hooks);
const moduleHooks &getModuleHooks();
