// TLS connections over OpenSSL: the two shared contexts and their rebuilding, the TLS
// connection type, the allowlist of peer names and each thread's list of connections with
// decrypted data held back inside OpenSSL.

#include "tls.h"

#include <arpa/inet.h>
#include <errno.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "adlist.h"
#include "ae.h"
#include "connhelpers.h"
#include "serverlog.h"
#include "util.h"
#include "zmalloc.h"

namespace {

// Runs TLS sessions over plain socket connections, driven by each thread's event loop. Loop events
// enter tlsHandleEvent, which advances the handshake or runs the read and write handlers; a read
// or write that stalls records what it waits for, and that shapes the socket interest for the next
// event. New sessions come from contexts that tlsConfigure builds and swaps in under g_ctxtlock,
// while each connection belongs to the loop in its el field. A thread calls tlsInitThread before
// it handles TLS events, and tlsProcessPendingData for data that no socket event will announce.
constexpr int TLS_CONN_FLAG_READ_WANT_WRITE = 1 << 0;
// Set when SSL_write waits for the socket to become readable; the flag before it is the mirror
// case for SSL_read. tlsHandleEvent uses the pair to send an event to the handler of the opposite
// direction.
constexpr int TLS_CONN_FLAG_WRITE_WANT_READ = 1 << 1;
// The session already has its descriptor, so the connecting step, which runs once per event, does
// not set it again.
constexpr int TLS_CONN_FLAG_FD_SET = 1 << 2;
// Closed by its owner while event updates posted by other threads were still queued.
constexpr int TLS_CONN_FLAG_CLOSING = 1 << 3;

// Private bits, not OpenSSL's: parseProtocolConfig combines them and createSSLContext switches off
// each version whose bit is missing.
constexpr int kProtoTLSv1 = 1 << 0;
constexpr int kProtoTLSv1_1 = 1 << 1;
constexpr int kProtoTLSv1_2 = 1 << 2;
constexpr int kProtoTLSv1_3 = 1 << 3;

constexpr size_t kErrorTextLen = 512;

// The generic part first, so that a TLS connection is used wherever a connection is.
struct tls_connection {
    // Must stay the first member: tlsConn casts between the two pointer types, and the CT_Socket
    // functions are handed the same address.
    connection c;
    // Atomic: a write from another thread sets a want flag while the owner reads them.
    std::atomic<int> flags{0};
    // Event updates posted to the owner by writes from other threads and not run yet: the
    // owner's close waits for them, as each holds the connection.
    std::atomic<int> postedUpdates{0};
    // Null when the session could not be created, and again once the connection is being closed.
    SSL *ssl = nullptr;
    // An owned copy, replaced or dropped through setErrorText; null means that the socket's own
    // error is reported.
    char *ssl_error = nullptr;
    // The connection's node in its thread's pending_list, null while it is not listed. This makes
    // adding idempotent and removal possible without a search.
    listNode *pending_list_node = nullptr;
    // The loop of the owning thread. Handlers, reads and event registration run there;
    // connTLSMarshalThread changes it.
    aeEventLoop *el = nullptr;
};

enum class WantIO { none, read, write };

// Null until tlsConfigure first succeeds. It serves accepted connections, and outgoing ones too
// when there is no separate client context.
SSL_CTX *quarv_tls_ctx = nullptr;
SSL_CTX *quarv_tls_client_ctx = nullptr;

// Guards both contexts: sessions are made from them under it, so a rebuild on one thread
// never frees a context another thread is making a session from.
struct ctxLock {
    fastlock lock;
    ctxLock() { fastlock_init(&lock, "SSL CTX"); }
};
// Allocated and never freed, so the lock stays usable while static objects are destroyed at exit.
ctxLock &g_ctxtlock = *new ctxLock();

// One list per thread, used without a lock. It is null before tlsInitThread and after
// tlsCleanupThread.
thread_local list *pending_list = nullptr;

tls_connection *tlsConn(connection *conn) { return reinterpret_cast<tls_connection *>(conn); }

void assertOwner(const tls_connection *conn) { serverAssert(conn->el == aeGetCurrentEventLoop()); }

void setErrorText(tls_connection *conn, const char *text) {
    // The old text is freed before the new one is copied, so text must not point into ssl_error.
    zfree(conn->ssl_error);
    conn->ssl_error = text != nullptr ? zstrdup(text) : nullptr;
}

// The OpenSSL error queue's first error, as text.
std::string openSslErrorText() {
    char buf[kErrorTextLen];
    // ERR_get_error also removes the entry it returns, so a second call would describe the next
    // error in the queue.
    ERR_error_string_n(ERR_get_error(), buf, sizeof(buf));
    return buf;
}

// Result of an OpenSSL call that made no progress: 0 with *want set when it only waits for
// the socket, else the OpenSSL error code with the reason kept for connGetLastError.
int handleSSLReturnCode(tls_connection *conn, int ret, WantIO *want) {
    if (ret > 0) return 0;
    // SSL_get_error looks at the thread's error queue as well as at ret, which is why callers
    // clear the queue before the OpenSSL call and stay on the same thread.
    const int ssl_err = SSL_get_error(conn->ssl, ret);
    switch (ssl_err) {
    case SSL_ERROR_WANT_WRITE: *want = WantIO::write; return 0;
    case SSL_ERROR_WANT_READ: *want = WantIO::read; return 0;
    case SSL_ERROR_SYSCALL:
        // Saved at once, before later calls can change errno. A zero matters too: finishStalledIo
        // takes it as the peer ending the stream without a TLS close.
        conn->c.last_errno = errno;
        setErrorText(conn, errno != 0 ? strerror(errno) : nullptr);
        break;
    default:
        // A protocol failure has no errno. Zeroing it keeps an earlier socket error from being
        // mistaken for the cause.
        conn->c.last_errno = 0;
        setErrorText(conn, openSslErrorText().c_str());
        break;
    }
    return ssl_err;
}

void tlsEventHandler(aeEventLoop *el, int fd, void *clientData, int mask);

void addInterest(tls_connection *conn, int mask) {
    // mask names one direction only; the matching thread-safe bit is added to it, so both
    // directions need two calls.
    const int ts = (mask & AE_READABLE) ? AE_READ_THREADSAFE : AE_WRITE_THREADSAFE;
    aeCreateFileEvent(conn->el, conn->c.fd, mask | ts, tlsEventHandler, conn);
}

// During a handshake the registration follows what OpenSSL waits for.
void registerSSLEvent(tls_connection *conn, WantIO want) {
    // Just one direction stays registered. If SSL_accept wants to read, a leftover writable
    // interest would fire again and again on an idle socket. With want at none the registration is
    // left as it is.
    const int mask = aeGetFileEvents(conn->el, conn->c.fd);
    if (want == WantIO::read) {
        if (mask & AE_WRITABLE) aeDeleteFileEvent(conn->el, conn->c.fd, AE_WRITABLE);
        if (!(mask & AE_READABLE)) addInterest(conn, AE_READABLE);
    } else if (want == WantIO::write) {
        if (mask & AE_READABLE) aeDeleteFileEvent(conn->el, conn->c.fd, AE_READABLE);
        if (!(mask & AE_WRITABLE)) addInterest(conn, AE_WRITABLE);
    }
}

// Interest in the socket follows the handlers and what a pending read or write waits for.
void updateSSLEvent(tls_connection *conn) {
    assertOwner(conn);
    // Updates that were queued before a close still arrive here. Without the closing test, a want
    // flag left set could register interest again for a connection about to be freed.
    if (conn->c.fd == -1 || (conn->flags & TLS_CONN_FLAG_CLOSING)) return;
    const int mask = aeGetFileEvents(conn->el, conn->c.fd);
    // A read interest may serve a write: when SSL_write waits for input, the socket is watched for
    // reading even with no read handler installed.
    const bool need_read = conn->c.read_handler || (conn->flags & TLS_CONN_FLAG_WRITE_WANT_READ);
    const bool need_write = conn->c.write_handler || (conn->flags & TLS_CONN_FLAG_READ_WANT_WRITE);
    if (need_read && !(mask & AE_READABLE)) addInterest(conn, AE_READABLE);
    if (!need_read && (mask & AE_READABLE)) aeDeleteFileEvent(conn->el, conn->c.fd, AE_READABLE);
    if (need_write && !(mask & AE_WRITABLE)) addInterest(conn, AE_WRITABLE);
    if (!need_write && (mask & AE_WRITABLE)) aeDeleteFileEvent(conn->el, conn->c.fd, AE_WRITABLE);
}

// Only the owner touches its loop: another thread's request is posted there.
void requestSSLEventUpdate(tls_connection *conn) {
    if (conn->el == aeGetCurrentEventLoop()) {
        updateSSLEvent(conn);
        return;
    }
    // Counted before it is posted, so the owner's close cannot see zero while an update holding
    // this pointer is on its way.
    conn->postedUpdates.fetch_add(1);
    aePostFunction(conn->el, [conn] {
        updateSSLEvent(conn);
        conn->postedUpdates.fetch_sub(1);
    });
}

bool allowlistMatches(const char *name, size_t len) {
    bool fMatch = false;
    forEachAllowlistName([&](const char *pattern, size_t plen) {
        // The walk has no early exit, so after the first match the remaining patterns are merely
        // skipped.
        if (!fMatch) fMatch = stringmatchlen(pattern, static_cast<int>(plen), name, static_cast<int>(len), 1) != 0;
    });
    return fMatch;
}

// The subject's common name, then each e-mail, DNS, URI and IPv4 name of the certificate.
std::vector<std::string> certificateNames(X509 *cert, std::string *cn) {
    std::vector<std::string> names;
    // Holds a common name of up to 255 characters and its terminator; OpenSSL cuts a longer one to
    // fit.
    char buf[256] = {0};
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof(buf)) > 0) {
        *cn = buf;
        names.push_back(buf);
    }
    // A decoded copy that belongs to this function, hence the free at the end. Null when the
    // certificate has no alternative names, and then only the common name counts.
    auto *sans = static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (sans == nullptr) return names;
    for (int i = 0; i < sk_GENERAL_NAME_num(sans); i++) {
        const GENERAL_NAME *gn = sk_GENERAL_NAME_value(sans, i);
        // Stays null for IP entries, which add their text themselves, and for kinds that are not
        // compared, so the shared append below skips both.
        const ASN1_STRING *text = nullptr;
        switch (gn->type) {
        case GEN_EMAIL: text = gn->d.rfc822Name; break;
        case GEN_DNS: text = gn->d.dNSName; break;
        case GEN_URI: text = gn->d.uniformResourceIdentifier; break;
        case GEN_IPADD:
            // IPv6 entries are never compared.
            if (ASN1_STRING_length(gn->d.iPAddress) == 4) {
                char ip[INET_ADDRSTRLEN];
                // The four raw bytes become dotted text of at most 15 characters, which fits
                // INET_ADDRSTRLEN (16) with its terminator, so patterns can be written in the
                // usual notation.
                inet_ntop(AF_INET, ASN1_STRING_get0_data(gn->d.iPAddress), ip, sizeof(ip));
                names.push_back(ip);
            }
            break;
        default: break;
        }
        if (text != nullptr)
            names.emplace_back(reinterpret_cast<const char *>(ASN1_STRING_get0_data(text)), ASN1_STRING_length(text));
    }
    GENERAL_NAMES_free(sans);
    return names;
}

