/*
 * Builds and frees reply objects, formats commands in the wire protocol, and runs the synchronous
 * connection. A command is formatted into a length-prefixed request and appended to the context's
 * output buffer; quarvGetReply then writes that buffer out, feeds received bytes to the reader and
 * takes parsed replies from it. The reader builds those replies through the creation callbacks in
 * defaultFunctions. Failures are recorded in the context's err and errstr, and while err is set
 * the buffer read and write functions refuse to work; quarvReconnect clears it.
 */
#include "hiquarv.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "async.h"
#include "hiassert.h"
#include "net.h"

// Every context starts out pointing at this one table, so changing a field here changes all of
// them. A null free_privctx means the plain socket transport has no private state to release.
quarvContextFuncs quarvContextDefaultFuncs = {
    .free_privctx = nullptr,
    .async_read = quarvAsyncRead,
    .async_write = quarvAsyncWrite,
    .read = quarvNetRead,
    .write = quarvNetWrite,
};

/* ---- Reply objects ---- */

static quarvReply *createReplyObject(int type) {
    // Zeroed memory matters: str, element and elements start empty, so an object that is only half
    // built can go straight to freeReplyObject.
    quarvReply *r = (quarvReply *)hi_calloc(1, sizeof(*r));
    if (r == nullptr) return nullptr;
    r->type = type;
    return r;
}

/* Links a new child into its parent's element array. */
static void linkToParent(const quarvReadTask *task, quarvReply *r) {
    // A task without a parent is the top-level reply. Nothing is linked then, and the object
    // reaches its user only as the creator's return value.
    if (task->parent) {
        quarvReply *parent = (quarvReply *)task->parent->obj;
        // Only these four types have an element array to write into. The index is not checked
        // here, so it must be below the element count given to createArrayObject.
        hi_assert(parent->type == QUARV_REPLY_ARRAY || parent->type == QUARV_REPLY_MAP ||
                  parent->type == QUARV_REPLY_SET || parent->type == QUARV_REPLY_PUSH);
        parent->element[task->idx] = r;
    }
}

// freeReplyObject uses this to pick the children it must queue. A new container type has to be
// added here and in the assertion of linkToParent, or its children would leak.
static bool isAggregate(int type) {
    return type == QUARV_REPLY_ARRAY || type == QUARV_REPLY_MAP || type == QUARV_REPLY_SET ||
           type == QUARV_REPLY_PUSH;
}

// For non-aggregates only: it does not look at element. The types listed own a text buffer in str;
// integers, booleans and nil hold no separate memory.
static void freeReplyNode(quarvReply *r) {
    switch (r->type) {
    case QUARV_REPLY_STRING:
    case QUARV_REPLY_STATUS:
    case QUARV_REPLY_ERROR:
    case QUARV_REPLY_DOUBLE:
    case QUARV_REPLY_VERB: hi_free(r->str); break;
    default: break;
    }
    hi_free(r);
}

/* Iterative: aggregates waiting to be freed are chained through their `str` field, which
 * an aggregate never uses, so a reply nested a million levels deep (which a hostile peer
 * can send in a few MB) is freed with constant stack and no extra allocation. */
void freeReplyObject(void *reply) {
    quarvReply *r = (quarvReply *)reply;
    if (r == nullptr) return;
    if (!isAggregate(r->type)) {
        freeReplyNode(r);
        return;
    }
    // Ends the chain. The root is the first pending aggregate and has none after it.
    r->str = nullptr;
    quarvReply *pending = r;
    while (pending) {
        quarvReply *agg = pending;
        // Take the next link before the loop below pushes children onto pending and before this
        // node is freed. For [1,[2],[3]] the root queues [2], then [3] in front of it; the root is
        // freed, then [3], then [2].
        pending = (quarvReply *)agg->str;
        if (agg->element != nullptr) {
            for (size_t j = 0; j < agg->elements; j++) {
                quarvReply *child = agg->element[j];
                // Slots start as null and are filled one at a time, so an array abandoned halfway
                // through parsing still has empty ones at its end.
                if (child == nullptr) continue;
                if (isAggregate(child->type)) {
                    child->str = (char *)pending;
                    pending = child;
                } else {
                    freeReplyNode(child);
                }
            }
            hi_free(agg->element);
        }
        hi_free(agg);
    }
}

