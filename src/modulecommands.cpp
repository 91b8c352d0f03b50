// Module commands: the command tables, the API that creates commands and reports key
// positions, replication, command filters, and the dispatcher of module rows.

#include "modulecommands.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <vector>

#include "aelocker.h"
#include "clientdb.h"
#include "clusterhooks.h"
#include "dbcommands.h"
#include "hash.h"
#include "modulecore.h"
#include "modulestrings.h"
#include "object.h"
#include "propagate.h"
#include "replies.h"
#include "server.h"
#include "serverlog.h"
#include "set.h"

// ---- The command tables ----
//
// Server threads look rows up without the global lock, so a table they may be reading is never
// changed: a copy with the change is published and the old table goes to the garbage collector.

namespace {

// Wraps a replaced table so that the garbage collector can release it through the destructor. It
// owns the dict and so cannot be copied.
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
    // Reserves one slot more than the source holds, for the row that may be added. Rows left out
    // only make the copy emptier.
    dictExpand(to, dictSize(from) + 1);
    dictIterator *di = dictGetIterator(from);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        auto *row = static_cast<quarvCommand *>(dictGetVal(de));
        if (std::find(remove.begin(), remove.end(), row) != remove.end()) continue;
        // Keys are duplicated but rows are shared by pointer, so releasing the old table must not
        // be taken as releasing its rows. The assertion also catches a duplicate name.
        serverAssert(dictAdd(to, sdsdup(static_cast<sds>(dictGetKey(de))), row) == DICT_OK);
    }
    dictReleaseIterator(di);
    if (add != nullptr) serverAssert(dictAdd(to, sdsnew(name), add) == DICT_OK);
    serverAssert(!dictIsRehashing(to));
    return to;
}

void retireCommandTable(dict *d) {
    // With an epoch open on this thread, the old table is queued under it, so readers that picked
    // up the pointer earlier can finish with it.
    if (serverTL != nullptr && !serverTL->gcEpoch.isReset() && g_pserver->garbageCollector != nullptr) {
        g_pserver->garbageCollector->enqueue(serverTL->gcEpoch, std::make_unique<RetiredCommandTable>(d));
    } else {
        // Start-up: no other thread runs yet.
        dictRelease(d);
    }
}

}  // namespace

// Both tables get the same row pointer and the same removals. The new tables are in place before
// the old ones are retired, so no lookup starts from a table already handed over for release.
void publishCommandTables(const char *name, quarvCommand *add, const std::vector<quarvCommand *> &remove) {
    dict *oldCommands = g_pserver->commands;
    dict *oldOrig = g_pserver->orig_commands;
    g_pserver->commands = copyCommandTable(oldCommands, name, add, remove);
    g_pserver->orig_commands = copyCommandTable(oldOrig, name, add, remove);
    retireCommandTable(oldCommands);
    retireCommandTable(oldOrig);
}

void disarmedCommandProc(client *c) {
    // Reads the name from the row itself, which is why a removed row has to stay allocated with
    // its name intact.
    addReplyErrorFormat(c, "unknown command `%s`, its module was unloaded", c->cmd->name);
}

