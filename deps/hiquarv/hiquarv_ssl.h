/* TLS layer of the client library.
 *
 * Turns an established connection of a blocking or asynchronous context into a TLS
 * connection: runs the client handshake with OpenSSL, then replaces the context's I/O
 * table with OpenSSL-based reads and writes; buffers, reader and callbacks stay as they
 * are. Also makes reusable client TLS contexts from CA, certificate and key files.
 *
 * Peer checks: a context made by quarvCreateSSLContext verifies the server's certificate
 * against the CA, and every handshake also checks that the certificate names the host or
 * IP address dialled (or the context's server name), unless the caller's SSL already
 * carries its own name to check.
 *
 * OpenSSL writes to the socket without MSG_NOSIGNAL, so a program using TLS connections
 * must ignore SIGPIPE (the plain-socket path never raises it).
 *
 * Threading: a context's TLS state is used by that context's thread only; a
 * quarvSSLContext is only read after creation and may serve many connections.
 */
#ifndef HIQUARV_SSL_H
#define HIQUARV_SSL_H

#include "hiquarv.h"

struct ssl_st;

struct quarvSSLContext;

enum quarvSSLContextError {
    QUARV_SSL_CTX_NONE = 0,
    QUARV_SSL_CTX_CREATE_FAILED = 1,
    QUARV_SSL_CTX_CERT_KEY_REQUIRED = 2,
    QUARV_SSL_CTX_CA_CERT_LOAD_FAILED = 3,
    QUARV_SSL_CTX_CLIENT_CERT_LOAD_FAILED = 4,
    QUARV_SSL_CTX_PRIVATE_KEY_LOAD_FAILED = 5,
};

extern quarvContextFuncs quarvContextSSLFuncs;

int quarvInitOpenSSL(void);
const char *quarvSSLContextGetError(quarvSSLContextError error);
/* Every argument may be null. Without a CA file or directory no CA at all is loaded. */
quarvSSLContext *quarvCreateSSLContext(const char *cacert_filename, const char *capath,
                                       const char *cert_filename, const char *private_key_filename,
                                       const char *server_name, quarvSSLContextError *error);
void quarvFreeSSLContext(quarvSSLContext *ctx);
/* On success the context owns ssl; on failure the caller keeps it. */
int quarvInitiateSSL(quarvContext *c, struct ssl_st *ssl);
int quarvInitiateSSLWithContext(quarvContext *c, quarvSSLContext *quarv_ssl_ctx);

#endif
