/* A log of text lines kept in memory, which a test reads with the module's <name>.log command
 * and empties with <name>.clear (LogCommand and ClearCommand). Lines past TESTLOG_MAX are
 * dropped. */
#ifndef TESTLOG_H
#define TESTLOG_H

#include <stdlib.h>
#include <string.h>

#include "quarvmodule.h"

#define TESTLOG_MAX 4096
static char *logLines[TESTLOG_MAX];
static int logLen = 0;

static inline void logLine(const char *line) {
    if (logLen >= TESTLOG_MAX) return;
    /* C11 has no strdup. */
    const size_t len = strlen(line) + 1;
    char *copy = malloc(len);
    if (copy == NULL) return;
    memcpy(copy, line, len);
    logLines[logLen++] = copy;
}

static inline int LogCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    QuarvModule_ReplyWithArray(ctx, logLen);
    for (int i = 0; i < logLen; i++) QuarvModule_ReplyWithCString(ctx, logLines[i]);
    return QUARVMODULE_OK;
}

static inline int ClearCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    for (int i = 0; i < logLen; i++) free(logLines[i]);
    logLen = 0;
    return QuarvModule_ReplyWithSimpleString(ctx, "OK");
}

#endif