namespace {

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

// Cuts the text at single blanks and combines the bits of all words. "write fast" gives CMD_WRITE
// | CMD_FAST, while two blanks in a row form an empty piece and give -1.
int64_t moduleParseCommandFlags(const char *strflags, std::string *badword) {
    if (strflags == nullptr || strflags[0] == '\0') return 0;
    uint64_t flags = 0;
    const char *p = strflags;
    while (true) {
        const char *end = strchr(p, ' ');
        const size_t len = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
        bool fKnown = false;
        for (const auto &f : kModuleCommandFlags) {
            // The lengths are compared first, so a prefix such as "read" does not match
            // "readonly".
            if (strlen(f.word) == len && strncasecmp(p, f.word, len) == 0) {
                flags |= f.flag;
                fKnown = true;
                break;
            }
        }
        if (!fKnown) {  // also an empty piece between two blanks or at either end
            if (badword != nullptr) badword->assign(p, len);
            return -1;
        }
        if (end == nullptr) break;
        p = end + 1;
    }
    return static_cast<int64_t>(flags);
}

// ---- Module API: commands and key positions ----

namespace {

int QM_CreateCommand(QuarvModuleCtx *ctx, const char *name, QuarvModuleCmdFunc cmdfunc, const char *strflags,
                     int firstkey, int lastkey, int keystep) {
    // A command row needs a module to dispatch to, so a context without one cannot create any.
    if (ctx->module == nullptr) return QUARVMODULE_ERR;
    // The module's author learns from the log which word kept the command out.
    std::string badword;
    const int64_t flags = moduleParseCommandFlags(strflags, &badword);
    if (flags == -1) {
        serverLog(LL_WARNING, "Module %s: command '%s' not created: unknown flag word '%s' in \"%s\"",
                  ctx->module->name, name, badword.c_str(), strflags);
        return QUARVMODULE_ERR;
    }
    if ((flags & CMD_MODULE_NO_CLUSTER) && g_pserver->cluster_enabled) {
        serverLog(LL_WARNING, "Module %s: command '%s' not created: flag word 'no-cluster' in cluster mode",
                  ctx->module->name, name);
        return QUARVMODULE_ERR;
    }
    // Both tables are checked because publishing adds the row to both, and a name already present
    // in either would fail the assertion in copyCommandTable.
    if (lookupCommandByCStringIn(g_pserver->commands, name) != nullptr ||
        lookupCommandByCStringIn(g_pserver->orig_commands, name) != nullptr)
        return QUARVMODULE_ERR;

    // The arity of -1 accepts any number of arguments after the name, so the module's function has
    // to check argc itself.
    auto *row = new quarvCommand{sdsnew(name), QuarvModuleCommandDispatcher, -1, nullptr};
    row->flags = static_cast<uint64_t>(flags) | CMD_MODULE_COMMAND;
    if (row->flags & CMD_MODULE_KEYS_CALLBACK) row->getkeys_proc = moduleGetCommandKeysViaAPI;
    row->firstkey = firstkey;
    row->lastkey = lastkey;
    row->keystep = keystep;
    // Ties the row to its module and function; the dispatcher and the key callback both reach the
    // module through this pointer.
    row->module_proxy = new QuarvModuleCommandProxy{ctx->module, cmdfunc, row};
    row->id = static_cast<int>(ACLGetCommandID(name));
    // Comes last, since other threads can find the row without a lock once it is published. All
    // its fields have to be filled in by then.
    publishCommandTables(name, row, {});
    return QUARVMODULE_OK;
}

int QM_IsKeysPositionRequest(QuarvModuleCtx *ctx) { return (ctx->flags & QUARVMODULE_CTX_KEYS_POS_REQUEST) != 0; }

void QM_KeyAtPos(QuarvModuleCtx *ctx, int pos) {
    // Ignored outside a key position request. Position 0 is the command name and is refused here;
    // positions beyond the arguments are dropped later by moduleGetCommandKeysViaAPI.
    if (!(ctx->flags & QUARVMODULE_CTX_KEYS_POS_REQUEST) || ctx->keys_result == nullptr || pos <= 0) return;
    getKeysResult *res = ctx->keys_result;
    if (res->numkeys == res->size) {
        // Doubles the room up to 8192 entries and then grows by 8192 at a time: 8192 becomes
        // 16384, then 24576.
        const int grow = res->size <= 8192 ? res->size : 8192;
        getKeysPrepareResult(res, res->size + grow);
    }
    res->keys[res->numkeys++] = pos;
}

// Returns a heap array of positions that the caller must release, or null with errno set: ENOENT
// for an unknown command, EINVAL for a wrong argument count, 0 when there are no keys.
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
    // keysbuf is part of the local result and disappears on return, so its positions are copied to
    // the heap. A separately allocated array is handed over as it is.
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
// length, "l" long long, "v" array of module strings and its length; "!", "A" and "R" are
// modifiers that add no argument. Null for any other character. The vector holds one reference
// per argument and its name first.

}  // namespace

qobj **moduleCreateArgvFromUserFormat(const char *cmdname, const char *fmt, int *argcp, int *flags, va_list ap) {
    if (flags != nullptr) *flags = 0;
    // One slot for the name plus one per format character. Modifiers use none, so "!cl" reserves 4
    // slots and fills 3.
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
            // Such an object cannot be shared by reference count, so the vector gets a copy that
            // it can hold beyond the owner's stack frame.
            if (obj->getrefcount() == OBJ_STATIC_REFCOUNT) {
                obj = dupStringObject(obj);  // lives on its owner's stack
            } else {
                incrRefCount(obj);
            }
            argv[argc++] = obj;
        } else if (*p == 'b') {
            const char *buf = va_arg(ap, char *);
            // Variadic arguments are not converted to the expected type, so callers must pass a
            // real size_t here, and a real long long for "l".
            const size_t len = va_arg(ap, size_t);
            argv[argc++] = createStringObject(buf, len);
        } else if (*p == 'l') {
            const long long ll = va_arg(ap, long long);
            argv[argc++] = moduleIntegerText(ll);
        } else if (*p == 'v') {
            qobj **v = va_arg(ap, qobj **);
            const size_t vlen = va_arg(ap, size_t);
            // The character already has one slot, so only vlen - 1 are added. For "cv" with three
            // strings the size goes from 3 to 5: name, C string and three elements. An empty array
            // gives its slot back.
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
            // Drops the references collected so far, so a refused format leaves nothing for the
            // caller to release.
            for (int j = 0; j < argc; j++) decrRefCount(argv[j]);
            zfree(argv);
            return nullptr;
        }
    }
    *argcp = argc;
    return argv;
}

