#pragma once
// Helpers for tests of work done on the lazy-free thread (bio.h, lazyfree.h).
//
// LazyFreeGate holds that thread inside a job of its own until released, so that whatever
// is queued behind it stays pending and the test can look at it. waitLazyFreeIdle blocks
// until every lazy-free job submitted before has finished (on the thread's own step signal,
// never on a timer). Both require the threads started (bioInit).

#include <condition_variable>
#include <mutex>

#include "bio.h"

inline void waitLazyFreeIdle() {
    while (bioWaitStepOfType(BIO_LAZY_FREE) != 0) {
    }
}

class LazyFreeGate {
public:
    // Returns once the thread is inside the gate's job.
    LazyFreeGate() {
        bioCreateLazyFreeJob(hold, 1, this);
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cond.wait(lock, [this] { return m_fHolding; });
    }
    LazyFreeGate(const LazyFreeGate &) = delete;
    LazyFreeGate &operator=(const LazyFreeGate &) = delete;
    ~LazyFreeGate() {
        release();
        waitLazyFreeIdle();
    }

    void release() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_fReleased = true;
        m_cond.notify_all();
    }

private:
    static void hold(void *args[]) {
        auto *gate = static_cast<LazyFreeGate *>(args[0]);
        std::unique_lock<std::mutex> lock(gate->m_mutex);
        gate->m_fHolding = true;
        gate->m_cond.notify_all();
        gate->m_cond.wait(lock, [gate] { return gate->m_fReleased; });
    }

    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_fHolding = false;
    bool m_fReleased = false;
};
