// Modules: loading and unloading, the API table, contexts, module commands with their key
// positions, command filters and the propagation of what modules replicate.

#include "module.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "acl.h"
#include "aelocker.h"
#include "aof.h"
#include "blocked.h"
#include "childprocess.h"
#include "clientpause.h"
#include "clientdb.h"
#include "cluster.h"
#include "clusterbus.h"
#include "clusterhooks.h"
#include "db.h"
#include "dbcommands.h"
#include "defrag.h"
#include "dispatch.h"
#include "evict.h"
#include "hash.h"
#include "intset.h"
#include "latency.h"
#include "list.h"
#include "multi.h"
#include "networking.h"
#include "notify.h"
#include "object.h"
#include "procenv.h"
#include "propagate.h"
#include "pubsub.h"
#include "qdb.h"
#include "quicklist.h"
#include "rax.h"
#include "release.h"
#include "replica.h"
#include "replies.h"
#include "server.h"
#include "serverlog.h"
#include "set.h"
#include "sha1.h"
#include "stream.h"
#include "t_stream.h"
#include "t_zset.h"
#include "tls.h"
#include "util.h"
#include "ziplist.h"
#include "zset.h"

// One loaded module, created by QM_SetModuleAttribs.
struct QuarvModule {
    void *handle = nullptr;
    sds name = nullptr;  // also the key of the module table, which frees it
    int ver = 0;
    int apiver = 0;
    std::vector<moduleType *> types;          // data types; they keep the module loaded
    std::vector<QuarvModule *> usedby;        // modules that took an API this one exported
    std::vector<QuarvModule *> usingMods;     // modules whose APIs this one took
    std::vector<QuarvModuleCommandFilter *> filters;
    int in_call = 0;
    int in_hook = 0;
    int options = 0;
    int blocked_clients = 0;
    void *info_cb = nullptr;
    void *defrag_cb = nullptr;
};

// One module command: the row points at it, it points at the module's function.
struct QuarvModuleCommandProxy {
    QuarvModule *module;
    QuarvModuleCmdFunc func;
    quarvCommand *quarvcmd;
};

struct QuarvModuleCommandFilter {
    QuarvModule *module;
    QuarvModuleCommandFilterFunc callback;
    int flags;
};

struct QuarvModuleCommandFilterCtx {
    qobj **argv;
    int argc;
};

// A reply of QM_Call, parsed from its protocol text on first access. Only a top-level reply
// owns memory: its record, its text and its elements' record array; an element's text points
// into the top-level text.
struct QuarvModuleCallReply {
    QuarvModuleCtx *ctx;
    int type;
    int flags;
    size_t len;
    const char *proto;
    size_t protolen;
    union {
        const char *str;
        long long ll;
        QuarvModuleCallReply *array;
    } val;
};

// One run of a module's INFO callback.
struct QuarvModuleInfoCtx {
    QuarvModule *module;
    const char *requested_section;  // null: every section
    sds info;
    int sections;  // sections in the whole text so far, the server's own included
    int in_section;
    int in_dict_field;
};

// The server's INFO fields of one request: field name to value (an sds).
struct QuarvModuleServerInfoData {
    rax *fields;
};

// The fields: hash, key dup, value dup, key compare, key destructor, value destructor,
// expand allowed, async free.
dictType modulesDictType = {dictSdsCaseHash, nullptr, nullptr, dictSdsKeyCaseCompare, dictSdsDestructor, nullptr,
                            nullptr, nullptr};

namespace {

struct SharedAPI {
    void *func;
    QuarvModule *module;
};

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

}  // namespace

QuarvModuleCtx::QuarvModuleCtx(QuarvModule *m, ::client *c, int f)
    : getapifuncptr(QM_GetApi), module(m), client(c), flags(f) {}

// ---- The command tables ----
//
// Server threads look rows up without the global lock, so a table they may be reading is never
// changed: a copy with the change is published and the old table goes to the garbage collector.

namespace {

class RetiredCommandTable : public ICollectable {
public:
    explicit RetiredCommandTable(dict *d) : m_d(d) {}
    RetiredCommandTable(const RetiredCommandTable &) = delete;
    RetiredCommandTable &operator=(const RetiredCommandTable &) = delete;
    ~RetiredCommandTable() override { dictRelease(m_d); }

private:
    dict *const m_d;
};

// A copy of `from` with `add` added under `name` (when not null) and the rows `remove` left out.
// The copy is sized up front so that no lookup ever finds it rehashing.
dict *copyCommandTable(dict *from, const char *name, quarvCommand *add, const std::vector<quarvCommand *> &remove) {
    dict *to = dictCreate(&commandTableDictType, nullptr);
    dictExpand(to, dictSize(from) + 1);
    dictIterator *di = dictGetIterator(from);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        auto *row = static_cast<quarvCommand *>(dictGetVal(de));
        if (std::find(remove.begin(), remove.end(), row) != remove.end()) continue;
        serverAssert(dictAdd(to, sdsdup(static_cast<sds>(dictGetKey(de))), row) == DICT_OK);
    }
    dictReleaseIterator(di);
    if (add != nullptr) serverAssert(dictAdd(to, sdsnew(name), add) == DICT_OK);
    serverAssert(!dictIsRehashing(to));
    return to;
}

void retireCommandTable(dict *d) {
    if (serverTL != nullptr && !serverTL->gcEpoch.isReset() && g_pserver->garbageCollector != nullptr) {
        g_pserver->garbageCollector->enqueue(serverTL->gcEpoch, std::make_unique<RetiredCommandTable>(d));
    } else {
        // Start-up: no other thread runs yet.
        dictRelease(d);
    }
}

void publishCommandTables(const char *name, quarvCommand *add, const std::vector<quarvCommand *> &remove) {
    dict *oldCommands = g_pserver->commands;
    dict *oldOrig = g_pserver->orig_commands;
    g_pserver->commands = copyCommandTable(oldCommands, name, add, remove);
    g_pserver->orig_commands = copyCommandTable(oldOrig, name, add, remove);
    retireCommandTable(oldCommands);
    retireCommandTable(oldOrig);
}

void disarmedCommandProc(client *c) {
    addReplyErrorFormat(c, "unknown command `%s`, its module was unloaded", c->cmd->name);
}

// The flag words of module commands and the bits they set; none adds an ACL category.
constexpr struct {
    const char *word;
    uint64_t flag;
} kModuleCommandFlags[] = {
    {"write", CMD_WRITE},
    {"readonly", CMD_READONLY},
    {"deny-oom", CMD_USE_MEMORY},
    {"admin", CMD_ADMIN},
    {"pubsub", CMD_PUB_SUB},
    {"deny-script", CMD_NO_SCRIPT},
    {"random", CMD_RANDOM},
    {"allow-loading", CMD_OK_LOADING},
    {"allow-stale", CMD_OK_STALE},
    {"no-monitor", CMD_NO_MONITOR},
    {"no-slowlog", CMD_NO_SLOWLOG},
    {"fast", CMD_FAST},
    {"no-auth", CMD_NO_AUTH},
    {"may-replicate", CMD_MAY_REPLICATE},
    {"getkeys-api", CMD_MODULE_KEYS_CALLBACK},
    {"no-cluster", CMD_MODULE_NO_CLUSTER},
    {"async", CMD_ASYNC_OK},
};

}  // namespace

int64_t moduleParseCommandFlags(const char *strflags) {
    if (strflags == nullptr || strflags[0] == '\0') return 0;
    uint64_t flags = 0;
    const char *p = strflags;
    while (true) {
        const char *end = strchr(p, ' ');
        const size_t len = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
        bool fKnown = false;
        for (const auto &f : kModuleCommandFlags) {
            if (strlen(f.word) == len && strncasecmp(p, f.word, len) == 0) {
                flags |= f.flag;
                fKnown = true;
                break;
            }
        }
        if (!fKnown) return -1;  // also an empty piece between two blanks or at either end
        if (end == nullptr) break;
        p = end + 1;
    }
    return static_cast<int64_t>(flags);
}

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

namespace {
void moduleFreeCallReplyRec(QuarvModuleCallReply *reply, bool freenested);
}

void freeServerInfoValue(void *value) { sdsfree(static_cast<sds>(value)); }

