// The snapshot load worker: keys handed over in batches are all inserted by the time endWork
// returns, function jobs run on the worker in order, nothing runs on the worker while the
// reading thread holds the pause lock, and the thread is joined on every way out. With a
// storage provider: the load's keys leave memory in batches and are all in the provider by the
// end of the load, a database that held keys before keeps them and gets only true "replaces"
// flags, and memory over the limit holds the reader back while the provider's writes last.

#include "qdbloadworker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db.h"
#include "dumprestore.h"
#include "networking.h"
#include "object.h"
#include "replica.h"
#include "server_test_support.h"
#include "storedform.h"
#include "teststorage.h"
#include "util.h"

namespace {

class QdbLoadWorkerTest : public KeyspaceTest {
protected:
    std::unique_ptr<qdbInsertJob> insertJob(const std::string &key) {
        auto job = std::make_unique<qdbInsertJob>();
        job->db = db;
        job->key = sdsnewlen(key.data(), key.size());
        job->val = createStringObject("v", 1);
        return job;
    }
};

TEST_F(QdbLoadWorkerTest, EveryKeyHandedOverIsInsertedByEndWork) {
    qdbAsyncWorkThread wq(nullptr, 0, mstime());
    wq.start();
    // Two full batches and a partial one that only endWork hands over.
    const int ckeys = 2 * qdbAsyncWorkThread::cbatch + 5;
    for (int i = 0; i < ckeys; i++) wq.enqueue(insertJob("k" + std::to_string(i)));
    EXPECT_EQ(wq.endWork(), (size_t)ckeys);
    EXPECT_FALSE(wq.launched());
    EXPECT_EQ(db->size(), (size_t)ckeys);
    EXPECT_NE(lookupKeyRead(db, str("k" + std::to_string(ckeys - 1))), nullptr);
    // Ended once: the destructor does not join again, and a second endWork only counts.
    EXPECT_EQ(wq.endWork(), (size_t)ckeys);
}

TEST_F(QdbLoadWorkerTest, FunctionJobsRunOnTheWorkerInOrderAndNeverWhilePaused) {
    qdbAsyncWorkThread wq(nullptr, 0, mstime());
    wq.start();
    const auto reader = std::this_thread::get_id();
    std::atomic<bool> fPaused{false};
    std::atomic<int> cran{0}, cwhilePaused{0}, conReader{0};
    std::vector<int> order;  // the worker's until endWork joins it
    const int cjobs = 100;
    for (int i = 0; i < cjobs; i++) {
        wq.pauseExecution();
        fPaused = true;
        wq.enqueue([&, i] {
            if (fPaused) cwhilePaused++;
            if (std::this_thread::get_id() == reader) conReader++;
            order.push_back(i);
            cran++;
        });
        // The worker takes the job at once; give it a moment in which it must not run it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
        const int seen = cran;
        while (cran == seen && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        fPaused = false;
        wq.resumeExecution();
    }
    wq.endWork();
    EXPECT_EQ(cwhilePaused, 0);
    EXPECT_EQ(conReader, 0);
    std::vector<int> expected(cjobs);
    for (int i = 0; i < cjobs; i++) expected[i] = i;
    EXPECT_EQ(order, expected);
}

TEST_F(QdbLoadWorkerTest, WithoutAWorkerJobsRunAtOnceOnTheCaller) {
    qdbAsyncWorkThread wq(nullptr, 0, mstime());
    bool fRan = false;
    wq.enqueue([&] { fRan = true; });
    EXPECT_TRUE(fRan);
    wq.enqueue(insertJob("k"));
    EXPECT_NE(lookupKeyRead(db, str("k")), nullptr);
    EXPECT_EQ(wq.ckeys(), 1u);
}

// An active replica loading a master's payload drops each key stamped before the merge
// threshold; of those, the ones it does not hold (being a master too: unless expired) are
// listed for that master, which the cron later tells to delete them.
TEST_F(QdbLoadWorkerTest, AnActiveReplicaDropsKeysBelowTheThresholdAndListsTheMissingOnesForTheMaster) {
    const int fActiveSaved = g_pserver->fActiveReplica;
    // Objects carry an MVCC header only while this is on: every object here lives inside it.
    g_pserver->fActiveReplica = 1;
    const long long now = mstime();
    {
        qobj *heldKey = createStringObject("old-held", 8);
        qobj *heldVal = createStringObject("here", 4);
        setKey(nullptr, db, heldKey, heldVal);
        decrRefCount(heldKey);  // setKey took its own references
        decrRefCount(heldVal);
    }
    struct Case {
        const char *key;
        uint64_t mvcc;
        long long expire;
        bool fInserted;
        bool fListed;
    };
    const std::vector<Case> cases = {
        {"newer", 101, -1, true, false},
        {"at-threshold", 100, -1, true, false},
        {"old-missing", 99, -1, false, true},
        {"old-held", 99, -1, false, false},
        {"old-expired", 99, now - 1000, false, false},
        {"old-expiring-later", 99, now + 100000, false, true},
    };
    quarvMaster mi;
    mi.staleKeyMap = new std::map<int, std::vector<qobj *>>();
    qdbSaveInfo rsi;
    rsi.mvccMinThreshold = 100;
    rsi.mi = &mi;
    {
        qdbAsyncWorkThread wq(&rsi, 0, now);
        for (const Case &tc : cases) {
            auto job = insertJob(tc.key);
            setMvccTstamp(job->val, tc.mvcc);
            job->expiretime = tc.expire;
            wq.enqueue(std::move(job));
        }
        wq.endWork();
    }
    std::vector<std::string> listed;
    for (const auto &[id, keys] : *mi.staleKeyMap)
        for (qobj *key : keys) listed.push_back(std::to_string(id) + ":" + objectText(key));
    std::vector<std::string> wantListed;
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.key);
        if (tc.fListed) wantListed.push_back(std::to_string(db->id) + ":" + tc.key);
        sds k = sdsnew(tc.key);
        dict_iter itr = db->find(k);
        sdsfree(k);
        if (tc.fInserted) {
            ASSERT_TRUE(itr);
            EXPECT_EQ(mvccFromObj(static_cast<qobj *>(itr.val())), tc.mvcc);
        } else if (!strcmp(tc.key, "old-held")) {
            ASSERT_TRUE(itr);
            EXPECT_EQ(objectText(static_cast<qobj *>(itr.val())), "here");
        } else {
            EXPECT_FALSE(itr);
        }
    }
    EXPECT_EQ(listed, wantListed);

