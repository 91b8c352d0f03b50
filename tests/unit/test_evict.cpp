// Eviction: the time limit from the tenacity, the candidate pool, each policy's score, the
// limit with its snapshot factors, and eviction runs in-process.

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "config.h"
#include "evict.h"
#include "replication.h"
#include "replies.h"
#include "server_test_support.h"

namespace {

// Puts back the settings an eviction test changes.
class EvictTest : public KeyspaceTest {
protected:
    void SetUp() override {
        KeyspaceTest::SetUp();
        // The order here is the index order TearDown uses, 0 to 4. maxmemory is kept apart because
        // its type is wider than int.
        m_saved = {g_pserver->maxmemory_policy, g_pserver->maxmemory_eviction_tenacity, g_pserver->lfu_decay_time,
                   g_pserver->lfu_log_factor, g_pserver->maxmemory_samples};
        m_maxmemory = g_pserver->maxmemory;
        m_lruclock = g_pserver->lruclock.load();
        // The candidate pool is global and outlives a test, so leftovers from an earlier run would
        // mix with this test's candidates.
        evictionPoolClear(EvictionPoolLRU);
    }
    void TearDown() override {
        g_pserver->maxmemory = m_maxmemory;
        g_pserver->maxmemory_policy = m_saved[0];
        g_pserver->maxmemory_eviction_tenacity = m_saved[1];
        g_pserver->lfu_decay_time = m_saved[2];
        g_pserver->lfu_log_factor = m_saved[3];
        g_pserver->maxmemory_samples = m_saved[4];
        g_pserver->lruclock = m_lruclock;
        g_pserver->qdbThreadVars.fQdbThreadActive = 0;
        evictionPoolClear(EvictionPoolLRU);
        KeyspaceTest::TearDown();
    }

    // The pool's keys from the first slot to the last, empty slots left out.
    static std::vector<std::string> poolKeys(const evictionPoolEntry *pool) {
        std::vector<std::string> keys;
        for (int k = 0; k < EVPOOL_SIZE; k++)
            if (pool[k].key != nullptr) keys.emplace_back(pool[k].key, sdslen(pool[k].key));
        return keys;
    }

