/* Server events, recorded in memory for the tests to read. Listens to every event id with data
 * version 1 ("v2" as an argument: version 2 for the replication-role and client-change
 * events). eventrec.log: the events heard, as "id:sub[:detail]" texts; the cron and loading-progress
 * events are only counted (eventrec.count <id>). eventrec.clear; eventrec.unsub <id>: subscribes
 * a null callback. eventrec.supported <id> <sub>. eventrec.timer <ms>: a timer that logs "timer".
 * eventrec.stoptimer <id>: stops a timer by id (another module's, in the tests). eventrec.nest:
 * from then on the start of a flush runs SWAPDB 0 1 inside the event's callback.
 * An argument "file:<path>" also appends each line to that file, so that the events a forked
 * child hears (it has a copy of this module) reach the test too; the loading-progress event
 * writes "10:<sub>" there the first time each sub-event is heard. */
#define _POSIX_C_SOURCE 200809L
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "quarvmodule.h"
#include "testlog.h"

static char *filePath;

/* One write per line to a file opened for appending: the parent's and a child's lines never
 * interleave within a line. */
static void fileLine(const char *line) {
    if (filePath == NULL) return;
    int fd = open(filePath, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd < 0) return;
    char buf[300];
    int len = snprintf(buf, sizeof(buf), "%s\n", line);
    if (write(fd, buf, (size_t)len) != len) {
        /* A short write shows in the test as a missing line. */
    }
    close(fd);
}

static void recordLine(const char *line) {
    logLine(line);
    fileLine(line);
}

static long long counts[QUARVMODULE_EVENT_COUNT];
static int lastProgress = -2;
static unsigned progressSubsSeen;

static int nestOnFlush = 0;

static void OnEvent(QuarvModuleCtx *ctx, QuarvModuleEvent e, uint64_t sub, void *data) {
    char line[256];
    counts[e.id]++;
    switch (e.id) {
    case QUARVMODULE_EVENT_CRON_LOOP: return;
    case QUARVMODULE_EVENT_LOADING_PROGRESS:
        lastProgress = ((QuarvModuleLoadingProgressInfo *)data)->progress;
        if (sub < 32 && !(progressSubsSeen & (1u << sub))) {
            progressSubsSeen |= 1u << sub;
            snprintf(line, sizeof(line), "10:%d", (int)sub);
            fileLine(line);
        }
        return;
    case QUARVMODULE_EVENT_REPLICATION_ROLE_CHANGED: {
        QuarvModuleReplicationInfo *ri = data;
        if (ri == NULL)
            snprintf(line, sizeof(line), "0:%d:nodata", (int)sub);
        else
            snprintf(line, sizeof(line), "0:%d:%d:%s:%d", (int)sub, ri->master, ri->masterhost, ri->masterport);
        break;
    }
    case QUARVMODULE_EVENT_CLIENT_CHANGE: {
        QuarvModuleClientInfo *ci = data;
        if (ci == NULL)
            snprintf(line, sizeof(line), "4:%d:nodata", (int)sub);
        else
            snprintf(line, sizeof(line), "4:%d:%llu", (int)sub, (unsigned long long)ci->id);
        break;
    }
    case QUARVMODULE_EVENT_FLUSHDB: {
        QuarvModuleFlushInfo *fi = data;
        snprintf(line, sizeof(line), "2:%d:%d", (int)sub, fi->dbnum);
        if (nestOnFlush && sub == QUARVMODULE_SUBEVENT_FLUSHDB_START) {
            /* Raises the swap event from inside this callback. */
            recordLine(line);
            QuarvModuleCallReply *r = QuarvModule_Call(ctx, "SWAPDB", "cc", "0", "1");
            if (r != NULL) QuarvModule_FreeCallReply(r);
            return;
        }
        break;
    }
    case QUARVMODULE_EVENT_MODULE_CHANGE: {
        QuarvModuleModuleChange *mc = data;
        snprintf(line, sizeof(line), "9:%d:%s:%d", (int)sub, mc->module_name, mc->module_version);
        break;
    }
    case QUARVMODULE_EVENT_SWAPDB: {
        QuarvModuleSwapDbInfo *si = data;
        snprintf(line, sizeof(line), "11:%d:%d:%d", (int)sub, si->dbnum_first, si->dbnum_second);
        break;
    }
    default: snprintf(line, sizeof(line), "%d:%d", (int)e.id, (int)sub); break;
    }
    recordLine(line);
}

static void OnTimer(QuarvModuleCtx *ctx, void *data) {
    (void)ctx;
    (void)data;
    logLine("timer");
}

