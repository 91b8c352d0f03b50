// Replication, the replica's side: master records, REPLICAOF, the link and its handshake, the
// payload of a full resynchronisation, the master client and the cached master.

#include "replica.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "activerepl.h"
#include "aof.h"
#include "bio.h"
#include "blocked.h"
#include "childprocess.h"
#include "clientdb.h"
#include "commands.h"
#include "connection.h"
#include "db.h"
#include "modulehooks.h"
#include "multi.h"
#include "networking.h"
#include "procenv.h"
#include "propagate.h"
#include "qdb.h"
#include "replbacklog.h"
#include "replicaload.h"
#include "replication.h"
#include "replies.h"
#include "serverlog.h"
#include "storageprovider.h"
#include "syncpayload.h"
#include "tls.h"
#include "util.h"

namespace {

// Every synchronous read and write of the handshake waits this long at most.
constexpr long long kSyncIoTimeoutMs = 5000;
// The payload goes to the temporary file in pieces of this size, one per readable event.
constexpr size_t kTransferChunk = 16 * 1024;
// The temporary file is pushed to disk every this many bytes, so the final fsync is short.
constexpr long long kTransferFsyncBytes = 8 * 1024 * 1024;

// PSYNC outcomes (slaveTryPartialResynchronization).
enum class Psync { WriteError, Wait, Continue, FullResync, NotSupported, TryLater };

// The index comes from pointer subtraction, so serverTL must point into g_pserver->rgthreadvar.
// During start-up it can be null, which is why replicationAddMaster tests it before any path that
// leads here.
int currentIel() { return static_cast<int>(serverTL - g_pserver->rgthreadvar); }

// Valid only while the connection is still the link's own, from connectWithMaster to the end of
// the transfer. Null means the attempt was undone. Once a master client takes the connection over,
// the private data is that client, and this cast would be wrong.
quarvMaster *masterOfConnection(connection *conn) { return static_cast<quarvMaster *>(connGetPrivateData(conn)); }

// Depends on the numeric order of the REPL_STATE_ constants: a new handshake state has to be
// placed between these two. REPL_STATE_CONNECTING lies outside the test, so callers that want it
// check it separately.
bool inHandshake(const quarvMaster *mi) {
    return mi->repl_state >= REPL_STATE_RECEIVE_PING_REPLY && mi->repl_state <= REPL_STATE_RECEIVE_PSYNC_REPLY;
}

// The replicas of this server resynchronise after its data changed under them.
void disconnectReplicas() {
    listIter li;
    listRewind(g_pserver->slaves, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) freeClientAsync(static_cast<client *>(listNodeValue(ln)));
}

// This server takes a new replication id, keeping the old one valid up to its offset, so that
// its own replicas can continue partially.
void shiftReplicationId() {
    // The copy must come before changeReplicationId, which replaces replid. The limit is the first
    // offset that no longer belongs to the old id: with master_repl_offset at 1000 it becomes
    // 1001, which is what a replica that has applied 1000 bytes asks for.
    memcpy(g_pserver->replid2, g_pserver->replid, sizeof(g_pserver->replid));
    g_pserver->second_replid_offset = g_pserver->master_repl_offset + 1;
    changeReplicationId();
    serverLog(LL_WARNING, "Setting secondary replication ID to %s, valid up to offset: %lld. New replication ID is %s",
              g_pserver->replid2, g_pserver->second_replid_offset, g_pserver->replid);
}

// ---- Synchronous commands on the link ----

sds sendCommandRaw(connection *conn, sds cmd) {
    // Returns null on success, else a new error string that the caller frees. cmd stays the
    // caller's in both cases.
    if (connSyncWrite(conn, cmd, static_cast<ssize_t>(sdslen(cmd)), kSyncIoTimeoutMs) == -1)
        return sdscatprintf(sdsempty(), "-Writing to master: %s", connGetLastError(conn));
    return nullptr;
}

// Null on success, else an error text beginning with "-".
sds sendCommandArgv(connection *conn, int argc, const char **argv) {
    // Builds the protocol's array form, so PING alone becomes "*1\r\n$4\r\nPING\r\n". Lengths come
    // from strlen, so an argument cannot carry a zero byte.
    sds cmd = sdscatprintf(sdsempty(), "*%d\r\n", argc);
    for (int i = 0; i < argc; i++) {
        cmd = sdscatprintf(cmd, "$%zu\r\n", strlen(argv[i]));
        cmd = sdscatlen(cmd, argv[i], strlen(argv[i]));
        cmd = sdscatlen(cmd, "\r\n", 2);
    }
    sds err = sendCommandRaw(conn, cmd);
    sdsfree(cmd);
    return err;
}

// The argument count is taken from the pack, so no terminating null is passed. Every argument has
// to convert to const char *; numbers are formatted by the caller first, as sendHandshake does
// with the port.
template <typename... Args> sds sendCommand(connection *conn, Args... args) {
    const char *argv[] = {args...};
    return sendCommandArgv(conn, static_cast<int>(sizeof...(Args)), argv);
}

// One answer line; an error answer ("-Reading from master: ...") when the read failed.
sds receiveSynchronousResponse(quarvMaster *mi, connection *conn) {
    // The caller frees the result. Because a failed read also gives a text beginning with "-", the
    // handshake states treat a timeout like an error answer: fatal for AUTH, merely logged for the
    // listening port.
    char buf[256];
    if (connSyncReadLine(conn, buf, sizeof(buf), kSyncIoTimeoutMs) == -1)
        return sdscatprintf(sdsempty(), "-Reading from master: %s", strerror(errno));
    // Moved only by a successful read. replicationCronMasters measures the handshake's silence
    // from this time.
    mi->repl_transfer_lastio = g_pserver->unixtime;
    return sdsnew(buf);
}

// For "+OK active-replica" the leading "+" is skipped, the rest is split at spaces, and the words
// "OK" and "active-replica" are compared in turn; unknown words are ignored. Both flags are
// cleared first, so that a record reused for another master does not keep the former one's
// abilities.
void parseMasterCapa(quarvMaster *mi, sds reply) {
    if (sdslen(reply) == 0 || reply[0] != '+') return;
    mi->isActive = false;
    mi->isRocksdbSnapshotRepl = false;
    int count = 0;
    sds *words = sdssplitlen(reply + 1, static_cast<ssize_t>(sdslen(reply) - 1), " ", 1, &count);
    for (int i = 0; i < count; i++) {
        if (!strcasecmp(words[i], "active-replica"))
            mi->isActive = true;
        else if (!strcasecmp(words[i], "rocksdb-snapshot-save"))
            mi->isRocksdbSnapshotRepl = true;
    }
    sdsfreesplitres(words, count);
}

// ---- The connection ----

int connectWithMaster(quarvMaster *mi);

// The connection is closed on the thread that made it; a late event finds no record.
void undoConnectWithMaster(quarvMaster *mi) {
    connection *conn = mi->repl_transfer_s;
    // Cleared before the close, because the close may happen later on another thread. Until then
    // an event can still fire there, and syncWithMaster and readSyncBulkPayload return at once on
    // a null record.
    connSetPrivateData(conn, nullptr);
    mi->repl_transfer_s = nullptr;
    if (mi->ielReplTransfer == currentIel()) {
        connClose(conn);
    } else {
        // The lambda captures the connection by value and not mi, since the record may have been
        // freed by the time the other thread runs it.
        const int res = aePostFunction(
            g_pserver->rgthreadvar[mi->ielReplTransfer].el, [conn] { connClose(conn); }, false);
        serverAssert(res == AE_OK);
    }
}

// Removal needs both an open descriptor and a name that is not empty. An empty name marks a file
// already renamed to the snapshot's name; without that test, cancelling after the rename would
// delete the server's snapshot. Calling this with no transfer file is harmless, and both fields
// end up cleared.
void closeTransferFile(quarvMaster *mi, bool fUnlink) {
    if (mi->repl_transfer_fd != -1) {
        close(mi->repl_transfer_fd);
        mi->repl_transfer_fd = -1;
        if (fUnlink && mi->repl_transfer_tmpfile != nullptr && mi->repl_transfer_tmpfile[0] != '\0')
            bg_unlink(mi->repl_transfer_tmpfile);
    }
    zfree(mi->repl_transfer_tmpfile);
    mi->repl_transfer_tmpfile = nullptr;
}

// Frees a fast-sync transfer's buffer and parser; the parser first waits for the batches it
// handed over.
void discardFastSyncState(quarvMaster *mi) {
    // The parser goes first and the buffer second. Both may be null, so this also serves transfers
    // that never used the fast path.
    delete mi->parseState;
    mi->parseState = nullptr;
    sdsfree(mi->bulkreadBuffer);
    mi->bulkreadBuffer = nullptr;
}

// Leaves repl_state at REPL_STATE_TRANSFER: cancelReplicationHandshake, its caller, moves it on.
// Until then the state does not match the fields cleared here.
void replicationAbortSyncTransfer(quarvMaster *mi) {
    serverAssert(mi->repl_state == REPL_STATE_TRANSFER);
    undoConnectWithMaster(mi);
    closeTransferFile(mi, true);
    discardFastSyncState(mi);
}

// A failed handshake: the connection goes, the cron (or the caller) reconnects.
void failHandshake(quarvMaster *mi, connection *conn) {
    // Closes the connection directly instead of going through undoConnectWithMaster, because it is
    // called from syncWithMaster, the connection's own handler. The caller must return right after
    // it without touching conn.
    connSetPrivateData(conn, nullptr);
    connClose(conn);
    mi->repl_transfer_s = nullptr;
    closeTransferFile(mi, true);
    mi->repl_state = REPL_STATE_CONNECT;
}

// ---- The master client ----

void replicationCreateMasterClient(quarvMaster *mi, connection *conn, int dbid) {
    // Builds the client from what the record learned in the handshake: initial offset, replication
    // id and uuid, so these must be set before the call. A null conn gives a client without a
    // link, used to synthesise a cached master, and it is assigned to the main event loop.
    serverAssert(mi->master == nullptr);
    client *c = createClient(conn, conn != nullptr ? currentIel() : IDX_EVENT_LOOP_MAIN);
    // From here the connection's private data is the client and no longer the record, so
    // masterOfConnection must not be used on it again.
    if (conn != nullptr) serverAssert(connGetPrivateData(conn) == c);
    c->flags.fetch_or(CLIENT_MASTER);
    c->authenticated = 1;
    c->user = nullptr;
    // The three offsets start equal, since nothing of the stream has been read or applied beyond
    // the payload. read_reploff then runs ahead as bytes arrive, and reploff follows as they are
    // applied.
    c->repl.reploff = c->repl.read_reploff = mi->master_initial_offset;
    c->repl.reploff_cmd = c->repl.reploff;
    memcpy(c->uuid, mi->master_uuid, sizeof(c->uuid));
    // The uuid is moved rather than shared, so the next handshake does not start with the previous
    // master's value.
    memset(mi->master_uuid, 0, sizeof(mi->master_uuid));
    memcpy(c->repl.replid, mi->master_replid, sizeof(mi->master_replid));
    // A master that announced no offset cannot take acknowledgements.
    if (c->repl.reploff == -1) c->flags.fetch_or(CLIENT_PRE_PSYNC_PEER);
    // A dbid of -1, or one beyond this server's databases, leaves the database the client was
    // created with.
    if (dbid >= 0 && dbid < cserver.dbnum) selectDb(c, dbid);
    mi->master = c;
}

// Does nothing when there is none. Code that installs a new cached master calls this first,
// otherwise the earlier client would be lost without being freed.
void replicationDiscardCachedMaster(quarvMaster *mi) {
    if (mi->cached_master == nullptr) return;
    serverLog(LL_NOTICE, "Discarding previously cached master state.");
    // Without the flag, freeing it is not taken for the loss of a master link.
    mi->cached_master->flags.fetch_and(~CLIENT_MASTER);
    freeClientAsync(mi->cached_master);
    mi->cached_master = nullptr;
}

}  // namespace

