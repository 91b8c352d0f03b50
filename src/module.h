#pragma once
// Modules: the module system's start-up, the GIL that module threads share with the server
// threads, server events, blocked clients and command filters. The rooms below reach the
// module system through the table of modulehooks.h and, for flushes and swaps, the keyspace
// listener; initServer installs both from here.
//
// Thread safety: requires the global lock, except the GIL functions, which order themselves with
// it (the GIL is the first lock a server thread takes after waking), and the hooks, which run
// with their caller's locks (see modulehooks.h).

#include "modulehooks.h"
#include "server.h"

struct keyspaceListener;

void moduleCallCommandFilters(client *c);

int moduleCount();
// The loaded modules as HELLO and MODULE LIST show them: an array of name/version maps.
void addReplyLoadedModules(client *c);
void moduleAcquireGIL(int fServerThread, int fExclusive);
void moduleReleaseGIL(int fServerThread, int fExclusive);
void moduleHandleBlockedClients(int iel);
void moduleFireClientConnectedEvent(client *c);
// Hands a keyspace event to the modules subscribed to its class, whatever the configuration.
void moduleNotifyKeyspaceEvent(int type, const char *event, qobj *key, int dbid);

void moduleInitModulesSystem();
void moduleInitModulesSystemLast();
void moduleLoadFromQueue();
// Server event ids and subevents: modules subscribe to them by number, so the numbers are part
// of the module interface and never change.
constexpr uint64_t MODULE_EVENT_FLUSHDB = 2;     // a database, or all, emptied: moduleFlushInfo
constexpr int MODULE_SUBEVENT_FLUSHDB_START = 0;
constexpr int MODULE_SUBEVENT_FLUSHDB_END = 1;
constexpr uint64_t MODULE_EVENT_SHUTDOWN = 5;    // shutting down: after the final save, if any
constexpr uint64_t MODULE_EVENT_CRON_LOOP = 8;    // each server cron cycle, with the cycle's hz
constexpr uint64_t MODULE_EVENT_SWAPDB = 11;     // two databases swapped: moduleSwapDbInfo
constexpr uint64_t MODULE_EVENT_FORK_CHILD = 13;  // a fork child was started or reaped
constexpr int MODULE_SUBEVENT_FORK_CHILD_BORN = 0;
constexpr int MODULE_SUBEVENT_FORK_CHILD_DIED = 1;

// Event data handed to modules; its layout is part of the module interface.
constexpr uint64_t MODULE_FLUSHINFO_VERSION = 1;
struct moduleFlushInfo {
    uint64_t version;
    int32_t sync;   // 1 when the data is freed at once, 0 on the lazy-free thread
    int32_t dbnum;  // -1 for every database
};
constexpr uint64_t MODULE_SWAPDBINFO_VERSION = 1;
struct moduleSwapDbInfo {
    uint64_t version;
    int32_t dbnum_first;
    int32_t dbnum_second;
};

void moduleFireServerEvent(uint64_t eid, int subid, void *data);
void ModuleForkDoneHandler(int exitcode, int bysignal);
int TerminateModuleForkChild(int child_pid, int wait);

// This room's hooks into the rooms below it, and its keyspace listener (flushes and swaps as
// server events); initServer installs them.
extern const moduleHooks moduleServiceHooks;
extern const keyspaceListener moduleKeyspaceListener;

extern dictType modulesDictType;
