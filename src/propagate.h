#pragma once
// Propagation: what a command or the keyspace changed travels on, as commands, to the
// append-only file and the replicas. propagate() is the one path: inside EXEC it first opens
// the MULTI the transaction's writes travel in, then shows the command to the observer and
// feeds the two targets through the subsystems' services (subsystemhooks.h). Around it: the
// extra commands a command queues with alsoPropagate, which call() sends after it, and the
// replication batch.
//
// Thread safety: everything here requires the global lock; replicationBatchIsOpen may also
// answer before any server thread runs. The queued ops (g_pserver->also_propagate),
// propagate_in_transaction and the batch's start are global-lock state. The observer is set
// by tests, with no command running.
//
// The replication batch: what one pass of work (a client's commands, an expire cycle, the
// acknowledgement request) feeds to the backlog reaches the replicas in one flush when the
// batch closes, not one write per command. Its start (the offset and the backlog index where
// it opened, repl_batch_offStart and repl_batch_idxStart in g_pserver) is touched by these
// functions and by replication's flush (flushReplBacklogToClients) alone. The batch
// belongs to the holder of the global lock and never outlives the hold: code that lets the
// lock go in the middle of a pass suspends the batch first and resumes it once the lock is
// back, and the sleep hooks check that none is open before their last release.
//
// Invariants: propagate_in_transaction is 1 only between a propagated MULTI and its EXEC.
// The batch start's offset and index are both set (open) or both -1 (closed).

#include "server.h"

// Where a propagated command goes.
#define PROPAGATE_NONE 0
#define PROPAGATE_TO_AOF 1
#define PROPAGATE_TO_REPLICAS 2

// ---- Propagating commands

// Sends a command run on database dbid to targets (PROPAGATE_*); nothing while
// replication_allowed is off. Inside EXEC the first command propagated opens the transaction.
void propagate(quarvCommand *cmd, int dbid, qobj **argv, int argc, int targets);
// Where propagate() ends: the append-only file gets the command while it is on, the replicas
// inside a replication batch (one is opened and flushed when none is). Called directly for a
// member's expiry, which travels outside any transaction and unseen by the observer.
void feedPropagationTargets(quarvCommand *cmd, int dbid, qobj **argv, int argc, int targets);
// Sees every command propagate() sends on, in order, before the append-only file and the
// replicas: what a test reads to check the form a write travels in. Null by default.
using propagateObserver = void (*)(int dbid, qobj **argv, int argc, int targets);
void setPropagateObserver(propagateObserver observer);
// Queues a command for call() to propagate after the running one; takes its own reference
// to each argument. Nothing is queued while loading.
void alsoPropagate(quarvCommand *cmd, int dbid, qobj **argv, int argc, int targets);
void quarvOpArrayInit(quarvOpArray *oa);
// Takes over argv and the references it holds; returns the new number of ops.
int quarvOpArrayAppend(quarvOpArray *oa, quarvCommand *cmd, int dbid, qobj **argv, int argc, int target);
void quarvOpArrayFree(quarvOpArray *oa);

// ---- The transaction a transaction's writes travel in

void beforePropagateMulti();
void afterPropagateExec();
// Propagates MULTI for dbid and marks the transaction open.
void execCommandPropagateMulti(int dbid);
// Propagates EXEC for dbid and marks the transaction closed.
void execCommandPropagateExec(int dbid);

// ---- The replication batch

// True while a replication batch is open. Requires: the global lock, or no server thread yet.
bool replicationBatchIsOpen();
// Opens a replication batch unless one is open: what is fed to the backlog until it closes
// reaches the replicas in one flush. True when this call opened it.
bool replicationBatchOpen();
// Flushes the backlog to the replicas and closes the open batch.
void replicationBatchClose();

// Runs fn inside a replication batch, opening (and then flushing) one unless one is open.
// A template, so that a capturing lambda on the command path costs no allocation.
template <typename Fn>
void withReplicationBatch(Fn &&fn) {
    const bool fOpened = replicationBatchOpen();
    fn();
    if (fOpened) replicationBatchClose();
}

// Before the global lock is let go in the middle of a pass: flushes and closes an open batch,
// so that replicas do not wait for the rest of it while the lock is away. True when a batch
// was open; hand that to replicationBatchResume once the lock is back.
bool replicationBatchSuspend();
// Reopens a batch that replicationBatchSuspend closed (nothing when fWasOpen is false). It
// starts at the backlog's current end: what other threads fed while the lock was away left
// with their own batches. Requires: the global lock, taken again.
void replicationBatchResume(bool fWasOpen);
// At shutdown, before the replicas' last buffers are flushed: flushes what an open batch holds
// to the replicas and closes it. Flushing the replicas after it opens no batch, so one call
// is enough.
void replicationBatchReset();
// Forgets an open batch without flushing it: for DEBUG after it truncates the backlog, which
// leaves the batch's start pointing at bytes that are gone.
void replicationBatchDiscard();
