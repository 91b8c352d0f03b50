/*
 * Runs commands through the dispatcher in-process and checks replies, counters, client flags and
 * propagated ops. Rows for throwing, failing, slow and propagating handlers join the command table
 * at suite start, so they are found by name like the built-in ones. run() feeds the words of a
 * command to a client and gives back the reply text; tests that need particular call flags or a
 * second thread set the client's cmd themselves and use call() inside withArgs(). The server is
 * one shared global, so many counters are compared with a value read beforehand, and changed
 * settings are put back.
 */
#include <gtest/gtest.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "aof.h"
#include "commands.h"
#include "configfile.h"
#include "dispatch.h"
#include "monotonic.h"
#include "networking.h"
#include "propagate.h"
#include "replies.h"
#include "server.h"
#include "server_test_support.h"

namespace {

using namespace std::string_literals;

// The CR and LF would end an error reply early on the wire; the test of this row expects each to
// come out as a space, giving "bad  thing" with two.
void throwTextCommand(client *) { throw "bad\r\nthing"; }
// What is thrown is a pointer to a ready reply object; its text is sent as it stands, and the call
// does not count as failed.
void throwObjectCommand(client *) { throw shared.queued; }
// The leading dash marks WRONGTYPE as the error's own code, so no "ERR" is put in front and the
// error is counted under WRONGTYPE.
void errorCommand(client *c) { addReplyError(c, "-WRONGTYPE from the handler"); }

// A read that replies nothing and takes as long as the test sets.
std::atomic<long long> g_readDurationUs{0};
void timedReadCommand(client *) {
    const monotime start = getMonotonicUs();
    while (getMonotonicUs() - start < static_cast<monotime>(g_readDurationUs.load())) {
    }
}

// A write that changes one thing and queues two more ops for propagation after it.
void twoOpsCommand(client *c) {
    // The rise in dirty marks the command as having changed data, which is why test.twoops itself
    // is propagated ahead of the two ops it queues.
    g_pserver->dirty++;
    for (const char *key : {"a", "b"}) {
        qobj *argv[2] = {createStringObject("del", 3), createStringObject(key, 1)};
        alsoPropagate(lookupCommandByCStringIn(g_pserver->commands, "del"), c->db->id, argv, 2,
                      PROPAGATE_TO_AOF | PROPAGATE_TO_REPLICAS);
        for (qobj *o : argv) decrRefCount(o);
    }
    addReply(c, shared.ok);
}

quarvCommand testRows[] = {
    {"test.throwtext", throwTextCommand, 1, "fast", 0, nullptr, 0, 0, 0},
    {"test.throwobject", throwObjectCommand, 1, "fast", 0, nullptr, 0, 0, 0},
    {"test.error", errorCommand, 1, "fast", 0, nullptr, 0, 0, 0},
    {"test.timedread", timedReadCommand, 1, "read-only fast", 0, nullptr, 0, 0, 0},
    {"test.twoops", twoOpsCommand, 1, "write", 0, nullptr, 0, 0, 0},
};

// The counters are keyed by the bare code, without the dash. A code that has not occurred yet has
// no entry and reads as 0, so a test can take a starting value before the first such error.
long long errorCount(const char *code) {
    void *v = raxFind(g_pserver->errors, (unsigned char *)code, strlen(code));
    return v == raxNotFound ? 0 : *static_cast<long long *>(v);
}

class DispatchTest : public ClientTest {
protected:
    // The rows are handed over in a callback so that they enter both tables as part of server
    // setup. Their number is taken from the array, so a new row needs no change here.
    static void SetUpTestSuite() {
        initServerForTests([] {
            populateCommandTableRows(testRows, sizeof(testRows) / sizeof(testRows[0]), g_pserver->commands,
                                     g_pserver->orig_commands);
        });
    }
    void TearDown() override {
        // PingAnswersByContext sets this and PING then answers with an error; left on, it would
        // upset later tests. Clearing it here also covers a test that ended early.
        g_pserver->soft_shutdown = false;
        ClientTest::TearDown();
    }

