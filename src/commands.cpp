#include "commands.h"

#include "acluser.h"
#include "expire.h"

#include "db.h"
#include "object.h"
#include "server.h"

#include <strings.h>

#include <cstring>

#include "corehooks.h"
#include "dict.h"
#include "rax.h"
#include "sds.h"

namespace {

// Words of a row's flag text, in matching order, with the bits each adds.
struct flagWord {
    const char *word;
    uint64_t bits;
};
constexpr flagWord kFlagWords[] = {
    {"write", CMD_WRITE | CMD_CATEGORY_WRITE},
    {"read-only", CMD_READONLY | CMD_CATEGORY_READ},
    {"use-memory", CMD_USE_MEMORY},
    {"admin", CMD_ADMIN | CMD_CATEGORY_ADMIN | CMD_CATEGORY_DANGEROUS},
    {"pub-sub", CMD_PUB_SUB | CMD_CATEGORY_PUBSUB},
    {"no-script", CMD_NO_SCRIPT},
    {"random", CMD_RANDOM},
    {"to-sort", CMD_TO_SORT},
    {"ok-loading", CMD_OK_LOADING},
    {"ok-stale", CMD_OK_STALE},
    {"no-monitor", CMD_NO_MONITOR},
    {"no-slowlog", CMD_NO_SLOWLOG},
    {"cluster-asking", CMD_CLUSTER_ASKING},
    {"fast", CMD_FAST | CMD_CATEGORY_FAST},
    {"noprop", CMD_NOPROP},
    {"no-auth", CMD_NO_AUTH},
    {"may-replicate", CMD_MAY_REPLICATE},
    {"async", CMD_ASYNC_OK},
};

// The built-in rows, for the lookups that may not read the hash tables (they need the global
// lock); set once at start-up.
const quarvCommand *s_builtinRows = nullptr;
size_t s_cbuiltinRows = 0;

rax *s_commandId = nullptr;  // lower-case command name -> id
unsigned long s_nextid = 0;

}  // namespace

const aclCategory ACLCommandCategories[ACL_CATEGORY_COUNT] = {
    {"keyspace", CMD_CATEGORY_KEYSPACE},
    {"read", CMD_CATEGORY_READ},
    {"write", CMD_CATEGORY_WRITE},
    {"set", CMD_CATEGORY_SET},
    {"sortedset", CMD_CATEGORY_SORTEDSET},
    {"list", CMD_CATEGORY_LIST},
    {"hash", CMD_CATEGORY_HASH},
    {"string", CMD_CATEGORY_STRING},
    {"bitmap", CMD_CATEGORY_BITMAP},
    {"hyperloglog", CMD_CATEGORY_HYPERLOGLOG},
    {"geo", CMD_CATEGORY_GEO},
    {"stream", CMD_CATEGORY_STREAM},
    {"pubsub", CMD_CATEGORY_PUBSUB},
    {"admin", CMD_CATEGORY_ADMIN},
    {"fast", CMD_CATEGORY_FAST},
    {"slow", CMD_CATEGORY_SLOW},
    {"blocking", CMD_CATEGORY_BLOCKING},
    {"dangerous", CMD_CATEGORY_DANGEROUS},
    {"connection", CMD_CATEGORY_CONNECTION},
    {"transaction", CMD_CATEGORY_TRANSACTION},
    {"scripting", CMD_CATEGORY_SCRIPTING},
    {"replication", CMD_CATEGORY_REPLICATION},
};

const commandFlagName commandFlagNames[COMMAND_FLAG_NAME_COUNT] = {
    {"write", CMD_WRITE},
    {"readonly", CMD_READONLY},
    {"denyoom", CMD_USE_MEMORY},
    {"admin", CMD_ADMIN},
    {"pubsub", CMD_PUB_SUB},
    {"noscript", CMD_NO_SCRIPT},
    {"random", CMD_RANDOM},
    {"sort_for_script", CMD_TO_SORT},
    {"loading", CMD_OK_LOADING},
    {"stale", CMD_OK_STALE},
    {"skip_monitor", CMD_NO_MONITOR},
    {"skip_slowlog", CMD_NO_SLOWLOG},
    {"asking", CMD_CLUSTER_ASKING},
    {"fast", CMD_FAST},
    {"no_auth", CMD_NO_AUTH},
    {"may_replicate", CMD_MAY_REPLICATE},
};


