#pragma once
// The snapshot load worker: inserts the keys that the snapshot reader parses into the live
// databases. With multithread-load-enabled off the reader calls processJob itself for each
// key; with it on, start() launches a worker thread that takes jobs from a blocking queue in
// batches of 64, so that parsing and insertion overlap. Function jobs (the reader's
// pre-sizing of a database) run on the worker in queue order.
//
// Thread safety: one reading thread owns the object and calls every member; the worker thread
// only runs jobs. The reading thread holds the global lock for the whole load; the worker
// inserts as if it held it (the lock-owner override), but only while it holds m_lockPause. The
// reading thread takes m_lockPause (pauseExecution) around everything that may touch the
// keyspace from outside the load, above all processEventsWhileBlocked, so client commands and
// cron work run only between the worker's batches. vecbatch is the reading thread's alone;
// the counters shared with the worker are atomic.
//
// Storage provider: a load begins by writing every database's pending changes and then
// records the keys it inserts like any change, so that eviction keeps them and DBSIZE counts
// them. Every 1024 keys and at the end, each live table whose keys are all new to the
// provider moves there whole (processChangesAsync): its records are inserted on the load's
// own storage writer thread, never on the server's work queue, whose items may wait for the
// global lock the load holds. The writer never waits for the global lock; it holds a
// fork-lock share while it writes, and its jobs count themselves in cstorageWritesInFlight.
// Memory over maxmemory slows the reader (throttle) while those writes or queued jobs
// remain. endWork waits for the writes, serving clients meanwhile, then writes what is still
// recorded and ends the load's tracking.
//
// Invariants:
// - the worker thread runs exactly while fLaunched is set; endWork joins it once and clears
//   fLaunched, so every path out of a load (EOF, failure, an exception from event processing
//   through the destructor) joins it exactly once;
// - after endWork the queue and the batch are empty: every job handed over was run;
// - after endWork every key the load inserted is in the provider or recorded as a change,
//   and the storage writer is joined; the destructor does the same on every other way out.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <concurrentqueue/blockingconcurrentqueue.h>

#include "fastlock.h"
#include "qdb.h"

enum class JobType { Function = 0, Insert = 1 };

struct JobBase {
    const JobType type;
    explicit JobBase(JobType t) : type(t) {}
    JobBase(const JobBase &) = delete;
    JobBase &operator=(const JobBase &) = delete;
    virtual ~JobBase() = default;
};

// One loaded key. Owns the key name, the value (until inserted) and the member names.
struct qdbInsertJob : JobBase {
    quarvDb *db = nullptr;
    sds key = nullptr;
    qobj *val = nullptr;
    long long lru_clock = 0;
    long long expiretime = -1;  // ms, -1 for none
    long long lru_idle = -1;
    long long lfu_freq = -1;
    std::vector<std::pair<sdsstring, long long>> vecsubexpires;

    qdbInsertJob() : JobBase(JobType::Insert) {}
    ~qdbInsertJob() override;
    void addSubexpireKey(sdsstring member, long long when) { vecsubexpires.emplace_back(std::move(member), when); }
};

struct qdbFunctionJob : JobBase {
    std::function<void()> m_fn;
    explicit qdbFunctionJob(std::function<void()> fn) : JobBase(JobType::Function), m_fn(std::move(fn)) {}
};

class qdbAsyncWorkThread {
public:
    // Jobs handed to the worker at once, and taken by it per wait.
    static constexpr size_t cbatch = 64;

    // rsi: the load's save-info record or null. now: the load's start in ms (expiry decisions).
    // With a storage provider, writes every database's pending changes and starts recording
    // the load's keys. Requires: the global lock.
    qdbAsyncWorkThread(const qdbSaveInfo *rsi, int qdbflags, long long now);
    // Releases m_lockPause as often as this thread holds it and ends the work (without
    // serving clients), so a load left by an exception leaks no thread.
    ~qdbAsyncWorkThread();
    qdbAsyncWorkThread(const qdbAsyncWorkThread &) = delete;
    qdbAsyncWorkThread &operator=(const qdbAsyncWorkThread &) = delete;

