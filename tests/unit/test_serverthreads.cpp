#include "serverthreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Polls a condition that other threads make true; false when the deadline passes first.
template <typename Pred>
bool waitFor(Pred pred, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(SleepingThreads, TimeThreadGoesOnWhileAnyThreadIsAwake) {
    constexpr int kThreads = 3;
    SleepingThreads st;
    for (int asleep = 0; asleep < kThreads; ++asleep) {
        EXPECT_EQ(st.count(), asleep);
        EXPECT_FALSE(st.waitWhileAllAsleep(kThreads)) << asleep << " asleep";
        st.sleeping(kThreads);
    }
    st.woke(kThreads);
    EXPECT_FALSE(st.waitWhileAllAsleep(kThreads));
    EXPECT_EQ(st.count(), kThreads - 1);
}

// Server threads go to sleep until all of them wait, then wake in any order; each one,
// awake, waits for the time thread to run a whole cycle begun after it woke. A wake-up the
// time thread missed leaves it asleep with threads awake, and that wait runs out.
TEST(SleepingThreads, TimeThreadNeverSleepsThroughAWake) {
    constexpr int kThreads = 3;
    constexpr int kRounds = 1000;
    // On the heap: a time thread stuck by a lost wake-up is left behind, not joined.
    struct Shared {
        SleepingThreads st;
        std::atomic<bool> fStop{false}, fLost{false};
        std::atomic<long> cycles{0}, waits{0};
        std::atomic<int> arrived{0};
    };
    auto *sh = new Shared;
    std::thread timeThread([sh] {
        while (!sh->fStop.load()) {
            if (sh->st.waitWhileAllAsleep(kThreads)) sh->waits++;
            sh->cycles++;
        }
    });

    std::vector<std::thread> servers;
    for (int i = 0; i < kThreads; ++i) {
        servers.emplace_back([sh, i] {
            std::minstd_rand rng(i + 1);
            for (int round = 1; round <= kRounds && !sh->fLost.load(); ++round) {
                sh->st.sleeping(kThreads);
                // Every thread waits before any wakes, so each round passes the all-asleep
                // edge; the time thread may or may not have gone to sleep on it by then.
                sh->arrived++;
                if (!waitFor([&] { return sh->arrived.load() >= round * kThreads || sh->fLost.load(); })) {
                    sh->fLost = true;
                    break;
                }
                for (int spin = rng() % 2000; spin > 0; --spin) std::atomic_signal_fence(std::memory_order_seq_cst);
                sh->st.woke(kThreads);
                const long seen = sh->cycles.load();
                if (!waitFor([&] { return sh->cycles.load() >= seen + 2 || sh->fLost.load(); })) sh->fLost = true;
            }
        });
    }
    for (std::thread &t : servers) t.join();

    EXPECT_FALSE(sh->fLost.load()) << "the time thread slept while a server thread was awake";
    EXPECT_GT(sh->waits.load(), 0) << "the time thread never reached the all-asleep edge";
    sh->fStop = true;
    if (sh->fLost.load()) {
        timeThread.detach();
        return;
    }
    timeThread.join();
    delete sh;
}

TEST(SleepingThreadsDeathTest, CountOutsideItsBoundsAsserts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            SleepingThreads st;
            st.sleeping(1);
            st.sleeping(1);
        },
        "before < cthreads");
    EXPECT_DEATH(
        {
            SleepingThreads st;
            st.woke(1);
        },
        "before > 0");
}

}  // namespace
