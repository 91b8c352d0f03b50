// Sentinel mode: only the queue of its configuration lines has a place yet.

#include "sentinel.h"

// Not yet built: the sentinel keeps its configuration lines once it exists; until then
// sentinel mode cannot start, so nothing reaches here.
void queueSentinelConfig(sds *, int, int, sds) {}
