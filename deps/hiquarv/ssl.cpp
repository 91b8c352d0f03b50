/*
 * Runs TLS under a quarvContext by swapping the context's function table for one that goes through
 * OpenSSL. A quarvSSLContext holds settings that several connections can share, while a quarvSSL
 * holds one connection's state and lives in c->privctx. Initiating TLS binds the SSL to the
 * socket, sets the peer name to verify and starts the handshake, which a non-blocking connection
 * may finish during later reads and writes. TLS can need input in order to write, so the read and
 * write functions record what OpenSSL is waiting for in wantRead and pendingWrite, and the async
 * handlers use those flags to choose which events to arm.
 */
#include "hiquarv_ssl.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "alloc.h"
#include "async.h"

struct quarvSSLContext {
    SSL_CTX *ssl_ctx;
    char *server_name; /* SNI, and the name the certificate must carry */
};

struct quarvSSL {
    // Owned by this struct once the connect step succeeds; quarvSSLFree then releases it.
    SSL *ssl;
    /* OpenSSL requires a repeated write to use the same length. */
    size_t lastLen;
    int wantRead;     /* OpenSSL must read before it can write */
    int pendingWrite; /* a write waits for the next read event */
};

static void quarvSSLFree(void *privctx);
static void quarvSSLAsyncRead(quarvAsyncContext *ac);
static void quarvSSLAsyncWrite(quarvAsyncContext *ac);
static ssize_t quarvSSLRead(quarvContext *c, char *buf, size_t bufcap);
static ssize_t quarvSSLWrite(quarvContext *c);

// The context stores only a pointer to this table, so it must have static lifetime.
quarvContextFuncs quarvContextSSLFuncs = {
    .free_privctx = quarvSSLFree,
    .async_read = quarvSSLAsyncRead,
    .async_write = quarvSSLAsyncWrite,
    .read = quarvSSLRead,
    .write = quarvSSLWrite,
};

int quarvInitOpenSSL(void) {
    OPENSSL_init_ssl(0, nullptr);
    return QUARV_OK;
}

const char *quarvSSLContextGetError(quarvSSLContextError error) {
    switch (error) {
    case QUARV_SSL_CTX_NONE: return "No Error";
    case QUARV_SSL_CTX_CREATE_FAILED: return "Failed to create OpenSSL SSL_CTX";
    case QUARV_SSL_CTX_CERT_KEY_REQUIRED: return "Client cert and key must both be specified or skipped";
    case QUARV_SSL_CTX_CA_CERT_LOAD_FAILED: return "Failed to load CA Certificate or CA Path";
    case QUARV_SSL_CTX_CLIENT_CERT_LOAD_FAILED: return "Failed to load client certificate";
    case QUARV_SSL_CTX_PRIVATE_KEY_LOAD_FAILED: return "Failed to load private key";
    default: return "Unknown error code";
    }
}

// Also serves as the cleanup for a half-built context, hence the null checks. SSL_CTX_free drops
// one reference and each SSL holds its own, so connections already created from this context keep
// working.
void quarvFreeSSLContext(quarvSSLContext *ctx) {
    if (!ctx) return;
    if (ctx->server_name) {
        hi_free(ctx->server_name);
        ctx->server_name = nullptr;
    }
    if (ctx->ssl_ctx) {
        SSL_CTX_free(ctx->ssl_ctx);
        ctx->ssl_ctx = nullptr;
    }
    hi_free(ctx);
}

