/* Strings and replies.
 *   strings.reply <kind> [arg]     one reply of the kind named (see ReplyCommand)
 *   strings.parse <kind> <text>    a strict number or stream-id conversion: the value's text, or
 *                                  the error "ERR refused"
 *   strings.make <kind> [arg]      a string made from another form, as a bulk string
 *   strings.append <case> <text>   an in-place append: [result code, the string afterwards]
 *   strings.compare <a> <b>        -1, 0 or 1 */
#include <string.h>
#include <strings.h>

#include "quarvmodule.h"

/* Exercises the string and reply calls of the module API on small cases, most of them chosen by a
   word in argv[1]. This helper does the choosing: the lengths must be equal and letter case is
   ignored, so LONG selects "long" while "longlong" does not. The handlers try the words in turn,
   and a word that matches none ends in an error reply. Parsing, making and appending turn on
   automatic memory before they create a string, so they free nothing by hand except where a string
   was taken out of it. */
static int is(QuarvModuleString *arg, const char *word) {
    size_t len;
    const char *p = QuarvModule_StringPtrLen(arg, &len);
    return len == strlen(word) && strncasecmp(p, word, len) == 0;
}

/* Every branch has to leave exactly one complete reply, and arguments after the kind are ignored. */
static int ReplyCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    if (argc < 2) return QuarvModule_WrongArity(ctx);
    QuarvModuleString *k = argv[1];
    if (is(k, "longlong")) return QuarvModule_ReplyWithLongLong(ctx, -42);
    if (is(k, "error")) return QuarvModule_ReplyWithError(ctx, "ERR something went wrong");
    if (is(k, "simple")) return QuarvModule_ReplyWithSimpleString(ctx, "fine");
    if (is(k, "array")) {
        /* The header announces two elements, so exactly two replies must follow it. */
        QuarvModule_ReplyWithArray(ctx, 2);
        QuarvModule_ReplyWithLongLong(ctx, 1);
        return QuarvModule_ReplyWithCString(ctx, "two");
    }
    if (is(k, "nullarray")) return QuarvModule_ReplyWithNullArray(ctx);
    if (is(k, "emptyarray")) return QuarvModule_ReplyWithEmptyArray(ctx);
    if (is(k, "string")) {
        /* The four bytes are a, CR, LF and b: a line break inside the data, which only a reply
           that carries its length can hold. Automatic memory is off in this command, so the string
           is freed by hand once it has been sent. */
        QuarvModuleString *s = QuarvModule_CreateString(ctx, "a\r\nb", 4);
        QuarvModule_ReplyWithString(ctx, s);
        QuarvModule_FreeString(ctx, s);
        return QUARVMODULE_OK;
    }
    if (is(k, "emptystring")) return QuarvModule_ReplyWithEmptyString(ctx);
    if (is(k, "verbatim")) return QuarvModule_ReplyWithVerbatimString(ctx, "some text", 9);
    /* The length is given as 3 because strlen would stop at the zero byte and count 1. */
    if (is(k, "buffer")) return QuarvModule_ReplyWithStringBuffer(ctx, "x\0y", 3);
    if (is(k, "cstring")) return QuarvModule_ReplyWithCString(ctx, "hello");
    if (is(k, "null")) return QuarvModule_ReplyWithNull(ctx);
    if (is(k, "double")) return QuarvModule_ReplyWithDouble(ctx, 3.5);
    if (is(k, "longdouble")) return QuarvModule_ReplyWithLongDouble(ctx, 2.25L);
    if (is(k, "nested")) {
        /* Two postponed arrays: the inner one is closed first. */
        QuarvModule_ReplyWithArray(ctx, QUARVMODULE_POSTPONED_ARRAY_LEN);
        QuarvModule_ReplyWithLongLong(ctx, 1);
        QuarvModule_ReplyWithLongLong(ctx, 2);
        QuarvModule_ReplyWithArray(ctx, QUARVMODULE_POSTPONED_ARRAY_LEN);
        QuarvModule_ReplyWithCString(ctx, "a");
        QuarvModule_ReplyWithCString(ctx, "b");
        /* The call names no array, only a length, so the order of the calls decides which open
           array gets the 2. */
        QuarvModule_ReplySetArrayLength(ctx, 2);
        /* The outer length is 3: the numbers 1 and 2, and the whole inner array as one element. */
        return QuarvModule_ReplySetArrayLength(ctx, 3);
    }
    if (is(k, "badlength")) return QuarvModule_ReplyWithArray(ctx, -5);
    if (is(k, "setlength")) {
        /* No postponed array open: nothing is written for it. */
        QuarvModule_ReplySetArrayLength(ctx, 4);
        return QuarvModule_ReplyWithSimpleString(ctx, "after");
    }
    if (is(k, "nullptr")) {
        size_t len;
        /* Pointer and length both come from the call on a null string, so the reply shows what it
           hands back in that case. */
        const char *p = QuarvModule_StringPtrLen(NULL, &len);
        return QuarvModule_ReplyWithStringBuffer(ctx, p, len);
    }
    return QuarvModule_ReplyWithError(ctx, "ERR unknown kind");
}

