#include "dict.h"

#include <sys/time.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "corehooks.h"
#include "mt19937-64.h"
#include "siphash.h"
#include "zmalloc.h"

int dict_can_resize = 1;
// With resizing disabled a table still grows once its chains average more than this.
static const unsigned int dict_force_resize_ratio = 5;

static uint8_t dict_hash_function_seed[16];

static int _dictExpandIfNeeded(dict *d);
static int _dictExpand(dict *d, unsigned long size, int *malloc_failed, bool fShrink);
static unsigned long _dictNextPower(unsigned long size);
static long _dictKeyIndex(dict *d, const void *key, uint64_t hash, dictEntry **existing);

/* -------------------------- hash functions -------------------------------- */

void dictSetHashFunctionSeed(const uint8_t *seed) {
    memcpy(dict_hash_function_seed, seed, sizeof(dict_hash_function_seed));
}

uint8_t *dictGetHashFunctionSeed() { return dict_hash_function_seed; }

uint64_t dictGenHashFunction(const void *key, size_t len) {
    return siphash(static_cast<const uint8_t *>(key), len, dict_hash_function_seed);
}

uint64_t dictGenCaseHashFunction(const unsigned char *buf, size_t len) {
    return siphash_nocase(buf, len, dict_hash_function_seed);
}

uint64_t dictGetHash(dict *d, const void *key) { return dictHashKey(d, key); }

/* ----------------------------- life cycle --------------------------------- */

// Bracket every change of a sub-table's array or size and every unlink, for dictPeekChains.
// The opening read-modify-write keeps the change's own stores (the unlink, the free, the
// hand-off of a replaced array to the collector) from moving ahead of it; the closing one
// publishes them.
static void _dictLayoutChangeBegin(dict *d) { __atomic_fetch_add(&d->layoutseq, 1, __ATOMIC_ACQ_REL); }
static void _dictLayoutChangeEnd(dict *d) { __atomic_fetch_add(&d->layoutseq, 1, __ATOMIC_RELEASE); }

static void _dictReset(dictht *ht) {
    ht->table = nullptr;
    ht->size = 0;
    ht->sizemask = 0;
    ht->used = 0;
}

dict *dictCreate(dictType *type, void *privdata) {
    void *mem = zmalloc(sizeof(dict));
    dict *d = new (mem) dict;
    d->type = type;
    d->privdata = privdata;
    _dictReset(&d->ht[0]);
    _dictReset(&d->ht[1]);
    d->rehashidx = -1;
    d->refcount.store(1);
    d->layoutseq = 0;
    d->asyncdata = nullptr;
    d->pauserehash.store(0);
    d->noshrink = 0;
    return d;
}

// Destroys an entry that has left its table. While a step is pending the key may still be
// read by a thread hashing that step, so only the value dies now; the entry and its key go
// to the newest step, which frees them when it is destroyed (or hands them to an older step
// that may also have queued them).
static void _dictFreeEntry(dict *d, dictEntry *de) {
    if (d->asyncdata != nullptr) {
        dictFreeVal(d, de);
        de->v.val = nullptr;
        de->next = d->asyncdata->deGCList;
        d->asyncdata->deGCList = de;
        return;
    }
    dictFreeKey(d, de);
    dictFreeVal(d, de);
    zfree(de);
}

static void _dictClear(dict *d, dictht *ht, void (*callback)(void *)) {
    _dictLayoutChangeBegin(d);
    for (unsigned long i = 0; i < ht->size && ht->used > 0; i++) {
        if (callback != nullptr && (i & 65535) == 0) callback(d->privdata);
        dictEntry *he = ht->table[i];
        while (he != nullptr) {
            dictEntry *next = he->next;
            _dictFreeEntry(d, he);
            ht->used--;
            he = next;
        }
        ht->table[i] = nullptr;
    }
    asyncFreeDictTable(ht->table);
    _dictReset(ht);
    _dictLayoutChangeEnd(d);
}

void dictRelease(dict *d) {
    if (d->refcount.fetch_sub(1) != 1) return;
    _dictClear(d, &d->ht[0], nullptr);
    _dictClear(d, &d->ht[1], nullptr);
    d->~dict();
    zfree(d);
}

void dictEmpty(dict *d, void (*callback)(void *)) {
    _dictClear(d, &d->ht[0], callback);
    _dictClear(d, &d->ht[1], callback);
    d->rehashidx = -1;
    d->pauserehash.store(0);
}

/* ------------------------------- sizing ----------------------------------- */

void dictEnableResize() { dict_can_resize = 1; }
void dictDisableResize() { dict_can_resize = 0; }

static unsigned long _dictNextPower(unsigned long size) {
    if (size >= LONG_MAX) return LONG_MAX + 1LU;
    unsigned long i = DICT_HT_INITIAL_SIZE;
    while (i < size) i *= 2;
    return i;
}

// Does not touch noshrink: only the public expand entry points set it.
static int _dictExpand(dict *d, unsigned long size, int *malloc_failed, bool fShrink) {
    if (malloc_failed != nullptr) *malloc_failed = 0;
    if (dictIsRehashing(d) || (d->ht[0].used > size && !fShrink)) return DICT_ERR;

    unsigned long realsize = _dictNextPower(size);
    if (realsize < size || realsize * sizeof(dictEntry *) < realsize) return DICT_ERR;
    if (realsize == d->ht[0].size) return DICT_ERR;

    dictht n;
    n.size = realsize;
    n.sizemask = realsize - 1;
    n.used = 0;
    if (malloc_failed != nullptr) {
        n.table = static_cast<dictEntry **>(ztrycalloc(realsize * sizeof(dictEntry *)));
        if (n.table == nullptr) {
            *malloc_failed = 1;
            return DICT_ERR;
        }
    } else {
        n.table = static_cast<dictEntry **>(zcalloc(realsize * sizeof(dictEntry *)));
    }

    _dictLayoutChangeBegin(d);
    if (d->ht[0].table == nullptr) {
        d->ht[0] = n;
    } else {
        d->ht[1] = n;
        d->rehashidx = 0;
    }
    _dictLayoutChangeEnd(d);
    return DICT_OK;
}

