/*
 * Drives a non-blocking connection from event-loop handlers and matches incoming replies to the
 * callbacks waiting for them. Issuing a command appends its bytes to the output buffer, records
 * the callback in a queue or, for subscriptions, in a table, and arms the write event; the write
 * handler sends the buffer, and the read handler parses replies and dispatches them. Both handlers
 * first finish a pending connect. Flags on the shared context carry the state, and a teardown
 * asked for inside a callback waits until that callback returns. Callbacks still waiting at
 * teardown get a null reply.
 */
#include "async.h"

#include <strings.h>

#include <cerrno>
#include <cstring>

#include "alloc.h"
#include "hiassert.h"
#include "hidict.h"
#include "net.h"

int __quarvAppendCommand(quarvContext *c, const char *cmd, size_t len);

namespace {

using hiquarv::dict;
using hiquarv::dictEntry;

/* ---- Channel and pattern tables: hisds names -> owned copies of callback records ---- */

unsigned int callbackHash(const void *key) {
    return hiquarv::dictGenHashFunction((const unsigned char *)key, (int)hi_sdslen((hisds)key));
}

// The table stores a heap copy, so asyncCommand can pass a record from its stack. A failed
// allocation leaves a null value in the entry, which asyncCommand checks for after storing.
void *callbackValDup(void *privdata, const void *src) {
    (void)privdata;
    quarvCallback *dup = (quarvCallback *)hi_malloc(sizeof(*dup));
    if (dup == nullptr) return nullptr;
    memcpy(dup, src, sizeof(*dup));
    return dup;
}

// Returns nonzero for equal, the reverse of memcmp. Lengths are compared first, so "news" and
// "newsroom" (4 against 8) differ without reading the bytes, and memcmp never runs past the
// shorter name.
int callbackKeyCompare(void *privdata, const void *key1, const void *key2) {
    (void)privdata;
    size_t l1 = hi_sdslen((hisds)key1), l2 = hi_sdslen((hisds)key2);
    if (l1 != l2) return 0;
    return memcmp(key1, key2, l1) == 0;
}

void callbackKeyDestructor(void *privdata, void *key) {
    (void)privdata;
    hi_sdsfree((hisds)key);
}

void callbackValDestructor(void *privdata, void *val) {
    (void)privdata;
    hi_free(val);
}

// The null second slot means keys are not duplicated: the table takes over the sds string it is
// given and frees it with the entry. Values are copied in, and the copies are freed.
hiquarv::dictType callbackDict = {
    callbackHash, nullptr, callbackValDup, callbackKeyCompare, callbackKeyDestructor, callbackValDestructor,
};

/* ---- Callback queues ---- */

int pushCallback(quarvCallbackList *list, const quarvCallback *source) {
    quarvCallback *cb = (quarvCallback *)hi_malloc(sizeof(*cb));
    if (cb == nullptr) return QUARV_ERR_OOM;
    *cb = *source;
    cb->next = nullptr;
    if (list->head == nullptr) list->head = cb;
    if (list->tail != nullptr) list->tail->next = cb;
    list->tail = cb;
    return QUARV_OK;
}

// Copies the oldest record out before freeing its node, so the callback runs from the caller's
// copy. QUARV_ERR reports an empty list, which ends the draining loops.
int shiftCallback(quarvCallbackList *list, quarvCallback *target) {
    quarvCallback *cb = list->head;
    if (cb == nullptr) return QUARV_ERR;
    list->head = cb->next;
    // Without this reset the next pushCallback would write its link through the freed node.
    if (cb == list->tail) list->tail = nullptr;
    if (target != nullptr) *target = *cb;
    hi_free(cb);
    return QUARV_OK;
}

// The flag is up while fn runs, so quarvAsyncFree and quarvAsyncDisconnect called from it only
// record the request, and ac is still valid on return. The dispatch loop then checks QUARV_FREEING
// itself. A null fn means the reply is ignored.
void runCallback(quarvAsyncContext *ac, quarvCallback *cb, quarvReply *reply) {
    quarvContext *c = &ac->c;
    if (cb->fn != nullptr) {
        c->flags |= QUARV_IN_CALLBACK;
        cb->fn(ac, reply, cb->privdata);
        c->flags &= ~QUARV_IN_CALLBACK;
    }
}

void runPushCallback(quarvAsyncContext *ac, quarvReply *reply) {
    if (ac->push_cb) {
        ac->c.flags |= QUARV_IN_CALLBACK;
        ac->push_cb(ac, reply);
        ac->c.flags &= ~QUARV_IN_CALLBACK;
    }
}

void runConnectCallback(quarvAsyncContext *ac, int status) {
    if (ac->onConnect == nullptr) return;
    ac->c.flags |= QUARV_IN_CALLBACK;
    ac->onConnect(ac, status);
    ac->c.flags &= ~QUARV_IN_CALLBACK;
}

void copyError(quarvAsyncContext *ac) {
    if (!ac) return;
    quarvContext *c = &ac->c;
    ac->err = c->err;
    ac->errstr = c->errstr;
}

// Uses the connect timeout until QUARV_CONNECTED is set and the command timeout after that. A
// missing or zero timeout schedules nothing, but does not cancel a timer armed before.
void refreshTimeout(quarvAsyncContext *ac) {
    if (ac->ev.scheduleTimer == nullptr) return;
    quarvContext *c = &ac->c;
    struct timeval *tv = (c->flags & QUARV_CONNECTED) ? c->command_timeout : c->connect_timeout;
    if (tv != nullptr && (tv->tv_sec || tv->tv_usec)) ac->ev.scheduleTimer(ac->ev.data, *tv);
}

void cleanupEvents(quarvAsyncContext *ac) {
    if (ac->ev.cleanup) {
        void (*cleanup)(void *) = ac->ev.cleanup;
        ac->ev.cleanup = nullptr; /* at most once */
        cleanup(ac->ev.data);
    }
}

bool isAggregateReply(const quarvReply *r) {
    return r->type == QUARV_REPLY_ARRAY || r->type == QUARV_REPLY_MAP || r->type == QUARV_REPLY_SET ||
           r->type == QUARV_REPLY_PUSH;
}

/* "subscribe", "unsubscribe" or "message" (optionally after a 'p'), matched as prefixes over
 * the kind's whole length, of at least 7 bytes. */
bool isSubscriptionMessage(const quarvReply *reply) {
    if (reply->elements < 1 || reply->element == nullptr) return false;
    const quarvReply *kind = reply->element[0];
    if (kind == nullptr || kind->type != QUARV_REPLY_STRING || kind->len < 7) return false;
    const char *s = kind->str;
    size_t len = kind->len;
    if (s[0] == 'p' || s[0] == 'P') {
        s++;
        len--;
    }
    // A push kind such as "invalidate" (10 bytes) fails all three tests: it is too long for the
    // first and third and differs from "unsubscribe" in the second. "pmessage" has lost its 'p'
    // and matches the third with 7 bytes.
    return (len <= 9 && strncasecmp(s, "subscribe", len) == 0) ||
           (len <= 11 && strncasecmp(s, "unsubscribe", len) == 0) ||
           (len <= 7 && strncasecmp(s, "message", len) == 0);
}

// Such a push answers no request, so it must not use up a queued callback.
bool isSpontaneousPush(const quarvReply *reply) {
    return reply->type == QUARV_REPLY_PUSH && !isSubscriptionMessage(reply);
}

/* Finds the callback of a subscription reply. Returns true with *dstcb set when the name is
 * subscribed; false when no callback matches (the reply is then dropped). */
bool getSubscribeCallback(quarvAsyncContext *ac, quarvReply *reply, quarvCallback *dstcb) {
    quarvContext *c = &ac->c;
    if (reply->elements < 2 || reply->element == nullptr) return false;
    quarvReply *kind = reply->element[0], *name = reply->element[1];
    if (kind == nullptr || name == nullptr || kind->type != QUARV_REPLY_STRING ||
        name->type != QUARV_REPLY_STRING)
        return false;

    const char *stype = kind->str;
    size_t klen = kind->len;
    bool pvariant = (klen > 0 && (stype[0] == 'p' || stype[0] == 'P'));
    dict *callbacks = pvariant ? ac->sub.patterns : ac->sub.channels;
    if (pvariant) {
        stype++;
        klen--;
    }

    hisds sname = hi_sdsnewlen(name->str, name->len);
    if (sname == nullptr) {
        __quarvSetError(c, QUARV_ERR_OOM, "Out of memory");
        return false;
    }

    bool found = false;
    dictEntry *de = hiquarv::dictFind(callbacks, sname);
    if (de != nullptr) {
        quarvCallback *cb = (quarvCallback *)de->val;
        // Sending subscribe, unsubscribe, subscribe for one name in a row leaves pending_subs at
        // 2. The first confirmation makes it 1, the unsubscribe reply finds 1 and keeps the entry,
        // and the second confirmation makes it 0. The entry thus lives on for the later
        // subscription.
        if (klen == 9 && strncasecmp(stype, "subscribe", 9) == 0) cb->pending_subs -= 1;
        *dstcb = *cb;
        found = true;

        if (klen == 11 && strncasecmp(stype, "unsubscribe", 11) == 0) {
            /* An unsubscribe that overtakes an awaited confirmation keeps the entry. */
            if (cb->pending_subs == 0) hiquarv::dictDelete(callbacks, sname);
            // Subscribed mode ends only when the count in the reply is 0 and both tables are
            // empty; a name still awaiting its confirmation keeps the mode on.
            if (reply->elements >= 3 && reply->element[2] != nullptr &&
                reply->element[2]->type == QUARV_REPLY_INTEGER && reply->element[2]->integer == 0 &&
                ac->sub.channels->used == 0 && ac->sub.patterns->used == 0)
                c->flags &= ~QUARV_SUBSCRIBED;
        }
    }
    hi_sdsfree(sname);
    return found;
}

// Gives each subscribed name's callback a null reply, then frees the table with its keys and
// records. If no iterator can be allocated, the callbacks are skipped but the table is still
// released. The walk needs a table that does not change, which holds because asyncFree has already
// set QUARV_DISCONNECTING and asyncCommand then refuses new commands.
void runTableCallbacks(quarvAsyncContext *ac, dict *table) {
    hiquarv::dictIterator *it = hiquarv::dictGetIterator(table);
    if (it != nullptr) {
        dictEntry *de;
        while ((de = hiquarv::dictNext(it)) != nullptr) runCallback(ac, (quarvCallback *)de->val, nullptr);
        hiquarv::dictReleaseIterator(it);
    }
    hiquarv::dictRelease(table);
}

// Ends the life of ac: callers must return without touching ac or c again. Waiting callbacks go
// first, while the context is still whole; then the event hooks are cleaned up, the disconnect
// callback and the user data cleanup run, and the memory goes last.
void asyncFree(quarvAsyncContext *ac) {
    quarvContext *c = &ac->c;
    quarvCallback cb;
    // Read before the callbacks run, since one of them may call quarvAsyncFree and set the flag,
    // which would make a failure look like a requested close.
    bool requested = (c->flags & QUARV_FREEING) != 0;

    /* Callbacks that run from here on must not queue anything. */
    c->flags |= QUARV_DISCONNECTING;

    while (shiftCallback(&ac->replies, &cb) == QUARV_OK) runCallback(ac, &cb, nullptr);
    while (shiftCallback(&ac->sub.invalid, &cb) == QUARV_OK) runCallback(ac, &cb, nullptr);
    runTableCallbacks(ac, ac->sub.channels);
    ac->sub.channels = nullptr;
    runTableCallbacks(ac, ac->sub.patterns);
    ac->sub.patterns = nullptr;

    cleanupEvents(ac);

    if (ac->onDisconnect && (c->flags & QUARV_CONNECTED)) {
        int status = requested ? QUARV_OK : (ac->err == 0 ? QUARV_OK : QUARV_ERR);
        c->flags |= QUARV_IN_CALLBACK;
        ac->onDisconnect(ac, status);
        c->flags &= ~QUARV_IN_CALLBACK;
    }

    if (ac->dataCleanup) ac->dataCleanup(ac->data);

    quarvFree(c);
}

// Consumes c: on success it lives on inside the returned, possibly moved, allocation; on failure
// it is freed. Both tables are created before the realloc, so that nothing after it can fail.
quarvAsyncContext *asyncInitialize(quarvContext *c) {
    dict *channels = hiquarv::dictCreate(&callbackDict, nullptr);
    dict *patterns = hiquarv::dictCreate(&callbackDict, nullptr);
    if (channels == nullptr || patterns == nullptr) goto oom;
    {
        /* The context is plain data, so its allocation can simply be enlarged. */
        quarvAsyncContext *ac = (quarvAsyncContext *)hi_realloc(c, sizeof(quarvAsyncContext));
        if (ac == nullptr) goto oom;
        c = &ac->c;

        // A non-blocking connect may still be in progress; clearing the flag sends the first read
        // or write event through handleConnect.
        c->flags &= ~QUARV_CONNECTED;
        ac->err = 0;
        ac->errstr = nullptr;
        ac->data = nullptr;
        ac->dataCleanup = nullptr;
        memset(&ac->ev, 0, sizeof(ac->ev));
        ac->onConnect = nullptr;
        ac->onDisconnect = nullptr;
        ac->replies.head = nullptr;
        ac->replies.tail = nullptr;
        ac->saddr = nullptr;
        ac->addrlen = 0;
        ac->sub.invalid.head = nullptr;
        ac->sub.invalid.tail = nullptr;
        ac->sub.channels = channels;
        ac->sub.patterns = patterns;
        ac->push_cb = nullptr;
        return ac;
    }
oom:
    if (channels) hiquarv::dictRelease(channels);
    if (patterns) hiquarv::dictRelease(patterns);
    quarvFree(c);
    return nullptr;
}

/* Next bulk argument of a multibulk request: its bytes and the position after it. */
const char *nextArgument(const char *start, const char *end, const char **str, size_t *len) {
    // For "*2\r\n$9\r\nsubscribe\r\n$4\r\nnews\r\n" the first call skips to the '$', reads 9,
    // takes the 9 bytes after the line end and returns the position of "$4". The second call
    // yields "news" and returns end, so a third gives null.
    const char *p = start;
    if (p >= end) return nullptr;
    if (p[0] != '$') {
        p = (const char *)memchr(p, '$', end - p);
        if (p == nullptr) return nullptr;
    }
    char *eptr;
    long long l = strtoll(p + 1, &eptr, 10);
    if (l < 0 || eptr + 2 > end) return nullptr;
    const char *data = eptr + 2;
    if ((size_t)(end - data) < (size_t)l) return nullptr;
    *str = data;
    *len = (size_t)l;
    return data + l + 2;
}

// The public command functions all end here. Callbacks are queued in the same order as the bytes
// are appended, since a reply to an ordinary command is matched to its callback by position alone.
int asyncCommand(quarvAsyncContext *ac, quarvCallbackFn *fn, void *privdata, const char *cmd, size_t len) {
    quarvContext *c = &ac->c;
    const char *end = cmd + len;

    if (c->flags & (QUARV_DISCONNECTING | QUARV_FREEING)) return QUARV_ERR;

    quarvCallback cb = {nullptr, fn, 1, privdata};

    /* Append first; every failure below truncates the buffer back to this length. */
    size_t oldlen = hi_sdslen(c->obuf);
    if (__quarvAppendCommand(c, cmd, len) != QUARV_OK) return QUARV_ERR;
    // Growing the buffer may have moved it, so this reads c->obuf afresh and relies only on the
    // length. With 40 bytes queued before and 30 appended, it goes back to 40.
    auto undoAppend = [&]() {
        hi_sdssetlen(c->obuf, oldlen);
        c->obuf[oldlen] = '\0';
    };

    const char *cstr = nullptr, *astr;
    size_t clen = 0, alen;
    const char *p = nextArgument(cmd, end, &cstr, &clen);
    // A subscribe without names has nothing to store in a table, so it is handled below as an
    // ordinary command that gets one reply.
    bool hasnext = p != nullptr && p < end && p[0] == '$';
    bool pvariant = false;
    if (p != nullptr && clen > 0 && (cstr[0] == 'p' || cstr[0] == 'P')) {
        pvariant = true;
        cstr++;
        clen--;
    }

    if (p != nullptr && hasnext && clen == 9 && strncasecmp(cstr, "subscribe", 9) == 0) {
        c->flags |= QUARV_SUBSCRIBED;
        dict *table = pvariant ? ac->sub.patterns : ac->sub.channels;
        while ((p = nextArgument(p, end, &astr, &alen)) != nullptr) {
            hisds sname = hi_sdsnewlen(astr, alen);
            if (sname == nullptr) goto oom;
            dictEntry *existing = hiquarv::dictFind(table, sname);
            // Subscribing again adds to the awaited confirmations: a record with 1 pending is
            // replaced by one with 2, and the new fn and privdata then serve both.
            cb.pending_subs = existing ? ((quarvCallback *)existing->val)->pending_subs + 1 : 1;
            int added = hiquarv::dictReplace(table, sname, &cb);
            dictEntry *stored = hiquarv::dictFind(table, sname);
            if (!added) hi_sdsfree(sname); /* the table keeps its own key */
            if (stored == nullptr) goto oom;
            // The entry exists but copying the record failed. Later lookups read through val, so
            // such an entry must not stay in the table.
            if (stored->val == nullptr) {
                hiquarv::dictDelete(table, stored->key);
                goto oom;
            }
        }
    } else if (p != nullptr && clen == 11 && strncasecmp(cstr, "unsubscribe", 11) == 0) {
        /* Every unsubscribed name is answered by a reply of its own. */
        if (!(c->flags & QUARV_SUBSCRIBED)) {
            undoAppend();
            return QUARV_ERR;
        }
    } else if (p != nullptr && clen == 7 && strncasecmp(cstr, "monitor", 7) == 0) {
        c->flags |= QUARV_MONITORING;
        if (pushCallback(&ac->replies, &cb) != QUARV_OK) goto oom;
    } else {
        // In subscribed mode ordinary replies are told apart from subscription traffic by their
        // type, so the callbacks waiting for them are kept in a list of their own.
        quarvCallbackList *list = (c->flags & QUARV_SUBSCRIBED) ? &ac->sub.invalid : &ac->replies;
        if (pushCallback(list, &cb) != QUARV_OK) goto oom;
    }

    __quarvAsyncArmWrite(ac);
    return QUARV_OK;

oom:
    undoAppend();
    __quarvSetError(c, QUARV_ERR_OOM, "Out of memory");
    copyError(ac);
    return QUARV_ERR;
}

// QUARV_OK does not mean connected: the connect may still be pending, so callers check
// QUARV_CONNECTED as well. After QUARV_ERR, ac may already be freed and must not be used.
int handleConnect(quarvAsyncContext *ac) {
    quarvContext *c = &ac->c;
    int completed = 0;

    if (quarvCheckConnectDone(c, &completed) == QUARV_ERR) {
        quarvCheckSocketError(c);
        if (!c->err) __quarvSetError(c, QUARV_ERR_IO, "Connection failed");
        runConnectCallback(ac, QUARV_ERR);
        __quarvAsyncDisconnect(ac);
        return QUARV_ERR;
    }
    if (completed == 1) {
        if (c->connection_type == QUARV_CONN_TCP && quarvSetTcpNoDelay(c) == QUARV_ERR) {
            runConnectCallback(ac, QUARV_ERR);
            __quarvAsyncDisconnect(ac);
            return QUARV_ERR;
        }
        /* The connect callback runs before the context counts as connected. */
        runConnectCallback(ac, QUARV_OK);
        c->flags |= QUARV_CONNECTED;
        // The connect callback may have called quarvAsyncFree, which could only set the flag. With
        // QUARV_CONNECTED already set, asyncFree also reports the disconnect.
        if (c->flags & QUARV_FREEING) {
            asyncFree(ac);
            return QUARV_ERR;
        }
        return QUARV_OK;
    }
    return QUARV_OK;
}

} // namespace

