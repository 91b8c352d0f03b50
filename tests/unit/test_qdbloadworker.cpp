// The snapshot load worker: keys handed over in batches are all inserted by the time endWork
// returns, function jobs run on the worker in order, nothing runs on the worker while the
// reading thread holds the pause lock, and the thread is joined on every way out.

#include "qdbloadworker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "db.h"
#include "object.h"
#include "server_test_support.h"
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

}  // namespace
