// Blocking and non-blocking contexts over local sockets; the peer is the test itself.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <fcntl.h>

using namespace std::string_literals;

#include "hiquarv.h"
#include "net.h"
#include "reply_repr.h"

/* Interposed so that address-reuse retries and option failures can be provoked; they
 * pass through to the system unless a test arms them. */
static std::atomic<int> g_failConnectWith{0};
// Counts calls to the connect below, forced failures included; a test sets it to 0 before it
// measures.
static std::atomic<int> g_connectCalls{0};
static std::atomic<bool> g_failReuseAddr{false};

// Being defined in the program, this is found before the C library's function, and RTLD_NEXT gives
// the real one to pass on to. While g_failConnectWith is not 0, each call fails with that errno
// and leaves the socket alone.
extern "C" int connect(int fd, const struct sockaddr *addr, socklen_t len) {
    using Fn = int (*)(int, const struct sockaddr *, socklen_t);
    static Fn real = (Fn)dlsym(RTLD_NEXT, "connect");
    g_connectCalls++;
    if (int e = g_failConnectWith.load()) {
        errno = e;
        return -1;
    }
    return real(fd, addr, len);
}

extern "C" int setsockopt(int fd, int level, int name, const void *val, socklen_t len) {
    using Fn = int (*)(int, int, int, const void *, socklen_t);
    static Fn real = (Fn)dlsym(RTLD_NEXT, "setsockopt");
    // Only SO_REUSEADDR can be made to fail, so the other options a connection sets keep working
    // while a test has this armed.
    if (g_failReuseAddr && level == SOL_SOCKET && name == SO_REUSEADDR) {
        errno = EPERM;
        return -1;
    }
    return real(fd, level, name, val, len);
}

namespace {

struct CtxDeleter {
    void operator()(quarvContext *c) const { quarvFree(c); }
};
using CtxPtr = std::unique_ptr<quarvContext, CtxDeleter>;

// Replies are handed out as void pointers, so the owner type is a unique_ptr to void, which needs
// a deleter of its own.
struct ReplyDeleter {
    void operator()(void *r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<void, ReplyDeleter>;

std::string repr(void *r) { return replyRepr((quarvReply *)r); }

/* A loopback listener that never accepts on its own. */
struct Listener {
    int fd = -1;
    int port = 0;
    Listener() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, (sockaddr *)&sa, sizeof(sa));
        // The system completes connections into the backlog by itself, so a blocking connect to
        // this port succeeds although nothing accepts it.
        listen(fd, 16);
        socklen_t len = sizeof(sa);
        getsockname(fd, (sockaddr *)&sa, &len);
        port = ntohs(sa.sin_port);
    }
    ~Listener() { close(fd); }
};

// A port that was bound a moment ago and is released again on return, so a connect to it should be
// refused.
int closedPort() {
    Listener l;
    int port = l.port;
    return port; /* closed when l goes */
}

/* A context on one end of a socket pair; the test plays the server on the other. */
struct Pair {
    int peer = -1;
    CtxPtr c;
    explicit Pair(int options = 0) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        peer = sv[1];
        quarvOptions o = {};
        o.type = QUARV_CONN_USERFD;
        // The context takes over sv[0] and closes it when freed; the other end stays with this
        // object.
        o.endpoint.fd = sv[0];
        o.options = options;
        c.reset(quarvConnectWithOptions(&o));
    }
    ~Pair() {
        if (peer >= 0) close(peer);
    }
    // The global send has to be named with ::, as this member hides it.
    void send(const std::string &s) { ASSERT_EQ(::send(peer, s.data(), s.size(), 0), (ssize_t)s.size()); }
    std::string recvSome() {
        char buf[65536];
        // Blocks until bytes arrive, so call it only after the context has written something.
        ssize_t n = recv(peer, buf, sizeof(buf), 0);
        return n > 0 ? std::string(buf, n) : "";
    }
};

TEST(hiquarvNet, RefusedConnectSetsErrorAndCommandsFail) {
    CtxPtr c(quarvConnect("127.0.0.1", closedPort()));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->err, QUARV_ERR_IO);
    EXPECT_STREQ(c->errstr, strerror(ECONNREFUSED));
    // A failed connect leaves no descriptor, but the context itself exists to carry the error, and
    // a command on it returns null.
    EXPECT_EQ(c->fd, QUARV_INVALID_FD);
    EXPECT_EQ(quarvCommand(c.get(), "PING"), nullptr);
}