void freeServerInfoData(QuarvModuleServerInfoData *data) {
    raxFreeWithCallback(data->fields, freeServerInfoValue);
    zfree(data);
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

namespace {

client *moduleBlockedReplyClient(const QuarvModuleCtx *ctx);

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

}  // namespace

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

// ---- Module API: loading, memory, shared APIs ----

namespace {

void QM_SetModuleAttribs(QuarvModuleCtx *ctx, const char *name, int ver, int apiver) {
    if (ctx->module != nullptr) return;
    auto *module = new QuarvModule();
    module->name = sdsnew(name);
    module->ver = ver;
    module->apiver = apiver;
    ctx->module = module;
}

int QM_IsModuleNameBusy(const char *name) { return lookupModule(name) != nullptr ? 1 : 0; }

void QM_SetModuleOptions(QuarvModuleCtx *ctx, int options) {
    if (ctx->module != nullptr) ctx->module->options = options;
}

void *QM_Alloc(size_t bytes) { return zmalloc(bytes); }

void *QM_Calloc(size_t nmemb, size_t size) {
    size_t total;
    // A product that does not fit is a request no allocator can serve, never a smaller block.
    if (__builtin_mul_overflow(nmemb, size, &total)) {
        zmalloc_report_oom(SIZE_MAX);
        return nullptr;
    }
    return zcalloc(total);
}

void *QM_Realloc(void *ptr, size_t bytes) { return zrealloc(ptr, bytes); }

void QM_Free(void *ptr) {
    if (ptr != nullptr) zfree(ptr);
}

char *QM_Strdup(const char *str) { return zstrdup(str); }

size_t QM_MallocSize(void *ptr) { return zmalloc_size(ptr); }

void QM_AutoMemory(QuarvModuleCtx *ctx) { ctx->flags |= QUARVMODULE_CTX_AUTO_MEMORY; }

// The registering functions refuse a context without module (an OnLoad that has not named its
// module yet): what they registered could not be removed with it.

int QM_ExportSharedAPI(QuarvModuleCtx *ctx, const char *apiname, void *func) {
    if (ctx->module == nullptr) return QUARVMODULE_ERR;
    if (sharedapi->find(apiname) != sharedapi->end()) return QUARVMODULE_ERR;
    sharedapi->emplace(apiname, SharedAPI{func, ctx->module});
    return QUARVMODULE_OK;
}

void *QM_GetSharedAPI(QuarvModuleCtx *ctx, const char *apiname) {
    auto it = sharedapi->find(apiname);
    if (it == sharedapi->end() || ctx->module == nullptr) return nullptr;
    QuarvModule *exporter = it->second.module;
    if (std::find(exporter->usedby.begin(), exporter->usedby.end(), ctx->module) == exporter->usedby.end()) {
        exporter->usedby.push_back(ctx->module);
        ctx->module->usingMods.push_back(exporter);
    }
    return it->second.func;
}

// ---- Module API: commands and key positions ----

int QM_CreateCommand(QuarvModuleCtx *ctx, const char *name, QuarvModuleCmdFunc cmdfunc, const char *strflags,
                     int firstkey, int lastkey, int keystep) {
    if (ctx->module == nullptr) return QUARVMODULE_ERR;
    const int64_t flags = moduleParseCommandFlags(strflags);
    if (flags == -1) return QUARVMODULE_ERR;
    if ((flags & CMD_MODULE_NO_CLUSTER) && g_pserver->cluster_enabled) return QUARVMODULE_ERR;
    if (lookupCommandByCStringIn(g_pserver->commands, name) != nullptr ||
        lookupCommandByCStringIn(g_pserver->orig_commands, name) != nullptr)
        return QUARVMODULE_ERR;

    auto *row = new quarvCommand{sdsnew(name), QuarvModuleCommandDispatcher, -1, nullptr};
    row->flags = static_cast<uint64_t>(flags) | CMD_MODULE_COMMAND;
    if (row->flags & CMD_MODULE_KEYS_CALLBACK) row->getkeys_proc = moduleGetCommandKeysViaAPI;
    row->firstkey = firstkey;
    row->lastkey = lastkey;
    row->keystep = keystep;
    row->module_proxy = new QuarvModuleCommandProxy{ctx->module, cmdfunc, row};
    row->id = static_cast<int>(ACLGetCommandID(name));
    publishCommandTables(name, row, {});
    return QUARVMODULE_OK;
}

int QM_IsKeysPositionRequest(QuarvModuleCtx *ctx) { return (ctx->flags & QUARVMODULE_CTX_KEYS_POS_REQUEST) != 0; }

void QM_KeyAtPos(QuarvModuleCtx *ctx, int pos) {
    if (!(ctx->flags & QUARVMODULE_CTX_KEYS_POS_REQUEST) || ctx->keys_result == nullptr || pos <= 0) return;
    getKeysResult *res = ctx->keys_result;
    if (res->numkeys == res->size) {
        const int grow = res->size <= 8192 ? res->size : 8192;
        getKeysPrepareResult(res, res->size + grow);
    }
    res->keys[res->numkeys++] = pos;
}

int *QM_GetCommandKeys(QuarvModuleCtx *, qobj **argv, int argc, int *num_keys) {
    quarvCommand *cmd =
        sdsEncodedObject(argv[0]) ? lookupCommandIn(g_pserver->commands, szFromObj(argv[0])) : nullptr;
    if (cmd == nullptr) {
        errno = ENOENT;
        return nullptr;
    }
    if (!commandHasMovableKeys(cmd) && cmd->getkeys_proc == nullptr && cmd->firstkey == 0) {
        errno = 0;
        return nullptr;
    }
    if (!commandArityFits(cmd, argc)) {
        errno = EINVAL;
        return nullptr;
    }
    getKeysResult result = GETKEYS_RESULT_INIT;
    getKeysFromCommand(cmd, argv, argc, &result);
    *num_keys = result.numkeys;
    if (result.numkeys == 0) {
        getKeysFreeResult(&result);
        errno = 0;
        return nullptr;
    }
    // A module gets positions: a key that is part of its argument is given as that argument.
    if (result.firstkeyobj != nullptr) {
        decrRefCount(result.firstkeyobj);
        result.firstkeyobj = nullptr;
    }
    if (result.keys == result.keysbuf) {
        int *keys = static_cast<int *>(zmalloc(sizeof(int) * result.numkeys));
        memcpy(keys, result.keys, sizeof(int) * result.numkeys);
        return keys;
    }
    return result.keys;
}

const char *QM_GetCurrentCommandName(QuarvModuleCtx *ctx) {
    if (ctx == nullptr || ctx->client == nullptr || ctx->client->cmd == nullptr) return nullptr;
    return ctx->client->cmd->name;
}

// ---- Module API: replication ----

// The argument vector a format describes: "c" C string, "s" module string, "b" bytes and
// length, "l" long long, "v" array of module strings and its length; "!", "A", "R", "3", "0",
// "C" and "S" are modifiers that add no argument. Null for an unknown character. The vector
// holds one reference per argument and its name first.
// Modifier bits of an argument format.
constexpr int QUARVMODULE_ARGV_REPLICATE = 1 << 0;
constexpr int QUARVMODULE_ARGV_NO_AOF = 1 << 1;
constexpr int QUARVMODULE_ARGV_NO_REPLICAS = 1 << 2;

qobj **moduleCreateArgvFromUserFormat(const char *cmdname, const char *fmt, int *argcp, int *flags, va_list ap) {
    if (flags != nullptr) *flags = 0;
    int argv_size = 1;
    for (const char *p = fmt; *p; p++) argv_size += 1;
    int argc = 0;
    auto *argv = static_cast<qobj **>(zmalloc(sizeof(qobj *) * argv_size));
    argv[argc++] = createStringObject(cmdname, strlen(cmdname));
    for (const char *p = fmt; *p; p++) {
        if (*p == 'c') {
            const char *cstr = va_arg(ap, char *);
            argv[argc++] = createStringObject(cstr, strlen(cstr));
        } else if (*p == 's') {
            qobj *obj = va_arg(ap, qobj *);
            if (obj->getrefcount() == OBJ_STATIC_REFCOUNT) {
                obj = dupStringObject(obj);  // lives on its owner's stack
            } else {
                incrRefCount(obj);
            }
            argv[argc++] = obj;
        } else if (*p == 'b') {
            const char *buf = va_arg(ap, char *);
            const size_t len = va_arg(ap, size_t);
            argv[argc++] = createStringObject(buf, len);
        } else if (*p == 'l') {
            const long long ll = va_arg(ap, long long);
            argv[argc++] = createStringObjectFromLongLong(ll);
        } else if (*p == 'v') {
            qobj **v = va_arg(ap, qobj **);
            const size_t vlen = va_arg(ap, size_t);
            argv_size += static_cast<int>(vlen) - 1;
            argv = static_cast<qobj **>(zrealloc(argv, sizeof(qobj *) * argv_size));
            for (size_t i = 0; i < vlen; i++) {
                incrRefCount(v[i]);
                argv[argc++] = v[i];
            }
        } else if (*p == '!') {
            if (flags != nullptr) *flags |= QUARVMODULE_ARGV_REPLICATE;
        } else if (*p == 'A') {
            if (flags != nullptr) *flags |= QUARVMODULE_ARGV_NO_AOF;
        } else if (*p == 'R') {
            if (flags != nullptr) *flags |= QUARVMODULE_ARGV_NO_REPLICAS;
        } else {
            for (int j = 0; j < argc; j++) decrRefCount(argv[j]);
            zfree(argv);
            return nullptr;
        }
    }
    *argcp = argc;
    return argv;
}

int QM_Replicate(QuarvModuleCtx *ctx, const char *cmdname, const char *fmt, ...) {
    quarvCommand *cmd = lookupCommandByCStringIn(g_pserver->commands, cmdname);
    if (cmd == nullptr) return QUARVMODULE_ERR;
    int argc = 0;
    va_list ap;
    va_start(ap, fmt);
    qobj **argv = moduleCreateArgvFromUserFormat(cmdname, fmt, &argc, nullptr, ap);
    va_end(ap);
    if (argv == nullptr) return QUARVMODULE_ERR;
    int target = 0;
    if (strchr(fmt, 'A') == nullptr) target |= PROPAGATE_TO_AOF;
    if (strchr(fmt, 'R') == nullptr) target |= PROPAGATE_TO_REPLICAS;
    const int dbid = clientDbId(ctx->client);
    if (ctx->flags & QUARVMODULE_CTX_THREAD_SAFE) {
        propagate(cmd, dbid, argv, argc, target);
    } else {
        moduleReplicateMultiIfNeeded(ctx);
        alsoPropagate(cmd, dbid, argv, argc, target);
    }
    for (int j = 0; j < argc; j++) decrRefCount(argv[j]);
    zfree(argv);
    g_pserver->dirty++;
    return QUARVMODULE_OK;
}

int QM_ReplicateVerbatim(QuarvModuleCtx *ctx) {
    client *c = ctx->client;
    alsoPropagate(c->cmd, clientDbId(c), c->argv, c->argc, PROPAGATE_TO_AOF | PROPAGATE_TO_REPLICAS);
    g_pserver->dirty++;
    return QUARVMODULE_OK;
}

// ---- Module API: command filters ----

QuarvModuleCommandFilter *QM_RegisterCommandFilter(QuarvModuleCtx *ctx, QuarvModuleCommandFilterFunc callback,
                                                   int flags) {
    if (ctx->module == nullptr) return nullptr;
    auto *filter = new QuarvModuleCommandFilter{ctx->module, callback, flags};
    moduleCommandFilters.push_back(filter);
    ctx->module->filters.push_back(filter);
    s_filterCount.fetch_add(1, std::memory_order_seq_cst);
    return filter;
}

int QM_UnregisterCommandFilter(QuarvModuleCtx *ctx, QuarvModuleCommandFilter *filter) {
    if (filter->module != ctx->module) return QUARVMODULE_ERR;
    auto it = std::find(moduleCommandFilters.begin(), moduleCommandFilters.end(), filter);
    if (it == moduleCommandFilters.end()) return QUARVMODULE_ERR;
    moduleCommandFilters.erase(it);
    auto &own = ctx->module->filters;
    own.erase(std::remove(own.begin(), own.end(), filter), own.end());
    s_filterCount.fetch_sub(1, std::memory_order_seq_cst);
    delete filter;
    return QUARVMODULE_OK;
}

int QM_CommandFilterArgsCount(QuarvModuleCommandFilterCtx *fctx) { return fctx->argc; }

const qobj *QM_CommandFilterArgGet(QuarvModuleCommandFilterCtx *fctx, int pos) {
    if (pos < 0 || pos >= fctx->argc) return nullptr;
    return fctx->argv[pos];
}

int QM_CommandFilterArgInsert(QuarvModuleCommandFilterCtx *fctx, int pos, qobj *arg) {
    if (pos < 0 || pos > fctx->argc) return QUARVMODULE_ERR;
    fctx->argv = static_cast<qobj **>(zrealloc(fctx->argv, sizeof(qobj *) * (fctx->argc + 1)));
    memmove(fctx->argv + pos + 1, fctx->argv + pos, sizeof(qobj *) * (fctx->argc - pos));
    fctx->argv[pos] = arg;
    fctx->argc++;
    return QUARVMODULE_OK;
}

int QM_CommandFilterArgReplace(QuarvModuleCommandFilterCtx *fctx, int pos, qobj *arg) {
    if (pos < 0 || pos >= fctx->argc) return QUARVMODULE_ERR;
    decrRefCount(fctx->argv[pos]);
    fctx->argv[pos] = arg;
    return QUARVMODULE_OK;
}

int QM_CommandFilterArgDelete(QuarvModuleCommandFilterCtx *fctx, int pos) {
    if (pos < 0 || pos >= fctx->argc) return QUARVMODULE_ERR;
    decrRefCount(fctx->argv[pos]);
    memmove(fctx->argv + pos, fctx->argv + pos + 1, sizeof(qobj *) * (fctx->argc - pos - 1));
    fctx->argc--;
    return QUARVMODULE_OK;
}

// ---- Module API: strings and replies ----

namespace {

// Holds the reply client's lock and then the global lock, taken client first without
// deadlock, so that a thread outside the server threads can write to a client that its owner
// thread serves meanwhile. The client lock is released first.
class ReplyLock {
public:
    explicit ReplyLock(client *c) : m_c(c) {
        if (m_c == nullptr) return;
        m_c->lock.lock();
        m_global.arm(m_c);
    }
    ReplyLock(const ReplyLock &) = delete;
    ReplyLock &operator=(const ReplyLock &) = delete;
    ~ReplyLock() {
        if (m_c != nullptr) m_c->lock.unlock();
        // m_global releases the global lock after this.
    }

private:
    AeLocker m_global;
    client *const m_c;
};

qobj *queueString(QuarvModuleCtx *ctx, qobj *o) {
    if (ctx != nullptr) autoMemoryAdd(ctx, QUARVMODULE_AM_STRING, o);
    return o;
}

const char *moduleNameOf(const QuarvModuleCtx *ctx) { return ctx->module != nullptr ? ctx->module->name : ""; }

}  // namespace

qobj *QM_CreateString(QuarvModuleCtx *ctx, const char *ptr, size_t len) {
    return queueString(ctx, createStringObject(ptr, len));
}

qobj *QM_CreateStringPrintf(QuarvModuleCtx *ctx, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    sds s = sdscatvprintf(sdsempty(), fmt, ap);
    va_end(ap);
    return queueString(ctx, createObject(OBJ_STRING, s));
}

qobj *QM_CreateStringFromLongLong(QuarvModuleCtx *ctx, long long ll) {
    char buf[LONG_STR_SIZE];
    const int len = ll2string(buf, sizeof(buf), ll);
    return QM_CreateString(ctx, buf, static_cast<size_t>(len));
}

qobj *QM_CreateStringFromDouble(QuarvModuleCtx *ctx, double d) {
    char buf[128];
    const int len = d2string(buf, sizeof(buf), d);
    return QM_CreateString(ctx, buf, static_cast<size_t>(len));
}

qobj *QM_CreateStringFromLongDouble(QuarvModuleCtx *ctx, long double ld, int humanfriendly) {
    char buf[MAX_LONG_DOUBLE_CHARS];
    const int len = ld2string(buf, sizeof(buf), ld, humanfriendly ? LD_STR_HUMAN : LD_STR_AUTO);
    return QM_CreateString(ctx, buf, static_cast<size_t>(len));
}

qobj *QM_CreateStringFromString(QuarvModuleCtx *ctx, const qobj *str) { return queueString(ctx, dupStringObject(str)); }

qobj *QM_CreateStringFromStreamID(QuarvModuleCtx *ctx, const QuarvModuleStreamID *id) {
    sds s = sdscatprintf(sdsempty(), "%llu-%llu", static_cast<unsigned long long>(id->ms),
                         static_cast<unsigned long long>(id->seq));
    return queueString(ctx, createObject(OBJ_STRING, s));
}

void QM_FreeString(QuarvModuleCtx *ctx, qobj *str) {
    decrRefCount(str);
    if (ctx != nullptr) autoMemoryFreed(ctx, QUARVMODULE_AM_STRING, str);
}

void QM_RetainString(QuarvModuleCtx *ctx, qobj *str) {
    if (ctx == nullptr || !autoMemoryFreed(ctx, QUARVMODULE_AM_STRING, str)) incrRefCount(str);
}

qobj *QM_HoldString(QuarvModuleCtx *ctx, qobj *str) {
    // A string on someone's stack is gone once its owner returns: keep a copy instead.
    if (str->getrefcount() == OBJ_STATIC_REFCOUNT) return QM_CreateStringFromString(ctx, str);
    incrRefCount(str);
    return queueString(ctx, str);
}

const char *QM_StringPtrLen(const qobj *str, size_t *len) {
    if (str == nullptr) {
        static const char kNull[] = "(NULL string reply referenced in module)";
        if (len != nullptr) *len = sizeof(kNull) - 1;
        return kNull;
    }
    if (len != nullptr) *len = sdslen(szFromObj(str));
    return szFromObj(str);
}

int QM_StringToLongLong(const qobj *str, long long *ll) {
    return string2ll(szFromObj(str), sdslen(szFromObj(str)), ll) ? QUARVMODULE_OK : QUARVMODULE_ERR;
}

int QM_StringToDouble(const qobj *str, double *d) {
    return getDoubleFromObject(str, d) == C_OK ? QUARVMODULE_OK : QUARVMODULE_ERR;
}

int QM_StringToLongDouble(const qobj *str, long double *ld) {
    // string2ld refuses an empty text and one too long to convert.
    return string2ld(szFromObj(str), sdslen(szFromObj(str)), ld) ? QUARVMODULE_OK : QUARVMODULE_ERR;
}

int QM_StringToStreamID(const qobj *str, QuarvModuleStreamID *id) {
    streamID sid;
    if (streamGenericParseIDOrReply(nullptr, str, &sid, 0, 0) != 0) return QUARVMODULE_ERR;
    id->ms = sid.ms;
    id->seq = sid.seq;
    return QUARVMODULE_OK;
}

int QM_StringCompare(const qobj *a, const qobj *b) { return compareStringObjects(a, b); }

int QM_StringAppendBuffer(QuarvModuleCtx *, qobj *str, const char *buf, size_t len) {
    // Another holder would see the text change under it.
    if (str->getrefcount() != 1) {
        serverLog(LL_WARNING,
                  "Module attempted to use an in-place string modify operation with a string referenced multiple "
                  "times. Please check the code for API usage correctness.");
        return QUARVMODULE_ERR;
    }
    if (str->encoding == OBJ_ENCODING_EMBSTR) {
        sds copy = sdsnewlen(szFromObj(str), sdslen(szFromObj(str)));
        str->encoding = OBJ_ENCODING_RAW;
        str->setptr(copy);
    } else if (str->encoding == OBJ_ENCODING_INT) {
        char num[LONG_STR_SIZE];
        const int numlen = ll2string(num, sizeof(num), reinterpret_cast<long>(str->m_ptr));
        str->encoding = OBJ_ENCODING_RAW;
        str->setptr(sdsnewlen(num, static_cast<size_t>(numlen)));
    }
    str->setptr(sdscatlen(szFromObj(str), buf, len));
    return QUARVMODULE_OK;
}

// Writes to the context's own client without the client lock, as only a module command's own
// thread uses it.
int QM_WrongArity(QuarvModuleCtx *ctx) {
    addReplyErrorFormat(ctx->client, "wrong number of arguments for '%s' command",
                        static_cast<const char *>(szFromObj(ctx->client->argv[0])));
    return QUARVMODULE_OK;
}

int QM_ReplyWithError(QuarvModuleCtx *ctx, const char *err) {
    client *c = moduleGetReplyClient(ctx);
    if (c == nullptr) return QUARVMODULE_OK;
    ReplyLock locks(c);
    addReplyErrorFormat(c, "-%s", err);
    return QUARVMODULE_OK;
}

int QM_ReplyWithSimpleString(QuarvModuleCtx *ctx, const char *msg) {
    client *c = moduleGetReplyClient(ctx);
    if (c == nullptr) return QUARVMODULE_OK;
    ReplyLock locks(c);
    addReplyProto(c, "+", 1);
    addReplyProto(c, msg, strlen(msg));
    addReplyProto(c, "\r\n", 2);
    return QUARVMODULE_OK;
}

int QM_ReplyWithLongLong(QuarvModuleCtx *ctx, long long ll) {
    client *c = moduleGetReplyClient(ctx);
    if (c == nullptr) return QUARVMODULE_OK;
    ReplyLock locks(c);
    addReplyLongLong(c, ll);
    return QUARVMODULE_OK;
}

int QM_ReplyWithArray(QuarvModuleCtx *ctx, long len) {
    client *c = moduleGetReplyClient(ctx);
    if (c == nullptr) return QUARVMODULE_OK;
    ReplyLock locks(c);
    if (len == QUARVMODULE_POSTPONED_ARRAY_LEN) {
        ctx->postponed_arrays = static_cast<replyDeferred *>(
            zrealloc(ctx->postponed_arrays, sizeof(replyDeferred) * (ctx->postponed_arrays_count + 1)));
        new (&ctx->postponed_arrays[ctx->postponed_arrays_count++]) replyDeferred(addReplyDeferredLen(c));
    } else if (len < -1) {
        serverLog(LL_WARNING, "API misuse detected in module %s: QuarvModule_ReplyWithArray() called with length %ld.",
                  moduleNameOf(ctx), len);
        addReplyArrayLen(c, 0);
    } else {
        addReplyArrayLen(c, len);
    }
    return QUARVMODULE_OK;
}

int QM_ReplySetArrayLength(QuarvModuleCtx *ctx, long len) {
    client *c = moduleGetReplyClient(ctx);
    if (c == nullptr) return QUARVMODULE_OK;
    ReplyLock locks(c);
    if (ctx->postponed_arrays_count == 0) {
        serverLog(LL_WARNING,
                  "API misuse detected in module %s: QuarvModule_ReplySetArrayLength() called without previous "
                  "QuarvModule_ReplyWithArray(ctx,QUARVMODULE_POSTPONED_ARRAY_LEN) call.",
                  moduleNameOf(ctx));
        return QUARVMODULE_OK;
    }
    ctx->postponed_arrays_count--;
    setDeferredArrayLen(c, ctx->postponed_arrays[ctx->postponed_arrays_count], len);
    if (ctx->postponed_arrays_count == 0) {
        zfree(ctx->postponed_arrays);
        ctx->postponed_arrays = nullptr;
    }
    return QUARVMODULE_OK;
}

int QM_ReplyWithNullArray(QuarvModuleCtx *ctx) {
    client *c = moduleGetReplyClient(ctx);
    if (c == nullptr) return QUARVMODULE_OK;
    ReplyLock locks(c);
    addReplyNullArray(c);
    return QUARVMODULE_OK;
}

int QM_ReplyWithEmptyArray(QuarvModuleCtx *ctx) {
    client *c = moduleGetReplyClient(ctx);
    if (c == nullptr) return QUARVMODULE_OK;
    ReplyLock locks(c);
    addReply(c, shared.emptyarray);
    return QUARVMODULE_OK;
}

int QM_ReplyWithString(QuarvModuleCtx *ctx, qobj *str) {
    client *c = moduleGetReplyClient(ctx);
    if (c == nullptr) return QUARVMODULE_OK;
    ReplyLock locks(c);
    addReplyBulk(c, str);
    return QUARVMODULE_OK;
}

int QM_ReplyWithEmptyString(QuarvModuleCtx *ctx) {
    client *c = moduleGetReplyClient(ctx);
    if (c == nullptr) return QUARVMODULE_OK;
    ReplyLock locks(c);
    addReply(c, shared.emptybulk);
    return QUARVMODULE_OK;
}

int QM_ReplyWithVerbatimString(QuarvModuleCtx *ctx, const char *buf, size_t len) {
    client *c = moduleGetReplyClient(ctx);
    if (c == nullptr) return QUARVMODULE_OK;
    ReplyLock locks(c);
    addReplyVerbatim(c, buf, len, "txt");
    return QUARVMODULE_OK;
}

int QM_ReplyWithStringBuffer(QuarvModuleCtx *ctx, const char *buf, size_t len) {
    client *c = moduleGetReplyClient(ctx);
    if (c == nullptr) return QUARVMODULE_OK;
    ReplyLock locks(c);
    addReplyBulkCBuffer(c, buf, len);
    return QUARVMODULE_OK;
}

int QM_ReplyWithCString(QuarvModuleCtx *ctx, const char *buf) {
    client *c = moduleGetReplyClient(ctx);
    if (c == nullptr) return QUARVMODULE_OK;
    ReplyLock locks(c);
    addReplyBulkCString(c, buf);
    return QUARVMODULE_OK;
}

int QM_ReplyWithNull(QuarvModuleCtx *ctx) {
    client *c = moduleGetReplyClient(ctx);
    if (c == nullptr) return QUARVMODULE_OK;
    ReplyLock locks(c);
    addReplyNull(c);
    return QUARVMODULE_OK;
}

int QM_ReplyWithDouble(QuarvModuleCtx *ctx, double d) {
    client *c = moduleGetReplyClient(ctx);
    if (c == nullptr) return QUARVMODULE_OK;
    ReplyLock locks(c);
    addReplyDouble(c, d);
    return QUARVMODULE_OK;
}

int QM_ReplyWithLongDouble(QuarvModuleCtx *ctx, long double ld) {
    client *c = moduleGetReplyClient(ctx);
    if (c == nullptr) return QUARVMODULE_OK;
    ReplyLock locks(c);
    addReplyHumanLongDouble(c, ld);
    return QUARVMODULE_OK;
}

// ---- Module API: calls ----

namespace {

// The client of module calls, made on first use; a call inside a call gets one of its own.
client *s_moduleClient = nullptr;
bool s_moduleClientInUse = false;

constexpr int CALLREPLY_UNPARSED = 1 << 0;
constexpr int CALLREPLY_NESTED = 1 << 1;

constexpr int CALLREPLY_UNKNOWN = -1;
constexpr int CALLREPLY_STRING = 0;
constexpr int CALLREPLY_ERROR = 1;
constexpr int CALLREPLY_INTEGER = 2;
constexpr int CALLREPLY_ARRAY = 3;
constexpr int CALLREPLY_NULL = 4;

int callReplyTypeFromProto(const char *proto, size_t len) {
    if (len == 0) return CALLREPLY_UNKNOWN;
    if ((proto[0] == '$' || proto[0] == '*') && len > 1 && proto[1] == '-') return CALLREPLY_NULL;
    switch (proto[0]) {
    case '$':
    case '+': return CALLREPLY_STRING;
    case '*': return CALLREPLY_ARRAY;
    case '-': return CALLREPLY_ERROR;
    case ':': return CALLREPLY_INTEGER;
    default: return CALLREPLY_UNKNOWN;
    }
}

QuarvModuleCallReply *moduleCreateCallReplyFromProto(QuarvModuleCtx *ctx, sds proto) {
    auto *reply = static_cast<QuarvModuleCallReply *>(zcalloc(sizeof(QuarvModuleCallReply)));
    // A reply outside automatic memory may outlive its context, so it keeps none.
    reply->ctx = (ctx->flags & QUARVMODULE_CTX_AUTO_MEMORY) ? ctx : nullptr;
    reply->proto = proto;
    reply->protolen = sdslen(proto);
    reply->flags = CALLREPLY_UNPARSED;
    reply->type = callReplyTypeFromProto(proto, sdslen(proto));
    return reply;
}

// The number after the type byte, up to the first CR; its end is the CR.
long long callReplyHeaderNumber(const char *p, const char **cr) {
    *cr = strchr(p, '\r');
    long long n = 0;
    string2ll(p + 1, static_cast<size_t>(*cr - p - 1), &n);
    return n;
}

void moduleParseCallReply(QuarvModuleCallReply *reply);

void parseCallReplyArray(QuarvModuleCallReply *reply) {
    const char *cr;
    const long long count = callReplyHeaderNumber(reply->proto, &cr);
    const char *p = cr + 2;
    if (count < 0) {
        reply->type = CALLREPLY_NULL;
        reply->protolen = static_cast<size_t>(p - reply->proto);
        return;
    }
    reply->val.array =
        static_cast<QuarvModuleCallReply *>(zcalloc(sizeof(QuarvModuleCallReply) * std::max<long long>(count, 1)));
    reply->len = static_cast<size_t>(count);
    for (long long j = 0; j < count; j++) {
        QuarvModuleCallReply *e = &reply->val.array[j];
        e->ctx = reply->ctx;
        e->flags = CALLREPLY_UNPARSED | CALLREPLY_NESTED;
        e->proto = p;
        e->protolen = 0;
        moduleParseCallReply(e);
        p += e->protolen;
    }
    reply->protolen = static_cast<size_t>(p - reply->proto);
    reply->type = CALLREPLY_ARRAY;
}

void moduleParseCallReply(QuarvModuleCallReply *reply) {
    if (!(reply->flags & CALLREPLY_UNPARSED)) return;
    reply->flags &= ~CALLREPLY_UNPARSED;
    const char *p = reply->proto;
    const char *cr;
    switch (p[0]) {
    case '+':
    case '-':
        cr = strchr(p, '\r');
        reply->val.str = p + 1;
        reply->len = static_cast<size_t>(cr - p - 1);
        reply->protolen = static_cast<size_t>(cr - p + 2);
        reply->type = p[0] == '+' ? CALLREPLY_STRING : CALLREPLY_ERROR;
        break;
    case ':':
        reply->val.ll = callReplyHeaderNumber(p, &cr);
        reply->protolen = static_cast<size_t>(cr - p + 2);
        reply->type = CALLREPLY_INTEGER;
        break;
    case '$': {
        const long long len = callReplyHeaderNumber(p, &cr);
        const size_t header = static_cast<size_t>(cr - p + 2);
        if (len < 0) {
            reply->protolen = header;
            reply->type = CALLREPLY_NULL;
            break;
        }
        reply->val.str = cr + 2;
        reply->len = static_cast<size_t>(len);
        reply->protolen = header + static_cast<size_t>(len) + 2;
        reply->type = CALLREPLY_STRING;
        break;
    }
    case '*': parseCallReplyArray(reply); break;
    default: reply->type = CALLREPLY_UNKNOWN; break;
    }
}

}  // namespace

void moduleFreeCallReplyRec(QuarvModuleCallReply *reply, bool freenested) {
    // An element belongs to its parent's record array and text.
    if (!freenested && (reply->flags & CALLREPLY_NESTED)) return;
    if (!(reply->flags & CALLREPLY_UNPARSED) && reply->type == CALLREPLY_ARRAY) {
        for (size_t j = 0; j < reply->len; j++) moduleFreeCallReplyRec(&reply->val.array[j], true);
        zfree(reply->val.array);
    }
    if (!(reply->flags & CALLREPLY_NESTED)) {
        sdsfree(const_cast<char *>(reply->proto));
        zfree(reply);
    }
}

void QM_FreeCallReply(QuarvModuleCallReply *reply) {
    if (reply->flags & CALLREPLY_NESTED) return;
    QuarvModuleCtx *ctx = reply->ctx;
    if (ctx != nullptr) autoMemoryFreed(ctx, QUARVMODULE_AM_REPLY, reply);
    moduleFreeCallReplyRec(reply, false);
}

int QM_CallReplyType(QuarvModuleCallReply *reply) {
    if (reply == nullptr) return CALLREPLY_UNKNOWN;
    return reply->type;
}

size_t QM_CallReplyLength(QuarvModuleCallReply *reply) {
    moduleParseCallReply(reply);
    switch (reply->type) {
    case CALLREPLY_STRING:
    case CALLREPLY_ERROR:
    case CALLREPLY_ARRAY: return reply->len;
    default: return 0;
    }
}

QuarvModuleCallReply *QM_CallReplyArrayElement(QuarvModuleCallReply *reply, size_t idx) {
    moduleParseCallReply(reply);
    if (reply->type != CALLREPLY_ARRAY || idx >= reply->len) return nullptr;
    return &reply->val.array[idx];
}

long long QM_CallReplyInteger(QuarvModuleCallReply *reply) {
    moduleParseCallReply(reply);
    if (reply->type != CALLREPLY_INTEGER) return LLONG_MIN;
    return reply->val.ll;
}

const char *QM_CallReplyStringPtr(QuarvModuleCallReply *reply, size_t *len) {
    moduleParseCallReply(reply);
    if (reply->type != CALLREPLY_STRING && reply->type != CALLREPLY_ERROR) return nullptr;
    if (len != nullptr) *len = reply->len;
    return reply->val.str;
}

qobj *QM_CreateStringFromCallReply(QuarvModuleCallReply *reply) {
    moduleParseCallReply(reply);
    switch (reply->type) {
    case CALLREPLY_STRING:
    case CALLREPLY_ERROR: return QM_CreateString(reply->ctx, reply->val.str, reply->len);
    case CALLREPLY_INTEGER: return QM_CreateStringFromLongLong(reply->ctx, reply->val.ll);
    default: return nullptr;
    }
}

const char *QM_CallReplyProto(QuarvModuleCallReply *reply, size_t *len) {
    moduleParseCallReply(reply);
    if (reply->proto == nullptr) return nullptr;
    if (len != nullptr) *len = reply->protolen;
    return reply->proto;
}

int QM_ReplyWithCallReply(QuarvModuleCtx *ctx, QuarvModuleCallReply *reply) {
    client *c = moduleGetReplyClient(ctx);
    if (c == nullptr) return QUARVMODULE_OK;
    moduleParseCallReply(reply);
    sds proto = sdsnewlen(reply->proto, reply->protolen);
    ReplyLock locks(c);
    if (prepareClientToWrite(c) == C_OK) addReplyProto(c, proto, sdslen(proto));
    sdsfree(proto);
    return QUARVMODULE_OK;
}

namespace {

// The reply text of c, its buffers emptied.
sds takeCallReply(client *c) {
    sds text = sdsnewlen(c->buf, c->bufpos);
    c->bufpos = 0;
    while (listLength(c->reply) != 0) {
        listNode *ln = listFirst(c->reply);
        const auto *block = static_cast<const clientReplyBlock *>(listNodeValue(ln));
        text = sdscatlen(text, block->buf, block->used);
        listDelNode(c->reply, ln);
    }
    c->reply_bytes = 0;
    return text;
}

// Ends a call on c: the shared client is reset for the next call, any other freed.
void endCall(QuarvModuleCtx *ctx, client *c) {
    ctx->module->in_call--;
    if (c != s_moduleClient) {
        freeClient(c);
        return;
    }
    discardTransaction(c);
    pubsubUnsubscribeAllChannels(c, 0);
    pubsubUnsubscribeAllPatterns(c, 0);
    resetClient(c);
    freeClientArgv(c);
    c->qsp = 2;
    s_moduleClientInUse = false;
}

// errno for a call that the cluster routes away from this node.
int clusterCallErrno(int error_code) {
    if (error_code == CLUSTER_REDIR_DOWN_RO_STATE) return EROFS;
    if (error_code == CLUSTER_REDIR_DOWN_STATE) return ENETDOWN;
    return EPERM;
}

}  // namespace

QuarvModuleCallReply *QM_Call(QuarvModuleCtx *ctx, const char *cmdname, const char *fmt, ...) {
    int argc = 0;
    int argvFlags = 0;
    va_list ap;
    va_start(ap, fmt);
    qobj **argv = moduleCreateArgvFromUserFormat(cmdname, fmt, &argc, &argvFlags, ap);
    va_end(ap);

    client *c;
    if (s_moduleClient == nullptr) s_moduleClient = createClient(nullptr, IDX_EVENT_LOOP_MAIN);
    if (!s_moduleClientInUse) {
        c = s_moduleClient;
        s_moduleClientInUse = true;
    } else {
        c = createClient(nullptr, IDX_EVENT_LOOP_MAIN);
    }
    c->user = nullptr;  // module calls are not checked against access rules
    c->flags.store(CLIENT_IS_MODULE | CLIENT_NO_BLOCKING);
    if (ctx->client != nullptr) selectDb(c, clientDbId(ctx->client));
    ctx->module->in_call++;
    if (argv == nullptr) {
        endCall(ctx, c);
        errno = EBADF;
        return nullptr;
    }
    c->argv = argv;
    c->argc = argc;
    moduleCallCommandFilters(c);

    quarvCommand *cmd = lookupCommandIn(g_pserver->commands, szFromObj(c->argv[0]));
    if (cmd == nullptr) {
        endCall(ctx, c);
        errno = ENOENT;
        return nullptr;
    }
    c->cmd = c->lastcmd = cmd;
    if (!commandArityFits(cmd, c->argc)) {
        endCall(ctx, c);
        errno = EINVAL;
        return nullptr;
    }
    if (g_pserver->cluster_enabled && !(ctx->client != nullptr && (ctx->client->flags & CLIENT_MASTER))) {
        if (ctx->client != nullptr) c->flags.fetch_or(ctx->client->flags & (CLIENT_ASKING_ONCE | CLIENT_READS_FROM_REPLICA));
        int error_code = CLUSTER_REDIR_NONE;
        if (getNodeByQuery(c, c->cmd, c->argv, c->argc, nullptr, &error_code) != myself) {
            endCall(ctx, c);
            errno = clusterCallErrno(error_code);
            return nullptr;
        }
    }

    const int prevReplicationAllowed = g_pserver->replication_allowed;
    g_pserver->replication_allowed = prevReplicationAllowed && (argvFlags & QUARVMODULE_ARGV_REPLICATE) != 0;
    int callFlags = CMD_CALL_LOG_SLOW | CMD_CALL_COUNT_STATS | CMD_CALL_NO_MULTI_WRAP;
    if (argvFlags & QUARVMODULE_ARGV_REPLICATE) {
        moduleReplicateMultiIfNeeded(ctx);
        if (!(argvFlags & QUARVMODULE_ARGV_NO_AOF)) callFlags |= CMD_CALL_TO_AOF;
        if (!(argvFlags & QUARVMODULE_ARGV_NO_REPLICAS)) callFlags |= CMD_CALL_TO_REPLICAS;
    }
    {
        aeAcquireLock();
        c->lock.lock();
        call(c, callFlags);
        c->lock.unlock();
        aeReleaseLock();
    }
    g_pserver->replication_allowed = prevReplicationAllowed;
    serverAssert((c->flags & CLIENT_BLOCKED) == 0);

    QuarvModuleCallReply *reply = moduleCreateCallReplyFromProto(ctx, takeCallReply(c));
    autoMemoryAdd(ctx, QUARVMODULE_AM_REPLY, reply);
    endCall(ctx, c);
    return reply;
}

// ---- Module API: INFO sections and server information ----

// Set once by initServer, before any module loads.
moduleInfoStringHook s_infoString = nullptr;

int QM_RegisterInfoFunc(QuarvModuleCtx *ctx, QuarvModuleInfoFunc cb) {
    ctx->module->info_cb = reinterpret_cast<void *>(cb);
    return QUARVMODULE_OK;
}

int QM_InfoEndDictField(QuarvModuleInfoCtx *ctx) {
    if (!ctx->in_dict_field) return QUARVMODULE_ERR;
    if (sdslen(ctx->info) > 0 && ctx->info[sdslen(ctx->info) - 1] == ',') sdsIncrLen(ctx->info, -1);
    ctx->info = sdscatlen(ctx->info, "\r\n", 2);
    ctx->in_dict_field = 0;
    return QUARVMODULE_OK;
}

int QM_InfoAddSection(QuarvModuleInfoCtx *ctx, const char *name) {
    sds full = sdsnew(ctx->module->name);
    if (name != nullptr && name[0] != '\0') full = sdscatfmt(full, "_%s", name);
    if (ctx->in_dict_field) QM_InfoEndDictField(ctx);
    if (ctx->requested_section != nullptr && strcasecmp(ctx->requested_section, full) != 0 &&
        strcasecmp(ctx->requested_section, ctx->module->name) != 0) {
        sdsfree(full);
        ctx->in_section = 0;
        return QUARVMODULE_ERR;
    }
    if (ctx->sections++ > 0) ctx->info = sdscatlen(ctx->info, "\r\n", 2);
    ctx->info = sdscatfmt(ctx->info, "# %S\r\n", full);
    sdsfree(full);
    ctx->in_section = 1;
    return QUARVMODULE_OK;
}

int QM_InfoBeginDictField(QuarvModuleInfoCtx *ctx, const char *name) {
    if (!ctx->in_section) return QUARVMODULE_ERR;
    if (ctx->in_dict_field) QM_InfoEndDictField(ctx);
    char *tmpmod = nullptr;
    char *tmpname = nullptr;
    const char *safemod = getSafeInfoString(ctx->module->name, sdslen(ctx->module->name), &tmpmod);
    const char *safename = getSafeInfoString(name, strlen(name), &tmpname);
    ctx->info = sdscatfmt(ctx->info, "%s_%s:", safemod, safename);
    if (tmpmod != nullptr) zfree(tmpmod);
    if (tmpname != nullptr) zfree(tmpname);
    ctx->in_dict_field = 1;
    return QUARVMODULE_OK;
}

namespace {

// One field with its value text, in the form of the open section or dictionary field.
int infoAddField(QuarvModuleInfoCtx *ctx, const char *field, const char *value, size_t len) {
    if (!ctx->in_section) return QUARVMODULE_ERR;
    if (ctx->in_dict_field) {
        ctx->info = sdscatfmt(ctx->info, "%s=", field);
        ctx->info = sdscatlen(ctx->info, value, len);
        ctx->info = sdscatlen(ctx->info, ",", 1);
    } else {
        ctx->info = sdscatfmt(ctx->info, "%s_%s:", ctx->module->name, field);
        ctx->info = sdscatlen(ctx->info, value, len);
        ctx->info = sdscatlen(ctx->info, "\r\n", 2);
    }
    return QUARVMODULE_OK;
}

}  // namespace

int QM_InfoAddFieldString(QuarvModuleInfoCtx *ctx, const char *field, qobj *value) {
    size_t len;
    const char *p = QM_StringPtrLen(value, &len);
    return infoAddField(ctx, field, p, len);
}

int QM_InfoAddFieldCString(QuarvModuleInfoCtx *ctx, const char *field, const char *value) {
    return infoAddField(ctx, field, value, strlen(value));
}

int QM_InfoAddFieldDouble(QuarvModuleInfoCtx *ctx, const char *field, double value) {
    char buf[128];
    const int len = snprintf(buf, sizeof(buf), "%.17g", value);
    return infoAddField(ctx, field, buf, static_cast<size_t>(len));
}

int QM_InfoAddFieldLongLong(QuarvModuleInfoCtx *ctx, const char *field, long long value) {
    char buf[LONG_STR_SIZE];
    const int len = ll2string(buf, sizeof(buf), value);
    return infoAddField(ctx, field, buf, static_cast<size_t>(len));
}

int QM_InfoAddFieldULongLong(QuarvModuleInfoCtx *ctx, const char *field, unsigned long long value) {
    char buf[LONG_STR_SIZE];
    const int len = snprintf(buf, sizeof(buf), "%llu", value);
    return infoAddField(ctx, field, buf, static_cast<size_t>(len));
}

QuarvModuleServerInfoData *QM_GetServerInfo(QuarvModuleCtx *ctx, const char *section) {
    auto *data = static_cast<QuarvModuleServerInfoData *>(zmalloc(sizeof(QuarvModuleServerInfoData)));
    data->fields = raxNew();
    if (ctx != nullptr) autoMemoryAdd(ctx, QUARVMODULE_AM_INFO, data);
    sds info = s_infoString(section);
    int count = 0;
    sds *lines = sdssplitlen(info, sdslen(info), "\r\n", 2, &count);
    for (int j = 0; j < count; j++) {
        const sds line = lines[j];
        if (line[0] == '#') continue;
        const char *sep = strchr(line, ':');
        if (sep == nullptr) continue;
        const size_t namelen = static_cast<size_t>(sep - line);
        sds value = sdsnew(sep + 1);
        // The first of two fields of one name stays.
        if (!raxTryInsert(data->fields, reinterpret_cast<const unsigned char *>(line), namelen, value, nullptr))
            sdsfree(value);
    }
    sdsfreesplitres(lines, count);
    sdsfree(info);
    return data;
}

void QM_FreeServerInfo(QuarvModuleCtx *ctx, QuarvModuleServerInfoData *data) {
    if (ctx != nullptr) autoMemoryFreed(ctx, QUARVMODULE_AM_INFO, data);
    freeServerInfoData(data);
}

const char *QM_ServerInfoGetFieldC(QuarvModuleServerInfoData *data, const char *field) {
    void *value = raxFind(data->fields, reinterpret_cast<const unsigned char *>(field), strlen(field));
    return value == raxNotFound ? nullptr : static_cast<const char *>(value);
}

qobj *QM_ServerInfoGetField(QuarvModuleCtx *ctx, QuarvModuleServerInfoData *data, const char *field) {
    const char *value = QM_ServerInfoGetFieldC(data, field);
    if (value == nullptr) return nullptr;
    return QM_CreateString(ctx, value, sdslen(const_cast<char *>(value)));
}

long long QM_ServerInfoGetFieldSigned(QuarvModuleServerInfoData *data, const char *field, int *out_err) {
    long long ll = 0;
    const char *value = QM_ServerInfoGetFieldC(data, field);
    const bool ok = value != nullptr && string2ll(value, strlen(value), &ll);
    if (out_err != nullptr) *out_err = ok ? 0 : 1;
    return ok ? ll : 0;
}

unsigned long long QM_ServerInfoGetFieldUnsigned(QuarvModuleServerInfoData *data, const char *field, int *out_err) {
    unsigned long long ull = 0;
    const char *value = QM_ServerInfoGetFieldC(data, field);
    const bool ok = value != nullptr && string2ull(value, &ull);
    if (out_err != nullptr) *out_err = ok ? 0 : 1;
    return ok ? ull : 0;
}

double QM_ServerInfoGetFieldDouble(QuarvModuleServerInfoData *data, const char *field, int *out_err) {
    double d = 0;
    const char *value = QM_ServerInfoGetFieldC(data, field);
    const bool ok = value != nullptr && string2d(value, strlen(value), &d);
    if (out_err != nullptr) *out_err = ok ? 0 : 1;
    return ok ? d : 0;
}

// ---- Module API: cluster messages, fork, users and other services ----

}  // namespace

// One module's receiver of one message type.
struct moduleClusterReceiver {
    uint64_t module_id;
    QuarvModuleClusterMessageReceiver callback;
    QuarvModule *module;
    moduleClusterReceiver *next;
};

// A user a module made; no user table holds it.
struct QuarvModuleUser {
    user *acl_user;
};

namespace {

// Indexed by the message's type byte: every type a peer can send has a slot.
std::array<moduleClusterReceiver *, 256> clusterReceivers{};

// The module child's done handler; set only while a module child runs.
struct {
    QuarvModuleForkDoneHandler done_handler;
    void *done_handler_user_data;
} moduleForkInfo{};

// The id a module's messages carry on the bus: its name as a type name with encoding version 0,
// so 0 unless the name is 9 characters of the type-name alphabet.
uint64_t moduleClusterId(const char *name) { return moduleTypeEncodeId(name, 0); }

void moduleUnregisterClusterReceivers(QuarvModule *module) {
    for (moduleClusterReceiver *&head : clusterReceivers) {
        moduleClusterReceiver **link = &head;
        while (*link != nullptr) {
            moduleClusterReceiver *r = *link;
            if (r->module == module) {
                *link = r->next;
                zfree(r);
            } else {
                link = &r->next;
            }
        }
    }
}

// Calls and clears the client's authentication callback, if any.
void moduleEndClientAuthCallback(client *c) {
    if (c->auth_callback == nullptr) return;
    c->auth_callback(c->id, c->auth_callback_privdata);
    c->auth_callback = nullptr;
    c->auth_callback_privdata = nullptr;
    c->auth_module = nullptr;
}

// The client loses its authentication; the one running its command here is closed once its
// reply is out, any other at once from its own thread.
void revokeClientAuthentication(client *c) {
    moduleEndClientAuthCallback(c);
    c->user = DefaultUser;
    c->authenticated = 0;
    if (serverTL != nullptr && c == serverTL->current_client)
        c->flags |= CLIENT_CLOSE_AFTER_CMD;
    else
        freeClientAsync(c);
}

// Clients that a callback of this module authenticated lose that authentication before the
// library that holds the callback goes.
void moduleFreeAuthenticatedClients(QuarvModule *module) {
    std::vector<client *> victims;
    listIter li;
    listNode *ln;
    listRewind(g_pserver->clients, &li);
    while ((ln = listNext(&li)) != nullptr) {
        auto *c = static_cast<client *>(listNodeValue(ln));
        if (c->auth_module == module && c->auth_callback != nullptr) victims.push_back(c);
    }
    for (client *c : victims) revokeClientAuthentication(c);
}

int authenticateClientWithUser(QuarvModuleCtx *ctx, user *u, QuarvModuleUserChangedFunc callback, void *privdata,
                               uint64_t *client_id) {
    if (u->flags & USER_FLAG_DISABLED) return QUARVMODULE_ERR;
    client *c = ctx->client;
    if (c == nullptr || (c->flags & CLIENT_IS_MODULE)) return QUARVMODULE_ERR;
    moduleEndClientAuthCallback(c);
    c->user = u;
    c->authenticated = 1;
    if (callback != nullptr) {
        c->auth_callback = callback;
        c->auth_callback_privdata = privdata;
        c->auth_module = ctx->module;
    }
    if (client_id != nullptr) *client_id = c->id;
    return QUARVMODULE_OK;
}

int logLevelFromWord(const char *word) {
    if (!strcasecmp(word, "debug")) return LL_DEBUG;
    if (!strcasecmp(word, "verbose")) return LL_VERBOSE;
    if (!strcasecmp(word, "notice")) return LL_NOTICE;
    if (!strcasecmp(word, "warning")) return LL_WARNING;
    return LL_VERBOSE;
}

void moduleLogRaw(QuarvModule *module, const char *levelstr, const char *fmt, va_list ap) {
    const int level = logLevelFromWord(levelstr);
    if (level < cserver.verbosity) return;
    char msg[1024];
    const int name_len = snprintf(msg, sizeof(msg), "<%s> ", module != nullptr ? module->name : "module");
    vsnprintf(msg + name_len, sizeof(msg) - name_len, fmt, ap);
    serverLogRaw(level, msg);
}

void QM_RegisterClusterMessageReceiver(QuarvModuleCtx *ctx, uint8_t type,
                                       QuarvModuleClusterMessageReceiver callback) {
    if (!g_pserver->cluster_enabled) return;
    const uint64_t module_id = moduleClusterId(ctx->module->name);
    moduleClusterReceiver **link = &clusterReceivers[type];
    for (; *link != nullptr; link = &(*link)->next) {
        moduleClusterReceiver *r = *link;
        if (r->module_id != module_id) continue;
        if (callback != nullptr) {
            r->callback = callback;
        } else {
            *link = r->next;
            zfree(r);
        }
        return;
    }
    if (callback == nullptr) return;
    auto *r = static_cast<moduleClusterReceiver *>(zmalloc(sizeof(moduleClusterReceiver)));
    *r = {module_id, callback, ctx->module, clusterReceivers[type]};
    clusterReceivers[type] = r;
}

int QM_SendClusterMessage(QuarvModuleCtx *ctx, const char *target_id, uint8_t type, const char *msg, uint32_t len) {
    if (!g_pserver->cluster_enabled) return QUARVMODULE_ERR;
    const uint64_t module_id = moduleClusterId(ctx->module->name);
    return clusterSendModuleMessageToTarget(target_id, module_id, type, reinterpret_cast<const unsigned char *>(msg),
                                            len) == C_OK
               ? QUARVMODULE_OK
               : QUARVMODULE_ERR;
}

int QM_GetClusterNodeInfo(QuarvModuleCtx *, const char *id, char *ip, char *master_id, int *port, int *flags) {
    if (!g_pserver->cluster_enabled) return QUARVMODULE_ERR;
    clusterNode *node = clusterLookupNode(id);
    if (node == nullptr || (node->flags & (CLUSTER_NODE_NOADDR | CLUSTER_NODE_HANDSHAKE))) return QUARVMODULE_ERR;
    if (ip != nullptr) strncpy(ip, node->ip, clustermsg::kIpLen);
    if (master_id != nullptr) {
        if ((node->flags & CLUSTER_NODE_SLAVE) && node->slaveof != nullptr)
            memcpy(master_id, node->slaveof->name, CLUSTER_NAMELEN);
        else
            memset(master_id, 0, CLUSTER_NAMELEN);
    }
    if (port != nullptr) *port = node->port;
    if (flags != nullptr) {
        *flags = 0;
        if (node->flags & CLUSTER_NODE_MYSELF) *flags |= QUARVMODULE_NODE_MYSELF;
        if (node->flags & CLUSTER_NODE_MASTER) *flags |= QUARVMODULE_NODE_MASTER;
        if (node->flags & CLUSTER_NODE_SLAVE) *flags |= QUARVMODULE_NODE_SLAVE;
        if (node->flags & CLUSTER_NODE_PFAIL) *flags |= QUARVMODULE_NODE_PFAIL;
        if (node->flags & CLUSTER_NODE_FAIL) *flags |= QUARVMODULE_NODE_FAIL;
        if (node->flags & CLUSTER_NODE_NOFAILOVER) *flags |= QUARVMODULE_NODE_NOFAILOVER;
    }
    return QUARVMODULE_OK;
}

char **QM_GetClusterNodesList(QuarvModuleCtx *, size_t *numnodes) {
    if (!g_pserver->cluster_enabled) return nullptr;
    dict *nodes = g_pserver->cluster->nodes;
    auto **ids = static_cast<char **>(zmalloc((dictSize(nodes) + 1) * sizeof(char *)));
    size_t j = 0;
    dictIterator *di = dictGetIterator(nodes);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        auto *node = static_cast<clusterNode *>(dictGetVal(de));
        if (node->flags & (CLUSTER_NODE_NOADDR | CLUSTER_NODE_HANDSHAKE)) continue;
        ids[j] = static_cast<char *>(zmalloc(CLUSTER_NAMELEN));
        memcpy(ids[j], node->name, CLUSTER_NAMELEN);
        j++;
    }
    dictReleaseIterator(di);
    ids[j] = nullptr;
    if (numnodes != nullptr) *numnodes = j;
    return ids;
}

void QM_FreeClusterNodesList(char **ids) {
    if (ids == nullptr) return;
    for (size_t j = 0; ids[j] != nullptr; j++) zfree(ids[j]);
    zfree(ids);
}

const char *QM_GetMyClusterID() {
    if (!g_pserver->cluster_enabled || g_pserver->cluster == nullptr) return nullptr;
    return g_pserver->cluster->myself->name;
}

size_t QM_GetClusterSize() {
    if (!g_pserver->cluster_enabled || g_pserver->cluster == nullptr) return 0;
    return dictSize(g_pserver->cluster->nodes);
}

void QM_SetClusterFlags(QuarvModuleCtx *, uint64_t flags) {
    if (flags & QUARVMODULE_CLUSTER_FLAG_NO_FAILOVER) g_pserver->cluster_module_flags |= CLUSTER_MODULE_FLAG_NO_FAILOVER;
    if (flags & QUARVMODULE_CLUSTER_FLAG_NO_REDIRECTION)
        g_pserver->cluster_module_flags |= CLUSTER_MODULE_FLAG_NO_REDIRECTION;
}

int QM_Fork(QuarvModuleForkDoneHandler cb, void *user_data) {
    const pid_t childpid = quarvFork(CHILD_TYPE_MODULE);
    if (childpid == 0) {
        quarvSetProcTitle("quarv-module-fork");
        return 0;
    }
    if (childpid == -1) {
        serverLog(LL_WARNING, "Can't fork for module: %s", strerror(errno));
        return -1;
    }
    moduleForkInfo.done_handler = cb;
    moduleForkInfo.done_handler_user_data = user_data;
    serverLog(LL_VERBOSE, "Module fork started pid: %ld ", static_cast<long>(childpid));
    return childpid;
}

void QM_SendChildHeartbeat(double progress) {
    sendChildInfoGeneric(CHILD_INFO_TYPE_CURRENT_INFO, 0, progress, "Module fork");
}

void QM_ExitFromChild(int retcode) {
    sendChildCowInfo(CHILD_INFO_TYPE_MODULE_COW_SIZE, "Module fork");
    exitFromChild(retcode);
}


int QM_KillForkChild(int child_pid) {
    return TerminateModuleForkChild(child_pid, 1) == C_OK ? QUARVMODULE_OK : QUARVMODULE_ERR;
}


QuarvModuleUser *QM_CreateModuleUser(const char *name) {
    auto *new_user = static_cast<QuarvModuleUser *>(zmalloc(sizeof(QuarvModuleUser)));
    new_user->acl_user = ACLCreateUnlinkedUser();
    sdsfree(new_user->acl_user->name);
    new_user->acl_user->name = sdsnew(name);
    return new_user;
}

int QM_SetModuleUserACL(QuarvModuleUser *user, const char *acl) { return ACLSetUser(user->acl_user, acl, -1); }

int QM_FreeModuleUser(QuarvModuleUser *user) {
    ACLFreeUserAndKillClients(user->acl_user);
    zfree(user);
    return QUARVMODULE_OK;
}

int QM_AuthenticateClientWithUser(QuarvModuleCtx *ctx, QuarvModuleUser *module_user,
                                  QuarvModuleUserChangedFunc callback, void *privdata, uint64_t *client_id) {
    return authenticateClientWithUser(ctx, module_user->acl_user, callback, privdata, client_id);
}

int QM_AuthenticateClientWithACLUser(QuarvModuleCtx *ctx, const char *name, size_t len,
                                     QuarvModuleUserChangedFunc callback, void *privdata, uint64_t *client_id) {
    user *acl_user = ACLGetUserByName(name, len);
    if (acl_user == nullptr) return QUARVMODULE_ERR;
    return authenticateClientWithUser(ctx, acl_user, callback, privdata, client_id);
}

int QM_DeauthenticateAndCloseClient(QuarvModuleCtx *, uint64_t client_id) {
    client *c = lookupClientByID(client_id);
    if (c == nullptr) return QUARVMODULE_ERR;
    revokeClientAuthentication(c);
    return QUARVMODULE_OK;
}

unsigned long long QM_GetClientId(QuarvModuleCtx *ctx) { return ctx->client != nullptr ? ctx->client->id : 0; }

int QM_GetClientInfoById(void *ci, uint64_t id) {
    client *c = lookupClientByID(id);
    if (c == nullptr) return QUARVMODULE_ERR;
    if (ci == nullptr) return QUARVMODULE_OK;
    auto *info = static_cast<QuarvModuleClientInfo *>(ci);
    if (info->version != QUARVMODULE_CLIENTINFO_VERSION) return QUARVMODULE_ERR;
    modulePopulateClientInfoStructure(info, c);
    return QUARVMODULE_OK;
}


QuarvModuleString *QM_GetClientUserNameById(QuarvModuleCtx *ctx, uint64_t id) {
    client *c = lookupClientByID(id);
    if (c == nullptr) {
        errno = ENOENT;
        return nullptr;
    }
    if (c->user == nullptr) {
        errno = ENOTSUP;
        return nullptr;
    }
    qobj *str = createStringObject(c->user->name, sdslen(c->user->name));
    if (ctx != nullptr) autoMemoryAdd(ctx, QUARVMODULE_AM_STRING, str);
    return str;
}

QuarvModuleString *QM_GetClientCertificate(QuarvModuleCtx *ctx, uint64_t client_id) {
    client *c = lookupClientByID(client_id);
    if (c == nullptr || c->conn == nullptr) return nullptr;
    sds cert = connTLSGetPeerCert(c->conn);
    if (cert == nullptr) return nullptr;
    qobj *str = createObject(OBJ_STRING, cert);
    if (ctx != nullptr) autoMemoryAdd(ctx, QUARVMODULE_AM_STRING, str);
    return str;
}

int QM_PublishMessage(QuarvModuleCtx *, QuarvModuleString *channel, QuarvModuleString *message) {
    const int receivers = pubsubPublishMessage(channel, message);
    if (g_pserver->cluster_enabled) getClusterHooks().sendPublish(nullptr, channel, message);
    return receivers;
}

int QM_GetContextFlags(QuarvModuleCtx *ctx) {
    int flags = 0;
    // A module thread has no thread variables: it runs neither a script nor an EXEC.
    if (serverTL != nullptr) {
        if (serverTL->in_eval) flags |= QUARVMODULE_CTX_FLAGS_LUA;
        if (serverTL->in_exec) flags |= QUARVMODULE_CTX_FLAGS_MULTI;
    }
    client *c = ctx != nullptr ? ctx->client : nullptr;
    if (c != nullptr) {
        if (c->flags & CLIENT_MASTER) flags |= QUARVMODULE_CTX_FLAGS_REPLICATED;
        if (c->flags & (CLIENT_WATCH_TOUCHED | CLIENT_EXEC_DOOMED)) flags |= QUARVMODULE_CTX_FLAGS_MULTI_DIRTY;
        if (c->flags & CLIENT_NO_BLOCKING) flags |= QUARVMODULE_CTX_FLAGS_DENY_BLOCKING;
    }
    if (g_pserver->cluster_enabled) flags |= QUARVMODULE_CTX_FLAGS_CLUSTER;
    if (g_pserver->loading) flags |= QUARVMODULE_CTX_FLAGS_LOADING;
    if (g_pserver->aof_state != AOF_OFF) flags |= QUARVMODULE_CTX_FLAGS_AOF;
    if (g_pserver->saveparamslen > 0) flags |= QUARVMODULE_CTX_FLAGS_QDB;
    const bool is_replica = listLength(g_pserver->masters) > 0;
    if (!is_replica) {
        flags |= QUARVMODULE_CTX_FLAGS_MASTER;
    } else {
        flags |= QUARVMODULE_CTX_FLAGS_SLAVE;
        if (g_pserver->repl_slave_ro) flags |= QUARVMODULE_CTX_FLAGS_READONLY;
        auto *mi = static_cast<quarvMaster *>(listNodeValue(listFirst(g_pserver->masters)));
        if (mi->master == nullptr) flags |= QUARVMODULE_CTX_FLAGS_REPLICA_IS_STALE;
        if (mi->repl_state == REPL_STATE_CONNECT || mi->repl_state == REPL_STATE_CONNECTING)
            flags |= QUARVMODULE_CTX_FLAGS_REPLICA_IS_CONNECTING;
        else if (mi->repl_state == REPL_STATE_TRANSFER)
            flags |= QUARVMODULE_CTX_FLAGS_REPLICA_IS_TRANSFERRING;
        else if (mi->repl_state == REPL_STATE_CONNECTED)
            flags |= QUARVMODULE_CTX_FLAGS_REPLICA_IS_ONLINE;
    }
    if (g_pserver->maxmemory > 0 && (!is_replica || !g_pserver->repl_slave_ignore_maxmemory)) {
        flags |= QUARVMODULE_CTX_FLAGS_MAXMEMORY;
        if (g_pserver->maxmemory_policy != MAXMEMORY_NO_EVICTION) flags |= QUARVMODULE_CTX_FLAGS_EVICT;
    }
    float level = 0;
    const int over = getMaxmemoryState(nullptr, nullptr, nullptr, &level);
    if (over == C_ERR) flags |= QUARVMODULE_CTX_FLAGS_OOM;
    if (level > 0.75) flags |= QUARVMODULE_CTX_FLAGS_OOM_WARNING;
    if (hasActiveChildProcess()) flags |= QUARVMODULE_CTX_FLAGS_ACTIVE_CHILD;
    if (g_pserver->in_fork_child != CHILD_TYPE_NONE) flags |= QUARVMODULE_CTX_FLAGS_IS_CHILD;
    return flags;
}

int QM_GetContextFlagsAll() { return QUARVMODULE_CTX_FLAGS_ALL; }

int QM_AvoidReplicaTraffic() { return checkClientPauseTimeoutAndReturnIfPaused() ? 1 : 0; }

float QM_GetUsedMemoryRatio() {
    float level = 0;
    getMaxmemoryState(nullptr, nullptr, nullptr, &level);
    return level;
}

void QM_GetRandomBytes(unsigned char *dst, size_t len) { getRandomBytes(dst, len); }

void QM_GetRandomHexChars(char *dst, size_t len) {
    static const char charset[] = "0123456789abcdef";
    getRandomBytes(reinterpret_cast<unsigned char *>(dst), len);
    for (size_t j = 0; j < len; j++) dst[j] = charset[static_cast<unsigned char>(dst[j]) & 0x0F];
}

long long QM_Milliseconds() { return mstime(); }

int QM_GetServerVersion() {
    int major = 0, minor = 0, patch = 0;
    sscanf(QUARV_VERSION, "%d.%d.%d", &major, &minor, &patch);
    return (major << 16) | (minor << 8) | patch;
}

void QM_Log(QuarvModuleCtx *ctx, const char *levelstr, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    moduleLogRaw(ctx != nullptr ? ctx->module : nullptr, levelstr, fmt, ap);
    va_end(ap);
}

void QM__Assert(const char *estr, const char *file, int line) { _serverAssert(estr, file, line); }

void QM_LatencyAddSample(const char *event, long long latency) {
    if (latency >= g_pserver->latency_monitor_threshold) latencyAddSample(event, latency);
}

}  // namespace

