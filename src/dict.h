#pragma once
// dict: the chained hash table behind the keyspace, the expiry index, the large encodings
// of hashes, sets and sorted sets, and most internal maps. Its size is a power of two and it
// has two sub-tables, so that a resize moves entries bucket by bucket from ht[0] to ht[1]
// over many operations (incremental rehash) while every lookup searches both. Keys and
// values are opaque; a dictType says how they hash, compare, copy and die.
//
// A rehash step can also be split in three (asynchronous rehash): under the table's lock
// dictRehashAsyncStart queues the next buckets' entries in a step; any thread, without the
// lock, computes their hashes with dictRehashSomeAsync; under the lock again
// dictCompleteRehashAsync relinks them into ht[1] by the precomputed hashes.
//
// Thread safety:
// - A table is guarded by its owner's lock (the global lock for the keyspace). Every
//   function here requires that lock unless it says otherwise.
// - dictRehashSomeAsync and dictRehashAsync run on any thread without that lock, one step
//   at a time per thread. They read only the queued entries' keys and write only the step's
//   hashes and hashIdx; completion is published through the atomic `done`.
// - While any step, abandoned or not, is in the table's chain (asyncdata), no key of the
//   table is freed: every entry deleted, unlinked-then-freed or cleared has its value
//   destroyed at once and is put on the newest step's deGCList, freed with that step. So a
//   hashing thread never reads a freed key, whatever the owner does meanwhile.
// - Entries can leave the table object that holds the steps (dictMerge exchanges contents
//   or moves entries to another table). Before that, discontinueAsyncRehash abandons the
//   steps and waits for any batch in flight on another thread to end; an abandoned step
//   reads no key afterwards.
// - refcount and pauserehash are atomic: asynchronous steps and readers on other threads
//   (snapshots) hold references and pause counts.
// - dictPeekChains reads a table without its lock, racily, for cache warm-up only.
//   layoutseq tells it whether what it read was one state of the table: the arrays, their
//   sizes and the entries linked in them. Code that unlinks an entry by hand, through the
//   link dictFindWithPrev reports, does not move layoutseq, so it must not free the entry
//   before the epoch garbage collector allows (it hands it to a LazyFree or a pending step).
//
// Invariants (dictCheckIntegrity checks all but the last, and of layoutseq that it is even):
// - rehashidx == -1 exactly when no rehash is in progress, and then ht[1] is unallocated.
//   While rehashing both sub-tables are allocated, 0 <= rehashidx <= ht[0].size, and ht[0]
//   buckets below rehashidx are empty unless a pending step queued them.
// - ht[i].size is 0 or a power of two and sizemask == size - 1; an unallocated sub-table has
//   no array and size, sizemask and used 0. used counts the linked entries; each sits in the
//   bucket its hash selects, and no key is linked twice.
// - pauserehash is never negative. Every step in asyncdata is this table's and holds a
//   reference to it; abandoned steps form the tail of the chain.
// - layoutseq is odd exactly while a sub-table's array or size is being changed or entries
//   are being unlinked, and it moves on with every such change. An entry is whole (its
//   next and value set) before it is linked.
// - No synchronous rehash step is taken while asyncdata is set or pauserehash is above 0.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr int DICT_OK = 0;
constexpr int DICT_ERR = 1;

// Initial size of every sub-table.
#define DICT_HT_INITIAL_SIZE 4

struct dictEntry {
    void *key;
    union {
        void *val;
        uint64_t u64;
        int64_t s64;
        double d;
    } v;
    dictEntry *next;
};

struct dict;
struct dictAsyncRehashCtl;

struct dictType {
    uint64_t (*hashFunction)(const void *key);
    void *(*keyDup)(void *privdata, const void *key);
    void *(*valDup)(void *privdata, const void *obj);
    int (*keyCompare)(void *privdata, const void *key1, const void *key2);
    void (*keyDestructor)(void *privdata, void *key);
    void (*valDestructor)(void *privdata, void *obj);
    // Asked before a growth: moreMem is the byte size of the new bucket array; 0 refuses.
    int (*expandAllowed)(size_t moreMem, double usedRatio);
    // Takes ownership of a finished asynchronous step. Without it a table cannot be
    // rehashed asynchronously.
    void (*asyncfree)(dictAsyncRehashCtl *ctl);
};

struct dictht {
    dictEntry **table;
    unsigned long size;
    unsigned long sizemask;
    unsigned long used;
};

