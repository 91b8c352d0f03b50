#pragma once
// Connections: one socket with a table of operations (ConnectionType), so that clients,
// replication links, cluster links and MIGRATE sockets work alike over plain TCP or Unix
// sockets (CT_Socket) and over TLS. On top of the event loop the layer adds connection
// states, handlers called with or without the global lock as each asks, and reference
// counting so that a handler may close its own connection.
//
// Thread safety: a connection belongs to one thread, its owner. Its handlers,
// registrations, reads, writes and close run there, and handler registration acts on the
// calling thread's event loop (aeGetCurrentEventLoop). Other threads only read `state`,
// which is atomic for that reason. `refs` is changed by the owner only.
//
// Handlers run under the global lock, taken for the one call, unless the connection's
// read- or write-thread-safe flag is set; thread-safe handlers take their own locks. The
// connect handler always runs under the global lock.
//
// Lifetime: connClose frees the connection at once, or, when called from inside one of
// its own handlers, marks it and leaves the freeing to the dispatch that holds the
// reference; the dispatch then returns without touching it again.

#include <sys/types.h>

#include <atomic>
#include <cstdint>

#define CONN_INFO_LEN 32

enum ConnectionState {
    CONN_STATE_NONE = 0,
    CONN_STATE_CONNECTING,
    CONN_STATE_ACCEPTING,
    CONN_STATE_CONNECTED,
    CONN_STATE_CLOSED,
    CONN_STATE_ERROR
};

#define CONN_FLAG_CLOSE_SCHEDULED (1 << 0)  // closed inside a handler; freed when it returns
#define CONN_FLAG_WRITE_BARRIER (1 << 1)    // write handler before read handler
#define CONN_FLAG_READ_THREADSAFE (1 << 2)
#define CONN_FLAG_WRITE_THREADSAFE (1 << 3)

#define CONN_TYPE_SOCKET 1
#define CONN_TYPE_TLS 2

struct aeEventLoop;
struct connection;

typedef void (*ConnectionCallbackFunc)(struct connection *conn);

struct ConnectionType {
    void (*ae_handler)(struct aeEventLoop *el, int fd, void *clientData, int mask);
    int (*connect)(struct connection *conn, const char *addr, int port, const char *source_addr,
                   ConnectionCallbackFunc connect_handler);
    int (*write)(struct connection *conn, const void *data, size_t data_len);
    int (*read)(struct connection *conn, void *buf, size_t buf_len);
    void (*close)(struct connection *conn);
    int (*accept)(struct connection *conn, ConnectionCallbackFunc accept_handler);
    int (*set_write_handler)(struct connection *conn, ConnectionCallbackFunc handler, int barrier, bool fThreadSafe);
    int (*set_read_handler)(struct connection *conn, ConnectionCallbackFunc handler, bool fThreadSafe);
    const char *(*get_last_error)(struct connection *conn);
    int (*blocking_connect)(struct connection *conn, const char *addr, int port, long long timeout);
    ssize_t (*sync_write)(struct connection *conn, char *ptr, ssize_t size, long long timeout);
    ssize_t (*sync_read)(struct connection *conn, char *ptr, ssize_t size, long long timeout);
    ssize_t (*sync_readline)(struct connection *conn, char *ptr, ssize_t size, long long timeout);
    void (*marshal_thread)(struct connection *conn);  // null when moving threads needs nothing
    int (*get_type)(struct connection *conn);
};

struct connection {
    const ConnectionType *type;
    std::atomic<ConnectionState> state;
    short int flags;
    short int refs;  // handler calls in progress; owner thread only
    int last_errno;
    void *private_data;
    ConnectionCallbackFunc conn_handler;
    ConnectionCallbackFunc write_handler;
    ConnectionCallbackFunc read_handler;
    int fd;
};

extern const ConnectionType CT_Socket;

// Generic operations, forwarded to the connection's type.

// Starts a non-blocking connect; the handler is called once it completes, with the state
// connected or error. -1 when the connect could not start (state error).
static inline int connConnect(connection *conn, const char *addr, int port, const char *src_addr,
                              ConnectionCallbackFunc connect_handler) {
    return conn->type->connect(conn, addr, port, src_addr, connect_handler);
}