void replicationCacheMasterUsingMyself(quarvMaster *mi, int dbid) {
    serverLog(LL_NOTICE,
              "Before turning into a replica, using my own master parameters to synthesize a cached master: I may be "
              "able to synchronize with the new master with just a partial transfer.");
    replicationDiscardCachedMaster(mi);
    // The server's own offset stands in for a master's. At 500, the next PSYNC sends this server's
    // id and offset 501, which a new master sharing that history can answer with a partial
    // resynchronisation.
    mi->master_initial_offset = g_pserver->master_repl_offset;
    replicationCreateMasterClient(mi, nullptr, dbid);
    client *c = mi->master;
    std::lock_guard<fastlock> lock(c->lock);
    // Replaces the id that replicationCreateMasterClient copied from the record, which belongs to
    // an earlier master or to none.
    memcpy(c->repl.replid, g_pserver->replid, sizeof(g_pserver->replid));
    // The client passes through mi->master only because the creator stores it there. It is
    // unlinked and moved to cached_master before the function returns, so the record never looks
    // connected.
    unlinkClient(c);
    mi->cached_master = c;
    mi->master = nullptr;
}

// Unlike replicationCacheMasterUsingMyself, this takes the id and offset from mi->master_replid
// and mi->master_initial_offset, so the caller must have filled them in. The database is left at
// the client's default.
void replicationCacheMasterUsingMaster(quarvMaster *mi) {
    replicationDiscardCachedMaster(mi);
    replicationCreateMasterClient(mi, nullptr, -1);
    client *c = mi->master;
    std::lock_guard<fastlock> lock(c->lock);
    unlinkClient(c);
    mi->cached_master = c;
    mi->master = nullptr;
}

