#include "qdbloadworker.h"

#include <unistd.h>

#include <chrono>

#include "AsyncWorkQueue.h"
#include "aelocker.h"
#include "db.h"
#include "evict.h"
#include "expire.h"
#include "modulehooks.h"
#include "object.h"
#include "replica.h"
#include "replication.h"
#include "replies.h"
#include "serverlog.h"
#include "setcpuaffinity.h"

qdbInsertJob::~qdbInsertJob() {
    sdsfree(key);
    if (val != nullptr) decrRefCount(val);
}

qdbAsyncWorkThread::qdbAsyncWorkThread(const qdbSaveInfo *rsiIn, int qdbflagsIn, long long nowIn)
    : rsi(rsiIn), qdbflags(qdbflagsIn), now(nowIn) {
    fastlock_init(&m_lockPause, "qdbAsyncWork-Pause");
    if (g_pserver->m_pstorageFactory != nullptr && g_pserver->db != nullptr) beginStorageLoad();
}

qdbAsyncWorkThread::~qdbAsyncWorkThread() {
    // Event processing may have thrown while this thread held the lock; the worker needs it.
    while (m_lockPause.fOwnLock()) m_lockPause.unlock();
    endWorkCore(false);
    for (JobBase *job : vecbatch) delete job;
    JobBase *job;
    while (queueJobs.try_dequeue(job)) delete job;
    fastlock_free(&m_lockPause);
}

void qdbAsyncWorkThread::start() {
    serverAssert(!fLaunched);
    vecbatch.reserve(cbatch);
    fExit = 0;
    m_thread = std::thread([this] { loadWorkerThreadMain(); });
    fLaunched = true;
}

void qdbAsyncWorkThread::queueBatch() {
    if (vecbatch.empty()) return;
    queueJobs.enqueue_bulk(vecbatch.data(), vecbatch.size());
    vecbatch.clear();
}

void qdbAsyncWorkThread::enqueue(std::unique_ptr<qdbInsertJob> job) {
    if (!fLaunched) {
        processJob(*job);
        return;
    }
    vecbatch.push_back(job.release());
    if (vecbatch.size() >= cbatch) {
        queueBatch();
        throttle();
    }
}

void qdbAsyncWorkThread::enqueue(std::function<void()> fn) {
    if (!fLaunched) {
        fn();
        return;
    }
    queueJobs.enqueue(new qdbFunctionJob(std::move(fn)));
    throttle();
}

void qdbAsyncWorkThread::throttle() {
    // Without a provider nothing the load started can give memory back.
    if (!fStorageLoad) return;
    auto fOver = [] { return getMaxmemoryState(nullptr, nullptr, nullptr, nullptr) != C_OK; };
    if (!fOver()) return;
    while ((cstorageWrites() > 0 || queueJobs.size_approx() > 0) && fOver()) {
        usleep(1);
        serveWhileWaiting();
    }
    if (!fOver()) return;
    // The worker inserts into these tables: it waits while they are read and their caches go.
    std::unique_lock<fastlock> ul(m_lockPause);
    for (int idb = 0; idb < cserver.dbnum; idb++) {
        quarvDb *db = g_pserver->db[idb];
        // Once dropped, a key cache is gone for good: the warning is said once per database.
        if (db->size() == 0 || !db->keycacheIsEnabled()) continue;
        serverLog(LL_WARNING,
                  "Key cache %d exceeds maxmemory during load, freeing - performance may be affected increase "
                  "maxmemory if possible",
                  idb);
        db->disableKeyCache();
    }
}

