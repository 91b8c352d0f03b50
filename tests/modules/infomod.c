/* INFO sections and server information.
 * Its INFO callback writes a field before any section (which must be dropped), a section named
 * after the module with one field of each kind, and the section "extra" with a dictionary field.
 *   infomod.dropped                       the result of that first field in the last run
 *   infomod.serverinfo <section> <field>  [FieldC or null, Signed and its error,
 *                                          Unsigned and its error, Double and its error,
 *                                          GetField or null] */
#include "quarvmodule.h"

static int droppedResult = -1;

static void InfoFunc(QuarvModuleInfoCtx *ctx, int for_crash_report) {
    droppedResult = QuarvModule_InfoAddFieldLongLong(ctx, "before", 1);
    QuarvModule_InfoAddSection(ctx, "");
    QuarvModule_InfoAddFieldCString(ctx, "greeting", "hello");
    QuarvModule_InfoAddFieldLongLong(ctx, "negative", -5);
    QuarvModule_InfoAddFieldULongLong(ctx, "big", 18446744073709551615ULL);
    QuarvModule_InfoAddFieldDouble(ctx, "ratio", 0.5);
    QuarvModuleString *s = QuarvModule_CreateString(NULL, "value", 5);
    QuarvModule_InfoAddFieldString(ctx, "text", s);
    QuarvModule_FreeString(NULL, s);
    QuarvModule_InfoAddFieldLongLong(ctx, "crash", for_crash_report);
    QuarvModule_InfoAddSection(ctx, "extra");
    QuarvModule_InfoBeginDictField(ctx, "dict:x");
    QuarvModule_InfoAddFieldLongLong(ctx, "a", 1);
    QuarvModule_InfoAddFieldCString(ctx, "b", "two");
    QuarvModule_InfoEndDictField(ctx);
    /* Left open: the server closes it. */
    QuarvModule_InfoBeginDictField(ctx, "open");
    QuarvModule_InfoAddFieldDouble(ctx, "c", 1.25);
}

static int DroppedCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    return QuarvModule_ReplyWithLongLong(ctx, droppedResult);
}

static int ServerInfoCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    if (argc != 3) return QuarvModule_WrongArity(ctx);
    QuarvModule_AutoMemory(ctx);
    /* One left to automatic memory, one freed by hand. */
    QuarvModuleServerInfoData *data = QuarvModule_GetServerInfo(ctx, QuarvModule_StringPtrLen(argv[1], NULL));
    QuarvModuleServerInfoData *other = QuarvModule_GetServerInfo(NULL, QuarvModule_StringPtrLen(argv[1], NULL));
    const char *field = QuarvModule_StringPtrLen(argv[2], NULL);
    int err;
    QuarvModule_ReplyWithArray(ctx, 8);
    const char *c = QuarvModule_ServerInfoGetFieldC(data, field);
    if (c == NULL)
        QuarvModule_ReplyWithNull(ctx);
    else
        QuarvModule_ReplyWithCString(ctx, c);
    long long ll = QuarvModule_ServerInfoGetFieldSigned(data, field, &err);
    QuarvModule_ReplyWithLongLong(ctx, ll);
    QuarvModule_ReplyWithLongLong(ctx, err);
    unsigned long long ull = QuarvModule_ServerInfoGetFieldUnsigned(data, field, &err);
    QuarvModule_ReplyWithLongLong(ctx, (long long)ull);
    QuarvModule_ReplyWithLongLong(ctx, err);
    double d = QuarvModule_ServerInfoGetFieldDouble(data, field, &err);
    QuarvModule_ReplyWithDouble(ctx, d);
    QuarvModule_ReplyWithLongLong(ctx, err);
    QuarvModuleString *s = QuarvModule_ServerInfoGetField(ctx, other, field);
    if (s == NULL)
        QuarvModule_ReplyWithNull(ctx);
    else
        QuarvModule_ReplyWithString(ctx, s);
    QuarvModule_FreeServerInfo(NULL, other);
    return QUARVMODULE_OK;
}

int QuarvModule_OnLoad(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    if (QuarvModule_Init(ctx, "infomod", 1, QUARVMODULE_APIVER_1) != QUARVMODULE_OK) return QUARVMODULE_ERR;
    QuarvModule_RegisterInfoFunc(ctx, InfoFunc);
    if (QuarvModule_CreateCommand(ctx, "infomod.dropped", DroppedCommand, "", 0, 0, 0) != QUARVMODULE_OK ||
        QuarvModule_CreateCommand(ctx, "infomod.serverinfo", ServerInfoCommand, "", 0, 0, 0) != QUARVMODULE_OK)
        return QUARVMODULE_ERR;
    return QUARVMODULE_OK;
}
