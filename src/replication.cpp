// Replication: the master's side of synchronisation (REPLCONF, SYNC and PSYNC, full and
// partial resynchronisation, the disk transfer) and the services the rooms below call. The
// replica's side is replica.cpp's.

#include "replication.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include "aelocker.h"
#include "blocked.h"
#include "clientpause.h"
#include "cluster.h"
#include "childprocess.h"
#include "client.h"
#include "connection.h"
#include "fastsync.h"
#include "modulehooks.h"
#include "networking.h"
#include "propagate.h"
#include "qdb.h"
#include "replies.h"
#include "server.h"
#include "serverlog.h"
#include "storageprovider.h"
#include "util.h"

// The fields: hash, key dup, value dup, key compare, key destructor, value destructor,
// expand allowed, async free.
dictType replScriptCacheDictType = {dictSdsCaseHash, nullptr, nullptr, dictSdsKeyCaseCompare, dictSdsDestructor,
                                    nullptr, nullptr, nullptr};
// Case-sensitive lookup, unlike the script cache above, and the dict frees both the key and the
// value of an entry, so whoever adds one hands over two sds strings that it must not free or
// share.
dictType metadataDictType = {dictSdsHash, nullptr, nullptr, dictSdsKeyCompare, dictSdsDestructor, dictSdsDestructor,
                             nullptr, nullptr};

// Begins a new history. A replica that comes back with the former ID no longer matches replid in
// masterTryPartialResynchronization, so unless replid2 still covers it, it gets a full
// resynchronisation. The array must hold CONFIG_RUN_ID_SIZE characters plus the terminator, which
// getRandomHexChars is not relied on to write.
void changeReplicationId() {
    getRandomHexChars(g_pserver->replid, CONFIG_RUN_ID_SIZE);
    g_pserver->replid[CONFIG_RUN_ID_SIZE] = '\0';
    // The stored copy has to follow the one in memory, or a restart would bring back an ID that no
    // longer names this history.
    saveMasterStatusToStorage(false);
}

// Gives up the secondary history. With second_replid_offset at -1, a request for an offset of 0 or
// more lies past the limit that masterTryPartialResynchronization tests, so the second ID stops
// granting partial resynchronisations.
void clearReplicationId2() {
    memset(g_pserver->replid2, '0', CONFIG_RUN_ID_SIZE);
    g_pserver->replid2[CONFIG_RUN_ID_SIZE] = '\0';
    g_pserver->second_replid_offset = -1;
    saveMasterStatusToStorage(false);
}

// Being a master and having masters do not exclude each other here: an active replica counts as a
// master while it follows others. Code that needs to know whether a master is configured must look
// at the masters list instead.
bool iAmMaster() {
    // A cluster node's role is its own node flag, which the cluster keeps in step with the
    // master records.
    if (g_pserver->cluster_enabled && myself != nullptr) return (myself->flags & CLUSTER_NODE_MASTER) != 0;
    // Reached outside cluster mode, and also in cluster mode while this node has no record of
    // itself yet.
    return listLength(g_pserver->masters) == 0 || g_pserver->fActiveReplica;
}

// A replica of a single active master expires on its own as well: an active master keeps its
// expiry deletions off the stream, so nothing else would ever remove those keys here.
bool expireOwnKeys() {
    if (iAmMaster()) return true;
    if (!g_pserver->fActiveReplica || listLength(g_pserver->masters) != 1) return false;
    return static_cast<quarvMaster *>(listNodeValue(listFirst(g_pserver->masters)))->isActive;
}


// ---- Master-side synchronisation ----

namespace {

// The longest address REPLCONF ip-address takes, with its terminator.
constexpr size_t kMaxReplicaAddress = 256;
// A disk transfer sends the file in pieces of this size, one per writable event.
constexpr size_t kBulkChunk = 16 * 1024;

// Whether the snapshot file on disk was written only to feed replicas (qdb-del-sync-files).
bool s_fQdbGeneratedByReplication = false;

// The flag, the list entry and the per-thread counter belong together: startBgsaveForReplication
// takes back the same three when a save fails. The counter is atomic because it belongs to the
// thread that serves the client, which need not be the one running this.
void addReplica(client *c) {
    c->flags |= CLIENT_SLAVE;
    listAddNodeTail(g_pserver->slaves, c);
    __atomic_add_fetch(&g_pserver->rgthreadvar[c->iel].cclientsReplica, 1, __ATOMIC_RELAXED);
}

}  // namespace

// The instance UUID as 36 characters of text.
void formatUuid(const unsigned char *uuid, char *out) {
    // The caller's buffer needs 37 bytes: 32 digits, 4 dashes and the terminator.
    static const char hex[] = "0123456789abcdef";
    char *p = out;
    for (int i = 0; i < 16; i++) {
        // Dashes go in before bytes 4, 6, 8 and 10. As a byte takes two digits, they land at text
        // positions 8, 13, 18 and 23, the positions parseUuid insists on.
        if (i == 4 || i == 6 || i == 8 || i == 10) *p++ = '-';
        *p++ = hex[uuid[i] >> 4];
        *p++ = hex[uuid[i] & 0xf];
    }
    *p = '\0';
}

// Takes digits of either case. The -1 for other characters is what parseUuid tests for, so a
// change of that value must be made in both.
int hexDigitValue(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

// Reads the text formatUuid writes, in either case. On malformed text it returns false with the
// bytes before the bad spot already stored, so a caller must not use uuid unless the result is
// true.
bool parseUuid(const char *text, size_t len, unsigned char *uuid) {
    if (len != 36) return false;
    int byte = 0;
    // The index is advanced in the body, by one over a dash and by two over a digit pair.
    for (size_t i = 0; i < len;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i++] != '-') return false;
            continue;
        }
        // Reading text[i + 1] stays within the text: the groups between dashes have even lengths,
        // so pairs start at 0, 2, 4, 6, 9, 11, 14, 16, 19, 21 and then 24 to 34, and the last one
        // ends at index 35.
        const int hi = hexDigitValue(text[i]), lo = hexDigitValue(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        uuid[byte++] = static_cast<unsigned char>(hi << 4 | lo);
        i += 2;
    }
    // 36 characters less 4 dashes make 32 digits, hence 16 bytes.
    return byte == 16;
}

namespace {

// Writes a line that must precede the payload straight to the connection, so that nothing
// queued can overtake it. False when the socket did not take it whole.
bool writeDirect(client *c, const char *buf, size_t len) {
    // A short write counts as a failure just as -1 does. The part already sent cannot be taken
    // back or resumed, so the callers drop the client then.
    return connWrite(c->conn, buf, len) == static_cast<int>(len);
}

// Requires: ul holds the replica's lock, on the replica's thread. Freeing the client gives
// its lock up at every depth and destroys it, so ul must never unlock it afterwards: ul lets
// go of it, and the replica is gone, when the free went through.
void freeReplicaFromItsThread(client *c, std::unique_lock<fastlock> &ul) {
    serverAssert(ul.owns_lock() && ul.mutex() == &c->lock);
    // The global lock comes first in the lock order.
    AeLocker locker;
    locker.arm(c);
    // When the free does not go through, the client still exists and ul keeps its lock, to be
    // unlocked as usual when the caller's scope ends.
    if (pfnFreeClient(c)) ul.release();
}

}  // namespace

