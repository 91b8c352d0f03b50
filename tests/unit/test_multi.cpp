// Transactions in-process: the watched-key registry (each watch held once, gone with its last
// watcher), emptying or swapping a database touching the right watchers, EXEC failing on a
// watched key past its expiry that nothing deleted yet, EXEC judged by the commands it
// queued, blocking denied inside EXEC, and a transaction's writes counted for propagation.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db.h"
#include "multi.h"
#include "networking.h"
#include "object.h"
#include "server.h"
#include "server_test_support.h"

namespace {

class MultiTest : public KeyspaceTest {
protected:
    // The clients watching key in db, in registry order; empty when the key has no entry.
    static std::vector<client *> watchers(int dbid, const std::string &key) {
        qobj *k = createStringObject(key.data(), key.size());
        auto *clients = static_cast<list *>(dictFetchValue(g_pserver->db[dbid]->watched_keys, k));
        decrRefCount(k);
        std::vector<client *> out;
        if (clients == nullptr) return out;
        listIter li;
        listRewind(clients, &li);
        listNode *ln;
        while ((ln = listNext(&li)) != nullptr) out.push_back(static_cast<client *>(listNodeValue(ln)));
        return out;
    }
    static bool touched(client *c) { return c->flags & CLIENT_WATCH_TOUCHED; }
};

TEST_F(MultiTest, EachWatchIsHeldOnceAndGoesWithItsLastWatcher) {
    client *a = fake();
    client *b = createClient(nullptr, 0);  // freed by the test itself
    b->flags |= CLIENT_COLLECT_REPLY;
    EXPECT_EQ(run(a, {"watch", "k", "k"}), "+OK\r\n");
    EXPECT_EQ(run(a, {"watch", "k"}), "+OK\r\n");
    EXPECT_EQ(run(b, {"watch", "k"}), "+OK\r\n");
    EXPECT_EQ(watchers(0, "k"), (std::vector<client *>{a, b}));
    EXPECT_EQ(listLength(a->watched_keys), 1u);

    // The same name in another database is another watch.
    run(a, {"select", "1"});
    run(a, {"watch", "k"});
    EXPECT_EQ(watchers(1, "k"), (std::vector<client *>{a}));
    EXPECT_EQ(listLength(a->watched_keys), 2u);

    EXPECT_EQ(run(a, {"unwatch"}), "+OK\r\n");
    EXPECT_EQ(watchers(0, "k"), (std::vector<client *>{b}));
    EXPECT_EQ(dictSize(g_pserver->db[1]->watched_keys), 0u);
    EXPECT_EQ(listLength(a->watched_keys), 0u);

    // A client freed while watching leaves no pointer behind for a writer to follow.
    freeClient(b);
    EXPECT_EQ(dictSize(g_pserver->db[0]->watched_keys), 0u);
    run(a, {"set", "k", "v"});
}

// Flushing empties one database; swapping replaces it with another. Either way a watched key
// changes exactly when it exists on at least one side.
TEST_F(MultiTest, EmptyingOrSwappingADatabaseTouchesWatchersOfKeysThatExisted) {
    struct Case {
        const char *name;
        bool swap;
        bool inEmptied;
        bool inReplacement;
        bool touched;
    };
    const Case cases[] = {
        {"flush, key held", false, true, false, true},
        {"flush, key absent", false, false, false, false},
        {"swap, key only in the emptied database", true, true, false, true},
        {"swap, key only in the replacement", true, false, true, true},
        {"swap, key in neither", true, false, false, false},
    };
    for (const Case &cs : cases) {
        client *watcher = fake();
        client *elsewhere = fake();  // the same key in a database nobody empties
        client *writer = fake();
        run(writer, {"select", "2"});
        run(writer, {"set", "k", "v"});
        if (cs.inReplacement) {
            run(writer, {"select", "1"});
            run(writer, {"set", "k", "v"});
        }
        if (cs.inEmptied) {
            run(writer, {"select", "0"});
            run(writer, {"set", "k", "v"});
        }
        run(watcher, {"watch", "k"});
        run(elsewhere, {"select", "2"});
        run(elsewhere, {"watch", "k"});

        if (cs.swap)
            touchAllWatchedKeysInDb(g_pserver->db[0], g_pserver->db[1]);
        else
            g_pserver->db[0]->clear(false, nullptr);
        EXPECT_EQ(touched(watcher), cs.touched) << cs.name;
        EXPECT_FALSE(touched(elsewhere)) << cs.name;

        run(watcher, {"unwatch"});
        run(elsewhere, {"unwatch"});
        emptyDatabases();
    }
}

TEST_F(MultiTest, ExecFailsOnAWatchedKeyPastItsExpiryThatNothingDeleted) {
    for (const bool past : {true, false}) {
        client *c = fake();
        run(c, {"set", "k", "v"});
        run(c, {"watch", "k"});
        // Set underneath the commands: an expiring command would itself touch the key.
        setExpire(nullptr, db, str("k"), nullptr, past ? 1 : mstime() + 100000);
        ASSERT_TRUE(dbExists(db, str("k")));
        EXPECT_FALSE(touched(c));
        run(c, {"multi"});
        run(c, {"set", "k", "mine"});
        EXPECT_EQ(run(c, {"exec"}), past ? "*-1\r\n" : "*1\r\n+OK\r\n") << (past ? "past" : "future");
        emptyDatabases();
    }
}

// The checks judge EXEC by what its queued commands need, whether a fact needs a flag that
// some queued command has (a write) or lacks (may run during a load). The condition starts
// after the queuing, as it would between MULTI and EXEC.
TEST_F(MultiTest, ExecIsRefusedForWhatItsQueuedCommandsNeed) {
    struct Case {
        const char *name;
        void (*set)(bool on);
        std::string refusal;
    };
    const Case cases[] = {
        {"loading", [](bool on) { g_pserver->loading = on ? 1 : 0; },
         "LOADING Tamzo is loading the dataset in memory"},
        {"failed snapshot",
         [](bool on) { g_pserver->lastbgsave_status = on ? C_ERR : C_OK; },
         std::string(szFromObj(shared.bgsaveerr) + 1, sdslen(szFromObj(shared.bgsaveerr)) - 3)},
    };
    ASSERT_TRUE(g_pserver->stop_writes_on_bgsave_err && g_pserver->saveparamslen > 0);
    for (const Case &cs : cases) {
        client *c = fake();
        run(c, {"multi"});
        EXPECT_EQ(run(c, {"set", "k", "v"}), "+QUEUED\r\n");
        cs.set(true);
        const std::string refused = run(c, {"exec"});
        cs.set(false);
        EXPECT_EQ(refused, "-EXECABORT Transaction discarded because of: " + cs.refusal + "\r\n") << cs.name;
        EXPECT_FALSE(c->flags & CLIENT_IN_MULTI) << cs.name;
        EXPECT_FALSE(dbExists(db, str("k"))) << cs.name;

        // A transaction that needs none of it runs.
        run(c, {"multi"});
        run(c, {"ping"});
        cs.set(true);
        const std::string allowed = run(c, {"exec"});
        cs.set(false);
        EXPECT_EQ(allowed, "*1\r\n+PONG\r\n") << cs.name;
    }
}

TEST_F(MultiTest, BlockingIsDeniedInsideExecAndTheClientsOwnSettingKept) {
    for (const bool deniedBefore : {false, true}) {
        client *c = fake();
        if (deniedBefore) c->flags |= CLIENT_NO_BLOCKING;
        run(c, {"multi"});
        run(c, {"monitor"});
        EXPECT_EQ(run(c, {"exec"}), "*1\r\n-ERR MONITOR isn't allowed for DENY BLOCKING client\r\n");
        EXPECT_EQ(static_cast<bool>(c->flags & CLIENT_NO_BLOCKING), deniedBefore);
        EXPECT_FALSE(c->flags & CLIENT_IS_MONITOR);
    }
}

// A transaction that writes propagates MULTI before its first write and EXEC after the last:
// EXEC counts one change of its own so that call() sends it.
TEST_F(MultiTest, ATransactionThatWritesCountsOneMoreChangeForItsExec) {
    struct Case {
        std::vector<std::vector<std::string>> queued;
        long long changes;
    };
    const Case cases[] = {
        {{{"set", "a", "1"}, {"set", "b", "2"}}, 3},
        {{{"get", "a"}, {"ping"}}, 0},
    };
    for (const Case &cs : cases) {
        client *c = fake();
        run(c, {"multi"});
        for (const auto &cmd : cs.queued) run(c, cmd);
        const long long before = g_pserver->dirty;
        PropagationRecorder recorder;
        run(c, {"exec"});
        EXPECT_EQ(g_pserver->dirty - before, cs.changes) << cs.queued[0][0];
        if (cs.changes == 0) {
            EXPECT_TRUE(recorder.ops().empty());
        } else {
            std::vector<std::vector<std::string>> expected = {{"MULTI"}};
            expected.insert(expected.end(), cs.queued.begin(), cs.queued.end());
            expected.push_back({"exec"});
            EXPECT_EQ(recorder.ops(), expected);
        }
        EXPECT_EQ(g_pserver->propagate_in_transaction, 0);
        EXPECT_EQ(serverTL->in_exec, 0);
    }
}

}  // namespace