void moduleCallClusterReceivers(const char *sender_id, uint64_t module_id, uint8_t type, const unsigned char *payload,
                                uint32_t len) {
    serverAssert(GlobalLocksAcquired());
    for (moduleClusterReceiver *r = clusterReceivers[type]; r != nullptr; r = r->next) {
        if (r->module_id != module_id) continue;
        QuarvModuleCtx ctx(r->module, moduleFreeContextReusedClient, 0);
        selectDb(ctx.client, 0);
        r->callback(&ctx, sender_id, type, payload, len);
        moduleFreeContext(&ctx);
        return;
    }
}

int TerminateModuleForkChild(int child_pid, int wait) {
    if (g_pserver->child_type != CHILD_TYPE_MODULE || g_pserver->child_pid != child_pid) return C_ERR;
    serverLog(LL_VERBOSE, "Killing running module fork child: %ld", static_cast<long>(g_pserver->child_pid));
    int statloc;
    if (kill(g_pserver->child_pid, SIGUSR1) != -1 && wait) {
        while (waitpid(g_pserver->child_pid, &statloc, 0) == -1 && errno == EINTR) {
        }
    }
    resetChildState();
    moduleForkInfo = {};
    return C_OK;
}

void ModuleForkDoneHandler(int exitcode, int bysignal) {
    serverLog(LL_NOTICE, "Module fork exited pid: %ld, retcode: %d, bysignal: %d",
              static_cast<long>(g_pserver->child_pid), exitcode, bysignal);
    if (moduleForkInfo.done_handler != nullptr)
        moduleForkInfo.done_handler(exitcode, bysignal, moduleForkInfo.done_handler_user_data);
    moduleForkInfo = {};
}

