#include <gtest/gtest.h>
#include <sys/time.h>

#include <regex>
#include <string>
#include <vector>

#include "commands.h"
#include "dispatch.h"
#include "networking.h"
#include "replies.h"
#include "server.h"
#include "server_test_support.h"

namespace {

using namespace std::string_literals;

void throwTextCommand(client *) { throw "bad\r\nthing"; }
void throwObjectCommand(client *) { throw shared.queued; }
void errorCommand(client *c) { addReplyError(c, "-WRONGTYPE from the handler"); }

quarvCommand testRows[] = {
    {"test.throwtext", throwTextCommand, 1, "fast", 0, nullptr, 0, 0, 0},
    {"test.throwobject", throwObjectCommand, 1, "fast", 0, nullptr, 0, 0, 0},
    {"test.error", errorCommand, 1, "fast", 0, nullptr, 0, 0, 0},
};

long long errorCount(const char *code) {
    void *v = raxFind(g_pserver->errors, (unsigned char *)code, strlen(code));
    return v == raxNotFound ? 0 : *static_cast<long long *>(v);
}

class DispatchTest : public ClientTest {
protected:
    static void SetUpTestSuite() {
        initServerForTests([] {
            populateCommandTableRows(testRows, sizeof(testRows) / sizeof(testRows[0]), g_pserver->commands,
                                     g_pserver->orig_commands);
        });
    }
    void TearDown() override {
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
    run(c, {"get"});
    run(c, {"nosuch"});
    EXPECT_EQ(run(c, {"test.error"}), "-WRONGTYPE from the handler\r\n");

    EXPECT_EQ(ping->calls, calls + 2);
    EXPECT_EQ(get->rejected_calls, rejected + 1);
    EXPECT_EQ(get->calls, 0) << "a refused command is not called";
    EXPECT_EQ(err->failed_calls, failed + 1);
    EXPECT_EQ(errorCount("ERR"), errs + 2);
    EXPECT_EQ(errorCount("WRONGTYPE"), wrongtype + 1);
    EXPECT_EQ(g_pserver->stat_numcommands, numcommands + 3);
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
    EXPECT_EQ(row("test.throwobject")->failed_calls, 0);
    EXPECT_EQ(run(c, {"ping"}), "+PONG\r\n") << "the client goes on after a throw";
}

TEST_F(DispatchTest, RefusalInsideMultiDoomsTheTransaction) {
    client *c = fake();
    c->flags |= CLIENT_IN_MULTI;
    EXPECT_EQ(run(c, {"ping"}), "+QUEUED\r\n");
    EXPECT_FALSE(c->flags & CLIENT_EXEC_DOOMED);
    EXPECT_EQ(run(c, {"nosuch"}), "-ERR unknown command `nosuch`, with args beginning with: \r\n");
    EXPECT_TRUE(c->flags & CLIENT_EXEC_DOOMED);
}

TEST_F(DispatchTest, QuitRepliesOkAndStopsTheClient) {
    client *c = fake();
    c->querybuf = sdscat(c->querybuf, "quit\r\nPING\r\n");
    processInputBuffer(c, true, CMD_CALL_FULL);
    EXPECT_EQ(clientOutput(c), "+OK\r\n");
    EXPECT_TRUE(c->flags & CLIENT_CLOSE_WHEN_SENT);
}

TEST_F(DispatchTest, PingAnswersByContext) {
    EXPECT_EQ(run(fake(), {"PING"}), "+PONG\r\n");
    EXPECT_EQ(run(fake(), {"ping", "hi"}), "$2\r\nhi\r\n");
    EXPECT_EQ(run(fake(), {"replping"}), "+PONG\r\n");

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
    EXPECT_TRUE(std::regex_match(lines, std::regex("\\+\\d+\\.\\d{6} \\[0 \\] \"echo\" \"hi \\\\\"there\\\\\"\\\\n\"\r\n")))
        << lines;

    client *denied = fake();
    denied->flags |= CLIENT_NO_BLOCKING;
    EXPECT_EQ(run(denied, {"monitor"}), "-ERR MONITOR isn't allowed for DENY BLOCKING client\r\n");
}

}  // namespace
