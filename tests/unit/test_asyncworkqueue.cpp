#include "AsyncWorkQueue.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "aelocker.h"
#include "gc.h"

// Stand-ins for the server's types; the queue only ever holds pointers to them.
struct client {
    int id;
};
struct quarvServerThreadVars {
    std::vector<client *> clients_pending_asyncwrite;  // guarded by g_lock
};

namespace {

using namespace std::chrono_literals;

// Generous: a deadlock never clears, while a loaded machine (parallel ctest) can be slow.
constexpr auto kBound = 30s;

// A count that other threads wait on, each wait bounded.
class waitable {
public:
    void add(int n = 1) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_value += n;
        m_cv.notify_all();
    }
    bool waitAtLeast(int n, std::chrono::milliseconds timeout = kBound) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [&] { return m_value >= n; });
    }
    int value() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_value;
    }
    // As a gate: open() lets every waiter through.
    void open() { add(); }
    bool wait() { return waitAtLeast(1); }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_value = 0;
};

// When a wait that guards against a deadlock runs out, the threads involved cannot be
// unwound; end the run with a message instead of hanging.
void requireOrAbort(bool fOk, const char *what) {
    if (fOk) return;
    fprintf(stderr, "timed out: %s\n", what);
    std::abort();
}

bool waitUntil(const std::function<bool()> &pred, std::chrono::milliseconds timeout = kBound) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// True while a writer holds the fork lock or waits for it (new readers are then refused).
bool forkWriterPresent() {
    if (g_forkLock.tryAcquireRead()) {
        g_forkLock.releaseRead();
        return false;
    }
    return true;
}

struct fakeSnapshot {
    bool FWillFreeChildDebug() const { return false; }
};
using gcCollection = GarbageCollectorCollection<fakeSnapshot>;

thread_local quarvServerThreadVars *tl_serverTL = nullptr;
thread_local gcCollection::Epoch tl_gcEpoch;

struct fakeServer {
    gcCollection garbageCollector;
    waitable threadVarsFreed;
    waitable handovers;
    std::vector<int> delivered;  // guarded by g_lock
};

AsyncWorkQueueHooks hooksFor(const std::shared_ptr<fakeServer> &srv) {
    AsyncWorkQueueHooks hooks;
    hooks.createThreadVars = [] {
        tl_serverTL = new quarvServerThreadVars;
        return tl_serverTL;
    };
    hooks.freeThreadVars = [srv](quarvServerThreadVars *ptv) {
        EXPECT_EQ(ptv, tl_serverTL);
        delete ptv;
        tl_serverTL = nullptr;
        srv->threadVarsFreed.add();
    };
    // Epoch::operator= asserts that no pair is open yet on this thread.
    hooks.startEpoch = [srv] { tl_gcEpoch = srv->garbageCollector.startEpoch(); };
    hooks.endEpoch = [srv] { srv->garbageCollector.endEpoch(tl_gcEpoch); };
    hooks.hasPendingAsyncWrites = [](quarvServerThreadVars *ptv) { return !ptv->clients_pending_asyncwrite.empty(); };
    hooks.processPendingAsyncWrites = [srv](quarvServerThreadVars *ptv) {
        EXPECT_TRUE(GlobalLocksAcquired());
        for (client *c : ptv->clients_pending_asyncwrite) srv->delivered.push_back(c->id);
        ptv->clients_pending_asyncwrite.clear();
        srv->handovers.add();
    };
    hooks.removeClientAsyncWrites = [](quarvServerThreadVars *ptv, client *c) {
        EXPECT_TRUE(GlobalLocksAcquired());
        return std::erase(ptv->clients_pending_asyncwrite, c) > 0;
    };
    return hooks;
}

// Posts one item when destroyed: stands in for a capture whose destructor hands work on.
struct postOnDestroy {
    AsyncWorkQueue *pq;
    std::atomic<int> *pcount;
    postOnDestroy(AsyncWorkQueue *q, std::atomic<int> *count) : pq(q), pcount(count) {}
    postOnDestroy(const postOnDestroy &) = delete;
    postOnDestroy &operator=(const postOnDestroy &) = delete;
    ~postOnDestroy() {
        pq->AddWorkFunction([pcount = pcount] { pcount->fetch_add(1); }, false);
    }
};

