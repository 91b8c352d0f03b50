// Clients and their output: creation, linking, freeing (at once or deferred) and
// protection of client records; the addReply family that writes QSP2 and QSP3 bytes into a
// client's buffers; and the path that sends those bytes, hands output written by other
// threads to the owner and enforces the output-buffer limits.
//
// Who writes where: the owner thread appends to `buf` and then to the `reply` list under
// the client's lock; any other thread appends only to `replyAsync`, under the global lock,
// and hands it over in ProcessPendingAsyncWrites. Bytes always leave in the order buf,
// then the list blocks; nothing goes to buf once a block exists.

#include "networking.h"
#include "clientdb.h"
#include "notify.h"

#include <endian.h>
#include <math.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "AsyncWorkQueue.h"
#include "acluser.h"
#include "blocked.h"
#include "clusterhooks.h"
#include "commands.h"
#include "db.h"
#include "listen.h"
#include "modulehooks.h"
#include "object.h"
#include "propagate.h"
#include "pubsub.h"
#include "qdbhooks.h"
#include "replies.h"
#include "server.h"
#include "slotindex.h"
#include "tracking.h"
#include "serverlog.h"
#include "subsystemhooks.h"
#include "util.h"

static void dictVanillaFree(void *, void *val) { zfree(val); }

// The fields: hash, key dup, value dup, key compare, key destructor, value destructor,
// expand allowed, async free.
dictType objectKeyHeapPointerValueDictType = {dictEncObjHash, nullptr, nullptr, dictEncObjKeyCompare,
                                              dictObjectDestructor, dictVanillaFree, nullptr, nullptr};

namespace {

void *dupClientReplyValue(void *o) {
    auto *old = static_cast<clientReplyBlock *>(o);
    auto *buf = static_cast<clientReplyBlock *>(zmalloc(sizeof(clientReplyBlock) + old->size));
    memcpy(buf, old, sizeof(clientReplyBlock) + old->size);
    return buf;
}

void freeClientReplyValue(void *o) { zfree(o); }

void idToKey(uint64_t id, unsigned char key[8]) {
    const uint64_t be = htobe64(id);
    memcpy(key, &be, sizeof(be));
}

}  // namespace

bool (*const pfnFreeClient)(client *c) = freeClient;
void (*const pfnFreeClientAsync)(client *c) = freeClientAsync;

namespace {

networkingHooks s_hooks = {};

}  // namespace

void setNetworkingHooks(const networkingHooks &hooks) { s_hooks = hooks; }

// ---- Work outside the global lock ----

std::vector<qobj_sharedptr> clientArgs(client *c) {
    std::vector<qobj_sharedptr> args;
    args.reserve(c->argc);
    for (int j = 0; j < c->argc; j++) args.emplace_back(c->argv[j]);
    return args;
}

void finishAsyncCommand(client *c, quarvDb *db, const quarvDbPersistentDataSnapshot *snapshot,
                        const std::function<void()> &fnLocked, const std::function<void()> &fnUnlocked) {
    // Entered as a posted function, under the global lock: the client's lock comes after it
    // in the lock order, so it is given up first and taken back the AeLocker way.
    aeReleaseLock();
    {
        std::unique_lock<fastlock> ulClient(c->lock);
        AeLocker locker;
        locker.arm(c);
        // The reply first: it belongs to the command that blocked, and unblocking resets the
        // client for the next one, which would drop a CLIENT REPLY SKIP meant for this reply.
        fnLocked();
        unblockClient(c);
        locker.disarm();
    }
    fnUnlocked();
    db->endSnapshotAsync(snapshot);
    aeAcquireLock();
}

bool client::asyncCommand(
    std::function<void(const quarvDbPersistentDataSnapshot *, const std::vector<qobj_sharedptr> &)> &&mainFn,
    std::function<void(const quarvDbPersistentDataSnapshot *)> &&postFn) {
    serverAssert(FCorrectThread(this));
    serverAssert(GlobalLocksAcquired());
    if (serverTL->in_eval || (flags & (CLIENT_IN_MULTI | CLIENT_BLOCKED))) return false;
    // Inside EXEC the transaction's replies must stay together; a client without a
    // connection has no event loop to come back to.
    if (serverTL->in_exec || conn == nullptr || g_pserver->asyncworkqueue == nullptr) return false;
    const quarvDbPersistentDataSnapshot *snapshot = db->createSnapshot(mvccCheckpoint, false);
    if (snapshot == nullptr) return false;
    blockClient(this, BLOCKED_ASYNC);

    aeEventLoop *el = g_pserver->rgthreadvar[iel].el;
    client *c = this;
    quarvDb *dbSnapshot = db;
    auto spmain = std::make_shared<std::function<void(const quarvDbPersistentDataSnapshot *,
                                                      const std::vector<qobj_sharedptr> &)>>(std::move(mainFn));
    auto sppost = std::make_shared<std::function<void(const quarvDbPersistentDataSnapshot *)>>(std::move(postFn));
    g_pserver->asyncworkqueue->AddWorkFunction(
        [el, c, dbSnapshot, snapshot, spmain, sppost] {
            // The client is blocked: its arguments stay as they are until it is unblocked.
            auto spargs = std::make_shared<std::vector<qobj_sharedptr>>(clientArgs(c));
            const int ret = aePostFunction(
                el,
                [c, dbSnapshot, snapshot, spmain, sppost, spargs] {
                    finishAsyncCommand(
                        c, dbSnapshot, snapshot, [&] { (*spmain)(snapshot, *spargs); },
                        [&] {
                            if (*sppost) (*sppost)(snapshot);
                        });
                },
                true /*fLock*/);
            // Only a stopped event loop refuses, at shutdown: the client is never served.
            if (ret != AE_OK) serverLog(LL_WARNING, "Could not hand an asynchronous command back to its client");
        },
        false /*fHiPri*/);
    return true;
}

void executeWithoutGlobalLock(std::function<void()> func) {
    serverAssert(GlobalLocksAcquired());
    std::vector<client *> vecclients;
    listIter li;
    listNode *ln;
    listRewind(g_pserver->clients, &li);
    while ((ln = listNext(&li)) != nullptr) {
        client *c = static_cast<client *>(listNodeValue(ln));
        if (!c->lock.fOwnLock()) continue;
        serverAssert(c->flags & CLIENT_PROTECTED || c->flags & CLIENT_EXECUTING_COMMAND);
        c->lock.unlock();
        vecclients.push_back(c);
    }
    // Replicas must not wait for the rest of the batch while the lock is away.
    const bool fReplBatch = replicationBatchSuspend();
    // Every level this thread holds: a nested holder would keep the lock from the others.
    int depth = 0;
    while (aeThreadOwnsLock()) {
        aeReleaseLock();
        depth++;
    }
    serverAssert(!GlobalLocksAcquired());
    const auto reacquire = [&] {
        for (int j = 0; j < depth; j++) aeAcquireLock();
    };
    try {
        func();
    } catch (...) {
        reacquire();
        for (client *c : vecclients) c->lock.lock();
        throw;
    }
    reacquire();
    replicationBatchResume(fReplBatch);
    for (client *c : vecclients) c->lock.lock();
}

void blockingOperationStarts() {
    if (!g_pserver->blocking_op_nesting++) g_pserver->blocked_last_cron = g_pserver->mstime;
}

void blockingOperationEnds() {
    if (!(--g_pserver->blocking_op_nesting)) g_pserver->blocked_last_cron = 0;
}

