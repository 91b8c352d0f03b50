#pragma once
// Fixtures and helpers shared by the unit tests that drive the server core in-process.
//
// The server state is built once per test executable (initServerForTests) and never torn
// down: every suite of the executable shares it, so a test puts back any global it changes.
// initServer ignores SIGPIPE, so a write to a closed peer fails instead of ending the test.
//
// What each fixture leaves a test in, from SetUp to TearDown:
//   ServerTest    the calling thread plays server thread 0 and holds the global lock; a
//                 fixture constructed with fHoldLock false runs its tests without it.
//                 TearDown releases the lock.
//   ClientTest    ServerTest, plus fake(): clients without a connection that TearDown frees
//                 as thread 0, before the lock is released.
//   KeyspaceTest  ClientTest, plus `db` (database 0) and str(): objects that live until
//                 TearDown. Every database is empty when a test starts and once it ends.
// A fixture that needs test-only command rows or more server threads declares its own
// static SetUpTestSuite that calls initServerForTests with them.
//
// The free helpers are the fixtures' building blocks, there also for a fixture that cannot
// derive from them (the configuration tests build on their own); each says what it needs.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "aelocker.h"
#include "crc64.h"
#include "db.h"
#include "dispatch.h"
#include "init.h"
#include "listen.h"
#include "networking.h"
#include "propagate.h"
#include "server.h"

// Makes the calling thread play server thread iel. Not instrumented: the sanitizer's null
// check of another file's thread-local breaks when the linker relaxes its access.
__attribute__((no_sanitize("undefined"))) inline void becomeThread(int iel) {
    serverTL = &g_pserver->rgthreadvar[iel];
    g_eventLoopThisThread = serverTL->el;
}

// The server builds the checksum table at start-up; a test process that saves or checks a
// file builds it once.
inline void crc64InitOnce() {
    static const bool s_fReady = (crc64_init(), true);
    (void)s_fReady;
}

// Everything a client without a connection has been sent so far: its buffer, then its
// reply list. A block reserved for a deferred length not yet set shows as placeholder.
inline std::string clientOutput(client *c, const std::string &placeholder = "") {
    std::string s(c->buf, c->bufpos);
    listIter li;
    listRewind(c->reply, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        auto *b = static_cast<clientReplyBlock *>(listNodeValue(ln));
        if (b == nullptr)
            s += placeholder;
        else
            s.append(b->buf, b->used);
    }
    return s;
}

// The text of a string object, whatever its encoding.
inline std::string objectText(const qobj *o) {
    qobj *d = getDecodedObject(const_cast<qobj *>(o));
    std::string s(szFromObj(d), sdslen(szFromObj(d)));
    decrRefCount(d);
    return s;
}

// Builds the server state once per test executable, with the calling thread as thread 0
// (the main one) of `threads` server threads. The configuration defaults and the command
// table are loaded unless an earlier suite of the executable did; afterConfig then runs
// before initServer (to add test-only command rows, say). Later calls do nothing: the first
// caller's arguments hold for the whole executable.
inline void initServerForTests(void (*afterConfig)() = nullptr, int threads = 1) {
    static bool s_fStarted = false;
    if (s_fStarted) return;
    s_fStarted = true;
    if (g_pserver == nullptr || dictSize(g_pserver->commands) == 0) initServerConfig();
    if (afterConfig != nullptr) afterConfig();
    aeAcquireLock();
    initServer();
    aeReleaseLock();
    for (int iel = 0; iel < threads; iel++) initServerThread(&g_pserver->rgthreadvar[iel], iel == 0);
}

// Takes every fake replica off the replica list, a plain client again for its fixture to
// free. Requires: the global lock.
inline void dropFakeReplicas() {
    while (listLength(g_pserver->slaves) > 0) {
        auto *c = static_cast<client *>(listNodeValue(listFirst(g_pserver->slaves)));
        c->flags &= ~CLIENT_SLAVE;
        c->repl.replstate = REPL_STATE_NONE;
        listDelNode(g_pserver->slaves, listFirst(g_pserver->slaves));
    }
}

// Clients without a connection, owned until freeAll. Their replies collect in their own
// buffers (CLIENT_COLLECT_REPLY), to be read with clientOutput.
// Requires: the calling thread plays thread 0, which the clients belong to.
class FakeClients {
public:
    FakeClients() = default;
    FakeClients(const FakeClients &) = delete;
    FakeClients &operator=(const FakeClients &) = delete;

