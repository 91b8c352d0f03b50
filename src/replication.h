#pragma once
// Replication: the services the client, reply, dispatch and cron layers call (feeding
// replicas, the backlog, master links). The rooms below this floor reach them through
// subsystemhooks.h; the replication batch that groups the feeds is propagate.h's, and the
// replica client states are client.h's.
//
// Thread safety: requires the global lock unless it says otherwise; the backlog is also guarded
// by repl_backlog_lock for the threads that read it while sending.

#include "activerepl.h"
#include "replbacklog.h"
#include "replica.h"
#include "server.h"

// The capabilities a replica announces with REPLCONF capa (slave_capa).
#define SLAVE_CAPA_EOF (1 << 0)                 // takes a snapshot streamed with an end mark
#define SLAVE_CAPA_PSYNC2 (1 << 1)              // follows a change of the replication id
#define SLAVE_CAPA_ACTIVE_EXPIRE (1 << 2)       // expires keys itself
#define SLAVE_CAPA_ROCKSDB_SNAPSHOT (1 << 3)    // loads a storage provider's snapshot

// REPLCONF, and SYNC and PSYNC. They run on the client's own thread.
void replconfCommand(client *c);
void syncCommand(client *c);
// C_OK when the replica resumes from the backlog (even if its socket then failed), C_ERR when
// it needs a full resynchronisation.
int masterTryPartialResynchronization(client *c);
// Enters REPLICA_STATE_WAIT_SNAPSHOT_END at offset and sends +FULLRESYNC (not to a SYNC
// client). C_ERR, and the replica scheduled to be closed, when the socket did not take it.
// Requires: the replica's lock.
int replicationSetupSlaveForFullResync(client *replica, long long offset);
// Starts the snapshot for the replicas waiting for one; mincapa: what every one of them takes.
int startBgsaveForReplication(int mincapa);
// Called by the snapshot code when a background snapshot for replicas ended; type: its target.
void updateSlavesWaitingBgsave(int bgsaveerr, int type);
// The write handler of a disk transfer, on the replica's thread.
void sendBulkToSlave(connection *conn);
// Ends one replica's synchronisation: its writer takes the stream from here.
void putSlaveOnline(client *replica);
// Removes a snapshot file written only to feed replicas, once none needs it (replication cron).
void removeQDBUsedToSyncReplicas();
// The digests of the scripts the replicas and the append-only file have been sent by body:
// those alone may be propagated as EVALSHA. Init makes it empty with room for 10000; Add keeps
// its own copy and drops the oldest when full; Flush forgets them all, so that every script
// goes by body again.
void replicationScriptCacheInit();
void replicationScriptCacheAdd(sds sha1);
bool replicationScriptCacheExists(sds sha1);
void replicationScriptCacheFlush();

// WAIT numreplicas timeout: blocks until that many replicas acknowledged the client's last
// write, or the timeout.
void waitCommand(client *c);
// ROLE: the master's form, or the replica's (replica.h).
void roleCommand(client *c);

// The relay of a snapshot streamed to sockets: the data pipe's read handler on thread 0, and
// the write handler a replica's thread runs while its socket has not taken the whole buffer.
void qdbPipeReadHandler(aeEventLoop *el, int fd, void *privdata, int mask);
void qdbPipeWriteHandler(connection *conn);
// A relay connection that needs no more writes: its handler goes, and the last one to finish
// hands the read side back to thread 0.
void qdbPipeWriteHandlerConnRemoved(connection *conn);
// A replica being freed leaves the relay: its slot empties. Requires: the global lock.
void replicaLeftSocketTransfer(client *c);

// The instance UUID as 36 characters of text (out: 37 bytes), and back (false: not a UUID).
void formatUuid(const unsigned char *uuid, char *out);
bool parseUuid(const char *text, size_t len, unsigned char *uuid);

void changeReplicationId();
void clearReplicationId2();
void refreshGoodSlavesCount();
// Removes a client blocked in WAIT from the clients waiting for acknowledgements.
void unblockClientWaitingReplicas(client *c);
// The number of online replicas that acknowledged at least offset.
int replicationCountAcksByOffset(long long offset);

// Whether this server takes writes as a master: it has no master, or it is an active replica.
bool iAmMaster();
// Whether this server expires its own keys instead of waiting for its master's deletions.
bool expireOwnKeys();

void processClientsWaitingReplicas();

// FAILOVER [TO host port] [TIMEOUT ms] [FORCE] | ABORT: pauses writes until a replica holds
// everything, then makes this server that replica's replica (the handshake's PSYNC FAILOVER
// makes the target a master). Thread 0 advances it: updateFailoverStatus runs before every
// wait of its loop and at the start of every cron pass.
void failoverCommand(client *c);
void updateFailoverStatus();
// Ends a failover that did not happen (nothing when none runs), removing the target mi again
// when this server had already turned to it, and lets writes go.
void abortFailover(quarvMaster *mi, const char *reason);
// Forgets the failover and lets writes go.
void clearFailoverState();
// master_failover_state of INFO.
const char *getFailoverStateString();

void replicationCron();
void replicationStartPendingFork();


int updateGoodSlaves(long long val, long long prev, const char **err);

extern dictType replScriptCacheDictType, metadataDictType;
