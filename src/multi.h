#pragma once
// Transactions: MULTI state, queueing commands, aborting EXEC, and signalling modified keys
// to WATCH.
//
// Thread safety: requires the global lock.

#include "server.h"

// MULTI state: the transaction Part fills it.
struct multiState {
    int count = 0;
};

void queueMultiCommand(client *c);
void execCommandAbort(client *c, sds error);

void signalModifiedKey(client *c, quarvDb *db, qobj *key);
