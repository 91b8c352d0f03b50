#pragma once
// The global lock, the fork lock and AeLocker.
//
// g_lock ("AE (global)") guards the keyspace and all shared server state; it is recursive
// for its owner. g_forkLock ("Fork (global)") lets the fork routine wait until no other
// thread runs: every awake server, time and work thread holds a read share of it (taken
// with aeThreadOnline, dropped with aeThreadOffline), and the fork routine, running under
// g_lock, takes the write side around fork().
//
// The rule that joins them: a thread never waits for g_lock while holding its share.
// Every acquisition that may wait drops the share, locks g_lock and takes the share back;
// a try keeps it, since it never waits. Otherwise a thread blocked on g_lock with its
// share would stall a forker that holds g_lock, and neither could move.
//
// Whether the calling thread holds a share is tracked per thread, so that a thread that
// never went online (the command-line client, a module thread) takes g_lock without
// touching the fork lock's count; a thread must take and drop its share only through
// aeThreadOnline/aeThreadOffline for that reason.
//
// Lock order for all code: module GIL, g_lock, fork-lock share, a client's lock, inner
// locks. Code that holds a client's lock and needs g_lock uses AeLocker.

#include <cstddef>

#include "corehooks.h"
#include "fastlock.h"
#include "readwritelock.h"

extern fastlock g_lock;
extern readWriteLock g_forkLock;

// Waits for g_lock (one level deeper when already owned), running this thread's spin
// worker while it spins.
void aeAcquireLock();
// The event loop's own acquisitions: the same order, with no spin worker.
void aeAcquireLockNoSpinWorker();
// One attempt without waiting: 1 when taken (or already owned, one level deeper), else 0.
// The fork-lock share is kept. fWeak has no effect.
int aeTryAcquireLock(int fWeak);
// Releases one level. Requires: this thread owns g_lock.
void aeReleaseLock();
// True when this thread owns g_lock or carries the ownership override.
int aeThreadOwnsLock();
// Makes aeThreadOwnsLock answer yes on this thread (the multithreaded snapshot loader).
void aeSetThreadOwnsLockOverride(int fOverride);
void setAeLockSetThreadSpinWorker(fastlock_spin_worker worker);

// Take / drop this thread's fork-lock share. Taking waits while a fork holds or waits for
// the write side.
void aeThreadOnline();
void aeThreadOffline();
// Requires: g_lock is held. Drops this thread's share and waits until no share is held.
void aeAcquireForkLock();
// Releases the write side (asserts it is held) and takes the share back.
void aeReleaseForkLock();
// In a forked child, in place of aeReleaseForkLock: the lock starts afresh with this
// thread's share (if it had one) as the only hold.
void aeForkLockInChild();

// True when more than threshold threads hold or wait for g_lock.
int aeLockContested(int threshold);
// The holder plus the waiters of g_lock.
int aeLockContention();

// True when this thread holds g_lock, holds the module GIL for writing, or carries the
// ownership override. Functions that touch shared state assert it.
bool GlobalLocksAcquired();
// The module system installs the probe that says whether this thread holds the module GIL
// for writing; until then only g_lock and the override count.
void aeSetModuleGILWriteProbe(bool (*probe)());

// Adds g_lock to a client lock already held, without deadlock: when g_lock is not free at
// once, the client lock is given up completely, g_lock taken, and the client lock tried
// again, until both are held; the client lock ends at its original nesting depth.
// The client type only needs a fastlock member named `lock`.
class AeLocker {
public:
    AeLocker() = default;
    AeLocker(const AeLocker &) = delete;
    AeLocker &operator=(const AeLocker &) = delete;
    ~AeLocker() {
        if (m_fArmed) aeReleaseLock();
    }

    template <typename TClient>
    void arm(TClient *c) {
        if (m_fArmed) return;
        if (c == nullptr) {
            aeAcquireLock();
        } else {
            serverAssert(c->lock.fOwnLock());
            armWithClientLock(c->lock);
        }
        m_fArmed = true;
    }
    void arm(std::nullptr_t) {
        if (m_fArmed) return;
        aeAcquireLock();
        m_fArmed = true;
    }

    void disarm() {
        serverAssert(m_fArmed);
        m_fArmed = false;
        aeReleaseLock();
    }

    bool isArmed() const { return m_fArmed; }

private:
    static void armWithClientLock(fastlock &lockClient);

    bool m_fArmed = false;
};
