#include "AsyncWorkQueue.h"

#include <algorithm>
#include <utility>

#include "aelocker.h"
#include "corehooks.h"

AsyncWorkQueue::AsyncWorkQueue(int nthreads, AsyncWorkQueueHooks hooks)
    : m_spstate(std::make_shared<state>(std::move(hooks))) {
    serverAssert(nthreads >= 1);
    m_vecthreads.reserve(nthreads);
    for (int ithread = 0; ithread < nthreads; ++ithread) m_vecthreads.emplace_back(WorkerThreadMain, m_spstate);
}

AsyncWorkQueue::~AsyncWorkQueue() {
    serverAssert(!GlobalLocksAcquired() || m_vecthreads.empty());
    abandonThreads();
}

void AsyncWorkQueue::AddWorkFunction(std::function<void()> &&fnAsync, bool fHiPri) {
    serverAssert(fnAsync != nullptr);
    state &st = *m_spstate;
    {
        std::lock_guard<std::mutex> lock(st.m_mutex);
        if (fHiPri)
            st.m_workqueue.push_front(WorkItem{std::move(fnAsync)});
        else
            st.m_workqueue.push_back(WorkItem{std::move(fnAsync)});
    }
    st.m_cvWakeup.notify_one();
}

void AsyncWorkQueue::stopWorkers() {
    state &st = *m_spstate;
    {
        std::lock_guard<std::mutex> lock(st.m_mutex);
        st.m_fQuitting.store(true, std::memory_order_relaxed);
    }
    st.m_cvWakeup.notify_all();
}

void AsyncWorkQueue::shutdown() {
    serverAssert(!GlobalLocksAcquired());
    stopWorkers();
    for (std::thread &thread : m_vecthreads) thread.join();
    m_vecthreads.clear();
}

void AsyncWorkQueue::abandonThreads() {
    stopWorkers();
    for (std::thread &thread : m_vecthreads) thread.detach();
    m_vecthreads.clear();
}

bool AsyncWorkQueue::removeClientAsyncWrites(client *c) {
    state &st = *m_spstate;
    bool fFound = false;
    aeAcquireLock();
    {
        std::lock_guard<std::mutex> lock(st.m_mutex);
        if (st.hooks.removeClientAsyncWrites) {
            for (quarvServerThreadVars *ptv : st.m_vecpthreadVars) {
                if (st.hooks.removeClientAsyncWrites(ptv, c)) fFound = true;
            }
        }
    }
    aeReleaseLock();
    return fFound;
}

void AsyncWorkQueue::WorkerThreadMain(std::shared_ptr<state> spstate) {
    state &st = *spstate;
    const AsyncWorkQueueHooks &hooks = st.hooks;

    quarvServerThreadVars *const ptv = hooks.createThreadVars ? hooks.createThreadVars() : nullptr;
    if (ptv != nullptr) {
        std::lock_guard<std::mutex> lock(st.m_mutex);
        st.m_vecpthreadVars.push_back(ptv);
    }

    // m_fQuitting publishes nothing: what a quitting worker touches next is guarded by m_mutex.
    while (!st.m_fQuitting.load(std::memory_order_relaxed)) {
        std::unique_lock<std::mutex> lock(st.m_mutex);
        // Both conditions change only under m_mutex, so a post or a quit cannot slip in
        // between this test and the wait. A wake-up that finds nothing runs an empty pass.
        if (st.m_workqueue.empty() && !st.m_fQuitting.load(std::memory_order_relaxed)) st.m_cvWakeup.wait(lock);

        // A fork waiting for the write side waits for every share, also those of threads
        // about to post here; blocking on the fork lock with m_mutex held would leave them
        // stuck behind this worker and the fork stuck behind them.
        lock.unlock();
        aeThreadOnline();
        lock.lock();

        while (!st.m_workqueue.empty()) {
            WorkItem item = std::move(st.m_workqueue.front());
            st.m_workqueue.pop_front();
            lock.unlock();
            if (hooks.startEpoch) hooks.startEpoch();
            item.fnAsync();
            // Destroyed inside the epoch and without m_mutex: a capture's destructor may
            // retire objects to the collector or post more work.
            item.fnAsync = nullptr;
            if (hooks.endEpoch) hooks.endEpoch();
            lock.lock();
        }

        const bool fPendingWrites =
            ptv != nullptr && hooks.hasPendingAsyncWrites && hooks.hasPendingAsyncWrites(ptv);
        lock.unlock();

        if (hooks.startEpoch) hooks.startEpoch();
        if (fPendingWrites && hooks.processPendingAsyncWrites) {
            aeAcquireLock();
            hooks.processPendingAsyncWrites(ptv);
            aeReleaseLock();
        }
        if (hooks.endEpoch) hooks.endEpoch();

        aeThreadOffline();
    }

    // Unregistered before it is freed, so a later removeClientAsyncWrites never walks it.
    if (ptv != nullptr) {
        {
            std::lock_guard<std::mutex> lock(st.m_mutex);
            auto itr = std::find(st.m_vecpthreadVars.begin(), st.m_vecpthreadVars.end(), ptv);
            serverAssert(itr != st.m_vecpthreadVars.end());
            st.m_vecpthreadVars.erase(itr);
        }
        if (hooks.freeThreadVars) hooks.freeThreadVars(ptv);
    }
}
