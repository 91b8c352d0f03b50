#pragma once
// Background I/O threads: closing files, append-only fsyncs and lazy frees.
//
// Thread safety: bioInit runs once at start-up on the main thread; bioPendingJobsOfType may
// be called from any thread.

#include "server.h"

// Job types, one thread each.
#define BIO_CLOSE_FILE 0
#define BIO_AOF_FSYNC 1
#define BIO_LAZY_FREE 2
#define BIO_NUM_OPS 3

void bioInit();
// Jobs of the type queued or running.
unsigned long long bioPendingJobsOfType(int type);
