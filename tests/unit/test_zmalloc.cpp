#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "zmalloc.h"

#include "allocator_null.h"

namespace {

int g_oomCalls = 0;
size_t g_oomSize = 0;
void countingOom(size_t size) {
    g_oomCalls++;
    g_oomSize = size;
}

class OomHandlerGuard {
public:
    OomHandlerGuard() {
        g_oomCalls = 0;
        zmalloc_set_oom_handler(countingOom);
    }
    ~OomHandlerGuard() { zmalloc_set_oom_handler(defaultOom); }
    OomHandlerGuard(const OomHandlerGuard &) = delete;
    OomHandlerGuard &operator=(const OomHandlerGuard &) = delete;

private:
    static void defaultOom(size_t size) {
        fprintf(stderr, "zmalloc: Out of memory trying to allocate %zu bytes\n", size);
        abort();
    }
};

// Larger than any address space can hold, so every allocator refuses it.
constexpr size_t kImpossible = SIZE_MAX / 2;

}  // namespace

TEST(Zmalloc, ZeroByteRequestGetsAWord) {
    size_t before = zmalloc_used_memory();
    size_t usable = 0;
    void *p = zmalloc_usable(0, &usable);
    ASSERT_NE(p, nullptr);
    EXPECT_GE(usable, sizeof(long));
    EXPECT_EQ(zmalloc_used_memory() - before, usable);
    zfree(p);
    EXPECT_EQ(zmalloc_used_memory(), before);
}

TEST(Zmalloc, CountsUsableSizeNotRequestedSize) {
    size_t before = zmalloc_used_memory();
    void *p = zmalloc(10);
    size_t usable = zmalloc_size(p);
    EXPECT_GE(usable, 10u);
    EXPECT_EQ(zmalloc_used_memory() - before, usable);
    size_t freed = 0;
    zfree_usable(p, &freed);
    EXPECT_EQ(freed, usable);
    EXPECT_EQ(zmalloc_used_memory(), before);
}

TEST(Zmalloc, CallocZeroFills) {
    size_t before = zmalloc_used_memory();
    auto *p = static_cast<unsigned char *>(zcalloc(4096));
    for (size_t i = 0; i < 4096; i++) ASSERT_EQ(p[i], 0) << i;
    zfree(p);
    EXPECT_EQ(zmalloc_used_memory(), before);
}

TEST(Zmalloc, ReallocMovesTheCount) {
    size_t before = zmalloc_used_memory();
    auto *p = static_cast<char *>(zrealloc(nullptr, 16));  // null block allocates
    ASSERT_NE(p, nullptr);
    memcpy(p, "0123456789abcdef", 16);
    size_t usable = 0;
    p = static_cast<char *>(zrealloc_usable(p, 100000, &usable));
    EXPECT_EQ(memcmp(p, "0123456789abcdef", 16), 0);
    EXPECT_EQ(zmalloc_used_memory() - before, usable);
    EXPECT_EQ(usable, zmalloc_size(p));
    zfree(p);
    EXPECT_EQ(zmalloc_used_memory(), before);
}

TEST(Zmalloc, ReallocToZeroFreesWithoutOom) {
    OomHandlerGuard guard;
    size_t before = zmalloc_used_memory();
    void *p = zmalloc(64);
    size_t usable = 123;
    EXPECT_EQ(zrealloc_usable(p, 0, &usable), nullptr);
    EXPECT_EQ(usable, 0u);
    EXPECT_EQ(g_oomCalls, 0);
    EXPECT_EQ(zmalloc_used_memory(), before);
}

TEST(Zmalloc, FailedTryReallocKeepsOldBlockCounted) {
    OomHandlerGuard guard;
    auto *p = static_cast<char *>(zmalloc(32));
    strcpy(p, "still here");
    size_t counted = zmalloc_used_memory();
    size_t usable = 99;
    EXPECT_EQ(ztryrealloc_usable(p, kImpossible, &usable), nullptr);
    EXPECT_EQ(usable, 0u);
    EXPECT_EQ(zmalloc_used_memory(), counted);
    EXPECT_STREQ(p, "still here");
    EXPECT_EQ(g_oomCalls, 0);
    zfree(p);
}

