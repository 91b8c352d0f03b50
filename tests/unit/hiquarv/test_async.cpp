// Asynchronous contexts driven by hand: the test is both the event loop and the server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "async.h"
#include "reply_repr.h"

using namespace std::string_literals;

namespace {

// Runs asynchronous contexts over a loopback connection without an event loop: a test queues
// commands, calls the write and read handlers itself and sends raw protocol bytes from the
// accepted socket. The callbacks append a line each to this log, so the order of connect, reply,
// push and disconnect calls can be compared at once. A fresh context takes its first write event
// as the end of the connect, so flushToPeer() comes before serve(). Once the library has freed the
// context, gone() must be called, or TearDown would free it again.
std::vector<std::string> g_log;

// privdata has to be a NUL-terminated tag, since a std::string is built from it. A callback that
// is called without a reply logs (null).
void logReply(quarvAsyncContext *, void *reply, void *privdata) {
    g_log.push_back(std::string((const char *)privdata) + " " + replyRepr((quarvReply *)reply));
}
void onConnect(const quarvAsyncContext *, int status) { g_log.push_back("connect " + std::to_string(status)); }
void onDisconnect(const quarvAsyncContext *, int status) { g_log.push_back("disconnect " + std::to_string(status)); }
void onPush(quarvAsyncContext *, void *reply) { g_log.push_back("push " + replyRepr((quarvReply *)reply)); }

// Stands in for an event loop. The hooks only count, because the tests decide when a handler runs.
struct Hooks {
    int addRead = 0, addWrite = 0, delWrite = 0, cleanup = 0, timers = 0;
};

class hiquarvAsync : public ::testing::Test {
  protected:
    int listenFd = -1, peer = -1, port = 0;
    quarvAsyncContext *ac = nullptr;
    Hooks hooks;

    void SetUp() override {
        g_log.clear();
        listenFd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // sin_port is still 0, so the system picks a free port, and getsockname reads it back
        // below.
        bind(listenFd, (sockaddr *)&sa, sizeof(sa));
        listen(listenFd, 4);
        socklen_t len = sizeof(sa);
        getsockname(listenFd, (sockaddr *)&sa, &len);
        port = ntohs(sa.sin_port);

        ac = quarvAsyncConnect("127.0.0.1", port);
        ASSERT_NE(ac, nullptr);
        ASSERT_EQ(ac->err, 0);
        ac->ev.data = &hooks;
        // The lambdas capture nothing and reach the counters through the pointer stored in
        // ev.data.
        ac->ev.addRead = [](void *h) { ((Hooks *)h)->addRead++; };
        ac->ev.addWrite = [](void *h) { ((Hooks *)h)->addWrite++; };
        ac->ev.delWrite = [](void *h) { ((Hooks *)h)->delWrite++; };
        ac->ev.cleanup = [](void *h) { ((Hooks *)h)->cleanup++; };
        ac->ev.scheduleTimer = [](void *h, struct timeval) { ((Hooks *)h)->timers++; };
        quarvAsyncSetConnectCallback(ac, onConnect);
        quarvAsyncSetDisconnectCallback(ac, onDisconnect);
        // The client's connect does not wait for this, so one thread can play both sides without
        // blocking itself.
        peer = accept(listenFd, nullptr, nullptr);
        ASSERT_GE(peer, 0);
    }

    void TearDown() override {
        if (ac) quarvAsyncFree(ac);
        close(peer);
        close(listenFd);
    }

    /* The context was freed by the library. */
    void gone() { ac = nullptr; }

    void flushToPeer() { quarvAsyncHandleWrite(ac); }

    std::string peerRead() {
        pollfd pfd{peer, POLLIN, 0};
        // Waits at most two seconds, so a command that was never written gives an empty string and
        // a failed comparison, not a hung test.
        if (poll(&pfd, 1, 2000) != 1) return "";
        char buf[65536];
        ssize_t n = recv(peer, buf, sizeof(buf), 0);
        return n > 0 ? std::string(buf, n) : "";
    }

