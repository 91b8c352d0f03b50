// The cluster bus: links, the framing reader and writer, the messages sent, and the
// processing of the messages received.

#include "clusterbus.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "aelocker.h"
#include "anet.h"
#include "clientpause.h"
#include "clusterconfig.h"
#include "clusterfailover.h"
#include "connection.h"
#include "module.h"
#include "object.h"
#include "pubsub.h"
#include "replica.h"
#include "serverlog.h"
#include "tls.h"
#include "zmalloc.h"

using namespace clustermsg;

namespace {

// A new link starts with this buffer, and clusterReadHandler goes back to it after a larger
// message, so idle links stay cheap.
constexpr size_t kRcvBufInitLen = 1024;
// Below this size the receive buffer doubles, from it on it grows by this fixed step. A need of
// 1,000,000 bytes allocates 2,000,000, and a need of 3 MiB allocates 4 MiB instead of 6.
constexpr size_t kRcvBufLinearGrowth = 1024 * 1024;
// Bounds the time one call of clusterAcceptHandler can hold the global lock and the main loop.
constexpr int kMaxAcceptsPerCall = 1000;
// A gossiped pong time may run this far ahead of our clock (clock skew between nodes).
constexpr long long kGossipPongSkewMs = 500;

// Every live link by address, with its serial: work posted to the main loop carries the
// serial, so that it never acts on a link freed, or on another link at the same address,
// meanwhile. Guarded by the global lock.
std::unordered_map<clusterLink *, uint64_t> g_links;
// Serials only go up. When the allocator hands a freed link's address to a new link, the two still
// differ by serial.
uint64_t g_nextLinkSerial = 1;

clusterState *cs() { return g_pserver->cluster; }

bool onMainLoop() { return serverTL == &g_pserver->rgthreadvar[IDX_EVENT_LOOP_MAIN]; }
aeEventLoop *mainLoop() { return g_pserver->rgthreadvar[IDX_EVENT_LOOP_MAIN].el; }

bool nodeIsMaster(const clusterNode *n) { return n->flags & CLUSTER_NODE_MASTER; }
bool nodeIsSlave(const clusterNode *n) { return n->flags & CLUSTER_NODE_SLAVE; }
bool nodeInHandshake(const clusterNode *n) { return n->flags & CLUSTER_NODE_HANDSHAKE; }
bool nodeTimedOut(const clusterNode *n) { return n->flags & CLUSTER_NODE_PFAIL; }
bool nodeFailed(const clusterNode *n) { return n->flags & CLUSTER_NODE_FAIL; }

// The pointer serves only as a map key here and is not dereferenced, so asking about a link that
// was already deleted is fine. Posted work must call this before it touches the link.
bool linkAlive(clusterLink *link, uint64_t serial) {
    auto it = g_links.find(link);
    return it != g_links.end() && it->second == serial;
}

// Names and addresses from a peer end up in the nodes file and in CLUSTER NODES, one
// space-separated line per node: anything but a plain name or address would corrupt both.
bool nodeNameOk(const char *name) {
    // Exactly CLUSTER_NAMELEN characters are examined, since names in messages carry no
    // terminator. The cast matters because isxdigit is undefined for a negative char.
    return std::all_of(name, name + CLUSTER_NAMELEN, [](char ch) { return isxdigit(static_cast<unsigned char>(ch)); });
}

// Accepts host names and IPv4 or IPv6 text such as fe80::1%eth0, and refuses spaces and line
// breaks. An empty string passes, because the loop has nothing to reject, so a caller that needs
// an address must test for emptiness itself.
bool addressOk(const char *ip) {
    for (const char *p = ip; *p != '\0'; p++) {
        if (!isalnum(static_cast<unsigned char>(*p)) && strchr(".:-_%", *p) == nullptr) return false;
    }
    return true;
}

// Arranges for clusterWriteHandler to drain sndbuf. The barrier keeps the write from following a
// read handler in the same loop iteration, so work left for before sleep, such as saving the
// config, can happen before the queued bytes go out.
void installWriteHandler(clusterLink *link) {
    if (onMainLoop()) {
        connSetWriteHandlerWithBarrier(link->conn, clusterWriteHandler, 1);
        return;
    }
    // Connection handlers are touched only on the main loop, so another thread posts the request.
    // By the time it runs the link may be gone, its address may be reused, or the buffer may
    // already be drained; each case is tested before the handler is set.
    const uint64_t serial = g_links.at(link);
    aePostFunction(mainLoop(), [link, serial] {
        if (linkAlive(link, serial) && link->conn != nullptr && sdslen(link->sndbuf) != 0)
            connSetWriteHandlerWithBarrier(link->conn, clusterWriteHandler, 1);
    });
}

// Releases everything the link owns and must run on the main loop, where the connection lives.
// Leaving g_links first makes work already posted for this link find it dead.
void freeClusterLinkNow(clusterLink *link) {
    g_links.erase(link);
    if (link->conn != nullptr) {
        connClose(link->conn);
        link->conn = nullptr;
    }
    sdsfree(link->sndbuf);
    zfree(link->rcvbuf);
    // The node is unhooked only if it still points at this link. It may have another link by now,
    // or, when connecting failed, it was never given this one.
    if (link->node != nullptr && link->node->link == link) link->node->link = nullptr;
    delete link;
}

}  // namespace

void clusterWriteHandler(connection *conn) {
    serverAssert(onMainLoop());
    clusterLink *link = static_cast<clusterLink *>(connGetPrivateData(conn));
    // One write may take only part of the buffer. With 5000 bytes queued and 3000 written,
    // sdsrange keeps the last 2000 and the handler stays installed for the next round.
    const int nwritten = connWrite(conn, link->sndbuf, sdslen(link->sndbuf));
    if (nwritten <= 0) {
        serverLog(LL_DEBUG, "I/O error writing to node link: %s",
                  nwritten == -1 ? connGetLastError(conn) : "short write");
        freeClusterLink(link);
        return;
    }
    sdsrange(link->sndbuf, nwritten, -1);
    // An empty buffer must drop the handler, or the loop would keep waking for a writable socket.
    // clusterSendMessage relies on this: it installs the handler again only when the buffer goes
    // from empty to filled.
    if (sdslen(link->sndbuf) == 0) connSetWriteHandler(link->conn, nullptr);
}

namespace {

void clusterConnAcceptHandler(connection *conn) {
    if (connGetState(conn) != CONN_STATE_CONNECTED) {
        serverLog(LL_VERBOSE, "Error accepting cluster node connection: %s", connGetLastError(conn));
        connClose(conn);
        return;
    }
    // An accepted link has no node. Who is speaking is found for each message from the sender name
    // in its header, so code that handles messages must expect link->node to be null.
    clusterLink *link = createClusterLink(nullptr);
    link->conn = conn;
    // The read handler finds its link through the private data, so this has to be set before the
    // handler is installed.
    connSetPrivateData(conn, link);
    connSetReadHandler(conn, clusterReadHandler);
}

}  // namespace