void __quarvAsyncArmRead(quarvAsyncContext *ac) {
    refreshTimeout(ac);
    if (ac->ev.addRead) ac->ev.addRead(ac->ev.data);
}

void __quarvAsyncArmWrite(quarvAsyncContext *ac) {
    refreshTimeout(ac);
    if (ac->ev.addWrite) ac->ev.addWrite(ac->ev.data);
}

void __quarvAsyncDisarmWrite(quarvAsyncContext *ac) {
    if (ac->ev.delWrite) ac->ev.delWrite(ac->ev.data);
}

// Common end of the connection for failures and finished shutdowns. With QUARV_NO_AUTO_FREE the
// context survives with its event hooks cleaned up, and its owner must free it; otherwise ac is
// invalid on return.
void __quarvAsyncDisconnect(quarvAsyncContext *ac) {
    quarvContext *c = &ac->c;
    copyError(ac);
    if (ac->err != 0) {
        /* Callbacks run during the free must not queue commands. */
        c->flags |= QUARV_DISCONNECTING;
    }
    cleanupEvents(ac);
    if (!(c->flags & QUARV_NO_AUTO_FREE)) asyncFree(ac);
}

// Works on a copy, so the caller's options stay as given. The synchronous push handler is dropped
// and async_push_cb is used in its place. A non-null result can still carry an error, so check err
// before using it.
quarvAsyncContext *quarvAsyncConnectWithOptions(const quarvOptions *options) {
    quarvOptions myOptions = *options;
    myOptions.push_cb = nullptr;
    myOptions.options |= QUARV_OPT_NONBLOCK | QUARV_OPT_NO_PUSH_AUTOFREE;

    quarvContext *c = quarvConnectWithOptions(&myOptions);
    if (c == nullptr) return nullptr;

    quarvAsyncContext *ac = asyncInitialize(c);
    if (ac == nullptr) return nullptr;

    ac->push_cb = options->async_push_cb;
    copyError(ac);
    return ac;
}