    // Launches the worker thread. Requires: not launched.
    void start();
    bool launched() const { return fLaunched; }

    // Hands a key over: batched to the worker when it runs, else inserted at once.
    void enqueue(std::unique_ptr<qdbInsertJob> job);
    // Runs fn on the worker after the jobs queued so far (not those still in the batch), or at
    // once when no worker runs.
    void enqueue(std::function<void()> fn);

    // Inserts one key, or drops it (stale, expired, or refused as a duplicate).
    // Requires: m_lockPause on the worker; the global lock on the reading thread.
    void processJob(qdbInsertJob &job);

    // With a storage provider and memory over maxmemory: waits, serving clients, while the
    // provider's writes or queued jobs remain; when memory is still over, drops the key
    // caches. Requires: the reading thread.
    void throttle();

    void pauseExecution() { m_lockPause.lock(); }
    void resumeExecution() { m_lockPause.unlock(); }

    // Hands the rest of the batch over, waits until the worker ran every job and joins it;
    // with a storage provider, waits for its writes (serving clients meanwhile) and ends the
    // load's change tracking. Returns the keys inserted; called again it only returns them.
    size_t endWork() { return endWorkCore(true); }

    size_t ckeys() const { return ckeysLoaded.load(std::memory_order_relaxed); }
    // Keys dropped because their expiry had passed.
    long long ckeysExpired() const { return ckeysExpiredDropped.load(std::memory_order_relaxed); }

    // Writes of a storage provider still under way.
    int cstorageWrites() const { return cstorageWritesInFlight.load(std::memory_order_acquire); }

private:
    // Keys inserted between two hand-overs to a storage provider.
    static constexpr unsigned long ckeysStorageBatch = 1024;

    void loadWorkerThreadMain();
    void runJob(JobBase *job);
    void queueBatch();
    // fServeEvents is false on the way out through the destructor: event processing may
    // throw, and did when the load was left by an exception.
    size_t endWorkCore(bool fServeEvents);

    // Storage provider.
    void beginStorageLoad();
    // Moves to the provider every live table whose keys are all new to it. Requires:
    // m_lockPause on the worker; the global lock on the reading thread.
    void handChangesToStorage();
    // Writes what is still recorded and ends the load's tracking; stops the writer.
    void finishStorageLoad();
    // Keep-alives to masters and one round of client events, with the worker paused.
    void serveWhileWaiting();
    void postStorageJob(std::function<void()> fn);
    void storageWriterMain();

    const qdbSaveInfo *const rsi;
    const int qdbflags;
    const long long now;
    moodycamel::BlockingConcurrentQueue<JobBase *> queueJobs;
    fastlock m_lockPause;
    bool fLaunched = false;
    std::atomic<int> fExit{0};
    std::atomic<unsigned long> ckeysLoaded{0};
    std::atomic<long long> ckeysExpiredDropped{0};
    std::atomic<bool> workerThreadDone{false};
    std::thread m_thread;
    std::vector<JobBase *> vecbatch;  // the reading thread's

    // Storage provider. fStorageLoad is set before the worker starts and cleared after it ends.
    std::atomic<int> cstorageWritesInFlight{0};
    bool fStorageHandedOver = false;  // the last hand-over is done (by the worker, or the reader)
    bool fStorageLoad = false;  // tracking raised by this load and not yet lowered
    long long lastPing = 0;  // ms, the last keep-alive to masters
    // The storage writer: jobs guarded by m_mutexStorage, run in order.
    std::thread m_threadStorage;
    std::mutex m_mutexStorage;
    std::condition_variable m_cvStorage;
    std::deque<std::function<void()>> m_dequeStorage;
    bool m_fStorageQuit = false;
};
