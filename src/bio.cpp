// Background I/O threads: one queue, one mutex and one thread per job type.

#include "bio.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <deque>

#include "server.h"
#include "serverlog.h"
#include "setcpuaffinity.h"
#include "zmalloc.h"

struct bio_job {
    time_t time;  // creation time
    int fd;       // close and fsync jobs
    lazy_free_fn *free_fn;
    int arg_count;
    void *free_args[];  // allocated with room for exactly arg_count arguments
};

namespace {

const char *const s_rgszThreadName[BIO_NUM_OPS] = {"bio_close_file", "bio_aof_fsync", "bio_lazy_free"};

pthread_mutex_t bio_mutex[BIO_NUM_OPS];
pthread_cond_t bio_newjob_cond[BIO_NUM_OPS];
pthread_cond_t bio_step_cond[BIO_NUM_OPS];
std::deque<bio_job *> bio_jobs[BIO_NUM_OPS];
unsigned long long bio_pending[BIO_NUM_OPS];
pthread_t bio_threads[BIO_NUM_OPS];
bool bio_threadRunning[BIO_NUM_OPS];

// Set once by bioInit; threads made before it read it too (in-process tests).
std::atomic<bool> s_fStarted{false};

bio_fsync_fn *s_pfnFsync = fdatasync;

constexpr size_t kMinStack = 4 * 1024 * 1024;

void runJob(int type, bio_job *job) {
    switch (type) {
    case BIO_CLOSE_FILE: close(job->fd); break;
    case BIO_AOF_FSYNC: {
        bio_fsync_fn *pfn = __atomic_load_n(&s_pfnFsync, __ATOMIC_ACQUIRE);
        if (pfn(job->fd) == -1 && errno != EBADF && errno != EINVAL) {
            const int err = errno;
            // One line per run of failures: the status stays -1 until an fsync succeeds.
            const int prev = __atomic_exchange_n(&g_pserver->aof_bio_fsync_status, C_ERR, __ATOMIC_RELAXED);
            __atomic_store_n(&g_pserver->aof_bio_fsync_errno, err, __ATOMIC_RELAXED);
            if (prev != C_ERR) serverLog(LL_WARNING, "Fail to fsync the AOF file: %s", strerror(err));
        } else {
            // EBADF and EINVAL mean the descriptor cannot be synced at all (a pipe, say):
            // nothing is lost by that.
            __atomic_store_n(&g_pserver->aof_bio_fsync_status, C_OK, __ATOMIC_RELAXED);
        }
        break;
    }
    case BIO_LAZY_FREE: job->free_fn(job->free_args); break;
    default: serverPanic("Wrong job type in bioProcessBackgroundJobs().");
    }
}

void *bioProcessBackgroundJobs(void *arg) {
    const unsigned long type = reinterpret_cast<unsigned long>(arg);
    if (type >= BIO_NUM_OPS) {
        serverLog(LL_WARNING, "Warning: bio thread started with wrong type %lu", type);
        return nullptr;
    }
    prctl(PR_SET_NAME, s_rgszThreadName[type]);
    setcpuaffinity(g_pserver->bio_cpulist);
    // Killable at any point: bioKillThreads runs on the way to a crash report, when the
    // thread may be anywhere.
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);

    pthread_mutex_lock(&bio_mutex[type]);
    // The watchdog's SIGALRM must reach a server thread, never this one.
    sigset_t sigset;
    sigemptyset(&sigset);
    sigaddset(&sigset, SIGALRM);
    const int err = pthread_sigmask(SIG_BLOCK, &sigset, nullptr);
    if (err != 0) serverLog(LL_WARNING, "Warning: can't mask SIGALRM in bio thread: %s", strerror(err));

    for (;;) {
        if (bio_jobs[type].empty()) {
            pthread_cond_wait(&bio_newjob_cond[type], &bio_mutex[type]);
            continue;
        }
        // The job stays queued (and counted) while it runs.
        bio_job *job = bio_jobs[type].front();
        pthread_mutex_unlock(&bio_mutex[type]);
        runJob(static_cast<int>(type), job);
        zfree(job);
        pthread_mutex_lock(&bio_mutex[type]);
        bio_jobs[type].pop_front();
        bio_pending[type]--;
        pthread_cond_broadcast(&bio_step_cond[type]);
    }
    return nullptr;
}

bio_job *newJob(int arg_count) {
    auto *job = static_cast<bio_job *>(zmalloc(sizeof(bio_job) + sizeof(void *) * arg_count));
    job->fd = -1;
    job->free_fn = nullptr;
    job->arg_count = arg_count;
    return job;
}

}  // namespace

