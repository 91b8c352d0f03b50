#pragma once
// Value objects: the 16-byte reference-counted header shared by every value and argument,
// its creators, encodings, comparisons, the read-only and owning handles, the MVCC stamp in
// front of heap objects under active replication, the LRU/LFU clock, and the numbers read from
// objects (with their error replies), and the estimate of the bytes a value takes.
//
// Thread safety: reference counts are atomic, so any thread may retain and release an object it
// can reach. The payload is guarded by whoever owns the object: values in a database by the
// global lock (or by a snapshot's use, read-only), arguments by their client's thread. A value
// in a snapshot is often the very object the live database holds, so its type and encoding
// are read without the lock while a lock holder updates its access clock: the clock is a
// memory location of its own (see quarvObject), written only under the global lock.
//
// Invariants:
// - A shared object (count OBJ_SHARED_REFCOUNT) is never freed and never changed.
// - A static object (count OBJ_STATIC_REFCOUNT) lives on the stack and is never retained.
// - The expire bit in the count's word is set exactly while the value's key has an expiry entry;
//   it is changed only under g_expireLock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "server.h"

#define OBJ_STRING 0
#define OBJ_LIST 1
#define OBJ_SET 2
#define OBJ_ZSET 3
#define OBJ_HASH 4
#define OBJ_MODULE 5
#define OBJ_STREAM 6
#define OBJ_CRON 7
#define OBJ_NESTEDHASH 8
#define OBJ_ENCODING_RAW 0
#define OBJ_ENCODING_INT 1
#define OBJ_ENCODING_HT 2
#define OBJ_ENCODING_ZIPLIST 5
#define OBJ_ENCODING_INTSET 6
#define OBJ_ENCODING_SKIPLIST 7
#define OBJ_ENCODING_EMBSTR 8
#define OBJ_ENCODING_QUICKLIST 9
#define OBJ_ENCODING_STREAM 10

// The top bit of the reference count marks a key with an expiry entry; the rest counts.
#define OBJ_EXPIRE_BIT (1U << 31)
#define OBJ_REFCOUNT_MASK (~OBJ_EXPIRE_BIT)

// A pinned count: the object is shared and never freed.
#define OBJ_SHARED_REFCOUNT (OBJ_REFCOUNT_MASK)
extern size_t OBJ_ENCODING_EMBSTR_SIZE_LIMIT;

// The value object header is 16 bytes: type, encoding and clock in one word, the count,
// then the payload pointer. An embedded string keeps its sds (8-bit header) where the
// pointer would be, in the same allocation.
struct quarvObject {
    unsigned type : 4;
    unsigned encoding : 4;
    // Ends the first memory location: type and encoding fill byte 0, and the clock (LRU
    // seconds, or LFU minutes and counter) takes bytes 1 to 3 as a location of its own. A
    // lookup updates the clock of a live value under the global lock while threads without
    // the lock read the type and encoding of that same object through their snapshots; were
    // the three one location, the clock's read-modify-write of the word would race those
    // reads. The bits stay where they were, and the header stays 16 bytes.
    uint8_t : 0;
    unsigned lru : LRU_BITS;
    mutable std::atomic<unsigned> refcount;
    void *m_ptr;  // read through ptr(): an embedded string has no pointer here

    void *ptr() { return encoding == OBJ_ENCODING_EMBSTR ? embeddedSds() : m_ptr; }
    const void *ptr() const { return encoding == OBJ_ENCODING_EMBSTR ? embeddedSds() : m_ptr; }
    void setptr(void *p) {
        serverAssert(encoding != OBJ_ENCODING_EMBSTR);
        m_ptr = p;
    }
    unsigned getrefcount() const { return refcount.load(std::memory_order_relaxed) & OBJ_REFCOUNT_MASK; }
    void setrefcount(unsigned n) {
        serverAssert(!FExpires());
        refcount.store(n, std::memory_order_relaxed);
    }
    bool FExpires() const { return (refcount.load(std::memory_order_relaxed) & OBJ_EXPIRE_BIT) != 0; }
    // Requires: g_expireLock. The bit shares the count's word, which other threads change.
    void SetFExpires(bool fExpires);
    void addref() const { refcount.fetch_add(1, std::memory_order_relaxed); }
    // The count before the release (expire bit masked off).
    unsigned release() const { return refcount.fetch_sub(1, std::memory_order_acq_rel) & OBJ_REFCOUNT_MASK; }