namespace {

// ---- Module API: timers, server events and keyspace notifications ----

struct QuarvModuleTimer {
    QuarvModule *module;
    QuarvModuleTimerProc callback;
    void *data;
    int dbid;
};

// Keyed by the expiry in wall-clock microseconds, big-endian, so that the first key is the
// earliest timer; a timer's id is its key read as an integer in memory order. Guarded by the
// global lock, as are the three fields below; the event-loop timer lives on thread 0.
rax *s_timers = nullptr;
long long s_aeTimer = -1;
long long s_pendingPeriod = -1;
QuarvModuleTimerID s_pendingKey = 0;

struct QuarvModuleEventListener {
    QuarvModule *module;
    QuarvModuleEvent event;
    QuarvModuleEventCallback callback;
};

struct QuarvModuleKeyspaceSubscriber {
    QuarvModule *module;
    QuarvModuleNotificationFunc notify_callback;
    int event_mask;
    bool active;  // its callback runs: it does not hear the events it raises itself
};

// In subscription order, guarded by the global lock. The counts let the firing points off the
// lock's fast path (every freed client, every keyspace event) return without it.
std::vector<QuarvModuleEventListener *> s_listeners;
std::atomic<int> s_listenerCount{0};
std::vector<QuarvModuleKeyspaceSubscriber *> s_subscribers;
std::atomic<int> s_subscriberCount{0};
std::atomic<int> s_keyMissSubscriberCount{0};
int s_modulesInHooks = 0;
long long s_nextLoadingProgressEvent = 0;

// How many sub-events QM_IsSubEventSupported accepts per event id. Shutdown, the cron and SWAPDB
// fire sub-event 0 and Loading fires 6 beyond its count: modules already rely on these answers.
constexpr int kSubEventCounts[QUARVMODULE_EVENT_COUNT] = {2, 5, 2, 5, 2, 0, 2, 2, 0, 2, 2, 0, 3, 2};
static_assert(MODULE_EVENT_REPLICATION_ROLE_CHANGED == QUARVMODULE_EVENT_REPLICATION_ROLE_CHANGED &&
                  MODULE_EVENT_LOADING == QUARVMODULE_EVENT_LOADING && MODULE_EVENT_FORK_CHILD == QUARVMODULE_EVENT_FORK_CHILD &&
                  MODULE_EVENT_REPL_BACKUP == QUARVMODULE_EVENT_REPL_BACKUP,
              "the server's event ids are the module interface's");

aeEventLoop *timerLoop() { return g_pserver->rgthreadvar[IDX_EVENT_LOOP_MAIN].el; }

uint64_t timerExpiry(QuarvModuleTimerID id) {
    uint64_t be;
    memcpy(&be, &id, sizeof(be));
    return be64toh(be);
}

QuarvModuleTimer *lookupTimer(QuarvModuleTimerID id) {
    void *t = raxFind(s_timers, reinterpret_cast<unsigned char *>(&id), sizeof(id));
    return t == raxNotFound ? nullptr : static_cast<QuarvModuleTimer *>(t);
}

// The earliest timer's id, false when there is none.
bool firstTimer(QuarvModuleTimerID *id, QuarvModuleTimer **timer) {
    raxIterator ri;
    raxStart(&ri, s_timers);
    raxSeek(&ri, "^", nullptr, 0);
    const bool fFound = raxNext(&ri) != 0;
    if (fFound) {
        memcpy(id, ri.key, sizeof(*id));
        *timer = static_cast<QuarvModuleTimer *>(ri.data);
    }
    raxStop(&ri);
    return fFound;
}

int moduleTimerHandler(aeEventLoop *, long long, void *) {
    serverAssert(GlobalLocksAcquired());
    const uint64_t now = static_cast<uint64_t>(ustime());
    QuarvModuleTimerID id;
    QuarvModuleTimer *timer;
    while (firstTimer(&id, &timer)) {
        const uint64_t expiry = timerExpiry(id);
        if (expiry > now) {
            const long long remaining = static_cast<long long>(expiry) - ustime();
            return static_cast<int>(std::max(remaining / 1000, 1LL));
        }
        // Out of the tree before the callback runs, so that a callback stopping its own timer
        // finds nothing to free twice.
        raxRemove(s_timers, reinterpret_cast<unsigned char *>(&id), sizeof(id), nullptr);
        QuarvModuleCtx ctx(timer->module, moduleFreeContextReusedClient, 0);
        if (timer->dbid >= 0 && timer->dbid < cserver.dbnum) selectDb(ctx.client, timer->dbid);
        timer->callback(&ctx, timer->data);
        moduleFreeContext(&ctx);
        delete timer;
    }
    s_aeTimer = -1;
    return AE_NOMORE;
}

// On thread 0: brings the event-loop timer forward to the shortest period created since it
// was last scheduled.
void moduleScheduleTimerHandler(void *) {
    serverAssert(GlobalLocksAcquired());
    if (s_aeTimer != -1) {
        QuarvModuleTimerID first;
        QuarvModuleTimer *timer;
        if (firstTimer(&first, &timer) && first == s_pendingKey) {
            aeDeleteTimeEvent(timerLoop(), s_aeTimer);
            s_aeTimer = -1;
        }
    }
    if (s_aeTimer == -1) s_aeTimer = aeCreateTimeEvent(timerLoop(), s_pendingPeriod, moduleTimerHandler, nullptr, nullptr);
    s_pendingPeriod = -1;
}

QuarvModuleTimerID QM_CreateTimer(QuarvModuleCtx *ctx, long long period, QuarvModuleTimerProc callback, void *data) {
    serverAssert(GlobalLocksAcquired());
    period = std::max(period, 0LL);
    auto *timer = new QuarvModuleTimer{ctx->module, callback, data, clientDbId(ctx->client)};
    uint64_t expiry = static_cast<uint64_t>(ustime()) + static_cast<uint64_t>(period) * 1000;
    QuarvModuleTimerID id;
    while (true) {
        const uint64_t be = htobe64(expiry);
        memcpy(&id, &be, sizeof(id));
        if (lookupTimer(id) == nullptr) break;
        expiry++;
    }
    raxInsert(s_timers, reinterpret_cast<unsigned char *>(&id), sizeof(id), timer, nullptr);
    if (s_pendingPeriod == -1 || period < s_pendingPeriod) {
        const bool fWasPending = s_pendingPeriod != -1;
        s_pendingPeriod = period;
        s_pendingKey = id;
        if (!fWasPending) aePostFunction(timerLoop(), moduleScheduleTimerHandler, nullptr);
    }
    return id;
}

int QM_StopTimer(QuarvModuleCtx *ctx, QuarvModuleTimerID id, void **data) {
    QuarvModuleTimer *timer = lookupTimer(id);
    if (timer == nullptr || timer->module != ctx->module) return QUARVMODULE_ERR;
    if (data != nullptr) *data = timer->data;
    raxRemove(s_timers, reinterpret_cast<unsigned char *>(&id), sizeof(id), nullptr);
    delete timer;
    return QUARVMODULE_OK;
}

int QM_GetTimerInfo(QuarvModuleCtx *ctx, QuarvModuleTimerID id, uint64_t *remaining, void **data) {
    QuarvModuleTimer *timer = lookupTimer(id);
    if (timer == nullptr || timer->module != ctx->module) return QUARVMODULE_ERR;
    if (remaining != nullptr) {
        const uint64_t expiry = timerExpiry(id);
        const uint64_t now = static_cast<uint64_t>(ustime());
        *remaining = expiry > now ? (expiry - now) / 1000 : 0;
    }
    if (data != nullptr) *data = timer->data;
    return QUARVMODULE_OK;
}

void moduleUnregisterTimers(QuarvModule *module) {
    std::vector<QuarvModuleTimerID> ids;
    raxIterator ri;
    raxStart(&ri, s_timers);
    raxSeek(&ri, "^", nullptr, 0);
    while (raxNext(&ri)) {
        if (static_cast<QuarvModuleTimer *>(ri.data)->module != module) continue;
        QuarvModuleTimerID id;
        memcpy(&id, ri.key, sizeof(id));
        ids.push_back(id);
    }
    raxStop(&ri);
    // The event-loop timer runs on and finds nothing of the module's.
    for (QuarvModuleTimerID id : ids) {
        void *timer = nullptr;
        raxRemove(s_timers, reinterpret_cast<unsigned char *>(&id), sizeof(id), &timer);
        delete static_cast<QuarvModuleTimer *>(timer);
    }
}

int QM_SubscribeToServerEvent(QuarvModuleCtx *ctx, QuarvModuleEvent event, QuarvModuleEventCallback callback) {
    if (ctx->module == nullptr || event.id >= QUARVMODULE_EVENT_COUNT) return QUARVMODULE_ERR;
    for (auto it = s_listeners.begin(); it != s_listeners.end(); ++it) {
        QuarvModuleEventListener *l = *it;
        if (l->module != ctx->module || l->event.id != event.id) continue;
        if (callback == nullptr) {
            s_listeners.erase(it);
            s_listenerCount.fetch_sub(1, std::memory_order_relaxed);
            delete l;
        } else {
            l->event = event;
            l->callback = callback;
        }
        return QUARVMODULE_OK;
    }
    // A listener without callback would be called on the next event.
    if (callback == nullptr) return QUARVMODULE_OK;
    s_listeners.push_back(new QuarvModuleEventListener{ctx->module, event, callback});
    s_listenerCount.fetch_add(1, std::memory_order_relaxed);
    return QUARVMODULE_OK;
}

int QM_IsSubEventSupported(QuarvModuleEvent event, int64_t subevent) {
    if (event.id >= QUARVMODULE_EVENT_COUNT) return 0;
    return subevent >= 0 && subevent < kSubEventCounts[event.id] ? 1 : 0;
}

void moduleUnsubscribeAllServerEvents(QuarvModule *module) {
    for (auto it = s_listeners.begin(); it != s_listeners.end();) {
        if ((*it)->module == module) {
            delete *it;
            it = s_listeners.erase(it);
            s_listenerCount.fetch_sub(1, std::memory_order_relaxed);
        } else {
            ++it;
        }
    }
}

int QM_SubscribeToKeyspaceEvents(QuarvModuleCtx *ctx, int types, QuarvModuleNotificationFunc callback) {
    if (ctx->module == nullptr || callback == nullptr) return QUARVMODULE_ERR;
    s_subscribers.push_back(new QuarvModuleKeyspaceSubscriber{ctx->module, callback, types, false});
    if (types & NOTIFY_KEY_MISS) s_keyMissSubscriberCount.fetch_add(1, std::memory_order_seq_cst);
    s_subscriberCount.fetch_add(1, std::memory_order_relaxed);
    return QUARVMODULE_OK;
}

int QM_NotifyKeyspaceEvent(QuarvModuleCtx *ctx, int type, const char *event, QuarvModuleString *key) {
    if (ctx == nullptr || ctx->client == nullptr) return QUARVMODULE_ERR;
    notifyKeyspaceEvent(type, event, key, clientDbId(ctx->client));
    return QUARVMODULE_OK;
}

int QM_GetNotifyKeyspaceEvents() { return g_pserver->notify_keyspace_events; }

int QM_GetKeyspaceNotificationFlagsAll() { return 0x3FFF; }

void moduleUnsubscribeNotifications(QuarvModule *module) {
    for (auto it = s_subscribers.begin(); it != s_subscribers.end();) {
        if ((*it)->module == module) {
            if ((*it)->event_mask & NOTIFY_KEY_MISS) s_keyMissSubscriberCount.fetch_sub(1, std::memory_order_seq_cst);
            delete *it;
            it = s_subscribers.erase(it);
            s_subscriberCount.fetch_sub(1, std::memory_order_relaxed);
        } else {
            ++it;
        }
    }
}

// The rest of this section is called from outside the module room: out of this file's
// unnamed namespace for a moment.
}  // namespace

void modulePopulateClientInfoStructure(QuarvModuleClientInfo *ci, client *c) {
    ci->version = QUARVMODULE_EVENT_DATA_VERSION;
    ci->flags = 0;
    if (c->conn != nullptr && connGetType(c->conn) == CONN_TYPE_TLS) ci->flags |= QUARVMODULE_CLIENTINFO_FLAG_SSL;
    if (c->flags & CLIENT_PUBSUB_MODE) ci->flags |= QUARVMODULE_CLIENTINFO_FLAG_PUBSUB;
    if (c->flags & CLIENT_BLOCKED) ci->flags |= QUARVMODULE_CLIENTINFO_FLAG_BLOCKED;
    if (c->flags & CLIENT_TRACKING_ON) ci->flags |= QUARVMODULE_CLIENTINFO_FLAG_TRACKING;
    if (c->flags & CLIENT_VIA_UNIX_SOCKET) ci->flags |= QUARVMODULE_CLIENTINFO_FLAG_UNIXSOCKET;
    if (c->flags & CLIENT_IN_MULTI) ci->flags |= QUARVMODULE_CLIENTINFO_FLAG_MULTI;
    ci->id = c->id;
    memset(ci->addr, 0, sizeof(ci->addr));
    int port = 0;
    if (c->conn != nullptr) connPeerToString(c->conn, ci->addr, sizeof(ci->addr), &port);
    ci->port = static_cast<uint16_t>(port);
    ci->db = static_cast<uint16_t>(clientDbId(c));
}

void modulePopulateReplicationInfoStructure(QuarvModuleReplicationInfo *ri) {
    ri->version = QUARVMODULE_EVENT_DATA_VERSION;
    list *masters = g_pserver->masters;
    quarvMaster *first = masters != nullptr && listLength(masters) > 0
                             ? static_cast<quarvMaster *>(listNodeValue(listFirst(masters)))
                             : nullptr;
    ri->master = first == nullptr ? 1 : 0;
    ri->masterhost = first != nullptr && first->masterhost != nullptr ? first->masterhost : const_cast<char *>("");
    ri->masterport = first != nullptr ? first->masterport : -1;
    ri->replid1 = g_pserver->replid;
    ri->replid2 = g_pserver->replid2;
    ri->repl1_offset = static_cast<uint64_t>(g_pserver->master_repl_offset);
    ri->repl2_offset = static_cast<uint64_t>(g_pserver->second_replid_offset);
}

void moduleFireServerEvent(uint64_t eid, int subid, void *data) {
    if (s_listenerCount.load(std::memory_order_relaxed) == 0) return;
    // A thread that holds the lock, or acts for its holder (the load worker), keeps it.
    const bool fLock = !GlobalLocksAcquired();
    if (fLock) aeAcquireLock();
    for (size_t i = 0; i < s_listeners.size();) {
        QuarvModuleEventListener *l = s_listeners[i];
        if (l->event.id != eid) {
            i++;
            continue;
        }
        QuarvModule *module = l->module;
        if (eid == QUARVMODULE_EVENT_MODULE_CHANGE && static_cast<QuarvModule *>(data) == module) {
            i++;
            continue;
        }
        client *c;
        bool fOwnClient = false;
        if (eid == QUARVMODULE_EVENT_CLIENT_CHANGE) {
            c = static_cast<client *>(data);
        } else if (s_modulesInHooks == 0) {
            c = moduleFreeContextReusedClient;
        } else {
            // The reused client belongs to the callback this event interrupts.
            c = createClient(nullptr, IDX_EVENT_LOOP_MAIN);
            c->flags.fetch_or(CLIENT_IS_MODULE);
            c->user = nullptr;
            fOwnClient = true;
        }
        QuarvModuleCtx ctx(module, c, 0);
        if (cserver.dbnum > 0 && eid != QUARVMODULE_EVENT_CLIENT_CHANGE) selectDb(c, 0);

        QuarvModuleReplicationInfo replInfo;
        QuarvModuleClientInfo clientInfo;
        QuarvModuleModuleChange moduleChange;
        void *moduleData = nullptr;
        switch (eid) {
        case QUARVMODULE_EVENT_REPLICATION_ROLE_CHANGED:
            if (l->event.dataver == QUARVMODULE_EVENT_DATA_VERSION) {
                modulePopulateReplicationInfoStructure(&replInfo);
                moduleData = &replInfo;
            }
            break;
        case QUARVMODULE_EVENT_CLIENT_CHANGE:
            if (l->event.dataver == QUARVMODULE_EVENT_DATA_VERSION) {
                modulePopulateClientInfoStructure(&clientInfo, c);
                moduleData = &clientInfo;
            }
            break;
        case QUARVMODULE_EVENT_FLUSHDB: {
            moduleData = data;
            const int dbnum = static_cast<QuarvModuleFlushInfo *>(data)->dbnum;
            if (dbnum >= 0 && dbnum < cserver.dbnum) selectDb(c, dbnum);
            break;
        }
        case QUARVMODULE_EVENT_MODULE_CHANGE: {
            const auto *changed = static_cast<QuarvModule *>(data);
            moduleChange = {QUARVMODULE_EVENT_DATA_VERSION, changed->name, changed->ver};
            moduleData = &moduleChange;
            break;
        }
        case QUARVMODULE_EVENT_CRON_LOOP:
        case QUARVMODULE_EVENT_LOADING_PROGRESS:
        case QUARVMODULE_EVENT_SWAPDB: moduleData = data; break;
        default: break;
        }

        s_modulesInHooks++;
        module->in_hook++;
        l->callback(&ctx, l->event, static_cast<uint64_t>(subid), moduleData);
        s_modulesInHooks--;
        module->in_hook--;
        moduleFreeContext(&ctx);
        // Freed after the context, which still reads its client.
        if (fOwnClient) freeClient(c);
        // The callback may have removed its own listener: the next one then sits at i.
        if (i < s_listeners.size() && s_listeners[i] == l) i++;
    }
    if (fLock) aeReleaseLock();
}

void processModuleLoadingProgressEvent(int is_aof) {
    if (s_listenerCount.load(std::memory_order_relaxed) == 0) return;
    const long long now = g_pserver->ustime.load(std::memory_order_relaxed);
    if (now < s_nextLoadingProgressEvent) return;
    const int hz = std::max(static_cast<int>(g_pserver->hz.load()), 1);
    const long long total = static_cast<long long>(g_pserver->loading_total_bytes);
    const long long loaded = static_cast<long long>(g_pserver->loading_loaded_bytes);
    QuarvModuleLoadingProgressInfo fi = {QUARVMODULE_EVENT_DATA_VERSION, hz,
                                          total == 0 ? -1 : static_cast<int32_t>(loaded * 1024 / total)};
    moduleFireServerEvent(QUARVMODULE_EVENT_LOADING_PROGRESS,
                          is_aof ? QUARVMODULE_SUBEVENT_LOADING_PROGRESS_AOF : QUARVMODULE_SUBEVENT_LOADING_PROGRESS_QDB,
                          &fi);
    s_nextLoadingProgressEvent = now + 1000000 / hz;
}

bool moduleHasKeyMissSubscribers() { return s_keyMissSubscriberCount.load(std::memory_order_seq_cst) > 0; }

void moduleNotifyKeyspaceEvent(int type, const char *event, qobj *key, int dbid) {
    if (s_subscriberCount.load(std::memory_order_relaxed) == 0) return;
    type &= ~(NOTIFY_KEYSPACE | NOTIFY_KEYEVENT);
    for (size_t i = 0; i < s_subscribers.size();) {
        QuarvModuleKeyspaceSubscriber *sub = s_subscribers[i];
        if (!(sub->event_mask & type) || sub->active) {
            i++;
            continue;
        }
        QuarvModuleCtx ctx(sub->module, moduleFreeContextReusedClient, 0);
        if (dbid >= 0 && dbid < cserver.dbnum) selectDb(ctx.client, dbid);
        sub->active = true;
        sub->notify_callback(&ctx, type, event, key);
        sub->active = false;
        moduleFreeContext(&ctx);
        i++;
    }
}

void moduleFireClientConnectedEvent(client *c) {
    moduleFireServerEvent(QUARVMODULE_EVENT_CLIENT_CHANGE, QUARVMODULE_SUBEVENT_CLIENT_CHANGE_CONNECTED, c);
}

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
int s_blockedPipe[2] = {-1, -1};
// A wake-up posted to a thread's command pipe and not yet answered by its completion: at most
// one at a time, since a full command pipe would block its writer.
std::atomic<bool> s_wakePosted[CONFIG_MAX_THREADS];

// A server thread already running under its shared hold, asking as a writer: it has the
// server to itself through the global lock, and a writer hold would wait for itself.
bool fServerThreadUnderSharedHold() { return !g_fModuleThread && aeThreadOwnsLock() && s_moduleGIL.fReaders(); }

bool moduleGILWriteProbe() { return s_moduleGIL.fWriteHeldByThisThread(); }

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

client *moduleBlockedReplyClient(const QuarvModuleCtx *ctx) {
    const auto *bc = static_cast<const QuarvModuleBlockedClient *>(ctx->blocked_client);
    return bc != nullptr ? bc->reply_client : nullptr;
}

// The hooks of the blocking room.

QuarvModuleBlockedClient *blockedHandleOf(const client *c) {
    return static_cast<QuarvModuleBlockedClient *>(c->bpop.module_blocked_handle);
}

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

}  // namespace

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

namespace {

// ---- Module API: keys, strings and lists ----

// The API functions above and below live in an anonymous namespace; the key services other
// rooms call leave it here.
}  // namespace

namespace {

bool lfuPolicy() { return (g_pserver->maxmemory_policy & MAXMEMORY_FLAG_LFU) != 0; }

bool keyWritable(const QuarvModuleKey *key) { return (key->mode & QUARVMODULE_WRITE) != 0; }

// Strings longer than this are refused, as the string commands refuse them.
constexpr size_t kMaxStringLen = 512ULL * 1024 * 1024;

// The handle's value as the database holds it now (after a set that may have stored a copy).
qobj *refreshKeyValue(QuarvModuleKey *key) {
    dict_iter itr = key->db->find(key->key);
    key->value = itr ? static_cast<qobj *>(itr.val()) : nullptr;
    return key->value;
}

}  // namespace

void moduleZsetKeyReset(QuarvModuleKey *key) {
    key->u.zset.type = 0;
    key->u.zset.current = nullptr;
    key->u.zset.er = 1;
}

namespace {

int QM_GetSelectedDb(QuarvModuleCtx *ctx) { return ctx->client->db->id; }

int QM_SelectDb(QuarvModuleCtx *ctx, int newid) {
    return selectDb(ctx->client, newid) == C_OK ? QUARVMODULE_OK : QUARVMODULE_ERR;
}

QuarvModuleKey *QM_OpenKey(QuarvModuleCtx *ctx, qobj *keyname, int mode) {
    quarvDb *db = ctx->client->db;
    const int flags = (mode & QUARVMODULE_OPEN_KEY_NOTOUCH) ? LOOKUP_NOTOUCH : LOOKUP_NONE;
    qobj *value = (mode & QUARVMODULE_WRITE) ? lookupKeyWriteWithFlags(db, keyname, flags)
                                             : lookupKeyReadWithFlags(db, keyname, flags);
    if (value == nullptr && !(mode & QUARVMODULE_WRITE)) return nullptr;
    auto *key = static_cast<QuarvModuleKey *>(zcalloc(sizeof(QuarvModuleKey)));
    key->ctx = ctx;
    key->db = db;
    key->key = keyname;
    incrRefCount(keyname);
    key->value = value;
    key->iter = nullptr;
    key->mode = mode;
    key->u.stream.signalready = 0;
    moduleZsetKeyReset(key);
    autoMemoryAdd(ctx, QUARVMODULE_AM_KEY, key);
    return key;
}

}  // namespace

void moduleCloseKey(QuarvModuleKey *key) {
    const QuarvModule *module = key->ctx->module;
    const bool signal = keyWritable(key) &&
                        (module == nullptr || !(module->options & QUARVMODULE_OPTION_NO_IMPLICIT_SIGNAL_MODIFIED));
    if (signal) {
        // A module thread closing under the GIL nests a writer hold; a server thread already
        // runs under its own hold and takes nothing.
        moduleAcquireGIL(false /*fServerThread*/, false /*fExclusive*/);
        signalModifiedKey(key->ctx->client, key->db, key->key);
        moduleReleaseGIL(false /*fServerThread*/, false /*fExclusive*/);
    }
    if (key->iter != nullptr) {
        streamIteratorStop(key->iter);
        zfree(key->iter);
        key->iter = nullptr;
    }
    if (key->u.zset.type == 1) zslFreeLexRange(&key->u.zset.lrs);
    moduleZsetKeyReset(key);
    if (key->u.stream.signalready) signalKeyAsReady(key->db, key->key, OBJ_STREAM);
    decrRefCount(key->key);
    key->key = nullptr;
}

void QM_CloseKey(QuarvModuleKey *key) {
    if (key == nullptr) return;
    moduleCloseKey(key);
    autoMemoryFreed(key->ctx, QUARVMODULE_AM_KEY, key);
    zfree(key);
}

int moduleCreateEmptyKey(QuarvModuleKey *key, int type) {
    if (!keyWritable(key) || key->value != nullptr) return QUARVMODULE_ERR;
    qobj *o;
    switch (type) {
    case QUARVMODULE_KEYTYPE_LIST:
        o = createQuicklistObject();
        quicklistSetOptions(static_cast<quicklist *>(ptrFromObj(o)),
                            std::clamp(g_pserver->list_max_ziplist_size, -5, 32767),
                            std::clamp(g_pserver->list_compress_depth, 0, 65535));
        break;
    case QUARVMODULE_KEYTYPE_HASH: o = createHashObject(); break;
    case QUARVMODULE_KEYTYPE_ZSET: o = createZsetZiplistObject(); break;
    case QUARVMODULE_KEYTYPE_STREAM: o = createStreamObject(); break;
    default: return QUARVMODULE_ERR;
    }
    dbAdd(key->db, key->key, o);
    key->value = o;
    moduleZsetKeyReset(key);
    return QUARVMODULE_OK;
}

