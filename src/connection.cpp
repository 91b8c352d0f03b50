/*
 * Implements the plain socket connection type: the CT_Socket operation table, the constructors
 * that attach it, and descriptor helpers that do not go through the table. A connection starts
 * empty or around an accepted descriptor, becomes connected through a connect or accept call, and
 * is then driven by connSocketEventHandler, which the event loop calls with the connection as its
 * client data. Handler setters keep the stored callbacks and the loop's registrations in step.
 * Handler calls made by the dispatcher and by accept hold a reference, and connSocketClose checks
 * it to decide whether to free now or leave that to the caller.
 */
#include "connection.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "ae.h"
#include "anet.h"
#include "connhelpers.h"
#include "zmalloc.h"

namespace {

void defaultWarningLogger(const char *msg) { fprintf(stderr, "%s\n", msg); }

// Kept non-null by connSetWarningLogger, so it is called without a check. It is a plain pointer
// with no lock around it.
void (*s_warningLogger)(const char *msg) = defaultWarningLogger;

// The record is built by placement new in zcalloc memory, so it must be released by an explicit
// destructor call and zfree, as connSocketClose does, and not by delete. The descriptor starts at
// -1 because 0 is a valid one.
connection *newConnection() {
    void *pv = zcalloc(sizeof(connection));
    connection *conn = new (pv) connection();
    conn->type = &CT_Socket;
    conn->state = CONN_STATE_NONE;
    conn->fd = -1;
    return conn;
}

// A failed call other than EAGAIN breaks a connected connection; only from connected, so
// a close or an error seen first is kept.
void noteIoFailure(connection *conn) {
    // Stored whatever the state, so the latest errno is kept even when the exchange below changes
    // nothing.
    conn->last_errno = errno;
    ConnectionState expected = CONN_STATE_CONNECTED;
    conn->state.compare_exchange_strong(expected, CONN_STATE_ERROR);
}

void connSocketEventHandler(aeEventLoop *el, int fd, void *clientData, int mask) {
    (void)el;
    (void)fd;
    connection *conn = static_cast<connection *>(clientData);

    if (conn->state == CONN_STATE_CONNECTING && (mask & AE_WRITABLE) && conn->conn_handler) {
        // A writable event ends the connect attempt but does not say how, so SO_ERROR decides. The
        // state is set before the handler runs, because the handler learns the outcome from it.
        const int conn_error = connGetSocketError(conn);
        if (conn_error) {
            conn->last_errno = conn_error;
            conn->state = CONN_STATE_ERROR;
        } else {
            conn->state = CONN_STATE_CONNECTED;
        }
        // A connected socket is writable nearly all the time, so leaving the event registered with
        // no write handler would wake the loop over and over. A write handler installed during the
        // connect keeps the registration.
        if (!conn->write_handler) aeDeleteFileEvent(aeGetCurrentEventLoop(), conn->fd, AE_WRITABLE);
        // The slot is cleared only after the call because callHandlerLocked reads it itself. On 0
        // the record is already freed, so even this clearing must be skipped.
        if (!callHandlerLocked(conn, &connection::conn_handler, false)) return;
        conn->conn_handler = nullptr;
    }

    // Decided before anything runs: a handler installed by the first call waits for the
    // next pass.
    const bool invert = conn->flags & CONN_FLAG_WRITE_BARRIER;
    const bool call_write = (mask & AE_WRITABLE) && conn->write_handler;
    const bool call_read = (mask & AE_READABLE) && conn->read_handler;
    const bool fReadTs = conn->flags & CONN_FLAG_READ_THREADSAFE;
    const bool fWriteTs = conn->flags & CONN_FLAG_WRITE_THREADSAFE;

    // With both bits in the mask, the usual order is read then write, so a reply produced by the
    // read handler can go out in the same pass. The barrier flag turns this into write then read.
    if (!invert && call_read) {
        if (!callHandlerLocked(conn, &connection::read_handler, fReadTs)) return;
    }
    // The slot is read again at the call, so a write handler that the read handler has just
    // removed is not run although call_write is still true.
    if (call_write) {
        if (!callHandlerLocked(conn, &connection::write_handler, fWriteTs)) return;
    }
    if (invert && call_read) {
        if (!callHandlerLocked(conn, &connection::read_handler, fReadTs)) return;
    }
}

int connSocketConnect(connection *conn, const char *addr, int port, const char *src_addr,
                      ConnectionCallbackFunc connect_handler) {
    const int fd = anetTcpNonBlockBestEffortBindConnect(nullptr, addr, port, src_addr);
    if (fd == -1) {
        conn->state = CONN_STATE_ERROR;
        conn->last_errno = errno;
        return -1;
    }
    conn->fd = fd;
    conn->state = CONN_STATE_CONNECTING;
    conn->conn_handler = connect_handler;
    // The thread-safe bit is passed whatever the handler wants, since the dispatcher takes the
    // global lock itself where needed. If registration fails, the descriptor stays in the record
    // and connClose releases it.
    if (aeCreateFileEvent(aeGetCurrentEventLoop(), conn->fd, AE_WRITABLE | AE_WRITE_THREADSAFE,
                          conn->type->ae_handler, conn) == AE_ERR) {
        conn->state = CONN_STATE_ERROR;
        conn->last_errno = errno;
        return -1;
    }
    return 0;
}

// Waits on the descriptor directly, with no event registration and no connect handler; the caller
// reads the outcome from the return value and the state.
int connSocketBlockingConnect(connection *conn, const char *addr, int port, long long timeout) {
    const int fd = anetTcpNonBlockConnect(nullptr, addr, port);
    if (fd == -1) {
        conn->state = CONN_STATE_ERROR;
        conn->last_errno = errno;
        return -1;
    }
    // Kept from here on so that closing the connection releases it whatever happens.
    conn->fd = fd;
    if ((aeWait(fd, AE_WRITABLE, timeout) & AE_WRITABLE) == 0) {
        conn->state = CONN_STATE_ERROR;
        conn->last_errno = ETIMEDOUT;
        return -1;
    }
    // Writable also means the connect failed (error or hang-up): only SO_ERROR tells.
    const int conn_error = connGetSocketError(conn);
    if (conn_error) {
        conn->state = CONN_STATE_ERROR;
        conn->last_errno = conn_error;
        return -1;
    }
    conn->state = CONN_STATE_CONNECTED;
    return 0;
}

// May write fewer bytes than asked, and the caller must send the rest. On -1 with EAGAIN the state
// is untouched, so a connection still in the connected state means try again later.
int connSocketWrite(connection *conn, const void *data, size_t data_len) {
    const int ret = write(conn->fd, data, data_len);
    if (ret < 0 && errno != EAGAIN) noteIoFailure(conn);
    return ret;
}

// buf_len must be above 0: a zero-length read also returns 0 and would be taken here for the peer
// closing.
int connSocketRead(connection *conn, void *buf, size_t buf_len) {
    const int ret = read(conn->fd, buf, buf_len);
    if (ret == 0) {
        conn->state = CONN_STATE_CLOSED;
    } else if (ret < 0 && errno != EAGAIN) {
        noteIoFailure(conn);
    }
    return ret;
}

void connSocketClose(connection *conn) {
    if (conn->fd != -1) {
        aeEventLoop *el = aeGetCurrentEventLoop();
        // Deregistered before close, because the system may hand the same descriptor number to a
        // new socket straight afterwards. A thread without an event loop skips this step.
        if (el != nullptr) aeDeleteFileEvent(el, conn->fd, AE_READABLE | AE_WRITABLE);
        close(conn->fd);
        conn->fd = -1;
    }
    // Inside one of its own handlers: the dispatch holding the reference frees it.
    if (connHasRefs(conn)) {
        conn->flags |= CONN_FLAG_CLOSE_SCHEDULED;
        return;
    }
    conn->~connection();
    zfree(conn);
}

int connSocketAccept(connection *conn, ConnectionCallbackFunc accept_handler) {
    if (conn->state != CONN_STATE_ACCEPTING) return -1;
    conn->state = CONN_STATE_CONNECTED;
    // This extra reference makes refs 2 during the handler. If the handler closes the connection,
    // callHandler drops to 1 and does not free, so the record is still valid for the caller after
    // -1. No lock is taken here; the handler runs under whatever the caller holds.
    connIncrRefs(conn);
    const int ret = callHandler(conn, accept_handler);
    connDecrRefs(conn);
    return ret ? 0 : -1;
}

int connSocketSetWriteHandler(connection *conn, ConnectionCallbackFunc func, int barrier, bool fThreadSafe) {
    if (func == conn->write_handler) return 0;
    conn->write_handler = func;
    if (barrier) conn->flags |= CONN_FLAG_WRITE_BARRIER;
    else conn->flags &= ~CONN_FLAG_WRITE_BARRIER;
    if (fThreadSafe) conn->flags |= CONN_FLAG_WRITE_THREADSAFE;
    else conn->flags &= ~CONN_FLAG_WRITE_THREADSAFE;
    // Without a descriptor the handler is only recorded. A later connSocketConnect registers the
    // writable event, and the dispatcher keeps it once connected because write_handler is set.
    if (conn->fd == -1) return 0;
    aeEventLoop *el = aeGetCurrentEventLoop();
    if (!conn->write_handler) {
        aeDeleteFileEvent(el, conn->fd, AE_WRITABLE);
    } else if (aeCreateFileEvent(el, conn->fd, AE_WRITABLE | AE_WRITE_THREADSAFE, conn->type->ae_handler, conn) ==
               AE_ERR) {
        return -1;
    }
    return 0;
}

// Takes no barrier argument and leaves that flag alone; the order of the two handlers is set only
// along with the write handler.
int connSocketSetReadHandler(connection *conn, ConnectionCallbackFunc func, bool fThreadSafe) {
    if (func == conn->read_handler) return 0;
    conn->read_handler = func;
    if (fThreadSafe) conn->flags |= CONN_FLAG_READ_THREADSAFE;
    else conn->flags &= ~CONN_FLAG_READ_THREADSAFE;
    if (conn->fd == -1) return 0;
    aeEventLoop *el = aeGetCurrentEventLoop();
    if (!conn->read_handler) {
        aeDeleteFileEvent(el, conn->fd, AE_READABLE);
    } else if (aeCreateFileEvent(el, conn->fd, AE_READABLE | AE_READ_THREADSAFE, conn->type->ae_handler, conn) ==
               AE_ERR) {
        return -1;
    }
    return 0;
}

// The text may sit in a buffer that the next strerror call reuses, so use or copy it at once.
const char *connSocketGetLastError(connection *conn) { return strerror(conn->last_errno); }

// The three synchronous calls pass on only the descriptor, so a failure shows in the return value
// and leaves state and last_errno as they were.
ssize_t connSocketSyncWrite(connection *conn, char *ptr, ssize_t size, long long timeout) {
    return syncWrite(conn->fd, ptr, size, timeout);
}

ssize_t connSocketSyncRead(connection *conn, char *ptr, ssize_t size, long long timeout) {
    return syncRead(conn->fd, ptr, size, timeout);
}

ssize_t connSocketSyncReadLine(connection *conn, char *ptr, ssize_t size, long long timeout) {
    return syncReadLine(conn->fd, ptr, size, timeout);
}

int connSocketGetType(connection *) { return CONN_TYPE_SOCKET; }

}  // namespace

