#pragma once
// Calendar fields of a time without the C library's locks: localtime_r may take the
// time-zone lock and read files, which is unsafe in a signal handler or in a child forked
// while another thread held that lock. Logging uses this with the offset and daylight
// flag cached at start-up.
//
// Thread safety: pure function; async-signal-safe (no locks, no allocation).

#include <ctime>

// tz: seconds west of UTC; dst: 1 when daylight saving is in effect (adds one hour).
void nolocks_localtime(struct tm *tmp, time_t t, time_t tz, int dst);