    static quarvCommand *row(const char *name) { return lookupCommandByCStringIn(g_pserver->commands, name); }
};

TEST_F(DispatchTest, UnknownCommandQuotesUpTo128BytesOfItsArguments) {
    struct Case {
        std::vector<std::string> args;
        std::string reply;
    };
    const std::string longArg(300, 'a');
    // The 128 bytes cover the quoted list built so far, its backquotes and separators included.
    // The 300-byte argument is cut to 128, and "next" finds no room. In the case after it, 100 b's
    // with two backquotes, a comma and a space use 104 bytes, leaving 24 for the second argument:
    // the letters c to z. CR and LF turn into spaces, so the reply stays one line.
    const std::vector<Case> cases = {
        {{"nosuch"}, "-ERR unknown command `nosuch`, with args beginning with: \r\n"},
        {{"nosuch", "a", "b"}, "-ERR unknown command `nosuch`, with args beginning with: `a`, `b`, \r\n"},
        {{"nosuch", longArg, "next"},
         "-ERR unknown command `nosuch`, with args beginning with: `" + std::string(128, 'a') + "`, \r\n"},
        {{"nosuch", std::string(100, 'b'), "cdefghijklmnopqrstuvwxyz0123456789"},
         "-ERR unknown command `nosuch`, with args beginning with: `" + std::string(100, 'b') + "`, `" +
             "cdefghijklmnopqrstuvwxyz" + "`, \r\n"},
        {{"no\r\nsuch", "a\nb"}, "-ERR unknown command `no  such`, with args beginning with: `a b`, \r\n"},
    };
    for (const Case &cs : cases) EXPECT_EQ(run(fake(), cs.args), cs.reply);
}

TEST_F(DispatchTest, ArityIsCheckedAgainstTheRow) {
    struct Case {
        std::vector<std::string> args;
        std::string reply;
    };
    // A positive arity is an exact count with the name included: GET takes 2, so 1 and 3 words are
    // both refused. A negative one is a minimum. The reply names the row, so "GET" as typed is
    // reported as 'get'.
    const std::vector<Case> cases = {
        {{"get"}, "-ERR wrong number of arguments for 'get' command\r\n"},
        {{"GET", "a", "b"}, "-ERR wrong number of arguments for 'get' command\r\n"},
        {{"echo"}, "-ERR wrong number of arguments for 'echo' command\r\n"},
        {{"ping", "a", "b"}, "-ERR wrong number of arguments for 'ping' command\r\n"},
        {{"set", "k", "v"}, "+OK\r\n"},  // -3 lets three through
    };
    for (const Case &cs : cases) EXPECT_EQ(run(fake(), cs.args), cs.reply) << cs.args[0];
}

TEST_F(DispatchTest, CallsRejectionsAndFailuresAreCounted) {
    client *c = fake();
    quarvCommand *ping = row("ping"), *get = row("get"), *err = row("test.error");
    const long long calls = ping->calls, rejected = get->rejected_calls, failed = err->failed_calls;
    const long long errs = errorCount("ERR"), wrongtype = errorCount("WRONGTYPE");
    const long long numcommands = g_pserver->stat_numcommands;

    run(c, {"ping"});
    run(c, {"ping"});
    // Refused for its arity: this raises rejected_calls and the ERR count but does not reach the
    // handler. The unknown command below also adds to ERR, yet has no row to be counted on.
    run(c, {"get"});
    run(c, {"nosuch"});
    EXPECT_EQ(run(c, {"test.error"}), "-WRONGTYPE from the handler\r\n");

    EXPECT_EQ(ping->calls, calls + 2);
    EXPECT_EQ(get->rejected_calls, rejected + 1);
    // Checked as an absolute 0, which holds while no test run earlier in the same process lets GET
    // reach its handler.
    EXPECT_EQ(get->calls, 0) << "a refused command is not called";
    EXPECT_EQ(err->failed_calls, failed + 1);
    EXPECT_EQ(errorCount("ERR"), errs + 2);
    EXPECT_EQ(errorCount("WRONGTYPE"), wrongtype + 1);
    // Two PINGs and test.error make 3; the two refused commands are not counted as processed.
    EXPECT_EQ(g_pserver->stat_numcommands.load(), numcommands + 3);
}

TEST_F(DispatchTest, ThrownTextBecomesOneErrorReplyAndThrownObjectTheReply) {
    client *c = fake();
    quarvCommand *text = row("test.throwtext");
    const long long errs = errorCount("ERR");
    EXPECT_EQ(run(c, {"test.throwtext"}), "-ERR bad  thing\r\n");
    EXPECT_EQ(text->calls, 1);
    EXPECT_EQ(text->failed_calls, 1);
    EXPECT_EQ(errorCount("ERR"), errs + 1);

    EXPECT_EQ(run(c, {"test.throwobject"}), "+QUEUED\r\n");
    // A thrown object is an ordinary way to reply, so it leaves failed_calls alone even though the
    // handler did not return.
    EXPECT_EQ(row("test.throwobject")->failed_calls, 0);
    EXPECT_EQ(run(c, {"ping"}), "+PONG\r\n") << "the client goes on after a throw";
}

TEST_F(DispatchTest, RefusalInsideMultiDoomsTheTransaction) {
    client *c = fake();
    c->flags |= CLIENT_IN_MULTI;
    EXPECT_EQ(run(c, {"ping"}), "+QUEUED\r\n");
    EXPECT_FALSE(c->flags & CLIENT_EXEC_DOOMED);
    EXPECT_EQ(run(c, {"nosuch"}), "-ERR unknown command `nosuch`, with args beginning with: \r\n");
    // Queueing left the mark clear; a command refused while queueing sets it on the client, so
    // that a later EXEC can tell the transaction is incomplete.
    EXPECT_TRUE(c->flags & CLIENT_EXEC_DOOMED);
}

TEST_F(DispatchTest, QuitRepliesOkAndStopsTheClient) {
    client *c = fake();
    // Both commands are in the buffer before parsing starts, so the missing +PONG shows that input
    // behind QUIT is not run. Without a leading '*' the lines are read as inline commands.
    c->querybuf = sdscat(c->querybuf, "quit\r\nPING\r\n");
    processInputBuffer(c, true, CMD_CALL_FULL);
    EXPECT_EQ(clientOutput(c), "+OK\r\n");
    // The client is marked to close after its output has gone, not freed at once, so the +OK can
    // still reach it.
    EXPECT_TRUE(c->flags & CLIENT_CLOSE_WHEN_SENT);
}

TEST_F(DispatchTest, PingAnswersByContext) {
    EXPECT_EQ(run(fake(), {"PING"}), "+PONG\r\n");
    EXPECT_EQ(run(fake(), {"ping", "hi"}), "$2\r\nhi\r\n");
    EXPECT_EQ(run(fake(), {"replping"}), "+PONG\r\n");

    // In RESP2 a subscribed connection gets message arrays, so PING answers in that shape: "pong"
    // and the argument, or an empty string when none is given. RESP3 can tell pushes from replies,
    // so the same state answers +PONG below.
    client *sub2 = fake(2);
    sub2->flags |= CLIENT_PUBSUB_MODE;
    EXPECT_EQ(run(sub2, {"ping"}), "*2\r\n$4\r\npong\r\n$0\r\n\r\n");
    EXPECT_EQ(run(sub2, {"ping", "m"}), "*2\r\n$4\r\npong\r\n$1\r\nm\r\n");
    EXPECT_EQ(run(sub2, {"echo", "x"}),
              "-ERR Can't execute 'echo': only (P)SUBSCRIBE / (P)UNSUBSCRIBE / PING / QUIT / RESET are allowed in "
              "this context\r\n");
    client *sub3 = fake(3);
    sub3->flags |= CLIENT_PUBSUB_MODE;
    EXPECT_EQ(run(sub3, {"ping"}), "+PONG\r\n");

    g_pserver->soft_shutdown = true;
    EXPECT_EQ(run(fake(), {"ping"}), "-SHUTDOWN PENDING\r\n");
}

TEST_F(DispatchTest, EchoTimeAndLfence) {
    // The s suffix builds the strings by length. Plain C strings would stop at the zero byte, and
    // binary arguments would go untested.
    EXPECT_EQ(run(fake(), {"echo", "a\0b"s}), "$3\r\na\0b\r\n"s);

    struct timeval before;
    gettimeofday(&before, nullptr);
    const std::string t = run(fake(), {"time"});
    std::smatch m;
    ASSERT_TRUE(std::regex_match(t, m, std::regex("\\*2\r\n\\$\\d+\r\n(\\d+)\r\n\\$\\d+\r\n(\\d+)\r\n"))) << t;
    const long long sec = std::stoll(m[1]), usec = std::stoll(m[2]);
    EXPECT_GE(sec, before.tv_sec);
    EXPECT_LE(sec, before.tv_sec + 5);
    EXPECT_LT(usec, 1000000);

    client *c = fake();
    incrementMvccTstamp();
    EXPECT_EQ(run(c, {"lfence"}), "+OK\r\n");
    EXPECT_EQ(c->mvccCheckpoint, getMvccTstamp());
}

TEST_F(DispatchTest, CommandSubcommands) {
    struct Case {
        std::vector<std::string> args;
        std::string reply;
    };
    // An entry has 7 elements: name, arity, flags, first key, last key, key step and categories.
    // GET's 1, 1, 1 says its one key is argument 1; ECHO's zeros say it has none. GETKEYS checks
    // the inner command: it must exist, have keys and fit its arity, so "get" alone and "get a b"
    // both fail while "mget a b" gives two keys.
    const std::vector<Case> cases = {
        {{"command", "count"}, ":" + std::to_string(dictSize(g_pserver->commands)) + "\r\n"},
        {{"command", "info"}, "*0\r\n"},
        {{"command", "info", "nosuch"}, "*1\r\n$-1\r\n"},
        {{"command", "info", "echo"},
         "*1\r\n*7\r\n$4\r\necho\r\n:2\r\n*1\r\n+fast\r\n:0\r\n:0\r\n:0\r\n*2\r\n+@fast\r\n+@connection\r\n"},
        {{"command", "info", "GET"},
         "*1\r\n*7\r\n$3\r\nget\r\n:2\r\n*2\r\n+readonly\r\n+fast\r\n:1\r\n:1\r\n:1\r\n*3\r\n+@read\r\n+@string\r\n"
         "+@fast\r\n"},
        {{"command", "getkeys", "get", "k"}, "*1\r\n$1\r\nk\r\n"},
        {{"command", "getkeys", "mget", "a", "b"}, "*2\r\n$1\r\na\r\n$1\r\nb\r\n"},
        {{"command", "getkeys", "nosuch", "k"}, "-ERR Invalid command specified\r\n"},
        {{"command", "getkeys", "ping"}, "-ERR The command has no key arguments\r\n"},
        {{"command", "getkeys", "get"}, "-ERR Invalid number of arguments specified for command\r\n"},
        {{"command", "getkeys", "get", "a", "b"}, "-ERR Invalid number of arguments specified for command\r\n"},
        {{"command", "bogus"}, "-ERR Unknown subcommand or wrong number of arguments for 'bogus'. Try COMMAND HELP.\r\n"},
        {{"command", "count", "x"},
         "-ERR Unknown subcommand or wrong number of arguments for 'count'. Try COMMAND HELP.\r\n"},
    };
    for (const Case &cs : cases) EXPECT_EQ(run(fake(), cs.args), cs.reply) << cs.args[1];

    const std::string help = run(fake(), {"command", "help"});
    EXPECT_NE(help.find("+GETKEYS <full-command>\r\n"), std::string::npos) << help;

    const std::string all = run(fake(), {"command"});
    EXPECT_EQ(all.rfind("*" + std::to_string(dictSize(g_pserver->commands)) + "\r\n*7\r\n", 0), 0u);

    client *c3 = fake(3);
    EXPECT_EQ(run(c3, {"command", "info", "echo"}),
              "*1\r\n*7\r\n$4\r\necho\r\n:2\r\n~1\r\n+fast\r\n:0\r\n:0\r\n:0\r\n~2\r\n+@fast\r\n+@connection\r\n");
}

TEST_F(DispatchTest, MonitorSeesCommandsAsSentButNotAdminOnes) {
    client *mon = fake();
    EXPECT_EQ(run(mon, {"monitor"}), "+OK\r\n");
    EXPECT_TRUE(mon->flags & CLIENT_IS_MONITOR);
    EXPECT_EQ(run(mon, {"monitor"}), "") << "a second MONITOR gets no reply";

    client *c = fake();
    const size_t before = clientOutput(mon).size();
    run(c, {"echo", "hi \"there\"\n"});
    run(c, {"monitor"});
    run(c, {"nosuch"});
    const std::string lines = clientOutput(mon).substr(before);
    // The whole text must match, so there is exactly one line: ECHO's. The other client's MONITOR
    // and the unknown command leave no trace. The stamp is seconds with six decimals, followed by
    // database 0 and an empty address; quotes and the newline in the argument arrive escaped,
    // which keeps an entry on one line.
    EXPECT_TRUE(std::regex_match(lines, std::regex("\\+\\d+\\.\\d{6} \\[0 \\] \"echo\" \"hi \\\\\"there\\\\\"\\\\n\"\r\n")))
        << lines;

    client *denied = fake();
    denied->flags |= CLIENT_NO_BLOCKING;
    EXPECT_EQ(run(denied, {"monitor"}), "-ERR MONITOR isn't allowed for DENY BLOCKING client\r\n");
}

// The ops a command queues travel after it, in one MULTI/EXEC unless the caller or an open
// transaction says otherwise; an enclosing command's queued ops are put back untouched.
TEST_F(DispatchTest, QueuedOpsFollowTheCommandWrappedInMultiWhenAllowed) {
    using Ops = std::vector<std::vector<std::string>>;
    struct Case {
        const char *what;
        int flags;
        bool inMulti;
        Ops propagated;
    };
    const Ops unwrapped = {{"test.twoops"}, {"del", "a"}, {"del", "b"}};
    // CMD_CALL_PROPAGATE alone is the case that wraps: the two dels go between MULTI and EXEC,
    // after the command itself. With CMD_CALL_FULL, or inside an open transaction, the same three
    // ops go out bare, and with CMD_CALL_NONE the queued ops are dropped along with the command's
    // own.
    const std::vector<Case> cases = {
        {"wrapped", CMD_CALL_PROPAGATE, false, {{"test.twoops"}, {"MULTI"}, {"del", "a"}, {"del", "b"}, {"EXEC"}}},
        {"a client's command is not wrapped", CMD_CALL_FULL, false, unwrapped},
        {"an open transaction holds them", CMD_CALL_PROPAGATE, true, unwrapped},
        {"not propagated", CMD_CALL_NONE, false, {}},
    };
    client *c = fake();
    c->cmd = c->lastcmd = row("test.twoops");
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.what);
        if (cs.inMulti) c->flags |= CLIENT_IN_MULTI;
        // An op queued before the call stands for what an enclosing command had queued. The call
        // must set it aside, send its own ops and put it back; it must neither go out here nor be
        // lost.
        qobj *outerArgv[1] = {createStringObject("outer", 5)};
        alsoPropagate(row("ping"), 0, outerArgv, 1, PROPAGATE_TO_AOF);
        decrRefCount(outerArgv[0]);
        PropagationRecorder recorder;
        withArgs(c, {"test.twoops"}, [&] { call(c, cs.flags); });
        EXPECT_EQ(recorder.ops(), cs.propagated);
        ASSERT_EQ(g_pserver->also_propagate.numops, 1) << "the enclosing command's ops are put back";
        EXPECT_EQ(objectText(g_pserver->also_propagate.ops[0].argv[0]), "outer");
        quarvOpArrayFree(&g_pserver->also_propagate);
        c->flags &= ~CLIENT_IN_MULTI;
    }
}

