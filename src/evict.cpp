// Eviction under maxmemory: the access clocks, the candidate pool and the eviction run.

#include "evict.h"

#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "ae.h"
#include "bio.h"
#include "clientpause.h"
#include "db.h"
#include "latency.h"
#include "monotonic.h"
#include "serverlog.h"
#include "subsystemhooks.h"
#include "storageprovider.h"
#include "zmalloc.h"

// ---- Access clocks ----

unsigned int LRU_CLOCK() {
    const unsigned int clock = g_pserver != nullptr ? g_pserver->lruclock.load(std::memory_order_relaxed) : 0;
    return clock != 0 ? clock : getLRUClock();
}

unsigned long long estimateObjectIdleTime(qobj_roptr o) {
    const unsigned long long lruclock = LRU_CLOCK();
    const unsigned long long lru = o->lru;
    if (lruclock >= lru) return (lruclock - lru) * 1000;
    return (lruclock + (LRU_CLOCK_MAX - lru)) * 1000;
}

unsigned long LFUGetTimeInMinutes() {
    const long t = g_pserver != nullptr ? g_pserver->unixtime.load(std::memory_order_relaxed) : 0;
    return ((t != 0 ? t : time(nullptr)) / 60) & 65535;
}

unsigned long LFUTimeElapsed(unsigned long ldt) {
    const unsigned long now = LFUGetTimeInMinutes();
    if (now >= ldt) return now - ldt;
    return 65535 - ldt + now;
}

uint8_t LFULogIncr(uint8_t counter) {
    if (counter == 255) return 255;
    const double r = static_cast<double>(rand()) / RAND_MAX;
    const double baseval = counter > LFU_INIT_VAL ? counter - LFU_INIT_VAL : 0;
    const double p = 1.0 / (baseval * g_pserver->lfu_log_factor + 1);
    if (r < p) counter++;
    return counter;
}

unsigned long LFUDecrAndReturn(qobj_roptr o) {
    const unsigned long ldt = o->lru >> 8;
    const unsigned long counter = o->lru & 255;
    if (g_pserver->lfu_decay_time == 0) return counter;
    const unsigned long periods = LFUTimeElapsed(ldt) / static_cast<unsigned long>(g_pserver->lfu_decay_time);
    return periods > counter ? 0 : counter - periods;
}

// ---- Eviction pool ----

evictionPoolEntry *EvictionPoolLRU = nullptr;

void evictionPoolAlloc() {
    auto *pool = static_cast<evictionPoolEntry *>(zmalloc(sizeof(evictionPoolEntry) * EVPOOL_SIZE));
    for (int j = 0; j < EVPOOL_SIZE; j++) {
        pool[j].idle = 0;
        pool[j].key = nullptr;
        pool[j].cached = sdsnewlen(SDS_NOINIT, EVPOOL_CACHED_SDS_SIZE);
        pool[j].dbid = 0;
    }
    EvictionPoolLRU = pool;
}

static void evictionPoolClearSlot(evictionPoolEntry *slot) {
    if (slot->key != slot->cached) sdsfree(slot->key);
    slot->key = nullptr;
    slot->idle = 0;
}

void evictionPoolClear(evictionPoolEntry *pool) {
    for (int j = 0; j < EVPOOL_SIZE; j++)
        if (pool[j].key != nullptr) evictionPoolClearSlot(&pool[j]);
}

