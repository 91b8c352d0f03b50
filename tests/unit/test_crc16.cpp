/*
 * Checks the table-driven crc16 against known values and against a reference that works bit by
 * bit. One-byte strings cover the table, random strings the loop over it.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "crc16.h"

namespace {

// CRC-16/XMODEM one bit at a time.
uint16_t bitwiseCrc16(const std::string &s) {
    uint16_t crc = 0;
    for (unsigned char byte : s) {
        // The byte enters at the top of the register; each round shifts out the highest bit and
        // applies 0x1021 if it was set.
        crc ^= static_cast<uint16_t>(byte << 8);
        for (int i = 0; i < 8; i++) crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

}  // namespace

TEST(Crc16, CheckValueAndKnownSlots) {
    EXPECT_EQ(crc16("123456789", 9), 0x31C3);
    // Slots that every cluster peer computes for these keys.
    EXPECT_EQ(crc16("foo", 3) % 16384, 12182);
    EXPECT_EQ(crc16("bar", 3) % 16384, 5061);
}

TEST(Crc16, EmptyOrNegativeLengthIsZero) {
    EXPECT_EQ(crc16("abc", 0), 0);
    EXPECT_EQ(crc16("abc", -1), 0);
}

TEST(Crc16, TableAndStepsMatchBitwiseCrc) {
    // From a start of zero, the CRC of the single byte n is table entry n itself.
    for (int n = 0; n < 256; n++) EXPECT_EQ(crc16tab[n], bitwiseCrc16(std::string(1, static_cast<char>(n)))) << n;
    std::mt19937 gen(3);
    for (int iter = 0; iter < 100; iter++) {
        std::string s(gen() % 200, '\0');
        for (auto &ch : s) ch = static_cast<char>(gen());
        EXPECT_EQ(crc16(s.data(), static_cast<int>(s.size())), bitwiseCrc16(s));
    }
}
