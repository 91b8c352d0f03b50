#pragma once
// Replication, the replica's loading of a full resynchronisation's payload straight from the
// master's socket: a snapshot stream (repl-diskless-load), with the backup of the databases
// that swapdb falls back on, or a storage fast sync's records, inserted into the provider.
//
// Thread safety: everything requires the global lock. A socket load runs on the thread that
// owns the transfer connection and blocks it (blocking socket, receive time-out of
// repl-timeout); the loader lets the global lock go while it serves events, so the record is
// marked as loading for that time and the cron leaves its transfer alone.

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

// Reads what arrived of a storage fast-sync payload (the first call empties the databases
// outside merge mode) and feeds it to the parser, which inserts the records into the storage
// provider. True once the payload is complete, rsi holding its replication facts; false while
// more is to come or after the transfer was cancelled. Bytes past the payload stay in
// mi->bulkreadBuffer: the start of the master's stream.
bool readSnapshotBulkPayload(connection *conn, quarvMaster *mi, qdbSaveInfo &rsi);

// One count line of a fast-sync payload at rgch (a prefix byte, an optional '-', digits, CRLF):
// the bytes it takes, the number in *pvalue. Throws true when the line is not whole yet, and
// false, after logging, when it is malformed.
size_t parseCount(const char *rgch, size_t cch, long long *pvalue);
