/*
 * Tests the little-endian, big-endian and native forms of the fast CRC routines for 64 and 16
 * bits. Slow bitwise functions play two parts: the init calls build the lookup tables from them,
 * and the tests take the expected results from them. The tables are built on first use and then
 * shared.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "crcspeed.h"

namespace {

// CRC-16/ARC (polynomial 0x8005 reflected, initial 0): a reflected 16-bit CRC with a
// published check value, to drive the 16-bit tables.
uint16_t bitwiseArc(uint16_t crc, const void *in, uint64_t len) {
    auto p = static_cast<const unsigned char *>(in);
    while (len--) {
        crc ^= *p++;
        // 0xA001 is 0x8005 with its 16 bits reversed, as shifting right requires.
        for (int i = 0; i < 8; i++) crc = static_cast<uint16_t>((crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1);
    }
    return crc;
}

uint64_t bitwiseCrc64Jones(uint64_t crc, const void *in, uint64_t len) {
    auto p = static_cast<const unsigned char *>(in);
    while (len--) {
        crc ^= *p++;
        for (int i = 0; i < 8; i++) crc = (crc & 1) ? (crc >> 1) ^ 0x95ac9329ac4bc9b5ULL : crc >> 1;
    }
    return crc;
}

// One set of tables for each form and width. A set fits only the routine whose init filled it,
// since the byte order is built into the entries.
struct Tables {
    uint64_t little64[8][256], big64[8][256];
    uint16_t little16[8][256], big16[8][256];
    uint64_t native64[8][256];
    uint16_t native16[8][256];
    Tables() {
        crcspeed64native_init(bitwiseCrc64Jones, native64);
        crcspeed16native_init(bitwiseArc, native16);
        crcspeed64little_init(bitwiseCrc64Jones, little64);
        crcspeed64big_init(bitwiseCrc64Jones, big64);
        crcspeed16little_init(bitwiseArc, little16);
        crcspeed16big_init(bitwiseArc, big16);
    }
};

const Tables &tables() {
    // Built once, on the first call; later calls return the same tables.
    static const Tables t;
    return t;
}

}  // namespace

TEST(CrcSpeed, CheckValuesInBothByteOrders) {
    const char *check = "123456789";
    // Both byte orders are called on whichever machine runs the test, and both must give the
    // published value there.
    EXPECT_EQ(crcspeed64little(tables().little64, 0, check, 9), 0xe9c6d914c4b8d9caULL);
    EXPECT_EQ(crcspeed64big(tables().big64, 0, check, 9), 0xe9c6d914c4b8d9caULL);
    EXPECT_EQ(crcspeed16little(tables().little16, 0, check, 9), 0xBB3D);
    EXPECT_EQ(crcspeed16big(tables().big16, 0, check, 9), 0xBB3D);
}

TEST(CrcSpeed, AllFormsMatchBitwiseOverEveryHeadAndTail) {
    std::mt19937 gen(9);
    std::vector<unsigned char> data(600);
    for (auto &b : data) b = static_cast<unsigned char>(gen());
    // The offsets move the start through all eight positions within a word. Lengths 0 and 7 are
    // less than one word, 8 is exactly one, and 17 and 511 leave remainders of 1 and 7.
    for (size_t off = 0; off < 8; off++)
        for (size_t len : {size_t(0), size_t(7), size_t(8), size_t(17), size_t(511)}) {
            const unsigned char *p = data.data() + off;
            // The generator gives 32 bits a call, so two draws fill the seed.
            uint64_t seed64 = (uint64_t(gen()) << 32) | gen();
            uint16_t seed16 = static_cast<uint16_t>(gen());
            uint64_t want64 = bitwiseCrc64Jones(seed64, p, len);
            uint16_t want16 = bitwiseArc(seed16, p, len);
            EXPECT_EQ(crcspeed64little(tables().little64, seed64, p, len), want64);
            EXPECT_EQ(crcspeed64big(tables().big64, seed64, p, len), want64);
            EXPECT_EQ(crcspeed64native(tables().native64, seed64, p, len), want64);
            EXPECT_EQ(crcspeed16little(tables().little16, seed16, p, len), want16);
            EXPECT_EQ(crcspeed16big(tables().big16, seed16, p, len), want16);
            EXPECT_EQ(crcspeed16native(tables().native16, seed16, p, len), want16);
        }
}
