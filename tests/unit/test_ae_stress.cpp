// Several loops posting to each other, and outside posters some of which hold the global
// lock while they post, with the fork lock taken now and then: every post must run exactly
// once, in order per poster and target, and nothing may hang.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "ae.h"
#include "aelocker.h"

namespace {

using namespace std::chrono_literals;

constexpr int kLoops = 4;
constexpr int kOutsidePosters = 3;
constexpr int kOutsidePosts = 4000;  // per outside poster
constexpr int kChains = 400;         // per loop
constexpr int kHops = 6;             // posts per chain

struct stressState {
    aeEventLoop *loops[kLoops] = {};
    // Slot per post: outside posts first, then chain hops.
    std::vector<std::atomic<int>> runs;
    std::atomic<int> total{0};
    // lastSeq[target][poster] is touched only on the target's thread.
    int lastSeq[kLoops][kOutsidePosters];
    std::atomic<int> orderViolations{0};

    stressState() : runs(kOutsidePosters * kOutsidePosts + kLoops * kChains * kHops) {
        for (auto &row : lastSeq)
            for (int &v : row) v = -1;
    }
};

stressState *g_state = nullptr;

// Server threads drop their fork-lock share across the wait and take it back after.
void offlineBeforeSleep(aeEventLoop *) { aeThreadOffline(); }
void onlineAfterSleep(aeEventLoop *) { aeThreadOnline(); }

void runHop(int loop, int chain, int hop) {
    stressState &s = *g_state;
    const int slot = kOutsidePosters * kOutsidePosts + (loop * kChains + chain) * kHops + hop;
    s.runs[slot]++;
    s.total++;
    if (hop + 1 < kHops) {
        const int next = (loop + hop + 1) % kLoops;
        // From inside a drain that may hold the global lock, to a loop whose drain may be
        // waiting for that lock.
        EXPECT_EQ(aePostFunction(
                      s.loops[next], [=] { runHop(loop, chain, hop + 1); }, hop % 2 == 0),
                  0);
    }
}

struct outsidePost {
    int poster;
    int seq;
    int target;
};

void runOutside(void *pv) {
    std::unique_ptr<outsidePost> p(static_cast<outsidePost *>(pv));
    stressState &s = *g_state;
    s.runs[p->poster * kOutsidePosts + p->seq]++;
    s.total++;
    int &last = s.lastSeq[p->target][p->poster];
    if (p->seq <= last) s.orderViolations++;
    last = p->seq;
}

TEST(AeStress, LoopsPostingToEachOtherRunEveryPostExactlyOnce) {
    stressState state;
    g_state = &state;
    for (auto &el : state.loops) {
        el = aeCreateEventLoop(128);
        ASSERT_NE(el, nullptr);
        aeSetBeforeSleepProc(el, offlineBeforeSleep, AE_HOOK_THREADSAFE);
        aeSetAfterSleepProc(el, onlineAfterSleep, AE_HOOK_THREADSAFE);
    }
    std::vector<std::thread> loopThreads;
    for (int i = 0; i < kLoops; ++i) {
        loopThreads.emplace_back([&state, i] {
            aeThreadOnline();
            aeMain(state.loops[i]);
            aeThreadOffline();
        });
    }

    std::atomic<bool> forking{true};
    std::thread forker([&] {
        aeThreadOnline();
        while (forking) {
            aeAcquireLock();
            aeAcquireForkLock();
            aeReleaseForkLock();
            aeReleaseLock();
            std::this_thread::yield();
        }
        aeThreadOffline();
    });

    std::vector<std::thread> posters;
    for (int p = 0; p < kOutsidePosters; ++p) {
        posters.emplace_back([&state, p] {
            aeThreadOnline();
            const bool fHoldLock = p != 0;
            for (int seq = 0; seq < kOutsidePosts; ++seq) {
                if (fHoldLock && seq % 500 == 0) aeAcquireLock();
                const int target = seq % kLoops;
                EXPECT_EQ(aePostFunction(state.loops[target], runOutside, new outsidePost{p, seq, target}), 0);
                if (fHoldLock && seq % 500 == 499) aeReleaseLock();
            }
            if (aeThreadOwnsLock()) aeReleaseLock();
            aeThreadOffline();
        });
    }
    for (int loop = 0; loop < kLoops; ++loop) {
        for (int chain = 0; chain < kChains; ++chain)
            ASSERT_EQ(aePostFunction(state.loops[loop], [=] { runHop(loop, chain, 0); }, chain % 2 == 0), 0);
    }

    const int expected = static_cast<int>(state.runs.size());
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (state.total < expected) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "stalled: " << state.total << " of " << expected << " posts ran";
            // Threads that are stuck cannot be joined; end the run with the failure shown.
            fflush(stdout);
            std::_Exit(1);
        }
        std::this_thread::yield();
    }
    for (auto &t : posters) t.join();
    forking = false;
    forker.join();
    for (int i = 0; i < kLoops; ++i) {
        aeEventLoop *el = state.loops[i];
        ASSERT_EQ(aePostFunction(el, [el] { aeStop(el); }, false), 0);
    }
    for (auto &t : loopThreads) t.join();
    for (auto &el : state.loops) aeDeleteEventLoop(el);

    EXPECT_EQ(state.total.load(), expected);
    int wrong = 0;
    for (auto &r : state.runs) wrong += r.load() != 1;
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(state.orderViolations.load(), 0);
    g_state = nullptr;
}

}  // namespace