uint64_t ACLGetCommandCategoryFlagByName(const char *name) {
    for (const aclCategory &cat : ACLCommandCategories) {
        if (strcasecmp(cat.name, name) == 0) return cat.flag;
    }
    return 0;
}

int populateCommandTableParseFlags(quarvCommand *c, const char *strflags) {
    int argc;
    sds *argv = sdssplitargs(strflags, &argc);
    if (argv == nullptr) return -1;

    for (int j = 0; j < argc; j++) {
        const char *word = argv[j];
        uint64_t bits = 0;
        if (word[0] == '@') {
            bits = ACLGetCommandCategoryFlagByName(word + 1);
        } else {
            for (const flagWord &fw : kFlagWords) {
                if (strcasecmp(fw.word, word) == 0) {
                    bits = fw.bits;
                    break;
                }
            }
        }
        if (bits == 0) {
            sdsfreesplitres(argv, argc);
            return -1;
        }
        c->flags |= bits;
    }
    if (!(c->flags & CMD_CATEGORY_FAST)) c->flags |= CMD_CATEGORY_SLOW;
    sdsfreesplitres(argv, argc);
    return 0;
}

unsigned long ACLGetCommandID(const char *cmdname) {
    if (s_commandId == nullptr) s_commandId = raxNew();
    sds lower = sdsnew(cmdname);
    sdstolower(lower);
    void *id = raxFind(s_commandId, (unsigned char *)lower, sdslen(lower));
    if (id == raxNotFound) {
        const unsigned long next = s_nextid++;
        // USER_COMMAND_FUTURE_BIT means "commands created later" and is never a command's id.
        if (s_nextid == USER_COMMAND_FUTURE_BIT) s_nextid++;
        id = reinterpret_cast<void *>(static_cast<uintptr_t>(next));
        raxInsert(s_commandId, (unsigned char *)lower, sdslen(lower), id, nullptr);
    }
    sdsfree(lower);
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(id));
}

void ACLClearCommandID() {
    if (s_commandId != nullptr) raxFree(s_commandId);
    s_commandId = raxNew();
    s_nextid = 0;
}

void populateCommandTableRows(quarvCommand *rows, size_t count, dict *commands, dict *orig_commands) {
    for (size_t j = 0; j < count; j++) {
        quarvCommand *c = &rows[j];
        if (populateCommandTableParseFlags(c, c->sflags) == -1) serverPanic("Unsupported command flag");
        c->id = static_cast<int>(ACLGetCommandID(c->name));
        int retval1 = dictAdd(commands, sdsnew(c->name), c);
        int retval2 = dictAdd(orig_commands, sdsnew(c->name), c);
        serverAssert(retval1 == DICT_OK && retval2 == DICT_OK);
    }
}

void rememberBuiltinCommandRows(const quarvCommand *rows, size_t count) {
    s_builtinRows = rows;
    s_cbuiltinRows = count;
}

const char *builtinCommandName(const char *name) {
    for (size_t j = 0; j < s_cbuiltinRows; j++) {
        if (strcasecmp(s_builtinRows[j].name, name) == 0) return s_builtinRows[j].name;
    }
    return nullptr;
}

quarvCommand *lookupCommandIn(dict *table, sds name) {
    return static_cast<quarvCommand *>(dictFetchValue(table, name));
}

quarvCommand *lookupCommandByCStringIn(dict *table, const char *name) {
    sds s = sdsnew(name);
    quarvCommand *cmd = lookupCommandIn(table, s);
    sdsfree(s);
    return cmd;
}

quarvCommand *lookupCommandOrOriginalIn(dict *commands, dict *orig_commands, sds name) {
    quarvCommand *cmd = lookupCommandIn(commands, name);
    if (cmd == nullptr) cmd = lookupCommandIn(orig_commands, name);
    return cmd;
}

void resetCommandTableStats(dict *commands) {
    dictIterator *di = dictGetIterator(commands);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        quarvCommand *c = static_cast<quarvCommand *>(dictGetVal(de));
        c->microseconds.store(0, std::memory_order_relaxed);
        c->calls.store(0, std::memory_order_relaxed);
        c->rejected_calls.store(0, std::memory_order_relaxed);
        c->failed_calls.store(0, std::memory_order_relaxed);
    }
    dictReleaseIterator(di);
}

// ---- Key positions of commands ----

