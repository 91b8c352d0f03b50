/*
 * Runs the socket helpers against real kernel sockets. The TCP tests start with a listener on port
 * 0, read the port the kernel chose through boundPort(), connect from the same thread and then
 * accept, which works because the kernel completes a loopback handshake from the listen backlog.
 * Unix-socket tests keep their files in a UnixDir, and the timed read and write helpers run over a
 * nonBlockingPair. Error texts and errno are checked along with return values, as callers depend
 * on both.
 */
#include "anet.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "ae.h"

namespace {

using namespace std::chrono_literals;

// Listening on port 0 lets the kernel pick a free port, so tests cannot collide on a fixed number;
// this reads the choice back from the socket's own name.
int boundPort(int fd) {
    char ip[NET_IP_STR_LEN];
    int port = 0;
    EXPECT_EQ(anetFdToString(fd, ip, sizeof(ip), &port, FD_TO_SOCK_NAME), 0);
    return port;
}

// A private directory for Unix socket files, removed with what it holds.
class UnixDir {
public:
    UnixDir() {
        // mkdtemp() writes the chosen name over the X's, so this has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/anet-test-XXXXXX";
        EXPECT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    // rmdir() removes an empty directory only, so the socket file goes first. A failed unlink() is
    // ignored because a test may have removed the file itself; a test that makes a file under
    // another name has to unlink it.
    ~UnixDir() {
        unlink((dir + "/s").c_str());
        rmdir(dir.c_str());
    }
    std::string path() const { return dir + "/s"; }
    std::string dir;
};

// An end that a test closes itself must be set to -1, or the destructor would close that number
// again, by then perhaps another descriptor.
struct nonBlockingPair {
    int fd[2];
    nonBlockingPair() {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd), 0);
    }
    ~nonBlockingPair() {
        if (fd[0] >= 0) close(fd[0]);
        if (fd[1] >= 0) close(fd[1]);
    }
};

TEST(Anet, FormatAddrBracketsIpv6Only) {
    // The brackets keep the colons of an IPv6 address apart from the one before the port. The "?"
    // given for an unknown address has no colon and stays bare.
    struct {
        const char *ip;
        int port;
        const char *expected;
    } cases[] = {
        {"127.0.0.1", 6379, "127.0.0.1:6379"},
        {"::1", 6379, "[::1]:6379"},
        {"fe80::1%eth0", 1, "[fe80::1%eth0]:1"},
        {"?", 0, "?:0"},
    };
    for (const auto &c : cases) {
        char buf[64];
        anetFormatAddr(buf, sizeof(buf), c.ip, c.port);
        EXPECT_STREQ(buf, c.expected);
    }
}

TEST(Anet, FdToStringFailsWithQuestionMarkAndNamesUnixSockets) {
    // The outputs start with values no failure would give, so the checks show that they were
    // overwritten and not merely left alone.
    char ip[NET_IP_STR_LEN] = "x";
    int port = 99;
    EXPECT_EQ(anetFdToString(-1, ip, sizeof(ip), &port, FD_TO_PEER_NAME), -1);
    EXPECT_STREQ(ip, "?");
    EXPECT_EQ(port, 0);
    // One byte has room for the terminator alone, so the "?" is dropped; the port pointer may be
    // null.
    char one[1] = {'x'};
    EXPECT_EQ(anetFdToString(-1, one, 1, nullptr, FD_TO_PEER_NAME), -1);
    EXPECT_EQ(one[0], '\0');

    nonBlockingPair p;
    EXPECT_EQ(anetFdToString(p.fd[0], ip, sizeof(ip), &port, FD_TO_PEER_NAME), 0);
    EXPECT_STREQ(ip, "/unixsocket");
    EXPECT_EQ(port, 0);
    char buf[64];
    anetFormatFdAddr(-1, buf, sizeof(buf), FD_TO_PEER_NAME);
    EXPECT_STREQ(buf, "?:0");
}