// The entries are positional and must follow the field order of ConnectionType. The null is
// marshal_thread, which connMarshalThread tests before calling.
const ConnectionType CT_Socket = {
    connSocketEventHandler,
    connSocketConnect,
    connSocketWrite,
    connSocketRead,
    connSocketClose,
    connSocketAccept,
    connSocketSetWriteHandler,
    connSocketSetReadHandler,
    connSocketGetLastError,
    connSocketBlockingConnect,
    connSocketSyncWrite,
    connSocketSyncRead,
    connSocketSyncReadLine,
    nullptr,
    connSocketGetType,
};

connection *connCreateSocket() { return newConnection(); }

// Takes over fd, which connClose will close. The accepting state is what connSocketAccept
// requires, so connAccept succeeds at most once per connection.
connection *connCreateAcceptedSocket(int fd) {
    connection *conn = newConnection();
    conn->fd = fd;
    conn->state = CONN_STATE_ACCEPTING;
    return conn;
}

ConnectionState connGetState(connection *conn) { return conn->state; }

// The pointer is only stored; closing the connection does not free what it points to.
void connSetPrivateData(connection *conn, void *data) { conn->private_data = data; }

void *connGetPrivateData(connection *conn) { return conn->private_data; }

int connHasWriteHandler(connection *conn) { return conn->write_handler != nullptr; }