size_t bioThreadStackSize(size_t defaultSize) {
    size_t stacksize = defaultSize == 0 ? 1 : defaultSize;
    while (stacksize < kMinStack) stacksize *= 2;
    return stacksize;
}

void bioInit() {
    if (s_fStarted.load(std::memory_order_acquire)) return;
    for (int j = 0; j < BIO_NUM_OPS; j++) {
        serverAssert(pthread_mutex_init(&bio_mutex[j], NULL) == 0);
        serverAssert(pthread_cond_init(&bio_newjob_cond[j], NULL) == 0);
        serverAssert(pthread_cond_init(&bio_step_cond[j], NULL) == 0);
        bio_pending[j] = 0;
    }
    // Freeing a deep structure recurses: the default stack may be too small for it.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    size_t stacksize = 0;
    pthread_attr_getstacksize(&attr, &stacksize);
    pthread_attr_setstacksize(&attr, bioThreadStackSize(stacksize));
    s_fStarted.store(true, std::memory_order_release);
    for (int j = 0; j < BIO_NUM_OPS; j++) {
        void *arg = reinterpret_cast<void *>(static_cast<unsigned long>(j));
        if (pthread_create(&bio_threads[j], &attr, bioProcessBackgroundJobs, arg) != 0) {
            serverLog(LL_WARNING, "Fatal: Can't initialize Background Jobs.");
            exit(1);
        }
        bio_threadRunning[j] = true;
    }
    pthread_attr_destroy(&attr);
}

void bioSubmitJob(int type, bio_job *job) {
    serverAssert(type >= 0 && type < BIO_NUM_OPS);
    job->time = time(nullptr);
    if (!s_fStarted.load(std::memory_order_acquire)) {
        runJob(type, job);
        zfree(job);
        return;
    }
    pthread_mutex_lock(&bio_mutex[type]);
    bio_jobs[type].push_back(job);
    bio_pending[type]++;
    pthread_cond_signal(&bio_newjob_cond[type]);
    pthread_mutex_unlock(&bio_mutex[type]);
}

void bioCreateCloseJob(int fd) {
    bio_job *job = newJob(0);
    job->fd = fd;
    bioSubmitJob(BIO_CLOSE_FILE, job);
}

void bioCreateFsyncJob(int fd) {
    bio_job *job = newJob(0);
    job->fd = fd;
    bioSubmitJob(BIO_AOF_FSYNC, job);
}

void bioCreateLazyFreeJob(lazy_free_fn *free_fn, int arg_count, ...) {
    serverAssert(arg_count >= 0);
    bio_job *job = newJob(arg_count);
    job->free_fn = free_fn;
    va_list valist;
    va_start(valist, arg_count);
    for (int i = 0; i < arg_count; i++) job->free_args[i] = va_arg(valist, void *);
    va_end(valist);
    bioSubmitJob(BIO_LAZY_FREE, job);
}

unsigned long long bioPendingJobsOfType(int type) {
    serverAssert(type >= 0 && type < BIO_NUM_OPS);
    if (!s_fStarted.load(std::memory_order_acquire)) return 0;
    pthread_mutex_lock(&bio_mutex[type]);
    const unsigned long long val = bio_pending[type];
    pthread_mutex_unlock(&bio_mutex[type]);
    return val;
}

unsigned long long bioWaitStepOfType(int type) {
    serverAssert(type >= 0 && type < BIO_NUM_OPS);
    if (!s_fStarted.load(std::memory_order_acquire)) return 0;
    pthread_mutex_lock(&bio_mutex[type]);
    unsigned long long val = bio_pending[type];
    if (val != 0) {
        pthread_cond_wait(&bio_step_cond[type], &bio_mutex[type]);
        val = bio_pending[type];
    }
    pthread_mutex_unlock(&bio_mutex[type]);
    return val;
}

void bioKillThreads() {
    if (!s_fStarted.load(std::memory_order_acquire)) return;
    for (int j = 0; j < BIO_NUM_OPS; j++) {
        if (!bio_threadRunning[j] || pthread_equal(bio_threads[j], pthread_self())) continue;
        if (pthread_cancel(bio_threads[j]) != 0) continue;
        const int err = pthread_join(bio_threads[j], nullptr);
        if (err != 0) {
            serverLog(LL_WARNING, "Bio thread for job type #%d can not be joined: %s", j, strerror(err));
        } else {
            bio_threadRunning[j] = false;
            serverLog(LL_WARNING, "Bio thread for job type #%d terminated", j);
        }
    }
}

bio_fsync_fn *bioSetFsyncFunction(bio_fsync_fn *fn) {
    return __atomic_exchange_n(&s_pfnFsync, fn, __ATOMIC_ACQ_REL);
}