TEST(Zmalloc, TryFunctionsReturnNullAndOthersCallTheHandler) {
    OomHandlerGuard guard;
    size_t before = zmalloc_used_memory();
    EXPECT_EQ(ztrymalloc(kImpossible), nullptr);
    EXPECT_EQ(ztrycalloc(kImpossible), nullptr);
    EXPECT_EQ(g_oomCalls, 0);
    EXPECT_EQ(zmalloc(kImpossible), nullptr);  // the handler returned, so null comes back
    EXPECT_EQ(g_oomCalls, 1);
    EXPECT_EQ(g_oomSize, kImpossible);
    EXPECT_EQ(zcalloc(kImpossible), nullptr);
    void *p = zmalloc(8);
    EXPECT_EQ(zrealloc(p, kImpossible), nullptr);
    EXPECT_EQ(g_oomCalls, 3);
    zfree(p);
    EXPECT_EQ(zmalloc_used_memory(), before);
}

TEST(Zmalloc, NullFreesAreNoOps) {
    size_t before = zmalloc_used_memory();
    zfree(nullptr);
    zfree_no_tcache(nullptr);
    size_t usable = 77;
    zfree_usable(nullptr, &usable);
    EXPECT_EQ(usable, 77u);
    ::operator delete(nullptr);
    EXPECT_EQ(zmalloc_used_memory(), before);
}

TEST(Zmalloc, NoTcachePairIsCounted) {
    size_t before = zmalloc_used_memory();
    void *p = zmalloc_no_tcache(200);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(zmalloc_used_memory() - before, zmalloc_size(p));
    zfree_no_tcache(p);
    EXPECT_EQ(zmalloc_used_memory(), before);
}

TEST(Zmalloc, OperatorNewIsCounted) {
    size_t before = zmalloc_used_memory();
    auto *v = new std::vector<int>(1000);
    EXPECT_GE(zmalloc_used_memory() - before, 1000 * sizeof(int));
    delete v;
    auto *w = new (MALLOC_SHARED) int(7);
    EXPECT_GT(zmalloc_used_memory(), before);
    delete w;
    auto *n = new (std::nothrow) char[50];
    delete[] n;
    EXPECT_EQ(zmalloc_used_memory(), before);
}

TEST(Zmalloc, StrdupCopiesWithTerminator) {
    char *s = zstrdup("hello");
    EXPECT_STREQ(s, "hello");
    EXPECT_GE(zmalloc_size(s), 6u);
    zfree(s);
}

namespace {

constexpr size_t kFold = 64 * 1024;

// A thread that runs one task at a time when told and then waits, so that a test reads the
// count while the thread's delta is held back. Made with pthread_create, which takes no
// counted memory, so every counted block is one the test made itself.
class Worker {
public:
    Worker() { EXPECT_EQ(pthread_create(&m_thread, nullptr, &Worker::loop, this), 0); }
    ~Worker() {
        if (!m_ended) end();
    }
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;

    // Runs fn on the thread and returns once it has run.
    template <typename Fn>
    void run(Fn &fn) {
        m_arg = &fn;
        m_task = [](void *arg) { (*static_cast<Fn *>(arg))(); };
        m_state.store(kTask, std::memory_order_release);
        while (m_state.load(std::memory_order_acquire) != kIdle) sched_yield();
    }
    // Ends the thread (without a flush) and waits for it.
    void end() {
        m_state.store(kEnd, std::memory_order_release);
        pthread_join(m_thread, nullptr);
        m_ended = true;
    }

private:
    enum { kIdle, kTask, kEnd };
    static void *loop(void *self) {
        auto *w = static_cast<Worker *>(self);
        for (;;) {
            const int state = w->m_state.load(std::memory_order_acquire);
            if (state == kEnd) return nullptr;
            if (state == kTask) {
                w->m_task(w->m_arg);
                w->m_state.store(kIdle, std::memory_order_release);
            } else {
                sched_yield();
            }
        }
    }

