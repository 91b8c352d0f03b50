// Eviction under maxmemory. Only the services the server core calls exist yet.

#include "evict.h"

#include "config.h"

// Least form: the seconds the creators and lookups stamp into lru today (the time thread's
// clock), so that an idle time read right after a write is 0 and not a wrap. The cached
// clock that eviction keeps comes with it.
unsigned int LRU_CLOCK() {
    const long t = g_pserver != nullptr ? g_pserver->unixtime.load(std::memory_order_relaxed) : 0;
    return t != 0 ? static_cast<unsigned>(t) & LRU_CLOCK_MAX : getLRUClock();
}

unsigned long long estimateObjectIdleTime(qobj_roptr o) {
    const unsigned long long lruclock = LRU_CLOCK();
    if (lruclock >= o->lru) return (lruclock - o->lru) * 1000;
    return (lruclock + (LRU_CLOCK_MAX - o->lru)) * 1000;
}

// Not yet built: nothing is excluded from the maxmemory count.
size_t freeMemoryGetNotCountedMemory() { return 0; }

// Not yet built: the eviction candidate pool.
void evictionPoolAlloc() {}

// Not yet built: nothing can be evicted, so nothing is reported over the limit.
int performEvictions(bool) { return EVICT_OK; }

// Not yet built: evicting down to a lowered limit.
int updateMaxmemory(long long, long long, const char **) { return 1; }