// Works through name and value pairs in order. Pairs before a failing one stay applied, and ack,
// getack and uuid return at once, so pairs after them are not looked at. The final reply is sent
// only if the loop runs to its end, and its form depends on whether the last pair was a capa.
void replconfCommand(client *c) {
    // argc includes the command name, so complete pairs make it odd: REPLCONF capa eof has 3. An
    // even count means a name without its value, which argv[j + 1] would read past the end.
    if ((c->argc % 2) == 0) {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }
    bool fLastWasCapa = false;
    for (int j = 1; j < c->argc; j += 2) {
        const char *opt = szFromObj(c->argv[j]);
        qobj *val = c->argv[j + 1];
        fLastWasCapa = false;
        if (!strcasecmp(opt, "listening-port")) {
            long port;
            if (getLongFromObjectOrReply(c, val, &port, nullptr) != C_OK) return;
            c->repl.slave_listening_port = static_cast<int>(port);
        } else if (!strcasecmp(opt, "ip-address")) {
            // The limit counts the terminator, so the longest accepted address has 255 characters.
            const size_t len = sdslen(szFromObj(val));
            if (len >= kMaxReplicaAddress) {
                addReplyErrorFormat(c, "REPLCONF ip-address provided by replica instance is too long: %zd bytes", len);
                return;
            }
            // The option may be sent again on the same connection, so the earlier copy is freed
            // before the new one is stored.
            zfree(c->repl.slave_addr);
            c->repl.slave_addr = zstrdup(szFromObj(val));
        } else if (!strcasecmp(opt, "capa")) {
            // Capabilities add up over several pairs. An unknown one is passed over without an
            // error, which lets a replica announce more than this server understands.
            const char *capa = szFromObj(val);
            if (!strcasecmp(capa, "eof"))
                c->repl.slave_capa |= SLAVE_CAPA_EOF;
            else if (!strcasecmp(capa, "psync2"))
                c->repl.slave_capa |= SLAVE_CAPA_PSYNC2;
            else if (!strcasecmp(capa, "activeExpire"))
                c->repl.slave_capa |= SLAVE_CAPA_ACTIVE_EXPIRE;
            else if (!strcasecmp(capa, "rocksdb-snapshot-load"))
                c->repl.slave_capa |= SLAVE_CAPA_ROCKSDB_SNAPSHOT;
            // Set for unknown capabilities too: the reply form depends on the option having been
            // used, not on the value being recognised.
            fLastWasCapa = true;
        } else if (!strcasecmp(opt, "ack")) {
            // Only a replica acknowledges, and never with a reply.
            long long offset;
            // A non-replica or an unreadable number is dropped silently, since an error reply
            // would put bytes into the replication link.
            if (!(c->flags & CLIENT_SLAVE) || getLongLongFromObject(val, &offset) != C_OK) return;
            // The acknowledged offset moves only forward, while the time is refreshed even by a
            // repeated or older offset. Lag is therefore a measure of contact, not of progress.
            if (offset > c->repl.repl_ack_off) c->repl.repl_ack_off = offset;
            c->repl.repl_ack_time = g_pserver->unixtime;
            // The replica may answer before this server has noticed that the snapshot writer
            // ended. Looking for finished children first gives updateSlavesWaitingBgsave its
            // chance to set the state and the flag that the next test needs, instead of leaving
            // this ack without effect.
            if (g_pserver->child_type == CHILD_TYPE_QDB && c->repl.replstate == REPLICA_STATE_WAIT_SNAPSHOT_END)
                checkChildrenDone();
            // After a socket transfer the stream is held back until the replica speaks again,
            // which shows it is done with the payload. This first ack is what starts the stream;
            // later ones find the flag cleared by putSlaveOnline.
            if (c->repl.repl_put_online_on_ack &&
                (c->repl.replstate == REPLICA_STATE_ONLINE || c->repl.replstate == REPLICA_STATE_FASTSYNC_DONE))
                putSlaveOnline(c);
            return;
        } else if (!strcasecmp(opt, "getack")) {
            // Honoured only from a master link; anyone else gets nothing, as for ack. An active
            // master wraps it in RREPLAY: the link it came in on is the master that asks.
            client *link = FInReplicaReplay() ? replicaReplayLink() : c;
            // With a plain link the requesting client is c itself. During a replay c is not the
            // link, so the master record is looked up from the link chosen above and the ack goes
            // to the server that asked.
            if ((c->flags & CLIENT_MASTER) && link != nullptr) {
                quarvMaster *mi = MasterInfoFromClient(link);
                if (mi != nullptr) replicationSendAck(mi);
            }
            return;
        } else if (!strcasecmp(opt, "uuid")) {
            processReplconfUuid(c, val);
            return;
        } else if (!strcasecmp(opt, "qdb-only")) {
            // Limited to 0 and 1, and 0 takes the mark back. A marked replica is disconnected by
            // putSlaveOnline once it has its snapshot and is not fed the stream.
            long qdbOnly;
            if (getRangeLongFromObjectOrReply(c, val, 0, 1, &qdbOnly, nullptr) != C_OK) return;
            if (qdbOnly)
                c->flags |= CLIENT_REPLICA_SNAPSHOT_ONLY;
            else
                c->flags &= ~CLIENT_REPLICA_SNAPSHOT_ONLY;
        } else {
            addReplyErrorFormat(c, "Unrecognized REPLCONF option: %s", opt);
            return;
        }
    }
    // The extended reply is kept for requests ending in a capa pair, so that peers sending other
    // options see the plain OK they expect.
    if (!fLastWasCapa) {
        addReply(c, shared.ok);
        return;
    }
    // The server's own abilities ride on the status line, as in "+OK active-replica" or "+OK
    // rocksdb-snapshot-save". At most one word is added, since the second requires that active
    // replication is off.
    sds line = sdsnew("+OK");
    if (g_pserver->fActiveReplica) line = sdscat(line, " active-replica");
    if (g_pserver->m_pstorageFactory != nullptr && (c->repl.slave_capa & SLAVE_CAPA_ROCKSDB_SNAPSHOT) &&
        !g_pserver->fActiveReplica)
        line = sdscat(line, " rocksdb-snapshot-save");
    line = sdscat(line, "\r\n");
    addReplySds(c, line);
}

// C_OK means the request is dealt with, which includes the case where the client had to be
// dropped. C_ERR tells syncCommand to go on with a full resynchronisation. On acceptance the
// client is already a replica, online, with the missing bytes queued.
int masterTryPartialResynchronization(client *c) {
    long long psync_offset;
    if (getLongLongFromObjectOrReply(c, c->argv[2], &psync_offset, nullptr) != C_OK) return C_ERR;
    const char *master_replid = szFromObj(c->argv[1]);

    // The current ID matches at this point whatever the offset, which is checked against the
    // backlog below. The second ID names a history shared only up to second_replid_offset: with a
    // limit of 1001, a request for 1001 passes and one for 1002 is refused, because from there on
    // the two histories differ.
    if (strcasecmp(master_replid, g_pserver->replid) != 0 &&
        (strcasecmp(master_replid, g_pserver->replid2) != 0 || psync_offset > g_pserver->second_replid_offset)) {
        // A question mark is what a replica sends when it has no history to resume, so this is a
        // request for a full copy, not a mismatch.
        if (master_replid[0] == '?') {
            serverLog(LL_NOTICE, "Full resync requested by replica %s", replicationGetSlaveName(c));
        } else if (strcasecmp(master_replid, g_pserver->replid2) == 0) {
            serverLog(LL_NOTICE,
                      "Partial resynchronization not accepted: Requested offset for second ID was %lld, but I can "
                      "reply up to %lld",
                      psync_offset, g_pserver->second_replid_offset);
        } else {
            serverLog(LL_NOTICE,
                      "Partial resynchronization not accepted: Replication ID mismatch (Replica asked for '%s', my "
                      "replication IDs are '%s' and '%s')",
                      master_replid, g_pserver->replid, g_pserver->replid2);
        }
        return C_ERR;
    }

    // The end of the range is included. With repl_backlog_off 101 and a histlen of 50 the backlog
    // holds bytes 101 to 150: a request for 151 is accepted with nothing to send yet, 152 is
    // refused as beyond the stream, and 100 as already overwritten.
    if (g_pserver->repl_backlog == nullptr || psync_offset < g_pserver->repl_backlog_off ||
        psync_offset > g_pserver->repl_backlog_off + g_pserver->repl_backlog_histlen) {
        serverLog(LL_NOTICE, "Unable to partial resync with replica %s for lack of backlog (Replica request was: %lld).",
                  replicationGetSlaveName(c), psync_offset);
        if (psync_offset > g_pserver->master_repl_offset)
            serverLog(LL_WARNING,
                      "Warning: replica %s tried to PSYNC with an offset that is greater than the master replication "
                      "offset.",
                      replicationGetSlaveName(c));
        return C_ERR;
    }

    c->repl.replstate = REPLICA_STATE_ONLINE;
    // The ack clock starts now. Left at its old value, it could make timeOutReplicas disconnect
    // the replica before its first acknowledgement.
    c->repl.repl_ack_time = g_pserver->unixtime;
    // No payload precedes the stream here, so there is no ack to wait for.
    c->repl.repl_put_online_on_ack = 0;
    addReplica(c);
    char buf[128];
    // A replica that knows PSYNC2 is told the current ID, which it needs when it was accepted
    // under replid2. An older one would not understand the extra word.
    const int buflen = (c->repl.slave_capa & SLAVE_CAPA_PSYNC2) ? snprintf(buf, sizeof(buf), "+CONTINUE %s\r\n", g_pserver->replid)
                                                                  : snprintf(buf, sizeof(buf), "+CONTINUE\r\n");
    // The status line must reach the socket ahead of the backlog bytes queued below. That holds
    // because syncCommand refuses clients with pending output.
    if (!writeDirect(c, buf, static_cast<size_t>(buflen))) {
        // Still C_OK: falling through to a full resynchronisation would set up a client that is
        // about to be freed.
        freeClientAsync(c);
        return C_OK;
    }
    // Queues the history from the requested offset to the present. From here on the replica is fed
    // like the other online ones.
    const long long psync_len = addReplyReplicationBacklog(c, psync_offset);
    serverLog(LL_NOTICE,
              "Partial resynchronization request from %s accepted. Sending %lld bytes of backlog starting from offset "
              "%lld.",
              replicationGetSlaveName(c), psync_len, psync_offset);
    refreshGoodSlavesCount();
    moduleHooksFireServerEvent(MODULE_EVENT_REPLICA_CHANGE, MODULE_SUBEVENT_REPLICA_CHANGE_ONLINE, nullptr);
    return C_OK;
}

// Ties the replica to a snapshot taken at offset: the stream it receives after the payload starts
// there. The caller must make sure that the snapshot really stands at that offset and that the
// backlog still reaches back to it. On C_ERR the client is already being freed.
int replicationSetupSlaveForFullResync(client *replica, long long offset) {
    replica->repl.psync_initial_offset = offset;
    replica->repl.repl_curr_off = offset;
    // The two offsets differ when a replica attaches to a running snapshot. For a snapshot begun
    // at 1000 while the stream stands at 1500, repl_curr_off is 1000 and repl_end_off 1500, and
    // the 500 bytes between are owed to it from the backlog.
    replica->repl.repl_end_off = g_pserver->master_repl_offset;
    replica->repl.replstate = REPLICA_STATE_WAIT_SNAPSHOT_END;
    // The history from offset on is this replica's: a resize in the same batch keeps it.
    replicationNoteReplicaOffset(offset);
    // No database counts as selected any more, so the next command fed to the replicas is preceded
    // by a SELECT. The new replica starts from a snapshot and would otherwise apply that command
    // to whichever database it has current.
    g_pserver->slaveseldb = -1;
    // A peer using the old SYNC expects the payload directly and would take a +FULLRESYNC line for
    // an error.
    if (replica->flags & CLIENT_PRE_PSYNC_PEER) return C_OK;
    char buf[128];
    const int buflen = snprintf(buf, sizeof(buf), "+FULLRESYNC %s %lld\r\n", g_pserver->replid, offset);
    if (!writeDirect(replica, buf, static_cast<size_t>(buflen))) {
        freeClientAsync(replica);
        return C_ERR;
    }
    return C_OK;
}

