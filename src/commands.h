// The command record: the row type of a command (name, handler, arity, flag words, key
// positions, call statistics), the command flag and ACL category bits, the flags a command
// is called with, the parsing of a row's
// flag words, the name -> row hash tables built from rows, and the key-position procedures. The
// built-in rows themselves are the command table's (commandtable.h), which names every handler.
//
// Threads: rows are built once at start-up (populateCommandTableRows, before any server thread
// runs); from then on `flags`, `id` and the key fields never change, so any thread reads them
// without a lock. The four statistics counters are atomics because commands run, and are
// refused, with and without the global lock. The hash tables themselves belong to the server
// state and follow its locking; the functions here only read or fill the tables they are given.
//
// Invariants: rows are never freed or moved (hash tables and clients hold pointers to
// them); row order is fixed, because it decides the ACL command ids; every built-in row's
// fixed key positions fit its arity when the arity is exact.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "sds.h"

struct client;
struct dict;
struct quarvObject;
struct getKeysResult;
struct quarvCommand;

typedef void quarvCommandProc(client *c);
// Key positions of commands whose keys are not at fixed places; returns how many were
// stored in `result`.
typedef int quarvGetKeysProc(quarvCommand *cmd, quarvObject **argv, int argc, getKeysResult *result);

// Command flag bits. Words of a row's flag text map to them (see the parser); bits 18 to
// 39 are the ACL categories.
constexpr uint64_t CMD_WRITE = 1ULL << 0;
constexpr uint64_t CMD_READONLY = 1ULL << 1;
constexpr uint64_t CMD_USE_MEMORY = 1ULL << 2;
constexpr uint64_t CMD_MODULE_COMMAND = 1ULL << 3;  // set on every module-registered row
constexpr uint64_t CMD_ADMIN = 1ULL << 4;
constexpr uint64_t CMD_PUB_SUB = 1ULL << 5;
constexpr uint64_t CMD_NO_SCRIPT = 1ULL << 6;
constexpr uint64_t CMD_RANDOM = 1ULL << 7;
constexpr uint64_t CMD_TO_SORT = 1ULL << 8;
constexpr uint64_t CMD_OK_LOADING = 1ULL << 9;
constexpr uint64_t CMD_OK_STALE = 1ULL << 10;
constexpr uint64_t CMD_NO_MONITOR = 1ULL << 11;
constexpr uint64_t CMD_NO_SLOWLOG = 1ULL << 12;
constexpr uint64_t CMD_CLUSTER_ASKING = 1ULL << 13;
constexpr uint64_t CMD_FAST = 1ULL << 14;
constexpr uint64_t CMD_NO_AUTH = 1ULL << 15;
constexpr uint64_t CMD_MAY_REPLICATE = 1ULL << 16;
constexpr uint64_t CMD_MODULE_KEYS_CALLBACK = 1ULL << 17;  // module reports keys itself
// A module's "no-cluster" word shares the @keyspace bit; module rows carry no ACL categories,
// so every category reader skips module rows.
constexpr uint64_t CMD_MODULE_NO_CLUSTER = 1ULL << 18;
constexpr uint64_t CMD_NOPROP = 1ULL << 40;
constexpr uint64_t CMD_ASYNC_OK = 1ULL << 41;

constexpr uint64_t CMD_CATEGORY_KEYSPACE = 1ULL << 18;
constexpr uint64_t CMD_CATEGORY_READ = 1ULL << 19;
constexpr uint64_t CMD_CATEGORY_WRITE = 1ULL << 20;
constexpr uint64_t CMD_CATEGORY_SET = 1ULL << 21;
constexpr uint64_t CMD_CATEGORY_SORTEDSET = 1ULL << 22;
constexpr uint64_t CMD_CATEGORY_LIST = 1ULL << 23;
constexpr uint64_t CMD_CATEGORY_HASH = 1ULL << 24;
constexpr uint64_t CMD_CATEGORY_STRING = 1ULL << 25;
constexpr uint64_t CMD_CATEGORY_BITMAP = 1ULL << 26;
constexpr uint64_t CMD_CATEGORY_HYPERLOGLOG = 1ULL << 27;
constexpr uint64_t CMD_CATEGORY_GEO = 1ULL << 28;
constexpr uint64_t CMD_CATEGORY_STREAM = 1ULL << 29;
constexpr uint64_t CMD_CATEGORY_PUBSUB = 1ULL << 30;
constexpr uint64_t CMD_CATEGORY_ADMIN = 1ULL << 31;
constexpr uint64_t CMD_CATEGORY_FAST = 1ULL << 32;
constexpr uint64_t CMD_CATEGORY_SLOW = 1ULL << 33;
constexpr uint64_t CMD_CATEGORY_BLOCKING = 1ULL << 34;
constexpr uint64_t CMD_CATEGORY_DANGEROUS = 1ULL << 35;
constexpr uint64_t CMD_CATEGORY_CONNECTION = 1ULL << 36;
constexpr uint64_t CMD_CATEGORY_TRANSACTION = 1ULL << 37;
constexpr uint64_t CMD_CATEGORY_SCRIPTING = 1ULL << 38;
constexpr uint64_t CMD_CATEGORY_REPLICATION = 1ULL << 39;