namespace {

int QM_Replicate(QuarvModuleCtx *ctx, const char *cmdname, const char *fmt, ...) {
    quarvCommand *cmd = lookupCommandByCStringIn(g_pserver->commands, cmdname);
    // Checked before the arguments are built, so an unknown command needs no cleanup.
    if (cmd == nullptr) return QUARVMODULE_ERR;
    int argc = 0;
    va_list ap;
    va_start(ap, fmt);
    qobj **argv = moduleCreateArgvFromUserFormat(cmdname, fmt, &argc, nullptr, ap);
    va_end(ap);
    if (argv == nullptr) return QUARVMODULE_ERR;
    int target = 0;
    // Each modifier takes one target away, so "cA" reaches replicas only. Unlike QM_Call, no "!"
    // is needed here.
    if (strchr(fmt, 'A') == nullptr) target |= PROPAGATE_TO_AOF;
    if (strchr(fmt, 'R') == nullptr) target |= PROPAGATE_TO_REPLICAS;
    const int dbid = clientDbId(ctx->client);
    // A thread-safe context propagates at once. Otherwise the command is added to what the running
    // command propagates, after moduleReplicateMultiIfNeeded has been called.
    if (ctx->flags & QUARVMODULE_CTX_THREAD_SAFE) {
        propagate(cmd, dbid, argv, argc, target);
    } else {
        moduleReplicateMultiIfNeeded(ctx);
        alsoPropagate(cmd, dbid, argv, argc, target);
    }
    for (int j = 0; j < argc; j++) decrRefCount(argv[j]);
    zfree(argv);
    // Counts as a change to the dataset even if the module altered data without running a server
    // command.
    g_pserver->dirty++;
    return QUARVMODULE_OK;
}

int QM_ReplicateVerbatim(QuarvModuleCtx *ctx) {
    client *c = ctx->client;
    // Passes on the client's current argument vector, so changes made to it before this call are
    // what gets propagated.
    alsoPropagate(c->cmd, clientDbId(c), c->argv, c->argc, PROPAGATE_TO_AOF | PROPAGATE_TO_REPLICAS);
    g_pserver->dirty++;
    return QUARVMODULE_OK;
}

// ---- Module API: command filters ----

QuarvModuleCommandFilter *QM_RegisterCommandFilter(QuarvModuleCtx *ctx, QuarvModuleCommandFilterFunc callback,
                                                   int flags) {
    if (ctx->module == nullptr) return nullptr;
    auto *filter = new QuarvModuleCommandFilter{ctx->module, callback, flags};
    // The filter is entered in the global list, which sets the running order, and in the module's
    // own list. Unregistering has to remove it from both before deleting it.
    moduleCommandFilters.push_back(filter);
    ctx->module->filters.push_back(filter);
    // Lets moduleHasCommandFilters answer without reading the vector, which is changed under the
    // global lock.
    s_filterCount.fetch_add(1, std::memory_order_seq_cst);
    return filter;
}

int QM_UnregisterCommandFilter(QuarvModuleCtx *ctx, QuarvModuleCommandFilter *filter) {
    // A module can remove only its own filters. The lookup that follows also refuses one that is
    // not in the global list.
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
    // The argument is lent, not handed over: its reference stays with the vector and goes when the
    // argument is replaced or deleted.
    return fctx->argv[pos];
}

int QM_CommandFilterArgInsert(QuarvModuleCommandFilterCtx *fctx, int pos, qobj *arg) {
    // A position equal to argc is allowed and appends. With argc 3 and pos 1, the two pointers
    // from slot 1 on move up before the new one is stored.
    if (pos < 0 || pos > fctx->argc) return QUARVMODULE_ERR;
    fctx->argv = static_cast<qobj **>(zrealloc(fctx->argv, sizeof(qobj *) * (fctx->argc + 1)));
    memmove(fctx->argv + pos + 1, fctx->argv + pos, sizeof(qobj *) * (fctx->argc - pos));
    // Stored without taking another reference, so the caller's reference passes to the vector.
    // QM_CommandFilterArgReplace does the same.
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
    // Closes the gap: with argc 4 and pos 1, two pointers move down one slot. The allocation keeps
    // its size and only argc shrinks.
    memmove(fctx->argv + pos, fctx->argv + pos + 1, sizeof(qobj *) * (fctx->argc - pos - 1));
    fctx->argc--;
    return QUARVMODULE_OK;
}

}  // namespace

