// Value objects: creation of every type, reference counting with shared and stack
// objects, the MVCC stamp that precedes heap objects under active replication, freeing by
// type, the compact re-encoding of strings, and the string and number helpers; the OBJECT
// and MEMORY commands with the size estimates and the memory accounting behind them.

#include "object.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "aof.h"
#include "config.h"
#include "db.h"
#include "dict.h"
#include "evict.h"
#include "intset.h"
#include "listpack.h"
#include "quicklist.h"
#include "networking.h"
#include "rax.h"
#include "replies.h"
#include "server.h"
#include "stream.h"
#include "t_nhash.h"
#include "util.h"
#include "ziplist.h"
#include "zmalloc.h"
#include "zset.h"

#if defined(USE_JEMALLOC)
#include <jemalloc/jemalloc.h>
#endif

size_t OBJ_ENCODING_EMBSTR_SIZE_LIMIT = 52;

// ---- Allocation and the MVCC header ----

bool FObjectsCarryMvcc() { return g_pserver != nullptr && g_pserver->fActiveReplica; }

static size_t cbMvccHeader() { return FObjectsCarryMvcc() ? sizeof(quarvObjectExtended) : 0; }

void *allocPtrFromObj(const qobj *o) {
    return reinterpret_cast<char *>(const_cast<qobj *>(o)) - cbMvccHeader();
}

qobj *objFromAllocPtr(void *pv) {
    if (pv == nullptr) return nullptr;
    return reinterpret_cast<qobj *>(static_cast<char *>(pv) + cbMvccHeader());
}

uint64_t mvccFromObj(const qobj *o) {
    if (!FObjectsCarryMvcc()) return OBJ_MVCC_INVALID;
    return reinterpret_cast<const quarvObjectExtended *>(allocPtrFromObj(o))->mvcc_tstamp;
}

void setMvccTstamp(qobj *o, uint64_t mvcc) {
    if (!FObjectsCarryMvcc()) return;
    reinterpret_cast<quarvObjectExtended *>(allocPtrFromObj(o))->mvcc_tstamp = mvcc;
}

// Room for the header (when objects carry one) and cbObj bytes; returns the object's place.
static qobj *allocObject(size_t cbObj) {
    const size_t cbHdr = cbMvccHeader();
    char *pv = static_cast<char *>(zmalloc(cbHdr + cbObj));
    if (cbHdr != 0) reinterpret_cast<quarvObjectExtended *>(pv)->mvcc_tstamp = OBJ_MVCC_INVALID;
    return new (pv + cbHdr) qobj();
}

quarvObjectStack::quarvObjectStack() {
    setrefcount(0);
    m_ptr = nullptr;
    mvcc_tstamp = OBJ_MVCC_INVALID;
    serverAssert(static_cast<void *>(static_cast<quarvObject *>(this)) !=
                 static_cast<void *>(static_cast<quarvObjectExtended *>(this)));
}

void initStaticStringObject(quarvObjectStack &o, const char *sz) {
    o.type = OBJ_STRING;
    o.encoding = OBJ_ENCODING_RAW;
    o.lru = 0;
    o.m_ptr = const_cast<char *>(sz);
    o.setrefcount(OBJ_STATIC_REFCOUNT);
}

void quarvObject::SetFExpires(bool fExpires) {
    serverAssert(g_expireLock.fOwnLock());
    if (getrefcount() == OBJ_SHARED_REFCOUNT) {
        // A shared object is never stored with an expiry; only a no-op is accepted.
        serverAssert(FExpires() == fExpires);
        return;
    }
    if (fExpires)
        refcount.fetch_or(OBJ_EXPIRE_BIT, std::memory_order_relaxed);
    else
        refcount.fetch_and(OBJ_REFCOUNT_MASK, std::memory_order_relaxed);
}

// ---- Access clock ----

static bool FLfuPolicy() { return g_pserver != nullptr && (g_pserver->maxmemory_policy & MAXMEMORY_FLAG_LFU); }

static unsigned initialLru() {
    if (FLfuPolicy()) return (LFUGetTimeInMinutes() << 8) | LFU_INIT_VAL;
    return LRU_CLOCK();
}

int objectSetLRUOrLFU(qobj *val, long long lfu_freq, long long lru_idle, long long lru_clock, int lru_multiplier) {
    if (FLfuPolicy()) {
        if (lfu_freq < 0) return 0;
        serverAssert(lfu_freq <= 255);
        val->lru = (LFUGetTimeInMinutes() << 8) | static_cast<unsigned>(lfu_freq);
        return 1;
    }
    if (lru_idle < 0) return 0;
    long long lru_abs = lru_clock - lru_idle * lru_multiplier / 1000;
    if (lru_abs < 0) lru_abs = (lru_clock + (LRU_CLOCK_MAX / 2)) % LRU_CLOCK_MAX;
    val->lru = static_cast<unsigned>(lru_abs);
    return 1;
}

// Shared integers stay out of stored values when eviction must tell values apart.
bool FSharedIntegersForbiddenForValues() {
    return g_pserver != nullptr && g_pserver->maxmemory != 0 &&
           (g_pserver->maxmemory_policy & (MAXMEMORY_FLAG_LRU | MAXMEMORY_FLAG_LFU));
}

// ---- Creation ----

qobj *createObject(int type, void *ptr) {
    qobj *o = allocObject(sizeof(qobj));
    o->type = type;
    o->encoding = OBJ_ENCODING_RAW;
    o->setptr(ptr);
    o->setrefcount(1);
    o->lru = initialLru();
    return o;
}

qobj *createRawStringObject(const char *ptr, size_t len) { return createObject(OBJ_STRING, sdsnewlen(ptr, len)); }

qobj *tryCreateRawStringObject(const char *ptr, size_t len) {
    sds str = sdstrynewlen(ptr, len);
    if (str == nullptr) return nullptr;
    return createObject(OBJ_STRING, str);
}

