#pragma once
// AsyncWorkQueue: runs functions on a small pool of background workers, outside the global
// lock: scans over snapshots, deferred frees, storage-provider work, the fast sync to
// replicas. The server keeps one, with one worker per server thread.
//
// Threads: any thread may post with AddWorkFunction, including a worker from inside an
// item, and any thread may call removeClientAsyncWrites. shutdown, abandonThreads and the
// destructor belong to the queue's owner: m_vecthreads is touched by the owner only.
//
// What a worker holds, and when:
// - an item runs without the global lock and without m_mutex, holding a fork-lock read
//   share (so no fork starts mid-item) and inside a garbage-collector epoch of its own
//   (so what other threads retire while it reads is not freed under it);
// - after each pass, with a fresh epoch open, it hands the replies its items produced to
//   their owning threads under the global lock; then it gives its fork-lock share back, so
//   an idle worker never holds one.
//
// Lock order: the global lock, then the fork-lock share, then m_mutex. A worker never
// waits for the fork lock or the global lock while it holds m_mutex.
//
// Ordering: items run front first, by whichever worker takes them; a high-priority item
// goes in front of everything queued, so among several the newest runs first. Items of
// different workers run in parallel.
//
// Life cycle: m_fQuitting only goes from false to true. A worker that sees it finishes the
// pass it is in (items queued before or during that pass run) and ends. Work posted once
// every worker has ended is never run; it is destroyed with the queue.
//
// Invariants: m_vecpthreadVars holds the thread state of exactly the live workers (those
// given one); a worker's gcEpoch is reset whenever it is not inside an item or a hand-over.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct client;
struct quarvServerThreadVars;

// How the queue reaches the server's state; bound once by the server when it creates the
// queue. Every member may be left empty, and its step is then skipped. All of them run on
// a worker except removeClientAsyncWrites.
struct AsyncWorkQueueHooks {
    // Builds the worker's private thread state (no event loop, an empty pending-write list)
    // and points this thread's serverTL at it.
    std::function<quarvServerThreadVars *()> createThreadVars;
    // Frees the pending-write list and tears the state down; the worker is about to end and
    // the state is no longer registered.
    std::function<void(quarvServerThreadVars *)> freeThreadVars;
    // Opens an epoch pair in the server's collectors and records it in this thread's
    // gcEpoch, which must be reset before ("isReset()").
    std::function<void()> startEpoch;
    // Ends this thread's gcEpoch pair and resets it.
    std::function<void()> endEpoch;
    // Whether the worker holds replies for clients of other threads. Called by the worker
    // with m_mutex held: the list grows only on its own thread and shrinks elsewhere only
    // under m_mutex, so this read is race-free.
    std::function<bool(quarvServerThreadVars *)> hasPendingAsyncWrites;
    // Hands those replies to their owning threads. Called with the global lock held.
    std::function<void(quarvServerThreadVars *)> processPendingAsyncWrites;
    // Removes every occurrence of c from the worker's list; true when there was one. Called
    // from any thread with the global lock and m_mutex held.
    std::function<bool(quarvServerThreadVars *, client *c)> removeClientAsyncWrites;
};

class AsyncWorkQueue {
public:
    // Starts nthreads workers (at least one).
    explicit AsyncWorkQueue(int nthreads, AsyncWorkQueueHooks hooks = {});
    // Requires: the global lock is not held, unless the workers are already gone
    // (after shutdown). Workers still running are abandoned, not joined.
    ~AsyncWorkQueue();
    AsyncWorkQueue(const AsyncWorkQueue &) = delete;
    AsyncWorkQueue &operator=(const AsyncWorkQueue &) = delete;

    // Queues fnAsync at the back, or at the front when fHiPri, and wakes one worker.
    void AddWorkFunction(std::function<void()> &&fnAsync, bool fHiPri);

    // Stops the workers and joins them; they finish the pass they are in first.
    // Requires: the global lock is not held, so items waiting for it can finish.
    void shutdown();

    // Stops the workers without waiting for them. They keep the shared state alive until
    // they end, so the queue may be destroyed at once.
    void abandonThreads();

    // Drops every reply a worker holds for c. True when c was on a worker's list.
    // Takes the global lock (one level deeper when the caller holds it), then m_mutex.
    bool removeClientAsyncWrites(client *c);

private:
    struct WorkItem {
        std::function<void()> fnAsync;
    };

    // What the workers share with the queue. Held by shared pointer so that abandoned
    // workers can finish their pass after the queue itself is gone.
    struct state {
        explicit state(AsyncWorkQueueHooks &&hooksIn) : hooks(std::move(hooksIn)) {}

        std::vector<quarvServerThreadVars *> m_vecpthreadVars;  // guarded by m_mutex
        std::deque<WorkItem> m_workqueue;                       // guarded by m_mutex
        std::mutex m_mutex;
        std::condition_variable m_cvWakeup;
        std::atomic<bool> m_fQuitting{false};  // changed under m_mutex
        const AsyncWorkQueueHooks hooks;
    };

    static void WorkerThreadMain(std::shared_ptr<state> spstate);
    void stopWorkers();

    std::vector<std::thread> m_vecthreads;
    const std::shared_ptr<state> m_spstate;
};
