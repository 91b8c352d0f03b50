/*
 * Checks when a deleted value is freed by the deleting thread and when it is handed to the
 * lazy-free thread. The tests start from the effort estimate, which drives that choice, then
 * follow deletions through commands and settings, through snapshots that still hold the key, and
 * through emptying a whole database. They observe the background work through two running
 * counters, pending and freed, and so compare against values taken before the step under test.
 * LazyFreeGate holds the thread back while queued work is inspected; waitLazyFreeIdle is enough
 * where just the final count matters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bio.h"
#include "db.h"
#include "lazyfree.h"
#include "lazyfree_test_support.h"
#include "object.h"
#include "quicklist.h"
#include "server.h"
#include "server_test_support.h"
#include "stream.h"

namespace {

class LazyFreeTest : public KeyspaceTest {
protected:
    static void SetUpTestSuite() {
        initServerForTests();
        bioInit();
    }
    void SetUp() override {
        KeyspaceTest::SetUp();
        m_savedUserDel = g_pserver->lazyfree_lazy_user_del;
        m_savedServerDel = g_pserver->lazyfree_lazy_server_del;
        c = fake();
    }
    void TearDown() override {
        g_pserver->lazyfree_lazy_user_del = m_savedUserDel;
        g_pserver->lazyfree_lazy_server_del = m_savedServerDel;
        KeyspaceTest::TearDown();
        // Waits last, so that frees still queued, including any the base teardown causes, are done
        // before the next test reads the counters.
        waitLazyFreeIdle();
    }

    // A list of exactly `nodes` quicklist nodes (one element each), stored under key.
    qobj *addList(const std::string &key, int nodes) {
        qobj *o = createQuicklistObject();
        quicklist *ql = static_cast<quicklist *>(ptrFromObj(o));
        // A fill of 1 caps each node at one element, which makes the node count, and with it the
        // free effort, equal to the number of pushes.
        quicklistSetFill(ql, 1);
        for (int i = 0; i < nodes; i++) quicklistPushTail(ql, "element", 7);
        EXPECT_EQ(ql->len, static_cast<unsigned long>(nodes));
        // dbAdd takes over the object's only reference: the pointer returned is borrowed, and a
        // caller that needs it past a deletion must take its own reference.
        dbAdd(db, str(key), o);
        return o;
    }
    qobj *value(const std::string &key) { return lookupKeyRead(db, str(key)); }
    static sds sdsOf(const std::string &s) { return sdsnewlen(s.data(), s.size()); }

    client *c = nullptr;
    int m_savedUserDel = 0;
    int m_savedServerDel = 0;
};

TEST_F(LazyFreeTest, FreeEffortOfEachTypeAndEncoding) {
    std::vector<std::string> members;
    for (int i = 0; i < 600; i++) members.push_back("m" + std::to_string(i));
    // Appends count members to a copy of head, each followed by "1" as its value when fPairs is
    // set, so one command fills the whole key.
    auto cmd = [&](std::vector<std::string> head, bool fPairs, int count) {
        for (int i = 0; i < count; i++) {
            head.push_back(members[i]);
            if (fPairs) head.push_back("1");
        }
        run(c, head);
    };
    run(c, {"SET", "embstr", "short"});
    run(c, {"SET", "raw", std::string(100000, 'x')});
    run(c, {"SET", "int", "12345"});
    run(c, {"SADD", "intset", "1", "2", "3"});
    cmd({"SADD", "htset"}, false, 200);
    cmd({"HSET", "zlhash"}, true, 10);
    cmd({"HSET", "hthash"}, true, 600);  // past the 512 fields of the compact encoding
    std::vector<std::string> zl{"ZADD", "zlzset"}, sk{"ZADD", "skzset"};
    for (int i = 0; i < 10; i++) zl.insert(zl.end(), {"1", members[i]});
    for (int i = 0; i < 200; i++) sk.insert(sk.end(), {"1", members[i]});
    run(c, zl);
    run(c, sk);
    addList("list65", 65);

    struct Case {
        const char *key;
        int encoding;
        size_t effort;
    };
    // Encodings held in one block cost 1 whatever their size, as the 100000-byte string shows,
    // while hash tables and skiplists cost one per element and quicklists one per node. A hash
    // field and its value count together: 600 fields cost 600, not 1200.
    const Case cases[] = {
        {"embstr", OBJ_ENCODING_EMBSTR, 1}, {"raw", OBJ_ENCODING_RAW, 1},  {"int", OBJ_ENCODING_INT, 1},
        {"intset", OBJ_ENCODING_INTSET, 1}, {"htset", OBJ_ENCODING_HT, 200}, {"zlhash", OBJ_ENCODING_ZIPLIST, 1},
        {"hthash", OBJ_ENCODING_HT, 600},   {"zlzset", OBJ_ENCODING_ZIPLIST, 1},
        {"skzset", OBJ_ENCODING_SKIPLIST, 200}, {"list65", OBJ_ENCODING_QUICKLIST, 65},
    };
    for (const Case &tc : cases) {
        qobj *o = value(tc.key);
        ASSERT_NE(o, nullptr) << tc.key;
        EXPECT_EQ(o->encoding, static_cast<unsigned>(tc.encoding)) << tc.key;
        EXPECT_EQ(lazyfreeGetFreeEffort(str(tc.key), o), tc.effort) << tc.key;
    }
}

TEST_F(LazyFreeTest, FreeEffortOfAStreamCountsNodesAndTheFirstGroupsPendingEntries) {
    for (int i = 0; i < 300; i++) run(c, {"XADD", "s", "*", "f", std::to_string(i)});
    qobj *o = value("s");
    const stream *s = static_cast<const stream *>(ptrFromObj(o));
    const size_t nodes = s->rax->numnodes;
    ASSERT_GT(nodes, 1u);
    EXPECT_EQ(lazyfreeGetFreeEffort(str("s"), o), nodes);

    // Groups "a" (3 pending) and "b" (none): "a" sorts first and stands for both.
    run(c, {"XGROUP", "CREATE", "s", "b", "$"});
    run(c, {"XGROUP", "CREATE", "s", "a", "0"});
    run(c, {"XREADGROUP", "GROUP", "a", "alice", "COUNT", "3", "STREAMS", "s", ">"});
    // Two groups, each priced as the first: 3 pending entries plus 1 for the group, times 2, adds
    // 8 to the node count.
    EXPECT_EQ(lazyfreeGetFreeEffort(str("s"), o), nodes + (3 + 1) * 2);
}

// Where a deleted value ends up: on the lazy-free thread, or freed by the deleting thread.
TEST_F(LazyFreeTest, OnlyLargeUnsharedValuesGoToTheThread) {
    struct Case {
        const char *what;
        int nodes;         // list nodes; 0 for a 1 MB string
        bool fExtraRef;    // someone else holds the value too
        bool fToThread;
    };
    // 65 against 64 pins the limit: the effort must exceed 64. The 1 MB string has an effort of 1,
    // and a shared value stays off the thread because dropping one reference frees nothing.
    const Case cases[] = {
        {"list of 65 nodes", 65, false, true},
        {"list of 64 nodes", 64, false, false},
        {"string of 1 MB", 0, false, false},
        {"shared list of 65 nodes", 65, true, false},
    };
    for (const Case &tc : cases) {
        qobj *o;
        if (tc.nodes > 0) {
            o = addList("k", tc.nodes);
        } else {
            run(c, {"SET", "k", std::string(1 << 20, 'x')});
            o = value("k");
        }
        // Keeps o alive past the UNLINK, so it can be inspected and then released below.
        if (tc.fExtraRef) incrRefCount(o);
        const size_t pending = lazyfreeGetPendingObjectsCount();
        const size_t freed = lazyfreeGetFreedObjectsCount();
        {
            // While the gate stands, a queued value stays pending and can be counted; closing the
            // scope lets the thread finish, so the checks after it see the pending count back and
            // the freed count up.
            LazyFreeGate gate;
            EXPECT_EQ(run(c, {"UNLINK", "k"}), ":1\r\n") << tc.what;
            EXPECT_EQ(value("k"), nullptr) << tc.what;
            EXPECT_EQ(lazyfreeGetPendingObjectsCount(), pending + (tc.fToThread ? 1 : 0)) << tc.what;
        }
        EXPECT_EQ(lazyfreeGetPendingObjectsCount(), pending) << tc.what;
        EXPECT_EQ(lazyfreeGetFreedObjectsCount(), freed + (tc.fToThread ? 1 : 0)) << tc.what;
        if (tc.fExtraRef) {
            // Still whole: only the keyspace's reference was dropped.
            EXPECT_EQ(o->getrefcount(), 1u);
            EXPECT_EQ(static_cast<quicklist *>(ptrFromObj(o))->len, 65u);
            decrRefCount(o);
        }
    }
}

// Which deletions take the lazy path, by command and settings.
TEST_F(LazyFreeTest, DeletesFollowTheirSettings) {
    struct Case {
        const char *what;
        std::vector<std::string> cmd;
        int userDel, serverDel;
        bool fLazy;
    };
    // Except in the SUNION row, the command removes or replaces the 100-node list, which is over
    // the limit of 64. SUNION leaves k alone; what is freed there is its temporary result of 100
    // members.
    const Case cases[] = {
        {"UNLINK", {"UNLINK", "k"}, 0, 0, true},
        {"DEL", {"DEL", "k"}, 0, 0, false},
        {"DEL with lazy user deletes", {"DEL", "k"}, 1, 0, true},
        {"overwrite", {"SET", "k", "v"}, 0, 0, false},
        {"overwrite with lazy server deletes", {"SET", "k", "v"}, 0, 1, true},
        {"SUNION's temporary with lazy server deletes", {"SUNION", "bigset"}, 0, 1, true},
    };
    std::vector<std::string> sadd{"SADD", "bigset"};
    for (int i = 0; i < 100; i++) sadd.push_back("m" + std::to_string(i));
    run(c, sadd);
    for (const Case &tc : cases) {
        g_pserver->lazyfree_lazy_user_del = tc.userDel;
        g_pserver->lazyfree_lazy_server_del = tc.serverDel;
        addList("k", 100);
        const size_t freed = lazyfreeGetFreedObjectsCount();
        run(c, tc.cmd);
        waitLazyFreeIdle();
        EXPECT_EQ(lazyfreeGetFreedObjectsCount(), freed + (tc.fLazy ? 1 : 0)) << tc.what;
        // Clears k for the next row. Lazy user deletes are on in one row only, where k is already
        // gone, so this DEL queues nothing.
        run(c, {"DEL", "k"});
    }
}

TEST_F(LazyFreeTest, LazyDeleteOfAKeyOnlyASnapshotHoldsLeavesATombstoneAndNoCopy) {
    qobj *o = addList("k", 100);
    run(c, {"PEXPIRE", "k", "100000"});
    run(c, {"SET", "other", "v"});
    ASSERT_EQ(db->expireSize(), 1u);
    // After this the live table no longer holds k; later changes are recorded above the snapshot,
    // a deletion as a tombstone.
    const quarvDbPersistentDataSnapshot *psnapshot = db->createSnapshot(getMvccTstamp(), false);
    sds key = sdsOf("k");
    ASSERT_EQ(dictFind(db->dictUnsafeKeyOnly(), key), nullptr) << "the key lives only in the snapshot";

    const size_t freed = lazyfreeGetFreedObjectsCount();
    EXPECT_EQ(run(c, {"UNLINK", "k"}), ":1\r\n");
    // Not copied up (a private copy of a large value would have gone to the thread) and not
    // freed: the snapshot's value is untouched, still carrying its bit.
    waitLazyFreeIdle();
    EXPECT_EQ(lazyfreeGetFreedObjectsCount(), freed);
    EXPECT_EQ(dictFind(db->dictUnsafeKeyOnly(), key), nullptr);
    dict_iter itr = psnapshot->find_cached_threadsafe(key);
    ASSERT_TRUE(itr);
    EXPECT_EQ(static_cast<qobj *>(itr.val()), o);
    EXPECT_EQ(o->getrefcount(), 1u);
    EXPECT_TRUE(o->FExpires());
    // The live database no longer shows it, nor its expiry.
    EXPECT_EQ(db->size(), 1u);
    EXPECT_EQ(db->expireSize(), 0u);
    EXPECT_EQ(value("k"), nullptr);
    EXPECT_EQ(run(c, {"UNLINK", "k"}), ":0\r\n");
    EXPECT_TRUE(db->FKeyChangedAbove(psnapshot, key));
    // A newer snapshot, read through the chain, does not find it either.
    const quarvDbPersistentDataSnapshot *pnewer = db->createSnapshot(getMvccTstamp() + 1, false);
    EXPECT_FALSE(pnewer->find_cached_threadsafe(key));
    // Snapshots are ended newest first. Ending the older one must not bring the key back, although
    // that snapshot still held it.
    db->endSnapshot(pnewer);
    db->endSnapshot(psnapshot);
    EXPECT_EQ(value("k"), nullptr);
    EXPECT_EQ(db->size(), 1u);
    sdsfree(key);
}

TEST_F(LazyFreeTest, LazyDeleteOfAKeyCopiedUpAboveASnapshotHidesTheSnapshotsValue) {
    addList("k", 100);
    run(c, {"PEXPIRE", "k", "100000"});
    const quarvDbPersistentDataSnapshot *psnapshot = db->createSnapshot(getMvccTstamp(), false);
    run(c, {"RPUSH", "k", "more"});  // copies the value up into the live table
    sds key = sdsOf("k");
    ASSERT_NE(dictFind(db->dictUnsafeKeyOnly(), key), nullptr);
    const size_t freed = lazyfreeGetFreedObjectsCount();
    EXPECT_EQ(run(c, {"UNLINK", "k"}), ":1\r\n");
    waitLazyFreeIdle();
    // The one object freed is the private copy made by RPUSH, whose effort is over the limit; the
    // snapshot's original is still found below.
    EXPECT_EQ(lazyfreeGetFreedObjectsCount(), freed + 1);
    EXPECT_EQ(value("k"), nullptr);
    EXPECT_EQ(db->expireSize(), 0u);
    EXPECT_TRUE(psnapshot->find_cached_threadsafe(key));
    db->endSnapshot(psnapshot);
    EXPECT_EQ(value("k"), nullptr);
    EXPECT_EQ(db->size(), 0u);
    sdsfree(key);
}

TEST_F(LazyFreeTest, EmptyingLazilyCountsThenFreesEveryKey) {
    for (int i = 0; i < 100; i++) run(c, {"SET", "key" + std::to_string(i), "v"});
    run(c, {"PEXPIRE", "key1", "100000"});
    const size_t pending = lazyfreeGetPendingObjectsCount();
    const size_t freed = lazyfreeGetFreedObjectsCount();
    {
        LazyFreeGate gate;
        // clear returns the number of keys removed. The pending count then rises by one per key,
        // even though each small string deleted alone would have been freed inline.
        EXPECT_EQ(db->clear(true, nullptr), 100);
        EXPECT_EQ(db->size(), 0u);
        EXPECT_EQ(db->expireSize(), 0u);
        EXPECT_EQ(value("key1"), nullptr);
        EXPECT_EQ(lazyfreeGetPendingObjectsCount(), pending + 100);
        // The emptied database takes new keys at once.
        run(c, {"SET", "key1", "new"});
        EXPECT_EQ(run(c, {"GET", "key1"}), "$3\r\nnew\r\n");
    }
    EXPECT_EQ(lazyfreeGetPendingObjectsCount(), pending);
    // 100 and not 101: the new key1 was stored after the emptying and is untouched by the free.
    EXPECT_EQ(lazyfreeGetFreedObjectsCount(), freed + 100);
}

TEST_F(LazyFreeTest, EmptyingLazilyUnderASnapshotDetachesIt) {
    for (int i = 0; i < 50; i++) run(c, {"SET", "key" + std::to_string(i), "v"});
    run(c, {"PEXPIRE", "key1", "100000"});
    const quarvDbPersistentDataSnapshot *psnapshot = db->createSnapshot(getMvccTstamp(), false);
    run(c, {"SET", "live", "v"});
    run(c, {"DEL", "key2"});  // a tombstone
    // 50 keys at the snapshot, plus "live", minus the deleted key2 leaves 50.
    EXPECT_EQ(db->clear(true, nullptr), 50);
    EXPECT_EQ(db->size(), 0u);
    EXPECT_EQ(db->expireSize(), 0u);
    EXPECT_EQ(value("key3"), nullptr);
    sds key = sdsOf("key3");
    // key3 was never deleted by name, yet emptying the database must count as a change to it.
    EXPECT_TRUE(db->FKeyChangedAbove(psnapshot, key));
    // The snapshot's readers keep what they had.
    EXPECT_TRUE(psnapshot->find_cached_threadsafe(key));
    // Its end merges nothing back: no emptied key comes back.
    db->endSnapshot(psnapshot);
    EXPECT_EQ(db->size(), 0u);
    EXPECT_EQ(value("key3"), nullptr);
    waitLazyFreeIdle();
    sdsfree(key);
}

// Key strings are shared between the table, the expire set and anybody who duplicated them;
// the lazy-free thread drops the table's references while other threads take and drop
// theirs. Meant for the thread-sanitizer flavour as much as for its own checks.
TEST_F(LazyFreeTest, KeyStringsFreedOnTheThreadWhileOtherThreadsShareThem) {
    constexpr int kKeys = 2000;
    constexpr int kThreads = 3;
    for (int i = 0; i < kKeys; i++) {
        run(c, {"SET", "key" + std::to_string(i), "v"});
        // Half the keys also enter the expire set, so the free covers strings with and without an
        // expiry.
        if (i % 2 == 0) run(c, {"PEXPIRE", "key" + std::to_string(i), "100000"});
    }
    std::vector<std::vector<sds>> held(kThreads);
    // Gives each worker its own reference to every key string, taken before the workers start and
    // while the table still holds them.
    db->iterate([&](const char *key, qobj *) {
        for (auto &keys : held) keys.push_back(sdsdupshared(key));
        return true;
    });
    std::atomic<bool> fStop{false};
    std::atomic<int> rounds{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; t++) {
        workers.emplace_back([&, t] {
            while (!fStop.load()) {
                for (sds key : held[t]) {
                    sds dup = sdsdupshared(key);
                    if (memcmp(dup, "key", 3) != 0) ADD_FAILURE() << "a shared key changed";
                    sdsfree(dup);
                }
                rounds.fetch_add(1);
            }
        });
    }
    const size_t freed = lazyfreeGetFreedObjectsCount();
    {
        // The gate holds the frees until kThreads more rounds have finished among the workers
        // together, so the thread starts freeing while the reference counts are in motion.
        LazyFreeGate gate;
        db->clear(true, nullptr);
        // The workers are churning before the thread starts freeing.
        const int start = rounds.load();
        while (rounds.load() < start + kThreads) std::this_thread::yield();
    }
    EXPECT_EQ(lazyfreeGetFreedObjectsCount(), freed + kKeys);
    // Stopped only after the gate has closed and all 2000 keys are freed, so the churn spans the
    // whole of the freeing.
    fStop = true;
    for (std::thread &w : workers) w.join();
    // The workers' copies outlived the database's and are whole.
    for (auto &keys : held) {
        for (sds key : keys) {
            EXPECT_EQ(memcmp(key, "key", 3), 0);
            sdsfree(key);
        }
    }
}

}  // namespace