TEST(AsyncWorkQueue, EveryItemRunsExactlyOnceOnAWorker) {
    constexpr int kItems = 600;
    constexpr int kPosters = 4;
    auto srv = std::make_shared<fakeServer>();
    // Epochs are covered below; left out here, the collector's lock does not serialise the
    // workers, which matters on a machine with fewer cores than workers.
    AsyncWorkQueueHooks hooks = hooksFor(srv);
    hooks.startEpoch = nullptr;
    hooks.endEpoch = nullptr;
    AsyncWorkQueue q(4, std::move(hooks));
    std::array<std::atomic<int>, kItems> runs{};
    std::atomic<int> offWorker{0};
    std::atomic<int> followUps{0};
    waitable done;

    // A third of the items post more work from their body, a third when their function is
    // destroyed: a worker that ran or destroyed items with the queue's mutex held would hang.
    std::vector<std::thread> posters;
    for (int iposter = 0; iposter < kPosters; ++iposter) {
        posters.emplace_back([&, iposter] {
            for (int i = iposter; i < kItems; i += kPosters) {
                std::shared_ptr<postOnDestroy> spPost;
                if (i % 3 == 2) spPost = std::make_shared<postOnDestroy>(&q, &followUps);
                q.AddWorkFunction(
                    [&, i, spPost] {
                        if (tl_serverTL == nullptr) offWorker.fetch_add(1);
                        runs[i].fetch_add(1);
                        if (i % 3 == 1) q.AddWorkFunction([&] { followUps.fetch_add(1); }, false);
                        done.add();
                    },
                    false);
            }
        });
    }

    // A worker that posts while it holds the queue's mutex would never come back.
    requireOrAbort(done.waitAtLeast(kItems), "items stopped running");
    requireOrAbort(waitUntil([&] { return followUps.load() == 2 * kItems / 3; }), "follow-ups stopped running");
    for (std::thread &t : posters) t.join();
    q.shutdown();
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(runs[i].load(), 1) << "item " << i;
    EXPECT_EQ(followUps.load(), 2 * kItems / 3);
    EXPECT_EQ(offWorker.load(), 0);
    EXPECT_EQ(srv->threadVarsFreed.value(), 4);
}

TEST(AsyncWorkQueue, EightItemsRunAtMostFourAtATimeOnFourWorkers) {
    AsyncWorkQueue q(4, {});
    std::atomic<int> active{0};
    std::atomic<int> maxActive{0};
    std::atomic<bool> fRendezvousMissed{false};
    waitable started;
    waitable finished;
    for (int i = 0; i < 8; ++i) {
        q.AddWorkFunction(
            [&] {
                const int now = active.fetch_add(1) + 1;
                int seen = maxActive.load();
                while (now > seen && !maxActive.compare_exchange_weak(seen, now)) {
                }
                started.add();
                // The first four meet here, which needs four items running at once.
                if (!started.waitAtLeast(4)) fRendezvousMissed = true;
                active.fetch_sub(1);
                finished.add();
            },
            false);
    }
    ASSERT_TRUE(finished.waitAtLeast(8, 2 * kBound));
    q.shutdown();
    EXPECT_FALSE(fRendezvousMissed.load());
    EXPECT_LE(maxActive.load(), 4);
}

