// The cron jobs: serverCron on thread 0 and serverCronLite on the other server threads,
// with the client, database, memory and storage jobs they run.

#include "cron.h"

#include "aof.h"
#include "debug.h"
#include "blocked.h"
#include "childprocess.h"
#include "clientpause.h"
#include "cluster.h"
#include "clustermigrate.h"
#include "db.h"
#include "defrag.h"
#include "evict.h"
#include "expire.h"
#include "latency.h"
#include "listen.h"
#include "module.h"
#include "networking.h"
#include "process.h"
#include "propagate.h"
#include "qdb.h"
#include "replication.h"
#include "replies.h"
#include "scriptdebug.h"
#include "scripting.h"
#include "sentinelfailover.h"
#include "server.h"
#include "serverlog.h"
#include "serverthreads.h"
#include "snapshot.h"
#include "tls.h"
#include "tracking.h"


#include <fcntl.h>
#include <math.h>
#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "AsyncWorkQueue.h"
#include "monotonic.h"

// ---- Crons ----

namespace {

// databasesCron's rehash state: one walk over the databases for the whole process.
unsigned int resize_db = 0;
// Both cursors only grow and are reduced modulo the database count where they are used: 17 with 16
// databases means database 1. This one stays on a database until its table has no rehash work
// left, while resize_db moves on after each table tried.
unsigned int rehash_db = 0;
// The result of the last timed pass in databasesCron, used to size the asynchronous steps. It is 0
// until a pass finds a table to rehash, and while it is 0 no asynchronous step is started.
int rehashes_per_ms = 0;
// Asynchronous steps started since the last timed pass. Once it exceeds 130, databasesCron makes a
// timed pass again, which refreshes rehashes_per_ms and sets this back to 0.
int async_rehashes = 0;

// Set by flushStorageWeak and cleared by its background job after the commit, so that two flushes
// never work on the databases' change sets at once.
std::atomic<bool> s_fFlushInProgress{false};

// Decided from the loop count and hz, not from a clock. serverCron advances cronloops after its
// last duty, so its periodic duties are judged by one pass number.
bool runWithPeriod(long long ms) { return cronPeriodDue(ms, g_pserver->hz, g_pserver->cronloops); }

// Shrinks a query buffer that stopped growing. Never closes the client.
void clientsCronResizeQueryBuffer(client *c) {
    serverAssert(FCorrectThread(c));
    const size_t querybuf_size = sdsAllocSize(c->querybuf);
    const time_t idletime = g_pserver->unixtime - c->lastinteraction;
    // For a buffer above the size threshold: 100000 bytes with a recent peak of 30000 gives 100000
    // / 30001 = 3 and is shrunk, while a peak of 40000 gives 2 and the buffer stays until the
    // client has been idle for more than 2 seconds. The + 1 avoids dividing by zero, as the peak
    // is reset below.
    if (querybuf_size > PROTO_MBULK_BIG_ARG && (querybuf_size / (c->querybuf_peak + 1) > 2 || idletime > 2)) {
        // Reallocating for 4096 spare bytes or fewer is not worth it. The string may move, so the
        // pointer has to be stored back.
        if (sdsavail(c->querybuf) > 1024 * 4) c->querybuf = sdsRemoveFreeSpace(c->querybuf);
    }
    // The peak covers just the time between two visits, so one old large query does not keep the
    // buffer large.
    c->querybuf_peak = 0;
    if (c->flags & CLIENT_MASTER) {
        // A master's second buffer shrinks only when above 4 MiB and less than half used: 6 MiB
        // holding 2 MiB is cut, 6 MiB holding 3 MiB is kept.
        const size_t pending_size = sdsAllocSize(c->pending_querybuf);
        if (pending_size > 4 * 1024 * 1024 && sdslen(c->pending_querybuf) < pending_size / 2)
            c->pending_querybuf = sdsRemoveFreeSpace(c->pending_querybuf);
    }
}

// Shared by the two tracking functions below, so the peaks and the per-type totals measure input
// alike. A client without a query buffer or argument array counts 0 for it.
size_t clientInputMemory(client *c) {
    size_t in = c->querybuf != nullptr ? sdsZmallocSize(c->querybuf) : 0;
    in += c->vecqueuedcmd.size() * sizeof(parsed_command) + c->argv_len_sum();
    if (c->argv != nullptr) in += zmalloc_size(c->argv);
    return in;
}

// Raises the current slot's peaks and never lowers them; clientsCron clears a slot before its turn
// comes. The server threads share these arrays, which the global lock protects.
void clientsCronTrackExpansiveClients(client *c, int slot) {
    const size_t in = clientInputMemory(c);
    const size_t out = getClientOutputBufferMemoryUsage(c);
    if (in > g_pserver->ClientsPeakMemInput[slot]) g_pserver->ClientsPeakMemInput[slot] = in;
    if (out > g_pserver->ClientsPeakMemOutput[slot]) g_pserver->ClientsPeakMemOutput[slot] = out;
}

// Keeps the totals per client type without walking the whole client list: the client's previous
// contribution is taken out and the new one put in. A client counted with 5000 bytes under one
// type and now using 7000 under another takes 5000 from the first total and adds 7000 to the
// second.
void clientsCronTrackClientsMemUsage(client *c) {
    const size_t mem = clientInputMemory(c) + getClientOutputBufferMemoryUsage(c) + sizeof(client);
    const int type = getClientType(c);
    // Uses the type recorded at the last visit, not the current one, or a client that changed type
    // would leave its old bytes behind in the wrong total.
    g_pserver->stat_clients_type_memory[c->client_cron_last_memory_type] -= c->client_cron_last_memory_usage;
    g_pserver->stat_clients_type_memory[type] += mem;
    c->client_cron_last_memory_usage = mem;
    c->client_cron_last_memory_type = type;
}

}  // namespace