quarvAsyncContext *quarvAsyncConnect(const char *ip, int port) {
    quarvOptions options = {};
    QUARV_OPTIONS_SET_TCP(&options, ip, port);
    return quarvAsyncConnectWithOptions(&options);
}

quarvAsyncContext *quarvAsyncConnectBind(const char *ip, int port, const char *source_addr) {
    quarvOptions options = {};
    QUARV_OPTIONS_SET_TCP(&options, ip, port);
    options.endpoint.tcp.source_addr = source_addr;
    return quarvAsyncConnectWithOptions(&options);
}

quarvAsyncContext *quarvAsyncConnectBindWithReuse(const char *ip, int port, const char *source_addr) {
    quarvOptions options = {};
    QUARV_OPTIONS_SET_TCP(&options, ip, port);
    options.options |= QUARV_OPT_REUSEADDR;
    options.endpoint.tcp.source_addr = source_addr;
    return quarvAsyncConnectWithOptions(&options);
}

quarvAsyncContext *quarvAsyncConnectUnix(const char *path) {
    quarvOptions options = {};
    QUARV_OPTIONS_SET_UNIX(&options, path);
    return quarvAsyncConnectWithOptions(&options);
}

int quarvAsyncSetConnectCallback(quarvAsyncContext *ac, quarvConnectCallback *fn) {
    if (ac->onConnect != nullptr) return QUARV_ERR;
    ac->onConnect = fn;
    /* A completed connect shows as writability. */
    __quarvAsyncArmWrite(ac);
    return QUARV_OK;
}

