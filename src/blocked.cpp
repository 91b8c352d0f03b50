// Blocking operations: blocking and unblocking clients, the key registry and the ready-key
// queue, the timeout table and the idle-client timeout.

#include "blocked.h"

#include <climits>
#include <cstring>
#include <mutex>

#include "clusterhooks.h"
#include "commands.h"
#include "db.h"
#include "latency.h"
#include "list.h"
#include "modulehooks.h"
#include "networking.h"
#include "notify.h"
#include "object.h"
#include "propagate.h"
#include "replies.h"
#include "server.h"
#include "serverlog.h"
#include "subsystemhooks.h"
#include "zset.h"

namespace {

blockedHooks s_hooks = {};

bool isKeyBlock(int btype) { return btype == BLOCKED_LIST || btype == BLOCKED_ZSET || btype == BLOCKED_STREAM; }

// Requires: the global lock and the client's lock. Leaves every key's waiting list.
void unblockClientWaitingData(client *c) {
    dictIterator *di = dictGetSafeIterator(c->bpop.keys);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        qobj *key = static_cast<qobj *>(dictGetKey(de));
        const bkinfo *bki = static_cast<const bkinfo *>(dictGetVal(de));
        list *l = static_cast<list *>(dictFetchValue(c->db->blocking_keys, key));
        serverAssert(l != nullptr);
        listDelNode(l, bki->listnode);
        if (listLength(l) == 0) dictDelete(c->db->blocking_keys, key);
    }
    dictReleaseIterator(di);
    dictEmpty(c->bpop.keys, nullptr);
    for (qobj **ref : {&c->bpop.target, &c->bpop.xread_group, &c->bpop.xread_consumer}) {
        if (*ref != nullptr) decrRefCount(*ref);
        *ref = nullptr;
    }
}

// Serves the clients waiting on a list key that received elements, in the order they
// blocked, at most as many as were waiting when it started: each visit removes its client
// from the waiting list or moves it to the back.
void serveClientsBlockedOnListKey(qobj *o, readyList *rl) {
    list *clients = static_cast<list *>(dictFetchValue(rl->db->blocking_keys, rl->key));
    if (clients == nullptr) return;
    // Serving the last waiter frees `clients`: the count, not the list, ends the loop.
    for (unsigned long numclients = listLength(clients); numclients > 0; numclients--) {
        client *receiver = static_cast<client *>(listNodeValue(listFirst(clients)));
        std::lock_guard<fastlock> lock(receiver->lock);
        if (receiver->btype != BLOCKED_LIST) {
            // Waits on this key for another type.
            listRotateHeadToTail(clients);
            continue;
        }
        const int wherefrom = receiver->bpop.listpos.wherefrom;
        const int whereto = receiver->bpop.listpos.whereto;
        qobj *value = listTypePop(o, wherefrom);
        if (value == nullptr) break;

        // The target dies with the block; serving still needs it.
        qobj *dstkey = receiver->bpop.target;
        if (dstkey != nullptr) incrRefCount(dstkey);
        const monotime replyTimer = getMonotonicUs();
        if (s_hooks.serveList(receiver, rl->key, dstkey, rl->db, value, wherefrom, whereto) == -1) {
            // The destination holds another type: the element waits for the next client.
            listTypePush(o, value, wherefrom);
        }
        updateStatsOnUnblock(receiver, 0, static_cast<long long>(getMonotonicUs() - replyTimer));
        unblockClient(receiver);
        if (dstkey != nullptr) decrRefCount(dstkey);
        decrRefCount(value);
    }
    if (listTypeLength(o) == 0) {
        dbDelete(rl->db, rl->key);
        notifyKeyspaceEvent(NOTIFY_GENERIC, "del", rl->key, rl->db->id);
    }
}