void clusterLinkConnectHandler(connection *conn) {
    serverAssert(onMainLoop());
    clusterLink *link = static_cast<clusterLink *>(connGetPrivateData(conn));
    clusterNode *node = link->node;
    if (connGetState(conn) != CONN_STATE_CONNECTED) {
        serverLog(LL_VERBOSE, "Connection with Node %.40s at %s:%d failed: %s", node != nullptr ? node->name : "?",
                  node != nullptr ? node->ip : "?", node != nullptr ? node->cport : 0, connGetLastError(conn));
        // The free also clears node->link, which lets clusterLinkConnectIfNeeded dial the node
        // again later.
        freeClusterLink(link);
        return;
    }
    connSetReadHandler(conn, clusterReadHandler);
    if (node == nullptr) return;  // detached while connecting; its free is on its way
    // The PING sent here must not hide an older one that is still unanswered.
    const long long old_ping_sent = node->ping_sent;
    clusterSendPing(link, (node->flags & CLUSTER_NODE_MEET) ? CLUSTERMSG_TYPE_MEET : CLUSTERMSG_TYPE_PING);
    // clusterSendPing stamps ping_sent with the current time for a PING. If a ping from time 5000
    // is unanswered and the link is rebuilt at 9000, the field goes back to 5000, so reconnecting
    // does not restart the wait for a reply.
    if (old_ping_sent != 0) node->ping_sent = old_ping_sent;
    // The MEET flag is cleared once the message is queued, so later connections to this node open
    // with a plain PING.
    node->flags &= ~CLUSTER_NODE_MEET;
    // Messages queued while connecting wait for a write handler too.
    if (sdslen(link->sndbuf) != 0) connSetWriteHandlerWithBarrier(conn, clusterWriteHandler, 1);
    serverLog(LL_DEBUG, "Connecting with Node %.40s at %s:%d", node->name, node->ip, node->cport);
}

