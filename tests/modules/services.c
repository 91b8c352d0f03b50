/* The small services, one command each:
 *   services.flags [nullctx]      QuarvModule_GetContextFlags of this command's context (or null)
 *   services.flagsall             QuarvModule_GetContextFlagsAll
 *   services.avoid                QuarvModule_AvoidReplicaTraffic
 *   services.ratio                QuarvModule_GetUsedMemoryRatio
 *   services.random <n>           n random bytes
 *   services.hex <n>              n random hex characters
 *   services.ms                   QuarvModule_Milliseconds
 *   services.version              QuarvModule_GetServerVersion
 *   services.log <level> <text>   QuarvModule_Log
 *   services.latency <event> <ms> QuarvModule_LatencyAddSample
 *   services.publish <ch> <msg>   QuarvModule_PublishMessage's receivers
 *   services.clientid             QuarvModule_GetClientId
 *   services.assert <0|1>         QuarvModule_Assert on the number */
#include "quarvmodule.h"

/* Gives single calls of the module API a command each, so that a client can trigger the call and
   see its outcome in the reply. The handlers keep no state between calls: they check their
   arguments where they use them, make the call, and answer with its value or with OK. The two
   random commands share one length check, and OnLoad registers all handlers from a table. In this
   first handler any extra argument, not just the word nullctx, makes the flags call receive a null
   context. */
static int FlagsCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    return QuarvModule_ReplyWithLongLong(ctx, QuarvModule_GetContextFlags(argc > 1 ? NULL : ctx));
}

static int FlagsAllCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    return QuarvModule_ReplyWithLongLong(ctx, QuarvModule_GetContextFlagsAll());
}

static int AvoidCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    return QuarvModule_ReplyWithLongLong(ctx, QuarvModule_AvoidReplicaTraffic());
}

static int RatioCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    return QuarvModule_ReplyWithDouble(ctx, QuarvModule_GetUsedMemoryRatio());
}

/* The upper bound equals the size of the stack buffers in RandomCommand and HexCommand, so the
   three must change together. 0 and 4096 are accepted; -1, 4097 and text that is not a number are
   refused. */
static int LengthArg(QuarvModuleString *arg, long long *n) {
    return QuarvModule_StringToLongLong(arg, n) == QUARVMODULE_OK && *n >= 0 && *n <= 4096;
}

static int RandomCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    long long n;
    unsigned char buf[4096];
    /* argc is tested first, so argv[1] is read only when it exists. A refused length gets the same
       arity error as a wrong argument count. */
    if (argc != 2 || !LengthArg(argv[1], &n)) return QuarvModule_WrongArity(ctx);
    QuarvModule_GetRandomBytes(buf, (size_t)n);
    /* Sent with an explicit length because random bytes can include zero bytes, which would cut a
       C string short. */
    return QuarvModule_ReplyWithStringBuffer(ctx, (const char *)buf, (size_t)n);
}

static int HexCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    long long n;
    /* Here n counts characters, not bytes of randomness, and 4096 of them fill the buffer with no
       room for a terminator. The reply therefore passes the length. */
    char buf[4096];
    if (argc != 2 || !LengthArg(argv[1], &n)) return QuarvModule_WrongArity(ctx);
    QuarvModule_GetRandomHexChars(buf, (size_t)n);
    return QuarvModule_ReplyWithStringBuffer(ctx, buf, (size_t)n);
}

static int MsCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    return QuarvModule_ReplyWithLongLong(ctx, QuarvModule_Milliseconds());
}

static int VersionCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    return QuarvModule_ReplyWithLongLong(ctx, QuarvModule_GetServerVersion());
}

static int LogCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    if (argc != 3) return QuarvModule_WrongArity(ctx);
    /* The text is an argument to "%s" and not the format itself, so a percent sign in it is logged
       as it stands. */
    QuarvModule_Log(ctx, QuarvModule_StringPtrLen(argv[1], NULL), "%s", QuarvModule_StringPtrLen(argv[2], NULL));
    return QuarvModule_ReplyWithSimpleString(ctx, "OK");
}

static int LatencyCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    long long ms;
    /* ms is set only by a successful conversion, so a text such as "abc" ends here with the arity
       error and adds no sample. */
    if (argc != 3 || QuarvModule_StringToLongLong(argv[2], &ms) != QUARVMODULE_OK) return QuarvModule_WrongArity(ctx);
    QuarvModule_LatencyAddSample(QuarvModule_StringPtrLen(argv[1], NULL), ms);
    return QuarvModule_ReplyWithSimpleString(ctx, "OK");
}

static int PublishCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    if (argc != 3) return QuarvModule_WrongArity(ctx);
    /* The publish call runs first, as its return value is the reply. */
    return QuarvModule_ReplyWithLongLong(ctx, QuarvModule_PublishMessage(ctx, argv[1], argv[2]));
}

static int ClientIdCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    return QuarvModule_ReplyWithLongLong(ctx, (long long)QuarvModule_GetClientId(ctx));
}

static int AssertCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    long long v;
    if (argc != 2 || QuarvModule_StringToLongLong(argv[1], &v) != QUARVMODULE_OK) return QuarvModule_WrongArity(ctx);
    /* Any number but 0 meets the condition, so -1 passes just as 1 does. The OK below is reached
       only if the assertion lets the call return. */
    QuarvModule_Assert(v != 0);
    return QuarvModule_ReplyWithSimpleString(ctx, "OK");
}

int QuarvModule_OnLoad(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    if (QuarvModule_Init(ctx, "services", 1, QUARVMODULE_APIVER_1) != QUARVMODULE_OK) return QUARVMODULE_ERR;
    /* A new command needs a handler and a row here; the loop takes its bound from the size of the
       table. */
    static const struct {
        const char *name;
        QuarvModuleCmdFunc func;
    } commands[] = {
        {"services.flags", FlagsCommand},     {"services.flagsall", FlagsAllCommand},
        {"services.avoid", AvoidCommand},     {"services.ratio", RatioCommand},
        {"services.random", RandomCommand},   {"services.hex", HexCommand},
        {"services.ms", MsCommand},           {"services.version", VersionCommand},
        {"services.log", LogCommand},         {"services.latency", LatencyCommand},
        {"services.publish", PublishCommand}, {"services.clientid", ClientIdCommand},
        {"services.assert", AssertCommand},
    };
    for (size_t i = 0; i < sizeof(commands) / sizeof(commands[0]); i++) {
        /* The first refusal fails the load, and later rows are not tried. All rows share empty
           flags and zero key positions, since no command here takes a key. */
        if (QuarvModule_CreateCommand(ctx, commands[i].name, commands[i].func, "", 0, 0, 0) != QUARVMODULE_OK)
            return QUARVMODULE_ERR;
    }
    return QUARVMODULE_OK;
}