void evictionPoolInsert(evictionPoolEntry *pool, int dbid, const char *key, size_t keylen, unsigned long long idle) {
    int k = 0;
    while (k < EVPOOL_SIZE && pool[k].key != nullptr && pool[k].idle < idle) k++;
    // Worse than every candidate of a full pool.
    if (k == 0 && pool[EVPOOL_SIZE - 1].key != nullptr) return;
    if (k < EVPOOL_SIZE && pool[k].key == nullptr) {
        // An empty slot in place.
    } else if (pool[EVPOOL_SIZE - 1].key == nullptr) {
        // Room at the right end: shift right, the free slot's buffer moving to k.
        sds cached = pool[EVPOOL_SIZE - 1].cached;
        memmove(pool + k + 1, pool + k, sizeof(pool[0]) * (EVPOOL_SIZE - k - 1));
        pool[k].cached = cached;
    } else {
        // Full: the worst candidate (first slot) leaves, the better ones shift left.
        k--;
        sds cached = pool[0].cached;
        if (pool[0].key != pool[0].cached) sdsfree(pool[0].key);
        memmove(pool, pool + 1, sizeof(pool[0]) * k);
        pool[k].cached = cached;
    }
    // Ordinary keys reuse the slot's buffer, so sampling allocates nothing.
    if (keylen > EVPOOL_CACHED_SDS_SIZE) {
        pool[k].key = sdsnewlen(key, keylen);
    } else {
        pool[k].key = sdscpylen(pool[k].cached, key, keylen);
        pool[k].cached = pool[k].key;
    }
    pool[k].idle = idle;
    pool[k].dbid = dbid;
}

void processEvictionCandidate(int dbid, sds key, qobj *o, const expireEntry *e, evictionPoolEntry *pool) {
    const int policy = g_pserver->maxmemory_policy;
    unsigned long long idle;
    if (policy & MAXMEMORY_FLAG_LRU) {
        idle = o != nullptr ? estimateObjectIdleTime(o) : 0;
    } else if (policy & MAXMEMORY_FLAG_LFU) {
        // Least used first: the lower the counter, the higher the score.
        idle = 255 - (o != nullptr ? LFUDecrAndReturn(o) : 0);
    } else if (policy == MAXMEMORY_VOLATILE_TTL) {
        serverAssert(e != nullptr);
        // The soonest expiry scores highest.
        idle = ~static_cast<unsigned long long>(e->when());
    } else {
        serverPanic("Unknown eviction policy in evictionPoolPopulate()");
    }
    evictionPoolInsert(pool, dbid, key, sdslen(key), idle);
}

int evictionPoolPopulate(int dbid, quarvDb *db, expireset *setexpire, evictionPoolEntry *pool) {
    const int samples = g_pserver->maxmemory_samples;
    int offered = 0;
    dict *d = db->dictUnsafeKeyOnly();
    if (setexpire == nullptr) {
        // Reused between runs: sampling allocates nothing once it has its size.
        static std::vector<dictEntry *> s_sample;
        if (s_sample.size() < static_cast<size_t>(samples)) s_sample.resize(samples);
        const unsigned int count = dictGetSomeKeys(d, s_sample.data(), samples);
        for (unsigned int j = 0; j < count; j++) {
            auto *o = static_cast<qobj *>(dictGetVal(s_sample[j]));
            if (o == nullptr) continue;
            processEvictionCandidate(dbid, static_cast<sds>(dictGetKey(s_sample[j])), o, nullptr, pool);
            offered++;
        }
    } else {
        serverAssert(g_expireLock.fOwnLock());
        int visited = 0;
        setexpire->random_visit([&](expireEntry &e) {
            dictEntry *de = dictFind(d, e.key());
            if (de != nullptr) {
                processEvictionCandidate(dbid, static_cast<sds>(dictGetKey(de)), static_cast<qobj *>(dictGetVal(de)),
                                         &e, pool);
                offered++;
            }
            return ++visited < samples;
        });
    }
    return offered;
}

// ---- The limit ----

namespace {

evictionHooks s_hooks = {};

}  // namespace

void setEvictionHooks(const evictionHooks &hooks) { s_hooks = hooks; }

size_t freeMemoryGetNotCountedMemory() {
    serverAssert(GlobalLocksAcquired());
    size_t overhead = 0;
    if (g_pserver->slaves != nullptr && listLength(g_pserver->slaves) != 0) {
        serverAssert(s_hooks.replicasOutputMemory != nullptr);
        overhead += s_hooks.replicasOutputMemory();
    }
    if (g_pserver->repl_backlog != nullptr && g_pserver->repl_backlog_size > g_pserver->repl_backlog_config_size)
        overhead += g_pserver->repl_backlog_size - g_pserver->repl_backlog_config_size;
    if (g_pserver->aof_state != AOF_OFF) {
        if (g_pserver->aof_buf != nullptr) overhead += sdsAllocSize(g_pserver->aof_buf);
        overhead += g_subsystemHooks.aofRewriteBufferSize();
    }
    return overhead;
}