namespace {

// ---- Building messages ----

Header buildHeader(int type) {
    // A replica announces the slots and configEpoch of its master, not its own. The flags and the
    // sender name still come from this node, and that is how a receiver tells the two cases apart.
    clusterNode *master = nodeIsSlave(myself) && myself->slaveof != nullptr ? myself->slaveof : myself;
    Header h;
    h.type = static_cast<uint16_t>(type);
    memcpy(h.sender, myself->name, CLUSTER_NAMELEN);
    if (g_pserver->cluster_announce_ip != nullptr) {
        strncpy(h.myip, g_pserver->cluster_announce_ip, sizeof(h.myip) - 1);
    }
    int port = 0, pport = 0, cport = 0;
    deriveAnnouncedPorts(&port, &pport, &cport);
    h.port = static_cast<uint16_t>(port);
    h.pport = static_cast<uint16_t>(pport);
    h.cport = static_cast<uint16_t>(cport);
    memcpy(h.myslots, master->slots, sizeof(h.myslots));
    // The field is filled in only when this node has a master. processPingPongMeet reads a slaveof
    // of zero bytes as a sender that is a master.
    if (myself->slaveof != nullptr) memcpy(h.slaveof, myself->slaveof->name, CLUSTER_NAMELEN);
    h.flags = static_cast<uint16_t>(myself->flags);
    h.state = static_cast<uint8_t>(cs()->state);
    h.currentEpoch = cs()->currentEpoch;
    h.configEpoch = master->configEpoch;

    h.offset = static_cast<uint64_t>(clusterMyReplOffset());
    // Tells the replica that the offset in this header was taken while a manual failover is in
    // progress. clusterProcessPacket on the replica takes its target offset only from a header
    // with this flag.
    if (nodeIsMaster(myself) && cs()->mf_end != 0) h.mflags[0] |= CLUSTERMSG_FLAG0_PAUSED;
    return h;
}

// A zeroed message of at least the fixed size with the header for type and length totlen.
std::vector<unsigned char> newMessage(int type, size_t totlen) {
    // The buffer can be longer than totlen because encoding needs room for the whole fixed part.
    // Callers must therefore send totlen bytes and not buf.size().
    std::vector<unsigned char> buf(std::max(totlen, kFixedLen), 0);
    Header h = buildHeader(type);
    h.totlen = static_cast<uint32_t>(totlen);
    encodeHeader(buf.data(), h);
    return buf;
}

// Writes entry i of the gossip section. The caller must have sized buf for at least i + 1 entries,
// as nothing is checked here.
void setGossipEntry(unsigned char *buf, size_t i, const clusterNode *n) {
    Gossip g;
    memcpy(g.nodename, n->name, CLUSTER_NAMELEN);
    // Gossip carries times in whole seconds while nodes keep milliseconds. A pong at 12,345 ms
    // travels as 12, and the receiver turns it back into 12,000.
    g.ping_sent = static_cast<uint32_t>(n->ping_sent / 1000);
    g.pong_received = static_cast<uint32_t>(n->pong_received / 1000);
    memcpy(g.ip, n->ip, sizeof(g.ip));
    g.port = static_cast<uint16_t>(n->port);
    g.cport = static_cast<uint16_t>(n->cport);
    g.flags = static_cast<uint16_t>(n->flags);
    g.pport = static_cast<uint16_t>(n->pport);
    encodeGossip(buf, i, g);
}

// ---- Processing ----

// The announced address when there is one, else the link's peer address.
void nodeIp2String(char *buf, clusterLink *link, const char *announced_ip) {
    // An announced address with characters that addressOk refuses is not an error: the code falls
    // through to the address the connection really comes from.
    if (announced_ip[0] != '\0' && addressOk(announced_ip)) {
        memcpy(buf, announced_ip, NET_IP_STR_LEN);
        buf[NET_IP_STR_LEN - 1] = '\0';
        return;
    }
    // When the peer address can't be read the result is an empty string, so buf is terminated on
    // this path too.
    if (connPeerToString(link->conn, buf, NET_IP_STR_LEN, nullptr) == -1) buf[0] = '\0';
}

// Takes over the address in a sender's header and returns 1 if anything changed, which tells the
// caller to schedule a config save. The host comes from nodeIp2String and the ports straight from
// the header.
int nodeUpdateAddressIfNeeded(clusterNode *node, clusterLink *link, const Header &hdr) {
    // The node's own outgoing link reaches the address we already have.
    if (link == node->link) return 0;
    char ip[NET_IP_STR_LEN];
    nodeIp2String(ip, link, hdr.myip);
    if (node->port == hdr.port && node->cport == hdr.cport && node->pport == hdr.pport && strcmp(ip, node->ip) == 0)
        return 0;
    memcpy(node->ip, ip, sizeof(ip));
    node->port = hdr.port;
    node->pport = hdr.pport;
    node->cport = hdr.cport;
    // The existing outgoing link leads to the old address, so it is dropped and a new connection
    // will use the new one. The link being read survives, because the test at the top ruled out
    // that it is the same one.
    if (node->link != nullptr) freeClusterLink(node->link);
    node->flags &= ~CLUSTER_NODE_NOADDR;
    serverLog(LL_WARNING, "Address updated for node %.40s, now %s:%d", node->name, node->ip, node->port);
    // When the moved node is our own master, replication has to be pointed at the new address as
    // well.
    if (nodeIsSlave(myself) && myself->slaveof == node) replicationAddMaster(node->ip, node->port);
    return 1;
}

// Goes through what the sender says about other nodes. For a known node it may record a failure
// report, refresh the pong time or replace the address; an unknown node may be added. Reports and
// additions need a known sender, so the gossip in a MEET from a stranger can do neither.
void processGossipSection(const unsigned char *buf, const Header &hdr, clusterLink *link) {
    clusterNode *sender = link->node != nullptr ? link->node : clusterLookupNode(hdr.sender);
    if (sender == myself) sender = nullptr;
    const long long now = clusterClock();
    for (size_t i = 0; i < hdr.count; i++) {
        Gossip g;
        decodeGossip(buf, i, &g);
        const int flags = g.flags;
        if (cserver.verbosity == LL_DEBUG) {
            sds ci = representClusterNodeFlags(sdsempty(), static_cast<uint16_t>(flags));
            serverLog(LL_DEBUG, "GOSSIP %.40s %s:%d@%d %s", g.nodename, g.ip, g.port, g.cport, ci);
            sdsfree(ci);
        }
        clusterNode *node = clusterLookupNode(g.nodename);
        if (node != nullptr) {
            // Only masters' opinions count towards failure, and nobody can report this node to
            // itself.
            if (sender != nullptr && nodeIsMaster(sender) && node != myself) {
                if (flags & (CLUSTER_NODE_FAIL | CLUSTER_NODE_PFAIL)) {
                    if (clusterNodeAddFailureReport(node, sender))
                        serverLog(LL_VERBOSE, "Node %.40s reported node %.40s as not reachable.", sender->name,
                                  node->name);
                    // Runs for every failing mention, even when the report was already on record,
                    // so the verdict is weighed again each time.
                    markNodeAsFailingIfNeeded(node);
                } else if (clusterNodeDelFailureReport(node, sender)) {
                    serverLog(LL_VERBOSE, "Node %.40s reported node %.40s is back online.", sender->name, node->name);
                }
            }
            // A pong that others saw is accepted only while we have no ping of our own in flight
            // and nobody reports the node as failing. It spares us a ping without hiding a failure
            // that is being looked into.
            if (!(flags & (CLUSTER_NODE_FAIL | CLUSTER_NODE_PFAIL)) && node->ping_sent == 0 &&
                clusterNodeFailureReportsCount(node) == 0) {
                const long long pongtime = static_cast<long long>(g.pong_received) * 1000;
                // The time must be newer than ours and not too far ahead. With now at 100,000 a
                // pong time of 100,500 can pass, while 101,000 is dropped; otherwise a peer with a
                // fast clock could make a node look alive long after it went silent.
                if (pongtime <= now + kGossipPongSkewMs && pongtime > node->pong_received)
                    node->pong_received = pongtime;
            }
            // The address is replaced only if we can't reach the node while the sender can, and
            // the two addresses differ. A node that answers us keeps the address we have.
            if ((node->flags & (CLUSTER_NODE_FAIL | CLUSTER_NODE_PFAIL)) && node != myself &&
                !(flags & (CLUSTER_NODE_NOADDR | CLUSTER_NODE_FAIL | CLUSTER_NODE_PFAIL)) && addressOk(g.ip) &&
                (strcasecmp(node->ip, g.ip) != 0 || node->port != g.port || node->cport != g.cport)) {
                // The link we are reading stays: only a link to the old address goes.
                if (node->link != nullptr && node->link != link) freeClusterLink(node->link);
                memcpy(node->ip, g.ip, sizeof(g.ip));
                node->port = g.port;
                node->pport = g.pport;
                node->cport = g.cport;
                node->flags &= ~CLUSTER_NODE_NOADDR;
            }
        } else if (sender != nullptr && !(flags & CLUSTER_NODE_NOADDR) && nodeNameOk(g.nodename) &&
                   addressOk(g.ip) && !clusterBlacklistExists(g.nodename)) {
            // Only the flags that describe a peer: never ours ("myself"), nor our own handshake state.
            const int kept = flags & ~(CLUSTER_NODE_MYSELF | CLUSTER_NODE_HANDSHAKE | CLUSTER_NODE_MEET);
            // The node is created with the sender's view of its flags and gets its address before
            // it enters the table. Names on the blacklist were refused above, so gossip can't
            // bring those nodes back.
            node = createClusterNode(g.nodename, kept);
            memcpy(node->ip, g.ip, sizeof(g.ip));
            node->port = g.port;
            node->pport = g.pport;
            node->cport = g.cport;
            clusterAddNode(node);
        }
    }
}

// PING, PONG and MEET. Returns as clusterProcessPacket does.
int processPingPongMeet(clusterLink *link, const unsigned char *buf, const Header &hdr, clusterNode *sender) {
    // A ping or meet is answered first, then the handshake or a name mismatch on our own link is
    // settled, then the sender's role, slots and gossip are applied. Several paths free the link
    // and return 0, after which the caller must not touch it.
    const int type = hdr.type;
    if (type == CLUSTERMSG_TYPE_PING || type == CLUSTERMSG_TYPE_MEET) {
        serverLog(LL_DEBUG, "Ping packet received: %p", static_cast<void *>(link));
        // Without a configured address this node learns its own from the local end of the
        // connection. A MEET may replace an address already known, since its sender evidently
        // reached us there; a PING only fills in an empty one.
        if (g_pserver->cluster_announce_ip == nullptr && (type == CLUSTERMSG_TYPE_MEET || myself->ip[0] == '\0')) {
            char ip[NET_IP_STR_LEN];
            if (connSockName(link->conn, ip, sizeof(ip), nullptr) != -1 && strcmp(ip, myself->ip) != 0) {
                memcpy(myself->ip, ip, sizeof(ip));
                serverLog(LL_WARNING, "IP address for this node updated to %s", myself->ip);
                clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG);
            }
        }
        if (sender == nullptr && type == CLUSTERMSG_TYPE_MEET) {
            // The node is created without a name although the header holds one. Its real name is
            // accepted only when it answers on the link that we open to it, in the handshake
            // branch below.
            clusterNode *node = createClusterNode(nullptr, CLUSTER_NODE_HANDSHAKE);
            nodeIp2String(node->ip, link, hdr.myip);
            node->port = hdr.port;
            node->pport = hdr.pport;
            node->cport = hdr.cport;
            clusterAddNode(node);
            clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG);
            processGossipSection(buf, hdr, link);
        }
        // The answer goes to unknown senders too. A node being met needs this PONG to finish its
        // side of the handshake.
        clusterSendPing(link, CLUSTERMSG_TYPE_PONG);
    }
    serverLog(LL_DEBUG, "%s packet received: %p", type == CLUSTERMSG_TYPE_PING ? "ping" : "pong",
              static_cast<void *>(link));

    bool fPongOnly = false;  // a completed handshake: only the PONG bookkeeping remains
    // Only links that we opened have a node, so this branch handles the reply to our own first
    // PING or MEET.
    if (link->node != nullptr && nodeInHandshake(link->node)) {
        // The peer turns out to be a node we know under its real name, which makes the handshake
        // node a duplicate. The address must be taken over before the duplicate is deleted,
        // because that deletion frees the link the address is read from.
        if (sender != nullptr) {
            serverLog(LL_VERBOSE, "Handshake: we already know node %.40s, updating the address if needed.",
                      sender->name);
            if (nodeUpdateAddressIfNeeded(sender, link, hdr))
                clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG | CLUSTER_TODO_UPDATE_STATE);
            clusterDelNode(link->node);  // frees this link
            return 0;
        }
        // With an unusable name the node stays in handshake and is not renamed, so the name never
        // reaches the nodes file.
        if (!nodeNameOk(hdr.sender)) return 1;
        clusterRenameNode(link->node, hdr.sender);
        serverLog(LL_DEBUG, "Handshake with node %.40s completed.", link->node->name);
        link->node->flags &= ~CLUSTER_NODE_HANDSHAKE;
        // Only the two role bits are taken from the peer. The other flags describe our own view of
        // the node and must not be set from outside.
        link->node->flags |= hdr.flags & (CLUSTER_NODE_MASTER | CLUSTER_NODE_SLAVE);
        clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG);
        if (type != CLUSTERMSG_TYPE_PONG) return 1;
        fPongOnly = true;
    } else if (link->node != nullptr && memcmp(link->node->name, hdr.sender, CLUSTER_NAMELEN) != 0) {
        clusterNode *node = link->node;
        serverLog(LL_DEBUG, "PONG contains mismatching sender ID. About node %.40s added %d ms ago, having flags %d",
                  node->name, static_cast<int>(clusterClock() - node->ctime), node->flags);
        // Another node now answers at this address. Wiping the address and setting NOADDR stops us
        // from taking that node for the one we were looking for, until gossip or a message from it
        // brings a new address.
        node->flags |= CLUSTER_NODE_NOADDR;
        node->ip[0] = '\0';
        node->port = 0;
        node->pport = 0;
        node->cport = 0;
        freeClusterLink(link);
        clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG);
        return 0;
    }

    if (!fPongOnly && sender != nullptr) {
        // The bit is cleared and then copied from the header, so a peer can turn it off as well as
        // on. The other flags of the sender stay as they were.
        sender->flags = (sender->flags & ~CLUSTER_NODE_NOFAILOVER) | (hdr.flags & CLUSTER_NODE_NOFAILOVER);
        if (type == CLUSTERMSG_TYPE_PING && !nodeInHandshake(sender) && nodeUpdateAddressIfNeeded(sender, link, hdr))
            clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG | CLUSTER_TODO_UPDATE_STATE);
    }

    // The answer to our own ping. A ping_sent of 0 means that no ping is outstanding, and the
    // gossip code and clusterLinkConnectIfNeeded read it that way.
    if (link->node != nullptr && type == CLUSTERMSG_TYPE_PONG) {
        clusterNode *node = link->node;
        node->pong_received = clusterClock();
        node->ping_sent = 0;
        // PFAIL is only this node's suspicion, so one pong removes it. FAIL was agreed on or
        // announced by others, so clearNodeFailureIfNeeded decides whether it may go.
        if (nodeTimedOut(node)) {
            node->flags &= ~CLUSTER_NODE_PFAIL;
            clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG | CLUSTER_TODO_UPDATE_STATE);
        } else if (nodeFailed(node)) {
            clearNodeFailureIfNeeded(node);
        }
    }
    if (fPongOnly || sender == nullptr || nodeInHandshake(sender)) return 1;

    // The sender's role.
    static const char kNoMaster[CLUSTER_NAMELEN] = {};
    if (memcmp(hdr.slaveof, kNoMaster, CLUSTER_NAMELEN) == 0) {
        clusterSetNodeAsMaster(sender);
    } else {
        clusterNode *master = clusterLookupNode(hdr.slaveof);
        // A master that now says it follows someone has been demoted. Its slots are taken away
        // before the role changes, so that no slot stays assigned to a replica.
        if (nodeIsMaster(sender)) {
            clusterDelNodeSlots(sender);
            sender->flags &= ~(CLUSTER_NODE_MASTER | CLUSTER_NODE_MIGRATE_TO);
            sender->flags |= CLUSTER_NODE_SLAVE;
            clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG | CLUSTER_TODO_UPDATE_STATE);
        }
        // A node never follows itself, whatever it claims.
        if (master != nullptr && master != sender && sender->slaveof != master) {
            // The sender has to leave the list of its old master before slaveof is overwritten,
            // since that field is the only way from here to the old list.
            if (sender->slaveof != nullptr) clusterNodeRemoveSlave(sender->slaveof, sender);
            clusterNodeAddSlave(master, sender);
            sender->slaveof = master;
            clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG);
        }
    }

    // The slots it claims, for itself or for its master.
    clusterNode *sender_master = nodeIsMaster(sender) ? sender : sender->slaveof;
    // Compared before clusterUpdateSlotsConfigWith runs, so the loop below still knows that the
    // claim differed. A replica is measured against its master's slots, because that is what its
    // header carries.
    const bool dirty = sender_master != nullptr && memcmp(sender_master->slots, hdr.myslots, sizeof(hdr.myslots)) != 0;
    // Only a master's claim can change the slot table. A replica with a differing claim goes
    // straight to the check for outdated information.
    if (nodeIsMaster(sender) && dirty) clusterUpdateSlotsConfigWith(sender, hdr.configEpoch, hdr.myslots);
    if (dirty) {
        for (int j = 0; j < CLUSTER_SLOTS; j++) {
            if (!bitmapTestBit(hdr.myslots, j)) continue;
            clusterNode *owner = cs()->slots[j];
            if (owner == sender || owner == nullptr) continue;
            // The sender claims a slot whose owner here has a newer epoch. If it claims slot 100
            // with epoch 5 and our owner of slot 100 is at 7, it is sent an UPDATE about that
            // owner. One such message per packet is enough to start the correction, hence the
            // break.
            if (owner->configEpoch > hdr.configEpoch) {
                serverLog(LL_VERBOSE, "Node %.40s has old slots configuration, sending an UPDATE message about %.40s",
                          sender->name, owner->name);
                clusterSendUpdate(link, owner);
                break;
            }
        }
    }

    // Two masters must not share a configEpoch, because equal epochs can't settle who owns a
    // disputed slot. Both at 7, for example, is a collision.
    if (nodeIsMaster(myself) && nodeIsMaster(sender) && hdr.configEpoch == myself->configEpoch)
        clusterHandleConfigEpochCollision(sender);

    processGossipSection(buf, hdr, link);
    return 1;
}

}  // namespace

