#pragma once
// List commands: pushes and pops at both ends, indexed access, ranges, trimming, search,
// removal, moves between lists and the blocking pops and moves, with the helpers they share
// and the serving of a client blocked on a list. The value itself is in list.h.
//
// Thread safety: everything here requires the global lock and runs on the calling client's
// thread with its lock held. serveClientBlockedOnList is the exception: it runs for a
// receiver that may belong to another thread, and takes the receiver's lock itself (the
// lock is recursive; its caller already holds it). Replies to such a receiver go through the
// reply builders, which hand them to the owning thread.
//
// Invariants:
// - A list in the keyspace is never empty: whatever removes its last element deletes the key.
// - No element is longer than LIST_MAX_ITEM_SIZE: every command that stores or compares an
//   argument refuses a longer one before it changes anything.

#include "blocked.h"
#include "list.h"
#include "server.h"

// ---- Type operations with a client ----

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