// Server and client states that each make one of processCommand's checks answer.
enum Condition : unsigned {
    kSnapshotFailed = 1 << 0,
    kAofWriteFailed = 1 << 1,
    kAofFsyncFailed = 1 << 2,
    kTooFewReplicas = 1 << 3,
    kSubscribed = 1 << 4,
    kLoading = 1 << 5,
    kScriptTimedOut = 1 << 6,
    kReplicaLink = 1 << 7,
    kInMulti = 1 << 8,
};

// Puts the conditions in place for one client and takes them all back when it goes.
class Conditions {
public:
    Conditions(client *c, unsigned set) : m_c(c) {
        if (set & kSnapshotFailed) g_pserver->lastbgsave_status = C_ERR;
        // Either AOF failure needs the AOF switched on as well, since a server without one has no
        // AOF errors to report.
        if (set & (kAofWriteFailed | kAofFsyncFailed)) g_pserver->aof_state = AOF_ON;
        if (set & kAofWriteFailed) {
            g_pserver->aof_last_write_status = C_ERR;
            g_pserver->aof_last_write_errno = ENOSPC;
        }
        if (set & kAofFsyncFailed) {
            g_pserver->aof_bio_fsync_status = C_ERR;
            g_pserver->aof_bio_fsync_errno = EIO;
        }
        if (set & kTooFewReplicas) g_pserver->repl_min_slaves_to_write = 1;
        if (set & kSubscribed) c->flags |= CLIENT_PUBSUB_MODE;
        if (set & kLoading) g_pserver->loading = 1;
        if (set & kScriptTimedOut) g_pserver->lua_timedout = 1;
        if (set & kReplicaLink) c->flags |= CLIENT_SLAVE;
        if (set & kInMulti) c->flags |= CLIENT_IN_MULTI;
    }
    // Resets all the states to fixed healthy values, whichever bits were set, and remembers
    // nothing from before. Two objects must therefore not overlap: the first to go would clear the
    // other's conditions too.
    ~Conditions() {
        g_pserver->lastbgsave_status = C_OK;
        g_pserver->aof_state = AOF_OFF;
        g_pserver->aof_last_write_status = g_pserver->aof_bio_fsync_status = C_OK;
        g_pserver->aof_last_write_errno = g_pserver->aof_bio_fsync_errno = 0;
        g_pserver->repl_min_slaves_to_write = 0;
        g_pserver->loading = 0;
        g_pserver->lua_timedout = 0;
        // Not on the replica list: freeing it as a replica would look for it there.
        m_c->flags &= ~(CLIENT_PUBSUB_MODE | CLIENT_SLAVE | CLIENT_IN_MULTI | CLIENT_EXEC_DOOMED);
    }
    Conditions(const Conditions &) = delete;
    Conditions &operator=(const Conditions &) = delete;

private:
    client *m_c;
};

