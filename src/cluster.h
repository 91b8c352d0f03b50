#pragma once
// Cluster mode: the key's hash slot and the services the server core calls (start-up, cron,
// before-sleep work, client redirection).
//
// Thread safety: requires the global lock, except keyHashSlot, which any thread may call.

#include <cstdint>

#include "server.h"

#define CLUSTER_SLOTS 16384

// The cluster's state. Only the fields of the hash-slot key index (slotindex.h), which owns
// them, exist yet.
struct clusterState {
    rax *slots_to_keys = nullptr;
    uint64_t slots_keys_count[CLUSTER_SLOTS] = {};
};

// The hash slot (0 to 16383) of a key: the CRC-16 of the key, or of the text between its
// first "{" and the next "}" when that text is not empty. Any thread.
unsigned int keyHashSlot(const char *key, int keylen);

void clusterInit();

bool clusterRedirectIfNeeded(client *c);
// 1 after redirecting a client blocked on keys that another node now serves (the caller
// unblocks it).
int clusterRedirectBlockedClientIfNeeded(client *c);

void clusterBeforeSleep();
unsigned long clusterNodeCount();

void clusterCron();

struct clusterLink;
// Sends a PUBLISH over the bus on link, or to every connected node when link is null.
void clusterSendPublish(clusterLink *link, qobj *channel, qobj *message);
void migrateCloseTimedoutSockets();
void migrateCommand(client *c);
int verifyClusterConfigWithData();

extern dictType clusterNodesDictType, migrateCacheDictType, clusterNodesBlackListDictType;
