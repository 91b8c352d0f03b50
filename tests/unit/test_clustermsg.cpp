/*
 * Checks the byte layout of cluster bus messages and the rules that decide whether a received one
 * is well formed. Encoders write into zeroed buffers, and the tests read the result both at
 * literal offsets and through the decoders, because a round trip alone would still pass if both
 * sides shared a wrong offset. Messages with deliberately mismatched lengths are then built to
 * test the length rule, and the last tests cover the prefix check and the sizing of gossip. The
 * tests share no mutable state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "clustermsg.h"

using namespace clustermsg;

namespace {

std::vector<unsigned char> zeroed(size_t n) { return std::vector<unsigned char>(n, 0); }

// Fills the fields with values that betray a mistake: the multi-byte patterns have distinct bytes,
// so a swapped order shows, and the slot bitmap is marked in its first and last byte, so a wrong
// start or length shows. ver is left at its default. The total length is just a pattern and does
// not match the buffer.
Header sampleHeader() {
    Header h;
    h.totlen = 0x01020304;
    h.port = 7001;
    h.type = CLUSTERMSG_TYPE_PONG;
    h.count = 3;
    h.currentEpoch = 0x1122334455667788ULL;
    h.configEpoch = 42;
    h.offset = 0xAABBCCDDEEFF0011ULL;
    memset(h.sender, 'a', sizeof(h.sender));
    h.myslots[0] = 0x81;
    h.myslots[kSlotsLen - 1] = 0x7E;
    memset(h.slaveof, 'b', sizeof(h.slaveof));
    strcpy(h.myip, "10.0.0.1");
    h.pport = 6379;
    h.cport = 17001;
    h.flags = 0x0203;
    h.state = 1;
    h.mflags[0] = CLUSTERMSG_FLAG0_PAUSED | CLUSTERMSG_FLAG0_FORCEACK;
    return h;
}

TEST(ClusterMsgTest, HeaderFieldsSitAtTheirOffsetsBigEndian) {
    auto buf = zeroed(kHeaderLen);
    encodeHeader(buf.data(), sampleHeader());
    const unsigned char *b = buf.data();
    // The signature is not set in the Header; encodeHeader writes it by itself.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(b), 4), "QCmb");
    const unsigned char totlen[] = {1, 2, 3, 4};
    EXPECT_EQ(memcmp(b + 4, totlen, 4), 0);
    EXPECT_EQ(b[8], 0);  // ver 1
    // sampleHeader never sets ver, so this also checks the default of 1.
    EXPECT_EQ(b[9], 1);
    EXPECT_EQ(get16(b + 10), 7001);
    EXPECT_EQ(b[13], CLUSTERMSG_TYPE_PONG);
    EXPECT_EQ(b[15], 3);
    EXPECT_EQ(b[16], 0x11);  // currentEpoch, most significant byte first
    EXPECT_EQ(b[23], 0x88);
    EXPECT_EQ(b[31], 42);
    EXPECT_EQ(b[32], 0xAA);
    EXPECT_EQ(b[40], 'a');
    EXPECT_EQ(b[79], 'a');
    EXPECT_EQ(b[80], 0x81);
    // The bitmap runs from 80 for 2048 bytes, so its last byte is at 80 + 2047 = 2127 and the next
    // field starts at 2128.
    EXPECT_EQ(b[2127], 0x7E);
    EXPECT_EQ(b[2128], 'b');
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(b + 2168)), "10.0.0.1");
    EXPECT_EQ(get16(b + 2246), 6379);
    EXPECT_EQ(get16(b + 2248), 17001);
    EXPECT_EQ(b[2250], 0x02);
    EXPECT_EQ(b[2251], 0x03);
    EXPECT_EQ(b[2252], 1);
    // Both flag bits together, PAUSED and FORCEACK, give 3 in the first of the mflags bytes.
    EXPECT_EQ(b[2253], 3);
    // The gap begins where the 46-byte address ends, 2168 + 46 = 2214, and runs up to pport at
    // 2246.
    for (size_t i = 2214; i < 2246; i++) EXPECT_EQ(b[i], 0) << i;  // unused, zero
}

TEST(ClusterMsgTest, HeaderRoundTrips) {
    auto buf = zeroed(kHeaderLen);
    const Header in = sampleHeader();
    encodeHeader(buf.data(), in);
    Header out;
    decodeHeader(buf.data(), &out);
    EXPECT_EQ(out.totlen, in.totlen);
    EXPECT_EQ(out.ver, 1);
    EXPECT_EQ(out.port, in.port);
    EXPECT_EQ(out.type, in.type);
    EXPECT_EQ(out.count, in.count);
    EXPECT_EQ(out.currentEpoch, in.currentEpoch);
    EXPECT_EQ(out.configEpoch, in.configEpoch);
    EXPECT_EQ(out.offset, in.offset);
    EXPECT_EQ(memcmp(out.sender, in.sender, kNameLen), 0);
    EXPECT_EQ(memcmp(out.myslots, in.myslots, kSlotsLen), 0);
    EXPECT_EQ(memcmp(out.slaveof, in.slaveof, kNameLen), 0);
    EXPECT_STREQ(out.myip, in.myip);
    EXPECT_EQ(out.pport, in.pport);
    EXPECT_EQ(out.cport, in.cport);
    EXPECT_EQ(out.flags, in.flags);
    EXPECT_EQ(out.state, in.state);
    EXPECT_EQ(out.mflags[0], in.mflags[0]);
}

// The address fields come from a peer and may be filled to the last byte. The decoders must end
// the string inside the field, giving up its last character: 46 bytes of 'x' become a string of
// 45. Without that, strlen would run on past the array.
TEST(ClusterMsgTest, AnAddressWithoutTerminatorIsCutWhenDecoded) {
    auto buf = zeroed(kHeaderLen + kGossipLen);
    encodeHeader(buf.data(), Header());
    memset(buf.data() + 2168, 'x', kIpLen);  // a peer's address field with no zero byte
    memset(buf.data() + kHeaderLen + 48, 'y', kIpLen);
    Header h;
    decodeHeader(buf.data(), &h);
    EXPECT_EQ(strlen(h.myip), kIpLen - 1);
    Gossip g;
    decodeGossip(buf.data(), 0, &g);
    EXPECT_EQ(strlen(g.ip), kIpLen - 1);
}

TEST(ClusterMsgTest, GossipEntriesSitAfterTheHeaderAndRoundTrip) {
    auto buf = zeroed(kHeaderLen + 2 * kGossipLen);
    Gossip in;
    memset(in.nodename, 'c', kNameLen);
    // The first and last bytes differ, so the checks at 40 and 43 catch a reversed byte order.
    in.ping_sent = 0x01000002;
    in.pong_received = 7;
    strcpy(in.ip, "::1");
    in.port = 7002;
    in.cport = 17002;
    in.flags = 4;
    in.pport = 6380;
    // Written as entry 1, not 0, so that the index arithmetic is tested: the entry starts at 2256
    // + 104 = 2360.
    encodeGossip(buf.data(), 1, in);
    const unsigned char *e = buf.data() + kHeaderLen + kGossipLen;
    EXPECT_EQ(buf[kHeaderLen], 0);  // entry 0 untouched
    EXPECT_EQ(e[0], 'c');
    EXPECT_EQ(e[40], 0x01);
    EXPECT_EQ(e[43], 0x02);
    EXPECT_EQ(get32(e + 44), 7u);
    EXPECT_STREQ(reinterpret_cast<const char *>(e + 48), "::1");
    EXPECT_EQ(get16(e + 94), 7002);
    EXPECT_EQ(get16(e + 96), 17002);
    EXPECT_EQ(get16(e + 98), 4);
    EXPECT_EQ(get16(e + 100), 6380);
    Gossip out;
    decodeGossip(buf.data(), 1, &out);
    EXPECT_EQ(memcmp(out.nodename, in.nodename, kNameLen), 0);
    EXPECT_EQ(out.ping_sent, in.ping_sent);
    EXPECT_EQ(out.pong_received, in.pong_received);
    EXPECT_STREQ(out.ip, "::1");
    EXPECT_EQ(out.port, in.port);
    EXPECT_EQ(out.cport, in.cport);
    EXPECT_EQ(out.flags, in.flags);
    EXPECT_EQ(out.pport, in.pport);
}

TEST(ClusterMsgTest, BodiesRoundTripAtTheirOffsets) {
    auto buf = zeroed(kFixedLen);
    Update in;
    in.configEpoch = 0x0102030405060708ULL;
    memset(in.nodename, 'd', kNameLen);
    // A single bit away from the start of the bitmap, which itself begins at 2304, after the
    // 8-byte epoch and the 40-byte name.
    in.slots[5] = 0x10;
    encodeUpdate(buf.data(), in);
    EXPECT_EQ(buf[2256], 0x01);
    EXPECT_EQ(buf[2263], 0x08);
    EXPECT_EQ(buf[2264], 'd');
    EXPECT_EQ(buf[2304 + 5], 0x10);
    Update out;
    decodeUpdate(buf.data(), &out);
    EXPECT_EQ(out.configEpoch, in.configEpoch);
    EXPECT_EQ(memcmp(out.nodename, in.nodename, kNameLen), 0);
    EXPECT_EQ(memcmp(out.slots, in.slots, kSlotsLen), 0);

    // Reuses the buffer, so the FAIL name overwrites the UPDATE body. The name has no terminator
    // on the wire and old 'd' bytes still follow it, so the string is built with kNameLen.
    encodeFail(buf.data(), "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee");
    EXPECT_EQ(std::string(failNodename(buf.data()), kNameLen), std::string(40, 'e'));

    // The two lengths come first, then channel and message with nothing between them: "chmsg" can
    // be split only by the first length, 2. The whole message takes 2264 + 5 = 2269 bytes.
    auto pub = zeroed(publishLength(2, 3));
    encodePublish(pub.data(), "ch", 2, "msg", 3);
    EXPECT_EQ(get32(pub.data() + 2256), 2u);
    EXPECT_EQ(get32(pub.data() + 2260), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(pub.data() + 2264), 5), "chmsg");

    auto mod = zeroed(moduleLength(4));
    const uint64_t id = 0x0102030405060708ULL;
    encodeModule(mod.data(), id, 9, "abcd", 4);
    uint64_t idOnWire;
    // Copied out whole instead of checked byte by byte, because the id is not converted to big
    // endian and its bytes depend on the host.
    memcpy(&idOnWire, mod.data() + 2256, 8);
    EXPECT_EQ(idOnWire, id);  // the sender's own memory order
    EXPECT_EQ(get32(mod.data() + 2264), 4u);
    EXPECT_EQ(mod[2268], 9);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(mod.data() + 2269), 4), "abcd");
    EXPECT_EQ(moduleMessageId(mod.data()), id);
    EXPECT_EQ(moduleMessageType(mod.data()), 9);
    EXPECT_EQ(moduleMessageLength(mod.data()), 4u);
    // The type is a whole byte: 255 is a type like any other.
    encodeModule(mod.data(), id, 255, "abcd", 4);
    // Read through a signed char, this byte would come back as -1.
    EXPECT_EQ(moduleMessageType(mod.data()), 255);
}

// A message of totlen bytes whose type, count and body lengths are as given.
std::vector<unsigned char> message(uint16_t type, uint64_t totlen, uint16_t count = 0, uint32_t len1 = 0,
                                   uint32_t len2 = 0) {
    // The buffer is never smaller than kFixedLen, even when totlen is, so the header and the
    // length fields written below stay inside it. A short message is thus refused for its
    // announced length, while its memory is still there to read.
    auto buf = zeroed(std::max<uint64_t>(totlen, kFixedLen));
    Header h;
    h.type = type;
    h.count = count;
    h.totlen = static_cast<uint32_t>(totlen);
    encodeHeader(buf.data(), h);
    // The lengths are put in raw, without the body encoders, so that a case can announce lengths
    // that disagree with totlen.
    if (type == CLUSTERMSG_TYPE_PUBLISH) {
        put32(buf.data() + 2256, len1);
        put32(buf.data() + 2260, len2);
    } else if (type == CLUSTERMSG_TYPE_MODULE) {
        put32(buf.data() + 2264, len1);
    }
    return buf;
}

// Most types are tried at a length that fits and at one that does not. A gossip message must be
// 2256 + count * 104 bytes, so two entries need 2464 and a message of 2360 is refused. Types
// without a rule still need a full header: 2256 passes and 2255 fails, and their count is ignored.
TEST(ClusterMsgTest, EachTypeIsHeldToItsLengthRule) {
    struct Case {
        const char *what;
        uint16_t type;
        uint64_t totlen;
        uint16_t count;
        uint32_t len1, len2;
        bool valid;
    };
    const Case cases[] = {
        {"ping without gossip", CLUSTERMSG_TYPE_PING, 2256, 0, 0, 0, true},
        {"ping whose count wants more", CLUSTERMSG_TYPE_PING, 2256, 1, 0, 0, false},
        {"pong with two entries", CLUSTERMSG_TYPE_PONG, 2256 + 208, 2, 0, 0, true},
        {"meet one entry short", CLUSTERMSG_TYPE_MEET, 2256 + 104, 2, 0, 0, false},
        {"fail", CLUSTERMSG_TYPE_FAIL, 2296, 0, 0, 0, true},
        {"fail too long", CLUSTERMSG_TYPE_FAIL, 2297, 0, 0, 0, false},
        {"publish", CLUSTERMSG_TYPE_PUBLISH, 2264 + 5, 0, 2, 3, true},
        {"publish lengths off by one", CLUSTERMSG_TYPE_PUBLISH, 2264 + 5, 0, 2, 4, false},
        // 0xFFFFFFF0 + 0x15 wraps to 5 in 32 bits, which would match a 2269-byte message.
        {"publish lengths wrapping in 32 bits", CLUSTERMSG_TYPE_PUBLISH, 2264 + 5, 0, 0xFFFFFFF0u, 0x15u, false},
        {"publish too short for its lengths", CLUSTERMSG_TYPE_PUBLISH, 2260, 0, 0, 0, false},
        {"auth request", CLUSTERMSG_TYPE_FAILOVER_AUTH_REQUEST, 2256, 0, 0, 0, true},
        {"auth ack with a body", CLUSTERMSG_TYPE_FAILOVER_AUTH_ACK, 2260, 0, 0, 0, false},
        {"update", CLUSTERMSG_TYPE_UPDATE, 4352, 0, 0, 0, true},
        {"update short", CLUSTERMSG_TYPE_UPDATE, 4351, 0, 0, 0, false},
        {"mfstart", CLUSTERMSG_TYPE_MFSTART, 2256, 0, 0, 0, true},
        {"module", CLUSTERMSG_TYPE_MODULE, 2269 + 7, 0, 7, 0, true},
        // 2269 + 0xFFFFFFF7 wraps to 2260 in 32 bits.
        {"module length wrapping in 32 bits", CLUSTERMSG_TYPE_MODULE, 2260, 0, 0xFFFFFFF7u, 0, false},
        {"module too short for its length", CLUSTERMSG_TYPE_MODULE, 2268, 0, 0, 0, false},
        {"type 10 has no rule", 10, 2256, 5, 0, 0, true},
        {"type 255 has no rule", 255, 3000, 0, 0, 0, true},
        {"below a header", 10, 2255, 0, 0, 0, false},
    };
    for (const Case &c : cases) {
        auto buf = message(c.type, c.totlen, c.count, c.len1, c.len2);
        EXPECT_EQ(lengthValid(buf.data(), c.totlen), c.valid) << c.what;
    }
}

TEST(ClusterMsgTest, ThePrefixAnnouncesALengthWithinBounds) {
    // Room for two bulks of the largest size, such as a channel and a message, plus the 2269 bytes
    // that precede a module payload: 1073744093 in all.
    const uint64_t cap = maxMessageLength(512LL * 1024 * 1024);
    EXPECT_EQ(cap, 2269ULL + 2ULL * 512 * 1024 * 1024);  // above 32 bits' worth of one bulk
    struct Case {
        const char *sig;
        uint32_t totlen;
        uint64_t max;
        int64_t want;
    };
    // Both ends are inclusive: 2256, a bare header, and a length equal to max are accepted, and
    // one byte beyond either gives -1. The signature is matched with its case.
    const Case cases[] = {
        {"QCmb", 2256, cap, 2256},
        {"QCmb", 2255, cap, -1},
        {"QCmc", 2256, cap, -1},
        {"qcmb", 4352, cap, -1},
        {"QCmb", 0xFFFFFFFFu, 1000000, -1},
        {"QCmb", 1000000, 1000000, 1000000},
        {"QCmb", 1000001, 1000000, -1},
    };
    for (const Case &c : cases) {
        // The prefix is the signature followed by the big-endian total length, enough to reject a
        // message before the rest of it is there.
        unsigned char p[kPrefixLen];
        memcpy(p, c.sig, 4);
        put32(p + 4, c.totlen);
        EXPECT_EQ(checkPrefix(p, c.max), c.want) << c.sig << " " << c.totlen;
    }
}

// freshnodes is known - 2, held at 0 when fewer than two nodes are known. wanted is a tenth of
// known, raised to 3 and then capped at freshnodes. For 40 known and 1 failing that is 38 fresh, 4
// wanted and 2256 + (4 + 1) * 104 bytes. For 4 known the minimum of 3 is cut to 2.
TEST(ClusterMsgTest, GossipCountsNeverGoNegative) {
    struct Case {
        long long known, pfail;
        // Signed, so that a count that slipped below zero would show as negative and not as a huge
        // number.
        long long freshnodes, wanted;
        uint64_t bytes;
    };
    const Case cases[] = {
        {1, 0, 0, 0, 2256},  // alone: nobody to gossip about
        {1, 2, 0, 0, 2256 + 2 * 104},
        {2, 0, 0, 0, 2256},
        {5, 0, 3, 3, 2256 + 3 * 104},
        {4, 0, 2, 2, 2256 + 2 * 104},
        {40, 1, 38, 4, 2256 + 5 * 104},
        {100, 0, 98, 10, 2256 + 10 * 104},
        {3, -1, 1, 1, 2256 + 104},  // a negative PFAIL count adds nothing
    };
    for (const Case &c : cases) {
        const GossipPlan plan = planGossip(c.known, c.pfail);
        EXPECT_EQ(plan.freshnodes, c.freshnodes) << c.known;
        EXPECT_EQ(plan.wanted, c.wanted) << c.known;
        EXPECT_EQ(plan.bytes, c.bytes) << c.known;
    }
}

}  // namespace
