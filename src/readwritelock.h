#pragma once
// readWriteLock: a reader/writer lock built from two fastlocks and a condition variable.
// The fork lock and the module GIL are instances. Readers share it; a writer waits until
// no reader holds it, and new readers wait while any writer holds it or waits for it. Every
// writer hold owns m_writeLock (recursively), so writers of different threads exclude each
// other. A non-exclusive hold only nests inside a hold of the same thread; asked for by a
// thread without one it is served as an exclusive hold, since a writer that kept out only the
// readers could run beside another thread's exclusive hold.
//
// Thread safety: every operation takes m_readLock (the guard) first and releases it before
// returning; the counts are read and written only under it, and m_writeLock is taken and
// released only under it, so a waiter re-checking its condition under the guard cannot miss
// a release. Waits drop the guard while asleep.
//
// Invariants (under the guard): never m_readCount > 0 while m_writeCount > 0; every writer
// hold is of the one thread that owns m_writeLock, whose depth equals m_writeCount.

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "corehooks.h"
#include "fastlock.h"

class readWriteLock {
public:
    explicit readWriteLock(const char *name) {
        fastlock_init(&m_readLock, name);
        fastlock_init(&m_writeLock, name);
    }
    readWriteLock(const readWriteLock &) = delete;
    readWriteLock &operator=(const readWriteLock &) = delete;

    void acquireRead() {
        std::unique_lock<fastlock> guard(m_readLock);
        m_cv.wait(guard, [&] { return m_writeCount <= 0 && m_writeWaiting == 0; });
        ++m_readCount;
    }

    bool tryAcquireRead() {
        std::unique_lock<fastlock> guard(m_readLock, std::try_to_lock);
        if (!guard.owns_lock()) return false;
        if (m_writeCount > 0 || m_writeWaiting > 0) return false;
        ++m_readCount;
        return true;
    }

    void releaseRead() {
        std::unique_lock<fastlock> guard(m_readLock);
        --m_readCount;
        notify();
    }

    // `exclusive` is kept for callers that state their intent: a nested hold of either kind
    // only counts, and a first hold is always exclusive.
    void acquireWrite(bool /*exclusive*/ = true) {
        std::unique_lock<fastlock> guard(m_readLock);
        if (m_writeLock.fOwnLock()) {
            m_writeLock.lock();  // nested in this thread's own hold: no reader can be in
            ++m_writeCount;
            return;
        }
        ++m_writeWaiting;
        // One condition, re-evaluated whole under the guard after every wake: a writer that
        // got past the readers once must not take m_writeLock later without looking at the
        // readers again, since a reader may have come in between. The try-lock runs only
        // when there are no readers, and never blocks while the guard is held.
        m_cv.wait(guard, [&] { return m_readCount == 0 && m_writeLock.try_lock(); });
        ++m_writeCount;
        --m_writeWaiting;
    }

    bool tryAcquireWrite(bool /*exclusive*/ = true) {
        std::unique_lock<fastlock> guard(m_readLock, std::try_to_lock);
        if (!guard.owns_lock()) return false;
        if (m_readCount > 0) return false;
        if (!m_writeLock.try_lock()) return false;
        ++m_writeCount;
        return true;
    }

    void releaseWrite(bool /*exclusive*/ = true) {
        std::unique_lock<fastlock> guard(m_readLock);
        serverAssert(m_writeCount > 0);
        serverAssert(m_writeLock.fOwnLock());
        m_writeLock.unlock();
        --m_writeCount;
        notify();
    }

    // Whether the calling thread holds the lock for writing; any thread, without the guard
    // (only this thread can make the answer change).
    bool fWriteHeldByThisThread() const { return m_writeLock.fOwnLock(); }

    void upgradeWrite(bool exclusive = true) {
        releaseRead();
        acquireWrite(exclusive);
    }

    void downgradeWrite(bool exclusive = true) {
        releaseWrite(exclusive);
        acquireRead();
    }

    // A forked child starts the lock afresh, free and with notification off: threads of the
    // parent that held the guard, stood in its queue or held the condition variable's
    // internal mutex at the fork do not exist in the child, so any wait for them would last
    // for ever. Requires: the calling thread is the only one (a freshly forked child).
    void resetInChild() {
        char name[sizeof(m_readLock.szName)];
        memcpy(name, m_readLock.szName, sizeof(name));
        fastlock_init(&m_readLock, name);
        fastlock_init(&m_writeLock, name);
        m_readCount = 0;
        m_writeCount = 0;
        m_writeWaiting = 0;
        m_notify = false;
    }

protected:
    fastlock m_readLock;   // the guard of the fields below
    fastlock m_writeLock;  // held by the exclusive writer
    std::condition_variable_any m_cv;
    int m_readCount = 0;
    int m_writeCount = 0;
    int m_writeWaiting = 0;  // writers inside acquireWrite; new readers wait while above 0
    bool m_notify = true;

private:
    void notify() {
        if (m_notify) m_cv.notify_all();
    }
};
