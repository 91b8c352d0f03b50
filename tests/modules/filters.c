/* A command filter over every command: an argument "__delete__" is removed, "__replace__"
 * becomes "replaced", and "__insert__" becomes "a" with "b" inserted after it. filters.off
 * unregisters the filter; filters.echo replies its arguments as it got them. With the load
 * argument "noself" the filter skips this module's own calls; filters.selfcall calls
 * filters.echo with "__replace__" and passes the reply through. With the load argument "noop"
 * the filter looks at nothing: the benchmark's measure of what a registered filter costs. */
#include <string.h>

#include "quarvmodule.h"

static QuarvModuleCommandFilter *filter;

static int ArgIs(QuarvModuleCommandFilterCtx *fctx, int pos, const char *text) {
    size_t len;
    const char *arg = QuarvModule_StringPtrLen(QuarvModule_CommandFilterArgGet(fctx, pos), &len);
    return len == strlen(text) && memcmp(arg, text, len) == 0;
}

static void Filter(QuarvModuleCommandFilterCtx *fctx) {
    for (int pos = 0; pos < QuarvModule_CommandFilterArgsCount(fctx); pos++) {
        if (ArgIs(fctx, pos, "__delete__")) {
            QuarvModule_CommandFilterArgDelete(fctx, pos);
            pos--;
        } else if (ArgIs(fctx, pos, "__replace__")) {
            QuarvModule_CommandFilterArgReplace(fctx, pos, QuarvModule_CreateString(NULL, "replaced", 8));
        } else if (ArgIs(fctx, pos, "__insert__")) {
            QuarvModule_CommandFilterArgReplace(fctx, pos, QuarvModule_CreateString(NULL, "a", 1));
            QuarvModule_CommandFilterArgInsert(fctx, pos + 1, QuarvModule_CreateString(NULL, "b", 1));
        }
    }
    /* Out of range positions are refused and change nothing. */
    const int count = QuarvModule_CommandFilterArgsCount(fctx);
    QuarvModuleString *spare = QuarvModule_CreateString(NULL, "x", 1);
    if (QuarvModule_CommandFilterArgInsert(fctx, count + 1, spare) == QUARVMODULE_OK ||
        QuarvModule_CommandFilterArgReplace(fctx, count, spare) == QUARVMODULE_OK ||
        QuarvModule_CommandFilterArgDelete(fctx, -1) == QUARVMODULE_OK || QuarvModule_CommandFilterArgGet(fctx, count))
        QuarvModule_CommandFilterArgReplace(fctx, 0, QuarvModule_CreateString(NULL, "filter.range.broken", 19));
    else
        QuarvModule_FreeString(NULL, spare);
}

static void NoopFilter(QuarvModuleCommandFilterCtx *fctx) {
    (void)fctx;
}

static int EchoCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    QuarvModule_ReplyWithArray(ctx, argc);
    for (int i = 0; i < argc; i++) QuarvModule_ReplyWithString(ctx, argv[i]);
    return QUARVMODULE_OK;
}

static int SelfCallCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    QuarvModule_AutoMemory(ctx);
    QuarvModuleCallReply *reply = QuarvModule_Call(ctx, "filters.echo", "c", "__replace__");
    if (reply == NULL) return QuarvModule_ReplyWithError(ctx, "ERR call failed");
    return QuarvModule_ReplyWithCallReply(ctx, reply);
}

static int OffCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    if (filter == NULL) return QuarvModule_ReplyWithError(ctx, "ERR no filter");
    int result = QuarvModule_UnregisterCommandFilter(ctx, filter);
    filter = NULL;
    return QuarvModule_ReplyWithLongLong(ctx, result);
}

int QuarvModule_OnLoad(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    if (QuarvModule_Init(ctx, "filters", 1, QUARVMODULE_APIVER_1) != QUARVMODULE_OK) return QUARVMODULE_ERR;
    size_t len = 0;
    const char *arg = argc > 0 ? QuarvModule_StringPtrLen(argv[0], &len) : "";
    const int noself = len == 6 && memcmp(arg, "noself", 6) == 0;
    const int noop = len == 4 && memcmp(arg, "noop", 4) == 0;
    filter = QuarvModule_RegisterCommandFilter(ctx, noop ? NoopFilter : Filter, noself ? QUARVMODULE_CMDFILTER_NOSELF : 0);
    if (filter == NULL) return QUARVMODULE_ERR;
    if (QuarvModule_CreateCommand(ctx, "filters.echo", EchoCommand, "readonly", 0, 0, 0) ||
        QuarvModule_CreateCommand(ctx, "filters.off", OffCommand, NULL, 0, 0, 0) ||
        QuarvModule_CreateCommand(ctx, "filters.selfcall", SelfCallCommand, NULL, 0, 0, 0))
        return QUARVMODULE_ERR;
    return QUARVMODULE_OK;
}
