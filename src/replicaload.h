#pragma once
// Replication, the replica's loading of a full resynchronisation's payload straight from the
// master's socket (repl-diskless-load), with the backup of the databases that swapdb falls
// back on; and the forwarding of keys an active replica loads to its own replicas.
//
// Thread safety: everything requires the global lock. A socket load runs on the thread that
// owns the transfer connection and blocks it (blocking socket, receive time-out of
// repl-timeout); the loader lets the global lock go while it serves events, so the record is
// marked as loading for that time and the cron leaves its transfer alone.
// replicationNotifyLoadedKey and replicateSubkeyExpire also run on the load worker, which
// holds the global lock by its override.

#include "qdb.h"
#include "replica.h"

// Whether this payload is loaded from the socket rather than through a temporary file:
// swapdb always, on-empty-db while every database is empty.
bool useDisklessLoad();

// Loads the payload of mi's transfer from conn, whose size line was read (an end-marked
// payload, or repl_transfer_size bytes). True once it is loaded, the connection non-blocking
// again; false after the transfer was cancelled (the replica reconnects). On a failure the
// databases are left empty, or with swapdb as they were before the transfer.
bool readSyncBulkPayloadSocket(connection *conn, quarvMaster *mi, qdbSaveInfo &rsi);

// A key an active replica loaded from a master's payload, passed on to its own replicas as
// TAMZO.MVCCRESTORE with the value's MVCC timestamp, expire (ms, -1 for none) and DUMP
// payload. Nothing without active replication or replicas.
void replicationNotifyLoadedKey(quarvDb *db, qobj *key, const qobj *val, long long expire);
// A member expiry loaded with a key, passed on as PEXPIREMEMBERAT, as above.
void replicateSubkeyExpire(quarvDb *db, qobj *key, qobj *subkey, long long expire);
