// The server threads' bodies, the hooks that run around every wait of their loops, the
// time thread that keeps the cached clock fresh while any of them is awake, and the hooks
// that bind the background work queue to the server's state.
//
// Which locks a server thread holds: awake, the module GIL's read share (while modules are
// loaded; always when none is) and a fork-lock share; the global lock only for the parts
// of the hooks and handlers that need it. Waiting, neither the share nor the global lock.

#include "serverthreads.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <mutex>

#include "aof.h"
#include "blocked.h"
#include "clientpause.h"
#include "cluster.h"
#include "db.h"
#include "expire.h"
#include "latency.h"
#include "listen.h"
#include "module.h"
#include "networking.h"
#include "object.h"
#include "process.h"
#include "propagate.h"
#include "replication.h"
#include "replies.h"
#include "server.h"
#include "serverlog.h"
#include "snapshot.h"
#include "tls.h"
#include "tracking.h"

// Cleared by the thread's first beforeSleep, which no afterSleep precedes.
static thread_local bool fFirstRun = true;

// Never destroyed: the time thread waits on it until the process ends.
static SleepingThreads &sleeping_threads = *new SleepingThreads();

// How often the time thread refreshes the clock while any server thread is awake. A
// millisecond is enough because no reader needs the cached clock finer: each server thread
// refreshes it when it wakes, so it lags only while a thread stays awake; what reads it then
// works in milliseconds (expiry inside a command, where a lag can keep a key a little past
// its deadline but never ends one early; the MVCC stamp, which moves on by itself within a
// millisecond) or in seconds (idle times, the LRU clock, INFO). What needs the exact time
// (setting an expiry, a TTL, latencies) asks the system clock. Run sooner, the thread would
// only take cores from the server threads.
static constexpr long kTimeThreadCadenceNs = 1000 * 1000;

void SleepingThreads::sleeping(int cthreads) {
    const int before = m_csleeping.fetch_add(1, std::memory_order_relaxed);
    serverAssert(before < cthreads);
}

void SleepingThreads::woke(int cthreads) {
    const int before = m_csleeping.fetch_sub(1, std::memory_order_relaxed);
    serverAssert(before > 0);
    if (before != cthreads) return;
    { std::lock_guard<std::mutex> lock(m_lock); }
    m_cv.notify_one();
}

bool SleepingThreads::waitWhileAllAsleep(int cthreads) {
    const auto fAllAsleep = [&] { return m_csleeping.load(std::memory_order_relaxed) >= cthreads; };
    if (!fAllAsleep()) return false;
    std::unique_lock<std::mutex> lock(m_lock);
    m_cv.wait(lock, [&] { return !fAllAsleep(); });
    return true;
}

void wakeTimeThread() {
    updateCachedTime();
    sleeping_threads.woke(cserver.cthreads);
}

// The time thread holds no fork-lock share: all it does is store the cached clock, which a
// fork may cut anywhere. A share would cost it the fork lock's guard, which the server
// threads spin on, twice a cycle; and in the idle class it could be preempted holding it.
void *timeThreadMain(void *) {
    // Signals meant for the process go to a server thread or the main thread: this one spends
    // its time between calls a thread sanitizer intercepts, so a handler could wait here
    // indefinitely, and the watchdog must interrupt a server thread to report its stack.
    sigset_t process_signals;
    sigemptyset(&process_signals);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGALRM, SIGUSR1, SIGUSR2, SIGCHLD}) sigaddset(&process_signals, sig);
    pthread_sigmask(SIG_BLOCK, &process_signals, nullptr);

    const struct timespec ts = {0, kTimeThreadCadenceNs};
    for (;;) {
        sleeping_threads.waitWhileAllAsleep(cserver.cthreads);
        updateCachedClock();
        clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);
    }
    return nullptr;
}

void afterSleep(aeEventLoop *) {
    if (ProcessingEventsWhileBlocked) return;
    if (serverTL->modulesEnabledThisAeLoop) moduleAcquireGIL(true, false);
    aeThreadOnline();
    wakeTimeThread();

    serverAssert(serverTL->gcEpoch.isReset());
    serverTL->gcEpoch = gcStartEpoch();

    // The change counters serve only a storage provider; without one, skipping this hand-off
    // of the global lock halves the lock traffic of a busy thread.
    if (g_pserver->m_pstorageFactory != nullptr) {
        aeAcquireLock();
        trackChangesAllDbs();
        aeReleaseLock();
    }

    serverTL->disable_async_commands = false;
}

