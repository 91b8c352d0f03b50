// Clients blocked by modules, thread-safe contexts and the GIL.

#include "moduleblocking.h"

#include <unistd.h>

#include <cerrno>
#include <list>
#include <mutex>
#include <vector>

#include "aelocker.h"
#include "blocked.h"
#include "clientdb.h"
#include "clusterhooks.h"
#include "db.h"
#include "dbcommands.h"
#include "modulecore.h"
#include "networking.h"
#include "object.h"
#include "replies.h"
#include "server.h"

// ---- Module API: blocked clients, thread-safe contexts and the GIL ----
//
// A module blocks its client and finishes later from any thread: the unblock request queues
// the handle and wakes the server loops, and the client's own thread completes it in
// beforeSleep. Module threads run server code only under the GIL, a readWriteLock whose shared
// side every awake server thread holds: a module thread's writer hold waits until all server
// threads are inside their wait, and keeps them there.

struct QuarvModuleBlockedClient {
    ::client *client;  // null once the block was refused or the client has gone
    QuarvModule *module;
    QuarvModuleCmdFunc reply_callback;
    QuarvModuleCmdFunc timeout_callback;
    QuarvModuleDisconnectFunc disconnect_callback;
    QuarvModuleFreePrivDataFunc free_privdata;
    void *privdata;
    ::client *reply_client;  // collects what thread-safe contexts reply
    int dbid;
    int iel;             // the blocked client's thread, to wake it: fixed for the client's life
    uint64_t client_id;  // given to the clients of thread-safe contexts made for this block
    bool blocked_on_keys;
    bool unblocked;  // under s_unblockedMutex
    monotime background_timer;
    uint64_t background_duration;
};

namespace {

class moduleGILLock : public readWriteLock {
public:
    moduleGILLock() : readWriteLock("Module GIL") {}
    bool fReaders() {
        std::unique_lock<fastlock> guard(m_readLock);
        return m_readCount > 0;
    }
    bool fWriters() {
        std::unique_lock<fastlock> guard(m_readLock);
        return m_writeCount > 0;
    }
};

moduleGILLock s_moduleGIL;
thread_local bool g_fModuleThread = false;

// Handles whose unblock was requested, guarded by s_unblockedMutex; the pipe only wakes the
// loops, the queue holds the work.
std::mutex s_unblockedMutex;
std::list<QuarvModuleBlockedClient *> s_unblockedClients;
}  // namespace

int s_blockedPipe[2] = {-1, -1};

namespace {
// A wake-up posted to a thread's command pipe and not yet answered by its completion: at most
// one at a time, since a full command pipe would block its writer.
std::atomic<bool> s_wakePosted[CONFIG_MAX_THREADS];

// A server thread already running under its shared hold, asking as a writer: it has the
// server to itself through the global lock, and a writer hold would wait for itself.
bool fServerThreadUnderSharedHold() { return !g_fModuleThread && aeThreadOwnsLock() && s_moduleGIL.fReaders(); }

}  // namespace

bool moduleGILWriteProbe() { return s_moduleGIL.fWriteHeldByThisThread(); }

