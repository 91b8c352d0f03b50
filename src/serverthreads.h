#pragma once
// Server threads and the time thread: each server thread's main loop, the before/after-sleep
// hooks around every wait, and the time thread that keeps the cached clocks fresh.
//
// Thread safety: the hooks are installed thread-safe: they take the global lock themselves,
// step by step. A thread's loop, listeners and clients are touched only by that thread.
//
// The time thread never competes with the server threads for a core: it runs in the idle
// scheduling class (a real-time one when time-thread-priority is set) and refreshes the
// clock once a millisecond while any server thread is awake, a short wake each time. It
// holds no fork-lock share and no lock a server thread spins on. Server threads refresh
// the clock themselves each time they wake.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "server.h"

// The count of server threads inside their wait, and the time thread's sleep while that is
// all of them. The count moves by one atomic step per wait and per wake, so a busy server
// never takes a lock for it. The lock is taken only on the all-asleep edge: by the time
// thread to test the count and sleep on the condition, and by the first thread to wake
// from all-asleep, to notify. The last thread to go to sleep notifies nobody: the time
// thread sees the count at its next refresh and sleeps then.
//
// No lost wake-up. The time thread tests "all asleep" under m_lock, and the condition
// lets the lock go only once the thread is queued on it. The first waker makes the count
// fall below the thread count, then takes and releases m_lock, then notifies. If the time
// thread's test holds the lock first, it is queued before the waker gets the lock, and the
// notify finds it. If the waker's lock comes first, the test comes after it and sees the
// lower count, or a later one: when every thread has gone back to sleep meanwhile, waiting
// is right, and the next waker again finds the count at the thread count and notifies. The
// time thread tests again after every return from the condition, so a spurious or stale
// notify only costs it one more test.
//
// Thread safety: sleeping and woke from the server threads, waitWhileAllAsleep from one
// time thread, all at once. m_lock is a mutex that sleeps at once, not a spinning fastlock:
// the time thread runs in the idle scheduling class, and a waker that spun on a core where
// it had preempted the holder would spin out its whole budget. No holder of m_lock waits for
// anything else, so a server thread may wait for it holding its fork-lock share: it cannot
// close a cycle with a fork.
// Invariant: 0 <= count() <= the thread count.
class SleepingThreads {
public:
    SleepingThreads() = default;
    SleepingThreads(const SleepingThreads &) = delete;
    SleepingThreads &operator=(const SleepingThreads &) = delete;

    // A server thread is about to wait. Requires: fewer than cthreads wait.
    void sleeping(int cthreads);
    // A server thread woke; the first to wake from all-asleep wakes the time thread.
    // Requires: it was counted by sleeping.
    void woke(int cthreads);
    // The time thread: returns at once while any of cthreads is awake, else waits until
    // one wakes. True when it waited.
    bool waitWhileAllAsleep(int cthreads);
    int count() const { return m_csleeping.load(std::memory_order_relaxed); }

private:
    // Relaxed is enough: a waker tells the edge from the value its own atomic step returns,
    // and the one test that must not miss a change, the time thread's, is ordered after
    // the waker's step by m_lock.
    std::atomic<int> m_csleeping{0};
    std::mutex m_lock;
    std::condition_variable m_cv;
};

void *workerThreadMain(void *parg);  // parg: the thread index
void *timeThreadMain(void *parg);
void beforeSleep(aeEventLoop *eventLoop);
void afterSleep(aeEventLoop *eventLoop);
// Gives a server thread's loop its sleep hooks. Thread 0's loop gets them before the start-up
// load, which serves that loop from inside the load: without them the clients it accepts
// would have their commands read but never run, answered or freed until the load ends.
void installSleepHooks(aeEventLoop *el);
// Refreshes the cached clock and counts the calling server thread awake again.
// Requires: called from afterSleep, once per wait that beforeSleep counted.
void wakeTimeThread();
