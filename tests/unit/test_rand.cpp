/*
 * Checks that quarvLrand48 draws the same numbers as the C library's lrand48 after equal seeding,
 * and that seeding again restarts its sequence.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "rand.h"

TEST(Rand48, MatchesPosixLrand48ForTheSameSeed) {
    for (long seed : {0L, 1L, 12345L, -1L, 0x7fffffffL, -2147483648L}) {
        srand48(seed);
        // srand48 uses only the low 32 bits of its argument, so the cast loses nothing.
        quarvSrand48(static_cast<int32_t>(seed));
        for (int i = 0; i < 1000; i++) ASSERT_EQ(quarvLrand48(), lrand48()) << "seed " << seed << " draw " << i;
    }
}

TEST(Rand48, ReseedingRestartsTheSequence) {
    quarvSrand48(42);
    int32_t first[5];
    for (auto &v : first) v = quarvLrand48();
    for (int i = 0; i < 100; i++) quarvLrand48();
    quarvSrand48(42);
    for (int32_t v : first) EXPECT_EQ(quarvLrand48(), v);
}
