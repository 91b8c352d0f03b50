#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "db.h"
#include "defrag.h"
#include "dict.h"
#include "module.h"
#include "object.h"
#include "quicklist.h"
#include "replication.h"
#include "scripting.h"
#include "server.h"
#include "server_test_support.h"

namespace {

// Passes run with the switch that moves every allocation the walk reaches, so that every
// repointing runs here whatever the allocator says (the sanitizer builds give no hint).
class DefragTest : public KeyspaceTest {
protected:
    void SetUp() override {
        KeyspaceTest::SetUp();
        m_saved = Saved{cserver.active_defrag_enabled,   cserver.active_defrag_max_scan_fields,
                        cserver.active_defrag_cycle_min, cserver.active_defrag_cycle_max,
                        cserver.active_defrag_threshold_lower, cserver.active_defrag_threshold_upper,
                        cserver.active_defrag_ignore_bytes,    g_pserver->hz.load(),
                        g_pserver->list_max_ziplist_size,      g_pserver->stream_node_max_entries};
        activeDefragSetAlwaysMoveForTest(true);
        c = fake();
    }
    void TearDown() override {
        // Off, then one slice: a pass left half done forgets its position.
        cserver.active_defrag_enabled = 0;
        activeDefragCycle();
        activeDefragSetAlwaysMoveForTest(false);
        cserver.active_defrag_enabled = m_saved.enabled;
        cserver.active_defrag_max_scan_fields = m_saved.maxScanFields;
        cserver.active_defrag_cycle_min = m_saved.cycleMin;
        cserver.active_defrag_cycle_max = m_saved.cycleMax;
        cserver.active_defrag_threshold_lower = m_saved.lower;
        cserver.active_defrag_threshold_upper = m_saved.upper;
        cserver.active_defrag_ignore_bytes = m_saved.ignoreBytes;
        g_pserver->hz = m_saved.hz;
        g_pserver->list_max_ziplist_size = m_saved.listFill;
        g_pserver->stream_node_max_entries = m_saved.streamNodeEntries;
        g_pserver->active_defrag_running = 0;
        KeyspaceTest::TearDown();
    }

    void cmd(const std::vector<std::string> &args) {
        const std::string reply = run(c, args);
        ASSERT_FALSE(reply.empty()) << args[0];
        ASSERT_NE(reply[0], '-') << args[0] << ": " << reply;
    }
    // args, then `count` words prefix0, prefix1, ... in one command; pair "score" puts a score
    // before each, "value" a value after each.
    void bulk(std::vector<std::string> args, const std::string &prefix, int count, const char *pair = nullptr) {
        for (int i = 0; i < count; i++) {
            if (pair != nullptr && std::string(pair) == "score") args.push_back(std::to_string(i));
            args.push_back(prefix + std::to_string(i));
            if (pair != nullptr && std::string(pair) == "value") args.push_back("v" + std::to_string(i));
        }
        cmd(args);
    }

