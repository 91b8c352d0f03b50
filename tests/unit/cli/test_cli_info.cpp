// Reading integer fields out of an INFO text and the short human-readable sizes.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "cli_info.h"

namespace {

TEST(GetLongInfoField, ReadsTheFirstOccurrenceUpToTheLineEndOrAComma) {
    const char *info =
        "# Memory\r\nused_memory:1536\r\nused_memory_human:1.50K\r\n"
        "# Keyspace\r\ndb0:keys=10,expires=2,avg_ttl=0\r\ndb3:keys=5,expires=0\r\nlast:-7";
    struct Case {
        const char *field;
        long long want;
    } cases[] = {
        {"used_memory", 1536},   // the longer name after it is not reached
        {"db0:keys", 10},        // a keyspace line: stops at the ","
        {"db3:keys", 5},
        {"db1:keys", LLONG_MIN},  // absent
        {"last", -7},             // at the very end, no "\r"
        {"missing_field", LLONG_MIN},
    };
    for (const Case &c : cases) EXPECT_EQ(getLongInfoField(info, c.field), c.want) << c.field;
}

TEST(BytesToHuman, PicksTheUnitBelow1024OfTheNext) {
    struct Case {
        long long bytes;
        const char *want;
    } cases[] = {
        {0, "0B"},
        {1023, "1023B"},
        {1024, "1.00K"},
        {1536, "1.50K"},
        {1024LL * 1024 - 1, "1024.00K"},
        {1024LL * 1024, "1.00M"},
        {3LL << 30, "3.00G"},
        {2LL << 40, "2.00T"},
        {5LL << 50, "5.00P"},
        {1LL << 60, "1152921504606846976B"},  // beyond petabytes: the plain count
        {-1536, "-1.50K"},
        {-5, "-5B"},
        {LLONG_MIN, "-9223372036854775808B"},
    };
    for (const Case &c : cases) {
        char buf[64];
        bytesToHuman(buf, c.bytes, sizeof(buf));
        EXPECT_STREQ(buf, c.want) << c.bytes;
    }
}

TEST(BytesToHuman, NeverWritesPastTheBuffer) {
    char buf[5] = {'x', 'x', 'x', 'x', 'x'};
    bytesToHuman(buf, -1536, 4);
    EXPECT_STREQ(buf, "-1.");  // the sign takes one of the four bytes
    EXPECT_EQ(buf[4], 'x');
}

}  // namespace
