#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "aelocker.h"

namespace {

using namespace std::chrono_literals;

template <typename Pred>
bool waitFor(Pred pred, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

struct testClient {
    fastlock lock;
    testClient() { fastlock_init(&lock, "client 1"); }
};

TEST(GlobalLock, IsNamedAndRecursiveForItsOwner) {
    EXPECT_STREQ(g_lock.szName, "AE (global)");
    aeAcquireLock();
    EXPECT_TRUE(aeThreadOwnsLock());
    EXPECT_TRUE(GlobalLocksAcquired());
    EXPECT_EQ(aeTryAcquireLock(false), 1);
    aeAcquireLock();
    EXPECT_EQ(g_lock.m_depth, 3);
    // Another thread's try fails without waiting.
    std::thread([] { EXPECT_EQ(aeTryAcquireLock(true), 0); }).join();
    aeReleaseLock();
    aeReleaseLock();
    EXPECT_TRUE(aeThreadOwnsLock());
    aeReleaseLock();
    EXPECT_FALSE(aeThreadOwnsLock());
    EXPECT_FALSE(GlobalLocksAcquired());
}

TEST(GlobalLock, OverrideAndModuleProbeCountAsHoldingIt) {
    aeSetThreadOwnsLockOverride(true);
    EXPECT_TRUE(aeThreadOwnsLock());
    // Per thread only.
    std::thread([] { EXPECT_FALSE(aeThreadOwnsLock()); }).join();
    aeSetThreadOwnsLockOverride(false);
    EXPECT_FALSE(aeThreadOwnsLock());

    static thread_local bool tl_gilWrite = false;
    aeSetModuleGILWriteProbe([] { return tl_gilWrite; });
    EXPECT_FALSE(GlobalLocksAcquired());
    tl_gilWrite = true;
    EXPECT_TRUE(GlobalLocksAcquired());
    EXPECT_FALSE(aeThreadOwnsLock());
    tl_gilWrite = false;
    aeSetModuleGILWriteProbe(nullptr);
}

TEST(GlobalLock, ContentionCountsHolderAndWaiters) {
    EXPECT_EQ(aeLockContention(), 0);
    aeAcquireLock();
    EXPECT_EQ(aeLockContention(), 1);
    EXPECT_FALSE(aeLockContested(1));
    std::thread waiter([] {
        aeAcquireLock();
        aeReleaseLock();
    });
    ASSERT_TRUE(waitFor([] { return aeLockContention() == 2; }));
    EXPECT_TRUE(aeLockContested(1));
    EXPECT_FALSE(aeLockContested(2));
    aeReleaseLock();
    waiter.join();
    EXPECT_EQ(aeLockContention(), 0);
}

// g_lock lets waiters that spent their spin budget give up their ticket and sleep; they
// still count as contention, each once.
TEST(GlobalLock, WaitersAsleepWithoutTicketCountOnce) {
    fastlock_set_spin_budget_for_tests(4);
    aeAcquireLock();
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i) waiters.emplace_back([] {
        aeAcquireLock();
        aeReleaseLock();
    });
    EXPECT_TRUE(waitFor([] { return __atomic_load_n(&g_lock.m_cparked, __ATOMIC_RELAXED) == 2u; }));
    EXPECT_EQ(aeLockContention(), 3);
    aeReleaseLock();
    for (auto &t : waiters) t.join();
    fastlock_set_spin_budget_for_tests(0);
    EXPECT_EQ(aeLockContention(), 0);
}

// A thread that waits for g_lock must not keep a forker (which holds g_lock) waiting for
// its share, and has its share back once it holds the lock.
TEST(GlobalLock, WaiterForTheLockDoesNotDelayAFork) {
    std::promise<void> forkerHolds, forkDone;
    std::thread forker([&] {
        aeAcquireLock();
        forkerHolds.set_value();
        ASSERT_TRUE(waitFor([] { return aeLockContention() == 2; }));
        // The fork routine's wait for the write side, bounded here.
        EXPECT_TRUE(waitFor([] { return g_forkLock.tryAcquireWrite(); }));
        g_forkLock.releaseWrite();
        forkDone.set_value();
        aeReleaseLock();
    });
    aeThreadOnline();
    forkerHolds.get_future().wait();
    aeAcquireLock();
    EXPECT_EQ(forkDone.get_future().wait_for(0s), std::future_status::ready);
    // Holding g_lock, this thread holds its share again: no fork can start.
    std::thread([] { EXPECT_FALSE(g_forkLock.tryAcquireWrite()); }).join();
    aeReleaseLock();
    aeThreadOffline();
    forker.join();
    EXPECT_TRUE(g_forkLock.tryAcquireWrite());
    g_forkLock.releaseWrite();
}

// A thread that never went online has no share to give up; taking g_lock must leave the
// shares of the online threads counted, or a fork could start while they run.
TEST(GlobalLock, OfflineThreadWaitingForTheLockLeavesOtherSharesCounted) {
    std::promise<void> onlineReady, onlineDone;
    std::thread online([&] {
        aeThreadOnline();
        onlineReady.set_value();
        onlineDone.get_future().wait();
        aeThreadOffline();
    });
    onlineReady.get_future().wait();
    aeAcquireLock();
    std::thread offline([] {
        aeAcquireLock();
        aeReleaseLock();
    });
    ASSERT_TRUE(waitFor([] { return aeLockContention() == 2; }));
    EXPECT_FALSE(g_forkLock.tryAcquireWrite());
    aeReleaseLock();
    offline.join();
    onlineDone.set_value();
    online.join();
}

TEST(GlobalLock, ForkLockExcludesSharesAndGivesTheForkersShareBack) {
    aeThreadOnline();
    aeAcquireLock();
    aeAcquireForkLock();
    std::thread([] { EXPECT_FALSE(g_forkLock.tryAcquireRead()); }).join();
    aeReleaseForkLock();
    std::thread([] {
        EXPECT_TRUE(g_forkLock.tryAcquireRead());
        g_forkLock.releaseRead();
        EXPECT_FALSE(g_forkLock.tryAcquireWrite());
    }).join();
    aeReleaseLock();
    aeThreadOffline();
    EXPECT_TRUE(g_forkLock.tryAcquireWrite());
    g_forkLock.releaseWrite();
}

TEST(AeLocker, FastPathKeepsTheClientLockDepth) {
    testClient c;
    c.lock.lock();
    c.lock.lock();
    {
        AeLocker locker;
        EXPECT_FALSE(locker.isArmed());
        locker.arm(&c);
        EXPECT_TRUE(locker.isArmed());
        EXPECT_TRUE(aeThreadOwnsLock());
        EXPECT_EQ(g_lock.m_depth, 1);
        EXPECT_EQ(c.lock.m_depth, 2);
        locker.arm(&c);  // already armed: no second level
        EXPECT_EQ(g_lock.m_depth, 1);
        locker.disarm();
        EXPECT_FALSE(aeThreadOwnsLock());
        locker.arm(nullptr);
        EXPECT_TRUE(aeThreadOwnsLock());
    }
    // The destructor released the armed lock.
    EXPECT_FALSE(aeThreadOwnsLock());
    c.lock.unlock();
    c.lock.unlock();
}

// The holder of g_lock wants the client lock that the arming thread holds: the arming
// thread must give the client lock up, or both wait forever.
TEST(AeLocker, RetryPathGivesTheClientLockUpWhileWaiting) {
    testClient c;
    c.lock.lock();
    c.lock.lock();
    std::atomic<bool> holderGotClient{false};
    std::promise<void> holderHolds;
    std::thread holder([&] {
        aeAcquireLock();
        holderHolds.set_value();
        c.lock.lock();
        holderGotClient = true;
        c.lock.unlock();
        aeReleaseLock();
    });
    holderHolds.get_future().wait();
    AeLocker locker;
    locker.arm(&c);
    EXPECT_TRUE(holderGotClient);
    EXPECT_TRUE(aeThreadOwnsLock());
    EXPECT_EQ(g_lock.m_depth, 1);
    EXPECT_TRUE(c.lock.fOwnLock());
    EXPECT_EQ(c.lock.m_depth, 2);
    locker.disarm();
    holder.join();
    c.lock.unlock();
    c.lock.unlock();
}

TEST(AeLockerDeathTest, DisarmingAnUnarmedLockerIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            AeLocker locker;
            locker.disarm();
        },
        "m_fArmed");
}

TEST(AeLockerDeathTest, ArmingWithoutTheClientLockIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testClient c;
    EXPECT_DEATH(
        {
            AeLocker locker;
            locker.arm(&c);
        },
        "c->lock.fOwnLock\\(\\)");
}

}  // namespace