    // Every type and encoding, values that go on the later list (more than 1000 elements,
    // a list of 1500 nodes, a stream of 1250 nodes), keys with and without expiry, a member
    // expiry, a key too long to be shared, and a stream with consumer groups and pending
    // entries.
    void fillEveryType() {
        g_pserver->list_max_ziplist_size = 2;
        g_pserver->stream_node_max_entries = 2;
        cmd({"set", "str:int", "12345"});
        cmd({"set", "str:emb", "hello"});
        cmd({"set", "str:raw", std::string(80, 'r')});
        cmd({"set", "str:exp", "v", "ex", "100000"});
        cmd({"set", std::string(70000, 'K'), "long key", "ex", "100000"});
        cmd({"rpush", "list:small", "a", "b", "c"});
        bulk({"rpush", "list:long"}, "e", 3000);
        cmd({"expire", "list:long", "100000"});
        cmd({"sadd", "set:int", "1", "2", "3"});
        cmd({"sadd", "set:ht", "a", "b", "c"});
        bulk({"sadd", "set:big"}, "m", 1500);
        cmd({"expiremember", "set:ht", "b", "100000"});
        cmd({"zadd", "zset:zl", "1", "a", "2", "b"});
        bulk({"zadd", "zset:sl"}, "m", 300, "score");
        cmd({"expire", "zset:sl", "100000"});
        bulk({"zadd", "zset:big"}, "m", 1500, "score");
        cmd({"hset", "hash:zl", "f", "v"});
        bulk({"hset", "hash:ht"}, "f", 600, "value");
        bulk({"hset", "hash:big"}, "f", 1500, "value");
        cmd({"expire", "hash:big", "100000"});
        cmd({"tamzo.nhset", "nh.a.b", "1"});
        for (int i = 0; i < 2500; i++) cmd({"xadd", "stream", "*", "f", std::to_string(i)});
        cmd({"xadd", "stream:small", "*", "f", "v"});
        cmd({"xgroup", "create", "stream", "g1", "0"});
        cmd({"xgroup", "create", "stream", "g2", "$"});
        cmd({"xreadgroup", "group", "g1", "alice", "count", "300", "streams", "stream", ">"});
        cmd({"xreadgroup", "group", "g1", "bob", "count", "200", "streams", "stream", ">"});
        cmd({"expire", "stream", "100000"});
    }

    // Replies that walk the structures a digest does not cover: the skiplist both ways, the
    // pending entries by group and consumer.
    std::string structureReplies() {
        std::string all;
        for (const auto &args : std::vector<std::vector<std::string>>{
                 {"zrange", "zset:sl", "0", "-1", "withscores"},
                 {"zrevrange", "zset:big", "0", "-1", "withscores"},
                 {"zrank", "zset:big", "m777"},
                 {"xpending", "stream", "g1"},
                 {"lrange", "list:long", "0", "-1"},
                 {"smembers", "set:ht"}}) {
            all += run(c, args);
        }
        return all;
    }

    qobj *liveValue(const char *key) {
        sds k = sdsnew(key);
        auto *o = static_cast<qobj *>(dictFetchValue(db->dictUnsafeKeyOnly(), k));
        sdsfree(k);
        return o;
    }

    std::map<std::string, const void *> keyPointers() {
        std::map<std::string, const void *> ptrs;
        dictIterator *di = dictGetIterator(db->dictUnsafeKeyOnly());
        while (dictEntry *de = dictNext(di)) {
            const sds key = static_cast<sds>(dictGetKey(de));
            ptrs[std::string(key, sdslen(key))] = key;
        }
        dictReleaseIterator(di);
        return ptrs;
    }

    // Runs slices until the pass ends; false when it never does.
    bool runPass(int cpu = 25) {
        cserver.active_defrag_enabled = 1;
        g_pserver->active_defrag_running = cpu;
        for (int slice = 0; slice < 1000000; slice++) {
            activeDefragCycle();
            if (g_pserver->active_defrag_running == 0) return true;
        }
        return false;
    }

