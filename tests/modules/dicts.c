/* Module dictionaries. One dictionary lives from OnLoad to OnUnload; its values are numbers
 * stored as pointers (0 is the null value), so the module owns no memory through it.
 *   dicts.set|replace <key> <n>       result
 *   dicts.get <key>                   [value, missing]
 *   dicts.del <key>                   [result, old value]
 *   dicts.size                        number of keys
 *   dicts.walk <c|s> <seekop> <key> <next|prev> <steps>
 *                                     [key, value] pairs met in up to steps steps
 *   dicts.reseek <seekop> <key> <seekop2> <key2>
 *                                     [reseek result, first key after it or null]
 *   dicts.compare <seekop> <key> <steps> <cmpop> <cmpkey> <c|s>
 *                                     the comparison's result after that many steps
 *   dicts.scratch <n>                 a dictionary of n keys left to automatic memory: n */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "quarvmodule.h"
#include "testargs.h"

/* Runs the module dictionary API from test commands and replies with what the calls return. OnLoad
   fills in one shared dictionary, the commands read and change it, and OnUnload frees it; the
   scratch command alone works on a dictionary of its own. Walk, reseek and compare open an
   iterator through startArgs, move it, and stop it before they return. The API has a form for key
   bytes with a length and one for module strings: set against replace, and the "c" argument of
   walk and compare, choose between them. */
static QuarvModuleDict *dict;

/* Drops the length, so the text is read up to its first zero byte. That suits the operators given
   here; keys keep their length and go through StringPtrLen with len instead. */
static const char *cstr(QuarvModuleString *arg) { return QuarvModule_StringPtrLen(arg, NULL); }

/* Serves both dicts.set and dicts.replace, telling them apart by argv[0], the name the client
   typed. The match ignores case because a client may write the name in capitals. */
static int SetCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    if (argc != 3) return QuarvModule_WrongArity(ctx);
    /* The number itself becomes the pointer and is never dereferenced. The cast through intptr_t
       makes it as wide as a pointer first. */
    void *value = (void *)(intptr_t)num(argv[2]);
    size_t len;
    const char *cmd = QuarvModule_StringPtrLen(argv[0], &len);
    /* The C form for set, the string form for replace: both pairs reach the same tree. */
    int res;
    if (!strcasecmp(cmd, "dicts.set")) {
        /* len is reused: it held the length of the command name and now gets that of the key. */
        const char *k = QuarvModule_StringPtrLen(argv[1], &len);
        res = QuarvModule_DictSetC(dict, (void *)k, len, value);
    } else {
        res = QuarvModule_DictReplace(dict, argv[1], value);
    }
    return QuarvModule_ReplyWithLongLong(ctx, res);
}

static int GetCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    if (argc != 2) return QuarvModule_WrongArity(ctx);
    /* Preset to a number that is neither 0 nor 1, so a lookup that left it unwritten would show up
       in the reply. */
    int missing = 12345;
    /* A stored 0 comes back as a null pointer, so the value alone can't tell such a key from an
       absent one; missing does. */
    void *value = QuarvModule_DictGet(dict, argv[1], &missing);
    QuarvModule_ReplyWithArray(ctx, 2);
    QuarvModule_ReplyWithLongLong(ctx, (long long)(intptr_t)value);
    return QuarvModule_ReplyWithLongLong(ctx, missing);
}

static int DelCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    if (argc != 2) return QuarvModule_WrongArity(ctx);
    /* Starts at -1 rather than null, so the reply shows whether the delete wrote an old value: a
       key stored with 0 and an output left untouched give different numbers. */
    void *old = (void *)(intptr_t)-1;
    size_t len;
    const char *k = QuarvModule_StringPtrLen(argv[1], &len);
    const int res = QuarvModule_DictDelC(dict, (void *)k, len, &old);
    QuarvModule_ReplyWithArray(ctx, 2);
    QuarvModule_ReplyWithLongLong(ctx, res);
    return QuarvModule_ReplyWithLongLong(ctx, (long long)(intptr_t)old);
}

static int SizeCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    if (argc != 1) return QuarvModule_WrongArity(ctx);
    return QuarvModule_ReplyWithLongLong(ctx, (long long)QuarvModule_DictSize(dict));
}

