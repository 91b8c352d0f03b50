/*
 * Implements a chained hash table whose handling of keys and values comes from the hooks in its
 * dictType. A lookup hashes the key, masks the hash to a bucket and walks that bucket's list.
 * Adding a key first makes room: the bucket array is allocated on the first add and doubled once
 * there are as many entries as buckets. Entries belong to the table, which frees them through the
 * destructor hooks on delete and release.
 */
#include "hidict.h"

#include <climits>

#include "alloc.h"

namespace hiquarv {

namespace {

unsigned int dictHashKey(dict *ht, const void *key) { return ht->type->hashFunction(key); }

bool dictCompareKeys(dict *ht, const void *key1, const void *key2) {
    return ht->type->keyCompare ? ht->type->keyCompare(ht->privdata, key1, key2) != 0 : key1 == key2;
}

// Without a keyDup hook the caller's own pointer goes into the table, and a keyDestructor will
// later free it.
void dictSetKey(dict *ht, dictEntry *entry, void *key) {
    entry->key = ht->type->keyDup ? ht->type->keyDup(ht->privdata, key) : key;
}

void dictSetVal(dict *ht, dictEntry *entry, void *val) {
    entry->val = ht->type->valDup ? ht->type->valDup(ht->privdata, val) : val;
}

void dictFreeKey(dict *ht, dictEntry *entry) {
    if (ht->type->keyDestructor) ht->type->keyDestructor(ht->privdata, entry->key);
}

void dictFreeVal(dict *ht, dictEntry *entry) {
    if (ht->type->valDestructor) ht->type->valDestructor(ht->privdata, entry->val);
}

unsigned long dictNextPower(unsigned long size) {
    unsigned long i = HIQUARV_DICT_HT_INITIAL_SIZE;
    if (size >= LONG_MAX) return LONG_MAX;
    while (i < size) i *= 2;
    return i;
}

// Growth happens at one entry per bucket: with 8 of 8 used, the next add moves to 16 first, even
// if its key turns out to be present.
int dictExpandIfNeeded(dict *ht) {
    if (ht->size == 0) return dictExpand(ht, HIQUARV_DICT_HT_INITIAL_SIZE);
    if (ht->used == ht->size) return dictExpand(ht, ht->size * 2);
    return HIQUARV_DICT_OK;
}

/* Bucket index for a new key, or -1 when the key is present or the table cannot grow. */
long dictKeyIndex(dict *ht, const void *key) {
    // Must come before the hash is masked, since growing changes sizemask.
    if (dictExpandIfNeeded(ht) == HIQUARV_DICT_ERR) return -1;
    unsigned long h = dictHashKey(ht, key) & ht->sizemask;
    for (dictEntry *he = ht->table[h]; he; he = he->next)
        if (dictCompareKeys(ht, key, he->key)) return -1;
    return (long)h;
}

} // namespace

unsigned int dictGenHashFunction(const unsigned char *buf, int len) {
    // Each step multiplies by 33 (a shift by 5 plus the value itself) and adds a byte: the single
    // byte 97 gives 5381 * 33 + 97 = 177670. Longer keys wrap around, which is well defined for
    // unsigned values.
    unsigned int hash = 5381;
    while (len--) hash = ((hash << 5) + hash) + (*buf++);
    return hash;
}

dict *dictCreate(dictType *type, void *privDataPtr) {
    dict *ht = (dict *)hi_malloc(sizeof(*ht));
    if (ht == nullptr) return nullptr;
    ht->table = nullptr;
    ht->size = 0;
    ht->sizemask = 0;
    ht->used = 0;
    ht->type = type;
    ht->privdata = privDataPtr;
    return ht;
}

int dictExpand(dict *ht, unsigned long size) {
    if (ht->used > size) return HIQUARV_DICT_ERR;
    unsigned long realsize = dictNextPower(size);
    dictEntry **table = (dictEntry **)hi_calloc(realsize, sizeof(dictEntry *));
    if (table == nullptr) return HIQUARV_DICT_ERR;
    unsigned long mask = realsize - 1;
    // Relinks the existing entries instead of copying them, so dictEntry pointers stay valid. Each
    // is hashed again under the new mask, and next is saved first because relinking overwrites it.
    for (unsigned long i = 0; i < ht->size; i++) {
        dictEntry *he = ht->table[i];
        while (he) {
            dictEntry *next = he->next;
            unsigned long h = dictHashKey(ht, he->key) & mask;
            he->next = table[h];
            table[h] = he;
            he = next;
        }
    }
    hi_free(ht->table);
    ht->table = table;
    ht->size = realsize;
    ht->sizemask = mask;
    return HIQUARV_DICT_OK;
}

// Fails both for a key already present and for lack of memory; in either case key still belongs to
// the caller.
int dictAdd(dict *ht, void *key, void *val) {
    long index = dictKeyIndex(ht, key);
    if (index == -1) return HIQUARV_DICT_ERR;
    dictEntry *entry = (dictEntry *)hi_malloc(sizeof(*entry));
    if (entry == nullptr) return HIQUARV_DICT_ERR;
    entry->next = ht->table[index];
    ht->table[index] = entry;
    dictSetKey(ht, entry, key);
    dictSetVal(ht, entry, val);
    ht->used++;
    return HIQUARV_DICT_OK;
}

// Returns 1 only when a new entry took the key. On 0 the key passed in remains the caller's,
// whether the value was replaced or nothing was stored, so a caller must look the key up to tell
// these apart.
int dictReplace(dict *ht, void *key, void *val) {
    if (dictAdd(ht, key, val) == HIQUARV_DICT_OK) return 1;
    dictEntry *entry = dictFind(ht, key);
    if (entry == nullptr) return 0; /* the add failed for want of memory */
    /* Store the new value first: the same value may have been passed in. */
    dictEntry auxentry = *entry;
    dictSetVal(ht, entry, val);
    dictFreeVal(ht, &auxentry);
    return 0;
}

int dictDelete(dict *ht, const void *key) {
    if (ht->size == 0) return HIQUARV_DICT_ERR;
    unsigned long h = dictHashKey(ht, key) & ht->sizemask;
    dictEntry *prev = nullptr;
    for (dictEntry *de = ht->table[h]; de; prev = de, de = de->next) {
        if (dictCompareKeys(ht, key, de->key)) {
            if (prev)
                prev->next = de->next;
            else
                ht->table[h] = de->next;
            // The key argument may be this entry's own key, as when asyncCommand passes
            // stored->key, so it must not be read after this point.
            dictFreeKey(ht, de);
            dictFreeVal(ht, de);
            hi_free(de);
            ht->used--;
            return HIQUARV_DICT_OK;
        }
    }
    return HIQUARV_DICT_ERR;
}

void dictRelease(dict *ht) {
    // Stops as soon as used reaches 0, which spares a scan of the remaining empty buckets.
    for (unsigned long i = 0; i < ht->size && ht->used > 0; i++) {
        dictEntry *he = ht->table[i];
        while (he) {
            dictEntry *next = he->next;
            dictFreeKey(ht, he);
            dictFreeVal(ht, he);
            hi_free(he);
            ht->used--;
            he = next;
        }
    }
    hi_free(ht->table);
    hi_free(ht);
}

dictEntry *dictFind(dict *ht, const void *key) {
    if (ht->size == 0) return nullptr;
    unsigned long h = dictHashKey(ht, key) & ht->sizemask;
    for (dictEntry *he = ht->table[h]; he; he = he->next)
        if (dictCompareKeys(ht, key, he->key)) return he;
    return nullptr;
}

dictIterator *dictGetIterator(dict *ht) {
    dictIterator *iter = (dictIterator *)hi_malloc(sizeof(*iter));
    if (iter == nullptr) return nullptr;
    iter->ht = ht;
    iter->index = -1;
    iter->entry = nullptr;
    iter->nextEntry = nullptr;
    return iter;
}

dictEntry *dictNext(dictIterator *iter) {
    while (1) {
        if (iter->entry == nullptr) {
            iter->index++;
            if (iter->index >= (long)iter->ht->size) break;
            iter->entry = iter->ht->table[iter->index];
        } else {
            iter->entry = iter->nextEntry;
        }
        if (iter->entry) {
            // Saved now, so the caller may delete the returned entry before asking for the next
            // one.
            iter->nextEntry = iter->entry->next;
            return iter->entry;
        }
    }
    return nullptr;
}

void dictReleaseIterator(dictIterator *iter) { hi_free(iter); }

} // namespace hiquarv
