// Replication. Only the services the client and reply layers call exist yet, each in its
// least form until the replication subsystem lands here.

#include "replication.h"

#include "networking.h"
#include "server.h"

#include <cstring>

#include "util.h"

// The fields: hash, key dup, value dup, key compare, key destructor, value destructor,
// expand allowed, async free.
dictType replScriptCacheDictType = {dictSdsCaseHash, nullptr, nullptr, dictSdsKeyCaseCompare, dictSdsDestructor,
                                    nullptr, nullptr, nullptr};
dictType metadataDictType = {dictSdsHash, nullptr, nullptr, dictSdsKeyCompare, dictSdsDestructor, dictSdsDestructor,
                             nullptr, nullptr};

void changeReplicationId() {
    getRandomHexChars(g_pserver->replid, CONFIG_RUN_ID_SIZE);
    g_pserver->replid[CONFIG_RUN_ID_SIZE] = '\0';
    saveMasterStatusToStorage(false);
}

void clearReplicationId2() {
    memset(g_pserver->replid2, '0', CONFIG_RUN_ID_SIZE);
    g_pserver->replid2[CONFIG_RUN_ID_SIZE] = '\0';
    g_pserver->second_replid_offset = -1;
    saveMasterStatusToStorage(false);
}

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

// Not yet built: no client waits for replica acknowledgements.
void processClientsWaitingReplicas() {}

// Not yet built: no failover is in progress.
void updateFailoverStatus() {}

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

// Not yet built: without a storage provider there is nowhere to save the master status.
void saveMasterStatusToStorage(bool) {}

// Not yet built: no master record exists to take the configured credentials.
void updateMasterAuth() {}

// Not yet built: WAIT comes with replication, so no client is on the wait list.
void unblockClientWaitingReplicas(client *) { serverPanic("Not yet built: no client waits for replicas."); }

// Not yet built: no replica acknowledges an offset yet.
int replicationCountAcksByOffset(long long) { return 0; }