int quarvAsyncSetDisconnectCallback(quarvAsyncContext *ac, quarvDisconnectCallback *fn) {
    if (ac->onDisconnect != nullptr) return QUARV_ERR;
    ac->onDisconnect = fn;
    return QUARV_OK;
}

quarvAsyncPushFn *quarvAsyncSetPushCallback(quarvAsyncContext *ac, quarvAsyncPushFn *fn) {
    quarvAsyncPushFn *old = ac->push_cb;
    ac->push_cb = fn;
    return old;
}

int quarvAsyncSetTimeout(quarvAsyncContext *ac, struct timeval tv) {
    quarvContext *c = &ac->c;
    // Allocated on first use and overwritten in place afterwards. The new value applies from the
    // next time an event is armed; a zero timeval schedules no timer.
    if (c->command_timeout == nullptr) {
        c->command_timeout = (struct timeval *)hi_calloc(1, sizeof(tv));
        if (c->command_timeout == nullptr) {
            __quarvSetError(c, QUARV_ERR_OOM, "Out of memory");
            copyError(ac);
            return QUARV_ERR;
        }
    }
    *c->command_timeout = tv;
    return QUARV_OK;
}

void quarvAsyncFree(quarvAsyncContext *ac) {
    if (ac == nullptr) return;
    quarvContext *c = &ac->c;
    // Inside a callback only this flag is set; the code that ran the callback frees the context
    // once it returns.
    c->flags |= QUARV_FREEING;
    if (!(c->flags & QUARV_IN_CALLBACK)) asyncFree(ac);
}

