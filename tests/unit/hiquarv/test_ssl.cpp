// TLS contexts and handshake failures that need no certificates.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include "hiquarv.h"
#include "hiquarv_ssl.h"

namespace {

// Checks TLS context creation and the start of a handshake over a local socket pair, with no
// certificates and no network. The first test covers contexts and their error texts alone; the
// later ones use TlsPair, whose far end never answers. A handshake on it therefore stays pending
// in non-blocking mode, or fails once that end is closed. Tests that close the far end set it to
// -1, so the destructor does not close the descriptor again.
TEST(hiquarvSsl, ContextErrorsAndMessages) {
    quarvSSLContextError err = QUARV_SSL_CTX_NONE;
    EXPECT_EQ(quarvCreateSSLContext(nullptr, nullptr, "/tmp/cert.pem", nullptr, nullptr, &err), nullptr);
    EXPECT_EQ(err, QUARV_SSL_CTX_CERT_KEY_REQUIRED);
    EXPECT_STREQ(quarvSSLContextGetError(err), "Client cert and key must both be specified or skipped");
    EXPECT_EQ(quarvCreateSSLContext("/nonexistent/ca.pem", nullptr, nullptr, nullptr, nullptr, &err), nullptr);
    EXPECT_EQ(err, QUARV_SSL_CTX_CA_CERT_LOAD_FAILED);
    EXPECT_STREQ(quarvSSLContextGetError((quarvSSLContextError)9), "Unknown error code");
    EXPECT_STREQ(quarvSSLContextGetError(QUARV_SSL_CTX_NONE), "No Error");

    quarvSSLContext *ctx = quarvCreateSSLContext(nullptr, nullptr, nullptr, nullptr, "name", &err);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(quarvInitiateSSLWithContext(nullptr, ctx), QUARV_ERR);
    quarvFreeSSLContext(ctx);
    quarvFreeSSLContext(nullptr);
}

// Owns a connection over one end of a socket pair, a TLS context that carries just a server name,
// and the raw far end. The blocking form suits a far end that is closed before the handshake,
// since a silent open one would leave the handshake waiting.
struct TlsPair {
    int peer = -1;
    /* OpenSSL writes without MSG_NOSIGNAL: programs using TLS ignore SIGPIPE. */
    static inline const bool sigpipeIgnored = (signal(SIGPIPE, SIG_IGN), true);
    quarvContext *c = nullptr;
    quarvSSLContext *ctx = nullptr;
    explicit TlsPair(bool nonblocking) {
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        peer = sv[1];
        quarvOptions o = {};
        o.type = QUARV_CONN_USERFD;
        o.endpoint.fd = sv[0];
        if (nonblocking) {
            // The option tells the library not to wait, and the flag set below makes the
            // descriptor itself non-blocking.
            o.options = QUARV_OPT_NONBLOCK;
            fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
        }
        c = quarvConnectWithOptions(&o);
        ctx = quarvCreateSSLContext(nullptr, nullptr, nullptr, nullptr, "server.example", nullptr);
    }
    ~TlsPair() {
        quarvFree(c);
        quarvFreeSSLContext(ctx);
        if (peer >= 0) close(peer);
    }
};

TEST(hiquarvSsl, HandshakeWithClosedPeerFailsWithReason) {
    TlsPair p(false);
    close(p.peer);
    p.peer = -1;
    EXPECT_EQ(quarvInitiateSSLWithContext(p.c, p.ctx), QUARV_ERR);
    EXPECT_EQ(p.c->err, QUARV_ERR_IO);
    // Searching backwards from position 0 can match just there, so this tests for a prefix. The
    // text after it varies with the cause.
    EXPECT_EQ(std::string(p.c->errstr).rfind("SSL_connect failed: ", 0), 0u) << p.c->errstr;
    // A failed handshake leaves no TLS state attached to the connection.
    EXPECT_EQ(p.c->privctx, nullptr);
}

TEST(hiquarvSsl, SecondHandshakeIsRefusedAndFirstStateKept) {
    TlsPair p(true);
    ASSERT_EQ(quarvInitiateSSLWithContext(p.c, p.ctx), QUARV_OK); /* waits on the peer */
    void *state = p.c->privctx;
    ASSERT_NE(state, nullptr);

    // Built directly with OpenSSL, because quarvInitiateSSL takes a ready SSL object; after the
    // refusal it must be freed here.
    SSL_CTX *raw = SSL_CTX_new(TLS_client_method());
    SSL *ssl = SSL_new(raw);
    EXPECT_EQ(quarvInitiateSSL(p.c, ssl), QUARV_ERR);
    EXPECT_STREQ(p.c->errstr, "quarvContext was already associated");
    EXPECT_EQ(p.c->privctx, state);
    SSL_free(ssl); /* still the caller's */
    SSL_CTX_free(raw);
}

/* A dead TLS connection must end in an error, never in an endless "nothing sent yet". */
TEST(hiquarvSsl, WriteOnDeadConnectionIsAnError) {
    TlsPair p(true);
    ASSERT_EQ(quarvInitiateSSLWithContext(p.c, p.ctx), QUARV_OK);
    close(p.peer);
    p.peer = -1;
    // The command is merely queued, so this succeeds although the far end is closed; the failure
    // has to come from the writes below.
    ASSERT_EQ(quarvAppendCommand(p.c, "PING"), QUARV_OK);
    int done = 0, rc = QUARV_OK;
    // The first writes may report success with nothing sent. The limit of 100 turns a connection
    // that never reports its error into a failed test instead of a hang.
    for (int i = 0; i < 100 && rc == QUARV_OK && !done; i++) rc = quarvBufferWrite(p.c, &done);
    EXPECT_EQ(rc, QUARV_ERR);
    EXPECT_NE(p.c->err, 0);
}

} // namespace
