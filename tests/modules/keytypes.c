/* The key API for sorted sets, hashes and streams, one command per function. Each command opens
 * its key with a mode word first ("r" read, "w" write); a missing key read answers "NOKEY".
 * Results come with errno (cleared before each call) and the key type afterwards where useful.
 *   keytypes.zadd|zincrby <mode> <key> <score> <member> <flags>
 *                                           [result, out flags, key type, new score or null]
 *   keytypes.zscore <mode> <key> <member>   [result, score or null]
 *   keytypes.zrem <mode> <key> <member>     [result, deleted, key type]
 *   keytypes.zrange <mode> <key> <score|lex> <first|last> <min> <max> <minex> <maxex>
 *                                           [result, [member, score, ...] walked with next (from
 *                                           first) or prev (from last), end reached]
 *   keytypes.zprobe <mode> <key>            [end reached, next, prev, current] with no range
 *   keytypes.hset <mode> <key> <flags> <field> <value|__del__> ...   [count, errno]; with the
 *                                           C-fields flag the field texts are scribbled over
 *                                           after the call
 *   keytypes.hget <mode> <key> <flags> <field> [field]   [result, value/null or existence, ...];
 *                                           one field with the C-fields flag
 *   keytypes.xadd <mode> <key> <flags> <id|*|null> <field> <value> ...   [result, errno, id]
 *   keytypes.xdel <mode> <key> <id>         [result, errno]
 *   keytypes.xiter <mode> <key> <flags> <start|-> <end|-> <keep|del|ids|first>
 *                                           [result, errno, [id, [field, value, ...]], ...]; ids
 *                                           and first read none or one field of each entry
 *   keytypes.xprobe <mode> <key>            errnos of the iterator-state refusals, in order
 *   keytypes.xtrimlen|xtrimid <mode> <key> <flags> <length|id|null>   [deleted or -1, errno] */
#include <errno.h>
#include <string.h>
#include <strings.h>

#include "quarvmodule.h"
#include "testargs.h"

/* The word "nan" is caught before the parser so that a NaN score can be handed to the sorted set
   calls. For other text the parser's status is dropped, and d starts at 0 so that the returned
   value is defined even when nothing is stored in it. */
static double dbl(QuarvModuleString *arg) {
    double d = 0;
    if (is(arg, "nan")) return 0.0 / 0.0;
    QuarvModule_StringToDouble(arg, &d);
    return d;
}

/* "-" or "null" stand for a null id. */
static QuarvModuleStreamID *parseId(QuarvModuleString *arg, QuarvModuleStreamID *id) {
    /* A null id is signalled by the returned pointer alone: the caller's storage stays unset here,
       so callers must pass on the return value and not the address of their own variable. */
    if (is(arg, "-") || is(arg, "null")) return NULL;
    QuarvModule_StringToStreamID(arg, id);
    return id;
}

/* The string made here is not freed by hand. It relies on the automatic memory that KeyCommand
   turns on before it dispatches, so a caller outside that command would have to free it. */
static void replyId(QuarvModuleCtx *ctx, const QuarvModuleStreamID *id) {
    QuarvModule_ReplyWithString(ctx, QuarvModule_CreateStringFromStreamID(ctx, id));
}

/* Deletion is requested through a special pointer value, not through text, so the word has to be
   swapped here. As a result the literal value "__del__" cannot be stored with keytypes.hset. */
static QuarvModuleString *hashValue(QuarvModuleString *arg) {
    return is(arg, "__del__") ? QUARVMODULE_HASH_DELETE : arg;
}

