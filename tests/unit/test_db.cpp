#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "db.h"
#include "dbcommands.h"
#include "expire.h"
#include "monotonic.h"
#include "networking.h"
#include "object.h"
#include "server.h"
#include "server_test_support.h"

namespace {

class DbTest : public KeyspaceTest {
protected:
    void set(const std::string &k, qobj *v) { setKey(nullptr, db, str(k), v); }
};

TEST_F(DbTest, SelectDbRefusesNumbersOutsideTheRange) {
    client *c = fake();
    for (int id : {-1, cserver.dbnum}) {
        EXPECT_EQ(selectDb(c, id), C_ERR);
        EXPECT_EQ(c->db, g_pserver->db[0]);
    }
    EXPECT_EQ(selectDb(c, cserver.dbnum - 1), C_OK);
    EXPECT_EQ(c->db, g_pserver->db[cserver.dbnum - 1]);
}

TEST_F(DbTest, AddOverwriteAndDeleteKeepReferencesStraight) {
    qobj *v1 = str("one"), *v2 = str("two");
    set("k", v1);
    EXPECT_EQ(v1->getrefcount(), 2u);  // the database took its own
    EXPECT_EQ(lookupKeyRead(db, str("k")), v1);
    set("k", v2);
    EXPECT_EQ(v1->getrefcount(), 1u);
    EXPECT_EQ(lookupKeyWrite(db, str("k")), v2);
    set("k", v2);  // the same value again must survive its own replacement
    EXPECT_EQ(v2->getrefcount(), 2u);
    EXPECT_EQ(dbDelete(db, str("k")), 1);
    EXPECT_EQ(dbDelete(db, str("k")), 0);
    EXPECT_EQ(v2->getrefcount(), 1u);
    EXPECT_EQ(db->size(), 0u);
}

TEST_F(DbTest, SetKeyDropsTheTtlAndKeepTtlMovesItToTheNewValue) {
    qobj *v1 = str("a"), *v2 = str("b"), *v3 = str("c");
    set("k", v1);
    setExpire(nullptr, db, str("k"), nullptr, mstime() + 100000);
    genericSetKey(nullptr, db, str("k"), v2, 1, 0);
    EXPECT_TRUE(v2->FExpires());
    EXPECT_FALSE(v1->FExpires());
    EXPECT_GT(getExpireTime(db, str("k")), 0);
    set("k", v3);
    EXPECT_FALSE(v3->FExpires());
    EXPECT_EQ(getExpireTime(db, str("k")), -1);
    EXPECT_EQ(db->expireSize(), 0u);
}

TEST_F(DbTest, SharedIntegersAreCopiedBeforeTheyCarryAnExpiry) {
    set("k", shared.integers[5]);
    setExpire(nullptr, db, str("k"), nullptr, mstime() + 100000);
    qobj *stored = lookupKeyRead(db, str("k"));
    EXPECT_NE(stored, shared.integers[5]);
    EXPECT_TRUE(stored->FExpires());
    EXPECT_FALSE(shared.integers[5]->FExpires());

    genericSetKey(nullptr, db, str("k"), shared.integers[6], 1, 0);  // keep the TTL
    stored = lookupKeyRead(db, str("k"));
    EXPECT_NE(stored, shared.integers[6]);
    EXPECT_TRUE(equalStringObjects(stored, shared.integers[6]));
    EXPECT_TRUE(stored->FExpires());
}

TEST_F(DbTest, AnExpiredKeyReadsAsAMissAndIsDeletedOnAMaster) {
    set("k", str("v"));
    setExpire(nullptr, db, str("k"), nullptr, mstime() - 1000);
    const long long misses = g_pserver->stat_keyspace_misses, expired = g_pserver->stat_expiredkeys;
    EXPECT_EQ(lookupKeyRead(db, str("k")), nullptr);
    EXPECT_EQ(g_pserver->stat_keyspace_misses, misses + 1);
    EXPECT_EQ(g_pserver->stat_expiredkeys, expired + 1);
    EXPECT_EQ(db->size(), 0u);
    EXPECT_EQ(db->expireSize(), 0u);
}

TEST_F(DbTest, AKeyExpiringExactlyNowIsStillLive) {
    set("k", str("v"));
    const long long now = mstime() + 50000;
    serverTL->fixed_time_expire++;
    g_pserver->mstime = now;
    setExpire(nullptr, db, str("k"), nullptr, now);
    EXPECT_EQ(keyIsExpired(db, str("k")), 0);
    g_pserver->mstime = now + 1;
    EXPECT_EQ(keyIsExpired(db, str("k")), 1);
    serverTL->fixed_time_expire--;
    g_pserver->mstime = mstime();
}

TEST_F(DbTest, AReplicaKeepsExpiredKeysForWritesUntilItsMasterDeletesThem) {
    set("k", str("v"));
    setExpire(nullptr, db, str("k"), nullptr, mstime() - 1000);
    int dummy;
    listAddNodeTail(g_pserver->masters, &dummy);
    EXPECT_EQ(expireIfNeeded(db, str("k")), 1);
    EXPECT_NE(lookupKeyWrite(db, str("k")), nullptr);
    EXPECT_EQ(db->size(), 1u);
    listDelNode(g_pserver->masters, listFirst(g_pserver->masters));
}

TEST_F(DbTest, RandomKeyIsNeverNilOnANonEmptyDatabase) {
    EXPECT_EQ(dbRandomKey(db), nullptr);
    for (int i = 0; i < 50; ++i) set("k" + std::to_string(i), str("v"));
    for (int i = 0; i < 200; ++i) {
        qobj *k = dbRandomKey(db);
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(dbExists(db, k), 1);
        decrRefCount(k);
    }
}

TEST_F(DbTest, TakeExpireHandsTheWholeExpiryToAnotherKey) {
    qobj *v = str("v");
    set("src", v);
    setExpire(nullptr, db, str("src"), str("member"), 7777777777777);
    setExpire(nullptr, db, str("src"), nullptr, 8888888888888);
    std::unique_ptr<expireEntry> spe = db->takeExpire(str("src"));
    ASSERT_NE(spe, nullptr);
    EXPECT_FALSE(v->FExpires());
    EXPECT_EQ(db->expireSize(), 0u);
    EXPECT_EQ(db->takeExpire(str("src")), nullptr);
    set("dst", str("w"));
    setExpire(nullptr, db, str("dst"), std::move(*spe));
    EXPECT_EQ(getExpireTime(db, str("dst")), 8888888888888);
    EXPECT_TRUE(lookupKeyRead(db, str("dst"))->FExpires());
    // The entry now names the destination's stored key.
    EXPECT_TRUE(db->FKeyExpires(szFromObj(str("dst"))));
}

TEST_F(DbTest, RemovingTheLastMemberExpiryRemovesTheKeysEntry) {
    qobj *v = str("v");
    set("k", v);
    setExpire(nullptr, db, str("k"), str("m1"), mstime() + 100000);
    setExpire(nullptr, db, str("k"), str("m2"), mstime() + 200000);
    EXPECT_EQ(keyIsExpired(db, str("k")), 0);
    EXPECT_EQ(getExpireTime(db, str("k")), -1);  // members only: no expiry of the key itself
    EXPECT_TRUE(db->removeSubkeyExpire(str("k"), str("m1")));
    EXPECT_FALSE(db->removeSubkeyExpire(str("k"), str("m1")));
    EXPECT_TRUE(v->FExpires());
    EXPECT_TRUE(db->removeSubkeyExpire(str("k"), str("m2")));
    EXPECT_FALSE(v->FExpires());
    EXPECT_EQ(db->expireSize(), 0u);
}

TEST_F(DbTest, UnshareGivesAPrivateRawCopyAndKeepsTheTtl) {
    set("k", shared.integers[42]);
    setExpire(nullptr, db, str("k"), nullptr, mstime() + 100000);
    qobj *o = dbUnshareStringValue(db, str("k"), lookupKeyWrite(db, str("k")));
    EXPECT_EQ(o->encoding, static_cast<unsigned>(OBJ_ENCODING_RAW));
    EXPECT_EQ(o->getrefcount(), 1u);
    EXPECT_EQ(lookupKeyRead(db, str("k")), o);
    EXPECT_TRUE(o->FExpires());
    EXPECT_EQ(dbUnshareStringValue(db, str("k"), o), o);
}

TEST_F(DbTest, TheExpireSetIsReachedOnlyUnderTheExpireLock) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    set("k", str("v"));
    setExpire(nullptr, db, str("k"), nullptr, mstime() + 100000);
    {
        std::lock_guard<fastlock> lock(g_expireLock);
        EXPECT_EQ(db->setexpireUnsafe()->size(), 1u);
        EXPECT_NE(getExpire(db, str("k")), nullptr);
    }
    const std::vector<std::pair<const char *, std::function<void()>>> cases = {
        {"setexpireUnsafe", [this] { db->setexpireUnsafe(); }},
        {"getExpire", [this] { getExpire(db, str("k")); }},
    };
    for (const auto &[name, fn] : cases) {
        SCOPED_TRACE(name);
        EXPECT_DEATH(fn(), "=== ASSERTION FAILED ===\n.*'g_expireLock.fOwnLock\\(\\)'");
    }
}