// One row of the command table. Built-in rows are static; module rows are allocated by the
// module code and live until the process ends (an unloaded module's rows are disarmed, not
// freed).
struct quarvCommand {
    const char *name;            // as clients type it; lookups ignore case
    quarvCommandProc *proc;
    int arity;                   // N > 0: exactly N arguments with the name; -N: at least N
    const char *sflags;          // flag words, parsed into `flags` at start-up
    uint64_t flags = 0;
    quarvGetKeysProc *getkeys_proc = nullptr;
    int firstkey = 0;            // 0: the command takes no key
    int lastkey = 0;             // negative counts from the end (-1 is the last argument)
    int keystep = 0;
    std::atomic<long long> microseconds{0};
    std::atomic<long long> calls{0};
    std::atomic<long long> rejected_calls{0};
    std::atomic<long long> failed_calls{0};
    int id = 0;                  // ACL command id of the name
    // A module row's link to its module's function (the module room's record); null for
    // built-in rows and for the rows of an unloaded module.
    struct QuarvModuleCommandProxy *module_proxy = nullptr;
};

// What call() (dispatch.h) does besides running a command, chosen by whoever hands it one:
// the input of a client, EXEC, a blocked client's held command.
#define CMD_CALL_NONE 0
#define CMD_CALL_LOG_SLOW (1 << 0)
#define CMD_CALL_COUNT_STATS (1 << 1)
#define CMD_CALL_TO_AOF (1 << 2)
#define CMD_CALL_TO_REPLICAS (1 << 3)
#define CMD_CALL_NO_MULTI_WRAP (1 << 4)
#define CMD_CALL_ASYNC (1 << 5)
#define CMD_CALL_PROPAGATE (CMD_CALL_TO_AOF | CMD_CALL_TO_REPLICAS)
// Ordinary client commands get all of it.
#define CMD_CALL_FULL (CMD_CALL_LOG_SLOW | CMD_CALL_COUNT_STATS | CMD_CALL_PROPAGATE | CMD_CALL_NO_MULTI_WRAP)

// ACL categories in their listing order (COMMAND INFO, ACL CAT).
struct aclCategory {
    const char *name;
    uint64_t flag;
};
constexpr size_t ACL_CATEGORY_COUNT = 22;
extern const aclCategory ACLCommandCategories[ACL_CATEGORY_COUNT];

// The flag names that COMMAND INFO reports, in order; "movablekeys" comes from
// commandHasMovableKeys. CMD_NOPROP and CMD_ASYNC_OK have no name there.
struct commandFlagName {
    const char *name;
    uint64_t flag;
};
constexpr size_t COMMAND_FLAG_NAME_COUNT = 16;
extern const commandFlagName commandFlagNames[COMMAND_FLAG_NAME_COUNT];

// ---- Key positions of a command line ----
// Positions are argument indexes (0 is the command name). A malformed line yields fewer
// or no positions, never an error: the command reports its own syntax when it runs. The
// procedures read only `argv[0..argc)` and may be called from any thread that keeps the
// arguments alive; the result is the caller's, freed with getKeysFreeResult.

// Positions from the row's first, last and step fields. A built-in row of exact arity
// whose positions run past `argc` panics: only a caller that skipped the arity check, or
// a row that contradicts its arity, gets there.
int getKeysUsingCommandTable(quarvCommand *cmd, quarvObject **argv, int argc, getKeysResult *result);
// Room for at least `numkeys` positions in `result`, keeping those already recorded;
// the inline buffer serves up to its size, a heap array beyond.
int *getKeysPrepareResult(getKeysResult *result, int numkeys);
// Commands that give their key count as an argument: the count at `keyCountOfs`, then
// that many keys from `firstKeyOfs` every `keyStep`, then `storeKeyOfs` unless it is 0.
int genericGetKeys(int storeKeyOfs, int keyCountOfs, int firstKeyOfs, int keyStep, quarvObject **argv, int argc,
                   getKeysResult *result);

