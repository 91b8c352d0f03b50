/*
 * Tests the set that holds expiry entries and the entry type itself, without a database behind
 * them. The fixture makes the key strings and keeps them until the test ends, and the entries are
 * built on those strings. Set tests call key() once per insertion, so m_keys[i] is the key of
 * entry i and later lookups go by that index. The first group covers growth, enumeration, random
 * visits and copying of the set, the second an entry that also carries expiries for members of its
 * key.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "expire.h"
#include "semiorderedset.h"
#include "db.h"
#include "server.h"

namespace {

typedef semiorderedset<expireEntry, sdsview, true> expireset;

// Keys owned by the test, standing in for the database's stored keys.
class ExpireSetTest : public ::testing::Test {
protected:
    // The member index's table asks the server's memory policy before it grows.
    static void SetUpTestSuite() {
        // The server state is global to the process, so it is made only if nothing before this
        // suite has done so.
        if (g_pserver == nullptr) createServerState();
    }
    // Runs after the test body's local sets and entries are gone, so no string is released while
    // they still exist. The bucket size is a global that one test changes, hence the reset.
    ~ExpireSetTest() override {
        for (sds s : m_keys) sdsfree(s);
        g_semiOrderedSetTargetBucketSize = 0;
    }
    // Reference-counted, as the database's stored keys are.
    sds key(const std::string &name) {
        sds plain = sdsnewlen(name.data(), name.size());
        m_keys.push_back(sdsdupshared(plain));
        sdsfree(plain);
        return m_keys.back();
    }
    std::vector<sds> m_keys;
};

// Lists the entry's expiries in iteration order; the key's own expiry has a null subkey and shows
// up as an empty name.
std::vector<std::pair<std::string, long long>> members(expireEntry &e) {
    std::vector<std::pair<std::string, long long>> out;
    for (auto it = e.begin(); it != e.end(); ++it)
        out.emplace_back(it.subkey() ? std::string(it.subkey(), sdslen(it.subkey())) : "", it.when());
    return out;
}

TEST_F(ExpireSetTest, FindsEveryKeyWhileTheArrayDoublesAndSpreads) {
    g_semiOrderedSetTargetBucketSize = 1;  // doubles as soon as it holds more than its slots
    expireset set;
    for (int i = 0; i < 3000; ++i) {
        set.insert(expireEntry(key("k" + std::to_string(i)), nullptr, 1000 + i));
        // Lookups in the middle of a spread must see keys still in their old bucket.
        if (i % 97 == 0) {
            for (int j = 0; j <= i; j += 13) ASSERT_TRUE(set.exists(sdsview(m_keys[j]))) << j << " after " << i;
        }
    }
    EXPECT_EQ(set.size(), 3000u);
    EXPECT_GT(set.bucket_count(), 256u);
    // Erases the even keys, so exactly the 1500 odd ones must still be found.
    for (int i = 0; i < 3000; i += 2) set.erase(set.find(sdsview(m_keys[i])));
    for (int i = 0; i < 3000; ++i) EXPECT_EQ(set.exists(sdsview(m_keys[i])), i % 2 == 1) << i;
    EXPECT_EQ(set.size(), 1500u);
}

TEST_F(ExpireSetTest, EnumerateVisitsOnlyDueEntriesAndToleratesTheVisitorErasing) {
    expireset set;
    for (int i = 0; i < 1000; ++i) set.insert(expireEntry(key("k" + std::to_string(i)), nullptr, i));
    expireset::setiter itr = set.end();
    long long budget = LLONG_MAX;
    std::vector<long long> seen;
    // The limit is inclusive: times 0 to 499 are due, which makes 500 entries. The time is read
    // before the erase because e refers to the element being removed.
    set.enumerate(itr, 499LL, [&](expireEntry &e) {
        seen.push_back(e.when());
        set.erase(set.find(sdsview(const_cast<char *>(e.key()))));
        return true;
    }, budget);
    EXPECT_EQ(seen.size(), 500u);
    for (long long w : seen) EXPECT_LE(w, 499);
    EXPECT_EQ(set.size(), 500u);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(set.exists(sdsview(m_keys[i])), i >= 500) << i;
}

TEST_F(ExpireSetTest, EnumerateStopsAtTheBudgetAndResumesWhereItLeft) {
    expireset set;
    for (int i = 0; i < 400; ++i) set.insert(expireEntry(key("k" + std::to_string(i)), nullptr, i));
    expireset::setiter itr = set.end();
    size_t visited = 0;
    // The iterator lives outside the loop and carries the position from call to call, while the
    // budget starts at 10 again each round. The cap of 1000 rounds makes an enumeration that stops
    // advancing fail instead of hang.
    for (int round = 0; round < 1000 && !set.empty(); ++round) {
        long long budget = 10;
        set.enumerate(itr, LLONG_MAX, [&](expireEntry &e) {
            ++visited;
            set.erase(set.find(sdsview(const_cast<char *>(e.key()))));
            return true;
        }, budget);
    }
    EXPECT_TRUE(set.empty());
    EXPECT_EQ(visited, 400u);
}

TEST_F(ExpireSetTest, RandomVisitOffersTheSoonestEntryOfEachBucketFirst) {
    expireset set;
    // Times fall as i grows, so the last key inserted is the soonest, at 5000 - 1999 = 3001.
    for (int i = 0; i < 2000; ++i) set.insert(expireEntry(key("k" + std::to_string(i)), nullptr, 5000 - i));
    // Every bucket is sorted: the first pass (depth 0) hands out only bucket minimums, so
    // the soonest entry overall is among the first bucket_count offers.
    size_t offers = 0;
    bool fSawSoonest = false;
    set.random_visit([&](expireEntry &e) {
        if (e.when() == 5000 - 1999) fSawSoonest = true;
        // Returning false ends the visit: with 4 buckets, offers 1 to 3 return true and the fourth
        // stops it.
        return ++offers < set.bucket_count();
    });
    EXPECT_TRUE(fSawSoonest);
}

TEST_F(ExpireSetTest, ACopySharesBucketsUntilOneSideWrites) {
    expireset set;
    for (int i = 0; i < 100; ++i) set.insert(expireEntry(key("k" + std::to_string(i)), nullptr, i));
    expireset copy(set);
    set.erase(set.find(sdsview(m_keys[7])));
    // A null subkey addresses the key's own expiry; the copy, taken earlier, must still show 8.
    set.find(sdsview(m_keys[8]))->update(nullptr, 12345);
    EXPECT_FALSE(set.exists(sdsview(m_keys[7])));
    EXPECT_TRUE(copy.exists(sdsview(m_keys[7])));
    EXPECT_EQ(copy.find(sdsview(m_keys[8]))->when(), 8);
    EXPECT_EQ(set.find(sdsview(m_keys[8]))->when(), 12345);
}

TEST_F(ExpireSetTest, AMemberExpiryKeepsTheKeysOwnExpiryAsTheEmptyMember) {
    sds k = key("k");
    expireEntry e(k, nullptr, 500);
    e.update(key("m1"), 300);
    ASSERT_TRUE(e.FFat());
    long long primary = 0;
    ASSERT_TRUE(e.FGetPrimaryExpire(&primary));
    EXPECT_EQ(primary, 500);
    EXPECT_EQ(e.when(), 300);  // the set orders by the earliest
    EXPECT_EQ(members(e), (std::vector<std::pair<std::string, long long>>{{"m1", 300}, {"", 500}}));
    EXPECT_EQ(e.key(), k);  // the very stored key, not a copy
}

TEST_F(ExpireSetTest, AKeyWithOnlyMemberExpiriesHasNoPrimaryExpiry) {
    expireEntry e(key("k"), key("m"), 700);
    long long primary = 0;
    EXPECT_FALSE(e.FGetPrimaryExpire(&primary));
    EXPECT_EQ(e.when(), 700);
    // Adds an expiry for the key itself beside the member's 700.
    e.update(nullptr, 900);
    ASSERT_TRUE(e.FGetPrimaryExpire(&primary));
    EXPECT_EQ(primary, 900);
}

TEST_F(ExpireSetTest, ResettingAMemberReplacesItWithOrWithoutTheIndex) {
    for (int cmembers : {5, 40}) {  // below and above the size that builds the member index
        expireEntry e(key("k"), key("m0"), 0);
        for (int i = 1; i < cmembers; ++i) e.update(key("m" + std::to_string(i)), i * 10);
        e.update(key("m3"), 100000);  // moves to the end
        // Each key("m2") call builds a new string, so the member has to be matched by content, not
        // by pointer.
        ASSERT_TRUE(e.pfatentry()->removeSubkey(key("m2")));
        EXPECT_FALSE(e.pfatentry()->removeSubkey(key("m2")));
        // Time 5 puts m2 between m0 at 0 and m1 at 10, and brings the count back to cmembers.
        e.update(key("m2"), 5);
        auto all = members(e);
        ASSERT_EQ(all.size(), static_cast<size_t>(cmembers)) << cmembers;
        int cM3 = 0, cM2 = 0;
        for (size_t i = 0; i < all.size(); ++i) {
            if (i > 0) {
                EXPECT_LE(all[i - 1].second, all[i].second) << cmembers;
            }
            cM3 += all[i].first == "m3";
            cM2 += all[i].first == "m2";
        }
        EXPECT_EQ(cM3, 1);
        EXPECT_EQ(cM2, 1);
        EXPECT_EQ(all.back(), (std::pair<std::string, long long>{"m3", 100000}));
        EXPECT_EQ(e.pfatentry()->FIndexed(), cmembers > 16) << cmembers;
    }
}

TEST_F(ExpireSetTest, CopiesOfFatEntriesAreIndependent) {
    expireEntry e(key("k"), key("a"), 10);
    expireEntry copy(e);
    // Made after the copy, so only e gains the earlier member; the copy keeps one member and its
    // time of 10.
    e.update(key("b"), 5);
    EXPECT_EQ(members(copy).size(), 1u);
    EXPECT_EQ(members(e).size(), 2u);
    EXPECT_EQ(copy.when(), 10);
}

}  // namespace