void processEventsWhileBlocked(int iel) {
    serverAssert(GlobalLocksAcquired());
    serverAssert(iel == (serverTL - g_pserver->rgthreadvar));
    aeEventLoop *el = g_pserver->rgthreadvar[iel].el;
    long long events = 0;
    executeWithoutGlobalLock([&] {
        // The sleep hooks see the flag and do only the client work: the long operation
        // still owns the rest of the server's state.
        const int prev = ProcessingEventsWhileBlocked;
        ProcessingEventsWhileBlocked = 1;
        try {
            // A few passes, so that a pipelined client gets more than one answer; fewer when
            // nothing more comes.
            for (int pass = 0; pass < 4; pass++) {
                const int handled =
                    aeProcessEvents(el, AE_FILE_EVENTS | AE_DONT_WAIT | AE_CALL_BEFORE_SLEEP | AE_CALL_AFTER_SLEEP);
                events += handled;
                if (handled == 0) break;
            }
        } catch (...) {
            ProcessingEventsWhileBlocked = prev;
            throw;
        }
        ProcessingEventsWhileBlocked = prev;
    });

    // Rehash steps finished by workers meanwhile are joined to their tables.
    for (int idb = 0; idb < cserver.dbnum; idb++) {
        dict *d = dbKeyTable(idb);
        if (d == nullptr) continue;
        while (d->asyncdata != nullptr && d->asyncdata->done.load(std::memory_order_acquire)) {
            dictAsyncRehashCtl *ctl = d->asyncdata;
            dictCompleteRehashAsync(ctl, false);
            serverAssert(d->asyncdata != ctl);
        }
    }
    g_pserver->events_processed_while_blocked += events;
    serverAssert(s_hooks.whileBlockedCron != nullptr);
    s_hooks.whileBlockedCron();
    if (el->stop) throw ShutdownException();
}

// ---- Describing a client ----

namespace {

// Letters of the flags= field after the replica letter, in their order on the line.
struct flagLetter {
    uint64_t flag;
    char letter;
};
constexpr flagLetter kFlagLetters[] = {
    {CLIENT_MASTER, 'M'},
    {CLIENT_PUBSUB_MODE, 'P'},
    {CLIENT_IN_MULTI, 'x'},
    {CLIENT_BLOCKED, 'b'},
    {CLIENT_TRACKING_ON, 't'},
    {CLIENT_TRACKING_REDIR_LOST, 'R'},
    {CLIENT_TRACKING_BROADCAST, 'B'},
    {CLIENT_WATCH_TOUCHED, 'd'},
    {CLIENT_CLOSE_WHEN_SENT, 'c'},
    {CLIENT_UNBLOCKED, 'u'},
    {CLIENT_CLOSE_ASAP, 'A'},
    {CLIENT_VIA_UNIX_SOCKET, 'U'},
    {CLIENT_READS_FROM_REPLICA, 'r'},
};

// Output memory as far as the caller may read it: replyAsync is written by other threads
// under the global lock alone.
unsigned long outputMemoryVisible(client *c) {
    if (GlobalLocksAcquired()) return getClientOutputBufferMemoryUsage(c);
    return c->reply_bytes + (sizeof(listNode) + sizeof(clientReplyBlock)) * listLength(c->reply);
}

}  // namespace

sds catClientInfoString(sds s, client *c) {
    const uint64_t flags = c->flags.load(std::memory_order_relaxed);
    char flagbuf[sizeof(kFlagLetters) / sizeof(kFlagLetters[0]) + 2];
    char *p = flagbuf;
    if (flags & CLIENT_SLAVE) *p++ = (flags & CLIENT_IS_MONITOR) ? 'O' : 'S';
    for (const flagLetter &fl : kFlagLetters) {
        if (flags & fl.flag) *p++ = fl.letter;
    }
    if (p == flagbuf) *p++ = 'N';
    *p = '\0';

    char events[3];
    p = events;
    if (c->conn != nullptr) {
        if (connHasReadHandler(c->conn)) *p++ = 'r';
        if (connHasWriteHandler(c->conn)) *p++ = 'w';
    }
    *p = '\0';

    const unsigned long obufmem = outputMemoryVisible(c);
    const size_t argvmem = c->argv_len_sum();
    size_t totmem = obufmem + zmalloc_size(c) + argvmem;
    if (c->querybuf != nullptr) totmem += sdsZmallocSize(c->querybuf);
    if (c->argv != nullptr) totmem += zmalloc_size(c->argv);
    const long long now = g_pserver->unixtime.load(std::memory_order_relaxed);

    return sdscatfmt(
        s,
        "id=%U addr=%s laddr=%s fd=%i name=%s age=%I idle=%I flags=%s db=%i sub=%i psub=%i multi=%i qbuf=%U "
        "qbuf-free=%U argv-mem=%U obl=%U oll=%U omem=%U tot-mem=%U events=%s cmd=%s user=%s redir=%I",
        (unsigned long long)c->id, c->conn != nullptr ? getClientPeerId(c) : "",
        c->conn != nullptr ? getClientSockname(c) : "", c->conn != nullptr ? c->conn->fd : -1,
        c->name != nullptr ? szFromObj(c->name) : "", now - (long long)c->ctime, now - (long long)c->lastinteraction,
        flagbuf, c->db != nullptr ? c->db->id : 0, (int)dictSize(c->pubsub_channels),
        (int)listLength(c->pubsub_patterns), (flags & CLIENT_IN_MULTI) ? c->mstate.count : -1,
        (unsigned long long)(c->querybuf != nullptr ? sdslen(c->querybuf) : 0),
        (unsigned long long)(c->querybuf != nullptr ? sdsavail(c->querybuf) : 0), (unsigned long long)argvmem,
        (unsigned long long)c->bufpos, (unsigned long long)listLength(c->reply), (unsigned long long)obufmem,
        (unsigned long long)totmem, events, c->lastcmd != nullptr ? c->lastcmd->name : "NULL",
        c->user != nullptr ? c->user->name : "(superuser)",
        (flags & CLIENT_TRACKING_ON) ? (long long)c->client_tracking_redirection : -1LL);
}

// ---- Client life cycle ----

client *createClient(connection *conn, int iel) {
    void *pv = zmalloc(sizeof(client));
    client *c = new (pv) client();
    c->repl.repl_curr_off = -1;
    c->repl.repl_end_off = -1;
    // A new client has seen the keyspace as it is now: no snapshot older than that may
    // answer it.
    c->mvccCheckpoint = getMvccTstamp();

    if (conn != nullptr) {
        serverAssert(conn == nullptr || (iel == (serverTL - g_pserver->rgthreadvar)));
        connNonBlock(conn);
        connEnableTcpNoDelay(conn);
        if (cserver.tcpkeepalive) connKeepAlive(conn, cserver.tcpkeepalive);
        connSetReadHandler(conn, readQueryFromClient, true);
        connSetPrivateData(conn, c);
    }
    c->conn = conn;
    c->iel = iel;
    c->db = cserver.dbnum > 0 && g_pserver->db != nullptr ? g_pserver->db[0] : nullptr;
    c->id = g_pserver->next_client_id.fetch_add(1);
    char lockname[56];
    snprintf(lockname, sizeof(lockname), "client %lu", (unsigned long)c->id);
    fastlock_init(&c->lock, lockname);

    c->qsp = 2;
    c->querybuf = sdsempty();
    c->pending_querybuf = sdsempty();
    c->bulklen = -1;
    c->ctime = c->lastinteraction = g_pserver->unixtime.load(std::memory_order_relaxed);

    c->user = DefaultUser;
    c->authenticated = ACLUserIsNoPassAndEnabled(DefaultUser);

    c->repl.replstate = REPL_STATE_NONE;
    c->repl.repldbfd = -1;

    c->reply = listCreate();
    listSetFreeMethod(c->reply, freeClientReplyValue);
    listSetDupMethod(c->reply, dupClientReplyValue);

    c->btype = BLOCKED_NONE;
    c->bpop.keys = dictCreate(&objectKeyHeapPointerValueDictType, nullptr);
    c->watched_keys = listCreate();
    c->pubsub_channels = dictCreate(&objectKeyPointerValueDictType, nullptr);
    c->pubsub_patterns = listCreate();
    listSetFreeMethod(c->pubsub_patterns, decrRefCountVoid);
    listSetMatchMethod(c->pubsub_patterns, listMatchObjects);
    c->idAsyncDeferredNext = 1;

    if (conn != nullptr) linkClient(c);
    serverAssert(FCorrectThread(c));
    return c;
}