// An empty allowlist accepts every peer the CA vouches for.
bool tlsValidateCertificateName(tls_connection *conn) {
    if (g_pserver->tls_allowlist == nullptr || raxSize(g_pserver->tls_allowlist) == 0) return true;
    std::string cn;
    // Returns a reference that each path must free. It is null when the peer showed no
    // certificate, and with a non-empty allowlist such a peer is refused.
    X509 *cert = SSL_get1_peer_certificate(conn->ssl);
    if (cert != nullptr) {
        // One matching name is enough. cn is filled along the way for the error text below.
        for (const std::string &name : certificateNames(cert, &cn)) {
            if (allowlistMatches(name.data(), name.size())) {
                X509_free(cert);
                return true;
            }
        }
        X509_free(cert);
    }
    char text[kErrorTextLen];
    snprintf(text, sizeof(text), "Client CN (%s) and SANs not found in allowlist.", cn.c_str());
    conn->c.last_errno = 0;
    setErrorText(conn, text);
    return false;
}

void addToPendingList(tls_connection *conn) {
    // A connection can be reported as pending after event upon event; a second node would outlive
    // the single one that pending_list_node can remove.
    if (conn->pending_list_node != nullptr) return;
    listAddNodeTail(pending_list, conn);
    conn->pending_list_node = listLast(pending_list);
}