/* Up to three field/value pairs: the calls are variadic. */
static int hashSet(QuarvModuleKey *key, int flags, QuarvModuleString **a, int pairs) {
    /* Zero pairs skip this branch even with the C-fields flag, because its switch has no case for
       them and would read arguments that do not exist. They reach case 0 below instead. */
    if (pairs > 0 && (flags & QUARVMODULE_HASH_CFIELDS)) {
        /* One buffer for each of the three possible pairs. They are static so that the memory
           stays valid after the return: a hash that wrongly kept a pointer would then show the
           overwritten text instead of reading a dead stack frame. */
        static char buf[3][128];
        for (int j = 0; j < pairs; j++) {
            size_t len;
            const char *p = QuarvModule_StringPtrLen(a[2 * j], &len);
            /* Keeps room for the terminator: a field name of 200 bytes is cut to 127, and the zero
               goes into the last byte of the buffer. */
            if (len >= sizeof(buf[j])) len = sizeof(buf[j]) - 1;
            memcpy(buf[j], p, len);
            buf[j][len] = '\0';
        }
        int n;
        /* The number of variadic arguments is fixed when the code is compiled, so each pair count
           needs its own call, closed by NULL. The default case reads up to a[5] and therefore
           means exactly three pairs; KeyCommand guarantees that by refusing more than 10
           arguments, as (10 - 4) / 2 = 3. */
        switch (pairs) {
        case 1: n = QuarvModule_HashSet(key, flags, buf[0], hashValue(a[1]), NULL); break;
        case 2: n = QuarvModule_HashSet(key, flags, buf[0], hashValue(a[1]), buf[1], hashValue(a[3]), NULL); break;
        default:
            n = QuarvModule_HashSet(key, flags, buf[0], hashValue(a[1]), buf[1], hashValue(a[3]), buf[2],
                                    hashValue(a[5]), NULL);
        }
        /* KeyCommand reports errno after this function returns, so the value left by the hash call
           is kept across the overwriting of the buffers. */
        const int saved = errno;
        /* The module reuses its memory at once: the hash must hold copies. */
        memset(buf, 'X', sizeof(buf));
        errno = saved;
        return n;
    }
    /* Without the C-fields flag the field names travel as module strings, exactly as they came in
       the command line, so no copy or cut takes place. */
    switch (pairs) {
    case 0: return QuarvModule_HashSet(key, flags, NULL);
    case 1: return QuarvModule_HashSet(key, flags, a[0], hashValue(a[1]), NULL);
    case 2: return QuarvModule_HashSet(key, flags, a[0], hashValue(a[1]), a[2], hashValue(a[3]), NULL);
    default:
        return QuarvModule_HashSet(key, flags, a[0], hashValue(a[1]), a[2], hashValue(a[3]), a[4], hashValue(a[5]),
                                   NULL);
    }
}

/* One function serves both range kinds and both directions. In lex mode the bounds are passed on
   as raw strings and the two exclusive arguments are ignored, although the command still demands
   them through its argument count. */
static void zsetRange(QuarvModuleCtx *ctx, QuarvModuleKey *key, QuarvModuleString **argv) {
    const int first = is(argv[4], "first");
    int res;
    if (is(argv[3], "score")) {
        const double min = dbl(argv[5]), max = dbl(argv[6]);
        res = first ? QuarvModule_ZsetFirstInScoreRange(key, min, max, (int)num(argv[7]), (int)num(argv[8]))
                    : QuarvModule_ZsetLastInScoreRange(key, min, max, (int)num(argv[7]), (int)num(argv[8]));
    } else {
        res = first ? QuarvModule_ZsetFirstInLexRange(key, argv[5], argv[6])
                    : QuarvModule_ZsetLastInLexRange(key, argv[5], argv[6]);
    }
    QuarvModule_ReplyWithArray(ctx, 3);
    QuarvModule_ReplyWithLongLong(ctx, res);
    /* The number of elements is known only after the walk, so the length is left open here and
       filled in by QuarvModule_ReplySetArrayLength. */
    QuarvModule_ReplyWithArray(ctx, QUARVMODULE_POSTPONED_ARRAY_LEN);
    long n = 0;
    /* The loop body reads the current element before it moves, so an empty range must be kept out
       of it. A failed start also skips the walk and gives an empty inner array. */
    if (res == QUARVMODULE_OK && !QuarvModule_ZsetRangeEndReached(key)) {
        do {
            double score;
            QuarvModuleString *ele = QuarvModule_ZsetRangeCurrentElement(key, &score);
            QuarvModule_ReplyWithString(ctx, ele);
            QuarvModule_ReplyWithDouble(ctx, score);
            /* Counts replies and not members: each member adds itself and its score, so a range of
               two members ends with n = 4. */
            n += 2;
        } while (first ? QuarvModule_ZsetRangeNext(key) : QuarvModule_ZsetRangePrev(key));
    }
    QuarvModule_ReplySetArrayLength(ctx, n);
    /* Asked before the range is stopped, since it reports where the walk above came to rest. */
    QuarvModule_ReplyWithLongLong(ctx, QuarvModule_ZsetRangeEndReached(key));
    QuarvModule_ZsetRangeStop(key);
}

