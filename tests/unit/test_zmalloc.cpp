#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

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