qobj *createEmbeddedStringObject(const char *ptr, size_t len) {
    serverAssert(len <= 255);  // the embedded sds has an 8-bit header
    // Never smaller than the header itself, whose pointer slot the text overlays.
    const size_t cb = std::max(sizeof(qobj), offsetof(qobj, m_ptr) + sizeof(sdshdr8) + len + 1);
    qobj *o = allocObject(cb);
    o->type = OBJ_STRING;
    o->encoding = OBJ_ENCODING_EMBSTR;
    o->setrefcount(1);
    o->lru = initialLru();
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

qobj *tryCreateStringObject(const char *ptr, size_t len) {
    if (len <= OBJ_ENCODING_EMBSTR_SIZE_LIMIT) return createEmbeddedStringObject(ptr, len);
    return tryCreateRawStringObject(ptr, len);
}

qobj *createStringObjectFromLongLongWithOptions(long long value, int valueobj) {
    const bool fShared = !(valueobj && FSharedIntegersForbiddenForValues());
    if (fShared && value >= 0 && value < OBJ_SHARED_INTEGERS && shared.integers[0] != nullptr) {
        incrRefCount(shared.integers[value]);
        return shared.integers[value];
    }
    qobj *o = createObject(OBJ_STRING, nullptr);
    o->encoding = OBJ_ENCODING_INT;
    o->setptr(reinterpret_cast<void *>(static_cast<intptr_t>(value)));
    return o;
}

qobj *createStringObjectFromLongLong(long long value) { return createStringObjectFromLongLongWithOptions(value, 0); }

qobj *createStringObjectFromLongLongForValue(long long value) {
    return createStringObjectFromLongLongWithOptions(value, 1);
}

qobj *createStringObjectFromLongDouble(long double value, int humanfriendly) {
    char buf[MAX_LONG_DOUBLE_CHARS];
    const int len = ld2string(buf, sizeof(buf), value, humanfriendly ? LD_STR_HUMAN : LD_STR_AUTO);
    return createStringObject(buf, len);
}

qobj *dupStringObject(const qobj *o) {
    serverAssert(o->type == OBJ_STRING);
    switch (o->encoding) {
    case OBJ_ENCODING_RAW:
        return createRawStringObject(szFromObj(o), sdslen(szFromObj(o)));
    case OBJ_ENCODING_EMBSTR:
        return createEmbeddedStringObject(szFromObj(o), sdslen(szFromObj(o)));
    case OBJ_ENCODING_INT: {
        qobj *d = createObject(OBJ_STRING, nullptr);
        d->encoding = OBJ_ENCODING_INT;
        d->setptr(o->m_ptr);
        return d;
    }
    default:
        serverPanic("Wrong encoding.");
    }
}

qobj *makeObjectShared(qobj *o) {
    serverAssert(o->getrefcount() == 1 && !o->FExpires());
    o->setrefcount(OBJ_SHARED_REFCOUNT);
    return o;
}

qobj *makeObjectShared(const char *sz, size_t len) { return makeObjectShared(createRawStringObject(sz, len)); }

// A new object of `type` over `ptr` in `encoding`.
static qobj *createObjectWithEncoding(int type, void *ptr, int encoding) {
    qobj *o = createObject(type, ptr);
    o->encoding = encoding;
    return o;
}

qobj *createQuicklistObject() { return createObjectWithEncoding(OBJ_LIST, quicklistCreate(), OBJ_ENCODING_QUICKLIST); }

qobj *createZiplistObject() { return createObjectWithEncoding(OBJ_LIST, ziplistNew(), OBJ_ENCODING_ZIPLIST); }

qobj *createSetObject() { return createObjectWithEncoding(OBJ_SET, dictCreate(&setDictType, nullptr), OBJ_ENCODING_HT); }

qobj *createIntsetObject() { return createObjectWithEncoding(OBJ_SET, intsetNew(), OBJ_ENCODING_INTSET); }

qobj *createHashObject() { return createObjectWithEncoding(OBJ_HASH, ziplistNew(), OBJ_ENCODING_ZIPLIST); }

qobj *createZsetObject() {
    auto *zs = static_cast<zset *>(zmalloc(sizeof(zset)));
    zs->dict = dictCreate(&zsetDictType, nullptr);
    zs->zsl = zslCreate();
    return createObjectWithEncoding(OBJ_ZSET, zs, OBJ_ENCODING_SKIPLIST);
}

qobj *createZsetZiplistObject() { return createObjectWithEncoding(OBJ_ZSET, ziplistNew(), OBJ_ENCODING_ZIPLIST); }

qobj *createModuleObject(moduleType *mt, void *value) {
    moduleValue *mv = static_cast<moduleValue *>(zmalloc(sizeof(moduleValue)));
    mv->type = mt;
    mv->value = value;
    return createObject(OBJ_MODULE, mv);
}

qobj *createStreamObject() { return createObjectWithEncoding(OBJ_STREAM, streamNew(), OBJ_ENCODING_STREAM); }

// ---- Reference counting and freeing ----

void incrRefCount(const qobj *o) {
    const unsigned count = o->getrefcount();
    if (count < OBJ_FIRST_SPECIAL_REFCOUNT) {
        o->addref();
    } else if (count == OBJ_STATIC_REFCOUNT) {
        serverPanic("You tried to retain an object allocated in the stack");
    }
}

static void freeStringObject(qobj *o) {
    if (o->encoding == OBJ_ENCODING_RAW) sdsfree(szFromObj(o));
}

static void freeListObject(qobj *o) {
    if (o->encoding == OBJ_ENCODING_QUICKLIST)
        quicklistRelease(static_cast<quicklist *>(ptrFromObj(o)));
    else if (o->encoding == OBJ_ENCODING_ZIPLIST)
        zfree(ptrFromObj(o));
    else
        serverPanic("Unknown list encoding type: %d", o->encoding);
}

static void freeSetObject(qobj *o) {
    if (o->encoding == OBJ_ENCODING_HT)
        dictRelease(static_cast<dict *>(ptrFromObj(o)));
    else if (o->encoding == OBJ_ENCODING_INTSET)
        zfree(ptrFromObj(o));
    else
        serverPanic("Unknown set encoding type");
}

static void freeZsetObject(qobj *o) {
    if (o->encoding == OBJ_ENCODING_ZIPLIST)
        zfree(ptrFromObj(o));
    else if (o->encoding == OBJ_ENCODING_SKIPLIST) {
        auto *zs = static_cast<zset *>(ptrFromObj(o));
        dictRelease(zs->dict);  // refers to the skiplist's members: frees none of them
        zslFree(zs->zsl);
        zfree(zs);
    }
    else
        serverPanic("Unknown sorted set encoding");
}

static void freeHashObject(qobj *o) {
    if (o->encoding == OBJ_ENCODING_HT)
        dictRelease(static_cast<dict *>(ptrFromObj(o)));
    else if (o->encoding == OBJ_ENCODING_ZIPLIST)
        zfree(ptrFromObj(o));
    else
        serverPanic("Unknown hash encoding type");
}

void decrRefCount(const qobj *o) {
    const unsigned count = o->getrefcount();
    if (count == OBJ_SHARED_REFCOUNT) return;
    if (count == 0) serverPanic("decrRefCount against refcount <= 0");
    const unsigned prev = o->release();
    if (prev == 0) serverPanic("decrRefCount against refcount <= 0");
    if (prev != 1) return;
    qobj *obj = const_cast<qobj *>(o);
    switch (obj->type) {
    case OBJ_STRING: freeStringObject(obj); break;
    case OBJ_LIST: freeListObject(obj); break;
    case OBJ_SET: freeSetObject(obj); break;
    case OBJ_ZSET: freeZsetObject(obj); break;
    case OBJ_HASH: freeHashObject(obj); break;
    case OBJ_NESTEDHASH: freeNestedHashObject(obj); break;
    case OBJ_STREAM: freeStream(static_cast<stream *>(ptrFromObj(obj))); break;
    // Not yet built: module values and cron jobs come with their types.
    case OBJ_MODULE:
    case OBJ_CRON: serverPanic("not yet");
    default: serverPanic("Unknown object type");
    }
    void *pv = allocPtrFromObj(obj);
    obj->~quarvObject();
    zfree(pv);
}

void decrRefCountVoid(void *o) { decrRefCount(static_cast<qobj *>(o)); }

// ---- String helpers ----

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
        const int len = ll2string(buf, sizeof(buf), (long)o->m_ptr);
        return createStringObject(buf, len);
    }
    serverPanic("Unknown encoding type");
}

