/*
 * Opens, tunes, reads, writes and closes the socket of a context, for TCP and Unix endpoints. Both
 * connect routines make the socket non-blocking, store the endpoint and timeout in the context so
 * that a reconnect can pass them back in, and save the peer address before connect(). A blocking
 * context then waits in poll(), confirms the result with a second connect() and goes back to
 * blocking mode; a non-blocking one may return with the handshake still running. Error details
 * travel through errno into the context, so the error helpers must run before another call changes
 * it.
 */
#include "net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "alloc.h"

// Marks the descriptor invalid after closing it, so a second call does nothing and cannot close an
// unrelated descriptor that was given the same number. Flags and the saved address stay as they
// are.
void quarvNetClose(quarvContext *c) {
    if (c && c->fd != QUARV_INVALID_FD) {
        close(c->fd);
        c->fd = QUARV_INVALID_FD;
    }
}

// Returns the byte count, 0 for "nothing now", or -1 with the context's error set. End of stream
// is turned into -1, so a caller can take 0 as a retry. bufcap must be above zero, because recv()
// with no room also returns 0 and would be taken for a closed connection.
ssize_t quarvNetRead(quarvContext *c, char *buf, size_t bufcap) {
    ssize_t nread = recv(c->fd, buf, bufcap, 0);
    if (nread == -1) {
        if ((errno == EWOULDBLOCK && !(c->flags & QUARV_BLOCK)) || (errno == EINTR)) {
            return 0; /* try again later */
        } else if (errno == ETIMEDOUT && (c->flags & QUARV_BLOCK)) {
            __quarvSetError(c, QUARV_ERR_TIMEOUT, "recv timeout");
            return -1;
        } else {
            // A null text makes the error setter use errno, so nothing may come between recv() and
            // this call. EWOULDBLOCK on a blocking context also lands here, as an I/O error rather
            // than a retry.
            __quarvSetError(c, QUARV_ERR_IO, nullptr);
            return -1;
        }
    } else if (nread == 0) {
        __quarvSetError(c, QUARV_ERR_EOF, "Server closed the connection");
        return -1;
    }
    return nread;
}

// Sends from the start of obuf and leaves the buffer untouched. The result may be less than its
// length, so the caller must drop exactly that many bytes before the next call; 0 means nothing
// was sent and the same bytes are to be tried again.
ssize_t quarvNetWrite(quarvContext *c) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE in
    // the host program.
    ssize_t nwritten = send(c->fd, c->obuf, hi_sdslen(c->obuf), MSG_NOSIGNAL);
    if (nwritten < 0) {
        if ((errno == EWOULDBLOCK && !(c->flags & QUARV_BLOCK)) || (errno == EINTR)) {
            return 0;
        }
        __quarvSetError(c, QUARV_ERR_IO, nullptr);
        return -1;
    }
    return nwritten;
}

/* "<prefix>: <errno text>", within the message size. */
static void __quarvSetErrorFromErrno(quarvContext *c, int type, const char *prefix) {
    int errorno = errno; /* snprintf may change errno */
    char buf[128] = {0};
    char ebuf[128];
    size_t len = 0;
    if (prefix != nullptr) len = snprintf(buf, sizeof(buf), "%s: ", prefix);
    // snprintf returns the length it wanted, which can exceed the buffer; the errno text is then
    // left out, because sizeof(buf) - len would wrap around. With "poll(2): " len is 9 and 119
    // bytes remain.
    if (len < sizeof(buf)) {
        // This is the GNU form of strerror_r: it returns the text, which need not be in ebuf, so
        // the returned pointer is the one to print.
        const char *msg = strerror_r(errorno, ebuf, sizeof(ebuf));
        snprintf(buf + len, sizeof(buf) - len, "%s", msg);
    }
    __quarvSetError(c, type, buf);
}

