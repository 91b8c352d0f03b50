/* Attributes, arguments and commands with flag words. Arguments of OnLoad:
 *   flags=<text>  also create basics.custom with that flag text; the load fails when that does
 *   name=<name>   also create a command of that name (replying +custom); the load fails when that does
 * Any other argument is only remembered for basics.args. */
#include <string.h>

#include "quarvmodule.h"

static QuarvModuleString *loadArgs[16];
static int loadArgc;
static QuarvModuleString *kept;

static int ArgsCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    QuarvModule_ReplyWithArray(ctx, loadArgc);
    for (int i = 0; i < loadArgc; i++) QuarvModule_ReplyWithString(ctx, loadArgs[i]);
    return QUARVMODULE_OK;
}

static int ConstCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    return QuarvModule_ReplyWithSimpleString(ctx, "basics-const");
}

/* Replies its name, so each flag-word command says which one ran. */
static int NameCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argc;
    return QuarvModule_ReplyWithString(ctx, argv[0]);
}

/* basics.keep <arg>: keeps its argument past the command; basics.kept gives it back. */
static int KeepCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    if (argc != 2) return QuarvModule_WrongArity(ctx);
    if (kept != NULL) QuarvModule_FreeString(NULL, kept);
    QuarvModule_RetainString(ctx, argv[1]);
    kept = argv[1];
    return QuarvModule_ReplyWithSimpleString(ctx, "OK");
}

static int KeptCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    if (kept == NULL) return QuarvModule_ReplyWithNull(ctx);
    return QuarvModule_ReplyWithString(ctx, kept);
}

/* basics.pool: the offsets of pool allocations of 5, 3 and 1 bytes from the first. */
static int PoolCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    char *a = QuarvModule_PoolAlloc(ctx, 5);
    char *b = QuarvModule_PoolAlloc(ctx, 3);
    char *c = QuarvModule_PoolAlloc(ctx, 1);
    QuarvModule_ReplyWithArray(ctx, 2);
    QuarvModule_ReplyWithLongLong(ctx, b - a);
    QuarvModule_ReplyWithLongLong(ctx, c - a);
    return QUARVMODULE_OK;
}

/* basics.automem <n>: n strings left to automatic memory, one freed by hand, one retained. */
static int AutoMemCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    long long n;
    if (argc != 2 || QuarvModule_StringToLongLong(argv[1], &n) != QUARVMODULE_OK) return QuarvModule_WrongArity(ctx);
    QuarvModule_AutoMemory(ctx);
    QuarvModuleString *first = NULL, *last = NULL;
    for (long long i = 0; i < n; i++) {
        last = QuarvModule_CreateStringFromLongLong(ctx, i);
        if (first == NULL) first = last;
    }
    if (first != NULL) QuarvModule_FreeString(ctx, first);
    if (last != NULL && last != first) {
        QuarvModule_RetainString(ctx, last);
        if (kept != NULL) QuarvModule_FreeString(NULL, kept);
        kept = last;
    }
    return QuarvModule_ReplyWithLongLong(ctx, n);
}

/* basics.postponed: an outer array of 3 whose last element is an array of 2, lengths set
 * late; basics.misuse: opens two postponed arrays and sets one. */
static int PostponedCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    QuarvModule_ReplyWithArray(ctx, QUARVMODULE_POSTPONED_ARRAY_LEN);
    QuarvModule_ReplyWithLongLong(ctx, 1);
    QuarvModule_ReplyWithLongLong(ctx, 2);
    QuarvModule_ReplyWithArray(ctx, QUARVMODULE_POSTPONED_ARRAY_LEN);
    QuarvModule_ReplyWithLongLong(ctx, 3);
    QuarvModule_ReplyWithLongLong(ctx, 4);
    QuarvModule_ReplySetArrayLength(ctx, 2);
    QuarvModule_ReplySetArrayLength(ctx, 3);
    return QUARVMODULE_OK;
}