// Copies the bytes, since str points at text with an explicit length and no promised terminator.
// The added NUL is for callers who treat the result as a C string; len stays the true length, so
// embedded zero bytes survive.
static void *createStringObject(const quarvReadTask *task, char *str, size_t len) {
    hi_assert(task->type == QUARV_REPLY_ERROR || task->type == QUARV_REPLY_STATUS ||
              task->type == QUARV_REPLY_STRING || task->type == QUARV_REPLY_VERB);
    quarvReply *r = createReplyObject(task->type);
    if (r == nullptr) return nullptr;
    if (task->type == QUARV_REPLY_VERB) {
        // The payload starts with a three-character format and a separator, so len must be at
        // least 4. For "txt:hello" len is 9: vtype becomes "txt", the buffer takes 6 bytes, and
        // r->len is 5.
        char *buf = (char *)hi_malloc(len - 4 + 1);
        if (buf == nullptr) goto oom;
        memcpy(r->vtype, str, 3);
        r->vtype[3] = '\0';
        memcpy(buf, str + 4, len - 4);
        buf[len - 4] = '\0';
        r->str = buf;
        r->len = len - 4;
    } else {
        char *buf = (char *)hi_malloc(len + 1);
        if (buf == nullptr) goto oom;
        memcpy(buf, str, len);
        buf[len] = '\0';
        r->str = buf;
        r->len = len;
    }
    // Linked only once every allocation has succeeded. Linking earlier would leave the parent
    // pointing at an object the oom path frees, and freeing the parent would then free it again.
    linkToParent(task, r);
    return r;
oom:
    freeReplyObject(r);
    return nullptr;
}

// Serves all four aggregate types, with the type taken from the task. The children do not exist
// yet: each is created later and stores itself through linkToParent.
static void *createArrayObject(const quarvReadTask *task, size_t elements) {
    quarvReply *r = createReplyObject(task->type);
    if (r == nullptr) return nullptr;
    if (elements > 0) {
        // Must be zeroed, because freeReplyObject tells filled slots from unfilled ones by the
        // null pointer. An empty aggregate keeps element null.
        r->element = (quarvReply **)hi_calloc(elements, sizeof(quarvReply *));
        if (r->element == nullptr) {
            freeReplyObject(r);
            return nullptr;
        }
    }
    // Set after the slot array exists, so a failed allocation never leaves a count without the
    // memory behind it.
    r->elements = elements;
    linkToParent(task, r);
    return r;
}

static void *createIntegerObject(const quarvReadTask *task, long long value) {
    quarvReply *r = createReplyObject(QUARV_REPLY_INTEGER);
    if (r == nullptr) return nullptr;
    r->integer = value;
    linkToParent(task, r);
    return r;
}

// Keeps both forms of the number: the parsed value in dval and a terminated copy of its text in
// str.
static void *createDoubleObject(const quarvReadTask *task, double value, char *str, size_t len) {
    quarvReply *r = createReplyObject(QUARV_REPLY_DOUBLE);
    if (r == nullptr) return nullptr;
    r->dval = value;
    r->str = (char *)hi_malloc(len + 1);
    if (r->str == nullptr) {
        freeReplyObject(r);
        return nullptr;
    }
    /* The text as received ("3.0" stays "3.0"); len stays 0, as callers read str only. */
    memcpy(r->str, str, len);
    r->str[len] = '\0';
    linkToParent(task, r);
    return r;
}

// Nil is a real object with its own type, so callers can tell it from a null pointer, which means
// out of memory here and "no reply yet" in quarvGetReply.
static void *createNilObject(const quarvReadTask *task) {
    quarvReply *r = createReplyObject(QUARV_REPLY_NIL);
    if (r == nullptr) return nullptr;
    linkToParent(task, r);
    return r;
}

static void *createBoolObject(const quarvReadTask *task, int bval) {
    quarvReply *r = createReplyObject(QUARV_REPLY_BOOL);
    if (r == nullptr) return nullptr;
    // Booleans share the integer field and are reduced to 0 or 1, whatever nonzero value comes in.
    r->integer = bval != 0;
    linkToParent(task, r);
    return r;
}

// The reader calls these to build replies as it parses. The creators and freeObject belong
// together: freeReplyObject expects the quarvReply layout and the allocations made above.
static quarvReplyObjectFunctions defaultFunctions = {
    .createString = createStringObject,
    .createArray = createArrayObject,
    .createInteger = createIntegerObject,
    .createDouble = createDoubleObject,
    .createNil = createNilObject,
    .createBool = createBoolObject,
    .freeObject = freeReplyObject,
};

quarvReader *quarvReaderCreate(void) { return quarvReaderCreateWithFunctions(&defaultFunctions); }

/* ---- Command formatting ---- */

static uint32_t countDigits(uint64_t v) {
    // Tests four digits per round to save divisions. For 12345 no test matches, the division
    // leaves 1 and result becomes 5, which the next round returns.
    uint32_t result = 1;
    for (;;) {
        if (v < 10) return result;
        if (v < 100) return result + 1;
        if (v < 1000) return result + 2;
        if (v < 10000) return result + 3;
        v /= 10000U;
        result += 4;
    }
}

/* "$<len>\r\n<bytes>\r\n" */
static size_t bulklen(size_t len) { return 1 + countDigits(len) + 2 + len + 2; }