// Serves the clients blocked on a sorted-set key, in blocking order, one pop each while
// members remain; a client of another block type goes to the back. Each pop reaches the
// append-only file and the replicas as the ZPOPMIN or ZPOPMAX it was.
void serveClientsBlockedOnSortedSetKey(qobj *o, readyList *rl) {
    dictEntry *de = dictFind(rl->db->blocking_keys, rl->key);
    if (de == nullptr) return;
    list *clients = static_cast<list *>(dictGetVal(de));
    unsigned long numclients = listLength(clients);
    unsigned long zcard = zsetLength(o);
    while (numclients-- > 0 && zcard > 0) {
        client *receiver = static_cast<client *>(listNodeValue(listFirst(clients)));
        std::lock_guard<fastlock> lock(receiver->lock);
        if (receiver->btype != BLOCKED_ZSET) {
            listRotateHeadToTail(clients);
            continue;
        }
        const long long start = ustime();
        // Pops (and may delete the key, freeing o: zcard guards the loop from here on).
        const bool fMin = s_hooks.serveSortedSet(receiver, rl->key);
        updateStatsOnUnblock(receiver, 0, ustime() - start);
        unblockClient(receiver);
        zcard--;
        qobj *argv[2] = {fMin ? shared.zpopmin : shared.zpopmax, rl->key};
        propagate(fMin ? cserver.zpopminCommand : cserver.zpopmaxCommand, receiver->db->id, argv, 2,
                  PROPAGATE_TO_AOF | PROPAGATE_TO_REPLICAS);
    }
}

// Serves, in blocking order, the readers blocked on a stream key that received entries (or
// lost a group). Serving unblocks a reader and so unlinks its node: the iterator has
// already moved past it.
void serveClientsBlockedOnStreamKey(qobj *o, readyList *rl) {
    dictEntry *de = dictFind(rl->db->blocking_keys, rl->key);
    if (de == nullptr) return;
    list *clients = static_cast<list *>(dictGetVal(de));
    stream *s = static_cast<stream *>(ptrFromObj(o));
    listIter li;
    listRewind(clients, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        client *receiver = static_cast<client *>(listNodeValue(ln));
        std::lock_guard<fastlock> lock(receiver->lock);
        if (receiver->btype != BLOCKED_STREAM) continue;
        s_hooks.serveStream(receiver, rl->key, s);
    }
}

// Offers the key to each client a module blocked on it, once each, in blocking order. A served
// client stays in the waiting list until its module's unblock completes; the visit rotates
// the head to the back first, so the count bounds the walk whatever serving does.
void serveClientsBlockedOnKeyByModule(readyList *rl) {
    list *clients = static_cast<list *>(dictFetchValue(rl->db->blocking_keys, rl->key));
    if (clients == nullptr) return;
    for (unsigned long numclients = listLength(clients); numclients > 0; numclients--) {
        listRotateHeadToTail(clients);
        client *receiver = static_cast<client *>(listNodeValue(listLast(clients)));
        std::lock_guard<fastlock> lock(receiver->lock);
        if (receiver->btype != BLOCKED_MODULE) continue;
        const monotime replyTimer = getMonotonicUs();
        if (!getModuleHooks().tryServeBlockedOnKey(receiver, rl->key)) continue;
        // Served: its unblock is requested, and the module's completion unblocks it later.
        updateStatsOnUnblock(receiver, 0, static_cast<long long>(getMonotonicUs() - replyTimer));
        // The module may have unblocked the last waiter of the key, which frees the list.
        clients = static_cast<list *>(dictFetchValue(rl->db->blocking_keys, rl->key));
        if (clients == nullptr) return;
    }
}

int blockTypeOfObjectType(int type) {
    switch (type) {
    case OBJ_LIST: return BLOCKED_LIST;
    case OBJ_ZSET: return BLOCKED_ZSET;
    case OBJ_MODULE: return BLOCKED_MODULE;
    case OBJ_STREAM: return BLOCKED_STREAM;
    default: return BLOCKED_NONE;
    }
}

}  // namespace