void removeFromPendingList(tls_connection *conn) {
    if (conn->pending_list_node == nullptr) return;
    // Works on the calling thread's list, so it has to run on the thread that added the node.
    listDelNode(pending_list, conn->pending_list_node);
    conn->pending_list_node = nullptr;
}

// A finished handshake step: an accepted peer must also pass the allowlist.
void finishHandshake(tls_connection *conn, int ret, bool fAccepting) {
    // Callers come here only once the step is over: waits were sorted out before, so a ret of 0 or
    // less is a real failure.
    if (ret <= 0) {
        conn->c.state = CONN_STATE_ERROR;
        return;
    }
    conn->c.state = (!fAccepting || tlsValidateCertificateName(conn)) ? CONN_STATE_CONNECTED : CONN_STATE_ERROR;
}

void tlsHandleEvent(tls_connection *conn, int mask) {
    // Entries left in this thread's queue by another connection would make SSL_get_error report a
    // failure for a call that only has to wait.
    ERR_clear_error();
    WantIO want = WantIO::none;
    switch (conn->c.state.load()) {
    case CONN_STATE_CONNECTING: {
        // The first event on a connecting socket tells only that the attempt ended. Its result
        // must be fetched before any TLS byte is sent.
        const int conn_error = connGetSocketError(&conn->c);
        if (conn_error) {
            conn->c.last_errno = conn_error;
            conn->c.state = CONN_STATE_ERROR;
        } else {
            if (!(conn->flags & TLS_CONN_FLAG_FD_SET)) {
                SSL_set_fd(conn->ssl, conn->c.fd);
                conn->flags |= TLS_CONN_FLAG_FD_SET;
            }
            const int ret = SSL_connect(conn->ssl);
            // A wait leaves the state at CONNECTING, so the next event calls SSL_connect again and
            // the handshake resumes where it stopped. A real error falls through to
            // finishHandshake.
            if (ret <= 0 && handleSSLReturnCode(conn, ret, &want) == 0) {
                registerSSLEvent(conn, want);
                return;
            }
            finishHandshake(conn, ret, false);
        }
        // The handler also runs after a failure and learns the outcome from the state. When the
        // call returns false the connection may be gone, so nothing here touches it again.
        if (!callHandlerLocked(&conn->c, &connection::conn_handler, false)) return;
        conn->c.conn_handler = nullptr;
        break;
    }
    case CONN_STATE_ACCEPTING: {
        const int ret = SSL_accept(conn->ssl);
        if (ret <= 0 && handleSSLReturnCode(conn, ret, &want) == 0) {
            registerSSLEvent(conn, want);
            return;
        }
        finishHandshake(conn, ret, true);
        if (!callHandlerLocked(&conn->c, &connection::conn_handler, false)) return;
        conn->c.conn_handler = nullptr;
        break;
    }
    case CONN_STATE_CONNECTED: {
        // For example, SSL_read needs to send a key update and the socket is full: connTLSRead
        // sets READ_WANT_WRITE, the socket is watched for writing, and the writable event then
        // makes call_read true so the read is tried again.
        const bool call_read = ((mask & AE_READABLE) && conn->c.read_handler) ||
                               ((mask & AE_WRITABLE) && (conn->flags & TLS_CONN_FLAG_READ_WANT_WRITE));
        const bool call_write = ((mask & AE_WRITABLE) && conn->c.write_handler) ||
                                ((mask & AE_READABLE) && (conn->flags & TLS_CONN_FLAG_WRITE_WANT_READ));
        // Normally the read handler goes first. With the barrier set the order is reversed, so a
        // write due in this round is done before new input is handled.
        const bool invert = conn->c.flags & CONN_FLAG_WRITE_BARRIER;
        const bool fReadTs = conn->c.flags & CONN_FLAG_READ_THREADSAFE;
        const bool fWriteTs = conn->c.flags & CONN_FLAG_WRITE_THREADSAFE;
        auto doRead = [&] {
            // Cleared before the handler runs, because its own read may stall again and set the
            // flag anew; clearing afterwards would lose that wait.
            conn->flags &= ~TLS_CONN_FLAG_READ_WANT_WRITE;
            return callHandlerLocked(&conn->c, &connection::read_handler, fReadTs);
        };
        auto doWrite = [&] {
            conn->flags &= ~TLS_CONN_FLAG_WRITE_WANT_READ;
            return callHandlerLocked(&conn->c, &connection::write_handler, fWriteTs);
        };
        if (!invert && call_read && !doRead()) return;
        if (call_write && !doWrite()) return;
        if (invert && call_read && !doRead()) return;
        // Data OpenSSL decrypted but the handler did not take raises no new event.
        if ((mask & AE_READABLE) && conn->ssl != nullptr) {
            // A record can carry 16384 bytes. If the handler takes 10000 of them, 6384 stay inside
            // OpenSSL while the socket is already empty, so the connection is listed for
            // tlsProcessPendingData. Once nothing is left it is taken off.
            if (SSL_pending(conn->ssl) > 0 && !(conn->flags & TLS_CONN_FLAG_CLOSING)) addToPendingList(conn);
            else removeFromPendingList(conn);
        }
        break;
    }
    default: break;
    }
    // Replaces the interest the handshake needed with the one the installed handlers need, and
    // picks up want flags changed during this event.
    updateSSLEvent(conn);
}

void tlsEventHandler(aeEventLoop *, int, void *clientData, int mask) {
    tlsHandleEvent(static_cast<tls_connection *>(clientData), mask);
}

// The name the peer's certificate must carry: the address dialled.
void expectPeerName(tls_connection *conn, const char *addr) {
    unsigned char buf[sizeof(struct in6_addr)];
    // Certificates list addresses and host names as different kinds of entry, so a literal IPv4 or
    // IPv6 address gets the IP check and anything else the host name check.
    if (inet_pton(AF_INET, addr, buf) == 1 || inet_pton(AF_INET6, addr, buf) == 1) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(conn->ssl), addr);
    } else {
        SSL_set1_host(conn->ssl, addr);
        // Server name indication, which lets a peer with several certificates choose the right
        // one. It is defined for host names, not for literal addresses.
        SSL_set_tlsext_host_name(conn->ssl, addr);
    }
}