// Spaces in the format separate arguments; spaces inside substituted values do not. "SET %s %s"
// with "k" and "" gives three arguments of 9, 7 and 6 bytes plus a 4-byte header, 26 in all.
// Returns that length, -1 for memory or size trouble, or -2 for a bad format. *target is written
// only on success, and the caller then owns the buffer.
int quarvvFormatCommand(char **target, const char *format, va_list ap) {
    const char *c = format;
    char *cmd = nullptr;
    hisds curarg, newarg;
    // Says whether an argument has begun, which its length cannot show: "%s" with an empty string
    // must still yield an argument, while repeated spaces must yield none.
    int touched = 0;
    char **curargv = nullptr, **newargv = nullptr;
    int argc = 0;
    long long totlen = 0;
    int error_type = 0; /* 0 = none, -1 = memory, -2 = format */
    long long pos;

    if (target == nullptr) return -1;

    curarg = hi_sdsempty();
    if (curarg == nullptr) return -1;

    while (*c != '\0') {
        // A lone '%' at the very end has no conversion letter after it and is taken as an ordinary
        // character.
        if (*c != '%' || c[1] == '\0') {
            if (*c == ' ') {
                if (touched) {
                    // The result goes to newargv first, so that on failure curargv still holds the
                    // old array for cleanup to free.
                    newargv = (char **)hi_realloc(curargv, sizeof(char *) * (argc + 1));
                    if (newargv == nullptr) goto memory_err;
                    curargv = newargv;
                    // curargv owns the string from here on. If the next hi_sdsempty fails, curarg
                    // is null and cleanup does not free this string a second time.
                    curargv[argc++] = curarg;
                    totlen += bulklen(hi_sdslen(curarg));
                    curarg = hi_sdsempty();
                    if (curarg == nullptr) goto memory_err;
                    touched = 0;
                }
            } else {
                newarg = hi_sdscatlen(curarg, c, 1);
                if (newarg == nullptr) goto memory_err;
                curarg = newarg;
                touched = 1;
            }
        } else {
            char *arg;
            size_t size;
            // Default for the branches that append nothing, such as an empty string. Without it
            // the null check after the switch would read a stale or unset pointer.
            newarg = curarg;
            switch (c[1]) {
            case 's':
                arg = va_arg(ap, char *);
                size = strlen(arg);
                if (size > 0) newarg = hi_sdscatlen(curarg, arg, size);
                break;
            case 'b':
                // Takes two arguments, a pointer and a size_t. Passing a plain int as the length
                // is undefined behaviour in a variadic call, so callers must cast.
                arg = va_arg(ap, char *);
                size = va_arg(ap, size_t);
                if (size > 0) newarg = hi_sdscatlen(curarg, arg, size);
                break;
            case '%': newarg = hi_sdscat(curarg, "%"); break;
            default: {
                /* A printf conversion: flags, width, precision, then an integer or
                 * floating conversion, optionally with a length modifier (integers only). */
                static const char intfmts[] = "diouxX";
                static const char flags[] = "#0-+ ";
                char _format[16];
                const char *_p = c + 1;
                size_t _l = 0;
                va_list _cpy;

                while (*_p != '\0' && strchr(flags, *_p) != nullptr) _p++;
                while (*_p != '\0' && isdigit((unsigned char)*_p)) _p++;
                if (*_p == '.') {
                    _p++;
                    while (*_p != '\0' && isdigit((unsigned char)*_p)) _p++;
                }

                // Two cursors are needed: va_arg moves ap past this argument so the next
                // conversion starts in the right place, while _cpy still stands at the argument
                // for hi_sdscatvprintf to read.
                va_copy(_cpy, ap);
                // The zero test comes first because strchr also matches the string's terminator,
                // so the end of the format would otherwise pass as a valid conversion.
                if (*_p != '\0' && strchr(intfmts, *_p) != nullptr) {
                    (void)va_arg(ap, int);
                    goto fmt_valid;
                }
                if (*_p != '\0' && strchr("eEfFgGaA", *_p) != nullptr) {
                    (void)va_arg(ap, double);
                    goto fmt_valid;
                }
                // "hh" and "ll" must be tried before "h" and "l", or their first letter would
                // match the shorter modifier and the second would be rejected. The char and short
                // forms read an int, as variadic arguments are promoted.
                if (_p[0] == 'h' && _p[1] == 'h') {
                    _p += 2;
                    if (*_p != '\0' && strchr(intfmts, *_p) != nullptr) {
                        (void)va_arg(ap, int);
                        goto fmt_valid;
                    }
                    goto fmt_invalid;
                }
                if (_p[0] == 'l' && _p[1] == 'l') {
                    _p += 2;
                    if (*_p != '\0' && strchr(intfmts, *_p) != nullptr) {
                        (void)va_arg(ap, long long);
                        goto fmt_valid;
                    }
                    goto fmt_invalid;
                }
                if (_p[0] == 'h') {
                    _p += 1;
                    if (*_p != '\0' && strchr(intfmts, *_p) != nullptr) {
                        (void)va_arg(ap, int);
                        goto fmt_valid;
                    }
                    goto fmt_invalid;
                }
                if (_p[0] == 'l') {
                    _p += 1;
                    if (*_p != '\0' && strchr(intfmts, *_p) != nullptr) {
                        (void)va_arg(ap, long);
                        goto fmt_valid;
                    }
                    goto fmt_invalid;
                }
            fmt_invalid:
                va_end(_cpy);
                goto format_err;

            fmt_valid:
                // Length from the '%' to the conversion letter inclusive. For "%08.3f" _p stands
                // on 'f', five characters after c, so _l is 6.
                _l = (_p + 1) - c;
                /* A conversion longer than 13 bytes consumes its argument and appends
                 * nothing; no caller writes one. */
                if (_l < sizeof(_format) - 2) {
                    memcpy(_format, c, _l);
                    _format[_l] = '\0';
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
                    newarg = hi_sdscatvprintf(curarg, _format, _cpy);
#pragma GCC diagnostic pop
                }
                // The two increments that follow were written for two-character conversions such
                // as "%s". Starting from one before the conversion letter, they land just after
                // it.
                c = _p - 1;
                va_end(_cpy);
                break;
            }
            }

            if (newarg == nullptr) goto memory_err;
            curarg = newarg;
            touched = 1;
            // Steps over the '%'; the increment at the end of the loop steps over the letter.
            c++;
        }
        c++;
    }

    if (touched) {
        newargv = (char **)hi_realloc(curargv, sizeof(char *) * (argc + 1));
        if (newargv == nullptr) goto memory_err;
        curargv = newargv;
        curargv[argc++] = curarg;
        totlen += bulklen(hi_sdslen(curarg));
    } else {
        hi_sdsfree(curarg);
    }
    // The string now belongs to curargv or has been freed, so cleanup must not see it again.
    curarg = nullptr;

    // The "*<argc>\r\n" header can be counted only now, when the number of arguments is final.
    totlen += 1 + countDigits(argc) + 2;
    /* The request length is an int in this interface; 2 GiB or more is refused. */
    if (totlen > INT_MAX) goto memory_err;

    // One byte more than the request for a terminating NUL, which the returned length leaves out.
    cmd = (char *)hi_malloc(totlen + 1);
    if (cmd == nullptr) goto memory_err;

    pos = sprintf(cmd, "*%d\r\n", argc);
    for (int j = 0; j < argc; j++) {
        pos += sprintf(cmd + pos, "$%zu\r\n", hi_sdslen(curargv[j]));
        memcpy(cmd + pos, curargv[j], hi_sdslen(curargv[j]));
        pos += hi_sdslen(curargv[j]);
        // Arguments are freed as they are copied. No jump to cleanup may be added from here on,
        // since it would free them again.
        hi_sdsfree(curargv[j]);
        cmd[pos++] = '\r';
        cmd[pos++] = '\n';
    }
    // The lengths were added up in one pass and written in another. Any change to the layout must
    // be made in bulklen as well, or this aborts.
    hi_assert(pos == totlen);
    cmd[pos] = '\0';

    hi_free(curargv);
    *target = cmd;
    return (int)totlen;

format_err:
    error_type = -2;
    goto cleanup;

memory_err:
    error_type = -1;
    goto cleanup;

cleanup:
    if (curargv) {
        while (argc--) hi_sdsfree(curargv[argc]);
        hi_free(curargv);
    }
    hi_sdsfree(curarg);
    hi_free(cmd);
    return error_type;
}