void quarvAsyncDisconnect(quarvAsyncContext *ac) {
    quarvContext *c = &ac->c;
    c->flags |= QUARV_DISCONNECTING;
    /* An explicit disconnect always ends with the context freed. */
    c->flags &= ~QUARV_NO_AUTO_FREE;
    // With replies outstanding, the shutdown is left to quarvProcessCallbacks, which completes it
    // once the output is sent and the queue is empty. New commands are refused meanwhile.
    if (!(c->flags & QUARV_IN_CALLBACK) && ac->replies.head == nullptr) __quarvAsyncDisconnect(ac);
}

// Drains the complete replies from the input, dispatching each by the first rule that fits:
// spontaneous push, queued callback, stray error, subscription, monitor line. cb and have_cb live
// outside the loop because one MONITOR callback serves many lines in a pass. ac may be freed on
// return.
void quarvProcessCallbacks(quarvAsyncContext *ac) {
    quarvContext *c = &ac->c;
    quarvCallback cb = {};
    bool have_cb = false;
    void *reply = nullptr;

    while (1) {
        if (quarvGetReply(c, &reply) != QUARV_OK) {
            __quarvAsyncDisconnect(ac);
            return;
        }
        if (reply == nullptr) {
            if ((c->flags & QUARV_DISCONNECTING) && hi_sdslen(c->obuf) == 0 && ac->replies.head == nullptr) {
                __quarvAsyncDisconnect(ac);
                return;
            }
            /* Requeue the monitor callback for the next line; a pass that dispatched
             * nothing holds no record and queues none. */
            if ((c->flags & QUARV_MONITORING) && have_cb) {
                if (pushCallback(&ac->replies, &cb) != QUARV_OK) {
                    __quarvSetError(c, QUARV_ERR_OOM, "Out of memory");
                    __quarvAsyncDisconnect(ac);
                    return;
                }
            }
            break;
        }

        quarvReply *r = (quarvReply *)reply;
        if (isSpontaneousPush(r)) {
            runPushCallback(ac, r);
            freeReplyObject(r);
            if (c->flags & QUARV_FREEING) {
                asyncFree(ac);
                return;
            }
            continue;
        }

        if (ac->replies.head != nullptr) {
            /* Pending regular callbacks get their replies first, even when subscribed. */
            shiftCallback(&ac->replies, &cb);
            have_cb = true;
        } else if (r->type == QUARV_REPLY_ERROR) {
            /* An error nobody asked for, such as a refusal before any request: the
             * connection is over. */
            __quarvSetError(c, QUARV_ERR_OTHER, r->str);
            freeReplyObject(r);
            __quarvAsyncDisconnect(ac);
            return;
        } else if (c->flags & QUARV_SUBSCRIBED) {
            if (isAggregateReply(r)) {
                have_cb = getSubscribeCallback(ac, r, &cb);
            } else if (ac->sub.invalid.head != nullptr) {
                shiftCallback(&ac->sub.invalid, &cb);
                have_cb = true;
            } else {
                have_cb = false;
            }
        } else if (c->flags & QUARV_MONITORING) {
            /* The record still holds the monitor callback taken earlier in this pass. */
        } else {
            have_cb = false;
        }

        /* A reply without a callback of its own is dropped: it must never reach the
         * callback of an earlier request with that request's privdata. */
        if (!have_cb) cb = quarvCallback{};

        if (have_cb && cb.fn != nullptr) {
            runCallback(ac, &cb, r);
            freeReplyObject(r);
            if (c->flags & QUARV_FREEING) {
                asyncFree(ac);
                return;
            }
        } else {
            freeReplyObject(r);
        }
    }
}

