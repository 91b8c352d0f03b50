#pragma once
// Hash values: a value of type OBJ_HASH mapping distinct binary fields to binary values, and
// the operations every user of a hash goes through (commands, COPY, snapshot copy-up, member
// expiry, loaders). The commands are in t_hash.h.
//
// Encodings: a new hash is a ziplist of alternating field, value entries (fields at even
// positions, insertion order). It becomes a hashDictType table (sds field -> sds value) once
// it holds more than hash-max-ziplist-entries fields, or before a write of an argument longer
// than hash-max-ziplist-value bytes (hashTypeTryConversion). It never goes back: the limits
// bound the linear cost of every ziplist operation, and a table that shrank would pay that
// cost again on the next growth.
//
// Thread safety: every function requires the global lock; a hash belongs to its database.
//
// Invariants:
// - a ziplist hash holds an even number of entries and no field twice.

#include "server.h"
#include "ziplist.h"

struct dictIterator;
struct dictEntry;

// What the iterator's current-pair accessors return.
#define OBJ_HASH_KEY 1
#define OBJ_HASH_VALUE 2

// Flags of hashTypeSet: which of its sds arguments it takes over.
#define HASH_SET_TAKE_FIELD (1 << 0)
#define HASH_SET_TAKE_VALUE (1 << 1)
#define HASH_SET_COPY 0

// Walks every pair of a hash; nothing may change the hash while one is open.
struct hashTypeIterator {
    qobj *subject;
    int encoding;
    unsigned char *fptr, *vptr;  // ziplist: current field and value entries
    dictIterator *di;            // table: a non-safe iterator
    dictEntry *de;
};

unsigned long hashTypeLength(const qobj *o);
// Converts a ziplist hash when one of argv[start..end] is too long for it, or when the
// ziplist would pass 1 GiB with all of them. Integer-encoded arguments are skipped.
void hashTypeTryConversion(qobj *o, qobj **argv, int start, int end);
// Requires: o is a ziplist hash (asking for OBJ_ENCODING_ZIPLIST does nothing).
void hashTypeConvert(qobj *o, int enc);

// 0 with the value (string in *vstr/*vlen, or an integer in *vll with *vstr null), -1 when
// the field is absent.
int hashTypeGetValue(qobj *o, sds field, unsigned char **vstr, unsigned int *vlen, long long *vll);
// A new string object, or null when the field is absent.
qobj *hashTypeGetValueObject(qobj *o, sds field);
size_t hashTypeGetValueLength(qobj *o, sds field);
int hashTypeExists(qobj *o, sds field);
// 1 when the field existed (value replaced), 0 when it was added. May convert the hash.
int hashTypeSet(qobj *o, sds field, sds value, int flags);
// 1 when field existed and is gone now, else 0. A table shrinks when it gets sparse.
int hashTypeDelete(qobj *o, sds field);

hashTypeIterator *hashTypeInitIterator(qobj *subject);
void hashTypeReleaseIterator(hashTypeIterator *hi);
// 0 while a pair is current, -1 at the end.
int hashTypeNext(hashTypeIterator *hi);
void hashTypeCurrentFromZiplist(hashTypeIterator *hi, int what, unsigned char **vstr, unsigned int *vlen,
                                long long *vll);
sds hashTypeCurrentFromHashTable(hashTypeIterator *hi, int what);
void hashTypeCurrentObject(hashTypeIterator *hi, int what, unsigned char **vstr, unsigned int *vlen, long long *vll);
sds hashTypeCurrentObjectNewSds(hashTypeIterator *hi, int what);

// A deep, independent copy (COPY, and the copy-up of a snapshot's value).
qobj *hashTypeDup(const qobj *o);
// Whether a ziplist from a file or a payload is a sound hash: shallow checks the header,
// deep also an even entry count and no repeated field. Never asserts.
int hashZiplistValidateIntegrity(unsigned char *zl, size_t size, int deep);
// One random pair; val may be null. count: the hash's field count.
void hashTypeRandomElement(qobj *o, unsigned long count, ziplistEntry *field, ziplistEntry *val);
sds hashSdsFromZiplistEntry(const ziplistEntry *e);
