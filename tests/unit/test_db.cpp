#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "db.h"
#include "dbcommands.h"
#include "expire.h"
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

}  // namespace