size_t stringObjectLen(const qobj *o) {
    serverAssert(o->type == OBJ_STRING);
    if (sdsEncodedObject(o)) return sdslen(szFromObj(o));
    return sdigits10((long)o->m_ptr);
}

int compareStringObjectsWithFlags(const qobj *a, const qobj *b, int flags) {
    serverAssert(a->type == OBJ_STRING && b->type == OBJ_STRING);
    if (a == b) return 0;
    char bufa[128], bufb[128];
    const char *astr, *bstr;
    size_t alen, blen;
    if (sdsEncodedObject(a)) {
        astr = szFromObj(a);
        alen = sdslen(szFromObj(a));
    } else {
        alen = ll2string(bufa, sizeof(bufa), (long)a->m_ptr);
        astr = bufa;
    }
    if (sdsEncodedObject(b)) {
        bstr = szFromObj(b);
        blen = sdslen(szFromObj(b));
    } else {
        blen = ll2string(bufb, sizeof(bufb), (long)b->m_ptr);
        bstr = bufb;
    }
    if (flags & OBJ_COMPARE_COLL) return strcoll(astr, bstr);
    const int cmp = memcmp(astr, bstr, std::min(alen, blen));
    if (cmp == 0) return static_cast<int>(static_cast<long long>(alen) - static_cast<long long>(blen));
    return cmp;
}

int compareStringObjects(const qobj *a, const qobj *b) {
    return compareStringObjectsWithFlags(a, b, OBJ_COMPARE_BINARY);
}

int collateStringObjects(const qobj *a, const qobj *b) { return compareStringObjectsWithFlags(a, b, OBJ_COMPARE_COLL); }

int equalStringObjects(const qobj *a, const qobj *b) {
    if (a->encoding == OBJ_ENCODING_INT && b->encoding == OBJ_ENCODING_INT) return a->m_ptr == b->m_ptr;
    return compareStringObjects(a, b) == 0;
}

int isSdsRepresentableAsLongLong(const char *s, long long *llval) {
    return string2ll(s, sdslen(s), llval) ? C_OK : C_ERR;
}

int isObjectRepresentableAsLongLong(const qobj *o, long long *llval) {
    serverAssert(o->type == OBJ_STRING);
    if (o->encoding == OBJ_ENCODING_INT) {
        if (llval != nullptr) *llval = (long)o->m_ptr;
        return C_OK;
    }
    return isSdsRepresentableAsLongLong(szFromObj(o), llval);
}

void trimStringObjectIfNeeded(qobj *o) {
    if (o->encoding == OBJ_ENCODING_RAW && sdsavail(szFromObj(o)) > sdslen(szFromObj(o)) / 10)
        o->setptr(sdsRemoveFreeSpace(szFromObj(o)));
}

qobj *tryObjectEncoding(qobj *o) {
    serverAssert(o->type == OBJ_STRING);
    if (!sdsEncodedObject(o)) return o;
    // Another holder may be reading the text: only a sole owner re-encodes.
    if (o->getrefcount() > 1) return o;
    sds s = szFromObj(o);
    const size_t len = sdslen(s);
    long long value;
    if (len <= 20 && string2ll(s, len, &value)) {
        // Under active replication every stored value carries its own MVCC stamp, so a
        // shared integer (one stamp for every key holding it) is never handed out here.
        const bool fSharedAllowed = !FSharedIntegersForbiddenForValues() && !FObjectsCarryMvcc();
        if (fSharedAllowed && value >= 0 && value < OBJ_SHARED_INTEGERS && shared.integers[0] != nullptr) {
            decrRefCount(o);
            incrRefCount(shared.integers[value]);
            return shared.integers[value];
        }
        if (o->encoding == OBJ_ENCODING_RAW) {
            sdsfree(s);
            o->encoding = OBJ_ENCODING_INT;
            o->setptr(reinterpret_cast<void *>(static_cast<intptr_t>(value)));
            return o;
        }
        decrRefCount(o);
        qobj *oInt = createObject(OBJ_STRING, nullptr);
        oInt->encoding = OBJ_ENCODING_INT;
        oInt->setptr(reinterpret_cast<void *>(static_cast<intptr_t>(value)));
        return oInt;
    }
    if (len > OBJ_ENCODING_EMBSTR_SIZE_LIMIT) {
        trimStringObjectIfNeeded(o);
        return o;
    }
    if (o->encoding == OBJ_ENCODING_EMBSTR) return o;
    qobj *emb = createEmbeddedStringObject(s, len);
    decrRefCount(o);
    return emb;
}

int checkType(client *c, const qobj *o, int type) {
    if (o != nullptr && o->type != static_cast<unsigned>(type)) {
        addReplyErrorObject(c, shared.wrongtypeerr);
        return 1;
    }
    return 0;
}

const char *strEncoding(int encoding) {
    switch (encoding) {
    case OBJ_ENCODING_RAW: return "raw";
    case OBJ_ENCODING_INT: return "int";
    case OBJ_ENCODING_HT: return "hashtable";
    case OBJ_ENCODING_ZIPLIST: return "ziplist";
    case OBJ_ENCODING_INTSET: return "intset";
    case OBJ_ENCODING_SKIPLIST: return "skiplist";
    case OBJ_ENCODING_EMBSTR: return "embstr";
    case OBJ_ENCODING_QUICKLIST: return "quicklist";
    case OBJ_ENCODING_STREAM: return "stream";
    default: return "unknown";
    }
}

// Not yet built: module types come with the module interface.
static const char *moduleTypeName(const moduleType *) { return "unknown"; }

const char *getObjectTypeName(const qobj *o) {
    if (o == nullptr) return "none";
    switch (o->type) {
    case OBJ_STRING: return "string";
    case OBJ_LIST: return "list";
    case OBJ_SET: return "set";
    case OBJ_ZSET: return "zset";
    case OBJ_HASH: return "hash";
    case OBJ_STREAM: return "stream";
    case OBJ_MODULE: return moduleTypeName(static_cast<const moduleValue *>(o->m_ptr)->type);
    default: return "unknown";  // cron jobs and nested hashes alike
    }
}

