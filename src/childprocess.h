#pragma once
// Child processes: forking a background child (a snapshot save, an append-only rewrite, a
// module's child) and its bookkeeping in the server state, the child's side of the fork, its
// exit status and its reaping. At most one snapshot, rewrite or module child runs at a time:
// g_pserver->child_pid and child_type name it, and hash tables do not resize while it lives,
// so that copy-on-write copies no more pages than needed.
//
// Thread safety: quarvFork and checkChildrenDone run under the global lock on a server thread
// (the fork also takes the fork lock's write side, so that no other thread is inside a
// structure the child inherits half changed); the bookkeeping requires the global lock. A
// child is single-threaded: it calls only the child's functions (exitFromChild, sendChildInfo,
// sendChildCowInfo) and its own work.

#include "server.h"

// A child told to stop with SIGUSR1 exits with this code.
#define SERVER_CHILD_NOERROR_RETVAL 255

// A child process, or a background save thread in its place.
int hasActiveChildProcessOrBGSave();
// Whether a child of this CHILD_TYPE_* excludes the others.
int isMutuallyExclusiveChildType(int type);

// purpose is a CHILD_TYPE_*; 0 in the child, the child's pid in the parent, -1 on failure or
// while a mutually exclusive child exists.
// Requires: the global lock, on a server thread or the main thread.
int quarvFork(int purpose);
// Sets the fork time and rate INFO shows, and the "fork" latency sample, from a fork (or the
// launch of a save thread in its place) that began at start (ustime).
void recordForkTime(long long start);
// Reaps an ended child, or joins an ended save thread, and runs its subsystem's done handler.
// Requires: the global lock.
void checkChildrenDone();

// A wait status as the done handlers take it: exit code (-1 when killed) and signal; the
// code of a child told to stop counts as SIGUSR1 with code 1.
void decodeChildExitStatus(int statloc, int *pexitcode, int *pbysignal);
// Forgets the current child once it is reaped. Requires: the global lock.
void resetChildState();
void sendChildInfo(int info_type, size_t keys, const char *pname);
void sendChildCowInfo(int info_type, const char *pname);
[[noreturn]] void exitFromChild(int retcode);
// Hash tables resize only while no child shares their pages.
void updateDictResizePolicy();
// In the child: closes the listeners and the loops' wake-up pipes it inherited, and forgets
// the pid file, which is the parent's.
void closeChildUnusedResourceAfterFork();
// In the child: SIGUSR1 ends it with SERVER_CHILD_NOERROR_RETVAL.
void setupChildSignalHandlers();