// A cached read snapshot max-snapshot-slip old is never read again; ending it lets the
// database merge it back. The per-thread cron wakes an idle thread for this.
static void endStaleSnapshots() {
    if (serverTL->rgdbSnapshot == nullptr) return;
    const monotime usNow = getMonotonicUs();
    for (int idb = 0; idb < cserver.dbnum; idb++) {
        const quarvDbPersistentDataSnapshot *snapshot = serverTL->rgdbSnapshot[idb];
        if (snapshot == nullptr) continue;
        if (snapshot->FStale(usNow)) {
            // The entry is not the number: the snapshot is ended on its own database, which
            // a swap may have moved to any number.
            dbEndSnapshot(idb, snapshot);
            serverTL->rgdbSnapshot[idb] = nullptr;
        }
    }
}


static void trackPeakMemory() {
    const size_t zmalloc_used = zmalloc_used_memory();
    if (zmalloc_used > g_pserver->stat_peak_memory) g_pserver->stat_peak_memory = zmalloc_used;
}

static void runQueuedCommands() {
    serverAssert(!replicationBatchIsOpen());
    withReplicationBatch([] { processClients(); });
}

// Inside a long command only the client work is done: the command still owns the rest of
// the server's state. Ends the hook, lock released.
static void serveClientsWhileBlocked(int iel) {
    aofFlushBeforeReplies();
    aeReleaseLock();
    const int processed = handleClientsWithPendingWrites(iel, aofStateRelaxed());
    aeAcquireLock();
    const int freed = freeClientsInAsyncFreeQueue(iel);
    g_pserver->events_processed_while_blocked += processed + freed;
    aeReleaseLock();
}

static void activeExpireFastCycle() {
    if (cserver.active_expire_enabled && (listLength(g_pserver->masters) == 0 || g_pserver->fActiveReplica))
        withReplicationBatch([] { activeExpireCycleCore(ACTIVE_EXPIRE_CYCLE_FAST); });
}

static void serveClientsWaitingReplicas() {
    if (g_pserver->clients_waiting_acks != nullptr && listLength(g_pserver->clients_waiting_acks) > 0)
        processClientsWaitingReplicas();
}

static void askReplicasForAcks() {
    if (!g_pserver->get_ack_from_slaves || checkClientPauseTimeoutAndReturnIfPaused()) return;
    withReplicationBatch([] {
        qobj *argv[3] = {shared.replconf, shared.getack, shared.special_asterick};
        replicationFeedSlavesCore(g_pserver->slaves, g_pserver->slaveseldb, argv, 3);
    });
    g_pserver->get_ack_from_slaves = 0;
}

// Storage write-through: which databases changed in this pass, for commitStorageChanges.
// The first pass of a thread runs before anything changed.
static const char *processStorageChanges() {
    static thread_local std::vector<char> vecfChanged;
    vecfChanged.assign(cserver.dbnum, 0);
    char *pfChanged = vecfChanged.data();
    if (cserver.storage_memory_model == STORAGE_WRITETHROUGH && !g_pserver->loading && !fFirstRun) {
        const monotime start = getMonotonicUs();
        for (int idb = 0; idb < cserver.dbnum; idb++) pfChanged[idb] = dbProcessChanges(idb);
        latencyAddSampleIfNeeded("storage-process-changes", (getMonotonicUs() - start) / 1000);
    }
    fFirstRun = false;
    return pfChanged;
}

static void commitStorageChanges(const char *pfChanged) {
    if (g_pserver->m_pstorageFactory == nullptr) return;
    aeReleaseLock();
    const monotime start = getMonotonicUs();
    for (int idb = 0; idb < cserver.dbnum; idb++) {
        if (pfChanged[idb]) dbCommitChanges(idb);
    }
    const long long latency_ms = (getMonotonicUs() - start) / 1000;
    aeAcquireLock();
    latencyAddSampleIfNeeded("storage-commit", latency_ms);
}

// Clients about to be freed get their last replies first. True when the replies went out.
static bool sendRepliesOfClientsToClose(int iel) {
    bool fClientsToClose;
    {
        std::lock_guard<fastlock> lock(g_lockasyncfree);
        fClientsToClose = listLength(g_pserver->clients_to_close) > 0;
    }
    if (!fClientsToClose) return false;
    aeReleaseLock();
    handleClientsWithPendingWrites(iel, aofStateRelaxed());
    aeAcquireLock();
    return true;
}

