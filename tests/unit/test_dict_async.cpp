// Stress: one thread hashes asynchronous rehash steps without the lock while the owner
// inserts, replaces, deletes, unlinks, abandons steps and swaps tables under the lock.
// Keys are heap strings freed by the table, so a step reading a freed key shows up under
// the address and thread sanitizers.

#include "dict.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>

#include "zmalloc.h"

namespace {

std::atomic<long> g_liveKeys{0};
std::atomic<long> g_liveVals{0};

struct Val {
    int id;
};

uint64_t hashKey(const void *key) { return dictGenHashFunction(key, strlen(static_cast<const char *>(key))); }
int compareKeys(void *, const void *a, const void *b) {
    return strcmp(static_cast<const char *>(a), static_cast<const char *>(b)) == 0;
}
void freeKey(void *, void *key) {
    g_liveKeys--;
    zfree(key);
}
void freeVal(void *, void *v) {
    if (v == nullptr) return;
    g_liveVals--;
    delete static_cast<Val *>(v);
}
void deleteCtl(dictAsyncRehashCtl *ctl) { delete ctl; }

dictType g_type = {hashKey, nullptr, nullptr, compareKeys, freeKey, freeVal, nullptr, deleteCtl};

// Long keys make each hash slow enough that the owner's changes overlap the hashing.
std::string keyName(int i) { return "stress-key-with-a-long-common-prefix-to-slow-hashing:" + std::to_string(i); }
char *mkKey(int i) {
    g_liveKeys++;
    return zstrdup(keyName(i).c_str());
}
Val *mkVal(int i) {
    g_liveVals++;
    return new Val{i};
}

::testing::AssertionResult intact(const dict *d) {
    std::string why;
    if (dictCheckIntegrity(d, &why)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << why;
}

TEST(DictAsyncStress, OwnerChangesTableWhileAnotherThreadHashesSteps) {
    std::mutex globalLock;  // stands for the server's global lock
    std::atomic<dictAsyncRehashCtl *> handoff{nullptr};
    std::atomic<bool> stop{false};
    std::atomic<long> itemsHashed{0};

    std::thread hasher([&] {
        std::minstd_rand rng(7);
        while (!stop.load()) {
            dictAsyncRehashCtl *ctl = handoff.exchange(nullptr);
            if (ctl == nullptr) {
                std::this_thread::yield();
                continue;
            }
            // Small batches, sometimes single items as a thread spinning on the lock does.
            size_t batch = (rng() % 4 == 0) ? 1 : 32;
            while (dictRehashSomeAsync(ctl, batch)) {
                itemsHashed += batch;
                std::this_thread::yield();
            }
        }
    });
    // A failed ASSERT returns early: the hasher must still be stopped and joined.
    struct Joiner {
        std::atomic<bool> &stop;
        std::thread &t;
        ~Joiner() {
            stop.store(true);
            if (t.joinable()) t.join();
        }
    } joiner{stop, hasher};

    dict *live = dictCreate(&g_type, nullptr);
    dict *spare = dictCreate(&g_type, nullptr);
    std::unordered_map<int, bool> model;  // keys present in `live`
    dictAsyncRehashCtl *pending = nullptr;
    std::mt19937 rng(12345);
    const int keySpace = 20000;
    long stepsCompleted = 0, deferredFrees = 0, abandons = 0, swaps = 0, rounds = 0;

    // Run for a while and until every path below has been taken, so that a slow, loaded
    // machine still exercises them all; the cap only guards against a livelock.
    const auto start = std::chrono::steady_clock::now();
    auto covered = [&] {
        return stepsCompleted > 10 && deferredFrees > 10 && abandons > 0 && swaps > 0 && itemsHashed.load() > 0;
    };
    for (;;) {
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (elapsed > std::chrono::seconds(60)) break;
        if (elapsed > std::chrono::milliseconds(1500) && covered()) break;
        std::lock_guard<std::mutex> guard(globalLock);
        rounds++;
        // Alternate phases so the table keeps growing and shrinking.
        bool growPhase = (rounds / 400) % 2 == 0;
        for (int op = 0; op < 40; op++) {
            int i = rng() % keySpace;
            int r = rng() % 100;
            bool present = model.count(i) != 0;
            if (r < (growPhase ? 60 : 20)) {
                if (present) {
                    char *dup = mkKey(i);
                    ASSERT_EQ(dictReplace(live, dup, mkVal(i)), 0);
                    freeKey(nullptr, dup);
                } else {
                    ASSERT_EQ(dictAdd(live, mkKey(i), mkVal(i)), DICT_OK);
                    model[i] = true;
                }
            } else if (r < 90) {
                if (live->asyncdata != nullptr && present) deferredFrees++;
                ASSERT_EQ(dictDelete(live, keyName(i).c_str()), present ? DICT_OK : DICT_ERR);
                model.erase(i);
            } else if (r < 95) {
                dictEntry *de = dictUnlink(live, keyName(i).c_str());
                ASSERT_EQ(de != nullptr, present);
                dictFreeUnlinkedEntry(live, de);
                model.erase(i);
            } else {
                Val *v = static_cast<Val *>(dictFetchValue(live, keyName(i).c_str()));
                ASSERT_EQ(v != nullptr, present);
                if (v != nullptr) {
                    ASSERT_EQ(v->id, i);
                }
            }
        }

        // Checked under the lock while the hasher may be reading the queued keys.
        if (rounds % 20 == 0) {
            ASSERT_TRUE(intact(live));
        }
        if (pending != nullptr && pending->done.load()) {
            dictCompleteRehashAsync(pending, true);
            pending = nullptr;
            stepsCompleted++;
            ASSERT_TRUE(intact(live));
        }
        if (pending != nullptr && rounds % 97 == 0) {
            discontinueAsyncRehash(pending->dict);
            abandons++;
            ASSERT_TRUE(intact(pending->dict));
        }
        if (rounds % 251 == 0) {
            // Merge into an empty table: the two exchange contents, the steps stay behind.
            dictMerge(spare, live);
            std::swap(spare, live);
            swaps++;
            ASSERT_TRUE(intact(live));
            ASSERT_TRUE(intact(spare));
            // The pending step's queued entries now sit in a table without steps, which
            // frees them at once: the abandoned step must no longer be reading them.
            if (pending != nullptr) {
                for (const auto &wi : pending->queue) {
                    std::string name = static_cast<char *>(wi.de->key);
                    int id = std::stoi(name.substr(name.rfind(':') + 1));
                    if (model.erase(id) != 0) {
                        ASSERT_EQ(dictDelete(live, name.c_str()), DICT_OK);
                    }
                }
            }
        }
        if (!dictIsRehashing(live) && rounds % 50 == 0) {
            if (growPhase)
                dictExpand(live, dictSize(live) * 4);
            else
                dictResize(live);
        }
        if (pending == nullptr && dictIsRehashing(live)) {
            pending = dictRehashAsyncStart(live, 48);
            if (pending != nullptr) handoff.store(pending);
        }
    }

    // Let the hasher finish the last step, then stop it.
    for (;;) {
        std::unique_lock<std::mutex> guard(globalLock);
        if (pending == nullptr) break;
        if (pending->done.load()) {
            dictCompleteRehashAsync(pending, true);
            pending = nullptr;
            break;
        }
        guard.unlock();
        std::this_thread::yield();
    }
    stop.store(true);
    hasher.join();

    EXPECT_GT(stepsCompleted, 10);
    EXPECT_GT(deferredFrees, 10);
    EXPECT_GT(abandons, 0);
    EXPECT_GT(swaps, 0);
    EXPECT_GT(itemsHashed.load(), 0);

    EXPECT_EQ(live->asyncdata, nullptr);
    EXPECT_EQ(spare->asyncdata, nullptr);
    EXPECT_EQ(dictSize(spare), 0u);
    EXPECT_TRUE(intact(live));
    EXPECT_TRUE(intact(spare));
    ASSERT_EQ(dictSize(live), model.size());
    dictForceRehash(live);
    EXPECT_FALSE(dictIsRehashing(live));
    long seen = 0;
    dictIterator *it = dictGetIterator(live);
    while (dictEntry *de = dictNext(it)) {
        Val *v = static_cast<Val *>(dictGetVal(de));
        EXPECT_EQ(keyName(v->id), static_cast<char *>(dictGetKey(de)));
        EXPECT_TRUE(model.count(v->id));
        seen++;
    }
    dictReleaseIterator(it);
    EXPECT_EQ(seen, (long)model.size());
    EXPECT_EQ(g_liveKeys.load(), (long)model.size());

    dictRelease(live);
    dictRelease(spare);
    EXPECT_EQ(g_liveKeys.load(), 0);
    EXPECT_EQ(g_liveVals.load(), 0);
}

}  // namespace
