// Writes the starting inputs of fuzz_cluster_bus into the directory named by its argument
// (emptied first): valid messages of each kind the bus processes, from the nodes of that
// target's cluster and from strangers, built with the product's own encoder.

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cluster.h"
#include "clustermsg.h"
#include "fuzz_cluster.h"

using namespace clustermsg;
using namespace fuzzcluster;

namespace {

// Link choices of the target's byte 0.
constexpr unsigned char kIncoming = 0, kLinkOfB = 1, kLinkOfE = 4;
constexpr char kStranger = 'f';

using Bytes = std::vector<unsigned char>;

// The slot range is inclusive at both ends, and a first slot above the last, as in 1 to 0, claims
// no slots at all. Every header starts out as a master's with equal epochs; callers change the
// fields that should differ.
Header header(int type, char sender, uint64_t configEpoch, int firstSlot, int lastSlot) {
    Header h;
    h.type = static_cast<uint16_t>(type);
    memcpy(h.sender, nodeName(sender).data(), kNameLen);
    h.currentEpoch = configEpoch;
    h.configEpoch = configEpoch;
    for (int j = firstSlot; j <= lastSlot; j++) bitmapSetBit(h.myslots, j);
    h.port = 30009;
    h.cport = 40009;
    h.flags = CLUSTER_NODE_MASTER;
    return h;
}

// Encodes into a buffer of at least `kFixedLen` bytes, then cuts it to `totlen`, so a message
// shorter than the fixed struct still has room while it is written. The header carries the real
// length, not the padded one.
Bytes message(Header h, size_t totlen) {
    Bytes buf(std::max(totlen, kFixedLen), 0);
    h.totlen = static_cast<uint32_t>(totlen);
    encodeHeader(buf.data(), h);
    buf.resize(totlen);
    return buf;
}

Gossip gossip(char name, int flags, int port) {
    Gossip g;
    memcpy(g.nodename, nodeName(name).data(), kNameLen);
    strcpy(g.ip, "127.0.0.1");
    g.port = static_cast<uint16_t>(port);
    g.cport = static_cast<uint16_t>(port + CLUSTER_PORT_INCR);
    g.flags = static_cast<uint16_t>(flags);
    g.pong_received = 1;
    return g;
}

// A PING, PONG or MEET with these gossip entries.
Bytes ping(Header h, const std::vector<Gossip> &entries) {
    // The entry count and the total length must agree with what follows: two entries give `count`
    // 2 and a length of `kHeaderLen` plus twice `kGossipLen`.
    h.count = static_cast<uint16_t>(entries.size());
    const size_t totlen = kHeaderLen + kGossipLen * entries.size();
    Bytes buf(std::max(totlen, kFixedLen), 0);
    h.totlen = static_cast<uint32_t>(totlen);
    encodeHeader(buf.data(), h);
    for (size_t i = 0; i < entries.size(); i++) encodeGossip(buf.data(), i, entries[i]);
    buf.resize(totlen);
    return buf;
}

Bytes publish(char sender, const std::string &channel, const std::string &text) {
    const size_t totlen = publishLength(channel.size(), text.size());
    // Asks for the padded size so that the buffer isn't cut before the channel and text are
    // written into it. That leaves the padded size in the header too.
    Bytes buf = message(header(CLUSTERMSG_TYPE_PUBLISH, sender, 2, 5461, 10922), std::max(totlen, kFixedLen));
    // Puts the true length over the padded one in the header's length field, to match the cut
    // below.
    put32(buf.data() + 4, static_cast<uint32_t>(totlen));
    encodePublish(buf.data(), channel.data(), static_cast<uint32_t>(channel.size()), text.data(),
                  static_cast<uint32_t>(text.size()));
    buf.resize(totlen);
    return buf;
}

Bytes fail(char sender, char about) {
    Bytes buf = message(header(CLUSTERMSG_TYPE_FAIL, sender, 2, 5461, 10922), kFailLen);
    encodeFail(buf.data(), nodeName(about).data());
    return buf;
}

Bytes update(char sender, char about, uint64_t epoch, int firstSlot, int lastSlot) {
    // The header speaks for the sender, with epoch 3 and slots 10923-16383, while the body speaks
    // for `about`, with its own epoch and slots.
    Bytes buf = message(header(CLUSTERMSG_TYPE_UPDATE, sender, 3, 10923, 16383), kUpdateLen);
    Update u;
    u.configEpoch = epoch;
    memcpy(u.nodename, nodeName(about).data(), kNameLen);
    for (int j = firstSlot; j <= lastSlot; j++) bitmapSetBit(u.slots, j);
    encodeUpdate(buf.data(), u);
    return buf;
}

void write(const std::filesystem::path &dir, const std::string &name, unsigned char link, unsigned char chunk,
           const std::vector<Bytes> &messages) {
    // Two control bytes come first, the link choice and the chunk size. The messages follow with
    // no separator, so only their own length fields show where one ends.
    std::string input{static_cast<char>(link), static_cast<char>(chunk)};
    for (const Bytes &m : messages) input.append(reinterpret_cast<const char *>(m.data()), m.size());
    writeSeed(dir, name, input);
}

}  // namespace

