// Active replication: RREPLAY, its stream form, the UUID pairing of replicas with masters, the
// masters recovered from a snapshot and the stale-key deletions.

#include "activerepl.h"

#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "aof.h"
#include "clientdb.h"
#include "commands.h"
#include "connection.h"
#include "dumprestore.h"
#include "networking.h"
#include "object.h"
#include "propagate.h"
#include "replbacklog.h"
#include "replication.h"
#include "replies.h"
#include "rio.h"
#include "serverlog.h"

bool ReplicaNestState::FPush() {
    if (m_cnesting == kMaxNesting) {
        m_fCancelled = true;
        return false;
    }
    if (m_cnesting == 0) m_fCancelled = false;
    m_cnesting++;
    return true;
}

void ReplicaNestState::Pop() {
    serverAssert(m_cnesting > 0);
    m_cnesting--;
}

namespace {

struct RemoteMasterState {
    uint64_t mvcc = 0;
    client *cFake = nullptr;
};

// Keyed by the sender's 16 raw UUID bytes. Entries live until the process ends.
std::unordered_map<std::string, RemoteMasterState> g_mapremote;

thread_local ReplicaNestState s_state;
// A level found a text that was not whole commands: the outermost link closes.
thread_local bool s_fProtoError = false;
// The client the outermost RREPLAY came in on, while it runs.
thread_local client *s_clientOuter = nullptr;

bool uuidIsZero(const unsigned char *uuid) {
    for (int i = 0; i < 16; i++)
        if (uuid[i] != 0) return false;
    return true;
}

client *createFakeClient(int iel) {
    client *c = createClient(nullptr, iel);
    c->user = nullptr;
    // Nothing could ever wake a fake client left blocked: its commands answer at once instead.
    c->flags.fetch_or(CLIENT_NO_BLOCKING | CLIENT_COLLECT_REPLY);
    return c;
}

// Every use starts from an empty input and output: a peer's malformed text must not leak into
// the next RREPLAY of the same sender.
void resetFakeClient(client *c) {
    sdsclear(c->querybuf);
    c->qb_pos = 0;
    c->vecqueuedcmd.clear();
    c->reqtype = 0;
    c->multibulklen = 0;
    c->bulklen = -1;
    c->bufpos = 0;
    listEmpty(c->reply);
    c->reply_bytes = 0;
    c->flags.fetch_and(~(CLIENT_CLOSE_WHEN_SENT | CLIENT_PROTO_ERROR | CLIENT_CLOSE_ASAP));
}

void refuse(client *c, const char *err) {
    s_state.Cancel();
    addReplyError(c, err);
}

}  // namespace

bool FInReplicaReplay() { return s_state.FActive(); }

client *replicaReplayLink() { return s_state.FActive() ? s_clientOuter : nullptr; }

