// String commands run in-process through `call`: what a write leaves in the argument
// vector is what replicas and the append-only file receive, so these tests read it back
// after each command, together with the reply and the stored expiry.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands.h"
#include "db.h"
#include "dispatch.h"
#include "networking.h"
#include "object.h"
#include "server.h"
#include "server_test_support.h"
#include "allocator_null.h"

namespace {

using Args = std::vector<std::string>;

// Far in the future and in the past, as Unix times.
constexpr long long kFutureSec = 4102444800LL;  // 2100-01-01
// The extra 123 ms would show if a time were rounded to whole seconds on its way.
constexpr long long kFutureMs = kFutureSec * 1000 + 123;

struct Outcome {
    std::string reply;
    bool fPropagated;  // the dirty counter moved, so `call` propagated `propagated`
    Args propagated;
};

class StringCommandsTest : public KeyspaceTest {
protected:
    void SetUp() override {
        KeyspaceTest::SetUp();
        m_c = fake();
        ASSERT_NE(m_c->db, nullptr);
    }

    // The tests switch these settings on in the global server state, which outlives the fixture.
    void TearDown() override {
        g_pserver->lazyfree_lazy_expire = 0;
        g_pserver->lazyfree_lazy_user_del = 0;
        KeyspaceTest::TearDown();
    }

    // Runs one command the way the dispatcher does once its checks have passed.
    Outcome exec(const Args &args) {
        client *c = m_c;
        c->argc = static_cast<int>(args.size());
        // The vector is allocated with zmalloc because commands may rewrite or replace it while
        // they run.
        c->argv = static_cast<qobj **>(zmalloc(sizeof(qobj *) * args.size()));
        for (size_t j = 0; j < args.size(); j++) c->argv[j] = createStringObject(args[j].data(), args[j].size());
        c->cmd = c->lastcmd = lookupCommandByCStringIn(g_pserver->commands, args[0].c_str());
        EXPECT_NE(c->cmd, nullptr) << args[0];
        const long long dirty = g_pserver->dirty;
        // The client is reused across commands, so the earlier output is measured and cut off to
        // leave this command's reply.
        const size_t before = clientOutput(c).size();

        call(c, CMD_CALL_FULL);

        Outcome out{clientOutput(c).substr(before), g_pserver->dirty > dirty, {}};
        // Both argc and argv are read again after the call, since the command may have rewritten
        // them. They are filled in even when nothing was propagated, so fPropagated has to be
        // checked as well.
        for (int j = 0; j < c->argc; j++) out.propagated.push_back(objectText(c->argv[j]));
        // The objects are released first and the vector after them, through c->argv and not
        // through the pointer allocated above, which may have been replaced.
        freeClientArgv(c);
        zfree(c->argv);
        c->argv = nullptr;
        return out;
    }

    // Gives the absolute expiry in milliseconds, or -1 when the key has none.
    long long expireOf(const char *key) { return getExpireTime(m_c->db, str(key)); }
    bool exists(const char *key) { return lookupKeyRead(m_c->db, str(key)) != nullptr; }