int dictExpandAllowed(size_t moreMem, double usedRatio) {
    if (usedRatio > 1.618) return 1;
    if (g_pserver->maxmemory == 0) return 1;
    const size_t notCounted = freeMemoryGetNotCountedMemory();
    // The answer turns on used memory reaching this figure; only near it must the read be exact.
    const size_t room = g_pserver->maxmemory + notCounted;
    size_t used = zmalloc_used_memory_near(room > moreMem ? room - moreMem : 0);
    used = used > notCounted ? used - notCounted : 0;
    return used + moreMem <= g_pserver->maxmemory;
}

int getMaxmemoryState(size_t *total, size_t *logical, size_t *tofree, float *level, bool fQuickCycle,
                      bool fPreSnapshot) {
    // Room is left for the copies a snapshot's writes make, and a running save may take more.
    double factor = 1.0;
    if (fPreSnapshot) factor *= 0.9;
    if (g_pserver->qdbThreadVars.fQdbThreadActive) factor *= 1.2;
    size_t limit = g_pserver->maxmemory;
    if (factor != 1.0) limit = static_cast<size_t>(static_cast<double>(limit) * factor);

    // The cheap reading is exact enough far from the limit; near it, the exact sum is taken.
    const size_t reported = limit != 0 ? zmalloc_used_memory_near(limit) : zmalloc_used_memory();
    if (total != nullptr) *total = reported;
    if (level == nullptr && (limit == 0 || reported <= limit)) return C_OK;

    const size_t notCounted = freeMemoryGetNotCountedMemory();
    const size_t used = reported > notCounted ? reported - notCounted : 0;
    if (level != nullptr) *level = limit != 0 ? static_cast<float>(used) / static_cast<float>(limit) : 0;
    if (limit == 0 || used <= limit || reported <= limit) return C_OK;

    size_t over = used - limit;
    // A storage provider frees a little beyond the limit so that it is not back at once.
    if (g_pserver->m_pstorageFactory != nullptr && !fQuickCycle) over += limit / 20;
    if (logical != nullptr) *logical = used;
    if (tofree != nullptr) *tofree = over;
    return C_ERR;
}

int overMaxmemoryAfterAlloc(size_t moremem) {
    if (g_pserver->maxmemory == 0) return 0;
    const size_t used = zmalloc_used_memory_near(g_pserver->maxmemory > moremem ? g_pserver->maxmemory - moremem : 0);
    if (used + moremem <= g_pserver->maxmemory) return 0;
    const size_t notCounted = freeMemoryGetNotCountedMemory();
    const size_t counted = used > notCounted ? used - notCounted : 0;
    return counted + moremem > g_pserver->maxmemory;
}

unsigned long evictionTimeLimitUs() {
    const int tenacity = g_pserver->maxmemory_eviction_tenacity;
    serverAssert(g_pserver->maxmemory_eviction_tenacity >= 0);
    serverAssert(g_pserver->maxmemory_eviction_tenacity <= 100);
    if (tenacity <= 10) return 50UL * static_cast<unsigned long>(tenacity);
    if (tenacity < 100) return static_cast<unsigned long>(500.0 * pow(1.15, tenacity - 10));
    return ULONG_MAX;
}

// ---- The eviction run ----

// The eviction timer is armed: a run over its time limit goes on between events.
static int isEvictionProcRunning = 0;

static int evictionTimeProc(aeEventLoop *, long long, void *clientData) {
    serverAssert(GlobalLocksAcquired());
    const bool fPreSnapshot = clientData != nullptr;
    if (performEvictions(fPreSnapshot) == EVICT_RUNNING) return 0;
    isEvictionProcRunning = 0;
    return AE_NOMORE;
}