// Must run before bind() to have an effect on it. A failure closes the socket, so the caller must
// not use its own copy of the descriptor afterwards.
static int quarvSetReuseAddr(quarvContext *c) {
    int on = 1;
    if (setsockopt(c->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == -1) {
        __quarvSetErrorFromErrno(c, QUARV_ERR_IO, nullptr);
        quarvNetClose(c);
        return QUARV_ERR;
    }
    return QUARV_OK;
}

// Reads the current flags first so that only O_NONBLOCK changes. On failure the error is set and
// the socket already closed; callers just return.
static int quarvSetBlocking(quarvContext *c, int blocking) {
    int flags;
    if ((flags = fcntl(c->fd, F_GETFL)) == -1) {
        __quarvSetErrorFromErrno(c, QUARV_ERR_IO, "fcntl(F_GETFL)");
        quarvNetClose(c);
        return QUARV_ERR;
    }
    if (blocking)
        flags &= ~O_NONBLOCK;
    else
        flags |= O_NONBLOCK;
    if (fcntl(c->fd, F_SETFL, flags) == -1) {
        __quarvSetErrorFromErrno(c, QUARV_ERR_IO, "fcntl(F_SETFL)");
        quarvNetClose(c);
        return QUARV_ERR;
    }
    return QUARV_OK;
}

// Starts probing after `interval` idle seconds, then sends up to 3 probes a third of the interval
// apart. With 15 that is 15 s idle and probes every 5 s, so a dead peer is noticed after about 30
// s. Unlike the neighbouring setters, a failure leaves the socket open and keeps the options
// already set.
int quarvKeepAlive(quarvContext *c, int interval) {
    int val = 1;
    quarvFD fd = c->fd;

    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &val, sizeof(val)) == -1) {
        __quarvSetError(c, QUARV_ERR_OTHER, strerror(errno));
        return QUARV_ERR;
    }
    val = interval;
    if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &val, sizeof(val)) < 0) {
        __quarvSetError(c, QUARV_ERR_OTHER, strerror(errno));
        return QUARV_ERR;
    }
    val = interval / 3;
    // An interval below 3 divides to 0, which the kernel refuses as a probe gap.
    if (val == 0) val = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &val, sizeof(val)) < 0) {
        __quarvSetError(c, QUARV_ERR_OTHER, strerror(errno));
        return QUARV_ERR;
    }
    val = 3;
    if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &val, sizeof(val)) < 0) {
        __quarvSetError(c, QUARV_ERR_OTHER, strerror(errno));
        return QUARV_ERR;
    }
    return QUARV_OK;
}

int quarvSetTcpNoDelay(quarvContext *c) {
    int yes = 1;
    if (setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes)) == -1) {
        __quarvSetErrorFromErrno(c, QUARV_ERR_IO, "setsockopt(TCP_NODELAY)");
        quarvNetClose(c);
        return QUARV_ERR;
    }
    return QUARV_OK;
}

/* Milliseconds from a time value; -1 means no limit. */
static int quarvContextTimeoutMsec(quarvContext *c, long *result) {
    const struct timeval *timeout = c->connect_timeout;
    long msec = -1;

    if (timeout != nullptr) {
        // The upper bound on seconds keeps the multiplication below from overflowing a long. On
        // rejection the result is still written, as -1.
        if (timeout->tv_usec > 1000000 || timeout->tv_sec > (LONG_MAX - 999) / 1000 || timeout->tv_sec < 0 ||
            timeout->tv_usec < 0) {
            *result = msec;
            return QUARV_ERR;
        }
        // Microseconds round up, so a tiny limit does not become 0, which makes poll() return at
        // once: 1 s and 500 us gives 1000 + 1499 / 1000 = 1001 ms. A timeout of exactly zero does
        // stay 0.
        msec = (timeout->tv_sec * 1000) + ((timeout->tv_usec + 999) / 1000);
        // poll() takes an int, so longer waits are cut to INT_MAX milliseconds.
        if (msec < 0 || msec > INT_MAX) msec = INT_MAX;
    }
    *result = msec;
    return QUARV_OK;
}

