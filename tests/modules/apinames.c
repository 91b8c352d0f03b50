/* Resolves API names the way every module does, through its context's getapifuncptr:
 *   apinames.unresolved <name> ...   the names given (with their "QuarvModule_" prefix) that do
 *                                     not resolve to a function, in the order given */
#include <string.h>

#include "quarvmodule.h"

/* A failed lookup must leave the out argument alone; anything else counts as not resolved. */
static int Resolves(QuarvModuleCtx *ctx, const char *name) {
    static int sentinel;
    void *func = &sentinel;
    QuarvModuleGetApiFunc getapi = ((QuarvModuleCtxHead *)(void *)ctx)->getapifuncptr;
    if (getapi(name, &func) != QUARVMODULE_OK) return 0;
    return func != NULL && func != (void *)&sentinel;
}

static int UnresolvedCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    long count = 0;
    char name[256];
    if (argc < 2) return QuarvModule_WrongArity(ctx);
    QuarvModule_ReplyWithArray(ctx, QUARVMODULE_POSTPONED_ARRAY_LEN);
    for (int i = 1; i < argc; i++) {
        size_t len;
        const char *text = QuarvModule_StringPtrLen(argv[i], &len);
        /* A name with a NUL byte or longer than any published one cannot resolve. */
        if (len >= sizeof(name) || memchr(text, '\0', len) != NULL) {
            QuarvModule_ReplyWithString(ctx, argv[i]);
            count++;
            continue;
        }
        memcpy(name, text, len);
        name[len] = '\0';
        if (!Resolves(ctx, name)) {
            QuarvModule_ReplyWithString(ctx, argv[i]);
            count++;
        }
    }
    QuarvModule_ReplySetArrayLength(ctx, count);
    return QUARVMODULE_OK;
}

int QuarvModule_OnLoad(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    if (QuarvModule_Init(ctx, "apinames", 1, QUARVMODULE_APIVER_1) != QUARVMODULE_OK) return QUARVMODULE_ERR;
    return QuarvModule_CreateCommand(ctx, "apinames.unresolved", UnresolvedCommand, "readonly fast", 0, 0, 0);
}