int connTLSConnect(connection *conn_, const char *addr, int port, const char *src_addr,
                   ConnectionCallbackFunc connect_handler) {
    tls_connection *conn = tlsConn(conn_);
    assertOwner(conn);
    if (conn->c.state != CONN_STATE_NONE || conn->ssl == nullptr) return -1;
    ERR_clear_error();
    // Has to precede the handshake, since the name is checked while the peer's certificate is
    // verified. The handshake itself starts in tlsHandleEvent once the socket has connected.
    expectPeerName(conn, addr);
    return CT_Socket.connect(conn_, addr, port, src_addr, connect_handler);
}

// What a read or write that made no progress returns: -1 with EAGAIN when it only waits (the
// opposite direction's wait is remembered in waitFlag), 0 on a clean close, else -1 in error.
int finishStalledIo(tls_connection *conn, int ret, WantIO opposite, int waitFlag) {
    WantIO want = WantIO::none;
    const int ssl_err = handleSSLReturnCode(conn, ret, &want);
    if (ssl_err == 0) {
        // Only the unusual direction needs a flag. A read waiting for input is already covered by
        // its read handler, and a write waiting for room by its write handler.
        if (want == opposite) conn->flags |= waitFlag;
        requestSSLEventUpdate(conn);
        // Set last, because the calls before it may change errno and the caller tells a wait from
        // an error by it.
        errno = EAGAIN;
        return -1;
    }
    // The peer ended the stream either with a TLS close message or by just closing the socket,
    // which shows as a system error with errno 0. Both count as an ordinary close.
    if (ssl_err == SSL_ERROR_ZERO_RETURN || (ssl_err == SSL_ERROR_SYSCALL && conn->c.last_errno == 0)) {
        conn->c.state = CONN_STATE_CLOSED;
        return 0;
    }
    conn->c.state = CONN_STATE_ERROR;
    return -1;
}

// Unlike the read, this may run on a thread other than the owner, so a stall goes through
// requestSSLEventUpdate. The result can be smaller than data_len, since partial writes are
// enabled; the caller sends the rest.
int connTLSWrite(connection *conn_, const void *data, size_t data_len) {
    tls_connection *conn = tlsConn(conn_);
    if (data_len == 0) return 0;
    if (conn->c.state != CONN_STATE_CONNECTED) return -1;
    ERR_clear_error();
    const int ret = SSL_write(conn->ssl, data, static_cast<int>(data_len));
    if (ret > 0) return ret;
    return finishStalledIo(conn, ret, WantIO::read, TLS_CONN_FLAG_WRITE_WANT_READ);
}

int connTLSRead(connection *conn_, void *buf, size_t buf_len) {
    tls_connection *conn = tlsConn(conn_);
    assertOwner(conn);
    // Answered before OpenSSL is called, because a result of 0 from SSL_read would be taken for a
    // stall or a close.
    if (buf_len == 0) return 0;
    if (conn->c.state != CONN_STATE_CONNECTED) return -1;
    ERR_clear_error();
    const int ret = SSL_read(conn->ssl, buf, static_cast<int>(buf_len));
    if (ret > 0) return ret;
    return finishStalledIo(conn, ret, WantIO::write, TLS_CONN_FLAG_READ_WANT_WRITE);
}

void connTLSClose(connection *conn_) {
    tls_connection *conn = tlsConn(conn_);
    // Another thread's close runs on the owner, which alone touches the session.
    if (conn->el != nullptr && conn->el != aeGetCurrentEventLoop()) {
        aePostFunction(conn->el, [conn] { connTLSClose(&conn->c); }, true);
        return;
    }
    // With two updates queued the count is 2: this close marks the connection and posts itself
    // again. The updates then run, see the mark and do nothing, and the repeated close finds 0 and
    // frees. If the count is still above 0, it queues once more.
    if (conn->postedUpdates.load() > 0) {
        // Queued behind those updates, so that none of them finds the connection freed;
        // until then it is silent: no handler, no interest.
        conn->flags |= TLS_CONN_FLAG_CLOSING;
        conn->c.read_handler = nullptr;
        conn->c.write_handler = nullptr;
        if (conn->c.fd != -1) aeDeleteFileEvent(conn->el, conn->c.fd, AE_READABLE | AE_WRITABLE);
        // Otherwise tlsProcessPendingData would go on handling a connection that is waiting to be
        // freed.
        removeFromPendingList(conn);
        aePostFunction(conn->el, [conn] { connTLSClose(&conn->c); }, true, true);
        return;
    }
    if (conn->ssl != nullptr) {
        // Frees the session but leaves the descriptor open, as SSL_set_fd does not pass ownership
        // of it; CT_Socket.close deals with the socket.
        SSL_free(conn->ssl);
        conn->ssl = nullptr;
    }
    setErrorText(conn, nullptr);
    // Must come before the socket close, which ends the life of the connection the list node
    // points to.
    removeFromPendingList(conn);
    CT_Socket.close(conn_);
}

int connTLSAccept(connection *conn_, ConnectionCallbackFunc accept_handler) {
    tls_connection *conn = tlsConn(conn_);
    if (conn->c.state != CONN_STATE_ACCEPTING) return -1;
    ERR_clear_error();
    // Stored before the first step, because a handshake that has to wait is finished by
    // tlsHandleEvent, which takes the handler from here.
    conn->c.conn_handler = accept_handler;
    WantIO want = WantIO::none;
    const int ret = SSL_accept(conn->ssl);
    if (ret <= 0) {
        if (handleSSLReturnCode(conn, ret, &want) == 0) {
            registerSSLEvent(conn, want);
            // Zero covers both a handshake still under way and one already finished. Only a
            // failure in this first step returns -1 without calling the handler.
            return 0;
        }
        conn->c.state = CONN_STATE_ERROR;
        return -1;
    }
    // The allowlist may still turn the state to ERROR here. The handler is called all the same and
    // has to look at the state.
    finishHandshake(conn, ret, true);
    // As for sockets: a handler that closes the connection leaves the freeing to the caller.
    connIncrRefs(&conn->c);
    const int fAlive = callHandler(&conn->c, conn->c.conn_handler);
    connDecrRefs(&conn->c);
    if (!fAlive) return -1;
    conn->c.conn_handler = nullptr;
    return 0;
}

int connTLSSetWriteHandler(connection *conn_, ConnectionCallbackFunc func, int barrier, bool fThreadSafe) {
    tls_connection *conn = tlsConn(conn_);
    assertOwner(conn);
    // A null func withdraws the handler; the update below then drops the write interest unless a
    // stalled read still needs it.
    conn->c.write_handler = func;
    if (barrier) conn->c.flags |= CONN_FLAG_WRITE_BARRIER;
    else conn->c.flags &= ~CONN_FLAG_WRITE_BARRIER;
    if (fThreadSafe) conn->c.flags |= CONN_FLAG_WRITE_THREADSAFE;
    else conn->c.flags &= ~CONN_FLAG_WRITE_THREADSAFE;
    updateSSLEvent(conn);
    return 0;
}

