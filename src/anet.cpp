/*
 * Opens TCP and Unix stream sockets for connecting, listening and accepting, sets their options,
 * turns addresses into text and does timed reads and writes. The TCP connect and listen entry
 * points are thin wrappers that pick a family or flags for one shared connect routine and one
 * shared server routine, while the Unix ones build their own address, and both kinds of server
 * bind and listen through anetListen. The timed calls try the read or write first, wait in aeWait
 * if bytes are still missing, then check the clock, and line reading is built on the exact-size
 * read. Failure details travel through the caller's buffer and errno, so several cleanup paths
 * save errno around close.
 */
#include "anet.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ae.h"

namespace {

// Cuts a message that is longer than the buffer and does nothing for a null one, so callers pass
// err on unchecked. The separate declaration carries the format attribute, which lets the compiler
// check the arguments against fmt.
void anetSetError(char *err, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void anetSetError(char *err, const char *fmt, ...) {
    if (!err) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err, ANET_ERR_LEN, fmt, ap);
    va_end(ap);
}

// Deadlines run on the monotonic clock, so a step of the wall clock cannot stretch or cut
// a timeout.
long long nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The cast comes before the multiplication so that the product is computed in 64 bits. 12 s
    // and 345678901 ns give 12345.
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The option's name in what is used only for the error text. The descriptor stays open on failure,
// since it belongs to the caller.
int setSockOptInt(char *err, int fd, int level, int opt, int val, const char *what) {
    if (setsockopt(fd, level, opt, &val, sizeof(val)) == -1) {
        anetSetError(err, "setsockopt %s: %s", what, strerror(errno));
        return ANET_ERR;
    }
    return ANET_OK;
}

int setSockTimeout(char *err, int fd, int opt, long long ms, const char *what) {
    struct timeval tv;
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. Zero
    // gives an all-zero timeval, which for these options means no timeout at all.
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    if (setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof(tv)) == -1) {
        anetSetError(err, "setsockopt %s: %s", what, strerror(errno));
        return ANET_ERR;
    }
    return ANET_OK;
}

// Fills a Unix socket address, refusing a path that does not fit rather than cutting it:
// a cut path would name a different file.
bool fillUnixAddr(struct sockaddr_un *sa, const char *path) {
    memset(sa, 0, sizeof(*sa));
    sa->sun_family = AF_LOCAL;
    const size_t cch = strlen(path);
    // A path of exactly the array's size is refused too, because one byte must remain for the
    // terminator. That byte is already zero from the memset, and anetUnixServer relies on it when
    // it hands sun_path to chmod.
    if (cch >= sizeof(sa->sun_path)) {
        errno = ENAMETOOLONG;
        return false;
    }
    memcpy(sa->sun_path, path, cch);
    return true;
}

