/*
 * Parses a byte stream into replies, one top-level reply at a time. Fed bytes are appended to buf;
 * quarvReaderGetReply then runs processItem until the top-level item is complete or the bytes run
 * out. Position in nested aggregates lives in the task stack, with ridx as the current depth, so a
 * reply cut anywhere resumes on the next call. Inside the parser QUARV_ERR means either "need more
 * bytes" or a real failure, and r->err tells them apart. A real failure drops the buffer and the
 * partial reply, and the reader then refuses further work.
 */
#include "read.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "alloc.h"
#include "hiquarv.h"

static void __quarvReaderSetErrorOOM(quarvReader *r) { __quarvReaderSetError(r, QUARV_ERR_OOM, "Out of memory"); }

// Puts the reader in its final failed state. Nested objects were stored in their parents by the
// create functions, so just the root goes to freeObject. buf is null afterwards, which is why
// feeding and parsing test r->err before they touch it.
void __quarvReaderSetError(quarvReader *r, int type, const char *str) {
    if (r->reply != nullptr && r->fn && r->fn->freeObject) {
        r->fn->freeObject(r->reply);
        r->reply = nullptr;
    }
    hi_sdsfree(r->buf);
    r->buf = nullptr;
    r->pos = r->len = 0;
    r->ridx = -1;
    r->err = type;
    size_t len = strlen(str);
    // Cuts the message to 127 bytes so that the terminator still fits in errstr.
    len = len < (sizeof(r->errstr) - 1) ? len : (sizeof(r->errstr) - 1);
    memcpy(r->errstr, str, len);
    r->errstr[len] = '\0';
}

/* Shows a byte inside double quotes, escaped so the message stays printable. */
static size_t chrtos(char *buf, size_t size, char byte) {
    size_t len = 0;
    switch (byte) {
    case '\\':
    case '"': len = snprintf(buf, size, "\"\\%c\"", byte); break;
    case '\n': len = snprintf(buf, size, "\"\\n\""); break;
    case '\r': len = snprintf(buf, size, "\"\\r\""); break;
    case '\t': len = snprintf(buf, size, "\"\\t\""); break;
    case '\a': len = snprintf(buf, size, "\"\\a\""); break;
    case '\b': len = snprintf(buf, size, "\"\\b\""); break;
    default:
        // isprint is undefined for negative values, and char may be signed, hence the cast.
        if (isprint((unsigned char)byte))
            len = snprintf(buf, size, "\"%c\"", byte);
        else
            len = snprintf(buf, size, "\"\\x%02x\"", (unsigned char)byte);
        break;
    }
    return len;
}

static void __quarvReaderSetErrorProtocolByte(quarvReader *r, char byte) {
    // The longest form, such as "\xff" with its quotes, takes 6 characters and a terminator, so 8
    // bytes hold it.
    char cbuf[8], sbuf[128];
    chrtos(cbuf, sizeof(cbuf), byte);
    snprintf(sbuf, sizeof(sbuf), "Protocol error, got %s as reply type byte", cbuf);
    __quarvReaderSetError(r, QUARV_ERR_PROTOCOL, sbuf);
}

/* Strict decimal: optional '-', then "0" or [1-9][0-9]*, within the signed 64-bit range.
 * No '+', blanks, leading zeros or "-0". */
