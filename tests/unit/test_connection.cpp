/*
 * Drives the connection layer over real loopback and Unix sockets, with an event loop that the
 * test thread turns itself. The fixture publishes its loop in g_eventLoopThisThread, so handlers
 * set on a connection are registered there and run only while pumpUntil or aeProcessEvents is
 * working. Handlers report through a handlerLog on the test's stack, attached as private data, so
 * the log has to outlive the dispatches that write to it. connectedPair yields both ends of one
 * TCP connection, and the test closes both.
 */
#include "connection.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "ae.h"
#include "aelocker.h"
#include "anet.h"

namespace {

using namespace std::chrono_literals;

// What handlers saw, reached through the connection's private data.
struct handlerLog {
    // One letter per handler call, in call order: c for connect, r for read, w and W for the two
    // write handlers. Comparing one string thus checks which handlers ran and in which order.
    std::string calls;
    // One entry per onConnect, onRead or onWrite call, telling whether the calling thread held the
    // global lock at that moment; onWriteOther adds none.
    std::vector<bool> locked;
    ConnectionState stateAtConnect = CONN_STATE_NONE;
    int errnoAtConnect = 0;
    // Makes onRead close its own connection, to test a close from inside a dispatch.
    bool closeInRead = false;
};

// Valid only after the test has attached a handlerLog with connSetPrivateData; the handlers use
// the result without a null check.
handlerLog *logOf(connection *conn) { return static_cast<handlerLog *>(connGetPrivateData(conn)); }

void onConnect(connection *conn) {
    handlerLog *log = logOf(conn);
    log->calls += 'c';
    log->locked.push_back(aeThreadOwnsLock());
    // State and error are copied during the call, so the test can check what the handler itself
    // saw once the loop has returned.
    log->stateAtConnect = connGetState(conn);
    log->errnoAtConnect = conn->last_errno;
}

void onRead(connection *conn) {
    handlerLog *log = logOf(conn);
    log->calls += 'r';
    log->locked.push_back(aeThreadOwnsLock());
    char buf[64];
    // Takes the sent byte off the socket. The loop reports a descriptor as readable for as long as
    // data waits, so leaving it would run this handler again on the next pass.
    connRead(conn, buf, sizeof(buf));
    // Comes last because the handler may not use the connection once it is closed.
    if (log->closeInRead) connClose(conn);
}

void onWrite(connection *conn) {
    handlerLog *log = logOf(conn);
    log->calls += 'w';
    log->locked.push_back(aeThreadOwnsLock());
}

// A second write handler with a different address: setting the same function again counts as no
// change, so the test of replaced flags needs another one.
void onWriteOther(connection *conn) { logOf(conn)->calls += 'W'; }

// A loop owned by the test thread; the connection layer registers on it.
class ConnTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Writing to a closed peer raises SIGPIPE, which by default ends the process; ignored, it
        // lets the write fail with EPIPE instead.
        signal(SIGPIPE, SIG_IGN);
        el = aeCreateEventLoop(1024);
        ASSERT_NE(el, nullptr);
        // Must be set before a test installs a handler, since the connection layer finds its loop
        // through this variable.
        g_eventLoopThisThread = el;
        char err[ANET_ERR_LEN];
        // Port 0 lets the kernel choose a free port, so test processes running side by side do not
        // collide; the number is read back below.
        listener = anetTcpServer(err, 0, "127.0.0.1", 16, 0, 0);
        ASSERT_GE(listener, 0) << err;
        char ip[NET_IP_STR_LEN];
        anetFdToString(listener, ip, sizeof(ip), &port, FD_TO_SOCK_NAME);
    }
    void TearDown() override {
        // TearDown also runs when an assertion stopped SetUp early, and then the listener may
        // still be -1.
        if (listener >= 0) close(listener);
        g_eventLoopThisThread = nullptr;
        aeDeleteEventLoop(el);
    }

    // Turns the loop until pred holds; false means that five seconds passed first. AE_DONT_WAIT
    // makes each pass return at once, so the deadline is checked even when no event ever comes.
    // pred is tested before the first pass, so a condition that already holds dispatches nothing.
    template <typename Pred>
    bool pumpUntil(Pred pred) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            aeProcessEvents(el, AE_ALL_EVENTS | AE_DONT_WAIT);
        }
        return true;
    }

    // A port nothing listens on: bound and closed again.
    int closedPort() {
        // The listening socket serves only to make the kernel pick a free port number. Once it is
        // closed, a connect to that number is refused with ECONNREFUSED.
        int fd = anetTcpServer(nullptr, 0, "127.0.0.1", 1, 0, 0);
        char ip[NET_IP_STR_LEN];
        int p = 0;
        anetFdToString(fd, ip, sizeof(ip), &p, FD_TO_SOCK_NAME);
        close(fd);
        return p;
    }

    // A connected pair: an outgoing connection (blocking connect) and its accepted peer.
    void connectedPair(connection **out, connection **in) {
        *out = connCreateSocket();
        // Works within one thread because the kernel completes the handshake against the
        // listener's queue before anyone accepts; the accept below then finds the connection
        // waiting.
        ASSERT_EQ(connBlockingConnect(*out, "127.0.0.1", port, 1000), 0);
        int fd = anetTcpAccept(nullptr, listener, nullptr, 0, nullptr);
        ASSERT_GE(fd, 0);
        // Without non-blocking mode, reading an empty socket, as ReadWriteAndTheirStates does,
        // would wait instead of failing with EAGAIN.
        anetNonBlock(nullptr, fd);
        *in = connCreateAcceptedSocket(fd);
        ASSERT_EQ(connAccept(*in, nullptr), 0);
    }

    aeEventLoop *el = nullptr;
    int listener = -1;
    int port = 0;
};