// ---- Links ----

clusterLink *createClusterLink(clusterNode *node) {
    serverAssert(GlobalLocksAcquired());
    clusterLink *link = new clusterLink();
    link->ctime = clusterClock();
    link->sndbuf = sdsempty();
    link->rcvbuf = static_cast<unsigned char *>(zmalloc(kRcvBufInitLen));
    link->rcvbuf_alloc = kRcvBufInitLen;
    link->node = node;
    // Each link must be registered here: installWriteHandler and freeClusterLink look it up with
    // at(), which throws for a link that is not in the map.
    g_links.emplace(link, g_nextLinkSerial++);
    return link;
}

// Callable from any thread that holds the global lock. On the main loop the link is gone on
// return; elsewhere it is only detached and lives on until the posted function runs.
void freeClusterLink(clusterLink *link) {
    serverAssert(GlobalLocksAcquired());
    if (onMainLoop()) {
        freeClusterLinkNow(link);
        return;
    }
    // The connection belongs to the main loop: leave the node now, so that it may get a new
    // link, and free there.
    if (link->node != nullptr && link->node->link == link) link->node->link = nullptr;
    // Handlers can still fire on the link until the posted free runs, and with the node cleared
    // they no longer act on behalf of it.
    link->node = nullptr;
    // Two threads may both ask for the same free before it happens. Both posts carry the same
    // serial, the first one deletes the link, and the second finds it dead and does nothing.
    const uint64_t serial = g_links.at(link);
    if (aePostFunction(mainLoop(), [link, serial] {
            if (linkAlive(link, serial)) freeClusterLinkNow(link);
        }) != AE_OK)
        serverPanic("Unable to post the free of a cluster link to the main loop");
}