// ---- Numbers from string objects ----

static const char *textOf(const qobj *o) {
    if (!sdsEncodedObject(o)) serverPanic("Unknown string encoding");
    return szFromObj(o);
}

int getLongLongFromObject(const qobj *o, long long *target) {
    long long value = 0;
    if (o != nullptr) {
        serverAssert(o->type == OBJ_STRING);
        if (o->encoding == OBJ_ENCODING_INT) {
            value = (long)o->m_ptr;
        } else {
            const char *s = textOf(o);
            if (!string2ll(s, sdslen(s), &value)) return C_ERR;
        }
    }
    if (target != nullptr) *target = value;
    return C_OK;
}

int getUnsignedLongLongFromObject(const qobj *o, uint64_t *target) {
    uint64_t value = 0;
    if (o != nullptr) {
        serverAssert(o->type == OBJ_STRING);
        if (o->encoding == OBJ_ENCODING_INT) {
            value = static_cast<uint64_t>((long)o->m_ptr);
        } else {
            // Lenient on purpose: blanks, a sign and trailing text are accepted.
            const char *s = textOf(o);
            char *eptr = nullptr;
            errno = 0;
            value = strtoull(s, &eptr, 10);
            if (value == 0 && (errno != 0 || eptr == s)) return C_ERR;
        }
    }
    *target = value;
    return C_OK;
}

// A string object's number of type T; an absent object reads as 0.
template <typename T>
static int floatFromObject(const qobj *o, T *target, int (*parse)(const char *, size_t, T *)) {
    T value = 0;
    if (o != nullptr) {
        serverAssert(o->type == OBJ_STRING);
        if (o->encoding == OBJ_ENCODING_INT) {
            value = (long)o->m_ptr;
        } else {
            const char *s = textOf(o);
            if (!parse(s, sdslen(s), &value)) return C_ERR;
        }
    }
    *target = value;
    return C_OK;
}

int getDoubleFromObject(const qobj *o, double *target) { return floatFromObject(o, target, string2d); }

int getLongDoubleFromObject(const qobj *o, long double *target) { return floatFromObject(o, target, string2ld); }

static int replyNumberError(client *c, const char *msg, const char *deflt) {
    addReplyError(c, msg != nullptr ? msg : deflt);
    return C_ERR;
}

static const char c_szNotInteger[] = "value is not an integer or out of range";
static const char c_szNotFloat[] = "value is not a valid float";

int getLongLongFromObjectOrReply(client *c, qobj *o, long long *target, const char *msg) {
    long long value;
    if (getLongLongFromObject(o, &value) != C_OK) return replyNumberError(c, msg, c_szNotInteger);
    *target = value;
    return C_OK;
}

int getLongFromObjectOrReply(client *c, qobj *o, long *target, const char *msg) {
    long long value;
    if (getLongLongFromObjectOrReply(c, o, &value, msg) != C_OK) return C_ERR;
    if (value < LONG_MIN || value > LONG_MAX) return replyNumberError(c, msg, c_szNotInteger);
    *target = value;
    return C_OK;
}

int getRangeLongFromObjectOrReply(client *c, qobj *o, long min, long max, long *target, const char *msg) {
    if (getLongFromObjectOrReply(c, o, target, msg) != C_OK) return C_ERR;
    if (*target < min || *target > max) {
        if (msg != nullptr)
            addReplyError(c, msg);
        else
            addReplyErrorFormat(c, "value is out of range, value must between %ld and %ld", min, max);
        return C_ERR;
    }
    return C_OK;
}

int getPositiveLongFromObjectOrReply(client *c, qobj *o, long *target, const char *msg) {
    if (msg == nullptr) msg = "value is out of range, must be positive";
    return getRangeLongFromObjectOrReply(c, o, 0, LONG_MAX, target, msg);
}

int getIntFromObjectOrReply(client *c, qobj *o, int *target, const char *msg) {
    long value;
    if (getRangeLongFromObjectOrReply(c, o, INT_MIN, INT_MAX, &value, msg) != C_OK) return C_ERR;
    *target = static_cast<int>(value);
    return C_OK;
}

int getUnsignedLongLongFromObjectOrReply(client *c, qobj *o, uint64_t *target, const char *msg) {
    uint64_t value;
    if (getUnsignedLongLongFromObject(o, &value) != C_OK) return replyNumberError(c, msg, c_szNotInteger);
    *target = value;
    return C_OK;
}

int getDoubleFromObjectOrReply(client *c, qobj *o, double *target, const char *msg) {
    double value;
    if (getDoubleFromObject(o, &value) != C_OK) return replyNumberError(c, msg, c_szNotFloat);
    *target = value;
    return C_OK;
}

int getLongDoubleFromObjectOrReply(client *c, qobj *o, long double *target, const char *msg) {
    long double value;
    if (getLongDoubleFromObject(o, &value) != C_OK) return replyNumberError(c, msg, c_szNotFloat);
    *target = value;
    return C_OK;
}

// ---- Size estimates ----

