/*
 * Exercises layered snapshots of a keyspace: a test fills the live database, takes a snapshot,
 * changes the live level and checks what each level shows before and after the snapshot ends. The
 * live level keeps its own table above the snapshot's, so a read falls through to the level below
 * unless a newer value or a tombstone hides the key. The fixture supplies short helpers to write,
 * delete and read at a chosen level, and puts back the server-wide reuse window that many tests
 * alter. A snapshot must be handed back through endSnapshot, endSnapshotAsync or restoreSnapshot,
 * after which its changes are merged or dropped and the depth returns to zero. Tests that involve
 * a second thread release the global lock first and take it again before they look at the live
 * database.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "db.h"
#include "monotonic.h"
#include "networking.h"
#include "object.h"
#include "server.h"
#include "snapshot.h"
#include "server_test_support.h"

namespace {

class SnapshotTest : public KeyspaceTest {
protected:
    void SetUp() override {
        KeyspaceTest::SetUp();
        // The slip lives in the global server state, so a value left behind by one test would
        // change whether the next one gets a fresh or a reused snapshot.
        m_slipSaved = g_pserver->snapshot_slip;
    }
    void TearDown() override {
        g_pserver->snapshot_slip = m_slipSaved;
        KeyspaceTest::TearDown();
    }
    void set(const std::string &k, const std::string &v) { setKey(nullptr, db, str(k), str(v)); }
    void del(const std::string &k) { dbDelete(db, str(k)); }
    // The false asks for a required snapshot, which is made however many levels are stacked. With
    // true the call may answer nullptr. The caller owes one end for each call, even when two calls
    // return the same level.
    const quarvDbPersistentDataSnapshot *snap() { return db->createSnapshot(getMvccTstamp(), false); }

    // The value a level shows for a key, "" when it shows none.
    static std::string valueIn(const quarvDbPersistentDataSnapshot *level, const std::string &k) {
        // The lookup wants an sds, and building it from pointer and length keeps zero bytes in the
        // key. It can be freed before the value is read, because the iterator refers to the stored
        // entry and not to this temporary. A key that holds an empty string reads the same as a
        // missing one.
        sds key = sdsnewlen(k.data(), k.size());
        dict_iter itr = level->find_cached_threadsafe(key);
        sdsfree(key);
        return itr ? objectText(static_cast<const qobj *>(itr.val())) : "";
    }
    // Whether the level's own table holds the key (no level below consulted).
    static bool FInTable(dict *d, const std::string &k) {
        sds key = sdsnewlen(k.data(), k.size());
        const bool f = dictFind(d, key) != nullptr;
        sdsfree(key);
        return f;
    }
    // Every key and value a level shows, through the lock-free walk.
    static std::map<std::string, std::string> contents(const quarvDbPersistentDataSnapshot *level) {
        std::map<std::string, std::string> m;
        // emplace reports false for a key already in the map, so a key shown by two levels at once
        // fails the test instead of being folded into one. Returning true keeps the walk going.
        level->iterate_threadsafe([&](const char *key, qobj_roptr o) {
            EXPECT_TRUE(m.emplace(key, objectText(o.get())).second) << "visited twice: " << key;
            return true;
        });
        return m;
    }

    long long m_slipSaved = 0;
};

TEST_F(SnapshotTest, ASnapshotKeepsItsCheckpointWhileTheDatabaseChanges) {
    set("a", "1");
    set("b", "2");
    set("c", "3");
    const quarvDbPersistentDataSnapshot *s = snap();
    ASSERT_NE(s, nullptr);

    set("a", "10");  // overwrite
    del("b");        // delete: only a tombstone can hide it
    set("d", "4");   // add

    const std::map<std::string, std::string> frozen = {{"a", "1"}, {"b", "2"}, {"c", "3"}};
    const std::map<std::string, std::string> live = {{"a", "10"}, {"c", "3"}, {"d", "4"}};
    EXPECT_EQ(contents(s), frozen);
    EXPECT_EQ(contents(db), live);
    EXPECT_EQ(valueIn(db, "b"), "");
    EXPECT_EQ(valueIn(s, "b"), "2");
    // Three keys at the start, minus b, plus d. The overwritten a is present in both levels but
    // must count once.
    EXPECT_EQ(db->size(), 3u);
    EXPECT_EQ(s->size(), 3u);

    // Ending the snapshot folds its level into the live one. The newer a must win over the old
    // value and the tombstone must keep b from coming back, so the live view is the same before
    // and after.
    db->endSnapshot(s);
    EXPECT_EQ(db->snapshot_depth(), 0);
    EXPECT_EQ(contents(db), live);
    EXPECT_EQ(db->size(), 3u);
}

TEST_F(SnapshotTest, CopyUpGivesTheLiveLevelAPrivateValueAndLeavesTheSnapshotAlone) {
    struct Case {
        const char *name;
        // The very object that is added to the database. Its address tells later whether a level
        // holds the original or a copy.
        qobj *val;
        bool fExpires;
    };
    qobj *sharedInt = shared.integers[7];
    const std::vector<Case> cases = {
        {"raw", createRawStringObject("a long raw string value over the embedded limit", 48), false},
        {"embstr", createEmbeddedStringObject("short", 5), false},
        {"int", createStringObjectFromLongLongForValue(123456789), false},
        {"raw-expiring", createRawStringObject("goes away later", 15), true},
    };
    for (const Case &tc : cases) {
        qobj *key = str(tc.name);
        dbAdd(db, key, tc.val);
        // 100 seconds ahead, so the key cannot run out while the test is looking at it.
        if (tc.fExpires) setExpire(nullptr, db, key, nullptr, mstime() + 100000);
    }
    // The extra reference is for the database entry, as the shared table goes on holding its own.
    incrRefCount(sharedInt);
    dbAdd(db, str("shared"), sharedInt);

    const std::string rawText = objectText(cases[0].val);  // the snapshot's values die with it
    const quarvDbPersistentDataSnapshot *s = snap();
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        // Looking a key up for writing brings its value into the live level. The result must be a
        // new object with a single reference, the same text and the same expire flag, while the
        // snapshot still returns the original pointer.
        qobj *copy = lookupKeyWrite(db, str(tc.name));
        ASSERT_NE(copy, nullptr);
        EXPECT_NE(copy, tc.val);
        EXPECT_EQ(copy->getrefcount(), 1u);
        EXPECT_EQ(objectText(copy), objectText(tc.val));
        EXPECT_EQ(copy->FExpires(), tc.fExpires);
        sds k = sdsnew(tc.name);
        EXPECT_EQ(static_cast<const qobj *>(s->find_cached_threadsafe(k).val()), tc.val);
        sdsfree(k);
    }
    // A shared object is never changed in place, so every level may hold it.
    EXPECT_EQ(lookupKeyWrite(db, str("shared")), sharedInt);

    // Changing the copy leaves the snapshot's value as it was.
    qobj *raw = dbUnshareStringValue(db, str("embstr"), lookupKeyWrite(db, str("embstr")));
    // An embedded string shares one allocation with its object and cannot grow, hence the
    // unsharing first. sdscat may move the string, so its result has to be stored back into the
    // object.
    raw->setptr(sdscat(szFromObj(raw), "!"));
    EXPECT_EQ(valueIn(s, "embstr"), "short");
    EXPECT_EQ(valueIn(db, "embstr"), "short!");

    db->endSnapshot(s);
    EXPECT_EQ(valueIn(db, "embstr"), "short!");
    EXPECT_EQ(valueIn(db, "raw"), rawText);
    {
        std::lock_guard<fastlock> lock(g_expireLock);
        // The expiry was set on the original value below. It must have come up with the copy, or
        // it would be lost with the level that ended.
        EXPECT_NE(getExpire(db, str("raw-expiring")), nullptr);
    }
    // Four cases plus the shared key make five. A copied-up key that was counted in both levels
    // would give more.
    EXPECT_EQ(db->size(), cases.size() + 1);
}

// With active replication the copy keeps the stamp of the value below: a later merge compares
// the key's stamps, and the copy must not look newer or older than the write it holds.
TEST_F(SnapshotTest, ACopiedUpValueKeepsItsMvccStamp) {
    client *c = fake();  // made before the switch: it holds no object across it
    const int fActiveSaved = g_pserver->fActiveReplica;
    g_pserver->fActiveReplica = 1;
    // Covers strings in three encodings, then list, set, hash, sorted set and stream, so that
    // copying is checked for each kind of value. The second word of each command is the key, which
    // the loop below relies on.
    const std::vector<std::vector<std::string>> writes = {
        {"set", "str:raw", std::string(60, 'r')}, {"set", "str:emb", "short"}, {"set", "str:int", "123456789"},
        {"rpush", "list", "a", "b"},              {"sadd", "set", "a", "b"},   {"hset", "hash", "f", "v"},
        {"zadd", "zset", "1", "a"},               {"xadd", "stream", "*", "f", "v"},
    };
    std::map<std::string, std::pair<const qobj *, uint64_t>> below;
    uint64_t stamp = 1000;
    for (const auto &args : writes) {
        // An error reply starts with a minus sign. Stopping here avoids looking up a key that was
        // never written.
        ASSERT_NE(run(c, args)[0], '-') << args[0];
        sds k = sdsnew(args[1].c_str());
        qobj *val = static_cast<qobj *>(db->find(k).val());
        sdsfree(k);
        // The eight values get the stamps 1001 to 1008 in place of whatever the commands left. As
        // they are all different, a copy that took a new stamp or another value's stamp is
        // noticed.
        setMvccTstamp(val, ++stamp);
        below[args[1]] = {val, stamp};
    }
    const quarvDbPersistentDataSnapshot *s = snap();
    for (const auto &[name, entry] : below) {
        SCOPED_TRACE(name);
        // Brought up as the first step of any write does, before the write stamps it anew.
        sds k = sdsnewlen(name.data(), name.size());
        dict_iter itr = db->find(k);
        sdsfree(k);
        ASSERT_TRUE(itr);
        const qobj *copy = static_cast<const qobj *>(itr.val());
        // A different address proves that a copy was made. Without this check the stamp comparison
        // could pass on the original itself.
        EXPECT_NE(copy, entry.first);
        EXPECT_EQ(mvccFromObj(copy), entry.second);
    }
    db->endSnapshot(s);
    // The keys go while active replication is still switched on, so no object created under that
    // setting outlives it into the next test.
    emptyDatabases();
    g_pserver->fActiveReplica = fActiveSaved;
}

TEST_F(SnapshotTest, ADeletedOrOverwrittenKeyIsHiddenWithoutCopyingItUp) {
    set("gone", "x");
    set("replaced", "old");
    const quarvDbPersistentDataSnapshot *s = snap();
    del("gone");
    set("replaced", "new");
    dictEntry *de = nullptr;
    sds gone = sdsnew("gone");
    // ensure would fetch the entry from the level below if the key were visible. The tombstone
    // must stop it, so de stays null.
    db->ensure(gone, &de);
    sdsfree(gone);
    EXPECT_EQ(de, nullptr);
    EXPECT_EQ(lookupKeyRead(db, str("gone")), nullptr);
    EXPECT_EQ(valueIn(db, "replaced"), "new");
    EXPECT_EQ(valueIn(s, "replaced"), "old");
    db->endSnapshot(s);
    EXPECT_EQ(contents(db), (std::map<std::string, std::string>{{"replaced", "new"}}));
}

TEST_F(SnapshotTest, AFreshSnapshotIsReusedAndMergedOnceByItsLastUser) {
    // With a slip of 5000 ms the first snapshot is still fresh when the second is requested, so
    // both requests get the same level.
    g_pserver->snapshot_slip = 5000;
    set("k", "v");
    const quarvDbPersistentDataSnapshot *s1 = snap();
    const quarvDbPersistentDataSnapshot *s2 = snap();
    EXPECT_EQ(s1, s2);
    set("k", "w");
    // Two requests were answered with one level, so two ends are due. The first only drops a user
    // and the second merges, which is why the depth goes from 1 to 1 to 0.
    db->endSnapshot(s1);
    EXPECT_EQ(db->snapshot_depth(), 1);  // still used
    EXPECT_EQ(valueIn(s2, "k"), "v");
    db->endSnapshot(s2);
    EXPECT_EQ(db->snapshot_depth(), 0);
    EXPECT_EQ(valueIn(db, "k"), "w");
}

TEST_F(SnapshotTest, NestedSnapshotsEachKeepTheirOwnViewWhicheverEndsFirst) {
    g_pserver->snapshot_slip = 0;  // never reuse: every request stacks a new level
    for (bool fOlderFirst : {true, false}) {
        SCOPED_TRACE(fOlderFirst ? "older ends first" : "newer ends first");
        // Each order of ending starts from an empty database, so nothing left by the first round
        // can hide a mistake in the second.
        db->clear(false, nullptr);
        set("a", "1");
        set("only-old", "x");
        const quarvDbPersistentDataSnapshot *s1 = snap();
        set("a", "2");
        del("only-old");
        set("b", "1");
        const quarvDbPersistentDataSnapshot *s2 = snap();
        ASSERT_NE(s1, s2);
        set("a", "3");
        del("b");
        // Only s1 lies beneath s2, so its depth is 1.
        EXPECT_EQ(s2->snapshot_depth(), 1);
        EXPECT_EQ(contents(s1), (std::map<std::string, std::string>{{"a", "1"}, {"only-old", "x"}}));
        EXPECT_EQ(contents(s2), (std::map<std::string, std::string>{{"a", "2"}, {"b", "1"}}));
        EXPECT_EQ(contents(db), (std::map<std::string, std::string>{{"a", "3"}}));

        // In either order the result must be just a with 3. The tombstones for only-old and b sit
        // in different levels, and neither key may reappear when those levels are folded together.
        db->endSnapshot(fOlderFirst ? s1 : s2);
        db->endSnapshot(fOlderFirst ? s2 : s1);
        EXPECT_EQ(db->snapshot_depth(), 0);
        EXPECT_EQ(contents(db), (std::map<std::string, std::string>{{"a", "3"}}));
        EXPECT_EQ(db->size(), 1u);
    }
}

TEST_F(SnapshotTest, AnOptionalSnapshotIsRefusedWhenFiveAreStacked) {
    g_pserver->snapshot_slip = 0;
    std::vector<const quarvDbPersistentDataSnapshot *> held;
    for (int i = 0; i < 5; ++i) {
        set("k" + std::to_string(i), "v");
        // With no reuse, each pass puts one more level on the stack, and the key written just
        // before it lands in a level of its own.
        held.push_back(snap());
    }
    // The true marks the request as optional, so nullptr is a valid answer that such a caller must
    // handle. The required request right after it still gets a sixth level.
    EXPECT_EQ(db->createSnapshot(getMvccTstamp(), true), nullptr);
    const quarvDbPersistentDataSnapshot *required = snap();
    ASSERT_NE(required, nullptr);
    held.push_back(required);
    for (const quarvDbPersistentDataSnapshot *s : held) db->endSnapshot(s);
    EXPECT_EQ(db->snapshot_depth(), 0);
    // One key, k0 to k4, came from each of five different levels, so a size of 5 shows that no
    // merge dropped or doubled one.
    EXPECT_EQ(db->size(), 5u);
}

TEST_F(SnapshotTest, WalksOverLevelsWithTombstonesSeeExactlyTheVisibleKeys) {
    g_pserver->snapshot_slip = 0;
    // visible is exactly what s2 must show. everSeen also keeps the deleted keys and serves as the
    // upper bound for the scan.
    std::set<std::string> visible, everSeen;
    for (int i = 0; i < 200; ++i) set("k" + std::to_string(i), "v");
    const quarvDbPersistentDataSnapshot *s1 = snap();
    for (int i = 0; i < 200; ++i) {
        const std::string k = "k" + std::to_string(i);
        everSeen.insert(k);
        // Of the 200 keys, 50 are deleted (k0, k4, ...), 50 are overwritten (k1, k5, ...) and 100
        // stay only in the lower level. With the 50 new n keys, s2 shows 200 keys and everSeen
        // holds 250.
        if (i % 4 == 0)
            del(k);
        else
            visible.insert(k);
        if (i % 4 == 1) set(k, "w");  // overwritten: one copy only
    }
    for (int i = 0; i < 50; ++i) {
        set("n" + std::to_string(i), "v");
        visible.insert("n" + std::to_string(i));
        everSeen.insert("n" + std::to_string(i));
    }
    const quarvDbPersistentDataSnapshot *s2 = snap();
    set("after", "v");  // not in s2

    std::set<std::string> iterated;
    for (const auto &kv : contents(s2)) iterated.insert(kv.first);
    EXPECT_EQ(iterated, visible);
    EXPECT_EQ(s2->size(), visible.size());

    int calls = 0;
    // The first call makes calls 1, and 1 < 1 is false, so the walk must stop after a single key
    // and report false to its caller.
    EXPECT_FALSE(s2->iterate_threadsafe([&](const char *, qobj_roptr) { return ++calls < 1; }));
    EXPECT_EQ(calls, 1);

    // A scan returns every visible key; keys deleted above the lowest level may come too.
    std::set<std::string> scanned;
    unsigned long cursor = 0;
    // A cursor of 0 means the scan is complete. The step limit keeps a cursor that never returns
    // to 0 from hanging the test.
    int steps = 0;
    do {
        list *keys = listCreate();
        cursor = s2->scan_threadsafe(cursor, 10, nullptr, keys);
        listNode *ln;
        while ((ln = listFirst(keys)) != nullptr) {
            qobj *k = static_cast<qobj *>(listNodeValue(ln));
            scanned.insert(objectText(k));
            // The scan puts key objects into the list with a reference for the caller, who has to
            // drop it before removing the node.
            decrRefCount(k);
            listDelNode(keys, ln);
        }
        listRelease(keys);
    } while (cursor != 0 && ++steps < 100000);
    // std::includes needs sorted ranges, which std::set provides. The first check says that no
    // visible key is missed, the second that nothing turns up that never existed.
    EXPECT_TRUE(std::includes(scanned.begin(), scanned.end(), visible.begin(), visible.end()));
    EXPECT_TRUE(std::includes(everSeen.begin(), everSeen.end(), scanned.begin(), scanned.end()));

    // random() on the live level only ever yields visible keys, now present in the live table.
    visible.insert("after");
    for (int i = 0; i < 300; ++i) {
        dict_iter itr = db->random();
        ASSERT_TRUE(itr);
        const std::string k = static_cast<const char *>(itr.key());
        EXPECT_EQ(visible.count(k), 1u) << k;
        EXPECT_TRUE(FInTable(db->dictUnsafeKeyOnly(), k));
    }

    // The live walk copies everything up and sees each key once.
    std::set<std::string> walked;
    db->iterate([&](const char *key, qobj *) {
        EXPECT_TRUE(walked.insert(key).second) << key;
        return true;
    });
    EXPECT_EQ(walked, visible);

    db->endSnapshot(s1);
    db->endSnapshot(s2);
    // The 200 keys of s2 and the later "after" make 201. Ending both levels must not bring back
    // the 50 deleted keys.
    EXPECT_EQ(db->size(), visible.size());
}

TEST_F(SnapshotTest, EmptyingTheDatabaseUnderASnapshotLeavesItEmptyAfterTheEnd) {
    set("a", "1");
    const quarvDbPersistentDataSnapshot *s = snap();
    db->clear(false, nullptr);
    set("b", "2");
    // The clear empties only the live level's view. The snapshot's holder goes on reading the old
    // data until it ends.
    EXPECT_EQ(valueIn(s, "a"), "1");
    // The emptied database never hands the old view out again.
    const quarvDbPersistentDataSnapshot *s2 = snap();
    EXPECT_NE(s2, s);
    EXPECT_EQ(valueIn(s2, "a"), "");
    db->endSnapshot(s2);
    db->endSnapshot(s);
    // Ending s must not merge its a back, because the clear cut the live level loose from it.
    EXPECT_EQ(contents(db), (std::map<std::string, std::string>{{"b", "2"}}));
    EXPECT_EQ(db->snapshot_depth(), 0);
}

TEST_F(SnapshotTest, RestoreGivesBackTheKeysValuesAndExpiriesOfTheSnapshot) {
    set("keep", "1");
    set("ttl", "2");
    setExpire(nullptr, db, str("ttl"), nullptr, mstime() + 100000);
    // The absolute time is read before the snapshot, so the check after the restore does not
    // depend on how long the test takes.
    const long long when = getExpireTime(db, str("ttl"));
    const quarvDbPersistentDataSnapshot *s = snap();
    set("keep", "changed");
    del("ttl");
    set("new", "3");
    // Drops what was done above the snapshot: the change to keep, the tombstone for ttl and the
    // key new. It also uses up the snapshot, so there is no endSnapshot here and the depth is
    // already 0.
    db->restoreSnapshot(s);
    EXPECT_EQ(contents(db), (std::map<std::string, std::string>{{"keep", "1"}, {"ttl", "2"}}));
    EXPECT_EQ(getExpireTime(db, str("ttl")), when);
    EXPECT_EQ(db->snapshot_depth(), 0);
}

TEST_F(SnapshotTest, ConsolidatingTombstonesFreesHiddenEntriesOfTheLevelBelow) {
    g_pserver->snapshot_slip = 0;
    for (int i = 0; i < 100; ++i) set("k" + std::to_string(i), "v");
    const quarvDbPersistentDataSnapshot *s1 = snap();
    for (int i = 0; i < 50; ++i) del("k" + std::to_string(i));
    const quarvDbPersistentDataSnapshot *s2 = snap();
    // s2 still rests on s1, so the level lives on after its own holder has ended it. The
    // s1->size() further down depends on that.
    db->endSnapshot(s1);  // only s2 uses s1 now
    auto before = contents(s2);
    aeReleaseLock();
    // Snapshots are handed out as const, hence the cast. The call does change the tables beneath,
    // but what s2 shows has to stay the same, which the comparison with before checks.
    const bool fDone = const_cast<quarvDbPersistentDataSnapshot *>(s2)->freeTombstoneObjects(1);
    aeAcquireLock();
    EXPECT_TRUE(fDone);
    // Of the 100 entries, the 50 under tombstones are gone.
    EXPECT_EQ(s1->size(), 50u);  // the hidden entries left the lower table
    EXPECT_EQ(contents(s2), before);
    db->endSnapshot(s2);
    EXPECT_EQ(db->size(), 50u);
}

TEST_F(SnapshotTest, ASnapshotGoesStaleByTheClockEvenWhenTheMvccTimeStandsStill) {
    g_pserver->snapshot_slip = 100;
    incrementMvccTstamp();
    // The moment of creation lies somewhere between before and after. Measured from before, 99,999
    // us is certainly under a slip of 100 ms, and measured from after, 100,000 us has certainly
    // reached it, so the cases hold however slowly the snapshot was made.
    const monotime before = getMonotonicUs();
    const quarvDbPersistentDataSnapshot *s = snap();
    const monotime after = getMonotonicUs();
    struct Case {
        const char *what;
        // The slip is in milliseconds and the clock reading in microseconds, hence the factor of
        // 1000 in the cases.
        long long msSlip;
        monotime usNow;
        bool fStale;
    };
    const Case cases[] = {
        {"just under the slip", 100, before + 100 * 1000 - 1, false},
        {"the slip reached", 100, after + 100 * 1000, true},
        {"a reading older than the snapshot", 100, before - 1, false},
        {"no slip at all", 0, after, true},
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(t.what);
        // FStale reads the setting when it is called, so one snapshot can be judged under several
        // slips.
        g_pserver->snapshot_slip = t.msSlip;
        EXPECT_EQ(s->FStale(t.usNow), t.fStale);
    }

    // No command runs, so the MVCC time does not move; the clock alone retires the snapshot.
    g_pserver->snapshot_slip = 1;
    // The loop should end after about 1 ms. The ten-second limit turns a snapshot that never goes
    // stale into a failed check instead of a hang.
    const monotime giveUp = getMonotonicUs() + 10 * 1000 * 1000;
    while (!s->FStale() && getMonotonicUs() < giveUp) {
    }
    EXPECT_TRUE(s->FStale());
    const quarvDbPersistentDataSnapshot *s2 = snap();
    // s has not ended yet, but as it is stale it may no longer be handed out, so the request
    // stacks a second level.
    EXPECT_NE(s2, s);
    db->endSnapshot(s);
    db->endSnapshot(s2);
    EXPECT_EQ(db->snapshot_depth(), 0);
}

TEST_F(SnapshotTest, KeysChangedAboveASnapshotAreToldApartFromUntouchedOnes) {
    g_pserver->snapshot_slip = 5000;
    // The question is put to the live level: has this key been touched anywhere above the given
    // snapshot?
    auto changed = [&](const quarvDbPersistentDataSnapshot *level, const std::string &k) {
        sds key = sdsnewlen(k.data(), k.size());
        const bool f = db->FKeyChangedAbove(level, key);
        sdsfree(key);
        return f;
    };
    for (const char *k : {"set", "del", "copied", "expiring", "untouched", "later"}) set(k, "1");
    set("before", "1");
    incrementMvccTstamp();
    const quarvDbPersistentDataSnapshot *s1 = snap();
    set("set", "2");
    del("del");
    // The lookup alone counts as a change, even though the value is still equal, since its caller
    // may alter the object without any further call.
    lookupKeyWrite(db, str("copied"));  // brought up to be changed in place
    setExpire(nullptr, db, str("expiring"), nullptr, mstime() + 100000);
    set("new", "1");
    for (const char *k : {"set", "del", "copied", "expiring", "new"}) EXPECT_TRUE(changed(s1, k)) << k;
    for (const char *k : {"untouched", "before", "later", "never"}) EXPECT_FALSE(changed(s1, k)) << k;

    incrementMvccTstamp();
    const quarvDbPersistentDataSnapshot *s2 = snap();
    // If s1 were reused here, the checks below would compare it with itself.
    ASSERT_NE(s1, s2);
    EXPECT_FALSE(changed(s2, "set"));  // changed before s2 was made
    set("later", "2");
    // later was changed above both snapshots, so both must report it, whereas set was changed
    // between them and only s1 does.
    EXPECT_TRUE(changed(s1, "later"));
    EXPECT_TRUE(changed(s2, "later"));
    EXPECT_FALSE(changed(s2, "untouched"));

    // Emptying the database changes every key the snapshots show.
    db->clear(false, nullptr);
    // Even a key that never existed is reported now, as the clear is answered for the whole
    // keyspace and not key by key.
    for (const char *k : {"untouched", "never"}) {
        EXPECT_TRUE(changed(s1, k)) << k;
        EXPECT_TRUE(changed(s2, k)) << k;
    }
    db->endSnapshot(s1);
    db->endSnapshot(s2);
    EXPECT_EQ(db->size(), 0u);
}

TEST_F(SnapshotTest, AnotherThreadEndsASnapshotWithoutHoldingTheLock) {
    set("a", "1");
    const quarvDbPersistentDataSnapshot *s = snap();
    set("a", "2");
    // The other thread may need this lock to finish the merge, so keeping it across join() could
    // leave both waiting for each other.
    aeReleaseLock();
    std::thread t([&] {
        EXPECT_EQ(valueIn(s, "a"), "1");
        db->endSnapshotAsync(s);
        // Whatever locking the end does inside, the thread must come out of it without the global
        // lock, or the main thread could not take it again.
        EXPECT_FALSE(GlobalLocksAcquired());
    });
    t.join();
    aeAcquireLock();
    EXPECT_EQ(db->snapshot_depth(), 0);
    EXPECT_EQ(valueIn(db, "a"), "2");
}

// The cron queues steps of the live table's rehash and completes them on its next run. A
// thread about to join the save thread (a shutdown does, with no cron running) completes its
// own step first, so the save thread's end of its snapshot need not wait for that cron.
TEST_F(SnapshotTest, AnotherThreadEndsASnapshotOnceTheJoiningThreadCompletedItsRehashStep) {
    set("a", "1");
    const quarvDbPersistentDataSnapshot *s = snap();
    dict *d = db->dictUnsafeKeyOnly();
    // Adds keys until the live table is caught in the middle of a rehash with more than 64
    // entries, so that there is work left to queue. The limit ends the loop if that never happens,
    // and the assertion then reports it.
    for (int i = 0; i < 100000 && !(dictIsRehashing(d) && dictSize(d) > 64); ++i) set("k" + std::to_string(i), "v");
    ASSERT_TRUE(dictIsRehashing(d));
    dictAsyncRehashCtl *ctl = dictRehashAsyncStart(d, 8);
    ASSERT_NE(ctl, nullptr);
    // finishOwnAsyncRehashStep finds the queued step through this thread-local field and leaves it
    // null once the step is completed.
    serverTL->rehashCtl = ctl;
    finishOwnAsyncRehashStep();
    // Noted now, because the fallback below clears the same field and would make the step look
    // completed.
    const bool fCompleted = serverTL->rehashCtl == nullptr;
    aeReleaseLock();
    // A future can be waited on with a time limit, which thread::join cannot, so an end that is
    // stuck shows up as fEnded being false after 30 seconds.
    auto ended = std::async(std::launch::async, [&] { db->endSnapshotAsync(s); });
    const bool fEnded = ended.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    aeAcquireLock();
    if (!fCompleted) {  // what the cron would do; lets a stuck end finish
        dictRehashAsync(ctl);
        dictCompleteRehashAsync(ctl, true);
        serverTL->rehashCtl = nullptr;
    }
    aeReleaseLock();
    ended.wait();
    aeAcquireLock();
    // The results are checked only after the helper has finished and the lock is held again, so a
    // failure cannot leave the thread running.
    EXPECT_TRUE(fCompleted);
    EXPECT_TRUE(fEnded) << "the snapshot's end waited for the cron";
    EXPECT_EQ(db->snapshot_depth(), 0);
    EXPECT_EQ(valueIn(db, "a"), "1");
    EXPECT_EQ(valueIn(db, "k7"), "v");
}

TEST_F(SnapshotTest, AnEndedLevelWaitsForTheOpenEpochBeforeItIsFreed) {
    ASSERT_NE(g_pserver->garbageCollector, nullptr);
    // Starting with no garbage means that what is found later comes from this snapshot alone.
    ASSERT_FALSE(gcHasGarbage());
    set("a", "1");
    const quarvDbPersistentDataSnapshot *s = snap();
    del("a");
    // The epoch has to be open before the snapshot ends, otherwise nothing would hold back the
    // freeing of the level.
    serverTL->gcEpoch = gcStartEpoch();
    db->endSnapshot(s);
    EXPECT_TRUE(gcHasGarbage());  // a reader inside the epoch may still walk it
    gcEndEpoch(serverTL->gcEpoch, false);
    EXPECT_FALSE(gcHasGarbage());
    EXPECT_EQ(db->size(), 0u);
}

TEST_F(SnapshotTest, WorkOutsideTheGlobalLockGivesTheLocksBackAlsoOnAThrow) {
    client *c = fake();
    // On the server's list, as a connected client executing a command is.
    listAddNodeTail(g_pserver->clients, c);
    c->lock.lock();
    // Together with the held client lock, this puts the client in the middle of a command.
    // executeWithoutGlobalLock has to give up both the client's lock and the global one for fn,
    // and take both back.
    c->flags.fetch_or(CLIENT_EXECUTING_COMMAND);
    for (bool fThrow : {false, true}) {
        SCOPED_TRACE(fThrow ? "throws" : "returns");
        // The checks on the released locks sit inside fn, so they would be skipped in silence if
        // it were never called.
        bool fRan = false;
        auto fn = [&] {
            fRan = true;
            EXPECT_FALSE(GlobalLocksAcquired());
            EXPECT_FALSE(c->lock.fOwnLock());
            if (fThrow) throw std::runtime_error("boom");
        };
        if (fThrow)
            EXPECT_THROW(executeWithoutGlobalLock(fn), std::runtime_error);
        else
            executeWithoutGlobalLock(fn);
        EXPECT_TRUE(fRan);
        EXPECT_TRUE(GlobalLocksAcquired());
        EXPECT_TRUE(c->lock.fOwnLock());
    }
    c->flags.fetch_and(~CLIENT_EXECUTING_COMMAND);
    c->lock.unlock();
    // The client was appended at the tail, so it is the last node that has to go.
    listDelNode(g_pserver->clients, listLast(g_pserver->clients));
}

}  // namespace