// Returns a context the caller owns, or null. *error is written only on paths that have a code to
// report, not on success or when the first allocation fails, so test the returned pointer.
quarvSSLContext *quarvCreateSSLContext(const char *cacert_filename, const char *capath,
                                       const char *cert_filename, const char *private_key_filename,
                                       const char *server_name, quarvSSLContextError *error) {
    // Zeroed memory matters: any later step may jump to the error label, where quarvFreeSSLContext
    // must find unset members null.
    quarvSSLContext *ctx = (quarvSSLContext *)hi_calloc(1, sizeof(quarvSSLContext));
    if (ctx == nullptr) return nullptr;

    ctx->ssl_ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx->ssl_ctx) {
        if (error) *error = QUARV_SSL_CTX_CREATE_FAILED;
        goto error;
    }
    SSL_CTX_set_options(ctx->ssl_ctx, SSL_OP_NO_SSLv3);
    // With no callback, OpenSSL's own verdict stands, and a server chain that does not verify
    // aborts the handshake.
    SSL_CTX_set_verify(ctx->ssl_ctx, SSL_VERIFY_PEER, nullptr);

    if ((cert_filename != nullptr && private_key_filename == nullptr) ||
        (private_key_filename != nullptr && cert_filename == nullptr)) {
        if (error) *error = QUARV_SSL_CTX_CERT_KEY_REQUIRED;
        goto error;
    }

    if (capath || cacert_filename) {
        if (!SSL_CTX_load_verify_locations(ctx->ssl_ctx, cacert_filename, capath)) {
            if (error) *error = QUARV_SSL_CTX_CA_CERT_LOAD_FAILED;
            goto error;
        }
    }

    if (cert_filename) {
        if (!SSL_CTX_use_certificate_chain_file(ctx->ssl_ctx, cert_filename)) {
            if (error) *error = QUARV_SSL_CTX_CLIENT_CERT_LOAD_FAILED;
            goto error;
        }
        // Loaded after the certificate because OpenSSL then checks that the two belong together; a
        // mismatched key is reported here as a private key load failure.
        if (!SSL_CTX_use_PrivateKey_file(ctx->ssl_ctx, private_key_filename, SSL_FILETYPE_PEM)) {
            if (error) *error = QUARV_SSL_CTX_PRIVATE_KEY_LOAD_FAILED;
            goto error;
        }
    }

    if (server_name) {
        ctx->server_name = hi_strdup(server_name);
        if (ctx->server_name == nullptr) {
            if (error) *error = QUARV_SSL_CTX_CREATE_FAILED;
            goto error;
        }
    }
    return ctx;

error:
    quarvFreeSSLContext(ctx);
    return nullptr;
}

/* Makes the handshake check that the certificate names `name`, as an IP address when it
 * parses as one. Without this any certificate from the trusted CA, issued for any host,
 * would be accepted. */
static int quarvSSLSetPeerName(SSL *ssl, const char *name) {
    // Sixteen bytes fit an IPv6 address, the larger of the two forms. The parsed bytes are not
    // used; only whether the parse succeeded matters.
    unsigned char addr[16];
    if (inet_pton(AF_INET, name, addr) == 1 || inet_pton(AF_INET6, name, addr) == 1) {
        X509_VERIFY_PARAM *param = SSL_get0_param(ssl);
        return X509_VERIFY_PARAM_set1_ip_asc(param, name) == 1 ? QUARV_OK : QUARV_ERR;
    }
    return SSL_set1_host(ssl, name) == 1 ? QUARV_OK : QUARV_ERR;
}

/* True when the caller already asked this SSL to check a host name or address. */
static bool quarvSSLHasPeerName(SSL *ssl) {
    X509_VERIFY_PARAM *param = SSL_get0_param(ssl);
    if (X509_VERIFY_PARAM_get0_host(param, 0) != nullptr) return true;
    // The get1 call returns a string the caller owns, unlike the borrowed host pointer above, so
    // it must be freed.
    char *ip = X509_VERIFY_PARAM_get1_ip_asc(param);
    if (ip != nullptr) {
        OPENSSL_free(ip);
        return true;
    }
    return false;
}