namespace {

// The fixed sizes the estimates count for headers whose real size is not asked of the
// allocator: the value object (16), a table entry (24), a bucket pointer (8), a quicklist
// node (32), a radix-tree node with its children (244). Fixed, so that the figures of two
// builds compare.
constexpr size_t kcbObject = 16;
constexpr size_t kcbDictEntry = 24;
constexpr size_t kcbBucket = 8;

// The average of the sampled sizes scaled to every element, in floating point as the
// estimate is an average; nothing when nothing was sampled.
size_t scaledAverage(size_t total, size_t sampled, size_t count) {
    if (sampled == 0) return 0;
    return static_cast<size_t>(static_cast<double>(total) / sampled * count);
}

size_t quicklistNodeBytes(const quicklistNode *node) {
    if (quicklistNodeIsCompressed(node)) return reinterpret_cast<const quicklistLZF *>(node->zl)->sz;
    return ziplistBlobLen(node->zl);
}

size_t listComputeSize(const qobj *o, size_t samples) {
    if (o->encoding == OBJ_ENCODING_ZIPLIST) return ziplistBlobLen(static_cast<unsigned char *>(ptrFromObj(o))) + 16;
    if (o->encoding != OBJ_ENCODING_QUICKLIST) serverPanic("Unknown list encoding");
    const quicklist *ql = static_cast<const quicklist *>(o->ptr());
    size_t size = kcbObject + 40;
    size_t elesize = 0, sampled = 0;
    // At least the head node: a list's nodes are alike enough that one says something.
    for (const quicklistNode *node = ql->head; node != nullptr && (sampled == 0 || sampled < samples);
         node = node->next) {
        elesize += 32 + quicklistNodeBytes(node);
        sampled++;
    }
    return size + scaledAverage(elesize, sampled, ql->len);
}

// A table of sds keys (sets) or sds keys and values (hashes): 128 for the headers, the
// buckets of both tables, and the sampled entries.
size_t dictComputeSize(dict *d, size_t samples, size_t (*entryBytes)(const dictEntry *)) {
    size_t size = 128 + kcbBucket * dictSlots(d);
    size_t elesize = 0, sampled = 0;
    // Not a safe iterator: that would pause rehashing, a change to a value a snapshot may share.
    dictIterator *di = dictGetIterator(d);
    for (dictEntry *de; sampled < samples && (de = dictNext(di)) != nullptr; sampled++) elesize += entryBytes(de);
    dictReleaseIterator(di);
    return size + scaledAverage(elesize, sampled, dictSize(d));
}

size_t setEntryBytes(const dictEntry *de) { return sdsZmallocSize(static_cast<sds>(dictGetKey(de))) + kcbDictEntry; }

size_t hashEntryBytes(const dictEntry *de) {
    return sdsZmallocSize(static_cast<sds>(dictGetKey(de))) + sdsZmallocSize(static_cast<sds>(dictGetVal(de))) +
           kcbDictEntry;
}

// A nested-hash level counts its own table only: its values' headers, not what lies below.
size_t nestedHashEntryBytes(const dictEntry *de) {
    const qobj *val = static_cast<const qobj *>(dictGetVal(de));
    return sdsZmallocSize(static_cast<sds>(dictGetKey(de))) + zmalloc_size(allocPtrFromObj(val)) + kcbDictEntry;
}

size_t zsetComputeSize(const qobj *o, size_t samples) {
    if (o->encoding == OBJ_ENCODING_ZIPLIST) return ziplistBlobLen(static_cast<unsigned char *>(ptrFromObj(o))) + 16;
    if (o->encoding != OBJ_ENCODING_SKIPLIST) serverPanic("Unknown sorted set encoding");
    const zset *zs = static_cast<const zset *>(o->ptr());
    const zskiplist *zsl = zs->zsl;
    size_t size = 176 + kcbBucket * dictSlots(zs->dict) + zmalloc_size(zsl->header);
    size_t elesize = 0, sampled = 0;
    for (const zskiplistNode *node = zsl->header->level[0].forward; node != nullptr && sampled < samples;
         node = node->level[0].forward, sampled++)
        elesize += sdsZmallocSize(node->ele) + zmalloc_size(node) + kcbDictEntry;
    return size + scaledAverage(elesize, sampled, zsl->length);
}

size_t streamComputeSize(const qobj *o, size_t samples) {
    const stream *s = static_cast<const stream *>(o->ptr());
    size_t size = kcbObject + 40 + streamRadixTreeMemoryUsage(s->rax);

    raxIterator ri;
    raxStart(&ri, s->rax);
    raxSeek(&ri, "^", nullptr, 0);
    size_t lpsize = 0, sampled = 0;
    while (sampled < samples && raxNext(&ri)) {
        lpsize += lpBytes(static_cast<unsigned char *>(ri.data));
        sampled++;
    }
    if (s->rax->numele <= sampled) {
        size += lpsize;
    } else {
        // Nodes fill up to the same limit, except the last one, which is still filling.
        if (sampled != 0) lpsize /= sampled;
        size += lpsize * (s->rax->numele - 1);
        raxSeek(&ri, "$", nullptr, 0);
        raxNext(&ri);
        size += lpBytes(static_cast<unsigned char *>(ri.data));
    }
    raxStop(&ri);

    if (s->cgroups != nullptr) {
        raxStart(&ri, s->cgroups);
        raxSeek(&ri, "^", nullptr, 0);
        while (raxNext(&ri)) {
            const streamCG *cg = static_cast<const streamCG *>(ri.data);
            // The group's PEL owns the 24-byte NACKs; its consumers' PELs point at them.
            size += 32 + cg->pel->numnodes * 244 + cg->pel->numele * 40;
            raxIterator ci;
            raxStart(&ci, cg->consumers);
            raxSeek(&ci, "^", nullptr, 0);
            while (raxNext(&ci)) {
                const streamConsumer *consumer = static_cast<const streamConsumer *>(ci.data);
                size += 24 + sdslen(consumer->name) + streamRadixTreeMemoryUsage(consumer->pel);
            }
            raxStop(&ci);
        }
        raxStop(&ri);
    }
    return size;
}

}  // namespace

size_t streamRadixTreeMemoryUsage(const rax *tree) { return tree->numnodes * 244 + tree->numele * 16; }

size_t objectComputeSize(qobj_roptr o, size_t samples) {
    switch (o->type) {
    case OBJ_STRING:
        switch (o->encoding) {
        case OBJ_ENCODING_INT: return kcbObject;
        case OBJ_ENCODING_RAW: return sdsZmallocSize(szFromObj(o)) + kcbObject;
        case OBJ_ENCODING_EMBSTR: return sdslen(szFromObj(o)) + 18;
        default: serverPanic("Unknown string encoding");
        }
    case OBJ_LIST: return listComputeSize(o, samples);
    case OBJ_SET:
        if (o->encoding == OBJ_ENCODING_HT) return dictComputeSize(static_cast<dict *>(ptrFromObj(o)), samples, setEntryBytes);
        if (o->encoding == OBJ_ENCODING_INTSET) return intsetBlobLen(static_cast<intset *>(ptrFromObj(o))) + 16;
        serverPanic("Unknown set encoding");
    case OBJ_ZSET: return zsetComputeSize(o, samples);
    case OBJ_HASH:
        if (o->encoding == OBJ_ENCODING_ZIPLIST) return ziplistBlobLen(static_cast<unsigned char *>(ptrFromObj(o))) + 16;
        if (o->encoding == OBJ_ENCODING_HT) return dictComputeSize(static_cast<dict *>(ptrFromObj(o)), samples, hashEntryBytes);
        serverPanic("Unknown hash encoding");
    case OBJ_STREAM: return streamComputeSize(o, samples);
    case OBJ_NESTEDHASH:
        // The top level as a hash table counts, sampled the same way.
        return dictComputeSize(static_cast<dict *>(ptrFromObj(o)), samples, nestedHashEntryBytes);
    // Not yet built: module types come with the module interface; a type without a usage
    // method counts 0.
    case OBJ_MODULE: return 0;
    // Least form: the object alone; its job record and the record's strings come with
    // scheduled scripts.
    case OBJ_CRON: return kcbObject;
    default: serverPanic("Unknown object type");
    }
}

// ---- Memory accounting and the doctor ----

namespace {

// A ratio of two figures the cron has not measured yet reads as 0, not as inf or nan.
float ratio(size_t num, size_t den) { return den != 0 ? static_cast<float>(num) / static_cast<float>(den) : 0; }

long long difference(size_t a, size_t b) { return static_cast<long long>(a) - static_cast<long long>(b); }

}  // namespace

