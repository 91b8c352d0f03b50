// Replication, the replica's loading of a payload straight from the master's socket, and the
// forwarding of keys an active replica loads to its own replicas.

#include "replicaload.h"

#include <cerrno>
#include <cstring>

#include "activerepl.h"
#include "aof.h"
#include "connection.h"
#include "db.h"
#include "propagate.h"
#include "replbacklog.h"
#include "rio.h"
#include "serverlog.h"

namespace {

void replicationEmptyDbCallback(void *) { replicationSendNewlineToMaster(); }

int emptyDbFlags() { return g_pserver->repl_slave_lazy_flush ? EMPTYDB_ASYNC : EMPTYDB_NO_FLAGS; }

}  // namespace

bool useDisklessLoad() {
    switch (g_pserver->repl_diskless_load) {
    case REPL_DISKLESS_LOAD_SWAPDB: return true;
    case REPL_DISKLESS_LOAD_WHEN_DB_EMPTY: return dbTotalServerKeyCount() == 0;
    default: return false;
    }
}

bool readSyncBulkPayloadSocket(connection *conn, quarvMaster *mi, qdbSaveInfo &rsi) {
    serverAssert(GlobalLocksAcquired());
    serverAssert(mi->repl_state == REPL_STATE_TRANSFER && mi->repl_transfer_fd == -1);
    if (g_pserver->aof_state != AOF_OFF) stopAppendOnly();
    dbBackup *backup = g_pserver->repl_diskless_load == REPL_DISKLESS_LOAD_SWAPDB ? backupDb() : nullptr;
    const bool fMerge = g_pserver->fActiveReplica || g_pserver->enable_multimaster;
    if (!fMerge) {
        serverLog(LL_NOTICE, "MASTER <-> REPLICA sync: Flushing old data");
        emptyDb(-1, emptyDbFlags(), replicationEmptyDbCallback);
    }
    connSetReadHandler(conn, nullptr);
    serverLog(LL_NOTICE, "MASTER <-> REPLICA sync: Loading DB in memory");

    rio r;
    rioInitWithConn(&r, conn, static_cast<size_t>(mi->repl_transfer_size));
    // The loader reads on this thread until the payload ends: a stalled master fails the
    // read after repl-timeout rather than hanging the thread.
    connBlock(conn);
    connRecvTimeout(conn, static_cast<long long>(g_pserver->repl_timeout) * 1000);
    // The loader serves events without the global lock: the cron must not time this transfer
    // out and close the connection being read. The receive time-out stands in for it.
    mi->fLoadingFromSocket = true;
    startLoading(static_cast<size_t>(mi->repl_transfer_size), QDB_LOAD_FROM_MASTER);
    int loaded = C_ERR;
    try {
        loaded = qdbLoadRio(&r, QDB_LOAD_FROM_MASTER, &rsi);
    } catch (...) {
        // Shutdown from within the load: the process is ending, only the buffer is ours.
        mi->fLoadingFromSocket = false;
        rioFreeConn(&r, nullptr);
        throw;
    }
    mi->fLoadingFromSocket = false;
    if (loaded != C_OK) {
        stopLoading(false);
        serverLog(LL_WARNING, "Failed trying to load the MASTER synchronization DB from socket");
        rioFreeConn(&r, nullptr);
        cancelReplicationHandshake(mi, 1);
        // Nothing half loaded stays: the databases are empty, or as they were with swapdb.
        emptyDb(-1, emptyDbFlags(), replicationEmptyDbCallback);
        if (backup != nullptr) restoreDbBackup(backup);
        return false;
    }
    updateActiveReplicaMastersFromRsi(&rsi);
    if (backup != nullptr) discardDbBackup(backup, emptyDbFlags(), replicationEmptyDbCallback);

    if (mi->fEofMark) {
        char mark[REPL_EOF_MARK_SIZE];
        if (rioRead(&r, mark, REPL_EOF_MARK_SIZE) == 0 || memcmp(mark, mi->eofmark, REPL_EOF_MARK_SIZE) != 0) {
            stopLoading(false);
            serverLog(LL_WARNING, "Replication stream EOF marker is broken");
            rioFreeConn(&r, nullptr);
            cancelReplicationHandshake(mi, 1);
            return false;
        }
    }
    stopLoading(true);
    rioFreeConn(&r, nullptr);
    connNonBlock(conn);
    connRecvTimeout(conn, 0);
    return true;
}

