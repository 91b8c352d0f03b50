// Value objects: creation of every type, reference counting with shared and stack
// objects, the MVCC stamp that precedes heap objects under active replication, freeing by
// type, the compact re-encoding of strings, the string and number helpers, and the size
// estimates of values.

#include "object.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "cronjob.h"
#include "db.h"
#include "dict.h"
#include "evict.h"
#include "intset.h"
#include "listpack.h"
#include "nhash.h"
#include "quicklist.h"
#include "rax.h"
#include "server.h"
#include "stream.h"
#include "util.h"
#include "ziplist.h"
#include "zmalloc.h"
#include "zset.h"

// Builds, counts, re-encodes, frees and measures the values of the database. Heap objects come
// from allocObject, which may put an MVCC header in front of them, so code that needs the stamp or
// the start of the block goes through allocPtrFromObj. Each holder owns one reference, and the
// decrRefCount that drops the last one frees the payload by type and then the block.
// createSharedObjects fills the table of pinned objects that replies and small integers draw on,
// and module values are handled through hooks that must be installed first. This limit is the
// longest text, in bytes, kept inside its object's own block.
size_t OBJ_ENCODING_EMBSTR_SIZE_LIMIT = 52;

// ---- Allocation and the MVCC header ----

bool FObjectsCarryMvcc() { return g_pserver != nullptr && g_pserver->fActiveReplica; }

// The size comes from the current setting and is not recorded in the object. An object must
// therefore be freed under the setting it was made under, or allocPtrFromObj would hand zfree an
// address that was never allocated.
static size_t cbMvccHeader() { return FObjectsCarryMvcc() ? sizeof(quarvObjectExtended) : 0; }

void *allocPtrFromObj(const qobj *o) {
    return reinterpret_cast<char *>(const_cast<qobj *>(o)) - cbMvccHeader();
}

// Null stays null, as adding the header size would turn it into a pointer that passes null tests.
qobj *objFromAllocPtr(void *pv) {
    if (pv == nullptr) return nullptr;
    return reinterpret_cast<qobj *>(static_cast<char *>(pv) + cbMvccHeader());
}

// Without a header there is no stamp, so OBJ_MVCC_INVALID is returned instead of reading the
// memory in front of the block.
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

// The zero count marks an object that is not set up yet: decrRefCount panics on it until
// initStaticStringObject gives it the static count.
quarvObjectStack::quarvObjectStack() {
    setrefcount(0);
    m_ptr = nullptr;
    mvcc_tstamp = OBJ_MVCC_INVALID;
    serverAssert(static_cast<void *>(static_cast<quarvObject *>(this)) !=
                 static_cast<void *>(static_cast<quarvObjectExtended *>(this)));
}

// The text is borrowed, not copied, so it must outlive the object, and it must be an sds wherever
// its length is read. OBJ_STATIC_REFCOUNT makes incrRefCount panic, so a callee cannot keep a
// reference into a stack frame that will end.
void initStaticStringObject(quarvObjectStack &o, const char *sz) {
    o.type = OBJ_STRING;
    o.encoding = OBJ_ENCODING_RAW;
    o.lru = 0;
    o.m_ptr = const_cast<char *>(sz);
    o.setrefcount(OBJ_STATIC_REFCOUNT);
}

// The flag is a bit of the refcount word, hence the atomic operations: a plain store could undo a
// reference that another thread takes or drops at the same moment.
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

// Values are made on threads without the global lock too (a SCAN worker), beside CONFIG SET.
static bool FLfuPolicy() {
    return g_pserver != nullptr && (loadSettingRelaxed(g_pserver->maxmemory_policy) & MAXMEMORY_FLAG_LFU);
}

// Under LFU the minutes sit above an 8-bit counter: at minute 1000 the field is 1000 * 256 plus
// LFU_INIT_VAL.
static unsigned initialLru() {
    if (FLfuPolicy()) return (LFUGetTimeInMinutes() << 8) | LFU_INIT_VAL;
    return LRU_CLOCK();
}

