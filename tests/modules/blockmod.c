/* Blocked clients, unblocked by threads of the module's own or by the server.
 *   block.delay <ms> <value>       blocks; a module thread unblocks it after <ms> with <value>; the
 *                                  reply is [value, 1 when the reply callback ran on the thread
 *                                  that ran the command, measured background microseconds]
 *   block.hold <timeout-ms> <cb>   blocks with that timeout, with a timeout callback when <cb> is
 *                                  1 (its reply: "timed-out"), and a disconnect callback; the
 *                                  handle waits for block.release
 *   block.release [value]          unblocks the held handle with a private data copy of value
 *                                  (the reply "released:<value>"), or without (reply "released")
 *   block.keys <key> <timeout-ms>  blocks on key: served by a list element popped from it or a
 *                                  string value taken from it ([key, value]); any other ready key
 *                                  keeps it blocked; timeout reply "keys-timeout"
 *   block.keysthread <key> <ms>    the same, and a module thread unblocks it after <ms> (without
 *                                  the GIL), which answers with the timeout reply
 *   block.now <value>              blocks; the module's worker thread unblocks it at once, and the
 *                                  reply callback answers value
 *   block.tsc <value>              a module thread replies value through a thread-safe context
 *                                  made for the handle, without the lock, then unblocks it with
 *                                  no reply callback
 *   block.signal <key> [value]     SET key value (when given), then signals the key as ready
 *   block.stats                    [disconnect callbacks, private data freed, of those freed with
 *                                  the client gone]
 *   block.measure                  the measure-time end without a start, as a blocked handle sees it */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include "quarvmodule.h"

static QuarvModuleBlockedClient *held;
static long long disconnects, freed, freedGone;
static pthread_mutex_t statsLock = PTHREAD_MUTEX_INITIALIZER;

typedef struct {
    QuarvModuleBlockedClient *bc;
    long long ms;
    char *value;
} delayJob;

static void sleepMs(long long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

/* Private data of block.delay: the value and the thread that ran the command. */
typedef struct {
    char *value;
    pthread_t commandThread;
    long long backgroundUs;
} delayReply;

static void FreePrivData(QuarvModuleCtx *ctx, void *privdata) {
    pthread_mutex_lock(&statsLock);
    freed++;
    if (QuarvModule_BlockedClientDisconnected(ctx)) freedGone++;
    pthread_mutex_unlock(&statsLock);
    QuarvModule_Free(privdata);
}

static void FreeDelayReply(QuarvModuleCtx *ctx, void *privdata) {
    delayReply *r = privdata;
    QuarvModule_Free(r->value);
    FreePrivData(ctx, r);
}

static int DelayReply(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    delayReply *r = QuarvModule_GetBlockedClientPrivateData(ctx);
    QuarvModule_ReplyWithArray(ctx, 3);
    QuarvModule_ReplyWithCString(ctx, r->value);
    QuarvModule_ReplyWithLongLong(ctx, pthread_equal(pthread_self(), r->commandThread) ? 1 : 0);
    QuarvModule_ReplyWithLongLong(ctx, r->backgroundUs);
    return QUARVMODULE_OK;
}

/* The job and the thread that ran the command, handed to the module thread. */
typedef struct {
    delayJob job;
    pthread_t commandThread;
} delayStart;

static void *DelayStartThread(void *arg) {
    delayStart *start = arg;
    delayJob *job = &start->job;
    QuarvModule_BlockedClientMeasureTimeStart(job->bc);
    sleepMs(job->ms);
    QuarvModule_BlockedClientMeasureTimeEnd(job->bc);
    delayReply *r = QuarvModule_Alloc(sizeof(*r));
    r->value = job->value;
    r->commandThread = start->commandThread;
    r->backgroundUs = job->ms * 1000;
    QuarvModuleBlockedClient *bc = job->bc;
    QuarvModule_Free(start);
    QuarvModule_UnblockClient(bc, r);
    return NULL;
}

static int DelayCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    long long ms;
    if (argc != 3 || QuarvModule_StringToLongLong(argv[1], &ms) != QUARVMODULE_OK) return QuarvModule_WrongArity(ctx);
    QuarvModuleBlockedClient *bc = QuarvModule_BlockClient(ctx, DelayReply, NULL, FreeDelayReply, 0);
    delayStart *start = QuarvModule_Alloc(sizeof(*start));
    start->job.bc = bc;
    start->job.ms = ms;
    start->job.value = QuarvModule_Strdup(QuarvModule_StringPtrLen(argv[2], NULL));
    start->commandThread = pthread_self();
    pthread_t tid;
    if (pthread_create(&tid, NULL, DelayStartThread, start) != 0) {
        QuarvModule_Free(start->job.value);
        QuarvModule_Free(start);
        QuarvModule_AbortBlock(bc);
        return QUARVMODULE_OK;
    }
    pthread_detach(tid);
    return QUARVMODULE_OK;
}

