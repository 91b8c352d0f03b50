#pragma once
// The points where the snapshot file room joins the rooms below it: FLUSHALL, after which the
// snapshot restarts from the empty data set, and the freeing of a replica that waited for a
// disk snapshot, which may leave that snapshot wanted by nobody. The snapshot room fills the
// table with setQdbHooks() once at start-up (initServer), before any server thread runs; it is
// read without a lock after that and must not change while other threads run.
//
// Thread safety: every hook requires the global lock.

struct client;

struct qdbHooks {
    // FLUSHALL has emptied every database. A background save under way would write data that
    // is gone: it is stopped and waited for; with save points set, the empty data set is saved
    // at once, leaving the dirty counter as it was.
    void (*flushedAll)();
    // c, a replica waiting for the end of a disk snapshot, is being freed. The snapshot stops
    // when no save point wants it and no other replica waits for it.
    void (*replicaLeftSnapshotWait)(client *c);
};

// Replaces the whole table; every member must be set.
void setQdbHooks(const qdbHooks &hooks);
const qdbHooks &getQdbHooks();