    for (auto &entry : *mi.staleKeyMap)
        for (qobj *key : entry.second) decrRefCount(key);
    delete mi.staleKeyMap;
    mi.staleKeyMap = nullptr;
    emptyDatabases();
    g_pserver->fActiveReplica = fActiveSaved;
}

TEST_F(QdbLoadWorkerTest, DestroyedWithThePauseHeldItReleasesItRunsTheJobsAndJoins) {
    // As when event processing throws out of a load: the pause lock is held, twice here.
    {
        qdbAsyncWorkThread wq(nullptr, 0, mstime());
        wq.start();
        wq.pauseExecution();
        wq.pauseExecution();
        for (int i = 0; i < 3 * (int)qdbAsyncWorkThread::cbatch; i++) wq.enqueue(insertJob("k" + std::to_string(i)));
    }
    EXPECT_EQ(db->size(), 3 * qdbAsyncWorkThread::cbatch);
}

// The test provider's store, counting writes whose "replaces" flag disagrees with the key's
// presence; its bulk inserts may be held at a gate.
class GatedStore : public TestStorageProvider {
public:
    GatedStore() : TestStorageProvider(false) {}
    void insert(const char *key, size_t cchKey, void *data, size_t cb, bool fOverwrite) override {
        bool fPresent = false;
        retrieve(key, cchKey, [&](const char *, size_t, const void *, size_t) { fPresent = true; });
        if (fPresent != fOverwrite) ++cwrongFlag;
        TestStorageProvider::insert(key, cchKey, data, cb, fOverwrite);
    }
    void bulkInsert(char **rgkeys, size_t *rgcbkeys, char **rgvals, size_t *rgcbvals, size_t celem) override {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            ++cblocked;
            m_cv.notify_all();
            m_cv.wait(lock, [&] { return fOpen; });
        }
        TestStorageProvider::bulkInsert(rgkeys, rgcbkeys, rgvals, rgcbvals, celem);
    }
    void close() {
        std::lock_guard<std::mutex> lock(m_mutex);
        fOpen = false;
    }
    void open() {
        std::lock_guard<std::mutex> lock(m_mutex);
        fOpen = true;
        m_cv.notify_all();
    }
    // False when no bulk insert reached the gate within a generous bound.
    bool waitBlocked() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(30), [&] { return cblocked > 0; });
    }

    std::atomic<int> cwrongFlag{0};

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool fOpen = true;
    int cblocked = 0;
};

class GatedFactory : public TestStorageFactory {
public:
    IStorage *create(int, key_load_iterator, void *) override {
        last = new GatedStore();
        return last;
    }
    // Slow: the databases keep a key cache, which memory pressure during a load drops.
    bool FSlow() const override { return true; }
    GatedStore *last = nullptr;
};