static int string2ll(const char *s, size_t slen, long long *value) {
    const char *p = s;
    size_t plen = 0;
    int negative = 0;
    unsigned long long v;

    if (slen == 0) return QUARV_ERR;
    // Zero is accepted here alone; the first-digit test below wants 1 to 9, which is what rejects
    // "05" and "-0".
    if (slen == 1 && p[0] == '0') {
        if (value != nullptr) *value = 0;
        return QUARV_OK;
    }
    if (p[0] == '-') {
        negative = 1;
        p++;
        plen++;
        if (plen == slen) return QUARV_ERR;
    }
    if (p[0] >= '1' && p[0] <= '9') {
        v = p[0] - '0';
        p++;
        plen++;
    } else {
        return QUARV_ERR;
    }
    while (plen < slen && p[0] >= '0' && p[0] <= '9') {
        // Both overflow tests come before the arithmetic they protect. For 18446744073709551616, v
        // reaches 1844674407370955161 and passes this one, becomes ...1610 after the
        // multiplication, and fails the next because 6 more would pass ULLONG_MAX.
        if (v > (ULLONG_MAX / 10)) return QUARV_ERR;
        v *= 10;
        if (v > (ULLONG_MAX - (p[0] - '0'))) return QUARV_ERR;
        v += p[0] - '0';
        p++;
        plen++;
    }
    // The loop stopped at a byte that is not a digit, as in "12a".
    if (plen < slen) return QUARV_ERR;
    if (negative) {
        // The limit is LLONG_MAX + 1, built without negating LLONG_MIN, which would overflow. So
        // -9223372036854775808 is accepted and one less is not.
        if (v > ((unsigned long long)(-(LLONG_MIN + 1)) + 1)) return QUARV_ERR;
        if (value != nullptr) *value = (long long)(0ULL - v);
    } else {
        if (v > (unsigned long long)LLONG_MAX) return QUARV_ERR;
        if (value != nullptr) *value = (long long)v;
    }
    return QUARV_OK;
}

/* The first "\r\n"; a lone '\r' is part of the line. */
static char *seekNewline(char *s, size_t len) {
    char *ret;
    if (len < 2) return nullptr;
    // Leaves the last byte out of the search so that ret[1] stays inside the buffer. A '\r' at the
    // very end is therefore not matched until the byte after it arrives.
    len--;
    while ((ret = (char *)memchr(s, '\r', len)) != nullptr) {
        if (ret[1] == '\n') break;
        ret++;
        // ret is already past the lone '\r', so len shrinks by everything skipped. In "a\rb\r\n"
        // len goes from 4 to 2, which covers "b\r".
        len -= ret - s;
        s = ret;
    }
    return ret;
}

/* Consumes and returns the next line (without its end), or null when it has not arrived. */
static char *readLine(quarvReader *r, int *_len) {
    char *p = r->buf + r->pos;
    char *s = seekNewline(p, r->len - r->pos);
    if (s != nullptr) {
        int len = (int)(s - (r->buf + r->pos));
        // Skips the line and its two end bytes: for ":42\r\n" with pos at 1, len is 2 and pos
        // becomes 5. The returned pointer still refers to r->buf, so it is valid until the buffer
        // is next changed.
        r->pos += len + 2;
        if (_len) *_len = len;
        return p;
    }
    return nullptr;
}

// Called after an item is complete. It pops each aggregate whose last child this was, then readies
// the same task slot for the next sibling; popping the root leaves ridx at -1, the sign of a full
// reply. With "*2\r\n*1\r\n:1\r\n:2\r\n", finishing :1 at depth 2 pops to depth 1, where idx goes
// from 0 to 1; finishing :2 pops down to -1.
static void moveToNextTask(quarvReader *r) {
    while (r->ridx >= 0) {
        if (r->ridx == 0) {
            r->ridx--;
            return;
        }
        quarvReadTask *cur = r->task[r->ridx];
        quarvReadTask *prv = r->task[r->ridx - 1];
        if (cur->idx == prv->elements - 1) {
            r->ridx--;
        } else {
            cur->type = -1;
            cur->elements = -1;
            cur->idx++;
            return;
        }
    }
}

