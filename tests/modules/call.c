/* The call API.
 *   call.pass <mods> <command> [args...]   runs the command with the modifiers ("-" for none)
 *                                          and passes its reply through; a refused call
 *                                          answers "ERR errno <name>"
 *   call.inspect <command> [args...]        the reply as the accessors see it, for each reply
 *                                          [type, length, integer, string or null, protocol
 *                                          text, [elements...]]
 *   call.formats <key> <string>             RPUSH with every argument kind, then LRANGE
 *   call.badformat                          a format character that does not exist
 *   call.nested                             calls call.pass inside a call
 *   call.keep <command> [args...]           keeps the reply past the command (no automatic
 *                                          memory); call.kept passes it through and frees it */
#include <errno.h>
#include <string.h>

#include "quarvmodule.h"

/* Runs server commands from inside module commands and shows a client what came back: replies,
   refusals and how long a reply may live. The handlers that make a call turn a null reply into an
   errno error through replyErrno, and otherwise pass the reply on, take it apart with describe, or
   hold it. Ownership differs between them: some switch on automatic memory, InspectCommand frees
   by hand, and KeepCommand leaves one reply in this pointer for a later KeptCommand. The pointer
   is null whenever nothing is held. */
static QuarvModuleCallReply *keptReply;

/* Has to run right after the failed call, because a later library call may overwrite errno. A call
   that failed with ENOENT answers "ERR errno ENOENT"; a value outside the six listed answers "ERR
   errno other". */
static int replyErrno(QuarvModuleCtx *ctx) {
    const char *name = errno == EBADF      ? "ERR errno EBADF"
                       : errno == ENOENT   ? "ERR errno ENOENT"
                       : errno == EINVAL   ? "ERR errno EINVAL"
                       : errno == EPERM    ? "ERR errno EPERM"
                       : errno == ENETDOWN ? "ERR errno ENETDOWN"
                       : errno == EROFS    ? "ERR errno EROFS"
                                           : "ERR errno other";
    return QuarvModule_ReplyWithError(ctx, name);
}

static int PassCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    if (argc < 3) return QuarvModule_WrongArity(ctx);
    /* Automatic memory owns the reply, so neither return path below frees it. */
    QuarvModule_AutoMemory(ctx);
    char fmt[16] = "";
    const char *mods = QuarvModule_StringPtrLen(argv[1], NULL);
    /* Modifiers are taken only up to 7 characters, so with the "v" and the terminator the format
       needs at most 9 of its 16 bytes. Both "-" and a longer text leave the format as plain "v". */
    if (strcmp(mods, "-") != 0 && strlen(mods) < 8) strcpy(fmt, mods);
    strcat(fmt, "v");
    /* The "v" consumes two arguments, an array pointer and a size_t count, hence the cast. For
       "call.pass ! SET k x" the format is "!v", argc is 5, the array starts at k and the count is
       2. */
    QuarvModuleCallReply *reply =
        QuarvModule_Call(ctx, QuarvModule_StringPtrLen(argv[2], NULL), fmt, argv + 3, (size_t)(argc - 3));
    if (reply == NULL) return replyErrno(ctx);
    return QuarvModule_ReplyWithCallReply(ctx, reply);
}

/* Writes one record of six parts for a reply and recurses into its elements, so nested arrays
   become nested records. Each path must send exactly six parts after the header, or the client
   reads the rest of the reply out of step. The accessors are called whatever the reply's type is,
   so their answers for types they do not fit show up too. */