int connHasReadHandler(connection *conn) { return conn->read_handler != nullptr; }

// Reading SO_ERROR also clears it, so a caller must keep the result: a second call may return 0.
// If the query itself fails, its errno is returned instead.
int connGetSocketError(connection *conn) {
    int sockerr = 0;
    socklen_t errlen = sizeof(sockerr);
    if (getsockopt(conn->fd, SOL_SOCKET, SO_ERROR, &sockerr, &errlen) == -1) sockerr = errno;
    return sockerr;
}

int connBlock(connection *conn) {
    if (conn->fd == -1) return -1;
    return anetBlock(nullptr, conn->fd);
}

int connNonBlock(connection *conn) {
    if (conn->fd == -1) return -1;
    return anetNonBlock(nullptr, conn->fd);
}

int connEnableTcpNoDelay(connection *conn) {
    if (conn->fd == -1) return -1;
    return anetEnableTcpNoDelay(nullptr, conn->fd);
}

int connDisableTcpNoDelay(connection *conn) {
    if (conn->fd == -1) return -1;
    return anetDisableTcpNoDelay(nullptr, conn->fd);
}

int connKeepAlive(connection *conn, int interval) {
    if (conn->fd == -1) return -1;
    return anetKeepAlive(nullptr, conn->fd, interval);
}