/* Start and end must live here and not in a helper, because parseId returns pointers to them. A
   null pointer leaves that side of the range open. */
static void streamIterate(QuarvModuleCtx *ctx, QuarvModuleKey *key, QuarvModuleString **argv) {
    QuarvModuleStreamID start, end;
    errno = 0;
    const int res =
        QuarvModule_StreamIteratorStart(key, (int)num(argv[3]), parseId(argv[4], &start), parseId(argv[5], &end));
    const int del = is(argv[6], "del");
    QuarvModule_ReplyWithArray(ctx, QUARVMODULE_POSTPONED_ARRAY_LEN);
    QuarvModule_ReplyWithLongLong(ctx, res);
    QuarvModule_ReplyWithLongLong(ctx, errno);
    /* Starts at 2 for the result and errno already sent in the same array; each entry adds one
       nested array, so three entries give a length of 5. */
    long n = 2;
    if (res == QUARVMODULE_OK) {
        QuarvModuleStreamID id;
        long numfields;
        while (QuarvModule_StreamIteratorNextID(key, &id, &numfields) == QUARVMODULE_OK) {
            QuarvModule_ReplyWithArray(ctx, 2);
            replyId(ctx, &id);
            /* "ids" reads no field, "first" only the first one, before moving on. */
            const long want = is(argv[6], "ids") ? 0 : is(argv[6], "first") ? 1 : numfields;
            /* The length is promised before any field is read, two replies for each field: an
               entry with 3 fields announces 6 under "keep", 2 under "first" and 0 under "ids".
               Each announced pair must then be sent, or the reply goes out of step. */
            QuarvModule_ReplyWithArray(ctx, 2 * want);
            QuarvModuleString *f, *v;
            for (long j = 0; j < want && QuarvModule_StreamIteratorNextField(key, &f, &v) == QUARVMODULE_OK; j++) {
                QuarvModule_ReplyWithString(ctx, f);
                QuarvModule_ReplyWithString(ctx, v);
            }
            /* Deletes the entry the iterator stands on, so it comes after its fields were read and
               before the next NextID. Under "del" all fields are read first, since want equals
               numfields. */
            if (del) QuarvModule_StreamIteratorDelete(key);
            n++;
        }
        /* Stopped only when the start succeeded; stopping without an iterator is itself one of the
           refusals that streamProbe records. */
        QuarvModule_StreamIteratorStop(key);
    }
    QuarvModule_ReplySetArrayLength(ctx, n);
}