namespace {

// Whether argument `o` is the option word `word`, case ignored. Arguments are binary, so
// the whole length must match; an integer-encoded argument is never a word.
bool argIsWord(const qobj *o, const char *word) {
    if (!sdsEncodedObject(o)) return false;
    const sds s = szFromObj(o);
    const size_t len = strlen(word);
    return sdslen(s) == len && strncasecmp(s, word, len) == 0;
}

// A key-count argument: its leading decimal number, 0 when it does not start with one.
long keyCountArg(const qobj *o) {
    if (o->encoding == OBJ_ENCODING_INT) return reinterpret_cast<long>(o->m_ptr);
    if (!sdsEncodedObject(o)) return 0;
    return strtol(szFromObj(o), nullptr, 10);
}

// Records `count` positions from `first` on, each `step` apart.
int getKeysRun(int first, int count, int step, getKeysResult *result) {
    int *keys = getKeysPrepareResult(result, count);
    for (int i = 0; i < count; i++) keys[i] = first + i * step;
    result->numkeys = count;
    return count;
}

}  // namespace

int getKeysFromCommand(quarvCommand *cmd, qobj **argv, int argc, getKeysResult *result) {
    result->numkeys = 0;
    // A module row with "getkeys-api" asks its module (under the global lock only).
    if ((cmd->flags & CMD_MODULE_COMMAND) && (cmd->flags & CMD_MODULE_KEYS_CALLBACK)) {
        if (cmd->getkeys_proc != nullptr) return cmd->getkeys_proc(cmd, argv, argc, result);
        getKeysPrepareResult(result, 0);
        return 0;
    }
    if (!(cmd->flags & CMD_MODULE_COMMAND) && cmd->getkeys_proc != nullptr)
        return cmd->getkeys_proc(cmd, argv, argc, result);
    return getKeysUsingCommandTable(cmd, argv, argc, result);
}

int getKeysUsingCommandTable(quarvCommand *cmd, qobj **, int argc, getKeysResult *result) {
    result->numkeys = 0;
    if (cmd->firstkey == 0) {
        getKeysPrepareResult(result, 0);
        return 0;
    }
    const int last = cmd->lastkey < 0 ? argc + cmd->lastkey : cmd->lastkey;
    // A module may register a step of 0; stepping by one keeps the walk finite.
    const int step = cmd->keystep > 0 ? cmd->keystep : 1;
    int *keys = getKeysPrepareResult(result, last >= cmd->firstkey ? last - cmd->firstkey + 1 : 0);
    for (int j = cmd->firstkey; j <= last; j += step) {
        if (j >= argc) {
            // A short line of a command whose arity allows it simply has no keys; a
            // built-in row of exact arity cannot get here once the arity was checked.
            if ((cmd->flags & CMD_MODULE_COMMAND) || cmd->arity < 0) {
                result->numkeys = 0;
                return 0;
            }
            serverPanic("Tamzo built-in command declared keys positions not matching the arity requirements.");
        }
        keys[result->numkeys++] = j;
    }
    return result->numkeys;
}

int *getKeysPrepareResult(getKeysResult *result, int numkeys) {
    if (result->keys == nullptr) {
        serverAssert(!result->numkeys);
        if (numkeys <= result->size) {
            result->keys = result->keysbuf;
            return result->keys;
        }
    } else if (numkeys <= result->size) {
        return result->keys;
    }
    if (result->keys != nullptr && result->keys != result->keysbuf) {
        result->keys = static_cast<int *>(zrealloc(result->keys, sizeof(int) * numkeys));
    } else {
        int *heap = static_cast<int *>(zmalloc(sizeof(int) * numkeys));
        if (result->keys != nullptr) memcpy(heap, result->keys, sizeof(int) * result->numkeys);
        result->keys = heap;
    }
    result->size = numkeys;
    return result->keys;
}

void getKeysFreeResult(getKeysResult *result) {
    if (result == nullptr) return;
    if (result->keys != nullptr && result->keys != result->keysbuf) zfree(result->keys);
    if (result->firstkeyobj != nullptr) decrRefCount(result->firstkeyobj);
    result->firstkeyobj = nullptr;
    // Back to the state of a new result, so the caller may fill it again.
    result->keys = nullptr;
    result->numkeys = 0;
    result->size = MAX_KEYS_BUFFER;
}

qobj *getKeysResultKey(const getKeysResult *result, qobj **argv, int j) {
    if (j == 0 && result->firstkeyobj != nullptr) return result->firstkeyobj;
    return argv[result->keys[j]];
}