void setBlockedHooks(const blockedHooks &hooks) {
    serverAssert(hooks.serveList != nullptr && hooks.serveSortedSet != nullptr && hooks.serveStream != nullptr &&
                 hooks.slowlogPush != nullptr);
    s_hooks = hooks;
}

void blockClient(client *c, int btype) {
    serverAssert(GlobalLocksAcquired());
    serverAssert(btype > BLOCKED_NONE && btype < BLOCKED_NUM);
    serverAssert(!(c->flags & CLIENT_MASTER && btype != BLOCKED_MODULE && btype != BLOCKED_PAUSE));
    c->flags.fetch_or(CLIENT_BLOCKED);
    c->btype = btype;
    g_pserver->blocked_clients++;
    g_pserver->blocked_clients_by_type[btype]++;
    if (btype == BLOCKED_ASYNC) {
        // The client must outlive the work that will come back to it; that work, not a
        // clock, ends the block.
        c->casyncOpsPending.fetch_add(1);
    } else if (btype == BLOCKED_PAUSE) {
        // The pause's end, not a clock, ends the block, and runs the held command again.
        listAddNodeTail(g_pserver->paused_clients, c);
        c->paused_list_node = listLast(g_pserver->paused_clients);
        c->flags.fetch_or(CLIENT_COMMAND_ON_HOLD);
    } else {
        addClientToTimeoutTable(c);
    }
}

void blockForKeys(client *c, int btype, qobj **keys, int numkeys, long long timeout, qobj *target,
                  const blockingListPos *listpos, const streamID *ids) {
    serverAssert(GlobalLocksAcquired());
    c->bpop.timeout = timeout;
    c->bpop.target = target;
    if (target != nullptr) incrRefCount(target);
    if (listpos != nullptr) c->bpop.listpos = *listpos;

    for (int j = 0; j < numkeys; j++) {
        auto *bki = static_cast<bkinfo *>(zmalloc(sizeof(bkinfo)));
        bki->listnode = nullptr;
        bki->stream_id = (btype == BLOCKED_STREAM && ids != nullptr) ? ids[j] : streamID{0, 0};
        // A key named twice is waited on once.
        if (dictAdd(c->bpop.keys, keys[j], bki) != DICT_OK) {
            zfree(bki);
            continue;
        }
        incrRefCount(keys[j]);

        list *l = static_cast<list *>(dictFetchValue(c->db->blocking_keys, keys[j]));
        if (l == nullptr) {
            l = listCreate();
            const int retval = dictAdd(c->db->blocking_keys, keys[j], l);
            incrRefCount(keys[j]);
            serverAssert(retval == DICT_OK);
        }
        listAddNodeTail(l, c);
        bki->listnode = listLast(l);
    }
    blockClient(c, btype);
}

void unblockClient(client *c) {
    serverAssert(GlobalLocksAcquired());
    serverAssert(c->lock.fOwnLock());
    serverAssert(c->flags & CLIENT_BLOCKED);
    switch (c->btype) {
    case BLOCKED_LIST:
    case BLOCKED_ZSET:
    case BLOCKED_STREAM: unblockClientWaitingData(c); break;
    case BLOCKED_WAIT: g_subsystemHooks.unblockClientWaitingReplicas(c); break;
    case BLOCKED_MODULE:
        getModuleHooks().blockedClientEnded(c);
        unblockClientWaitingData(c);  // a block on keys leaves their waiting lists
        break;
    case BLOCKED_PAUSE:
        listDelNode(g_pserver->paused_clients, c->paused_list_node);
        c->paused_list_node = nullptr;
        break;
    case BLOCKED_ASYNC:
        serverAssert(c->casyncOpsPending > 0);
        c->casyncOpsPending.fetch_sub(1);
        break;
    default: serverPanic("Unknown btype in unblockClient().");
    }
    // A paused client keeps its command: it runs when the client is reprocessed.
    if (c->btype != BLOCKED_PAUSE) {
        freeClientOriginalArgv(c);
        resetClient(c);
    }
    serverAssert(g_pserver->blocked_clients > 0 && g_pserver->blocked_clients_by_type[c->btype] > 0);
    g_pserver->blocked_clients--;
    g_pserver->blocked_clients_by_type[c->btype]--;
    c->flags.fetch_and(~CLIENT_BLOCKED);
    c->btype = BLOCKED_NONE;
    removeClientFromTimeoutTable(c);
    // A later block for asynchronous work must not be timed out by this one's stale time.
    c->bpop.timeout = 0;
    queueClientForReprocessing(c);
}