// ---- The dispatcher and key positions ----

void QuarvModuleCommandDispatcher(client *c) {
    const QuarvModuleCommandProxy *proxy = c->cmd->module_proxy;
    QuarvModuleCtx ctx(proxy->module, c, QUARVMODULE_CTX_MODULE_COMMAND_CALL);
    proxy->func(&ctx, c->argv, c->argc);
    // The context is on the stack and is closed before the arguments are examined, so references
    // dropped by that cleanup no longer count in the test below.
    moduleFreeContext(&ctx);
    // An argument the module kept may carry the query buffer's spare room for as long as the
    // module keeps it.
    for (int i = 0; i < c->argc; i++) {
        // A count above 1 means something besides the client's vector holds the argument. Others
        // are skipped, as they go away with the vector.
        if (c->argv[i]->getrefcount() > 1) trimStringObjectIfNeeded(c->argv[i]);
    }
}

int moduleGetCommandKeysViaAPI(quarvCommand *cmd, qobj **argv, int argc, getKeysResult *result) {
    serverAssert(GlobalLocksAcquired());
    const QuarvModuleCommandProxy *proxy = cmd->module_proxy;
    result->numkeys = 0;
    // Gives QM_KeyAtPos a non-zero size to grow from and leaves a valid, empty result even if the
    // row no longer has a proxy.
    getKeysPrepareResult(result, MAX_KEYS_BUFFER);
    if (proxy == nullptr) return 0;
    // Runs the module's own command function, but without a client and with the request flag set.
    // The function is expected to report positions through QM_KeyAtPos instead of doing its work.
    QuarvModuleCtx ctx(proxy->module, nullptr, QUARVMODULE_CTX_KEYS_POS_REQUEST);
    ctx.keys_result = result;
    proxy->func(&ctx, argv, argc);
    moduleFreeContext(&ctx);
    // Positions past the arguments would send routing and ACL checks out of bounds.
    int kept = 0;
    for (int j = 0; j < result->numkeys; j++) {
        // Compacts in place, since kept never runs ahead of j. With argc 3, positions 1, 5, 2
        // become 1, 2.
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
    // Filters edit this working copy of the pointer and count. Inserting may move the vector, so
    // both values are written back to the client after the loop.
    QuarvModuleCommandFilterCtx fctx{c->argv, c->argc};
    for (QuarvModuleCommandFilter *filter : moduleCommandFilters) {
        // Skips a filter that asked not to see its own module's calls; in_call is above zero while
        // that module has a QM_Call under way.
        if ((filter->flags & QUARVMODULE_CMDFILTER_NOSELF) && filter->module->in_call > 0) continue;
        filter->callback(&fctx);
    }
    c->argv = fctx.argv;
    c->argc = fctx.argc;
}

void moduleRegisterCommandApi() {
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
}