namespace {

// Under the mutex: queues the handle, writes the pipe and wakes the client's thread. Once
// only: a block on keys may be ended by its module and by the server at the same time.
void moduleUnblockClientByHandle(QuarvModuleBlockedClient *bc, void *privdata) {
    // Once queued, the handle may be completed and freed at any moment: nothing of it is read
    // after the mutex is released.
    const int iel = bc->iel;
    {
        std::lock_guard<std::mutex> lock(s_unblockedMutex);
        if (bc->unblocked) return;
        if (!bc->blocked_on_keys) bc->privdata = privdata;
        bc->unblocked = true;
        s_unblockedClients.push_back(bc);
        // A full pipe loses the byte harmlessly: the loops it would wake have bytes to read.
        if (write(s_blockedPipe[1], "A", 1) != 1) {
        }
    }
    // Another thread may drain the shared byte first and leave this handle to its owner, which
    // then must not sleep until a timer: its own command pipe wakes it.
    quarvServerThreadVars &owner = g_pserver->rgthreadvar[iel];
    if (serverTL != &owner && owner.el != nullptr && !s_wakePosted[iel].exchange(true))
        aePostFunction(owner.el, [] {}, false);
}

// A module thread's replies go to the reply client, which the client's own thread moves to
// the client: written to the client from here, they would wait for a write that only a server
// thread's own queue of pending writes can start.
void moduleCallBlockedCallback(QuarvModuleBlockedClient *bc, QuarvModuleCmdFunc callback, int flags, qobj *key) {
    QuarvModuleCtx ctx(bc->module, g_fModuleThread ? bc->reply_client : bc->client, flags);
    ctx.blocked_client = bc;
    ctx.blocked_privdata = bc->privdata;
    ctx.blocked_ready_key = key;
    callback(&ctx, nullptr, 0);
    moduleFreeContext(&ctx);
}

// Completes one handle: the reply callback, the free callback, the collected replies, the
// client's unblock. Requires: the global lock; a handle with a client only on its thread.
void moduleCompleteUnblock(QuarvModuleBlockedClient *bc) {
    client *c = bc->client;
    std::unique_lock<fastlock> clientLock;
    if (c != nullptr) {
        if (c->conn != nullptr) serverAssert(FCorrectThread(c));
        clientLock = std::unique_lock<fastlock>(c->lock);
    }
    if (c != nullptr && !bc->blocked_on_keys) {
        if (bc->reply_callback != nullptr) {
            const monotime start = getMonotonicUs();
            moduleCallBlockedCallback(bc, bc->reply_callback, QUARVMODULE_CTX_BLOCKED_REPLY, nullptr);
            updateStatsOnUnblock(c, static_cast<long long>(bc->background_duration),
                                 static_cast<long long>(getMonotonicUs() - start));
        } else {
            updateStatsOnUnblock(c, static_cast<long long>(bc->background_duration), 0);
        }
    }
    if (bc->privdata != nullptr && bc->free_privdata != nullptr) {
        QuarvModuleCtx ctx(bc->module, c, c == nullptr ? QUARVMODULE_CTX_BLOCKED_DISCONNECTED : 0);
        ctx.blocked_privdata = bc->privdata;
        bc->free_privdata(&ctx, bc->privdata);
        moduleFreeContext(&ctx);
    }
    if (c != nullptr) AddReplyFromClient(c, bc->reply_client);
    freeClient(bc->reply_client);
    if (c != nullptr) {
        bc->disconnect_callback = nullptr;
        // A client whose block was refused (script, transaction) is not blocked.
        if ((c->flags & CLIENT_BLOCKED) && c->btype == BLOCKED_MODULE) unblockClient(c);
    }
    bc->module->blocked_clients--;
    delete bc;
}

QuarvModuleBlockedClient *moduleBlockClient(QuarvModuleCtx *ctx, QuarvModuleCmdFunc reply_callback,
                                            QuarvModuleCmdFunc timeout_callback,
                                            QuarvModuleFreePrivDataFunc free_privdata, long long timeout_ms,
                                            qobj **keys, int numkeys, void *privdata) {
    serverAssert(GlobalLocksAcquired());
    client *c = ctx->client;
    const bool fLua = serverTL->in_eval != 0;
    const bool fMulti = serverTL->in_exec != 0;
    auto *bc = new QuarvModuleBlockedClient{};
    c->bpop.module_blocked_handle = bc;
    ctx->module->blocked_clients++;
    const long long timeout = timeout_ms != 0 ? mstime() + timeout_ms : 0;
    bc->module = ctx->module;
    bc->reply_callback = reply_callback;
    bc->timeout_callback = timeout_callback;
    bc->free_privdata = free_privdata;
    bc->privdata = privdata;
    bc->client = (fLua || fMulti) ? nullptr : c;
    bc->reply_client = createClient(nullptr, IDX_EVENT_LOOP_MAIN);
    bc->reply_client->flags.fetch_or(CLIENT_IS_MODULE);
    bc->reply_client->db = c->db;
    bc->dbid = c->db != nullptr ? c->db->id : 0;
    bc->iel = c->iel;
    bc->client_id = c->id;
    bc->blocked_on_keys = keys != nullptr;
    if (fLua || fMulti) {
        c->bpop.module_blocked_handle = nullptr;
        addReplyError(c, fLua ? "Blocking module command called from Lua script"
                              : "Blocking module command called from transaction");
    } else if (keys != nullptr) {
        blockForKeys(c, BLOCKED_MODULE, keys, numkeys, timeout, nullptr, nullptr, nullptr);
    } else {
        c->bpop.timeout = timeout;
        blockClient(c, BLOCKED_MODULE);
    }
    return bc;
}

QuarvModuleBlockedClient *QM_BlockClient(QuarvModuleCtx *ctx, QuarvModuleCmdFunc reply_callback,
                                         QuarvModuleCmdFunc timeout_callback,
                                         QuarvModuleFreePrivDataFunc free_privdata, long long timeout_ms) {
    return moduleBlockClient(ctx, reply_callback, timeout_callback, free_privdata, timeout_ms, nullptr, 0, nullptr);
}

QuarvModuleBlockedClient *QM_BlockClientOnKeys(QuarvModuleCtx *ctx, QuarvModuleCmdFunc reply_callback,
                                               QuarvModuleCmdFunc timeout_callback,
                                               QuarvModuleFreePrivDataFunc free_privdata, long long timeout_ms,
                                               qobj **keys, int numkeys, void *privdata) {
    return moduleBlockClient(ctx, reply_callback, timeout_callback, free_privdata, timeout_ms, keys, numkeys,
                             privdata);
}

int QM_UnblockClient(QuarvModuleBlockedClient *bc, void *privdata) {
    moduleSetThreadVariablesIfNeeded();
    if (bc->blocked_on_keys) {
        // The timeout callback writes the reply: without one there is nothing to answer with.
        if (bc->timeout_callback == nullptr) return QUARVMODULE_ERR;
        // It touches the client and the server: a thread holding neither the global lock nor
        // the GIL for writing takes the GIL for it.
        const bool fTake = !GlobalLocksAcquired();
        if (fTake) moduleAcquireGIL(false, true);
        bool fAlready;
        {
            std::lock_guard<std::mutex> lock(s_unblockedMutex);
            fAlready = bc->unblocked;
        }
        if (!fAlready && bc->client != nullptr) moduleBlockedClientTimedOut(bc->client);
        if (fTake) moduleReleaseGIL(false, true);
        if (fAlready) return QUARVMODULE_OK;
    }
    moduleUnblockClientByHandle(bc, privdata);
    return QUARVMODULE_OK;
}

int QM_AbortBlock(QuarvModuleBlockedClient *bc) {
    bc->reply_callback = nullptr;
    bc->disconnect_callback = nullptr;
    return QM_UnblockClient(bc, nullptr);
}

void QM_SetDisconnectCallback(QuarvModuleBlockedClient *bc, QuarvModuleDisconnectFunc callback) {
    bc->disconnect_callback = callback;
}

void QM_SignalKeyAsReady(QuarvModuleCtx *ctx, qobj *key) { signalKeyAsReady(ctx->client->db, key, OBJ_MODULE); }

int QM_IsBlockedReplyRequest(QuarvModuleCtx *ctx) { return (ctx->flags & QUARVMODULE_CTX_BLOCKED_REPLY) != 0; }

int QM_IsBlockedTimeoutRequest(QuarvModuleCtx *ctx) { return (ctx->flags & QUARVMODULE_CTX_BLOCKED_TIMEOUT) != 0; }

int QM_BlockedClientDisconnected(QuarvModuleCtx *ctx) {
    return (ctx->flags & QUARVMODULE_CTX_BLOCKED_DISCONNECTED) != 0;
}

void *QM_GetBlockedClientPrivateData(QuarvModuleCtx *ctx) { return ctx->blocked_privdata; }

qobj *QM_GetBlockedClientReadyKey(QuarvModuleCtx *ctx) { return ctx->blocked_ready_key; }

QuarvModuleBlockedClient *QM_GetBlockedClientHandle(QuarvModuleCtx *ctx) {
    return static_cast<QuarvModuleBlockedClient *>(ctx->blocked_client);
}

int QM_BlockedClientMeasureTimeStart(QuarvModuleBlockedClient *bc) {
    bc->background_timer = getMonotonicUs();
    return QUARVMODULE_OK;
}

int QM_BlockedClientMeasureTimeEnd(QuarvModuleBlockedClient *bc) {
    if (bc->background_timer == 0) return QUARVMODULE_ERR;
    bc->background_duration += getMonotonicUs() - bc->background_timer;
    return QUARVMODULE_OK;
}

QuarvModuleCtx *QM_GetThreadSafeContext(QuarvModuleBlockedClient *bc) {
    auto *ctx = new QuarvModuleCtx(bc != nullptr ? bc->module : nullptr, createClient(nullptr, IDX_EVENT_LOOP_MAIN),
                                   QUARVMODULE_CTX_THREAD_SAFE);
    ctx->blocked_client = bc;
    if (bc != nullptr) {
        if (bc->dbid >= 0 && bc->dbid < cserver.dbnum) ctx->client->db = g_pserver->db[bc->dbid];
        // Never linked into the client index, so the shared id stays out of its way.
        ctx->client->id = bc->client_id;
    }
    return ctx;
}

QuarvModuleCtx *QM_GetDetachedThreadSafeContext(QuarvModuleCtx *ctx) {
    QuarvModuleCtx *tsc = QM_GetThreadSafeContext(nullptr);
    tsc->module = ctx->module;
    return tsc;
}

void QM_FreeThreadSafeContext(QuarvModuleCtx *ctx) {
    moduleSetThreadVariablesIfNeeded();
    moduleAcquireGIL(false, false);
    moduleFreeContext(ctx);
    moduleReleaseGIL(false, false);
    delete ctx;
}

void QM_ThreadSafeContextLock(QuarvModuleCtx *) {
    moduleSetThreadVariablesIfNeeded();
    moduleAcquireGIL(false, true);
}

int QM_ThreadSafeContextTryLock(QuarvModuleCtx *) {
    moduleSetThreadVariablesIfNeeded();
    if (moduleTryAcquireGIL(false, true) != 0) {
        errno = 1;  // kept numerically: modules compare with it
        return QUARVMODULE_ERR;
    }
    return QUARVMODULE_OK;
}

void QM_ThreadSafeContextUnlock(QuarvModuleCtx *) { moduleReleaseGIL(false, true); }

}  // namespace