void queueClientForReprocessing(client *c) {
    serverAssert(GlobalLocksAcquired());
    std::lock_guard<fastlock> lock(c->lock);
    if (c->flags & CLIENT_UNBLOCKED) return;
    c->flags.fetch_or(CLIENT_UNBLOCKED);
    quarvServerThreadVars &owner = g_pserver->rgthreadvar[c->iel];
    listAddNodeTail(owner.unblocked_clients, c);
    // The owner drains its list before it sleeps; a sleeping owner is woken for it rather
    // than left until its next cron run. Once per drain: the command pipe blocks its writer
    // when full, and the owner may be waiting for the global lock that writer holds.
    if (c->conn != nullptr && serverTL != &owner && owner.el != nullptr && listLength(owner.unblocked_clients) == 1)
        aePostFunction(owner.el, [] {}, false);
}

void unblockPausedClients() {
    serverAssert(GlobalLocksAcquired());
    // Unblocking takes each client off the list; its thread runs the held command.
    while (listLength(g_pserver->paused_clients) != 0) {
        client *c = static_cast<client *>(listNodeValue(listFirst(g_pserver->paused_clients)));
        std::lock_guard<fastlock> lock(c->lock);
        unblockClient(c);
    }
}

void processUnblockedClients(int iel) {
    serverAssert(GlobalLocksAcquired());
    serverAssert(iel == (serverTL - g_pserver->rgthreadvar));
    list *unblocked = serverTL->unblocked_clients;
    while (listLength(unblocked) != 0) {
        listNode *head = listFirst(unblocked);
        client *c = static_cast<client *>(listNodeValue(head));
        listDelNode(unblocked, head);
        if (c->conn != nullptr) serverAssert(FCorrectThread(c));

        std::unique_lock<fastlock> lock(c->lock);
        c->flags.fetch_and(~CLIENT_UNBLOCKED);
        if (c->flags & CLIENT_BLOCKED) continue;  // blocked again meanwhile
        if (c->flags & CLIENT_COMMAND_ON_HOLD) {
            c->flags.fetch_and(~CLIENT_COMMAND_ON_HOLD);
            // Its command runs now and its reply is owed: the idle timeout must not close it
            // before the reply leaves, however long the pause held it.
            c->lastinteraction = g_pserver->unixtime;
            c->flags.fetch_or(CLIENT_EXECUTING_COMMAND);
            if (processCommandAndResetClient(c, CMD_CALL_FULL) == C_ERR) {
                lock.release();  // the client is gone
                continue;
            }
            c->flags.fetch_and(~CLIENT_EXECUTING_COMMAND);
        }
        // What arrived while it was blocked runs now, in order.
        if (!c->vecqueuedcmd.empty() || c->qb_pos < sdslen(c->querybuf)) processInputBuffer(c, true, CMD_CALL_FULL);
    }
}