    // A string value under key, its access clock set to lru.
    qobj *addKey(const std::string &key, unsigned lru, const std::string &value = "v") {
        qobj *val = createStringObject(value.data(), value.size());
        val->lru = lru;
        dbAdd(db, str(key), val);
        return val;
    }

private:
    std::vector<int> m_saved;
    unsigned long long m_maxmemory = 0;
    unsigned m_lruclock = 0;
};

TEST_F(EvictTest, TimeLimitFollowsTheTenacity) {
    // Up to 10 the limit grows by 50 us a step; beyond that each step adds 15 percent: 500 * 1.15
    // = 575, and 575 * 1.15 = 661.25, cut to 661. At 100 there is no limit in practice, which is
    // why the tests below that must evict by memory alone use 100.
    const struct {
        int tenacity;
        unsigned long us;
    } cases[] = {{0, 0}, {1, 50}, {10, 500}, {11, 575}, {12, 661}, {100, ULONG_MAX}};
    for (const auto &c : cases) {
        g_pserver->maxmemory_eviction_tenacity = c.tenacity;
        EXPECT_EQ(evictionTimeLimitUs(), c.us) << "tenacity " << c.tenacity;
    }
}

TEST_F(EvictTest, PoolKeepsCandidatesSortedAndDropsTheWorstWhenFull) {
    evictionPoolEntry *pool = EvictionPoolLRU;
    // Slots run from the smallest score to the largest, so the best key to evict is last. In the
    // second case 10 to 25 fill the 16 slots; 5 scores below them all and is dropped, 100 pushes
    // out k10, and the second 18 pushes out k11. The pool does not look for duplicates, so k18
    // stands twice.
    const struct {
        const char *name;
        std::vector<unsigned long long> idles;  // inserted in this order, key "k<idle>"
        std::vector<std::string> expected;      // slot order, worst first
    } cases[] = {
        {"sorted on insert", {50, 30, 90, 40}, {"k30", "k40", "k50", "k90"}},
        {"full pool: worse dropped, better pushes the worst out",
         {10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 5, 100, 18},
         {"k12", "k13", "k14", "k15", "k16", "k17", "k18", "k18", "k19", "k20", "k21", "k22", "k23", "k24", "k25",
          "k100"}},
    };
    for (const auto &c : cases) {
        evictionPoolClear(pool);
        for (unsigned long long idle : c.idles) {
            const std::string key = "k" + std::to_string(idle);
            evictionPoolInsert(pool, 0, key.data(), key.size(), idle);
        }
        EXPECT_EQ(poolKeys(pool), c.expected) << c.name;
        for (int k = 1; k < EVPOOL_SIZE; k++) {
            if (pool[k - 1].key != nullptr && pool[k].key != nullptr) {
                EXPECT_LE(pool[k - 1].idle, pool[k].idle) << c.name;
            }
        }
    }
}

TEST_F(EvictTest, PoolCopiesKeysOver255BytesAndReusesTheBufferOtherwise) {
    evictionPoolEntry *pool = EvictionPoolLRU;
    const std::string k255(255, 'a'), k256(256, 'b'), k1000(1000, 'c');
    evictionPoolInsert(pool, 3, k255.data(), k255.size(), 1);
    evictionPoolInsert(pool, 4, k256.data(), k256.size(), 2);
    evictionPoolInsert(pool, 5, k1000.data(), k1000.size(), 3);
    ASSERT_EQ(poolKeys(pool), (std::vector<std::string>{k255, k256, k1000}));
    // A key of up to 255 bytes is written into the slot's own buffer; from 256 on the slot points
    // to a separate copy, which has to be freed when the slot is given up.
    EXPECT_EQ(pool[0].key, pool[0].cached);
    EXPECT_NE(pool[1].key, pool[1].cached);
    EXPECT_NE(pool[2].key, pool[2].cached);
    EXPECT_EQ(pool[2].dbid, 5);
    // The long keys' copies leave with the slots; the buffers stay for reuse.
    for (int j = 0; j < EVPOOL_SIZE; j++) {
        const std::string key = "z" + std::to_string(j);
        // Scores from 100 up beat the earlier 1, 2 and 3, so after EVPOOL_SIZE inserts the three
        // long keys are gone.
        evictionPoolInsert(pool, 0, key.data(), key.size(), 100 + j);
    }
    for (int k = 0; k < EVPOOL_SIZE; k++) {
        EXPECT_EQ(pool[k].key, pool[k].cached) << k;
        ASSERT_NE(pool[k].cached, nullptr);
        // Inserting shifts entries between slots, and the buffers must survive that: none may be
        // lost, and length plus free space must still reach the full size.
        EXPECT_GE(sdslen(pool[k].cached) + sdsavail(pool[k].cached), static_cast<size_t>(EVPOOL_CACHED_SDS_SIZE)) << k;
    }
}

TEST_F(EvictTest, EachPolicyScoresItsCandidate) {
    evictionPoolEntry *pool = EvictionPoolLRU;
    const unsigned long minutes = LFUGetTimeInMinutes();
    // For LRU the score is the idle time in ms: (1000 - 400) * 1000 = 600000. When the clock has
    // wrapped, 10 up to LRU_CLOCK_MAX plus 5 makes 15 s. For LFU the lru field holds minutes in
    // the upper 16 bits and the counter in the low 8, and the score is 255 minus the decayed
    // counter: 10 - 3 = 7 gives 248, 10 after 30 minutes stops at 0 and gives 255, and without
    // decay 10 gives 245. Masking with 65535 keeps a minute count that went below zero within its
    // field.
    const struct {
        const char *name;
        int policy;
        unsigned lruclock;
        unsigned lru;
        int decay;
        unsigned long long score;
    } cases[] = {
        {"LRU: idle ms", MAXMEMORY_ALLKEYS_LRU, 1000, 400, 1, 600000},
        {"LRU: through the 24-bit wrap", MAXMEMORY_VOLATILE_LRU, 5, LRU_CLOCK_MAX - 10, 1, 15000},
        {"LRU: touched now", MAXMEMORY_ALLKEYS_LRU, 777, 777, 1, 0},
        {"LFU: counter 255 now", MAXMEMORY_ALLKEYS_LFU, 0, static_cast<unsigned>(minutes << 8 | 255), 1, 0},
        {"LFU: new value now", MAXMEMORY_VOLATILE_LFU, 0, static_cast<unsigned>(minutes << 8 | 5), 1, 250},
        {"LFU: 3 minutes decay 3 points", MAXMEMORY_ALLKEYS_LFU, 0,
         static_cast<unsigned>(((minutes - 3) & 65535) << 8 | 10), 1, 248},
        {"LFU: decay below 0 stops at 0", MAXMEMORY_ALLKEYS_LFU, 0,
         static_cast<unsigned>(((minutes - 30) & 65535) << 8 | 10), 1, 255},
        {"LFU: decay time 0 never decays", MAXMEMORY_ALLKEYS_LFU, 0,
         static_cast<unsigned>(((minutes - 30) & 65535) << 8 | 10), 0, 245},
    };
    sds key = sdsnew("k");
    for (const auto &c : cases) {
        evictionPoolClear(pool);
        g_pserver->maxmemory_policy = c.policy;
        g_pserver->lruclock = c.lruclock;
        g_pserver->lfu_decay_time = c.decay;
        qobj *o = createStringObject("v", 1);
        o->lru = c.lru;
        processEvictionCandidate(0, key, o, nullptr, pool);
        decrRefCount(o);
        ASSERT_NE(pool[0].key, nullptr) << c.name;
        EXPECT_EQ(pool[0].idle, c.score) << c.name;
    }
    sdsfree(key);
}

TEST_F(EvictTest, VolatileTtlScoresTheSoonestExpiryHighest) {
    evictionPoolEntry *pool = EvictionPoolLRU;
    g_pserver->maxmemory_policy = MAXMEMORY_VOLATILE_TTL;
    sds soon = sdsnew("soon"), late = sdsnew("late");
    // The score is the bitwise complement of the expiry time, so an earlier expiry gives a larger
    // number: ~1000 is above ~2000000, and "soon" sorts last, where the best candidate is.
    expireEntry eSoon(soon, nullptr, 1000), eLate(late, nullptr, 2000000);
    qobj *o = createStringObject("v", 1);
    processEvictionCandidate(0, late, o, &eLate, pool);
    processEvictionCandidate(0, soon, o, &eSoon, pool);
    decrRefCount(o);
    EXPECT_EQ(poolKeys(pool), (std::vector<std::string>{"late", "soon"}));
    EXPECT_EQ(pool[1].idle, ~1000ULL);
    sdsfree(soon);
    sdsfree(late);
}

TEST_F(EvictTest, LogIncrementStopsAt255) {
    g_pserver->lfu_log_factor = 0;  // every access counts
    EXPECT_EQ(LFULogIncr(0), 1);
    EXPECT_EQ(LFULogIncr(254), 255);
    EXPECT_EQ(LFULogIncr(255), 255);
    g_pserver->lfu_log_factor = 10;
    // Below 255 a step is now a matter of chance, so one try would prove little; a thousand show
    // that a full counter neither moves nor wraps to 0.
    for (int j = 0; j < 1000; j++) ASSERT_EQ(LFULogIncr(255), 255);
}

TEST_F(EvictTest, LimitCarriesThePreSnapshotAndSaveThreadFactors) {
    // A bulk of counted memory so that what the test itself allocates is noise.
    std::vector<char> ballast(8 << 20, 1);
    const size_t used = zmalloc_used_memory_exact();
    // The limit that counts is maxmemory times 0.9 before a snapshot and times 1.2 while the save
    // thread runs. The result is -1 when the used memory is above it, that is when limitShare
    // times the factors is below 1, and 0 otherwise. With 0.95, for instance, the plain limit is
    // exceeded, but the one raised to 0.95 * 1.2 = 1.14 is not.
    const struct {
        double limitShare;  // maxmemory as a share of the used memory
        bool fPreSnapshot;
        bool fSaveThread;
        int result;
    } cases[] = {
        {1.05, false, false, 0},  {1.05, true, false, -1},  // 0.945
        {1.05, false, true, 0},   {1.05, true, true, 0},    // 1.26, 1.134
        {0.95, false, false, -1}, {0.95, false, true, 0},   // 1.14
        {0.95, true, true, 0},                              // 1.026
        {0.90, true, true, -1},                             // 0.972
    };
    for (const auto &c : cases) {
        g_pserver->maxmemory = static_cast<unsigned long long>(static_cast<double>(used) * c.limitShare);
        g_pserver->qdbThreadVars.fQdbThreadActive = c.fSaveThread ? 1 : 0;
        size_t total = 0, logical = 0, tofree = 0;
        float level = 0;
        const int result = getMaxmemoryState(&total, &logical, &tofree, &level, false, c.fPreSnapshot);
        EXPECT_EQ(result, c.result) << c.limitShare << " " << c.fPreSnapshot << " " << c.fSaveThread;
        double factor = (c.fPreSnapshot ? 0.9 : 1.0) * (c.fSaveThread ? 1.2 : 1.0);
        const double limit = static_cast<double>(g_pserver->maxmemory) * factor;
        EXPECT_NEAR(level, static_cast<double>(logical == 0 ? total : logical) / limit, 0.01);
        if (result == -1) {
            EXPECT_EQ(logical, total);  // nothing is left out without replicas or the append-only file
            // The tolerance is half a percent of the used memory, at least 41943 bytes given the 8
            // MiB ballast, which covers what the test allocates between the measurements.
            EXPECT_NEAR(static_cast<double>(tofree), static_cast<double>(logical) - limit, used * 0.005);
        }
    }
    g_pserver->maxmemory = 0;
    float level = 1;
    EXPECT_EQ(getMaxmemoryState(nullptr, nullptr, nullptr, &level), 0);
    EXPECT_EQ(level, 0);
    ballast.clear();
}

// Evicts until the used memory is down by about `bytes`.
static int evictBy(size_t bytes) {
    // The usage is measured at this call, so keys must be in place beforehand. With 1 byte to
    // free, a single key is enough to get back under the limit.
    g_pserver->maxmemory = zmalloc_used_memory_exact() - bytes;
    return performEvictions(false);
}

TEST_F(EvictTest, LruEvictsTheLongestIdleAndPropagatesTheDelete) {
    g_pserver->maxmemory_policy = MAXMEMORY_ALLKEYS_LRU;
    g_pserver->maxmemory_eviction_tenacity = 100;
    g_pserver->lruclock = 100000;
    // Idle times run from 0 to 7 s here against 5000 s for "old", and the sample of 100 below
    // exceeds the 9 keys, so the choice does not hang on chance.
    for (int j = 0; j < 8; j++) addKey("new" + std::to_string(j), 100000 - j);
    addKey("old", 100000 - 5000);
    PropagationRecorder rec;
    const long long evictedBefore = g_pserver->stat_evictedkeys;
    g_pserver->maxmemory_samples = 100;  // sees every key
    EXPECT_EQ(evictBy(1), EVICT_OK);
    EXPECT_EQ(dbExists(db, str("old")), 0);
    EXPECT_EQ(db->size(), 8u);
    EXPECT_EQ(g_pserver->stat_evictedkeys, evictedBefore + 1);
    EXPECT_EQ(rec.ops(), (std::vector<std::vector<std::string>>{{"DEL", "old"}}));
}

TEST_F(EvictTest, ASampleThatFindsNoKeyInASparseTableStillEvicts) {
    // Deleting most keys leaves the table at its size: a small sample walks empty buckets.
    for (int j = 0; j < 50000; j++) addKey("k" + std::to_string(j), 0);
    // Leaves k0 and k1, one for each policy below, so the database ends up empty.
    for (int j = 2; j < 50000; j++) dbSyncDelete(db, str("k" + std::to_string(j)));
    g_pserver->maxmemory_samples = 1;
    g_pserver->maxmemory_eviction_tenacity = 100;
    for (int policy : {MAXMEMORY_ALLKEYS_LRU, MAXMEMORY_ALLKEYS_LFU}) {
        g_pserver->maxmemory_policy = policy;
        const long long evictedBefore = g_pserver->stat_evictedkeys;
        evictBy(1);
        EXPECT_EQ(g_pserver->stat_evictedkeys, evictedBefore + 1) << policy;
    }
    EXPECT_EQ(db->size(), 0u);
}

TEST_F(EvictTest, LazyEvictionPropagatesUnlink) {
    g_pserver->maxmemory_policy = MAXMEMORY_ALLKEYS_RANDOM;
    g_pserver->maxmemory_eviction_tenacity = 100;
    const int lazy = g_pserver->lazyfree_lazy_eviction;
    g_pserver->lazyfree_lazy_eviction = 1;
    addKey("only", 0, std::string(4096, 'x'));
    PropagationRecorder rec;
    evictBy(1);
    g_pserver->lazyfree_lazy_eviction = lazy;
    EXPECT_EQ(db->size(), 0u);
    // With lazy eviction on, the delete goes out as UNLINK, so a replica can free the value in the
    // background as well.
    EXPECT_EQ(rec.ops(), (std::vector<std::vector<std::string>>{{"UNLINK", "only"}}));
}

TEST_F(EvictTest, VolatilePoliciesTakeOnlyKeysWithAnExpiry) {
    const int policies[] = {MAXMEMORY_VOLATILE_LRU, MAXMEMORY_VOLATILE_LFU, MAXMEMORY_VOLATILE_TTL,
                            MAXMEMORY_VOLATILE_RANDOM};
    client *c = fake();
    for (int policy : policies) {
        g_pserver->maxmemory_policy = policy;
        g_pserver->maxmemory_eviction_tenacity = 100;
        for (int j = 0; j < 20; j++) addKey("p" + std::to_string(j), 0, std::string(100, 'p'));
        addKey("v", 0, std::string(100, 'v'));
        setExpire(c, db, str("v"), nullptr, mstime() + 1000000);
        EXPECT_EQ(evictBy(1), EVICT_OK) << policy;
        EXPECT_EQ(dbExists(db, str("v")), 0) << policy;
        EXPECT_EQ(db->size(), 20u) << policy;
        // Nothing evictable is left: the run fails and deletes nothing.
        EXPECT_EQ(evictBy(1), EVICT_FAIL) << policy;
        EXPECT_EQ(db->size(), 20u) << policy;
        // The 20 leftover keys would clash with those added for the next policy.
        emptyDatabases();
    }
}

TEST_F(EvictTest, VolatileTtlTakesTheSoonestExpiry) {
    g_pserver->maxmemory_policy = MAXMEMORY_VOLATILE_TTL;
    g_pserver->maxmemory_eviction_tenacity = 100;
    client *c = fake();
    const long long now = mstime();
    for (int j = 0; j < 10; j++) {
        addKey("v" + std::to_string(j), 0);
        // v6 expires 500 s from now, the others 1000 to 1009 s from now; being neither first nor
        // last in the loop, it cannot win by position.
        setExpire(c, db, str("v" + std::to_string(j)), nullptr, now + 1000000 + (j == 6 ? -500000 : j * 1000));
    }
    EXPECT_EQ(evictBy(1), EVICT_OK);
    EXPECT_EQ(dbExists(db, str("v6")), 0);
    EXPECT_EQ(db->size(), 9u);
}

TEST_F(EvictTest, NoevictionFailsAndWithinTheLimitNothingHappens) {
    addKey("k", 0);
    g_pserver->maxmemory_policy = MAXMEMORY_NO_EVICTION;
    EXPECT_EQ(evictBy(1), EVICT_FAIL);
    g_pserver->maxmemory_policy = MAXMEMORY_ALLKEYS_RANDOM;
    g_pserver->maxmemory = zmalloc_used_memory_exact() + (1 << 20);
    EXPECT_EQ(performEvictions(false), EVICT_OK);
    EXPECT_EQ(db->size(), 1u);
}

TEST_F(EvictTest, ReplicaOutputIsLeftOutOfTheLimitAndSentBetweenBatches) {
    int peer = -1;
    client *replica = createConnectedClient(0, &peer, 1 << 20);
    ASSERT_NE(replica, nullptr);
    replica->repl.replstate = REPLICA_STATE_ONLINE;
    const std::string payload(100000, 'r');  // past the static buffer, into the reply list
    {
        std::lock_guard<fastlock> lock(replica->lock);
        addReplyBulkCBuffer(replica, payload.data(), payload.size());
    }
    const size_t output = getClientOutputBufferMemoryUsage(replica);
    ASSERT_GT(output, payload.size());
    // Read before the replica joins the list, so the difference below is its output buffer and
    // nothing else.
    const size_t without = freeMemoryGetNotCountedMemory();
    listAddNodeTail(g_pserver->slaves, replica);
    EXPECT_EQ(freeMemoryGetNotCountedMemory(), without + output);

    // Sixteen keys freed make a batch, after which the replica's output goes out.
    g_pserver->maxmemory_policy = MAXMEMORY_ALLKEYS_RANDOM;
    g_pserver->maxmemory_eviction_tenacity = 100;
    for (int j = 0; j < 16; j++) addKey("k" + std::to_string(j), 0);
    EXPECT_EQ(readAvailable(peer), "");
    // A limit of one byte cannot be reached, so the run goes on until all keys are gone. The 16
    // keys complete one batch, and since no event loop pass happens here, what the peer then reads
    // was sent from inside performEvictions.
    g_pserver->maxmemory = 1;
    performEvictions(false);
    EXPECT_EQ(db->size(), 0u);
    EXPECT_EQ(readAvailable(peer), "$100000\r\n" + payload + "\r\n");

    listDelNode(g_pserver->slaves, listSearchKey(g_pserver->slaves, replica));
    freeClient(replica);
    close(peer);
}

TEST_F(EvictTest, ATimeLimitOfZeroEvictsOneBatchAndLeavesTheRestToTheTimer) {
    g_pserver->maxmemory_policy = MAXMEMORY_ALLKEYS_RANDOM;
    g_pserver->maxmemory_eviction_tenacity = 0;
    for (int j = 0; j < 100; j++) addKey("k" + std::to_string(j), 0, std::string(200, 'x'));
    // A batch of 16 values of 200 bytes holds 3200 bytes of value data, well short of the 12000
    // asked for, so the run stops after its first batch and reports that it is still going: 100 -
    // 16 = 84 keys remain.
    EXPECT_EQ(evictBy(60 * 200), EVICT_RUNNING);
    EXPECT_EQ(db->size(), 100u - 16);
    // The timer goes on, a batch per pass of the event loop, until the run is done; it
    // takes the global lock itself.
    aeReleaseLock();
    for (int pass = 0; pass < 1000 && zmalloc_used_memory_exact() > g_pserver->maxmemory; pass++)
        aeProcessEvents(serverTL->el, AE_TIME_EVENTS | AE_DONT_WAIT);
    // One more pass finds the run done and stops the timer.
    aeProcessEvents(serverTL->el, AE_TIME_EVENTS | AE_DONT_WAIT);
    aeAcquireLock();
    // Fewer than 70 left means at least 31 evicted, so the timer took at least 15 beyond the first
    // 16.
    EXPECT_LT(db->size(), 70u);
    EXPECT_EQ(performEvictions(false), EVICT_OK);
}

}  // namespace