// Reads off the global lock, as GET and MGET make them on their client's thread.
class SnapshotReadTest : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        m_slipSaved = g_pserver->snapshot_slip;
        g_pserver->snapshot_slip = 5000;
    }
    void TearDown() override {
        if (!GlobalLocksAcquired()) aeAcquireLock();
        const quarvDbPersistentDataSnapshot *&psnapshot = serverTL->rgdbSnapshot[db->id];
        if (psnapshot != nullptr) {
            db->endSnapshot(psnapshot);
            psnapshot = nullptr;
        }
        g_pserver->snapshot_slip = m_slipSaved;
        DbTest::TearDown();
    }
    void set(const std::string &k, const std::string &v) { setKey(nullptr, db, str(k), str(v)); }
    static std::string text(qobj_roptr o) { return o ? objectText(o.get()) : "(nil)"; }

    long long m_slipSaved = 0;
};

TEST_F(SnapshotReadTest, ASnapshotServesAClientOnlyWhatItWouldSeeLive) {
    set("same", "1");
    set("written", "1");
    incrementMvccTstamp();
    const quarvDbPersistentDataSnapshot *s = db->createSnapshot(0, false);
    const uint64_t atSnapshot = s->mvccCheckpoint();
    set("written", "2");
    set("added", "1");
    const uint64_t afterWrites = incrementMvccTstamp();

    using V = SnapshotReadVerdict;
    struct Case {
        const char *what;
        uint64_t mvccSeen;
        std::vector<std::string> keys;
        V verdict;
    };
    const std::vector<Case> cases = {
        {"a client that saw nothing newer reads it all", atSnapshot, {"same", "written", "added"}, V::Serve},
        {"an untouched key", afterWrites, {"same"}, V::Serve},
        {"a key that never existed", afterWrites, {"never"}, V::Serve},
        {"a key written since", afterWrites, {"written"}, V::KeyChanged},
        {"a key added since", afterWrites, {"added"}, V::KeyChanged},
        {"one changed key among several", afterWrites, {"same", "never", "written"}, V::KeyChanged},
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(t.what);
        std::vector<qobj *> keys;
        for (const std::string &k : t.keys) keys.push_back(str(k));
        EXPECT_EQ(snapshotReadVerdict(db, s, keys.data(), static_cast<int>(keys.size()), t.mvccSeen, getMonotonicUs()),
                  t.verdict);
    }
    // Stale wins over everything, even for a client that saw nothing newer.
    g_pserver->snapshot_slip = 0;
    qobj *same = str("same");
    EXPECT_EQ(snapshotReadVerdict(db, s, &same, 1, atSnapshot, getMonotonicUs()), V::Stale);
    db->endSnapshot(s);
}

