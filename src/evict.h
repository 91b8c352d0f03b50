#pragma once
// Eviction under maxmemory: the access clocks, the eviction results and the eviction run
// before commands.
//
// Thread safety: requires the global lock, except the clock reads, which any thread may make.

#include "object.h"
#include "server.h"

#define EVICT_OK 0
#define EVICT_RUNNING 1
#define EVICT_FAIL 2

// The LRU clock: Unix seconds masked to LRU_BITS, the clock a value's lru holds in LRU mode.
unsigned int LRU_CLOCK();
// Milliseconds since the value's lru was stamped, across the clock's wrap.
unsigned long long estimateObjectIdleTime(qobj_roptr o);

size_t freeMemoryGetNotCountedMemory();
void evictionPoolAlloc();

int performEvictions(bool fPreSnapshot);

int updateMaxmemory(long long val, long long prev, const char **err);
