/* Every string the server hands a module reads as text through QuarvModule_StringPtrLen, also
 * where the value it comes from is stored as an integer.
 *   textstrings.callget <n>         GET of the key named n, n passed with the "l" format
 *   textstrings.calladd <key> <n>   SADD key n, n passed with "vl"
 *   textstrings.callecho <n>        textstrings.echo called with n passed with "l"
 *   textstrings.echo <arg>...       its arguments, each read with StringPtrLen
 *   textstrings.lpop <key>          the head popped with ListPop
 *   textstrings.hget <key> <field>  the field's value read with HashGet
 *   textstrings.scankey <key>       every field (and value) ScanKey reports, in order */
#include <stdlib.h>

#include "quarvmodule.h"
#include "testargs.h"

/* Puts exactly one element in the reply: a null string becomes a null reply, so callers can pass
   on the result of a pop or a read that found nothing. The length goes along with the pointer, so
   text holding a zero byte is replied whole. */
static int replyText(QuarvModuleCtx *ctx, QuarvModuleString *s) {
    if (s == NULL) return QuarvModule_ReplyWithNull(ctx);
    size_t len;
    const char *p = QuarvModule_StringPtrLen(s, &len);
    return QuarvModule_ReplyWithStringBuffer(ctx, p, len);
}

/* Takes over r: the reply is passed on to the client and then freed here, so a caller must not
   touch it afterwards. A null r turns into an error reply. */
static int replyCall(QuarvModuleCtx *ctx, QuarvModuleCallReply *r) {
    if (r == NULL) return QuarvModule_ReplyWithError(ctx, "ERR call failed");
    QuarvModule_ReplyWithCallReply(ctx, r);
    QuarvModule_FreeCallReply(r);
    return QUARVMODULE_OK;
}

static int CallGetCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    if (argc != 2) return QuarvModule_WrongArity(ctx);
    /* num gives 0 for text that is no number, so an argument of abc reads the key named 0. */
    return replyCall(ctx, QuarvModule_Call(ctx, "GET", "l", num(argv[1])));
}

static int CallAddCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    if (argc != 3) return QuarvModule_WrongArity(ctx);
    /* "v" takes a pointer and a count, here a vector of one that starts at argv[1]. The cast
       matters because variadic arguments are not converted to the type the callee reads, and a
       plain 1 would be passed as an int. */
    return replyCall(ctx, QuarvModule_Call(ctx, "SADD", "vl", &argv[1], (size_t)1, num(argv[2])));
}

static int CallEchoCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    if (argc != 2) return QuarvModule_WrongArity(ctx);
    /* The module calls its own command through the server, so the integer arrives in EchoCommand
       as an argument string and comes back as an array of one element. */
    return replyCall(ctx, QuarvModule_Call(ctx, "textstrings.echo", "l", num(argv[1])));
}

static int EchoCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    /* The length holds because replyText adds one element per argument, even for a null string.
       Without arguments the array is empty. */
    QuarvModule_ReplyWithArray(ctx, argc - 1);
    for (int i = 1; i < argc; i++) replyText(ctx, argv[i]);
    return QUARVMODULE_OK;
}

static int LpopCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    if (argc != 2) return QuarvModule_WrongArity(ctx);
    QuarvModuleKey *key = QuarvModule_OpenKey(ctx, argv[1], QUARVMODULE_READ | QUARVMODULE_WRITE);
    QuarvModuleString *ele = QuarvModule_ListPop(key, QUARVMODULE_LIST_HEAD);
    /* The popped string belongs to this command, so it is freed here, but only after replyText has
       read its buffer. */
    replyText(ctx, ele);
    if (ele != NULL) QuarvModule_FreeString(ctx, ele);
    QuarvModule_CloseKey(key);
    return QUARVMODULE_OK;
}

static int HgetCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    if (argc != 3) return QuarvModule_WrongArity(ctx);
    QuarvModuleKey *key = QuarvModule_OpenKey(ctx, argv[1], QUARVMODULE_READ);
    QuarvModuleString *value = NULL;
    /* The closing NULL ends the list of field and pointer pairs. value is null beforehand, so a
       field that yields nothing ends in a null reply. */
    QuarvModule_HashGet(key, QUARVMODULE_HASH_NONE, argv[2], &value, NULL);
    replyText(ctx, value);
    if (value != NULL) QuarvModule_FreeString(ctx, value);
    QuarvModule_CloseKey(key);
    return QUARVMODULE_OK;
}

/* Handed to ScanKeyCallback through privdata. replied counts the reply elements and not the
   fields, because the array length is set from it. */
typedef struct {
    QuarvModuleCtx *ctx;
    long replied;
} scanState;

static void ScanKeyCallback(QuarvModuleKey *key, QuarvModuleString *field, QuarvModuleString *value, void *privdata) {
    (void)key;
    scanState *st = privdata;
    replyText(st->ctx, field);
    st->replied++;
    /* value can be null, and then the field adds one element instead of two. Each replyText needs
       its own increment, or the final array length would not match what was sent. */
    if (value != NULL) {
        replyText(st->ctx, value);
        st->replied++;
    }
}

static int ScanKeyCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    if (argc != 2) return QuarvModule_WrongArity(ctx);
    QuarvModuleKey *key = QuarvModule_OpenKey(ctx, argv[1], QUARVMODULE_READ);
    QuarvModuleScanCursor *cursor = QuarvModule_ScanCursorCreate();
    scanState st = {ctx, 0};
    /* The number of elements is known only once the scan is over, so the array is opened with a
       postponed length. */
    QuarvModule_ReplyWithArray(ctx, QUARVMODULE_POSTPONED_ARRAY_LEN);
    /* The body is empty because ScanKeyCallback does the replying. The cursor keeps the position
       between calls, and a return of 0 ends the loop. */
    while (QuarvModule_ScanKey(key, cursor, ScanKeyCallback, &st)) {
    }
    /* Two fields with values give 4, three fields without values give 3, and a scan that reports
       nothing gives 0. */
    QuarvModule_ReplySetArrayLength(ctx, st.replied);
    QuarvModule_ScanCursorDestroy(cursor);
    QuarvModule_CloseKey(key);
    return QUARVMODULE_OK;
}

int QuarvModule_OnLoad(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    if (QuarvModule_Init(ctx, "textstrings", 1, QUARVMODULE_APIVER_1) != QUARVMODULE_OK) return QUARVMODULE_ERR;
    static const struct {
        const char *name;
        QuarvModuleCmdFunc fn;
        const char *flags;
        int firstkey;
    } commands[] = {
        {"textstrings.callget", CallGetCommand, "readonly", 0},
        {"textstrings.calladd", CallAddCommand, "write", 1},
        {"textstrings.callecho", CallEchoCommand, "", 0},
        {"textstrings.echo", EchoCommand, "", 0},
        {"textstrings.lpop", LpopCommand, "write", 1},
        {"textstrings.hget", HgetCommand, "readonly", 1},
        {"textstrings.scankey", ScanKeyCommand, "readonly", 1},
    };
    for (size_t i = 0; i < sizeof(commands) / sizeof(commands[0]); i++) {
        /* One number serves as first key, last key and step: 1 declares argv[1] as the single key,
           0 declares no key. */
        const int k = commands[i].firstkey;
        if (QuarvModule_CreateCommand(ctx, commands[i].name, commands[i].fn, commands[i].flags, k, k, k) !=
            QUARVMODULE_OK)
            return QUARVMODULE_ERR;
    }
    return QUARVMODULE_OK;
}