namespace {

void queueReadyKey(quarvDb *db, const char *key, size_t keylen, int type) {
    serverAssert(GlobalLocksAcquired());
    const int btype = blockTypeOfObjectType(type);
    if (btype == BLOCKED_NONE) return;
    if (g_pserver->blocked_clients_by_type[btype] == 0 && g_pserver->blocked_clients_by_type[BLOCKED_MODULE] == 0)
        return;
    // Our own copy: the caller's object may be a temporary one.
    qobj *k = createStringObject(key, keylen);
    if (dictFind(db->blocking_keys, k) == nullptr || dictFind(db->ready_keys, k) != nullptr) {
        decrRefCount(k);
        return;
    }
    auto *rl = static_cast<readyList *>(zmalloc(sizeof(readyList)));
    rl->db = db;
    rl->key = k;  // the list's reference
    listAddNodeTail(g_pserver->ready_keys, rl);
    incrRefCount(k);  // the set's reference
    const int retval = dictAdd(db->ready_keys, k, nullptr);
    serverAssert(retval == DICT_OK);
}

// The database now at a number got that number's blocking_keys back from the swap: the
// clients waiting there stay on the number, so their database pointer, through which they
// are served and unblocked, moves to it. Other clients keep theirs.
void followNumberWhileBlocked(quarvDb *db) {
    if (dictSize(db->blocking_keys) == 0) return;
    dictIterator *di = dictGetIterator(db->blocking_keys);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        listIter li;
        listRewind(static_cast<list *>(dictGetVal(de)), &li);
        listNode *ln;
        while ((ln = listNext(&li)) != nullptr) {
            client *c = static_cast<client *>(listNodeValue(ln));
            // Its thread reads the pointer without the global lock, under the client's lock.
            std::lock_guard<fastlock> lock(c->lock);
            c->db = db;
        }
    }
    dictReleaseIterator(di);
}

void blockedDbsSwapped(int id1, int id2) {
    serverAssert(GlobalLocksAcquired());
    if (id1 == id2) return;
    followNumberWhileBlocked(g_pserver->db[id1]);
    followNumberWhileBlocked(g_pserver->db[id2]);
}

}  // namespace

const keyspaceListener blockedKeyspaceListener = {
    .keyModified = nullptr,
    .dbEmptying = nullptr,
    .flushing = nullptr,
    .dbsSwapping = nullptr,
    .keyReady = queueReadyKey,
    .flushStarting = nullptr,
    .flushEnded = nullptr,
    .dbsSwapped = blockedDbsSwapped,
    .keyEvent = nullptr,
};

void handleClientsBlockedOnKeys() {
    serverAssert(GlobalLocksAcquired());
    while (listLength(g_pserver->ready_keys) != 0) {
        // Serving may signal more keys: they go to a fresh list, served by the next pass.
        list *l = g_pserver->ready_keys;
        g_pserver->ready_keys = listCreate();
        while (listLength(l) != 0) {
            listNode *ln = listFirst(l);
            auto *rl = static_cast<readyList *>(listNodeValue(ln));
            dictDelete(rl->db->ready_keys, rl->key);

            // A key must not expire between the serving of two of its clients.
            serverTL->fixed_time_expire++;
            qobj *o = lookupKeyWrite(rl->db, rl->key);
            if (o != nullptr) {
                switch (o->type) {
                case OBJ_LIST: serveClientsBlockedOnListKey(o, rl); break;
                case OBJ_ZSET: serveClientsBlockedOnSortedSetKey(o, rl); break;
                case OBJ_STREAM: serveClientsBlockedOnStreamKey(o, rl); break;
                default: break;
                }
                if (g_pserver->blocked_clients_by_type[BLOCKED_MODULE] != 0) serveClientsBlockedOnKeyByModule(rl);
            }
            serverTL->fixed_time_expire--;

            decrRefCount(rl->key);
            zfree(rl);
            listDelNode(l, ln);
        }
        listRelease(l);
    }
}