// Walks the resolved addresses until one connects, or in non-blocking mode until one starts
// connecting. Failure to make a socket or to connect moves on to the next address; failure to set
// an option or bind the source ends the walk. The caller owns the returned descriptor.
int anetTcpGenericConnect(char *err, const char *addr, int port, const char *source_addr, int flags) {
    int s = ANET_ERR, rv;
    char portstr[6];
    struct addrinfo hints, *servinfo, *bservinfo, *p, *b;

    snprintf(portstr, sizeof(portstr), "%d", port);
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;

    if ((rv = getaddrinfo(addr, portstr, &hints, &servinfo)) != 0) {
        anetSetError(err, "%s", gai_strerror(rv));
        return ANET_ERR;
    }
    for (p = servinfo; p != nullptr; p = p->ai_next) {
        if ((s = socket(p->ai_family, p->ai_socktype, p->ai_protocol)) == -1) continue;
        if (anetSetReuseAddr(err, s) == ANET_ERR) goto error;
        // Must come before connect, which would otherwise block until the handshake ends.
        if ((flags & ANET_CONNECT_NONBLOCK) && anetNonBlock(err, s) != ANET_OK) goto error;
        if (source_addr) {
            int bound = 0;
            if ((rv = getaddrinfo(source_addr, nullptr, &hints, &bservinfo)) != 0) {
                anetSetError(err, "%s", gai_strerror(rv));
                goto error;
            }
            // The source name may resolve to several addresses, some of another family than this
            // socket, so the first one that binds is taken.
            for (b = bservinfo; b != nullptr; b = b->ai_next) {
                if (bind(s, b->ai_addr, b->ai_addrlen) != -1) {
                    bound = 1;
                    break;
                }
            }
            freeaddrinfo(bservinfo);
            if (!bound) {
                anetSetError(err, "bind: %s", strerror(errno));
                goto error;
            }
        }
        if (connect(s, p->ai_addr, p->ai_addrlen) == -1) {
            // The handshake is still running and the descriptor is returned as a success. The
            // caller learns the outcome later, when the socket becomes writable, and the remaining
            // addresses are not tried if it fails then.
            if (errno == EINPROGRESS && (flags & ANET_CONNECT_NONBLOCK)) goto end;
            close(s);
            s = ANET_ERR;
            continue;
        }
        goto end;
    }
    // A null p means the list ran out, as a successful connect jumps to end. Control then falls
    // through the error label, where s is already ANET_ERR and nothing is closed.
    if (p == nullptr) anetSetError(err, "creating socket: %s", strerror(errno));

error:
    if (s != ANET_ERR) {
        const int saved = errno;
        close(s);
        errno = saved;
        s = ANET_ERR;
    }

end:
    freeaddrinfo(servinfo);
    // Best-effort binding retries once from scratch without the source address, after any failure
    // and not just a failed bind. The null source makes this condition false in the second call,
    // so the recursion stops there.
    if (s == ANET_ERR && source_addr && (flags & ANET_CONNECT_BE_BINDING))
        return anetTcpGenericConnect(err, addr, port, nullptr, flags);
    return s;
}

// Leaves s open on failure; both callers close it.
int anetListen(char *err, int s, struct sockaddr *sa, socklen_t len, int backlog, int fReusePort, int fFirstListen) {
    // Later listeners of a port join with SO_REUSEPORT before binding; the first one sets
    // it after listen so that it alone decides whether the port is free.
    if (fReusePort && !fFirstListen && anetSetReusePort(err, s) != ANET_OK) return ANET_ERR;
    if (bind(s, sa, len) == -1) {
        anetSetError(err, "bind: %s", strerror(errno));
        return ANET_ERR;
    }
    if (listen(s, backlog) == -1) {
        anetSetError(err, "listen: %s", strerror(errno));
        return ANET_ERR;
    }
    if (fReusePort && fFirstListen && anetSetReusePort(err, s) != ANET_OK) return ANET_ERR;
    return ANET_OK;
}

// Limits an IPv6 socket to IPv6 traffic, so that an IPv4 listener can hold the same port beside
// it. It has to be set before bind.
int anetV6Only(char *err, int s) {
    int yes = 1;
    if (setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof(yes)) == -1) {
        anetSetError(err, "setsockopt: %s", strerror(errno));
        return ANET_ERR;
    }
    return ANET_OK;
}

// Listens on the first resolved address for which a socket can be made. A later failure, such as a
// port in use, ends the attempt without trying the other addresses.
int anetTcpGenericServer(char *err, int port, const char *bindaddr, int af, int backlog, int fReusePort,
                         int fFirstListen) {
    int s = -1, rv;
    char portstr[6];
    struct addrinfo hints, *servinfo, *p;

    snprintf(portstr, sizeof(portstr), "%d", port);
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = af;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    // A null address together with AI_PASSIVE resolves to the wildcard address. "*" works for both
    // families, "::*" only for IPv6.
    if (bindaddr && !strcmp("*", bindaddr)) bindaddr = nullptr;
    if (af == AF_INET6 && bindaddr && !strcmp("::*", bindaddr)) bindaddr = nullptr;

    if ((rv = getaddrinfo(bindaddr, portstr, &hints, &servinfo)) != 0) {
        anetSetError(err, "%s", gai_strerror(rv));
        return ANET_ERR;
    }
    for (p = servinfo; p != nullptr; p = p->ai_next) {
        if ((s = socket(p->ai_family, p->ai_socktype, p->ai_protocol)) == -1) continue;
        if (af == AF_INET6 && anetV6Only(err, s) == ANET_ERR) goto error;
        if (anetSetReuseAddr(err, s) == ANET_ERR) goto error;
        if (anetListen(err, s, p->ai_addr, p->ai_addrlen, backlog, fReusePort, fFirstListen) == ANET_ERR) goto error;
        goto end;
    }
    // Reached only when no address yielded a socket, because every other failure in the loop jumps
    // to error with its own message.
    anetSetError(err, "unable to bind socket, errno: %d", errno);
    s = ANET_ERR;
    goto end;

error:
    if (s != -1) {
        const int saved = errno;
        close(s);
        errno = saved;
    }
    s = ANET_ERR;
end:
    freeaddrinfo(servinfo);
    return s;
}

