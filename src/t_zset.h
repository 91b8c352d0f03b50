#pragma once
// Sorted-set commands: every Z command, the range arguments they parse, and the pop the
// blocking commands are served through (also when a blocked client is served later). The value itself is in zset.h.
//
// Thread safety: everything here requires the global lock.
//
// Invariants:
// - No command leaves an empty sorted set in the keyspace.

#include "server.h"
#include "zset.h"

// Range kinds of the range commands.
enum zrange_type { ZRANGE_AUTO = 0, ZRANGE_RANK = 1, ZRANGE_SCORE = 2, ZRANGE_LEX = 3 };

// Ends the pops take from.
#define ZSET_MIN 0
#define ZSET_MAX 1

// ---- Range arguments ----
// 0, or -1 on a malformed bound.
int zslParseRange(qobj *min, qobj *max, zrangespec *rng);
int zslParseLexRangeItem(qobj *item, sds *dest, int *ex);
// 0, or -1 on a malformed bound (nothing left allocated). Free a parsed range with
// zslFreeLexRange.
int zslParseLexRange(qobj *min, qobj *max, zlexrangespec *rng);
void zslFreeLexRange(zlexrangespec *rng);

void zsetReplyFromZiplistEntry(client *c, ziplistEntry *e);

// Pops from the first sorted set among keys (where: ZSET_MIN or ZSET_MAX), replying
// [key,] member, score ...; countarg may be null (one pop).
void genericZpopCommand(client *c, qobj **keyv, int keyc, int where, int emitkey, qobj *countarg);
// Requires: the global lock and the receiver's lock. Serves one client blocked in BZPOPMIN or
// BZPOPMAX on key, a sorted set that is not empty: pops one member from the end its command
// waits on and replies [key, member, score]. True when that end was the lowest score. The
// caller unblocks the receiver and propagates the pop.
bool serveClientBlockedOnSortedSet(client *receiver, qobj *key);

// ---- Commands ----
void zaddCommand(client *c);
void zincrbyCommand(client *c);
void zremCommand(client *c);
void zremrangebyscoreCommand(client *c);
void zremrangebyrankCommand(client *c);
void zremrangebylexCommand(client *c);
void zunionstoreCommand(client *c);
void zinterstoreCommand(client *c);
void zdiffstoreCommand(client *c);
void zunionCommand(client *c);
void zinterCommand(client *c);
void zdiffCommand(client *c);
void zrangeCommand(client *c);
void zrangestoreCommand(client *c);
void zrangebyscoreCommand(client *c);
void zrevrangebyscoreCommand(client *c);
void zrangebylexCommand(client *c);
void zrevrangebylexCommand(client *c);
void zcountCommand(client *c);
void zlexcountCommand(client *c);
void zrevrangeCommand(client *c);
void zcardCommand(client *c);
void zscoreCommand(client *c);
void zmscoreCommand(client *c);
void zrankCommand(client *c);
void zrevrankCommand(client *c);
void zscanCommand(client *c);
void zpopminCommand(client *c);
void zpopmaxCommand(client *c);
void bzpopminCommand(client *c);
void bzpopmaxCommand(client *c);
void zrandmemberCommand(client *c);

extern dictType setAccumulatorDictType;