// Handles the types that fit on one line. If the line is incomplete it returns QUARV_ERR with
// r->err unset; the type stays in the task, so the next call comes straight back here.
static int processLineItem(quarvReader *r) {
    quarvReadTask *cur = r->task[r->ridx];
    void *obj;
    char *p;
    int len;

    if ((p = readLine(r, &len)) == nullptr) return QUARV_ERR;

    if (cur->type == QUARV_REPLY_INTEGER) {
        long long v;
        if (r->fn && r->fn->createInteger) {
            if (string2ll(p, len, &v) == QUARV_ERR) {
                __quarvReaderSetError(r, QUARV_ERR_PROTOCOL, "Bad integer value");
                return QUARV_ERR;
            }
            obj = r->fn->createInteger(cur, v);
        } else {
            // Without a create function the value is not checked, and the type code stands in for
            // the object. Type codes start at 1, so this is not mistaken for the null that signals
            // a failed allocation below.
            obj = (void *)QUARV_REPLY_INTEGER;
        }
    } else if (cur->type == QUARV_REPLY_DOUBLE) {
        char buf[326], *eptr;
        double d;
        if (r->fn && r->fn->createDouble) {
            if ((size_t)len >= sizeof(buf)) {
                __quarvReaderSetError(r, QUARV_ERR_PROTOCOL, "Double value is too large");
                return QUARV_ERR;
            }
            // strtod needs a terminated string, so the line is copied out. Requiring eptr to reach
            // the end then rejects trailing text such as "1.5x".
            memcpy(buf, p, len);
            buf[len] = '\0';
            if (len == 3 && strcasecmp(buf, "inf") == 0) {
                d = INFINITY;
            } else if (len == 4 && strcasecmp(buf, "-inf") == 0) {
                d = -INFINITY;
            } else {
                d = strtod(buf, &eptr);
                /* strtod accepts "nan" itself, so NaN is refused explicitly. */
                if (buf[0] == '\0' || eptr != &buf[len] || std::isnan(d)) {
                    __quarvReaderSetError(r, QUARV_ERR_PROTOCOL, "Bad double value");
                    return QUARV_ERR;
                }
            }
            // The original text goes along with the number, so a create function can keep the
            // digits exactly as received.
            obj = r->fn->createDouble(cur, d, buf, len);
        } else {
            obj = (void *)QUARV_REPLY_DOUBLE;
        }
    } else if (cur->type == QUARV_REPLY_NIL) {
        if (r->fn && r->fn->createNil)
            obj = r->fn->createNil(cur);
        else
            obj = (void *)QUARV_REPLY_NIL;
    } else if (cur->type == QUARV_REPLY_BOOL) {
        // Any line that does not begin with t or T counts as false, the empty line included.
        int bval = len > 0 && (p[0] == 't' || p[0] == 'T');
        if (r->fn && r->fn->createBool)
            obj = r->fn->createBool(cur, bval);
        else
            obj = (void *)QUARV_REPLY_BOOL;
    } else {
        /* Status and error lines are passed as they are. */
        if (r->fn && r->fn->createString)
            obj = r->fn->createString(cur, p, len);
        else
            obj = (void *)(intptr_t)(cur->type);
    }

    if (obj == nullptr) {
        __quarvReaderSetErrorOOM(r);
        return QUARV_ERR;
    }
    // Must come before moveToNextTask, which changes ridx. Nested objects are not recorded here
    // because the create function has already linked them to the parent.
    if (r->ridx == 0) r->reply = obj;
    moveToNextTask(r);
    return QUARV_OK;
}

