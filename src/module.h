#pragma once
// Modules: shared objects loaded at start-up (`loadmodule`) or by MODULE LOAD, which reach the
// server through the API table that QM_GetApi resolves by name. This room loads and unloads
// them, builds the API table from the rooms of the module system, tears a module down, and
// installs the module system's hooks: the rooms below reach the module system through the
// table of modulehooks.h, the module values' methods of object.h and, for flushes and swaps,
// the keyspace listener; initServer installs them from here. The rest of the server includes
// this header alone: it brings in every room of the module system (modulecore at the bottom,
// then commands, strings, calls, services, events, blocking, keys, dictionaries and types).
//
// Thread safety: requires the global lock, except moduleCount and moduleApiNames (any thread,
// without a lock). Each room's header says what of it runs without the lock or under the GIL.
//
// Invariants: a module is in the module table from the end of a successful OnLoad until its
// unload; a failed OnLoad and an unload run the same teardown, which leaves nothing of the
// module (commands, filters, shared APIs, timers, subscriptions, cluster receivers, clients of
// its users) that could call into its library once it is closed.

#include <string>
#include <vector>

#include "moduleblocking.h"
#include "modulecall.h"
#include "modulecommands.h"
#include "modulecore.h"
#include "moduledicts.h"
#include "moduleevents.h"
#include "modulehooks.h"
#include "modulekeys.h"
#include "moduleservices.h"
#include "modulestrings.h"
#include "rio.h"

// ---- Data types ----

// A module's data type: its 64-bit id (the 9-character name in the upper 54 bits, the
// encoding version in the lower 10), its owner and the methods it registered. Lives until the
// server ends: a module with types cannot be unloaded.
struct QuarvModuleType {
    uint64_t id;
    QuarvModule *module;
    QuarvModuleTypeLoadFunc qdb_load;
    QuarvModuleTypeSaveFunc qdb_save;
    QuarvModuleTypeRewriteFunc aof_rewrite;
    QuarvModuleTypeMemUsageFunc mem_usage;
    QuarvModuleTypeDigestFunc digest;
    QuarvModuleTypeFreeFunc free;
    QuarvModuleTypeAuxLoadFunc aux_load;
    QuarvModuleTypeAuxSaveFunc aux_save;
    int aux_save_triggers;
    QuarvModuleTypeFreeEffortFunc free_effort;
    QuarvModuleTypeUnlinkFunc unlink;
    QuarvModuleTypeCopyFunc copy;
    QuarvModuleTypeDefragFunc defrag;
    char name[10];
};

// The handle the value methods read and write through. ver 2: every item starts with its
// opcode; 1: the older framing without. Once error is set every call does nothing.
struct QuarvModuleIO {
    size_t bytes = 0;
    rio *prio = nullptr;
    moduleType *type = nullptr;
    int error = 0;
    int ver = 2;
    QuarvModuleCtx *ctx = nullptr;  // made on demand, ended by whoever made the handle
    qobj *key = nullptr;            // not owned; null when unknown
    bool fDumpPayload = false;      // a client's payload: a read error never stops the server

    QuarvModuleIO(rio *r, moduleType *mt, qobj *keyname) : prio(r), type(mt), key(keyname) {}
    ~QuarvModuleIO();
    QuarvModuleIO(const QuarvModuleIO &) = delete;
    QuarvModuleIO &operator=(const QuarvModuleIO &) = delete;
};

// o: the digest of the sequence being built; x: the digest of all finished sequences.
struct QuarvModuleDigest {
    unsigned char o[20];
    unsigned char x[20];
};

struct QuarvModuleDefragCtx {
    long defragged = 0;
    long long endtime = 0;             // microseconds; 0 no limit
    unsigned long *cursor = nullptr;   // null: the value is done at once
};

