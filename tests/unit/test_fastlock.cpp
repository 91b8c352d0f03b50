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
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct namedLock : fastlock {
    explicit namedLock(const char *name, bool fHandoff = false) { fastlock_init(this, name, fHandoff); }
};

const char *modeName(const ::testing::TestParamInfo<bool> &info) { return info.param ? "Handoff" : "Ticket"; }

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

// Waiters asleep, on their ticket or (hand-off mode) without one.
unsigned asleep(fastlock &lock) { return sleepers(lock) + __atomic_load_n(&lock.m_cparked, __ATOMIC_RELAXED); }

void wakeEverySleeper(fastlock &lock) {
    for (unsigned *pword : {&lock.m_ticket.u, &lock.m_parkseq})
        syscall(SYS_futex, pword, FUTEX_WAKE_BITSET_PRIVATE, INT_MAX, nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
}

// Lets a test that failed end: wakes every sleeper of the lock until `done` holds.
template <typename Pred>
void wakeUntil(fastlock &lock, Pred done) {
    while (!done()) {
        wakeEverySleeper(lock);
        std::this_thread::yield();
    }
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

// Waiters of one lock and what they share, on the heap: waiters still stuck after every
// sleeper was woken are left behind with it (leaked), so that the other tests still run.
struct waiterGroup {
    namedLock lock;
    std::vector<char> order;  // guarded by lock
    std::atomic<int> cdone{0};
    std::vector<std::thread> threads;

    explicit waiterGroup(bool fHandoff) : lock("waiters", fHandoff) {}

    // Starts a waiter that takes the lock twice (recursion survives a re-queue) and logs
    // its name.
    void start(char name, fastlock_spin_worker worker = nullptr) {
        threads.emplace_back([this, name, worker] {
            fastlock_lock(&lock, worker);
            fastlock_lock(&lock);
            order.push_back(name);
            fastlock_unlock(&lock);
            fastlock_unlock(&lock);
            cdone.fetch_add(1);
        });
    }

    // True when every waiter got through by itself. Joins them if they got through at all.
    static bool finish(std::unique_ptr<waiterGroup> &group) {
        waiterGroup &g = *group;
        auto fAllDone = [&] { return g.cdone.load() == int(g.threads.size()); };
        const bool fThrough = waitFor(fAllDone);
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (!fAllDone() && std::chrono::steady_clock::now() < deadline) {
            wakeEverySleeper(g.lock);
            std::this_thread::yield();
        }
        if (!fAllDone()) {
            for (auto &t : g.threads) t.detach();
            (void)group.release();
            return false;
        }
        for (auto &t : g.threads) t.join();
        return fThrough;
    }
};

// B waits until it sleeps, then C waits running (its spin worker never lets it sleep). In
// hand-off mode C goes first; a normal lock keeps ticket order. B must get through either
// way, woken by whoever unlocks last.
TEST(Fastlock, RunningWaiterOvertakesSleeperInHandoffModeOnly) {
    struct {
        bool fHandoff;
        std::vector<char> expected;
    } const cases[] = {{false, {'B', 'C'}}, {true, {'C', 'B'}}};
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.fHandoff ? "hand-off" : "ticket order");
        auto group = std::make_unique<waiterGroup>(tc.fHandoff);
        fastlock &lock = group->lock;
        fastlock_lock(&lock);
        group->start('B');
        EXPECT_TRUE(waitFor([&] { return asleep(lock) == 1u; }));
        group->start('C', [] { return 1; });
        EXPECT_TRUE(waitFor([&] { return ticketsOutstanding(lock) == 3u; }));
        fastlock_unlock(&lock);
        ASSERT_TRUE(waiterGroup::finish(group));
        EXPECT_EQ(group->order, tc.expected);
        EXPECT_EQ(asleep(lock), 0u);
        EXPECT_EQ(ticketsOutstanding(lock), 0u);
        EXPECT_TRUE(tryFromOtherThread(lock));
    }
}