void linkClient(client *c) {
    serverAssert(GlobalLocksAcquired());
    listAddNodeTail(g_pserver->clients, c);
    c->client_list_node = listLast(g_pserver->clients);
    // Atomic: the accept path of other threads reads the counts without the lock.
    if (c->conn != nullptr) __atomic_add_fetch(&g_pserver->rgthreadvar[c->iel].cclients, 1, __ATOMIC_RELAXED);
    unsigned char key[8];
    idToKey(c->id, key);
    raxInsert(g_pserver->clients_index, key, sizeof(key), c, nullptr);
}

void unlinkClient(client *c) {
    serverAssert(GlobalLocksAcquired());
    if (c->conn != nullptr) {
        serverAssert(FCorrectThread(c));
        serverAssert(c->lock.fOwnLock());
    }
    if (serverTL != nullptr && serverTL->current_client == c) serverTL->current_client = nullptr;

    if (c->conn != nullptr) {
        if (c->client_list_node != nullptr) {
            unsigned char key[8];
            idToKey(c->id, key);
            raxRemove(g_pserver->clients_index, key, sizeof(key), nullptr);
            listDelNode(g_pserver->clients, c->client_list_node);
            c->client_list_node = nullptr;
        }
        connClose(c->conn);
        c->conn = nullptr;
        __atomic_sub_fetch(&g_pserver->rgthreadvar[c->iel].cclients, 1, __ATOMIC_RELAXED);
    }

    quarvServerThreadVars &owner = g_pserver->rgthreadvar[c->iel];
    if (c->flags & CLIENT_PENDING_WRITE) {
        std::lock_guard<fastlock> lock(owner.lockPendingWrite);
        auto itr = std::find(owner.clients_pending_write.begin(), owner.clients_pending_write.end(), c);
        serverAssert(itr != g_pserver->rgthreadvar[c->iel].clients_pending_write.end());
        owner.clients_pending_write.erase(itr);
        c->flags.fetch_and(~CLIENT_PENDING_WRITE);
    }
    if (c->flags & CLIENT_UNBLOCKED) {
        listNode *ln = listSearchKey(owner.unblocked_clients, c);
        serverAssert(ln != NULL);
        listDelNode(owner.unblocked_clients, ln);
        c->flags.fetch_and(~CLIENT_UNBLOCKED);
    }
    if (c->fPendingAsyncWrite) {
        bool fFound = false;
        for (quarvServerThreadVars &vars : g_pserver->rgthreadvar) {
            if (vars.clients_pending_asyncwrite == nullptr) continue;
            listNode *ln = listSearchKey(vars.clients_pending_asyncwrite, c);
            if (ln != nullptr) {
                fFound = true;
                listDelNode(vars.clients_pending_asyncwrite, ln);
            }
        }
        serverAssert(fFound);
        c->fPendingAsyncWrite = 0;
    }
    if (serverTL != nullptr) {
        auto &vec = serverTL->vecclientsProcess;
        vec.erase(std::remove(vec.begin(), vec.end(), c), vec.end());
    }
    if (c->flags & CLIENT_TRACKING_ON) disableTracking(c);
}

void freeClientArgv(client *c) {
    for (int j = 0; j < c->argc; j++) decrRefCount(c->argv[j]);
    c->argc = 0;
    c->cmd = nullptr;
    c->argv_len_sumActive = 0;
    c->slotHint = {};
}

void freeClientOriginalArgv(client *c) {
    if (c->original_argv == nullptr) return;
    for (int j = 0; j < c->original_argc; j++) decrRefCount(c->original_argv[j]);
    zfree(c->original_argv);
    c->original_argv = nullptr;
    c->original_argc = 0;
}

bool freeClient(client *c) {
    serverAssert(GlobalLocksAcquired());
    if (c->conn != nullptr) serverAssert(FCorrectThread(c));
    c->lock.lock();

    if ((c->flags & CLIENT_PROTECTED) || c->casyncOpsPending > 0 || c->repl.replstate == REPLICA_STATE_FASTSYNC_TX) {
        freeClientAsync(c);
        c->lock.unlock();
        return false;
    }

    if (c->conn != nullptr)
        moduleHooksFireServerEvent(MODULE_EVENT_CLIENT_CHANGE, MODULE_SUBEVENT_CLIENT_CHANGE_DISCONNECTED, c);

    if (c->auth_callback != nullptr) {
        c->auth_callback(c->id, c->auth_callback_privdata);
        c->auth_callback = nullptr;
        c->auth_callback_privdata = nullptr;
        c->auth_module = nullptr;
    }

    if (c->flags & CLIENT_CLOSE_ASAP) {
        std::lock_guard<fastlock> lock(g_lockasyncfree);
        listNode *ln = listSearchKey(g_pserver->clients_to_close, c);
        serverAssert(ln != NULL);
        listDelNode(g_pserver->clients_to_close, ln);
    }

    if (g_subsystemHooks.FActiveMaster(c)) {
        serverLog(LL_WARNING, "Connection with master lost.");
        if (!(c->flags & (CLIENT_PROTO_ERROR | CLIENT_BLOCKED))) {
            c->flags.fetch_and(~(CLIENT_CLOSE_WHEN_SENT | CLIENT_CLOSE_ASAP));
            g_subsystemHooks.replicationCacheMaster(g_subsystemHooks.MasterInfoFromClient(c), c);
            c->lock.unlock();
            return false;
        }
    }

    if (getClientType(c) == CLIENT_CLASS_REPLICA) {
        serverLog(LL_WARNING, "Connection with replica %s lost.", g_subsystemHooks.replicationGetSlaveName(c));
    }

    sdsfree(c->querybuf);
    c->querybuf = nullptr;
    sdsfree(c->pending_querybuf);
    c->pending_querybuf = nullptr;

    if (c->flags & CLIENT_BLOCKED) {
        serverAssert(c->btype != BLOCKED_ASYNC);  // kept alive above while its work is out
        unblockClient(c);
    }
    dictRelease(c->bpop.keys);
    unwatchAllKeys(c);
    listRelease(c->watched_keys);
    pubsubUnsubscribeAllChannels(c, 0);
    pubsubUnsubscribeAllPatterns(c, 0);
    dictRelease(c->pubsub_channels);
    listRelease(c->pubsub_patterns);
    listRelease(c->reply);
    freeClientArgv(c);
    freeClientOriginalArgv(c);

    // A replica in a snapshot streamed to sockets leaves the relay while its connection exists.
    if ((c->flags & CLIENT_SLAVE) && c->repl.replstate == REPLICA_STATE_WAIT_SNAPSHOT_END)
        g_subsystemHooks.replicaLeftSocketTransfer(c);
    unlinkClient(c);

    if (c->flags & CLIENT_SLAVE) {
        // The snapshot room stops a disk snapshot that this replica was the last to want.
        if (c->repl.replstate == REPLICA_STATE_WAIT_SNAPSHOT_END) getQdbHooks().replicaLeftSnapshotWait(c);
        if (c->repl.replstate == REPLICA_STATE_SEND_SNAPSHOT) {
            if (c->repl.repldbfd != -1) close(c->repl.repldbfd);
            sdsfree(c->repl.replpreamble);
        }
        list *l = (c->flags & CLIENT_IS_MONITOR) ? g_pserver->monitors : g_pserver->slaves;
        listNode *ln = listSearchKey(l, c);
        serverAssert(ln != NULL);
        listDelNode(l, ln);
        if (c->flags & CLIENT_IS_MONITOR) {
            g_pserver->monitorCount.store(listLength(g_pserver->monitors), std::memory_order_relaxed);
        } else {
            __atomic_sub_fetch(&g_pserver->rgthreadvar[c->iel].cclientsReplica, 1, __ATOMIC_RELAXED);
            if (listLength(g_pserver->slaves) == 0) g_pserver->repl_no_slaves_since = g_pserver->unixtime;
            g_subsystemHooks.refreshGoodSlavesCount();
            if (c->repl.replstate == REPLICA_STATE_ONLINE)
                moduleHooksFireServerEvent(MODULE_EVENT_REPLICA_CHANGE, MODULE_SUBEVENT_REPLICA_CHANGE_OFFLINE, nullptr);
        }
    }
    if (c->flags & CLIENT_MASTER)
        g_subsystemHooks.replicationHandleMasterDisconnection(g_subsystemHooks.MasterInfoFromClient(c));

    g_pserver->stat_clients_type_memory[c->client_cron_last_memory_type] -= c->client_cron_last_memory_usage;
    zfree(c->replyAsync);
    if (c->name != nullptr) decrRefCount(c->name);
    zfree(c->argv);
    freeClientMultiState(c);
    sdsfree(c->peerid);
    sdsfree(c->sockname);
    zfree(c->repl.slave_addr);

    // The caller may hold the lock too (the write handler does): give it up completely.
    fastlock_unlock_recursive(&c->lock);
    fastlock_free(&c->lock);
    c->vecqueuedcmd.clear();
    c->~client();
    zfree(c);
    return true;
}