    // The sds's 3-byte header starts at m_ptr's offset; the text follows it.
    char *embeddedSds() const { return (char *)&m_ptr + 3; }
};
static_assert(sizeof(quarvObject) == 16, "the value object header is 16 bytes");
typedef quarvObject qobj;
typedef quarvObject robj;
inline sds szFromObj(const qobj *o) { return (sds)o->ptr(); }
inline void *ptrFromObj(const qobj *o) { return const_cast<void *>(o->ptr()); }
qobj *createObject(int type, void *ptr);
qobj *createRawStringObject(const char *ptr, size_t len);
qobj *createEmbeddedStringObject(const char *ptr, size_t len);
qobj *createStringObject(const char *ptr, size_t len);
qobj *createStringObjectFromLongLong(long long value);
qobj *createStringObjectFromLongLongWithOptions(long long value, int valueobj);
qobj *makeObjectShared(qobj *o);
qobj *makeObjectShared(const char *sz, size_t len);
void incrRefCount(const qobj *o);
void decrRefCount(const qobj *o);
qobj *getDecodedObject(qobj *o);
size_t stringObjectLen(const qobj *o);
int sdsEncodedObject(const qobj *o);

// Reference counts with a meaning of their own.
#define OBJ_STATIC_REFCOUNT (OBJ_SHARED_REFCOUNT - 1)
#define OBJ_FIRST_SPECIAL_REFCOUNT OBJ_STATIC_REFCOUNT

// Flags of compareStringObjectsWithFlags.
#define OBJ_COMPARE_BINARY (1 << 0)
#define OBJ_COMPARE_COLL (1 << 1)

// The invalid MVCC stamp of an object never written under active replication.
#define OBJ_MVCC_INVALID (~0ULL)
#define LFU_INIT_VAL 5

// The MVCC stamp allocated directly in front of every heap object while active
// replication is on.
struct quarvObjectExtended {
    uint64_t mvcc_tstamp;
};

// A string object on the stack (or inside another structure), borrowing its text. Its
// header lies in front of it as on the heap, and its count is the static one: it must
// never be retained or released.
struct quarvObjectStack : public quarvObjectExtended, public quarvObject {
    quarvObjectStack();
};
void initStaticStringObject(quarvObjectStack &o, const char *sz);

// Whether heap objects carry the MVCC header: active replication, read at start-up only.
bool FObjectsCarryMvcc();
void *allocPtrFromObj(const qobj *o);
qobj *objFromAllocPtr(void *pv);
uint64_t mvccFromObj(const qobj *o);
void setMvccTstamp(qobj *o, uint64_t mvcc);

// A read-only handle; changes no count.
class qobj_roptr {
    const qobj *m_o = nullptr;

public:
    qobj_roptr() = default;
    qobj_roptr(const qobj *o) : m_o(o) {}
    const qobj *operator->() const { return m_o; }
    const qobj &operator*() const { return *m_o; }
    operator const qobj *() const { return m_o; }
    const qobj *get() const { return m_o; }
    explicit operator bool() const { return m_o != nullptr; }
};

// The mutable object behind a read-only handle, for the few changes a reader may make
// (reference counts, the access clock).
inline qobj *unsafe_qobjcast(qobj_roptr o) { return const_cast<qobj *>(o.get()); }

// An owning handle: holds one reference.
class qobj_sharedptr {
    qobj *m_o = nullptr;

public:
    qobj_sharedptr() = default;
    explicit qobj_sharedptr(qobj *o) : m_o(o) {
        if (m_o != nullptr) incrRefCount(m_o);
    }
    qobj_sharedptr(const qobj_sharedptr &other) : qobj_sharedptr(other.m_o) {}
    qobj_sharedptr(qobj_sharedptr &&other) noexcept : m_o(other.m_o) { other.m_o = nullptr; }
    qobj_sharedptr &operator=(qobj_sharedptr other) noexcept {
        std::swap(m_o, other.m_o);
        return *this;
    }
    ~qobj_sharedptr() {
        if (m_o != nullptr) decrRefCount(m_o);
    }
    qobj *get() const { return m_o; }
    qobj *operator->() const { return m_o; }
    qobj &operator*() const { return *m_o; }
    operator qobj *() const { return m_o; }
    explicit operator bool() const { return m_o != nullptr; }
};
// A module's data type (module.h); the object, snapshot and rewrite code call it moduleType.
struct QuarvModuleType;
using moduleType = QuarvModuleType;
struct rax;

struct moduleValue {
    moduleType *type;
    void *value;
};

