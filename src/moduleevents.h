#pragma once
// Module events: timers (run on thread 0's loop), the server events modules subscribe to,
// and the keyspace notifications they subscribe to and send.
//
// Thread safety: requires the global lock, except moduleFireServerEvent, which takes the lock
// itself unless its thread holds it or acts for its holder, and moduleHasKeyMissSubscribers,
// read without a lock.

#include "modulecore.h"
#include "modulehooks.h"

void moduleFireClientConnectedEvent(client *c);
// Whether any module subscribes to key misses; any thread, without a lock.
bool moduleHasKeyMissSubscribers();
// Hands a keyspace event to the modules subscribed to its class, whatever the configuration.
// Requires: the global lock (or the load worker's override).
void moduleNotifyKeyspaceEvent(int type, const char *event, qobj *key, int dbid);
// Event data handed to modules: the records of the module interface.
constexpr uint64_t MODULE_FLUSHINFO_VERSION = QUARVMODULE_EVENT_DATA_VERSION;
using moduleFlushInfo = QuarvModuleFlushInfo;
constexpr uint64_t MODULE_SWAPDBINFO_VERSION = QUARVMODULE_EVENT_DATA_VERSION;
using moduleSwapDbInfo = QuarvModuleSwapDbInfo;

// Calls every listener of server event eid (ids in modulehooks.h) with the record of that id;
// returns at once when no module listens. Any thread: takes the global lock unless the thread
// holds it or acts for its holder.
void moduleFireServerEvent(uint64_t eid, int subid, void *data);
// Fires the loading-progress event, at most hz times a second. Requires: the global lock.
void processModuleLoadingProgressEvent(int is_aof);
// The event records that describe a client and this server's replication.
void modulePopulateClientInfoStructure(QuarvModuleClientInfo *ci, client *c);
void modulePopulateReplicationInfoStructure(QuarvModuleReplicationInfo *ri);
// The module timers, keyed by the expiry in wall-clock microseconds, big-endian; made by
// moduleInitModulesSystem.
extern rax *s_timers;
// Stops and frees every timer of a module.
void moduleUnregisterTimers(QuarvModule *module);
// Forgets a module's server-event and keyspace subscriptions.
void moduleUnsubscribeAllServerEvents(QuarvModule *module);
void moduleUnsubscribeNotifications(QuarvModule *module);
// Adds this room's functions to the API table.
void moduleRegisterEventApi();