/* Opens an iterator on the shared dictionary at the place given by op and key. The caller owns it
   and must pass it to DictIteratorStop. */
static QuarvModuleDictIter *startArgs(QuarvModuleString *op, QuarvModuleString *key, int cform) {
    if (!cform) return QuarvModule_DictIteratorStart(dict, cstr(op), key);
    size_t len;
    const char *k = QuarvModule_StringPtrLen(key, &len);
    return QuarvModule_DictIteratorStartC(dict, cstr(op), (void *)k, len);
}

/* One step in the C form (key bytes) or the string form (a new string). Null at the end. */
static QuarvModuleString *step(QuarvModuleCtx *ctx, QuarvModuleDictIter *it, int cform, int next, void **value) {
    /* The string form makes its key string in ctx. The callers turn on automatic memory, so they
       don't free the strings that step returns. */
    if (!cform) return next ? QuarvModule_DictNext(ctx, it, value) : QuarvModule_DictPrev(ctx, it, value);
    size_t len;
    void *k = next ? QuarvModule_DictNextC(it, &len, value) : QuarvModule_DictPrevC(it, &len, value);
    /* A null key is passed on as null before len is used, so both forms end in the same way for
       the caller. */
    return k == NULL ? NULL : QuarvModule_CreateString(ctx, k, len);
}

static int WalkCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    QuarvModule_AutoMemory(ctx);
    if (argc != 6) return QuarvModule_WrongArity(ctx);
    const int cform = is(argv[1], "c");
    const int next = is(argv[4], "next");
    QuarvModuleDictIter *it = startArgs(argv[2], argv[3], cform);
    /* The number of pairs isn't known until the walk stops, so the length is left open here and
       set after the loop. */
    QuarvModule_ReplyWithArray(ctx, QUARVMODULE_POSTPONED_ARRAY_LEN);
    /* Counts reply elements, not pairs: two keys met give n = 4. An error reported at the end adds
       one element more. */
    long n = 0;
    /* A step count of 0 or less skips the loop and gives an empty array. A count beyond the last
       key ends at the break. */
    for (long long j = num(argv[5]); j > 0; j--) {
        void *value = NULL;
        /* Set anew before each step, so that a 0 found at the end must come from that step and not
           from an earlier call. */
        errno = 12345;
        QuarvModuleString *k = step(ctx, it, cform, next, &value);
        if (k == NULL) {
            /* The end is reported with errno 0. */
            if (errno != 0) QuarvModule_ReplyWithError(ctx, "ERR errno not 0 at the end"), n++;
            break;
        }
        QuarvModule_ReplyWithString(ctx, k);
        QuarvModule_ReplyWithLongLong(ctx, (long long)(intptr_t)value);
        n += 2;
    }
    /* Must match the elements sent since the array was opened, or the client would read the reply
       wrongly. */
    QuarvModule_ReplySetArrayLength(ctx, n);
    QuarvModule_DictIteratorStop(it);
    return QUARVMODULE_OK;
}

static int ReseekCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    QuarvModule_AutoMemory(ctx);
    if (argc != 5) return QuarvModule_WrongArity(ctx);
    /* Always the C form here. The same iterator is then moved by the C reseek and read by the
       string form of next, so the two forms are mixed on one iterator. */
    QuarvModuleDictIter *it = startArgs(argv[1], argv[2], 1);
    size_t len;
    const char *k = QuarvModule_StringPtrLen(argv[4], &len);
    const int res = QuarvModule_DictIteratorReseekC(it, cstr(argv[3]), (void *)k, len);
    /* The value isn't wanted, so its output is null. The step is taken whatever res says, and both
       results go into the reply. */
    QuarvModuleString *first = QuarvModule_DictNext(ctx, it, NULL);
    QuarvModule_ReplyWithArray(ctx, 2);
    QuarvModule_ReplyWithLongLong(ctx, res);
    if (first == NULL)
        QuarvModule_ReplyWithNull(ctx);
    else
        QuarvModule_ReplyWithString(ctx, first);
    QuarvModule_DictIteratorStop(it);
    return QUARVMODULE_OK;
}

