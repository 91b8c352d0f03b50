// The expiry arithmetic of the EXPIRE family and EXPIREMEMBER (a relative or absolute
// time in seconds or milliseconds becomes an absolute time in milliseconds, and any result
// outside the signed 64-bit range is refused instead of wrapping), and the active expire
// cycle and replica-local expiries run in-process on database 0.

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "clientpause.h"
#include "db.h"
#include "expire.h"
#include "networking.h"
#include "object.h"
#include "server.h"
#include "server_test_support.h"

// expire.cpp
bool expireTimeFromArg(long long basetime, long long n, int unit, long long *pwhen);
void rememberSlaveKeyWithExpire(quarvDb *db, qobj *key);
size_t getSlaveKeyWithExpireCount();
void flushSlaveKeysWithExpireList();

namespace {

constexpr int kSeconds = 0;
constexpr int kMilliseconds = 1;
constexpr long long kNow = 1765700000000LL;  // a Unix time in milliseconds

struct ExpireCase {
    const char *name;
    long long basetime;
    long long n;
    int unit;
    bool ok;
    long long when;  // checked only when ok
};

const ExpireCase kCases[] = {
    {"relative seconds", kNow, 10, kSeconds, true, kNow + 10000},
    {"relative milliseconds", kNow, 150, kMilliseconds, true, kNow + 150},
    {"absolute seconds", 0, 1700000000, kSeconds, true, 1700000000000LL},
    {"absolute milliseconds", 0, 1700000000123LL, kMilliseconds, true, 1700000000123LL},
    {"negative delay lands in the past", kNow, -1, kSeconds, true, kNow - 1000},
    {"negative absolute time", 0, -5, kSeconds, true, -5000},
    {"largest seconds that fit", 0, LLONG_MAX / 1000, kSeconds, true, LLONG_MAX / 1000 * 1000},
    {"largest milliseconds that fit", 0, LLONG_MAX, kMilliseconds, true, LLONG_MAX},
    // 18446744073709552 * 1000 is 2^64 + 384: a wrapping product would give 384 ms.
    {"product wrapping past 2^64", kNow, 18446744073709552LL, kSeconds, false, 0},
    {"product just past the range", 0, LLONG_MAX / 1000 + 1, kSeconds, false, 0},
    {"negative product past the range", 0, LLONG_MIN / 1000 - 1, kSeconds, false, 0},
    {"huge negative seconds", kNow, LLONG_MIN, kSeconds, false, 0},
    {"product fits but the sum does not", kNow, LLONG_MAX / 1000, kSeconds, false, 0},
    {"milliseconds sum past the top", kNow, LLONG_MAX - kNow + 1, kMilliseconds, false, 0},
    {"milliseconds sum past the bottom", -1, LLONG_MIN, kMilliseconds, false, 0},
};

TEST(ExpireTime, ConvertsOrRefusesOverflow) {
    for (const ExpireCase &tc : kCases) {
        SCOPED_TRACE(tc.name);
        long long when = 12345;
        const bool ok = expireTimeFromArg(tc.basetime, tc.n, tc.unit, &when);
        EXPECT_EQ(ok, tc.ok);
        if (tc.ok) {
            EXPECT_EQ(when, tc.when);
        }
    }
}

class ExpireCycleTest : public KeyspaceTest {
protected:
    void SetUp() override {
        KeyspaceTest::SetUp();
        hzSaved = g_pserver->hz.load();
    }
    void TearDown() override {
        g_pserver->hz.store(hzSaved);
        g_pserver->client_pause_type = CLIENT_PAUSE_OFF;
        flushSlaveKeysWithExpireList();
        KeyspaceTest::TearDown();
    }

    // Adds prefix0..prefix(n-1); when < 0 leaves them without an expiry.
    void addKeys(const std::string &prefix, int n, long long when) {
        for (int i = 0; i < n; i++) {
            const std::string name = prefix + std::to_string(i);
            qobj *key = createStringObject(name.data(), name.size());
            qobj *val = createStringObject("v", 1);
            setKey(nullptr, db, key, val);
            if (when >= 0) setExpire(nullptr, db, key, nullptr, when);
            decrRefCount(val);
            decrRefCount(key);
        }
    }
    bool exists(const std::string &name) {
        return lookupKeyReadWithFlags(db, str(name), LOOKUP_NOTOUCH | LOOKUP_NONOTIFY) != nullptr;
    }
    // Slow cycles until only `live` expiries are left; false when that never happens.
    bool drainSlow(size_t live) {
        for (int i = 0; i < 100000 && db->expireSize() > live; i++) activeExpireCycleCore(ACTIVE_EXPIRE_CYCLE_SLOW);
        return db->expireSize() == live;
    }