    client *c = nullptr;

private:
    struct Saved {
        int enabled;
        unsigned long maxScanFields;
        int cycleMin, cycleMax, lower, upper;
        size_t ignoreBytes;
        int hz;
        int listFill;
        long long streamNodeEntries;
    } m_saved{};
};

TEST_F(DefragTest, APassMovesEveryKeyAndValueAndChangesNoValue) {
    fillEveryType();
    const std::string digest = run(c, {"debug", "digest"});
    const std::string replies = structureReplies();
    const auto before = keyPointers();
    const long long hits = g_pserver->stat_active_defrag_hits;

    ASSERT_TRUE(runPass());

    EXPECT_EQ(run(c, {"debug", "digest"}), digest);
    EXPECT_EQ(structureReplies(), replies);
    EXPECT_GT(g_pserver->stat_active_defrag_hits, hits);
    const auto after = keyPointers();
    ASSERT_EQ(after.size(), before.size());
    for (const auto &[key, ptr] : after) EXPECT_NE(ptr, before.at(key)) << key.substr(0, 20) << " kept its string";

    // Each key with an expiry has exactly one expire entry, on the key's string as it is now
    // (by text for the key too long to share its string).
    {
        std::unique_lock<fastlock> ul(g_expireLock);
        expireset *setexpire = db->setexpireUnsafe();
        size_t volatileKeys = 0;
        dictIterator *di = dictGetIterator(db->dictUnsafeKeyOnly());
        while (dictEntry *de = dictNext(di)) {
            const sds key = static_cast<sds>(dictGetKey(de));
            if (!static_cast<qobj *>(dictGetVal(de))->FExpires()) continue;
            volatileKeys++;
            auto itr = setexpire->find(sdsview(key));
            ASSERT_NE(itr, setexpire->end()) << key;
            if (sdslen(key) <= SDS_MAX_SHARED_LEN)
                EXPECT_EQ(itr->key(), key) << key;
            else
                EXPECT_EQ(std::string(itr->key()), std::string(key, sdslen(key)));
        }
        dictReleaseIterator(di);
        EXPECT_EQ(volatileKeys, 7u);
        EXPECT_EQ(setexpire->size(), volatileKeys);
    }
    EXPECT_EQ(listLength(db->defrag_later), 0u);

    // The moved structures keep working: pending entries acknowledged through both trees,
    // members and elements added and removed, a member expiry cleared.
    EXPECT_EQ(run(c, {"xack", "stream", "g1", "0-0"}), ":0\r\n");
    cmd({"xautoclaim", "stream", "g1", "carol", "0", "0", "count", "50"});
    cmd({"xgroup", "delconsumer", "stream", "g1", "alice"});
    // alice's 300 less the 50 carol claimed leave with her.
    EXPECT_EQ(run(c, {"xpending", "stream", "g1"}).substr(0, 10), "*4\r\n:250\r\n");
    cmd({"zadd", "zset:big", "-1", "first"});
    EXPECT_EQ(run(c, {"zrange", "zset:big", "0", "0"}), "*1\r\n$5\r\nfirst\r\n");
    cmd({"zrem", "zset:big", "m1499"});
    EXPECT_EQ(run(c, {"zrevrange", "zset:big", "0", "0"}), "*1\r\n$5\r\nm1498\r\n");
    cmd({"lpop", "list:long"});
    cmd({"rpush", "list:long", "z"});
    cmd({"hdel", "hash:big", "f3"});
    cmd({"srem", "set:ht", "b"});
    EXPECT_EQ(run(c, {"del", "str:exp", "list:long", "set:ht"}), ":3\r\n");
}

// With active replication each object has its MVCC stamp in front of it: a move takes the
// whole allocation, so the moved value keeps its stamp and its contents.
TEST_F(DefragTest, AMovedValueKeepsItsMvccStamp) {
    const int fActiveSaved = g_pserver->fActiveReplica;
    g_pserver->fActiveReplica = 1;  // every object of the test is made and freed with it on
    const std::vector<std::vector<std::string>> writes = {
        {"set", "str:raw", std::string(80, 'r')}, {"set", "str:emb", "hello"}, {"set", "str:int", "12345"},
        {"rpush", "list", "a", "b"},              {"sadd", "set", "a", "b"},   {"hset", "hash", "f", "v"},
    };
    for (const auto &args : writes) cmd(args);
    const std::string digest = run(c, {"debug", "digest"});
    std::map<std::string, std::pair<const qobj *, uint64_t>> before;
    uint64_t stamp = 0x1000;
    for (const auto &args : writes) {
        qobj *val = liveValue(args[1].c_str());
        setMvccTstamp(val, ++stamp);
        before[args[1]] = {val, stamp};
    }
    ASSERT_TRUE(runPass());
    for (const auto &[name, entry] : before) {
        SCOPED_TRACE(name);
        const qobj *val = liveValue(name.c_str());
        EXPECT_NE(val, entry.first) << "not moved";
        EXPECT_EQ(mvccFromObj(val), entry.second);
    }
    EXPECT_EQ(run(c, {"debug", "digest"}), digest);
    emptyDatabases();
    g_pserver->fActiveReplica = fActiveSaved;
}

TEST_F(DefragTest, AKeyStringASnapshotHoldsStaysWhereItIs) {
    cmd({"set", "held", "v", "ex", "100000"});
    cmd({"set", "plain", "v"});
    const quarvDbPersistentDataSnapshot *snapshot = db->createSnapshot(getMvccTstamp(), false);
    ASSERT_NE(snapshot, nullptr);
    // Changed after the snapshot: the live copy shares its key string with the snapshot's
    // entry and the tombstone. A key made after the snapshot has no other holder.
    cmd({"append", "held", "x"});
    cmd({"set", "fresh", "v", "ex", "100000"});
    const auto before = keyPointers();
    ASSERT_EQ(before.size(), 2u) << "only the changed and the new key are live";

    ASSERT_TRUE(runPass());

    const auto after = keyPointers();
    EXPECT_EQ(after.at("held"), before.at("held"));
    EXPECT_NE(after.at("fresh"), before.at("fresh"));
    db->endSnapshot(snapshot);
    EXPECT_EQ(run(c, {"get", "held"}), "$2\r\nvx\r\n");
    EXPECT_EQ(run(c, {"get", "plain"}), "$1\r\nv\r\n");
    EXPECT_NE(run(c, {"ttl", "held"}), ":-1\r\n");
    EXPECT_EQ(run(c, {"get", "fresh"}), "$1\r\nv\r\n");
}

// Slices of 20 us (1 % of a 500 Hz tick) cannot finish a list of 20000 nodes or a hash of
// 5000 fields in one go, so the later list is seen mid-work.
// A module value: a row of separately allocated items, which its type's defrag method moves,
// a slice at a time when it has a cursor.
struct ModRow {
    std::vector<char *> items;
};
int s_modDefragCalls = 0, s_modIncrementalCalls = 0;
void modFree(void *v) {
    auto *row = static_cast<ModRow *>(v);
    for (char *p : row->items) zfree(p);
    delete row;
}
size_t modEffort(qobj *, const void *v) { return static_cast<const ModRow *>(v)->items.size(); }
int modDefrag(QuarvModuleDefragCtx *ctx, qobj *, void **v) {
    auto *row = static_cast<ModRow *>(*v);
    s_modDefragCalls++;
    unsigned long at = 0;
    const bool fIncremental = QM_DefragCursorGet(ctx, &at) == QUARVMODULE_OK;
    if (fIncremental) s_modIncrementalCalls++;
    for (; at < row->items.size(); at++) {
        if (void *moved = QM_DefragAlloc(ctx, row->items[at])) row->items[at] = static_cast<char *>(moved);
        if (fIncremental && at + 1 < row->items.size() && QM_DefragShouldStop(ctx)) {
            QM_DefragCursorSet(ctx, at + 1);
            return 1;
        }
    }
    return 0;
}

TEST_F(DefragTest, ModuleValuesMoveAtOnceOrOnTheLaterListThroughTheirType) {
    QuarvModuleType mt{};
    mt.free = modFree;
    mt.free_effort = modEffort;
    mt.defrag = modDefrag;
    std::map<std::string, std::vector<std::string>> texts;
    std::map<std::string, std::vector<const void *>> before;
    for (const auto &[key, count] : {std::pair<std::string, int>{"mod:small", 10}, {"mod:big", 50000}}) {
        auto *row = new ModRow;
        for (int i = 0; i < count; i++) {
            const std::string text = key + ":" + std::to_string(i);
            char *p = static_cast<char *>(zmalloc(text.size() + 1));
            memcpy(p, text.c_str(), text.size() + 1);
            row->items.push_back(p);
            texts[key].push_back(text);
            before[key].push_back(p);
        }
        qobj *keyobj = createStringObject(key.data(), key.size());
        qobj *val = createModuleObject(&mt, row);
        dbAdd(db, keyobj, val);
        decrRefCount(keyobj);
    }
    g_pserver->hz = 500;
    s_modDefragCalls = s_modIncrementalCalls = 0;
    ASSERT_TRUE(runPass(1));
    // The small one at once; the big one (above active-defrag-max-scan-fields) in several
    // slices of the later list.
    EXPECT_GT(s_modIncrementalCalls, 1);
    EXPECT_EQ(s_modDefragCalls, 1 + s_modIncrementalCalls);
    EXPECT_EQ(listLength(db->defrag_later), 0u);
    for (const auto &[key, want] : texts) {
        const auto *row = static_cast<ModRow *>(static_cast<moduleValue *>(liveValue(key.c_str())->m_ptr)->value);
        ASSERT_EQ(row->items.size(), want.size());
        for (size_t i = 0; i < want.size(); i++) {
            EXPECT_EQ(std::string(row->items[i]), want[i]);
            EXPECT_NE(static_cast<const void *>(row->items[i]), before[key][i]) << key << " item " << i;
        }
    }
    EXPECT_EQ(run(c, {"del", "mod:small", "mod:big"}), ":2\r\n");
}

TEST_F(DefragTest, LaterWorkSpansSlicesAndKeepsItsBookmarkOnlyWhileWorkRemains) {
    g_pserver->list_max_ziplist_size = 1;
    bulk({"rpush", "list"}, "e", 20000);
    const std::string digest = run(c, {"debug", "digest"});
    g_pserver->hz = 500;
    cserver.active_defrag_enabled = 1;
    g_pserver->active_defrag_running = 1;
    bool fSeenBookmark = false;
    int slices = 0;
    while (g_pserver->active_defrag_running != 0 && slices < 1000000) {
        activeDefragCycle();
        slices++;
        qobj *o = liveValue("list");
        if (quicklistBookmarkFind(static_cast<quicklist *>(o->m_ptr), "_AD") != nullptr) {
            fSeenBookmark = true;
            EXPECT_EQ(listLength(db->defrag_later), 1u) << "a bookmark without work left";
        }
    }
    EXPECT_EQ(g_pserver->active_defrag_running, 0);
    EXPECT_TRUE(fSeenBookmark);
    EXPECT_GT(slices, 2);
    qobj *o = liveValue("list");
    EXPECT_EQ(quicklistBookmarkFind(static_cast<quicklist *>(o->m_ptr), "_AD"), nullptr);
    EXPECT_EQ(listLength(db->defrag_later), 0u);
    EXPECT_EQ(run(c, {"debug", "digest"}), digest);
}

TEST_F(DefragTest, TurningItOffMidPassEmptiesTheLaterList) {
    bulk({"hset", "hash"}, "f", 5000, "value");
    g_pserver->list_max_ziplist_size = 1;
    bulk({"rpush", "list"}, "e", 20000);
    const std::string digest = run(c, {"debug", "digest"});
    g_pserver->hz = 500;
    cserver.active_defrag_enabled = 1;
    g_pserver->active_defrag_running = 1;
    auto bookmark = [&] { return quicklistBookmarkFind(static_cast<quicklist *>(liveValue("list")->m_ptr), "_AD"); };
    for (int slice = 0; slice < 1000000 && bookmark() == nullptr; slice++) activeDefragCycle();
    ASSERT_NE(bookmark(), nullptr);
    ASSERT_GE(listLength(db->defrag_later), 1u);

    cserver.active_defrag_enabled = 0;
    activeDefragCycle();
    EXPECT_EQ(listLength(db->defrag_later), 0u);
    EXPECT_EQ(bookmark(), nullptr);
    EXPECT_EQ(g_pserver->active_defrag_running, 0);

    // The next pass starts over and finishes.
    ASSERT_TRUE(runPass());
    EXPECT_EQ(listLength(db->defrag_later), 0u);
    EXPECT_EQ(run(c, {"debug", "digest"}), digest);
}

TEST_F(DefragTest, TheCpuShareFollowsTheFragmentation) {
    cserver.active_defrag_cycle_min = 1;
    cserver.active_defrag_cycle_max = 25;
    cserver.active_defrag_threshold_lower = 10;
    cserver.active_defrag_threshold_upper = 100;
    cserver.active_defrag_ignore_bytes = 100 * 1024 * 1024;
    const size_t kMB = 1024 * 1024;
    struct Case {
        int running;
        float pct;
        size_t bytes;
        int expected;
    } cases[] = {
        {0, 9, 200 * kMB, 0},    // below the lower threshold: nothing starts
        {0, 55, 200 * kMB, 13},  // 1 + 45 * 24 / 90
        {0, 55, 50 * kMB, 0},    // too few bytes to bother
        {0, 400, 200 * kMB, 25}, // above the upper threshold: the most
        {20, 55, 200 * kMB, 20}, // a running pass never slows down
        {5, 9, 1 * kMB, 5},      // nor stops on a recomputation
    };
    for (const Case &t : cases) {
        g_pserver->active_defrag_running = t.running;
        computeDefragCyclesFrom(t.pct, t.bytes);
        EXPECT_EQ(g_pserver->active_defrag_running, t.expected) << t.pct << "% running " << t.running;
    }
}

TEST_F(DefragTest, APassMovesTheScriptCachesAndTheDigestsTheirTableAndListShare) {
    if (g_pserver->lua == nullptr) scriptingInit(1);
    if (g_pserver->repl_scriptcache_dict == nullptr) replicationScriptCacheInit();
    std::vector<std::string> digests;
    for (int i = 0; i < 3; i++) {
        const std::string reply = run(c, {"script", "load", "return " + std::to_string(i * 7)});
        ASSERT_EQ(reply.substr(0, 4), "$40\r") << reply;
        digests.push_back(reply.substr(5, 40));
        sds digest = sdsnew(digests.back().c_str());
        replicationScriptCacheAdd(digest);
        sdsfree(digest);
    }
    // The tables hash by sds length.
    auto find = [](dict *d, const std::string &digest) {
        sds key = sdsnewlen(digest.data(), digest.size());
        dictEntry *de = dictFind(d, key);
        sdsfree(key);
        return de;
    };
    std::map<std::string, std::pair<const void *, const void *>> before;
    for (const std::string &digest : digests) {
        dictEntry *de = find(g_pserver->lua_scripts, digest);
        ASSERT_NE(de, nullptr);
        before[digest] = {dictGetKey(de), dictGetKey(find(g_pserver->repl_scriptcache_dict, digest))};
    }

    ASSERT_TRUE(runPass());

    for (size_t i = 0; i < digests.size(); i++) {
        const std::string &digest = digests[i];
        dictEntry *de = find(g_pserver->lua_scripts, digest);
        ASSERT_NE(de, nullptr);
        EXPECT_NE(dictGetKey(de), before[digest].first) << "the script's digest stayed";
        EXPECT_EQ(std::string(szFromObj(static_cast<qobj *>(dictGetVal(de)))), "return " + std::to_string(i * 7));
        EXPECT_EQ(run(c, {"evalsha", digest, "0"}), ":" + std::to_string(i * 7) + "\r\n");
        dictEntry *cached = find(g_pserver->repl_scriptcache_dict, digest);
        ASSERT_NE(cached, nullptr);
        EXPECT_NE(dictGetKey(cached), before[digest].second) << "the replicated digest stayed";
    }
    // The list and the table name the same strings, as they are now.
    listIter li;
    listRewind(g_pserver->repl_scriptcache_fifo, &li);
    while (listNode *ln = listNext(&li)) {
        const sds digest = static_cast<sds>(listNodeValue(ln));
        EXPECT_EQ(dictGetKey(dictFind(g_pserver->repl_scriptcache_dict, digest)), digest);
    }
    run(c, {"script", "flush"});
    replicationScriptCacheFlush();
}

}  // namespace