int dictExpand(dict *d, unsigned long size, bool fShrink) {
    d->noshrink = 1;
    return _dictExpand(d, size, nullptr, fShrink);
}

int dictTryExpand(dict *d, unsigned long size, bool fShrink) {
    d->noshrink = 1;
    int malloc_failed;
    _dictExpand(d, size, &malloc_failed, fShrink);
    return malloc_failed ? DICT_ERR : DICT_OK;
}

int dictResize(dict *d) {
    if (!dict_can_resize || dictIsRehashing(d)) return DICT_ERR;
    unsigned long minimal = d->ht[0].used;
    if (minimal < DICT_HT_INITIAL_SIZE) minimal = DICT_HT_INITIAL_SIZE;
    return _dictExpand(d, minimal, nullptr, true);
}

// Shrinking waits for a big, very sparse table and then only goes to a quarter, so that a
// table hovering around a threshold does not resize back and forth.
static int _dictExpandIfNeeded(dict *d) {
    if (dictIsRehashing(d)) return DICT_OK;
    dictht *ht0 = &d->ht[0];
    if (ht0->size == 0) return _dictExpand(d, DICT_HT_INITIAL_SIZE, nullptr, false);

    if (ht0->used >= ht0->size && (dict_can_resize || ht0->used / ht0->size > dict_force_resize_ratio)) {
        if (d->type->expandAllowed != nullptr) {
            size_t moreMem = _dictNextPower(ht0->used + 1) * sizeof(dictEntry *);
            double usedRatio = (double)ht0->used / (double)ht0->size;
            if (!d->type->expandAllowed(moreMem, usedRatio)) return DICT_OK;
        }
        return _dictExpand(d, ht0->used + 1, nullptr, false);
    }
    if (ht0->used != 0 && ht0->size >= 4096 && ht0->used * 16 < ht0->size && dict_can_resize && !d->noshrink)
        return _dictExpand(d, ht0->size / 4, nullptr, true);
    return DICT_OK;
}

/* ------------------------------- rehash ----------------------------------- */

// Ends a rehash whose ht[0] is empty: ht[1] takes its place.
static void _dictFinishRehash(dict *d) {
    _dictLayoutChangeBegin(d);
    asyncFreeDictTable(d->ht[0].table);
    d->ht[0] = d->ht[1];
    _dictReset(&d->ht[1]);
    d->rehashidx = -1;
    _dictLayoutChangeEnd(d);
}

int dictRehash(dict *d, int n) {
    serverAssert(d->pauserehash.load() == 0);
    if (!dictIsRehashing(d)) return 0;
    if (d->asyncdata != nullptr) return 0;
    int empty_visits = n * 10;  // bounds the work of one call on a sparse table

    while (n-- && d->ht[0].used != 0) {
        serverAssert(d->ht[0].size > (unsigned long)d->rehashidx);
        while (d->ht[0].table[d->rehashidx] == nullptr) {
            d->rehashidx++;
            if (--empty_visits == 0) return 1;
        }
        dictEntry *de = d->ht[0].table[d->rehashidx];
        while (de != nullptr) {
            dictEntry *nextde = de->next;
            uint64_t h = dictHashKey(d, de->key) & d->ht[1].sizemask;
            de->next = d->ht[1].table[h];
            d->ht[1].table[h] = de;
            d->ht[0].used--;
            d->ht[1].used++;
            de = nextde;
        }
        d->ht[0].table[d->rehashidx] = nullptr;
        d->rehashidx++;
    }

    if (d->ht[0].used == 0) {
        _dictFinishRehash(d);
        return 0;
    }
    return 1;
}