int genericGetKeys(int storeKeyOfs, int keyCountOfs, int firstKeyOfs, int keyStep, qobj **argv, int argc,
                   getKeysResult *result) {
    serverAssert(keyStep > 0);
    result->numkeys = 0;
    // The count argument itself may be missing from a line that skipped the arity check.
    const long n = keyCountOfs < argc ? keyCountArg(argv[keyCountOfs]) : 0;
    if (n < 1 || n > (argc - firstKeyOfs) / keyStep) {
        getKeysPrepareResult(result, 0);
        return 0;
    }
    const int count = static_cast<int>(n);
    int *keys = getKeysPrepareResult(result, count + (storeKeyOfs != 0 ? 1 : 0));
    for (int i = 0; i < count; i++) keys[i] = firstKeyOfs + i * keyStep;
    if (storeKeyOfs != 0) keys[count] = storeKeyOfs;
    result->numkeys = count + (storeKeyOfs != 0 ? 1 : 0);
    return result->numkeys;
}

// ZUNIONSTORE dst numkeys key [key ...] ...: the sources first, the destination last.
int zunionInterDiffStoreGetKeys(quarvCommand *, qobj **argv, int argc, getKeysResult *result) {
    return genericGetKeys(1, 2, 3, 1, argv, argc, result);
}

// ZUNION numkeys key [key ...] ...
int zunionInterDiffGetKeys(quarvCommand *, qobj **argv, int argc, getKeysResult *result) {
    return genericGetKeys(0, 1, 2, 1, argv, argc, result);
}

// EVAL script numkeys key [key ...] arg [arg ...]
int evalGetKeys(quarvCommand *, qobj **argv, int argc, getKeysResult *result) {
    return genericGetKeys(0, 2, 3, 1, argv, argc, result);
}

// SORT key [BY pattern] [LIMIT offset count] [GET pattern ...] [ASC|DESC] [ALPHA]
// [STORE dst]: the key, and the destination of the last STORE.
int sortGetKeys(quarvCommand *, qobj **argv, int argc, getKeysResult *result) {
    struct optionSkip {
        const char *word;
        int skip;
    };
    static constexpr optionSkip kSkips[] = {{"limit", 2}, {"get", 1}, {"by", 1}};

    result->numkeys = 0;
    int *keys = getKeysPrepareResult(result, 2);
    if (argc < 2) return 0;
    keys[0] = 1;
    int store = 0;
    for (int i = 2; i < argc; i++) {
        bool skipped = false;
        for (const optionSkip &opt : kSkips) {
            if (argIsWord(argv[i], opt.word)) {
                i += opt.skip;
                skipped = true;
                break;
            }
        }
        // The word after STORE is not skipped: it is looked at again as an option, which
        // keeps "STORE limit ..." and similar lines reading as the command parses them.
        if (!skipped && argIsWord(argv[i], "store") && i + 1 < argc) store = i + 1;
    }
    if (store != 0) keys[1] = store;
    result->numkeys = store != 0 ? 2 : 1;
    return result->numkeys;
}

// MIGRATE host port key|"" db timeout [COPY] [REPLACE] [AUTH pw] [AUTH2 user pw]
// [KEYS key ...]: the key argument, or with an empty one every argument after KEYS.
int migrateGetKeys(quarvCommand *, qobj **argv, int argc, getKeysResult *result) {
    result->numkeys = 0;
    if (argc < 4) {
        getKeysPrepareResult(result, 0);
        return 0;
    }
    if (sdsEncodedObject(argv[3]) && sdslen(szFromObj(argv[3])) == 0) {
        for (int i = 6; i < argc; i++) {
            if (argIsWord(argv[i], "keys")) return getKeysRun(i + 1, argc - (i + 1), 1, result);
        }
    }
    return getKeysRun(3, 1, 1, result);
}

// The option that stores the distances too: the word "store" followed by "dist".
static constexpr char kDistanceStoreWord[] = "store" "dist";

// GEORADIUS key lon lat radius unit [...] [STORE dst] [STORE-with-distances dst], and
// GEORADIUSBYMEMBER key member radius unit [...]: the key, and the last store target.
int georadiusGetKeys(quarvCommand *, qobj **argv, int argc, getKeysResult *result) {
    result->numkeys = 0;
    int *keys = getKeysPrepareResult(result, 2);
    if (argc < 2) return 0;
    keys[0] = 1;
    int store = 0;
    if (argc >= 6) {
        for (int i = 5; i < argc; i++) {
            if ((argIsWord(argv[i], "store") || argIsWord(argv[i], kDistanceStoreWord)) && i + 1 < argc) {
                store = i + 1;
                i++;  // the target is a key name, never an option
            }
        }
    }
    if (store != 0) keys[1] = store;
    result->numkeys = store != 0 ? 2 : 1;
    return result->numkeys;
}