namespace {

// A master client owned by another thread cannot be freed here: a clone made on this thread
// becomes the cached master, and the first is freed on its own thread.
void replicationCreateCachedMasterClone(quarvMaster *mi) {
    serverLog(LL_NOTICE, "Creating cache clone of our master");
    client *old = mi->master;
    // A client that is blocked or met a protocol error is given up instead of cloned, which costs
    // the partial resynchronisation. mi->master is cleared before the disconnection is handled, so
    // the link counts as down from now.
    if (old->flags & (CLIENT_BLOCKED | CLIENT_PROTO_ERROR)) {
        old->flags.fetch_and(~CLIENT_MASTER);
        freeClientAsync(old);
        mi->master = nullptr;
        replicationHandleMasterDisconnection(mi);
        return;
    }
    // Made for the current thread because replicationCacheMaster asserts that the client belongs
    // to the thread calling it.
    client *c = createClient(nullptr, currentIel());
    {
        std::lock_guard<fastlock> lock(old->lock);
        // Only the link's own marks: the others describe the old client's thread and output.
        c->flags.fetch_or(old->flags & (CLIENT_MASTER | CLIENT_PRE_PSYNC_PEER));
        c->authenticated = old->authenticated;
        c->user = old->user;
        c->repl.reploff = old->repl.reploff;
        // The applied offset is copied, not the old read offset, because the old client's
        // unapplied input is not copied either. With 950 bytes read and 900 applied, the clone
        // stands at 900 and the next PSYNC asks for 901.
        c->repl.read_reploff = old->repl.reploff;
        c->repl.reploff_cmd = old->repl.reploff;
        memcpy(c->uuid, old->uuid, sizeof(c->uuid));
        memcpy(c->repl.replid, old->repl.replid, sizeof(c->repl.replid));
        // The stream names its database only when it changes, so a continued stream needs the
        // database that was selected when the link broke.
        if (old->db != nullptr && old->db->id >= 0 && old->db->id < cserver.dbnum) selectDb(c, old->db->id);
        old->flags.fetch_and(~CLIENT_MASTER);
    }
    freeClientAsync(old);
    // Must precede replicationCacheMaster, which asserts that the client it caches is the record's
    // current master.
    mi->master = c;
    replicationCacheMaster(mi, c);
}

// Drops the live master client, keeping it as the cached master where possible.
void disconnectMaster(quarvMaster *mi) {
    // When this returns, the record has no live master, which replicationAddMaster asserts.
    // Handling the loss also starts a new connection if masterhost is still set and the server is
    // not an active replica, so callers that do not want one clear masterhost first.
    if (mi->master == nullptr) return;
    client *c = mi->master;
    if (c->conn != nullptr && !FCorrectThread(c)) {
        replicationCreateCachedMasterClone(mi);
        return;
    }
    freeClient(c);
    // A record that still points at c has not been through the disconnection path, so the clone
    // route carries its state over instead.
    if (mi->master == c) replicationCreateCachedMasterClone(mi);
}

// The reverse of replicationCacheMaster: the client that was unlinked there is given the new
// connection, and its offsets, id and database continue where they stopped. If a handler cannot be
// installed the client is only scheduled for freeing, so the record still refers to it on return.
void replicationResurrectCachedMaster(quarvMaster *mi, connection *conn) {
    client *c = mi->cached_master;
    mi->cached_master = nullptr;
    mi->master = c;
    std::lock_guard<fastlock> lock(c->lock);
    // The client moves to the thread that ran the handshake, since that thread serves the new
    // connection.
    c->iel = currentIel();
    c->conn = conn;
    connSetPrivateData(conn, c);
    // Close marks may be left from the loss of the old link, and would end the new one as well.
    c->flags.fetch_and(~(CLIENT_CLOSE_WHEN_SENT | CLIENT_CLOSE_ASAP));
    c->authenticated = 1;
    // Without a fresh time, masterSilent would measure from before the break and the next cron
    // pass could drop the new link.
    c->lastinteraction = g_pserver->unixtime;
    mi->repl_state = REPL_STATE_CONNECTED;
    mi->repl_down_since = 0;
    c->repl.repl_down_since = 0;
    moduleHooksFireServerEvent(MODULE_EVENT_MASTER_LINK_CHANGE, MODULE_SUBEVENT_MASTER_LINK_UP, nullptr);
    linkClient(c);
    if (connSetReadHandler(conn, readQueryFromClient, true) == C_ERR) {
        serverLog(LL_WARNING, "Error resurrecting the cached master, impossible to add the readable handler: %s",
                  strerror(errno));
        freeClientAsync(c);
        return;
    }
    // Output the client still holds would otherwise wait for the next reply to install a writer.
    if (clientHasPendingReplies(c) && connSetWriteHandler(conn, sendReplyToClient, true) == C_ERR) {
        serverLog(LL_WARNING, "Error resurrecting the cached master, impossible to add the writable handler: %s",
                  strerror(errno));
        freeClientAsync(c);
    }
}

// ---- PSYNC ----

Psync slaveTryPartialResynchronization(quarvMaster *mi, connection *conn, bool fReadReply) {
    // Called twice per attempt. With fReadReply false it writes the command and returns Wait or
    // WriteError; with true it reads the answer and returns the outcome, or Wait when the line was
    // empty. Only Continue leaves the link fully set up; for the others syncWithMaster does the
    // rest.
    if (!fReadReply) {
        // Stays -1 unless a +FULLRESYNC answer supplies an offset. After a fallback to SYNC the
        // master client is therefore created with -1 and marked CLIENT_PRE_PSYNC_PEER, which stops
        // the periodic acknowledgements.
        mi->master_initial_offset = -1;
        // "?" with offset -1 is the protocol's way to ask for a full resynchronisation.
        const char *replid = "?";
        char offset[LONG_STR_SIZE] = "-1";
        if (mi->cached_master != nullptr) {
            replid = mi->cached_master->repl.replid;
            // reploff is the last byte applied, so the request names the one after it: 1000
            // applied asks for 1001.
            snprintf(offset, sizeof(offset), "%lld", mi->cached_master->repl.reploff + 1);
            serverLog(LL_NOTICE, "Trying a partial resynchronization (request %s:%s).", replid, offset);
        } else {
            serverLog(LL_NOTICE, "Partial resynchronization not possible (no cached master)");
        }
        // The target of a coordinated failover is told to become the master.
        sds err = g_pserver->failover_state == FAILOVER_IN_PROGRESS
                      ? sendCommand(conn, "PSYNC", replid, offset, "FAILOVER")
                      : sendCommand(conn, "PSYNC", replid, offset);
        if (err != nullptr) {
            serverLog(LL_WARNING, "Unable to send PSYNC to master: %s", err);
            sdsfree(err);
            connSetReadHandler(conn, nullptr);
            return Psync::WriteError;
        }
        return Psync::Wait;
    }

    sds reply = receiveSynchronousResponse(mi, conn);
    // An empty line is the master's sign of life while it prepares its answer. The read handler
    // stays in place, and the state is not advanced, so the next event reads again.
    if (sdslen(reply) == 0) {
        sdsfree(reply);
        return Psync::Wait;
    }
    // The answer is complete, so syncWithMaster must not see what follows. Continue installs the
    // client's reader, a transfer installs readSyncBulkPayload, and the other outcomes close the
    // connection or go on to SYNC.
    connSetReadHandler(conn, nullptr);

    if (!strncmp(reply, "+FULLRESYNC", 11)) {
        const char *replid = strchr(reply, ' ');
        const char *offset = replid != nullptr ? strchr(replid + 1, ' ') : nullptr;
        // replid and offset point at the two spaces of "+FULLRESYNC <id> <offset>", so the
        // distance between them less one is the length of the id. strtoll below skips the space
        // before the number.
        if (replid != nullptr && offset != nullptr && offset - replid - 1 == CONFIG_RUN_ID_SIZE) {
            memcpy(mi->master_replid, replid + 1, CONFIG_RUN_ID_SIZE);
            mi->master_replid[CONFIG_RUN_ID_SIZE] = '\0';
            mi->master_initial_offset = strtoll(offset, nullptr, 10);
            serverLog(LL_NOTICE, "Full resync from master: %s:%lld", mi->master_replid, mi->master_initial_offset);
        } else {
            serverLog(LL_WARNING, "Master replied with wrong +FULLRESYNC syntax.");
            // The resynchronisation goes ahead even so, with an empty id and the initial offset
            // still -1.
            memset(mi->master_replid, 0, sizeof(mi->master_replid));
        }
        replicationDiscardCachedMaster(mi);
        sdsfree(reply);
        return Psync::FullResync;
    }

    // Accepted only with a cached master, because that client is what gets revived. Without one,
    // the answer falls through to the unexpected replies below.
    if (!strncmp(reply, "+CONTINUE", 9) && mi->cached_master != nullptr) {
        serverLog(LL_NOTICE, "Successful partial resynchronization with master.");
        const char *start = reply + 9;
        const char *end = reply + 9;
        while (end[0] != '\r' && end[0] != '\n' && end[0] != '\0') end++;
        // The id is optional. "+CONTINUE" alone gives a length of 0 and keeps the current id,
        // while a space and an id give CONFIG_RUN_ID_SIZE + 1.
        if (end - start == CONFIG_RUN_ID_SIZE + 1) {
            char newid[CONFIG_RUN_ID_SIZE + 1];
            memcpy(newid, start + 1, CONFIG_RUN_ID_SIZE);
            newid[CONFIG_RUN_ID_SIZE] = '\0';
            client *cached = mi->cached_master;
            if (strcmp(newid, cached->repl.replid) != 0) {
                serverLog(LL_WARNING, "Master replication ID changed to %s", newid);
                // The history up to here stays valid under the old id, so this server's own
                // replicas can still ask for it by that name. The copy has to be made before the
                // cached client's id is overwritten.
                memcpy(g_pserver->replid2, cached->repl.replid, sizeof(g_pserver->replid2));
                g_pserver->second_replid_offset = g_pserver->master_repl_offset + 1;
                if (!g_pserver->fActiveReplica) {
                    memcpy(g_pserver->replid, newid, sizeof(g_pserver->replid));
                    memcpy(cached->repl.replid, newid, sizeof(newid));
                    // The replicas have to connect again to learn the new id; the secondary id
                    // kept above lets them continue partially.
                    disconnectReplicas();
                }
            }
        }
        sdsfree(reply);
        replicationResurrectCachedMaster(mi, conn);
        // The backlog is made inside a batch because creating it re-anchors the open batch at the
        // new buffer.
        if (g_pserver->repl_backlog == nullptr) withReplicationBatch([] { createReplicationBacklog(); });
        return Psync::Continue;
    }

    if (!strncmp(reply, "-NOMASTERLINK", 13) || !strncmp(reply, "-LOADING", 8)) {
        serverLog(LL_NOTICE, "Master is currently unable to PSYNC but should be in the future: %s", reply);
        // The cached master is kept here, so the next attempt can still ask for a partial
        // resynchronisation. The NotSupported path below discards it.
        sdsfree(reply);
        return Psync::TryLater;
    }

    if (!strncmp(reply, "-ERR", 4))
        serverLog(LL_NOTICE, "Master does not support PSYNC or is in error state (reply: %s)", reply);
    else
        serverLog(LL_WARNING, "Unexpected reply to PSYNC from master: %s", reply);
    sdsfree(reply);
    replicationDiscardCachedMaster(mi);
    return Psync::NotSupported;
}

// ---- The payload ----

void readSyncBulkPayload(connection *conn);

// Runs while old data is being emptied, when the link is otherwise silent, so that the master does
// not take this replica for dead.
void replicationEmptyDbCallback(void *) { replicationSendNewlineToMaster(); }

void restartAOFAfterSYNC() {
    // Blocks the calling thread for up to nine seconds: ten attempts with a pause after each of
    // the first nine. The process then exits rather than serve without the persistence it was
    // configured for.
    for (int attempt = 1;; attempt++) {
        if (startAppendOnly() == C_OK) return;
        if (attempt == 10) break;
        serverLog(LL_WARNING,
                  "Failed enabling the AOF after successful master synchronization! Trying it again in one second.");
        sleep(1);
    }
    serverLog(LL_WARNING,
              "FATAL: this replica instance finished the synchronization with its master, but the AOF can't be turned "
              "on. Exiting now.");
    exit(1);
}

// Keeps the last REPL_EOF_MARK_SIZE bytes received, across reads.
void updateLastBytes(quarvMaster *mi, const char *buf, size_t len) {
    // Keeps a sliding window, since the mark can be split over several reads. For a 40-byte mark
    // and a read of 10 bytes, keep is 30: the newest 30 old bytes move to the front and the 10 new
    // ones follow. The regions can overlap, hence memmove.
    if (len >= REPL_EOF_MARK_SIZE) {
        memcpy(mi->lastbytes, buf + len - REPL_EOF_MARK_SIZE, REPL_EOF_MARK_SIZE);
    } else {
        const size_t keep = REPL_EOF_MARK_SIZE - len;
        memmove(mi->lastbytes, mi->lastbytes + len, keep);
        memcpy(mi->lastbytes + keep, buf, len);
    }
}

// The size line, then the payload into the temporary file; true once the file is loaded.
bool readSyncBulkPayloadQdb(connection *conn, quarvMaster *mi, qdbSaveInfo &rsi) {
    // Each readable event does one step: the size line first, then one piece of the payload, and
    // on the last piece the load itself. False means either that more is to come or that the
    // transfer was cancelled, so the caller just returns and must not assume the connection still
    // exists.
    serverAssert(mi->master == nullptr);
    rsi.fForceSetKey = g_pserver->fActiveReplica ? 1 : 0;

    // The path was chosen when the transfer began: no temporary file means the socket.
    const bool fSocket = mi->repl_transfer_fd == -1;
    // -1 means the size line has not arrived yet; syncWithMaster sets it when the transfer begins.
    if (mi->repl_transfer_size == -1) {
        const char *target = fSocket ? "to parser" : "to disk";
        char buf[1024];
        if (connSyncReadLine(conn, buf, sizeof(buf), kSyncIoTimeoutMs) == -1) {
            serverLog(LL_WARNING, "I/O error reading bulk count from MASTER: %s", strerror(errno));
            cancelReplicationHandshake(mi, 1);
            return false;
        }
        if (buf[0] == '\0') {
            // The master's keep-alive while it prepares the payload.
            mi->repl_transfer_lastio = g_pserver->unixtime;
            return false;
        }
        if (buf[0] == '-') {
            serverLog(LL_WARNING, "MASTER aborted replication with an error: %s", buf + 1);
            cancelReplicationHandshake(mi, 1);
            return false;
        }
        // The form "$EOF:<mark>" announces a payload of unknown length that ends with the mark.
        // The size becomes 0 merely to leave the -1 state. lastbytes is cleared so that remains of
        // an earlier transfer cannot complete a match.
        if (!strncmp(buf, "$EOF:", 5) && strlen(buf + 5) >= REPL_EOF_MARK_SIZE) {
            mi->fEofMark = true;
            memcpy(mi->eofmark, buf + 5, REPL_EOF_MARK_SIZE);
            memset(mi->lastbytes, 0, REPL_EOF_MARK_SIZE);
            mi->repl_transfer_size = 0;
            serverLog(LL_NOTICE, "MASTER <-> REPLICA sync: receiving streamed QDB from master with EOF %s", target);
            return false;
        }
        if (buf[0] == '$') {
            mi->fEofMark = false;
            // "$40000" announces exactly 40000 bytes, with no mark after them.
            mi->repl_transfer_size = strtoll(buf + 1, nullptr, 10);
            serverLog(LL_NOTICE, "MASTER <-> REPLICA sync: receiving %lld bytes from master %s", mi->repl_transfer_size,
                      target);
            return false;
        }
        serverLog(LL_WARNING,
                  "Bad protocol from MASTER, the first byte is not '$' (we received '%s'), are you sure the host and "
                  "port are right?",
                  buf);
        cancelReplicationHandshake(mi, 1);
        return false;
    }

    if (fSocket) return readSyncBulkPayloadSocket(conn, mi, rsi);

    char buf[kTransferChunk];
    size_t want = sizeof(buf);
    // With a known length the read stops at the payload's end, so that nothing after it goes into
    // the file. Of 40000 bytes with 32768 read, 7232 are left, and want becomes 7232 instead of
    // 16384. With a mark the full piece can be asked for, as the master holds the stream back
    // until it is acknowledged.
    if (!mi->fEofMark) {
        const long long left = mi->repl_transfer_size - mi->repl_transfer_read;
        if (left < static_cast<long long>(want)) want = static_cast<size_t>(left);
    }
    // When nothing is left to read, connRead is skipped, because a result of 0 from it would look
    // like a closed connection.
    const int nread = want == 0 ? 0 : connRead(conn, buf, want);
    if (nread <= 0 && want != 0) {
        if (connGetState(conn) == CONN_STATE_CONNECTED) return false;  // a spurious event
        serverLog(LL_WARNING, "I/O error trying to sync with MASTER: %s",
                  nread == -1 ? connGetLastError(conn) : "connection lost");
        cancelReplicationHandshake(mi, 1);
        return false;
    }
    g_pserver->stat_net_input_bytes += nread;
    bool fMarkSeen = false;
    if (mi->fEofMark) {
        updateLastBytes(mi, buf, static_cast<size_t>(nread));
        // The mark is recognised only as the very last bytes received, so this works because the
        // master sends nothing behind it before the acknowledgement.
        fMarkSeen = memcmp(mi->lastbytes, mi->eofmark, REPL_EOF_MARK_SIZE) == 0;
    }
    mi->repl_transfer_lastio = g_pserver->unixtime;
    const ssize_t nwritten = nread > 0 ? write(mi->repl_transfer_fd, buf, static_cast<size_t>(nread)) : 0;
    // A short write counts as a failure and is not retried. Cancelling removes the temporary file
    // and, unless this is an active replica, connects again at once.
    if (nwritten != nread) {
        serverLog(LL_WARNING,
                  "Write error or short write writing to the DB dump file needed for MASTER <-> REPLICA "
                  "synchronization: %s",
                  nwritten == -1 ? strerror(errno) : "short write");
        cancelReplicationHandshake(mi, 1);
        return false;
    }
    mi->repl_transfer_read += nread;
    // The mark was written to the file along with the payload, and is cut off here. With 1000
    // bytes received and a 40-byte mark, the file keeps 960.
    if (fMarkSeen && ftruncate(mi->repl_transfer_fd, mi->repl_transfer_read - REPL_EOF_MARK_SIZE) == -1) {
        serverLog(LL_WARNING, "Error truncating the QDB file received from the master for SYNC: %s", strerror(errno));
        cancelReplicationHandshake(mi, 1);
        return false;
    }
    // Starts writing out the bytes added since the last push, after waiting for any write-out of
    // that range already under way. The range is the real gap, so short reads may make it slightly
    // more than 8 MB. This spreads the disk work but guarantees nothing: the fsync before the load
    // is still needed.
    if (mi->repl_transfer_read >= mi->repl_transfer_last_fsync_off + kTransferFsyncBytes) {
        const off_t sync_size = mi->repl_transfer_read - mi->repl_transfer_last_fsync_off;
        sync_file_range(mi->repl_transfer_fd, mi->repl_transfer_last_fsync_off, sync_size,
                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE);
        mi->repl_transfer_last_fsync_off += sync_size;
    }
    const bool fDone = mi->fEofMark ? fMarkSeen : mi->repl_transfer_read >= mi->repl_transfer_size;
    if (!fDone) return false;
    // The log is stopped before the data set changes under it. aof_enabled stays as configured,
    // and that is how readSyncBulkPayload and replicationUnsetMaster know to turn it on again.
    if (g_pserver->aof_state != AOF_OFF) stopAppendOnly();

    // A merging server loads the payload over its own data. It therefore neither empties its
    // databases nor lets the received file replace its own snapshot.
    const bool fMerge = g_pserver->fActiveReplica || g_pserver->enable_multimaster;
    if (!fMerge) {
        serverLog(LL_NOTICE, "MASTER <-> REPLICA sync: Flushing old data");
        emptyDb(-1, g_pserver->repl_slave_lazy_flush ? EMPTYDB_ASYNC : EMPTYDB_NO_FLAGS, replicationEmptyDbCallback);
    }
    // The file is complete, and the next bytes on the link belong to the master client created by
    // readSyncBulkPayload, which needs the connection without this handler.
    connSetReadHandler(conn, nullptr);
    serverLog(LL_NOTICE, "MASTER <-> REPLICA sync: Loading DB in memory");

    if (g_pserver->child_type == CHILD_TYPE_QDB) {
        serverLog(LL_WARNING,
                  "Replica is about to load the QDB file received from the master, but there is a pending QDB child "
                  "running. Cancelling QDB the save and removing its temp file to avoid any race");
        killQDBChild(true);
    }
    // Must come before the rename: otherwise a crash could leave the snapshot's name on a file
    // whose contents never reached the disk.
    if (fsync(mi->repl_transfer_fd) == -1) {
        serverLog(LL_WARNING, "Failed trying to sync the temp DB to disk in MASTER <-> REPLICA synchronization: %s",
                  strerror(errno));
        cancelReplicationHandshake(mi, 1);
        return false;
    }
    const char *loadfile = mi->repl_transfer_tmpfile;
    if (!fMerge) {
        // Holding the old snapshot open keeps its data alive across the rename, so the rename
        // itself has nothing large to release. With no old snapshot the result is -1, and nothing
        // is closed later.
        const int old_fd = open(g_pserver->qdb_filename, O_RDONLY | O_NONBLOCK);
        if (rename(mi->repl_transfer_tmpfile, g_pserver->qdb_filename) == -1) {
            serverLog(LL_WARNING,
                      "Failed trying to rename the temp DB into %s in MASTER <-> REPLICA synchronization: %s",
                      g_pserver->qdb_filename, strerror(errno));
            if (old_fd != -1) close(old_fd);
            cancelReplicationHandshake(mi, 1);
            return false;
        }
        // The old file's data is dropped by the close: that happens off this thread.
        if (old_fd != -1) bioCreateCloseJob(old_fd);
        loadfile = g_pserver->qdb_filename;
        // The name now belongs to the snapshot file: nothing is left to remove.
        mi->repl_transfer_tmpfile[0] = '\0';
    }
    // The loader reaches the record through rsi.mi. Keys collected by an earlier load are released
    // first, because the map holds plain pointers whose references nobody else would drop.
    if (g_pserver->fActiveReplica) {
        rsi.mvccMinThreshold = mi->mvccLastSync;
        if (mi->staleKeyMap == nullptr) mi->staleKeyMap = new std::map<int, std::vector<qobj *>>();
        for (auto &entry : *mi->staleKeyMap)
            for (qobj *key : entry.second) decrRefCount(key);
        mi->staleKeyMap->clear();
        rsi.mi = mi;
    }
    const int loaded = qdbLoadFile(loadfile, &rsi, QDB_LOAD_FROM_MASTER);
    if (loaded != C_OK) serverLog(LL_WARNING, "Failed trying to load the MASTER synchronization DB from disk");
    // A replica without persistence keeps no copy of its master's data on disk.
    if (g_pserver->qdb_del_sync_files && g_pserver->saveparamslen == 0 && !g_pserver->aof_enabled && !fMerge) {
        serverLog(LL_NOTICE, "Removing the QDB file obtained from the master. This replica has persistence disabled");
        bg_unlink(g_pserver->qdb_filename);
    }
    // Tested after the removal above, so that a failed load leaves no copy of the master's data
    // behind either.
    if (loaded != C_OK) {
        cancelReplicationHandshake(mi, 1);
        return false;
    }
    updateActiveReplicaMastersFromRsi(&rsi);
    // A merged payload still has its temporary name and is removed here; otherwise the file was
    // renamed and its name emptied. Either way closeTransferFile is told not to remove anything.
    if (fMerge) unlink(mi->repl_transfer_tmpfile);
    closeTransferFile(mi, false);
    return true;
}

// The read handler of the whole transfer. It returns early on every event but the last; then it
// turns the connection into the master client, takes over the master's id and offset, and starts
// the stream.
void readSyncBulkPayload(connection *conn) {
    quarvMaster *mi = masterOfConnection(conn);
    if (mi == nullptr || mi->repl_transfer_s != conn) return;
    qdbSaveInfo rsi;
    const bool fFastSync = mi->isRocksdbSnapshotRepl;
    if (fFastSync ? !readSnapshotBulkPayload(conn, mi, rsi) : !readSyncBulkPayloadQdb(conn, mi, rsi)) return;
    // The payload step may have cancelled this link or started another, so the connection is
    // compared again before a client is built on it.
    if (mi->repl_transfer_s != conn) return;

    // repl_stream_db is the database the payload recorded for the stream, so commands that arrive
    // without a SELECT go to the right one.
    replicationCreateMasterClient(mi, conn, rsi.repl_stream_db);
    if (fFastSync) {
        // What came after the payload is the start of the master's stream.
        client *c = mi->master;
        const size_t cchRest = sdslen(mi->bulkreadBuffer);
        // These bytes count as read but not yet applied. With the payload ending at offset 5000
        // and 120 bytes behind it, read_reploff becomes 5120 while reploff stays at 5000 until
        // processInputBuffer runs them at the end of this function.
        c->querybuf = sdscatsds(c->querybuf, mi->bulkreadBuffer);
        c->pending_querybuf = sdscatsds(c->pending_querybuf, mi->bulkreadBuffer);
        c->repl.read_reploff += static_cast<long long>(cchRest);
        sdsfree(mi->bulkreadBuffer);
        mi->bulkreadBuffer = nullptr;
    }
    mi->repl_state = REPL_STATE_CONNECTED;
    mi->repl_down_since = 0;
    // The connection now belongs to the master client. If it stayed here, it would be reachable
    // from both the client and the record.
    mi->repl_transfer_s = nullptr;
    moduleHooksFireServerEvent(MODULE_EVENT_MASTER_LINK_CHANGE, MODULE_SUBEVENT_MASTER_LINK_UP, nullptr);
    if (!g_pserver->fActiveReplica) {
        // An ordinary replica continues its master's history under the same id and offset, so its
        // own replicas can later resynchronise with either server. An active replica keeps its own
        // stream.
        memcpy(g_pserver->replid, mi->master->repl.replid, sizeof(g_pserver->replid));
        g_pserver->master_repl_offset = mi->master->repl.reploff;
        // An open batch began at the old offset. Left there, its length would be the distance
        // between two unrelated histories.
        if (replicationBatchIsOpen()) g_pserver->repl_batch_offStart = g_pserver->master_repl_offset;
        saveMasterStatusToStorage(false);
    }
    // The secondary id named the history before this payload, which the data set no longer
    // continues.
    clearReplicationId2();
    // Follows the change of offset on purpose, because the backlog's own offset is derived from
    // master_repl_offset.
    if (g_pserver->repl_backlog == nullptr) withReplicationBatch([] { createReplicationBacklog(); });
    serverLog(LL_NOTICE, "MASTER <-> REPLICA sync: Finished with success");
    // A streamed payload's master waits for this before it sends the stream.
    if (mi->fEofMark || fFastSync) replicationSendAck(mi);
    if (g_pserver->aof_enabled) restartAOFAfterSYNC();
    // The stream bytes that came with the payload run now, not at the next readable event.
    if (fFastSync && mi->master != nullptr) {
        client *c = mi->master;
        std::lock_guard<fastlock> lock(c->lock);
        processInputBuffer(c, true, CMD_CALL_FULL);
    }
}

// ---- The handshake ----

// The port this server announces to its master.
int announcedPort() {
    // An explicitly announced port wins. Otherwise the port must match the kind of link: with TLS
    // replication on, port 6379 and tls_port 6380, the master is told 6380.
    if (g_pserver->slave_announce_port != 0) return g_pserver->slave_announce_port;
    if (g_pserver->tls_replication && g_pserver->tls_port != 0) return g_pserver->tls_port;
    return g_pserver->port;
}

// The commands written at once, in SEND_HANDSHAKE; the answers are read one state at a time.
sds sendHandshake(quarvMaster *mi, connection *conn) {
    // The order is AUTH, listening-port, ip-address, capa, uuid, and the receive states of
    // syncWithMaster read the answers in that order. AUTH and ip-address are optional, and the
    // reading states repeat the same tests. A command added, moved or made conditional here needs
    // the same change there, or every later answer is taken for the wrong one.
    sds err = nullptr;
    if (mi->masterauth != nullptr) {
        err = mi->masteruser != nullptr ? sendCommand(conn, "AUTH", mi->masteruser, mi->masterauth)
                                        : sendCommand(conn, "AUTH", mi->masterauth);
        if (err != nullptr) return err;
    }
    char port[LONG_STR_SIZE];
    snprintf(port, sizeof(port), "%d", announcedPort());
    if ((err = sendCommand(conn, "REPLCONF", "listening-port", port)) != nullptr) return err;
    if (g_pserver->slave_announce_ip != nullptr &&
        (err = sendCommand(conn, "REPLCONF", "ip-address", g_pserver->slave_announce_ip)) != nullptr)
        return err;
    // A replica whose data lives in a storage provider takes the provider's records as they
    // are, unless swapdb must keep the old data aside during the load.
    if (g_pserver->m_pstorageFactory != nullptr && !g_pserver->fActiveReplica &&
        g_pserver->repl_diskless_load != REPL_DISKLESS_LOAD_SWAPDB) {
        err = sendCommand(conn, "REPLCONF", "capa", "eof", "capa", "psync2", "capa", "activeExpire", "capa",
                          "rocksdb-snapshot-load");
    } else {
        err = sendCommand(conn, "REPLCONF", "capa", "eof", "capa", "psync2", "capa", "activeExpire");
    }
    if (err != nullptr) return err;
    // 36 characters and the terminator.
    char uuid[37];
    formatUuid(cserver.uuid, uuid);
    // Zeroed so that a master which does not understand the uuid command leaves a blank value, not
    // that of an earlier handshake.
    memset(mi->master_uuid, 0, sizeof(mi->master_uuid));
    return sendCommand(conn, "REPLCONF", "uuid", uuid);
}

// Opens the temporary payload file, retrying a clash of names; -1 when it cannot.
int openTransferFile(char *name, size_t cch) {
    // O_EXCL refuses an existing file, so a payload is never written over another one. The name
    // contains the time, so the one-second pause gives the next attempt a different name. In the
    // worst case the calling thread waits five seconds.
    for (int attempt = 0; attempt < 5; attempt++) {
        snprintf(name, cch, "temp-%d.%ld.qdb", static_cast<int>(mstime()), static_cast<long>(getpid()));
        const int fd = open(name, O_CREAT | O_WRONLY | O_EXCL, 0644);
        if (fd != -1) return fd;
        sleep(1);
    }
    return -1;
}

// Handles both the completed connect and the later readable events. Inside the loop, "continue"
// goes straight on to the next state and "return" waits for the next event. Since the reads are
// synchronous, a state entered by "continue" may hold the thread, and the global lock, until the
// answer arrives or the timeout ends.
void syncWithMaster(connection *conn) {
    serverAssert(GlobalLocksAcquired());
    quarvMaster *mi = masterOfConnection(conn);
    if (mi == nullptr) return;
    // The link was given up while the connect was still pending, so the connection is dropped
    // without changing the state.
    if (mi->repl_state == REPL_STATE_NONE) {
        connSetPrivateData(conn, nullptr);
        connClose(conn);
        mi->repl_transfer_s = nullptr;
        return;
    }
    if (connGetState(conn) != CONN_STATE_CONNECTED) {
        serverLog(LL_WARNING, "Error condition on socket for SYNC: %s", connGetLastError(conn));
        failHandshake(mi, conn);
        return;
    }

    for (;;) {
        switch (mi->repl_state) {
        case REPL_STATE_CONNECTING:
        case REPL_STATE_RETRY_NOREPLPING: {
            serverLog(LL_NOTICE, "Non blocking connect for SYNC fired the event.");
            noteMasterLinkAddress(mi, conn);
            // The read handler is this same function, and the write handler is removed because a
            // connected socket is writable nearly all the time and would keep firing.
            connSetReadHandler(conn, syncWithMaster);
            connSetWriteHandler(conn, nullptr);
            sds err = sendCommand(conn, mi->repl_state == REPL_STATE_CONNECTING ? "REPLPING" : "PING");
            if (err != nullptr) {
                serverLog(LL_WARNING, "Sending command to master in replication handshake: %s", err);
                sdsfree(err);
                failHandshake(mi, conn);
                return;
            }
            mi->repl_state = REPL_STATE_RECEIVE_PING_REPLY;
            return;
        }
        case REPL_STATE_RECEIVE_PING_REPLY: {
            sds reply = receiveSynchronousResponse(mi, conn);
            // An older master: the state goes back one step, and the same loop sends a plain PING,
            // then waits for that answer in this state again.
            if (!strncmp(reply, "-ERR unknown command", 20)) {
                serverLog(LL_NOTICE, "Master does not support REPLPING, sending PING instead...");
                sdsfree(reply);
                mi->repl_state = REPL_STATE_RETRY_NOREPLPING;
                continue;
            }
            // These errors only say that the connection is not authenticated or permitted yet. The
            // master is alive, and AUTH is sent next.
            if (reply[0] != '+' && strncmp(reply, "-NOAUTH", 7) != 0 && strncmp(reply, "-NOPERM", 7) != 0 &&
                strncmp(reply, "-ERR operation not permitted", 28) != 0) {
                serverLog(LL_WARNING, "Error reply to PING from master: '%s'", reply);
                sdsfree(reply);
                failHandshake(mi, conn);
                return;
            }
            serverLog(LL_NOTICE, "Master replied to PING, replication can continue...");
            sdsfree(reply);
            mi->repl_state = REPL_STATE_SEND_HANDSHAKE;
            continue;
        }
        case REPL_STATE_SEND_HANDSHAKE: {
            sds err = sendHandshake(mi, conn);
            if (err != nullptr) {
                serverLog(LL_WARNING, "Sending command to master in replication handshake: %s", err);
                sdsfree(err);
                failHandshake(mi, conn);
                return;
            }
            mi->repl_state = REPL_STATE_RECEIVE_AUTH_REPLY;
            return;
        }
        case REPL_STATE_RECEIVE_AUTH_REPLY: {
            // An answer is due only if sendHandshake sent AUTH, which depends on the same test.
            if (mi->masterauth != nullptr) {
                sds reply = receiveSynchronousResponse(mi, conn);
                if (reply[0] == '-') {
                    serverLog(LL_WARNING, "Unable to AUTH to MASTER: %s", reply);
                    sdsfree(reply);
                    failHandshake(mi, conn);
                    return;
                }
                sdsfree(reply);
            }
            mi->repl_state = REPL_STATE_RECEIVE_PORT_REPLY;
            continue;
        }
        case REPL_STATE_RECEIVE_PORT_REPLY: {
            sds reply = receiveSynchronousResponse(mi, conn);
            if (reply[0] == '-')
                serverLog(LL_NOTICE, "(Non critical) Master does not understand REPLCONF listening-port: %s", reply);
            sdsfree(reply);
            mi->repl_state = REPL_STATE_RECEIVE_IP_REPLY;
            // Waits for another event, which brings the answer to ip-address if that was sent,
            // otherwise the one to capa.
            return;
        }
        case REPL_STATE_RECEIVE_IP_REPLY: {
            // Advanced before the test because both paths lead there. Without an announced address
            // no answer is due, and the line now readable is read by the capa state in the same
            // pass.
            mi->repl_state = REPL_STATE_RECEIVE_CAPA_REPLY;
            if (g_pserver->slave_announce_ip == nullptr) continue;
            sds reply = receiveSynchronousResponse(mi, conn);
            if (reply[0] == '-')
                serverLog(LL_NOTICE, "(Non critical) Master does not understand REPLCONF ip-address: %s", reply);
            sdsfree(reply);
            return;
        }
        case REPL_STATE_RECEIVE_CAPA_REPLY: {
            sds reply = receiveSynchronousResponse(mi, conn);
            if (reply[0] == '-')
                serverLog(LL_NOTICE, "(Non critical) Master does not understand REPLCONF capa: %s", reply);
            else
                parseMasterCapa(mi, reply);
            sdsfree(reply);
            mi->repl_state = REPL_STATE_RECEIVE_UUID;
            continue;
        }
        case REPL_STATE_RECEIVE_UUID: {
            // A valid answer is "+" and 36 characters, hence the length of 37. An error answer is
            // tolerated and leaves the uuid blank, but a malformed one ends the handshake.
            sds reply = receiveSynchronousResponse(mi, conn);
            if (reply[0] == '-') {
                serverLog(LL_WARNING, "non-fatal: Master doesn't understand REPLCONF uuid");
            } else if (sdslen(reply) != 37 || !parseUuid(reply + 1, 36, mi->master_uuid)) {
                serverLog(LL_WARNING, "Master replied with a UUID we don't understand");
                sdsfree(reply);
                failHandshake(mi, conn);
                return;
            }
            sdsfree(reply);
            mi->repl_state = REPL_STATE_SEND_PSYNC;
            continue;
        }
        case REPL_STATE_SEND_PSYNC: {
            if (slaveTryPartialResynchronization(mi, conn, false) == Psync::WriteError) {
                serverLog(LL_WARNING, "Sending command to master in replication handshake: %s",
                          "Write error sending the PSYNC command.");
                if (g_pserver->failover_state == FAILOVER_IN_PROGRESS) {
                    // Removing the target as master frees mi and closes this connection.
                    abortFailover(mi, "Write error to failover target");
                    return;
                }
                failHandshake(mi, conn);
                return;
            }
            mi->repl_state = REPL_STATE_RECEIVE_PSYNC_REPLY;
            return;
        }
        case REPL_STATE_RECEIVE_PSYNC_REPLY: {
            const Psync res = slaveTryPartialResynchronization(mi, conn, true);
            // The state is unchanged, so the next line from the master is read as the PSYNC
            // answer.
            if (res == Psync::Wait) return;
            if (g_pserver->failover_state == FAILOVER_IN_PROGRESS) {
                if (res != Psync::Continue && res != Psync::FullResync) {
                    // Removing the target as master frees mi and closes this connection.
                    abortFailover(mi, "Failover target rejected psync request");
                    return;
                }
                // The target accepted this server as its replica, so the failover has done its
                // work, and its state must not affect later handshakes.
                clearFailoverState();
            }
            if (res == Psync::TryLater) {
                // The cron starts the next attempt, with the cached master still in place.
                failHandshake(mi, conn);
                return;
            }
            if (res == Psync::Continue) {
                serverLog(LL_NOTICE, "MASTER <-> REPLICA sync: Master accepted a Partial Resynchronization.");
                client *c = mi->master;
                // The old link may have broken in the middle of a command. The parser starts
                // afresh, because the master resumes with the byte after the applied offset.
                c->reqtype = 0;
                c->multibulklen = 0;
                c->bulklen = -1;
                return;
            }
            if (!g_pserver->fActiveReplica) {
                // The replicas of this server must resynchronise with the new data set; one that
                // is this very master (verified, not claimed) stays.
                disconnectSlavesExcept(mi);
                // The backlog's offsets describe the history being replaced. It may be freed only
                // when the replicas reading from it are being closed, which is why this follows
                // the disconnection.
                if (g_pserver->repl_backlog != nullptr) freeReplicationBacklog();
            }
            if (res == Psync::NotSupported) {
                serverLog(LL_NOTICE, "Retrying with SYNC...");
                char sync[] = "SYNC\r\n";
                if (connSyncWrite(conn, sync, 6, kSyncIoTimeoutMs) == -1) {
                    serverLog(LL_WARNING, "I/O error writing to MASTER: %s", connGetLastError(conn));
                    failHandshake(mi, conn);
                    return;
                }
            }
            // Without a temporary file the payload is loaded from the socket.
            char tmpfile[256] = "";
            // Both direct paths leave the descriptor at -1 and the name empty, and that is what
            // readSyncBulkPayloadQdb later takes as the sign to load from the socket.
            if (!mi->isRocksdbSnapshotRepl && !useDisklessLoad()) {
                const int fd = openTransferFile(tmpfile, sizeof(tmpfile));
                if (fd == -1) {
                    serverLog(LL_WARNING, "Opening the temp file needed for MASTER <-> REPLICA synchronization: %s",
                              strerror(errno));
                    failHandshake(mi, conn);
                    return;
                }
                mi->repl_transfer_fd = fd;
            }
            serverAssert(mi->master == nullptr);
            if (connSetReadHandler(conn, readSyncBulkPayload) == C_ERR) {
                char conninfo[128];
                connGetInfo(conn, conninfo, sizeof(conninfo));
                serverLog(LL_WARNING, "Can't create readable event for SYNC: %s (%s)", strerror(errno), conninfo);
                // The record must know the name before failHandshake runs, or the new file would
                // be closed but left on disk.
                if (mi->repl_transfer_fd != -1) mi->repl_transfer_tmpfile = zstrdup(tmpfile);
                failHandshake(mi, conn);
                return;
            }
            mi->repl_state = REPL_STATE_TRANSFER;
            // -1 makes the first readable event read the size line. The counters are reset because
            // the record is reused from one transfer to the next.
            mi->repl_transfer_size = -1;
            mi->repl_transfer_read = 0;
            mi->repl_transfer_last_fsync_off = 0;
            mi->repl_transfer_lastio = g_pserver->unixtime;
            zfree(mi->repl_transfer_tmpfile);
            mi->repl_transfer_tmpfile = mi->repl_transfer_fd != -1 ? zstrdup(tmpfile) : nullptr;
            return;
        }
        default:
            serverLog(LL_WARNING, "syncWithMaster(): state machine error, state should be RECEIVE_PSYNC but is %d",
                      mi->repl_state);
            failHandshake(mi, conn);
            return;
        }
    }
}

int connectWithMaster(quarvMaster *mi) {
    // Requires that the record has neither a live master nor a pending connection, since
    // repl_transfer_s is overwritten. On failure the state is left as it was, so a record in
    // REPL_STATE_CONNECT is tried again by the cron.
    serverAssert(mi->master == nullptr);
    connection *conn = g_pserver->tls_replication ? connCreateTLS() : connCreateSocket();
    mi->repl_transfer_s = conn;
    connSetPrivateData(conn, mi);
    // Remembered so that undoConnectWithMaster can hand the close to this thread when it is called
    // from another.
    mi->ielReplTransfer = currentIel();
    // The first bound address is used as the source of the connection; null leaves the choice to
    // the system.
    const char *src = g_pserver->bindaddr_count > 0 ? g_pserver->bindaddr[0] : nullptr;
    if (connConnect(conn, mi->masterhost, mi->masterport, src, syncWithMaster) == C_ERR) {
        serverLog(g_pserver->enable_multimaster ? LL_NOTICE : LL_WARNING, "Unable to connect to MASTER: %s",
                  connGetLastError(conn));
        connSetPrivateData(conn, nullptr);
        connClose(conn);
        mi->repl_transfer_s = nullptr;
        return C_ERR;
    }
    // Starts the clock for the connect phase too; with the old time, the next cron pass could call
    // the new attempt stale.
    mi->repl_transfer_lastio = g_pserver->unixtime;
    mi->repl_state = REPL_STATE_CONNECTING;
    serverLog(LL_NOTICE, "MASTER <-> REPLICA sync started");
    return C_OK;
}

// These words go out in the ROLE reply, so clients may depend on them. The handshake states are
// folded into one word.
const char *linkStateName(int state) {
    switch (state) {
    case REPL_STATE_NONE: return "none";
    case REPL_STATE_CONNECT: return "connect";
    case REPL_STATE_CONNECTING: return "connecting";
    case REPL_STATE_TRANSFER: return "sync";
    case REPL_STATE_CONNECTED: return "connected";
    default:
        return state >= REPL_STATE_RECEIVE_PING_REPLY && state <= REPL_STATE_RECEIVE_PSYNC_REPLY ? "handshake"
                                                                                                 : "unknown";
    }
}

void copyMasterAuth(quarvMaster *mi) {
    // The record owns its copies, so the configured values can change freely. masterauth is an sds
    // and masteruser a plain allocation, and each is released with its own function. Releasing
    // first lets the call be repeated on the same record.
    sdsfree(mi->masterauth);
    zfree(mi->masteruser);
    mi->masterauth = cserver.default_masterauth != nullptr ? sdsdup(cserver.default_masterauth) : nullptr;
    mi->masteruser = cserver.default_masteruser != nullptr ? zstrdup(cserver.default_masteruser) : nullptr;
}

}  // namespace