    client *m_c = nullptr;
};

struct PropagationCase {
    const char *name;
    std::vector<Args> setup;
    Args command;
    Args propagated;  // empty: nothing may be propagated
    long long expire;  // the key's expiry afterwards: -1 none, -2 skip, else exact
};

TEST_F(StringCommandsTest, WritesPropagateInDeterministicForm) {
    const std::string fsec = std::to_string(kFutureSec), fms = std::to_string(kFutureMs);
    const std::string fsecMs = std::to_string(kFutureSec * 1000);
    // Seconds become milliseconds (EX 100 gives PX 100000), and words that only matter to the
    // caller, such as GET, or that have already been decided, such as NX, are dropped. INCRBYFLOAT
    // sends its result, 10.50 + 0.1 = 10.6, so a replica does no floating-point work, and adds
    // KEEPTTL because a plain SET would clear the expiry.
    const std::vector<PropagationCase> cases = {
        {"SET EX becomes PX in ms", {}, {"SET", "k", "v", "EX", "100"}, {"SET", "k", "v", "PX", "100000"}, -2},
        {"SET PX keeps PX", {}, {"SET", "k", "v", "px", "1500"}, {"SET", "k", "v", "PX", "1500"}, -2},
        {"SET EXAT becomes PXAT", {}, {"SET", "k", "v", "EXAT", fsec}, {"SET", "k", "v", "PXAT", fsecMs},
         kFutureSec * 1000},
        {"SET PXAT keeps the time", {}, {"SET", "k", "v", "PXAT", fms}, {"SET", "k", "v", "PXAT", fms}, kFutureMs},
        {"SET NX EX loses NX", {}, {"SET", "k", "v", "NX", "EX", "7"}, {"SET", "k", "v", "PX", "7000"}, -2},
        {"SETEX", {}, {"SETEX", "k", "10", "v"}, {"SET", "k", "v", "PX", "10000"}, -2},
        {"PSETEX", {}, {"PSETEX", "k", "250", "v"}, {"SET", "k", "v", "PX", "250"}, -2},
        {"SET EX GET drops GET", {{"SET", "k", "old"}}, {"SET", "k", "v", "EX", "100", "GET"},
         {"SET", "k", "v", "PX", "100000"}, -2},
        {"SET GET drops every GET word", {}, {"SET", "k", "v", "GET", "get"}, {"SET", "k", "v"}, -1},
        {"SET KEEPTTL GET keeps KEEPTTL", {{"SET", "k", "o", "PXAT", fms}}, {"SET", "k", "v", "KEEPTTL", "GET"},
         {"SET", "k", "v", "KEEPTTL"}, kFutureMs},
        {"plain SET drops the TTL", {{"SET", "k", "o", "PXAT", fms}}, {"SET", "k", "v"}, {"SET", "k", "v"}, -1},
        {"SET NX on an existing key", {{"SET", "k", "o"}}, {"SET", "k", "v", "NX", "EX", "5"}, {}, -1},
        {"SET XX on a missing key", {}, {"SET", "k", "v", "XX", "GET"}, {}, -2},
        {"GETSET becomes SET", {{"SET", "k", "o", "PXAT", fms}}, {"GETSET", "k", "v"}, {"SET", "k", "v"}, -1},
        {"INCRBYFLOAT becomes SET KEEPTTL", {{"SET", "k", "10.50", "PXAT", fms}}, {"INCRBYFLOAT", "k", "0.1"},
         {"SET", "k", "10.6", "KEEPTTL"}, kFutureMs},
        {"GETEX EX becomes PEXPIRE", {{"SET", "k", "v"}}, {"GETEX", "k", "EX", "10"}, {"PEXPIRE", "k", "10000"}, -2},
        {"GETEX PX becomes PEXPIRE", {{"SET", "k", "v"}}, {"GETEX", "k", "PX", "10"}, {"PEXPIRE", "k", "10"}, -2},
        {"GETEX EXAT becomes PEXPIREAT", {{"SET", "k", "v"}}, {"GETEX", "k", "EXAT", fsec}, {"PEXPIREAT", "k", fsecMs},
         kFutureSec * 1000},
        {"GETEX PXAT becomes PEXPIREAT", {{"SET", "k", "v"}}, {"GETEX", "k", "PXAT", fms}, {"PEXPIREAT", "k", fms},
         kFutureMs},
        {"GETEX past EXAT deletes", {{"SET", "k", "v"}}, {"GETEX", "k", "EXAT", "1"}, {"DEL", "k"}, -2},
        {"GETEX PERSIST with a TTL", {{"SET", "k", "v", "PXAT", fms}}, {"GETEX", "k", "PERSIST"}, {"PERSIST", "k"},
         -1},
        {"GETEX PERSIST without a TTL", {{"SET", "k", "v"}}, {"GETEX", "k", "PERSIST"}, {}, -1},
        {"GETEX without options", {{"SET", "k", "v", "PXAT", fms}}, {"GETEX", "k"}, {}, kFutureMs},
        {"GETDEL becomes DEL", {{"SET", "k", "v"}}, {"GETDEL", "k"}, {"DEL", "k"}, -2},
        {"GETDEL of a missing key", {}, {"GETDEL", "k"}, {}, -2},
        {"INCR unchanged", {{"SET", "k", "41", "PXAT", fms}}, {"INCR", "k"}, {"INCR", "k"}, kFutureMs},
    };
    for (const PropagationCase &tc : cases) {
        SCOPED_TRACE(tc.name);
        // Cases that expect an absent key depend on this, because they all use the same name.
        m_c->db->clear(false, nullptr);
        for (const Args &a : tc.setup) exec(a);
        const Outcome out = exec(tc.command);
        EXPECT_EQ(out.fPropagated, !tc.propagated.empty()) << out.reply;
        if (!tc.propagated.empty()) {
            EXPECT_EQ(out.propagated, tc.propagated);
        }
        // Skipped where the expiry depends on the clock or the key no longer exists.
        if (tc.expire != -2) {
            EXPECT_EQ(expireOf("k"), tc.expire);
        }
    }
}

TEST_F(StringCommandsTest, RelativeExpiryIsCountedFromTheWallClock) {
    // The clock is read before and after the commands, so the time each one used lies between the
    // two readings. That gives exact bounds without any allowance for a slow run.
    const long long before = mstime();
    exec({"SET", "a", "v", "EX", "100"});
    exec({"SET", "b", "v"});
    exec({"GETEX", "b", "PX", "2500"});
    const long long after = mstime();
    EXPECT_GE(expireOf("a"), before + 100000);
    EXPECT_LE(expireOf("a"), after + 100000);
    EXPECT_GE(expireOf("b"), before + 2500);
    EXPECT_LE(expireOf("b"), after + 2500);
}

TEST_F(StringCommandsTest, LazyDeletionSettingsPropagateUnlink) {
    exec({"SET", "k", "v"});
    g_pserver->lazyfree_lazy_expire = 1;
    // Five milliseconds after the epoch is long past, so GETEX deletes the key. It still answers
    // with the value it read.
    Outcome out = exec({"GETEX", "k", "PXAT", "5"});
    EXPECT_EQ(out.reply, "$1\r\nv\r\n");
    EXPECT_EQ(out.propagated, (Args{"UNLINK", "k"}));
    EXPECT_FALSE(exists("k"));

    exec({"SET", "k", "v"});
    // GETDEL is a deletion asked for by the user, so this setting is the one under test here.
    g_pserver->lazyfree_lazy_user_del = 1;
    out = exec({"GETDEL", "k"});
    EXPECT_EQ(out.reply, "$1\r\nv\r\n");
    EXPECT_EQ(out.propagated, (Args{"UNLINK", "k"}));
    EXPECT_FALSE(exists("k"));
}

TEST_F(StringCommandsTest, OverflowingExpiryIsRefusedAndWritesNothing) {
    // Some values overflow on the way to milliseconds: 9223372036854776 * 1000 is 193 above the
    // greatest signed 64-bit value. Others fit until the current time is added:
    // 9223372036854775000 leaves room for only 807 ms.
    const std::vector<Args> cases = {
        {"SET", "k", "new", "PX", "9223372036854775807"},  // now + max wraps
        {"SET", "k", "new", "EX", "9223372036854776"},     // seconds * 1000 wraps
        {"SET", "k", "new", "EXAT", "9223372036854776"},
        {"SET", "k", "new", "EX", "9223372036854775807"},
        {"SET", "k", "new", "EX", "0"},
        {"SET", "k", "new", "PXAT", "-5"},
        {"SETEX", "k", "18446744073709552", "new"},  // * 1000 is 2^64 + 384: must not wrap to 384
        {"SETEX", "k", "9223372036854776", "new"},
        {"PSETEX", "k", "9223372036854775000", "new"},
        {"GETEX", "k", "PX", "9223372036854775807"},
        {"GETEX", "k", "EX", "-1"},
    };
    for (const Args &args : cases) {
        SCOPED_TRACE(args[0] + " " + args[args.size() - 2] + " " + args.back());
        m_c->db->clear(false, nullptr);
        exec({"SET", "k", "old"});
        const Outcome out = exec(args);
        std::string name = args[0];
        // The error text names the command in lower case.
        for (char &ch : name) ch = static_cast<char>(tolower(ch));
        EXPECT_EQ(out.reply, "-ERR invalid expire time in " + name + "\r\n");
        EXPECT_FALSE(out.fPropagated);
        // The old value must survive without gaining an expiry, so the refusal has to come before
        // the write.
        EXPECT_EQ(expireOf("k"), -1);
        EXPECT_EQ(exec({"GET", "k"}).reply, "$3\r\nold\r\n");
    }
}

TEST_F(StringCommandsTest, OtherTypesAnswerWrongTypeAndStayIntact) {
    const std::string wrongtype = "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n";
    const std::vector<Args> cases = {
        {"GET", "l"},           {"GETEX", "l", "EX", "5"}, {"GETDEL", "l"},          {"GETSET", "l", "v"},
        {"SET", "l", "v", "GET"}, {"APPEND", "l", "v"},    {"STRLEN", "l"},          {"SETRANGE", "l", "0", "v"},
        {"GETRANGE", "l", "0", "-1"}, {"INCR", "l"},       {"DECRBY", "l", "2"},     {"INCRBYFLOAT", "l", "1.5"},
    };
    qobj *key = createStringObject("l", 1);
    // One list serves all the cases and is never rebuilt, so a command that damaged it would also
    // fail the cases after it.
    dbAdd(m_c->db, key, createQuicklistObject());
    for (const Args &args : cases) {
        SCOPED_TRACE(args[0]);
        const Outcome out = exec(args);
        EXPECT_EQ(out.reply, wrongtype);
        EXPECT_FALSE(out.fPropagated);
        // Checked after each command because GETDEL, GETSET and SET would otherwise delete or
        // replace the list.
        qobj *o = lookupKeyRead(m_c->db, key);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->type, static_cast<unsigned>(OBJ_LIST));
    }
    exec({"SET", "s", "x"});
    // MGET is the exception: a key of another type reads as null and does not spoil the rest of
    // the reply.
    EXPECT_EQ(exec({"MGET", "l", "s", "none"}).reply, "*3\r\n$-1\r\n$1\r\nx\r\n$-1\r\n");
    decrRefCount(key);
}