// STRALGO LCS [KEYS k1 k2 | STRINGS s1 s2] ...: only the KEYS form names keys.
int lcsGetKeys(quarvCommand *, qobj **argv, int argc, getKeysResult *result) {
    result->numkeys = 0;
    for (int i = 1; i < argc; i++) {
        if (argIsWord(argv[i], "strings")) break;
        if (argIsWord(argv[i], "keys") && argc - i - 1 >= 2) return getKeysRun(i + 1, 2, 1, result);
    }
    getKeysPrepareResult(result, 0);
    return 0;
}

// BITOP op dest src [src ...]: the destination and the sources. LSHIFT and RSHIFT end with
// a shift count, which is no key: were it one, ACL key patterns would have to match it and
// cluster routing would want the count in the keys' slot.
int bitopGetKeys(quarvCommand *, qobj **argv, int argc, getKeysResult *result) {
    result->numkeys = 0;
    const bool fShift = argc > 1 && (argIsWord(argv[1], "lshift") || argIsWord(argv[1], "rshift"));
    const int last = fShift ? argc - 2 : argc - 1;
    if (last < 2) {
        getKeysPrepareResult(result, 0);
        return 0;
    }
    return getKeysRun(2, last - 1, 1, result);
}

// MEMORY USAGE key [SAMPLES n]; the other subcommands take no key.
int memoryGetKeys(quarvCommand *, qobj **argv, int argc, getKeysResult *result) {
    result->numkeys = 0;
    if (argc > 2 && argIsWord(argv[1], "usage")) return getKeysRun(2, 1, 1, result);
    getKeysPrepareResult(result, 0);
    return 0;
}

// XREAD [COUNT n] [BLOCK ms] STREAMS key [key ...] id [id ...], and XREADGROUP GROUP g c
// [COUNT n] [BLOCK ms] [NOACK] STREAMS ...: the first half of what follows STREAMS.
int xreadGetKeys(quarvCommand *, qobj **argv, int argc, getKeysResult *result) {
    result->numkeys = 0;
    int streamsPos = 0;
    for (int i = 1; i < argc && streamsPos == 0; i++) {
        if (argIsWord(argv[i], "block") || argIsWord(argv[i], "count")) {
            i++;
        } else if (argIsWord(argv[i], "group")) {
            i += 2;
        } else if (argIsWord(argv[i], "noack")) {
            // no value to skip
        } else if (argIsWord(argv[i], "streams")) {
            streamsPos = i;
        } else {
            break;
        }
    }
    const int rest = streamsPos != 0 ? argc - streamsPos - 1 : 0;
    if (rest == 0 || rest % 2 != 0) {
        getKeysPrepareResult(result, 0);
        return 0;
    }
    return getKeysRun(streamsPos + 1, rest / 2, 1, result);
}

namespace {

// The key of the nested-hash path at argv[pos]: its first segment. A path that starts with
// its separator has no key (the command refuses it).
int nestedHashPathKey(qobj **argv, int pos, getKeysResult *result) {
    const qobj *path = argv[pos];
    // A number has no separator: it is all key.
    if (!sdsEncodedObject(path)) return getKeysRun(pos, 1, 1, result);
    const sds text = szFromObj(path);
    const auto *dot = static_cast<const char *>(memchr(text, '.', sdslen(text)));
    if (sdslen(text) == 0 || dot == text) {
        getKeysPrepareResult(result, 0);
        return 0;
    }
    getKeysRun(pos, 1, 1, result);
    if (dot != nullptr) result->firstkeyobj = createStringObject(text, dot - text);
    return 1;
}

}  // namespace

int nhsetGetKeys(quarvCommand *, qobj **argv, int argc, getKeysResult *result) {
    result->numkeys = 0;
    if (argc < 2) {
        getKeysPrepareResult(result, 0);
        return 0;
    }
    return nestedHashPathKey(argv, 1, result);
}

// The format word comes first when there are two arguments.
int nhgetGetKeys(quarvCommand *cmd, qobj **argv, int argc, getKeysResult *result) {
    if (argc == 3) return nestedHashPathKey(argv, 2, result);
    return nhsetGetKeys(cmd, argv, argc, result);
}
