#pragma once
// Reference counting and handler calls shared by the connection types. A handler may
// close its own connection; the reference it runs under keeps the record alive until the
// call returns, and the caller then finishes the close.

#include "aelocker.h"
#include "connection.h"

static inline void connIncrRefs(connection *conn) { conn->refs++; }

static inline void connDecrRefs(connection *conn) { conn->refs--; }

static inline int connHasRefs(connection *conn) { return conn->refs; }

// Calls handler (when set) under a reference. Returns 0 when the connection was closed by
// the handler and has now been freed: the caller must not touch it again. Otherwise 1.
static inline int callHandler(connection *conn, ConnectionCallbackFunc handler) {
    connIncrRefs(conn);
    if (handler) handler(conn);
    connDecrRefs(conn);
    if (conn->flags & CONN_FLAG_CLOSE_SCHEDULED) {
        if (!connHasRefs(conn)) connClose(conn);
        return 0;
    }
    return 1;
}

// Runs one handler under the dispatch rules: the global lock for the call unless the
// handler asked to run without it. The handler is read after the lock is taken, so one
// removed meanwhile is not called; a scheduled close is honoured either way.
static inline int callHandlerLocked(connection *conn, ConnectionCallbackFunc connection::*slot, bool fThreadSafe) {
    if (fThreadSafe) return callHandler(conn, conn->*slot);
    aeAcquireLock();
    const int ret = callHandler(conn, conn->*slot);
    aeReleaseLock();
    return ret;
}
