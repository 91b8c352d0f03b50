/* Module threads under the GIL.
 *   gil.incr <key> <n>      a module thread runs INCR key n times, each under the thread-safe
 *                           context lock
 *   gil.nested <key> <n>    two module threads: one runs INCR key n times under the lock, each
 *                           time also freeing a context inside its hold (a nested writer hold);
 *                           the other frees n contexts without holding the lock
 *   gil.trybusy             one module thread holds the lock while another tries it
 *   gil.done                the number of module threads finished so far
 *   gil.tryresult           [result, errno] of the last try, or null before it ran */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "quarvmodule.h"

/* Starts threads that use the server through thread-safe contexts, to exercise the context lock
   when it is contended, nested and tried. A command prepares a context or a job, hands it to a
   detached thread and replies without waiting; the thread frees what it was given and then calls
   finished. Tests follow progress through gil.done and gil.tryresult. stateLock guards the
   counters and flags shared by threads and commands. Where both locks are held, the context lock
   is taken first, and no thread here asks for it while holding stateLock. */
static pthread_mutex_t stateLock = PTHREAD_MUTEX_INITIALIZER;
/* Serves two conditions, tryStarted and tryRan. Changes are therefore broadcast, and each waiter
   checks its own flag in a loop, which also covers wakeups without cause and a flag set before the
   wait began. */
static pthread_cond_t stateCond = PTHREAD_COND_INITIALIZER;
/* Grows from load on and is never reset, so a test must compare it with an earlier reading. When
   all its threads end, gil.incr adds 1, while gil.nested and gil.trybusy add 2. */
static long long threadsDone;
static int tryRan, tryResult, tryErrno, tryStarted;

/* Work for one thread. newJob fills it on the heap, and the thread that gets it frees the context,
   the key and the job itself. */
typedef struct {
    QuarvModuleCtx *ctx;
    char *key;
    long long n;
} incrJob;

/* Called as a thread's last step, after its contexts are freed, so a thread counted here no longer
   uses the server. */
static void finished(void) {
    pthread_mutex_lock(&stateLock);
    threadsDone++;
    pthread_mutex_unlock(&stateLock);
}

/* One locked round. The lock is taken and released for every INCR, so other threads and the server
   can get in between rounds. */
static void incrUnderLock(QuarvModuleCtx *ctx, const char *key, int nested) {
    QuarvModule_ThreadSafeContextLock(ctx);
    /* Freeing a context takes a writer hold of its own, here while this thread already has the
       lock. The hold must nest; otherwise the thread would wait for itself. */
    if (nested) QuarvModule_FreeThreadSafeContext(QuarvModule_GetThreadSafeContext(NULL));
    QuarvModuleCallReply *r = QuarvModule_Call(ctx, "INCR", "c", key);
    /* Freed before the unlock, so the reply is handled entirely under the lock. */
    if (r != NULL) QuarvModule_FreeCallReply(r);
    QuarvModule_ThreadSafeContextUnlock(ctx);
}

static void *IncrThread(void *arg) {
    incrJob *job = arg;
    for (long long i = 0; i < job->n; i++) incrUnderLock(job->ctx, job->key, 0);
    QuarvModule_FreeThreadSafeContext(job->ctx);
    free(job->key);
    free(job);
    finished();
    return NULL;
}

static void *NestedThread(void *arg) {
    incrJob *job = arg;
    for (long long i = 0; i < job->n; i++) incrUnderLock(job->ctx, job->key, 1);
    QuarvModule_FreeThreadSafeContext(job->ctx);
    free(job->key);
    free(job);
    finished();
    return NULL;
}

/* Frees contexts without holding the lock: each free takes a writer hold of its own. */
static void *FreeingThread(void *arg) {
    /* The count travels in the pointer itself, so there is no memory to free. */
    long long n = (long long)(size_t)arg;
    for (long long i = 0; i < n; i++) QuarvModule_FreeThreadSafeContext(QuarvModule_GetThreadSafeContext(NULL));
    finished();
    return NULL;
}

static int startThread(QuarvModuleCtx *ctx, void *(*fn)(void *), void *arg) {
    pthread_t tid;
    if (pthread_create(&tid, NULL, fn, arg) != 0) return QuarvModule_ReplyWithError(ctx, "ERR no thread");
    /* Nobody joins these threads. Detaching lets the system reclaim them when they end, and
       threadsDone is how their end is seen. */
    pthread_detach(tid);
    return QUARVMODULE_OK;
}

static incrJob *newJob(QuarvModuleCtx *ctx, QuarvModuleString *key, long long n) {
    incrJob *job = malloc(sizeof(*job));
    /* Made while the command still runs, since the thread may outlive the command and its ctx. */
    job->ctx = QuarvModule_GetDetachedThreadSafeContext(ctx);
    /* Copied for the same reason: the argument belongs to the command. The key is taken as text up
       to its first zero byte, which is also how the "c" format of the INCR call reads it. */
    job->key = strdup(QuarvModule_StringPtrLen(key, NULL));
    job->n = n;
    return job;
}

static int IncrCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    long long n;
    if (argc != 3 || QuarvModule_StringToLongLong(argv[2], &n) != QUARVMODULE_OK) return QuarvModule_WrongArity(ctx);
    if (startThread(ctx, IncrThread, newJob(ctx, argv[1], n)) != QUARVMODULE_OK) return QUARVMODULE_OK;
    /* Says that the work was handed over, not that it is done. The key reaches its final count
       only once gil.done has grown. */
    return QuarvModule_ReplyWithSimpleString(ctx, "OK");
}