int moduleDelKeyIfEmpty(QuarvModuleKey *key) {
    if (!keyWritable(key) || key->value == nullptr) return 0;
    const qobj *o = key->value;
    bool empty;
    switch (o->type) {
    case OBJ_LIST: empty = listTypeLength(o) == 0; break;
    case OBJ_SET: empty = setTypeSize(o) == 0; break;
    case OBJ_ZSET: empty = zsetLength(o) == 0; break;
    case OBJ_HASH: empty = hashTypeLength(o) == 0; break;
    case OBJ_STREAM: empty = streamLength(o) == 0; break;
    default: return 0;
    }
    if (!empty) return 0;
    dbDelete(key->db, key->key);
    key->value = nullptr;
    return 1;
}

namespace {

int QM_KeyType(QuarvModuleKey *key) {
    if (key == nullptr || key->value == nullptr) return QUARVMODULE_KEYTYPE_EMPTY;
    switch (key->value->type) {
    case OBJ_STRING: return QUARVMODULE_KEYTYPE_STRING;
    case OBJ_LIST: return QUARVMODULE_KEYTYPE_LIST;
    case OBJ_SET: return QUARVMODULE_KEYTYPE_SET;
    case OBJ_ZSET: return QUARVMODULE_KEYTYPE_ZSET;
    case OBJ_HASH: return QUARVMODULE_KEYTYPE_HASH;
    case OBJ_MODULE: return QUARVMODULE_KEYTYPE_MODULE;
    case OBJ_STREAM: return QUARVMODULE_KEYTYPE_STREAM;
    default: return QUARVMODULE_KEYTYPE_EMPTY;  // job and nested-hash values have no module view
    }
}

size_t QM_ValueLength(QuarvModuleKey *key) {
    if (key == nullptr || key->value == nullptr) return 0;
    const qobj *o = key->value;
    switch (o->type) {
    case OBJ_STRING: return stringObjectLen(o);
    case OBJ_LIST: return listTypeLength(o);
    case OBJ_SET: return setTypeSize(o);
    case OBJ_ZSET: return zsetLength(o);
    case OBJ_HASH: return hashTypeLength(o);
    case OBJ_STREAM: return streamLength(o);
    default: return 0;
    }
}

namespace {

int moduleDeleteKeyWith(QuarvModuleKey *key, bool fLazy) {
    if (!keyWritable(key)) return QUARVMODULE_ERR;
    if (key->value != nullptr) {
        dbGenericDelete(key->db, key->key, fLazy);
        key->value = nullptr;
    }
    return QUARVMODULE_OK;
}

}  // namespace

int QM_DeleteKey(QuarvModuleKey *key) { return moduleDeleteKeyWith(key, false); }

int QM_UnlinkKey(QuarvModuleKey *key) { return moduleDeleteKeyWith(key, true); }

long long QM_GetExpire(QuarvModuleKey *key) {
    if (key->value == nullptr) return QUARVMODULE_NO_EXPIRE;
    const long long when = getExpireTime(key->db, key->key);
    if (when == -1) return QUARVMODULE_NO_EXPIRE;
    return std::max(0LL, when - mstime());
}

int QM_SetExpire(QuarvModuleKey *key, long long expire) {
    if (!keyWritable(key) || key->value == nullptr || expire < QUARVMODULE_NO_EXPIRE) return QUARVMODULE_ERR;
    if (expire == QUARVMODULE_NO_EXPIRE)
        removeExpire(key->db, key->key);
    else
        setExpire(key->ctx->client, key->db, key->key, nullptr, mstime() + expire);
    return QUARVMODULE_OK;
}

int QM_ResetDataset(int restart_aof, int async) {
    if (restart_aof && g_pserver->aof_state != AOF_OFF) stopAppendOnly();
    flushAllDataAndResetQDB(async ? EMPTYDB_ASYNC : EMPTYDB_NO_FLAGS);
    if (restart_aof && g_pserver->aof_enabled) startAppendOnly();
    return QUARVMODULE_OK;
}

unsigned long long QM_DbSize(QuarvModuleCtx *ctx) { return ctx->client->db->size(); }

qobj *QM_RandomKey(QuarvModuleCtx *ctx) {
    qobj *key = dbRandomKey(ctx->client->db);
    return key != nullptr ? queueString(ctx, key) : nullptr;
}

int QM_SignalModifiedKey(QuarvModuleCtx *ctx, qobj *keyname) {
    signalModifiedKey(ctx->client, ctx->client->db, keyname);
    return QUARVMODULE_OK;
}

const qobj *QM_GetKeyNameFromModuleKey(QuarvModuleKey *key) { return key != nullptr ? key->key : nullptr; }

int QM_StringSet(QuarvModuleKey *key, qobj *str) {
    if (!keyWritable(key) || key->iter != nullptr) return QUARVMODULE_ERR;
    QM_DeleteKey(key);
    // The modified-key signal comes when the handle is closed.
    genericSetKey(key->ctx->client, key->db, key->key, str, 0 /*keepttl*/, 0 /*signal*/);
    refreshKeyValue(key);
    return QUARVMODULE_OK;
}

char *QM_StringDMA(QuarvModuleKey *key, size_t *len, int mode) {
    if (key->value == nullptr) {
        // No value to write into: a writer gets nothing rather than constant memory.
        if (mode & QUARVMODULE_WRITE) return nullptr;
        static char kEmpty[] = "<dma-empty-string>";
        *len = 0;
        return kEmpty;
    }
    if (key->value->type != OBJ_STRING) return nullptr;
    if ((mode & QUARVMODULE_WRITE) && !keyWritable(key)) return nullptr;
    if ((mode & QUARVMODULE_WRITE) || key->value->encoding != OBJ_ENCODING_RAW)
        key->value = dbUnshareStringValue(key->db, key->key, key->value);
    *len = sdslen(szFromObj(key->value));
    return szFromObj(key->value);
}

int QM_StringTruncate(QuarvModuleKey *key, size_t newlen) {
    if (!keyWritable(key) || newlen > kMaxStringLen) return QUARVMODULE_ERR;
    if (key->value == nullptr) {
        if (newlen == 0) return QUARVMODULE_OK;
        qobj *o = createObject(OBJ_STRING, sdsnewlen(nullptr, newlen));
        genericSetKey(key->ctx->client, key->db, key->key, o, 0 /*keepttl*/, 0 /*signal*/);
        decrRefCount(o);
        refreshKeyValue(key);
        return QUARVMODULE_OK;
    }
    if (key->value->type != OBJ_STRING) return QUARVMODULE_ERR;
    qobj *o = dbUnshareStringValue(key->db, key->key, key->value);
    key->value = o;
    sds s = szFromObj(o);
    const size_t curlen = sdslen(s);
    if (newlen > curlen) {
        s = sdsgrowzero(s, newlen);
    } else if (newlen < curlen) {
        sdssubstr(s, 0, newlen);
        // A large cut would otherwise keep its old buffer for good.
        if (sdsavail(s) > sdslen(s)) s = sdsRemoveFreeSpace(s);
    }
    o->setptr(s);
    return QUARVMODULE_OK;
}

int QM_ListPush(QuarvModuleKey *key, int where, qobj *ele) {
    if (!keyWritable(key)) return QUARVMODULE_ERR;
    if (key->value != nullptr && key->value->type != OBJ_LIST) return QUARVMODULE_ERR;
    if (key->value == nullptr) moduleCreateEmptyKey(key, QUARVMODULE_KEYTYPE_LIST);
    listTypePush(key->value, ele, where == QUARVMODULE_LIST_HEAD ? LIST_HEAD : LIST_TAIL);
    return QUARVMODULE_OK;
}

qobj *QM_ListPop(QuarvModuleKey *key, int where) {
    if (!keyWritable(key) || key->value == nullptr || key->value->type != OBJ_LIST) return nullptr;
    qobj *ele = listTypePop(key->value, where == QUARVMODULE_LIST_HEAD ? LIST_HEAD : LIST_TAIL);
    moduleDelKeyIfEmpty(key);
    return queueString(key->ctx, ele);
}

int QM_GetLRU(QuarvModuleKey *key, long long *lru_idle) {
    *lru_idle = -1;
    if (key->value == nullptr) return QUARVMODULE_ERR;
    if (lfuPolicy()) return QUARVMODULE_OK;
    *lru_idle = static_cast<long long>(estimateObjectIdleTime(key->value));
    return QUARVMODULE_OK;
}

int QM_SetLRU(QuarvModuleKey *key, long long lru_idle) {
    if (key->value == nullptr || lru_idle < 0 || lfuPolicy()) return QUARVMODULE_ERR;
    const long long clock = LRU_CLOCK();
    long long lru = clock - lru_idle / 1000;
    // Idler than the clock can tell: half a cycle back.
    if (lru < 0) lru = (clock + LRU_CLOCK_MAX / 2) % LRU_CLOCK_MAX;
    key->value->lru = static_cast<unsigned>(lru);
    return QUARVMODULE_OK;
}

int QM_GetLFU(QuarvModuleKey *key, long long *lfu_freq) {
    *lfu_freq = -1;
    if (key->value == nullptr) return QUARVMODULE_ERR;
    if (lfuPolicy()) *lfu_freq = static_cast<long long>(LFUDecrAndReturn(key->value));
    return QUARVMODULE_OK;
}

int QM_SetLFU(QuarvModuleKey *key, long long lfu_freq) {
    if (key->value == nullptr || !lfuPolicy() || lfu_freq < 0) return QUARVMODULE_ERR;
    // The counter has 8 bits; more would spill into the minutes above it.
    lfu_freq = std::min(lfu_freq, 255LL);
    key->value->lru = static_cast<unsigned>((LFUGetTimeInMinutes() << 8) | static_cast<unsigned long>(lfu_freq));
    return QUARVMODULE_OK;
}

// ---- Module API: sorted sets, hashes and streams ----

bool isType(const QuarvModuleKey *key, int type) { return key->value != nullptr && key->value->type == type; }

// Module add flags (in: 1 XX, 2 NX, 32 GT, 64 LT) to the sorted-set layer's and back (out: 4
// added, 8 updated, 16 nothing done).
int zsetAddFlagsToCore(int flags) {
    int out = 0;
    if (flags & QUARVMODULE_ZADD_XX) out |= ZADD_IN_XX;
    if (flags & QUARVMODULE_ZADD_NX) out |= ZADD_IN_NX;
    if (flags & QUARVMODULE_ZADD_GT) out |= ZADD_IN_GT;
    if (flags & QUARVMODULE_ZADD_LT) out |= ZADD_IN_LT;
    return out;
}

int zsetAddFlagsFromCore(int flags) {
    int out = 0;
    if (flags & ZADD_OUT_ADDED) out |= QUARVMODULE_ZADD_ADDED;
    if (flags & ZADD_OUT_UPDATED) out |= QUARVMODULE_ZADD_UPDATED;
    if (flags & ZADD_OUT_NOP) out |= QUARVMODULE_ZADD_NOP;
    return out;
}

int zsetAddWith(QuarvModuleKey *key, double score, qobj *ele, int in, int *flagsptr, double *newscore) {
    in |= zsetAddFlagsToCore(flagsptr != nullptr ? *flagsptr : 0);
    if (flagsptr != nullptr) *flagsptr = 0;
    if (key == nullptr || !keyWritable(key) || (key->value != nullptr && key->value->type != OBJ_ZSET))
        return QUARVMODULE_ERR;
    if (key->value == nullptr) moduleCreateEmptyKey(key, QUARVMODULE_KEYTYPE_ZSET);
    qobj *dec = getDecodedObject(ele);
    int out = 0;
    const int ok = zsetAdd(key->value, score, szFromObj(dec), in, &out, newscore);
    decrRefCount(dec);
    // An XX (or refused) add on a new key must not leave an empty set behind.
    moduleDelKeyIfEmpty(key);
    if (!ok) return QUARVMODULE_ERR;
    if (flagsptr != nullptr) *flagsptr = zsetAddFlagsFromCore(out);
    return QUARVMODULE_OK;
}

int QM_ZsetAdd(QuarvModuleKey *key, double score, qobj *ele, int *flagsptr) {
    return zsetAddWith(key, score, ele, ZADD_IN_NONE, flagsptr, nullptr);
}

int QM_ZsetIncrby(QuarvModuleKey *key, double score, qobj *ele, int *flagsptr, double *newscore) {
    return zsetAddWith(key, score, ele, ZADD_IN_INCR, flagsptr, newscore);
}

int QM_ZsetRem(QuarvModuleKey *key, qobj *ele, int *deleted) {
    if (key == nullptr || !keyWritable(key) || (key->value != nullptr && key->value->type != OBJ_ZSET))
        return QUARVMODULE_ERR;
    int gone = 0;
    if (key->value != nullptr) {
        qobj *dec = getDecodedObject(ele);
        gone = zsetDel(key->value, szFromObj(dec));
        decrRefCount(dec);
        if (gone) moduleDelKeyIfEmpty(key);
    }
    if (deleted != nullptr) *deleted = gone;
    return QUARVMODULE_OK;
}

int QM_ZsetScore(QuarvModuleKey *key, qobj *ele, double *score) {
    if (key == nullptr || !isType(key, OBJ_ZSET)) return QUARVMODULE_ERR;
    qobj *dec = getDecodedObject(ele);
    double s = 0;
    const int rc = zsetScore(key->value, szFromObj(dec), &s);
    decrRefCount(dec);
    if (rc != C_OK) return QUARVMODULE_ERR;
    if (score != nullptr) *score = s;
    return QUARVMODULE_OK;
}

[[noreturn]] void unsupportedZsetEncoding() { serverPanic("Unsupported zset encoding"); }

bool zsetIsZiplist(const qobj *o) {
    if (o->encoding == OBJ_ENCODING_ZIPLIST) return true;
    if (o->encoding == OBJ_ENCODING_SKIPLIST) return false;
    unsupportedZsetEncoding();
}

unsigned char *zsetZiplist(const qobj *o) { return static_cast<unsigned char *>(ptrFromObj(o)); }
zskiplist *zsetSkiplist(const qobj *o) { return static_cast<zset *>(ptrFromObj(o))->zsl; }

void QM_ZsetRangeStop(QuarvModuleKey *key) {
    if (key == nullptr) return;
    if (key->u.zset.type == 1) zslFreeLexRange(&key->u.zset.lrs);
    moduleZsetKeyReset(key);
}

int QM_ZsetRangeEndReached(QuarvModuleKey *key) {
    if (key == nullptr || !isType(key, OBJ_ZSET)) return 1;
    return key->u.zset.er;
}

int zsetInitScoreRange(QuarvModuleKey *key, double min, double max, int minex, int maxex, bool first) {
    if (key == nullptr || !isType(key, OBJ_ZSET)) return QUARVMODULE_ERR;
    QM_ZsetRangeStop(key);
    auto &z = key->u.zset;
    z.type = 2;
    z.er = 0;
    z.rs = zrangespec{min, max, minex, maxex};
    if (zsetIsZiplist(key->value)) {
        unsigned char *zl = zsetZiplist(key->value);
        z.current = first ? zzlFirstInRange(zl, &z.rs) : zzlLastInRange(zl, &z.rs);
    } else {
        zskiplist *zsl = zsetSkiplist(key->value);
        z.current = first ? zslFirstInRange(zsl, &z.rs) : zslLastInRange(zsl, &z.rs);
    }
    if (z.current == nullptr) z.er = 1;
    return QUARVMODULE_OK;
}

int QM_ZsetFirstInScoreRange(QuarvModuleKey *key, double min, double max, int minex, int maxex) {
    return zsetInitScoreRange(key, min, max, minex, maxex, true);
}

int QM_ZsetLastInScoreRange(QuarvModuleKey *key, double min, double max, int minex, int maxex) {
    return zsetInitScoreRange(key, min, max, minex, maxex, false);
}

int zsetInitLexRange(QuarvModuleKey *key, qobj *min, qobj *max, bool first) {
    if (key == nullptr || !isType(key, OBJ_ZSET)) return QUARVMODULE_ERR;
    QM_ZsetRangeStop(key);
    auto &z = key->u.zset;
    if (zslParseLexRange(min, max, &z.lrs) != 0) return QUARVMODULE_ERR;
    z.type = 1;
    z.er = 0;
    if (zsetIsZiplist(key->value)) {
        unsigned char *zl = zsetZiplist(key->value);
        z.current = first ? zzlFirstInLexRange(zl, &z.lrs) : zzlLastInLexRange(zl, &z.lrs);
    } else {
        zskiplist *zsl = zsetSkiplist(key->value);
        z.current = first ? zslFirstInLexRange(zsl, &z.lrs) : zslLastInLexRange(zsl, &z.lrs);
    }
    if (z.current == nullptr) z.er = 1;
    return QUARVMODULE_OK;
}

int QM_ZsetFirstInLexRange(QuarvModuleKey *key, qobj *min, qobj *max) { return zsetInitLexRange(key, min, max, true); }

int QM_ZsetLastInLexRange(QuarvModuleKey *key, qobj *min, qobj *max) { return zsetInitLexRange(key, min, max, false); }

qobj *QM_ZsetRangeCurrentElement(QuarvModuleKey *key, double *score) {
    if (key == nullptr || !isType(key, OBJ_ZSET) || key->u.zset.current == nullptr) return nullptr;
    qobj *str;
    double s;
    if (zsetIsZiplist(key->value)) {
        auto *eptr = static_cast<unsigned char *>(key->u.zset.current);
        str = createObject(OBJ_STRING, ziplistGetObject(eptr));
        s = zzlGetScore(ziplistNext(zsetZiplist(key->value), eptr));
    } else {
        auto *node = static_cast<zskiplistNode *>(key->u.zset.current);
        str = createStringObject(node->ele, sdslen(node->ele));
        s = node->score;
    }
    if (score != nullptr) *score = s;
    return queueString(key->ctx, str);
}

// Moves the range iteration one member on (forward) or back; the member kept when the next one
// is out of range or there is none.
int zsetRangeStep(QuarvModuleKey *key, bool forward) {
    if (key == nullptr || !isType(key, OBJ_ZSET)) return 0;
    auto &z = key->u.zset;
    if (z.type == 0 || z.current == nullptr) return 0;
    void *next = nullptr;
    if (zsetIsZiplist(key->value)) {
        unsigned char *zl = zsetZiplist(key->value);
        auto *eptr = static_cast<unsigned char *>(z.current);
        unsigned char *sptr = ziplistNext(zl, eptr);
        if (forward)
            zzlNext(zl, &eptr, &sptr);
        else
            zzlPrev(zl, &eptr, &sptr);
        if (eptr != nullptr) {
            const bool in = z.type == 2 ? (forward ? zslValueLteMax(zzlGetScore(sptr), &z.rs)
                                                   : zslValueGteMin(zzlGetScore(sptr), &z.rs))
                                        : (forward ? zzlLexValueLteMax(eptr, &z.lrs) : zzlLexValueGteMin(eptr, &z.lrs));
            if (in) next = eptr;
        }
    } else {
        auto *node = static_cast<zskiplistNode *>(z.current);
        zskiplistNode *n = forward ? node->level[0].forward : node->backward;
        if (n != nullptr) {
            const bool in = z.type == 2
                                ? (forward ? zslValueLteMax(n->score, &z.rs) : zslValueGteMin(n->score, &z.rs))
                                : (forward ? zslLexValueLteMax(n->ele, &z.lrs) : zslLexValueGteMin(n->ele, &z.lrs));
            if (in) next = n;
        }
    }
    if (next == nullptr) {
        z.er = 1;
        return 0;
    }
    z.current = next;
    return 1;
}

int QM_ZsetRangeNext(QuarvModuleKey *key) { return zsetRangeStep(key, true); }

int QM_ZsetRangePrev(QuarvModuleKey *key) { return zsetRangeStep(key, false); }

// The next field of a QM_HashSet/QM_HashGet argument list as a new string object; null at the
// closing null. With QUARVMODULE_HASH_CFIELDS the field is a C text, copied here so the hash
// never keeps memory the module owns.
qobj *hashNextField(va_list *ap, int flags) {
    if (flags & QUARVMODULE_HASH_CFIELDS) {
        const char *cfield = va_arg(*ap, const char *);
        return cfield != nullptr ? createRawStringObject(cfield, strlen(cfield)) : nullptr;
    }
    qobj *field = va_arg(*ap, qobj *);
    return field != nullptr ? getDecodedObject(field) : nullptr;
}

constexpr int kHashSetFlags =
    QUARVMODULE_HASH_NX | QUARVMODULE_HASH_XX | QUARVMODULE_HASH_CFIELDS | QUARVMODULE_HASH_COUNT_ALL;

int QM_HashSet(QuarvModuleKey *key, int flags, ...) {
    if (key == nullptr || (flags & ~kHashSetFlags)) {
        errno = EINVAL;
        return 0;
    }
    if (key->value != nullptr && key->value->type != OBJ_HASH) {
        errno = ENOTSUP;
        return 0;
    }
    if (!keyWritable(key)) {
        errno = EBADF;
        return 0;
    }
    if (key->value == nullptr) moduleCreateEmptyKey(key, QUARVMODULE_KEYTYPE_HASH);
    qobj *o = key->value;
    int count = 0;
    va_list ap;
    va_start(ap, flags);
    while (qobj *field = hashNextField(&ap, flags)) {
        qobj *value = va_arg(ap, qobj *);
        const int exists = hashTypeExists(o, szFromObj(field));
        if (((flags & QUARVMODULE_HASH_NX) && exists) || ((flags & QUARVMODULE_HASH_XX) && !exists)) {
            decrRefCount(field);
            continue;
        }
        if (value == QUARVMODULE_HASH_DELETE) {
            count += hashTypeDelete(o, szFromObj(field));
            decrRefCount(field);
            continue;
        }
        qobj *dec = getDecodedObject(value);
        qobj *pair[2] = {field, dec};
        hashTypeTryConversion(o, pair, 0, 1);
        const int updated = hashTypeSet(o, szFromObj(field), szFromObj(dec), HASH_SET_COPY);
        if (updated || (flags & QUARVMODULE_HASH_COUNT_ALL)) count++;
        decrRefCount(dec);
        decrRefCount(field);
    }
    va_end(ap);
    moduleDelKeyIfEmpty(key);
    if (count == 0) errno = ENOENT;
    return count;
}

int QM_HashGet(QuarvModuleKey *key, int flags, ...) {
    if (key == nullptr || (key->value != nullptr && key->value->type != OBJ_HASH)) return QUARVMODULE_ERR;
    qobj *o = key->value;
    va_list ap;
    va_start(ap, flags);
    while (qobj *field = hashNextField(&ap, flags)) {
        if (flags & QUARVMODULE_HASH_EXISTS) {
            int *existsptr = va_arg(ap, int *);
            *existsptr = o != nullptr && hashTypeExists(o, szFromObj(field));
        } else {
            auto **valueptr = va_arg(ap, qobj **);
            qobj *v = o != nullptr ? hashTypeGetValueObject(o, szFromObj(field)) : nullptr;
            *valueptr = v != nullptr ? queueString(key->ctx, v) : nullptr;
        }
        decrRefCount(field);
    }
    va_end(ap);
    return QUARVMODULE_OK;
}

stream *streamOf(const QuarvModuleKey *key) { return static_cast<stream *>(ptrFromObj(key->value)); }

// The common refusals of the stream calls: 0 when the call may go on, else -1 with errno set.
int streamCheck(const QuarvModuleKey *key, bool write) {
    if (key == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (!isType(key, OBJ_STREAM)) {
        errno = ENOTSUP;
        return -1;
    }
    if (write && !keyWritable(key)) {
        errno = EBADF;
        return -1;
    }
    return 0;
}

int QM_StreamAdd(QuarvModuleKey *key, int flags, QuarvModuleStreamID *id, qobj **argv, long numfields) {
    const bool autoid = (flags & QUARVMODULE_STREAM_ADD_AUTOID) != 0;
    if (key == nullptr || (numfields != 0 && argv == nullptr) || (flags & ~QUARVMODULE_STREAM_ADD_AUTOID) ||
        (!autoid && id == nullptr) || numfields < 0) {
        errno = EINVAL;
        return QUARVMODULE_ERR;
    }
    if (key->value != nullptr && key->value->type != OBJ_STREAM) {
        errno = ENOTSUP;
        return QUARVMODULE_ERR;
    }
    if (!keyWritable(key)) {
        errno = EBADF;
        return QUARVMODULE_ERR;
    }
    if (!autoid && id->ms == 0 && id->seq == 0) {
        errno = EDOM;
        return QUARVMODULE_ERR;
    }
    const bool created = key->value == nullptr;
    if (created) moduleCreateEmptyKey(key, QUARVMODULE_KEYTYPE_STREAM);
    stream *s = streamOf(key);
    if (isMaxID(s->last_id)) {
        errno = EFBIG;
        return QUARVMODULE_ERR;
    }
    streamID use_id, added;
    if (!autoid) use_id = streamID{id->ms, id->seq};
    if (streamAppendItem(s, argv, numfields, &added, autoid ? nullptr : &use_id) == -1) {
        const int err = errno;
        // A refused first entry leaves no empty stream behind.
        if (created) moduleDelKeyIfEmpty(key);
        errno = err;
        return QUARVMODULE_ERR;
    }
    // A new key wakes blocked readers when added; an existing one when the handle closes.
    if (!created) key->u.stream.signalready = 1;
    if (id != nullptr) {
        id->ms = added.ms;
        id->seq = added.seq;
    }
    return QUARVMODULE_OK;
}

int QM_StreamDelete(QuarvModuleKey *key, QuarvModuleStreamID *id) {
    if (id == nullptr) {
        errno = EINVAL;
        return QUARVMODULE_ERR;
    }
    if (streamCheck(key, true) != 0) return QUARVMODULE_ERR;
    if (key->iter != nullptr) {
        errno = EBADF;
        return QUARVMODULE_ERR;
    }
    const streamID sid{id->ms, id->seq};
    if (!streamDeleteItem(streamOf(key), &sid)) {
        errno = ENOENT;
        return QUARVMODULE_ERR;
    }
    return QUARVMODULE_OK;
}

int QM_StreamIteratorStart(QuarvModuleKey *key, int flags, QuarvModuleStreamID *start, QuarvModuleStreamID *end) {
    constexpr int kFlags = QUARVMODULE_STREAM_ITERATOR_EXCLUSIVE | QUARVMODULE_STREAM_ITERATOR_REVERSE;
    if (key == nullptr || (flags & ~kFlags)) {
        errno = EINVAL;
        return QUARVMODULE_ERR;
    }
    if (streamCheck(key, false) != 0) return QUARVMODULE_ERR;
    if (key->iter != nullptr) {
        errno = EBADF;
        return QUARVMODULE_ERR;
    }
    const bool exclusive = (flags & QUARVMODULE_STREAM_ITERATOR_EXCLUSIVE) != 0;
    streamID lower{0, 0}, upper{0, 0};
    if (start != nullptr) {
        lower = streamID{start->ms, start->seq};
        if (exclusive && streamIncrID(&lower) != 0) {
            errno = EDOM;
            return QUARVMODULE_ERR;
        }
    }
    if (end != nullptr) {
        upper = streamID{end->ms, end->seq};
        if (exclusive && streamDecrID(&upper) != 0) {
            errno = EDOM;
            return QUARVMODULE_ERR;
        }
    }
    key->iter = static_cast<streamIterator *>(zmalloc(sizeof(streamIterator)));
    streamIteratorStart(key->iter, streamOf(key), start != nullptr ? &lower : nullptr,
                        end != nullptr ? &upper : nullptr, (flags & QUARVMODULE_STREAM_ITERATOR_REVERSE) ? 1 : 0);
    key->u.stream.currentid = streamID{0, 0};
    key->u.stream.numfieldsleft = 0;
    return QUARVMODULE_OK;
}

// The iterator checks shared by the calls that need one running.
int streamIterCheck(const QuarvModuleKey *key, bool write) {
    if (streamCheck(key, write) != 0) return -1;
    if (key->iter == nullptr) {
        errno = EBADF;
        return -1;
    }
    return 0;
}

int QM_StreamIteratorStop(QuarvModuleKey *key) {
    if (streamIterCheck(key, false) != 0) return QUARVMODULE_ERR;
    streamIteratorStop(key->iter);
    zfree(key->iter);
    key->iter = nullptr;
    return QUARVMODULE_OK;
}

int QM_StreamIteratorNextID(QuarvModuleKey *key, QuarvModuleStreamID *id, long *numfields) {
    if (streamIterCheck(key, false) != 0) return QUARVMODULE_ERR;
    auto &st = key->u.stream;
    // The stream iterator moves on only once the current entry's fields are read.
    while (st.numfieldsleft > 0) {
        unsigned char *f, *v;
        int64_t fl, vl;
        streamIteratorGetField(key->iter, &f, &v, &fl, &vl);
        st.numfieldsleft--;
    }
    streamID sid;
    int64_t nf;
    if (!streamIteratorGetID(key->iter, &sid, &nf)) {
        st.currentid = streamID{0, 0};
        st.numfieldsleft = 0;
        errno = ENOENT;
        return QUARVMODULE_ERR;
    }
    st.currentid = sid;
    st.numfieldsleft = nf;
    if (id != nullptr) {
        id->ms = sid.ms;
        id->seq = sid.seq;
    }
    if (numfields != nullptr) *numfields = static_cast<long>(nf);
    return QUARVMODULE_OK;
}

int QM_StreamIteratorNextField(QuarvModuleKey *key, qobj **field_ptr, qobj **value_ptr) {
    if (streamIterCheck(key, false) != 0) return QUARVMODULE_ERR;
    auto &st = key->u.stream;
    if (st.numfieldsleft <= 0) {
        errno = ENOENT;
        return QUARVMODULE_ERR;
    }
    unsigned char *f, *v;
    int64_t fl, vl;
    streamIteratorGetField(key->iter, &f, &v, &fl, &vl);
    st.numfieldsleft--;
    if (field_ptr != nullptr)
        *field_ptr = queueString(key->ctx, createRawStringObject(reinterpret_cast<char *>(f), fl));
    if (value_ptr != nullptr)
        *value_ptr = queueString(key->ctx, createRawStringObject(reinterpret_cast<char *>(v), vl));
    return QUARVMODULE_OK;
}

int QM_StreamIteratorDelete(QuarvModuleKey *key) {
    if (streamIterCheck(key, true) != 0) return QUARVMODULE_ERR;
    auto &st = key->u.stream;
    if (st.currentid.ms == 0 && st.currentid.seq == 0) {
        errno = ENOENT;
        return QUARVMODULE_ERR;
    }
    streamIteratorRemoveEntry(key->iter, &st.currentid);
    st.currentid = streamID{0, 0};
    st.numfieldsleft = 0;
    return QUARVMODULE_OK;
}

long long QM_StreamTrimByLength(QuarvModuleKey *key, int flags, long long length) {
    if (key == nullptr || (flags & ~QUARVMODULE_STREAM_TRIM_APPROX) || length < 0) {
        errno = EINVAL;
        return -1;
    }
    if (streamCheck(key, true) != 0) return -1;
    return streamTrimByLength(streamOf(key), length, (flags & QUARVMODULE_STREAM_TRIM_APPROX) ? 1 : 0);
}

long long QM_StreamTrimByID(QuarvModuleKey *key, int flags, QuarvModuleStreamID *id) {
    if (key == nullptr || (flags & ~QUARVMODULE_STREAM_TRIM_APPROX) || id == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (streamCheck(key, true) != 0) return -1;
    return streamTrimByID(streamOf(key), streamID{id->ms, id->seq}, (flags & QUARVMODULE_STREAM_TRIM_APPROX) ? 1 : 0);
}

// ---- Module API: dictionaries and scans ----

}  // namespace

struct QuarvModuleDict {
    rax *rt;  // values are the module's pointers, never freed here
};

struct QuarvModuleDictIter {
    QuarvModuleDict *dict;
    raxIterator ri;
};

// The cursor is the full width of the table scan's, so no large table is ever walked twice.
struct QuarvModuleScanCursor {
    unsigned long cursor;
    int done;
};

namespace {

QuarvModuleDict *QM_CreateDict(QuarvModuleCtx *ctx) {
    auto *d = static_cast<QuarvModuleDict *>(zmalloc(sizeof(QuarvModuleDict)));
    d->rt = raxNew();
    if (ctx != nullptr) autoMemoryAdd(ctx, QUARVMODULE_AM_DICT, d);
    return d;
}

}  // namespace

void QM_FreeDict(QuarvModuleCtx *ctx, QuarvModuleDict *d) {
    if (ctx != nullptr) autoMemoryFreed(ctx, QUARVMODULE_AM_DICT, d);
    raxFree(d->rt);
    zfree(d);
}

namespace {

uint64_t QM_DictSize(QuarvModuleDict *d) { return raxSize(d->rt); }

int QM_DictSetC(QuarvModuleDict *d, void *key, size_t keylen, void *ptr) {
    const int added = raxTryInsert(d->rt, static_cast<unsigned char *>(key), keylen, ptr, nullptr);
    return added ? QUARVMODULE_OK : QUARVMODULE_ERR;
}

int QM_DictReplaceC(QuarvModuleDict *d, void *key, size_t keylen, void *ptr) {
    const int added = raxInsert(d->rt, static_cast<unsigned char *>(key), keylen, ptr, nullptr);
    return added ? QUARVMODULE_OK : QUARVMODULE_ERR;
}

int QM_DictSet(QuarvModuleDict *d, qobj *key, void *ptr) {
    return QM_DictSetC(d, szFromObj(key), sdslen(szFromObj(key)), ptr);
}

int QM_DictReplace(QuarvModuleDict *d, qobj *key, void *ptr) {
    return QM_DictReplaceC(d, szFromObj(key), sdslen(szFromObj(key)), ptr);
}

void *QM_DictGetC(QuarvModuleDict *d, void *key, size_t keylen, int *nokey) {
    void *res = raxFind(d->rt, static_cast<unsigned char *>(key), keylen);
    if (nokey != nullptr) *nokey = res == raxNotFound;
    return res == raxNotFound ? nullptr : res;
}

void *QM_DictGet(QuarvModuleDict *d, qobj *key, int *nokey) {
    return QM_DictGetC(d, szFromObj(key), sdslen(szFromObj(key)), nokey);
}

int QM_DictDelC(QuarvModuleDict *d, void *key, size_t keylen, void *oldval) {
    const int removed = raxRemove(d->rt, static_cast<unsigned char *>(key), keylen, static_cast<void **>(oldval));
    return removed ? QUARVMODULE_OK : QUARVMODULE_ERR;
}

int QM_DictDel(QuarvModuleDict *d, qobj *key, void *oldval) {
    return QM_DictDelC(d, szFromObj(key), sdslen(szFromObj(key)), oldval);
}

QuarvModuleDictIter *QM_DictIteratorStartC(QuarvModuleDict *d, const char *op, void *key, size_t keylen) {
    auto *di = static_cast<QuarvModuleDictIter *>(zmalloc(sizeof(QuarvModuleDictIter)));
    di->dict = d;
    raxStart(&di->ri, d->rt);
    raxSeek(&di->ri, op, static_cast<unsigned char *>(key), keylen);
    return di;
}

QuarvModuleDictIter *QM_DictIteratorStart(QuarvModuleDict *d, const char *op, qobj *key) {
    return QM_DictIteratorStartC(d, op, szFromObj(key), sdslen(szFromObj(key)));
}

void QM_DictIteratorStop(QuarvModuleDictIter *di) {
    raxStop(&di->ri);
    zfree(di);
}

int QM_DictIteratorReseekC(QuarvModuleDictIter *di, const char *op, void *key, size_t keylen) {
    return raxSeek(&di->ri, op, static_cast<unsigned char *>(key), keylen);
}

int QM_DictIteratorReseek(QuarvModuleDictIter *di, const char *op, qobj *key) {
    return QM_DictIteratorReseekC(di, op, szFromObj(key), sdslen(szFromObj(key)));
}

namespace {

void *dictIterStep(QuarvModuleDictIter *di, int (*step)(raxIterator *), size_t *keylen, void **dataptr) {
    // The tree reports its end with errno 0 and a failed allocation with ENOMEM.
    errno = 0;
    if (!step(&di->ri)) return nullptr;
    if (keylen != nullptr) *keylen = di->ri.key_len;
    if (dataptr != nullptr) *dataptr = di->ri.data;
    return di->ri.key;
}

qobj *dictIterStepString(QuarvModuleCtx *ctx, QuarvModuleDictIter *di, int (*step)(raxIterator *),
                         void **dataptr) {
    size_t keylen;
    void *key = dictIterStep(di, step, &keylen, dataptr);
    return key != nullptr ? QM_CreateString(ctx, static_cast<const char *>(key), keylen) : nullptr;
}

}  // namespace

void *QM_DictNextC(QuarvModuleDictIter *di, size_t *keylen, void **dataptr) {
    return dictIterStep(di, raxNext, keylen, dataptr);
}

void *QM_DictPrevC(QuarvModuleDictIter *di, size_t *keylen, void **dataptr) {
    return dictIterStep(di, raxPrev, keylen, dataptr);
}

qobj *QM_DictNext(QuarvModuleCtx *ctx, QuarvModuleDictIter *di, void **dataptr) {
    return dictIterStepString(ctx, di, raxNext, dataptr);
}

qobj *QM_DictPrev(QuarvModuleCtx *ctx, QuarvModuleDictIter *di, void **dataptr) {
    return dictIterStepString(ctx, di, raxPrev, dataptr);
}

int QM_DictCompareC(QuarvModuleDictIter *di, const char *op, void *key, size_t keylen) {
    if (raxEOF(&di->ri)) return QUARVMODULE_ERR;
    const int res = raxCompare(&di->ri, op, static_cast<unsigned char *>(key), keylen);
    return res ? QUARVMODULE_OK : QUARVMODULE_ERR;
}

int QM_DictCompare(QuarvModuleDictIter *di, const char *op, qobj *key) {
    return QM_DictCompareC(di, op, szFromObj(key), sdslen(szFromObj(key)));
}

QuarvModuleScanCursor *QM_ScanCursorCreate() {
    return static_cast<QuarvModuleScanCursor *>(zcalloc(sizeof(QuarvModuleScanCursor)));
}

void QM_ScanCursorRestart(QuarvModuleScanCursor *cursor) {
    cursor->cursor = 0;
    cursor->done = 0;
}

void QM_ScanCursorDestroy(QuarvModuleScanCursor *cursor) {
    if (cursor != nullptr) zfree(cursor);
}

int QM_Scan(QuarvModuleCtx *ctx, QuarvModuleScanCursor *cursor, QuarvModuleScanCB fn, void *privdata) {
    if (cursor->done) {
        errno = ENOENT;
        return 0;
    }
    quarvDb *db = ctx->client->db;
    errno = 0;
    if (db->size() == 0) {
        cursor->cursor = 0;
        cursor->done = 1;
        return 0;
    }
    // The names of one step are collected first, so that the callback runs outside the walk.
    list *keys = listCreate();
    cursor->cursor = db->scan_threadsafe(cursor->cursor, 1, nullptr, keys);
    listNode *ln;
    while ((ln = listFirst(keys)) != nullptr) {
        auto *name = static_cast<qobj *>(listNodeValue(ln));
        listDelNode(keys, ln);
        dict_iter itr = db->find(name);
        if (itr) {
            QuarvModuleKey key{};
            key.ctx = ctx;
            key.db = db;
            key.key = name;
            incrRefCount(name);
            key.value = static_cast<qobj *>(itr.val());
            key.mode = QUARVMODULE_READ;
            moduleZsetKeyReset(&key);
            fn(ctx, name, &key, privdata);
            moduleCloseKey(&key);
        }
        decrRefCount(name);
    }
    listRelease(keys);
    errno = 0;
    if (cursor->cursor != 0) return 1;
    cursor->done = 1;
    return 0;
}

namespace {

struct scanKeyState {
    QuarvModuleKey *key;
    QuarvModuleScanKeyCB fn;
    void *privdata;
};

// Hands one element to the module and releases the strings after it returns.
void scanKeyEmit(const scanKeyState &st, qobj *field, qobj *value) {
    st.fn(st.key, field, value, st.privdata);
    decrRefCount(field);
    if (value != nullptr) decrRefCount(value);
}

void scanKeyCallback(void *privdata, const dictEntry *de) {
    const auto *st = static_cast<scanKeyState *>(privdata);
    const qobj *o = st->key->value;
    const sds field = static_cast<sds>(dictGetKey(de));
    qobj *value = nullptr;
    if (o->type == OBJ_HASH) {
        const sds v = static_cast<sds>(dictGetVal(de));
        value = createStringObject(v, sdslen(v));
    } else if (o->type == OBJ_ZSET) {
        value = createStringObjectFromLongDouble(*static_cast<double *>(dictGetVal(de)), 0);
    }
    scanKeyEmit(*st, createStringObject(field, sdslen(field)), value);
}

qobj *ziplistEntryString(unsigned char *p) {
    unsigned char *vstr;
    unsigned int vlen;
    long long vll;
    ziplistGet(p, &vstr, &vlen, &vll);
    return vstr != nullptr ? createStringObject(reinterpret_cast<char *>(vstr), vlen)
                           : createStringObjectFromLongLong(vll);
}

}  // namespace

int QM_ScanKey(QuarvModuleKey *key, QuarvModuleScanCursor *cursor, QuarvModuleScanKeyCB fn, void *privdata) {
    if (key == nullptr || key->value == nullptr ||
        (key->value->type != OBJ_SET && key->value->type != OBJ_HASH && key->value->type != OBJ_ZSET)) {
        errno = EINVAL;
        return 0;
    }
    if (cursor->done) {
        errno = ENOENT;
        return 0;
    }
    qobj *o = key->value;
    const scanKeyState st{key, fn, privdata};
    dict *ht = nullptr;
    if (o->encoding == OBJ_ENCODING_HT)
        ht = static_cast<dict *>(ptrFromObj(o));
    else if (o->type == OBJ_ZSET && o->encoding == OBJ_ENCODING_SKIPLIST)
        ht = static_cast<zset *>(ptrFromObj(o))->dict;
    errno = 0;
    if (ht != nullptr) {
        cursor->cursor = dictScan(ht, cursor->cursor, scanKeyCallback, nullptr, const_cast<scanKeyState *>(&st));
        if (cursor->cursor != 0) return 1;
        cursor->done = 1;
        return 0;
    }
    // A compact encoding is small: reported whole in one call.
    if (o->encoding == OBJ_ENCODING_INTSET) {
        int64_t ll;
        for (uint32_t pos = 0; intsetGet(static_cast<intset *>(ptrFromObj(o)), pos, &ll); pos++)
            scanKeyEmit(st, createStringObjectFromLongLong(ll), nullptr);
    } else {
        serverAssert(o->encoding == OBJ_ENCODING_ZIPLIST);
        unsigned char *zl = static_cast<unsigned char *>(ptrFromObj(o));
        unsigned char *p = ziplistIndex(zl, 0);
        while (p != nullptr) {
            qobj *field = ziplistEntryString(p);
            p = ziplistNext(zl, p);
            serverAssert(p != nullptr);
            qobj *value = ziplistEntryString(p);
            p = ziplistNext(zl, p);
            scanKeyEmit(st, field, value);
        }
    }
    cursor->cursor = 1;
    cursor->done = 1;
    errno = 0;
    return 0;
}

// ---- Module API: data types, value I/O, digests and defragmentation ----

// Outside the API functions' anonymous namespace: the rest of the server calls these.
}  // namespace

namespace {

constexpr char kTypeNameCharset[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr int kTypeEncverMax = 1023;

// Item opcodes of a module value's stream.
constexpr int kOpcodeEOF = 0;
constexpr int kOpcodeUint = 2;
constexpr int kOpcodeFloat = 3;
constexpr int kOpcodeDouble = 4;
constexpr int kOpcodeString = 5;

// Lookups by id, filled by the search; entries are never replaced.
struct TypeCacheEntry {
    uint64_t id;
    moduleType *type;
};
TypeCacheEntry s_typeCache[3] = {};

template <typename F>
void forEachLoadedModule(F &&f) {
    if (modules == nullptr) return;
    dictIterator *di = dictGetIterator(modules);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) f(static_cast<QuarvModule *>(dictGetVal(de)));
    dictReleaseIterator(di);
}

void moduleFreeTypes(QuarvModule *module) {
    for (moduleType *mt : module->types) {
        for (TypeCacheEntry &e : s_typeCache) {
            if (e.type == mt) e = TypeCacheEntry{};
        }
        zfree(mt);
    }
    module->types.clear();
}

// A read failed or met another opcode: the handle's error flag when the module handles I/O
// errors or the stream is a client's DUMP payload, else the load cannot go on.
void moduleQDBLoadError(QuarvModuleIO *io) {
    if (io->fDumpPayload || (io->type->module->options & QUARVMODULE_OPTIONS_HANDLE_IO_ERRORS)) {
        io->error = 1;
        return;
    }
    serverPanic("Error loading data from QDB (short read or EOF). Read performed by module '%s' about type '%s' "
                "after reading '%llu' bytes of a value for key named: '%s'.",
                io->type->module->name, io->type->name, static_cast<unsigned long long>(io->bytes),
                io->key != nullptr ? szFromObj(io->key) : "(null)");
}

// False (with the load error handled) when the next item is not `opcode`.
bool loadOpcode(QuarvModuleIO *io, int opcode) {
    if (io->ver != 2) return true;
    const uint64_t got = qdbLoadLen(io->prio, nullptr);
    if (got == static_cast<uint64_t>(opcode)) return true;
    moduleQDBLoadError(io);
    return false;
}

void saveWrote(QuarvModuleIO *io, ssize_t n) {
    if (n == -1) io->error = 1;
    else io->bytes += static_cast<size_t>(n);
}

void saveOpcode(QuarvModuleIO *io, int opcode) { saveWrote(io, qdbSaveLen(io->prio, static_cast<uint64_t>(opcode))); }

}  // namespace

QuarvModuleIO::~QuarvModuleIO() {
    if (ctx != nullptr) {
        moduleFreeContext(ctx);
        delete ctx;
    }
}

uint64_t moduleTypeEncodeId(const char *name, int encver) {
    if (name == nullptr || strlen(name) != 9 || encver < 0 || encver > kTypeEncverMax) return 0;
    uint64_t id = 0;
    for (int j = 0; j < 9; j++) {
        const char *p = strchr(kTypeNameCharset, name[j]);
        if (p == nullptr || name[j] == '\0') return 0;
        id = (id << 6) | static_cast<uint64_t>(p - kTypeNameCharset);
    }
    return (id << 10) | static_cast<uint64_t>(encver);
}

void moduleTypeNameByID(char *name, uint64_t id) {
    id >>= 10;
    for (int j = 8; j >= 0; j--) {
        name[j] = kTypeNameCharset[id & 63];
        id >>= 6;
    }
    name[9] = '\0';
}

const char *moduleTypeModuleName(const moduleType *mt) {
    return (mt != nullptr && mt->module != nullptr) ? mt->module->name : nullptr;
}

moduleType *moduleTypeLookupModuleByName(const char *name) {
    // Only a valid name is compared: a shorter text would be read past its end.
    if (moduleTypeEncodeId(name, 0) == 0) return nullptr;
    moduleType *found = nullptr;
    forEachLoadedModule([&](QuarvModule *module) {
        for (moduleType *mt : module->types) {
            if (found == nullptr && memcmp(mt->name, name, sizeof(mt->name)) == 0) found = mt;
        }
    });
    return found;
}

moduleType *moduleTypeLookupModuleByID(uint64_t id) {
    for (const TypeCacheEntry &e : s_typeCache) {
        if (e.type != nullptr && e.id == id) return e.type;
    }
    moduleType *found = nullptr;
    forEachLoadedModule([&](QuarvModule *module) {
        for (moduleType *mt : module->types) {
            if (found == nullptr && (mt->id >> 10) == (id >> 10)) found = mt;
        }
    });
    if (found != nullptr) {
        for (TypeCacheEntry &e : s_typeCache) {
            if (e.type == nullptr) {
                e = TypeCacheEntry{id, found};
                break;
            }
        }
    }
    return found;
}

int moduleAllDatatypesHandleErrors() {
    int all = 1;
    forEachLoadedModule([&](QuarvModule *module) {
        if (!module->types.empty() && !(module->options & QUARVMODULE_OPTIONS_HANDLE_IO_ERRORS)) all = 0;
    });
    return all;
}

moduleType *QM_CreateDataType(QuarvModuleCtx *ctx, const char *name, int encver, void *typemethods_ptr) {
    const uint64_t id = moduleTypeEncodeId(name, encver);
    if (id == 0 || ctx->module == nullptr) return nullptr;
    // The type may be registered from OnLoad, before its module is in the table.
    if (moduleTypeLookupModuleByName(name) != nullptr) return nullptr;
    for (moduleType *mt : ctx->module->types) {
        if (memcmp(mt->name, name, sizeof(mt->name)) == 0) return nullptr;
    }
    const auto *tms = static_cast<const QuarvModuleTypeMethods *>(typemethods_ptr);
    if (tms == nullptr || tms->version == 0) return nullptr;
    // A value an MVCC snapshot still holds is copied before a write: without copy, or both
    // halves of its stored form, such a value could not be written to.
    const bool fCopy = tms->version >= 3 && tms->copy != nullptr;
    if (!fCopy && (tms->qdb_save == nullptr || tms->qdb_load == nullptr)) return nullptr;

    auto *mt = static_cast<moduleType *>(zcalloc(sizeof(moduleType)));
    mt->id = id;
    mt->module = ctx->module;
    mt->qdb_load = tms->qdb_load;
    mt->qdb_save = tms->qdb_save;
    mt->aof_rewrite = tms->aof_rewrite;
    mt->mem_usage = tms->mem_usage;
    mt->digest = tms->digest;
    mt->free = tms->free;
    if (tms->version >= 2) {
        mt->aux_load = tms->aux_load;
        mt->aux_save = tms->aux_save;
        mt->aux_save_triggers = tms->aux_save_triggers;
    }
    if (tms->version >= 3) {
        mt->free_effort = tms->free_effort;
        mt->unlink = tms->unlink;
        mt->copy = tms->copy;
        mt->defrag = tms->defrag;
    }
    memcpy(mt->name, name, sizeof(mt->name));
    ctx->module->types.push_back(mt);
    return mt;
}

int QM_GetTypeMethodVersion() { return QUARVMODULE_TYPE_METHOD_VERSION; }

int QM_ModuleTypeSetValue(QuarvModuleKey *key, moduleType *mt, void *value) {
    if (!keyWritable(key) || key->iter != nullptr || mt == nullptr) return QUARVMODULE_ERR;
    QM_DeleteKey(key);
    qobj *o = createModuleObject(mt, value);
    // The modified-key signal comes when the handle is closed.
    genericSetKey(key->ctx->client, key->db, key->key, o, 0 /*keepttl*/, 0 /*signal*/);
    decrRefCount(o);
    refreshKeyValue(key);
    return QUARVMODULE_OK;
}

int QM_ModuleTypeReplaceValue(QuarvModuleKey *key, moduleType *mt, void *new_value, void **old_value) {
    if (!keyWritable(key) || key->iter != nullptr || key->value == nullptr || key->value->type != OBJ_MODULE)
        return QUARVMODULE_ERR;
    auto *mv = static_cast<moduleValue *>(ptrFromObj(key->value));
    if (mv->type != mt) return QUARVMODULE_ERR;
    if (old_value != nullptr) *old_value = mv->value;
    mv->value = new_value;
    return QUARVMODULE_OK;
}

moduleType *QM_ModuleTypeGetType(QuarvModuleKey *key) {
    if (key == nullptr || key->value == nullptr || key->value->type != OBJ_MODULE) return nullptr;
    return static_cast<moduleValue *>(ptrFromObj(key->value))->type;
}

void *QM_ModuleTypeGetValue(QuarvModuleKey *key) {
    if (key == nullptr || key->value == nullptr || key->value->type != OBJ_MODULE) return nullptr;
    return static_cast<moduleValue *>(ptrFromObj(key->value))->value;
}

int QM_IsIOError(QuarvModuleIO *io) { return io->error; }

void QM_SaveUnsigned(QuarvModuleIO *io, uint64_t value) {
    if (io->error) return;
    saveOpcode(io, kOpcodeUint);
    if (!io->error) saveWrote(io, qdbSaveLen(io->prio, value));
}

uint64_t QM_LoadUnsigned(QuarvModuleIO *io) {
    if (io->error || !loadOpcode(io, kOpcodeUint)) return 0;
    int isencoded = 0;
    uint64_t value = 0;
    if (qdbLoadLenByRef(io->prio, &isencoded, &value) == -1) {
        moduleQDBLoadError(io);
        return 0;
    }
    return value;
}

void QM_SaveSigned(QuarvModuleIO *io, int64_t value) { QM_SaveUnsigned(io, static_cast<uint64_t>(value)); }

int64_t QM_LoadSigned(QuarvModuleIO *io) { return static_cast<int64_t>(QM_LoadUnsigned(io)); }

void QM_SaveString(QuarvModuleIO *io, qobj *s) {
    if (io->error) return;
    saveOpcode(io, kOpcodeString);
    if (!io->error) saveWrote(io, qdbSaveStringObject(io->prio, s));
}

void QM_SaveStringBuffer(QuarvModuleIO *io, const char *str, size_t len) {
    if (io->error) return;
    saveOpcode(io, kOpcodeString);
    if (!io->error) saveWrote(io, qdbSaveRawString(io->prio, reinterpret_cast<const unsigned char *>(str), len));
}

qobj *QM_LoadString(QuarvModuleIO *io) {
    if (io->error || !loadOpcode(io, kOpcodeString)) return nullptr;
    qobj *s = qdbLoadStringObject(io->prio);
    if (s == nullptr) moduleQDBLoadError(io);
    return s;
}

char *QM_LoadStringBuffer(QuarvModuleIO *io, size_t *lenptr) {
    if (io->error || !loadOpcode(io, kOpcodeString)) return nullptr;
    size_t len = 0;
    auto *buf = static_cast<char *>(qdbGenericLoadStringObject(io->prio, QDB_LOAD_PLAIN, &len));
    if (buf == nullptr) {
        moduleQDBLoadError(io);
        return nullptr;
    }
    if (lenptr != nullptr) *lenptr = len;
    return buf;
}

void QM_SaveDouble(QuarvModuleIO *io, double value) {
    if (io->error) return;
    saveOpcode(io, kOpcodeDouble);
    if (!io->error) saveWrote(io, qdbSaveBinaryDoubleValue(io->prio, value));
}

double QM_LoadDouble(QuarvModuleIO *io) {
    if (io->error || !loadOpcode(io, kOpcodeDouble)) return 0;
    double value = 0;
    if (qdbLoadBinaryDoubleValue(io->prio, &value) == -1) {
        moduleQDBLoadError(io);
        return 0;
    }
    return value;
}

void QM_SaveFloat(QuarvModuleIO *io, float value) {
    if (io->error) return;
    saveOpcode(io, kOpcodeFloat);
    if (!io->error) saveWrote(io, qdbSaveBinaryFloatValue(io->prio, value));
}

float QM_LoadFloat(QuarvModuleIO *io) {
    if (io->error || !loadOpcode(io, kOpcodeFloat)) return 0;
    float value = 0;
    if (qdbLoadBinaryFloatValue(io->prio, &value) == -1) {
        moduleQDBLoadError(io);
        return 0;
    }
    return value;
}

void QM_SaveLongDouble(QuarvModuleIO *io, long double value) {
    if (io->error) return;
    char buf[MAX_LONG_DOUBLE_CHARS];
    int len;
    if (std::isinf(value))
        len = snprintf(buf, sizeof(buf), "%s", value > 0 ? "inf" : "-inf");
    else
        len = snprintf(buf, sizeof(buf), "%La", value);
    QM_SaveStringBuffer(io, buf, static_cast<size_t>(len));
}

long double QM_LoadLongDouble(QuarvModuleIO *io) {
    size_t len = 0;
    char *s = QM_LoadStringBuffer(io, &len);
    if (s == nullptr) return 0;
    long double value = 0;
    if (len == 0 || len >= MAX_LONG_DOUBLE_CHARS || !string2ld(s, len, &value)) value = 0;
    zfree(s);
    return value;
}

const qobj *QM_GetKeyNameFromIO(QuarvModuleIO *io) { return io->key; }

QuarvModuleCtx *QM_GetContextFromIO(QuarvModuleIO *io) {
    if (io->ctx == nullptr) io->ctx = new QuarvModuleCtx(io->type->module, nullptr, 0);
    return io->ctx;
}

void QM_LogIOError(QuarvModuleIO *io, const char *levelstr, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    moduleLogRaw(io->type->module, levelstr, fmt, ap);
    va_end(ap);
}

void QM_EmitAOF(QuarvModuleIO *io, const char *cmdname, const char *fmt, ...) {
    if (io->error) return;
    if (lookupCommandByCStringIn(g_pserver->commands, cmdname) == nullptr) {
        serverLog(LL_WARNING, "Fatal: AOF method for module data type '%s' tried to emit unknown command '%s'",
                  io->type->name, cmdname);
        io->error = 1;
        errno = EINVAL;
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    int argc = 0;
    qobj **argv = moduleCreateArgvFromUserFormat(cmdname, fmt, &argc, nullptr, ap);
    va_end(ap);
    if (argv == nullptr) {
        serverLog(LL_WARNING,
                  "Fatal: AOF method for module data type '%s' tried to call QuarvModule_EmitAOF() with wrong "
                  "format specifiers '%s'",
                  io->type->name, fmt);
        io->error = 1;
        errno = EINVAL;
        return;
    }
    if (rioWriteBulkCount(io->prio, '*', argc) == 0) io->error = 1;
    for (int j = 0; j < argc; j++) {
        if (!io->error) {
            qobj *arg = getDecodedObject(argv[j]);
            if (rioWriteBulkString(io->prio, szFromObj(arg), sdslen(szFromObj(arg))) == 0) io->error = 1;
            decrRefCount(arg);
        }
        decrRefCount(argv[j]);
    }
    zfree(argv);
}

qobj *QM_SaveDataTypeToString(QuarvModuleCtx *ctx, void *data, const moduleType *mt) {
    rio payload;
    rioInitWithBuffer(&payload, sdsempty());
    int error;
    {
        QuarvModuleIO io(&payload, const_cast<moduleType *>(mt), nullptr);
        mt->qdb_save(&io, data);
        error = io.error;
    }
    if (error) {
        sdsfree(payload.io.buffer.ptr);
        return nullptr;
    }
    qobj *str = createObject(OBJ_STRING, payload.io.buffer.ptr);
    if (ctx != nullptr) autoMemoryAdd(ctx, QUARVMODULE_AM_STRING, str);
    return str;
}

void *QM_LoadDataTypeFromString(const qobj *str, const moduleType *mt) {
    qobj *dec = getDecodedObject(const_cast<qobj *>(str));
    rio payload;
    rioInitWithConstBuffer(&payload, szFromObj(dec), sdslen(szFromObj(dec)));
    void *value;
    {
        QuarvModuleIO io(&payload, const_cast<moduleType *>(mt), nullptr);
        value = mt->qdb_load(&io, 0);
    }
    decrRefCount(dec);
    return value;
}

void QM_DigestAddStringBuffer(QuarvModuleDigest *md, const char *ele, size_t len) { mixDigest(md->o, ele, len); }

void QM_DigestAddLongLong(QuarvModuleDigest *md, long long ll) {
    char buf[LONG_STR_SIZE];
    const int len = ll2string(buf, sizeof(buf), ll);
    mixDigest(md->o, buf, static_cast<size_t>(len));
}

void QM_DigestEndSequence(QuarvModuleDigest *md) {
    xorDigest(md->x, md->o, sizeof(md->o));
    memset(md->o, 0, sizeof(md->o));
}

int QM_RegisterDefragFunc(QuarvModuleCtx *ctx, QuarvModuleDefragFunc cb) {
    ctx->module->defrag_cb = reinterpret_cast<void *>(cb);
    return QUARVMODULE_OK;
}

void *QM_DefragAlloc(QuarvModuleDefragCtx *ctx, void *ptr) {
    void *moved = activeDefragAlloc(ptr);
    if (moved != nullptr) ctx->defragged++;
    return moved;
}

qobj *QM_DefragQuarvModuleString(QuarvModuleDefragCtx *ctx, qobj *str) {
    return activeDefragStringOb(str, &ctx->defragged);
}

int QM_DefragShouldStop(QuarvModuleDefragCtx *ctx) { return ctx->endtime != 0 && ustime() > ctx->endtime; }

int QM_DefragCursorSet(QuarvModuleDefragCtx *ctx, unsigned long cursor) {
    if (ctx->cursor == nullptr) return QUARVMODULE_ERR;
    *ctx->cursor = cursor;
    return QUARVMODULE_OK;
}

int QM_DefragCursorGet(QuarvModuleDefragCtx *ctx, unsigned long *cursor) {
    if (ctx->cursor == nullptr) return QUARVMODULE_ERR;
    *cursor = *ctx->cursor;
    return QUARVMODULE_OK;
}

// ---- Module values in the rest of the server ----

qobj *moduleTypeDupOrReply(client *c, qobj *fromkey, qobj *tokey, const moduleValue *mv) {
    if (mv->type->copy == nullptr) {
        addReplyError(c, "not supported for this module key");
        return nullptr;
    }
    void *copy = mv->type->copy(fromkey, tokey, mv->value);
    if (copy == nullptr) {
        addReplyError(c, "module key failed to copy");
        return nullptr;
    }
    return createModuleObject(mv->type, copy);
}

qobj *moduleTypeDupForCopyUp(const qobj *o) {
    const auto *mv = static_cast<const moduleValue *>(ptrFromObj(o));
    moduleType *mt = mv->type;
    if (mt->copy != nullptr) {
        void *copy = mt->copy(nullptr, nullptr, mv->value);
        return copy != nullptr ? createModuleObject(mt, copy) : nullptr;
    }
    // The stored form round trip, with the encoding version the type was registered with.
    rio out;
    rioInitWithBuffer(&out, sdsempty());
    int error;
    {
        QuarvModuleIO io(&out, mt, nullptr);
        mt->qdb_save(&io, mv->value);
        error = io.error;
    }
    void *copy = nullptr;
    if (!error) {
        rio in;
        rioInitWithConstBuffer(&in, out.io.buffer.ptr, sdslen(out.io.buffer.ptr));
        QuarvModuleIO io(&in, mt, nullptr);
        io.fDumpPayload = true;  // memory the server wrote: a failure is the type's, reported as null
        copy = mt->qdb_load(&io, static_cast<int>(mt->id & kTypeEncverMax));
        if (copy != nullptr && io.error) {
            if (mt->free != nullptr) mt->free(copy);
            copy = nullptr;
        }
    }
    sdsfree(out.io.buffer.ptr);
    return copy != nullptr ? createModuleObject(mt, copy) : nullptr;
}

void moduleNotifyKeyUnlink(qobj *key, qobj *val) {
    if (val == nullptr || val->type != OBJ_MODULE) return;
    const auto *mv = static_cast<const moduleValue *>(ptrFromObj(val));
    if (mv->type->unlink != nullptr) mv->type->unlink(key, mv->value);
}

const char *moduleValueTypeName(const moduleValue *mv) { return mv->type->name; }

void moduleFreeValue(moduleValue *mv) {
    if (mv->type->free != nullptr) mv->type->free(mv->value);
    zfree(mv);
}

size_t moduleValueMemUsage(const moduleValue *mv) {
    return mv->type->mem_usage != nullptr ? mv->type->mem_usage(mv->value) : 0;
}

size_t moduleValueFreeEffort(qobj *key, const moduleValue *mv) {
    return mv->type->free_effort != nullptr ? mv->type->free_effort(key, mv->value) : 1;
}

void moduleValueDigest(unsigned char digest[20], const moduleValue *mv) {
    QuarvModuleDigest md;
    memset(&md, 0, sizeof(md));
    if (mv->type->digest != nullptr) mv->type->digest(&md, mv->value);
    // Only finished sequences count.
    xorDigest(digest, md.x, sizeof(md.x));
}

ssize_t qdbSaveModuleValue(rio *r, const moduleValue *mv, const qobj *key) {
    moduleType *mt = mv->type;
    if (mt->qdb_save == nullptr) return -1;
    const ssize_t n = qdbSaveLen(r, mt->id);
    if (n == -1) return -1;
    QuarvModuleIO io(r, mt, const_cast<qobj *>(key));
    io.bytes = static_cast<size_t>(n);
    mt->qdb_save(&io, mv->value);
    saveWrote(&io, qdbSaveLen(r, kOpcodeEOF));
    return io.error ? -1 : static_cast<ssize_t>(io.bytes);
}

qobj *qdbLoadModuleValue(rio *r, int qdbtype, sds key, bool fDumpPayload) {
    const uint64_t moduleid = qdbLoadLen(r, nullptr);
    if (rioGetReadError(r)) {
        qdbReportReadError("Short read module id");
        return nullptr;
    }
    moduleType *mt = moduleTypeLookupModuleByID(moduleid);
    char name[10];
    moduleTypeNameByID(name, moduleid);
    if (mt == nullptr || mt->qdb_load == nullptr) {
        qdbReportCorruptQDB("The QDB file contains module data I can't load: no matching module type '%s'", name);
        return nullptr;
    }
    qobj *keyobj = key != nullptr ? createStringObject(key, sdslen(key)) : nullptr;
    void *value;
    bool fBad;
    {
        QuarvModuleIO io(r, mt, keyobj);
        io.ver = qdbtype == QDB_TYPE_MODULE ? 1 : 2;
        io.fDumpPayload = fDumpPayload;
        value = mt->qdb_load(&io, static_cast<int>(moduleid & kTypeEncverMax));
        fBad = io.error != 0;
        if (!fBad && io.ver == 2) {
            const uint64_t eof = qdbLoadLen(r, nullptr);
            if (eof != kOpcodeEOF) {
                serverLog(LL_WARNING,
                          "The QDB file contains module data for the module type '%s', that the responsible module "
                          "is not able to load. Check for modules log above for additional clues.",
                          name);
                fBad = true;
            }
        }
    }
    if (keyobj != nullptr) decrRefCount(keyobj);
    if (value != nullptr && fBad) {
        // The module returned a value despite the failed read: it is never kept.
        if (mt->free != nullptr) mt->free(value);
        value = nullptr;
    }
    if (value == nullptr) {
        qdbReportCorruptQDB("Module type '%s' could not load a value", name);
        return nullptr;
    }
    return createModuleObject(mt, value);
}

ssize_t qdbSaveModulesAux(rio *r, int when) {
    ssize_t total = 0;
    bool failed = false;
    forEachLoadedModule([&](QuarvModule *module) {
        for (moduleType *mt : module->types) {
            if (failed || mt->aux_save == nullptr || !(mt->aux_save_triggers & when)) continue;
            QuarvModuleIO io(r, mt, nullptr);
            saveWrote(&io, qdbSaveType(r, QDB_OPCODE_MODULE_AUX));
            if (!io.error) saveWrote(&io, qdbSaveLen(r, mt->id));
            if (!io.error) saveWrote(&io, qdbSaveLen(r, 2));
            if (!io.error) saveWrote(&io, qdbSaveLen(r, static_cast<uint64_t>(when)));
            if (!io.error) mt->aux_save(&io, when);
            if (!io.error) saveWrote(&io, qdbSaveLen(r, kOpcodeEOF));
            if (io.error) failed = true;
            else total += static_cast<ssize_t>(io.bytes);
        }
    });
    return failed ? -1 : total;
}

int qdbLoadModuleAux(rio *r) {
    const uint64_t moduleid = qdbLoadLen(r, nullptr);
    const uint64_t version = qdbLoadLen(r, nullptr);
    const uint64_t when = qdbLoadLen(r, nullptr);
    if (rioGetReadError(r)) {
        qdbReportReadError("Short read module aux header");
        return -1;
    }
    char name[10];
    moduleTypeNameByID(name, moduleid);
    moduleType *mt = moduleTypeLookupModuleByID(moduleid);
    if (mt == nullptr || mt->aux_load == nullptr) {
        serverLog(LL_WARNING, "The QDB file contains AUX module data I can't load: no matching module '%s'", name);
        return -1;
    }
    if (version != 2) {
        serverLog(LL_WARNING, "The QDB file contains AUX module data of module '%s' in an unknown framing %llu", name,
                  static_cast<unsigned long long>(version));
        return -1;
    }
    QuarvModuleIO io(r, mt, nullptr);
    const int rc = mt->aux_load(&io, static_cast<int>(moduleid & kTypeEncverMax), static_cast<int>(when));
    if (rc != QUARVMODULE_OK || io.error) {
        serverLog(LL_WARNING, "The QDB file contains AUX module data of module '%s' that it could not load", name);
        return -1;
    }
    if (qdbLoadLen(r, nullptr) != kOpcodeEOF) {
        serverLog(LL_WARNING,
                  "The QDB file contains module AUX data for the module type '%s', that the responsible module is "
                  "not able to load. Check for modules log above for additional clues.",
                  name);
        return -1;
    }
    return 0;
}

int moduleRewriteValue(rio *r, const char *key, const moduleValue *mv) {
    moduleType *mt = mv->type;
    if (mt->aof_rewrite == nullptr) {
        serverLog(LL_WARNING, "The module data type '%s' has no rewrite method (key: %s)", mt->name, key);
        return 0;
    }
    qobj *keyobj = createStringObject(key, strlen(key));
    int error;
    {
        QuarvModuleIO io(r, mt, keyobj);
        mt->aof_rewrite(&io, keyobj, mv->value);
        error = io.error;
    }
    decrRefCount(keyobj);
    if (error) serverLog(LL_WARNING, "The rewrite method of module data type '%s' failed (key: %s)", mt->name, key);
    return error ? 0 : 1;
}

int moduleDefragValue(qobj *key, moduleValue *mv, long *defragged) {
    moduleType *mt = mv->type;
    if (mt->defrag == nullptr) return 1;
    if (mt->free_effort != nullptr) {
        const size_t effort = mt->free_effort(key, mv->value);
        if (effort == 0 || effort > cserver.active_defrag_max_scan_fields) return 0;
    }
    QuarvModuleDefragCtx ctx;
    mt->defrag(&ctx, key, &mv->value);
    *defragged += ctx.defragged;
    return 1;
}

int moduleLateDefrag(qobj *key, moduleValue *mv, unsigned long *cursor, long long endtime, long *defragged) {
    moduleType *mt = mv->type;
    QuarvModuleDefragCtx ctx;
    ctx.endtime = endtime;
    ctx.cursor = cursor;
    const int more = mt->defrag != nullptr ? mt->defrag(&ctx, key, &mv->value) : 0;
    *defragged += ctx.defragged;
    if (more) return 1;
    *cursor = 0;
    return 0;
}

long moduleDefragGlobals() {
    long defragged = 0;
    forEachLoadedModule([&](QuarvModule *module) {
        if (module->defrag_cb == nullptr) return;
        QuarvModuleDefragCtx ctx;
        reinterpret_cast<QuarvModuleDefragFunc>(module->defrag_cb)(&ctx);
        defragged += ctx.defragged;
    });
    return defragged;
}

namespace {

// ---- The API table ----

void moduleRegisterApi(const char *name, void *func) { serverAssert(moduleapi->emplace(name, func).second); }

#define REGISTER_API(name) moduleRegisterApi("QuarvModule_" #name, reinterpret_cast<void *>(QM_##name))

void moduleRegisterCoreAPI() {
    moduleapi = new std::unordered_map<std::string, void *>();
    sharedapi = new std::unordered_map<std::string, SharedAPI>();
    REGISTER_API(Alloc);
    REGISTER_API(Calloc);
    REGISTER_API(Realloc);
    REGISTER_API(Free);
    REGISTER_API(Strdup);
    REGISTER_API(SetModuleAttribs);
    REGISTER_API(IsModuleNameBusy);
    REGISTER_API(AutoMemory);
    REGISTER_API(PoolAlloc);
    REGISTER_API(SetModuleOptions);
    REGISTER_API(MallocSize);
    REGISTER_API(ExportSharedAPI);
    REGISTER_API(GetSharedAPI);
    REGISTER_API(CreateCommand);
    REGISTER_API(IsKeysPositionRequest);
    REGISTER_API(KeyAtPos);
    REGISTER_API(GetCommandKeys);
    REGISTER_API(GetCurrentCommandName);
    REGISTER_API(Replicate);
    REGISTER_API(ReplicateVerbatim);
    REGISTER_API(RegisterCommandFilter);
    REGISTER_API(UnregisterCommandFilter);
    REGISTER_API(CommandFilterArgsCount);
    REGISTER_API(CommandFilterArgGet);
    REGISTER_API(CommandFilterArgInsert);
    REGISTER_API(CommandFilterArgReplace);
    REGISTER_API(CommandFilterArgDelete);
    REGISTER_API(RegisterInfoFunc);
    REGISTER_API(InfoAddSection);
    REGISTER_API(InfoBeginDictField);
    REGISTER_API(InfoEndDictField);
    REGISTER_API(InfoAddFieldString);
    REGISTER_API(InfoAddFieldCString);
    REGISTER_API(InfoAddFieldDouble);
    REGISTER_API(InfoAddFieldLongLong);
    REGISTER_API(InfoAddFieldULongLong);
    REGISTER_API(GetServerInfo);
    REGISTER_API(FreeServerInfo);
    REGISTER_API(ServerInfoGetField);
    REGISTER_API(ServerInfoGetFieldC);
    REGISTER_API(ServerInfoGetFieldSigned);
    REGISTER_API(ServerInfoGetFieldUnsigned);
    REGISTER_API(ServerInfoGetFieldDouble);
    REGISTER_API(Call);
    REGISTER_API(CallReplyProto);
    REGISTER_API(FreeCallReply);
    REGISTER_API(CallReplyInteger);
    REGISTER_API(CallReplyType);
    REGISTER_API(CallReplyLength);
    REGISTER_API(CallReplyArrayElement);
    REGISTER_API(CallReplyStringPtr);
    REGISTER_API(CreateStringFromCallReply);
    REGISTER_API(ReplyWithCallReply);
    REGISTER_API(CreateString);
    REGISTER_API(CreateStringPrintf);
    REGISTER_API(CreateStringFromLongLong);
    REGISTER_API(CreateStringFromDouble);
    REGISTER_API(CreateStringFromLongDouble);
    REGISTER_API(CreateStringFromString);
    REGISTER_API(CreateStringFromStreamID);
    REGISTER_API(FreeString);
    REGISTER_API(StringPtrLen);
    REGISTER_API(RetainString);
    REGISTER_API(HoldString);
    REGISTER_API(StringCompare);
    REGISTER_API(StringToLongLong);
    REGISTER_API(StringToDouble);
    REGISTER_API(StringToLongDouble);
    REGISTER_API(StringToStreamID);
    REGISTER_API(StringAppendBuffer);
    REGISTER_API(WrongArity);
    REGISTER_API(ReplyWithLongLong);
    REGISTER_API(ReplyWithError);
    REGISTER_API(ReplyWithSimpleString);
    REGISTER_API(ReplyWithArray);
    REGISTER_API(ReplyWithNullArray);
    REGISTER_API(ReplyWithEmptyArray);
    REGISTER_API(ReplySetArrayLength);
    REGISTER_API(ReplyWithString);
    REGISTER_API(ReplyWithEmptyString);
    REGISTER_API(ReplyWithVerbatimString);
    REGISTER_API(ReplyWithStringBuffer);
    REGISTER_API(ReplyWithCString);
    REGISTER_API(ReplyWithNull);
    REGISTER_API(ReplyWithDouble);
    REGISTER_API(ReplyWithLongDouble);
    // Cluster messages, fork, users and other services.
    REGISTER_API(RegisterClusterMessageReceiver);
    REGISTER_API(SendClusterMessage);
    REGISTER_API(GetClusterNodeInfo);
    REGISTER_API(GetClusterNodesList);
    REGISTER_API(FreeClusterNodesList);
    REGISTER_API(GetMyClusterID);
    REGISTER_API(GetClusterSize);
    REGISTER_API(SetClusterFlags);
    REGISTER_API(Fork);
    REGISTER_API(SendChildHeartbeat);
    REGISTER_API(ExitFromChild);
    REGISTER_API(KillForkChild);
    REGISTER_API(CreateModuleUser);
    REGISTER_API(SetModuleUserACL);
    REGISTER_API(FreeModuleUser);
    REGISTER_API(AuthenticateClientWithUser);
    REGISTER_API(AuthenticateClientWithACLUser);
    REGISTER_API(DeauthenticateAndCloseClient);
    REGISTER_API(GetClientId);
    REGISTER_API(GetClientInfoById);
    REGISTER_API(GetClientUserNameById);
    REGISTER_API(GetClientCertificate);
    REGISTER_API(PublishMessage);
    REGISTER_API(GetContextFlags);
    REGISTER_API(GetContextFlagsAll);
    REGISTER_API(AvoidReplicaTraffic);
    REGISTER_API(GetUsedMemoryRatio);
    REGISTER_API(GetRandomBytes);
    REGISTER_API(GetRandomHexChars);
    REGISTER_API(Milliseconds);
    REGISTER_API(GetServerVersion);
    REGISTER_API(Log);
    REGISTER_API(_Assert);
    REGISTER_API(LatencyAddSample);
    // Blocked clients, thread-safe contexts and the GIL.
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
    // Timers, server events and keyspace notifications.
    REGISTER_API(CreateTimer);
    REGISTER_API(StopTimer);
    REGISTER_API(GetTimerInfo);
    REGISTER_API(SubscribeToServerEvent);
    REGISTER_API(IsSubEventSupported);
    REGISTER_API(SubscribeToKeyspaceEvents);
    REGISTER_API(NotifyKeyspaceEvent);
    REGISTER_API(GetNotifyKeyspaceEvents);
    REGISTER_API(GetKeyspaceNotificationFlagsAll);
    // Keys, dictionaries and scans.
    REGISTER_API(GetSelectedDb);
    REGISTER_API(SelectDb);
    REGISTER_API(OpenKey);
    REGISTER_API(CloseKey);
    REGISTER_API(KeyType);
    REGISTER_API(ValueLength);
    REGISTER_API(DeleteKey);
    REGISTER_API(UnlinkKey);
    REGISTER_API(GetExpire);
    REGISTER_API(SetExpire);
    REGISTER_API(ResetDataset);
    REGISTER_API(DbSize);
    REGISTER_API(RandomKey);
    REGISTER_API(SignalModifiedKey);
    REGISTER_API(GetKeyNameFromModuleKey);
    REGISTER_API(StringSet);
    REGISTER_API(StringDMA);
    REGISTER_API(StringTruncate);
    REGISTER_API(ListPush);
    REGISTER_API(ListPop);
    REGISTER_API(GetLRU);
    REGISTER_API(SetLRU);
    REGISTER_API(GetLFU);
    REGISTER_API(SetLFU);
    REGISTER_API(CreateDict);
    REGISTER_API(FreeDict);
    REGISTER_API(DictSize);
    REGISTER_API(DictSetC);
    REGISTER_API(DictReplaceC);
    REGISTER_API(DictSet);
    REGISTER_API(DictReplace);
    REGISTER_API(DictGetC);
    REGISTER_API(DictGet);
    REGISTER_API(DictDelC);
    REGISTER_API(DictDel);
    REGISTER_API(DictIteratorStartC);
    REGISTER_API(DictIteratorStart);
    REGISTER_API(DictIteratorStop);
    REGISTER_API(DictIteratorReseekC);
    REGISTER_API(DictIteratorReseek);
    REGISTER_API(DictNextC);
    REGISTER_API(DictPrevC);
    REGISTER_API(DictNext);
    REGISTER_API(DictPrev);
    REGISTER_API(DictCompareC);
    REGISTER_API(DictCompare);
    REGISTER_API(ScanCursorCreate);
    REGISTER_API(ScanCursorRestart);
    REGISTER_API(ScanCursorDestroy);
    REGISTER_API(Scan);
    REGISTER_API(ScanKey);
    // Key API: sorted sets, hashes and streams
    REGISTER_API(ZsetAdd);
    REGISTER_API(ZsetIncrby);
    REGISTER_API(ZsetScore);
    REGISTER_API(ZsetRem);
    REGISTER_API(ZsetRangeStop);
    REGISTER_API(ZsetFirstInScoreRange);
    REGISTER_API(ZsetLastInScoreRange);
    REGISTER_API(ZsetFirstInLexRange);
    REGISTER_API(ZsetLastInLexRange);
    REGISTER_API(ZsetRangeCurrentElement);
    REGISTER_API(ZsetRangeNext);
    REGISTER_API(ZsetRangePrev);
    REGISTER_API(ZsetRangeEndReached);
    REGISTER_API(HashSet);
    REGISTER_API(HashGet);
    REGISTER_API(StreamAdd);
    REGISTER_API(StreamDelete);
    REGISTER_API(StreamIteratorStart);
    REGISTER_API(StreamIteratorStop);
    REGISTER_API(StreamIteratorNextID);
    REGISTER_API(StreamIteratorNextField);
    REGISTER_API(StreamIteratorDelete);
    REGISTER_API(StreamTrimByLength);
    REGISTER_API(StreamTrimByID);
    // Data types, value I/O, digests and defragmentation
    REGISTER_API(CreateDataType);
    REGISTER_API(GetTypeMethodVersion);
    REGISTER_API(ModuleTypeSetValue);
    REGISTER_API(ModuleTypeReplaceValue);
    REGISTER_API(ModuleTypeGetType);
    REGISTER_API(ModuleTypeGetValue);
    REGISTER_API(IsIOError);
    REGISTER_API(SaveUnsigned);
    REGISTER_API(LoadUnsigned);
    REGISTER_API(SaveSigned);
    REGISTER_API(LoadSigned);
    REGISTER_API(SaveString);
    REGISTER_API(SaveStringBuffer);
    REGISTER_API(LoadString);
    REGISTER_API(LoadStringBuffer);
    REGISTER_API(SaveDouble);
    REGISTER_API(LoadDouble);
    REGISTER_API(SaveFloat);
    REGISTER_API(LoadFloat);
    REGISTER_API(SaveLongDouble);
    REGISTER_API(LoadLongDouble);
    REGISTER_API(SaveDataTypeToString);
    REGISTER_API(LoadDataTypeFromString);
    REGISTER_API(EmitAOF);
    REGISTER_API(LogIOError);
    REGISTER_API(GetContextFromIO);
    REGISTER_API(GetKeyNameFromIO);
    REGISTER_API(DigestAddStringBuffer);
    REGISTER_API(DigestAddLongLong);
    REGISTER_API(DigestEndSequence);
    REGISTER_API(RegisterDefragFunc);
    REGISTER_API(DefragAlloc);
    REGISTER_API(DefragQuarvModuleString);
    REGISTER_API(DefragShouldStop);
    REGISTER_API(DefragCursorSet);
    REGISTER_API(DefragCursorGet);
}

#undef REGISTER_API

// ---- Teardown ----

// Removes every row of `module` from the command tables and disarms it.
void moduleUnregisterCommands(QuarvModule *module) {
    std::vector<quarvCommand *> rows;
    dictIterator *di = dictGetIterator(g_pserver->commands);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        auto *row = static_cast<quarvCommand *>(dictGetVal(de));
        if (row->proc == QuarvModuleCommandDispatcher && row->module_proxy->module == module) rows.push_back(row);
    }
    dictReleaseIterator(di);
    if (rows.empty()) return;
    publishCommandTables(nullptr, nullptr, rows);
    for (quarvCommand *row : rows) {
        // Only a thread holding the lock runs a module row's handler or asks it for keys;
        // readers off the lock look at its flags, which therefore never change.
        row->proc = disarmedCommandProc;
        row->getkeys_proc = nullptr;
        delete row->module_proxy;
        row->module_proxy = nullptr;
        s_disarmedRows.push_back(row);
    }
}

void moduleUnregisterFilters(QuarvModule *module) {
    for (QuarvModuleCommandFilter *filter : module->filters) {
        auto it = std::find(moduleCommandFilters.begin(), moduleCommandFilters.end(), filter);
        if (it != moduleCommandFilters.end()) moduleCommandFilters.erase(it);
        s_filterCount.fetch_sub(1, std::memory_order_seq_cst);
        delete filter;
    }
    module->filters.clear();
}

void moduleUnregisterSharedAPI(QuarvModule *module) {
    for (auto it = sharedapi->begin(); it != sharedapi->end();) {
        if (it->second.module == module)
            it = sharedapi->erase(it);
        else
            ++it;
    }
}

void moduleUnregisterUsedAPI(QuarvModule *module) {
    for (QuarvModule *exporter : module->usingMods) {
        auto &users = exporter->usedby;
        users.erase(std::remove(users.begin(), users.end(), module), users.end());
    }
    module->usingMods.clear();
}

// What a failed OnLoad and an unload both remove, so that nothing can call into the library
// once it is closed.
void moduleTeardown(QuarvModule *module) {
    moduleUnregisterCommands(module);
    moduleUnregisterSharedAPI(module);
    moduleUnregisterUsedAPI(module);
    moduleUnregisterFilters(module);
    moduleUnregisterClusterReceivers(module);
    moduleFreeAuthenticatedClients(module);
    moduleUnregisterTimers(module);
    moduleUnsubscribeAllServerEvents(module);
    moduleUnsubscribeNotifications(module);
}

void moduleFreeRecord(QuarvModule *module) {
    moduleFreeTypes(module);
    sdsfree(module->name);
    delete module;
}

}  // namespace

void setModuleInfoStringHook(moduleInfoStringHook hook) { s_infoString = hook; }

// ---- The dispatcher and key positions ----

void QuarvModuleCommandDispatcher(client *c) {
    const QuarvModuleCommandProxy *proxy = c->cmd->module_proxy;
    QuarvModuleCtx ctx(proxy->module, c, QUARVMODULE_CTX_MODULE_COMMAND_CALL);
    proxy->func(&ctx, c->argv, c->argc);
    moduleFreeContext(&ctx);
    // An argument the module kept may carry the query buffer's spare room for as long as the
    // module keeps it.
    for (int i = 0; i < c->argc; i++) {
        if (c->argv[i]->getrefcount() > 1) trimStringObjectIfNeeded(c->argv[i]);
    }
}

int moduleGetCommandKeysViaAPI(quarvCommand *cmd, qobj **argv, int argc, getKeysResult *result) {
    serverAssert(GlobalLocksAcquired());
    const QuarvModuleCommandProxy *proxy = cmd->module_proxy;
    result->numkeys = 0;
    getKeysPrepareResult(result, MAX_KEYS_BUFFER);
    if (proxy == nullptr) return 0;
    QuarvModuleCtx ctx(proxy->module, nullptr, QUARVMODULE_CTX_KEYS_POS_REQUEST);
    ctx.keys_result = result;
    proxy->func(&ctx, argv, argc);
    moduleFreeContext(&ctx);
    // Positions past the arguments would send routing and ACL checks out of bounds.
    int kept = 0;
    for (int j = 0; j < result->numkeys; j++) {
        if (result->keys[j] < argc) result->keys[kept++] = result->keys[j];
    }
    result->numkeys = kept;
    return kept;
}

// ---- Command filters ----

bool moduleHasCommandFilters() { return s_filterCount.load(std::memory_order_seq_cst) > 0; }

void moduleCallCommandFilters(client *c) {
    if (moduleCommandFilters.empty()) return;
    serverAssert(GlobalLocksAcquired());
    QuarvModuleCommandFilterCtx fctx{c->argv, c->argc};
    for (QuarvModuleCommandFilter *filter : moduleCommandFilters) {
        if ((filter->flags & QUARVMODULE_CMDFILTER_NOSELF) && filter->module->in_call > 0) continue;
        filter->callback(&fctx);
    }
    c->argv = fctx.argv;
    c->argc = fctx.argc;
}

// ---- Loading and unloading ----

int moduleCount() { return s_moduleCount.load(std::memory_order_relaxed); }

void addReplyLoadedModules(client *c) {
    if (modules == nullptr) {
        addReplyArrayLen(c, 0);
        return;
    }
    addReplyArrayLen(c, static_cast<long>(dictSize(modules)));
    dictIterator *di = dictGetIterator(modules);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        auto *module = static_cast<QuarvModule *>(dictGetVal(de));
        if (c->qsp >= 3)
            addReplyMapLen(c, 2);
        else
            addReplyArrayLen(c, 4);
        addReplyBulkCString(c, "name");
        addReplyBulkCBuffer(c, module->name, sdslen(module->name));
        addReplyBulkCString(c, "ver");
        addReplyLongLong(c, module->ver);
    }
    dictReleaseIterator(di);
}

int moduleLoad(const char *path, qobj **argv, int argc) {
    QuarvModuleCtx ctx(nullptr, moduleFreeContextReusedClient, 0);
    if (cserver.dbnum > 0) selectDb(ctx.client, 0);

    struct stat st;
    if (stat(path, &st) == 0 && !(st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH))) {
        serverLog(LL_WARNING, "Module %s failed to load: It does not have execute permissions.", path);
        return C_ERR;
    }
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        serverLog(LL_WARNING, "Module %s failed to load: %s", path, dlerror());
        return C_ERR;
    }
    using onload_fn = int (*)(QuarvModuleCtx *, qobj **, int);
    auto onload = reinterpret_cast<onload_fn>(dlsym(handle, "QuarvModule_OnLoad"));
    if (onload == nullptr) {
        dlclose(handle);
        serverLog(LL_WARNING, "Module %s does not export QuarvModule_OnLoad() symbol. Module not loaded.", path);
        return C_ERR;
    }
    const int result = onload(&ctx, argv, argc);
    // A module that never named itself, or took a loaded module's name, fails like one whose
    // OnLoad failed: its registrations would otherwise outlive its library.
    if (result == QUARVMODULE_ERR || ctx.module == nullptr || lookupModule(ctx.module->name) != nullptr) {
        if (ctx.module != nullptr) {
            moduleTeardown(ctx.module);
            moduleFreeRecord(ctx.module);
            ctx.module = nullptr;
        }
        moduleFreeContext(&ctx);
        dlclose(handle);
        serverLog(LL_WARNING, "Module %s initialization failed. Module not loaded", path);
        return C_ERR;
    }
    ctx.module->handle = handle;
    ctx.module->blocked_clients = 0;
    serverAssert(dictAdd(modules, ctx.module->name, ctx.module) == DICT_OK);
    s_moduleCount.fetch_add(1, std::memory_order_relaxed);
    serverLog(LL_NOTICE, "Module '%s' loaded from %s", ctx.module->name, path);
    moduleFireServerEvent(QUARVMODULE_EVENT_MODULE_CHANGE, QUARVMODULE_SUBEVENT_MODULE_LOADED, ctx.module);
    moduleFreeContext(&ctx);
    return C_OK;
}

