#pragma once
// Transactions: a client's MULTI queue, run as one unit by EXEC, and optimistic locking with
// WATCH: a watched key changed by anyone before EXEC makes the EXEC fail with a null reply.
//
// Thread safety:
// - Everything here requires the global lock (asserted where shared state changes).
// - A client's `mstate` and `watched_keys` change only on its own thread, under its lock and
//   the global lock; other threads read them (CLIENT LIST) under the global lock. That is why
//   a client in MULTI never takes the lock-free read path: its commands are queued here.
// - The registry of watched keys (`quarvDb::watched_keys`, key -> list of watching clients)
//   is guarded by the global lock. Any thread that changes a key touches its watchers: the
//   client flag word is shared, so CLIENT_WATCH_TOUCHED is set with an atomic OR.
//
// Invariants:
// - A key has an entry in a database's registry exactly while some client watches it there,
//   and each watching client appears once in the entry's list and once in its own
//   `watched_keys` (a `watchedKey` naming that database).
// - `mstate.commands` holds `mstate.count` commands, each holding a reference to every
//   argument; nothing is queued once CLIENT_EXEC_DOOMED is set.

#include <cstdint>

#include "client.h"
#include "server.h"

// One key a client watches, in the database it was watched in.
struct watchedKey {
    qobj *key;  // one reference held
    quarvDb *db;
};

// Client state.
void initClientMultiState(client *c);
void freeClientMultiState(client *c);

// Called by the command checks for every command a client in MULTI sends other than those
// that run at once (EXEC, DISCARD, MULTI, WATCH, RESET).
void queueMultiCommand(client *c);
// A command refused while the client is in MULTI dooms its EXEC.
void flagTransaction(client *c);
// Empties the queue, leaves MULTI (clearing the touched and doomed marks) and unwatches all.
void discardTransaction(client *c);
// EXEC itself was refused by the command checks: discards the transaction and replies
// "-EXECABORT Transaction discarded because of: " with error's text. Takes error.
void execCommandAbort(client *c, sds error);

// Watched keys.
// Every client watching key in db will fail its EXEC.
void touchWatchedKey(quarvDb *db, qobj *key);
// For a database about to be emptied, or swapped for replaced_with (may be null): touches the
// watchers of every key watched in emptied that exists in emptied or in replaced_with.
// Requires: called before emptied loses its keys.
void touchAllWatchedKeysInDb(quarvDb *emptied, quarvDb *replaced_with);
// Whether any key c watches has expired meanwhile, even though nothing deleted it yet.
bool isWatchedKeyExpired(client *c);
void unwatchAllKeys(client *c);
// What WATCH hears of the keyspace: a written key, and the keys a flush or a swap changes.
struct keyspaceListener;
extern const keyspaceListener watchKeyspaceListener;

// EXEC runs each queued command through the dispatcher's call() (dispatch.h), which stands
// above the transactions: init.cpp defines this constant-initialised, so it is set before any
// code runs and never changes.
extern void (*const pfnCall)(client *c, int flags);

// How EXEC checks each queued command (c's argv and cmd) against c's user, whose rules may
// have changed since it was queued: ACL_OK (acluser.h), or the ACL_DENIED_* verdict already
// written to the ACL log. Access control stands above transactions, so initServer installs
// the check before any client connects.
void setExecPermissionCheck(int (*check)(client *c));

// Commands.
void multiCommand(client *c);
void execCommand(client *c);
void discardCommand(client *c);
void watchCommand(client *c);
void unwatchCommand(client *c);