// 0 for a name that is not 9 characters of the type alphabet or a version above 1023.
uint64_t moduleTypeEncodeId(const char *name, int encver);
// Writes the 9 characters of the id's name and a NUL.
void moduleTypeNameByID(char *name, uint64_t id);
// The owning module's name, or null.
const char *moduleTypeModuleName(const moduleType *mt);
// A registered type by its 9-character name, or null.
moduleType *moduleTypeLookupModuleByName(const char *name);
// A registered type whose name matches the id's (the encoding version is ignored), or null.
moduleType *moduleTypeLookupModuleByID(uint64_t id);
// 1 when every loaded module with data types handles their I/O errors.
int moduleAllDatatypesHandleErrors();
// COPY: a new module value object, or null after an error reply to c.
qobj *moduleTypeDupOrReply(client *c, qobj *fromkey, qobj *tokey, const moduleValue *mv);
// Copy-up of a value an MVCC snapshot holds: the type's copy, else a save and load round trip;
// null when neither works.
qobj *moduleTypeDupForCopyUp(const qobj *o);
// Tells the value's type that key leaves the keyspace.
void moduleNotifyKeyUnlink(qobj *key, qobj *val);
// The value's type name.
const char *moduleValueTypeName(const moduleValue *mv);
// Frees a module value object's payload with its type's free.
void moduleFreeValue(moduleValue *mv);
// MEMORY USAGE of a module value: its type's mem_usage, 0 without one.
size_t moduleValueMemUsage(const moduleValue *mv);
// The lazy-free effort of a module value: its type's free_effort, else 1.
size_t moduleValueFreeEffort(qobj *key, const moduleValue *mv);
// XORs the value's digest (its finished sequences; none without a digest method) into digest.
void moduleValueDigest(unsigned char digest[20], const moduleValue *mv);
// The snapshot body of a module value: the type id, its items, the end marker. -1 on failure.
ssize_t qdbSaveModuleValue(rio *r, const moduleValue *mv, const qobj *key);
// Reads a module value's body after its type code; null when it cannot (the message logged).
// A DUMP payload's read errors never end the server. qdbtype is the framing's type code.
qobj *qdbLoadModuleValue(rio *r, int qdbtype, sds key, bool fDumpPayload);
// Auxiliary records of every type whose aux_save runs at `when`: bytes written or -1.
ssize_t qdbSaveModulesAux(rio *r, int when);
// Reads one auxiliary record after its opcode: 0, or -1 when it cannot (the message logged).
int qdbLoadModuleAux(rio *r);
// The rewrite of one module value: 1, or 0 when its type failed or has no rewrite method.
int moduleRewriteValue(rio *r, const char *key, const moduleValue *mv);
// Active defragmentation: one value (1 done, 0 deferred to the late pass), the late pass (1
// while work remains) and the modules' globals (the count of moves).
int moduleDefragValue(qobj *key, moduleValue *mv, long *defragged);
int moduleLateDefrag(qobj *key, moduleValue *mv, unsigned long *cursor, long long endtime, long *defragged);
long moduleDefragGlobals();
// Mixing rules of the module digest functions.
void QM_DigestAddStringBuffer(QuarvModuleDigest *md, const char *ele, size_t len);
void QM_DigestAddLongLong(QuarvModuleDigest *md, long long ll);
void QM_DigestEndSequence(QuarvModuleDigest *md);
void *QM_DefragAlloc(QuarvModuleDefragCtx *ctx, void *ptr);
int QM_DefragShouldStop(QuarvModuleDefragCtx *ctx);
int QM_DefragCursorSet(QuarvModuleDefragCtx *ctx, unsigned long cursor);
int QM_DefragCursorGet(QuarvModuleDefragCtx *ctx, unsigned long *cursor);
// Frees the type records of a module being torn down.
void moduleFreeTypes(QuarvModule *module);
// Adds this room's functions to the API table.
void moduleRegisterTypeApi();

struct keyspaceListener;

// The number of loaded modules; any thread, without the lock.
int moduleCount();
// The loaded modules as HELLO and MODULE LIST show them: an array of name/version maps.
void addReplyLoadedModules(client *c);

void moduleInitModulesSystem();
// The names of the API table (each with its "QuarvModule_" prefix), in no order; empty before
// moduleInitModulesSystem. The table never changes once built, so any thread may read it.
std::vector<std::string> moduleApiNames();
void moduleInitModulesSystemLast();
void moduleLoadFromQueue();

// This room's hooks into the rooms below it, and its keyspace listener (flushes and swaps as
// server events); initServer installs them.
extern const moduleHooks moduleServiceHooks;
extern const keyspaceListener moduleKeyspaceListener;
// The module values' methods that the keyspace's rooms call (object.h); initServer installs it.
extern const moduleValueHooks moduleValueServiceHooks;

// Loads the library at `path` and runs its OnLoad with argv (string objects). C_OK or C_ERR,
// with every failure logged.
int moduleLoad(const char *path, qobj **argv, int argc);
// 0 when the module named `name` was unloaded; 1 with errno ENOENT, EBUSY, EPERM, EAGAIN or
// ECANCELED otherwise.
int moduleUnload(sds name);
void moduleCommand(client *c);
// Appends one "module:" line per loaded module to the INFO text.
sds genModulesInfoString(sds info);