void qdbAsyncWorkThread::processJob(qdbInsertJob &job) {
    serverAssert(GlobalLocksAcquired());
    if (rsi != nullptr && g_pserver->fActiveReplica && mvccFromObj(job.val) < rsi->mvccMinThreshold) {
        // Older than the master's last merge: a key missing here was deleted here since, and
        // the master is told to delete it too (replication cron).
        if (rsi->mi != nullptr && rsi->mi->staleKeyMap != nullptr && !job.db->find(job.key) &&
            !(iAmMaster() && job.expiretime != -1 && job.expiretime < now))
            (*rsi->mi->staleKeyMap)[job.db->id].push_back(createStringObject(job.key, sdslen(job.key)));
        return;
    }
    if (iAmMaster() && !(qdbflags & QDB_LOAD_AOF_PREAMBLE) && job.expiretime != -1 && job.expiretime < now) {
        ckeysExpiredDropped++;
        return;
    }
    int flags = qdbflags;
    if (rsi != nullptr && rsi->fForceSetKey) flags |= QDB_LOAD_AOF_PREAMBLE | QDB_LOAD_FROM_MASTER | QDB_LOAD_MERGE;
    // The insert takes the job's reference, or leaves it to be dropped on refusal.
    qobj *val = job.val;
    job.val = nullptr;
    const bool fInserted =
        (flags & QDB_LOAD_MERGE) ? dbMerge(job.db, job.key, val, true) : dbAddCore(job.db, job.key, val, true);
    if (!fInserted) {
        decrRefCount(val);
        if (!(flags & QDB_LOAD_MERGE))
            serverLog(LL_WARNING, "QDB has duplicated key '%s' in DB %d: the first one is kept", job.key, job.db->id);
        return;
    }
    // The stored value may be a private copy of the loaded one (MVCC stamping).
    dict_iter itr = job.db->find(job.key);
    serverAssert(itr);
    val = static_cast<qobj *>(itr.val());
    const unsigned long ckeysNow = ++ckeysLoaded;
    qobj *keyobj = createStringObject(job.key, sdslen(job.key));
    if (job.expiretime != -1) setExpire(nullptr, job.db, keyobj, nullptr, job.expiretime);
    objectSetLRUOrLFU(val, job.lfu_freq, job.lru_idle, job.lru_clock, 1000);
    getModuleHooks().keyspaceEvent(NOTIFY_LOADED, "loaded", keyobj, job.db->id);
    // An active replica's own replicas get what it merged from its master.
    replicationNotifyLoadedKey(job.db, keyobj, val, job.expiretime);
    for (auto &sub : job.vecsubexpires) {
        qobj *subobj = createStringObject(sub.first.get(), sdslen(sub.first.get()));
        setExpire(nullptr, job.db, keyobj, subobj, sub.second);
        replicateSubkeyExpire(job.db, keyobj, subobj, sub.second);
        decrRefCount(subobj);
    }
    decrRefCount(keyobj);
    // Keeps the memory of a load into a provider bounded: the keys leave in batches.
    if (fStorageLoad && ckeysNow % ckeysStorageBatch == 0) handChangesToStorage();
}

void qdbAsyncWorkThread::runJob(JobBase *job) {
    if (job->type == JobType::Function) {
        static_cast<qdbFunctionJob *>(job)->m_fn();
    } else {
        processJob(*static_cast<qdbInsertJob *>(job));
    }
    delete job;
}

void qdbAsyncWorkThread::loadWorkerThreadMain() {
    const AsyncWorkQueueHooks hooks = serverAsyncWorkQueueHooks();
    quarvServerThreadVars *vars = hooks.createThreadVars();
    aeSetThreadOwnsLockOverride(true);
    // Server threads may be pinned; the worker is not one of them.
    setcpuaffinity("0-1023");

    JobBase *rgjob[cbatch];
    // fExit is read before the queue: once it is seen set, every job queued before it is
    // visible, so an empty queue then means the reader is done.
    while (!(fExit.load(std::memory_order_acquire) && queueJobs.size_approx() == 0)) {
        hooks.startEpoch();
        const size_t cjobs = queueJobs.wait_dequeue_bulk_timed(rgjob, cbatch, std::chrono::milliseconds(5));
        if (cjobs > 0) {
            std::unique_lock<fastlock> ul(m_lockPause);
            for (size_t i = 0; i < cjobs; i++) runJob(rgjob[i]);
        }
        hooks.endEpoch();
    }

    if (fStorageLoad) {
        hooks.startEpoch();
        {
            std::unique_lock<fastlock> ul(m_lockPause);
            handChangesToStorage();
        }
        hooks.endEpoch();
        // Read by the reading thread only after the join.
        fStorageHandedOver = true;
    }
    workerThreadDone.store(true, std::memory_order_release);
    if (hooks.hasPendingAsyncWrites(vars)) hooks.processPendingAsyncWrites(vars);
    aeSetThreadOwnsLockOverride(false);
    hooks.freeThreadVars(vars);
}