static int HeldReply(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    const char *value = QuarvModule_GetBlockedClientPrivateData(ctx);
    if (value == NULL) return QuarvModule_ReplyWithSimpleString(ctx, "released");
    QuarvModuleString *s = QuarvModule_CreateStringPrintf(ctx, "released:%s", value);
    QuarvModule_ReplyWithString(ctx, s);
    QuarvModule_FreeString(ctx, s);
    return QUARVMODULE_OK;
}

static int TimedOutReply(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    return QuarvModule_ReplyWithSimpleString(ctx, QuarvModule_IsBlockedTimeoutRequest(ctx) ? "timed-out" : "wrong-flag");
}

static void Disconnected(QuarvModuleCtx *ctx, QuarvModuleBlockedClient *bc) {
    (void)ctx;
    (void)bc;
    pthread_mutex_lock(&statsLock);
    disconnects++;
    pthread_mutex_unlock(&statsLock);
}

static int HoldCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    long long ms, withCallback;
    if (argc != 3 || QuarvModule_StringToLongLong(argv[1], &ms) != QUARVMODULE_OK ||
        QuarvModule_StringToLongLong(argv[2], &withCallback) != QUARVMODULE_OK)
        return QuarvModule_WrongArity(ctx);
    if (held != NULL) return QuarvModule_ReplyWithError(ctx, "ERR a handle is held already");
    held = QuarvModule_BlockClient(ctx, HeldReply, withCallback ? TimedOutReply : NULL, FreePrivData, ms);
    QuarvModule_SetDisconnectCallback(held, Disconnected);
    return QUARVMODULE_OK;
}

static int ReleaseCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    if (held == NULL) return QuarvModule_ReplyWithError(ctx, "ERR no handle is held");
    void *privdata = argc > 1 ? QuarvModule_Strdup(QuarvModule_StringPtrLen(argv[1], NULL)) : NULL;
    QuarvModule_UnblockClient(held, privdata);
    held = NULL;
    return QuarvModule_ReplyWithSimpleString(ctx, "OK");
}

static int KeysReply(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    QuarvModuleString *key = QuarvModule_GetBlockedClientReadyKey(ctx);
    QuarvModuleCallReply *r = QuarvModule_Call(ctx, "LPOP", "s", key);
    if (r == NULL || QuarvModule_CallReplyType(r) != QUARVMODULE_REPLY_STRING) {
        if (r != NULL) QuarvModule_FreeCallReply(r);
        r = QuarvModule_Call(ctx, "GETDEL", "s", key);
        if (r == NULL || QuarvModule_CallReplyType(r) != QUARVMODULE_REPLY_STRING) {
            if (r != NULL) QuarvModule_FreeCallReply(r);
            return QUARVMODULE_ERR;
        }
    }
    QuarvModule_ReplyWithArray(ctx, 2);
    QuarvModule_ReplyWithString(ctx, key);
    QuarvModule_ReplyWithCallReply(ctx, r);
    QuarvModule_FreeCallReply(r);
    return QUARVMODULE_OK;
}

static int KeysTimedOut(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    return QuarvModule_ReplyWithSimpleString(ctx, "keys-timeout");
}

