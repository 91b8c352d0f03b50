/*
 * Checks the background job threads by handing them small callbacks and descriptors through the
 * bioCreate functions and then looking at what the jobs left behind. Jobs report through
 * file-level variables such as s_order, s_stackSize and s_fsyncErrno, or through the status fields
 * of g_pserver. A test reads those only once the queue has drained or while a LazyFreeGate holds
 * the lazy-free thread. The fsync tests swap in a fake fsync and a temporary log, and the kill
 * test runs in a child process.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bio.h"
#include "lazyfree_test_support.h"
#include "server.h"
#include "server_test_support.h"

namespace {

class BioTest : public ServerTest {
protected:
    BioTest() : ServerTest(false) {}
    // Runs once per suite, not per test, so tests share the same threads and must leave the queues
    // drained.
    static void SetUpTestSuite() {
        initServerForTests();
        bioInit();
    }
};

// The names of this process's threads, from /proc.
std::multiset<std::string> threadNames() {
    // A multiset, so that two threads with the same name show up as a count of 2.
    std::multiset<std::string> names;
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr) return names;
    while (dirent *ent = readdir(dir)) {
        // Skips "." and "..", the entries that are not thread ids.
        if (ent->d_name[0] == '.') continue;
        std::ifstream in(std::string("/proc/self/task/") + ent->d_name + "/comm");
        std::string name;
        // Drops the trailing newline. If the thread has ended meanwhile, the open fails and an
        // empty name is recorded.
        std::getline(in, name);
        names.insert(name);
    }
    closedir(dir);
    return names;
}

// Has no lock: the lazy-free thread appends to it, so a test may touch it only while that thread
// is held or idle.
std::vector<int> s_order;
// The number travels in the pointer value itself, so there is nothing to allocate or free; a null
// argument records 0.
void recordOrder(void *args[]) { s_order.push_back(static_cast<int>(reinterpret_cast<intptr_t>(args[0]))); }

TEST_F(BioTest, JobsOfOneTypeRunInSubmissionOrderAndCountAsPendingUntilDone) {
    s_order.clear();
    {
        // Keeps the thread busy so that the 50 jobs pile up behind it and the count is exact: 50 +
        // 1 = 51.
        LazyFreeGate gate;
        for (intptr_t i = 0; i < 50; i++) bioCreateLazyFreeJob(recordOrder, 1, reinterpret_cast<void *>(i));
        // The gate's job is running and counts too: a job is pending until it has finished.
        EXPECT_EQ(bioPendingJobsOfType(BIO_LAZY_FREE), 51u);
        EXPECT_TRUE(s_order.empty());
    }
    // No wait comes before this, so the test relies on the end of the gate's scope to release the
    // thread and drain the queue.
    EXPECT_EQ(bioPendingJobsOfType(BIO_LAZY_FREE), 0u);
    std::vector<int> expected;
    for (int i = 0; i < 50; i++) expected.push_back(i);
    EXPECT_EQ(s_order, expected);
}

TEST_F(BioTest, WaitStepReturnsZeroAtOnceWhenIdle) {
    for (int type = 0; type < BIO_NUM_OPS; type++) {
        EXPECT_EQ(bioWaitStepOfType(type), 0u) << "type " << type;
        EXPECT_EQ(bioPendingJobsOfType(type), 0u) << "type " << type;
    }
}

TEST_F(BioTest, WaitStepReturnsAfterOneJobWithTheCountLeft) {
    // Without the gate the first job could finish before the second was queued, and the wait would
    // find less than two jobs.
    LazyFreeGate gate;
    bioCreateLazyFreeJob(recordOrder, 1, nullptr);
    gate.release();
    // Either the gate's job or both have finished by the time it returns.
    const unsigned long long left = bioWaitStepOfType(BIO_LAZY_FREE);
    EXPECT_LE(left, 1u);
    // Drains the second job, so that it cannot append to s_order during a later test.
    waitLazyFreeIdle();
}

TEST_F(BioTest, StackSizeIsRaisedToAtLeastFourMebibytes) {
    struct Case {
        size_t given, expected;
    };
    // The size doubles until it reaches 4 MiB: 1 MiB goes 1, 2, 4, and 3 MiB becomes 6. One byte
    // under 4 MiB doubles to 8 MiB less 2, 8 MiB stays as given, and 0, which doubling cannot
    // raise, gives 4 MiB.
    const Case cases[] = {
        {8u << 20, 8u << 20}, {1u << 20, 4u << 20}, {4u << 20, 4u << 20},
        {3u << 20, 6u << 20}, {0, 4u << 20},        {(4u << 20) - 1, (8u << 20) - 2},
    };
    for (const Case &c : cases) EXPECT_EQ(bioThreadStackSize(c.given), c.expected) << "given " << c.given;
}

std::atomic<size_t> s_stackSize{0};
// Runs on the background thread, so it measures that thread's real stack. A failed query stores 0,
// which makes the comparison in the test fail.
void readOwnStack(void *[]) {
    pthread_attr_t attr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
    }
    s_stackSize = size;
}

TEST_F(BioTest, ThreadsRunOnTheRaisedStack) {
    bioCreateLazyFreeJob(readOwnStack, 0);
    waitLazyFreeIdle();
    pthread_attr_t attr;
    // A fresh attribute object holds the process's default stack size, the starting point for the
    // expected minimum.
    pthread_attr_init(&attr);
    size_t defaultSize = 0;
    pthread_attr_getstacksize(&attr, &defaultSize);
    pthread_attr_destroy(&attr);
    EXPECT_GE(s_stackSize.load(), bioThreadStackSize(defaultSize));
}

TEST_F(BioTest, ThreadsCarryTheirNames) {
    // A thread names itself before it takes its first job: one job each, done, is enough.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    bioCreateCloseJob(fds[0]);
    bioCreateFsyncJob(fds[1]);  // a pipe cannot be synced: that leaves the status ok
    bioCreateLazyFreeJob(recordOrder, 1, nullptr);
    // One wait step may return with jobs left, so each type is polled down to 0.
    for (int type = 0; type < BIO_NUM_OPS; type++) {
        while (bioWaitStepOfType(type) != 0) {
        }
    }
    // Closed only now, because the fsync job needed the descriptor; fds[0] already went to the
    // close job.
    close(fds[1]);
    EXPECT_EQ(__atomic_load_n(&g_pserver->aof_bio_fsync_status, __ATOMIC_RELAXED), C_OK);
    // Linux keeps at most 15 characters of a thread name; the longest one here has 14.
    const std::multiset<std::string> names = threadNames();
    for (const char *name : {"bio_close_file", "bio_aof_fsync", "bio_lazy_free"})
        EXPECT_EQ(names.count(name), 1u) << name;
}

TEST_F(BioTest, CloseJobClosesTheDescriptor) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    bioCreateCloseJob(fds[0]);
    while (bioWaitStepOfType(BIO_CLOSE_FILE) != 0) {
    }
    // Cleared first, so that an old EBADF cannot satisfy the check below.
    errno = 0;
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    close(fds[1]);
}

// The injected fsync: fails with s_fsyncErrno unless it is 0.
std::atomic<int> s_fsyncErrno{0};
// Follows the fsync convention of -1 plus errno. errno is per thread, so it has to be set here, on
// the thread that runs the job, and not by the test.
int fakeFsync(int) {
    const int err = s_fsyncErrno.load();
    if (err == 0) return 0;
    errno = err;
    return -1;
}

// Points the server at a temporary log and the fake fsync for each test, then puts both back.
class BioFsyncTest : public BioTest {
protected:
    void SetUp() override {
        BioTest::SetUp();
        // A writable array, because mkstemp replaces the X characters in place.
        char path[] = "/tmp/tamzo-bio-log-XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_NE(fd, -1);
        close(fd);
        m_path = path;
        m_savedLogfile = g_pserver->logfile;
        // Borrows the buffer of m_path, which must not change until TearDown has restored the old
        // pointer.
        g_pserver->logfile = const_cast<char *>(m_path.c_str());
        m_savedFsync = bioSetFsyncFunction(fakeFsync);
        __atomic_store_n(&g_pserver->aof_bio_fsync_status, C_OK, __ATOMIC_RELAXED);
    }
    void TearDown() override {
        bioSetFsyncFunction(m_savedFsync);
        g_pserver->logfile = m_savedLogfile;
        unlink(m_path.c_str());
        __atomic_store_n(&g_pserver->aof_bio_fsync_status, C_OK, __ATOMIC_RELAXED);
        BioTest::TearDown();
    }

    // Runs one fsync job that fails with err (0: succeeds) and waits for it.
    void fsyncWith(int err) {
        // Set before the job is queued. As the call also drains the queue, the next value cannot
        // reach an earlier job. The fake ignores the descriptor, so 0 is never synced.
        s_fsyncErrno = err;
        bioCreateFsyncJob(0);
        while (bioWaitStepOfType(BIO_AOF_FSYNC) != 0) {
        }
    }
    int status() const { return __atomic_load_n(&g_pserver->aof_bio_fsync_status, __ATOMIC_RELAXED); }
    // Rereads the whole log, so the count is a running total over the test.
    int failureLines() const {
        std::ifstream in(m_path);
        std::string line;
        int n = 0;
        while (std::getline(in, line))
            if (line.find("Fail to fsync the AOF file: Input/output error") != std::string::npos) n++;
        return n;
    }

    std::string m_path;
    char *m_savedLogfile = nullptr;
    bio_fsync_fn *m_savedFsync = nullptr;
};

TEST_F(BioFsyncTest, DescriptorsThatCannotBeSyncedLeaveTheStatusOk) {
    for (int err : {EINVAL, EBADF}) {
        fsyncWith(err);
        EXPECT_EQ(status(), C_OK) << "errno " << err;
    }
    EXPECT_EQ(failureLines(), 0);
}

TEST_F(BioFsyncTest, FailureSetsTheStatusAndIsLoggedOnceUntilASuccess) {
    struct Step {
        int err;
        int status;
        int lines;  // failure lines logged so far
    };
    // The steps build on each other and must stay in order. EINVAL in the last one ends the
    // failing state just as a successful sync does.
    const Step steps[] = {
        {EIO, C_ERR, 1},
        {EIO, C_ERR, 1},  // still failing: not logged again
        {0, C_OK, 1},
        {EIO, C_ERR, 2},  // a new run of failures after a success
        {EINVAL, C_OK, 2},
    };
    for (const Step &s : steps) {
        fsyncWith(s.err);
        EXPECT_EQ(status(), s.status) << "errno " << s.err;
        EXPECT_EQ(failureLines(), s.lines) << "errno " << s.err;
        if (s.status == C_ERR) {
            EXPECT_EQ(__atomic_load_n(&g_pserver->aof_bio_fsync_errno, __ATOMIC_RELAXED), EIO);
        }
    }
}

// Runs on the lazy-free thread, so the call comes from one of the threads it would otherwise kill.
void killFromBackground(void *[]) { bioKillThreads(); }

// In a child process of its own: the threads killed here are gone for the rest of the run.
TEST_F(BioTest, KillFromABackgroundThreadSkipsThatThread) {
    // This style starts the test binary afresh for the child. A plain fork would copy only the
    // calling thread, leaving no background threads to kill.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits with 0 only if the other two threads are gone and a further job, recording
    // 7, still ran on the surviving one.
    EXPECT_EXIT(
        {
            bioCreateLazyFreeJob(killFromBackground, 0);
            waitLazyFreeIdle();
            const std::multiset<std::string> names = threadNames();
            const bool fOk = names.count("bio_lazy_free") == 1 && names.count("bio_close_file") == 0 &&
                             names.count("bio_aof_fsync") == 0;
            // The thread that asked survives and still takes jobs.
            s_order.clear();
            bioCreateLazyFreeJob(recordOrder, 1, reinterpret_cast<void *>(intptr_t{7}));
            waitLazyFreeIdle();
            _exit(fOk && s_order == std::vector<int>{7} ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
