/* The client library's private hash table, used only for the asynchronous layer's
 * channel and pattern callback tables.
 *
 * One bucket array with chained entries, no incremental rehashing, never shrinks. It
 * lives in namespace `hiquarv` because its names are the same as the server's own hash
 * table: a program that links both (the command-line client) must get two distinct
 * types and symbol sets, never one of each mixed.
 *
 * Not thread-safe: a table belongs to one asynchronous context.
 */
#ifndef HIQUARV_HIDICT_H
#define HIQUARV_HIDICT_H

#include <cstdint>

namespace hiquarv {

#define HIQUARV_DICT_OK 0
#define HIQUARV_DICT_ERR 1
#define HIQUARV_DICT_HT_INITIAL_SIZE 4

struct dictEntry {
    void *key;
    void *val;
    dictEntry *next;
};

/* Any of the five callbacks after hashFunction may be null: keys are then kept as given
 * and compared by pointer, values kept as given, nothing destroyed. */
struct dictType {
    unsigned int (*hashFunction)(const void *key);
    void *(*keyDup)(void *privdata, const void *key);
    void *(*valDup)(void *privdata, const void *obj);
    int (*keyCompare)(void *privdata, const void *key1, const void *key2);
    void (*keyDestructor)(void *privdata, void *key);
    void (*valDestructor)(void *privdata, void *obj);
};

struct dict {
    dictEntry **table;
    dictType *type;
    unsigned long size; /* 0 or a power of two, at least 4 */
    unsigned long sizemask;
    unsigned long used;
    void *privdata;
};

/* Remembers the next entry before returning one, so the returned entry may be deleted. */
struct dictIterator {
    dict *ht;
    long index;
    dictEntry *entry;
    dictEntry *nextEntry;
};

/* h = h * 33 + c over the bytes, from 5381. */
unsigned int dictGenHashFunction(const unsigned char *buf, int len);

dict *dictCreate(dictType *type, void *privDataPtr);
int dictExpand(dict *ht, unsigned long size);
int dictAdd(dict *ht, void *key, void *val);
/* 1 when a new entry was added, 0 when an existing value was replaced. */
int dictReplace(dict *ht, void *key, void *val);
int dictDelete(dict *ht, const void *key);
void dictRelease(dict *ht);
dictEntry *dictFind(dict *ht, const void *key);
dictIterator *dictGetIterator(dict *ht);
dictEntry *dictNext(dictIterator *iter);
void dictReleaseIterator(dictIterator *iter);

} // namespace hiquarv

#endif