/* The iterator-state refusals, each errno in turn. */
static void streamProbe(QuarvModuleCtx *ctx, QuarvModuleKey *key) {
    /* The values are collected first and replied at the end, so that the reply calls cannot
       disturb errno between two probes. The order of the slots is the order of the reply. */
    int e[8];
    QuarvModuleStreamID id = {1, 0};
    errno = 0;
    QuarvModule_StreamIteratorStop(key);
    e[0] = errno; /* no iterator */
    errno = 0;
    QuarvModule_StreamIteratorNextID(key, NULL, NULL);
    e[1] = errno; /* no iterator */
    /* The steps up to e[5] depend on this iterator running. It has no bounds and NextID is not
       called on it, so there is no current entry for the field and delete probes. */
    QuarvModule_StreamIteratorStart(key, 0, NULL, NULL);
    errno = 0;
    QuarvModule_StreamIteratorNextField(key, NULL, NULL);
    e[2] = errno; /* before any NextID */
    errno = 0;
    QuarvModule_StreamIteratorDelete(key);
    e[3] = errno; /* no current entry */
    errno = 0;
    QuarvModule_StreamIteratorStart(key, 0, NULL, NULL);
    e[4] = errno; /* already running */
    errno = 0;
    QuarvModule_StreamDelete(key, &id);
    e[5] = errno; /* iterator running */
    /* Ends the running iterator, so that the last two starts are judged by their own arguments and
       not refused as already running. */
    QuarvModule_StreamIteratorStop(key);
    errno = 0;
    QuarvModule_StreamIteratorStart(key, 4, NULL, NULL);
    e[6] = errno; /* bad flags */
    /* 0-0 is the smallest stream id, so an exclusive end there leaves no id that the range could
       include. */
    QuarvModuleStreamID zero = {0, 0};
    errno = 0;
    QuarvModule_StreamIteratorStart(key, QUARVMODULE_STREAM_ITERATOR_EXCLUSIVE, NULL, &zero);
    e[7] = errno; /* exclusive end below 0-0 */
    QuarvModule_ReplyWithArray(ctx, 8);
    for (int j = 0; j < 8; j++) QuarvModule_ReplyWithLongLong(ctx, e[j]);
}

/* The one handler behind every keytypes command. It opens the key, picks a branch by the command's
   name and argument count, and closes the key at the end. A known name with a wrong count matches
   no branch and gets the "bad arguments" error, with the key still closed. */