std::string sharedText(qobj *o) { return std::string(szFromObj(o), sdslen(szFromObj(o))); }

// Each case meets the conditions of two neighbouring checks: the earlier one answers.
TEST_F(DispatchTest, ChecksAnswerInTheirOrder) {
    struct Case {
        unsigned conditions;
        std::vector<std::string> args;
        std::string reply;
    };
    const std::string notInContext =
        "-ERR Can't execute 'get': only (P)SUBSCRIBE / (P)UNSUBSCRIBE / PING / QUIT / RESET are allowed in this "
        "context\r\n";
    const std::string replicaLink = "-ERR Replica can't interract with the keyspace\r\n";
    // Chained together, the pairs give the order: failed snapshot, AOF error, too few replicas,
    // subscribed mode, loading, timed-out script, replica link, and last the queueing of a
    // transaction. For example, kLoading | kScriptTimedOut must answer with the loading error, and
    // kScriptTimedOut | kReplicaLink with the slow script one.
    const std::vector<Case> cases = {
        {kSnapshotFailed | kTooFewReplicas, {"set", "k", "v"}, sharedText(shared.bgsaveerr)},
        {kSnapshotFailed | kAofWriteFailed, {"set", "k", "v"}, sharedText(shared.bgsaveerr)},
        {kAofWriteFailed | kTooFewReplicas, {"set", "k", "v"},
         "-MISCONF Errors writing to the AOF file: " + std::string(strerror(ENOSPC)) + "\r\n"},
        {kAofFsyncFailed, {"set", "k", "v"},
         "-MISCONF Errors writing to the AOF file: " + std::string(strerror(EIO)) + "\r\n"},
        // PING is refused by its handler, so its replication twin is too; other reads pass.
        {kSnapshotFailed, {"ping"}, sharedText(shared.bgsaveerr)},
        {kSnapshotFailed, {"replping"}, sharedText(shared.bgsaveerr)},
        {kSnapshotFailed, {"echo", "x"}, "$1\r\nx\r\n"},
        {kTooFewReplicas | kSubscribed, {"set", "k", "v"}, sharedText(shared.noreplicaserr)},
        {kSubscribed | kLoading, {"get", "k"}, notInContext},
        {kLoading | kScriptTimedOut, {"get", "k"}, sharedText(shared.loadingerr)},
        {kScriptTimedOut | kReplicaLink, {"get", "k"}, sharedText(shared.slowscripterr)},
        {kReplicaLink | kInMulti, {"get", "k"}, replicaLink},
        {kInMulti, {"get", "k"}, "+QUEUED\r\n"},
    };
    for (const Case &cs : cases) {
        client *c = fake();
        Conditions conditions(c, cs.conditions);
        EXPECT_EQ(run(c, cs.args), cs.reply) << "conditions " << cs.conditions << ", " << cs.args[0];
    }
}

