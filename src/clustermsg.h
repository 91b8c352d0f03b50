#pragma once
// The cluster bus message format: a fixed 2256-byte header followed by a body that depends on
// the type. Every field is written and read at its byte offset, integers big-endian (except
// the module id, which travels in the sender's memory order), so that no structure layout or
// host byte order leaks onto the wire. The length rules a received message must meet live
// here too, computed in 64 bits so that no pair of 32-bit lengths can wrap past them.
//
// Thread safety: pure functions on caller-owned buffers; any thread.

#include <cstddef>
#include <cstdint>

#define CLUSTERMSG_TYPE_PING 0
#define CLUSTERMSG_TYPE_PONG 1
#define CLUSTERMSG_TYPE_MEET 2
#define CLUSTERMSG_TYPE_FAIL 3
#define CLUSTERMSG_TYPE_PUBLISH 4
#define CLUSTERMSG_TYPE_FAILOVER_AUTH_REQUEST 5
#define CLUSTERMSG_TYPE_FAILOVER_AUTH_ACK 6
#define CLUSTERMSG_TYPE_UPDATE 7
#define CLUSTERMSG_TYPE_MFSTART 8
#define CLUSTERMSG_TYPE_MODULE 9

// mflags byte 0.
#define CLUSTERMSG_FLAG0_PAUSED (1 << 0)  // the sending master paused its clients for a manual failover
#define CLUSTERMSG_FLAG0_FORCEACK (1 << 1)  // acknowledge the auth request though the master is up

namespace clustermsg {

constexpr size_t kNameLen = 40;
constexpr size_t kIpLen = 46;
constexpr size_t kSlotsLen = 16384 / 8;

constexpr size_t kHeaderLen = 2256;
constexpr size_t kGossipLen = 104;
constexpr size_t kFailLen = kHeaderLen + kNameLen;  // 2296
constexpr size_t kUpdateLen = kHeaderLen + 8 + kNameLen + kSlotsLen;  // 4352
// The largest fixed form; every message buffer is at least this long.
constexpr size_t kFixedLen = kUpdateLen;
constexpr size_t kPublishDataOffset = kHeaderLen + 8;  // 2264
constexpr size_t kModuleDataOffset = kHeaderLen + 13;  // 2269
// The first 8 bytes (signature and total length) tell the reader how much to expect.
constexpr size_t kPrefixLen = 8;

struct Header {
    uint32_t totlen = 0;
    uint16_t ver = 1;
    uint16_t port = 0;
    uint16_t type = 0;
    uint16_t count = 0;
    uint64_t currentEpoch = 0;
    uint64_t configEpoch = 0;
    uint64_t offset = 0;
    char sender[kNameLen] = {};
    unsigned char myslots[kSlotsLen] = {};
    char slaveof[kNameLen] = {};  // all zero: none
    char myip[kIpLen] = {};  // always zero-terminated once decoded
    uint16_t pport = 0;
    uint16_t cport = 0;
    uint16_t flags = 0;
    uint8_t state = 0;
    uint8_t mflags[3] = {};
};

struct Gossip {
    char nodename[kNameLen] = {};
    uint32_t ping_sent = 0;  // seconds
    uint32_t pong_received = 0;  // seconds
    char ip[kIpLen] = {};  // always zero-terminated once decoded
    uint16_t port = 0;
    uint16_t cport = 0;
    uint16_t flags = 0;
    uint16_t pport = 0;
};

struct Update {
    uint64_t configEpoch = 0;
    char nodename[kNameLen] = {};
    unsigned char slots[kSlotsLen] = {};
};

// Big-endian integers at a byte position.
void put16(unsigned char *p, uint16_t v);
void put32(unsigned char *p, uint32_t v);
void put64(unsigned char *p, uint64_t v);
uint16_t get16(const unsigned char *p);
uint32_t get32(const unsigned char *p);
uint64_t get64(const unsigned char *p);

// Requires: buf holds at least kHeaderLen bytes. The signature is written by encodeHeader.
void encodeHeader(unsigned char *buf, const Header &h);
void decodeHeader(const unsigned char *buf, Header *h);
// Gossip entry i of a PING, PONG or MEET. Requires: buf holds kHeaderLen + (i + 1) * kGossipLen.
void encodeGossip(unsigned char *buf, size_t i, const Gossip &g);
void decodeGossip(const unsigned char *buf, size_t i, Gossip *g);
// FAIL: the failing node's name. Requires: buf holds kFailLen bytes.
void encodeFail(unsigned char *buf, const char *nodename);
const char *failNodename(const unsigned char *buf);
// UPDATE. Requires: buf holds kUpdateLen bytes.
void encodeUpdate(unsigned char *buf, const Update &u);
void decodeUpdate(const unsigned char *buf, Update *u);
// PUBLISH: both lengths, then the channel and message bytes. Requires: buf holds
// publishLength(channel_len, message_len) bytes.
void encodePublish(unsigned char *buf, const void *channel, uint32_t channel_len, const void *message,
                   uint32_t message_len);
// MODULE: the id in memory order, the length, the type, then the payload. Requires: buf holds
// moduleLength(len) bytes.
void encodeModule(unsigned char *buf, uint64_t module_id, uint8_t type, const void *payload, uint32_t len);
// A MODULE message's fields. Requires: the message passed lengthValid.
uint64_t moduleMessageId(const unsigned char *buf);
uint8_t moduleMessageType(const unsigned char *buf);
uint32_t moduleMessageLength(const unsigned char *buf);

uint64_t publishLength(uint64_t channel_len, uint64_t message_len);
uint64_t moduleLength(uint64_t len);

// The gossip a PING, PONG or MEET carries: about a tenth of the other known nodes (at least 3,
// at most the nodes that are neither the sender nor the receiver), plus every node in PFAIL.
// Both counts are at least 0 however few nodes are known; bytes is the room they need.
struct GossipPlan {
    long long freshnodes = 0;
    long long wanted = 0;
    long long pfail_wanted = 0;
    uint64_t bytes = 0;
};
GossipPlan planGossip(long long known_nodes, long long pfail_nodes);

// The most a peer may announce in the first 8 bytes: the largest PUBLISH or module message a
// node sends (two bulk strings of the largest allowed size).
uint64_t maxMessageLength(long long proto_max_bulk_len);

// The total length the first 8 bytes announce, or -1 when the signature is wrong, the length is
// below a header's or above max_len.
int64_t checkPrefix(const unsigned char *buf, uint64_t max_len);

// Whether a whole message of totlen bytes (all held in buf) meets its type's length rule.
// Types without a rule (10 and above) pass.
bool lengthValid(const unsigned char *buf, uint64_t totlen);

}  // namespace clustermsg