int connTLSSetReadHandler(connection *conn_, ConnectionCallbackFunc func, bool fThreadSafe) {
    tls_connection *conn = tlsConn(conn_);
    assertOwner(conn);
    conn->c.read_handler = func;
    if (fThreadSafe) conn->c.flags |= CONN_FLAG_READ_THREADSAFE;
    else conn->c.flags &= ~CONN_FLAG_READ_THREADSAFE;
    // Registers or drops the interest at once, so a handler set between events is not left waiting
    // for the next one.
    updateSSLEvent(conn);
    return 0;
}

const char *connTLSGetLastError(connection *conn_) {
    tls_connection *conn = tlsConn(conn_);
    // A TLS reason is more exact than the socket's errno, so it goes first.
    if (conn->ssl_error != nullptr) return conn->ssl_error;
    return CT_Socket.get_last_error(conn_);
}

// Blocking with timeouts for one synchronous exchange, then back to non-blocking.
void setBlockingWithTimeout(connection *conn, long long timeout) {
    // The limits matter only while the socket blocks: SSL_read and SSL_write then give up after
    // the timeout instead of waiting without end.
    connBlock(conn);
    connSendTimeout(conn, timeout);
    connRecvTimeout(conn, timeout);
}

void restoreNonBlocking(connection *conn) {
    connNonBlock(conn);
    // Zero removes the time limits set for the synchronous exchange.
    connSendTimeout(conn, 0);
    connRecvTimeout(conn, 0);
}

int connTLSBlockingConnect(connection *conn_, const char *addr, int port, long long timeout) {
    tls_connection *conn = tlsConn(conn_);
    assertOwner(conn);
    if (conn->c.state != CONN_STATE_NONE || conn->ssl == nullptr) return -1;
    ERR_clear_error();
    expectPeerName(conn, addr);
    if (CT_Socket.blocking_connect(conn_, addr, port, timeout) == -1) return -1;
    // The socket exists only after blocking_connect has succeeded, so the session cannot be given
    // its descriptor earlier.
    SSL_set_fd(conn->ssl, conn->c.fd);
    conn->flags |= TLS_CONN_FLAG_FD_SET;
    setBlockingWithTimeout(conn_, timeout);
    const int ret = SSL_connect(conn->ssl);
    if (ret <= 0) {
        WantIO want = WantIO::none;
        // A timeout shows as a wait for the socket: report it as one.
        if (handleSSLReturnCode(conn, ret, &want) == 0) {
            conn->c.last_errno = ETIMEDOUT;
            setErrorText(conn, strerror(ETIMEDOUT));
        }
        conn->c.state = CONN_STATE_ERROR;
        return -1;
    }
    restoreNonBlocking(conn_);
    conn->c.state = CONN_STATE_CONNECTED;
    return 0;
}

ssize_t connTLSSyncWrite(connection *conn_, char *ptr, ssize_t size, long long timeout) {
    tls_connection *conn = tlsConn(conn_);
    assertOwner(conn);
    setBlockingWithTimeout(conn_, timeout);
    // The whole buffer or a failure, for this call only.
    SSL_clear_mode(conn->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE);
    ERR_clear_error();
    const int ret = SSL_write(conn->ssl, ptr, static_cast<int>(size));
    // Put back on success and failure alike, since the session's later non-blocking writes rely on
    // it.
    SSL_set_mode(conn->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE);
    restoreNonBlocking(conn_);
    return ret;
}

ssize_t connTLSSyncRead(connection *conn_, char *ptr, ssize_t size, long long timeout) {
    tls_connection *conn = tlsConn(conn_);
    assertOwner(conn);
    setBlockingWithTimeout(conn_, timeout);
    ERR_clear_error();
    // One SSL_read, so the result may be smaller than size. A value of 0 or less means that
    // nothing was read, and the state is left unchanged.
    const int ret = SSL_read(conn->ssl, ptr, static_cast<int>(size));
    restoreNonBlocking(conn_);
    return ret;
}

// One line without its "\r\n", as the plain-socket syncReadLine reads it.
ssize_t connTLSSyncReadLine(connection *conn_, char *ptr, ssize_t size, long long timeout) {
    tls_connection *conn = tlsConn(conn_);
    assertOwner(conn);
    setBlockingWithTimeout(conn_, timeout);
    ssize_t nread = 0;
    // Keeps one place for the terminator: with a size of 4 at most three characters are stored.
    size--;
    while (size) {
        char c;
        ERR_clear_error();
        // Reading byte by byte leaves whatever follows the line to the next read.
        if (SSL_read(conn->ssl, &c, 1) <= 0) {
            nread = -1;
            break;
        }
        if (c == '\n') {
            *ptr = '\0';
            // For "OK\\r\\n" three characters are stored before the newline, then the "\\r" is
            // overwritten. The text is "OK" while the result is 3, as the count includes the
            // "\\r".
            if (nread && *(ptr - 1) == '\r') *(ptr - 1) = '\0';
            break;
        }
        *ptr++ = c;
        *ptr = '\0';
        nread++;
        size--;
    }
    restoreNonBlocking(conn_);
    return nread;
}

void connTLSMarshalThread(connection *conn_) {
    tls_connection *conn = tlsConn(conn_);
    // The list belongs to the thread the connection is leaving, and a node left there could not be
    // removed from the new thread.
    serverAssert(conn->pending_list_node == nullptr);
    conn->el = aeGetCurrentEventLoop();
}

int connTLSGetType(connection *) { return CONN_TYPE_TLS; }

// The key's pass phrase: the configured one when it fits OpenSSL's buffer; none fails.
int tlsPasswordCallback(char *buf, int size, int, void *u) {
    const char *pass = static_cast<const char *>(u);
    // Failing here makes loading an encrypted key fail with an error, where OpenSSL's default
    // callback would ask at the terminal.
    if (pass == nullptr) return -1;
    const size_t len = strlen(pass);
    // A phrase of exactly size bytes still fits: the length is returned, so no terminator is
    // copied.
    if (len > static_cast<size_t>(size)) return -1;
    memcpy(buf, pass, len);
    return static_cast<int>(len);
}