static int NestedCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    long long n;
    if (argc != 3 || QuarvModule_StringToLongLong(argv[2], &n) != QUARVMODULE_OK) return QuarvModule_WrongArity(ctx);
    if (startThread(ctx, NestedThread, newJob(ctx, argv[1], n)) != QUARVMODULE_OK) return QUARVMODULE_OK;
    /* Runs beside the first thread, so its frees compete for the lock with the INCR rounds and
       their nested frees. */
    if (startThread(ctx, FreeingThread, (void *)(size_t)n) != QUARVMODULE_OK) return QUARVMODULE_OK;
    return QuarvModule_ReplyWithSimpleString(ctx, "OK");
}

static void *TryingThread(void *arg) {
    QuarvModuleCtx *ctx = arg;
    /* Cleared first, so that the value read after the try isn't left over from earlier calls. */
    errno = 0;
    const int result = QuarvModule_ThreadSafeContextTryLock(ctx);
    /* Saved at once, because the unlock and the pthread calls below may change errno. */
    const int err = errno;
    /* Only a successful try holds the lock, so only then is it released. */
    if (result == QUARVMODULE_OK) QuarvModule_ThreadSafeContextUnlock(ctx);
    pthread_mutex_lock(&stateLock);
    /* Set in the same stateLock hold as the result and errno, so whoever sees tryRan as 1 also
       sees both values of that try. */
    tryRan = 1;
    tryResult = result;
    tryErrno = err;
    pthread_cond_broadcast(&stateCond);
    pthread_mutex_unlock(&stateLock);
    QuarvModule_FreeThreadSafeContext(ctx);
    finished();
    return NULL;
}

/* Holds the lock until the trying thread has tried. */
static void *HoldingThread(void *arg) {
    QuarvModuleCtx *ctx = arg;
    /* Must come before tryStarted is set: the flag tells the other thread that the lock is now
       held. */
    QuarvModule_ThreadSafeContextLock(ctx);
    pthread_mutex_lock(&stateLock);
    tryStarted = 1;
    pthread_cond_broadcast(&stateCond);
    while (!tryRan) pthread_cond_wait(&stateCond, &stateLock);
    pthread_mutex_unlock(&stateLock);
    QuarvModule_ThreadSafeContextUnlock(ctx);
    QuarvModule_FreeThreadSafeContext(ctx);
    finished();
    return NULL;
}

/* Waits for the holder's signal and then becomes the trying thread. The order is: holder locks,
   tryStarted, try, tryRan, holder unlocks. The try thus falls inside the hold whichever thread
   starts first. */
static void *TryStarter(void *arg) {
    QuarvModuleCtx *tryCtx = arg;
    pthread_mutex_lock(&stateLock);
    while (!tryStarted) pthread_cond_wait(&stateCond, &stateLock);
    /* Released before the try, since TryingThread takes stateLock again to store its result. */
    pthread_mutex_unlock(&stateLock);
    return TryingThread(tryCtx);
}

static int TryBusyCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    pthread_mutex_lock(&stateLock);
    /* Reset before either thread starts. An old tryStarted would let the try run before the lock
       is held, and an old tryRan would let the holder go at once. */
    tryRan = tryStarted = 0;
    pthread_mutex_unlock(&stateLock);
    /* Each thread gets a context of its own and frees it, so neither depends on how long the other
       lives. */
    if (startThread(ctx, TryStarter, QuarvModule_GetDetachedThreadSafeContext(ctx)) != QUARVMODULE_OK)
        return QUARVMODULE_OK;
    if (startThread(ctx, HoldingThread, QuarvModule_GetDetachedThreadSafeContext(ctx)) != QUARVMODULE_OK)
        return QUARVMODULE_OK;
    return QuarvModule_ReplyWithSimpleString(ctx, "OK");
}

static int DoneCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    pthread_mutex_lock(&stateLock);
    /* Copied under stateLock and sent after it is released, so no thread waits on the reply. */
    const long long done = threadsDone;
    pthread_mutex_unlock(&stateLock);
    return QuarvModule_ReplyWithLongLong(ctx, done);
}

static int TryResultCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    pthread_mutex_lock(&stateLock);
    /* Read together in one hold, so the result and errno belong to the same try. */
    const int ran = tryRan, result = tryResult, err = tryErrno;
    pthread_mutex_unlock(&stateLock);
    /* Null also after a new gil.trybusy, until its try has run, so a test can poll until an array
       comes. */
    if (!ran) return QuarvModule_ReplyWithNull(ctx);
    QuarvModule_ReplyWithArray(ctx, 2);
    QuarvModule_ReplyWithLongLong(ctx, result);
    QuarvModule_ReplyWithLongLong(ctx, err);
    return QUARVMODULE_OK;
}

int QuarvModule_OnLoad(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    if (QuarvModule_Init(ctx, "gilmod", 1, QUARVMODULE_APIVER_1) == QUARVMODULE_ERR) return QUARVMODULE_ERR;
    /* The threads' state needs no setup here: the mutex and condition are initialised statically,
       and the counters and flags start at zero. */
    if (QuarvModule_CreateCommand(ctx, "gil.incr", IncrCommand, "", 0, 0, 0) == QUARVMODULE_ERR ||
        QuarvModule_CreateCommand(ctx, "gil.nested", NestedCommand, "", 0, 0, 0) == QUARVMODULE_ERR ||
        QuarvModule_CreateCommand(ctx, "gil.trybusy", TryBusyCommand, "", 0, 0, 0) == QUARVMODULE_ERR ||
        QuarvModule_CreateCommand(ctx, "gil.done", DoneCommand, "", 0, 0, 0) == QUARVMODULE_ERR ||
        QuarvModule_CreateCommand(ctx, "gil.tryresult", TryResultCommand, "", 0, 0, 0) == QUARVMODULE_ERR)
        return QUARVMODULE_ERR;
    return QUARVMODULE_OK;
}