int anetGenericAccept(char *err, int s, struct sockaddr *sa, socklen_t *len) {
    int fd;
    for (;;) {
        fd = accept(s, sa, len);
        if (fd == -1) {
            // A signal that interrupts the wait is not a failure, so accept is called again.
            if (errno == EINTR) continue;
            anetSetError(err, "accept: %s", strerror(errno));
            return ANET_ERR;
        }
        break;
    }
    return fd;
}

}  // namespace

int anetSetBlock(char *err, int fd, int non_block) {
    int flags;
    if ((flags = fcntl(fd, F_GETFL)) == -1) {
        anetSetError(err, "fcntl(F_GETFL): %s", strerror(errno));
        return ANET_ERR;
    }
    // The double negation reduces both sides to 0 or 1, since O_NONBLOCK is some other bit value
    // and non_block may be any non-zero number. A descriptor already in the wanted mode costs no
    // second fcntl.
    if (!!(flags & O_NONBLOCK) == !!non_block) return ANET_OK;
    if (non_block) flags |= O_NONBLOCK;
    else flags &= ~O_NONBLOCK;
    if (fcntl(fd, F_SETFL, flags) == -1) {
        anetSetError(err, "fcntl(F_SETFL,O_NONBLOCK): %s", strerror(errno));
        return ANET_ERR;
    }
    return ANET_OK;
}

int anetNonBlock(char *err, int fd) { return anetSetBlock(err, fd, 1); }

int anetBlock(char *err, int fd) { return anetSetBlock(err, fd, 0); }

int anetCloexec(int fd) {
    int r, flags;
    do {
        r = fcntl(fd, F_GETFD);
    } while (r == -1 && errno == EINTR);
    // An already set flag returns the descriptor flags, which are non-zero, while setting it
    // returns 0. Callers should therefore treat only -1 as failure.
    if (r == -1 || (r & FD_CLOEXEC)) return r;
    flags = r | FD_CLOEXEC;
    do {
        r = fcntl(fd, F_SETFD, flags);
    } while (r == -1 && errno == EINTR);
    return r;
}

// The interval is in seconds. With 300, the first probe goes out after 300 s of silence and the
// next ones 100 s apart, so a dead peer is noticed after about 600 s.
int anetKeepAlive(char *err, int fd, int interval) {
    int val = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &val, sizeof(val)) == -1) {
        anetSetError(err, "setsockopt SO_KEEPALIVE: %s", strerror(errno));
        return ANET_ERR;
    }
    val = interval;
    if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &val, sizeof(val)) < 0) {
        anetSetError(err, "setsockopt TCP_KEEPIDLE: %s\n", strerror(errno));
        return ANET_ERR;
    }
    // About three probes fit in the interval before the peer counts as gone.
    val = interval / 3;
    // Intervals of 1 and 2 divide to 0, which the kernel refuses as a probe spacing.
    if (val == 0) val = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &val, sizeof(val)) < 0) {
        anetSetError(err, "setsockopt TCP_KEEPINTVL: %s\n", strerror(errno));
        return ANET_ERR;
    }
    val = 3;
    if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &val, sizeof(val)) < 0) {
        anetSetError(err, "setsockopt TCP_KEEPCNT: %s\n", strerror(errno));
        return ANET_ERR;
    }
    return ANET_OK;
}

int anetEnableTcpNoDelay(char *err, int fd) { return setSockOptInt(err, fd, IPPROTO_TCP, TCP_NODELAY, 1, "TCP_NODELAY"); }

int anetDisableTcpNoDelay(char *err, int fd) {
    return setSockOptInt(err, fd, IPPROTO_TCP, TCP_NODELAY, 0, "TCP_NODELAY");
}

int anetSendTimeout(char *err, int fd, long long ms) { return setSockTimeout(err, fd, SO_SNDTIMEO, ms, "SO_SNDTIMEO"); }