TEST_F(SnapshotReadTest, AReadOffTheLockTakesTheLockOnlyForWhatTheSnapshotMayNotServe) {
    client *c = fake();
    c->lock.lock();
    set("k1", "1");
    set("k2", "1");
    incrementMvccTstamp();
    const quarvDbPersistentDataSnapshot *&psnapshot = serverTL->rgdbSnapshot[db->id];
    aeReleaseLock();

    // The first read makes the thread's snapshot and reads it, the lock given back.
    {
        AeLocker locker;
        EXPECT_EQ(text(lookupKeyRead(c, str("k1"), locker)), "1");
        EXPECT_FALSE(locker.isArmed());
    }
    const quarvDbPersistentDataSnapshot *s = psnapshot;
    ASSERT_NE(s, nullptr);
    const uint64_t atSnapshot = s->mvccCheckpoint();
    EXPECT_GE(c->mvccCheckpoint, atSnapshot);

    // The client's own write, under the lock.
    aeAcquireLock();
    EXPECT_EQ(run(c, {"set", "k2", "2"}), "+OK\r\n");
    aeReleaseLock();
    const uint64_t afterWrite = c->mvccCheckpoint;
    EXPECT_GT(afterWrite, s->mvccCheckpoint());

    {
        AeLocker locker;
        EXPECT_EQ(text(lookupKeyRead(c, str("k2"), locker)), "2");
        EXPECT_TRUE(locker.isArmed());
        EXPECT_GT(c->mvccCheckpoint, afterWrite);  // it saw the live state
    }
    {
        AeLocker locker;
        EXPECT_EQ(text(lookupKeyRead(c, str("k1"), locker)), "1");
        EXPECT_FALSE(locker.isArmed());
    }
    {
        // Several keys get one answer: all live when one of them must be.
        AeLocker locker;
        qobj *keys[] = {str("k1"), str("k2")};
        EXPECT_EQ(snapshotForRead(c, keys, 2, locker), nullptr);
        EXPECT_TRUE(locker.isArmed());
    }
    EXPECT_EQ(psnapshot, s);  // still good for the keys not changed above it

    // Too old by the clock: ended, and the read goes to the live database.
    g_pserver->snapshot_slip = 0;
    {
        AeLocker locker;
        EXPECT_EQ(text(lookupKeyRead(c, str("k1"), locker)), "1");
        EXPECT_TRUE(locker.isArmed());
    }
    ASSERT_NE(psnapshot, nullptr);
    EXPECT_GT(psnapshot->mvccCheckpoint(), atSnapshot);  // a new one, made after the reads

    aeAcquireLock();
    c->lock.unlock();
}