void freeClientAsync(client *c) {
    if (c->flags & (CLIENT_CLOSE_ASAP | CLIENT_IS_SCRIPT)) return;
    std::lock_guard<fastlock> clientlock(c->lock);
    if (c->flags & (CLIENT_CLOSE_ASAP | CLIENT_IS_SCRIPT)) return;
    c->flags.fetch_or(CLIENT_CLOSE_ASAP);
    c->repl.repl_down_since = g_pserver->unixtime;
    std::lock_guard<fastlock> asynclock(g_lockasyncfree);
    listAddNodeTail(g_pserver->clients_to_close, c);
}

int freeClientsInAsyncFreeQueue(int iel) {
    serverAssert(GlobalLocksAcquired());
    std::vector<client *> vecclients;
    {
        std::lock_guard<fastlock> lock(g_lockasyncfree);
        listIter li;
        listRewind(g_pserver->clients_to_close, &li);
        listNode *ln;
        while ((ln = listNext(&li)) != nullptr) {
            client *c = static_cast<client *>(listNodeValue(ln));
            if (c->iel != iel || (c->flags & CLIENT_PROTECTED) || c->casyncOpsPending > 0) continue;
            vecclients.push_back(c);
            listDelNode(g_pserver->clients_to_close, ln);
        }
    }
    for (client *c : vecclients) {
        c->flags.fetch_and(~CLIENT_CLOSE_ASAP);
        freeClient(c);
    }
    return static_cast<int>(vecclients.size());
}

void protectClient(client *c) {
    c->flags.fetch_or(CLIENT_PROTECTED);
    if (c->conn != nullptr) {
        serverAssert(FCorrectThread(c));
        connSetReadHandler(c->conn, nullptr);
        connSetWriteHandler(c->conn, nullptr);
    }
}

void unprotectClient(client *c) {
    serverAssert(FCorrectThread(c));
    std::lock_guard<fastlock> lock(c->lock);
    if (!(c->flags & CLIENT_PROTECTED)) return;
    c->flags.fetch_and(~CLIENT_PROTECTED);
    if (c->conn != nullptr) {
        connSetReadHandler(c->conn, readQueryFromClient, true);
        if (clientHasPendingReplies(c)) clientInstallWriteHandler(c);
    }
}

client *lookupClientByID(uint64_t id) {
    unsigned char key[8];
    idToKey(id, key);
    void *c = raxFind(g_pserver->clients_index, key, sizeof(key));
    return c == raxNotFound ? nullptr : static_cast<client *>(c);
}

bool anyOtherSlaveWaitQdb(client *except) {
    listIter li;
    listRewind(g_pserver->slaves, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        client *replica = static_cast<client *>(listNodeValue(ln));
        if (replica != except && replica->repl.replstate == REPLICA_STATE_WAIT_SNAPSHOT_END) return true;
    }
    return false;
}

int authRequired(client *c) { return !ACLUserIsNoPassAndEnabled(DefaultUser) && !c->authenticated; }

// readQueryFromClient and the parsing that follows it: see "Requests" below.

int listMatchObjects(void *a, void *b) {
    qobj *oa = static_cast<qobj *>(a), *ob = static_cast<qobj *>(b);
    if (oa->encoding == OBJ_ENCODING_INT && ob->encoding == OBJ_ENCODING_INT) return oa->m_ptr == ob->m_ptr;
    oa = getDecodedObject(oa);
    ob = getDecodedObject(ob);
    const int eq = sdslen(szFromObj(oa)) == sdslen(szFromObj(ob)) &&
                   memcmp(ptrFromObj(oa), ptrFromObj(ob), sdslen(szFromObj(oa))) == 0;
    decrRefCount(oa);
    decrRefCount(ob);
    return eq;
}

size_t getStringObjectLen(qobj *o) {
    serverAssert(o->type == OBJ_STRING);
    return sdsEncodedObject(o) ? sdslen(szFromObj(o)) : 0;
}

sds escapeString(sds s) {
    sds out = sdsempty();
    for (size_t j = 0; j < sdslen(s); j++) {
        switch (s[j]) {
        case '\n': out = sdscatlen(out, "\\n", 2); break;
        case '\r': out = sdscatlen(out, "\\r", 2); break;
        case '\t': out = sdscatlen(out, "\\t", 2); break;
        default: out = sdscatlen(out, s + j, 1); break;
        }
    }
    return out;
}

// ---- Requests ----
//
// Parsing runs on the client's own thread under the client's lock, without the global
// lock; execution takes the global lock. The query buffer holds the unparsed bytes from
// qb_pos on; complete and partial requests wait in vecqueuedcmd, oldest first.

namespace {

// The name of the command a request names, for log lines: a row name or "?", never the
// request's own bytes. Walks the static rows, which no thread changes, because the hash
// tables may not be read without the global lock.
const char *commandNameForLog(const parsed_command *cmd) {
    if (cmd == nullptr || cmd->argc == 0 || !sdsEncodedObject(cmd->argv[0])) return "?";
    const char *name = builtinCommandName(szFromObj(cmd->argv[0]));
    return name != nullptr ? name : "?";
}

}  // namespace