TEST(AsyncWorkQueue, HighPriorityItemsRunBeforeQueuedOnesNewestFirst) {
    AsyncWorkQueue q(1, {});
    waitable started;
    waitable gate;
    std::vector<int> order;  // written by the single worker only
    q.AddWorkFunction(
        [&] {
            started.add();
            gate.wait();
        },
        false);
    ASSERT_TRUE(started.wait());  // the worker holds the first item; the rest stays queued

    for (int i = 0; i < 10; ++i) q.AddWorkFunction([&, i] { order.push_back(i); }, false);
    q.AddWorkFunction([&] { order.push_back(100); }, true);
    q.AddWorkFunction([&] { order.push_back(101); }, true);
    gate.open();
    q.shutdown();

    EXPECT_EQ(order, (std::vector<int>{101, 100, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

void forkOnce(std::atomic<bool> &fForked) {
    aeAcquireLock();
    aeAcquireForkLock();
    fForked = true;
    aeReleaseForkLock();
    aeReleaseLock();
}

TEST(AsyncWorkQueue, ForkWaitsForRunningItemAndProceedsWhenWorkersIdle) {
    AsyncWorkQueue q(2, {});
    waitable started;
    waitable gate;
    q.AddWorkFunction(
        [&] {
            started.add();
            gate.wait();
        },
        false);
    ASSERT_TRUE(started.wait());

    std::atomic<bool> fForked{false};
    std::thread forker(forkOnce, std::ref(fForked));
    requireOrAbort(waitUntil([&] { return forkWriterPresent() || fForked.load(); }), "fork never asked");
    EXPECT_FALSE(fForked.load()) << "forked while an item was running";

    gate.open();
    requireOrAbort(waitUntil([&] { return fForked.load(); }), "fork never got the write side");
    forker.join();

    // Idle workers hold no share: a fork goes through at once, and work runs after it.
    std::atomic<bool> fForkedIdle{false};
    forkOnce(fForkedIdle);
    EXPECT_TRUE(fForkedIdle.load());
    waitable ran;
    q.AddWorkFunction([&] { ran.add(); }, false);
    EXPECT_TRUE(ran.wait());
    q.shutdown();
}

TEST(AsyncWorkQueue, PosterHoldingForkShareIsNotBlockedBehindWaitingFork) {
    constexpr int kItems = 2000;
    AsyncWorkQueue q(1, {});
    waitable online;
    waitable posted;
    waitable release;
    std::atomic<int> ran{0};

    // A server thread, awake and holding its share, posts work while a fork waits for
    // that share; the woken worker then waits for the fork.
    std::thread poster([&] {
        aeThreadOnline();
        online.add();
        release.wait();
        // Yielding between posts gives the first woken worker time to reach the fork lock.
        for (int i = 0; i < kItems; ++i) {
            q.AddWorkFunction([&] { ran.fetch_add(1); }, false);
            std::this_thread::yield();
        }
        posted.add();
        aeThreadOffline();
    });
    ASSERT_TRUE(online.wait());
    std::atomic<bool> fForked{false};
    std::thread forker(forkOnce, std::ref(fForked));
    requireOrAbort(waitUntil([] { return forkWriterPresent(); }), "fork never asked");

    release.open();
    requireOrAbort(posted.wait(), "poster stuck behind a worker waiting for the fork");
    poster.join();
    requireOrAbort(waitUntil([&] { return fForked.load(); }), "fork never got the write side");
    forker.join();
    EXPECT_TRUE(waitUntil([&] { return ran.load() == kItems; }));
    q.shutdown();
}

class tracked : public ICollectable {
public:
    explicit tracked(std::atomic<bool> *pfFreed) : m_pfFreed(pfFreed) {}
    ~tracked() override { *m_pfFreed = true; }

private:
    std::atomic<bool> *m_pfFreed;
};

TEST(AsyncWorkQueue, ObjectRetiredInAnItemOutlivesTheItemsEpoch) {
    struct testCase {
        bool fReaderOpen;        // another thread's epoch, begun before the item, is open
        bool fFreedByNextItem;   // what the next item sees
    };
    for (const testCase tc : {testCase{false, true}, testCase{true, false}}) {
        SCOPED_TRACE(tc.fReaderOpen ? "reader epoch open" : "no other epoch");
        auto srv = std::make_shared<fakeServer>();
        AsyncWorkQueue q(1, hooksFor(srv));
        gcCollection::Epoch epochReader;
        if (tc.fReaderOpen) epochReader = srv->garbageCollector.startEpoch();

        std::atomic<bool> fFreed{false};
        std::atomic<bool> fFreedDuringItem{true};
        std::atomic<bool> fFreedSeenNext{false};
        waitable done;
        q.AddWorkFunction(
            [&] {
                srv->garbageCollector.enqueue(tl_gcEpoch, std::unique_ptr<ICollectable>(new tracked(&fFreed)));
                fFreedDuringItem = fFreed.load();
            },
            false);
        q.AddWorkFunction(
            [&] {
                fFreedSeenNext = fFreed.load();
                done.add();
            },
            false);
        ASSERT_TRUE(done.wait());
        EXPECT_FALSE(fFreedDuringItem.load());
        EXPECT_EQ(fFreedSeenNext.load(), tc.fFreedByNextItem);

        if (tc.fReaderOpen) {
            EXPECT_FALSE(fFreed.load());
            srv->garbageCollector.endEpoch(epochReader);
            // Freed by this end, or by the worker's pass when its epoch is still open.
            EXPECT_TRUE(waitUntil([&] { return fFreed.load(); }));
        }
        q.shutdown();
    }
}

TEST(AsyncWorkQueue, RepliesHandedOverUnderGlobalLockAfterPassExceptRemovedClients) {
    auto srv = std::make_shared<fakeServer>();
    AsyncWorkQueue q(1, hooksFor(srv));
    client a{1}, b{2}, stranger{3};
    waitable pushed;
    waitable gate;
    q.AddWorkFunction(
        [&] {
            aeAcquireLock();
            tl_serverTL->clients_pending_asyncwrite.push_back(&a);
            tl_serverTL->clients_pending_asyncwrite.push_back(&b);
            tl_serverTL->clients_pending_asyncwrite.push_back(&a);
            aeReleaseLock();
            pushed.add();
            gate.wait();
        },
        false);
    ASSERT_TRUE(pushed.wait());

    EXPECT_TRUE(q.removeClientAsyncWrites(&a));
    EXPECT_FALSE(q.removeClientAsyncWrites(&stranger));
    aeAcquireLock();
    EXPECT_TRUE(srv->delivered.empty()) << "handed over before the pass ended";
    aeReleaseLock();

    gate.open();
    ASSERT_TRUE(srv->handovers.wait());
    aeAcquireLock();
    EXPECT_EQ(srv->delivered, std::vector<int>{2});
    aeReleaseLock();

    // A pass that produced no replies does not take the global lock for a hand-over.
    waitable ran;
    q.AddWorkFunction([&] { ran.add(); }, false);
    ASSERT_TRUE(ran.wait());
    q.shutdown();
    EXPECT_EQ(srv->handovers.value(), 1);
}

TEST(AsyncWorkQueue, ShutdownJoinsWorkersAfterItemsWaitingForGlobalLockFinish) {
    auto srv = std::make_shared<fakeServer>();
    auto q = std::make_unique<AsyncWorkQueue>(2, hooksFor(srv));
    waitable started;
    std::atomic<bool> fTookLock{false};
    std::atomic<int> others{0};

    aeAcquireLock();
    q->AddWorkFunction(
        [&] {
            started.add();
            aeAcquireLock();
            fTookLock = true;
            aeReleaseLock();
        },
        false);
    for (int i = 0; i < 10; ++i) q->AddWorkFunction([&] { others.fetch_add(1); }, false);
    ASSERT_TRUE(started.wait());
    aeReleaseLock();

    q->shutdown();
    EXPECT_TRUE(fTookLock.load());
    EXPECT_EQ(others.load(), 10);
    EXPECT_EQ(srv->threadVarsFreed.value(), 2);
    // The ended workers' states are gone and no longer walked.
    client c{1};
    EXPECT_FALSE(q->removeClientAsyncWrites(&c));

    // With the workers joined, the queue may be destroyed under the global lock.
    aeAcquireLock();
    q.reset();
    aeReleaseLock();
}

TEST(AsyncWorkQueue, ShutdownRunsTheCurrentPassAndDropsLaterWork) {
    auto q = std::make_unique<AsyncWorkQueue>(1, AsyncWorkQueueHooks{});
    waitable started;
    waitable gate;
    q->AddWorkFunction(
        [&] {
            started.add();
            gate.wait();
        },
        false);
    ASSERT_TRUE(started.wait());

    std::thread stopper([&] { q->shutdown(); });
    std::atomic<bool> fRanDuringPass{false};
    q->AddWorkFunction([&] { fRanDuringPass = true; }, false);
    gate.open();
    stopper.join();
    EXPECT_TRUE(fRanDuringPass.load());

    std::atomic<bool> fRanLate{false};
    auto spToken = std::make_shared<int>(0);
    std::weak_ptr<int> wpToken = spToken;
    q->AddWorkFunction([&fRanLate, spToken = std::move(spToken)] { fRanLate = true; }, false);
    EXPECT_FALSE(wpToken.expired());
    q.reset();
    EXPECT_FALSE(fRanLate.load());
    EXPECT_TRUE(wpToken.expired()) << "dropped work is destroyed with the queue";
}

TEST(AsyncWorkQueue, DestroyedWithoutShutdownWorkersFinishTheirPassSafely) {
    auto srv = std::make_shared<fakeServer>();
    auto q = std::make_unique<AsyncWorkQueue>(2, hooksFor(srv));
    // Everything the items touch outlives the queue; they run after it is gone.
    auto started = std::make_shared<waitable>();
    auto gate = std::make_shared<waitable>();
    auto ranLater = std::make_shared<std::atomic<bool>>(false);
    q->AddWorkFunction(
        [started, gate] {
            started->add();
            gate->wait();
        },
        false);
    ASSERT_TRUE(started->wait());
    q->AddWorkFunction([ranLater] { *ranLater = true; }, false);

    q.reset();
    gate->open();
    ASSERT_TRUE(srv->threadVarsFreed.waitAtLeast(2));
    EXPECT_TRUE(ranLater->load());
}

TEST(AsyncWorkQueueDeathTest, StoppingWhileHoldingGlobalLockIsAnAssertionFailure) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector<std::pair<const char *, std::function<void()>>> cases = {
        {"shutdown",
         [] {
             AsyncWorkQueue q(1, {});
             aeAcquireLock();
             q.shutdown();
         }},
        {"destructor with live workers",
         [] {
             auto q = std::make_unique<AsyncWorkQueue>(1, AsyncWorkQueueHooks{});
             aeAcquireLock();
             q.reset();
         }},
    };
    for (const auto &[name, fn] : cases) {
        SCOPED_TRACE(name);
        EXPECT_DEATH(fn(), "=== ASSERTION FAILED ===\n.*GlobalLocksAcquired");
    }
}

}  // namespace
