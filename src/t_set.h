#pragma once
// Set commands: SADD, SREM, SMOVE, the membership and size reads, SPOP and SRANDMEMBER, the
// union, intersection and difference commands and SSCAN. The value itself is in set.h.
//
// Thread safety: everything requires the global lock. A value that a read lookup returns
// may still be held by an MVCC snapshot that other threads read without the lock, so the
// read commands use only set.h's read operations on it; only a value reached through a
// write lookup (which copies it up out of any snapshot) may be changed.
//
// Invariants:
// - A set in the keyspace is never empty: the command that removes its last member deletes
//   the key.
// - A member with a member expiry is in the set; removing a member drops its expiry, so a
//   member added again starts without one.

#include "server.h"
#include "set.h"

void saddCommand(client *c);
void sremCommand(client *c);
void smoveCommand(client *c);
void sismemberCommand(client *c);
void smismemberCommand(client *c);
void scardCommand(client *c);
void spopCommand(client *c);
void srandmemberCommand(client *c);
void sinterCommand(client *c);
void sinterstoreCommand(client *c);
void sunionCommand(client *c);
void sunionstoreCommand(client *c);
void sdiffCommand(client *c);
void sdiffstoreCommand(client *c);
void sscanCommand(client *c);