TEST(Anet, ResolveNumericAndRefuseNamesWhenIpOnly) {
    char ip[NET_IP_STR_LEN];
    char err[ANET_ERR_LEN];
    ASSERT_EQ(anetResolve(err, "127.0.0.1", ip, sizeof(ip), ANET_IP_ONLY), ANET_OK);
    EXPECT_STREQ(ip, "127.0.0.1");
    ASSERT_EQ(anetResolve(err, "::1", ip, sizeof(ip), ANET_IP_ONLY), ANET_OK);
    EXPECT_STREQ(ip, "::1");
    // Emptied first, so that text found afterwards must come from the failing call.
    err[0] = '\0';
    EXPECT_EQ(anetResolve(err, "not-an-address", ip, sizeof(ip), ANET_IP_ONLY), ANET_ERR);
    EXPECT_NE(err[0], '\0');
}

TEST(Anet, KeepAliveDerivesIntervalAndCount) {
    struct {
        int interval, idle, intvl, cnt;
    } cases[] = {{2, 2, 1, 3}, {300, 300, 100, 3}};
    for (const auto &c : cases) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(anetKeepAlive(nullptr, fd, c.interval), ANET_OK);
        int v = 0;
        socklen_t len = sizeof(v);
        getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &v, &len);
        EXPECT_EQ(v, 1);
        getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &v, &len);
        EXPECT_EQ(v, c.idle);
        getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &v, &len);
        EXPECT_EQ(v, c.intvl);
        getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &v, &len);
        EXPECT_EQ(v, c.cnt);
        close(fd);
    }
}

TEST(Anet, OptionFailuresLeaveAMessage) {
    char err[ANET_ERR_LEN] = "";
    // Descriptor -1 makes the system call fail with EBADF; the message is the failed operation
    // followed by the system's text for errno.
    EXPECT_EQ(anetNonBlock(err, -1), ANET_ERR);
    EXPECT_STREQ(err, "fcntl(F_GETFL): Bad file descriptor");
    EXPECT_EQ(anetEnableTcpNoDelay(err, -1), ANET_ERR);
    EXPECT_STREQ(err, "setsockopt TCP_NODELAY: Bad file descriptor");
}

TEST(Anet, TcpListenConnectAndAcceptOnLoopback) {
    char err[ANET_ERR_LEN];
    int ls = anetTcpServer(err, 0, "127.0.0.1", 16, 0, 0);
    ASSERT_GE(ls, 0) << err;
    const int port = boundPort(ls);
    int c = anetTcpNonBlockConnect(err, "127.0.0.1", port);
    ASSERT_GE(c, 0) << err;
    char ip[NET_IP_STR_LEN];
    int peerPort = 0;
    int a = anetTcpAccept(err, ls, ip, sizeof(ip), &peerPort);
    ASSERT_GE(a, 0) << err;
    EXPECT_STREQ(ip, "127.0.0.1");
    // The port that accept reports for the peer is the client's own local port.
    EXPECT_EQ(peerPort, boundPort(c));
    // A non-blocking connect may return before it is complete; the socket turning writable marks
    // its end, so this wait comes before the first write.
    ASSERT_EQ(aeWait(c, AE_WRITABLE, 1000), AE_WRITABLE);
    EXPECT_EQ(syncWrite(c, "hello", 5, 1000), 5);
    char buf[8] = {};
    // Made non-blocking so that the timeout of syncRead() governs the wait, not a blocked read().
    ASSERT_EQ(anetNonBlock(err, a), ANET_OK);
    EXPECT_EQ(syncRead(a, buf, 5, 1000), 5);
    EXPECT_STREQ(buf, "hello");
    close(a);
    close(c);
    close(ls);
}

TEST(Anet, BestEffortBindFallsBackWhenTheSourceCannotBeBound) {
    char err[ANET_ERR_LEN];
    int ls = anetTcpServer(err, 0, "127.0.0.1", 16, 0, 0);
    ASSERT_GE(ls, 0) << err;
    // TEST-NET-1: not an address of this host, so binding to it fails.
    int c = anetTcpNonBlockBestEffortBindConnect(err, "127.0.0.1", boundPort(ls), "192.0.2.1");
    ASSERT_GE(c, 0) << err;
    // The address and port outputs may be left out by passing null.
    int a = anetTcpAccept(err, ls, nullptr, 0, nullptr);
    EXPECT_GE(a, 0);
    close(a);
    close(c);
    close(ls);
}