// Starts one snapshot for the replicas in REPLICA_STATE_WAIT_SNAPSHOT_START. mincapa holds the
// capabilities they have in common, as the one payload must suit them. Callers check beforehand
// that no other child or save is running. When the save itself fails, those replicas are told so
// and dropped.
int startBgsaveForReplication(int mincapa) {
    serverAssert(GlobalLocksAcquired());
    // A streamed payload has no size known in advance and ends with a mark, so replicas must
    // announce eof before it can be used. Without that the snapshot goes through a file.
    const bool socket_target = g_pserver->repl_diskless_sync && (mincapa & SLAVE_CAPA_EOF);
    // When this holds it takes precedence over the socket target in the choice below.
    const bool fFastSync = (mincapa & SLAVE_CAPA_ROCKSDB_SNAPSHOT) && g_pserver->m_pstorageFactory != nullptr;
    // This refusal comes before the clean-up further down, so the waiting replicas keep their
    // state and replicationStartPendingFork tries again on later cron passes.
    if (g_pserver->loading && g_pserver->fActiveReplica) {
        serverLog(LL_NOTICE, "Can't bgsave while loading in active replication mode");
        return C_ERR;
    }
    serverLog(LL_NOTICE, "Starting BGSAVE for SYNC with target: %s", socket_target ? "replicas sockets" : "disk");

    qdbSaveInfo rsi;
    qdbSaveInfo *rsiptr = qdbPopulateSaveInfo(&rsi);
    int retval = C_ERR;
    // Without replication facts the payload could not say which history and offset it stands for.
    // retval stays C_ERR, so this takes the same path as a failed save.
    if (rsiptr == nullptr) {
        serverLog(LL_WARNING,
                  "BGSAVE for replication: replication information not available, can't generate the QDB file right "
                  "now. Try later.");
    } else if (fFastSync) {
        retval = qdbSaveSnapshotForReplication(rsiptr);
    } else if (socket_target) {
        retval = qdbSaveToSlavesSockets(rsiptr);
    } else {
        retval = qdbSaveBackground(rsiptr);
    }

    listIter li;
    listNode *ln;
    if (retval == C_ERR) {
        serverLog(LL_WARNING, "BGSAVE for replication failed");
        listRewind(g_pserver->slaves, &li);
        while ((ln = listNext(&li)) != nullptr) {
            client *replica = static_cast<client *>(listNodeValue(ln));
            std::unique_lock<fastlock> ul(replica->lock);
            // Replicas in other states depend on an earlier transfer or are already online, so
            // this failure does not concern them.
            if (replica->repl.replstate != REPLICA_STATE_WAIT_SNAPSHOT_START) continue;
            replica->repl.replstate = REPL_STATE_NONE;
            replica->flags &= ~CLIENT_SLAVE;
            // Removing the current node during the walk is allowed because the list iterator has
            // already moved on to its successor.
            listDelNode(g_pserver->slaves, ln);
            __atomic_sub_fetch(&g_pserver->rgthreadvar[replica->iel].cclientsReplica, 1, __ATOMIC_RELAXED);
            addReplyError(replica, "BGSAVE failed, replication can't continue");
            // The peer is an ordinary client again by now; the connection stays just long enough
            // to deliver the error.
            replica->flags |= CLIENT_CLOSE_WHEN_SENT;
        }
        // Starts the clock that replicationCron uses to release an unused backlog.
        if (listLength(g_pserver->slaves) == 0) g_pserver->repl_no_slaves_since = g_pserver->unixtime;
        return C_ERR;
    }

    // A fast sync serves one replica and writes no file: the others wait for the next run.
    if (!socket_target && !fFastSync) {
        if (g_pserver->qdb_del_sync_files) s_fQdbGeneratedByReplication = true;
        // The waiting replicas get one and the same offset. The global lock asserted at the top is
        // still held, so the stream cannot have advanced between the start of the snapshot and
        // this walk.
        listRewind(g_pserver->slaves, &li);
        while ((ln = listNext(&li)) != nullptr) {
            client *replica = static_cast<client *>(listNodeValue(ln));
            std::unique_lock<fastlock> ul(replica->lock);
            if (replica->repl.replstate == REPLICA_STATE_WAIT_SNAPSHOT_START)
                replicationSetupSlaveForFullResync(replica, g_pserver->master_repl_offset);
        }
    }
    // The new replicas have not seen the scripts sent earlier. Forgetting them makes the next use
    // go out with its full text, where a bare hash would fail on a replica that lacks the script.
    replicationScriptCacheFlush();
    return C_OK;
}

namespace {

// A replica hands out a copy only of data it knows to be whole: every master's link must be up,
// whatever replica-quorum lets commands get away with.
bool FAnyMasterLinkDown() {
    // With an empty list the answer is false, so a server without masters passes the check in
    // syncCommand.
    listIter li;
    listRewind(g_pserver->masters, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        if (static_cast<quarvMaster *>(listNodeValue(ln))->repl_state != REPL_STATE_CONNECTED) return true;
    }
    return false;
}

}  // namespace

// Handles both SYNC and PSYNC. The refusals come first, then the attempt at a partial
// resynchronisation, and last the full one, which either attaches to a running snapshot, starts
// one, or leaves the client waiting for replicationCron to start one.
void syncCommand(client *c) {
    // A repeated request from an established replica is ignored without a reply, which would
    // otherwise end up in the middle of its stream.
    if (c->flags & CLIENT_SLAVE) return;
    const bool fPsync = !strcasecmp(szFromObj(c->argv[0]), "psync");
    if (fPsync && c->argc > 3 && !strcasecmp(szFromObj(c->argv[3]), "failover")) {
        // Our master is failing over to us: it becomes our replica, resuming from our history.
        serverLog(LL_WARNING, "Failover request received for replid %s.", szFromObj(c->argv[1]));
        if (listLength(g_pserver->masters) == 0) {
            addReplyError(c, "PSYNC FAILOVER can't be sent to a master.");
            return;
        }
        if (listLength(g_pserver->masters) > 1) {
            addReplyError(c, "PSYNC FAILOVER can't be used with multi-master.");
            return;
        }
        // The caller must name the history this server is following. A different ID would mean
        // that the two do not share the data that is about to change hands.
        if (strcasecmp(szFromObj(c->argv[1]), g_pserver->replid) != 0) {
            addReplyError(c, "PSYNC FAILOVER replid must match my replid.");
            return;
        }
        // Takes this server out of its replica role before the checks below, and the command then
        // continues as an ordinary PSYNC from the former master.
        replicationUnsetMaster(static_cast<quarvMaster *>(listNodeValue(listFirst(g_pserver->masters))));
        sds client = catClientInfoString(sdsempty(), c);
        serverLog(LL_NOTICE, "MASTER MODE enabled (failover request from '%s')", client);
        sdsfree(client);
    }
    if (g_pserver->failover_state != NO_FAILOVER) {
        addReplyError(c, "-NOMASTERLINK Can't SYNC while failing over");
        return;
    }
    // Active replicas are exempt: they accept writes of their own and serve others even while a
    // link is down.
    if (!g_pserver->fActiveReplica && FAnyMasterLinkDown()) {
        addReplyError(c, "-NOMASTERLINK Can't SYNC while not connected with my master");
        return;
    }
    // The status lines of the handshake are written straight to the socket and would overtake
    // queued replies, leaving the peer with answers in the wrong order.
    if (clientHasPendingReplies(c)) {
        addReplyError(c, "SYNC and PSYNC are invalid with pending output");
        return;
    }
    serverLog(LL_NOTICE, "Replica %s asks for synchronization", replicationGetSlaveName(c));

    if (fPsync) {
        if (masterTryPartialResynchronization(c) == C_OK) {
            g_pserver->stat_sync_partial_ok++;
            return;
        }
        // A question mark asked for a full copy from the start, so it is not counted as a partial
        // resynchronisation that failed.
        if (szFromObj(c->argv[1])[0] != '?') g_pserver->stat_sync_partial_err++;
    } else {
        // Remembered for the life of the connection: such a peer gets no +FULLRESYNC line and
        // sends no acknowledgements, so timeOutReplicas does not judge it by them.
        c->flags |= CLIENT_PRE_PSYNC_PEER;
    }

    g_pserver->stat_sync_full++;
    // This state and the entry in the replica list must both be in place before a save starts
    // below, because startBgsaveForReplication finds its replicas by them.
    c->repl.replstate = REPLICA_STATE_WAIT_SNAPSHOT_START;
    if (g_pserver->repl_disable_tcp_nodelay) connDisableTcpNoDelay(c->conn);
    // Marks that no snapshot file is open for this replica yet; sendBulkToSlave puts the same
    // value back when it has sent the file.
    c->repl.repldbfd = -1;
    addReplica(c);

    // Without a backlog nothing was recorded of the writes so far, so offsets under the old IDs
    // cannot be honoured. Both IDs are renewed before recording starts.
    if (listLength(g_pserver->slaves) == 1 && g_pserver->repl_backlog == nullptr) {
        changeReplicationId();
        clearReplicationId2();
        withReplicationBatch([] { createReplicationBacklog(); });
        serverLog(LL_NOTICE, "Replication backlog created, my new replication IDs are '%s' and '%s'", g_pserver->replid,
                  g_pserver->replid2);
    }

    // Nothing is started here for a fast sync. The client stays in the waiting state and
    // replicationStartPendingFork begins the transfer.
    if ((c->repl.slave_capa & SLAVE_CAPA_ROCKSDB_SNAPSHOT) && g_pserver->m_pstorageFactory != nullptr) {
        serverLog(LL_NOTICE, "Fast SYNC on next replication cycle");
    } else if (g_pserver->qdbThreadVars.fQdbThreadActive && g_pserver->qdb_child_type == QDB_CHILD_TYPE_DISK) {
        // Attach to the running snapshot when a replica waiting for it asked no more than this one.
        client *attach = nullptr;
        listIter li;
        listRewind(g_pserver->slaves, &li);
        listNode *ln;
        while ((ln = listNext(&li)) != nullptr) {
            client *replica = static_cast<client *>(listNodeValue(ln));
            // The client itself is already in the list. Of the others, only one set up for the
            // running snapshot carries an initial offset worth copying.
            if (replica == c || replica->repl.replstate != REPLICA_STATE_WAIT_SNAPSHOT_END) continue;
            if ((replica->flags & CLIENT_REPLICA_SNAPSHOT_ONLY) && !(c->flags & CLIENT_REPLICA_SNAPSHOT_ONLY)) continue;
            // The new replica must have at least the capabilities of the one it joins, as the
            // running snapshot was made for those. One with eof and psync2 may join one that has
            // eof alone; the other way round the psync2 bit is missing from the intersection and
            // the candidate is skipped.
            if ((c->repl.slave_capa & replica->repl.slave_capa) != replica->repl.slave_capa) continue;
            attach = replica;
            break;
        }
        if (attach != nullptr) {
            // The stream since that snapshot's start is in the backlog, from its offset on.
            replicationSetupSlaveForFullResync(c, attach->repl.psync_initial_offset);
            serverLog(LL_NOTICE, "Waiting for end of BGSAVE for SYNC");
        } else {
            serverLog(LL_NOTICE, "Can't attach the replica to the current BGSAVE. Waiting for next BGSAVE for SYNC");
        }
    } else if (g_pserver->qdbThreadVars.fQdbThreadActive && g_pserver->qdb_child_type == QDB_CHILD_TYPE_SOCKET) {
        // The stream to the sockets has already begun, so a newcomer would miss its beginning. It
        // waits for a later cron pass.
        serverLog(LL_NOTICE, "Current BGSAVE has socket target. Waiting for next BGSAVE for SYNC");
    } else if (g_pserver->repl_diskless_sync && (c->repl.slave_capa & SLAVE_CAPA_EOF) &&
               g_pserver->repl_diskless_sync_delay) {
        // Waiting gives other replicas time to arrive and share the stream;
        // replicationStartPendingFork applies the delay.
        serverLog(LL_NOTICE, "Delay next BGSAVE for diskless SYNC");
    } else if (!hasActiveChildProcessOrBGSave()) {
        // Nothing else is running and no delay applies, so the snapshot starts at once rather than
        // at the next cron pass.
        startBgsaveForReplication(c->repl.slave_capa);
    } else {
        serverLog(LL_NOTICE, "No BGSAVE in progress, but another BG operation is active. BGSAVE for replication delayed");
    }
}