// One asynchronous rehash step of one table. Created under the table's lock, hashed on any
// thread, completed under the lock, then handed to the type's asyncfree, which destroys it
// once no thread can still read its queue.
struct dictAsyncRehashCtl {
    struct workItem {
        dictEntry *de;
        uint64_t hash;
        explicit workItem(dictEntry *de) : de(de), hash(0) {}
    };

    static constexpr size_t c_queueReserve = 1024;

    // Entries deleted while this step was pending: values already destroyed (null), keys
    // still alive; linked through `next`.
    dictEntry *deGCList = nullptr;
    struct dict *const dict;
    std::vector<workItem> queue;
    size_t hashIdx = 0;
    const long rehashIdxBase;
    dictAsyncRehashCtl *next;
    std::atomic<bool> done{false};
    std::atomic<bool> abondon{false};
    // Set by a hashing thread for the length of one batch; discontinueAsyncRehash waits
    // for it to clear after setting abondon (seq_cst on both sides: either the batch sees
    // abondon or the abandoning thread sees the batch).
    std::atomic<bool> hashing{false};
    // Set under the table's lock when the step leaves the chain. The handoff to asyncfree
    // orders it before the destructor, which checks it.
    bool completed = false;

    dictAsyncRehashCtl(struct dict *d, dictAsyncRehashCtl *next);
    // Requires: completed (no longer in the table's chain). May run on any thread.
    ~dictAsyncRehashCtl();
    dictAsyncRehashCtl(const dictAsyncRehashCtl &) = delete;
    dictAsyncRehashCtl &operator=(const dictAsyncRehashCtl &) = delete;
};

struct dict {
    dictType *type;
    void *privdata;
    dictht ht[2];
    long rehashidx;
    std::atomic<uint32_t> refcount;
    // Sequence count of the arrays, their sizes and unlinks, for readers without the lock;
    // accessed only through __atomic builtins, which the uninstrumented reader uses too.
    uint32_t layoutseq;
    dictAsyncRehashCtl *asyncdata;  // newest pending step first
    std::atomic<int16_t> pauserehash;
    uint8_t noshrink;
};

// An unsafe iterator allows only reads while it is open and checks the table's fingerprint
// on release; a safe one pauses rehashing, so the caller may add, delete and look up.
struct dictIterator {
    dict *d;
    long index;
    int table;
    int safe;
    dictEntry *entry;
    dictEntry *nextEntry;
    long long fingerprint;
};

typedef void(dictScanFunction)(void *privdata, const dictEntry *de);
typedef void(dictScanBucketFunction)(void *privdata, dictEntry **bucketref);

// Wrappers that name one entry; dict_iter also knows its table, so it can set the value.
class dict_const_iter {
protected:
    dictEntry *de;

public:
    explicit dict_const_iter(dictEntry *de) : de(de) {}
    dictEntry *entry() const { return de; }
    void *key() const { return de->key; }
    void *val() const { return de->v.val; }
    explicit operator bool() const { return de != nullptr; }
    bool operator==(const dict_const_iter &other) const { return de == other.de; }
    bool operator!=(const dict_const_iter &other) const { return de != other.de; }
};

class dict_iter : public dict_const_iter {
    dict *m_d;

public:
    dict_iter() : dict_const_iter(nullptr), m_d(nullptr) {}
    dict_iter(dict *d, dictEntry *de) : dict_const_iter(de), m_d(d) {}
    dict *table() const { return m_d; }
    // Stores v through the type's valDup; the old value is not destroyed.
    void setval(void *v);
};

// ---- Entry access ----

inline void *dictGetKey(const dictEntry *de) { return de->key; }
inline void *dictGetVal(const dictEntry *de) { return de->v.val; }
inline int64_t dictGetSignedIntegerVal(const dictEntry *de) { return de->v.s64; }
inline uint64_t dictGetUnsignedIntegerVal(const dictEntry *de) { return de->v.u64; }
inline double dictGetDoubleVal(const dictEntry *de) { return de->v.d; }
inline void dictSetSignedIntegerVal(dictEntry *de, int64_t v) { de->v.s64 = v; }
inline void dictSetUnsignedIntegerVal(dictEntry *de, uint64_t v) { de->v.u64 = v; }
inline void dictSetDoubleVal(dictEntry *de, double v) { de->v.d = v; }

