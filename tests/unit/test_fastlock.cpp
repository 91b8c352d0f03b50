#include "fastlock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct namedLock : fastlock {
    explicit namedLock(const char *name) { fastlock_init(this, name); }
};

// Polls a condition that other threads make true; false when the deadline passes first.
template <typename Pred>
bool waitFor(Pred pred, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// Tickets handed out and not yet served: 1 while held without waiters.
unsigned ticketsOutstanding(fastlock &lock) {
    ticket t;
    t.u = __atomic_load_n(&lock.m_ticket.u, __ATOMIC_ACQUIRE);
    return static_cast<uint16_t>(t.m_avail - t.m_active);
}

unsigned sleepers(fastlock &lock) {
    unsigned c = 0;
    for (uint8_t &cbit : lock.m_csleepersByBit) c += __atomic_load_n(&cbit, __ATOMIC_RELAXED);
    return c;
}

bool tryFromOtherThread(fastlock &lock) {
    bool fGot = false;
    std::thread([&] {
        fGot = fastlock_trylock(&lock, false);
        if (fGot) fastlock_unlock(&lock);
    }).join();
    return fGot;
}

void useThreadsafeDeathTests() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

TEST(Fastlock, RecursiveLockNeedsOneUnlockPerLock) {
    namedLock lock("recursive");
    for (int i = 0; i < 3; ++i) fastlock_lock(&lock);
    EXPECT_EQ(lock.m_depth, 3);
    EXPECT_TRUE(lock.fOwnLock());
    fastlock_unlock(&lock);
    fastlock_unlock(&lock);
    EXPECT_FALSE(tryFromOtherThread(lock));
    fastlock_unlock(&lock);
    EXPECT_FALSE(lock.fOwnLock());
    EXPECT_TRUE(tryFromOtherThread(lock));
}

TEST(FastlockDeathTest, UnlockBeyondDepthPanicsWithLockName) {
    useThreadsafeDeathTests();
    EXPECT_DEATH(
        {
            namedLock lock("recursive");
            for (int i = 0; i < 3; ++i) fastlock_lock(&lock);
            for (int i = 0; i < 4; ++i) fastlock_unlock(&lock);
        },
        "fastlock lock/unlock mismatch for: recursive");
}

TEST(Fastlock, TrylockFailsAtOnceOnOtherOwnerAndRecursesForCaller) {
    namedLock lock("try");
    std::atomic<bool> fHeld{false}, fRelease{false};
    std::thread holder([&] {
        fastlock_lock(&lock);
        fHeld = true;
        while (!fRelease) std::this_thread::yield();
        fastlock_unlock(&lock);
    });
    ASSERT_TRUE(waitFor([&] { return fHeld.load(); }));
    EXPECT_EQ(fastlock_trylock(&lock, false), 0);
    EXPECT_EQ(ticketsOutstanding(lock), 1u);  // a failed try takes no ticket
    fRelease = true;
    holder.join();

    EXPECT_EQ(fastlock_trylock(&lock, false), 1);
    EXPECT_EQ(fastlock_trylock(&lock, true), 1);
    EXPECT_EQ(lock.m_depth, 2);
    fastlock_unlock(&lock);
    fastlock_unlock(&lock);
    EXPECT_TRUE(tryFromOtherThread(lock));
}

TEST(Fastlock, UnlockRecursiveGivesLockAwayAndLockRecursiveRestoresDepth) {
    namedLock lock("handover");
    for (int i = 0; i < 3; ++i) fastlock_lock(&lock);
    EXPECT_EQ(fastlock_unlock_recursive(&lock), 3);
    EXPECT_TRUE(tryFromOtherThread(lock));
    fastlock_lock_recursive(&lock, 3);
    EXPECT_TRUE(lock.fOwnLock());
    EXPECT_EQ(lock.m_depth, 3);
    for (int i = 0; i < 3; ++i) fastlock_unlock(&lock);
    EXPECT_TRUE(tryFromOtherThread(lock));
}

TEST(Fastlock, WaitersAreServedInTicketOrder) {
    namedLock lock("fifo");
    std::vector<int> order;
    std::vector<std::thread> threads;
    fastlock_lock(&lock);
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&, i] {
            fastlock_lock(&lock);
            order.push_back(i);
            fastlock_unlock(&lock);
        });
        // The next thread starts only once this one holds its ticket.
        ASSERT_TRUE(waitFor([&] { return ticketsOutstanding(lock) == 2u + i; }));
    }
    fastlock_unlock(&lock);
    for (auto &t : threads) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(Fastlock, SpinWorkerRunsWhileWaiting) {
    namedLock lock("worker");
    static std::atomic<int> s_cworkerCalls{0};
    fastlock_lock(&lock);
    std::thread waiter([&] {
        fastlock_lock(&lock, [] {
            s_cworkerCalls.fetch_add(1);
            return 1;
        });
        fastlock_unlock(&lock);
    });
    EXPECT_TRUE(waitFor([&] { return s_cworkerCalls.load() > 0; }));
    fastlock_unlock(&lock);
    waiter.join();
    EXPECT_TRUE(tryFromOtherThread(lock));
}