void replicaReplayCommand(client *c) {
    serverAssert(GlobalLocksAcquired());
    // The append-only loader replays what was accepted here before, as a master's link would.
    const bool fFromAof = c->id == CLIENT_ID_AOF;
    if (!(c->flags & CLIENT_MASTER) && !fFromAof) return refuse(c, "Command must be sent from a master");
    if (c->argc < 3) return refuse(c, "Invalid number of arguments");
    unsigned char uuid[16];
    if (!sdsEncodedObject(c->argv[1]) || !parseUuid(szFromObj(c->argv[1]), sdslen(szFromObj(c->argv[1])), uuid))
        return refuse(c, "Expected UUID arg1");
    if (!sdsEncodedObject(c->argv[2])) return refuse(c, "Expected command buffer arg2");
    if (c->argc > 3) {
        long long db;
        if (getLongLongFromObject(c->argv[3], &db) != C_OK || db < 0 || db >= cserver.dbnum)
            return refuse(c, "Invalid database ID");
        selectDb(c, static_cast<int>(db));
    }
    uint64_t mvcc = 0;
    const bool fMvcc = c->argc > 4;
    if (fMvcc && getUnsignedLongLongFromObject(c->argv[4], &mvcc) != C_OK) return refuse(c, "Invalid MVCC Timestamp");
    if (!uuidIsZero(cserver.uuid) && memcmp(uuid, cserver.uuid, sizeof(uuid)) == 0) {
        // It started here and came back.
        s_state.Cancel();
        addReply(c, shared.ok);
        return;
    }

    if (!s_state.FPush()) return;
    if (s_state.FOutermost()) s_fProtoError = false;
    RemoteMasterState &remote = g_mapremote[std::string(reinterpret_cast<char *>(uuid), sizeof(uuid))];
    if (remote.cFake == nullptr) remote.cFake = createFakeClient(c->iel);
    remote.cFake->iel = c->iel;
    if (fMvcc && mvcc <= remote.mvcc) {
        s_state.Cancel();
        s_state.Pop();
        return;
    }
    // Runs from EXEC or a script would nest the dispatcher inside a transaction: only a peer's
    // malformed stream asks for that, and it runs nothing.
    if (serverTL->in_exec || serverTL->in_eval) {
        s_state.Pop();
        return refuse(c, "command did not execute");
    }

    client *fake = remote.cFake;
    client *current = serverTL->current_client;
    const unsigned long long cexecuted = serverTL->commandsExecuted;
    const long long dirty = g_pserver->dirty;
    bool fProtoError = false;
    {
        std::lock_guard<fastlock> lock(fake->lock);
        resetFakeClient(fake);
        fake->authenticated = fFromAof ? 1 : c->authenticated;
        fake->user = c->user;
        fake->querybuf = sdscatsds(fake->querybuf, szFromObj(c->argv[2]));
        fake->repl.read_reploff = static_cast<long long>(sdslen(fake->querybuf));
        fake->repl.reploff = 0;
        fake->repl.reploff_cmd = 0;
        selectDb(fake, c->db->id);
        fake->flags.fetch_or(CLIENT_MASTER | CLIENT_NO_REPL_PROPAGATION);
        if (s_state.FOutermost()) s_clientOuter = c;
        processInputBuffer(fake, true, CMD_CALL_LOG_SLOW | CMD_CALL_COUNT_STATS);
        if (s_state.FOutermost()) s_clientOuter = nullptr;
        fake->flags.fetch_and(~(CLIENT_MASTER | CLIENT_NO_REPL_PROPAGATION));
        // Bytes left unparsed or a partial command: the text was not whole commands.
        fProtoError =
            (fake->flags & CLIENT_PROTO_ERROR) || sdslen(fake->querybuf) > fake->qb_pos || !fake->vecqueuedcmd.empty();

        const bool fRan = serverTL->commandsExecuted > cexecuted || (fake->flags & CLIENT_IN_MULTI);
        if (fRan && !fProtoError) {
            addReply(c, shared.ok);
            selectDb(c, fake->db->id);
            if (fMvcc && mvcc > remote.mvcc) remote.mvcc = mvcc;
        } else {
            sds pending = sdsnewlen(fake->buf, fake->bufpos);
            serverLog(LL_WARNING, "Command didn't execute: %s", pending);
            sdsfree(pending);
            addReplyError(c, "command did not execute");
        }
        if (fProtoError) {
            s_state.Cancel();
            s_fProtoError = true;
        }
        fProtoError = s_fProtoError;
        if (fProtoError && s_state.FOutermost()) {
            serverLog(LL_WARNING, "Closing connection to MASTER because of an unrecoverable protocol error");
            // The append-only loader has no link to close: the command is refused, nothing more.
            if (c->conn != nullptr) freeClientAsync(c);
        }
        if (fRan && !fProtoError && !fFromAof && s_state.FOutermost()) {
            // One copy to the append-only file whatever is forwarded: the RREPLAY as received,
            // unless it only came back (refused inside) and changed nothing here.
            int targets = (!s_state.FCancelled() || g_pserver->dirty > dirty) ? PROPAGATE_TO_AOF : PROPAGATE_NONE;
            if (s_state.FRebroadcast() && !cserver.multimaster_no_forward) targets |= PROPAGATE_TO_REPLICAS;
            // Only this copy goes: the call's own propagation of the RREPLAY is suppressed.
            c->flags.fetch_or(CLIENT_NO_AOF_PROPAGATION | CLIENT_NO_REPL_PROPAGATION);
            if (targets != PROPAGATE_NONE) alsoPropagate(cserver.rreplayCommand, c->db->id, c->argv, c->argc, targets);
        } else if (!fProtoError && !fFromAof && s_state.FRebroadcast() && !cserver.multimaster_no_forward) {
            // Refused before it ran (unknown command, wrong arity): still passed on.
            c->flags.fetch_or(CLIENT_NO_AOF_PROPAGATION | CLIENT_NO_REPL_PROPAGATION);
            alsoPropagate(cserver.rreplayCommand, c->db->id, c->argv, c->argc, PROPAGATE_TO_REPLICAS);
        }
        resetFakeClient(fake);
    }
    serverTL->current_client = current;
    s_state.Pop();
}

