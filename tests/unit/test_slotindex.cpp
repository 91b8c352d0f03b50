/*
 * Exercises the index that maps cluster hash slots to the keys in them, along with the function
 * that picks a key's slot. The fixture builds the index and a cluster state by hand, then sends
 * real commands through a fake client, so the index is updated by the same paths that change the
 * database. Tests then compare the per-slot counters, the listed keys and the size of the
 * underlying tree, which must all agree. Index, cluster state and the enabled flag are global, so
 * each test sets them up and takes them down.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bio.h"
#include "cluster.h"
#include "db.h"
#include "lazyfree.h"
#include "lazyfree_test_support.h"
#include "server.h"
#include "server_test_support.h"
#include "slotindex.h"

namespace {

TEST(KeyHashSlotTest, SlotOfTheKeyOrOfItsHashTag) {
    struct Case {
        std::string key;
        std::string hashedAs;  // the bytes whose CRC-16 decides
    };
    const Case cases[] = {
        {"{user1000}.following", "user1000"},
        {"foo{bar}zap{baz}", "bar"},      // the first tag only
        {"foo{}{bar}", "foo{}{bar}"},     // an empty tag: the whole key
        {"foo{{bar}}zap", "{bar"},        // up to the first "}" after the first "{"
        {"foo{bar", "foo{bar"},           // no closing brace
        {"}foo{bar}", "bar"},             // a "}" before the "{" does not close it
    };
    // Each expectation is a slot computed from the bytes that should count, so the table needs no
    // precomputed numbers.
    for (const Case &c : cases) {
        EXPECT_EQ(keyHashSlot(c.key.data(), static_cast<int>(c.key.size())),
                  keyHashSlot(c.hashedAs.data(), static_cast<int>(c.hashedAs.size())))
            << c.key;
    }
    // The XMODEM CRC-16 check value, and the empty key.
    EXPECT_EQ(keyHashSlot("123456789", 9), 0x31C3u);
    EXPECT_EQ(keyHashSlot("", 0), 0u);
    EXPECT_NE(keyHashSlot("foo", 3), keyHashSlot("bar", 3));
    for (const char *key : {"a", "b", "key:1", "{x}y"}) EXPECT_LT(keyHashSlot(key, strlen(key)), 16384u) << key;
}

// Cluster mode turned on in-process: an empty index, and a one-node view that serves every
// slot, so that commands run here.
class SlotIndexTest : public KeyspaceTest {
protected:
    static void SetUpTestSuite() {
        initServerForTests();
        bioInit();
    }
    void SetUp() override {
        KeyspaceTest::SetUp();
        g_pserver->slot_keys = new slotKeyIndex();
        slotToKeyFlush(false);
        g_pserver->cluster = createClusterState();
        myself = g_pserver->cluster->myself =
            createClusterNode(std::string(CLUSTER_NAMELEN, 'm').c_str(), CLUSTER_NODE_MYSELF | CLUSTER_NODE_MASTER);
        clusterAddNode(myself);
        for (int j = 0; j < CLUSTER_SLOTS; j++) clusterAddSlot(myself, j);
        g_pserver->cluster->state = CLUSTER_OK;
        // Turned on last, once the index, the node and its slots are all in place for code that
        // depends on cluster mode.
        g_pserver->cluster_enabled = 1;
        c = fake();
    }
    void TearDown() override {
        // Runs while cluster mode is on and the index still exists, because removing the keys has
        // to update it. The size check then catches any entry that outlived its key, and only
        // after that are the structures freed.
        KeyspaceTest::TearDown();  // empties database 0, and with it the index
        EXPECT_EQ(raxSize(g_pserver->slot_keys->slots_to_keys), 0u);
        g_pserver->cluster_enabled = 0;
        freeClusterState(g_pserver->cluster);
        raxFree(g_pserver->slot_keys->slots_to_keys);
        delete g_pserver->slot_keys;
        g_pserver->slot_keys = nullptr;
        // Queued frees finish here, so a later test that takes the pending and freed counters as
        // its baseline is not disturbed by them.
        waitLazyFreeIdle();
    }

    static unsigned int slotOf(const std::string &key) { return keyHashSlot(key.data(), static_cast<int>(key.size())); }
    // The keys getKeysInSlot lists, released again.
    static std::vector<std::string> keysIn(unsigned int slot, unsigned int count = 100) {
        // The extra element gives getKeysInSlot a real array to point at even when count is 0.
        std::vector<qobj *> objs(count + 1, nullptr);
        const unsigned int n = getKeysInSlot(slot, objs.data(), count);
        std::vector<std::string> keys;
        for (unsigned int i = 0; i < n; i++) {
            // The text is copied before the reference is dropped, since that may free the object.
            keys.emplace_back(szFromObj(objs[i]), sdslen(szFromObj(objs[i])));
            decrRefCount(objs[i]);
        }
        return keys;
    }
    void set(const std::string &key) { run(c, {"SET", key, "v"}); }

    client *c = nullptr;
};

TEST_F(SlotIndexTest, KeysOfOneSlotAreCountedAndListedInByteOrder) {
    set("{a}zzz");
    set("a");
    const unsigned int slot = slotOf("a");
    ASSERT_EQ(slotOf("{a}zzz"), slot);
    EXPECT_EQ(countKeysInSlot(slot), 2u);
    // "a" was added second but is listed first, because 'a' (0x61) sorts before '{' (0x7B). A
    // limit of 1 therefore returns "a".
    EXPECT_EQ(keysIn(slot), (std::vector<std::string>{"a", "{a}zzz"}));
    EXPECT_EQ(keysIn(slot, 1), (std::vector<std::string>{"a"}));
    EXPECT_TRUE(keysIn(slot, 0).empty());
}

TEST_F(SlotIndexTest, AnEmptySlotListsNothingEvenWhenTheNextSlotHasKeys) {
    set("a");
    const unsigned int slot = slotOf("a");
    // The slot number is unsigned, so slot - 1 below would wrap around if "a" hashed to slot 0.
    ASSERT_GT(slot, 0u);
    EXPECT_EQ(countKeysInSlot(slot - 1), 0u);
    EXPECT_TRUE(keysIn(slot - 1).empty());
    EXPECT_EQ(delKeysInSlot(slot - 1), 0u);
    EXPECT_EQ(run(c, {"EXISTS", "a"}), ":1\r\n");
    // Even with a counter that drifted, the seek that lands on the next slot stops there.
    g_pserver->slot_keys->slots_keys_count[slot - 1] = 1;
    EXPECT_EQ(delKeysInSlot(slot - 1), 0u);
    // The counter was raised with no key behind it, so no deletion would bring it down again.
    g_pserver->slot_keys->slots_keys_count[slot - 1] = 0;
    EXPECT_EQ(run(c, {"EXISTS", "a"}), ":1\r\n");
}

TEST_F(SlotIndexTest, DeletingASlotsKeysLeavesOtherSlotsAlone) {
    for (const char *key : {"{t}1", "{t}2", "{t}3", "other"}) set(key);
    // The tag alone selects the slot, so "{t}" stands for all three tagged keys without being
    // stored itself.
    const unsigned int slot = slotOf("{t}");
    ASSERT_NE(slotOf("other"), slot);
    EXPECT_EQ(countKeysInSlot(slot), 3u);
    EXPECT_EQ(delKeysInSlot(slot), 3u);
    EXPECT_EQ(countKeysInSlot(slot), 0u);
    EXPECT_EQ(run(c, {"EXISTS", "{t}1", "{t}2", "{t}3"}), ":0\r\n");
    EXPECT_EQ(run(c, {"EXISTS", "other"}), ":1\r\n");
    EXPECT_EQ(countKeysInSlot(slotOf("other")), 1u);
}

TEST_F(SlotIndexTest, KeysAroundTheStackBufferSizeAreIndexedWhole) {
    for (size_t len : {1u, 61u, 62u, 63u, 64u, 300u}) {
        std::string key(len, 'k');
        // A distinct last byte makes a key whose end was lost or overwritten show up as different
        // text in the listing. At length 1 the key is simply "z".
        key.back() = 'z';
        set(key);
        EXPECT_EQ(countKeysInSlot(slotOf(key)), 1u) << len;
        EXPECT_EQ(keysIn(slotOf(key)), std::vector<std::string>{key}) << len;
        // Deleting before the next length is tried lets the tree size be checked against 0 each
        // time.
        run(c, {"DEL", key});
        EXPECT_EQ(countKeysInSlot(slotOf(key)), 0u) << len;
        EXPECT_EQ(raxSize(g_pserver->slot_keys->slots_to_keys), 0u) << len;
    }
}

// Every way a key leaves the keyspace leaves the index too.
TEST_F(SlotIndexTest, DeletesOfEachKindLeaveTheIndex) {
    const std::vector<std::vector<std::string>> deletes = {
        {"DEL", "k"}, {"UNLINK", "k"}, {"GETDEL", "k"}, {"RENAME", "k", "{k}2"},  // one slot: a cluster refuses two
    };
    for (const auto &cmd : deletes) {
        set("k");
        run(c, cmd);
        // RENAME leaves "{k}2" in the same slot, so one key remains there, and none after the
        // other commands. Comparing the counter with the listing covers both cases.
        const std::vector<std::string> left = keysIn(slotOf("k"));
        EXPECT_EQ(std::count(left.begin(), left.end(), "k"), 0) << cmd[0];
        EXPECT_EQ(countKeysInSlot(slotOf("k")), left.size()) << cmd[0];
        // Removes what RENAME created and does nothing after the other commands; the empty-tree
        // check below relies on it.
        run(c, {"DEL", "{k}2"});
    }
    EXPECT_EQ(raxSize(g_pserver->slot_keys->slots_to_keys), 0u);
}

TEST_F(SlotIndexTest, OverwritingAKeyHeldByASnapshotKeepsTheCountRight) {
    set("k");
    set("j");
    const quarvDbPersistentDataSnapshot *psnapshot = db->createSnapshot(getMvccTstamp(), false);
    // Tombstoned below and added again as new: the tree does not change, nor may the count.
    set("k");
    EXPECT_EQ(countKeysInSlot(slotOf("k")), 1u);
    // A key that only the snapshot shows, deleted lazily, leaves the index too.
    run(c, {"UNLINK", "j"});
    EXPECT_EQ(countKeysInSlot(slotOf("j")), 0u);
    run(c, {"DEL", "k"});
    EXPECT_EQ(countKeysInSlot(slotOf("k")), 0u);
    // The snapshot is still open and was taken while "k" existed, yet the index must not bring the
    // key back.
    EXPECT_EQ(delKeysInSlot(slotOf("k")), 0u);
    EXPECT_EQ(raxSize(g_pserver->slot_keys->slots_to_keys), 0u);
    // Ended only after the checks, so that all of them run with the snapshot in place.
    db->endSnapshot(psnapshot);
}

TEST_F(SlotIndexTest, AnIndexFlushedLazilyIsFreedOnTheLazyFreeThread) {
    for (int i = 0; i < 100; i++) set("key" + std::to_string(i));
    const size_t pending = lazyfreeGetPendingObjectsCount();
    const size_t freed = lazyfreeGetFreedObjectsCount();
    {
        // While the gate is in scope the 100 entries must stay pending, although the live index
        // already reads as empty. Once the scope ends both counters must have settled, with no
        // further wait here.
        LazyFreeGate gate;
        slotToKeyFlush(true);
        EXPECT_EQ(lazyfreeGetPendingObjectsCount(), pending + 100);
        EXPECT_EQ(raxSize(g_pserver->slot_keys->slots_to_keys), 0u);
        EXPECT_EQ(countKeysInSlot(slotOf("key1")), 0u);
    }
    EXPECT_EQ(lazyfreeGetPendingObjectsCount(), pending);
    EXPECT_EQ(lazyfreeGetFreedObjectsCount(), freed + 100);
    // The flush emptied only the index, so the 100 keys themselves are still in the database until
    // now.
    db->clear(false, nullptr);
}

TEST_F(SlotIndexTest, EmptyingDatabaseZeroEmptiesTheIndex) {
    for (bool fAsync : {false, true}) {
        for (int i = 0; i < 10; i++) set("key" + std::to_string(i));
        db->clear(fAsync, nullptr);
        EXPECT_EQ(raxSize(g_pserver->slot_keys->slots_to_keys), 0u) << fAsync;
        EXPECT_EQ(countKeysInSlot(slotOf("key1")), 0u) << fAsync;
        set("key1");
        // A counter that survived the clear would show here: with a stale 1 left over, adding the
        // key again would give 2.
        EXPECT_EQ(countKeysInSlot(slotOf("key1")), 1u) << fAsync;
        db->clear(false, nullptr);
    }
}

}  // namespace