// Folds both error codes into -1. Callers who need to tell a bad format from lack of memory must
// use the va_list form.
int quarvFormatCommand(char **target, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    int len = quarvvFormatCommand(target, format, ap);
    va_end(ap);
    if (len < 0) len = -1;
    return len;
}

// Builds the same request from ready-made arguments, with no format parsing. With argvlen the
// arguments may hold any bytes; without it each must be NUL-terminated, as strlen measures it. The
// result must be released with quarvFreeSdsCommand.
long long quarvFormatSdsCommandArgv(hisds *target, int argc, const char **argv, const size_t *argvlen) {
    if (target == nullptr) return -1;

    unsigned long long totlen = 1 + countDigits(argc) + 2;
    for (int j = 0; j < argc; j++) {
        size_t len = argvlen ? argvlen[j] : strlen(argv[j]);
        totlen += bulklen(len);
    }

    hisds cmd = hi_sdsempty();
    if (cmd == nullptr) return -1;
    hisds grown = hi_sdsMakeRoomFor(cmd, totlen);
    // The old string is still held in cmd when growing fails, which is why the result went into a
    // separate variable.
    if (grown == nullptr) {
        hi_sdsfree(cmd);
        return -1;
    }
    cmd = grown;

    /* Room for every byte was reserved above, so these appends never reallocate. */
    cmd = hi_sdscatfmt(cmd, "*%i\r\n", argc);
    for (int j = 0; j < argc; j++) {
        size_t len = argvlen ? argvlen[j] : strlen(argv[j]);
        cmd = hi_sdscatfmt(cmd, "$%U\r\n", (unsigned long long)len);
        cmd = hi_sdscatlen(cmd, argv[j], len);
        cmd = hi_sdscatlen(cmd, "\r\n", 2);
    }
    // Checks that the reserved size was exact, which is also what makes the unchecked appends
    // above valid.
    hi_assert(hi_sdslen(cmd) == totlen);

    *target = cmd;
    return (long long)totlen;
}