// Finishes a connect() that returned -1, and reads that call's errno: it must be called with errno
// untouched. Only EINPROGRESS leads to a wait; other values are reported as the connection error.
// Each failure path sets the error and closes the socket.
static int quarvContextWaitReady(quarvContext *c, long msec) {
    struct pollfd wfd[1];
    wfd[0].fd = c->fd;
    wfd[0].events = POLLOUT;

    if (errno == EINPROGRESS) {
        int res;
        if ((res = poll(wfd, 1, (int)msec)) == -1) {
            __quarvSetErrorFromErrno(c, QUARV_ERR_IO, "poll(2)");
            quarvNetClose(c);
            return QUARV_ERR;
        } else if (res == 0) {
            // poll() does not set errno when time runs out, so it is set by hand to give the
            // message its text.
            errno = ETIMEDOUT;
            __quarvSetErrorFromErrno(c, QUARV_ERR_IO, nullptr);
            quarvNetClose(c);
            return QUARV_ERR;
        }
        // Writable means only that the attempt has ended, perhaps in failure, so the outcome is
        // checked before success is reported.
        int completed = 0;
        if (quarvCheckConnectDone(c, &completed) != QUARV_OK || completed == 0) {
            quarvCheckSocketError(c);
            /* A socket error of 0 still leaves no connection: never report success. */
            if (!c->err) __quarvSetError(c, QUARV_ERR_IO, "Connection failed");
            quarvNetClose(c);
            return QUARV_ERR;
        }
        return QUARV_OK;
    }

    __quarvSetErrorFromErrno(c, QUARV_ERR_IO, nullptr);
    quarvNetClose(c);
    return QUARV_ERR;
}

// Calls connect() again on the saved address to learn the state: EISCONN means the earlier attempt
// succeeded. QUARV_OK alone does not mean connected; the caller must test `completed`, which is
// not written on QUARV_ERR. The connect routines must have filled saddr and addrlen first. On
// failure errno still holds the cause, which quarvCheckSocketError can pick up.
int quarvCheckConnectDone(quarvContext *c, int *completed) {
    int rc = connect(c->fd, (const struct sockaddr *)c->saddr, c->addrlen);
    if (rc == 0) {
        *completed = 1;
        return QUARV_OK;
    }
    int error = errno;
    switch (error) {
    case EISCONN: *completed = 1; return QUARV_OK;
    case EALREADY:
    case EINPROGRESS:
    case EWOULDBLOCK: *completed = 0; return QUARV_OK;
    default: return QUARV_ERR;
    }
}

int quarvCheckSocketError(quarvContext *c) {
    int err = 0, errno_saved = errno;
    socklen_t errlen = sizeof(err);

    if (getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &errlen) == -1) {
        __quarvSetErrorFromErrno(c, QUARV_ERR_IO, "getsockopt(SO_ERROR)");
        return QUARV_ERR;
    }
    // The repeated connect() may already have consumed the socket's pending error, leaving
    // SO_ERROR at 0; the errno saved on entry then supplies the cause, such as ECONNREFUSED. A
    // leftover nonzero errno therefore counts as a failure here.
    if (err == 0) err = errno_saved;
    if (err) {
        errno = err;
        __quarvSetErrorFromErrno(c, QUARV_ERR_IO, nullptr);
        return QUARV_ERR;
    }
    return QUARV_OK;
}

// Sets the kernel's limits for receiving and sending; a zero time value means no limit. If the
// second call fails, the new receive limit stays in force.
int quarvContextSetTimeout(quarvContext *c, const struct timeval tv) {
    const void *to_ptr = &tv;
    size_t to_sz = sizeof(tv);
    if (setsockopt(c->fd, SOL_SOCKET, SO_RCVTIMEO, to_ptr, to_sz) == -1) {
        __quarvSetErrorFromErrno(c, QUARV_ERR_IO, "setsockopt(SO_RCVTIMEO)");
        return QUARV_ERR;
    }
    if (setsockopt(c->fd, SOL_SOCKET, SO_SNDTIMEO, to_ptr, to_sz) == -1) {
        __quarvSetErrorFromErrno(c, QUARV_ERR_IO, "setsockopt(SO_SNDTIMEO)");
        return QUARV_ERR;
    }
    return QUARV_OK;
}