// Ends the transfer phase for a replica, after a disk transfer, after the first ack of a socket
// transfer, or once a fast sync has drained. Installing the write handler is what lets the output
// held back until now flow to it.
void putSlaveOnline(client *replica) {
    replica->repl.replstate = REPLICA_STATE_ONLINE;
    replica->repl.repl_put_online_on_ack = 0;
    // A long transfer must not count as silence: timeOutReplicas starts measuring from here.
    replica->repl.repl_ack_time = g_pserver->unixtime;
    // Such a replica wanted the data alone, so it is closed before a stream handler is installed
    // and before it is counted or announced as online.
    if (replica->flags & CLIENT_REPLICA_SNAPSHOT_ONLY) {
        serverLog(LL_NOTICE, "Close the connection with replica %s as QDB transfer is complete",
                  replicationGetSlaveName(replica));
        freeClientAsync(replica);
        return;
    }
    // The handler must be registered on the event loop that serves this connection. On another
    // thread the work is posted to the replica's own, so the handler may not be in place yet when
    // this function returns.
    auto install = [](client *cl) {
        if (connSetWriteHandlerWithBarrier(cl->conn, sendReplyToClient, true) == C_ERR) {
            serverLog(LL_WARNING, "Unable to register writable event for replica bulk transfer: %s", strerror(errno));
            freeClientAsync(cl);
        }
    };
    if (FCorrectThread(replica))
        install(replica);
    else
        replica->postFunction(install);
    refreshGoodSlavesCount();
    moduleHooksFireServerEvent(MODULE_EVENT_REPLICA_CHANGE, MODULE_SUBEVENT_REPLICA_CHANGE_ONLINE, nullptr);
    serverLog(LL_NOTICE, "Synchronization with replica %s succeeded", replicationGetSlaveName(replica));
    // A replica without active expiry may mishandle this server's expirations: warned, not refused, for upgrades.
    if (g_pserver->fActiveReplica && !(replica->repl.slave_capa & SLAVE_CAPA_ACTIVE_EXPIRE)) {
        serverLog(LL_WARNING,
                  "Warning: replica %s does not support active expiration.  This client may not correctly process "
                  "key expirations.\n\tThis is OK if you are in the process of an active upgrade.",
                  replicationGetSlaveName(replica));
        serverLog(LL_WARNING,
                  "Connections between active replicas and traditional replicas is deprecated.  This will be refused "
                  "in future versions.\n\tPlease fix your replica topology");
    }
}

// Runs once per writable event and sends one piece of the snapshot file. Progress is kept in
// replpreamble and repldboff, so a partial write or a full socket is simply picked up at the next
// event. The replica's lock is enough for this; the global lock is taken at the end or on failure.
void sendBulkToSlave(connection *conn) {
    client *replica = static_cast<client *>(connGetPrivateData(conn));
    serverAssert(FCorrectThread(replica));
    std::unique_lock<fastlock> ul(replica->lock);
    // The size line goes out before the first byte of the file. A null preamble means it is fully
    // sent.
    if (replica->repl.replpreamble != nullptr) {
        const int nwritten = connWrite(conn, replica->repl.replpreamble, sdslen(replica->repl.replpreamble));
        if (nwritten == -1) {
            // Retried at the next writable event while the link holds, like the file's writes.
            if (connGetState(conn) == CONN_STATE_CONNECTED) return;
            serverLog(LL_VERBOSE, "Write error sending QDB preamble to replica: %s", connGetLastError(conn));
            freeReplicaFromItsThread(replica, ul);
            return;
        }
        g_pserver->stat_net_output_bytes += nwritten;
        // Drops the part that went out. If something is left, the file has to wait for another
        // event, or its bytes would land inside the size line.
        sdsrange(replica->repl.replpreamble, nwritten, -1);
        if (sdslen(replica->repl.replpreamble) != 0) return;
        sdsfree(replica->repl.replpreamble);
        replica->repl.replpreamble = nullptr;
    }

    char buf[kBulkChunk];
    // The file position cannot be trusted between events: a read of 16384 bytes of which the
    // socket took 10000 leaves the position at 16384 while repldboff says 10000. Seeking back
    // makes the next piece start at the first unsent byte.
    if (lseek(replica->repl.repldbfd, replica->repl.repldboff, SEEK_SET) == -1) {
        serverLog(LL_WARNING, "Read error sending DB to replica: %s", strerror(errno));
        freeReplicaFromItsThread(replica, ul);
        return;
    }
    const ssize_t buflen = read(replica->repl.repldbfd, buf, kBulkChunk);
    // Zero bytes before the promised size means the file is shorter than announced. The replica is
    // counting on that size, so the transfer can only be broken off.
    if (buflen <= 0) {
        serverLog(LL_WARNING, "Read error sending DB to replica: %s", buflen == 0 ? "premature EOF" : strerror(errno));
        freeReplicaFromItsThread(replica, ul);
        return;
    }
    const int nwritten = connWrite(conn, buf, static_cast<size_t>(buflen));
    if (nwritten == -1) {
        // The socket is merely full. repldboff has not moved, so the same bytes are read again
        // next time.
        if (connGetState(conn) == CONN_STATE_CONNECTED) return;
        serverLog(LL_WARNING, "Write error sending DB to replica: %s", connGetLastError(conn));
        freeReplicaFromItsThread(replica, ul);
        return;
    }
    replica->repl.repldboff += nwritten;
    g_pserver->stat_net_output_bytes += nwritten;
    // The size was taken when the file was opened, so this is also the size in the preamble.
    if (replica->repl.repldboff == replica->repl.repldbsize) {
        close(replica->repl.repldbfd);
        // Clearing the descriptor keeps a later release of the client from closing a number that
        // may by then belong to something else.
        replica->repl.repldbfd = -1;
        // Must come before putSlaveOnline, which installs the handler for the stream on this same
        // connection; the other order would remove it again.
        connSetWriteHandler(conn, nullptr);
        // Going online touches counters and module hooks shared between threads, which the
        // replica's own lock does not cover.
        AeLocker locker;
        locker.arm(replica);
        putSlaveOnline(replica);
    }
}

// Called when a snapshot has ended, with its outcome and kind. Replicas tied to it are dropped on
// failure, made to wait for an ack after a socket transfer, or given the file to read after a save
// to disk.
void updateSlavesWaitingBgsave(int bgsaveerr, int type) {
    serverAssert(GlobalLocksAcquired());
    listIter li;
    listRewind(g_pserver->slaves, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        client *replica = static_cast<client *>(listNodeValue(ln));
        std::unique_lock<fastlock> ul(replica->lock);
        // A replica still in the start state arrived too late for this snapshot and is left for
        // the next one.
        if (replica->repl.replstate != REPLICA_STATE_WAIT_SNAPSHOT_END) continue;
        if (bgsaveerr != C_OK) {
            ul.unlock();
            freeClientAsync(replica);
            serverLog(LL_WARNING, "SYNC failed. BGSAVE child returned an error");
            continue;
        }
        // The payload already went out through the relay, but the replica may still be loading it.
        // It counts as online while its stream stays closed until the ack handled in
        // replconfCommand.
        if (type == QDB_CHILD_TYPE_SOCKET) {
            serverLog(LL_NOTICE,
                      "Streamed QDB transfer with replica %s succeeded (socket). Waiting for REPLCONF ACK from slave to "
                      "enable streaming",
                      replicationGetSlaveName(replica));
            replica->repl.replstate = REPLICA_STATE_ONLINE;
            replica->repl.repl_put_online_on_ack = 1;
            replica->repl.repl_ack_time = g_pserver->unixtime;
            continue;
        }
        struct stat buf;
        // Every replica gets a descriptor of its own, hence its own position. An open descriptor
        // also keeps the data readable if the file is renamed over or unlinked during the
        // transfer.
        const int fd = open(g_pserver->qdb_filename, O_RDONLY);
        if (fd == -1 || fstat(fd, &buf) == -1) {
            // Kept aside because close may overwrite errno before it is logged.
            const int err = errno;
            if (fd != -1) close(fd);
            ul.unlock();
            freeClientAsync(replica);
            serverLog(LL_WARNING, "SYNC failed. Can't open/stat DB after BGSAVE: %s", strerror(err));
            continue;
        }
        replica->repl.repldbfd = fd;
        replica->repl.repldboff = 0;
        replica->repl.repldbsize = buf.st_size;
        replica->repl.replstate = REPLICA_STATE_SEND_SNAPSHOT;
        // The payload is framed like a bulk string without the closing CRLF: a file of 1048576
        // bytes is announced as "$1048576" and a line end.
        replica->repl.replpreamble = sdscatprintf(sdsempty(), "$%lld\r\n", static_cast<long long>(buf.st_size));
        auto install = [](client *cl) {
            // Drops whatever handler the connection had, so that queued output cannot be written
            // in between the pieces of the file.
            connSetWriteHandler(cl->conn, nullptr);
            if (connSetWriteHandler(cl->conn, sendBulkToSlave) == C_ERR) freeClientAsync(cl);
        };
        if (FCorrectThread(replica))
            install(replica);
        else
            replica->postFunction(install);
    }
}