std::unique_ptr<quarvMemOverhead> getMemoryOverheadData() {
    serverAssert(GlobalLocksAcquired());
    auto mh = std::make_unique<quarvMemOverhead>();
    const mallocStats &ms = g_pserver->cron_malloc_stats;

    mh->total_allocated = zmalloc_used_memory_exact();
    mh->startup_allocated = g_pserver->initial_memory_usage;
    mh->peak_allocated = g_pserver->stat_peak_memory;

    mh->total_frag = ratio(ms.process_rss, ms.zmalloc_used);
    mh->total_frag_bytes = difference(ms.process_rss, ms.zmalloc_used);
    mh->allocator_frag = ratio(ms.allocator_active, ms.allocator_allocated);
    mh->allocator_frag_bytes = difference(ms.allocator_active, ms.allocator_allocated);
    mh->allocator_rss = ratio(ms.allocator_resident, ms.allocator_active);
    mh->allocator_rss_bytes = difference(ms.allocator_resident, ms.allocator_active);
    mh->rss_extra = ratio(ms.process_rss, ms.allocator_resident);
    mh->rss_extra_bytes = difference(ms.process_rss, ms.allocator_resident);

    // The disk-backed backlog comes with replication; this is the memory one.
    if (g_pserver->repl_backlog != nullptr) mh->repl_backlog = zmalloc_size(g_pserver->repl_backlog);
    mh->clients_slaves = g_pserver->stat_clients_type_memory[CLIENT_CLASS_REPLICA];
    mh->clients_normal = g_pserver->stat_clients_type_memory[CLIENT_CLASS_NORMAL] +
                         g_pserver->stat_clients_type_memory[CLIENT_CLASS_PUBSUB] +
                         g_pserver->stat_clients_type_memory[CLIENT_CLASS_MASTER];
    // The rewrite buffer joins the append-only buffer once rewriting exists.
    if (g_pserver->aof_state != AOF_OFF && g_pserver->aof_buf != nullptr)
        mh->aof_buffer = sdsZmallocSize(g_pserver->aof_buf);
    // The script caches count here once scripting exists.
    mh->lua_caches = 0;

    size_t overhead = mh->startup_allocated + mh->repl_backlog + mh->clients_slaves + mh->clients_normal +
                      mh->aof_buffer + mh->lua_caches;
    for (int j = 0; j < cserver.dbnum; j++) {
        quarvDb *db = g_pserver->db[j];
        const size_t keys = db->size();
        if (keys == 0) continue;
        mh->total_keys += keys;
        quarvMemOverhead::dbOverhead entry = {};
        entry.dbid = static_cast<size_t>(j);
        // Each key's table entry and its value's object header, and the live table's buckets.
        entry.overhead_ht_main = keys * kcbDictEntry + db->slots() * kcbBucket + keys * kcbObject;
        {
            // The crash report reads INFO without waiting on anyone: an expire lock held
            // elsewhere then leaves the figure at 0.
            std::unique_lock<fastlock> ul(g_expireLock, std::defer_lock);
            if (g_fInCrash) {
                if (ul.try_lock()) entry.overhead_ht_expires = db->setexpireUnsafe()->estimated_bytes_used();
            } else {
                ul.lock();
                entry.overhead_ht_expires = db->setexpireUnsafe()->estimated_bytes_used();
            }
        }
        overhead += entry.overhead_ht_main + entry.overhead_ht_expires;
        mh->db.push_back(entry);
    }
    mh->overhead_total = overhead;
    mh->dataset = mh->total_allocated > overhead ? mh->total_allocated - overhead : 0;

    mh->peak_perc = mh->peak_allocated != 0
                        ? static_cast<float>(mh->total_allocated) * 100 / static_cast<float>(mh->peak_allocated)
                        : 0;
    const size_t net = mh->total_allocated > mh->startup_allocated ? mh->total_allocated - mh->startup_allocated : 1;
    mh->dataset_perc = static_cast<float>(mh->dataset) * 100 / static_cast<float>(net);
    mh->bytes_per_key = mh->total_keys != 0 ? net / mh->total_keys : 0;
    return mh;
}

namespace {

constexpr size_t kcbDoctorFloor = 5 * 1024 * 1024;  // below this there is nothing to judge
constexpr long long kcbDoctorWaste = 10 * 1024 * 1024;

const char kszDoctorEmpty[] =
    "Hi Zub, this instance is empty or is using very little memory, my issues detector can't be used in these "
    "conditions. Please, leave for your mission on Earth and fill it with some data. The new Zub and I will be back "
    "to our programming as soon as I finished rebooting.\n";
const char kszDoctorHealthy[] =
    "Hi Zub, I can't find any memory issue in your instance. I can only account for what occurs on this base.\n";
const char kszDoctorHeader[] = "Zub, I detected a few issues in this Tamzo instance memory implants:\n\n";
const char kszDoctorFooter[] = "I'm here to keep you safe, Zub. I want to help you.\n";

const char kszDoctorPeak[] =
    " * Peak memory: In the past this instance used more than 150% the memory that is currently using. The "
    "allocator is normally not able to release memory after a peak, so you can expect to see a big fragmentation "
    "ratio, however this is actually harmless and is only due to the memory peak, and if the Tamzo instance "
    "Resident Set Size (RSS) is currently bigger than expected, the memory will be used as soon as you fill the "
    "Tamzo instance with more data. If the memory peak was only occasional and you want to try to reclaim memory, "
    "please try the MEMORY PURGE command, otherwise the only other option is to shutdown and restart the "
    "instance.\n\n";
// Takes the allocator's name.
const char kszDoctorHighTotalRss[] =
    " * High total RSS: This instance has a memory fragmentation and RSS overhead greater than 1.4 (this means that "
    "the Resident Set Size of the Tamzo process is much larger than the sum of the logical allocations Tamzo "
    "performed). This problem is usually due either to a large peak memory (check if there is a peak memory entry "
    "above in the report) or may result from a workload that causes the allocator to fragment memory a lot. If the "
    "problem is a large peak memory, then there is no issue. Otherwise, make sure you are using the Jemalloc "
    "allocator and not the default libc malloc. Note: The currently used allocator is \"%s\".\n\n";
const char kszDoctorAllocatorFrag[] =
    " * High allocator fragmentation: This instance has an allocator external fragmentation greater than 1.1. This "
    "problem is usually due either to a large peak memory (check if there is a peak memory entry above in the "
    "report) or may result from a workload that causes the allocator to fragment memory a lot. You can try enabling "
    "'activedefrag' config option.\n\n";
const char kszDoctorAllocatorRss[] =
    " * High allocator RSS overhead: This instance has an RSS memory overhead is greater than 1.1 (this means that "
    "the Resident Set Size of the allocator is much larger than the sum what the allocator actually holds). This "
    "problem is usually due to a large peak memory (check if there is a peak memory entry above in the report), you "
    "can try the MEMORY PURGE command to reclaim it.\n\n";
const char kszDoctorProcessRss[] =
    " * High process RSS overhead: This instance has non-allocator RSS memory overhead is greater than 1.1 (this "
    "means that the Resident Set Size of the Tamzo process is much larger than the RSS the allocator holds). This "
    "problem may be due to Lua scripts or Modules.\n\n";
const char kszDoctorReplicaBuffers[] =
    " * Big replica buffers: The replica output buffers in this instance are greater than 10MB for each replica (on "
    "average). This likely means that there is some replica instance that is struggling receiving data, either "
    "because it is too slow or because of networking issues. As a result, data piles on the master output buffers. "
    "Please try to identify what replica is not receiving data correctly and why. You can use the INFO output in "
    "order to check the replicas delays and the CLIENT LIST command to check the output buffers of each "
    "replica.\n\n";
const char kszDoctorClientBuffers[] =
    " * Big client buffers: The clients output buffers in this instance are greater than 200K per client (on "
    "average). This may result from different causes, like Pub/Sub clients subscribed to channels bot not "
    "receiving data fast enough, so that data piles on the Tamzo instance output buffer, or clients sending "
    "commands with large replies or very large sequences of commands in the same pipeline. Please use the CLIENT "
    "LIST command in order to investigate the issue if it causes problems in your instance, or to understand "
    "better why certain clients are using a big amount of memory.\n\n";
const char kszDoctorManyScripts[] =
    " * Many scripts: There seem to be many cached scripts in this instance (more than 1000). This may be because "
    "scripts are generated and `EVAL`ed, instead of being parameterized (with KEYS and ARGV), `SCRIPT LOAD`ed and "
    "`EVALSHA`ed. Unless `SCRIPT FLUSH` is called periodically, the scripts' caches may end up consuming most of "
    "your memory.\n\n";

}  // namespace