int anetRecvTimeout(char *err, int fd, long long ms) { return setSockTimeout(err, fd, SO_RCVTIMEO, ms, "SO_RCVTIMEO"); }

int anetSetReuseAddr(char *err, int fd) {
    return setSockOptInt(err, fd, SOL_SOCKET, SO_REUSEADDR, 1, "SO_REUSEADDR");
}

int anetSetReusePort(char *err, int fd) {
    return setSockOptInt(err, fd, SOL_SOCKET, SO_REUSEPORT, 1, "SO_REUSEPORT");
}

// Writes only the first resolved address as text. With ANET_IP_ONLY the host must already be a
// numeric address, and a name fails without any lookup. NET_IP_STR_LEN bytes are enough for either
// family.
int anetResolve(char *err, const char *host, char *ipbuf, size_t ipbuf_len, int flags) {
    struct addrinfo hints, *info;
    int rv;
    memset(&hints, 0, sizeof(hints));
    if (flags & ANET_IP_ONLY) hints.ai_flags = AI_NUMERICHOST;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    if ((rv = getaddrinfo(host, nullptr, &hints, &info)) != 0) {
        anetSetError(err, "%s", gai_strerror(rv));
        return ANET_ERR;
    }
    if (info->ai_family == AF_INET) {
        struct sockaddr_in *sa = reinterpret_cast<struct sockaddr_in *>(info->ai_addr);
        inet_ntop(AF_INET, &sa->sin_addr, ipbuf, ipbuf_len);
    } else {
        struct sockaddr_in6 *sa = reinterpret_cast<struct sockaddr_in6 *>(info->ai_addr);
        inet_ntop(AF_INET6, &sa->sin6_addr, ipbuf, ipbuf_len);
    }
    freeaddrinfo(info);
    return ANET_OK;
}

int anetTcpNonBlockConnect(char *err, const char *addr, int port) {
    return anetTcpGenericConnect(err, addr, port, nullptr, ANET_CONNECT_NONBLOCK);
}

int anetTcpNonBlockBestEffortBindConnect(char *err, const char *addr, int port, const char *source_addr) {
    return anetTcpGenericConnect(err, addr, port, source_addr, ANET_CONNECT_NONBLOCK | ANET_CONNECT_BE_BINDING);
}

int anetUnixGenericConnect(char *err, const char *path, int flags) {
    struct sockaddr_un sa;
    if (!fillUnixAddr(&sa, path)) {
        anetSetError(err, "connect: %s", strerror(errno));
        return ANET_ERR;
    }
    int s = socket(AF_LOCAL, SOCK_STREAM, 0);
    if (s == -1) {
        anetSetError(err, "creating socket: %s", strerror(errno));
        return ANET_ERR;
    }
    if (anetSetReuseAddr(err, s) == ANET_ERR ||
        ((flags & ANET_CONNECT_NONBLOCK) && anetNonBlock(err, s) != ANET_OK)) {
        // close may overwrite errno, and the caller is meant to see why the setup failed.
        const int saved = errno;
        close(s);
        errno = saved;
        return ANET_ERR;
    }
    if (connect(s, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) == -1) {
        if (errno == EINPROGRESS && (flags & ANET_CONNECT_NONBLOCK)) return s;
        anetSetError(err, "connect: %s", strerror(errno));
        const int saved = errno;
        close(s);
        errno = saved;
        return ANET_ERR;
    }
    return s;
}

int anetTcpServer(char *err, int port, const char *bindaddr, int backlog, int fReusePort, int fFirstListen) {
    return anetTcpGenericServer(err, port, bindaddr, AF_INET, backlog, fReusePort, fFirstListen);
}

int anetTcp6Server(char *err, int port, const char *bindaddr, int backlog, int fReusePort, int fFirstListen) {
    return anetTcpGenericServer(err, port, bindaddr, AF_INET6, backlog, fReusePort, fFirstListen);
}