int connSendTimeout(connection *conn, long long ms) {
    if (conn->fd == -1) return -1;
    return anetSendTimeout(nullptr, conn->fd, ms);
}

int connRecvTimeout(connection *conn, long long ms) {
    if (conn->fd == -1) return -1;
    return anetRecvTimeout(nullptr, conn->fd, ms);
}

int connPeerToString(connection *conn, char *ip, size_t ip_len, int *port) {
    return anetFdToString(conn ? conn->fd : -1, ip, ip_len, port, FD_TO_PEER_NAME);
}

int connSockName(connection *conn, char *ip, size_t ip_len, int *port) {
    return anetFdToString(conn ? conn->fd : -1, ip, ip_len, port, FD_TO_SOCK_NAME);
}

int connFormatFdAddr(connection *conn, char *buf, size_t buf_len, int fd_to_str_type) {
    return anetFormatFdAddr(conn ? conn->fd : -1, buf, buf_len, fd_to_str_type);
}

// buf_len must be at least 2, as one less is passed on and snprintf writes nothing for size 0. The
// result is the full text length, 5 for descriptor 12, even if the text was cut.
int connGetInfo(connection *conn, char *buf, size_t buf_len) {
    return snprintf(buf, buf_len - 1, "fd=%i", conn == nullptr ? -1 : conn->fd);
}

// A failure is only logged, and the connection stays usable.
void connSetThreadAffinity(connection *conn, int cpu) {
    if (setsockopt(conn->fd, SOL_SOCKET, SO_INCOMING_CPU, &cpu, sizeof(cpu)) != 0)
        s_warningLogger("Failed to set socket affinity");
}

void connSetWarningLogger(void (*logger)(const char *msg)) {
    s_warningLogger = logger != nullptr ? logger : defaultWarningLogger;
}