void quarvFreeSdsCommand(hisds cmd) { hi_sdsfree(cmd); }

// Same request as the sds variant, but in a plain hi_malloc buffer, to be released with
// quarvFreeCommand. The two release functions are not interchangeable.
long long quarvFormatCommandArgv(char **target, int argc, const char **argv, const size_t *argvlen) {
    if (target == nullptr) return -1;

    size_t totlen = 1 + countDigits(argc) + 2;
    for (int j = 0; j < argc; j++) {
        size_t len = argvlen ? argvlen[j] : strlen(argv[j]);
        totlen += bulklen(len);
    }

    char *cmd = (char *)hi_malloc(totlen + 1);
    if (cmd == nullptr) return -1;

    size_t pos = sprintf(cmd, "*%d\r\n", argc);
    for (int j = 0; j < argc; j++) {
        size_t len = argvlen ? argvlen[j] : strlen(argv[j]);
        pos += sprintf(cmd + pos, "$%zu\r\n", len);
        memcpy(cmd + pos, argv[j], len);
        pos += len;
        cmd[pos++] = '\r';
        cmd[pos++] = '\n';
    }
    hi_assert(pos == totlen);
    cmd[pos] = '\0';

    *target = cmd;
    return (long long)totlen;
}

void quarvFreeCommand(char *cmd) { hi_free(cmd); }

/* ---- Contexts ---- */

void __quarvSetError(quarvContext *c, int type, const char *str) {
    // Overwrites any earlier error. A text longer than errstr is cut so that the terminator still
    // fits.
    c->err = type;
    if (str != nullptr) {
        size_t len = strlen(str);
        len = len < (sizeof(c->errstr) - 1) ? len : (sizeof(c->errstr) - 1);
        memcpy(c->errstr, str, len);
        c->errstr[len] = '\0';
    } else {
        // Without a text the message comes from errno, so the caller must get here before another
        // call can change errno.
        hi_assert(type == QUARV_ERR_IO);
        /* The GNU strerror_r may return a static text instead of filling the buffer. */
        char buf[sizeof(c->errstr)];
        const char *msg = strerror_r(errno, buf, sizeof(buf));
        snprintf(c->errstr, sizeof(c->errstr), "%s", msg);
    }
}

static quarvContext *quarvContextInit(void) {
    quarvContext *c = (quarvContext *)hi_calloc(1, sizeof(*c));
    if (c == nullptr) return nullptr;

    c->funcs = &quarvContextDefaultFuncs;
    c->obuf = hi_sdsempty();
    c->reader = quarvReaderCreate();
    // Set before the check below, because quarvFree closes the connection and the zero left by
    // hi_calloc is a valid descriptor number.
    c->fd = QUARV_INVALID_FD;

    if (c->obuf == nullptr || c->reader == nullptr) {
        quarvFree(c);
        return nullptr;
    }
    return c;
}

void quarvFree(quarvContext *c) {
    if (c == nullptr) return;
    // Closing comes first, while the fields of the context are still intact. The user's callbacks
    // run near the end but before the context is overwritten.
    quarvNetClose(c);

    hi_sdsfree(c->obuf);
    quarvReaderFree(c->reader);
    hi_free(c->tcp.host);
    hi_free(c->tcp.source_addr);
    hi_free(c->unix_sock.path);
    hi_free(c->connect_timeout);
    hi_free(c->command_timeout);
    hi_free(c->saddr);

    if (c->privdata && c->free_privdata) c->free_privdata(c->privdata);
    if (c->funcs && c->funcs->free_privctx) c->funcs->free_privctx(c->privctx);

    /* Poison, so a use after free fails loudly. */
    memset(c, 0xff, sizeof(*c));
    hi_free(c);
}

quarvFD quarvFreeKeepFd(quarvContext *c) {
    quarvFD fd = c->fd;
    // Detached before quarvFree, so the close inside it no longer sees the descriptor. The caller
    // must close the returned one.
    c->fd = QUARV_INVALID_FD;
    quarvFree(c);
    return fd;
}

// Reuses the address, timeouts, flags and push handler stored in the context. Unsent commands and
// partly received replies are dropped with the old buffers, so the caller has to send them again.
int quarvReconnect(quarvContext *c) {
    c->err = 0;
    memset(c->errstr, '\0', strlen(c->errstr));

    // Private transport state belongs to the old connection. The pointer is cleared so that a
    // later quarvFree does not release the same state twice.
    if (c->privctx && c->funcs->free_privctx) {
        c->funcs->free_privctx(c->privctx);
        c->privctx = nullptr;
    }

    quarvNetClose(c);

    hi_sdsfree(c->obuf);
    quarvReaderFree(c->reader);
    c->obuf = hi_sdsempty();
    c->reader = quarvReaderCreate();
    if (c->obuf == nullptr || c->reader == nullptr) {
        __quarvSetError(c, QUARV_ERR_OOM, "Out of memory");
        return QUARV_ERR;
    }

    int ret = QUARV_ERR;
    if (c->connection_type == QUARV_CONN_TCP) {
        ret = quarvContextConnectBindTcp(c, c->tcp.host, c->tcp.port, c->connect_timeout, c->tcp.source_addr);
    } else if (c->connection_type == QUARV_CONN_UNIX) {
        ret = quarvContextConnectUnix(c, c->unix_sock.path, c->connect_timeout);
    } else {
        // A context made from a caller's descriptor ends here, as it has no address to connect to.
        __quarvSetError(c, QUARV_ERR_OTHER, "Not enough information to reconnect");
        ret = QUARV_ERR;
    }

    // The read and write timeout has to be applied again because the connection has a new socket.
    if (c->command_timeout != nullptr && (c->flags & QUARV_BLOCK) && c->fd != QUARV_INVALID_FD) {
        quarvContextSetTimeout(c, *c->command_timeout);
    }
    return ret;
}

