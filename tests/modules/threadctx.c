/* Module threads working through thread-safe contexts. Each command blocks its client, runs the
 * work on a thread of its own and replies the thread's results as an array of integers.
 *   threadctx.call <key> <value>          SET key value through a context made without a blocked
 *                                         client, under the lock: [reply type]
 *   threadctx.clustermsg bare|detached    registers a receiver and broadcasts a message through a
 *                                         context without blocked client (bare: no module) or a
 *                                         detached one: [send result]
 *   threadctx.fork <path> <exitcode> <lock>  forks, holding the lock when lock is 1; the child
 *                                         writes "child" to path and exits with exitcode: [pid]
 *   threadctx.forkdone                    [done handler calls, exit code]
 *   threadctx.flags                       QuarvModule_GetContextFlags of a context made for the
 *                                         blocked client, under the lock: [flags]
 *   threadctx.avoid <timeout_ms>          from a thread that never took the lock, calls
 *                                         QuarvModule_AvoidReplicaTraffic until it gives 0:
 *                                         [calls that gave 1], or [-1] at the timeout */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "quarvmodule.h"
#include "testargs.h"

typedef struct {
    QuarvModuleBlockedClient *bc;
    QuarvModuleCtx *detached; /* a context of this module, made on the command's thread */
    char *args[3];
    long long nums[3];
} job;

typedef struct {
    int n;
    long long v[4];
} results;

static pthread_mutex_t doneLock = PTHREAD_MUTEX_INITIALIZER;
static long long doneCalls;
static long long doneExitcode = -100;

static void DoneHandler(int exitcode, int bysignal, void *user_data) {
    (void)bysignal;
    (void)user_data;
    pthread_mutex_lock(&doneLock);
    doneCalls++;
    doneExitcode = exitcode;
    pthread_mutex_unlock(&doneLock);
}

static int ReplyResults(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    results *r = QuarvModule_GetBlockedClientPrivateData(ctx);
    QuarvModule_ReplyWithArray(ctx, r->n);
    for (int i = 0; i < r->n; i++) QuarvModule_ReplyWithLongLong(ctx, r->v[i]);
    return QUARVMODULE_OK;
}

static void FreeResults(QuarvModuleCtx *ctx, void *privdata) {
    (void)ctx;
    free(privdata);
}

static void finish(job *j, long long v) {
    results *r = calloc(1, sizeof(*r));
    r->n = 1;
    r->v[0] = v;
    QuarvModuleBlockedClient *bc = j->bc;
    for (int i = 0; i < 3; i++) free(j->args[i]);
    free(j);
    QuarvModule_UnblockClient(bc, r);
}

static void *CallThread(void *arg) {
    job *j = arg;
    QuarvModuleCtx *ctx = QuarvModule_GetThreadSafeContext(NULL);
    QuarvModule_ThreadSafeContextLock(ctx);
    QuarvModuleCallReply *reply = QuarvModule_Call(ctx, "SET", "cc", j->args[0], j->args[1]);
    const long long type = reply != NULL ? QuarvModule_CallReplyType(reply) : -100;
    if (reply != NULL) QuarvModule_FreeCallReply(reply);
    QuarvModule_ThreadSafeContextUnlock(ctx);
    QuarvModule_FreeThreadSafeContext(ctx);
    finish(j, type);
    return NULL;
}

static void NoteMessage(QuarvModuleCtx *ctx, const char *sender_id, uint8_t type, const unsigned char *payload,
                        uint32_t len) {
    (void)ctx;
    (void)sender_id;
    (void)type;
    (void)payload;
    (void)len;
}

static void *ClusterMsgThread(void *arg) {
    job *j = arg;
    QuarvModuleCtx *ctx = j->detached != NULL ? j->detached : QuarvModule_GetThreadSafeContext(NULL);
    QuarvModule_ThreadSafeContextLock(ctx);
    QuarvModule_RegisterClusterMessageReceiver(ctx, 1, NoteMessage);
    const long long sent = QuarvModule_SendClusterMessage(ctx, NULL, 1, "x", 1);
    QuarvModule_ThreadSafeContextUnlock(ctx);
    QuarvModule_FreeThreadSafeContext(ctx);
    finish(j, sent);
    return NULL;
}

static void *ForkThread(void *arg) {
    job *j = arg;
    const int lock = j->nums[2] != 0;
    QuarvModuleCtx *ctx = QuarvModule_GetThreadSafeContext(NULL);
    if (lock) QuarvModule_ThreadSafeContextLock(ctx);
    const int pid = QuarvModule_Fork(DoneHandler, NULL);
    if (pid == 0) {
        FILE *f = fopen(j->args[0], "w");
        if (f != NULL) {
            fputs("child", f);
            fclose(f);
        }
        QuarvModule_ExitFromChild((int)j->nums[1]);
    }
    if (lock) QuarvModule_ThreadSafeContextUnlock(ctx);
    QuarvModule_FreeThreadSafeContext(ctx);
    finish(j, pid);
    return NULL;
}