TEST_F(StringCommandsTest, MissesAnswerTheNullOfTheClientsProtocol) {
    exec({"SET", "a", "1"});
    const std::vector<std::pair<int, std::string>> nulls = {{2, "$-1\r\n"}, {3, "_\r\n"}};
    for (const auto &[qsp, null] : nulls) {
        m_c->qsp = qsp;
        EXPECT_EQ(exec({"GET", "missing"}).reply, null);
        EXPECT_EQ(exec({"MGET", "a", "missing"}).reply, "*2\r\n$1\r\n1\r\n" + null);
        EXPECT_EQ(exec({"SET", "missing", "v", "XX"}).reply, null);
        // The expiry "x" is not a number, yet the answer is null: the missing key is noticed
        // before the option's value is parsed.
        EXPECT_EQ(exec({"GETEX", "missing", "EX", "x"}).reply, null);
    }
}

TEST_F(StringCommandsTest, SizeLimitSparesOnlyTheMasterLinkAndNeverWraps) {
    const long long saved = g_pserver->proto_max_bulk_len;
    g_pserver->proto_max_bulk_len = 8;
    const std::string tooBig = "-ERR string exceeds maximum allowed size (proto-max-bulk-len)\r\n";
    exec({"SET", "k", "12345"});
    // 5 + 4 = 9 bytes, one more than the limit.
    EXPECT_EQ(exec({"APPEND", "k", "6789"}).reply, tooBig);
    EXPECT_EQ(exec({"SETRANGE", "k", "8", "x"}).reply, tooBig);
    // The limit also covers a key that does not exist yet: 7 + 2 = 9.
    EXPECT_EQ(exec({"SETRANGE", "n", "7", "xy"}).reply, tooBig);
    // 7 + 1 = 8 is exactly the limit and is allowed.
    EXPECT_EQ(exec({"SETRANGE", "k", "7", "x"}).reply, ":8\r\n");

    // The master link replays what its master accepted, but a wrapping length is refused
    // from it too.
    m_c->flags |= CLIENT_MASTER;
    EXPECT_TRUE(exec({"APPEND", "k", "9"}).fPropagated);
    EXPECT_TRUE(exec({"SETRANGE", "k", "12", "x"}).fPropagated);
    // The offset is the greatest signed 64-bit value, so adding the two bytes would overflow.
    // Being the master does not help here.
    EXPECT_FALSE(exec({"SETRANGE", "w", "9223372036854775807", "xy"}).fPropagated);
    m_c->flags &= ~CLIENT_MASTER;
    // Offset 12 plus one byte, from the SETRANGE sent over the master link.
    EXPECT_EQ(exec({"STRLEN", "k"}).reply, ":13\r\n");
    EXPECT_FALSE(exists("w"));
    g_pserver->proto_max_bulk_len = saved;
}

