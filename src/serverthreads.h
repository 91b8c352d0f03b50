#pragma once
// Server threads and the time thread: each server thread's main loop, the before/after-sleep
// hooks around every wait, the time thread that keeps the cached clocks fresh, and the hooks of
// the background work queue.
//
// Thread safety: the hooks are installed thread-safe: they take the global lock themselves,
// step by step. A thread's loop, listeners and clients are touched only by that thread;
// wakeTimeThread may be called from any thread.

#include <functional>

#include "server.h"

struct AsyncWorkQueueHooks;

// Thread 0 runs serverCron and owns the Unix socket.
#define IDX_EVENT_LOOP_MAIN 0

// Set while a thread busy loading or running a long script serves events from inside
// that work; its sleep hooks then do only the client work.
extern thread_local int ProcessingEventsWhileBlocked;

void *workerThreadMain(void *parg);  // parg: the thread index
void *timeThreadMain(void *parg);
void beforeSleep(aeEventLoop *eventLoop);
void afterSleep(aeEventLoop *eventLoop);
void wakeTimeThread();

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
AsyncWorkQueueHooks serverAsyncWorkQueueHooks();
