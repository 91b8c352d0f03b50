/*
 * Compares siphash, which is SipHash-1-2 here, and its case-folding variant with a simple
 * reference written below. The reference is first held to known SipHash-2-4 results, and only its
 * round counts change when it then judges the tested code. The folding variant is checked through
 * the case-sensitive one: hashing mixed-case bytes must equal hashing the same bytes lowered by
 * hand.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "siphash.h"

namespace {

// A second, deliberately plain SipHash-c-d: pad the whole message first, then walk it word
// by word. Checked below against the published SipHash-2-4 vectors, then used with 1 and 2
// rounds as the reference.
uint64_t referenceSipHash(int c, int d, const std::vector<uint8_t> &msg, const uint8_t key[16]) {
    // Builds the word from single bytes, lowest first, so the result does not depend on the
    // machine's byte order or on the alignment of p.
    auto word = [](const uint8_t *p) {
        uint64_t w = 0;
        for (int i = 0; i < 8; i++) w |= uint64_t(p[i]) << (8 * i);
        return w;
    };
    auto rotl = [](uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
    uint64_t v[4] = {word(key) ^ 0x736f6d6570736575ULL, word(key + 8) ^ 0x646f72616e646f6dULL,
                     word(key) ^ 0x6c7967656e657261ULL, word(key + 8) ^ 0x7465646279746573ULL};
    auto round = [&]() {
        v[0] += v[1]; v[1] = rotl(v[1], 13); v[1] ^= v[0]; v[0] = rotl(v[0], 32);
        v[2] += v[3]; v[3] = rotl(v[3], 16); v[3] ^= v[2];
        v[0] += v[3]; v[3] = rotl(v[3], 21); v[3] ^= v[0];
        v[2] += v[1]; v[1] = rotl(v[1], 17); v[1] ^= v[2]; v[2] = rotl(v[2], 32);
    };
    // Zeros go in until one byte is missing from a multiple of 8, and the length byte then fills
    // the last word. A 15-byte message gets no zeros and ends at 16 bytes; an 8-byte one gets
    // seven zeros and also ends at 16.
    std::vector<uint8_t> padded(msg);
    while (padded.size() % 8 != 7) padded.push_back(0);
    // The cast keeps the length modulo 256, as SipHash defines it: a 299-byte message stores 43.
    padded.push_back(static_cast<uint8_t>(msg.size()));
    for (size_t off = 0; off < padded.size(); off += 8) {
        uint64_t m = word(&padded[off]);
        v[3] ^= m;
        for (int i = 0; i < c; i++) round();
        v[0] ^= m;
    }
    // Marks the end of input before the final rounds; without it they would be ordinary message
    // rounds.
    v[2] ^= 0xff;
    for (int i = 0; i < d; i++) round();
    return v[0] ^ v[1] ^ v[2] ^ v[3];
}

const uint8_t kSeqKey[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

std::vector<uint8_t> sequence(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(i);
    return v;
}

uint64_t hashOf(const std::string &s, const uint8_t *key, bool nocase) {
    auto p = reinterpret_cast<const uint8_t *>(s.data());
    return nocase ? siphash_nocase(p, s.size(), key) : siphash(p, s.size(), key);
}

}  // namespace

TEST(SipHash, ReferenceMatchesPublishedSipHash24Vectors) {
    EXPECT_EQ(referenceSipHash(2, 4, sequence(0), kSeqKey), 0x726fdb47dd0e0e31ULL);
    EXPECT_EQ(referenceSipHash(2, 4, sequence(15), kSeqKey), 0xa129ca6149be45e5ULL);
}

// Lengths 0 to 64 meet each remainder modulo 8 at least eight times, so every size of partial last
// word is compared.
TEST(SipHash, MatchesReferenceSipHash12AtEveryTailLength) {
    for (size_t len = 0; len <= 64; len++) {
        auto msg = sequence(len);
        EXPECT_EQ(siphash(msg.data(), len, kSeqKey), referenceSipHash(1, 2, msg, kSeqKey)) << "len " << len;
    }
}

TEST(SipHash, MatchesReferenceForRandomKeysInputsAndUnalignedPointers) {
    std::mt19937 gen(7);
    for (int iter = 0; iter < 200; iter++) {
        uint8_t key[16];
        for (auto &b : key) b = static_cast<uint8_t>(gen());
        // Starting up to 7 bytes into the buffer gives reads at varied alignments, while the
        // reference works on its own copy in msg.
        size_t skew = gen() % 8, len = gen() % 300;
        std::vector<uint8_t> buf(skew + len);
        for (auto &b : buf) b = static_cast<uint8_t>(gen());
        std::vector<uint8_t> msg(buf.begin() + skew, buf.end());
        EXPECT_EQ(siphash(buf.data() + skew, msg.size(), key), referenceSipHash(1, 2, msg, key));
    }
}

TEST(SipHash, KeyChangesTheHash) {
    uint8_t other[16];
    memcpy(other, kSeqKey, 16);
    // Flips one bit in the last key byte, so a hash that ignored the end of the key would fail.
    other[15] ^= 0x80;
    EXPECT_NE(hashOf("key", kSeqKey, false), hashOf("key", other, false));
}

TEST(SipHashNocase, FoldsOnlyAsciiLetters) {
    EXPECT_EQ(hashOf("GET", kSeqKey, true), hashOf("get", kSeqKey, true));
    EXPECT_NE(hashOf("GET", kSeqKey, false), hashOf("get", kSeqKey, false));
    EXPECT_EQ(hashOf("get", kSeqKey, true), hashOf("get", kSeqKey, false));
    EXPECT_EQ(hashOf("Config-SET_9 ABCDEFGHIJKLMNOPQRSTUVWXYZ", kSeqKey, true),
              hashOf("config-set_9 abcdefghijklmnopqrstuvwxyz", kSeqKey, false));
    // Bytes next to the letter ranges and Latin-1 capitals are left alone.
    EXPECT_NE(hashOf("@[", kSeqKey, true), hashOf("`{", kSeqKey, true));
    // These two bytes differ only by 0x20, as an ASCII letter's two cases do, so folding by
    // setting that bit without a range check would make them equal.
    EXPECT_NE(hashOf("\xC9", kSeqKey, true), hashOf("\xE9", kSeqKey, true));
}

TEST(SipHashNocase, EqualsCaseSensitiveHashOfLoweredBytes) {
    std::mt19937 gen(11);
    for (int iter = 0; iter < 200; iter++) {
        std::string s(gen() % 40, '\0');
        for (auto &ch : s) ch = static_cast<char>(gen());
        std::string lowered = s;
        // Bytes above 127 stay outside the range whether char is signed or not, so only the 26
        // ASCII capitals change.
        for (auto &ch : lowered)
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        EXPECT_EQ(hashOf(s, kSeqKey, true), hashOf(lowered, kSeqKey, false));
    }
}
