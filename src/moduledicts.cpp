// Module dictionaries and the scans of the keyspace and of a key.

#include "moduledicts.h"

#include <cerrno>

#include "clientdb.h"
#include "clusterhooks.h"
#include "db.h"
#include "dbcommands.h"
#include "hash.h"
#include "intset.h"
#include "modulecore.h"
#include "modulekeys.h"
#include "modulestrings.h"
#include "object.h"
#include "rax.h"
#include "server.h"
#include "ziplist.h"
#include "zset.h"

// ---- Module API: dictionaries and scans ----

struct QuarvModuleDict {
    rax *rt;  // values are the module's pointers, never freed here
};

// A cursor over one dictionary. The radix tree iterator is embedded by value and may own heap
// memory of its own, so it must be ended with QM_DictIteratorStop, not with a plain free.
struct QuarvModuleDictIter {
    QuarvModuleDict *dict;
    raxIterator ri;
};

// The cursor is the full width of the table scan's, so no large table is ever walked twice.
struct QuarvModuleScanCursor {
    unsigned long cursor;
    // Tells a finished scan from a fresh one, since the table cursor is 0 both before the first
    // step and after the last of a table scan.
    int done;
};

namespace {

// With a context the dictionary joins its automatic memory, where autoMemoryCollect frees it when
// the context ends, provided that feature is on. Without a context nothing tracks it and the
// caller must call QM_FreeDict.
QuarvModuleDict *QM_CreateDict(QuarvModuleCtx *ctx) {
    auto *d = static_cast<QuarvModuleDict *>(zmalloc(sizeof(QuarvModuleDict)));
    d->rt = raxNew();
    if (ctx != nullptr) autoMemoryAdd(ctx, QUARVMODULE_AM_DICT, d);
    return d;
}

}  // namespace

void QM_FreeDict(QuarvModuleCtx *ctx, QuarvModuleDict *d) {
    // Taken out of the queue before the memory goes, or autoMemoryCollect would free the same
    // dictionary again when the context ends. That function itself passes a null context, as it is
    // already walking the queue.
    if (ctx != nullptr) autoMemoryFreed(ctx, QUARVMODULE_AM_DICT, d);
    raxFree(d->rt);
    zfree(d);
}

namespace {

uint64_t QM_DictSize(QuarvModuleDict *d) { return raxSize(d->rt); }

// Inserts only: when the key exists, the tree keeps the old pointer and the caller gets
// QUARVMODULE_ERR. The key is binary and is taken by length, so it may hold zero bytes.
int QM_DictSetC(QuarvModuleDict *d, void *key, size_t keylen, void *ptr) {
    const int added = raxTryInsert(d->rt, static_cast<unsigned char *>(key), keylen, ptr, nullptr);
    return added ? QUARVMODULE_OK : QUARVMODULE_ERR;
}

int QM_DictReplaceC(QuarvModuleDict *d, void *key, size_t keylen, void *ptr) {
    // raxInsert returns 1 only for a new key. Overwriting an existing one does store the new
    // pointer, yet the result is QUARVMODULE_ERR, and the old pointer is not handed back, so a
    // module that owns it must fetch it first.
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
    // A stored null pointer and a missing key both come back as null. Only nokey tells them apart:
    // 0 for a key stored with null, 1 for a key that is not there.
    if (nokey != nullptr) *nokey = res == raxNotFound;
    return res == raxNotFound ? nullptr : res;
}

void *QM_DictGet(QuarvModuleDict *d, qobj *key, int *nokey) {
    return QM_DictGetC(d, szFromObj(key), sdslen(szFromObj(key)), nokey);
}

// The tree forgets the pointer without freeing what it points to. A caller that owns the target
// passes in oldval the address of a pointer, which receives the removed value.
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
    // The seek only positions the iterator. The first QM_DictNextC or QM_DictPrevC then returns
    // the element found here rather than stepping past it.
    raxSeek(&di->ri, op, static_cast<unsigned char *>(key), keylen);
    return di;
}

QuarvModuleDictIter *QM_DictIteratorStart(QuarvModuleDict *d, const char *op, qobj *key) {
    return QM_DictIteratorStartC(d, op, szFromObj(key), sdslen(szFromObj(key)));
}

void QM_DictIteratorStop(QuarvModuleDictIter *di) {
    // The iterator may have moved its key buffer and node stack to the heap, which raxStop
    // releases. It has to run before the struct that holds them is freed.
    raxStop(&di->ri);
    zfree(di);
}

// Reuses the iterator for another position and returns raxSeek's own result, 1 or 0, not a
// QUARVMODULE_ status.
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
    // The key lies in the iterator's own buffer and has no terminator: read it with keylen, and
    // copy it before the next step or the stop, which overwrite or free it.
    return di->ri.key;
}

qobj *dictIterStepString(QuarvModuleCtx *ctx, QuarvModuleDictIter *di, int (*step)(raxIterator *),
                         void **dataptr) {
    // Left unset when the step fails, and read only when a key came back.
    size_t keylen;
    void *key = dictIterStep(di, step, &keylen, dataptr);
    // The bytes are turned into a string object because the iterator's buffer changes with the
    // next step.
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
    // An iterator that has run off the end has no current key to compare, so the answer is
    // QUARVMODULE_ERR, the same as for a comparison that does not hold.
    if (raxEOF(&di->ri)) return QUARVMODULE_ERR;
    const int res = raxCompare(&di->ri, op, static_cast<unsigned char *>(key), keylen);
    return res ? QUARVMODULE_OK : QUARVMODULE_ERR;
}