// The commands that steer a transaction or a subscribed connection are known by their row, so
// a renamed one keeps its part under its new name.
TEST_F(DispatchTest, TransactionAndSubscriptionCommandsKeepTheirPartWhenRenamed) {
    // True when the command was put in the transaction. Any other reply counts as not queued, an
    // error included, so EXEC or DISCARD can be tried without a real MULTI behind them.
    const auto queued = [this](const std::vector<std::string> &args) {
        client *c = fake();
        Conditions conditions(c, kInMulti);
        return run(c, args) == "+QUEUED\r\n";
    };
    const auto refusedWhenSubscribed = [this](const std::vector<std::string> &args) {
        client *c = fake();
        Conditions conditions(c, kSubscribed);
        return run(c, args).rfind("-ERR Can't execute", 0) == 0;
    };

    for (const char *name : {"exec", "discard", "multi", "reset"}) EXPECT_FALSE(queued({name})) << name;
    EXPECT_FALSE(queued({"watch", "k"}));
    EXPECT_TRUE(queued({"echo", "x"}));
    EXPECT_TRUE(queued({"unwatch"}));

    for (const char *name : {"ping", "unsubscribe", "punsubscribe", "reset"})
        EXPECT_FALSE(refusedWhenSubscribed({name})) << name;
    EXPECT_FALSE(refusedWhenSubscribed({"subscribe", "ch"}));
    EXPECT_FALSE(refusedWhenSubscribed({"psubscribe", "p*"}));
    EXPECT_TRUE(refusedWhenSubscribed({"echo", "x"}));
    EXPECT_TRUE(refusedWhenSubscribed({"replping"}));

    std::string renames = "rename-command discard tx-discard\nrename-command subscribe sub-to\n";
    loadServerConfigFromString(renames.data());
    const bool discardQueued = queued({"tx-discard"});
    const bool subscribeRefused = refusedWhenSubscribed({"sub-to", "ch"});
    const std::string oldName = run(fake(), {"discard"});
    std::string back = "rename-command tx-discard discard\nrename-command sub-to subscribe\n";
    loadServerConfigFromString(back.data());

    EXPECT_FALSE(discardQueued);
    EXPECT_FALSE(subscribeRefused);
    EXPECT_EQ(oldName, "-ERR unknown command `discard`, with args beginning with: \r\n");
}