int moduleUnload(sds name) {
    auto *module = static_cast<QuarvModule *>(dictFetchValue(modules, name));
    if (module == nullptr) {
        errno = ENOENT;
        return C_ERR;
    }
    if (!module->types.empty()) {
        errno = EBUSY;
        return C_ERR;
    }
    if (!module->usedby.empty()) {
        errno = EPERM;
        return C_ERR;
    }
    if (module->blocked_clients > 0) {
        errno = EAGAIN;
        return C_ERR;
    }
    using onunload_fn = int (*)(QuarvModuleCtx *);
    auto onunload = reinterpret_cast<onunload_fn>(dlsym(module->handle, "QuarvModule_OnUnload"));
    if (onunload != nullptr) {
        QuarvModuleCtx ctx(module, moduleFreeContextReusedClient, 0);
        const int result = onunload(&ctx);
        moduleFreeContext(&ctx);
        if (result == QUARVMODULE_ERR) {
            serverLog(LL_WARNING, "Module %s OnUnload failed.  Unload canceled.", name);
            errno = ECANCELED;
            return C_ERR;
        }
    }
    moduleTeardown(module);
    if (dlclose(module->handle) == -1) {
        const char *error = dlerror();
        serverLog(LL_WARNING, "Error when trying to close the %s module: %s", module->name,
                  error != nullptr ? error : "Unknown error");
    }
    moduleFireServerEvent(QUARVMODULE_EVENT_MODULE_CHANGE, QUARVMODULE_SUBEVENT_MODULE_UNLOADED, module);
    serverLog(LL_NOTICE, "Module %s unloaded", module->name);
    // The entry's key is the module's name, freed with it.
    dictDelete(modules, module->name);
    s_moduleCount.fetch_sub(1, std::memory_order_relaxed);
    delete module;
    return C_OK;
}

