/* hiquarv: the client protocol library.
 *
 * Blocking and non-blocking connections to a server over TCP, Unix sockets or a caller's
 * descriptor (TLS in hiquarv_ssl.h, event-loop contexts in async.h), command formatting
 * into multibulk requests, and reply objects built by the incremental reader (read.h).
 * The library uses nothing of the server's code: it has its own strings (hisds.h) and
 * allocator hooks (alloc.h).
 *
 * Conventions: functions return QUARV_OK / QUARV_ERR or a pointer that is null on
 * failure, and leave an error code (QUARV_ERR_*) and a message of at most 127 bytes in
 * the context's `err` and `errstr`. A connect function returns a context also when the
 * connection failed: callers must test `err`. A reply handed out by a blocking call
 * belongs to the caller (freeReplyObject).
 *
 * Thread safety: a context is used by one thread at a time; there are no locks. The
 * context struct is plain data (the asynchronous layer enlarges its allocation with
 * realloc), so it must never gain members with constructors or destructors.
 */
#ifndef HIQUARV_HIQUARV_H
#define HIQUARV_HIQUARV_H

#include <sys/socket.h>
#include <sys/time.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "alloc.h"
#include "hisds.h"
#include "read.h"

/* Context flags. 0x100 is not used. */
#define QUARV_BLOCK 0x1
#define QUARV_CONNECTED 0x2
#define QUARV_DISCONNECTING 0x4
#define QUARV_FREEING 0x8
#define QUARV_IN_CALLBACK 0x10
#define QUARV_SUBSCRIBED 0x20
#define QUARV_MONITORING 0x40
#define QUARV_REUSEADDR 0x80
#define QUARV_NO_AUTO_FREE 0x200

#define QUARV_KEEPALIVE_INTERVAL 15 /* seconds */
#define QUARV_CONNECT_RETRIES 10    /* attempts to one address under address reuse */
#define QUARV_READ_CHUNK (1024 * 16)

/* A reply. Aggregates (array, map, set, push) own `element`; strings, status, error,
 * verbatim and double replies own `str`. `str` of an aggregate is always null. */
struct quarvReply {
    int type;
    long long integer; /* integer value; 1 or 0 for a bool */
    double dval;
    size_t len;        /* length of str; left 0 for a double */
    char *str;         /* NUL-terminated, binary-safe copy of the text */
    char vtype[4];     /* verbatim content type, such as "txt" */
    size_t elements;   /* children; a map's keys and values alternate */
    quarvReply **element;
};

quarvReader *quarvReaderCreate(void);

/* Frees a reply and everything under it without recursion, so no nesting depth can
 * exhaust the stack. Null is ignored. */
void freeReplyObject(void *reply);

/* printf-style: %s text, %b pointer+size_t (binary-safe), %% and the printf integer and
 * floating conversions. Arguments never split: a %s text with spaces stays one argument.
 * Returns the request length, -1 on null target or out of memory, -2 for an invalid
 * format (quarvFormatCommand reports both as -1). */
int quarvvFormatCommand(char **target, const char *format, va_list ap);
int quarvFormatCommand(char **target, const char *format, ...);
long long quarvFormatCommandArgv(char **target, int argc, const char **argv, const size_t *argvlen);
long long quarvFormatSdsCommandArgv(hisds *target, int argc, const char **argv, const size_t *argvlen);
void quarvFreeCommand(char *cmd);
void quarvFreeSdsCommand(hisds cmd);

enum quarvConnectionType {
    QUARV_CONN_TCP = 0,
    QUARV_CONN_UNIX = 1,
    QUARV_CONN_USERFD = 2,
};

typedef int quarvFD;
#define QUARV_INVALID_FD -1

struct quarvContext;
struct quarvAsyncContext;

typedef void(quarvPushFn)(void *, void *);
typedef void(quarvAsyncPushFn)(quarvAsyncContext *, void *);

/* The context's I/O table: plain sockets or TLS. */
struct quarvContextFuncs {
    void (*free_privctx)(void *);
    void (*async_read)(quarvAsyncContext *);
    void (*async_write)(quarvAsyncContext *);
    ssize_t (*read)(quarvContext *, char *, size_t);
    ssize_t (*write)(quarvContext *);
};

extern quarvContextFuncs quarvContextDefaultFuncs;

