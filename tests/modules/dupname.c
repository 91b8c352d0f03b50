/* Names itself "Basics", the name of a loaded module in another case; registers a command of
 * its own, which must not survive the refused load. */
#include "quarvmodule.h"

static int Command(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    return QuarvModule_ReplyWithSimpleString(ctx, "dupname-ran");
}

int QuarvModule_OnLoad(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    if (QuarvModule_Init(ctx, "Basics", 1, QUARVMODULE_APIVER_1) != QUARVMODULE_OK) return QUARVMODULE_ERR;
    return QuarvModule_CreateCommand(ctx, "dupname.cmd", Command, "readonly", 0, 0, 0);
}
