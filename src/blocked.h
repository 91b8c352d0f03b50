#pragma once
// Blocking operations: the block types, blocking and unblocking a client, waking clients
// blocked on keys, and the idle and blocking timeouts.
//
// Thread safety: requires the global lock and the client's lock; a client is unblocked on its
// own thread.

#include "server.h"

// Block types of a blocked client.
#define BLOCKED_NONE 0
#define BLOCKED_LIST 1
#define BLOCKED_WAIT 2
#define BLOCKED_MODULE 3
#define BLOCKED_STREAM 4
#define BLOCKED_ZSET 5
#define BLOCKED_PAUSE 6
#define BLOCKED_ASYNC 7

// What a blocked client waits for.
struct blockingState {
    long long timeout = 0;
    dict *keys = nullptr;
    qobj *target = nullptr;
    int numreplicas = 0;
    long long reploffset = 0;
};

void blockClient(client *c, int btype);

// Requires: the client's lock and the global lock.
void unblockClient(client *c);
void handleClientsBlockedOnKeys();

void handleBlockedClientsTimeout();
void processUnblockedClients(int iel);

// The idle and blocking timeouts; 1 when the client was freed.
int clientsCronHandleTimeout(client *c, long long now_ms);