static int CompareCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    QuarvModule_AutoMemory(ctx);
    if (argc != 7) return QuarvModule_WrongArity(ctx);
    QuarvModuleDictIter *it = startArgs(argv[1], argv[2], 1);
    /* Only moves the iterator, with no use for key or value. With steps 0 the comparison is made
       right where the seek left it. */
    for (long long j = num(argv[3]); j > 0; j--) QuarvModule_DictNextC(it, NULL, NULL);
    int res;
    if (is(argv[6], "c")) {
        size_t len;
        const char *k = QuarvModule_StringPtrLen(argv[5], &len);
        res = QuarvModule_DictCompareC(it, cstr(argv[4]), (void *)k, len);
    } else {
        res = QuarvModule_DictCompare(it, cstr(argv[4]), argv[5]);
    }
    /* res is a plain number, so the iterator can be stopped before the reply is sent. */
    QuarvModule_DictIteratorStop(it);
    return QuarvModule_ReplyWithLongLong(ctx, res);
}

static int ScratchCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    QuarvModule_AutoMemory(ctx);
    if (argc != 2) return QuarvModule_WrongArity(ctx);
    /* Made with ctx while automatic memory is on, so there is no FreeDict here, unlike the shared
       dictionary, which is made with a null context. */
    QuarvModuleDict *d = QuarvModule_CreateDict(ctx);
    char buf[32];
    /* Counts down: n = 3 adds k3, k2 and k1. The names differ, so the size in the reply is n, or 0
       if n is 0 or less. */
    for (long long j = num(argv[1]); j > 0; j--) {
        /* The longest name is k and 19 digits, which fits in buf with its end mark. len leaves the
           end mark out, so it isn't part of the key. */
        const int len = snprintf(buf, sizeof(buf), "k%lld", j);
        QuarvModule_DictSetC(d, buf, (size_t)len, NULL);
    }
    return QuarvModule_ReplyWithLongLong(ctx, (long long)QuarvModule_DictSize(d));
}

int QuarvModule_OnLoad(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    if (QuarvModule_Init(ctx, "dicts", 1, QUARVMODULE_APIVER_1) != QUARVMODULE_OK) return QUARVMODULE_ERR;
    /* The chain stops at the first command that is refused, and the load then fails. */
    if (QuarvModule_CreateCommand(ctx, "dicts.set", SetCommand, "", 0, 0, 0) != QUARVMODULE_OK ||
        QuarvModule_CreateCommand(ctx, "dicts.replace", SetCommand, "", 0, 0, 0) != QUARVMODULE_OK ||
        QuarvModule_CreateCommand(ctx, "dicts.get", GetCommand, "", 0, 0, 0) != QUARVMODULE_OK ||
        QuarvModule_CreateCommand(ctx, "dicts.del", DelCommand, "", 0, 0, 0) != QUARVMODULE_OK ||
        QuarvModule_CreateCommand(ctx, "dicts.size", SizeCommand, "", 0, 0, 0) != QUARVMODULE_OK ||
        QuarvModule_CreateCommand(ctx, "dicts.walk", WalkCommand, "", 0, 0, 0) != QUARVMODULE_OK ||
        QuarvModule_CreateCommand(ctx, "dicts.reseek", ReseekCommand, "", 0, 0, 0) != QUARVMODULE_OK ||
        QuarvModule_CreateCommand(ctx, "dicts.compare", CompareCommand, "", 0, 0, 0) != QUARVMODULE_OK ||
        QuarvModule_CreateCommand(ctx, "dicts.scratch", ScratchCommand, "", 0, 0, 0) != QUARVMODULE_OK)
        return QUARVMODULE_ERR;
    /* Made last, so a load that fails above leaves no dictionary behind. The null context ties it
       to no single call, so it lasts until OnUnload. */
    dict = QuarvModule_CreateDict(NULL);
    return QUARVMODULE_OK;
}

int QuarvModule_OnUnload(QuarvModuleCtx *ctx) {
    /* Freed with a null context, as it was created. The values are numbers, so there is nothing to
       free entry by entry first. */
    QuarvModule_FreeDict(NULL, dict);
    (void)ctx;
    return QUARVMODULE_OK;
}