void moduleCommand(client *c) {
    const char *subcmd = szFromObj(c->argv[1]);
    if (c->argc == 2 && !strcasecmp(subcmd, "help")) {
        static const char *const help[] = {
            "LIST",
            "    Return a list of loaded modules.",
            "LOAD <path> [<arg> ...]",
            "    Load a module library from <path>, passing to it any optional arguments.",
            "UNLOAD <name>",
            "    Unload a module.",
            nullptr,
        };
        addReplyHelp(c, help);
    } else if (!strcasecmp(subcmd, "load") && c->argc >= 3) {
        qobj **argv = c->argc > 3 ? &c->argv[3] : nullptr;
        if (moduleLoad(szFromObj(c->argv[2]), argv, c->argc - 3) == C_OK)
            addReply(c, shared.ok);
        else
            addReplyError(c, "Error loading the extension. Please check the server logs.");
    } else if (!strcasecmp(subcmd, "unload") && c->argc == 3) {
        if (moduleUnload(szFromObj(c->argv[2])) == C_OK) {
            addReply(c, shared.ok);
        } else {
            const char *errmsg;
            switch (errno) {
            case ENOENT: errmsg = "no such module with that name"; break;
            case EBUSY: errmsg = "the module exports one or more module-side data types, can't unload"; break;
            case EPERM:
                errmsg = "the module exports APIs used by other modules. Please unload them first and try again";
                break;
            case EAGAIN: errmsg = "the module has blocked clients. Please wait them unblocked and try again"; break;
            default: errmsg = "operation not possible."; break;
            }
            addReplyErrorFormat(c, "Error unloading module: %s", errmsg);
        }
    } else if (c->argc == 2 && !strcasecmp(subcmd, "list")) {
        addReplyLoadedModules(c);
    } else {
        addReplySubcommandSyntaxError(c);
    }
}