using tlsConfig = quarvServer::tlsContextConfig;

// OpenSSL fills a certificate's cached extensions on its first use and tests whether that
// was done without taking its lock. Filled here, before the context is shared, the CA and
// own certificates are only read by the handshakes that threads run side by side.
void cacheCertificateExtensions(SSL_CTX *ctx) {
    STACK_OF(X509_OBJECT) *objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
    for (int i = 0; i < sk_X509_OBJECT_num(objects); i++) {
        X509 *cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
        // The store can also hold revocation lists, for which the certificate is null. A purpose
        // of -1 only fills the cached fields and checks nothing.
        if (cert != nullptr) X509_check_purpose(cert, -1, 0);
    }
    X509 *own = SSL_CTX_get0_certificate(ctx);
    if (own != nullptr) X509_check_purpose(own, -1, 0);
}

SSL_CTX *createSSLContext(const tlsConfig *config, int protocols, bool fClient) {
    const char *cert_file = fClient ? config->client_cert_file : config->cert_file;
    const char *key_file = fClient ? config->client_key_file : config->key_file;
    const char *key_pass = fClient ? config->client_key_file_pass : config->key_file_pass;

    SSL_CTX *ctx = SSL_CTX_new(TLS_method());
    if (ctx == nullptr) {
        serverLog(LL_WARNING, "Failed to create TLS context: %s", openSslErrorText().c_str());
        return nullptr;
    }
    SSL_CTX_set_options(ctx, SSL_OP_NO_SSLv3 | SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS | SSL_OP_NO_COMPRESSION);
    if (!(protocols & kProtoTLSv1)) SSL_CTX_set_options(ctx, SSL_OP_NO_TLSv1);
    if (!(protocols & kProtoTLSv1_1)) SSL_CTX_set_options(ctx, SSL_OP_NO_TLSv1_1);
    if (!(protocols & kProtoTLSv1_2)) SSL_CTX_set_options(ctx, SSL_OP_NO_TLSv1_2);
    if (!(protocols & kProtoTLSv1_3)) SSL_CTX_set_options(ctx, SSL_OP_NO_TLSv1_3);
    // Partial writes let connTLSWrite report progress record by record. The moving buffer mode
    // allows a stalled write to be repeated from another address, as long as the bytes are the
    // same.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // The strict default for both contexts; connCreateAcceptedTLS relaxes it per session when
    // client certificates are optional or not wanted.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_default_passwd_cb(ctx, tlsPasswordCallback);
    // OpenSSL keeps only the pointer. It is read when the private key is loaded below, so both
    // callbacks must be set before that.
    SSL_CTX_set_default_passwd_cb_userdata(ctx, const_cast<char *>(key_pass));

    // Shared exit for a half-built context. fmt takes two strings when what is given and one when
    // it is null, so each format has to match its call.
    auto fail = [ctx](const char *fmt, const char *what) {
        if (what != nullptr) serverLog(LL_WARNING, fmt, what, openSslErrorText().c_str());
        else serverLog(LL_WARNING, fmt, openSslErrorText().c_str());
        SSL_CTX_free(ctx);
        return nullptr;
    };
    if (SSL_CTX_use_certificate_chain_file(ctx, cert_file) <= 0)
        return fail("Failed to load certificate: %s: %s", cert_file);
    if (SSL_CTX_use_PrivateKey_file(ctx, key_file, SSL_FILETYPE_PEM) <= 0)
        return fail("Failed to load private key: %s: %s", key_file);
    if ((config->ca_cert_file != nullptr || config->ca_cert_dir != nullptr) &&
        SSL_CTX_load_verify_locations(ctx, config->ca_cert_file, config->ca_cert_dir) <= 0)
        return fail("Failed to configure CA certificate(s) file/directory: %s", nullptr);
    if (config->ciphers != nullptr && !SSL_CTX_set_cipher_list(ctx, config->ciphers))
        return fail("Failed to configure ciphers: %s", nullptr);
    if (config->ciphersuites != nullptr && !SSL_CTX_set_ciphersuites(ctx, config->ciphersuites))
        return fail("Failed to configure ciphersuites: %s", nullptr);
    cacheCertificateExtensions(ctx);
    return ctx;
}

// 0 when the path is unset or cannot be read: such a time never matches a real one.
time_t modifiedTime(const char *path) {
    struct stat st;
    if (path == nullptr || stat(path, &st) != 0) return 0;
    return st.st_mtime;
}

// The protocol bits of tls-protocols (TLSv1.2 and TLSv1.3 when unset), or -1.
int parseProtocolConfig(const char *text) {
    // An unset value means the defaults, bits 4 and 8, giving 12. "TLSv1 TLSv1.2" gives 1 | 4 = 5,
    // so createSSLContext turns off 1.1 and 1.3.
    if (text == nullptr) return kProtoTLSv1_2 | kProtoTLSv1_3;
    int count = 0;
    sds *words = sdssplitlen(text, static_cast<ssize_t>(strlen(text)), " ", 1, &count);
    if (words == nullptr) {
        serverLog(LL_WARNING, "Invalid tls-protocols configuration string");
        return -1;
    }
    int protocols = 0;
    for (int i = 0; i < count; i++) {
        if (!strcasecmp(words[i], "tlsv1")) protocols |= kProtoTLSv1;
        else if (!strcasecmp(words[i], "tlsv1.1")) protocols |= kProtoTLSv1_1;
        else if (!strcasecmp(words[i], "tlsv1.2")) protocols |= kProtoTLSv1_2;
        else if (!strcasecmp(words[i], "tlsv1.3")) protocols |= kProtoTLSv1_3;
        else {
            serverLog(LL_WARNING, "Invalid tls-protocols specified. Use a combination of 'TLSv1', 'TLSv1.1', "
                                  "'TLSv1.2' and 'TLSv1.3'.");
            protocols = -1;
            // Leaves only the loop, so the split words are still freed below.
            break;
        }
    }
    sdsfreesplitres(words, count);
    return protocols;
}