    pthread_t m_thread{};
    bool m_ended = false;
    std::atomic<int> m_state{kIdle};
    void (*m_task)(void *) = nullptr;
    void *m_arg = nullptr;
};

// Sizes from a few bytes to well past the fold threshold, so that deltas fold both ways.
size_t blockSize(size_t i) { return (i * 7919) % (2 * kFold) + 1; }

constexpr int kWorkers = 4;
constexpr size_t kBlocks = 120;

struct Blocks {
    std::array<void *, kBlocks> p{};
    size_t live() const {
        size_t n = 0;
        for (void *b : p)
            if (b != nullptr) n += zmalloc_size(b);
        return n;
    }
};

// On each worker: allocates its blocks, frees every third one and the blocks the test
// thread handed it; the test thread then frees every fifth of the workers' blocks. Blocks
// freed by another thread than the one that took them drive deltas below zero.
void allocateAcrossThreads(Worker (&workers)[kWorkers], Blocks (&blocks)[kWorkers]) {
    for (int w = 0; w < kWorkers; w++) {
        std::array<void *, 16> handed;
        for (size_t i = 0; i < handed.size(); i++) handed[i] = zmalloc(blockSize(i + 1000 * w));
        auto task = [&, w] {
            for (size_t i = 0; i < kBlocks; i++) blocks[w].p[i] = zmalloc(blockSize(i + kBlocks * w));
            for (size_t i = 0; i < kBlocks; i += 3) {
                zfree(blocks[w].p[i]);
                blocks[w].p[i] = nullptr;
            }
            for (void *h : handed) zfree(h);
        };
        workers[w].run(task);
    }
    for (Blocks &b : blocks)
        for (size_t i = 1; i < kBlocks; i += 5) {
            zfree(b.p[i]);
            b.p[i] = nullptr;
        }
}

size_t liveBytes(const Blocks (&blocks)[kWorkers]) {
    size_t n = 0;
    for (const Blocks &b : blocks) n += b.live();
    return n;
}

void freeAll(Blocks (&blocks)[kWorkers]) {
    for (Blocks &b : blocks)
        for (void *&p : b.p) {
            zfree(p);
            p = nullptr;
        }
}

size_t distance(size_t a, size_t b) { return a > b ? a - b : b - a; }

}  // namespace

TEST(ZmallocCount, ExactFigureAddsHeldBackDeltasAndCheapOneStaysWithinTheBound) {
    Worker workers[kWorkers];
    Blocks blocks[kWorkers];
    const size_t before = zmalloc_used_memory_exact();
    allocateAcrossThreads(workers, blocks);

    // The workers now hold deltas back: read before any gtest macro can allocate.
    const size_t exact = zmalloc_used_memory_exact();
    const size_t cheap = zmalloc_used_memory();
    const size_t bound = zmalloc_used_memory_error_bound();
    EXPECT_EQ(exact, before + liveBytes(blocks));
    EXPECT_GE(bound, (kWorkers + 1) * kFold);
    EXPECT_LT(distance(cheap, exact), bound);

    // Flushed, no worker owes anything: the cheap figure is exact too.
    auto flush = [] { zmalloc_flush_used_memory(); };
    for (Worker &w : workers) w.run(flush);
    const size_t flushedCheap = zmalloc_used_memory();
    const size_t flushedExact = zmalloc_used_memory_exact();
    EXPECT_EQ(flushedExact, exact);
    EXPECT_EQ(flushedCheap, flushedExact);

    freeAll(blocks);
    EXPECT_EQ(zmalloc_used_memory_exact(), before);
}

TEST(ZmallocCount, EndingThreadFoldsItsDeltaIn) {
    Blocks blocks[kWorkers];
    size_t before;
    {
        Worker workers[kWorkers];
        before = zmalloc_used_memory_exact();
        allocateAcrossThreads(workers, blocks);
        for (Worker &w : workers) w.end();
    }
    // Nothing is held back by threads that are gone, and nothing was counted twice.
    const size_t cheap = zmalloc_used_memory();
    const size_t exact = zmalloc_used_memory_exact();
    EXPECT_EQ(exact, before + liveBytes(blocks));
    EXPECT_EQ(cheap, exact);
    freeAll(blocks);
    EXPECT_EQ(zmalloc_used_memory_exact(), before);
}

TEST(ZmallocCount, ReadNearALimitIsExact) {
    Worker worker;
    void *p = nullptr;
    auto take = [&] { p = zmalloc(kFold / 2); };
    worker.run(take);
    const size_t cheap = zmalloc_used_memory();
    const size_t exact = zmalloc_used_memory_exact();
    const size_t bound = zmalloc_used_memory_error_bound();
    const size_t atLimit = zmalloc_used_memory_near(exact);
    const size_t belowLimit = zmalloc_used_memory_near(exact + bound / 2);
    const size_t farBelow = zmalloc_used_memory_near(exact + 2 * bound);
    // The worker's fresh delta is under the fold threshold, so the cheap figure lacks it.
    ASSERT_EQ(cheap + zmalloc_size(p), exact);
    EXPECT_EQ(atLimit, exact);
    EXPECT_EQ(belowLimit, exact);
    EXPECT_EQ(farBelow, cheap) << "far from the limit the cheap figure is enough";
    auto release = [&] { zfree(p); };
    worker.run(release);
}

