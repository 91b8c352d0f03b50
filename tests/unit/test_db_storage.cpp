// A database in front of a storage provider: which changes reach the provider and with which
// "replaces" flag, a writeback flush written later from a snapshot while keys are deleted, key
// prefetch from the provider racing a deletion or meeting an expired record, a single key
// written straight to the provider, and the keys a provider already holds when it is attached.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "dumprestore.h"
#include "networking.h"
#include "process.h"
#include "qdb.h"
#include "server.h"
#include "server_test_support.h"
#include "slotindex.h"
#include "snapshot.h"
#include "storagecache.h"
#include "storedform.h"
#include "teststorage.h"

namespace {

// The test provider's store, recording every write and whether its "replaces" flag told the
// truth; retrieve may run a hook first.
class RecordingStore : public TestStorageProvider {
public:
    RecordingStore() : TestStorageProvider(false) {}
    void insert(const char *key, size_t cchKey, void *data, size_t cb, bool fOverwrite) override {
        bool fPresent = false;
        TestStorageProvider::retrieve(key, cchKey, [&](const char *, size_t, const void *, size_t) { fPresent = true; });
        if (fPresent != fOverwrite) ++cwrongFlag;
        writes.emplace_back(std::string(key, cchKey), fOverwrite);
        TestStorageProvider::insert(key, cchKey, data, cb, fOverwrite);
        if (hookInserted) hookInserted(std::string(key, cchKey));
    }
    void retrieve(const char *key, size_t cchKey, callbackSingle fn) const override {
        if (hookRetrieve) hookRetrieve(std::string(key, cchKey));
        TestStorageProvider::retrieve(key, cchKey, fn);
    }
    std::set<std::string> keys() const {
        std::set<std::string> s;
        enumerate([&](const char *k, size_t cch, const void *, size_t) {
            s.emplace(k, cch);
            return true;
        });
        return s;
    }

    std::vector<std::pair<std::string, bool>> writes;
    std::atomic<int> cwrongFlag{0};
    std::function<void(const std::string &)> hookRetrieve;
    // Runs on the writing thread, after the record is stored.
    std::function<void(const std::string &)> hookInserted;
};

class RecordingFactory : public TestStorageFactory {
public:
    IStorage *create(int, key_load_iterator, void *) override {
        last = new RecordingStore();
        return last;
    }
    RecordingStore *last = nullptr;
};

class DbStorageTest : public KeyspaceTest {
protected:
    void SetUp() override {
        KeyspaceTest::SetUp();
        setStoredPayloadCodec({appendDumpPayload, readDumpPayload});
        g_pserver->m_pstorageFactory = &m_factory;
        db->storageProviderInitialize();
        store = m_factory.last;
        c = fake();
    }
    void TearDown() override {
        db->clear(false, nullptr);
        // Read before the database lets go of the store, which frees it.
        EXPECT_EQ(store->cwrongFlag.load(), 0) << "a write's replaces flag disagreed with the store";
        db->storageProviderDelete();
        g_pserver->m_pstorageFactory = nullptr;
        KeyspaceTest::TearDown();
    }

    // One event-loop iteration in writethrough mode: the wake, the commands, the flush.
    void iteration(const std::vector<std::vector<std::string>> &commands) {
        db->trackChanges(false);
        for (const auto &args : commands) run(c, args);
        if (db->processChanges(false)) db->commitChanges();
    }
    bool inMemory(const char *sz) {
        sds k = sdsnew(sz);
        const bool f = static_cast<bool>(db->find_cached_threadsafe(k));
        sdsfree(k);
        return f;
    }
    // Prefetches args' keys as a thread about to take the global lock does.
    size_t prefetch(const std::vector<std::string> &keys) {
        ArgVector argv(keys);
        aeReleaseLock();
        serverTL->gcEpoch = gcStartEpoch();
        size_t n;
        {
            std::lock_guard<fastlock> lock(c->lock);
            KeyWarmBatch batch;
            n = db->prefetchKeysAsync(argv.argv(), argv.argc(), batch, &c->lock);
        }
        gcEndEpoch(serverTL->gcEpoch, false);
        aeAcquireLock();
        return n;
    }

