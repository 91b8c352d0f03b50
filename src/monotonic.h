#pragma once
// A monotonic clock in microseconds, for measuring intervals (timers, latency, timeouts)
// without the jumps of the wall clock.
//
// Thread safety: monotonicInit runs once at start-up, before other threads exist; after
// that getMonotonicUs is only read and may be called from any thread.

#include <cstdint>

typedef uint64_t monotime;

// Null until monotonicInit selects a clock.
extern monotime (*getMonotonicUs)();

// Selects the clock (once; later calls keep it) and returns its description for the log.
const char *monotonicInit();

monotime getMonotonicUs_posix();