void clusterAcceptHandler(aeEventLoop *, int fd, void *, int) {
    serverAssert(onMainLoop());
    // The listener's handler runs without the global lock; links live under it.
    aeAcquireLock();
    // During loading without a master no connection is taken. The test sits in the loop condition
    // instead of an early return, so the lock is still released at the end.
    const bool fHold = g_pserver->loading && getFirstMaster() == nullptr;
    for (int max = kMaxAcceptsPerCall; max > 0 && !fHold; max--) {
        char cip[NET_IP_STR_LEN];
        int cport;
        const int cfd = anetTcpAccept(serverTL->neterr, fd, cip, sizeof(cip), &cport);
        if (cfd == ANET_ERR) {
            // EWOULDBLOCK only means that the queue of waiting connections is empty, which is the
            // normal end of this loop.
            if (errno != EWOULDBLOCK) serverLog(LL_VERBOSE, "Error accepting cluster node: %s", serverTL->neterr);
            break;
        }
        // The bus has no authentication of its own: over TLS a peer must always show a
        // certificate from our CA, whatever tls-auth-clients allows clients.
        connection *conn =
            g_pserver->tls_cluster ? connCreateAcceptedTLS(cfd, TLS_CLIENT_AUTH_YES) : connCreateAcceptedSocket(cfd);
        if (connGetState(conn) != CONN_STATE_ACCEPTING) {
            serverLog(LL_VERBOSE, "Error creating an accepting connection for cluster node: %s",
                      connGetLastError(conn));
            connClose(conn);
            continue;
        }
        connNonBlock(conn);
        connEnableTcpNoDelay(conn);
        connKeepAlive(conn, static_cast<int>(g_pserver->cluster_node_timeout * 2));
        serverLog(LL_VERBOSE, "Accepting cluster node connection from %s:%d", cip, cport);
        if (connAccept(conn, clusterConnAcceptHandler) == C_ERR) {
            if (connGetState(conn) == CONN_STATE_ERROR)
                serverLog(LL_VERBOSE, "Error accepting cluster node connection: %s", connGetLastError(conn));
            connClose(conn);
        }
    }
    aeReleaseLock();
}

// Cuts the byte stream into messages. It reads the prefix first, then exactly the rest of that
// message, so rcvbuf never holds bytes of the next one. The loop goes on until the socket has
// nothing more, so one call can process several messages.
void clusterReadHandler(connection *conn) {
    clusterLink *link = static_cast<clusterLink *>(connGetPrivateData(conn));
    serverAssert(onMainLoop());
    unsigned char buf[kFixedLen];
    const uint64_t maxlen = maxMessageLength(g_pserver->proto_max_bulk_len);
    for (;;) {
        size_t readlen;
        if (link->rcvbuf_len < kPrefixLen) {
            // Asking for no more than the missing prefix bytes makes rcvbuf_len stop exactly at
            // kPrefixLen, and the check below depends on meeting that value.
            readlen = kPrefixLen - link->rcvbuf_len;
        } else {
            // The prefix is checked once, before anything is allocated for the announced length. A
            // stream that fails can't be brought back into step, so the link is dropped. The
            // subtraction below relies on an accepted length being no smaller than what has
            // already arrived.
            if (link->rcvbuf_len == kPrefixLen && checkPrefix(link->rcvbuf, maxlen) < 0) {
                serverLog(LL_WARNING, "Bad message length or signature received from Cluster bus.");
                freeClusterLink(link);
                return;
            }
            const size_t totlen = get32(link->rcvbuf + 4);
            readlen = std::min(totlen - link->rcvbuf_len, sizeof(buf));
        }

        const int nread = connRead(conn, buf, readlen);
        // A read of -1 on a connection that is still up means that no data is waiting. The part of
        // a message received so far stays in rcvbuf and the next call continues it.
        if (nread == -1 && connGetState(conn) == CONN_STATE_CONNECTED) return;  // nothing more for now
        if (nread <= 0) {
            serverLog(LL_DEBUG, "I/O error reading from node link: %s",
                      nread == 0 ? "connection closed" : connGetLastError(conn));
            freeClusterLink(link);
            return;
        }

        const size_t need = link->rcvbuf_len + static_cast<size_t>(nread);
        if (need > link->rcvbuf_alloc) {
            // Memory follows the bytes that really arrive, not the length a peer announces. A need
            // of 1500 with 1024 allocated gives 3000.
            const size_t newalloc = need < kRcvBufLinearGrowth ? need * 2 : need + kRcvBufLinearGrowth;
            link->rcvbuf = static_cast<unsigned char *>(zrealloc(link->rcvbuf, newalloc));
            link->rcvbuf_alloc = newalloc;
        }
        memcpy(link->rcvbuf + link->rcvbuf_len, buf, static_cast<size_t>(nread));
        link->rcvbuf_len = need;

        // The message is complete when the received length equals the announced one. It can't
        // overshoot, because readlen was capped to the remainder.
        if (link->rcvbuf_len >= kPrefixLen && link->rcvbuf_len == get32(link->rcvbuf + 4)) {
            // Zero means that the link was freed during processing, so neither link nor its buffer
            // may be used after that.
            if (!clusterProcessPacket(link)) return;
            // A large message leaves no large buffer behind.
            if (link->rcvbuf_alloc > kRcvBufInitLen) {
                zfree(link->rcvbuf);
                link->rcvbuf = static_cast<unsigned char *>(zmalloc(kRcvBufInitLen));
                link->rcvbuf_alloc = kRcvBufInitLen;
            }
            link->rcvbuf_len = 0;
        }
    }
}