// ASKING and CLIENT (CACHING) leave a flag for the next command only: any other command clears
// it, and the two are known by their row, renamed or not.
TEST_F(DispatchTest, OnceFlagsOutliveOnlyTheCommandThatSetsThem) {
    struct Case {
        uint64_t flag;
        std::vector<std::string> setter;
    };
    const std::vector<Case> cases = {
        {CLIENT_ASKING_ONCE, {"asking"}},
        {CLIENT_TRACKING_CACHING_ONCE, {"client", "caching", "yes"}},
    };
    for (const Case &cs : cases) {
        client *c = fake();
        // The flag is set by hand, so the test is about clearing alone: the setter's run must
        // leave it, whether or not the setter would turn it on for this client.
        c->flags |= cs.flag;
        run(c, cs.setter);
        EXPECT_TRUE(c->flags & cs.flag) << cs.setter[0];
        run(c, {"echo", "x"});
        EXPECT_FALSE(c->flags & cs.flag) << cs.setter[0];

        std::string rename = "rename-command " + cs.setter[0] + " renamed-setter\n";
        loadServerConfigFromString(rename.data());
        std::vector<std::string> renamed = cs.setter;
        renamed[0] = "renamed-setter";
        c->flags |= cs.flag;
        run(c, renamed);
        const bool kept = c->flags & cs.flag;
        std::string back = "rename-command renamed-setter " + cs.setter[0] + "\n";
        loadServerConfigFromString(back.data());
        EXPECT_TRUE(kept) << cs.setter[0] << " renamed";
    }
}