client *moduleBlockedReplyClient(const QuarvModuleCtx *ctx) {
    const auto *bc = static_cast<const QuarvModuleBlockedClient *>(ctx->blocked_client);
    return bc != nullptr ? bc->reply_client : nullptr;
}

client *moduleBlockedClientOf(const QuarvModuleCtx *ctx) {
    const auto *bc = static_cast<const QuarvModuleBlockedClient *>(ctx->blocked_client);
    return bc != nullptr ? bc->client : nullptr;
}

// The hooks of the blocking room.

namespace {

QuarvModuleBlockedClient *blockedHandleOf(const client *c) {
    return static_cast<QuarvModuleBlockedClient *>(c->bpop.module_blocked_handle);
}

}  // namespace

int moduleBlockedClientMayTimeout(client *c) {
    if (c->btype != BLOCKED_MODULE) return 1;
    const QuarvModuleBlockedClient *bc = blockedHandleOf(c);
    return bc != nullptr && bc->timeout_callback != nullptr ? 1 : 0;
}

void unblockClientFromModule(client *c) {
    QuarvModuleBlockedClient *bc = blockedHandleOf(c);
    if (bc == nullptr) return;
    if (bc->disconnect_callback != nullptr) {
        QuarvModuleCtx ctx(bc->module, bc->client, 0);
        ctx.blocked_privdata = bc->privdata;
        bc->disconnect_callback(&ctx, bc);
        moduleFreeContext(&ctx);
    }
    bool fRequest;
    {
        std::lock_guard<std::mutex> lock(s_unblockedMutex);
        fRequest = bc->blocked_on_keys && !bc->unblocked;
        // The completion may run on any thread from here on: the handle forgets the client
        // under the mutex that guards the queue's view of it.
        bc->client = nullptr;
    }
    // A block on keys ends here for good; its handle must still be completed and freed.
    if (fRequest) moduleUnblockClientByHandle(bc, nullptr);
    c->bpop.module_blocked_handle = nullptr;
}

