/*
 * Checks how request bytes turn into queued commands, and what happens to a command's arguments
 * afterwards. Tests use three ways in. Feeding a fake client parses and runs the bytes and returns
 * the reply. Appending to querybuf and calling the parser directly leaves the commands in
 * vecqueuedcmd to be inspected. A connected client, whose peer end the test writes to, shows how
 * much each read takes and how the buffer grows. The last tests cover the reset, rewriting and
 * prefetch of commands.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "commands.h"
#include "dispatch.h"
#include "networking.h"
#include "object.h"
#include "server.h"
#include "server_test_support.h"
#include "snapshot.h"

namespace {

using namespace std::string_literals;

// Adds one connected client and its peer descriptor to the base fixture and cleans up both, along
// with the global query buffer limit. Tests that use only fake clients leave the two members
// unset.
class ParserTest : public ClientTest {
protected:
    void TearDown() override {
        if (m_conn != nullptr) {
            // A client marked CLIENT_CLOSE_ASAP already waits in the async free queue, so freeing
            // it here as well would free it twice. Emptying the queue afterwards releases it.
            if (!(m_conn->flags & CLIENT_CLOSE_ASAP)) freeClient(m_conn);
            freeClientsInAsyncFreeQueue(0);
        }
        if (m_peer != -1) close(m_peer);
        // Back to 1 GiB, because one test lowers this global limit to 1000 bytes.
        cserver.client_max_querybuf_len = 1024 * 1024 * 1024;
        ClientTest::TearDown();
    }

    // A connected client on thread 0; the test holds the peer end.
    client *connected() {
        // The client and descriptor are kept for TearDown, so call this once per test: a second
        // call would overwrite both and lose the first pair.
        m_conn = createConnectedClient(0, &m_peer);
        return m_conn;
    }

    // The bytes have to fit the socket's buffer in a single write, because the test reads the
    // other end only after this returns.
    void peerWrite(const std::string &bytes) {
        ASSERT_EQ(write(m_peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    client *m_conn = nullptr;
    int m_peer = -1;
};

// One read brings four requests that alternate between the inline and the multibulk form. An
// inline line may end in a bare line feed, and the command name may be in lower case.
TEST_F(ParserTest, PipelinedRequestsRunInOrderAcrossBothForms) {
    client *c = fake();
    EXPECT_EQ(feed(c, "PING\r\n*2\r\n$4\r\nECHO\r\n$2\r\nhi\r\nPING x\n*1\r\n$4\r\nping\r\n"),
              "+PONG\r\n$2\r\nhi\r\n$1\r\nx\r\n+PONG\r\n");
    EXPECT_TRUE(c->vecqueuedcmd.empty());
    EXPECT_EQ(sdslen(c->querybuf), 0u);
    EXPECT_EQ(c->argc, 0) << "each command is reset before the next";
}

TEST_F(ParserTest, RequestsSplitAcrossReadsCompleteLater) {
    client *c = fake();
    const std::string req = "*2\r\n$4\r\nECHO\r\n$11\r\nhello world\r\n";
    std::string got;
    // One byte per feed makes the parser stop at each position in turn, also inside a length and
    // between a carriage return and its line feed.
    for (char ch : req) got += feed(c, std::string(1, ch));
    EXPECT_EQ(got, "$11\r\nhello world\r\n");
    EXPECT_EQ(feed(c, "ECHO "), "");
    // The carriage return alone does not end the line. Once the line feed comes, it is dropped
    // from the word, so the reply has 7 bytes and not 8.
    EXPECT_EQ(feed(c, "partial\r"), "");
    EXPECT_EQ(feed(c, "\n"), "$7\r\npartial\r\n");
}

// Double quotes decode escapes, so \x41 becomes A and the first argument has four bytes. Inside
// single quotes a double quote is plain text. Extra blanks produce no empty words, while a quoted
// empty string is an argument of length zero.
TEST_F(ParserTest, InlineWordsFollowQuotesAndEscapes) {
    struct Case {
        std::string line, reply;
    };
    const std::vector<Case> cases = {
        {"ECHO \"a b\\x41\"\r\n", "$4\r\na bA\r\n"},
        {"ECHO 'single \"quoted\"'\r\n", "$15\r\nsingle \"quoted\"\r\n"},
        {"  ECHO    spaced  \n", "$6\r\nspaced\r\n"},
        {"ECHO \"\"\r\n", "$0\r\n\r\n"},
    };
    for (const Case &cs : cases) EXPECT_EQ(feed(fake(), cs.line), cs.reply) << cs.line;
}

TEST_F(ParserTest, ProtocolErrorsReplyTheirTextAndCloseAfterIt) {
    struct Case {
        const char *name;
        std::string input, reply;
    };
    // The sizes are one past their limits: 65537 bytes for 64 KiB, 1048577 arguments, and
    // 536870913 bytes for 512 MiB. A line feed in place of the dollar is shown as a space, since a
    // raw one would end the error line early. In the last case the PING is already parsed, but the
    // error is found before queued commands run.
    const std::vector<Case> cases = {
        {"inline over 64 KiB", std::string(65537, 'a'), "-ERR Protocol error: too big inline request\r\n"},
        {"unbalanced quotes", "ECHO \"abc\r\n", "-ERR Protocol error: unbalanced quotes in request\r\n"},
        {"count not a number", "*x\r\n", "-ERR Protocol error: invalid multibulk length\r\n"},
        {"count too big", "*1048577\r\n", "-ERR Protocol error: invalid multibulk length\r\n"},
        {"count line over 64 KiB", "*" + std::string(65537, '1'), "-ERR Protocol error: too big mbulk count string\r\n"},
        {"bulk header over 64 KiB", "*1\r\n$" + std::string(65537, '1'),
         "-ERR Protocol error: too big bulk count string\r\n"},
        {"no dollar", "*1\r\nx\r\n", "-ERR Protocol error: expected '$', got 'x'\r\n"},
        {"line feed for dollar", "*1\r\n\n\r\n", "-ERR Protocol error: expected '$', got ' '\r\n"},
        {"negative bulk", "*1\r\n$-1\r\n", "-ERR Protocol error: invalid bulk length\r\n"},
        {"bulk not a number", "*1\r\n$1x\r\n", "-ERR Protocol error: invalid bulk length\r\n"},
        {"bulk over the limit", "*1\r\n$536870913\r\n", "-ERR Protocol error: invalid bulk length\r\n"},
        {"earlier command of the same read does not run", "PING\r\n*1\r\nx\r\n",
         "-ERR Protocol error: expected '$', got 'x'\r\n"},
    };
    for (const Case &cs : cases) {
        // The error state stays with a client for good, so each case needs a new one.
        client *c = fake();
        EXPECT_EQ(feed(c, cs.input), cs.reply) << cs.name;
        EXPECT_TRUE(c->flags & CLIENT_CLOSE_WHEN_SENT) << cs.name;
        EXPECT_TRUE(c->flags & CLIENT_PROTO_ERROR) << cs.name;
        EXPECT_EQ(feed(c, "PING\r\n"), "") << cs.name << ": nothing runs after the error";
    }
}

// The accepted side of the limits above: the same sizes less one leave the client waiting for more
// bytes without an error.
TEST_F(ParserTest, LimitsAcceptTheirLastValidSize) {
    client *c = fake();
    EXPECT_EQ(feed(c, std::string(65536, 'a')), "") << "an inline line of 64 KiB still waits for its end";
    EXPECT_FALSE(c->flags & CLIENT_PROTO_ERROR);

    client *d = fake();
    EXPECT_EQ(feed(d, "*1048576\r\n"), "");
    EXPECT_FALSE(d->flags & CLIENT_PROTO_ERROR);
    // A header alone already queues an entry. The command being received sits at the back of the
    // queue, with the declared count in argcMax, while argc counts the arguments that have
    // arrived.
    ASSERT_EQ(d->vecqueuedcmd.size(), 1u);
    EXPECT_EQ(d->vecqueuedcmd.back().argcMax, 1048576);
}

// Empty lines, blank lines and counts of zero or below are consumed without a reply. A count of -1
// is therefore no error, unlike a bulk length of -1. The PING at the end shows that the parser is
// back at the start of a request.
TEST_F(ParserTest, EmptyRequestsQueueNothingAndChangeNothing) {
    client *c = fake();
    EXPECT_EQ(feed(c, "\r\n\n   \r\n*0\r\n*-1\r\n"), "");
    EXPECT_TRUE(c->vecqueuedcmd.empty());
    EXPECT_EQ(sdslen(c->querybuf), 0u);
    EXPECT_FALSE(c->flags & (CLIENT_CLOSE_WHEN_SENT | CLIENT_PROTO_ERROR));
    EXPECT_EQ(feed(c, "PING\r\n"), "+PONG\r\n");
}

// A command from the master records the replication offset just behind its own bytes. Empty
// requests advance the stream but queue nothing, so they must not touch the offset of the entry
// already at the back.
TEST_F(ParserTest, EmptyRequestsLeaveTheMasterOffsetOfTheCommandBeforeThem) {
    client *c = fake();
    c->flags |= CLIENT_MASTER;
    const std::string first = "*1\r\n$4\r\nPING\r\n";
    c->querybuf = sdscatlen(c->querybuf, first.data(), first.size());
    c->repl.read_reploff = static_cast<long long>(first.size());
    // Only parsed, not run, so that the command stays in the queue with its offset of 14, the
    // length of the request.
    parseClientCommandBuffer(c);
    ASSERT_EQ(c->vecqueuedcmd.size(), 1u);
    EXPECT_EQ(c->vecqueuedcmd.back().reploff, static_cast<long long>(first.size()));

    const std::string empties = "*0\r\n*-1\r\n\r\n";
    c->querybuf = sdscatlen(c->querybuf, empties.data(), empties.size());
    // The 11 bytes of empty requests move the read offset to 25, while the queued PING has to keep
    // 14.
    c->repl.read_reploff += static_cast<long long>(empties.size());
    parseClientCommandBuffer(c);
    ASSERT_EQ(c->vecqueuedcmd.size(), 1u);
    EXPECT_EQ(c->vecqueuedcmd.back().reploff, static_cast<long long>(first.size()));
    EXPECT_FALSE(c->flags & CLIENT_PROTO_ERROR);
}

// A big argument is received straight into the query buffer: the parser removes what stands before
// it, makes room for the rest, and then hands the buffer itself over as the argument.
TEST_F(ParserTest, BigArgumentBecomesTheArgumentWithoutACopy) {
    client *c = fake();
    const std::string big(40000, 'z');
    const std::string header = "*2\r\n$4\r\nECHO\r\n$40000\r\n";
    c->querybuf = sdscatlen(c->querybuf, (header + big.substr(0, 100)).data(), header.size() + 100);
    parseClientCommandBuffer(c);
    EXPECT_EQ(std::string(c->querybuf, sdslen(c->querybuf)), big.substr(0, 100))
        << "the buffer keeps only the argument's bytes";
    // Of the 40000 bytes and the closing line end 100 have arrived, so 39902 must still fit
    // without a reallocation.
    EXPECT_GE(sdsavail(c->querybuf), big.size() + 2 - 100);

    const sds before = c->querybuf;
    const std::string rest = big.substr(100) + "\r\n";
    c->querybuf = sdscatlen(c->querybuf, rest.data(), rest.size());
    ASSERT_EQ(c->querybuf, before) << "the room was made up front";
    parseClientCommandBuffer(c);
    ASSERT_EQ(c->vecqueuedcmd.size(), 1u);
    const parsed_command &cmd = c->vecqueuedcmd.back();
    ASSERT_EQ(cmd.argc, 2);
    EXPECT_EQ(szFromObj(cmd.argv[1]), before) << "the query buffer became the argument";
    EXPECT_EQ(std::string(szFromObj(cmd.argv[1]), sdslen(szFromObj(cmd.argv[1]))), big);
    // Counts the argument bytes alone, 4 for ECHO and 40000 for the text, without the protocol
    // around them.
    EXPECT_EQ(cmd.argv_len_sum, 4 + big.size());
    // The old buffer now belongs to the argument, so the client must have another, empty one.
    EXPECT_EQ(sdslen(c->querybuf), 0u);
    // Feeding nothing just runs the command that is already parsed.
    EXPECT_EQ(feed(c, ""), "$40000\r\n" + big + "\r\n");
}

// A header alone must not reserve what it declares: any client may send one per connection.
TEST_F(ParserTest, HeadersWithoutTheirDataReserveLittle) {
    struct Case {
        const char *name;
        std::string header;
    };
    // Both headers declare the largest accepted value. Reserved up front, the first would take 8
    // MiB for its pointers alone and the second 512 MiB, so the bound of 512 KiB tells the
    // difference clearly.
    const std::vector<Case> cases = {
        {"most arguments", "*1048576\r\n"},
        {"largest bulk", "*2\r\n$4\r\nECHO\r\n$536870912\r\n"},
    };
    for (const Case &cs : cases) {
        client *c = fake();
        const size_t before = zmalloc_used_memory();
        c->querybuf = sdscatlen(c->querybuf, cs.header.data(), cs.header.size());
        parseClientCommandBuffer(c);
        ASSERT_EQ(c->vecqueuedcmd.size(), 1u) << cs.name;
        EXPECT_FALSE(c->flags & CLIENT_PROTO_ERROR) << cs.name;
        const size_t grown = zmalloc_used_memory() - before;
        EXPECT_LT(grown, 512u * 1024) << cs.name;
        EXPECT_LE(sdsAllocSize(c->querybuf), 512u * 1024) << cs.name;
    }
}

// The request crosses the argument array's growth steps and arrives a few bytes at a time.
TEST_F(ParserTest, ManyArgumentsArrivingPieceByPieceParseExactly) {
    client *c = fake();
    const int count = 5000;
    std::string req = "*" + std::to_string(count) + "\r\n";
    std::vector<std::string> args;
    for (int j = 0; j < count; j++) {
        // The lengths vary with j, so the pieces of 13 bytes cut the request at changing places:
        // in headers, in arguments and in line ends.
        args.push_back("arg" + std::to_string(j) + std::string(j % 7, 'x'));
        req += "$" + std::to_string(args.back().size()) + "\r\n" + args.back() + "\r\n";
    }
    for (size_t off = 0; off < req.size(); off += 13) {
        const size_t n = std::min<size_t>(13, req.size() - off);
        c->querybuf = sdscatlen(c->querybuf, req.data() + off, n);
        // Each call resumes the entry at the back of the queue where the last one stopped, which
        // is why a single entry is expected at the end.
        parseClientCommandBuffer(c);
        ASSERT_FALSE(c->flags & CLIENT_PROTO_ERROR);
    }
    ASSERT_EQ(c->vecqueuedcmd.size(), 1u);
    const parsed_command &cmd = c->vecqueuedcmd.back();
    ASSERT_EQ(cmd.argc, count);
    EXPECT_EQ(cmd.argcMax, count);
    for (int j = 0; j < count; j++)
        ASSERT_EQ(std::string(szFromObj(cmd.argv[j]), sdslen(szFromObj(cmd.argv[j]))), args[j]) << j;
}

// The buffer of a big argument grows with the bytes received, and the argument is still
// read straight into it.
TEST_F(ParserTest, BigArgumentRoomFollowsTheBytesReceived) {
    client *c = connected();
    std::string big(5 * 1024 * 1024 + 7, '\0');
    // The pattern repeats after 23 bytes, which does not divide the piece size, so a piece stored
    // twice or in the wrong place shows in the final comparison.
    for (size_t j = 0; j < big.size(); j++) big[j] = static_cast<char>('a' + j % 23);
    // A third argument that never comes keeps the request parsed but not run.
    peerWrite("*3\r\n$4\r\nECHO\r\n$" + std::to_string(big.size()) + "\r\n");
    readQueryFromClient(c->conn);
    const std::string body = big + "\r\n";
    const size_t piece = 8 * 1024;  // under one read, so each read takes one whole piece
    sds last = nullptr;
    // The argument takes 640 full pieces and a last one of 9 bytes: its final 7 bytes and the line
    // end.
    for (size_t off = 0; off < body.size(); off += piece) {
        peerWrite(body.substr(off, piece));
        // Earlier reads may move the buffer as it grows, so the pointer is taken anew before each
        // one. After the loop it is the buffer that the completing read started with.
        last = c->querybuf;
        readQueryFromClient(c->conn);
        // bulklen is -1 once the argument is complete and the buffer handed over. Until then the
        // room is bounded by what has arrived: with 1 MiB received it may be 2.5 MiB at most,
        // although over 5 MiB were declared.
        if (c->bulklen != -1) {
            ASSERT_LE(sdsAllocSize(c->querybuf), 2 * sdslen(c->querybuf) + 512 * 1024) << "after " << off;
        }
    }
    ASSERT_EQ(c->vecqueuedcmd.size(), 1u);
    const parsed_command &cmd = c->vecqueuedcmd.back();
    ASSERT_EQ(cmd.argc, 2);
    EXPECT_EQ(szFromObj(cmd.argv[1]), last) << "the query buffer became the argument";
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of text.
    EXPECT_TRUE(std::string(szFromObj(cmd.argv[1]), sdslen(szFromObj(cmd.argv[1]))) == big);
    EXPECT_LT(sdsAllocSize(c->querybuf), 64u * 1024) << "the next request starts small";
}

// Reading past the argument would put bytes of the next request into the buffer that is about to
// become the argument, so the last read is cut to what is missing.
TEST_F(ParserTest, ReadOfABigArgumentStopsWhereTheArgumentEnds) {
    client *c = connected();
    const std::string big(40000, 'q');
    peerWrite("*2\r\n$4\r\nECHO\r\n$40000\r\n" + big.substr(0, 1000));
    readQueryFromClient(c->conn);
    // 39002 bytes are missing, line end included. Two reads of 16384 leave 6234 for the third, and
    // PING stays in the socket until the fourth.
    peerWrite(big.substr(1000) + "\r\nPING\r\n");
    // Reads of 16 KiB until only the argument's tail is missing; that read takes exactly it.
    for (int i = 0; i < 3; i++) readQueryFromClient(c->conn);
    EXPECT_EQ(clientOutput(c), "$40000\r\n" + big + "\r\n");
    readQueryFromClient(c->conn);
    EXPECT_EQ(clientOutput(c), "$40000\r\n" + big + "\r\n+PONG\r\n");
}

TEST_F(ParserTest, QueryBufferOverTheLimitClosesTheClient) {
    client *c = connected();
    cserver.client_max_querybuf_len = 1000;
    // One byte over the limit, with no line end, so there is nothing to run. The client is closed
    // without an error reply.
    peerWrite(std::string(1001, 'a'));
    readQueryFromClient(c->conn);
    EXPECT_TRUE(c->flags & CLIENT_CLOSE_ASAP);
    EXPECT_EQ(clientOutput(c), "");
}

TEST_F(ParserTest, PeerClosingFreesTheClientLater) {
    client *c = connected();
    close(m_peer);
    // Keeps TearDown from closing the same descriptor number a second time.
    m_peer = -1;
    readQueryFromClient(c->conn);
    // The client is only marked here and can still be read; TearDown frees it through the queue.
    EXPECT_TRUE(c->flags & CLIENT_CLOSE_ASAP);
}

// The command that asks to skip the next reply is reset first, which turns the request into one
// for the command after it. The reset after that command clears it, so exactly one reply is
// skipped.
TEST_F(ParserTest, ResetClientTurnsSkipNextIntoSkipThis) {
    client *c = fake();
    c->flags |= CLIENT_SKIP_NEXT_REPLY;
    resetClient(c);
    EXPECT_TRUE(c->flags & CLIENT_SKIP_THIS_REPLY);
    EXPECT_FALSE(c->flags & CLIENT_SKIP_NEXT_REPLY);
    resetClient(c);
    EXPECT_FALSE(c->flags & CLIENT_SKIP_THIS_REPLY);
}

// The first change to the arguments saves the received vector in original_argv. Redaction writes
// into that saved vector, while rewriting changes only the arguments of the running command.
TEST_F(ParserTest, RewritingArgumentsKeepsTheVectorAsReceived) {
    client *c = fake();
    c->querybuf = sdscat(c->querybuf, "ECHO secret\r\n");
    parseClientCommandBuffer(c);
    parsed_command &cmd = c->vecqueuedcmd.front();
    c->argv = cmd.argv;
    c->argc = cmd.argc;
    c->argv_len_sumActive = cmd.argv_len_sum;
    // The client now owns the arguments. The queue entry has to give them up before it is cleared,
    // or they would be freed along with it.
    cmd.argv = nullptr;
    cmd.argc = cmd.argcMax = 0;
    c->vecqueuedcmd.clear();

    redactClientCommandArgument(c, 1);
    ASSERT_EQ(c->original_argc, 2);
    EXPECT_EQ(c->original_argv[1], shared.redacted);
    EXPECT_STREQ(szFromObj(c->argv[1]), "secret") << "the running command still sees its argument";

    qobj *tail = createStringObject("tail", 4);
    // Index 2 is one past the last argument, so the vector grows to three.
    rewriteClientCommandArgument(c, 2, tail);
    // The argument vector holds its own reference, so the test gives back the one from creating
    // the object.
    decrRefCount(tail);
    EXPECT_EQ(c->argc, 3);
    EXPECT_EQ(c->argv_len_sumActive, 4u + 6u + 4u);
    // Replacing argument 0 changes which command this is, so c->cmd is looked up again.
    rewriteClientCommandArgument(c, 0, shared.ping);
    EXPECT_STREQ(c->cmd->name, "ping");
    EXPECT_EQ(c->original_argc, 2) << "the received vector is kept once";
    freeClientOriginalArgv(c);
    EXPECT_EQ(c->original_argv, nullptr);
    resetClient(c);
}

TEST_F(ParserTest, KeysAreWarmedOnlyForWholeCommandsOutsideTheLockWhilePrefetchIsOn) {
    EXPECT_EQ(g_pserver->prefetch_enabled, 1) << "on by default";
    client *c = fake();
    // Both entries hold two arguments. With an argcMax of 3 the second is incomplete, and its key
    // must not be warmed yet.
    for (int argcMax : {2, 3}) {  // a GET, then one with its last argument still to come
        parsed_command cmd(argcMax);
        cmd.append(createStringObject("GET", 3));
        cmd.append(createStringObject("k", 1));
        c->vecqueuedcmd.push_back(std::move(cmd));
    }
    // Warming goes through the clients waiting on this thread, so the client has to be listed
    // there. It is taken off again at the end, since the list outlives this test.
    serverTL->vecclientsProcess.push_back(c);
    struct Case {
        const char *name;
        int enabled;
        bool fLock;
        bool fEpoch;
        size_t cwarmed;
    };
    // The first case meets all the conditions, and each later one takes away exactly one of them.
    // The expected 1 is the complete GET of the two queued commands.
    const Case cases[] = {
        {"on, no lock, in an epoch: the whole command only", 1, false, true, 1},
        {"prefetch-enabled no", 0, false, true, 0},
        {"under the global lock", 1, true, true, 0},
        {"outside an epoch", 1, false, false, 0},
    };
    // The test body runs with the global lock held. It is released here so that each case can
    // choose for itself, and taken again before the cleanup.
    aeReleaseLock();
    for (const Case &t : cases) {
        SCOPED_TRACE(t.name);
        g_pserver->prefetch_enabled = t.enabled;
        if (t.fLock) aeAcquireLock();
        if (t.fEpoch) serverTL->gcEpoch = gcStartEpoch();
        EXPECT_EQ(warmQueuedCommands(), t.cwarmed);
        // Undone in the reverse order of the setup, so the epoch ends before the lock is released.
        if (t.fEpoch) gcEndEpoch(serverTL->gcEpoch, false);
        if (t.fLock) aeReleaseLock();
    }
    g_pserver->prefetch_enabled = 1;
    aeAcquireLock();
    serverTL->vecclientsProcess.clear();
    c->vecqueuedcmd.clear();
}

}  // namespace
