/*
 * Sets up TLS on connected contexts, writes raw bytes through a context's output buffer, and reads
 * confirmations and whole arguments from standard input. cliSecureConnection builds the shared
 * SSL_CTX from the options it is first given, then makes one SSL object per connection from it.
 * Both input functions call read() on the descriptor directly, so nothing is held back in a stdio
 * buffer for a later read to miss.
 */
#include "cli_common.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hiquarv_ssl.h"

namespace {

SSL_CTX *g_sslCtx = nullptr;

void dropSslCtx() {
    SSL_CTX_free(g_sslCtx);
    g_sslCtx = nullptr;
}

}  // namespace

int cliSecureInit() {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    return 0;
}

int cliSecureConnection(quarvContext *c, const cliSSLconfig &sslconfig, const char **err) {
    // Later calls skip this block, so CA, client certificate, cipher and verify settings stay
    // those of the first successful build; only the SNI name and the host check below are read per
    // connection.
    if (g_sslCtx == nullptr) {
        g_sslCtx = SSL_CTX_new(TLS_client_method());
        if (g_sslCtx == nullptr) {
            *err = "Failed to create SSL_CTX";
            return -1;
        }
        SSL_CTX_set_options(g_sslCtx, SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3);
        // No callback is given, so OpenSSL's own chain check decides, and with SSL_VERIFY_PEER a
        // failed check aborts the handshake.
        SSL_CTX_set_verify(g_sslCtx, sslconfig.skip_cert_verify ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
        if (sslconfig.cacert || sslconfig.cacertdir) {
            if (!SSL_CTX_load_verify_locations(g_sslCtx, sslconfig.cacert, sslconfig.cacertdir)) {
                *err = "Invalid CA Certificate File/Directory";
                dropSslCtx();
                return -1;
            }
        } else if (!SSL_CTX_set_default_verify_paths(g_sslCtx)) {
            *err = "Failed to use default CA paths";
            dropSslCtx();
            return -1;
        }
        if (sslconfig.cert && !SSL_CTX_use_certificate_chain_file(g_sslCtx, sslconfig.cert)) {
            *err = "Invalid client certificate";
            dropSslCtx();
            return -1;
        }
        // Loaded after the certificate, so that OpenSSL also rejects a key that does not belong to
        // it.
        if (sslconfig.key && !SSL_CTX_use_PrivateKey_file(g_sslCtx, sslconfig.key, SSL_FILETYPE_PEM)) {
            *err = "Invalid private key";
            dropSslCtx();
            return -1;
        }
        if (sslconfig.ciphers && !SSL_CTX_set_cipher_list(g_sslCtx, sslconfig.ciphers)) {
            *err = "Error while configuring ciphers";
            dropSslCtx();
            return -1;
        }
        if (sslconfig.ciphersuites && !SSL_CTX_set_ciphersuites(g_sslCtx, sslconfig.ciphersuites)) {
            *err = "Error while setting cypher suites";
            dropSslCtx();
            return -1;
        }
    }

    SSL *ssl = SSL_new(g_sslCtx);
    if (ssl == nullptr) {
        *err = "Failed to create SSL object";
        return -1;
    }
    if (sslconfig.sni) {
        // With --sni the certificate must name that host, not the address dialled.
        if (!SSL_set_tlsext_host_name(ssl, sslconfig.sni) ||
            (!sslconfig.skip_cert_verify && SSL_set1_host(ssl, sslconfig.sni) != 1)) {
            *err = "Failed to configure SNI";
            SSL_free(ssl);
            return -1;
        }
    }
    if (quarvInitiateSSL(c, ssl) != QUARV_OK) {
        SSL_free(ssl);
        return -1;
    }
    return 0;
}

// Older unsent bytes may precede buf in obuf, so what is left afterwards tells how much of buf
// went out. With 10 older bytes and a buf of 5, 12 left means only 3 older bytes went: the first 7
// are kept and 0 is returned. With 3 left, 2 bytes of buf are out and 2 is returned.
long cliWriteConn(quarvContext *c, const char *buf, size_t buf_len) {
    int done = 0;
    c->obuf = hi_sdscatlen(c->obuf, buf, buf_len);
    if (quarvBufferWrite(c, &done) == QUARV_ERR) {
        // In the roll-back below, an obuf holding just buf would give a range end of -1, which
        // hi_sdsrange reads as the last byte and so keeps everything; hence the separate clear.
        if (!(c->flags & QUARV_BLOCK)) errno = EAGAIN;
        // Take back what we appended: the caller still holds it.
        if (hi_sdslen(c->obuf) > buf_len)
            hi_sdsrange(c->obuf, 0, (ssize_t)(hi_sdslen(c->obuf) - buf_len - 1));
        else
            hi_sdsclear(c->obuf);
        return -1;
    }
    if (done) {
        hi_sdsclear(c->obuf);
        return (long)buf_len;
    }
    size_t left = hi_sdslen(c->obuf);
    if (left > buf_len) {
        // Nothing of buf went out: only older bytes were written.
        hi_sdsrange(c->obuf, 0, (ssize_t)(left - buf_len - 1));
        return 0;
    }
    hi_sdsclear(c->obuf);
    return (long)(buf_len - left);
}

int confirmWithYes(const char *msg, int ignore_force) {
    if (!ignore_force && (config.cluster_manager_command.flags & CLUSTER_MANAGER_CMD_FLAG_YES)) return 1;
    printf("%s (type 'yes' to accept): ", msg);
    fflush(stdout);
    char buf[4] = {0, 0, 0, 0};
    // Four bytes take in "yes" and its newline, and the terminator then overwrites the fourth. End
    // of input or a read error counts as a refusal.
    ssize_t nread = read(fileno(stdin), buf, 4);
    buf[3] = '\0';
    return nread > 0 && strncmp(buf, "yes", 3) == 0;
}

hisds readArgFromStdin() {
    char buf[1024];
    hisds arg = hi_sdsempty();
    while (true) {
        ssize_t nread = read(fileno(stdin), buf, sizeof(buf));
        if (nread == 0) break;
        if (nread < 0) {
            if (errno == EINTR) continue;
            perror("Reading from standard input");
            exit(1);
        }
        arg = hi_sdscatlen(arg, buf, (size_t)nread);
    }
    return arg;
}
