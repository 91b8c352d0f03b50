// The storage cache over a slow test double: the key cache's counts and collisions, the count
// check while writes are in flight, dropping the key cache, and clones for snapshots.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "server_test_support.h"
#include "storagecache.h"

namespace {

// A store that counts its calls and can hold an insert inside the store call, the window in
// which the key cache and the store disagree.
class SlowStore : public IStorage {
public:
    // The hold flags and the map have separate mutexes. A held insert waits on the condition
    // variable, which releases m_mutex, and has not touched the map yet, so count() can run
    // meanwhile and still sees the old size.
    void insert(const char *key, size_t cchKey, void *data, size_t cb, bool) override {
        {
            std::unique_lock<std::mutex> ul(m_mutex);
            m_fInInsert = true;
            m_cv.notify_all();
            m_cv.wait(ul, [this] { return !m_fHoldInserts; });
            m_fInInsert = false;
        }
        std::lock_guard<std::mutex> lg(m_mutexMap);
        m_map[std::string(key, cchKey)] = std::string(static_cast<const char *>(data), cb);
    }
    bool erase(const char *key, size_t cchKey) override {
        std::lock_guard<std::mutex> lg(m_mutexMap);
        return m_map.erase(std::string(key, cchKey)) != 0;
    }
    void retrieve(const char *key, size_t cchKey, callbackSingle fn) const override {
        // Counted before the lookup, so a miss that reaches the store shows up too.
        ++cretrieve;
        std::lock_guard<std::mutex> lg(m_mutexMap);
        auto itr = m_map.find(std::string(key, cchKey));
        if (itr != m_map.end()) fn(key, cchKey, itr->second.data(), itr->second.size());
    }
    void clear() override {
        ++cclear;
        std::lock_guard<std::mutex> lg(m_mutexMap);
        m_map.clear();
    }
    bool enumerate(callback fn) const override {
        std::lock_guard<std::mutex> lg(m_mutexMap);
        for (const auto &[k, v] : m_map)
            if (!fn(k.data(), k.size(), v.data(), v.size())) return false;
        return true;
    }
    size_t count() const override {
        size_t n;
        {
            std::lock_guard<std::mutex> lg(m_mutexMap);
            n = m_map.size();
        }
        // The hook runs after m_mutexMap is released, so that an insert it lets go can lock the
        // map and finish. std::exchange empties the hook first, which keeps it from running a
        // second time.
        if (afterCount) std::exchange(afterCount, nullptr)();
        return n;
    }
    void flush() override {}
    IStorage *clone() const override {
        // Only the map is copied. Counters and hold flags start afresh in the copy, which belongs
        // to the caller.
        auto *copy = new SlowStore();
        std::lock_guard<std::mutex> lg(m_mutexMap);
        copy->m_map = m_map;
        return copy;
    }

    void holdInserts(bool fHold) {
        std::lock_guard<std::mutex> lg(m_mutex);
        m_fHoldInserts = fHold;
        m_cv.notify_all();
    }
    // Call this only while inserts are held. Otherwise the insert may set the flag and clear it
    // again before the waiter wakes, and the wait would not end.
    void waitInInsert() {
        std::unique_lock<std::mutex> ul(m_mutex);
        m_cv.wait(ul, [this] { return m_fInInsert; });
    }

