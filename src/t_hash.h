#pragma once
// Hash commands: the H commands and TAMZO.HRENAME, the lookup that creates a hash for a write,
// and the reply of a ziplist entry. The value itself is in hash.h.
//
// Thread safety: every function requires the global lock; a hash belongs to its database.
//
// Invariants:
// - a hash in the keyspace is never empty: the command removing the last field deletes the key;
// - a field's member expiry lives exactly as long as the field: removing a field drops it,
//   TAMZO.HRENAME moves it, and a field added again starts without one.

#include "hash.h"
#include "server.h"

// The hash at key for writing, created empty (and added) when missing; null after the
// WRONGTYPE reply.
qobj *hashTypeLookupWriteOrCreate(client *c, qobj *key);
void hashReplyFromZiplistEntry(client *c, const ziplistEntry *e);

void hsetCommand(client *c);
void hsetnxCommand(client *c);
void hgetCommand(client *c);
void hmgetCommand(client *c);
void hdelCommand(client *c);
void hlenCommand(client *c);
void hstrlenCommand(client *c);
void hincrbyCommand(client *c);
void hincrbyfloatCommand(client *c);
void hkeysCommand(client *c);
void hvalsCommand(client *c);
void hgetallCommand(client *c);
void hexistsCommand(client *c);
void hscanCommand(client *c);
void hrandfieldCommand(client *c);
void hrenameCommand(client *c);