static int KeyCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    QuarvModule_AutoMemory(ctx);
    if (argc < 3) return QuarvModule_WrongArity(ctx);
    size_t cmdlen;
    /* Skips the 9 bytes of the prefix, which holds because OnLoad registers each name with it. The
       comparisons below ignore case, as argv[0] may be spelled in capitals. */
    const char *cmd = QuarvModule_StringPtrLen(argv[0], &cmdlen) + strlen("keytypes.");
    /* Any word other than "r" opens for writing; unlike a strict parser, this does not refuse
       unknown modes. */
    const int mode = is(argv[1], "r") ? QUARVMODULE_READ : QUARVMODULE_WRITE;
    QuarvModuleKey *key = QuarvModule_OpenKey(ctx, argv[2], mode);
    if (key == NULL) return QuarvModule_ReplyWithError(ctx, "NOKEY");

    if ((!strcasecmp(cmd, "zadd") || !strcasecmp(cmd, "zincrby")) && argc == 6) {
        /* The same variable carries the flags in and out: the call may overwrite the requested
           flags, and the reply shows what it holds afterwards. */
        int flags = (int)num(argv[5]);
        double newscore = 0;
        const int res = !strcasecmp(cmd, "zadd")
                            ? QuarvModule_ZsetAdd(key, dbl(argv[3]), argv[4], &flags)
                            : QuarvModule_ZsetIncrby(key, dbl(argv[3]), argv[4], &flags, &newscore);
        QuarvModule_ReplyWithArray(ctx, 4);
        QuarvModule_ReplyWithLongLong(ctx, res);
        QuarvModule_ReplyWithLongLong(ctx, flags);
        QuarvModule_ReplyWithLongLong(ctx, QuarvModule_KeyType(key));
        /* Only zincrby passes newscore to the call, so zadd answers null here even when it
           succeeds, which keeps the reply at four elements. */
        if (!strcasecmp(cmd, "zincrby") && res == QUARVMODULE_OK)
            QuarvModule_ReplyWithDouble(ctx, newscore);
        else
            QuarvModule_ReplyWithNull(ctx);
    } else if (!strcasecmp(cmd, "zscore") && argc == 4) {
        double score = 0;
        const int res = QuarvModule_ZsetScore(key, argv[3], &score);
        QuarvModule_ReplyWithArray(ctx, 2);
        QuarvModule_ReplyWithLongLong(ctx, res);
        if (res == QUARVMODULE_OK)
            QuarvModule_ReplyWithDouble(ctx, score);
        else
            QuarvModule_ReplyWithNull(ctx);
    } else if (!strcasecmp(cmd, "zrem") && argc == 4) {
        /* Starts at 7, which is neither 0 nor 1, so a 7 in the reply shows that the call left the
           variable untouched. */
        int deleted = 7;
        const int res = QuarvModule_ZsetRem(key, argv[3], &deleted);
        QuarvModule_ReplyWithArray(ctx, 3);
        QuarvModule_ReplyWithLongLong(ctx, res);
        QuarvModule_ReplyWithLongLong(ctx, deleted);
        QuarvModule_ReplyWithLongLong(ctx, QuarvModule_KeyType(key));
    } else if (!strcasecmp(cmd, "zrange") && argc == 9) {
        zsetRange(ctx, key, argv);
    } else if (!strcasecmp(cmd, "zprobe")) {
        /* No range is started on this fresh handle, so the four answers show how the range calls
           behave without one. */
        QuarvModule_ReplyWithArray(ctx, 4);
        QuarvModule_ReplyWithLongLong(ctx, QuarvModule_ZsetRangeEndReached(key));
        QuarvModule_ReplyWithLongLong(ctx, QuarvModule_ZsetRangeNext(key));
        QuarvModule_ReplyWithLongLong(ctx, QuarvModule_ZsetRangePrev(key));
        QuarvModuleString *cur = QuarvModule_ZsetRangeCurrentElement(key, NULL);
        if (cur == NULL)
            QuarvModule_ReplyWithNull(ctx);
        else
            QuarvModule_ReplyWithString(ctx, cur);
    } else if (!strcasecmp(cmd, "hset") && argc >= 4 && argc % 2 == 0 && argc <= 10) {
        errno = 0;
        /* The pairs begin at argv[4]: 8 arguments make (8 - 4) / 2 = 2 pairs, and 4 arguments make
           none, which tests a call without fields. */
        const int n = hashSet(key, (int)num(argv[3]), argv + 4, (argc - 4) / 2);
        QuarvModule_ReplyWithArray(ctx, 2);
        QuarvModule_ReplyWithLongLong(ctx, n);
        QuarvModule_ReplyWithLongLong(ctx, errno);
    } else if (!strcasecmp(cmd, "hget") && argc >= 5 && argc <= 6) {
        const int flags = (int)num(argv[3]);
        /* One element for the result and one for each field: 6 arguments carry two fields and give
           a length of 3. */
        QuarvModule_ReplyWithArray(ctx, argc - 3);
        if (flags & QUARVMODULE_HASH_EXISTS) {
            /* With the exists flag the call takes pointers to int instead of string pointers,
               hence the separate branch. The 7s reveal an output that was not written. */
            int e[2] = {7, 7};
            const int res = argc == 5 ? QuarvModule_HashGet(key, flags, argv[4], &e[0], NULL)
                                      : QuarvModule_HashGet(key, flags, argv[4], &e[0], argv[5], &e[1], NULL);
            QuarvModule_ReplyWithLongLong(ctx, res);
            for (int j = 0; j < argc - 4; j++) QuarvModule_ReplyWithLongLong(ctx, e[j]);
        } else if (flags & QUARVMODULE_HASH_CFIELDS) {
            QuarvModuleString *v = NULL;
            const int res = QuarvModule_HashGet(key, flags, QuarvModule_StringPtrLen(argv[4], NULL), &v, NULL);
            QuarvModule_ReplyWithLongLong(ctx, res);
            if (v == NULL)
                QuarvModule_ReplyWithNull(ctx);
            else
                QuarvModule_ReplyWithString(ctx, v);
        } else {
            /* Both start as null, so an output that the call leaves alone is replied as null and
               not read as a stray pointer. */
            QuarvModuleString *v[2] = {NULL, NULL};
            const int res = argc == 5 ? QuarvModule_HashGet(key, flags, argv[4], &v[0], NULL)
                                      : QuarvModule_HashGet(key, flags, argv[4], &v[0], argv[5], &v[1], NULL);
            QuarvModule_ReplyWithLongLong(ctx, res);
            for (int j = 0; j < argc - 4; j++) {
                if (v[j] == NULL)
                    QuarvModule_ReplyWithNull(ctx);
                else
                    QuarvModule_ReplyWithString(ctx, v[j]);
            }
        }
    } else if (!strcasecmp(cmd, "xadd") && argc >= 5 && argc % 2 == 1) {
        /* Starts at 0-0 because it is replied in every case, also when a null id was passed or the
           add failed. With "*" the call gets the address of this variable, so an id it stores
           there appears in the reply. */
        QuarvModuleStreamID id = {0, 0};
        QuarvModuleStreamID *idp = is(argv[4], "*") ? &id : parseId(argv[4], &id);
        errno = 0;
        /* 7 arguments carry one field and value pair, (7 - 5) / 2 = 1; with 5 the call is made
           with no fields at all. */
        const int res = QuarvModule_StreamAdd(key, (int)num(argv[3]), idp, argv + 5, (argc - 5) / 2);
        QuarvModule_ReplyWithArray(ctx, 3);
        QuarvModule_ReplyWithLongLong(ctx, res);
        QuarvModule_ReplyWithLongLong(ctx, errno);
        replyId(ctx, &id);
    } else if (!strcasecmp(cmd, "xdel") && argc == 4) {
        QuarvModuleStreamID id;
        errno = 0;
        const int res = QuarvModule_StreamDelete(key, parseId(argv[3], &id));
        QuarvModule_ReplyWithArray(ctx, 2);
        QuarvModule_ReplyWithLongLong(ctx, res);
        QuarvModule_ReplyWithLongLong(ctx, errno);
    } else if (!strcasecmp(cmd, "xiter") && argc == 7) {
        streamIterate(ctx, key, argv);
    } else if (!strcasecmp(cmd, "xprobe")) {
        streamProbe(ctx, key);
    } else if ((!strcasecmp(cmd, "xtrimlen") || !strcasecmp(cmd, "xtrimid")) && argc == 5) {
        errno = 0;
        long long n;
        /* Both trims share the errno cleared above and the reply below; they differ only in
           whether argv[4] is read as a number or as a stream id. */
        if (!strcasecmp(cmd, "xtrimlen")) {
            n = QuarvModule_StreamTrimByLength(key, (int)num(argv[3]), num(argv[4]));
        } else {
            QuarvModuleStreamID id;
            n = QuarvModule_StreamTrimByID(key, (int)num(argv[3]), parseId(argv[4], &id));
        }
        QuarvModule_ReplyWithArray(ctx, 2);
        QuarvModule_ReplyWithLongLong(ctx, n);
        QuarvModule_ReplyWithLongLong(ctx, errno);
    } else {
        QuarvModule_ReplyWithError(ctx, "ERR bad arguments");
    }
    QuarvModule_CloseKey(key);
    return QUARVMODULE_OK;
}