// Returns 1 when the field was written, and 0 when the figure for the policy in force is negative,
// meaning not given; the value then keeps the clock it had.
int objectSetLRUOrLFU(qobj *val, long long lfu_freq, long long lru_idle, long long lru_clock, int lru_multiplier) {
    if (FLfuPolicy()) {
        if (lfu_freq < 0) return 0;
        serverAssert(lfu_freq <= 255);
        val->lru = (LFUGetTimeInMinutes() << 8) | static_cast<unsigned>(lfu_freq);
        return 1;
    }
    if (lru_idle < 0) return 0;
    // The multiplier turns the idle time into clock ticks: with the clock at 5000, an idle time of
    // 10 and a multiplier of 1000, the result is 5000 - 10 * 1000 / 1000 = 4990.
    long long lru_abs = lru_clock - lru_idle * lru_multiplier / 1000;
    // An idle time longer than the clock's reading goes negative: clock 100 and 500 idle ticks
    // give -400. The value is put half the clock's range ahead instead, which an idle estimate
    // reads as a use before the clock wrapped.
    if (lru_abs < 0) lru_abs = (lru_clock + (LRU_CLOCK_MAX / 2)) % LRU_CLOCK_MAX;
    val->lru = static_cast<unsigned>(lru_abs);
    return 1;
}

// Shared integers stay out of stored values when eviction must tell values apart.
bool FSharedIntegersForbiddenForValues() {
    // LRU and LFU keep their data in the object, and one shared integer would mix the history of
    // all its keys. With maxmemory 0 there is no limit to evict for, so the policy does not
    // matter.
    return g_pserver != nullptr && g_pserver->maxmemory != 0 &&
           (g_pserver->maxmemory_policy & (MAXMEMORY_FLAG_LRU | MAXMEMORY_FLAG_LFU));
}

// ---- Creation ----