// Deletes the snapshot file only when four things hold: the option is on, neither save points nor
// the append-only file ask for persistence, the file was written for replicas, and no replica is
// waiting for a snapshot or reading one.
void removeQDBUsedToSyncReplicas() {
    serverAssert(GlobalLocksAcquired());
    // Forgetting the mark while the option is off means that a file written earlier is not removed
    // if the option is switched on later.
    if (!g_pserver->qdb_del_sync_files) {
        s_fQdbGeneratedByReplication = false;
        return;
    }
    if (g_pserver->saveparamslen != 0 || g_pserver->aof_state != AOF_OFF || !s_fQdbGeneratedByReplication) return;
    listIter li;
    listRewind(g_pserver->slaves, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        // The start state counts too: the replica is about to need a snapshot, so removal is put
        // off until it has been served.
        const int state = static_cast<client *>(listNodeValue(ln))->repl.replstate;
        if (state == REPLICA_STATE_WAIT_SNAPSHOT_START || state == REPLICA_STATE_WAIT_SNAPSHOT_END ||
            state == REPLICA_STATE_SEND_SNAPSHOT)
            return;
    }
    struct stat sb;
    if (stat(g_pserver->qdb_filename, &sb) != 0) return;
    // Cleared before the removal so that later cron passes do not repeat it. The next save for
    // replicas sets it again.
    s_fQdbGeneratedByReplication = false;
    serverLog(LL_NOTICE, "Removing the QDB file used to feed replicas in a persistence-less instance");
    bg_unlink(g_pserver->qdb_filename);
}

// The dict answers whether a script was sent and the list keeps the order of arrival for eviction.
// Both hold the same string pointers, so they must be changed together.
void replicationScriptCacheInit() {
    g_pserver->repl_scriptcache_size = 10000;
    g_pserver->repl_scriptcache_dict = dictCreate(&replScriptCacheDictType, nullptr);
    g_pserver->repl_scriptcache_fifo = listCreate();
}

// Empties both structures; afterwards each script counts as unknown to the replicas.
void replicationScriptCacheFlush() {
    dictEmpty(g_pserver->repl_scriptcache_dict, nullptr);
    // The list's values are the set's keys, already freed by the set.
    listRelease(g_pserver->repl_scriptcache_fifo);
    g_pserver->repl_scriptcache_fifo = listCreate();
}

// The script must not be in the cache yet, or the assertion on dictAdd stops the server. The hash
// is copied, so the caller keeps its own string.
void replicationScriptCacheAdd(sds sha1) {
    // Additions go to the head, so the tail is the oldest. With the limit of 10000, adding one
    // more first evicts the earliest entry.
    if (dictSize(g_pserver->repl_scriptcache_dict) == g_pserver->repl_scriptcache_size) {
        listNode *ln = listLast(g_pserver->repl_scriptcache_fifo);
        const sds oldest = static_cast<sds>(listNodeValue(ln));
        listDelNode(g_pserver->repl_scriptcache_fifo, ln);
        // This frees the string as well, so the list node is removed first and oldest must not be
        // used after this line.
        const int retval = dictDelete(g_pserver->repl_scriptcache_dict, oldest);
        serverAssert(retval == DICT_OK);
    }
    const sds key = sdsdup(sha1);
    const int retval = dictAdd(g_pserver->repl_scriptcache_dict, key, nullptr);
    serverAssert(retval == DICT_OK);
    listAddNodeHead(g_pserver->repl_scriptcache_fifo, key);
}

// A hit does not move the entry in the list: eviction goes by age of insertion, not by use. The
// comparison ignores case.
bool replicationScriptCacheExists(sds sha1) { return dictFind(g_pserver->repl_scriptcache_dict, sha1) != nullptr; }

// ---- Good replicas and the replication cron ----

void refreshGoodSlavesCount() {
    // With either limit at zero the feature is off and the stored count is left as it was, so it
    // means something only while both are set.
    if (!g_pserver->repl_min_slaves_to_write || !g_pserver->repl_min_slaves_max_lag) return;
    int good = 0;
    listIter li;
    listRewind(g_pserver->slaves, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        const client *replica = static_cast<client *>(listNodeValue(ln));
        // Seconds since the last acknowledgement. With a maximum lag of 10, a replica last heard
        // from 10 seconds ago still counts and one at 11 does not.
        const time_t lag = g_pserver->unixtime - replica->repl.repl_ack_time;
        if (replica->repl.replstate == REPLICA_STATE_ONLINE && lag <= g_pserver->repl_min_slaves_max_lag) good++;
    }
    g_pserver->repl_good_slaves_count = good;
}

// Ignores its arguments, recounts under the limits g_pserver holds now, and reports success with
// 1.
int updateGoodSlaves(long long, long long, const char **) {
    refreshGoodSlavesCount();
    return 1;
}

// Gathers the replicas that syncCommand left waiting and starts one snapshot for them, once
// nothing else is running in the background.
void replicationStartPendingFork() {
    serverAssert(GlobalLocksAcquired());
    if (hasActiveChildProcessOrBGSave()) return;
    int waiting = 0;
    time_t maxIdle = 0;
    int mincapa = -1;
    listIter li;
    listRewind(g_pserver->slaves, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        const client *replica = static_cast<client *>(listNodeValue(ln));
        if (replica->repl.replstate != REPLICA_STATE_WAIT_SNAPSHOT_START) continue;
        waiting++;
        // Measured from the last time each replica was heard from, so the one that has been silent
        // longest decides when the delay is over.
        maxIdle = std::max(maxIdle, g_pserver->unixtime - replica->lastinteraction);
        // Keeps only the capabilities that the waiting replicas share: eof with psync2 joined by a
        // replica with eof alone leaves eof. The -1 marks that none was seen yet, as 0 is a valid
        // set.
        mincapa = mincapa == -1 ? replica->repl.slave_capa : (mincapa & replica->repl.slave_capa);
    }
    if (waiting == 0) return;
    // A diskless transfer waits a little so that more replicas can share the one stream.
    if (!g_pserver->repl_diskless_sync || maxIdle >= g_pserver->repl_diskless_sync_delay)
        startBgsaveForReplication(mincapa);
}

namespace {

// Counts cron passes, which makes repl_ping_slave_period a number of passes between two PINGs.
long long s_replicationCronLoops = 0;

// Keep-alive newlines to the replicas waiting for a snapshot, written straight to their
// connections (a replica skips them before the payload).
void sendKeepAlives() {
    // During a socket snapshot the payload itself is travelling on these connections, and an extra
    // newline would end up inside it. Replicas in the end state are therefore left out then, while
    // those still waiting for a start get theirs.
    const bool fSocketSnapshot =
        g_pserver->qdbThreadVars.fQdbThreadActive && g_pserver->qdb_child_type == QDB_CHILD_TYPE_SOCKET;
    listIter li;
    listRewind(g_pserver->slaves, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        client *replica = static_cast<client *>(listNodeValue(ln));
        std::unique_lock<fastlock> ul(replica->lock);
        const int state = replica->repl.replstate;
        if (state == REPLICA_STATE_WAIT_SNAPSHOT_START || (state == REPLICA_STATE_WAIT_SNAPSHOT_END && !fSocketSnapshot)) {
            // A failed write is left to the time-outs and to the replica's own thread.
            connWrite(replica->conn, "\n", 1);
        }
    }
}

// Brings replicas online whose fast sync has drained, then disconnects those that fell silent
// while streaming or whose socket has stopped taking a streamed snapshot.
void timeOutReplicas() {
    listIter li;
    listRewind(g_pserver->slaves, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        client *replica = static_cast<client *>(listNodeValue(ln));
        std::unique_lock<fastlock> ul(replica->lock);
        // With no pending replies the whole payload has left this server, so the stream can begin
        // without waiting for an ack.
        if (replica->repl.replstate == REPLICA_STATE_FASTSYNC_DONE && !clientHasPendingReplies(replica)) {
            serverLog(LL_WARNING, "Putting replica online");
            putSlaveOnline(replica);
        }
        if (replica->repl.replstate == REPLICA_STATE_ONLINE) {
            // A replica of the old SYNC never acknowledges.
            if (replica->flags & CLIENT_PRE_PSYNC_PEER) continue;
            // With a time-out of 60, a silence of 60 seconds is tolerated and 61 ends the
            // connection. A replica just put online above has a fresh time and passes.
            if (g_pserver->unixtime - replica->repl.repl_ack_time > g_pserver->repl_timeout) {
                ul.unlock();
                serverLog(LL_WARNING, "Disconnecting timedout replica (streaming sync): %s", replicationGetSlaveName(replica));
                freeClientAsync(replica);
            }
        } else if (replica->repl.replstate == REPLICA_STATE_WAIT_SNAPSHOT_END &&
                   g_pserver->qdb_child_type == QDB_CHILD_TYPE_SOCKET && replica->repl.repl_last_partial_write != 0 &&
                   g_pserver->unixtime - replica->repl.repl_last_partial_write > g_pserver->repl_timeout) {
            // repl_last_partial_write is nonzero while a piece is still owed and is renewed by
            // each partial write, so this concerns a replica that took nothing for the whole
            // time-out. It matters to the others too, since the relay reads no further until the
            // slowest has its piece.
            ul.unlock();
            serverLog(LL_WARNING, "Disconnecting timedout replica (full sync): %s", replicationGetSlaveName(replica));
            freeClientAsync(replica);
        }
    }
}

}  // namespace

