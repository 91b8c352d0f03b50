#pragma once
// Cluster mode: the services the server core calls (start-up, cron, before-sleep work, client
// redirection).
//
// Thread safety: requires the global lock.

#include "server.h"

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
int verifyClusterConfigWithData();
