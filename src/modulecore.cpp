// The module record, contexts with their automatic memory and pool blocks, the tables every
// module room reads, and the MULTI around what a context propagates.

#include "modulecore.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>
#include <vector>

#include "aelocker.h"
#include "clientdb.h"
#include "clusterhooks.h"
#include "dbcommands.h"
#include "moduleblocking.h"
#include "modulecall.h"
#include "moduledicts.h"
#include "modulekeys.h"
#include "moduleservices.h"
#include "multi.h"
#include "networking.h"
#include "object.h"
#include "propagate.h"
#include "replies.h"
#include "server.h"
#include "serverlog.h"

// The fields: hash, key dup, value dup, key compare, key destructor, value destructor,
// expand allowed, async free.
dictType modulesDictType = {dictSdsCaseHash, nullptr, nullptr, dictSdsKeyCaseCompare, dictSdsDestructor, nullptr,
                            nullptr, nullptr};

dict *modules = nullptr;
std::unordered_map<std::string, void *> *moduleapi = nullptr;
std::unordered_map<std::string, SharedAPI> *sharedapi = nullptr;
std::vector<QuarvModuleCommandFilter *> moduleCommandFilters;
// Read by the asynchronous read path without the lock to keep commands off it while a filter
// is registered.
std::atomic<int> s_filterCount{0};
client *moduleFreeContextReusedClient = nullptr;
// The size of `modules`, for the server threads that ask without the lock before they sleep.
std::atomic<int> s_moduleCount{0};
// Rows of unloaded modules: disarmed, kept for whoever still holds them. Never destroyed, so
// that they stay reachable (and are not reported as leaked) while exit runs the destructors.
std::vector<quarvCommand *> &s_disarmedRows = *new std::vector<quarvCommand *>();

int QM_GetApi(const char *name, void *out) {
    auto it = moduleapi->find(name);
    if (it == moduleapi->end()) return QUARVMODULE_ERR;
    *static_cast<void **>(out) = it->second;
    return QUARVMODULE_OK;
}

int clientDbId(const client *c) { return c != nullptr && c->db != nullptr ? c->db->id : 0; }

QuarvModule *lookupModule(const char *name) {
    sds key = sdsnew(name);
    auto *module = static_cast<QuarvModule *>(dictFetchValue(modules, key));
    sdsfree(key);
    return module;
}

void moduleRegisterApi(const char *name, void *func) { serverAssert(moduleapi->emplace(name, func).second); }

QuarvModuleCtx::QuarvModuleCtx(QuarvModule *m, ::client *c, int f)
    : getapifuncptr(QM_GetApi), module(m), client(c), flags(f) {}

// ---- Automatic memory and the pool allocator ----

void autoMemoryAdd(QuarvModuleCtx *ctx, int kind, void *ptr) {
    if (!(ctx->flags & QUARVMODULE_CTX_AUTO_MEMORY)) return;
    if (ctx->amqueue_used == ctx->amqueue_len) {
        ctx->amqueue_len = std::max(ctx->amqueue_used * 2, 16);
        ctx->amqueue =
            static_cast<AutoMemEntry *>(zrealloc(ctx->amqueue, sizeof(AutoMemEntry) * ctx->amqueue_len));
    }
    ctx->amqueue[ctx->amqueue_used++] = AutoMemEntry{ptr, kind};
}

int autoMemoryFreed(QuarvModuleCtx *ctx, int kind, void *ptr) {
    if (!(ctx->flags & QUARVMODULE_CTX_AUTO_MEMORY)) return 0;
    // From both ends at once: an object is usually freed soon after it was made, or is one of
    // the first the command made.
    const int count = (ctx->amqueue_used + 1) / 2;
    for (int j = 0; j < count; j++) {
        for (int side = 0; side < 2; side++) {
            const int i = side == 0 ? ctx->amqueue_used - j - 1 : j;
            if (ctx->amqueue[i].kind == kind && ctx->amqueue[i].ptr == ptr) {
                ctx->amqueue[i].kind = QUARVMODULE_AM_FREED;
                if (i != ctx->amqueue_used - 1) ctx->amqueue[i] = ctx->amqueue[ctx->amqueue_used - 1];
                ctx->amqueue_used--;
                return 1;
            }
        }
    }
    return 0;
}

void autoMemoryCollect(QuarvModuleCtx *ctx) {
    if (!(ctx->flags & QUARVMODULE_CTX_AUTO_MEMORY)) return;
    // Off while walking, so that the releases below leave the queue alone.
    ctx->flags &= ~QUARVMODULE_CTX_AUTO_MEMORY;
    for (int j = 0; j < ctx->amqueue_used; j++) {
        void *ptr = ctx->amqueue[j].ptr;
        switch (ctx->amqueue[j].kind) {
        case QUARVMODULE_AM_STRING: decrRefCount(static_cast<qobj *>(ptr)); break;
        case QUARVMODULE_AM_REPLY:
            moduleFreeCallReplyRec(static_cast<QuarvModuleCallReply *>(ptr), false);
            break;
        case QUARVMODULE_AM_INFO: freeServerInfoData(static_cast<QuarvModuleServerInfoData *>(ptr)); break;
        case QUARVMODULE_AM_FREED: break;
        case QUARVMODULE_AM_KEY: QM_CloseKey(static_cast<QuarvModuleKey *>(ptr)); break;
        case QUARVMODULE_AM_DICT: QM_FreeDict(nullptr, static_cast<QuarvModuleDict *>(ptr)); break;
        default: serverPanic("Unknown automatic memory kind %d", ctx->amqueue[j].kind);
        }
    }
    ctx->flags |= QUARVMODULE_CTX_AUTO_MEMORY;
    zfree(ctx->amqueue);
    ctx->amqueue = nullptr;
    ctx->amqueue_len = 0;
    ctx->amqueue_used = 0;
}

