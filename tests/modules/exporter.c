/* Exports "exporter.add" (two long longs, their sum) to other modules. */
#include "quarvmodule.h"

static long long Add(long long a, long long b) { return a + b; }

int QuarvModule_OnLoad(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    if (QuarvModule_Init(ctx, "exporter", 1, QUARVMODULE_APIVER_1) != QUARVMODULE_OK) return QUARVMODULE_ERR;
    if (QuarvModule_ExportSharedAPI(ctx, "exporter.add", (void *)Add) != QUARVMODULE_OK) return QUARVMODULE_ERR;
    /* A second export of the same name is refused. */
    if (QuarvModule_ExportSharedAPI(ctx, "exporter.add", (void *)Add) != QUARVMODULE_ERR) return QUARVMODULE_ERR;
    return QUARVMODULE_OK;
}
