/*
 * Checks that initialization selects the POSIX clock, and that its readings are microseconds of
 * CLOCK_MONOTONIC that do not run backwards.
 */
#include "monotonic.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>

TEST(Monotonic, InitSelectsThePosixClockOnce) {
    // Holds only while nothing in this process has called monotonicInit.
    EXPECT_EQ(getMonotonicUs, nullptr);
    const char *info = monotonicInit();
    EXPECT_STREQ(info, "POSIX clock_gettime");
    ASSERT_EQ(getMonotonicUs, &getMonotonicUs_posix);
    EXPECT_STREQ(monotonicInit(), "POSIX clock_gettime");
    EXPECT_EQ(getMonotonicUs, &getMonotonicUs_posix);
}

TEST(Monotonic, ReadsMicrosecondsOfTheMonotonicClock) {
    struct timespec before, after;
    clock_gettime(CLOCK_MONOTONIC, &before);
    monotime us = getMonotonicUs_posix();
    clock_gettime(CLOCK_MONOTONIC, &after);
    // Division drops the remainder: 2 s and 1999 ns give 2000001.
    monotime lo = before.tv_sec * 1000000ULL + before.tv_nsec / 1000;
    monotime hi = after.tv_sec * 1000000ULL + after.tv_nsec / 1000;
    EXPECT_GE(us, lo);
    EXPECT_LE(us, hi);

    monotime prev = getMonotonicUs_posix();
    for (int i = 0; i < 100000; i++) {
        monotime now = getMonotonicUs_posix();
        ASSERT_GE(now, prev);
        prev = now;
    }
}