// For a system call failure the cause is in errno; otherwise it is in OpenSSL's error queue. The
// reason is at most 255 characters and the prefix is 20, so that message fits in buf with room to
// spare.
static void quarvSSLSetConnectError(quarvContext *c, int err) {
    char buf[512], reason[256];
    const char *text;
    if (err == SSL_ERROR_SYSCALL) {
        text = strerror(errno);
    } else {
        unsigned long e = ERR_peek_last_error();
        ERR_error_string_n(e, reason, sizeof(reason));
        text = reason;
    }
    snprintf(buf, sizeof(buf), "SSL_connect failed: %s", text);
    __quarvSetError(c, QUARV_ERR_IO, buf);
}

// Takes ownership of ssl only when it returns QUARV_OK. On failure the caller still owns it and
// must free it.
static int quarvSSLConnect(quarvContext *c, SSL *ssl, const char *peer_name) {
    if (c->privctx) {
        __quarvSetError(c, QUARV_ERR_OTHER, "quarvContext was already associated");
        return QUARV_ERR;
    }

    quarvSSL *rssl = (quarvSSL *)hi_calloc(1, sizeof(quarvSSL));
    if (rssl == nullptr) {
        __quarvSetError(c, QUARV_ERR_OOM, "Out of memory");
        return QUARV_ERR;
    }

    // A name already set on the SSL wins, then peer_name, then the host of a TCP connection. This
    // must be settled before SSL_connect, since the handshake does the checking.
    if (peer_name == nullptr && c->connection_type == QUARV_CONN_TCP) peer_name = c->tcp.host;
    if (peer_name != nullptr && !quarvSSLHasPeerName(ssl) && quarvSSLSetPeerName(ssl, peer_name) != QUARV_OK) {
        __quarvSetError(c, QUARV_ERR_OTHER, "Failed to set the peer name to verify");
        hi_free(rssl);
        return QUARV_ERR;
    }

    // Installed before the handshake and left in place if it fails, which is why the functions in
    // the table must cope with a null privctx.
    c->funcs = &quarvContextSSLFuncs;
    rssl->ssl = ssl;

    /* A repeated write may come from an output buffer that has since been reallocated. */
    SSL_set_mode(rssl->ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // The SSL does not take over the descriptor: SSL_free leaves it open, and closing it remains
    // the context's business.
    SSL_set_fd(rssl->ssl, c->fd);
    // Marks this end as the client, which SSL_read and SSL_write rely on when they carry on an
    // unfinished handshake.
    SSL_set_connect_state(rssl->ssl);

    ERR_clear_error();
    int rv = SSL_connect(rssl->ssl);
    if (rv == 1) {
        c->privctx = rssl;
        return QUARV_OK;
    }

    rv = SSL_get_error(rssl->ssl, rv);
    if (((c->flags & QUARV_BLOCK) == 0) && (rv == SSL_ERROR_WANT_READ || rv == SSL_ERROR_WANT_WRITE)) {
        /* Completed lazily inside the first reads and writes. */
        c->privctx = rssl;
        return QUARV_OK;
    }

    // An error already recorded on the context is kept, as it is closer to the cause.
    if (c->err == 0) quarvSSLSetConnectError(c, rv);
    hi_free(rssl);
    return QUARV_ERR;
}

int quarvInitiateSSL(quarvContext *c, SSL *ssl) { return quarvSSLConnect(c, ssl, nullptr); }

// Creates the SSL itself, so it also frees it on each failure after that. Nothing in the
// connection points back to quarv_ssl_ctx afterwards.
int quarvInitiateSSLWithContext(quarvContext *c, quarvSSLContext *quarv_ssl_ctx) {
    if (!c || !quarv_ssl_ctx) return QUARV_ERR;
    if (c->privctx) return QUARV_ERR;

    SSL *ssl = SSL_new(quarv_ssl_ctx->ssl_ctx);
    if (!ssl) {
        __quarvSetError(c, QUARV_ERR_OTHER, "Couldn't create new SSL instance");
        return QUARV_ERR;
    }

    if (quarv_ssl_ctx->server_name) {
        // Must precede the handshake, because the name travels in the client's first message.
        if (!SSL_set_tlsext_host_name(ssl, quarv_ssl_ctx->server_name)) {
            __quarvSetError(c, QUARV_ERR_OTHER, "Failed to set server_name/SNI");
            SSL_free(ssl);
            return QUARV_ERR;
        }
    }

    if (quarvSSLConnect(c, ssl, quarv_ssl_ctx->server_name) != QUARV_OK) {
        SSL_free(ssl);
        return QUARV_ERR;
    }
    return QUARV_OK;
}

static void quarvSSLFree(void *privctx) {
    quarvSSL *rsc = (quarvSSL *)privctx;
    if (!rsc) return;
    if (rsc->ssl) {
        SSL_free(rsc->ssl);
        rsc->ssl = nullptr;
    }
    hi_free(rsc);
}

/* A context that failed its handshake keeps this table without TLS state. */
static quarvSSL *quarvSSLState(quarvContext *c) {
    quarvSSL *rssl = (quarvSSL *)c->privctx;
    // Keeps an earlier handshake error instead of hiding it behind this generic one.
    if (rssl == nullptr && c->err == 0) __quarvSetError(c, QUARV_ERR_OTHER, "No TLS state on this connection");
    return rssl;
}

static ssize_t quarvSSLRead(quarvContext *c, char *buf, size_t bufcap) {
    quarvSSL *rssl = quarvSSLState(c);
    if (rssl == nullptr) return -1;

    // SSL_get_error also looks at the thread's error queue, so an entry left by another operation
    // could make a plain "want read" look like a fatal error.
    ERR_clear_error();
    // SSL_read takes an int, so a 3 GiB capacity is cut to 2147483647 bytes rather than turning
    // negative.
    int nread = SSL_read(rssl->ssl, buf, (int)(bufcap > INT32_MAX ? INT32_MAX : bufcap));
    if (nread > 0) return nread;

    int err = SSL_get_error(rssl->ssl, nread);
    /* 0 is a closed or failed connection, never "try again". */
    if (nread == 0 || err == SSL_ERROR_ZERO_RETURN) {
        __quarvSetError(c, QUARV_ERR_EOF, "Server closed the connection");
        return -1;
    }
    if (c->flags & QUARV_BLOCK) {
        if (errno == EINTR && (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_WANT_READ)) return 0;
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE || errno == EAGAIN) {
            /* A blocking socket only wants more after its receive time-out expired. */
            __quarvSetError(c, QUARV_ERR_IO, "Resource temporarily unavailable");
            return -1;
        }
    } else {
        // The socket can be readable without a complete TLS record. If 600 bytes of a 1000-byte
        // record have arrived, SSL_read yields no data, and 0 is returned with no error set.
        if (err == SSL_ERROR_WANT_READ) {
            rssl->wantRead = 1;
            return 0;
        }
        if (err == SSL_ERROR_WANT_WRITE) {
            rssl->pendingWrite = 1;
            return 0;
        }
    }
    if (err == SSL_ERROR_SSL) {
        char reason[128];
        ERR_error_string_n(ERR_peek_last_error(), reason, sizeof(reason));
        __quarvSetError(c, QUARV_ERR_IO, reason);
    } else {
        __quarvSetError(c, QUARV_ERR_IO, nullptr);
    }
    return -1;
}

