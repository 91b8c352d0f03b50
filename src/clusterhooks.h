#pragma once
// The services of cluster mode that the rooms below the cluster call: sending a command, or a
// client blocked on keys, to the node that serves their slot, the number of known nodes, and
// PUBLISH over the cluster bus. The cluster room fills the table with setClusterHooks() once
// at start-up (initServer), before any server thread runs; it is read without a lock after
// that and must not change while other threads run. Callers reach the hooks only in cluster
// mode (g_pserver->cluster_enabled).
//
// Thread safety: a hook runs on its caller's thread with its caller's locks: the client's own
// lock for the redirections (a read on the lock-free path has no global lock) and for
// prefetchSlot, the global lock for everything else.

struct client;
struct clusterLink;
struct quarvObject;

struct clusterHooks {
    // True when c's command must run on another node: c was answered with the redirection.
    bool (*redirectIfNeeded)(client *c);
    // 1 after redirecting a client blocked on keys that another node now serves (the caller
    // unblocks it).
    int (*redirectBlockedClientIfNeeded)(client *c);
    // The nodes the cluster knows, this one included.
    unsigned long (*nodeCount)();
    // Sends a PUBLISH over the bus on link, or to every connected node when link is null.
    void (*sendPublish)(clusterLink *link, quarvObject *channel, quarvObject *message);
    // Starts loading into the cache what routing a command of slot reads, without waiting and
    // without any lock: the key warm-up calls it before the global lock is taken.
    void (*prefetchSlot)(int slot);
};

// Replaces the whole table; every member must be set.
void setClusterHooks(const clusterHooks &hooks);
const clusterHooks &getClusterHooks();
