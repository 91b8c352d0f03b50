#pragma once
// Cluster mode: the cluster's state and the services the server calls (start-up, cron,
// before-sleep work). What the rooms below the cluster need from it (redirecting clients, the
// node count, PUBLISH over the bus) they reach through clusterhooks.h, whose table this room
// fills at start-up; the key's hash slot and the hash-slot key index are the keyspace's
// (slotindex.h).
//
// Thread safety: requires the global lock, except the redirections, which run on the client's
// thread with its lock (see clusterhooks.h).

#include "clusterhooks.h"
#include "server.h"

// The cluster's state. Not yet built: the nodes, the slots they serve and their epochs.
struct clusterState {};

void clusterInit();

bool clusterRedirectIfNeeded(client *c);
// 1 after redirecting a client blocked on keys that another node now serves (the caller
// unblocks it).
int clusterRedirectBlockedClientIfNeeded(client *c);

void clusterBeforeSleep();
unsigned long clusterNodeCount();

void clusterCron();

// Sends a PUBLISH over the bus on link, or to every connected node when link is null.
void clusterSendPublish(clusterLink *link, qobj *channel, qobj *message);
void migrateCloseTimedoutSockets();
void migrateCommand(client *c);
int verifyClusterConfigWithData();

// This room's services for the rooms below it; initServer installs them.
extern const clusterHooks clusterServiceHooks;

extern dictType clusterNodesDictType, migrateCacheDictType, clusterNodesBlackListDictType;