inline void dictSetVal(dict *d, dictEntry *de, void *val) {
    de->v.val = d->type->valDup ? d->type->valDup(d->privdata, val) : val;
}
inline void dictSetKey(dict *d, dictEntry *de, void *key) {
    de->key = d->type->keyDup ? d->type->keyDup(d->privdata, key) : key;
}
inline void dictFreeVal(dict *d, dictEntry *de) {
    if (d->type->valDestructor) d->type->valDestructor(d->privdata, de->v.val);
}
inline void dictFreeKey(dict *d, dictEntry *de) {
    if (d->type->keyDestructor) d->type->keyDestructor(d->privdata, de->key);
}
inline bool dictCompareKeys(dict *d, const void *key1, const void *key2) {
    return d->type->keyCompare ? d->type->keyCompare(d->privdata, key1, key2) != 0 : key1 == key2;
}
inline uint64_t dictHashKey(const dict *d, const void *key) { return d->type->hashFunction(key); }

inline unsigned long dictSlots(const dict *d) { return d->ht[0].size + d->ht[1].size; }
inline unsigned long dictSize(const dict *d) { return d->ht[0].used + d->ht[1].used; }
inline bool dictIsRehashing(const dict *d) { return d->rehashidx != -1; }
// May be called from any thread that holds a reference to the table.
inline void dictPauseRehashing(dict *d) { d->pauserehash.fetch_add(1); }
inline void dictResumeRehashing(dict *d) { d->pauserehash.fetch_sub(1); }

// ---- Process-wide settings ----

// Tables may grow and shrink freely only while set; cleared while a child process exists.
extern int dict_can_resize;
void dictEnableResize();
void dictDisableResize();

// The 16-byte SipHash key of every table. Set once at start-up, before other threads run.
void dictSetHashFunctionSeed(const uint8_t *seed);
uint8_t *dictGetHashFunctionSeed();
uint64_t dictGenHashFunction(const void *key, size_t len);
uint64_t dictGenCaseHashFunction(const unsigned char *buf, size_t len);
uint64_t dictGetHash(dict *d, const void *key);

// ---- Life cycle ----

dict *dictCreate(dictType *type, void *privdata);
// Drops one reference; the last one clears both sub-tables (destructors run) and frees the
// table. A pending asynchronous step holds a reference of its own.
void dictRelease(dict *d);
// callback, when given, receives privdata at bucket 0 and every 65536 buckets.
void dictEmpty(dict *d, void (*callback)(void *));

// ---- Sizing ----

// Sets noshrink, then resizes to the next power of two >= size (at least 4). DICT_ERR while
// rehashing, when size < used without fShrink, on overflow, or when the size is unchanged.
int dictExpand(dict *d, unsigned long size, bool fShrink = false);
// As dictExpand, but DICT_ERR only for an allocation failure; other refusals give DICT_OK.
int dictTryExpand(dict *d, unsigned long size, bool fShrink = false);
// Resizes to the smallest power of two (at least 4) holding the entries; ignores noshrink.
int dictResize(dict *d);

// ---- Lookup and change ----

int dictAdd(dict *d, void *key, void *val);
dictEntry *dictAddRaw(dict *d, void *key, dictEntry **existing);
dictEntry *dictAddOrFind(dict *d, void *key);
int dictReplace(dict *d, void *key, void *val);
// The common body of delete and unlink. With nofree, returns the unlinked entry (the caller
// frees it with dictFreeUnlinkedEntry). Without, the entry is destroyed and the result is
// only a found (non-null) or not-found (null) flag: never dereference it.
dictEntry *dictGenericDelete(dict *d, const void *key, int nofree);
int dictDelete(dict *d, const void *key);
dictEntry *dictUnlink(dict *d, const void *key);
void dictFreeUnlinkedEntry(dict *d, dictEntry *he);
dictEntry *dictFind(dict *d, const void *key);
void *dictFetchValue(dict *d, const void *key);
// Lookup by a hash the caller already has. Reports the link that points to the entry and the
// sub-table holding it (either out-pointer may be null). With fShallowCompare only the
// identical key pointer matches.
dictEntry *dictFindWithPrev(dict *d, const void *key, uint64_t h, dictEntry ***dePrevPtr, dictht **pht,
                            bool fShallowCompare = false);
// The link that points to the entry whose key is oldptr itself; takes no rehash step.
dictEntry **dictFindEntryRefByPtrAndHash(dict *d, const void *oldptr, uint64_t hash);

