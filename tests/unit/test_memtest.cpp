/*
 * Checks the memory test routines on ordinary heap memory. Region holds page-aligned words and a
 * copy of their first contents, so a test can tell whether the bytes came back. The fill routines
 * write two halves alike and the compare routines count words that differ from their partner in
 * the other half.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "memtest.h"

namespace {

// Page-aligned memory filled with a recognisable pattern.
struct Region {
    explicit Region(size_t bytes) : bytes(bytes) {
        void *p = nullptr;
        EXPECT_EQ(posix_memalign(&p, 4096, bytes), 0);
        words = static_cast<unsigned long *>(p);
        // The multiplier is odd, so the words all differ even when the product wraps, and
        // misplaced ones show.
        for (size_t j = 0; j < bytes / sizeof(unsigned long); j++) words[j] = 0x0123456789abcdefUL * (j + 1);
        original.assign(reinterpret_cast<unsigned char *>(words), reinterpret_cast<unsigned char *>(words) + bytes);
    }
    ~Region() { free(words); }
    // A copy would free the same memory twice.
    Region(const Region &) = delete;
    Region &operator=(const Region &) = delete;
    bool unchanged() const { return memcmp(words, original.data(), bytes) == 0; }

    const size_t bytes;
    unsigned long *words = nullptr;
    std::vector<unsigned char> original;
};

TEST(MemtestTest, PreservingTestPutsEveryByteBack) {
    // Two pages; three (odd: a piece of two, then the last two again); more than one piece
    // with an odd tail.
    for (size_t bytes : {size_t(8192), size_t(12288), size_t(MEMTEST_PRESERVING_PIECE) + 3 * 4096}) {
        Region r(bytes);
        EXPECT_EQ(memtest_preserving_test(r.words, bytes, 1), 0) << bytes;
        EXPECT_TRUE(r.unchanged()) << bytes;
    }
}

TEST(MemtestTest, PreservingTestSkipsRegionsItCannotSplit) {
    for (size_t bytes : {size_t(4096), size_t(8192 + 100)}) {
        Region r(bytes);
        // The 0 means no error was found, not that memory was tested: one page cannot give two
        // halves of whole pages, and 8292 bytes are not whole pages.
        EXPECT_EQ(memtest_preserving_test(r.words, bytes, 1), 0);
        EXPECT_TRUE(r.unchanged());
    }
}

TEST(MemtestTest, CompareFindsAHalfThatDiffers) {
    Region r(16384);
    memtest_fill_value(r.words, r.bytes, 0, ~0UL, 'S', 0);
    EXPECT_EQ(memtest_compare(r.words, r.bytes, 0), 0);
    EXPECT_EQ(r.words[0], 0UL);
    EXPECT_EQ(r.words[1], ~0UL);
    // Half of 16384 bytes is 1024 words, so this is word 1724, the partner of word 700.
    r.words[r.bytes / 16 + 700] ^= 1;  // one bit of the second half
    EXPECT_EQ(memtest_compare(r.words, r.bytes, 0), 1);
    // Each of the four passes counts the same bad word.
    EXPECT_EQ(memtest_compare_times(r.words, r.bytes, 1, 4, 0), 4);
}

TEST(MemtestTest, RandomFillIsTheSameEveryTimeAndFillsBothHalves) {
    Region a(8192), b(8192);
    memtest_fill_random(a.words, a.bytes, 0);
    memtest_fill_random(b.words, b.bytes, 0);
    EXPECT_EQ(memcmp(a.words, b.words, a.bytes), 0);
    EXPECT_EQ(memtest_compare(a.words, a.bytes, 0), 0);
    EXPECT_NE(a.words[0], a.words[1]);
}

TEST(MemtestTest, FillValueWidensSixteenBitPatterns) {
    Region r(8192);
    memtest_fill_value(r.words, r.bytes, 0xaaaa, 0x5555, 'C', 0);
    // The 16-bit pattern repeats four times in the 64-bit word.
    EXPECT_EQ(r.words[0], 0xaaaaaaaaaaaaaaaaUL);
    EXPECT_EQ(r.words[1], 0x5555555555555555UL);
}

TEST(MemtestTest, AddressingAndFullTestPassOnGoodMemory) {
    Region r(8192);
    EXPECT_EQ(memtest_addressing(r.words, r.bytes, 0), 0);
    EXPECT_EQ(r.words[5], reinterpret_cast<unsigned long>(&r.words[5]));
    EXPECT_EQ(memtest_test(r.words, r.bytes, 2, 0), 0UL);
}

}  // namespace