int main(int argc, char **argv) {
    const std::filesystem::path dir = seedDirectory(argc, argv);

    const Header fromB = header(CLUSTERMSG_TYPE_PING, kMasterB, 2, 5461, 10922);
    // One entry without flags, one reporting a suspected failure, and one about a node that is a
    // stranger to the cluster.
    const std::vector<Gossip> news = {gossip(kMasterC, 0, 30003), gossip(kReplicaD, CLUSTER_NODE_PFAIL, 30004),
                                      gossip(kStranger, CLUSTER_NODE_MASTER, 30006)};
    write(dir, "ping-gossip", kIncoming, 0, {ping(fromB, news)});

    // The range 1 to 0 is empty: a stranger claims no slots.
    Header meet = header(CLUSTERMSG_TYPE_MEET, kStranger, 0, 1, 0);
    strcpy(meet.myip, "127.0.0.1");
    write(dir, "meet-stranger", kIncoming, 0, {ping(meet, {gossip(kMasterB, CLUSTER_NODE_MASTER, 30002)})});

    Header pongStranger = header(CLUSTERMSG_TYPE_PONG, kStranger, 0, 1, 0);
    write(dir, "pong-ends-handshake", kLinkOfE, 0, {ping(pongStranger, {})});
    Header pongKnown = fromB;
    pongKnown.type = CLUSTERMSG_TYPE_PONG;
    write(dir, "pong-known-on-handshake", kLinkOfE, 0, {ping(pongKnown, {})});
    // The same bytes as in `pong-ends-handshake`, but on B's link, where the sender's name isn't
    // the one expected.
    write(dir, "pong-mismatch", kLinkOfB, 0, {ping(pongStranger, {})});

    // A replica that now follows another master, and a master whose claim is older than ours.
    Header replica = header(CLUSTERMSG_TYPE_PING, kReplicaD, 3, 10923, 16383);
    // The slots and epoch stay those given to `header`; the flag and `slaveof` are what turn the
    // sender into a replica of C.
    replica.flags = CLUSTER_NODE_SLAVE;
    memcpy(replica.slaveof, nodeName(kMasterC).data(), kNameLen);
    write(dir, "ping-replica-moves", kIncoming, 0, {ping(replica, {})});
    // B claims slots 0-100 with epoch 0, below the epoch 2 its other messages carry.
    write(dir, "ping-stale-claim", kIncoming, 0, {ping(header(CLUSTERMSG_TYPE_PING, kMasterB, 0, 0, 100), {})});

    write(dir, "publish", kIncoming, 0, {publish(kMasterB, "news", "hello")});
    write(dir, "fail", kIncoming, 0, {fail(kMasterB, kMasterC)});
    // C reports that B owns 0-5460 at epoch 7, higher than any other epoch in these seeds.
    write(dir, "update-takes-our-slots", kIncoming, 0, {update(kMasterC, kMasterB, 7, 0, 5460)});
    // Two messages back to back, arriving 7 bytes at a time.
    write(dir, "split-pair", kIncoming, 7, {ping(fromB, {}), publish(kMasterB, "news", "again")});
    return 0;
}
