/* Its OnUnload refuses until refuseunload.allow was called. */
#include "quarvmodule.h"

/* Unloading hangs on this flag: OnLoad clears it, the allow command sets it, and OnUnload turns it
   into its return code. Once set it stays set, so later unload attempts are accepted too. */
static int allowed;

static int AllowCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    allowed = 1;
    return QuarvModule_ReplyWithSimpleString(ctx, "OK");
}

int QuarvModule_OnLoad(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    if (QuarvModule_Init(ctx, "refuseunload", 1, QUARVMODULE_APIVER_1) != QUARVMODULE_OK) return QUARVMODULE_ERR;
    /* Cleared before the command is registered, so the command cannot run ahead of the reset. */
    allowed = 0;
    return QuarvModule_CreateCommand(ctx, "refuseunload.allow", AllowCommand, "fast", 0, 0, 0);
}

int QuarvModule_OnUnload(QuarvModuleCtx *ctx) {
    (void)ctx;
    return allowed ? QUARVMODULE_OK : QUARVMODULE_ERR;
}