static void *KeysThread(void *arg) {
    delayJob *job = arg;
    sleepMs(job->ms);
    QuarvModule_UnblockClient(job->bc, NULL);
    QuarvModule_Free(job);
    return NULL;
}

static int KeysCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    long long ms;
    if (argc != 3 || QuarvModule_StringToLongLong(argv[2], &ms) != QUARVMODULE_OK) return QuarvModule_WrongArity(ctx);
    const int fThread = strcasecmp(QuarvModule_StringPtrLen(argv[0], NULL), "block.keysthread") == 0;
    QuarvModuleBlockedClient *bc =
        QuarvModule_BlockClientOnKeys(ctx, KeysReply, KeysTimedOut, NULL, fThread ? 0 : ms, argv + 1, 1, NULL);
    if (!fThread) return QUARVMODULE_OK;
    delayJob *job = QuarvModule_Alloc(sizeof(*job));
    job->bc = bc;
    job->ms = ms;
    job->value = NULL;
    pthread_t tid;
    if (pthread_create(&tid, NULL, KeysThread, job) != 0) {
        QuarvModule_Free(job);
        QuarvModule_UnblockClient(bc, NULL);
        return QUARVMODULE_OK;
    }
    pthread_detach(tid);
    return QUARVMODULE_OK;
}

/* block.now's worker: one thread for the module's life, fed through a queue of handles. */
typedef struct nowJob {
    QuarvModuleBlockedClient *bc;
    char *value;
    struct nowJob *next;
} nowJob;
static pthread_mutex_t nowLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t nowReady = PTHREAD_COND_INITIALIZER;
static nowJob *nowHead, **nowTail = &nowHead;
static int nowStarted, nowStopping;
static pthread_t nowThread;

static void *NowWorker(void *arg) {
    (void)arg;
    pthread_mutex_lock(&nowLock);
    for (;;) {
        while (nowHead == NULL && !nowStopping) pthread_cond_wait(&nowReady, &nowLock);
        if (nowHead == NULL) break;
        nowJob *job = nowHead;
        nowHead = job->next;
        if (nowHead == NULL) nowTail = &nowHead;
        pthread_mutex_unlock(&nowLock);
        QuarvModule_UnblockClient(job->bc, job->value);
        QuarvModule_Free(job);
        pthread_mutex_lock(&nowLock);
    }
    pthread_mutex_unlock(&nowLock);
    return NULL;
}

static int NowReply(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    return QuarvModule_ReplyWithCString(ctx, QuarvModule_GetBlockedClientPrivateData(ctx));
}

static int NowCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    if (argc != 2) return QuarvModule_WrongArity(ctx);
    pthread_mutex_lock(&nowLock);
    if (!nowStarted) {
        if (pthread_create(&nowThread, NULL, NowWorker, NULL) != 0) {
            pthread_mutex_unlock(&nowLock);
            return QuarvModule_ReplyWithError(ctx, "ERR cannot start the worker thread");
        }
        nowStarted = 1;
    }
    nowJob *job = QuarvModule_Alloc(sizeof(*job));
    job->bc = QuarvModule_BlockClient(ctx, NowReply, NULL, FreePrivData, 0);
    job->value = QuarvModule_Strdup(QuarvModule_StringPtrLen(argv[1], NULL));
    job->next = NULL;
    *nowTail = job;
    nowTail = &job->next;
    pthread_cond_signal(&nowReady);
    pthread_mutex_unlock(&nowLock);
    return QUARVMODULE_OK;
}

typedef struct {
    QuarvModuleBlockedClient *bc;
    char *value;
} tscJob;

static void *TscThread(void *arg) {
    tscJob *job = arg;
    QuarvModuleCtx *ctx = QuarvModule_GetThreadSafeContext(job->bc);
    QuarvModule_ReplyWithArray(ctx, 2);
    QuarvModule_ReplyWithCString(ctx, job->value);
    QuarvModule_ReplyWithLongLong(ctx, QuarvModule_GetBlockedClientHandle(ctx) == job->bc ? 1 : 0);
    QuarvModule_FreeThreadSafeContext(ctx);
    QuarvModule_UnblockClient(job->bc, NULL);
    QuarvModule_Free(job->value);
    QuarvModule_Free(job);
    return NULL;
}

