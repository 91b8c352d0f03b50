#pragma once
// MVCC snapshots of a database: the epoch pair each thread holds in the server's garbage
// collectors, and the per-database services of the snapshot and storage layers that the
// threads and crons call.
//
// Thread safety: gcStartEpoch and gcEndEpoch act on the calling thread's epoch; the per-database
// services require the global lock.

#include "server.h"

void dictGCAsyncFree(dictAsyncRehashCtl *ctl);

// The calling thread's epoch pair in the server's collectors (kept beside
// the snapshot class, which the collectors must see whole), and the per-database services.
serverGarbageCollector::Epoch gcStartEpoch();
void gcEndEpoch(serverGarbageCollector::Epoch &epoch, bool fNoFree);  // resets epoch
bool gcHasGarbage();
// Queues a collection on the async work queue when there is garbage and none is queued yet.
void gcPostCollection(bool fHiPri);
// Ends snapshot on the database it was made of, reached through database number idb.
void dbEndSnapshot(int idb, const quarvDbPersistentDataSnapshot *snapshot);

// The private copy of a snapshot's value that a live level takes before changing it:
// type-dispatched, with the expire bit, access clock and MVCC stamp of the original.
qobj *dupValueForCopyUp(const qobj *o);

extern dictType dbSnapshotDictType;
