// Value objects: the least form the shared reply objects and client arguments need
// (strings in the raw, embedded and integer encodings, reference counting, pinning). The
// other types, the MVCC word that precedes objects under active replication, and the
// OBJECT and MEMORY commands belong to the keyspace and come with it.

#include <algorithm>
#include <cstring>

#include "server.h"
#include "util.h"

size_t OBJ_ENCODING_EMBSTR_SIZE_LIMIT = 52;

qobj *createObject(int type, void *ptr) {
    void *pv = zmalloc(sizeof(qobj));
    qobj *o = new (pv) qobj();
    o->type = type;
    o->encoding = OBJ_ENCODING_RAW;
    o->setptr(ptr);
    o->setrefcount(1);
    o->lru = getLRUClock();
    return o;
}

qobj *createRawStringObject(const char *ptr, size_t len) { return createObject(OBJ_STRING, sdsnewlen(ptr, len)); }

qobj *createEmbeddedStringObject(const char *ptr, size_t len) {
    serverAssert(len <= 255);  // the embedded sds has an 8-bit header
    // Never smaller than the header itself, whose pointer slot the text overlays.
    const size_t cb = std::max(sizeof(qobj), offsetof(qobj, m_ptr) + sizeof(sdshdr8) + len + 1);
    void *pv = zmalloc(cb);
    qobj *o = new (pv) qobj();
    o->type = OBJ_STRING;
    o->encoding = OBJ_ENCODING_EMBSTR;
    o->setrefcount(1);
    o->lru = getLRUClock();
    sdshdr8 *sh = reinterpret_cast<sdshdr8 *>(reinterpret_cast<char *>(o) + offsetof(qobj, m_ptr));
    sh->len = len;
    sh->alloc = len;
    sh->flags = SDS_TYPE_8;
    if (ptr == SDS_NOINIT) {
        sh->buf[len] = '\0';
    } else if (ptr != nullptr) {
        memcpy(sh->buf, ptr, len);
        sh->buf[len] = '\0';
    } else {
        memset(sh->buf, 0, len + 1);
    }
    serverAssert(o->embeddedSds() == reinterpret_cast<char *>(sh->buf));
    return o;
}

qobj *createStringObject(const char *ptr, size_t len) {
    if (len <= OBJ_ENCODING_EMBSTR_SIZE_LIMIT) return createEmbeddedStringObject(ptr, len);
    return createRawStringObject(ptr, len);
}

qobj *createStringObjectFromLongLongWithOptions(long long value, int valueobj) {
    // Shared integers only where nothing may change the object later.
    if (!valueobj && value >= 0 && value < OBJ_SHARED_INTEGERS && shared.integers[0] != nullptr) {
        incrRefCount(shared.integers[value]);
        return shared.integers[value];
    }
    if (value >= LONG_MIN && value <= LONG_MAX) {
        qobj *o = createObject(OBJ_STRING, nullptr);
        o->encoding = OBJ_ENCODING_INT;
        o->setptr(reinterpret_cast<void *>(static_cast<intptr_t>(value)));
        return o;
    }
    return createObject(OBJ_STRING, sdsfromlonglong(value));
}

qobj *createStringObjectFromLongLong(long long value) { return createStringObjectFromLongLongWithOptions(value, 0); }

qobj *makeObjectShared(qobj *o) {
    serverAssert(o->getrefcount() == 1);
    o->setrefcount(OBJ_SHARED_REFCOUNT);
    return o;
}

qobj *makeObjectShared(const char *sz, size_t len) { return makeObjectShared(createStringObject(sz, len)); }

void incrRefCount(const qobj *o) {
    if (o->getrefcount() == OBJ_SHARED_REFCOUNT) return;
    o->refcount.fetch_add(1, std::memory_order_relaxed);
}

void decrRefCount(const qobj *o) {
    const unsigned count = o->getrefcount();
    if (count == OBJ_SHARED_REFCOUNT) return;
    serverAssert(count > 0);
    // acq_rel: the thread that frees sees every write made under the other references.
    const unsigned prev = o->refcount.fetch_sub(1, std::memory_order_acq_rel) & OBJ_REFCOUNT_MASK;
    if (prev != 1) return;
    qobj *obj = const_cast<qobj *>(o);
    if (obj->type != OBJ_STRING) serverPanic("Unknown object type");
    if (obj->encoding == OBJ_ENCODING_RAW) sdsfree(szFromObj(obj));
    obj->~quarvObject();
    zfree(obj);
}

int sdsEncodedObject(const qobj *o) {
    return o->encoding == OBJ_ENCODING_RAW || o->encoding == OBJ_ENCODING_EMBSTR;
}

qobj *getDecodedObject(qobj *o) {
    if (sdsEncodedObject(o)) {
        incrRefCount(o);
        return o;
    }
    if (o->type == OBJ_STRING && o->encoding == OBJ_ENCODING_INT) {
        char buf[LONG_STR_SIZE];
        const int len = ll2string(buf, sizeof(buf), (long)ptrFromObj(o));
        return createStringObject(buf, len);
    }
    serverPanic("Unknown encoding type");
}

size_t stringObjectLen(const qobj *o) {
    serverAssert(o->type == OBJ_STRING);
    if (sdsEncodedObject(o)) return sdslen(szFromObj(o));
    return sdigits10((long)ptrFromObj(o));
}