// With config_hz 10 and 10000 clients the load per tick is 1000, then 500 at hz 20, 250 at 40 and
// 125 at 80, so the result is 80. Without fDynamic the configured rate is returned, raised to 1 if
// it is zero or negative.
int computeDynamicHz(int config_hz, unsigned long clients, bool fDynamic) {
    int hz = config_hz > 0 ? config_hz : 1;
    if (!fDynamic) return hz;
    while (clients / hz > 200) {
        hz *= 2;
        // Doubling can jump past the limit: 300 becomes 600 and is returned as 500. A configured
        // rate already above 500 is kept as long as no doubling is needed.
        if (hz > 500) return 500;
    }
    return hz;
}

// The two maxima are taken separately, so they may come from different clients and different
// seconds.
void getExpansiveClientsInfo(size_t *in_usage, size_t *out_usage) {
    size_t i = 0, o = 0;
    for (int j = 0; j < CLIENTS_PEAK_MEM_USAGE_SLOTS; j++) {
        i = std::max(i, g_pserver->ClientsPeakMemInput[j]);
        o = std::max(o, g_pserver->ClientsPeakMemOutput[j]);
    }
    *in_usage = i;
    *out_usage = o;
}

// Visits a slice of the shared client list and handles those clients that belong to this thread.
// The timeout and output-limit checks can free a client, so c may be used after either of them
// only if it is known to be still there.
void clientsCron(int iel) {
    serverAssert(GlobalLocksAcquired());
    serverAssert(serverTL == &g_pserver->rgthreadvar[iel]);
    const unsigned long numclients = listLength(g_pserver->clients);
    const int hz = g_pserver->hz > 0 ? g_pserver->hz.load() : 1;
    // Aims at passing the whole list once a second: 1000 clients at hz 10 give 100 per run. Small
    // lists get at least 5 visits, or one per client when there are fewer: 20 clients give 5, and
    // 3 clients give 3.
    unsigned long iterations = numclients / hz;
    if (iterations < 5) iterations = numclients < 5 ? numclients : 5;
    const long long now = mstime();
    const int slot = g_pserver->unixtime % CLIENTS_PEAK_MEM_USAGE_SLOTS;
    // Peaks are kept per second in a ring. Clearing the slot of the coming second drops its old
    // peak before new ones are recorded there, while the other slots still hold the recent
    // seconds.
    g_pserver->ClientsPeakMemInput[(slot + 1) % CLIENTS_PEAK_MEM_USAGE_SLOTS] = 0;
    g_pserver->ClientsPeakMemOutput[(slot + 1) % CLIENTS_PEAK_MEM_USAGE_SLOTS] = 0;

    // The length is tested on each round because the body can free clients and empty the list.
    while (listLength(g_pserver->clients) && iterations--) {
        // Rotating first means the next run goes on where this one stopped. The position is common
        // to the server threads, and a client skipped below still uses up an iteration.
        listRotateTailToHead(g_pserver->clients);
        client *c = static_cast<client *>(listNodeValue(listFirst(g_pserver->clients)));
        if (c->iel != iel) continue;
        // Saved while c is certainly valid: after a free, the lookup by id tells whether the
        // client still exists without reading through c.
        const uint64_t id = c->id;
        std::unique_lock<fastlock> lock(c->lock);
        // A free that had to be deferred leaves the client alive and locked by us: only a
        // client that is really gone is left without unlocking.
        if (clientsCronHandleTimeout(c, now) && lookupClientByID(id) != c) {
            // release() drops the guard without unlocking. The lock went away with the client, so
            // the guard's destructor must not touch it.
            lock.release();
            continue;
        }
        clientsCronResizeQueryBuffer(c);
        clientsCronTrackExpansiveClients(c, slot);
        clientsCronTrackClientsMemUsage(c);
        // This comes last because it may free the client; nothing after it in the round reads c.
        if (closeClientOnOutputBufferLimitReached(c, 0) && lookupClientByID(id) != c) lock.release();
    }
    // Done after the loop, when this function no longer holds a client's lock.
    freeClientsInAsyncFreeQueue(iel);
}

