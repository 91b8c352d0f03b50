#pragma once
// Client-side caching: telling clients that cache values when the keys behind them change.
//
// Two modes. In the default mode the server remembers, per key, the ids of the tracking
// clients that read it; the first write to the key sends each of them one invalidation and
// forgets them, so a client hears about a key again only after reading it again. In
// broadcast mode a client registers key prefixes instead, and once per event-loop pass it is
// sent every key changed under each of its prefixes. Invalidations go to the tracking client
// itself as a QSP3 push, or to the client it redirects to: a QSP3 target gets the push, a
// QSP2 target only while it is subscribed (a "message" on "__quarv__:invalidate").
//
// Thread safety: every function requires the global lock, which guards all tracking state
// (the tables, their counts, the tracking fields and bits of every client). Invalidations
// are written into a client's output under that client's lock when the calling thread owns
// it; a client of another thread gets them through the cross-thread reply path, which the
// global lock serialises. One client lock is taken at a time besides the caller's own.
//
// Invariants: the key table maps a key to the set of client ids (8 bytes, native order)
// that may cache it, and trackingGetTotalItems() is the sum of those sets' sizes. The
// prefix table maps a prefix to the clients subscribed to it and the keys changed under it
// since the last broadcast; a prefix is in it exactly while some client has it in its own
// client_tracking_prefixes, and a client has prefixes only while in broadcast mode. Both
// tables are created on the first enableTracking and live for the rest of the run.

#include <cstddef>
#include <cstdint>

#include "server.h"

// Switches tracking on for c (again, when it already tracks: the mode bits and the
// redirection are replaced). options carries CLIENT_TRACKING_BROADCAST, _OPT_IN, _OPT_OUT and
// _NO_LOOP; in broadcast mode c is subscribed to each prefix, or to the empty prefix (every
// key) when none is given. redirect_to 0: invalidations go to c itself.
// Requires: the options were checked (CLIENT TRACKING does so), prefixes do not overlap.
void enableTracking(client *c, uint64_t redirect_to, uint64_t options, qobj **prefixes, size_t numprefix);

// Switches tracking off for c and drops its prefixes; clears every tracking bit. Keys c read
// stay in the key table until written: their invalidation then finds c gone or not
// tracking and skips it.
void disableTracking(client *c);

// 1 when none of the prefixes overlaps another given one or one c already has (one being
// a prefix of the other, identical included); otherwise replies the error and returns 0.
int checkPrefixCollisionsOrReply(client *c, qobj **prefixes, size_t numprefix);

// After a read-only command of c, tracking in the default mode: remembers c as a reader of
// each key of the command, unless OPTIN without CLIENT CACHING yes or OPTOUT with CLIENT
// CACHING no left the command out.
void trackingRememberKeys(client *c);

// The key was modified, by c (null when no client did): queues it for the broadcast
// clients whose prefixes match, and invalidates it for its remembered readers now.
void trackingInvalidateKey(client *c, qobj *keyobj);

// The same for a key given as bytes; bcast 0 leaves the broadcast clients out (a key
// evicted from the key table did not change).
void trackingInvalidateKeyRaw(client *c, const char *key, size_t keylen, int bcast);

// Every key of the keyspace may have changed: sends every tracking client an invalidation
// with a null in place of the keys and empties the key table. The prefix table stays.
// async hands the old key table to the lazy-free thread.
void trackingInvalidateKeysOnFlush(int async);

// What tracking hears of the keyspace: a written key is invalidated; a flush or a swap
// invalidates everything, as trackingInvalidateKeysOnFlush does (a swap synchronously).
struct keyspaceListener;
extern const keyspaceListener trackingKeyspaceListener;

// Keeps the key table within tracking-table-max-keys by invalidating random keys. A call
// that runs out of its allowance before getting under the limit makes the next one work
// harder. Called by the cron and before each command while clients track.
void trackingLimitUsedSlots();

// Once per event-loop pass: sends each broadcast client the keys changed under its
// prefixes since the last pass, one message per prefix, and forgets them.
void trackingBroadcastInvalidationMessages();

// The INFO totals: (key, client) pairs in the key table, its keys, registered prefixes.
uint64_t trackingGetTotalItems();
uint64_t trackingGetTotalKeys();
uint64_t trackingGetTotalPrefixes();

// Frees a key table and each key's client set.
void freeTrackingRadixTree(rax *rt);
