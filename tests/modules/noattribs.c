/* Returns success from OnLoad without ever naming itself; its attempt to register a command
 * must be refused, and the load fails. */
#include "quarvmodule.h"

static int Command(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    return QuarvModule_ReplyWithSimpleString(ctx, "noattribs-ran");
}

int QuarvModule_OnLoad(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    if (QuarvModule_Init(ctx, NULL, 0, 0) != QUARVMODULE_OK) return QUARVMODULE_ERR;
    QuarvModule_CreateCommand(ctx, "noattribs.cmd", Command, "readonly", 0, 0, 0);
    return QUARVMODULE_OK;
}
