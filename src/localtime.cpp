#include "localtime.h"

namespace {

constexpr time_t kSecsPerDay = 60 * 60 * 24;

bool isLeapYear(time_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

}  // namespace

void nolocks_localtime(struct tm *tmp, time_t t, time_t tz, int dst) {
    t -= tz;
    t += 3600 * dst;

    // Floor division, so that local times before the epoch land on the previous day.
    time_t days = t / kSecsPerDay;
    time_t seconds = t % kSecsPerDay;
    if (seconds < 0) {
        seconds += kSecsPerDay;
        days--;
    }

    tmp->tm_isdst = dst;
    tmp->tm_hour = static_cast<int>(seconds / 3600);
    tmp->tm_min = static_cast<int>((seconds % 3600) / 60);
    tmp->tm_sec = static_cast<int>(seconds % 60);
    // 1 January 1970 was a Thursday.
    tmp->tm_wday = static_cast<int>(((days + 4) % 7 + 7) % 7);

    // Whole 400-year cycles (146097 days each) first, so that absurd times cannot spin
    // the year loop for long.
    constexpr time_t kDaysPer400Years = 146097;
    time_t year = 1970 + 400 * (days / kDaysPer400Years);
    days %= kDaysPer400Years;
    while (days < 0) {
        year--;
        days += isLeapYear(year) ? 366 : 365;
    }
    for (;;) {
        time_t daysThisYear = isLeapYear(year) ? 366 : 365;
        if (days < daysThisYear) break;
        days -= daysThisYear;
        year++;
    }
    tmp->tm_year = static_cast<int>(year - 1900);
    tmp->tm_yday = static_cast<int>(days);

    static const int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    tmp->tm_mon = 0;
    for (;;) {
        int len = kMonthDays[tmp->tm_mon] + (tmp->tm_mon == 1 && isLeapYear(year) ? 1 : 0);
        if (days < len) break;
        days -= len;
        tmp->tm_mon++;
    }
    tmp->tm_mday = static_cast<int>(days) + 1;
}