// Installs the domain parameters of a PEM file; logs and fails on any error.
bool loadDhParams(SSL_CTX *ctx, const char *path) {
    FILE *fp = fopen(path, "r");
    if (fp == nullptr) {
        serverLog(LL_WARNING, "Failed to load %s: %s", path, strerror(errno));
        return false;
    }
    EVP_PKEY *pkey = nullptr;
    // The decoder keeps the address of pkey and stores its result there, so pkey must stay in
    // scope until decoding is done. Only domain parameters are asked for, not a key pair.
    OSSL_DECODER_CTX *dctx = OSSL_DECODER_CTX_new_for_pkey(&pkey, "PEM", nullptr, "DH",
                                                           OSSL_KEYMGMT_SELECT_DOMAIN_PARAMETERS, nullptr, nullptr);
    if (dctx == nullptr) {
        serverLog(LL_WARNING, "No decoder for DH params.");
        fclose(fp);
        return false;
    }
    const bool fDecoded = OSSL_DECODER_from_fp(dctx, fp) != 0;
    OSSL_DECODER_CTX_free(dctx);
    fclose(fp);
    if (!fDecoded) {
        serverLog(LL_WARNING, "%s: failed to read DH params.", path);
        return false;
    }
    // On success the context owns pkey; on failure it still belongs to this function, which frees
    // it.
    if (SSL_CTX_set0_tmp_dh_pkey(ctx, pkey) <= 0) {
        serverLog(LL_WARNING, "Failed to load DH params file: %s: %s", path, openSslErrorText().c_str());
        EVP_PKEY_free(pkey);
        return false;
    }
    return true;
}

// Callers hold g_ctxtlock, so ctx cannot be freed before SSL_new takes its own reference. The
// result is a connection even without a session: it is in the ERROR state with a reason that
// connTLSGetLastError returns.
tls_connection *newTLSConnection(SSL_CTX *ctx) {
    void *pv = zcalloc(sizeof(tls_connection));
    tls_connection *conn = new (pv) tls_connection();
    conn->c.type = &CT_TLS;
    conn->c.state = CONN_STATE_NONE;
    conn->c.fd = -1;
    conn->el = aeGetCurrentEventLoop();
    if (ctx != nullptr) conn->ssl = SSL_new(ctx);
    if (conn->ssl == nullptr) {
        conn->c.state = CONN_STATE_ERROR;
        setErrorText(conn, ctx == nullptr ? "TLS is not configured" : openSslErrorText().c_str());
    }
    return conn;
}

}  // namespace

// Filled by position, so the entries must keep the order of the fields in ConnectionType.
const ConnectionType CT_TLS = {
    tlsEventHandler,
    connTLSConnect,
    connTLSWrite,
    connTLSRead,
    connTLSClose,
    connTLSAccept,
    connTLSSetWriteHandler,
    connTLSSetReadHandler,
    connTLSGetLastError,
    connTLSBlockingConnect,
    connTLSSyncWrite,
    connTLSSyncRead,
    connTLSSyncReadLine,
    connTLSMarshalThread,
    connTLSGetType,
};

void tlsInit() {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    if (!RAND_poll()) serverLog(LL_WARNING, "OpenSSL: Failed to seed random number generator.");
    // Covers the calling thread as well, which must not call tlsInitThread itself: the assertion
    // there allows one list per thread.
    tlsInitThread();
}

void tlsInitThread() {
    serverAssert(pending_list == nullptr);
    pending_list = listCreate();
}

void tlsCleanupThread() {
    // Makes a second call, or one from a thread that was never set up, do nothing.
    if (pending_list == nullptr) return;
    listRelease(pending_list);
    pending_list = nullptr;
}

void tlsCleanup() {
    std::lock_guard<fastlock> lock(g_ctxtlock.lock);
    // Freeing null is allowed, so this works without a client context or before any setup.
    // Existing sessions hold their own references; new connections get the "TLS is not configured"
    // error.
    SSL_CTX_free(quarv_tls_ctx);
    SSL_CTX_free(quarv_tls_client_ctx);
    quarv_tls_ctx = quarv_tls_client_ctx = nullptr;
}

bool tlsInUse() { return g_pserver->tls_port != 0 || g_pserver->tls_cluster || g_pserver->tls_replication; }

// Builds both contexts completely before touching the shared ones, so a failure at any step
// returns -1 and leaves the contexts in use as they were.
int tlsConfigure(quarvServer::tlsContextConfig *config) {
    if (config->cert_file == nullptr) {
        serverLog(LL_WARNING, "No tls-cert-file configured!");
        return -1;
    }
    if (config->key_file == nullptr) {
        serverLog(LL_WARNING, "No tls-key-file configured!");
        return -1;
    }
    if ((cserver.tls_auth_clients != TLS_CLIENT_AUTH_NO || g_pserver->tls_cluster || g_pserver->tls_replication) &&
        config->ca_cert_file == nullptr && config->ca_cert_dir == nullptr) {
        serverLog(LL_WARNING, "Either tls-ca-cert-file or tls-ca-cert-dir must be specified when tls-cluster, "
                              "tls-replication or tls-auth-clients are enabled!");
        return -1;
    }
    // Taken before the files are loaded: a file replaced during loading then has a newer time than
    // the recorded one, and the next tlsReload picks it up.
    config->key_file_last_modified = modifiedTime(config->key_file);
    config->cert_file_last_modified = modifiedTime(config->cert_file);
    config->client_cert_file_last_modified = modifiedTime(config->client_cert_file);
    config->client_key_file_last_modified = modifiedTime(config->client_key_file);
    config->ca_cert_dir_last_modified = modifiedTime(config->ca_cert_dir);
    config->ca_cert_file_last_modified = modifiedTime(config->ca_cert_file);

    const int protocols = parseProtocolConfig(config->protocols);
    if (protocols == -1) return -1;

    SSL_CTX *ctx = createSSLContext(config, protocols, false);
    if (ctx == nullptr) return -1;
    if (config->session_caching) {
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
        SSL_CTX_sess_set_cache_size(ctx, config->session_cache_size);
        SSL_CTX_set_timeout(ctx, config->session_cache_timeout);
        // Names the sessions this server may resume; OpenSSL refuses to resume without it when
        // client certificates are verified. 5 is the length of the text.
        SSL_CTX_set_session_id_context(ctx, reinterpret_cast<const unsigned char *>("Tamzo"), 5);
    } else {
        // Tickets would resume sessions without the cache: none are handed out either.
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
        SSL_CTX_set_num_tickets(ctx, 0);
    }
    if (config->prefer_server_ciphers) SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
    if (config->dh_params_file != nullptr) {
        if (!loadDhParams(ctx, config->dh_params_file)) {
            SSL_CTX_free(ctx);
            return -1;
        }
    } else {
        // Without a file OpenSSL picks parameters to suit the key strength.
        SSL_CTX_set_dh_auto(ctx, 1);
    }

    SSL_CTX *client_ctx = nullptr;
    // Both files are needed for a separate client identity. Otherwise client_ctx stays null and
    // outgoing connections use the server's context.
    if (config->client_cert_file != nullptr && config->client_key_file != nullptr) {
        client_ctx = createSSLContext(config, protocols, true);
        if (client_ctx == nullptr) {
            SSL_CTX_free(ctx);
            return -1;
        }
    }

    // Held only for the swap, so other threads can create connections while files are being read.
    // Sessions made from the old contexts keep those alive through their own references.
    std::lock_guard<fastlock> lock(g_ctxtlock.lock);
    SSL_CTX_free(quarv_tls_ctx);
    SSL_CTX_free(quarv_tls_client_ctx);
    quarv_tls_ctx = ctx;
    quarv_tls_client_ctx = client_ctx;
    return 0;
}