// ---- Records ----

quarvMaster *MasterInfoFromClient(client *c) {
    // Matches live masters only: a client held as cached_master gives null. A forced record does
    // match, so callers that need a real link use FActiveMaster.
    listIter li;
    listRewind(g_pserver->masters, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        quarvMaster *mi = static_cast<quarvMaster *>(listNodeValue(ln));
        if (mi->master == c) return mi;
    }
    return nullptr;
}

bool FActiveMaster(client *c) {
    // The flag is tested first, which spares ordinary clients the walk over the list. A client
    // with the flag but without a record, as replicationForceMaster makes when fRecord is false,
    // is not an active master.
    if (!(c->flags & CLIENT_MASTER)) return false;
    const quarvMaster *mi = MasterInfoFromClient(c);
    return mi != nullptr && !mi->fForced;
}

namespace {

// Frees mi, so the caller must not use the record afterwards.
void dropForcedMaster(quarvMaster *mi) {
    serverAssert(mi->fForced);
    listNode *ln = listSearchKey(g_pserver->masters, mi);
    serverAssert(ln != nullptr);
    listDelNode(g_pserver->masters, ln);
    serverLogSetReplica(listLength(g_pserver->masters) != 0);
    mi->master = nullptr;  // the client is not the record's to free
    freeMasterInfo(mi);
}

// Drops the forced records of c, or of every client when c is null.
void dropForcedMasters(const client *c) {
    listIter li;
    listRewind(g_pserver->masters, &li);
    listNode *ln;
    // The node under the cursor may be deleted here, because listNext has already stepped past it.
    while ((ln = listNext(&li)) != nullptr) {
        quarvMaster *mi = static_cast<quarvMaster *>(listNodeValue(ln));
        if (mi->fForced && (c == nullptr || mi->master == c)) dropForcedMaster(mi);
    }
}

}  // namespace