bool FClientReady(client *c) {
    const uint64_t flags = c->flags.load(std::memory_order_relaxed);
    if (flags & (CLIENT_BLOCKED | CLIENT_COMMAND_ON_HOLD | CLIENT_EXECUTING_COMMAND | CLIENT_CLOSE_WHEN_SENT |
                 CLIENT_CLOSE_ASAP))
        return false;
    // A master's stream waits while a script is stuck, so that its commands keep their order.
    if ((flags & CLIENT_MASTER) && g_pserver->lua_timedout) return false;
    return true;
}

bool FAsyncCommand(parsed_command &cmd) {
    if (serverTL->in_eval || serverTL->in_exec) return false;
    // A cluster node routes every keyed command by its view, which only the global lock guards.
    if (g_pserver->cluster_enabled) return false;
    if (cmd.argc == 0 || !sdsEncodedObject(cmd.argv[0])) return false;
    // Module code assumes the global lock, and so do command filters, which run before the
    // lookup: module rows and every command while a filter is registered take the locked path.
    if (getModuleHooks().hasCommandFilters()) return false;
    const quarvCommand *row = lookupCommandIn(g_pserver->commands, szFromObj(cmd.argv[0]));
    return row != nullptr && (row->flags & CMD_READONLY) && (row->flags & CMD_ASYNC_OK) &&
           !(row->flags & CMD_MODULE_COMMAND);
}

void setProtocolError(const char *errstr, client *c) {
    if (loadSettingRelaxed(cserver.verbosity) <= LL_VERBOSE || (c->flags & CLIENT_MASTER)) {
        // Lengths and the command name only: the unparsed bytes may carry a password (an
        // AUTH pipelined behind the broken request).
        sds info = catClientInfoString(sdsempty(), c);
        const parsed_command *last = c->vecqueuedcmd.empty() ? nullptr : &c->vecqueuedcmd.back();
        const bool fPartial = last != nullptr && last->argc < last->argcMax;
        serverLog((c->flags & CLIENT_MASTER) ? LL_WARNING : LL_VERBOSE,
                  "Protocol error (%s) from client: %s. Query buffer during protocol error: %zu unparsed bytes, "
                  "request in progress: %s",
                  errstr, info, sdslen(c->querybuf) - c->qb_pos, fPartial ? commandNameForLog(last) : "none");
        sdsfree(info);
    }
    c->flags.fetch_or(CLIENT_CLOSE_WHEN_SENT | CLIENT_PROTO_ERROR);
    // A master link is sent no replies, so "when sent" never comes: it goes now, before its
    // buffer takes in more of what follows the broken request.
    if (c->flags & CLIENT_MASTER) freeClientAsync(c);
}

// Replies the error, marks the client to close and logs `what`; always C_ERR.
static int replyProtocolError(client *c, const char *reply, const char *what) {
    addReplyError(c, reply);
    setProtocolError(what, c);
    return C_ERR;
}

int processInlineBuffer(client *c, bool *pfQueued) {
    *pfQueued = false;
    const size_t avail = sdslen(c->querybuf) - c->qb_pos;
    char *start = c->querybuf + c->qb_pos;
    char *newline = static_cast<char *>(memchr(start, '\n', avail));
    if (newline == nullptr) {
        if (avail > PROTO_INLINE_MAX_SIZE) {
            addReplyError(c, "Protocol error: too big inline request");
            setProtocolError("too big inline request", c);
        }
        return C_ERR;
    }
    size_t linefeed_chars = 1;
    if (newline != start && newline[-1] == '\r') {
        newline--;
        linefeed_chars++;
    }
    const size_t querylen = newline - start;
    sds aux = sdsnewlen(start, querylen);
    int argc;
    sds *argv = sdssplitargs(aux, &argc);
    sdsfree(aux);
    if (argv == nullptr) {
        return replyProtocolError(c, "Protocol error: unbalanced quotes in request", "unbalanced quotes in inline request");
    }

    // An empty line is a replica's keep-alive.
    if (querylen == 0 && getClientType(c) == CLIENT_CLASS_REPLICA) c->repl.repl_ack_time = g_pserver->unixtime;
    if (querylen != 0 && (c->flags & CLIENT_MASTER)) {
        sdsfreesplitres(argv, argc);
        serverLog(LL_WARNING, "WARNING: Receiving inline protocol from master, master stream corruption? Closing "
                              "the master connection and discarding the cached master.");
        setProtocolError("Master using the inline protocol. Desync?", c);
        return C_ERR;
    }

    c->qb_pos += querylen + linefeed_chars;
    if (argc > 0) {
        parsed_command cmd(argc);
        for (int j = 0; j < argc; j++) {
            cmd.append(createObject(OBJ_STRING, argv[j]));
            cmd.argv_len_sum += sdslen(argv[j]);
        }
        c->vecqueuedcmd.push_back(std::move(cmd));
        *pfQueued = true;
    }
    zfree(argv);  // the words now belong to the argument objects
    return C_OK;
}

int processMultibulkBuffer(client *c, bool *pfQueued) {
    *pfQueued = false;
    long long ll;

    if (c->multibulklen == 0) {
        serverAssert(c->argc == 0);
        const size_t avail = sdslen(c->querybuf) - c->qb_pos;
        char *newline = static_cast<char *>(memchr(c->querybuf + c->qb_pos, '\r', avail));
        if (newline == nullptr) {
            if (avail > PROTO_INLINE_MAX_SIZE) {
                addReplyError(c, "Protocol error: too big mbulk count string");
                setProtocolError("too big mbulk count string", c);
            }
            return C_ERR;
        }
        if (newline + 1 >= c->querybuf + sdslen(c->querybuf)) return C_ERR;  // the "\n" is still to come
        serverAssert(c->querybuf[c->qb_pos] == '*');
        const char *digits = c->querybuf + c->qb_pos + 1;
        if (!string2ll(digits, newline - digits, &ll) || ll > PROTO_MAX_MULTIBULK_LEN) {
            return replyProtocolError(c, "Protocol error: invalid multibulk length", "invalid mbulk count");
        }
        if (ll > PROTO_UNAUTH_MAX_MULTIBULK_LEN && authRequired(c)) {
            return replyProtocolError(c, "Protocol error: unauthenticated multibulk length", "unauth mbulk count");
        }
        c->qb_pos = (newline - c->querybuf) + 2;
        if (ll <= 0) return C_OK;
        c->multibulklen = static_cast<int>(ll);
        c->vecqueuedcmd.emplace_back(c->multibulklen);
    }

    serverAssert(c->multibulklen > 0);
    parsed_command &cmd = c->vecqueuedcmd.back();
    while (c->multibulklen > 0) {
        if (c->bulklen == -1) {
            const size_t avail = sdslen(c->querybuf) - c->qb_pos;
            char *newline = static_cast<char *>(memchr(c->querybuf + c->qb_pos, '\r', avail));
            if (newline == nullptr) {
                if (avail > PROTO_INLINE_MAX_SIZE) {
                    return replyProtocolError(c, "Protocol error: too big bulk count string", "too big bulk count string");
                }
                break;
            }
            if (newline + 1 >= c->querybuf + sdslen(c->querybuf)) break;
            if (c->querybuf[c->qb_pos] != '$') {
                addReplyErrorFormat(c, "Protocol error: expected '$', got '%c'", c->querybuf[c->qb_pos]);
                setProtocolError("expected $ but got something else", c);
                return C_ERR;
            }
            const char *digits = c->querybuf + c->qb_pos + 1;
            // A master link is held to the bound too: its buffers would otherwise grow toward
            // any length its master claims.
            if (!string2ll(digits, newline - digits, &ll) || ll < 0 || ll > g_pserver->proto_max_bulk_len) {
                return replyProtocolError(c, "Protocol error: invalid bulk length", "invalid bulk length");
            }
            if (ll > PROTO_UNAUTH_MAX_BULK_LEN && authRequired(c)) {
                return replyProtocolError(c, "Protocol error: unauthenticated bulk length", "unauth bulk length");
            }
            c->qb_pos = (newline - c->querybuf) + 2;
            const size_t need = static_cast<size_t>(ll) + 2;
            if (ll >= PROTO_MBULK_BIG_ARG && sdslen(c->querybuf) - c->qb_pos < need) {
                // The buffer will hold this argument alone, so that it can become the
                // argument without a copy. Its room grows as the bytes arrive
                // (readQueryFromClient): the header alone is no promise of them.
                sdsrange(c->querybuf, c->qb_pos, -1);
                c->qb_pos = 0;
                const size_t room = std::min(need, static_cast<size_t>(PROTO_MBULK_FIRST_ROOM));
                if (room > sdslen(c->querybuf))
                    c->querybuf = sdsMakeRoomForNonGreedy(c->querybuf, room - sdslen(c->querybuf));
            }
            c->bulklen = static_cast<long>(ll);
        }

        const size_t need = static_cast<size_t>(c->bulklen) + 2;
        if (sdslen(c->querybuf) - c->qb_pos < need) break;
        if (c->qb_pos == 0 && c->bulklen >= PROTO_MBULK_BIG_ARG && sdslen(c->querybuf) == need) {
            cmd.append(createObject(OBJ_STRING, c->querybuf));
            sdsIncrLen(c->querybuf, -2);  // drop the CRLF
            c->querybuf = sdsempty();
        } else {
            cmd.append(createStringObject(c->querybuf + c->qb_pos, c->bulklen));
            c->qb_pos += need;
        }
        cmd.argv_len_sum += c->bulklen;
        c->bulklen = -1;
        c->multibulklen--;
    }

    if (c->multibulklen == 0) {
        *pfQueued = true;
        return C_OK;
    }
    return C_ERR;
}

