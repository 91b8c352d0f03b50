/*
 * Checks the SHA-1 code against fixed digests, against OpenSSL on pseudo-random messages, and
 * against itself when the same bytes arrive in other pieces or through a copied context. The
 * helpers turn digests into lower-case hex, so they compare as strings and read well in a failure.
 * The generators have fixed seeds, so a failing input comes back on the next run.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>

#include "sha1.h"

namespace {

std::string hex(const unsigned char *d, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

// Hashes `msg` fed in pieces of at most `piece` bytes.
std::string sha1Hex(const std::string &msg, size_t piece = SIZE_MAX) {
    SHA1_CTX ctx;
    SHA1Init(&ctx);
    // An empty message skips the loop, so its digest comes from SHA1Init and SHA1Final alone. With
    // the default piece, off jumps from 0 to SIZE_MAX and the loop ends after one update.
    for (size_t off = 0; off < msg.size(); off += piece) {
        size_t n = std::min(piece, msg.size() - off);
        SHA1Update(&ctx, reinterpret_cast<const unsigned char *>(msg.data()) + off, static_cast<uint32_t>(n));
    }
    unsigned char digest[20];
    SHA1Final(digest, &ctx);
    return hex(digest, 20);
}

std::string opensslSha1Hex(const std::string &msg) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(msg.data(), msg.size(), digest, &len, EVP_sha1(), nullptr);
    return hex(digest, len);
}

}  // namespace

TEST(Sha1, FipsVectors) {
    EXPECT_EQ(sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(sha1Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    EXPECT_EQ(sha1Hex(std::string(1000000, 'a'), 1000), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

// Padding adds at least nine bytes, so 55 bytes still fit one 64-byte block while 56 spill into a
// second. Lengths 0 to 200 cross that edge several times.
TEST(Sha1, EveryLengthAroundBlockAndPaddingBoundariesMatchesOpenssl) {
    std::mt19937 gen(13);
    std::string msg;
    for (size_t len = 0; len <= 200; len++) {
        EXPECT_EQ(sha1Hex(msg), opensslSha1Hex(msg)) << "len " << len;
        msg += static_cast<char>(gen());
    }
}

TEST(Sha1, SplitUpdatesGiveTheSameDigest) {
    std::string msg(333, '\0');
    std::mt19937 gen(17);
    for (auto &ch : msg) ch = static_cast<char>(gen());
    const std::string whole = sha1Hex(msg);
    for (size_t piece : {1, 3, 63, 64, 65, 200}) EXPECT_EQ(sha1Hex(msg, piece), whole) << "piece " << piece;
}

TEST(Sha1, ACopyGoesOnFromWhereTheOriginalStood) {
    SHA1_CTX ctx;
    SHA1Init(&ctx);
    SHA1Update(&ctx, reinterpret_cast<const unsigned char *>("ab"), 2);
    SHA1_CTX copy = ctx;
    SHA1_CTX assigned;
    assigned = ctx;
    unsigned char digest[20];
    // The original goes last: had finishing either copy touched its state, its own digest would
    // come out wrong.
    for (SHA1_CTX *c : {&copy, &assigned, &ctx}) {
        SHA1Update(c, reinterpret_cast<const unsigned char *>("c"), 1);
        SHA1Final(digest, c);
        EXPECT_EQ(hex(digest, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
    }
    // A finished context starts again from SHA1Init.
    SHA1Init(&ctx);
    SHA1Final(digest, &ctx);
    EXPECT_EQ(hex(digest, 20), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}