void replicationForceMaster(client *c, bool fRecord) {
    // Makes an ordinary client count as a master, optionally with a record of its own. That record
    // has no masterhost, so the cron, the saved master list and REPLICAOF remove pass over it.
    // replicationUnforceMaster undoes both parts.
    serverAssert(GlobalLocksAcquired());
    c->flags.fetch_or(CLIENT_MASTER | CLIENT_MASTER_REPLY_ALLOWED);
    if (!fRecord) return;
    quarvMaster *mi = new quarvMaster();
    mi->masterport = 0;
    mi->fForced = true;
    mi->master = c;
    listAddNodeHead(g_pserver->masters, mi);
    serverLogSetReplica(true);
}

void replicationUnforceMaster(client *c) {
    serverAssert(GlobalLocksAcquired());
    // Comes first because a forced record could otherwise be found before the client's real one,
    // and FActiveMaster would then deny a real link.
    dropForcedMasters(c);
    if (FActiveMaster(c)) return;  // a real link is never turned into an ordinary client
    c->flags.fetch_and(~(CLIENT_MASTER | CLIENT_MASTER_REPLY_ALLOWED));
}

// Returns null when this host and port are already a master, without changing anything. ip must
// not point into an existing record's masterhost, which is freed below before ip is copied.
quarvMaster *replicationAddMaster(char *ip, int port) {
    listIter li;
    listRewind(g_pserver->masters, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        const quarvMaster *mi = static_cast<quarvMaster *>(listNodeValue(ln));
        if (mi->masterhost != nullptr && !strcasecmp(mi->masterhost, ip) && mi->masterport == port) return nullptr;
    }
    // A forced record stands for no link: a real master replaces it.
    dropForcedMasters(nullptr);
    // Counted after the forced records are gone, so a server that had nothing else is still
    // treated as a former master.
    const bool fWasMaster = listLength(g_pserver->masters) == 0;
    quarvMaster *mi;
    // With several masters allowed, each address gets its own record. Otherwise the single record
    // is redirected, with its old link taken down first.
    if (g_pserver->enable_multimaster || fWasMaster) {
        mi = new quarvMaster();
        copyMasterAuth(mi);
        listAddNodeTail(g_pserver->masters, mi);
        serverLogSetReplica(true);
    } else {
        serverAssert(listLength(g_pserver->masters) == 1);
        mi = static_cast<quarvMaster *>(listNodeValue(listFirst(g_pserver->masters)));
    }
    // Start-up: no event loop runs yet, and no client can be made; the cron connects later.
    const bool fStarted = aeGetCurrentEventLoop() != nullptr && serverTL != nullptr;

    // Cleared before the disconnection: with a host still set, handling the lost link would
    // connect to the old master again.
    sdsfree(mi->masterhost);
    mi->masterhost = nullptr;
    if (fStarted) disconnectMaster(mi);
    serverAssert(mi->master == nullptr);
    if (!g_pserver->fActiveReplica) disconnectAllBlockedClients();
    mi->masterhost = sdsnew(ip);
    mi->masterport = port;
    setOOMScoreAdj(-1);
    if (!g_pserver->fActiveReplica) disconnectReplicas();
    // 0 because the connection to the new address is started below, after the state is reset.
    cancelReplicationHandshake(mi, 0);
    // A former master offers its own history to the new one. A server that was already a replica
    // keeps the state disconnectMaster cached, which serves the same purpose.
    if (fWasMaster && fStarted) replicationCacheMasterUsingMyself(mi, -1);
    moduleHooksFireServerEvent(MODULE_EVENT_REPLICATION_ROLE_CHANGED, MODULE_SUBEVENT_REPL_ROLE_REPLICA, nullptr);
    if (mi->repl_state == REPL_STATE_CONNECTED)
        moduleHooksFireServerEvent(MODULE_EVENT_MASTER_LINK_CHANGE, MODULE_SUBEVENT_MASTER_LINK_DOWN, nullptr);
    mi->repl_state = REPL_STATE_CONNECT;
    // An active replica, or a server still starting, is left in REPL_STATE_CONNECT for the cron to
    // pick up.
    if (!g_pserver->fActiveReplica && fStarted) {
        serverLog(LL_NOTICE, "Connecting to MASTER %s:%d", mi->masterhost, mi->masterport);
        connectWithMaster(mi);
    }
    saveMasterStatusToStorage(false);
    return mi;
}