static int TscCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    if (argc != 2) return QuarvModule_WrongArity(ctx);
    tscJob *job = QuarvModule_Alloc(sizeof(*job));
    job->bc = QuarvModule_BlockClient(ctx, NULL, NULL, NULL, 0);
    job->value = QuarvModule_Strdup(QuarvModule_StringPtrLen(argv[1], NULL));
    pthread_t tid;
    if (pthread_create(&tid, NULL, TscThread, job) != 0) {
        QuarvModule_AbortBlock(job->bc);
        QuarvModule_Free(job->value);
        QuarvModule_Free(job);
        return QUARVMODULE_OK;
    }
    pthread_detach(tid);
    return QUARVMODULE_OK;
}

static int SignalCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    if (argc != 2 && argc != 3) return QuarvModule_WrongArity(ctx);
    if (argc == 3) {
        QuarvModuleCallReply *r = QuarvModule_Call(ctx, "SET", "ss", argv[1], argv[2]);
        if (r != NULL) QuarvModule_FreeCallReply(r);
    }
    QuarvModule_SignalKeyAsReady(ctx, argv[1]);
    return QuarvModule_ReplyWithSimpleString(ctx, "OK");
}

static int StatsCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    pthread_mutex_lock(&statsLock);
    const long long d = disconnects, f = freed, g = freedGone;
    pthread_mutex_unlock(&statsLock);
    QuarvModule_ReplyWithArray(ctx, 3);
    QuarvModule_ReplyWithLongLong(ctx, d);
    QuarvModule_ReplyWithLongLong(ctx, f);
    QuarvModule_ReplyWithLongLong(ctx, g);
    return QUARVMODULE_OK;
}

static int MeasureReply(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    return QuarvModule_ReplyWithLongLong(ctx, (long long)(intptr_t)QuarvModule_GetBlockedClientPrivateData(ctx));
}

static int MeasureCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    QuarvModuleBlockedClient *bc = QuarvModule_BlockClient(ctx, MeasureReply, NULL, NULL, 0);
    const int endWithoutStart = QuarvModule_BlockedClientMeasureTimeEnd(bc);
    QuarvModule_UnblockClient(bc, (void *)(intptr_t)endWithoutStart);
    return QUARVMODULE_OK;
}

int QuarvModule_OnLoad(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    if (QuarvModule_Init(ctx, "blockmod", 1, QUARVMODULE_APIVER_1) == QUARVMODULE_ERR) return QUARVMODULE_ERR;
    static const struct {
        const char *name;
        QuarvModuleCmdFunc func;
        const char *flags;
        int firstkey;
    } commands[] = {
        {"block.delay", DelayCommand, "", 0},
        {"block.hold", HoldCommand, "", 0},
        {"block.release", ReleaseCommand, "", 0},
        {"block.keys", KeysCommand, "write", 1},
        {"block.keysthread", KeysCommand, "write", 1},
        {"block.now", NowCommand, "", 0},
        {"block.tsc", TscCommand, "", 0},
        {"block.signal", SignalCommand, "write", 1},
        {"block.stats", StatsCommand, "", 0},
        {"block.measure", MeasureCommand, "", 0},
    };
    for (size_t i = 0; i < sizeof(commands) / sizeof(commands[0]); i++) {
        const int key = commands[i].firstkey;
        if (QuarvModule_CreateCommand(ctx, commands[i].name, commands[i].func, commands[i].flags, key, key, key) ==
            QUARVMODULE_ERR)
            return QUARVMODULE_ERR;
    }
    return QUARVMODULE_OK;
}

/* The worker must be gone before the module's code is. */
int QuarvModule_OnUnload(QuarvModuleCtx *ctx) {
    (void)ctx;
    pthread_mutex_lock(&nowLock);
    const int started = nowStarted;
    nowStopping = 1;
    pthread_cond_signal(&nowReady);
    pthread_mutex_unlock(&nowLock);
    if (started) pthread_join(nowThread, NULL);
    return QUARVMODULE_OK;
}