static int CountCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    long long id;
    if (argc != 2 || QuarvModule_StringToLongLong(argv[1], &id) != QUARVMODULE_OK || id < 0 ||
        id >= QUARVMODULE_EVENT_COUNT)
        return QuarvModule_WrongArity(ctx);
    if (id == QUARVMODULE_EVENT_LOADING_PROGRESS) {
        QuarvModule_ReplyWithArray(ctx, 2);
        QuarvModule_ReplyWithLongLong(ctx, counts[id]);
        return QuarvModule_ReplyWithLongLong(ctx, lastProgress);
    }
    return QuarvModule_ReplyWithLongLong(ctx, counts[id]);
}

static int NestCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    nestOnFlush = 1;
    return QuarvModule_ReplyWithSimpleString(ctx, "OK");
}

static int UnsubCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    long long id;
    if (argc != 2 || QuarvModule_StringToLongLong(argv[1], &id) != QUARVMODULE_OK) return QuarvModule_WrongArity(ctx);
    QuarvModuleEvent e = {(uint64_t)id, 1};
    return QuarvModule_ReplyWithLongLong(ctx, QuarvModule_SubscribeToServerEvent(ctx, e, NULL));
}

static int SupportedCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    long long id, sub;
    if (argc != 3 || QuarvModule_StringToLongLong(argv[1], &id) != QUARVMODULE_OK ||
        QuarvModule_StringToLongLong(argv[2], &sub) != QUARVMODULE_OK)
        return QuarvModule_WrongArity(ctx);
    QuarvModuleEvent e = {(uint64_t)id, 1};
    return QuarvModule_ReplyWithLongLong(ctx, QuarvModule_IsSubEventSupported(e, sub));
}

static int TimerCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    long long ms;
    if (argc != 2 || QuarvModule_StringToLongLong(argv[1], &ms) != QUARVMODULE_OK) return QuarvModule_WrongArity(ctx);
    QuarvModule_CreateTimer(ctx, ms, OnTimer, NULL);
    return QuarvModule_ReplyWithSimpleString(ctx, "OK");
}

static int StopTimerCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    if (argc != 2) return QuarvModule_WrongArity(ctx);
    QuarvModuleTimerID id = strtoull(QuarvModule_StringPtrLen(argv[1], NULL), NULL, 10);
    void *data = NULL;
    return QuarvModule_ReplyWithLongLong(ctx, QuarvModule_StopTimer(ctx, id, &data));
}

int QuarvModule_OnLoad(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    if (QuarvModule_Init(ctx, "eventrec", 1, QUARVMODULE_APIVER_1) != QUARVMODULE_OK) return QUARVMODULE_ERR;
    int v2 = 0;
    for (int i = 0; i < argc; i++) {
        const char *arg = QuarvModule_StringPtrLen(argv[i], NULL);
        if (strcmp(arg, "v2") == 0)
            v2 = 1;
        else if (strncmp(arg, "file:", 5) == 0)
            filePath = QuarvModule_Strdup(arg + 5);
    }
    for (uint64_t id = 0; id < QUARVMODULE_EVENT_COUNT; id++) {
        QuarvModuleEvent e = {id, 1};
        if (v2 && (id == QUARVMODULE_EVENT_REPLICATION_ROLE_CHANGED || id == QUARVMODULE_EVENT_CLIENT_CHANGE))
            e.dataver = 2;
        if (QuarvModule_SubscribeToServerEvent(ctx, e, OnEvent) != QUARVMODULE_OK) return QUARVMODULE_ERR;
    }
    QuarvModuleEvent beyond = {QUARVMODULE_EVENT_COUNT, 1};
    if (QuarvModule_SubscribeToServerEvent(ctx, beyond, OnEvent) != QUARVMODULE_ERR) return QUARVMODULE_ERR;
    if (QuarvModule_CreateCommand(ctx, "eventrec.log", LogCommand, "readonly", 0, 0, 0) ||
        QuarvModule_CreateCommand(ctx, "eventrec.clear", ClearCommand, "readonly", 0, 0, 0) ||
        QuarvModule_CreateCommand(ctx, "eventrec.count", CountCommand, "readonly allow-loading", 0, 0, 0) ||
        QuarvModule_CreateCommand(ctx, "eventrec.nest", NestCommand, "readonly", 0, 0, 0) ||
        QuarvModule_CreateCommand(ctx, "eventrec.unsub", UnsubCommand, "readonly", 0, 0, 0) ||
        QuarvModule_CreateCommand(ctx, "eventrec.supported", SupportedCommand, "readonly", 0, 0, 0) ||
        QuarvModule_CreateCommand(ctx, "eventrec.timer", TimerCommand, "readonly", 0, 0, 0) ||
        QuarvModule_CreateCommand(ctx, "eventrec.stoptimer", StopTimerCommand, "readonly", 0, 0, 0))
        return QUARVMODULE_ERR;
    return QUARVMODULE_OK;
}
