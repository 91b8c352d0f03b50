/* Keyspace subscribers. Hears the classes given as a number in the first argument (every class
 * by default) and logs "event:key" for each notification (keysub.log, keysub.clear). For a key
 * whose name starts with "touch" it writes "<key>:seen" itself, which it must not hear.
 * keysub.notify <key>: raises a module-class notification "custom" for the key. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quarvmodule.h"
#include "testlog.h"

static int OnKeyspace(QuarvModuleCtx *ctx, int type, const char *event, QuarvModuleString *key) {
    (void)type;
    size_t len;
    const char *k = QuarvModule_StringPtrLen(key, &len);
    char line[256];
    snprintf(line, sizeof(line), "%s:%.*s", event, (int)len, k);
    logLine(line);
    if (len >= 5 && memcmp(k, "touch", 5) == 0) {
        char seen[128];
        snprintf(seen, sizeof(seen), "%.*s:seen", (int)len, k);
        QuarvModuleCallReply *r = QuarvModule_Call(ctx, "SET", "cc", seen, "1");
        if (r != NULL) QuarvModule_FreeCallReply(r);
    }
    return QUARVMODULE_OK;
}

static int NotifyCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    if (argc != 2) return QuarvModule_WrongArity(ctx);
    return QuarvModule_ReplyWithLongLong(
        ctx, QuarvModule_NotifyKeyspaceEvent(ctx, QUARVMODULE_NOTIFY_MODULE, "custom", argv[1]));
}

static int FlagsCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    QuarvModule_ReplyWithArray(ctx, 2);
    QuarvModule_ReplyWithLongLong(ctx, QuarvModule_GetNotifyKeyspaceEvents());
    return QuarvModule_ReplyWithLongLong(ctx, QuarvModule_GetKeyspaceNotificationFlagsAll());
}

int QuarvModule_OnLoad(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    if (QuarvModule_Init(ctx, "keysub", 1, QUARVMODULE_APIVER_1) != QUARVMODULE_OK) return QUARVMODULE_ERR;
    long long mask = 0x3FFC;
    if (argc > 0 && QuarvModule_StringToLongLong(argv[0], &mask) != QUARVMODULE_OK) return QUARVMODULE_ERR;
    if (QuarvModule_SubscribeToKeyspaceEvents(ctx, (int)mask, OnKeyspace) != QUARVMODULE_OK) return QUARVMODULE_ERR;
    if (QuarvModule_CreateCommand(ctx, "keysub.log", LogCommand, "readonly", 0, 0, 0) ||
        QuarvModule_CreateCommand(ctx, "keysub.clear", ClearCommand, "readonly", 0, 0, 0) ||
        QuarvModule_CreateCommand(ctx, "keysub.notify", NotifyCommand, "readonly", 1, 1, 1) ||
        QuarvModule_CreateCommand(ctx, "keysub.flags", FlagsCommand, "readonly", 0, 0, 0))
        return QUARVMODULE_ERR;
    return QUARVMODULE_OK;
}