void tlsReload() {
    if (!g_pserver->tls_rotation || !tlsInUse()) return;
    auto *config = &g_pserver->tls_ctx_config;
    // A file that vanished reads as time 0, which differs from the recorded time and counts as a
    // change. The failed load then records 0, so the next attempt waits until the file is back
    // with a real time.
    auto changed = [](const char *path, time_t recorded) { return path != nullptr && modifiedTime(path) != recorded; };
    if (!changed(config->cert_file, config->cert_file_last_modified) &&
        !changed(config->key_file, config->key_file_last_modified) &&
        !changed(config->client_cert_file, config->client_cert_file_last_modified) &&
        !changed(config->client_key_file, config->client_key_file_last_modified) &&
        !changed(config->ca_cert_file, config->ca_cert_file_last_modified) &&
        !changed(config->ca_cert_dir, config->ca_cert_dir_last_modified))
        return;
    serverLog(LL_NOTICE, "TLS certificates changed on disk, attempting to rotate.");
    // Also records the new times, so a faulty file is reported once and not on each call.
    if (tlsConfigure(config) == -1) {
        serverLog(LL_NOTICE, "Error trying to rotate TLS certificates, TLS credentials remain unchanged.");
    } else {
        serverLog(LL_NOTICE, "TLS certificates rotated successfully.");
    }
}

int tlsProcessPendingData() {
    // The handlers run from here just as from the loop, so the caller must have let go of the
    // global lock first.
    serverAssert(!GlobalLocksAcquired());
    if (pending_list == nullptr) return 0;
    // Taken before the handlers run, as they add and remove nodes. The result is the number of
    // connections listed at the start.
    const int processed = static_cast<int>(listLength(pending_list));
    listIter li;
    listRewind(pending_list, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) tlsHandleEvent(static_cast<tls_connection *>(listNodeValue(ln)), AE_READABLE);
    return processed;
}

bool tlsHasPendingData() { return pending_list != nullptr && listLength(pending_list) > 0; }

connection *connCreateTLS() {
    std::lock_guard<fastlock> lock(g_ctxtlock.lock);
    // Owned by the calling thread's loop and in state NONE, ready for a connect; without a context
    // it comes back in the ERROR state instead.
    tls_connection *conn = newTLSConnection(quarv_tls_client_ctx != nullptr ? quarv_tls_client_ctx : quarv_tls_ctx);
    return &conn->c;
}

SSL *tlsNewClientSession() {
    std::lock_guard<fastlock> lock(g_ctxtlock.lock);
    SSL_CTX *ctx = quarv_tls_client_ctx != nullptr ? quarv_tls_client_ctx : quarv_tls_ctx;
    // The session belongs to the caller and is tied to no connection. Null when TLS has not been
    // configured.
    return ctx != nullptr ? SSL_new(ctx) : nullptr;
}

connection *connCreateAcceptedTLS(int fd, int require_auth) {
    tls_connection *conn;
    {
        std::lock_guard<fastlock> lock(g_ctxtlock.lock);
        conn = newTLSConnection(quarv_tls_ctx);
    }
    conn->c.fd = fd;
    // The descriptor is already recorded, and the state is ERROR, so connTLSAccept will refuse the
    // connection with -1.
    if (conn->ssl == nullptr) return &conn->c;
    conn->c.state = CONN_STATE_ACCEPTING;
    switch (require_auth) {
    case TLS_CLIENT_AUTH_NO: SSL_set_verify(conn->ssl, SSL_VERIFY_NONE, nullptr); break;
    // A certificate is asked for and checked if one arrives, but a client without one may go on.
    case TLS_CLIENT_AUTH_OPTIONAL: SSL_set_verify(conn->ssl, SSL_VERIFY_PEER, nullptr); break;
    default: break;  // the context's: a certificate is required
    }
    SSL_set_fd(conn->ssl, fd);
    conn->flags |= TLS_CONN_FLAG_FD_SET;
    SSL_set_accept_state(conn->ssl);
    return &conn->c;
}

sds connTLSGetPeerCert(connection *conn_) {
    // The type is tested before the cast, because a plain socket connection has no TLS fields
    // behind it.
    if (conn_ == nullptr || conn_->type != &CT_TLS) return nullptr;
    tls_connection *conn = tlsConn(conn_);
    if (conn->ssl == nullptr) return nullptr;
    X509 *cert = SSL_get1_peer_certificate(conn->ssl);
    if (cert == nullptr) return nullptr;
    BIO *bio = BIO_new(BIO_s_mem());
    sds pem = nullptr;
    if (bio != nullptr && PEM_write_bio_X509(bio, cert)) {
        char *data;
        const long len = BIO_get_mem_data(bio, &data);
        // data points into the BIO's own memory, so the copy is made before the BIO is freed. The
        // caller frees the returned string.
        pem = sdsnewlen(data, static_cast<size_t>(len));
    }
    BIO_free(bio);
    X509_free(cert);
    return pem;
}

int updateTlsCfg(char *, char *, const char **err) {
    // While TLS is unused nothing is built and the change is accepted, so the options can be set
    // in any order. Once it is in use, each change must give working contexts, or 0 is returned
    // and the old ones stay.
    if (tlsInUse() && tlsConfigure(&g_pserver->tls_ctx_config) == -1) {
        *err = "Unable to update TLS configuration. Check server logs.";
        return 0;
    }
    return 1;
}

int updateTlsCfgBool(int, int, const char **err) { return updateTlsCfg(nullptr, nullptr, err); }

int updateTlsCfgInt(long long, long long, const char **err) { return updateTlsCfg(nullptr, nullptr, err); }
