// The keyspace as a client reads it. See clientdb.h for the contract.

#include "clientdb.h"

#include <algorithm>

#include "client.h"
#include "server.h"

int selectDb(client *c, int id) {
    if (id < 0 || id >= cserver.dbnum) return C_ERR;
    c->db = g_pserver->db[id];
    return C_OK;
}

const quarvDbPersistentDataSnapshot *snapshotForRead(client *c, qobj *const *keys, int count, AeLocker &locker) {
    if (GlobalLocksAcquired()) return nullptr;
    quarvDb *db = c->db;
    const quarvDbPersistentDataSnapshot *&psnapshot = serverTL->rgdbSnapshot[db->idxSnapshotCache];
    SnapshotReadVerdict verdict = SnapshotReadVerdict::Stale;
    if (psnapshot != nullptr) {
        verdict = snapshotReadVerdict(db, psnapshot, keys, count, c->mvccCheckpoint, getMonotonicUs());
        if (verdict == SnapshotReadVerdict::Serve) {
            c->mvccCheckpoint = std::max(c->mvccCheckpoint, psnapshot->mvccCheckpoint());
            return psnapshot;
        }
    }
    if (c->lock.fOwnLock())
        locker.arm(c);
    else
        locker.arm(nullptr);
    if (psnapshot != nullptr && verdict == SnapshotReadVerdict::Stale) {
        db->endSnapshot(psnapshot);
        psnapshot = nullptr;
    }
    // A snapshot changed above only for these keys stays: it still serves other reads.
    if (psnapshot == nullptr) {
        // Any fresh one will do, reused when another thread made it: the keys are checked
        // next. Asking for one newer than the client would stack a level per request.
        psnapshot = db->createSnapshot(0, true);
        if (psnapshot == nullptr) {
            // Refused (memory or nesting): no more lock-free reads until the thread sleeps.
            serverTL->disable_async_commands = true;
        } else if (snapshotReadVerdict(db, psnapshot, keys, count, c->mvccCheckpoint, getMonotonicUs()) ==
                   SnapshotReadVerdict::Serve) {
            c->mvccCheckpoint = std::max(c->mvccCheckpoint, psnapshot->mvccCheckpoint());
            locker.disarm();
            return psnapshot;
        }
    }
    // The keys are read live. A stamp of its own puts the client past every snapshot made
    // so far, also when changes that move no stamp (expiry, eviction) came after the last.
    c->mvccCheckpoint = incrementMvccTstamp();
    return nullptr;
}

bool FSnapshotMayServe(client *c, qobj *const *keys, int count) {
    const quarvDbPersistentDataSnapshot *psnapshot = serverTL->rgdbSnapshot[c->db->idxSnapshotCache];
    return psnapshot == nullptr || snapshotReadVerdict(c->db, psnapshot, keys, count, c->mvccCheckpoint,
                                                       getMonotonicUs()) == SnapshotReadVerdict::Serve;
}

qobj_roptr lookupKeyRead(client *c, qobj *key, AeLocker &locker) {
    return lookupKeyReadIn(c->db, snapshotForRead(c, &key, 1, locker), key);
}

qobj *objectCommandLookup(client *c, qobj *key) {
    // Asking how a value is stored is no access: no expiry check, no touch, no hit or miss.
    dict_iter itr = c->db->find(key);
    return itr ? static_cast<qobj *>(itr.val()) : nullptr;
}