sds memoryDoctorReport(const quarvMemOverhead &mh, unsigned long clients, unsigned long replicas,
                       unsigned long scripts) {
    if (mh.total_allocated < kcbDoctorFloor) return sdsnew(kszDoctorEmpty);

    // The paragraphs in report order, each with whether its condition holds.
    const struct {
        bool fIssue;
        const char *text;
    } issues[] = {
        {static_cast<float>(mh.peak_allocated) / static_cast<float>(mh.total_allocated) > 1.5f, kszDoctorPeak},
        {mh.total_frag > 1.4f && mh.total_frag_bytes > kcbDoctorWaste, kszDoctorHighTotalRss},
        {mh.allocator_frag > 1.1f && mh.allocator_frag_bytes > kcbDoctorWaste, kszDoctorAllocatorFrag},
        {mh.allocator_rss > 1.1f && mh.allocator_rss_bytes > kcbDoctorWaste, kszDoctorAllocatorRss},
        {mh.rss_extra > 1.1f && mh.rss_extra_bytes > kcbDoctorWaste, kszDoctorProcessRss},
        {replicas > 0 && mh.clients_slaves / replicas > static_cast<size_t>(kcbDoctorWaste), kszDoctorReplicaBuffers},
        {clients > 0 && mh.clients_normal / clients > 200 * 1024, kszDoctorClientBuffers},
        {scripts > 1000, kszDoctorManyScripts},
    };
    sds s = sdsempty();
    for (const auto &issue : issues) {
        if (!issue.fIssue) continue;
        if (issue.text == kszDoctorHighTotalRss)
            s = sdscatprintf(s, issue.text, ZMALLOC_REPORTED_LIB);
        else
            s = sdscat(s, issue.text);
    }
    if (sdslen(s) == 0) {
        sdsfree(s);
        return sdsnew(kszDoctorHealthy);
    }
    sds report = sdscatsds(sdsnew(kszDoctorHeader), s);
    sdsfree(s);
    return sdscat(report, kszDoctorFooter);
}

sds getMemoryDoctorReport() {
    serverAssert(GlobalLocksAcquired());
    const std::unique_ptr<quarvMemOverhead> mh = getMemoryOverheadData();
    const unsigned long replicas = listLength(g_pserver->slaves);
    const unsigned long clients = listLength(g_pserver->clients) - replicas;
    // The script cache counts here once scripting exists.
    return memoryDoctorReport(*mh, clients, replicas, 0);
}

void inputCatSds(void *privdata, const char *text) {
    sds *info = static_cast<sds *>(privdata);
    *info = sdscat(*info, text);
}

// ---- OBJECT and MEMORY ----