TEST_F(ConnTest, NonBlockingConnectReachesTheHandlerUnderTheGlobalLock) {
    handlerLog log;
    connection *conn = connCreateSocket();
    connSetPrivateData(conn, &log);
    // Only starts the handshake: the state stays CONNECTING until the loop sees the socket become
    // writable and calls onConnect with the outcome.
    ASSERT_EQ(connConnect(conn, "127.0.0.1", port, nullptr, onConnect), 0);
    EXPECT_EQ(connGetState(conn), CONN_STATE_CONNECTING);
    ASSERT_TRUE(pumpUntil([&] { return !log.calls.empty(); }));
    EXPECT_EQ(log.calls, "c");
    EXPECT_EQ(log.stateAtConnect, CONN_STATE_CONNECTED);
    // The test itself never takes the lock, so true means that the layer took it around the
    // handler.
    EXPECT_EQ(log.locked, std::vector<bool>{true});
    // With no write handler the writable interest is gone again.
    EXPECT_EQ(aeGetFileEvents(el, conn->fd) & AE_WRITABLE, 0);
    connClose(conn);
}

TEST_F(ConnTest, NonBlockingConnectToAClosedPortEndsInError) {
    handlerLog log;
    connection *conn = connCreateSocket();
    connSetPrivateData(conn, &log);
    // The refusal is not this call's result, which is 0 as for a good connect. It reaches the
    // handler later, with the state already ERROR and last_errno holding the socket's error.
    ASSERT_EQ(connConnect(conn, "127.0.0.1", closedPort(), nullptr, onConnect), 0);
    ASSERT_TRUE(pumpUntil([&] { return !log.calls.empty(); }));
    EXPECT_EQ(log.stateAtConnect, CONN_STATE_ERROR);
    EXPECT_EQ(log.errnoAtConnect, ECONNREFUSED);
    EXPECT_STREQ(connGetLastError(conn), strerror(ECONNREFUSED));
    connClose(conn);
}

TEST_F(ConnTest, BlockingConnectSucceedsOrFailsOnTheSocketError) {
    connection *ok = connCreateSocket();
    EXPECT_EQ(connBlockingConnect(ok, "127.0.0.1", port, 1000), 0);
    EXPECT_EQ(connGetState(ok), CONN_STATE_CONNECTED);
    connClose(ok);

    connection *refused = connCreateSocket();
    EXPECT_EQ(connBlockingConnect(refused, "127.0.0.1", closedPort(), 1000), -1);
    EXPECT_EQ(connGetState(refused), CONN_STATE_ERROR);
    EXPECT_EQ(refused->last_errno, ECONNREFUSED);
    connClose(refused);

    connection *unresolvable = connCreateSocket();
    // An IPv4 octet ends at 255, so this is no address and resolving it fails. Only the state is
    // checked, because no socket error such as ECONNREFUSED is involved.
    EXPECT_EQ(connBlockingConnect(unresolvable, "256.0.0.1", port, 100), -1);
    EXPECT_EQ(connGetState(unresolvable), CONN_STATE_ERROR);
    connClose(unresolvable);
}