// The periodic work of replication. The failover and the master links are looked at first; then
// the replicas are pinged, kept alive and timed out; last come the clean-up and the start of
// snapshots that syncCommand put off.
void replicationCron() {
    serverAssert(GlobalLocksAcquired());
    updateFailoverStatus();
    replicationCronMasters();

    // The PING is fed into the stream like a command, so it advances the offset and shows idle
    // replicas that the link is alive.
    if (listLength(g_pserver->slaves) != 0 && g_pserver->repl_ping_slave_period > 0 &&
        s_replicationCronLoops % g_pserver->repl_ping_slave_period == 0) {
        // A failover that paused writes has told its replica the offset to reach: a PING would
        // carry the stream past it.
        const bool fManualFailover = g_pserver->cluster_enabled && g_pserver->cluster != nullptr &&
                                     g_pserver->cluster->mf_end != 0;
        const bool fPaused = (fManualFailover || g_pserver->failover_state != NO_FAILOVER) &&
                             checkClientPauseTimeoutAndReturnIfPaused();
        if (!fPaused) replicationFeedSlaves(g_pserver->slaves, g_pserver->slaveseldb, &shared.ping, 1);
    }
    sendKeepAlives();
    timeOutReplicas();

    // A limit of zero keeps the backlog indefinitely. A server that has masters keeps it as well,
    // whatever the time passed, because it may be promoted and asked to continue their history.
    if (listLength(g_pserver->slaves) == 0 && listLength(g_pserver->masters) == 0 &&
        g_pserver->repl_backlog_time_limit != 0 && g_pserver->repl_backlog != nullptr &&
        g_pserver->unixtime - g_pserver->repl_no_slaves_since > g_pserver->repl_backlog_time_limit) {
        // Writes made after the backlog is gone are recorded nowhere. Under the old IDs a
        // returning replica could present an offset that looks valid although it missed those
        // writes, so the history gets a new name.
        changeReplicationId();
        clearReplicationId2();
        freeReplicationBacklog();
        serverLog(LL_NOTICE, "Replication backlog freed after %d seconds without connected replicas.",
                  static_cast<int>(g_pserver->repl_backlog_time_limit));
    }
    // Neither a replica nor the append-only file is left that could rely on a script having been
    // sent before.
    if (listLength(g_pserver->slaves) == 0 && g_pserver->aof_state == AOF_OFF) replicationScriptCacheFlush();
    sendStaleKeysToActiveMasters();

    // Serves the replicas waiting since syncCommand, now that the timed-out ones above have been
    // marked for closing.
    replicationStartPendingFork();
    trimReplicationBacklog();
    removeQDBUsedToSyncReplicas();
    refreshGoodSlavesCount();
    s_replicationCronLoops++;
}

// ---- FAILOVER ----

namespace {

// The address a replica is reached at: the one it announced, else its connection's peer (in
// ip). Null when neither can be had.
const char *replicaAddress(client *replica, char *ip, size_t len) {
    // The announced address wins because the peer address of the connection may be that of a
    // translator or proxy. The result points into the replica or into ip, so it lasts no longer
    // than those do.
    if (replica->repl.slave_addr != nullptr) return replica->repl.slave_addr;
    if (replica->conn == nullptr || connPeerToString(replica->conn, ip, len, nullptr) == -1) return nullptr;
    return ip;
}

// The first replica, in list order, that can be reached and for which match(replica, its
// address) holds; null when none.
template <typename Match>
client *firstReachableReplica(Match match) {
    // The walk stops as soon as match returns true. addr may point into the local buffer below, so
    // a match that wants to keep it has to copy it, as setFailoverTarget does.
    listIter li;
    listRewind(g_pserver->slaves, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        client *replica = static_cast<client *>(listNodeValue(ln));
        char ip[NET_IP_STR_LEN];
        const char *addr = replicaAddress(replica, ip, sizeof(ip));
        if (addr != nullptr && match(replica, addr)) return replica;
    }
    return nullptr;
}

// Compares text, not resolved addresses: the host has to be written the way the replica announced
// it or the way its peer address prints. The port is the one from REPLCONF listening-port, not
// that of the connection.
client *findReplicaByAddress(const char *host, long port) {
    return firstReachableReplica([host, port](client *replica, const char *addr) {
        return !strcasecmp(addr, host) && replica->repl.slave_listening_port == port;
    });
}

// The old string is freed before the new one is copied, so host must not be the current
// target_replica_host itself.
void setFailoverTarget(const char *host, int port) {
    zfree(g_pserver->target_replica_host);
    g_pserver->target_replica_host = zstrdup(host);
    g_pserver->target_replica_port = port;
}

// The first replica that acknowledged everything and can be reached, made the target; or null.
client *firstSyncedReplica() {
    // The match has a side effect: it records the target at the moment it accepts, while addr is
    // still valid.
    return firstReachableReplica([](client *replica, const char *addr) {
        // Equality is required, because a replica even one byte behind would lose that write on
        // taking over.
        if (replica->repl.repl_ack_off != g_pserver->master_repl_offset) return false;
        setFailoverTarget(addr, replica->repl.slave_listening_port);
        return true;
    });
}

}  // namespace

const char *getFailoverStateString() {
    switch (g_pserver->failover_state) {
    case NO_FAILOVER: return "no-failover";
    case FAILOVER_WAIT_FOR_SYNC: return "waiting-for-sync";
    case FAILOVER_IN_PROGRESS: return "failover-in-progress";
    default: return "unknown";
    }
}

// Returns the fields to the values that mean idle: an end time of 0 stands for no deadline and a
// null host for any replica. It is also the way out for abortFailover, which has to undo the
// master link first.
void clearFailoverState() {
    g_pserver->failover_end_time = 0;
    g_pserver->force_failover = false;
    zfree(g_pserver->target_replica_host);
    g_pserver->target_replica_host = nullptr;
    g_pserver->target_replica_port = 0;
    g_pserver->failover_state = NO_FAILOVER;
    // Only the failover's own pause ends: an operator's pause stays as it was.
    unpauseClientsFor(CLIENT_PAUSE_BY_FAILOVER);
}

// Does nothing when no failover runs, so callers need not check. mi may be null while this server
// still waits for the target to catch up, as there is no master record to remove then.
void abortFailover(quarvMaster *mi, const char *reason) {
    if (g_pserver->failover_state == NO_FAILOVER) return;
    if (g_pserver->target_replica_host != nullptr) {
        serverLog(LL_NOTICE, "FAILOVER to %s:%d aborted: %s", g_pserver->target_replica_host,
                  g_pserver->target_replica_port, reason);
    } else {
        serverLog(LL_NOTICE, "FAILOVER to any replica aborted: %s", reason);
    }
    // Only in this phase has the target already been made this server's master. Removing it
    // restores the master role before the pause on writes is lifted.
    if (g_pserver->failover_state == FAILOVER_IN_PROGRESS && mi != nullptr) replicationUnsetMaster(mi);
    clearFailoverState();
}

// Checks the request and records it, then answers OK at once. The handover itself happens later in
// updateFailoverStatus, and the outcome is to be read from the failover state, not from this
// reply.
void failoverCommand(client *c) {
    if (g_pserver->cluster_enabled) {
        addReplyError(c, "FAILOVER not allowed in cluster mode. Use CLUSTER FAILOVER command instead.");
        return;
    }
    if (g_pserver->fActiveReplica) {
        addReplyError(c, "FAILOVER not allowed in active replication mode");
        return;
    }
    if (c->argc == 2 && !strcasecmp(szFromObj(c->argv[1]), "abort")) {
        if (g_pserver->failover_state == NO_FAILOVER) {
            addReplyError(c, "No failover in progress.");
            return;
        }
        // Once in progress, the target is this server's only master.
        quarvMaster *mi = listLength(g_pserver->masters) != 0
                              ? static_cast<quarvMaster *>(listNodeValue(listFirst(g_pserver->masters)))
                              : nullptr;
        abortFailover(mi, "Failover manually aborted");
        addReply(c, shared.ok);
        return;
    }

    long long timeout = 0;
    bool fTimeout = false, fForce = false;
    const char *host = nullptr;
    long port = 0;
    // The options may come in any order but once each: a repeated one, or one lacking its
    // arguments, fails its condition and ends in the syntax error.
    for (int j = 1; j < c->argc; j++) {
        const char *opt = szFromObj(c->argv[j]);
        if (!strcasecmp(opt, "timeout") && j + 1 < c->argc && !fTimeout) {
            if (getLongLongFromObjectOrReply(c, c->argv[++j], &timeout, nullptr) != C_OK) return;
            if (timeout <= 0) {
                addReplyError(c, "FAILOVER timeout must be greater than 0");
                return;
            }
            fTimeout = true;
        } else if (!strcasecmp(opt, "to") && j + 2 < c->argc && host == nullptr) {
            if (getLongFromObjectOrReply(c, c->argv[j + 2], &port, nullptr) != C_OK) return;
            host = szFromObj(c->argv[j + 1]);
            // Steps over the host and port. In FAILOVER TO h 6379 TIMEOUT 100 the word TO is at
            // index 1, j becomes 3 here, and the loop goes on at 4 with TIMEOUT.
            j += 2;
        } else if (!strcasecmp(opt, "force") && !fForce) {
            fForce = true;
        } else {
            addReplyErrorObject(c, shared.syntaxerr);
            return;
        }
    }

    if (g_pserver->failover_state != NO_FAILOVER) {
        addReplyError(c, "FAILOVER already in progress.");
        return;
    }
    if (listLength(g_pserver->masters) != 0) {
        addReplyError(c, "FAILOVER is not valid when server is a replica.");
        return;
    }
    if (listLength(g_pserver->slaves) == 0) {
        addReplyError(c, "FAILOVER requires connected replicas.");
        return;
    }
    // Force takes effect when the deadline passes, so it needs one, and at that moment no replica
    // may be in step to be picked, so the target has to be named beforehand.
    if (fForce && (!fTimeout || host == nullptr)) {
        addReplyError(c, "FAILOVER with force option requires both a timeout and target HOST and IP.");
        return;
    }

    if (host != nullptr) {
        client *replica = findReplicaByAddress(host, port);
        if (replica == nullptr) {
            addReplyError(c, "FAILOVER target HOST and PORT is not a replica.");
            return;
        }
        // A replica still receiving its snapshot cannot take over.
        if (replica->repl.replstate != REPLICA_STATE_ONLINE) {
            addReplyError(c, "FAILOVER target replica is not online.");
            return;
        }
        setFailoverTarget(host, static_cast<int>(port));
        serverLog(LL_NOTICE, "FAILOVER requested to %s:%ld.", host, port);
    } else {
        serverLog(LL_NOTICE, "FAILOVER requested to any replica.");
    }

    // Stored as an absolute time in milliseconds. Without the option it keeps the 0 that means
    // waiting with no deadline.
    if (fTimeout) g_pserver->failover_end_time = mstime() + timeout;
    g_pserver->force_failover = fForce;
    g_pserver->failover_state = FAILOVER_WAIT_FOR_SYNC;
    // No write may pass until the target holds everything, or its offset would fall behind.
    pauseClientsFor(CLIENT_PAUSE_BY_FAILOVER, LLONG_MAX, CLIENT_PAUSE_WRITE);
    addReply(c, shared.ok);
}