    mutable std::atomic<int> cretrieve{0};
    std::atomic<int> cclear{0};
    // Run once, after the next count() has read its figure.
    mutable std::function<void()> afterCount;

private:
    mutable std::mutex m_mutexMap;
    std::map<std::string, std::string> m_map;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_fHoldInserts = false;
    bool m_fInInsert = false;
};

// Every key of one letter's length hashes alike, so "a" and "b" collide.
uint64_t lengthHash(const void *, size_t len) { return len; }

class StorageCacheTest : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        store = std::make_shared<SlowStore>();
        // The true switches the key cache on, and lengthHash makes collisions predictable: "a" and
        // "b" both hash to 1, "xy" to 2.
        cache = std::make_unique<StorageCache>(store, true, lengthHash);
    }
    void TearDown() override {
        cache.reset();
        store.reset();
        for (sds s : m_keys) sdsfree(s);
        m_keys.clear();
        ServerTest::TearDown();
    }
    sds key(const char *sz) {
        // Kept until TearDown, so the pointer stays valid for the whole test and callers must not
        // free it.
        m_keys.push_back(sdsnew(sz));
        return m_keys.back();
    }
    void put(const char *sz, bool fOverwrite = false) { cache->insert(key(sz), "v", 1, fOverwrite); }
    bool found(const char *sz) const {
        bool f = false;
        sds k = sdsnew(sz);
        // A hit is reported only by the callback being called, so f staying false means the key
        // was not found.
        cache->retrieve(k, [&](const char *, size_t, const void *, size_t) { f = true; });
        sdsfree(k);
        return f;
    }

    std::shared_ptr<SlowStore> store;
    std::unique_ptr<StorageCache> cache;

private:
    std::vector<sds> m_keys;
};

TEST_F(StorageCacheTest, TwoKeysWithOneHashShareAnEntry) {
    ASSERT_TRUE(cache->keycacheIsEnabled());
    put("a");
    put("b");
    EXPECT_EQ(cache->count(), 2u);
    // Both keys hash to 1, so the cache holds one entry and one collision. Erasing a takes away
    // the collision but must leave the entry, or b would be answered as missing. The entry goes
    // only with the last key.
    EXPECT_EQ(cache->keycacheEntries(), 1u);
    EXPECT_EQ(cache->collisionCount(), 1);
    EXPECT_TRUE(cache->erase(key("a")));
    EXPECT_EQ(cache->keycacheEntries(), 1u);
    EXPECT_EQ(cache->collisionCount(), 0);
    EXPECT_EQ(cache->count(), 1u);
    EXPECT_TRUE(found("b"));
    // The shared entry still says that some key has this hash, so the cache cannot rule a out and
    // the store has to give the answer.
    EXPECT_FALSE(found("a"));
    EXPECT_TRUE(cache->erase(key("b")));
    EXPECT_EQ(cache->keycacheEntries(), 0u);
    // Erasing a key that is already gone must report false and leave the counts alone, not push
    // them below zero.
    EXPECT_FALSE(cache->erase(key("b")));
    EXPECT_EQ(cache->count(), 0u);
}

TEST_F(StorageCacheTest, OverwriteIsNotCountedAgain) {
    put("a");
    // The flag tells the cache that the key exists already. Counted as new, it would look like a
    // collision with itself.
    put("a", true);
    EXPECT_EQ(cache->count(), 1u);
    EXPECT_EQ(cache->collisionCount(), 0);
}

TEST_F(StorageCacheTest, KeyCacheAnswersMissesWithoutTheStore) {
    put("a");
    store->cretrieve = 0;
    EXPECT_FALSE(found("xy"));  // no key of that length is stored
    EXPECT_EQ(store->cretrieve.load(), 0);
    EXPECT_TRUE(found("a"));
    EXPECT_EQ(store->cretrieve.load(), 1);
}

// count() on another thread while an insert sits between its key-cache change and its store
// call must not see the two disagree as a broken invariant.
TEST_F(StorageCacheTest, CountDuringAnInsertInFlight) {
    store->holdInserts(true);
    std::thread writer([&] { cache->insert(key("a"), "v", 1, false); });
    store->waitInInsert();
    // The key cache already knows a while the store does not, so they stand at 1 and 0. The answer
    // is the store's figure.
    EXPECT_EQ(cache->count(), 0u);
    store->holdInserts(false);
    writer.join();
    EXPECT_EQ(cache->count(), 1u);
}

