// Replication, the replica's loading of a payload straight from the master's socket, and the
// forwarding of keys an active replica loads to its own replicas.

#include "replicaload.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "activerepl.h"
#include "aof.h"
#include "connection.h"
#include "db.h"
#include "modulehooks.h"
#include "propagate.h"
#include "replbacklog.h"
#include "rio.h"
#include "serverlog.h"
#include "syncpayload.h"
#include "util.h"

namespace {

void replicationEmptyDbCallback(void *) { replicationSendNewlineToMaster(); }

int emptyDbFlags() { return g_pserver->repl_slave_lazy_flush ? EMPTYDB_ASYNC : EMPTYDB_NO_FLAGS; }

}  // namespace

bool useDisklessLoad() {
    bool fSocket;
    switch (g_pserver->repl_diskless_load) {
    case REPL_DISKLESS_LOAD_SWAPDB: fSocket = true; break;
    case REPL_DISKLESS_LOAD_WHEN_DB_EMPTY: fSocket = dbTotalServerKeyCount() == 0; break;
    default: fSocket = false; break;
    }
    // A module value cut by a dropped link would end the server: such modules load from a file.
    if (fSocket && !moduleHooksAllDatatypesHandleErrors()) {
        serverLog(LL_WARNING, "Skipping diskless-load because there are modules that don't handle read errors.");
        fSocket = false;
    }
    return fSocket;
}

bool readSyncBulkPayloadSocket(connection *conn, quarvMaster *mi, qdbSaveInfo &rsi) {
    serverAssert(GlobalLocksAcquired());
    serverAssert(mi->repl_state == REPL_STATE_TRANSFER && mi->repl_transfer_fd == -1);
    if (g_pserver->aof_state != AOF_OFF) stopAppendOnly();
    dbBackup *backup = g_pserver->repl_diskless_load == REPL_DISKLESS_LOAD_SWAPDB ? backupDb() : nullptr;
    // The keyspace below cannot reach the module room: the backup's events are fired here.
    if (backup != nullptr)
        moduleHooksFireServerEvent(MODULE_EVENT_REPL_BACKUP, MODULE_SUBEVENT_REPL_BACKUP_CREATE, nullptr);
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
        if (backup != nullptr) {
            restoreDbBackup(backup);
            moduleHooksFireServerEvent(MODULE_EVENT_REPL_BACKUP, MODULE_SUBEVENT_REPL_BACKUP_RESTORE, nullptr);
        }
        return false;
    }
    updateActiveReplicaMastersFromRsi(&rsi);
    if (backup != nullptr) {
        discardDbBackup(backup, emptyDbFlags(), replicationEmptyDbCallback);
        moduleHooksFireServerEvent(MODULE_EVENT_REPL_BACKUP, MODULE_SUBEVENT_REPL_BACKUP_DISCARD, nullptr);
    }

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

size_t parseCount(const char *rgch, size_t cch, long long *pvalue) {
    if (cch < 2) throw true;
    size_t i = 1;
    if (rgch[i] == '-') ++i;
    while (i < cch && isdigit(static_cast<unsigned char>(rgch[i]))) ++i;
    if (i + 2 > cch) throw true;
    if (rgch[i] != '\r' || rgch[i + 1] != '\n' || !string2ll(rgch + 1, i - 1, pvalue)) {
        serverLog(LL_WARNING, "Bad protocol from MASTER: %.*s", static_cast<int>(std::min<size_t>(i + 2, 64)), rgch);
        throw false;
    }
    return i + 2;
}

