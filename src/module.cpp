// Modules: loading and unloading, the API table built from every module room, the teardown
// that a failed OnLoad and an unload share, MODULE and the hooks the rooms below call.

#include "module.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "aof.h"
#include "blocked.h"
#include "clientdb.h"
#include "clusterhooks.h"
#include "db.h"
#include "dbcommands.h"
#include "defrag.h"
#include "evict.h"
#include "hash.h"
#include "intset.h"
#include "list.h"
#include "moduleblocking.h"
#include "modulecall.h"
#include "modulecommands.h"
#include "modulecore.h"
#include "moduleevents.h"
#include "moduleservices.h"
#include "modulestrings.h"
#include "multi.h"
#include "networking.h"
#include "object.h"
#include "qdb.h"
#include "quicklist.h"
#include "rax.h"
#include "replies.h"
#include "server.h"
#include "serverlog.h"
#include "set.h"
#include "sha1.h"
#include "stream.h"
#include "t_zset.h"
#include "util.h"
#include "ziplist.h"
#include "zset.h"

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

// ---- The API table ----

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
    moduleRegisterCommandApi();
    moduleRegisterStringApi();
    moduleRegisterCallApi();
    moduleRegisterServiceApi();
    moduleRegisterEventApi();
    moduleRegisterBlockingApi();
    moduleRegisterKeyApi();
    moduleRegisterDictApi();
    moduleRegisterTypeApi();
}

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

// ---- Module API: keys, strings and lists ----

namespace {

bool lfuPolicy() { return (g_pserver->maxmemory_policy & MAXMEMORY_FLAG_LFU) != 0; }

}  // namespace

bool keyWritable(const QuarvModuleKey *key) { return (key->mode & QUARVMODULE_WRITE) != 0; }

namespace {

// Strings longer than this are refused, as the string commands refuse them.
constexpr size_t kMaxStringLen = 512ULL * 1024 * 1024;

}  // namespace

// The handle's value as the database holds it now (after a set that may have stored a copy).
qobj *refreshKeyValue(QuarvModuleKey *key) {
    dict_iter itr = key->db->find(key->key);
    key->value = itr ? static_cast<qobj *>(itr.val()) : nullptr;
    return key->value;
}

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

namespace {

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

}  // namespace

void moduleRegisterKeyApi() {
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

// ---- Module API: dictionaries and scans ----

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

}  // namespace

void moduleRegisterDictApi() {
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
}

// ---- Module API: data types, value I/O, digests and defragmentation ----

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

}  // namespace

void moduleFreeTypes(QuarvModule *module) {
    for (moduleType *mt : module->types) {
        for (TypeCacheEntry &e : s_typeCache) {
            if (e.type == mt) e = TypeCacheEntry{};
        }
        zfree(mt);
    }
    module->types.clear();
}

namespace {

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

void moduleRegisterTypeApi() {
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
