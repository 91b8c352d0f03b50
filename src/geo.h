#pragma once
// Geo commands. A geo index is an ordinary sorted set whose members are place names and
// whose scores are the 52-bit geohashes of their positions (geohash.h), so nearby points
// have nearby scores. GEOADD writes through ZADD; GEOPOS, GEOHASH and GEODIST read single
// members; the radius and box searches scan the score ranges of at most nine cells around
// the centre, keep the members inside the exact shape, then sort, limit, and reply or store.
//
// Thread safety: every handler runs under the global lock, as all sorted-set commands do.
//
// Invariants:
// - A stored point's score is its step-26 geohash, an integer below 2^52, exact in a double.
// - Every argument error is answered before anything changes; searches with a missing source
//   key read no centre member, radius or unit of GEORADIUSBYMEMBER.
// - GEOADD reaches replicas and the append-only file as the ZADD it becomes, with integer
//   scores; the store forms travel as received.

#include "server.h"

void geoaddCommand(client *c);
void geoposCommand(client *c);
void geohashCommand(client *c);
void geodistCommand(client *c);
void georadiusCommand(client *c);
void georadiusroCommand(client *c);
void georadiusbymemberCommand(client *c);
void georadiusbymemberroCommand(client *c);
void geosearchCommand(client *c);
void geosearchstoreCommand(client *c);