// What the keyspace's rooms need of a module value: its type's methods, which only the module
// room above knows. That room installs the table with setModuleValueHooks() at start-up
// (initServer), before any module value can exist; it is read without a lock after that. Each
// hook runs with its caller's locks.
struct moduleValueHooks {
    // The type's 9-character name, as TYPE answers.
    const char *(*typeName)(const moduleValue *mv);
    // Frees the payload with its type's free, then mv itself.
    void (*free)(moduleValue *mv);
    // MEMORY USAGE: the type's count, 0 without one.
    size_t (*memUsage)(const moduleValue *mv);
    // The lazy-free effort: the type's, else 1.
    size_t (*freeEffort)(qobj *key, const moduleValue *mv);
    // A copy of a value a snapshot holds, for a writer; null when the type cannot make one.
    qobj *(*dupForCopyUp)(const qobj *o);
    // Tells the type of val, a module value, that key leaves the keyspace; callers check the
    // type first, since every delete and overwrite passes here.
    void (*unlink)(qobj *key, qobj *val);
    // Active defragmentation: one value (1 done, 0 left to the later pass), the later pass
    // (1 while work remains) and the modules' own globals (the count of moves).
    int (*defragValue)(qobj *key, moduleValue *mv, long *defragged);
    int (*lateDefrag)(qobj *key, moduleValue *mv, unsigned long *cursor, long long endtime, long *defragged);
    long (*defragGlobals)();
};
// Replaces the whole table; every member must be set.
void setModuleValueHooks(const moduleValueHooks &hooks);
// Before the module room installs its table no module value exists: defragGlobals then does
// nothing, and the others must not be called.
const moduleValueHooks &getModuleValueHooks();
qobj *tryCreateRawStringObject(const char *ptr, size_t len);
qobj *tryCreateStringObject(const char *ptr, size_t len);
qobj *createStringObjectFromLongLongForValue(long long value);
qobj *createStringObjectFromLongDouble(long double value, int humanfriendly);
qobj *createQuicklistObject();
qobj *createZiplistObject();
qobj *createSetObject();
qobj *createIntsetObject();
qobj *createHashObject();
qobj *createZsetObject();
qobj *createZsetZiplistObject();
qobj *createModuleObject(moduleType *mt, void *value);
qobj *createStreamObject();
qobj *dupStringObject(const qobj *o);
// A list free method.
void decrRefCountVoid(void *o);
int compareStringObjectsWithFlags(const qobj *a, const qobj *b, int flags);
int compareStringObjects(const qobj *a, const qobj *b);
int collateStringObjects(const qobj *a, const qobj *b);
int equalStringObjects(const qobj *a, const qobj *b);
int isSdsRepresentableAsLongLong(const char *s, long long *llval);
int isObjectRepresentableAsLongLong(const qobj *o, long long *llval);
qobj *tryObjectEncoding(qobj *o);
void trimStringObjectIfNeeded(qobj *o);

const char *strEncoding(int encoding);
const char *getObjectTypeName(const qobj *o);

// Requires: callers with a client-supplied frequency check 0..255 first.
int objectSetLRUOrLFU(qobj *val, long long lfu_freq, long long lru_idle, long long lru_clock, int lru_multiplier);

// Whether the maxmemory policy keeps values out of the shared integers.
bool FSharedIntegersForbiddenForValues();
int getLongLongFromObject(const qobj *o, long long *target);
int getUnsignedLongLongFromObject(const qobj *o, uint64_t *target);
int getDoubleFromObject(const qobj *o, double *target);
int getLongDoubleFromObject(const qobj *o, long double *target);

// ---- Shared objects ----

// Creates the objects of `shared` (server.h), each pinned with the shared count.
// Requires: start-up, before any other thread runs.
void createSharedObjects();

// ---- Hash-table callbacks of objects ----

void dictObjectDestructor(void *privdata, void *val);
// Keys that are sds-encoded string objects.
uint64_t dictObjHash(const void *key);
int dictObjKeyCompare(void *privdata, const void *key1, const void *key2);
// Keys that are string objects of any encoding, hashed and compared by their text.
uint64_t dictEncObjHash(const void *key);
int dictEncObjKeyCompare(void *privdata, const void *key1, const void *key2);
// String-object keys of any encoding, owned; values are pointers the table does not own.
extern dictType objectKeyPointerValueDictType;

// ---- Size estimates ----

// The fixed sizes the estimates count for headers whose real size is not asked of the
// allocator: the value object (16), a table entry (24), a bucket pointer (8), a quicklist
// node (32), a radix-tree node with its children (244). Fixed, so that the figures of two
// builds compare.
constexpr size_t kcbObject = 16;
constexpr size_t kcbDictEntry = 24;
constexpr size_t kcbBucket = 8;

// An estimate of the bytes a value takes, its payload included. Collections are measured
// over their first `samples` elements (none for the table encodings when 0; a list always
// measures one node) and the average scaled to their size. Never changes the value, so a
// value a snapshot shares may be measured. Requires: the global lock.
size_t objectComputeSize(qobj_roptr o, size_t samples);
// The estimate for a stream's radix tree: its nodes and its 16-byte ID keys.
size_t streamRadixTreeMemoryUsage(const rax *tree);

// The bytes the allocator gave an sds, header included: what a value really costs in memory.
size_t sdsZmallocSize(sds s);
