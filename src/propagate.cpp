// Propagation to the append-only file and the replicas, the queued extra ops, the MULTI/EXEC
// around a transaction's writes, and the replication batch.

#include "propagate.h"

#include "aelocker.h"
#include "clientpause.h"
#include "object.h"
#include "server.h"
#include "subsystemhooks.h"
#include "zmalloc.h"

// ---- Propagating commands ----

static propagateObserver s_propagateObserver = nullptr;

void setPropagateObserver(propagateObserver observer) { s_propagateObserver = observer; }

// The nested call from execCommandPropagateMulti finds propagate_in_transaction already set, so it
// skips the opening branch and MULTI reaches the targets ahead of the command that triggered it.
void propagate(quarvCommand *cmd, int dbid, qobj **argv, int argc, int targets) {
    serverAssert(GlobalLocksAcquired());
    // Tested before the MULTI is opened, so a command that goes nowhere leaves the transaction
    // flag as it was.
    if (!g_pserver->replication_allowed) return;
    // The first write inside EXEC opens the transaction its writes travel in.
    if (serverTL->in_exec && !g_pserver->propagate_in_transaction) execCommandPropagateMulti(dbid);
    if (s_propagateObserver != nullptr) s_propagateObserver(dbid, argv, argc, targets);
    serverAssert(!(areClientsPaused() && !g_pserver->client_pause_in_transaction));
    feedPropagationTargets(cmd, dbid, argv, argc, targets);
}

// AOF_OFF and a missing target bit both skip the file. The hook for it receives cmd, while the
// replicas' hook works from dbid and argv alone.
void feedPropagationTargets(quarvCommand *cmd, int dbid, qobj **argv, int argc, int targets) {
    if (g_pserver->aof_state != AOF_OFF && (targets & PROPAGATE_TO_AOF))
        g_subsystemHooks.feedAppendOnlyFile(cmd, dbid, argv, argc);
    if (targets & PROPAGATE_TO_REPLICAS)
        withReplicationBatch([&] { g_subsystemHooks.replicationFeedSlavesCore(g_pserver->slaves, dbid, argv, argc); });
}

// Copies the pointer array and takes one reference per argument, so the queued op owns exactly
// what quarvOpArrayFree later releases, whatever the caller does with its own argv.
void alsoPropagate(quarvCommand *cmd, int dbid, qobj **argv, int argc, int targets) {
    if (g_pserver->loading) return;
    auto **argvcopy = static_cast<qobj **>(zmalloc(sizeof(qobj *) * argc));
    for (int j = 0; j < argc; j++) {
        argvcopy[j] = argv[j];
        incrRefCount(argv[j]);
    }
    quarvOpArrayAppend(&g_pserver->also_propagate, cmd, dbid, argvcopy, argc, targets);
}

void quarvOpArrayInit(quarvOpArray *oa) {
    oa->ops = nullptr;
    oa->numops = 0;
}

int quarvOpArrayAppend(quarvOpArray *oa, quarvCommand *cmd, int dbid, qobj **argv, int argc, int target) {
    // Grows by one slot and may move the array, so a quarvOp reference or pointer taken earlier is
    // stale after an append.
    oa->ops = static_cast<quarvOp *>(zrealloc(oa->ops, sizeof(quarvOp) * (oa->numops + 1)));
    quarvOp &op = oa->ops[oa->numops];
    op.cmd = cmd;
    op.dbid = dbid;
    op.argv = argv;
    op.argc = argc;
    op.target = target;
    return ++oa->numops;
}

// Pops ops from the end and drops their argument references before freeing their arrays. It leaves
// numops at 0 and ops null, so the same array can be appended to again.
void quarvOpArrayFree(quarvOpArray *oa) {
    while (oa->numops > 0) {
        quarvOp &op = oa->ops[--oa->numops];
        for (int j = 0; j < op.argc; j++) decrRefCount(op.argv[j]);
        zfree(op.argv);
    }
    zfree(oa->ops);
    oa->ops = nullptr;
}

// ---- The transaction a transaction's writes travel in ----

void beforePropagateMulti() {
    serverAssert(!g_pserver->propagate_in_transaction);
    g_pserver->propagate_in_transaction = 1;
}

void afterPropagateExec() {
    serverAssert(g_pserver->propagate_in_transaction == 1);
    g_pserver->propagate_in_transaction = 0;
}

void execCommandPropagateMulti(int dbid) {
    // The flag goes up before MULTI is sent. In the other order propagate() would see in_exec with
    // the flag clear and call back here without end.
    beforePropagateMulti();
    propagate(cserver.multiCommand, dbid, &shared.multi, 1, PROPAGATE_TO_AOF | PROPAGATE_TO_REPLICAS);
}

void execCommandPropagateExec(int dbid) {
    // EXEC is sent while the flag is still 1. Clearing it first would make propagate() open a
    // second transaction in front of the EXEC.
    propagate(cserver.execCommand, dbid, &shared.exec, 1, PROPAGATE_TO_AOF | PROPAGATE_TO_REPLICAS);
    afterPropagateExec();
}

// ---- The replication batch ----

bool replicationBatchIsOpen() { return g_pserver->repl_batch_idxStart >= 0; }

bool replicationBatchOpen() {
    serverAssert(GlobalLocksAcquired());
    if (replicationBatchIsOpen()) return false;
    g_pserver->repl_batch_offStart = g_pserver->master_repl_offset;
    // The start is the backlog's present end, so the later flush covers what is fed from here on.
    g_pserver->repl_batch_idxStart = g_pserver->repl_backlog_idx;
    return true;
}

void replicationBatchClose() {
    serverAssert(replicationBatchIsOpen());
    // The flush comes before the reset because it needs the batch's start.
    g_subsystemHooks.flushReplBacklogToClients();
    g_pserver->repl_batch_offStart = -1;
    g_pserver->repl_batch_idxStart = -1;
}

bool replicationBatchSuspend() {
    serverAssert(GlobalLocksAcquired());
    if (!replicationBatchIsOpen()) return false;
    replicationBatchClose();
    return true;
}

void replicationBatchResume(bool fWasOpen) {
    serverAssert(GlobalLocksAcquired());
    if (!fWasOpen) return;
    g_pserver->repl_batch_idxStart = g_pserver->repl_backlog_idx;
    g_pserver->repl_batch_offStart = g_pserver->master_repl_offset;
}

void replicationBatchReset() { replicationBatchSuspend(); }

void replicationBatchDiscard() {
    // A closed batch already has both values at -1, so calling this without an open batch changes
    // nothing.
    serverAssert(GlobalLocksAcquired());
    g_pserver->repl_batch_offStart = -1;
    g_pserver->repl_batch_idxStart = -1;
}