void replicationUnsetMaster(quarvMaster *mi) {
    // A forced record has no link, id or role change to undo. On every path that goes past the
    // masterhost test below, mi is freed before the return.
    if (mi->fForced) {
        dropForcedMaster(mi);
        return;
    }
    if (mi->masterhost == nullptr) return;
    // Cleared first so that losing the link does not start a reconnection.
    sdsfree(mi->masterhost);
    mi->masterhost = nullptr;
    disconnectMaster(mi);
    // disconnectMaster has just cached the link's state, but there is no master left to continue
    // with.
    replicationDiscardCachedMaster(mi);
    cancelReplicationHandshake(mi, 0);
    // From here this server's writes are its own and diverge from the old master's, so they need a
    // new id.
    shiftReplicationId();
    if (!g_pserver->fActiveReplica) disconnectReplicas();
    mi->repl_state = REPL_STATE_NONE;
    // No database is taken as selected in the stream, so the next command fed to it is preceded by
    // a SELECT.
    g_pserver->slaveseldb = -1;
    g_pserver->repl_no_slaves_since = g_pserver->unixtime;
    mi->repl_down_since = 0;
    listNode *ln = listSearchKey(g_pserver->masters, mi);
    serverAssert(ln != nullptr);
    listDelNode(g_pserver->masters, ln);
    serverLogSetReplica(listLength(g_pserver->masters) != 0);
    freeMasterInfo(mi);
    setOOMScoreAdj(-1);
    // The link, when it was up, was reported down by disconnectMaster above.
    moduleHooksFireServerEvent(MODULE_EVENT_REPLICATION_ROLE_CHANGED, MODULE_SUBEVENT_REPL_ROLE_MASTER, nullptr);
    // The log is configured on but was stopped for a transfer that never finished. No
    // synchronisation will turn it on again now.
    if (g_pserver->aof_enabled && g_pserver->aof_state == AOF_OFF) restartAOFAfterSYNC();
    saveMasterStatusToStorage(false);
}

