#pragma once
// The cluster bus: one link per connection between nodes (an outgoing link per known node,
// made by the cron, and the incoming links peers make), the framing reader that assembles
// messages from a link's bytes, the send queue, the building and sending of each message
// type, and the processing of every message received: handshakes, gossip, role and slot
// claims, FAIL, UPDATE and cluster-wide PUBLISH. The message format is clustermsg.h.
// With tls-cluster every link is a TLS connection: an incoming peer must show a certificate
// from the configured CA, and an outgoing link checks the peer as every outgoing TLS link does.
//
// Thread safety: everything requires the global lock. Links, their connections, the reader,
// the writer and message processing live on thread 0 (the main loop) and assert it. Other
// server threads may queue a message (clusterSendMessage and the senders built on it, e.g.
// PUBLISH from a client of theirs): the send buffer is guarded by the global lock, and the
// write handler is installed by a function posted to the main loop. A link freed from another
// thread is detached from its node at once and freed on the main loop.
//
// Invariants:
// - node->link, when set, is that node's outgoing link and link->node == node; an incoming
//   link has no node.
// - rcvbuf holds rcvbuf_len bytes of one message, never more than its announced length, and
//   grows only with bytes that arrived.

#include <cstddef>
#include <cstdint>

#include "cluster.h"
#include "clustermsg.h"

struct connection;

struct clusterLink {
    clusterLink() = default;
    clusterLink(const clusterLink &) = delete;
    clusterLink &operator=(const clusterLink &) = delete;

    long long ctime = 0;  // ms, when the link was made
    connection *conn = nullptr;  // null until connecting or accepted
    sds sndbuf = nullptr;  // bytes queued for sending
    unsigned char *rcvbuf = nullptr;
    size_t rcvbuf_len = 0;
    size_t rcvbuf_alloc = 0;
    clusterNode *node = nullptr;  // the node this outgoing link belongs to; null when incoming
};

// A link with empty buffers for node (null for an incoming link).
clusterLink *createClusterLink(clusterNode *node);
// Closes and frees the link and clears its node's link. From a thread other than the main
// loop's, the link leaves its node at once and is freed on the main loop.
void freeClusterLink(clusterLink *link);

// Accept handler of the bus listener (clusterInit installs it).
void clusterAcceptHandler(aeEventLoop *el, int fd, void *privdata, int mask);
// Write handler of every link: sends what its buffer holds, frees the link on an error.
void clusterWriteHandler(connection *conn);
// Connect callback of outgoing links: greets the node with MEET or PING.
void clusterLinkConnectHandler(connection *conn);
// The read handler of every link: reads what the connection holds, frames messages and
// processes each complete one, until the connection would block or the link is freed.
void clusterReadHandler(connection *conn);
// The cron's step for one node: starts a connection when the node has no link. Requires: the
// node is not myself and has an address.
void clusterLinkConnectIfNeeded(clusterNode *node, long long now);

// Queues len bytes of msg on the link; counts the message by type.
void clusterSendMessage(clusterLink *link, const unsigned char *msg, size_t len);
// Queues msg on the link of every node that has one, except myself and nodes in handshake.
void clusterBroadcastMessage(const unsigned char *msg, size_t len);
// A PING, PONG or MEET with its gossip section.
void clusterSendPing(clusterLink *link, int type);
#define CLUSTER_BROADCAST_ALL 0
#define CLUSTER_BROADCAST_LOCAL_SLAVES 1
void clusterBroadcastPong(int target);
void clusterSendFail(const char *nodename);
// An auth request to every node (an election); with a manual failover in progress it asks
// for the vote even though the master is up.
void clusterRequestFailoverAuth();
// An auth acknowledgement (a vote) on node's link; nothing when it has none.
void clusterSendFailoverAuth(clusterNode *node);
// An MFSTART to node, this replica's master, asking it to pause for a manual failover; nothing
// when it has no link.
void clusterSendMFStart(clusterNode *node);
// An UPDATE about node on link (nothing when link is null).
void clusterSendUpdate(clusterLink *link, clusterNode *node);
// Sends a PUBLISH over the bus on link, or to every connected node when link is null.
void clusterSendPublish(clusterLink *link, qobj *channel, qobj *message);

// A module message on link, or to every connected node when link is null.
void clusterSendModule(clusterLink *link, uint64_t module_id, uint8_t type, const unsigned char *payload,
                       uint32_t len);
// A module message to the node named target (40 bytes), or to every node when target is null:
// C_ERR when that node is unknown or has no link.
int clusterSendModuleMessageToTarget(const char *target, uint64_t module_id, uint8_t type,
                                     const unsigned char *payload, uint32_t len);

// Processes the complete message in link->rcvbuf. 1 when the link is still usable, 0 when
// processing freed it.
int clusterProcessPacket(clusterLink *link);