// Whether this server, a replica that leaves its limit to its master, must not evict.
static bool FReplicaIgnoresMaxmemory() {
    return g_pserver->masters != nullptr && listLength(g_pserver->masters) != 0 &&
           g_pserver->repl_slave_ignore_maxmemory && !g_pserver->fActiveReplica &&
           g_pserver->m_pstorageFactory == nullptr;
}

// The next key by an LRU, LFU or volatile-ttl policy through the pool, or null when no
// database offers a candidate. *pdb is set to the key's database.
static qobj *nextKeyFromPool(bool fAllKeys, quarvDb **pdb) {
    evictionPoolEntry *pool = EvictionPoolLRU;
    for (;;) {
        unsigned long total = 0;
        for (int i = 0; i < cserver.dbnum; i++) {
            quarvDb *db = g_pserver->db[i];
            if (fAllKeys) {
                if (db->size() != 0) total += evictionPoolPopulate(i, db, nullptr, pool);
            } else {
                std::unique_lock<fastlock> ul(g_expireLock);
                if (db->expireSize() != 0) total += evictionPoolPopulate(i, db, db->setexpireUnsafe(), pool);
            }
        }
        if (total == 0) return nullptr;

        // From the best candidate down; a key found gone only empties its slot.
        for (int k = EVPOOL_SIZE - 1; k >= 0; k--) {
            if (pool[k].key == nullptr) continue;
            quarvDb *db = g_pserver->db[pool[k].dbid];
            dict_iter itr = db->find(pool[k].key);
            evictionPoolClearSlot(&pool[k]);
            if (!itr) continue;
            auto *val = static_cast<qobj *>(itr.val());
            if (fAllKeys || (val != nullptr && val->FExpires())) {
                const auto *key = static_cast<const char *>(itr.key());
                *pdb = db;
                return createStringObject(key, sdslen(key));
            }
        }
    }
}

// A random key by a random policy, or null when none is found. *pdb is set to its database.
// fInMemory: only a key whose value is in memory, the only kind eviction to a storage provider
// can drop; a draw over the provider would walk it and read the value back in.
static qobj *nextRandomKey(bool fAllKeys, quarvDb **pdb, bool fInMemory) {
    static unsigned int next_db = 0;
    for (int i = 0; i < cserver.dbnum; i++) {
        quarvDb *db = g_pserver->db[(++next_db) % cserver.dbnum];
        if (fAllKeys && fInMemory) {
            dict *d = db->dictUnsafeKeyOnly();
            if (dictSize(d) == 0) continue;
            const auto *key = static_cast<const char *>(dictGetKey(dictGetRandomKey(d)));
            *pdb = db;
            return createStringObject(key, sdslen(key));
        }
        if (fAllKeys) {
            if (db->size() == 0) continue;
            // As RANDOMKEY draws: over every level, retried past hidden keys.
            dict_iter itr = db->random();
            if (!itr) continue;
            const auto *key = static_cast<const char *>(itr.key());
            *pdb = db;
            return createStringObject(key, sdslen(key));
        }
        std::unique_lock<fastlock> ul(g_expireLock);
        if (db->expireSize() == 0) continue;
        const expireEntry &e = db->setexpireUnsafe()->random_value();
        *pdb = db;
        return createStringObject(e.key(), strlen(e.key()));
    }
    return nullptr;
}

