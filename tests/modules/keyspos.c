/* Key positions. kp.tagged reports, in a key-position request, every argument that starts with
 * "key", position 0 and a position past the arguments (both must be dropped); run, it replies
 * +OK. kp.fixed declares its keys in the row: first 1, last -1, step 2. kp.cmdkeys <command
 * args...> replies the key positions of the given command line, or an error naming errno. */
#include <errno.h>
#include <string.h>

#include "quarvmodule.h"

static int TaggedCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    if (QuarvModule_IsKeysPositionRequest(ctx)) {
        QuarvModule_KeyAtPos(ctx, 0);
        for (int i = 1; i < argc; i++) {
            size_t len;
            const char *arg = QuarvModule_StringPtrLen(argv[i], &len);
            if (len >= 3 && strncmp(arg, "key", 3) == 0) QuarvModule_KeyAtPos(ctx, i);
        }
        QuarvModule_KeyAtPos(ctx, argc + 3);
        return QUARVMODULE_OK;
    }
    return QuarvModule_ReplyWithSimpleString(ctx, "OK");
}

static int FixedCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    return QuarvModule_ReplyWithSimpleString(ctx, "OK");
}

static int CmdKeysCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    if (argc < 2) return QuarvModule_WrongArity(ctx);
    int n = 0;
    errno = 12345;
    int *keys = QuarvModule_GetCommandKeys(ctx, argv + 1, argc - 1, &n);
    if (keys == NULL) {
        const char *name = errno == ENOENT ? "ENOENT" : errno == EINVAL ? "EINVAL" : errno == 0 ? "none" : "other";
        return QuarvModule_ReplyWithSimpleString(ctx, name);
    }
    QuarvModule_ReplyWithArray(ctx, n);
    for (int i = 0; i < n; i++) QuarvModule_ReplyWithLongLong(ctx, keys[i]);
    QuarvModule_Free(keys);
    return QUARVMODULE_OK;
}

int QuarvModule_OnLoad(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    if (QuarvModule_Init(ctx, "keyspos", 1, QUARVMODULE_APIVER_1) != QUARVMODULE_OK) return QUARVMODULE_ERR;
    if (QuarvModule_CreateCommand(ctx, "kp.tagged", TaggedCommand, "getkeys-api readonly", 0, 0, 0) ||
        QuarvModule_CreateCommand(ctx, "kp.fixed", FixedCommand, "write", 1, -1, 2) ||
        QuarvModule_CreateCommand(ctx, "kp.cmdkeys", CmdKeysCommand, "readonly", 0, 0, 0))
        return QUARVMODULE_ERR;
    return QUARVMODULE_OK;
}