static long long timeInMilliseconds() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return ((long long)tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

int dictRehashMilliseconds(dict *d, int ms) {
    if (d->pauserehash.load() > 0) return 0;
    long long start = timeInMilliseconds();
    int rehashes = 0;
    while (dictRehash(d, 1000)) {
        rehashes += 1000;
        if (timeInMilliseconds() - start > ms) break;
    }
    return rehashes;
}

void dictForceRehash(dict *d) {
    // dictRehash does nothing while a step is pending, so looping on it then would never end.
    while (d->pauserehash.load() == 0 && d->asyncdata == nullptr && dictRehash(d, 1)) {
    }
}

static void _dictRehashStep(dict *d) {
    if (d->pauserehash.load() == 0) dictRehash(d, 1);
}

/* --------------------------- lookup and change ---------------------------- */

// The bucket index for a new key, or -1 with *existing set when the key is present. During
// a rehash the index is in ht[1], where new entries go.
static long _dictKeyIndex(dict *d, const void *key, uint64_t hash, dictEntry **existing) {
    if (existing != nullptr) *existing = nullptr;
    // A refused resize is not an error here: the key still fits in the current table.
    _dictExpandIfNeeded(d);
    long idx = -1;
    for (int table = 0; table <= 1; table++) {
        idx = hash & d->ht[table].sizemask;
        for (dictEntry *he = d->ht[table].table[idx]; he != nullptr; he = he->next) {
            if (key == he->key || dictCompareKeys(d, key, he->key)) {
                if (existing != nullptr) *existing = he;
                return -1;
            }
        }
        if (!dictIsRehashing(d)) break;
    }
    return idx;
}

dictEntry *dictAddRaw(dict *d, void *key, dictEntry **existing) {
    if (dictIsRehashing(d)) _dictRehashStep(d);

    long index = _dictKeyIndex(d, key, dictHashKey(d, key), existing);
    if (index == -1) return nullptr;

    dictht *ht = dictIsRehashing(d) ? &d->ht[1] : &d->ht[0];
    dictEntry *entry = static_cast<dictEntry *>(zmalloc(sizeof(*entry)));
    entry->v.val = nullptr;
    entry->next = ht->table[index];
    // Release: a reader without the lock that finds the entry finds its next and value set.
    __atomic_store_n(&ht->table[index], entry, __ATOMIC_RELEASE);
    ht->used++;
    dictSetKey(d, entry, key);
    return entry;
}

int dictAdd(dict *d, void *key, void *val) {
    dictEntry *entry = dictAddRaw(d, key, nullptr);
    if (entry == nullptr) return DICT_ERR;
    dictSetVal(d, entry, val);
    return DICT_OK;
}

dictEntry *dictAddOrFind(dict *d, void *key) {
    dictEntry *existing;
    dictEntry *entry = dictAddRaw(d, key, &existing);
    return entry ? entry : existing;
}

int dictReplace(dict *d, void *key, void *val) {
    dictEntry *existing;
    dictEntry *entry = dictAddRaw(d, key, &existing);
    if (entry != nullptr) {
        dictSetVal(d, entry, val);
        return 1;
    }
    // Set the new value before destroying the old one: with reference-counted values the
    // two may be the same object.
    dictEntry auxentry = *existing;
    dictSetVal(d, existing, val);
    dictFreeVal(d, &auxentry);
    return 0;
}

dictEntry *dictGenericDelete(dict *d, const void *key, int nofree) {
    d->noshrink = 0;
    if (dictSize(d) == 0) return nullptr;
    if (dictIsRehashing(d)) _dictRehashStep(d);

    uint64_t h = dictHashKey(d, key);
    for (int table = 0; table <= 1; table++) {
        dictht *ht = &d->ht[table];
        dictEntry **link = &ht->table[h & ht->sizemask];
        for (dictEntry *he = *link; he != nullptr; link = &he->next, he = he->next) {
            if (key == he->key || dictCompareKeys(d, key, he->key)) {
                _dictLayoutChangeBegin(d);
                *link = he->next;
                ht->used--;
                if (!nofree) _dictFreeEntry(d, he);
                _dictLayoutChangeEnd(d);
                if (!dictIsRehashing(d)) _dictExpandIfNeeded(d);
                return he;
            }
        }
        if (!dictIsRehashing(d)) break;
    }
    if (!dictIsRehashing(d)) _dictExpandIfNeeded(d);
    return nullptr;
}

int dictDelete(dict *d, const void *key) { return dictGenericDelete(d, key, 0) ? DICT_OK : DICT_ERR; }

dictEntry *dictUnlink(dict *d, const void *key) { return dictGenericDelete(d, key, 1); }

void dictFreeUnlinkedEntry(dict *d, dictEntry *he) {
    if (he == nullptr) return;
    _dictFreeEntry(d, he);
}

dictEntry *dictFindWithPrev(dict *d, const void *key, uint64_t h, dictEntry ***dePrevPtr, dictht **pht,
                            bool fShallowCompare) {
    if (dictSize(d) == 0) return nullptr;
    if (dictIsRehashing(d)) _dictRehashStep(d);

    for (int table = 0; table <= 1; table++) {
        dictht *ht = &d->ht[table];
        dictEntry **link = &ht->table[h & ht->sizemask];
        for (dictEntry *he = *link; he != nullptr; link = &he->next, he = he->next) {
            if (key == he->key || (!fShallowCompare && dictCompareKeys(d, key, he->key))) {
                if (dePrevPtr != nullptr) *dePrevPtr = link;
                if (pht != nullptr) *pht = ht;
                return he;
            }
        }
        if (!dictIsRehashing(d)) break;
    }
    return nullptr;
}

dictEntry *dictFind(dict *d, const void *key) {
    if (dictSize(d) == 0) return nullptr;
    return dictFindWithPrev(d, key, dictHashKey(d, key), nullptr, nullptr);
}

void *dictFetchValue(dict *d, const void *key) {
    dictEntry *he = dictFind(d, key);
    return he ? dictGetVal(he) : nullptr;
}

dictEntry **dictFindEntryRefByPtrAndHash(dict *d, const void *oldptr, uint64_t hash) {
    if (dictSize(d) == 0) return nullptr;
    for (int table = 0; table <= 1; table++) {
        dictht *ht = &d->ht[table];
        dictEntry **link = &ht->table[hash & ht->sizemask];
        for (dictEntry *he = *link; he != nullptr; link = &he->next, he = he->next) {
            if (oldptr == he->key) return link;
        }
        if (!dictIsRehashing(d)) break;
    }
    return nullptr;
}

void dict_iter::setval(void *v) { dictSetVal(m_d, de, v); }

/* ------------------------- reading without the lock ------------------------ */

// Every read of the table here races with its owner by design, and an entry read may have
// been freed a moment before, so none is instrumented: the sanitizers would report exactly
// what this relies on. The hash function, the only call, reads just the caller's key.
// Why each read is safe:
// - the table struct and its arrays stay allocated (the caller's requirement);
// - layoutseq even and unchanged from the first read to the last means no change of the
//   arrays and no unlink overlapped the reads (the owner's brackets are read-modify-writes
//   that keep the change inside them, the reads here are acquires that keep the final
//   check after them). So the arrays and masks belong together and every entry reached was
//   linked, hence not freed, when its fields were read, and those fields are whole
//   (dictAddRaw links an entry only once its next and value are set);
// - an entry is read before that check, possibly after it was freed: a dictEntry is a small
//   block, which stays mapped (zmalloc_freed_small_blocks_stay_mapped), and nothing read
//   from it is followed until the check has passed.
namespace {

// The first step of a peek: the arrays and masks of one state of the table, and the slot of
// key's hash in each array (null for an absent array). False while the owner changes them.
__attribute__((no_sanitize("address", "thread", "undefined"))) bool peekSlots(dict *d, const void *key,
                                                                      uint32_t *pseq, dictEntry **slots[2]) {
    const uint32_t seq = __atomic_load_n(&d->layoutseq, __ATOMIC_ACQUIRE);
    if (seq & 1) return false;
    dictEntry **tables[2];
    unsigned long masks[2];
    for (int i = 0; i < 2; i++) {
        tables[i] = __atomic_load_n(&d->ht[i].table, __ATOMIC_ACQUIRE);
        masks[i] = __atomic_load_n(&d->ht[i].sizemask, __ATOMIC_ACQUIRE);
    }
    if (__atomic_load_n(&d->layoutseq, __ATOMIC_RELAXED) != seq) return false;

    const uint64_t hash = __atomic_load_n(&d->type, __ATOMIC_RELAXED)->hashFunction(key);
    for (int i = 0; i < 2; i++) slots[i] = tables[i] == nullptr ? nullptr : &tables[i][hash & masks[i]];
    *pseq = seq;
    return true;
}

// The second step: the chains from the slots, copied while the layout count stays seq.
__attribute__((no_sanitize("address", "thread", "undefined"))) size_t peekWalk(dict *d, uint32_t seq,
                                                                       dictEntry **const slots[2],
                                                                       dictEntryPeek *copies, size_t max) {
    size_t n = 0;
    for (int i = 0; i < 2; i++) {
        if (slots[i] == nullptr) continue;
        const dictEntry *he = __atomic_load_n(slots[i], __ATOMIC_ACQUIRE);
        while (he != nullptr && n < max) {
            copies[n].key = __atomic_load_n(&he->key, __ATOMIC_ACQUIRE);
            copies[n].val = __atomic_load_n(&he->v.val, __ATOMIC_ACQUIRE);
            const dictEntry *next = __atomic_load_n(&he->next, __ATOMIC_ACQUIRE);
            if (__atomic_load_n(&d->layoutseq, __ATOMIC_RELAXED) != seq) return n;
            n++;
            he = next;
        }
    }
    return n;
}

}  // namespace

size_t dictPeekChains(dict *d, const void *key, dictEntryPeek *copies, size_t max) {
    uint32_t seq;
    dictEntry **slots[2];
    if (!peekSlots(d, key, &seq, slots)) return 0;
    return peekWalk(d, seq, slots, copies, max);
}

// A head read here only feeds a prefetch, which cannot fault; the walk reads it again.
__attribute__((no_sanitize("address", "thread", "undefined"))) void dictPeekChainsBatch(dictPeekRequest *reqs,
                                                                                size_t n) {
    for (size_t r = 0; r < n; r++) {
        dictPeekRequest &req = reqs[r];
        req.n = 0;
        if (!peekSlots(req.d, req.key, &req.seq, req.slots)) {
            req.slots[0] = req.slots[1] = nullptr;
            continue;
        }
        for (dictEntry **slot : req.slots) {
            if (slot != nullptr) __builtin_prefetch(slot);
        }
    }
    for (size_t r = 0; r < n; r++) {
        for (dictEntry **slot : reqs[r].slots) {
            if (slot != nullptr) __builtin_prefetch(__atomic_load_n(slot, __ATOMIC_RELAXED));
        }
    }
    for (size_t r = 0; r < n; r++) {
        dictPeekRequest &req = reqs[r];
        if (req.slots[0] != nullptr || req.slots[1] != nullptr)
            req.n = peekWalk(req.d, req.seq, req.slots, req.copies, DICT_PEEK_BATCH_MAX);
    }
}

/* ------------------------------ iteration --------------------------------- */

// Thomas Wang's 64-bit mix over the two sub-tables' array pointers, sizes and counts: any
// change an unsafe iterator must not see alters it.
long long dictFingerprint(dict *d) {
    uint64_t integers[6];
    integers[0] = (uint64_t)(uintptr_t)d->ht[0].table;
    integers[1] = d->ht[0].size;
    integers[2] = d->ht[0].used;
    integers[3] = (uint64_t)(uintptr_t)d->ht[1].table;
    integers[4] = d->ht[1].size;
    integers[5] = d->ht[1].used;

    uint64_t hash = 0;
    for (uint64_t v : integers) {
        hash += v;
        hash = (~hash) + (hash << 21);
        hash = hash ^ (hash >> 24);
        hash = (hash + (hash << 3)) + (hash << 8);  // hash * 265
        hash = hash ^ (hash >> 14);
        hash = (hash + (hash << 2)) + (hash << 4);  // hash * 21
        hash = hash ^ (hash >> 28);
        hash = hash + (hash << 31);
    }
    return (long long)hash;
}

dictIterator *dictGetIterator(dict *d) {
    dictIterator *iter = static_cast<dictIterator *>(zmalloc(sizeof(*iter)));
    iter->d = d;
    iter->table = 0;
    iter->index = -1;
    iter->safe = 0;
    iter->entry = nullptr;
    iter->nextEntry = nullptr;
    iter->fingerprint = 0;
    return iter;
}

dictIterator *dictGetSafeIterator(dict *d) {
    dictIterator *i = dictGetIterator(d);
    i->safe = 1;
    return i;
}

dictEntry *dictNext(dictIterator *iter) {
    for (;;) {
        if (iter->entry == nullptr) {
            if (iter->index == -1 && iter->table == 0) {
                if (iter->safe)
                    dictPauseRehashing(iter->d);
                else
                    iter->fingerprint = dictFingerprint(iter->d);
            }
            iter->index++;
            dictht *ht = &iter->d->ht[iter->table];
            if (iter->index >= (long)ht->size) {
                if (dictIsRehashing(iter->d) && iter->table == 0) {
                    iter->table++;
                    iter->index = 0;
                    ht = &iter->d->ht[1];
                    if (ht->size == 0) break;
                } else {
                    break;
                }
            }
            iter->entry = ht->table[iter->index];
        } else {
            iter->entry = iter->nextEntry;
        }
        if (iter->entry != nullptr) {
            // Saved now so that the caller may delete the returned entry.
            iter->nextEntry = iter->entry->next;
            return iter->entry;
        }
    }
    return nullptr;
}

void dictReleaseIterator(dictIterator *iter) {
    if (!(iter->index == -1 && iter->table == 0)) {
        if (iter->safe)
            dictResumeRehashing(iter->d);
        else
            serverAssert(iter->fingerprint == dictFingerprint(iter->d));
    }
    zfree(iter);
}

/* -------------------------------- scan ------------------------------------ */

static unsigned long rev(unsigned long v) {
    unsigned long s = 8 * sizeof(v);
    unsigned long mask = ~0UL;
    while ((s >>= 1) > 0) {
        mask ^= (mask << s);
        v = ((v >> s) & mask) | ((v << s) & ~mask);
    }
    return v;
}

static void scanBucket(dict *d, dictht *ht, unsigned long idx, dictScanFunction *fn,
                       dictScanBucketFunction *bucketfn, void *privdata) {
    (void)d;
    if (bucketfn != nullptr) bucketfn(privdata, &ht->table[idx]);
    dictEntry *de = ht->table[idx];
    while (de != nullptr) {
        dictEntry *next = de->next;
        fn(privdata, de);
        de = next;
    }
}

// The cursor is advanced on its reversed bits, so that the buckets of a table of size N
// visited so far map onto whole groups of buckets in a table of size 2N or N/2: a resize
// between calls never sends the cursor back over ground that would skip entries.
unsigned long dictScan(dict *d, unsigned long v, dictScanFunction *fn, dictScanBucketFunction *bucketfn,
                       void *privdata) {
    if (dictSize(d) == 0) return 0;
    dictPauseRehashing(d);

    if (!dictIsRehashing(d)) {
        dictht *t0 = &d->ht[0];
        unsigned long m0 = t0->sizemask;
        scanBucket(d, t0, v & m0, fn, bucketfn, privdata);
        v |= ~m0;
        v = rev(v);
        v++;
        v = rev(v);
    } else {
        dictht *t0 = &d->ht[0];
        dictht *t1 = &d->ht[1];
        if (t0->size > t1->size) std::swap(t0, t1);
        unsigned long m0 = t0->sizemask;
        unsigned long m1 = t1->sizemask;

        scanBucket(d, t0, v & m0, fn, bucketfn, privdata);
        // Then every bucket of the larger table that expands the smaller one's bucket.
        do {
            scanBucket(d, t1, v & m1, fn, bucketfn, privdata);
            v |= ~m1;
            v = rev(v);
            v++;
            v = rev(v);
        } while (v & (m0 ^ m1));
    }

    dictResumeRehashing(d);
    return v;
}

/* ---------------------------- random access ------------------------------- */

dictEntry *dictGetRandomKey(dict *d) {
    if (dictSize(d) == 0) return nullptr;
    if (dictIsRehashing(d)) _dictRehashStep(d);

    dictEntry *he;
    if (dictIsRehashing(d)) {
        // Buckets below rehashidx may still hold entries queued by a pending step.
        long low = d->rehashidx;
        for (dictAsyncRehashCtl *ctl = d->asyncdata; ctl != nullptr; ctl = ctl->next)
            low = std::min(low, ctl->rehashIdxBase);
        unsigned long span = d->ht[0].size + d->ht[1].size - (unsigned long)low;
        do {
            unsigned long h = low + (genrand64_int64() % span);
            he = (h >= d->ht[0].size) ? d->ht[1].table[h - d->ht[0].size] : d->ht[0].table[h];
        } while (he == nullptr);
    } else {
        do {
            unsigned long h = genrand64_int64() & d->ht[0].sizemask;
            he = d->ht[0].table[h];
        } while (he == nullptr);
    }

    dictEntry *orighe = he;
    unsigned long listlen = 0;
    while (he != nullptr) {
        he = he->next;
        listlen++;
    }
    long listele = random() % listlen;
    he = orighe;
    while (listele--) he = he->next;
    return he;
}

unsigned int dictGetSomeKeys(dict *d, dictEntry **des, unsigned int count) {
    if (dictSize(d) < count) count = dictSize(d);
    unsigned long maxsteps = (unsigned long)count * 10;

    for (unsigned int j = 0; j < count; j++) {
        if (dictIsRehashing(d))
            _dictRehashStep(d);
        else
            break;
    }

    unsigned long tables = dictIsRehashing(d) ? 2 : 1;
    unsigned long maxsizemask = d->ht[0].sizemask;
    if (tables > 1 && maxsizemask < d->ht[1].sizemask) maxsizemask = d->ht[1].sizemask;

    unsigned long i = genrand64_int64() & maxsizemask;
    unsigned long emptylen = 0;
    unsigned int stored = 0;
    while (stored < count && maxsteps--) {
        for (unsigned long j = 0; j < tables; j++) {
            // ht[0] buckets below rehashidx were moved already; where ht[1] has no bucket of
            // that index, continue from rehashidx instead.
            if (tables == 2 && j == 0 && i < (unsigned long)d->rehashidx) {
                if (i >= d->ht[1].size)
                    i = d->rehashidx;
                else
                    continue;
            }
            if (i >= d->ht[j].size) continue;
            dictEntry *he = d->ht[j].table[i];
            if (he == nullptr) {
                emptylen++;
                if (emptylen >= 5 && emptylen > count) {
                    i = genrand64_int64() & maxsizemask;
                    emptylen = 0;
                }
            } else {
                emptylen = 0;
                while (he != nullptr) {
                    *des++ = he;
                    he = he->next;
                    stored++;
                    if (stored == count) return stored;
                }
            }
        }
        i = (i + 1) & maxsizemask;
    }
    return stored;
}

// A sample of consecutive buckets favours keys in short chains less than a single random
// bucket pick does.
dictEntry *dictGetFairRandomKey(dict *d) {
    const unsigned int c_sample = 15;
    dictEntry *entries[c_sample];
    unsigned int count = dictGetSomeKeys(d, entries, c_sample);
    if (count == 0) return dictGetRandomKey(d);
    return entries[rand() % count];
}

/* ------------------------------ statistics -------------------------------- */

// Appends with snprintf semantics but never moves past the end of the buffer.
static size_t appendf(char *buf, size_t bufsize, size_t l, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
static size_t appendf(char *buf, size_t bufsize, size_t l, const char *fmt, ...) {
    if (l >= bufsize) return l;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + l, bufsize - l, fmt, ap);
    va_end(ap);
    if (n < 0) return l;
    return std::min(l + (size_t)n, bufsize);
}

static size_t _dictGetStatsHt(char *buf, size_t bufsize, dictht *ht, int tableid) {
    const int c_statsVectLen = 50;
    if (bufsize == 0) return 0;
    if (ht->used == 0) return appendf(buf, bufsize, 0, "No stats available for empty dictionaries\n");

    unsigned long slots = 0, maxchainlen = 0, totchainlen = 0;
    unsigned long clvector[c_statsVectLen] = {};
    for (unsigned long i = 0; i < ht->size; i++) {
        if (ht->table[i] == nullptr) {
            clvector[0]++;
            continue;
        }
        slots++;
        unsigned long chainlen = 0;
        for (dictEntry *he = ht->table[i]; he != nullptr; he = he->next) chainlen++;
        clvector[(chainlen < c_statsVectLen) ? chainlen : (c_statsVectLen - 1)]++;
        if (chainlen > maxchainlen) maxchainlen = chainlen;
        totchainlen += chainlen;
    }

    size_t l = appendf(buf, bufsize, 0,
                       "Hash table %d stats (%s):\n"
                       " table size: %lu\n"
                       " number of elements: %lu\n"
                       " different slots: %lu\n"
                       " max chain length: %lu\n"
                       " avg chain length (counted): %.02f\n"
                       " avg chain length (computed): %.02f\n"
                       " Chain length distribution:\n",
                       tableid, (tableid == 0) ? "main hash table" : "rehashing target", ht->size, ht->used, slots,
                       maxchainlen, (float)totchainlen / slots, (float)ht->used / slots);
    for (long i = 0; i < c_statsVectLen - 1; i++) {
        if (clvector[i] == 0) continue;
        if (l >= bufsize) break;
        l = appendf(buf, bufsize, l, "   %s%ld: %ld (%.02f%%)\n", "", i, (long)clvector[i],
                    ((float)clvector[i] / ht->size) * 100);
    }
    return l;
}

void dictGetStats(char *buf, size_t bufsize, dict *d) {
    if (bufsize == 0) return;
    char *orig_buf = buf;
    size_t orig_bufsize = bufsize;

    size_t l = _dictGetStatsHt(buf, bufsize, &d->ht[0], 0);
    buf += l;
    bufsize -= l;
    if (dictIsRehashing(d) && bufsize > 0) _dictGetStatsHt(buf, bufsize, &d->ht[1], 1);
    orig_buf[orig_bufsize - 1] = '\0';
}

/* ---------------------------- integrity check ----------------------------- */

static bool integrityBreach(std::string *why, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static bool integrityBreach(std::string *why, const char *fmt, ...) {
    if (why != nullptr) {
        char buf[256];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(buf, sizeof(buf), fmt, ap);
        va_end(ap);
        *why = buf;
    }
    return false;
}

// The lookups' notion of the same key, on a const table.
static bool sameKey(const dict *d, const void *a, const void *b) {
    return a == b || (d->type->keyCompare != nullptr && d->type->keyCompare(d->privdata, a, b) != 0);
}

bool dictCheckIntegrity(const dict *d, std::string *why) {
    const int pause = d->pauserehash.load();
    if (pause < 0) return integrityBreach(why, "pauserehash is %d", pause);

    // Buckets from the oldest live step's base on may still hold queued entries. Abandoned
    // steps move nothing, and abandoning sent rehashidx back to 0.
    long queuedFrom = d->rehashidx;
    const uint32_t refs = d->refcount.load();
    if (refs == 0) return integrityBreach(why, "refcount is 0");
    if (__atomic_load_n(&d->layoutseq, __ATOMIC_RELAXED) & 1)
        return integrityBreach(why, "layoutseq %u is odd: a change never ended",
                               __atomic_load_n(&d->layoutseq, __ATOMIC_RELAXED));
    uint32_t steps = 0;
    bool abandonedSeen = false;
    for (const dictAsyncRehashCtl *ctl = d->asyncdata; ctl != nullptr; ctl = ctl->next) {
        // Each step holds a reference besides the caller's, which also ends a looping chain.
        if (++steps >= refs) return integrityBreach(why, "refcount %u does not cover %u pending steps", refs, steps);
        if (ctl->dict != d) return integrityBreach(why, "pending step %u belongs to another table", steps);
        if (ctl->completed) return integrityBreach(why, "pending step %u is marked completed", steps);
        if (ctl->abondon.load()) {
            abandonedSeen = true;
        } else {
            if (abandonedSeen) return integrityBreach(why, "live step %u follows an abandoned one", steps);
            queuedFrom = std::min(queuedFrom, ctl->rehashIdxBase);
        }
    }

    for (int i = 0; i < 2; i++) {
        const dictht *ht = &d->ht[i];
        if (ht->size == 0) {
            if (ht->table != nullptr || ht->sizemask != 0 || ht->used != 0)
                return integrityBreach(why, "ht[%d] has size 0 but an array, sizemask %lu or used %lu", i,
                                       ht->sizemask, ht->used);
            continue;
        }
        if ((ht->size & (ht->size - 1)) != 0)
            return integrityBreach(why, "ht[%d] size %lu is not a power of two", i, ht->size);
        if (ht->sizemask != ht->size - 1)
            return integrityBreach(why, "ht[%d] sizemask %lu does not match size %lu", i, ht->sizemask, ht->size);
        if (ht->table == nullptr) return integrityBreach(why, "ht[%d] has size %lu but no array", i, ht->size);
    }

    const bool rehashing = d->rehashidx != -1;
    if (!rehashing) {
        if (d->ht[1].size != 0) return integrityBreach(why, "not rehashing but ht[1] is allocated");
    } else {
        if (d->rehashidx < 0) return integrityBreach(why, "rehashidx is %ld", d->rehashidx);
        if (d->ht[0].size == 0 || d->ht[1].size == 0)
            return integrityBreach(why, "rehashing without both sub-tables allocated");
        if ((unsigned long)d->rehashidx > d->ht[0].size)
            return integrityBreach(why, "rehashidx %ld is past ht[0] size %lu", d->rehashidx, d->ht[0].size);
    }

    // First pass: counts and placement. Every chain is proven finite before the second pass
    // walks chains from the middle.
    for (int i = 0; i < 2; i++) {
        const dictht *ht = &d->ht[i];
        unsigned long linked = 0;
        for (unsigned long b = 0; b < ht->size; b++) {
            for (const dictEntry *de = ht->table[b]; de != nullptr; de = de->next) {
                if (++linked > ht->used)
                    return integrityBreach(why, "ht[%d] links more entries than used (%lu)", i, ht->used);
                const unsigned long home = dictHashKey(d, de->key) & ht->sizemask;
                if (home != b)
                    return integrityBreach(why, "ht[%d] bucket %lu holds an entry whose hash selects bucket %lu", i,
                                           b, home);
                if (i == 0 && rehashing && (long)b < queuedFrom)
                    return integrityBreach(why, "ht[0] bucket %lu below rehashidx %ld holds an entry no step queued", b,
                                           d->rehashidx);
            }
        }
        if (linked != ht->used)
            return integrityBreach(why, "ht[%d] links %lu entries but used is %lu", i, linked, ht->used);
    }

    // Second pass: no key twice. Equal keys hash alike, so a duplicate shares the chain, or
    // during a rehash sits in the other sub-table's bucket for the same hash.
    for (int i = 0; i < 2; i++) {
        const dictht *ht = &d->ht[i];
        for (unsigned long b = 0; b < ht->size; b++) {
            for (const dictEntry *de = ht->table[b]; de != nullptr; de = de->next) {
                for (const dictEntry *other = de->next; other != nullptr; other = other->next) {
                    if (sameKey(d, de->key, other->key))
                        return integrityBreach(why, "ht[%d] bucket %lu links a key twice", i, b);
                }
                if (i == 1 || !rehashing) continue;
                const dictht *ht1 = &d->ht[1];
                const unsigned long b1 = dictHashKey(d, de->key) & ht1->sizemask;
                for (const dictEntry *other = ht1->table[b1]; other != nullptr; other = other->next) {
                    if (sameKey(d, de->key, other->key))
                        return integrityBreach(why, "a key in ht[0] bucket %lu is also in ht[1] bucket %lu", b, b1);
                }
            }
        }
    }
    return true;
}

/* --------------------------- asynchronous rehash -------------------------- */

dictAsyncRehashCtl::dictAsyncRehashCtl(struct dict *d, dictAsyncRehashCtl *next)
    : dict(d), rehashIdxBase(d->rehashidx), next(next) {
    queue.reserve(c_queueReserve);
    d->refcount.fetch_add(1);
}

dictAsyncRehashCtl::~dictAsyncRehashCtl() {
    serverAssert(completed);
    while (deGCList != nullptr) {
        dictEntry *de = deGCList;
        deGCList = de->next;
        dictFreeKey(dict, de);
        if (de->v.val != nullptr) dictFreeVal(dict, de);
        zfree(de);
    }
    // The owner may have released the table meanwhile; the last reference frees it.
    dictRelease(dict);
}

dictAsyncRehashCtl *dictRehashAsyncStart(dict *d, int buckets) {
    serverAssert(d->type->asyncfree != nullptr);
    if (!dictIsRehashing(d) || d->pauserehash.load() > 0) return nullptr;

    dictAsyncRehashCtl *ctl = new dictAsyncRehashCtl(d, d->asyncdata);
    d->asyncdata = ctl;

    long empty_visits = (long)buckets * 10;
    // Queued entries stay linked in ht[0] until the step completes, so lookups find them.
    while (ctl->queue.size() < (size_t)buckets && (unsigned long)d->rehashidx < d->ht[0].size) {
        dictEntry *de = d->ht[0].table[d->rehashidx];
        d->rehashidx++;
        if (de == nullptr) {
            if (--empty_visits <= 0) break;
            continue;
        }
        for (; de != nullptr; de = de->next) ctl->queue.emplace_back(de);
    }

    if (ctl->queue.empty()) {
        d->asyncdata = ctl->next;
        ctl->completed = true;
        delete ctl;
        return nullptr;
    }
    return ctl;
}

bool dictRehashSomeAsync(dictAsyncRehashCtl *ctl, size_t hashes) {
    ctl->hashing.store(true);
    if (ctl->abondon.load()) {
        ctl->hashIdx = ctl->queue.size();
    } else {
        uint64_t (*hashFunction)(const void *) = ctl->dict->type->hashFunction;
        size_t upto = ctl->hashIdx + std::min(hashes, ctl->queue.size() - ctl->hashIdx);
        for (; ctl->hashIdx < upto; ctl->hashIdx++) {
            // Checked per item so that an abandoning owner waits for one hash, not a batch.
            if (ctl->abondon.load(std::memory_order_relaxed)) {
                ctl->hashIdx = ctl->queue.size();
                break;
            }
            auto &wi = ctl->queue[ctl->hashIdx];
            wi.hash = hashFunction(wi.de->key);
        }
    }
    bool fDone = ctl->hashIdx >= ctl->queue.size();
    ctl->hashing.store(false);
    // Nothing of ctl may be touched after done: the owner may complete and free it at once.
    if (fDone) ctl->done.exchange(true, std::memory_order_acq_rel);
    return !fDone;
}

void dictRehashAsync(dictAsyncRehashCtl *ctl) {
    while (dictRehashSomeAsync(ctl, ctl->queue.size())) {
    }
}

void dictCompleteRehashAsync(dictAsyncRehashCtl *ctl, bool fFree) {
    serverAssert(ctl->done);
    dict *d = ctl->dict;

    dictAsyncRehashCtl **link = &d->asyncdata;
    while (*link != nullptr && *link != ctl) link = &(*link)->next;

    if (*link != nullptr) {
        *link = ctl->next;
        ctl->completed = true;
        // An older step may have queued the entries deleted while this one was newest, so
        // they must live until that step is done too.
        if (ctl->next != nullptr && ctl->deGCList != nullptr) {
            dictEntry **tail = &ctl->next->deGCList;
            while (*tail != nullptr) tail = &(*tail)->next;
            *tail = ctl->deGCList;
            ctl->deGCList = nullptr;
        }

        bool fApply = !ctl->abondon.load() && d->ht[0].table != nullptr && dictIsRehashing(d);
        if (fApply) {
            for (const auto &wi : ctl->queue) {
                // The entry may have been deleted or moved since it was queued.
                dictEntry **pde = &d->ht[0].table[wi.hash & d->ht[0].sizemask];
                while (*pde != nullptr && *pde != wi.de) pde = &(*pde)->next;
                if (*pde == nullptr) continue;
                dictEntry *de = *pde;
                *pde = de->next;
                uint64_t h = wi.hash & d->ht[1].sizemask;
                de->next = d->ht[1].table[h];
                d->ht[1].table[h] = de;
                d->ht[0].used--;
                d->ht[1].used++;
            }
            if (d->ht[0].used == 0 && d->asyncdata == nullptr) _dictFinishRehash(d);
        }
    }

    if (fFree) d->type->asyncfree(ctl);
}

void discontinueAsyncRehash(dict *d) {
    // Abandoned steps form the tail of the chain, so the walk stops at the first one.
    for (dictAsyncRehashCtl *ctl = d->asyncdata; ctl != nullptr && !ctl->abondon.load(); ctl = ctl->next) {
        ctl->abondon.store(true);
        // A batch that began before the store above may still be reading keys.
        while (ctl->hashing.load()) std::this_thread::yield();
    }
    // Buckets that abandoned steps passed over still hold their entries in ht[0].
    if (dictIsRehashing(d)) d->rehashidx = 0;
}

/* -------------------------------- merge ----------------------------------- */

static void dictSwap(dict *a, dict *b) {
    discontinueAsyncRehash(a);
    discontinueAsyncRehash(b);
    _dictLayoutChangeBegin(a);
    _dictLayoutChangeBegin(b);
    std::swap(a->type, b->type);
    std::swap(a->privdata, b->privdata);
    std::swap(a->ht[0], b->ht[0]);
    std::swap(a->ht[1], b->ht[1]);
    std::swap(a->rehashidx, b->rehashidx);
    std::swap(a->noshrink, b->noshrink);
    _dictLayoutChangeEnd(b);
    _dictLayoutChangeEnd(a);
}

void dictMerge(dict *dst, dict *src) {
    serverAssert(dst != src);
    if (dictSize(src) == 0) return;
    if (dictSize(dst) == 0) {
        dictSwap(dst, src);
        return;
    }

    const unsigned long expectedSize = dictSize(src) + dictSize(dst);
    if (dictSize(src) > dictSize(dst) && src->asyncdata == nullptr && dst->asyncdata == nullptr) dictSwap(dst, src);

    // Entries are about to leave src: its steps must stop reading their keys first, since
    // dst would free them without deferral.
    if (src->asyncdata != nullptr) discontinueAsyncRehash(src);

    if (!dictIsRehashing(dst) && !dictIsRehashing(src)) {
        // Constant time: the incremental rehash merges the two arrays.
        _dictLayoutChangeBegin(dst);
        _dictLayoutChangeBegin(src);
        if (src->ht[0].size <= dst->ht[0].size) {
            dst->ht[1] = dst->ht[0];
            dst->ht[0] = src->ht[0];
        } else {
            dst->ht[1] = src->ht[0];
        }
        _dictReset(&src->ht[0]);
        dst->rehashidx = 0;
        _dictLayoutChangeEnd(src);
        _dictLayoutChangeEnd(dst);
        serverAssert((dictSize(src) + dictSize(dst)) == expectedSize);
        return;
    }

    // Never into the array being drained: a table merged into again and again before its
    // rehash ends (a snapshot made right after each merge pauses it) would only see that
    // array's chains grow.
    if (dictIsRehashing(dst) && !dictIsRehashing(src) && src->ht[0].size == dst->ht[1].size) {
        // Same size, same bucket for every key: relink without hashing.
        dictht *target = &dst->ht[1];
        dictht *from = &src->ht[0];
        for (unsigned long i = 0; i < from->size; i++) {
            dictEntry *de = from->table[i];
            from->table[i] = nullptr;
            while (de != nullptr) {
                dictEntry *next = de->next;
                de->next = target->table[i];
                target->table[i] = de;
                target->used++;
                from->used--;
                de = next;
            }
        }
        serverAssert(dictSize(src) == 0);
        serverAssert((dictSize(src) + dictSize(dst)) == expectedSize);
        return;
    }

    dictExpand(dst, expectedSize);
    dictht *target = dictIsRehashing(dst) ? &dst->ht[1] : &dst->ht[0];
    for (int iht = 0; iht < 2; iht++) {
        dictht *from = &src->ht[iht];
        for (unsigned long i = 0; i < from->size; i++) {
            dictEntry *de = from->table[i];
            from->table[i] = nullptr;
            while (de != nullptr) {
                dictEntry *next = de->next;
                uint64_t h = dictHashKey(dst, de->key) & target->sizemask;
                de->next = target->table[h];
                target->table[h] = de;
                target->used++;
                from->used--;
                de = next;
            }
        }
    }
    serverAssert((dictSize(src) + dictSize(dst)) == expectedSize);
}