void replyToBlockedClientTimedOut(client *c) {
    switch (c->btype) {
    case BLOCKED_LIST:
    case BLOCKED_ZSET:
    case BLOCKED_STREAM: addReplyNullArray(c); break;
    case BLOCKED_WAIT: addReplyLongLong(c, g_subsystemHooks.replicationCountAcksByOffset(c->bpop.reploffset)); break;
    case BLOCKED_MODULE: getModuleHooks().blockedClientTimedOut(c); break;
    default: serverPanic("Unknown btype in replyToBlockedClientTimedOut().");
    }
}

int checkBlockedClientTimeout(client *c, long long now_ms) {
    // A pause or asynchronous work ends by itself; a timeout left from an earlier block
    // must not end it.
    // A module block without a timeout callback waits for its module, however long.
    if ((c->flags & CLIENT_BLOCKED) && c->btype != BLOCKED_PAUSE && c->btype != BLOCKED_ASYNC &&
        c->bpop.timeout != 0 && c->bpop.timeout < now_ms &&
        (c->btype != BLOCKED_MODULE || getModuleHooks().blockedClientMayTimeout(c))) {
        replyToBlockedClientTimedOut(c);
        unblockClient(c);
        return 1;
    }
    return 0;
}

void disconnectAllBlockedClients() {
    serverAssert(GlobalLocksAcquired());
    listIter li;
    listRewind(g_pserver->clients, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        client *c = static_cast<client *>(listNodeValue(ln));
        std::lock_guard<fastlock> lock(c->lock);
        // Asynchronous work comes back to its client and ends the block itself: unblocking
        // it here would let the client be freed under that work.
        if (!(c->flags & CLIENT_BLOCKED) || c->btype == BLOCKED_PAUSE || c->btype == BLOCKED_ASYNC) continue;
        addReplyError(c, "-UNBLOCKED force unblock from blocking operation, "
                         "instance state changed (master -> replica?)");
        unblockClient(c);
        c->flags.fetch_or(CLIENT_CLOSE_WHEN_SENT);
    }
}

void updateStatsOnUnblock(client *c, long long blocked_us, long long reply_us) {
    const long long total_us = c->duration + blocked_us + reply_us;
    quarvCommand *cmd = c->lastcmd;
    if (cmd == nullptr) return;
    cmd->microseconds.fetch_add(total_us, std::memory_order_relaxed);
    if (!(cmd->flags & CMD_NO_SLOWLOG)) {
        // The slow log shows the command as it was received.
        const bool fOriginal = c->original_argv != nullptr;
        s_hooks.slowlogPush(c, fOriginal ? c->original_argv : c->argv, fOriginal ? c->original_argc : c->argc,
                            total_us);
    }
    latencyAddSampleIfNeeded("command-unblocking", reply_us / 1000);
}

void encodeTimeoutKey(unsigned char *buf, uint64_t timeout, client *c) {
    for (int j = 0; j < 8; j++) buf[j] = static_cast<unsigned char>(timeout >> (56 - 8 * j));
    memcpy(buf + 8, &c, sizeof(c));
}

void decodeTimeoutKey(const unsigned char *buf, uint64_t *toptr, client **cptr) {
    uint64_t timeout = 0;
    for (int j = 0; j < 8; j++) timeout = (timeout << 8) | buf[j];
    *toptr = timeout;
    memcpy(cptr, buf + 8, sizeof(*cptr));
}
static_assert(sizeof(client *) == 8, "the timeout key holds a 64-bit client address");

void addClientToTimeoutTable(client *c) {
    if (c->bpop.timeout == 0) return;
    unsigned char buf[TIMEOUT_KEY_LEN];
    encodeTimeoutKey(buf, static_cast<uint64_t>(c->bpop.timeout), c);
    if (raxTryInsert(g_pserver->clients_timeout_table, buf, sizeof(buf), nullptr, nullptr))
        c->flags.fetch_or(CLIENT_IN_TIMEOUT_TABLE);
}

