#pragma once
// MIGRATE: moves keys to another server as RESTORE (RESTORE-ASKING in cluster mode) commands
// carrying DUMP payloads, over connections cached per target ("host:port") for up to 10
// seconds of idleness, at most 64 of them. Works outside cluster mode too.
//
// Thread safety: requires the global lock. MIGRATE blocks its thread on the target, with the
// lock held, for up to its timeout per write and per read: every server thread waits
// meanwhile. A cached connection moves to the thread that uses it.

#include "server.h"

void migrateCommand(client *c);
// Closes the cached connections idle for more than 10 seconds; the server cron, once a second.
void migrateCloseTimedoutSockets();
// The number of cached connections (INFO's migrate_cached_sockets).
unsigned long migrateCachedSocketCount();

extern dictType migrateCacheDictType;