// Reads a length line and its payload as one unit. pos does not move until all of it is present,
// so after a partial arrival the length line is found and parsed again. For "$5\r\nhello\r\n" with
// pos at 1, bytelen is 3, need is 3 + 5 + 2 = 10, and pos ends at 11.
static int processBulkItem(quarvReader *r) {
    quarvReadTask *cur = r->task[r->ridx];
    void *obj = nullptr;
    char *p = r->buf + r->pos;
    char *s = seekNewline(p, r->len - r->pos);
    long long len;
    unsigned long bytelen;
    int success = 0;

    if (s == nullptr) return QUARV_ERR;
    bytelen = s - p + 2; /* length line and its end */
    if (string2ll(p, bytelen - 2, &len) == QUARV_ERR) {
        __quarvReaderSetError(r, QUARV_ERR_PROTOCOL, "Bad bulk string length");
        return QUARV_ERR;
    }
    // The second test matters just where size_t is narrower than long long.
    if (len < -1 || (LLONG_MAX > SIZE_MAX && len > (long long)SIZE_MAX)) {
        __quarvReaderSetError(r, QUARV_ERR_PROTOCOL, "Bulk string length out of range");
        return QUARV_ERR;
    }

    // A length of -1 is the null string: it has no payload and no second line end, so bytelen
    // already covers it.
    if (len == -1) {
        if (r->fn && r->fn->createNil)
            obj = r->fn->createNil(cur);
        else
            obj = (void *)QUARV_REPLY_NIL;
        success = 1;
    } else {
        /* The payload and the two bytes after it must all be here. */
        if ((unsigned long long)len > (unsigned long long)(SIZE_MAX - bytelen - 2)) {
            __quarvReaderSetError(r, QUARV_ERR_PROTOCOL, "Bulk string length out of range");
            return QUARV_ERR;
        }
        // Cannot wrap, because the check above bounded len by what is left of SIZE_MAX.
        size_t need = bytelen + (size_t)len + 2;
        if (r->pos + need <= r->len) {
            // s points at the '\r' of the length line, so the payload starts at s + 2 and s[5] is
            // its fourth byte. In "txt:abc" that is the ':' after the three-letter type. The
            // prefix is not removed: createString receives it with the text.
            if (cur->type == QUARV_REPLY_VERB && (len < 4 || s[2 + 3] != ':')) {
                __quarvReaderSetError(r, QUARV_ERR_PROTOCOL,
                                      "Verbatim string 4 bytes of content type are missing or incorrectly encoded.");
                return QUARV_ERR;
            }
            if (r->fn && r->fn->createString)
                obj = r->fn->createString(cur, s + 2, (size_t)len);
            else
                obj = (void *)(intptr_t)cur->type;
            success = 1;
            bytelen = need;
        }
    }

    if (success) {
        if (obj == nullptr) {
            __quarvReaderSetErrorOOM(r);
            return QUARV_ERR;
        }
        r->pos += bytelen;
        if (r->ridx == 0) r->reply = obj;
        moveToNextTask(r);
        return QUARV_OK;
    }
    return QUARV_ERR;
}

/* Adds QUARV_READER_STACK_STEP tasks. The pointer array itself grows geometrically so a
 * very deep reply does not cost a reallocation per step. */
static int quarvReaderGrow(quarvReader *r) {
    // With 9 slots at the start, growth to 18 and 27 tasks gives 18 and 36 slots, and the step to
    // 36 tasks needs no reallocation.
    int newlen = r->tasks + QUARV_READER_STACK_STEP;
    if (newlen > r->task_slots) {
        int slots = r->task_slots * 2;
        if (slots < newlen) slots = newlen;
        // Only the pointer array may move. The tasks are separate allocations, so parent links and
        // pointers to tasks held by callers stay valid.
        quarvReadTask **aux = (quarvReadTask **)hi_realloc(r->task, sizeof(*r->task) * slots);
        if (aux == nullptr) goto oom;
        r->task = aux;
        r->task_slots = slots;
    }
    // r->tasks counts each task as it is made, so after a failure quarvReaderFree releases exactly
    // those that exist.
    for (; r->tasks < newlen; r->tasks++) {
        r->task[r->tasks] = (quarvReadTask *)hi_calloc(1, sizeof(**r->task));
        if (r->task[r->tasks] == nullptr) goto oom;
    }
    return QUARV_OK;
oom:
    __quarvReaderSetErrorOOM(r);
    return QUARV_ERR;
}