qobj *createObject(int type, void *ptr) {
    // The object takes over ptr, which decrRefCount later releases by type, and the caller holds
    // the single reference. A caller with another encoding sets it right after.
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

// One block holds the object's fields, the sds header and the text, which saves an allocation. The
// text has no spare room, so it cannot grow in place. SDS_NOINIT leaves the bytes for the caller
// to fill, and a null ptr gives len zero bytes.
qobj *createEmbeddedStringObject(const char *ptr, size_t len) {
    serverAssert(len <= 255);  // the embedded sds has an 8-bit header
    // Never smaller than the header itself, whose pointer slot the text overlays.
    const size_t cb = std::max(sizeof(qobj), offsetof(qobj, m_ptr) + sizeof(sdshdr8) + len + 1);
    // A one-byte text takes 3 header bytes, itself and a terminator. These 5 bytes are less than
    // an 8-byte pointer slot, so sizeof(qobj) decides the size.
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
    // Readers find the text through embeddedSds, so its address must agree with the place written
    // here.
    serverAssert(o->embeddedSds() == reinterpret_cast<char *>(sh->buf));
    return o;
}

// A text of 52 bytes is embedded, one of 53 gets an sds of its own.
qobj *createStringObject(const char *ptr, size_t len) {
    if (len <= OBJ_ENCODING_EMBSTR_SIZE_LIMIT) return createEmbeddedStringObject(ptr, len);
    return createRawStringObject(ptr, len);
}

qobj *tryCreateStringObject(const char *ptr, size_t len) {
    if (len <= OBJ_ENCODING_EMBSTR_SIZE_LIMIT) return createEmbeddedStringObject(ptr, len);
    return tryCreateRawStringObject(ptr, len);
}

// A nonzero valueobj says that the result will be stored under a key, where sharing may be
// forbidden. The caller owes one decrRefCount in either case; on a shared object it does nothing.
qobj *createStringObjectFromLongLongWithOptions(long long value, int valueobj) {
    const bool fShared = !(valueobj && FSharedIntegersForbiddenForValues());
    // The last test covers calls made before createSharedObjects has filled the table.
    if (fShared && value >= 0 && value < OBJ_SHARED_INTEGERS && shared.integers[0] != nullptr) {
        incrRefCount(shared.integers[value]);
        return shared.integers[value];
    }
    qobj *o = createObject(OBJ_STRING, nullptr);
    o->encoding = OBJ_ENCODING_INT;
    // The number itself sits in the pointer slot, so there is no payload to free. A 64-bit slot
    // holds the whole long long range.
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

// The copy keeps the encoding and has a single reference, even when o is a shared integer, so the
// caller may change it.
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

// From here on reference counting leaves the object alone and decrRefCount does not free it. It
// must have a single holder and no expiry, since SetFExpires no longer changes the flag
// afterwards.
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

// The table finds a member and the skiplist keeps the order. Both point at the same member
// strings, which belong to the skiplist.
qobj *createZsetObject() {
    auto *zs = static_cast<zset *>(zmalloc(sizeof(zset)));
    zs->dict = dictCreate(&zsetDictType, nullptr);
    zs->zsl = zslCreate();
    return createObjectWithEncoding(OBJ_ZSET, zs, OBJ_ENCODING_SKIPLIST);
}

qobj *createZsetZiplistObject() { return createObjectWithEncoding(OBJ_ZSET, ziplistNew(), OBJ_ENCODING_ZIPLIST); }

// The wrapper keeps the type next to the value, because the object records only OBJ_MODULE and the
// hooks need to know whose value it is.
qobj *createModuleObject(moduleType *mt, void *value) {
    moduleValue *mv = static_cast<moduleValue *>(zmalloc(sizeof(moduleValue)));
    mv->type = mt;
    mv->value = value;
    return createObject(OBJ_MODULE, mv);
}

namespace {

long noModuleGlobalsDefrag() { return 0; }

moduleValueHooks g_moduleValueHooks = {
    .typeName = nullptr,
    .free = nullptr,
    .memUsage = nullptr,
    .freeEffort = nullptr,
    .dupForCopyUp = nullptr,
    .unlink = nullptr,
    .defragValue = nullptr,
    .lateDefrag = nullptr,
    .defragGlobals = noModuleGlobalsDefrag,
};

}  // namespace

// All nine must be present, because decrRefCount and objectComputeSize, among others, call through
// the table without a null test. This has to run before a module value is freed or measured.
void setModuleValueHooks(const moduleValueHooks &hooks) {
    serverAssert(hooks.typeName != nullptr && hooks.free != nullptr && hooks.memUsage != nullptr &&
                 hooks.freeEffort != nullptr && hooks.dupForCopyUp != nullptr && hooks.unlink != nullptr &&
                 hooks.defragValue != nullptr && hooks.lateDefrag != nullptr && hooks.defragGlobals != nullptr);
    g_moduleValueHooks = hooks;
}

const moduleValueHooks &getModuleValueHooks() { return g_moduleValueHooks; }

qobj *createStreamObject() { return createObjectWithEncoding(OBJ_STREAM, streamNew(), OBJ_ENCODING_STREAM); }

// ---- Shared objects ----

static qobj *sharedString(const char *sz) { return makeObjectShared(createRawStringObject(sz, strlen(sz))); }

// Must run before a reply uses these objects. All of them are pinned, so callers may retain and
// release them like ordinary objects without a special case.
void createSharedObjects() {
    shared.crlf = sharedString("\r\n");
    shared.ok = sharedString("+OK\r\n");
    shared.emptybulk = sharedString("$0\r\n\r\n");
    shared.czero = sharedString(":0\r\n");
    shared.cone = sharedString(":1\r\n");
    shared.emptyarray = sharedString("*0\r\n");
    shared.pong = sharedString("+PONG\r\n");
    shared.queued = sharedString("+QUEUED\r\n");
    // The reply of a finished scan: an array of two, holding the cursor 0 as a one-byte bulk and
    // an empty array.
    shared.emptyscan = sharedString("*2\r\n$1\r\n0\r\n*0\r\n");
    shared.space = sharedString(" ");
    shared.colon = sharedString(":");
    shared.plus = sharedString("+");
    // A null, not an empty string: callers that reach for it expect nil.
    shared.nullbulk = sharedString("$-1\r\n");
    shared.wrongtypeerr = sharedString("-WRONGTYPE Operation against a key holding the wrong kind of value\r\n");
    shared.err = sharedString("-ERR\r\n");
    shared.nokeyerr = sharedString("-ERR no such key\r\n");
    shared.syntaxerr = sharedString("-ERR syntax error\r\n");
    shared.sameobjecterr = sharedString("-ERR source and destination objects are the same\r\n");
    shared.outofrangeerr = sharedString("-ERR index out of range\r\n");
    shared.noscripterr = sharedString("-NOSCRIPT No matching script. Please use EVAL.\r\n");
    shared.loadingerr = sharedString("-LOADING Tamzo is loading the dataset in memory\r\n");
    shared.slowscripterr = sharedString(
        "-BUSY Tamzo is busy running a script. You can only call SCRIPT KILL or SHUTDOWN NOSAVE.\r\n");
    shared.masterdownerr = sharedString(
        "-MASTERDOWN Link with MASTER is down and replica-serve-stale-data is set to 'no'.\r\n");
    shared.bgsaveerr = sharedString(
        "-MISCONF Tamzo is configured to save QDB snapshots, but it is currently not able to persist on disk. "
        "Commands that may modify the data set are disabled, because this instance is configured to report errors "
        "during writes if QDB snapshotting fails (stop-writes-on-bgsave-error option). Please check the Tamzo logs "
        "for details about the QDB error.\r\n");
    shared.roslaveerr = sharedString("-READONLY You can't write against a read only replica.\r\n");
    shared.noautherr = sharedString("-NOAUTH Authentication required.\r\n");
    shared.oomerr = sharedString("-OOM command not allowed when used memory > 'maxmemory'.\r\n");
    shared.execaborterr = sharedString("-EXECABORT Transaction discarded because of previous errors.\r\n");
    shared.noreplicaserr = sharedString("-NOREPLICAS Not enough good replicas to write.\r\n");
    shared.busykeyerr = sharedString("-BUSYKEY Target key name already exists.\r\n");

    // Indexed by RESP version, so slots 2 and 3 are filled and the first two stay null. The same
    // holds for the arrays, maps and sets below.
    shared.null[0] = shared.null[1] = nullptr;
    shared.null[2] = sharedString("$-1\r\n");
    shared.null[3] = sharedString("_\r\n");
    shared.nullarray[0] = shared.nullarray[1] = nullptr;
    shared.nullarray[2] = sharedString("*-1\r\n");
    // RESP3 has one null for both cases, whereas RESP2 tells a null bulk ($-1) from a null array
    // (*-1).
    shared.nullarray[3] = sharedString("_\r\n");
    // Pinned like the others, so that no release can drop their last reference.
    shared.emptymap[0] = shared.emptymap[1] = nullptr;
    shared.emptymap[2] = sharedString("*0\r\n");
    shared.emptymap[3] = sharedString("%0\r\n");
    shared.emptyset[0] = shared.emptyset[1] = nullptr;
    shared.emptyset[2] = sharedString("*0\r\n");
    shared.emptyset[3] = sharedString("~0\r\n");

    for (int j = 0; j < PROTO_SHARED_SELECT_CMDS; j++) {
        char dictid_str[64];
        const int dictid_len = ll2string(dictid_str, sizeof(dictid_str), j);
        // The length goes in front of the number it measures: database 10 gives $2 and then 10. A
        // multi-digit index would break the protocol with a fixed length of 1.
        shared.select[j] = makeObjectShared(
            createObject(OBJ_STRING, sdscatprintf(sdsempty(), "*2\r\n$6\r\nSELECT\r\n$%d\r\n%s\r\n", dictid_len,
                                                  dictid_str)));
    }
    // The number before each name is its length in bytes and must follow a changed name: message
    // has 7, punsubscribe 12.
    shared.messagebulk = sharedString("$7\r\nmessage\r\n");
    shared.pmessagebulk = sharedString("$8\r\npmessage\r\n");
    shared.subscribebulk = sharedString("$9\r\nsubscribe\r\n");
    shared.unsubscribebulk = sharedString("$11\r\nunsubscribe\r\n");
    shared.psubscribebulk = sharedString("$10\r\npsubscribe\r\n");
    shared.punsubscribebulk = sharedString("$12\r\npunsubscribe\r\n");

    shared.del = sharedString("DEL");
    shared.unlink = sharedString("UNLINK");
    shared.rpop = sharedString("RPOP");
    shared.lpop = sharedString("LPOP");
    shared.lpush = sharedString("LPUSH");
    shared.rpoplpush = sharedString("RPOPLPUSH");
    shared.lmove = sharedString("LMOVE");
    shared.blmove = sharedString("BLMOVE");
    shared.zpopmin = sharedString("ZPOPMIN");
    shared.zpopmax = sharedString("ZPOPMAX");
    shared.multi = sharedString("MULTI");
    shared.exec = sharedString("EXEC");
    shared.hset = sharedString("HSET");
    shared.srem = sharedString("SREM");
    shared.xgroup = sharedString("XGROUP");
    shared.xclaim = sharedString("XCLAIM");
    shared.script = sharedString("SCRIPT");
    shared.replconf = sharedString("REPLCONF");
    shared.pexpireat = sharedString("PEXPIREAT");
    shared.pexpire = sharedString("PEXPIRE");
    shared.persist = sharedString("PERSIST");
    shared.set = sharedString("SET");
    shared.eval = sharedString("EVAL");
    shared.time = sharedString("TIME");
    // These lengths are written by hand and must match the text: TAMZO.MVCCRESTORE has 17 bytes
    // and PEXPIREMEMBERAT 15.
    shared.hdel = makeObjectShared(createEmbeddedStringObject("HDEL", 4));
    shared.zrem = makeObjectShared(createEmbeddedStringObject("ZREM", 4));
    shared.mvccrestore = makeObjectShared(createEmbeddedStringObject("TAMZO.MVCCRESTORE", 17));
    shared.pexpirememberat = makeObjectShared(createEmbeddedStringObject("PEXPIREMEMBERAT", 15));

    shared.left = sharedString("left");
    shared.right = sharedString("right");
    shared.pxat = sharedString("PXAT");
    shared.px = sharedString("PX");
    shared.retrycount = sharedString("RETRYCOUNT");
    shared.force = sharedString("FORCE");
    shared.justid = sharedString("JUSTID");
    shared.lastid = sharedString("LASTID");
    shared.default_username = sharedString("default");
    shared.ping = sharedString("ping");
    shared.replping = sharedString("replping");
    shared.setid = sharedString("SETID");
    shared.keepttl = sharedString("KEEPTTL");
    shared.load = sharedString("LOAD");
    shared.createconsumer = sharedString("CREATECONSUMER");
    shared.getack = sharedString("GETACK");
    shared.special_asterick = sharedString("*");
    shared.special_equals = sharedString("=");
    shared.redacted = sharedString("(redacted)");

    for (int j = 0; j < OBJ_SHARED_INTEGERS; j++) {
        // Built by hand: once slot 0 is filled, createStringObjectFromLongLong would look in this
        // very table and find slot j still null.
        qobj *o = createObject(OBJ_STRING, nullptr);
        o->encoding = OBJ_ENCODING_INT;
        o->setptr(reinterpret_cast<void *>(static_cast<intptr_t>(j)));
        shared.integers[j] = makeObjectShared(o);
    }
    for (int j = 0; j < OBJ_SHARED_BULKHDR_LEN; j++) {
        shared.mbulkhdr[j] = makeObjectShared(createObject(OBJ_STRING, sdscatprintf(sdsempty(), "*%d\r\n", j)));
        shared.bulkhdr[j] = makeObjectShared(createObject(OBJ_STRING, sdscatprintf(sdsempty(), "$%d\r\n", j)));
    }
    shared.minstring = sdsnew("minstring");
    shared.maxstring = sdsnew("maxstring");
}

// ---- Reference counting and freeing ----

void incrRefCount(const qobj *o) {
    // From OBJ_FIRST_SPECIAL_REFCOUNT up the count is not a number of holders. A shared object is
    // left as it is, and a stack object panics, since its memory ends with its frame whatever
    // references remain.
    const unsigned count = o->getrefcount();
    if (count < OBJ_FIRST_SPECIAL_REFCOUNT) {
        o->addref();
    } else if (count == OBJ_STATIC_REFCOUNT) {
        serverPanic("You tried to retain an object allocated in the stack");
    }
}

static void freeStringObject(qobj *o) {
    // Embedded text goes with the object's own block and an integer has no payload, so neither
    // frees anything here.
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

// The object is freed with its last reference. release returns the count before the decrement, so
// of two holders letting go at once one gets 2 and the other 1, and only the latter goes on to
// free.
void decrRefCount(const qobj *o) {
    const unsigned count = o->getrefcount();
    if (count == OBJ_SHARED_REFCOUNT) return;
    // Tested before the decrement, so that the unsigned count does not wrap below zero. The test
    // after release covers a count that fell to zero in between.
    if (count == 0) serverPanic("decrRefCount against refcount <= 0");
    const unsigned prev = o->release();
    if (prev == 0) serverPanic("decrRefCount against refcount <= 0");
    if (prev != 1) return;
    qobj *obj = const_cast<qobj *>(o);
    // Frees the payload only. Containers release their own values, which may come back to
    // decrRefCount, once per level for nested hashes.
    switch (obj->type) {
    case OBJ_STRING: freeStringObject(obj); break;
    case OBJ_LIST: freeListObject(obj); break;
    case OBJ_SET: freeSetObject(obj); break;
    case OBJ_ZSET: freeZsetObject(obj); break;
    case OBJ_HASH: freeHashObject(obj); break;
    case OBJ_NESTEDHASH: freeNestedHashObject(obj); break;
    case OBJ_STREAM: freeStream(static_cast<stream *>(ptrFromObj(obj))); break;
    case OBJ_CRON: freeCronObject(obj); break;
    case OBJ_MODULE: getModuleValueHooks().free(static_cast<moduleValue *>(ptrFromObj(obj))); break;
    default: serverPanic("Unknown object type");
    }
    // The block may begin at the MVCC header, so its start, and not obj, is what zfree must get.
    void *pv = allocPtrFromObj(obj);
    obj->~quarvObject();
    zfree(pv);
}

void decrRefCountVoid(void *o) { decrRefCount(static_cast<qobj *>(o)); }

// ---- Hash-table callbacks of objects ----

void dictObjectDestructor(void *, void *val) {
    if (val == nullptr) return;
    decrRefCount((qobj *)val);
}

// Keys must be raw or embedded strings: an integer key's slot holds a number, which would be
// followed as a pointer. Tables that may hold such keys need dictEncObjHash.
uint64_t dictObjHash(const void *key) {
    const qobj *o = (const qobj *)key;
    return dictGenHashFunction(ptrFromObj(o), sdslen(szFromObj(o)));
}

int dictObjKeyCompare(void *privdata, const void *key1, const void *key2) {
    return dictSdsKeyCompare(privdata, ptrFromObj((const qobj *)key1), ptrFromObj((const qobj *)key2));
}

uint64_t dictEncObjHash(const void *key) {
    const qobj *o = (const qobj *)key;
    if (sdsEncodedObject(o)) return dictGenHashFunction(ptrFromObj(o), sdslen(szFromObj(o)));
    // Hashed over its decimal text, so that the integer 42 and the text 42 fall in the same
    // bucket, as dictEncObjKeyCompare calls them equal.
    if (o->encoding == OBJ_ENCODING_INT) {
        char buf[32];
        const int len = ll2string(buf, sizeof(buf), (long)ptrFromObj(o));
        return dictGenHashFunction((unsigned char *)buf, len);
    }
    serverPanic("Unknown string encoding");
}

// Nonzero means equal, unlike compareStringObjects. Two integers compare by their slots, and a
// mixed pair compares as text.
int dictEncObjKeyCompare(void *privdata, const void *key1, const void *key2) {
    qobj *o1 = (qobj *)key1, *o2 = (qobj *)key2;
    if (o1->encoding == OBJ_ENCODING_INT && o2->encoding == OBJ_ENCODING_INT) return o1->m_ptr == o2->m_ptr;
    o1 = getDecodedObject(o1);
    o2 = getDecodedObject(o2);
    // The result is taken before the releases, as they may free the decoded temporaries.
    const int cmp = dictSdsKeyCompare(privdata, ptrFromObj(o1), ptrFromObj(o2));
    decrRefCount(o1);
    decrRefCount(o2);
    return cmp;
}

// The fields: hash, key dup, value dup, key compare, key destructor, value destructor,
// expand allowed, async free.
dictType objectKeyPointerValueDictType = {dictEncObjHash, nullptr, nullptr, dictEncObjKeyCompare,
                                          dictObjectDestructor, nullptr, nullptr, nullptr};

// ---- String helpers ----

int sdsEncodedObject(const qobj *o) {
    return o->encoding == OBJ_ENCODING_RAW || o->encoding == OBJ_ENCODING_EMBSTR;
}

// The result carries a reference of its own, whether it is o or a new text, so the caller ends
// with one decrRefCount without asking which. A stack object must not be passed, since taking the
// reference panics.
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
    // Counts the characters without building the text, minus sign included: -120 has length 4.
    return sdigits10((long)o->m_ptr);
}

// Integers are written into local buffers so that a pair of any encodings compares as text. The
// sign of the result gives the order.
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
    // strcoll orders by locale and stops at the first zero byte, so the lengths play no part in
    // this mode.
    if (flags & OBJ_COMPARE_COLL) return strcoll(astr, bstr);
    const int cmp = memcmp(astr, bstr, std::min(alen, blen));
    // Equal over the shorter length, so the shorter text sorts first: ab against abc gives 2 - 3 =
    // -1.
    if (cmp == 0) return static_cast<int>(static_cast<long long>(alen) - static_cast<long long>(blen));
    return cmp;
}

int compareStringObjects(const qobj *a, const qobj *b) {
    return compareStringObjectsWithFlags(a, b, OBJ_COMPARE_BINARY);
}

int collateStringObjects(const qobj *a, const qobj *b) { return compareStringObjectsWithFlags(a, b, OBJ_COMPARE_COLL); }

// Equality is that of the text: the integer 10 equals the text 10 but not 010.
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

// A text of 1000 bytes is trimmed with 101 bytes free but not with 100. The slot is set again
// because shrinking may move the text.
void trimStringObjectIfNeeded(qobj *o) {
    if (o->encoding == OBJ_ENCODING_RAW && sdsavail(szFromObj(o)) > sdslen(szFromObj(o)) / 10)
        o->setptr(sdsRemoveFreeSpace(szFromObj(o)));
}

// Consumes the caller's reference to o and returns the object to use in its place: o itself, a
// shared integer or a new object. An integer is tried first, then text above the embedding limit
// is trimmed and shorter raw text is embedded.
qobj *tryObjectEncoding(qobj *o) {
    serverAssert(o->type == OBJ_STRING);
    if (!sdsEncodedObject(o)) return o;
    // Another holder may be reading the text: only a sole owner re-encodes.
    if (o->getrefcount() > 1) return o;
    sds s = szFromObj(o);
    const size_t len = sdslen(s);
    long long value;
    // 20 characters is the length of the longest long long, -9223372036854775808, so longer text
    // skips the parse.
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
            // Raw text is a separate allocation, so the object can become an integer in place and
            // keep its reference, stamp and access clock.
            sdsfree(s);
            o->encoding = OBJ_ENCODING_INT;
            o->setptr(reinterpret_cast<void *>(static_cast<intptr_t>(value)));
            return o;
        }
        // Embedded text shares the object's block, so a new object takes its place. The text in s
        // ends here, but value has already been read from it.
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
    // Copied before o is released, as s belongs to it.
    qobj *emb = createEmbeddedStringObject(s, len);
    decrRefCount(o);
    return emb;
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

const char *getObjectTypeName(const qobj *o) {
    if (o == nullptr) return "none";
    switch (o->type) {
    case OBJ_STRING: return "string";
    case OBJ_LIST: return "list";
    case OBJ_SET: return "set";
    case OBJ_ZSET: return "zset";
    case OBJ_HASH: return "hash";
    case OBJ_STREAM: return "stream";
    case OBJ_MODULE: return getModuleValueHooks().typeName(static_cast<const moduleValue *>(o->m_ptr));
    default: return "unknown";  // cron jobs and nested hashes alike
    }
}

// ---- Numbers from string objects ----

static const char *textOf(const qobj *o) {
    if (!sdsEncodedObject(o)) serverPanic("Unknown string encoding");
    return szFromObj(o);
}

// An absent object counts as 0 with C_OK, so a missing key can start from zero. The target may be
// null and is written only on success.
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
            // A zero result alone is ambiguous: 0 is a number, while abc also gives 0 but leaves
            // eptr at the start and fails. A text such as 12abc reads as 12.
            if (value == 0 && (errno != 0 || eptr == s)) return C_ERR;
        }
    }
    *target = value;
    return C_OK;
}