// Returns null only if the context cannot be allocated or the type is unknown. Other failures come
// back as a context with err set, so callers must check both and free the context either way.
quarvContext *quarvConnectWithOptions(const quarvOptions *options) {
    quarvContext *c = quarvContextInit();
    if (c == nullptr) return nullptr;

    // Blocking is the default; quarvGetReply and the quarvCommand family wait for replies only
    // when this flag is set.
    if (!(options->options & QUARV_OPT_NONBLOCK)) c->flags |= QUARV_BLOCK;
    if (options->options & QUARV_OPT_REUSEADDR) c->flags |= QUARV_REUSEADDR;
    if (options->options & QUARV_OPT_NOAUTOFREE) c->flags |= QUARV_NO_AUTO_FREE;

    if (options->push_cb != nullptr)
        quarvSetPushCallback(c, options->push_cb);
    else if (!(options->options & QUARV_OPT_NO_PUSH_AUTOFREE))
        quarvSetPushCallback(c, quarvPushAutoFree);

    // From here the context owns privdata: quarvFree passes it to free_privdata, even when the
    // unknown-type branch below gives up.
    c->privdata = options->privdata;
    c->free_privdata = options->free_privdata;

    if (quarvContextUpdateConnectTimeout(c, options->connect_timeout) != QUARV_OK ||
        quarvContextUpdateCommandTimeout(c, options->command_timeout) != QUARV_OK) {
        __quarvSetError(c, QUARV_ERR_OOM, "Out of memory");
        return c;
    }

    if (options->type == QUARV_CONN_TCP) {
        quarvContextConnectBindTcp(c, options->endpoint.tcp.ip, options->endpoint.tcp.port,
                                   options->connect_timeout, options->endpoint.tcp.source_addr);
    } else if (options->type == QUARV_CONN_UNIX) {
        quarvContextConnectUnix(c, options->endpoint.unix_socket, options->connect_timeout);
    } else if (options->type == QUARV_CONN_USERFD) {
        // The descriptor is taken as already connected, and quarvFree will close it unless
        // quarvFreeKeepFd is used.
        c->fd = options->endpoint.fd;
        c->connection_type = QUARV_CONN_USERFD;
        c->flags |= QUARV_CONNECTED;
    } else {
        quarvFree(c);
        return nullptr;
    }

    if (options->command_timeout != nullptr && (c->flags & QUARV_BLOCK) && c->fd != QUARV_INVALID_FD) {
        quarvContextSetTimeout(c, *options->command_timeout);
    }
    return c;
}

quarvContext *quarvConnect(const char *ip, int port) {
    // Zeroed options mean blocking, no timeouts and automatic freeing of push messages. The other
    // connect wrappers start from the same defaults.
    quarvOptions options = {};
    QUARV_OPTIONS_SET_TCP(&options, ip, port);
    return quarvConnectWithOptions(&options);
}

quarvContext *quarvConnectWithTimeout(const char *ip, int port, const struct timeval tv) {
    quarvOptions options = {};
    QUARV_OPTIONS_SET_TCP(&options, ip, port);
    // Points at this function's own parameter, which lives until quarvConnectWithOptions returns.
    options.connect_timeout = &tv;
    return quarvConnectWithOptions(&options);
}

quarvContext *quarvConnectNonBlock(const char *ip, int port) {
    quarvOptions options = {};
    QUARV_OPTIONS_SET_TCP(&options, ip, port);
    options.options |= QUARV_OPT_NONBLOCK;
    return quarvConnectWithOptions(&options);
}

quarvContext *quarvConnectBindNonBlock(const char *ip, int port, const char *source_addr) {
    quarvOptions options = {};
    QUARV_OPTIONS_SET_TCP(&options, ip, port);
    options.endpoint.tcp.source_addr = source_addr;
    options.options |= QUARV_OPT_NONBLOCK;
    return quarvConnectWithOptions(&options);
}

quarvContext *quarvConnectBindNonBlockWithReuse(const char *ip, int port, const char *source_addr) {
    quarvOptions options = {};
    QUARV_OPTIONS_SET_TCP(&options, ip, port);
    options.endpoint.tcp.source_addr = source_addr;
    options.options |= QUARV_OPT_NONBLOCK | QUARV_OPT_REUSEADDR;
    return quarvConnectWithOptions(&options);
}