// Moves a waiting failover on once the target has acknowledged the whole stream, or once the
// deadline passed and force was given. Otherwise it leaves things as they are for the next call.
void updateFailoverStatus() {
    if (g_pserver->failover_state != FAILOVER_WAIT_FOR_SYNC) return;
    // At the deadline an unforced failover is given up and writes resume. A forced one goes ahead
    // without looking at the target's offset, so writes the target has not received can be lost.
    if (g_pserver->failover_end_time != 0 && g_pserver->failover_end_time <= mstime()) {
        if (!g_pserver->force_failover) {
            abortFailover(nullptr, "Replica never caught up before timeout");
            return;
        }
        serverLog(LL_NOTICE, "FAILOVER to %s:%d time out exceeded, failing over.", g_pserver->target_replica_host,
                  g_pserver->target_replica_port);
    } else {
        // A named target is looked up anew on each call, since it may have disconnected or come
        // back meanwhile. Without a name, firstSyncedReplica picks one and stores it, which is why
        // the log below can print the host.
        client *target = g_pserver->target_replica_host != nullptr
                             ? findReplicaByAddress(g_pserver->target_replica_host, g_pserver->target_replica_port)
                             : firstSyncedReplica();
        // A target that is absent or behind just means more waiting. Writes are paused, so the
        // offset it has to reach should stand still.
        if (target == nullptr || target->repl.repl_ack_off != g_pserver->master_repl_offset) return;
        serverLog(LL_NOTICE, "Failover target %s:%d is synced, failing over.", g_pserver->target_replica_host,
                  g_pserver->target_replica_port);
    }
    // The handshake asks the target for PSYNC FAILOVER, and its answer ends the failover.
    g_pserver->failover_state = FAILOVER_IN_PROGRESS;
    // Turns this server into a replica of its chosen successor.
    replicationAddMaster(g_pserver->target_replica_host, g_pserver->target_replica_port);
}

// ---- WAIT and ROLE ----

int replicationCountAcksByOffset(long long offset) {
    // Replicas still in a transfer are left out even if an offset is recorded for them, because
    // they do not hold the data yet.
    int count = 0;
    listIter li;
    listRewind(g_pserver->slaves, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        const client *replica = static_cast<client *>(listNodeValue(ln));
        if (replica->repl.replstate == REPLICA_STATE_ONLINE && replica->repl.repl_ack_off >= offset) count++;
    }
    return count;
}

// Answers at once if enough replicas have acknowledged the client's offset. Otherwise the client
// is blocked, and processClientsWaitingReplicas replies later when the acknowledgements arrive.
void waitCommand(client *c) {
    // Active replicas may use WAIT although they have masters, as their own writes are passed on.
    if (listLength(g_pserver->masters) != 0 && !g_pserver->fActiveReplica) {
        addReplyError(c,
                      "WAIT cannot be used with replica instances. Please also note that since Quarv 4.0 if a replica "
                      "is configured to be writable (which is not the default) writes to replicas are just local and "
                      "are not propagated.");
        return;
    }
    long numreplicas;
    long long timeout;
    if (getLongFromObjectOrReply(c, c->argv[1], &numreplicas, nullptr) != C_OK) return;
    if (getTimeoutFromObjectOrReply(c, c->argv[2], &timeout, UNIT_MILLISECONDS) != C_OK) return;

    const int acked = replicationCountAcksByOffset(c->woff);
    // Inside a transaction blocking is not possible, so the present count is returned even if it
    // is too low. A request for 0 replicas also ends here.
    if (acked >= numreplicas || (c->flags & CLIENT_IN_MULTI)) {
        addReplyLongLong(c, acked);
        return;
    }
    c->bpop.timeout = timeout;
    c->bpop.reploffset = c->woff;
    c->bpop.numreplicas = static_cast<int>(numreplicas);
    // The client has to be on this list before it is blocked, since unblocking it asserts that it
    // is found there.
    listAddNodeHead(g_pserver->clients_waiting_acks, c);
    blockClient(c, BLOCKED_WAIT);
    // The replicas are asked for their offsets before this thread sleeps.
    g_pserver->get_ack_from_slaves = 1;
}

// Takes the client off the waiting list when it stops waiting. The search is linear in the number
// of waiting clients, and a client that was never listed stops the server.
void unblockClientWaitingReplicas(client *c) {
    listNode *ln = listSearchKey(g_pserver->clients_waiting_acks, c);
    serverAssert(ln != nullptr);
    listDelNode(g_pserver->clients_waiting_acks, ln);
}

void processClientsWaitingReplicas() {
    serverAssert(GlobalLocksAcquired());
    // Clients often wait for the same offset: count each offset's acknowledgements once. A
    // release covers a later client only at an offset no higher and a count no larger: a
    // replica that acknowledged one offset has not necessarily reached a higher one.
    long long last_offset = -1;
    int last_numreplicas = 0;
    listIter li;
    listRewind(g_pserver->clients_waiting_acks, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        client *c = static_cast<client *>(listNodeValue(ln));
        std::unique_lock<fastlock> ul(c->lock);
        int numreplicas;
        // Suppose a client waiting for 2 replicas at offset 100 was released with a count of 3.
        // One waiting for 3 at offset 90 is then released without counting, since whoever reached
        // 100 has reached 90. One at offset 120, or one asking for 4, is counted afresh.
        if (last_offset != -1 && c->bpop.reploffset <= last_offset && c->bpop.numreplicas <= last_numreplicas) {
            // For a lower offset the true count may be higher still. The reply gives the
            // remembered one, which meets what the client asked for.
            numreplicas = last_numreplicas;
        } else {
            numreplicas = replicationCountAcksByOffset(c->bpop.reploffset);
            // The client stays on the list, and the remembered pair is left alone because it
            // describes the last successful release.
            if (numreplicas < c->bpop.numreplicas) continue;
            last_offset = c->bpop.reploffset;
            last_numreplicas = numreplicas;
        }
        // unblockClient takes the client off the list (unblockClientWaitingReplicas).
        unblockClient(c);
        addReplyLongLong(c, numreplicas);
    }
}

// A server with masters reports its replica role, even an active one. Otherwise the reply has
// three parts: the word master, the stream offset, and an array with address, port and
// acknowledged offset of each online replica.
void roleCommand(client *c) {
    if (listLength(g_pserver->masters) != 0) {
        addReplyReplicaRole(c);
        return;
    }
    // The lengths are filled in afterwards, since the number of replicas is known only at the end
    // of the walk. The inner one is completed before the outer.
    const replyDeferred replylen = addReplyDeferredLen(c);
    int count = 0;
    addReplyBulkCBuffer(c, "master", 6);
    addReplyLongLong(c, g_pserver->master_repl_offset);
    const replyDeferred mbcount = addReplyDeferredLen(c);
    // Every online replica that can be reached: the match never stops the walk.
    firstReachableReplica([c, &count](client *replica, const char *addr) {
        if (replica->repl.replstate != REPLICA_STATE_ONLINE) return false;
        addReplyArrayLen(c, 3);
        addReplyBulkCString(c, addr);
        addReplyBulkLongLong(c, replica->repl.slave_listening_port);
        addReplyBulkLongLong(c, replica->repl.repl_ack_off);
        count++;
        return false;
    });
    setDeferredArrayLen(c, mbcount, count);
    setDeferredArrayLen(c, replylen, 3);
}

// ---- The relay of a snapshot streamed to sockets ----

