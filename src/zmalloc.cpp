#include "zmalloc.h"

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(USE_JEMALLOC)
#include <jemalloc/jemalloc.h>
#endif

namespace {

// Word-sized minimum: a zero-byte request still gets a block that can be freed and resized.
constexpr size_t kMinAlloc = sizeof(long);

std::atomic<size_t> used_memory{0};

void zmalloc_default_oom(size_t size) {
    fprintf(stderr, "zmalloc: Out of memory trying to allocate %zu bytes\n", size);
    fflush(stderr);
    abort();
}

void (*zmalloc_oom_handler)(size_t) = zmalloc_default_oom;

inline size_t usable_size(const void *ptr) { return malloc_usable_size(const_cast<void *>(ptr)); }
inline void stat_alloc(size_t n) { used_memory.fetch_add(n, std::memory_order_relaxed); }
inline void stat_free(size_t n) { used_memory.fetch_sub(n, std::memory_order_relaxed); }

inline size_t min_size(size_t size) { return size == 0 ? kMinAlloc : size; }

void *alloc_common(size_t size, size_t *usable, bool zero, bool try_only) {
    void *ptr = zero ? calloc(1, min_size(size)) : malloc(min_size(size));
    if (ptr == nullptr) {
        if (!try_only) zmalloc_oom_handler(size);
        return nullptr;
    }
    size_t n = usable_size(ptr);
    stat_alloc(n);
    if (usable) *usable = n;
    return ptr;
}

}  // namespace

void *ztrymalloc_usable(size_t size, size_t *usable) { return alloc_common(size, usable, false, true); }
void *zmalloc_usable(size_t size, size_t *usable) { return alloc_common(size, usable, false, false); }
void *ztrymalloc(size_t size) { return alloc_common(size, nullptr, false, true); }
void *zmalloc(size_t size) { return alloc_common(size, nullptr, false, false); }
void *ztrycalloc_usable(size_t size, size_t *usable) { return alloc_common(size, usable, true, true); }
void *zcalloc_usable(size_t size, size_t *usable) { return alloc_common(size, usable, true, false); }
void *ztrycalloc(size_t size) { return alloc_common(size, nullptr, true, true); }
void *zcalloc(size_t size) { return alloc_common(size, nullptr, true, false); }

void *ztryrealloc_usable(void *ptr, size_t size, size_t *usable) {
    if (ptr == nullptr) return ztrymalloc_usable(size, usable);
    if (size == 0) {
        zfree(ptr);
        if (usable) *usable = 0;
        return nullptr;
    }
    size_t oldsize = usable_size(ptr);
    void *newptr = realloc(ptr, size);
    if (newptr == nullptr) {
        if (usable) *usable = 0;
        return nullptr;
    }
    size_t newsize = usable_size(newptr);
    stat_free(oldsize);
    stat_alloc(newsize);
    if (usable) *usable = newsize;
    return newptr;
}

void *zrealloc_usable(void *ptr, size_t size, size_t *usable) {
    void *newptr = ztryrealloc_usable(ptr, size, usable);
    if (newptr == nullptr && size != 0) zmalloc_oom_handler(size);
    return newptr;
}

void *ztryrealloc(void *ptr, size_t size) { return ztryrealloc_usable(ptr, size, nullptr); }
void *zrealloc(void *ptr, size_t size) { return zrealloc_usable(ptr, size, nullptr); }

void zfree(void *ptr) {
    if (ptr == nullptr) return;
    stat_free(usable_size(ptr));
    free(ptr);
}

void zfree_usable(void *ptr, size_t *usable) {
    if (ptr == nullptr) return;
    *usable = usable_size(ptr);
    stat_free(*usable);
    free(ptr);
}

char *zstrdup(const char *s) {
    size_t l = strlen(s) + 1;
    char *p = static_cast<char *>(zmalloc(l));
    memcpy(p, s, l);
    return p;
}

size_t zmalloc_size(const void *ptr) { return usable_size(ptr); }

#if defined(USE_JEMALLOC)
void *zmalloc_no_tcache(size_t size) {
    // mallocx of 0 bytes is undefined in jemalloc: take the same word minimum as the others.
    void *ptr = mallocx(min_size(size), MALLOCX_TCACHE_NONE);
    if (ptr == nullptr) {
        zmalloc_oom_handler(size);
        return nullptr;
    }
    stat_alloc(usable_size(ptr));
    return ptr;
}

void zfree_no_tcache(void *ptr) {
    if (ptr == nullptr) return;
    stat_free(usable_size(ptr));
    dallocx(ptr, MALLOCX_TCACHE_NONE);
}
#else
void *zmalloc_no_tcache(size_t size) { return zmalloc(size); }
void zfree_no_tcache(void *ptr) { zfree(ptr); }
#endif

void zlibc_free(void *ptr) { free(ptr); }

size_t zmalloc_used_memory() { return used_memory.load(std::memory_order_relaxed); }

void zmalloc_set_oom_handler(void (*oom_handler)(size_t)) { zmalloc_oom_handler = oom_handler; }

