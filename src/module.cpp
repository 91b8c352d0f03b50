// Modules: loading and unloading, the API table, contexts, module commands with their key
// positions, command filters and the propagation of what modules replicate.

#include "module.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "aelocker.h"
#include "aof.h"
#include "clientdb.h"
#include "cluster.h"
#include "db.h"
#include "dbcommands.h"
#include "dispatch.h"
#include "evict.h"
#include "hash.h"
#include "info.h"
#include "intset.h"
#include "list.h"
#include "multi.h"
#include "networking.h"
#include "object.h"
#include "propagate.h"
#include "pubsub.h"
#include "quicklist.h"
#include "rax.h"
#include "replies.h"
#include "server.h"
#include "serverlog.h"
#include "set.h"
#include "stream.h"
#include "t_stream.h"
#include "t_zset.h"
#include "util.h"
#include "ziplist.h"
#include "zset.h"

// One loaded module, created by QM_SetModuleAttribs.
struct QuarvModule {
    void *handle = nullptr;
    sds name = nullptr;  // also the key of the module table, which frees it
    int ver = 0;
    int apiver = 0;
    std::vector<void *> types;                // data types: none can be made yet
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

// Not yet built: thread-safe contexts, whose replies go to their blocked client's reply client
// under the client-lock-first rule; every context here replies to its own client under the
// global lock.
client *moduleGetReplyClient(QuarvModuleCtx *ctx) { return ctx->client; }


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
    // Not yet built: thread-safe contexts (and so their own clients) cannot be made.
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

// The three below write to the context's own client without the client lock, as only a
// module command's own thread uses them.
int QM_WrongArity(QuarvModuleCtx *ctx) {
    addReplyErrorFormat(ctx->client, "wrong number of arguments for '%s' command",
                        static_cast<const char *>(szFromObj(ctx->client->argv[0])));
    return QUARVMODULE_OK;
}

int QM_ReplyWithError(QuarvModuleCtx *ctx, const char *err) {
    addReplyErrorFormat(ctx->client, "-%s", err);
    return QUARVMODULE_OK;
}

int QM_ReplyWithSimpleString(QuarvModuleCtx *ctx, const char *msg) {
    addReplyProto(ctx->client, "+", 1);
    addReplyProto(ctx->client, msg, strlen(msg));
    addReplyProto(ctx->client, "\r\n", 2);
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
    sds info = genQuarvInfoString(section);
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
    // Not yet built: keyspace subscriptions, server-event listeners, timers, cluster-message
    // receivers and authentication callbacks cannot be registered yet.
}

void moduleFreeRecord(QuarvModule *module) {
    sdsfree(module->name);
    delete module;
}

}  // namespace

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
    // Not yet built: server events, so no module-change listener can be told.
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
    // Not yet built: module users, so no client was authenticated by this module's callbacks.
    moduleTeardown(module);
    if (dlclose(module->handle) == -1) {
        const char *error = dlerror();
        serverLog(LL_WARNING, "Error when trying to close the %s module: %s", module->name,
                  error != nullptr ? error : "Unknown error");
    }
    // Not yet built: server events, so no module-change listener can be told.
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

// Not yet built: without modules the GIL guards nothing.
void moduleAcquireGIL(int, int) {}

// Not yet built: see moduleAcquireGIL.
void moduleReleaseGIL(int, int) {}

// Not yet built: no client can be blocked by a module.
void moduleHandleBlockedClients(int) {}

// Not yet built: no module listens for client events.
void moduleFireClientConnectedEvent(client *) {}

// Not yet built: no module can subscribe to keyspace events.
void moduleNotifyKeyspaceEvent(int, const char *, qobj *, int) {}

void moduleInitModulesSystem() {
    modules = dictCreate(&modulesDictType, nullptr);
    moduleRegisterCoreAPI();
    // Not yet built: the blocked-client pipe, timers, server-event listeners and the GIL.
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

// Not yet built: no module listens to server events.
void moduleFireServerEvent(uint64_t, int, void *) {}

// Not yet built: no module fork child can run.
void ModuleForkDoneHandler(int, int) {}

// Not yet built: see ModuleForkDoneHandler.
int TerminateModuleForkChild(int, int) { return C_ERR; }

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
