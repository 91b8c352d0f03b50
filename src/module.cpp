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
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "blocked.h"
#include "clientdb.h"
#include "clusterhooks.h"
#include "db.h"
#include "dbcommands.h"
#include "hash.h"
#include "moduleblocking.h"
#include "modulecall.h"
#include "modulecommands.h"
#include "modulecore.h"
#include "moduledicts.h"
#include "moduleevents.h"
#include "modulekeys.h"
#include "moduleservices.h"
#include "modulestrings.h"
#include "moduletypes.h"
#include "multi.h"
#include "networking.h"
#include "object.h"
#include "qdb.h"
#include "rax.h"
#include "replies.h"
#include "server.h"
#include "serverlog.h"
#include "set.h"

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
