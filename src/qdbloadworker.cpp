#include "qdbloadworker.h"

#include <chrono>

#include "AsyncWorkQueue.h"
#include "aelocker.h"
#include "db.h"
#include "expire.h"
#include "object.h"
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
}

qdbAsyncWorkThread::~qdbAsyncWorkThread() {
    // Event processing may have thrown while this thread held the lock; the worker needs it.
    while (m_lockPause.fOwnLock()) m_lockPause.unlock();
    if (fLaunched) endWork();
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
    // Not yet built: storage providers. Only their asynchronous writes can hold memory over
    // the limit during a load; without one there is nothing to wait for.
    if (g_pserver->m_pstorageFactory == nullptr) return;
}

void qdbAsyncWorkThread::processJob(qdbInsertJob &job) {
    serverAssert(GlobalLocksAcquired());
    // Not yet built: the stale-key map of an active replica's master.
    if (rsi != nullptr && g_pserver->fActiveReplica && mvccFromObj(job.val) < rsi->mvccMinThreshold) return;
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
    ckeysLoaded++;
    qobj *keyobj = createStringObject(job.key, sdslen(job.key));
    if (job.expiretime != -1) setExpire(nullptr, job.db, keyobj, nullptr, job.expiretime);
    objectSetLRUOrLFU(val, job.lfu_freq, job.lru_idle, job.lru_clock, 1000);
    for (auto &sub : job.vecsubexpires) {
        qobj *subobj = createStringObject(sub.first.get(), sdslen(sub.first.get()));
        setExpire(nullptr, job.db, keyobj, subobj, sub.second);
        decrRefCount(subobj);
    }
    decrRefCount(keyobj);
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

    // Not yet built: handing the databases' changes to a storage provider.
    workerThreadDone = true;
    if (hooks.hasPendingAsyncWrites(vars)) hooks.processPendingAsyncWrites(vars);
    aeSetThreadOwnsLockOverride(false);
    hooks.freeThreadVars(vars);
}

size_t qdbAsyncWorkThread::endWork() {
    if (!fLaunched) return ckeys();
    queueBatch();
    fExit.store(1, std::memory_order_release);
    // Not yet built: keep-alives and event processing while a storage provider's writes finish.
    m_thread.join();
    fLaunched = false;
    fExit = 0;
    workerThreadDone = false;
    serverAssert(queueJobs.size_approx() == 0);
    return ckeys();
}