void parseClientCommandBuffer(client *c) {
    if (!FClientReady(c)) return;
    while (c->qb_pos < sdslen(c->querybuf)) {
        if (c->reqtype == 0) c->reqtype = c->querybuf[c->qb_pos] == '*' ? REQ_TYPE_MULTIBULK : REQ_TYPE_INLINE;
        bool fQueued = false;
        int ret;
        if (c->reqtype == REQ_TYPE_INLINE) {
            ret = processInlineBuffer(c, &fQueued);
        } else if (c->reqtype == REQ_TYPE_MULTIBULK) {
            ret = processMultibulkBuffer(c, &fQueued);
        } else {
            serverPanic("Unknown request type");
        }
        if (ret != C_OK) break;

        // Only the entry this request made is touched: an empty request made none, and the
        // entry before it is an earlier command whose offset is already right.
        if (fQueued) {
            parsed_command &cmd = c->vecqueuedcmd.back();
            if (cmd.argc == 0) {
                c->vecqueuedcmd.pop_back();
            } else {
                if (c->flags & CLIENT_MASTER) cmd.reploff = c->repl.read_reploff - sdslen(c->querybuf) + c->qb_pos;
                serverAssert(cmd.reploff >= 0);
            }
        }
        c->reqtype = 0;
        c->multibulklen = 0;
        c->bulklen = -1;
    }
    if (c->qb_pos > 0) {
        sdsrange(c->querybuf, c->qb_pos, -1);
        c->qb_pos = 0;
    }
}

void resetClient(client *c) {
    const quarvCommand *prev = c->cmd;
    freeClientArgv(c);
    const uint64_t flags = c->flags.load(std::memory_order_relaxed);
    if (!(flags & CLIENT_IN_MULTI)) {
        if ((flags & CLIENT_ASKING_ONCE) && prev != cserver.askingCommand) c->flags.fetch_and(~CLIENT_ASKING_ONCE);
        if ((flags & CLIENT_TRACKING_CACHING_ONCE) && prev != cserver.clientCommand)
            c->flags.fetch_and(~CLIENT_TRACKING_CACHING_ONCE);
    }
    c->flags.fetch_and(~CLIENT_SKIP_THIS_REPLY);
    if (c->flags & CLIENT_SKIP_NEXT_REPLY) {
        c->flags.fetch_or(CLIENT_SKIP_THIS_REPLY);
        c->flags.fetch_and(~CLIENT_SKIP_NEXT_REPLY);
    }
}

void commandProcessed(client *c, int flags) {
    if (c->flags & CLIENT_BLOCKED) return;  // reset when it is unblocked
    const long long prev_offset = c->repl.reploff;
    resetClient(c);
    if ((c->flags & CLIENT_MASTER) && !(c->flags & CLIENT_IN_MULTI)) {
        serverAssert(c->repl.reploff <= c->repl.reploff_cmd);
        c->repl.reploff = c->repl.reploff_cmd;
    }
    if (c->flags & CLIENT_MASTER) {
        AeLocker locker;
        locker.arm(c);
        const long long applied = c->repl.reploff - prev_offset;
        if (applied > 0) {
            if (!g_pserver->fActiveReplica && (flags & CMD_CALL_PROPAGATE) && g_pserver->repl_backlog != nullptr)
                g_subsystemHooks.replicationFeedSlavesFromMasterStream(c->pending_querybuf, applied);
            sdsrange(c->pending_querybuf, applied, -1);
        }
    }
}

int processCommandAndResetClient(client *c, int flags) {
    client *old_client = serverTL->current_client;
    serverTL->current_client = c;
    serverAssert((flags & CMD_CALL_ASYNC) || GlobalLocksAcquired());
    serverAssert(s_hooks.processCommand != nullptr);
    if (s_hooks.processCommand(c, flags) == C_OK) commandProcessed(c, flags);
    const bool fDead = serverTL->current_client == nullptr;
    serverTL->current_client = old_client;
    return fDead ? C_ERR : C_OK;
}

int processPendingCommandsAndResetClient(client *c, int flags) {
    if (c->flags & CLIENT_COMMAND_ON_HOLD) {
        c->flags.fetch_and(~CLIENT_COMMAND_ON_HOLD);
        if (processCommandAndResetClient(c, flags) == C_ERR) return C_ERR;
    }
    return C_OK;
}

void processInputBuffer(client *c, bool fParse, int callFlags) {
    if (c->conn != nullptr) {
        serverAssert(FCorrectThread(c));
        serverAssert(c->lock.fOwnLock());
    }
    if (fParse && FClientReady(c)) parseClientCommandBuffer(c);

    while (!c->vecqueuedcmd.empty()) {
        parsed_command &front = c->vecqueuedcmd.front();
        if (front.argc != front.argcMax) break;
        if ((c->flags & CLIENT_EXECUTING_COMMAND) || !FClientReady(c)) break;
        // The asynchronous commands (GET, MGET) take nothing but keys. A tracking client reads
        // under the lock: a key it read from a snapshot could change before it is remembered,
        // and that change would never be invalidated.
        if ((callFlags & CMD_CALL_ASYNC) &&
            ((c->flags & CLIENT_TRACKING_ON) || !FAsyncCommand(front) ||
             !FSnapshotMayServe(c, front.argv + 1, front.argc - 1)))
            break;

        zfree(c->argv);
        c->argc = front.argc;
        c->argv = front.argv;
        c->argv_len_sumActive = front.argv_len_sum;
        c->repl.reploff_cmd = front.reploff;
        c->slotHint = {front.slotCmd, c->argv, c->argc, front.slot};
        front.argv = nullptr;
        front.argc = front.argcMax = front.argvCap = 0;
        front.argv_len_sum = 0;
        serverAssert(c->argv != nullptr);
        c->vecqueuedcmd.pop_front();

        if (c->argc > 0) {
            c->flags.fetch_or(CLIENT_EXECUTING_COMMAND);
            // -1: the client is gone and must not be touched again.
            if (processCommandAndResetClient(c, callFlags) == C_ERR) return;
            c->flags.fetch_and(~CLIENT_EXECUTING_COMMAND);
        } else {
            resetClient(c);
        }
    }
}