static void *FlagsThread(void *arg) {
    job *j = arg;
    QuarvModuleCtx *ctx = QuarvModule_GetThreadSafeContext(j->bc);
    QuarvModule_ThreadSafeContextLock(ctx);
    const long long flags = QuarvModule_GetContextFlags(ctx);
    QuarvModule_ThreadSafeContextUnlock(ctx);
    QuarvModule_FreeThreadSafeContext(ctx);
    finish(j, flags);
    return NULL;
}

static long long nowMs(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static void *AvoidThread(void *arg) {
    job *j = arg;
    const long long deadline = nowMs() + j->nums[0];
    long long paused = 0;
    while (QuarvModule_AvoidReplicaTraffic()) {
        paused++;
        if (nowMs() > deadline) {
            paused = -1;
            break;
        }
        nanosleep(&(struct timespec){0, 1000000}, NULL);
    }
    finish(j, paused);
    return NULL;
}

/* Blocks the client and starts fn on a job holding the arguments from argv[1] on. */
static int startJob(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc, void *(*fn)(void *), int detached) {
    job *j = calloc(1, sizeof(*j));
    for (int i = 1; i < argc && i <= 3; i++) {
        size_t len;
        const char *p = QuarvModule_StringPtrLen(argv[i], &len);
        j->args[i - 1] = strndup(p, len);
        j->nums[i - 1] = num(argv[i]);
    }
    if (detached) j->detached = QuarvModule_GetDetachedThreadSafeContext(ctx);
    j->bc = QuarvModule_BlockClient(ctx, ReplyResults, NULL, FreeResults, 0);
    pthread_t tid;
    if (pthread_create(&tid, NULL, fn, j) != 0) {
        QuarvModule_AbortBlock(j->bc);
        return QuarvModule_ReplyWithError(ctx, "ERR no thread");
    }
    pthread_detach(tid);
    return QUARVMODULE_OK;
}

static int CallCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    if (argc != 3) return QuarvModule_WrongArity(ctx);
    return startJob(ctx, argv, argc, CallThread, 0);
}

static int ClusterMsgCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    if (argc != 2) return QuarvModule_WrongArity(ctx);
    return startJob(ctx, argv, argc, ClusterMsgThread, is(argv[1], "detached"));
}

static int ForkCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    if (argc != 4) return QuarvModule_WrongArity(ctx);
    return startJob(ctx, argv, argc, ForkThread, 0);
}

static int ForkDoneCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    pthread_mutex_lock(&doneLock);
    const long long calls = doneCalls, exitcode = doneExitcode;
    pthread_mutex_unlock(&doneLock);
    QuarvModule_ReplyWithArray(ctx, 2);
    QuarvModule_ReplyWithLongLong(ctx, calls);
    return QuarvModule_ReplyWithLongLong(ctx, exitcode);
}

static int FlagsCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    if (argc != 1) return QuarvModule_WrongArity(ctx);
    return startJob(ctx, argv, argc, FlagsThread, 0);
}

static int AvoidCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    if (argc != 2) return QuarvModule_WrongArity(ctx);
    return startJob(ctx, argv, argc, AvoidThread, 0);
}

int QuarvModule_OnLoad(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    if (QuarvModule_Init(ctx, "threadctx", 1, QUARVMODULE_APIVER_1) != QUARVMODULE_OK) return QUARVMODULE_ERR;
    if (QuarvModule_CreateCommand(ctx, "threadctx.call", CallCommand, "", 0, 0, 0) != QUARVMODULE_OK ||
        QuarvModule_CreateCommand(ctx, "threadctx.clustermsg", ClusterMsgCommand, "", 0, 0, 0) != QUARVMODULE_OK ||
        QuarvModule_CreateCommand(ctx, "threadctx.fork", ForkCommand, "", 0, 0, 0) != QUARVMODULE_OK ||
        QuarvModule_CreateCommand(ctx, "threadctx.forkdone", ForkDoneCommand, "", 0, 0, 0) != QUARVMODULE_OK ||
        QuarvModule_CreateCommand(ctx, "threadctx.flags", FlagsCommand, "", 0, 0, 0) != QUARVMODULE_OK ||
        QuarvModule_CreateCommand(ctx, "threadctx.avoid", AvoidCommand, "", 0, 0, 0) != QUARVMODULE_OK)
        return QUARVMODULE_ERR;
    return QUARVMODULE_OK;
}
