#pragma once
// The key API: the keys module code opens, and their values as strings, lists, sorted sets,
// hashes and streams.
//
// Thread safety: used under the global lock, or by a module thread that holds the GIL for
// writing; a handle never outlives its context.

#include "modulecore.h"
#include "stream.h"
#include "zset.h"

// One open key. The sorted-set range state and the stream state are kept apart rather than
// overlaid: a handle's value can be deleted or replaced while it is open, so the value's type
// at closing time cannot tell which state is live. Used under the global lock, or by a module
// thread that holds the GIL for writing; a handle never outlives its context.
struct QuarvModuleKey {
    QuarvModuleCtx *ctx;
    quarvDb *db;          // the context client's database when the key was opened
    qobj *key;            // one reference held
    qobj *value;          // null while the key has no value
    streamIterator *iter; // the stream iterator in use, or null
    int mode;             // QUARVMODULE_READ / _WRITE / _OPEN_KEY_NOTOUCH bits
    struct {
        struct {
            int type;     // 0 none, 1 lexicographic, 2 score
            zrangespec rs;
            zlexrangespec lrs;
            uint32_t start, end;
            void *current;  // current element; null when none
            int er;         // end reached
        } zset;
        struct {
            streamID currentid;
            int64_t numfieldsleft;
            int signalready;  // signal the key as ready for blocked clients when closed
        } stream;
    } u;
};

// Closes a handle without freeing it: a key opened for writing is signalled as modified
// (unless the module opted out), iterators and range bounds are freed, the name released.
void moduleCloseKey(QuarvModuleKey *key);
// Creates an empty value of a QUARVMODULE_KEYTYPE_* type (list, hash, sorted set, stream) in
// the database for a write handle with no value; 1 otherwise.
int moduleCreateEmptyKey(QuarvModuleKey *key, int type);
// Deletes an aggregate value that has no element left; 1 when deleted.
int moduleDelKeyIfEmpty(QuarvModuleKey *key);
// The sorted-set range state of a freshly opened handle.
void moduleZsetKeyReset(QuarvModuleKey *key);
void QM_CloseKey(QuarvModuleKey *key);
// Whether the handle was opened for writing.
bool keyWritable(const QuarvModuleKey *key);
// The handle's value as the database holds it now (after a set that may have stored a copy).
qobj *refreshKeyValue(QuarvModuleKey *key);
int QM_DeleteKey(QuarvModuleKey *key);
// Adds this room's functions to the API table.
void moduleRegisterKeyApi();