void clusterLinkConnectIfNeeded(clusterNode *node, long long now) {
    serverAssert(onMainLoop());
    if (node->link != nullptr) return;
    clusterLink *link = createClusterLink(node);
    // A TLS link checks the peer's certificate and that it names the address dialled.
    link->conn = g_pserver->tls_cluster ? connCreateTLS() : connCreateSocket();
    connSetPrivateData(link->conn, link);
    // Dials from the first bind address, when one is configured, so that peers see the connection
    // come from it.
    const char *src = g_pserver->bindaddr_count > 0 ? g_pserver->bindaddr[0] : nullptr;
    if (connConnect(link->conn, node->ip, node->cport, src, clusterLinkConnectHandler) == C_ERR) {
        // Failure detection starts all the same.
        if (node->ping_sent == 0) node->ping_sent = now;
        serverLog(LL_DEBUG, "Unable to connect to Cluster Node [%s]:%d -> %s", node->ip, node->cport,
                  connGetLastError(link->conn));
        freeClusterLink(link);
        return;
    }
    // Set while the connection may still be in progress. Messages sent meanwhile gather in sndbuf,
    // and clusterLinkConnectHandler installs the write handler for them.
    node->link = link;
}

// ---- Sending ----

void clusterSendMessage(clusterLink *link, const unsigned char *msg, size_t len) {
    // Only queues the bytes; clusterWriteHandler does the sending. A null link is accepted and
    // ignored, so callers can pass node->link unchecked.
    serverAssert(GlobalLocksAcquired());
    if (link == nullptr) return;
    // The handler is needed only when the buffer goes from empty to filled, as a filled buffer on
    // a connected link already has one. The test must come before the append, which would make the
    // buffer non-empty.
    if (sdslen(link->sndbuf) == 0 && len != 0 && link->conn != nullptr &&
        connGetState(link->conn) == CONN_STATE_CONNECTED)
        installWriteHandler(link);
    link->sndbuf = sdscatlen(link->sndbuf, msg, len);
    // The type is read back from the encoded message. The count goes up per link, so a broadcast
    // to five linked nodes adds five.
    const uint16_t type = get16(msg + 12);
    if (type < CLUSTERMSG_TYPE_COUNT) cs()->stats_bus_messages_sent[type]++;
}

void clusterBroadcastMessage(const unsigned char *msg, size_t len) {
    dictIterator *di = dictGetSafeIterator(cs()->nodes);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        clusterNode *node = static_cast<clusterNode *>(dictGetVal(de));
        // Nodes in handshake are left out because their identity isn't confirmed yet. Nodes
        // without a link drop out in clusterSendMessage.
        if (node->flags & (CLUSTER_NODE_MYSELF | CLUSTER_NODE_HANDSHAKE)) continue;
        clusterSendMessage(node->link, msg, len);
    }
    dictReleaseIterator(di);
}

// Sends a PING, PONG or MEET with a gossip section: first randomly chosen nodes, then nodes in
// PFAIL. The buffer is sized by the plan's estimate, and the true entry count and length are
// written in at the end.
void clusterSendPing(clusterLink *link, int type) {
    clusterState *state = cs();
    const GossipPlan plan = planGossip(static_cast<long long>(dictSize(state->nodes)), state->stats_pfail_nodes);
    long long freshnodes = plan.freshnodes;
    const long long wanted = plan.wanted;
    const long long pfail_wanted = plan.pfail_wanted;
    const size_t estlen = plan.bytes;

    // The wait for an answer starts only for a PING on a link that has a node. PONG and MEET leave
    // ping_sent alone, and so does a PING sent back over an accepted link.
    if (link->node != nullptr && type == CLUSTERMSG_TYPE_PING) link->node->ping_sent = clusterClock();
    std::vector<unsigned char> buf = newMessage(type, estlen);

    std::vector<clusterNode *> added;
    // Random draws can keep hitting nodes that are skipped, so the attempts are limited. With 3
    // entries wanted, at most 9 draws are made and the message may go out with fewer.
    long long maxiterations = wanted * 3;
    while (freshnodes > 0 && static_cast<long long>(added.size()) < wanted && maxiterations-- > 0) {
        dictEntry *de = dictGetRandomKey(state->nodes);
        clusterNode *n = static_cast<clusterNode *>(dictGetVal(de));
        // Nodes in PFAIL are all added below.
        if (n == myself || nodeTimedOut(n)) continue;
        // A node that can't be gossiped about still uses up one of the fresh nodes. In a small
        // cluster this ends the loop early instead of drawing the same unusable nodes again.
        if ((n->flags & (CLUSTER_NODE_HANDSHAKE | CLUSTER_NODE_NOADDR)) || (n->link == nullptr && n->numslots == 0)) {
            freshnodes--;
            continue;
        }
        // A repeated draw costs one iteration but no fresh node, since this node was already
        // counted when it was added.
        if (std::find(added.begin(), added.end(), n) != added.end()) continue;
        setGossipEntry(buf.data(), added.size(), n);
        added.push_back(n);
        freshnodes--;
    }

    // Suspected nodes are all worth mentioning, because a failure is agreed on through these
    // reports and random selection could leave them out for a long time.
    if (pfail_wanted > 0) {
        long long pfail_added = 0;
        dictIterator *di = dictGetSafeIterator(state->nodes);
        dictEntry *de;
        // The limit also protects the buffer. The random part adds at most wanted entries and this
        // part at most pfail_wanted, even if more nodes are in PFAIL than the plan was made for.
        while ((de = dictNext(di)) != nullptr && pfail_added < pfail_wanted) {
            clusterNode *n = static_cast<clusterNode *>(dictGetVal(de));
            if ((n->flags & (CLUSTER_NODE_HANDSHAKE | CLUSTER_NODE_NOADDR)) || !nodeTimedOut(n)) continue;
            setGossipEntry(buf.data(), added.size(), n);
            added.push_back(n);
            pfail_added++;
        }
        dictReleaseIterator(di);
    }

    // Usually fewer entries fit the conditions than were planned. With 2 added, the message is the
    // header plus two entries, and the count and length that newMessage wrote are replaced to
    // match.
    const size_t totlen = kHeaderLen + kGossipLen * added.size();
    put16(buf.data() + 14, static_cast<uint16_t>(added.size()));
    put32(buf.data() + 4, static_cast<uint32_t>(totlen));
    clusterSendMessage(link, buf.data(), totlen);
}

// Tells other nodes about a change at once instead of waiting for their next ping.
// CLUSTER_BROADCAST_LOCAL_SLAVES narrows this to replicas close to this node; any other target
// reaches every linked node that is past its handshake.
void clusterBroadcastPong(int target) {
    dictIterator *di = dictGetSafeIterator(cs()->nodes);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        clusterNode *node = static_cast<clusterNode *>(dictGetVal(de));
        if (node->link == nullptr || node == myself || nodeInHandshake(node)) continue;
        if (target == CLUSTER_BROADCAST_LOCAL_SLAVES) {
            // Matches our own replicas, or, when this node is a replica, the others of the same
            // master. On a master myself->slaveof is null, and the preceding null test keeps that
            // from matching.
            const bool local_slave = nodeIsSlave(node) && node->slaveof != nullptr &&
                                     (node->slaveof == myself || node->slaveof == myself->slaveof);
            if (!local_slave) continue;
        }
        clusterSendPing(node->link, CLUSTERMSG_TYPE_PONG);
    }
    dictReleaseIterator(di);
}

