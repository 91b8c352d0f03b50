#pragma once
// The keyspace as a client reads it: the database it has selected, and the reads of commands
// that may run without the global lock, served from the thread's snapshot of that database
// when the client's checkpoint allows (the verdict and the snapshots are the keyspace's, db.h).
//
// Thread safety: selectDb and objectCommandLookup require the global lock. The reads require
// the client's lock on its own thread; they take the global lock through the caller's locker
// when they must read live.

#include "aelocker.h"
#include "db.h"
#include "object.h"

struct client;

int selectDb(client *c, int id);

// The thread's snapshot of c's database when it may serve the reads of keys (made or
// renewed under the global lock when needed), its checkpoint then folded into c's; or null
// with the global lock held (through locker, or already before the call): the keys are to be
// read live, and c's checkpoint is moved to now. One answer for all keys, so that a command
// reading several sees one state of the database.
const quarvDbPersistentDataSnapshot *snapshotForRead(client *c, qobj *const *keys, int count, AeLocker &locker);
// Whether the thread's snapshot of c's database would serve reads of keys now (or the thread
// has none yet, which the read makes). Lock-free and only a hint: the read decides again.
// A no sends the command to the thread's locked pass, where it reads live without taking the
// global lock a second time.
bool FSnapshotMayServe(client *c, qobj *const *keys, int count);
// snapshotForRead and lookupKeyReadIn for one key.
qobj_roptr lookupKeyRead(client *c, qobj *key, AeLocker &locker);
qobj *objectCommandLookup(client *c, qobj *key);