namespace {

// More keys than this would push the first ones out of the cache before the command runs.
constexpr int c_prefetchKeysMax = 16;

bool FNameIs(const qobj *arg, const char *name, size_t len) {
    const sds sz = szFromObj(arg);
    return sdslen(sz) == len && strncasecmp(sz, name, len) == 0;
}

// Notes in command the slot all its keys hash to, when they hash to one. A module's row may
// be freed with its module before the command runs; a built-in row lives as long as the server.
void noteCommandSlot(parsed_command &command, quarvCommand *cmd, const getKeysResult &result, int numkeys) {
    command.slotCmd = nullptr;
    command.slot = -1;
    if (numkeys <= 0 || (cmd->flags & CMD_MODULE_COMMAND)) return;
    int slot = -1;
    for (int j = 0; j < numkeys; j++) {
        // A key may be derived from its argument (a nested hash's path): the slot is the key's.
        const sds key = szFromObj(getKeysResultKey(&result, command.argv, j));
        const int thisslot = static_cast<int>(keyHashSlot(key, static_cast<int>(sdslen(key))));
        if (slot != -1 && thisslot != slot) return;
        slot = thisslot;
    }
    command.slotCmd = cmd;
    command.slot = slot;
    getClusterHooks().prefetchSlot(slot);
}

// The keys a complete queued command names, into keys (room for c_prefetchKeysMax): a GET or
// SET by its name alone outside cluster mode, any other command by its table row. In cluster
// mode, also notes the command's slot.
int commandKeysToWarm(parsed_command &command, qobj **keys) {
    if (command.argc < 2) return 0;
    // The parser makes every argument a string object; the checks keep the warm-up to that.
    qobj *name = command.argv[0];
    if (!sdsEncodedObject(name)) return 0;
    const bool fCluster = g_pserver->cluster_enabled;
    if (!fCluster && (FNameIs(name, "get", 3) || FNameIs(name, "set", 3))) {
        keys[0] = command.argv[1];
        return 1;
    }
    // The same unlocked row lookup as the asynchronous path's. A module row's fixed key
    // positions are read like a built-in's; one that asks its module for them ("getkeys-api")
    // may do so only under the lock. A wrong arity has no keys yet.
    quarvCommand *cmd = lookupCommandIn(g_pserver->commands, szFromObj(name));
    if (cmd == nullptr || ((cmd->flags & CMD_MODULE_COMMAND) && (cmd->flags & CMD_MODULE_KEYS_CALLBACK)) ||
        !commandArityFits(cmd, command.argc))
        return 0;
    getKeysResult result = GETKEYS_RESULT_INIT;
    const int numkeysAll = getKeysFromCommand(cmd, command.argv, command.argc, &result);
    const int numkeys = std::min(numkeysAll, c_prefetchKeysMax);
    for (int j = 0; j < numkeys; j++) keys[j] = command.argv[result.keys[j]];
    if (fCluster) noteCommandSlot(command, cmd, result, numkeysAll);
    getKeysFreeResult(&result);
    return numkeys;
}

}  // namespace

size_t warmCommandKeys(client *c, parsed_command &command, KeyWarmBatch &batch) {
    serverAssert(c->lock.fOwnLock());
    qobj *keys[c_prefetchKeysMax];
    const int numkeys = commandKeysToWarm(command, keys);
    return numkeys == 0 ? 0 : c->db->prefetchKeysAsync(keys, numkeys, batch, &c->lock);
}

size_t warmQueuedCommands() {
    // Past this many keys the first ones leave the cache before their commands run.
    constexpr size_t c_warmKeysMax = 1024;
    if (!loadSettingRelaxed(g_pserver->prefetch_enabled) || GlobalLocksAcquired() || serverTL->gcEpoch.isReset())
        return 0;
    // A provider's prefetch takes the global lock: the keys of every queued command go to it
    // at once, per database, rather than a lock round per command.
    const bool fStorage = g_pserver->m_pstorageFactory != nullptr;
    std::vector<std::pair<quarvDb *, std::vector<qobj *>>> vecdbkeys;
    KeyWarmBatch batch;
    size_t cwarmed = 0;
    size_t ckeys = 0;
    // Queued commands, and so their keys, are freed only by this thread, which runs the batch
    // before it processes them: the keys outlive the batch without the clients' locks.
    for (client *c : serverTL->vecclientsProcess) {
        std::unique_lock<fastlock> lock(c->lock, std::defer_lock);
        if (!lock.try_lock()) continue;
        for (parsed_command &cmd : c->vecqueuedcmd) {
            if (cwarmed + ckeys >= c_warmKeysMax) break;
            if (cmd.argc == 0 || cmd.argc != cmd.argcMax) continue;
            if (!fStorage) {
                cwarmed += warmCommandKeys(c, cmd, batch);
                continue;
            }
            qobj *keys[c_prefetchKeysMax];
            const int numkeys = commandKeysToWarm(cmd, keys);
            if (numkeys == 0) continue;
            auto itr = std::find_if(vecdbkeys.begin(), vecdbkeys.end(), [&](const auto &p) { return p.first == c->db; });
            if (itr == vecdbkeys.end()) itr = vecdbkeys.insert(vecdbkeys.end(), {c->db, {}});
            itr->second.insert(itr->second.end(), keys, keys + numkeys);
            ckeys += numkeys;
        }
    }
    for (auto &[db, veckeys] : vecdbkeys)
        cwarmed += db->prefetchKeysAsync(veckeys.data(), static_cast<int>(veckeys.size()), batch, nullptr);
    batch.run();
    return cwarmed;
}

void processClients() {
    serverAssert(GlobalLocksAcquired());
    // One at a time from the front: running a client may unlink others from the list.
    auto &vec = serverTL->vecclientsProcess;
    while (!vec.empty()) {
        client *c = vec.front();
        vec.erase(vec.begin());
        std::lock_guard<fastlock> lock(c->lock);
        processInputBuffer(c, false, CMD_CALL_FULL);
    }
    if (listLength(serverTL->clients_pending_asyncwrite) > 0) ProcessPendingAsyncWrites();
}

// Whether reading from a snapshot beats waiting for the global lock: the lock must be busy
// or a snapshot already held. A client's recent writes do not count against it: a read
// then takes the lock only for a key changed above the snapshot (snapshotForRead).
static bool FAsyncReadWorthwhile(client *c) {
    if (g_fTestMode) return true;
    const bool fSnapshot =
        serverTL->rgdbSnapshot != nullptr && serverTL->rgdbSnapshot[c->db->idxSnapshotCache] != nullptr;
    return fSnapshot || aeLockContention() != 0;
}

// Requires: the client's lock is held.
static void freeClientAsyncUnderLocks(client *c) {
    AeLocker locker;
    locker.arm(c);
    freeClientAsync(c);
}