// The only waiter gives up its ticket while the owner holds the lock twice: the last unlock
// must pass over that ticket to a free lock and wake the waiter.
TEST(Fastlock, HandoffSleeperAloneGetsTheFreedLock) {
    auto group = std::make_unique<waiterGroup>(true);
    fastlock &lock = group->lock;
    fastlock_lock(&lock);
    group->start('B');
    EXPECT_TRUE(waitFor([&] { return __atomic_load_n(&lock.m_cparked, __ATOMIC_RELAXED) == 1u; }));
    EXPECT_EQ(fastlock_trylock(&lock, false), 1);  // still ours, one level deeper
    fastlock_unlock(&lock);
    EXPECT_FALSE(tryFromOtherThread(lock));
    fastlock_unlock(&lock);
    ASSERT_TRUE(waiterGroup::finish(group));
    EXPECT_EQ(group->order, std::vector<char>{'B'});
    EXPECT_TRUE(tryFromOtherThread(lock));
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
void hammerWithRecursionAndTries(fastlock &lock, int citer = 20000) {
    constexpr int cthreads = 8;
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    uint64_t counter = 0;
    int fInside = 0;
    std::atomic<int> cviolations{0};
    std::atomic<uint64_t> centered{0};
    std::atomic<int> cready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < cthreads; ++t) {
        threads.emplace_back([&, t] {
            // Start together, so that the threads really contend.
            cready.fetch_add(1);
            while (cready.load() < cthreads) std::this_thread::yield();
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

class FastlockStress : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Modes, FastlockStress, ::testing::Bool(), modeName);

TEST_P(FastlockStress, ManyThreadsWithRecursionKeepExclusion) {
    namedLock lock("stress", GetParam());
    fastlock_auto_adjust_waits();  // as the server cron does: a loaded machine spins less
    hammerWithRecursionAndTries(lock);
}

// With a spin budget of a few pauses nearly every wait gives up its ticket, so unlocks race
// waiters abandoning the very ticket being handed its turn.
TEST(FastlockStress, HandoffWithTinySpinBudgetKeepsExclusion) {
    namedLock lock("stress", true);
    fastlock_set_spin_budget_for_tests(4);
    const uint64_t clongwaitsBefore = fastlock_getlongwaitcount();
    // A loaded machine preempts the threads and lowers the contention of a round: more
    // rounds, until enough tickets were given up for the race to have been run.
    for (int round = 0; round < 10 && fastlock_getlongwaitcount() - clongwaitsBefore <= 100u; ++round)
        hammerWithRecursionAndTries(lock, 200000);
    fastlock_set_spin_budget_for_tests(0);
    EXPECT_GT(fastlock_getlongwaitcount() - clongwaitsBefore, 100u);
    EXPECT_EQ(asleep(lock), 0u);
}

// Forty sleepers mean tickets t and t + 32 share a futex bit. Every waiter must get through;
// if some sleeper is never woken, the test wakes all bits itself so it can end, and fails.
// In hand-off mode most of them cannot give up their ticket (four slots) and sleep on it.
TEST_P(FastlockStress, MoreThan32SleepersAllGetThrough) {
    namedLock lock("many sleepers", GetParam());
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
    EXPECT_TRUE(waitFor([&] { return asleep(lock) == cthreads; }));
    fastlock_unlock(&lock);

    const bool fAllThrough = waitFor([&] { return cdone.load() == cthreads; }, 20s);
    const int cdoneAtDeadline = cdone.load();
    const unsigned csleepersAtDeadline = asleep(lock);
    wakeUntil(lock, [&] { return cdone.load() == cthreads; });
    for (auto &t : threads) t.join();
    EXPECT_TRUE(fAllThrough) << "stuck with " << cdoneAtDeadline << " of " << cthreads << " through and "
                             << csleepersAtDeadline << " asleep";
    EXPECT_EQ(counter, uint64_t(cthreads) * crounds);
    EXPECT_GE(fastlock_getlongwaitcount() - clongwaitsBefore, uint64_t(cthreads));
    EXPECT_EQ(asleep(lock), 0u);
}

class FastlockDeadlockDeathTest : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Modes, FastlockDeadlockDeathTest, ::testing::Bool(), modeName);

TEST_P(FastlockDeadlockDeathTest, DetectorReportsBothLocksOfCycle) {
    useThreadsafeDeathTests();
    static bool s_fHandoff;
    s_fHandoff = GetParam();
    auto makeCycle = [] {
        // The report goes to standard output; death tests see standard error only.
        dup2(STDERR_FILENO, STDOUT_FILENO);
        static namedLock lockAlpha("cycle lock alpha", s_fHandoff);
        static namedLock lockBeta("cycle lock beta", s_fHandoff);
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