// Receivers mark the named node as failed on the strength of this one message, without counting
// reports again, so it should be sent only once the failure is established.
void clusterSendFail(const char *nodename) {
    std::vector<unsigned char> buf = newMessage(CLUSTERMSG_TYPE_FAIL, kFailLen);
    encodeFail(buf.data(), nodename);
    clusterBroadcastMessage(buf.data(), kFailLen);
}

void clusterRequestFailoverAuth() {
    // Built without newMessage because a flag may still have to go into the header before it is
    // encoded.
    Header h = buildHeader(CLUSTERMSG_TYPE_FAILOVER_AUTH_REQUEST);
    h.totlen = static_cast<uint32_t>(kHeaderLen);
    // In a manual failover the master is up: the voters must be told that this is no mistake.
    if (cs()->mf_end != 0) h.mflags[0] |= CLUSTERMSG_FLAG0_FORCEACK;
    std::vector<unsigned char> buf(kHeaderLen, 0);
    encodeHeader(buf.data(), h);
    // The request goes to every node and not just to masters. The choice is made on return, where
    // clusterProcessPacket counts only votes from masters that hold slots.
    clusterBroadcastMessage(buf.data(), kHeaderLen);
}

void clusterSendFailoverAuth(clusterNode *node) {
    // The vote goes out on our own link to the node, not on the one the request came in on.
    // Without such a link no vote is sent.
    if (node->link == nullptr) return;
    std::vector<unsigned char> buf = newMessage(CLUSTERMSG_TYPE_FAILOVER_AUTH_ACK, kHeaderLen);
    clusterSendMessage(node->link, buf.data(), kHeaderLen);
}

void clusterSendMFStart(clusterNode *node) {
    if (node->link == nullptr) return;
    std::vector<unsigned char> buf = newMessage(CLUSTERMSG_TYPE_MFSTART, kHeaderLen);
    clusterSendMessage(node->link, buf.data(), kHeaderLen);
}

// Informs the peer about a third node: the body holds that node's name, epoch and slots, while the
// header describes this node as usual.
void clusterSendUpdate(clusterLink *link, clusterNode *node) {
    if (link == nullptr) return;
    std::vector<unsigned char> buf = newMessage(CLUSTERMSG_TYPE_UPDATE, kUpdateLen);
    Update u;
    u.configEpoch = node->configEpoch;
    memcpy(u.nodename, node->name, CLUSTER_NAMELEN);
    memcpy(u.slots, node->slots, sizeof(u.slots));
    encodeUpdate(buf.data(), u);
    clusterSendMessage(link, buf.data(), kUpdateLen);
}

void clusterSendPublish(clusterLink *link, qobj *channel, qobj *message) {
    serverAssert(GlobalLocksAcquired());
    // getDecodedObject returns a string form with a reference that belongs to us. Both references
    // are dropped at the end, whether or not the message was sent.
    qobj *ch = getDecodedObject(channel);
    qobj *msg = getDecodedObject(message);
    const uint64_t channel_len = sdslen(szFromObj(ch));
    const uint64_t message_len = sdslen(szFromObj(msg));
    // The lengths are added in 64 bits so that the sum can be compared with the limits before it
    // is narrowed. The length field in the header has only 32 bits.
    const uint64_t totlen = publishLength(channel_len, message_len);
    // Peers refuse a message longer than this; one that long is not sent at all.
    if (totlen <= maxMessageLength(g_pserver->proto_max_bulk_len) && totlen <= UINT32_MAX) {
        std::vector<unsigned char> buf = newMessage(CLUSTERMSG_TYPE_PUBLISH, totlen);
        encodePublish(buf.data(), szFromObj(ch), static_cast<uint32_t>(channel_len), szFromObj(msg),
                      static_cast<uint32_t>(message_len));
        // A null link means broadcast, here and in clusterSendModule.
        if (link != nullptr)
            clusterSendMessage(link, buf.data(), totlen);
        else
            clusterBroadcastMessage(buf.data(), totlen);
    }
    decrRefCount(ch);
    decrRefCount(msg);
}

// ---- Processing ----

void clusterSendModule(clusterLink *link, uint64_t module_id, uint8_t type, const unsigned char *payload,
                       uint32_t len) {
    serverAssert(GlobalLocksAcquired());
    const uint64_t totlen = moduleLength(len);
    // A payload close to the 32-bit limit would push the total past what the header can express,
    // so such a message is not sent.
    if (totlen > UINT32_MAX) return;
    std::vector<unsigned char> buf = newMessage(CLUSTERMSG_TYPE_MODULE, totlen);
    encodeModule(buf.data(), module_id, type, payload, len);
    if (link != nullptr)
        clusterSendMessage(link, buf.data(), totlen);
    else
        clusterBroadcastMessage(buf.data(), totlen);
}

int clusterSendModuleMessageToTarget(const char *target, uint64_t module_id, uint8_t type,
                                     const unsigned char *payload, uint32_t len) {
    // A null target leaves node null and so becomes a broadcast. A named target must be known and
    // linked, otherwise the caller gets C_ERR and nothing is queued.
    clusterNode *node = nullptr;
    if (target != nullptr) {
        node = clusterLookupNode(target);
        if (node == nullptr || node->link == nullptr) return C_ERR;
    }
    clusterSendModule(node != nullptr ? node->link : nullptr, module_id, type, payload, len);
    return C_OK;
}

