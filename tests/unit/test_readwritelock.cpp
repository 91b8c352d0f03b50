#include "readwritelock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Reads the number of writers inside acquireWrite, under the guard like every other reader.
class observedLock : public readWriteLock {
public:
    observedLock() : readWriteLock("observed") {}
    int writersWaiting() {
        std::unique_lock<fastlock> guard(m_readLock);
        return m_writeWaiting;
    }
    fastlock &guard() { return m_readLock; }
};

template <typename Pred>
bool waitFor(Pred pred, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// Who is inside. Each holder announces itself and then looks at the others; with
// sequentially consistent counters at least one side of any overlap sees the other.
struct occupancy {
    std::atomic<int> creaders{0};
    std::atomic<int> cexclusive{0};
    std::atomic<int> cshared{0};
    std::atomic<int> cviolations{0};

    void enterRead() {
        creaders.fetch_add(1);
        if (cexclusive.load() != 0 || cshared.load() != 0) cviolations.fetch_add(1);
    }
    void leaveRead() { creaders.fetch_sub(1); }
    void enterWrite(bool exclusive) {
        (exclusive ? cexclusive : cshared).fetch_add(1);
        // Writers of different threads never overlap, whatever kind of hold they asked for.
        if (creaders.load() != 0 || cexclusive.load() + cshared.load() > 1) cviolations.fetch_add(1);
    }
    void leaveWrite(bool exclusive) { (exclusive ? cexclusive : cshared).fetch_sub(1); }
};

TEST(ReadWriteLock, WriterWaitsForLastReaderAndNewReadersWaitBehindIt) {
    observedLock lock;
    lock.acquireRead();
    lock.acquireRead();
    std::atomic<bool> fWriting{false};
    std::thread writer([&] {
        lock.acquireWrite();
        fWriting = true;
        lock.releaseWrite();
    });
    ASSERT_TRUE(waitFor([&] { return lock.writersWaiting() == 1; }));
    EXPECT_FALSE(lock.tryAcquireRead());  // a waiting writer holds new readers back
    lock.releaseRead();
    EXPECT_FALSE(fWriting.load());
    lock.releaseRead();
    writer.join();
    EXPECT_TRUE(fWriting.load());
    EXPECT_TRUE(lock.tryAcquireRead());
    lock.releaseRead();
}

struct handoverOutcome {
    bool fQueued = false;       // both writers were waiting behind the first reader
    bool fReaderGotIn = false;  // a reader got in while the second writer was queued
    int cviolations = 0;
};

// Both writers wait behind a reader, so both pass the reader wait together; the first
// takes the write lock. While it hands over to the second, a reader keeps knocking; if it
// ever gets in, it stays until the second writer holds too, so the overlap is counted.
handoverOutcome runTwoWritersThenReader() {
    observedLock lock;
    occupancy occ;
    handoverOutcome outcome;
    std::atomic<int> iwriterHolding{-1};
    std::atomic<bool> rgfRelease[2] = {false, false};
    std::vector<std::thread> writers;

    lock.acquireRead();
    for (int i = 0; i < 2; ++i) {
        writers.emplace_back([&, i] {
            lock.acquireWrite(true);
            occ.enterWrite(true);
            iwriterHolding = i;
            while (!rgfRelease[i]) std::this_thread::yield();
            iwriterHolding = -1;
            occ.leaveWrite(true);
            lock.releaseWrite(true);
        });
    }
    outcome.fQueued = waitFor([&] { return lock.writersWaiting() == 2; });
    lock.releaseRead();

    if (waitFor([&] { return iwriterHolding.load() != -1; })) {
        const int ifirst = iwriterHolding.load();
        const int isecond = 1 - ifirst;
        rgfRelease[ifirst] = true;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (iwriterHolding.load() != isecond && std::chrono::steady_clock::now() < deadline) {
            if (lock.tryAcquireRead()) {
                outcome.fReaderGotIn = true;
                occ.enterRead();
                waitFor([&] { return iwriterHolding.load() == isecond; });
                occ.leaveRead();
                lock.releaseRead();
            }
        }
    }
    rgfRelease[0] = rgfRelease[1] = true;
    for (auto &t : writers) t.join();
    outcome.cviolations = occ.cviolations.load();
    return outcome;
}

TEST(ReadWriteLock, SecondQueuedWriterKeepsReadersOut) {
    // The window is short, so the sequence runs several times.
    for (int round = 0; round < 20; ++round) {
        const handoverOutcome outcome = runTwoWritersThenReader();
        ASSERT_TRUE(outcome.fQueued) << "round " << round;
        EXPECT_FALSE(outcome.fReaderGotIn) << "round " << round;
        EXPECT_EQ(outcome.cviolations, 0) << "round " << round;
        if (outcome.fReaderGotIn || outcome.cviolations != 0) break;
    }
}

// A non-exclusive hold asked for by a thread without a hold of its own must still keep out
// another thread's writer: otherwise a thread freeing a context could run beside a thread
// that holds the lock exclusively and touches the same state.
TEST(ReadWriteLock, NonExclusiveWriterWithoutOwnHoldExcludesOtherWriters) {
    readWriteLock lock("shared");
    lock.acquireWrite(true);
    std::atomic<bool> fIn{false};
    std::thread other([&] {
        EXPECT_FALSE(lock.tryAcquireWrite(false));
        lock.acquireWrite(false);
        fIn = true;
        EXPECT_FALSE(lock.tryAcquireRead());
        lock.releaseWrite(false);
    });
    std::this_thread::sleep_for(50ms);  // room for a wrongly admitted writer to get in
    EXPECT_FALSE(fIn.load());
    lock.releaseWrite(true);
    other.join();
    EXPECT_TRUE(fIn.load());
    EXPECT_TRUE(lock.tryAcquireRead());
    lock.releaseRead();
}

// Nested in an exclusive hold of the same thread, a non-exclusive hold is granted at once, and
// releasing it leaves the outer hold whole.
TEST(ReadWriteLock, NonExclusiveHoldNestsInsideOwnExclusiveHold) {
    readWriteLock lock("nested");
    lock.acquireWrite(true);
    EXPECT_TRUE(lock.fWriteHeldByThisThread());
    lock.acquireWrite(false);
    EXPECT_TRUE(lock.tryAcquireWrite(false));
    lock.releaseWrite(false);
    lock.releaseWrite(false);
    EXPECT_TRUE(lock.fWriteHeldByThisThread());
    std::thread([&] {
        EXPECT_FALSE(lock.fWriteHeldByThisThread());
        EXPECT_FALSE(lock.tryAcquireWrite(false));
        EXPECT_FALSE(lock.tryAcquireRead());
    }).join();
    lock.releaseWrite(true);
    EXPECT_FALSE(lock.fWriteHeldByThisThread());
    std::thread([&] {
        EXPECT_TRUE(lock.tryAcquireWrite(false));
        lock.releaseWrite(false);
    }).join();
}

TEST(ReadWriteLock, ExclusiveWritersExcludeEachOther) {
    readWriteLock lock("exclusive");
    lock.acquireWrite(true);
    std::thread([&] { EXPECT_FALSE(lock.tryAcquireWrite(true)); }).join();
    lock.releaseWrite(true);
    std::thread([&] {
        EXPECT_TRUE(lock.tryAcquireWrite(true));
        lock.releaseWrite(true);
    }).join();
}

TEST(ReadWriteLock, UpgradeAndDowngradeSwitchSides) {
    readWriteLock lock("switch");
    lock.acquireRead();
    lock.upgradeWrite();
    std::thread([&] { EXPECT_FALSE(lock.tryAcquireRead()); }).join();
    lock.downgradeWrite();
    std::thread([&] {
        EXPECT_TRUE(lock.tryAcquireRead());
        lock.releaseRead();
        EXPECT_FALSE(lock.tryAcquireWrite(false));
    }).join();
    lock.releaseRead();
}

// The exit status of a child that must end within the timeout; -1 (and the child killed) when
// it hangs.
int childStatus(pid_t pid, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(10ms);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ReadWriteLock, ForkedChildUsesTheLockThoughAParentThreadHeldTheGuard) {
    // A fork while the writer holds the lock and another thread holds the guard (or waits
    // in its queue): in the child that thread never lets go.
    observedLock lock;
    lock.acquireWrite();
    std::promise<void> held, release;
    std::thread holder([&] {
        std::unique_lock<fastlock> guard(lock.guard());
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    const pid_t pid = fork();
    if (pid == 0) {
        lock.resetInChild();
        lock.acquireRead();
        lock.releaseRead();
        lock.acquireWrite();
        lock.releaseWrite();
        _exit(0);
    }
    release.set_value();
    holder.join();
    ASSERT_NE(pid, -1);
    EXPECT_EQ(childStatus(pid, 20s), 0) << "the child hung on the lock";
    lock.releaseWrite();
}

// Stress: readers, exclusive writers and shared writers, blocking and trying, with upgrades
// and downgrades, checking "never a reader together with a writer, never two
// writers". Bounded by time as well as count.
TEST(ReadWriteLockStress, NeverReaderAndWriterAtOnce) {
    readWriteLock lock("stress");
    occupancy occ;
    constexpr int citer = 5000;
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    auto timeLeft = [&](int i) { return i % 64 != 0 || std::chrono::steady_clock::now() < deadline; };
    std::vector<std::thread> threads;

    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < citer && timeLeft(i); ++i) {
                if ((i + t) % 3 == 0) {
                    if (!lock.tryAcquireRead()) continue;
                } else {
                    lock.acquireRead();
                }
                occ.enterRead();
                std::this_thread::yield();  // long enough for writers to queue up behind
                occ.leaveRead();
                if (i % 50 == 0) {
                    lock.upgradeWrite(true);
                    occ.enterWrite(true);
                    occ.leaveWrite(true);
                    lock.downgradeWrite(true);
                    occ.enterRead();
                    occ.leaveRead();
                }
                lock.releaseRead();
            }
        });
    }
    for (int t = 0; t < 3; ++t) {
        const bool exclusive = t != 2;
        threads.emplace_back([&, t, exclusive] {
            for (int i = 0; i < citer / 4 && timeLeft(i); ++i) {
                if ((i + t) % 4 == 0) {
                    if (!lock.tryAcquireWrite(exclusive)) continue;
                } else {
                    lock.acquireWrite(exclusive);
                }
                occ.enterWrite(exclusive);
                std::this_thread::yield();
                occ.leaveWrite(exclusive);
                lock.releaseWrite(exclusive);
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(occ.cviolations.load(), 0);
    EXPECT_TRUE(lock.tryAcquireWrite(true));
    lock.releaseWrite(true);
}

}  // namespace
