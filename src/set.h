#pragma once
// Set values: a value of distinct byte strings, and the operations that hide its two
// encodings from the commands, SORT, COPY, snapshot copy-up and member expiry. The commands
// are in t_set.h.
//
// A set is an intset while every member is the canonical decimal text of a signed 64-bit
// integer and it has at most set-max-intset-entries members (never more than 2^30); it is a
// hash table of sds keys without values otherwise. The conversion runs one way only: a hash
// table never turns back into an intset, however small it gets.
//
// Thread safety: everything requires the global lock. A value that a read lookup returns
// may still be held by an MVCC snapshot that other threads read without the lock; the read
// operations (setTypeIsMember, setTypeSize, setTypeRandomElement, the iterator, setTypeDup)
// therefore change nothing in a value, not even a rehash step of its table. Only a value
// reached through a write lookup (which copies it up out of any snapshot) may be changed.
//
// Invariants:
// - An intset-encoded set holds at most min(set-max-intset-entries, 2^30) members.

#include <cstdint>

#include "server.h"

struct dictIterator;

// Upper bound of the intset encoding whatever set-max-intset-entries says: beyond it an
// intset's linear inserts cost more than the memory they save.
constexpr size_t SET_MAX_INTSET_ENTRIES_CAP = 1UL << 30;

// setTypeNext's integer out for a member that is a string.
constexpr int64_t SET_NO_INTEGER = -123456789;

// A walk over one set. The set must not change while the walk is open.
struct setTypeIterator {
    qobj *subject;
    int encoding;
    int ii;           // next position in an intset
    dictIterator *di;  // an unsafe iterator over the hash table: it never rehashes
};

// A new empty set in the encoding the first member, `value`, selects.
qobj *setTypeCreate(sds value);
// 1 when value was added, 0 when it was a member already. Converts the set when value is
// not an integer or the intset would pass its limit.
int setTypeAdd(qobj *subject, sds value);
// 1 when value was a member and is gone now, else 0. Shrinks a hash table that became
// sparse. The caller deletes the key when the set became empty.
int setTypeRemove(qobj *setobj, sds value);
int setTypeIsMember(qobj *subject, sds value);
unsigned long setTypeSize(const qobj *subject);

setTypeIterator *setTypeInitIterator(qobj *subject);
void setTypeReleaseIterator(setTypeIterator *si);
// The encoding of the set, with *sdsele (hash table; *llele = SET_NO_INTEGER) or *llele
// (intset) set; -1 at the end. A string member is the set's own sds: not to be kept.
int setTypeNext(setTypeIterator *si, sds *sdsele, int64_t *llele);
// The next member as a new sds (integers rendered), or null at the end.
sds setTypeNextObject(setTypeIterator *si);

// One random member, given as setTypeNext gives it. Requires: the set is not empty.
int setTypeRandomElement(qobj *setobj, sds *sdsele, int64_t *llele);
// Only intset to hash table; any other conversion is a panic.
void setTypeConvert(qobj *setobj, int enc);
// A deep copy with one reference: COPY and snapshot copy-up.
qobj *setTypeDup(const qobj *o);

// qsort orderings of set pointers by size: ascending, and descending with null (a missing
// set) counting as empty.
int qsortCompareSetsByCardinality(const void *s1, const void *s2);
int qsortCompareSetsByRevCardinality(const void *s1, const void *s2);