static int MisuseCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    QuarvModule_ReplyWithArray(ctx, QUARVMODULE_POSTPONED_ARRAY_LEN);
    QuarvModule_ReplyWithArray(ctx, QUARVMODULE_POSTPONED_ARRAY_LEN);
    QuarvModule_ReplySetArrayLength(ctx, 0);
    return QUARVMODULE_OK;
}

/* basics.calloc: a zeroed block whose element count times size does not fit in a size_t. */
static int CallocCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    void *p = QuarvModule_Calloc((size_t)-1 / 2 + 1, 4);
    QuarvModule_Free(p);
    return QuarvModule_ReplyWithSimpleString(ctx, "survived");
}

static int CustomCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    return QuarvModule_ReplyWithSimpleString(ctx, "custom");
}

static const struct {
    const char *name;
    const char *flags;
} flagCommands[] = {
    {"basics.write", "write"},
    {"basics.denyoom", "deny-oom"},
    {"basics.noauth", "no-auth fast"},
    {"basics.loading", "allow-loading readonly"},
    {"basics.admin", "admin"},
    {"basics.noscript", "deny-script"},
    {"basics.async", "readonly async fast"},
};

int QuarvModule_OnLoad(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    if (QuarvModule_Init(ctx, "basics", 3, QUARVMODULE_APIVER_1) != QUARVMODULE_OK) return QUARVMODULE_ERR;
    for (int i = 0; i < argc && i < 16; i++) {
        QuarvModule_RetainString(ctx, argv[i]);
        loadArgs[loadArgc++] = argv[i];
        size_t len;
        const char *arg = QuarvModule_StringPtrLen(argv[i], &len);
        if (len >= 6 && strncmp(arg, "flags=", 6) == 0) {
            if (QuarvModule_CreateCommand(ctx, "basics.custom", CustomCommand, arg + 6, 0, 0, 0) != QUARVMODULE_OK)
                return QUARVMODULE_ERR;
        } else if (len > 5 && strncmp(arg, "name=", 5) == 0) {
            if (QuarvModule_CreateCommand(ctx, arg + 5, CustomCommand, "", 0, 0, 0) != QUARVMODULE_OK)
                return QUARVMODULE_ERR;
        }
    }
    if (QuarvModule_CreateCommand(ctx, "basics.args", ArgsCommand, "readonly", 0, 0, 0) ||
        QuarvModule_CreateCommand(ctx, "basics.const", ConstCommand, "readonly fast", 0, 0, 0) ||
        QuarvModule_CreateCommand(ctx, "basics.keep", KeepCommand, NULL, 0, 0, 0) ||
        QuarvModule_CreateCommand(ctx, "basics.kept", KeptCommand, NULL, 0, 0, 0) ||
        QuarvModule_CreateCommand(ctx, "basics.pool", PoolCommand, NULL, 0, 0, 0) ||
        QuarvModule_CreateCommand(ctx, "basics.automem", AutoMemCommand, NULL, 0, 0, 0) ||
        QuarvModule_CreateCommand(ctx, "basics.postponed", PostponedCommand, NULL, 0, 0, 0) ||
        QuarvModule_CreateCommand(ctx, "basics.misuse", MisuseCommand, NULL, 0, 0, 0) ||
        QuarvModule_CreateCommand(ctx, "basics.calloc", CallocCommand, NULL, 0, 0, 0))
        return QUARVMODULE_ERR;
    for (size_t i = 0; i < sizeof(flagCommands) / sizeof(flagCommands[0]); i++) {
        if (QuarvModule_CreateCommand(ctx, flagCommands[i].name, NameCommand, flagCommands[i].flags, 0, 0, 0))
            return QUARVMODULE_ERR;
    }
    return QUARVMODULE_OK;
}

int QuarvModule_OnUnload(QuarvModuleCtx *ctx) {
    (void)ctx;
    for (int i = 0; i < loadArgc; i++) QuarvModule_FreeString(NULL, loadArgs[i]);
    loadArgc = 0;
    if (kept != NULL) QuarvModule_FreeString(NULL, kept);
    kept = NULL;
    return QUARVMODULE_OK;
}