quarvContext *quarvConnectUnix(const char *path) {
    quarvOptions options = {};
    QUARV_OPTIONS_SET_UNIX(&options, path);
    return quarvConnectWithOptions(&options);
}

quarvContext *quarvConnectUnixWithTimeout(const char *path, const struct timeval tv) {
    quarvOptions options = {};
    QUARV_OPTIONS_SET_UNIX(&options, path);
    options.connect_timeout = &tv;
    return quarvConnectWithOptions(&options);
}

quarvContext *quarvConnectUnixNonBlock(const char *path) {
    quarvOptions options = {};
    QUARV_OPTIONS_SET_UNIX(&options, path);
    options.options |= QUARV_OPT_NONBLOCK;
    return quarvConnectWithOptions(&options);
}

quarvContext *quarvConnectFd(quarvFD fd) {
    quarvOptions options = {};
    options.type = QUARV_CONN_USERFD;
    options.endpoint.fd = fd;
    return quarvConnectWithOptions(&options);
}

// Refused for non-blocking contexts, and then without setting c->err, so the return value is the
// only sign.
int quarvSetTimeout(quarvContext *c, const struct timeval tv) {
    if (c->flags & QUARV_BLOCK) return quarvContextSetTimeout(c, tv);
    return QUARV_ERR;
}

int quarvEnableKeepAlive(quarvContext *c) {
    if (quarvKeepAlive(c, QUARV_KEEPALIVE_INTERVAL) != QUARV_OK) return QUARV_ERR;
    return QUARV_OK;
}

// Returns the previous handler so it can be restored. With a null handler push messages are no
// longer filtered out and arrive as ordinary replies.
quarvPushFn *quarvSetPushCallback(quarvContext *c, quarvPushFn *fn) {
    quarvPushFn *old = c->push_cb;
    c->push_cb = fn;
    return old;
}

void quarvPushAutoFree(void *privdata, void *reply) {
    (void)privdata;
    // A push handler owns the message it is given; nothing here frees it afterwards.
    freeReplyObject(reply);
}

// Does a single read and does not parse a reply. Zero bytes count as success, so a non-blocking
// caller sees no error when nothing has arrived.
int quarvBufferRead(quarvContext *c) {
    char buf[QUARV_READ_CHUNK];

    if (c->err) return QUARV_ERR;
    ssize_t nread = c->funcs->read(c, buf, sizeof(buf));
    if (nread < 0) return QUARV_ERR;
    if (nread > 0 && quarvReaderFeed(c->reader, buf, nread) != QUARV_OK) {
        // The reader keeps its own error state; copying it makes the context fail on later reads
        // and writes too.
        __quarvSetError(c, c->reader->err, c->reader->errstr);
        return QUARV_ERR;
    }
    return QUARV_OK;
}

// Makes at most one write, so callers loop until *done is 1. An empty buffer counts as done
// without touching the socket.
int quarvBufferWrite(quarvContext *c, int *done) {
    if (c->err) return QUARV_ERR;

    if (hi_sdslen(c->obuf) > 0) {
        ssize_t nwritten = c->funcs->write(c);
        if (nwritten < 0) return QUARV_ERR;
        if (nwritten > 0) {
            if (nwritten == (ssize_t)hi_sdslen(c->obuf)) {
                /* Start afresh so a large buffer does not stay allocated. */
                hisds fresh = hi_sdsempty();
                if (fresh == nullptr) goto oom;
                hi_sdsfree(c->obuf);
                // Replaced only after the new string exists, so obuf stays valid if that
                // allocation fails.
                c->obuf = fresh;
            } else if (hi_sdsrange(c->obuf, nwritten, -1) < 0) {
                goto oom;
            }
        }
    }
    if (done != nullptr) *done = (hi_sdslen(c->obuf) == 0);
    return QUARV_OK;
oom:
    __quarvSetError(c, QUARV_ERR_OOM, "Out of memory");
    return QUARV_ERR;
}

static bool quarvHandledPushReply(quarvContext *c, void *reply) {
    // Reads the type through a quarvReply cast, so the context's reader must produce quarvReply
    // objects, as quarvReaderCreate arranges.
    if (reply && c->push_cb && ((quarvReply *)reply)->type == QUARV_REPLY_PUSH) {
        c->push_cb(c->privdata, reply);
        return true;
    }
    return false;
}

int quarvGetReplyFromReader(quarvContext *c, void **reply) {
    // Success with a null *reply means the buffered bytes do not yet hold a whole reply.
    if (quarvReaderGetReply(c->reader, reply) == QUARV_ERR) {
        __quarvSetError(c, c->reader->err, c->reader->errstr);
        return QUARV_ERR;
    }
    return QUARV_OK;
}