TEST(Anet, ReusePortLetsASecondListenerShareThePort) {
    char err[ANET_ERR_LEN];
    int first = anetTcpServer(err, 0, "127.0.0.1", 16, 1, 1);
    ASSERT_GE(first, 0) << err;
    const int port = boundPort(first);
    int second = anetTcpServer(err, port, "127.0.0.1", 16, 1, 0);
    EXPECT_GE(second, 0) << err;
    // The kernel shares a port only among sockets that all asked for it before binding, so a
    // listener without the option is refused while the other two are open.
    int plain = anetTcpServer(err, port, "127.0.0.1", 16, 0, 0);
    EXPECT_EQ(plain, ANET_ERR);
    EXPECT_NE(strstr(err, "bind: "), nullptr);
    close(second);
    close(first);
}

TEST(Anet, Tcp6ListenerOnLoopback) {
    char err[ANET_ERR_LEN];
    int ls = anetTcp6Server(err, 0, "::1", 16, 0, 0);
    if (ls == ANET_ERR) GTEST_SKIP() << "no IPv6 loopback: " << err;
    int c = anetTcpNonBlockConnect(err, "::1", boundPort(ls));
    ASSERT_GE(c, 0) << err;
    char ip[NET_IP_STR_LEN];
    int a = anetTcpAccept(err, ls, ip, sizeof(ip), nullptr);
    ASSERT_GE(a, 0);
    EXPECT_STREQ(ip, "::1");
    char buf[64];
    anetFormatFdAddr(a, buf, sizeof(buf), FD_TO_SOCK_NAME);
    // rfind() from position 0 tests for a prefix; the port after it is the kernel's choice.
    EXPECT_EQ(std::string(buf).rfind("[::1]:", 0), 0u) << buf;
    close(a);
    close(c);
    close(ls);
}

TEST(Anet, UnixServerConnectAndAccept) {
    UnixDir dir;
    char err[ANET_ERR_LEN];
    int ls = anetUnixServer(err, dir.path().c_str(), 0, 16);
    ASSERT_GE(ls, 0) << err;
    int c = anetUnixGenericConnect(err, dir.path().c_str(), ANET_CONNECT_NONBLOCK);
    ASSERT_GE(c, 0) << err;
    int a = anetUnixAccept(err, ls);
    ASSERT_GE(a, 0) << err;
    EXPECT_EQ(syncWrite(c, "x", 1, 1000), 1);
    close(a);
    close(c);
    close(ls);
    // Closing the listener leaves its file behind, and connecting to that would give ECONNREFUSED.
    // With the name gone the error is ENOENT, which must still be in errno when the helper
    // returns.
    unlink(dir.path().c_str());
    EXPECT_EQ(anetUnixGenericConnect(err, dir.path().c_str(), ANET_CONNECT_NONE), ANET_ERR);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_NE(strstr(err, "connect: "), nullptr);
}

