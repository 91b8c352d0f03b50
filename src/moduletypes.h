#pragma once
// Module data types: their registration, the value I/O of snapshots, DUMP payloads and the
// append-only file, digests, defragmentation, and the module values the rest of the server
// holds in its keyspace.
//
// Thread safety: requires the global lock; the value I/O and the value methods also run in a
// snapshot child or save thread, over the keyspace it saves. A type is never freed while the
// server runs: a module with types cannot be unloaded.

#include "modulecore.h"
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
// Reads one auxiliary record after its opcode: 0; -1 when it cannot and the load fails (a replica
// then syncs again); -2 when no loaded module can take the data, which must end a start-up load.
// The reason is logged.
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