    RecordingStore *store = nullptr;
    client *c = nullptr;

private:
    RecordingFactory m_factory;
};

TEST_F(DbStorageTest, SetTwiceInOneIterationWritesOneNewRecord) {
    iteration({{"SET", "k", "a"}, {"SET", "k", "b"}});
    ASSERT_EQ(store->writes.size(), 1u);
    EXPECT_EQ(store->writes[0], std::make_pair(std::string("k"), false));
    iteration({{"APPEND", "k", "c"}});
    ASSERT_EQ(store->writes.size(), 2u);
    EXPECT_TRUE(store->writes[1].second);
    db->removeAllCachedValues();
    EXPECT_FALSE(inMemory("k"));
    EXPECT_EQ(run(c, {"GET", "k"}), "$2\r\nbc\r\n");
}

TEST_F(DbStorageTest, SetThenDeleteWritesNothingAndIsNotCounted) {
    db->trackChanges(false);
    run(c, {"SET", "k", "a"});
    EXPECT_EQ(db->size(), 1u);
    run(c, {"DEL", "k"});
    EXPECT_EQ(db->size(), 0u);
    if (db->processChanges(false)) db->commitChanges();
    EXPECT_TRUE(store->writes.empty());
    EXPECT_EQ(store->count(), 0u);
}

TEST_F(DbStorageTest, FlushdbThenSetsLeaveExactlyTheLiveKeys) {
    iteration({{"SET", "a", "1"}, {"SET", "b", "2"}});
    EXPECT_EQ(store->keys(), (std::set<std::string>{"a", "b"}));
    iteration({{"FLUSHDB"}, {"SET", "c", "3"}, {"SET", "d", "4"}});
    EXPECT_EQ(store->keys(), (std::set<std::string>{"c", "d"}));
    EXPECT_EQ(db->size(), 2u);
}

TEST_F(DbStorageTest, NestedHashStaysInMemoryAndIsCounted) {
    iteration({{"TAMZO.NHSET", "nh.a", "1"}, {"SET", "s", "v"}});
    EXPECT_EQ(store->keys(), (std::set<std::string>{"s"}));
    db->removeAllCachedValues();
    EXPECT_EQ(db->size(), 2u);
    EXPECT_TRUE(inMemory("nh"));
    // A string in its place is new to the provider.
    iteration({{"SET", "nh", "now a string"}});
    EXPECT_EQ(store->keys(), (std::set<std::string>{"s", "nh"}));
    EXPECT_EQ(db->size(), 2u);
}

// A writeback flush hands its change set to a later commit, written from a snapshot; a key
// deleted meanwhile must not be written back, whichever comes first.
TEST_F(DbStorageTest, DeferredFlushNeverWritesADeletedKeyBack) {
    db->trackChanges(false);
    for (int i = 0; i < 150; i++) run(c, {"SET", "k" + std::to_string(i), "v"});
    ASSERT_TRUE(db->processChanges(true));
    db->trackChanges(false);
    run(c, {"DEL", "k5"});
    EXPECT_EQ(db->size(), 149u);
    const quarvDbPersistentDataSnapshot *psnapshot = nullptr;
    db->commitChanges(&psnapshot);
    ASSERT_NE(psnapshot, nullptr);
    db->endSnapshot(psnapshot);
    db->finishStorageFlush();
    run(c, {"DEL", "k6"});
    if (db->processChanges(false)) db->commitChanges();
    EXPECT_EQ(store->count(), 148u);
    EXPECT_EQ(store->keys().count("k5"), 0u);
    EXPECT_EQ(store->keys().count("k6"), 0u);
    db->removeAllCachedValues();
    EXPECT_EQ(run(c, {"EXISTS", "k5", "k6", "k7"}), ":1\r\n");
    EXPECT_EQ(db->size(), 148u);
}

// A key a deferred flush is still writing is overwritten while the flush's snapshot holds it:
// the overwrite is an update, not a new key, once that flush is done.
TEST_F(DbStorageTest, OverwriteDuringADeferredFlushIsAnUpdate) {
    db->trackChanges(false);
    for (int i = 0; i < 150; i++) run(c, {"SET", "k" + std::to_string(i), "v"});
    ASSERT_TRUE(db->processChanges(true));
    db->trackChanges(false);
    run(c, {"SET", "k1", "w"});
    const quarvDbPersistentDataSnapshot *psnapshot = nullptr;
    db->commitChanges(&psnapshot);
    ASSERT_NE(psnapshot, nullptr);
    db->endSnapshot(psnapshot);
    db->finishStorageFlush();
    ASSERT_TRUE(db->processChanges(false));
    db->commitChanges();
    EXPECT_EQ(store->writes.back(), std::make_pair(std::string("k1"), true));
    EXPECT_EQ(db->size(), 150u);
}

// DBSIZE while a deferred commit writes: a new key just stored is not yet off the count of
// new keys being written, and must still be counted once.
TEST_F(DbStorageTest, SizeDuringADeferredCommitCountsEachKeyOnce) {
    db->trackChanges(false);
    for (int i = 0; i < 150; i++) run(c, {"SET", "k" + std::to_string(i), "v"});
    ASSERT_TRUE(db->processChanges(true));
    std::atomic<bool> fStored{false};
    store->hookInserted = [&](const std::string &) {
        if (fStored.exchange(true)) return;
        // Long enough for the reader below to look inside this window.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    const quarvDbPersistentDataSnapshot *psnapshot = nullptr;
    std::thread committer([&] { db->commitChanges(&psnapshot); });
    while (!fStored) std::this_thread::yield();
    EXPECT_EQ(db->size(), 150u);
    committer.join();
    store->hookInserted = nullptr;
    db->endSnapshot(psnapshot);
    db->finishStorageFlush();
    EXPECT_EQ(db->size(), 150u);
}

// FLUSHDB CACHE waits for a pending deferred commit instead of meeting it half written.
TEST_F(DbStorageTest, DroppingTheCacheWaitsForADeferredCommit) {
    db->trackChanges(false);
    for (int i = 0; i < 150; i++) run(c, {"SET", "k" + std::to_string(i), "v"});
    ASSERT_TRUE(db->processChanges(true));
    db->trackChanges(false);
    run(c, {"SET", "late", "v"});
    const quarvDbPersistentDataSnapshot *psnapshot = nullptr;
    std::thread committer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        db->commitChanges(&psnapshot);
    });
    db->removeAllCachedValues();
    committer.join();
    // The flush's snapshot still holds every value it wrote: none may stay cached through it,
    // nor come back when it ends.
    EXPECT_EQ(db->size(true), 0u);
    db->endSnapshot(psnapshot);
    EXPECT_EQ(db->size(true), 0u);
    EXPECT_FALSE(inMemory("k1"));
    EXPECT_EQ(store->count(), 151u);
    EXPECT_EQ(db->size(), 151u);
    EXPECT_EQ(run(c, {"GET", "k149"}), "$1\r\nv\r\n");
    if (db->processChanges(false)) db->commitChanges();
}

