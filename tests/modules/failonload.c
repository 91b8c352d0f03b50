/* Registers a command, a command filter and a shared API, then fails its OnLoad: nothing of it
 * may stay behind. The filter would rename every command to failonload.cmd. */
#include "quarvmodule.h"

static int Command(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    return QuarvModule_ReplyWithSimpleString(ctx, "failonload-ran");
}

static void Filter(QuarvModuleCommandFilterCtx *fctx) {
    QuarvModule_CommandFilterArgReplace(fctx, 0, QuarvModule_CreateString(NULL, "failonload.cmd", 14));
}

static long long Api(void) { return 1; }

int QuarvModule_OnLoad(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    if (QuarvModule_Init(ctx, "failonload", 1, QUARVMODULE_APIVER_1) != QUARVMODULE_OK) return QUARVMODULE_ERR;
    QuarvModule_CreateCommand(ctx, "failonload.cmd", Command, "readonly", 0, 0, 0);
    QuarvModule_RegisterCommandFilter(ctx, Filter, 0);
    QuarvModule_ExportSharedAPI(ctx, "exporter.add", (void *)Api);
    return QUARVMODULE_ERR;
}