// ---- Iteration, scan, random access ----

dictIterator *dictGetIterator(dict *d);
dictIterator *dictGetSafeIterator(dict *d);
dictEntry *dictNext(dictIterator *iter);
void dictReleaseIterator(dictIterator *iter);
long long dictFingerprint(dict *d);
// Every element present for the whole scan is returned at least once, across resizes.
unsigned long dictScan(dict *d, unsigned long v, dictScanFunction *fn, dictScanBucketFunction *bucketfn,
                       void *privdata);
dictEntry *dictGetRandomKey(dict *d);
dictEntry *dictGetFairRandomKey(dict *d);
unsigned int dictGetSomeKeys(dict *d, dictEntry **des, unsigned int count);

// ---- Rehash ----

// Requires: rehashing is not paused. Moves up to n buckets into ht[1]; 1 while more remain,
// 0 once done, when not rehashing, or while an asynchronous step is pending (nothing moves).
int dictRehash(dict *d, int n);
int dictRehashMilliseconds(dict *d, int ms);
// Finishes the rehash unless paused; stops early while an asynchronous step is pending.
void dictForceRehash(dict *d);

// ---- Reading without the lock ----

// What dictPeekChains saw of one entry.
struct dictEntryPeek {
    void *key;  // may not be set yet in an entry just linked: prefetch it, never read it
    void *val;  // the entry's value when seen; it may have been freed since
};

// Copies of the entries of the chains that key's hash selects, in both sub-tables (at most
// max), for a thread that wants a lookup's memory in its cache before it takes the table's
// lock. The owner may change the table meanwhile; every copy is of an entry that was
// linked, whole, when it was read, and the walk stops early (down to no copies) when the
// owner unlinked entries or changed the arrays since it began. Changes nothing.
// Any thread, no lock. Requires: the table itself stays allocated, and an array it drops
// is not freed before the call returns (the keyspace tables hand both to the epoch garbage
// collector, so a thread inside an epoch qualifies); an entry may be freed between the
// reads of its link and of its fields, which are read all the same, so also
// zmalloc_freed_small_blocks_stay_mapped().
size_t dictPeekChains(dict *d, const void *key, dictEntryPeek *copies, size_t max);

// Entries copied per key by a batch peek.
constexpr size_t DICT_PEEK_BATCH_MAX = 8;

// One key of a batch peek: the caller sets d and key, the peek sets n and copies.
struct dictPeekRequest {
    dict *d;
    const void *key;
    size_t n;
    dictEntryPeek copies[DICT_PEEK_BATCH_MAX];
    // Between the stages: the layout count first read, and the key's slot in each array.
    uint32_t seq;
    dictEntry **slots[2];
};

// dictPeekChains for each request (at most DICT_PEEK_BATCH_MAX copies each), done in stages
// across all of them so that their cache misses overlap instead of following one another:
// with keys of cold tables the time is close to that of one key. The same guarantees and
// requirements as dictPeekChains, for each request's table.
void dictPeekChainsBatch(dictPeekRequest *reqs, size_t n);

void dictGetStats(char *buf, size_t bufsize, dict *d);
// Requires: the table's lock and a reference to it. Walks every entry and checks the
// invariants above without changing anything; false on the first breach, described in *why
// when given. For tests and debugging only: it hashes every key.
bool dictCheckIntegrity(const dict *d, std::string *why = nullptr);

// ---- Asynchronous rehash and merge ----

// Requires: the table's lock. Null when not rehashing, paused, or nothing left to queue.
dictAsyncRehashCtl *dictRehashAsyncStart(dict *d, int buckets);
// Any thread, no lock. True while items remain; false once the step is done.
bool dictRehashSomeAsync(dictAsyncRehashCtl *ctl, size_t hashes);
// Any thread, no lock.
void dictRehashAsync(dictAsyncRehashCtl *ctl);
// Requires: the table's lock and ctl->done. With fFree, ctl goes to the type's asyncfree.
void dictCompleteRehashAsync(dictAsyncRehashCtl *ctl, bool fFree);
// Requires: the table's lock. Abandons every pending step and waits for batches in flight
// on other threads to end.
void discontinueAsyncRehash(dict *d);
// Requires: the locks of both tables. Moves every entry of src into dst; keys must not be
// present in both.
void dictMerge(dict *dst, dict *src);