// An insert in flight when count() reads the store may finish before count() looks at the
// writes in flight: the figure read is then older than the key cache, which is no fault.
TEST_F(StorageCacheTest, CountWhileAnInsertFinishesBehindItsRead) {
    store->holdInserts(true);
    std::thread writer([&] { cache->insert(key("a"), "v", 1, false); });
    store->waitInInsert();
    // Runs inside count(), after the size 0 was read. It lets the insert go and joins the writer,
    // so when count() carries on, no write is in flight any more and the key cache is one ahead of
    // the figure. The first call still returns 0, the next one 1.
    store->afterCount = [&] {
        store->holdInserts(false);
        writer.join();
    };
    EXPECT_EQ(cache->count(), 0u);
    EXPECT_EQ(cache->count(), 1u);
}

TEST_F(StorageCacheTest, EmergencyFreeSendsEveryLookupToTheStore) {
    put("a");
    cache->emergencyFreeCache();
    EXPECT_FALSE(cache->keycacheIsEnabled());
    store->cretrieve = 0;
    EXPECT_FALSE(found("xy"));
    // With the key cache gone nothing can rule out "xy", so the same miss that cost no store call
    // before now costs one.
    EXPECT_EQ(store->cretrieve.load(), 1);
    put("b");
    EXPECT_EQ(cache->count(), 2u);
}

TEST_F(StorageCacheTest, ClearAsyncOfAnEmptyStoreDoesNothing) {
    cache->clearAsync();
    // There was nothing to clear, so the store must not even be called.
    EXPECT_EQ(store->cclear.load(), 0);
    EXPECT_TRUE(cache->keycacheIsEnabled());
    put("a");
    put("b");
    cache->clearAsync();
    EXPECT_EQ(store->cclear.load(), 1);
    EXPECT_EQ(cache->count(), 0u);
    EXPECT_EQ(cache->keycacheEntries(), 0u);
    EXPECT_EQ(cache->collisionCount(), 0);
    // The counts must start again from zero after the clear and still follow new writes.
    put("a");
    EXPECT_EQ(cache->count(), 1u);
}

TEST_F(StorageCacheTest, CloneAnswersKeysErasedFromTheLiveStore) {
    put("a");
    std::unique_ptr<StorageCache> clone = cache->clone();
    // The clone has no key cache, so its lookups go straight to its own copy of the store, which
    // still holds a after the live one has erased it.
    EXPECT_FALSE(clone->keycacheIsEnabled());
    EXPECT_TRUE(cache->erase(key("a")));
    bool f = false;
    clone->retrieve(key("a"), [&](const char *, size_t, const void *, size_t) { f = true; });
    EXPECT_TRUE(f);
    EXPECT_FALSE(found("a"));
}

TEST_F(StorageCacheTest, BulkInsertCountsEveryKey) {
    put("a");
    char k1[] = "b", k2[] = "cd", k3[] = "ef";
    char v[] = "v";
    char *rgkeys[] = {k1, k2, k3};
    size_t rgcbkeys[] = {1, 2, 2};
    char *rgvals[] = {v, v, v};
    size_t rgcbvals[] = {1, 1, 1};
    cache->bulkInsert(rgkeys, rgcbkeys, rgvals, rgcbvals, 3);
    // The keys a and b hash to 1, cd and ef to 2. Four keys in two entries leave two collisions,
    // one in each entry.
    EXPECT_EQ(cache->count(), 4u);
    EXPECT_EQ(cache->keycacheEntries(), 2u);
    EXPECT_EQ(cache->collisionCount(), 2);
    EXPECT_TRUE(found("ef"));
}

TEST_F(StorageCacheTest, KeyLoadCallbackFillsTheKeyCacheAndCallsTheParent) {
    // The parent callback is a plain function pointer, so its lambda cannot capture a local. The
    // reset gives each run of the test a count from zero, as a static outlives it.
    static int s_cparent;
    s_cparent = 0;
    StorageCache::load_iter_data data{cache.get(), [](const char *, size_t, void *) { ++s_cparent; }, nullptr};
    StorageCache::key_load_itr("xyz", 3, &data);
    EXPECT_EQ(cache->keycacheEntries(), 1u);
    EXPECT_EQ(s_cparent, 1);
}

}  // namespace