void *QM_PoolAlloc(QuarvModuleCtx *ctx, size_t bytes) {
    if (bytes == 0) return nullptr;
    size_t align = 1;
    while (align < bytes && align < 8) align <<= 1;
    QuarvModulePoolAllocBlock *b = ctx->pa_head;
    if (b != nullptr && b->size - b->used >= bytes) {
        const size_t used = (b->used + align - 1) & ~(align - 1);
        if (used + bytes <= b->size) {
            b->used = static_cast<uint32_t>(used + bytes);
            return reinterpret_cast<char *>(b + 1) + used;
        }
    }
    const size_t size = std::max<size_t>(8192, bytes);
    b = static_cast<QuarvModulePoolAllocBlock *>(zmalloc(sizeof(QuarvModulePoolAllocBlock) + size));
    b->size = static_cast<uint32_t>(size);
    b->used = static_cast<uint32_t>(bytes);
    b->next = ctx->pa_head;
    ctx->pa_head = b;
    return b + 1;
}

void poolAllocRelease(QuarvModuleCtx *ctx) {
    QuarvModulePoolAllocBlock *b = ctx->pa_head;
    while (b != nullptr) {
        QuarvModulePoolAllocBlock *next = b->next;
        zfree(b);
        b = next;
    }
    ctx->pa_head = nullptr;
}

// ---- Propagation ----

// A thread-safe context replies to its blocked client's reply client, which the client's own
// thread moves to the client when it completes the unblock; without a blocked client, nowhere.
client *moduleGetReplyClient(QuarvModuleCtx *ctx) {
    if (ctx->flags & QUARVMODULE_CTX_THREAD_SAFE) return moduleBlockedReplyClient(ctx);
    return ctx->client;
}

void moduleReplicateMultiIfNeeded(QuarvModuleCtx *ctx) {
    if (serverTL->in_eval || serverTL->in_exec) return;
    if (g_pserver->propagate_in_transaction) return;
    if (ctx->flags & QUARVMODULE_CTX_THREAD_SAFE) return;
    if (!(ctx->flags & QUARVMODULE_CTX_MODULE_COMMAND_CALL)) {
        // The context's writes travel apart from what the server had queued before it ran.
        serverAssert(ctx->saved_oparray.ops == nullptr);
        ctx->saved_oparray = g_pserver->also_propagate;
        quarvOpArrayInit(&g_pserver->also_propagate);
    }
    execCommandPropagateMulti(clientDbId(ctx->client));
    ctx->flags |= QUARVMODULE_CTX_MULTI_EMITTED;
}

void moduleHandlePropagationAfterCommandCallback(QuarvModuleCtx *ctx) {
    serverAssert(GlobalLocksAcquired());
    if (!(ctx->flags & QUARVMODULE_CTX_MULTI_EMITTED) || !g_pserver->propagate_in_transaction ||
        serverTL->in_eval || serverTL->in_exec)
        return;
    const int dbid = clientDbId(ctx->client);
    alsoPropagate(cserver.execCommand, dbid, &shared.exec, 1, PROPAGATE_TO_AOF | PROPAGATE_TO_REPLICAS);
    afterPropagateExec();
    // A command's queued ops are propagated by call() once the command returns.
    if (ctx->flags & QUARVMODULE_CTX_MODULE_COMMAND_CALL) return;
    quarvOpArray &ops = g_pserver->also_propagate;
    for (int j = 0; j < ops.numops; j++) {
        const quarvOp &op = ops.ops[j];
        if (op.target) propagate(op.cmd, op.dbid, op.argv, op.argc, op.target);
    }
    quarvOpArrayFree(&ops);
    g_pserver->also_propagate = ctx->saved_oparray;
    quarvOpArrayInit(&ctx->saved_oparray);
}

void moduleFreeContext(QuarvModuleCtx *ctx) {
    moduleHandlePropagationAfterCommandCallback(ctx);
    autoMemoryCollect(ctx);
    poolAllocRelease(ctx);
    if (ctx->postponed_arrays != nullptr) {
        // An unfilled placeholder would stop the client's output for good: fill each, and
        // close the client once its replies are out, as its protocol stream is broken.
        if (client *c = moduleGetReplyClient(ctx); c != nullptr) {
            for (int j = ctx->postponed_arrays_count - 1; j >= 0; j--) setDeferredArrayLen(c, ctx->postponed_arrays[j], 0);
            c->flags.fetch_or(CLIENT_CLOSE_WHEN_SENT);
        }
        zfree(ctx->postponed_arrays);
        ctx->postponed_arrays = nullptr;
        ctx->postponed_arrays_count = 0;
        serverLog(LL_WARNING,
                  "API misuse detected in module %s: QuarvModule_ReplyWithArray(QUARVMODULE_POSTPONED_ARRAY_LEN) not "
                  "matched by the same number of QuarvModule_SetReplyArrayLen() calls.",
                  ctx->module != nullptr ? ctx->module->name : "");
    }
    if (ctx->flags & QUARVMODULE_CTX_THREAD_SAFE) {
        freeClient(ctx->client);
        ctx->client = nullptr;
    }
}