// Deletes an evicted key with everything a deletion tells: the append-only file and the
// replicas, WATCH, client-side caching, the "evicted" event. Returns the drop of used memory.
static long long evictKey(quarvDb *db, qobj *keyobj) {
    const bool fLazy = g_pserver->lazyfree_lazy_eviction && g_pserver->m_pstorageFactory == nullptr;
    propagateExpire(db, keyobj, g_pserver->lazyfree_lazy_eviction);
    const long long msStart = g_pserver->latency_monitor_threshold != 0 ? mstime() : 0;
    // This thread's own figure moves with each free it makes, so the difference is exact.
    const long long before = static_cast<long long>(zmalloc_used_memory());
    if (fLazy)
        dbAsyncDelete(db, keyobj);
    else
        dbSyncDelete(db, keyobj);
    const long long delta = before - static_cast<long long>(zmalloc_used_memory());
    if (msStart != 0) latencyAddSampleIfNeeded("eviction-del", mstime() - msStart);
    g_pserver->stat_evictedkeys++;
    signalModifiedKey(nullptr, db, keyobj);
    signalKeyspaceEvent(NOTIFY_EVICTED, "evicted", keyobj, db->id);
    return delta;
}

int performEvictions(bool fPreSnapshot) {
    if (g_pserver->shutdown_asap.load(std::memory_order_relaxed) || g_pserver->lua_timedout ||
        g_pserver->loading.load(std::memory_order_relaxed))
        return EVICT_OK;
    if (FReplicaIgnoresMaxmemory()) return EVICT_OK;
    // Deleting keys while clients are paused would let writes through the pause.
    if (checkClientPauseTimeoutAndReturnIfPaused()) return EVICT_OK;
    serverAssert(GlobalLocksAcquired());

    size_t reported = 0, tofree = 0;
    if (getMaxmemoryState(&reported, nullptr, &tofree, nullptr, false, fPreSnapshot) == C_OK) return EVICT_OK;
    if (g_pserver->maxmemory_policy == MAXMEMORY_NO_EVICTION) return EVICT_FAIL;

    const int policy = g_pserver->maxmemory_policy;
    const bool fAllKeys = (policy & MAXMEMORY_FLAG_ALLKEYS) != 0;
    const bool fPool = (policy & (MAXMEMORY_FLAG_LRU | MAXMEMORY_FLAG_LFU)) || policy == MAXMEMORY_VOLATILE_TTL;
    const bool fStorage = g_pserver->m_pstorageFactory != nullptr;
    const unsigned long usLimit = evictionTimeLimitUs();
    const monotime usStart = getMonotonicUs();
    const long long msStart = mstime();
    // With a provider, eviction drops the values it holds from memory: the keys stay.
    const bool fEvictToStorage = !cserver.delete_on_evict && g_pserver->db[0]->FStorageProvider();

    int result = EVICT_FAIL;
    long long freed = 0;
    unsigned long keys_freed = 0;
    unsigned long misses = 0;
    if (fStorage && g_pserver->maxstorage != 0 &&
        g_pserver->m_pstorageFactory->totalDiskspaceUsed() >= g_pserver->maxstorage)
        goto cant_free;
    while (freed < static_cast<long long>(tofree)) {
        quarvDb *db = nullptr;
        qobj *keyobj = fPool ? nextKeyFromPool(fAllKeys, &db) : nextRandomKey(fAllKeys, &db, fEvictToStorage);
        // A sample of a sparse table can come back empty while keys remain: a random key
        // stands in rather than failing the write.
        if (keyobj == nullptr && fPool && fAllKeys) keyobj = nextRandomKey(fAllKeys, &db, fEvictToStorage);
        if (keyobj == nullptr) goto cant_free;
        if (fEvictToStorage) {
            const long long before = static_cast<long long>(zmalloc_used_memory());
            dictEntry *de = nullptr;
            const bool fDropped = db->removeCachedValue(szFromObj(keyobj), &de);
            decrRefCount(keyobj);
            if (!fDropped) {
                // Keys with unwritten changes cannot leave: give up once no other is found.
                if (++misses > 1024) goto cant_free;
                continue;
            }
            dictFreeUnlinkedEntry(db->dictUnsafeKeyOnly(), de);
            freed += before - static_cast<long long>(zmalloc_used_memory());
            g_pserver->stat_evictedkeys++;
            misses = 0;
        } else {
            freed += evictKey(db, keyobj);
            decrRefCount(keyobj);
        }
        keys_freed++;

        if (keys_freed % 16 == 0) {
            // Replicas' buffers must not grow faster than keys are freed.
            if (g_pserver->slaves != nullptr && listLength(g_pserver->slaves) != 0) {
                serverAssert(s_hooks.flushReplicasOutput != nullptr);
                s_hooks.flushReplicasOutput();
            }
            // Lazy deletes free on another thread: the drop shows in the allocator only.
            if (g_pserver->lazyfree_lazy_eviction && getMaxmemoryState(nullptr, nullptr, nullptr, nullptr) == C_OK)
                break;
            if (!fStorage && getMonotonicUs() - usStart > usLimit) {
                // Clients are served between batches; the timer goes on.
                if (!isEvictionProcRunning && serverTL != nullptr && serverTL->el != nullptr) {
                    isEvictionProcRunning = 1;
                    aeCreateTimeEvent(serverTL->el, 0, evictionTimeProc,
                                      fPreSnapshot ? reinterpret_cast<void *>(1) : nullptr, nullptr);
                }
                break;
            }
        }
    }
    result = isEvictionProcRunning ? EVICT_RUNNING : EVICT_OK;

cant_free:
    if (fStorage && reported < static_cast<size_t>(static_cast<double>(g_pserver->maxmemory) * 1.2)) return EVICT_OK;
    if (result == EVICT_FAIL && fEvictToStorage) {
        for (int idb = 0; idb < cserver.dbnum; idb++) {
            quarvDb *db = g_pserver->db[idb];
            if (!db->FStorageProvider()) continue;
            if (db->size() > 0 && db->size(true) == 0 && db->keycacheIsEnabled()) {
                serverLog(LL_WARNING, "Key cache exceeds maxmemory, freeing - performance may be affected increase "
                                      "maxmemory if possible");
                db->disableKeyCache();
            } else if (db->size(true) > 0) {
                serverLog(LL_WARNING, "Failed to evict keys, falling back to flushing entire cache.  Consider "
                                      "increasing maxmemory-samples.");
                // The dropped table is freed on the work queue: the memory leaves shortly, so
                // the writes that wait for it go on.
                db->removeAllCachedValues();
                result = EVICT_OK;
            }
        }
        // No value is left in memory: what stays above the limit is not eviction's to free
        // (the provider's own memory, the keys), and refusing writes would not lower it.
        bool fCachedLeft = false;
        for (int idb = 0; idb < cserver.dbnum; idb++)
            if (g_pserver->db[idb]->FStorageProvider() && g_pserver->db[idb]->size(true) > 0) fCachedLeft = true;
        if (!fCachedLeft) result = EVICT_OK;
    }
    if (result == EVICT_FAIL && bioPendingJobsOfType(BIO_LAZY_FREE) != 0) {
        // Values queued for the lazy-free thread may be all that is missing. One bounded
        // wait: under the global lock, and no limit at tenacity 100.
        const unsigned long usWait = usLimit < 100000 ? usLimit : 100000;
        usleep(static_cast<useconds_t>(usWait));
        if (getMaxmemoryState(nullptr, nullptr, nullptr, nullptr) == C_OK) result = EVICT_OK;
    }
    if (g_pserver->latency_monitor_threshold != 0) latencyAddSampleIfNeeded("eviction-cycle", mstime() - msStart);
    return result;
}

int updateMaxmemory(long long val, long long, const char **) {
    if (val != 0) {
        const size_t used = zmalloc_used_memory_exact();
        const size_t notCounted = freeMemoryGetNotCountedMemory();
        const size_t counted = used > notCounted ? used - notCounted : 0;
        if (static_cast<unsigned long long>(val) < counted)
            serverLog(LL_WARNING,
                      "WARNING: the new maxmemory value set via CONFIG SET (%llu) is smaller than the current memory "
                      "usage (%zu). This will result in key eviction and/or the inability to accept new write "
                      "commands depending on the maxmemory-policy.",
                      static_cast<unsigned long long>(val), counted);
    }
    performEvictions(false);
    return 1;
}
