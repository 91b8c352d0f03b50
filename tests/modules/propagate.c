/* Propagation. propagate.two <k1> <k2>: replicates SET k1 1 and SET k2 2 without changing the
 * data itself. propagate.verbatim [args...]: replicates itself as it was sent. propagate.only
 * <A|R> <key>: replicates SET key only to the replicas ("A") or only to the file ("R").
 * propagate.timer <k1> <k2> and propagate.thread <k1> <k2>: the same two writes as
 * propagate.two, from a timer callback or from a thread of the module's own through a
 * thread-safe context (the command replies before either has run). */
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "quarvmodule.h"

static int TwoCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    if (argc != 3) return QuarvModule_WrongArity(ctx);
    if (QuarvModule_Replicate(ctx, "SET", "sc", argv[1], "1") != QUARVMODULE_OK ||
        QuarvModule_Replicate(ctx, "set", "sl", argv[2], 2LL) != QUARVMODULE_OK)
        return QuarvModule_ReplyWithError(ctx, "ERR replicate failed");
    if (QuarvModule_Replicate(ctx, "no-such-command", "c", "x") != QUARVMODULE_ERR ||
        QuarvModule_Replicate(ctx, "SET", "s?", argv[1]) != QUARVMODULE_ERR)
        return QuarvModule_ReplyWithError(ctx, "ERR bad replicate accepted");
    return QuarvModule_ReplyWithSimpleString(ctx, "OK");
}

static int VerbatimCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    QuarvModule_ReplicateVerbatim(ctx);
    return QuarvModule_ReplyWithSimpleString(ctx, "OK");
}

static int OnlyCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    if (argc != 3) return QuarvModule_WrongArity(ctx);
    size_t len;
    const char *where = QuarvModule_StringPtrLen(argv[1], &len);
    QuarvModule_Replicate(ctx, "SET", where[0] == 'A' ? "scA" : "scR", argv[2], "only");
    return QuarvModule_ReplyWithSimpleString(ctx, "OK");
}

/* The two keys a deferred propagate.two works on, copied out of the command's arguments. */
typedef struct {
    char *keys[2];
} KeyPair;

static KeyPair *CopyKeys(QuarvModuleString **argv) {
    KeyPair *pair = QuarvModule_Alloc(sizeof(*pair));
    for (int i = 0; i < 2; i++) pair->keys[i] = QuarvModule_Strdup(QuarvModule_StringPtrLen(argv[i + 1], NULL));
    return pair;
}

static void ReplicatePairAndFree(QuarvModuleCtx *ctx, KeyPair *pair) {
    QuarvModule_Replicate(ctx, "SET", "cc", pair->keys[0], "1");
    QuarvModule_Replicate(ctx, "SET", "cc", pair->keys[1], "2");
    for (int i = 0; i < 2; i++) QuarvModule_Free(pair->keys[i]);
    QuarvModule_Free(pair);
}

static void OnTimer(QuarvModuleCtx *ctx, void *data) {
    ReplicatePairAndFree(ctx, data);
}

static int TimerCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    if (argc != 3) return QuarvModule_WrongArity(ctx);
    QuarvModule_CreateTimer(ctx, 1, OnTimer, CopyKeys(argv));
    return QuarvModule_ReplyWithSimpleString(ctx, "OK");
}

static void *ReplicateThread(void *arg) {
    QuarvModuleCtx *ctx = QuarvModule_GetThreadSafeContext(NULL);
    QuarvModule_ThreadSafeContextLock(ctx);
    ReplicatePairAndFree(ctx, arg);
    QuarvModule_ThreadSafeContextUnlock(ctx);
    QuarvModule_FreeThreadSafeContext(ctx);
    return NULL;
}

static int ThreadCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    if (argc != 3) return QuarvModule_WrongArity(ctx);
    KeyPair *pair = CopyKeys(argv);
    pthread_t tid;
    if (pthread_create(&tid, NULL, ReplicateThread, pair) != 0) {
        for (int i = 0; i < 2; i++) QuarvModule_Free(pair->keys[i]);
        QuarvModule_Free(pair);
        return QuarvModule_ReplyWithError(ctx, "ERR no thread");
    }
    pthread_detach(tid);
    return QuarvModule_ReplyWithSimpleString(ctx, "OK");
}

int QuarvModule_OnLoad(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    if (QuarvModule_Init(ctx, "propagate", 1, QUARVMODULE_APIVER_1) != QUARVMODULE_OK) return QUARVMODULE_ERR;
    if (QuarvModule_CreateCommand(ctx, "propagate.two", TwoCommand, "write", 1, 2, 1) ||
        QuarvModule_CreateCommand(ctx, "propagate.verbatim", VerbatimCommand, "write", 0, 0, 0) ||
        QuarvModule_CreateCommand(ctx, "propagate.only", OnlyCommand, "write", 2, 2, 1) ||
        QuarvModule_CreateCommand(ctx, "propagate.timer", TimerCommand, "write", 1, 2, 1) ||
        QuarvModule_CreateCommand(ctx, "propagate.thread", ThreadCommand, "write", 1, 2, 1))
        return QUARVMODULE_ERR;
    return QUARVMODULE_OK;
}