size_t zmalloc_get_rss_of(long pid) {
    char filename[64];
    snprintf(filename, sizeof(filename), "/proc/%ld/stat", pid);
    FILE *fp = fopen(filename, "r");
    if (fp == nullptr) return 0;
    char buf[4096];
    size_t n = fread(buf, 1, sizeof(buf) - 1, fp);
    fclose(fp);
    if (n == 0) return 0;
    buf[n] = '\0';

    // The process name (field 2) sits in parentheses and may hold blanks: count the
    // fields from the last ')' on, which ends field 2. The resident set is field 24.
    char *p = strrchr(buf, ')');
    if (p == nullptr) return 0;
    p++;
    for (int field = 2; field < 23; field++) {
        p = strchr(p + 1, ' ');
        if (p == nullptr) return 0;
    }
    p++;
    char *end = nullptr;
    long long pages = strtoll(p, &end, 10);
    if (end == p || pages < 0) return 0;
    return static_cast<size_t>(pages) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

size_t zmalloc_get_rss() { return zmalloc_get_rss_of(static_cast<long>(getpid())); }

#if defined(USE_JEMALLOC)
int zmalloc_get_allocator_info(size_t *allocated, size_t *active, size_t *resident) {
    uint64_t epoch = 1;
    size_t sz;
    *allocated = *resident = *active = 0;
    // Writing the epoch refreshes the statistics that the reads below return.
    sz = sizeof(epoch);
    mallctl("epoch", &epoch, &sz, &epoch, sz);
    sz = sizeof(size_t);
    mallctl("stats.resident", resident, &sz, nullptr, 0);
    mallctl("stats.active", active, &sz, nullptr, 0);
    mallctl("stats.allocated", allocated, &sz, nullptr, 0);
    return 1;
}

void set_jemalloc_bg_thread(int enable) {
    bool val = enable != 0;
    mallctl("background_thread", nullptr, nullptr, &val, sizeof(val));
}

int jemalloc_purge() {
    unsigned narenas = 0;
    size_t sz = sizeof(unsigned);
    if (mallctl("arenas.narenas", &narenas, &sz, nullptr, 0) == 0) {
        char tmp[32];
        // Arena index narenas stands for all arenas at once.
        snprintf(tmp, sizeof(tmp), "arena.%u.purge", narenas);
        if (mallctl(tmp, nullptr, nullptr, nullptr, 0) == 0) return 0;
    }
    return -1;
}

// Small blocks live in slabs, and a slab's pages go back only as a whole extent. With
// retain (the default on 64-bit Linux) the allocator never unmaps an extent; it would still
// decommit one to an inaccessible mapping where the kernel does not overcommit (mode 2),
// and otherwise only purges it, which leaves the pages readable.
bool zmalloc_freed_small_blocks_stay_mapped() {
    bool retain = false;
    size_t sz = sizeof(retain);
    if (mallctl("opt.retain", &retain, &sz, nullptr, 0) != 0 || !retain) return false;
    FILE *fp = fopen("/proc/sys/vm/overcommit_memory", "r");
    if (fp == nullptr) return false;
    int mode = -1;
    const bool fRead = fscanf(fp, "%d", &mode) == 1;
    fclose(fp);
    return fRead && mode != 2;
}
#else
int zmalloc_get_allocator_info(size_t *allocated, size_t *active, size_t *resident) {
    *allocated = *resident = *active = 0;
    return 1;
}

void set_jemalloc_bg_thread(int) {}

int jemalloc_purge() { return 0; }

// The sanitizers' allocators keep their size-class regions mapped for good and hold freed
// blocks in quarantine; the C library's may give the top of its heap back.
bool zmalloc_freed_small_blocks_stay_mapped() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#else
    return false;
#endif
}
#endif

size_t zmalloc_get_smap_bytes_by_field(const char *field, long pid) {
    char filename[128];
    FILE *fp;
    if (pid == -1) {
        fp = fopen("/proc/self/smaps", "r");
    } else {
        snprintf(filename, sizeof(filename), "/proc/%ld/smaps", pid);
        fp = fopen(filename, "r");
    }
    if (fp == nullptr) return 0;

    char line[1024];
    size_t bytes = 0;
    size_t flen = strlen(field);
    while (fgets(line, sizeof(line), fp) != nullptr) {
        if (strncmp(line, field, flen) != 0) continue;
        char *p = strchr(line, 'k');
        if (p == nullptr) continue;
        *p = '\0';
        bytes += strtoull(line + flen, nullptr, 10) * 1024;
    }
    fclose(fp);
    return bytes;
}

size_t zmalloc_get_private_dirty(long pid) { return zmalloc_get_smap_bytes_by_field("Private_Dirty:", pid); }

size_t zmalloc_get_memory_size() {
    return static_cast<size_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Objects made with new are counted like every other block. The nothrow form ends in the
// out-of-memory handler too, so callers never see null.
void *operator new(size_t size) { return zmalloc(size); }
void *operator new[](size_t size) { return zmalloc(size); }
void *operator new(size_t size, MALLOC_CLASS) { return zmalloc(size); }
void *operator new(size_t size, const std::nothrow_t &) noexcept { return zmalloc(size); }
void *operator new[](size_t size, const std::nothrow_t &) noexcept { return zmalloc(size); }
void operator delete(void *p) noexcept { zfree(p); }
void operator delete[](void *p) noexcept { zfree(p); }
void operator delete(void *p, size_t) noexcept { zfree(p); }
void operator delete[](void *p, size_t) noexcept { zfree(p); }
