// Nested-hash levels: their table type, creation, release and deep copy.

#include "nhash.h"

#include "dict.h"
#include "object.h"
#include "quicklist.h"
#include "sds.h"
#include "server.h"

// The fields: hash, key dup, value dup, key compare, key destructor, value destructor,
// expand allowed, async free.
dictType nestedHashDictType = {dictSdsHash, nullptr, nullptr, dictSdsKeyCompare, dictSdsDestructor,
                               dictObjectDestructor, nullptr, nullptr};

// The assert keeps another type's payload from being read as a table. The cast lets callers with a
// const level, such as nestedHashDup, pass the table to the dict calls.
dict *nestedHashTable(const qobj *level) {
    serverAssert(level->type == OBJ_NESTEDHASH);
    return static_cast<dict *>(const_cast<void *>(level->ptr()));
}

qobj *createNestHashBucket() {
    qobj *o = createObject(OBJ_NESTEDHASH, dictCreate(&nestedHashDictType, nullptr));
    o->encoding = OBJ_ENCODING_RAW;
    return o;
}

// dictRelease drops one reference per value, so a child level that loses its last one comes back
// here through decrRefCount, which also frees the object itself.
void freeNestedHashObject(qobj *o) { dictRelease(nestedHashTable(o)); }

qobj *nestedHashDup(const qobj *o) {
    serverAssert(o->type == OBJ_NESTEDHASH);
    qobj *copy = createNestHashBucket();
    dict *d = nestedHashTable(copy);
    dict *src = nestedHashTable(o);
    // Sized up front so that the inserts below need not grow the table.
    dictExpand(d, dictSize(src));
    dictIterator *di = dictGetIterator(src);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        auto *val = static_cast<qobj *>(dictGetVal(de));
        qobj *valCopy;
        if (val->type == OBJ_NESTEDHASH) {
            valCopy = nestedHashDup(val);
        } else if (val->type == OBJ_LIST) {
            serverAssert(val->encoding == OBJ_ENCODING_QUICKLIST);
            valCopy = createObject(OBJ_LIST, quicklistDup(static_cast<quicklist *>(ptrFromObj(val))));
            valCopy->encoding = OBJ_ENCODING_QUICKLIST;
        } else {
            // The copy's table drops a reference when released, so a shared leaf needs one more.
            incrRefCount(val);
            valCopy = val;
        }
        // Each table frees its own keys, hence the duplicated field. The reference in valCopy
        // passes to the new table.
        dictAdd(d, sdsdup(static_cast<sds>(dictGetKey(de))), valCopy);
    }
    dictReleaseIterator(di);
    return copy;
}