namespace {

// Each readable event reads this much at most, this many times.
constexpr size_t kFastSyncReadSize = 16384;
constexpr int kFastSyncReadPasses = 10;

// Feeds the whole tokens at the front of buf to the parser; the bytes taken. Throws as
// parseCount does, a text for a bad token, or the parser's own text.
size_t parseFastSyncTokens(SnapshotPayloadParseState &parser, const char *buf, size_t cch) {
    size_t off = 0;
    for (;;) {
        parser.trimState();
        if (parser.depth() == 0 || off == cch) return off;
        long long n = 0;
        size_t cchLine = 0;
        try {
            cchLine = parseCount(buf + off, cch - off, &n);
        } catch (bool fIncomplete) {
            if (fIncomplete) return off;
            throw;
        }
        switch (buf[off]) {
        case '*':
            if (n < 0) throw "Invalid array size";
            parser.pushArray(n);
            off += cchLine;
            break;
        case '$':
            if (n < 0) throw "Invalid array size";
            if (cch - off < cchLine + static_cast<size_t>(n) + 2) return off;  // the rest comes later
            parser.pushValue(buf + off + cchLine, n);
            off += cchLine + static_cast<size_t>(n) + 2;
            break;
        case ':':
            parser.pushValue(n);
            off += cchLine;
            break;
        default:
            serverLog(LL_WARNING, "Bad protocol from MASTER: %.*s", static_cast<int>(std::min<size_t>(cch - off, 64)),
                      buf + off);
            throw false;
        }
    }
}

}  // namespace

bool readSnapshotBulkPayload(connection *conn, quarvMaster *mi, qdbSaveInfo &rsi) {
    serverAssert(GlobalLocksAcquired());
    serverAssert(mi->master == nullptr);
    if (mi->bulkreadBuffer == nullptr) {
        mi->bulkreadBuffer = sdsempty();
        mi->parseState = new SnapshotPayloadParseState();
        if (g_pserver->aof_state != AOF_OFF) stopAppendOnly();
        if (!g_pserver->fActiveReplica && !g_pserver->enable_multimaster) {
            serverLog(LL_NOTICE, "MASTER <-> REPLICA sync: Flushing old data");
            emptyDb(-1, emptyDbFlags(), replicationEmptyDbCallback);
            // The provider must be empty before the records go straight into it.
            for (int idb = 0; idb < cserver.dbnum; ++idb) g_pserver->db[idb]->flushStorage(false);
        }
    }
    for (int pass = 0; pass < kFastSyncReadPasses; ++pass) {
        // The provider sets the pace: no more reading while it is behind.
        if (mi->parseState->insertsInFlight.load() > 4 * cserver.cthreads) return false;
        const size_t cchHave = sdslen(mi->bulkreadBuffer);
        mi->bulkreadBuffer = sdsMakeRoomFor(mi->bulkreadBuffer, kFastSyncReadSize);
        const int nread = connRead(conn, mi->bulkreadBuffer + cchHave, kFastSyncReadSize);
        if (nread <= 0) {
            if (connGetState(conn) != CONN_STATE_CONNECTED) cancelReplicationHandshake(mi, 1);
            return false;
        }
        sdsIncrLen(mi->bulkreadBuffer, nread);
        mi->repl_transfer_lastio = g_pserver->unixtime;
        try {
            if (sdslen(mi->bulkreadBuffer) > cserver.client_max_querybuf_len)
                throw "Full Sync Streaming Buffer Exceeded (increase client_max_querybuf_len)";
            const size_t cchTaken =
                parseFastSyncTokens(*mi->parseState, mi->bulkreadBuffer, sdslen(mi->bulkreadBuffer));
            sdsrange(mi->bulkreadBuffer, static_cast<ssize_t>(cchTaken), -1);
            if (mi->parseState->depth() != 0) continue;
            rsi.repl_stream_db = static_cast<int>(mi->parseState->getMetaDataLongLong("repl-stream-db"));
            rsi.repl_offset = mi->parseState->getMetaDataLongLong("repl-offset");
            sds replid = mi->parseState->getMetaDataStr("repl-id");
            if (sdslen(replid) == CONFIG_RUN_ID_SIZE) memcpy(rsi.repl_id, replid, CONFIG_RUN_ID_SIZE + 1);
        } catch (const char *szErr) {
            serverLog(LL_WARNING, "%s", szErr);
            cancelReplicationHandshake(mi, 1);
            return false;
        } catch (bool) {
            cancelReplicationHandshake(mi, 1);
            return false;
        }
        serverLog(LL_NOTICE, "Fast sync complete");
        delete mi->parseState;
        mi->parseState = nullptr;
        return true;
    }
    return false;
}