static ssize_t quarvSSLWrite(quarvContext *c) {
    quarvSSL *rssl = quarvSSLState(c);
    if (rssl == nullptr) return -1;

    // A non-zero lastLen means the previous attempt did not complete. If 100 bytes were refused
    // and 50 more were appended since, this call offers 100 again; success resets lastLen, and the
    // next call measures the buffer afresh.
    size_t len = rssl->lastLen ? rssl->lastLen : hi_sdslen(c->obuf);
    if (len > INT32_MAX) len = INT32_MAX;
    ERR_clear_error();
    int rv = SSL_write(rssl->ssl, c->obuf, (int)len);

    if (rv > 0) {
        rssl->lastLen = 0;
        return rv;
    }

    /* 0 and below both go through SSL_get_error: 0 is a failure, not "nothing sent",
     * or a blocking writer would spin on a dead connection. */
    rssl->lastLen = len;
    int err = SSL_get_error(rssl->ssl, rv);
    // Only non-blocking contexts treat these two results as "try later". On a blocking one they
    // fall through to the final branch and become QUARV_ERR_IO.
    if ((c->flags & QUARV_BLOCK) == 0) {
        if (err == SSL_ERROR_WANT_READ) {
            rssl->wantRead = 1;
            return 0;
        }
        if (err == SSL_ERROR_WANT_WRITE) {
            rssl->pendingWrite = 1;
            return 0;
        }
    }
    if (err == SSL_ERROR_ZERO_RETURN) {
        __quarvSetError(c, QUARV_ERR_EOF, "Server closed the connection");
    } else if (err == SSL_ERROR_SSL) {
        char reason[128];
        ERR_error_string_n(ERR_peek_last_error(), reason, sizeof(reason));
        __quarvSetError(c, QUARV_ERR_IO, reason);
    } else {
        // A connection dropped without a TLS close can be reported as a system call error with
        // errno 0, so a real error number is supplied.
        if (errno == 0) errno = EPIPE;
        __quarvSetError(c, QUARV_ERR_IO, nullptr);
    }
    return -1;
}