// Per-command procedures for the rows whose keys depend on the arguments.
int zunionInterDiffStoreGetKeys(quarvCommand *cmd, quarvObject **argv, int argc, getKeysResult *result);
int zunionInterDiffGetKeys(quarvCommand *cmd, quarvObject **argv, int argc, getKeysResult *result);
int evalGetKeys(quarvCommand *cmd, quarvObject **argv, int argc, getKeysResult *result);
int sortGetKeys(quarvCommand *cmd, quarvObject **argv, int argc, getKeysResult *result);
int migrateGetKeys(quarvCommand *cmd, quarvObject **argv, int argc, getKeysResult *result);
int georadiusGetKeys(quarvCommand *cmd, quarvObject **argv, int argc, getKeysResult *result);
int lcsGetKeys(quarvCommand *cmd, quarvObject **argv, int argc, getKeysResult *result);
int bitopGetKeys(quarvCommand *cmd, quarvObject **argv, int argc, getKeysResult *result);
int memoryGetKeys(quarvCommand *cmd, quarvObject **argv, int argc, getKeysResult *result);
int xreadGetKeys(quarvCommand *cmd, quarvObject **argv, int argc, getKeysResult *result);
// TAMZO.NHSET path ... and TAMZO.NHGET [JSON|QSP] path: the path's first segment.
int nhsetGetKeys(quarvCommand *cmd, quarvObject **argv, int argc, getKeysResult *result);
int nhgetGetKeys(quarvCommand *cmd, quarvObject **argv, int argc, getKeysResult *result);

// The bit of the category named `name` (case ignored), or 0 for an unknown name.
uint64_t ACLGetCommandCategoryFlagByName(const char *name);

// Command ids index the users' bitmaps (acluser.h): handed out 0, 1, ... by lower-cased
// name, first request first, skipping USER_COMMAND_FUTURE_BIT; a name asked again keeps its
// id. Requires: start-up, or the global lock (commands created later).
unsigned long ACLGetCommandID(const char *cmdname);
// Forgets every id, so a new command table (sentinel mode) starts again from 0.
void ACLClearCommandID();

// ORs the bits of the flag words in `strflags` into c->flags; a row without "fast" also
// gets @slow. Returns 0, or -1 for an unknown word or category, or text that does not split.
int populateCommandTableParseFlags(quarvCommand *c, const char *strflags);

// Parses the flags of `rows`, gives each its ACL id and adds it to both tables (each under
// its own sds copy of the name). Panics on an unknown flag word; a duplicate name fails an
// assertion. Both tables must map case-insensitive sds names and own their keys.
// Requires: start-up (no other thread uses the tables or rows yet).
void populateCommandTableRows(quarvCommand *rows, size_t count, dict *commands, dict *orig_commands);
// Keeps the built-in rows for builtinCommandName. Requires: start-up.
void rememberBuiltinCommandRows(const quarvCommand *rows, size_t count);
// The built-in row name matching `name` (any case), or null. Reads only the static rows, so any
// thread may call it without the global lock.
const char *builtinCommandName(const char *name);

// The row `name` maps to in `table`, or null.
quarvCommand *lookupCommandIn(dict *table, sds name);
quarvCommand *lookupCommandByCStringIn(dict *table, const char *name);
// `commands` first; `orig_commands` when the name is absent there (renamed away).
quarvCommand *lookupCommandOrOriginalIn(dict *commands, dict *orig_commands, sds name);

// Zeroes the call statistics of every row reachable from `commands`.
void resetCommandTableStats(dict *commands);

// Whether `argc` arguments (name included) satisfy the row's arity.
inline bool commandArityFits(const quarvCommand *cmd, int argc) {
    return cmd->arity > 0 ? argc == cmd->arity : argc >= -cmd->arity;
}

// Whether the row's keys come from a procedure rather than fixed positions.
inline bool commandHasMovableKeys(const quarvCommand *cmd) {
    if (cmd->flags & CMD_MODULE_COMMAND) return (cmd->flags & CMD_MODULE_KEYS_CALLBACK) != 0;
    return cmd->getkeys_proc != nullptr;
}

#define MAX_KEYS_BUFFER 256

struct getKeysResult {
    int keysbuf[MAX_KEYS_BUFFER];
    int *keys;
    int numkeys;
    int size;
    // Key 0 when it is only part of its argument (a nested-hash path's first segment), else
    // null; owned, released by getKeysFreeResult. keys[0] still gives the argument.
    quarvObject *firstkeyobj;
};
#define GETKEYS_RESULT_INIT {{0}, nullptr, 0, MAX_KEYS_BUFFER, nullptr}

int getKeysFromCommand(quarvCommand *cmd, quarvObject **argv, int argc, getKeysResult *result);
void getKeysFreeResult(getKeysResult *result);
// Key j of a result found in argv: the argument at its position, or the part of it that the
// procedure made the key. Lives as long as argv and the result.
quarvObject *getKeysResultKey(const getKeysResult *result, quarvObject **argv, int j);
