#pragma once
// List values: a list value, always a quicklist of ziplist nodes once it is in the keyspace,
// and the type operations that the list commands, COPY, snapshot copy-up and the blocking
// machinery use. The commands are in t_list.h.
//
// Thread safety: everything here requires the global lock; a list belongs to its database.
//
// Invariants:
// - A list operation meets only the quicklist encoding; a ziplist-encoded list exists only
//   between a snapshot load and its listTypeConvert. Any other encoding is a panic.

#include <cstddef>

#include "quicklist.h"
#include "server.h"

// List ends: where a push or pop takes place, and the positions of a blocked list move.
#define LIST_HEAD 0
#define LIST_TAIL 1

// A ziplist entry's length field is 32 bits, and the ziplist needs some room of its own.
constexpr size_t LIST_MAX_ITEM_SIZE = (1ULL << 32) - 1024;

// A walk over a list from an index, towards the tail (LIST_TAIL) or the head (LIST_HEAD).
struct listTypeIterator {
    qobj *subject;
    unsigned char encoding;  // as when the walk began: the walk asserts it did not change
    unsigned char direction;
    quicklistIter *iter;     // null when the start index was out of range
};

// The element an iterator stands on; valid until the next step or change.
struct listTypeEntry {
    listTypeIterator *li;
    quicklistEntry entry;
};

// The quicklist of a list value; any other encoding is a panic.
quicklist *quicklistOf(const qobj *o);
// A new, empty list value with the configured node fill and compress depth.
qobj *createListObjectWithOptions();
// Pushes value (its text: an integer object is written as decimal) at LIST_HEAD or LIST_TAIL.
void listTypePush(qobj *subject, qobj *value, int where);
// The element taken from LIST_HEAD or LIST_TAIL as a new string object; null when empty.
qobj *listTypePop(qobj *subject, int where);
unsigned long listTypeLength(const qobj *subject);
// index may be negative (from the tail). Release with listTypeReleaseIterator.
listTypeIterator *listTypeInitIterator(qobj *subject, long index, unsigned char direction);
void listTypeReleaseIterator(listTypeIterator *li);
// 1 with entry filled while elements remain, else 0.
int listTypeNext(listTypeIterator *li, listTypeEntry *entry);
// The entry's element as a new string object.
qobj *listTypeGet(listTypeEntry *entry);
// Inserts value after (LIST_TAIL) or before (LIST_HEAD) the entry. The entry's iterator can
// only be released afterwards, not stepped.
void listTypeInsert(listTypeEntry *entry, qobj *value, int where);
// Requires: o is text (raw or embedded), not integer-encoded.
int listTypeEqual(listTypeEntry *entry, qobj *o);
// Deletes the entry; the iterator goes on with the element after it in its direction.
void listTypeDelete(listTypeIterator *iter, listTypeEntry *entry);
// Converts a ziplist-encoded list to a quicklist with the current options; the ziplist is
// consumed. enc must be OBJ_ENCODING_QUICKLIST.
void listTypeConvert(qobj *subject, int enc);
// A new list value holding a copy of o's elements (COPY, snapshot copy-up).
qobj *listTypeDup(const qobj *o);