TEST(hiquarvNet, ConnectTimeoutRange) {
    Listener l;
    // The limit for the microseconds part is 1000000 inclusive, a full second; 1000001 below is
    // refused.
    CtxPtr ok(quarvConnectWithTimeout("127.0.0.1", l.port, {0, 1000000}));
    EXPECT_EQ(ok->err, 0) << ok->errstr;
    EXPECT_TRUE(ok->flags & QUARV_CONNECTED);

    CtxPtr bad(quarvConnectWithTimeout("127.0.0.1", l.port, {0, 1000001}));
    EXPECT_EQ(bad->err, QUARV_ERR_IO);
    EXPECT_STREQ(bad->errstr, "Invalid timeout specified");
    EXPECT_FALSE(bad->flags & QUARV_CONNECTED);

    // A negative number of seconds is reported as a bad timeout and not as a missing socket, so
    // the timeout is checked before the path is tried.
    CtxPtr badUnix(quarvConnectUnixWithTimeout("/tmp/none.sock", {-1, 0}));
    EXPECT_EQ(badUnix->err, QUARV_ERR_IO);
    EXPECT_STREQ(badUnix->errstr, "Invalid timeout specified");
}

TEST(hiquarvNet, UnresolvableHostAndBadSourceAddress) {
    CtxPtr c(quarvConnect("no-such-host.invalid", 1));
    EXPECT_EQ(c->err, QUARV_ERR_OTHER);
    EXPECT_GT(strlen(c->errstr), 0u);

    Listener l;
    CtxPtr b(quarvConnectBindNonBlock("127.0.0.1", l.port, "no-such-host.invalid"));
    EXPECT_EQ(b->err, QUARV_ERR_OTHER);
    // rfind from position 0 tests for the prefix only, since the rest is the resolver's text and
    // varies between systems.
    EXPECT_EQ(std::string(b->errstr).rfind("Can't get addr: ", 0), 0u) << b->errstr;
}

TEST(hiquarvNet, NonBlockingConnectIsMarkedConnectedAtOnce) {
    Listener l;
    CtxPtr c(quarvConnectBindNonBlock("127.0.0.1", l.port, "127.0.0.1"));
    EXPECT_EQ(c->err, 0) << c->errstr;
    // The flag is set without waiting for the handshake, so here it means that the connect was
    // started, not that the peer was reached.
    EXPECT_TRUE(c->flags & QUARV_CONNECTED);
    EXPECT_FALSE(c->flags & QUARV_BLOCK);
    // A read or write timeout makes sense only on a blocking context. The call is refused, but the
    // context stays usable with no error set.
    EXPECT_EQ(quarvSetTimeout(c.get(), {1, 0}), QUARV_ERR);
    EXPECT_EQ(c->err, 0);
}

TEST(hiquarvNet, KeepAliveOptions) {
    Listener l;
    CtxPtr c(quarvConnect("127.0.0.1", l.port));
    ASSERT_EQ(c->err, 0);
    ASSERT_EQ(quarvEnableKeepAlive(c.get()), QUARV_OK);
    auto get = [&](int level, int name) {
        // Starts at -1, so a getsockopt that fails cannot pass for one of the expected values.
        int v = -1;
        socklen_t len = sizeof(v);
        getsockopt(c->fd, level, name, &v, &len);
        return v;
    };
    EXPECT_EQ(get(SOL_SOCKET, SO_KEEPALIVE), 1);
    // After 15 seconds of silence, 3 probes go out 5 seconds apart, so a dead peer is noticed
    // after about 30 seconds.
    EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), 15);
    EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPINTVL), 5);
    EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPCNT), 3);
    EXPECT_EQ(get(IPPROTO_TCP, TCP_NODELAY), 1);
}

TEST(hiquarvNet, ReconnectUsesStoredParameters) {
    Listener l;
    CtxPtr c(quarvConnect("127.0.0.1", l.port));
    ASSERT_EQ(c->err, 0);
    // The host and port kept from the first connect are used again; the listener's backlog has
    // room for the second connection.
    ASSERT_EQ(quarvReconnect(c.get()), QUARV_OK);
    EXPECT_EQ(c->err, 0);
    EXPECT_NE(c->fd, QUARV_INVALID_FD);

    // This context was built from a descriptor, so it has no address to go back to.
    Pair p;
    EXPECT_EQ(quarvReconnect(p.c.get()), QUARV_ERR);
    EXPECT_EQ(p.c->err, QUARV_ERR_OTHER);
    EXPECT_STREQ(p.c->errstr, "Not enough information to reconnect");
}

