#pragma once
// Eviction under maxmemory: the eviction results and the eviction run before commands.
//
// Thread safety: requires the global lock.

#include "server.h"

#define EVICT_OK 0
#define EVICT_RUNNING 1
#define EVICT_FAIL 2

size_t freeMemoryGetNotCountedMemory();
void evictionPoolAlloc();

int performEvictions(bool fPreSnapshot);

int updateMaxmemory(long long val, long long prev, const char **err);
