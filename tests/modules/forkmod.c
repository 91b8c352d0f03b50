/* A module fork child.
 *   forkmod.fork <path> <exitcode> <linger>  the child sends a heartbeat, writes "child" to path
 *                                            and exits with exitcode; with linger 1 it first
 *                                            waits to be killed. Replies the pid, or -1.
 *   forkmod.kill <pid>                       QuarvModule_KillForkChild's result
 *   forkmod.done                             [done handler calls, exit code, signal, user data ok] */
#include <stdio.h>
#include <unistd.h>

#include "quarvmodule.h"

static int doneCalls;
static int doneExitcode = -100;
static int doneBysignal = -100;
static int doneUserDataOk;
static int userData;

static void DoneHandler(int exitcode, int bysignal, void *user_data) {
    doneCalls++;
    doneExitcode = exitcode;
    doneBysignal = bysignal;
    doneUserDataOk = user_data == &userData;
}

static int ForkCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    long long exitcode, linger;
    if (argc != 4 || QuarvModule_StringToLongLong(argv[2], &exitcode) != QUARVMODULE_OK ||
        QuarvModule_StringToLongLong(argv[3], &linger) != QUARVMODULE_OK)
        return QuarvModule_WrongArity(ctx);
    const char *path = QuarvModule_StringPtrLen(argv[1], NULL);
    int pid = QuarvModule_Fork(DoneHandler, &userData);
    if (pid == 0) {
        QuarvModule_SendChildHeartbeat(0.5);
        FILE *f = fopen(path, "w");
        if (f != NULL) {
            fputs("child", f);
            fclose(f);
        }
        /* sleep, not pause: the thread sanitizer delivers a signal only inside a call it
         * intercepts, and pause is not one. */
        while (linger) sleep(1);
        QuarvModule_ExitFromChild((int)exitcode);
    }
    return QuarvModule_ReplyWithLongLong(ctx, pid);
}

static int KillCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    long long pid;
    if (argc != 2 || QuarvModule_StringToLongLong(argv[1], &pid) != QUARVMODULE_OK) return QuarvModule_WrongArity(ctx);
    return QuarvModule_ReplyWithLongLong(ctx, QuarvModule_KillForkChild((int)pid));
}

static int DoneCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    QuarvModule_ReplyWithArray(ctx, 4);
    QuarvModule_ReplyWithLongLong(ctx, doneCalls);
    QuarvModule_ReplyWithLongLong(ctx, doneExitcode);
    QuarvModule_ReplyWithLongLong(ctx, doneBysignal);
    return QuarvModule_ReplyWithLongLong(ctx, doneUserDataOk);
}

int QuarvModule_OnLoad(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    if (QuarvModule_Init(ctx, "forkmod", 1, QUARVMODULE_APIVER_1) != QUARVMODULE_OK) return QUARVMODULE_ERR;
    if (QuarvModule_CreateCommand(ctx, "forkmod.fork", ForkCommand, "", 0, 0, 0) != QUARVMODULE_OK ||
        QuarvModule_CreateCommand(ctx, "forkmod.kill", KillCommand, "", 0, 0, 0) != QUARVMODULE_OK ||
        QuarvModule_CreateCommand(ctx, "forkmod.done", DoneCommand, "", 0, 0, 0) != QUARVMODULE_OK)
        return QUARVMODULE_ERR;
    return QUARVMODULE_OK;
}