    client *make(int qsp = 2) {
        EXPECT_EQ(serverTL, &g_pserver->rgthreadvar[0]) << "fake clients belong to thread 0";
        client *c = createClient(nullptr, 0);
        c->flags |= CLIENT_COLLECT_REPLY;
        c->qsp = qsp;
        m_clients.push_back(c);
        return c;
    }
    void freeAll() {
        for (client *c : m_clients) freeClient(c);
        m_clients.clear();
    }

private:
    std::vector<client *> m_clients;
};

// String objects for words, in a heap array of exactly argc entries, so a procedure that
// reads past the line trips the address sanitizer. Holds one reference to each.
class ArgVector {
public:
    explicit ArgVector(const std::vector<std::string> &words)
        : m_argc(static_cast<int>(words.size())), m_argv(std::make_unique<qobj *[]>(words.size())) {
        for (int j = 0; j < m_argc; j++) m_argv[j] = createStringObject(words[j].data(), words[j].size());
    }
    ArgVector(const ArgVector &) = delete;
    ArgVector &operator=(const ArgVector &) = delete;
    ~ArgVector() {
        for (int j = 0; j < m_argc; j++) decrRefCount(m_argv[j]);
    }
    // Puts o, whose reference passes to this vector, in place of argument i.
    void replace(int i, qobj *o) {
        decrRefCount(m_argv[i]);
        m_argv[i] = o;
    }
    qobj **argv() { return m_argv.get(); }
    int argc() const { return m_argc; }

private:
    const int m_argc;
    const std::unique_ptr<qobj *[]> m_argv;
};

// Runs fn with c's argument vector set to args, as a command procedure finds it once the
// dispatcher's checks have passed, and clears it again.
template <typename Fn>
void withArgs(client *c, const std::vector<std::string> &args, Fn fn) {
    ArgVector argv(args);
    c->argv = argv.argv();
    c->argc = argv.argc();
    fn();
    c->argv = nullptr;
    c->argc = 0;
}

// Appends bytes to c's query buffer as one read would and runs every command they
// complete; returns the output that added.
// Requires: the global lock is held, as the dispatcher expects.
inline std::string feed(client *c, const std::string &bytes) {
    EXPECT_TRUE(aeThreadOwnsLock()) << "the dispatcher runs under the global lock";
    const size_t before = clientOutput(c).size();
    c->querybuf = sdscatlen(c->querybuf, bytes.data(), bytes.size());
    processInputBuffer(c, true, CMD_CALL_FULL);
    return clientOutput(c).substr(before);
}

// Runs one command, given as its arguments, through the dispatcher; returns the output it
// added. Requires: as feed.
inline std::string run(client *c, const std::vector<std::string> &args) {
    std::string req = "*" + std::to_string(args.size()) + "\r\n";
    for (const std::string &a : args) req += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    return feed(c, req);
}

// Records, while it lives, every command propagate() sends on: each as its argument texts,
// the database as a leading "db<N>" word when it is not database 0. One at a time.
class PropagationRecorder {
public:
    PropagationRecorder() {
        s_ops().clear();
        setPropagateObserver(&record);
    }
    ~PropagationRecorder() { setPropagateObserver(nullptr); }
    PropagationRecorder(const PropagationRecorder &) = delete;
    PropagationRecorder &operator=(const PropagationRecorder &) = delete;

    const std::vector<std::vector<std::string>> &ops() const { return s_ops(); }
    void clear() { s_ops().clear(); }

private:
    static std::vector<std::vector<std::string>> &s_ops() {
        static std::vector<std::vector<std::string>> ops;
        return ops;
    }
    static void record(int dbid, qobj **argv, int argc, int) {
        std::vector<std::string> op;
        if (dbid != 0) op.push_back("db" + std::to_string(dbid));
        for (int j = 0; j < argc; j++) op.push_back(objectText(argv[j]));
        s_ops().push_back(std::move(op));
    }
};

// A client of thread iel over one end of a socket pair; *peer gets the other end, which
// the caller closes. bufferBytes, when set, sizes the pair's buffers in the direction
// towards the peer. Null, with a failure recorded, when no pair can be made.
// Requires: the calling thread plays thread iel and holds the global lock.
inline client *createConnectedClient(int iel, int *peer, int bufferBytes = 0) {
    EXPECT_EQ(serverTL, &g_pserver->rgthreadvar[iel]) << "a client is made by the thread that owns it";
    EXPECT_TRUE(aeThreadOwnsLock());
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        ADD_FAILURE() << "socketpair: " << strerror(errno);
        return nullptr;
    }
    if (bufferBytes > 0) {
        setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof(bufferBytes));
        setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof(bufferBytes));
    }
    *peer = sv[1];
    connection *conn = connCreateAcceptedSocket(sv[0]);
    connAccept(conn, nullptr);
    return createClient(conn, iel);
}

