#pragma once
// Active defragmentation: in short slices from thread 0's cron, walks the live table of every
// database and moves each allocation of a key or value that the allocator says sits in an
// under-used slab to a fresh one, repointing every reference, so that the allocator can give
// whole pages back. A value with more elements than active-defrag-max-scan-fields has its
// outer structure moved at once and its key put on the database's later list, whose values
// are finished a step at a time over later slices. Runs only with activedefrag on, while no
// child process exists (a forked child shares the pages being rewritten), and only while the
// allocator's fragmentation is above the thresholds (computeDefragCycles).
//
// Thread safety: every function requires the global lock and runs on thread 0 (the cron or
// the blocked-loop cron). defragKey also takes g_expireLock, since the expire set shares key
// strings. Other threads read snapshots without the lock, so nothing a snapshot can reach
// moves: only the live table is walked, a shared string moves only when every holder of it
// is one this code repoints (a key string: its table entry and its expire entry), and a value
// object moves only when its reference count is 1 (its insides may still move). A table with
// an asynchronous rehash step pending is left alone: the step holds its entries.
//
// Invariants: a move frees the old block at once, so every holder of the old pointer is
// repointed before anything can read through it. The position of a pass (database, cursor,
// later key and cursor, stream node key) survives between slices; a later list holds own
// copies of key names and is empty once its database is done.

#include "db.h"
#include "server.h"

// One time slice, called on every cron tick of thread 0 and from the blocked-loop cron.
// Requires: the global lock.
void activeDefragCycle();

// Starts the defragmentation, or raises its CPU share, from the allocator's fragmentation.
void computeDefragCycles();
// The same decision from given figures: the fragmentation in percent and in bytes.
void computeDefragCyclesFrom(float frag_pct, size_t frag_bytes);
// Active over allocated bytes in percent above 100 (0 without allocator statistics), and the
// difference in bytes.
float getAllocatorFragmentation(size_t *out_frag_bytes);

// The only place that moves memory: a copy of ptr's block in a fresh allocation, the old one
// freed, both outside the thread cache; null (a miss) when the allocator says to leave it.
void *activeDefragAlloc(void *ptr);
// s moved; null when not moved, and always for a shared copy with more than one holder.
sds activeDefragSds(sds s);
// A value object moved (with its MVCC stamp and an embedded string), null when not moved;
// a raw string's text moves into the object's own pointer. Adds each move to *defragged.
// Nothing moves for an object whose reference count is not 1.
qobj *activeDefragStringOb(qobj *ob, long *defragged);
// Moves a key's string, value and the value's structures; the number of moves.
long defragKey(quarvDb *db, dictEntry *de);
// Points the expire entry of oldkey at newkey (a share of it); false when oldkey has none.
// Requires: g_expireLock, and oldkey still readable.
bool replaceSatelliteOSetKeyPtr(expireset &set, sds oldkey, sds newkey);

// Test only: every allocation the walk reaches is moved, whatever the allocator says, so that
// the repointing runs where the allocator gives no hint (the sanitizer builds).
void activeDefragSetAlwaysMoveForTest(bool fAlways);
