/*
 * Compares crc64 with a published check value and with a bitwise reference, varying what a
 * word-at-a-time loop could get wrong: start alignment, length, seed and the split of the input.
 * The fixture fills the tables once before the first test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "crc64.h"

namespace {

class Crc64 : public ::testing::Test {
protected:
    static void SetUpTestSuite() { crc64_init(); }
};

const unsigned char kCheck[] = "123456789";
constexpr uint64_t kCheckValue = 0xe9c6d914c4b8d9caULL;

// Reflected CRC-64 one bit at a time, shifting right with the reversed polynomial.
uint64_t bitwiseCrc64(uint64_t crc, const unsigned char *p, size_t len) {
    uint64_t rpoly = 0;
    // Bit i moves to bit 63 - i, because this form shifts right.
    for (int i = 0; i < 64; i++)
        if (0xad93d23594c935a9ULL & (1ULL << i)) rpoly |= 1ULL << (63 - i);
    while (len--) {
        crc ^= *p++;
        for (int i = 0; i < 8; i++) crc = (crc & 1) ? (crc >> 1) ^ rpoly : crc >> 1;
    }
    return crc;
}

}  // namespace

TEST_F(Crc64, CheckValue) { EXPECT_EQ(crc64(0, kCheck, 9), kCheckValue); }

TEST_F(Crc64, PiecewiseAtEverySplitEqualsWhole) {
    for (int split = 0; split <= 9; split++)
        EXPECT_EQ(crc64(crc64(0, kCheck, split), kCheck + split, 9 - split), kCheckValue) << "split " << split;
    EXPECT_EQ(crc64(kCheckValue, kCheck, 0), kCheckValue);
}

TEST_F(Crc64, EveryStartAlignmentGivesTheSameValue) {
    // Aligned to 8, so that off is the true misalignment.
    alignas(8) unsigned char buf[64];
    for (int off = 0; off < 8; off++) {
        memcpy(buf + off, kCheck, 9);
        EXPECT_EQ(crc64(0, buf + off, 9), kCheckValue) << "offset " << off;
    }
}

TEST_F(Crc64, LongBuffersMatchBitwiseCrcAtEveryAlignment) {
    // Long enough to run the 8-byte loop many times, with every head and tail length.
    std::mt19937 gen(5);
    // The 16 extra bytes leave room for the largest offset, 7, behind the longest run.
    std::vector<unsigned char> data(4096 + 16);
    for (auto &b : data) b = static_cast<unsigned char>(gen());
    for (int off = 0; off < 8; off++)
        for (size_t len : {size_t(15), size_t(64), size_t(1001), size_t(4096)}) {
            // A seed other than zero also checks that the incoming CRC is mixed in correctly.
            uint64_t seed = gen();
            EXPECT_EQ(crc64(seed, data.data() + off, len), bitwiseCrc64(seed, data.data() + off, len))
                << "offset " << off << " len " << len;
        }
}