#define QUARV_OPT_NONBLOCK 0x1
#define QUARV_OPT_REUSEADDR 0x2
#define QUARV_OPT_NOAUTOFREE 0x4
#define QUARV_OPT_NO_PUSH_AUTOFREE 0x8

struct quarvOptions {
    int type; /* quarvConnectionType */
    int options;
    const struct timeval *connect_timeout;
    const struct timeval *command_timeout;
    union {
        struct {
            const char *source_addr;
            const char *ip;
            int port;
        } tcp;
        const char *unix_socket;
        quarvFD fd;
    } endpoint;
    void *privdata;
    void (*free_privdata)(void *);
    quarvPushFn *push_cb;
    quarvAsyncPushFn *async_push_cb;
};

#define QUARV_OPTIONS_SET_TCP(opts, ip_, port_)                                           \
    do {                                                                                 \
        (opts)->type = QUARV_CONN_TCP;                                                   \
        (opts)->endpoint.tcp.ip = ip_;                                                   \
        (opts)->endpoint.tcp.port = port_;                                               \
    } while (0)
#define QUARV_OPTIONS_SET_UNIX(opts, path)                                                \
    do {                                                                                 \
        (opts)->type = QUARV_CONN_UNIX;                                                  \
        (opts)->endpoint.unix_socket = path;                                             \
    } while (0)

struct quarvContext {
    const quarvContextFuncs *funcs;

    int err;
    char errstr[128];
    quarvFD fd;
    int flags;
    hisds obuf;
    quarvReader *reader;

    enum quarvConnectionType connection_type;
    struct timeval *connect_timeout;
    struct timeval *command_timeout;

    struct {
        char *host;
        char *source_addr;
        int port;
    } tcp;

    struct {
        char *path;
    } unix_sock;

    struct sockaddr *saddr;
    size_t addrlen;

    void *privdata;
    void (*free_privdata)(void *);

    void *privctx; /* TLS state */

    quarvPushFn *push_cb;
};

quarvContext *quarvConnectWithOptions(const quarvOptions *options);
quarvContext *quarvConnect(const char *ip, int port);
quarvContext *quarvConnectWithTimeout(const char *ip, int port, const struct timeval tv);
quarvContext *quarvConnectNonBlock(const char *ip, int port);
quarvContext *quarvConnectBindNonBlock(const char *ip, int port, const char *source_addr);
quarvContext *quarvConnectBindNonBlockWithReuse(const char *ip, int port, const char *source_addr);
quarvContext *quarvConnectUnix(const char *path);
quarvContext *quarvConnectUnixWithTimeout(const char *path, const struct timeval tv);
quarvContext *quarvConnectUnixNonBlock(const char *path);
quarvContext *quarvConnectFd(quarvFD fd);
int quarvReconnect(quarvContext *c);

quarvPushFn *quarvSetPushCallback(quarvContext *c, quarvPushFn *fn);
/* Blocking contexts only; not stored, so it does not survive quarvReconnect. */
int quarvSetTimeout(quarvContext *c, const struct timeval tv);
int quarvEnableKeepAlive(quarvContext *c);
void quarvPushAutoFree(void *privdata, void *reply);
void quarvFree(quarvContext *c);
quarvFD quarvFreeKeepFd(quarvContext *c);
int quarvBufferRead(quarvContext *c);
int quarvBufferWrite(quarvContext *c, int *done);

int quarvGetReply(quarvContext *c, void **reply);
int quarvGetReplyFromReader(quarvContext *c, void **reply);

int quarvAppendFormattedCommand(quarvContext *c, const char *cmd, size_t len);
int quarvvAppendCommand(quarvContext *c, const char *format, va_list ap);
int quarvAppendCommand(quarvContext *c, const char *format, ...);
int quarvAppendCommandArgv(quarvContext *c, int argc, const char **argv, const size_t *argvlen);

void *quarvvCommand(quarvContext *c, const char *format, va_list ap);
void *quarvCommand(quarvContext *c, const char *format, ...);
void *quarvCommandArgv(quarvContext *c, int argc, const char **argv, const size_t *argvlen);

/* text null: type must be QUARV_ERR_IO and the message is errno's text. */
void __quarvSetError(quarvContext *c, int type, const char *str);

#endif
