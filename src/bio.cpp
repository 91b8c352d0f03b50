// Background I/O threads. Not yet built: closing files, fsyncs and lazy frees run inline.

#include "bio.h"

void bioInit() {}  // Not yet built

// Not yet built: every job runs inline, so none is ever pending.
unsigned long long bioPendingJobsOfType(int) { return 0; }