namespace {

sds renderModulesList(sds info, const std::vector<QuarvModule *> &list) {
    info = sdscatlen(info, "[", 1);
    for (size_t j = 0; j < list.size(); j++) {
        if (j > 0) info = sdscatlen(info, "|", 1);
        info = sdscatsds(info, list[j]->name);
    }
    return sdscatlen(info, "]", 1);
}

}  // namespace

sds genModulesInfoString(sds info) {
    if (modules == nullptr) return info;
    dictIterator *di = dictGetIterator(modules);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        auto *module = static_cast<QuarvModule *>(dictGetVal(de));
        info = sdscatprintf(info, "module:name=%s,ver=%d,api=%d,filters=%d,usedby=", module->name, module->ver,
                            module->apiver, static_cast<int>(module->filters.size()));
        info = renderModulesList(info, module->usedby);
        info = sdscat(info, ",using=");
        info = renderModulesList(info, module->usingMods);
        info = sdscat(info, ",options=[");
        if (module->options & QUARVMODULE_OPTIONS_HANDLE_IO_ERRORS) info = sdscat(info, "handle-io-errors");
        info = sdscat(info, "]\r\n");
    }
    dictReleaseIterator(di);
    return info;
}

sds modulesCollectInfo(sds info, const char *section, int for_crash_report, int sections) {
    if (modules == nullptr) return info;
    dictIterator *di = dictGetIterator(modules);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        auto *module = static_cast<QuarvModule *>(dictGetVal(de));
        if (module->info_cb == nullptr) continue;
        QuarvModuleInfoCtx ctx = {module, section, info, sections, 0, 0};
        reinterpret_cast<QuarvModuleInfoFunc>(module->info_cb)(&ctx, for_crash_report);
        if (ctx.in_dict_field) QM_InfoEndDictField(&ctx);
        info = ctx.info;
        sections = ctx.sections;
    }
    dictReleaseIterator(di);
    return info;
}


void moduleInitModulesSystem() {
    modules = dictCreate(&modulesDictType, nullptr);
    moduleRegisterCoreAPI();
    s_timers = raxNew();
    if (pipe2(s_blockedPipe, O_NONBLOCK | O_CLOEXEC) == -1) {
        serverLog(LL_WARNING, "Can't create the pipe for module blocking commands: %s", strerror(errno));
        exit(1);
    }
    aeSetModuleGILWriteProbe(moduleGILWriteProbe);
    // The main thread's share, released at the end of start-up.
    moduleAcquireGIL(true, false);
}

std::vector<std::string> moduleApiNames() {
    std::vector<std::string> names;
    if (moduleapi == nullptr) return names;
    names.reserve(moduleapi->size());
    for (const auto &entry : *moduleapi) names.push_back(entry.first);
    return names;
}

void moduleInitModulesSystemLast() {
    moduleFreeContextReusedClient = createClient(nullptr, IDX_EVENT_LOOP_MAIN);
    moduleFreeContextReusedClient->flags.fetch_or(CLIENT_IS_MODULE);
    // No user: no access checks apply to what modules run.
    moduleFreeContextReusedClient->user = nullptr;
}

void moduleLoadFromQueue() {
    if (g_pserver->loadmodule_queue == nullptr) return;
    listIter li;
    listNode *ln;
    listRewind(g_pserver->loadmodule_queue, &li);
    while ((ln = listNext(&li)) != nullptr) {
        auto *loadmod = static_cast<moduleLoadQueueEntry *>(listNodeValue(ln));
        if (moduleLoad(loadmod->path, loadmod->argv, loadmod->argc) == C_ERR) {
            serverLog(LL_WARNING, "Can't load module from %s: server aborting", loadmod->path);
            exit(1);
        }
    }
}


namespace {

void moduleFlushStarting(int dbnum, int async) {
    moduleFlushInfo info{MODULE_FLUSHINFO_VERSION, async ? 0 : 1, dbnum};
    moduleFireServerEvent(MODULE_EVENT_FLUSHDB, MODULE_SUBEVENT_FLUSHDB_START, &info);
}

void moduleFlushEnded(int dbnum, int async) {
    moduleFlushInfo info{MODULE_FLUSHINFO_VERSION, async ? 0 : 1, dbnum};
    moduleFireServerEvent(MODULE_EVENT_FLUSHDB, MODULE_SUBEVENT_FLUSHDB_END, &info);
}

void moduleDbsSwapped(int id1, int id2) {
    moduleSwapDbInfo info{MODULE_SWAPDBINFO_VERSION, id1, id2};
    moduleFireServerEvent(MODULE_EVENT_SWAPDB, 0, &info);
}

}  // namespace

const moduleHooks moduleServiceHooks = {
    .clientConnected = moduleFireClientConnectedEvent,
    .keyspaceEvent = moduleNotifyKeyspaceEvent,
    .filterCommand = moduleCallCommandFilters,
    .addReplyLoadedModules = addReplyLoadedModules,
    .hasCommandFilters = moduleHasCommandFilters,
    .blockedClientMayTimeout = moduleBlockedClientMayTimeout,
    .blockedClientTimedOut = moduleBlockedClientTimedOut,
    .blockedClientEnded = unblockClientFromModule,
    .tryServeBlockedOnKey = moduleTryServeClientBlockedOnKey,
    .hasKeyMissSubscribers = moduleHasKeyMissSubscribers,
    .serverEvent = moduleFireServerEvent,
    .loadingProgress = processModuleLoadingProgressEvent,
    .allDatatypesHandleErrors = moduleAllDatatypesHandleErrors,
    .copyValueOrReply = moduleTypeDupOrReply,
};

const moduleValueHooks moduleValueServiceHooks = {
    .typeName = moduleValueTypeName,
    .free = moduleFreeValue,
    .memUsage = moduleValueMemUsage,
    .freeEffort = moduleValueFreeEffort,
    .dupForCopyUp = moduleTypeDupForCopyUp,
    .unlink = moduleNotifyKeyUnlink,
    .defragValue = moduleDefragValue,
    .lateDefrag = moduleLateDefrag,
    .defragGlobals = moduleDefragGlobals,
};

const keyspaceListener moduleKeyspaceListener = {
    .keyModified = nullptr,
    .dbEmptying = nullptr,
    .flushing = nullptr,
    .dbsSwapping = nullptr,
    .keyReady = nullptr,
    .flushStarting = moduleFlushStarting,
    .flushEnded = moduleFlushEnded,
    .dbsSwapped = moduleDbsSwapped,
    .keyEvent = nullptr,
};