TEST(hiquarvNet, UnixPathTooLongIsRefusedNotCut) {
    std::string path = "/tmp/" + std::string(115, 'p'); /* 120 bytes, sun_path holds 107 */
    /* A socket at the first 107 bytes must not be reached instead. */
    std::string cut = path.substr(0, 107);
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The 107 bytes and their NUL fill sun_path exactly, which makes this the socket a shortened
    // path would reach.
    memcpy(sa.sun_path, cut.c_str(), cut.size() + 1);
    // bind fails if the file is still there from an earlier run that was broken off.
    unlink(cut.c_str());
    ASSERT_EQ(bind(s, (sockaddr *)&sa, sizeof(sa)), 0);
    listen(s, 4);

    CtxPtr c(quarvConnectUnix(path.c_str()));
    EXPECT_EQ(c->err, QUARV_ERR_IO);
    EXPECT_STREQ(c->errstr, strerror(ENAMETOOLONG));
    EXPECT_EQ(c->fd, QUARV_INVALID_FD);
    EXPECT_FALSE(c->flags & QUARV_CONNECTED);
    close(s);
    unlink(cut.c_str());

    // A path that fits gets as far as the system, whose own error is reported.
    CtxPtr missing(quarvConnectUnix("/tmp/hiquarv-no-such-socket"));
    EXPECT_EQ(missing->err, QUARV_ERR_IO);
    EXPECT_STREQ(missing->errstr, strerror(ENOENT));
}

TEST(hiquarvNet, AddressReuseRetriesEndWithAnError) {
    Listener l;
    g_connectCalls = 0;
    // Every connect now fails with the one error that is retried, so the loop has to end by its
    // own limit, which the call count checks. It is switched off again right after the call.
    g_failConnectWith = EADDRNOTAVAIL;
    CtxPtr c(quarvConnectBindNonBlockWithReuse("127.0.0.1", l.port, "127.0.0.1"));
    g_failConnectWith = 0;
    EXPECT_EQ(g_connectCalls.load(), QUARV_CONNECT_RETRIES);
    EXPECT_EQ(c->err, QUARV_ERR_IO);
    EXPECT_STREQ(c->errstr, strerror(EADDRNOTAVAIL));
    EXPECT_FALSE(c->flags & QUARV_CONNECTED);

    g_failReuseAddr = true;
    // The option is set before the connect, and its failure has to end the attempt with that
    // errno.
    CtxPtr r(quarvConnectBindNonBlockWithReuse("127.0.0.1", l.port, "127.0.0.1"));
    g_failReuseAddr = false;
    EXPECT_EQ(r->err, QUARV_ERR_IO);
    EXPECT_STREQ(r->errstr, strerror(EPERM));
    EXPECT_FALSE(r->flags & QUARV_CONNECTED);
}

TEST(hiquarvNet, PipelinedCommandsAreWrittenOnceAndAnsweredInOrder) {
    Pair p;
    // %b reads a pointer and then a size_t, so the cast is needed: a plain int in a variable
    // argument list may have another width. The NUL is the second byte of the value.
    ASSERT_EQ(quarvAppendCommand(p.c.get(), "SET %s %b", "k", "v\0", (size_t)2), QUARV_OK);
    const char *argv[] = {"GET", "k"};
    ASSERT_EQ(quarvAppendCommandArgv(p.c.get(), 2, argv, nullptr), QUARV_OK);
    // Both answers are sent before anything is asked, so the blocking reads below return at once.
    // The s suffix keeps the NUL in the text.
    p.send("+OK\r\n$2\r\nv\0\r\n"s);

    void *r1, *r2;
    // The first call writes the whole output buffer, hence both commands in one piece below. The
    // second finds nothing left to write and returns the next reply.
    ASSERT_EQ(quarvGetReply(p.c.get(), &r1), QUARV_OK);
    EXPECT_EQ(p.recvSome(), "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$2\r\nv\0\r\n*2\r\n$3\r\nGET\r\n$1\r\nk\r\n"s);
    ASSERT_EQ(quarvGetReply(p.c.get(), &r2), QUARV_OK);
    EXPECT_EQ(repr(r1), "+OK");
    EXPECT_EQ(repr(r2), "$v\0"s);
    freeReplyObject(r1);
    freeReplyObject(r2);
}

