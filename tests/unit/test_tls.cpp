// The TLS contexts' refusals, and the client side of the TLS connection type against a TLS
// peer in the same process: the peer's certificate must name the address dialled and come
// from the configured CA.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <vector>
#include <string>
#include <thread>

#include "connection.h"
#include "server_test_support.h"
#include "tls.h"
#include "zmalloc.h"

namespace {

std::string g_pki;  // folder of the certificates, made once per run

// Every command starts in g_pki, so the helpers below pass bare file names. The result is 0 only
// if both the cd and the command succeed; the command's own output is thrown away.
int sh(const std::string &cmd) { return system(("cd " + g_pki + " && " + cmd + " >/dev/null 2>&1").c_str()); }

// Makes name.key and name.crt, signed by ca. makeCa(ca) must have run first, because the second
// command reads ca.crt and ca.key. A failed ASSERT leaves only this function; the caller carries
// on.
void makeCert(const std::string &ca, const std::string &name, const std::string &san) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // extension file before openssl reads it below.
    std::ofstream(g_pki + "/" + name + ".ext") << "subjectAltName=" << san << "\n";
    ASSERT_EQ(sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + name +
                 ".key -out " + name + ".csr -subj /CN=" + name),
              0);
    // The subject alternative name reaches the certificate through -extfile at signing time; the
    // request made above does not carry it.
    ASSERT_EQ(sh("openssl x509 -req -in " + name + ".csr -CA " + ca + ".crt -CAkey " + ca +
                 ".key -CAcreateserial -out " + name + ".crt -days 2 -extfile " + name + ".ext"),
              0);
}

// A self-signed certificate: -x509 makes req write a certificate instead of a request. -nodes
// leaves the key without a passphrase, so signing with it later cannot stop at a prompt.
void makeCa(const std::string &name) {
    ASSERT_EQ(sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + name +
                 ".key -out " + name + ".crt -days 2 -subj /CN=" + name),
              0);
}

std::string path(const std::string &file) { return g_pki + "/" + file; }

// A server context holding cert's key pair, and a loopback listener for it on a free port,
// which is returned.
int listenTls(const std::string &cert, SSL_CTX **ctx, int *fd) {
    *ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(*ctx, path(cert + ".crt").c_str());
    SSL_CTX_use_PrivateKey_file(*ctx, path(cert + ".key").c_str(), SSL_FILETYPE_PEM);
    *fd = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0 from the value initialisation, so bind() picks a free one, and
    // getsockname() writes the chosen port back into sa.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(*fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
    socklen_t len = sizeof(sa);
    getsockname(*fd, reinterpret_cast<sockaddr *>(&sa), &len);
    // Listening starts before the port is handed out, so a client may connect before the peer's
    // thread has reached accept(); the kernel queues it. A backlog of 1 is enough for a peer that
    // accepts once.
    listen(*fd, 1);
    return ntohs(sa.sin_port);
}