TEST(Fastlock, InitCutsLongNameTo55Characters) {
    const std::string name(70, 'n');
    namedLock lock(name.c_str());
    EXPECT_EQ(std::string(lock.szName), name.substr(0, 55));
}

TEST(Fastlock, FreeAcceptsFreeLockAndLockHeldOnceByCaller) {
    for (bool fHeld : {false, true}) {
        namedLock lock("freed");
        if (fHeld) fastlock_lock(&lock);
        fastlock_free(&lock);
        EXPECT_EQ(lock.m_pidOwner, -2) << "held by caller: " << fHeld;
    }
}

TEST(FastlockDeathTest, FreeOfLockHeldByAnotherThreadAsserts) {
    useThreadsafeDeathTests();
    EXPECT_DEATH(
        {
            namedLock lock("busy");
            std::atomic<bool> fHeld{false};
            std::thread holder([&] {
                fastlock_lock(&lock);
                fHeld = true;
                for (;;) pause();
            });
            while (!fHeld) std::this_thread::yield();
            fastlock_free(&lock);
        },
        "ASSERTION FAILED");
}

// Stress: recursion, try-locks and spin workers from many threads; the counter and the
// in-section flag are plain memory, so any overlap of two owners shows. Bounded by time as
// well as by count: a fair spinning lock crawls when the machine has fewer free cores than
// threads.
TEST(FastlockStress, ManyThreadsWithRecursionKeepExclusion) {
    namedLock lock("stress");
    fastlock_auto_adjust_waits();  // as the server cron does: a loaded machine spins less
    constexpr int cthreads = 8;
    constexpr int citer = 20000;
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    uint64_t counter = 0;
    int fInside = 0;
    std::atomic<int> cviolations{0};
    std::atomic<uint64_t> centered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < cthreads; ++t) {
        threads.emplace_back([&, t] {
            uint64_t centeredThis = 0;
            for (int i = 0; i < citer && (i % 64 != 0 || std::chrono::steady_clock::now() < deadline); ++i) {
                if ((i + t) % 7 == 0) {
                    if (!fastlock_trylock(&lock, false)) continue;
                } else if (i % 5 == 0) {
                    fastlock_lock(&lock, [] { return 0; });
                } else {
                    fastlock_lock(&lock);
                }
                if (fInside != 0) cviolations.fetch_add(1);
                fInside = 1;
                fastlock_lock(&lock);
                if (lock.m_depth != 2 || !lock.fOwnLock()) cviolations.fetch_add(1);
                ++counter;
                fastlock_unlock(&lock);
                fInside = 0;
                fastlock_unlock(&lock);
                ++centeredThis;
            }
            centered.fetch_add(centeredThis);
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(cviolations.load(), 0);
    EXPECT_EQ(counter, centered.load());
    EXPECT_GT(counter, 0u);
    EXPECT_TRUE(tryFromOtherThread(lock));
}

// Forty sleepers mean tickets t and t + 32 share a futex bit. Every waiter must get through;
// if some sleeper is never woken, the test wakes all bits itself so it can end, and fails.
TEST(FastlockStress, MoreThan32SleepersAllGetThrough) {
    namedLock lock("many sleepers");
    fastlock_auto_adjust_waits();  // as the server cron does: a loaded machine spins less
    constexpr int cthreads = 40;
    constexpr int crounds = 5;
    std::atomic<int> cdone{0};
    uint64_t counter = 0;
    std::vector<std::thread> threads;

    fastlock_lock(&lock);
    const uint64_t clongwaitsBefore = fastlock_getlongwaitcount();
    for (int t = 0; t < cthreads; ++t) {
        threads.emplace_back([&] {
            for (int r = 0; r < crounds; ++r) {
                fastlock_lock(&lock);
                ++counter;
                fastlock_unlock(&lock);
            }
            cdone.fetch_add(1);
        });
    }
    ASSERT_TRUE(waitFor([&] { return ticketsOutstanding(lock) == cthreads + 1u; }));
    // Let every waiter spend its spin budget and go to sleep, so the hand-overs below all
    // go through futex wakes.
    EXPECT_TRUE(waitFor([&] { return sleepers(lock) == cthreads; }));
    fastlock_unlock(&lock);

    const bool fAllThrough = waitFor([&] { return cdone.load() == cthreads; }, 20s);
    const int cdoneAtDeadline = cdone.load();
    const unsigned csleepersAtDeadline = sleepers(lock);
    if (!fAllThrough) {
        while (cdone.load() != cthreads) {
            syscall(SYS_futex, &lock.m_ticket.u, FUTEX_WAKE_BITSET_PRIVATE, INT_MAX, nullptr, nullptr,
                    FUTEX_BITSET_MATCH_ANY);
            std::this_thread::yield();
        }
    }
    for (auto &t : threads) t.join();
    EXPECT_TRUE(fAllThrough) << "stuck with " << cdoneAtDeadline << " of " << cthreads << " through and "
                             << csleepersAtDeadline << " asleep";
    EXPECT_EQ(counter, uint64_t(cthreads) * crounds);
    EXPECT_GE(fastlock_getlongwaitcount() - clongwaitsBefore, uint64_t(cthreads));
    EXPECT_EQ(sleepers(lock), 0u);
}

TEST(FastlockDeathTest, DeadlockDetectorReportsBothLocksOfCycle) {
    useThreadsafeDeathTests();
    auto makeCycle = [] {
        // The report goes to standard output; death tests see standard error only.
        dup2(STDERR_FILENO, STDOUT_FILENO);
        static namedLock lockAlpha("cycle lock alpha");
        static namedLock lockBeta("cycle lock beta");
        static std::atomic<int> cheld{0};
        std::thread other([] {
            fastlock_lock(&lockBeta);
            cheld.fetch_add(1);
            while (cheld.load() < 2) std::this_thread::yield();
            fastlock_lock(&lockAlpha);
        });
        other.detach();
        fastlock_lock(&lockAlpha);
        cheld.fetch_add(1);
        while (cheld.load() < 2) std::this_thread::yield();
        fastlock_lock(&lockBeta);
    };
    using ::testing::AllOf;
    using ::testing::HasSubstr;
    EXPECT_DEATH(makeCycle(), AllOf(HasSubstr("!!! ERROR: Deadlock detected !!!"), HasSubstr(") cycle lock alpha"),
                                    HasSubstr(") cycle lock beta"), HasSubstr("!!! Tamzo Will Now Crash !!!"),
                                    HasSubstr("Deadlock detected")));
}

}  // namespace