void quarvAsyncRead(quarvAsyncContext *ac) {
    quarvContext *c = &ac->c;
    if (quarvBufferRead(c) == QUARV_ERR) {
        __quarvAsyncDisconnect(ac);
    } else {
        // Armed before dispatching, because the dispatch may free ac.
        __quarvAsyncArmRead(ac);
        quarvProcessCallbacks(ac);
    }
}

void quarvAsyncHandleRead(quarvAsyncContext *ac) {
    quarvContext *c = &ac->c;
    if (!(c->flags & QUARV_CONNECTED)) {
        if (handleConnect(ac) != QUARV_OK) return;
        if (!(c->flags & QUARV_CONNECTED)) return;
    }
    c->funcs->async_read(ac);
}

void quarvAsyncWrite(quarvAsyncContext *ac) {
    quarvContext *c = &ac->c;
    int done = 0;
    if (quarvBufferWrite(c, &done) == QUARV_ERR) {
        __quarvAsyncDisconnect(ac);
    } else {
        // Write interest stays on only while bytes remain; a writable socket with nothing to send
        // would otherwise keep waking the loop. Read interest is renewed either way, since replies
        // may follow.
        if (!done)
            __quarvAsyncArmWrite(ac);
        else
            __quarvAsyncDisarmWrite(ac);
        __quarvAsyncArmRead(ac);
    }
}

