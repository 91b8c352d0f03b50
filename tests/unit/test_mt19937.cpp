#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "mt19937-64.h"

// Must stay the first test of this file: it needs a generator nobody has seeded yet (ctest
// runs each test in its own process, and gtest runs them in file order otherwise).
TEST(Mt19937, UnseededGeneratorFollowsTheSeed5489Sequence) {
    std::mt19937_64 reference;  // default seed 5489, same seeding and tempering
    for (int i = 0; i < 1000; i++) ASSERT_EQ(genrand64_int64(), reference()) << "draw " << i;
}

TEST(Mt19937, SeedFromIntegerMatchesStandardEngineAcrossManyRefills) {
    init_genrand64(5489);
    unsigned long long x = 0;
    for (int i = 0; i < 10000; i++) x = genrand64_int64();
    EXPECT_EQ(x, 9981545732273789042ULL);  // the 10000th draw that C++ requires of mt19937_64

    std::mt19937_64 reference(0xdeadbeefcafef00dULL);
    init_genrand64(0xdeadbeefcafef00dULL);
    for (int i = 0; i < 2000; i++) ASSERT_EQ(genrand64_int64(), reference()) << "draw " << i;
}

TEST(Mt19937, SeedFromArrayMatchesPublishedOutputs) {
    unsigned long long init[4] = {0x12345ULL, 0x23456ULL, 0x34567ULL, 0x45678ULL};
    init_by_array64(init, 4);
    const unsigned long long expected[] = {7266447313870364031ULL, 4946485549665804864ULL,
                                           16945909448695747420ULL, 16394063075524226720ULL,
                                           4873882236456199058ULL};
    for (unsigned long long want : expected) EXPECT_EQ(genrand64_int64(), want);
}

TEST(Mt19937, NarrowerOutputsAreSlicesOfTheSameDraw) {
    for (int i = 0; i < 2000; i++) {
        init_genrand64(i);
        const unsigned long long x = genrand64_int64();
        init_genrand64(i);
        EXPECT_EQ(genrand64_int63(), static_cast<long long>(x >> 1));
        init_genrand64(i);
        const double r1 = genrand64_real1();
        EXPECT_TRUE(r1 >= 0.0 && r1 <= 1.0);
        EXPECT_DOUBLE_EQ(r1, static_cast<double>(x >> 11) / 9007199254740991.0);
        init_genrand64(i);
        const double r2 = genrand64_real2();
        EXPECT_TRUE(r2 >= 0.0 && r2 < 1.0);
        EXPECT_EQ(std::ldexp(r2, 53), static_cast<double>(x >> 11));
        init_genrand64(i);
        const double r3 = genrand64_real3();
        EXPECT_TRUE(r3 > 0.0 && r3 < 1.0);
        EXPECT_EQ(std::ldexp(r3, 52), static_cast<double>(x >> 12) + 0.5);
    }
}