static void quarvSSLAsyncRead(quarvAsyncContext *ac) {
    quarvContext *c = &ac->c;
    quarvSSL *rssl = (quarvSSL *)c->privctx;
    if (rssl == nullptr) {
        // Called only to record an error before disconnecting; its result is known to be null.
        quarvSSLState(c);
        __quarvAsyncDisconnect(ac);
        return;
    }

    // Both flags are cleared before the calls that may set them again. Clearing them afterwards
    // would lose a fresh request from OpenSSL.
    rssl->wantRead = 0;
    // The postponed write goes first, since the incoming bytes it was waiting for may now be
    // available, and only then is application data read.
    if (rssl->pendingWrite) {
        int done;
        rssl->pendingWrite = 0;
        if (quarvBufferWrite(c, &done) == QUARV_ERR) {
            __quarvAsyncDisconnect(ac);
            return;
        }
        if (!done) __quarvAsyncArmWrite(ac);
    }

    if (quarvBufferRead(c) == QUARV_ERR) {
        __quarvAsyncDisconnect(ac);
    } else {
        __quarvAsyncArmRead(ac);
        quarvProcessCallbacks(ac);
    }
}

static void quarvSSLAsyncWrite(quarvAsyncContext *ac) {
    quarvContext *c = &ac->c;
    quarvSSL *rssl = (quarvSSL *)c->privctx;
    if (rssl == nullptr) {
        quarvSSLState(c);
        __quarvAsyncDisconnect(ac);
        return;
    }
    int done;

    rssl->pendingWrite = 0;
    if (quarvBufferWrite(c, &done) == QUARV_ERR) {
        __quarvAsyncDisconnect(ac);
        return;
    }

    if (!done) {
        if (rssl->wantRead) {
            /* Repeated from the next read event. */
            rssl->pendingWrite = 1;
            // While OpenSSL waits for input, the socket may well stay writable, and an armed write
            // event would keep firing without progress. quarvSSLAsyncRead sees pendingWrite and
            // resumes the write.
            __quarvAsyncDisarmWrite(ac);
        } else {
            __quarvAsyncArmWrite(ac);
        }
    } else {
        __quarvAsyncDisarmWrite(ac);
    }
    // Armed whether or not the write finished, because both replies and the bytes a stalled TLS
    // write needs arrive as read events.
    __quarvAsyncArmRead(ac);
}
