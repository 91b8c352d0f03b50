// Blocking: the key registry, the timeout table and its scan, ready keys, timeout parsing,
// the idle timeout and the pause hold, driven in-process with clients without a connection.

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "blocked.h"
#include "clientdb.h"
#include "clientpause.h"
#include "db.h"
#include "server_test_support.h"

namespace {

// The helpers hold the client's lock for the length of one call, so a test that calls blockClient
// or unblockClient directly has to take it itself. Most tests block with blockOn, look at the
// registry through waiting, and finish with unblock so that nothing stays registered.
class BlockedTest : public KeyspaceTest {
protected:
    void TearDown() override {
        // A client still queued for reprocessing could not be freed.
        processUnblockedClients(0);
        KeyspaceTest::TearDown();
    }

    // The timeout is a point in time in milliseconds on the mstime() clock, not a duration: now -
    // 1 has already passed, and 0 means no timeout at all.
    void blockOn(client *c, const std::vector<std::string> &keys, long long timeout) {
        std::vector<qobj *> objs;
        for (const std::string &k : keys) objs.push_back(str(k));
        std::lock_guard<fastlock> lock(c->lock);
        blockForKeys(c, BLOCKED_LIST, objs.data(), static_cast<int>(objs.size()), timeout, nullptr, nullptr,
                     nullptr);
    }
    void unblock(client *c) {
        std::lock_guard<fastlock> lock(c->lock);
        unblockClient(c);
    }
    // The clients waiting on key, in their order; empty when the key has no list.
    std::vector<client *> waiting(const std::string &key) {
        // The lookup goes through the fixture's db pointer, so a test that swaps databases has to
        // repoint db before it calls this.
        std::vector<client *> out;
        auto *l = static_cast<list *>(dictFetchValue(db->blocking_keys, str(key)));
        if (l == nullptr) return out;
        listIter li;
        listRewind(l, &li);
        listNode *ln;
        while ((ln = listNext(&li)) != nullptr) out.push_back(static_cast<client *>(listNodeValue(ln)));
        return out;
    }
};

// Encodes rising times and compares neighbouring keys as raw bytes, the way a radix tree orders
// them. For 255 and 256 the last two big-endian bytes are 00 FF and 01 00, so memcmp already
// decides on the first of them.
TEST(TimeoutKey, ByteOrderIsTimeOrderAndDecodesBack) {
    // Neighbours across byte boundaries: a little-endian key would order 256 before 255.
    const std::vector<uint64_t> times = {0, 1, 255, 256, 65535, 65536, 1ULL << 40, (1ULL << 40) + 1, UINT64_MAX};
    std::vector<std::string> keys;
    // With nine times, the made-up addresses run from 0x9000 for time 0 down to 0x1000 for
    // UINT64_MAX.
    for (size_t j = 0; j < times.size(); j++) {
        // Later times get smaller addresses, so the address part cannot be what orders them.
        client *fakeAddr = reinterpret_cast<client *>(static_cast<uintptr_t>(0x1000 * (times.size() - j)));
        unsigned char buf[TIMEOUT_KEY_LEN];
        encodeTimeoutKey(buf, times[j], fakeAddr);
        // The length is passed because the key contains zero bytes, at which a plain C string
        // would end.
        keys.emplace_back(reinterpret_cast<char *>(buf), sizeof(buf));
        uint64_t t;
        client *c;
        decodeTimeoutKey(buf, &t, &c);
        EXPECT_EQ(t, times[j]);
        EXPECT_EQ(c, fakeAddr);
    }
    // Strict order between neighbours is enough: it carries over to every pair in the list.
    for (size_t j = 1; j < keys.size(); j++) EXPECT_LT(memcmp(keys[j - 1].data(), keys[j].data(), TIMEOUT_KEY_LEN), 0);
}

// Runs once per protocol version, because the reply for an expired wait differs between them. The
// table size goes from 2 to 1 by the scan and from 1 to 0 by the explicit unblock.
TEST_F(BlockedTest, ExpiredClientGetsItsTimeoutReplyAndLaterOneWaits) {
    for (int qsp : {2, 3}) {
        SCOPED_TRACE(qsp);
        client *due = fake(qsp);
        client *later = fake(qsp);
        const long long now = mstime();
        // The client with the later end blocks first, so the scan has to pick the due one by time
        // and not by order of arrival.
        blockOn(later, {"k"}, now + 600000);
        blockOn(due, {"k"}, now - 1);
        EXPECT_TRUE(due->flags & CLIENT_IN_TIMEOUT_TABLE);
        EXPECT_EQ(raxSize(g_pserver->clients_timeout_table), 2u);

        handleBlockedClientsTimeout();

        // Version 2 has no separate null type and sends a null array, while version 3 sends its
        // own null.
        EXPECT_EQ(clientOutput(due), qsp == 2 ? "*-1\r\n" : "_\r\n");
        EXPECT_FALSE(due->flags & (CLIENT_BLOCKED | CLIENT_IN_TIMEOUT_TABLE));
        EXPECT_TRUE(due->flags & CLIENT_UNBLOCKED);  // queued for its thread
        EXPECT_EQ(waiting("k"), std::vector<client *>{later});

        EXPECT_EQ(clientOutput(later), "");
        EXPECT_TRUE(later->flags & CLIENT_BLOCKED);
        EXPECT_EQ(raxSize(g_pserver->clients_timeout_table), 1u);
        // A client unblocked before its time must take its table entry along. The second pass also
        // relies on this, as it expects exactly two entries after blocking its own clients.
        unblock(later);
        EXPECT_EQ(raxSize(g_pserver->clients_timeout_table), 0u);
    }
}

// A timeout of 0 creates no table entry, so the scan has nothing to find and the client stays
// blocked until it is released explicitly.
TEST_F(BlockedTest, ClientWithoutTimeoutNeverEntersTheTable) {
    client *c = fake();
    blockOn(c, {"k"}, 0);
    EXPECT_FALSE(c->flags & CLIENT_IN_TIMEOUT_TABLE);
    handleBlockedClientsTimeout();
    EXPECT_TRUE(c->flags & CLIENT_BLOCKED);
    unblock(c);
}

TEST_F(BlockedTest, UnblockingLeavesEveryKeyAndKeepsTheOthersOrder) {
    client *a = fake(), *b = fake(), *c = fake();
    // The total is compared with its value at the start, while the per-type counter is expected to
    // go from 0 to 3 and back.
    const unsigned before = g_pserver->blocked_clients;
    blockOn(a, {"k1"}, 0);
    blockOn(b, {"k1", "k2", "k1"}, 0);  // a key named twice is waited on once
    blockOn(c, {"k1"}, 0);
    // Three names were given but k1 occurs twice, so two entries remain, and b appears only once
    // in the list of k1.
    EXPECT_EQ(dictSize(b->bpop.keys), 2u);
    EXPECT_EQ(waiting("k1"), (std::vector<client *>{a, b, c}));
    EXPECT_EQ(waiting("k2"), std::vector<client *>{b});
    EXPECT_EQ(g_pserver->blocked_clients, before + 3);
    EXPECT_EQ(g_pserver->blocked_clients_by_type[BLOCKED_LIST], 3u);

    // The client in the middle leaves first, which shows that a stays ahead of c: waiters are
    // listed in the order they blocked.
    unblock(b);
    EXPECT_EQ(waiting("k1"), (std::vector<client *>{a, c}));
    EXPECT_EQ(dictFind(db->blocking_keys, str("k2")), nullptr);  // an empty list is dropped
    EXPECT_EQ(dictSize(b->bpop.keys), 0u);
    EXPECT_EQ(b->btype, BLOCKED_NONE);
    EXPECT_EQ(g_pserver->blocked_clients, before + 2);

    unblock(a);
    unblock(c);
    EXPECT_EQ(dictSize(db->blocking_keys), 0u);
    EXPECT_EQ(g_pserver->blocked_clients_by_type[BLOCKED_LIST], 0u);
}

TEST_F(BlockedTest, FreeingABlockedClientLeavesTheRegistry) {
    client *c = createClient(nullptr, 0);
    // A timeout is given so that the client sits in both the key registry and the timeout table,
    // and freeing it has to clean up both.
    blockOn(c, {"k"}, mstime() + 600000);
    freeClient(c);
    EXPECT_EQ(dictSize(db->blocking_keys), 0u);
    EXPECT_EQ(raxSize(g_pserver->clients_timeout_table), 0u);
    EXPECT_EQ(g_pserver->blocked_clients, 0u);
    // A freed client left in this queue would be a dangling pointer for the next
    // processUnblockedClients.
    EXPECT_EQ(listLength(serverTL->unblocked_clients), 0u);
}

// A signal queues a key only if some client waits on that key for that type. The test goes through
// no waiter, wrong key, wrong type, and finally a match signalled twice.
TEST_F(BlockedTest, KeyIsReadyOnceForAWaiterOfItsType) {
    client *c = fake();
    // Nobody waits yet.
    signalKeyAsReady(db, str("k"), OBJ_LIST);
    EXPECT_EQ(listLength(g_pserver->ready_keys), 0u);

    blockOn(c, {"k"}, 0);
    signalKeyAsReady(db, str("other"), OBJ_LIST);  // nobody waits on this key
    signalKeyAsReady(db, str("k"), OBJ_STRING);    // no client blocks for strings
    signalKeyAsReady(db, str("k"), OBJ_ZSET);      // none waits for a sorted set
    EXPECT_EQ(listLength(g_pserver->ready_keys), 0u);

    signalKeyAsReady(db, str("k"), OBJ_LIST);
    // This overload takes the name as bytes and a length. It names the same key as the object
    // form, so the queue still holds one entry.
    signalKeyAsReady(db, "k", 1, OBJ_LIST);  // already queued
    EXPECT_EQ(listLength(g_pserver->ready_keys), 1u);
    EXPECT_EQ(dictSize(db->ready_keys), 1u);

    // Handling drains both the server-wide list and the per-database set that prevents duplicates.
    // No list was ever stored at k, so the test ends the wait of c itself.
    handleClientsBlockedOnKeys();
    EXPECT_EQ(listLength(g_pserver->ready_keys), 0u);
    EXPECT_EQ(dictSize(db->ready_keys), 0u);
    unblock(c);
}

// SWAPDB gives each number back the clients blocked on its keys: they move with it, and are
// unblocked from there; a client that is not blocked keeps its database.
TEST_F(BlockedTest, ClientsBlockedOnKeysStayOnTheirNumberThroughASwap) {
    client *blocked0 = fake(), *blocked1 = fake(), *idle = fake();
    // These pointers name the database objects, not the numbers: after the swap db1 is found under
    // number 0 and db0 under number 1.
    quarvDb *db0 = g_pserver->db[0];
    quarvDb *db1 = g_pserver->db[1];
    ASSERT_EQ(selectDb(blocked1, 1), C_OK);
    blockOn(blocked0, {"k"}, 0);
    blockOn(blocked1, {"k"}, 0);
    dict *blocking0 = db0->blocking_keys;

    // The swap exchanges the objects, and the blocking tables are exchanged back between them.
    // Number 0 therefore holds db1 with the table in which blocked0 was registered, and
    // blocked0->db has to follow to db1, or unblocking would search the wrong table.
    ASSERT_EQ(dbSwapDatabases(0, 1), 0);
    EXPECT_EQ(blocked0->db, db1);
    EXPECT_EQ(blocked1->db, db0);
    EXPECT_EQ(idle->db, db0);  // it goes on with its data, now under number 1
    EXPECT_EQ(g_pserver->db[0]->blocking_keys, blocking0);
    // waiting reads through db, which has to be the object now under number 0.
    db = g_pserver->db[0];
    EXPECT_EQ(waiting("k"), std::vector<client *>{blocked0});

    unblock(blocked0);
    unblock(blocked1);
    EXPECT_EQ(dictSize(db0->blocking_keys), 0u);
    EXPECT_EQ(dictSize(db1->blocking_keys), 0u);
    // Swapping again puts both objects back under their first numbers.
    ASSERT_EQ(dbSwapDatabases(0, 1), 0);
}

TEST_F(BlockedTest, StaleTimeoutDoesNotEndAsynchronousWork) {
    client *c = fake();
    // Held for the whole body, because blockClient and unblockClient are called here without the
    // helpers.
    std::lock_guard<fastlock> lock(c->lock);
    c->bpop.timeout = mstime() - 1000;  // left by an earlier block
    blockClient(c, BLOCKED_ASYNC);
    EXPECT_FALSE(c->flags & CLIENT_IN_TIMEOUT_TABLE);
    // The stored time is at least a second in the past, yet it must be ignored, since this kind of
    // block does not use it.
    EXPECT_EQ(checkBlockedClientTimeout(c, mstime()), 0);
    // This must pass over the client too: it stays blocked and gets no error reply.
    disconnectAllBlockedClients();
    EXPECT_TRUE(c->flags & CLIENT_BLOCKED);
    EXPECT_EQ(clientOutput(c), "");
    unblockClient(c);
    // Blocking for asynchronous work and unblocking have to balance this count.
    EXPECT_EQ(c->casyncOpsPending, 0);
}

TEST_F(BlockedTest, TimeoutArgument) {
    // The offset column has two special uses: -1 expects a stored 0, and in rows with an error it
    // is not looked at.
    struct Case {
        const char *arg;
        int unit;
        long long fromNow;  // expected offset from now in ms, -1: 0 stays 0
        const char *error;
    };
    // Seconds become milliseconds: 0.0005 s is 0.5 ms and is rounded up to 1, while -0.0001 s is
    // -0.1 ms and becomes 0. 9223372036854775 s is 9223372036854775000 ms, which is still 807
    // below the largest long long, so it is adding the present time that overflows.
    const Case cases[] = {
        {"0", UNIT_SECONDS, -1, nullptr},
        {"0", UNIT_MILLISECONDS, -1, nullptr},
        {"1.5", UNIT_SECONDS, 1500, nullptr},
        {"250", UNIT_MILLISECONDS, 250, nullptr},
        {"-0.0001", UNIT_SECONDS, -1, nullptr},  // truncated toward zero
        {"0.0005", UNIT_SECONDS, 1, nullptr},    // still a timeout, not "forever"
        {"-1", UNIT_SECONDS, 0, "-ERR timeout is negative\r\n"},
        {"-1", UNIT_MILLISECONDS, 0, "-ERR timeout is negative\r\n"},
        {"abc", UNIT_SECONDS, 0, "-ERR timeout is not a float or out of range\r\n"},
        {"1.5", UNIT_MILLISECONDS, 0, "-ERR timeout is not an integer or out of range\r\n"},
        {"1e19", UNIT_SECONDS, 0, "-ERR timeout is out of range\r\n"},
        {"9223372036854775", UNIT_SECONDS, 0, "-ERR timeout is out of range\r\n"},
        {"9223372036854775807", UNIT_MILLISECONDS, 0, "-ERR timeout is out of range\r\n"},
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(std::string(t.arg) + (t.unit == UNIT_SECONDS ? " s" : " ms"));
        // A new client per case, so that its output holds nothing but the reply to this argument.
        client *c = fake();
        // A recognisable value, to show that a refused argument leaves the caller's variable
        // untouched.
        long long timeout = 12345;
        // The function reads the clock somewhere between these two readings, so the result is
        // checked against a range instead of one value.
        const long long before = mstime();
        const int ret = getTimeoutFromObjectOrReply(c, str(t.arg), &timeout, t.unit);
        const long long after = mstime();
        if (t.error != nullptr) {
            EXPECT_EQ(ret, C_ERR);
            EXPECT_EQ(clientOutput(c), t.error);
            EXPECT_EQ(timeout, 12345);
        } else if (t.fromNow < 0) {
            EXPECT_EQ(ret, C_OK);
            EXPECT_EQ(timeout, 0);
        } else {
            EXPECT_EQ(ret, C_OK);
            EXPECT_GE(timeout, before + t.fromNow);
            EXPECT_LE(timeout, after + t.fromNow);
        }
    }
}

// Calls the timeout check with a limit of one second on clients that differ in flags and idle
// time. Only a client with none of the exempting flags and more than one second of idleness is
// closed.
TEST_F(BlockedTest, IdleTimeoutClosesOnlyIdleOrdinaryClients) {
    const int saved = cserver.maxidletime;
    cserver.maxidletime = 1;
    // Taken from the cached clock that lastinteraction is also set from, so the idle time is
    // exact: one second equals the limit and does not exceed it.
    const long long now_ms = static_cast<long long>(g_pserver->unixtime) * 1000;
    struct Case {
        uint64_t flags;
        time_t idleSeconds;
        bool closed;
    };
    const Case cases[] = {
        {0, 2, true},
        {0, 1, false},  // not more than the limit yet
        {CLIENT_SLAVE, 10, false},
        {CLIENT_MASTER, 10, false},
        {CLIENT_BLOCKED, 10, false},
        {CLIENT_UNBLOCKED, 10, false},  // released from a pause, its held command not yet run
        {CLIENT_PUBSUB_MODE, 10, false},
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(t.flags);
        client *c = createClient(nullptr, 0);
        c->flags.fetch_or(t.flags);
        c->lastinteraction = g_pserver->unixtime - t.idleSeconds;
        c->lock.lock();
        const int ret = clientsCronHandleTimeout(c, now_ms);
        EXPECT_EQ(ret, t.closed ? 1 : 0);
        // A result of 1 means the client has been closed and must not be touched again. Only the
        // ones left open are unlocked and freed here.
        if (!t.closed) {
            c->lock.unlock();
            // The flags were set without the lists and counters that normally go with them, so
            // they are removed before freeing.
            c->flags.fetch_and(~t.flags);
            freeClient(c);
        }
    }
    cserver.maxidletime = 0;
    client *c = createClient(nullptr, 0);
    // Idle since the epoch, which would exceed any ordinary limit.
    c->lastinteraction = 0;
    EXPECT_EQ(clientsCronHandleTimeout(c, now_ms), 0);  // the setting is off
    freeClient(c);
    cserver.maxidletime = saved;
}

TEST_F(BlockedTest, PauseHoldsCommandsUntilItEnds) {
    client *writer = fake(), *reader = fake();
    // The end is ten minutes away, so the pause cannot run out by itself during the test.
    pauseClients(mstime() + 600000, CLIENT_PAUSE_WRITE);
    EXPECT_EQ(run(writer, {"SET", "k", "v"}), "");
    EXPECT_EQ(run(writer, {"GET", "k"}), "");  // queued behind the held command
    EXPECT_EQ(writer->btype, BLOCKED_PAUSE);
    EXPECT_TRUE(writer->flags & CLIENT_COMMAND_ON_HOLD);
    EXPECT_EQ(run(reader, {"GET", "k"}), "$-1\r\n");  // reads pass a write pause
    EXPECT_TRUE(checkClientPauseTimeoutAndReturnIfPaused());  // not over yet

    // An end of 0 is earlier than the one in force, so the later end is kept, while the type is
    // raised to the stronger one. From here on the reader is held as well.
    pauseClients(0, CLIENT_PAUSE_ALL);  // stronger, but not sooner
    EXPECT_EQ(g_pserver->client_pause_type, CLIENT_PAUSE_ALL);
    EXPECT_GT(g_pserver->client_pause_end_time, mstime());
    EXPECT_EQ(run(reader, {"GET", "k"}), "");

    // Ended by its time, long after the writer last sent anything.
    writer->lastinteraction = g_pserver->unixtime - 100;
    // Set directly to one millisecond after the epoch, because pauseClients does not bring the end
    // forward, as the call above shows.
    g_pserver->client_pause_end_time = 1;
    // The check itself ends a pause that is over and empties the list of paused clients. The held
    // commands run only in processUnblockedClients.
    EXPECT_FALSE(checkClientPauseTimeoutAndReturnIfPaused());
    EXPECT_EQ(listLength(g_pserver->paused_clients), 0u);
    processUnblockedClients(0);
    EXPECT_EQ(clientOutput(writer), "+OK\r\n$1\r\nv\r\n");
    // Its replies are not written yet: the idle timeout leaves it alone.
    const int savedIdle = cserver.maxidletime;
    cserver.maxidletime = 1;
    EXPECT_EQ(clientsCronHandleTimeout(writer, static_cast<long long>(g_pserver->unixtime) * 1000), 0);
    cserver.maxidletime = savedIdle;
    // The first reply dates from the write pause. The second finds v, so the writer's held SET ran
    // before the reader's held GET.
    EXPECT_EQ(clientOutput(reader), "$-1\r\n$1\r\nv\r\n");
    EXPECT_FALSE(writer->flags & (CLIENT_BLOCKED | CLIENT_COMMAND_ON_HOLD | CLIENT_UNBLOCKED));
}

// Two pauses with separate purposes overlap, and lifting one must bring back the type and end of
// the other.
TEST_F(BlockedTest, LiftingTheFailoversPauseLeavesTheOperatorsAsItWas) {
    struct Case {
        const char *name;
        int type;             // the operator's pause
        long long endOffset;  // its end, from now
        int left;             // the pause in force once the failover's is lifted
    };
    // The failover's pause is a write pause of 10 seconds. The first two operator pauses outlast
    // it and remain. The third ended one millisecond ago, so nothing is left once the failover's
    // is lifted.
    const Case cases[] = {
        {"longer", CLIENT_PAUSE_WRITE, 600000, CLIENT_PAUSE_WRITE},
        {"stronger", CLIENT_PAUSE_ALL, 600000, CLIENT_PAUSE_ALL},
        {"already over", CLIENT_PAUSE_ALL, -1, CLIENT_PAUSE_OFF},
    };
    for (const Case &tc : cases) {
        const long long now = g_pserver->mstime.load();
        pauseClients(now + tc.endOffset, tc.type);
        pauseClientsFor(CLIENT_PAUSE_BY_MANUAL_FAILOVER, now + 10000, CLIENT_PAUSE_WRITE);
        client *writer = fake(), *reader = fake();
        // Held in every case; where the operator's pause is over, the failover's alone holds it.
        EXPECT_EQ(run(writer, {"SET", "k", "v"}), "") << tc.name;
        run(reader, {"GET", "k"});

        unpauseClientsFor(CLIENT_PAUSE_BY_MANUAL_FAILOVER);
        processUnblockedClients(0);
        EXPECT_EQ(g_pserver->client_pause_type, tc.left) << tc.name;
        EXPECT_EQ(writer->btype == BLOCKED_PAUSE, tc.left != CLIENT_PAUSE_OFF) << tc.name;
        // A read is held only by a pause of all commands, so only the "stronger" case keeps the
        // reader waiting.
        EXPECT_EQ(reader->btype == BLOCKED_PAUSE, tc.left == CLIENT_PAUSE_ALL) << tc.name;
        if (tc.left != CLIENT_PAUSE_OFF) {
            EXPECT_EQ(g_pserver->client_pause_end_time, now + tc.endOffset) << tc.name;
        }

        unpauseClients();
        processUnblockedClients(0);
        // One reply in each case: the held SET ran once, whether lifting the first or the second
        // pause released it.
        EXPECT_EQ(clientOutput(writer), "+OK\r\n") << tc.name;
    }
}

}  // namespace

