/*
 * Checks the SHA-256 code against fixed digests, against OpenSSL on pseudo-random messages, and
 * against itself when input is split or a context is copied. The helpers run init, update and
 * final in that order and return lower-case hex for string comparison. Fixed generator seeds make
 * each run use the same messages.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>

#include "sha256.h"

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
std::string sha256Hex(const std::string &msg, size_t piece = SIZE_MAX) {
    SHA256_CTX ctx;
    sha256_init(&ctx);
    // For an empty message no update is made, and the digest rests on sha256_init and sha256_final
    // alone.
    for (size_t off = 0; off < msg.size(); off += piece) {
        size_t n = std::min(piece, msg.size() - off);
        sha256_update(&ctx, reinterpret_cast<const unsigned char *>(msg.data()) + off, n);
    }
    unsigned char digest[SHA256_DIGEST_SIZE];
    sha256_final(&ctx, digest);
    return hex(digest, sizeof(digest));
}

std::string opensslSha256Hex(const std::string &msg) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(msg.data(), msg.size(), digest, &len, EVP_sha256(), nullptr);
    return hex(digest, len);
}

}  // namespace

TEST(Sha256, FipsVectors) {
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(sha256Hex(std::string(1000000, 'a'), 1000),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Up to 55 bytes, the message and its nine or more padding bytes share one 64-byte block; 56 need
// a second. The range also covers the same edge at 119 and 183 bytes.
TEST(Sha256, EveryLengthAroundBlockAndPaddingBoundariesMatchesOpenssl) {
    std::mt19937 gen(19);
    std::string msg;
    for (size_t len = 0; len <= 200; len++) {
        EXPECT_EQ(sha256Hex(msg), opensslSha256Hex(msg)) << "len " << len;
        msg += static_cast<char>(gen());
    }
}

TEST(Sha256, SplitUpdatesGiveTheSameDigest) {
    std::string msg(333, '\0');
    std::mt19937 gen(23);
    for (auto &ch : msg) ch = static_cast<char>(gen());
    const std::string whole = sha256Hex(msg);
    // With 65-byte pieces the 333 bytes arrive as five full pieces and one of 8, so block ends
    // fall at a different place inside each piece.
    for (size_t piece : {1, 3, 63, 64, 65, 200}) EXPECT_EQ(sha256Hex(msg, piece), whole) << "piece " << piece;
}

TEST(Sha256, ACopyGoesOnFromWhereTheOriginalStood) {
    // The random-byte generator copies a context that has absorbed its key for every block.
    SHA256_CTX keyed;
    sha256_init(&keyed);
    sha256_update(&keyed, reinterpret_cast<const unsigned char *>("ab"), 2);
    unsigned char digest[SHA256_DIGEST_SIZE];
    // The second round fails if the first one changed keyed through a copy.
    for (int round = 0; round < 2; round++) {
        SHA256_CTX ctx = keyed;
        sha256_update(&ctx, reinterpret_cast<const unsigned char *>("c"), 1);
        sha256_final(&ctx, digest);
        EXPECT_EQ(hex(digest, sizeof(digest)), sha256Hex("abc")) << round;
        // Assigning over a finished context must replace all of its state; anything left from
        // "abc" would spoil the digest of "ab".
        ctx = keyed;
        sha256_final(&ctx, digest);
        EXPECT_EQ(hex(digest, sizeof(digest)), sha256Hex("ab")) << round;
    }
}