namespace {

const char *objectHelp[] = {
    "ENCODING <key>",
    "    Return the kind of internal representation used in order to store the value",
    "    associated with a <key>.",
    "FREQ <key>",
    "    Return the access frequency index of the <key>. The returned integer is",
    "    proportional to the logarithm of the recent access frequency of the key.",
    "IDLETIME <key>",
    "    Return the idle time of the <key>, that is the approximated number of",
    "    seconds elapsed since the last access to the key.",
    "REFCOUNT <key>",
    "    Return the number of references of the value associated with the specified",
    "    <key>.",
    nullptr,
};

const char *memoryHelp[] = {
    "DOCTOR",
    "    Return memory problems reports.",
    "MALLOC-STATS    Return internal statistics report from the memory allocator.",
    "PURGE",
    "    Attempt to purge dirty pages for reclamation by the allocator.",
    "STATS",
    "    Return information about the memory usage of the server.",
    "USAGE <key> [SAMPLES <count>]",
    "    Return memory in bytes used by <key> and its value. Nested values are",
    "    sampled up to <count> times (default: 5).",
    nullptr,
};

bool FLfuSelected() { return (g_pserver->maxmemory_policy & MAXMEMORY_FLAG_LFU) != 0; }

void objectEncoding(client *c, const qobj *o) { addReplyBulkCString(c, strEncoding(o->encoding)); }

void objectRefcount(client *c, const qobj *o) { addReplyLongLong(c, o->getrefcount()); }

void objectIdletime(client *c, const qobj *o) {
    if (FLfuSelected()) {
        addReplyError(c,
                      "An LFU maxmemory policy is selected, idle time not tracked. Please note that when switching "
                      "between policies at runtime LRU and LFU data will take some time to adjust.");
        return;
    }
    addReplyLongLong(c, static_cast<long long>(estimateObjectIdleTime(o) / 1000));
}

void objectFreq(client *c, const qobj *o) {
    if (!FLfuSelected()) {
        addReplyError(c,
                      "An LFU maxmemory policy is not selected, access frequency not tracked. Please note that when "
                      "switching between policies at runtime LRU and LFU data will take some time to adjust.");
        return;
    }
    addReplyLongLong(c, static_cast<long long>(LFUDecrAndReturn(o)));
}

void objectLastmodified(client *c, const qobj *o) {
    const uint64_t mvcc = mvccFromObj(o);
    // Without active replication values carry no stamp: say so rather than reply an age
    // computed from the all-ones placeholder.
    if (mvcc == OBJ_MVCC_INVALID) {
        addReplyLongLong(c, -1);
        return;
    }
    const uint64_t now = static_cast<uint64_t>(g_pserver->mstime.load(std::memory_order_relaxed));
    addReplyLongLong(c, static_cast<long long>((now - (mvcc >> MVCC_MS_SHIFT)) / 1000));
}

const struct {
    const char *name;
    void (*proc)(client *, const qobj *);
} objectSubcommands[] = {
    {"encoding", objectEncoding}, {"refcount", objectRefcount},         {"idletime", objectIdletime},
    {"freq", objectFreq},         {"lastmodified", objectLastmodified},
};

void memoryUsage(client *c) {
    long long samples = 5;
    for (int j = 3; j < c->argc; j += 2) {
        if (strcasecmp(szFromObj(c->argv[j]), "samples") != 0 || j + 1 >= c->argc) {
            addReplyErrorObject(c, shared.syntaxerr);
            return;
        }
        if (getLongLongFromObjectOrReply(c, c->argv[j + 1], &samples, nullptr) != C_OK) return;
        if (samples < 0) {
            addReplyErrorObject(c, shared.syntaxerr);
            return;
        }
        if (samples == 0) samples = LLONG_MAX;
    }
    // As objectCommandLookup finds it, with the stored key: its string is counted too.
    dict_iter itr = c->db->find(szFromObj(c->argv[2]));
    if (!itr) {
        addReplyNull(c);
        return;
    }
    const qobj *o = static_cast<const qobj *>(itr.val());
    const size_t usage = objectComputeSize(o, static_cast<size_t>(samples)) +
                         sdsZmallocSize(static_cast<sds>(itr.key())) + kcbDictEntry;
    addReplyLongLong(c, static_cast<long long>(usage));
}

void memoryStats(client *c) {
    const std::unique_ptr<quarvMemOverhead> mh = getMemoryOverheadData();
    const mallocStats &ms = g_pserver->cron_malloc_stats;
    addReplyMapLen(c, 25 + static_cast<long>(mh->db.size()));
    const auto pair = [c](const char *name, long long value) {
        addReplyBulkCString(c, name);
        addReplyLongLong(c, value);
    };
    const auto pairDouble = [c](const char *name, double value) {
        addReplyBulkCString(c, name);
        addReplyDouble(c, value);
    };
    pair("peak.allocated", mh->peak_allocated);
    pair("total.allocated", mh->total_allocated);
    pair("startup.allocated", mh->startup_allocated);
    pair("replication.backlog", mh->repl_backlog);
    pair("clients.slaves", mh->clients_slaves);
    pair("clients.normal", mh->clients_normal);
    pair("aof.buffer", mh->aof_buffer);
    pair("lua.caches", mh->lua_caches);
    for (const quarvMemOverhead::dbOverhead &db : mh->db) {
        char name[32];
        snprintf(name, sizeof(name), "db.%zu", db.dbid);
        addReplyBulkCString(c, name);
        addReplyMapLen(c, 2);
        pair("overhead.hashtable.main", db.overhead_ht_main);
        pair("overhead.hashtable.expires", db.overhead_ht_expires);
    }
    pair("overhead.total", mh->overhead_total);
    pair("keys.count", mh->total_keys);
    pair("keys.bytes-per-key", mh->bytes_per_key);
    pair("dataset.bytes", mh->dataset);
    pairDouble("dataset.percentage", mh->dataset_perc);
    pairDouble("peak.percentage", mh->peak_perc);
    pair("allocator.allocated", ms.allocator_allocated);
    pair("allocator.active", ms.allocator_active);
    pair("allocator.resident", ms.allocator_resident);
    pairDouble("allocator-fragmentation.ratio", mh->allocator_frag);
    pair("allocator-fragmentation.bytes", mh->allocator_frag_bytes);
    pairDouble("allocator-rss.ratio", mh->allocator_rss);
    pair("allocator-rss.bytes", mh->allocator_rss_bytes);
    pairDouble("rss-overhead.ratio", mh->rss_extra);
    pair("rss-overhead.bytes", mh->rss_extra_bytes);
    pairDouble("fragmentation", mh->total_frag);
    pair("fragmentation.bytes", mh->total_frag_bytes);
}

void memoryMallocStats(client *c) {
#if defined(USE_JEMALLOC)
    sds info = sdsempty();
    malloc_stats_print(inputCatSds, &info, nullptr);
    addReplyVerbatim(c, info, sdslen(info), "txt");
    sdsfree(info);
#else
    static const char kszNotSupported[] = "Stats not supported for the current allocator";
    addReplyVerbatim(c, kszNotSupported, sizeof(kszNotSupported) - 1, "txt");
#endif
}

void memoryDoctor(client *c) {
    sds report = getMemoryDoctorReport();
    addReplyVerbatim(c, report, sdslen(report), "txt");
    sdsfree(report);
}

void memoryPurge(client *c) {
    if (jemalloc_purge() != 0)
        addReplyError(c, "Error purging dirty pages");
    else
        addReply(c, shared.ok);
}

}  // namespace

void objectCommand(client *c) {
    const char *sub = szFromObj(c->argv[1]);
    if (c->argc == 2 && strcasecmp(sub, "help") == 0) {
        addReplyHelp(c, objectHelp);
        return;
    }
    if (c->argc == 3) {
        for (const auto &cmd : objectSubcommands) {
            if (strcasecmp(sub, cmd.name) != 0) continue;
            const qobj *o = objectCommandLookupOrReply(c, c->argv[2], shared.null[c->qsp >= 3 ? 3 : 2]);
            if (o != nullptr) cmd.proc(c, o);
            return;
        }
    }
    addReplySubcommandSyntaxError(c);
}

void memoryCommand(client *c) {
    const char *sub = szFromObj(c->argv[1]);
    if (strcasecmp(sub, "usage") == 0 && c->argc >= 3) {
        memoryUsage(c);
        return;
    }
    const struct {
        const char *name;
        void (*proc)(client *);
    } subcommands[] = {
        {"help", [](client *cl) { addReplyHelp(cl, memoryHelp); }},
        {"stats", memoryStats},
        {"malloc-stats", memoryMallocStats},
        {"doctor", memoryDoctor},
        {"purge", memoryPurge},
    };
    if (c->argc == 2) {
        for (const auto &cmd : subcommands) {
            if (strcasecmp(sub, cmd.name) != 0) continue;
            cmd.proc(c);
            return;
        }
    }
    addReplySubcommandSyntaxError(c);
}