int moduleTryServeClientBlockedOnKey(client *c, qobj *key) {
    QuarvModuleBlockedClient *bc = blockedHandleOf(c);
    if (bc == nullptr) return 0;
    {
        std::lock_guard<std::mutex> lock(s_unblockedMutex);
        if (bc->unblocked) return 0;
    }
    QuarvModuleCtx ctx(bc->module, bc->client, QUARVMODULE_CTX_BLOCKED_REPLY);
    ctx.blocked_client = bc;
    ctx.blocked_privdata = bc->privdata;
    ctx.blocked_ready_key = key;
    const int result = bc->reply_callback != nullptr ? bc->reply_callback(&ctx, nullptr, 0) : QUARVMODULE_ERR;
    moduleFreeContext(&ctx);
    if (result != QUARVMODULE_OK) return 0;
    moduleUnblockClientByHandle(bc, nullptr);
    return 1;
}

void moduleBlockedClientTimedOut(client *c) {
    QuarvModuleBlockedClient *bc = blockedHandleOf(c);
    if (bc == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(s_unblockedMutex);
        if (bc->unblocked) return;
    }
    if (bc->timeout_callback != nullptr)
        moduleCallBlockedCallback(bc, bc->timeout_callback, QUARVMODULE_CTX_BLOCKED_TIMEOUT, nullptr);
    if (!bc->blocked_on_keys) updateStatsOnUnblock(c, static_cast<long long>(bc->background_duration), 0);
    // The end of the block that follows is no disconnection.
    bc->disconnect_callback = nullptr;
}