// Installed by databasesCron as this thread's spin worker while it has an unfinished rehash step.
// It advances that step by the smallest amount per call, so the thread is soon back at its own
// wait; 0 means there is nothing to do.
int hash_spin_worker() {
    dictAsyncRehashCtl *ctl = serverTL->rehashCtl;
    if (ctl == nullptr) return 0;
    return dictRehashSomeAsync(ctl, 1);
}

// Expiry, defragmentation and table shrinking belong to thread 0, while rehashing is shared by the
// server threads, each with at most one asynchronous step of its own in serverTL->rehashCtl. The
// global lock is released and taken again during such a step, so state read before it may have
// changed afterwards.
void databasesCron(bool fMainThread) {
    serverAssert(GlobalLocksAcquired());
    if (fMainThread) {
        if (cserver.active_expire_enabled) {
            if (expireOwnKeys())
                withReplicationBatch([] { activeExpireCycleCore(ACTIVE_EXPIRE_CYCLE_SLOW); });
            else
                expireSlaveKeys();
        }
        activeDefragCycle();
    }

    // Resizing and rehashing write to many memory pages. While a forked child shares them, each
    // write would make the system copy a page, so this work waits until the child is gone.
    if (!hasActiveChildProcess()) {
        const int dbs = cserver.dbnum > 0 ? cserver.dbnum : 1;
        // Bounds one run to 16 tables: with 40 databases the resize cursor gets round in three
        // runs, and with 4 each table is tried once. The minimum of 1 for dbs keeps the modulo
        // below valid.
        const int n = std::min(16, dbs);
        if (fMainThread) {
            for (int j = 0; j < n; j++) {
                dbTryResize(resize_db % dbs);
                resize_db++;
            }
        }
        if (g_pserver->activerehashing) {
            for (int j = 0; j < n; j++) {
                // A step left from an earlier run is finished before another is started, as the
                // thread has room for one only.
                if (serverTL->rehashCtl != nullptr) {
                    dictAsyncRehashCtl *ctl = serverTL->rehashCtl;
                    if (!ctl->done.load(std::memory_order_acquire)) {
                        // The step's buckets are worked on without the global lock, so other
                        // threads can run commands meanwhile. The lock is needed again to complete
                        // the step.
                        aeReleaseLock();
                        const bool fMore = dictRehashSomeAsync(ctl, rehashes_per_ms);
                        aeAcquireLock();
                        // Steps remain: rehashCtl stays set, and the spin worker or the next cron
                        // run carries on with it.
                        if (fMore) break;
                    }
                    // The lock was dropped: another thread may have completed the step.
                    if (serverTL->rehashCtl == ctl) {
                        dictCompleteRehashAsync(ctl, true);
                        serverTL->rehashCtl = nullptr;
                    }
                }
                serverAssert(serverTL->rehashCtl == nullptr);
                const int idb = rehash_db % dbs;
                dict *d = dbKeyTable(idb);
                // An asynchronous step needs a known speed, a second server thread and a table of
                // more than 2048 keys that is already rehashing. In the other cases, and after 131
                // starts in a row, control falls through to the timed pass below.
                if (d != nullptr && rehashes_per_ms > 0 && async_rehashes <= 130 && !cserver.active_defrag_enabled &&
                    cserver.cthreads > 1 && dictSize(d) > 2048 && dictIsRehashing(d) && !g_pserver->loading) {
                    const int hz = g_pserver->hz > 0 ? g_pserver->hz.load() : 1;
                    // Asks for about a tenth of a cron period of work. At hz 10 the period is 100
                    // ms, so 500 rehashes per ms give 500 * 10 = 5000.
                    serverTL->rehashCtl = dictRehashAsyncStart(d, rehashes_per_ms * ((1000 / hz) / 10));
                    if (serverTL->rehashCtl != nullptr) {
                        ++async_rehashes;
                        break;
                    }
                }
                if (d != nullptr) {
                    bool fPending = false;
                    // Completes the steps that are already done on this table, whichever thread
                    // ran them, before the timed pass works on it. The assertion makes sure each
                    // round takes one off, so the loop ends.
                    while (d->asyncdata != nullptr) {
                        dictAsyncRehashCtl *asyncdata = d->asyncdata;
                        if (!asyncdata->done.load(std::memory_order_acquire)) {
                            fPending = true;
                            break;
                        }
                        dictCompleteRehashAsync(asyncdata, false);
                        serverAssert(d->asyncdata != asyncdata);
                    }
                    // A step of this table is still running, so the run ends here and the cursor
                    // stays on this database.
                    if (fPending) break;
                }
                // Spends up to about a millisecond under the global lock on this database. The
                // result is 0 when the key table is not rehashing or its rehash is paused;
                // otherwise it becomes the new speed estimate.
                rehashes_per_ms = dbIncrementallyRehash(idb);
                async_rehashes = 0;
                if (rehashes_per_ms > 0) {
                    if (!cserver.active_defrag_enabled)
                        serverLog(LL_VERBOSE, "Calibrated rehashes per ms: %d", rehashes_per_ms);
                    // One timed pass with work done is enough for a run; the same database is
                    // continued next time.
                    break;
                }
                // The cursor moves on only when no step is outstanding here, since such a table
                // still needs to be completed.
                if (d == nullptr || d->asyncdata == nullptr) rehash_db++;
            }
        }
    }
    // Has to follow the loop, as it mirrors the final state of rehashCtl: the worker is installed
    // while a step is pending and removed otherwise.
    setAeLockSetThreadSpinWorker(serverTL->rehashCtl != nullptr ? hash_spin_worker : nullptr);
}