// A call made without the global lock takes it only when the slow log or the latency
// monitor will record the call; otherwise it runs through while another thread holds it.
TEST_F(DispatchTest, AsyncCallTakesTheGlobalLockOnlyToRecordIt) {
    struct Case {
        const char *what;
        long long slowlogUs, latencyMs, durationUs;
        bool locks;
    };
    // The slow log threshold is in microseconds, where -1 is off and 0 records every call; the
    // latency threshold is in milliseconds, where 0 is off. In the last case the read spins for
    // 1500 us, past 1 ms, so the monitor has something to record. The two false cases must finish
    // without the lock.
    const std::vector<Case> cases = {
        {"both off", -1, 0, 0, false},
        {"under both thresholds", 1000000, 1000, 0, false},
        {"slow log records every call", 0, 0, 0, true},
        {"latency monitor over its threshold", -1, 1, 1500, true},
    };
    const long long savedSlowlog = g_pserver->slowlog_log_slower_than;
    const long long savedLatency = g_pserver->latency_monitor_threshold;
    client *c = fake();
    c->cmd = c->lastcmd = row("test.timedread");
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.what);
        g_pserver->slowlog_log_slower_than = cs.slowlogUs;
        g_pserver->latency_monitor_threshold = cs.latencyMs;
        g_readDurationUs = cs.durationUs;
        std::atomic<bool> done{false};
        withArgs(c, {"test.timedread"}, [&] {
            // This thread holds the global lock throughout; the caller plays thread 0 as a
            // server thread running an asynchronous command does, holding the client's lock.
            std::thread caller([&] {
                becomeThread(0);
                c->lock.lock();
                call(c, CMD_CALL_ASYNC | CMD_CALL_LOG_SLOW);
                c->lock.unlock();
                done = true;
            });
            // Bounds the wait, so a call that wrongly blocks or does not ask for the lock fails
            // the expectation instead of hanging the test.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            auto waitFor = [&](auto predicate) {
                while (!predicate() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
                return predicate();
            };
            if (cs.locks) {
                // A contention of 2 means this thread as holder and the caller behind it. Waiting
                // for that first gives the done check below its meaning: the caller has got as far
                // as the lock and has not passed it.
                EXPECT_TRUE(waitFor([] { return aeLockContention() >= 2; })) << "the caller never waited";
                EXPECT_FALSE(done) << "the caller recorded without the lock";
            } else {
                EXPECT_TRUE(waitFor([&] { return done.load(); })) << "the caller waited for the lock";
            }
            // The release has to come before the join: a caller waiting for the lock could
            // otherwise never end. The lock is taken back because the test goes on under it.
            aeReleaseLock();
            caller.join();
            aeAcquireLock();
        });
    }
    g_readDurationUs = 0;
    g_pserver->slowlog_log_slower_than = savedSlowlog;
    g_pserver->latency_monitor_threshold = savedLatency;
}