/* A conversion that fails and a kind that is not known both leave out NULL, so both end in the
   same "ERR refused". */
static int ParseCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    if (argc != 3) return QuarvModule_WrongArity(ctx);
    QuarvModule_AutoMemory(ctx);
    QuarvModuleString *text = argv[2];
    QuarvModuleString *out = NULL;
    if (is(argv[1], "longlong")) {
        long long ll;
        /* Only this kind answers with an integer reply; the others turn the parsed value back into
           a string, which shows how it is formatted. */
        if (QuarvModule_StringToLongLong(text, &ll) == QUARVMODULE_OK) return QuarvModule_ReplyWithLongLong(ctx, ll);
    } else if (is(argv[1], "double")) {
        double d;
        if (QuarvModule_StringToDouble(text, &d) == QUARVMODULE_OK) out = QuarvModule_CreateStringFromDouble(ctx, d);
    } else if (is(argv[1], "longdouble")) {
        long double ld;
        if (QuarvModule_StringToLongDouble(text, &ld) == QUARVMODULE_OK)
            out = QuarvModule_CreateStringFromLongDouble(ctx, ld, 1);
    } else if (is(argv[1], "streamid")) {
        QuarvModuleStreamID id;
        /* id is read only after a successful conversion, as nothing else sets it. */
        if (QuarvModule_StringToStreamID(text, &id) == QUARVMODULE_OK)
            out = QuarvModule_CreateStringFromStreamID(ctx, &id);
    }
    if (out == NULL) return QuarvModule_ReplyWithError(ctx, "ERR refused");
    return QuarvModule_ReplyWithString(ctx, out);
}

/* The printf and copy kinds need exactly three arguments. With any other count they match no
   branch and are answered as unknown kinds. */
static int MakeCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    if (argc < 2) return QuarvModule_WrongArity(ctx);
    QuarvModule_AutoMemory(ctx);
    QuarvModuleString *out = NULL;
    if (is(argv[1], "printf") && argc == 3) {
        /* For the argument "a" the result is "a=-7;002.5": the width of 5 counts the point and the
           decimal, and zeros fill the rest. */
        out = QuarvModule_CreateStringPrintf(ctx, "%s=%d;%05.1f", QuarvModule_StringPtrLen(argv[2], NULL), -7, 2.5);
    } else if (is(argv[1], "double")) {
        /* 1.0 forces a floating-point division; 1 / 3 would be 0. The result has no finite decimal
           form, so the reply shows how many digits are kept. */
        out = QuarvModule_CreateStringFromDouble(ctx, 1.0 / 3);
    } else if (is(argv[1], "longdouble")) {
        /* Same value as in the next case; only the last argument differs, so the two replies show
           what it changes. */
        out = QuarvModule_CreateStringFromLongDouble(ctx, 1e20L, 0);
    } else if (is(argv[1], "longdoublehuman")) {
        out = QuarvModule_CreateStringFromLongDouble(ctx, 1e20L, 1);
    } else if (is(argv[1], "copy") && argc == 3) {
        /* A copy is independent: appending to it leaves the argument alone. */
        QuarvModuleString *copy = QuarvModule_CreateStringFromString(ctx, argv[2]);
        /* Checked before the array is opened, so that the error is the whole reply. For "ab" the
           command answers "ab" and "ab+". */
        if (QuarvModule_StringAppendBuffer(ctx, copy, "+", 1) != QUARVMODULE_OK)
            return QuarvModule_ReplyWithError(ctx, "ERR append refused");
        QuarvModule_ReplyWithArray(ctx, 2);
        QuarvModule_ReplyWithString(ctx, argv[2]);
        return QuarvModule_ReplyWithString(ctx, copy);
    }
    if (out == NULL) return QuarvModule_ReplyWithError(ctx, "ERR unknown kind");
    return QuarvModule_ReplyWithString(ctx, out);
}