TEST(hiquarvNet, PushBeforeReplyGoesToHandlerOrIsReturned) {
    const std::string push = ">2\r\n$10\r\ninvalidate\r\n*1\r\n$1\r\nk\r\n";
    {
        Pair p; /* default handler frees pushes */
        p.send(push + "+PONG\r\n");
        ReplyPtr r(quarvCommand(p.c.get(), "PING"));
        EXPECT_EQ(repr(r.get()), "+PONG");
    }
    {
        Pair p(QUARV_OPT_NO_PUSH_AUTOFREE);
        p.send(push + "+PONG\r\n");
        ReplyPtr r(quarvCommand(p.c.get(), "PING"));
        // With the default handler switched off, the push is returned in place of the answer, and
        // +PONG is left for a later read.
        EXPECT_EQ(repr(r.get()), ">[$invalidate,*[$k]]");
    }
}

TEST(hiquarvNet, ClosedConnectionGivesEofUntilReconnect) {
    Pair p;
    shutdown(p.peer, SHUT_WR); /* the request still goes out; the reply never comes */
    EXPECT_EQ(quarvCommand(p.c.get(), "PING"), nullptr);
    EXPECT_EQ(p.c->err, QUARV_ERR_EOF);
    EXPECT_STREQ(p.c->errstr, "Server closed the connection");
    // The error stays on the context, so later commands fail too.
    EXPECT_EQ(quarvCommand(p.c.get(), "PING"), nullptr);
}

TEST(hiquarvNet, CommandTimeoutReportsEagain) {
    Pair p;
    ASSERT_EQ(quarvSetTimeout(p.c.get(), {0, 200000}), QUARV_OK);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(quarvCommand(p.c.get(), "PING"), nullptr);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(p.c->err, QUARV_ERR_IO);
    EXPECT_STREQ(p.c->errstr, strerror(EAGAIN));
    // The timeout is 200 ms. The lower bound leaves some slack for the clock, the upper one for a
    // busy machine.
    EXPECT_GE(waited, std::chrono::milliseconds(150));
    EXPECT_LT(waited, std::chrono::seconds(3));
}

TEST(hiquarvNet, ProtocolErrorIsCopiedToContext) {
    Pair p;
    p.send("?\r\n");
    EXPECT_EQ(quarvCommand(p.c.get(), "PING"), nullptr);
    EXPECT_EQ(p.c->err, QUARV_ERR_PROTOCOL);
    EXPECT_STREQ(p.c->errstr, "Protocol error, got \"?\" as reply type byte");
}

TEST(hiquarvNet, InvalidFormatIsReported) {
    Pair p;
    // %c is not among the supported conversions, so the command is refused while it is being
    // formatted.
    EXPECT_EQ(quarvCommand(p.c.get(), "GET %c", 'x'), nullptr);
    EXPECT_EQ(p.c->err, QUARV_ERR_OTHER);
    EXPECT_STREQ(p.c->errstr, "Invalid format string");
}

TEST(hiquarvNet, NonBlockingWriteThatWouldBlockKeepsBuffer) {
    Pair p(QUARV_OPT_NONBLOCK);
    /* quarvConnectFd does not touch the descriptor; make it non-blocking here. */
    int fl = fcntl(p.c->fd, F_GETFL);
    fcntl(p.c->fd, F_SETFL, fl | O_NONBLOCK);
    // 8 << 20 is 8388608 bytes, meant to be more than the socket buffers take while the peer reads
    // nothing.
    std::string big(8 << 20, 'b');
    const char *argv[] = {big.c_str()};
    size_t lens[] = {big.size()};
    ASSERT_EQ(quarvAppendCommandArgv(p.c.get(), 1, argv, lens), QUARV_OK);
    size_t total = hi_sdslen(p.c->obuf);
    // Starts at 1, so the 0 expected below must have been written by the call.
    int done = 1;
    ASSERT_EQ(quarvBufferWrite(p.c.get(), &done), QUARV_OK);
    EXPECT_EQ(done, 0);
    size_t left = hi_sdslen(p.c->obuf);
    // Part of the command went out and the rest must stay in the buffer, or the stream would be
    // cut in the middle of it.
    EXPECT_GT(left, 0u);
    EXPECT_LT(left, total);
    ASSERT_EQ(quarvBufferWrite(p.c.get(), &done), QUARV_OK); /* would block: nothing sent */
    EXPECT_EQ(done, 0);
    EXPECT_EQ(p.c->err, 0);
}

TEST(hiquarvNet, FreeKeepFdLeavesDescriptorOpen) {
    Pair p;
    // release() gives up ownership first, as the call frees the context and a second free by the
    // smart pointer would follow.
    quarvFD fd = quarvFreeKeepFd(p.c.release());
    // F_GETFD gives the descriptor flags, 0 when none is set, and -1 for a closed descriptor. The
    // test owns it from here and closes it.
    EXPECT_EQ(fcntl(fd, F_GETFD), 0);
    close(fd);
}

} // namespace