TEST_F(ConnTest, BlockingConnectNotDoneInTimeFailsWithTimeout) {
    // A listener that never accepts: once its queue is full, further handshakes stall.
    int full = anetTcpServer(nullptr, 0, "127.0.0.1", 0, 0, 0);
    ASSERT_GE(full, 0);
    char ip[NET_IP_STR_LEN];
    int fullPort = 0;
    anetFdToString(full, ip, sizeof(ip), &fullPort, FD_TO_SOCK_NAME);
    // Collects every attempt, failed or not, so that each is closed exactly once after the loop.
    std::vector<connection *> conns;
    bool timedOut = false;
    // How many connects a queue of length 0 still completes is up to the kernel, so the loop stops
    // at the first one that fails. If two get through, the third waits out its 50 ms and is the
    // one examined.
    for (int i = 0; i < 16 && !timedOut; ++i) {
        connection *conn = connCreateSocket();
        conns.push_back(conn);
        if (connBlockingConnect(conn, "127.0.0.1", fullPort, 50) == -1) {
            timedOut = true;
            EXPECT_EQ(conn->last_errno, ETIMEDOUT);
            EXPECT_EQ(connGetState(conn), CONN_STATE_ERROR);
            EXPECT_GE(conn->fd, 0);  // kept, so that closing releases it
        }
    }
    EXPECT_TRUE(timedOut);
    for (connection *conn : conns) connClose(conn);
    close(full);
}

TEST_F(ConnTest, AcceptRequiresTheAcceptingState) {
    connection *out, *in;
    connectedPair(&out, &in);
    EXPECT_EQ(connGetState(in), CONN_STATE_CONNECTED);
    // connectedPair has already accepted this end, so a second accept must be refused.
    EXPECT_EQ(connAccept(in, nullptr), -1);  // no longer accepting
    connClose(in);
    connClose(out);
}

void closeOnAccept(connection *conn) { connClose(conn); }

TEST_F(ConnTest, AcceptHandlerThatClosesMakesAcceptFailAndTheCallerFrees) {
    connection *out = connCreateSocket();
    ASSERT_EQ(connBlockingConnect(out, "127.0.0.1", port, 1000), 0);
    int fd = anetTcpAccept(nullptr, listener, nullptr, 0, nullptr);
    ASSERT_GE(fd, 0);
    connection *in = connCreateAcceptedSocket(fd);
    // The handler closes the connection while connAccept is still working with it. The descriptor
    // goes at once and fd becomes -1, but the object stays allocated; connAccept returns -1, and
    // the caller frees the object with a second connClose.
    EXPECT_EQ(connAccept(in, closeOnAccept), -1);
    EXPECT_EQ(in->fd, -1);
    // F_GETFD fails on a number that is not open. Nothing has opened a descriptor since the close,
    // so the number cannot have been reused.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed at once
    connClose(in);  // frees; the sanitizer build checks nothing leaks or is reused
    connClose(out);
}