static void describe(QuarvModuleCtx *ctx, QuarvModuleCallReply *reply) {
    QuarvModule_ReplyWithArray(ctx, 6);
    QuarvModule_ReplyWithLongLong(ctx, QuarvModule_CallReplyType(reply));
    QuarvModule_ReplyWithLongLong(ctx, (long long)QuarvModule_CallReplyLength(reply));
    QuarvModule_ReplyWithLongLong(ctx, QuarvModule_CallReplyInteger(reply));
    size_t len;
    const char *str = QuarvModule_CallReplyStringPtr(reply, &len);
    /* A null pointer is answered as null, which keeps "no string" apart from an empty string, sent
       as a buffer of length 0. */
    if (str == NULL)
        QuarvModule_ReplyWithNull(ctx);
    else
        QuarvModule_ReplyWithStringBuffer(ctx, str, len);
    /* Reuses len, so the string above has to be sent before this call overwrites it. */
    const char *proto = QuarvModule_CallReplyProto(reply, &len);
    QuarvModule_ReplyWithStringBuffer(ctx, proto, len);
    /* A reply that is not an array still owes the sixth part, so it gets an empty list of
       elements. */
    if (QuarvModule_CallReplyType(reply) != QUARVMODULE_REPLY_ARRAY) {
        QuarvModule_ReplyWithEmptyArray(ctx);
        return;
    }
    const size_t n = QuarvModule_CallReplyLength(reply);
    QuarvModule_ReplyWithArray(ctx, (long)n);
    for (size_t i = 0; i < n; i++) describe(ctx, QuarvModule_CallReplyArrayElement(reply, i));
}

/* Works without automatic memory, so the reply is freed by hand, and only after describe and the
   string conversion have read it. */
static int InspectCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    if (argc < 2) return QuarvModule_WrongArity(ctx);
    QuarvModuleCallReply *reply =
        QuarvModule_Call(ctx, QuarvModule_StringPtrLen(argv[1], NULL), "v", argv + 2, (size_t)(argc - 2));
    if (reply == NULL) return replyErrno(ctx);
    /* Out of range and element-freeing misuse change nothing. */
    if (QuarvModule_CallReplyArrayElement(reply, QuarvModule_CallReplyLength(reply)) != NULL)
        return QuarvModule_ReplyWithError(ctx, "ERR element past the end");
    /* Element 0 is null when there are no elements. The free is aimed at an element that still
       belongs to its parent: describe walks the same element again just below, so it has to
       survive this. */
    QuarvModuleCallReply *first = QuarvModule_CallReplyArrayElement(reply, 0);
    if (first != NULL) QuarvModule_FreeCallReply(first);
    describe(ctx, reply);
    /* Not every reply need have a string form, so the result may be null. The string is made only
       to run the conversion and is dropped unsent. */
    QuarvModuleString *s = QuarvModule_CreateStringFromCallReply(reply);
    if (s != NULL) QuarvModule_FreeString(NULL, s);
    QuarvModule_FreeCallReply(reply);
    return QUARVMODULE_OK;
}

static int FormatsCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    if (argc != 3) return QuarvModule_WrongArity(ctx);
    QuarvModule_AutoMemory(ctx);
    QuarvModuleString *v[2] = {QuarvModule_CreateString(ctx, "v1", 2), QuarvModule_CreateString(ctx, "v2", 2)};
    /* Letters take arguments in order: s the key, c a C string, l a long long, b a pointer and
       size_t length, v a pointer and size_t count, s the last string; "!" takes none. That pushes
       1 + 1 + 1 + 2 + 1 = 6 elements. The LL suffix and the casts matter because variadic
       arguments are not converted to the type the callee reads. The explicit length 3 keeps the
       byte after the zero. */
    QuarvModuleCallReply *push =
        QuarvModule_Call(ctx, "RPUSH", "!sclbvs", argv[1], "c-text", -42LL, "b\0x", (size_t)3, v, (size_t)2, argv[2]);
    if (push == NULL) return replyErrno(ctx);
    QuarvModuleCallReply *range = QuarvModule_Call(ctx, "LRANGE", "scc", argv[1], "0", "-1");
    if (range == NULL) return replyErrno(ctx);
    QuarvModule_ReplyWithArray(ctx, 2);
    /* The push result is converted to a string first, while the range is passed through as it
       came. */
    QuarvModule_ReplyWithString(ctx, QuarvModule_CreateStringFromCallReply(push));
    return QuarvModule_ReplyWithCallReply(ctx, range);
}

