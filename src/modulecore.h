#pragma once
// The ground floor of the module system, which every other module room stands on: the record
// of a loaded module and of its commands and filters, the context handed to module code with
// its automatic memory and pool blocks, the tables every room reads (the loaded modules, the
// API table, the shared APIs, the command filters), and the MULTI that wraps what a context
// propagates. Each room adds its functions to the API table with REGISTER_API from its own
// registration function, which moduleInitModulesSystem runs once.
//
// Thread safety: requires the global lock (or the GIL for writing), except the counters
// s_filterCount and s_moduleCount, which server threads read without the lock before they
// sleep or take the asynchronous read path, and the API table, which never changes once built.
// Automatic memory releases objects the rooms above own (keys, dictionaries, call replies,
// server information), so this room calls down into none of them but up into those four.
//
// Invariants: a module is in `modules` from the end of a successful OnLoad until its unload;
// a context lives on the stack of the function that calls the module and ends with
// moduleFreeContext on the same thread.

#include <atomic>
#include <string>
#include <unordered_map>
#include <vector>

#include "commands.h"
#include "replies.h"
#include "server.h"

#define QUARVMODULE_CORE
#include "quarvmodule.h"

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

// An API a module exported for other modules, and its exporter.
struct SharedAPI {
    void *func;
    QuarvModule *module;
};

// Loaded modules by name (the key is the record's name, freed by the table).
extern dictType modulesDictType;
extern dict *modules;
// The API table: "QuarvModule_" names to functions. Built once by moduleInitModulesSystem.
extern std::unordered_map<std::string, void *> *moduleapi;
extern std::unordered_map<std::string, SharedAPI> *sharedapi;
extern std::vector<QuarvModuleCommandFilter *> moduleCommandFilters;
// The size of moduleCommandFilters, read without the lock by the asynchronous read path.
extern std::atomic<int> s_filterCount;
// The client of contexts made outside a command (timers, events, cluster messages).
extern client *moduleFreeContextReusedClient;
// The size of `modules`, for the server threads that ask without the lock before they sleep.
extern std::atomic<int> s_moduleCount;
// Rows of unloaded modules: disarmed, never freed.
extern std::vector<quarvCommand *> &s_disarmedRows;

// The API lookup every context hands to its module: QUARVMODULE_OK with the function in *out.
int QM_GetApi(const char *name, void *out);
// The database of a client, 0 without one.
int clientDbId(const client *c);
// A loaded module by name, or null.
QuarvModule *lookupModule(const char *name);
// Adds one function to the API table; a name may be registered once.
void moduleRegisterApi(const char *name, void *func);
#define REGISTER_API(name) moduleRegisterApi("QuarvModule_" #name, reinterpret_cast<void *>(QM_##name))

// Where a context's replies go: its client, or for a thread-safe context the reply client of
// its blocked client (null without one).
client *moduleGetReplyClient(QuarvModuleCtx *ctx);
// Opens the MULTI around what the context propagates, once per context.
void moduleReplicateMultiIfNeeded(QuarvModuleCtx *ctx);
// Closes that MULTI when a callback returns; outside a command, propagates its writes at once.
void moduleHandlePropagationAfterCommandCallback(QuarvModuleCtx *ctx);

// One queued object of automatic memory: `kind` is a QUARVMODULE_AM_* value.
struct AutoMemEntry {
    void *ptr;
    int kind;
};

// The context handed to every module callback. It lives on the stack of the function that
// calls the module and is ended with moduleFreeContext.
struct QuarvModuleCtx {
    QuarvModuleGetApiFunc getapifuncptr;  // first: modules resolve API names through it
    QuarvModule *module = nullptr;
    ::client *client = nullptr;
    void *blocked_client = nullptr;
    AutoMemEntry *amqueue = nullptr;
    int amqueue_len = 0;
    int amqueue_used = 0;
    int flags = 0;
    replyDeferred *postponed_arrays = nullptr;
    int postponed_arrays_count = 0;
    void *blocked_privdata = nullptr;
    qobj *blocked_ready_key = nullptr;
    getKeysResult *keys_result = nullptr;
    QuarvModulePoolAllocBlock *pa_head = nullptr;
    quarvOpArray saved_oparray{};

    QuarvModuleCtx(QuarvModule *module, ::client *client, int flags);
    QuarvModuleCtx(const QuarvModuleCtx &) = delete;
    QuarvModuleCtx &operator=(const QuarvModuleCtx &) = delete;
};

// Ends a context: closes the MULTI it propagated, releases its automatic memory and pool
// blocks, and reports arrays whose postponed length was never set.
void moduleFreeContext(QuarvModuleCtx *ctx);
// Queues an object for release when the context ends; nothing unless automatic memory is on.
void autoMemoryAdd(QuarvModuleCtx *ctx, int kind, void *ptr);
// Takes an object out of the queue: 1 when it was there, else 0.
int autoMemoryFreed(QuarvModuleCtx *ctx, int kind, void *ptr);
// Releases every queued object and empties the queue.
void autoMemoryCollect(QuarvModuleCtx *ctx);
// Memory that lives until the context ends; null for 0 bytes. Aligned to the smallest power of
// two not below the request, at most 8.
void *QM_PoolAlloc(QuarvModuleCtx *ctx, size_t bytes);
void poolAllocRelease(QuarvModuleCtx *ctx);