// Within the limit, a size still has to be allocated: one no allocator can give is an
// error reply that changes and propagates nothing, on a new key and on one that grows.
TEST_F(StringCommandsTest, SizesThatCannotBeAllocatedAnswerAnError) {
    const long long saved = g_pserver->proto_max_bulk_len;
    // With the limit at its greatest value, the offsets below pass the size check and reach the
    // allocation.
    g_pserver->proto_max_bulk_len = LLONG_MAX;
    const std::string oom = "-OOM command not allowed when used memory > 'maxmemory'.\r\n";
    exec({"SET", "k", "abc"});
    // The first offset plus one byte gives exactly LLONG_MAX, still within the limit. The others
    // are 2^62 and 2^57, far beyond any memory.
    for (const char *offset : {"9223372036854775806", "4611686018427387904", "144115188075855872"}) {
        SCOPED_TRACE(offset);
        for (const char *key : {"new", "k"}) {
            const Outcome out = exec({"SETRANGE", key, offset, "x"});
            EXPECT_EQ(out.reply, oom) << key;
            EXPECT_FALSE(out.fPropagated) << key;
        }
    }
    EXPECT_FALSE(exists("new"));
    EXPECT_EQ(exec({"GET", "k"}).reply, "$3\r\nabc\r\n");
    // Three old bytes, two zero bytes as padding and the new one make 6.
    EXPECT_EQ(exec({"SETRANGE", "k", "5", "x"}).reply, ":6\r\n") << "a size that can be had still grows";
    g_pserver->proto_max_bulk_len = saved;
}

TEST_F(StringCommandsTest, CounterStoredInPlaceStaysPrivateToItsKey) {
    // 10000 lies past the shared integers; changing it in place must not leak into a value
    // another key holds.
    exec({"SET", "a", "9999"});
    // Both keys may now refer to the same shared object for 9999, so the first INCR must give a
    // its own value.
    exec({"SET", "b", "9999"});
    EXPECT_EQ(exec({"INCR", "a"}).reply, ":10000\r\n");
    // By now the value of a lies outside the shared range and may be changed in place; b is read
    // afterwards to show that it did not follow.
    EXPECT_EQ(exec({"INCR", "a"}).reply, ":10001\r\n");
    EXPECT_EQ(exec({"GET", "b"}).reply, "$4\r\n9999\r\n");
    // 10001 - 10002 = -1, a step from above the shared range to below zero.
    EXPECT_EQ(exec({"DECRBY", "a", "10002"}).reply, ":-1\r\n");
    EXPECT_EQ(exec({"GET", "a"}).reply, "$2\r\n-1\r\n");
}

}  // namespace