// Reads an aggregate's header line and, if it has children, pushes a task for the first one. The
// aggregate itself is finished later, by moveToNextTask after its last child.
static int processAggregateItem(quarvReader *r) {
    quarvReadTask *cur = r->task[r->ridx];
    void *obj;
    char *p;
    long long elements;
    int root = 0, len;

    // A child would need the slot at ridx + 1, so room is made before anything is consumed.
    if (r->ridx == r->tasks - 1) {
        if (quarvReaderGrow(r) == QUARV_ERR) return QUARV_ERR;
        cur = r->task[r->ridx];
    }

    if ((p = readLine(r, &len)) == nullptr) return QUARV_ERR;

    if (string2ll(p, len, &elements) == QUARV_ERR) {
        __quarvReaderSetError(r, QUARV_ERR_PROTOCOL, "Bad multi-bulk length");
        return QUARV_ERR;
    }
    // Remembered now because both ways of continuing below change ridx.
    root = (r->ridx == 0);
    // The bound of LLONG_MAX / 2 keeps the doubling for maps from overflowing.
    if (elements < -1 || (r->maxelements > 0 && elements > r->maxelements) ||
        (LLONG_MAX > SIZE_MAX && elements > (long long)SIZE_MAX) || elements > LLONG_MAX / 2) {
        __quarvReaderSetError(r, QUARV_ERR_PROTOCOL, "Multi-bulk length out of range");
        return QUARV_ERR;
    }

    if (elements == -1) {
        if (r->fn && r->fn->createNil)
            obj = r->fn->createNil(cur);
        else
            obj = (void *)QUARV_REPLY_NIL;
        if (obj == nullptr) {
            __quarvReaderSetErrorOOM(r);
            return QUARV_ERR;
        }
        moveToNextTask(r);
    } else {
        // Keys and values are separate children: "%2" is followed by four items.
        if (cur->type == QUARV_REPLY_MAP) elements *= 2;
        if (r->fn && r->fn->createArray)
            obj = r->fn->createArray(cur, (size_t)elements);
        else
            obj = (void *)(intptr_t)cur->type;
        if (obj == nullptr) {
            __quarvReaderSetErrorOOM(r);
            return QUARV_ERR;
        }
        // An aggregate with children stays on the stack while they are read; an empty one is
        // complete at once and is treated like a scalar.
        if (elements > 0) {
            cur->elements = elements;
            cur->obj = obj;
            r->ridx++;
            quarvReadTask *next = r->task[r->ridx];
            next->type = -1;
            next->elements = -1;
            next->idx = 0;
            next->obj = nullptr;
            next->parent = cur;
            next->privdata = r->privdata;
        } else {
            moveToNextTask(r);
        }
    }
    if (root) r->reply = obj;
    return QUARV_OK;
}

static int processItem(quarvReader *r) {
    quarvReadTask *cur = r->task[r->ridx];

    // The type byte is consumed once and kept in the task. A non-negative type means an earlier
    // call ran out of bytes after it, so parsing goes on with the body.
    if (cur->type < 0) {
        if (r->pos >= r->len) return QUARV_ERR;
        char c = r->buf[r->pos++];
        switch (c) {
        case '-': cur->type = QUARV_REPLY_ERROR; break;
        case '+': cur->type = QUARV_REPLY_STATUS; break;
        case ':': cur->type = QUARV_REPLY_INTEGER; break;
        case ',': cur->type = QUARV_REPLY_DOUBLE; break;
        case '_': cur->type = QUARV_REPLY_NIL; break;
        case '$': cur->type = QUARV_REPLY_STRING; break;
        case '*': cur->type = QUARV_REPLY_ARRAY; break;
        case '%': cur->type = QUARV_REPLY_MAP; break;
        case '~': cur->type = QUARV_REPLY_SET; break;
        case '#': cur->type = QUARV_REPLY_BOOL; break;
        case '=': cur->type = QUARV_REPLY_VERB; break;
        case '>': cur->type = QUARV_REPLY_PUSH; break;
        default: __quarvReaderSetErrorProtocolByte(r, c); return QUARV_ERR;
        }
    }

    switch (cur->type) {
    case QUARV_REPLY_ERROR:
    case QUARV_REPLY_STATUS:
    case QUARV_REPLY_INTEGER:
    case QUARV_REPLY_DOUBLE:
    case QUARV_REPLY_NIL:
    case QUARV_REPLY_BOOL: return processLineItem(r);
    case QUARV_REPLY_STRING:
    case QUARV_REPLY_VERB: return processBulkItem(r);
    // The remaining types are array, map, set and push, which share one layout.
    default: return processAggregateItem(r);
    }
}

quarvReader *quarvReaderCreateWithFunctions(quarvReplyObjectFunctions *fn) {
    // Zeroed memory lets the oom path hand a half-built reader to quarvReaderFree.
    quarvReader *r = (quarvReader *)hi_calloc(1, sizeof(quarvReader));
    if (r == nullptr) return nullptr;

    r->buf = hi_sdsempty();
    if (r->buf == nullptr) goto oom;
    r->task = (quarvReadTask **)hi_calloc(QUARV_READER_STACK_STEP, sizeof(*r->task));
    if (r->task == nullptr) goto oom;
    r->task_slots = QUARV_READER_STACK_STEP;
    for (; r->tasks < QUARV_READER_STACK_STEP; r->tasks++) {
        r->task[r->tasks] = (quarvReadTask *)hi_calloc(1, sizeof(**r->task));
        if (r->task[r->tasks] == nullptr) goto oom;
    }

    r->fn = fn;
    r->maxbuf = QUARV_READER_MAX_BUF;
    r->maxelements = QUARV_READER_MAX_ARRAY_ELEMENTS;
    r->ridx = -1;
    return r;
oom:
    quarvReaderFree(r);
    return nullptr;
}