void quarvAsyncHandleWrite(quarvAsyncContext *ac) {
    quarvContext *c = &ac->c;
    if (!(c->flags & QUARV_CONNECTED)) {
        if (handleConnect(ac) != QUARV_OK) return;
        if (!(c->flags & QUARV_CONNECTED)) return;
    }
    c->funcs->async_write(ac);
}

void quarvAsyncHandleTimeout(quarvAsyncContext *ac) {
    quarvContext *c = &ac->c;
    quarvCallback cb;

    // A timer that fires with no reply outstanding is no failure. This also covers a subscriber
    // waiting for messages, whose callbacks sit in the tables and not in this queue.
    if ((c->flags & QUARV_CONNECTED) && ac->replies.head == nullptr) return; /* idle */

    if (!c->err) __quarvSetError(c, QUARV_ERR_TIMEOUT, "Timeout");
    if (!(c->flags & QUARV_CONNECTED)) runConnectCallback(ac, QUARV_ERR);
    while (shiftCallback(&ac->replies, &cb) == QUARV_OK) runCallback(ac, &cb, nullptr);
    __quarvAsyncDisconnect(ac);
}

int quarvvAsyncCommand(quarvAsyncContext *ac, quarvCallbackFn *fn, void *privdata, const char *format, va_list ap) {
    char *cmd;
    int len = quarvvFormatCommand(&cmd, format, ap);
    if (len < 0) return QUARV_ERR;
    int status = asyncCommand(ac, fn, privdata, cmd, len);
    // The bytes were copied into the output buffer, so the formatted command is freed here on
    // success and failure alike.
    hi_free(cmd);
    return status;
}

int quarvAsyncCommand(quarvAsyncContext *ac, quarvCallbackFn *fn, void *privdata, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    int status = quarvvAsyncCommand(ac, fn, privdata, format, ap);
    va_end(ap);
    return status;
}

int quarvAsyncCommandArgv(quarvAsyncContext *ac, quarvCallbackFn *fn, void *privdata, int argc, const char **argv,
                          const size_t *argvlen) {
    hisds cmd;
    long long len = quarvFormatSdsCommandArgv(&cmd, argc, argv, argvlen);
    if (len < 0) return QUARV_ERR;
    int status = asyncCommand(ac, fn, privdata, cmd, (size_t)len);
    hi_sdsfree(cmd);
    return status;
}

// cmd must already be in multibulk form, because asyncCommand finds its name and arguments through
// the '$' headers. It stays the caller's to free.
int quarvAsyncFormattedCommand(quarvAsyncContext *ac, quarvCallbackFn *fn, void *privdata, const char *cmd,
                               size_t len) {
    return asyncCommand(ac, fn, privdata, cmd, len);
}