// The peak is checked on each call so that short spikes are less likely to be missed; the costlier
// process and allocator figures are read every 100 ms.
void cronUpdateMemoryStats() {
    const size_t used = zmalloc_used_memory();
    if (used > g_pserver->stat_peak_memory) g_pserver->stat_peak_memory = used;
    if (runWithPeriod(100)) {
        mallocStats &stats = g_pserver->cron_malloc_stats;
        stats.process_rss = zmalloc_get_rss();
        stats.zmalloc_used = zmalloc_used_memory();
        zmalloc_get_allocator_info(&stats.allocator_allocated, &stats.allocator_active, &stats.allocator_resident);
        // The interpreter takes its memory from the process allocator, beside the counted one.
        if (stats.allocator_resident == 0) {
            const size_t lua = luaMemory();
            // Estimates the missing figure from the process: 50 MB resident with 3 MB of Lua gives
            // 47 MB. The comparison prevents the unsigned subtraction from wrapping.
            stats.allocator_resident = stats.process_rss > lua ? stats.process_rss - lua : stats.process_rss;
        }
        // Depends on the line order: the resident size has been filled in above, and it stands in
        // for a missing active size.
        if (stats.allocator_active == 0) stats.allocator_active = stats.allocator_resident;
        if (stats.allocator_allocated == 0) stats.allocator_allocated = stats.zmalloc_used;
    }
}