void removeClientFromTimeoutTable(client *c) {
    if (!(c->flags & CLIENT_IN_TIMEOUT_TABLE)) return;
    c->flags.fetch_and(~CLIENT_IN_TIMEOUT_TABLE);
    unsigned char buf[TIMEOUT_KEY_LEN];
    encodeTimeoutKey(buf, static_cast<uint64_t>(c->bpop.timeout), c);
    raxRemove(g_pserver->clients_timeout_table, buf, sizeof(buf), nullptr);
}

void handleBlockedClientsTimeout() {
    serverAssert(GlobalLocksAcquired());
    if (raxSize(g_pserver->clients_timeout_table) == 0) return;
    const long long now = mstime();
    raxIterator ri;
    raxStart(&ri, g_pserver->clients_timeout_table);
    raxSeek(&ri, "^", nullptr, 0);
    // The keys are in time order: the first one not yet due ends the scan.
    while (raxNext(&ri)) {
        uint64_t timeout;
        client *c;
        decodeTimeoutKey(ri.key, &timeout, &c);
        if (timeout >= static_cast<uint64_t>(now)) break;
        {
            std::lock_guard<fastlock> lock(c->lock);
            c->flags.fetch_and(~CLIENT_IN_TIMEOUT_TABLE);
            checkBlockedClientTimeout(c, now);
        }
        raxRemove(g_pserver->clients_timeout_table, ri.key, ri.key_len, nullptr);
        raxSeek(&ri, "^", nullptr, 0);
    }
    raxStop(&ri);
}

int clientsCronHandleTimeout(client *c, long long now_ms) {
    const time_t now = now_ms / 1000;
    const uint64_t flags = c->flags.load(std::memory_order_relaxed);
    const int maxidletime = cserver.maxidletime;
    // A blocked client waits by request, an unblocked one has a command about to run, a
    // subscriber waits for messages, and replication links keep themselves alive.
    if (maxidletime != 0 &&
        !(flags & (CLIENT_SLAVE | CLIENT_MASTER | CLIENT_BLOCKED | CLIENT_UNBLOCKED | CLIENT_PUBSUB_MODE)) &&
        now - c->lastinteraction > maxidletime) {
        serverLog(LL_VERBOSE, "Closing idle client");
        freeClient(c);
        return 1;
    }
    if (g_pserver->cluster_enabled && (flags & CLIENT_BLOCKED) && isKeyBlock(c->btype)) {
        if (getClusterHooks().redirectBlockedClientIfNeeded(c)) unblockClient(c);
    }
    return 0;
}

int getTimeoutFromObjectOrReply(client *c, qobj *object, long long *timeout, int unit) {
    long long tval;
    if (unit == UNIT_SECONDS) {
        long double ftval;
        if (getLongDoubleFromObjectOrReply(c, object, &ftval, "timeout is not a float or out of range") != C_OK)
            return C_ERR;
        // Checked before the conversion: a value past the 64-bit range has none.
        if (ftval > static_cast<long double>(LLONG_MAX / 1000)) {
            addReplyError(c, "timeout is out of range");
            return C_ERR;
        }
        ftval *= 1000;
        if (ftval <= -1) {
            addReplyError(c, "timeout is negative");
            return C_ERR;
        }
        tval = static_cast<long long>(ftval);
        // Truncated to 0, a positive timeout under a millisecond would mean no timeout at all.
        if (tval == 0 && ftval > 0) tval = 1;
    } else {
        if (getLongLongFromObjectOrReply(c, object, &tval, "timeout is not an integer or out of range") != C_OK)
            return C_ERR;
        if (tval < 0) {
            addReplyError(c, "timeout is negative");
            return C_ERR;
        }
    }
    if (tval > 0) {
        // An absolute time past the range would wrap negative: "forever" would end at once.
        const long long now = mstime();
        if (tval > LLONG_MAX - now) {
            addReplyError(c, "timeout is out of range");
            return C_ERR;
        }
        tval += now;
    }
    *timeout = tval;
    return C_OK;
}