// Keys written or deleted after the cache was dropped under a live snapshot: the snapshot's
// end brings back neither an old value nor a deleted key.
TEST_F(DbStorageTest, ChangesAfterDroppingTheCacheUnderASnapshotSurviveItsEnd) {
    iteration({{"SET", "a", "1"}, {"SET", "b", "2"}, {"SET", "c", "3"}});
    const quarvDbPersistentDataSnapshot *psnapshot = db->createSnapshot(getMvccTstamp(), false);
    ASSERT_NE(psnapshot, nullptr);
    db->removeAllCachedValues();
    EXPECT_EQ(db->size(true), 0u);
    iteration({{"DEL", "a"}, {"SET", "b", "new"}});
    EXPECT_TRUE(db->FKeyChangedAbove(psnapshot, "c"));
    db->endSnapshot(psnapshot);
    EXPECT_EQ(store->keys(), (std::set<std::string>{"b", "c"}));
    EXPECT_EQ(run(c, {"EXISTS", "a"}), ":0\r\n");
    EXPECT_EQ(run(c, {"GET", "b"}), "$3\r\nnew\r\n");
    EXPECT_EQ(run(c, {"GET", "c"}), "$1\r\n3\r\n");
    EXPECT_EQ(db->size(), 2u);
}

TEST_F(DbStorageTest, PrefetchBringsProviderOnlyKeysIn) {
    iteration({{"SET", "a", "1"}, {"SET", "b", "2"}});
    db->removeAllCachedValues();
    EXPECT_EQ(prefetch({"a", "b", "nope"}), 2u);
    EXPECT_TRUE(inMemory("a"));
    EXPECT_TRUE(inMemory("b"));
    const long long hits = g_pserver->stat_storage_provider_read_hits;
    EXPECT_EQ(run(c, {"GET", "a"}), "$1\r\n1\r\n");
    EXPECT_EQ(g_pserver->stat_storage_provider_read_hits, hits);
}