// Hands the flush to a background job with two phases. Changes are collected under the global
// lock, then the larger sets are written from snapshots after the lock is released, so commands
// are not held up by that writing.
void flushStorageWeak() {
    // The exchange tests and sets the flag in one step, so of two callers just one goes on. The
    // other's changes stay recorded for a later flush.
    if (s_fFlushInProgress.exchange(true)) {
        // Written whatever loglevel says: a missed flush is worth seeing.
        serverLogRaw(LL_WARNING,
                     "Missed storage flush due to existing flush still in flight.  Consider increasing "
                     "storage-flush-period");
        return;
    }
    g_pserver->asyncworkqueue->AddWorkFunction(
        [] {
            std::vector<int> vecidb;
            {
                // The enclosing braces end the lock before dbCommitChanges, which takes the global
                // lock itself when it finishes a deferred set.
                AeLocker locker;
                locker.arm(nullptr);
                const monotime start = getMonotonicUs();
                for (int idb = 0; idb < cserver.dbnum; idb++) {
                    // With fSnapshot a set of more than 100 changes is deferred to a snapshot,
                    // while a smaller one is written right here under the lock. A database with
                    // nothing to write returns false and is left out of the commit.
                    if (dbProcessChanges(idb, true /*fSnapshot*/)) vecidb.push_back(idb);
                }
                // Tracking stays on for the threads awake now: the next interval's changes.
                trackChangesAllDbs();
                latencyAddSampleIfNeeded("storage-process-changes", (getMonotonicUs() - start) / 1000);
            }
            dbCommitChanges(vecidb);
            s_fFlushInProgress = false;
        },
        true);
}

// Stands in for the cron while a long operation keeps the event loop from running it. The
// operation must have set blocked_last_cron beforehand, and a call before the next tick is due
// returns at once.
void whileBlockedCron() {
    serverAssert(g_pserver->blocked_last_cron);
    if (g_pserver->blocked_last_cron >= g_pserver->mstime) return;
    const monotime start = getMonotonicUs();
    const int hz = g_pserver->hz > 0 ? g_pserver->hz.load() : 1;
    // Makes up the missed ticks one by one. At hz 10 a tick is 100 ms, so a lag of 250 ms takes
    // three rounds and ends 50 ms ahead, which the check above absorbs on the next call.
    while (g_pserver->blocked_last_cron < g_pserver->mstime) {
        activeDefragCycle();
        g_pserver->blocked_last_cron += 1000 / hz;
        g_pserver->cronloops++;
    }
    // Follows the loop because its 100 ms period is judged by cronloops, which has just been
    // advanced.
    if (g_pserver->loading) cronUpdateMemoryStats();
    latencyAddSampleIfNeeded("while-blocked-cron", (getMonotonicUs() - start) / 1000);
}

