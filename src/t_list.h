#pragma once
// The list type: a list value (always a quicklist of ziplist nodes once it is in the
// keyspace), the type operations that the list commands, COPY, snapshot copy-up and the
// blocking machinery use, and the list commands, blocking ones included.
//
// Thread safety: everything here requires the global lock and runs on the calling client's
// thread with its lock held. serveClientBlockedOnList is the exception: it runs for a
// receiver that may belong to another thread, and takes the receiver's lock itself (the
// lock is recursive; its caller already holds it). Replies to such a receiver go through the
// reply builders, which hand them to the owning thread.
//
// Invariants:
// - A list in the keyspace is never empty: whatever removes its last element deletes the key.
// - A list operation meets only the quicklist encoding; a ziplist-encoded list exists only
//   between a snapshot load and its listTypeConvert. Any other encoding is a panic.
// - No element is longer than LIST_MAX_ITEM_SIZE: every command that stores or compares an
//   argument refuses a longer one before it changes anything.

#include <cstddef>

#include "blocked.h"
#include "quicklist.h"
#include "server.h"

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

// ---- Type operations ----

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

// After count elements were popped from key's list at where: the event, the deletion of an
// emptied key (with "del"), the signal to watchers and tracking, and dirty + count.
void listElementsRemoved(client *c, qobj *key, int where, qobj *o, long count);
// Replies elements start..end (normalised as LRANGE does) as an array; from end down to
// start when reverse.
void addListRangeReply(client *c, qobj *o, long start, long end, int reverse);

// "left" or "right", in any case, into LIST_HEAD or LIST_TAIL; C_ERR after the syntax error.
int getListPositionFromObjectOrReply(client *c, qobj *arg, int *position);
// The shared "left" or "right" word for a position.
qobj *getStringObjectFromListPosition(int position);

// Hands value, just popped from key's list at wherefrom, to a blocked receiver: BLPOP/BRPOP
// get [key, value]; BLMOVE/BRPOPLPUSH (dstkey set) have it pushed onto dstkey at whereto.
// Propagates the served form itself. 0 when delivered; -1 when dstkey holds another type
// (the receiver got the wrong-type error and the caller puts value back where it came from).
// Requires: the global lock.
int serveClientBlockedOnList(client *receiver, qobj *key, qobj *dstkey, quarvDb *db, qobj *value, int wherefrom,
                             int whereto);

// ---- Commands ----

void lpushCommand(client *c);
void rpushCommand(client *c);
void lpushxCommand(client *c);
void rpushxCommand(client *c);
void linsertCommand(client *c);
void llenCommand(client *c);
void lindexCommand(client *c);
void lsetCommand(client *c);
void lrangeCommand(client *c);
void ltrimCommand(client *c);
void lposCommand(client *c);
void lremCommand(client *c);
void lpopCommand(client *c);
void rpopCommand(client *c);
void lmoveCommand(client *c);
void rpoplpushCommand(client *c);
void blpopCommand(client *c);
void brpopCommand(client *c);
void blmoveCommand(client *c);
void brpoplpushCommand(client *c);