TEST_F(ConnTest, ReadWriteAndTheirStates) {
    connection *out, *in;
    connectedPair(&out, &in);
    char buf[16] = {};
    // An empty socket is no failure: -1 with EAGAIN leaves the state alone, whereas the end of the
    // stream further down returns 0 and moves the state to CLOSED.
    EXPECT_EQ(connRead(in, buf, sizeof(buf)), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(connGetState(in), CONN_STATE_CONNECTED);
    EXPECT_EQ(connWrite(out, "ping", 4), 4);
    EXPECT_EQ(connSyncRead(in, buf, 4, 1000), 4);
    // buf started zero-filled, so the four bytes read are followed by a terminator.
    EXPECT_STREQ(buf, "ping");
    connClose(out);
    EXPECT_EQ(connRead(in, buf, sizeof(buf)), 0);
    EXPECT_EQ(connGetState(in), CONN_STATE_CLOSED);
    connClose(in);

    connectedPair(&out, &in);
    connClose(in);
    // The peer is gone: a write fails with a broken connection, sooner or later.
    int rc = 0;
    // The first write can still succeed, because the peer's reset comes only in answer to it; a
    // later one then fails.
    for (int i = 0; i < 100 && rc >= 0; ++i) rc = connWrite(out, "x", 1);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(connGetState(out), CONN_STATE_ERROR);
    // Either code is right: ECONNRESET when the write finds the reset pending, EPIPE when the
    // socket is already shut for sending.
    EXPECT_TRUE(out->last_errno == EPIPE || out->last_errno == ECONNRESET) << out->last_errno;
    connClose(out);
}

TEST_F(ConnTest, HandlersRunUnderTheLockUnlessThreadSafeAndFollowTheBarrier) {
    struct {
        int barrier;
        bool readTs;
        const char *calls;
        std::vector<bool> locked;
    } cases[] = {
        {0, false, "rw", {true, true}},
        {1, false, "wr", {true, true}},
        {0, true, "rw", {false, true}},
    };
    // Both events are ready together, which makes the order visible. Barrier 0 gives read before
    // write, rw; barrier 1 turns it round, wr. In the third row only the read handler is marked
    // thread-safe, so it runs without the lock while the write handler of the same pass still gets
    // it: false, then true.
    for (const auto &c : cases) {
        connection *out, *in;
        connectedPair(&out, &in);
        handlerLog log;
        connSetPrivateData(in, &log);
        // Sent before the handlers are installed, so that the read event is already waiting beside
        // the write event.
        ASSERT_EQ(connWrite(out, "x", 1), 1);
        ASSERT_EQ(connSetReadHandler(in, onRead, c.readTs), 0);
        ASSERT_EQ(connSetWriteHandlerWithBarrier(in, onWrite, c.barrier), 0);
        // The write handler stays installed on a writable socket, so every further pass would add
        // another w; stopping at two calls keeps the string comparable.
        ASSERT_TRUE(pumpUntil([&] { return log.calls.size() >= 2; }));
        EXPECT_EQ(log.calls, c.calls);
        EXPECT_EQ(log.locked, c.locked);
        // A lock taken around a handler must be given back by the end of the pass.
        EXPECT_FALSE(aeThreadOwnsLock());
        connClose(in);
        connClose(out);
    }
}

TEST_F(ConnTest, ReadHandlerClosingItsConnectionSkipsTheWriteHandler) {
    connection *out, *in;
    connectedPair(&out, &in);
    handlerLog log;
    log.closeInRead = true;
    connSetPrivateData(in, &log);
    // Saved now, because the connection object is gone by the time the registration is checked.
    const int fd = in->fd;
    ASSERT_EQ(connWrite(out, "x", 1), 1);
    ASSERT_EQ(connSetReadHandler(in, onRead), 0);
    ASSERT_EQ(connSetWriteHandler(in, onWrite), 0);
    ASSERT_TRUE(pumpUntil([&] { return !log.calls.empty(); }));
    // One more pass gives a leftover registration the chance to call a handler, which would show
    // up in the log.
    aeProcessEvents(el, AE_ALL_EVENTS | AE_DONT_WAIT);
    // Freed after the dispatch: the sanitizer build catches any later touch.
    EXPECT_EQ(log.calls, "r");
    EXPECT_EQ(aeGetFileEvents(el, fd), AE_NONE);
    connClose(out);
}

TEST_F(ConnTest, SettingTheSameWriteHandlerAgainChangesNothing) {
    connection *out, *in;
    connectedPair(&out, &in);
    ASSERT_EQ(connSetWriteHandlerWithBarrier(in, onWrite, 0), 0);
    // The handler is the one already installed, so the call succeeds without applying its other
    // arguments, and the barrier and thread-safe flags stay clear. Only the different handler
    // below brings them in.
    EXPECT_EQ(connSetWriteHandlerWithBarrier(in, onWrite, 1, true), 0);
    EXPECT_EQ(in->flags & (CONN_FLAG_WRITE_BARRIER | CONN_FLAG_WRITE_THREADSAFE), 0);
    EXPECT_EQ(connSetWriteHandlerWithBarrier(in, onWriteOther, 1, true), 0);
    EXPECT_EQ(in->flags & (CONN_FLAG_WRITE_BARRIER | CONN_FLAG_WRITE_THREADSAFE),
              CONN_FLAG_WRITE_BARRIER | CONN_FLAG_WRITE_THREADSAFE);
    EXPECT_TRUE(connHasWriteHandler(in));
    // A null handler also withdraws the writable interest, which would otherwise fire on nearly
    // every pass.
    ASSERT_EQ(connSetWriteHandler(in, nullptr), 0);
    EXPECT_FALSE(connHasWriteHandler(in));
    EXPECT_EQ(aeGetFileEvents(el, in->fd) & AE_WRITABLE, 0);
    connClose(in);
    connClose(out);
}

TEST_F(ConnTest, SyncIoWithTimeouts) {
    connection *out, *in;
    connectedPair(&out, &in);
    char line[] = "PONG\r\n";
    EXPECT_EQ(connSyncWrite(out, line, 6, 1000), 6);
    char buf[32];
    // Six bytes came in and the result is 5, although buf holds four letters: part of the line
    // ending is counted. The result is therefore not the length of the text.
    EXPECT_EQ(connSyncReadLine(in, buf, sizeof(buf), 1000), 5);
    EXPECT_STREQ(buf, "PONG");
    // Cleared so that the ETIMEDOUT below must come from this read, which finds nothing within 30
    // ms.
    errno = 0;
    EXPECT_EQ(connSyncRead(in, buf, 1, 30), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    connClose(in);
    connClose(out);
}

TEST_F(ConnTest, UnixSocketConnectionsCarryData) {
    char dir[] = "/tmp/conn-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/s";
    char err[ANET_ERR_LEN];
    int ls = anetUnixServer(err, path.c_str(), 0700, 16);
    ASSERT_GE(ls, 0) << err;
    // A Unix connect completes against the listen queue, so the client end is usable before the
    // accept below.
    int cfd = anetUnixGenericConnect(err, path.c_str(), ANET_CONNECT_NONBLOCK);
    ASSERT_GE(cfd, 0) << err;
    int afd = anetUnixAccept(err, ls);
    ASSERT_GE(afd, 0) << err;
    anetNonBlock(nullptr, afd);
    connection *a = connCreateAcceptedSocket(afd);
    // The client's descriptor is wrapped as an accepted one too. It is already connected, so
    // connAccept is enough to make it usable without connConnect.
    connection *c = connCreateAcceptedSocket(cfd);
    ASSERT_EQ(connAccept(a, nullptr), 0);
    ASSERT_EQ(connAccept(c, nullptr), 0);
    char ip[NET_IP_STR_LEN];
    int p = -1;
    EXPECT_EQ(connPeerToString(a, ip, sizeof(ip), &p), 0);
    EXPECT_STREQ(ip, "/unixsocket");
    EXPECT_EQ(connWrite(c, "hi", 2), 2);
    char buf[4] = {};
    EXPECT_EQ(connSyncRead(a, buf, 2, 1000), 2);
    EXPECT_STREQ(buf, "hi");
    connClose(a);
    connClose(c);
    close(ls);
    // Closing the listener leaves the socket file behind, and rmdir refuses a directory that is
    // not empty, so the file goes first.
    unlink(path.c_str());
    rmdir(dir);
}

TEST(Conn, NullAndUnconnectedConnections) {
    char buf[CONN_INFO_LEN];
    connGetInfo(nullptr, buf, sizeof(buf));
    EXPECT_STREQ(buf, "fd=-1");
    char ip[NET_IP_STR_LEN];
    // Starts at 7 so that the 0 expected below proves the failing call wrote the port.
    int port = 7;
    EXPECT_EQ(connPeerToString(nullptr, ip, sizeof(ip), &port), -1);
    EXPECT_STREQ(ip, "?");
    EXPECT_EQ(port, 0);
    connection *conn = connCreateSocket();
    EXPECT_EQ(connGetType(conn), CONN_TYPE_SOCKET);
    EXPECT_EQ(connGetState(conn), CONN_STATE_NONE);
    // Without a descriptor there is no socket to set options on, so each of these calls must
    // report -1.
    EXPECT_EQ(connNonBlock(conn), -1);
    EXPECT_EQ(connKeepAlive(conn, 10), -1);
    EXPECT_EQ(connSendTimeout(conn, 10), -1);
    connMarshalThread(conn);  // nothing to do for plain sockets
    connClose(conn);
}

}  // namespace