class QdbLoadWorkerStorageTest : public QdbLoadWorkerTest {
protected:
    void SetUp() override {
        QdbLoadWorkerTest::SetUp();
        setStoredPayloadCodec({appendDumpPayload, readDumpPayload});
        m_maxmemory = g_pserver->maxmemory;
        g_pserver->m_pstorageFactory = &m_factory;
        db->storageProviderInitialize();
        store = m_factory.last;
        // As a load does: waiting for the provider, the reader serves clients.
        blockingOperationStarts();
    }
    void TearDown() override {
        blockingOperationEnds();
        store->open();
        g_pserver->maxmemory = m_maxmemory;
        db->clear(false, nullptr);
        // The store goes with the provider.
        EXPECT_EQ(store->cwrongFlag.load(), 0) << "a write's replaces flag disagreed with the store";
        db->storageProviderDelete();
        g_pserver->m_pstorageFactory = nullptr;
        QdbLoadWorkerTest::TearDown();
    }
    std::unique_ptr<qdbInsertJob> expiringJob(const std::string &key) {
        auto job = insertJob(key);
        job->expiretime = mstime() + 3600000;
        return job;
    }

    GatedStore *store = nullptr;

private:
    GatedFactory m_factory;
    unsigned long long m_maxmemory = 0;
};

TEST_F(QdbLoadWorkerStorageTest, EveryLoadedKeyEndsInTheProviderAndNoneStaysCached) {
    for (const bool fWorker : {false, true}) {
        SCOPED_TRACE(fWorker ? "with a worker" : "on the reading thread");
        db->clear(false, nullptr);
        // Two hand-overs of a full batch, and a tail that only the end of the load hands over.
        const int ckeys = 2 * 1024 + 5;
        {
            qdbAsyncWorkThread wq(nullptr, 0, mstime());
            if (fWorker) wq.start();
            for (int i = 0; i < ckeys; i++) wq.enqueue(expiringJob("k" + std::to_string(i)));
            // Only a batch's worth ever waits in memory.
            if (!fWorker) {
                EXPECT_EQ(db->size(true), 5u);
            }
            EXPECT_EQ(wq.endWork(), (size_t)ckeys);
            EXPECT_EQ(wq.cstorageWrites(), 0);
        }
        EXPECT_EQ(store->count(), (size_t)ckeys);
        EXPECT_EQ(db->size(true), 0u);
        EXPECT_EQ(db->size(), (size_t)ckeys);
        qobj *key = str("k" + std::to_string(ckeys - 1));
        qobj *val = lookupKeyRead(db, key);
        ASSERT_NE(val, nullptr);
        EXPECT_EQ(std::string(szFromObj(val)), "v");
        EXPECT_TRUE(db->FKeyExpires(szFromObj(key)));
        // The load's tracking ended with it: a write now is recorded as an ordinary change.
        EXPECT_FALSE(db->FTrackingChanges());
    }
}

TEST_F(QdbLoadWorkerStorageTest, ADatabaseThatHeldKeysKeepsThemAndGetsTrueFlags) {
    // A key cached and one still only recorded when the load begins (as under DEBUG RELOAD
    // NOFLUSH): the load writes the second first, and its own keys never leave as new in a
    // batch with the cached one.
    db->trackChanges(false);
    dbAdd(db, str("old"), createStringObject("o", 1));
    if (db->processChanges(false)) db->commitChanges();
    db->trackChanges(false);
    dbAdd(db, str("pending"), createStringObject("p", 1));
    const int ckeys = 1024 + 3;
    {
        qdbAsyncWorkThread wq(nullptr, 0, mstime());
        wq.start();
        for (int i = 0; i < ckeys; i++) wq.enqueue(insertJob("k" + std::to_string(i)));
        wq.endWork();
    }
    EXPECT_EQ(store->count(), (size_t)ckeys + 2);
    EXPECT_EQ(db->size(), (size_t)ckeys + 2);
    ASSERT_TRUE(db->FTrackingChanges());
    if (db->processChanges(false)) db->commitChanges();
}

TEST_F(QdbLoadWorkerStorageTest, MemoryOverTheLimitHoldsTheReaderWhileTheProviderWrites) {
    qdbAsyncWorkThread wq(nullptr, 0, mstime());
    wq.start();
    store->close();
    // A failed assertion leaves the test before the gate opens: open it before wq ends.
    struct GateOpener {
        GatedStore *store;
        ~GateOpener() { store->open(); }
    } gateOpener{store};
    // The worker hands the first batch over at its 1024th key; the write waits at the gate.
    for (int i = 0; i < 1024; i++) wq.enqueue(insertJob("k" + std::to_string(i)));
    ASSERT_TRUE(store->waitBlocked());
    ASSERT_TRUE(db->keycacheIsEnabled());
    g_pserver->maxmemory = 1;
    std::atomic<bool> fOpened{false};
    std::thread opener([&] {
        // A throttle that did not wait would return well within this.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        fOpened = true;
        store->open();
    });
    wq.throttle();
    EXPECT_TRUE(fOpened);
    EXPECT_EQ(wq.cstorageWrites(), 0);
    // Still over the limit with nothing left to wait for: the key cache goes.
    EXPECT_FALSE(db->keycacheIsEnabled());
    opener.join();
    g_pserver->maxmemory = 0;
    EXPECT_EQ(wq.endWork(), 1024u);
    EXPECT_EQ(store->count(), 1024u);
}

}  // namespace