void moduleSetThreadVariablesIfNeeded() {
    if (serverTL != nullptr) return;
    serverTL = &g_pserver->modulethreadvar;
    g_fModuleThread = true;
}

void moduleAcquireGIL(int fServerThread, int fExclusive) {
    if (fServerThread) {
        s_moduleGIL.acquireRead();
    } else if (!fServerThreadUnderSharedHold()) {
        s_moduleGIL.acquireWrite(fExclusive != 0);
    }
}

int moduleTryAcquireGIL(int fServerThread, int fExclusive) {
    if (fServerThread) return s_moduleGIL.tryAcquireRead() ? 0 : 1;
    if (fServerThreadUnderSharedHold()) return 0;
    return s_moduleGIL.tryAcquireWrite(fExclusive != 0) ? 0 : 1;
}

void moduleReleaseGIL(int fServerThread, int fExclusive) {
    if (fServerThread) {
        s_moduleGIL.releaseRead();
    } else if (!fServerThreadUnderSharedHold()) {
        s_moduleGIL.releaseWrite(fExclusive != 0);
    }
}

bool moduleGILAcquiredByModule() { return s_moduleGIL.fWriters(); }

int moduleBlockedClientPipeReadFd() { return s_blockedPipe[0]; }

void moduleBlockedClientPipeReadable(aeEventLoop *, int, void *, int) {}

void moduleHandleBlockedClients(int iel) {
    serverAssert(GlobalLocksAcquired());
    // Cleared before the queue is read: a request queued after this point posts again.
    s_wakePosted[iel].store(false);
    std::vector<QuarvModuleBlockedClient *> mine;
    {
        std::lock_guard<std::mutex> lock(s_unblockedMutex);
        char byte;
        while (read(s_blockedPipe[0], &byte, 1) == 1) {
        }
        for (auto it = s_unblockedClients.begin(); it != s_unblockedClients.end();) {
            // Another loop's client is completed by that loop's thread.
            if ((*it)->client != nullptr && (*it)->client->iel != iel) {
                ++it;
                continue;
            }
            mine.push_back(*it);
            it = s_unblockedClients.erase(it);
        }
    }
    for (QuarvModuleBlockedClient *bc : mine) moduleCompleteUnblock(bc);
}

void moduleRegisterBlockingApi() {
    REGISTER_API(BlockClient);
    REGISTER_API(BlockClientOnKeys);
    REGISTER_API(UnblockClient);
    REGISTER_API(AbortBlock);
    REGISTER_API(SetDisconnectCallback);
    REGISTER_API(SignalKeyAsReady);
    REGISTER_API(IsBlockedReplyRequest);
    REGISTER_API(IsBlockedTimeoutRequest);
    REGISTER_API(BlockedClientDisconnected);
    REGISTER_API(GetBlockedClientPrivateData);
    REGISTER_API(GetBlockedClientReadyKey);
    REGISTER_API(GetBlockedClientHandle);
    REGISTER_API(BlockedClientMeasureTimeStart);
    REGISTER_API(BlockedClientMeasureTimeEnd);
    REGISTER_API(GetThreadSafeContext);
    REGISTER_API(GetDetachedThreadSafeContext);
    REGISTER_API(FreeThreadSafeContext);
    REGISTER_API(ThreadSafeContextLock);
    REGISTER_API(ThreadSafeContextTryLock);
    REGISTER_API(ThreadSafeContextUnlock);
}