int anetUnixServer(char *err, const char *path, mode_t perm, int backlog) {
    struct sockaddr_un sa;
    if (!fillUnixAddr(&sa, path)) {
        anetSetError(err, "bind: %s", strerror(errno));
        return ANET_ERR;
    }
    int s = socket(AF_LOCAL, SOCK_STREAM, 0);
    if (s == -1) {
        anetSetError(err, "creating socket: %s", strerror(errno));
        return ANET_ERR;
    }
    if (anetSetReuseAddr(err, s) == ANET_ERR) {
        close(s);
        return ANET_ERR;
    }
    // bind creates the socket file with the umask's rights; until the chmod it must not
    // be reachable by anyone perm excludes, so the umask is tightened to perm meanwhile.
    mode_t oldMask = 0;
    // The umask can only be read by setting it, and 0777 is the strictest value for that moment.
    // With perm 0700 and an old mask of 022, the mask becomes 022 | 077 = 077. A zero perm leaves
    // the mask alone and skips the chmod.
    if (perm) {
        oldMask = umask(0777);
        umask(oldMask | (~perm & 0777));
    }
    int rv = anetListen(err, s, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa), backlog, 0, 0);
    const int saved = errno;
    if (perm) umask(oldMask);
    // The mask can only take rights away, so chmod adds what the old mask removed: perm 0770 under
    // 022 creates the file as 0750, and this raises it to 0770.
    if (rv == ANET_OK && perm && chmod(sa.sun_path, perm) == -1) {
        anetSetError(err, "chmod: %s", strerror(errno));
        rv = ANET_ERR;
    }
    if (rv == ANET_ERR) {
        close(s);
        errno = saved;
        return ANET_ERR;
    }
    return s;
}

// Both ip and port may be null when the caller does not need them. The new descriptor is returned
// as accept made it, with no blocking mode or close-on-exec flag set here.
int anetTcpAccept(char *err, int serversock, char *ip, size_t ip_len, int *port) {
    struct sockaddr_storage sa;
    socklen_t salen = sizeof(sa);
    const int fd = anetGenericAccept(err, serversock, reinterpret_cast<struct sockaddr *>(&sa), &salen);
    if (fd == -1) return ANET_ERR;
    if (sa.ss_family == AF_INET) {
        struct sockaddr_in *s = reinterpret_cast<struct sockaddr_in *>(&sa);
        if (ip) inet_ntop(AF_INET, &s->sin_addr, ip, ip_len);
        if (port) *port = ntohs(s->sin_port);
    } else {
        struct sockaddr_in6 *s = reinterpret_cast<struct sockaddr_in6 *>(&sa);
        if (ip) inet_ntop(AF_INET6, &s->sin6_addr, ip, ip_len);
        if (port) *port = ntohs(s->sin6_port);
    }
    return fd;
}

int anetUnixAccept(char *err, int serversock) {
    struct sockaddr_un sa;
    socklen_t salen = sizeof(sa);
    return anetGenericAccept(err, serversock, reinterpret_cast<struct sockaddr *>(&sa), &salen);
}

int anetFdToString(int fd, char *ip, size_t ip_len, int *port, int fd_to_str_type) {
    struct sockaddr_storage sa;
    socklen_t salen = sizeof(sa);
    int rv;
    // An empty buffer counts as a failure even when ip is null, so a caller that wants just the
    // port must still pass a non-zero ip_len.
    if (ip_len == 0) goto error;
    if (fd_to_str_type == FD_TO_PEER_NAME)
        rv = getpeername(fd, reinterpret_cast<struct sockaddr *>(&sa), &salen);
    else
        rv = getsockname(fd, reinterpret_cast<struct sockaddr *>(&sa), &salen);
    if (rv == -1) goto error;

    if (sa.ss_family == AF_INET) {
        struct sockaddr_in *s = reinterpret_cast<struct sockaddr_in *>(&sa);
        if (ip && inet_ntop(AF_INET, &s->sin_addr, ip, ip_len) == nullptr) goto error;
        if (port) *port = ntohs(s->sin_port);
    } else if (sa.ss_family == AF_INET6) {
        struct sockaddr_in6 *s = reinterpret_cast<struct sockaddr_in6 *>(&sa);
        if (ip && inet_ntop(AF_INET6, &s->sin6_addr, ip, ip_len) == nullptr) goto error;
        if (port) *port = ntohs(s->sin6_port);
    } else if (sa.ss_family == AF_UNIX) {
        if (ip) snprintf(ip, ip_len, "/unixsocket");
        if (port) *port = 0;
    } else {
        goto error;
    }
    return 0;

error:
    if (ip) {
        if (ip_len >= 2) {
            ip[0] = '?';
            ip[1] = '\0';
        } else if (ip_len == 1) {
            ip[0] = '\0';
        }
    }
    if (port) *port = 0;
    return -1;
}

