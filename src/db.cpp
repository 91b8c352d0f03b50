// The keyspace. Only the services the server core calls exist yet.

#include "server.h"

// Not yet built: without an epoch to wait for, a finished rehash step is freed at once.
void dictGCAsyncFree(dictAsyncRehashCtl *ctl) { delete ctl; }

// Not yet built: the collectors come with the snapshot class; until then nothing is
// deferred, so there is no epoch to open.
serverGarbageCollector::Epoch gcStartEpoch() { return serverGarbageCollector::Epoch(); }

// Not yet built: see gcStartEpoch.
void gcEndEpoch(serverGarbageCollector::Epoch &epoch, bool) { epoch.reset(); }

// Not yet built: nothing waits in a collector.
bool gcHasGarbage() { return false; }

// Not yet built: the databases' change-tracking counters.
void trackChangesAllDbs() { serverAssert(GlobalLocksAcquired()); }

// Not yet built: no read snapshot is ever cached on a thread.
uint64_t snapshotMvccCheckpoint(const quarvDbPersistentDataSnapshot *) { return 0; }

// Not yet built: see snapshotMvccCheckpoint.
void dbEndSnapshot(int, const quarvDbPersistentDataSnapshot *) {}

// Not yet built: no storage provider backs a database.
bool dbProcessChanges(int) { return false; }

// Not yet built: see dbProcessChanges.
void dbCommitChanges(int) {}

// Not yet built in full: key positions from the row's procedure or its fixed positions.
int getKeysFromCommand(quarvCommand *cmd, qobj **argv, int argc, getKeysResult *result) {
    if (result->keys == nullptr) result->keys = result->keysbuf;
    result->numkeys = 0;
    if (cmd->getkeys_proc != nullptr && !(cmd->flags & CMD_MODULE_COMMAND))
        return cmd->getkeys_proc(cmd, argv, argc, result);
    if (cmd->firstkey == 0) return 0;
    const int last = cmd->lastkey < 0 ? argc + cmd->lastkey : cmd->lastkey;
    const int step = cmd->keystep > 0 ? cmd->keystep : 1;
    const int count = last >= cmd->firstkey ? (last - cmd->firstkey) / step + 1 : 0;
    if (count > result->size) {
        result->keys = static_cast<int *>(zmalloc(sizeof(int) * count));
        result->size = count;
    }
    for (int j = cmd->firstkey; j <= last; j += step) {
        // Positions past the arguments: the caller checked the arity, so nothing is a key.
        if (j >= argc) {
            result->numkeys = 0;
            return 0;
        }
        result->keys[result->numkeys++] = j;
    }
    return result->numkeys;
}

void getKeysFreeResult(getKeysResult *result) {
    if (result->keys != nullptr && result->keys != result->keysbuf) zfree(result->keys);
    result->keys = nullptr;
}