TEST_F(DbStorageTest, PrefetchDoesNotBringBackAKeyDeletedMeanwhile) {
    iteration({{"SET", "a", "1"}, {"SET", "b", "2"}});
    db->removeAllCachedValues();
    // Another thread deletes "a" between the unlocked provider reads and the insertion.
    bool fDeleted = false;
    store->hookRetrieve = [&](const std::string &key) {
        if (key != "b" || fDeleted) return;
        fDeleted = true;
        aeAcquireLock();
        db->trackChanges(false);
        qobj *k = createStringObject("a", 1);
        dbSyncDelete(db, k);
        decrRefCount(k);
        if (db->processChanges(false)) db->commitChanges();
        aeReleaseLock();
    };
    prefetch({"a", "b"});
    store->hookRetrieve = nullptr;
    ASSERT_TRUE(fDeleted);
    EXPECT_FALSE(inMemory("a"));
    EXPECT_EQ(run(c, {"EXISTS", "a"}), ":0\r\n");
    EXPECT_EQ(run(c, {"GET", "b"}), "$1\r\n2\r\n");
    EXPECT_EQ(db->size(), 1u);
}

TEST_F(DbStorageTest, PrefetchSkipsAnExpiredKeyAndInsertsTheNext) {
    // Records written straight into the provider, as a previous run would have left them.
    qobj *v = createStringObject("v", 1);
    sds a = sdsnew("a"), b = sdsnew("b");
    expireEntry past(a, nullptr, mstime() - 1000);
    sds recA = serializeStoredRecord(&past, v);
    sds recB = serializeStoredRecord(nullptr, v);
    store->TestStorageProvider::insert(a, 1, recA, sdslen(recA), false);
    store->TestStorageProvider::insert(b, 1, recB, sdslen(recB), false);
    EXPECT_EQ(prefetch({"a", "b"}), 1u);
    EXPECT_FALSE(inMemory("a"));
    EXPECT_TRUE(inMemory("b"));
    sdsfree(recA);
    sdsfree(recB);
    sdsfree(a);
    sdsfree(b);
    decrRefCount(v);
}

TEST_F(DbStorageTest, StoreKeyWritesTheValueWithTheKeysExpiryAndItsFlag) {
    run(c, {"SET", "k", "old", "PX", "100000"});
    sds k = sdsnew("k");
    ASSERT_TRUE(db->storeKey(k, str("new"), false));
    ASSERT_TRUE(db->storeKey(k, str("newer"), true));
    EXPECT_EQ(store->writes, (std::vector<std::pair<std::string, bool>>{{"k", false}, {"k", true}}));
    std::unique_ptr<expireEntry> spexpire;
    qobj *o = nullptr;
    store->retrieve(k, sdslen(k), [&](const char *key, size_t, const void *data, size_t cb) {
        o = deserializeStoredRecord(key, data, cb, &spexpire);
    });
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(std::string(szFromObj(o), sdslen(szFromObj(o))), "newer");
    ASSERT_NE(spexpire, nullptr);
    EXPECT_GT(spexpire->when(), mstime());
    decrRefCount(o);
    sdsfree(k);
}