namespace {

bool anyDbRehashing() {
    for (int idb = 0; idb < cserver.dbnum; idb++) {
        if (dbKeyTableRehashing(idb)) return true;
    }
    return false;
}

// The first save point that is met starts the save and ends the search. With 100 changes in 60
// seconds, 150 changes and 61 seconds since the last save qualify, but exactly 60 seconds do not.
void serverCronSavePoints() {
    for (int j = 0; j < g_pserver->saveparamslen; j++) {
        const saveparam *sp = g_pserver->saveparams + j;
        const time_t now = g_pserver->unixtime;
        // After a failed save the next attempt waits until more than 5 seconds have passed since
        // the last one, so a lasting error does not start a save on each tick.
        if (g_pserver->dirty >= sp->changes && now - g_pserver->lastsave > sp->seconds &&
            (now - g_pserver->lastbgsave_try > 5 || g_pserver->lastbgsave_status == C_OK)) {
            // A table mid-rehash would be copied page by page into the child.
            if (g_pserver->activerehashing && anyDbRehashing()) break;
            serverLog(LL_NOTICE, "%d changes in %d seconds. Saving...", sp->changes, (int)sp->seconds);
            qdbSaveInfo rsi;
            qdbSaveBackground(qdbPopulateSaveInfo(&rsi));
            break;
        }
    }
}

void serverCronAofRewrite() {
    if (g_pserver->aof_state != AOF_ON || hasActiveChildProcessOrBGSave() || g_pserver->aof_rewrite_perc == 0 ||
        g_pserver->aof_current_size <= g_pserver->aof_rewrite_min_size)
        return;
    // A base size of 0 would divide by zero, so it counts as 1 and practically any file size then
    // exceeds the percentage.
    const long long base = g_pserver->aof_rewrite_base_size ? g_pserver->aof_rewrite_base_size : 1;
    // Growth over the base in percent, rounded down: a base of 200 and a size of 350 give 35000 /
    // 200 - 100 = 75. A file of the base size gives 0.
    const long long growth = (g_pserver->aof_current_size * 100 / base) - 100;
    if (growth >= g_pserver->aof_rewrite_perc) {
        serverLog(LL_NOTICE, "Starting automatic rewriting of AOF on %lld%% growth", growth);
        rewriteAppendOnlyFileBackground();
    }
}

// Replicas, masters, monitors and blocked clients do not hold up a soft shutdown. A single client
// without one of these flags does, and an empty list counts as idle.
bool onlyInternalClientsLeft() {
    listIter li;
    listRewind(g_pserver->clients, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        const client *c = static_cast<const client *>(listNodeValue(ln));
        if (!(c->flags & (CLIENT_SLAVE | CLIENT_MASTER | CLIENT_IS_MONITOR | CLIENT_BLOCKED))) return false;
    }
    return true;
}

void evictToStorage() {
    if (g_pserver->maxmemory && g_pserver->m_pstorageFactory != nullptr) performEvictions(false);
}

// The watchdog fires only when a whole period passes without this call.
void rearmWatchdog() {
    if (g_pserver->watchdog_period) watchdogScheduleSignal(g_pserver->watchdog_period);
}

// A cancelled save thread may be blocked on a full child-info pipe.
void drainCancelledSaveThread() {
    if (g_pserver->qdbThreadVars.fQdbThreadActive && g_pserver->qdbThreadVars.fQdbThreadCancel) receiveChildInfo();
}

// Passes running totals rather than amounts per interval, so the counters are not reset here.
void sampleInstantaneousMetrics() {
    if (!runWithPeriod(100)) return;
    trackInstantaneousMetric(STATS_METRIC_COMMAND, g_pserver->stat_numcommands.load(std::memory_order_relaxed));
    trackInstantaneousMetric(STATS_METRIC_NET_INPUT, g_pserver->stat_net_input_bytes.load());
    trackInstantaneousMetric(STATS_METRIC_NET_OUTPUT, g_pserver->stat_net_output_bytes.load());
}

// Throws ShutdownException once the server is ready to exit.
void shutdownIfAsked() {
    if (!g_pserver->shutdown_asap) return;
    // The exception leaves serverCron at once, so the duties after this one do not run in the
    // final pass.
    if (prepareForShutdown(SHUTDOWN_NOFLAGS) == C_OK) throw ShutdownException();
    serverLog(LL_WARNING,
              "SIGTERM received but errors trying to shut down the server, check the logs for more information");
    // Dropping the request after a failure means the server keeps running and does not try again
    // on each tick; a new request is needed.
    g_pserver->shutdown_asap = 0;
}

void logKeyspaceAndClients() {
    if (cserver.verbosity <= LL_VERBOSE && runWithPeriod(5000)) {
        for (int idb = 0; idb < cserver.dbnum; idb++) {
            const long long keys = dbKeyCount(idb), vkeys = dbVolatileKeyCount(idb);
            if (keys || vkeys)
                serverLog(LL_VERBOSE, "DB %d: %lld keys (%lld volatile) in %lld slots HT.", idb, keys, vkeys,
                          dbKeyTableSlots(idb));
        }
    }
    if (!g_pserver->sentinel_mode && cserver.verbosity <= LL_DEBUG && runWithPeriod(5000)) {
        // Replicas are in the client list too, so they are subtracted below to avoid counting them
        // twice.
        const unsigned long long replicas = listLength(g_pserver->slaves);
        serverLog(LL_DEBUG, "%llu clients connected (%llu replicas), %zu bytes in use",
                  listLength(g_pserver->clients) - replicas, replicas, zmalloc_used_memory());
    }
}

// Runs before reapChildrenOrStartSaves, so a rewrite that was asked for gets its turn before an
// automatic save or rewrite can start.
void startScheduledAofRewrite() {
    if (!hasActiveChildProcessOrBGSave() && g_pserver->aof_rewrite_scheduled) rewriteAppendOnlyFileBackground();
}

// A running child is waited for; without one, a save point or the file's growth may start one.
void reapChildrenOrStartSaves() {
    // The children's progress is read once a second, but whether they have ended is checked on
    // each pass, so follow-up work is not delayed.
    if (hasActiveChildProcessOrBGSave() || ldbPendingChildren()) {
        if (runWithPeriod(1000)) receiveChildInfo();
        checkChildrenDone();
    } else {
        // Save points come first. If one starts a save, serverCronAofRewrite sees it running and
        // returns, so the two are not started together.
        serverCronSavePoints();
        serverCronAofRewrite();
    }
}

// A postponed flush, and once a second a retry of a failed write.
void flushAppendOnlyFileIfDue() {
    if (g_pserver->aof_state == AOF_ON && g_pserver->aof_flush_postponed_start) flushAppendOnlyFile(0);
    if (runWithPeriod(1000) && g_pserver->aof_state == AOF_ON && g_pserver->aof_last_write_status == C_ERR)
        flushAppendOnlyFile(0);
}

void runReplicationCron() {
    // A failover in progress needs quick reactions, so its steps are driven ten times a second
    // instead of once.
    if (runWithPeriod(g_pserver->failover_state != 0 ? 100 : 1000)) replicationCron();
}

void runClusterCron() {
    if (runWithPeriod(100) && g_pserver->cluster_enabled) clusterCron();
    if (g_pserver->sentinel_mode) sentinelTimer();
}

void runPeriodicHousekeeping() {
    if (runWithPeriod(1000)) migrateCloseTimedoutSockets();
    if (runWithPeriod(30000)) fastlock_auto_adjust_waits();
    if (runWithPeriod(1000)) tlsReload();
    if (g_pserver->tracking_clients > 0) trackingLimitUsedSlots();
}

void startScheduledBgsave() {
    if (g_pserver->qdb_bgsave_scheduled && !hasActiveChildProcessOrBGSave() &&
        (g_pserver->unixtime - g_pserver->lastbgsave_try > 5 || g_pserver->lastbgsave_status == C_OK)) {
        qdbSaveInfo rsi;
        // The request is cleared only when the save has started. Otherwise it stays set and is
        // tried again, with the same pause of more than 5 seconds after a failed save.
        if (qdbSaveBackground(qdbPopulateSaveInfo(&rsi)) == C_OK) g_pserver->qdb_bgsave_scheduled = 0;
    }
}

void flushStorageIfDue() {
    // Nothing is flushed during a load. The period test stands last, so it is reached only when
    // writeback storage is in use.
    if (cserver.storage_memory_model == STORAGE_WRITEBACK && g_pserver->m_pstorageFactory != nullptr &&
        !g_pserver->loading && runWithPeriod(g_pserver->storage_flush_period))
        flushStorageWeak();
}

void fireModuleCronEvent() {
    QuarvModuleCronLoopInfo cronInfo = {QUARVMODULE_EVENT_DATA_VERSION, static_cast<int32_t>(g_pserver->hz.load())};
    moduleFireServerEvent(MODULE_EVENT_CRON_LOOP, 0, &cronInfo);
}

// Both go to the background work queue: a sample of the global lock's contention, and every
// 10 ms a collection of the garbage no epoch protects.
void sampleLockContentionAndCollect() {
    // Without a work queue both the sample and the collection are skipped.
    if (g_pserver->asyncworkqueue == nullptr) return;
    g_pserver->asyncworkqueue->AddWorkFunction(
        [] {
            const uint16_t sample = static_cast<uint16_t>(aeLockContention());
            // Several workers may take samples at once: each claims its own slot. The head
            // wraps at 2^32, a multiple of the ring's size, so the slots stay in turn.
            const uint32_t slot = g_pserver->ilockRingHead.fetch_add(1, std::memory_order_relaxed) % 64;
            g_pserver->rglockSamples[slot].store(sample, std::memory_order_relaxed);
        },
        false);
    if (runWithPeriod(10)) gcPostCollection(false);
}

// Throws ShutdownException once a pending soft shutdown has no client left to wait for.
void softShutdownIfIdle() {
    // A failed preparation leaves soft_shutdown set, so the next pass tries again, unlike
    // shutdownIfAsked, which drops its request.
    if (g_pserver->soft_shutdown && onlyInternalClientsLeft()) {
        if (prepareForShutdown(SHUTDOWN_NOFLAGS) == C_OK) {
            serverLog(LL_WARNING,
                      "All active clients have disconnected while a soft shutdown is pending.  Shutting down now.");
            throw ShutdownException();
        }
    }
}

}  // namespace