/* Each case prepares a string in a different state, then one shared append runs on it. Its result
   code is sent as data and not as an error, so a refused append still shows the string as it was
   left. */
static int AppendCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    if (argc != 3) return QuarvModule_WrongArity(ctx);
    size_t len;
    const char *tail = QuarvModule_StringPtrLen(argv[2], &len);
    QuarvModule_AutoMemory(ctx);
    QuarvModuleString *s = NULL;
    int manual = 0;
    if (is(argv[1], "short")) {
        s = QuarvModule_CreateString(ctx, "abc", 3);
    } else if (is(argv[1], "long")) {
        /* The length is passed by hand and has to agree with the literal if either is changed. */
        s = QuarvModule_CreateString(ctx, "0123456789012345678901234567890123456789012345678901234567", 58);
    } else if (is(argv[1], "number")) {
        /* Built from an integer, yet the append works on text: a tail of "7" that is accepted
           gives "427", not 49. */
        s = QuarvModule_CreateStringFromLongLong(ctx, 42);
    } else if (is(argv[1], "retained")) {
        /* Taken out of automatic memory: still one reference. */
        s = QuarvModule_CreateString(ctx, "kept", 4);
        QuarvModule_RetainString(ctx, s);
        /* Marks that automatic memory will not release this string, so the end of the command
           must. */
        manual = 1;
    } else if (is(argv[1], "held")) {
        /* A second reference: the text may no longer change in place. */
        s = QuarvModule_CreateString(ctx, "held", 4);
        QuarvModule_HoldString(ctx, s);
    } else {
        return QuarvModule_ReplyWithError(ctx, "ERR unknown case");
    }
    const int rc = QuarvModule_StringAppendBuffer(ctx, s, tail, len);
    QuarvModule_ReplyWithArray(ctx, 2);
    QuarvModule_ReplyWithLongLong(ctx, rc);
    QuarvModule_ReplyWithString(ctx, s);
    /* Freed only after the reply has read it, and with a null context because the string no longer
       belongs to this one's automatic memory. */
    if (manual) QuarvModule_FreeString(NULL, s);
    return QUARVMODULE_OK;
}

static int CompareCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    if (argc != 3) return QuarvModule_WrongArity(ctx);
    const int r = QuarvModule_StringCompare(argv[1], argv[2]);
    /* Reduces the result to its sign, so the reply is -1, 0 or 1 whatever size of number the
       comparison returns. */
    return QuarvModule_ReplyWithLongLong(ctx, r < 0 ? -1 : r > 0 ? 1 : 0);
}

int QuarvModule_OnLoad(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    if (QuarvModule_Init(ctx, "strings", 1, QUARVMODULE_APIVER_1) != QUARVMODULE_OK) return QUARVMODULE_ERR;
    /* The chain stops at the first command that cannot be registered, and the load then fails. */
    if (QuarvModule_CreateCommand(ctx, "strings.reply", ReplyCommand, "", 0, 0, 0) != QUARVMODULE_OK ||
        QuarvModule_CreateCommand(ctx, "strings.parse", ParseCommand, "", 0, 0, 0) != QUARVMODULE_OK ||
        QuarvModule_CreateCommand(ctx, "strings.make", MakeCommand, "", 0, 0, 0) != QUARVMODULE_OK ||
        QuarvModule_CreateCommand(ctx, "strings.append", AppendCommand, "", 0, 0, 0) != QUARVMODULE_OK ||
        QuarvModule_CreateCommand(ctx, "strings.compare", CompareCommand, "", 0, 0, 0) != QUARVMODULE_OK)
        return QUARVMODULE_ERR;
    return QUARVMODULE_OK;
}