TEST_F(DbStorageTest, StoreKeyWritesNothingForAValueWithNoStoredForm) {
    run(c, {"TAMZO.NHSET", "nh.a", "1"});
    sds k = sdsnew("nh");
    dict_iter itr = db->find_cached_threadsafe(k);
    ASSERT_TRUE(static_cast<bool>(itr));
    EXPECT_FALSE(db->storeKey(k, static_cast<const qobj *>(itr.val()), false));
    EXPECT_TRUE(store->writes.empty());
    sdsfree(k);
}

// A provider that already holds keys when a database attaches it, and reports each one through
// the load callback as a persistent store does at start-up.
class PreloadedFactory : public TestStorageFactory {
public:
    IStorage *create(int, key_load_iterator itr, void *privdata) override {
        auto *pstore = new TestStorageProvider(false);
        qobj *v = createStringObject("v", 1);
        sds rec = serializeStoredRecord(nullptr, v);
        for (const std::string &k : keys) {
            pstore->insert(k.data(), k.size(), rec, sdslen(rec), false);
            itr(k.data(), k.size(), privdata);
        }
        sdsfree(rec);
        decrRefCount(v);
        return pstore;
    }
    std::vector<std::string> keys{"a", "b{tag}", "c{tag}"};
};

struct KeyEvent {
    int type;
    std::string event, key;
    int dbid;
    bool operator<(const KeyEvent &o) const {
        return std::tie(type, event, key, dbid) < std::tie(o.type, o.event, o.key, o.dbid);
    }
    bool operator==(const KeyEvent &o) const = default;
};
std::set<KeyEvent> g_keyEvents;
void recordKeyEvent(int type, const char *event, qobj *key, int dbid) {
    g_keyEvents.insert({type, event, std::string(szFromObj(key), sdslen(szFromObj(key))), dbid});
}
const keyspaceListener c_recordingListener = {
    .keyModified = nullptr,
    .dbEmptying = nullptr,
    .flushing = nullptr,
    .dbsSwapping = nullptr,
    .keyReady = nullptr,
    .flushStarting = nullptr,
    .flushEnded = nullptr,
    .dbsSwapped = nullptr,
    .keyEvent = recordKeyEvent,
};

struct AttachCase {
    bool fCluster;
    int idb;
};

class StorageAttachTest : public KeyspaceTest, public ::testing::WithParamInterface<AttachCase> {
protected:
    void SetUp() override {
        KeyspaceTest::SetUp();
        setStoredPayloadCodec({appendDumpPayload, readDumpPayload});
        g_pserver->slot_keys = new slotKeyIndex();
        slotToKeyFlush(false);
        g_pserver->cluster_enabled = GetParam().fCluster;
        g_keyEvents.clear();
        registerKeyspaceListener(&c_recordingListener);
        g_pserver->m_pstorageFactory = &m_factory;
        dbAttached = g_pserver->db[GetParam().idb];
        dbAttached->storageProviderInitialize();
    }
    void TearDown() override {
        dbAttached->clear(false, nullptr);
        dbAttached->storageProviderDelete();
        g_pserver->m_pstorageFactory = nullptr;
        unregisterKeyspaceListener(&c_recordingListener);
        g_pserver->cluster_enabled = 0;
        raxFree(g_pserver->slot_keys->slots_to_keys);
        delete g_pserver->slot_keys;
        g_pserver->slot_keys = nullptr;
        KeyspaceTest::TearDown();
    }

    PreloadedFactory m_factory;
    quarvDb *dbAttached = nullptr;
};

