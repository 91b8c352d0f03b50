// The cluster bus message format, field by field at its offsets.

#include "clustermsg.h"

#include <algorithm>
#include <cstring>

namespace clustermsg {

namespace {

// Turns cluster bus messages into bytes and back, holding no state between calls. A sender fills
// one caller-owned buffer with encodeHeader plus the encoder for its message type; these touch
// separate byte ranges, so either may run first. On receipt, checkPrefix needs only the first 8
// bytes and yields the announced length, and lengthValid then checks the whole message against its
// type. The decoders do no bounds checks, so those two tests have to come before them.
const unsigned char kSig[4] = {'Q', 'C', 'm', 'b'};

// Header offsets.
constexpr size_t kOffTotlen = 4;
constexpr size_t kOffVer = 8;
constexpr size_t kOffPort = 10;
constexpr size_t kOffType = 12;
constexpr size_t kOffCount = 14;
constexpr size_t kOffCurrentEpoch = 16;
constexpr size_t kOffConfigEpoch = 24;
constexpr size_t kOffOffset = 32;
constexpr size_t kOffSender = 40;
constexpr size_t kOffMyslots = 80;
constexpr size_t kOffSlaveof = 2128;
// The address takes 46 bytes and ends at 2214, but the next field starts at 2246. The 32 bytes
// between belong to no field and go out as zeros because encodeHeader clears the header first.
constexpr size_t kOffMyip = 2168;
constexpr size_t kOffPport = 2246;
constexpr size_t kOffCport = 2248;
constexpr size_t kOffFlags = 2250;
constexpr size_t kOffState = 2252;
constexpr size_t kOffMflags = 2253;

// Gossip entry offsets, from the entry's start.
constexpr size_t kGosName = 0;
constexpr size_t kGosPingSent = 40;
constexpr size_t kGosPongReceived = 44;
constexpr size_t kGosIp = 48;
constexpr size_t kGosPort = 94;
constexpr size_t kGosCport = 96;
constexpr size_t kGosFlags = 98;
constexpr size_t kGosPport = 100;

// Body offsets.
constexpr size_t kOffUpdateEpoch = kHeaderLen;
constexpr size_t kOffUpdateName = kHeaderLen + 8;
constexpr size_t kOffUpdateSlots = kHeaderLen + 8 + kNameLen;
constexpr size_t kOffPublishChannelLen = kHeaderLen;
constexpr size_t kOffPublishMessageLen = kHeaderLen + 4;
constexpr size_t kOffModuleId = kHeaderLen;
constexpr size_t kOffModuleLen = kHeaderLen + 8;
constexpr size_t kOffModuleType = kHeaderLen + 12;

// These tie the hand-written offsets to the public lengths, so moving a field without adjusting
// the sizes stops the build: 2253 + 3 = 2256, 2304 + 2048 = 4352 and 2268 + 1 = 2269.
static_assert(kOffMflags + 3 == kHeaderLen);
static_assert(kOffUpdateSlots + kSlotsLen == kUpdateLen);
static_assert(kOffModuleType + 1 == kModuleDataOffset);

// An address field read from the wire is always terminated, whatever the peer sent.
void copyIp(char *dst, const unsigned char *src) {
    memcpy(dst, src, kIpLen);
    // Only an address that fills all 46 bytes loses its last character; a shorter one already ends
    // earlier.
    dst[kIpLen - 1] = '\0';
}

}  // namespace

void put16(unsigned char *p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

void put32(unsigned char *p, uint32_t v) {
    // The shift falls 24, 16, 8, 0, so the most significant byte lands first: 0x01020304 is stored
    // as 01 02 03 04 on any host.
    for (int i = 0; i < 4; i++) p[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

void put64(unsigned char *p, uint64_t v) {
    for (int i = 0; i < 8; i++) p[i] = static_cast<unsigned char>(v >> (56 - 8 * i));
}

uint16_t get16(const unsigned char *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t get32(const unsigned char *p) {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v = (v << 8) | p[i];
    return v;
}

uint64_t get64(const unsigned char *p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v = (v << 8) | p[i];
    return v;
}

void encodeHeader(unsigned char *buf, const Header &h) {
    // Clearing first matters: the address is copied without its terminator, so the zeros here end
    // it, and stale buffer contents would otherwise go out in the unused bytes.
    memset(buf, 0, kHeaderLen);
    memcpy(buf, kSig, sizeof(kSig));
    put32(buf + kOffTotlen, h.totlen);
    put16(buf + kOffVer, h.ver);
    put16(buf + kOffPort, h.port);
    put16(buf + kOffType, h.type);
    put16(buf + kOffCount, h.count);
    put64(buf + kOffCurrentEpoch, h.currentEpoch);
    put64(buf + kOffConfigEpoch, h.configEpoch);
    put64(buf + kOffOffset, h.offset);
    memcpy(buf + kOffSender, h.sender, kNameLen);
    memcpy(buf + kOffMyslots, h.myslots, kSlotsLen);
    memcpy(buf + kOffSlaveof, h.slaveof, kNameLen);
    // At most 45 characters, so that the field stays terminated on the wire.
    memcpy(buf + kOffMyip, h.myip, strnlen(h.myip, kIpLen - 1));
    put16(buf + kOffPport, h.pport);
    put16(buf + kOffCport, h.cport);
    put16(buf + kOffFlags, h.flags);
    buf[kOffState] = h.state;
    memcpy(buf + kOffMflags, h.mflags, sizeof(h.mflags));
}

// Does not look at the signature, which is checkPrefix's job. The sender and slaveof names fill
// their 40-byte arrays with no terminator, so they must be handled by length, not as C strings.
void decodeHeader(const unsigned char *buf, Header *h) {
    h->totlen = get32(buf + kOffTotlen);
    h->ver = get16(buf + kOffVer);
    h->port = get16(buf + kOffPort);
    h->type = get16(buf + kOffType);
    h->count = get16(buf + kOffCount);
    h->currentEpoch = get64(buf + kOffCurrentEpoch);
    h->configEpoch = get64(buf + kOffConfigEpoch);
    h->offset = get64(buf + kOffOffset);
    memcpy(h->sender, buf + kOffSender, kNameLen);
    memcpy(h->myslots, buf + kOffMyslots, kSlotsLen);
    memcpy(h->slaveof, buf + kOffSlaveof, kNameLen);
    copyIp(h->myip, buf + kOffMyip);
    h->pport = get16(buf + kOffPport);
    h->cport = get16(buf + kOffCport);
    h->flags = get16(buf + kOffFlags);
    h->state = buf[kOffState];
    memcpy(h->mflags, buf + kOffMflags, sizeof(h->mflags));
}

void encodeGossip(unsigned char *buf, size_t i, const Gossip &g) {
    // Entries are packed right after the header: entry 2 starts at 2256 + 2 * 104 = 2464. Neither
    // i nor the buffer size is checked here.
    unsigned char *e = buf + kHeaderLen + i * kGossipLen;
    // Supplies the address terminator and zeroes the entry's last two bytes, 102 and 103, which no
    // field uses.
    memset(e, 0, kGossipLen);
    memcpy(e + kGosName, g.nodename, kNameLen);
    put32(e + kGosPingSent, g.ping_sent);
    put32(e + kGosPongReceived, g.pong_received);
    memcpy(e + kGosIp, g.ip, strnlen(g.ip, kIpLen - 1));
    put16(e + kGosPort, g.port);
    put16(e + kGosCport, g.cport);
    put16(e + kGosFlags, g.flags);
    put16(e + kGosPport, g.pport);
}

void decodeGossip(const unsigned char *buf, size_t i, Gossip *g) {
    const unsigned char *e = buf + kHeaderLen + i * kGossipLen;
    memcpy(g->nodename, e + kGosName, kNameLen);
    g->ping_sent = get32(e + kGosPingSent);
    g->pong_received = get32(e + kGosPongReceived);
    copyIp(g->ip, e + kGosIp);
    g->port = get16(e + kGosPort);
    g->cport = get16(e + kGosCport);
    g->flags = get16(e + kGosFlags);
    g->pport = get16(e + kGosPport);
}

void encodeFail(unsigned char *buf, const char *nodename) { memcpy(buf + kHeaderLen, nodename, kNameLen); }

// Returns a pointer into buf, not a copy: 40 bytes without a terminator, valid only as long as the
// buffer is.
const char *failNodename(const unsigned char *buf) { return reinterpret_cast<const char *>(buf + kHeaderLen); }

void encodeUpdate(unsigned char *buf, const Update &u) {
    put64(buf + kOffUpdateEpoch, u.configEpoch);
    memcpy(buf + kOffUpdateName, u.nodename, kNameLen);
    memcpy(buf + kOffUpdateSlots, u.slots, kSlotsLen);
}

void decodeUpdate(const unsigned char *buf, Update *u) {
    u->configEpoch = get64(buf + kOffUpdateEpoch);
    memcpy(u->nodename, buf + kOffUpdateName, kNameLen);
    memcpy(u->slots, buf + kOffUpdateSlots, kSlotsLen);
}

void encodePublish(unsigned char *buf, const void *channel, uint32_t channel_len, const void *message,
                   uint32_t message_len) {
    put32(buf + kOffPublishChannelLen, channel_len);
    put32(buf + kOffPublishMessageLen, message_len);
    // An empty part may come with a null pointer, which memcpy must not be given even for zero
    // bytes. The message follows the channel directly; only the stored lengths separate them.
    if (channel_len != 0) memcpy(buf + kPublishDataOffset, channel, channel_len);
    if (message_len != 0) memcpy(buf + kPublishDataOffset + channel_len, message, message_len);
}

void encodeModule(unsigned char *buf, uint64_t module_id, uint8_t type, const void *payload, uint32_t len) {
    memcpy(buf + kOffModuleId, &module_id, sizeof(module_id));
    put32(buf + kOffModuleLen, len);
    buf[kOffModuleType] = type;
    if (len != 0) memcpy(buf + kModuleDataOffset, payload, len);
}

uint64_t moduleMessageId(const unsigned char *buf) {
    uint64_t module_id;
    // Copied bytewise, mirroring encodeModule, so the id keeps its memory order and buf needs no
    // alignment.
    memcpy(&module_id, buf + kOffModuleId, sizeof(module_id));
    return module_id;
}

uint8_t moduleMessageType(const unsigned char *buf) { return buf[kOffModuleType]; }

uint32_t moduleMessageLength(const unsigned char *buf) { return get32(buf + kOffModuleLen); }

// The 64-bit parameters matter: channel and message lengths of 4294967295 and 1 give 4294969560,
// whereas a 32-bit sum would wrap to 2264 and match an empty PUBLISH.
uint64_t publishLength(uint64_t channel_len, uint64_t message_len) {
    return kPublishDataOffset + channel_len + message_len;
}

uint64_t moduleLength(uint64_t len) { return kModuleDataOffset + len; }

uint64_t maxMessageLength(long long proto_max_bulk_len) {
    // Zero or a negative limit counts as 0, so the cast cannot turn a negative value into a huge
    // one.
    const uint64_t bulk = proto_max_bulk_len > 0 ? static_cast<uint64_t>(proto_max_bulk_len) : 0;
    // Uses the module data offset because it is 5 bytes beyond PUBLISH's, so one bound covers both
    // forms.
    return kModuleDataOffset + 2 * bulk;
}

GossipPlan planGossip(long long known_nodes, long long pfail_nodes) {
    GossipPlan plan;
    // Leaves out the sender and the receiver; with fewer than two known nodes the clamp stops this
    // going negative.
    plan.freshnodes = std::max(known_nodes - 2, 0LL);
    // The cap is applied last, so it beats the minimum of 3: 4 known nodes give 2, 10 give 3 and
    // 100 give 10.
    plan.wanted = std::min(std::max(known_nodes / 10, 3LL), plan.freshnodes);
    plan.pfail_wanted = std::max(pfail_nodes, 0LL);
    // Neither count can be negative by now, so the cast is exact. With 100 known nodes and 2 in
    // PFAIL: 2256 + 104 * 12 = 3504.
    plan.bytes = kHeaderLen + kGossipLen * static_cast<uint64_t>(plan.wanted + plan.pfail_wanted);
    return plan;
}

// Reads 8 bytes and no more, so it can run before the rest arrives. The signed 64-bit result holds
// any 32-bit length and keeps -1 distinct.
int64_t checkPrefix(const unsigned char *buf, uint64_t max_len) {
    if (memcmp(buf, kSig, sizeof(kSig)) != 0) return -1;
    const uint64_t totlen = get32(buf + kOffTotlen);
    if (totlen < kHeaderLen || totlen > max_len) return -1;
    return static_cast<int64_t>(totlen);
}

bool lengthValid(const unsigned char *buf, uint64_t totlen) {
    // Must precede the reads of type and count, which lie inside the header.
    if (totlen < kHeaderLen) return false;
    const uint16_t type = get16(buf + kOffType);
    const uint64_t count = get16(buf + kOffCount);
    switch (type) {
    case CLUSTERMSG_TYPE_PING:
    case CLUSTERMSG_TYPE_PONG:
    // The count has to account for every byte: 3 entries need exactly 2256 + 312 = 2568, and
    // neither missing nor trailing bytes pass.
    case CLUSTERMSG_TYPE_MEET: return totlen == kHeaderLen + count * kGossipLen;
    case CLUSTERMSG_TYPE_FAIL: return totlen == kFailLen;
    case CLUSTERMSG_TYPE_PUBLISH:
        // The lengths sit in the body: a message too short to hold them breaks the rule.
        return totlen >= kPublishDataOffset &&
               totlen == publishLength(get32(buf + kOffPublishChannelLen), get32(buf + kOffPublishMessageLen));
    case CLUSTERMSG_TYPE_FAILOVER_AUTH_REQUEST:
    case CLUSTERMSG_TYPE_FAILOVER_AUTH_ACK:
    case CLUSTERMSG_TYPE_MFSTART: return totlen == kHeaderLen;
    case CLUSTERMSG_TYPE_UPDATE: return totlen == kUpdateLen;
    // The first test keeps the length read within the message, as && stops when it fails.
    case CLUSTERMSG_TYPE_MODULE: return totlen >= kModuleDataOffset && totlen == moduleLength(get32(buf + kOffModuleLen));
    default: return true;
    }
}

}  // namespace clustermsg