// Copies the value into storage owned by the context, allocated at first use and then reused. Null
// keeps the present value, and the context's own pointer, as passed on a reconnect, needs no copy.
// A failed allocation returns QUARV_ERR without a message, so the caller must set one.
int quarvContextUpdateConnectTimeout(quarvContext *c, const struct timeval *timeout) {
    if (timeout == nullptr || c->connect_timeout == timeout) return QUARV_OK;
    if (c->connect_timeout == nullptr) {
        c->connect_timeout = (struct timeval *)hi_malloc(sizeof(*c->connect_timeout));
        if (c->connect_timeout == nullptr) return QUARV_ERR;
    }
    memcpy(c->connect_timeout, timeout, sizeof(*c->connect_timeout));
    return QUARV_OK;
}

// Follows the same rules as the connect timeout: null changes nothing, and the caller reports a
// failed allocation. It only stores the value; applying it to the socket is a separate step.
int quarvContextUpdateCommandTimeout(quarvContext *c, const struct timeval *timeout) {
    if (timeout == nullptr || c->command_timeout == timeout) return QUARV_OK;
    if (c->command_timeout == nullptr) {
        c->command_timeout = (struct timeval *)hi_malloc(sizeof(*c->command_timeout));
        if (c->command_timeout == nullptr) return QUARV_ERR;
    }
    memcpy(c->command_timeout, timeout, sizeof(*c->command_timeout));
    return QUARV_OK;
}