size_t qdbAsyncWorkThread::endWorkCore(bool fServeEvents) {
    if (fLaunched) {
        queueBatch();
        fExit.store(1, std::memory_order_release);
        // The worker's last hand-over builds the records of a whole table: clients are
        // answered meanwhile.
        while (fStorageLoad && !workerThreadDone.load(std::memory_order_acquire)) {
            usleep(10);
            if (fServeEvents) serveWhileWaiting();
        }
        m_thread.join();
        fLaunched = false;
        fExit = 0;
        workerThreadDone = false;
        serverAssert(queueJobs.size_approx() == 0);
    }
    if (fStorageLoad) {
        // Without a worker the reader inserted the keys: the last ones leave from here.
        if (!fStorageHandedOver) handChangesToStorage();
        fStorageHandedOver = true;
        while (cstorageWrites() != 0) {
            usleep(10);
            if (fServeEvents) serveWhileWaiting();
        }
        finishStorageLoad();
    }
    return ckeys();
}

void qdbAsyncWorkThread::beginStorageLoad() {
    serverAssert(GlobalLocksAcquired());
    for (int idb = 0; idb < cserver.dbnum; idb++) {
        quarvDb *db = g_pserver->db[idb];
        if (!db->FStorageProvider()) continue;
        // A hand-over empties the change set: what was recorded before the load goes first.
        db->flushStorage(false);
        db->trackChanges(false);
    }
    fStorageLoad = true;
    m_threadStorage = std::thread([this] { storageWriterMain(); });
}

void qdbAsyncWorkThread::handChangesToStorage() {
    for (int idb = 0; idb < cserver.dbnum; idb++) {
        quarvDb *db = g_pserver->db[idb];
        // Keys cached before the load, written meanwhile or hidden by a snapshot stay here and
        // recorded: the end of the load writes them.
        if (db->size(true) == 0 || !db->FCanHandTableToStorage()) continue;
        db->processChangesAsync(cstorageWritesInFlight,
                                [this](std::function<void()> fn) { postStorageJob(std::move(fn)); });
    }
}

void qdbAsyncWorkThread::finishStorageLoad() {
    serverAssert(cstorageWrites() == 0);
    if (m_threadStorage.joinable()) {
        {
            std::lock_guard<std::mutex> lg(m_mutexStorage);
            m_fStorageQuit = true;
        }
        m_cvStorage.notify_one();
        m_threadStorage.join();
    }
    // Lowers the tracking this load raised, writing the keys that were not handed over.
    for (int idb = 0; idb < cserver.dbnum; idb++) {
        quarvDb *db = g_pserver->db[idb];
        if (db->FStorageProvider() && db->processChanges(false)) db->commitChanges();
    }
    fStorageLoad = false;
}

void qdbAsyncWorkThread::serveWhileWaiting() {
    std::unique_lock<fastlock> ul(m_lockPause);
    const long long msNow = mstime();
    if (msNow - lastPing > 1000) {
        replicationSendNewlineToMaster();
        lastPing = msNow;
    }
    loadingServeClients();
}

void qdbAsyncWorkThread::postStorageJob(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> lg(m_mutexStorage);
        m_dequeStorage.push_back(std::move(fn));
    }
    m_cvStorage.notify_one();
}

void qdbAsyncWorkThread::storageWriterMain() {
    const AsyncWorkQueueHooks hooks = serverAsyncWorkQueueHooks();
    quarvServerThreadVars *vars = hooks.createThreadVars();
    // The reading thread may be pinned to a server thread's core; the writer is not one.
    setcpuaffinity("0-1023");
    std::unique_lock<std::mutex> lock(m_mutexStorage);
    for (;;) {
        m_cvStorage.wait(lock, [this] { return m_fStorageQuit || !m_dequeStorage.empty(); });
        if (m_dequeStorage.empty()) break;
        std::function<void()> fn = std::move(m_dequeStorage.front());
        m_dequeStorage.pop_front();
        lock.unlock();
        // No fork may copy the provider mid-write. The job frees a whole table, whose parts
        // may go to the collectors.
        aeThreadOnline();
        hooks.startEpoch();
        fn();
        fn = nullptr;
        hooks.endEpoch();
        aeThreadOffline();
        lock.lock();
    }
    lock.unlock();
    hooks.freeThreadVars(vars);
}