    /* Sends bytes as the server and runs the read handler once they have arrived. */
    void serve(const std::string &bytes) {
        // A failed ASSERT leaves only this function; the calling test goes on.
        ASSERT_EQ(send(peer, bytes.data(), bytes.size(), 0), (ssize_t)bytes.size());
        pollfd pfd{ac->c.fd, POLLIN, 0};
        ASSERT_EQ(poll(&pfd, 1, 2000), 1);
        quarvAsyncHandleRead(ac);
    }
};

TEST_F(hiquarvAsync, CommandsBeforeConnectAreWrittenAfterConfirmation) {
    // Accepted before the connect is confirmed: the command waits in the output buffer, and the
    // one write event below both confirms the connection and sends it.
    ASSERT_EQ(quarvAsyncCommand(ac, logReply, (void *)"ping", "PING"), QUARV_OK);
    EXPECT_FALSE(ac->c.flags & QUARV_CONNECTED);
    flushToPeer();
    EXPECT_EQ(g_log, std::vector<std::string>{"connect 0"});
    EXPECT_TRUE(ac->c.flags & QUARV_CONNECTED);
    EXPECT_EQ(peerRead(), "*1\r\n$4\r\nPING\r\n");
    serve("+PONG\r\n");
    EXPECT_EQ(g_log.back(), "ping +PONG");
    // SetUp has already set a connect callback, and a second one is refused.
    EXPECT_EQ(quarvAsyncSetConnectCallback(ac, onConnect), QUARV_ERR);
}

TEST_F(hiquarvAsync, SubscriptionCallbackGetsConfirmationsAndMessages) {
    ASSERT_EQ(quarvAsyncCommand(ac, logReply, (void *)"sub", "SUBSCRIBE a b"), QUARV_OK);
    // A subscription is not put in the ordinary reply queue, because its callback serves one
    // confirmation per channel and then every message, not a single reply.
    EXPECT_EQ(ac->replies.head, nullptr);
    flushToPeer();
    serve("*3\r\n$9\r\nsubscribe\r\n$1\r\na\r\n:1\r\n*3\r\n$9\r\nsubscribe\r\n$1\r\nb\r\n:2\r\n"
          "*3\r\n$7\r\nmessage\r\n$1\r\nb\r\n$2\r\nhi\r\n");
    EXPECT_EQ(g_log, (std::vector<std::string>{"connect 0", "sub *[$subscribe,$a,:1]", "sub *[$subscribe,$b,:2]",
                                               "sub *[$message,$b,$hi]"}));
}

/* A message for a name nobody subscribed must be dropped, not handed to the callback of
 * the reply dispatched just before it. */
TEST_F(hiquarvAsync, ReplyWithoutMatchingCallbackIsDropped) {
    ASSERT_EQ(quarvAsyncCommand(ac, logReply, (void *)"sub", "SUBSCRIBE a"), QUARV_OK);
    flushToPeer();
    // Two replies here have no taker: the message for "other" and the bare integer, for which no
    // command is waiting. Both have to vanish without setting an error.
    serve("*3\r\n$9\r\nsubscribe\r\n$1\r\na\r\n:1\r\n*3\r\n$7\r\nmessage\r\n$5\r\nother\r\n$1\r\nx\r\n"
          ":5\r\n");
    EXPECT_EQ(g_log, (std::vector<std::string>{"connect 0", "sub *[$subscribe,$a,:1]"}));
    EXPECT_EQ(ac->c.err, 0);
}

TEST_F(hiquarvAsync, PendingSubscribeCountsSurviveOvertakingUnsubscribe) {
    quarvAsyncCommand(ac, logReply, (void *)"s1", "SUBSCRIBE a");
    // Channel a now waits for two confirmations. The first one below leaves one outstanding, which
    // is why the unsubscribe reply that follows must not remove the channel.
    quarvAsyncCommand(ac, logReply, (void *)"s2", "SUBSCRIBE a b");
    flushToPeer();
    serve("*3\r\n$9\r\nsubscribe\r\n$1\r\na\r\n:1\r\n");
    ASSERT_EQ(quarvAsyncCommand(ac, logReply, (void *)"u", "UNSUBSCRIBE a"), QUARV_OK);
    /* The unsubscribe reply arrives before a's second confirmation: a stays. */
    serve("*3\r\n$11\r\nunsubscribe\r\n$1\r\na\r\n:1\r\n");
    serve("*3\r\n$9\r\nsubscribe\r\n$1\r\na\r\n:1\r\n*3\r\n$9\r\nsubscribe\r\n$1\r\nb\r\n:2\r\n"
          "*3\r\n$7\r\nmessage\r\n$1\r\na\r\n$1\r\nm\r\n");
    // The later SUBSCRIBE took over channel a, so the message goes to s2 and not to s1.
    EXPECT_EQ(g_log.back(), "s2 *[$message,$a,$m]");
    /* After both confirmations, unsubscribing everything ends subscribed mode. */
    quarvAsyncCommand(ac, logReply, (void *)"u", "UNSUBSCRIBE");
    serve("*3\r\n$11\r\nunsubscribe\r\n$1\r\na\r\n:1\r\n*3\r\n$11\r\nunsubscribe\r\n$1\r\nb\r\n:0\r\n");
    EXPECT_FALSE(ac->c.flags & QUARV_SUBSCRIBED);
    // Unsubscribe replies go to the callback of the channel, so the tag is s2 and not u. The count
    // of 0 in the last one ends subscribed mode.
    EXPECT_EQ(g_log.back(), "s2 *[$unsubscribe,$b,:0]");
    quarvAsyncCommand(ac, logReply, (void *)"get", "GET k");
    // Out of subscribed mode, a plain command waits in the ordinary queue again.
    EXPECT_NE(ac->replies.head, nullptr);
}

TEST_F(hiquarvAsync, UnsubscribeWhenNotSubscribedIsRefused) {
    flushToPeer();
    size_t before = hi_sdslen(ac->c.obuf);
    EXPECT_EQ(quarvAsyncCommand(ac, logReply, (void *)"u", "UNSUBSCRIBE a"), QUARV_ERR);
    // A refused command must leave no bytes behind; the server would answer them and no callback
    // would be waiting.
    EXPECT_EQ(hi_sdslen(ac->c.obuf), before);
}

TEST_F(hiquarvAsync, Resp3PushesSplitBetweenSubscriptionAndPushHandler) {
    quarvAsyncSetPushCallback(ac, onPush);
    quarvAsyncCommand(ac, logReply, (void *)"sub", "SUBSCRIBE ch");
    flushToPeer();
    // All three have the push type, so it is the content that decides: subscribe and message for
    // ch go to the subscriber, invalidate to the push handler.
    serve(">3\r\n$9\r\nsubscribe\r\n$2\r\nch\r\n:1\r\n>2\r\n$10\r\ninvalidate\r\n*1\r\n$1\r\nk\r\n"
          ">3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$1\r\nv\r\n");
    EXPECT_EQ(g_log, (std::vector<std::string>{"connect 0", "sub >[$subscribe,$ch,:1]",
                                               "push >[$invalidate,*[$k]]", "sub >[$message,$ch,$v]"}));
}

TEST_F(hiquarvAsync, UnexpectedErrorReplyEndsConnection) {
    flushToPeer();
    // No command is waiting, so this error cannot be an answer. It is taken as the server ending
    // the session, and the context is freed inside the read handler.
    serve("-ERR max number of clients reached\r\n");
    gone();
    EXPECT_EQ(g_log, (std::vector<std::string>{"connect 0", "disconnect -1"}));
    EXPECT_EQ(hooks.cleanup, 1);
}

TEST_F(hiquarvAsync, FreeInsideCallbackIsDeferredAndOthersGetNull) {
    auto freeing = [](quarvAsyncContext *c, void *reply, void *) {
        g_log.push_back("first " + replyRepr((quarvReply *)reply));
        // The read handler is still using the context here, so the actual free has to wait until
        // this callback has returned.
        quarvAsyncFree(c);
    };
    quarvAsyncCommand(ac, freeing, nullptr, "GET a");
    quarvAsyncCommand(ac, logReply, (void *)"second", "GET b");
    flushToPeer();
    // Both replies arrive together, yet the second callback gets null, since the context is
    // already being freed when its turn comes. The disconnect status is 0 because the client asked
    // for it.
    serve("$1\r\n1\r\n$1\r\n2\r\n");
    gone();
    EXPECT_EQ(g_log, (std::vector<std::string>{"connect 0", "first $1", "second (null)", "disconnect 0"}));
}

TEST_F(hiquarvAsync, GracefulDisconnectWaitsForPendingReplies) {
    for (const char *tag : {"r1", "r2", "r3"}) quarvAsyncCommand(ac, logReply, (void *)tag, "PING");
    flushToPeer();
    // With three replies outstanding this only starts the shutdown: new commands are refused, and
    // the context goes after the third reply.
    quarvAsyncDisconnect(ac);
    EXPECT_EQ(quarvAsyncCommand(ac, logReply, (void *)"late", "PING"), QUARV_ERR);
    serve("+A\r\n+B\r\n+C\r\n");
    gone();
    EXPECT_EQ(g_log, (std::vector<std::string>{"connect 0", "r1 +A", "r2 +B", "r3 +C", "disconnect 0"}));
}

TEST_F(hiquarvAsync, TimeoutFailsPendingCallbacksButNotAnIdleContext) {
    flushToPeer();
    quarvAsyncHandleTimeout(ac); /* idle */
    EXPECT_EQ(ac->c.err, 0);
    quarvAsyncCommand(ac, logReply, (void *)"t1", "PING");
    quarvAsyncCommand(ac, logReply, (void *)"t2", "PING");
    // With commands waiting, a timeout is an error: each callback gets null in the order of
    // sending, then the disconnect callback gets -1.
    quarvAsyncHandleTimeout(ac);
    gone();
    EXPECT_EQ(g_log, (std::vector<std::string>{"connect 0", "t1 (null)", "t2 (null)", "disconnect -1"}));
}

TEST_F(hiquarvAsync, TimeoutStoresErrorWhenNotAutoFreed) {
    // The context from SetUp has other options. Its connect was never confirmed, so freeing it
    // logs no disconnect.
    quarvAsyncFree(ac);
    gone();
    quarvOptions o = {};
    QUARV_OPTIONS_SET_TCP(&o, "127.0.0.1", port);
    o.options = QUARV_OPT_NOAUTOFREE;
    // Nobody accepts this connection; it stays in the listener's backlog.
    ac = quarvAsyncConnectWithOptions(&o);
    ASSERT_NE(ac, nullptr);
    ASSERT_EQ(quarvAsyncSetTimeout(ac, {0, 1000}), QUARV_OK);
    quarvAsyncCommand(ac, logReply, (void *)"t", "PING");
    // Called by hand, so the 1000 microseconds set above are never waited for. Without automatic
    // freeing the context outlives the failure, its error can be read, and TearDown frees it.
    quarvAsyncHandleTimeout(ac);
    EXPECT_EQ(ac->err, QUARV_ERR_TIMEOUT);
    EXPECT_STREQ(ac->errstr, "Timeout");
    EXPECT_EQ(g_log, (std::vector<std::string>{"t (null)"}));
}

TEST_F(hiquarvAsync, MonitorCallbackGetsEveryLine) {
    quarvAsyncCommand(ac, logReply, (void *)"mon", "MONITOR");
    flushToPeer();
    serve("+OK\r\n+line1\r\n+line2\r\n");
    // A second read shows that the callback stays in place after the first batch, although only
    // one command was sent.
    serve("+line3\r\n");
    EXPECT_EQ(g_log, (std::vector<std::string>{"connect 0", "mon +OK", "mon +line1", "mon +line2", "mon +line3"}));
}

TEST(hiquarvAsyncConnect, UnresolvableHostSetsErrorAtCreation) {
    // The .invalid domain is reserved and never resolves. The failure comes back in a context, not
    // as null, so it still has to be freed.
    quarvAsyncContext *ac = quarvAsyncConnect("no-such-host.invalid", 1);
    ASSERT_NE(ac, nullptr);
    EXPECT_EQ(ac->err, QUARV_ERR_OTHER);
    quarvAsyncFree(ac);
}

} // namespace
