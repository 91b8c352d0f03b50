#pragma once
// The master's storage fast sync: a full resynchronisation of a replica that loads a storage
// provider's records. Instead of a snapshot, the master sends the provider's stored pairs as
// they are, wrapped in protocol arrays: a header of replication facts and cached scripts, then
// one array of key/record pairs per database. The pairs are read from clones of the databases'
// storage caches on the work queue, written into large blocks and handed to the replica, whose
// output limits hold the producer back. No fork and no file.
//
// Thread safety: qdbSaveSnapshotForReplication runs under the global lock. The producer runs
// on a work-queue worker without it, and takes it for every hand-over, with each replica's
// client lock inside it. A replica being streamed is in REPLICA_STATE_FASTSYNC_TX, which keeps
// freeClient from freeing it under the producer: a closed one leaves at the next hand-over.

#include "qdb.h"

// Starts streaming to the first replica that announced it loads a provider's records and waits
// for a snapshot; only that replica is served by this run. Returns 0.
// Requires: the global lock, a storage provider, and such a replica.
int qdbSaveSnapshotForReplication(qdbSaveInfo *rsi);