// Resolves the host, then tries its addresses in order until one connects or, for a non-blocking
// context, starts to. An unreachable host moves on to the next address, while most other connect
// errors end the whole attempt.
static int _quarvContextConnectTcp(quarvContext *c, const char *addr, int port, const struct timeval *timeout,
                                   const char *source_addr) {
    quarvFD s;
    int rv;
    char _port[6];
    struct addrinfo hints, *servinfo, *bservinfo, *p, *b;
    int blocking = (c->flags & QUARV_BLOCK);
    int reuseaddr = (c->flags & QUARV_REUSEADDR);
    int reuses = 0;
    long timeout_msec = -1;

    servinfo = nullptr;
    c->connection_type = QUARV_CONN_TCP;
    c->tcp.port = port;

    /* The host may be the stored copy itself (reconnecting). */
    if (c->tcp.host != addr) {
        hi_free(c->tcp.host);
        c->tcp.host = hi_strdup(addr);
        if (c->tcp.host == nullptr) goto oom;
    }

    if (timeout) {
        if (quarvContextUpdateConnectTimeout(c, timeout) == QUARV_ERR) goto oom;
    } else {
        // No timeout given means wait without limit, so one stored by an earlier connect must not
        // linger.
        hi_free(c->connect_timeout);
        c->connect_timeout = nullptr;
    }

    if (quarvContextTimeoutMsec(c, &timeout_msec) != QUARV_OK) {
        __quarvSetError(c, QUARV_ERR_IO, "Invalid timeout specified");
        goto error;
    }

    if (source_addr == nullptr) {
        hi_free(c->tcp.source_addr);
        c->tcp.source_addr = nullptr;
    } else if (c->tcp.source_addr != source_addr) {
        hi_free(c->tcp.source_addr);
        c->tcp.source_addr = hi_strdup(source_addr);
        if (c->tcp.source_addr == nullptr) goto oom;
    }

    // Six bytes hold five digits and the NUL, enough for 65535.
    snprintf(_port, 6, "%d", port);
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;

    /* IPv4 first, IPv6 only when that fails, so a connect never waits on an unreachable
     * IPv6 route. */
    if ((rv = getaddrinfo(c->tcp.host, _port, &hints, &servinfo)) != 0) {
        hints.ai_family = AF_INET6;
        if ((rv = getaddrinfo(addr, _port, &hints, &servinfo)) != 0) {
            __quarvSetError(c, QUARV_ERR_OTHER, gai_strerror(rv));
            return QUARV_ERR;
        }
    }
    for (p = servinfo; p != nullptr; p = p->ai_next) {
    addrretry:
        if ((s = socket(p->ai_family, p->ai_socktype, p->ai_protocol)) == QUARV_INVALID_FD) continue;

        // The helpers below work on c->fd and close it on failure, so the context must hold the
        // descriptor before they run.
        c->fd = s;
        if (quarvSetBlocking(c, 0) != QUARV_OK) goto error;
        if (c->tcp.source_addr) {
            int bound = 0;
            // Reusing the hints ties the source address to the family that resolved the host: an
            // IPv6 source cannot be used once the host resolved to IPv4.
            if ((rv = getaddrinfo(c->tcp.source_addr, nullptr, &hints, &bservinfo)) != 0) {
                char buf[128];
                snprintf(buf, sizeof(buf), "Can't get addr: %s", gai_strerror(rv));
                __quarvSetError(c, QUARV_ERR_OTHER, buf);
                goto error;
            }
            if (reuseaddr) {
                if (quarvSetReuseAddr(c) != QUARV_OK) {
                    freeaddrinfo(bservinfo);
                    goto error;
                }
            }
            for (b = bservinfo; b != nullptr; b = b->ai_next) {
                if (bind(s, b->ai_addr, b->ai_addrlen) != -1) {
                    bound = 1;
                    break;
                }
            }
            freeaddrinfo(bservinfo);
            if (!bound) {
                char buf[128];
                snprintf(buf, sizeof(buf), "Can't bind socket: %s", strerror(errno));
                __quarvSetError(c, QUARV_ERR_OTHER, buf);
                goto error;
            }
        }

        hi_free(c->saddr);
        // The address is copied because the resolver's list is freed on return, while a later
        // quarvCheckConnectDone still needs it.
        c->saddr = (struct sockaddr *)hi_malloc(p->ai_addrlen);
        if (c->saddr == nullptr) goto oom;
        memcpy(c->saddr, p->ai_addr, p->ai_addrlen);
        c->addrlen = p->ai_addrlen;

        if (connect(s, p->ai_addr, p->ai_addrlen) == -1) {
            if (errno == EHOSTUNREACH) {
                quarvNetClose(c);
                continue;
            } else if (errno == EINPROGRESS) {
                if (blocking) goto wait_for_ready;
                /* The handshake completes later; the asynchronous layer confirms it. */
            } else if (errno == EADDRNOTAVAIL && reuseaddr) {
                // Each retry closes the socket and goes back for a new one, bound afresh, to the
                // same address. The count is not reset between addresses: nine failures are
                // retried and the tenth is reported.
                if (++reuses >= QUARV_CONNECT_RETRIES) {
                    /* Out of attempts: report it, never return a silent non-connection. */
                    __quarvSetErrorFromErrno(c, QUARV_ERR_IO, nullptr);
                    quarvNetClose(c);
                    goto error;
                }
                quarvNetClose(c);
                goto addrretry;
            } else {
            wait_for_ready:
                // Errors other than those handled above enter here too, and are reported from
                // errno without a wait. A non-blocking connect in progress skips this block, so
                // TCP_NODELAY is not set for it here.
                if (quarvContextWaitReady(c, timeout_msec) != QUARV_OK) goto error;
                if (quarvSetTcpNoDelay(c) != QUARV_OK) goto error;
            }
        }
        // Blocking mode returns only now, because the timed wait needed a connect() that does not
        // block.
        if (blocking && quarvSetBlocking(c, 1) != QUARV_OK) goto error;

        // For a non-blocking context this flag says only that the attempt was started.
        c->flags |= QUARV_CONNECTED;
        rv = QUARV_OK;
        goto end;
    }
    // The list ran out: each address either got no socket or was unreachable.
    if (p == nullptr) {
        char buf[128];
        snprintf(buf, sizeof(buf), "Can't create socket: %s", strerror(errno));
        __quarvSetError(c, QUARV_ERR_OTHER, buf);
        goto error;
    }

// Falls through to the error and end labels, so the resolver's list is released on this path as
// well. Jumps from before the lookup arrive with servinfo still null.
oom:
    __quarvSetError(c, QUARV_ERR_OOM, "Out of memory");
error:
    rv = QUARV_ERR;
end:
    if (servinfo) freeaddrinfo(servinfo);
    return rv;
}

