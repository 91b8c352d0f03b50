#pragma once
// Replication: the services the client, reply, dispatch and cron layers call (feeding
// replicas, the backlog, master links); the replica client states are client.h's.
//
// Thread safety: requires the global lock unless it says otherwise; the backlog is also guarded
// by repl_backlog_lock for the threads that read it while sending.
//
// The replication batch: what one pass of work (a client's commands, an expire cycle, the
// acknowledgement request) feeds to the backlog reaches the replicas in one flush when the
// batch closes, not one write per command. Its start (the offset and the backlog index where
// it opened) lives in g_pserver and is touched by these functions alone. The batch belongs
// to the holder of the global lock: every batch function requires it, and a batch never
// outlives the hold. Code that lets the lock go in the middle of a pass suspends the batch
// first and resumes it once the lock is back; the sleep hooks check that none is open before
// their last release. Only the predicate also answers before any server thread runs.
// Invariant: the start's offset and index are both set (open) or both -1 (closed).

#include "server.h"

void changeReplicationId();
void clearReplicationId2();
long long getReplIndexFromOffset(long long offset);
const char *replicationGetSlaveName(client *c);
bool FActiveMaster(client *c);
quarvMaster *MasterInfoFromClient(client *c);
void replicationCacheMaster(quarvMaster *mi, client *c);
void replicationHandleMasterDisconnection(quarvMaster *mi);
void refreshGoodSlavesCount();
void showLatestBacklog();
void flushReplBacklogToClients();

// True while a replication batch is open. Requires: the global lock, or no server thread yet.
bool replicationBatchIsOpen();
// Opens a replication batch unless one is open: what is fed to the backlog until it closes
// reaches the replicas in one flush. True when this call opened it.
// Requires: the global lock.
bool replicationBatchOpen();
// Flushes the backlog to the replicas and closes the open batch. Requires: the global lock.
void replicationBatchClose();

// Runs fn inside a replication batch, opening (and then flushing) one unless one is open.
// A template, so that a capturing lambda on the command path costs no allocation.
// Requires: the global lock.
template <typename Fn>
void withReplicationBatch(Fn &&fn) {
    const bool fOpened = replicationBatchOpen();
    fn();
    if (fOpened) replicationBatchClose();
}

// Before the global lock is let go in the middle of a pass: flushes and closes an open batch,
// so that replicas do not wait for the rest of it while the lock is away. True when a batch
// was open; hand that to replicationBatchResume once the lock is back. Requires: the global lock.
bool replicationBatchSuspend();
// Reopens a batch that replicationBatchSuspend closed (nothing when fWasOpen is false). It
// starts at the backlog's current end: what other threads fed while the lock was away left
// with their own batches. Requires: the global lock, taken again.
void replicationBatchResume(bool fWasOpen);
// At shutdown, before the replicas' last buffers are flushed: flushes what an open batch holds
// to the replicas and closes it. Flushing the replicas after it opens no batch, so one call
// is enough. Requires: the global lock.
void replicationBatchReset();
// Forgets an open batch without flushing it: for DEBUG after it truncates the backlog, which
// leaves the batch's start pointing at bytes that are gone. Requires: the global lock.
void replicationBatchDiscard();
// Removes a client blocked in WAIT from the clients waiting for acknowledgements.
void unblockClientWaitingReplicas(client *c);
// The number of online replicas that acknowledged at least offset.
int replicationCountAcksByOffset(long long offset);

void replicationFeedSlavesCore(list *slaves, int dictid, qobj **argv, int argc);
bool FBrokenLinkToMaster(int *pconnected = nullptr);
bool FInReplicaReplay();
void replicationFeedSlavesFromMasterStream(char *buf, size_t buflen);
// Appends raw protocol bytes to the backlog and advances master_repl_offset.
void feedReplicationBacklog(const void *p, size_t len);

void processClientsWaitingReplicas();
void updateFailoverStatus();

void updateMasterAuth();
void replicationCron();
void replicationStartPendingFork();
void saveMasterStatusToStorage(bool fShutdown);

quarvMaster *replicationAddMaster(char *ip, int port);
void freeMasterInfo(quarvMaster *mi);
// "host port"
sds replicationMasterAddress(const quarvMaster *mi);

int updateReplBacklogSize(long long val, long long prev, const char **err);
int updateGoodSlaves(long long val, long long prev, const char **err);
int updateMasterAuthConfig(sds val, sds prev, const char **err);

extern dictType replScriptCacheDictType, metadataDictType;
