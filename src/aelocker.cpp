#include "aelocker.h"

#include <cstdint>

fastlock g_lock;
readWriteLock g_forkLock("Fork (global)");

namespace {

// Names the global lock before any other code of this program can take it: a fastlock's
// defaults already make it a free lock, so a take before this runs is still sound.
struct globalLockNamer {
    globalLockNamer() { fastlock_init(&g_lock, "AE (global)", true); }
} s_globalLockNamer;

thread_local fastlock_spin_worker tl_worker = nullptr;
thread_local bool fOwnLockOverride = false;
// 1 while this thread holds its fork-lock share (between aeThreadOnline and
// aeThreadOffline). While the thread takes g_lock or forks, the share may be given up
// for a moment; this still says whether it has to be taken back.
thread_local int tl_cForkShare = 0;

bool (*s_moduleGILWriteProbe)() = nullptr;

void acquireWithForkOrder(fastlock_spin_worker worker) {
    if (g_lock.fOwnLock()) {
        g_lock.lock(worker);  // one level deeper; no wait, so the share stays
        return;
    }
    if (tl_cForkShare) g_forkLock.releaseRead();
    g_lock.lock(worker);
    if (tl_cForkShare) g_forkLock.acquireRead();
}

}  // namespace

void aeAcquireLock() { acquireWithForkOrder(tl_worker); }

void aeAcquireLockNoSpinWorker() { acquireWithForkOrder(nullptr); }

int aeTryAcquireLock(int fWeak) { return fastlock_trylock(&g_lock, fWeak); }

void aeReleaseLock() {
    serverAssert(g_lock.fOwnLock());
    g_lock.unlock();
}

int aeThreadOwnsLock() { return fOwnLockOverride || g_lock.fOwnLock(); }

void aeSetThreadOwnsLockOverride(int fOverride) { fOwnLockOverride = fOverride != 0; }

void setAeLockSetThreadSpinWorker(fastlock_spin_worker worker) { tl_worker = worker; }

void aeThreadOnline() {
    serverAssert(tl_cForkShare == 0);
    g_forkLock.acquireRead();
    tl_cForkShare = 1;
}

void aeThreadOffline() {
    serverAssert(tl_cForkShare == 1);
    tl_cForkShare = 0;
    g_forkLock.releaseRead();
}

void aeAcquireForkLock() {
    serverAssert(g_lock.fOwnLock());
    if (tl_cForkShare) g_forkLock.releaseRead();
    g_forkLock.acquireWrite();
}

void aeReleaseForkLock() {
    g_forkLock.releaseWrite();
    if (tl_cForkShare) g_forkLock.acquireRead();
}

void aeForkLockInChild() {
    g_forkLock.resetInChild();
    if (tl_cForkShare) g_forkLock.acquireRead();
}

int aeLockContested(int threshold) { return aeLockContention() > threshold; }

int aeLockContention() { return static_cast<int>(fastlock_contention(&g_lock)); }

bool GlobalLocksAcquired() {
    return aeThreadOwnsLock() || (s_moduleGILWriteProbe != nullptr && s_moduleGILWriteProbe());
}

void aeSetModuleGILWriteProbe(bool (*probe)()) { s_moduleGILWriteProbe = probe; }

void AeLocker::armWithClientLock(fastlock &lockClient) {
    if (aeTryAcquireLock(false)) return;
    // Waiting for g_lock with the client lock held could deadlock with a g_lock holder
    // that wants this client, so give the client lock up first and retake it after.
    const int depth = fastlock_unlock_recursive(&lockClient);
    for (;;) {
        aeAcquireLock();
        if (lockClient.try_lock()) break;
        aeReleaseLock();
    }
    for (int i = 1; i < depth; ++i) lockClient.lock();
}