/* The suffixes that KeyCommand compares against. A new command needs an entry here and a branch
   there; with an entry alone it is registered but answers "ERR bad arguments". */
static const char *const kCommands[] = {"zadd", "zincrby", "zscore", "zrem",  "zrange", "zprobe",   "hset",
                                        "hget", "xadd",    "xdel",   "xiter", "xprobe", "xtrimlen", "xtrimid"};

int QuarvModule_OnLoad(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    if (QuarvModule_Init(ctx, "keytypes", 1, QUARVMODULE_APIVER_1) != QUARVMODULE_OK) return QUARVMODULE_ERR;
    /* Must hold the prefix, the longest suffix and the terminator, as strcpy and strcat check
       nothing: "keytypes.xtrimlen" needs 9 + 8 + 1 = 18 bytes. */
    char name[64];
    for (size_t j = 0; j < sizeof(kCommands) / sizeof(kCommands[0]); j++) {
        strcpy(name, "keytypes.");
        strcat(name, kCommands[j]);
        /* The key is argument 2 because the mode word takes position 1. All commands are declared
           as writing, since the mode is known only when the command runs. */
        if (QuarvModule_CreateCommand(ctx, name, KeyCommand, "write", 2, 2, 1) != QUARVMODULE_OK)
            return QUARVMODULE_ERR;
    }
    return QUARVMODULE_OK;
}