// A forked child has only the forking thread; what the others held back must still count.
TEST(ZmallocCount, ForkedChildKeepsTheCountOfThreadsItLacks) {
    Worker workers[kWorkers];
    Blocks blocks[kWorkers];
    allocateAcrossThreads(workers, blocks);
    const size_t exact = zmalloc_used_memory_exact();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const size_t figures[2] = {zmalloc_used_memory(), zmalloc_used_memory_exact()};
        _exit(write(fds[1], figures, sizeof(figures)) == sizeof(figures) ? 0 : 1);
    }
    size_t figures[2] = {0, 0};
    const ssize_t n = read(fds[0], figures, sizeof(figures));
    int status = -1;
    waitpid(pid, &status, 0);
    close(fds[0]);
    close(fds[1]);
    ASSERT_EQ(n, static_cast<ssize_t>(sizeof(figures)));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(figures[1], exact);
    EXPECT_EQ(figures[0], exact) << "the child's cheap figure takes in what the lost threads held back";
    freeAll(blocks);
}

TEST(ZmallocProbes, RssOfSelfIsPositiveAndOfMissingProcessIsZero) {
    EXPECT_GT(zmalloc_get_rss(), 0u);
    EXPECT_EQ(zmalloc_get_rss_of(999999999L), 0u);
}

// The process name in /proc/<pid>/stat is free text: blanks and parentheses in it must not
// shift the fields that follow.
TEST(ZmallocProbes, RssIgnoresBlanksInTheProcessName) {
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        prctl(PR_SET_NAME, "a b) c d e");
        char c = 1;
        if (write(ready[1], &c, 1) != 1) _exit(1);
        if (read(done[0], &c, 1) < 0) _exit(1);
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    size_t rss = zmalloc_get_rss_of(pid);
    size_t smapsRss = zmalloc_get_smap_bytes_by_field("Rss:", pid);
    ASSERT_EQ(write(done[1], &c, 1), 1);
    waitpid(pid, nullptr, 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
    // A field shifted by the name would read the wrong number (often 0 or a huge value).
    EXPECT_GT(rss, 0u);
    EXPECT_LT(rss, 4 * smapsRss + (64u << 20));
}

TEST(ZmallocProbes, SmapsFieldSums) {
    EXPECT_EQ(zmalloc_get_smap_bytes_by_field("No_Such_Field:", -1), 0u);
    EXPECT_GT(zmalloc_get_smap_bytes_by_field("Rss:", -1), 0u);
    EXPECT_GT(zmalloc_get_smap_bytes_by_field("Rss:", getpid()), 0u);
    EXPECT_EQ(zmalloc_get_private_dirty(999999999L), 0u);
}

TEST(ZmallocProbes, MemorySizeAndAllocatorInfo) {
    EXPECT_GT(zmalloc_get_memory_size(), 0u);
    size_t allocated = 1, active = 1, resident = 1;
    EXPECT_EQ(zmalloc_get_allocator_info(&allocated, &active, &resident), 1);
#if defined(USE_JEMALLOC)
    EXPECT_GT(allocated, 0u);
    EXPECT_GE(active, allocated);
    EXPECT_GE(resident, active);
    EXPECT_EQ(jemalloc_purge(), 0);
#else
    EXPECT_EQ(allocated, 0u);
#endif
}

#if defined(USE_JEMALLOC)
// The defragmentation hint on a size class fragmented here: most survivors of a random 90 %
// free sit in slabs emptier than the class's average and are hinted; blocks of slabs that
// are full, and large blocks, never are.
TEST(ZmallocDefragHint, HintsRegionsOfEmptierSlabsOnly) {
    std::vector<void *> blocks(40000);
    for (void *&b : blocks) b = zmalloc(48);
    std::vector<void *> kept;
    uint64_t seed = 23;
    for (void *b : blocks) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        if ((seed >> 33) % 10 == 0)
            kept.push_back(b);
        else
            zfree(b);
    }
    size_t hinted = 0;
    for (void *b : kept) hinted += zmalloc_defrag_hint(b) ? 1 : 0;
    EXPECT_GT(hinted, kept.size() / 4) << "of " << kept.size();

    // A class nothing else here uses, filled and never freed: every slab is full but the
    // current one, which is never hinted either.
    std::vector<void *> full(200);
    for (void *&b : full) b = zmalloc(10240);
    for (void *b : full) EXPECT_FALSE(zmalloc_defrag_hint(b));

    void *large = zmalloc(1 << 20);
    EXPECT_FALSE(zmalloc_defrag_hint(large));
    zfree(large);
    for (void *b : full) zfree(b);
    for (void *b : kept) zfree(b);
}
#endif