void readQueryFromClient(connection *conn) {
    client *c = static_cast<client *>(connGetPrivateData(conn));
    serverAssert(conn == c->conn);
    serverAssert(FCorrectThread(c));
    // Never wait: a client busy elsewhere is read at the next event.
    std::unique_lock<fastlock> lock(c->lock, std::defer_lock);
    if (!lock.try_lock()) return;

    g_pserver->stat_total_reads_processed.fetch_add(1, std::memory_order_relaxed);
    size_t readlen = PROTO_IOBUF_LEN;
    // A big argument is read so that it ends the buffer, which then becomes the argument.
    if (c->reqtype == REQ_TYPE_MULTIBULK && c->multibulklen > 0 && c->bulklen >= PROTO_MBULK_BIG_ARG) {
        const size_t need = static_cast<size_t>(c->bulklen) + 2;
        const size_t len = sdslen(c->querybuf);
        if (len < need && need - len < readlen) readlen = need - len;
        if (len < need && sdsavail(c->querybuf) < readlen) {
            // Doubling toward the declared length keeps the room within twice the bytes
            // received and the copies linear; never past the argument, which this buffer
            // becomes, nor past the query buffer limit, whose check comes only after the read.
            const size_t limit = loadSettingRelaxed(cserver.client_max_querybuf_len);
            const size_t room = std::min({need, std::max(2 * (len + sdsavail(c->querybuf)), len + readlen),
                                          std::max(limit, len + readlen)});
            c->querybuf = sdsMakeRoomForNonGreedy(c->querybuf, room - len);
        }
    }
    const size_t qblen = sdslen(c->querybuf);
    if (c->querybuf_peak < qblen) c->querybuf_peak = qblen;
    c->querybuf = sdsMakeRoomFor(c->querybuf, readlen);
    const int nread = connRead(c->conn, c->querybuf + qblen, readlen);
    if (nread == -1) {
        if (connGetState(conn) == CONN_STATE_CONNECTED) return;
        serverLog(LL_VERBOSE, "Reading from client: %s", connGetLastError(c->conn));
        freeClientAsyncUnderLocks(c);
        return;
    }
    if (nread == 0) {
        serverLog(LL_VERBOSE, "Client closed connection");
        freeClientAsyncUnderLocks(c);
        return;
    }

    if (c->flags & CLIENT_MASTER) c->pending_querybuf = sdscatlen(c->pending_querybuf, c->querybuf + qblen, nread);
    sdsIncrLen(c->querybuf, nread);
    // The clock itself, not the cached one, which a busy machine leaves behind: the idle timeout
    // counts whole seconds, and a second read early would close a client before its time.
    c->lastinteraction = ustime() / 1000000;
    if (c->flags & CLIENT_MASTER) c->repl.read_reploff += nread;
    g_pserver->stat_net_input_bytes.fetch_add(nread, std::memory_order_relaxed);

    if (sdslen(c->querybuf) > loadSettingRelaxed(cserver.client_max_querybuf_len)) {
        sds ci = catClientInfoString(sdsempty(), c);
        serverLog(LL_WARNING, "Closing client that reached max query buffer length: %s (qbuf length: %zu)", ci,
                  sdslen(c->querybuf));
        sdsfree(ci);
        freeClientAsyncUnderLocks(c);
        return;
    }

    if (cserver.cthreads > 1 || g_pserver->m_pstorageFactory != nullptr) {
        parseClientCommandBuffer(c);
        // Read-only commands may run now without the global lock, from a snapshot; not while a
        // monitor listens, as only the locked path feeds it. The count is relaxed: a command
        // racing a new MONITOR may run either way, as it would a moment earlier or later. Nor
        // inside MULTI: queuing changes the transaction, which other threads read under the lock.
        // Nor while key misses are notified (to clients or modules): publishing one needs the
        // lock, and a snapshot read notifies none. Nor with a storage
        // provider: a snapshot shows only the keys held in memory.
        if (loadSettingRelaxed(g_pserver->enable_async_commands) && !serverTL->disable_async_commands &&
            g_pserver->m_pstorageFactory == nullptr &&
            !(c->flags & CLIENT_IN_MULTI) && g_pserver->monitorCount.load(std::memory_order_relaxed) == 0 &&
            !(loadSettingRelaxed(g_pserver->notify_keyspace_events) & NOTIFY_KEY_MISS) &&
            !getModuleHooks().hasKeyMissSubscribers() && FAsyncReadWorthwhile(c))
            processInputBuffer(c, false, CMD_CALL_ASYNC | CMD_CALL_LOG_SLOW | CMD_CALL_COUNT_STATS);
        if (!c->vecqueuedcmd.empty()) {
            auto &vec = serverTL->vecclientsProcess;
            if (std::find(vec.begin(), vec.end(), c) == vec.end()) vec.push_back(c);
        }
    } else {
        AeLocker locker;
        locker.arm(c);
        withReplicationBatch([c] { processInputBuffer(c, true, CMD_CALL_FULL); });
    }
}

// ---- Argument rewriting ----

void retainOriginalCommandVector(client *c) {
    if (c->original_argv != nullptr) return;
    c->original_argc = c->argc;
    c->original_argv = static_cast<qobj **>(zmalloc(sizeof(qobj *) * c->argc));
    for (int j = 0; j < c->argc; j++) {
        c->original_argv[j] = c->argv[j];
        incrRefCount(c->argv[j]);
    }
}

void redactClientCommandArgument(client *c, int argc) {
    retainOriginalCommandVector(c);
    decrRefCount(c->original_argv[argc]);
    c->original_argv[argc] = shared.redacted;
}

static quarvCommand *lookupClientCommand(client *c) {
    return lookupCommandOrOriginalIn(g_pserver->commands, g_pserver->orig_commands, szFromObj(c->argv[0]));
}

void replaceClientCommandVector(client *c, int argc, qobj **argv) {
    retainOriginalCommandVector(c);
    freeClientArgv(c);
    zfree(c->argv);
    c->argv = argv;
    c->argc = argc;
    c->argv_len_sumActive = 0;
    for (int j = 0; j < c->argc; j++) {
        if (c->argv[j] != nullptr) c->argv_len_sumActive += getStringObjectLen(c->argv[j]);
    }
    c->cmd = lookupClientCommand(c);
    serverAssert(c->cmd != NULL);
}

void rewriteClientCommandVector(client *c, int argc, ...) {
    va_list ap;
    va_start(ap, argc);
    auto **argv = static_cast<qobj **>(zmalloc(sizeof(qobj *) * argc));
    for (int j = 0; j < argc; j++) {
        qobj *a = va_arg(ap, qobj *);
        argv[j] = a;
        incrRefCount(a);
    }
    va_end(ap);
    replaceClientCommandVector(c, argc, argv);
}

void rewriteClientCommandArgument(client *c, int i, qobj *newval) {
    retainOriginalCommandVector(c);
    serverAssert(i <= c->argc);
    if (i == c->argc) {
        c->argv = static_cast<qobj **>(zrealloc(c->argv, sizeof(qobj *) * (c->argc + 1)));
        c->argc++;
        c->argv[i] = nullptr;
    }
    qobj *oldval = c->argv[i];
    if (oldval != nullptr) c->argv_len_sumActive -= getStringObjectLen(oldval);
    if (newval != nullptr) c->argv_len_sumActive += getStringObjectLen(newval);
    c->argv[i] = newval;
    incrRefCount(newval);
    if (oldval != nullptr) decrRefCount(oldval);
    if (i == 0) {
        c->cmd = lookupClientCommand(c);
        serverAssert(c->cmd != NULL);
    }
}