// Neither unlinks mi from the masters list nor closes a pending connection: both must be done
// before the call. The client flags are cleared so that freeing the clients later does not look
// for a record that is gone.
void freeMasterInfo(quarvMaster *mi) {
    if (mi->staleKeyMap != nullptr) {
        for (auto &entry : *mi->staleKeyMap)
            for (qobj *key : entry.second) decrRefCount(key);
        delete mi->staleKeyMap;
    }
    discardFastSyncState(mi);
    sdsfree(mi->masterauth);
    zfree(mi->masteruser);
    zfree(mi->repl_transfer_tmpfile);
    sdsfree(mi->masterhost);
    if (mi->cached_master != nullptr) {
        mi->cached_master->flags.fetch_and(~CLIENT_MASTER);
        freeClientAsync(mi->cached_master);
    }
    if (mi->master != nullptr) {
        mi->master->flags.fetch_and(~CLIENT_MASTER);
        freeClientAsync(mi->master);
    }
    delete mi;
}

// The caller frees the result. A record without a host gives an empty name before the port.
sds replicationMasterAddress(const quarvMaster *mi) {
    return sdscatprintf(sdsempty(), "%s %d", mi->masterhost != nullptr ? mi->masterhost : "", mi->masterport);
}

// ---- REPLICAOF ----

void replicaofCommand(client *c) {
    if (g_pserver->cluster_enabled) {
        addReplyError(c, "REPLICAOF not allowed in cluster mode.");
        return;
    }
    if (g_pserver->failover_state != NO_FAILOVER) {
        addReplyError(c, "REPLICAOF not allowed while failing over.");
        return;
    }
    if (c->argc > 3) {
        if (c->argc != 4) {
            addReplyError(c, "Invalid arguments");
            return;
        }
        if (strcasecmp(szFromObj(c->argv[1]), "remove") != 0) {
            addReply(c, shared.ok);
            return;
        }
        long long port = 0;
        // A port that is not a number becomes 0. Forced records also have port 0 but no host, so
        // they are skipped, and the command ends with "Master not found" unless a real record has
        // that port.
        if (getLongLongFromObject(c->argv[3], &port) != C_OK) port = 0;
        bool fRemoved = false;
        // Starts over after each removal, because replicationUnsetMaster frees the record and its
        // node and runs code that may change the list.
        for (bool fFound = true; fFound;) {
            fFound = false;
            listIter li;
            listRewind(g_pserver->masters, &li);
            listNode *ln;
            while ((ln = listNext(&li)) != nullptr) {
                quarvMaster *mi = static_cast<quarvMaster *>(listNodeValue(ln));
                if (mi->masterhost == nullptr || mi->masterport != port ||
                    strcmp(mi->masterhost, szFromObj(c->argv[2])))
                    continue;
                replicationUnsetMaster(mi);
                fFound = fRemoved = true;
                break;
            }
        }
        if (!fRemoved) {
            addReplyError(c, "Master not found");
            return;
        }
        if (listLength(g_pserver->masters) == 0) {
            sds client = catClientInfoString(sdsempty(), c);
            serverLog(LL_NOTICE, "MASTER MODE enabled (user request from '%s')", client);
            sdsfree(client);
        }
        addReply(c, shared.ok);
        return;
    }

    if (!strcasecmp(szFromObj(c->argv[1]), "no") && !strcasecmp(szFromObj(c->argv[2]), "one")) {
        if (listLength(g_pserver->masters) == 0) {
            addReply(c, shared.ok);
            return;
        }
        // The head is taken anew each time, because the previous record and its node have been
        // freed.
        while (listLength(g_pserver->masters) != 0)
            replicationUnsetMaster(static_cast<quarvMaster *>(listNodeValue(listFirst(g_pserver->masters))));
        sds client = catClientInfoString(sdsempty(), c);
        serverLog(LL_NOTICE, "MASTER MODE enabled (user request from '%s')", client);
        sdsfree(client);
        addReply(c, shared.ok);
        return;
    }

    // Adding a master disconnects this server's replicas, and the caller would be one of them.
    if (c->flags & CLIENT_SLAVE) {
        addReplyError(c, "Command is not valid when client is a replica.");
        return;
    }
    long port;
    // On failure the error has already been sent to the client.
    if (getLongFromObjectOrReply(c, c->argv[2], &port, nullptr) != C_OK) return;
    quarvMaster *mi = replicationAddMaster(szFromObj(c->argv[1]), static_cast<int>(port));
    if (mi == nullptr) {
        serverLog(LL_NOTICE,
                  "REPLICAOF would result into synchronization with the master we are already connected with. No "
                  "operation performed.");
        addReplySds(c, sdsnew("+OK Already connected to specified master\r\n"));
        return;
    }
    sds client = catClientInfoString(sdsempty(), c);
    serverLog(LL_NOTICE, "REPLICAOF %s:%d enabled (user request from '%s')", mi->masterhost, mi->masterport, client);
    sdsfree(client);
    addReply(c, shared.ok);
}

// ---- Link state ----

int cancelReplicationHandshake(quarvMaster *mi, int reconnect) {
    // Returns 1 when an attempt was under way and 0 when there was nothing to cancel; a connected
    // link is not touched. With reconnect set, repl_transfer_s may already be a new connection on
    // return, so a handler that calls this must not go on using its old one.
    if (mi->repl_state == REPL_STATE_CONNECTING || inHandshake(mi)) {
        undoConnectWithMaster(mi);
    } else if (mi->repl_state == REPL_STATE_TRANSFER) {
        replicationAbortSyncTransfer(mi);
    } else {
        return 0;
    }
    mi->repl_state = REPL_STATE_CONNECT;
    if (reconnect && !g_pserver->fActiveReplica && mi->masterhost != nullptr) {
        serverLog(LL_NOTICE, "Reconnecting to MASTER %s:%d after failure", mi->masterhost, mi->masterport);
        connectWithMaster(mi);
    }
    return 1;
}

void replicationCacheMaster(quarvMaster *mi, client *c) {
    serverAssert(mi != nullptr && mi->master == c && mi->cached_master == nullptr);
    serverAssert(FCorrectThread(c));
    serverLog(LL_NOTICE, "Caching the disconnected master state.");
    std::lock_guard<fastlock> lock(c->lock);
    unlinkClient(c);
    // What was read but not applied is dropped: the next PSYNC asks from the applied offset.
    sdsclear(c->querybuf);
    c->qb_pos = 0;
    c->vecqueuedcmd.clear();
    c->multibulklen = 0;
    sdsclear(c->pending_querybuf);
    // The dropped input is taken back from the read offset: with 700 applied and 760 read, it
    // returns to 700, and the next PSYNC asks for 701. Without this the 60 lost bytes would still
    // count as received.
    c->repl.read_reploff = c->repl.reploff;
    c->repl.reploff_cmd = c->repl.reploff;
    if (c->flags & CLIENT_IN_MULTI) discardTransaction(c);
    listEmpty(c->reply);
    c->sentlen = 0;
    c->reply_bytes = 0;
    c->bufpos = 0;
    resetClient(c);
    mi->cached_master = c;
    // Both texts describe the old connection, and the client will be revived on another one.
    sdsfree(c->peerid);
    c->peerid = nullptr;
    sdsfree(c->sockname);
    c->sockname = nullptr;
    // Comes last: it clears mi->master and may connect again at once, and the new handshake builds
    // its PSYNC request from the cached_master set above.
    replicationHandleMasterDisconnection(mi);
    serverAssert(mi->master == nullptr);
}

void replicationHandleMasterDisconnection(quarvMaster *mi) {
    if (mi == nullptr) return;
    if (mi->fForced) {
        // Frees mi together with its node, so nothing below may run for a forced record.
        dropForcedMasters(mi->master);
        return;
    }
    if (mi->repl_state == REPL_STATE_CONNECTED)
        moduleHooksFireServerEvent(MODULE_EVENT_MASTER_LINK_CHANGE, MODULE_SUBEVENT_MASTER_LINK_DOWN, nullptr);
    // A time already noted on the client is kept, so the reported downtime starts at the actual
    // break; otherwise it starts now. Read before mi->master is cleared.
    const time_t down = mi->master != nullptr ? mi->master->repl.repl_down_since : 0;
    mi->repl_down_since = down != 0 ? down : g_pserver->unixtime.load();
    mi->master = nullptr;
    mi->repl_state = REPL_STATE_CONNECT;
    // A cleared masterhost is how callers prevent the reconnection. Active replicas leave it to
    // the cron, which starts connections only while no other is in progress.
    if (mi->masterhost != nullptr && !g_pserver->fActiveReplica) {
        serverLog(LL_NOTICE, "Reconnecting to MASTER %s:%d", mi->masterhost, mi->masterport);
        connectWithMaster(mi);
    }
    saveMasterStatusToStorage(false);
}

void replicationSendAck(quarvMaster *mi) {
    client *c = mi->master;
    if (c == nullptr) return;
    std::lock_guard<fastlock> lock(c->lock);
    // The flag is raised only around these replies, under the client's lock, so that the
    // acknowledgement goes out but ordinary command replies to the master do not. What is reported
    // is the applied offset, not the one read.
    c->flags.fetch_or(CLIENT_MASTER_REPLY_ALLOWED);
    addReplyArrayLen(c, 3);
    addReplyBulkCString(c, "REPLCONF");
    addReplyBulkCString(c, "ACK");
    addReplyBulkLongLong(c, c->repl.reploff);
    c->flags.fetch_and(~CLIENT_MASTER_REPLY_ALLOWED);
}

bool FBrokenLinkToMaster(int *pconnected) {
    int connected = 0;
    listIter li;
    listRewind(g_pserver->masters, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        if (static_cast<quarvMaster *>(listNodeValue(ln))->repl_state == REPL_STATE_CONNECTED) connected++;
    }
    if (pconnected != nullptr) *pconnected = connected;
    // A quorum of -1 demands every master. With two of three connected, -1 gives true (broken),
    // while a quorum of 2 gives false. pconnected may be null.
    if (g_pserver->repl_quorum == -1) return connected < static_cast<int>(listLength(g_pserver->masters));
    return connected < g_pserver->repl_quorum;
}

void replicationSendNewlineToMaster() {
    static time_t newline_sent;
    // At most one round of newlines per second, however often a long load or flush calls this.
    if (time(nullptr) == newline_sent) return;
    newline_sent = time(nullptr);
    listIter li;
    listRewind(g_pserver->masters, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        const quarvMaster *mi = static_cast<quarvMaster *>(listNodeValue(ln));
        // Best effort: a failed write shows as a broken link later.
        if (mi->repl_state == REPL_STATE_TRANSFER && mi->repl_transfer_s != nullptr &&
            connWrite(mi->repl_transfer_s, "\n", 1) == -1)
            continue;
    }
}