// One TLS server connection on loopback: accepts, completes the handshake with cert, answers
// one line with "+PONG".
class TlsPeer {
public:
    // The listener and context are set up before the thread starts, so the thread reads m_fd and
    // m_ctx without a lock.
    explicit TlsPeer(const std::string &cert) {
        port = listenTls(cert, &m_ctx, &m_fd);
        m_thread = std::thread([this] {
            const int cfd = accept(m_fd, nullptr, nullptr);
            // Also the way out when no client ever came: the destructor's shutdown() makes
            // accept() fail.
            if (cfd < 0) return;
            SSL *ssl = SSL_new(m_ctx);
            SSL_set_fd(ssl, cfd);
            if (SSL_accept(ssl) > 0) {
                char buf[64];
                // Whatever arrives first counts as the line; its content is not looked at. The
                // reply is five characters plus CR and LF, hence 7.
                if (SSL_read(ssl, buf, sizeof(buf)) > 0) SSL_write(ssl, "+PONG\r\n", 7);
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
            close(cfd);
        });
    }
    // The shutdown wakes a thread still in accept(). The context goes last, after the join,
    // because the thread passes it to SSL_new().
    ~TlsPeer() {
        shutdown(m_fd, SHUT_RDWR);
        close(m_fd);
        m_thread.join();
        SSL_CTX_free(m_ctx);
    }
    int port = 0;

private:
    SSL_CTX *m_ctx = nullptr;
    int m_fd = -1;
    std::thread m_thread;
};

// One TLS server connection on loopback that completes the handshake and then reads nothing
// until released, so that the client's writes fill the socket; then it reads to the end.
class StalledTlsPeer {
public:
    explicit StalledTlsPeer(const std::string &cert) {
        port = listenTls(cert, &m_ctx, &m_fd);
        m_thread = std::thread([this] {
            const int cfd = accept(m_fd, nullptr, nullptr);
            if (cfd < 0) return;
            // Bounds each read at ten seconds, so a connection that the client never closes ends
            // the loop below with EAGAIN instead of hanging the test.
            const timeval tv{10, 0};
            setsockopt(cfd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            SSL *ssl = SSL_new(m_ctx);
            SSL_set_fd(ssl, cfd);
            if (SSL_accept(ssl) > 0) {
                // With the handshake done, the thread sleeps here. What the client writes
                // meanwhile piles up in the socket buffers until its writes fail with EAGAIN.
                m_released.get_future().wait();
                char buf[16384];
                int n;
                while ((n = SSL_read(ssl, buf, sizeof(buf))) > 0) {
                }
                // A close ends the reads with an end of file or a reset; only the time-out
                // shows as EAGAIN.
                m_fSawEnd = SSL_get_error(ssl, n) != SSL_ERROR_SYSCALL || errno != EAGAIN;
            }
            SSL_free(ssl);
            close(cfd);
        });
    }
    // The release must come before the join, or a thread still waiting on the promise would never
    // end. After finish() the thread is already joined, hence the joinable() check.
    ~StalledTlsPeer() {
        release();
        shutdown(m_fd, SHUT_RDWR);
        close(m_fd);
        if (m_thread.joinable()) m_thread.join();
        SSL_CTX_free(m_ctx);
    }
    // A promise throws when set twice, and both finish() and the destructor come through here, so
    // the flag lets only the first call set it.
    void release() {
        if (!m_fReleased) m_released.set_value();
        m_fReleased = true;
    }
    // Waits for the reader: whether the connection ended.
    bool finish() {
        release();
        if (m_thread.joinable()) m_thread.join();
        // Read only after the join, which makes the thread's write visible here. It stays false if
        // the handshake failed.
        return m_fSawEnd;
    }
    int port = 0;

private:
    SSL_CTX *m_ctx = nullptr;
    int m_fd = -1;
    std::promise<void> m_released;
    bool m_fReleased = false;
    bool m_fSawEnd = false;
    std::thread m_thread;
};

// The certificates are made once for the suite, while the TLS configuration in the global
// g_pserver is cleared after each test, so tests do not depend on their order.
class TlsTest : public ServerTest {
protected:
    static void SetUpTestSuite() {
        ServerTest::SetUpTestSuite();
        char tmpl[] = "/tmp/tamzo-tls-XXXXXX";
        // mkdtemp() fills in the X's in place, so tmpl has to be a writable array; g_pki keeps its
        // own copy of the result.
        g_pki = mkdtemp(tmpl);
        makeCa("ca");
        makeCa("otherca");
        // Each of the two bad certificates is wrong in one respect: "named" has the configured CA
        // but no IP address, "untrusted" has the right address but another CA.
        makeCert("ca", "ip", "IP:127.0.0.1");
        makeCert("ca", "named", "DNS:localhost");
        makeCert("otherca", "untrusted", "IP:127.0.0.1");
    }
    // rmdir() takes only an empty folder, so the files go first. The && in sh() keeps rm from
    // running anywhere else if the cd fails.
    static void TearDownTestSuite() { sh("rm -f *"); rmdir(g_pki.c_str()); }

    // WithoutContextsAConnectionStartsInError counts on no context being left behind by an earlier
    // test.
    void TearDown() override {
        for (char **field : fields()) setField(field, nullptr);
        tlsCleanup();
        ServerTest::TearDown();
    }