// Passing a null source also clears one stored by an earlier bound connect.
int quarvContextConnectTcp(quarvContext *c, const char *addr, int port, const struct timeval *timeout) {
    return _quarvContextConnectTcp(c, addr, port, timeout, nullptr);
}

int quarvContextConnectBindTcp(quarvContext *c, const char *addr, int port, const struct timeval *timeout,
                               const char *source_addr) {
    return _quarvContextConnectTcp(c, addr, port, timeout, source_addr);
}

// Works like the TCP path without name lookup, source binding or retries: there is one address and
// one attempt.
int quarvContextConnectUnix(quarvContext *c, const char *path, const struct timeval *timeout) {
    int blocking = (c->flags & QUARV_BLOCK);
    struct sockaddr_un *sa;
    long timeout_msec = -1;

    if ((c->fd = socket(AF_UNIX, SOCK_STREAM, 0)) < 0) {
        __quarvSetErrorFromErrno(c, QUARV_ERR_IO, nullptr);
        return QUARV_ERR;
    }
    if (quarvSetBlocking(c, 0) != QUARV_OK) return QUARV_ERR;

    c->connection_type = QUARV_CONN_UNIX;
    if (c->unix_sock.path != path) {
        hi_free(c->unix_sock.path);
        c->unix_sock.path = hi_strdup(path);
        if (c->unix_sock.path == nullptr) goto oom;
    }

    if (timeout) {
        if (quarvContextUpdateConnectTimeout(c, timeout) == QUARV_ERR) goto oom;
    } else {
        hi_free(c->connect_timeout);
        c->connect_timeout = nullptr;
    }

    if (quarvContextTimeoutMsec(c, &timeout_msec) != QUARV_OK) {
        __quarvSetError(c, QUARV_ERR_IO, "Invalid timeout specified");
        quarvNetClose(c);
        return QUARV_ERR;
    }

    /* A path that does not fit sun_path is refused: cutting it would connect to a
     * different socket than the one asked for. */
    if (strlen(path) >= sizeof(sa->sun_path)) {
        // No system call has failed here, so errno is set by hand for the message. On Linux
        // sun_path has 108 bytes, so a path of up to 107 fits with its NUL.
        errno = ENAMETOOLONG;
        __quarvSetErrorFromErrno(c, QUARV_ERR_IO, nullptr);
        quarvNetClose(c);
        return QUARV_ERR;
    }

    // Allocated before the old address is freed, so running out of memory leaves saddr valid.
    sa = (struct sockaddr_un *)hi_calloc(1, sizeof(struct sockaddr_un));
    if (sa == nullptr) goto oom;
    hi_free(c->saddr);
    c->saddr = (struct sockaddr *)sa;
    c->addrlen = sizeof(struct sockaddr_un);
    sa->sun_family = AF_UNIX;
    memcpy(sa->sun_path, path, strlen(path) + 1);
    if (connect(c->fd, (struct sockaddr *)sa, sizeof(*sa)) == -1) {
        // Only a non-blocking attempt in progress is left to finish later. Other errors, such as
        // ENOENT for a missing socket file, go to the wait routine, which reports them and closes
        // the socket.
        if (errno == EINPROGRESS && !blocking) {
            /* completes later */
        } else {
            if (quarvContextWaitReady(c, timeout_msec) != QUARV_OK) return QUARV_ERR;
        }
    }

    if (blocking && quarvSetBlocking(c, 1) != QUARV_OK) return QUARV_ERR;

    c->flags |= QUARV_CONNECTED;
    return QUARV_OK;
oom:
    __quarvSetError(c, QUARV_ERR_OOM, "Out of memory");
    return QUARV_ERR;
}