    int hzSaved = CONFIG_DEFAULT_HZ;
};

TEST_F(ExpireCycleTest, TimeBoundedCyclesResumeAndRemoveOnlyDueKeys) {
    // 500 cycles a second leave each slow cycle half a millisecond: far too little for all.
    g_pserver->hz.store(500);
    const long long now = mstime();
    addKeys("due:", 50000, now - 1000);
    addKeys("live:", 100, now + 3600 * 1000);
    addKeys("plain:", 100, -1);
    const long long expiredBefore = g_pserver->stat_expiredkeys;
    const long long capsBefore = g_pserver->stat_expired_time_cap_reached_count;

    activeExpireCycleCore(ACTIVE_EXPIRE_CYCLE_SLOW);
    EXPECT_GT(g_pserver->stat_expired_time_cap_reached_count, capsBefore);
    const size_t afterSlow = db->expireSize();
    ASSERT_GT(afterSlow, 100u);
    // A cycle that ran out of time lets the next fast cycle run.
    activeExpireCycleCore(ACTIVE_EXPIRE_CYCLE_FAST);
    EXPECT_LT(db->expireSize(), afterSlow);

    ASSERT_TRUE(drainSlow(100));
    EXPECT_EQ(g_pserver->stat_expiredkeys - expiredBefore, 50000);
    EXPECT_EQ(db->size(), 200u);
    for (int i = 0; i < 100; i++) {
        EXPECT_TRUE(exists("live:" + std::to_string(i)));
        EXPECT_TRUE(exists("plain:" + std::to_string(i)));
    }
    EXPECT_FALSE(exists("due:0"));
}

TEST_F(ExpireCycleTest, FastCycleWaitsForASlowOneThatRanOutAndPauseStopsBoth) {
    // A slow cycle over nothing finishes in time, so the fast cycle has no reason to run.
    activeExpireCycleCore(ACTIVE_EXPIRE_CYCLE_SLOW);
    addKeys("due:", 10, mstime() - 1000);
    activeExpireCycleCore(ACTIVE_EXPIRE_CYCLE_FAST);
    EXPECT_EQ(db->expireSize(), 10u);

    g_pserver->client_pause_type = CLIENT_PAUSE_ALL;
    g_pserver->client_pause_end_time = mstime() + 3600 * 1000;
    activeExpireCycleCore(ACTIVE_EXPIRE_CYCLE_SLOW);
    EXPECT_EQ(db->size(), 10u);

    g_pserver->client_pause_type = CLIENT_PAUSE_OFF;
    ASSERT_TRUE(drainSlow(0));
    EXPECT_EQ(db->size(), 0u);
}

TEST_F(ExpireCycleTest, ReplicaLocalExpiriesDeleteDueKeysAndForgetGoneOnes) {
    const long long now = mstime();
    addKeys("due", 1, now - 1000);
    addKeys("later", 1, now + 3600 * 1000);
    addKeys("gone", 1, now + 3600 * 1000);
    for (const char *name : {"due0", "later0", "gone0"}) {
        qobj *key = createStringObject(name, strlen(name));
        rememberSlaveKeyWithExpire(db, key);
        decrRefCount(key);
    }
    qobj *gone = createStringObject("gone0", 5);
    EXPECT_EQ(dbSyncDelete(db, gone), 1);
    decrRefCount(gone);
    EXPECT_EQ(getSlaveKeyWithExpireCount(), 3u);

    // Each call samples at random and stops after a few live keys: call until settled.
    for (int i = 0; i < 1000 && getSlaveKeyWithExpireCount() > 1; i++) expireSlaveKeys();
    EXPECT_EQ(getSlaveKeyWithExpireCount(), 1u);
    EXPECT_FALSE(exists("due0"));
    EXPECT_TRUE(exists("later0"));

    flushSlaveKeysWithExpireList();
    EXPECT_EQ(getSlaveKeyWithExpireCount(), 0u);
}

}  // namespace