sds catRreplayCommand(sds buf, const unsigned char *uuid, const char *cmd, size_t cmdlen, int db, uint64_t mvcc) {
    char text[37];
    formatUuid(uuid, text);
    static const char kHead[] = "*5\r\n$7\r\nRREPLAY\r\n$36\r\n";
    buf = sdscatlen(buf, kHead, sizeof(kHead) - 1);
    buf = sdscatlen(buf, text, 36);
    buf = sdscatprintf(buf, "\r\n$%zu\r\n", cmdlen);
    buf = sdscatlen(buf, cmd, cmdlen);
    buf = sdscatlen(buf, "\r\n", 2);
    char num[128];
    buf = sdscatlen(buf, num, static_cast<size_t>(writeProtoNum(num, sizeof(num), db)));
    // A timestamp is unsigned: written apart from the signed number writer.
    char digits[24];
    const int ndigits = snprintf(digits, sizeof(digits), "%llu", static_cast<unsigned long long>(mvcc));
    buf = sdscatprintf(buf, "$%d\r\n%s\r\n", ndigits, digits);
    return buf;
}

void feedActiveReplicaCommand(int dictid, qobj **argv, int argc) {
    serverAssert(GlobalLocksAcquired());
    const uint64_t mvcc = incrementMvccTstamp();
    quarvCommand *cmd =
        sdsEncodedObject(argv[0])
            ? lookupCommandOrOriginalIn(g_pserver->commands, g_pserver->orig_commands, szFromObj(argv[0]))
            : nullptr;
    sds text = cmd != nullptr ? catCommandForAofAndActiveReplication(sdsempty(), cmd, argv, argc)
                              : catAppendOnlyGenericCommand(sdsempty(), argc, argv);
    sds buf = catRreplayCommand(sdsempty(), cserver.uuid, text, sdslen(text), dictid, mvcc);
    feedReplicationBacklog(buf, sdslen(buf));
    sdsfree(buf);
    sdsfree(text);
}

// ---- The UUID pairing ----

void processReplconfUuid(client *c, qobj *arg) {
    // Parsed aside: a refused text leaves the UUID announced before.
    unsigned char uuid[16];
    if (!sdsEncodedObject(arg) || !parseUuid(szFromObj(arg), sdslen(szFromObj(arg)), uuid)) {
        addReplyError(c, "Invalid UUID");
        return;
    }
    memcpy(c->uuid, uuid, sizeof(uuid));
    // A replica that is also one of this server's masters closes nothing here: only the
    // pairing of its connection with that master's link (FReplicaIsMasterInstance) spares it.
    char mine[37];
    formatUuid(cserver.uuid, mine);
    char line[40];
    const int len = snprintf(line, sizeof(line), "+%s\r\n", mine);
    addReplyProto(c, line, static_cast<size_t>(len));
}

void noteMasterLinkAddress(quarvMaster *mi, connection *conn) {
    if (connPeerToString(conn, mi->master_peer_ip, sizeof(mi->master_peer_ip), nullptr) == -1)
        mi->master_peer_ip[0] = '\0';
}

bool FReplicaIsMasterInstance(client *replica, const quarvMaster *mi, const unsigned char *uuid) {
    if (uuidIsZero(uuid) || memcmp(replica->uuid, uuid, sizeof(replica->uuid)) != 0) return false;
    if (mi->master_peer_ip[0] == '\0' || replica->conn == nullptr) return false;
    char ip[NET_IP_STR_LEN];
    if (connPeerToString(replica->conn, ip, sizeof(ip), nullptr) == -1) return false;
    return strcmp(ip, mi->master_peer_ip) == 0;
}

namespace {
const unsigned char *masterUuid(const quarvMaster *mi) {
    if (mi->master != nullptr) return mi->master->uuid;
    if (mi->cached_master != nullptr) return mi->cached_master->uuid;
    return mi->master_uuid;
}
}  // namespace

bool FReplicaIsOwnMaster(client *replica) {
    listIter li;
    listRewind(g_pserver->masters, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        const quarvMaster *mi = static_cast<quarvMaster *>(listNodeValue(ln));
        if (FReplicaIsMasterInstance(replica, mi, masterUuid(mi))) return true;
    }
    return false;
}