int QM_DictCompare(QuarvModuleDictIter *di, const char *op, qobj *key) {
    return QM_DictCompareC(di, op, szFromObj(key), sdslen(szFromObj(key)));
}

QuarvModuleScanCursor *QM_ScanCursorCreate() {
    // Zeroed memory is exactly the state QM_ScanCursorRestart sets: table cursor 0 and not done.
    return static_cast<QuarvModuleScanCursor *>(zcalloc(sizeof(QuarvModuleScanCursor)));
}

void QM_ScanCursorRestart(QuarvModuleScanCursor *cursor) {
    cursor->cursor = 0;
    cursor->done = 0;
}

void QM_ScanCursorDestroy(QuarvModuleScanCursor *cursor) {
    if (cursor != nullptr) zfree(cursor);
}

// Performs one step of a keyspace scan and calls the module once for each key found. It returns 1
// while more steps remain and 0 at the end, so a caller loops until 0. The last step also delivers
// its keys before it returns 0. Calling again after that gives 0 with errno ENOENT until the
// cursor is restarted.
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
        // Unlinked before the callback runs. The reference the list held now belongs to this loop
        // and is dropped at its end, whether or not the key was still found.
        listDelNode(keys, ln);
        // Looked up afresh because a callback for an earlier name of this step may have deleted
        // the key. Such a name is skipped.
        dict_iter itr = db->find(name);
        if (itr) {
            // The key handle lives on this stack frame, is opened for reading and is closed right
            // after the callback, so the module must not keep it.
            QuarvModuleKey key{};
            key.ctx = ctx;
            key.db = db;
            key.key = name;
            // The handle gets a reference of its own, apart from the one dropped at the end of the
            // loop.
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

// What one QM_ScanKey call passes through dictScan's single private data pointer to
// scanKeyCallback.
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

// Turns one table entry into string objects, since the tables hold raw sds strings. A hash passes
// its value, a sorted set its score as text, and a set passes null.
void scanKeyCallback(void *privdata, const dictEntry *de) {
    const auto *st = static_cast<scanKeyState *>(privdata);
    const qobj *o = st->key->value;
    const sds field = static_cast<sds>(dictGetKey(de));
    qobj *value = nullptr;
    if (o->type == OBJ_HASH) {
        const sds v = static_cast<sds>(dictGetVal(de));
        value = createStringObject(v, sdslen(v));
    } else if (o->type == OBJ_ZSET) {
        // The table of a sorted set stores a pointer to the score, hence the dereference.
        value = createStringObjectFromLongDouble(*static_cast<double *>(dictGetVal(de)), 0);
    }
    scanKeyEmit(*st, createStringObject(field, sdslen(field)), value);
}

qobj *ziplistEntryString(unsigned char *p) {
    unsigned char *vstr;
    unsigned int vlen;
    long long vll;
    ziplistGet(p, &vstr, &vlen, &vll);
    // ziplistGet leaves vstr null when the entry is packed as an integer. A stored "123" may come
    // back as vll 123 and is turned into text again here.
    return vstr != nullptr ? createStringObject(reinterpret_cast<char *>(vstr), vlen) : moduleIntegerText(vll);
}

// Follows the same protocol as QM_Scan for the elements of a set, hash or sorted set: 1 means call
// again, 0 means finished or failed. Errno separates the cases: EINVAL for an unsuitable key,
// ENOENT for a cursor already done, and 0 for a normal end.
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
        // Here the module's callback runs inside the table walk, unlike in QM_Scan. The const_cast
        // only fits dictScan's signature, as scanKeyCallback just reads the state.
        cursor->cursor = dictScan(ht, cursor->cursor, scanKeyCallback, nullptr, const_cast<scanKeyState *>(&st));
        if (cursor->cursor != 0) return 1;
        cursor->done = 1;
        return 0;
    }
    // A compact encoding is small: reported whole in one call.
    if (o->encoding == OBJ_ENCODING_INTSET) {
        int64_t ll;
        // intsetGet returns 0 once pos passes the last element, which ends the loop.
        for (uint32_t pos = 0; intsetGet(static_cast<intset *>(ptrFromObj(o)), pos, &ll); pos++)
            scanKeyEmit(st, moduleIntegerText(ll), nullptr);
    } else {
        serverAssert(o->encoding == OBJ_ENCODING_ZIPLIST);
        unsigned char *zl = static_cast<unsigned char *>(ptrFromObj(o));
        unsigned char *p = ziplistIndex(zl, 0);
        while (p != nullptr) {
            // Entries come in pairs, field then value or member then score, so a field without a
            // successor means a corrupt ziplist and trips the assertion.
            qobj *field = ziplistEntryString(p);
            p = ziplistNext(zl, p);
            serverAssert(p != nullptr);
            qobj *value = ziplistEntryString(p);
            p = ziplistNext(zl, p);
            scanKeyEmit(st, field, value);
        }
    }
    cursor->cursor = 1;
    // This flag, not the cursor value, makes the next call stop with ENOENT.
    cursor->done = 1;
    errno = 0;
    return 0;
}

}  // namespace

// Each line stores the function under its QuarvModule_ name, such as QuarvModule_DictSet for
// QM_DictSet, where QM_GetApi finds it. Registering a name twice fails an assertion.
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