TEST_F(SnapshotReadTest, AReadTheSnapshotMayNotServeWaitsForTheLockedPass) {
    client *c = fake();
    c->lock.lock();
    set("old", "1");
    set("new", "1");
    incrementMvccTstamp();
    const quarvDbPersistentDataSnapshot *&psnapshot = serverTL->rgdbSnapshot[db->id];
    psnapshot = db->createSnapshot(0, false);
    EXPECT_EQ(run(c, {"set", "new", "2"}), "+OK\r\n");  // the client is now past the snapshot

    aeReleaseLock();
    c->querybuf = sdscat(c->querybuf, "GET old\r\nGET new\r\nGET old\r\n");
    processInputBuffer(c, true, CMD_CALL_ASYNC | CMD_CALL_LOG_SLOW | CMD_CALL_COUNT_STATS);
    EXPECT_FALSE(GlobalLocksAcquired());
    EXPECT_EQ(clientOutput(c), "+OK\r\n$1\r\n1\r\n");
    EXPECT_EQ(c->vecqueuedcmd.size(), 2u);  // in order, from the first it could not serve

    aeAcquireLock();
    processInputBuffer(c, false, CMD_CALL_FULL);
    EXPECT_EQ(clientOutput(c), "+OK\r\n$1\r\n1\r\n$1\r\n2\r\n$1\r\n1\r\n");
    c->lock.unlock();
}

}  // namespace