/* Takes the next reply, handing push messages to the push handler on the way. */
static int quarvNextInBandReplyFromReader(quarvContext *c, void **reply) {
    // Several push messages may be queued ahead of the reply. A null reply is not a push, so the
    // loop also ends when the buffered data runs out.
    do {
        if (quarvGetReplyFromReader(c, reply) == QUARV_ERR) return QUARV_ERR;
    } while (quarvHandledPushReply(c, *reply));
    return QUARV_OK;
}

// Fetches one reply, so pipelining needs one call per appended command. Replies already buffered
// are returned without any I/O. A non-blocking context only gets that first look and may return
// success with a null reply.
int quarvGetReply(quarvContext *c, void **reply) {
    int wdone = 0;
    void *aux = nullptr;

    if (quarvGetReplyFromReader(c, &aux) == QUARV_ERR) return QUARV_ERR;

    if (aux == nullptr && (c->flags & QUARV_BLOCK)) {
        // Everything queued must be sent before waiting, or the server could be waiting for the
        // rest of a request while this side waits for its answer.
        do {
            if (quarvBufferWrite(c, &wdone) == QUARV_ERR) return QUARV_ERR;
        } while (!wdone);

        // A reply may span several reads, and a read may bring nothing but push messages, so this
        // repeats until a reply is complete.
        do {
            if (quarvBufferRead(c) == QUARV_ERR) return QUARV_ERR;
            if (quarvNextInBandReplyFromReader(c, &aux) == QUARV_ERR) return QUARV_ERR;
        } while (aux == nullptr);
    }

    if (reply != nullptr)
        *reply = aux;
    else
        freeReplyObject(aux);
    return QUARV_OK;
}

// Only queues the bytes; sending is left to quarvBufferWrite. The data is copied, so the caller
// keeps ownership of cmd.
int __quarvAppendCommand(quarvContext *c, const char *cmd, size_t len) {
    // The append may move the buffer, so obuf must be replaced by the result. It is left alone on
    // failure, and earlier commands remain queued.
    hisds newbuf = hi_sdscatlen(c->obuf, cmd, len);
    if (newbuf == nullptr) {
        __quarvSetError(c, QUARV_ERR_OOM, "Out of memory");
        return QUARV_ERR;
    }
    c->obuf = newbuf;
    return QUARV_OK;
}

int quarvAppendFormattedCommand(quarvContext *c, const char *cmd, size_t len) {
    return __quarvAppendCommand(c, cmd, len);
}

int quarvvAppendCommand(quarvContext *c, const char *format, va_list ap) {
    char *cmd;
    int len = quarvvFormatCommand(&cmd, format, ap);
    // cmd is set only on success, so neither error branch may free it.
    if (len == -1) {
        __quarvSetError(c, QUARV_ERR_OOM, "Out of memory");
        return QUARV_ERR;
    } else if (len == -2) {
        __quarvSetError(c, QUARV_ERR_OTHER, "Invalid format string");
        return QUARV_ERR;
    }
    if (__quarvAppendCommand(c, cmd, len) != QUARV_OK) {
        hi_free(cmd);
        return QUARV_ERR;
    }
    hi_free(cmd);
    return QUARV_OK;
}

int quarvAppendCommand(quarvContext *c, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    int ret = quarvvAppendCommand(c, format, ap);
    va_end(ap);
    return ret;
}

int quarvAppendCommandArgv(quarvContext *c, int argc, const char **argv, const size_t *argvlen) {
    hisds cmd;
    long long len = quarvFormatSdsCommandArgv(&cmd, argc, argv, argvlen);
    if (len == -1) {
        __quarvSetError(c, QUARV_ERR_OOM, "Out of memory");
        return QUARV_ERR;
    }
    if (__quarvAppendCommand(c, cmd, len) != QUARV_OK) {
        hi_sdsfree(cmd);
        return QUARV_ERR;
    }
    hi_sdsfree(cmd);
    return QUARV_OK;
}

// Null means either an error, with c->err set, or a non-blocking context whose command was merely
// queued.
static void *__quarvBlockForReply(quarvContext *c) {
    void *reply;
    if (c->flags & QUARV_BLOCK) {
        // Takes the next reply in the stream. If two appended commands are still unanswered,
        // quarvCommand would return the reply to the first of them, so earlier replies must be
        // fetched beforehand.
        if (quarvGetReply(c, &reply) != QUARV_OK) return nullptr;
        return reply;
    }
    return nullptr;
}

void *quarvvCommand(quarvContext *c, const char *format, va_list ap) {
    if (quarvvAppendCommand(c, format, ap) != QUARV_OK) return nullptr;
    return __quarvBlockForReply(c);
}

void *quarvCommand(quarvContext *c, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    void *reply = quarvvCommand(c, format, ap);
    va_end(ap);
    return reply;
}

// The caller owns the returned reply and frees it with freeReplyObject.
void *quarvCommandArgv(quarvContext *c, int argc, const char **argv, const size_t *argvlen) {
    if (quarvAppendCommandArgv(c, argc, argv, argvlen) != QUARV_OK) return nullptr;
    return __quarvBlockForReply(c);
}