TEST(Anet, UnixSocketGetsExactlyTheRequestedPermissionsAndUmaskIsKept) {
    for (mode_t perm : {0700, 0660, 0777}) {
        UnixDir dir;
        // Under this mask a plain bind() would turn 0777 into 0755 and 0660 into 0640, so the
        // exact mode has to be set by the helper.
        const mode_t before = umask(022);
        int ls = anetUnixServer(nullptr, dir.path().c_str(), perm, 16);
        // The mask can be read only by setting it: this call fetches what the helper left and puts
        // the process's own back, ahead of any assertion that could leave the test early.
        const mode_t after = umask(before);
        ASSERT_GE(ls, 0);
        EXPECT_EQ(after, 022u);
        struct stat st;
        ASSERT_EQ(stat(dir.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, perm);
        close(ls);
    }
}

TEST(Anet, OverlongUnixPathIsRefusedNotCut) {
    UnixDir dir;
    // 107 characters fit with the terminator; 108 do not.
    std::string fits = dir.dir + "/" + std::string(107 - dir.dir.size() - 1, 'a');
    // One byte over the limit. If the path were cut to 107 characters it would equal fits, which
    // is why access() looks for that name below.
    std::string tooLong = fits + "b";
    ASSERT_EQ(fits.size(), 107u);
    char err[ANET_ERR_LEN];
    errno = 0;
    EXPECT_EQ(anetUnixServer(err, tooLong.c_str(), 0700, 16), ANET_ERR);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(anetUnixGenericConnect(err, tooLong.c_str(), ANET_CONNECT_NONBLOCK), ANET_ERR);
    EXPECT_EQ(errno, ENAMETOOLONG);
    // Nothing was created under the cut name either.
    EXPECT_NE(access(fits.c_str(), F_OK), 0);
    int ls = anetUnixServer(err, fits.c_str(), 0700, 16);
    EXPECT_GE(ls, 0) << err;
    close(ls);
    // UnixDir removes just its own socket name, so without this its rmdir() would fail and leave
    // the directory.
    unlink(fits.c_str());
}

TEST(AnetSync, ReadLineStripsCrlfAndCountsTheCarriageReturn) {
    // The result counts the bytes before the newline, a carriage return included, though that is
    // not stored: "PONG\r\n" stores 4 characters and returns 5.
    struct {
        const char *input;
        ssize_t size;
        const char *stored;
        ssize_t result;
    } cases[] = {
        {"PONG\r\n", 64, "PONG", 5},
        {"+OK\n", 64, "+OK", 3},
        {"\n", 64, "", 0},
        {"abcdef\n", 4, "abc", 3},  // stops at size-1 bytes
    };
    for (const auto &c : cases) {
        nonBlockingPair p;
        ASSERT_EQ(write(p.fd[1], c.input, strlen(c.input)), static_cast<ssize_t>(strlen(c.input)));
        char buf[64];
        // The filler would show up in the string comparison if the terminator were not written.
        memset(buf, 'z', sizeof(buf));
        EXPECT_EQ(syncReadLine(p.fd[0], buf, c.size, 1000), c.result) << c.input;
        EXPECT_STREQ(buf, c.stored);
    }
}

TEST(AnetSync, ReadAndReadLineTimeOut) {
    nonBlockingPair p;
    char buf[8];
    const auto start = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(syncRead(p.fd[0], buf, 4, 50), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    // Data without a newline is not a line, so syncReadLine() still runs into its timeout.
    ASSERT_EQ(write(p.fd[1], "ab", 2), 2);
    errno = 0;
    EXPECT_EQ(syncReadLine(p.fd[0], buf, sizeof(buf), 30), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(syncRead(p.fd[0], buf, 0, 0), 0);
}

TEST(AnetSync, ReadGathersPiecesAndFailsWhenThePeerCloses) {
    nonBlockingPair p;
    // Whether the six bytes arrive in one read or two depends on scheduling; syncRead() has to
    // return 6 either way.
    std::thread writer([&] {
        EXPECT_EQ(write(p.fd[1], "abc", 3), 3);
        std::this_thread::yield();
        EXPECT_EQ(write(p.fd[1], "def", 3), 3);
    });
    char buf[8] = {};
    EXPECT_EQ(syncRead(p.fd[0], buf, 6, 2000), 6);
    writer.join();
    EXPECT_STREQ(buf, "abcdef");
    ASSERT_EQ(write(p.fd[1], "xy", 2), 2);
    close(p.fd[1]);
    p.fd[1] = -1;
    // Two of the four bytes are there and then the stream ends: the result is -1, not a short
    // count.
    EXPECT_EQ(syncRead(p.fd[0], buf, 4, 1000), -1);
}

TEST(AnetSync, WriteTimesOutWhenThePeerDoesNotRead) {
    // Without this, the write to a closed peer at the end would kill the process with SIGPIPE
    // instead of returning EPIPE.
    signal(SIGPIPE, SIG_IGN);
    nonBlockingPair p;
    // 4 MiB, meant to be more than the socket buffers take while nobody reads, so that the write
    // stalls part way.
    std::string big(1 << 22, 'x');
    errno = 0;
    EXPECT_EQ(syncWrite(p.fd[0], big.data(), big.size(), 50), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    close(p.fd[1]);
    p.fd[1] = -1;
    errno = 0;
    EXPECT_EQ(syncWrite(p.fd[0], "x", 1, 1000), -1);
    EXPECT_EQ(errno, EPIPE);
}

}  // namespace