// A colon marks an IPv6 address, which gets brackets to keep the port apart: "::1" and 80 give
// "[::1]:80". The result is snprintf's, so a value of buf_len or more means the text was cut.
int anetFormatAddr(char *buf, size_t buf_len, const char *ip, int port) {
    return snprintf(buf, buf_len, strchr(ip, ':') ? "[%s]:%d" : "%s:%d", ip, port);
}

int anetFormatFdAddr(int fd, char *buf, size_t buf_len, int fd_to_str_type) {
    char ip[NET_IP_STR_LEN];
    int port;
    // The result can be ignored because a failure still fills both outputs, and the text then
    // reads "?:0".
    anetFdToString(fd, ip, sizeof(ip), &port, fd_to_str_type);
    return anetFormatAddr(buf, buf_len, ip, port);
}

// After a failure some bytes may already have been sent, and the count is not reported, so the
// stream can't simply be resumed.
ssize_t syncWrite(int fd, const char *ptr, ssize_t size, long long timeout) {
    ssize_t nwritten, ret = size;
    const long long start = nowMs();
    long long remaining = timeout;

    for (;;) {
        // Waits are at least 10 ms, so a shorter timeout can overrun: with 5 ms the call may take
        // about 10 ms before it fails.
        const long long wait = (remaining > 10) ? remaining : 10;
        nwritten = write(fd, ptr, size);
        if (nwritten == -1) {
            if (errno != EAGAIN && errno != EINTR) return -1;
        } else {
            ptr += nwritten;
            size -= nwritten;
        }
        if (size == 0) return ret;

        aeWait(fd, AE_WRITABLE, wait);
        // The deadline is checked only after an attempt and a wait, so even a zero timeout gets
        // one try. Elapsed time is measured from the start, not per round: of 100 ms, 70 remain
        // after 30, however many partial writes happened.
        const long long elapsed = nowMs() - start;
        if (elapsed >= timeout) {
            errno = ETIMEDOUT;
            return -1;
        }
        remaining = timeout - elapsed;
    }
}

ssize_t syncRead(int fd, char *ptr, ssize_t size, long long timeout) {
    ssize_t nread, totread = 0;
    const long long start = nowMs();
    long long remaining = timeout;

    // A read of zero bytes returns 0, which the loop below would take for a closed peer.
    if (size == 0) return 0;
    for (;;) {
        const long long wait = (remaining > 10) ? remaining : 10;
        nread = read(fd, ptr, size);
        if (nread == 0) return -1;  // the peer closed before all bytes came
        if (nread == -1) {
            // EAGAIN means no data yet and EINTR a signal; both go on to the wait and count
            // against the deadline.
            if (errno != EAGAIN && errno != EINTR) return -1;
        } else {
            ptr += nread;
            size -= nread;
            totread += nread;
        }
        if (size == 0) return totread;

        aeWait(fd, AE_READABLE, wait);
        const long long elapsed = nowMs() - start;
        if (elapsed >= timeout) {
            errno = ETIMEDOUT;
            return -1;
        }
        remaining = timeout - elapsed;
    }
}

ssize_t syncReadLine(int fd, char *ptr, ssize_t size, long long timeout) {
    ssize_t nread = 0;
    if (size <= 0) return 0;
    // Keeps one byte for the terminator.
    size--;
    while (size) {
        char c;
        // Reading single bytes leaves everything after the newline in the socket for the next
        // call.
        if (syncRead(fd, &c, 1, timeout) == -1) return -1;
        if (c == '\n') {
            *ptr = '\0';
            // The nread test keeps an empty line from looking at the byte before the buffer. A
            // bare newline returns 0, and a carriage return with newline returns 1 with an empty
            // string.
            if (nread && *(ptr - 1) == '\r') *(ptr - 1) = '\0';
            return nread;
        }
        *ptr++ = c;
        *ptr = '\0';
        nread++;
        size--;
    }
    // The buffer filled up before a newline came. The rest of the line stays unread and the next
    // call continues with it.
    return nread;
}
