/*
 * Checks nolocks_localtime, which fills a struct tm from a time, a zone offset and a daylight
 * flag. Fixed dates pin the leap rules, and random ones are compared with gmtime_r on a time
 * shifted by hand. The offset counts seconds west of UTC, so it is subtracted, while the flag adds
 * an hour.
 */
#include "localtime.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

namespace {

// tm_isdst is left out, since gmtime_r sets it to 0 whatever flag the other side was given.
void expectSameFields(const struct tm &got, const struct tm &want, time_t t) {
    EXPECT_EQ(got.tm_year, want.tm_year) << t;
    EXPECT_EQ(got.tm_mon, want.tm_mon) << t;
    EXPECT_EQ(got.tm_mday, want.tm_mday) << t;
    EXPECT_EQ(got.tm_yday, want.tm_yday) << t;
    EXPECT_EQ(got.tm_wday, want.tm_wday) << t;
    EXPECT_EQ(got.tm_hour, want.tm_hour) << t;
    EXPECT_EQ(got.tm_min, want.tm_min) << t;
    EXPECT_EQ(got.tm_sec, want.tm_sec) << t;
}

}  // namespace

TEST(NolocksLocaltime, EpochIsThursdayFirstOfJanuary1970) {
    struct tm tm {};
    nolocks_localtime(&tm, 0, 0, 0);
    EXPECT_EQ(tm.tm_year, 70);
    EXPECT_EQ(tm.tm_mon, 0);
    EXPECT_EQ(tm.tm_mday, 1);
    EXPECT_EQ(tm.tm_wday, 4);
    EXPECT_EQ(tm.tm_yday, 0);
    EXPECT_EQ(tm.tm_hour + tm.tm_min + tm.tm_sec, 0);
    EXPECT_EQ(tm.tm_isdst, 0);
}

TEST(NolocksLocaltime, LeapDaysFollowTheGregorianRule) {
    struct {
        time_t t;
        // tm_year counts from 1900 and tm_mon from 0, so 200, 2, 1 is 1 March 2100.
        int year, mon, mday;
    } cases[] = {
        {951782400, 100, 1, 29},   // 2000-02-29: a century divisible by 400 is leap
        {951868800, 100, 2, 1},    // 2000-03-01
        {4107542400, 200, 2, 1},   // 2100-03-01: the day after 2100-02-28, not leap
        {1709164800, 124, 1, 29},  // 2024-02-29
        {1735603200, 124, 11, 31}, // 2024-12-31, day 365 of a leap year
    };
    for (auto &c : cases) {
        struct tm tm {};
        nolocks_localtime(&tm, c.t, 0, 0);
        EXPECT_EQ(tm.tm_year, c.year) << c.t;
        EXPECT_EQ(tm.tm_mon, c.mon) << c.t;
        EXPECT_EQ(tm.tm_mday, c.mday) << c.t;
    }
}

TEST(NolocksLocaltime, AgreesWithGmtimeOfShiftedTimeOverRandomDates) {
    std::mt19937_64 rng(3);
    const time_t offsets[] = {0, 3600, -19800, 5 * 3600, -14 * 3600};
    for (int i = 0; i < 200000; i++) {
        time_t t = static_cast<time_t>(rng() % 8000000000ULL);  // 1970 to about 2223
        // Five offsets and two flags cycle at coprime lengths, so all ten pairs occur.
        time_t tz = offsets[i % 5];
        int dst = i % 2;
        struct tm got {}, want {};
        nolocks_localtime(&got, t, tz, dst);
        time_t shifted = t - tz + 3600 * dst;
        ASSERT_NE(gmtime_r(&shifted, &want), nullptr);
        expectSameFields(got, want, t);
        ASSERT_EQ(got.tm_isdst, dst);
        // Stops at the first wrong date instead of reporting up to 200000.
        if (HasFailure()) return;
    }
}

TEST(NolocksLocaltime, OffsetBeforeTheEpochGivesThePreviousDay) {
    // Midnight UTC at the epoch is 19:00 on 31 December 1969 five hours west.
    struct tm got {}, want {};
    nolocks_localtime(&got, 0, 5 * 3600, 0);
    // -18000 lies 68400 seconds into the previous day, so the day must be rounded down, not toward
    // zero.
    time_t shifted = -5 * 3600;
    gmtime_r(&shifted, &want);
    expectSameFields(got, want, 0);
    EXPECT_EQ(got.tm_year, 69);
    EXPECT_EQ(got.tm_hour, 19);
}