// Handles the one complete message in rcvbuf. Checks come first, then the epochs and offset that
// every known sender's header carries, then the work for its type. Returns 0 if the link was freed
// and 1 otherwise, also for messages that were ignored.
int clusterProcessPacket(clusterLink *link) {
    serverAssert(onMainLoop());
    const unsigned char *buf = link->rcvbuf;
    const size_t received = link->rcvbuf_len;
    if (received < kPrefixLen + 8) return 1;  // too short to say even its type
    const uint32_t totlen = get32(buf + 4);
    const uint16_t type = get16(buf + 12);
    clusterState *state = cs();
    // Counted before the checks below, so the statistics include messages that are then dropped.
    // The bound protects the array from a type this node doesn't know.
    if (type < CLUSTERMSG_TYPE_COUNT) state->stats_bus_messages_received[type]++;
    serverLog(LL_DEBUG, "--- Processing packet of type %d, %lu bytes", type, static_cast<unsigned long>(totlen));

    if (totlen < 16 || totlen > received) return 1;
    if (get16(buf + 8) != 1) return 1;
    // Must pass before decodeHeader and the type branches, which read at fixed offsets and by
    // lengths found inside the message.
    if (!lengthValid(buf, totlen)) return 1;

    Header hdr;
    decodeHeader(buf, &hdr);
    clusterNode *sender = clusterLookupNode(hdr.sender);
    // Our own name on a message from elsewhere is a peer's mistake or a lie; it changes nothing.
    if (sender == myself) {
        serverLog(LL_VERBOSE, "Ignoring a cluster bus message that claims to come from this node");
        return 1;
    }
    if (sender != nullptr) sender->data_received = clusterClock();
    if (sender != nullptr && !nodeInHandshake(sender)) {
        // Epochs only move forward. A header with 6 lifts a current value of 4, and one with 3
        // changes nothing, so an old message arriving late can't undo a newer configuration.
        if (hdr.currentEpoch > state->currentEpoch) state->currentEpoch = hdr.currentEpoch;
        if (hdr.configEpoch > sender->configEpoch) {
            sender->configEpoch = hdr.configEpoch;
            clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG | CLUSTER_TODO_FSYNC_CONFIG);
        }
        // Unlike the epochs this is overwritten by every header, so it can also go down.
        sender->repl_offset = static_cast<long long>(hdr.offset);
        sender->repl_offset_time = clusterClock();
        // The offset at which our paused master stopped writing: the one the replica must reach.
        if (nodeIsSlave(myself) && myself->slaveof == sender && state->mf_end != 0 &&
            (hdr.mflags[0] & CLUSTERMSG_FLAG0_PAUSED) && state->mf_master_offset == -1) {
            // An mf_master_offset of -1 means not learned yet, so the first paused header sets the
            // target and later ones leave it in place.
            state->mf_master_offset = sender->repl_offset;
            clusterDoBeforeSleep(CLUSTER_TODO_HANDLE_MANUALFAILOVER);
            serverLog(LL_WARNING, "Received replication offset for paused master manual failover: %lld",
                      state->mf_master_offset);
        }
    }

    switch (type) {
    case CLUSTERMSG_TYPE_PING:
    case CLUSTERMSG_TYPE_PONG:
    case CLUSTERMSG_TYPE_MEET: return processPingPongMeet(link, buf, hdr, sender);
    case CLUSTERMSG_TYPE_FAIL: {
        // The name points into rcvbuf and has no terminator, which is why the log calls print it
        // with a width of 40.
        const char *name = failNodename(buf);
        if (sender == nullptr) {
            serverLog(LL_NOTICE, "Ignoring FAIL message from unknown node %.40s about %.40s", hdr.sender, name);
            return 1;
        }
        clusterNode *failing = clusterLookupNode(name);
        // A node already in FAIL keeps its original fail_time, and this node never marks itself as
        // failed on another's word.
        if (failing != nullptr && !(failing->flags & (CLUSTER_NODE_FAIL | CLUSTER_NODE_MYSELF))) {
            serverLog(LL_NOTICE, "FAIL message received from %.40s about %.40s", hdr.sender, name);
            failing->flags |= CLUSTER_NODE_FAIL;
            failing->fail_time = clusterClock();
            failing->flags &= ~CLUSTER_NODE_PFAIL;
            clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG | CLUSTER_TODO_UPDATE_STATE);
        }
        return 1;
    }
    case CLUSTERMSG_TYPE_PUBLISH: {
        if (sender == nullptr) return 1;
        // With no local subscriber the message could reach nobody, so the two string objects are
        // not even created.
        if (dictSize(g_pserver->pubsub_channels) == 0 && dictSize(g_pserver->pubsub_patterns) == 0) return 1;
        const uint32_t channel_len = get32(buf + kHeaderLen);
        const uint32_t message_len = get32(buf + kHeaderLen + 4);
        const char *data = reinterpret_cast<const char *>(buf + kPublishDataOffset);
        qobj *channel = createStringObject(data, channel_len);
        // The message text follows the channel name directly. For the channel "news" it begins at
        // data + 4.
        qobj *message = createStringObject(data + channel_len, message_len);
        pubsubPublishMessage(channel, message);
        decrRefCount(channel);
        decrRefCount(message);
        return 1;
    }
    case CLUSTERMSG_TYPE_FAILOVER_AUTH_REQUEST:
        if (sender != nullptr) clusterSendFailoverAuthIfNeeded(sender, hdr);
        return 1;
    case CLUSTERMSG_TYPE_FAILOVER_AUTH_ACK:
        // A vote counts only from a master with slots, and only if its epoch has reached the one
        // of our election. With failover_auth_epoch at 9, a late vote carrying 8 from an earlier
        // attempt is ignored.
        if (sender != nullptr && nodeIsMaster(sender) && sender->numslots > 0 &&
            hdr.currentEpoch >= state->failover_auth_epoch) {
            state->failover_auth_count++;
            clusterDoBeforeSleep(CLUSTER_TODO_HANDLE_FAILOVER);
        }
        return 1;
    case CLUSTERMSG_TYPE_UPDATE: {
        if (sender == nullptr) return 1;
        Update u;
        decodeUpdate(buf, &u);
        clusterNode *n = clusterLookupNode(u.nodename);
        // Equal or older information is dropped, so receiving the same UPDATE twice has no further
        // effect.
        if (n == nullptr || n->configEpoch >= u.configEpoch) return 1;
        if (n == myself) {
            serverLog(LL_WARNING, "Discarding UPDATE message about myself.");
            return 1;
        }
        // A node described as the owner of slots must be a master, so a replica is promoted here
        // before the slots are assigned to it.
        if (nodeIsSlave(n)) clusterSetNodeAsMaster(n);
        n->configEpoch = u.configEpoch;
        clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG | CLUSTER_TODO_FSYNC_CONFIG);
        clusterUpdateSlotsConfigWith(n, u.configEpoch, u.slots);
        return 1;
    }
    case CLUSTERMSG_TYPE_MFSTART:
        // Only a replica of this very node may ask it to pause its writes.
        if (sender == nullptr || sender->slaveof != myself) return 1;
        // Clears what an earlier attempt left behind and so has to come before the new values are
        // set.
        resetManualFailover();
        // With mf_end set, buildHeader on a master marks its headers as paused. The PING at the
        // end of this case therefore carries both the flag and the offset that the replica is
        // waiting for.
        state->mf_end = clusterClock() + kManualFailoverTimeoutMs;
        state->mf_slave = sender;
        pauseClientsFor(CLIENT_PAUSE_BY_MANUAL_FAILOVER, mstime() + kManualFailoverPauseMs, CLIENT_PAUSE_WRITE);
        serverLog(LL_WARNING, "Manual failover requested by replica %.40s.", sender->name);
        // The replica learns at once the offset at which writes stopped.
        clusterSendPing(link, CLUSTERMSG_TYPE_PING);
        return 1;
    case CLUSTERMSG_TYPE_MODULE:
        // Only a known node's messages reach modules, which take its name as the sender's id.
        if (sender == nullptr) return 1;
        // The payload is passed as a pointer into rcvbuf, which is reused for the next message, so
        // it is valid only during this call.
        moduleCallClusterReceivers(sender->name, moduleMessageId(buf), moduleMessageType(buf),
                                   buf + kModuleDataOffset, moduleMessageLength(buf));
        return 1;
    default: serverLog(LL_WARNING, "Received unknown packet type: %d", type); return 1;
    }
}