// A read run without the global lock is counted and slow-logged like any call, but the
// monitors, which the lock guards, do not see it.
TEST_F(DispatchTest, AsyncCallIsCountedAndLoggedButNotMonitored) {
    const long long savedSlowlog = g_pserver->slowlog_log_slower_than;
    g_pserver->slowlog_log_slower_than = 0;
    client *mon = fake();
    run(mon, {"monitor"});
    const size_t monitored = clientOutput(mon).size();
    quarvCommand *read = row("test.timedread");
    const long long calls = read->calls, numcommands = g_pserver->stat_numcommands;
    const unsigned long logged = listLength(g_pserver->slowlog);

    client *c = fake();
    c->cmd = c->lastcmd = read;
    withArgs(c, {"test.timedread"}, [&] {
        // Recording in the slow log needs the lock, so it is free while the caller runs. This
        // thread does nothing but wait in join meanwhile, and takes it back afterwards.
        aeReleaseLock();
        std::thread caller([&] {
            becomeThread(0);
            c->lock.lock();
            call(c, CMD_CALL_ASYNC | CMD_CALL_FULL);
            c->lock.unlock();
        });
        caller.join();
        aeAcquireLock();
    });

    EXPECT_EQ(read->calls, calls + 1);
    EXPECT_EQ(g_pserver->stat_numcommands.load(), numcommands + 1);
    EXPECT_EQ(listLength(g_pserver->slowlog), logged + 1);
    EXPECT_EQ(clientOutput(mon).size(), monitored);
    g_pserver->slowlog_log_slower_than = savedSlowlog;
}

}  // namespace