// A string object's number of type T; an absent object reads as 0.
template <typename T>
static int floatFromObject(const qobj *o, T *target, int (*parse)(const char *, size_t, T *)) {
    // The value is local, so a failed parse leaves the target untouched. parse supplies the
    // conversion, so double and long double share the handling of absent and integer objects.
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

// ---- Size estimates ----

namespace {

// The average of the sampled sizes scaled to every element, in floating point as the
// estimate is an average; nothing when nothing was sampled.
size_t scaledAverage(size_t total, size_t sampled, size_t count) {
    // Without samples there is nothing to divide by. Three sampled elements of 300 bytes in all,
    // out of 1000, give 300 / 3 * 1000 = 100000.
    if (sampled == 0) return 0;
    return static_cast<size_t>(static_cast<double>(total) / sampled * count);
}

size_t quicklistNodeBytes(const quicklistNode *node) {
    // The zl of a compressed node points at a quicklistLZF and not at a ziplist, so the size has
    // to come from its sz, the compressed length.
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
    // ql->len counts nodes, the unit sampled above, and not the list's elements.
    return size + scaledAverage(elesize, sampled, ql->len);
}

// A table of sds keys (sets) or sds keys and values (hashes): 128 for the headers, the
// buckets of both tables, and the sampled entries.
size_t dictComputeSize(dict *d, size_t samples, size_t (*entryBytes)(const dictEntry *)) {
    size_t size = 128 + kcbBucket * dictSlots(d);
    size_t elesize = 0, sampled = 0;
    // Not a safe iterator: that would pause rehashing, a change to a value a snapshot may share.
    dictIterator *di = dictGetIterator(d);
    // The count is tested before dictNext, so no entry is fetched beyond the last sample. With
    // samples 0 the answer is the headers and buckets alone.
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
    // zmalloc_size needs the start of the block, which lies before the object when it carries an
    // MVCC header.
    return sdsZmallocSize(static_cast<sds>(dictGetKey(de))) + zmalloc_size(allocPtrFromObj(val)) + kcbDictEntry;
}

// Walks the skiplist's bottom level, which links all its nodes. A member string shared by the two
// structures is counted once, together with its node and its table entry.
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
    // With all nodes sampled the sum is exact. numele counts listpacks here, not stream entries.
    if (s->rax->numele <= sampled) {
        size += lpsize;
    } else {
        // Nodes fill up to the same limit, except the last one, which is still filling.
        if (sampled != 0) lpsize /= sampled;
        // With ten nodes and three samples of 3000 bytes in all, the average of 1000 is taken 9
        // times, and the last node's real size is added below.
        size += lpsize * (s->rax->numele - 1);
        raxSeek(&ri, "$", nullptr, 0);
        raxNext(&ri);
        size += lpBytes(static_cast<unsigned char *>(ri.data));
    }
    // The iterator can own heap memory, so it is stopped before raxStart sets it up again for the
    // groups.
    raxStop(&ri);

    if (s->cgroups != nullptr) {
        raxStart(&ri, s->cgroups);
        raxSeek(&ri, "^", nullptr, 0);
        // Groups and their consumers are all walked: samples does not bound this part, so its cost
        // grows with their number.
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

// An estimate from the tree's counters, without a walk: 10 nodes and 5 elements give 2440 + 80 =
// 2520 bytes.
size_t streamRadixTreeMemoryUsage(const rax *tree) { return tree->numnodes * 244 + tree->numele * 16; }

// samples bounds the elements measured in large containers: fewer cost less time and give a
// rougher figure. Ziplists and intsets are single blocks whose length is known, so nothing is
// sampled for them.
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
    // A type without a usage method counts 0.
    case OBJ_MODULE: return getModuleValueHooks().memUsage(static_cast<const moduleValue *>(ptrFromObj(o)));
    case OBJ_CRON: return cronObjectComputeSize(o);
    default: serverPanic("Unknown object type");
    }
}

// An sds points at its text, past its header, while zmalloc_size wants the start of the
// allocation. Embedded text must not be passed, as it has no allocation of its own.
size_t sdsZmallocSize(sds s) { return zmalloc_size(sdsAllocPtr(s)); }