// Connects and waits up to timeout milliseconds. 0 with the state connected, else -1 with
// the state error and the reason in connGetLastError (ETIMEDOUT when not done in time).
static inline int connBlockingConnect(connection *conn, const char *addr, int port, long long timeout) {
    return conn->type->blocking_connect(conn, addr, port, timeout);
}

// Completes an accepted connection and calls the handler. -1 when the connection is not
// accepting, or when the handler closed it (the caller then calls connClose, which frees).
static inline int connAccept(connection *conn, ConnectionCallbackFunc accept_handler) {
    return conn->type->accept(conn, accept_handler);
}

// Results as the system calls'; 0 from a read means the peer closed. A failure other than
// EAGAIN moves a connected connection to the error state.
static inline int connWrite(connection *conn, const void *data, size_t data_len) {
    return conn->type->write(conn, data, data_len);
}
static inline int connRead(connection *conn, void *buf, size_t buf_len) { return conn->type->read(conn, buf, buf_len); }

// Setting the handler already installed changes nothing, flags included; null removes it.
static inline int connSetWriteHandler(connection *conn, ConnectionCallbackFunc func, bool fThreadSafe = false) {
    return conn->type->set_write_handler(conn, func, 0, fThreadSafe);
}
static inline int connSetWriteHandlerWithBarrier(connection *conn, ConnectionCallbackFunc func, int barrier,
                                                 bool fThreadSafe = false) {
    return conn->type->set_write_handler(conn, func, barrier, fThreadSafe);
}
static inline int connSetReadHandler(connection *conn, ConnectionCallbackFunc func, bool fThreadSafe = false) {
    return conn->type->set_read_handler(conn, func, fThreadSafe);
}

static inline void connClose(connection *conn) { conn->type->close(conn); }

static inline const char *connGetLastError(connection *conn) { return conn->type->get_last_error(conn); }

static inline ssize_t connSyncWrite(connection *conn, char *ptr, ssize_t size, long long timeout) {
    return conn->type->sync_write(conn, ptr, size, timeout);
}
static inline ssize_t connSyncRead(connection *conn, char *ptr, ssize_t size, long long timeout) {
    return conn->type->sync_read(conn, ptr, size, timeout);
}
static inline ssize_t connSyncReadLine(connection *conn, char *ptr, ssize_t size, long long timeout) {
    return conn->type->sync_readline(conn, ptr, size, timeout);
}

static inline void connMarshalThread(connection *conn) {
    if (conn->type->marshal_thread != nullptr) conn->type->marshal_thread(conn);
}

static inline int connGetType(connection *conn) { return conn->type->get_type(conn); }

// Helpers that act on the descriptor, the same for every type. Those returning int give
// -1 when the connection has no descriptor.
connection *connCreateSocket();
connection *connCreateAcceptedSocket(int fd);
ConnectionState connGetState(connection *conn);
void connSetPrivateData(connection *conn, void *data);
void *connGetPrivateData(connection *conn);
int connHasWriteHandler(connection *conn);
int connHasReadHandler(connection *conn);
int connGetSocketError(connection *conn);
int connBlock(connection *conn);
int connNonBlock(connection *conn);
int connEnableTcpNoDelay(connection *conn);
int connDisableTcpNoDelay(connection *conn);
int connKeepAlive(connection *conn, int interval);
int connSendTimeout(connection *conn, long long ms);
int connRecvTimeout(connection *conn, long long ms);
// Peer address; a null connection gives "?", port 0 and -1.
int connPeerToString(connection *conn, char *ip, size_t ip_len, int *port);
int connSockName(connection *conn, char *ip, size_t ip_len, int *port);
int connFormatFdAddr(connection *conn, char *buf, size_t buf_len, int fd_to_str_type);
// "fd=%i"; -1 for a null connection.
int connGetInfo(connection *conn, char *buf, size_t buf_len);
void connSetThreadAffinity(connection *conn, int cpu);

// Where the connection layer's warnings go. The server points it at its log; by default
// they go to standard error.
void connSetWarningLogger(void (*logger)(const char *msg));
