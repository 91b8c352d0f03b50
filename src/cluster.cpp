// Cluster mode: only the services the server calls exist yet.

#include "cluster.h"

// The fields: hash, key dup, value dup, key compare, key destructor, value destructor,
// expand allowed, async free.
dictType clusterNodesDictType = {dictSdsHash, nullptr, nullptr, dictSdsKeyCompare, dictSdsDestructor, nullptr,
                                 nullptr, nullptr};
dictType migrateCacheDictType = {dictSdsHash, nullptr, nullptr, dictSdsKeyCompare, dictSdsDestructor, nullptr,
                                 nullptr, nullptr};
dictType clusterNodesBlackListDictType = {dictSdsCaseHash, nullptr, nullptr, dictSdsKeyCaseCompare,
                                          dictSdsDestructor, nullptr, nullptr, nullptr};

// Not yet built: cluster mode cannot be enabled yet.
void clusterInit() { serverPanic("cluster mode is not available in this build"); }

// Not yet built: the cluster's work before each wait.
void clusterBeforeSleep() {}

// Not yet built: only this node.
unsigned long clusterNodeCount() { return 1; }

// Not yet built: with cluster mode unavailable every query is served here.
bool clusterRedirectIfNeeded(client *) { return false; }

// Not yet built: with cluster mode unavailable no key moves away from a blocked client.
int clusterRedirectBlockedClientIfNeeded(client *) { return 0; }

// Not yet built: cluster mode cannot be enabled.
void clusterCron() {}

// Not yet built: cluster mode cannot be enabled, so there is no node to send to.
void clusterSendPublish(clusterLink *, qobj *, qobj *) {}

// Not yet built: no migration socket is cached.
void migrateCloseTimedoutSockets() {}

// Not yet built: outside cluster mode every database may hold keys.
int verifyClusterConfigWithData() { return C_OK; }

const clusterHooks clusterServiceHooks = {
    .redirectIfNeeded = clusterRedirectIfNeeded,
    .redirectBlockedClientIfNeeded = clusterRedirectBlockedClientIfNeeded,
    .nodeCount = clusterNodeCount,
    .sendPublish = clusterSendPublish,
};
