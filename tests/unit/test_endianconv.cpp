/*
 * Checks the byte-swapping helpers against fixed patterns: the value forms, the in-place forms at
 * eight successive offsets, and the ifbe forms, which swap on a big-endian host alone.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "endianconv.h"

TEST(EndianConv, IntrevReversesEveryByte) {
    EXPECT_EQ(intrev16(0x1122), 0x2211);
    EXPECT_EQ(intrev32(0x11223344u), 0x44332211u);
    EXPECT_EQ(intrev64(0x1122334455667788ULL), 0x8877665544332211ULL);
}

TEST(EndianConv, MemrevReversesInPlaceAtAnyAlignment) {
    unsigned char buf[16];
    // At offset 7 the eight-byte field and the byte checked behind it end exactly at buf[15], the
    // last one.
    for (int off = 0; off < 8; off++) {
        for (int i = 0; i < 16; i++) buf[i] = static_cast<unsigned char>(i);
        memrev64(buf + off);
        for (int i = 0; i < 8; i++) EXPECT_EQ(buf[off + i], off + 7 - i);
        EXPECT_EQ(buf[off + 8], off + 8);  // the byte after the field is untouched
        // The swap above left off+7 down to off+4 in front, so reversing four bytes gives off+4 up
        // to off+7; memrev16 then swaps the first two of those.
        memrev32(buf + off);
        const unsigned char want32[] = {static_cast<unsigned char>(off + 4), static_cast<unsigned char>(off + 5),
                                        static_cast<unsigned char>(off + 6), static_cast<unsigned char>(off + 7)};
        EXPECT_EQ(memcmp(buf + off, want32, 4), 0);
        memrev16(buf + off);
        EXPECT_EQ(buf[off], off + 5);
        EXPECT_EQ(buf[off + 1], off + 4);
    }
}

TEST(EndianConv, IfbeFormsConvertBetweenLittleEndianAndHost) {
    // A field stored little-endian reads back as its value after the ifbe step, on any host.
    const unsigned char stored[8] = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    uint64_t v64;
    memcpy(&v64, stored, 8);
    memrev64ifbe(&v64);
    EXPECT_EQ(v64, 0x1122334455667788ULL);
    uint32_t v32;
    memcpy(&v32, stored, 4);
    EXPECT_EQ(intrev32ifbe(v32), 0x55667788u);
    uint16_t v16;
    memcpy(&v16, stored, 2);
    EXPECT_EQ(intrev16ifbe(v16), 0x7788);
}
