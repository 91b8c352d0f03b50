/*
 * Exercises the keyspace layer inside the test process: lookups and overwrites, expiries, key
 * prefetch, reads from snapshots, emptying and swapping databases, keyspace events, and the backup
 * around a load from a master. Much of it turns on timestamps: a write made after a snapshot is
 * newer than the snapshot's checkpoint, and what a client has already seen decides whether the
 * snapshot may still answer it. Tests that alter server-wide state, such as the list of masters or
 * the allowed snapshot age, put it back themselves or in TearDown. The global lock is held except
 * where a test gives it up to act as a client thread.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bio.h"
#include "clientdb.h"
#include "commands.h"
#include "db.h"
#include "dbcommands.h"
#include "dict.h"
#include "expire.h"
#include "intset.h"
#include "lazyfree_test_support.h"
#include "monotonic.h"
#include "networking.h"
#include "object.h"
#include "quicklist.h"
#include "server.h"
#include "server_test_support.h"
#include "slotindex.h"
#include "snapshot.h"
#include "ziplist.h"

namespace {

class DbTest : public KeyspaceTest {
protected:
    // The database takes its own reference to v, so the caller's stays with the caller.
    void set(const std::string &k, qobj *v) { setKey(nullptr, db, str(k), v); }
};

// ---- Key prefetch ----

// A value's header and the bytes of its payload: what a reader might disturb.
std::string valueBytes(const qobj *o) {
    // Starts with the object's own bytes, so that a change in the header shows even when the
    // payload is the same.
    std::string s(reinterpret_cast<const char *>(o), sizeof(qobj));
    const char *p = static_cast<const char *>(o->ptr());
    switch (o->encoding) {
    case OBJ_ENCODING_RAW:
    case OBJ_ENCODING_EMBSTR:
        s.append(p, sdslen(p));
        // The spare room counts as well: growing or trimming the string would leave its text equal
        // but not this number.
        s += std::to_string(sdsavail(p));
        break;
    case OBJ_ENCODING_INT: break;  // the number is the pointer, in the header
    case OBJ_ENCODING_ZIPLIST:
        s.append(p, ziplistBlobLen(reinterpret_cast<unsigned char *>(const_cast<char *>(p))));
        break;
    case OBJ_ENCODING_INTSET: s.append(p, intsetBlobLen(reinterpret_cast<intset *>(const_cast<char *>(p)))); break;
    // For quicklists and hash tables only the top struct is taken. Its counters and pointers show
    // an added element or a rehash step, but a change inside a node would not be seen.
    case OBJ_ENCODING_QUICKLIST: s.append(p, sizeof(quicklist)); break;
    case OBJ_ENCODING_HT: s.append(p, sizeof(dict)); break;
    default: ADD_FAILURE() << "no fingerprint for encoding " << o->encoding;
    }
    return s;
}

// The bytes of the live table (its struct, arrays and entries), of every key and value and
// every expiry, read without a lookup: a lookup would itself take rehash steps.
// Requires: the global lock.
std::string keyspaceBytes(quarvDb *db) {
    const dict *d = db->dictUnsafeKeyOnly();
    std::string s(reinterpret_cast<const char *>(d), sizeof(dict));
    // Expiry entries may be reached only under this lock, so it is held for the whole walk.
    std::unique_lock<fastlock> ul(g_expireLock);
    for (const dictht &ht : d->ht) {
        // Outside a rehash the second table has no buckets.
        if (ht.table == nullptr) continue;
        s.append(reinterpret_cast<const char *>(ht.table), ht.size * sizeof(dictEntry *));
        for (unsigned long b = 0; b < ht.size; b++) {
            for (const dictEntry *he = ht.table[b]; he != nullptr; he = he->next) {
                const char *key = static_cast<const char *>(he->key);
                s.append(reinterpret_cast<const char *>(he), sizeof(dictEntry));
                s.append(key, sdslen(key));
                s += valueBytes(static_cast<const qobj *>(he->v.val));
                const expireEntry *e = static_cast<const quarvDbPersistentDataSnapshot *>(db)->getExpire(key);
                // -1 stays in place for a key that has no expiry of its own.
                long long when = -1;
                if (e != nullptr) e->FGetPrimaryExpire(&when);
                s += std::to_string(when);
            }
        }
    }
    s += std::to_string(db->expireSize());
    return s;
}

class KeyPrefetchTest : public DbTest {
protected:
    // One key of each encoding values can have, two keys with expiries (one of them past)
    // and enough others that chains hold several entries.
    void fill() {
        put("str:raw", createRawStringObject(std::string(100, 'r').data(), 100));
        put("str:embstr", createEmbeddedStringObject("short", 5));
        put("str:int", createStringObjectFromLongLongForValue(123456789));
        put("str:shared", shared.integers[7]);
        qobj *ql = createQuicklistObject();
        quicklistPushTail(static_cast<quicklist *>(ptrFromObj(ql)), "a", 1);
        put("list:quicklist", ql);
        qobj *zl = createZiplistObject();
        // Adding an element may move the block, so the returned pointer has to be stored back; the
        // same holds for the intset below.
        zl->setptr(ziplistPush(static_cast<unsigned char *>(ptrFromObj(zl)),
                               reinterpret_cast<const unsigned char *>("a"), 1, ZIPLIST_TAIL));
        put("list:ziplist", zl);
        qobj *is = createIntsetObject();
        is->setptr(intsetAdd(static_cast<intset *>(ptrFromObj(is)), 42, nullptr));
        put("set:intset", is);
        qobj *st = createSetObject();
        dictAdd(static_cast<dict *>(ptrFromObj(st)), sdsnew("m"), nullptr);
        put("set:ht", st);
        put("hash:ziplist", createHashObject());
        qobj *ht = createObject(OBJ_HASH, dictCreate(&hashDictType, nullptr));
        // createObject is told only the type, so the encoding must be set to match the dict, or
        // readers would take the payload for something else.
        ht->encoding = OBJ_ENCODING_HT;
        dictAdd(static_cast<dict *>(ptrFromObj(ht)), sdsnew("f"), sdsnew("v"));
        put("hash:ht", ht);
        put("zset:ziplist", createZsetZiplistObject());
        put("str:expired", createStringObject("old", 3));
        // Already past when it is set. The key stays in the table until a lookup deletes it, which
        // a warm-up must not do.
        setExpire(nullptr, db, str("str:expired"), nullptr, mstime() - 1000);
        put("str:ttl", createStringObject("new", 3));
        setExpire(nullptr, db, str("str:ttl"), nullptr, mstime() + 100000);
        for (int i = 0; i < 3000; i++) put("filler:" + std::to_string(i), createStringObject("f", 1));
    }
    // Adds key k with value v, whose reference passes to the database.
    void put(const std::string &k, qobj *v) {
        dbAdd(db, str(k), v);
        m_keys.push_back(k);
    }

    // Runs the warm-up of args as a thread about to take the global lock does: c's lock and
    // an epoch held, the global lock not.
    size_t warm(client *c, const std::vector<std::string> &args) {
        parsed_command cmd(static_cast<int>(args.size()));
        for (const std::string &a : args) cmd.append(createStringObject(a.data(), a.size()));
        // The fixture holds the global lock, and a warm-up has to work without it; the lock is
        // taken again before returning, as the rest of the test needs it.
        aeReleaseLock();
        // An open epoch holds back the freeing of keyspace memory, which is what lets the warm-up
        // follow pointers into it without the global lock.
        serverTL->gcEpoch = gcStartEpoch();
        size_t n;
        {
            std::lock_guard<fastlock> lock(c->lock);
            KeyWarmBatch batch;
            // Gathers the command's keys into the batch and returns how many there are; run then
            // does the warming, still under the client's lock and inside the epoch.
            n = warmCommandKeys(c, cmd, batch);
            batch.run();
        }
        gcEndEpoch(serverTL->gcEpoch, false);
        aeAcquireLock();
        return n;
    }

    // Every key added by put, in order, the special ones first; the tests use it as the list of
    // keys that exist and as the expected size.
    std::vector<std::string> m_keys;
};

TEST_F(KeyPrefetchTest, WarmingFindsEveryKindOfKeyAndChangesNothing) {
    fill();
    client *c = fake();
    // Twenty keys, more than one batch takes: the table below expects 16 for this command.
    std::vector<std::string> mget = {"MGET"};
    for (int i = 0; i < 20; i++) mget.push_back(m_keys[i]);
    for (bool fRehashing : {false, true}) {
        SCOPED_TRACE(fRehashing ? "mid-rehash" : "idle");
        dict *d = db->dictUnsafeKeyOnly();
        // Completes any rehash left by the fill or by the previous round, so that each round
        // starts from a single table.
        dictForceRehash(d);
        if (fRehashing) {
            // Asking for 65536 buckets starts a rehash, and the 100 steps below leave it part way,
            // so that keys lie in both tables.
            ASSERT_EQ(dictExpand(d, 1 << 16), DICT_OK);
            dictRehash(d, 100);
        }
        ASSERT_EQ(dictIsRehashing(d), fRehashing);
        // Taken before any warm-up and compared after all of them. A rehash step, a touched header
        // or a deleted key would make the two strings differ.
        const std::string before = keyspaceBytes(db);
        for (const std::string &key : m_keys) {
            EXPECT_EQ(warm(c, {"GET", key}), 1u) << key;
            EXPECT_EQ(warm(c, {"set", key, "v"}), 1u) << key;
        }
        // Missing keys, names in any case, keys from the command table, commands without
        // keys and lines that are not commands yet.
        const std::pair<std::vector<std::string>, size_t> cases[] = {
            {{"GET", "missing"}, 1},
            {{"gEt", "str:raw"}, 1},
            {mget, 16},
            {{"EXISTS", "str:int", "missing", "hash:ht"}, 3},
            {{"TYPE", "set:ht"}, 1},
            {{"PING"}, 0},
            {{"PING", "x"}, 0},
            {{"NOSUCHCOMMAND", "str:raw"}, 0},
            {{"TYPE", "str:raw", "extra"}, 0},
        };
        // The count covers the keys a well-formed command names, present or not: the missing key
        // gives 1, while TYPE with an argument too many gives 0.
        for (const auto &[args, n] : cases) EXPECT_EQ(warm(c, args), n) << args[0];
        EXPECT_EQ(keyspaceBytes(db), before);
        EXPECT_EQ(db->size(), m_keys.size()) << "an expired key is left for a lookup to delete";
    }
}

TEST_F(KeyPrefetchTest, ModuleRowsAreWarmedByTheirFixedKeysOnly) {
    fill();
    client *c = fake();
    quarvCommand fixed{"t.fixed", nullptr, -1, ""};
    // A row whose module reports its keys may ask it only under the global lock.
    quarvCommand asks{"t.asks", nullptr, -1, ""};
    for (quarvCommand *row : {&fixed, &asks}) {
        row->flags = CMD_MODULE_COMMAND;
        // Both rows place their key at argument 1. Only the callback flag set below tells them
        // apart, so it alone explains the counts 1 and 0.
        row->firstkey = row->lastkey = row->keystep = 1;
    }
    asks.flags |= CMD_MODULE_KEYS_CALLBACK;
    asks.getkeys_proc = [](quarvCommand *, qobj **, int, getKeysResult *) {
        ADD_FAILURE() << "a module was asked for key positions without the global lock";
        return 0;
    };
    dict *commands = g_pserver->commands.load();
    for (quarvCommand *row : {&fixed, &asks}) ASSERT_EQ(dictAdd(commands, sdsnew(row->name), row), DICT_OK);
    EXPECT_EQ(warm(c, {"t.fixed", "str:raw"}), 1u);
    EXPECT_EQ(warm(c, {"t.asks", "str:raw"}), 0u);
    // The rows live on this function's stack, so they must leave the command table before it
    // returns.
    for (quarvCommand *row : {&fixed, &asks}) {
        sds name = sdsnew(row->name);
        dictDelete(commands, name);
        sdsfree(name);
    }
}

TEST_F(KeyPrefetchTest, ALevelOnASnapshotIsLeftAlone) {
    fill();
    client *c = fake();
    // With a snapshot open, the live table is only a level on top of it. The warm-up then takes no
    // keys at all, even ones that exist, and leaves that level untouched.
    const quarvDbPersistentDataSnapshot *snapshot = db->createSnapshot(getMvccTstamp(), false);
    ASSERT_NE(snapshot, nullptr);
    const std::string before = keyspaceBytes(db);
    EXPECT_EQ(warm(c, {"GET", "str:raw"}), 0u);
    EXPECT_EQ(warm(c, {"MGET", "str:raw", "str:int"}), 0u);
    EXPECT_EQ(keyspaceBytes(db), before);
    db->endSnapshot(snapshot);
}

TEST_F(DbTest, SelectDbRefusesNumbersOutsideTheRange) {
    client *c = fake();
    // -1 and dbnum are the nearest numbers outside the range, and the client must stay on database
    // 0 after each. dbnum - 1 is the last valid one.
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
    // The key is gone already, so this must return 0 and not drop the value's count a second time;
    // the check below still finds the test's own reference.
    EXPECT_EQ(dbDelete(db, str("k")), 0);
    EXPECT_EQ(v2->getrefcount(), 1u);
    EXPECT_EQ(db->size(), 0u);
}

TEST_F(DbTest, SetKeyDropsTheTtlAndKeepTtlMovesItToTheNewValue) {
    qobj *v1 = str("a"), *v2 = str("b"), *v3 = str("c");
    set("k", v1);
    setExpire(nullptr, db, str("k"), nullptr, mstime() + 100000);
    // The 1 asks to keep the TTL. The expiry mark moves from v1 to v2, since only the object that
    // is stored may say it expires; the plain set of v3 further down drops entry and mark
    // together.
    genericSetKey(nullptr, db, str("k"), v2, 1, 0);
    EXPECT_TRUE(v2->FExpires());
    EXPECT_FALSE(v1->FExpires());
    EXPECT_GT(getExpireTime(db, str("k")), 0);
    set("k", v3);
    EXPECT_FALSE(v3->FExpires());
    EXPECT_EQ(getExpireTime(db, str("k")), -1);
    EXPECT_EQ(db->expireSize(), 0u);
}

// The expiry mark sits on the value object, and the shared integers serve many keys at once, so
// marking one would make all of those look as if they expire. Both ways of giving such a value a
// TTL therefore have to store a private copy.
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
    // These counters run on through the whole process, so the checks compare with the values read
    // here.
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
    // While this count is raised, expiry checks take the time from g_pserver->mstime instead of
    // the clock. The test can then step by one millisecond: at now the key is live, at now + 1 it
    // is expired.
    serverTL->fixed_time_expire++;
    g_pserver->mstime = now;
    setExpire(nullptr, db, str("k"), nullptr, now);
    EXPECT_EQ(keyIsExpired(db, str("k")), 0);
    g_pserver->mstime = now + 1;
    EXPECT_EQ(keyIsExpired(db, str("k")), 1);
    serverTL->fixed_time_expire--;
    // Puts the real time back into the cached value for the tests that follow.
    g_pserver->mstime = mstime();
}

TEST_F(DbTest, AReplicaKeepsExpiredKeysForWritesUntilItsMasterDeletesThem) {
    set("k", str("v"));
    setExpire(nullptr, db, str("k"), nullptr, mstime() - 1000);
    int dummy;
    // A masters list that is not empty is what makes the server act as a replica. Only its length
    // matters here, so any address will do.
    listAddNodeTail(g_pserver->masters, &dummy);
    // The key is reported as expired yet not removed: a replica leaves the deletion to its master,
    // so the write lookup below still finds it.
    EXPECT_EQ(expireIfNeeded(db, str("k")), 1);
    EXPECT_NE(lookupKeyWrite(db, str("k")), nullptr);
    EXPECT_EQ(db->size(), 1u);
    listDelNode(g_pserver->masters, listFirst(g_pserver->masters));
}

TEST_F(DbTest, AReplicaHidesExpiredKeysOnlyFromReadOnlyCommandsOfItsClients) {
    set("k", str("v"));
    setExpire(nullptr, db, str("k"), nullptr, mstime() - 1000);
    int dummy;
    listAddNodeTail(g_pserver->masters, &dummy);
    client *c = fake();
    const struct {
        const char *command;  // c's running command; null for none
        client *current;
        bool fFound;
    } cases[] = {{"get", c, false}, {"set", c, true}, {nullptr, c, true}, {"get", nullptr, true}};
    // Only the first row hides the key, a read-only command run for a client. A write command, no
    // command or no current client still gets the value, although it is expired.
    for (const auto &k : cases) {
        SCOPED_TRACE(std::string(k.command != nullptr ? k.command : "no command") +
                     (k.current != nullptr ? " of a client" : " of no client"));
        c->cmd = k.command != nullptr ? lookupCommandByCStringIn(g_pserver->commands, k.command) : nullptr;
        serverTL->current_client = k.current;
        EXPECT_EQ(lookupKeyRead(db, str("k")) != nullptr, k.fFound);
        serverTL->current_client = nullptr;
    }
    c->cmd = nullptr;
    EXPECT_EQ(db->size(), 1u) << "the master's deletion is awaited";
    listDelNode(g_pserver->masters, listFirst(g_pserver->masters));
}

TEST_F(DbTest, AWritableReplicaRemembersOnlyTheExpiriesItsOwnClientsSet) {
    int dummy;
    listAddNodeTail(g_pserver->masters, &dummy);
    // Writable, so that the replica's own clients may set expiries. The master knows nothing of
    // those, so the replica has to remember the keys in order to expire them itself; expiries
    // coming from the master or the server are left to the master.
    g_pserver->repl_slave_ro = 0;
    client *own = fake();
    client *master = fake();
    master->flags |= CLIENT_MASTER;
    const struct {
        const char *key;
        client *setter;
        size_t cRemembered;  // after this key's expiry is set
    } cases[] = {{"from-master", master, 0}, {"from-server", nullptr, 0}, {"from-own-client", own, 1}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.key);
        set(k.key, str("v"));
        setExpire(k.setter, db, str(k.key), nullptr, mstime() + 100000);
        EXPECT_EQ(getSlaveKeyWithExpireCount(), k.cRemembered);
    }
    // The list is server-wide, so the remembered key would otherwise show in a later count.
    flushSlaveKeysWithExpireList();
    master->flags &= ~CLIENT_MASTER;
    g_pserver->repl_slave_ro = 1;
    listDelNode(g_pserver->masters, listFirst(g_pserver->masters));
}

TEST_F(DbTest, RandomKeyIsNeverNilOnANonEmptyDatabase) {
    EXPECT_EQ(dbRandomKey(db), nullptr);
    for (int i = 0; i < 50; ++i) set("k" + std::to_string(i), str("v"));
    for (int i = 0; i < 200; ++i) {
        qobj *k = dbRandomKey(db);
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(dbExists(db, k), 1);
        // dbRandomKey returns a reference that belongs to the caller.
        decrRefCount(k);
    }
}

TEST_F(DbTest, TakeExpireHandsTheWholeExpiryToAnotherKey) {
    qobj *v = str("v");
    set("src", v);
    setExpire(nullptr, db, str("src"), str("member"), 7777777777777);
    // The member's expiry and the key's own go into one entry, so taking that entry leaves none
    // behind.
    setExpire(nullptr, db, str("src"), nullptr, 8888888888888);
    std::unique_ptr<expireEntry> spe = db->takeExpire(str("src"));
    ASSERT_NE(spe, nullptr);
    EXPECT_FALSE(v->FExpires());
    EXPECT_EQ(db->expireSize(), 0u);
    // The first call moved the entry out and cleared the value's mark, so a second finds nothing.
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
    // One member expiry is left, so the entry and the mark on the value stay; both go only with
    // the last one, below.
    EXPECT_TRUE(v->FExpires());
    EXPECT_TRUE(db->removeSubkeyExpire(str("k"), str("m2")));
    EXPECT_FALSE(v->FExpires());
    EXPECT_EQ(db->expireSize(), 0u);
}

// A member's expiry reaches the append-only file as the removal of its value's type, in the
// key's database; a cron entry's reaches it as nothing.
TEST_F(DbTest, AMembersExpiryIsLoggedAsItsTypesRemoval) {
    struct Case {
        int type;
        std::vector<std::vector<std::string>> logged;
    };
    const Case cases[] = {
        {OBJ_SET, {{"SELECT", "0"}, {"SREM", "k", "m"}}},
        {OBJ_ZSET, {{"SELECT", "0"}, {"ZREM", "k", "m"}}},
        {OBJ_HASH, {{"SELECT", "0"}, {"HDEL", "k", "m"}}},
        {OBJ_CRON, {}},
    };
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.type);
        setAofState(AOF_ON);
        // -1 means that no database has been selected in the log yet, so each round begins with
        // SELECT. Without the reset a later round would lack it.
        g_pserver->aof_selected_db = -1;
        propagateSubkeyExpire(db, cs.type, str("k"), str("m"));
        EXPECT_EQ(parseMultibulk(std::string(g_pserver->aof_buf, sdslen(g_pserver->aof_buf))), cs.logged);
        setAofState(AOF_OFF);
        sdsclear(g_pserver->aof_buf);
        g_pserver->aof_selected_db = -1;
    }
}

TEST_F(DbTest, UnshareGivesAPrivateRawCopyAndKeepsTheTtl) {
    set("k", shared.integers[42]);
    setExpire(nullptr, db, str("k"), nullptr, mstime() + 100000);
    // Returns a value that may be changed in place: one reference, raw encoding, and the key's
    // expiry mark carried over. Shared integer 42 fails these conditions, so a copy replaces it in
    // the database; the second call, below, finds nothing to do and returns the same object.
    qobj *o = dbUnshareStringValue(db, str("k"), lookupKeyWrite(db, str("k")));
    EXPECT_EQ(o->encoding, static_cast<unsigned>(OBJ_ENCODING_RAW));
    EXPECT_EQ(o->getrefcount(), 1u);
    EXPECT_EQ(lookupKeyRead(db, str("k")), o);
    EXPECT_TRUE(o->FExpires());
    EXPECT_EQ(dbUnshareStringValue(db, str("k"), o), o);
}

TEST_F(DbTest, TheExpireSetIsReachedOnlyUnderTheExpireLock) {
    // In this style the child runs the test afresh instead of just forking, which is dependable
    // when other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    set("k", str("v"));
    setExpire(nullptr, db, str("k"), nullptr, mstime() + 100000);
    {
        std::lock_guard<fastlock> lock(g_expireLock);
        EXPECT_EQ(db->setexpireUnsafe()->size(), 1u);
        EXPECT_NE(getExpire(db, str("k")), nullptr);
    }
    // The same two calls that worked under the lock above must now fail the ownership assertion.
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
        // Long enough that no snapshot grows too old by itself during a test; tests that want a
        // stale one set this to 0.
        g_pserver->snapshot_slip = 5000;
    }
    void TearDown() override {
        // A test that stops between giving up the global lock and taking it back arrives here
        // without it, and ending the snapshot needs it.
        if (!GlobalLocksAcquired()) aeAcquireLock();
        // This thread's cache slot, taken by reference so that the null below is stored in the
        // slot. Left in place, the entry would be offered to the next test after its snapshot had
        // ended.
        const quarvDbPersistentDataSnapshot *&psnapshot = serverTL->rgdbSnapshot[db->idxSnapshotCache];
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
    // Moves the timestamp on, so that the writes above and those made after the snapshot can be
    // told apart.
    incrementMvccTstamp();
    const quarvDbPersistentDataSnapshot *s = db->createSnapshot(0, false);
    const uint64_t atSnapshot = s->mvccCheckpoint();
    set("written", "2");
    set("added", "1");
    // The two places a client can stand: atSnapshot has seen nothing past the snapshot,
    // afterWrites has seen the new values of written and added.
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
    // A client at atSnapshot may be given old values even of changed keys, because it has seen
    // nothing that contradicts them. One at afterWrites may be served only keys untouched above
    // the snapshot: same and never pass, written and added do not, and one such key decides for
    // the whole list.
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
    // Reads off the global lock happen with the client's own lock held, as they would on its
    // thread.
    c->lock.lock();
    set("k1", "1");
    set("k2", "1");
    incrementMvccTstamp();
    // A reference to the cache slot, so that the checks below see whatever the lookups put there.
    const quarvDbPersistentDataSnapshot *&psnapshot = serverTL->rgdbSnapshot[db->idxSnapshotCache];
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
    // The read lifts the client's checkpoint at least to the snapshot's, so that later reads are
    // not answered from anything older.
    EXPECT_GE(c->mvccCheckpoint, atSnapshot);

    // The client's own write, under the lock.
    aeAcquireLock();
    EXPECT_EQ(run(c, {"set", "k2", "2"}), "+OK\r\n");
    aeReleaseLock();
    const uint64_t afterWrite = c->mvccCheckpoint;
    // Its own write has carried the client past the snapshot, which from here on may answer it
    // only for keys not changed since, such as k1.
    EXPECT_GT(afterWrite, s->mvccCheckpoint());

    {
        AeLocker locker;
        EXPECT_EQ(text(lookupKeyRead(c, str("k2"), locker)), "2");
        // An armed locker shows that the lookup took the global lock and read the live database,
        // the only place that holds the value 2.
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
        // k1 alone could come from the snapshot, but k2 has changed. Mixing the two would show the
        // client two different moments in one reply, so null sends both to the live database.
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
    const quarvDbPersistentDataSnapshot *&psnapshot = serverTL->rgdbSnapshot[db->idxSnapshotCache];
    psnapshot = db->createSnapshot(0, false);
    // From now on the snapshot can answer this client for old, but not for new.
    EXPECT_EQ(run(c, {"set", "new", "2"}), "+OK\r\n");  // the client is now past the snapshot

    aeReleaseLock();
    c->querybuf = sdscat(c->querybuf, "GET old\r\nGET new\r\nGET old\r\n");
    // The pass without the lock answers the first GET and stops at the second. The third could be
    // served as well, but replies must leave in the order of the commands, so it waits too and two
    // remain queued.
    processInputBuffer(c, true, CMD_CALL_ASYNC | CMD_CALL_LOG_SLOW | CMD_CALL_COUNT_STATS);
    EXPECT_FALSE(GlobalLocksAcquired());
    EXPECT_EQ(clientOutput(c), "+OK\r\n$1\r\n1\r\n");
    EXPECT_EQ(c->vecqueuedcmd.size(), 2u);  // in order, from the first it could not serve

    aeAcquireLock();
    // Now under the lock, the two waiting commands read live data, so new gives 2 and the output
    // ends in the order the client asked.
    processInputBuffer(c, false, CMD_CALL_FULL);
    EXPECT_EQ(clientOutput(c), "+OK\r\n$1\r\n1\r\n$1\r\n2\r\n$1\r\n1\r\n");
    c->lock.unlock();
}

// ---- Emptying and swapping databases ----

class EmptySwapTest : public DbTest {
protected:
    static void SetUpTestSuite() {
        initServerForTests();
        // Asynchronous empties hand the old tables to the lazy-free thread.
        static bool s_fBio = false;
        // This function runs again for each suite derived from the fixture, so the flag keeps the
        // background threads from being started twice.
        if (!s_fBio) bioInit();
        s_fBio = true;
    }
    void TearDown() override {
        // Tables handed over by an asynchronous empty may still be in use on the other thread; the
        // base fixture goes on only when that work is done.
        waitLazyFreeIdle();
        DbTest::TearDown();
    }
    void setIn(int idb, const std::string &k, const std::string &v) {
        setKey(nullptr, g_pserver->db[idb], str(k), str(v));
    }
    std::string valueIn(int idb, const std::string &k) {
        // The flags make this a quiet look: no access data is updated and no event raised, so
        // checking a value does not disturb what is tested.
        qobj *o = lookupKeyReadWithFlags(g_pserver->db[idb], str(k), LOOKUP_NOTOUCH | LOOKUP_NONOTIFY);
        return o != nullptr ? objectText(o) : "(nil)";
    }
    static std::string textIn(const quarvDbPersistentDataSnapshot *s, qobj *k) {
        // Searches the view it is given, so that a test can compare what a snapshot and the live
        // database hold for the same key.
        dict_iter itr = s->find_cached_threadsafe(szFromObj(k));
        return itr ? objectText(static_cast<const qobj *>(itr.val())) : "(nil)";
    }
};

TEST_F(EmptySwapTest, EmptyDbRefusesNumbersOutOfRangeAndChangesNothing) {
    setIn(0, "k", "v");
    // -1 is not among these, as it is a valid argument that means every database.
    for (int dbnum : {-2, cserver.dbnum, INT_MAX}) {
        // Cleared in each round so that EINVAL must come from this call.
        errno = 0;
        EXPECT_EQ(emptyDb(dbnum, EMPTYDB_NO_FLAGS, nullptr), -1) << dbnum;
        EXPECT_EQ(errno, EINVAL) << dbnum;
    }
    EXPECT_EQ(valueIn(0, "k"), "v");
}

TEST_F(EmptySwapTest, EmptyDbRemovesKeysAndExpiriesOfOneDatabaseOrOfAll) {
    for (int flags : {EMPTYDB_NO_FLAGS, EMPTYDB_ASYNC}) {
        SCOPED_TRACE(flags);
        setIn(0, "a", "1");
        setIn(2, "b", "1");
        setIn(2, "c", "1");
        setExpire(nullptr, g_pserver->db[2], str("c"), nullptr, mstime() + 100000);
        // The result is the number of keys removed, known at once even when the memory is freed
        // later: 2 for b and c, 0 when the database is already empty, and 2 again for a and d when
        // all are emptied.
        EXPECT_EQ(emptyDb(2, flags, nullptr), 2);
        EXPECT_EQ(g_pserver->db[2]->size(), 0u);
        EXPECT_EQ(g_pserver->db[2]->expireSize(), 0u);
        EXPECT_EQ(valueIn(0, "a"), "1");
        EXPECT_EQ(emptyDb(2, flags, nullptr), 0);
        setIn(3, "d", "1");
        EXPECT_EQ(emptyDb(-1, flags, nullptr), 2);
        EXPECT_EQ(dbTotalServerKeyCount(), 0);
    }
}

// A reader holding a snapshot keeps its own view; nobody else may be handed it again.
TEST_F(EmptySwapTest, NoSnapshotMadeAfterAnEmptyShowsAFlushedKey) {
    qobj *k = str("k");
    for (int flags : {EMPTYDB_NO_FLAGS, EMPTYDB_ASYNC}) {
        SCOPED_TRACE(flags);
        setIn(0, "k", "v");
        incrementMvccTstamp();
        const quarvDbPersistentDataSnapshot *reader = db->createSnapshot(0, false);
        EXPECT_EQ(emptyDb(0, flags, nullptr), 1);
        EXPECT_EQ(textIn(reader, k), "v");
        // The flush counts as a change to every key it removed, so a client that has seen the
        // flush is not served the old value from the reader's snapshot.
        EXPECT_TRUE(db->FKeyChangedAbove(reader, szFromObj(k)));
        // Checkpoint 0 would accept any existing snapshot, however old. The open one still shows
        // the key, so the flush must force a new one.
        const quarvDbPersistentDataSnapshot *after = db->createSnapshot(0, false);
        EXPECT_NE(after, reader);
        EXPECT_EQ(textIn(after, k), "(nil)");
        db->endSnapshot(after);
        db->endSnapshot(reader);
        EXPECT_EQ(valueIn(0, "k"), "(nil)");
    }
}

TEST_F(EmptySwapTest, SwapMovesTheDatabasesWhileEachNumberKeepsItsIdAndBlockedKeys) {
    setIn(0, "k", "zero");
    setIn(1, "k", "one");
    setIn(1, "ttl", "x");
    setExpire(nullptr, g_pserver->db[1], str("ttl"), nullptr, mstime() + 100000);
    quarvDb *db0 = g_pserver->db[0];
    quarvDb *db1 = g_pserver->db[1];
    // Pointers taken before the swap, to tell afterwards what moved with the data and what stayed
    // with the number.
    dict *blocking0 = db0->blocking_keys;
    dict *blocking1 = db1->blocking_keys;
    dict *ready0 = db0->ready_keys;
    dict *watched0 = db0->watched_keys;
    client *c = fake();
    ASSERT_EQ(selectDb(c, 1), C_OK);

    ASSERT_EQ(dbSwapDatabases(0, 1), 0);
    EXPECT_EQ(g_pserver->db[0], db1);
    EXPECT_EQ(g_pserver->db[1], db0);
    EXPECT_EQ(db1->id, 0);
    EXPECT_EQ(db0->id, 1);
    // Clients block on a number, so the blocking dicts change owner: db1, now number 0, holds the
    // one db0 had before. The ready and watched dicts stay with their database object, as checked
    // below.
    EXPECT_EQ(g_pserver->db[0]->blocking_keys, blocking0);
    EXPECT_EQ(g_pserver->db[1]->blocking_keys, blocking1);
    EXPECT_EQ(db0->ready_keys, ready0);
    EXPECT_EQ(db0->watched_keys, watched0);
    // The cache entry of a database never changes: threads read it without the lock.
    EXPECT_EQ(db0->idxSnapshotCache, 0);
    EXPECT_EQ(db1->idxSnapshotCache, 1);
    // A client keeps its database, and so its data, under the other number.
    EXPECT_EQ(c->db, db1);
    EXPECT_EQ(c->db->id, 0);
    EXPECT_EQ(valueIn(0, "k"), "one");
    EXPECT_EQ(valueIn(1, "k"), "zero");
    EXPECT_EQ(db0->expireSize(), 0u);
    EXPECT_EQ(db1->expireSize(), 1u);
    EXPECT_GT(getExpireTime(db1, str("ttl")), 0);
    EXPECT_EQ(dbnumFromDb(db1), 0);

    struct Case {
        int id1, id2, result;
    };
    const Case cases[] = {{-1, 0, -1}, {0, -1, -1}, {0, cserver.dbnum, -1}, {cserver.dbnum, 0, -1}, {2, 2, 0}};
    // A number out of range gives -1 wherever it stands in the pair, and swapping 2 with itself
    // gives 0; the values read afterwards show that none of these calls moved data.
    for (const Case &t : cases) EXPECT_EQ(dbSwapDatabases(t.id1, t.id2), t.result) << t.id1 << " " << t.id2;
    EXPECT_EQ(valueIn(0, "k"), "one");
    EXPECT_EQ(valueIn(1, "k"), "zero");
    // Back to the original order, since later tests expect the databases at their own numbers.
    ASSERT_EQ(dbSwapDatabases(1, 0), 0);
    EXPECT_EQ(g_pserver->db[0], db0);
    EXPECT_EQ(db0->id, 0);
}

// A snapshot stays with the database it was made of through swaps: it keeps serving that
// database under its new number, is reused there, never answers for the database that
// took its old number, and ending it through its old number ends it where it belongs.
TEST_F(EmptySwapTest, ASnapshotStaysWithItsDatabaseThroughASwap) {
    qobj *k = str("k");
    setIn(0, "k", "zero");
    setIn(1, "k", "one");
    quarvDb *db0 = g_pserver->db[0];
    quarvDb *db1 = g_pserver->db[1];
    incrementMvccTstamp();
    const quarvDbPersistentDataSnapshot *reader = db0->createSnapshot(0, false);
    ASSERT_EQ(dbSwapDatabases(0, 1), 0);

    // The same snapshot, key and position are judged for two databases. It was made of db0, so it
    // serves db0 under its new number, and for db1 it is Stale although db1 now carries number 0.
    EXPECT_EQ(snapshotReadVerdict(db0, reader, &k, 1, reader->mvccCheckpoint(), getMonotonicUs()),
              SnapshotReadVerdict::Serve);
    EXPECT_EQ(snapshotReadVerdict(db1, reader, &k, 1, reader->mvccCheckpoint(), getMonotonicUs()),
              SnapshotReadVerdict::Stale);
    EXPECT_FALSE(db0->FKeyChangedAbove(reader, szFromObj(k)));
    // Hands out the open snapshot once more. Each use needs its own endSnapshot, and the snapshot
    // itself ends only with the last.
    const quarvDbPersistentDataSnapshot *again = db0->createSnapshot(0, false);
    EXPECT_EQ(again, reader);
    EXPECT_EQ(textIn(again, k), "zero");
    db0->endSnapshot(again);

    // Ended through number 0, as a thread's cache entry of database 0 would end it; the last
    // use merges the chain back into db0's live table.
    dbEndSnapshot(0, reader);
    // Looks straight into the live table: as long as the snapshot was open, the key lay in the
    // level below, so finding it here proves the merge.
    EXPECT_NE(dictFind(db0->dictUnsafeKeyOnly(), szFromObj(k)), nullptr);
    EXPECT_EQ(db0->size(), 1u);
    EXPECT_EQ(db1->size(), 1u);
    setIn(0, "k", "new0");
    setIn(1, "k", "new1");
    EXPECT_EQ(valueIn(0, "k"), "new0");
    EXPECT_EQ(valueIn(1, "k"), "new1");
    // setIn goes by number and db1 holds number 0 at this point, so new0 must be found in the db1
    // object.
    EXPECT_EQ(textIn(db1, k), "new0");
    ASSERT_EQ(dbSwapDatabases(0, 1), 0);
}

// A read off the lock by a client whose database was swapped to another number serves that
// database from the thread's snapshot of it; a client on the database that took the number
// gets a snapshot of its own.
TEST_F(EmptySwapTest, ALockFreeReadAfterASwapReadsTheClientsOwnDatabase) {
    quarvDb *db0 = g_pserver->db[0];
    quarvDb *db1 = g_pserver->db[1];
    setIn(0, "k", "zero");
    setIn(1, "k", "one");
    client *b = fake();
    client *other = fake();
    ASSERT_EQ(selectDb(b, 0), C_OK);
    b->lock.lock();
    other->lock.lock();
    incrementMvccTstamp();
    aeReleaseLock();
    // Each read has its own AeLocker, which gives back a lock taken for it at the end of the
    // lambda; the text is copied out before that.
    auto readLockFree = [this](client *c) {
        AeLocker locker;
        qobj_roptr o = lookupKeyRead(c, str("k"), locker);
        return o ? objectText(o.get()) : std::string("(nil)");
    };
    EXPECT_EQ(readLockFree(b), "zero");
    // The slot is chosen by idxSnapshotCache, which stays with the database object when its id
    // changes.
    const quarvDbPersistentDataSnapshot *snapshot0 = serverTL->rgdbSnapshot[db0->idxSnapshotCache];
    ASSERT_NE(snapshot0, nullptr);

    aeAcquireLock();
    ASSERT_EQ(dbSwapDatabases(0, 1), 0);
    ASSERT_EQ(selectDb(other, 0), C_OK);  // a client that selects 0 after the swap
    aeReleaseLock();
    EXPECT_EQ(b->db, db0);
    EXPECT_EQ(other->db, db1);
    // b's database is number 1 now but is still db0, so the read finds the snapshot cached before
    // the swap and reuses it.
    EXPECT_EQ(readLockFree(b), "zero");
    EXPECT_EQ(serverTL->rgdbSnapshot[db0->idxSnapshotCache], snapshot0);
    // This client selected 0 after the swap and so reads db1. If the cache went by number, it
    // would be given db0's snapshot and answer zero.
    EXPECT_EQ(readLockFree(other), "one");
    EXPECT_NE(serverTL->rgdbSnapshot[db1->idxSnapshotCache], snapshot0);

    aeAcquireLock();
    // The fixture's TearDown does not end cached snapshots, so the test ends those of both
    // databases and clears their slots.
    for (quarvDb *d : {db0, db1}) {
        const quarvDbPersistentDataSnapshot *&psnapshot = serverTL->rgdbSnapshot[d->idxSnapshotCache];
        if (psnapshot != nullptr) d->endSnapshot(psnapshot);
        psnapshot = nullptr;
    }
    ASSERT_EQ(dbSwapDatabases(0, 1), 0);
    other->lock.unlock();
    b->lock.unlock();
}

// ---- Keyspace events ----

std::vector<std::string> &eventLog() {
    // The handlers are plain functions with no context argument, so they need a common place to
    // write to.
    static std::vector<std::string> log;
    return log;
}

// Records each event it hears as "<who> <event> <arguments>".
template <char Who>
struct recorder {
    // The letter is a template parameter because a handler gets nothing that says which listener
    // it belongs to; each letter makes its own set of functions.
    static void note(const std::string &what) { eventLog().push_back(std::string(1, Who) + " " + what); }
    static std::string dbName(quarvDb *db) { return "db" + std::to_string(db->id); }
    static void modified(client *c, quarvDb *db, qobj *key) {
        // The c or the dash records whether a client came with the event.
        note(std::string("modified ") + (c != nullptr ? "c " : "- ") + dbName(db) + " " + objectText(key));
    }
    static void emptying(quarvDb *db) { note("emptying " + dbName(db)); }
    static void flushing(int async) { note("flushing " + std::to_string(async)); }
    static void swapping(quarvDb *db1, quarvDb *db2) { note("swapping " + dbName(db1) + " " + dbName(db2)); }
    static void ready(quarvDb *db, const char *key, size_t keylen, int type) {
        note("ready " + dbName(db) + " " + std::string(key, keylen) + " " + std::to_string(type));
    }
    static void flushStarting(int dbnum, int async) {
        note("flush starting " + std::to_string(dbnum) + " " + std::to_string(async));
    }
    static void flushEnded(int dbnum, int async) {
        note("flush ended " + std::to_string(dbnum) + " " + std::to_string(async));
    }
    // With the key counts of both numbers: the data has moved when it is heard.
    static void swapped(int id1, int id2) {
        note("swapped " + std::to_string(id1) + " " + std::to_string(id2) + " (" + std::to_string(dbKeyCount(id1)) +
             " " + std::to_string(dbKeyCount(id2)) + ")");
    }
};

// The entries go by position, so their order must follow the fields of keyspaceListener. A null
// entry means that the listener does not hear that event.
const keyspaceListener allEvents = {recorder<'A'>::modified,      recorder<'A'>::emptying,   recorder<'A'>::flushing,
                                    recorder<'A'>::swapping,      recorder<'A'>::ready,      recorder<'A'>::flushStarting,
                                    recorder<'A'>::flushEnded,    recorder<'A'>::swapped,    nullptr};
// Ignores emptying, swapping, ready keys and the ends of flushes and swaps.
const keyspaceListener someEvents = {recorder<'B'>::modified, nullptr, recorder<'B'>::flushing, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr};

// The recorders hear events after the server's own listeners, through the keyspace's entry
// points, in the order they were registered.
class KeyspaceEventsTest : public EmptySwapTest {
protected:
    void SetUp() override {
        EmptySwapTest::SetUp();
        registerKeyspaceListener(&allEvents);
        registerKeyspaceListener(&someEvents);
        // Drops whatever was recorded before the test body starts.
        eventLog().clear();
    }
    void TearDown() override {
        // The recorders leave before the base fixture cleans up, so that its work does not reach
        // them.
        unregisterKeyspaceListener(&someEvents);
        unregisterKeyspaceListener(&allEvents);
        EmptySwapTest::TearDown();
    }
    // The events heard since the last call.
    static std::vector<std::string> heard() { return std::exchange(eventLog(), {}); }
};

TEST_F(KeyspaceEventsTest, EachEventReachesEveryListenerInOrderSkippingMissingHandlers) {
    using Events = std::vector<std::string>;
    client *c = fake();
    const std::string stringType = std::to_string(OBJ_STRING);

    setKey(c, db, str("k"), str("v"));  // a new key gets data, then is written
    EXPECT_EQ(heard(), (Events{"A ready db0 k " + stringType, "A modified c db0 k", "B modified c db0 k"}));
    setKey(c, db, str("k"), str("w"));  // an overwrite brings no data to wait for
    EXPECT_EQ(heard(), (Events{"A modified c db0 k", "B modified c db0 k"}));
    // Only announces a change and writes nothing, so database 3 stays empty; the dash stands for
    // the missing client.
    signalModifiedKey(nullptr, g_pserver->db[3], str("x"));
    EXPECT_EQ(heard(), (Events{"A modified - db3 x", "B modified - db3 x"}));

    signalKeyAsReady(db, str("l"), OBJ_LIST);
    EXPECT_EQ(heard(), (Events{"A ready db0 l " + std::to_string(OBJ_LIST)}));

    // A flush warns of each database before telling the flush; emptying a database warns again.
    // Its start and end come first and last.
    emptyDb(2, EMPTYDB_ASYNC, nullptr);
    EXPECT_EQ(heard(), (Events{"A flush starting 2 1", "A emptying db2", "A flushing 1", "B flushing 1",
                               "A emptying db2", "A flush ended 2 1"}));
    EXPECT_EQ(emptyDb(cserver.dbnum, EMPTYDB_NO_FLAGS, nullptr), -1);
    EXPECT_EQ(heard(), Events{});
    // Raised directly, the flush signal warns of every database and then tells the flush, but has
    // no start or end: those come from emptyDb.
    signalFlushedDb(-1, 0);
    Events all;
    for (int j = 0; j < cserver.dbnum; j++) all.push_back("A emptying db" + std::to_string(j));
    all.insert(all.end(), {"A flushing 0", "B flushing 0"});
    EXPECT_EQ(heard(), all);
    // Clearing one database object directly is no flush, so only the emptying event is heard.
    g_pserver->db[1]->clear(false, nullptr);
    EXPECT_EQ(heard(), (Events{"A emptying db1"}));

    ASSERT_EQ(dbSwapDatabases(0, 1), 0);
    // swapping is heard while the ids are still the old ones, swapped after the data has moved.
    // Number 1 was cleared above and number 0 held k, so the counts read 0 and 1 afterwards.
    EXPECT_EQ(heard(), (Events{"A swapping db0 db1", "A swapped 0 1 (0 1)"}));
    // A swap with itself moves nothing but is told as done; a refused one raises nothing.
    EXPECT_EQ(dbSwapDatabases(0, 0), 0);
    EXPECT_EQ(heard(), (Events{"A swapped 0 0 (0 0)"}));
    EXPECT_EQ(dbSwapDatabases(0, -1), -1);
    EXPECT_EQ(heard(), Events{});

    // A listener that leaves keeps the others in their order.
    quarvDb *db0 = g_pserver->db[0];  // the fixture's database moved to number 1
    unregisterKeyspaceListener(&allEvents);
    signalModifiedKey(c, db0, str("k"));
    // Registering again puts A at the end, so B hears the second event first. The first event
    // reached B alone, which gives B, B, A.
    registerKeyspaceListener(&allEvents);
    signalModifiedKey(c, db0, str("k"));
    EXPECT_EQ(heard(), (Events{"B modified c db0 k", "B modified c db0 k", "A modified c db0 k"}));
}

// ---- Backup around a load from the network ----

class DbBackupTest : public DbTest {
protected:
    void setIn(int idb, const std::string &k, const std::string &v) {
        setKey(nullptr, g_pserver->db[idb], str(k), str(v));
    }
    // Every key and value of database idb.
    static std::map<std::string, std::string> contents(int idb) {
        std::map<std::string, std::string> m;
        g_pserver->db[idb]->iterate_threadsafe([&](const char *key, qobj_roptr o) {
            m.emplace(key, objectText(o.get()));
            // true keeps the iteration going to the next key.
            return true;
        });
        return m;
    }
    // What a load from a master does between the backup and its end: empty, then load.
    void loadOver() {
        emptyDb(-1, EMPTYDB_NO_FLAGS, nullptr);
        setIn(0, "loaded", "x");
        setIn(1, "a", "from-master");
    }
    // A failed load whose database 0 cannot drop back to its backup, because a reader made
    // during the load still holds it. The caller ends the reader.
    const quarvDbPersistentDataSnapshot *failLoadUnderAReader() {
        dbBackup *backup = backupDb();
        loadOver();
        // Made on top of the loaded data, which itself lies above the backup. While it is open,
        // the levels below it cannot be merged away.
        const quarvDbPersistentDataSnapshot *reader = g_pserver->db[0]->createSnapshot(getMvccTstamp(), false);
        emptyDb(-1, EMPTYDB_NO_FLAGS, nullptr);
        restoreDbBackup(backup);
        return reader;
    }
};

TEST_F(DbBackupTest, AFailedLoadGetsBackEveryDatabaseWithItsExpiries) {
    setIn(0, "a", "1");
    setIn(0, "ttl", "2");
    setExpire(nullptr, g_pserver->db[0], str("ttl"), nullptr, mstime() + 100000);
    // Remembered as an absolute time, so that the restored expiry has to match to the millisecond.
    const long long when = getExpireTime(g_pserver->db[0], str("ttl"));
    setIn(1, "b", "3");
    dbBackup *backup = backupDb();
    loadOver();
    emptyDb(-1, EMPTYDB_NO_FLAGS, nullptr);  // the failed load's second emptying
    restoreDbBackup(backup);
    EXPECT_EQ(contents(0), (std::map<std::string, std::string>{{"a", "1"}, {"ttl", "2"}}));
    EXPECT_EQ(getExpireTime(g_pserver->db[0], str("ttl")), when);
    EXPECT_EQ(contents(1), (std::map<std::string, std::string>{{"b", "3"}}));
    // A backup is held as a snapshot below each database. Depth 0 shows that restoring has ended
    // them all and left only the live level.
    for (int j = 0; j < cserver.dbnum; j++) EXPECT_EQ(g_pserver->db[j]->snapshot_depth(), 0) << j;
}

TEST_F(DbBackupTest, ASuccessfulLoadKeepsTheNewDataOnly) {
    setIn(0, "old", "1");
    setIn(1, "a", "old");
    dbBackup *backup = backupDb();
    loadOver();
    discardDbBackup(backup, EMPTYDB_NO_FLAGS, nullptr);
    EXPECT_EQ(contents(0), (std::map<std::string, std::string>{{"loaded", "x"}}));
    // Key a exists both in the backup and in the load, so this value shows that nothing of the
    // backup shines through.
    EXPECT_EQ(contents(1), (std::map<std::string, std::string>{{"a", "from-master"}}));
    for (int j = 0; j < cserver.dbnum; j++) EXPECT_EQ(g_pserver->db[j]->snapshot_depth(), 0) << j;
}

TEST_F(DbBackupTest, ASnapshotAskedForDuringTheLoadIsNeverTheBackup) {
    setIn(0, "a", "1");
    dbBackup *backup = backupDb();
    // Any checkpoint a reader may ask for, also one the backup covers.
    const quarvDbPersistentDataSnapshot *reader = g_pserver->db[0]->createSnapshot(0, false);
    // A reader given the backup would be a second user of a level that must end when the load is
    // over.
    EXPECT_NE(reader, backup->dbarray[0]);
    g_pserver->db[0]->endSnapshot(reader);
    loadOver();
    emptyDb(-1, EMPTYDB_NO_FLAGS, nullptr);
    restoreDbBackup(backup);
    EXPECT_EQ(contents(0), (std::map<std::string, std::string>{{"a", "1"}}));
}

TEST_F(DbBackupTest, ABackupStillReadThroughByANewerSnapshotLeavesTheDatabaseEmptyNotBroken) {
    setIn(0, "a", "1");
    setIn(1, "b", "2");
    // Only database 0 has a reader. It comes out empty, while database 1, with nothing in the way,
    // gets b back.
    const quarvDbPersistentDataSnapshot *reader = failLoadUnderAReader();
    EXPECT_EQ(contents(0), (std::map<std::string, std::string>{}));
    EXPECT_EQ(contents(1), (std::map<std::string, std::string>{{"b", "2"}}));
    // The reader still sees what it was made over, and its end leaves one level.
    EXPECT_EQ(reader->size(), 1u);
    g_pserver->db[0]->endSnapshot(reader);
    // Once the reader has ended, no extra level may remain, and the old keys must not reappear
    // either.
    EXPECT_EQ(g_pserver->db[0]->snapshot_depth(), 0);
    EXPECT_EQ(contents(0), (std::map<std::string, std::string>{}));
}


// In cluster mode the hash-slot index of database 0 goes into the backup with its data.
class DbBackupClusterTest : public DbBackupTest {
protected:
    void SetUp() override {
        DbBackupTest::SetUp();
        // The index has to exist before cluster mode is switched on, because from then on writes
        // and deletions of keys in database 0 update it.
        g_pserver->slot_keys = new slotKeyIndex();
        slotToKeyFlush(false);
        g_pserver->cluster_enabled = 1;
    }
    void TearDown() override {
        // Empties while cluster mode is still on, so that the keys leave the index before it is
        // freed.
        emptyDb(-1, EMPTYDB_NO_FLAGS, nullptr);
        g_pserver->cluster_enabled = 0;
        // The tree hangs on a plain pointer that deleting the struct does not free, so it goes
        // first.
        raxFree(g_pserver->slot_keys->slots_to_keys);
        delete g_pserver->slot_keys;
        g_pserver->slot_keys = nullptr;
        DbBackupTest::TearDown();
    }
    static std::vector<std::string> keysIn(const char *key) {
        const unsigned int slot = keyHashSlot(key, static_cast<int>(strlen(key)));
        // Room for eight keys. getKeysInSlot fills no more than it is offered, so the comparison
        // with countKeysInSlot holds only while a test keeps a slot this small.
        std::vector<qobj *> keys(8);
        const unsigned int n = getKeysInSlot(slot, keys.data(), static_cast<unsigned int>(keys.size()));
        EXPECT_EQ(countKeysInSlot(slot), n);
        std::vector<std::string> names;
        for (unsigned int i = 0; i < n; i++) {
            names.emplace_back(szFromObj(keys[i]));
            // The objects returned in keys carry a reference for the caller, dropped once the name
            // is copied.
            decrRefCount(keys[i]);
        }
        return names;
    }
};

TEST_F(DbBackupClusterTest, AFailedLoadGetsBackTheIndexAndASuccessfulOneKeepsTheNewOne) {
    setIn(0, "x", "1");
    // Only the text between braces is hashed, so this key falls into the slot of x, and the index
    // must list both there.
    setIn(0, "{x}y", "2");
    dbBackup *backup = backupDb();
    loadOver();
    EXPECT_EQ(keysIn("x"), std::vector<std::string>{});
    EXPECT_EQ(keysIn("loaded"), std::vector<std::string>{"loaded"});
    emptyDb(-1, EMPTYDB_NO_FLAGS, nullptr);
    restoreDbBackup(backup);
    EXPECT_EQ(keysIn("x"), (std::vector<std::string>{"x", "{x}y"}));
    EXPECT_EQ(keysIn("loaded"), std::vector<std::string>{});

    // The same load again, this time successful: the old index goes with the discarded backup, and
    // loaded stays listed.
    backup = backupDb();
    loadOver();
    discardDbBackup(backup, EMPTYDB_ASYNC, nullptr);
    // The asynchronous discard frees the old data and index on another thread; waiting makes sure
    // the new index is checked after that has finished.
    waitLazyFreeIdle();
    EXPECT_EQ(keysIn("x"), std::vector<std::string>{});
    EXPECT_EQ(keysIn("loaded"), std::vector<std::string>{"loaded"});
}

TEST_F(DbBackupClusterTest, ADatabaseZeroLeftEmptyKeepsAnEmptyIndex) {
    setIn(0, "x", "1");
    const quarvDbPersistentDataSnapshot *reader = failLoadUnderAReader();
    EXPECT_EQ(contents(0), (std::map<std::string, std::string>{}));
    // The data of database 0 could not come back, so its old index must not either: it would name
    // x, a key the database no longer holds.
    EXPECT_EQ(keysIn("x"), std::vector<std::string>{});
    g_pserver->db[0]->endSnapshot(reader);
}

}  // namespace