TEST_P(StorageAttachTest, EveryHeldKeyIsAnnouncedAsLoadedAndIndexedInClusterMode) {
    std::set<KeyEvent> expected;
    for (const std::string &k : m_factory.keys) expected.insert({NOTIFY_LOADED, "loaded", k, GetParam().idb});
    EXPECT_EQ(g_keyEvents, expected);
    if (GetParam().fCluster) {
        EXPECT_EQ(countKeysInSlot(keyHashSlot("a", 1)), 1u);
        EXPECT_EQ(countKeysInSlot(keyHashSlot("tag", 3)), 2u);
        EXPECT_EQ(raxSize(g_pserver->slot_keys->slots_to_keys), m_factory.keys.size());
    } else {
        EXPECT_EQ(raxSize(g_pserver->slot_keys->slots_to_keys), 0u);
    }
    EXPECT_EQ(dbAttached->size(), m_factory.keys.size());
}

INSTANTIATE_TEST_SUITE_P(Modes, StorageAttachTest,
                         ::testing::Values(AttachCase{false, 2}, AttachCase{true, 0}),
                         [](const ::testing::TestParamInfo<AttachCase> &info) {
                             return info.param.fCluster ? std::string("Cluster") : std::string("Standalone");
                         });


// Start-up's snapshot load with a provider attached: a provider that already holds keys is
// the data set, and the snapshot beside it is older; an empty one takes the snapshot.
struct StartupLoadCase {
    const char *name;
    bool fHeld;  // the provider holds a key when the database attaches it
};

// By its name: the default dump shows the name's pointer, which changes from build to build.
void PrintTo(const StartupLoadCase &tc, std::ostream *os) { *os << tc.name; }

class StartupLoadTest : public KeyspaceTest, public ::testing::WithParamInterface<StartupLoadCase> {
protected:
    void SetUp() override {
        KeyspaceTest::SetUp();
        crc64InitOnce();
        setStoredPayloadCodec({appendDumpPayload, readDumpPayload});
        char tmpl[] = "/tmp/tamzo-startload-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        ASSERT_NE(getcwd(m_cwd, sizeof(m_cwd)), nullptr);
        ASSERT_EQ(chdir(m_dir.c_str()), 0);
        zfree(g_pserver->logfile);
        g_pserver->logfile = zstrdup((m_dir + "/log").c_str());
        m_factory.keys.clear();
        if (GetParam().fHeld) m_factory.keys.push_back("held");
    }
    void TearDown() override {
        if (g_pserver->m_pstorageFactory != nullptr) {
            db->clear(false, nullptr);
            db->storageProviderDelete();
            g_pserver->m_pstorageFactory = nullptr;
        }
        zfree(g_pserver->logfile);
        g_pserver->logfile = zstrdup("");
        if (chdir(m_cwd) != 0) ADD_FAILURE() << "could not go back to " << m_cwd;
        const std::string cmd = "rm -rf '" + m_dir + "'";
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << "could not remove " << m_dir;
        KeyspaceTest::TearDown();
    }
    std::string log() const {
        std::ifstream in(m_dir + "/log");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    bool exists(const char *key) {
        return dbExists(db, str(key)) != 0;
    }

    PreloadedFactory m_factory;
    std::string m_dir;
    char m_cwd[4096];
};

TEST_P(StartupLoadTest, TheSnapshotLoadsOnlyWhenTheProviderIsEmpty) {
    client *c = fake();
    run(c, {"SET", "fromfile", "1"});
    ASSERT_EQ(qdbSave(nullptr, nullptr), C_OK);
    emptyDatabases();
    g_pserver->m_pstorageFactory = &m_factory;
    db->storageProviderInitialize();

    loadDataFromDisk();

    const bool fHeld = GetParam().fHeld;
    EXPECT_EQ(exists("fromfile"), !fHeld);
    EXPECT_EQ(exists("held"), fHeld);
    const std::string text = log();
    EXPECT_EQ(text.find("Not loading the QDB because a storage provider is set and the database is not empty") !=
                  std::string::npos,
              fHeld)
        << text;
    EXPECT_EQ(text.find("DB loaded from disk") != std::string::npos, !fHeld) << text;
}

INSTANTIATE_TEST_SUITE_P(Provider, StartupLoadTest,
                         ::testing::Values(StartupLoadCase{"HoldsKeys", true}, StartupLoadCase{"Empty", false}),
                         [](const ::testing::TestParamInfo<StartupLoadCase> &info) { return info.param.name; });

}  // namespace