static void freeClientsToClose(int iel) {
    if (!serverTL->gcEpoch.isReset()) gcEndEpoch(serverTL->gcEpoch, true);
    freeClientsInAsyncFreeQueue(iel);
    if (!serverTL->gcEpoch.isReset()) gcEndEpoch(serverTL->gcEpoch, true);
}

// Called with the global lock released.
static void goToSleep() {
    aeThreadOffline();
    // The last thread to go to sleep wakes nobody: the time thread sees the count at its next
    // refresh and waits then.
    sleeping_threads.sleeping(cserver.cthreads);

    // What no open epoch protects any more is freed off this thread.
    gcPostCollection(true);

    serverTL->modulesEnabledThisAeLoop = moduleCount() > 0;
    if (serverTL->modulesEnabledThisAeLoop) moduleReleaseGIL(true, false);
}

// The duties of one pass, in this order. Under appendfsync always the append-only file is
// flushed before any reply leaves: before the first step that writes replies, and again just
// before the last release of the global lock.
void beforeSleep(aeEventLoop *eventLoop) {
    const int iel = ielFromEventLoop(eventLoop);
    tlsProcessPendingData();

    // Not while serving events inside a command: the global lock is held already.
    if (!ProcessingEventsWhileBlocked) warmQueuedCommands();
    aeAcquireLock();

    endStaleSnapshots();
    trackPeakMemory();
    runQueuedCommands();

    if (ProcessingEventsWhileBlocked) {
        serveClientsWhileBlocked(iel);
        return;
    }

    handleBlockedClientsTimeout();
    aeSetDontWait(eventLoop, tlsHasPendingData());
    if (g_pserver->cluster_enabled) clusterBeforeSleep();
    activeExpireFastCycle();
    serveClientsWaitingReplicas();
    if (moduleCount() > 0) moduleHandleBlockedClients(iel);
    if (listLength(serverTL->unblocked_clients) > 0) processUnblockedClients(iel);
    askReplicasForAcks();
    if (iel == IDX_EVENT_LOOP_MAIN) updateFailoverStatus();
    trackingBroadcastInvalidationMessages();
    if (g_pserver->aof_state == AOF_ON) flushAppendOnlyFile(0);

    commitStorageChanges(processStorageChanges());
    const bool fSentReplies = sendRepliesOfClientsToClose(iel);
    freeClientsToClose(iel);

    handleClientsBlockedOnKeys();
    // Serving blocked clients ran pops after the flush above: their replies, written below
    // (or by their own threads once the hand-over runs), wait for them under "always".
    aofFlushBeforeReplies();

    serverAssert(!replicationBatchIsOpen());
    aeReleaseLock();

    if (!fSentReplies) handleClientsWithPendingWrites(iel, aofStateRelaxed());
    goToSleep();
}

void installSleepHooks(aeEventLoop *el) {
    aeSetBeforeSleepProc(el, beforeSleep, AE_HOOK_THREADSAFE);
    aeSetAfterSleepProc(el, afterSleep, AE_HOOK_THREADSAFE);
}

void *workerThreadMain(void *parg) {
    const int iel = static_cast<int>(reinterpret_cast<intptr_t>(parg));
    serverLog(LL_NOTICE, "Thread %d alive.", iel);
    serverTL = &g_pserver->rgthreadvar[iel];
    tlsInitThread();

    if (iel != IDX_EVENT_LOOP_MAIN) {
        aeThreadOnline();
        aeAcquireLock();
        initNetworkingThread(iel, cserver.cthreads > 1);
        aeReleaseLock();
        aeThreadOffline();
    }

    aeEventLoop *el = serverTL->el;
    installSleepHooks(el);

    moduleAcquireGIL(true, false);
    aeThreadOnline();
    try {
        aeMain(el);
    } catch (ShutdownException &) {
        // Thrown from a command handler it unwinds past the code that would release the
        // global lock; the other threads need the lock to leave their loops.
        while (g_lock.fOwnLock()) aeReleaseLock();
    }
    aeThreadOffline();
    moduleReleaseGIL(true, false);
    serverAssert(!GlobalLocksAcquired());
    // The loop outlives its thread: threads still running may look it up or post to it until
    // the process ends, and freeing it under them would be a use after free.
    tlsCleanupThread();
    return nullptr;
}