// Accepts null, and also a reader in the error state, whose buf is null. A reply still being built
// belongs to the reader and is freed with it.
void quarvReaderFree(quarvReader *r) {
    if (r == nullptr) return;
    if (r->reply != nullptr && r->fn && r->fn->freeObject) r->fn->freeObject(r->reply);
    if (r->task) {
        for (int i = 0; i < r->tasks; i++) hi_free(r->task[i]);
        hi_free(r->task);
    }
    hi_sdsfree(r->buf);
    hi_free(r);
}

// Copies the bytes into the reader without parsing them, so the caller may reuse its own buffer at
// once. Empty input is accepted and changes nothing.
int quarvReaderFeed(quarvReader *r, const char *buf, size_t len) {
    if (r->err) return QUARV_ERR;
    if (buf == nullptr || len < 1) return QUARV_OK;

    /* Release a buffer grown by one large reply once that reply has been consumed. */
    if (r->len == 0 && r->maxbuf != 0 && hi_sdsavail(r->buf) > r->maxbuf) {
        // The new string is made before the old one goes, so on failure r->buf is still valid for
        // the error path to free.
        hisds fresh = hi_sdsempty();
        if (fresh == nullptr) goto oom;
        hi_sdsfree(r->buf);
        r->buf = fresh;
        r->pos = 0;
    }
    {
        hisds newbuf = hi_sdscatlen(r->buf, buf, len);
        if (newbuf == nullptr) goto oom;
        r->buf = newbuf;
        r->len = hi_sdslen(r->buf);
    }
    return QUARV_OK;
oom:
    __quarvReaderSetErrorOOM(r);
    return QUARV_ERR;
}

// QUARV_OK with a null *reply means the reply is not complete yet; feed more and call again. With
// a non-null *reply, ownership passes to the caller. As one feed may hold several replies, call
// until null comes back.
int quarvReaderGetReply(quarvReader *r, void **reply) {
    if (reply != nullptr) *reply = nullptr;
    if (r->err) return QUARV_ERR;
    if (r->len == 0) return QUARV_OK;

    // Idle, so a new top-level item starts. Any other ridx means a partial reply is resumed with
    // its tasks untouched.
    if (r->ridx == -1) {
        r->task[0]->type = -1;
        r->task[0]->elements = -1;
        r->task[0]->idx = -1;
        r->task[0]->obj = nullptr;
        r->task[0]->parent = nullptr;
        r->task[0]->privdata = r->privdata;
        r->ridx = 0;
    }

    while (r->ridx >= 0)
        if (processItem(r) != QUARV_OK) break;

    // The loop also stops when bytes run out, and that is not an error.
    if (r->err) return QUARV_ERR;

    /* Cut consumed bytes only once enough have piled up, so small replies do not each
     * move the rest of the buffer. */
    if (r->pos >= 1024) {
        // With 1500 bytes held and pos at 1100, the last 400 move to the front. No task keeps a
        // pointer into buf, so a partial reply survives the move.
        if (hi_sdsrange(r->buf, r->pos, -1) < 0) return QUARV_ERR;
        r->pos = 0;
        r->len = hi_sdslen(r->buf);
    }

    if (r->ridx == -1) {
        if (reply != nullptr) {
            *reply = r->reply;
        } else if (r->reply != nullptr && r->fn && r->fn->freeObject) {
            // The caller passed no place for the reply, so it is dropped here instead of leaking.
            r->fn->freeObject(r->reply);
        }
        // The reader gives up the pointer, so a later error or quarvReaderFree does not free an
        // object it no longer owns.
        r->reply = nullptr;
    }
    return QUARV_OK;
}