namespace {
// Whether the master sent nothing for longer than repl-timeout; its owner moves the time under
// the client's lock.
bool masterSilent(client *c) {
    std::lock_guard<fastlock> lock(c->lock);
    return g_pserver->unixtime - c->lastinteraction > g_pserver->repl_timeout;
}
}  // namespace

void replicationCronMasters() {
    // Synchronisations are started one at a time: the first pass over the list looks for one under
    // way, and the second starts a connection only if there was none.
    bool fInProgress = false;
    listIter li;
    listRewind(g_pserver->masters, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        const int state = static_cast<quarvMaster *>(listNodeValue(ln))->repl_state;
        if (state != REPL_STATE_NONE && state != REPL_STATE_CONNECT && state != REPL_STATE_CONNECTED)
            fInProgress = true;
    }
    bool fConnectStarted = false;
    listRewind(g_pserver->masters, &li);
    while ((ln = listNext(&li)) != nullptr) {
        quarvMaster *mi = static_cast<quarvMaster *>(listNodeValue(ln));
        // Forced records have no host, so they are neither timed out nor acknowledged here.
        if (mi->masterhost == nullptr) continue;
        const bool fStale = g_pserver->unixtime - mi->repl_transfer_lastio > g_pserver->repl_timeout;
        if ((mi->repl_state == REPL_STATE_CONNECTING || inHandshake(mi)) && fStale) {
            serverLog(LL_WARNING, "Timeout connecting to the MASTER...");
            cancelReplicationHandshake(mi, 1);
        } else if (mi->repl_state == REPL_STATE_TRANSFER && fStale && !mi->fLoadingFromSocket) {
            serverLog(LL_WARNING, "Timeout receiving bulk data from MASTER... If the problem persists try to set the "
                                  "'repl-timeout' parameter in tamzo.conf to a larger value.");
            cancelReplicationHandshake(mi, 1);
        } else if (mi->repl_state == REPL_STATE_CONNECTED && mi->master != nullptr && masterSilent(mi->master)) {
            serverLog(LL_WARNING, "MASTER timeout: no data nor PING received...");
            // The state is cached for a partial resynchronisation, and an ordinary replica
            // connects again within this call.
            disconnectMaster(mi);
        }
        if (mi->repl_state == REPL_STATE_CONNECT && !fInProgress && !g_pserver->loading &&
            !hasActiveChildProcessOrBGSave()) {
            // Reached also by a record whose attempt was cancelled just above, if it did not
            // reconnect. While a child process runs or the server is loading, the connection waits
            // for a later pass.
            serverLog(LL_NOTICE, "Connecting to MASTER %s:%d", mi->masterhost, mi->masterport);
            if (connectWithMaster(mi) == C_OK) fInProgress = fConnectStarted = true;
        }
        // Sent on every pass, even with no new data, so that the master sees both the applied
        // offset and a live link. Masters that gave no offset are left out.
        if (mi->master != nullptr && !(mi->master->flags & CLIENT_PRE_PSYNC_PEER)) replicationSendAck(mi);
    }
    // The next pass tries the other masters first.
    if (fConnectStarted && listLength(g_pserver->masters) > 1) listRotateHeadToTail(g_pserver->masters);
}

// ---- ROLE and INFO ----

void addReplyReplicaRole(client *c) {
    // With one master the reply is the flat five-element array that clients of ROLE expect; with
    // several, an outer array holds one such entry per master. Nothing is written for an empty
    // list, so the caller must check that first.
    const bool fSeveral = listLength(g_pserver->masters) > 1;
    if (fSeveral) addReplyArrayLen(c, static_cast<long>(listLength(g_pserver->masters)));
    listIter li;
    listRewind(g_pserver->masters, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        const quarvMaster *mi = static_cast<quarvMaster *>(listNodeValue(ln));
        long long offset = -1;
        if (mi->master != nullptr) {
            std::lock_guard<fastlock> lock(mi->master->lock);
            offset = mi->master->repl.reploff;
        }
        addReplyArrayLen(c, 5);
        addReplyBulkCString(c, g_pserver->fActiveReplica ? "active-replica" : "slave");
        addReplyBulkCString(c, mi->masterhost != nullptr ? mi->masterhost : "");
        addReplyLongLong(c, mi->masterport);
        addReplyBulkCString(c, linkStateName(mi->repl_state));
        addReplyLongLong(c, offset);
    }
}

sds catReplicaInfo(sds info) {
    int index = 0;
    listIter li;
    listRewind(g_pserver->masters, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        const quarvMaster *mi = static_cast<quarvMaster *>(listNodeValue(ln));
        char suffix[16] = "";
        // The first master's fields carry no suffix, which keeps the usual names for a single
        // master; the next ones get "_1", "_2" and so on.
        if (index > 0) snprintf(suffix, sizeof(suffix), "_%d", index);
        index++;
        // The link's owner moves its read offset and last interaction under the client's lock.
        client *mc = mi->master != nullptr ? mi->master : mi->cached_master;
        // While the link is down the offsets come from the cached master, but the last interaction
        // stays at -1. With neither client, the offsets are reported as 1.
        long long lastio = -1, read_reploff = 1, reploff = 1;
        if (mc != nullptr) {
            std::lock_guard<fastlock> lock(mc->lock);
            if (mc == mi->master) lastio = g_pserver->unixtime - mc->lastinteraction;
            read_reploff = mc->repl.read_reploff;
            reploff = mc->repl.reploff;
        }
        info = sdscatprintf(info,
                            "master%s_host:%s\r\nmaster%s_port:%d\r\nmaster%s_link_status:%s\r\n"
                            "master%s_last_io_seconds_ago:%lld\r\nmaster%s_sync_in_progress:%d\r\n",
                            suffix, mi->masterhost != nullptr ? mi->masterhost : "", suffix, mi->masterport, suffix,
                            mi->repl_state == REPL_STATE_CONNECTED ? "up" : "down", suffix, lastio, suffix,
                            mi->repl_state == REPL_STATE_TRANSFER ? 1 : 0);
        info = sdscatprintf(info, "slave_read_repl_offset:%lld\r\nslave_repl_offset:%lld\r\n", read_reploff, reploff);
        if (mi->repl_state == REPL_STATE_TRANSFER) {
            const long long total = mi->repl_transfer_size, read = mi->repl_transfer_read;
            // 50 of 200 bytes gives 25.00. The total is -1 before the size line arrives and 0 for
            // a payload that ends with a mark, and both give 0 instead of a meaningless share.
            const double perc = total > 0 ? static_cast<double>(read) * 100 / static_cast<double>(total) : 0;
            info = sdscatprintf(info,
                                "master%s_sync_total_bytes:%lld\r\nmaster%s_sync_read_bytes:%lld\r\n"
                                "master%s_sync_left_bytes:%lld\r\nmaster%s_sync_perc:%.2f\r\n"
                                "master%s_sync_last_io_seconds_ago:%d\r\n",
                                suffix, total, suffix, read, suffix, total - read, suffix, perc, suffix,
                                static_cast<int>(g_pserver->unixtime - mi->repl_transfer_lastio));
        }
        if (mi->repl_state != REPL_STATE_CONNECTED) {
            info =
                sdscatprintf(info, "master%s_link_down_since_seconds:%jd\r\n", suffix,
                             mi->repl_down_since != 0 ? static_cast<intmax_t>(g_pserver->unixtime - mi->repl_down_since)
                                                      : static_cast<intmax_t>(-1));
        }
    }
    return info;
}

// ---- Settings and storage ----

void updateMasterAuth() {
    // A live link is not affected: the new credentials are used from each master's next handshake.
    listIter li;
    listRewind(g_pserver->masters, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) copyMasterAuth(static_cast<quarvMaster *>(listNodeValue(ln)));
}

int updateMasterAuthConfig(sds, sds, const char **) {
    updateMasterAuth();
    return 1;
}

void saveMasterStatusToStorage(bool fShutdown) {
    // Does nothing for a server without a storage provider. Otherwise it is called at each change
    // of role or link, so the stored state follows the current one.
    if (g_pserver->m_pstorageFactory == nullptr || g_pserver->metadataDb == nullptr) return;
    static const char c_replid[] = "repl-id", c_reploff[] = "repl-offset", c_streamdb[] = "repl-stream-db",
                      c_masters[] = "repl-masters";
    // The metadata writer says "replaces" for every write, the first one included.
    g_pserver->metadataDb->insert(c_replid, sizeof(c_replid) - 1, g_pserver->replid, sizeof(g_pserver->replid), true);
    // An offset is only good for the id it belongs to at a clean stop: a crash may lose writes.
    if (fShutdown) {
        long long off = g_pserver->master_repl_offset;
        g_pserver->metadataDb->insert(c_reploff, sizeof(c_reploff) - 1, &off, sizeof(off), true);
    } else {
        g_pserver->metadataDb->erase(c_reploff, sizeof(c_reploff) - 1);
    }
    // A replica's stream continues in its master client's database, live or cached. An active
    // replica, or a master with a backlog, uses the database last selected in its own stream, with
    // -1 (none yet) stored as 0. When neither applies the key is not written, and an earlier value
    // stays.
    int streamdb = -1;
    bool fStreamDb = false;
    if (!g_pserver->fActiveReplica && listLength(g_pserver->masters) > 0) {
        const quarvMaster *mi = static_cast<quarvMaster *>(listNodeValue(listFirst(g_pserver->masters)));
        const client *mc = mi->master != nullptr ? mi->master : mi->cached_master;
        if (mc != nullptr && mc->db != nullptr) {
            streamdb = mc->db->id;
            fStreamDb = true;
        }
    } else if (g_pserver->fActiveReplica || g_pserver->repl_backlog != nullptr) {
        streamdb = g_pserver->slaveseldb == -1 ? 0 : g_pserver->slaveseldb;
        fStreamDb = true;
    }
    if (fStreamDb) g_pserver->metadataDb->insert(c_streamdb, sizeof(c_streamdb) - 1, &streamdb, sizeof(streamdb), true);

    sds masters = sdsempty();
    listIter li;
    listRewind(g_pserver->masters, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        const quarvMaster *mi = static_cast<quarvMaster *>(listNodeValue(ln));
        if (mi->masterhost == nullptr) continue;
        // Without a live master, the id and offset last announced in a handshake are used instead.
        const char *replid = mi->master != nullptr ? mi->master->repl.replid : mi->master_replid;
        const long long offset = mi->master != nullptr ? mi->master->repl.reploff : mi->master_initial_offset;
        // A master whose id is unknown gives nothing to resume from, so it is left out of the
        // list.
        if (replid[0] == '\0') continue;
        // Each entry has the form "<id>:1200:<host>:6379;". The trailing semicolon is written for
        // the last entry too, and an empty list is stored as an empty value, which replaces the
        // former one.
        masters = sdscatprintf(masters, "%s:%lld:%s:%d;", replid, offset, mi->masterhost, mi->masterport);
    }
    g_pserver->metadataDb->insert(c_masters, sizeof(c_masters) - 1, masters, sdslen(masters), true);
    sdsfree(masters);
}
