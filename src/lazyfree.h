#pragma once
// Lazy freeing: values, whole databases and large internal trees that left the keyspace are
// handed to the lazy-free background thread (bio.h), so that deleting them takes constant
// time on a server thread. Callers decide whether a deletion is lazy (the lazyfree-lazy-*
// settings); this component decides, per object, whether the thread is worth it: only when
// freeing takes more than LAZYFREE_THRESHOLD steps and nothing else references the object.
//
// Thread safety:
// - Submission (freeObjAsync, freeDatabaseAsync, the *Async functions) runs on server threads
//   under the global lock. The job bodies run on the lazy-free thread without it: an object
//   is handed over only once nothing else can reach it (unlinked, reference count 1), so
//   that thread is its only owner. Key strings may be shared with other holders still; their
//   shared count is atomic.
// - The two counters are atomics: any thread may read them.
//
// Invariants: an object counted as pending is freed exactly once, by its job, which then
// moves its count from pending to freed.

#include <cstddef>

#include "db.h"
#include "dict.h"
#include "object.h"
#include "rax.h"

// Effort above which an object is freed on the lazy-free thread.
#define LAZYFREE_THRESHOLD 64

// The work of freeing obj, in allocations roughly: the node count of a list, the entries
// of a set, hash or sorted set in their large encodings, a stream's tree nodes and pending
// entries; 1 for strings and compact encodings.
size_t lazyfreeGetFreeEffort(qobj *key, qobj *obj);
// Releases a value that the keyspace no longer references: on the lazy-free thread when
// its effort is above the threshold and obj has no other reference, else at once.
void freeObjAsync(qobj *key, qobj *obj);

// Counts the entries of a database's detached main table and expire set as pending and hands
// both to the lazy-free thread, once no thread reading the live table without the lock can
// still reach them (after the current garbage-collector epochs, when the caller has one).
// Requires: the global lock; d and setexpire are no longer installed anywhere.
void freeDatabaseAsync(dict *d, expireset *setexpire);

// Hand a slot-to-key tree, the client-tracking table or the script dictionary to the
// lazy-free thread (the scripts only when there are more than LAZYFREE_THRESHOLD).
void freeSlotsToKeysMapAsync(rax *rt);
void freeTrackingRadixTreeAsync(rax *tracking);
void freeLuaScriptsAsync(dict *lua_scripts);

// Job bodies, run on the lazy-free thread with the arguments given at submission.
void lazyfreeFreeObject(void *args[]);    // the object
void lazyfreeFreeDatabase(void *args[]);  // the main table, the expire set
void lazyfreeFreeSlotsMap(void *args[]);  // the tree
void lazyFreeTrackingTable(void *args[]); // the tree
void lazyFreeLuaScripts(void *args[]);    // the dictionary

// Objects queued and not yet freed; objects freed by the thread since start.
size_t lazyfreeGetPendingObjectsCount();
size_t lazyfreeGetFreedObjectsCount();