static int BadFormatCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    /* The unknown "x" follows a valid "c" that has taken "a", and no argument is supplied for it. */
    QuarvModuleCallReply *reply = QuarvModule_Call(ctx, "PING", "cx", "a");
    if (reply == NULL) return replyErrno(ctx);
    return QuarvModule_ReplyWithCallReply(ctx, reply);
}

static int NestedCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    QuarvModule_AutoMemory(ctx);
    QuarvModuleCallReply *reply = QuarvModule_Call(ctx, "call.pass", "ccc", "-", "CLIENT", "ID");
    if (reply == NULL) return replyErrno(ctx);
    /* The same question asked directly, while the first reply is still held, so the client can
       compare the id seen one call deeper with the one seen here. */
    QuarvModuleCallReply *outer = QuarvModule_Call(ctx, "CLIENT", "c", "ID");
    if (outer == NULL) return replyErrno(ctx);
    QuarvModule_ReplyWithArray(ctx, 2);
    QuarvModule_ReplyWithCallReply(ctx, reply);
    return QuarvModule_ReplyWithCallReply(ctx, outer);
}

static int KeepCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    if (argc < 2) return QuarvModule_WrongArity(ctx);
    if (keptReply != NULL) QuarvModule_FreeCallReply(keptReply);
    /* Assigned even when the call is refused, so the pointer freed above is replaced by null and a
       later call.kept does not reach a dead reply. */
    keptReply = QuarvModule_Call(ctx, QuarvModule_StringPtrLen(argv[1], NULL), "v", argv + 2, (size_t)(argc - 2));
    if (keptReply == NULL) return replyErrno(ctx);
    return QuarvModule_ReplyWithSimpleString(ctx, "OK");
}

static int KeptCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    if (keptReply == NULL) return QuarvModule_ReplyWithNull(ctx);
    /* Read through the accessors first: the reply was made in a context long gone. */
    QuarvModuleString *s = QuarvModule_CreateStringFromCallReply(keptReply);
    if (s != NULL) QuarvModule_FreeString(NULL, s);
    QuarvModule_ReplyWithCallReply(ctx, keptReply);
    QuarvModule_FreeCallReply(keptReply);
    /* Cleared after the free, so a second call.kept answers null and the next call.keep does not
       free the same reply again. */
    keptReply = NULL;
    return QUARVMODULE_OK;
}

int QuarvModule_OnLoad(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    if (QuarvModule_Init(ctx, "call", 1, QUARVMODULE_APIVER_1) != QUARVMODULE_OK) return QUARVMODULE_ERR;
    /* The chain stops at the first refused registration and the load fails. Only call.formats is
       declared as a write with its key at argument 1; the others declare no flags and no keys. */
    if (QuarvModule_CreateCommand(ctx, "call.pass", PassCommand, "", 0, 0, 0) != QUARVMODULE_OK ||
        QuarvModule_CreateCommand(ctx, "call.inspect", InspectCommand, "", 0, 0, 0) != QUARVMODULE_OK ||
        QuarvModule_CreateCommand(ctx, "call.formats", FormatsCommand, "write", 1, 1, 1) != QUARVMODULE_OK ||
        QuarvModule_CreateCommand(ctx, "call.badformat", BadFormatCommand, "", 0, 0, 0) != QUARVMODULE_OK ||
        QuarvModule_CreateCommand(ctx, "call.nested", NestedCommand, "", 0, 0, 0) != QUARVMODULE_OK ||
        QuarvModule_CreateCommand(ctx, "call.keep", KeepCommand, "", 0, 0, 0) != QUARVMODULE_OK ||
        QuarvModule_CreateCommand(ctx, "call.kept", KeptCommand, "", 0, 0, 0) != QUARVMODULE_OK)
        return QUARVMODULE_ERR;
    return QUARVMODULE_OK;
}
