// Replication. Only the services the client and reply layers call exist yet, each in its
// least form until the replication subsystem lands here.

#include "server.h"
#include <cstring>

#include "util.h"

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
