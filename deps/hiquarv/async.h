/* Asynchronous contexts: non-blocking connections driven by an event loop.
 *
 * The caller binds hooks (`ev`) through which the library asks its loop to watch the
 * socket and arm a timer; the loop calls quarvAsyncHandleRead/Write/Timeout back. Commands
 * are queued with a callback and privdata and answered in request order. Subscribed
 * channels and patterns keep their callbacks in two private tables and receive every
 * confirmation and message for their name; MONITOR keeps one callback for every line.
 * Push messages that are not subscription traffic go to `push_cb`.
 *
 * A reply passed to a callback belongs to the library and is freed when the callback
 * returns. A reply that no callback is waiting for is freed, never handed to another
 * request's callback.
 *
 * Threading: a context belongs to the thread of its event loop; callbacks run there,
 * inside the event handlers. QUARV_IN_CALLBACK defers a free or disconnect requested
 * from inside a callback until it returns. There are no locks.
 */
#ifndef HIQUARV_ASYNC_H
#define HIQUARV_ASYNC_H

#include "hiquarv.h"

namespace hiquarv {
struct dict;
}

struct quarvAsyncContext;

typedef void(quarvCallbackFn)(quarvAsyncContext *, void *, void *);

struct quarvCallback {
    quarvCallback *next;
    quarvCallbackFn *fn;
    int pending_subs; /* subscribe confirmations still awaited for this name */
    void *privdata;
};

struct quarvCallbackList {
    quarvCallback *head, *tail;
};

typedef void(quarvDisconnectCallback)(const quarvAsyncContext *, int status);
typedef void(quarvConnectCallback)(const quarvAsyncContext *, int status);
typedef void(quarvTimerCallback)(void *timer, void *privdata);

/* Plain data only: created by enlarging the allocation of a quarvContext. */
struct quarvAsyncContext {
    quarvContext c; /* first, so the async context can stand for the context */

    int err;
    char *errstr; /* points into c.errstr */

    void *data;
    void (*dataCleanup)(void *privdata);

    /* Arming an armed event and disarming a disarmed one must do nothing; delRead is never
     * called; cleanup is called at most once. */
    struct {
        void *data;
        void (*addRead)(void *privdata);
        void (*delRead)(void *privdata);
        void (*addWrite)(void *privdata);
        void (*delWrite)(void *privdata);
        void (*cleanup)(void *privdata);
        void (*scheduleTimer)(void *privdata, struct timeval tv);
    } ev;

    quarvDisconnectCallback *onDisconnect;
    quarvConnectCallback *onConnect;

    quarvCallbackList replies;

    struct sockaddr *saddr; /* unused by the library */
    size_t addrlen;

    struct {
        quarvCallbackList invalid;
        hiquarv::dict *channels;
        hiquarv::dict *patterns;
    } sub;

    quarvAsyncPushFn *push_cb;
};

quarvAsyncContext *quarvAsyncConnectWithOptions(const quarvOptions *options);
quarvAsyncContext *quarvAsyncConnect(const char *ip, int port);
quarvAsyncContext *quarvAsyncConnectBind(const char *ip, int port, const char *source_addr);
quarvAsyncContext *quarvAsyncConnectBindWithReuse(const char *ip, int port, const char *source_addr);
quarvAsyncContext *quarvAsyncConnectUnix(const char *path);
/* Bind the event hooks first: success arms a write event. */
int quarvAsyncSetConnectCallback(quarvAsyncContext *ac, quarvConnectCallback *fn);
int quarvAsyncSetDisconnectCallback(quarvAsyncContext *ac, quarvDisconnectCallback *fn);
quarvAsyncPushFn *quarvAsyncSetPushCallback(quarvAsyncContext *ac, quarvAsyncPushFn *fn);
int quarvAsyncSetTimeout(quarvAsyncContext *ac, struct timeval tv);
void quarvAsyncDisconnect(quarvAsyncContext *ac);
void quarvAsyncFree(quarvAsyncContext *ac);

void quarvAsyncHandleRead(quarvAsyncContext *ac);
void quarvAsyncHandleWrite(quarvAsyncContext *ac);
void quarvAsyncHandleTimeout(quarvAsyncContext *ac);
void quarvAsyncRead(quarvAsyncContext *ac);
void quarvAsyncWrite(quarvAsyncContext *ac);
void quarvProcessCallbacks(quarvAsyncContext *ac);

int quarvvAsyncCommand(quarvAsyncContext *ac, quarvCallbackFn *fn, void *privdata, const char *format, va_list ap);
int quarvAsyncCommand(quarvAsyncContext *ac, quarvCallbackFn *fn, void *privdata, const char *format, ...);
int quarvAsyncCommandArgv(quarvAsyncContext *ac, quarvCallbackFn *fn, void *privdata, int argc, const char **argv,
                          const size_t *argvlen);
int quarvAsyncFormattedCommand(quarvAsyncContext *ac, quarvCallbackFn *fn, void *privdata, const char *cmd,
                               size_t len);

/* Event arming shared with the TLS layer. */
void __quarvAsyncArmRead(quarvAsyncContext *ac);
void __quarvAsyncArmWrite(quarvAsyncContext *ac);
void __quarvAsyncDisarmWrite(quarvAsyncContext *ac);
void __quarvAsyncDisconnect(quarvAsyncContext *ac);

#endif
