#pragma once
// The DUMP payload and the commands that carry single values (DUMP, RESTORE,
// TAMZO.MVCCRESTORE), which work outside cluster mode too.
//
// A DUMP payload is the value's type code and body in the snapshot encoding, an aux field
// "mvcc-tstamp" (for a scheduled job also "cron-creator" and "cron-due", which readers that
// do not know them skip), a 2-byte little-endian version (9) and the CRC-64 of all preceding
// bytes, little-endian. Payloads are kept by clients and passed between nodes: the layout
// never changes.
//
// A scheduled job is restored only for a client whose user is the job's creator or may run
// every command on every key, or for the server's own clients; it keeps its creator.
//
// Thread safety: requires the global lock; createDumpPayload only reads the value and may run
// wherever the value may be read, and verifyDumpPayload reads only its bytes.

#include <cstddef>

#include "rio.h"
#include "server.h"

#define QDB_DUMP_VERSION 9

// Writes the payload of o into payload, a stream over an empty buffer; the caller takes the
// buffer (payload->io.buffer.ptr). C_ERR for a value that has no encoding (a nested hash).
// A scheduled job's payload also names its creator and, when cronDue is not -1, the Unix ms
// time of its next run (cronJobDueTime), so that the restored job runs as and when it would have.
int createDumpPayload(rio *payload, const qobj *o, const qobj *key, long long cronDue = -1);
// The time of the next run of the scheduled job at key in db, -1 when it has none.
long long cronJobDueTime(quarvDb *db, qobj *key);
// 0 for a payload of at least 10 bytes whose version is at most ours and whose checksum
// matches (unless checksum validation is switched off), -1 otherwise.
int verifyDumpPayload(const unsigned char *p, size_t len);
// The stored form's codec for values other than strings (storedform.h): appends o's payload
// to *ps, false for a value with none; and reads a payload of cb bytes back into a new value,
// null when it cannot (with fVerify also when its version or checksum is wrong).
bool appendDumpPayload(sds *ps, const qobj *o);
qobj *readDumpPayload(const unsigned char *p, size_t cb, bool fVerify);
void dumpCommand(client *c);
void restoreCommand(client *c);
void mvccrestoreCommand(client *c);