client *replicaFromMaster(quarvMaster *mi) {
    if (mi->master == nullptr) return nullptr;
    listIter li;
    listRewind(g_pserver->slaves, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        client *replica = static_cast<client *>(listNodeValue(ln));
        if (FReplicaIsMasterInstance(replica, mi, mi->master->uuid)) return replica;
    }
    return nullptr;
}

void disconnectSlavesExcept(const quarvMaster *mi) {
    listIter li;
    listRewind(g_pserver->slaves, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        client *replica = static_cast<client *>(listNodeValue(ln));
        if (mi != nullptr && FReplicaIsMasterInstance(replica, mi, mi->master_uuid)) continue;
        freeClientAsync(replica);
    }
}

// ---- Loaded keys ----

void replicationNotifyLoadedKey(quarvDb *db, qobj *key, qobj *val, long long expire) {
    serverAssert(GlobalLocksAcquired());
    if (!g_pserver->fActiveReplica || listLength(g_pserver->slaves) == 0) return;
    rio payload;
    rioInitWithBuffer(&payload, sdsempty());
    if (createDumpPayload(&payload, val, key) == C_ERR) {
        // A value without a serialised form cannot travel; the replica syncs it in full later.
        sdsfree(payload.io.buffer.ptr);
        return;
    }
    qobj *argv[5] = {
        shared.mvccrestore, key,
        createObject(OBJ_STRING, sdscatprintf(sdsempty(), "%llu", static_cast<unsigned long long>(mvccFromObj(val)))),
        createStringObjectFromLongLong(expire == -1 ? LLONG_MAX : expire),
        createObject(OBJ_STRING, payload.io.buffer.ptr)};
    replicationFeedSlaves(g_pserver->slaves, db->id, argv, 5);
    for (int j = 2; j < 5; j++) decrRefCount(argv[j]);
}

void replicateSubkeyExpire(quarvDb *db, qobj *key, qobj *subkey, long long expire) {
    serverAssert(GlobalLocksAcquired());
    if (!g_pserver->fActiveReplica || listLength(g_pserver->slaves) == 0) return;
    qobj *when = createStringObjectFromLongLong(expire);
    qobj *argv[4] = {shared.pexpirememberat, key, subkey, when};
    replicationFeedSlaves(g_pserver->slaves, db->id, argv, 4);
    decrRefCount(when);
}

// ---- Snapshot facts and stale keys ----

void updateActiveReplicaMastersFromRsi(qdbSaveInfo *rsi) {
    if (rsi == nullptr || !g_pserver->fActiveReplica) return;
    serverLog(LL_NOTICE, "QDB contains information on %d masters", static_cast<int>(rsi->vecmastersaveinfo.size()));
    listIter li;
    listRewind(g_pserver->masters, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        quarvMaster *mi = static_cast<quarvMaster *>(listNodeValue(ln));
        // The master whose payload was just loaded gets its live client next.
        if (mi->master != nullptr || mi->masterhost == nullptr || mi == rsi->mi) continue;
        for (const MasterSaveInfo &msi : rsi->vecmastersaveinfo) {
            if (strcmp(msi.masterhost.get(), mi->masterhost) != 0 || msi.masterport != mi->masterport) continue;
            memcpy(mi->master_replid, msi.master_replid, sizeof(mi->master_replid));
            mi->master_initial_offset = msi.master_initial_offset;
            replicationCacheMasterUsingMaster(mi);
            serverLog(LL_NOTICE, "Cached master recovered from QDB for %s:%d", mi->masterhost, mi->masterport);
            break;
        }
    }
}

void sendStaleKeysToActiveMasters() {
    serverAssert(GlobalLocksAcquired());
    listIter li;
    listRewind(g_pserver->masters, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        quarvMaster *mi = static_cast<quarvMaster *>(listNodeValue(ln));
        if (mi->staleKeyMap == nullptr || mi->master == nullptr) continue;
        // The deletions go through the stream, so that they count in the offsets both sides keep.
        if (replicaFromMaster(mi) != nullptr) {
            for (auto &[db, keys] : *mi->staleKeyMap) {
                for (qobj *key : keys) {
                    qobj *argv[2] = {shared.del, key};
                    replicationFeedSlaves(g_pserver->slaves, db, argv, 2);
                }
            }
        }
        for (auto &entry : *mi->staleKeyMap)
            for (qobj *key : entry.second) decrRefCount(key);
        delete mi->staleKeyMap;
        mi->staleKeyMap = nullptr;
    }
}
