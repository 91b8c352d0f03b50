#pragma once
// Transactions: MULTI state, queueing commands, aborting EXEC, and signalling modified keys
// to WATCH.
//
// Thread safety: requires the global lock.

#include "server.h"

// A client's transaction: the commands queued since MULTI.
struct multiState {
    int count = 0;
};

void queueMultiCommand(client *c);
// Leaves MULTI, dropping the queued commands, and unwatches every key.
void discardTransaction(client *c);
void execCommandAbort(client *c, sds error);

void signalModifiedKey(client *c, quarvDb *db, qobj *key);
