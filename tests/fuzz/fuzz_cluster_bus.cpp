// Bytes that arrive on a cluster bus link go through the link's own reader and the processing
// of every message it frames, over a small cluster: this node (a master with slots), two more
// masters with slots (one of them in PFAIL), a replica and a node in handshake, each but this
// node with a link. Peers are not trusted: whatever they send, the node stays up, its table keeps
// its invariants, and the nodes file it writes loads back to the same table.
//
// The input: byte 0 picks the link (a new incoming link, or the link of one of the other
// nodes), byte 1 the most one read returns (0: no limit), and the rest is what arrives.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "ae.h"
#include "aelocker.h"
#include "cluster.h"
#include "clusterbus.h"
#include "connection.h"
#include "fuzz_cluster.h"
#include "fuzz_server.h"
#include "mt19937-64.h"
#include "networking.h"
#include "object.h"
#include "pubsub.h"
#include "replica.h"
#include "server.h"
#include "serverlog.h"
#include "slotindex.h"

using namespace fuzzcluster;

namespace {

// A connection that hands out the input and takes whatever is written.
struct FeedConn : connection {
    std::string data;
    size_t pos = 0;
    size_t chunk = SIZE_MAX;
};

FeedConn *s_feed = nullptr;  // the connection being fed, until the link closes it

int feedRead(connection *conn, void *buf, size_t len) {
    auto *fc = static_cast<FeedConn *>(conn);
    if (fc->pos == fc->data.size()) {
        errno = EAGAIN;
        return -1;
    }
    const size_t n = std::min({len, fc->data.size() - fc->pos, fc->chunk});
    memcpy(buf, fc->data.data() + fc->pos, n);
    fc->pos += n;
    return static_cast<int>(n);
}

int feedWrite(connection *, const void *, size_t len) { return static_cast<int>(len); }

void feedClose(connection *conn) {
    auto *fc = static_cast<FeedConn *>(conn);
    if (fc == s_feed) s_feed = nullptr;
    delete fc;
}

int feedSetWriteHandler(connection *conn, ConnectionCallbackFunc func, int barrier, bool) {
    conn->write_handler = func;
    if (barrier) conn->flags |= CONN_FLAG_WRITE_BARRIER;
    return 0;
}

int feedSetReadHandler(connection *conn, ConnectionCallbackFunc func, bool) {
    conn->read_handler = func;
    return 0;
}

const char *feedLastError(connection *) { return "fed connection"; }

int feedType(connection *) { return CONN_TYPE_SOCKET; }

ConnectionType makeFeedType() {
    ConnectionType t{};
    t.read = feedRead;
    t.write = feedWrite;
    t.close = feedClose;
    t.set_write_handler = feedSetWriteHandler;
    t.set_read_handler = feedSetReadHandler;
    t.get_last_error = feedLastError;
    t.get_type = feedType;
    return t;
}

const ConnectionType kFeedType = makeFeedType();

clusterLink *attachLink(clusterNode *node) {
    clusterLink *link = createClusterLink(node);
    auto *fc = new FeedConn();
    fc->type = &kFeedType;
    fc->state = CONN_STATE_CONNECTED;
    fc->fd = -1;
    link->conn = fc;
    connSetPrivateData(fc, link);
    if (node != nullptr) node->link = link;
    return link;
}

clusterNode *addNode(char c, int flags, int port) {
    clusterNode *n = createClusterNode(nodeName(c).c_str(), flags);
    strcpy(n->ip, "127.0.0.1");
    n->port = port;
    n->cport = port + CLUSTER_PORT_INCR;
    clusterAddNode(n);
    return n;
}

void buildCluster() {
    g_pserver->cluster = createClusterState();
    clusterState *state = g_pserver->cluster;
    myself = state->myself = addNode(kMyself, CLUSTER_NODE_MYSELF | CLUSTER_NODE_MASTER, 30001);
    clusterNode *b = addNode(kMasterB, CLUSTER_NODE_MASTER, 30002);
    clusterNode *c = addNode(kMasterC, CLUSTER_NODE_MASTER | CLUSTER_NODE_PFAIL, 30003);
    clusterNode *d = addNode(kReplicaD, CLUSTER_NODE_SLAVE, 30004);
    clusterNode *e = addNode(kHandshakeE, CLUSTER_NODE_HANDSHAKE, 30005);
    d->slaveof = b;
    clusterNodeAddSlave(b, d);
    myself->configEpoch = 1;
    b->configEpoch = 2;
    c->configEpoch = 3;
    state->currentEpoch = 3;
    for (int j = 0; j < CLUSTER_SLOTS; j++) clusterAddSlot(j <= 5460 ? myself : j <= 10922 ? b : c, j);
    state->migrating_slots_to[1] = c;
    state->importing_slots_from[5461] = b;
    clusterNodeAddFailureReport(c, b);
    for (clusterNode *n : {b, c, d, e}) attachLink(n);
}

void startServerState() {
    static bool fStarted = false;
    if (fStarted) return;
    fStarted = true;
    startClusterFuzzState();
    g_pserver->cluster_enabled = 1;
    aeAcquireLock();
    g_pserver->slot_keys = new slotKeyIndex();
    slotToKeyFlush(false);
    // PUBLISH is delivered only while someone subscribes.
    client *c = createClient(nullptr, 0);
    qobj *channel = createStringObject("news", 4);
    qobj *pattern = createStringObject("n*", 2);
    pubsubSubscribeChannel(c, channel);
    pubsubSubscribePattern(c, pattern);
    decrRefCount(channel);
    decrRefCount(pattern);
    aeReleaseLock();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    startServerState();
    aeAcquireLock();
    // The gossip a PONG carries is picked at random: the same input picks the same nodes.
    init_genrand64(1);
    buildCluster();
    clusterNode *const linked[] = {nullptr, clusterLookupNode(nodeName(kMasterB).c_str()),
                                   clusterLookupNode(nodeName(kMasterC).c_str()),
                                   clusterLookupNode(nodeName(kReplicaD).c_str()),
                                   clusterLookupNode(nodeName(kHandshakeE).c_str())};
    clusterNode *node = linked[data[0] % (sizeof(linked) / sizeof(linked[0]))];
    clusterLink *link = node != nullptr ? node->link : attachLink(nullptr);
    s_feed = static_cast<FeedConn *>(link->conn);
    s_feed->data.assign(reinterpret_cast<const char *>(data + 2), size - 2);
    if (data[1] != 0) s_feed->chunk = data[1];

    clusterReadHandler(link->conn);
    // An incoming link that is still open belongs to no node; the others go with their nodes.
    if (s_feed != nullptr && node == nullptr) freeClusterLink(link);
    s_feed = nullptr;

    checkInvariants();
    // The node writes its file when processing asked for it; that file must load back.
    if (g_pserver->cluster->todo_before_sleep & CLUSTER_TODO_SAVE_CONFIG) checkNodesFileRoundTrip();
    freeClusterState(g_pserver->cluster);
    g_pserver->cluster = nullptr;
    myself = nullptr;
    // A node that a message made a replica got a replication master; the next input starts
    // from a master again.
    if (quarvMaster *mi = getFirstMaster(); mi != nullptr) replicationUnsetMaster(mi);
    aeReleaseLock();
    return 0;
}