namespace {

// Registers the pipe on the main thread's event loop and must run there. Failure is fatal because
// the snapshot writer would block for good on a pipe that nobody empties.
void startRelayRead() {
    if (aeCreateFileEvent(g_pserver->rgthreadvar[IDX_EVENT_LOOP_MAIN].el, g_pserver->qdb_pipe_read, AE_READABLE,
                          qdbPipeReadHandler, nullptr) == AE_ERR)
        serverPanic("Unrecoverable error creating g_pserver->qdb_pipe_read file event.");
}

// Data stays in the pipe. Once that is full the writer blocks, which is how slow replicas hold
// back the snapshot instead of making this server buffer it.
void stopRelayRead() { aeDeleteFileEvent(g_pserver->rgthreadvar[IDX_EVENT_LOOP_MAIN].el, g_pserver->qdb_pipe_read, AE_READABLE); }

// The relay gives up on a transfer: nobody reads the pipe again, and the writer is cancelled.
// A forked writer blocked on the full pipe may not take its signal until the write returns
// (an instrumented runtime defers it), so its read end is closed to fail that write at once.
void abandonRelay() {
    // The event goes before the descriptor is closed, while the number still refers to this pipe.
    stopRelayRead();
    if (cserver.fForkBgSave && g_pserver->qdb_pipe_read != -1) {
        close(g_pserver->qdb_pipe_read);
        g_pserver->qdb_pipe_read = -1;
    }
    // A writer that already ended waits for leave to exit: it has it at once, so its end never
    // hangs on the signal alone.
    if (cserver.fForkBgSave && g_pserver->qdb_child_exit_pipe != -1) {
        close(g_pserver->qdb_child_exit_pipe);
        g_pserver->qdb_child_exit_pipe = -1;
    }
    killQDBChild(false);
}

}  // namespace

// Takes a connection out of the set that the relay waits for, either because it has sent its piece
// or because it is going away. When the last one leaves, reading from the pipe is resumed.
void qdbPipeWriteHandlerConnRemoved(connection *conn) {
    serverAssert(GlobalLocksAcquired());
    // Keeps a second call for the same connection from lowering the count twice.
    if (!connHasWriteHandler(conn)) return;
    connSetWriteHandler(conn, nullptr);
    // Zero tells timeOutReplicas that nothing is owed to this replica at the moment.
    static_cast<client *>(connGetPrivateData(conn))->repl.repl_last_partial_write = 0;
    // Reading is resumed through a posted function because the caller may be on the replica's
    // thread, while the pipe belongs to the main loop.
    if (--g_pserver->qdb_pipe_numconns_writing == 0 && g_pserver->qdb_pipe_read != -1)
        aePostFunction(g_pserver->rgthreadvar[IDX_EVENT_LOOP_MAIN].el, [] {
            // Looked at again because the transfer may have been given up between posting and
            // running.
            if (g_pserver->qdb_pipe_read != -1) startRelayRead();
        });
}

// Sends a replica the rest of the current piece. The buffer is shared by the replicas of the
// transfer and is not refilled while one of them still sends from it. If the first write took 6000
// of 16384 bytes, repldboff is 6000 and the remaining 10384 go out from there.
void qdbPipeWriteHandler(connection *conn) {
    client *replica = static_cast<client *>(connGetPrivateData(conn));
    serverAssert(FCorrectThread(replica));
    std::unique_lock<fastlock> ul(replica->lock);
    AeLocker locker;
    locker.arm(replica);
    // With no buffer, or with a client about to close, there is nothing to send, but the removal
    // at the end still has to run so that the relay does not wait for this connection.
    if (g_pserver->qdb_pipe_buff != nullptr && !(replica->flags & CLIENT_CLOSE_ASAP)) {
        const int nwritten = connWrite(conn, g_pserver->qdb_pipe_buff + replica->repl.repldboff,
                                       g_pserver->qdb_pipe_bufflen - replica->repl.repldboff);
        if (nwritten <= 0) {
            // The socket is full again, so the handler and the count stay as they are.
            if (connGetState(conn) == CONN_STATE_CONNECTED) return;
            serverLog(LL_WARNING, "Write error sending DB to replica: %s", connGetLastError(conn));
            // Falls through to the removal, so that a broken replica stops holding up the others
            // right away.
            freeClientAsync(replica);
        } else {
            replica->repl.repldboff += nwritten;
            g_pserver->stat_net_output_bytes += nwritten;
            if (replica->repl.repldboff < g_pserver->qdb_pipe_bufflen) {
                // Some progress was made, so the time-out in timeOutReplicas starts over.
                replica->repl.repl_last_partial_write = g_pserver->unixtime;
                return;
            }
        }
    }
    qdbPipeWriteHandlerConnRemoved(conn);
}

// Reads the snapshot piece by piece and writes each to the replicas of the transfer. While they
// keep up it goes on to the next piece at once; as soon as one lags it stops reading, and
// qdbPipeWriteHandlerConnRemoved starts it again.
void qdbPipeReadHandler(aeEventLoop *, int, void *, int) {
    AeLocker locker;
    locker.arm(nullptr);
    // The event may already have been due when the relay was abandoned and the pipe closed.
    if (g_pserver->qdb_pipe_read == -1) return;
    if (g_pserver->qdb_pipe_buff == nullptr) g_pserver->qdb_pipe_buff = static_cast<char *>(zmalloc(kBulkChunk));
    // The buffer is about to be overwritten, which would corrupt the payload of a replica still
    // sending from it.
    serverAssert(g_pserver->qdb_pipe_numconns_writing == 0);

    while (true) {
        const ssize_t n = read(g_pserver->qdb_pipe_read, g_pserver->qdb_pipe_buff, kBulkChunk);
        if (n < 0) {
            // Nothing to read just now. The event stays registered and calls again.
            if (errno == EAGAIN || errno == EINTR) return;
            serverLog(LL_WARNING, "Diskless qdb transfer, read error sending DB to replicas: %s", strerror(errno));
            for (int i = 0; i < g_pserver->qdb_pipe_numconns; i++) {
                connection *conn = g_pserver->qdb_pipe_conns[i];
                if (conn == nullptr) continue;
                // The slot is emptied first, so the connection is no longer found by later walks
                // over the transfer.
                g_pserver->qdb_pipe_conns[i] = nullptr;
                freeClientAsync(static_cast<client *>(connGetPrivateData(conn)));
            }
            abandonRelay();
            return;
        }
        // End of file: the writer has closed its end and the last piece is with the replicas.
        if (n == 0) {
            stopRelayRead();
            // A writer being cancelled ends its data early: the done handler reports it.
            if (g_pserver->qdbThreadVars.fQdbThreadCancel) return;
            int stillUp = 0;
            for (int i = 0; i < g_pserver->qdb_pipe_numconns; i++)
                if (g_pserver->qdb_pipe_conns[i] != nullptr) stillUp++;
            serverLog(LL_WARNING, "Diskless qdb transfer, done reading from pipe, %d replicas still up.", stillUp);
            // The writer waits on this pipe before it exits. Closing it now, after the data has
            // been drained, lets it end.
            if (g_pserver->qdb_child_exit_pipe != -1) close(g_pserver->qdb_child_exit_pipe);
            g_pserver->qdb_child_exit_pipe = -1;
            return;
        }

        g_pserver->qdb_pipe_bufflen = static_cast<int>(n);
        // Counted anew for each piece, since replicas may have been dropped since the last.
        int stillAlive = 0;
        for (int i = 0; i < g_pserver->qdb_pipe_numconns; i++) {
            connection *conn = g_pserver->qdb_pipe_conns[i];
            if (conn == nullptr) continue;
            client *replica = static_cast<client *>(connGetPrivateData(conn));
            std::unique_lock<fastlock> ul(replica->lock);
            // Not counted as alive: if only closing replicas remain, there is no point in
            // finishing the snapshot.
            if (replica->flags & CLIENT_CLOSE_ASAP) continue;
            const int nwritten = connWrite(conn, g_pserver->qdb_pipe_buff, static_cast<size_t>(n));
            // A result of -1 on a connection that is still up means the socket is full, which is
            // handled below as nothing written.
            if (nwritten == -1 && connGetState(conn) != CONN_STATE_CONNECTED) {
                serverLog(LL_WARNING, "Diskless qdb transfer, write error sending DB to replica: %s",
                          connGetLastError(conn));
                ul.unlock();
                freeClientAsync(replica);
                g_pserver->qdb_pipe_conns[i] = nullptr;
                continue;
            }
            stillAlive++;
            if (nwritten > 0) g_pserver->stat_net_output_bytes += nwritten;
            if (nwritten == n) continue;
            // The rest goes out from the replica's own thread when its socket takes it.
            replica->repl.repldboff = nwritten > 0 ? nwritten : 0;
            replica->repl.repl_last_partial_write = g_pserver->unixtime;
            // Raised before the handler can run, since the handler lowers it again. On another
            // thread the handler also has to wait for the global lock, which is held until this
            // function ends.
            g_pserver->qdb_pipe_numconns_writing++;
            auto install = [](client *cl) { connSetWriteHandler(cl->conn, qdbPipeWriteHandler); };
            if (FCorrectThread(replica))
                install(replica);
            else
                replica->postFunction(install);
        }
        // No one is left to receive the snapshot, so the writer is stopped rather than left to
        // finish for nobody.
        if (stillAlive == 0) {
            serverLog(LL_WARNING, "Diskless qdb transfer, last replica dropped, killing fork child.");
            abandonRelay();
            return;
        }
        // The next read has to wait until the lagging replicas are done with the shared buffer.
        if (g_pserver->qdb_pipe_numconns_writing > 0) {
            stopRelayRead();
            return;
        }
    }
}

// Detaches a departing replica from the running transfer, so that the relay neither writes to its
// connection nor waits for it. Without a transfer, or for a replica that is not part of it,
// nothing happens.
void replicaLeftSocketTransfer(client *c) {
    serverAssert(GlobalLocksAcquired());
    if (c->conn == nullptr || g_pserver->qdb_pipe_conns == nullptr) return;
    for (int i = 0; i < g_pserver->qdb_pipe_numconns; i++) {
        if (g_pserver->qdb_pipe_conns[i] != c->conn) continue;
        // If this was the last connection the relay was waiting for, this call also sets the
        // reading going again.
        qdbPipeWriteHandlerConnRemoved(c->conn);
        g_pserver->qdb_pipe_conns[i] = nullptr;
    }
}