// Thread 0's cron: its duties in order, once per 1000/hz milliseconds.
int serverCron(aeEventLoop *, long long, void *) {
    serverAssert(GlobalLocksAcquired());
    evictToStorage();
    if (listLength(serverTL->unblocked_clients) > 0) processUnblockedClients(IDX_EVENT_LOOP_MAIN);
    rearmWatchdog();
    // Updated early in the pass, since the client slice, the rehash step size and the periodic
    // duties below all depend on the rate.
    g_pserver->hz = computeDynamicHz(g_pserver->config_hz, listLength(g_pserver->clients), g_pserver->dynamic_hz);
    drainCancelledSaveThread();
    sampleInstantaneousMetrics();
    g_pserver->lruclock = getLRUClock();
    cronUpdateMemoryStats();
    shutdownIfAsked();
    logKeyspaceAndClients();

    clientsCron(IDX_EVENT_LOOP_MAIN);
    databasesCron(true);

    startScheduledAofRewrite();
    reapChildrenOrStartSaves();
    // Follows the starting and reaping of children, because whether tables may be resized depends
    // on a child being active.
    updateDictResizePolicy();
    flushAppendOnlyFileIfDue();
    // The result is not needed here; the call is made so that a pause whose time is over gets
    // ended even when no command asks.
    checkClientPauseTimeoutAndReturnIfPaused();

    runReplicationCron();
    runClusterCron();
    runPeriodicHousekeeping();
    startScheduledBgsave();
    flushStorageIfDue();
    fireModuleCronEvent();
    ProcessPendingAsyncWrites();
    sampleLockContentionAndCollect();
    softShutdownIfIdle();

    // Advanced after the last duty, so the periodic duties above shared one count.
    g_pserver->cronloops++;
    // The return value is the delay in milliseconds before the next run: hz 10 gives 100. It uses
    // the rate set in this pass.
    return 1000 / (g_pserver->hz > 0 ? g_pserver->hz.load() : 1);
}

// Does the per-thread part of the cron: this thread's unblocked clients, its share of rehashing
// and its own clients. It leaves cronloops alone, so the periods are counted by thread 0 and do
// not speed up with more threads.
int serverCronLite(aeEventLoop *eventLoop, long long, void *) {
    serverAssert(GlobalLocksAcquired());
    if (g_pserver->maxmemory && g_pserver->m_pstorageFactory != nullptr) performEvictions(false);
    const int iel = ielFromEventLoop(eventLoop);
    serverAssert(iel != IDX_EVENT_LOOP_MAIN);
    if (listLength(serverTL->unblocked_clients) > 0) processUnblockedClients(iel);
    databasesCron(false);
    checkClientPauseTimeoutAndReturnIfPaused();
    ProcessPendingAsyncWrites();
    clientsCron(iel);
    return 1000 / (g_pserver->hz > 0 ? g_pserver->hz.load() : 1);
}