// Everything that can be read from fd without waiting.
inline std::string readAvailable(int fd) {
    std::string got;
    char buf[65536];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0) got.append(buf, n);
    return got;
}

// Connects to a Unix socket listener of its own and runs the server's accept handler on it
// once, as thread 0's loop would on a readable listener; returns the peer end, which the
// caller closes, or -1 with a failure recorded.
// Requires: the calling thread plays thread 0 and does not hold the global lock (the handler
// takes it).
inline int acceptUnixClient() {
    EXPECT_FALSE(aeThreadOwnsLock()) << "the accept handler takes the global lock itself";
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "/tmp/tamzo-accept-%d.sock", static_cast<int>(getpid()));
    unlink(addr.sun_path);
    const int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    const int peer = socket(AF_UNIX, SOCK_STREAM, 0);
    const bool fOk = lfd != -1 && peer != -1 && bind(lfd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
                     listen(lfd, 1) == 0 && connect(peer, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
    if (fOk) acceptUnixHandler(serverTL->el, lfd, nullptr, AE_READABLE);
    else ADD_FAILURE() << "no Unix socket to accept from: " << strerror(errno);
    if (lfd != -1) close(lfd);
    unlink(addr.sun_path);
    if (!fOk && peer != -1) close(peer);
    return fOk ? peer : -1;
}

class ServerTest : public ::testing::Test {
protected:
    explicit ServerTest(bool fHoldLock = true) : m_fHoldLock(fHoldLock) {}

    static void SetUpTestSuite() { initServerForTests(); }
    void SetUp() override {
        becomeThread(0);
        if (m_fHoldLock) aeAcquireLock();
    }
    void TearDown() override {
        if (m_fHoldLock) aeReleaseLock();
    }

private:
    const bool m_fHoldLock;
};

class ClientTest : public ServerTest {
protected:
    using ServerTest::ServerTest;

    void TearDown() override {
        becomeThread(0);  // the owner of the fake clients, whichever thread the test ended as
        // Freeing a client requires the global lock, which a lock-free fixture does not hold.
        const bool fLocked = GlobalLocksAcquired();
        if (!fLocked) aeAcquireLock();
        m_fakes.freeAll();
        if (!fLocked) aeReleaseLock();
        ServerTest::TearDown();
    }

    // A client without a connection, freed at TearDown.
    client *fake(int qsp = 2) { return m_fakes.make(qsp); }

private:
    FakeClients m_fakes;
};

class KeyspaceTest : public ClientTest {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        db = g_pserver->db[0];
        emptyDatabases();
    }
    void TearDown() override {
        for (qobj *o : m_objs) decrRefCount(o);
        m_objs.clear();
        emptyDatabases();
        ClientTest::TearDown();
    }

    // A string object that lives until TearDown.
    qobj *str(const std::string &s) {
        m_objs.push_back(createStringObject(s.data(), s.size()));
        return m_objs.back();
    }
    static void emptyDatabases() {
        for (int j = 0; j < cserver.dbnum; j++) g_pserver->db[j]->clear(false, nullptr);
    }

    quarvDb *db = nullptr;

private:
    std::vector<qobj *> m_objs;
};

// The commands of a multibulk text, each a list of its words; a malformed text fails the test.
inline std::vector<std::vector<std::string>> parseMultibulk(const std::string &text) {
    std::vector<std::vector<std::string>> out;
    size_t pos = 0;
    auto number = [&](char prefix) {
        EXPECT_EQ(text.at(pos), prefix) << "at " << pos << " of " << text;
        const size_t eol = text.find("\r\n", pos);
        const long n = std::stol(text.substr(pos + 1, eol - pos - 1));
        pos = eol + 2;
        return n;
    };
    while (pos < text.size() && !::testing::Test::HasFailure()) {
        std::vector<std::string> cmd;
        for (long argc = number('*'); argc > 0; argc--) {
            const long len = number('$');
            cmd.push_back(text.substr(pos, len));
            EXPECT_EQ(text.substr(pos + len, 2), "\r\n");
            pos += len + 2;
        }
        out.push_back(std::move(cmd));
    }
    return out;
}
