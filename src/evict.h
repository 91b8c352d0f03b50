#pragma once
// Eviction under maxmemory, and the access clocks it ranks keys by.
//
// Every stored value carries 24 bits of access clock in its `lru` field: under the LRU
// policies the LRU clock (Unix seconds modulo 2^24) of its last access; under the LFU
// policies the minutes of its last decrement (16 bits) above a logarithmic access counter
// (8 bits, new values start at LFU_INIT_VAL). performEvictions deletes keys picked by
// maxmemory-policy until the used memory, less what is not counted (replica buffers, the
// append-only buffer), is back under maxmemory; the command path refuses writes while it fails.
//
// Thread safety:
// - The clock readers (LRU_CLOCK, estimateObjectIdleTime, the LFU functions) may run on any
//   thread; they read the cached clocks racily, which costs at most a second of precision.
// - Everything else requires the global lock. The eviction pool is one global array used
//   only under it.
//
// Invariants:
// - The pool's slots are sorted by score ascending, the best candidate last; an empty slot
//   has a null key. A slot's key is its own `cached` buffer when the key has at most
//   EVPOOL_CACHED_SDS_SIZE bytes, else a separate copy.

#include <cstdint>

#include "db.h"
#include "object.h"
#include "server.h"

// performEvictions results.
#define EVICT_OK 0       // within the limit, or nothing to do
#define EVICT_RUNNING 1  // over the limit; the eviction timer goes on freeing between events
#define EVICT_FAIL 2     // over the limit and nothing more can be freed

// ---- Access clocks ----

// The cached LRU clock, or the wall clock's before the cron has set it.
unsigned int LRU_CLOCK();
// Milliseconds since the value's last access by the LRU clock, through its 24-bit wrap.
unsigned long long estimateObjectIdleTime(qobj_roptr o);
// Unix minutes modulo 2^16.
unsigned long LFUGetTimeInMinutes();
// Minutes since ldt, through the 16-bit wrap.
unsigned long LFUTimeElapsed(unsigned long ldt);
// The counter, incremented with a probability falling as it grows (lfu-log-factor).
uint8_t LFULogIncr(uint8_t counter);
// The value's counter less one per lfu-decay-time minutes since its stamp; o is not changed.
unsigned long LFUDecrAndReturn(qobj_roptr o);

// ---- Eviction pool ----

#define EVPOOL_SIZE 16
#define EVPOOL_CACHED_SDS_SIZE 255

struct evictionPoolEntry {
    unsigned long long idle;  // the score: higher is better to evict
    sds key;                  // null for an empty slot
    sds cached;               // buffer reused for keys of up to EVPOOL_CACHED_SDS_SIZE bytes
    int dbid;
};

// The pool of EVPOOL_SIZE entries, made once at start-up by evictionPoolAlloc.
extern evictionPoolEntry *EvictionPoolLRU;

void evictionPoolAlloc();
// Puts a candidate in its sorted place; dropped when the pool is full of better ones.
void evictionPoolInsert(evictionPoolEntry *pool, int dbid, const char *key, size_t keylen, unsigned long long idle);
// Empties every slot (the cached buffers stay).
void evictionPoolClear(evictionPoolEntry *pool);
// The candidate's score by maxmemory-policy, offered to the pool. e is the key's expire
// entry (volatile policies), o its value (null reads as never used).
void processEvictionCandidate(int dbid, sds key, qobj *o, const expireEntry *e, evictionPoolEntry *pool);
// Offers up to maxmemory-samples keys of db: any key of its live table when setexpire is
// null, else keys of setexpire (db's), the soonest first. Returns the number offered.
// Requires: g_expireLock too when setexpire is given.
int evictionPoolPopulate(int dbid, quarvDb *db, expireset *setexpire, evictionPoolEntry *pool);

// ---- The limit ----

// What eviction needs of the replicas' output, which the reply room above the keyspace holds:
// its memory, which eviction does not count, and a flush while keys are freed, so that it
// does not grow faster than keys go. initServer installs both before any replica connects;
// they are called only while there are replicas, under the global lock.
struct evictionHooks {
    // The replicas' output buffers with their share of the backlog.
    size_t (*replicasOutputMemory)();
    // Writes what it can of the replicas' output now.
    void (*flushReplicasOutput)();
};
void setEvictionHooks(const evictionHooks &hooks);

// Memory that eviction does not count: replicas' output buffers and their share of the
// backlog, the backlog beyond its configured size, and, with the append-only file on, its
// buffer and the rewrite buffer.
size_t freeMemoryGetNotCountedMemory();
// 0 when within maxmemory, -1 when over it. The limit is cut to 0.9 before a snapshot is
// taken and raised by 1.2 while a snapshot save runs. Each output may be null: total is the
// used memory, logical that less the not-counted memory, tofree how far that is over the
// limit, level their ratio.
int getMaxmemoryState(size_t *total, size_t *logical, size_t *tofree, float *level, bool fQuickCycle = false,
                      bool fPreSnapshot = false);
// Whether allocating moremem would take the counted memory over maxmemory.
int overMaxmemoryAfterAlloc(size_t moremem);
// The expand callback of the keyspace's tables: whether a table may grow by moreMem bytes
// without taking the counted memory over maxmemory. A table past 1.618 entries per slot
// grows anyway.
int dictExpandAllowed(size_t moreMem, double usedRatio);
// The time one eviction run may take before the rest goes to the timer, in microseconds,
// from maxmemory-eviction-tenacity; ULONG_MAX means no limit.
unsigned long evictionTimeLimitUs();

// Frees memory by maxmemory-policy until within the limit: EVICT_OK, EVICT_RUNNING or
// EVICT_FAIL. It may free clients: a caller checks afterwards that its current client still
// exists. Requires: the global lock.
int performEvictions(bool fPreSnapshot);

// Apply callback of maxmemory: warns when the new limit is below the counted memory, then
// evicts at once. Always accepts.
int updateMaxmemory(long long val, long long prev, const char **err);
