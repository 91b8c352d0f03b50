// Replication. Only the services the client and reply layers call exist yet, each in its
// least form until the replication subsystem lands here.

#include "replication.h"

#include "networking.h"
#include "server.h"
#include "storageprovider.h"

#include <cstring>

#include "util.h"

// The fields: hash, key dup, value dup, key compare, key destructor, value destructor,
// expand allowed, async free.
dictType replScriptCacheDictType = {dictSdsCaseHash, nullptr, nullptr, dictSdsKeyCaseCompare, dictSdsDestructor,
                                    nullptr, nullptr, nullptr};
dictType metadataDictType = {dictSdsHash, nullptr, nullptr, dictSdsKeyCompare, dictSdsDestructor, dictSdsDestructor,
                             nullptr, nullptr};

// Not yet built: a fresh random replication id.
void changeReplicationId() {
    getRandomHexChars(g_pserver->replid, CONFIG_RUN_ID_SIZE);
    g_pserver->replid[CONFIG_RUN_ID_SIZE] = '\0';
}

// Not yet built: forget the secondary replication id.
void clearReplicationId2() {
    memset(g_pserver->replid2, '0', CONFIG_RUN_ID_SIZE);
    g_pserver->replid2[CONFIG_RUN_ID_SIZE] = '\0';
    g_pserver->second_replid_offset = -1;
}

// Not yet built: offset to index of the circular backlog.
long long getReplIndexFromOffset(long long offset) {
    return g_pserver->repl_backlog_size > 0 ? offset % g_pserver->repl_backlog_size : 0;
}

// Not yet built: the printable name of a replica.
const char *replicationGetSlaveName(client *c) { return c->conn != nullptr ? getClientPeerId(c) : "<fake>"; }

// Not yet built: no master is configured, so no client is an active master link.
bool FActiveMaster(client *) { return false; }

// Not yet built: no master entries exist.
quarvMaster *MasterInfoFromClient(client *) { return nullptr; }

// Not yet built: caching a lost master link.
void replicationCacheMaster(quarvMaster *, client *) {}

// Not yet built: bookkeeping of a lost master link.
void replicationHandleMasterDisconnection(quarvMaster *) {}

// Not yet built: the count of good replicas for min-replicas-to-write.
void refreshGoodSlavesCount() {}

// Not yet built: logging the latest backlog bytes.
void showLatestBacklog() {}

// Not yet built: ending the replication batch.
void flushReplBacklogToClients() { serverAssert(GlobalLocksAcquired()); }

// Not yet built: no client waits for replica acknowledgements.
void processClientsWaitingReplicas() {}

// Not yet built: no failover is in progress.
void updateFailoverStatus() {}

// Not yet built: no replica or backlog exists to feed.
void replicationFeedSlavesCore(list *, int, qobj **, int) {}

// Not yet built: no master is configured, so no link is broken.
bool FBrokenLinkToMaster(int *pconnected) {
    if (pconnected != nullptr) *pconnected = 0;
    return false;
}

// Not yet built: nothing is replayed from active replication.
bool FInReplicaReplay() { return false; }

bool iAmMaster() {
    // Cluster mode cannot be switched on yet (clusterInit refuses it), so the node flag is
    // never consulted.
    return listLength(g_pserver->masters) == 0 || g_pserver->fActiveReplica;
}

bool expireOwnKeys() { return iAmMaster(); }

// Not yet built: no backlog exists to feed.
void replicationFeedSlavesFromMasterStream(char *, size_t) {}

// Not yet built: no backlog exists to append to.
void feedReplicationBacklog(const void *, size_t) {}

// Not yet built: resizing the replication backlog.
int updateReplBacklogSize(long long, long long, const char **) { return 1; }

// Not yet built: recounting the replicas in good standing.
int updateGoodSlaves(long long, long long, const char **) { return 1; }

// Not yet built: handing the new credentials to each configured master.
int updateMasterAuthConfig(sds, sds, const char **) { return 1; }

// Not yet built: masters named by replicaof lines are kept once replication lands.
quarvMaster *replicationAddMaster(char *, int) { return nullptr; }

// Not yet built: see replicationAddMaster.
void freeMasterInfo(quarvMaster *) {}

// Not yet built: see replicationAddMaster; no master record exists to describe.
sds replicationMasterAddress(const quarvMaster *) { return sdsempty(); }

// Not yet built: the replication cron.
void replicationCron() {}

// Not yet built: no fork is left pending for replicas.
void replicationStartPendingFork() {}

void saveMasterStatusToStorage(bool fShutdown) {
    if (g_pserver->m_pstorageFactory == nullptr || g_pserver->metadataDb == nullptr) return;
    static const char c_replid[] = "repl-id", c_reploff[] = "repl-offset";
    // The metadata writer says "replaces" for every write, the first one included.
    g_pserver->metadataDb->insert(c_replid, sizeof(c_replid) - 1, g_pserver->replid, sizeof(g_pserver->replid), true);
    // An offset is only good for the id it belongs to at a clean stop: a crash may lose writes.
    if (fShutdown) {
        long long off = g_pserver->master_repl_offset;
        g_pserver->metadataDb->insert(c_reploff, sizeof(c_reploff) - 1, &off, sizeof(off), true);
    } else {
        g_pserver->metadataDb->erase(c_reploff, sizeof(c_reploff) - 1);
    }
    // Not yet built: "repl-stream-db", the stream database of the first master's link, comes
    // with masters.
}

// Not yet built: no master record exists to take the configured credentials.
void updateMasterAuth() {}

// Not yet built: WAIT comes with replication, so no client is on the wait list.
void unblockClientWaitingReplicas(client *) { serverPanic("Not yet built: no client waits for replicas."); }

// Not yet built: no replica acknowledges an offset yet.
int replicationCountAcksByOffset(long long) { return 0; }
