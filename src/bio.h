#pragma once
// Background I/O threads: three threads that take slow work off the server threads. One
// closes the descriptors of replaced files (a close can block while the kernel drops the
// file's cached pages), one fsyncs the append-only file, one frees large values and whole
// databases (lazyfree.h). Each thread serves one job type from its own queue.
//
// Thread safety:
// - bioInit runs once, on the main thread during the last initialisation step, before any
//   other thread submits. Until it has run (tools, in-process tests that do not start the
//   threads) a submitted job runs at once on the submitting thread.
// - Submission, the pending counts and bioWaitStepOfType may be called from any thread. Each
//   queue is guarded by its own mutex, and a job runs with that mutex released, so a
//   submitter never waits for a job to finish.
// - The fsync thread writes g_pserver->aof_bio_fsync_status and aof_bio_fsync_errno with
//   atomic stores; readers load them atomically.
//
// Invariants:
// - Jobs of one type run strictly in submission order on that type's thread; types are
//   independent of each other.
// - A job stays counted as pending until it has finished, so a pending count of 0 means
//   every job of that type submitted before has completed.

#include <cstddef>

// Job types; the numbers index the per-type state.
#define BIO_CLOSE_FILE 0
#define BIO_AOF_FSYNC 1
#define BIO_LAZY_FREE 2
#define BIO_NUM_OPS 3

// The body of a lazy-free job: receives the arguments given at submission, in order.
typedef void lazy_free_fn(void *args[]);

struct bio_job;

void bioInit();
// Takes ownership of job (allocated by the creators below).
void bioSubmitJob(int type, bio_job *job);
void bioCreateCloseJob(int fd);
void bioCreateFsyncJob(int fd);
// arg_count pointer arguments follow; free_fn receives them as an array.
void bioCreateLazyFreeJob(lazy_free_fn *free_fn, int arg_count, ...);
unsigned long long bioPendingJobsOfType(int type);
// When jobs of the type are pending, waits until its thread finishes one; returns the
// pending count afterwards (0 at once when nothing is pending).
unsigned long long bioWaitStepOfType(int type);
// Cancels and joins every background thread except the calling one (crash report, memory
// test). Logs the outcome of each.
void bioKillThreads();

// The stack size the threads are given for a default of defaultSize bytes: doubled until it
// reaches 4 MiB (a default of 0 counts as 1).
size_t bioThreadStackSize(size_t defaultSize);

// The data sync the fsync thread calls; replaceable so that tests can inject failures.
// Returns the previous one. Call only while no fsync job is pending.
typedef int bio_fsync_fn(int fd);
bio_fsync_fn *bioSetFsyncFunction(bio_fsync_fn *fn);
