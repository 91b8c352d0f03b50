// Eviction under maxmemory. Only the services the server core calls exist yet.

#include "evict.h"

#include "config.h"

// Not yet built: nothing is excluded from the maxmemory count.
size_t freeMemoryGetNotCountedMemory() { return 0; }

// Not yet built: the eviction candidate pool.
void evictionPoolAlloc() {}

// Not yet built: nothing can be evicted, so nothing is reported over the limit.
int performEvictions(bool) { return EVICT_OK; }

// Not yet built: evicting down to a lowered limit.
int updateMaxmemory(long long, long long, const char **) { return 1; }