    // Addresses of the configuration's own pointers, so that setField() can replace the strings in
    // place.
    static std::vector<char **> fields() {
        auto &c = g_pserver->tls_ctx_config;
        return {&c.cert_file, &c.key_file, &c.key_file_pass, &c.ca_cert_file, &c.protocols, &c.dh_params_file};
    }
    // The old string is freed before the new one is copied, so value must not point into the
    // field's present string. A null value unsets the field.
    static void setField(char **field, const char *value) {
        zfree(*field);
        *field = value != nullptr ? zstrdup(value) : nullptr;
    }
    static void configureValid() {
        auto &c = g_pserver->tls_ctx_config;
        setField(&c.cert_file, path("ip.crt").c_str());
        setField(&c.key_file, path("ip.key").c_str());
        setField(&c.ca_cert_file, path("ca.crt").c_str());
    }
};

// Each case starts from a valid configuration and changes at most one field, so a refusal has a
// single cause.
TEST_F(TlsTest, ConfigurationRefusals) {
    auto &c = g_pserver->tls_ctx_config;
    struct Case {
        const char *name;
        char **field;
        std::string value;  // "-" unsets the field
        int expected;
    };
    const Case cases[] = {
        {"valid", nullptr, "", 0},
        {"no certificate", &c.cert_file, "-", -1},
        {"no key", &c.key_file, "-", -1},
        {"no CA while clients must show certificates", &c.ca_cert_file, "-", -1},
        {"key of another certificate", &c.key_file, path("named.key"), -1},
        {"unknown protocol word", &c.protocols, "TLSv1.2 SSLv2", -1},
        {"protocols in any case", &c.protocols, "tlsv1.2 TLSV1.3", 0},
        {"missing DH file", &c.dh_params_file, path("absent.pem"), -1},
        {"unreadable certificate", &c.cert_file, path("absent.crt"), -1},
    };
    for (const Case &tc : cases) {
        configureValid();
        if (tc.field != nullptr) setField(tc.field, tc.value == "-" ? nullptr : tc.value.c_str());
        EXPECT_EQ(tlsConfigure(&c), tc.expected) << tc.name;
        // Clears all six fields, since configureValid() sets only three. A leftover absent.pem in
        // dh_params_file would make the next case, the unreadable certificate, fail for the wrong
        // reason.
        for (char **field : fields()) setField(field, nullptr);
    }
}

TEST_F(TlsTest, ClientSideChecksTheCertificateAgainstTheAddressDialled) {
    struct Case {
        const char *cert;
        bool fAccepted;
    };
    const Case cases[] = {{"ip", true}, {"named", false}, {"untrusted", false}};
    configureValid();
    ASSERT_EQ(tlsConfigure(&g_pserver->tls_ctx_config), 0);
    for (const Case &tc : cases) {
        // A peer serves a single connection, so each case gets a new one on its own port.
        TlsPeer peer(tc.cert);
        connection *conn = connCreateTLS();
        ASSERT_EQ(connGetState(conn), CONN_STATE_NONE);
        const int ret = connBlockingConnect(conn, "127.0.0.1", peer.port, 5000);
        EXPECT_EQ(ret == 0, tc.fAccepted) << tc.cert << ": " << connGetLastError(conn);
        if (ret == 0) {
            char line[64];
            EXPECT_EQ(connSyncWrite(conn, const_cast<char *>("PING\r\n"), 6, 5000), 6);
            EXPECT_GT(connSyncReadLine(conn, line, sizeof(line), 5000), 0);
            EXPECT_STREQ(line, "+PONG");
        } else {
            EXPECT_EQ(connGetState(conn), CONN_STATE_ERROR);
        }
        // The close comes before peer leaves scope. Its destructor stops only the listener and
        // then joins, so a thread still reading from this connection needs the client's end closed
        // to return.
        connClose(conn);
    }
}

// A replica's link is written by the cron's and the relay's threads as well as its own.
TEST_F(TlsTest, AWriteFromAnotherThreadPostsItsEventUpdateAndTheOwnersCloseWaitsBehindIt) {
    configureValid();
    ASSERT_EQ(tlsConfigure(&g_pserver->tls_ctx_config), 0);
    StalledTlsPeer peer("ip");
    connection *conn = connCreateTLS();
    ASSERT_EQ(connBlockingConnect(conn, "127.0.0.1", peer.port, 5000), 0);
    int last = 0, err = 0;
    // Joined at once, so conn is never used by two threads at the same time; what matters is that
    // the writer is not the owner. The loop stops at the first negative result, with 10000 chunks
    // of 16 KiB, about 164 MB, as the upper limit.
    std::thread([&] {
        const std::string chunk(16384, 'x');
        for (int i = 0; i < 10000 && last >= 0; i++) {
            last = connWrite(conn, chunk.data(), chunk.size());
        }
        // errno belongs to each thread, so it has to be copied before this one ends.
        err = errno;
    }).join();
    ASSERT_EQ(last, -1) << "the socket never filled";
    EXPECT_EQ(err, EAGAIN);
    // A full socket is no failure of the connection: the state must not have changed.
    EXPECT_EQ(connGetState(conn), CONN_STATE_CONNECTED);
    // The owner closes before its loop has run the update that write posted.
    connClose(conn);
    // Runs the owner's loop without blocking, several times over, so that the posted update and
    // the close waiting behind it both get their turn.
    for (int i = 0; i < 10; i++) aeProcessEvents(serverTL->el, AE_FILE_EVENTS | AE_DONT_WAIT);
    EXPECT_TRUE(peer.finish()) << "the connection was never closed";
}

TEST_F(TlsTest, WithoutContextsAConnectionStartsInError) {
    connection *conn = connCreateTLS();
    EXPECT_EQ(connGetState(conn), CONN_STATE_ERROR);
    // A connect on such a connection fails too, and the caller still has to close it.
    EXPECT_EQ(connBlockingConnect(conn, "127.0.0.1", 1, 100), -1);
    connClose(conn);
}

}  // namespace
